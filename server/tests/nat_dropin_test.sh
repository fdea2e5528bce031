#!/bin/bash
# The packaged unit's sandbox with the NAT drop-in (systemd/nat-forwarding.conf), run for real:
# the server's command line is started by systemd-run with every sandbox property of the unit,
# then the drop-in's over them, in a network namespace this test makes with IPv4 forwarding on.
# With the drop-in, `--forward nat` must start in NAT mode; with the unit alone it must stop,
# which shows that the sandbox is really applied. Skipped (77) without root, without systemd as
# PID 1, or without network namespaces or nf_tables.
set -u
server=$1 unit=$2 dropin=$3

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (systemd-run of a sandboxed unit, a network namespace)"
[ -d /run/systemd/system ] && [ "$(ps -p 1 -o comm=)" = systemd ] ||
  skip "systemd is not PID 1 here ($(ps -p 1 -o comm=)), so the unit's sandbox cannot be applied"
command -v systemd-run >/dev/null || skip "systemd-run is missing"

ns=vbdropin-$$
work=$(mktemp -d)
cleanup() { ip netns del "$ns" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
ip netns add "$ns" 2>/dev/null || skip "cannot make a network namespace"
ip -n "$ns" link set lo up
ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$ns" nft add table inet vbprobe 2>/dev/null || skip "no nf_tables in a namespace"
ip netns exec "$ns" nft delete table inet vbprobe

# The program where the dynamic user can run it (ProtectHome hides /root and /home).
install -m 0755 "$server" "$work/vellbrook-server"
chmod 0755 "$work"

# "-p KEY=VALUE" for each sandbox line of a [Service] section, in order.
properties() {
  sed -n '/^\[Service\]/,/^\[/p' "$1" | grep -E '^[A-Za-z]+=' |
    grep -vE '^(Type|NotifyAccess|ExecStart|ExecReload|KillSignal|Restart[A-Za-z]*|StartLimit[A-Za-z]*)=' |
    while IFS= read -r line; do printf -- '-p\n%s\n' "$line"; done
}

# Runs the server under the given property files for up to 3 s; prints its output.
run() {
  local args=() file
  for file in "$@"; do mapfile -t -O "${#args[@]}" args < <(properties "$file"); done
  timeout 30 systemd-run --quiet --wait --pipe --collect \
    -p NetworkNamespacePath=/run/netns/"$ns" -p RuntimeMaxSec=3 -p Environment=ASAN_OPTIONS=detect_leaks=0 \
    "${args[@]}" \
    "$work/vellbrook-server" --forward nat --listen 127.0.0.1:0 --admin off 2>&1
}

failures=0
check() {
  local what=$1 output=$2 pattern=$3
  if grep -q -- "$pattern" <<<"$output"; then echo "ok: $what"; else
    echo "FAILED: $what (wanted \"$pattern\"), output:"; echo "$output"; failures=$((failures + 1)); fi
}

check "the unit alone cannot forward by NAT (its sandbox applies)" "$(run "$unit")" "--forward nat: "
check "with the drop-in the server forwards by NAT" "$(run "$unit" "$dropin")" "forwarding: nat"
[ "$failures" = 0 ]
