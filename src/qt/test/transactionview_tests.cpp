// The history page over a wallet model with a few transactions: the bounds of each date choice
// on the days where they are easy to get wrong, the custom range (applied at once, reversed
// passing nothing), the default columns and order, the context menu's enabling and where it
// appears, Ctrl+C, the export of exactly the shown rows, and a cancelled export.

#include <qt/editaddressdialog.h>
#include <qt/guiutil_dialogs.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/paywallet.h>
#include <qt/test/shots.h>
#include <qt/test/timefactor.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/test/wallettxfixture.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <test/util/tempdir.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QTableView>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <vector>

using namespace walletfixture;
using wallet::ISMINE_NO;
using wallet::ISMINE_SPENDABLE;

namespace {

// Builds a fake wallet with known payments, opens a wallet model on it, puts the real history view
// on top, and checks what the view shows and does. Apart from the pure date arithmetic, tests
// drive the view through its public calls, its child widgets and its context menu, then read the
// table back through its proxy, so sorting and filtering are part of every row compared. The
// wallet is filled before the model opens; later transactions must be stored first and then
// announced through the wallet's signals. Calls that block in a dialog need a ModalCloser armed
// beforehand.
uint256 Tip()
{
    uint256 tip;
    tip.data()[0] = 1;
    return tip;
}

/** A wallet with three received payments, ten days, three days and one hour old, the middle
 *  one without an address; `wallet` replaces the plain fake, `tx_urls` sets the link templates
 *  before the page sees the model. */
struct ViewFixture {
    // Declaration order matters here: the options refer to the node, the fixture to the options,
    // and the view to the style and the model. Destruction runs backwards, so the view goes first,
    // while all it points to still exists.
    FakeNode options_node;
    OptionsModel options{options_node};
    WalletModelFixture f{Tip(), &options};
    std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform("other")};
    std::unique_ptr<TransactionView> view;
    // Owned by the view; looked up by object name once the view exists.
    QTableView* table{nullptr};
    /** The payments' ids, oldest first. */
    std::vector<uint256> ids;

    // The steps depend on each other: wallet swapped, options and saved layout reset, transactions
    // stored, model opened, view created and attached. A transaction stored after the opening
    // would have to be announced to reach the table.
    explicit ViewFixture(std::unique_ptr<FakeWallet> wallet = nullptr, const QString& tx_urls = QString())
    {
        if (wallet) {
            // Both members change together: the assignment destroys the plain fake, so the raw
            // pointer must be moved on to the new wallet before anything below uses it.
            f.owned = std::move(wallet);
            f.wallet = f.owned.get();
        }
        QVERIFY(options.setOption(OptionsModel::ThirdPartyTxUrls, tx_urls));
        // Without this, a column layout saved by an earlier view could replace the default widths
        // and sort order that the tests compare with.
        QSettings().remove("TransactionViewHeaderState");
        const qint64 now{QDateTime::currentSecsSinceEpoch()};
        // Ages in seconds, oldest first. The amounts below are 1, 2 and 3 coins in the same order,
        // so an amount identifies its payment: "1.00000000" is ten days old, "3.00000000" one
        // hour.
        const qint64 ages[]{10 * 86400, 3 * 86400, 3600};
        for (uint32_t i = 0; i < 3; ++i) {
            // Index 1 gets no destination; the other two pay Dest(1) and Dest(3), which the label
            // tests put in the address book.
            const CTxDestination dest{i == 1 ? CTxDestination{CNoDestination{}} : Dest(static_cast<unsigned char>(i + 1))};
            auto wtx{MakeTx({ISMINE_NO}, {{CAmount(i + 1) * 100'000'000, ISMINE_SPENDABLE, false, dest, ISMINE_SPENDABLE}}, 0, false, i,
                            now - ages[i])};
            // The transaction and its status are stored in separate maps under the same id, so
            // both entries are needed for one payment.
            f.wallet->m_txs[TxidOf(wtx)] = wtx;
            auto status{Status(3)};
            f.wallet->m_statuses[TxidOf(wtx)] = status;
            ids.push_back(TxidOf(wtx));
        }
        f.Open();
        view = std::make_unique<TransactionView>(style.get());
        view->attachModel(f.model.get());
        table = view->findChild<QTableView*>("transactionView");
        view->resize(900, 400);
    }

