#!/usr/bin/env bash
# A stress run of the real application's reading library (not part of CI):
# imports COUNT local HTML pages of the shared extraction corpus and opens
# each in the reader, scrolls through it and highlights a passage of every
# tenth, under a private X server and D-Bus session with core dumps on.
#   tests/desktop/reading_stress.sh [BUILD_DIR] [COUNT] [CORPUS_DIR]
# (defaults: build, 100, /work/shared/corpus/extraction/pages; the corpus is
# gzip'd HTML, pages are used again under new names past its size).
#
# Every DIALOG_EVERY-th page (default 8) goes through the inbox's "打开文件"
# and the native file dialog (xdotool types its path); the others through the
# same command, reading_import_file, sent to vorn_test_transport on the same
# home folder while the application runs; "返回列表" then reloads the list.
# After each page the application and its web process must still be the same
# processes. The pointer works at fixed positions of the 1180 × 780 window
# (a highlight drags across y 352 and presses "标记" at MARK_X, MARK_Y: 447,
# 322; a drag that lands between two paragraphs selects only white space,
# and that page gets no highlight).
# Prints one line per page and a summary; keeps the work folder
# (cores, logs, a picture of any page after which a process was gone) when
# something crashed or KEEP=1, and exits 1 then.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[[ "$build" = /* ]] || build="$PWD/$build"
count=${2:-100}
corpus=${3:-/work/shared/corpus/extraction/pages}
ninja -C "$build" orlix vorn_test_transport vorn_desktop_screenshot >/dev/null

