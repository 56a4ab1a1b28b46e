// Making an unreadable undo record again for a block that spends the coinbase of block 1, with
// hundreds of blocks of tens of megabytes below it: the longest time the main lock is held while
// the walk down to that coin runs, once with the caller holding the lock throughout (the start-up
// check) and once with it free (an activation, a reordering, an invalidation).

#include <bench/bench_quick.h>
#include <bench/lock_probe.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>
#include <validation.h>
#include <validation_disconnect.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using test_chain::ActivationNode;
using test_chain::ChainBuilder;

/** A chain whose last block spends the coinbase of block 1, with blocks of a 2,000-output
 *  transaction each in between (62 kB a block). */
struct DeepOrigin {
    ChainBuilder builder;
    std::unique_ptr<ActivationNode> node;
    CBlock spender;
    CBlockIndex* entry{nullptr};

    explicit DeepOrigin(int fillers)
    {
        std::vector<CBlock> blocks = builder.Grow(101);
        const test_chain::WalletCoin deep = builder.TakeCoin();
        for (int i = 0; i < fillers; ++i) {
            blocks.push_back(builder.MakeBlock(builder.Tip(), {builder.Split(builder.TakeCoin(), 2000, 100000)}));
            builder.Add(blocks.back());
        }
        spender = builder.MakeBlock(builder.Tip(), {builder.Split(deep, 2, 5000)});
        builder.Add(spender);
        blocks.push_back(spender);
        node = std::make_unique<ActivationNode>(builder.Params(),
                                                test_chain::ActivationNodeOptions{.check_block_index = 0});
        test_chain::ProcessAll(*node, blocks);
        entry = node->Entry(spender);
    }
};

DeepOrigin& Fixture()
{
    static DeepOrigin fixture{bench::Scaled(600, 20)};
    return fixture;
}

void LockHeldThroughout(benchmark::State& state)
{
    DeepOrigin& f = Fixture();
    for (auto _ : state) {
        LockHoldProbe probe{::cs_main};
        UndoRemake remade;
        {
            LOCK(::cs_main);
            remade = RemakeBlockUndo(f.node->State(), *f.entry, &f.spender);
        }
        const auto longest = probe.Stop();
        if (remade != UndoRemake::MADE) state.SkipWithError("the record was not made");
        state.SetIterationTime(std::chrono::duration<double>(longest).count());
    }
}

void LockFree(benchmark::State& state)
{
    DeepOrigin& f = Fixture();
    for (auto _ : state) {
        LockHoldProbe probe{::cs_main};
        const UndoRemake remade = RemakeBlockUndoUnlocked(f.node->State(), *f.entry);
        const auto longest = probe.Stop();
        if (remade != UndoRemake::MADE) state.SkipWithError("the record was not made");
        state.SetIterationTime(std::chrono::duration<double>(longest).count());
    }
}

} // namespace

BENCHMARK(LockHeldThroughout)
    ->Name("UndoRemake/deepOrigin/lockHeldThroughout")
    ->UseManualTime()
    ->Iterations(bench::Iterations(5))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LockFree)
    ->Name("UndoRemake/deepOrigin/lockFree")
    ->UseManualTime()
    ->Iterations(bench::Iterations(5))
    ->Unit(benchmark::kMillisecond);
