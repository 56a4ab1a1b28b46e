// Block-index walks: GetAncestor from the tip of a 1,000,000-entry chain to random heights,
// the skip-pointer path that every locator, fork-point and retarget lookup takes.

#include <kernel/chain.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

void BenchGetAncestor(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const std::unique_ptr<CBlockIndex[]> chain{new CBlockIndex[n]};
    for (size_t i = 0; i < n; ++i) {
        chain[i].nHeight = static_cast<int>(i);
        chain[i].pprev = i ? &chain[i - 1] : nullptr;
        chain[i].LinkSkipAncestor();
    }
    std::mt19937 rng{1};
    std::vector<int> heights(4096);
    for (int& h : heights) h = static_cast<int>(rng() % n);
    const CBlockIndex& tip = chain[n - 1];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tip.GetAncestor(heights[i++ & 4095]));
    }
}

} // namespace

BENCHMARK(BenchGetAncestor)->Name("GetAncestor/1M")->Arg(1'000'000);
