#!/bin/bash
# Relay benchmark on loopback: vellbrook-server beside socat, rinetd and haproxy, and direct
# connections without a relay, all in one run. See README.md in this folder.
#
#   bench/server/run.sh            (DURATION=5 seconds per measurement, PORT_BASE=30100)
#   BEFORE_REF=main bench/server/run.sh   also measures the server as built from that git ref
#                                         ("before"), to compare a change side by side
#   REPEAT=3 bench/server/run.sh          three passes, each figure the median of them
#
# "vellbrook+scrape" is vellbrook-server again while /metrics is fetched every second.
#
# Prints throughput (1 and 8 iperf3 streams), short connections per second (1 and 8 clients,
# the echo backend closing first) and memory per idle relayed connection (1000 of them),
# each as a ratio to direct (memory: to haproxy, since a direct connection has no relay).
set -euo pipefail

DURATION=${DURATION:-5}
PORT_BASE=${PORT_BASE:-30100}  # below the ephemeral port range, where clients of other programs land
IDLE=${IDLE:-1000}
REPEAT=${REPEAT:-1}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${OUT:-$ROOT/build/bench-server}
mkdir -p "$OUT"

bash "$ROOT/tools/setup.sh" iperf3 socat rinetd haproxy python3 >&2
ulimit -n 20000 2>/dev/null || true

echo "building the release preset (optimised, no sanitizers) and the load tool into $OUT ..." >&2
(cd "$ROOT" && cmake --preset release >/dev/null &&
   cmake --build --preset release -j2 --target vellbrook-server vellbrook-map >/dev/null)
