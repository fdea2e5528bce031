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
  local root marker reg wine32
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  marker="$WINEPREFIX/.vellbrook-prefix"
  # A prefix made without Wine's 32-bit half has no 32-bit system folder, and once that half is
  # installed even 64-bit programs fail in it: the marker records which Wine made the prefix.
  wine32=$(wine32_state)
  if [ -f "$marker" ] && [ "$(cat "$marker")" != "wine32=$wine32" ]; then
    echo "wine: $WINEPREFIX was made with a different Wine (now wine32=$wine32); making it again"
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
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
    echo "wine32=$wine32" > "$marker"
  fi
  wineserver -k >/dev/null 2>&1 || true
}

# wine32_state: "yes" when Wine's 32-bit half (Debian's wine32:i386) is installed, else "no".
wine32_state() {
  if [ "$(dpkg-query -W -f='${db:Status-Status}' wine32:i386 2>/dev/null)" = installed ]; then echo yes; else echo no; fi
}

# wine_warm: start a persistent wineserver and its services with their output detached, so
# that they do not hold the caller's pipes open (ctest waits for every holder of its pipes).
wine_warm() {
  wineserver -p
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1
}
