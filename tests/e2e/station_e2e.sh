#!/usr/bin/env bash
# The station end to end, as an operator and a keyboard-wedge reader use it: the real
# program on its own X server (Xvfb) under a real window manager (openbox), driven with
# synthetic keys and clicks (xdotool), against the development server on HTTPS with a
# data directory of its own. Focus and activation are the window manager's: the test
# never hands the keyboard to a window itself, so a reader field left without the focus
# fails it.
#
# What the station shows is read from what it leaves behind (its data files, the
# server's records, its exports), from window titles, and, for the connection label,
# from the label's colour and width in a window grab. Buttons without a key are found
# by their fill colour in a grab of their window, never by fixed positions.
#
# Usage: station_e2e.sh --station EXE --capture-module FILE --camera-module FILE
#                       --devserver EXE --assets DIR --port N --ca-file PATH --out DIR
# --ca-file is the CA path compiled into EXE. Screenshots go to DIR, the README's window
# grabs to DIR/docs; with STATION_E2E_DOCS set to a folder, a passing run also copies
# those there (docs/screenshots.sh). Exit status 77 (skipped) when Xvfb or xdotool is
# not installed; openbox is required.
set -Eeuo pipefail

station_exe="" capture_module="" camera_module="" devserver_exe="" assets="" port="" ca_file="" out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --station) station_exe="$2" ;;
    --capture-module) capture_module="$2" ;;
    --camera-module) camera_module="$2" ;;
    --devserver) devserver_exe="$2" ;;
    --assets) assets="$2" ;;
    --port) port="$2" ;;
    --ca-file) ca_file="$2" ;;
    --out) out="$2" ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done
for v in station_exe capture_module camera_module devserver_exe assets port ca_file out; do
  [ -n "${!v}" ] || { echo "missing --${v//_/-}" >&2; exit 2; }
done

for tool in Xvfb xdotool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (scripts/setup installs it)."
    exit 77
  fi
done
for tool in openbox xprop import convert compare identify curl unzip pdftotext pdffonts; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

# ---- Bookkeeping -------------------------------------------------------------------

rm -rf "$out"
mkdir -p "$out/docs"
work="$(mktemp -d)"
app="$work/app"
data="$app/data"
server_data="$work/server"
base="https://127.0.0.1:$port"
email="operador@instituto.example"
password="Asistencia-Demo-2026"
card_prefix="https://asistencia.instituto.example/Usertbs/Verifydata/"
timeout_s=60   # every wait; a passing check returns as soon as it holds

xvfb_pid="" wm_pid="" server_pid="" station_pid="" station_done=0 expect_exit=0 shot_no=0
start_ns="$(date +%s%N)"

elapsed() { echo $(( ($(date +%s%N) - start_ns) / 1000000 )); }
log() { printf '[%7.1fs] %s\n' "$(echo "$(elapsed)" | awk '{print $1/1000}')" "$*"; }

