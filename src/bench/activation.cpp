// Chain activation and block acceptance: a 1,000-block regtest chain of signed key-hash spends
// connected through ProcessNewBlock (and again with every script already in the script-execution
// cache, which leaves the rest of the path), one block of 1,000 signed inputs through
// ProcessNewBlock, the same chain read from a block file, and 2,000 headers accepted beside a
// thousand failed blocks; and blocks of signed key-hash spends (one of 4,000 inputs, ten in a row
// of 400) connected through the activation on 0 and 4 script-check workers.

#include <bench/bench_quick.h>
#include <bench/bench_util.h>
#include <bench/ecc.h>
#include <bench/keyhash_sign.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/min_fee.h>
#include <consensus/work/work_kind.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <script/sighash.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr CAmount FEE{1000};

fs::path FreshDir(const char* name)
{
    fs::path dir = UniqueTempPath(name);
    fs::create_directories(dir / "blocks");
    return dir;
}

CKey BenchKey()
{
    EnsureBenchEccStarted();
    std::vector<unsigned char> secret(32, 0x6c);
    CKey key;
    key.SetSecret(secret, /*compressed=*/true);
    return key;
}

/** A chain-state manager over a temporary directory with an in-memory coins database; the
 *  consistency check is off, as on a production node. */
class BenchNode
{
public:
    BenchNode(const CChainParams& params, int workers = 0, size_t script_cache_bytes = 1 << 20,
              size_t sig_cache_bytes = 1 << 20)
        : m_dir{FreshDir("halmiret_bench_activation_")}
    {
        m_chainman = std::make_unique<ChainstateManager>(
            m_interrupt,
            ChainstateManager::Options{.chainparams = params,
                                       .datadir = m_dir,
                                       .check_block_index = 0,
                                       .notifications = m_notifications,
                                       .script_check_workers = workers,
                                       .script_cache_bytes = script_cache_bytes,
                                       .sig_cache_bytes = sig_cache_bytes},
            node::BlockManager::Options{
                .chainparams = params, .blocks_dir = m_dir / "blocks", .notifications = m_notifications});
        {
            LOCK(::cs_main);
            Chainstate& chainstate = m_chainman->InitializeChainstate(nullptr);
            chainstate.InitCoinsDB(16 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.InitCoinsCache(64 << 20);
        }
        Process(params.GenesisBlock());
    }
    ~BenchNode()
    {
        m_chainman.reset();
        fs::remove_all(m_dir);
    }

    bool Process(const CBlock& block)
    {
        return m_chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), true, true, nullptr);
    }
    int Height()
    {
        LOCK(::cs_main);
        return m_chainman->ActiveChain().Height();
    }

    fs::path m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<ChainstateManager> m_chainman;
};

/** The serialized hash of the node's UTXO set, after a flush. */
uint256 BenchUtxoHash(BenchNode& node)
{
    LOCK(::cs_main);
    Chainstate& chainstate = node.m_chainman->ActiveChainstate();
    chainstate.ForceFlushStateToDisk();
    const auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &chainstate.CoinsDB(),
                                                chainstate.m_chain.Tip());
    return stats ? stats->hash_serialized : uint256{};
}

/** A coin paying the bench key's key-hash script. */
struct Spendable {
    COutPoint outpoint;
    CAmount value;
};

/** A version-2 transaction spending `inputs` (all paying `script`, of `key`) into `outputs` equal
 *  outputs to `script`, keeping `fee`, every input signed under the unified hash. */
CTransactionRef SignedKeyHashSpend(const CKey& key, const CScript& script, const std::vector<Spendable>& inputs,
                                   size_t outputs, CAmount fee)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    CAmount total = 0;
    for (const Spendable& in : inputs) {
        mtx.vin.emplace_back(in.outpoint);
        total += in.value;
    }
    const CAmount each = (total - fee) / static_cast<CAmount>(outputs);
    for (size_t i = 0; i < outputs; ++i) mtx.vout.emplace_back(each, script);
    std::vector<CTxOut> spent;
    for (const Spendable& in : inputs) spent.emplace_back(in.value, script);
    SignKeyHashInputs(mtx, key, std::move(spent));
    return MakeTransactionRef(std::move(mtx));
}

/** Builds a regtest chain whose coinbases and outputs pay one key-hash key, signing every spend;
 *  keeps its own block index for difficulty and commitments. */
