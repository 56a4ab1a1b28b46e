// The mempool commands on large pools and real submissions: the verbose pool listing at 10,000
// and 100,000 entries (to show it stays linear), how long the plain listing holds the pool lock
// (measured by a second thread that keeps trying it), the fee histogram over 100,000 entries, one
// signed 1-in-2-out transaction through sendrawtransaction (no peers, so no relay), and a
// 25-transaction package through testmempoolaccept.

#include <bench/bench_quick.h>
#include <bench/bench_util.h>
#include <bench/ecc.h>
#include <bench/lock_probe.h>
#include <core_io.h>
#include <json/univalue.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <node/context.h>
#include <rpc/mempool.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/sighash.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

// Measures the pool commands on nodes built by RpcBenchNode, whose chain stands at genesis. A pool
// is filled in one of two ways: Fill places unsigned entries directly for the listing and
// histogram benchmarks, which need no coins, while the submission benchmarks give the node coins
// paying KeyScript and spend them with SignedSpend. Funding numbers those coins, and the
// constructor and the benchmarks must agree on the numbering and on COIN_VALUE, since the signing
// data includes the value spent. Signing and encoding happen before the timed loop.
constexpr CAmount COIN_VALUE{1'000'000};
// Used twice in SignedSpend, for the hash that is signed and as the byte behind the signature; the
// two must match, or the verifier hashes something else.
constexpr int32_t SIGHASH{SIGHASH_UNIFIED | SIGHASH_ALL};

// Writes n little-endian into the first four bytes and a fixed marker into the last, so different
// n give different ids: 0x1000005 becomes 05 00 00 01.
Txid FundingTxid(uint32_t n)
{
    uint256 h;
    for (int i = 0; i < 4; ++i) h.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    h.data()[31] = 0x6b;
    return Txid::FromUint256(h);
}
// Puts 64 coins under each funding id: coin 130 is output 2 of id 2. Fill counts its ids from
// 0x1000000, which the coins would reach only at number 2^30.
COutPoint Funding(uint32_t n) { return COutPoint{FundingTxid(n / 64), n % 64}; }

/** A node context owning a chain state at genesis with `coins` confirmed coins paying `script`,
 *  a pool, and a command table of the mempool commands. */
class RpcBenchNode
{
public:
    RpcBenchNode(uint32_t coins, const CScript& script)
        : m_params{MakeRegTestParams({})},
          m_dir{UniqueTempPath("halmiret_bench_rpc_mempool_")}
    {
        fs::create_directories(m_dir / "blocks");
        kernel::MemPoolOptions opts;
        opts.min_relay_feerate = CFeeRate{1000};
        opts.max_size_bytes = int64_t{2'000} << 20;
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(opts, error);
        m_node.chainman = std::make_unique<ChainstateManager>(
            m_interrupt,
            ChainstateManager::Options{.chainparams = *m_params, .datadir = m_dir, .notifications = m_notifications,
                                       .script_cache_bytes = 8 << 20, .sig_cache_bytes = 8 << 20},
            node::BlockManager::Options{.chainparams = *m_params, .blocks_dir = m_dir / "blocks",
                                        .notifications = m_notifications});
        LOCK(::cs_main);
        StartChainAtGenesis(*m_node.chainman, m_node.mempool.get());
        CCoinsViewCache& tip = m_node.chainman->ActiveChainstate().CoinsTip();
        // Height 0 and not a coinbase, so the coins can be spent without a maturity wait. The last
        // false says that no coin is being overwritten, which holds because Funding gives each n
        // its own outpoint.
        for (uint32_t n = 0; n < coins; ++n) tip.AddCoin(Funding(n), Coin{CTxOut{COIN_VALUE, script}, 0, false}, false);
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        RegisterMempoolRpcCommands(m_table);
    }
    ~RpcBenchNode()
    {
        {
            LOCK(::cs_main);
            m_node.chainman.reset();
        }
        fs::remove_all(m_dir);
    }

    UniValue Call(const std::string& method, UniValue params)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = std::move(params);
        request.context = &m_node;
        request.wallet_restriction = "";
        return m_table.execute(request);
    }

    CTxMemPool& Pool() { return *m_node.mempool; }
    ChainstateManager& Chainman() { return *m_node.chainman; }