cleanup() {
  set +e
  [ -n "$station_pid" ] && [ "$station_done" -eq 0 ] && kill "$station_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  cp -r "$data" "$out/station-data" 2>/dev/null
  cp "$work"/*.log "$out/" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'fail "unexpected failure at line $LINENO: $BASH_COMMAND"' ERR

fail() {
  echo "FAIL: $*" >&2
  # In a command substitution: the caller fails in turn and reports the rest.
  [ "$BASH_SUBSHELL" -eq 0 ] || exit 1
  if [ -n "${DISPLAY:-}" ]; then import -window root "$out/failure.png" 2>/dev/null || true; fi
  echo "--- visible windows:" >&2
  for id in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    echo "  $(xdotool getwindowname "$id" 2>/dev/null)" >&2
  done
  [ -f "$data/error.log" ] && { echo "--- error.log:" >&2; cat "$data/error.log" >&2; }
  echo "--- screenshots and logs: $out" >&2
  exit 1
}

# The station is this shell's child: once ended it lingers as a zombie until waited for.
station_alive() {
  [ "$station_done" -eq 0 ] || return 1
  local stat
  stat="$(ps -o stat= -p "$station_pid" 2>/dev/null)" || return 1
  [ "${stat:0:1}" != Z ]
}

# wait_until WHAT COMMAND...: runs COMMAND every 0.2 s until it succeeds; fails the test
# after the time-out, or at once if the station has ended.
wait_until() {
  local what="$1"; shift
  local deadline=$(( $(elapsed) + timeout_s * 1000 ))
  until "$@"; do
    if [ -n "$station_pid" ] && [ "$expect_exit" -eq 0 ] && ! station_alive; then fail "the station ended while waiting for: $what"; fi
    [ "$(elapsed)" -lt "$deadline" ] || fail "no $what after ${timeout_s}s"
    sleep 0.2
  done
}

shot() {
  shot_no=$((shot_no + 1))
  import -window root "$out/$(printf '%02d' "$shot_no")-$1.png"
}

doc_shot() {  # window title, file name, optional crop WxH+X+Y
  import -window "$(window_id "$1")" ${3:+-crop "$3" +repage} "$out/docs/$2"
}

# ---- Windows, keys, clicks ---------------------------------------------------------

window_id() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | sed -n 1p; }
has_window() { [ -n "$(window_id "$1")" ]; }
no_window() { [ -z "$(window_id "$1")" ]; }

# The window that has the keyboard, as the window manager decided.
is_active() { local id; id="$(window_id "$1")"; [ -n "$id" ] && [ "$(xdotool getactivewindow 2>/dev/null)" = "$id" ]; }

# The pointer rests outside every window so that no button shows its hover colour.
park_pointer() { xdotool mousemove 1279 1959; }

# Centre (x y, window coordinates) of a patch of one exact colour in a window: the one of
# the given size (WxH, a few pixels either way), or else the largest.
blob_centre() {
  local win="$1" colour="$2" size="${3:-}"
  import -window "$win" png:- |
    convert png:- -fill black +opaque "$colour" -fill white -opaque "$colour" \
      -define connected-components:verbose=true -connected-components 8 null: |
    awk -v size="$size" '
      function near(a, b) { return a - b <= 3 && b - a <= 3 }
      /^ *[0-9]+:/ && $NF !~ /\(0,0,0\)|gray\(0\)/ {
        split($2, g, /[x+]/); split($3, c, ",")
        score = $4 + 0
        if (size != "") { split(size, want, "x"); score = near(g[1], want[1]) && near(g[2], want[2]) ? score : 0 }
        if (score > best) { best = score; x = int(c[1]); y = int(c[2]) }
      }
      END { if (best > 200) print x, y }'
}

click_colour() {  # window title, colour, what it is, optional size WxH
  local win pos
  win="$(window_id "$1")"
  park_pointer
  pos="$(blob_centre "$win" "$2" "${4:-}")"
  [ -n "$pos" ] || fail "no $3 (colour $2${4:+, $4}) in the window \"$1\""
  # shellcheck disable=SC2086
  xdotool mousemove --window "$win" --sync $pos click 1
  park_pointer
}

# "ENFOCAR" gives the reader field the keyboard again, after a click elsewhere.
enfocar() { click_colour "$scan_title" "#0F766E" "ENFOCAR button" 100x32; }

# The reader types the card's text into whatever has the keyboard, a few ms per key.
reader_scan() {  # user id, "enter" to end with Return
  xdotool type --delay 5 "$card_prefix$1"
  if [ "${2:-}" = enter ]; then xdotool key Return; fi
}

# ---- The connection label -----------------------------------------------------------

online_colour="#A7F3D0"
offline_colour="#FDBA74"
# The header's top row, left of the buttons: the only place where these colours occur.
header_region="700x110+0+0"

# Width and height (W H) of the pixels of one colour in the header, or "0 0".
label_size() {
  import -window "$(window_id "$scan_title")" png:- |
    convert png:- -crop "$header_region" +repage -fill black +opaque "$1" \
      -fill white -opaque "$1" -format '%[fx:maxima.r > 0 ? 1 : 0] %@' info: 2>/dev/null |
    awk '{ if ($1 == 0) { print "0 0"; exit } split($2, g, /[x+]/); print g[1], g[2] }'
}

label_present() { [ "$(label_size "$1")" != "0 0" ]; }

label_grab() {  # colour, file: the label alone, cut to its pixels of that colour
  import -window "$(window_id "$scan_title")" png:- |
    convert png:- -crop "$header_region" +repage -fill black +opaque "$1" \
      -fill white -opaque "$1" -trim +repage "$2"
}

label_is() {  # online|offline, then "narrow" (a bare state) or "wide" (with a count)
  local want="$online_colour" other="$offline_colour" w h ow oh
  [ "$1" = offline ] && { want="$offline_colour"; other="$online_colour"; }
  read -r w h < <(label_size "$want")
  read -r ow oh < <(label_size "$other")
  [ "$w" -gt 0 ] && [ "$ow" -eq 0 ] || return 1
  # "En línea" is the unit: "Sin internet" is about 1.4 of it, any text with
  # " · Pendientes: N" more than 2.5.
  if [ "$2" = narrow ]; then [ "$w" -le $((online_width * 3 / 2)) ]; else [ "$w" -ge $((online_width * 2)) ]; fi
}

# ---- Server, records, files ---------------------------------------------------------

start_server() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    fail "port $port is taken (configure with -DSTATION_E2E_PORT=another)"
  fi
  "$devserver_exe" serve --data "$server_data" --port "$port" --quiet --test-mode >>"$work/server.log" 2>&1 &
  server_pid=$!
  wait_until "answer from the development server" \
    curl -fs -o /dev/null --cacert "$server_data/ca.pem" "$base/"
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# The server's fault switches (its test mode).
faults() { curl -fsS -o /dev/null --cacert "$server_data/ca.pem" -H 'Content-Type: application/json' -d "$1" "$base/_test/faults"; }
faults_off() { curl -fsS -o /dev/null --cacert "$server_data/ca.pem" -X POST "$base/_test/reset"; }

api_token() {
  curl -fsS --cacert "$server_data/ca.pem" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"$password\"}" "$base/api/ApiUsertbs/login" |
    sed -n 's/.*"token":"\([^"]*\)".*/\1/p'
}

