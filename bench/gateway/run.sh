#!/bin/bash
# Gateway benchmark in network namespaces: routed traffic with no mapping, vellbrook-server in
# NAT mode and in relay mode, haproxy, nginx (stream) and rinetd, all running in the gateway,
# measured in one run with the peers interleaved. See README.md in this folder.
#
#   bench/gateway/run.sh            (DURATION=3 seconds per measurement, ROUNDS=5, IDLE=1000)
#
#   wan (clients)  --  gw (the forwarders)  --  lan (backends)
#   198.51.100.1       198.51.100.254 | 192.0.2.254    192.0.2.10
#
# The addresses exist only inside the namespaces this script makes; they are removed at the
# end, even on failure. Every load loop is bounded in time and count.
set -euo pipefail

DURATION=${DURATION:-3}
ROUNDS=${ROUNDS:-5}
IDLE=${IDLE:-1000}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${OUT:-$ROOT/build/bench-gateway}
mkdir -p "$OUT"
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }

bash "$ROOT/tools/setup.sh" iperf3 haproxy nginx libnginx-mod-stream rinetd python3 >&2
ulimit -n 20000

echo "building the release preset (optimised, no sanitizers) and the load tool into $OUT ..." >&2
(cd "$ROOT" && cmake --preset release >/dev/null &&
   cmake --build --preset release -j2 --target vellbrook-server vellbrook-map >/dev/null)
cp "$ROOT/build/release/server/vellbrook-server" "$ROOT/build/release/map-client/vellbrook-map" "$OUT/"
g++ -std=c++20 -O2 -pthread "$ROOT/bench/server/netbench.cpp" -o "$OUT/netbench"

