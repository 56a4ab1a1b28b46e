#!/usr/bin/env bash
# Builds halmiret-qt and starts it with the given options, for example: scripts/run.sh -regtest
#
# Without a display (none of DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM set) the program runs
# on a virtual X display (xvfb-run). Nobody can answer the data-directory chooser or an error box
# there, so the data directory is made beforehand and, unless -datadir is given, the default one
# is named on the command line, which skips the chooser. The script prints the data directory and
# how to take a screenshot.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Only the program and what it links: the tests, benchmarks and fuzz harnesses are scripts/test.sh's.
"$ROOT/scripts/build.sh" --target halmiret-qt

BIN="$ROOT/build/bin/halmiret-qt"
if [[ ! -x "$BIN" ]]; then
  echo "halmiret-qt was not built: see the build output above." >&2
  exit 1
fi

# Qt keeps its per-user runtime files there and warns at every start when none is set: a folder
# of the script's own then, readable by the user alone, gone when the program ends.
own_runtime_dir=""
if [[ -z "${XDG_RUNTIME_DIR:-}" ]]; then
  own_runtime_dir=$(mktemp -d "${TMPDIR:-/tmp}/halmiret-runtime.XXXXXX")
  chmod 0700 "$own_runtime_dir"
  export XDG_RUNTIME_DIR="$own_runtime_dir"
fi

# Runs the command as the script's last step. With a folder of its own to remove afterwards the
# script stays: the signals that would have reached the command reach it still.
run() {
  if [[ -z "$own_runtime_dir" ]]; then exec "$@"; fi
  "$@" <&0 &
  local child=$! status=0
  trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
  # A trapped signal ends the wait early: wait again until the command has ended.
  while true; do
    status=0
    wait "$child" || status=$?
    kill -0 "$child" 2>/dev/null || break
  done
  rm -rf -- "$own_runtime_dir"
  exit "$status"
}

datadir=""
for arg in "$@"; do
  case "$arg" in
    -datadir=*) datadir=${arg#-datadir=} ;;
  esac
done

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" || -n "${QT_QPA_PLATFORM:-}" ]]; then
  echo "Data directory: ${datadir:-chosen at start-up (default $HOME/.halmiret)}"
  run "$BIN" "$@"
fi

extra=()
if [[ -z "$datadir" ]]; then
  datadir="$HOME/.halmiret"
  extra=("-datadir=$datadir")
fi
mkdir -p "$datadir"
echo "No display: running on a virtual X display (xvfb-run)."
echo "Data directory: $datadir"
run xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  echo "Take a screenshot with:  DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY import -window root shot.png"
  echo "Stop the program with Ctrl+C (or the RPC command \"stop\" when started with -server)."
  exec "$0" "$@"' "$BIN" "${extra[@]}" "$@"
