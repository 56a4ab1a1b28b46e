// The raw-transaction commands through a command table with a node context: decoding a 1 MB
// PSBT, looking a transaction up in a stored 2 MB block at verbosity 2 (block and undo reads
// included), and combining three copies of a 12-key ML-DSA-87 policy spend.

#include <bench/bench_util.h>
#include <coins/coins.h>
#include <consensus/merkle.h>
#include <consensus/work/work_kind.h>
#include <core_io.h>
#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/undo.h>
#include <psbt.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <script/sighash.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int32_t UNIFIED_ALL = SIGHASH_UNIFIED | SIGHASH_ALL;

Txid NumberedTxid(uint32_t n, unsigned char tag)
{
    uint256 h;
    for (int i = 0; i < 4; ++i) h.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    h.data()[31] = tag;
    return Txid::FromUint256(h);
}

/** A node of a chain-state manager with an in-memory coin set and a pool, reached by RPC. */
class BenchNode
{
public:
    BenchNode()
        : m_params{MakeRegTestParams({})},
          m_dir{UniqueTempPath("halmiret_bench_rawrpc_")}
    {
        fs::create_directories(m_dir / "blocks");
        bilingual_str error;
        m_context.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        m_context.chainman = std::make_unique<ChainstateManager>(
            m_interrupt, ChainstateManager::Options{.chainparams = *m_params, .datadir = m_dir, .notifications = m_notifications},
            node::BlockManager::Options{.chainparams = *m_params, .blocks_dir = m_dir / "blocks", .notifications = m_notifications});
        LOCK(cs_main);
        Chainstate& chainstate = m_context.chainman->InitializeChainstate(m_context.mempool.get());
        chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate.InitCoinsCache(1 << 24);
        CBlockIndex* best = nullptr;
        m_genesis = Blockman().InsertHeader(m_params->GenesisBlock(), best);
        chainstate.m_chain.SetTipIndex(m_genesis);
        chainstate.CoinsTip().SetBestBlockHash(m_genesis->GetBlockHash());
        RegisterRawTransactionRpcCommands(m_table);
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
    }
    ~BenchNode()
    {
        m_context.chainman.reset();
        fs::remove_all(m_dir);
    }

    node::BlockManager& Blockman() { return m_context.chainman->m_blockman; }
    Chainstate& State() { return m_context.chainman->ActiveChainstate(); }

    UniValue Call(const std::string& method, UniValue params)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = std::move(params);
        request.context = &m_context;
        try {
            return m_table.execute(request);
        } catch (const UniValue& error) {
            throw std::runtime_error(method + ": " + error["message"].AsString());
        }
    }

    std::unique_ptr<const CChainParams> m_params;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    fs::path m_dir;
    node::NodeContext m_context;
    CRPCCommandTable m_table;
    CBlockIndex* m_genesis{nullptr};
};

UniValue Params(std::vector<UniValue> values)
{
    UniValue params(UniValue::VARR);
    params.Append(std::move(values));
    return params;
}

/**
 * Decodes a PSBT of 100 inputs, each with its whole previous transaction of about 10 kB: with
 * `payouts` each previous transaction pays 300 outputs, otherwise it consolidates 60 signed
 * inputs into 2 outputs. Every output shown costs an address and a descriptor with its checksum,
 * so the payout shape is the dearer one.
 */
