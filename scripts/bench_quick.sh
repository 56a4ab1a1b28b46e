#!/usr/bin/env bash
# Runs every benchmark of build/bin/bench_halmiret once, in its quick mode (the smallest sizes, one
# iteration, small fixtures: see src/bench/bench_quick.h), and fails when the run aborts, a
# benchmark reports an error, or a benchmark leaves a file behind in the scratch places they use.
# The figures mean nothing; the run shows that every benchmark still works, in about a minute on
# two cores. Extra arguments go to bench_halmiret (e.g. --benchmark_filter=WalletDB).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=${BENCH:-$ROOT/build/bin/bench_halmiret}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Files of a temporary directory land in one of the run's own, which must be empty afterwards.
# The fixed scratch places are shared with other users and runs, so only what this run made there
# counts: the benchmarks name those directories after their process id. The window's benchmarks
# get a runtime directory as a desktop session gives one; without it Qt makes one in the
# temporary directory.
mkdir "$work/tmp"
mkdir -m 700 "$work/runtime"

status=0
# The small shell notes its own process id, which the benchmark binary keeps as it replaces it.
HALMIRET_BENCH_QUICK=1 TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/runtime" bash -c 'echo $$ >"$0" && exec "$@"' \
  "$work/pid" "$BENCH" --benchmark_out="$work/out.json" --benchmark_out_format=json "$@" >"$work/console" 2>&1 ||
  status=$?
pid=$(<"$work/pid")
if ((status != 0)); then
  tail -n 30 "$work/console"
  echo "bench_quick.sh: bench_halmiret exited with status $status" >&2
fi

python3 - "$work/out.json" <<'EOF' || status=1
import json, sys
try:
    runs = json.load(open(sys.argv[1]))["benchmarks"]
except (OSError, ValueError, KeyError) as e:
    sys.exit(f"bench_quick.sh: no complete report ({e})")
failed = [r for r in runs if r.get("error_occurred")]
for r in failed:
    print(f"bench_quick.sh: {r['name']}: {r.get('error_message', '')}", file=sys.stderr)
print(f"Quick benchmarks: {len(runs)} ran, {len(failed)} reported an error")
sys.exit(1 if failed else 0)
EOF

left=$(find /dev/shm /tmp /var/tmp -maxdepth 1 -name "halmiret_bench_*_${pid}_*" 2>/dev/null | sort)
if [[ -n $left || -n $(ls -A "$work/tmp") ]]; then
  echo "bench_quick.sh: benchmarks left files behind:" >&2
  printf '%s\n' $left >&2
  ls -A "$work/tmp" >&2
  status=1
fi
exit "$status"
