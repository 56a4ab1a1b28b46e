#!/usr/bin/env bash
# Builds everything with a sanitizer and runs every unit, window and functional test under it.
#   scripts/sanitize.sh thread|address [CTEST ARGUMENTS...]   (for example -R wallet_ to run a subset)
# thread:  ThreadSanitizer (data races, lock-order inversions), in build-tsan/;
# address: AddressSanitizer with leak checking and the undefined-behaviour sanitizer, in build-asan/.
# Uses Debian's clang (installed when missing) and the shared ccache. The thread run builds
# against a Qt and a LevelDB built with ThreadSanitizer (scripts/build-tsan-qt.sh and
# scripts/build-tsan-leveldb.sh): the first run on a machine builds them, about an hour of
# processor time for Qt (40 minutes on 6 cores), and keeps them outside the source tree; the tests
# load only those and Qt's plugins. The thread run also builds the window's tests with data races
# planted on purpose and fails unless ThreadSanitizer reports each of them, so that a suppression
# hiding more than it should is noticed. Every report of every
# process the tests start (test binaries, nodes, windows) is written to <build>/sanitizer-logs/;
# the script exits non-zero if a test failed or any report was written, and prints the reports.
# Reports inside system libraries that the project cannot mend are suppressed by
# test/sanitizer_suppressions/<mode>.supp, each with its reason.
# JOBS sets the build's parallelism (default 4); TEST_JOBS the tests' (default JOBS);
# TIMEOUT_FACTOR how much longer every test and the functional tests' waits may take (default 8
# for thread, 4 for address).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MODE=${1:-}
case $MODE in
  thread) BUILD="$ROOT/build-tsan" ;;
  address) BUILD="$ROOT/build-asan" ;;
  *) echo "usage: scripts/sanitize.sh thread|address [ctest arguments...]" >&2; exit 2 ;;
esac
shift
CLANG_VERSION=${CLANG_VERSION:-14}
JOBS=${JOBS:-4}
TEST_JOBS=${TEST_JOBS:-$JOBS}
SUPPRESSIONS="$ROOT/test/sanitizer_suppressions"

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/install-clang.sh" "$CLANG_VERSION"

# Every limit of the tests stretches by TIMEOUT_FACTOR: ctest's, from the factor the build folder
# is configured with (whole seconds, rounded up), and QtTest's watchdog, which the window's test
# binary stretches itself.
if [[ $MODE == thread ]]; then
  export TIMEOUT_FACTOR=${TIMEOUT_FACTOR:-8}
else
  export TIMEOUT_FACTOR=${TIMEOUT_FACTOR:-4}
fi
ctest_factor=$(awk -v f="$TIMEOUT_FACTOR" 'BEGIN { if (f + 0 < 1) f = 1; c = int(f); if (c < f) c++; print c }')

source "$ROOT/scripts/ccache_env.sh"
qt_options=()
if [[ $MODE == thread ]]; then
  QT_PREFIX=$("$ROOT/scripts/build-tsan-qt.sh" | tail -1)
  LEVELDB_LIB=$("$ROOT/scripts/build-tsan-leveldb.sh" | tail -1)
  # lupdate and lrelease only run at build time: the system's serve.
  linguist=$(dirname "$(dpkg -L qttools5-dev | grep -m1 '/Qt5LinguistToolsConfig.cmake$')")
  # The instrumented LevelDB by its path, so that the binaries' run path names its folder beside
  # Qt's: a test run by hand from the build folder loads the same libraries as a run from here.
  qt_options=(-DCMAKE_PREFIX_PATH="$QT_PREFIX" -DQt5_DIR="$QT_PREFIX/lib/cmake/Qt5"
    -DQt5LinguistTools_DIR="$linguist" -DLEVELDB_LIBRARY="$LEVELDB_LIB/libleveldb.so"
    -DHALMIRET_PLANTED_RACE=ON)
  # A folder configured against another Qt or LevelDB keeps them in its cache.
  if [[ -f $BUILD/CMakeCache.txt ]] && { ! grep -q "^Qt5Core_DIR:PATH=$QT_PREFIX/" "$BUILD/CMakeCache.txt" ||
    ! grep -qx "LEVELDB_LIBRARY:FILEPATH=$LEVELDB_LIB/libleveldb.so" "$BUILD/CMakeCache.txt"; }; then
    rm -f "$BUILD/CMakeCache.txt"
  fi
