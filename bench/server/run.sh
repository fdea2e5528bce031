#!/bin/bash
# Relay benchmark on loopback: vellbrook-server beside haproxy and nginx (stream), optionally
# socat and rinetd, and direct connections without a relay, all in one run with the peers
# interleaved. See README.md in this folder; the settings are those of bench/lib.sh.
#
#   bench/server/run.sh                  (DURATION=4, ROUNDS=3, IDLE=1000, PORT_BASE=30100)
#   PEERS="direct vellbrook haproxy" bench/server/run.sh      only some of the peers
#   BEFORE_REF=main PEERS="direct before vellbrook" bench/server/run.sh
#                                        also the server as built from that git ref ("before")
#   PEERS="direct vellbrook vellbrook-1t" bench/server/run.sh
#                                        "vellbrook-1t": the same server with --relay-threads 1
#   FIGURES="r1 r8" bench/server/run.sh  only some figures (t1 t1r t8 r1 r8; t1 also gives CPU)
#   PEERS="direct vellbrook nginx nginx-hc" bench/server/run.sh
#                                        "nginx-hc": nginx stream with proxy_half_close on
#
# "vellbrook+scrape" is vellbrook-server again while /metrics is fetched every second.
# Prints throughput (1 stream each way, 8 streams), short connections per second (1 and 8
# clients, the echo backend closing first), the relay's CPU during the 1-stream run, and memory
# per idle relayed connection, each figure the median of the rounds and a ratio to direct.
set -euo pipefail
OUT=${OUT:-$(cd "$(dirname "$0")/../.." && pwd)/build/bench-server}
source "$(dirname "$0")/../lib.sh"
PORT_BASE=${PORT_BASE:-30100}  # below the ephemeral port range, where clients of other programs land
read -r -a PEERS <<<"${PEERS:-direct vellbrook haproxy nginx}"
[ "${PEERS[0]}" = direct ] || { echo "PEERS must start with direct (the ratios' base)" >&2; exit 2; }
wants() { [[ " ${PEERS[*]} " == *" $1 "* ]]; }

bench_build socat rinetd haproxy nginx libnginx-mod-stream
if [ -n "${BEFORE_REF:-}" ]; then
  echo "building the server of $BEFORE_REF the same way ..." >&2
  rm -rf "$OUT/before-tree"; mkdir -p "$OUT/before-tree"
  git -C "$ROOT" archive "$BEFORE_REF" | tar -x -C "$OUT/before-tree"
  (cd "$OUT/before-tree" && cmake --preset release >/dev/null &&
     cmake --build --preset release -j2 --target vellbrook-server >/dev/null)
  cp "$OUT/before-tree/build/release/server/vellbrook-server" "$OUT/vellbrook-server-before"
fi

# Ports: backends, then per peer P its listeners P+0 (to iperf3), P+1 (to echo), P+2 (to hold).
IPERF=$PORT_BASE; ECHO=$((PORT_BASE + 1)); HOLD=$((PORT_BASE + 2)); CONTROL=$((PORT_BASE + 3))
ADMIN=$((PORT_BASE + 6))  # CONTROL + 1 is vellbrook-1t's, CONTROL + 2 the "before" server's
declare -A BASE=([direct]=$PORT_BASE [vellbrook]=$((PORT_BASE + 10)) [socat]=$((PORT_BASE + 20))
                 [rinetd]=$((PORT_BASE + 30)) [haproxy]=$((PORT_BASE + 40))
                 [before]=$((PORT_BASE + 50)) [nginx]=$((PORT_BASE + 60))
                 [vellbrook-1t]=$((PORT_BASE + 70)) [nginx-hc]=$((PORT_BASE + 80)))
BASE[vellbrook+scrape]=${BASE[vellbrook]}

SOCAT_PIDS=()
bench_cleanup_extra() {
  local pid
  for pid in "${SOCAT_PIDS[@]}"; do pkill -P "$pid" 2>/dev/null || true; done  # forked relays
}

bench_start iperf3 iperf3 -s -B 127.0.0.1 -p "$IPERF"
bench_start echo "$OUT/netbench" echo-close "$ECHO"
bench_start hold "$OUT/netbench" hold-backend "$HOLD"
started="iperf3 echo hold"

