#!/usr/bin/env bash
# NAT mode on a gateway, in network namespaces this test makes and removes (even on failure):
#
#   wan (visitor)  --  gw (vellbrook-server)  --  bridge  --  lan  (requester, service)
#   198.51.100.1       198.51.100.254               |         192.0.2.10
#   2001:db8:100::1    2001:db8:100::fe             +------  lan2 (a second LAN host)
#                      192.0.2.254, 2001:db8:2::fe           192.0.2.20
#
# Addresses are documentation ranges that exist only inside these namespaces, so mapped ports
# can be fixed numbers: nothing else listens there. `nft` and `conntrack` are only looked at
# here; the server uses the libraries.
#   nat_gateway_test.sh SERVER MAP_CLIENT PEER      (exit 77: skipped, with the reason)
set -uo pipefail
server_exe=$1 map_exe=$2 peer_exe=$3
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root to make network namespaces"
for tool in ip nft conntrack; do
  command -v "$tool" >/dev/null || skip "the tool '$tool' is missing (tools/setup.sh installs it)"
done

source "$(dirname "$0")/../../tests/support/netns.sh"
tag=vbnat$$
netns_init "$tag"
wan=$(netns_name wan) gw=$(netns_name gw) lan=$(netns_name lan) lan2=$(netns_name lan2)
work=$(mktemp -d)
declare -a pids=()
# The namespaces' processes die with them; the ones started from here are killed first.
netns_on_exit 'for pid in "${pids[@]}"; do kill -9 "$pid"; done; wait; rm -rf "$work"'
inns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

netns_add wan gw lan lan2 || skip "cannot make network namespaces"
inns "$gw" nft add table inet "$tag-probe" 2>/dev/null || skip "nf_tables is not usable here"
inns "$gw" nft delete table inet "$tag-probe"

# Links: a veth pair per host; the gw ends of the LAN hosts join one bridge.
netns_veth wan wan0 gw wan
netns_veth lan lan0 gw lan
netns_veth lan2 lan0 gw lan2
inns "$gw" ip link add br0 type bridge
for port in lan lan2; do inns "$gw" ip link set "$port" master br0 up; done
inns "$gw" ip link set br0 up
netns_addr gw wan 198.51.100.254/24 2001:db8:100::fe/64
netns_addr gw br0 192.0.2.254/24 2001:db8:2::fe/64
inns "$gw" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
# The ports the kernel picks in gw (the server's listeners on port 0, outgoing connections) stay
# clear of the mapped ports the cases name (400xx): a control port picked there would make a
# mapping "port in use".
inns "$gw" sysctl -qw net.ipv4.ip_local_port_range="50000 60999"
netns_addr wan wan0 198.51.100.1/24 2001:db8:100::1/64
inns "$wan" ip route add default via 198.51.100.254
inns "$wan" ip -6 route add default via 2001:db8:100::fe
host=10
for ns in lan lan2; do
  netns_addr "$ns" lan0 192.0.2.$host/24 2001:db8:2::$host/64
  netns_exec "$ns" ip route add default via 192.0.2.254
  netns_exec "$ns" ip -6 route add default via 2001:db8:2::fe
  host=20
done

# A firewall of someone else's in gw, which must stay exactly as it is.
inns "$gw" nft -f - <<'EOF'
table inet bystander {
  set blocked { type ipv4_addr; elements = { 203.0.113.7 } }
  chain input { type filter hook input priority 0; policy accept; ip saddr @blocked drop; }
  chain nat_pre { type nat hook prerouting priority dstnat - 5; policy accept; }
}
EOF
bystander=$(inns "$gw" nft list table inet bystander)

# The services in lan: IPv4 and IPv6, port 1381.
started() {  # started PID FILE: waits for the first line of FILE
  local i
  for i in $(seq 300); do [ -s "$2" ] && return 0; kill -0 "$1" 2>/dev/null || return 1; sleep 0.05; done
  return 1
}
ip netns exec "$lan" "$peer_exe" serve 192.0.2.10 1381 >"$work/svc4" & pids+=($!); started $! "$work/svc4"
ip netns exec "$lan" "$peer_exe" serve 2001:db8:2::10 1381 >"$work/svc6" & pids+=($!); started $! "$work/svc6"

