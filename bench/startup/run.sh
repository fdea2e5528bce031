#!/usr/bin/env bash
# Start-up benchmark of vellbrook.exe against two yardsticks from the same toolchain:
#   bash bench/startup/run.sh [ROUNDS]      (default 15 measured rounds after 2 unmeasured)
# minimal.exe is a bare window; mandated.exe does only the start-up work the client must do
# (OLE, Winsock, fonts, the three group boxes with their members, show). Prints each program's
# size and median time from launch to window shown under Wine (virtual X display, warm
# wineserver), the client's ratio to each yardstick, and the load average of the run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root="$PWD"
rounds="${1:-15}"
. tools/wine-env.sh

bash tools/setup.sh >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows -j2 --target vellbrook >/dev/null
cmake -S bench/startup -B build/bench-startup -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build build/bench-startup -j2 >/dev/null

client="$root/build/windows/src/vellbrook.exe"
minimal="$root/build/bench-startup/minimal.exe"
mandated="$root/build/bench-startup/mandated.exe"
timer="$root/build/bench-startup/launch_timer.exe"

wine_env "$root/build/windows/wineprefix"
wine_prefix_ensure
load_before=$(cut -d" " -f1-3 /proc/loadavg)
times=$(xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  . tools/wine-env.sh; wine_warm
  wine "$0" "$1" "$(winepath -w "$2")" "$(winepath -w "$3")" "$(winepath -w "$4")"; rc=$?
  wineserver -k; exit $rc' "$timer" "$rounds" "$minimal" "$mandated" "$client" </dev/null)
load_after=$(cut -d" " -f1-3 /proc/loadavg)

size_m=$(stat -c %s "$minimal"); size_w=$(stat -c %s "$mandated"); size_c=$(stat -c %s "$client")
field() { sed -n "$1s/.*$2=\([0-9.]*\).*/\1/p" <<<"$times"; }   # field LINE NAME
awk -v sm="$size_m" -v sw="$size_w" -v sc="$size_c" \
    -v tm="$(field 1 median_ms)" -v tw="$(field 2 median_ms)" -v tc="$(field 3 median_ms)" \
    -v nm="$(field 1 min_ms)" -v nw="$(field 2 min_ms)" -v nc="$(field 3 min_ms)" \
    -v r="$rounds" -v lb="$load_before" -v la="$load_after" 'BEGIN {
  printf "%-24s %10s %16s %12s\n", "program", "bytes", "median start ms", "min ms"
  printf "%-24s %10d %16.1f %12.1f\n", "minimal.exe", sm, tm, nm
  printf "%-24s %10d %16.1f %12.1f\n", "mandated.exe", sw, tw, nw
  printf "%-24s %10d %16.1f %12.1f\n", "vellbrook.exe", sc, tc, nc
  printf "size ratio                 %.2f  (vellbrook.exe %.0f KB; target at most about 300 KB: %s)\n", sc / sm, sc / 1024, sc <= 300 * 1024 ? "met" : "NOT met"
  printf "start-up, client/minimal   %.2f  (median of %d rounds)\n", tc / tm, r
  printf "start-up, mandated/minimal %.2f  (the work every client must do)\n", tw / tm
  printf "start-up, client/mandated  %.2f  (target at most 1.10: %s)\n", tc / tw, tc <= 1.10 * tw ? "met" : "NOT met"
  printf "load average (1, 5, 15 min) before: %s, after: %s\n", lb, la
}'
