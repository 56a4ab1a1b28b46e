// Coin control over an in-memory wallet of 10k coins (1,000 addresses of ten coins each, half
// of them labelled), so the figures are the interface's own cost: rebuilding the coin list
// (alternately as a tree and as a list), "(un)select all" with its one summary, and one summary
// of 1,000 selected coins. The dialog remembers its mode and sort in the settings: each
// benchmark starts from none, so that a repetition or an earlier benchmark cannot change what
// the next one does.

#include <bench/gui_app.h>
#include <qt/coincontroldialog.h>
#include <qt/platformstyle.h>
#include <qt/test/coinwallet.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <wallet/coincontrol.h>

#include <QPushButton>
#include <QRadioButton>
#include <QSettings>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

void FillCoins(CoinWallet& wallet, int count)
{
    for (int i = 0; i < count; ++i) {
        const CTxDestination group{WitnessV0KeyHash{H160(i / 10)}};
        // Every tenth coin came back as change to another address of the wallet.
        const CTxDestination paid{i % 10 == 9 ? CTxDestination{WitnessV0KeyHash{H160(100'000 + i)}} : group};
        wallet.AddCoin(group, ScriptForDestination(paid), 1'000 + 7 * i, 1 + i % 500, 1'700'000'000 + i);
        if (i % 20 == 0) wallet.m_addresses.emplace_back(group, wallet::ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "label " + std::to_string(i));
    }
}

/** The application and the network come before the models that need them. */
struct GuiFirst {
    GuiFirst()
    {
        EnsureGuiApplication();
        ChooseChainParams(ChainType::REGTEST);
    }
};

struct Bench {
    GuiFirst gui;
    std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform("other")};
    CoinWalletFixture f;
    wallet::CCoinControl selection;
    WalletModel* model{nullptr};

    explicit Bench(int coins)
    {
        QSettings{}.clear();
        FillCoins(*f.wallet, coins);
        model = &f.Open();
    }
};

void Rebuild10k(benchmark::State& state)
{
    Bench b{10'000};
    CoinControlDialog dialog{b.selection, b.model, b.style.get()};
    auto* tree{dialog.findChild<QRadioButton*>("radioTreeMode")};
    auto* list{dialog.findChild<QRadioButton*>("radioListMode")};
    // A click on the mode already shown rebuilds nothing: start with the other one.
    bool as_tree{!tree->isChecked()};
    const int lists_before{b.f.wallet->m_coin_list_calls};
    for (auto _ : state) {
        (as_tree ? tree : list)->click();
        as_tree = !as_tree;
    }
    // Every iteration must have rebuilt the list, or the figure measures nothing.
    if (b.f.wallet->m_coin_list_calls - lists_before != static_cast<int>(state.iterations())) {
        state.SkipWithError("a mode switch did not rebuild the coin list");
    }
}

void SelectAll10k(benchmark::State& state)
{
    Bench b{10'000};
    CoinControlDialog dialog{b.selection, b.model, b.style.get()};
    auto* select_all{dialog.findChild<QPushButton*>("pushButtonSelectAll")};
    for (auto _ : state) {
        select_all->click();
        benchmark::DoNotOptimize(b.selection.HasSelectedInputs());
    }
}

void Summary1k(benchmark::State& state)
{
    Bench b{1'000};
    for (const auto& coin : b.f.wallet->m_coins) b.selection.SelectInput(coin.outpoint);
    CoinControlDialog::pendingAmounts = {100'000, 200'000};
    CoinControlDialog dialog{b.selection, nullptr, b.style.get()};
    for (auto _ : state) CoinControlDialog::updateSummaryLabels(b.selection, b.model, &dialog);
    CoinControlDialog::pendingAmounts.clear();
}

} // namespace

BENCHMARK(Rebuild10k)->Name("GuiCoinControl/Rebuild10k")->Unit(benchmark::kMillisecond);
BENCHMARK(SelectAll10k)->Name("GuiCoinControl/SelectAll10k")->Unit(benchmark::kMillisecond);
BENCHMARK(Summary1k)->Name("GuiCoinControl/Summary1k")->Unit(benchmark::kMillisecond);
