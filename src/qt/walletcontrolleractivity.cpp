/*
 * Runs each wallet operation as a chain of posted steps, so that no step on the interface thread
 * waits for the wallet loader's slow calls. A start method gathers the answers, shows the busy
 * dialog and posts a lambda with `worker()` as its timer context, which makes it run on the worker
 * thread. The lambda leaves its outcome in the activity's fields and posts the last step with the
 * activity itself as context, which brings control back to the interface thread. That step reports
 * the outcome and raises `finished`, which must come last because it starts the activity's
 * deletion.
 */
#include <qt/walletcontrolleractivity.h>

#include <qt/askpassphrasedialog.h>
#include <qt/createwalletdialog.h>
#include <qt/guiutil.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>

#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <util/secure_wipe.h>
#include <wallet/walletdb_records.h>

#include <QDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>

#include <chrono>
#include <stdexcept>
#include <utility>

using namespace std::chrono_literals;

namespace {

/** Creating pauses this long before the work and again before the outcome, so the busy dialog
 *  is seen even when the creation is quick. */
constexpr auto CREATE_PAUSE{500ms};

} // namespace

WalletControllerActivity::WalletControllerActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : QObject{wallet_controller}, m_wallet_controller{wallet_controller}, m_parent_widget{parent_widget}
{
    // Deferred deletion matters here: `finished` is raised from inside the activity's own methods
    // and from its dialogs' signals, and those must still return through a live object.
    connect(this, &WalletControllerActivity::finished, this, &QObject::deleteLater);
}

// The controller befriends only the base class and friendship is not inherited, so derived
// activities reach its private members through this accessor and `worker()`.
interfaces::Node& WalletControllerActivity::node() const { return m_wallet_controller->m_node; }

QObject* WalletControllerActivity::worker() const { return m_wallet_controller->m_activity_worker; }

void WalletControllerActivity::showProgressDialog(const QString& title, const QString& label, bool minimized)
{
    auto* dialog{new QProgressDialog(m_parent_widget)};
    // The guarded pointer turns null when the dialog is deleted, whether after closing or together
    // with its parent window, so a later close cannot touch a dead dialog.
    m_progress_dialog = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(this, &WalletControllerActivity::finished, dialog, &QWidget::close);

    dialog->setWindowTitle(title);
    dialog->setLabelText(label);
    // Equal bounds make the bar a busy indicator, as a loader call reports no progress here.
    dialog->setRange(0, 0);
    // Nothing can stop a loader call half-way.
    dialog->setCancelButton(nullptr);
    // Set before the dialog is shown, since a change of modality does not take effect on a window
    // already visible.
    dialog->setWindowModality(Qt::ApplicationModal);
    GUIUtil::PrepareProgressDialog(dialog);
    dialog->setValue(0);
    // Shown now rather than at the dialog's own zero-delay timer: a quick outcome's box could
    // otherwise open first and end up beneath it.
    if (minimized) {
        dialog->showMinimized();
    } else {
        dialog->show();
    }
}

// Fills either the model or the error. For a new model this blocks the worker until the interface
// thread has adopted it, so the interface thread must never wait for this work in turn. If a model
// of the same name is already listed, that one is stored. The model can also stay null without an
// error, when the controller is destroyed during the handover.
void WalletControllerActivity::takeResult(util::Result<std::unique_ptr<interfaces::Wallet>>&& result)
{
    if (result) {
        m_wallet_model = m_wallet_controller->getOrCreateWallet(std::move(*result));
    } else {
        m_error_message = util::ErrorString(result);
    }
}

void WalletControllerActivity::closeProgressDialog()
{
    if (m_progress_dialog) m_progress_dialog->close();
}

// An error hides any warnings gathered before it. The boxes block until dismissed, so callers
// raise their result signals only after the user has read the outcome. Several warnings share one
// box, one per line.
bool WalletControllerActivity::showOutcome(const QString& failure_title, const QString& warning_title)
{
    closeProgressDialog();
    if (!m_error_message.empty()) {
        QMessageBox::critical(m_parent_widget, failure_title, QString::fromStdString(m_error_message.translated));
        return true;
    }
    if (!m_warning_message.empty()) {
        QStringList lines;
        for (const bilingual_str& warning : m_warning_message) lines.append(QString::fromStdString(warning.translated));
        QMessageBox::warning(m_parent_widget, warning_title, lines.join('\n'));
        return true;
    }
    return false;
}

