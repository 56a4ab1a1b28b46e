// Block template creation on a full memory pool (150,000 transactions, chains up to 25 deep), on a
// pool where half the transactions are children paying for their parents, and on an empty pool.
// Each full-pool round builds a template with the validity test (the reported time) and one
// without it, whose time is the "selection_ms" counter. The pool's transactions sit in the
// script-execution cache, as transactions accepted into the pool do, so the validity test does
// not verify their (unsigned, key-hash-shaped) witnesses.

#include <bench/bench_quick.h>
#include <bench/bench_util.h>
#include <consensus/amount.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/context.h>
#include <node/miner.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr CAmount COIN_VALUE{1'000'000};

Txid FundingTxid(uint32_t n)
{
    uint256 h;
    for (int i = 0; i < 4; ++i) h.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    h.data()[31] = 0x5a;
    return Txid::FromUint256(h);
}

/** One input with a key-hash-shaped witness and two key-hash outputs: about 141 virtual bytes. */
CTransactionRef MakeTx(const COutPoint& prevout, CAmount value_out)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(prevout, CScript{}, CTxIn::SEQUENCE_FINAL);
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
    // The first output carries the value on down a chain.
    mtx.vout.emplace_back(value_out - 1000, KeyHashOutput(0x42));
    mtx.vout.emplace_back(1000, KeyHashOutput(0x43));
    return MakeTransactionRef(std::move(mtx));
}

/** A chain state on the regtest genesis block, funding coins at height 1 and a memory pool. */
class MinerFixture
{
public:
    explicit MinerFixture(size_t funding_coins)
        : m_params{MakeRegTestParams({})},
          m_dir{UniqueTempPath("halmiret_bench_miner_")}
    {
        fs::create_directories(m_dir / "blocks");
        m_chainman = std::make_unique<ChainstateManager>(
            m_interrupt,
            ChainstateManager::Options{.chainparams = *m_params, .datadir = m_dir, .notifications = m_notifications,
                                       .script_check_workers = 0, .script_cache_bytes = 64 << 20,
                                       .sig_cache_bytes = 1 << 20},
            node::BlockManager::Options{.chainparams = *m_params, .blocks_dir = m_dir / "blocks",
                                        .notifications = m_notifications});
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        LOCK(::cs_main);
        m_genesis = StartChainAtGenesis(*m_chainman, m_pool.get());
        m_chainstate = &m_chainman->ActiveChainstate();
        CCoinsViewCache& tip = m_chainstate->CoinsTip();
        for (uint32_t n = 0; n < funding_coins; ++n) {
            tip.AddCoin(COutPoint{FundingTxid(n), 0}, Coin{CTxOut{COIN_VALUE, KeyHashOutput(0x41)}, 1, false}, false);
        }

        // The flags the template's block is checked under.
        m_next.pprev = m_genesis;
        m_next.nHeight = 1;
        m_next.phashBlock = &m_next_hash;
        m_flags = GetBlockScriptFlags(m_next, *m_chainman);
    }
    ~MinerFixture()
    {
        m_pool.reset();
        m_chainman.reset();
        fs::remove_all(m_dir);
    }

    void Add(const CTransactionRef& tx, CAmount fee)
    {
        {
            LOCK(m_pool->cs);
            auto changes = CTxMemPool::StagedChanges::Create(*m_pool);
            changes->StageNewEntry(tx, fee, 1, 0, m_pool->GetSequence(), {}, false, 0, /*sigops_cost=*/1, LockPoints{});
            changes->Commit();
        }
        m_chainman->m_validation_cache.ScriptExecutionCacheInsert(m_chainman->m_validation_cache.ScriptExecutionCacheKey(*tx, m_flags));
    }

    std::shared_ptr<node::CBlockTemplate> Create(bool test_validity)
    {
        node::BlockAssemblerOptions options;
        options.test_block_validity = test_validity;
        node::BlockAssembler assembler{*m_chainstate, m_pool.get(), options, m_node};
        return assembler.CreateNewBlock();
    }

private:
    std::unique_ptr<const CChainParams> m_params;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    fs::path m_dir;
    std::unique_ptr<CTxMemPool> m_pool;
    std::unique_ptr<ChainstateManager> m_chainman;
    Chainstate* m_chainstate{nullptr};
    CBlockIndex* m_genesis{nullptr};
    node::NodeContext m_node;
    CBlockIndex m_next;
    uint256 m_next_hash;
    uint32_t m_flags{0};
};

/**
 * `count` transactions in chains from funding coins. Without `cpfp` the chain lengths are mixed,
 * mostly single transactions and up to 25 deep, at random fee rates; with it half the
 * transactions are in pairs of a cheap parent and a child paying for both, the rest alone.
 */
void FillPool(MinerFixture& fixture, size_t count, bool cpfp)
{
    FastRandomContext rng{/*deterministic=*/true};
    size_t made = 0;
    for (uint32_t root = 0; made < count; ++root) {
        const uint64_t r = rng.randrange(100);
        const bool pair = cpfp && r < 67; // two of every three roots: half the transactions
        const size_t length = cpfp ? (pair ? 2 : 1) : r < 60 ? 1 : r < 90 ? 2 + rng.randrange(4) : 6 + rng.randrange(20);
        COutPoint prevout{FundingTxid(root), 0};
        CAmount value = COIN_VALUE;
        for (size_t depth = 0; depth < length && made < count; ++depth, ++made) {
            // Rates in zelts per virtual byte (transactions are about 141 of them).
            CAmount rate = 1 + static_cast<CAmount>(rng.randrange(100));
            if (pair) rate = depth == 0 ? 1 : 20 + static_cast<CAmount>(rng.randrange(200));
            const CAmount fee = rate * 141;
            const CTransactionRef tx = MakeTx(prevout, value - fee);
            fixture.Add(tx, fee);
            prevout = COutPoint{tx->GetHash(), 0};
            value = tx->vout[0].nValue;
        }
    }
}

void RunFull(benchmark::State& state, bool cpfp)
{
    const size_t COUNT{bench::Scaled<size_t>(150'000, 1'000)};
    MinerFixture fixture{COUNT};
    FillPool(fixture, COUNT, cpfp);
    double selection_ms = 0;
    size_t txs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fixture.Create(/*test_validity=*/false));
        selection_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
        try {
            const auto tmpl = fixture.Create(/*test_validity=*/true);
            txs = tmpl->block.vtx.size();
            benchmark::DoNotOptimize(tmpl);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    state.counters["selection_ms"] = benchmark::Counter(selection_ms, benchmark::Counter::kAvgIterations);
    state.counters["block_txs"] = static_cast<double>(txs);
}

void CreateNewBlockFullPool(benchmark::State& state) { RunFull(state, /*cpfp=*/false); }
void CreateNewBlockCpfp(benchmark::State& state) { RunFull(state, /*cpfp=*/true); }

void CreateNewBlockEmpty(benchmark::State& state)
{
    MinerFixture fixture{0};
    for (auto _ : state) benchmark::DoNotOptimize(fixture.Create(/*test_validity=*/true));
}

} // namespace

BENCHMARK(CreateNewBlockFullPool)->Name("CreateNewBlock/fullpool150k")->Unit(benchmark::kMillisecond);
BENCHMARK(CreateNewBlockCpfp)->Name("CreateNewBlock/cpfp50pct")->Unit(benchmark::kMillisecond);
BENCHMARK(CreateNewBlockEmpty)->Name("CreateNewBlock/empty")->Unit(benchmark::kMillisecond);
