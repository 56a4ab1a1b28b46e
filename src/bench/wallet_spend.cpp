// Spending from a large wallet: 100,000 transactions holding 10,000 unspent outputs (ML-DSA-87,
// ML-DSA-44 and bech32 in equal parts). The listing of spendable coins beside its peer, a walk
// over the same outputs that asks only whether each is spent and owned; the selection driver on
// the listed coins, paid on its first rung; the worst-case size of a 50-input transaction; a
// signed payment from the same wallet; and the replacement of a five-input ML-DSA-44 payment.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_scripts.h>
#include <bench/wallet_bench_util.h>
#include <kernel/chainparams_select.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/spend.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds one large wallet the first time a benchmark asks for it, then times listing, walking,
// selecting, sizing and paying from its coins. Fixture() hands the same wallet to each benchmark
// except FeeBump, which makes a small wallet and chain of its own. The shared benchmarks add no
// transaction to that wallet, so the order they run in does not change the coins they find. Each
// timed round checks its result and aborts on failure. TIP is the height the wallets take as their
// last processed block, and confirmation depths are counted from it.
constexpr int TIP{1000};
// The number of chains depends on bench::Scaled, so results are compared with CHAINS and not with
// 10,000. EstimateSize50 reads the first 50 unspent outputs, so it must not fall below 50.
const int CHAINS{bench::Scaled(10'000, 100)};
constexpr int CHAIN_LENGTH{10};
// Chains outnumber scripts, so scripts are reused: at full size about 3,333 chains of each kind
// share 200 scripts, 16 or 17 chains to a script.
const int SCRIPTS_PER_TYPE{bench::Scaled(200, 10)};
// A fee rate is given per 1,000 virtual bytes, so this is one unit per virtual byte.
constexpr CAmount RATE{1000};

/** The wallet every benchmark here reads: CHAINS chains of CHAIN_LENGTH confirmed transactions,
 *  each spending the one before it, so only the last output of each chain is unspent. */
struct SpendFixture {
    ShmDir dir{"wallet_spend"};
    // Declared before the wallet, which is given its address, so the chain is destroyed after it.
    test::FakeChain chain;
    std::unique_ptr<wallet::CWallet> wallet;
    std::vector<COutPoint> unspent;

    SpendFixture()
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        wallet = test::MakeTestWallet(dir.path() / "w", &chain, "bench");
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        wallet->SetLastBlockProcessedInMem(TIP, Id(TIP, 1));
        const std::vector<std::vector<CScript>> scripts = AddThreeKindsOfScripts(*wallet, 40, SCRIPTS_PER_TYPE);
        for (int c = 0; c < CHAINS; ++c) {
            // The kind changes with each chain and the script with every third one. With 200
            // scripts per kind, chain 604 takes kind 604 % 3 = 1 and script (604 / 3) % 200 = 1.
            const CScript& script = scripts[c % 3][(c / 3) % SCRIPTS_PER_TYPE];
            // The first link spends an outpoint whose transaction is not put in the wallet, so the
            // chain starts from outside.
            COutPoint prevout{Txid::FromUint256(Id(c, 2)), 0};
            for (int k = 0; k < CHAIN_LENGTH; ++k) {
                CMutableTransaction mtx;
                mtx.vin.emplace_back(prevout);
                // Each link is worth one unit less than the one before. The last output of chain c
                // holds 1,000,000 + c - 9, so chain 0 ends with 999,991.
                mtx.vout.emplace_back(1'000'000 + c - k, script);
                const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
                // Link k is confirmed at height 980 + k, so a parent lies one block below its
                // child. The last link, at 989, is 12 blocks deep under a tip of 1,000. All chains
                // share these ten blocks, with c as the position inside.
                test::PutWalletTx(*wallet, tx, wallet::TxStateConfirmed{Id(k, 3), TIP - 20 + k, c}, 1000);
                prevout = COutPoint{tx->GetHash(), 0};
            }
            // After the inner loop prevout names the last link's output, which nothing spends.
            // unspent[c] belongs to chain c, so c % 3 gives its kind.
            unspent.push_back(prevout);
        }
    }
};

SpendFixture& Fixture()
{
    // Built on the first call and kept until the program ends. Callers fetch it before their loop,
    // which keeps the long build out of the timing.
    static SpendFixture fixture;
    return fixture;
}

void ListAvailableCoins10k(benchmark::State& state)
{
    SpendFixture& f = Fixture();
    LOCK(f.wallet->m_wallet_mutex);
    for (auto _ : state) {
        const wallet::AvailableCoins coins = wallet::ListAvailableCoins(*f.wallet, nullptr, CFeeRate{RATE});
        // One coin per chain is expected, as the other nine outputs of a chain are spent by their
        // successors.
        if (coins.Size() != static_cast<size_t>(CHAINS)) std::abort();
        benchmark::DoNotOptimize(coins.m_total_amount);
    }
}

void WalkOutputs100k(benchmark::State& state)
{
    SpendFixture& f = Fixture();
    LOCK(f.wallet->m_wallet_mutex);
    for (auto _ : state) {
        size_t count = 0;
        for (const auto& [txid, wtx] : f.wallet->mapWallet) {
            for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
                // The spent check comes first, so the ownership lookup runs for only one output in
                // ten.
                if (f.wallet->IsOutputSpent(COutPoint{wtx.GetHash(), i})) continue;
                if (f.wallet->IsMineOutput(wtx.tx->vout[i]) != wallet::ISMINE_NO) ++count;
            }
        }
        if (count != static_cast<size_t>(CHAINS)) std::abort();
        benchmark::DoNotOptimize(count);
    }
}