server_pid= control4= control6= admin_port=
start_server() {  # start_server NAME ARGS...: the server in gw, control ports read from stdout
  local name=$1; shift
  ip netns exec "$gw" "$server_exe" --listen 192.0.2.254:0 --listen '[2001:db8:2::fe]:0' \
    --allow 192.0.2.0/24 --allow 2001:db8::/32 --admin 127.0.0.1:0 --max-mappings-per-client 16 --log-level debug "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  server_pid=$!; pids+=($server_pid)
  local i
  for i in $(seq 300); do
    [ "$(grep -c ^listening "$work/$name.out")" -ge 2 ] && grep -q ^admin "$work/$name.out" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  control4=$(sed -n 's/^listening 192.0.2.254:\([0-9]*\)$/\1/p' "$work/$name.out")
  control6=$(sed -n 's/^listening \[2001:db8:2::fe\]:\([0-9]*\)$/\1/p' "$work/$name.out")
  admin_port=$(sed -n 's/^admin 127.0.0.1:\([0-9]*\)$/\1/p' "$work/$name.out")
  [ -n "$control4" ] && [ -n "$control6" ]
}
declare -A map_pid=()
reply=
map() {  # map MAPPED [CONTROL_ADDRESS]: vellbrook-map in lan; the server's reply in $reply
  local mapped=$1 control=${2:-192.0.2.254:$control4}
  ip netns exec "$lan" "$map_exe" "$control" 1381 "$mapped" >"$work/map$mapped" 2>&1 &
  map_pid[$mapped]=$!; pids+=($!)
  local i
  for i in $(seq 300); do [ -s "$work/map$mapped" ] && break; sleep 0.05; done
  reply=$(head -n1 "$work/map$mapped")
}
element() {  # element FAMILY PORT: true when our map holds the port
  # A listing now and then comes back without the element (seen once in several runs after
  # a kill -9), so a missing element is asked for again before it counts as gone.
  local i
  for i in 1 2 3 4 5; do
    inns "$gw" nft list map inet vellbrook "ports_$1" 2>/dev/null |
      grep -qE "[{ ,[:space:]]$2 (counter [^:]*)?:" && return 0
    sleep 0.1
  done
  return 1
}
our_tables() { inns "$gw" nft list tables | grep -c '^table inet vellbrook$'; }

declare -a results=()
failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then results+=("PASS  $1")
  else results+=("FAIL  $1: expected '$2', got '$3'"); failures=$((failures + 1)); fi
}
visit() {  # visit NS ADDRESS PORT: "peer ADDRESS / echo ok N" on one line
  inns "$1" "$peer_exe" visit "$2" "$3" 1048576 2>&1 | tr '\n' ' ' | sed 's/ $//'
}

# --- auto mode: gateway, from gw itself, hairpin, IPv6, refusals, release ---------------------
start_server auto || { cat "$work/auto.err"; exit 1; }
check "nat chosen and logged" 1 "$(grep -c 'forwarding: nat' "$work/auto.err")"
map 40001; check "gateway: mapping made" "OK 40001 -> 192.0.2.10:1381" "$reply"
check "gateway: one element" yes "$(element v4 40001 && echo yes)"
check "gateway: visitor in wan, byte-exact, its own address seen" \
  "peer 198.51.100.1 echo ok 1048576" "$(visit "$wan" 198.51.100.254 40001)"
check "connection from gw itself" "peer 198.51.100.254 echo ok 1048576" \
  "$(visit "$gw" 198.51.100.254 40001)"
check "hairpin from lan2 (masqueraded)" "peer 192.0.2.254 echo ok 1048576" \
  "$(visit "$lan2" 198.51.100.254 40001)"
map 40002 "[2001:db8:2::fe]:$control6"
check "IPv6: mapping made over IPv6" "OK 40002 -> [2001:db8:2::10]:1381" "$reply"
check "IPv6: element in the IPv6 map" yes "$(element v6 40002 && echo yes)"
check "IPv6: visitor in wan reaches the IPv6 service" \
  "peer 2001:db8:100::1 echo ok 1048576" "$(visit "$wan" 2001:db8:100::fe 40002)"

