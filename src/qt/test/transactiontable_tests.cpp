// The history table and its record store: changes the wallet reports while the table loads or
// a rescan runs are held and applied once, in order; a burst tells the wallet view which rows
// are its last ten; a large burst ends as one layout change with the rows, the proxies' order
// and the persistent indexes of one-by-one insertion; out-of-order reports only warn; a busy wallet keeps a row's old status; and
// the cells show the status texts, icons, brackets and colours of each state.

#include <qt/test/guitests.h>
#include <qt/test/wallettxfixture.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/recenttransactionsproxy.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactiontablepriv.h>

#include <kernel/chainparams_select.h>
#include <kernel/notifications_interface.h>
#include <script/key_io.h>

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <QTest>

#include <thread>
#include <vector>

using namespace walletfixture;
using wallet::ISMINE_NO;
using wallet::ISMINE_SPENDABLE;

namespace {

// Different values of n give different block hashes, enough to tell one tip from the next.
uint256 Tip(unsigned char n)
{
    uint256 tip;
    tip.data()[0] = n;
    return tip;
}

/** A received payment (one row) told apart by `salt`. */
interfaces::WalletTx Received(uint32_t salt, CAmount value = 10'000)
{
    // The input is not the wallet's and the debit is 0, so only the credit side yields a row.
    return MakeTx({ISMINE_NO}, {{value, ISMINE_SPENDABLE, false, Dest(9), ISMINE_SPENDABLE}}, 0, false, salt);
}

// Fills the fake wallet's maps and notifies nobody. The table learns of the transaction when it
// loads, if this ran before Open, or otherwise through a later m_tx_changed call. Adding the same
// txid again replaces its entry and status.
void Add(FakeWallet& wallet, const interfaces::WalletTx& wtx, int depth = 1)
{
    wallet.m_txs[TxidOf(wtx)] = wtx;
    wallet.m_statuses[TxidOf(wtx)] = Status(depth);
}

/** A received payment at a time of its own (one row, no tie in the date order); every fifth
 *  of a kind in amount. */
interfaces::WalletTx Dated(uint32_t salt)
{
    // Salt 1,003 gives 10,000 + 3 * 20,000 = 70,000, and 1,003 % 97 = 33 days plus 1,003 seconds
    // after the base time. The days scatter neighbouring salts, so arrival order differs from date
    // order. Times stay distinct as long as the salts are less than 86,400 apart.
    return MakeTx({ISMINE_NO}, {{10'000 + CAmount(salt % 5) * 20'000, ISMINE_SPENDABLE, false, Dest(9), ISMINE_SPENDABLE}}, 0,
                  false, salt, 1'600'000'000 + int64_t(salt % 97) * 86'400 + salt);
}

// One report from the wallet, kept as data so that the same sequence can be replayed against two
// wallets.
struct Change {
    uint256 txid;
    ChangeType change;
};

/** The txids of the table's rows, of the rows a history proxy (date descending, amounts below
 *  50,000 hidden) shows and of the overview's five newest, in their orders. */
struct Rows {
    QStringList table;
    QStringList history;
    QStringList recent;
    // The defaulted comparison covers all three lists, order included, so one row out of place
    // makes two snapshots unequal.
    bool operator==(const Rows&) const = default;
};

// Reads through the model's own rows, so a proxy gives its sorted and filtered order. A
// transaction with two rows would be listed twice.
QStringList TxIds(const QAbstractItemModel& model)
{
    QStringList ids;
    for (int row = 0; row < model.rowCount(); ++row) ids << model.index(row, 0).data(TransactionTableModel::TxIdRole).toString();
    return ids;
}

/** The two views over a table the pages show: the history, sorted and filtered as the page does
 *  (amounts below 50,000 hidden), and the overview's five newest. */
struct Views {
    // The table is borrowed from the wallet model fixture. Declare a Views after its fixture, so
    // that the proxies are destroyed before the table they read.
    explicit Views(TransactionTableModel* table) : table{table}
    {
        history.setSourceModel(table);
        // Makes the proxy sort and filter again as rows arrive or change, without another call to
        // sort.
        history.setDynamicSortFilter(true);
        history.setSortCaseSensitivity(Qt::CaseInsensitive);
        // Sorting goes by the edit value of a cell and not by its display text.
        history.setSortRole(Qt::EditRole);
        history.sort(TransactionTableModel::DateColumn, Qt::DescendingOrder);
        // Of the five amounts Dated produces, 10,000 and 30,000 are hidden and 50,000, 70,000 and
        // 90,000 stay, so the filter has work to do in each run.
        history.filterByMinimumAmount(50'000);
        recent.setSourceModel(table);
    }
    Rows Seen() const { return {TxIds(*table), TxIds(history), TxIds(recent)}; }

    TransactionTableModel* const table;
    TransactionFilterProxy history;
    RecentTransactionsProxy recent{5};
};

// QIcon has no equality operator, so icons are rendered at one fixed size and compared by their
// pixels.
QImage Image(const QVariant& icon) { return qvariant_cast<QIcon>(icon).pixmap(16, 16).toImage(); }

} // namespace

// Each test slot opens a fixture of its own, so no wallet or table state passes from one slot to
// another; only the chosen chain is shared.
class TransactionTableTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    void loadsSortedByStoredTxidBytes()
    {
        WalletModelFixture f{Tip(1)};
        // The transactions go in before Open, so they arrive through the initial load and not
        // through notifications.
        for (uint32_t salt = 0; salt < 20; ++salt) Add(*f.wallet, Received(salt));
        auto* table{f.Open().transactionTableModel()};
        QCOMPARE(table->rowCount(), 20);
        QCOMPARE(table->columnCount(), 6);
        // The hex text shows the bytes of a uint256 in reverse, so sorting by text would give
        // another order. Each txid is parsed back and compared with its predecessor as stored.
        for (int row = 1; row < table->rowCount(); ++row) {
            uint256 prev, cur;
            prev.SetFromHex(table->index(row - 1, 0).data(TransactionTableModel::TxIdRole).toString().toStdString());
            cur.SetFromHex(table->index(row, 0).data(TransactionTableModel::TxIdRole).toString().toStdString());
            QVERIFY(prev < cur);
        }
        // Row 20 is one past the last, and a valid cell has no child rows because the table is
        // flat.
        QVERIFY(!table->index(20, 0).isValid());
        QCOMPARE(table->rowCount(table->index(0, 0)), 0);
    }

    void notificationDuringTheLoadIsAppliedOnce()
    {
        WalletModelFixture f{Tip(1)};
        const auto wtx{Received(1)};
        Add(*f.wallet, wtx);
        FakeWallet* wallet{f.wallet};
        // The hook reports the transaction as new while the load is listing it, so the table gets
        // it twice: once from the list and once from the held notification.
        wallet->m_on_list = [wallet, txid = TxidOf(wtx)] { wallet->m_tx_changed(txid, CT_NEW); };
        auto* table{f.Open().transactionTableModel()};
        // The expected message must be registered before the delivery that prints it. QTest also
        // fails the slot if the message does not come, so this line checks that the second report
        // was really processed.
        QTest::ignoreMessage(QtWarningMsg, "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is already in model");
        DeliverPosted();
        QCOMPARE(table->rowCount(), 1);
    }

    void heldBurstIsReleasedInOrderWithTheLastTenFlagged()
    {
        WalletModelFixture f{Tip(1)};
        auto* table{f.Open().transactionTableModel()};
        std::vector<QString> arrived, inserted;
        std::vector<bool> flags;
        // Each of these transactions gives one row, so reading the first row of the insertion is
        // enough. The flag is read inside the signal because that is when a listener would look at
        // it.
        connect(table, &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex&, int first, int) {
            inserted.push_back(table->index(first, 0).data(TransactionTableModel::TxIdRole).toString());
            flags.push_back(table->isProcessingQueued());
        });

        // Progress below 100 starts the holding back; the report of 100 further down ends it.
        f.wallet->m_progress("Rescanning...", 50);
        // Each report is sent from a thread of its own, as a wallet may do, and joined at once,
        // which keeps the arrival order fixed.
        for (uint32_t salt = 0; salt < 25; ++salt) {
            const auto wtx{Received(salt)};
            Add(*f.wallet, wtx);
            arrived.push_back(QString::fromStdString(TxidOf(wtx).GetHex()));
            // An update of a transaction the table lacks becomes an insertion.
            std::thread{[&, txid = TxidOf(wtx)] { f.wallet->m_tx_changed(txid, CT_UPDATED); }}.join();
        }
        DeliverPosted();
        // The posted events have been delivered by now, so an empty table means that the changes
        // are held and not merely still in the event queue.
        QCOMPARE(table->rowCount(), 0);

        f.wallet->m_progress("Rescanning...", 100);
        DeliverPosted();
        QCOMPARE(table->rowCount(), 25);
        // Rows are inserted in the order of the reports, although their places in the table follow
        // the txid.
        QCOMPARE(inserted, arrived);
        // Of 25 held changes the first 25 - 10 = 15 are applied with the flag up and the last ten
        // with it down. The resize only appends, so the 15 leading true values stay.
        const std::vector<bool> expected_flags{[] {
            std::vector<bool> v(15, true);
            v.resize(25, false);
            return v;
        }()};
        QCOMPARE(flags, expected_flags);

        // A small burst never raises the flag.
        flags.clear();
        f.wallet->m_progress("Rescanning...", 10);
        for (uint32_t salt = 100; salt < 104; ++salt) {
            const auto wtx{Received(salt)};
            Add(*f.wallet, wtx);
            f.wallet->m_tx_changed(TxidOf(wtx), CT_NEW);
        }
        // An empty title with 100 ends the holding back just as a titled 100 does.
        f.wallet->m_progress("", 100);
        DeliverPosted();
        QCOMPARE(flags, std::vector<bool>(4, false));
    }

