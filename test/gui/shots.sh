#!/usr/bin/env bash
# Saves screenshots for checking by eye: the node window form's pages, the traffic graph and the
# block view (class GuiShots), the node window attached to an in-process regtest node with its
# peers tab holding peers and a ban (class NodeWindowShots), and every tab of the options dialog
# in a light and a dark palette (class OptionsDialogShots). Runs each class of the interface's
# test binary under a virtual X display and captures the screen with ImageMagick each time the
# class announces a window ("SHOT <name>"). The windows' own grabs are saved beside the screen
# captures.
#
#   test/gui/shots.sh [build folder, default build] [output folder, default <build>/gui-shots] [classes]
#
# The classes default to "GuiShots NodeWindowShots OptionsDialogShots".
#
# Needs xvfb-run (package xvfb) and import (package imagemagick).
set -euo pipefail

build=${1:-build}
out=${2:-$build/gui-shots}
mkdir -p "$out"
out=$(cd "$out" && pwd)
binary=$(cd "$build" && pwd)/bin/test_halmiret_qt
classes=${3:-GuiShots NodeWindowShots OptionsDialogShots}

for class in $classes; do
  xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    QT_QPA_PLATFORM=xcb HALMIRET_SHOTS_DIR="$2" "$1" "$3" | while read -r line; do
      case "$line" in
        "SHOT "*) import -window root "$2/screen_${line#SHOT }.png" ;;
      esac
    done' _ "$binary" "$out" "$class"
done
ls "$out"
