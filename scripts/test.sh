#!/usr/bin/env bash
# Installs what is missing, builds everything, runs every benchmark once in its quick mode, and
# runs every test. Exits non-zero on any failure.
# Says how long the build and the tests took: wall-clock, and for the build also the processor
# time of every compiler and linker it ran (user + system), the figure that tells how long a
# machine with fewer cores will take.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

TIMEFORMAT='Build took %1lR (processor time: %1lU user, %1lS system)'
time "$ROOT/scripts/build.sh"

export QT_QPA_PLATFORM=offscreen
status=0
# Every benchmark once, small: one that aborts, throws or leaves files behind fails here and not
# first in the hands of whoever measures with it.
TIMEFORMAT='Quick benchmarks took %1lR'
time "$ROOT/scripts/bench_quick.sh" || status=1
cd "$ROOT/build"
TIMEFORMAT='Tests took %1lR'
time ctest --output-on-failure --no-tests=error -j "${JOBS:-$(nproc)}" || status=$?
exit "$status"