ip netns exec "$gw" "$peer_exe" serve 0.0.0.0 40003 >"$work/squatter" & pids+=($!); started $! "$work/squatter"
map 40003; check "port in use: refused" "ERROR port in use" "$reply"
check "port in use: no element" no "$(element v4 40003 && echo yes || echo no)"

# Release: an open flow ends at its next packet, and a new visitor is refused.
ip netns exec "$wan" "$peer_exe" hold 198.51.100.254 40001 20 >"$work/hold" 2>&1 & hold=$!; pids+=($hold)
started $hold "$work/hold"
check "release: flow open before" "peer 198.51.100.1" "$(head -n1 "$work/hold")"
kill -TERM "${map_pid[40001]}"
wait "$hold"; hold_status=$?
check "release: open flow ended" "0 ended" "$hold_status $(tail -n1 "$work/hold")"
check "release: element gone" no "$(element v4 40001 && echo yes || echo no)"
check "release: no tracked flow to the service left" 0 \
  "$(inns "$gw" conntrack -L -p tcp --orig-port-dst 40001 --reply-src 192.0.2.10 2>/dev/null | wc -l)"
check "release: new visitor refused" "cannot connect: Connection refused" \
  "$(visit "$wan" 198.51.100.254 40001)"

# Our table belongs to the server: a firewall reload (flush ruleset) leaves it, and no other
# program can delete it, so mappings go on working.
inns "$gw" nft flush ruleset
check "firewall reload: our table stays" 1 "$(our_tables)"
inns "$gw" nft -f - <<<"$bystander"  # the reload puts the bystander's rules back
inns "$gw" nft delete table inet vellbrook 2>/dev/null
check "another program cannot delete our table" 1 "$(our_tables)"
map 40004; check "after a firewall reload: maps" "OK 40004 -> 192.0.2.10:1381" "$reply"
check "after a firewall reload: visitor reaches the service" "peer 198.51.100.1 echo ok 1048576" \
  "$(visit "$wan" 198.51.100.254 40004)"

# --- kill -9, then a restart: one table of ours, mapping again -------------------------------
kill -9 "$server_pid"; wait "$server_pid" 2>/dev/null
start_server crashed || { cat "$work/crashed.err"; exit 1; }
map 40007; check "crashed run: mapping made" "OK 40007 -> 192.0.2.10:1381" "$reply"
ip netns exec "$wan" "$peer_exe" hold 198.51.100.254 40007 20 >"$work/hold2" 2>&1 & hold=$!
pids+=($hold); started $hold "$work/hold2"
check "crashed run: its flow marked" 1 \
  "$(inns "$gw" conntrack -L -p tcp --orig-port-dst 40007 --mark 0x400000/0x400000 2>/dev/null | wc -l)"
kill -9 "$server_pid"; wait "$server_pid" 2>/dev/null
# The table belongs to the process's netlink socket: it goes with the process.
check "kill -9 leaves no table of ours" "0 no" "$(our_tables) $(element v4 40007 && echo yes || echo no)"
check "kill -9: a new visitor is not forwarded" "cannot connect: Connection refused" \
  "$(visit "$wan" 198.51.100.254 40007)"
# The open flow ends with the table here (the kernel drops NAT bindings whose rules went);
# were it still tracked, the next start ends every flow with our mark.
start_server restarted || { cat "$work/restarted.err"; exit 1; }
check "restart: one table of ours, no stale element" "1 no" \
  "$(our_tables) $(element v4 40007 && echo yes || echo no)"
check "restart: no flow with our mark left" 0 \
  "$(inns "$gw" conntrack -L --mark 0x400000/0x400000 2>/dev/null | wc -l)"
wait "$hold"; hold_status=$?
check "kill -9: the crashed run's open flow ended" "0 ended" "$hold_status $(tail -n1 "$work/hold2")"
map 40005; check "restart: maps again" "OK 40005 -> 192.0.2.10:1381" "$reply"
check "restart: visitor reaches the service" "peer 198.51.100.1 echo ok 1048576" \
  "$(visit "$wan" 198.51.100.254 40005)"