class ChainMaker
{
public:
    ChainMaker() : m_params{MakeRegTestParams({})}, m_node{*m_params}, m_key{BenchKey()}
    {
        const CKeyID id = m_key.GetPubKey().GetID();
        m_script = CScript() << OP_0 << std::span<const unsigned char>{id.begin(), 20};
        LOCK(::cs_main);
        m_tip = m_node.m_chainman->ActiveChain().Tip();
    }

    const CChainParams& Params() const { return *m_params; }

    /** A transaction spending `inputs` into `outputs` equal outputs, keeping `fee`, signed. */
    CTransactionRef Spend(const std::vector<Spendable>& inputs, size_t outputs, CAmount fee = FEE) const
    {
        return SignedKeyHashSpend(m_key, m_script, inputs, outputs, fee);
    }

    /** The next block with `txs`, mined and entered into the maker's index. */
    CBlock Next(const std::vector<CTransactionRef>& txs, uint32_t time_step = 720)
    {
        const Consensus::Params& consensus = m_params->GetConsensus();
        CBlock block = BlockAfter(*m_tip, consensus, time_step);
        CMutableTransaction coinbase;
        coinbase.version = 2;
        coinbase.vin.emplace_back();
        coinbase.vin[0].scriptSig = CoinbaseHeightScript(block.height) << OP_1;
        coinbase.vout.emplace_back(BlockSubsidyAtHeight(block.height, consensus) + FEE * CAmount(txs.size()), m_script);
        block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
        m_node.m_chainman->BuildCoinbaseWitnessCommitment(block, m_tip);
        block.txcount = static_cast<uint32_t>(block.vtx.size());
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        while (!CheckProofOfWork(block, consensus)) ++block.nNonce;
        m_node.Process(block);
        LOCK(::cs_main);
        m_tip = m_node.m_chainman->ActiveChain().Tip();
        if (m_tip->GetBlockHash() != GetBlockIdentity(block)) {
            throw std::runtime_error("bench chain block refused at height " + std::to_string(block.height));
        }
        m_coinbases.push_back({COutPoint{block.vtx[0]->GetHash(), 0}, block.vtx[0]->vout[0].nValue});
        return block;
    }

    /** The unspent coinbase of height `height` (1-based). */
    Spendable Coinbase(int height) const { return m_coinbases[height - 1]; }

private:
    std::unique_ptr<const CChainParams> m_params;
    BenchNode m_node;
    CKey m_key;
    CScript m_script;
    const CBlockIndex* m_tip{nullptr};
    std::vector<Spendable> m_coinbases;
};

/** 1,000 blocks: a hundred of coinbases only, then each spends a coinbase into twenty outputs and
 *  each of the previous block's twenty outputs on into one. About 18,000 signatures. */
struct Chain1000 {
    ChainMaker maker;
    std::vector<CBlock> blocks;
    Chain1000()
    {
        std::vector<Spendable> fan;
        for (int h = 1; h <= HEIGHT; ++h) {
            std::vector<CTransactionRef> txs;
            if (h > COINBASE_MATURITY_FOR_BENCH) {
                txs.push_back(maker.Spend({maker.Coinbase(h - COINBASE_MATURITY_FOR_BENCH)}, 20));
                for (const Spendable& coin : fan) txs.push_back(maker.Spend({coin}, 1));
            }
            blocks.push_back(maker.Next(txs));
            fan.clear();
            if (!txs.empty()) {
                for (uint32_t o = 0; o < 20; ++o) fan.push_back({COutPoint{txs[0]->GetHash(), o}, txs[0]->vout[o].nValue});
            }
        }
    }
    static constexpr int COINBASE_MATURITY_FOR_BENCH{100};
    //! A few blocks past the coinbases' maturity in the quick run.
    static inline const int HEIGHT{bench::Scaled(1000, COINBASE_MATURITY_FOR_BENCH + 5)};
};

const Chain1000& SharedChain()
{
    static const Chain1000 chain;
    return chain;
}

