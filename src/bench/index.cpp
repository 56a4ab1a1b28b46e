// Index build rate: a full sync of each index over a stored chain of 5,000 blocks of 200
// transactions (each a P2WPKH-shaped spend of an output of the previous block), beside reading
// and decoding the same blocks and undo data, which is the floor every index sync pays. The
// indexes get the database caches the start-up gives them with the default budget.
//
// The chain is written straight into the block and undo files and made the active chain without
// validation (the transactions carry no signatures): the indexes read exactly what a validated
// chain would have left on disk.

#include <bench/bench_quick.h>
#include <bench/bench_util.h>
#include <bench/stored_chain.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/undo.h>
#include <node/warnings.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

const int CHAIN_BLOCKS{bench::Scaled(5000, 30)};
const int TXS_PER_BLOCK{bench::Scaled(200, 10)};

using bench::StoredChain;

StoredChain& Chain()
{
    static StoredChain chain{CHAIN_BLOCKS, TXS_PER_BLOCK};
    return chain;
}

void ReadBlocks(benchmark::State& state)
{
    StoredChain& chain = Chain();
    const node::BlockManager& blockman = chain.Chainman().m_blockman;
    std::vector<const CBlockIndex*> entries;
    {
        LOCK(::cs_main);
        for (const CBlockIndex* b = chain.Chainman().ActiveChain().Tip(); b; b = b->pprev) entries.push_back(b);
    }
    for (auto _ : state) {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            CBlock block;
            if (!blockman.ReadBlock(block, **it)) std::abort();
            CBlockUndo undo;
            if ((*it)->nHeight > 0 && !blockman.ReadBlockUndo(undo, **it)) std::abort();
            benchmark::DoNotOptimize(block);
            benchmark::DoNotOptimize(undo);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries.size()));
}

/** Syncs a freshly wiped index from the genesis block to the tip. */
template <typename MakeIndex>
void SyncIndex(benchmark::State& state, MakeIndex make_index)
{
    StoredChain& chain = Chain();
    for (auto _ : state) {
        auto index = make_index(interfaces::MakeChainInterface(chain.Node()));
        if (!index->Init() || !index->StartBackgroundSync()) std::abort();
        while (!index->BlockUntilSyncedToCurrentChain()) std::this_thread::sleep_for(std::chrono::milliseconds{1});
        index->Interrupt();
        index->Stop();
        state.PauseTiming();
        index.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (CHAIN_BLOCKS + 1));
}

void TxIndexSync(benchmark::State& state)
{
    SyncIndex(state, [](std::unique_ptr<interfaces::Chain> c) {
        return std::make_unique<TxIndex>(std::move(c), 58'982'400, /*f_memory=*/false, /*f_wipe=*/true);
    });
}

void BlockFilterIndexSync(benchmark::State& state)
{
    SyncIndex(state, [](std::unique_ptr<interfaces::Chain> c) {
        return std::make_unique<BlockFilterIndex>(std::move(c), BlockFilterType::BASIC, 51'609'600, /*f_memory=*/false,
                                                  /*f_wipe=*/true);
    });
}

void CoinStatsIndexSync(benchmark::State& state)
{
    SyncIndex(state, [](std::unique_ptr<interfaces::Chain> c) {
        return std::make_unique<CoinStatsIndex>(std::move(c), 0, /*f_memory=*/false, /*f_wipe=*/true);
    });
}

} // namespace

BENCHMARK(ReadBlocks)->Name("ReadBlocks/5000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TxIndexSync)->Name("IndexSync/txindex5000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BlockFilterIndexSync)->Name("IndexSync/blockfilter5000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CoinStatsIndexSync)->Name("IndexSync/coinstats5000")->Unit(benchmark::kMillisecond)->UseRealTime();
