// The new-wallet dialog: the four check-box rules, chained, with and without an external
// signer, what a signer presets, when OK is enabled (the user's last edit of the name, or a
// signer), the name returned untrimmed, and the fixed descriptor option.

#include <qt/createwalletdialog.h>
#include <qt/test/guitests.h>
#include <qt/test/shots.h>

#include <interfaces/node.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace {

// Each test drives a real CreateWalletDialog through its child widgets, found by object name, and
// compares what the accessors and the widgets report after each step. State folds the four options
// into one short string, so a chain of clicks can be written as a table of expected strings.
// Signers reach the dialog as FakeSigner objects through setExternalSigners, which comes before
// the first click or keystroke because it settles the boxes and the name that the later steps
// start from.
class FakeSigner : public interfaces::ExternalSigner
{
public:
    explicit FakeSigner(std::string name) : m_name{std::move(name)} {}
    std::string getName() override { return m_name; }

private:
    std::string m_name;
};

// Keeps the order given, which matters because the dialog takes its name text from the first
// signer. An empty list means that no signer is present.
std::vector<std::unique_ptr<interfaces::ExternalSigner>> Signers(std::vector<std::string> names)
{
    std::vector<std::unique_ptr<interfaces::ExternalSigner>> out;
    for (auto& name : names) out.push_back(std::make_unique<FakeSigner>(name));
    return out;
}

// The name must match an object name in the dialog: findChild gives null otherwise, and the
// callers use the result at once.
QCheckBox* Box(CreateWalletDialog& dialog, const char* name) { return dialog.findChild<QCheckBox*>(name); }
QLineEdit* Name(CreateWalletDialog& dialog) { return dialog.findChild<QLineEdit*>("wallet_name_line_edit"); }
QPushButton* Ok(CreateWalletDialog& dialog) { return dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok); }

/** The four options as "e p b s": upper case when checked (read through the accessors), "!"
 *  after a disabled one. */
QString State(CreateWalletDialog& dialog)
{
    // The check mark comes from the dialog's accessor but the enabled flag from the widget, so
    // both views are tested together. With encryption on and no signer the four parts join to "E
    // p! b s!": encryption checked, private keys and signer disabled, blank still free.
    const auto one{[&](char letter, bool checked, const char* box) {
        QString s(QChar(checked ? QChar(letter).toUpper() : QChar(letter)));
        if (!Box(dialog, box)->isEnabled()) s += '!';
        return s;
    }};
    return QStringList{one('e', dialog.encryptWalletChecked(), "encrypt_wallet_checkbox"),
                       one('p', dialog.disablePrivateKeysChecked(), "disable_privkeys_checkbox"),
                       one('b', dialog.blankWalletChecked(), "blank_wallet_checkbox"),
                       one('s', dialog.externalSignerChecked(), "external_signer_checkbox")}
        .join(' ');
}

} // namespace

class CreateWalletDialogTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each case gets a fresh dialog, but the clicks within a case build on each other: a click
    // starts from the state that the one before it left.
    void checkBoxRules()
    {
        struct Click {
            const char* box;
            QString state;
        };
        struct Case {
            const char* name;
            std::vector<std::string> signers;
            QString initial;
            std::vector<Click> clicks;
        };
        const char* E{"encrypt_wallet_checkbox"};
        const char* P{"disable_privkeys_checkbox"};
        const char* B{"blank_wallet_checkbox"};
        const char* S{"external_signer_checkbox"};
        // In the fourth case encryption disables "p", and checking blank leaves it so. Unchecking
        // blank then enables "p" although encryption is still on, so the next click can check it,
        // which clears and disables "e" and disables "b".
        const std::vector<Case> cases{
            {"encrypt, no signer", {}, "e p b s!", {{E, "E p! b s!"}, {E, "e p b s!"}}},
            {"private keys off, no signer", {}, "e p b s!", {{P, "e! P b! s!"}, {P, "e p b s!"}}},
            {"blank, no signer", {}, "e p b s!", {{B, "e p! B s!"}, {B, "e p b s!"}}},
            {"blank releases private keys under encryption; checking them drops encryption", {}, "e p b s!",
             {{E, "E p! b s!"}, {B, "E p! B s!"}, {B, "E p b s!"}, {P, "e! P b! s!"}, {P, "e p b s!"}}},
            {"disabled boxes take no click", {}, "e p b s!", {{S, "e p b s!"}, {E, "E p! b s!"}, {P, "E p! b s!"}}},
            {"one signer", {"Ledger Nano"}, "e! P! b! S",
             {{S, "e p b s"}, {E, "E p! b s!"}, {E, "e p b s"}, {S, "e! P! b! S"}, {S, "e p b s"}}},
            // The blank option's rule, run when the signer unchecks it, must not leave "Disable
            // Private Keys" open to the user.
            {"signer after blank", {"Ledger Nano"}, "e! P! b! S",
             {{S, "e p b s"}, {B, "e p! B s"}, {S, "e! P! b! S"}, {P, "e! P! b! S"}, {S, "e p b s"}}},
            {"several signers", {"first", "second"}, "e! P! b! S", {{S, "e p b s"}}},
        };
        for (const auto& c : cases) {
            CreateWalletDialog dialog(nullptr);
            // The signer box starts enabled and is only disabled by setExternalSigners with an
            // empty list, hence "e p b s" here but "s!" in the initial state of the cases without
            // a signer.
            QVERIFY2(State(dialog) == "e p b s", c.name);
            dialog.setExternalSigners(Signers(c.signers));
            QVERIFY2(State(dialog) == c.initial, qPrintable(QString(c.name) + ": " + State(dialog)));
            QVERIFY2(Name(dialog)->text() == QString::fromStdString(c.signers.empty() ? "" : c.signers.front()), c.name);
            for (const auto& click : c.clicks) {
                // click() does nothing on a disabled button, so such a step must repeat the
                // previous state. On an enabled box the toggle and its slots run before click()
                // returns, so the state can be read straight away.
                Box(dialog, click.box)->click();
                QVERIFY2(State(dialog) == click.state, qPrintable(QString(c.name) + ": " + click.box + " gave " + State(dialog)));
                QVERIFY2(dialog.descriptorWalletChecked(), c.name);
            }
            // Leaving the signer option keeps the signer's name.
            QVERIFY2(Name(dialog)->text() == QString::fromStdString(c.signers.empty() ? "" : c.signers.front()), c.name);
        }
    }

    // The steps on the first dialog depend on their order, since OK reflects the latest edit and
    // each check starts from the text left by the one before.
    void okFollowsTheUsersEditsOfTheName()
    {
        CreateWalletDialog dialog(nullptr);
        QCOMPARE(Ok(dialog)->text(), QString("Create"));
        QVERIFY(!Ok(dialog)->isEnabled());
        auto* descriptor{Box(dialog, "descriptor_checkbox")};
        // isHidden() is true only for a widget hidden explicitly, so it tells something even
        // before the dialog is shown, when isVisible() would be false for every child.
        QVERIFY(descriptor->isHidden() && descriptor->isChecked() && !descriptor->isEnabled());
        dialog.setExternalSigners({});
        dialog.show();
        // Focus is settled while the dialog is shown and activated, so the check that the name
        // field has it must follow this wait.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QCOMPARE(dialog.focusWidget(), static_cast<QWidget*>(Name(dialog)));

        // Two spaces are enough to enable OK: the text only has to be non-empty, and it is not
        // trimmed first.
        QTest::keyClicks(Name(dialog), "  ");
        QVERIFY(Ok(dialog)->isEnabled());
        QCOMPARE(dialog.walletNameText(), QString("  "));
        QTest::keyClick(Name(dialog), Qt::Key_Backspace);
        QTest::keyClick(Name(dialog), Qt::Key_Backspace);
        QVERIFY(!Ok(dialog)->isEnabled());
        // Text set from code is no edit of the user's.
        Name(dialog)->setText("from code");
        QVERIFY(!Ok(dialog)->isEnabled());
        // setText leaves the cursor at the end, so the keys are appended. The edit is judged on
        // the whole text, and the trailing space stays in the returned name.
        QTest::keyClicks(Name(dialog), " wallet ");
        QVERIFY(Ok(dialog)->isEnabled());
        QCOMPARE(dialog.walletNameText(), QString("from code wallet "));

        // A signer enables OK even with an empty name, until the user edits the name.
        CreateWalletDialog signed_dialog(nullptr);
        signed_dialog.setExternalSigners(Signers({""}));
        QVERIFY(Ok(signed_dialog)->isEnabled());
        QCOMPARE(signed_dialog.walletNameText(), QString());
        // Typing "x" and deleting it brings back the same empty name as before, yet OK is now
        // disabled: after an edit the name decides and the signer no longer counts.
        QTest::keyClicks(Name(signed_dialog), "x");
        QTest::keyClick(Name(signed_dialog), Qt::Key_Backspace);
        QVERIFY(!Ok(signed_dialog)->isEnabled());

        // Non-ASCII signer names arrive as UTF-8.
        CreateWalletDialog named(nullptr);
        // The two escaped bytes form one character, so seven bytes must become six characters;
        // reading them as Latin-1 would give seven.
        named.setExternalSigners(Signers({"Tr\xc3\xa9zor"}));
        QCOMPARE(named.walletNameText(), QString::fromUtf8("Tr\xc3\xa9zor"));
    }

    void screenshots()
    {
        // QSKIP leaves the method, so no dialog is built unless a target folder is set.
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS not set");
        CreateWalletDialog plain(nullptr);
        plain.setExternalSigners({});
        SaveShot(plain, "createwallet");
        CreateWalletDialog with_signer(nullptr);
        with_signer.setExternalSigners(Signers({"Ledger Nano"}));
        SaveShot(with_signer, "createwallet_signer");
    }
};

GUI_TEST_CLASS(CreateWalletDialogTests)

#include "createwalletdialog_tests.moc"
