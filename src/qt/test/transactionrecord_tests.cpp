// How a wallet transaction becomes history rows (which outputs give rows, where the fee goes,
// what watch-only marks) and how the wallet's status report becomes a row's state and sort key.

#include <qt/test/guitests.h>
#include <qt/test/wallettxfixture.h>
#include <qt/transactionrecord.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>

#include <QTest>

using namespace walletfixture;
using wallet::ISMINE_NO;
using wallet::ISMINE_SPENDABLE;
using wallet::ISMINE_WATCH_ONLY;

namespace {

// One expected history row, compared field by field with a TransactionRecord. Money leaving the
// wallet sits in debit as a negative number and money arriving sits in credit; the unclassified
// row instead holds a net amount in debit, which can be positive. Txid, time and address are not
// part of it and are checked in a slot of their own.
struct Row {
    TransactionRecord::Kind kind;
    int output;
    CAmount debit;
    CAmount credit;
    bool watch;
};

// By default the QVERIFY2 macros return from this helper, not from the slot that called it, so a
// mismatch marks the test as failed while the caller goes on to its next case. The name serves as
// the failure message and tells which case it was.
void CheckRows(const QList<TransactionRecord>& records, const std::vector<Row>& expected, const char* name)
{
    // The counts must agree first, because the loop indexes records by the length of expected.
    QVERIFY2(records.size() == int(expected.size()), name);
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& rec{records[i]};
        const auto& want{expected[i]};
        QVERIFY2(rec.kind == want.kind, name);
        QVERIFY2(rec.outputIndex == want.output, name);
        QVERIFY2(rec.debit == want.debit, name);
        QVERIFY2(rec.credit == want.credit, name);
        QVERIFY2(rec.watchOnlyInvolved == want.watch, name);
    }
}

} // namespace

class TransactionRecordTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest runs initTestCase once, ahead of the other slots, so the chain is selected before any
    // destination is turned into address text.
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    void splitsTransactionsIntoRows()
    {
        // These names are only labels. Whether an output counts as the wallet's own comes from the
        // ISMINE values beside it in the table, which is how one case can pair the foreign
        // destination with a spendable script and expect ReceivedFromOther.
        const CTxDestination foreign{Dest(1)}, foreign2{Dest(2)}, own{Dest(3)}, change{Dest(4)};
        struct Case {
            const char* name;
            interfaces::WalletTx wtx;
            // Expected rows in output order; where one output gives two rows, the debit row comes
            // before the credit row. An empty list demands that no row comes back.
            std::vector<Row> rows;
        };
        // The amount after the outputs is what the wallet's inputs put in. The fee is that amount
        // less all outputs, change included: 50,000 - (40,000 + 9,000) = 1,000, which joins the
        // first paid row as -41,000, while the change gets no row. With two payments, 30,500 -
        // 30,000 = 500 makes the first row -10,500 and leaves the second at -20,000. Mixed inputs
        // are not split this way: their single row holds the net 30,000 - 12,000 = 18,000.
        const std::vector<Case> cases{
            {"coinbase with two wallet outputs",
             MakeTx({}, {{5'000, ISMINE_SPENDABLE, false, own, ISMINE_SPENDABLE}, {7'000, ISMINE_SPENDABLE, false, own, ISMINE_SPENDABLE}},
                    0, /*coinbase=*/true),
             {{TransactionRecord::Mined, 0, 0, 5'000, false}, {TransactionRecord::Mined, 1, 0, 7'000, false}}},
            {"payment with change and a fee of 1000",
             MakeTx({ISMINE_SPENDABLE}, {{40'000, ISMINE_NO, false, foreign}, {9'000, ISMINE_SPENDABLE, true, change, ISMINE_SPENDABLE}},
                    50'000),
             {{TransactionRecord::SentToAddress, 0, -41'000, 0, false}}},
            {"fee only on the first paid output",
             MakeTx({ISMINE_SPENDABLE}, {{10'000, ISMINE_NO, false, foreign}, {20'000, ISMINE_NO, false, foreign2}}, 30'500),
             {{TransactionRecord::SentToAddress, 0, -10'500, 0, false}, {TransactionRecord::SentToAddress, 1, -20'000, 0, false}}},
            {"payment to an own address gives twin rows",
             MakeTx({ISMINE_SPENDABLE}, {{10'000, ISMINE_SPENDABLE, false, own, ISMINE_SPENDABLE}}, 10'000),
             {{TransactionRecord::SentToAddress, 0, -10'000, 0, false}, {TransactionRecord::ReceivedWithAddress, 0, 0, 10'000, false}}},
            {"mixed inputs give one unclassified row",
             MakeTx({ISMINE_SPENDABLE, ISMINE_NO}, {{30'000, ISMINE_SPENDABLE, false, own, ISMINE_SPENDABLE}, {5'000, ISMINE_NO, false, foreign}},
                    12'000),
             {{TransactionRecord::Unclassified, 0, 18'000, 0, false}}},
            {"watch-only input marks every debit row",
             MakeTx({ISMINE_WATCH_ONLY}, {{10'000, ISMINE_NO, false, foreign}, {3'000, ISMINE_SPENDABLE, false, own, ISMINE_SPENDABLE}}, 13'000),
             {{TransactionRecord::SentToAddress, 0, -10'000, 0, true},
              {TransactionRecord::SentToAddress, 1, -3'000, 0, true},
              {TransactionRecord::ReceivedWithAddress, 1, 0, 3'000, false}}},
            {"watch-only output marks only its credit row",
             MakeTx({ISMINE_NO}, {{8'000, ISMINE_WATCH_ONLY, false, own, ISMINE_WATCH_ONLY}, {2'000, ISMINE_SPENDABLE, false, own, ISMINE_SPENDABLE}}, 0),
             {{TransactionRecord::ReceivedWithAddress, 0, 0, 8'000, true}, {TransactionRecord::ReceivedWithAddress, 1, 0, 2'000, false}}},
            {"received at a foreign destination, and a script without one",
             MakeTx({ISMINE_NO}, {{4'000, ISMINE_SPENDABLE, false, foreign, ISMINE_NO}, {1'000, ISMINE_SPENDABLE, false}}, 0),
             {{TransactionRecord::ReceivedFromOther, 0, 0, 4'000, false}, {TransactionRecord::ReceivedFromOther, 1, 0, 1'000, false}}},
            {"change of a transaction the wallet did not fund is shown as received",
             MakeTx({ISMINE_NO}, {{6'000, ISMINE_SPENDABLE, true, own, ISMINE_SPENDABLE}}, 0),
             {{TransactionRecord::ReceivedWithAddress, 0, 0, 6'000, false}}},
            {"a foreign transaction gives no row", MakeTx({ISMINE_NO}, {{6'000, ISMINE_NO, false, foreign}}, 0), {}},
        };
        for (const auto& c : cases) CheckRows(TransactionRecord::splitWalletTx(c.wtx), c.rows, c.name);
    }

    // An output with a destination shows that destination's address; one without falls back on the
    // text stored with the transaction, "to" for a sent row and "from" for a received one. Each
    // transaction has one output of either sort, so the stored text must not spill over to the row
    // that has an address.
    void fillsAddressesFromDestinationsOrStoredTexts()
    {
        // The debit equals the two outputs, 1,000 + 2,000, so no fee is mixed into these rows.
        auto sent{MakeTx({ISMINE_SPENDABLE}, {{1'000, ISMINE_NO, false}, {2'000, ISMINE_NO, false, Dest(7)}}, 3'000)};
        sent.metadata["to"] = "Alice";
        auto received{MakeTx({ISMINE_NO}, {{1'000, ISMINE_SPENDABLE, false}, {2'000, ISMINE_SPENDABLE, false, Dest(8), ISMINE_SPENDABLE}}, 0)};
        received.metadata["from"] = "Bob";

        const auto sent_rows{TransactionRecord::splitWalletTx(sent)};
        QCOMPARE(sent_rows.size(), 2);
        QCOMPARE(sent_rows[0].kind, TransactionRecord::SentToOther);
        QCOMPARE(sent_rows[0].address, std::string{"Alice"});
        QCOMPARE(sent_rows[1].address, DestinationToAddress(Dest(7)));
        const auto received_rows{TransactionRecord::splitWalletTx(received)};
        QCOMPARE(received_rows[0].address, std::string{"Bob"});
        QCOMPARE(received_rows[1].address, DestinationToAddress(Dest(8)));
        QCOMPARE(received_rows[0].txid, TxidOf(received));
        // MakeTx got no time here, so this is its default, carried through to the row.
        QCOMPARE(received_rows[0].time, int64_t{1'700'000'000});
    }

    void derivesStatesFromTheWalletsReport()
    {
        // One byte is set so that this tip differs from a default uint256.
        uint256 tip;
        tip.data()[0] = 1;
        struct Case {
            const char* name;
            TransactionRecord::Kind kind;
            interfaces::WalletTxStatus status;
            TransactionRecordStatus::State state;
            int matures_in;
        };
        // Takes the status by value and returns the changed copy, so a table entry can adjust one
        // field inline. The callback must take its argument by reference, or its change would be
        // lost.
        auto with{[](interfaces::WalletTxStatus s, auto change) {
            change(s);
            return s;
        }};
        // The entries pin the order in which the rules win. A conflict beats the abandoned flag,
        // and being ahead of sync beats a depth of 40. Depth 15 is still Confirming and 16 is
        // Confirmed. A mined row goes by its maturity: 99 blocks left is Immature at depth 1 but
        // NotAccepted at depth 0, where maturesIn stays 0, and with none left even depth -3 reads
        // as Confirmed.
        const std::vector<Case> cases{
            {"conflicted", TransactionRecord::SentToAddress, Status(-1), TransactionRecordStatus::Conflicted, 0},
            {"conflicted and abandoned", TransactionRecord::SentToAddress,
             with(Status(-1), [](auto& s) { s.is_abandoned = true; }), TransactionRecordStatus::Conflicted, 0},
            {"unconfirmed", TransactionRecord::ReceivedWithAddress, Status(0), TransactionRecordStatus::Unconfirmed, 0},
            {"abandoned", TransactionRecord::SentToAddress, with(Status(0), [](auto& s) { s.is_abandoned = true; }),
             TransactionRecordStatus::Abandoned, 0},
            {"depth 15", TransactionRecord::ReceivedWithAddress, Status(15), TransactionRecordStatus::Confirming, 0},
            {"depth 16", TransactionRecord::ReceivedWithAddress, Status(16), TransactionRecordStatus::Confirmed, 0},
            {"depth 40 ahead of sync", TransactionRecord::ReceivedWithAddress,
             with(Status(40), [](auto& s) { s.is_ahead_of_sync = true; }), TransactionRecordStatus::AwaitingHistoryCheck, 0},
            {"immature coinbase", TransactionRecord::Mined, with(Status(1), [](auto& s) { s.blocks_to_maturity = 99; }),
             TransactionRecordStatus::Immature, 99},
            {"coinbase off the active chain", TransactionRecord::Mined,
             with(Status(0), [](auto& s) { s.blocks_to_maturity = 99; }), TransactionRecordStatus::NotAccepted, 0},
            {"mature coinbase ignores the depth", TransactionRecord::Mined, Status(-3), TransactionRecordStatus::Confirmed, 0},
        };
        for (const auto& c : cases) {
            TransactionRecord rec{uint256{}, 0};
            rec.kind = c.kind;
            // Set beforehand so that the check below proves refreshStatus clears it.
            rec.status.refreshPending = true;
            rec.refreshStatus(c.status, tip);
            QVERIFY2(rec.status.state == c.state, c.name);
            QVERIFY2(rec.status.maturesIn == c.matures_in, c.name);
            QVERIFY2(rec.status.depth == c.status.depth, c.name);
            QVERIFY2(!rec.status.refreshPending, c.name);
            // After a refresh the record counts as current for that same tip.
            QVERIFY2(!rec.statusUpdateNeeded(tip), c.name);
        }
    }

    void buildsSortKeysAndBalanceFlags()
    {
        uint256 tip;
        tip.data()[0] = 1;
        // The record's own time is 0, so the 1700000000 in the keys below can only come from the
        // status.
        TransactionRecord rec{uint256{}, 0};
        rec.kind = TransactionRecord::ReceivedWithAddress;
        rec.outputIndex = 1;
        interfaces::WalletTxStatus status{Status(5)};
        status.block_height = 120;
        rec.refreshStatus(status, tip);
        // The key is text, so its numbers are zero-padded to make text order match number order:
        // height 120 becomes 0000000120, then come the coinbase digit, the time and output index 1
        // as 001. The last digit is 3 for this received row and 2 for the sent one below.
        QCOMPARE(rec.status.orderKey, std::string{"0000000120-0-1700000000-001-3"});
        QVERIFY(rec.status.inBalance);

        rec.kind = TransactionRecord::SentToOther;
        status = Status(0, /*trusted=*/false);
        status.is_coinbase = true;
        rec.refreshStatus(status, tip);
        // No height was set on this status, and the key then starts with 2147483647, the largest
        // 32-bit int, which sorts after the padded height of a mined transaction.
        QCOMPARE(rec.status.orderKey, std::string{"2147483647-1-1700000000-001-2"});
        QVERIFY(!rec.status.inBalance);

        status = Status(3);
        status.blocks_to_maturity = 1;
        rec.refreshStatus(status, tip);
        QVERIFY2(!rec.status.inBalance, "a coin not yet mature is not in the balance");

        // Either of two things asks for a refresh: a tip other than the one last seen, or the
        // pending flag even when the tip is unchanged.
        uint256 next_tip;
        next_tip.data()[0] = 2;
        QVERIFY(rec.statusUpdateNeeded(next_tip));
        rec.status.refreshPending = true;
        QVERIFY(rec.statusUpdateNeeded(tip));
    }

    // The history and the overview sort by the date column's key. A row whose status the wallet
    // has not reported yet (busy during a load or rescan) had an empty key and sorted as the
    // oldest; as only the status columns announce a change, the lists stayed out of order.
    void dateSortKeyOrdersByTimeBeforeAndAfterTheStatus()
    {
        uint256 tip;
        tip.data()[0] = 1;
        // Neither record gets a status, so the comparison below rests on the key the constructor
        // builds from the time alone.
        const TransactionRecord older{uint256{}, 1'700'000'100};
        TransactionRecord newer{uint256{}, 1'700'000'200};
        QVERIFY(newer.status.dateSortKey > older.status.dateSortKey);
        // The time is padded to 20 digits, so comparing the strings compares the times.
        QVERIFY(newer.status.dateSortKey.startsWith(QStringLiteral("00000000001700000200-")));

        // Its time lies between the other two, which checks that a refreshed row and rows without
        // a status still sort correctly among each other.
        TransactionRecord refreshed{uint256{}, 1'700'000'150};
        interfaces::WalletTxStatus status{Status(5)};
        status.block_height = 120;
        refreshed.refreshStatus(status, tip);
        // The date part keeps the record's own time, ending in 150, and the order key is appended
        // after it, so it decides only between rows of equal time.
        QCOMPARE(refreshed.status.dateSortKey, QStringLiteral("00000000001700000150-") + QString::fromStdString(refreshed.status.orderKey));
        QVERIFY(refreshed.status.dateSortKey > older.status.dateSortKey);
        QVERIFY(refreshed.status.dateSortKey < newer.status.dateSortKey);
    }
};

GUI_TEST_CLASS(TransactionRecordTests)
#include "transactionrecord_tests.moc"
