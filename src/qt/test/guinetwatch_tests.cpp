// The Network Watch window: its title and size, a view pinned to the newest rows only while it
// is at the bottom, rows that stay in place while old ones leave the top, and the search field's
// borders, selections and the user's click that ends a live search.

#include <qt/guinetwatch.h>
#include <qt/netwatch.h>
#include <qt/networkstyle.h>
#include <qt/test/guitests.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <util/chaintype.h>

#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

CTransactionRef Tx(int outputs, uint32_t salt)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid{}, salt});
    for (int i = 0; i < outputs; ++i) tx.vout.emplace_back(1000 + i, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(tx));
}

QList<int> SelectedRows(const QTableView& view)
{
    QList<int> rows;
    for (const QModelIndex& index : view.selectionModel()->selectedRows()) rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

} // namespace

class GuiNetWatchTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<NetworkStyle> m_style;
    uint32_t m_salt{0};

    void Fill(GuiNetWatch& window, int rows)
    {
        while (window.logModel()->rowCount() < rows) window.logModel()->LogTransaction(Tx(1, ++m_salt));
    }

private Q_SLOTS:
    void initTestCase() { m_style.reset(NetworkStyle::forChain(ChainType::REGTEST)); }

    void titleSizeAndColumns()
    {
        GuiNetWatch window{nullptr, m_style.get()};
        QCOMPARE(window.windowTitle(), QString("Halmiret - Network Watch ") + m_style->titleSuffix());
        QVERIFY2(LayoutMisfit(window).isEmpty(), qPrintable(LayoutMisfit(window)));
        QVERIFY(window.logView()->verticalHeader()->isHidden());
        QCOMPARE(window.logView()->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(window.logView()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(window.searchField()->placeholderText(), QString("Search"));
        QCOMPARE(window.logView()->model(), window.logModel());
        // Opened at its own width, never wider than the screen, and all five columns show without
        // a horizontal scroll bar: on a narrow screen the hash and address columns give way.
        const int screen_width = QGuiApplication::primaryScreen()->availableGeometry().width();
        QVERIFY(window.width() <= std::max(640, screen_width));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        Fill(window, 3);
        QCoreApplication::processEvents();
        QCOMPARE(window.logView()->horizontalScrollBar()->maximum(), 0);
        const QHeaderView* header = window.logView()->horizontalHeader();
        QVERIFY(header->sectionViewportPosition(NetWatchLogModel::Amount) + header->sectionSize(NetWatchLogModel::Amount) <=
                window.logView()->viewport()->width());
        QVERIFY(window.logView()->columnWidth(NetWatchLogModel::Id) > window.logView()->columnWidth(NetWatchLogModel::Type));

        // Made as small as it lets itself be, it still fits and shows a screenful of the log.
        window.resize(1, 1);
        QCoreApplication::processEvents();
        const QString misfit{LayoutMisfit(window)};
        QVERIFY2(misfit.isEmpty(), qPrintable(misfit));
        QVERIFY(window.logView()->viewport()->height() >=
                10 * window.logView()->verticalHeader()->defaultSectionSize());
    }

    void viewStaysPinnedOnlyAtTheBottom()
    {
        GuiNetWatch window{nullptr, m_style.get()};
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QScrollBar* bar = window.logView()->verticalScrollBar();
        Fill(window, 200);
        window.logView()->scrollToBottom();
        QCoreApplication::processEvents();
        Fill(window, 300);
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(bar->maximum() > 0);

        // Scrolled up: new rows do not move the view, and rows leaving the top keep the rows on
        // screen where they are.
        Fill(window, 1024);
        QCoreApplication::processEvents();
        bar->setValue(600);
        const QModelIndex top = window.logView()->indexAt(QPoint(5, 5));
        const QString top_id = window.logModel()->data(window.logModel()->index(top.row(), NetWatchLogModel::Id)).toString();
        window.logModel()->LogTransaction(Tx(20, ++m_salt));
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), 580);
        const QModelIndex now_top = window.logView()->indexAt(QPoint(5, 5));
        QCOMPARE(window.logModel()->data(window.logModel()->index(now_top.row(), NetWatchLogModel::Id)).toString(), top_id);

        // At the bottom again: followed.
        window.logView()->scrollToBottom();
        window.logModel()->LogTransaction(Tx(5, ++m_salt));
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), bar->maximum());
    }

    void searchBordersAndSelections()
    {
        GuiNetWatch window{nullptr, m_style.get()};
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.logModel()->LogTransaction(Tx(2, ++m_salt));
        window.logModel()->LogTransaction(Tx(1, ++m_salt));

        window.searchField()->setText("no such row");
        QCOMPARE(window.searchField()->styleSheet(), QString("border: 3px solid #FF8080"));
        QVERIFY(SelectedRows(*window.logView()).isEmpty());

        window.searchField()->setText("tx");
        QCOMPARE(window.searchField()->styleSheet(), QString("border: 3px solid #80FF80"));
        QCOMPARE(SelectedRows(*window.logView()), (QList<int>{0, 1, 2}));
        QVERIFY(window.logModel()->hasSearch());

        // Arrivals that match join the selection.
        window.logModel()->LogTransaction(Tx(2, ++m_salt));
        QCOMPARE(SelectedRows(*window.logView()), (QList<int>{0, 1, 2, 3, 4}));
        QCOMPARE(window.searchField()->styleSheet(), QString("border: 3px solid #80FF80"));

        // A click of the user's ends the live search; the query stays.
        const QRect cell = window.logView()->visualRect(window.logModel()->index(1, NetWatchLogModel::Address));
        QTest::mouseClick(window.logView()->viewport(), Qt::LeftButton, {}, cell.center());
        QCOMPARE(window.searchField()->styleSheet(), QString());
        QVERIFY(!window.logModel()->hasSearch());
        QCOMPARE(window.searchField()->text(), QString("tx"));
        QCOMPARE(SelectedRows(*window.logView()), (QList<int>{1}));
        window.logModel()->LogTransaction(Tx(1, ++m_salt));
        QCOMPARE(SelectedRows(*window.logView()), (QList<int>{1}));

        // Clearing the field ends a search too.
        window.searchField()->setText("Tx");
        QVERIFY(window.logModel()->hasSearch());
        window.searchField()->clear();
        QCOMPARE(window.searchField()->styleSheet(), QString());
        QVERIFY(!window.logModel()->hasSearch());
    }
};

GUI_TEST_CLASS(GuiNetWatchTests)

#include "guinetwatch_tests.moc"
