#!/usr/bin/env bash
# The lock contracts of util/threadsafety.h, checked by clang over every source of the tree:
#   scripts/thread_safety.sh [--match REGEX] [--exclude REGEX] | --plants
# A guarded member touched without its lock, or a function that needs a lock called without it,
# fails. A whole pass (and --plants alone) also compiles the contracts broken on purpose in
# test/lock_plants/ (scripts/lock_plants.py), and fails unless clang rejects each of them. Configures build-thread-safety/ with Debian's clang (installed when missing) and the
# analysis flags (-Wthread-safety, every warning an error) and compiles the object of every source
# of the tree, the test targets' in their unity groups, as the build does; no program is linked.
# The objects are built without optimisation or debug information and through the shared
# compiler cache, so an unchanged source costs a cache hit;
# the cache keeps only compiles that succeeded, so a broken contract fails every run.
# Code clang refuses fails too, and so does any other warning of clang's. --match and
# --exclude pick sources by path (a unity group goes when any of its files is picked). JOBS sets
# the parallelism (default: every processor).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-thread-safety"
CLANG_VERSION=${CLANG_VERSION:-14}

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/install-clang.sh" "$CLANG_VERSION"
source "$ROOT/scripts/ccache_env.sh"

# -Wthread-safety-beta adds the lock order written as ACQUIRED_BEFORE/ACQUIRED_AFTER: a member
# taken in the opposite order to the one its declaration gives fails.
# The flags are the configuration's own, so that precompiled headers, in a folder configured with
# them (clang's default is without), are held to them too: their inline functions are analysed
# once, when they are built. The cache can hold clang's precompiled headers only when they carry
# no time stamps.
FLAGS="-Wthread-safety -Wthread-safety-beta -Werror -Wno-unknown-warning-option -Xclang -fno-pch-timestamp"
# A folder configured by the earlier pass (syntax only, without the cache) starts anew.
if [[ -f "$BUILD/CMakeCache.txt" ]] &&
   ! grep -q '^CMAKE_CXX_COMPILER_LAUNCHER:.*ccache' "$BUILD/CMakeCache.txt"; then
  rm -rf "$BUILD"
fi
# The objects and precompiled headers take about 1.3 GB from nothing, far less after.
need_kb=$((1536 * 1024))
[[ -f "$BUILD/build.ninja" ]] && need_kb=$((512 * 1024))
ccache_make_room "$BUILD" "$need_kb"
# Ninja runs the window's code generators (moc, uic) only after the libraries their targets
# link, so those are archived as well (seconds), and a library that fails holds back the check of
# the window's, the fuzz targets' and the benchmarks' own sources until it passes.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER="clang-$CLANG_VERSION" -DCMAKE_CXX_COMPILER="clang++-$CLANG_VERSION" \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
  -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_C_FLAGS="$FLAGS" \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" -DCMAKE_C_FLAGS_DEBUG="-O0 -g0" \
  -DHALMIRET_WERROR=OFF >/dev/null

plants=1
[[ $# -gt 0 && $1 != --plants ]] && plants=0
if [[ ${1:-} == --plants ]]; then
  "$ROOT/scripts/lock_plants.py" "$BUILD"
  exit
fi

mapfile -t objects < <("$ROOT/scripts/tree_objects.py" "$BUILD" "$@")
if ((${#objects[@]} == 0)); then
  echo "thread_safety.sh: no source picked" >&2
  exit 2
fi
jobs=${JOBS:-$(nproc)}
start=$SECONDS
status=0
# Only what the compilers say, not ninja's progress line for each step.
ninja -C "$BUILD" -k 0 -j "$jobs" "${objects[@]}" | grep -v '^\[[0-9]*/[0-9]*\] ' ||
  status=${PIPESTATUS[0]}
if ((plants)); then
  "$ROOT/scripts/lock_plants.py" "$BUILD" || status=1
fi
verdict=passed
((status == 0)) || verdict=FAILED
echo "thread_safety.sh: ${#objects[@]} objects in $((SECONDS - start)) s on $jobs jobs: $verdict"
exit "$status"
