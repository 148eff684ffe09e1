#!/usr/bin/env bash
# Saves build/desktop-screenshot.png: the main window with the placeholder page,
# under a private X server and D-Bus session.
#   tests/desktop/screenshot.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
ninja -C "$build" vorn_desktop_screenshot >/dev/null
"$root/scripts/gui-test-env" "$build/tests/vorn_desktop_screenshot" "$build/desktop-screenshot.png"