cp "$ROOT/build/release/server/vellbrook-server" "$ROOT/build/release/map-client/vellbrook-map" "$OUT/"
if [ -n "${BEFORE_REF:-}" ]; then
  echo "building the server of $BEFORE_REF the same way ..." >&2
  rm -rf "$OUT/before-tree"; mkdir -p "$OUT/before-tree"
  git -C "$ROOT" archive "$BEFORE_REF" | tar -x -C "$OUT/before-tree"
  if grep -q '"release"' "$OUT/before-tree/CMakePresets.json"; then
    (cd "$OUT/before-tree" && cmake --preset release >/dev/null &&
       cmake --build --preset release -j2 --target vellbrook-server >/dev/null)
    cp "$OUT/before-tree/build/release/server/vellbrook-server" "$OUT/vellbrook-server-before"
  else  # older trees had no release preset; their server was one folder of sources
    g++ -std=c++20 -O2 -DNDEBUG -DASIO_STANDALONE -DASIO_NO_DEPRECATED -pthread \
      -DVELLBROOK_VERSION='"before"' -I"$OUT/before-tree/server/src" \
      "$OUT"/before-tree/server/src/*.cpp -o "$OUT/vellbrook-server-before"
  fi
fi
g++ -std=c++20 -O2 -pthread "$ROOT/bench/server/netbench.cpp" -o "$OUT/netbench"

# Ports: backends, then per relay R its listeners R+0 (to iperf3), R+1 (to echo), R+2 (to hold).
IPERF=$PORT_BASE; ECHO=$((PORT_BASE + 1)); HOLD=$((PORT_BASE + 2)); CONTROL=$((PORT_BASE + 3))
ADMIN=$((PORT_BASE + 5))  # CONTROL + 1 is the "before" server's
declare -A BASE=([direct]=$PORT_BASE [vellbrook]=$((PORT_BASE + 10)) [socat]=$((PORT_BASE + 20))
                 [rinetd]=$((PORT_BASE + 30)) [haproxy]=$((PORT_BASE + 40))
                 [before]=$((PORT_BASE + 50)))
# "vellbrook+scrape" is vellbrook-server again, measured while /metrics is fetched every second.
BASE[vellbrook+scrape]=${BASE[vellbrook]}
default_relays="vellbrook vellbrook+scrape socat rinetd haproxy"
[ -n "${BEFORE_REF:-}" ] && default_relays="before $default_relays"
read -r -a RELAYS <<<"${RELAYS:-$default_relays}"
declare -A PIDS=()

PIDS_ALL=()
SOCAT_PIDS=()
cleanup() {
  for pid in "${SOCAT_PIDS[@]}"; do pkill -P "$pid" 2>/dev/null || true; done  # forked relays
  for pid in "${PIDS_ALL[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
start() {  # name command...
  local name=$1; shift
  "$@" >"$OUT/$name.log" 2>&1 &
  PIDS[$name]=$!
  PIDS_ALL+=($!)
}

start iperf3 iperf3 -s -B 127.0.0.1 -p "$IPERF"
start echo "$OUT/netbench" echo-close "$ECHO"
start hold "$OUT/netbench" hold-backend "$HOLD"

# vellbrook-server, with one mapping per backend held by vellbrook-map.
# The idle-memory figure holds all its connections from one address, so the per-visitor cap
# is lifted as well.
start vellbrook "$OUT/vellbrook-server" --config /dev/null --listen "127.0.0.1:$CONTROL" \
  --map-bind 127.0.0.1 --forward relay --max-connections-per-mapping $((IDLE + 100)) \
  --max-connections-per-visitor $((IDLE + 100)) --log-level warning --admin "127.0.0.1:$ADMIN"
if [ -n "${BEFORE_REF:-}" ]; then
  before_args=(--listen "127.0.0.1:$((CONTROL + 1))" --map-bind 127.0.0.1
               --max-connections-per-mapping $((IDLE + 100)) --log-level warning)
  help=$("$OUT/vellbrook-server-before" --help)
  grep -q -- --config <<<"$help" && before_args+=(--config /dev/null)
  grep -q -- --forward <<<"$help" && before_args+=(--forward relay)
  grep -q -- --max-connections-per-visitor <<<"$help" &&
    before_args+=(--max-connections-per-visitor $((IDLE + 100)))
  grep -q -- --admin <<<"$help" && before_args+=(--admin off)
  start before "$OUT/vellbrook-server-before" "${before_args[@]}"
fi
sleep 0.3
for i in 0 1 2; do
  start "map$i" "$OUT/vellbrook-map" "127.0.0.1:$CONTROL" $((PORT_BASE + i)) $((BASE[vellbrook] + i))
  if [ -n "${BEFORE_REF:-}" ]; then
    start "mapb$i" "$OUT/vellbrook-map" "127.0.0.1:$((CONTROL + 1))" $((PORT_BASE + i)) $((BASE[before] + i))
  fi
done

for i in 0 1 2; do
  socat "TCP-LISTEN:$((BASE[socat] + i)),bind=127.0.0.1,reuseaddr,fork,backlog=4096" \
        "TCP:127.0.0.1:$((PORT_BASE + i))" >"$OUT/socat$i.log" 2>&1 &
  SOCAT_PIDS+=($!); PIDS_ALL+=($!)
done

{
  echo "logfile $OUT/rinetd-connections.log"
  for i in 0 1 2; do echo "127.0.0.1 $((BASE[rinetd] + i)) 127.0.0.1 $((PORT_BASE + i))"; done
} >"$OUT/rinetd.conf"
start rinetd rinetd -f -c "$OUT/rinetd.conf"

{
  printf 'global\n  maxconn 8000\ndefaults\n  mode tcp\n  timeout connect 5s\n'
  printf '  timeout client 120s\n  timeout server 120s\n'
  for i in 0 1 2; do
    printf 'listen relay%d\n  bind 127.0.0.1:%d\n  server s 127.0.0.1:%d\n' \
      "$i" $((BASE[haproxy] + i)) $((PORT_BASE + i))
  done
} >"$OUT/haproxy.cfg"
start haproxy haproxy -db -f "$OUT/haproxy.cfg"
sleep 1

started="iperf3 echo hold vellbrook rinetd haproxy map0 map1 map2"
[ -n "${BEFORE_REF:-}" ] && started="$started before mapb0 mapb1 mapb2"
for name in $started; do
  kill -0 "${PIDS[$name]}" 2>/dev/null || { echo "$name did not start:" >&2; cat "$OUT/$name.log" >&2; exit 1; }
done

iperf_gbits() {  # port streams
  iperf3 -c 127.0.0.1 -p "$1" -P "$2" -t "$DURATION" -O 1 -J 2>/dev/null |
    python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
}
rate() {  # port clients
  "$OUT/netbench" rate "$1" "$2" "$DURATION" | awk '{ print $1 }'
}
pss_kib() {  # pid...: proportional set size of the processes and all their descendants
  local total=0 pid kids
  for pid in "$@"; do
    total=$((total + $(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)))
    kids=$(pgrep -P "$pid" | tr '\n' ' ' || true)
    if [ -n "$kids" ]; then total=$((total + $(pss_kib $kids))); fi
  done
  echo "$total"
}
relay_pids() {
  case $1 in
    socat) echo "${SOCAT_PIDS[2]}" ;;
    *) echo "${PIDS[$1]}" ;;
  esac
}

# Fetches /metrics once a second until killed; counts the scrapes and their slowest time.
SCRAPER=""
start_scraper() {
  python3 - "http://127.0.0.1:$ADMIN/metrics" "$OUT/scrapes.log" <<'PY' &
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
measure() {  # name figure: one figure of one peer
  local name=$1 port=${BASE[$1]}
  [ "$name" = vellbrook+scrape ] && start_scraper
  case $2 in
    T1) T1[$name]+=" $(iperf_gbits "$port" 1)" ;;
    T8) T8[$name]+=" $(iperf_gbits "$port" 8)" ;;
    R1) R1[$name]+=" $(rate $((port + 1)) 1)" ;;
    R8) R8[$name]+=" $(rate $((port + 1)) 8)" ;;
  esac
  stop_scraper
  sleep 0.5
}

# Figure by figure, every peer in turn, so that a peer and its neighbour meet the same
# conditions; REPEAT passes of that, and each figure is the median of its passes.
declare -A T1 T8 R1 R8 MEM
: >"$OUT/scrapes.log"
for pass in $(seq 1 "$REPEAT"); do
  for figure in T1 T8 R1 R8; do
    for name in direct "${RELAYS[@]}"; do
      echo "pass $pass: measuring $figure of $name ..." >&2
      measure "$name" "$figure"
    done
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END {
  print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
for name in direct "${RELAYS[@]}"; do
  if [ "$REPEAT" -gt 1 ]; then
    echo "$name passes: T1${T1[$name]} | T8${T8[$name]} | R1${R1[$name]} | R8${R8[$name]}" >&2
  fi
  T1[$name]=$(median "${T1[$name]}"); T8[$name]=$(median "${T8[$name]}")
  R1[$name]=$(median "${R1[$name]}"); R8[$name]=$(median "${R8[$name]}")
done

for name in "${RELAYS[@]}"; do
  [ "$name" = vellbrook+scrape ] && continue  # the same process as vellbrook
  echo "holding $IDLE idle connections through $name ..." >&2
  pids=$(relay_pids "$name")
  before=$(pss_kib $pids)
  "$OUT/netbench" hold $((BASE[$name] + 2)) "$IDLE" 120 >"$OUT/hold-$name.out" &
  holder=$!; PIDS_ALL+=($holder)
  for _ in $(seq 1 300); do grep -q ready "$OUT/hold-$name.out" && break; sleep 0.1; done
  sleep 0.5
  after=$(pss_kib $pids)
  held=$(awk '/ready/ { print $2 }' "$OUT/hold-$name.out")
  kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true
  if [ "${held:-0}" -gt 0 ]; then
    MEM[$name]=$(python3 -c "print('%.2f' % (($after - $before) / $held))")
  else
    MEM[$name]=n/a
  fi
  [ "${held:-0}" = "$IDLE" ] || echo "  only ${held:-0} of $IDLE connections held" >&2
  sleep 1
done

ratio() { python3 -c "print('%.2f' % ($1 / $2) if $2 else 'n/a')"; }
printf '\n%-17s %22s %22s %20s %20s %18s\n' "" "1 stream Gbit/s" "8 streams Gbit/s" \
  "conn/s 1 client" "conn/s 8 clients" "KiB/idle conn"
for name in direct "${RELAYS[@]}"; do
  if [ "$name" = direct ] || [ "$name" = vellbrook+scrape ]; then
    mem="-"
  else
    mem="${MEM[$name]}"
    [ "$mem" = n/a ] || [ -z "${MEM[haproxy]:-}" ] || mem="$mem ($(ratio "$mem" "${MEM[haproxy]}"))"
  fi
  printf '%-17s %22s %22s %20s %20s %18s\n' "$name" \
    "${T1[$name]} ($(ratio "${T1[$name]}" "${T1[direct]}"))" \
    "${T8[$name]} ($(ratio "${T8[$name]}" "${T8[direct]}"))" \
    "${R1[$name]} ($(ratio "${R1[$name]}" "${R1[direct]}"))" \
    "${R8[$name]} ($(ratio "${R8[$name]}" "${R8[direct]}"))" \
    "$mem"
done
echo "(ratios in brackets: to direct; memory: to haproxy)"
if [ -s "$OUT/scrapes.log" ]; then
  awk '{ n++; if ($2 > max) max = $2; sum += $2 } END {
    printf "vellbrook+scrape: %d scrapes of /metrics, %.1f ms on average, %.1f ms at most\n", n, sum / n, max }' \
    "$OUT/scrapes.log"
fi