tag=vbgw$$
wan=$tag-wan gw=$tag-gw lan=$tag-lan
PIDS_ALL=()
cleanup() {
  for pid in "${PIDS_ALL[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ns in "$wan" "$gw" "$lan"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT
on() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

for ns in "$wan" "$gw" "$lan"; do ip netns add "$ns"; on "$ns" ip link set lo up; done
ip link add wan0 netns "$wan" type veth peer name wan netns "$gw"
ip link add lan0 netns "$lan" type veth peer name lan netns "$gw"
on "$gw" ip addr add 198.51.100.254/24 dev wan
on "$gw" ip addr add 192.0.2.254/24 dev lan
on "$gw" ip link set wan up
on "$gw" ip link set lan up
on "$gw" sysctl -qw net.ipv4.ip_forward=1 net.netfilter.nf_conntrack_max=262144 2>/dev/null ||
  on "$gw" sysctl -qw net.ipv4.ip_forward=1
on "$wan" ip addr add 198.51.100.1/24 dev wan0
on "$wan" ip link set wan0 up
on "$wan" ip route add default via 198.51.100.254
on "$lan" ip addr add 192.0.2.10/24 dev lan0
on "$lan" ip link set lan0 up
on "$lan" ip route add default via 192.0.2.254
for ns in "$wan" "$gw" "$lan"; do on "$ns" sysctl -qw net.ipv4.ip_local_port_range="10000 60999"; done

declare -A PIDS=()
start() {  # start NAME NS COMMAND...: in the background, logged to $OUT/NAME.log
  local name=$1 ns=$2; shift 2
  ip netns exec "$ns" "$@" >"$OUT/$name.log" 2>&1 &
  PIDS[$name]=$!; PIDS_ALL+=($!)
}

# Backends in lan: iperf3, an echo that closes first, and one that holds connections. Routed
# traffic has a set of its own (5211-5213): it reaches the backends from the visitor's address
# and port, as NAT does, and a connection of one must not meet the other's in TIME_WAIT.
BACKEND=192.0.2.10
for set in 5201 5211; do
  start "iperf3-$set" "$lan" iperf3 -s -B $BACKEND -p $set
  start "echo-$set" "$lan" "$OUT/netbench" echo-close $BACKEND:$((set + 1))
  start "hold-$set" "$lan" "$OUT/netbench" hold-backend $BACKEND:$((set + 2))
done

# Forwarders in gw. Each listens on the gateway's wan address at BASE+0 (to iperf3), BASE+1
# (to echo), BASE+2 (to hold); routed goes straight to the backends.
GW=198.51.100.254
declare -A BASE=([routed]=5211 [nat]=40000 [relay]=41000 [haproxy]=42000 [nginx]=43000
                 [rinetd]=44000)
declare -A TARGET=([routed]=$BACKEND [nat]=$GW [relay]=$GW [haproxy]=$GW [nginx]=$GW [rinetd]=$GW)
read -r -a PEERS <<<"${PEERS:-routed nat relay haproxy nginx rinetd}"

start nat "$gw" "$OUT/vellbrook-server" --forward nat --admin off --listen 192.0.2.254:25565 \
  --allow 192.0.2.0/24 --log-level warning
start relay "$gw" "$OUT/vellbrook-server" --forward relay --admin off --listen 192.0.2.254:25566 \
  --allow 192.0.2.0/24 --max-connections-per-mapping $((IDLE + 100)) --log-level warning
sleep 0.5
for i in 0 1 2; do
  start "nat-map$i" "$lan" "$OUT/vellbrook-map" 192.0.2.254:25565 $((5201 + i)) $((BASE[nat] + i))
  start "relay-map$i" "$lan" "$OUT/vellbrook-map" 192.0.2.254:25566 $((5201 + i)) $((BASE[relay] + i))
done

{
  printf 'global\n  maxconn 8000\ndefaults\n  mode tcp\n  timeout connect 5s\n'
  printf '  timeout client 120s\n  timeout server 120s\n'
  for i in 0 1 2; do
    printf 'listen relay%d\n  bind %s:%d\n  server s %s:%d\n' \
      "$i" $GW $((BASE[haproxy] + i)) $BACKEND $((5201 + i))
  done
} >"$OUT/haproxy.cfg"
start haproxy "$gw" haproxy -db -f "$OUT/haproxy.cfg"

{
  echo "load_module /usr/lib/nginx/modules/ngx_stream_module.so;"
  echo "worker_processes auto; pid $OUT/nginx.pid; error_log $OUT/nginx-error.log;"
  echo "events { worker_connections 8192; }"
  echo "stream {"
  for i in 0 1 2; do
    echo "  server { listen $GW:$((BASE[nginx] + i)) backlog=4096; proxy_pass $BACKEND:$((5201 + i)); }"
  done
  echo "}"
} >"$OUT/nginx.conf"
start nginx "$gw" nginx -p "$OUT" -c "$OUT/nginx.conf" -g 'daemon off;'

{
  echo "logfile $OUT/rinetd-connections.log"
  for i in 0 1 2; do echo "$GW $((BASE[rinetd] + i)) $BACKEND $((5201 + i))"; done
} >"$OUT/rinetd.conf"
start rinetd "$gw" rinetd -f -c "$OUT/rinetd.conf"
sleep 1

for name in iperf3-5201 echo-5201 hold-5201 iperf3-5211 nat relay haproxy nginx rinetd nat-map0 relay-map0; do
  kill -0 "${PIDS[$name]}" 2>/dev/null || { echo "$name did not start:" >&2; cat "$OUT/$name.log" >&2; exit 1; }
done
on "$gw" nft list table inet vellbrook >/dev/null 2>&1 || { echo "NAT mode did not start" >&2; cat "$OUT/nat.log" >&2; exit 1; }

iperf_gbits() {  # address port streams
  on "$wan" iperf3 -c "$1" -p "$2" -P "$3" -t "$DURATION" -O 1 -J 2>/dev/null |
    python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))' ||
    echo 0
}
rate() {  # address port clients
  on "$wan" "$OUT/netbench" rate "$1:$2" "$3" "$DURATION" | awk '{ print $1 }'
}

