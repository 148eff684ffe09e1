#!/usr/bin/env bash
# Saves BUILD_DIR/reading-screenshot.png: the running application's main
# window showing a Chinese article in the reader with a highlighted sentence
# and its note, under a private X server and D-Bus session.
#   tests/desktop/reading_screenshot.sh [BUILD_DIR]      (default: build)
#
# The article is saved into a private home folder's reading library through
# the command layer (vorn_test_transport: a browser page import, then an
# annotation at the sentence's offsets in the body's text); the application is then started on that home, and the pointer
# opens the inbox and the article (xdotool) before the window is captured
# (vorn_desktop_screenshot --window: read from the X server as the app's own
# screenshot hook reads its window).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[[ "$build" = /* ]] || build="$PWD/$build"
ninja -C "$build" orlix vorn_test_transport vorn_desktop_screenshot >/dev/null

work=$(mktemp -d)
transport_pid=
cleanup() {
  [[ -n "$transport_pid" ]] && kill "$transport_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home/.vorn" "$work/data" "$work/cache" "$work/config"
home="$work/home"

# 1. The library: one Chinese article with a highlight and a note.
env -u VORN_READING_STORE -u VORN_AI_STORE -u VORN_WORKSPACE_STORE HOME="$home" \
  "$build/desktop/test_transport/vorn_test_transport" >"$work/transport.out" 2>"$work/transport.err" &
transport_pid=$!
for _ in $(seq 100); do [[ -s "$work/transport.out" ]] && break; sleep 0.1; done
port=$(head -n1 "$work/transport.out")
invoke() {
  curl -sS -H 'Content-Type: application/json' --data-binary @- "http://127.0.0.1:$port/invoke"
}
quote='稍后阅读清单之所以常常变成“永远不读”，是因为保存的那一刻没有留下任何理由。'
python3 - "$quote" >"$work/import.json" <<'PY'
import json, sys
quote = sys.argv[1]
paragraphs = [
    '每个开发者的浏览器里都躺着几十个标签页，收藏夹里还有上百篇“以后再看”的文章。' + quote + '过了两周再打开，已经想不起当初为什么觉得它重要。',
    '解决办法并不复杂：保存时写一句收藏原因，再写下以后阅读时要回答的问题。这样文章就和正在做的项目联系在一起，读的时候目标也更清楚。',
    '第二个习惯是边读边标记。选中关键的一句话，给它加上自己的笔记；下次回来时，标记会留在原处，笔记列在旁边，不必从头再读一遍。',
    '最后，读完的文章可以导出成 Markdown，连同图片一起放进项目的文档目录，或者生成一张引用卡片贴到任务说明里。',
    '阅读进度会自动保存：离开时记下读到的段落，再次打开就回到那里，并提示“已回到上次读到的位置”。',
]
body = '<h2>为什么收藏的文章总是读不完</h2>' + ''.join(f'<p>{p}</p>' for p in paragraphs[:2]) + \
       '<h2>边读边标记</h2>' + ''.join(f'<p>{p}</p>' for p in paragraphs[2:])
html = f'<!doctype html><html lang="zh"><head><meta charset="utf-8"><title>稍后阅读的方法：让收藏的文章真正被读完</title></head><body><article><h1>稍后阅读的方法：让收藏的文章真正被读完</h1>{body}</article></body></html>'
print(json.dumps({'cmd': 'reading_import_browser', 'args': {'url': 'https://essays.example.com/read-later', 'html': html}}, ensure_ascii=False))
PY
invoke <"$work/import.json" >"$work/detail.json"
# The highlight's offsets: UTF-16 code units into the text of the article's body.
python3 - "$work/detail.json" "$quote" >"$work/annotation.json" <<'PY'
import json, sys
from html.parser import HTMLParser
detail = json.load(open(sys.argv[1]))
if not isinstance(detail, dict):
    sys.exit(f"import refused: {detail}")
quote = sys.argv[2]
class Text(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
    def handle_data(self, data):
        self.parts.append(data)
reader = Text()
reader.feed(detail["content_html"])
text = "".join(reader.parts)
at = text.index(quote)
units = lambda t: len(t.encode("utf-16-le")) // 2
start = units(text[:at])
print(json.dumps({"cmd": "reading_annotation_upsert", "args": {"annotation": {
    "id": "annotation-shot1", "article_id": detail["id"], "quote": quote, "start": start, "end": start + units(quote),
    "note": "保存时写一句原因：以后才知道为什么要读它。"}}}, ensure_ascii=False))
PY
id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$work/detail.json")
invoke <"$work/annotation.json" | python3 -c 'import json,sys; v=json.load(sys.stdin); sys.exit(0 if isinstance(v, dict) else f"annotation refused: {v}")'
echo "reading_screenshot: article $id saved with a highlight"
curl -sS -X POST "http://127.0.0.1:$port/shutdown" >/dev/null || true
for _ in $(seq 30); do kill -0 "$transport_pid" 2>/dev/null || break; sleep 0.1; done
kill "$transport_pid" 2>/dev/null || true
wait "$transport_pid" 2>/dev/null || true
transport_pid=

# 2. The application on that home; the pointer opens the inbox and the article.
out="$build/reading-screenshot.png"
rm -f "$out"
cat >"$work/drive.sh" <<'SH'
#!/usr/bin/env bash
set -euo pipefail
out=$1; app=$2; log=$3; shot=$4
# The ready report comes once the page has drawn a stable first screen.
VORN_TEST_SCREENSHOT="$log.first.png" "$app" >"$log" 2>"$log.err" &
app_pid=$!
trap 'kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true' EXIT
for _ in $(seq 600); do grep -q '^{"ready"' "$log" 2>/dev/null && break; sleep 0.1; done
grep -q '^{"ready"' "$log" || { echo "reading_screenshot: the application did not get ready" >&2; cat "$log.err" >&2; exit 1; }
window=$(xdotool search --sync --onlyvisible --name 'Pemtor Orlix' | head -n1)
# The sidebar's "收件箱", then the first card of the inbox (positions of the 1180 × 780 window).
xdotool mousemove --window "$window" 100 204 click 1
sleep 3
xdotool mousemove --window "$window" 420 320 click 1
sleep 4
xdotool mousemove --window "$window" 10 10
sleep 0.5
"$shot" --window "$window" "$out" >/dev/null
SH
chmod +x "$work/drive.sh"
cd "$work"
env -u VORN_AI_STORE -u VORN_READING_STORE -u VORN_WORKSPACE_STORE \
  HOME="$home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
  VORN_TEST_READY_REPORT=1 \
  timeout 120 "$root/scripts/gui-test-env" "$work/drive.sh" "$out" "$build/desktop/orlix" "$work/app.log" \
  "$build/tests/vorn_desktop_screenshot"
if [[ ! -s "$out" ]]; then
  echo "reading_screenshot: no picture was saved" >&2
  exit 1
fi
echo "reading_screenshot: $out"
