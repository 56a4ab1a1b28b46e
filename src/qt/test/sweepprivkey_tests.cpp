// The sweep dialog: the request it builds from the key box (trimmed, non-blank lines, the label
// only when given), the wallet URIs, the worker's outcomes as the status shows them, the buttons
// while sweeping and the wiping of the key box.

#include <qt/sweepprivkeydialog.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/paywallet.h>
#include <qt/test/shots.h>
#include <qt/test/timefactor.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

namespace {
// Drives a SweepPrivKeyDialog through its child widgets, which are looked up by object name, and
// checks both what reaches the fake node and what the user sees. The key and label text and the
// wallet URI are first checked as plain functions, from tables. The dialog tests then attach a
// model opened from a PayFixture, fill the key box and click. Sweep() does the clicking when a
// worker result is expected, and a direct click does it when none is. The node's answer has to be
// set before the click, because the request goes out from there.
QString SweepStatus(SweepPrivKeyDialog& dialog) { return dialog.findChild<QLabel*>("statusLabel")->text(); }
QPlainTextEdit* Keys(SweepPrivKeyDialog& dialog) { return dialog.findChild<QPlainTextEdit*>("privkeyEdit"); }
QPushButton* Button(SweepPrivKeyDialog& dialog, const char* name) { return dialog.findChild<QPushButton*>(name); }

/** Runs one sweep and waits for its result on this thread. The outcome is emitted on the sweep's
 *  own thread: a signal spy would record it there while this thread reads it, so the wait is
 *  for a queued delivery here, after the dialog's own. */
void Sweep(SweepPrivKeyDialog& dialog)
{
    bool done{false};
    QObject here;
    // `here` lives on this thread, so the queued lambda runs in this thread's event loop and
    // `done` needs no lock. Being declared after `done`, it is destroyed first, which cuts the
    // connection before the captured flag goes away.
    QObject::connect(
        &dialog, &SweepPrivKeyDialog::sweepComplete, &here, [&done] { done = true; }, Qt::QueuedConnection);
    Button(dialog, "sweepButton")->click();
    // On a timeout the macro returns from Sweep() only; the calling test goes on to its own
    // checks.
    QTRY_VERIFY_WITH_TIMEOUT(done, Stretched(5000));
    QTest::qWait(20);
}
} // namespace

