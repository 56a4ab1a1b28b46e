// The payment request dialog: the title, which lines the info view shows for each kind of
// request, wallet texts with markup shown as text, the amount line following the display unit,
// the copy buttons, the signer button, the hidden QR area, and closing with Ctrl+W.

#include <qt/guiutil_uri.h>
#include <qt/receiverequestdialog.h>
#include <qt/test/guitests.h>
#include <qt/test/receivingwallet.h>
#include <qt/vorlaneunits.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <memory>
#include <vector>

namespace {

QString Address()
{
    uint160 h;
    // One set byte is enough for a fixed address: every call gives the same one, so expected lines
    // and links can be built from it.
    h.data()[0] = 42;
    return QString::fromStdString(DestinationToAddress(WitnessV0KeyHash{h}));
}

SendCoinsRecipient Request(const QString& label, CAmount amount, const QString& message)
{
    // An amount of 0 and empty texts stand for fields that were not given, and the dialog leaves
    // their lines out.
    SendCoinsRecipient r;
    r.address = Address();
    r.label = label;
    r.amount = amount;
    r.message = message;
    return r;
}

/** The info view's lines as the user reads them. */
QStringList ShownLines(const ReceiveRequestDialog& dialog)
{
    // The HTML is rendered before it is compared, so markup from a wallet text that was not
    // escaped would be applied and vanish: "<b>x</b>" would read as "x" and the comparison would
    // fail.
    QTextDocument document;
    document.setHtml(dialog.infoHtml());
    // Qt may give a line break inside a paragraph as U+2028 and the end of a paragraph as a
    // newline, so both end a line here.
    QStringList lines = document.toPlainText().split(QRegularExpression("[\\n\\x{2028}]"));
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty()) lines.removeLast();
    for (QString& line : lines) line = line.trimmed();
    return lines;
}

/** Whether the last character of the first `text` in the info view is bold. */
bool IsBold(const ReceiveRequestDialog& dialog, const QString& text)
{
    QTextDocument document;
    document.setHtml(dialog.infoHtml());
    // The cursor stands at the end of the match, and charFormat() describes the character before
    // it, hence the last one. A text that is not found counts as not bold, so a "not bold" check
    // means something only after ShownLines() has shown that the text is there.
    const QTextCursor found = document.find(text);
    return !found.isNull() && found.charFormat().fontWeight() > QFont::Normal;
}

} // namespace

