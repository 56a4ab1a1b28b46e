// The history table and its record store: changes the wallet reports while the table loads or
// a rescan runs are held and applied once, in order; a burst tells the wallet view which rows
// are its last ten; out-of-order reports only warn; a busy wallet keeps a row's old status; and
// the cells show the status texts, icons, brackets and colours of each state.

#include <qt/test/guitests.h>
#include <qt/test/wallettxfixture.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>

#include <kernel/chainparams_select.h>
#include <kernel/notifications_interface.h>
#include <script/key_io.h>

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <thread>
#include <vector>

using namespace walletfixture;
using wallet::ISMINE_NO;
using wallet::ISMINE_SPENDABLE;

namespace {

uint256 Tip(unsigned char n)
{
    uint256 tip;
    tip.data()[0] = n;
    return tip;
}

/** A received payment (one row) told apart by `salt`. */
interfaces::WalletTx Received(uint32_t salt, CAmount value = 10'000)
{
    return MakeTx({ISMINE_NO}, {{value, ISMINE_SPENDABLE, false, Dest(9), ISMINE_SPENDABLE}}, 0, false, salt);
}

void Add(FakeWallet& wallet, const interfaces::WalletTx& wtx, int depth = 1)
{
    wallet.m_txs[TxidOf(wtx)] = wtx;
    wallet.m_statuses[TxidOf(wtx)] = Status(depth);
}

QImage Image(const QVariant& icon) { return qvariant_cast<QIcon>(icon).pixmap(16, 16).toImage(); }

} // namespace

class TransactionTableTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    void loadsSortedByStoredTxidBytes()
    {
        WalletModelFixture f{Tip(1)};
        for (uint32_t salt = 0; salt < 20; ++salt) Add(*f.wallet, Received(salt));
        auto* table{f.Open().transactionTableModel()};
        QCOMPARE(table->rowCount(), 20);
        QCOMPARE(table->columnCount(), 6);
        for (int row = 1; row < table->rowCount(); ++row) {
            uint256 prev, cur;
            prev.SetFromHex(table->index(row - 1, 0).data(TransactionTableModel::TxIdRole).toString().toStdString());
            cur.SetFromHex(table->index(row, 0).data(TransactionTableModel::TxIdRole).toString().toStdString());
            QVERIFY(prev < cur);
        }
        QVERIFY(!table->index(20, 0).isValid());
        QCOMPARE(table->rowCount(table->index(0, 0)), 0);
    }

    void notificationDuringTheLoadIsAppliedOnce()
    {
        WalletModelFixture f{Tip(1)};
        const auto wtx{Received(1)};
        Add(*f.wallet, wtx);
        FakeWallet* wallet{f.wallet};
        wallet->m_on_list = [wallet, txid = TxidOf(wtx)] { wallet->m_tx_changed(txid, CT_NEW); };
        auto* table{f.Open().transactionTableModel()};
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
        connect(table, &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex&, int first, int) {
            inserted.push_back(table->index(first, 0).data(TransactionTableModel::TxIdRole).toString());
            flags.push_back(table->isProcessingQueued());
        });

        f.wallet->m_progress("Rescanning...", 50);
        for (uint32_t salt = 0; salt < 25; ++salt) {
            const auto wtx{Received(salt)};
            Add(*f.wallet, wtx);
            arrived.push_back(QString::fromStdString(TxidOf(wtx).GetHex()));
            // An update of a transaction the table lacks becomes an insertion.
            std::thread{[&, txid = TxidOf(wtx)] { f.wallet->m_tx_changed(txid, CT_UPDATED); }}.join();
        }
        DeliverPosted();
        QCOMPARE(table->rowCount(), 0);

