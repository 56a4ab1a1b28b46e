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

# The cache and the build folder usually share a disk. A build from nothing writes about 3 GB
# (the precompiled headers are a third of it), a rebuild far less. When the disk has less room
# than that, the cache gives up its oldest entries first: a build that runs out of disk fails
# with no clearer message than a compiler's failed write.
NEED_KB=$((3500 * 1024))
[[ -f "$ROOT/build/build.ninja" ]] && NEED_KB=$((1024 * 1024))
mkdir -p "$ROOT/build"
free_kb=$(df -Pk "$ROOT/build" | awk 'NR == 2 { print $4 }')
if ((free_kb < NEED_KB)); then
  cache_kb=$(du -sk "$CCACHE_DIR" | awk '{ print $1 }')
  keep_kb=$((cache_kb - (NEED_KB - free_kb)))
  ((keep_kb > 0)) || keep_kb=0
  echo "build.sh: $((free_kb / 1024)) MB free beside build/; trimming the compiler cache from" \
    "$((cache_kb / 1024)) MB to $((keep_kb / 1024)) MB"
  CCACHE_MAXSIZE="${keep_kb}Ki" ccache --cleanup >/dev/null || true
  ((keep_kb > 0)) || ccache --clear >/dev/null || true
  free_kb=$(df -Pk "$ROOT/build" | awk 'NR == 2 { print $4 }')
  if ((free_kb < NEED_KB)); then
    echo "build.sh: warning: only $((free_kb / 1024)) MB free beside build/; a full build needs" \
      "about $((NEED_KB / 1024)) MB" >&2
  fi
fi

JOBS=${JOBS:-$(nproc)}
if [[ ! -f "$ROOT/build/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
fi
cmake --build "$ROOT/build" -j "$JOBS" "$@"