void DecodePsbt(benchmark::State& state, bool payouts)
{
    BenchNode node;
    CMutableTransaction unsigned_tx;
    std::vector<CTransactionRef> prevs;
    for (uint32_t i = 0; i < 100; ++i) {
        CMutableTransaction prev;
        const uint32_t inputs = payouts ? 1 : 60;
        const uint32_t outputs = payouts ? 300 : 2;
        for (uint32_t n = 0; n < inputs; ++n) {
            CTxIn in{COutPoint{NumberedTxid(i * 100 + n, 0x11), n}};
            // Previous transactions travel without witnesses: legacy signature scripts fill them.
            if (!payouts) in.scriptSig = CScript() << std::vector<unsigned char>(72, 0x30) << std::vector<unsigned char>(33, 0x02);
            prev.vin.push_back(std::move(in));
        }
        for (uint32_t o = 0; o < outputs; ++o) prev.vout.emplace_back(1000 + i, KeyHashOutput(static_cast<unsigned char>(o)));
        prevs.push_back(MakeTransactionRef(std::move(prev)));
        unsigned_tx.vin.emplace_back(COutPoint{prevs.back()->GetHash(), i % outputs});
    }
    unsigned_tx.vout.emplace_back(50'000, KeyHashOutput(0x33));
    PartiallySignedTransaction psbt(unsigned_tx);
    for (size_t i = 0; i < prevs.size(); ++i) psbt.inputs[i].non_witness_utxo = prevs[i];
    const std::string base64 = EncodeBase64Psbt(psbt);
    const UniValue params = Params({base64});
    for (auto _ : state) {
        UniValue result = node.Call("decodepsbt", params);
        benchmark::DoNotOptimize(result);
    }
    state.counters["psbt_bytes"] = static_cast<double>(base64.size() * 3 / 4);
}
void RpcDecodePsbt1MB(benchmark::State& state) { DecodePsbt(state, /*payouts=*/false); }
void RpcDecodePsbt1MBPayouts(benchmark::State& state) { DecodePsbt(state, /*payouts=*/true); }
BENCHMARK(RpcDecodePsbt1MB)->Name("RpcDecodePsbt/1MB")->Unit(benchmark::kMillisecond);
BENCHMARK(RpcDecodePsbt1MBPayouts)->Name("RpcDecodePsbt/1MB_payouts")->Unit(benchmark::kMillisecond);

void RpcGetRawTransactionVerbosity2(benchmark::State& state)
{
    BenchNode node;
    // A block of 100 transactions of 60 inputs each with key-hash shaped witnesses (about 2 MB
    // with its undo data), stored on disk and made the tip; the last transaction is looked up.
    CBlock block = BlockAfter(*node.m_genesis, node.m_params->GetConsensus());
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back();
    coinbase.vin[0].scriptSig = CScript() << OP_1 << OP_1;
    coinbase.vout.emplace_back(50 * COIN, KeyHashOutput(1));
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    CBlockUndo undo;
    for (uint32_t t = 0; t < 100; ++t) {
        CMutableTransaction tx;
        CTxUndo txundo;
        for (uint32_t i = 0; i < 60; ++i) {
            CTxIn in;
            in.prevout = COutPoint{NumberedTxid(t, 0x77), i};
            in.scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
            tx.vin.push_back(in);
            txundo.vprevout.emplace_back(CTxOut{100'000, KeyHashOutput(static_cast<unsigned char>(i))}, 1, false);
        }
        tx.vout.emplace_back(60 * 100'000 - 20'000, KeyHashOutput(static_cast<unsigned char>(t)));
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
        undo.vtxundo.push_back(std::move(txundo));
    }
    // A stored block is read back only when its commitments hold: the witnesses need theirs.
    WITH_LOCK(cs_main, node.m_context.chainman->BuildCoinbaseWitnessCommitment(block, node.m_genesis));
    block.txcount = static_cast<uint32_t>(block.vtx.size());
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    // Block reads check the proof of work.
    while (!CheckProofOfWork(block, node.m_params->GetConsensus())) ++block.nNonce;
    uint256 block_hash;
    {
        LOCK(cs_main);
        CBlockIndex* best = node.m_genesis;
        CBlockIndex* entry = StoreBlock(node.Blockman(), block, best);
        BlockValidationState vstate;
        if (!node.Blockman().WriteBlockUndo(undo, vstate, *entry)) {
            state.SkipWithError(vstate.ToString().c_str());
            return;
        }
        node.State().m_chain.SetTipIndex(entry);
        block_hash = entry->GetBlockHash();
    }
    const UniValue params = Params({block.vtx.back()->GetHash().ToUint256().GetHex(), 2, block_hash.GetHex()});
    for (auto _ : state) {
        UniValue result = node.Call("getrawtransaction", params);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(RpcGetRawTransactionVerbosity2)->Name("RpcGetRawTransaction/verbosity2")->Unit(benchmark::kMillisecond);

void CombineRawTransactionMlDsa87(benchmark::State& state)
{
    BenchNode node;
    // A 12-of-12 ML-DSA-87 policy; each of three copies carries every signature, the most the
    // merge ever verifies for one input (36).
    struct Key {
        std::vector<unsigned char> buf = std::vector<unsigned char>(MLDSA87_KEYBUF_BYTES);
        uint256 hash;
    };
    std::vector<Key> keys(12);
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::vector<unsigned char> seed(32, static_cast<unsigned char>(i + 1));
        MlDsa87KeyGenFromSeed(seed, keys[i].buf);
        keys[i].hash = Consensus::MlDsa87KeyHash(std::span{keys[i].buf}.first(2592));
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.hash < b.hash; });
    std::vector<uint256> hashes;
    for (const Key& key : keys) hashes.push_back(key.hash);
    const CScript policy = *MlDsa87BuildPolicyScript(12, hashes.data(), hashes.size());

    const COutPoint funding{NumberedTxid(1, 0x99), 0};
    const CTxOut spent{1'000'000, policy};
    {
        LOCK(cs_main);
        node.State().CoinsTip().AddCoin(funding, Coin{spent, 1, false}, false);
    }
    CMutableTransaction tx;
    tx.vin.emplace_back(funding);
    tx.vout.emplace_back(900'000, KeyHashOutput(5));
    PrecomputedTransactionData txdata;
    txdata.Init(tx, std::vector<CTxOut>{spent}, /*force=*/true);
    uint256 msg;
    SignatureHashUnified(msg, CScript(), tx, 0, UNIFIED_ALL, SigVersion::WITNESS_V0, txdata, nullptr, MissingDataBehavior::FAIL);
    for (const Key& key : keys) {
        std::vector<unsigned char> item(key.buf.begin(), key.buf.begin() + 2592);
        std::vector<unsigned char> sig(4627);
        MlDsa87Sign(key.buf, msg, sig);
        item.insert(item.end(), sig.begin(), sig.end());
        tx.vin[0].scriptWitness.stack.push_back(std::move(item));
    }
    const std::string hex = EncodeHexTransaction(CTransaction(tx));
    UniValue copies(UniValue::VARR);
    for (int i = 0; i < 3; ++i) copies.Append(hex);
    const UniValue params = Params({copies});
    for (auto _ : state) {
        UniValue result = node.Call("combinerawtransaction", params);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(CombineRawTransactionMlDsa87)->Name("CombineRawTransaction/mldsa87_12slots_3copies")->Unit(benchmark::kMillisecond);

} // namespace
