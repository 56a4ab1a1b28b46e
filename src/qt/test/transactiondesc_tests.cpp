// The details document of a history row over a wallet whose answers the test sets: the status
// line, the amounts of self-payments, watch-only and foreign inputs and immature coinbases, the
// order form's message and merchant, escaping of wallet texts, a transaction the wallet lost,
// the debug section, and the merchant parser on well-formed and broken payment requests.

#include <qt/test/fakenode.h>
#include <qt/test/fakewallet.h>
#include <qt/test/guitests.h>
#include <qt/test/shots.h>
#include <qt/test/wallettxfixture.h>
#include <qt/transactiondesc.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>

#include <coins/coin.h>
#include <kernel/chainparams_select.h>
#include <script/key_io.h>

#include <QStandardItemModel>
#include <QTest>
#include <QTextEdit>

#include <map>
#include <string>

using namespace walletfixture;
using wallet::ISMINE_NO;
using wallet::ISMINE_SPENDABLE;
using wallet::ISMINE_WATCH_ONLY;

namespace {

/** A wallet that also answers the details' status, order form and per-coin questions. */
class DetailsWallet : public FakeWallet
{
public:
    // Handed out for whichever txid is asked, so a test sets it before calling Fixture::Html and
    // can change it between two calls on the same wallet.
    interfaces::WalletTxStatus m_status;
    interfaces::WalletOrderForm m_order_form;
    bool m_in_mempool{false};
    // Debit by spent outpoint. An entry also makes the input count as the wallet's own in
    // isMineInput, so a missing outpoint means both a debit of 0 and a foreign input.
    std::map<COutPoint, CAmount> m_input_debits;
    // Ownership by output script, used by isMineOutput. A script without an entry is not the
    // wallet's.
    std::map<CScript, wallet::isminetype> m_script_mine;

    // Fills the status, order form and pool flag from the members without looking at the txid;
    // only the returned record depends on it. The unnamed last argument is never written.
    interfaces::WalletTx getTransactionDetails(const uint256& txid, interfaces::WalletTxStatus& status,
                                               interfaces::WalletOrderForm& order_form, bool& in_mempool, int&) override
    {
        status = m_status;
        order_form = m_order_form;
        in_mempool = m_in_mempool;
        return getTransactionRecord(txid);
    }
    // The ownership filter is ignored: the stored debit is returned for spendable and watch-only
    // questions alike.
    CAmount getInputDebit(const CTxIn& in, wallet::isminetype) override
    {
        const auto it{m_input_debits.find(in.prevout)};
        return it == m_input_debits.end() ? 0 : it->second;
    }
    // Credits the full value of whatever output is passed, without regard to its owner or to
    // maturity. immatureCoinbase relies on this to get an amount while the transaction's own
    // credit is 0.
    CAmount getOutputCredit(const CTxOut& out, wallet::isminetype) override { return out.nValue; }
    // Answers only spendable or not mine. A watch-only input gets ISMINE_NO here, even where the
    // transaction record itself marks that input as watch-only.
    wallet::isminetype isMineInput(const CTxIn& in) override
    {
        return m_input_debits.count(in.prevout) ? wallet::ISMINE_SPENDABLE : wallet::ISMINE_NO;
    }
    wallet::isminetype isMineOutput(const CTxOut& out) override
    {
        const auto it{m_script_mine.find(out.scriptPubKey)};
        return it == m_script_mine.end() ? wallet::ISMINE_NO : it->second;
    }
};

// A node whose enabled log categories and unspent coins are set by the test. With the defaults, no
// category is on and no coin is found.
class LoggingNode : public FakeNode
{
public:
    // A bit mask. Zero keeps the debug section out of the document, and the debug tests set bit 0
    // to bring it in.
    uint64_t m_categories{0};
    std::map<COutPoint, Coin> m_coins;
    uint64_t getEnabledLogCategories() override { return m_categories; }
    // Hands back a copy of the stored coin. An outpoint missing from the map gives nullopt, which
    // stands for a coin already spent.
    std::optional<Coin> findUnspentOutput(const COutPoint& outpoint) override
    {
        const auto it{m_coins.find(outpoint)};
        return it == m_coins.end() ? std::nullopt : std::optional<Coin>{it->second};
    }
};

// Builds the expected amounts with the application's own formatter, so the tests check which
// amount stands where and with what sign, not how digits are grouped. Unit and font have to stay
// the same as those Fixture::Html passes on.
QString Amount(CAmount value, bool plus = false)
{
    return VorlaneUnits::formatAmountHtml(QFont(), VorlaneUnit::COIN, value, plus, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS);
}

struct Fixture {
    LoggingNode node;
    DetailsWallet wallet;

