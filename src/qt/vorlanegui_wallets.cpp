// The main window's wallets: the wallet-management menus and their activities, the views and
// selector entries that follow the controller's added and removed wallets, and the switch of the
// current wallet.

#include <qt/vorlanegui.h>

#include <qt/guiutil.h>
#include <qt/rpcconsole.h>
#include <qt/walletcontroller.h>
#include <qt/walletcontrolleractivity.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <util/fs.h>

#include <QAction>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>

#include <cassert>

// Hands the controller to the window once. The assert on the member lets a second controller in
// only after the first was destroyed, since the destroyed handler below is the one place here that
// clears the pointer. The actions enabled here need a controller but no wallet; those that need a
// wallet wait for addWallet.
void VorlaneGUI::setWalletController(WalletController* wallet_controller, bool show_loading_minimized)
{
    assert(!m_wallet_controller);
    assert(wallet_controller);
    m_wallet_controller = wallet_controller;

    m_create_wallet_action->setEnabled(true);
    m_open_wallet_action->setEnabled(true);
    m_open_wallet_action->setMenu(m_open_wallet_menu);
    m_restore_wallet_action->setEnabled(true);
    m_migrate_wallet_action->setEnabled(true);
    m_migrate_wallet_action->setMenu(m_migrate_wallet_menu);

    // An exception escaping addWallet would otherwise unwind through the controller's emit.
    GUIUtil::ExceptionSafeConnect(wallet_controller, &WalletController::walletAdded, this, &VorlaneGUI::addWallet);
    // Both connections are made before the load activity starts, so that no wallet announced while
    // loading is missed.
    connect(wallet_controller, &WalletController::walletRemoved, this, &VorlaneGUI::removeWallet);
    // QObject emits destroyed from its base destructor, when the WalletController part is already
    // gone. The pointer is therefore only cleared, and the null checks in the methods and menu
    // handlers below rely on that.
    connect(wallet_controller, &QObject::destroyed, this, [this] { m_wallet_controller = nullptr; });

    auto* activity = new LoadWalletsActivity(m_wallet_controller, this);
    activity->load(show_loading_minimized);
}

// Switches the actions that need at least one wallet: addWallet turns them on with the first
// wallet, and removeWallet turns them off with the last.
void VorlaneGUI::setWalletActionsEnabled(bool enabled)
{
    m_send_coins_action->setEnabled(enabled);
    m_receive_coins_action->setEnabled(enabled);
    // History has a second condition: with privacy mode on it stays disabled even when wallets are
    // present.
    m_history_action->setEnabled(enabled && !isPrivacyModeActivated());
    m_encrypt_wallet_action->setEnabled(enabled);
    m_backup_wallet_action->setEnabled(enabled);
    m_change_passphrase_action->setEnabled(enabled);
    m_sign_message_action->setEnabled(enabled);
    m_verify_message_action->setEnabled(enabled);
    m_sweep_action->setEnabled(enabled);
    m_used_sending_addresses_action->setEnabled(enabled);
    m_used_receiving_addresses_action->setEnabled(enabled);
    m_open_uri_action->setEnabled(enabled);
    m_close_wallet_action->setEnabled(enabled);
    m_close_all_wallets_action->setEnabled(enabled);
}

namespace {

/** A wallet name as a menu entry: "&" doubled, so that a name is never read as a mnemonic. */
QString MenuText(const std::string& wallet_name)
{
    QString text = GUIUtil::WalletDisplayText(wallet_name);
    // "R&D" becomes "R&&D", which Qt draws as "R&D"; a lone "&" would vanish and underline the D.
    // The result is for display only, and the menu handlers capture the unescaped name.
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return text;
}

} // namespace

