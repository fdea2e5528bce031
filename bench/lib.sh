# What the benchmarks share (sourced by bench/server/run.sh and bench/gateway/run.sh): the
# build, starting and stopping the peers, the measurements, and medians and ratios.
#
# Settings, the same name in every script:
#   DURATION  seconds per measurement            ROUNDS  interleaved rounds; figures are medians
#   IDLE      connections held for the memory figure
#   PEERS     which peers to measure (each script has its list)
#   OUT       where binaries, configurations and logs go
#   CLIENT_NS network namespace the load runs in (empty: this one)

DURATION=${DURATION:-4}
ROUNDS=${ROUNDS:-3}
IDLE=${IDLE:-1000}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CLIENT_NS=${CLIENT_NS:-}

declare -A PIDS=()
PIDS_ALL=()

# Installs what is missing, then builds the server and vellbrook-map with the release preset
# (optimised, no sanitizers) and the load tool, into $OUT.
bench_build() {  # extra packages...
  mkdir -p "$OUT"
  bash "$ROOT/tools/setup.sh" iperf3 python3 "$@" >&2
  ulimit -n 20000 2>/dev/null || true
  echo "building the release preset and the load tool into $OUT ..." >&2
  (cd "$ROOT" && cmake --preset release >/dev/null &&
     cmake --build --preset release -j2 --target vellbrook-server vellbrook-map >/dev/null)
  cp "$ROOT/build/release/server/vellbrook-server" "$ROOT/build/release/map-client/vellbrook-map" "$OUT/"
  g++ -std=c++20 -O2 -pthread "$ROOT/bench/server/netbench.cpp" -o "$OUT/netbench"
}

# Runs COMMAND in the background, its output in $OUT/NAME.log; PIDS[NAME] is its process.
bench_start() {  # name command...
  local name=$1; shift
  "$@" >"$OUT/$name.log" 2>&1 &
  PIDS[$name]=$!
  PIDS_ALL+=($!)
}

# Stops whatever bench_start started (and what the script adds in bench_cleanup_extra).
bench_cleanup() {
  if declare -F bench_cleanup_extra >/dev/null; then bench_cleanup_extra; fi
  local pid
  for pid in "${PIDS_ALL[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap bench_cleanup EXIT

bench_check_started() {  # names...
  local name
  for name in "$@"; do
    kill -0 "${PIDS[$name]}" 2>/dev/null ||
      { echo "$name did not start:" >&2; cat "$OUT/$name.log" >&2; exit 1; }
  done
}

on_client() { if [ -n "$CLIENT_NS" ]; then ip netns exec "$CLIENT_NS" "$@"; else "$@"; fi; }

# Received Gbit/s of one iperf3 run; "reverse" sends from the server's side (iperf3 -R).
iperf_gbits() {  # address port streams [reverse]
  local reverse=()
  [ "${4:-}" = reverse ] && reverse=(-R)
  on_client iperf3 -c "$1" -p "$2" -P "$3" "${reverse[@]}" -t "$DURATION" -O 1 -J 2>/dev/null |
    python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))' ||
    echo 0
}

# Short connections per second through address:port from CLIENTS client threads.
rate() {  # address port clients
  on_client "$OUT/netbench" rate "$1:$2" "$3" "$DURATION" | awk '{ print $1 }'
}

# The processes and all their descendants.
with_children() {  # pid...
  local pid kids
  for pid in "$@"; do
    echo "$pid"
    kids=$(pgrep -P "$pid" | tr '\n' ' ' || true)
    if [ -n "$kids" ]; then with_children $kids; fi
  done
}

