#!/usr/bin/env bash
# Runs the fuzz targets with libFuzzer and the address and undefined-behaviour sanitizers.
#   scripts/fuzz.sh [TARGET|all] [SECONDS]      (default: all targets, 60 seconds each)
# Builds build-fuzz/ with Debian's clang (installed when missing), then runs each target for the
# given time on one core, starting from its committed seeds (src/test/fuzz/corpus/<target>/; new
# inputs go to build-fuzz/corpus/<target>/, never into the tree). Stops at the first crash, leak,
# timeout or out-of-memory (over 2 GB) and prints where the input that caused it is; otherwise
# prints each target's executions per second and peak memory. JOBS sets the build's parallelism.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TARGET=${1:-all}
SECONDS_EACH=${2:-60}
BUILD="$ROOT/build-fuzz"
CORPUS="$ROOT/src/test/fuzz/corpus"
CLANG_VERSION=${CLANG_VERSION:-14}

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/install-clang.sh" "$CLANG_VERSION"

source "$ROOT/scripts/ccache_env.sh"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The window's targets (console command line, payment URIs and requests) are built when Qt's
# development files are present; FUZZ_QT=0 leaves the window's library out (a sixth of the build).
if [[ -z ${FUZZ_QT:-} ]]; then
  FUZZ_QT=0
  if pkg-config --exists Qt5Widgets 2>/dev/null; then FUZZ_QT=1; fi