    /** `count` unsigned entries placed directly: roots, every fourth with a child. */
    void Fill(size_t count)
    {
        LOCK(Pool().cs);
        uint32_t n{0};
        CTransactionRef last;
        for (size_t i = 0; i < count; ++i) {
            CMutableTransaction mtx;
            // Entry 3 spends output 0 of entry 2, entry 7 that of entry 6, and so on. The parent
            // is a root each time, so no chain is longer than two.
            const bool child = last && i % 4 == 3;
            mtx.vin.emplace_back(child ? COutPoint{last->GetHash(), 0} : COutPoint{FundingTxid(0x1000000 + n++), 0});
            mtx.vout.emplace_back(1'000, CScript() << OP_TRUE);
            mtx.vout.emplace_back(2'000, CScript() << OP_TRUE);
            last = MakeTransactionRef(std::move(mtx));
            auto changes = CTxMemPool::StagedChanges::Create(Pool());
            // 7919 shares no factor with 10,000, so 10,000 entries in a row take each fee from 100
            // to 10,099 once: entry 0 pays 100, entry 1 pays 8,019, entry 2 pays 5,938.
            changes->StageNewEntry(last, static_cast<CAmount>(100 + (i * 7919) % 10'000), 1'000'000 + static_cast<int64_t>(i), 1,
                                   Pool().GetSequence(), {}, false, 0, 4, LockPoints{});
            changes->Commit();
        }
    }

private:
    std::unique_ptr<const CChainParams> m_params;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    fs::path m_dir;
    node::NodeContext m_node;
    CRPCCommandTable m_table;
};

const CKey& BenchKey()
{
    EnsureBenchEccStarted();
    static const CKey key = [] {
        CKey k;
        k.SetSecret(std::vector<unsigned char>(32, 0x71), /*compressed=*/true);
        return k;
    }();
    return key;
}

CScript KeyScript()
{
    const CKeyID id = BenchKey().GetPubKey().GetID();
    return CScript() << OP_0 << std::span<const unsigned char>{id.begin(), 20};
}

/** Spends `inputs`, each worth `value`, into `outputs` equal outputs to the key, paying `fee`. */
CTransactionRef SignedSpend(const std::vector<COutPoint>& inputs, CAmount value, size_t outputs, CAmount fee)
{
    const CScript script = KeyScript();
    const CPubKey pub = BenchKey().GetPubKey();
    CMutableTransaction mtx;
    mtx.version = 2;
    // One below the final sequence number: the lock time stays enabled, but the input does not
    // signal replacement.
    for (const COutPoint& in : inputs) mtx.vin.emplace_back(in, CScript{}, 0xfffffffe);
    const CAmount total = value * static_cast<CAmount>(inputs.size()) - fee;
    // The division rounds down, and a remainder would go to the fee. With one coin, two outputs
    // and a fee of 2,000, each output gets 998,000 / 2 = 499,000.
    for (size_t i = 0; i < outputs; ++i) mtx.vout.emplace_back(total / static_cast<CAmount>(outputs), script);
    PrecomputedTransactionData txdata;
    // Needs the final inputs and outputs, and one spent output per input in the same order.
    // Forcing computes the shared hashes although no input has a witness yet.
    txdata.Init(mtx, std::vector<CTxOut>(inputs.size(), CTxOut{value, script}), /*force=*/true);
    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        uint256 hash;
        SignatureHashUnified(hash, CScript(), mtx, i, SIGHASH, SigVersion::WITNESS_V0, txdata, nullptr, MissingDataBehavior::FAIL);
        std::vector<unsigned char> sig;
        BenchKey().Sign(hash, sig);
        sig.push_back(static_cast<unsigned char>(SIGHASH));
        mtx.vin[i].scriptWitness.stack = {sig, std::vector<unsigned char>(pub.begin(), pub.end())};
    }
    return MakeTransactionRef(std::move(mtx));
}

void VerboseListing(benchmark::State& state, size_t entries)
{
    RpcBenchNode node{0, CScript{}};
    node.Fill(entries);
    for (auto _ : state) {
        const UniValue result = MempoolToJSON(node.Chainman(), node.Pool(), /*verbose=*/true, /*include_sequence=*/false);
        if (result.size() != entries) state.SkipWithError("wrong entry count");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries));
}
//! The large pool's entries.
const size_t LARGE_POOL{bench::Scaled<size_t>(100'000, 500)};

void Verbose10k(benchmark::State& state) { VerboseListing(state, bench::Scaled<size_t>(10'000, 100)); }
void Verbose100k(benchmark::State& state) { VerboseListing(state, LARGE_POOL); }

/** The longest stretch in which the plain listing (with the sequence number) holds the pool lock. */
void LockHold100k(benchmark::State& state)
{
    RpcBenchNode node{0, CScript{}};
    node.Fill(LARGE_POOL);
    for (auto _ : state) {
        // The probe has to be running before the listing starts and is stopped straight after it,
        // so that checking the result is not part of the measurement.
        LockHoldProbe probe{node.Pool().cs};
        const UniValue result = MempoolToJSON(node.Chainman(), node.Pool(), /*verbose=*/false, /*include_sequence=*/true);
        const auto longest = probe.Stop();
        if (result["txids"].size() != LARGE_POOL) state.SkipWithError("wrong entry count");
        benchmark::DoNotOptimize(result);
        // Replaces the elapsed time of the iteration by the longest hold, in seconds; it counts
        // only because the registration calls UseManualTime.
        state.SetIterationTime(std::chrono::duration<double>(longest).count());
    }
}

void Histogram100k(benchmark::State& state)
{
    RpcBenchNode node{0, CScript{}};
    node.Fill(LARGE_POOL);
    for (auto _ : state) {
        const UniValue result = MempoolInfoToJSON(node.Pool(), DEFAULT_FEE_HISTOGRAM_FLOORS);
        benchmark::DoNotOptimize(result);
    }
}

void SendRawTransaction1in2out(benchmark::State& state)
{
    // Every iteration needs a coin and a transaction that have not been used, as a second spend of
    // the same coin would not add an entry. The iteration count therefore sets the size of the
    // setup.
    const auto count = static_cast<uint32_t>(state.max_iterations);
    RpcBenchNode node{count, KeyScript()};
    std::vector<UniValue> params;
    for (uint32_t n = 0; n < count; ++n) {
        UniValue p{UniValue::VARR};
        p.Append(EncodeHexTransaction(*SignedSpend({Funding(n)}, COIN_VALUE, 2, 2'000)));
        params.push_back(std::move(p));
    }
    size_t next = 0;
    for (auto _ : state) {
        const UniValue txid = node.Call("sendrawtransaction", std::move(params[next++]));
        benchmark::DoNotOptimize(txid);
    }
    if (static_cast<int64_t>(node.Pool().size()) != state.iterations()) state.SkipWithError("not every transaction entered the pool");
}

void TestMempoolAccept25(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.max_iterations);
    // There are 24 parents per package: package p takes coins p * 24 to p * 24 + 23, so package 1
    // starts at coin 24.
    RpcBenchNode node{count * 24, KeyScript()};
    std::vector<UniValue> params;
    for (uint32_t p = 0; p < count; ++p) {
        UniValue raw{UniValue::VARR};
        std::vector<COutPoint> child_inputs;
        for (uint32_t i = 0; i < 24; ++i) {
            const CTransactionRef parent = SignedSpend({Funding(p * 24 + i)}, COIN_VALUE, 1, 2'000);
            raw.Append(EncodeHexTransaction(*parent));
            child_inputs.emplace_back(parent->GetHash(), 0);
        }
        // The child comes last because a package lists parents before their children. Its 24
        // inputs hold 998,000 each, 23,952,000 together, and leave 23,904,000 after the fee of
        // 48,000.
        raw.Append(EncodeHexTransaction(*SignedSpend(child_inputs, COIN_VALUE - 2'000, 1, 48'000)));
        UniValue call{UniValue::VARR};
        call.Append(std::move(raw));
        params.push_back(std::move(call));
    }
    size_t next = 0;
    // The command leaves the pool as it was, yet each iteration gets a new package, so that its
    // signatures cannot be answered from a cache filled by an earlier one.
    for (auto _ : state) {
        const UniValue results = node.Call("testmempoolaccept", std::move(params[next++]));
        if (results.size() != 25 || !results[24]["allowed"].IsTrue()) state.SkipWithError(results.Serialize().c_str());
    }
}

} // namespace

BENCHMARK(Verbose10k)->Name("GetRawMempool/verbose10k")->Unit(benchmark::kMillisecond);
BENCHMARK(Verbose100k)
    ->Name("GetRawMempool/verbose100k")
    ->Iterations(bench::Iterations(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LockHold100k)
    ->Name("GetRawMempool/lockhold100k")
    ->UseManualTime()
    ->Iterations(bench::Iterations(5))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Histogram100k)->Name("GetMempoolInfo/histogram100k")->Unit(benchmark::kMillisecond);
// The fixed count is what the benchmark reads as max_iterations: 2000 iterations mean 2000 coins
// and as many signed transactions.
BENCHMARK(SendRawTransaction1in2out)
    ->Name("SendRawTransaction/1in2out")
    ->Iterations(bench::Iterations(2000))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(TestMempoolAccept25)
    ->Name("TestMempoolAccept/25")
    ->Iterations(bench::Iterations(50))
    ->Unit(benchmark::kMillisecond);
