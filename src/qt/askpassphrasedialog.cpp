/*
 * Collects up to three passphrase entries, moves them into SecureStrings and acts on them by mode.
 * The constructor shows the fields the mode needs and ties their changes to textChanged, which
 * decides whether OK can be pressed. accept is the one path out of the fields: it copies, blanks
 * and wipes, then passes the copies on by mode. A handler closes the dialog by calling
 * QDialog::accept or reject; when it returns without that, the dialog stays open with empty fields
 * for another try. Key presses go through eventFilter and event, which share the Caps Lock guess
 * in m_caps_lock_on.
 */
#include <qt/askpassphrasedialog.h>
#include "ui_askpassphrasedialog.h"

#include <qt/guiutil_format.h>
#include <qt/guiutil_widgets.h>
#include <qt/walletmodel.h>
#include <util/check.h>
#include <util/result.h>
#include <util/secure_wipe.h>

#include <QByteArray>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include <stdexcept>

namespace {

/** Appends the UTF-8 form of `text` to `out`, then overwrites the plain bytes of the
 *  conversion, so that only the locked copy holds them. */
void AppendUtf8(const QString& text, SecureString& out)
{
    QByteArray bytes{text.toUtf8()};
    // The length is passed explicitly, so a zero byte inside the text is kept instead of ending
    // the copy. HasNullCharacter depends on this to find it later.
    out.append(bytes.constData(), static_cast<size_t>(bytes.size()));
    // The conversion is this array's own buffer: data() does not copy it first.
    SecureWipe(bytes.data(), static_cast<size_t>(bytes.size()));
}

/** Overwrites the characters of a string that is their only owner (taken from a field that
 *  has since been overwritten); data() would copy a shared buffer first and miss it. */
void WipeTakenText(QString& text)
{
    if (text.isEmpty() || !text.isDetached()) return;
    // size() counts 16-bit units, not bytes: ten of them make 20 bytes to overwrite.
    SecureWipe(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
}

// Consulted only after the wallet has refused a passphrase, to choose the message that explains
// how a zero byte can matter; it does not reject an entry by itself.
bool HasNullCharacter(const SecureString& passphrase) { return passphrase.find('\0') != SecureString::npos; }

} // namespace

AskPassphraseDialog::AskPassphraseDialog(Mode mode, QWidget* parent, SecureString* passphrase_out)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_ui(new Ui::AskPassphraseDialog),
      m_mode(mode),
      m_passphrase_result(passphrase_out)
{
    // Creates the widgets that m_ui points to, so it has to come before every use of a field or
    // label below.
    m_ui->setupUi(this);

    for (QLineEdit* field : {m_ui->passEdit1, m_ui->passEdit2, m_ui->passEdit3}) {
        field->setMinimumSize(field->sizeHint());
        field->setMaxLength(MAX_PASSPHRASE_SIZE);
        // The dialog sees each field's key events before the field does, which is how eventFilter
        // can judge letters while the user types.
        field->installEventFilter(this);
    }

    // Fields are hidden rather than removed: accept, textChanged and the clearing can still reach
    // all three. The first field is for the existing passphrase, the second and third for the new
    // one and its repetition.
    switch (m_mode) {
    case EncryptWallet:
        m_ui->warningLabel->setText(tr("Enter the new passphrase for the wallet.<br/>Please use a passphrase of <b>ten or more random characters</b>, or <b>eight or more words</b>."));
        m_ui->passLabel1->hide();
        m_ui->passEdit1->hide();
        setWindowTitle(tr("Encrypt wallet"));
        break;
    case UnlockWallet:
    case UnlockForMigration:
        m_ui->warningLabel->setText(tr("This operation needs your wallet passphrase to unlock the wallet."));
        m_ui->passLabel2->hide();
        m_ui->passEdit2->hide();
        m_ui->passLabel3->hide();
        m_ui->passEdit3->hide();
        setWindowTitle(tr("Unlock wallet"));
        break;
    case ChangePassphrase:
        setWindowTitle(tr("Change passphrase"));
        m_ui->warningLabel->setText(tr("Enter the old passphrase and new passphrase for the wallet."));
        break;
    }
    // Called once by hand because nothing has changed yet: the fields start empty, so OK starts
    // disabled.
    textChanged();
    connect(m_ui->toggleShowPasswordButton, &QAbstractButton::toggled, this, &AskPassphraseDialog::toggleShowPassword);
    connect(m_ui->passEdit1, &QLineEdit::textChanged, this, &AskPassphraseDialog::textChanged);
    connect(m_ui->passEdit2, &QLineEdit::textChanged, this, &AskPassphraseDialog::textChanged);
    connect(m_ui->passEdit3, &QLineEdit::textChanged, this, &AskPassphraseDialog::textChanged);

    GUIUtil::AddCloseShortcut(this);
}

AskPassphraseDialog::~AskPassphraseDialog()
{
    // Must precede the delete: blanking a field emits textChanged, and that slot reads the fields
    // and the button through m_ui. The widgets themselves belong to the dialog as their parent and
    // go with it later; m_ui only holds pointers to them.
    secureClearPassFields();
    delete m_ui;
}

void AskPassphraseDialog::setModel(WalletModel* model)
{
    m_model = model;
}

void AskPassphraseDialog::accept()
{
    // Unlocking and changing use m_model without a further check, so OK does nothing in those
    // modes until a model is set. Encryption is let through because it may only hand the
    // passphrase back; encryptWallet asserts the model itself when it needs one.
    if (!m_model && m_mode != EncryptWallet && m_mode != UnlockForMigration) return;

    // Declared in this order so that they are wiped and released as new2, new1, old.
    SecureString oldpass, newpass1, newpass2;
    // Room for 1024 bytes in advance, so appending ASCII text of the greatest length a field takes
    // does not move the buffer.
    oldpass.reserve(MAX_PASSPHRASE_SIZE);
    newpass1.reserve(MAX_PASSPHRASE_SIZE);
    newpass2.reserve(MAX_PASSPHRASE_SIZE);

    {
        // These strings may share their characters with the fields until secureClearPassFields
        // gives the fields other text. Wiping before that would find them shared and do nothing.
        QString text1{m_ui->passEdit1->text()};
        QString text2{m_ui->passEdit2->text()};
        QString text3{m_ui->passEdit3->text()};
        AppendUtf8(text1, oldpass);
        AppendUtf8(text2, newpass1);
        AppendUtf8(text3, newpass2);
        secureClearPassFields();
        // The fields hold blanks now, so these are the last holders of the typed characters.
        WipeTakenText(text1);
        WipeTakenText(text2);
        WipeTakenText(text3);
    }

    switch (m_mode) {
    case EncryptWallet:
        encryptWallet(newpass1, newpass2);
        break;
    case UnlockWallet:
        unlockWallet(oldpass);
        break;
    case ChangePassphrase:
        changePassphrase(oldpass, newpass1, newpass2);
        break;
    case UnlockForMigration:
        *Assert(m_passphrase_result) = oldpass;
        // The base version closes the dialog; a plain accept() here would enter this override
        // again.
        QDialog::accept();
        break;
    }
}

void AskPassphraseDialog::encryptWallet(const SecureString& new1, const SecureString& new2)
{
    // An empty entry ends the attempt without a message and leaves the dialog open.
    if (new1.empty() || new2.empty()) return;

    QMessageBox confirm(QMessageBox::Question, tr("Confirm wallet encryption"),
                        tr("Warning: If you encrypt your wallet and lose your passphrase, you will <b>LOSE ALL OF YOUR VORLANES</b>!") +
                            "<br><br>" + tr("Are you sure you wish to encrypt your wallet?"),
                        QMessageBox::Yes | QMessageBox::Cancel, this);
    confirm.button(QMessageBox::Yes)->setText(tr("Continue"));
    confirm.button(QMessageBox::Cancel)->setText(tr("Back"));
    confirm.setDefaultButton(QMessageBox::Cancel);
    // Going back keeps the dialog open, but accept has already cleared the fields, so both entries
    // have to be typed again.
    if (confirm.exec() != QMessageBox::Yes) return;

    if (new1 != new2) {
        QMessageBox::critical(this, tr("Wallet encryption failed"), tr("The supplied passphrases do not match."));
        return;
    }

    const QString reminder{tr("Remember that encrypting your wallet cannot fully protect your vorlanes from being stolen by malware infecting your computer.")};
    // With a target the wallet is not touched here: the passphrase is handed to the caller, and
    // the last question only decides whether the dialog ends accepted or rejected.
    if (m_passphrase_result) {
        *m_passphrase_result = new1;
        const QMessageBox::StandardButton answer{QMessageBox::warning(
            this, tr("Wallet to be encrypted"),
            "<qt>" + tr("Your wallet is about to be encrypted. ") + reminder + " " + tr("Are you sure you wish to encrypt your wallet?") + "</b></qt>",
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel)};
        if (answer == QMessageBox::Cancel) {
            // Unlike Back in the first box, Cancel here ends the dialog.
            reject();
        } else {
            QDialog::accept();
        }
        return;
    }

    WalletModel* const model{m_model};
    Assert(model != nullptr);
    // The result carries no value, only success or the error whose text goes into the failure box
    // below.
    const util::Result<void> encrypted{model->encryptWalletWith(new1)};
    if (encrypted) {
        QMessageBox::warning(this, tr("Wallet encrypted"),
                             "<qt>" + tr("Your wallet is now encrypted. ") + reminder + "<br><br><b>" +
                                 tr("IMPORTANT: Any previous backups you have made of your wallet file should be replaced with the newly generated, encrypted wallet file. For security reasons, previous backups of the unencrypted wallet file will become useless as soon as you start using the new, encrypted wallet.") +
                                 "</b></qt>");
    } else {
        // Under the fixed text, the wallet's reason: which file did not take the encryption and
        // why, so that a full or read-only disk is told as such. It is shown as it is, whatever
        // a wallet's name in the file's path looks like.
        QMessageBox box(QMessageBox::Critical, tr("Wallet encryption failed"),
                        tr("Wallet encryption failed due to an internal error. Your wallet was not encrypted."),
                        QMessageBox::Ok, this);
        // The reason may contain characters with a meaning in HTML, such as an angle bracket in a
        // path. Escaping them makes the box show them literally inside the rich-text wrapper.
        box.setInformativeText(QStringLiteral("<qt>") + GUIUtil::EscapeHtml(util::ErrorString(encrypted).translated) +
                               QStringLiteral("</qt>"));
        box.exec();
    }
    // Reached after success and failure alike, so a failed encryption is not retried in the same
    // dialog.
    QDialog::accept();
}

void AskPassphraseDialog::unlockWallet(const SecureString& old)
{
    try {
        // False means the passphrase did not open the wallet, and the dialog stays open. Only a
        // success copies the passphrase to the target and closes the dialog.
        if (m_model->setWalletLocked(false, old)) {
            if (m_passphrase_result) *m_passphrase_result = old;
            QDialog::accept();
        } else if (HasNullCharacter(old)) {
            QMessageBox::critical(this, tr("Wallet unlock failed"),
                                  tr("The passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not including — the first null character. If this is successful, please set a new passphrase to avoid this issue in the future."));
        } else {
            QMessageBox::critical(this, tr("Wallet unlock failed"), tr("The passphrase entered for the wallet decryption was incorrect."));
        }
    } catch (const std::runtime_error& e) {
        // The dialog stays open here too, so the user can try again after reading the error.
        QMessageBox::critical(this, tr("Wallet unlock failed"), QString::fromStdString(e.what()));
    }
}

void AskPassphraseDialog::changePassphrase(const SecureString& old, const SecureString& new1, const SecureString& new2)
{
    // Compared before the wallet is asked, so a typing slip in the new passphrase costs no wallet
    // call.
    if (new1 != new2) {
        QMessageBox::critical(this, tr("Wallet encryption failed"), tr("The supplied passphrases do not match."));
        return;
    }
    // Three outcomes sit in this one value: an error means storing failed, false means the old
    // passphrase was refused, true means it was changed. The error has to be ruled out before
    // *replaced is read. Of the three, only true closes the dialog.
    const util::Result<bool> replaced{m_model->replacePassphrase(old, new1)};
    if (!replaced) {
        // The passphrase was right: the disk refused the new record, and the old passphrase stands.
        QMessageBox::critical(this, tr("Passphrase change failed"),
                              tr("The new passphrase could not be stored, so the old one still applies: %1")
                                  .arg(QString::fromStdString(util::ErrorString(replaced).translated)));
    } else if (*replaced) {
        QMessageBox::information(this, tr("Wallet encrypted"), tr("Wallet passphrase was successfully changed."));
        QDialog::accept();
    } else if (HasNullCharacter(old)) {
        QMessageBox::critical(this, tr("Passphrase change failed"),
                              tr("The old passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not including — the first null character."));
    } else {
        QMessageBox::critical(this, tr("Passphrase change failed"), tr("The passphrase entered for the wallet decryption was incorrect."));
    }
}

// Runs on every edit and also when the fields are cleared in code, so OK is disabled again after
// an attempt that leaves the dialog open. Only the fields that the mode shows are counted; a
// hidden one stays empty and would keep OK disabled for good.
void AskPassphraseDialog::textChanged()
{
    bool acceptable{false};
    switch (m_mode) {
    case EncryptWallet:
        acceptable = !m_ui->passEdit2->text().isEmpty() && !m_ui->passEdit3->text().isEmpty();
        break;
    case UnlockWallet:
    case UnlockForMigration:
        acceptable = !m_ui->passEdit1->text().isEmpty();
        break;
    case ChangePassphrase:
        acceptable = !m_ui->passEdit1->text().isEmpty() && !m_ui->passEdit2->text().isEmpty() && !m_ui->passEdit3->text().isEmpty();
        break;
    }
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(acceptable);
}

void AskPassphraseDialog::secureClearPassFields()
{
    for (QLineEdit* field : {m_ui->passEdit1, m_ui->passEdit2, m_ui->passEdit3}) {
        // The blanks match the typed length, for example eight for eight characters. Setting them
        // makes the field let go of the string that accept has taken from it, which WipeTakenText
        // needs.
        field->setText(QString(field->text().size(), QLatin1Char(' ')));
        field->clear();
    }
}

void AskPassphraseDialog::toggleShowPassword(bool show)
{
    // Keeps the button drawn as pressed for as long as the text is readable.
    m_ui->toggleShowPasswordButton->setDown(show);
    const QLineEdit::EchoMode mode{show ? QLineEdit::Normal : QLineEdit::Password};
    m_ui->passEdit1->setEchoMode(mode);
    m_ui->passEdit2->setEchoMode(mode);
    m_ui->passEdit3->setEchoMode(mode);
}

void AskPassphraseDialog::showCapsWarning(bool on)
{
    if (on) {
        m_ui->capsLabel->setText(tr("Warning: The Caps Lock key is on!"));
    } else {
        m_ui->capsLabel->clear();
    }
}

bool AskPassphraseDialog::event(QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto* key{static_cast<QKeyEvent*>(event)};
        // The guess starts as off when the dialog opens, and each press of the key flips it. If
        // the start was wrong, the next ASCII letter typed in a field corrects it in eventFilter.
        if (key->key() == Qt::Key_CapsLock) m_caps_lock_on = !m_caps_lock_on;
        showCapsWarning(m_caps_lock_on);
    }
    return QWidget::event(event);
}