    // Lists the amounts top to bottom as the proxy currently orders and filters them. The role is
    // read from column 0, so the result does not depend on which columns are visible; a table
    // without rows gives an empty list.
    QStringList Amounts() const
    {
        QStringList amounts;
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            amounts << table->model()->index(row, 0).data(TransactionTableModel::AmountTextRole).toString();
        }
        return amounts;
    }
    /** Selects only `row`, whatever modifier keys an earlier test left pressed. */
    void Select(int row)
    {
        // Rows extends the selection over all columns, without which selectedRows() would not
        // report the row. The current index stays where it was, so a test that cares about it has
        // to set it separately.
        table->selectionModel()->select(table->model()->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // Matches the whole text, including the "&" that marks the mnemonic, and gives nullptr when
    // there is no such item.
    QAction* Action(const QString& text) const
    {
        for (QAction* action : view->findChild<QMenu*>("contextMenu")->actions()) {
            if (action->text() == text) return action;
        }
        return nullptr;
    }
    /** The rows of the table (proxy order) that are selected. */
    QList<int> SelectedRows() const
    {
        QList<int> rows;
        for (const QModelIndex& index : table->selectionModel()->selectedRows()) rows << index.row();
        // The selection model reports rows in no promised order; sorting lets callers compare with
        // an ascending list.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Gives the first row of the transaction, or -1 when the filter hides it or the table lacks
    // it. Row numbers shift with every insertion, sort or filter change, so callers ask again
    // instead of keeping the result.
    int RowOf(const uint256& txid) const
    {
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            if (table->model()->index(row, 0).data(TransactionTableModel::TxIdRole).toString() == QString::fromStdString(txid.GetHex())) return row;
        }
        return -1;
    }
};

/** A wallet whose oldest payment can be fee-bumped: the replacement, paying two outputs (two
 *  rows), enters the wallet and is announced as a commit does. */
class BumpWallet : public PayWallet
{
public:
    // Set by the test after the fixture has created the payments, because their ids are not known
    // earlier.
    uint256 m_bumpable;
    // Filled in by commitFeeBump, for comparison with the id the view reports.
    uint256 m_replacement;

    bool canBumpFee(const uint256& txid) override { return txid == m_bumpable; }
    // Runs the base version first, then overwrites `bumped` with the id of a transaction built
    // here. The id is taken before the transaction is moved into the map, and both maps are filled
    // before the announcement, so a listener that looks the id up at once finds it.
    bool commitFeeBump(const uint256& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors, uint256& bumped) override
    {
        PayWallet::commitFeeBump(txid, std::move(mtx), errors, bumped);
        // Neither output belongs to the wallet, so each gets a row of its own and the table grows
        // from three rows to five.
        auto wtx{MakeTx({ISMINE_SPENDABLE}, {{40'000, ISMINE_NO, false, Dest(7)}, {50'000, ISMINE_NO, false, Dest(8)}}, 100'000, false, 99)};
        m_replacement = bumped = TxidOf(wtx);
        m_statuses[bumped] = Status(0);
        m_txs[bumped] = std::move(wtx);
        m_tx_changed(bumped, CT_NEW);
        return true;
    }
};

/** Records the URLs the page asks the desktop to open. */
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> m_opened;
    // The handler is registered for the whole process and found by slot name, so `open` must
    // remain a slot. The destructor removes it, otherwise Qt would keep a pointer to a destroyed
    // object.
    UrlCatcher() { QDesktopServices::setUrlHandler("https", this, "open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("https"); }

public Q_SLOTS:
    void open(const QUrl& url) { m_opened << url; }
};

} // namespace

// Qt Test runs the private slots one after another; a slot ending in _data supplies the rows for
// the slot of the same name, which is then run once for each row.
class TransactionViewTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before all the tests: encoding an address needs the chain to be chosen.
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    // `choice` is the position in the date box. An invalid QDate in `from` or `to` stands for a
    // side without a bound.
    void dateBounds_data()
    {
        QTest::addColumn<int>("choice");
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        QTest::newRow("all") << 0 << QDate(2024, 3, 10) << QDate() << QDate();
        QTest::newRow("today") << 1 << QDate(2024, 3, 10) << QDate(2024, 3, 10) << QDate();
        // Weeks start on Monday. 10 March 2024 is a Sunday, the seventh day, so the start lies six
        // days back, on the 4th; a week starting on Sunday would wrongly give the 10th.
        QTest::newRow("this week on a Sunday") << 2 << QDate(2024, 3, 10) << QDate(2024, 3, 4) << QDate();
        // The other edge: a Monday is its own week's start, so nothing is subtracted.
        QTest::newRow("this week on a Monday") << 2 << QDate(2024, 3, 11) << QDate(2024, 3, 11) << QDate();
        QTest::newRow("this month") << 3 << QDate(2024, 3, 10) << QDate(2024, 3, 1) << QDate();
        // The one row with an upper bound, which is the start of the day after the month ends.
        // Going back from January must also take the year back: 15 January 2025 gives 1 December
        // 2024 to 1 January 2025.
        QTest::newRow("last month in January") << 4 << QDate(2025, 1, 15) << QDate(2024, 12, 1) << QDate(2025, 1, 1);
        QTest::newRow("this year") << 5 << QDate(2024, 3, 10) << QDate(2024, 1, 1) << QDate();
    }
    void dateBounds()
    {
        QFETCH(int, choice);
        QFETCH(QDate, today);
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        // Today is passed in rather than read from the clock, which is what lets these cases use
        // fixed dates.
        const auto [lower, upper]{TransactionView::dateBounds(choice, today)};
        // Presence is compared before the values, so a missing or unexpected bound fails here and
        // the checks below only dereference bounds that exist.
        QCOMPARE(lower.has_value(), from.isValid());
        QCOMPARE(upper.has_value(), to.isValid());
        if (lower) QCOMPARE(*lower, from.startOfDay());
        if (upper) QCOMPARE(*upper, to.startOfDay());
    }

    void defaultsAndRange()
    {
        ViewFixture v;
        QCOMPARE(v.table->columnWidth(TransactionTableModel::StatusColumn), 30);
        // A minimum rather than an exact width, because this column grows with the font.
        QVERIFY(v.table->columnWidth(TransactionTableModel::DateColumn) >= 120);
        QCOMPARE(v.table->columnWidth(TransactionTableModel::TypeColumn), 113);
        QCOMPARE(v.table->columnWidth(TransactionTableModel::AmountColumn), 120);
        QVERIFY(v.table->isColumnHidden(TransactionTableModel::WatchOnlyColumn)); // no watch-only scripts
        QCOMPARE(v.Amounts(), (QStringList{"3.00000000", "2.00000000", "1.00000000"})); // newest first
        // Equal sort keys would leave both orders alike.
        v.table->sortByColumn(TransactionTableModel::DateColumn, Qt::AscendingOrder);
        QCOMPARE(v.Amounts(), (QStringList{"1.00000000", "2.00000000", "3.00000000"}));
        // Back to newest first, the order the comparisons below rely on.
        v.table->sortByColumn(TransactionTableModel::DateColumn, Qt::DescendingOrder);

        auto* dates{v.view->findChild<QComboBox*>()};
        QVERIFY(dates);
        QComboBox* date_box{nullptr};
        for (auto* box : v.view->findChildren<QComboBox*>()) {
            // The box is recognised by its seven entries, numbered 0 to 6; adding a date choice
            // means changing this count and the index 6 used for the custom range.
            if (box->count() == 7) date_box = box;
        }
        QVERIFY(date_box);
        // The text ends in the single ellipsis character, not in three dots.
        QCOMPARE(date_box->itemText(6), QString("Range") + QChar(0x2026));
        // Both date fields sit in one frame, reached here as the parent of the first. isHidden()
        // is used since the view itself is never shown in this test, and isVisible() would then be
        // false in every case.
        auto* frame{v.view->findChildren<QDateTimeEdit*>().first()->parentWidget()};
        QVERIFY(frame->isHidden());
        // The range row's dates (a week ago to today) apply at once.
        v.view->chooseDate(6);
        QVERIFY(!frame->isHidden());
        // The ten-day-old payment lies before the start a week ago; those of three days and one
        // hour ago remain.
        QCOMPARE(v.Amounts(), (QStringList{"3.00000000", "2.00000000"}));
        // A start two days after the end passes nothing.
        auto edits{v.view->findChildren<QDateTimeEdit*>()};
        // The first field is the start. The end stays at today, so the range is reversed, and the
        // filter follows the edit without another chooseDate call.
        edits[0]->setDate(QDate::currentDate().addDays(2));
        QCOMPARE(v.Amounts(), QStringList{});
        v.view->chooseDate(0);
        QVERIFY(frame->isHidden());
        QCOMPARE(v.table->model()->rowCount(), 3);
    }

    void dateColumnFitsItsTexts_data()
    {
        QTest::addColumn<int>("point_size");
        // Zero leaves the application font alone.
        QTest::newRow("default font") << 0;
        QTest::newRow("large font") << 15;
    }

    /** A fresh layout shows every date whole, whatever the font: the user cannot be expected to
     *  widen the column before reading the history. */
    void dateColumnFitsItsTexts()
    {
        QFETCH(int, point_size);
        // The application font is shared by the whole process, so it is kept here and put back
        // after the view is gone.
        const QFont before{QApplication::font()};
        if (point_size > 0) {
            QFont font{before};
            font.setPointSize(point_size);
            QApplication::setFont(font);
        }
        {
            // Created after the font is set, because the width under test is the one a new view
            // chooses for itself.
            ViewFixture v;
            const int width{v.table->columnWidth(TransactionTableModel::DateColumn)};
            const QFontMetrics metrics{v.table->font()};
            for (int row = 0; row < v.table->model()->rowCount(); ++row) {
                const QString text{v.table->model()->index(row, TransactionTableModel::DateColumn).data().toString()};
                // Four pixels are demanded beyond the text's own advance, so a column exactly as
                // wide as the text fails.
                QVERIFY2(metrics.horizontalAdvance(text) + 4 <= width, qPrintable(QString("%1 in %2 px").arg(text).arg(width)));
            }
        }
        QApplication::setFont(before);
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
        // Only the payments of 2 and 3 coins reach 1.5, hence the two rows awaited below.
        min_amount->setText("1.5");
        // No events have been processed since the text was set, so a timer cannot have fired yet.
        QCOMPARE(v.table->model()->rowCount(), 3); // not before the delay
        QTRY_COMPARE_WITH_TIMEOUT(v.table->model()->rowCount(), 2, Stretched(2000));
        min_amount->setText("abc"); // rejected by the validator: no amount filter
        min_amount->setText("");
        // An empty field lifts the minimum and the 1 coin payment returns.
        QTRY_COMPARE_WITH_TIMEOUT(v.table->model()->rowCount(), 3, Stretched(2000));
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
        // The row positions and the popup used below need a window that is really on screen and
        // laid out.
        QVERIFY(QTest::qWaitForWindowExposed(v.view.get()));

        // Several rows selected: the first one decides (row 1 has no address).
        v.Select(1);
        // Select without Clear adds row 0 to the selection, leaving rows 0 and 1 selected.
        v.table->selectionModel()->select(v.table->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        const QPoint on_row{v.table->visualRect(v.table->model()->index(1, 2)).center()};
        // Called by name through the meta-object. Sender and receiver share a thread, so the slot
        // has finished when the call returns and the item's state can be read straight away.
        QMetaObject::invokeMethod(v.view.get(), "contextualMenu", Q_ARG(QPoint, on_row));
        // The expectation comes from the row that the helper puts first, since the order within a
        // multiple selection is not fixed by the order of the selecting calls.
        const bool first_has_address{!GUIUtil::SelectedRows(v.table, 0).first().data(TransactionTableModel::AddressTextRole).toString().isEmpty()};
        QCOMPARE(copy_address->isEnabled(), first_has_address);
        QTRY_VERIFY(menu->isVisible());
        // Hidden before the next case, so that a menu left open cannot be mistaken for a new one.
        menu->hide();

        v.Select(1);
        QMetaObject::invokeMethod(v.view.get(), "contextualMenu", Q_ARG(QPoint, on_row));
        QVERIFY(!copy_address->isEnabled());
        menu->hide();

        // Beside the rows: no menu, even with a row selected.
        QMetaObject::invokeMethod(v.view.get(), "contextualMenu", Q_ARG(QPoint, QPoint(5, v.table->viewport()->height() - 2)));
        // Gives a wrongly opened menu time to appear; checking at once could miss it.
        QTest::qWait(50);
        QVERIFY(!menu->isVisible());

        // Ctrl+C copies the whole summary line of the first selected row.
        v.Select(0);
        // Cleared first, so text left from earlier cannot make the comparison pass.
        QApplication::clipboard()->clear();
        QTest::keyClick(v.table, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), v.table->model()->index(0, 0).data(TransactionTableModel::PlainSummaryRole).toString());
        // Guards against both sides of the comparison above being empty.
        QVERIFY(QApplication::clipboard()->text().contains("3.00000000"));
    }

    void detailsOpenOnDoubleClickAndCloseWhenDisabled()
    {
        ViewFixture v;
        // Counts dialogs by class name among the visible top-level widgets, which works without
        // the dialog's type being declared here.
        const auto open_dialogs{[] {
            int count{0};
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->inherits("TransactionDescDialog") && widget->isVisible()) ++count;
            }
            return count;
        }};
        v.Select(0);
        // Emitted twice for the same row on purpose: each signal opens a dialog of its own, and an
        // open one is not reused.
        Q_EMIT v.view->doubleClicked(v.table->model()->index(0, 0));
        Q_EMIT v.view->doubleClicked(v.table->model()->index(0, 0));
        QCOMPARE(open_dialogs(), 2);
        v.view->setEnabled(false);
        QCOMPARE(open_dialogs(), 0);
        // Deferred deletions normally wait for the event loop. Forcing them here makes sure the
        // dialogs are really destroyed before closeOpenedDialogs runs, so it would show if the
        // view still held pointers to them.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        v.view->setEnabled(true);
        v.view->closeOpenedDialogs(); // an empty list after the dialogs went away
    }

    void exportWritesTheShownRows()
    {
        test::TempDir dir;
        ViewFixture v;
        v.view->chooseType(0);
        // The start is set before the range is chosen, so the range begins with the right dates:
        // the ten-day-old payment drops out.
        v.view->findChildren<QDateTimeEdit*>()[0]->setDate(QDate::currentDate().addDays(-7));
        v.view->chooseDate(6); // the two newest
        const QString path{QString::fromStdString(fs::PathToString(dir.path() / "history.csv"))};
        QList<QString> messages;
        // Only titles are collected; the list also shows how many messages were sent.
        connect(v.view.get(), &TransactionView::message, this, [&](const QString& title, const QString&, unsigned int) { messages << title; });
        {
            ModalCloser closer;
            // Queued before the export, because exportClicked does not return until its file
            // dialog is closed.
            closer.ThenChooseFile(path);
            v.view->exportClicked();
            QVERIFY(closer.Done());
        }
        QCOMPARE(messages, QList<QString>{"Exporting Successful"});
        QFile file{path};
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines{QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)};
        // One header line and the two shown payments; the filtered one is absent. Empty parts are
        // skipped, so a final line break does not count as a line.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0].count(','), 6); // seven columns without watch-only scripts
        QVERIFY(lines[0].startsWith("\"Confirmed\",\"Date\",\"Type\",\"Label\",\"Address\","));
        QVERIFY(lines[0].endsWith(",\"ID\""));
        // The lines follow the table's order, newest first.
        QVERIFY(lines[1].contains("3.00000000") && lines[2].contains("2.00000000"));

        // A cancelled dialog writes nothing and says nothing.
        file.close();
        // The earlier export is deleted, so a file found after the cancelled dialog could only
        // come from that second call.
        QFile::remove(path);
        {
            ModalCloser closer;
            closer.ThenCancelFile();
            v.view->exportClicked();
            QVERIFY(closer.Done());
        }
        QVERIFY(!QFile::exists(path));
        // Still the one message from the successful export.
        QCOMPARE(messages.size(), 1);
    }

    void watchOnlyExportHasEightColumns()
    {
        test::TempDir dir;
        FakeNode options_node;
        OptionsModel options{options_node};
        WalletModelFixture f{Tip(), &options};
        // Set before the model is opened and the view attached, which is why this test builds its
        // own objects instead of using ViewFixture. The wallet has no transactions, so only the
        // header line is of interest.
        f.wallet->m_watch_only = true;
        f.Open();
        std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform("other")};
        TransactionView view{style.get()};
        view.attachModel(f.model.get());
        QVERIFY(!view.findChild<QTableView*>("transactionView")->isColumnHidden(TransactionTableModel::WatchOnlyColumn));
        const QString path{QString::fromStdString(fs::PathToString(dir.path() / "w.csv"))};
        {
            ModalCloser closer;
            closer.ThenChooseFile(path);
            view.exportClicked();
            QVERIFY(closer.Done());
        }
        QFile file{path};
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString header{QString::fromUtf8(file.readLine())};
        // Seven commas separate eight headings; the extra one stands second, right after
        // "Confirmed".
        QCOMPARE(header.count(','), 7);
        QVERIFY(header.startsWith("\"Confirmed\",\"Watch-only\",\"Date\""));
    }

    void feeBumpSelectsTheReplacement_data()
    {
        QTest::addColumn<bool>("created");
        QTest::newRow("bumped") << true;
        QTest::newRow("refused") << false;
    }
    void feeBumpSelectsTheReplacement()
    {
        QFETCH(bool, created);
        auto owned{std::make_unique<BumpWallet>()};
        // Taken before the ownership moves into the fixture. The object itself stays put, so the
        // reference is good for as long as `v` lives.
        BumpWallet& wallet{*owned};
        wallet.m_bump_ok = created;
        wallet.m_built = MakeTx({ISMINE_SPENDABLE}, {{1'000, ISMINE_NO, false, Dest(9)}}, 2'000).tx;
        ViewFixture v{std::move(owned)};
        wallet.m_bumpable = v.ids[0];
        std::vector<uint256> bumped;
        connect(v.view.get(), &TransactionView::bumpedFee, this, [&](const uint256& txid) { bumped.push_back(txid); });
        QAction* bump{v.Action("Increase transaction &fee")};
        QVERIFY(bump);

        // Only the row the wallet can bump enables the item.
        v.Select(v.RowOf(v.ids[1]));
        // The point lies off the rows, so the slot refreshes the items for the selection without
        // putting a menu on screen.
        QMetaObject::invokeMethod(v.view.get(), "contextualMenu", Q_ARG(QPoint, QPoint(-1, -1)));
        QVERIFY(!bump->isEnabled());
        v.Select(v.RowOf(v.ids[0]));
        QMetaObject::invokeMethod(v.view.get(), "contextualMenu", Q_ARG(QPoint, QPoint(-1, -1)));
        QVERIFY(bump->isEnabled());

        {
            ModalCloser closer;
            if (created) {
                // Gives true only after the click. A window of another kind or title, or a Send
                // button that is still disabled, gives false.
                closer.Then([](QWidget* modal) {
                    auto* box{qobject_cast<QMessageBox*>(modal)};
                    if (!box || box->windowTitle() != "Confirm fee bump") return false;
                    for (QAbstractButton* button : box->buttons()) {
                        if (button->text().startsWith("Send") && button->isEnabled()) {
                            button->click();
                            return true;
                        }
                    }
                    return false;
                });
            } else {
                closer.ThenPressInBox(QMessageBox::Ok);
            }
            // Runs the whole bump, dialogs included, before returning, so the results can be
            // checked directly below.
            bump->trigger();
            QVERIFY(closer.Done());
        }
        if (!created) {
            // Nothing changes: the old row stays selected and no replacement is sought.
            QVERIFY(bumped.empty());
            QCOMPARE(v.SelectedRows(), QList<int>{v.RowOf(v.ids[0])});
            return;
        }
        // Comparing the whole list also proves that the signal came exactly once.
        QCOMPARE(bumped, std::vector<uint256>{wallet.m_replacement});
        // Both rows of the replacement, and only they, are selected.
        QCOMPARE(v.table->model()->rowCount(), 5);
        // Collected in ascending row order, which matches the sorted result of SelectedRows.
        QList<int> expected;
        for (int row = 0; row < 5; ++row) {
            if (v.table->model()->index(row, 0).data(TransactionTableModel::TxIdRole).toString() ==
                QString::fromStdString(wallet.m_replacement.GetHex())) {
                expected << row;
            }
        }
        QCOMPARE(expected.size(), 2);
        QCOMPARE(v.SelectedRows(), expected);
    }

    void burstKeepsOrderFilterAndSelection_data()
    {
        QTest::addColumn<int>("count");
        // How many layoutChanged signals the burst may cause: none while rows are inserted singly,
        // exactly one when they are all taken in together.
        QTest::addColumn<int>("layouts");
        QTest::newRow("twenty: one insertion each") << 20 << 0;
        QTest::newRow("four hundred: one layout change") << 400 << 1;
    }
    void burstKeepsOrderFilterAndSelection()
    {
        QFETCH(int, count);
        QFETCH(int, layouts);
        ViewFixture v;
        int layout_changes{0};
        // Listens to the source table, not to the proxy, whose own sorting and filtering could
        // emit the same signal.
        connect(v.f.model->transactionTableModel(), &QAbstractItemModel::layoutChanged, this, [&] { ++layout_changes; });
        auto* proxy{static_cast<TransactionFilterProxy*>(v.table->model())};
        v.Select(v.RowOf(v.ids[1]));
        // Selection and current index are separate states and both must survive the burst.
        // NoUpdate moves the current index without touching the selection.
        v.table->selectionModel()->setCurrentIndex(v.table->model()->index(v.RowOf(v.ids[1]), 0), QItemSelectionModel::NoUpdate);

        // Payments held back by a rescan, newer and older than the shown ones, half of them
        // below the minimum amount the view filters by.
        const qint64 now{QDateTime::currentSecsSinceEpoch()};
        // Set directly on the proxy, so it applies without the delay of the typed field. The limit
        // lies between the two amounts used below.
        proxy->filterByMinimumAmount(50'000);
        // Progress 0 makes the model hold announcements back; the 100 after the loop releases
        // them, and DeliverPosted then handles what was queued.
        v.f.wallet->m_progress("Rescanning...", 0);
        std::vector<uint256> burst;
        for (uint32_t i = 0; i < uint32_t(count); ++i) {
            // Even numbers get 90,000 and pass the filter; odd ones get 10,000 and do not.
            const CAmount value{i % 2 ? 10'000 : 90'000};
            // Times step back one day each, shifted two hours forward: number 0 is two hours ahead
            // of now, number 2 is 46 hours old, number 4 is 94. They therefore land between the
            // fixture's payments rather than all on one side.
            auto wtx{MakeTx({ISMINE_NO}, {{value, ISMINE_SPENDABLE, false, Dest(5), ISMINE_SPENDABLE}}, 0, false, 100 + i,
                            now - qint64(i) * 86400 + 7200)};
            const uint256 txid{TxidOf(wtx)};
            v.f.wallet->m_txs[txid] = std::move(wtx);
            v.f.wallet->m_statuses[txid] = Status(3);
            v.f.wallet->m_tx_changed(txid, CT_NEW);
            burst.push_back(txid);
        }
        v.f.wallet->m_progress("Rescanning...", 100);
        DeliverPosted();

        QCOMPARE(layout_changes, layouts);
        QCOMPARE(v.f.model->transactionTableModel()->rowCount(), 3 + count);
        // The three original payments pass the minimum as well, so 20 gives 13 rows and 400 gives
        // 203.
        QCOMPARE(proxy->rowCount(), 3 + count / 2);
        // The header counts the rows the view knows of; a difference would mean that it missed a
        // change of its model.
        QCOMPARE(v.table->verticalHeader()->count(), proxy->rowCount());
        // The filtered half must yield -1, the other half a real row.
        for (int i = 0; i < count; ++i) QCOMPARE(v.RowOf(burst[i]) >= 0, i % 2 == 0);
        for (int row = 1; row < proxy->rowCount(); ++row) {
            QVERIFY(proxy->index(row - 1, 0).data(TransactionTableModel::TimestampRole).toDateTime() >=
                    proxy->index(row, 0).data(TransactionTableModel::TimestampRole).toDateTime());
        }
        // The payment has moved: numbers 0 and 2 of the burst are newer and visible, so it goes
        // from row 1 to row 3. The selection must follow the transaction, not the row number.
        QCOMPARE(v.SelectedRows(), QList<int>{v.RowOf(v.ids[1])});
        QCOMPARE(v.table->currentIndex().row(), v.RowOf(v.ids[1]));
    }

    void focusTransactionShowsTheRow()
    {
        ViewFixture v;
        auto* source{v.f.model->transactionTableModel()};
        int oldest{-1};
        // Searches the source table, whose order is independent of the view's sorting; the index
        // passed to focusTransaction belongs to this model.
        for (int row = 0; row < source->rowCount(); ++row) {
            if (source->index(row, 0).data(TransactionTableModel::TxIdRole).toString() == QString::fromStdString(v.ids[0].GetHex())) oldest = row;
        }
        QVERIFY(oldest >= 0);
        // Starts from a different row, so the checks below cannot pass on a selection that was
        // already there.
        v.Select(v.RowOf(v.ids[2]));
        v.view->focusTransaction(source->index(oldest, TransactionTableModel::AmountColumn));
        // An index of the table, shown through the sorted proxy: the oldest is the last row.
        QCOMPARE(v.table->currentIndex().row(), 2);
        QCOMPARE(v.table->currentIndex().data(TransactionTableModel::TxIdRole).toString(), QString::fromStdString(v.ids[0].GetHex()));

        // By id: the selection becomes that transaction's rows; an unknown id selects nothing.
        v.view->focusTransaction(v.ids[1]);
        QCOMPARE(v.SelectedRows(), QList<int>{1});
        uint256 unknown;
        unknown.data()[5] = 0xee;
        v.view->focusTransaction(unknown);
        // The previous selection is cleared as well, not left in place.
        QCOMPARE(v.SelectedRows(), QList<int>{});
    }

    void editLabelOpensTheEditor_data()
    {
        QTest::addColumn<int>("book");
        // -1 means no address book entry; otherwise it is the entry's purpose as an integer, cast
        // back when the entry is made.
        QTest::addColumn<QString>("title");
        QTest::newRow("unknown address") << -1 << "New sending address";
        QTest::newRow("sending entry") << int(wallet::AddressPurpose::SEND) << "Edit sending address";
        QTest::newRow("receiving entry") << int(wallet::AddressPurpose::RECEIVE) << "Edit receiving address";
    }
    void editLabelOpensTheEditor()
    {
        QFETCH(int, book);
        QFETCH(QString, title);
        auto owned{std::make_unique<FakeWallet>()};
        if (book >= 0) {
            // Added before the fixture opens the model. The receiving entry is marked as the
            // wallet's own, the sending entry as foreign.
            owned->m_addresses.emplace_back(Dest(3), book == int(wallet::AddressPurpose::RECEIVE) ? ISMINE_SPENDABLE : ISMINE_NO,
                                            static_cast<wallet::AddressPurpose>(book), "rent");
        }
        ViewFixture v{std::move(owned)};
        v.Select(v.RowOf(v.ids[2])); // paid to Dest(3)
        QAction* edit{v.Action("&Edit address label")};
        QVERIFY(edit);
        edit->trigger(); // returns at once: the editor is not run modally here
        EditAddressDialog* dialog{nullptr};
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<EditAddressDialog*>(widget); found && found->isVisible()) dialog = found;
        }
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), title);
        // Modal to the user although the triggering call has already returned, so other windows
        // stay blocked while the editor is open.
        QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
        // The dialog frees itself when closed, since the caller keeps no hold on it.
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        auto* address{dialog->findChild<QLineEdit*>("addressEdit")};
        QVERIFY(address);
        QCOMPARE(address->text(), QString::fromStdString(DestinationToAddress(Dest(3))));
        if (book >= 0) QCOMPARE(dialog->findChild<QLineEdit*>("labelEdit")->text(), QString("rent"));
        dialog->close();

        // A row without an address opens nothing.
        v.Select(v.RowOf(v.ids[1]));
        edit->trigger();
        // Tests visibility, not existence: the dialog closed above may still be waiting for its
        // deferred deletion.
        for (QWidget* widget : QApplication::topLevelWidgets()) QVERIFY(!qobject_cast<EditAddressDialog*>(widget) || !widget->isVisible());
    }

    void thirdPartyLinks()
    {
        // Split at "|", this gives two templates with a host, a blank, a scheme without a host,
        // plain words and an empty end. Spaces around a template are tolerated.
        ViewFixture v{nullptr, " https://explorer.example/tx/%s | |ftp:// |not a url|https://second.example/%s?again=%s|"};
        QStringList items;
        for (QAction* action : v.view->findChild<QMenu*>("contextMenu")->actions()) {
            if (action->text().startsWith("Show in")) items << action->text();
        }
        // Parts without a host give no item.
        QCOMPARE(items, (QStringList{"Show in explorer.example", "Show in second.example"}));
        const QList<QAction*> actions{v.view->findChild<QMenu*>("contextMenu")->actions()};
        const int first{int(actions.indexOf(v.Action("Show in explorer.example")))};
        // The links form a group of their own, set off from the items above.
        QVERIFY(actions[first - 1]->isSeparator());

        UrlCatcher catcher;
        const QString newest{QString::fromStdString(v.ids[2].GetHex())};
        const QString oldest{QString::fromStdString(v.ids[0].GetHex())};
        v.Select(v.RowOf(v.ids[2]));
        v.Action("Show in second.example")->trigger();
        v.Select(v.RowOf(v.ids[0]));
        v.Action("Show in second.example")->trigger(); // the template starts afresh each time
        v.Action("Show in explorer.example")->trigger();
        // Each %s in a template is replaced, so the second one carries the id twice. The oldest
        // payment's id after the newest one's shows that the template itself was not altered by
        // its first use.
        QCOMPARE(catcher.m_opened, (QList<QUrl>{QUrl("https://second.example/" + newest + "?again=" + newest),
                                                QUrl("https://second.example/" + oldest + "?again=" + oldest),
                                                QUrl("https://explorer.example/tx/" + oldest)}));
        QVERIFY(v.options.setOption(OptionsModel::ThirdPartyTxUrls, QString()));
    }

    /** With addresses displayed, a labelled payment's row shows its address too, not only the
     *  label, also where the column is too narrow for all of it: the cell is drawn on one line,
     *  shortened in the middle, and the ink reaches well past the label. */
    void labelledRowShowsItsAddress()
    {
        auto wallet{std::make_unique<FakeWallet>()};
        wallet->m_addresses.emplace_back(Dest(1), ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "Alice");
        ViewFixture v{std::move(wallet)};
        // Changed after the view is attached, so the text must follow the option while the page is
        // in use.
        QVERIFY(v.options.setOption(OptionsModel::DisplayAddresses, true));
        v.view->resize(1400, 400);
        v.view->show();
        QVERIFY(QTest::qWaitForWindowExposed(v.view.get()));
        const QModelIndex cell{v.table->model()->index(v.RowOf(v.ids[0]), TransactionTableModel::LabelColumn)};
        const QString address{QString::fromStdString(DestinationToAddress(Dest(1)))};
        QCOMPARE(cell.data().toString(), "Alice (" + address + ")");
        const QFontMetrics metrics{v.table->font()};
        const int label_end_offset{metrics.horizontalAdvance("Alice (")};
        // Room for the label and two thirds of the address: the full text cannot fit, yet much
        // more than the label can.
        v.table->horizontalHeader()->resizeSection(TransactionTableModel::LabelColumn,
                                                   label_end_offset + metrics.horizontalAdvance(address) * 2 / 3);
        // Lets the resize and repaint happen before the picture is taken.
        QApplication::processEvents();
        const QRect rect{v.table->visualRect(cell)};
        QVERIFY2(rect.width() < metrics.horizontalAdvance(cell.data().toString()),
                 qPrintable(QString::number(rect.width())));
        const QImage shown{v.table->viewport()->grab().toImage()};
        // The picture is in device pixels while the cell's rectangle is in logical ones; at a
        // ratio of 2, logical x = 100 is pixel 200.
        const qreal ratio{shown.devicePixelRatio()};
        // Sampled in the top right corner of the cell, where no text is expected. Any other colour
        // inside the cell counts as ink.
        const QRgb background{shown.pixel(int((rect.right() - 2) * ratio), int((rect.top() + 1) * ratio))};
        // The limits start at the opposite edges so that the first inked pixel replaces them. With
        // no ink, ink_right stays at the left edge and the check of the width fails.
        int ink_right{rect.left()};
        int ink_top{rect.bottom()};
        int ink_bottom{rect.top()};
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            // Stops short of the right edge, which keeps a grid line there from counting as ink.
            for (int x = rect.left(); x < rect.right() - 1; ++x) {
                if (shown.pixel(int(x * ratio), int(y * ratio)) == background) continue;
                ink_right = std::max(ink_right, x);
                ink_top = std::min(ink_top, y);
                ink_bottom = std::max(ink_bottom, y);
            }
        }
        const int label_end{rect.left() + label_end_offset};
        // A third of the address beyond the label is well within the two thirds of room given, but
        // out of reach for a cell that draws the label alone.
        QVERIFY2(ink_right > label_end + metrics.horizontalAdvance(address) / 3,
                 qPrintable(QString("ink ends at %1, the label at %2").arg(ink_right).arg(label_end)));
        // One line: a row tall enough for two would show the address under the label.
        QVERIFY2(ink_bottom - ink_top < metrics.height() + 2,
                 qPrintable(QString("ink %1 pixels high").arg(ink_bottom - ink_top)));
    }

    void pageShot()
    {
        // Skipped unless a folder for pictures is configured, so an ordinary run writes no files
        // here.
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS is not set");
        ViewFixture v;
        SaveShot(*v.view, "transactionview");
    }
};

// The include after this line brings in the generated meta-object code. It has to follow the class
// definitions, because the Q_OBJECT classes live in this source file and not in a header.
GUI_TEST_CLASS(TransactionViewTests)
#include "transactionview_tests.moc"
