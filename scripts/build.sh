#!/usr/bin/env bash
# Configures and builds into build/ with Ninja and ccache. Used by test.sh and run.sh.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$ROOT/scripts/install-deps.sh"

# One cache for every checkout on this machine: paths under the source root are hashed
# relative to it, so a fresh clone in another folder reuses the objects of earlier builds.
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/halmiret-ccache}
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# The test and benchmark targets use precompiled headers; without these the cache would refuse
# every file that includes one.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
mkdir -p "$CCACHE_DIR"

JOBS=${JOBS:-$(nproc)}
if [[ ! -f "$ROOT/build/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
fi
cmake --build "$ROOT/build" -j "$JOBS" "$@"
