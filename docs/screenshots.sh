#!/usr/bin/env bash
# Refreshes the README's screenshots (docs/*.png): runs the end-to-end test, which grabs
# the windows as it drives the station under Xvfb against the development server, and
# copies the grabs here when it passes. Everything else it writes lies in its build
# directory and a temporary directory.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STATION_BUILD_DIR:-$root/build-screenshots}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTATION_BUILD_BENCH=OFF \
  -DSTATION_BUILD_DEVSERVER=ON >/dev/null
cmake --build "$build" --target quira-asistencia-e2e devserver -j2 >/dev/null
STATION_E2E_DOCS="$root/docs" ctest --test-dir "$build" -R '^e2e_station$' --output-on-failure