// Unless a test needs it on screen, the dialog is never shown, and its state is read from
// infoHtml() and from the widgets' own flags.
class ReceiveRequestDialogTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The address helper needs a chain to encode for, so this must come before any test.
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    void showsTheLinesOfTheRequest()
    {
        const QString uri_base = "halmiret:" + Address().toUpper();
        struct Case {
            const char* name;
            SendCoinsRecipient request;
            std::string wallet_name;
            QString title;
            QStringList lines;
        };
        // The cases cover the lines that may be missing: an empty wallet name drops the wallet
        // line, and a zero amount or an empty text drops its own line and its part of the link. In
        // the link "&" within a label becomes %26, as a bare one would start the next parameter.
        // The title falls back to the address when there is no label.
        const std::vector<Case> cases{
            {"bare", Request("", 0, ""), "fake", "Request payment to " + Address(),
             {"Payment information", "URI: " + uri_base, "Address: " + Address(), "Wallet: fake"}},
            {"default wallet", Request("", 0, ""), "", "Request payment to " + Address(),
             {"Payment information", "URI: " + uri_base, "Address: " + Address()}},
            {"everything", Request("rent", 150'000'000, "for May"), "fake", "Request payment to rent",
             {"Payment information", "URI: " + uri_base + "?amount=1.50000000&label=rent&message=for%20May", "Address: " + Address(),
              "Amount: 1.50000000 " + VorlaneUnits::shortName(VorlaneUnit::COIN), "Label: rent", "Message: for May", "Wallet: fake"}},
            // Wallet texts are plain text: markup in them is shown, not applied.
            {"markup", Request("<b>x</b> & y", 0, "<i>m</i>"), "<w>", "Request payment to <b>x</b> & y",
             {"Payment information", "URI: " + uri_base + "?label=%3Cb%3Ex%3C%2Fb%3E%20%26%20y&message=%3Ci%3Em%3C%2Fi%3E",
              "Address: " + Address(), "Label: <b>x</b> & y", "Message: <i>m</i>", "Wallet: <w>"}},
        };
        for (const Case& c : cases) {
            ReceivingFixture f;
            // Set before Open(), so that the name is in place when the dialog reads it.
            f.wallet->m_name = c.wallet_name;
            ReceiveRequestDialog dialog;
            dialog.attachModel(&f.Open());
            dialog.showRequest(c.request);
            QCOMPARE(dialog.windowTitle(), c.title);
            QCOMPARE(ShownLines(dialog), c.lines);
            // The header and the captions up to their colon are bold, the values are not.
            QVERIFY2(IsBold(dialog, "Payment information"), c.name);
            // The two checks fix where the bold part ends: the "s" of the caption is bold and the
            // colon after it is not.
            QVERIFY2(IsBold(dialog, "Address"), c.name);
            QVERIFY2(!IsBold(dialog, "Address:"), c.name);
            QVERIFY2(!IsBold(dialog, c.request.address), c.name);
            // The dialog was never shown, so isVisible() would be false for every child.
            // isVisibleTo() tells whether the widget would appear once the dialog does.
            QVERIFY(!dialog.findChild<QWidget*>("qr_code")->isVisibleTo(&dialog));
            QVERIFY(!dialog.findChild<QWidget*>("btnSaveAs")->isVisibleTo(&dialog));
            QVERIFY(!dialog.findChild<QWidget*>("btnVerify")->isVisibleTo(&dialog));
        }
    }

    void amountLineFollowsTheDisplayUnit()
    {
        ReceivingFixture f;
        ReceiveRequestDialog dialog;
        dialog.attachModel(&f.Open());
        dialog.showRequest(Request("", 123'456'789, ""));
        const QString coin_line = "Amount: 1.23456789 " + VorlaneUnits::shortName(VorlaneUnit::COIN);
        QVERIFY(ShownLines(dialog).contains(coin_line));
        // showRequest() is not called again: the dialog must redraw the amount by itself when the
        // option changes.
        f.options.setDisplayUnit(QVariant::fromValue(VorlaneUnit::TOKEN));
        const QStringList lines = ShownLines(dialog);
        QVERIFY2(!lines.contains(coin_line), qPrintable(lines.join('|')));
        // In the smallest unit 123,456,789 is shown with grouped digits. The dots match any one
        // character, so the check does not depend on which separator is used.
        QVERIFY2(lines.filter(QRegularExpression("^Amount: 123.456.789 ")).size() == 1, qPrintable(lines.join('|')));
        f.options.setDisplayUnit(QVariant::fromValue(VorlaneUnit::COIN));
    }

    void copyButtonsGiveTheLinkAndTheAddress()
    {
        ReceivingFixture f;
        ReceiveRequestDialog dialog;
        dialog.attachModel(&f.Open());
        // The "&" in the label and the space in the message need escaping in the link, and the
        // link's own "&" between parameters needs it once more in the HTML.
        const SendCoinsRecipient request = Request("a&b", 5, "x y");
        dialog.showRequest(request);
        const QRegularExpressionMatch link = QRegularExpression("href=\"([^\"]*)\"").match(dialog.infoHtml());
        QVERIFY(link.hasMatch());

        dialog.findChild<QPushButton*>("btnCopyURI")->click();
        QCOMPARE(QApplication::clipboard()->text(), GUIUtil::FormatPaymentUri(request));
        QTextDocument unescape;
        // Rendering the captured href as HTML turns "&amp;" back into "&", so the link a user
        // would click and the copied text can be compared directly.
        unescape.setHtml(link.captured(1));
        QCOMPARE(QApplication::clipboard()->text(), unescape.toPlainText());
        dialog.findChild<QPushButton*>("btnCopyAddress")->click();
        QCOMPARE(QApplication::clipboard()->text(), Address());
    }

    void verifyButtonOnlyWithAnExternalSigner()
    {
        ReceivingFixture f;
        // The signer flag is set before the dialog gets its model. Saving stays hidden either way,
        // since there is no image to save.
        f.wallet->m_external_signer = true;
        ReceiveRequestDialog dialog;
        dialog.attachModel(&f.Open());
        dialog.showRequest(Request("", 0, ""));
        QVERIFY(dialog.findChild<QWidget*>("btnVerify")->isVisibleTo(&dialog));
        QVERIFY(!dialog.findChild<QWidget*>("btnSaveAs")->isVisibleTo(&dialog));
    }

    void closingFreesTheDialog()
    {
        ReceivingFixture f;
        f.Open();
        for (const int how : {0, 1, 2}) {
            // On the heap because the dialog deletes itself on closing, which would be fatal for
            // one on the stack. QPointer turns null when that happens, so the loop can watch for
            // it without touching freed memory.
            QPointer<ReceiveRequestDialog> dialog = new ReceiveRequestDialog;
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->attachModel(&f.model());
            dialog->showRequest(Request("", 0, ""));
            dialog->show();
            // The keys below are sent to a window that is really up, as the shortcut for Ctrl+W
            // needs an active one.
            QVERIFY(QTest::qWaitForWindowExposed(dialog.data()));
            if (how == 0) QTest::keyClick(dialog.data(), Qt::Key_W, Qt::ControlModifier);
            if (how == 1) QTest::keyClick(dialog.data(), Qt::Key_Escape);
            if (how == 2) dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
            // The deletion may wait for the event loop, so this retries while processing events.
            QTRY_VERIFY(dialog.isNull());
        }
    }
};

GUI_TEST_CLASS(ReceiveRequestDialogTests)
#include "receiverequestdialog_tests.moc"
