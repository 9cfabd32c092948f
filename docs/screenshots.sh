#!/usr/bin/env bash
# Takes docs/login.png and docs/scan.png: the station under Xvfb against the development
# server, with the demo operator signing in. Everything it writes outside docs/ lies in
# its build directory and a temporary directory.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STATION_BUILD_DIR:-$root/build-screenshots}"
port="${SCREENSHOT_PORT:-18443}"
server_data="$build/screenshot-server"
work="$(mktemp -d)"
display=":${SCREENSHOT_DISPLAY:-97}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTATION_BUILD_TESTS=OFF \
  -DSTATION_BUILD_BENCH=OFF -DSTATION_BUILD_DEVSERVER=ON \
  -DSTATION_API_BASE_URL="https://127.0.0.1:$port/" -DSTATION_API_CA_FILE="$server_data/ca.pem" >/dev/null
cmake --build "$build" --target devserver quira-asistencia -j2 >/dev/null

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p -m 700 "$server_data"
"$build/devserver/devserver" serve --data "$server_data" --port "$port" >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 150); do
  [ -f "$server_data/ca.pem" ] && curl -fsS --cacert "$server_data/ca.pem" "https://127.0.0.1:$port/" >/dev/null 2>&1 && break
  sleep 0.2
done

# A copy outside the build tree, so that its data directory is a fresh one beside it.
mkdir -p "$work/app"
cp "$(find "$build" -type f -name quira-asistencia -perm -u+x | head -n 1)" "$work/app/"
cp -r "$root/assets" "$work/app/assets"

Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
sleep 1
export DISPLAY="$display"
"$work/app/quira-asistencia" &
pids+=($!)

wait_window() {
  for _ in $(seq 1 100); do
    if id="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)" && [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.2
  done
  echo "window '$1' did not appear" >&2
  return 1
}

login="$(wait_window 'QUIRA Asistencia — Login')"
sleep 1
import -window "$login" "$root/docs/login.png"

xdotool windowfocus --sync "$login"
xdotool type --delay 20 "operador@instituto.example"
xdotool key Tab
xdotool type --delay 20 "Asistencia-Demo-2026"
xdotool key Return

scan="$(wait_window 'QUIRA Asistencia — Escaneo')"
sleep 3
import -window "$scan" "$root/docs/scan.png"
echo "docs/login.png and docs/scan.png written"