// The tests that need a fixture or a dialog build them as locals, so no wallet, reply or typed key
// carries over from one to the next.
class SweepPrivKeyTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void request_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("json");
        QTest::newRow("one key") << "cKey1" << "" << R"([{"privkeys":["cKey1"]}])";
        // Six lines go in, but the empty and space-only ones vanish and the others lose their
        // surrounding blanks, leaving two keys.
        QTest::newRow("CRLF, blank and space lines") << "  cKey1\r\n\r\n   \r\ncKey2 \r\n\n" << ""
                                                     << R"([{"privkeys":["cKey1","cKey2"]}])";
        QTest::newRow("label trimmed, after the keys") << "cKey1\ncKey2" << "  savings "
                                                       << R"([{"privkeys":["cKey1","cKey2"],"label":"savings"}])";
        QTest::newRow("blank label left out") << "cKey1" << "   " << R"([{"privkeys":["cKey1"]}])";
        // With no key left the whole request is an empty array, and the label "x" is not sent on
        // its own.
        QTest::newRow("only blanks") << " \n \r\n\t" << "x" << "[]";
    }
    void request()
    {
        QFETCH(QString, keys);
        QFETCH(QString, label);
        QFETCH(QString, json);
        // Comparing the serialized text pins the order of the fields as well as their values:
        // "privkeys" comes before "label".
        QCOMPARE(QString::fromStdString(SweepRequestParams(keys, label).Serialize()), json);
    }

    // Each key is followed by a blank line, so 10000 lines must give 5000 keys. Checking the last
    // one as well as the count shows that none was cut or joined to its neighbour.
    void manyLines()
    {
        QString text;
        for (int i = 0; i < 5000; ++i) text += QStringLiteral("cKey%1\r\n\r\n").arg(i);
        const UniValue params{SweepRequestParams(text, QString())};
        QCOMPARE(params[0]["privkeys"].size(), size_t{5000});
        QCOMPARE(QString::fromStdString(params[0]["privkeys"][4999].GetValStr()), QStringLiteral("cKey4999"));
    }

    void uris_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("uri");
        QTest::newRow("default wallet") << "" << "/wallet/";
        QTest::newRow("unreserved kept") << "a-b.c_d~9" << "/wallet/a-b.c_d~9";
        // The slash is escaped too, so that a wallet name stays a single path segment.
        QTest::newRow("blank and slash") << "my wallet/x" << "/wallet/my%20wallet%2Fx";
        // The accented letter is the two UTF-8 bytes C3 A9, and each is escaped by itself.
        QTest::newRow("non-ASCII as UTF-8") << QString::fromUtf8("Spar\xc3\xa9") << "/wallet/Spar%C3%A9";
    }
    void uris()
    {
        QFETCH(QString, name);
        QFETCH(QString, uri);
        QCOMPARE(QString::fromStdString(SweepWalletUri(name)), uri);
    }

    void form()
    {
        SweepPrivKeyDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Sweep Private Key"));
        QVERIFY2(LayoutMisfit(dialog).isEmpty(), qPrintable(LayoutMisfit(dialog)));
        // With undo enabled the document would keep earlier text, and so the keys, in its undo
        // stack.
        QVERIFY(!Keys(dialog)->document()->isUndoRedoEnabled());
        QCOMPARE(Keys(dialog)->placeholderText(), QStringLiteral("Enter WIF private keys, one per line"));
        // Without a model Sweep does nothing.
        Keys(dialog)->setPlainText("cKey1");
        Button(dialog, "sweepButton")->click();
        QCOMPARE(SweepStatus(dialog), QString());
    }

    // `kind` selects how outcomes() prepares the node. Kind 2 has no branch there: the fixture's
    // node is left as it comes, and its own behaviour gives the generic failure.
    void outcomes_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("keys_kept");
        QTest::newRow("JSON error with message") << 0 << "Error: No value to sweep" << true;
        QTest::newRow("JSON error without string message") << 1 << "Error: Sweep failed" << true;
        QTest::newRow("other exception") << 2 << "Error: Sweep failed" << true;
        QTest::newRow("reply not a string") << 3 << "Error: Sweep failed" << true;
        QTest::newRow("success") << 4 << "" << false;
    }
    void outcomes()
    {
        QFETCH(int, kind);
        QFETCH(QString, status);
        QFETCH(bool, keys_kept);
        PayFixture fixture;
        if (kind == 0) {
            UniValue error{UniValue::VOBJ};
            error.AppendField("code", -4);
            error.AppendField("message", "No value to sweep");
            fixture.node.m_rpc_throw = error;
        } else if (kind == 1) {
            UniValue error{UniValue::VOBJ};
            error.AppendField("code", -4);
            // A number in place of the text: the dialog must fall back to its general message
            // instead of failing on the type.
            error.AppendField("message", 7);
            fixture.node.m_rpc_throw = error;
        } else if (kind == 3) {
            fixture.node.m_rpc_reply = UniValue{UniValue::VOBJ};
        } else if (kind == 4) {
            // A transaction ID is 64 hex digits, so this reply has the form of a real one.
            fixture.node.m_rpc_reply = UniValue{std::string(64, 'a')};
        }
        WalletModel& model{fixture.Open()};
        SweepPrivKeyDialog dialog;
        dialog.attachModel(&model);
        Keys(dialog)->setPlainText("cKey1\n");
        dialog.findChild<QLineEdit*>("labelEdit")->setText("swept");
        ModalCloser closer;
        // Set up before the click, so the OK press is already arranged whenever the success box
        // opens.
        if (kind == 4) closer.ThenPressInBox(QMessageBox::Ok);
        Sweep(dialog);
        if (kind == 4) {
            QTRY_VERIFY(closer.Done());
            QCOMPARE(closer.Boxes().front().title, QStringLiteral("Sweep Successful"));
            QCOMPARE(closer.Boxes().front().text, "Coins swept successfully.\n\nTransaction ID:\n" + QString(64, 'a'));
        }
        QCOMPARE(SweepStatus(dialog), status);
        // Checks both directions: after a failure the text must be exactly as typed, after a
        // success it must have changed.
        QCOMPARE(Keys(dialog)->toPlainText() == QStringLiteral("cKey1\n"), keys_kept);
        QVERIFY(Button(dialog, "sweepButton")->isEnabled());
        QVERIFY(Button(dialog, "closeButton")->isEnabled());
        // Exactly one request, and a failed comparison leaves the test here, before front() could
        // be called on an empty list.
        QCOMPARE(fixture.node.m_rpc_calls.size(), size_t{1});
        const auto& [command, params, uri] = fixture.node.m_rpc_calls.front();
        QCOMPARE(command, std::string{"sweepprivkeys"});
        QCOMPARE(params, std::string{R"([{"privkeys":["cKey1"],"label":"swept"}])"});
        QCOMPARE(uri, std::string{"/wallet/fake"});
    }

    // Clicks directly and not through Sweep(), which would wait for a completion that is not
    // expected when no request is made.
    void emptyKeysAsk()
    {
        PayFixture fixture;
        WalletModel& model{fixture.Open()};
        SweepPrivKeyDialog dialog;
        dialog.attachModel(&model);
        Keys(dialog)->setPlainText("  \n\r\n ");
        Button(dialog, "sweepButton")->click();
        QCOMPARE(SweepStatus(dialog), QStringLiteral("Please enter at least one private key."));
        QVERIFY(fixture.node.m_rpc_calls.empty());
    }

    void walletSelector()
    {
        PayFixture fixture;
        WalletModel& model{fixture.Open()};
        {
            SweepPrivKeyDialog dialog;
            dialog.attachModel(&model);
            // The dialog is never shown, so isVisible() would be false in both cases; isHidden()
            // tells whether the selector itself was hidden.
            QVERIFY(dialog.findChild<QComboBox*>("walletSelector")->isHidden());
            QCOMPARE(dialog.findChild<QComboBox*>("walletSelector")->currentData().toString(), QStringLiteral("fake"));
        }
        // Changed between two dialogs, so that the second attachModel() meets three wallets where
        // the first met one.
        fixture.node.loader().m_wallet_count = 3;
        SweepPrivKeyDialog dialog;
        dialog.attachModel(&model);
        QVERIFY(!dialog.findChild<QComboBox*>("walletSelector")->isHidden());
        QCOMPARE(dialog.findChild<QComboBox*>("walletSelector")->count(), 3);
    }

    void wipedOnClose()
    {
        SweepPrivKeyDialog dialog;
        // Ten characters, the length of the run of NULs expected below.
        Keys(dialog)->setPlainText("cSecretKey");
        QTextDocument* document{Keys(dialog)->document()};
        QStringList seen;
        // Records the text at each change, since the final empty box alone would not show that the
        // overwrite came first.
        const auto watch{connect(document, &QTextDocument::contentsChanged, this, [&] { seen << document->toPlainText(); })};
        dialog.reject();
        // Later changes must not reach the lambda, which holds references to locals of this test.
        disconnect(watch);
        // The text was replaced by NULs of the same length before it was emptied.
        QCOMPARE(seen, (QStringList{QString(10, QChar(0)), QString()}));
        QCOMPARE(Keys(dialog)->toPlainText(), QString());
        QVERIFY(!document->isUndoAvailable());
        QCOMPARE(dialog.findChild<QLineEdit*>("labelEdit")->text(), QString());
    }

    void shots()
    {
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS not set");
        PayFixture fixture;
        // More than one wallet, so that the picture includes the wallet selector.
        fixture.node.loader().m_wallet_count = 2;
        WalletModel& model{fixture.Open()};
        SweepPrivKeyDialog dialog;
        dialog.attachModel(&model);
        Keys(dialog)->setPlainText("cKey1\ncKey2");
        SaveShot(dialog, "sweepprivkeydialog");
    }
};

GUI_TEST_CLASS(SweepPrivKeyTests)

#include "sweepprivkey_tests.moc"
