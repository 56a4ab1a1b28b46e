// The payment URI: reading amounts in every form, reading and writing URIs, and the open-URI
// dialog that accepts only what parses.

#include <kernel/chainparams_select.h>
#include <qt/guiutil_uri.h>
#include <qt/openuridialog.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/test/guitests.h>
#include <util/amount.h>
#include <util/chaintype.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <memory>

// QFETCH and addColumn() pass values through Qt's meta-type system, which has to know CAmount by
// name.
Q_DECLARE_METATYPE(CAmount)

namespace {
const QString ADDRESS{QStringLiteral("ghlmrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080")};

// Holds values that no case parses, so a parser that writes to a field before it fails is noticed.
SendCoinsRecipient Marker()
{
    SendCoinsRecipient r;
    r.address = QStringLiteral("untouched");
    r.label = QStringLiteral("keep");
    r.amount = 7;
    r.version = 42;
    return r;
}

// Compares field by field. A field added to SendCoinsRecipient must be added here as well, or
// changes to it go unnoticed.
bool SameRecipient(const SendCoinsRecipient& a, const SendCoinsRecipient& b)
{
    return a.address == b.address && a.label == b.label && a.amount == b.amount && a.message == b.message &&
           a.paymentRequestData == b.paymentRequestData && a.merchantText == b.merchantText &&
           a.subtractFeeFromAmount == b.subtractFeeFromAmount && a.version == b.version;
}
} // namespace

