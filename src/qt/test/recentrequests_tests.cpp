// The stored payment requests: the exact stored bytes, ids that continue after the highest one
// loaded, damaged stored values skipped (left as they are) while the rest load, a refused store
// or erase that leaves the rows as they were, and the cells of each column.

#include <qt/optionsmodel.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/test/guitests.h>
#include <qt/test/walletmodelfixture.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <util/serialize.h>
#include <util/streams.h>

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <exception>
#include <string>
#include <vector>

namespace {

// Distinct n give distinct addresses, since n is the first byte of the key hash. initTestCase
// selects the chain before any test builds an address with this.
std::string Address(unsigned char n)
{
    uint160 h;
    h.data()[0] = n;
    return DestinationToAddress(WitnessV0KeyHash{h});
}

// Writes the lowest `bytes` bytes of value, least significant first: Le(0x0102, 4) gives 02 01 00
// 00. Higher bytes are dropped silently, and `bytes` may be at most 8, because shifting a 64-bit
// value by 64 or more is undefined.
std::string Le(uint64_t value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

// The length goes into a single byte, which matches the compact size encoding only for texts
// shorter than 253 bytes. Longer test texts would need the multi-byte form.
std::string Str(const std::string& text) { return Le(text.size(), 1) + text; }

/** The stored form written out by hand. */
std::string Stored(int64_t id, uint32_t date, const std::string& address, const std::string& label, int64_t amount,
                   const std::string& message, const std::string& payment_request = "", const std::string& merchant = "")
{
    // The fields before the address have fixed sizes, 4 + 8 + 4 + 4 = 20 bytes, so the address's
    // length byte sits at offset 20. The damaged values in the loading test are cut and spliced by
    // these offsets and must change along with this layout.
    return Le(1, 4) + Le(id, 8) + Le(date, 4) + Le(1, 4) + Str(address) + Str(label) + Le(amount, 8) + Str(message) +
           Str(payment_request) + Str(merchant);
}

} // namespace

// Each test fills or inspects the fake wallet's m_requests map, keyed by address and id text, and
// drives the table model over it. Requests put there before f.Open() are the ones the model loads;
// the m_store_ok flag makes the wallet refuse both stores and erases.
class RecentRequestsTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        ChooseChainParams(ChainType::REGTEST);
        // headerDataChanged carries a Qt::Orientation, and a QSignalSpy needs that type registered
        // to record the argument. The spy is in showsEachColumn.
        qRegisterMetaType<Qt::Orientation>();
    }

    void storesTheExactBytesUnderDestinationAndId()
    {
        WalletModelFixture f;
        RecentRequestsTableModel& requests{*f.Open().recentRequestsModel()};
        QCOMPARE(requests.rowCount(), 0);
        QCOMPARE(requests.columnCount(), 4);

        SendCoinsRecipient recipient;
        recipient.address = QString::fromStdString(Address(1));
        recipient.label = "Zoë";
        recipient.amount = 1'234'500'000;
        recipient.message = "for tea";
        // The explicit length keeps the leading zero byte; built from the plain literal, the
        // string would be empty.
        recipient.paymentRequestData = std::string("\x00\x01", 2);
        recipient.merchantText = "shop";
        requests.storeRequest(recipient);
        QCOMPARE(requests.rowCount(), 1);
        const ReceiveRequestRecord& rec{requests.record(0)};
        QCOMPARE(rec.id, int64_t{1});
        const auto stored{f.wallet->m_requests.find({Address(1), "1"})};
        QVERIFY(stored != f.wallet->m_requests.end());
        // The model sets the date itself, so the expected bytes take it from the record instead of
        // a constant. The label is spelled out in UTF-8, where the last letter of "Zoë" is the two
        // bytes c3 ab.
        const std::string expected{Stored(1, static_cast<uint32_t>(rec.date.toSecsSinceEpoch()), Address(1), "Zo\xc3\xab", 1'234'500'000,
                                          "for tea", std::string("\x00\x01", 2), "shop")};
        QCOMPARE(stored->second, expected);

        // Reading the value back also covers the embedded zero byte in the payment request data
        // and the date, which is stored in whole seconds.
        const ReceiveRequestRecord back{ReceiveRequestRecord::Deserialize(stored->second)};
        QCOMPARE(back.recipient.label, recipient.label);
        QCOMPARE(back.recipient.paymentRequestData, recipient.paymentRequestData);
        QCOMPARE(back.date.toSecsSinceEpoch(), rec.date.toSecsSinceEpoch());
    }

    void continuesAfterTheHighestIdAndSkipsDamagedValues()
    {
        WalletModelFixture f;
        f.wallet->m_requests[{Address(1), "3"}] = Stored(3, 1'700'000'000, Address(1), "three", 0, "");
        f.wallet->m_requests[{Address(2), "7"}] = Stored(7, 1'700'000'100, Address(2), "seven", 0, "");
        f.wallet->m_requests[{Address(3), "5"}] = Stored(5, 1'700'000'200, Address(3), "five", 0, "");
        // The template for the damaged values. Its first 30 bytes are the 20 fixed ones, the
        // address's length byte and nine characters of the address, so the truncated copy ends
        // inside that text.
        const std::string good{Stored(4, 1'700'000'300, Address(4), "label", 0, "")};
        // Damaged values: each is skipped, none stops the load.
        f.wallet->m_requests[{Address(5), "1"}] = good.substr(0, 30);
        // Bytes 20 to 25 are replaced by a length of 5 written in the three-byte form, although 5
        // fits in one byte, followed by five characters. The literal holds a zero byte, hence the
        // explicit size of 3 + 5 = 8.
        f.wallet->m_requests[{Address(6), "1"}] = good.substr(0, 20) + std::string("\xfd\x05\x00" "label", 8) + good.substr(26);
        // Here the length prefix announces 0x02000001 = 33,554,433 bytes, far more than the value
        // holds.
        f.wallet->m_requests[{Address(7), "1"}] = good.substr(0, 20) + std::string("\xfe\x01\x00\x00\x02", 5) + good.substr(26);
        // This value is well formed, but id 0 is not accepted, so it gets no row either.
        f.wallet->m_requests[{Address(8), "0"}] = Stored(0, 1'700'000'400, Address(8), "zero", 0, "");
        const auto before{f.wallet->m_requests};
        // The expectations must be in place before Open loads the requests. Each one has to be met
        // by a warning, or the test fails.
        for (int i = 0; i < 3; ++i) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("skipping a stored payment request that cannot be read"));
        }
        RecentRequestsTableModel& requests{*f.Open().recentRequestsModel()};
        QCOMPARE(requests.rowCount(), 3);
        QCOMPARE(requests.maxRequestId(), int64_t{7});
        QCOMPARE(f.wallet->m_requests, before);
        // Rows are in the reverse of the wallet's order.
        std::vector<int64_t> listed;
        // Builds the expected order independently of the model: values that throw or have id 0 are
        // left out, and inserting at the front reverses the rest.
        for (const std::string& value : f.wallet->listReceiveRequests()) {
            try {
                const int64_t id{ReceiveRequestRecord::Deserialize(value).id};
                if (id != 0) listed.insert(listed.begin(), id);
            } catch (const std::exception&) {
            }
        }
        std::vector<int64_t> rows;
        for (int row = 0; row < requests.rowCount(); ++row) rows.push_back(requests.record(row).id);
        QCOMPARE(rows, listed);

        SendCoinsRecipient recipient;
        recipient.address = QString::fromStdString(Address(9));
        requests.storeRequest(recipient);
        // The highest loaded id is 7, so the new request gets 8, and it appears in row 0, ahead of
        // the loaded ones.
        QCOMPARE(requests.record(0).id, int64_t{8});
        QVERIFY(f.wallet->m_requests.count({Address(9), "8"}));

        // A refused store adds no row; the id is used up.
        f.wallet->m_store_ok = false;
        requests.storeRequest(recipient);
        QCOMPARE(requests.rowCount(), 4);
        QCOMPARE(requests.maxRequestId(), int64_t{9});
    }

    void removesOnlyWhatTheWalletErased()
    {
        WalletModelFixture f;
        for (int id = 1; id <= 3; ++id) {
            f.wallet->m_requests[{Address(id), std::to_string(id)}] = Stored(id, 1'700'000'000, Address(id), "", 0, "");
        }
        RecentRequestsTableModel& requests{*f.Open().recentRequestsModel()};
        // In turn: no rows, a negative start, a range of rows 2 and 3 that runs past the last row,
        // and a start just after the end. The size check that follows shows that none of them
        // erased anything in the wallet.
        for (const auto& [row, count] : std::vector<std::pair<int, int>>{{0, 0}, {-1, 1}, {2, 2}, {3, 1}}) {
            QVERIFY(!requests.removeRows(row, count));
        }
        QCOMPARE(f.wallet->m_requests.size(), size_t{3});
        f.wallet->m_store_ok = false;
        QVERIFY(!requests.removeRows(0, 1));
        QCOMPARE(requests.rowCount(), 3);
        f.wallet->m_store_ok = true;
        QVERIFY(requests.removeRows(0, 2));
        QCOMPARE(requests.rowCount(), 1);
        QCOMPARE(f.wallet->m_requests.size(), size_t{1});
    }

    void showsEachColumn()
    {
        WalletModelFixture bare;
        // Without a settings model there is no display unit to name, and the amount column's
        // heading is empty.
        QCOMPARE(bare.Open().recentRequestsModel()->headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), QString());

        FakeNode options_node;
        OptionsModel options{options_node};
        WalletModelFixture f{uint256{}, &options};
        f.wallet->m_requests[{Address(1), "1"}] = Stored(1, 1'700'000'000, Address(1), "", 0, "");
        f.wallet->m_requests[{Address(2), "2"}] = Stored(2, 1'700'000'000, Address(2), "rent", 123'456'700'000'000, "May");
        RecentRequestsTableModel& requests{*f.Open().recentRequestsModel()};
        QCOMPARE(requests.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Requested (COIN)"));
        QVERIFY(!requests.headerData(4, Qt::Horizontal, Qt::DisplayRole).isValid());
        QVERIFY(!requests.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());

        // Row order follows the wallet's order of addresses, not the ids, so the rows are found by
        // id. With two rows, the other one is 1 - empty_row.
        const int empty_row{requests.record(0).id == 1 ? 0 : 1};
        const int full_row{1 - empty_row};
        auto cell{[&](int row, int column, int role) { return requests.index(row, column).data(role); }};
        QCOMPARE(cell(empty_row, 1, Qt::DisplayRole).toString(), QString("(no label)"));
        QCOMPARE(cell(empty_row, 2, Qt::DisplayRole).toString(), QString("(no message)"));
        QCOMPARE(cell(empty_row, 3, Qt::DisplayRole).toString(), QString("(no amount requested)"));
        // The placeholders such as "(no label)" belong to the display role; the edit role gives
        // the bare, empty value.
        QCOMPARE(cell(empty_row, 1, Qt::EditRole).toString(), QString());
        QCOMPARE(cell(empty_row, 3, Qt::EditRole).toString(), QString());
        QVERIFY(!cell(empty_row, 3, Qt::FontRole).isValid());
        // 123,456,700,000,000 base units at eight decimals are 1,234,567 coins. The edit role has
        // no digit grouping, while the display role groups with thin spaces (U+2009).
        QCOMPARE(cell(full_row, 3, Qt::EditRole).toString(), QString("1234567.00000000"));
        QVERIFY(cell(full_row, 3, Qt::DisplayRole).toString().contains(QChar(0x2009)));
        QCOMPARE(cell(full_row, 3, Qt::UserRole).toLongLong(), 123'456'700'000'000LL);
        // 130 is Qt::AlignRight (2) plus Qt::AlignVCenter (128).
        QCOMPARE(cell(full_row, 3, Qt::TextAlignmentRole).toInt(), 130);
        QCOMPARE(cell(full_row, 0, Qt::UserRole).toDateTime().toSecsSinceEpoch(), qint64{1'700'000'000});
        QVERIFY(!requests.index(5, 0).data(Qt::DisplayRole).isValid());

        QSignalSpy header{&requests, &QAbstractItemModel::headerDataChanged};
        QSignalSpy data{&requests, &QAbstractItemModel::dataChanged};
        // A change of unit alters the heading and the shown amounts, so views must hear of both,
        // once each.
        options.setDisplayUnit(QVariant::fromValue(VorlaneUnit::TOKEN));
        QCOMPARE(header.size(), 1);
        QCOMPARE(data.size(), 1);
        QCOMPARE(requests.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(),
                 "Requested (" + VorlaneUnits::shortName(VorlaneUnit::TOKEN) + ")");
    }
};

GUI_TEST_CLASS(RecentRequestsTests)
#include "recentrequests_tests.moc"
