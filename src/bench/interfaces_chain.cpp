// The chain interface's costs beside the node calls it wraps: a block lookup filling every cheap
// field, a coin lookup of 1,000 outpoints (peer: node::FindCoins), the fan-out of one connected
// block of 2,000 transactions to 10 wallet-like receivers (peer: the same receivers as plain
// validation subscribers), and 6,000 scripts matched against one block's basic filter.
//
// The node is a regtest node that validated a chain of 103 blocks, one of them carrying a
// transaction of 2,000 outputs to distinct scripts, so that its filter has the size of a busy
// block's.

#include <blockfilter.h>
#include <coins/coin.h>
#include <common/args.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <kernel/chain.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <node/warnings.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>
#include <test/util/index_node.h>
#include <test/util/tempdir.h>
#include <util/random.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

// Each benchmark builds its own BenchNode, prepares its input outside the timing loop and then
// repeats one call on the chain interface, or on the node code beneath it. The builder makes the
// blocks, the activation node validates them, and the interface reads the result through a
// NodeContext that points into that node. The two coin benchmarks take the same outpoints, and the
// two notification benchmarks the same block and scan, so that a pair differs by the interface
// layer. A failed check aborts the process instead of reporting a figure.
constexpr size_t BUSY_BLOCK_OUTPUTS{2000};

/** The regtest node with its chain interface; the context borrows the node's components. */
struct BenchNode {
    test_chain::ChainBuilder builder;
    std::vector<CBlock> blocks;
    test::TempDir dir;
    ArgsManager args;
    std::unique_ptr<test_chain::ActivationNode> node;
    node::NodeContext context;
    std::unique_ptr<interfaces::Chain> chain;

