#!/usr/bin/env bash
# Builds halmiret-qt and starts it with the given options, for example: scripts/run.sh -regtest
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$ROOT/scripts/build.sh"

BIN="$ROOT/build/bin/halmiret-qt"
if [[ ! -x "$BIN" ]]; then
  echo "halmiret-qt is not built yet: this tree has no graphical program so far." >&2
  exit 1
fi
exec "$BIN" "$@"
