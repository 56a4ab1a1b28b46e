// The network-watch log: its entries and their packed time, the paying outputs a transaction is
// shown by, the 1024-row ring with its removal from the top and its weak old rows, the search
// flags and results, the amount column's unit, the subscription to a node's validation hub, and
// block rows that read the coinbase from real block files.

#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/netwatch.h>
#include <qt/optionsmodel.h>
#include <qt/test/forwardingnode.h>
#include <qt/test/guitests.h>
#include <qt/test/netwatchnode.h>

#include <kernel/chainparams_select.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <script/script.h>
#include <util/chaintype.h>
#include <util/time.h>

#include <QApplication>
#include <QPalette>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <memory>
#include <thread>
#include <vector>

namespace {

// The tag fills all 20 bytes of the program, so outputs with equal tags pay the same address and
// different tags give different ones.
CScript WitnessKeyScript(unsigned char tag)
{
    return CScript() << OP_0 << std::vector<unsigned char>(20, tag);
}

// Whether this output gets a row depends on its value: with zero value it is left out if the
// transaction has another output to show.
CScript DataScript() { return CScript() << OP_RETURN << std::vector<unsigned char>{1, 2, 3}; }

/** A transaction with the given outputs; `salt` makes its id unique. */
CTransactionRef WatchedTx(const std::vector<CTxOut>& outs, uint32_t salt)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid{}, salt});
    tx.vout = outs;
    return MakeTransactionRef(std::move(tx));
}

// Output i pays value + i, so each row can be told apart by its amount: three outputs from 5000
// pay 5000, 5001 and 5002. The salt must differ between calls with the same outputs, or the ids
// would be equal.
CTransactionRef PayingTx(int outputs, uint32_t salt, CAmount value = 1000)
{
    std::vector<CTxOut> outs;
    for (int i = 0; i < outputs; ++i) outs.emplace_back(value + i, WitnessKeyScript(static_cast<unsigned char>(i)));
    return WatchedTx(outs, salt);
}

// The braces zero or default every member, so only the transaction and its size are filled in
// here.
NewMempoolTransactionInfo PoolInfo(CTransactionRef tx)
{
    NewMempoolTransactionInfo info{};
    info.m_tx = std::move(tx);
    info.m_virtual_transaction_size = 100;
    return info;
}

// A cell without display data gives an invalid QVariant, which turns into an empty string. Tests
// use that to recognize cells painted as bars.
QString Text(const NetWatchLogModel& model, int row, int column)
{
    return model.data(model.index(row, column), Qt::DisplayRole).toString();
}

/** Row numbers that hold an entry, in order. */
std::vector<int> EntryRows(const NetWatchLogModel& model)
{
    std::vector<int> rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        // Only the first row of a logged transaction or block holds an entry; the rows for its
        // further outputs have slot kind 0.
        if (model.slotKind(row) != 0) rows.push_back(row);
    }
    return rows;
}

} // namespace

// Lets QTest store the output lists in a data column and QFETCH read them back. It has to stand at
// global scope, ahead of the first use of the type.
Q_DECLARE_METATYPE(std::vector<CTxOut>)

class NetWatchTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        ChooseChainParams(ChainType::REGTEST);
        // QSignalSpy can record a signal's argument only if its type is known to the meta-type
        // system, and headerDataChanged, spied on below, carries a Qt::Orientation.
        qRegisterMetaType<Qt::Orientation>();
    }

    // Follows the reference count of one transaction through copying, weakening and clearing, to
    // show which entries own it and which merely refer to it.
    void entryKindsCopiesAndWeakening()
    {
        CTransactionRef tx = PayingTx(1, 1);
        // The address of tx merely stands in for a block index pointer. The checks on this entry
        // ask for its kind, not for anything behind the pointer.
        const LogEntry block{100, reinterpret_cast<const CBlockIndex*>(&tx)};
        QCOMPARE(block.kind(), LogEntry::KIND_BLOCK);
        QVERIFY(!block.isTransaction());

        LogEntry strong{100, tx};
        QCOMPARE(strong.kind(), LogEntry::KIND_STRONG_TX);
        QVERIFY(strong.isTransaction());
        LogEntry copy{strong};
        QCOMPARE(copy.kind(), LogEntry::KIND_STRONG_TX);
        // The three owners are tx, strong and copy.
        QCOMPARE(tx.use_count(), 3L);

        copy.weaken();
        QVERIFY(copy.isWeak());
        QVERIFY(copy.isTransaction());
        // Weakening gave up the share held by copy, leaving tx and strong.
        QCOMPARE(tx.use_count(), 2L);
        LogEntry weak_copy;
        weak_copy = copy;
        QVERIFY(weak_copy.isWeak());
        // Assignment keeps the entry weak, yet the transaction can still be reached while someone
        // else owns it.
        QCOMPARE(weak_copy.transaction(), tx);

        LogEntry block_copy{block};
        block_copy.weaken(); // a block is left alone
        QCOMPARE(block_copy.kind(), LogEntry::KIND_BLOCK);

        strong.clear();
        QVERIFY(strong.empty());
        // With strong cleared, tx is the last owner. Resetting it frees the transaction, and the
        // weak copy must then report itself expired and hand out null.
        tx.reset();
        QVERIFY(copy.isExpired());
        QVERIFY(!copy.transaction());
        QVERIFY(LogEntry{}.empty());
    }

    // An entry keeps only the low 30 bits of its time. The expected result is the latest time not
    // after "now" that has the same low bits.
    void fullTimeRestoresTheHighBits_data()
    {
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<qint64>("shown");
        const qint64 wrap = qint64{1} << 30;
        const qint64 now = 1'765'000'000;
        QTest::newRow("now") << now << now << now;
        QTest::newRow("an hour ago") << now - 3600 << now << now - 3600;
        // Here the stored low bits are 2^30 - 10 and those of "now" are 5. Taking the high bits of
        // "now" unchanged would give a time in the future, so the result has to lie one period of
        // 2^30 seconds earlier, at 3 * 2^30 - 10.
        QTest::newRow("across a 2^30 boundary") << 3 * wrap - 10 << 3 * wrap + 5 << 3 * wrap - 10;
        // Older than 2^30 seconds: shown 2^30 seconds later than it was.
        QTest::newRow("older than 2^30 s") << now - wrap - 50 << now << now - 50;
    }
    void fullTimeRestoresTheHighBits()
    {
        QFETCH(qint64, stored);
        QFETCH(qint64, now);
        QFETCH(qint64, shown);
        QCOMPARE(LogEntry(stored, PayingTx(1, 2)).fullTime(now), shown);
    }

    void timeColumnShowsEachEntrysMinute()
    {
        NetWatchLogModel model{nullptr};
        // Rounds down to a full minute, 1'764'999'960. Offsets 0, 30 and 59 then share one minute,
        // 60 starts the next, and 3600 and 3601 share a later one.
        const int64_t start = 1'765'000'000 / 60 * 60;
        for (int64_t offset : {0, 30, 59, 60, 3600, 3601}) {
            // LogTransaction() takes no time argument; the entry gets the time of the mocked
            // clock.
            SetMockTimeSeconds(start + offset);
            model.LogTransaction(PayingTx(1, static_cast<uint32_t>(offset)));
        }
        // Read in an order that jumps between minutes.
        for (int row : {5, 0, 3, 1, 4, 2}) {
            const int64_t offset = std::vector<int64_t>{0, 30, 59, 60, 3600, 3601}[row];
            QCOMPARE(Text(model, row, NetWatchLogModel::Time), GUIUtil::DateTimeText(start + offset));
        }
        // Rows 0 and 3 are 60 seconds apart. This makes sure that the displayed text does tell
        // neighbouring minutes apart, without which the comparisons above would prove little.
        QVERIFY(Text(model, 0, NetWatchLogModel::Time) != Text(model, 3, NetWatchLogModel::Time));
        // The mock clock is global, so it is switched off again for the tests that follow.
        SetMockTimeSeconds(0);
    }

    // An output gets a row unless it is an OP_RETURN output of zero value. A transaction with
    // nothing but such outputs still gets one row, so that it shows up in the log at all.
    void payingOutputsGiveRows_data()
    {
        QTest::addColumn<std::vector<CTxOut>>("outs");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QStringList>("amounts");
        const QString addr0 = QString::fromStdString(DestinationToAddress(WitnessV0KeyHash{uint160{}}));
        QTest::newRow("two paying") << std::vector<CTxOut>{{5, WitnessKeyScript(0)}, {7, WitnessKeyScript(0)}} << 2
                                    << QStringList{addr0, addr0} << QStringList{"5", "7"};
        QTest::newRow("zero-value data output only")
            << std::vector<CTxOut>{{0, DataScript()}} << 1 << QStringList{"(Unknown)"} << QStringList{"0"};
        // The value alone makes the difference: the same script with zero value reads "(Unknown)"
        // in the row above, and with 9 it reads "(Burn)".
        QTest::newRow("valued data output burns") << std::vector<CTxOut>{{9, DataScript()}} << 1 << QStringList{"(Burn)"}
                                                  << QStringList{"9"};
        // Two outputs, one row: the data output is dropped and row 0 shows the second output with
        // its amount of 4.
        QTest::newRow("zero-value data output skipped")
            << std::vector<CTxOut>{{0, DataScript()}, {4, WitnessKeyScript(0)}} << 1 << QStringList{addr0} << QStringList{"4"};
        QTest::newRow("non-standard script")
            << std::vector<CTxOut>{{3, CScript() << OP_TRUE}} << 1 << QStringList{"(Unknown)"} << QStringList{"3"};
        // An empty script is not a data output, so it keeps its row in spite of the zero value.
        QTest::newRow("empty script") << std::vector<CTxOut>{{0, CScript()}} << 1 << QStringList{"(Unknown)"} << QStringList{"0"};
    }
    void payingOutputsGiveRows()
    {
        QFETCH(std::vector<CTxOut>, outs);
        QFETCH(int, rows);
        QFETCH(QStringList, addresses);
        QFETCH(QStringList, amounts);
        // With no client model attached, amounts appear as plain integers, which is why the
        // expected texts are "5" and "7" rather than decimals.
        NetWatchLogModel model{nullptr};
        CTransactionRef tx = WatchedTx(outs, 3);
        model.LogTransaction(tx);
        QCOMPARE(model.rowCount(), rows);
        for (int row = 0; row < rows; ++row) {
            QCOMPARE(Text(model, row, NetWatchLogModel::Type), QString("Txn"));
            QCOMPARE(Text(model, row, NetWatchLogModel::Id), QString::fromStdString(tx->GetHash().GetHex()));
            QCOMPARE(Text(model, row, NetWatchLogModel::Address), addresses[row]);
            QCOMPARE(Text(model, row, NetWatchLogModel::Amount), amounts[row]);
        }
    }

    // The first 256 outputs are kept, not the last: they pay 1000 + i, so row 255 shows 1255. All
    // 256 rows belong to the single entry in row 0.
    void manyOutputsAreCutTo256Rows()
    {
        NetWatchLogModel model{nullptr};
        model.LogTransaction(PayingTx(300, 4));
        QCOMPARE(model.rowCount(), 256);
        QCOMPARE(Text(model, 255, NetWatchLogModel::Amount), QString("1255"));
        QCOMPARE(EntryRows(model), std::vector<int>{0});
    }

    void roomIsMadeUpToTheNextEntry_data()
    {
        QTest::addColumn<int>("entry_rows");
        QTest::addColumn<int>("removed");
        // 1000 rows, then 30 more: at least 6 leave, up to the next row holding an entry.
        QTest::newRow("one-row entries") << 1 << 6;
        // Six rows too many end in the middle of the first entry, so all ten of its rows go and
        // 1020 remain.
        QTest::newRow("ten-row entries") << 10 << 10;
        QTest::newRow("eight-row entries") << 8 << 8;
        QTest::newRow("hundred-row entries") << 100 << 100;
    }
    // Fills the log to exactly 1000 rows with entries of equal size, then logs 30 rows at once and
    // checks the signals a view relies on.
    void roomIsMadeUpToTheNextEntry()
    {
        QFETCH(int, entry_rows);
        QFETCH(int, removed);
        NetWatchLogModel model{nullptr};
        uint32_t salt{0};
        while (model.rowCount() < 1000) model.LogTransaction(PayingTx(std::min(entry_rows, 1000 - model.rowCount()), ++salt));
        QCOMPARE(model.rowCount(), 1000);
        // Read before the removal, because the second entry starts at row entry_rows now and
        // should be at row 0 afterwards.
        const QString second_entry_id = Text(model, entry_rows, NetWatchLogModel::Id);
        QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
        model.LogTransaction(PayingTx(30, ++salt));
        // All the room is made in one step, so a view is told of one contiguous block of rows
        // leaving the top.
        QCOMPARE(removals.count(), 1);
        QCOMPARE(removals.at(0).at(1).toInt(), 0);
        // rowsRemoved and rowsInserted carry an inclusive last row, hence the - 1 here and the + 1
        // in the insert check below.
        QCOMPARE(removals.at(0).at(2).toInt(), removed - 1);
        QCOMPARE(inserts.count(), 1);
        QCOMPARE(inserts.at(0).at(2).toInt() - inserts.at(0).at(1).toInt() + 1, 30);
        QCOMPARE(model.rowCount(), 1030 - removed);
        // Holds only where exactly one entry was removed. With one-row entries six of them leave,
        // and the top row is the seventh.
        if (removed == entry_rows) QCOMPARE(Text(model, 0, NetWatchLogModel::Id), second_entry_id);
        // A top row without an entry would be a continuation whose transaction is no longer in the
        // log.
        QVERIFY(model.slotKind(0) != 0);
    }

    // Logs far more rows than the ring can hold, with entries of changing size, so that entries
    // end up lying across the ring's end. The row numbers seen from outside must still run from
    // oldest to newest.
    void wrapPastTheRingKeepsRowOrder()
    {
        NetWatchLogModel model{nullptr};
        // Keeps every transaction alive. Old rows hold theirs weakly, and without an owner here
        // their id cells would be empty in the walk below.
        std::vector<CTransactionRef> logged;
        std::vector<int> sizes;
        for (uint32_t i = 0; i < 700; ++i) {
            // Since 7 and 13 have no common factor, the sizes run through all of 1 to 13 (1, 8, 2,
            // 9, ...). The 700 entries add up to 4894 rows, more than four times the ring's 1024.
            const int outputs = 1 + static_cast<int>((i * 7) % 13);
            logged.push_back(PayingTx(outputs, 1000 + i));
            sizes.push_back(outputs);
            model.LogTransaction(logged.back());
            QVERIFY(model.rowCount() <= NetWatchLogModel::MAX_ROWS);
        }
        // Walk back from the newest entry: every entry row shows the next older transaction, with
        // exactly its number of rows.
        const std::vector<int> entries = EntryRows(model);
        // Guards against a walk that passes because it had hardly anything to check.
        QVERIFY(entries.size() > 50);
        int end = model.rowCount();
        size_t k = logged.size();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            --k;
            QCOMPARE(Text(model, *it, NetWatchLogModel::Id), QString::fromStdString(logged[k]->GetHash().GetHex()));
            // end is the first row after this entry, so the difference is the number of rows the
            // entry takes up.
            QCOMPARE(end - *it, sizes[k]);
            // The last row of the entry must find its way back to the same transaction as the
            // first.
            QCOMPARE(Text(model, end - 1, NetWatchLogModel::Id), Text(model, *it, NetWatchLogModel::Id));
            end = *it;
        }
        // Reaching 0 means that the oldest entry starts at the very top, with no leftover rows
        // above it.
        QCOMPARE(end, 0);
    }

    // Recent rows own their transaction, older ones only refer to it, so a long log does not keep
    // every transaction in memory. The test follows one transaction that only the log holds and
    // one that the test holds too.
    void oldRowsHoldTransactionsWeakly()
    {
        NetWatchLogModel model{nullptr};
        std::weak_ptr<const CTransaction> first;
        {
            // The inner scope drops the test's own reference, so the log is left as the only
            // owner.
            CTransactionRef tx = PayingTx(2, 1);
            first = tx;
            model.LogTransaction(tx);
        }
        CTransactionRef kept = PayingTx(1, 2);
        model.LogTransaction(kept);
        QVERIFY(!first.expired()); // held by the log alone, strongly
        // Fill to 512 rows past the first entry's second row.
        for (uint32_t salt = 3; model.rowCount() < 514; ++salt) model.LogTransaction(PayingTx(1, salt));
        // The first entry has turned weak, and as no one else owned its transaction, that freed
        // it.
        QVERIFY(first.expired());
        QCOMPARE(model.slotKind(0), LogEntry::KIND_WEAK_TX);
        // Row 2 is exactly 512 rows behind the newest row: still strong, weak with the next row.
        QCOMPARE(model.slotKind(2), LogEntry::KIND_STRONG_TX);
        // This adds row 514. Row 2, now 512 rows above the newest, has to turn weak with this one
        // insertion.
        model.LogTransaction(PayingTx(1, 9999));
        QCOMPARE(model.slotKind(2), LogEntry::KIND_WEAK_TX);
        QCOMPARE(model.slotKind(model.rowCount() - 1), LogEntry::KIND_STRONG_TX);
        // The freed transaction shows its time and type; the rest is painted as solid bars.
        QVERIFY(!Text(model, 0, NetWatchLogModel::Time).isEmpty());
        QCOMPARE(Text(model, 1, NetWatchLogModel::Type), QString("Txn"));
        // This model has no parent widget, so its colours come from the application palette;
        // models built on a window are compared with that window's palette.
        const QBrush bar = QApplication::palette().brush(QPalette::WindowText);
        for (int column : {NetWatchLogModel::Id, NetWatchLogModel::Address, NetWatchLogModel::Amount}) {
            QVERIFY(Text(model, 0, column).isEmpty());
            // Row 1 is a continuation row of the freed transaction. It has to be painted like the
            // entry row, whose texts the line above checks.
            QCOMPARE(model.data(model.index(1, column), Qt::BackgroundRole).value<QBrush>(), bar);
        }
        QVERIFY(!model.data(model.index(0, NetWatchLogModel::Type), Qt::BackgroundRole).isValid());
        // One still held elsewhere keeps showing.
        QCOMPARE(Text(model, 2, NetWatchLogModel::Id), QString::fromStdString(kept->GetHash().GetHex()));
    }

    // On the second and later rows of an entry, time, type and id only repeat the row above and
    // are dimmed. Address and amount are the row's own.
    void continuationRowsAreDimmed()
    {
        QWidget window;
        NetWatchLogModel model{&window};
        model.LogTransaction(PayingTx(2, 1));
        QVERIFY(!model.data(model.index(0, NetWatchLogModel::Time), Qt::ForegroundRole).isValid());
        const QColor text = window.palette().color(QPalette::WindowText);
        for (int column : {NetWatchLogModel::Time, NetWatchLogModel::Type, NetWatchLogModel::Id}) {
            const QColor dimmed = model.data(model.index(1, column), Qt::ForegroundRole).value<QBrush>().color();
            // The division is on integers: opaque text with alpha 255 is dimmed to 127.
            QCOMPARE(dimmed.alpha(), text.alpha() / 2);
            // rgb() reports the colour as opaque whatever its alpha, so this compares the colour
            // alone.
            QCOMPARE(dimmed.rgb(), text.rgb());
        }
        QVERIFY(!model.data(model.index(1, NetWatchLogModel::Address), Qt::ForegroundRole).isValid());
        QCOMPARE(model.data(model.index(0, NetWatchLogModel::Amount), Qt::TextAlignmentRole).toInt(),
                 int(Qt::AlignRight | Qt::AlignVCenter));
    }

    // The flags tell which columns a query could match at all, judged from its text alone. Type
    // needs a piece of "Txn" or "Blk" in any case, id only hex digits, and amount a number in the
    // valid range.
    void searchFlags_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("type");
        QTest::addColumn<bool>("id");
        QTest::addColumn<bool>("address");
        QTest::addColumn<bool>("amount");
        QTest::newRow("tx") << "tx" << true << false << true << false;
        QTest::newRow("BLK") << "BLK" << true << false << true << false;
        // A single "b" is part of "Blk" and a hex digit too, so it can match both a type and an
        // id.
        QTest::newRow("b") << "b" << true << true << true << false;
        QTest::newRow("Txns") << "Txns" << false << false << true << false;
        QTest::newRow("digits") << "12" << false << true << true << true;
        QTest::newRow("decimal") << "0.5" << false << false << true << true;
        QTest::newRow("negative") << "-1" << false << false << true << false;
        // All digits, so still possible within an id, but as an amount in coins it is too large.
        QTest::newRow("over the maximum") << "21000001" << false << true << true << false;
        // At 64 characters only a whole id fits; the query is too long for an address.
        QTest::newRow("64 hex") << QString(64, 'a') << false << true << false << false;
        QTest::newRow("62 characters") << QString(62, 'z') << false << false << true << false;
        QTest::newRow("65 characters") << QString(65, 'a') << false << false << false << false;
        // The address flag stays on for text that no address contains: it rules out by length, not
        // by alphabet. Such a query simply finds nothing later.
        QTest::newRow("pattern text") << ".*" << false << false << true << false;
    }
    void searchFlags()
    {
        QFETCH(QString, query);
        const NetWatchSearch search{query, VorlaneUnit::COIN};
        // QTEST compares with the named column of the current data row, so the four expected flags
        // need no QFETCH.
        QTEST(search.matchesType(), "type");
        QTEST(search.matchesId(), "id");
        QTEST(search.matchesAddress(), "address");
        QTEST(search.matchesAmount(), "amount");
    }

    // Transaction a fills rows 0 to 2 with the amounts 5000 to 5002, b fills rows 3 and 4 with
    // 7000 and 7001. The expected row lists below follow from that.
    void searchSelectsRows()
    {
        NetWatchLogModel model{nullptr};
        CTransactionRef a = PayingTx(3, 1, 5000);
        CTransactionRef b = PayingTx(2, 2, 7000);
        model.LogTransaction(a);
        model.LogTransaction(b);
        const auto rows_of = [&](const QString& query) {
            QList<int> rows;
            model.search(query, rows);
            return rows;
        };
        // The Type column reads "Txn" on continuation rows too.
        QCOMPARE(rows_of("tx"), (QList<int>{0, 1, 2, 3, 4}));
        QCOMPARE(rows_of("TXN"), (QList<int>{0, 1, 2, 3, 4}));
        // A full id selects its transaction's rows.
        QCOMPARE(rows_of(QString::fromStdString(b->GetHash().GetHex())), (QList<int>{3, 4}));
        // Ids are displayed in lower case, so this shows that the comparison ignores case.
        QCOMPARE(rows_of(QString::fromStdString(a->GetHash().GetHex()).toUpper()), (QList<int>{0, 1, 2}));
        // Amounts are tested per row: 5002 and 7001 only.
        QCOMPARE(rows_of("5002"), (QList<int>{2}));
        QCOMPARE(rows_of("7001"), (QList<int>{4}));
        // Matched as text, never as a pattern; 65 characters can only match the time.
        QVERIFY(rows_of(".*").isEmpty());
        QVERIFY(rows_of(QString::fromStdString(a->GetHash().GetHex()) + "0").isEmpty());
        QVERIFY(rows_of("Blk").isEmpty());
        // The last query found nothing but is still active: only clearSearch() ends a search.
        QVERIFY(model.hasSearch());
        model.clearSearch();
        QVERIFY(!model.hasSearch());
    }

    // While a search is active, each logged transaction is tested on arrival, and its hits are
    // reported together in one signal.
    void liveSearchReportsArrivingRows()
    {
        NetWatchLogModel model{nullptr};
        model.LogTransaction(PayingTx(2, 1));
        QSignalSpy more(&model, &NetWatchLogModel::moreSearchResults);
        QList<int> rows;
        model.search("tx", rows);
        QCOMPARE(rows.size(), 2);
        model.LogTransaction(PayingTx(3, 2));
        QCOMPARE(more.count(), 1);
        // The rows are numbered within the whole log: the first transaction took 0 and 1, so the
        // new one starts at 2.
        QCOMPARE(more.at(0).at(0).value<QList<int>>(), (QList<int>{2, 3, 4}));
        // Per-row tests for amounts: only the matching output's row arrives.
        rows.clear();
        model.search("1001", rows);
        model.LogTransaction(PayingTx(3, 3));
        QCOMPARE(more.count(), 2);
        // The third transaction fills rows 5 to 7 with 1000, 1001 and 1002, so only row 6 matches.
        QCOMPARE(more.at(1).at(0).value<QList<int>>(), (QList<int>{6}));
        // No hit, no signal; no search, no signal.
        rows.clear();
        model.search("nothing like it", rows);
        model.LogTransaction(PayingTx(1, 4));
        model.clearSearch();
        model.LogTransaction(PayingTx(1, 5));
        // Still the two signals from before: neither the arrival without a hit nor the one after
        // clearSearch() added another.
        QCOMPARE(more.count(), 2);
    }

    // Without a client model amounts are plain integers. With one they are formatted in the
    // display unit, here set directly on the model because the client has no options model.
    void amountColumnFollowsTheDisplayUnit()
    {
        NetWatchNode node;
        ForwardingNode iface{node.context};
        ClientModel client{iface, nullptr, nullptr};
        NetWatchLogModel model{nullptr};
        model.LogTransaction(PayingTx(1, 1, 123'456'789'000'000));
        QCOMPARE(model.headerData(NetWatchLogModel::Amount, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Amount (COIN)"));
        QCOMPARE(Text(model, 0, NetWatchLogModel::Amount), QString("123456789000000"));

        model.setClientModel(&client);
        // 123'456'789'000'000 divided by 100'000'000 is 1'234'567.89. The groups are separated by
        // U+2009 thin spaces, so ordinary spaces in the expected text would not match.
        QCOMPARE(Text(model, 0, NetWatchLogModel::Amount), QString("1\u2009234\u2009567.89000000"));
        QSignalSpy headers(&model, &QAbstractItemModel::headerDataChanged);
        QSignalSpy cells(&model, &QAbstractItemModel::dataChanged);
        model.setDisplayUnit(VorlaneUnit::TOKEN);
        QCOMPARE(headers.count(), 1);
        QCOMPARE(cells.count(), 1);
        // Argument 0 is the top left index of the changed range, which has to begin at the amount
        // column.
        QCOMPARE(cells.at(0).at(0).toModelIndex().column(), int(NetWatchLogModel::Amount));
        QCOMPARE(model.headerData(NetWatchLogModel::Amount, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Amount (token)"));
        QCOMPARE(Text(model, 0, NetWatchLogModel::Amount), QString("123\u2009456\u2009789\u2009000\u2009000"));
        QVERIFY(!model.data(model.index(0, NetWatchLogModel::Amount), Qt::FontRole).isValid());
        QFont money{"Courier", 13};
        model.setMoneyFont(money);
        QCOMPARE(model.data(model.index(0, NetWatchLogModel::Amount), Qt::FontRole).value<QFont>(), money);
        model.setClientModel(nullptr);
        // Detaching undoes both settings: the title names the default unit again and the font set
        // above is gone.
        QCOMPARE(model.headerData(NetWatchLogModel::Amount, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Amount (COIN)"));
        QVERIFY(!model.data(model.index(0, NetWatchLogModel::Amount), Qt::FontRole).isValid());
    }

    // The same column, now driven by an options model: its unit is picked up on attaching and its
    // signals are followed until the model is detached.
    void amountColumnFollowsTheOptions()
    {
        NetWatchNode node;
        ForwardingNode iface{node.context};
        OptionsModel options{iface};
        ClientModel client{iface, &options, nullptr};
        NetWatchLogModel model{nullptr};
        model.LogTransaction(PayingTx(1, 1, 123'456'789'000'000));
        model.setClientModel(&client);
        QCOMPARE(model.headerData(NetWatchLogModel::Amount, Qt::Horizontal, Qt::DisplayRole).toString(),
                 VorlaneUnits::amountColumnTitle(options.getDisplayUnit()));
        // The signal is raised by hand and the stored option stays as it was, so the model has to
        // use the unit that the signal carries.
        Q_EMIT options.displayUnitChanged(VorlaneUnit::TOKEN);
        QCOMPARE(Text(model, 0, NetWatchLogModel::Amount), QString("123\u2009456\u2009789\u2009000\u2009000"));
        const QFont money{"Courier", 13};
        Q_EMIT options.fontForMoneyChanged(money);
        QCOMPARE(model.data(model.index(0, NetWatchLogModel::Amount), Qt::FontRole).value<QFont>(), money);

        // Once detached, the options no longer reach the model.
        model.setClientModel(nullptr);
        // TOKEN differs from the unit the model fell back to, so a connection left in place would
        // show up in the title.
        Q_EMIT options.displayUnitChanged(VorlaneUnit::TOKEN);
        QCOMPARE(model.headerData(NetWatchLogModel::Amount, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Amount (COIN)"));
    }

    // Covers the life of the subscription: events from another thread, detaching with an event
    // still queued, and a node that unregisters its listeners while the model is attached.
    void subscriptionFollowsTheClientModel()
    {
        NetWatchNode node;
        ForwardingNode iface{node.context};
        ClientModel client{iface, nullptr, nullptr};
        // Held by pointer so that the model can be destroyed in the last step while node and
        // client still exist.
        auto model = std::make_unique<NetWatchLogModel>(nullptr);
        model->setClientModel(&client);
        QVERIFY(model->isSubscribed());

        // Raised on another thread, appended on the model's.
        CTransactionRef tx = PayingTx(2, 1);
        std::thread raiser{[&] {
            node.context.validation_signals->TransactionAddedToMempool(PoolInfo(tx), 1);
        }};
        raiser.join();
        // The thread has finished, but this thread's event loop has not run since, so nothing may
        // have been appended yet. QTRY_COMPARE then processes events until the two rows are there.
        QCOMPARE(model->rowCount(), 0);
        QTRY_COMPARE(model->rowCount(), 2);

        // The block arrives with its data.
        auto block = std::make_shared<const CBlock>(node.genesis);
        node.context.validation_signals->BlockConnected(ChainstateRole::NORMAL, block, node.genesis_index);
        QTRY_COMPARE(model->rowCount(), 3);
        QCOMPARE(Text(*model, 2, NetWatchLogModel::Type), QString("Blk"));

        // Queued before the client model was detached: ignored.
        node.context.validation_signals->TransactionAddedToMempool(PoolInfo(PayingTx(1, 2)), 2);
        model->setClientModel(nullptr);
        QVERIFY(!model->isSubscribed());
        // Runs the delivery that was queued while the model was still attached; the model has to
        // recognize it as out of date and drop it.
        QCoreApplication::processEvents();
        QCOMPARE(model->rowCount(), 3);
        // This one is raised after detaching, so unlike the previous event it should not be queued
        // for the model at all.
        node.context.validation_signals->TransactionAddedToMempool(PoolInfo(PayingTx(1, 3)), 3);
        QCoreApplication::processEvents();
        QCOMPARE(model->rowCount(), 3);

        // Attached again, then the node unregisters everyone at shutdown: the model lets go and
        // later deliveries (queued ones too) are dropped; destroying the model touches nothing.
        model->setClientModel(&client);
        QVERIFY(model->isSubscribed());
        node.context.validation_signals->TransactionAddedToMempool(PoolInfo(PayingTx(1, 4)), 4);
        std::thread shutdown{[&] { node.context.validation_signals->UnregisterAll(); }};
        // Joining first makes sure the unregistering is complete before isSubscribed() is checked.
        shutdown.join();
        QVERIFY(!model->isSubscribed());
        QCoreApplication::processEvents();
        QCOMPARE(model->rowCount(), 3);
        model.reset();
    }

    // Walks one block entry through readable data, data marked as absent and data at a wrong
    // position, all on the genesis block of a test node.
    void blockRowsReadTheBlockFiles()
    {
        NetWatchNode node;
        ForwardingNode iface{node.context};
        ClientModel client{iface, nullptr, nullptr};
        QWidget window;
        NetWatchLogModel model{&window};
        model.setClientModel(&client);

        // Without the block: read from the files.
        model.LogBlock(node.genesis_index, nullptr);
        const CTransaction& coinbase = *node.genesis.vtx.front();
        int paying{0};
        // Counts by the rule for rows: zero-value OP_RETURN outputs do not count. The check for an
        // empty script must come before the access to its first byte.
        for (const CTxOut& out : coinbase.vout) paying += !(out.nValue == 0 && !out.scriptPubKey.empty() && out.scriptPubKey[0] == OP_RETURN);
        // A coinbase without any paying output would still take one row.
        QCOMPARE(model.rowCount(), std::max(paying, 1));
        QCOMPARE(Text(model, 0, NetWatchLogModel::Type), QString("Blk"));
        QCOMPARE(Text(model, 0, NetWatchLogModel::Id), QString::fromStdString(node.genesis.GetHash().GetHex()));
        const CAmount value = coinbase.vout.front().nValue;
        QCOMPARE(Text(model, 0, NetWatchLogModel::Amount),
                 VorlaneUnits::formatAmount(VorlaneUnit::COIN, value, false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS, false));
        QVERIFY(!Text(model, 0, NetWatchLogModel::Address).isEmpty());
        QCOMPARE(model.data(model.index(0, NetWatchLogModel::Amount), Qt::BackgroundRole).value<QBrush>(),
                 window.palette().brush(QPalette::AlternateBase));

        // Pruned, or never stored: empty cells painted as bars.
        {
            LOCK(cs_main);
            // The row logged above changes with this flag, because the cells fetch the coinbase
            // when they are asked for their data. cs_main guards the block index fields, hence the
            // lock.
            node.genesis_index->nStatus &= ~BLOCK_HAVE_DATA;
        }
        QVERIFY(Text(model, 0, NetWatchLogModel::Address).isEmpty());
        QCOMPARE(model.data(model.index(0, NetWatchLogModel::Amount), Qt::BackgroundRole).value<QBrush>(),
                 window.palette().brush(QPalette::WindowText));
        QCOMPARE(Text(model, 0, NetWatchLogModel::Type), QString("Blk"));

        // Arriving without data that cannot be read: nothing is logged.
        const int rows = model.rowCount();
        model.LogBlock(node.genesis_index, nullptr);
        QCOMPARE(model.rowCount(), rows);
        {
            LOCK(cs_main);
            node.genesis_index->nStatus |= BLOCK_HAVE_DATA;
            // With the flag set again, the block counts as stored and a read is attempted, but it
            // starts one byte off and fails. That is a different path from the cleared flag above,
            // with the same result expected.
            node.genesis_index->nDataPos += 1; // damaged position
        }
        model.LogBlock(node.genesis_index, nullptr);
        QCOMPARE(model.rowCount(), rows);
        QVERIFY(Text(model, 0, NetWatchLogModel::Address).isEmpty());
        model.setClientModel(nullptr);
    }

    // The sample model has one block row and one transaction row with fixed texts. The checks pin
    // down their lengths, so a shorter sample would be noticed.
    void sampleModelHoldsTheWidestTexts()
    {
        NetWatchLogTestModel sample;
        QCOMPARE(sample.rowCount(), 2);
        QCOMPARE(Text(sample, 0, NetWatchLogModel::Type), QString("Blk"));
        QCOMPARE(Text(sample, 1, NetWatchLogModel::Type), QString("Txn"));
        QCOMPARE(Text(sample, 0, NetWatchLogModel::Id), QString(64, '0'));
        QCOMPARE(Text(sample, 0, NetWatchLogModel::Address).size(), 35);
        // 62 characters is also the length at which searchFlags_data still expects a query to be
        // tried on addresses.
        QCOMPARE(Text(sample, 1, NetWatchLogModel::Address).size(), 62);
        QCOMPARE(Text(sample, 1, NetWatchLogModel::Amount), QString("20000000.00000000"));
        QVERIFY(Text(sample, 0, NetWatchLogModel::Time).endsWith('4'));
        QVERIFY(sample.data(sample.index(0, NetWatchLogModel::Id), Qt::FontRole).isValid());
    }
};

GUI_TEST_CLASS(NetWatchTests)

#include "netwatch_tests.moc"