        f.wallet->m_progress("Rescanning...", 100);
        DeliverPosted();
        QCOMPARE(table->rowCount(), 25);
        QCOMPARE(inserted, arrived);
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
        f.wallet->m_progress("", 100);
        DeliverPosted();
        QCOMPARE(flags, std::vector<bool>(4, false));
    }

    void appliesChangesAndWarnsOnOutOfOrderOnes()
    {
        WalletModelFixture f{Tip(1)};
        const auto twin{MakeTx({ISMINE_SPENDABLE}, {{10'000, ISMINE_SPENDABLE, false, Dest(3), ISMINE_SPENDABLE}}, 10'000, false, 7)};
        Add(*f.wallet, twin);
        auto* table{f.Open().transactionTableModel()};
        QCOMPARE(table->rowCount(), 2);

        struct Case {
            const char* name;
            uint256 txid;
            ChangeType change;
            const char* warning;
            int rows;
        };
        const std::vector<Case> cases{
            {"unknown deletion", TxidOf(Received(50)), CT_DELETED,
             "TransactionTablePriv::updateWallet: Warning: Got CT_DELETED, but transaction is not in model", 2},
            {"new but missing from the wallet", TxidOf(Received(51)), CT_NEW,
             "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is not in wallet", 2},
            {"update of a listed one changes no row", TxidOf(twin), CT_UPDATED, nullptr, 2},
            {"deletion removes both rows at once", TxidOf(twin), CT_DELETED, nullptr, 0},
        };
        for (const auto& c : cases) {
            QSignalSpy removed{table, &QAbstractItemModel::rowsRemoved};
            if (c.warning) QTest::ignoreMessage(QtWarningMsg, c.warning);
            f.wallet->m_tx_changed(c.txid, c.change);
            DeliverPosted();
            QVERIFY2(table->rowCount() == c.rows, c.name);
            QVERIFY2(removed.size() == (c.rows == 0 ? 1 : 0), c.name);
        }
    }

    void busyWalletKeepsTheOldStatus()
    {
        WalletModelFixture f{Tip(1)};
        const auto wtx{Received(1)};
        Add(*f.wallet, wtx, /*depth=*/5);
        auto* table{f.Open().transactionTableModel()};
        auto state{[&] { return table->index(0, 0).data(TransactionTableModel::StatusStateRole).toInt(); }};
        QCOMPARE(state(), int(TransactionRecordStatus::Confirming));

        f.wallet->m_statuses[TxidOf(wtx)] = Status(20);
        f.wallet->m_tx_changed(TxidOf(wtx), CT_UPDATED);
        DeliverPosted();
        f.wallet->m_busy = true;
        QCOMPARE(state(), int(TransactionRecordStatus::Confirming));
        f.wallet->m_busy = false;
        QCOMPARE(state(), int(TransactionRecordStatus::Confirmed));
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
        auto state{[&](const interfaces::WalletTx& wtx) {
            const auto found{table->match(table->index(0, 0), TransactionTableModel::TxIdRole, QString::fromStdString(TxidOf(wtx).GetHex()))};
            return found.isEmpty() ? -1 : found.first().data(TransactionTableModel::StatusStateRole).toInt();
        }};
        table->refreshStatuses();
        QCOMPARE(state(old_tx), int(TransactionRecordStatus::Confirming));

        // A new block: the wallet model's poll brings every row to it before announcing them.
        f.wallet->m_statuses[TxidOf(old_tx)] = Status(TransactionRecord::RECOMMENDED_CONFIRMATIONS);
        f.client->tipChanged(SynchronizationState::POST_INIT, interfaces::BlockTip{2, 0, Tip(2)}, 1.0, SyncType::SYNC_BLOCKS);
        f.wallet->m_last_block = Tip(2);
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
            QColor colour;
        };
        auto with{[](interfaces::WalletTxStatus s, auto change) {
            change(s);
            return s;
        }};
        const auto coinbase{[](uint32_t salt) {
            return MakeTx({}, {{50'000, ISMINE_SPENDABLE, false, Dest(9), ISMINE_SPENDABLE}}, 0, true, salt);
        }};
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
            QVERIFY2(tooltip.startsWith(c.text + "\n"), qPrintable(tooltip));
            QVERIFY2(Image(table->index(row, 0).data(TransactionTableModel::UncoloredIconRole)) == Image(QIcon(c.icon)),
                     qPrintable(c.text));
            QCOMPARE(qvariant_cast<QColor>(table->index(row, TransactionTableModel::AmountColumn).data(Qt::ForegroundRole)), c.colour);
        }
    }

    void amountsAndLabelsReadAsTheyShould()
    {
        WalletModelFixture f{Tip(1)};
        const auto pending{Received(1, 123'456'789'000)};
        Add(*f.wallet, pending, /*depth=*/0);
        f.wallet->m_statuses[TxidOf(pending)].is_trusted = false;
        auto sent{MakeTx({ISMINE_SPENDABLE}, {{5'000, ISMINE_NO, false}}, 6'000, false, 2)};
        Add(*f.wallet, sent);
        auto* table{f.Open().transactionTableModel()};
        const int pending_row{table->match(table->index(0, 0), TransactionTableModel::TxIdRole,
                                           QString::fromStdString(TxidOf(pending).GetHex())).first().row()};
        const int sent_row{1 - pending_row};

        const auto amount{table->index(pending_row, TransactionTableModel::AmountColumn)};
        QCOMPARE(amount.data(Qt::DisplayRole).toString(), QString("[1") + QChar(0x2009) + "234.56789000]");
        QCOMPARE(amount.data(TransactionTableModel::AmountTextRole).toString(), QString("1234.56789000"));
        QCOMPARE(amount.data(Qt::EditRole).toLongLong(), 123'456'789'000LL);
        QVERIFY(!table->index(pending_row, 0).data(TransactionTableModel::IsConfirmedRole).toBool());

        const QString address{QString::fromStdString(DestinationToAddress(Dest(9)))};
        const auto label{table->index(pending_row, TransactionTableModel::LabelColumn)};
        QCOMPARE(label.data(Qt::DisplayRole).toString(), " (" + address + ")");
        QCOMPARE(qvariant_cast<QColor>(table->index(sent_row, TransactionTableModel::LabelColumn).data(Qt::ForegroundRole)), QColor());
        QCOMPARE(table->index(sent_row, TransactionTableModel::LabelColumn).data(Qt::DisplayRole).toString(), QString());
        QCOMPARE(qvariant_cast<QColor>(table->index(sent_row, TransactionTableModel::AmountColumn).data(Qt::ForegroundRole)),
                 QColor(255, 0, 0));
        QVERIFY(table->index(sent_row, 0).data(TransactionTableModel::PlainSummaryRole).toString().endsWith(
            "Confirming (1 of 16 recommended confirmations). Sent to -0.00006000"));
        QVERIFY(!table->index(sent_row, 0).data(TransactionTableModel::RawTxHexRole).toString().isEmpty());

        QCOMPARE(table->headerData(TransactionTableModel::AmountColumn, Qt::Horizontal, Qt::TextAlignmentRole).toInt(),
                 int(Qt::AlignRight | Qt::AlignVCenter));
        QVERIFY(!table->headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
        QVERIFY(!table->headerData(6, Qt::Horizontal, Qt::DisplayRole).isValid());
    }
};

GUI_TEST_CLASS(TransactionTableTests)
#include "transactiontable_tests.moc"