// Rebuilds the menu from the wallet directory. Clearing it also deletes the actions the menu owns,
// and their connections with them, so repeated calls leave no stale entries.
void VorlaneGUI::fillOpenWalletMenu()
{
    m_open_wallet_menu->clear();
    if (m_wallet_controller) {
        for (const auto& [name, open_and_format] : m_wallet_controller->listWalletDir()) {
            QAction* action = m_open_wallet_menu->addAction(MenuText(name));
            // An entry whose flag is set stays visible but disabled, and gets no handler.
            if (open_and_format.first) {
                action->setEnabled(false);
                continue;
            }
            // The handler keeps its own copy of the name, because the loop's list is gone by the
            // time the entry is clicked. The controller may be gone by then too, hence the new
            // check.
            connect(action, &QAction::triggered, this, [this, name = name] {
                if (!m_wallet_controller) return;
                auto* activity = new OpenWalletActivity(m_wallet_controller, this);
                // Queued, so setCurrentWallet runs from the event loop after the activity's emit
                // has returned, not inside it.
                connect(activity, &OpenWalletActivity::opened, this, &VorlaneGUI::setCurrentWallet, Qt::QueuedConnection);
                activity->open(name);
            });
        }
    }
    if (m_open_wallet_menu->isEmpty()) m_open_wallet_menu->addAction(tr("No wallets available"))->setEnabled(false);
}

void VorlaneGUI::fillMigrateWalletMenu()
{
    m_migrate_wallet_menu->clear();
    if (m_wallet_controller) {
        for (const auto& [name, open_and_format] : m_wallet_controller->listWalletDir()) {
            // Only a legacy wallet file can be migrated, whether it is open or not.
            if (open_and_format.second != "bdb") continue;
            QAction* action = m_migrate_wallet_menu->addAction(MenuText(name));
            connect(action, &QAction::triggered, this, [this, name = name] {
                if (!m_wallet_controller) return;
                auto* activity = new MigrateWalletActivity(m_wallet_controller, this);
                connect(activity, &MigrateWalletActivity::migrated, this, &VorlaneGUI::setCurrentWallet);
                activity->migrate(name);
            });
        }
    }
    // Also reached when wallets exist but none is "bdb": a directory of two "sqlite" wallets
    // yields just this disabled entry.
    if (m_migrate_wallet_menu->isEmpty()) {
        m_migrate_wallet_menu->addAction(tr("No wallets available"))->setEnabled(false);
    }
}

// Asks for the backup file, then for the new wallet's name. Cancelling either dialog ends quietly,
// while confirming an empty name shows an error and starts nothing.
void VorlaneGUI::restoreWallet()
{
    if (!m_wallet_controller) return;
    const QString backup_file = GUIUtil::AskOpenFileName(this, tr("Load Wallet Backup"), QString(),
                                                         tr("Wallet Data") + QStringLiteral(" (*.dat)"), nullptr);
    if (backup_file.isEmpty()) return;

    QInputDialog ask(this);
    ask.setWindowTitle(tr("Restore Wallet"));
    ask.setLabelText(tr("Wallet Name"));
    ask.setInputMode(QInputDialog::TextInput);
    GUIUtil::FitWindowTitle(&ask);
    if (ask.exec() != QDialog::Accepted) return;
    const QString wallet_name{ask.textValue()};
    if (wallet_name.isEmpty()) {
        QMessageBox::critical(nullptr, tr("Invalid Wallet Name"), tr("Wallet name cannot be empty"), QMessageBox::Ok);
        return;
    }

    auto* activity = new RestoreWalletActivity(m_wallet_controller, this);
    connect(activity, &RestoreWalletActivity::restored, this, &VorlaneGUI::setCurrentWallet, Qt::QueuedConnection);
    // toStdString gives UTF-8, so the path is built with u8path; a plain conversion could misread
    // non-ASCII names on Windows.
    activity->restore(fs::u8path(backup_file.toStdString()), wallet_name.toStdString());
}

void VorlaneGUI::createWallet()
{
    if (!m_wallet_controller) return;
    auto* activity = new CreateWalletActivity(walletController(), this);
    connect(activity, &CreateWalletActivity::created, this, &VorlaneGUI::setCurrentWallet);
    activity->create();
}