# vellbrook-server with its defaults, one mapping per backend held by vellbrook-map. The
# idle-memory figure holds all its connections from one address, so both connection caps are
# raised above IDLE for this run.
caps=(--max-connections-per-mapping $((IDLE + 100)) --max-connections-per-visitor $((IDLE + 100)))
bench_start vellbrook "$OUT/vellbrook-server" --config /dev/null --listen "127.0.0.1:$CONTROL" \
  --map-bind 127.0.0.1 --forward relay "${caps[@]}" --log-level warning --admin "127.0.0.1:$ADMIN"
started+=" vellbrook"
if wants before; then
  bench_start before "$OUT/vellbrook-server-before" --config /dev/null \
    --listen "127.0.0.1:$((CONTROL + 2))" --map-bind 127.0.0.1 --forward relay "${caps[@]}" \
    --log-level warning --admin off
  started+=" before"
fi
if wants vellbrook-1t; then
  bench_start vellbrook-1t "$OUT/vellbrook-server" --config /dev/null \
    --listen "127.0.0.1:$((CONTROL + 1))" --map-bind 127.0.0.1 --forward relay "${caps[@]}" \
    --log-level warning --admin off --relay-threads 1
  started+=" vellbrook-1t"
fi
sleep 0.3
for i in 0 1 2; do
  if wants vellbrook-1t; then
    bench_start "map1t$i" "$OUT/vellbrook-map" "127.0.0.1:$((CONTROL + 1))" $((PORT_BASE + i)) $((BASE[vellbrook-1t] + i))
    started+=" map1t$i"
  fi
  bench_start "map$i" "$OUT/vellbrook-map" "127.0.0.1:$CONTROL" $((PORT_BASE + i)) $((BASE[vellbrook] + i))
  started+=" map$i"
  if wants before; then
    bench_start "mapb$i" "$OUT/vellbrook-map" "127.0.0.1:$((CONTROL + 2))" $((PORT_BASE + i)) $((BASE[before] + i))
    started+=" mapb$i"
  fi
done

if wants socat; then
  for i in 0 1 2; do
    socat "TCP-LISTEN:$((BASE[socat] + i)),bind=127.0.0.1,reuseaddr,fork,backlog=4096" \
          "TCP:127.0.0.1:$((PORT_BASE + i))" >"$OUT/socat$i.log" 2>&1 &
    SOCAT_PIDS+=($!); PIDS_ALL+=($!)
  done
  PIDS[socat]=${SOCAT_PIDS[2]}  # the one the idle connections go through
fi

if wants rinetd; then
  {
    echo "logfile $OUT/rinetd-connections.log"
    for i in 0 1 2; do echo "127.0.0.1 $((BASE[rinetd] + i)) 127.0.0.1 $((PORT_BASE + i))"; done
  } >"$OUT/rinetd.conf"
  bench_start rinetd rinetd -f -c "$OUT/rinetd.conf"
  started+=" rinetd"
fi

if wants haproxy; then
  {
    printf 'global\n  maxconn 8000\ndefaults\n  mode tcp\n  timeout connect 5s\n'
    printf '  timeout client 120s\n  timeout server 120s\n'
    for i in 0 1 2; do
      printf 'listen relay%d\n  bind 127.0.0.1:%d\n  server s 127.0.0.1:%d\n' \
        "$i" $((BASE[haproxy] + i)) $((PORT_BASE + i))
    done
  } >"$OUT/haproxy.cfg"
  bench_start haproxy haproxy -db -f "$OUT/haproxy.cfg"
  started+=" haproxy"
fi

# nginx stream as it comes, and "nginx-hc" with proxy_half_close on: the end of one side's
# stream passed on as a shutdown, as the relay and haproxy do, instead of closing both sides.
start_nginx() {  # name extra-directive
  local name=$1
  {
    echo "load_module /usr/lib/nginx/modules/ngx_stream_module.so;"
    echo "worker_processes auto; pid $OUT/$name.pid; error_log $OUT/$name-error.log;"
    echo "events { worker_connections 8192; }"
    echo "stream {"
    echo "  $2"
    for i in 0 1 2; do
      echo "  server { listen 127.0.0.1:$((BASE[$name] + i)) backlog=4096; proxy_pass 127.0.0.1:$((PORT_BASE + i)); }"
    done
    echo "}"
  } >"$OUT/$name.conf"
  bench_start "$name" nginx -p "$OUT" -c "$OUT/$name.conf" -g 'daemon off;'
  started+=" $name"
}
if wants nginx; then start_nginx nginx ""; fi
if wants nginx-hc; then start_nginx nginx-hc "proxy_half_close on;"; fi
sleep 1
# shellcheck disable=SC2086
bench_check_started $started

