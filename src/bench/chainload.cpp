// Start-up loading: making the coins' best block the tip of a 100,000-entry block index, and
// verifying the last 1,000 blocks at level 3 (read, check, read undo data, disconnect).

#include <bench/bench_util.h>
#include <consensus/merkle.h>
#include <consensus/work/work_kind.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

/** A chain-state manager over a temporary directory (block files on disk, coins in memory) whose
 *  index holds the genesis block. */
class LoadFixture
{
public:
    // Only the coins cache size varies between the benchmarks: the coins database lives in memory
    // with a fixed 1 << 20 (1 MiB) cache, while block files go to disk under `m_dir`.
    explicit LoadFixture(size_t coins_cache_bytes)
        : m_params{MakeRegTestParams({})},
          m_dir{UniqueTempPath("halmiret_bench_chainload_")}
    {
        // Creates `m_dir` along with its subdirectory, before the block manager is constructed on
        // that path.
        fs::create_directories(m_dir / "blocks");
        m_chainman = std::make_unique<ChainstateManager>(
            m_interrupt, ChainstateManager::Options{.chainparams = *m_params, .datadir = m_dir, .notifications = m_notifications},
            node::BlockManager::Options{.chainparams = *m_params, .blocks_dir = m_dir / "blocks", .notifications = m_notifications});
        LOCK(::cs_main);
        m_chainstate = &m_chainman->InitializeChainstate(nullptr);
        m_chainstate->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        m_chainstate->InitCoinsCache(coins_cache_bytes);
    }
    ~LoadFixture()
    {
        // The manager is destroyed before its directory is deleted, so block files are no longer
        // in use when the tree goes. `m_chainstate` dangles from here on.
        m_chainman.reset();
        fs::remove_all(m_dir);
    }

    /** Stores and connects `block` on the tip; false on a refusal. */
    bool Connect(const CBlock& block)
    {
        LOCK(::cs_main);
        CBlockIndex* entry = StoreBlock(m_chainman->m_blockman, block, m_chainman->m_best_header);
        BlockValidationState state;
        // ConnectBlock works on a scratch view over the tip's coins. If it refuses the block, the
        // `||` skips the flush and the view is dropped, so the tip's coins keep their previous
        // state; the index entry made by StoreBlock stays.
        CCoinsViewCache view{&m_chainstate->CoinsTip()};
        if (!m_chainstate->ConnectBlock(block, state, entry, view) || !view.FlushToBase()) return false;
        // The tip moves only after the coins are flushed, so the chain never names a block whose
        // coins are missing from CoinsTip.
        m_chainstate->m_chain.SetTipIndex(entry);
        return true;
    }

    /** A mined block of a coinbase only after the tip. */
    CBlock NextBlock() const
    {
        // The lock covers just the read of the tip. The block extends whatever is the tip at this
        // moment, so each result has to be connected before the next one is built.
        const CBlockIndex* prev = WITH_LOCK(::cs_main, return m_chainstate->m_chain.Tip());
        const Consensus::Params& consensus = m_params->GetConsensus();
        CBlock block = BlockAfter(*prev, consensus);
        CMutableTransaction coinbase;
        coinbase.version = 2;
        coinbase.vin.emplace_back();
        coinbase.vin[0].scriptSig = CoinbaseHeightScript(block.height) << OP_1;
        coinbase.vout.emplace_back(BlockSubsidyAtHeight(block.height, consensus), KeyHashOutput(0x42));
        block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        // The order matters from here on: the commitment changes the coinbase, the merkle root
        // covers the transactions, and the nonce search covers the header holding that root.
        // Changing an earlier part afterwards would invalidate the later ones.
        m_chainman->BuildCoinbaseWitnessCommitment(block, prev);
        block.txcount = static_cast<uint32_t>(block.vtx.size());
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        while (!CheckProofOfWork(block, consensus)) ++block.nNonce;
        return block;
    }

    // The parameters, notifications and interrupt are declared before `m_chainman`, which is built
    // on references to them, so they also outlive it when members are destroyed in reverse order.
    std::unique_ptr<const CChainParams> m_params;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    fs::path m_dir;
    std::unique_ptr<ChainstateManager> m_chainman;
    // Not owned: points into `m_chainman` and is valid only while that exists.
    Chainstate* m_chainstate{nullptr};
};

