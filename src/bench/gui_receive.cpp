// The receive page's history: sorting 10k stored payment requests by date through the page's
// own view and sort proxy, each run in the other direction so that every run really sorts.
// Its peer is GuiRecentRequests/Load10k, reading the same requests into the table.

#include <bench/gui_app.h>
#include <qt/platformstyle.h>
#include <qt/receivecoinsdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/test/receivingwallet.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>

#include <benchmark/benchmark.h>

#include <QSettings>
#include <QTableView>

#include <memory>
#include <string>

namespace {

void RequestsSort10k(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    QSettings().remove(QStringLiteral("RecentRequestsViewHeaderState"));
    ReceivingFixture f;
    for (int i = 1; i <= 10'000; ++i) {
        uint160 h;
        h.data()[0] = static_cast<unsigned char>(i);
        h.data()[1] = static_cast<unsigned char>(i >> 8);
        ReceiveRequestRecord rec;
        rec.id = i;
        // Dates out of id order, so neither direction is the load order.
        rec.date = QDateTime::fromSecsSinceEpoch(1'700'000'000 + (i * 7'919) % 10'000 * 60);
        rec.recipient.address = QString::fromStdString(DestinationToAddress(WitnessV0KeyHash{h}));
        rec.recipient.label = "request";
        rec.recipient.message = "for the invoice";
        rec.recipient.amount = 1'000 * i;
        f.wallet->m_requests[{rec.recipient.address.toStdString(), std::to_string(i)}] = rec.Serialize();
    }
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::forPlatform(QStringLiteral("other"))};
    ReceiveCoinsDialog page(style.get());
    page.attachModel(&f.Open());
    auto* view = page.findChild<QTableView*>(QStringLiteral("recentRequestsView"));
    bool ascending = true;
    for (auto _ : state) {
        view->sortByColumn(RecentRequestsTableModel::Date, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
        ascending = !ascending;
    }
    if (view->model()->rowCount() != 10'000) state.SkipWithError("rows missing");
}

} // namespace

BENCHMARK(RequestsSort10k)->Name("GuiReceive/RequestsSort10k")->Unit(benchmark::kMillisecond);
