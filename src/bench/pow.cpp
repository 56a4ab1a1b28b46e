// Work scale and header checks: NextWorkScale at a retarget boundary (an ancestor walk over one
// period and the 256-bit scaling), and the batch proof-of-work check of one 2,000-header message,
// blake2b on one thread and fp8gym on 2 and 8 threads. Headers are built against a limit so easy
// that practically every hash meets it, so the batch checks all of them; a run whose batch fails
// reports an error instead of a figure.

#include <bench/bench_quick.h>
#include <kernel/pow.h>

#include <bench/bench_util.h>
#include <consensus/params.h>
#include <consensus/work/work_kind.h>
#include <crypto/sha256.h>
#include <kernel/chain.h>
#include <primitives/block.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

namespace {

std::vector<CBlockHeader> Headers(uint8_t kind, size_t n)
{
    static const std::string sha = SHA256AutoDetect();
    (void)sha;
    std::vector<CBlockHeader> headers(n);
    for (size_t i = 0; i < n; ++i) {
        CBlockHeader& h = headers[i];
        SetWorkKind(h, kind);
        h.nTime = 1'700'000'000 + static_cast<uint32_t>(i);
        // The largest target a compact value holds: a hash fails only when its top 16 bits are all set.
        h.nBits = 0x2100ffff;
        h.hashPrevBlock.data()[0] = static_cast<unsigned char>(i);
        h.hashPrevBlock.data()[1] = static_cast<unsigned char>(i >> 8);
        h.height = 1000 + static_cast<int32_t>(i);
        h.txcount = 1;
    }
    return headers;
}

void BenchBatch(benchmark::State& state, uint8_t kind)
{
    const Consensus::Params params = EasyPowParams();
    const std::vector<CBlockHeader> headers = Headers(kind, bench::Scaled<size_t>(2000, 20));
    const size_t workers = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        const bool ok = kernel::RunHeaderChecks(headers, workers, [&](const CBlockHeader& h) { return CheckProofOfWork(h, params); });
        if (!ok) {
            state.SkipWithError("a header failed its proof of work");
            return;
        }
    }
    state.counters["headers/s"] =
        benchmark::Counter(static_cast<double>(headers.size() * state.iterations()), benchmark::Counter::kIsRate);
}

void BenchNextWorkScale(benchmark::State& state)
{
    Consensus::Params params = EasyPowParams();
    params.kindUnitTargets.fill(ArithUint256ToBlob(arith_uint256{0x961eb} << 192));
    const int64_t interval = params.RetargetInterval();
    std::deque<CBlockIndex> chain;
    for (int64_t i = 0; i < interval; ++i) {
        CBlockIndex& e = chain.emplace_back();
        e.nHeight = static_cast<int>(i);
        e.nTime = 1'700'000'000 + static_cast<uint32_t>(i) * 500;
        e.m_work_scale = arith_uint256{1} << 100;
        e.pprev = i ? &chain[i - 1] : nullptr;
        e.LinkSkipAncestor();
    }
    const CBlockIndex* last = &chain.back();
    for (auto _ : state) benchmark::DoNotOptimize(NextWorkScale(last, params));
}

} // namespace

BENCHMARK_CAPTURE(BenchBatch, blake2b, Consensus::WORK_KIND_BLAKE2B)
    ->Name("CheckProofOfWorkBatch/2000/blake2b")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BenchBatch, fp8gym, Consensus::WORK_KIND_FP8GYM)
    ->Name("CheckProofOfWorkBatch/2000/fp8gym")
    ->Arg(2)
    ->Arg(8)
    ->Iterations(bench::Iterations(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BenchNextWorkScale)->Name("NextWorkScale");