# Every figure goes round all the peers in turn, ROUNDS times, the starting peer moving each
# round, so that a slow moment of the machine falls on every peer alike.
declare -A VALUES=()
figures=(t1 t8 r1 r8)
for round in $(seq 1 "$ROUNDS"); do
  for figure in "${figures[@]}"; do
    n=${#PEERS[@]}
    for k in $(seq 0 $((n - 1))); do
      name=${PEERS[$(((k + round) % n))]}
      port=${BASE[$name]}; to=${TARGET[$name]}
      case $figure in
        t1) v=$(iperf_gbits "$to" "$port" 1) ;;
        t8) v=$(iperf_gbits "$to" "$port" 8) ;;
        r1) v=$(rate "$to" $((port + 1)) 1) ;;
        r8) v=$(rate "$to" $((port + 1)) 8) ;;
      esac
      echo "round $round $figure $name $v" >&2
      VALUES[$figure.$name]="${VALUES[$figure.$name]:-} $v"
      sleep 0.3
    done
  done
done

# Memory per idle connection: the forwarder's processes (PSS, with their children) plus the
# gateway's conntrack entries (the kernel's state of a forwarded or terminated connection).
pss_kib() {  # pid...
  local total=0 pid kids
  for pid in "$@"; do
    total=$((total + $(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)))
    kids=$(pgrep -P "$pid" | tr '\n' ' ' || true)
    if [ -n "$kids" ]; then total=$((total + $(pss_kib $kids))); fi
  done
  echo "$total"
}
conntrack_entries() { on "$gw" cat /proc/sys/net/netfilter/nf_conntrack_count; }
conntrack_object=$(awk '$1 == "nf_conntrack" { print $4 }' /proc/slabinfo 2>/dev/null || true)
conntrack_object=${conntrack_object:-256}
declare -A MEM=() PROC=() KERNEL=()
for name in "${PEERS[@]}"; do
  echo "holding $IDLE idle connections through $name ..." >&2
  pids=""; [ "$name" = routed ] || pids=${PIDS[$name]}
  before=$(pss_kib $pids); ct_before=$(conntrack_entries)
  on "$wan" "$OUT/netbench" hold "${TARGET[$name]}:$((BASE[$name] + 2))" "$IDLE" 120 \
    >"$OUT/hold-$name.out" &
  holder=$!; PIDS_ALL+=($holder)
  for _ in $(seq 1 300); do grep -q ready "$OUT/hold-$name.out" && break; sleep 0.1; done
  sleep 0.5
  after=$(pss_kib $pids); ct_after=$(conntrack_entries)
  held=$(awk '/ready/ { print $2 }' "$OUT/hold-$name.out")
  kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true
  if [ "${held:-0}" -gt 0 ]; then
    PROC[$name]=$(python3 -c "print('%.2f' % (($after - $before) / $held))")
    KERNEL[$name]=$(python3 -c "print('%.2f' % (($ct_after - $ct_before) * $conntrack_object / 1024 / $held))")
    MEM[$name]=$(python3 -c "print('%.2f' % (${PROC[$name]} + ${KERNEL[$name]}))")
  else
    PROC[$name]=n/a KERNEL[$name]=n/a MEM[$name]=n/a
  fi
  [ "${held:-0}" = "$IDLE" ] || echo "  only ${held:-0} of $IDLE connections held" >&2
  sleep 2
done

median() { python3 -c "import statistics,sys; print('%.2f' % statistics.median(map(float, sys.argv[1:])))" ${VALUES[$1]}; }
ratio() { python3 -c "print('%.2f' % ($1 / $2) if $2 else 'n/a')"; }
printf '\n%-8s %16s %16s %16s %16s %24s\n' "" "1 stream Gbit/s" "8 streams Gbit/s" \
  "conn/s 1 client" "conn/s 8 clients" "KiB/idle conn (process+kernel)"
for name in "${PEERS[@]}"; do
  line=$(printf '%-8s' "$name")
  for figure in "${figures[@]}"; do
    v=$(median "$figure.$name")
    base=$(median "$figure.${PEERS[0]}")
    line+=$(printf ' %16s' "$v ($(ratio "$v" "$base"))")
  done
  line+=$(printf ' %24s' "${MEM[$name]} (${PROC[$name]}+${KERNEL[$name]})")
  echo "$line"
done
echo "(medians of $ROUNDS interleaved rounds of ${DURATION} s; ratios in brackets: to ${PEERS[0]})"
echo "every round:"
for figure in "${figures[@]}"; do
  for name in "${PEERS[@]}"; do echo "  $figure $name:${VALUES[$figure.$name]}"; done
done
