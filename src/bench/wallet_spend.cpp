// Spending from a large wallet: 100,000 transactions holding 10,000 unspent outputs (ML-DSA-87,
// ML-DSA-44 and bech32 in equal parts). The listing of spendable coins beside its peer, a walk
// over the same outputs that asks only whether each is spent and owned; the selection driver on
// the listed coins, paid on its first rung; and the worst-case size of a 50-input transaction.

#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <kernel/chainparams_select.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int TIP{1000};
constexpr int CHAINS{10'000};
constexpr int CHAIN_LENGTH{10};
constexpr int SCRIPTS_PER_TYPE{200};
constexpr CAmount RATE{1000};

uint256 Id(uint32_t n, uint8_t tag)
{
    uint256 h;
    for (int b = 0; b < 4; ++b) *(h.begin() + b) = static_cast<uint8_t>(n >> (8 * b));
    *(h.begin() + 4) = tag;
    return h;
}

/** The wallet every benchmark here reads: CHAINS chains of CHAIN_LENGTH confirmed transactions,
 *  each spending the one before it, so only the last output of each chain is unspent. */
struct SpendFixture {
    ShmDir dir{"wallet_spend"};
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
        const std::string x = test::FixedXprv(40);
        std::vector<wallet::DescriptorScriptPubKeyMan*> managers{
            &test::AddDescriptorManager(*wallet, "mldsa87(" + x + "/0/*)", SCRIPTS_PER_TYPE),
            &test::AddDescriptorManager(*wallet, "mldsa(" + x + "/1/*)", SCRIPTS_PER_TYPE),
            &test::AddDescriptorManager(*wallet, "wpkh(" + x + "/2/*)", SCRIPTS_PER_TYPE),
        };
        std::vector<std::vector<CScript>> scripts(managers.size());
        for (size_t t = 0; t < managers.size(); ++t) {
            for (int i = 0; i < SCRIPTS_PER_TYPE; ++i) scripts[t].push_back(test::ScriptAt(*managers[t], i));
        }
        for (int c = 0; c < CHAINS; ++c) {
            const CScript& script = scripts[c % 3][(c / 3) % SCRIPTS_PER_TYPE];
            COutPoint prevout{Txid::FromUint256(Id(c, 2)), 0};
            for (int k = 0; k < CHAIN_LENGTH; ++k) {
                CMutableTransaction mtx;
                mtx.vin.emplace_back(prevout);
                mtx.vout.emplace_back(1'000'000 + c - k, script);
                const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
                test::PutWalletTx(*wallet, tx, wallet::TxStateConfirmed{Id(k, 3), TIP - 20 + k, c}, 1000);
                prevout = COutPoint{tx->GetHash(), 0};
            }
            unspent.push_back(prevout);
        }
    }
};

SpendFixture& Fixture()
{
    static SpendFixture fixture;
    return fixture;
}

void ListAvailableCoins10k(benchmark::State& state)
{
    SpendFixture& f = Fixture();
    LOCK(f.wallet->m_wallet_mutex);
    for (auto _ : state) {
        const wallet::AvailableCoins coins = wallet::ListAvailableCoins(*f.wallet, nullptr, CFeeRate{RATE});
        if (coins.Size() != CHAINS) std::abort();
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
                if (f.wallet->IsOutputSpent(COutPoint{wtx.GetHash(), i})) continue;
                if (f.wallet->IsMineOutput(wtx.tx->vout[i]) != wallet::ISMINE_NO) ++count;
            }
        }
        if (count != CHAINS) std::abort();
        benchmark::DoNotOptimize(count);
    }
}

void Driver10k(benchmark::State& state)
{
    SpendFixture& f = Fixture();
    LOCK(f.wallet->m_wallet_mutex);
    const wallet::AvailableCoins listed = wallet::ListAvailableCoins(*f.wallet, nullptr, CFeeRate{RATE});
    FastRandomContext rng{/*deterministic=*/true};
    wallet::CoinSelectionSettings settings{rng};
    settings.m_change_output_size = 31;
    settings.m_change_spend_size = 68;
    settings.m_change_fee = 31;
    settings.m_cost_of_change = 99;
    settings.m_change_target = 50'031;
    settings.m_min_viable_change = 294;
    settings.m_effective_feerate = CFeeRate{RATE};
    settings.m_long_term_feerate = CFeeRate{RATE};
    settings.m_discard_feerate = CFeeRate{RATE};
    settings.m_tx_noinputs_size = 50;
    const wallet::CCoinControl coin_control;
    const wallet::PresetInputs preset;
    for (auto _ : state) {
        state.PauseTiming();
        wallet::AvailableCoins coins = listed;
        state.ResumeTiming();
        const auto result = wallet::SelectCoinsForTarget(*f.wallet, coins, preset, 50'000'000, coin_control, settings);
        if (!result) std::abort();
        benchmark::DoNotOptimize(result->GetWaste());
    }
}

void EstimateSize50(benchmark::State& state)
{
    SpendFixture& f = Fixture();
    CMutableTransaction mtx;
    for (int i = 0; i < 50; ++i) mtx.vin.emplace_back(f.unspent[i]);
    mtx.vout.emplace_back(1000, f.wallet->FindWalletTx(f.unspent[0].hash)->tx->vout[0].scriptPubKey);
    mtx.vout.emplace_back(1000, f.wallet->FindWalletTx(f.unspent[2].hash)->tx->vout[0].scriptPubKey);
    const CTransaction tx{mtx};
    LOCK(f.wallet->m_wallet_mutex);
    for (auto _ : state) {
        const wallet::TxSize size = wallet::CalculateMaximumSignedTxSize(tx, *f.wallet, nullptr);
        if (size.weight <= 0) std::abort();
        benchmark::DoNotOptimize(size.vsize);
    }
}

} // namespace

BENCHMARK(ListAvailableCoins10k)->Name("WalletSpend/ListAvailableCoins10k")->Unit(benchmark::kMillisecond);
BENCHMARK(WalkOutputs100k)->Name("WalletSpend/WalkOutputs100k")->Unit(benchmark::kMillisecond);
BENCHMARK(Driver10k)->Name("CoinSelection/Driver10k")->Unit(benchmark::kMillisecond);
BENCHMARK(EstimateSize50)->Name("WalletSpend/EstimateSize50")->Unit(benchmark::kMicrosecond);
