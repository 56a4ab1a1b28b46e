// The history table with the pages that watch it, over an in-memory wallet of 100k received
// payments to 10k labelled addresses, so the figures are the interface's own cost: a new block
// with the history page and the overview attached, sorting the history by date against sorting
// it by amount, a text search, a burst of 1,000 new transactions, one new transaction under the
// overview at 100k and at 100 rows, and the details document of a 100-in/100-out transaction.

#include <bench/bench_quick.h>
#include <bench/gui_app.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/platformstyle.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/test/wallettxfixture.h>
#include <qt/transactiondesc.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>

#include <kernel/chainparams_select.h>
#include <kernel/notifications_interface.h>

#include <QLoggingCategory>
#include <QSettings>
#include <QTableView>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace walletfixture;

//! The large history, the labelled addresses it pays in turn, the label searched for (ten rows
//! have it, and no longer label starts with it) and the burst of new payments.
const int TABLE_HISTORY{bench::Scaled(100'000, 500)};
const int ADDRESSES{bench::Scaled(10'000, 50)};
const int SEARCHED_LABEL{bench::Scaled(4242, 42)};
const int BURST_PAYMENTS{bench::Scaled(1'000, 10)};
constexpr int64_t FIRST_TIME{1'600'000'000};

uint256 Hash(uint32_t n)
{
    uint256 hash;
    for (int i = 0; i < 4; ++i) hash.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    hash.data()[31] = 0x5a;
    return hash;
}

CTxDestination Address(int n)
{
    uint160 hash;
    for (int i = 0; i < 3; ++i) hash.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    hash.data()[19] = 0x77;
    return WitnessV0KeyHash{hash};
}

/** A payment to one of the labelled addresses, a minute after the previous one; its id. */
uint256 AddPayment(FakeWallet& wallet, uint32_t n)
{
    auto wtx{MakeTx({wallet::ISMINE_NO},
                    {{10'000 + CAmount(n), wallet::ISMINE_SPENDABLE, false, Address(n % ADDRESSES), wallet::ISMINE_SPENDABLE},
                     {5'000, wallet::ISMINE_NO, false, Dest(2)}},
                    0, false, n, FIRST_TIME + 60 * int64_t(n))};
    auto status{Status(6)};
    status.time_received = wtx.time;
    const uint256 txid{TxidOf(wtx)};
    wallet.m_statuses[txid] = status;
    wallet.m_txs[txid] = std::move(wtx);
    return txid;
}

/** The history of `count` payments and the book of the addresses they paid. */
const FakeWallet& History(int count)
{
    static std::map<int, std::unique_ptr<FakeWallet>> made;
    auto& wallet{made[count]};
    if (!wallet) {
        wallet = std::make_unique<FakeWallet>();
        for (int i = 0; i < count; ++i) AddPayment(*wallet, i);
        for (int i = 0; i < ADDRESSES && i < count; ++i) {
            wallet->m_addresses.emplace_back(Address(i), wallet::ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE,
                                             "label " + std::to_string(i));
        }
    }
    return *wallet;
}

/** The application and the chain exist before any model is made. */
struct GuiReady {
    GuiReady()
    {
        EnsureGuiApplication();
        ChooseChainParams(ChainType::REGTEST);
    }
};

/** A wallet model over a copy of History(count), with the history page and/or the overview
 *  attached as the wallet's window attaches them. */
struct Pages : GuiReady {
    FakeNode options_node;
    OptionsModel options{options_node};
    WalletModelFixture f{Hash(0), &options};
    std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform("other")};
    std::unique_ptr<TransactionView> history;
    std::unique_ptr<OverviewPage> overview;
    uint32_t tips{0};

    Pages(int count, bool with_history, bool with_overview)
    {
        // The program sends these to its log, which is off without the "qt" category.
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        QSettings().remove("TransactionViewHeaderState");
        const FakeWallet& source{History(count)};
        f.wallet->m_txs = source.m_txs;
        f.wallet->m_statuses = source.m_statuses;
        f.wallet->m_addresses = source.m_addresses;
        f.Open();
        if (with_history) {
            history = std::make_unique<TransactionView>(style.get());
            history->attachModel(f.model.get());
        }
        if (with_overview) {
            overview = std::make_unique<OverviewPage>(style.get());
            overview->attachWalletModel(f.model.get());
        }
    }

    TransactionTableModel& Table() { return *f.model->transactionTableModel(); }
    TransactionFilterProxy& HistoryProxy()
    {
        return *static_cast<TransactionFilterProxy*>(history->findChild<QTableView*>("transactionView")->model());
    }
    void NewTip()
    {
        f.client->tipChanged(SynchronizationState::POST_INIT, interfaces::BlockTip{100, FIRST_TIME, Hash(++tips)}, 1.0,
                             SyncType::SYNC_BLOCKS);
    }
    /** Payments numbered from `first` that the table has not seen, already in the wallet. */
    std::vector<uint256> Unseen(uint32_t first, int count)
    {
        std::vector<uint256> ids;
        for (uint32_t n = first; n < first + count; ++n) ids.push_back(AddPayment(*f.wallet, n));
        return ids;
    }
    void Announce(const std::vector<uint256>& ids, ChangeType change)
    {
        for (const uint256& id : ids) f.wallet->m_tx_changed(id, change);
        DeliverPosted();
    }
};

void NewBlock100k(benchmark::State& state)
{
    Pages pages{TABLE_HISTORY, true, true};
    for (auto _ : state) {
        pages.NewTip();
        pages.Table().updateConfirmations();
    }
    if (pages.f.wallet->m_status_reads < TABLE_HISTORY) state.SkipWithError("the new block refreshed no status");
}

void Sort100k(benchmark::State& state, int column)
{
    Pages pages{TABLE_HISTORY, true, false};
    TransactionFilterProxy& proxy{pages.HistoryProxy()};
    proxy.sort(column, Qt::DescendingOrder); // every status read once, as the first look does
    for (auto _ : state) {
        state.PauseTiming();
        proxy.sort(-1);
        state.ResumeTiming();
        proxy.sort(column, Qt::DescendingOrder);
    }
    const QModelIndex first{proxy.index(0, 0)};
    if (first.data(TransactionTableModel::NetAmountRole).toLongLong() != 10'000 + TABLE_HISTORY - 1)
        state.SkipWithError("not sorted");
}

void SortByDate100k(benchmark::State& state) { Sort100k(state, TransactionTableModel::DateColumn); }
void SortByAmount100k(benchmark::State& state) { Sort100k(state, TransactionTableModel::AmountColumn); }

void Search100k(benchmark::State& state)
{
    Pages pages{TABLE_HISTORY, true, false};
    TransactionFilterProxy& proxy{pages.HistoryProxy()};
    // Each label's own rows, ten of them: the searched label is a prefix of no longer one.
    const QString texts[]{QStringLiteral("label %1").arg(SEARCHED_LABEL),
                          QStringLiteral("label %1").arg(SEARCHED_LABEL + 1)};
    int turn{0};
    for (auto _ : state) proxy.filterBySearchText(texts[turn++ % 2]);
    if (proxy.rowCount() != 10) state.SkipWithError("wrong rows found");
}

void Burst1k(benchmark::State& state)
{
    Pages pages{TABLE_HISTORY, true, true};
    const std::vector<uint256> burst{pages.Unseen(TABLE_HISTORY, BURST_PAYMENTS)};
    for (auto _ : state) {
        // Held back while the wallet reports progress, then handed over together.
        pages.f.wallet->m_progress("", 0);
        for (const uint256& id : burst) pages.f.wallet->m_tx_changed(id, CT_NEW);
        pages.f.wallet->m_progress("", 100);
        DeliverPosted();
        state.PauseTiming();
        if (pages.Table().rowCount() != TABLE_HISTORY + BURST_PAYMENTS)
            state.SkipWithError("the burst was not applied");
        pages.Announce(burst, CT_DELETED);
        state.ResumeTiming();
    }
}

void NewTx(benchmark::State& state, int count)
{
    Pages pages{count, false, true};
    const std::vector<uint256> one{pages.Unseen(count, 1)};
    for (auto _ : state) {
        pages.Announce(one, CT_NEW);
        state.PauseTiming();
        if (pages.Table().rowCount() != count + 1) state.SkipWithError("the transaction was not added");
        pages.Announce(one, CT_DELETED);
        state.ResumeTiming();
    }
}

void NewTx100k(benchmark::State& state) { NewTx(state, TABLE_HISTORY); }
void NewTx100(benchmark::State& state) { NewTx(state, 100); }

void Html200(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    FakeNode node;
    FakeWallet wallet;
    // The wallet's 100 coins paid out to 100 foreign addresses: a "To" and a "Debit" row each.
    std::vector<OutputSpec> outputs;
    for (int i = 0; i < 100; ++i) outputs.push_back({1'000 + i, wallet::ISMINE_NO, false, Address(i)});
    auto wtx{MakeTx(std::vector<wallet::isminetype>(100, wallet::ISMINE_SPENDABLE), outputs, 1'000'000)};
    const QList<TransactionRecord> records{TransactionRecord::splitWalletTx(wtx)};
    wallet.m_txs[TxidOf(wtx)] = wtx;
    const QFont font;
    int size{0};
    for (auto _ : state) {
        size = TransactionDesc::detailsHtml(node, wallet, records.first(), VorlaneUnit::COIN, font).size();
        benchmark::DoNotOptimize(size);
    }
    if (size < 10'000) state.SkipWithError("the document lacks the outputs");
}

} // namespace

BENCHMARK(NewBlock100k)->Name("GuiTxTable/NewBlock100k")->Unit(benchmark::kMillisecond);
BENCHMARK(SortByDate100k)->Name("GuiTxTable/SortByDate100k")->Unit(benchmark::kMillisecond);
BENCHMARK(SortByAmount100k)->Name("GuiTxTable/SortByAmount100k")->Unit(benchmark::kMillisecond);
BENCHMARK(Search100k)->Name("GuiTxFilter/Search100k")->Unit(benchmark::kMillisecond);
BENCHMARK(Burst1k)->Name("GuiTxTable/Burst1k")->Unit(benchmark::kMillisecond);
BENCHMARK(NewTx100k)->Name("GuiOverview/NewTx100k")->Unit(benchmark::kMillisecond);
BENCHMARK(NewTx100)->Name("GuiOverview/NewTx100")->Unit(benchmark::kMillisecond);
BENCHMARK(Html200)->Name("GuiTxDesc/Html200")->Unit(benchmark::kMillisecond);
