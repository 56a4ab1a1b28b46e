// The passphrase dialog over a wallet model on a fake wallet: the mode table (fields, titles,
// texts, when OK is enabled, the 1024-character fields), every flow through its message boxes
// with the outcome for the dialog, the wallet and the result target, the fields empty after
// every OK that reached the flows, and the Caps Lock warning. Over a real wallet whose disk
// fails, a refused encryption names the file and the disk's reason.

#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/shots.h>
#include <qt/test/walletloadernode.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>

#include <test/util/sqlite_fault_vfs.h>
#include <wallet/walletdb_records.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** A fake wallet whose encryption can fail with a reason and whose unlock can raise a runtime
 *  error. */
class PassphraseWallet : public FakeWallet
{
public:
    // While this is empty, encryption goes through to FakeWallet. Once set, the call is refused
    // before the base class runs, so the fake stays unencrypted.
    std::string m_encrypt_error;
    std::string m_unlock_error;

    util::Result<void> encryptWithPassphrase(const SecureString& passphrase) override
    {
        if (!m_encrypt_error.empty()) return util::Error{Untranslated(m_encrypt_error)};
        return FakeWallet::encryptWithPassphrase(passphrase);
    }
    bool unlockWithPassphrase(const SecureString& passphrase) override
    {
        // The throw comes before the base call, so a wallet set up to fail this way never gets as
        // far as checking the passphrase.
        if (!m_unlock_error.empty()) throw std::runtime_error(m_unlock_error);
        return FakeWallet::unlockWithPassphrase(passphrase);
    }
};

// Puts a PassphraseWallet in the place of the fixture's own fake. Ownership goes to f.owned, while
// wallet is a plain observing pointer that tests use to set errors and read the wallet's state
// after the dialog has run.
struct PassphraseFixture {
    WalletModelFixture f;
    PassphraseWallet* wallet;
    PassphraseFixture()
    {
        auto owned{std::make_unique<PassphraseWallet>()};
        // The raw pointer has to be taken before the move, which leaves the local unique_ptr null.
        wallet = owned.get();
        f.owned = std::move(owned);
        // The fixture's own pointer must follow the swap, or it would still name the wallet that
        // f.owned has just replaced.
        f.wallet = wallet;
    }
};

// Here n counts from 1, matching the object names passEdit1 to passEdit3. findChild returns null
// for an unknown name and the callers dereference the result unchecked, so renaming a widget
// crashes these tests instead of failing them.
QLineEdit* Field(AskPassphraseDialog& dialog, int n) { return dialog.findChild<QLineEdit*>(QString("passEdit%1").arg(n)); }
QPushButton* OkButton(AskPassphraseDialog& dialog)
{
    return dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
}
QString CapsText(AskPassphraseDialog& dialog) { return dialog.findChild<QLabel*>("capsLabel")->text(); }

/** What a label in Qt's automatic text format shows of `text`: its markup rendered, if Qt takes
 *  it for rich text, else the text as it is. */
QString Shown(const QString& text)
{
    // An escaped reason comes back as the original text, while an unescaped one does not:
    // "a<b>&amp;c" taken as rich text would read "a&c". Comparing the rendered form with the raw
    // reason therefore catches a dialog that lets markup in the reason take effect.
    return Qt::mightBeRichText(text) ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
}

/** Fills both new-passphrase fields of an encryption dialog, accepts it, continues past the
 *  confirmation and presses OK in the box that follows; the boxes seen. */
std::vector<ModalCloser::Box> EncryptThroughTheDialog(WalletModel& model, const QString& passphrase)
{
    AskPassphraseDialog dialog(AskPassphraseDialog::EncryptWallet, nullptr);
    dialog.setModel(&model);
    dialog.show();
    Field(dialog, 2)->setText(passphrase);
    Field(dialog, 3)->setText(passphrase);
    ModalCloser closer;
    // The presses are queued before accept(), because the message boxes are modal and accept()
    // does not return until they have been answered. The order of the calls is the order in which
    // the boxes are expected.
    closer.ThenPressInBox(QMessageBox::Yes).ThenPressInBox(QMessageBox::Ok);
    dialog.accept();
    // An empty result means that the expected presses were not all made. The caller checks the
    // size before it indexes, so this ends as a failed check and not as an out-of-range access.
    if (!closer.Done()) return {};
    return closer.Boxes();
}

