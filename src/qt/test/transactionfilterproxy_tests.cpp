// The history filter over a small stand-in table: each filter alone against rows chosen to sit
// on its edges, the order-independent effect of their defaults (every row passes, no role is
// read), and an unchanged search text leaving the filter alone. Over a real history table, the
// proxy's own comparison of the date and amount columns sorts exactly as Qt's comparison of the
// edit-role values does, for every column, order and case or locale setting.

#include <qt/test/guitests.h>
#include <qt/test/wallettxfixture.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>

#include <kernel/chainparams_select.h>

#include <QSet>
#include <QStandardItemModel>
#include <QTest>

#include <algorithm>

#include <functional>
#include <limits>
#include <vector>

namespace {

// One coin in the smallest unit, in which the net amounts are stored: the first row's 50,000,000
// is half a coin.
constexpr CAmount COIN_UNITS{100'000'000};
// The rows' times are offsets from this moment, so the date bounds in the tests can hit a row's
// time to the second.
const QDateTime BASE{QDate(2024, 3, 10).startOfDay()};

// The values one history row offers to the filter; Fill stores each of them under its own role.
struct Row {
    TransactionRecord::Kind kind;
    TransactionRecordStatus::State state;
    bool watch_only;
    qint64 seconds; //!< after BASE
    QString address;
    QString label;
    QString txid;
    // Signed, negative for a payment out. The minimum amount filter is expected to look at the
    // size alone.
    qint64 net;
};

/** A table that records which roles were read. */
class RoleCountingModel : public QStandardItemModel
{
public:
    using QStandardItemModel::QStandardItemModel;
    // Notes the role before passing the call on, so reads by the proxy and by the test itself are
    // recorded alike. A test has to clear the set after its setup and check it before reading data
    // on its own.
    QVariant data(const QModelIndex& index, int role) const override
    {
        m_roles.insert(role);
        return QStandardItemModel::data(index, role);
    }
    mutable QSet<int> m_roles;
};

/** Counts the filter's row tests, to see whether a setter re-filtered. */
class CountingProxy : public TransactionFilterProxy
{
public:
    using TransactionFilterProxy::TransactionFilterProxy;
    // Mutable because the row test that counts it is const.
    mutable int m_tests{0};

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override
    {
        ++m_tests;
        return TransactionFilterProxy::filterAcceptsRow(row, parent);
    }
};

// The order here is the order the expected lists use. Times are 0, one hour, one day and two days;
// amounts are 0.5, -2, 3 and exactly 1 coin, the last to sit on the minimum. One id is in upper
// case to test the search's case handling, and the mined row has neither address nor label.
const std::vector<Row> ROWS{
    {TransactionRecord::ReceivedWithAddress, TransactionRecordStatus::Confirmed, false, 0, "addrAlpha", "Rent", "aa11bb", 50'000'000},
    {TransactionRecord::SentToAddress, TransactionRecordStatus::Conflicted, false, 3600, "addrBeta", "", "cc22dd", -2 * COIN_UNITS},
    {TransactionRecord::Mined, TransactionRecordStatus::Abandoned, true, 86400, "", "", "ee33ff", 3 * COIN_UNITS},
    {TransactionRecord::Unclassified, TransactionRecordStatus::NotAccepted, true, 2 * 86400, "addrGamma", "Food", "DEADBEEF01", COIN_UNITS},
};

// Puts all roles on the item in the first column, although the table has six. The model takes
// ownership of the appended items.
void Fill(QStandardItemModel& model)
{
    model.setColumnCount(6);
    for (const Row& r : ROWS) {
        auto* item{new QStandardItem};
        item->setData(int(r.kind), TransactionTableModel::KindRole);
        item->setData(int(r.state), TransactionTableModel::StatusStateRole);
        item->setData(r.watch_only, TransactionTableModel::WatchOnlyRole);
        item->setData(BASE.addSecs(r.seconds), TransactionTableModel::TimestampRole);
        item->setData(r.address, TransactionTableModel::AddressTextRole);
        item->setData(r.label, TransactionTableModel::LabelTextRole);
        item->setData(r.txid, TransactionTableModel::TxIdRole);
        item->setData(r.net, TransactionTableModel::NetAmountRole);
        model.appendRow(item);
    }
}

/** A wallet whose rows sit on every edge of the date and amount sort values: negative, zero
 *  and equal times (the sign is the text's first character), rows of one transaction told apart
 *  by output indexes past 999 (where the text's order is not the number's), rows with the same
 *  whole sort text, rows without a status yet (empty order key), and equal and negative amounts
 *  under labels differing only in case. */
void FillSortEdges(FakeWallet& wallet)
{
    // Stores the transaction and, only if one is given, its status. A transaction added with
    // nullopt has no entry in the status map.
    const auto add{[&](const interfaces::WalletTx& wtx, std::optional<interfaces::WalletTxStatus> status) {
        wallet.m_txs[walletfixture::TxidOf(wtx)] = wtx;
        if (status) wallet.m_statuses[walletfixture::TxidOf(wtx)] = *status;
    }};
    // A payment from a foreign input to one own address. The salt keeps the ids of otherwise equal
    // payments apart; with the same id, the later one would replace the earlier in the wallet's
    // map.
    const auto received{[](uint32_t salt, int64_t time, CAmount value, unsigned char dest) {
        return walletfixture::MakeTx({wallet::ISMINE_NO}, {{value, wallet::ISMINE_SPENDABLE, false, walletfixture::Dest(dest), wallet::ISMINE_SPENDABLE}}, 0, false, salt, time);
    }};
    // 9 and 10 sort differently as text and as numbers, since "10" comes before "9", and the same
    // goes for -2 and -10. The smallest and largest 64-bit values catch arithmetic that overflows,
    // and 1,700,000,000 appears twice to make a tie.
    const int64_t times[]{-1, -2, -10, -1'000'000'000, std::numeric_limits<int64_t>::min(), 0, 1, 9, 10,
                          1'700'000'000, 1'700'000'000, std::numeric_limits<int64_t>::max()};
    uint32_t salt{0};
    for (const int64_t time : times) {
        // Incremented first: the arguments below read it in an order the language leaves open.
        ++salt;
        // The remainders spread a few values over the rows so that ties occur: amounts 5,000 to
        // 5,002, destinations 0 to 3 and statuses 0 to 4. The first row, with salt 1, gets 5,001,
        // destination 1 and status 1.
        add(received(salt, time, 5'000 + salt % 3, static_cast<unsigned char>(salt % 4)),
            walletfixture::Status(int(salt % 5)));
    }
    // Same time, same status: equal whole texts in different transactions.
    for (int i = 0; i < 3; ++i) add(received(++salt, 1'650'000'000, 7'000, 2), walletfixture::Status(3));
    // Never reported by the wallet: the text is the time and a bare dash.
    add(received(++salt, 1'650'000'000, 7'000, 3), std::nullopt);
    // The same missing status with a negative time, where the text begins with a minus sign.
    add(received(++salt, -5, 7'000, 3), std::nullopt);
    // Payments out (negative amounts), one equal to another in size.
    for (int i = 0; i < 3; ++i) {
        // Outputs of 4,000, 5,000 and 6,000 from the same debit of 7,000. Each time is one second
        // before the previous one.
        add(walletfixture::MakeTx({wallet::ISMINE_SPENDABLE}, {{4'000 + 1'000 * i, wallet::ISMINE_NO, false, walletfixture::Dest(static_cast<unsigned char>(10 + i))}},
                   7'000, false, ++salt, 1'690'000'000 - i),
            walletfixture::Status(i));
    }
    // One transaction of 1,003 rows: output indexes 0 to 1,002, all at one time.
    std::vector<walletfixture::OutputSpec> outputs;
    // Amounts repeat every 7 rows and destinations every 4, so many rows tie on the amount and
    // only their labels or indexes can differ.
    for (int i = 0; i < 1'003; ++i) outputs.push_back({1'000 + i % 7, wallet::ISMINE_SPENDABLE, false, walletfixture::Dest(static_cast<unsigned char>(i % 4)), wallet::ISMINE_SPENDABLE});
    add(walletfixture::MakeTx({wallet::ISMINE_NO}, outputs, 0, false, ++salt, 1'680'000'000), walletfixture::Status(2));
    // "alpha" and "Alpha" are equal or different depending on the case setting, which the sort
    // test switches. Destination 3 gets no label, so rows without one are sorted among the others.
    wallet.m_addresses.emplace_back(walletfixture::Dest(0), wallet::ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "alpha");
    wallet.m_addresses.emplace_back(walletfixture::Dest(1), wallet::ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "Alpha");
    wallet.m_addresses.emplace_back(walletfixture::Dest(2), wallet::ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "beta");
}

/** The source rows in the proxy's order. */
std::vector<int> SourceOrder(const QSortFilterProxyModel& proxy)
{
    std::vector<int> rows;
    // Source row numbers are compared rather than the shown values, because rows with equal values
    // look the same: only the numbers reveal that two proxies ordered a tie differently.
    for (int row = 0; row < proxy.rowCount(); ++row) rows.push_back(proxy.mapToSource(proxy.index(row, 0)).row());
    return rows;
}

// The ids of the visible rows in the proxy's order, so a comparison checks both which rows passed
// and their sequence.
QStringList Shown(const QAbstractItemModel& proxy)
{
    QStringList ids;
    for (int row = 0; row < proxy.rowCount(); ++row) ids << proxy.index(row, 0).data(TransactionTableModel::TxIdRole).toString();
    return ids;
}

} // namespace

// Lets the test data table carry a std::function in a column. The declaration has to stand before
// the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(std::function<void(TransactionFilterProxy&)>)

class TransactionFilterProxyTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    // Runs the filter proxy and a plain Qt proxy side by side over one table and expects the same
    // order for each combination of case, locale, column and direction. The plain proxy defines
    // what is right, so no expected order is written down.
    void sortsTheHistoryAsQtDoesOnTheEditRole()
    {
        uint256 tip;
        tip.data()[0] = 1;
        WalletModelFixture f{tip};
        FillSortEdges(*f.wallet);
        TransactionTableModel* table{f.Open().transactionTableModel()};
        // Makes sure the transaction with 1,003 outputs really became rows; without them the
        // indexes past 999 would go untested.
        QVERIFY(table->rowCount() > 1'000);

        TransactionFilterProxy fast;
        QSortFilterProxyModel qt;
        // The cast gives both list elements one pointer type, without which the loop's initializer
        // list would not compile.
        for (QSortFilterProxyModel* proxy : {static_cast<QSortFilterProxyModel*>(&fast), &qt}) {
            proxy->setSourceModel(table);
            // The comparison under test is tied to the edit role; the end of the test switches to
            // another role to cover the other path.
            proxy->setSortRole(Qt::EditRole);
        }
        for (const Qt::CaseSensitivity cs : {Qt::CaseInsensitive, Qt::CaseSensitive}) {
            for (const bool locale_aware : {false, true}) {
                for (int column = 0; column < table->columnCount(); ++column) {
                    for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
                        // Both proxies go through the same settings and sorts in the same
                        // sequence, so whatever order tied rows keep from an earlier sort is the
                        // same in both.
                        for (QSortFilterProxyModel* proxy : {static_cast<QSortFilterProxyModel*>(&fast), &qt}) {
                            proxy->setSortCaseSensitivity(cs);
                            proxy->setSortLocaleAware(locale_aware);
                            proxy->sort(column, order);
                        }
                        const std::vector<int> expected{SourceOrder(qt)};
                        QVERIFY2(SourceOrder(fast) == expected,
                                 qPrintable(QString("column %1, order %2, case %3, locale %4").arg(column).arg(order).arg(cs).arg(locale_aware)));
                        // The table is really reordered, not left in source order by both.
                        if (column == TransactionTableModel::DateColumn || column == TransactionTableModel::AmountColumn) {
                            // Without this check, two proxies that both left the rows unsorted
                            // would agree and the test would pass without proving anything.
                            QVERIFY(!std::is_sorted(expected.begin(), expected.end()));
                        }
                    }
                }
            }
        }

        // Another role is Qt's alone; the records are not consulted.
        fast.setSortRole(TransactionTableModel::TxIdRole);
        qt.setSortRole(TransactionTableModel::TxIdRole);
        fast.sort(TransactionTableModel::DateColumn);
        qt.sort(TransactionTableModel::DateColumn);
        QVERIFY(SourceOrder(fast) == SourceOrder(qt));
    }

    void defaultsPassEverythingAndReadNoRole()
    {
        RoleCountingModel model;
        Fill(model);
        TransactionFilterProxy proxy;
        proxy.setSourceModel(&model);
        // Reads made while the model was being attached do not count. Clearing here and
        // invalidating next makes the filter run again with only its own reads recorded.
        model.m_roles.clear();
        proxy.invalidate();
        // Asking for the row count makes the proxy filter its rows, so this has to come before the
        // check that no role was read.
        QCOMPARE(proxy.rowCount(), int(ROWS.size()));
        QVERIFY2(model.m_roles.isEmpty(), "an unfiltered view reads the rows' roles");
        // Comes last because Shown itself reads the id role and would put it into the recorded
        // set.
        QCOMPARE(Shown(proxy), (QStringList{"aa11bb", "cc22dd", "ee33ff", "DEADBEEF01"}));
    }

    // Each row holds a setter to run on a fresh proxy and the ids that must remain. The values lie
    // on or right beside those in ROWS, so a bound that is off by one changes the result.
    void eachFilterOnItsEdges_data()
    {
        using Setter = std::function<void(TransactionFilterProxy&)>;
        QTest::addColumn<Setter>("set");
        QTest::addColumn<QStringList>("shown");
        // The abandoned and the not accepted row stay visible: of the states in the table, only
        // the conflicted one is hidden.
        QTest::newRow("inactive hidden: only conflicted goes") << Setter{[](auto& p) { p.includeInactive(false); }}
                                                               << QStringList{"aa11bb", "ee33ff", "DEADBEEF01"};
        QTest::newRow("mined mask") << Setter{[](auto& p) { p.filterByKinds(TransactionFilterProxy::kindBit(TransactionRecord::Mined)); }}
                                    << QStringList{"ee33ff"};
        // A mask without bits shows nothing; it does not mean that no filter is set. ANY_KIND is
        // the value that lets all kinds pass.
        QTest::newRow("mask 0") << Setter{[](auto& p) { p.filterByKinds(0); }} << QStringList{};
        // 12 is 4 + 8, the bits of kinds 2 and 3, and the row of kind SentToAddress is the one
        // that passes.
        QTest::newRow("sent mask") << Setter{[](auto& p) { p.filterByKinds(12); }} << QStringList{"cc22dd"};
        QTest::newRow("watch-only only") << Setter{[](auto& p) { p.filterByWatchOnly(TransactionFilterProxy::WatchOnlyOnly); }}
                                         << QStringList{"ee33ff", "DEADBEEF01"};
        QTest::newRow("watch-only excluded") << Setter{[](auto& p) { p.filterByWatchOnly(TransactionFilterProxy::WatchOnlyExcluded); }}
                                             << QStringList{"aa11bb", "cc22dd"};
        // The bounds are exactly the times of the second and third row, and both rows must stay.
        // The next row of data moves the lower bound one second on, to 3601, which drops the
        // second row.
        QTest::newRow("bounds inclusive") << Setter{[](auto& p) { p.filterByDate(BASE.addSecs(3600), BASE.addSecs(86400)); }}
                                          << QStringList{"cc22dd", "ee33ff"};
        QTest::newRow("lower bound only") << Setter{[](auto& p) { p.filterByDate(BASE.addSecs(3601), std::nullopt); }}
                                          << QStringList{"ee33ff", "DEADBEEF01"};
        QTest::newRow("upper bound only") << Setter{[](auto& p) { p.filterByDate(std::nullopt, BASE); }} << QStringList{"aa11bb"};
        // A lower bound after the upper one leaves nothing; the two are not swapped.
        QTest::newRow("reversed bounds") << Setter{[](auto& p) { p.filterByDate(BASE.addDays(2), BASE); }} << QStringList{};
        QTest::newRow("txid part, other case") << Setter{[](auto& p) { p.filterBySearchText("beef"); }} << QStringList{"DEADBEEF01"};
        // Must tell "addrBeta" from "addrAlpha" and "addrGamma", which share the first four
        // letters, while ignoring case.
        QTest::newRow("address part") << Setter{[](auto& p) { p.filterBySearchText("ADDRb"); }} << QStringList{"cc22dd"};
        QTest::newRow("label part") << Setter{[](auto& p) { p.filterBySearchText("foo"); }} << QStringList{"DEADBEEF01"};
        QTest::newRow("no match") << Setter{[](auto& p) { p.filterBySearchText("zzz"); }} << QStringList{};
        // Sizes are compared, so -2 coins pass a minimum of 1 and 0.5 does not. The last row has
        // exactly 1 coin and stays, which makes the minimum inclusive.
        QTest::newRow("1 coin minimum: -2 in, 0.5 out") << Setter{[](auto& p) { p.filterByMinimumAmount(COIN_UNITS); }}
                                                        << QStringList{"cc22dd", "ee33ff", "DEADBEEF01"};
        // A row has to pass both filters: the second has 2 coins but is not watch-only, the fourth
        // is watch-only but has just 1 coin. Only the third, with 3 coins, meets both.
        QTest::newRow("filters combine") << Setter{[](auto& p) {
            p.filterByWatchOnly(TransactionFilterProxy::WatchOnlyOnly);
            p.filterByMinimumAmount(2 * COIN_UNITS);
        }} << QStringList{"ee33ff"};
        // Mask 0 and the text "x", which is in none of the rows, each empty the view first. Going
        // back to the defaults must bring back all rows in their old order.
        QTest::newRow("back to defaults") << Setter{[](auto& p) {
            p.filterByKinds(0);
            p.filterByKinds(TransactionFilterProxy::ANY_KIND);
            p.filterBySearchText("x");
            p.filterBySearchText("");
        }} << QStringList{"aa11bb", "cc22dd", "ee33ff", "DEADBEEF01"};
    }
    void eachFilterOnItsEdges()
    {
        QFETCH(std::function<void(TransactionFilterProxy&)>, set);
        QFETCH(QStringList, shown);
        QStandardItemModel model;
        Fill(model);
        TransactionFilterProxy proxy;
        // The source is attached before the setter runs, so a setter also has to apply its change
        // to rows the proxy already has.
        proxy.setSourceModel(&model);
        set(proxy);
        QCOMPARE(Shown(proxy), shown);
    }

    // A kind is the position of its bit, so 5 gives 1 << 5 = 32. Shifting a 32-bit value by -1 or
    // by 32 is undefined in C++, so such kinds must yield 0, which matches no row.
    void kindBitOutOfRangeIsNoBit()
    {
        QCOMPARE(TransactionFilterProxy::kindBit(5), 32u);
        QCOMPARE(TransactionFilterProxy::kindBit(-1), 0u);
        QCOMPARE(TransactionFilterProxy::kindBit(32), 0u);
    }

    void sameSearchTextFiltersOnce()
    {
        QStandardItemModel model;
        Fill(model);
        CountingProxy proxy;
        proxy.setSourceModel(&model);
        QCOMPARE(proxy.rowCount(), int(ROWS.size()));
        // Reset only after the row count has made the proxy filter once, so the counter holds just
        // the tests caused by the search text.
        proxy.m_tests = 0;
        proxy.filterBySearchText("addr");
        QCOMPARE(proxy.rowCount(), 3);
        const int once{proxy.m_tests};
        // Guards the comparison at the end: if the counter never moved, 0 would equal 0 and the
        // test would pass for the wrong reason.
        QVERIFY(once > 0);
        proxy.filterBySearchText("addr");
        QCOMPARE(proxy.rowCount(), 3);
        // Setting the same text again must not test a single row again, so the counter stays where
        // the first call left it.
        QCOMPARE(proxy.m_tests, once);
    }

    // The smallest 64-bit value has no positive counterpart, so taking its size by negation would
    // overflow. The filter must still see it as larger in size than one coin and keep the row.
    void extremeAmountNeedsNoNegation()
    {
        QStandardItemModel model;
        auto* item{new QStandardItem};
        // Only the amount is set. The other filters are at their defaults, so the roles missing
        // from this item do not matter.
        item->setData(std::numeric_limits<qint64>::min(), TransactionTableModel::NetAmountRole);
        model.appendRow(item);
        TransactionFilterProxy proxy;
        proxy.setSourceModel(&model);
        proxy.filterByMinimumAmount(COIN_UNITS);
        QCOMPARE(proxy.rowCount(), 1);
    }
};

GUI_TEST_CLASS(TransactionFilterProxyTests)
#include "transactionfilterproxy_tests.moc"
