// The overview page: its five-row window over the newest history rows (including a newer row
// pushing the fifth out), the balance columns of descriptor and legacy wallets, the immature
// row's visibility, privacy masking without a client model, the delegate's colours, brackets
// and width reports, and the page's start texts and size before any model is attached.

#include <qt/overviewpage.h>
#include <qt/platformstyle.h>
#include <qt/recenttransactionsproxy.h>
#include <qt/test/guitests.h>
#include <qt/test/shots.h>
#include <qt/test/wallettxfixture.h>
#include <qt/transactionrecord.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/transactiontablemodel.h>
#include <qt/optionsmodel.h>

#include <kernel/chainparams_select.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include <memory>

using namespace walletfixture;

namespace {

/** A history stand-in: one row per time, in insertion order, sorting by time as the table's
 *  date column does. */
void AddRow(QStandardItemModel& model, qint64 time, int state = TransactionRecordStatus::Confirmed)
{
    QList<QStandardItem*> cells;
    for (int column = 0; column < 6; ++column) {
        auto* cell{new QStandardItem};
        cell->setData(QDateTime::fromSecsSinceEpoch(time), TransactionTableModel::TimestampRole);
        cell->setData(QStringLiteral("%1-").arg(time, 20, 10, QLatin1Char('0')), Qt::EditRole);
        cell->setData(QString::number(time), TransactionTableModel::TxIdRole);
        cell->setData(state, TransactionTableModel::StatusStateRole);
        cells << cell;
    }
    model.appendRow(cells);
}

QStringList Ids(const QAbstractItemModel& model)
{
    QStringList ids;
    for (int row = 0; row < model.rowCount(); ++row) ids << model.index(row, 0).data(TransactionTableModel::TxIdRole).toString();
    return ids;
}

QList<QLabel*> Figures(OverviewPage& page)
{
    QList<QLabel*> labels;
    for (const char* name : {"labelBalance", "labelUnconfirmed", "labelImmature", "labelTotal", "labelWatchAvailable",
                             "labelWatchPending", "labelWatchImmature", "labelWatchTotal"}) {
        labels << page.findChild<QLabel*>(name);
    }
    return labels;
}

QLabel* Label(OverviewPage& page, const char* name) { return page.findChild<QLabel*>(name); }

} // namespace

class OverviewPageTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<PlatformStyle> m_style{PlatformStyle::forPlatform("other")};

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    void newestFiveInOrder()
    {
        QStandardItemModel table;
        for (qint64 time : {10, 60, 20, 50, 30, 40}) AddRow(table, time);
        RecentTransactionsProxy recent{OverviewPage::RECENT_ROWS};
        recent.setSourceModel(&table);
        QCOMPARE(Ids(recent), (QStringList{"60", "50", "40", "30", "20"}));
        QCOMPARE(recent.columnCount(), 6);

        // A newer row pushes the old fifth out; an older one changes nothing shown.
        AddRow(table, 70);
        QCOMPARE(Ids(recent), (QStringList{"70", "60", "50", "40", "30"}));
        AddRow(table, 5);
        QCOMPARE(Ids(recent), (QStringList{"70", "60", "50", "40", "30"}));
        table.removeRow(1); // the row of time 60
        QCOMPARE(Ids(recent), (QStringList{"70", "50", "40", "30", "20"}));

        // Changes below the window are not passed on; those inside it are, clipped to it.
        QSignalSpy changed{&recent, &QAbstractItemModel::dataChanged};
        table.item(0)->setData("moved", Qt::ToolTipRole); // time 10: far below the window
        QCOMPARE(changed.count(), 0);
        table.itemFromIndex(table.match(table.index(0, 0), TransactionTableModel::TxIdRole, "70").first())->setData("tip", Qt::ToolTipRole);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex().row(), 0);

        const QModelIndex third{recent.index(2, TransactionTableModel::LabelColumn)};
        QCOMPARE(recent.mapFromSource(recent.mapToSource(third)), third);
        QVERIFY(!recent.mapFromSource(table.index(0, 0)).isValid()); // time 10
        QVERIFY(!recent.index(5, 0).isValid());
    }

    void conflictedRowsAndStatusChanges()
    {
        QStandardItemModel table;
        for (qint64 time : {10, 20, 30, 40, 50, 60}) AddRow(table, time);
        AddRow(table, 70, TransactionRecordStatus::Conflicted);
        RecentTransactionsProxy recent{OverviewPage::RECENT_ROWS};
        recent.setSourceModel(&table);
        QCOMPARE(Ids(recent), (QStringList{"60", "50", "40", "30", "20"}));

        const auto set_state{[&](int row, int state) { table.item(row)->setData(state, TransactionTableModel::StatusStateRole); }};
        QSignalSpy reset{&recent, &QAbstractItemModel::modelReset};
        set_state(6, TransactionRecordStatus::Confirmed); // 70 is active again
        QCOMPARE(Ids(recent), (QStringList{"70", "60", "50", "40", "30"}));
        set_state(4, TransactionRecordStatus::Conflicted); // a shown row leaves: the next newest comes in
        QCOMPARE(Ids(recent), (QStringList{"70", "60", "40", "30", "20"}));
        QCOMPARE(reset.count(), 2);

        // New rows: a conflicted newest one and an old one change nothing; rows above the shown
        // ones move them down without a reset.
        reset.clear();
        AddRow(table, 80, TransactionRecordStatus::Conflicted);
        table.insertRow(0, QList<QStandardItem*>{new QStandardItem});
        QCOMPARE(Ids(recent), (QStringList{"70", "60", "40", "30", "20"}));
        QCOMPARE(reset.count(), 0);
        QCOMPARE(recent.mapToSource(recent.index(0, 0)).data(TransactionTableModel::TxIdRole).toString(), QString("70"));

        // Removing a row that is not shown keeps the rows; removing all of them empties the list.
        table.removeRow(0);
        QCOMPARE(reset.count(), 0);
        QCOMPARE(Ids(recent), (QStringList{"70", "60", "40", "30", "20"}));
        table.removeRows(0, table.rowCount());
        QCOMPARE(recent.rowCount(), 0);
    }

    void removedNewestRowsAreReplaced()
    {
        // More removals than the reserve holds: the later ones find their rows in the history.
        QStandardItemModel table;
        for (qint64 time = 1; time <= 14; ++time) AddRow(table, time);
        RecentTransactionsProxy recent{OverviewPage::RECENT_ROWS};
        recent.setSourceModel(&table);
        for (qint64 newest = 14; newest >= 4; --newest) {
            QStringList expected;
            for (qint64 time = newest; time > std::max<qint64>(0, newest - 5); --time) expected << QString::number(time);
            QCOMPARE(Ids(recent), expected);
            table.removeRow(table.rowCount() - 1);
        }
        QCOMPARE(Ids(recent), (QStringList{"3", "2", "1"}));
    }

    void pageWithoutModels()
    {
        OverviewPage page{m_style.get()};
        for (QLabel* label : Figures(page)) QVERIFY(label);
        QCOMPARE(Label(page, "labelBalance")->text(), QString("21 000 000.00000000 VRL"));
        QCOMPARE(Label(page, "labelUnconfirmed")->text(), QString("0.00000000 VRL"));
        QCOMPARE(Label(page, "labelWatchTotal")->text(), QString("21 000 000.00000000 VRL"));
        const QSize hint{page.sizeHint()};
        QVERIFY(hint.width() >= 2 * Label(page, "labelBalance")->sizeHint().width());
        // At its smallest the page still fits its figures and shows a few recent transactions.
        page.resize(page.minimumSizeHint());
        const QString misfit{LayoutMisfit(page)};
        QVERIFY2(misfit.isEmpty(), qPrintable(misfit));
        auto* recent{page.findChild<QListView*>("listTransactions")};
        QVERIFY(recent->height() >= 5 * recent->iconSize().height());
        page.hide();
        // Nothing to click or privacy to store: the handlers must cope.
        QSignalSpy clicked{&page, &OverviewPage::transactionClicked};
        page.setPrivacy(true);
        QCOMPARE(Label(page, "labelBalance")->text(), QString("21 000 000.00000000 VRL"));
        QCOMPARE(clicked.count(), 0);
        QSignalSpy warned{&page, &OverviewPage::outOfSyncWarningClicked};
        page.findChild<QPushButton*>("labelTransactionsStatus")->click();
        QCOMPARE(warned.count(), 1);
    }

    void balanceColumns_data()
    {
        QTest::addColumn<bool>("keys_disabled");
        QTest::addColumn<bool>("watch_only");
        QTest::addColumn<bool>("first_column_watch");
        QTest::newRow("descriptor") << false << false << false;
        QTest::newRow("descriptor, keys disabled, watch-only") << true << true << false;
    }
    void balanceColumns()
    {
        QFETCH(bool, keys_disabled);
        QFETCH(bool, watch_only);
        QFETCH(bool, first_column_watch);
        FakeNode options_node;
        OptionsModel options{options_node};
        WalletModelFixture f{uint256{}, &options};
        f.wallet->m_private_keys_disabled = keys_disabled;
        f.wallet->m_watch_only = watch_only;
        f.wallet->m_balances.trusted = 100'000'000;
        f.wallet->m_balances.watch_only_trusted = 300'000'000;
        f.wallet->m_balances.watch_only_immature = 7;
        auto& model{f.Open()};
        OverviewPage page{m_style.get()};
        page.attachWalletModel(&model);
        page.setBalance(f.wallet->m_balances);
        QVERIFY(Label(page, "labelBalance")->text().contains(first_column_watch ? "3.00000000" : "1.00000000"));
        // A descriptor wallet never writes the watch-only column.
        QCOMPARE(Label(page, "labelWatchAvailable")->text(), QString("21 000 000.00000000 VRL"));
        // A watch-only immature balance alone shows the immature row.
        QVERIFY(!Label(page, "labelImmature")->isHidden());
        QVERIFY(!Label(page, "labelImmatureText")->isHidden());
        QCOMPARE(Label(page, "labelWatchImmature")->isHidden(), keys_disabled);

        interfaces::WalletBalances none;
        page.setBalance(none);
        QVERIFY(Label(page, "labelImmature")->isHidden());
        QVERIFY(Label(page, "labelImmatureText")->isHidden());
    }

    void privacyMasksAndHides()
    {
        FakeNode options_node;
        OptionsModel options{options_node};
        WalletModelFixture f{uint256{}, &options};
        f.wallet->m_balances.trusted = 123'456'789;
        auto& model{f.Open()};
        OverviewPage page{m_style.get()};
        page.attachWalletModel(&model);
        model.publishBalances(f.wallet->m_balances); // reaches the page through balanceChanged
        QVERIFY(Label(page, "labelBalance")->text().contains("1.23456789"));
        page.setPrivacy(true);
        auto* list{page.findChild<QListView*>("listTransactions")};
        QVERIFY(list->isHidden());
        QVERIFY(page.statusTip().startsWith("Privacy mode activated for the Overview tab."));
        for (QLabel* label : {Label(page, "labelBalance"), Label(page, "labelUnconfirmed"), Label(page, "labelImmature"), Label(page, "labelTotal")}) {
            const QString shown{QString(label->text()).remove(QRegularExpression("<[^>]*>"))};
            QVERIFY2(shown.contains("#.########") && !shown.contains(QRegularExpression("[0-9]")), qPrintable(shown));
        }
        page.setPrivacy(false);
        QVERIFY(!list->isHidden());
        QVERIFY(page.statusTip().isEmpty());
        QVERIFY(Label(page, "labelBalance")->text().contains("1.23456789"));
    }

    void delegateColoursBracketsAndWidths()
    {
        QStandardItemModel model;
        const auto add{[&](qint64 amount, bool confirmed) {
            auto* item{new QStandardItem("someone")};
            item->setData(amount, TransactionTableModel::NetAmountRole);
            item->setData(confirmed, TransactionTableModel::IsConfirmedRole);
            item->setData(QDateTime::fromSecsSinceEpoch(1'700'000'000), TransactionTableModel::TimestampRole);
            model.appendRow(item);
        }};
        add(250'000'000, false);
        add(-100'000'000, true);
        add(-100'000'000, false);
        TxViewDelegate delegate{m_style.get()};
        QSignalSpy widths{&delegate, &TxViewDelegate::width_changed};
        QImage image(400, 54, QImage::Format_ARGB32);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 400, 54);
        option.palette.setColor(QPalette::Text, QColor(0, 0, 255));
        const auto painted{[&](int row) {
            image.fill(Qt::white);
            QPainter painter(&image);
            delegate.paint(&painter, option, model.index(row, 0));
            QSet<QRgb> colours;
            for (int x = 200; x < 400; ++x) {
                for (int y = 0; y < 27; ++y) colours.insert(image.pixel(x, y) & 0xFFFFFF);
            }
            return colours;
        }};
        // The amount sits right on the upper line: grey when pending, red when negative.
        QVERIFY(painted(0).contains(qRgb(128, 128, 128) & 0xFFFFFF));
        QVERIFY(painted(1).contains(qRgb(255, 0, 0) & 0xFFFFFF));
        QVERIFY(painted(2).contains(qRgb(255, 0, 0) & 0xFFFFFF));
        QCOMPARE(widths.count(), 3);
        const int width0{delegate.sizeHint(option, model.index(0, 0)).width()};
        painted(0);
        QCOMPARE(widths.count(), 3); // same widths: no report
        QVERIFY(width0 > 62);
        // A row holds its two lines of text and its square icon, the row's height.
        const int row_height{delegate.sizeHint(option, model.index(0, 0)).height()};
        QVERIFY(row_height >= 2 * QFontMetrics{QApplication::font()}.height() + 12);
        QVERIFY(width0 > row_height);
        // Brackets widen the pending row's amount over the confirmed one of the same size.
        QVERIFY(delegate.sizeHint(option, model.index(2, 0)).width() > delegate.sizeHint(option, model.index(1, 0)).width());
    }

    void pageShot()
    {
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS is not set");
        FakeNode options_node;
        OptionsModel options{options_node};
        WalletModelFixture f{uint256{}, &options};
        f.wallet->m_balances.trusted = 1'234'567'890;
        f.wallet->m_balances.untrusted_pending = 50'000'000;
        for (uint32_t salt = 0; salt < 7; ++salt) {
            auto wtx{MakeTx({wallet::ISMINE_NO}, {{(salt + 1) * 10'000'000, wallet::ISMINE_SPENDABLE, false, Dest(9), wallet::ISMINE_SPENDABLE}}, 0,
                            false, salt, 1'700'000'000 + salt * 3600)};
            f.wallet->m_txs[TxidOf(wtx)] = wtx;
            f.wallet->m_statuses[TxidOf(wtx)] = Status(int(salt));
        }
        auto& model{f.Open()};
        OverviewPage page{m_style.get()};
        page.attachWalletModel(&model);
        model.publishBalances(f.wallet->m_balances);
        page.resize(900, 420);
        SaveShot(page, "overviewpage");
        page.setPrivacy(true);
        SaveShot(page, "overviewpage-privacy");
    }
};

GUI_TEST_CLASS(OverviewPageTests)
#include "overviewpage_tests.moc"