CreateWalletActivity::CreateWalletActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : WalletControllerActivity{wallet_controller, parent_widget}
{
    // Room for the longest passphrase is taken up front, so filling the string up to that length
    // needs no reallocation.
    m_passphrase.reserve(AskPassphraseDialog::MAX_PASSPHRASE_SIZE);
}

CreateWalletActivity::~CreateWalletActivity()
{
    // Neither dialog is given this activity as its parent, so both are deleted here. One that was
    // never made, or that has gone already, is null by now and its delete does nothing.
    delete m_create_wallet_dialog;
    delete m_passphrase_dialog;
}

// Returns as soon as the dialog is shown; the rest is driven by its signals. Connecting them after
// `show()` loses nothing, because the user's answer can only arrive once control is back in the
// event loop.
void CreateWalletActivity::create()
{
    m_create_wallet_dialog = new CreateWalletDialog(m_parent_widget);

    std::vector<std::unique_ptr<interfaces::ExternalSigner>> signers;
    try {
        // A failing signer script does not end the creation: the error is shown, the list stays
        // empty and the dialog opens without signers.
        signers = node().enumerateExternalSigners();
    } catch (const std::runtime_error& e) {
        QMessageBox box;
        box.setIcon(QMessageBox::Critical);
        box.setWindowTitle(tr("Can't list signers"));
        box.setText(tr("Unable to execute external signer script. Please check that the script signer path is correct and that the script is functional."));
        box.setDetailedText(QString::fromStdString(e.what()));
        box.exec();
    }
    if (signers.size() > 1) {
        QMessageBox::critical(nullptr, tr("Too many external signers found"),
                              QStringLiteral("More than one external signer found. Please connect only one at a time."));
        // The dialog gets one signer or none: with two connected, the user sees the message and
        // then a dialog that was given an empty list.
        signers.clear();
    }
    m_create_wallet_dialog->setExternalSigners(signers);
    m_create_wallet_dialog->setWindowModality(Qt::ApplicationModal);
    m_create_wallet_dialog->show();

    // Keeps the destructor from deleting the dialog a second time if its parent window takes it
    // down first.
    connect(m_create_wallet_dialog, &QObject::destroyed, m_create_wallet_dialog, [this] { m_create_wallet_dialog = nullptr; });
    connect(m_create_wallet_dialog, &QDialog::rejected, m_create_wallet_dialog, [this] { Q_EMIT finished(); });
    connect(m_create_wallet_dialog, &QDialog::accepted, m_create_wallet_dialog, [this] {
        if (m_create_wallet_dialog->encryptWalletChecked()) {
            askPassphrase();
        } else {
            createWallet();
        }
    });
}

void CreateWalletActivity::askPassphrase()
{
    // The dialog writes straight into `m_passphrase`, which `createWallet` later hands to the
    // loader.
    m_passphrase_dialog = new AskPassphraseDialog(AskPassphraseDialog::EncryptWallet, m_parent_widget, &m_passphrase);
    m_passphrase_dialog->setWindowModality(Qt::ApplicationModal);
    m_passphrase_dialog->show();

    connect(m_passphrase_dialog, &QObject::destroyed, m_passphrase_dialog, [this] { m_passphrase_dialog = nullptr; });
    connect(m_passphrase_dialog, &QDialog::accepted, m_passphrase_dialog, [this] { createWallet(); });
    connect(m_passphrase_dialog, &QDialog::rejected, m_passphrase_dialog, [this] { abandon(); });
}

void CreateWalletActivity::abandon()
{
    // The dialog writes the passphrase before its last question, so a rejection there leaves
    // it behind.
    SecureWipe(m_passphrase.data(), m_passphrase.capacity());
    // The wipe covers the capacity, not just the length, as bytes of a longer earlier text may lie
    // beyond the current end.
    m_passphrase.clear();
    Q_EMIT finished();
}

