// NodeSync/1000regtest: a fresh node connects over loopback (encrypted transport) to a node that
// holds 1,000 regtest blocks of every active work kind in turn (blake2b, sha256d, fp8gym,
// poseidon2), and is timed from the connection until both have the same tip and chain work: the
// header sync, the block download and the connection of every block.
//
// The chain is mined once per process (fp8gym blocks dominate that cost; it is reported as the
// counter "mine_s") and stored on the serving node before each timed run.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <test/util/chain_builder.h>
#include <test/util/net.h>
#include <test/util/node_fixture.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

const int BLOCKS{bench::Scaled(1000, 20)};

struct MinedChain {
    std::vector<CBlock> blocks;
    double seconds{0};
};

const MinedChain& Chain()
{
    static const MinedChain chain = [] {
        MinedChain out;
        const auto start = std::chrono::steady_clock::now();
        test_chain::ChainBuilder builder;
        for (int i = 0; i < BLOCKS; ++i) {
            const test_chain::BlockOptions options{.time_step = 1, .work_kind = static_cast<uint8_t>(i % 4)};
            for (CBlock& block : builder.Grow(1, options)) out.blocks.push_back(std::move(block));
        }
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return out;
    }();
    return chain;
}

bool Store(test::NodeFixture& f, const std::vector<CBlock>& blocks)
{
    for (const CBlock& block : blocks) {
        bool new_block{false};
        if (!f.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true,
                                          /*min_pow_checked=*/true, &new_block)) {
            return false;
        }
    }
    LOCK(cs_main);
    return f.Chainman().ActiveChain().Height() == static_cast<int>(blocks.size());
}

bool Synced(test::NodeFixture& a, test::NodeFixture& b)
{
    LOCK(cs_main);
    const CBlockIndex* tip_a = a.Chainman().ActiveChain().Tip();
    const CBlockIndex* tip_b = b.Chainman().ActiveChain().Tip();
    return tip_a->GetBlockHash() == tip_b->GetBlockHash() && tip_a->nChainWork == tip_b->nChainWork;
}

void NodeSync1000Regtest(benchmark::State& state)
{
    EnsureBenchEccStarted();
    ChooseChainParams(ChainType::REGTEST);
    const MinedChain& chain = Chain();
    // Out of the initial download once synced: the last block is a minute old.
    SetMockTime(std::chrono::seconds{chain.blocks.back().nTime + 60});
    for (auto _ : state) {
        state.PauseTiming();
        // Both peer managers hear of what their node validates, as in a running node.
        const test::NodeFixtureOptions options{.validation_signals = true};
        auto a = std::make_unique<test::NodeFixture>(options);
        auto b = std::make_unique<test::NodeFixture>(options);
        const uint16_t port = test::FreeLoopbackPort();
        if (!Store(*a, chain.blocks) || !a->Start(port) || !b->Start(0)) {
            state.SkipWithError("the serving node could not be set up");
            break;
        }
        state.ResumeTiming();

        CNode* out = b->ConnectTo(LookupNumericService("127.0.0.1", port), ConnectionType::OUTBOUND_FULL_RELAY);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds{120};
        bool synced{false};
        while (out && !(synced = Synced(*a, *b)) && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }

        state.PauseTiming();
        b.reset();
        a.reset();
        state.ResumeTiming();
        if (!synced) {
            state.SkipWithError("the nodes did not sync within two minutes");
            break;
        }
    }
    SetMockTime(std::chrono::seconds{0});
    state.counters["blocks"] = BLOCKS;
    state.counters["mine_s"] = chain.seconds;
}
BENCHMARK(NodeSync1000Regtest)
    ->Name("NodeSync/1000regtest")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::Iterations(3));

} // namespace