bool AskPassphraseDialog::eventFilter(QObject* object, QEvent* event)
{
    // Without a way to read the key's state, letters decide: one whose case disagrees with Shift
    // means Caps Lock is on, one whose case agrees means it is off.
    if (event->type() == QEvent::KeyPress) {
        const auto* key{static_cast<QKeyEvent*>(event)};
        const QString text{key->text()};
        // A key such as Shift alone gives no text and says nothing about the lock.
        if (!text.isEmpty()) {
            const QChar c{text[0]};
            const bool shift{(key->modifiers() & Qt::ShiftModifier) != 0};
            const bool lower{c >= QLatin1Char('a') && c <= QLatin1Char('z')};
            const bool upper{c >= QLatin1Char('A') && c <= QLatin1Char('Z')};
            // An A without Shift, or an a with Shift, turns the warning on. An a without Shift, or
            // an A with Shift, falls to the next test and turns it off. A digit matches neither
            // branch and leaves the state as it was.
            if ((shift && lower) || (!shift && upper)) {
                m_caps_lock_on = true;
                showCapsWarning(true);
            } else if (lower || upper || (c.unicode() >= 128 && c.isLetter())) {
                m_caps_lock_on = false;
                showCapsWarning(false);
            }
        }
    }
    // The key is only observed; the event goes on to the base class, so typing works as usual.
    return QDialog::eventFilter(object, event);
}
