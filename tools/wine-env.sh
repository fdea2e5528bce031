# Sourced by tools/test.sh, tools/run.sh and bench/startup/run.sh: one Wine prefix per build
# folder, created on first use, and a warm wineserver inside a virtual X display.
# shellcheck shell=bash

# wine_env PREFIX: point every later wine call at PREFIX, in the Chinese locale (code page 936).
wine_env() {
  export WINEPREFIX="$1"
  export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
  export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
}

# wine_prefix_ensure: create $WINEPREFIX with our settings unless it is already complete.
# Runs without a display; ends every wine process of the prefix afterwards, because a session
# begun without a display would hide the windows of later programs.
wine_prefix_ensure() {
  local root marker reg
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  marker="$WINEPREFIX/.vellbrook-prefix"
  if [ ! -f "$marker" ] || [ "$root/tools/wine-test.reg.txt" -nt "$marker" ]; then
    echo "wine: preparing $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    reg="$WINEPREFIX/vellbrook-test.reg"
    { printf '\377\376'; iconv -f UTF-8 -t UTF-16LE "$root/tools/wine-test.reg.txt"; } > "$reg"
    (
      unset DISPLAY
      wine wineboot -i </dev/null >/dev/null 2>&1
      wine regedit /S "$(winepath -w "$reg")" </dev/null >/dev/null 2>&1
      wineserver -w
    ) || return 1
    touch "$marker"
  fi
  wineserver -k >/dev/null 2>&1 || true
}

# wine_warm: start a persistent wineserver and its services with their output detached, so
# that they do not hold the caller's pipes open (ctest waits for every holder of its pipes).
wine_warm() {
  wineserver -p
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1
}