void LoadChainTipBench(benchmark::State& state)
{
    constexpr int ENTRIES = 100'000;
    LoadFixture fixture{1 << 20};
    if (!fixture.Connect(fixture.m_params->GenesisBlock())) {
        state.SkipWithError("genesis refused");
        return;
    }
    LOCK(::cs_main);
    Chainstate& chainstate = *fixture.m_chainstate;
    node::BlockManager& blockman = fixture.m_chainman->m_blockman;
    CBlockIndex* genesis = chainstate.m_chain.Tip();
    // Headers only: loading the tip never reads block data.
    CBlockHeader header = fixture.m_params->GenesisBlock();
    CBlockIndex* tip = genesis;
    // Genesis counts as an entry, so the loop adds heights 1 to 99,999. One header object is
    // reused; its new previous hash, height and time make each entry distinct.
    for (int height = 1; height < ENTRIES; ++height) {
        header.hashPrevBlock = tip->GetBlockHash();
        header.height = height;
        header.nTime += 720;
        tip = blockman.InsertHeader(header, fixture.m_chainman->m_best_header);
        // No block data arrives with a header, so the transaction counts are filled in by hand.
        // The running total at height h is genesis's total plus h.
        tip->nTx = 1;
        tip->m_chain_tx_count = tip->pprev->m_chain_tx_count + 1;
        tip->RaiseValidity(BLOCK_VALID_SCRIPTS);
    }
    // Only the best-block hash moves; no coins are added for the headers. This hash is what names
    // the entry that LoadChainTip has to make the tip.
    chainstate.CoinsTip().SetBestBlockHash(tip->GetBlockHash());
    for (auto _ : state) {
        state.PauseTiming();
        // Rewinding to genesis, untimed, makes every iteration rebuild the whole chain; otherwise
        // later ones would start with the tip already in place.
        chainstate.m_chain.SetTipIndex(genesis);
        chainstate.setBlockIndexCandidates.insert(tip);
        state.ResumeTiming();
        const bool ok = chainstate.LoadChainTip();
        if (!ok) state.SkipWithError("LoadChainTip failed");
        benchmark::DoNotOptimize(ok);
    }
    // An iteration-invariant rate is multiplied by the iteration count and divided by the time: 10
    // iterations in one second report 1,000,000 entries/s.
    state.counters["entries/s"] = benchmark::Counter(ENTRIES, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(LoadChainTipBench)->Name("LoadChainTip/100k")->Unit(benchmark::kMillisecond);

void VerifyDBLevel3Bench(benchmark::State& state)
{
    constexpr int BLOCKS = 1000;
    LoadFixture fixture{64 << 20};
    if (!fixture.Connect(fixture.m_params->GenesisBlock())) {
        state.SkipWithError("genesis refused");
        return;
    }
    for (int i = 0; i < BLOCKS; ++i) {
        // NextBlock reads the tip that the previous Connect set, so mining and connecting have to
        // alternate. After 1,000 rounds the tip is at height 1,000.
        if (!fixture.Connect(fixture.NextBlock())) {
            state.SkipWithError("block refused");
            return;
        }
    }
    LOCK(::cs_main);
    Chainstate& chainstate = *fixture.m_chainstate;
    {
        BlockValidationState flush_state;
        // Writes the state out before timing starts, so this cost stays out of the first
        // iteration.
        chainstate.FlushStateToDisk(flush_state, FlushStateMode::ALWAYS);
    }
    for (auto _ : state) {
        CVerifyDB verifier{fixture.m_notifications};
        const VerifyDBResult result =
            verifier.VerifyDB(chainstate, fixture.m_params->GetConsensus(), chainstate.CoinsTip(), 3, BLOCKS);
        if (result != VerifyDBResult::VERIFY_OK) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(result);
    }
    // Scaled as a rate over all iterations: 4 iterations in 2 seconds report 2,000 blocks/s.
    state.counters["blocks/s"] = benchmark::Counter(BLOCKS, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(VerifyDBLevel3Bench)->Name("VerifyDB/level3_1000")->Unit(benchmark::kMillisecond);

} // namespace