    // Stores the transaction under its id before asking for the document, since the details are
    // looked up by the record's id. The assignment replaces an earlier entry, so a test may call
    // this repeatedly with the same transaction after changing the status.
    QString Html(const interfaces::WalletTx& wtx, int output = 0)
    {
        wallet.m_txs[TxidOf(wtx)] = wtx;
        TransactionRecord rec{TxidOf(wtx), wtx.time};
        rec.outputIndex = output;
        return TransactionDesc::detailsHtml(node, wallet, rec, VorlaneUnit::COIN, QFont());
    }
};

/** A payment request with the hash-type marker and the commonName attributes given. */
std::string Request(const std::string& marker, const std::vector<std::string>& names)
{
    using namespace std::string_literals;
    // The caller supplies the bytes around the text itself: a marker carries its own two leading
    // bytes, and each name starts with a string type byte and a length byte. That lets a test
    // break one of them alone. The s suffix makes these std::string values, which also keep zero
    // bytes.
    std::string request{"\x08\x01"s + marker};
    for (const auto& name : names) request += "\x30\x10\x06\x03\x55\x04\x03"s + name;
    return request;
}

} // namespace

class TransactionDescTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Set once before the tests run, because the address texts that DestinationToAddress produces
    // depend on the selected chain.
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    // Covers the sign of the depth, the step from unconfirmed to confirmed, and the flags that
    // change the wording.
    void statusForms_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("mempool");
        QTest::addColumn<bool>("abandoned");
        QTest::addColumn<bool>("unverified");
        QTest::addColumn<QString>("text");
        // A negative depth counts the confirmations of the conflicting transaction, so -3 is shown
        // as 3.
        QTest::newRow("conflicted") << -3 << false << false << false << "conflicted with a transaction with 3 confirmations";
        QTest::newRow("in pool, abandoned") << 0 << true << true << false << "0/unconfirmed, in memory pool, abandoned";
        QTest::newRow("not in pool") << 0 << false << false << false << "0/unconfirmed, not in memory pool";
        // 15 and 16 sit on either side of the threshold: 16 is the first depth worded as
        // confirmations.
        QTest::newRow("15") << 15 << false << false << false << "15/unconfirmed";
        QTest::newRow("16") << 16 << false << false << false << "16 confirmations";
        // Depth alone is not enough: a status ahead of sync stays unconfirmed even at 400, far
        // past the threshold of 16.
        QTest::newRow("400 unverified") << 400 << false << false << true << "400/unconfirmed";
    }
    void statusForms()
    {
        QFETCH(int, depth);
        QFETCH(bool, mempool);
        QFETCH(bool, abandoned);
        QFETCH(bool, unverified);
        QFETCH(QString, text);
        interfaces::WalletTxStatus status;
        status.depth = depth;
        status.is_abandoned = abandoned;
        status.is_ahead_of_sync = unverified;
        QCOMPARE(TransactionDesc::statusText(status, mempool), text);
    }

    // Each request has a marker followed by common names, and the merchant is expected from the
    // second name. The failing rows change one thing at a time, so each points to a single check
    // in the parser.
    void merchantParser_data()
    {
        using namespace std::string_literals;
        // The second byte, 0x0b, is 11, the length of "x509+sha256". The shorter "x509+sha1" below
        // goes with 0x09 for the same reason.
        const std::string sha256{"\x12\x0b"s "x509+sha256"};
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("merchant");
        // Passes the size explicitly, because a plain char pointer would end the array at the
        // first zero byte and lose the rest of "Mall\0rest".
        auto bytes{[](const std::string& s) { return QByteArray(s.data(), int(s.size())); }};
        // The literals are split after the length byte because a hex escape takes in all hex
        // digits that follow: "\x02CA" would be read as one oversized escape instead of the byte 2
        // and the text "CA".
        QTest::newRow("subject after issuer") << bytes(Request(sha256, {"\x0c\x02" "CA"s, "\x13\x04" "Shop"s})) << true << "Shop";
        // The length counts bytes, not characters: the two bytes c3 a9 are UTF-8 for the single
        // character U+00E9.
        QTest::newRow("sha1 marker, utf-8") << bytes(Request("\x12\x09"s "x509+sha1", {"\x0c\x01" "I"s, "\x0c\x02" "\xc3\xa9"s})) << true
                                            << QString(QChar(0xe9));
        // As a signed byte 0xff is -1, which here means no stated length: the name runs to the
        // next zero byte, so "rest" is dropped. The row after this one has no zero byte, and the
        // name runs to the end of the request.
        QTest::newRow("length -1 to the zero byte") << bytes(Request(sha256, {"\x0c\x01I"s, "\x0c\xff" "Mall\0rest"s})) << true << "Mall";
        QTest::newRow("length -1 to the end") << bytes(Request(sha256, {"\x0c\x01I"s, "\x0c\xff" "Mall"s})) << true << "Mall";
        // 0x80 is -128 as a signed byte. Unlike -1 it gives an empty name, yet the merchant still
        // counts as found.
        QTest::newRow("other negative length") << bytes(Request(sha256, {"\x0c\x01I"s, "\x0c\x80" "Mall"s})) << true << "";
        // A lone name does not count as the merchant, even though it is well formed.
        QTest::newRow("one common name") << bytes(Request(sha256, {"\x0c\x04" "Shop"s})) << false << "";
        QTest::newRow("string type 0x04") << bytes(Request(sha256, {"\x0c\x01I"s, "\x04\x04" "Shop"s})) << false << "";
        // The same text as in the good rows, but without its two leading bytes, so it is not taken
        // for the marker.
        QTest::newRow("no marker") << bytes(Request("x509+sha256", {"\x0c\x01I"s, "\x0c\x04" "Shop"s})) << false << "";
        // 0x7f claims 127 bytes where only the four of "Shop" remain, so the parser must refuse
        // rather than read past the end.
        QTest::newRow("length beyond the end") << bytes(Request(sha256, {"\x0c\x01I"s, "\x0c\x7f" "Shop"s})) << false << "";
        // The empty second name leaves the request ending where the string type byte would be. The
        // next row goes one byte further and lacks the length.
        QTest::newRow("ends after the attribute") << bytes(Request(sha256, {"\x0c\x01I"s, ""})) << false << "";
        QTest::newRow("ends after the type") << bytes(Request(sha256, {"\x0c\x01I"s, "\x0c"s})) << false << "";
        QTest::newRow("empty") << QByteArray() << false << "";
    }
    void merchantParser()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, found);
        QFETCH(QString, merchant);
        // Preset to a recognisable value, so the last comparison also shows that a failed parse
        // leaves the caller's string alone. An empty merchant that was found stays distinct from
        // no merchant.
        QString result{"untouched"};
        QCOMPARE(TransactionDesc::paymentRequestMerchant(request.toStdString(), result), found);
        QCOMPARE(result, found ? merchant : QString("untouched"));
    }

    void selfPaymentShowsTotalsAndFee()
    {
        Fixture f;
        // 10000 in, 6000 to an own address, 3000 change: fee 1000.
        auto wtx{MakeTx({ISMINE_SPENDABLE}, {{6'000, ISMINE_SPENDABLE, false, Dest(1), ISMINE_SPENDABLE}, {3'000, ISMINE_SPENDABLE, true, Dest(2), ISMINE_SPENDABLE}},
                        10'000)};
        const QString html{f.Html(wtx)};
        QVERIFY(html.startsWith("<html><font face='verdana, arial, helvetica, sans-serif'><b>Status:</b> "));
        // A payment to oneself has no rows per output, only the totals checked below.
        QVERIFY(!html.contains("<b>Debit:</b>"));
        QVERIFY(!html.contains("<b>Credit:</b>"));
        QVERIFY(!html.contains("<b>To:</b>"));
        // Both totals leave out the 3,000 change: 9,000 came back, of which 6,000 is the payment.
        // The remaining 1,000 of the 10,000 spent is the fee, which is also the whole net amount.
        QVERIFY(html.contains("<b>Total debit:</b> " + Amount(-6'000) + "<br><b>Total credit:</b> " + Amount(6'000) + "<br>"));
        QVERIFY(html.contains("<b>Transaction fee:</b> " + Amount(-1'000) + "<br><b>Net amount:</b> " + Amount(-1'000, true) + "<br>"));
        QVERIFY(html.endsWith("</font></html>"));
        QVERIFY(!html.contains("Debug information"));
    }

    // With all inputs watch-only, the change output is listed as well. That makes two debits,
    // 6,000 and 3,000, and one credit for the 3,000 that returns to a watched address. The fee is
    // 10,000 - 9,000 = 1,000.
    void watchOnlyInputsListEveryOutput()
    {
        Fixture f;
        auto wtx{MakeTx({ISMINE_WATCH_ONLY}, {{6'000, ISMINE_NO, false, Dest(1)}, {3'000, ISMINE_WATCH_ONLY, true, Dest(2), ISMINE_WATCH_ONLY}}, 10'000)};
        const QString html{f.Html(wtx)};
        QVERIFY(html.contains("<b>From:</b> watch-only<br>"));
        QCOMPARE(html.count("<b>Debit:</b>"), 2);
        QCOMPARE(html.count("<b>Credit:</b>"), 1);
        QVERIFY(html.contains("(watch-only)<br>"));
        QVERIFY(!html.contains("Total debit"));
        QVERIFY(html.contains("<b>Transaction fee:</b> " + Amount(-1'000)));
    }

    // One of the two inputs belongs to somebody else, so what the others paid is unknown. The
    // document is expected to show only the wallet's own input and output, with no total and no
    // fee.
    void foreignInputShowsOnlyOwnCoins()
    {
        Fixture f;
        auto wtx{MakeTx({ISMINE_SPENDABLE, ISMINE_NO}, {{5'000, ISMINE_NO, false, Dest(1)}, {2'000, ISMINE_SPENDABLE, false, Dest(2), ISMINE_SPENDABLE}}, 4'000)};
        // Only the first input gets a debit, so isMineInput denies the second and a single debit
        // row of 4,000 appears. The 5,000 output to a foreign address gets no row.
        f.wallet.m_input_debits[wtx.tx->vin[0].prevout] = 4'000;
        const QString html{f.Html(wtx)};
        QCOMPARE(html.count("<b>Debit:</b>"), 1);
        QVERIFY(html.contains("<b>Debit:</b> " + Amount(-4'000) + "<br><b>Credit:</b> " + Amount(2'000) + "<br><b>Net amount:</b>"));
        QVERIFY(!html.contains("Total debit"));
        QVERIFY(!html.contains("Transaction fee"));
    }

    void immatureCoinbase()
    {
        Fixture f;
        auto wtx{MakeTx({}, {{5'000'000'000, ISMINE_SPENDABLE, false, Dest(1), ISMINE_SPENDABLE}}, 0, true)};
        wtx.credit = 0; // not yet mature: nothing counts
        f.wallet.m_status.depth = 3;
        f.wallet.m_status.is_confirmed = true;
        // At depth 3, 101 - 3 = 98 blocks remain, in step with the 101 blocks named in the text
        // below.
        f.wallet.m_status.blocks_to_maturity = 98;
        QString html{f.Html(wtx)};
        QVERIFY(html.contains("<b>Source:</b> Generated<br>"));
        // The amount comes from the outputs through getOutputCredit, since the credit of the
        // transaction itself is 0.
        QVERIFY(html.contains("<b>Credit:</b> " + Amount(5'000'000'000) + " (matures in 98 more block(s))<br>"));
        QVERIFY(html.contains("Generated coins must mature 101 blocks"));

        // The same coinbase outside the chain. blocks_to_maturity is still 98, so this also shows
        // that the countdown is not printed for a block that was not accepted.
        f.wallet.m_status.is_confirmed = false;
        f.wallet.m_status.depth = 0;
        html = f.Html(wtx);
        QVERIFY(html.contains("<b>Credit:</b> (not accepted)<br>"));
    }

    void orderFormAndWalletTextsEscaped()
    {
        using namespace std::string_literals;
        Fixture f;
        auto wtx{MakeTx({ISMINE_NO}, {{7'000, ISMINE_SPENDABLE, false, Dest(3), ISMINE_SPENDABLE}}, 0)};
        // Besides the escaping, the line feed in the comment must become a line break in the
        // document.
        wtx.metadata["comment"] = "<b>pay</b>\nnow";
        wtx.metadata["from"] = "Bob & <i>Co</i>";
        // Time 0 stands for an unknown time: the date row stays but is empty.
        wtx.time = 0;
        // Two entries share the key "Message", with the payment request between them. Both have to
        // appear, in the order of the form and not grouped by key.
        f.wallet.m_order_form = {{"Message", "first <msg>"},
                                 {"PaymentRequest", Request("\x12\x0b"s "x509+sha256", {"\x0c\x01I"s, "\x0c\x06" "<Shop>"s})},
                                 {"Message", "second"}};
        const QString html{f.Html(wtx, 0)};
        QVERIFY(html.contains("<b>Date:</b> <br>"));
        QVERIFY(html.contains("<b>From:</b> Bob &amp; &lt;i&gt;Co&lt;/i&gt;<br>"));
        QVERIFY(html.contains("<b>Credit:</b> " + Amount(7'000) + "<br>"));
        QVERIFY(html.contains("<br><b>Comment:</b><br>&lt;b&gt;pay&lt;/b&gt;<br>\nnow<br>"));
        const int index_row{int(html.indexOf("<b>Output index:</b> 0<br>"))};
        const int first{int(html.indexOf("<br><b>Message:</b><br>first &lt;msg&gt;<br>"))};
        const int merchant{int(html.indexOf("<b>Merchant:</b> &lt;Shop&gt; (Certificate was not verified)<br>"))};
        const int second{int(html.indexOf("<br><b>Message:</b><br>second<br>"))};
        // indexOf gives -1 for a missing text. As the first position must be above 0 and each
        // later one larger, the two checks also prove that all four rows are there.
        QVERIFY(index_row > 0);
        QVERIFY(index_row < first && first < merchant && merchant < second);
        // The bold tag cannot be tested this way, because the document uses it for its own
        // headings.
        QVERIFY(!html.contains("<i>") && !html.contains("<Shop>"));
    }

    // The id is not in the wallet's map. The document is compared whole, so a status, date or
    // amount row appearing for such a transaction would fail the test.
    void lostTransactionKeepsOnlyItsId()
    {
        LoggingNode node;
        DetailsWallet wallet;
        uint256 txid;
        txid.data()[0] = 7;
        const TransactionRecord rec{txid, 0};
        QCOMPARE(TransactionDesc::detailsHtml(node, wallet, rec, VorlaneUnit::COIN, QFont()),
                 "<html><font face='verdana, arial, helvetica, sans-serif'><b>Transaction ID:</b> " + rec.txidHex() +
                     "<br></font></html>");
    }

    void debugSectionOnlyWithACategory()
    {
        Fixture f;
        f.node.m_categories = 1;
        const QString html{f.Html(MakeTx({ISMINE_NO}, {{7'000, ISMINE_SPENDABLE, false, Dest(3), ISMINE_SPENDABLE}}, 0))};
        QVERIFY(html.contains("<hr><br>Debug information<br><br>"));
        // The node knows no coins here, so the list of inputs is present but empty.
        QVERIFY(html.contains("<br><b>Inputs:</b><ul></ul></font></html>"));
    }

    void debugSectionListsTheSpentCoins()
    {
        Fixture f;
        f.node.m_categories = 1;
        auto wtx{MakeTx({ISMINE_SPENDABLE, ISMINE_WATCH_ONLY, ISMINE_NO}, {{7'000, ISMINE_NO, false, Dest(9)}}, 11'000)};
        const std::vector<CTxIn>& vin{wtx.tx->vin};
        // The third coin is no longer unspent: it has no item.
        f.node.m_coins.emplace(vin[0].prevout, Coin{CTxOut{5'000, ScriptForDestination(Dest(4))}, 90, false});
        f.node.m_coins.emplace(vin[1].prevout, Coin{CTxOut{6'000, ScriptForDestination(Dest(5))}, 91, false});
        // The ownership flags in the list are looked up by the script of the spent coin, so they
        // need entries here, apart from the debit by outpoint set below.
        f.wallet.m_script_mine[ScriptForDestination(Dest(4))] = ISMINE_SPENDABLE;
        f.wallet.m_script_mine[ScriptForDestination(Dest(5))] = ISMINE_WATCH_ONLY;
        // Only the first input has a debit, so the debug section is expected to hold one debit
        // row, although the second input is watch-only.
        f.wallet.m_input_debits[vin[0].prevout] = 5'000;
        // Only the first address has a label. It must appear escaped before the address, while the
        // watched coin shows its address alone.
        f.wallet.m_addresses.emplace_back(Dest(4), ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "<savings>");
        const QString html{f.Html(wtx)};

        const QString own{QString::fromStdString(DestinationToAddress(Dest(4)))};
        const QString watched{QString::fromStdString(DestinationToAddress(Dest(5)))};
        QVERIFY(html.contains("<hr><br>Debug information<br><br><b>Debit:</b> " + Amount(-5'000) + "<br><br><b>Transaction:</b><br>"));
        // Anchored at the end of the document, so an extra item for the third input would fail the
        // comparison.
        QVERIFY(html.endsWith("<br><b>Inputs:</b><ul><li>&lt;savings&gt; " + own + " Amount=" + Amount(5'000) +
                              " IsMine=true IsWatchOnly=false</li><li>" + watched + " Amount=" + Amount(6'000) +
                              " IsMine=false IsWatchOnly=true</li></ul></font></html>"));
    }

    // The dialog takes its title and text from two roles of the index, so a plain item model can
    // stand in for the history table. The model is declared first and therefore outlives the
    // dialog.
    void dialogTitleAndText()
    {
        QStandardItemModel model;
        auto* item{new QStandardItem};
        item->setData("abc123", TransactionTableModel::TxIdRole);
        item->setData("<html><b>Status:</b> shown</html>", TransactionTableModel::DetailsHtmlRole);
        model.appendRow(item);
        TransactionDescDialog dialog{model.index(0, 0)};
        QCOMPARE(dialog.windowTitle(), QString("Details for abc123"));
        auto* text{dialog.findChild<QTextEdit*>("detailText")};
        // Testing the pointer here stops the test before the next line would dereference null if
        // the text field were renamed.
        QVERIFY(text && text->isReadOnly());
        // Comparing plain text shows that the document was rendered as HTML: otherwise the tags
        // would be part of it.
        QCOMPARE(text->toPlainText(), QString("Status: shown"));
        QVERIFY2(LayoutMisfit(dialog).isEmpty(), qPrintable(LayoutMisfit(dialog)));
    }

    // Compares nothing: it saves a picture of the dialog with a real details document, and is
    // skipped unless a directory for the pictures is set.
    void dialogShot()
    {
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS is not set");
        Fixture f;
        auto wtx{MakeTx({ISMINE_SPENDABLE}, {{6'000, ISMINE_NO, false, Dest(1)}, {3'000, ISMINE_SPENDABLE, true, Dest(2), ISMINE_SPENDABLE}}, 10'000)};
        wtx.metadata["comment"] = "rent for <March>";
        f.wallet.m_status.depth = 20;
        QStandardItemModel model;
        auto* item{new QStandardItem};
        item->setData(QString::fromStdString(TxidOf(wtx).GetHex()), TransactionTableModel::TxIdRole);
        item->setData(f.Html(wtx), TransactionTableModel::DetailsHtmlRole);
        model.appendRow(item);
        TransactionDescDialog dialog{model.index(0, 0)};
        SaveShot(dialog, "transactiondescdialog");
    }
};

GUI_TEST_CLASS(TransactionDescTests)
#include "transactiondesc_tests.moc"