void Driver10k(benchmark::State& state)
{
    SpendFixture& f = Fixture();
    LOCK(f.wallet->m_wallet_mutex);
    const wallet::AvailableCoins listed = wallet::ListAvailableCoins(*f.wallet, nullptr, CFeeRate{RATE});
    // A deterministic generator makes the selection draw the same random numbers in each run.
    FastRandomContext rng{/*deterministic=*/true};
    wallet::CoinSelectionSettings settings{rng};
    settings.m_change_output_size = 31;
    settings.m_change_spend_size = 68;
    settings.m_change_fee = 31;
    // These figures must agree with each other at one unit per byte: a 31-byte change output costs
    // 31, spending it later costs 68, together 99. The change target is likewise 50,000 plus that
    // fee of 31.
    settings.m_cost_of_change = 99;
    settings.m_change_target = 50'031;
    settings.m_min_viable_change = 294;
    settings.m_effective_feerate = CFeeRate{RATE};
    // With this equal to the effective rate, spending a coin now costs the same as spending it
    // later.
    settings.m_long_term_feerate = CFeeRate{RATE};
    settings.m_discard_feerate = CFeeRate{RATE};
    settings.m_tx_noinputs_size = 50;
    const wallet::CCoinControl coin_control;
    const wallet::PresetInputs preset;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round selects from its own copy of the list, and the copying is not timed.
        wallet::AvailableCoins coins = listed;
        state.ResumeTiming();
        // At full size the largest coin is 1,009,990, and 49 of those make 49,489,510, so at least
        // 50 coins are needed.
        const auto result = wallet::SelectCoinsForTarget(*f.wallet, coins, preset, 50'000'000, coin_control, settings);
        if (!result) std::abort();
        benchmark::DoNotOptimize(result->GetWaste());
    }
}

void EstimateSize50(benchmark::State& state)
{
    SpendFixture& f = Fixture();
    CMutableTransaction mtx;
    // Neighbouring chains differ in kind, so the 50 inputs mix the three kinds 17, 17 and 16.
    for (int i = 0; i < 50; ++i) mtx.vin.emplace_back(f.unspent[i]);
    LOCK(f.wallet->m_wallet_mutex);
    mtx.vout.emplace_back(1000, f.wallet->FindWalletTx(f.unspent[0].hash)->tx->vout[0].scriptPubKey);
    mtx.vout.emplace_back(1000, f.wallet->FindWalletTx(f.unspent[2].hash)->tx->vout[0].scriptPubKey);
    const CTransaction tx{mtx};
    for (auto _ : state) {
        const wallet::TxSize size = wallet::CalculateMaximumSignedTxSize(tx, *f.wallet, nullptr);
        // The inputs carry no signatures, so the size has to be worked out from the wallet's
        // knowledge of their scripts. A weight of zero or less is taken as failure.
        if (size.weight <= 0) std::abort();
        benchmark::DoNotOptimize(size.vsize);
    }
}

/** A payment of 5,000,000 tokens built, funded and signed from the fixture's wallet, with change
 *  to one of its bech32 scripts. */
void CreateTransaction10k(benchmark::State& state)
{
    SpendFixture& f = Fixture();
    const int64_t now = GetTimeSeconds();
    // Filed under the id the wallet holds as its last processed block and dated now, so the tip
    // looks recent.
    f.chain.blocks[Id(TIP, 1)] = test::FakeChain::Block{TIP, now, now, now, true, {}};
    wallet::CCoinControl coin_control;
    coin_control.m_fee_rate = CFeeRate{RATE};
    coin_control.m_override_fee_rate = true;
    // Chain 2 is of the third kind. Naming the change destination spares the wallet from handing
    // out a new address in each round.
    WITH_LOCK(f.wallet->m_wallet_mutex,
              ExtractDestination(f.wallet->FindWalletTx(f.unspent[2].hash)->tx->vout[0].scriptPubKey,
                                 coin_control.m_change_destination));
    uint160 payee;
    *payee.begin() = 0x77;
    const std::vector<wallet::CRecipient> recipients{{WitnessV0KeyHash{payee}, 5'000'000, false}};
    for (auto _ : state) {
        // The result is never committed, so the same coins are free again in the next round.
        const auto result = wallet::CreateTransaction(*f.wallet, recipients, std::nullopt, coin_control, /*sign=*/true);
        if (!result) std::abort();
        benchmark::DoNotOptimize(result->fee);
    }
}

