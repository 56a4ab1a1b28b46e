// The history page over a wallet model with a few transactions: the bounds of each date choice
// on the days where they are easy to get wrong, the custom range (applied at once, reversed
// passing nothing), the default columns and order, the context menu's enabling and where it
// appears, Ctrl+C, the export of exactly the shown rows, and a cancelled export.

#include <qt/optionsmodel.h>
#include <qt/guiutil_dialogs.h>
#include <qt/platformstyle.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/shots.h>
#include <qt/test/wallettxfixture.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>

#include <kernel/chainparams_select.h>
#include <test/util/tempdir.h>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QClipboard>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QTableView>
#include <QTest>

#include <memory>

using namespace walletfixture;
using wallet::ISMINE_NO;
using wallet::ISMINE_SPENDABLE;

namespace {

uint256 Tip()
{
    uint256 tip;
    tip.data()[0] = 1;
    return tip;
}

ModalCloser::Step SaveAs(const QString& path)
{
    return [path](QWidget* modal) {
        auto* dialog{qobject_cast<QFileDialog*>(modal)};
        if (!dialog) return false;
        auto* name{dialog->findChild<QLineEdit*>("fileNameEdit")};
        if (!name) return false;
        name->setText(path);
        QMetaObject::invokeMethod(dialog, "accept");
        return true;
    };
}

ModalCloser::Step CancelSave()
{
    return [](QWidget* modal) {
        auto* dialog{qobject_cast<QFileDialog*>(modal)};
        if (!dialog) return false;
        dialog->reject();
        return true;
    };
}

/** A wallet with three received payments, ten days, three days and one hour old, the middle
 *  one without an address. */
struct ViewFixture {
    FakeNode options_node;
    OptionsModel options{options_node};
    WalletModelFixture f{Tip(), &options};
    std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform("other")};
    std::unique_ptr<TransactionView> view;
    QTableView* table{nullptr};

    ViewFixture()
    {
        QSettings().remove("TransactionViewHeaderState");
        const qint64 now{QDateTime::currentSecsSinceEpoch()};
        const qint64 ages[]{10 * 86400, 3 * 86400, 3600};
        for (uint32_t i = 0; i < 3; ++i) {
            const CTxDestination dest{i == 1 ? CTxDestination{CNoDestination{}} : Dest(static_cast<unsigned char>(i + 1))};
            auto wtx{MakeTx({ISMINE_NO}, {{CAmount(i + 1) * 100'000'000, ISMINE_SPENDABLE, false, dest, ISMINE_SPENDABLE}}, 0, false, i,
                            now - ages[i])};
            f.wallet->m_txs[TxidOf(wtx)] = wtx;
            auto status{Status(3)};
            f.wallet->m_statuses[TxidOf(wtx)] = status;
        }
        f.Open();
        view = std::make_unique<TransactionView>(style.get());
        view->attachModel(f.model.get());
        table = view->findChild<QTableView*>("transactionView");
        view->resize(900, 400);
    }

    QStringList Amounts() const
    {
        QStringList amounts;
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            amounts << table->model()->index(row, 0).data(TransactionTableModel::AmountTextRole).toString();
        }
        return amounts;
    }
    void Select(int row) { table->selectRow(row); }
};

} // namespace

class TransactionViewTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    void dateBounds_data()
    {
        QTest::addColumn<int>("choice");
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        QTest::newRow("all") << 0 << QDate(2024, 3, 10) << QDate() << QDate();
        QTest::newRow("today") << 1 << QDate(2024, 3, 10) << QDate(2024, 3, 10) << QDate();
        QTest::newRow("this week on a Sunday") << 2 << QDate(2024, 3, 10) << QDate(2024, 3, 4) << QDate();
        QTest::newRow("this week on a Monday") << 2 << QDate(2024, 3, 11) << QDate(2024, 3, 11) << QDate();
        QTest::newRow("this month") << 3 << QDate(2024, 3, 10) << QDate(2024, 3, 1) << QDate();
        QTest::newRow("last month in January") << 4 << QDate(2025, 1, 15) << QDate(2024, 12, 1) << QDate(2025, 1, 1);
        QTest::newRow("this year") << 5 << QDate(2024, 3, 10) << QDate(2024, 1, 1) << QDate();
    }
    void dateBounds()
    {
        QFETCH(int, choice);
        QFETCH(QDate, today);
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        const auto [lower, upper]{TransactionView::dateBounds(choice, today)};
        QCOMPARE(lower.has_value(), from.isValid());
        QCOMPARE(upper.has_value(), to.isValid());
        if (lower) QCOMPARE(*lower, from.startOfDay());
        if (upper) QCOMPARE(*upper, to.startOfDay());
    }

    void defaultsAndRange()
    {
        ViewFixture v;
        QCOMPARE(v.table->columnWidth(TransactionTableModel::StatusColumn), 30);
        QCOMPARE(v.table->columnWidth(TransactionTableModel::DateColumn), 120);
        QCOMPARE(v.table->columnWidth(TransactionTableModel::TypeColumn), 113);
        QCOMPARE(v.table->columnWidth(TransactionTableModel::AmountColumn), 120);
        QVERIFY(v.table->isColumnHidden(TransactionTableModel::WatchOnlyColumn)); // no watch-only scripts
        QCOMPARE(v.Amounts(), (QStringList{"3.00000000", "2.00000000", "1.00000000"})); // newest first
        // Equal sort keys would leave both orders alike.
        v.table->sortByColumn(TransactionTableModel::DateColumn, Qt::AscendingOrder);
        QCOMPARE(v.Amounts(), (QStringList{"1.00000000", "2.00000000", "3.00000000"}));
        v.table->sortByColumn(TransactionTableModel::DateColumn, Qt::DescendingOrder);

        auto* dates{v.view->findChild<QComboBox*>()};
        QVERIFY(dates);
        QComboBox* date_box{nullptr};
        for (auto* box : v.view->findChildren<QComboBox*>()) {
            if (box->count() == 7) date_box = box;
        }
        QVERIFY(date_box);
        QCOMPARE(date_box->itemText(6), QString("Range") + QChar(0x2026));
        auto* frame{v.view->findChildren<QDateTimeEdit*>().first()->parentWidget()};
        QVERIFY(frame->isHidden());
        // The range row's dates (a week ago to today) apply at once.
        v.view->chooseDate(6);
        QVERIFY(!frame->isHidden());
        QCOMPARE(v.Amounts(), (QStringList{"3.00000000", "2.00000000"}));
        // A start two days after the end passes nothing.
        auto edits{v.view->findChildren<QDateTimeEdit*>()};
        edits[0]->setDate(QDate::currentDate().addDays(2));
        QCOMPARE(v.Amounts(), QStringList{});
        v.view->chooseDate(0);
        QVERIFY(frame->isHidden());
        QCOMPARE(v.table->model()->rowCount(), 3);
    }

    void typedFiltersWaitForTheDelay()
    {
        ViewFixture v;
        auto fields{v.view->findChildren<QLineEdit*>()};
        QLineEdit* min_amount{nullptr};
        for (auto* field : fields) {
            if (field->placeholderText() == "Min amount") min_amount = field;
        }
        QVERIFY(min_amount);
        min_amount->setText("1.5");
        QCOMPARE(v.table->model()->rowCount(), 3); // not before the delay
        QTRY_COMPARE_WITH_TIMEOUT(v.table->model()->rowCount(), 2, 2000);
        min_amount->setText("abc"); // rejected by the validator: no amount filter
        min_amount->setText("");
        QTRY_COMPARE_WITH_TIMEOUT(v.table->model()->rowCount(), 3, 2000);
    }

    void menuAndCopy()
    {
        ViewFixture v;
        auto* menu{v.view->findChild<QMenu*>("contextMenu")};
        QAction* copy_address{nullptr};
        for (QAction* action : menu->actions()) {
            if (action->text() == "&Copy address") copy_address = action;
        }
        QVERIFY(copy_address);
        v.view->show();
        QVERIFY(QTest::qWaitForWindowExposed(v.view.get()));

        // Several rows selected: the first one decides (row 1 has no address).
        v.Select(1);
        v.table->selectionModel()->select(v.table->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        const QPoint on_row{v.table->visualRect(v.table->model()->index(1, 2)).center()};
        QMetaObject::invokeMethod(v.view.get(), "contextualMenu", Q_ARG(QPoint, on_row));
        const bool first_has_address{!GUIUtil::SelectedRows(v.table, 0).first().data(TransactionTableModel::AddressTextRole).toString().isEmpty()};
        QCOMPARE(copy_address->isEnabled(), first_has_address);
        QTRY_VERIFY(menu->isVisible());
        menu->hide();

        v.Select(1);
        QMetaObject::invokeMethod(v.view.get(), "contextualMenu", Q_ARG(QPoint, on_row));
        QVERIFY(!copy_address->isEnabled());
        menu->hide();

        // Beside the rows: no menu, even with a row selected.
        QMetaObject::invokeMethod(v.view.get(), "contextualMenu", Q_ARG(QPoint, QPoint(5, v.table->viewport()->height() - 2)));
        QTest::qWait(50);
        QVERIFY(!menu->isVisible());

        // Ctrl+C copies the whole summary line of the first selected row.
        v.Select(0);
        QApplication::clipboard()->clear();
        QTest::keyClick(v.table, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), v.table->model()->index(0, 0).data(TransactionTableModel::PlainSummaryRole).toString());
        QVERIFY(QApplication::clipboard()->text().contains("3.00000000"));
    }

    void detailsOpenOnDoubleClickAndCloseWhenDisabled()
    {
        ViewFixture v;
        const auto open_dialogs{[] {
            int count{0};
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->inherits("TransactionDescDialog") && widget->isVisible()) ++count;
            }
            return count;
        }};
        v.Select(0);
        Q_EMIT v.view->doubleClicked(v.table->model()->index(0, 0));
        Q_EMIT v.view->doubleClicked(v.table->model()->index(0, 0));
        QCOMPARE(open_dialogs(), 2);
        v.view->setEnabled(false);
        QCOMPARE(open_dialogs(), 0);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        v.view->setEnabled(true);
        v.view->closeOpenedDialogs(); // an empty list after the dialogs went away
    }

    void exportWritesTheShownRows()
    {
        test::TempDir dir;
        ViewFixture v;
        v.view->chooseType(0);
        v.view->findChildren<QDateTimeEdit*>()[0]->setDate(QDate::currentDate().addDays(-7));
        v.view->chooseDate(6); // the two newest
        const QString path{QString::fromStdString(fs::PathToString(dir.path() / "history.csv"))};
        QList<QString> messages;
        connect(v.view.get(), &TransactionView::message, this, [&](const QString& title, const QString&, unsigned int) { messages << title; });
        {
            ModalCloser closer;
            closer.Then(SaveAs(path));
            v.view->exportClicked();
            QVERIFY(closer.Done() && !closer.TimedOut());
        }
        QCOMPARE(messages, QList<QString>{"Exporting Successful"});
        QFile file{path};
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines{QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)};
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0].count(','), 6); // seven columns without watch-only scripts
        QVERIFY(lines[0].startsWith("\"Confirmed\",\"Date\",\"Type\",\"Label\",\"Address\","));
        QVERIFY(lines[0].endsWith(",\"ID\""));
        QVERIFY(lines[1].contains("3.00000000") && lines[2].contains("2.00000000"));

        // A cancelled dialog writes nothing and says nothing.
        file.close();
        QFile::remove(path);
        {
            ModalCloser closer;
            closer.Then(CancelSave());
            v.view->exportClicked();
            QVERIFY(closer.Done() && !closer.TimedOut());
        }
        QVERIFY(!QFile::exists(path));
        QCOMPARE(messages.size(), 1);
    }

    void watchOnlyExportHasEightColumns()
    {
        test::TempDir dir;
        FakeNode options_node;
        OptionsModel options{options_node};
        WalletModelFixture f{Tip(), &options};
        f.wallet->m_watch_only = true;
        f.Open();
        std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform("other")};
        TransactionView view{style.get()};
        view.attachModel(f.model.get());
        QVERIFY(!view.findChild<QTableView*>("transactionView")->isColumnHidden(TransactionTableModel::WatchOnlyColumn));
        const QString path{QString::fromStdString(fs::PathToString(dir.path() / "w.csv"))};
        {
            ModalCloser closer;
            closer.Then(SaveAs(path));
            view.exportClicked();
            QVERIFY(closer.Done() && !closer.TimedOut());
        }
        QFile file{path};
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString header{QString::fromUtf8(file.readLine())};
        QCOMPARE(header.count(','), 7);
        QVERIFY(header.startsWith("\"Confirmed\",\"Watch-only\",\"Date\""));
    }

    void pageShot()
    {
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS is not set");
        ViewFixture v;
        SaveShot(*v.view, "transactionview");
    }
};

GUI_TEST_CLASS(TransactionViewTests)
#include "transactionview_tests.moc"
