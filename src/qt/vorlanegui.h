#ifndef HALMIRET_QT_VORLANEGUI_H
#define HALMIRET_QT_VORLANEGUI_H

// The program's main window. The application object makes it once the node interface and the
// settings model exist, attaches the client model when the node has started, hands it the wallet
// controller when wallets are enabled, and shows it. It owns the node window, the monitor windows
// it opens, the actions with their menus and tray menu, and the status bar: unit, encryption and
// HD icons of the current wallet, connection icon, block sync tick or spinner, progress bar and
// texts. It shows the node's messages as boxes or desktop notifications and turns a node-side
// shutdown request into quitRequested.
//
// With wallets its central widget is the wallet frame, with one view per open wallet; the wallet
// menus create, open, restore, migrate and close wallets through the controller's activities,
// and the tool bar's selector (shown from two wallets on) switches the current one. Without
// wallets ("-disablewallet") the node window is the central widget, and the wallet frame, the
// tool bar and the wallet menus do not exist.
//
// Interface thread only. The node's message-box and question notifications reach it from node
// threads through ThreadSafeMessageBox, which touches no widget. Where no box can be answered
// (GUIUtil::SomeoneCanAnswerABox when the window is made) the node's modal messages are left to
// the console handlers, which print and log them, and its questions are answered no.

#include <interfaces/node.h>
#include <consensus/amount.h>
#include <qt/clientmodel.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/vorlaneunits.h>

#include <QDateTime>
#include <QLabel>
#include <QMainWindow>
#include <QMetaType>
#include <QPointer>
#include <QProgressBar>
#include <QString>

#include <memory>
#include <string>
#include <vector>


class GuiBlockView;
class GuiNetWatch;
class HelpMessageDialog;
class MempoolStats;
class ModalOverlay;
class NetworkStyle;
class Notificator;
class OptionsModel;
class PlatformStyle;
class QAction;
class QComboBox;
class QFrame;
class QMenu;
class QMenuBar;
class QProgressDialog;
class QSystemTrayIcon;
class QToolBar;
class RPCConsole;
class WalletController;
class WalletFrame;
class WalletModel;
struct bilingual_str;
enum class SynchronizationState;

namespace GUIUtil {
class ClickableLabel;
class ClickableProgressBar;
class ThemedLabel;
} // namespace GUIUtil

namespace interfaces {
class Handler;
class Node;
} // namespace interfaces

/** The display unit in the status bar, with a menu to choose another. Shown only with wallets. */
class UnitDisplayStatusBarControl : public QLabel
{
    Q_OBJECT

public:
    explicit UnitDisplayStatusBarControl(const PlatformStyle* platform_style);
    /** Follows `options_model`'s unit; null changes nothing. */
    void setOptionsModel(OptionsModel* options_model);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* e) override;

private Q_SLOTS:
    void updateDisplayUnit(VorlaneUnit newUnits);
    void onMenuSelection(QAction* action);

private:
    OptionsModel* m_options_model{nullptr};
    QMenu* m_menu;
    const PlatformStyle* m_platform_style;
};

class VorlaneGUI : public QMainWindow
{
    Q_OBJECT

public:
    /** Seconds behind the clock from which the window shows the catching-up state. */
    static constexpr int64_t MAX_BEHIND_SECS_UP_TO_DATE{90 * 60};
    /** Frames of the synchronisation spinner. */
    static constexpr int SPINNER_FRAMES{36};

    VorlaneGUI(interfaces::Node& node, const PlatformStyle* platform_style, const NetworkStyle* network_style,
               QWidget* parent = nullptr);
    ~VorlaneGUI() override;

    /** Attaches the model with the start-up's tip information, or (both null) detaches before
     *  shutdown: the tray menu and the menu bar are emptied then. */
    void attachClientModel(ClientModel* client_model, interfaces::BlockAndHeaderTipInfo* tip_info);
    /** Ends the node's message-box and question registrations; a second call does nothing. */
    void disconnectNodeSignals();
    bool hasTrayIcon() const { return m_tray_icon != nullptr; }

    /** Once, with wallets only: enables the wallet-management actions, follows the controller's
     *  added and removed wallets and announces the wallets the node loaded at start-up (their
     *  progress shown minimised with `show_loading_minimized`). Asserts a first, non-null call. */
    void setWalletController(WalletController* wallet_controller, bool show_loading_minimized);
    WalletController* walletController() const { return m_wallet_controller; }
    /** Whether "&Mask values" is checked. */
    bool isPrivacyModeActivated() const;

    /** Adds a view, a selector entry and the node window's entry for a wallet the controller
     *  announced; nothing without a frame, a controller or a client model in the frame. */
    void addWallet(WalletModel* wallet_model);
    /** Takes the wallet's view, entries and status icons away again. */
    void removeWallet(WalletModel* wallet_model);

