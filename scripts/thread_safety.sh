#!/usr/bin/env bash
# The lock contracts of util/threadsafety.h, checked by clang over every source of the tree:
#   scripts/thread_safety.sh
# Configures build-thread-safety/ with Debian's clang (installed when missing) and the analysis
# flags (-Wthread-safety -Werror=thread-safety), runs only the code generators the window's
# sources need (moc, uic), then compiles every source of the compile database (the test targets'
# in their unity groups, after their precompiled headers, as the build does) with -fsyntax-only,
# on every processor (JOBS overrides): a guarded member touched without its lock,
# or a function that needs a lock called without it, fails. Other warnings clang has beyond
# gcc's are not judged here.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-thread-safety"
CLANG_VERSION=${CLANG_VERSION:-14}

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/install-clang.sh" "$CLANG_VERSION"

# The flags are the configuration's own, so that the precompiled headers (whose inline functions
# are analysed once, when they are built) are held to them too.
FLAGS="-Wthread-safety -Werror=thread-safety -Wno-unknown-warning-option"
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="clang-$CLANG_VERSION" -DCMAKE_CXX_COMPILER="clang++-$CLANG_VERSION" \
    -DCMAKE_CXX_FLAGS="$FLAGS" >/dev/null
else
  cmake "$BUILD" >/dev/null
fi
# The window's sources include what uic and moc write: their generator runs directly, as the
# build would before compiling them, without first building the libraries those targets link.
while IFS= read -r info; do
  cmake -E cmake_autogen "$info" Release
done < <(find "$BUILD" -name AutogenInfo.json)
exec "$ROOT/scripts/clang_syntax_check.py" "$BUILD" --at-least 100