/** The replacement of an unconfirmed payment spending five ML-DSA-44 coins, built and signed. */
void FeeBump(benchmark::State& state)
{
    EnsureBenchEccStarted();
    ChooseChainParams(ChainType::REGTEST);
    ShmDir dir{"wallet_feebump"};
    test::FakeChain chain;
    auto w = test::MakeTestWallet(dir.path() / "w", &chain, "bump");
    w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    const int64_t now = GetTimeSeconds();
    chain.blocks[Id(TIP, 1)] = test::FakeChain::Block{TIP, now, now, now, true, {}};
    WITH_LOCK(w->m_wallet_mutex, w->SetLastBlockProcessedInMem(TIP, Id(TIP, 1)));
    // The two managers use separate branches, /1 and /2, of one key. The payment needs ML-DSA-44
    // scripts 0 to 4 and bech32 script 0.
    auto& mldsa44 = test::AddDescriptorManager(*w, "mldsa(" + test::FixedXprv(41) + "/1/*)", 6);
    auto& bech32 = test::AddDescriptorManager(*w, "wpkh(" + test::FixedXprv(41) + "/2/*)", 2);

    CMutableTransaction payment;
    for (int i = 0; i < 5; ++i) {
        CMutableTransaction funding;
        funding.vin.emplace_back(COutPoint{Txid::FromUint256(Id(i, 5)), 0});
        funding.vout.emplace_back(1'000'000, test::ScriptAt(mldsa44, i));
        const CTransactionRef tx = MakeTransactionRef(std::move(funding));
        test::PutWalletTx(*w, tx, wallet::TxStateConfirmed{Id(TIP, 1), TIP, i}, 1000);
        Coin coin;
        coin.out = tx->vout[0];
        coin.nHeight = TIP;
        // The coin is recorded in the chain as well as in the wallet, so both give the same answer
        // about the input being spent.
        chain.utxos[COutPoint{tx->GetHash(), 0}] = coin;
        // A sequence number of 0xFFFFFFFD or lower signals under BIP 125 that the payment may be
        // replaced.
        payment.vin.emplace_back(COutPoint{tx->GetHash(), 0}, CScript(), 0xFFFFFFFD);
    }
    uint160 payee;
    *payee.begin() = 0x78;
    payment.vout.emplace_back(3'000'000, ScriptForDestination(WitnessV0KeyHash{payee}));
    // The inputs hold 5,000,000 and the outputs 4,950,000, which leaves an old fee of 50,000. This
    // output pays the wallet itself and so can give up value to a higher fee.
    payment.vout.emplace_back(1'950'000, test::ScriptAt(bech32, 0));
    const CTransactionRef old_tx = MakeTransactionRef(std::move(payment));
    test::PutWalletTx(*w, old_tx, wallet::TxStateInMempool{}, 1001);
    // The wallet's record says the payment is in the mempool, and the chain has to agree.
    chain.mempool.insert(old_tx->GetHash());

    const wallet::CCoinControl coin_control;
    for (auto _ : state) {
        std::vector<bilingual_str> errors;
        CAmount old_fee{0}, new_fee{0};
        CMutableTransaction mtx;
        // The last argument, 1, is the position of the change output in the old payment. The empty
        // braces before it give no new outputs. Nothing is committed, so each round replaces the
        // same payment.
        if (wallet::feebumper::CreateFeeRateBump(*w, old_tx->GetHash(), coin_control, errors, old_fee, new_fee, mtx,
                                                 /*require_mine=*/true, {}, 1) != wallet::feebumper::BumpResult::OK) {
            std::abort();
        }
        if (!wallet::feebumper::SignBump(*w, mtx)) std::abort();
        benchmark::DoNotOptimize(new_fee);
    }
}

} // namespace

BENCHMARK(ListAvailableCoins10k)->Name("WalletSpend/ListAvailableCoins10k")->Unit(benchmark::kMillisecond);
BENCHMARK(WalkOutputs100k)->Name("WalletSpend/WalkOutputs100k")->Unit(benchmark::kMillisecond);
BENCHMARK(Driver10k)->Name("CoinSelection/Driver10k")->Unit(benchmark::kMillisecond);
BENCHMARK(EstimateSize50)->Name("WalletSpend/EstimateSize50")->Unit(benchmark::kMicrosecond);
BENCHMARK(CreateTransaction10k)->Name("WalletSpend/CreateTransaction10k")->Unit(benchmark::kMillisecond);
BENCHMARK(FeeBump)->Name("WalletSpend/FeeBump")->Unit(benchmark::kMillisecond);
