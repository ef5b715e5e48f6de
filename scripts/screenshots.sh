#!/usr/bin/env bash
# Writes a PNG of every stage of the desktop app's window into a folder, drawn
# offscreen with the CJK and emoji fonts, for review.
#   scripts/screenshots.sh [OUT_DIR] [BUILD_DIR]
# Defaults: OUT_DIR=screenshots, BUILD_DIR=build. SCALE=2 draws at double density.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-screenshots}"
build="${2:-build}"

if ! fc-list | grep "Noto Sans CJK" > /dev/null; then
    echo "fonts-noto-cjk is missing; run scripts/setup.sh" >&2
    exit 1
fi
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target kivo-ui-screenshots
QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR="${SCALE:-1}" "$build/tests/kivo-ui-screenshots" "$out"
