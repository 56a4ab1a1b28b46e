#!/usr/bin/env bash
# Configures and builds into build/ with Ninja and ccache. Used by test.sh and run.sh.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$ROOT/scripts/install-deps.sh"

# One cache for every checkout on this machine.
source "$ROOT/scripts/ccache_env.sh"

# The cache and the build folder usually share a disk. A build from nothing writes about 3 GB,
# two thirds of it the precompiled headers, a rebuild far less. When the disk has less room than
# that, the cache gives up its oldest entries first, and when that is not enough the build does
# without precompiled headers (about 1 GB, and slower where the cache misses): a build that runs
# out of disk fails with no clearer message than a compiler's failed write.
NEED_KB=$((3500 * 1024))
[[ -f "$ROOT/build/build.ninja" ]] && NEED_KB=$((1024 * 1024))
ccache_make_room "$ROOT/build" "$NEED_KB"
free_kb() { df -Pk "$ROOT/build" | awk 'NR == 2 { print $4 }'; }
free=$(free_kb)

JOBS=${JOBS:-$(nproc)}
if [[ ! -f "$ROOT/build/build.ninja" ]]; then
  pch=()
  if ((free < NEED_KB)); then
    echo "build.sh: only $((free / 1024)) MB free beside build/; building without precompiled" \
      "headers, which would take about 2 GB"
    pch=(-DHALMIRET_PCH=OFF -DHALMIRET_TEST_PCH=OFF)
  fi
  # HALMIRET_WERROR=1 (CI sets it) makes every compiler warning an error.
  werror=()
  [[ ${HALMIRET_WERROR:-} == 1 ]] && werror=(-DHALMIRET_WERROR=ON)
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja "${pch[@]}" "${werror[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
fi
if cmake --build "$ROOT/build" -j "$JOBS" "$@"; then
  exit 0
fi
# A failed compile says why above; whether the disk ran short it does not always say, so that is
# shown, and a build with precompiled headers that ran short is tried once more without them.
free=$(free_kb)
echo "build.sh: the build failed with $((free / 1024)) MB free beside build/" >&2
if ((free < NEED_KB)) && grep -q '^HALMIRET_TEST_PCH:BOOL=ON' "$ROOT/build/CMakeCache.txt"; then
  echo "build.sh: building again without precompiled headers" >&2
  find "$ROOT/build" -name '*.gch' -delete
  cmake -S "$ROOT" -B "$ROOT/build" -DHALMIRET_PCH=OFF -DHALMIRET_TEST_PCH=OFF >/dev/null
  exec cmake --build "$ROOT/build" -j "$JOBS" "$@"
fi
exit 1