# The server's records, newest entry first, one JSON object per line.
server_records() {
  curl -fsS --cacert "$server_data/ca.pem" -H "Authorization: Bearer $token" \
    "$base/api/ApiAsistencias?take=1000" |
    sed -e 's/^\[//' -e 's/\]$//' -e 's/},{/}\n{/g' -e '$a\'
}

field() {  # name: a member of the record on stdin (strings without their quotes)
  sed -n "s/.*\"$1\":\(null\|\"[^\"]*\"\|[-0-9.]*\|true\|false\).*/\1/p" | sed 's/^"\(.*\)"$/\1/'
}

# Records of one person as "fechaSalida estado" lines.
records_of() {
  server_records | grep "\"idUser\":$1," | while IFS= read -r r; do
    echo "$(field fechaSalida <<<"$r") $(field estado <<<"$r")"
  done
}

has_open_entry() { records_of "$1" | grep '^null EN_INSTALACIONES$' >/dev/null; }
has_completed() { records_of "$1" | grep ' COMPLETO$' >/dev/null; }

offline_file="$data/asistencia_offline.json"
pending_count() { if [ -f "$offline_file" ]; then grep -c '"synced": false' "$offline_file" || true; else echo 0; fi; }
pending_is() { [ "$(pending_count)" -eq "$1" ]; }

# The server's rows as the exports show them: name, surnames, cédula, e-mail, entry and
# exit as dd/mm/yyyy HH:MM, state; tab-separated, in the server's order.
expected_rows() {
  server_records | awk '
    function get(k,   v) {
      if (!match($0, "\"" k "\":(null|\"[^\"]*\")")) return ""
      v = substr($0, RSTART + length(k) + 3, RLENGTH - length(k) - 3)
      if (v == "null") return ""
      return substr(v, 2, length(v) - 2)
    }
    function when(v) {  # 2026-12-15T08:10:33 -> 15/12/2026 08:10
      if (v == "") return ""
      return substr(v, 9, 2) "/" substr(v, 6, 2) "/" substr(v, 1, 4) " " substr(v, 12, 5)
    }
    NF { print get("fullname") "\t" get("surnames") "\t" get("ci") "\t" get("email") "\t" \
               when(get("fechaEntrada")) "\t" when(get("fechaSalida")) "\t" get("estado") }'
}

