#!/usr/bin/env bash
# Builds and runs the client:
#   bash tools/run.sh
# Builds vellbrook.exe (build/windows) and the mapping server (build/release), starts the
# server on 127.0.0.1:25565 in the background, and runs vellbrook.exe under Wine. Without a
# display the client runs in a virtual one: the script waits for the window, saves a
# screenshot to build/screenshot.png (and the window alone to build/screenshot-window.png)
# and says so. The server stops when the client ends.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
. tools/wine-env.sh
wine_env "$root/build/windows/wineprefix"
shot="$root/build/screenshot.png"

# Inside the virtual display (the script calls itself through xvfb-run).
if [ "${1:-}" = --in-xvfb ]; then
  exe="$2"
  wine "$exe" </dev/null >/dev/null 2>&1 &
  client=$!
  for _ in $(seq 300); do        # up to 30 s for the window to be mapped
    xdotool search --onlyvisible --name 'Vellbrook' >/dev/null 2>&1 && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  if ! xdotool search --onlyvisible --name 'Vellbrook' >/dev/null 2>&1; then
    echo "run: the client's window did not appear" >&2
    wineserver -k; exit 1
  fi
  sleep 1                          # let it paint
  import -window root "$shot"
  echo "run: screenshot of the screen saved to $shot"
  # The same, cut to the window itself.
  eval "$(xdotool search --onlyvisible --name 'Vellbrook' getwindowgeometry --shell | head -n 5)"
  convert "$shot" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "${shot%.png}-window.png"
  echo "run: the window alone saved to ${shot%.png}-window.png"
  if [ -t 0 ]; then
    echo "run: the client runs in virtual display $DISPLAY; press Ctrl-C to end it"
    trap 'wine taskkill /im vellbrook.exe >/dev/null 2>&1 || true' INT TERM
    wait "$client" || true
  else
    # Nobody can use a window nobody sees: close it as the close box would.
    wine taskkill /im vellbrook.exe >/dev/null 2>&1 || true
    for _ in $(seq 100); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
  fi
  wineserver -k
  exit 0
fi

bash tools/setup.sh
mkdir -p build
echo "run: building vellbrook.exe"
cmake --preset windows >/dev/null
cmake --build --preset windows -j2 --target vellbrook
exe="$root/build/windows/src/vellbrook.exe"
[ -f "$exe" ] || exe=$(find "$root/build/windows" -name vellbrook.exe -type f | head -n1)

server_pid=""
echo "run: building the mapping server, release preset (log: build/run-server-build.log)"
if { cmake --preset release && cmake --build --preset release -j2 --target vellbrook-server; } \
     >build/run-server-build.log 2>&1; then
  server="$root/build/release/server/vellbrook-server"
  if [ -x "$server" ]; then
    # Its own settings only, whatever an installed package put in /etc; the client maps
    # loopback ports, and relaying them needs no firewall table on this machine.
    "$server" --config /dev/null --listen 127.0.0.1:25565 --forward relay &
    server_pid=$!
    echo "run: mapping server listening on 127.0.0.1:25565 (pid $server_pid)"
  fi
else
  echo "run: the mapping server did not build; the client runs without it"
fi
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    echo "run: mapping server stopped"
  fi
}
trap stop_server EXIT
trap 'exit 130' INT TERM

wine_prefix_ensure
if [ -n "${DISPLAY:-}" ]; then
  echo "run: starting vellbrook.exe on $DISPLAY"
  rc=0; wine "$exe" || rc=$?
  echo "run: vellbrook.exe ended (exit code $rc, modulo 256)"
  wineserver -k >/dev/null 2>&1 || true
else
  echo "run: no DISPLAY; running in a virtual display"
  xvfb-run -a -s "-screen 0 1024x768x24" bash "$root/tools/run.sh" --in-xvfb "$exe"
fi