    // Replays one list of changes twice, against a wallet that applies each at once and against
    // one that holds them all during a rescan, and demands the same final rows from both. The
    // first run is the reference, so no expected order has to be written down.
    void largeBurstEndsAsOneLayoutChange()
    {
        // Taken from the table's own constant, so the case sizes move with the threshold.
        constexpr int BATCH{TransactionTablePriv::BURST_BATCH_MIN};
        struct Case {
            const char* name;
            int existing;
            int added;
            int updates_first;  //!< updates of listed rows ahead of the new ones
            int removal_after;  //!< after this many new ones: a listed row removed, then a waiting one announced again
            // Expected number of layoutChanged signals from the table; 0 means that the rows came
            // in by plain insertion only.
            int layouts;
            int flagged_inserts; //!< insertions seen with the burst flag set (then ten without)
        };
        // In the first case BATCH + 40 rows land in one layout change and the last ten are
        // inserted singly. In the second, BATCH + 10 new ones wait when the removal comes; the
        // repeated report of one of them forces the first layout change, and of the BATCH + 20
        // that follow all but the last ten make the second. In the third, BATCH updates precede
        // only 40 new ones, giving 30 flagged insertions and ten without the flag. It lists BATCH
        // + 10 rows so that there are enough to update.
        const std::vector<Case> cases{
            {"one layout change", 30, BATCH + 50, 0, -1, 1, 0},
            {"a removal leaves the rest waiting, a repeated one applies it", 30, 2 * BATCH + 30, 0, BATCH + 9, 2, 0},
            {"few rows wait: one insertion each, flagged as before", BATCH + 10, 40, BATCH, -1, 0, 30},
            {"a small burst never waits", 30, 40, 0, -1, 0, 30},
        };
        const QString duplicate_warning{"TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is already in model"};
        for (const Case& c : cases) {
            std::vector<interfaces::WalletTx> listed, added;
            // The two salt ranges must not overlap, or a new transaction would share its txid with
            // a listed one.
            for (int i = 0; i < c.existing; ++i) listed.push_back(Dated(1'000 + i));
            for (int i = 0; i < c.added; ++i) added.push_back(Dated(5'000 + i));
            std::vector<Change> changes;
            for (int i = 0; i < c.updates_first; ++i) changes.push_back({TxidOf(listed[i]), CT_UPDATED});
            for (int i = 0; i < c.added; ++i) {
                changes.push_back({TxidOf(added[i]), CT_NEW});
                // With removal_after at -1 this never matches and the list holds no removal.
                if (i == c.removal_after) {
                    changes.push_back({TxidOf(listed[0]), CT_DELETED});
                    changes.push_back({TxidOf(added[0]), CT_NEW});
                }
            }
            // Listed transactions are added before Open and the new ones after it, so the load
            // sees only the former. The new ones are all in the wallet before the first report, as
            // a change for a transaction the wallet lacks would add no row.
            const auto open{[&](WalletModelFixture& f) {
                for (const auto& wtx : listed) Add(*f.wallet, wtx);
                auto* table{f.Open().transactionTableModel()};
                for (const auto& wtx : added) Add(*f.wallet, wtx);
                return table;
            }};

            // The same changes applied one at a time as they come.
            WalletModelFixture live{Tip(1)};
            Views live_views{open(live)};
            // An expected message is used up by one match, so it is registered here and again for
            // the second run.
            if (c.removal_after >= 0) QTest::ignoreMessage(QtWarningMsg, qPrintable(duplicate_warning));
            for (const Change& change : changes) {
                live.wallet->m_tx_changed(change.txid, change.change);
                // Delivering after each report keeps a burst from forming.
                DeliverPosted();
            }

            // Held back by a rescan and released together.
            WalletModelFixture f{Tip(1)};
            Views views{open(f)};
            auto* table{views.table};
            TransactionFilterProxy& history{views.history};
            // Indexes held across the burst (an open details dialog's, a view's selection).
            struct Kept {
                QPersistentModelIndex index;
                // Column and txid are copied at the start, because the persistent index itself may
                // move with its row.
                int column;
                QString txid;
            };
            std::vector<Kept> kept;
            const auto keep{[&](const QModelIndex& index) {
                kept.push_back({index, index.column(), index.data(TransactionTableModel::TxIdRole).toString()});
            }};
            // The column cycles with the row, so the kept indexes cover all the columns and not
            // just the first.
            for (int row = 0; row < table->rowCount(); ++row) keep(table->index(row, row % table->columnCount()));
            // Indexes into the proxy are kept too, since it has to remap its own when the table's
            // layout changes.
            for (int row = 0; row < history.rowCount(); row += 3) keep(history.index(row, TransactionTableModel::AmountColumn));
            int layouts{0};
            // Connected after the load, so only signals from the burst are counted.
            connect(table, &QAbstractItemModel::layoutChanged, this, [&] { ++layouts; });
            std::vector<bool> flags;
            connect(table, &QAbstractItemModel::rowsInserted, this, [&] { flags.push_back(table->isProcessingQueued()); });
            f.wallet->m_progress("Rescanning...", 50);
            for (const Change& change : changes) f.wallet->m_tx_changed(change.txid, change.change);
            if (c.removal_after >= 0) QTest::ignoreMessage(QtWarningMsg, qPrintable(duplicate_warning));
            f.wallet->m_progress("Rescanning...", 100);
            DeliverPosted();

            // The repeated report adds no row, so a case with a removal ends exactly one row short
            // of the sum.
            QVERIFY2(table->rowCount() == c.existing + c.added - (c.removal_after >= 0 ? 1 : 0), c.name);
            const Rows rows{views.Seen()};
            QVERIFY2(rows == live_views.Seen(), c.name);
            // Guards against an empty success: equal but empty lists would pass the comparison
            // above, and the history must show more rows than the overview's five.
            QVERIFY2(rows.recent.size() == 5 && rows.history.size() > rows.recent.size(), c.name);
            QVERIFY2(layouts == c.layouts, c.name);
            // The last ten insertions come without the flag in every case, so the number of
            // recorded insertions is flagged_inserts + 10. Rows brought in by a layout change emit
            // no rowsInserted and do not appear here.
            std::vector<bool> expected_flags(c.flagged_inserts, true);
            expected_flags.resize(c.flagged_inserts + 10, false);
            QVERIFY2(flags == expected_flags, c.name);
            const QString removed{QString::fromStdString(TxidOf(listed[0]).GetHex())};
            for (const Kept& k : kept) {
                // An index on the removed row must turn invalid and not slide onto a neighbour.
                // The others must still lead to the same transaction in the same column, whatever
                // row it now has.
                if (c.removal_after >= 0 && k.txid == removed) {
                    QVERIFY2(!k.index.isValid(), c.name);
                    continue;
                }
                QVERIFY2(k.index.data(TransactionTableModel::TxIdRole).toString() == k.txid, c.name);
                QVERIFY2(k.index.column() == k.column, c.name);
            }
        }
    }

    void appliesChangesAndWarnsOnOutOfOrderOnes()
    {
        WalletModelFixture f{Tip(1)};
        // A payment to an own address gives a debit row and a credit row, so this one transaction
        // fills two rows.
        const auto twin{MakeTx({ISMINE_SPENDABLE}, {{10'000, ISMINE_SPENDABLE, false, Dest(3), ISMINE_SPENDABLE}}, 10'000, false, 7)};
        Add(*f.wallet, twin);
        auto* table{f.Open().transactionTableModel()};
        QCOMPARE(table->rowCount(), 2);

        struct Case {
            const char* name;
            uint256 txid;
            ChangeType change;
            // Null where no message is expected; none is registered then.
            const char* warning;
            int rows;
        };
        // The cases share one table and run in this order. The deletion has to stay last, because
        // the update before it needs the transaction to be listed.
        const std::vector<Case> cases{
            {"unknown deletion", TxidOf(Received(50)), CT_DELETED,
             "TransactionTablePriv::updateWallet: Warning: Got CT_DELETED, but transaction is not in model", 2},
            {"new but missing from the wallet", TxidOf(Received(51)), CT_NEW,
             "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is not in wallet", 2},
            {"update of a listed one changes no row", TxidOf(twin), CT_UPDATED, nullptr, 2},
            {"deletion removes both rows at once", TxidOf(twin), CT_DELETED, nullptr, 0},
        };
        for (const auto& c : cases) {
            // A new spy for each case counts only the removals of that case.
            QSignalSpy removed{table, &QAbstractItemModel::rowsRemoved};
            if (c.warning) QTest::ignoreMessage(QtWarningMsg, c.warning);
            f.wallet->m_tx_changed(c.txid, c.change);
            DeliverPosted();
            QVERIFY2(table->rowCount() == c.rows, c.name);
            // Both rows must go in a single rowsRemoved signal, so a listener never sees one half
            // of the pair alone.
            QVERIFY2(removed.size() == (c.rows == 0 ? 1 : 0), c.name);
        }
    }

    void busyWalletKeepsTheOldStatus()
    {
        WalletModelFixture f{Tip(1)};
        const auto wtx{Received(1)};
        Add(*f.wallet, wtx, /*depth=*/5);
        auto* table{f.Open().transactionTableModel()};
        // Reading the cell is what makes the table ask the wallet for a newer status, so each call
        // below is a step of the test as well as a check.
        auto state{[&] { return table->index(0, 0).data(TransactionTableModel::StatusStateRole).toInt(); }};
        QCOMPARE(state(), int(TransactionRecordStatus::Confirming));

        f.wallet->m_statuses[TxidOf(wtx)] = Status(20);
        f.wallet->m_tx_changed(TxidOf(wtx), CT_UPDATED);
        DeliverPosted();
        // Set after the change was delivered but before the cell is read, so the refresh is due
        // and cannot be answered. The old state stays, and the next read after the wallet is free
        // fetches depth 20.
        f.wallet->m_busy = true;
        QCOMPARE(state(), int(TransactionRecordStatus::Confirming));
        f.wallet->m_busy = false;
        QCOMPARE(state(), int(TransactionRecordStatus::Confirmed));
        // Once the status is current, a further read must come from the row itself without asking
        // the wallet again.
        const int reads{f.wallet->m_status_reads};
        QCOMPARE(state(), int(TransactionRecordStatus::Confirmed));
        QCOMPARE(f.wallet->m_status_reads, reads);
    }

    void statusesFollowTheTipOnceSettled()
    {
        WalletModelFixture f{Tip(1)};
        const auto old_tx{Received(1)};
        Add(*f.wallet, old_tx, /*depth=*/5);
        auto& model{f.Open()};
        auto* table{model.transactionTableModel()};
        // Looks the row up by txid each time, because rows arriving later can shift its position.
        // It gives -1 when the transaction has no row.
        auto state{[&](const interfaces::WalletTx& wtx) {
            const auto found{table->match(table->index(0, 0), TransactionTableModel::TxIdRole, QString::fromStdString(TxidOf(wtx).GetHex()))};
            return found.isEmpty() ? -1 : found.first().data(TransactionTableModel::StatusStateRole).toInt();
        }};
        // Brings every row up to date, which is the settled condition the following steps start
        // from.
        table->refreshStatuses();
        QCOMPARE(state(old_tx), int(TransactionRecordStatus::Confirming));

        // A new block: the wallet model's poll brings every row to it before announcing them.
        f.wallet->m_statuses[TxidOf(old_tx)] = Status(TransactionRecord::RECOMMENDED_CONFIRMATIONS);
        f.client->tipChanged(SynchronizationState::POST_INIT, interfaces::BlockTip{2, 0, Tip(2)}, 1.0, SyncType::SYNC_BLOCKS);
        f.wallet->m_last_block = Tip(2);
        // Created just before the poll so that it counts only what the poll announces, here two
        // signals for the single row.
        QSignalSpy changed{table, &QAbstractItemModel::dataChanged};
        model.pollBalanceChanged();
        QCOMPARE(changed.count(), 2);
        QCOMPARE(state(old_tx), int(TransactionRecordStatus::Confirmed));

        // Rows arriving while every other row is settled show their own status, not the default;
        // one the busy wallet could not report is refreshed when next read.
        const auto new_tx{Received(2)};
        Add(*f.wallet, new_tx, /*depth=*/20);
        f.wallet->m_tx_changed(TxidOf(new_tx), CT_NEW);
        DeliverPosted();
        QCOMPARE(state(new_tx), int(TransactionRecordStatus::Confirmed));
        const auto busy_tx{Received(3)};
        Add(*f.wallet, busy_tx, /*depth=*/20);
        // The wallet turns busy before the report is delivered, so the row is inserted without a
        // status and shows the default, Unconfirmed. It must remain due for a refresh although all
        // the other rows are settled.
        f.wallet->m_busy = true;
        f.wallet->m_tx_changed(TxidOf(busy_tx), CT_NEW);
        DeliverPosted();
        QCOMPARE(state(busy_tx), int(TransactionRecordStatus::Unconfirmed));
        f.wallet->m_busy = false;
        QCOMPARE(state(busy_tx), int(TransactionRecordStatus::Confirmed));

        // A reported change is seen at the next read, settled rows or not.
        f.wallet->m_statuses[TxidOf(new_tx)] = Status(-1);
        f.wallet->m_tx_changed(TxidOf(new_tx), CT_UPDATED);
        DeliverPosted();
        QCOMPARE(state(new_tx), int(TransactionRecordStatus::Conflicted));
    }

    void showsTextsIconsAndColoursPerState()
    {
        WalletModelFixture f{Tip(1)};
        struct Case {
            interfaces::WalletTx wtx;
            interfaces::WalletTxStatus status;
            QString text;
            QString icon;
            // A default QColor is invalid and stands for a cell that sets no colour of its own.
            QColor colour;
        };
        auto with{[](interfaces::WalletTxStatus s, auto change) {
            change(s);
            return s;
        }};
        const auto coinbase{[](uint32_t salt) {
            return MakeTx({}, {{50'000, ISMINE_SPENDABLE, false, Dest(9), ISMINE_SPENDABLE}}, 0, true, salt);
        }};
        // The text of an immature coinbase adds depth and remaining blocks: 1 + 100 gives
        // "available after 101". The same 100 blocks at depth 0 read as not accepted.
        const std::vector<Case> cases{
            {Received(1), Status(1), "Confirming (1 of 16 recommended confirmations)", ":/icons/transaction_1", QColor()},
            {Received(2), Status(5), "Confirming (5 of 16 recommended confirmations)", ":/icons/transaction_1", QColor()},
            {Received(3), Status(14), "Confirming (14 of 16 recommended confirmations)", ":/icons/transaction_5", QColor()},
            {Received(4), Status(16), "Confirmed (16 confirmations)", ":/icons/transaction_confirmed", QColor()},
            {Received(5), with(Status(40), [](auto& s) { s.is_ahead_of_sync = true; }),
             "Unconfirmed (40 confirmations pending verification of historical blocks)", ":/icons/transaction_0", QColor()},
            {Received(6), Status(0, /*trusted=*/false), "Unconfirmed", ":/icons/transaction_0", QColor(128, 128, 128)},
            {Received(7), with(Status(0, false), [](auto& s) { s.is_abandoned = true; }), "Abandoned",
             ":/icons/transaction_abandoned", QColor(200, 100, 100)},
            {Received(8), Status(-2, false), "Conflicted", ":/icons/transaction_conflicted", QColor(128, 128, 128)},
            {coinbase(9), with(Status(1), [](auto& s) { s.blocks_to_maturity = 100; }),
             "Immature (1 confirmations, will be available after 101)", ":/icons/transaction_1", QColor()},
            {coinbase(10), with(Status(0), [](auto& s) { s.blocks_to_maturity = 100; }), "Generated but not accepted",
             ":/icons/transaction_0", QColor(128, 128, 128)},
        };
        // The maps are filled directly because Add accepts only a depth, and these cases need
        // whole statuses.
        for (const auto& c : cases) {
            f.wallet->m_txs[TxidOf(c.wtx)] = c.wtx;
            f.wallet->m_statuses[TxidOf(c.wtx)] = c.status;
        }
        auto* table{f.Open().transactionTableModel()};
        for (const auto& c : cases) {
            const QString txid{QString::fromStdString(TxidOf(c.wtx).GetHex())};
            const QModelIndexList found{table->match(table->index(0, 0), TransactionTableModel::TxIdRole, txid)};
            QVERIFY(found.size() == 1);
            const int row{found.first().row()};
            const QString tooltip{table->index(row, 0).data(Qt::ToolTipRole).toString()};
            // The line break closes the status text, so "Unconfirmed" cannot pass for the longer
            // text that begins with the same word.
            QVERIFY2(tooltip.startsWith(c.text + "\n"), qPrintable(tooltip));
            QVERIFY2(Image(table->index(row, 0).data(TransactionTableModel::UncoloredIconRole)) == Image(QIcon(c.icon)),
                     qPrintable(c.text));
            QCOMPARE(qvariant_cast<QColor>(table->index(row, TransactionTableModel::AmountColumn).data(Qt::ForegroundRole)), c.colour);
        }
    }

    void amountsAndLabelsReadAsTheyShould()
    {
        WalletModelFixture f{Tip(1)};
        // The value is in the smallest unit, with eight decimals: 123,456,789,000 reads as
        // 1234.56789000.
        const auto pending{Received(1, 123'456'789'000)};
        Add(*f.wallet, pending, /*depth=*/0);
        f.wallet->m_statuses[TxidOf(pending)].is_trusted = false;
        // The input gives 6,000 and the output takes 5,000, so the row's debit includes a fee of
        // 1,000 and shows as -0.00006000. Without a destination or stored text it has no address
        // to show either.
        auto sent{MakeTx({ISMINE_SPENDABLE}, {{5'000, ISMINE_NO, false}}, 6'000, false, 2)};
        Add(*f.wallet, sent);
        auto* table{f.Open().transactionTableModel()};
        const int pending_row{table->match(table->index(0, 0), TransactionTableModel::TxIdRole,
                                           QString::fromStdString(TxidOf(pending).GetHex())).first().row()};
        // There are exactly two rows, 0 and 1, so the other one is 1 minus the row found.
        const int sent_row{1 - pending_row};

        const auto amount{table->index(pending_row, TransactionTableModel::AmountColumn)};
        // The display text groups thousands with a thin space, U+2009, and puts the pending amount
        // in brackets. AmountTextRole leaves both out, and EditRole gives the bare integer, which
        // sorts as a number.
        QCOMPARE(amount.data(Qt::DisplayRole).toString(), QString("[1") + QChar(0x2009) + "234.56789000]");
        QCOMPARE(amount.data(TransactionTableModel::AmountTextRole).toString(), QString("1234.56789000"));
        QCOMPARE(amount.data(Qt::EditRole).toLongLong(), 123'456'789'000LL);
        QVERIFY(!table->index(pending_row, 0).data(TransactionTableModel::IsConfirmedRole).toBool());

        const QString address{QString::fromStdString(DestinationToAddress(Dest(9)))};
        const auto label{table->index(pending_row, TransactionTableModel::LabelColumn)};
        // The address has no label, so the part before the parentheses is empty and the text
        // starts with a space.
        QCOMPARE(label.data(Qt::DisplayRole).toString(), " (" + address + ")");
        QCOMPARE(qvariant_cast<QColor>(table->index(sent_row, TransactionTableModel::LabelColumn).data(Qt::ForegroundRole)), QColor());
        QCOMPARE(table->index(sent_row, TransactionTableModel::LabelColumn).data(Qt::DisplayRole).toString(), QString());
        QCOMPARE(qvariant_cast<QColor>(table->index(sent_row, TransactionTableModel::AmountColumn).data(Qt::ForegroundRole)),
                 QColor(255, 0, 0));
        // Only the end is compared, which leaves out whatever the summary puts before the status
        // text.
        QVERIFY(table->index(sent_row, 0).data(TransactionTableModel::PlainSummaryRole).toString().endsWith(
            "Confirming (1 of 16 recommended confirmations). Sent to -0.00006000"));
        QVERIFY(!table->index(sent_row, 0).data(TransactionTableModel::RawTxHexRole).toString().isEmpty());

        QCOMPARE(table->headerData(TransactionTableModel::AmountColumn, Qt::Horizontal, Qt::TextAlignmentRole).toInt(),
                 int(Qt::AlignRight | Qt::AlignVCenter));
        QVERIFY(!table->headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
        // The columns run from 0 to 5, so 6 is the first section without a header.
        QVERIFY(!table->headerData(6, Qt::Horizontal, Qt::DisplayRole).isValid());
    }
};

GUI_TEST_CLASS(TransactionTableTests)
#include "transactiontable_tests.moc"
