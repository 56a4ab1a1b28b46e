// Memory-pool acceptance end to end: single transactions with a real key-hash or ML-DSA-44
// signature, packages of a child with 1 or 24 parents, and the pool upkeep after a reorganisation
// that returns 5,000 transactions in chains of 25. Every transaction is new to the caches, so each
// signature is verified once (the consensus run finds it in the signature cache).

#include <bench/bench_quick.h>
#include <bench/bench_util.h>
#include <bench/ecc.h>
#include <coins/disconnected.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <script/sighash.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>
#include <validation_mempool.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A funding coin is worth 1,000,000, so a one-input spend that pays ACCEPT_FEE leaves 998,000 in
// its output.
constexpr CAmount COIN_VALUE{1'000'000};
// A flat fee per transaction, not a rate. Against the pool's minimum of 1,000 per 1,000 virtual
// bytes it carries a transaction of up to 2,000 virtual bytes; larger ones would need more.
constexpr CAmount ACCEPT_FEE{2'000};
// SignedSpend hashes under this value and the key-hash signer appends it, cut to one byte, to its
// signature. The two must agree or the signature would not verify.
constexpr int32_t SIGHASH{SIGHASH_UNIFIED | SIGHASH_ALL};

// Writes n into the first four bytes, lowest byte first, so different n give different ids: 258
// starts 02 01 00 00. The fixed last byte keeps n = 0 from giving an all-zero id.
Txid FundingTxid(uint32_t n)
{
    uint256 h;
    for (int i = 0; i < 4; ++i) h.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    h.data()[31] = 0x5a;
    return Txid::FromUint256(h);
}

/** A chain state at genesis with a pool and `coins` confirmed coins paying `script`. */
class AcceptBenchNode
{
public:
    // Puts the coins straight into the tip's coin view, so no block has to be mined to fund the
    // transactions. The chain is started first, because the chain state and its coin view are
    // fetched from the manager afterwards.
    AcceptBenchNode(uint32_t coins, const CScript& script)
        : m_params{MakeRegTestParams({})},
          m_dir{UniqueTempPath("halmiret_bench_accept_")}
    {
        fs::create_directories(m_dir / "blocks");
        m_chainman = std::make_unique<ChainstateManager>(
            m_interrupt,
            ChainstateManager::Options{.chainparams = *m_params, .datadir = m_dir, .notifications = m_notifications,
                                       .script_cache_bytes = 8 << 20, .sig_cache_bytes = 8 << 20},
            node::BlockManager::Options{.chainparams = *m_params, .blocks_dir = m_dir / "blocks",
                                        .notifications = m_notifications});
        kernel::MemPoolOptions opts;
        opts.min_relay_feerate = CFeeRate{1000};
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(opts, error);
        LOCK(::cs_main);
        StartChainAtGenesis(*m_chainman, m_pool.get());
        m_chainstate = &m_chainman->ActiveChainstate();
        CCoinsViewCache& tip = m_chainstate->CoinsTip();
        // Height 0: the coins are as deep as the tip, so the lock points need no other block.
        for (uint32_t n = 0; n < coins; ++n) {
            // Coins are grouped 64 to a transaction id: n = 130 is output 2 of FundingTxid(2).
            // They are not marked as coinbase, so no maturity wait applies, and no outpoint
            // repeats, which is what the last false promises.
            tip.AddCoin(COutPoint{FundingTxid(n / 64), n % 64}, Coin{CTxOut{COIN_VALUE, script}, 0, false}, false);
        }
    }
    // The manager goes first, under cs_main, while the pool, notifications and interrupt it was
    // given still exist. The directory is deleted only after that, when the manager can no longer
    // use it.
    ~AcceptBenchNode()
    {
        {
            LOCK(::cs_main);
            m_chainman.reset();
        }
        fs::remove_all(m_dir);
    }

    // Must split n exactly as the constructor does, and n must be below its `coins`; otherwise the
    // outpoint names a coin that was never added.
    static COutPoint Funding(uint32_t n) { return COutPoint{FundingTxid(n / 64), n % 64}; }

    std::unique_ptr<const CChainParams> m_params;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    fs::path m_dir;
    std::unique_ptr<CTxMemPool> m_pool;
    std::unique_ptr<ChainstateManager> m_chainman;
    // Not owned: it points into m_chainman and is dead once that is reset.
    Chainstate* m_chainstate{nullptr};
};

/** The signer of one spend kind: its output script and a witness for an input. */
struct Signer {
    CScript script;
    // Takes the signature hash of one input and returns that input's whole witness stack, bottom
    // element first.
    std::function<std::vector<std::vector<unsigned char>>(const uint256& hash)> witness;
};

// The key is a function-local static, so it is made once and the returned lambda can use it
// without capturing it; the public key is captured by copy. Repeated calls give the same script.
Signer KeyHashSigner()
{
    EnsureBenchEccStarted();
    static const CKey key = [] {
        CKey k;
        k.SetSecret(std::vector<unsigned char>(32, 0x6d), /*compressed=*/true);
        return k;
    }();
    const CPubKey pub = key.GetPubKey();
    const CKeyID id = pub.GetID();
    // A version 0 witness program: OP_0 and a 20-byte push of the key's hash, 22 bytes in all.
    return {CScript() << OP_0 << std::span<const unsigned char>{id.begin(), 20},
            [pub](const uint256& hash) {
                std::vector<unsigned char> sig;
                key.Sign(hash, sig);
                sig.push_back(static_cast<unsigned char>(SIGHASH));
                return std::vector<std::vector<unsigned char>>{sig, std::vector<unsigned char>(pub.begin(), pub.end())};
            }};
}

// The returned lambda outlives this call. It shares ownership of the key bytes, so copies of the
// Signer use one key, but holds `kind` by reference and so relies on that object staying alive.
Signer MlDsa44Signer()
{
    // The pair 1, 1 selects the scheme here and is written into the output script below; change
    // both together.
    const ModernSigKind& kind = *GetModernSigKind(1, 1);
    auto pub = std::make_shared<std::vector<unsigned char>>();
    auto secret = std::make_shared<MlDsaSecretKeyBytes>();
    kind.KeyGenFromSeed(std::vector<unsigned char>(kind.SeedSize(), 0x4e), *pub, *secret);
    return {MlDsaKeyScript(Consensus::MlDsa44KeyHash(*pub), 1, 1), [&kind, pub, secret](const uint256& hash) {
                std::vector<unsigned char> sig;
                kind.Sign(*secret, hash, sig);
                // The order is the reverse of the key-hash witness, key first and then signature,
                // and no hash type byte is appended.
                return std::vector<std::vector<unsigned char>>{*pub, sig};
            }};
}

/** Spends `inputs` (each worth `value` to the signer's script) into `outputs` equal outputs to it. */
CTransactionRef SignedSpend(const Signer& signer, const std::vector<COutPoint>& inputs, CAmount value, size_t outputs,
                            CAmount fee)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    // One below the final sequence number: bit 31 is still set, so there is no relative lock, and
    // the input does not signal replacement.
    for (const COutPoint& in : inputs) mtx.vin.emplace_back(in, CScript{}, 0xfffffffe);
    const CAmount total = value * static_cast<CAmount>(inputs.size()) - fee;
    // The division rounds down, so with several outputs a remainder is added to the fee.
    for (size_t i = 0; i < outputs; ++i) mtx.vout.emplace_back(total / static_cast<CAmount>(outputs), signer.script);
    PrecomputedTransactionData txdata;
    // Needs the outputs being spent, one per input and in input order, because the hashes commit
    // to them. It is forced since the witnesses are still empty at this point.
    txdata.Init(mtx, std::vector<CTxOut>(inputs.size(), CTxOut{value, signer.script}), /*force=*/true);
    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        uint256 hash;
        SignatureHashUnified(hash, CScript(), mtx, i, SIGHASH, SigVersion::WITNESS_V0, txdata, nullptr,
                             MissingDataBehavior::FAIL);
        mtx.vin[i].scriptWitness.stack = signer.witness(hash);
    }
    return MakeTransactionRef(std::move(mtx));
}

