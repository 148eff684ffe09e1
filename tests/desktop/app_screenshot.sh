#!/usr/bin/env bash
# Saves BUILD_DIR/app-screenshot.png: the running application's main window
# under a private X server and D-Bus session, with a private home folder in
# which a small sample project is the last project opened (so the start-up
# reopens it and the board shows it).
#   tests/desktop/app_screenshot.sh [BUILD_DIR]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[[ "$build" = /* ]] || build="$PWD/$build"
ninja -C "$build" orlix >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.vorn" "$work/data" "$work/cache" "$work/config" "$work/sample"
cat >"$work/sample/VORN.md" <<'MD'
---
vorn-spec: 1
columns:
  - {id: todo, name: Todo}
  - {id: doing, name: Doing}
  - {id: done, name: Done, type: done}
---

# 示例项目

## Todo

- [ ] 编写发布说明 #docs 📅2030-01-15 <!--t:rn0001-->
- [ ] Review the parser changes @lin !1 <!--t:pr0002-->
- [ ] 整理看板的列设置 ◐40 <!--t:cs0005-->

## Doing

- [ ] 启动基准测试对比 WebKit 下限 <!--t:sb0003-->

## Done

- [x] 启动时重新打开上次的项目 ✅2026-12-16 <!--t:lp0004-->
MD
printf '{\n  "last_project": "%s"\n}' "$work/sample" >"$work/home/.vorn/desktop.json"

out="$build/app-screenshot.png"
rm -f "$out"
cd "$work"
report=$(env -u VORN_AI_STORE -u VORN_READING_STORE -u VORN_WORKSPACE_STORE \
  HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
  VORN_TEST_EXIT_AFTER_READY=1 VORN_TEST_SCREENSHOT="$out" \
  timeout 120 "$root/scripts/gui-test-env" "$build/desktop/orlix" 2>"$work/stderr" | grep -m1 "^{\"ready\"") || true
if [[ ! -s "$out" ]]; then
  echo "app_screenshot: no picture was saved" >&2
  echo "report: $report" >&2
  cat "$work/stderr" >&2
  exit 1
fi
echo "app_screenshot: $out"
echo "report: $report"