work=$(mktemp -d /tmp/orlix-stress-XXXXXX)
mkdir -p "$work/home/.vorn" "$work/data" "$work/cache" "$work/config" "$work/pages" "$work/cores"
mapfile -t sources < <(find "$corpus" -name '*.html.gz' | sort)
((${#sources[@]})) || { echo "reading_stress: no pages in $corpus" >&2; exit 2; }
for ((i = 0; i < count; i++)); do
  src=${sources[i % ${#sources[@]}]}
  gzip -dc "$src" >"$work/pages/$(printf 'page-%03d' "$i")-$(basename "$src" .html.gz | cut -c1-12).html"
done

cat >"$work/drive.sh" <<'SH'
#!/usr/bin/env bash
# Runs inside the private display: the application, the transport, the pointer.
set -uo pipefail
work=$1; app=$2; transport=$3; shot=$4; dialog_every=$5
log="$work/app.log"
ulimit -c unlimited
cd "$work/cores"   # core files land in the working folder of the process that crashed

VORN_TEST_READY_REPORT=1 "$app" >"$log" 2>"$log.err" &
app_pid=$!
"$transport" >"$work/transport.out" 2>"$work/transport.err" &
transport_pid=$!
trap 'kill "$app_pid" "$transport_pid" 2>/dev/null; wait 2>/dev/null' EXIT
for _ in $(seq 600); do grep -q '^{"ready"' "$log" 2>/dev/null && [[ -s "$work/transport.out" ]] && break; sleep 0.1; done
grep -q '^{"ready"' "$log" || { echo "the application did not get ready" >&2; cat "$log.err" >&2; exit 3; }
port=$(head -n1 "$work/transport.out")
window=$(xdotool search --sync --onlyvisible --name 'Pemtor Orlix' | head -n1)
web_pids() { pgrep -P "$app_pid" -f WebKitWebProcess | sort | tr '\n' ' '; }
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
alive() { kill -0 "$app_pid" 2>/dev/null && [[ "$(web_pids)" == "$web" ]]; }

# Positions in the 1180 × 780 main window.
click 100 204                          # sidebar: 收件箱
sleep 2
web=$(web_pids)
echo "web processes: $web"
xdotool mousemove --window "$window" 700 760  # no tooltip in the pictures
sleep 0.3
"$shot" --window "$window" "$work/inbox.png" >/dev/null 2>&1
crashed=0
n=0
for page in "$work"/pages/*.html; do
  n=$((n + 1))
  start=$(date +%s.%N)
  if ((n % dialog_every == 1)); then
    how=dialog
    xdotool key --window "$window" Escape
    click 282 89                       # reader: 返回列表 (nothing there on the list)
    sleep 1
    click 409 217                      # inbox: 打开文件
    dialog=$(timeout 30 xdotool search --sync --onlyvisible --name '导入到收件箱' | head -n1)
    if [[ -z "$dialog" ]]; then echo "page $n: the file dialog did not open"; crashed=1; break; fi
    sleep 0.5
    xdotool windowfocus --sync "$dialog"   # no window manager here: focus it by hand
    xdotool key ctrl+l
    sleep 0.3
    xdotool type --delay 5 "$page"
    sleep 0.5
    xdotool key Return
    # A completion list of the location field may take the first Return.
    for _ in 1 2 3; do
      sleep 1
      xdotool search --onlyvisible --name '导入到收件箱' >/dev/null || break
      xdotool windowfocus --sync "$dialog" 2>/dev/null
      xdotool key Return
    done
    if xdotool search --onlyvisible --name '导入到收件箱' >/dev/null; then
      echo "page $n: the file dialog did not take the path"; crashed=1; break
    fi
    sleep 1.5
    xdotool windowfocus --sync "$window" 2>/dev/null
  else
    how=command
    printf '{"cmd":"reading_import_file","args":{"path":"%s"}}' "$page" |
      curl -sS -m 60 -H 'Content-Type: application/json' --data-binary @- "http://127.0.0.1:$port/invoke" >"$work/last-import.json"
    click 282 89                       # reader: 返回列表 (reloads the list)
    sleep 1.2
  fi
  ((n <= 2)) && "$shot" --window "$window" "$work/list-$n.png" >/dev/null 2>&1
  click 420 330                        # the newest card: open it
  sleep 2
  ((n <= 2)) && "$shot" --window "$window" "$work/open-$n.png" >/dev/null 2>&1
  xdotool mousemove --window "$window" 540 500
  for _ in $(seq 12); do xdotool click 5; sleep 0.08; done
  sleep 0.5
  for _ in $(seq 12); do xdotool click 4; sleep 0.05; done
  marked=
  if ((n % 10 == 0)); then
    # Select a stretch of the first paragraph, then press "标记" above it.
    sleep 0.6
    xdotool mousemove --window "$window" 250 352 mousedown 1 mousemove --window "$window" 700 356 mouseup 1
    sleep 0.6
    "$shot" --window "$window" "$work/select-$n.png" >/dev/null 2>&1
    click "${MARK_X:-447}" "${MARK_Y:-322}"
    sleep 0.8
    marked=" marked"
  fi
  sleep 0.5
  took=$(echo "$(date +%s.%N) - $start" | bc)
  if ! alive; then
    echo "page $n ($how$marked): CRASH after $(basename "$page") — web processes now: $(web_pids)"
    "$shot" --window "$window" "$work/crash-$n.png" >/dev/null 2>&1
    crashed=1
    break
  fi
  printf 'page %d (%s%s): %s %.1fs\n' "$n" "$how" "$marked" "$(basename "$page")" "$took"
  ((n % 25 == 0)) && "$shot" --window "$window" "$work/page-$n.png" >/dev/null 2>&1
done
echo "pages: $n crashed: $crashed"
exit "$crashed"
SH
chmod +x "$work/drive.sh"

set +e
env -u VORN_AI_STORE -u VORN_READING_STORE -u VORN_WORKSPACE_STORE \
  HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
  timeout $((count * 30 + 120)) "$root/scripts/gui-test-env" "$work/drive.sh" "$work" "$build/desktop/orlix" \
  "$build/desktop/test_transport/vorn_test_transport" "$build/tests/vorn_desktop_screenshot" "${DIALOG_EVERY:-8}"
status=$?
set -e
cores=$(find "$work/cores" -type f -name 'core*' | wc -l)
echo "reading_stress: status $status, core files: $cores, work folder: $work"
if ((status != 0 || cores > 0)) || [[ "${KEEP:-0}" == 1 ]]; then
  exit $((status != 0 || cores > 0))
fi
rm -rf "$work"
