// Opening a wallet in the window: the wallet model over a 10,000-transaction history with the
// view and its four pages and two address books built on it (GuiWalletView/Construct10k),
// against loading the same history into the wallet model alone (GuiTxTable/Load10k).

#include <bench/gui_app.h>
#include <qt/platformstyle.h>
#include <qt/test/coinwallet.h>
#include <qt/test/wallettxfixture.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletview.h>

#include <kernel/chainparams_select.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

namespace {

using namespace walletfixture;

constexpr int HISTORY{10'000};

/** Payments received, two outputs each (one to the wallet, one foreign). */
std::map<uint256, interfaces::WalletTx> History()
{
    std::map<uint256, interfaces::WalletTx> txs;
    for (int i = 0; i < HISTORY; ++i) {
        auto wtx{MakeTx({wallet::ISMINE_NO},
                        {{10'000 + i, wallet::ISMINE_SPENDABLE, false, Dest(1), wallet::ISMINE_SPENDABLE}, {5'000, wallet::ISMINE_NO, false, Dest(2)}},
                        0, false, static_cast<uint32_t>(i))};
        txs[TxidOf(wtx)] = std::move(wtx);
    }
    return txs;
}

/** Runs `body` over a freshly filled fixture per iteration, timing only `body`. */
template <typename Body>
void OverFreshWallet(benchmark::State& state, Body body)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    const auto history{History()};
    for (auto _ : state) {
        state.PauseTiming();
        auto f{std::make_unique<CoinWalletFixture>()};
        f->wallet->m_txs = history;
        state.ResumeTiming();
        body(*f);
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
    }
}

void TxTableLoad10k(benchmark::State& state)
{
    OverFreshWallet(state, [](CoinWalletFixture& f) { benchmark::DoNotOptimize(f.Open().transactionTableModel()->rowCount()); });
}

void WalletViewConstruct10k(benchmark::State& state)
{
    EnsureGuiApplication();
    const std::unique_ptr<const PlatformStyle> style{PlatformStyle::forPlatform(QStringLiteral("other"))};
    OverFreshWallet(state, [&state, &style](CoinWalletFixture& f) {
        WalletModel& model{f.Open()};
        auto view{std::make_unique<WalletView>(&model, style.get(), nullptr)};
        view->attachClientModel(f.client.get());
        benchmark::DoNotOptimize(view->count());
        // The view goes before its model, outside the figure.
        state.PauseTiming();
        view.reset();
        state.ResumeTiming();
    });
}

} // namespace

BENCHMARK(TxTableLoad10k)->Name("GuiTxTable/Load10k")->Unit(benchmark::kMillisecond);
BENCHMARK(WalletViewConstruct10k)->Name("GuiWalletView/Construct10k")->Unit(benchmark::kMillisecond);
