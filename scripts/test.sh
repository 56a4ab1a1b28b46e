#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Exits non-zero on any failure.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$ROOT/scripts/build.sh"

export QT_QPA_PLATFORM=offscreen
cd "$ROOT/build"
ctest --output-on-failure --no-tests=error -j "${JOBS:-$(nproc)}"