// Signs everything before the loop, so only acceptance is timed. `count` must be at least the
// number of iterations, as `next` is not checked against the end of `txs`. Each transaction spends
// its own coin, so none conflicts with or depends on another.
void AcceptSingle(benchmark::State& state, const Signer& signer, uint32_t count)
{
    AcceptBenchNode node{count, signer.script};
    std::vector<CTransactionRef> txs;
    for (uint32_t n = 0; n < count; ++n) txs.push_back(SignedSpend(signer, {AcceptBenchNode::Funding(n)}, COIN_VALUE, 1, ACCEPT_FEE));
    size_t next = 0;
    for (auto _ : state) {
        LOCK(::cs_main);
        // With test_only false the transaction stays in the pool, so the pool grows by one each
        // iteration.
        const MempoolAcceptResult result =
            AcceptToMemoryPool(*node.m_chainstate, txs[next++], GetTimeSeconds(), {}, /*test_only=*/false);
        if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
            state.SkipWithError(result.m_state.ToString().c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// max_iterations is the fixed count given at registration, which lets the setup prepare exactly
// one transaction per iteration.
void AcceptP2WPKH(benchmark::State& state) { AcceptSingle(state, KeyHashSigner(), static_cast<uint32_t>(state.max_iterations)); }
void AcceptMlDsa44(benchmark::State& state) { AcceptSingle(state, MlDsa44Signer(), static_cast<uint32_t>(state.max_iterations)); }

/** Packages of `parents` parents (one output each) and a child spending all of them. Every output
 *  a transaction may create takes a signature to spend, so the child signs once per parent: a
 *  package of 25 verifies 48 signatures where a single transaction verifies one. */
void AcceptPackageBench(benchmark::State& state, uint32_t parents)
{
    const Signer signer = KeyHashSigner();
    const auto count = static_cast<uint32_t>(state.max_iterations);
    // Package p takes the coins from p * parents on: with 24 parents, package 2 spends coins 48 to
    // 71 and no two packages share one.
    AcceptBenchNode node{count * parents, signer.script};
    std::vector<Package> packages;
    for (uint32_t p = 0; p < count; ++p) {
        Package package;
        std::vector<COutPoint> child_inputs;
        for (uint32_t i = 0; i < parents; ++i) {
            package.push_back(SignedSpend(signer, {AcceptBenchNode::Funding(p * parents + i)}, COIN_VALUE, 1, ACCEPT_FEE));
            // The parent is signed first because the child needs its id. With 24 parents the child
            // spends 24 outputs of 998,000, pays 48,000 and keeps 23,904,000. It is appended last,
            // as a package lists parents before children.
            child_inputs.emplace_back(package.back()->GetHash(), 0);
        }
        package.push_back(SignedSpend(signer, child_inputs, COIN_VALUE - ACCEPT_FEE, 1, ACCEPT_FEE * parents));
        packages.push_back(std::move(package));
    }
    size_t next = 0;
    for (auto _ : state) {
        LOCK(::cs_main);
        const PackageMempoolAcceptResult result =
            ProcessNewPackage(*node.m_chainstate, *node.m_pool, packages[next++], false, std::nullopt, {});
        if (!result.m_state.IsValid()) {
            state.SkipWithError(result.m_state.ToString().c_str());
            break;
        }
    }
    // An item here is a package, not a transaction.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// The argument leaves out the child: 1 parent makes a package of 2, and 24 make one of 25.
void AcceptPackage2(benchmark::State& state) { AcceptPackageBench(state, 1); }
void AcceptPackage25(benchmark::State& state) { AcceptPackageBench(state, 24); }

/** 5,000 transactions of a disconnected block, in 200 chains of 25, returned to the pool. Each
 *  round signs new ones, so every signature is verified once, as after a real reorganisation. */
void MempoolReorg5000(benchmark::State& state)
{
    constexpr uint32_t CHAINS{200};
    constexpr uint32_t DEPTH{25};
    const Signer signer = KeyHashSigner();
    // One coin per chain is enough for all rounds: nothing is mined, so the coins stay unspent in
    // the chain state.
    AcceptBenchNode node{CHAINS, signer.script};
    CAmount round_fee = ACCEPT_FEE;
    size_t returned = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new fee changes every output value, and so every id and signature hash. Without it the
        // second round would repeat the first and find its signatures cached.
        ++round_fee;
        std::vector<CTransactionRef> block_txs;
        for (uint32_t c = 0; c < CHAINS; ++c) {
            COutPoint prev = AcceptBenchNode::Funding(c);
            CAmount value = COIN_VALUE;
            for (uint32_t d = 0; d < DEPTH; ++d) {
                block_txs.push_back(SignedSpend(signer, {prev}, value, 1, round_fee));
                // Must follow the value of the output just made, since the next signature commits
                // to it. In the first round, at a fee of 2,001, a chain ends at 949,975.
                value -= round_fee;
                prev = COutPoint{block_txs.back()->GetHash(), 0};
            }
        }
        // The enlarged limit is there to hold the whole block; a transaction dropped for space
        // would show up as a shortfall in the count below.
        DisconnectedBlockTransactions disconnected{MAX_DISCONNECTED_TX_POOL_BYTES * 4};
        (void)disconnected.AddTransactionsFromBlock(block_txs);
        {
            LOCK(node.m_pool->cs);
            // Clears the last round's chains, which spend the same coins and would conflict with
            // the new ones. Each removal takes the descendants too, so begin() is read afresh
            // every time.
            while (!node.m_pool->mapTx.empty()) {
                node.m_pool->removeRecursive(node.m_pool->mapTx.begin()->GetTx(), MemPoolRemovalReason::REORG);
            }
        }
        state.ResumeTiming();
        LOCK2(::cs_main, node.m_pool->cs);
        node.m_chainstate->MaybeUpdateMempoolForReorg(disconnected, /*add_to_mempool=*/true);
        returned = node.m_pool->size();
        // The pool was empty before the call, so its size is exactly the number of transactions
        // that came back.
        if (returned != block_txs.size()) {
            state.SkipWithError(("only " + std::to_string(returned) + " returned to the pool").c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * CHAINS * DEPTH));
}

} // namespace

// The count has to be fixed: it sizes the coins and transactions prepared in advance, and a
// self-chosen count would repeat that setup for each trial run.
BENCHMARK(AcceptP2WPKH)
    ->Name("AcceptToMemoryPool/P2WPKH")
    ->Iterations(bench::Iterations(4000))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(AcceptMlDsa44)
    ->Name("AcceptToMemoryPool/MlDsa44")
    ->Iterations(bench::Iterations(400))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(AcceptPackage2)->Name("AcceptPackage/2")->Iterations(bench::Iterations(1000))->Unit(benchmark::kMicrosecond);
BENCHMARK(AcceptPackage25)->Name("AcceptPackage/25")->Iterations(bench::Iterations(100))->Unit(benchmark::kMicrosecond);
BENCHMARK(MempoolReorg5000)->Name("MempoolReorg/5000")->Iterations(bench::Iterations(5))->Unit(benchmark::kMillisecond);
