#!/usr/bin/env bash
# Pictures of the client's window in every state a user meets, for the user guide:
#   bash tools/screenshots.sh [OUT_DIR]          (default: docs/images)
# Builds vellbrook.exe, the end-to-end harness and the mapping server, starts vellbrook-server
# on an ephemeral loopback port, lets the harness drive the real vellbrook.exe under Wine in a
# virtual display, and writes one PNG per state, cut to the window. Exits non-zero unless every
# picture was made from a state that was really reached; tools/test.sh runs it for that check.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
. tools/wine-env.sh
wine_env "$root/build/windows/wineprefix"

# The states, in the order of the guide; the harness names its pictures the same way.
states=(start checking connected mapped released request-failed refused empty-address)

# Inside the virtual display (the script calls itself through xvfb-run).
if [ "${1:-}" = --in-xvfb ]; then
  harness="$2" exe="$3"
  wine_warm
  rc=0
  wine "$harness" screenshots --exe "$exe" </dev/null || rc=$?
  wineserver -k
  exit "$rc"
fi

out="${1:-docs/images}"
mkdir -p "$out" build
out="$(cd "$out" && pwd)"

bash tools/setup.sh >/dev/null
log="$root/build/screenshots-build.log"
echo "screenshots: building (log: build/screenshots-build.log)"
if ! { cmake --preset native && cmake --build --preset native -j2 --target vellbrook-server &&
       cmake --preset windows && cmake --build --preset windows -j2 --target vellbrook e2e_harness; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "screenshots: the build failed" >&2
  exit 1
fi
server="$root/build/native/server/vellbrook-server"
harness="$root/build/windows/tests/e2e/e2e_harness.exe"
exe="$root/build/windows/src/vellbrook.exe"

work="$(mktemp -d "$root/build/screenshots.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# No stale picture may stand in for a state that was not reached this time.
for s in "${states[@]}"; do rm -f "$out/$s.png"; done

: >"$work/server.out"
"$server" --listen 127.0.0.1:0 --map-bind 127.0.0.1 --admin off >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n '1s/^listening 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/server.out" || true)
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  cat "$work/server.log" >&2
  echo "screenshots: the mapping server did not start" >&2
  exit 1
fi
echo "screenshots: mapping server on 127.0.0.1:$port"

# Wine sees the root of the file system as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
wine_prefix_ensure
rc=0
VELLBROOK_SHOTS_DIR="$(winpath "$work")" VELLBROOK_SHOTS_SERVER="$port" \
  xvfb-run -a -s "-screen 0 1024x768x24" \
  bash "$root/tools/screenshots.sh" --in-xvfb "$(winpath "$harness")" "$(winpath "$exe")" || rc=$?
wineserver -k >/dev/null 2>&1 || true

missing=()
for s in "${states[@]}"; do
  if [ -s "$work/$s.bmp" ] &&
     convert "$work/$s.bmp" -strip -define png:exclude-chunk=date,time "$out/$s.png" &&
     identify "$out/$s.png" >/dev/null 2>&1; then
    echo "screenshots: $out/$s.png ($(identify -format '%wx%h' "$out/$s.png"))"
  else
    missing+=("$s")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "screenshots: no picture of: ${missing[*]}" >&2
  exit 1
fi
if [ "$rc" != 0 ]; then
  echo "screenshots: the mapping server's log:" >&2
  tail -n 20 "$work/server.log" >&2
  echo "screenshots: the harness reported a failed check (exit code $rc); see above" >&2
  exit 1
fi
echo "screenshots: ${#states[@]} pictures in $out"
