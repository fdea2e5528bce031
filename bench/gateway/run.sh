#!/bin/bash
# Gateway benchmark in network namespaces: routed traffic with no mapping, vellbrook-server in
# NAT mode and in relay mode, haproxy, nginx (stream) and rinetd, all running in the gateway,
# measured in one run with the peers interleaved. See README.md in this folder.
#
#   bench/gateway/run.sh            (DURATION=4, ROUNDS=3, IDLE=1000: the settings of bench/lib.sh)
#
#   wan (clients)  --  gw (the forwarders)  --  lan (backends)
#   198.51.100.1       198.51.100.254 | 192.0.2.254    192.0.2.10
#
# The addresses exist only inside the namespaces this script makes; they are removed at the
# end, even on failure. Every load loop is bounded in time and count.
set -euo pipefail
OUT=${OUT:-$(cd "$(dirname "$0")/../.." && pwd)/build/bench-gateway}
source "$(dirname "$0")/../lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
bench_build haproxy nginx libnginx-mod-stream rinetd

source "$(dirname "$0")/../../tests/support/netns.sh"
netns_init "vbgw$$"
trap bench_cleanup EXIT  # bench_cleanup ends the peers first, then the namespaces go
wan=$(netns_name wan) gw=$(netns_name gw) lan=$(netns_name lan)
CLIENT_NS=$wan
bench_cleanup_extra() {
  local pid
  for pid in "${PIDS_ALL[@]}"; do kill "$pid" 2>/dev/null || true; done
  netns_cleanup
}
on() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

netns_add wan gw lan
netns_veth wan wan0 gw wan
netns_veth lan lan0 gw lan
netns_addr gw wan 198.51.100.254/24
netns_addr gw lan 192.0.2.254/24
on "$gw" sysctl -qw net.ipv4.ip_forward=1 net.netfilter.nf_conntrack_max=262144 2>/dev/null ||
  on "$gw" sysctl -qw net.ipv4.ip_forward=1
netns_addr wan wan0 198.51.100.1/24
on "$wan" ip route add default via 198.51.100.254
netns_addr lan lan0 192.0.2.10/24
on "$lan" ip route add default via 192.0.2.254
for ns in "$wan" "$gw" "$lan"; do on "$ns" sysctl -qw net.ipv4.ip_local_port_range="10000 60999"; done

start() {  # start NAME NS COMMAND...: in the background, logged to $OUT/NAME.log
  local name=$1 ns=$2; shift 2
  bench_start "$name" ip netns exec "$ns" "$@"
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
# The idle-memory figure holds all its connections from one address: both relay caps are raised
# above IDLE for this run.
start relay "$gw" "$OUT/vellbrook-server" --forward relay --admin off --listen 192.0.2.254:25566 \
  --allow 192.0.2.0/24 --max-connections-per-mapping $((IDLE + 100)) \
  --max-connections-per-visitor $((IDLE + 100)) --log-level warning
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

bench_check_started iperf3-5201 echo-5201 hold-5201 iperf3-5211 nat relay haproxy nginx rinetd \
  nat-map0 relay-map0
on "$gw" nft list table inet vellbrook >/dev/null 2>&1 || { echo "NAT mode did not start" >&2; cat "$OUT/nat.log" >&2; exit 1; }

# The processes of a peer: `ip netns exec` execs the command, so its pid is the peer's.
peer_pid() { [ "$1" = routed ] || echo "${PIDS[$1]}"; }

# One figure of one peer. The 1-stream run also records the peer's CPU time (to a file: this
# runs in a subshell).
measure_one() {  # peer figure
  local name=$1 port=${BASE[$1]} to=${TARGET[$1]} pid ticks v
  pid=$(peer_pid "$name")
  case $2 in
    t1)
      [ -z "$pid" ] || ticks=$(cpu_ticks "$pid")
      v=$(iperf_gbits "$to" "$port" 1)
      if [ -n "$pid" ]; then
        echo "$(cpu_percent $(($(cpu_ticks "$pid") - ticks)))" >>"$OUT/cpu-$name.txt"
      fi
      ;;
    t1r) v=$(iperf_gbits "$to" "$port" 1 reverse) ;;
    t8) v=$(iperf_gbits "$to" "$port" 8) ;;
    r1) v=$(rate "$to" $((port + 1)) 1) ;;
    r8) v=$(rate "$to" $((port + 1)) 8) ;;
  esac
  echo "$v"
}

rm -f "$OUT"/cpu-*.txt
figures=(t1 t1r t8 r1 r8)
measure_rounds "${figures[@]}"
for name in "${PEERS[@]}"; do
  VALUES[cpu.$name]=$(cat "$OUT/cpu-$name.txt" 2>/dev/null | tr '\n' ' ' || echo -)
  [ -n "${VALUES[cpu.$name]// /}" ] || VALUES[cpu.$name]="-"
done

# Memory per idle connection: the forwarder's processes (PSS, with their children) plus the
# gateway's conntrack entries (the kernel's state of a forwarded or terminated connection).
conntrack_entries() { on "$gw" cat /proc/sys/net/netfilter/nf_conntrack_count; }
conntrack_object=$(awk '$1 == "nf_conntrack" { print $4 }' /proc/slabinfo 2>/dev/null || true)
conntrack_object=${conntrack_object:-256}
read_conntrack() { conntrack_entries >"$OUT/conntrack-held"; }
IDLE_HOOK=read_conntrack
declare -A PROC=() KERNEL=()
for name in "${PEERS[@]}"; do
  echo "holding $IDLE idle connections through $name ..." >&2
  ct_before=$(conntrack_entries)
  # shellcheck disable=SC2046
  read -r kib held <<<"$(idle_kib "${TARGET[$name]}" $((BASE[$name] + 2)) $(peer_pid "$name"))"
  ct_after=$(cat "$OUT/conntrack-held")
  if [ "$held" -gt 0 ]; then
    PROC[$name]=$kib
    KERNEL[$name]=$(python3 -c "print('%.2f' % (($ct_after - $ct_before) * $conntrack_object / 1024 / $held))")
    VALUES[mem.$name]=$(python3 -c "print('%.2f' % (${PROC[$name]} + ${KERNEL[$name]}))")
  else
    PROC[$name]=n/a KERNEL[$name]=n/a VALUES[mem.$name]=-
  fi
  sleep 2
done

echo
print_table "${figures[@]}" cpu mem
echo "memory per idle connection, process + kernel (conntrack):"
for name in "${PEERS[@]}"; do echo "  $name: ${PROC[$name]} + ${KERNEL[$name]}"; done