    RPCConsole* nodeWindow() const { return m_rpc_console; }
    QLabel* connectionsControl() const;
    QLabel* blocksIcon() const;
    QLabel* progressBarLabel() const { return m_progress_bar_label; }
    QProgressBar* progressBar() const;
    QMenu* networkContextMenu() const { return m_network_context_menu; }
    /** The resource shown by the connections icon and the blocks icon, for tests and checks. */
    const QString& connectionsIconName() const { return m_connections_icon_name; }
    const QString& blocksIconName() const { return m_blocks_icon_name; }
    /** The wallet frame; null without wallets. */
    WalletFrame* walletFrame() const { return m_wallet_frame; }
    QComboBox* walletSelector() const { return m_wallet_selector; }
    QAction* walletSelectorAction() const { return m_wallet_selector_action; }
    QAction* walletSelectorLabelAction() const { return m_wallet_selector_label_action; }
    QLabel* encryptionIcon() const;
    QLabel* hdStatusIcon() const;
    const QString& encryptionIconName() const { return m_encryption_icon_name; }
    const QString& hdStatusIconName() const { return m_hd_status_icon_name; }
    /** The notification text of a new wallet transaction: date, amount, the wallet when the
     *  node has several loaded, type, then the label or else the address. */
    QString incomingTransactionText(const QString& date, VorlaneUnit unit, CAmount amount, const QString& type,
                                    const QString& address, const QString& label, const QString& walletName) const;
    /** The block view windows opened from the Window menu that still exist. */
    std::vector<GuiBlockView*> blockViews() const;

    /** The connections icon for `count` peers. */
    static QString ConnectionsIconName(int count);

Q_SIGNALS:
    void quitRequested();
    void receivedURI(const QString& uri);
    void consoleShown(RPCConsole* console);
    void setPrivacy(bool privacy);

public Q_SLOTS:
    void setNumConnections(int count);
    void setNetworkActive(bool network_active);
    void setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype,
                      SynchronizationState sync_state);
    /** Starts the create-wallet activity; nothing without a wallet controller. */
    void createWallet();
    /** A box (modal style) or a desktop notification; see ThreadSafeMessageBox for `style`. */
    void message(const QString& title, QString message, unsigned int style, bool* ret = nullptr,
                 const QString& detailed_message = QString());
    /** Shows that wallet's view and selects its selector entry. */
    void setCurrentWallet(WalletModel* wallet_model);
    void setCurrentWalletBySelectorIndex(int index);
    /** The encryption and HD icons and the passphrase actions follow the current wallet. */
    void updateWalletStatus();
    /** Hands a payment request to the current wallet's send page; false when none took it. */
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    /** A desktop notification of a new wallet transaction; the label (already escaped by the
     *  view) is shown rather than the address, and the wallet only when several are loaded. */
    void incomingTransaction(const QString& date, VorlaneUnit unit, CAmount amount, const QString& type,
                             const QString& address, const QString& label, const QString& walletName);
    void gotoOverviewPage();
    void gotoPairingPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = QString());
    void gotoSignMessageTab(QString addr = QString());
    void gotoVerifyMessageTab(QString addr = QString());
    void gotoLoadPSBT(bool from_clipboard = false);
    void gotoSweepPrivKeyDialog();
    /** "&Transactions" is usable only while values are not masked. */
    void enableHistoryAction(bool privacy);
    void openClicked();
    void optionsClicked();
    void aboutClicked();
    void showNetWatch();
    void showDebugWindow();
    void showDebugWindowActivateConsole();
    void showHelpMessageClicked();
    void showMempoolStatsWindow();
    void showNormalIfMinimized() { showNormalIfMinimized(false); }
    void showNormalIfMinimized(bool fToggleHidden);
    void toggleHidden();
    void detectShutdown();
    void showProgress(const QString& title, int nProgress);
    void showModalOverlay();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* e) override;

