#!/bin/sh
# Saves screenshots of the Network Watch and Mempool Statistics windows with sample data, to look
# at by eye. Needs xvfb-run and ImageMagick's import; run from the source tree after building
# test_halmiret_qt. Usage: test/gui/monitor_screenshots.sh [build directory] [output directory]
set -eu
build=${1:-build}
out=${2:-$build/screenshots}
mkdir -p "$out"
out=$(cd "$out" && pwd)
HALMIRET_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=xcb \
  timeout 120 xvfb-run -a -s "-screen 0 1600x900x24" "$build/bin/test_halmiret_qt" MonitorScreenshots
ls "$out"/*.png
