#!/usr/bin/env bash
# Builds, once per machine, Debian's LevelDB of the version the system's package has, with
# ThreadSanitizer, and prints the folder that holds its shared library. The packaged library is not
# instrumented: its memtable orders its writer and its lock-free readers with atomics the sanitizer
# cannot see, so their copies and compares look racing, and hiding them would hide ours beside
# them. The thread run loads this one instead; it is the same source, patches and soname.
#   scripts/build-tsan-leveldb.sh     (prints the library folder on its last line)
# LEVELDB_TSAN_CACHE sets where it is kept (default /var/cache/halmiret-leveldb-tsan/<version>).
# It takes under a minute of processor time and keeps about 25 MB (the library and apt's lists).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CLANG_VERSION=${CLANG_VERSION:-14}
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi

"$ROOT/scripts/install-deps.sh" dpkg-dev libsnappy-dev >&2
VERSION=$(dpkg-query -W -f='${Version}' libleveldb1d)
CACHE=${LEVELDB_TSAN_CACHE:-/var/cache/halmiret-leveldb-tsan/$VERSION}
PREFIX="$CACHE/leveldb"
if [[ -f $PREFIX/.built ]]; then
  echo "$PREFIX/lib"
  exit 0
fi
$SUDO mkdir -p "$CACHE"
$SUDO chown "$(id -u):$(id -g)" "$CACHE"

source_dir=$("$ROOT/scripts/debian-source.sh" leveldb "$VERSION" "$CACHE")
BUILD="$CACHE/build"
rm -rf "$BUILD"
# As Debian builds its shared library (with snappy, so that compressed tables read the same),
# with clang's ThreadSanitizer and debug information for whole stacks.
cmake -S "$source_dir" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DCMAKE_C_COMPILER="clang-$CLANG_VERSION" -DCMAKE_CXX_COMPILER="clang++-$CLANG_VERSION" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -g" -DCMAKE_CXX_FLAGS="-fsanitize=thread -g" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  -DCMAKE_INSTALL_LIBDIR=lib -DLEVELDB_BUILD_TESTS=OFF -DLEVELDB_BUILD_BENCHMARKS=OFF >&2
nice cmake --build "$BUILD" -j "${JOBS:-4}" >&2
cmake --install "$BUILD" >&2
touch "$PREFIX/.built"
rm -rf "$BUILD" "$CACHE/src"
echo "$PREFIX/lib"
