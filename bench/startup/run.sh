#!/usr/bin/env bash
# Start-up benchmark of vellbrook.exe against a minimal Win32 program from the same toolchain:
#   bash bench/startup/run.sh [ROUNDS]      (default 15 measured rounds after 2 unmeasured)
# Prints the size of each program and its median time from launch to window shown under Wine
# (virtual X display, warm wineserver), and each figure as a ratio to the minimal program.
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
timer="$root/build/bench-startup/launch_timer.exe"

wine_env "$root/build/windows/wineprefix"
wine_prefix_ensure
times=$(xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  . tools/wine-env.sh; wine_warm
  wine "$0" "$1" "$(winepath -w "$2")" "$(winepath -w "$3")"; rc=$?
  wineserver -k; exit $rc' "$timer" "$rounds" "$minimal" "$client" </dev/null)

size_c=$(stat -c %s "$client"); size_m=$(stat -c %s "$minimal")
ms_m=$(sed -n '1s/.*median_ms=\([0-9.]*\).*/\1/p' <<<"$times")
ms_c=$(sed -n '2s/.*median_ms=\([0-9.]*\).*/\1/p' <<<"$times")
min_m=$(sed -n '1s/.*min_ms=\([0-9.]*\).*/\1/p' <<<"$times")
min_c=$(sed -n '2s/.*min_ms=\([0-9.]*\).*/\1/p' <<<"$times")
awk -v sc="$size_c" -v sm="$size_m" -v tc="$ms_c" -v tm="$ms_m" -v nc="$min_c" -v nm="$min_m" -v r="$rounds" 'BEGIN {
  printf "%-24s %10s %16s %12s\n", "program", "bytes", "median start ms", "min ms"
  printf "%-24s %10d %16.1f %12.1f\n", "minimal.exe", sm, tm, nm
  printf "%-24s %10d %16.1f %12.1f\n", "vellbrook.exe", sc, tc, nc
  printf "size ratio      %.2f  (vellbrook.exe %.0f KB; target at most about 300 KB: %s)\n", sc / sm, sc / 1024, sc <= 300 * 1024 ? "met" : "NOT met"
  printf "start-up ratio  %.2f  (median of %d rounds; target at most 1.10: %s)\n", tc / tm, r, tc <= 1.10 * tm ? "met" : "NOT met"
}'