# Fetches /metrics once a second until killed; counts the scrapes and their slowest time.
SCRAPER=""
start_scraper() {
  python3 - "http://127.0.0.1:$ADMIN/metrics" "$OUT/scrapes.log" <<'PY' >/dev/null &
import sys, time, urllib.request
url, log = sys.argv[1], sys.argv[2]
count, slowest = 0, 0.0
while True:
    start = time.monotonic()
    urllib.request.urlopen(url, timeout=5).read()
    took = time.monotonic() - start
    count, slowest = count + 1, max(slowest, took)
    with open(log, "a") as out:
        out.write(f"{count} {took * 1000:.1f}\n")
    time.sleep(max(0.0, 1.0 - took))
PY
  SCRAPER=$!; PIDS_ALL+=($SCRAPER)
}
stop_scraper() {
  [ -n "$SCRAPER" ] || return 0
  kill "$SCRAPER" 2>/dev/null || true; wait "$SCRAPER" 2>/dev/null || true; SCRAPER=""
}

peer_pid() { case $1 in direct) ;; vellbrook+scrape) echo "${PIDS[vellbrook]}" ;; *) echo "${PIDS[$1]}" ;; esac; }

# One figure of one peer. The 1-stream run also records the peer's CPU time (to a file: this
# runs in a subshell).
measure_one() {  # peer figure
  local name=$1 port=${BASE[$1]} pid ticks v
  pid=$(peer_pid "$name")
  [ "$name" = vellbrook+scrape ] && start_scraper
  case $2 in
    t1)
      [ -z "$pid" ] || ticks=$(cpu_ticks "$pid")
      v=$(iperf_gbits 127.0.0.1 "$port" 1)
      if [ -n "$pid" ]; then
        echo "$(cpu_percent $(($(cpu_ticks "$pid") - ticks)))" >>"$OUT/cpu-$name.txt"
      fi
      ;;
    t1r) v=$(iperf_gbits 127.0.0.1 "$port" 1 reverse) ;;
    t8) v=$(iperf_gbits 127.0.0.1 "$port" 8) ;;
    r1) v=$(rate 127.0.0.1 $((port + 1)) 1) ;;
    r8) v=$(rate 127.0.0.1 $((port + 1)) 8) ;;
  esac
  stop_scraper >/dev/null
  echo "$v"
}

rm -f "$OUT"/cpu-*.txt
: >"$OUT/scrapes.log"
read -r -a figures <<<"${FIGURES:-t1 t1r t8 r1 r8}"
measure_rounds "${figures[@]}"
for name in "${PEERS[@]}"; do
  VALUES[cpu.$name]=$(cat "$OUT/cpu-$name.txt" 2>/dev/null | tr '\n' ' ' || echo -)
  [ -n "${VALUES[cpu.$name]// /}" ] || VALUES[cpu.$name]="-"
done

for name in "${PEERS[@]}"; do
  if [ "$name" = direct ] || [ "$name" = vellbrook+scrape ]; then VALUES[mem.$name]="-"; continue; fi
  echo "holding $IDLE idle connections through $name ..." >&2
  # shellcheck disable=SC2046
  read -r kib _ <<<"$(idle_kib 127.0.0.1 $((BASE[$name] + 2)) $(peer_pid "$name"))"
  VALUES[mem.$name]=$kib
  sleep 1
done

echo
print_table "${figures[@]}" cpu mem
if [ -s "$OUT/scrapes.log" ]; then
  awk '{ n++; if ($2 > max) max = $2; sum += $2 } END {
    printf "vellbrook+scrape: %d scrapes of /metrics, %.1f ms on average, %.1f ms at most\n", n, sum / n, max }' \
    "$OUT/scrapes.log"
fi
