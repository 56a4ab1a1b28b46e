#!/usr/bin/env bash
# Saves screenshots of the splash screens (main, test and regtest networks, with a progress
# message) and of the synchronisation overlay over an 800 x 600 window, drawn on a virtual X
# display (Xvfb) and captured with ImageMagick's import. Look at the PNGs by eye.
#
#   test/gui/screenshots.sh [build directory] [output directory]
#
# Needs xvfb-run (package xvfb) and import (package imagemagick), and test_halmiret_qt built.
set -euo pipefail

BUILD_DIR=${1:-build}
OUT_DIR=${2:-${BUILD_DIR}/gui-shots}
BIN=${BUILD_DIR}/bin/test_halmiret_qt
SHOW_MS=${SHOW_MS:-2500}

for tool in xvfb-run import; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install xvfb imagemagick)" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "no $BIN: build test_halmiret_qt first" >&2; exit 1; }
mkdir -p "$OUT_DIR"
OUT_DIR=$(cd "$OUT_DIR" && pwd)
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")

# One display per shot: the class shows its windows for SHOW_MS, the capture runs half-way.
shoot() {
  local class=$1 name=$2; shift 2
  xvfb-run -a -s "-screen 0 1500x960x24" env QT_QPA_PLATFORM=xcb HALMIRET_QT_SHOW_MS="$SHOW_MS" "$@" bash -c '
    "$0" "$1" showOnScreen >/dev/null &
    pid=$!
    sleep $(( '"$SHOW_MS"' / 2000 + 1 ))
    import -window root "$2"
    wait $pid' "$BIN" "$class" "$OUT_DIR/$name.png"
  echo "$OUT_DIR/$name.png"
}

shoot SplashScreenTests splash
shoot ModalOverlayTests overlay
shoot ModalOverlayTests overlay_wallet HALMIRET_QT_SHOW_WALLET=1
