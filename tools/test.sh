#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   bash tools/test.sh
# Builds: build/native (portable core, server, command-line client; ASan/UBSan), build/fuzz
# (libFuzzer targets, short runs), build/windows (the x64 vellbrook.exe and its tests) and
# build/windows-x86 (the same for the 32-bit exe). Both Windows builds run their tests under Wine
# in a virtual X display, with the one prefix build/windows/wineprefix (made with 32-bit Wine,
# so it runs both). Then makes the guide's pictures into build/screenshots
# (tools/screenshots.sh), which fails if a state is missing.
# Then, as root, the Debian package (tests/package/package_test.sh: tools/package.sh,
# install, run, purge).
# First of all, the format check (tools/format.sh --check) lists files not in the style of
# .clang-format.
# Exits non-zero when any phase fails. Safe to run again: build folders and the prefix are reused.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
. tools/wine-env.sh

declare -a names=() results=()
failed=0 total_pass=0 total_fail=0
record() {                                   # record NAME STATUS
  names+=("$1"); results+=("$2")
  [ "$2" = FAIL ] && failed=1
  return 0
}
phase() {                                    # phase NAME CMD...: run and record
  local name="$1"; shift
  echo; echo "=== $name"
  local start=$SECONDS
  if "$@"; then record "$name" "ok ($((SECONDS - start)) s)"; return 0
  else record "$name" FAIL; return 1
  fi
}
count_ctest() {                              # add up ctest's closing line from a log
  local line n f
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n1) || return 0
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  n=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  total_fail=$((total_fail + f)); total_pass=$((total_pass + n - f))
}
run_ctest() {                                # run_ctest BUILD_DIR LOG [wrapper...]
  local dir="$1" log="$2"; shift 2
  set -o pipefail
  "$@" ctest --test-dir "$dir" --output-on-failure --timeout 300 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  count_ctest "$log"
  return "$rc"
}
build() {                                    # build PRESET
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j2
}

phase "setup" bash tools/setup.sh || { echo "setup failed; nothing else can run"; exit 1; }
phase "format (tools/format.sh --check)" bash tools/format.sh --check

mkdir -p build
built_native=0 built_fuzz=0 built_windows=0 built_windows_x86=0
phase "build native" build native && built_native=1
phase "build fuzz" build fuzz && built_fuzz=1
phase "build windows" build windows && built_windows=1
phase "build windows-x86" build windows-x86 && built_windows_x86=1

if [ $built_native = 1 ]; then phase "test native" run_ctest build/native build/test-native.log
else record "test native" "skipped (no build)"; fi
if [ $built_fuzz = 1 ]; then phase "test fuzz" run_ctest build/fuzz build/test-fuzz.log
else record "test fuzz" "skipped (no build)"; fi

windows_tests() {                            # windows_tests BUILD_DIR LOG
  local dir="$1" log="$2"
  wine_env "$root/build/windows/wineprefix"
  wine_prefix_ensure || return 1
  # Every test of a Windows build runs in one virtual display with one warm wineserver.
  xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    . tools/wine-env.sh; wine_warm
    ctest --test-dir "$0" --output-on-failure --timeout 300; rc=$?
    wineserver -k; exit $rc' "$dir" </dev/null 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  count_ctest "$log"
  wineserver -k >/dev/null 2>&1 || true
  return "$rc"
}
if [ $built_windows = 1 ]; then phase "test windows (Wine, Xvfb)" windows_tests build/windows build/test-windows.log
else record "test windows (Wine, Xvfb)" "skipped (no build)"; fi
if [ $built_windows_x86 = 1 ]; then
  phase "test windows-x86 (Wine, Xvfb)" windows_tests build/windows-x86 build/test-windows-x86.log
else record "test windows-x86 (Wine, Xvfb)" "skipped (no build)"; fi

# The guide's pictures: the tool must still reach every state and picture it (into build/, so
# the committed pictures in docs/images stay as they are).
if [ $built_native = 1 ] && [ $built_windows = 1 ]; then phase "screenshots" bash tools/screenshots.sh build/screenshots
else record "screenshots" "skipped (no build)"; fi

# The Debian package: built, installed, run, checked and purged (root only, as in CI).
echo; echo "=== package (Debian, as root)"
start=$SECONDS
bash tests/package/package_test.sh 2>&1 | tee build/test-package.log
case ${PIPESTATUS[0]} in
  0) record "package (Debian)" "ok ($((SECONDS - start)) s)"; total_pass=$((total_pass + 1)) ;;
  77) record "package (Debian)" "SKIPPED (needs root)" ;;
  *) record "package (Debian)" FAIL; total_fail=$((total_fail + 1)) ;;
esac

echo
echo "=== summary"
for i in "${!names[@]}"; do printf '  %-28s %s\n' "${names[$i]}" "${results[$i]}"; done
echo "Tests: $total_pass passed, $total_fail failed"
if [ $failed = 0 ]; then echo "test.sh: all phases passed"; else echo "test.sh: FAILED"; fi
exit $failed