void ProcessChain(benchmark::State& state, bool scripts_cached)
{
    const Chain1000& chain = SharedChain();
    size_t inputs = 0;
    for (const CBlock& block : chain.blocks) {
        for (size_t t = 1; t < block.vtx.size(); ++t) inputs += block.vtx[t]->vin.size();
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto node = std::make_unique<BenchNode>(chain.maker.Params(), 0, 8 << 20);
        if (scripts_cached) {
            // As if every transaction had been accepted into the pool first: the scripts are
            // never run, and what remains is the rest of the road.
            std::vector<CBlockHeader> headers;
            for (const CBlock& block : chain.blocks) headers.push_back(block.GetBlockHeader());
            BlockValidationState s;
            Assert(node->m_chainman->ProcessNewBlockHeaders(headers, true, s));
            LOCK(::cs_main);
            ChainstateManager& chainman = *node->m_chainman;
            for (const CBlock& block : chain.blocks) {
                const CBlockIndex* entry = chainman.m_blockman.LookupBlockIndex(GetBlockIdentity(block));
                const uint32_t flags = GetBlockScriptFlags(*entry, chainman);
                for (const CTransactionRef& tx : block.vtx) {
                    chainman.m_validation_cache.ScriptExecutionCacheInsert(
                        chainman.m_validation_cache.ScriptExecutionCacheKey(*tx, flags));
                }
            }
        }
        state.ResumeTiming();
        for (const CBlock& block : chain.blocks) node->Process(block);
        if (node->Height() != Chain1000::HEIGHT) {
            state.SkipWithError("tip not reached");
            break;
        }
        state.PauseTiming();
        node.reset();
        state.ResumeTiming();
    }
    state.counters["blocks/s"] = benchmark::Counter(Chain1000::HEIGHT, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["inputs"] = static_cast<double>(inputs);
}
void ActivateConnect1000(benchmark::State& state) { ProcessChain(state, false); }
void ActivateConnect1000Cached(benchmark::State& state) { ProcessChain(state, true); }
BENCHMARK(ActivateConnect1000)
    ->Name("ActivateBestChain/connect1000")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));
BENCHMARK(ActivateConnect1000Cached)
    ->Name("ActivateBestChain/connect1000_scripts_cached")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));

