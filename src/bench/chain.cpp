// Block-index walks: GetAncestor from the tip of a 1,000,000-entry chain to random heights,
// the skip-pointer path that every locator, fork-point and retarget lookup takes. Measured twice:
// on entries linked one after the other in one array, and on the entries of a block manager,
// created and linked the way headers arrive in a running node.

#include <bench/bench_quick.h>
#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

void WalkToRandomHeights(benchmark::State& state, const CBlockIndex& tip)
{
    std::mt19937 rng{1};
    std::vector<int> heights(4096);
    for (int& h : heights) h = static_cast<int>(rng() % (static_cast<unsigned>(tip.nHeight) + 1));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tip.GetAncestor(heights[i++ & 4095]));
    }
}

void BenchGetAncestor(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const std::unique_ptr<CBlockIndex[]> chain{new CBlockIndex[n]};
    for (size_t i = 0; i < n; ++i) {
        chain[i].nHeight = static_cast<int>(i);
        chain[i].pprev = i ? &chain[i - 1] : nullptr;
        chain[i].LinkSkipAncestor();
    }
    WalkToRandomHeights(state, chain[n - 1]);
}

void BenchGetAncestorBlockManager(benchmark::State& state)
{
    std::string pattern = (fs::temp_directory_path() / "halmiret_bench_XXXXXX").native();
    if (!::mkdtemp(pattern.data())) std::abort();
    const fs::path dir{pattern};
    {
        const auto params = MakeRegTestParams({});
        kernel::Notifications notifications;
        util::SignalInterrupt interrupt;
        node::BlockManager blockman{interrupt, node::BlockManager::Options{
            .chainparams = *params, .blocks_dir = dir, .notifications = notifications}};
        LOCK(::cs_main);
        CBlockIndex* best = nullptr;
        CBlockHeader header = params->GenesisBlock().GetBlockHeader();
        const CBlockIndex* tip = blockman.InsertHeader(header, best);
        for (int64_t i = 1; i < state.range(0); ++i) {
            header.hashPrevBlock = tip->GetBlockHash();
            ++header.nTime;
            tip = blockman.InsertHeader(header, best);
        }
        WalkToRandomHeights(state, *tip);
    }
    fs::remove_all(dir);
}

} // namespace

BENCHMARK(BenchGetAncestor)->Name("GetAncestor/1M")->Arg(bench::Scaled<int64_t>(1'000'000, 1'000));
BENCHMARK(BenchGetAncestorBlockManager)
    ->Name("GetAncestor/1M/blockmanager")
    ->Arg(bench::Scaled<int64_t>(1'000'000, 1'000));