fi
only=()
if [[ $FUZZ_QT != 1 ]]; then
  # The folder list of src/CMakeLists.txt (set(HALMIRET_FOLDERS ...), over one or more lines).
  folders=$(awk '/set\(HALMIRET_FOLDERS/ {f = 1} f {print} f && /\)/ {exit}' "$ROOT/src/CMakeLists.txt" |
            sed 's/.*HALMIRET_FOLDERS//; s/).*//' | tr -s ' \t' '\n' | grep -vx 'qt' | grep -v '^$' | paste -sd';')
  groups=$(cd "$ROOT/src" && ls ./*.cmake | sed 's|^\./||; s|\.cmake$||' | paste -sd';')
  [[ -n $folders ]] && only=(-DHALMIRET_ONLY="$folders;$groups")
fi
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALMIRET_FUZZ=ON \
    -DCMAKE_C_COMPILER="clang-$CLANG_VERSION" -DCMAKE_CXX_COMPILER="clang++-$CLANG_VERSION" \
    -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld" "${only[@]}" "${launcher[@]}"
fi
cmake --build "$BUILD" --target fuzz -j "${JOBS:-4}"

if [[ $TARGET == all ]]; then
  mapfile -t targets < <(env -u FUZZ "$BUILD/bin/fuzz" 2>/dev/null || true)
else
  targets=("$TARGET")
fi
((${#targets[@]})) || { echo "fuzz.sh: no targets" >&2; exit 1; }

# Debian's libFuzzer 14 frees with free() what it allocated with new while reading the seeds,
# which the mismatch check would report as the first finding of every run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:alloc_dealloc_mismatch=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$BUILD/crashes"
# The file readers' targets write each input to a file, and wallet_dump a new database: in memory
# where there is a memory file system, which also spares the disk.
if [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
# The largest input of each target: what the protocol or the file allows, so that the code
# refusing too many entries or too large a size is reached (libFuzzer's default is 4,096 bytes).
# A peer message's frame holds up to 4 MB, a block file record as much; a headers message of
# 2,000 headers about 340 kB. The wire targets repeat a piece of the input to make a large message,
# and tor_control to make a reply of up to 1 MB, so their inputs stay small.
MaxLen() {
  case $1 in
    p2p_wire_*) echo 200000 ;;
    p2p_headers | headers_presync | block_header | locator) echo 400000 ;;
    p2p_* | transport | tx_block | block_file | block_records | compact_block | mempool_dat | utxo_snapshot | snapshot_load | peers_dat) echo 4000000 ;;
    v2_handshake | tor_control) echo 65536 ;;
    jsonrpc_request | rpc_import_request | json | psbt | banlist_json | settings_json | fee_estimates | undo_records) echo 1000000 ;;
    block_filter | index_records | bloom_filter | asmap | wallet_dump | wallet_records | wallet_legacy_reader | key_dump | signer_answer) echo 100000 ;;
    mldsa_merge) echo 65536 ;;
    combine_raw) echo 65536 ;;
    signer_setup) echo 100000 ;;
    *) echo 16384 ;;
  esac
}
# libFuzzer's check for a leak after each input: an input that ends with more allocations than
# frees is run again and then the whole heap is scanned, until a thousand such inputs made it give
# up. config_file and rwconfig_rewrite keep the values they read in one options manager for many
# inputs (registering the options costs more than reading a file), so nearly every input grows it,
# and those re-runs and scans were nine tenths of config_file's time and four fifths of
# rwconfig_rewrite's. It is left to LeakSanitizer's check at exit, which still reports memory
# that nothing can reach. The targets that keep a node across inputs (its block
# index, its peers' state, its address book) grow it with most inputs by design, and those re-runs
# were a twelfth of the time of the wire targets. Every other target, run with and without the
# check side by side, is as fast either way within the noise of a busy machine: none keeps enough
# state for the scans to matter, so each keeps the check after every input.
LeakFlags() {
  case $1 in
    config_file | rwconfig_rewrite | p2p_wire_*) echo -detect_leaks=0 ;;
  esac
}
# libFuzzer's default (entropic) schedule counts, after every input, each feature the input reached
# in a table of two million entries; an input that runs a node (a peer manager and its chain state)
# reaches a great many, and those scattered updates were a sixth to a fifth of the wire targets'
# time (every input pays them, whatever it finds). p2p_wire_relay runs half again as fast with the
# plain schedule, which picks the inputs to mutate by their age in the corpus alone; for the other
# peer targets it was no faster over a minute, and at times much slower, so they keep the default.
# The inputs of the other two wire targets cost from a fraction of a millisecond (a few headers, a
# short message) to tens of milliseconds (a full batch of 2,000 headers, a frame of megabytes), and
# the large ones, which often reach something new, made up a third of the header-chain corpus and
# three quarters of its time. Scaled by each input's execution time, the default schedule gives an
# input taking over ten times the average a thirtieth of the weight of one taking under a quarter
# of it: those targets ran one and a half to two and a half times as many inputs a second, and
# still a full batch of headers every second or so and a block over its limit every few seconds.
# After a minute the header-chain target had reached more; the wire-headers one a per cent or two
# fewer edges (the same functions: the slow proof-of-work kinds, the limits), a price for running
# twice the inputs.
ScheduleFlags() {
  case $1 in
    p2p_wire_relay) echo -entropic=0 ;;
    p2p_wire_header_chain | p2p_wire_headers) echo -entropic_scale_per_exec_time=1 ;;
  esac
}
printf '%-26s %12s %12s %10s\n' target runs exec/s peak_MB
for target in "${targets[@]}"; do
  work="$BUILD/corpus/$target"
  mkdir -p "$work"
  seeds=()
  [[ -d "$CORPUS/$target" ]] && seeds=("$CORPUS/$target")
  log="$BUILD/crashes/$target.log"
  status=0
  FUZZ="$target" "$BUILD/bin/fuzz" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=10 \
    -max_len="$(MaxLen "$target")" $(LeakFlags "$target") $(ScheduleFlags "$target") \
    -print_final_stats=1 -artifact_prefix="$BUILD/crashes/$target-" \
    "$work" "${seeds[@]}" >"$log" 2>&1 || status=$?
  if ((status != 0)); then
    echo "fuzz.sh: $target failed (exit $status); log: $log" >&2
    grep -E "^==[0-9]+==|SUMMARY|Test unit written to|runtime error" "$log" | head -20 >&2 || true
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  printf '%-26s %12s %12s %10s\n' "$target" "${runs:-?}" "${rate:-?}" "${peak:-?}"
done
