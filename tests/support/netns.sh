#!/usr/bin/env bash
# Network namespaces for tests: made with loopback up, joined by veth pairs, given addresses,
# and removed at the end even when a check fails or the test is interrupted. Addresses must be
# documentation ranges (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32) or
# loopback, so that nothing leaves the namespaces. Needs root and iproute2.
#
# As a library (bash):
#   source tests/support/netns.sh
#   netns_init TAG             names are TAG-NAME; an EXIT/INT/TERM trap removes them all
#   netns_add NAME...          makes TAG-NAME with lo up; the full name is "$(netns_name NAME)"
#   netns_veth NS1 IF1 NS2 IF2 a veth pair, IF1 in NS1 and IF2 in NS2 (NS2 may be NS1), both up
#   netns_addr NS IF ADDRESS/PREFIX...   addresses (IPv6 without duplicate detection)
#   netns_exec NS COMMAND...   runs COMMAND inside
#   netns_on_exit COMMAND      one more step for the trap (run before the namespaces go)
#   netns_cleanup              what the trap runs: the steps, every process in the
#                              namespaces killed, the namespaces deleted
# As a command (for tests in other languages, which remove what they made themselves):
#   netns.sh host NAME IF ADDRESS/PREFIX...   one namespace with a veth pair inside (IF and
#                                             IF-peer, both up) holding the addresses
#   netns.sh remove NAME...                   kills what runs inside and deletes them
# Every function returns non-zero on failure, with the reason on stderr.

_netns_tag=
declare -a _netns_made=()
declare -a _netns_steps=()

netns_name() { echo "${_netns_tag:+$_netns_tag-}$1"; }

netns_init() {
  _netns_tag=$1
  trap netns_cleanup EXIT
  trap 'exit 130' INT TERM
}

netns_add() {
  local name full
  for name in "$@"; do
    full=$(netns_name "$name")
    ip netns add "$full" || { echo "netns: cannot make $full" >&2; return 1; }
    _netns_made+=("$full")
    ip -n "$full" link set lo up || return 1
  done
}

netns_veth() {  # NS1 IF1 NS2 IF2
  local a b
  a=$(netns_name "$1") b=$(netns_name "$3")
  ip link add "$2" netns "$a" type veth peer name "$4" netns "$b" ||
    { echo "netns: cannot make veth $2/$4" >&2; return 1; }
  ip -n "$a" link set "$2" up && ip -n "$b" link set "$4" up
}

netns_addr() {  # NS IF ADDRESS/PREFIX...
  local ns if address
  ns=$(netns_name "$1") if=$2
  shift 2
  for address in "$@"; do
    if [[ $address == *:* ]]; then
      ip -n "$ns" addr add "$address" dev "$if" nodad || return 1
    else
      ip -n "$ns" addr add "$address" dev "$if" || return 1
    fi
  done
}

netns_exec() { local ns; ns=$(netns_name "$1"); shift; ip netns exec "$ns" "$@"; }

netns_on_exit() { _netns_steps+=("$*"); }

_netns_remove() {  # FULL_NAME...
  local ns
  for ns in "$@"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  return 0
}

netns_cleanup() {
  local step
  for step in "${_netns_steps[@]}"; do eval "$step" 2>/dev/null; done
  _netns_remove "${_netns_made[@]}"
  _netns_made=()
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -u
  case ${1:-} in
    host)
      [ $# -ge 3 ] || { echo "usage: netns.sh host NAME IF ADDRESS/PREFIX..." >&2; exit 2; }
      name=$2 if=$3
      shift 3
      # Removed again if any step fails, so a failed set-up leaves nothing.
      netns_add "$name" && netns_veth "$name" "$if" "$name" "$if-peer" &&
        netns_addr "$name" "$if" "$@" || { _netns_remove "$name"; exit 1; }
      ;;
    remove)
      shift
      _netns_remove "$@"
      ;;
    *)
      echo "usage: netns.sh host NAME IF ADDRESS/PREFIX... | remove NAME..." >&2
      exit 2
      ;;
  esac
fi