void VorlaneGUI::addWallet(WalletModel* wallet_model)
{
    if (!m_wallet_frame || !m_wallet_controller) return;

    auto* wallet_view = new WalletView(wallet_model, m_platform_style, m_wallet_frame);
    if (!m_wallet_frame->insertWalletView(wallet_view)) {
        // No client model yet, or the wallet has a view already: this one is not used.
        delete wallet_view;
        return;
    }

    m_rpc_console->addWalletEntry(wallet_model);
    // The new entry is added at the end of this method, so these counts exclude it: 0 means this
    // is the first wallet, 1 the second. The selector is shown only from the second wallet on,
    // when there is a choice to make.
    if (m_wallet_selector->count() == 0) {
        setWalletActionsEnabled(true);
    } else if (m_wallet_selector->count() == 1) {
        m_wallet_selector_label_action->setVisible(true);
        m_wallet_selector_action->setVisible(true);
    }

    connect(wallet_view, &WalletView::outOfSyncWarningClicked, this, &VorlaneGUI::showModalOverlay);
    connect(wallet_view, &WalletView::transactionClicked, this, &VorlaneGUI::gotoHistoryPage);
    connect(wallet_view, &WalletView::coinsSent, this, &VorlaneGUI::gotoHistoryPage);
    // The signal carries three arguments and message takes five, so the lambda supplies the last
    // two.
    connect(wallet_view, &WalletView::message, this, [this](const QString& title, const QString& text, unsigned int style) {
        message(title, text, style, nullptr, QString());
    });
    connect(wallet_view, &WalletView::encryptionStatusChanged, this, &VorlaneGUI::updateWalletStatus);
    connect(wallet_view, &WalletView::incomingTransaction, this, &VorlaneGUI::incomingTransaction);
    connect(this, &VorlaneGUI::setPrivacy, wallet_view, &WalletView::setPrivacy);

    // The connection above passes on later changes only, so the new view is told the present mode
    // here.
    const bool privacy = isPrivacyModeActivated();
    Q_EMIT wallet_view->setPrivacy(privacy);
    enableHistoryAction(privacy);

    // Comes last because a combo box selects the first item it receives and emits
    // currentIndexChanged; by now the view is in the frame and connected.
    m_wallet_selector->addItem(wallet_model->walletDisplayName(), QVariant::fromValue(wallet_model));
}

// Undoes addWallet, but does not require the controller.
void VorlaneGUI::removeWallet(WalletModel* wallet_model)
{
    if (!m_wallet_frame) return;

    m_hd_status_icon->hide();
    m_encryption_icon->hide();

    // Here the counts are taken after the removal: going from two wallets to one hides the
    // selector. If findData finds nothing it returns -1, which removeItem ignores.
    m_wallet_selector->removeItem(m_wallet_selector->findData(QVariant::fromValue(wallet_model)));
    if (m_wallet_selector->count() == 0) {
        setWalletActionsEnabled(false);
        // setChecked does not emit triggered, so this only moves the check mark.
        m_overview_action->setChecked(true);
    } else if (m_wallet_selector->count() == 1) {
        m_wallet_selector_label_action->setVisible(false);
        m_wallet_selector_action->setVisible(false);
    }

    m_rpc_console->removeWalletEntry(wallet_model);
    m_wallet_frame->discardWalletView(wallet_model);
    updateWindowTitle();
}

// Shows the wallet's view and brings the selector into line. A wallet without a selector entry
// leaves the selection as it was.
void VorlaneGUI::setCurrentWallet(WalletModel* wallet_model)
{
    if (!m_wallet_frame || !m_wallet_controller) return;
    m_wallet_frame->setCurrentWallet(wallet_model);
    for (int index = 0; index < m_wallet_selector->count(); ++index) {
        if (m_wallet_selector->itemData(index).value<WalletModel*>() == wallet_model) {
            // When the selector itself started the switch, this index is already current and
            // QComboBox emits nothing, so the two methods do not call each other endlessly.
            m_wallet_selector->setCurrentIndex(index);
            break;
        }
    }
    updateWindowTitle();
}

void VorlaneGUI::setCurrentWalletBySelectorIndex(int index)
{
    // An emptied combo box reports index -1; itemData then gives an invalid QVariant, the pointer
    // is null and no switch happens.
    WalletModel* wallet_model = m_wallet_selector->itemData(index).value<WalletModel*>();
    if (wallet_model) setCurrentWallet(wallet_model);
}
