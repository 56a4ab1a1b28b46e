// Block validation: the context-free checks of a large block, connecting a block whose scripts
// are already in the script-execution cache (the common case for a block whose transactions were
// accepted into the pool first), also with its coins read from the coin database's tables, and
// connecting a block of real signatures on 0 and 8 script-check
// workers.

#include <bench/bench_util.h>
#include <bench/ecc.h>
#include <bench/keyhash_sign.h>
#include <consensus/merkle.h>
#include <consensus/work/work_kind.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <script/sighash.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>
#include <leveldb/env.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t BIG_BLOCK_TXS = 40;
constexpr size_t BIG_BLOCK_INPUTS_PER_TX = 100;
constexpr CAmount BIG_BLOCK_COIN_VALUE = 100'000;
constexpr CAmount BIG_BLOCK_FEE = 20'000;

Txid FundingTxid(uint32_t n)
{
    uint256 h;
    for (int i = 0; i < 4; ++i) h.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    h.data()[31] = 0x77;
    return Txid::FromUint256(h);
}

/** `txs` transactions of `inputs_per_tx` inputs (by default 4,000 inputs in 40 transactions)
 *  spending outputs of FundingTxid, with witnesses shaped like key-hash spends; after `prev`,
 *  unmined. */
CBlock MakeBigBlock(const CBlockIndex& prev, const Consensus::Params& params, size_t txs = BIG_BLOCK_TXS,
                    size_t inputs_per_tx = BIG_BLOCK_INPUTS_PER_TX)
{
    CBlock block = BlockAfter(prev, params);

    CMutableTransaction coinbase;
    coinbase.vin.emplace_back();
    coinbase.vin[0].scriptSig = CoinbaseHeightScript(block.height) << OP_1;
    coinbase.vout.emplace_back(BlockSubsidyAtHeight(block.height, params) + static_cast<CAmount>(txs) * BIG_BLOCK_FEE,
                               KeyHashOutput(1));
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    for (uint32_t t = 0; t < txs; ++t) {
        CMutableTransaction tx;
        tx.version = 1;
        for (uint32_t i = 0; i < inputs_per_tx; ++i) {
            CTxIn in;
            in.prevout = COutPoint{FundingTxid(t), i};
            in.scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
            tx.vin.push_back(in);
        }
        tx.vout.emplace_back(BIG_BLOCK_COIN_VALUE * static_cast<CAmount>(inputs_per_tx) - BIG_BLOCK_FEE,
                             KeyHashOutput(static_cast<unsigned char>(t)));
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    block.txcount = static_cast<uint32_t>(block.vtx.size());
    return block;
}

void CheckBlockFull(benchmark::State& state)
{
    const auto params = MakeRegTestParams({});
    CBlockIndex prev{params->GenesisBlock()};
    const uint256 genesis_hash = GetBlockIdentity(params->GenesisBlock());
    prev.phashBlock = &genesis_hash;
    CBlock block = MakeBigBlock(prev, params->GetConsensus());
    // Without a commitment the witness data would be refused later; the context-free checks
    // do not look at it.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    for (auto _ : state) {
        block.m_context_free_valid = block.m_merkle_valid = false;
        BlockValidationState s;
        const bool ok = CheckBlock(block, s, params->GetConsensus(), /*check_pow=*/false);
        if (!ok) state.SkipWithError(s.ToString().c_str());
        benchmark::DoNotOptimize(ok);
    }
    state.counters["tx/s"] = benchmark::Counter(static_cast<double>(block.vtx.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(CheckBlockFull)->Name("CheckBlock/full")->Unit(benchmark::kMillisecond);


/** Where the coins a fixture's block spends are read from: its chain state's memory cache over
 *  an in-memory coin database, or its coin database on disk with nothing cached above it, read
 *  through `env` (nullptr: the database's own environment). */
struct CoinSource {
    bool on_disk{false};
    leveldb::Env* env{nullptr};
};

//! The coin database's cache when the coins are read from the disk: a block cache of 32 KiB,
//! which the block's coins (about 250 KiB of table) mostly miss, as a node's misses its cold coins.
constexpr size_t DISK_COINS_DB_CACHE{64 << 10};

/** A chain-state manager with a coin set holding every coin MakeBigBlock spends, all paying
 *  `spent_script`, and the block's header in the index. */
class ConnectFixture
{
public:
    // The coins sit at height 1: an undo record of height 0 means "height not recorded".
    ConnectFixture(int workers, size_t script_cache_bytes, size_t sig_cache_bytes, const CScript& spent_script,
                   CoinSource coins = {})
        : m_params{MakeRegTestParams({})}, m_dir{UniqueTempPath("halmiret_bench_validation_")}, m_coins_on_disk{
                                                                                                    coins.on_disk}
    {
        fs::create_directories(m_dir / "blocks");
        m_chainman = std::make_unique<ChainstateManager>(
            m_interrupt,
            ChainstateManager::Options{.chainparams = *m_params,
                                       .datadir = m_dir,
                                       .coins_db_env = coins.env,
                                       .notifications = m_notifications,
                                       .script_check_workers = workers,
                                       .script_cache_bytes = script_cache_bytes,
                                       .sig_cache_bytes = sig_cache_bytes},
            node::BlockManager::Options{
                .chainparams = *m_params, .blocks_dir = m_dir / "blocks", .notifications = m_notifications});
        m_chainstate = &m_chainman->InitializeChainstate(nullptr);
        m_chainstate->InitCoinsDB(coins.on_disk ? DISK_COINS_DB_CACHE : 1 << 20, /*in_memory=*/!coins.on_disk,
                                  /*should_wipe=*/false);
        m_chainstate->InitCoinsCache(1 << 20);
        CBlockIndex* best = nullptr;
        m_genesis = m_chainman->m_blockman.InsertHeader(m_params->GenesisBlock(), best);
        m_genesis->RaiseValidity(BLOCK_VALID_SCRIPTS);
        CCoinsViewCache& tip = m_chainstate->CoinsTip();
        tip.SetBestBlockHash(m_genesis->GetBlockHash());
        for (uint32_t t = 0; t < BIG_BLOCK_TXS; ++t) {
            for (uint32_t i = 0; i < BIG_BLOCK_INPUTS_PER_TX; ++i) {
                tip.AddCoin(COutPoint{FundingTxid(t), i}, Coin{CTxOut{BIG_BLOCK_COIN_VALUE, spent_script}, 1, false}, false);
            }
        }
        if (m_coins_on_disk) {
            Assert(tip.FlushToBase());
            m_chainstate->CoinsDB().Store().CompactAll();
        }
    }
    ~ConnectFixture()
    {
        m_chainman.reset();
        fs::remove_all(m_dir);
    }

    /** Commits, fixes the merkle root and enters the header. */
    CBlockIndex* Enter(CBlock& block)
    {
        m_chainman->BuildCoinbaseWitnessCommitment(block, m_genesis);
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        CBlockIndex* best = nullptr;
        return WITH_LOCK(::cs_main, return m_chainman->m_blockman.InsertHeader(block, best));
    }

    /** ConnectBlock on a scratch view, checks only; the bench fails on a refusal. */
    void Connect(benchmark::State& state, const CBlock& block, CBlockIndex* pindex)
    {
        block.m_context_free_valid = block.m_merkle_valid = block.m_witness_commitment_valid = false;
        CCoinsView& base =
            m_coins_on_disk ? static_cast<CCoinsView&>(m_chainstate->CoinsDB()) : m_chainstate->CoinsTip();
        CCoinsViewCache view{&base};
        BlockValidationState s;
        LOCK(::cs_main);
        const bool ok = m_chainstate->ConnectBlock(block, s, pindex, view, /*check_only=*/true);
        if (!ok) state.SkipWithError(s.ToString().c_str());
        benchmark::DoNotOptimize(ok);
    }

    std::unique_ptr<const CChainParams> m_params;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    fs::path m_dir;
    std::unique_ptr<ChainstateManager> m_chainman;
    Chainstate* m_chainstate{nullptr};
    CBlockIndex* m_genesis{nullptr};
    const bool m_coins_on_disk;
};

CKey BenchKey()
{
    EnsureBenchEccStarted();
    std::vector<unsigned char> secret(32, 0x5b);
    CKey key;
    key.SetSecret(secret, /*compressed=*/true);
    return key;
}

CScript KeyHashScript(const CKey& key)
{
    const CKeyID id = key.GetPubKey().GetID();
    return CScript() << OP_0 << std::span<const unsigned char>{id.begin(), 20};
}

/** MakeBigBlock with every input signed by `key` under the unified hash. */
void SignBlock(CBlock& block, const CKey& key, const CScript& spent_script)
{
    for (size_t t = 1; t < block.vtx.size(); ++t) {
        CMutableTransaction mtx{*block.vtx[t]};
        SignKeyHashInputs(mtx, key, std::vector<CTxOut>(mtx.vin.size(), CTxOut{BIG_BLOCK_COIN_VALUE, spent_script}));
        block.vtx[t] = MakeTransactionRef(std::move(mtx));
    }
}

void ConnectBlockWorkers(benchmark::State& state, int workers)
{
    const CKey key = BenchKey();
    const CScript script = KeyHashScript(key);
    // Caches of two entries: every signature is verified in every round.
    ConnectFixture fixture{workers, 0, 0, script};
    CBlock block = MakeBigBlock(*fixture.m_genesis, fixture.m_params->GetConsensus());
    SignBlock(block, key, script);
    CBlockIndex* pindex = fixture.Enter(block);
    for (auto _ : state) fixture.Connect(state, block, pindex);
    state.counters["inputs/s"] =
        benchmark::Counter(static_cast<double>(BIG_BLOCK_TXS * BIG_BLOCK_INPUTS_PER_TX), benchmark::Counter::kIsIterationInvariantRate);
}
void ConnectBlockWorkers0(benchmark::State& state) { ConnectBlockWorkers(state, 0); }
void ConnectBlockWorkers8(benchmark::State& state) { ConnectBlockWorkers(state, 8); }
// The calling thread's CPU time hides the workers' share, so wall time is what compares.
BENCHMARK(ConnectBlockWorkers0)->Name("ConnectBlock/workers0")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ConnectBlockWorkers8)->Name("ConnectBlock/workers8")->Unit(benchmark::kMillisecond)->UseRealTime();

void ConnectBlockMlDsa44(benchmark::State& state)
{
    // About a full block: 600 single-key spends of roughly 3,900 weight units each.
    constexpr size_t ML_TXS = 6;
    const ModernSigKind& kind = *GetModernSigKind(1, 1);
    std::vector<unsigned char> pub;
    MlDsaSecretKeyBytes secret;
    const std::vector<unsigned char> seed(kind.SeedSize(), 0x3c);
    if (!kind.KeyGenFromSeed(seed, pub, secret)) state.SkipWithError("ML-DSA key generation failed");
    const CScript script = MlDsaKeyScript(Consensus::MlDsa44KeyHash(pub), 1, 1);
    ConnectFixture fixture{0, 0, 0, script};
    CBlock block = MakeBigBlock(*fixture.m_genesis, fixture.m_params->GetConsensus(), ML_TXS, BIG_BLOCK_INPUTS_PER_TX);
    for (size_t t = 1; t < block.vtx.size(); ++t) {
        CMutableTransaction mtx{*block.vtx[t]};
        PrecomputedTransactionData txdata;
        txdata.Init(mtx, std::vector<CTxOut>(mtx.vin.size(), CTxOut{BIG_BLOCK_COIN_VALUE, script}), /*force=*/true);
        for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
            uint256 hash;
            SignatureHashUnified(hash, CScript(), mtx, i, SIGHASH_UNIFIED | SIGHASH_ALL, SigVersion::WITNESS_V0, txdata,
                                 nullptr, MissingDataBehavior::FAIL);
            std::vector<unsigned char> sig;
            kind.Sign(secret, hash, sig);
            mtx.vin[i].scriptWitness.stack = {pub, sig};
        }
        block.vtx[t] = MakeTransactionRef(std::move(mtx));
    }
    CBlockIndex* pindex = fixture.Enter(block);
    state.counters["weight"] = static_cast<double>(GetBlockWeight(block));
    for (auto _ : state) fixture.Connect(state, block, pindex);
}
BENCHMARK(ConnectBlockMlDsa44)->Name("ConnectBlock/MlDsa44Block")->Unit(benchmark::kMillisecond);

void ConnectBlockCached(benchmark::State& state, CoinSource coins)
{
    ConnectFixture fixture{0, 8 << 20, 1 << 20, KeyHashOutput(0x42), coins};
    ChainstateManager& chainman = *fixture.m_chainman;
    CBlock block = MakeBigBlock(*fixture.m_genesis, fixture.m_params->GetConsensus());
    CBlockIndex* pindex = fixture.Enter(block);
    // As if every transaction had passed pool acceptance under the block's flags: the witnesses
    // are never read.
    const uint32_t flags = GetBlockScriptFlags(*pindex, chainman);
    for (const CTransactionRef& tx : block.vtx) {
        chainman.m_validation_cache.ScriptExecutionCacheInsert(chainman.m_validation_cache.ScriptExecutionCacheKey(*tx, flags));
    }
    for (auto _ : state) fixture.Connect(state, block, pindex);
    state.counters["inputs/s"] =
        benchmark::Counter(static_cast<double>(BIG_BLOCK_TXS * BIG_BLOCK_INPUTS_PER_TX), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_CAPTURE(ConnectBlockCached, memory, CoinSource{})->Name("ConnectBlock/cached")->Unit(benchmark::kMillisecond);
// Every coin read from the coin database's tables: with its own reads (pread into the block cache)
// and, beside them, through LevelDB's default environment, which maps the tables.
BENCHMARK_CAPTURE(ConnectBlockCached, disk, CoinSource{.on_disk = true})
    ->Name("ConnectBlock/cached/diskcoins")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConnectBlockCached, disk_mapped, CoinSource{.on_disk = true, .env = leveldb::Env::Default()})
    ->Name("ConnectBlock/cached/diskcoins/mapped")
    ->Unit(benchmark::kMillisecond);

void DisconnectBlockBench(benchmark::State& state)
{
    const CScript script = KeyHashOutput(0x42);
    ConnectFixture fixture{0, 8 << 20, 1 << 20, script};
    ChainstateManager& chainman = *fixture.m_chainman;
    CBlock block = MakeBigBlock(*fixture.m_genesis, fixture.m_params->GetConsensus());
    CBlockIndex* pindex = fixture.Enter(block);
    const FlatFilePos pos = chainman.m_blockman.WriteBlock(block, pindex->nHeight);
    {
        LOCK(::cs_main);
        pindex->nFile = pos.nFile;
        pindex->nDataPos = pos.nPos;
        pindex->nStatus |= BLOCK_HAVE_DATA;
    }
    const uint32_t flags = GetBlockScriptFlags(*pindex, chainman);
    for (const CTransactionRef& tx : block.vtx) {
        chainman.m_validation_cache.ScriptExecutionCacheInsert(chainman.m_validation_cache.ScriptExecutionCacheKey(*tx, flags));
    }
    Chainstate& chainstate = *fixture.m_chainstate;
    {
        LOCK(::cs_main);
        CCoinsViewCache view{&chainstate.CoinsTip()};
        BlockValidationState s;
        if (!chainstate.ConnectBlock(block, s, pindex, view)) state.SkipWithError(s.ToString().c_str());
        Assert(view.FlushToBase());
    }
    for (auto _ : state) {
        CCoinsViewCache view{&chainstate.CoinsTip()};
        const DisconnectResult result = chainstate.DisconnectBlock(block, pindex, view);
        if (result != DISCONNECT_OK) state.SkipWithError(result == DISCONNECT_UNCLEAN ? "unclean" : "failed");
        benchmark::DoNotOptimize(result);
    }
    state.counters["inputs/s"] =
        benchmark::Counter(static_cast<double>(BIG_BLOCK_TXS * BIG_BLOCK_INPUTS_PER_TX), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(DisconnectBlockBench)->Name("DisconnectBlock")->Unit(benchmark::kMillisecond);

} // namespace