/** A QString holding exactly these UTF-8 bytes (a zero byte included). */
QString FromBytes(const std::string& bytes) { return QString::fromUtf8(bytes.data(), int(bytes.size())); }

// These constants are compared with the box texts by plain equality, so a change of wording,
// punctuation or markup in the dialog has to be repeated here.
const QString MISMATCH{"The supplied passphrases do not match."};
const QString INCORRECT{"The passphrase entered for the wallet decryption was incorrect."};
const QString UNLOCK_NULL{
    "The passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase "
    "was set with a version of this software prior to 25.0, please try again with only the characters up to — but not including — "
    "the first null character. If this is successful, please set a new passphrase to avoid this issue in the future."};
const QString CHANGE_NULL{
    "The old passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the "
    "passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not "
    "including — the first null character."};
const QString REMINDER{"Remember that encrypting your wallet cannot fully protect your vorlanes from being stolen by malware infecting your computer."};
const QString CONFIRM{"Warning: If you encrypt your wallet and lose your passphrase, you will <b>LOSE ALL OF YOUR VORLANES</b>!<br><br>Are you sure you wish to encrypt your wallet?"};

} // namespace

class AskPassphraseDialogTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void modeTable()
    {
        struct Case {
            AskPassphraseDialog::Mode mode;
            QString title;
            // Indexed by field number minus one, like ok_after: shown[0] belongs to passEdit1.
            bool shown[3];
            QString warning_start;
            // OK after filling fields 1, 2 and 3 in turn.
            bool ok_after[3];
        };
        // The fields are filled cumulatively, hidden ones included. For EncryptWallet, text in the
        // hidden field 1 leaves OK off, field 2 alone is not enough, and field 3 turns it on. The
        // two unlock modes look at field 1 only, so OK is on from the first step.
        const std::vector<Case> cases{
            {AskPassphraseDialog::EncryptWallet, "Encrypt wallet", {false, true, true}, "Enter the new passphrase for the wallet.<br/>",
             {false, false, true}},
            {AskPassphraseDialog::UnlockWallet, "Unlock wallet", {true, false, false},
             "This operation needs your wallet passphrase to unlock the wallet.", {true, true, true}},
            {AskPassphraseDialog::ChangePassphrase, "Change passphrase", {true, true, true},
             "Enter the old passphrase and new passphrase for the wallet.", {false, false, true}},
            {AskPassphraseDialog::UnlockForMigration, "Unlock wallet", {true, false, false},
             "This operation needs your wallet passphrase to unlock the wallet.", {true, true, true}},
        };
        for (const auto& c : cases) {
            AskPassphraseDialog dialog(c.mode, nullptr);
            // The mode's number serves as the failure message, since one loop body checks all the
            // modes.
            const QByteArray name{QByteArray::number(int(c.mode))};
            QVERIFY2(dialog.windowTitle() == c.title, name);
            QVERIFY2(dialog.findChild<QLabel*>("warningLabel")->text().startsWith(c.warning_start), name);
            QVERIFY2(!OkButton(dialog)->isEnabled(), name);
            for (int n = 1; n <= 3; ++n) {
                // isHidden() reports the explicit hide even though this dialog is never shown.
                // isVisible() would be false for every field here and prove nothing.
                QVERIFY2(Field(dialog, n)->isHidden() == !c.shown[n - 1], name);
                QVERIFY2(dialog.findChild<QLabel*>(QString("passLabel%1").arg(n))->isHidden() == !c.shown[n - 1], name);
                QVERIFY2(Field(dialog, n)->echoMode() == QLineEdit::Password, name);
            }
            for (int n = 1; n <= 3; ++n) {
                Field(dialog, n)->setText("x");
                QVERIFY2(OkButton(dialog)->isEnabled() == c.ok_after[n - 1], name);
            }
            // Emptying the third field must turn OK off again where a new passphrase is required,
            // and must make no difference to the unlock modes, whose field 1 still holds text.
            Field(dialog, 3)->clear();
            QVERIFY2(OkButton(dialog)->isEnabled() == (c.mode == AskPassphraseDialog::UnlockWallet || c.mode == AskPassphraseDialog::UnlockForMigration), name);
        }

        AskPassphraseDialog dialog(AskPassphraseDialog::ChangePassphrase, nullptr);
        for (int n = 1; n <= 3; ++n) {
            // setText() cuts its input at the field's maximum length, so 2000 characters come back
            // as 1024.
            Field(dialog, n)->setText(QString(2000, 'x'));
            QCOMPARE(Field(dialog, n)->text().size(), 1024);
        }
        auto* show{dialog.findChild<QCheckBox*>("toggleShowPasswordButton")};
        // The check box must switch all three fields together, and unchecking it must mask them
        // again.
        show->setChecked(true);
        for (int n = 1; n <= 3; ++n) QCOMPARE(Field(dialog, n)->echoMode(), QLineEdit::Normal);
        show->setChecked(false);
        for (int n = 1; n <= 3; ++n) QCOMPARE(Field(dialog, n)->echoMode(), QLineEdit::Password);
    }

    void flows()
    {
        using Button = QMessageBox::StandardButton;
        struct Box {
            Button press;
            QString title;
            QString text;
            // As the user reads it: markup rendered.
            QString informative{};
        };
        // Open means that accept() returned without the dialog finishing, so the user can try
        // again. The other two are the result codes carried by the finished signal.
        enum class End { Open, Accepted, Rejected };
        // The rows below fill this struct by position, so reordering or inserting members silently
        // shifts values. The members with defaults come last; rows that need one of them are built
        // as a named Case and have it assigned before being added.
        struct Case {
            const char* name;
            AskPassphraseDialog::Mode mode;
            // Whether the dialog is given the wallet model. Without one, a row can only have an
            // effect through the target.
            bool model;
            // Whether the dialog is given a string to write the passphrase into. That string
            // starts as "untouched", so a write can be told from no write.
            bool target;
            QString fields[3];
            std::vector<Box> boxes;
            End end;
            // The wallet's passphrase afterwards (empty: not encrypted) and the target's content.
            std::string wallet_passphrase;
            // Left as nullopt in rows that pass no target; the final check then expects the
            // initial "untouched".
            std::optional<std::string> target_after;
            std::string encrypt_error{};
            std::string unlock_error{};
            // Compared only for modes other than EncryptWallet; the check at the end of the loop
            // ignores it for encryption.
            bool locked_after{true};
            std::string change_write_error{};
        };
        const std::string PASS{"pass"};
        // U+00E4 takes two bytes in UTF-8, C3 A4, so 1024 characters fill the field exactly and
        // become 2048 bytes. A conversion that cut the passphrase at 1024 bytes would fail the
        // unlock row that uses this.
        const QString long_pass(1024, QChar(0xe4));
        std::string long_bytes;
        for (int i = 0; i < 1024; ++i) long_bytes += "\xc3\xa4";
        const Box confirm_continue{QMessageBox::Yes, "Confirm wallet encryption", CONFIRM};
        const Box confirm_back{QMessageBox::Cancel, "Confirm wallet encryption", CONFIRM};
        const QString about_to{"<qt>Your wallet is about to be encrypted. " + REMINDER + " Are you sure you wish to encrypt your wallet?</b></qt>"};

        std::vector<Case> cases;
        // The test calls accept() directly, so this path is reached although an empty field keeps
        // the OK button disabled. No box may appear and the dialog stays open.
        cases.push_back({"encrypt: empty new passphrase", AskPassphraseDialog::EncryptWallet, true, false, {"", "", "abc"}, {}, End::Open, "", std::nullopt});
        cases.push_back({"encrypt: back", AskPassphraseDialog::EncryptWallet, true, false, {"", "abc", "abc"}, {confirm_back}, End::Open, "", std::nullopt});
        // The question about losing the passphrase comes before the two entries are compared, so
        // the mismatch is reported only in the second box.
        cases.push_back({"encrypt: mismatch after continue", AskPassphraseDialog::EncryptWallet, true, false, {"", "abc", "abd"},
                         {confirm_continue, {QMessageBox::Ok, "Wallet encryption failed", MISMATCH}}, End::Open, "", std::nullopt});
        cases.push_back({"encrypt: done", AskPassphraseDialog::EncryptWallet, true, false, {"", "abc", "abc"},
                         {confirm_continue,
                          {QMessageBox::Ok, "Wallet encrypted",
                           "<qt>Your wallet is now encrypted. " + REMINDER +
                               "<br><br><b>IMPORTANT: Any previous backups you have made of your wallet file should be replaced with the newly "
                               "generated, encrypted wallet file. For security reasons, previous backups of the unencrypted wallet file will "
                               "become useless as soon as you start using the new, encrypted wallet.</b></qt>"}},
                         End::Accepted, "abc", std::nullopt});
        // The wallet's reason is shown as it is, even where it reads like markup.
        const std::string full{"Unable to write the database file /w/a<b>&amp;c/wallet.dat: database or disk is full"};
        Case failing{"encrypt: failure says why, still accepted",
                     AskPassphraseDialog::EncryptWallet,
                     true,
                     false,
                     {"", "abc", "abc"},
                     {confirm_continue,
                      {QMessageBox::Ok, "Wallet encryption failed",
                       "Wallet encryption failed due to an internal error. Your wallet was not encrypted.",
                       QString::fromStdString(full)}},
                     End::Accepted,
                     "",
                     std::nullopt};
        // Only the wallet's refusal is injected. The row expects the dialog to close as accepted
        // all the same, with the wallet still unencrypted.
        failing.encrypt_error = full;
        cases.push_back(failing);
        // With no model there is no wallet to encrypt: the passphrase goes to the target and the
        // fake wallet must remain unencrypted, hence the empty wallet passphrase beside the "abc"
        // in the target.
        cases.push_back({"encrypt into a target: yes", AskPassphraseDialog::EncryptWallet, false, true, {"", "abc", "abc"},
                         {confirm_continue, {QMessageBox::Yes, "Wallet to be encrypted", about_to}}, End::Accepted, "", "abc"});
        // The target is filled before the second box is answered, so pressing Cancel leaves "abc"
        // behind. A caller must go by the dialog's result and not by whether the target has
        // content.
        cases.push_back({"encrypt into a target: cancel rejects, target already written", AskPassphraseDialog::EncryptWallet, false, true,
                         {"", "abc", "abc"}, {confirm_continue, {QMessageBox::Cancel, "Wallet to be encrypted", about_to}}, End::Rejected, "", "abc"});
        cases.push_back({"encrypt into a target: mismatch leaves the target", AskPassphraseDialog::EncryptWallet, false, true, {"", "abc", "abd"},
                         {confirm_continue, {QMessageBox::Ok, "Wallet encryption failed", MISMATCH}}, End::Open, "", "untouched"});
        // A target is passed here to show that a failed unlock does not write the wrong passphrase
        // into it.
        cases.push_back({"unlock: wrong", AskPassphraseDialog::UnlockWallet, true, true, {"wrong", "", ""},
                         {{QMessageBox::Ok, "Wallet unlock failed", INCORRECT}}, End::Open, PASS, "untouched"});
        cases.push_back({"unlock: wrong with a zero byte", AskPassphraseDialog::UnlockWallet, true, false, {FromBytes(std::string("pa\0ss", 5)), "", ""},
                         {{QMessageBox::Ok, "Wallet unlock failed", UNLOCK_NULL}}, End::Open, PASS, std::nullopt});
        Case throwing{"unlock: runtime error shown", AskPassphraseDialog::UnlockWallet, true, false, {"pass", "", ""},
                      {{QMessageBox::Ok, "Wallet unlock failed", "Error: only some keys decrypt — wallet damaged"}}, End::Open, PASS, std::nullopt};
        // The exception's text is expected as the whole body of the box. The dash in it is not
        // ASCII, so the row also checks that the message is read as UTF-8.
        throwing.unlock_error = "Error: only some keys decrypt — wallet damaged";
        cases.push_back(throwing);
        Case unlocked{"unlock: right, into the target", AskPassphraseDialog::UnlockWallet, true, true, {"pass", "", ""}, {}, End::Accepted, PASS, PASS};
        // A successful unlock is the one outcome that leaves the wallet open; the default of true
        // covers failed unlocks and passphrase changes.
        unlocked.locked_after = false;
        cases.push_back(unlocked);
        Case unlocked_long{"unlock: 1024 two-byte characters", AskPassphraseDialog::UnlockWallet, true, true, {long_pass, "", ""}, {}, End::Accepted,
                           long_bytes, long_bytes};
        unlocked_long.locked_after = false;
        cases.push_back(unlocked_long);
        cases.push_back({"change: done", AskPassphraseDialog::ChangePassphrase, true, false, {"pass", "new", "new"},
                         {{QMessageBox::Ok, "Wallet encrypted", "Wallet passphrase was successfully changed."}}, End::Accepted, "new", std::nullopt});
        cases.push_back({"change: mismatch", AskPassphraseDialog::ChangePassphrase, true, false, {"pass", "new", "neu"},
                         {{QMessageBox::Ok, "Wallet encryption failed", MISMATCH}}, End::Open, PASS, std::nullopt});
        cases.push_back({"change: wrong old", AskPassphraseDialog::ChangePassphrase, true, false, {"bad", "new", "new"},
                         {{QMessageBox::Ok, "Passphrase change failed", INCORRECT}}, End::Open, PASS, std::nullopt});
        // The first four bytes are the right passphrase and the fifth is zero. The row fails if
        // the input is cut at the zero byte, because "pass" would then be accepted as the old
        // passphrase.
        cases.push_back({"change: wrong old with a zero byte", AskPassphraseDialog::ChangePassphrase, true, false,
                         {FromBytes(std::string("pass\0", 5)), "new", "new"}, {{QMessageBox::Ok, "Passphrase change failed", CHANGE_NULL}}, End::Open,
                         PASS, std::nullopt});
        const std::string refused{"Unable to write the database file /w/wallet.dat: database or disk is full"};
        Case unstored{"change: the disk refuses the new passphrase",
                      AskPassphraseDialog::ChangePassphrase,
                      true,
                      false,
                      {"pass", "new", "new"},
                      {{QMessageBox::Ok, "Passphrase change failed",
                        QString::fromStdString(
                            "The new passphrase could not be stored, so the old one still applies: " + refused)}},
                      End::Open,
                      PASS,
                      std::nullopt};
        // Unlike a wrong old passphrase, this failure comes from storing the new one. The wallet
        // must still hold "pass" afterwards, and the dialog stays open.
        unstored.change_write_error = refused;
        cases.push_back(unstored);
        // The seven bytes are w, the two bytes of one accented letter, r, d, a zero and an
        // exclamation mark. They differ from the wallet's "pass", yet the dialog accepts them and
        // hands them over whole: this mode shows no error and leaves checking to whoever reads the
        // target.
        cases.push_back({"migration: anything, unchecked", AskPassphraseDialog::UnlockForMigration, false, true,
                         {FromBytes(std::string("w\xc3\xb6rd\0!", 7)), "", ""}, {}, End::Accepted, PASS, std::string("w\xc3\xb6rd\0!", 7)});

        for (const auto& c : cases) {
            // A new wallet for each row keeps passphrases, lock state and injected errors from
            // leaking into the next one.
            PassphraseFixture fx;
            fx.wallet->m_encrypt_error = c.encrypt_error;
            fx.wallet->m_unlock_error = c.unlock_error;
            fx.wallet->m_change_write_error = c.change_write_error;
            const bool encrypted_before{c.mode != AskPassphraseDialog::EncryptWallet};
            if (encrypted_before) {
                // The row is recognised by its name, so renaming it in the table without changing
                // this line would encrypt the wallet with "pass" and make the long unlock fail.
                const std::string passphrase{c.name == std::string{"unlock: 1024 two-byte characters"} ? long_bytes : PASS};
                // The qualified call skips the override in PassphraseWallet, so preparing the
                // wallet can't trip over an encryption error meant for the dialog.
                QVERIFY(fx.wallet->FakeWallet::encryptWithPassphrase(SecureString{passphrase}));
            }
            WalletModel& model{fx.f.Open()};
            // Declared before the dialog, which holds a pointer to it, so that it is destroyed
            // after the dialog.
            SecureString target{"untouched"};
            AskPassphraseDialog dialog(c.mode, nullptr, c.target ? &target : nullptr);
            if (c.model) dialog.setModel(&model);
            dialog.show();
            // Hidden fields are set as well. The table leaves them empty, so they add nothing to a
            // flow.
            for (int n = 0; n < 3; ++n) Field(dialog, n + 1)->setText(c.fields[n]);

            ModalCloser closer;
            for (const auto& box : c.boxes) closer.ThenPressInBox(box.press);
            // The spy must exist before accept(), since finished is emitted during that call.
            QSignalSpy finished(&dialog, &QDialog::finished);
            dialog.accept();

            QVERIFY2(closer.Done(), c.name);
            // The counts are compared first because the loop below indexes both lists with the
            // same i.
            QVERIFY2(closer.Boxes().size() == c.boxes.size(), c.name);
            for (size_t i = 0; i < c.boxes.size(); ++i) {
                QVERIFY2(closer.Boxes()[i].title == c.boxes[i].title, c.name);
                // The text is compared raw, markup included, whereas the informative text goes
                // through Shown(). On a mismatch the text actually seen becomes the failure
                // message, as the row's name would not reveal the difference.
                QVERIFY2(closer.Boxes()[i].text == c.boxes[i].text, qPrintable(closer.Boxes()[i].text));
                QVERIFY2(Shown(closer.Boxes()[i].informative) == c.boxes[i].informative,
                         qPrintable(closer.Boxes()[i].informative));
            }
            switch (c.end) {
            case End::Open: QVERIFY2(finished.isEmpty() && dialog.isVisible(), c.name); break;
            case End::Accepted: QVERIFY2(finished.size() == 1 && finished.at(0).at(0).toInt() == QDialog::Accepted, c.name); break;
            case End::Rejected: QVERIFY2(finished.size() == 1 && finished.at(0).at(0).toInt() == QDialog::Rejected, c.name); break;
            }
            // Checked for every ending, because a passphrase must not linger in a field whether
            // the flow succeeded, failed or was cancelled.
            for (int n = 1; n <= 3; ++n) QVERIFY2(Field(dialog, n)->text().isEmpty(), c.name);
            // With its fields just emptied, a dialog that stays open has to be back in its initial
            // state, with OK disabled.
            if (c.end == End::Open) QVERIFY2(!OkButton(dialog)->isEnabled(), c.name);
            QVERIFY2(fx.wallet->m_encrypted == !c.wallet_passphrase.empty(), c.name);
            if (!c.wallet_passphrase.empty()) {
                QVERIFY2(std::string(fx.wallet->m_passphrase) == c.wallet_passphrase, c.name);
                QVERIFY2(fx.wallet->m_locked == c.locked_after || c.mode == AskPassphraseDialog::EncryptWallet, c.name);
            }
            QVERIFY2(std::string(target) == c.target_after.value_or("untouched"), c.name);
        }
    }

    void encryptionTheDiskRefusesNamesTheFileAndTheReason()
    {
        struct Case {
            test::NamedFaultPlan fault;
            std::string reason;
        };
        // The two faults reach the user as different SQLite messages, which shows that the reason
        // comes from the failure itself and is not a fixed text.
        const std::vector<Case> cases{
            {test::DISK_FILLS_AFTER_A_SYNC, "database or disk is full"},
            {{"a disk that fails a write",
              {.op = test::FaultOp::WRITE, .counted = test::FaultOp::WRITE, .code = SQLITE_IOERR_WRITE}},
             "disk I/O error"},
        };
        // Opened before any wallet file is, closed after the last.
        test::FaultVfsScope vfs;
        WalletLoaderNode node;
        ClientModel client{node, nullptr, nullptr};
        int count{0};
        for (const auto& c : cases) {
            // The wallets are named w0, w1 and so on, so each fault meets a new file and the
            // expected path differs from case to case.
            const std::string name{"w" + std::to_string(count++)};
            std::vector<bilingual_str> warnings;
            auto made{node.loader().real().createWallet(name, {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
            QVERIFY2(made, c.fault.name);
            WalletModel model{std::move(*made), client, nullptr};

            // The fault is armed only once the wallet exists, so its creation succeeds and the
            // failure falls within the encryption.
            vfs.Arm(c.fault.plan);
            const std::vector<ModalCloser::Box> boxes{EncryptThroughTheDialog(model, "first words")};
            // Read while the plan is still armed. Disarming follows before any check, because a
            // failed QVERIFY2 returns from the function at once and would skip it.
            const bool fired{vfs.Fired()};
            vfs.Disarm();

            // Without this, an encryption that failed for some other reason could be mistaken for
            // the injected one.
            QVERIFY2(fired, c.fault.name);
            QVERIFY2(boxes.size() == 2, c.fault.name);
            QVERIFY2(boxes[1].title == "Wallet encryption failed", c.fault.name);
            QVERIFY2(boxes[1].text ==
                         "Wallet encryption failed due to an internal error. Your wallet was not encrypted.",
                     c.fault.name);
            const std::string file{fs::PathToString(node.walletDir() / name / "wallet.dat")};
            QVERIFY2(Shown(boxes[1].informative) ==
                         QString::fromStdString("Unable to write the database file " + file + ": " + c.reason),
                     qPrintable(boxes[1].informative));
            // The box says that the wallet was not encrypted; this confirms that the model agrees
            // after the failed write.
            QVERIFY2(model.encryptionStatus() == WalletModel::NotEncrypted, c.fault.name);
        }
    }

    void withoutModelNothingHappens()
    {
        // These two modes need a wallet to act on. Encryption and migration can finish without a
        // model by writing to a target, which the flows cover.
        for (auto mode : {AskPassphraseDialog::UnlockWallet, AskPassphraseDialog::ChangePassphrase}) {
            AskPassphraseDialog dialog(mode, nullptr);
            dialog.show();
            for (int n = 1; n <= 3; ++n) Field(dialog, n)->setText("typed");
            QSignalSpy finished(&dialog, &QDialog::finished);
            // All three fields hold text, so OK is enabled and the click really reaches the
            // dialog. Unlike in the flows, the typed text has to survive, because nothing was
            // attempted with it.
            OkButton(dialog)->click();
            QVERIFY(finished.isEmpty() && dialog.isVisible());
            for (int n = 1; n <= 3; ++n) QCOMPARE(Field(dialog, n)->text(), QString("typed"));
        }
    }

    void capsLockWarning()
    {
        AskPassphraseDialog dialog(AskPassphraseDialog::UnlockWallet, nullptr);
        dialog.show();
        QLineEdit* field{Field(dialog, 1)};
        const QString WARNING{"Warning: The Caps Lock key is on!"};
        // The field shown is the state after the step, not a change. The steps share one dialog,
        // so each starts from the state the previous one left and their order matters.
        struct Step {
            const char* name;
            bool to_field;
            int key;
            QString text;
            Qt::KeyboardModifiers modifiers;
            bool shown;
        };
        // A to Z without Shift, or a to z with it, turns the warning on. Other letters turn it
        // off, including an accented capital without Shift, and digits, punctuation and keys
        // without text leave it alone. The Caps Lock key itself, sent to the dialog, flips the
        // warning: on when hidden, off when shown.
        const std::vector<Step> steps{
            {"A without Shift shows", true, Qt::Key_A, "A", Qt::NoModifier, true},
            {"a digit changes nothing", true, Qt::Key_1, "1", Qt::NoModifier, true},
            {"a key without text changes nothing", true, Qt::Key_Left, "", Qt::NoModifier, true},
            {"a without Shift hides", true, Qt::Key_A, "a", Qt::NoModifier, false},
            {"a digit still changes nothing", true, Qt::Key_2, "2", Qt::NoModifier, false},
            {"a with Shift shows", true, Qt::Key_A, "a", Qt::ShiftModifier, true},
            {"accented lower case without Shift hides", true, 0, QString(QChar(0xe9)), Qt::NoModifier, false},
            {"Z without Shift shows", true, Qt::Key_Z, "Z", Qt::NoModifier, true},
            {"accented upper case hides too", true, 0, QString(QChar(0xc9)), Qt::NoModifier, false},
            {"A with Shift hides", true, Qt::Key_A, "A", Qt::ShiftModifier, false},
            {"the key shows when hidden", false, Qt::Key_CapsLock, "", Qt::NoModifier, true},
            {"another key at the dialog keeps it", false, Qt::Key_F2, "", Qt::NoModifier, true},
            {"the key hides when shown", false, Qt::Key_CapsLock, "", Qt::NoModifier, false},
            {"punctuation changes nothing", true, Qt::Key_Exclam, "!", Qt::ShiftModifier, false},
        };
        for (const auto& s : steps) {
            QKeyEvent press(QEvent::KeyPress, s.key, s.modifiers, s.text);
            // sendEvent() delivers synchronously and does not take ownership, so the event can
            // live on the stack and the label can be read right after. The casts give both
            // branches of the conditional one pointer type.
            QApplication::sendEvent(s.to_field ? static_cast<QObject*>(field) : static_cast<QObject*>(&dialog), &press);
            // A hidden warning is an empty label text, so visibility is not what is tested.
            QVERIFY2(CapsText(dialog) == (s.shown ? WARNING : QString()), s.name);
        }
    }

    void screenshots()
    {
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS not set");
        for (auto [mode, name] : {std::pair{AskPassphraseDialog::EncryptWallet, "passphrase_encrypt"},
                                  std::pair{AskPassphraseDialog::UnlockWallet, "passphrase_unlock"},
                                  std::pair{AskPassphraseDialog::ChangePassphrase, "passphrase_change"}}) {
            AskPassphraseDialog dialog(mode, nullptr);
            Field(dialog, 1)->setText("secret");
            // The warning starts out hidden, so one Caps Lock press turns it on and this picture
            // includes it.
            if (mode == AskPassphraseDialog::ChangePassphrase) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_CapsLock, Qt::NoModifier);
                QApplication::sendEvent(&dialog, &press);
            }
            SaveShot(dialog, name);
        }
    }
};

GUI_TEST_CLASS(AskPassphraseDialogTests)

#include "askpassphrasedialog_tests.moc"