# One figure of /proc/PID/FILE (what PROGRAM prints), summed over the processes and all their
# descendants.
sum_over_children() {  # file awk-program pid...
  local file=$1 program=$2 total=0 pid
  shift 2
  for pid in $(with_children "$@"); do
    total=$((total + $(awk "$program" "/proc/$pid/$file" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# Proportional set size of the processes and all their descendants, KiB.
pss_kib() { sum_over_children smaps_rollup '/^Pss:/ { print $2 }' "$@"; }

# CPU time used so far by the processes and their descendants (all threads), in clock ticks.
cpu_ticks() { sum_over_children stat '{ sub(/.*\) /, ""); print $12 + $13 }' "$@"; }
TICKS_PER_SECOND=$(getconf CLK_TCK)

# Per cent of one core: ticks used over DURATION seconds (iperf3's -O second included).
cpu_percent() {  # ticks
  python3 -c "print('%.0f' % (100.0 * $1 / $TICKS_PER_SECOND / ($DURATION + 1)))"
}

median() {  # values...
  python3 -c "import statistics,sys; v=[float(x) for x in sys.argv[1:] if x != '-']; print(('%.2f' % statistics.median(v)) if v else '-')" "$@"
}
ratio() {  # value base
  python3 -c "print('%.2f' % ($1 / $2) if '$1' != '-' and '$2' != '-' and float('$2') else '-')"
}

# Memory per idle connection: holds IDLE connections through address:port (each confirmed end
# to end by a byte from the holding backend) and divides the growth of the processes' PSS.
# Prints "KiB held" (KiB n/a when none was held); the caller may add more state per connection.
idle_kib() {  # address port pid...
  local address=$1 port=$2; shift 2
  local before after held holder out="$OUT/hold-$port.out"
  before=$(pss_kib "$@")
  # Not through on_client: in the background a shell function runs in a subshell, and $! would
  # be that subshell, which the kill below would end while leaving the holder running.
  local runner=()
  [ -z "$CLIENT_NS" ] || runner=(ip netns exec "$CLIENT_NS")
  "${runner[@]}" "$OUT/netbench" hold "$address:$port" "$IDLE" 120 >"$out" &
  holder=$!; PIDS_ALL+=($holder)
  for _ in $(seq 1 300); do grep -q ready "$out" && break; sleep 0.1; done
  sleep 0.5
  after=$(pss_kib "$@")
  held=$(awk '/ready/ { print $2 }' "$out")
  if [ -n "${IDLE_HOOK:-}" ]; then "$IDLE_HOOK"; fi  # extra readings while held
  kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true
  [ "${held:-0}" = "$IDLE" ] || echo "  only ${held:-0} of $IDLE connections held" >&2
  if [ "${held:-0}" -gt 0 ]; then
    python3 -c "print('%.2f' % (($after - $before) / $held), $held)"
  else
    echo "n/a 0"
  fi
}

# Every figure goes round all the peers in turn, ROUNDS times, the starting peer moving each
# round, so that a slow moment of the machine falls on every peer alike. The script defines
# measure_one PEER FIGURE (prints the value); VALUES[FIGURE.PEER] collects the rounds.
declare -A VALUES=()
measure_rounds() {  # figures...
  local round figure k n name v
  n=${#PEERS[@]}
  for round in $(seq 1 "$ROUNDS"); do
    for figure in "$@"; do
      for k in $(seq 0 $((n - 1))); do
        name=${PEERS[$(((k + round) % n))]}
        v=$(measure_one "$name" "$figure")
        echo "round $round $figure $name $v" >&2
        VALUES[$figure.$name]="${VALUES[$figure.$name]:-} $v"
        sleep 0.3
      done
    done
  done
}

# The figures both benchmarks measure: their column titles, and which are shown as ratios to
# the first peer (throughput and rates) rather than as they are (CPU, memory).
declare -A FIGURE_TITLE=([t1]="1 stream Gbit/s" [t1r]="1 reverse Gbit/s" [t8]="8 streams Gbit/s"
                         [r1]="conn/s 1 client" [r8]="conn/s 8 clients" [cpu]="CPU % 1 stream"
                         [mem]="KiB/idle conn")
declare -A FIGURE_RATIO=([cpu]=no [mem]=no)

# The table: one row per peer, each figure's median with its ratio to the first peer.
print_table() {  # figures...
  local name figure v base line
  printf '%-10s' ""
  for figure in "$@"; do printf ' %17s' "${FIGURE_TITLE[$figure]:-$figure}"; done
  echo
  for name in "${PEERS[@]}"; do
    line=$(printf '%-10s' "$name")
    for figure in "$@"; do
      # shellcheck disable=SC2086
      v=$(median ${VALUES[$figure.$name]:-})
      # shellcheck disable=SC2086
      base=$(median ${VALUES[$figure.${PEERS[0]}]:-})
      if [ "${FIGURE_RATIO[$figure]:-yes}" = yes ]; then
        line+=$(printf ' %17s' "$v ($(ratio "$v" "$base"))")
      else
        line+=$(printf ' %17s' "$v")
      fi
    done
    echo "$line"
  done
  echo "(medians of $ROUNDS interleaved rounds of $DURATION s; ratios in brackets: to ${PEERS[0]};" \
       "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
  echo "every round:"
  for figure in "$@"; do
    for name in "${PEERS[@]}"; do echo "  $figure $name:${VALUES[$figure.$name]:-}"; done
  done
}