    BenchNode()
    {
        // These 101 blocks take indexes 0 to 100, which puts the busy block at index 101, where
        // Busy() expects it.
        blocks = builder.Grow(101);
        // Every output to a script of its own, so that the filter holds 2,000 elements.
        const test_chain::WalletCoin coin = builder.TakeCoin();
        std::vector<CTxOut> outputs;
        for (size_t i = 0; i < BUSY_BLOCK_OUTPUTS; ++i) {
            std::vector<unsigned char> script(22, 0);
            // The script becomes 0x00 0x14 plus 20 bytes, the shape of a P2WPKH output. The low
            // two bytes of i make it unique: i = 1999 is 0x07CF and gives script[2] = 0xCF and
            // script[3] = 0x07.
            script[1] = 0x14;
            script[2] = static_cast<unsigned char>(i);
            script[3] = static_cast<unsigned char>(i >> 8);
            // 100,000 units stay behind as the fee, along with what the integer division drops, so
            // the outputs cannot add up to more than the coin.
            outputs.emplace_back((coin.out.nValue - 100'000) / static_cast<CAmount>(BUSY_BLOCK_OUTPUTS),
                                 CScript(script.begin(), script.end()));
        }
        const CBlock busy = builder.MakeBlock(builder.Tip(), {builder.Spend({coin}, outputs)});
        builder.Add(busy);
        blocks.push_back(busy);
        for (const CBlock& block : builder.Grow(1)) blocks.push_back(block);

        node = std::make_unique<test_chain::ActivationNode>(
            builder.Params(), test_chain::ActivationNodeOptions{.with_signals = true, .with_mempool = true, .check_block_index = 0});
        for (const CBlock& block : blocks) {
            if (!node->Process(block)) std::abort();
        }
        node->SyncQueue();
        args.AddArg("-datadir", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        args.ForceSetValue("-datadir", fs::PathToString(dir.path()));
        args.SetActiveNetwork("regtest");
        context.args = &args;
        // The node owns these three objects and the context's smart pointers just borrow them, so
        // the destructor has to release each one or it would be deleted twice. The warnings object
        // below belongs to the context itself.
        context.chainman.reset(&node->Chainman());
        context.mempool.reset(node->Mempool());
        context.validation_signals.reset(node->Signals());
        context.warnings = std::make_unique<node::Warnings>();
        chain = interfaces::MakeChainInterface(context);
    }
    ~BenchNode()
    {
        // The interface goes first, while the context it works on is still filled. The release
        // calls then drop the borrowed pointers without deleting, which is left to node.
        chain.reset();
        (void)context.chainman.release();
        (void)context.mempool.release();
        (void)context.validation_signals.release();
    }

    const CBlockIndex* Active(int height)
    {
        // The lock covers just the lookup; the entry may be used afterwards because block index
        // entries live as long as the chainstate manager. A height beyond the tip gives null, so
        // callers ask for heights that exist.
        LOCK(::cs_main);
        return node->Chainman().ActiveChain()[height];
    }
    /** The block of 2,000 outputs. */
    const CBlock& Busy() const { return blocks[101]; }
};

void FindBlockFull(benchmark::State& state)
{
    BenchNode bench;
    const uint256 hash = bench.Active(50)->GetBlockHash();
    uint256 found_hash, next_hash;
    int height{0};
    int64_t time{0}, max_time{0}, mtp{0};
    bool in_active{false};
    CBlockLocator locator;
    interfaces::FoundBlock next;
    // Requests nest: next asks for the hash of the following block, and request hangs it on the
    // block being looked up.
    next.hash(next_hash);
    interfaces::FoundBlock request;
    request.hash(found_hash).height(height).time(time).maxTime(max_time).mtpTime(mtp).inActiveChain(in_active)
        .locator(locator).nextBlock(next);
    for (auto _ : state) {
        if (!bench.chain->findBlock(hash, request)) std::abort();
        benchmark::DoNotOptimize(locator.vHave.data());
    }
}

uint256 RandomHash(FastRandomContext& rng)
{
    uint256 hash;
    for (auto& byte : hash) byte = static_cast<unsigned char>(rng.randbits(8));
    return hash;
}

/** 1,000 outpoints: chain coins, outputs of the busy block, and ones nobody has. */
std::map<COutPoint, Coin> ThousandOutpoints(const BenchNode& bench)
{
    std::map<COutPoint, Coin> coins;
    for (size_t i = 0; i < 100; ++i) coins.emplace(COutPoint{bench.blocks[i].vtx[0]->GetHash(), 0}, Coin{});
    const Txid busy = bench.Busy().vtx[1]->GetHash();
    // Runs until the map holds 900 entries, so i goes from 0 to 799 and takes 800 of the busy
    // block's outputs on top of the 100 above.
    for (uint32_t i = 0; coins.size() < 900; ++i) coins.emplace(COutPoint{busy, i}, Coin{});
    FastRandomContext rng{/*deterministic=*/true};
    while (coins.size() < 1000) coins.emplace(COutPoint{Txid::FromUint256(RandomHash(rng)), 0}, Coin{});
    return coins;
}

void FillCoins1000(benchmark::State& state)
{
    BenchNode bench;
    std::map<COutPoint, Coin> coins = ThousandOutpoints(bench);
    for (auto _ : state) {
        bench.chain->fillCoins(coins);
        benchmark::DoNotOptimize(coins.begin()->second.out.nValue);
    }
}

void FindCoinsDirect1000(benchmark::State& state)
{
    BenchNode bench;
    std::map<COutPoint, Coin> coins = ThousandOutpoints(bench);
    for (auto _ : state) {
        node::FindCoins(bench.context, coins);
        benchmark::DoNotOptimize(coins.begin()->second.out.nValue);
    }
}

/** What a wallet does with a connected block at the least: look at every output. */
uint64_t Scan(const CBlock& block)
{
    uint64_t outputs{0};
    for (const CTransactionRef& tx : block.vtx) {
        // Adds one for each output with a non-empty script, which forces a read of every output
        // and gives a total the callers can check.
        for (const CTxOut& out : tx->vout) outputs += out.scriptPubKey.size() > 0;
    }
    return outputs;
}

class WalletLike final : public interfaces::Chain::Notifications
{
public:
    // Atomic, so that callbacks may run on another thread than the one reading the total; relaxed
    // order is enough for a plain sum read after a sync.
    std::atomic<uint64_t> seen{0};
    void blockConnected(ChainstateRole, const interfaces::BlockInfo& block) override
    {
        seen.fetch_add(Scan(*block.data), std::memory_order_relaxed);
    }
};

class PlainSubscriber final : public CValidationInterface
{
public:
    std::atomic<uint64_t> seen{0};

protected:
    void BlockConnected(ChainstateRole, const std::shared_ptr<const CBlock>& block, const CBlockIndex*) override
    {
        seen.fetch_add(Scan(*block), std::memory_order_relaxed);
    }
};

/** A block of 2,000 one-input, two-output transactions; nothing validates it. */
std::shared_ptr<const CBlock> Block2000(const BenchNode& bench)
{
    auto block = std::make_shared<CBlock>(bench.Busy());
    // Keeps the busy block's header and first transaction and drops the large spend, so the block
    // hash still belongs to the index entry at height 102.
    block->vtx.resize(1);
    FastRandomContext rng{/*deterministic=*/true};
    for (int i = 0; i < 2000; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(RandomHash(rng)), 0});
        for (int o = 0; o < 2; ++o) mtx.vout.emplace_back(1'000, bench.builder.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH));
        block->vtx.push_back(MakeTransactionRef(std::move(mtx)));
    }
    return block;
}

void NotifyChainClients(benchmark::State& state)
{
    BenchNode bench;
    const std::shared_ptr<const CBlock> block = Block2000(bench);
    const CBlockIndex* index = bench.Active(102);
    std::vector<std::shared_ptr<WalletLike>> wallets;
    std::vector<std::unique_ptr<interfaces::Handler>> handlers;
    for (int i = 0; i < 10; ++i) {
        wallets.push_back(std::make_shared<WalletLike>());
        handlers.push_back(bench.chain->subscribeNotifications(wallets.back()));
    }
    ValidationSignals& signals = *bench.context.validation_signals;
    for (auto _ : state) {
        signals.BlockConnected(ChainstateRole::NORMAL, block, index);
        // Waits for delivery. Without it the loop would time little more than the queueing, and
        // the total checked below could be read too early.
        bench.chain->syncNotifications();
    }
    // The last wallet must have counted every output once per iteration; a lost or repeated
    // notification aborts.
    if (wallets[9]->seen.load() != static_cast<uint64_t>(state.iterations()) * Scan(*block)) std::abort();
    handlers.clear();
}

void NotifyPlainSubscribers(benchmark::State& state)
{
    BenchNode bench;
    const std::shared_ptr<const CBlock> block = Block2000(bench);
    const CBlockIndex* index = bench.Active(102);
    std::vector<std::shared_ptr<PlainSubscriber>> subscribers;
    ValidationSignals& signals = *bench.context.validation_signals;
    for (int i = 0; i < 10; ++i) {
        subscribers.push_back(std::make_shared<PlainSubscriber>());
        signals.RegisterSharedInterface(subscribers.back());
    }
    for (auto _ : state) {
        signals.BlockConnected(ChainstateRole::NORMAL, block, index);
        signals.SyncWithValidationInterfaceQueue();
    }
    if (subscribers[9]->seen.load() != static_cast<uint64_t>(state.iterations()) * Scan(*block)) std::abort();
    // No handler object ends these registrations, so each is undone by hand before the node is
    // torn down.
    for (const auto& subscriber : subscribers) signals.UnregisterSharedInterface(subscriber);
}

void FilterMatch6000(benchmark::State& state)
{
    BenchNode bench;
    // The index lives in a global registry and its factory captures bench by reference, so it has
    // to be cleared before bench goes out of scope.
    if (!InitBlockFilterIndex([&bench] { return interfaces::MakeChainInterface(bench.context); }, BlockFilterType::BASIC,
                              1 << 20, /*f_memory=*/true)) {
        std::abort();
    }
    BlockFilterIndex& index = *GetBlockFilterIndex(BlockFilterType::BASIC);
    if (!index.Init() || !index.StartBackgroundSync()) std::abort();
    // The busy block's filter has to exist before the loop; a lookup without it gives an empty
    // optional, which aborts.
    test_chain::WaitForSync(index);

    // Scripts of the wallet's shape that the block does not pay: every element is compared.
    FastRandomContext rng{/*deterministic=*/true};
    FilterElementSet scripts;
    while (scripts.size() < 6000) {
        std::vector<unsigned char> script(22);
        script[0] = 0x00;
        script[1] = 0x14;
        for (size_t i = 2; i < script.size(); ++i) script[i] = static_cast<unsigned char>(rng.randbits(8));
        scripts.insert(std::move(script));
    }
    const uint256 busy = bench.Busy().GetHash();
    for (auto _ : state) {
        // A match is possible although the block pays none of the scripts, since the filter is
        // probabilistic; the loop therefore rejects just a missing answer.
        const std::optional<bool> match = bench.chain->filterMatchesAnyScript(BlockFilterType::BASIC, busy, scripts);
        if (!match) std::abort();
        benchmark::DoNotOptimize(*match);
    }
    // The sync ends before the index is destroyed, and both before the node they read from.
    index.Interrupt();
    index.Stop();
    ClearBlockFilterIndexes();
}

} // namespace

BENCHMARK(FindBlockFull)->Name("ChainInterface/FindBlock/full")->Unit(benchmark::kNanosecond);
BENCHMARK(FillCoins1000)->Name("ChainInterface/FillCoins/1000")->Unit(benchmark::kMicrosecond);
BENCHMARK(FindCoinsDirect1000)->Name("ChainInterface/FindCoinsDirect/1000")->Unit(benchmark::kMicrosecond);
// Real time, because the receivers may run on another thread, and the benchmark thread's CPU time
// would leave their work out.
BENCHMARK(NotifyChainClients)
    ->Name("ChainInterface/Notify/BlockConnected_2000tx_10wallets")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(NotifyPlainSubscribers)
    ->Name("ChainInterface/Notify/BlockConnected_2000tx_10validation")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(FilterMatch6000)->Name("ChainInterface/FilterMatch6000")->Unit(benchmark::kMicrosecond);
