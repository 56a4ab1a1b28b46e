// One search keystroke on the address book page over 50k sending entries: the filter runs over
// every row and the shown table follows.

#include <bench/gui_app.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/test/walletmodelfixture.h>

#include <kernel/chainparams_select.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QTableView>

#include <string>

namespace {

void Filter50k(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    WalletModelFixture f;
    for (int i = 0; i < 50'000; ++i) {
        f.wallet->m_addresses.emplace_back(WitnessV0KeyHash{H160(i)}, wallet::ISMINE_NO, wallet::AddressPurpose::SEND,
                                           "label " + std::to_string(i));
    }
    AddressTableModel* table{f.Open().addressTableModel()};
    AddressBookPage page(nullptr, AddressBookPage::Mode::Manage, AddressBookPage::Tab::Sending, nullptr);
    page.attachModel(table);
    page.show();
    QApplication::processEvents();
    auto* search{page.findChild<QLineEdit*>("searchLineEdit")};
    auto* view{page.findChild<QTableView*>("tableView")};
    // Alternating between two texts makes every keystroke a full pass over the rows.
    const QString texts[2]{"label 12", "label 123"};
    int next{0};
    for (auto _ : state) {
        search->setText(texts[next]);
        next ^= 1;
        QApplication::processEvents();
        benchmark::DoNotOptimize(view->model()->rowCount());
    }
    if (view->model()->rowCount() == 0) state.SkipWithError("nothing matched");
}

} // namespace

BENCHMARK(Filter50k)->Name("GuiAddressBook/Filter50k")->Unit(benchmark::kMillisecond);