fi
if [[ ! -f "$BUILD/build.ninja" || ! -f "$BUILD/CMakeCache.txt" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALMIRET_SANITIZE="$MODE" \
    -DCMAKE_C_COMPILER="clang-$CLANG_VERSION" -DCMAKE_CXX_COMPILER="clang++-$CLANG_VERSION" \
    -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld" \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DHALMIRET_TEST_TIMEOUT_FACTOR="$ctest_factor" "${qt_options[@]}"
elif ! grep -qx "HALMIRET_TEST_TIMEOUT_FACTOR:STRING=$ctest_factor" "$BUILD/CMakeCache.txt"; then
  cmake -S "$ROOT" -B "$BUILD" -DHALMIRET_TEST_TIMEOUT_FACTOR="$ctest_factor"
fi
cmake --build "$BUILD" -j "$JOBS"

LOGS="$BUILD/sanitizer-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
symbolizer=$(command -v "llvm-symbolizer-$CLANG_VERSION")
# allocator_may_return_null: an allocation too large for the sanitizer's allocator fails as it
# would without one (bad_alloc, the new-handler), which the allocation-failure tests expect.
# strip_path_prefix: the objects record "." as their compilation folder, so a source reads
# "./node/page_recycling.cpp" until the prefix goes.
common="log_path=$LOGS/report:external_symbolizer_path=$symbolizer:allocator_may_return_null=1:strip_path_prefix=./"
if [[ $MODE == thread ]]; then
  # second_deadlock_stack: an inversion report shows where each of the two locks was taken.
  export TSAN_OPTIONS="$common:halt_on_error=0:second_deadlock_stack=1:history_size=4:suppressions=$SUPPRESSIONS/thread.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
else
  export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  # print_suppressions=0: a run whose every leak is suppressed writes no report file.
  export LSAN_OPTIONS="suppressions=$SUPPRESSIONS/leak.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export UBSAN_OPTIONS="$common:print_stacktrace=1:halt_on_error=1:suppressions=$SUPPRESSIONS/undefined.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
fi

export QT_QPA_PLATFORM=offscreen
# The tests that open real windows (xcb) need no OpenGL; Mesa's GLX driver, which Qt would load
# for them, keeps allocations from a dlclose'd driver that no stack can name.
export QT_XCB_GL_INTEGRATION=none
if [[ $MODE == thread ]]; then
  # Only the instrumented Qt and LevelDB: Qt's libraries (the binaries' run path has them too, and
  # LevelDB's, which is left to it so that the check below sees the run path work) and plugins.
  export LD_LIBRARY_PATH="$QT_PREFIX/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export QT_PLUGIN_PATH="$QT_PREFIX/plugins"
  unset QT_QPA_PLATFORM_PLUGIN_PATH
  qt_test="$BUILD/bin/test_halmiret_qt"
  # What one window test loads, libraries and plugins alike, must all come from that Qt.
  loaded=$(cd "$BUILD" && LD_DEBUG=libs TSAN_OPTIONS="$TSAN_OPTIONS:log_path=stderr" \
    "$qt_test" PlatformStyleTests 2>&1 >/dev/null | sed -n 's/.*calling init: //p' | sort -u)
  foreign=$(grep -E 'libQt5|/plugins/' <<<"$loaded" | grep -v "^$QT_PREFIX/" || true)
  if [[ -n $foreign || -z $(grep "^$QT_PREFIX/plugins/platforms/" <<<"$loaded") ]]; then
    echo "sanitize.sh: the window's tests load a Qt other than $QT_PREFIX:" >&2
    echo "${foreign:-no platform plugin from it}" >&2
    exit 1
  fi
  leveldb=$(grep 'libleveldb' <<<"$loaded" || true)
  if [[ $leveldb != "$LEVELDB_LIB/"* ]]; then
    echo "sanitize.sh: through their run path the tests load a LevelDB other than the one in" \
      "$LEVELDB_LIB: ${leveldb:-none}" >&2
    exit 1
  fi
fi
status=0
(cd "$BUILD" && ctest --output-on-failure --no-tests=error -j "$TEST_JOBS" "$@") || status=$?

if [[ $MODE == thread ]]; then
  # The planted races, through the same suppressions: each must be reported, its case named in a
  # report beside the frame named here (Qt's own, for all but the first), which a suppression
  # of too wide a Qt frame would hide. A use of a freed object is reported as such, not as a race.
  planted="$BUILD/sanitizer-planted"
  rm -rf "$planted"
  mkdir -p "$planted"
  # Its reports are expected, so they do not set the exit status (exitcode=0); a crash still
  # does (abort_on_error), and so does a failed case. Its temporary folder shows what it leaves.
  mkdir -p "$planted/tmp"
  planted_status=0
  TMPDIR="$planted/tmp" TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$planted/report:exitcode=0:abort_on_error=1" \
    "$qt_test" PlantedRaceTests >"$planted/output" 2>&1 || planted_status=$?
  if ((planted_status != 0)); then
    echo "sanitize.sh: the planted races' binary exited with status $planted_status; its output is in" \
      "$planted/output" >&2
    tail -20 "$planted/output" >&2
    status=1
  fi
  left=$(find "$planted/tmp" -mindepth 1 -maxdepth 1 -printf '%f\n')
  if [[ -n $left ]]; then
    echo "sanitize.sh: the planted races' binary left in its temporary folder: $left" >&2
    status=1
  fi
  for planted_case in "AlertCountModel|AlertCountModel" \
    "ApplicationAskedForWhileItIsDestroyed|QCoreApplication::~QCoreApplication" \
    "SignalsBlockedOnAnotherThreadWhileEventsAreDelivered|QObject::isWindowType" \
    "ObjectDeletedOnAnotherThreadAfterItsEvents|QScopedPointer<QObjectData" \
    "DeleteLaterAfterADeleteOnAnotherThread|QObject::deleteLater" \
    "SignalEmittedWhileTheWindowThreadBlocksSignals|doActivate<false>" \
    "EventsDeliveredWhileTheApplicationIsDestroyed|QApplication::notify" \
    "ConnectionToAnObjectDeletedOnAnotherThread|QObjectPrivate::connectImpl" \
    "GestureManagerMadeWhileAFilterReadsAWorkersWrite|QGestureManager::instance" \
    "ImageConvertedInPlaceWhileAWorkerWritesItsPixels|convert_generic_inplace"; do
    name=${planted_case%%|*}
    frame=${planted_case#*|}
    # One report runs from its warning to the line of "=" that closes it.
    if ! cat "$planted"/report* 2>/dev/null | awk -v name="$name" -v frame="$frame" '
        /WARNING: ThreadSanitizer: (data race|heap-use-after-free)/ { race = 1; named = 0; framed = 0 }
        race && index($0, name) { named = 1 }
        race && index($0, frame) { framed = 1 }
        /^==================$/ { if (race && named && framed) found = 1; race = 0 }
        END { exit !found }'; then
      echo "sanitize.sh: the race planted in src/qt/test/plantedrace_tests.cpp ($name) was not" \
        "reported beside $frame: a suppression in $SUPPRESSIONS/thread.supp hides too much" >&2
      status=1
    fi
  done
fi

reports=("$LOGS"/report*)
if [[ -e ${reports[0]} ]]; then
  echo "sanitize.sh: ${#reports[@]} sanitizer report file(s) in $LOGS:" >&2
  for report in "${reports[@]}"; do
    echo "=== $report" >&2
    head -80 "$report" >&2
  done
  status=1
fi
if ((status == 0)); then
  echo "sanitize.sh: $MODE: every test passed, no sanitizer report"
fi
exit "$status"