// Functions ending in _data build tables; QtTest runs the function of the same name once per row.
// The reading cases cover amounts first, then whole URIs, and the writing case feeds its output
// back to the reader.
class PaymentUriTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The chain matters for writeUri(): only bech32 addresses of the chosen network are written in
    // capitals.
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    void amountForms_data()
    {
        // Columns come before rows, and each row must supply its values in this order and with
        // these exact types, as QFETCH looks them up by name.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<CAmount>("amount");
        // Amounts count the smallest unit, 100,000,000 to a coin. Without an explicit scale, a
        // decimal number is shifted by eight places.
        QTest::newRow("whole") << QByteArray("1") << true << CAmount{100'000'000};
        QTest::newRow("fraction") << QByteArray("0.5") << true << CAmount{50'000'000};
        QTest::newRow("no integer part") << QByteArray(".5") << true << CAmount{50'000'000};
        QTest::newRow("no fraction digits") << QByteArray("5.") << true << CAmount{500'000'000};
        // Digits past the eighth are dropped, not rounded: rounding would give 112,345,679.
        QTest::newRow("ninth decimal cut") << QByteArray("1.123456789") << true << CAmount{112'345'678};
        // The number after X replaces the usual eight places: 1X2 is 1 times 10 to the power of 2,
        // or 100 units.
        QTest::newRow("scale") << QByteArray("1X2") << true << CAmount{100};
        // The fraction is shifted along: 1.5 times 10 is 15 units.
        QTest::newRow("scale and fraction") << QByteArray("1.5X1") << true << CAmount{15};
        QTest::newRow("scale zero") << QByteArray("12X0") << true << CAmount{12};
        QTest::newRow("lower-case scale") << QByteArray("3x1") << true << CAmount{30};
        // A leading x switches to hexadecimal with a usual shift of four digits: 1 times 16 to the
        // power of 4 is 65,536.
        QTest::newRow("hex") << QByteArray("x1") << true << CAmount{65'536};
        // Hexadecimal 1.8 is one and a half, and 1.5 times 65,536 is 98,304.
        QTest::newRow("hex fraction") << QByteArray("x1.8") << true << CAmount{98'304};
        QTest::newRow("hex scale") << QByteArray("x10X0") << true << CAmount{16};
        // No digits after the x still counts as a valid zero, unlike an empty scale after X.
        QTest::newRow("hex alone") << QByteArray("x") << true << CAmount{0};
        // A negative scale cuts digits from the end: 12 loses its 2 and leaves 1.
        QTest::newRow("negative scale to zero digits left") << QByteArray("12X-1") << true << CAmount{1};
        // Zero stays zero at any scale, so the size of the scale alone is no reason to refuse;
        // compare "huge scale" below.
        QTest::newRow("zero with huge scale") << QByteArray("0X2147483647") << true << CAmount{0};
        // The upper bound itself is still allowed; the rows "over all the money" and "one zelt
        // over" lie just beyond it.
        QTest::newRow("all the money") << QByteArray("21000000") << true << MAX_MONEY;
        QTest::newRow("letters") << QByteArray("abc") << false << CAmount{0};
        QTest::newRow("exponent") << QByteArray("1e5") << false << CAmount{0};
        QTest::newRow("two points") << QByteArray("1.2.3") << false << CAmount{0};
        // The returned amount differs by kind of failure: -1 when the scale is missing or
        // unreadable, 0 in the other failing rows.
        QTest::newRow("empty scale") << QByteArray("5X") << false << CAmount{-1};
        QTest::newRow("bad scale") << QByteArray("5Xq") << false << CAmount{-1};
        QTest::newRow("negative") << QByteArray("-1") << false << CAmount{0};
        QTest::newRow("over all the money") << QByteArray("21000001") << false << CAmount{0};
        QTest::newRow("one zelt over") << QByteArray("21000000.00000001") << false << CAmount{0};
        // Twenty nines exceed the largest signed 64-bit value, about 9.22 times 10 to the power of
        // 18, even before the shift.
        QTest::newRow("over 64 bits") << QByteArray("99999999999999999999") << false << CAmount{0};
        QTest::newRow("huge scale") << QByteArray("1X2147483647") << false << CAmount{0};
        // The smallest 32-bit integer has no positive counterpart, so code that negates the scale
        // would overflow here.
        QTest::newRow("huge negative scale") << QByteArray("1X-2147483648") << false << CAmount{0};
        // Cutting both digits of 12 leaves nothing, which is an error and not zero, whereas 12X-1
        // still has a digit left.
        QTest::newRow("scale removes every digit") << QByteArray("12X-2") << false << CAmount{0};
        QTest::newRow("scale removes more than every digit") << QByteArray("1X-20") << false << CAmount{0};
    }

    void amountForms()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        QFETCH(CAmount, amount);
        // Starts as the opposite of the expected result, so a parser that never sets the flag
        // fails in every row.
        bool got_ok = !ok;
        const CAmount got = GUIUtil::ParseUriAmount(text, &got_ok);
        QCOMPARE(got_ok, ok);
        QCOMPARE(got, amount);
    }

    void hugeScaleIsRefusedQuickly()
    {
        QElapsedTimer timer;
        timer.start();
        bool ok = true;
        // Writing out some two billion digits even once would break the limit; a thousand rounds
        // make a slow refusal plain.
        for (int i = 0; i < 1000; ++i) GUIUtil::ParseUriAmount("1X2147483647", &ok);
        QVERIFY(!ok);
        QVERIFY2(timer.elapsed() < 1000, "a huge scale must not build its digits");
    }

    void readUri()
    {
        SendCoinsRecipient r;
        // Escapes are decoded after the query is split, so %26 becomes part of the label and does
        // not begin a new item. A plain plus sign stays a plus and is not read as a space.
        QVERIFY(GUIUtil::ParsePaymentUri(QStringLiteral("halmiret:") + ADDRESS + QStringLiteral("?amount=1.5&label=Tea%20%26%20cake&message=a+b%2Bc"), &r));
        QCOMPARE(r.address, ADDRESS);
        QCOMPARE(r.amount, CAmount{150'000'000});
        QCOMPARE(r.label, QStringLiteral("Tea & cake"));
        QCOMPARE(r.message, QStringLiteral("a+b+c"));
        QVERIFY(r.paymentRequestData.empty());
        QVERIFY(r.merchantText.isEmpty());
        QVERIFY(!r.subtractFeeFromAmount);
        QCOMPARE(r.version, 1);

        // A successful parse replaces every field, also those the URI leaves out.
        r = Marker();
        r.subtractFeeFromAmount = true;
        r.paymentRequestData = "old";
        // The scheme is accepted in capitals, and a single slash after the address is dropped.
        QVERIFY(GUIUtil::ParsePaymentUri(QStringLiteral("HALMIRET:") + ADDRESS + QStringLiteral("/"), &r));
        // Apart from the address, a successful parse must equal a default recipient; none of the
        // marker's values may survive.
        SendCoinsRecipient expected;
        expected.address = ADDRESS;
        QVERIFY(SameRecipient(r, expected));

        // Only one slash is removed, so the second stays in the address. The parser does not check
        // the address itself.
        QVERIFY(GUIUtil::ParsePaymentUri(QStringLiteral("halmiret:") + ADDRESS + QStringLiteral("//"), &r));
        QCOMPARE(r.address, ADDRESS + QStringLiteral("/"));
        // An amount item without a value is valid and means zero.
        QVERIFY(GUIUtil::ParsePaymentUri(QStringLiteral("halmiret:") + ADDRESS + QStringLiteral("?amount="), &r));
        QCOMPARE(r.amount, CAmount{0});
        // A null target is allowed, which lets a caller ask only whether a text parses.
        QVERIFY(GUIUtil::ParsePaymentUri(QStringLiteral("halmiret:") + ADDRESS, nullptr));
    }

    void uriItems_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("label");
        QTest::addColumn<CAmount>("amount");
        // The prefix req- marks an item the reader must understand. On a known key it changes
        // nothing; on an unknown one, as in "unknown required key", it makes the whole URI fail.
        QTest::newRow("required label") << QStringLiteral("req-label=x") << true << QStringLiteral("x") << CAmount{0};
        QTest::newRow("required amount") << QStringLiteral("req-amount=2") << true << QString() << CAmount{200'000'000};
        QTest::newRow("unknown required key") << QStringLiteral("req-foo=1") << false << QString() << CAmount{0};
        QTest::newRow("unknown optional key") << QStringLiteral("foo=1&label=y") << true << QStringLiteral("y") << CAmount{0};
        // Label with a capital is not the known key label, so with req- in front it counts as
        // unknown and required.
        QTest::newRow("keys are case-sensitive") << QStringLiteral("req-Label=x") << false << QString() << CAmount{0};
        QTest::newRow("last label wins") << QStringLiteral("label=a&label=b") << true << QStringLiteral("b") << CAmount{0};
        // The label comes first and is fine, yet the later bad amount must undo it: uriItems()
        // expects the recipient unchanged.
        QTest::newRow("bad amount") << QStringLiteral("label=a&amount=1e5") << false << QString() << CAmount{0};
        QTest::newRow("negative amount") << QStringLiteral("amount=-1") << false << QString() << CAmount{0};
        QTest::newRow("huge scale") << QStringLiteral("amount=1X2147483647") << false << QString() << CAmount{0};
    }

    void uriItems()
    {
        QFETCH(QString, query);
        QFETCH(bool, ok);
        QFETCH(QString, label);
        QFETCH(CAmount, amount);
        // Filled beforehand so that both outcomes show: success replaces the values, failure
        // leaves them.
        SendCoinsRecipient r = Marker();
        QCOMPARE(GUIUtil::ParsePaymentUri(QStringLiteral("halmiret:") + ADDRESS + QLatin1Char('?') + query, &r), ok);
        if (ok) {
            QCOMPARE(r.label, label);
            QCOMPARE(r.amount, amount);
        } else {
            // A failed parse is all or nothing, so a caller's recipient is never left half filled.
            QVERIFY(SameRecipient(r, Marker()));
        }
    }

    void otherSchemesAreRefused()
    {
        // Covers another scheme, no scheme, a longer scheme that merely begins with the right
        // letters, and an empty text.
        for (const QString& uri : {QStringLiteral("bitcoin:") + ADDRESS, ADDRESS, QStringLiteral("halmiretx:") + ADDRESS, QString()}) {
            SendCoinsRecipient r = Marker();
            QVERIFY2(!GUIUtil::ParsePaymentUri(uri, &r), qPrintable(uri));
            QVERIFY(SameRecipient(r, Marker()));
        }
    }

    void writeUri_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<CAmount>("amount");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("uri");
        const QString legacy = QStringLiteral("mipcBbFg9gMiCh81Kj8tqqdgoZub1ZJRfn");
        // An amount of zero and empty texts are left out, and without items there is no question
        // mark either.
        QTest::newRow("address only") << legacy << CAmount{0} << QString() << QString() << QStringLiteral("halmiret:") + legacy;
        QTest::newRow("label and message") << legacy << CAmount{0} << QStringLiteral("l") << QStringLiteral("m")
                                           << QStringLiteral("halmiret:") + legacy + QStringLiteral("?label=l&message=m");
        // Items come in the fixed order amount, label, message, and the amount always shows eight
        // decimals: 150,000,000 units become 1.50000000.
        QTest::newRow("all items") << legacy << CAmount{150'000'000} << QStringLiteral("l") << QStringLiteral("m")
                                   << QStringLiteral("halmiret:") + legacy + QStringLiteral("?amount=1.50000000&label=l&message=m");
        // Only zero is left out, so -1 unit is written as -0.00000001, although the reader refuses
        // negative amounts.
        QTest::newRow("negative amount is written") << legacy << CAmount{-1} << QString() << QString()
                                                    << QStringLiteral("halmiret:") + legacy + QStringLiteral("?amount=-0.00000001");
        // Grouping marks between the thousands, as used for display, would make the amount
        // unreadable to the parser.
        QTest::newRow("no separators") << legacy << CAmount{20999999 * COIN} << QString() << QString()
                                       << QStringLiteral("halmiret:") + legacy + QStringLiteral("?amount=20999999.00000000");
        // The plus signs are escaped as %2B, since some readers take a bare plus for a space.
        QTest::newRow("plus signs") << legacy << CAmount{0} << QStringLiteral("C++ & 100%") << QString()
                                    << QStringLiteral("halmiret:") + legacy + QStringLiteral("?label=C%2B%2B%20%26%20100%25");
        QTest::newRow("escaped label") << legacy << CAmount{0} << QStringLiteral("Tea & cake") << QString()
                                       << QStringLiteral("halmiret:") + legacy + QStringLiteral("?label=Tea%20%26%20cake");
        // Characters outside ASCII are escaped as their UTF-8 bytes: the first takes two (C3 A9),
        // the second three (E4 B8 AD).
        QTest::newRow("non-Latin message") << legacy << CAmount{0} << QString() << QStringLiteral("\u00e9\u4e2d")
                                           << QStringLiteral("halmiret:") + legacy + QStringLiteral("?message=%C3%A9%E4%B8%AD");
        // Bech32 reads the same in all capitals as in all small letters, so the change keeps the
        // address. The legacy address above depends on case and must stay as it is.
        QTest::newRow("bech32 in capitals") << ADDRESS << CAmount{0} << QString() << QString() << QStringLiteral("halmiret:") + ADDRESS.toUpper();
        QTest::newRow("capitals stay capitals") << ADDRESS.toUpper() << CAmount{0} << QString() << QString() << QStringLiteral("halmiret:") + ADDRESS.toUpper();
        // This text is no bech32 address of the chosen network, so the writer leaves its letters
        // alone.
        QTest::newRow("other network's bech32 keeps case") << QStringLiteral("ghlm1qabc") << CAmount{0} << QString() << QString() << QStringLiteral("halmiret:ghlm1qabc");
    }

    void writeUri()
    {
        QFETCH(QString, address);
        QFETCH(CAmount, amount);
        QFETCH(QString, label);
        QFETCH(QString, message);
        QFETCH(QString, uri);
        SendCoinsRecipient r;
        r.address = address;
        r.amount = amount;
        r.label = label;
        r.message = message;
        QCOMPARE(GUIUtil::FormatPaymentUri(r), uri);

        // What the writer makes, the reader takes back (the address compared without case).
        if (amount >= 0) {
            SendCoinsRecipient back;
            QVERIFY(GUIUtil::ParsePaymentUri(uri, &back));
            // The writer may have turned the address into capitals, so both sides are lowered
            // first.
            QCOMPARE(back.address.toLower(), address.toLower());
            QCOMPARE(back.amount, amount);
            QCOMPARE(back.label, label);
            QCOMPARE(back.message, message);
        }
    }

    void openUriDialogAcceptsOnlyWhatParses()
    {
        // forPlatform() hands over a raw pointer that the caller must delete. The style is
        // declared before the dialog and so outlives it.
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform(QStringLiteral("other"))};
        OpenURIDialog dialog(style.get(), nullptr);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Open payment URI"));
        QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
        auto* edit = dialog.findChild<QValidatedLineEdit*>(QStringLiteral("uriEdit"));
        QVERIFY(edit);
        QCOMPARE(edit->placeholderText(), QStringLiteral("halmiret:"));
        // Shown with show() and not exec(), so the test keeps control; isVisible() then tells
        // whether a click on OK closed the dialog.
        dialog.show();
        QPushButton* ok = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);

        // Nothing has been typed yet: an empty field is refused, marked through its style sheet,
        // and the dialog stays open.
        ok->click();
        QVERIFY(dialog.isVisible());
        QVERIFY(!edit->styleSheet().isEmpty());

        edit->setText(QStringLiteral("not a uri"));
        // Changing the text clears the mark, so the user is not shown an error for input that has
        // not been tried yet.
        QVERIFY(edit->styleSheet().isEmpty());
        ok->click();
        QVERIFY(dialog.isVisible());
        QVERIFY(edit->styleSheet().contains(QStringLiteral("#ff0000")));

        // The address is checked later, by the handler; here only the form counts.
        const QString text = QStringLiteral("halmiret:someaddress?amount=1");
        edit->setText(text);
        ok->click();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The accepted text comes back exactly as typed, ready for the handler to parse again.
        QCOMPARE(dialog.uriText(), text);
    }

    void openUriDialogPastesAtTheCursor()
    {
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform(QStringLiteral("other"))};
        OpenURIDialog dialog(style.get(), nullptr);
        auto* edit = dialog.findChild<QValidatedLineEdit*>(QStringLiteral("uriEdit"));
        auto* paste = dialog.findChild<QToolButton*>(QStringLiteral("pasteButton"));
        QVERIFY(edit && paste);
        QCOMPARE(paste->shortcut(), QKeySequence(QStringLiteral("Alt+P")));
        QApplication::clipboard()->setText(QStringLiteral("halmiret:"));
        edit->setText(ADDRESS);
        // setText() leaves the cursor at the end, where pasting would put the scheme behind the
        // address. From position 0 the two join into a complete URI.
        edit->setCursorPosition(0);
        paste->click();
        QCOMPARE(dialog.uriText(), QStringLiteral("halmiret:") + ADDRESS);

        dialog.show();
        QDialogButtonBox* box = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QVERIFY(box);
        box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }
};

GUI_TEST_CLASS(PaymentUriTests)

#include "paymenturi_tests.moc"
