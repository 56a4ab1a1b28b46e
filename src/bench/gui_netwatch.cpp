// The Network Watch log: appending a 300-output transaction while a live search tests every new
// row, a search over a full ring of transaction rows, and painting 40 visible block rows whose
// address and amount cells read the coinbase from real regtest block files (with the block
// status read under cs_main for every cell).

// The node headers name members "signals"; Qt must not define it as a keyword macro.
#ifndef QT_NO_KEYWORDS
#define QT_NO_KEYWORDS
#endif

#include <bench/gui_app.h>
#include <kernel/chainparams_select.h>
#include <qt/clientmodel.h>
#include <qt/guinetwatch.h>
#include <qt/netwatch.h>
#include <qt/test/forwardingnode.h>
#include <qt/test/netwatchnode.h>
#include <script/script.h>
#include <util/chaintype.h>

#include <QHeaderView>
#include <QTableView>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

CTransactionRef Tx(int outputs, uint32_t salt)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid{}, salt});
    for (int i = 0; i < outputs; ++i) tx.vout.emplace_back(1000 + i, CScript() << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i)));
    return MakeTransactionRef(std::move(tx));
}

void Append300(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    NetWatchLogModel model{nullptr};
    const CTransactionRef tx = Tx(300, 1);
    // An amount query: every new row gets its own test.
    QList<int> rows;
    model.search(QStringLiteral("1299"), rows);
    for (int i = 0; i < 4; ++i) model.LogTransaction(tx);
    for (auto _ : state) model.LogTransaction(tx);
}

void Search1024(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    NetWatchLogModel model{nullptr};
    for (uint32_t salt = 0; model.rowCount() < NetWatchLogModel::MAX_ROWS; ++salt) model.LogTransaction(Tx(1, salt));
    for (auto _ : state) {
        QList<int> rows;
        model.search(QStringLiteral("no such text"), rows);
        benchmark::DoNotOptimize(rows);
    }
}

void PaintBlocks(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    NetWatchNode node;
    ForwardingNode iface{node.context};
    ClientModel client{iface, nullptr, nullptr};
    GuiNetWatch window{nullptr, nullptr};
    window.attachClientModel(&client);
    for (int i = 0; i < 40; ++i) window.logModel()->LogBlock(node.genesis_index, nullptr);
    QTableView* view = window.logView();
    const int row_height = view->verticalHeader()->defaultSectionSize();
    window.resize(window.width(), 40 * row_height + 120);
    window.show();
    QCoreApplication::processEvents();
    view->scrollToTop();
    for (auto _ : state) {
        QPixmap shot = view->viewport()->grab();
        benchmark::DoNotOptimize(shot);
    }
    window.attachClientModel(nullptr);
}

} // namespace

BENCHMARK(Append300)->Name("GuiNetWatch/Append300")->Unit(benchmark::kMillisecond);
BENCHMARK(Search1024)->Name("GuiNetWatch/Search1024")->Unit(benchmark::kMillisecond);
BENCHMARK(PaintBlocks)->Name("GuiNetWatch/PaintBlocks")->Unit(benchmark::kMillisecond);
