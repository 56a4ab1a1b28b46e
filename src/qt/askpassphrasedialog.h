#ifndef HALMIRET_QT_ASKPASSPHRASEDIALOG_H
#define HALMIRET_QT_ASKPASSPHRASEDIALOG_H

// The modal dialog through which the user types a wallet passphrase, in one of four modes:
// encrypting a wallet, unlocking it, changing its passphrase, and collecting the passphrase of
// a wallet about to be migrated. With a wallet model the first three call the model themselves
// and report the outcome in message boxes; the wallet-creation flow (encryption, no model) and
// the migration flow only hand the passphrase back through a caller-owned SecureString, the
// result target, which is written only: after a successful unlock; on every OK in migration
// mode; and in encryption mode with a target once both entries match and the user chose
// "Continue" - before the final question, so a caller whose dialog ends rejected there must
// wipe the target itself.
//
// Passphrases do not linger: on OK the fields' UTF-8 bytes go into locked SecureStrings (the
// intermediate bytes and the text taken from the fields are overwritten), the fields are
// overwritten with blanks and cleared before any wallet call, and the secure copies are wiped
// when accept returns, whatever the way out. The destructor wipes the fields too. Each field
// takes at most 1024 characters. A warning shows while typed letters suggest Caps Lock is on.
//
// Only a runtime error raised while unlocking is caught (and shown); every other exception
// leaves accept after the copies are wiped. Interface thread only.

#include <util/secure.h>

#include <QDialog>

class QEvent;
class QObject;
class WalletModel;

namespace Ui {
class AskPassphraseDialog;
} // namespace Ui

class AskPassphraseDialog : public QDialog
{
    Q_OBJECT

public:
    enum Mode {
        EncryptWallet = 0,
        UnlockWallet = 1,
        ChangePassphrase = 2,
        UnlockForMigration = 3,
    };

    /** The most characters a field takes, and the bytes each secure copy reserves. */
    static constexpr int MAX_PASSPHRASE_SIZE{1024};

    explicit AskPassphraseDialog(Mode mode, QWidget* parent, SecureString* passphrase_out = nullptr);
    ~AskPassphraseDialog() override;

    /** Not owned; may stay null in EncryptWallet mode with a result target and in
     *  UnlockForMigration mode. */
    void setModel(WalletModel* model);

public Q_SLOTS:
    void accept() override;

private Q_SLOTS:
    void textChanged();
    void secureClearPassFields();
    void toggleShowPassword(bool show);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void encryptWallet(const SecureString& new1, const SecureString& new2);
    void unlockWallet(const SecureString& old);
    void changePassphrase(const SecureString& old, const SecureString& new1, const SecureString& new2);
    void showCapsWarning(bool on);

    Ui::AskPassphraseDialog* m_ui;
    const Mode m_mode;
    WalletModel* m_model{nullptr};
    bool m_caps_lock_on{false};
    SecureString* const m_passphrase_result;
};

#endif