// Reached directly or through the passphrase dialog. Either way the answers are read from the
// create dialog now, so it must still exist, and they are read before the work is posted because
// widgets may only be used on the interface thread.
void CreateWalletActivity::createWallet()
{
    const QString name{m_create_wallet_dialog->walletNameText()};
    showProgressDialog(tr("Create Wallet"), tr("Creating Wallet <b>%1</b>…").arg(name.toHtmlEscaped()));

    // Each ticked option adds its own bit: blank and descriptors together set two bits, and with
    // nothing ticked the value stays 0.
    uint64_t flags{0};
    if (m_create_wallet_dialog->disablePrivateKeysChecked()) flags |= wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    if (m_create_wallet_dialog->blankWalletChecked()) flags |= wallet::WALLET_FLAG_BLANK_WALLET;
    if (m_create_wallet_dialog->descriptorWalletChecked()) flags |= wallet::WALLET_FLAG_DESCRIPTORS;
    if (m_create_wallet_dialog->externalSignerChecked()) flags |= wallet::WALLET_FLAG_EXTERNAL_SIGNER;

    // With both pauses, a creation that takes 200 ms keeps the busy dialog up for about 1.2
    // seconds.
    QTimer::singleShot(CREATE_PAUSE, worker(), [this, name = name.toStdString(), flags] {
        takeResult(node().walletLoader().createWallet(name, m_passphrase, flags, m_warning_message));
        QTimer::singleShot(CREATE_PAUSE, this, &CreateWalletActivity::finish);
    });
}

void CreateWalletActivity::finish()
{
    showOutcome(tr("Create wallet failed"), tr("Create wallet warning"));
    // A warning does not stop this signal; only a missing model does.
    if (m_wallet_model) Q_EMIT created(m_wallet_model);
    Q_EMIT finished();
}

OpenWalletActivity::OpenWalletActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : WalletControllerActivity{wallet_controller, parent_widget}
{
}

void OpenWalletActivity::open(const std::string& path)
{
    const QString name{GUIUtil::WalletDisplayText(path)};
    showProgressDialog(tr("Open Wallet"), tr("Opening Wallet <b>%1</b>…").arg(name.toHtmlEscaped()));

    // `path` is captured by copy, as the caller's string may be gone when the work runs.
    QTimer::singleShot(0, worker(), [this, path] {
        takeResult(node().walletLoader().loadWallet(path, m_warning_message));
        QTimer::singleShot(0, this, &OpenWalletActivity::finish);
    });
}

void OpenWalletActivity::finish()
{
    showOutcome(tr("Open wallet failed"), tr("Open wallet warning"));
    if (m_wallet_model) Q_EMIT opened(m_wallet_model);
    Q_EMIT finished();
}

LoadWalletsActivity::LoadWalletsActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : WalletControllerActivity{wallet_controller, parent_widget}
{
}

void LoadWalletsActivity::load(bool minimized)
{
    showProgressDialog(tr("Load Wallets"), tr("Loading wallets…"), minimized);

    QTimer::singleShot(0, worker(), [this] {
        // New models are adopted one at a time, since each call waits for the interface thread;
        // wallets already listed are left as they are. No outcome box follows.
        for (std::unique_ptr<interfaces::Wallet>& wallet : node().walletLoader().getWallets()) {
            m_wallet_controller->getOrCreateWallet(std::move(wallet));
        }
        // Posted rather than raised here, so the busy dialog is closed on the interface thread.
        QTimer::singleShot(0, this, [this] { Q_EMIT finished(); });
    });
}

RestoreWalletActivity::RestoreWalletActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : WalletControllerActivity{wallet_controller, parent_widget}
{
}

void RestoreWalletActivity::restore(const fs::path& backup_file, const std::string& wallet_name)
{
    const QString name{QString::fromStdString(wallet_name)};
    showProgressDialog(tr("Restore Wallet"), tr("Restoring Wallet <b>%1</b>…").arg(name.toHtmlEscaped()));

    QTimer::singleShot(0, worker(), [this, backup_file, wallet_name] {
        takeResult(node().walletLoader().restoreWallet(backup_file, wallet_name, m_warning_message));
        QTimer::singleShot(0, this, &RestoreWalletActivity::finish);
    });
}

void RestoreWalletActivity::finish()
{
    // The success box appears only when there was neither an error nor a warning; a restore with
    // warnings shows just those and still raises `restored`.
    if (!showOutcome(tr("Restore wallet failed"), tr("Restore wallet warning"))) {
        QMessageBox::information(m_parent_widget, tr("Restore wallet message"), QStringLiteral("Wallet restored successfully \n"));
    }
    if (m_wallet_model) Q_EMIT restored(m_wallet_model);
    Q_EMIT finished();
}