# The data rows of an exported workbook (after the column titles), tab-separated.
xlsx_rows() {
  local f="$1"
  unzip -p "$f" xl/sharedStrings.xml | tr -d '\r\n' | sed 's/<si>/\n/g' | tail -n +2 |
    sed -e 's/<[^>]*>//g' -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&quot;/"/g' \
        -e "s/&apos;/'/g" -e 's/&amp;/\&/g' >"$work/strings"
  unzip -p "$f" xl/worksheets/sheet1.xml | tr -d '\r\n' | sed 's/<row /\n<row /g' | grep '^<row ' |
    awk -v strings="$work/strings" '
      BEGIN { n = 0; while ((getline s < strings) > 0) str[n++] = s }
      {
        delete cell; line = $0
        while (match(line, /<c r="[A-Z]+[0-9]+"[^>]*>(<f>[^<]*<\/f>)?<v>[^<]*<\/v>/)) {
          c = substr(line, RSTART, RLENGTH); line = substr(line, RSTART + RLENGTH)
          col = c; sub(/^<c r="/, "", col); sub(/[0-9].*/, "", col)
          v = c; sub(/.*<v>/, "", v); sub(/<\/v>.*/, "", v)
          if (c ~ / t="s"/) v = str[v + 0]
          cell[col] = v
        }
        if (titles) print cell["A"] "\t" cell["B"] "\t" cell["C"] "\t" cell["D"] "\t" cell["E"] "\t" cell["F"] "\t" cell["G"]
        if (cell["A"] == "Nombres" && cell["G"] == "Estado") titles = 1
      }'
}

newest_export() { { ls -t "$data/exports/"*."$1" 2>/dev/null || true; } | sed -n 1p; }

# Clicks the export button and waits for a file newer than the last one.
export_file() {  # xlsx|pdf
  local before after colour="#15803D" what="EXCEL button"
  [ "$1" = pdf ] && { colour="#B91C1C"; what="PDF button"; }
  before="$(newest_export "$1")"
  # Two exports within one second share a name; a new name needs the next second.
  sleep 1
  click_colour "$scan_title" "$colour" "$what" 90x36
  wait_until "new .$1 file in data/exports" newer_export "$1" "$before"
  after="$(newest_export "$1")"
  wait_until "the station opening $after" grep -qxF "$after" "$work/opened"
  enfocar
  echo "$after"
}

newer_export() { local f; f="$(newest_export "$1")"; [ -n "$f" ] && [ "$f" != "$2" ]; }

# Exports to XLSX until the workbook holds what the server holds (the panel reloads in
# the background after each registration or synchronisation).
export_until_current() {
  local f deadline=$(( $(elapsed) + timeout_s * 1000 ))
  while :; do
    f="$(export_file xlsx)"
    expected_rows >"$work/expected.tsv"
    xlsx_rows "$f" >"$work/exported.tsv"
    cmp -s "$work/expected.tsv" "$work/exported.tsv" && { echo "$f"; return 0; }
    if [ "$(elapsed)" -ge "$deadline" ]; then
      diff "$work/expected.tsv" "$work/exported.tsv" >&2 || true
      fail "the exported workbook $f does not hold the server's records"
    fi
  done
}

# ---- Start: X server, development server, station -----------------------------------

wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
start_wm() {
  openbox --sm-disable >>"$work/openbox.log" 2>&1 &
  wm_pid=$!
}
# A window manager that ended before it took the screen (seen once on a loaded machine)
# is started again rather than waited for until the time-out.
wm_up() {
  wm_running && return 0
  kill -0 "$wm_pid" 2>/dev/null || { echo "openbox ended early; starting it again" >&2; start_wm; }
  return 1
}
start_display() {  # screen size WxH
  rm -f "$work/display"
  exec 4>"$work/display"
  Xvfb -displayfd 4 -screen 0 "$1x24" -nolisten tcp >>"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 4>&-
  wait_until "display number from Xvfb" test -s "$work/display"
  export DISPLAY=":$(head -n 1 "$work/display")"
  start_wm
  wait_until "openbox" wm_up
  park_pointer
}
stop_display() {
  kill "$wm_pid" "$xvfb_pid"
  wait "$wm_pid" "$xvfb_pid" 2>/dev/null || true
  wm_pid="" xvfb_pid=""
}

log "X server"
start_display 1280x1960

log "development server on port $port"
mkdir -p -m 700 "$server_data"
start_server
cp "$server_data/ca.pem" "$ca_file"
token="$(api_token)"
[ -n "$token" ] || fail "the demo operator cannot log in through the API"

# The station as deployed: its program in a folder of its own, with the assets beside
# it, so that its data folder is a new one beside it.
mkdir -p "$app" "$work/bin" "$work/runtime"
chmod 700 "$work/runtime"
cp "$station_exe" "$app/quira-asistencia"
# The camera panel's and the capture's modules lie beside the executable, as the package
# installs them.
cp "$capture_module" "$camera_module" "$app/"
ln -s "$(cd "$assets" && pwd)" "$app/assets"
# The desktop's opener: records what the station asks it to open.
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>"$work/opened"
EOF
chmod +x "$work/bin/xdg-open"
touch "$work/opened"

start_station() {
  env QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" LC_ALL=C.UTF-8 PATH="$work/bin:$PATH" \
    "$app/quira-asistencia" >>"$work/station.log" 2>&1 &
  station_pid=$! station_done=0 expect_exit=0
}
log "station"
start_station

login_title="QUIRA Asistencia — Login"
scan_title="QUIRA Asistencia — Escaneo"

# ---- 1. Log in ----------------------------------------------------------------------

login_form_shown() { [ -n "$(blob_centre "$(window_id "$login_title")" "#1565C0")" ]; }
log_in() {
  wait_until "login window with the keyboard" is_active "$login_title"
  # The form is built once the check for a kept session has answered: ENTRAR shows.
  wait_until "login form" login_form_shown
  xdotool type --delay 10 "$email"
  xdotool key Tab
  xdotool type --delay 10 "$password"
  xdotool key Return
  wait_until "scan window" has_window "$scan_title"
  no_window "$login_title" || fail "the login window is still shown"
  wait_until "session.json" test -f "$data/session.json"
}
# OpenCV and the decoder come with the camera panel's module, loaded when the scan window
# is built, and the capture with the capture module, once the scan window starts the
# camera (this machine has none, so the module's capture only reports it closed).
has_mapped() { grep -qF "$1" "/proc/$station_pid/maps"; }
wait_until "login window" has_window "$login_title"
for early in libopencv_core libZXing quira-asistencia-camera quira-asistencia-capture; do
  ! has_mapped "$early" || fail "the login window already holds $early"
done
shot login
doc_shot "$login_title" login.png
log_in
wait_until "the camera panel's module loaded from beside the station" has_mapped "$app/quira-asistencia-camera"
wait_until "the capture module loaded from beside the station" has_mapped "$app/quira-asistencia-capture"
log "1. logged in"

# Tall enough for the records panel to show without scrolling.
xdotool windowsize --sync "$(window_id "$scan_title")" 1020 1900
park_pointer
# "En línea", measured once: the unit of the label checks below.
wait_until "green connection label" label_present "$online_colour"
read -r online_width _ < <(label_size "$online_colour")
log "1. connection label \"En línea\", ${online_width} px wide"
label_grab "$online_colour" "$work/label-online.png"
shot scan-window

# ---- 2. Manual mode: readings while the dialog or the OK panel is open ---------------

dialog_title="Registrar asistencia"
# The operator's click on ENTRADA, found by its colour.
click_entrada() { click_colour "$dialog_title" "#15803D" "ENTRADA button"; }
same_grab() { [ "$(compare -metric AE "$1" "$2" null: 2>&1 || true)" = 0 ]; }

# A reading while the registration dialog is open is dropped: nothing is registered
# for the person on show or the one read, and the dialog does not change. Escape (the
# operator's) closes it; the next reading opens the dialog again with no click.
case_dialog() {  # person on show, person read
  reader_scan "$1" enter
  wait_until "registration dialog for user $1" has_window "$dialog_title"
  shot "dialog-user-$1"
  doc_shot "$dialog_title" registro.png
  sleep 0.5
  import -window "$(window_id "$dialog_title")" "$work/dialog-before.png"
  reader_scan "$2" enter
  sleep 1.5
  has_window "$dialog_title" || fail "a reading closed the registration dialog"
  import -window "$(window_id "$dialog_title")" "$work/dialog-after.png"
  same_grab "$work/dialog-before.png" "$work/dialog-after.png" ||
    fail "a reading changed the registration dialog"
  [ -z "$(records_of "$1")" ] && [ -z "$(records_of "$2")" ] ||
    fail "a reading while the dialog was open registered someone"
  xdotool key Escape
  wait_until "the dialog closing on Escape" no_window "$dialog_title"
  reader_scan "$1" enter
  wait_until "registration dialog for user $1 after the first closed" has_window "$dialog_title"
  click_entrada
  wait_until "OK panel for user $1" has_window OK
  panel_ms="$(elapsed)"
  no_window "$dialog_title" || fail "the dialog stayed open after ENTRADA"
}

# A reading while the OK panel is shown is dropped, and the panel stays until it closes
# itself; the next reading then opens the dialog with no click (here without Return).
case_ok_panel() {  # person on show, person read
  has_window OK || fail "no OK panel for user $1"
  reader_scan "$2" enter
  local typed_ms=$(( $(elapsed) - panel_ms ))
  sleep 0.3
  # The panel closes itself 3 s after it opened: a reading typed well before stands
  # the test; on a machine too busy to type it in time the case is the UI test's.
  if has_window OK; then
    shot "ok-user-$1"
    sleep 0.5
    no_window "$dialog_title" || fail "a reading while the OK panel was shown opened the dialog"
  elif [ "$typed_ms" -lt 2000 ]; then
    fail "a reading closed the OK panel (typed ${typed_ms} ms after the panel showed)"
  else
    log "2. the reading took until ${typed_ms} ms after the OK panel showed: not checked here"
    # It may have reached the idle flow once the panel had gone.
    local tries
    for tries in $(seq 15); do has_window "$dialog_title" && break; sleep 0.2; done
    if has_window "$dialog_title"; then xdotool key Escape; wait_until "dialog closing" no_window "$dialog_title"; fi
  fi
  wait_until "open entry of user $1 on the server" has_open_entry "$1"
  wait_until "OK panel closing by itself" no_window OK
  [ -z "$(records_of "$2")" ] || fail "a reading while the OK panel was shown registered user $2"
  reader_scan "$2" noenter
  wait_until "registration dialog for user $2" has_window "$dialog_title"
  click_entrada
  wait_until "OK panel for user $2" has_window OK
  wait_until "open entry of user $2 on the server" has_open_entry "$2"
  wait_until "OK panel closing by itself" no_window OK
}

case_dialog 13 14
log "2. a reading while the dialog was open registered nobody and left the dialog as it was"
case_ok_panel 13 14
log "2. a reading while the OK panel was shown was dropped; users 13 and 14 entered"
# Before any export, while the records panel shows its count rather than a file's path.
doc_shot "$scan_title" scan.png
[ "$(records_of 13 | wc -l)" -eq 1 ] && [ "$(records_of 14 | wc -l)" -eq 1 ] ||
  fail "users 13 and 14 should have one record each"
# The records panel holds them: the export writes exactly the rows it shows.
export_until_current >/dev/null
for id in 13 14; do
  ci="$(server_records | grep "\"idUser\":$id," | field ci)"
  awk -F '\t' -v ci="$ci" '$3 == ci && $6 == "" && $7 == "EN_INSTALACIONES" { found = 1 } END { exit !found }' \
    "$work/exported.tsv" || fail "user $id's open entry is not in the records panel"
done
log "2. both entries on the server and in the records panel ($(wc -l <"$work/exported.tsv") rows)"

# ---- 3. Automatic mode: an exit by reader -------------------------------------------

# Someone the demo data has inside today.
leaver=""
while IFS= read -r r; do
  id="$(field idUser <<<"$r")"
  if [ "$(field estado <<<"$r")" = EN_INSTALACIONES ] && [ "$id" != 13 ] && [ "$id" != 14 ]; then
    leaver="$id"
    break
  fi
done < <(server_records)
[ -n "$leaver" ] || fail "the demo data has nobody inside today"
# The reader field has the keyboard again; the switch is the focus stop just before it.
xdotool key shift+Tab space
wait_until "automatic mode confirmation" has_window "Modo automático"
wait_until "the confirmation with the keyboard" is_active "Modo automático"
shot confirm-automatic
# A reading while the confirmation is open is dropped and leaves the question open.
reader_scan "$leaver" enter
sleep 1
has_window "Modo automático" || fail "a reading answered the automatic-mode confirmation"
has_open_entry "$leaver" || fail "a reading while the confirmation was open registered user $leaver"
no_window OK || fail "a reading while the confirmation was open was registered"
xdotool key Tab space   # the operator: from "Cancelar" to "Sí, activar"
wait_until "confirmation closing" no_window "Modo automático"
log "3. a reading while the confirmation was open was dropped"
# Right after the confirmation, with no click: the reader field has the keyboard.
reader_scan "$leaver" enter
wait_until "OK panel for user $leaver" has_window OK
no_window "Registrar asistencia" || fail "automatic mode still asked ENTRADA or SALIDA"
opened_ms="$(elapsed)"
shot "ok-exit-user-$leaver"
wait_until "OK panel closing by itself" no_window OK
log "3. automatic SALIDA of user $leaver; the OK panel closed itself after ~$(( ($(elapsed) - opened_ms) / 1000 + 1 ))s"
wait_until "completed record of user $leaver" has_completed "$leaver"
! has_open_entry "$leaver" || fail "user $leaver still has an open entry"

# ---- 4. Offline: two registrations held as pending ----------------------------------

stop_server
log "4. server stopped"
register_offline() {  # user id, enter|noenter, pending count after it
  reader_scan "$1" "$2"
  wait_until "OK panel for user $1" has_window OK
  shot "ok-offline-user-$1"
  wait_until "$3 pending record(s) in the offline file" pending_is "$3"
  wait_until "OK panel closing by itself" no_window OK
  wait_until "\"Sin internet · Pendientes: $3\"" label_is offline wide
}
register_offline 15 enter 1
label_grab "$offline_colour" "$work/label-pending-1.png"
register_offline 16 noenter 2
label_grab "$offline_colour" "$work/label-pending-2.png"
# Same text but the last digit: the same size, different pixels.
[ "$(identify -format '%wx%h' "$work/label-pending-1.png")" = "$(identify -format '%wx%h' "$work/label-pending-2.png")" ] ||
  fail "the label with two pending records is not the same text as with one"
[ "$(compare -metric AE "$work/label-pending-1.png" "$work/label-pending-2.png" null: 2>&1 || true)" != 0 ] ||
  fail "the label did not change from one pending record to two"
shot offline-two-pending
doc_shot "$scan_title" offline.png 1020x420+0+0
for id in 15 16; do
  grep -A 3 "\"idUser\": $id," "$offline_file" | grep '"tipo": "ENTRADA"' >/dev/null ||
    fail "no pending ENTRADA of user $id in the offline file"
done
log "4. header \"Sin internet · Pendientes: 2\" ($(identify -format '%w' "$work/label-pending-2.png") px), two pending records in the offline file"

# ---- 5. Back online: the poll sends them --------------------------------------------

start_server
back_ms="$(elapsed)"
log "5. server started again"
both_sent() { has_open_entry 15 && has_open_entry 16; }
wait_until "records of users 15 and 16 on the server" both_sent
log "5. pending records sent $(( ($(elapsed) - back_ms) / 1000 ))s after the server came back"
wait_until "no pending record in the offline file" pending_is 0
wait_until "\"En línea\" without a count" label_is online narrow
label_grab "$online_colour" "$work/label-online-again.png"
[ "$(compare -metric AE "$work/label-online.png" "$work/label-online-again.png" null: 2>&1 || true)" = 0 ] ||
  fail "the connection label does not read as it did after login"
no_window "Sincronización" || fail "the silent synchronisation opened a dialog"
shot back-online

# ---- 5b. Automatic mode: a reading while an alert is open ---------------------------

# A pending record that the server refuses: the synchronisation asked for by the
# operator fails and says so in an alert.
faults '{"drop": true}'
wait_until "\"Sin internet\"" label_present "$offline_colour"
reader_scan 17 enter
wait_until "OK panel for user 17" has_window OK
wait_until "1 pending record in the offline file" pending_is 1
wait_until "OK panel closing by itself" no_window OK
faults '{"drop": false, "failStatus": 409}'
wait_until "\"En línea\" with a count" label_is online wide
click_colour "$scan_title" "#0F766E" "SINCRONIZAR button" 120x22
wait_until "synchronisation alert" has_window "Sincronización"
wait_until "the alert with the keyboard" is_active "Sincronización"
faults_off
shot alert
# The flow is idle behind the alert: the reading registers, and its Return leaves the
# alert open.
reader_scan 18 enter
wait_until "OK panel for user 18" has_window OK
wait_until "open entry of user 18 on the server" has_open_entry 18
has_window "Sincronización" || fail "a reading closed the alert"
wait_until "OK panel closing by itself" no_window OK
click_colour "Sincronización" "#1565C0" "OK button of the alert"
wait_until "the alert closing" no_window "Sincronización"
reader_scan 19 enter
wait_until "OK panel for user 19 after the alert" has_window OK
wait_until "open entry of user 19 on the server" has_open_entry 19
wait_until "OK panel closing by itself" no_window OK
wait_until "the refused record sent by the poll" has_open_entry 17
wait_until "no pending record in the offline file" pending_is 0
log "5b. a reading while an alert was open registered user 18 and left the alert; user 19 after it"

# ---- 6. Exports ---------------------------------------------------------------------

xlsx="$(export_until_current)"
rows="$(wc -l <"$work/exported.tsv")"
for id in 13 14 15 16 "$leaver"; do
  ci="$(server_records | grep "\"idUser\":$id," | sed -n 1p | field ci)"
  cut -f 3 "$work/exported.tsv" | grep -xF "$ci" >/dev/null || fail "user $id is not in $xlsx"
done
pdf="$(export_file pdf)"
pdftotext -layout "$pdf" "$work/pdf.txt"
cut -f 3 "$work/expected.tsv" >"$work/expected-ci.txt"
{ grep -oE '(^|[^0-9])[0-9]{10}([^0-9]|$)' "$work/pdf.txt" || true; } | { grep -oE '[0-9]{10}' || true; } >"$work/pdf-ci.txt"
cmp -s "$work/expected-ci.txt" "$work/pdf-ci.txt" ||
  { diff "$work/expected-ci.txt" "$work/pdf-ci.txt" >&2 || true; fail "the PDF does not list the rows shown"; }
cut -f 7 "$work/expected.tsv" >"$work/expected-estado.txt"
grep -oE 'EN_INSTALACIONES|COMPLETO|PENDIENTE' "$work/pdf.txt" >"$work/pdf-estado.txt" || true
cmp -s "$work/expected-estado.txt" "$work/pdf-estado.txt" || fail "the PDF's states are not the rows shown"
# The installed station registers the font it brings along and draws the PDF with it.
pdffonts "$pdf" >"$work/pdf-fonts.txt"
grep -E '(^|\+)LiberationSans-Bold ' "$work/pdf-fonts.txt" >/dev/null ||
  { cat "$work/pdf-fonts.txt" >&2; fail "the PDF is not drawn in the station's own font"; }
cp "$xlsx" "$pdf" "$out/"
shot exported
log "6. XLSX and PDF hold the $rows rows shown"

# ---- 7. SALIR -----------------------------------------------------------------------

salir() {
  click_colour "$scan_title" "#475569" "SALIR button"
  expect_exit=1
  wait_until "the station to end" station_ended
  status=0
  wait "$station_pid" || status=$?
  station_done=1
  [ "$status" -eq 0 ] || fail "the station ended with status $status"
}
station_ended() { ! station_alive; }
salir
[ ! -e "$data/session.json" ] || fail "session.json is still there after SALIR"
[ ! -e "$data/error.log" ] || fail "error.log was written"
shot after-salir
log "7. SALIR: session.json gone, exit status 0, no error.log"

# ---- 8. A laptop screen ---------------------------------------------------------------

# The window with its frame, as "x y w h" on the screen. xwininfo's absolute corner is the
# client area's; xdotool's position of a framed window is off by the frame once more.
framed_rect() {
  local id="$1" x y w h left right top bottom
  read -r x y w h < <(xwininfo -id "$id" | awk '
    /Absolute upper-left X:/ { x = $NF } /Absolute upper-left Y:/ { y = $NF }
    /^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF } END { print x, y, w, h }')
  read -r left right top bottom < <(xprop -id "$id" _NET_FRAME_EXTENTS | sed -e 's/.*= *//' -e 's/,//g')
  [ -n "$bottom" ] || return 1
  echo "$((x - left)) $((y - top)) $((w + left + right)) $((h + top + bottom))"
}
screen_size() { xwininfo -root | awk '/^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF } END { print w, h }'; }
# The whole scan window, frame included, is on the screen.
scan_window_fits() {
  local id sw sh x y w h
  id="$(window_id "$scan_title")"
  [ -n "$id" ] || return 1
  read -r sw sh < <(screen_size)
  read -r x y w h < <(framed_rect "$id") || return 1
  fit_report="${w}x${h} at ${x},${y} on ${sw}x${sh}"
  [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le "$sw" ] && [ $((y + h)) -le "$sh" ]
}

stop_display
start_display 1366x768
start_station
wait_until "login window on the small screen" has_window "$login_title"
log_in
# The window manager frames and places the window after it shows; the station fits it
# again then, so the check waits for its last fitting before it fails.
fit_report=""
wait_until "the scan window inside a 1366x768 screen" scan_window_fits
sleep 2
scan_window_fits || fail "the scan window left the 1366x768 screen: $fit_report"
wait_until "the reader field with the keyboard on the small screen" is_active "$scan_title"
shot small-screen
log "8. on a 1366x768 screen the scan window, frame included, is $fit_report"
salir

if [ -n "${STATION_E2E_DOCS:-}" ]; then
  cp "$out"/docs/*.png "$STATION_E2E_DOCS/"
  log "README screenshots copied to $STATION_E2E_DOCS"
fi
echo "PASS ($(( $(elapsed) / 1000 ))s)"
