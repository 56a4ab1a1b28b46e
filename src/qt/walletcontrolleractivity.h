#ifndef HALMIRET_QT_WALLETCONTROLLERACTIVITY_H
#define HALMIRET_QT_WALLETCONTROLLERACTIVITY_H

// One-shot wallet operations of the node's wallet loader: create, open, adopt the wallets
// loaded at start-up, restore and migrate. Each asks its questions on the interface thread,
// shows an application-modal busy dialog without a cancel button, does the loader call on the
// controller's worker thread "qt-walletctrl", then, back on the interface thread, closes the
// busy dialog (which would otherwise stay under the outcome's box), shows the outcome, raises its
// result signal with the model and `finished`. `finished` closes a busy dialog still open and
// deletes the activity; an activity that ends at one of its questions raises it too. Activities are children of the controller, so one
// still alive dies with it (after the worker thread has stopped).
//
// The fields the work writes (model, error, warnings, success text) are read by the finishing
// step only after the work has posted it, so they need no lock. Passphrases live in
// SecureString storage in every copy and are wiped when dropped.

#include <util/fs.h>
#include <util/result.h>
#include <util/secure.h>
#include <util/translation.h>

#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class AskPassphraseDialog;
class CreateWalletDialog;
class QWidget;
class WalletController;
class WalletModel;
namespace interfaces {
class Node;
class Wallet;
} // namespace interfaces

class WalletControllerActivity : public QObject
{
    Q_OBJECT

public:
    /** The activity deletes itself once it has raised `finished`. */
    WalletControllerActivity(WalletController* wallet_controller, QWidget* parent_widget);

Q_SIGNALS:
    void finished();

protected:
    interfaces::Node& node() const;
    /** Lives on the worker thread: the context of the work posted there. */
    QObject* worker() const;

    /** An application-modal busy dialog over `m_parent_widget`, shown at once, without a
     *  cancel button; it closes and deletes itself at `finished`. */
    void showProgressDialog(const QString& title, const QString& label, bool minimized = false);
    /** Worker thread: the model of a wallet the loader made, else the error. */
    void takeResult(util::Result<std::unique_ptr<interfaces::Wallet>>&& result);
    /** Closes the busy dialog: the work is done, and a box of the outcome comes next. */
    void closeProgressDialog();
    /** Closes the busy dialog, then shows the failure box when there is an error, else the
     *  warning box when there are warnings; true when either was shown. */
    bool showOutcome(const QString& failure_title, const QString& warning_title);

    WalletController* const m_wallet_controller;
    QWidget* const m_parent_widget;
    WalletModel* m_wallet_model{nullptr};
    QPointer<QProgressDialog> m_progress_dialog;
    bilingual_str m_error_message;
    std::vector<bilingual_str> m_warning_message;
};

class CreateWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    CreateWalletActivity(WalletController* wallet_controller, QWidget* parent_widget);
    ~CreateWalletActivity() override;

    /** Lists the external signers and shows the create-wallet dialog. */
    void create();

Q_SIGNALS:
    void created(WalletModel* wallet_model);

private:
    void askPassphrase();
    void createWallet();
    void finish();
    /** Raises `finished` after wiping the passphrase a rejected dialog may have left. */
    void abandon();

    SecureString m_passphrase;
    CreateWalletDialog* m_create_wallet_dialog{nullptr};
    AskPassphraseDialog* m_passphrase_dialog{nullptr};
};

class OpenWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    OpenWalletActivity(WalletController* wallet_controller, QWidget* parent_widget);

    /** `path` is the wallet's name in the wallet directory. */
    void open(const std::string& path);

Q_SIGNALS:
    void opened(WalletModel* wallet_model);

private:
    void finish();
};

class LoadWalletsActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    LoadWalletsActivity(WalletController* wallet_controller, QWidget* parent_widget);

    /** Adopts every wallet the node has loaded; the models arrive through walletAdded. */
    void load(bool minimized);
};

class RestoreWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    RestoreWalletActivity(WalletController* wallet_controller, QWidget* parent_widget);

    void restore(const fs::path& backup_file, const std::string& wallet_name);

Q_SIGNALS:
    void restored(WalletModel* wallet_model);

private:
    void finish();
};

class MigrateWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    MigrateWalletActivity(WalletController* wallet_controller, QWidget* parent_widget);

    /** `name` is a legacy wallet's name in the wallet directory. Asks for confirmation and,
     *  for an encrypted wallet, the passphrase; declining either finishes. */
    void migrate(const std::string& name);

Q_SIGNALS:
    void migrated(WalletModel* wallet_model);

private:
    void finish();

    QString m_success_message;
};

#endif