# --- a full conntrack table: the counters cost one reading, off the control path ------------
# 50,000 UDP flows from wan to the gateway (one datagram to each port; bounded), 4 mappings.
inns "$wan" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for port in range(10000, 60000):
    s.sendto(b"x", ("198.51.100.254", port))
'
flows=$(inns "$gw" conntrack -C 2>/dev/null)
check "conntrack table holds 50,000+ flows" yes "$([ "${flows:-0}" -ge 50000 ] && echo yes || echo "$flows")"
for port in 40011 40012 40013; do map $port; done
before=$(grep -c 'nat counters read' "$work/restarted.err")
scrapes=0
for i in $(seq 10); do  # a scrape every 0.2 s while clients map and release
  inns "$gw" bash -c "exec 3<>/dev/tcp/127.0.0.1/$admin_port && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && cat <&3" \
    | grep -q '^vellbrook_mappings 4$' && scrapes=$((scrapes + 1))
  map $((40020 + i))
  [ "$reply" = "OK $((40020 + i)) -> 192.0.2.10:1381" ] || break
  kill -TERM "${map_pid[$((40020 + i))]}"; wait "${map_pid[$((40020 + i))]}" 2>/dev/null
  sleep 0.2
done
check "full table: every scrape answered, every request mapped" "10 OK 40030 -> 192.0.2.10:1381" "$scrapes $reply"
# "nat counters read for 4 mappings; since the start: L nft listings, D conntrack dumps":
# between the first and the last reading of the window, one listing per reading and one dump
# per reading or release (10 releases), however many mappings there are.
grep 'nat counters read' "$work/restarted.err" | tail -n +$((before + 1)) |
  sed -n 's/.*since the start: \([0-9]*\) nft listings, \([0-9]*\) conntrack dumps$/\1 \2/p' >"$work/readings"
reads=$(wc -l <"$work/readings")
read -r first_listings first_dumps < <(head -n1 "$work/readings")
read -r last_listings last_dumps < <(tail -n1 "$work/readings")
check "full table: at most one reading per scrape" yes \
  "$([ "$reads" -ge 1 ] && [ "$reads" -le "$scrapes" ] && echo yes || echo "$reads readings for $scrapes scrapes")"
check "full table: one listing per reading, one dump per reading or release" yes \
  "$([ $((last_listings - first_listings)) -eq $((reads - 1)) ] &&
     [ $((last_dumps - first_dumps)) -le $((reads - 1 + 10)) ] && echo yes ||
     echo "$reads readings: listings $first_listings..$last_listings, dumps $first_dumps..$last_dumps")"
for port in 40011 40012 40013; do kill -TERM "${map_pid[$port]}"; done

# --- clean stop -----------------------------------------------------------------------------
kill -TERM "$server_pid"; wait "$server_pid"; stop_status=$?
check "clean stop: exit status 0" 0 "$stop_status"
check "clean stop: nothing of ours left" 0 "$(our_tables)"

# --- masquerade always: the service sees the gateway ------------------------------------------
start_server always --masquerade always || { cat "$work/always.err"; exit 1; }
map 40006; check "masquerade always: mapping made" "OK 40006 -> 192.0.2.10:1381" "$reply"
check "masquerade always: service sees gw" "peer 192.0.2.254 echo ok 1048576" \
  "$(visit "$wan" 198.51.100.254 40006)"
kill -TERM "$server_pid"; wait "$server_pid"

# --- where NAT cannot work: lan does not forward ---------------------------------------------
inns "$lan" "$server_exe" --listen 127.0.0.1:0 --admin off --forward nat >/dev/null 2>"$work/forced.err"
check "--forward nat without forwarding: exit 1" 1 "$?"
check "--forward nat without forwarding: says why" 1 "$(grep -c 'forwarding is off' "$work/forced.err")"

check "other table in gw untouched" "$bystander" "$(inns "$gw" nft list table inet bystander)"

printf '%s\n' "${results[@]}"
if [ $failures -gt 0 ]; then
  for log in "$work"/*.err; do echo "--- $log"; tail -n 20 "$log"; done
  echo "$failures case(s) failed"
  exit 1
fi
echo "all ${#results[@]} checks passed"