void ProcessNewBlockP2WPKH(benchmark::State& state)
{
    // 100 blocks of coinbases, one that splits a coinbase into 1,000 outputs, then the block
    // measured: ten transactions of a hundred signed inputs each.
    ChainMaker maker;
    std::vector<CBlock> prefix;
    for (int h = 1; h <= 100; ++h) prefix.push_back(maker.Next({}));
    const CTransactionRef split = maker.Spend({maker.Coinbase(1)}, 1000, /*fee=*/10 * FEE);
    prefix.push_back(maker.Next({split}));
    std::vector<CTransactionRef> spends;
    for (uint32_t t = 0; t < 10; ++t) {
        std::vector<Spendable> ins;
        for (uint32_t i = 0; i < 100; ++i) ins.push_back({COutPoint{split->GetHash(), t * 100 + i}, split->vout[0].nValue});
        spends.push_back(maker.Spend(ins, 1));
    }
    const CBlock block = maker.Next(spends);
    for (auto _ : state) {
        state.PauseTiming();
        auto node = std::make_unique<BenchNode>(maker.Params());
        for (const CBlock& b : prefix) node->Process(b);
        state.ResumeTiming();
        if (!node->Process(block) || node->Height() != 102) {
            state.SkipWithError("block refused");
            break;
        }
        state.PauseTiming();
        node.reset();
        state.ResumeTiming();
    }
    state.counters["inputs/s"] = benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(ProcessNewBlockP2WPKH)->Name("ProcessNewBlock/P2WPKHBlock")->Unit(benchmark::kMillisecond);

void LoadExternalBlockFile1000(benchmark::State& state)
{
    const Chain1000& chain = SharedChain();
    const CChainParams& params = chain.maker.Params();
    const fs::path dir = FreshDir("halmiret_bench_import_");
    const fs::path path = dir / "bootstrap.dat";
    {
        AutoFile file{fsbridge::fopen(path, "wb")};
        for (const CBlock& block : chain.blocks) {
            DataStream body;
            ParamsStream ps{body, TX_WITH_WITNESS};
            ps << block;
            file.write(std::as_bytes(std::span{params.MessageStart()}));
            file << uint64_t{body.size()};
            file.write(std::span{body.data(), body.size()});
        }
        file.fclose();
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto node = std::make_unique<BenchNode>(params);
        AutoFile file{fsbridge::fopen(path, "rb")};
        state.ResumeTiming();
        node->m_chainman->LoadExternalBlockFile(file);
        if (!WITH_LOCK(::cs_main, const CBlockIndex* last = node->m_chainman->m_blockman.LookupBlockIndex(
                                                         GetBlockIdentity(chain.blocks.back()));
                       return last && (last->nStatus & BLOCK_HAVE_DATA))) {
            state.SkipWithError("blocks not loaded");
            break;
        }
        state.PauseTiming();
        node.reset();
        state.ResumeTiming();
    }
    fs::remove_all(dir);
    state.counters["blocks/s"] = benchmark::Counter(Chain1000::HEIGHT, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(LoadExternalBlockFile1000)->Name("LoadExternalBlockFile/1000")->Unit(benchmark::kMillisecond);

void ProcessNewBlockHeaders2000(benchmark::State& state)
{
    // A main chain of 2,000 headers, and beside it a branch of 1,000 blocks from genesis that
    // are all marked failed: every header of the main chain is tested against each of them.
    ChainMaker maker;
    std::vector<CBlockHeader> main_headers;
    for (int h = 1; h <= 2000; ++h) main_headers.push_back(maker.Next({}).GetBlockHeader());
    const CChainParams& params = maker.Params();
    std::vector<CBlockHeader> side_headers;
    {
        // The side branch: same heights, other times, so other identities.
        auto side_params = MakeRegTestParams({});
        BenchNode side{*side_params};
        CBlockIndex* prev;
        {
            LOCK(::cs_main);
            prev = side.m_chainman->ActiveChain().Tip();
        }
        for (int h = 1; h <= 1000; ++h) {
            CBlockHeader header;
            header.nVersion = 0x20000000;
            SetWorkKind(header, 0);
            header.hashPrevBlock = prev->GetBlockHash();
            header.height = h;
            header.nTime = prev->nTime + 700;
            header.nBits = NextBitsForHeader(prev, header, side_params->GetConsensus());
            header.hashMerkleRoot = uint256{};
            while (!CheckProofOfWork(header, side_params->GetConsensus())) ++header.nNonce;
            BlockValidationState s;
            const CBlockIndex* entry{nullptr};
            Assert(side.m_chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{header}, true, s, &entry));
            prev = const_cast<CBlockIndex*>(entry);
            side_headers.push_back(header);
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto node = std::make_unique<BenchNode>(params);
        {
            BlockValidationState s;
            Assert(node->m_chainman->ProcessNewBlockHeaders(side_headers, true, s));
            LOCK(::cs_main);
            for (const CBlockHeader& header : side_headers) {
                CBlockIndex* entry = node->m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(header));
                entry->nStatus |= BLOCK_FAILED_VALID;
                node->m_chainman->m_failed_block_set.insert(entry);
            }
            node->m_chainman->RecomputeBestHeader();
        }
        state.ResumeTiming();
        BlockValidationState s;
        if (!node->m_chainman->ProcessNewBlockHeaders(main_headers, true, s, nullptr, /*check_pow=*/false)) {
            state.SkipWithError(s.ToString().c_str());
            break;
        }
        state.PauseTiming();
        node.reset();
        state.ResumeTiming();
    }
    state.counters["headers/s"] = benchmark::Counter(2000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(ProcessNewBlockHeaders2000)->Name("ProcessNewBlockHeaders/2000")->Unit(benchmark::kMillisecond);

} // namespace

void ConnectDisconnect1000x300(benchmark::State& state)
{
    // 1,000 blocks of 300 signed spends each, on top of a coinbase fanned out into 300 coins:
    // connected through ProcessNewBlock with eight script workers, then all disconnected at once
    // by invalidating the first of them. The UTXO set must come back to the fan-out's.
    const int BLOCKS{bench::Scaled(1000, 3)};
    const size_t TXS{bench::Scaled<size_t>(300, 10)};
    ChainMaker maker;
    std::vector<CBlock> blocks;
    for (int h = 1; h <= 100; ++h) blocks.push_back(maker.Next({}));
    const CTransactionRef fan = maker.Spend({maker.Coinbase(1)}, TXS);
    blocks.push_back(maker.Next({fan}));
    std::vector<Spendable> coins;
    for (uint32_t o = 0; o < TXS; ++o) coins.push_back({COutPoint{fan->GetHash(), o}, fan->vout[o].nValue});
    const size_t base = blocks.size();
    for (int b = 0; b < BLOCKS; ++b) {
        std::vector<CTransactionRef> txs;
        for (Spendable& coin : coins) {
            txs.push_back(maker.Spend({coin}, 1));
            coin = {COutPoint{txs.back()->GetHash(), 0}, txs.back()->vout[0].nValue};
        }
        blocks.push_back(maker.Next(txs));
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto node = std::make_unique<BenchNode>(maker.Params(), /*workers=*/8, 8 << 20);
        for (size_t i = 0; i < base; ++i) node->Process(blocks[i]);
        const uint256 before = BenchUtxoHash(*node);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = base; i < blocks.size(); ++i) node->Process(blocks[i]);
        const auto connected = std::chrono::steady_clock::now();
        BlockValidationState invalid;
        {
            CBlockIndex* first;
            {
                LOCK(::cs_main);
                first = node->m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(blocks[base]));
            }
            Assert(node->m_chainman->ActiveChainstate().InvalidateBlock(invalid, first));
        }
        const auto disconnected = std::chrono::steady_clock::now();
        state.PauseTiming();
        if (node->Height() != static_cast<int>(base) || BenchUtxoHash(*node) != before) {
            state.SkipWithError("disconnecting did not restore the UTXO set");
            break;
        }
        state.counters["connect_s"] = std::chrono::duration<double>(connected - start).count();
        state.counters["disconnect_s"] = std::chrono::duration<double>(disconnected - connected).count();
        node.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(ConnectDisconnect1000x300)
    ->Name("ConnectBlock/chain1000x300")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::Iterations(1));

namespace {

/** Blocks of signed key-hash spends for the connection benchmarks: `txs` transactions of
 *  `inputs_per_tx` inputs and `outputs_per_tx` outputs each. The first block spends coins that
 *  each round's node is given at the start (SeedCoins), every later block the outputs of the
 *  block before it, so that each depends on its predecessor as in a real chain. */
struct SpendBlocks {
    static constexpr CAmount SEED_VALUE{100'000};

    std::unique_ptr<const CChainParams> params{MakeRegTestParams({})};
    CKey key{BenchKey()};
    CScript script;
    size_t txs;
    size_t inputs_per_tx;
    std::vector<std::shared_ptr<const CBlock>> blocks;

    SpendBlocks(size_t block_count, size_t txs_per_block, size_t inputs, size_t outputs_per_tx)
        : txs{txs_per_block}, inputs_per_tx{inputs}
    {
        const CKeyID id = key.GetPubKey().GetID();
        script = CScript() << OP_0 << std::span<const unsigned char>{id.begin(), 20};
        // The headers need entries to build on and the coinbases a commitment; a node of their
        // own gives both without connecting anything.
        BenchNode maker{*params};
        const Consensus::Params& consensus = params->GetConsensus();
        CBlockIndex* prev = WITH_LOCK(::cs_main, return maker.m_chainman->ActiveChain().Tip());
        std::vector<std::vector<Spendable>> coins(txs);
        for (uint32_t t = 0; t < txs; ++t) {
            for (uint32_t i = 0; i < inputs_per_tx; ++i) coins[t].push_back({COutPoint{SeedTxid(t), i}, SEED_VALUE});
        }
        for (size_t b = 0; b < block_count; ++b) {
            CBlock block = BlockAfter(*prev, consensus);
            std::vector<CTransactionRef> spends;
            CAmount fees = 0;
            for (uint32_t t = 0; t < txs; ++t) {
                const CAmount fee = MinFee(coins[t], outputs_per_tx);
                spends.push_back(SignedKeyHashSpend(key, script, coins[t], outputs_per_tx, fee));
                fees += fee;
                coins[t].clear();
                for (uint32_t o = 0; o < outputs_per_tx; ++o) {
                    coins[t].push_back({COutPoint{spends.back()->GetHash(), o}, spends.back()->vout[o].nValue});
                }
            }
            CMutableTransaction coinbase;
            coinbase.version = 2;
            coinbase.vin.emplace_back();
            coinbase.vin[0].scriptSig = CoinbaseHeightScript(block.height) << OP_1;
            coinbase.vout.emplace_back(BlockSubsidyAtHeight(block.height, consensus) + fees, script);
            block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
            block.vtx.insert(block.vtx.end(), spends.begin(), spends.end());
            maker.m_chainman->BuildCoinbaseWitnessCommitment(block, prev);
            block.txcount = static_cast<uint32_t>(block.vtx.size());
            block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
            while (!CheckProofOfWork(block, consensus)) ++block.nNonce;
            LOCK(::cs_main);
            CBlockIndex* best = nullptr;
            prev = maker.m_chainman->m_blockman.InsertHeader(block, best);
            blocks.push_back(std::make_shared<const CBlock>(std::move(block)));
        }
    }

    size_t Inputs() const { return blocks.size() * txs * inputs_per_tx; }

    /** A fresh node with `workers` script threads and both script caches off, holding the seed
     *  coins, with every block checked, stored and kept in memory but none connected. */
    std::unique_ptr<BenchNode> Node(int workers) const
    {
        auto node = std::make_unique<BenchNode>(*params, workers, /*script_cache_bytes=*/0, /*sig_cache_bytes=*/0);
        {
            LOCK(::cs_main);
            CCoinsViewCache& tip = node->m_chainman->ActiveChainstate().CoinsTip();
            for (uint32_t t = 0; t < txs; ++t) {
                for (uint32_t i = 0; i < inputs_per_tx; ++i) {
                    tip.AddCoin(COutPoint{SeedTxid(t), i}, Coin{CTxOut{SEED_VALUE, script}, 1, false}, false);
                }
            }
        }
        for (const auto& block : blocks) {
            Assert(node->m_chainman->AcceptNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr,
                                                    /*keep_for_connection=*/true));
        }
        return node;
    }

private:
    static Txid SeedTxid(uint32_t n)
    {
        uint256 h;
        for (int i = 0; i < 4; ++i) h.data()[i] = static_cast<unsigned char>(n >> (8 * i));
        h.data()[31] = 0x5e;
        return Txid::FromUint256(h);
    }

    /** The consensus minimum for a spend of `inputs` into `outputs`, sized with the largest
     *  signature. */
    CAmount MinFee(const std::vector<Spendable>& inputs, size_t outputs) const
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        for (const Spendable& in : inputs) {
            mtx.vin.emplace_back(in.outpoint);
            mtx.vin.back().scriptWitness.stack = {std::vector<unsigned char>(73, 0x30),
                                                  std::vector<unsigned char>(33, 0x02)};
        }
        for (size_t o = 0; o < outputs; ++o) mtx.vout.emplace_back(0, script);
        return ConsensusMinFee(GetTransactionWeight(CTransaction{mtx}) / WITNESS_SCALE_FACTOR);
    }
};

/** Each round a fresh node (outside the timing) connects every block through the activation:
 *  the read of the kept block, the connection with its script checks, the undo write, the coin
 *  cache update and the tip update with its notifications. */
void ConnectThroughActivation(benchmark::State& state, const SpendBlocks& chain, int workers)
{
    const int height = static_cast<int>(chain.blocks.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<BenchNode> node = chain.Node(workers);
        state.ResumeTiming();
        BlockValidationState s;
        const bool ok = node->m_chainman->ActiveChainstate().ActivateBestChain(s);
        state.PauseTiming();
        if (!ok || node->Height() != height) {
            state.SkipWithError(("blocks not connected: " + s.ToString()).c_str());
            break;
        }
        node.reset();
        state.ResumeTiming();
    }
    state.counters["inputs/s"] =
        benchmark::Counter(static_cast<double>(chain.Inputs()), benchmark::Counter::kIsIterationInvariantRate);
}

const SpendBlocks& OneBlock4000()
{
    static const SpendBlocks chain{1, 40, 100, 1};
    return chain;
}
const SpendBlocks& TenBlocks400()
{
    static const SpendBlocks chain{10, 4, 100, 100};
    return chain;
}

void ConnectBlockActivationWorkers4(benchmark::State& state) { ConnectThroughActivation(state, OneBlock4000(), 4); }
void ConnectBlockTenWorkers0(benchmark::State& state) { ConnectThroughActivation(state, TenBlocks400(), 0); }
void ConnectBlockTenWorkers4(benchmark::State& state) { ConnectThroughActivation(state, TenBlocks400(), 4); }
// The workers' share is not the calling thread's CPU time: wall time is what compares.
BENCHMARK(ConnectBlockActivationWorkers4)->Name("ConnectBlock/workers4")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ConnectBlockTenWorkers0)->Name("ConnectBlock/workers0/10x400")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ConnectBlockTenWorkers4)->Name("ConnectBlock/workers4/10x400")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
