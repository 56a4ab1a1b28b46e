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
# The load average every 5 s while the tests run, and each test's time, for the report below.
mkdir -p Testing
loads=Testing/load-samples.txt
(while :; do echo "$(date +%s) $(cut -d' ' -f1 /proc/loadavg)"; sleep 5; done) >"$loads" &
sampler=$!
trap 'kill "$sampler" 2>/dev/null || true' EXIT
TIMEFORMAT='Tests took %1lR'
time ctest --output-on-failure --no-tests=error -j "${JOBS:-$(nproc)}" --output-junit Testing/junit.xml ||
  status=$?
kill "$sampler" 2>/dev/null || true
# The tests that took more than half their time limit: the ones a busier or smaller machine fails
# next. A test without a limit always fails here. HALMIRET_SLOW_TESTS_FAIL=1 (CI sets it) also
# fails a run where such a test was slow while the load stayed below the number of processors;
# slowness on a busy machine is only reported.
slow=()
[[ ${HALMIRET_SLOW_TESTS_FAIL:-} == 1 ]] && slow=(--fail-when-idle)
"$ROOT/scripts/slow_tests.py" "$ROOT/build" Testing/junit.xml "$loads" "${slow[@]}" || status=1
exit "$status"