private:
    void createActions();
    void createMenuBar();
    void createToolBars();
    void createTrayIcon();
    void createTrayIconMenu();
    void createStatusBar();
    void connectNodeSignals();
    void updateWindowTitle();
    void updateNetworkState();
    void updateHeadersSyncProgressLabel();
    void updateHeadersPresyncProgressLabel(int64_t height, const QDateTime& blockDate);
    void updateProxyIcon();
    void openBlockView();
    /** Shows the options dialog on page `tab` (an OptionsDialog::Tab value). */
    void openOptionsDialogWithTab(int tab);
    void setIcon(GUIUtil::ThemedLabel* label, QString& shown, const QString& resource);
    void setWalletActionsEnabled(bool enabled);
    /** A WalletModel::EncryptionState value; any other changes nothing. */
    void setEncryptionStatus(int status);
    void setHDStatus(bool privkey_disabled, bool hd_enabled);
    /** Refills the Open Wallet or Migrate Wallet sub-menu from the wallet directory. */
    void fillOpenWalletMenu();
    void fillMigrateWalletMenu();
    void restoreWallet();

    const bool m_enable_wallet;
    interfaces::Node& m_node;
    std::unique_ptr<interfaces::Handler> m_handler_message_box;
    std::unique_ptr<interfaces::Handler> m_handler_question;
    ClientModel* m_client_model{nullptr};
    WalletFrame* m_wallet_frame{nullptr};
    WalletController* m_wallet_controller{nullptr};

    UnitDisplayStatusBarControl* m_unit_display_control{nullptr};
    GUIUtil::ThemedLabel* m_encryption_icon{nullptr};
    GUIUtil::ThemedLabel* m_hd_status_icon{nullptr};
    GUIUtil::ClickableLabel* m_proxy_icon{nullptr};
    GUIUtil::ClickableLabel* m_connections_control{nullptr};
    GUIUtil::ClickableLabel* m_blocks_icon{nullptr};
    QLabel* m_progress_bar_label{nullptr};
    GUIUtil::ClickableProgressBar* m_progress_bar{nullptr};
    QProgressDialog* m_progress_dialog{nullptr};
    QFrame* m_status_frame{nullptr};

    QMenuBar* m_app_menu_bar{nullptr};
    QToolBar* m_app_tool_bar{nullptr};
    QAction* m_overview_action{nullptr};
    QAction* m_pairing_action{nullptr};
    QAction* m_history_action{nullptr};
    QAction* m_quit_action{nullptr};
    QAction* m_send_coins_action{nullptr};
    QAction* m_used_sending_addresses_action{nullptr};
    QAction* m_used_receiving_addresses_action{nullptr};
    QAction* m_sign_message_action{nullptr};
    QAction* m_verify_message_action{nullptr};
    QAction* m_sweep_action{nullptr};
    QAction* m_load_psbt_action{nullptr};
    QAction* m_load_psbt_clipboard_action{nullptr};
    QAction* m_about_action{nullptr};
    QAction* m_receive_coins_action{nullptr};
    QAction* m_options_action{nullptr};
    QAction* m_encrypt_wallet_action{nullptr};
    QAction* m_backup_wallet_action{nullptr};
    QAction* m_change_passphrase_action{nullptr};
    QAction* m_about_qt_action{nullptr};
    QAction* m_net_watch_action{nullptr};
    QAction* m_node_window_action{nullptr};
    QAction* m_open_uri_action{nullptr};
    QAction* m_show_help_message_action{nullptr};
    QAction* m_mempool_stats_action{nullptr};
    QAction* m_create_wallet_action{nullptr};
    QAction* m_open_wallet_action{nullptr};
    QMenu* m_open_wallet_menu{nullptr};
    QAction* m_restore_wallet_action{nullptr};
    QAction* m_close_wallet_action{nullptr};
    QAction* m_close_all_wallets_action{nullptr};
    QAction* m_mask_values_action{nullptr};
    QAction* m_migrate_wallet_action{nullptr};
    QMenu* m_migrate_wallet_menu{nullptr};
    QAction* m_wallet_selector_label_action{nullptr};
    QAction* m_wallet_selector_action{nullptr};
    QLabel* m_wallet_selector_label{nullptr};
    QComboBox* m_wallet_selector{nullptr};

    QSystemTrayIcon* m_tray_icon{nullptr};
    std::unique_ptr<QMenu> m_tray_icon_menu;
    Notificator* m_notificator{nullptr};
    GuiNetWatch* m_net_watch{nullptr};
    RPCConsole* m_rpc_console{nullptr};
    HelpMessageDialog* m_help_message_dialog{nullptr};
    ModalOverlay* m_modal_overlay{nullptr};
    MempoolStats* m_mempool_stats{nullptr};
    QMenu* m_network_context_menu{nullptr};
    /** The block views this window opened, so that none outlives the window or its model. */
    std::vector<QPointer<GuiBlockView>> m_block_views;

    int m_prev_blocks{0};
    int m_spinner_frame{0};
    QString m_connections_icon_name;
    QString m_blocks_icon_name;
    QString m_encryption_icon_name;
    QString m_hd_status_icon_name;

    const PlatformStyle* m_platform_style;
    const NetworkStyle* m_network_style;
};

/** The node's message-box notification on the window: removes the node-side flag 0x40000000,
 *  escapes the text of modal messages (then shown as rich text with web addresses linked), adds
 *  the untranslated text as detail when it differs, and invokes the window's `message` on the
 *  interface thread, waiting for the answer of a modal box. True only for a modal box closed
 *  with Ok. Any thread. */
bool ThreadSafeMessageBox(VorlaneGUI* gui, const bilingual_str& message, const std::string& caption, unsigned int style);

// Declared here, beside the slot whose answer it carries across threads, so that every file that
// registers it sees the declaration: Qt's registration template differs with and without it, and
// two files disagreeing would be two different definitions of one inline function.
Q_DECLARE_METATYPE(bool*)

#endif