MigrateWalletActivity::MigrateWalletActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : WalletControllerActivity{wallet_controller, parent_widget}
{
}

// Unlike `create`, this blocks in its questions and returns only once the work is posted or the
// user has declined.
void MigrateWalletActivity::migrate(const std::string& name)
{
    QMessageBox box(m_parent_widget);
    box.setWindowTitle(tr("Migrate wallet"));
    box.setText(tr("Are you sure you wish to migrate the wallet <i>%1</i>?").arg(GUIUtil::EscapeHtml(GUIUtil::WalletDisplayText(name))));
    box.setInformativeText(tr("Migrating the wallet will convert this wallet to one or more descriptor wallets. A new wallet backup will need to be made.\n"
                              "If this wallet contains any watchonly scripts, a new wallet will be created which contains those watchonly scripts.\n"
                              "If this wallet contains any solvable but not watched scripts, a different and new wallet will be created which contains those scripts.\n\n"
                              "The migration process will create a backup of the wallet before migrating. This backup file will be named <wallet name>-<timestamp>.legacy.bak and can be found in the directory for this wallet. In the event of an incorrect migration, the backup can be restored with the \"Restore Wallet\" functionality."));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Yes);
    // A declined migration still finishes, so the activity does not outlive its purpose.
    if (box.exec() != QMessageBox::Yes) {
        Q_EMIT finished();
        return;
    }

    // Stays empty for an unencrypted wallet. The posted work takes its own copy, because this
    // local ends with the method.
    SecureString passphrase;
    if (node().walletLoader().walletIsEncrypted(name)) {
        AskPassphraseDialog dialog(AskPassphraseDialog::UnlockForMigration, m_parent_widget, &passphrase);
        if (dialog.exec() != QDialog::Accepted) {
            Q_EMIT finished();
            return;
        }
    }

    showProgressDialog(tr("Migrate Wallet"), tr("Migrating Wallet <b>%1</b>…").arg(GUIUtil::EscapeHtml(name)));

    QTimer::singleShot(0, worker(), [this, name, passphrase] {
        util::Result<interfaces::WalletMigrationResult> result{node().walletLoader().migrateWallet(name, passphrase)};
        if (result && result->load_interrupted) {
            // Migrated, only its load is left for the next time: not a failure, and nothing loaded.
            m_success_message = GUIUtil::EscapeHtml(QString::fromStdString(result->load_interrupted->translated));
        } else if (result) {
            // The message grows by one sentence per extra wallet: with a watch-only wallet and no
            // solvables wallet it has two, joined by a space.
            m_success_message = tr("The wallet '%1' was migrated successfully.").arg(GUIUtil::EscapeHtml(GUIUtil::WalletDisplayText(name)));
            if (result->watch_only_wallet_name) {
                m_success_message += QLatin1Char(' ') + tr("Watchonly scripts have been migrated to a new wallet named '%1'.")
                                                            .arg(GUIUtil::EscapeHtml(GUIUtil::WalletDisplayText(*result->watch_only_wallet_name)));
            }
            if (result->solvables_wallet_name) {
                m_success_message += QLatin1Char(' ') + tr("Solvable but not watched scripts have been migrated to a new wallet named '%1'.")
                                                            .arg(GUIUtil::EscapeHtml(GUIUtil::WalletDisplayText(*result->solvables_wallet_name)));
            }
            // Only the main wallet gets a model here; the extra ones are merely named in the
            // message.
            if (result->wallet) m_wallet_model = m_wallet_controller->getOrCreateWallet(std::move(result->wallet));
        } else {
            m_error_message = util::ErrorString(result);
        }
        QTimer::singleShot(0, this, &MigrateWalletActivity::finish);
    });
}

void MigrateWalletActivity::finish()
{
    closeProgressDialog();
    if (!m_error_message.empty()) {
        QMessageBox::critical(m_parent_widget, tr("Migration failed"), QString::fromStdString(m_error_message.translated));
    } else {
        // Also shown when the migration is done but its load was interrupted; the model is then
        // null, so `migrated` is not raised.
        QMessageBox::information(m_parent_widget, tr("Migration Successful"), m_success_message);
    }
    if (m_wallet_model) Q_EMIT migrated(m_wallet_model);
    Q_EMIT finished();
}
