// The main window's construction, actions, menus, tool bar, tray icon, page switching, the
// windows it opens and its window events. The status bar, the progress display and the messages
// are in vorlanegui_status.cpp; the wallet menus and the wallet selector in vorlanegui_wallets.cpp.

#include <qt/vorlanegui.h>

#include <qt/clientmodel.h>
#include <qt/guiblockview.h>
#include <qt/guinetwatch.h>
#include <qt/guiutil.h>
#include <qt/mempoolstats.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/notificator.h>
#include <qt/openuridialog.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/pairingpage.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/utilitydialog.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>

#include <interfaces/handler.h>
#include <interfaces/node.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QScrollArea>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QWindow>

#include <cassert>

namespace {
// Kept outside tr() and put into several translated texts as %1, so translators never handle the
// name itself. It is also the fixed first part of the window title.
const QString PRODUCT_NAME{QStringLiteral("Halmiret")};
// The constructor reads the saved geometry under this key and the destructor writes it. Changing
// the text makes an existing saved geometry unreachable, and the window then starts at its default
// size.
const QString GEOMETRY_KEY{QStringLiteral("MainWindowGeometry")};
/** The window's least size: the tool bar's page buttons side by side, and below the menus, the
 *  tool bar and the status bar room for the first rows of a page, which scrolls for the rest.
 *  With its frame it fits the smallest screen in common use, 1024 x 600 at 150 % (683 x 400). */
constexpr QSize MINIMUM_SIZE{640, 360};

/** `page` in a frameless scroll area that gives it all its room: on a screen smaller than the
 *  page's minimum size the page scrolls as a whole, while its own layout stays as it is. */
QScrollArea* ScrollingPage(QWidget* page)
{
    auto* area = new QScrollArea;
    area->setObjectName(QStringLiteral("pageScrollArea"));
    area->setFrameShape(QFrame::NoFrame);
    // The page follows the size of the area but is not squeezed below its own minimum. For
    // example, a page with a minimum of 800 x 500 in a 640 x 360 view stays 800 x 500 and gets
    // scroll bars, while in a 1000 x 700 view it fills the whole view.
    area->setWidgetResizable(true);
    // setWidget() makes the area the page's parent, whatever parent the page had before. The area
    // in turn goes to the main window through setCentralWidget(), so the page lives and dies with
    // the central widget unless it is deleted earlier.
    area->setWidget(page);
    return area;
}
} // namespace

// Builds the window in an order that later steps rely on: the console and the wallet frame come
// first, then the overlay on the central widget, then the actions, and only then the menus and the
// tool bar that hold them. Whether m_wallet_frame gets set is what the rest of the class tests to
// tell a window with wallets from one without. The tray menu object is made even when there is no
// tray, and stays empty until createTrayIconMenu() fills it.
VorlaneGUI::VorlaneGUI(interfaces::Node& node, const PlatformStyle* platform_style, const NetworkStyle* network_style,
                       QWidget* parent)
    : QMainWindow(parent),
      m_enable_wallet(WalletModel::walletsEnabled()),
      m_node(node),
      m_tray_icon_menu(std::make_unique<QMenu>()),
      m_platform_style(platform_style),
      m_network_style(network_style)
{
    m_network_context_menu = new QMenu(this);

    setMinimumSize(MINIMUM_SIZE);
    // On a first start the key is missing and value() yields an empty byte array, which is the
    // case the default size below is for. A QSettings made without arguments takes the
    // organisation and application names from the application object, so those must be set before
    // this window is constructed.
    QSettings settings;
    // A first start, or a saved geometry that no longer fits: a centred window of a size that
    // shows the node window's pages without clipping, less what a smaller screen lacks.
    GUIUtil::RestoreWindowGeometry(this, settings.value(GEOMETRY_KEY).toByteArray(), QSize{860, 600});

    // QMainWindow would otherwise offer its own context menu on a right click, with which the user
    // could switch off the tool bar and lose the page buttons.
    setContextMenuPolicy(Qt::PreventContextMenu);

    QApplication::setWindowIcon(m_network_style->trayAndWindowIcon());
    setWindowIcon(m_network_style->trayAndWindowIcon());
    // The wallet frame does not exist yet, so this first title has no wallet name, only the
    // product name and the network's addition.
    updateWindowTitle();

    // Created without a parent, so it can be a top-level window of its own. Qt therefore does not
    // delete it along with this window, and the destructor has to do so.
    m_rpc_console = new RPCConsole(node, m_platform_style, nullptr, m_enable_wallet);
    m_help_message_dialog = new HelpMessageDialog(this, false);

    if (m_enable_wallet) {
        // The node window is a window of its own; the wallet frame holds the pairing page.
        m_wallet_frame = new WalletFrame(m_platform_style, this);
        connect(m_wallet_frame, &WalletFrame::createWalletButtonClicked, this, &VorlaneGUI::createWallet);
        // The frame's signal carries three arguments while message() takes five, so the lambda
        // fills in the last two: no result pointer and an empty string.
        connect(m_wallet_frame, &WalletFrame::message, this,
                [this](const QString& title, const QString& text, unsigned int style) {
                    message(title, text, style, nullptr, QString());
                });
        connect(m_wallet_frame, &WalletFrame::currentWalletSet, this, &VorlaneGUI::updateWalletStatus);
        setCentralWidget(ScrollingPage(m_wallet_frame));
    } else {
        // Without wallets the node window is the central widget, and it shows the pairing page.
        auto* pairing_page = new PairingPage;
        // The tab has to be added before createMenuBar() runs, because that method reads the
        // console's tab list once to build the entries of the Window menu. The callback forwards a
        // client model from the console to the page, as this window keeps no pointer to the page.
        m_rpc_console->addPairingTab(pairing_page, [pairing_page](ClientModel* model) { pairing_page->attachClientModel(model); });
        setCentralWidget(ScrollingPage(m_rpc_console));
        Q_EMIT consoleShown(m_rpc_console);
    }

    // It takes the central widget as its parent, so setCentralWidget() must have been called in
    // either branch above. It must also exist before createActions(), which connects to its
    // signal.
    m_modal_overlay = new ModalOverlay(m_enable_wallet, m_platform_style, centralWidget());

    setAcceptDrops(true);

    createActions();
    createMenuBar();
    createToolBars();

    if (QSystemTrayIcon::isSystemTrayAvailable()) createTrayIcon();
    // Comes after the tray icon because it receives the pointer to it. On a desktop without a
    // system tray createTrayIcon() is skipped and there is no icon to pass on.
    m_notificator = new Notificator(QApplication::applicationName(), m_tray_icon, this);

    createStatusBar();

    // Status tips must not overwrite the progress text.
    installEventFilter(this);

    setWalletActionsEnabled(false);

    connectNodeSignals();

    // connect() needs live senders, so the two icons and the progress bar must exist by this
    // point. The lambda is needed because clicked does not supply a tab number.
    connect(m_proxy_icon, &GUIUtil::ClickableLabel::clicked, this,
            [this] { openOptionsDialogWithTab(OptionsDialog::TAB_NETWORK); });
    connect(m_blocks_icon, &GUIUtil::ClickableLabel::clicked, this, &VorlaneGUI::showModalOverlay);
    connect(m_progress_bar, &GUIUtil::ClickableProgressBar::clicked, this, &VorlaneGUI::showModalOverlay);

    GUIUtil::AddCloseShortcut(this);
}

VorlaneGUI::~VorlaneGUI()
{
    // Done first, so that signals from the node no longer reach a window whose parts are being
    // deleted below.
    disconnectNodeSignals();

    QSettings settings;
    settings.setValue(GEOMETRY_KEY, saveGeometry());
    // The icon is a child of the window and is deleted only later, by the base class. Hiding it
    // here takes it out of the tray at once.
    if (m_tray_icon) m_tray_icon->hide();

    // The views have no parent, so nothing else deletes those still open at exit. A view the user
    // has closed has already deleted itself and left a null QPointer, and deleting a null pointer
    // does nothing.
    for (const QPointer<GuiBlockView>& view : m_block_views) delete view.data();
    m_block_views.clear();
    delete m_net_watch;
    m_net_watch = nullptr;
    // Correct in both layouts. With wallets the console has no parent; without them it sits in the
    // scroll area, and a deleted child removes itself from its parent, so the base class does not
    // delete it a second time. The pointer is cleared because detectShutdown() tests it.
    delete m_rpc_console;
    m_rpc_console = nullptr;
}

// Creates every action whether or not wallets are in use, so code that enables, disables or reads
// an action need not test for null. Without a wallet frame the wallet actions are neither
// connected nor put into a menu. The node and application actions work in both cases.
void VorlaneGUI::createActions()
{
    // A QActionGroup is exclusive by default: checking one page action unchecks the previous one.
    // The goto methods rely on this and only ever check their own action.
    auto* tab_group = new QActionGroup(this);
    // One signal switches all page buttons together, with its bool passed straight to the group's
    // setEnabled().
    connect(m_modal_overlay, &ModalOverlay::triggered, tab_group, &QActionGroup::setEnabled);

    auto make_action = [this](const QString& text, const QString& status_tip) {
        auto* action = new QAction(text, this);
        action->setStatusTip(status_tip);
        return action;
    };
    auto make_page_action = [&](const QString& icon, const QString& text, const QString& status_tip,
                                const char* shortcut) {
        QAction* action = make_action(text, status_tip);
        action->setIcon(m_platform_style->MonochromeIcon(icon));
        action->setToolTip(status_tip);
        action->setShortcut(QKeySequence(QLatin1String(shortcut)));
        action->setCheckable(true);
        tab_group->addAction(action);
        return action;
    };

    m_overview_action = make_page_action(QStringLiteral(":/icons/overview"), tr("&Overview"),
                                         tr("Show general overview of wallet"), "Alt+1");
    m_send_coins_action = make_page_action(QStringLiteral(":/icons/send"), tr("&Send"),
                                           tr("Send coins to a Halmiret address"), "Alt+2");
    m_receive_coins_action =
        make_page_action(QStringLiteral(":/icons/receiving_addresses"), tr("&Receive"),
                         tr("Request payments (generates QR codes and halmiret: URIs)"), "Alt+3");
    m_history_action = make_page_action(QStringLiteral(":/icons/history"), tr("&Transactions"),
                                        tr("Browse transaction history"), "Alt+4");
    m_pairing_action = make_page_action(QStringLiteral(":/icons/connect_1"), tr("&Pairing"),
                                        tr("Pair other software or devices with your node"), "Alt+5");

    m_quit_action = make_action(tr("E&xit"), tr("Quit application"));
    m_quit_action->setShortcut(QKeySequence(tr("Ctrl+Q")));
    // On macOS Qt moves entries into the application menu according to their role. Setting the
    // roles explicitly avoids the default, a guess made from the entry's text, which changes with
    // the translation.
    m_quit_action->setMenuRole(QAction::QuitRole);
    m_about_action = make_action(tr("&About %1").arg(PRODUCT_NAME), tr("Show information about %1").arg(PRODUCT_NAME));
    m_about_action->setMenuRole(QAction::AboutRole);
    // The About, Options, Node window and Mempool Statistics actions start disabled and are
    // switched on by showEvent(), once the window has been shown.
    m_about_action->setEnabled(false);
    m_about_qt_action = make_action(tr("About &Qt"), tr("Show information about Qt"));
    m_about_qt_action->setMenuRole(QAction::AboutQtRole);
    m_options_action = make_action(tr("&Options…"), tr("Modify configuration options for %1").arg(PRODUCT_NAME));
    m_options_action->setMenuRole(QAction::PreferencesRole);
    m_options_action->setEnabled(false);

    m_encrypt_wallet_action =
        make_action(tr("&Encrypt Wallet…"), tr("Encrypt the private keys that belong to your wallet"));
    m_encrypt_wallet_action->setCheckable(true);
    m_backup_wallet_action = make_action(tr("&Backup Wallet…"), tr("Backup wallet to another location"));
    m_change_passphrase_action =
        make_action(tr("&Change Passphrase…"), tr("Change the passphrase used for wallet encryption"));
    m_sign_message_action =
        make_action(tr("Sign &message…"), tr("Sign messages with your Halmiret addresses to prove you own them"));
    m_verify_message_action = make_action(
        tr("&Verify message…"), tr("Verify messages to ensure they were signed with specified Halmiret addresses"));
    m_sweep_action = make_action(tr("&Sweep private key…"), tr("Sweep coins from a private key into this wallet"));
    m_load_psbt_action = make_action(tr("&Load PSBT from file…"), tr("Load Partially Signed Vorlane Transaction"));
    m_load_psbt_clipboard_action = make_action(tr("Load PSBT from &clipboard…"),
                                               tr("Load Partially Signed Vorlane Transaction from clipboard"));
    m_net_watch_action = make_action(tr("&Watch network activity"), tr("Open p2p network watching window"));
    m_node_window_action = make_action(tr("Node window"), tr("Open node debugging and diagnostic console"));
    m_node_window_action->setObjectName(QStringLiteral("openRPCConsoleAction"));
    m_node_window_action->setEnabled(false);
    m_mempool_stats_action = make_action(tr("&Mempool Statistics"), tr("Mempool Statistics"));
    m_mempool_stats_action->setEnabled(false);
    m_used_sending_addresses_action =
        make_action(tr("&Sending addresses"), tr("Show the list of used sending addresses and labels"));
    m_used_receiving_addresses_action =
        make_action(tr("&Receiving addresses"), tr("Show the list of used receiving addresses and labels"));
    m_open_uri_action = make_action(tr("Open &URI…"), tr("Open a payment URI"));
    m_open_wallet_action = make_action(tr("Open Wallet"), tr("Open a wallet"));
    m_open_wallet_action->setEnabled(false);
    m_open_wallet_menu = new QMenu(this);
    m_close_wallet_action = make_action(tr("Close Wallet…"), tr("Close wallet"));
    m_create_wallet_action = make_action(tr("Create Wallet…"), tr("Create a new wallet"));
    m_create_wallet_action->setEnabled(false);
    m_restore_wallet_action = make_action(tr("Restore Wallet…"), tr("Restore a wallet from a backup file"));
    m_restore_wallet_action->setEnabled(false);
    m_close_all_wallets_action = make_action(tr("Close All Wallets…"), tr("Close all wallets"));
    m_migrate_wallet_action = make_action(tr("Migrate Wallet"), tr("Migrate a wallet"));
    m_migrate_wallet_action->setEnabled(false);
    m_migrate_wallet_menu = new QMenu(this);
    m_show_help_message_action =
        make_action(tr("&Command-line options"),
                    tr("Show the %1 help message to get a list with possible Halmiret command-line options").arg(PRODUCT_NAME));
    // Without this, Qt could judge the entry by its text and move it out of the Help menu on
    // macOS.
    m_show_help_message_action->setMenuRole(QAction::NoRole);
    m_mask_values_action = make_action(tr("&Mask values"), tr("Mask the values in the Overview tab"));
    m_mask_values_action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M));
    m_mask_values_action->setCheckable(true);

    // Each page action brings the window forward first; without a wallet frame the page
    // slots only keep the checked state.
    const auto page = [this](QAction* action, auto go) {
        // The slot keeps its own copy of go, because it runs long after createActions() has
        // returned and the lambda passed in is gone. It listens to triggered, not toggled, so
        // checking an action from code does not switch the page.
        connect(action, &QAction::triggered, this, [this, go] {
            // With false this call only brings the window forward and never hides it. Without a
            // client model it does nothing, and the page is still switched.
            showNormalIfMinimized(false);
            go();
        });
    };
    page(m_overview_action, [this] { gotoOverviewPage(); });
    page(m_send_coins_action, [this] { gotoSendCoinsPage(); });
    page(m_receive_coins_action, [this] { gotoReceiveCoinsPage(); });
    page(m_history_action, [this] { gotoHistoryPage(); });
    page(m_pairing_action, [this] { gotoPairingPage(); });
    connect(m_quit_action, &QAction::triggered, this, [this] {
        // The console may be a separate window that would stay on the screen while the rest shuts
        // down, so it disappears before the quit signal goes out.
        m_rpc_console->hide();
        Q_EMIT quitRequested();
    });
    connect(m_about_action, &QAction::triggered, this, &VorlaneGUI::aboutClicked);
    connect(m_about_qt_action, &QAction::triggered, qApp, &QApplication::aboutQt);
    connect(m_options_action, &QAction::triggered, this, &VorlaneGUI::optionsClicked);
    connect(m_show_help_message_action, &QAction::triggered, this, &VorlaneGUI::showHelpMessageClicked);
    connect(m_net_watch_action, &QAction::triggered, this, &VorlaneGUI::showNetWatch);
    connect(m_node_window_action, &QAction::triggered, this, &VorlaneGUI::showDebugWindow);
    connect(m_mempool_stats_action, &QAction::triggered, this, &VorlaneGUI::showMempoolStatsWindow);

    if (m_wallet_frame) {
        connect(m_encrypt_wallet_action, &QAction::triggered, m_wallet_frame, &WalletFrame::encryptWallet);
        connect(m_backup_wallet_action, &QAction::triggered, m_wallet_frame, &WalletFrame::backupWallet);
        connect(m_change_passphrase_action, &QAction::triggered, m_wallet_frame, &WalletFrame::changePassphrase);
        connect(m_sign_message_action, &QAction::triggered, this, [this] {
            showNormalIfMinimized(false);
            gotoSignMessageTab();
        });
        connect(m_verify_message_action, &QAction::triggered, this, [this] {
            showNormalIfMinimized(false);
            gotoVerifyMessageTab();
        });
        connect(m_sweep_action, &QAction::triggered, this, [this] {
            showNormalIfMinimized(false);
            gotoSweepPrivKeyDialog();
        });
        connect(m_load_psbt_action, &QAction::triggered, this, [this] { gotoLoadPSBT(false); });
        connect(m_load_psbt_clipboard_action, &QAction::triggered, this, [this] { gotoLoadPSBT(true); });
        connect(m_used_sending_addresses_action, &QAction::triggered, m_wallet_frame, &WalletFrame::usedSendingAddresses);
        connect(m_used_receiving_addresses_action, &QAction::triggered, m_wallet_frame,
                &WalletFrame::usedReceivingAddresses);
        connect(m_open_uri_action, &QAction::triggered, this, &VorlaneGUI::openClicked);
        // Both submenus are filled each time they are about to open, not once at the start, so
        // their content can follow wallets being opened, closed or added.
        connect(m_open_wallet_menu, &QMenu::aboutToShow, this, &VorlaneGUI::fillOpenWalletMenu);
        connect(m_migrate_wallet_menu, &QMenu::aboutToShow, this, &VorlaneGUI::fillMigrateWalletMenu);
        connect(m_restore_wallet_action, &QAction::triggered, this, &VorlaneGUI::restoreWallet);
        connect(m_close_wallet_action, &QAction::triggered, this, [this] {
            // The controller can be absent even though the frame exists, so it is tested when the
            // action is used and not when the connection is made.
            if (m_wallet_controller) m_wallet_controller->closeWallet(m_wallet_frame->activeWalletModel(), this);
        });
        connect(m_create_wallet_action, &QAction::triggered, this, &VorlaneGUI::createWallet);
        connect(m_close_all_wallets_action, &QAction::triggered, this, [this] {
            if (m_wallet_controller) m_wallet_controller->closeAllWallets(this);
        });
        // Uses toggled, so a change made from code, such as setChecked(), has the same effect as a
        // click: the new state is announced first and the history action is adjusted afterwards.
        connect(m_mask_values_action, &QAction::toggled, this, [this](bool privacy) {
            Q_EMIT setPrivacy(privacy);
            enableHistoryAction(privacy);
        });
    }

    // These two shortcuts belong to no menu entry or button. They react while this window is the
    // active one, which is the default scope of a QShortcut.
    auto* console_shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), this);
    connect(console_shortcut, &QShortcut::activated, this, &VorlaneGUI::showDebugWindowActivateConsole);
    auto* debug_shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D), this);
    connect(debug_shortcut, &QShortcut::activated, this, &VorlaneGUI::showDebugWindow);
}

void VorlaneGUI::createMenuBar()
{
    m_app_menu_bar = menuBar();

    QMenu* file = m_app_menu_bar->addMenu(tr("&File"));
    if (m_wallet_frame) {
        file->addAction(m_create_wallet_action);
        file->addAction(m_open_wallet_action);
        file->addAction(m_close_wallet_action);
        file->addAction(m_close_all_wallets_action);
        file->addAction(m_migrate_wallet_action);
        file->addSeparator();
        file->addAction(m_backup_wallet_action);
        file->addAction(m_restore_wallet_action);
        file->addSeparator();
        file->addAction(m_open_uri_action);
        file->addAction(m_sign_message_action);
        file->addAction(m_verify_message_action);
        file->addAction(m_sweep_action);
        file->addAction(m_load_psbt_action);
        file->addAction(m_load_psbt_clipboard_action);
        file->addSeparator();
    }
    file->addAction(m_quit_action);

    QMenu* settings = m_app_menu_bar->addMenu(tr("&Settings"));
    if (m_wallet_frame) {
        settings->addAction(m_encrypt_wallet_action);
        settings->addAction(m_change_passphrase_action);
        settings->addSeparator();
        settings->addAction(m_mask_values_action);
        settings->addSeparator();
    }
    settings->addAction(m_options_action);

    QMenu* window_menu = m_app_menu_bar->addMenu(tr("&Window"));
    QAction* minimize_action = window_menu->addAction(tr("&Minimize"));
    minimize_action->setShortcut(QKeySequence(tr("Ctrl+M")));
    connect(minimize_action, &QAction::triggered, [] {
        // The active window can be another one than this, such as the node window, and is null
        // while the application is in the background. That is why the entry asks at the moment of
        // the click.
        if (QWidget* active = QApplication::activeWindow()) active->showMinimized();
    });
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [minimize_action](QWindow* window) {
        // The masked flags are compared with the whole of Qt::Dialog because that value includes
        // the bit of Qt::Window. A plain window has 1 and a dialog 3: 1 & 3 is 1, which is not 3,
        // so the entry stays enabled, while 3 & 3 is 3 and disables it. A mere test for non-zero
        // would take every window for a dialog.
        minimize_action->setEnabled(window != nullptr && (window->flags() & Qt::Dialog) != Qt::Dialog &&
                                    window->windowState() != Qt::WindowMinimized);
    });
    if (m_wallet_frame) {
        window_menu->addSeparator();
        window_menu->addAction(m_used_sending_addresses_action);
        window_menu->addAction(m_used_receiving_addresses_action);
    }
    window_menu->addSeparator();
    window_menu->addAction(m_net_watch_action);
    window_menu->addAction(m_mempool_stats_action);
    QAction* block_view_action = window_menu->addAction(tr("Block &Visualizer"));
    connect(block_view_action, &QAction::triggered, this, &VorlaneGUI::openBlockView);
    window_menu->addSeparator();
    // Adds one entry for each console tab that exists now; a tab added to the console later would
    // not appear here. The tab type is captured by value, so each entry keeps its own.
    for (const RPCConsole::TabTypes tab_type : m_rpc_console->tabList()) {
        QAction* tab_action = window_menu->addAction(m_rpc_console->tabTitle(tab_type));
        tab_action->setShortcut(m_rpc_console->tabShortcut(tab_type));
        connect(tab_action, &QAction::triggered, this, [this, tab_type] {
            // The tab is chosen before the window is raised, so the console comes up already
            // showing it.
            m_rpc_console->setTabFocus(tab_type);
            showDebugWindow();
        });
    }

    QMenu* help = m_app_menu_bar->addMenu(tr("&Help"));
    help->addAction(m_show_help_message_action);
    help->addSeparator();
    help->addAction(m_about_action);
    help->addAction(m_about_qt_action);
}

void VorlaneGUI::createToolBars()
{
    // Without wallets there is a single page and nothing to switch. The tool bar, the selector and
    // its label are then never created, so code that uses them has to allow for that.
    if (!m_wallet_frame) return;
    m_app_tool_bar = addToolBar(tr("Tabs toolbar"));
    m_app_tool_bar->setMovable(false);
    m_app_tool_bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_app_tool_bar->addAction(m_overview_action);
    m_app_tool_bar->addAction(m_send_coins_action);
    m_app_tool_bar->addAction(m_receive_coins_action);
    m_app_tool_bar->addAction(m_history_action);
    m_app_tool_bar->addAction(m_pairing_action);
    // Marks the start page without opening it: setChecked() emits toggled but not triggered, and
    // the page slots listen to triggered.
    m_overview_action->setChecked(true);

    auto* spacer = new QWidget;
    // The empty widget takes up all spare width and so pushes the wallet selector to the far end
    // of the tool bar.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_app_tool_bar->addWidget(spacer);

    m_wallet_selector = new QComboBox;
    m_wallet_selector->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Qt also emits this signal when the index changes from code. Adding the first entry to the
    // empty box, for example, moves the index from -1 to 0 and calls the slot without any user
    // action.
    connect(m_wallet_selector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &VorlaneGUI::setCurrentWalletBySelectorIndex);
    m_wallet_selector_label = new QLabel;
    m_wallet_selector_label->setText(tr("Wallet:") + QLatin1Char(' '));
    m_wallet_selector_label->setBuddy(m_wallet_selector);
    m_wallet_selector_label_action = m_app_tool_bar->addWidget(m_wallet_selector_label);
    m_wallet_selector_action = m_app_tool_bar->addWidget(m_wallet_selector);
    // Widgets in a tool bar are shown and hidden through the action that addWidget() returned, not
    // through their own setVisible(), which is why both actions are kept as members.
    m_wallet_selector_label_action->setVisible(false);
    m_wallet_selector_action->setVisible(false);
}

void VorlaneGUI::createTrayIcon()
{
    assert(QSystemTrayIcon::isSystemTrayAvailable());
    m_tray_icon = new QSystemTrayIcon(m_network_style->trayAndWindowIcon(), this);
    m_tray_icon->setToolTip(tr("%1 client").arg(PRODUCT_NAME) + QLatin1Char(' ') + m_network_style->titleAddText());
}

// Fills the menu made in the constructor and attaches it to the tray icon. It needs the actions
// from createActions() and does nothing without a tray. It should run once: a second run would
// append all entries again and connect activated twice, so that one click would hide the window
// and bring it back.
void VorlaneGUI::createTrayIconMenu()
{
    if (!m_tray_icon) return;
    QMenu* menu = m_tray_icon_menu.get();

    QAction* show_hide = menu->addAction(QString(), this, &VorlaneGUI::toggleHidden);
    menu->addSeparator();
    // A tray entry is a separate action that triggers the original, not the original itself. The
    // tray menu can then disable its entries during a modal dialog without touching the menu bar
    // or the tool bar. The text is copied once, and the enabled state is brought up to date
    // whenever the menu opens.
    auto copy_of = [menu](QAction* source) {
        QAction* copy = menu->addAction(source->text(), source, &QAction::trigger);
        copy->setShortcut(QKeySequence());
        return copy;
    };
    QAction* send{nullptr};
    QAction* receive{nullptr};
    QAction* sign{nullptr};
    QAction* verify{nullptr};
    if (m_wallet_frame) {
        send = copy_of(m_send_coins_action);
        receive = copy_of(m_receive_coins_action);
        menu->addSeparator();
        sign = copy_of(m_sign_message_action);
        verify = copy_of(m_verify_message_action);
        menu->addSeparator();
    }
    QAction* options = copy_of(m_options_action);
    options->setMenuRole(QAction::PreferencesRole);
    QAction* node_window = copy_of(m_node_window_action);
    QAction* mempool = copy_of(m_mempool_stats_action);
    menu->addSeparator();
    QAction* quit = copy_of(m_quit_action);

    m_tray_icon->setContextMenu(menu);
    connect(m_tray_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click toggles the window. Other reasons, such as the request for the
        // context menu or a double click, are ignored here.
        if (reason == QSystemTrayIcon::Trigger) toggleHidden();
    });

    // The local pointers are captured by value because this runs after the function has returned.
    // The four wallet pointers are null without a wallet frame, so they are used only behind the
    // same test that guards their creation.
    connect(menu, &QMenu::aboutToShow, this, [=, this] {
        if (m_node.shutdownRequested()) return;
        // These are the same three conditions that showNormalIfMinimized() checks, so the label
        // says what the click will do. A window that is open but covered by another one reads
        // Show, and the click raises it.
        show_hide->setText(isHidden() || isMinimized() || GUIUtil::IsCoveredByOtherWindow(this) ? tr("S&how")
                                                                                                : tr("&Hide"));
        if (QApplication::activeModalWidget()) {
            // A modal dialog must be answered first, so even Quit is blocked. The next time the
            // menu opens without such a dialog, the lines below set each entry again, which is why
            // show_hide and quit are explicitly set to true.
            for (QAction* action : menu->actions()) action->setEnabled(false);
            return;
        }
        show_hide->setEnabled(true);
        if (m_wallet_frame) {
            send->setEnabled(m_send_coins_action->isEnabled());
            receive->setEnabled(m_receive_coins_action->isEnabled());
            sign->setEnabled(m_sign_message_action->isEnabled());
            verify->setEnabled(m_verify_message_action->isEnabled());
        }
        options->setEnabled(m_options_action->isEnabled());
        node_window->setEnabled(m_node_window_action->isEnabled());
        mempool->setEnabled(m_mempool_stats_action->isEnabled());
        quit->setEnabled(true);
    });
}

// Joins up to three parts with dashes. With a wallet displayed as "savings" and the network text
// "[test]" the result is "Halmiret - savings - [test]". A wallet without a name and an empty
// network text each drop out along with their dash. Since the title is not updated by itself, this
// must be called again after the active wallet changes.
void VorlaneGUI::updateWindowTitle()
{
    QString title = PRODUCT_NAME;
    if (m_wallet_frame) {
        const WalletModel* wallet_model = m_wallet_frame->activeWalletModel();
        if (wallet_model && !wallet_model->walletName().isEmpty()) {
            title += QStringLiteral(" - ") + wallet_model->walletDisplayName();
        }
    }
    if (!m_network_style->titleAddText().isEmpty()) title += QStringLiteral(" - ") + m_network_style->titleAddText();
    setWindowTitle(title);
}

bool VorlaneGUI::isPrivacyModeActivated() const
{
    // The action is made in createActions(), so this must not be called earlier during
    // construction.
    assert(m_mask_values_action);
    return m_mask_values_action->isChecked();
}

void VorlaneGUI::gotoOverviewPage()
{
    // Needed because the page can also be opened from code and not only by its button. It emits no
    // triggered signal, so the slot that led here is not run again. The other page methods follow
    // the same pattern.
    m_overview_action->setChecked(true);
    if (m_wallet_frame) m_wallet_frame->gotoOverviewPage();
}

void VorlaneGUI::gotoPairingPage()
{
    m_pairing_action->setChecked(true);
    if (m_wallet_frame) m_wallet_frame->gotoPairingPage();
}

void VorlaneGUI::gotoHistoryPage()
{
    m_history_action->setChecked(true);
    if (m_wallet_frame) m_wallet_frame->gotoHistoryPage();
}

void VorlaneGUI::gotoReceiveCoinsPage()
{
    m_receive_coins_action->setChecked(true);
    if (m_wallet_frame) m_wallet_frame->gotoReceiveCoinsPage();
}

void VorlaneGUI::gotoSendCoinsPage(QString addr)
{
    m_send_coins_action->setChecked(true);
    if (m_wallet_frame) m_wallet_frame->gotoSendCoinsPage(addr);
}

void VorlaneGUI::gotoSignMessageTab(QString addr)
{
    // No page action is checked here, nor in the verify, sweep and PSBT methods below, so the
    // button of the current page stays marked.
    if (m_wallet_frame) m_wallet_frame->gotoSignMessageTab(addr);
}

void VorlaneGUI::gotoVerifyMessageTab(QString addr)
{
    if (m_wallet_frame) m_wallet_frame->gotoVerifyMessageTab(addr);
}

void VorlaneGUI::gotoSweepPrivKeyDialog()
{
    if (m_wallet_frame) m_wallet_frame->gotoSweepPrivKeyDialog();
}

void VorlaneGUI::gotoLoadPSBT(bool from_clipboard)
{
    if (m_wallet_frame) m_wallet_frame->gotoLoadPSBT(from_clipboard);
}

bool VorlaneGUI::handlePaymentRequest(const SendCoinsRecipient& recipient)
{
    // The request is handed over before anything visible happens. If there is no wallet frame or
    // the frame declines it, the caller gets false and neither the window nor the page changes.
    if (!m_wallet_frame || !m_wallet_frame->routePaymentRequest(recipient)) return false;
    showNormalIfMinimized(false);
    // Called without an address, as the recipient has already been passed on by
    // routePaymentRequest().
    gotoSendCoinsPage();
    return true;
}

// Keeps the transaction list out of reach while values are masked. With privacy true the action is
// disabled, and a user who is on the history page is moved to the overview, so the open page never
// belongs to a disabled button. Without an active wallet the action is left as it is.
void VorlaneGUI::enableHistoryAction(bool privacy)
{
    if (!m_wallet_frame || !m_wallet_frame->activeWalletModel()) return;
    m_history_action->setEnabled(!privacy);
    if (m_history_action->isChecked()) gotoOverviewPage();
}

void VorlaneGUI::showNormalIfMinimized(bool fToggleHidden)
{
    if (!m_client_model) return;
    // Hiding takes all four conditions: the window is shown, not minimized, not covered, and the
    // caller asked for a toggle. In every other case the window is raised, so a toggle on a
    // covered window brings it forward first, and only the next one hides it.
    if (!isHidden() && !isMinimized() && !GUIUtil::IsCoveredByOtherWindow(this) && fToggleHidden) {
        hide();
    } else {
        GUIUtil::RaiseWindow(this);
    }
}

void VorlaneGUI::toggleHidden() { showNormalIfMinimized(true); }

void VorlaneGUI::showDebugWindow()
{
    GUIUtil::RaiseWindow(m_rpc_console);
    Q_EMIT consoleShown(m_rpc_console);
}

void VorlaneGUI::showDebugWindowActivateConsole()
{
    m_rpc_console->setTabFocus(RPCConsole::TabTypes::Console);
    showDebugWindow();
}

void VorlaneGUI::showHelpMessageClicked() { GUIUtil::RaiseWindow(m_help_message_dialog); }

void VorlaneGUI::aboutClicked()
{
    if (!m_client_model) return;
    // The dialog lives on the heap because it is shown non-modally: the call below returns at
    // once, while the dialog stays open beyond the end of this function.
    auto* dialog = new HelpMessageDialog(this, true);
    GUIUtil::ShowDialogWithModality(dialog, Qt::NonModal);
}

void VorlaneGUI::showNetWatch()
{
    // Created on first use and kept, so later calls just raise the same window with its content.
    // It has no parent, and the destructor deletes it.
    if (!m_net_watch) {
        m_net_watch = new GuiNetWatch(m_platform_style, m_network_style, nullptr);
        m_net_watch->attachClientModel(m_client_model);
    }
    GUIUtil::RaiseWindow(m_net_watch);
}

void VorlaneGUI::showMempoolStatsWindow()
{
    // Unlike the network watch window this one is a child of the main window, so Qt deletes it and
    // the destructor need not. The client model is handed over again on each opening.
    if (!m_mempool_stats) m_mempool_stats = new MempoolStats(this);
    if (m_client_model) m_mempool_stats->attachClientModel(m_client_model);
    m_mempool_stats->showNormal();
    m_mempool_stats->show();
    m_mempool_stats->raise();
    m_mempool_stats->activateWindow();
}

// Every call opens a further window, so several views can be open side by side. They have no
// parent and are tracked only through the QPointer list, which does not keep them alive.
void VorlaneGUI::openBlockView()
{
    auto* view = new GuiBlockView(m_platform_style, m_network_style, nullptr);
    // A closed view is gone; the list forgets it by itself.
    view->setAttribute(Qt::WA_DeleteOnClose);
    // Closed views leave null entries behind. Dropping them before each addition keeps the list
    // from growing with every window ever opened.
    std::erase_if(m_block_views, [](const QPointer<GuiBlockView>& p) { return p.isNull(); });
    m_block_views.emplace_back(view);
    view->attachClientModel(m_client_model);
    GUIUtil::RaiseWindow(view);
}

// Returns only the views that still exist. The plain pointers become invalid as soon as the user
// closes a view, so callers should use them at once and not store them.
std::vector<GuiBlockView*> VorlaneGUI::blockViews() const
{
    std::vector<GuiBlockView*> views;
    for (const QPointer<GuiBlockView>& view : m_block_views) {
        if (view) views.push_back(view.data());
    }
    return views;
}

void VorlaneGUI::optionsClicked() { openOptionsDialogWithTab(OptionsDialog::TAB_MAIN); }

void VorlaneGUI::openOptionsDialogWithTab(int tab)
{
    // The dialog edits the options model, which is reached through the client model, so both must
    // be present. Otherwise the call has no effect.
    if (!m_client_model || !m_client_model->optionsModel()) return;
    auto* dialog = new OptionsDialog(this, m_enable_wallet);
    connect(dialog, &OptionsDialog::quitOnReset, this, &VorlaneGUI::quitRequested);
    // The cast does not check the number, so callers must pass a value of OptionsDialog::Tab, as
    // the two callers here do.
    dialog->setCurrentTab(OptionsDialog::Tab(tab));
    dialog->setClientModel(m_client_model);
    dialog->setModel(m_client_model->optionsModel());
    GUIUtil::ShowDialogWithModality(dialog, Qt::NonModal);
}

void VorlaneGUI::openClicked()
{
    OpenURIDialog dialog(m_platform_style, this);
    // exec() blocks in its own event loop until the dialog is closed, which is why it can live on
    // the stack. Cancelling returns 0 and no signal is sent.
    if (dialog.exec()) Q_EMIT receivedURI(dialog.uriText());
}

void VorlaneGUI::detectShutdown()
{
    // May be called as often as needed: it does nothing until the node has been asked to stop.
    // From then on each call hides the extra windows and emits quitRequested again.
    if (!m_node.shutdownRequested()) return;
    if (m_net_watch) m_net_watch->hide();
    if (m_rpc_console) m_rpc_console->hide();
    Q_EMIT quitRequested();
}

void VorlaneGUI::changeEvent(QEvent* e)
{
    // After a switch between light and dark colours the icons are requested again, since the old
    // ones were made under the previous palette. The resource names must match those in
    // createActions(); a new page action needs a line in both places.
    if (e->type() == QEvent::PaletteChange) {
        m_overview_action->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/overview")));
        m_send_coins_action->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/send")));
        m_receive_coins_action->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/receiving_addresses")));
        m_history_action->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/history")));
        m_pairing_action->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/connect_1")));
    }
    QMainWindow::changeEvent(e);

    if (e->type() == QEvent::WindowStateChange && m_client_model && m_client_model->optionsModel() &&
        m_client_model->optionsModel()->getMinimizeToTray()) {
        auto* state_event = static_cast<QWindowStateChangeEvent*>(e);
        // Compares the state before the event with the present one, so that only the step into the
        // minimized state counts. Going from normal to maximized, for example, matches neither
        // branch, and the window stays visible.
        if (!(state_event->oldState() & Qt::WindowMinimized) && isMinimized()) {
            // The zero timer runs hide() only once control is back in the event loop, so the
            // window is not hidden in the middle of its own state change.
            QTimer::singleShot(0, this, &VorlaneGUI::hide);
            e->ignore();
        } else if ((state_event->oldState() & Qt::WindowMinimized) && !isMinimized()) {
            QTimer::singleShot(0, this, &VorlaneGUI::show);
            e->ignore();
        }
    }
}

void VorlaneGUI::closeEvent(QCloseEvent* event)
{
    // The event arrives already accepted, so returning here lets the window close without emitting
    // quitRequested.
    if (!m_client_model || !m_client_model->optionsModel()) return;
    if (m_client_model->optionsModel()->getMinimizeOnClose()) {
        // Adding the flag keeps the other states. A maximized window has 2, which becomes 2 | 1 =
        // 3, so it is maximized again when restored. The change also passes through changeEvent(),
        // which goes on to hide the window if minimizing to the tray is switched on.
        setWindowState(windowState() | Qt::WindowMinimized);
        // Without this the window would still be closed after being minimized.
        event->ignore();
        return;
    }
    // This window has no parent, so closing the main window would leave it open. It may never have
    // been created, hence the test; the console exists from the constructor on.
    if (m_net_watch) m_net_watch->close();
    m_rpc_console->close();
    Q_EMIT quitRequested();
}

void VorlaneGUI::showEvent(QShowEvent* event)
{
    // Counterpart to the four actions disabled in createActions(). The event comes with every
    // showing of the window, and setting the actions again changes nothing.
    m_node_window_action->setEnabled(true);
    m_mempool_stats_action->setEnabled(true);
    m_about_action->setEnabled(true);
    m_options_action->setEnabled(true);
    QMainWindow::showEvent(event);
}

bool VorlaneGUI::eventFilter(QObject* object, QEvent* event)
{
    // Returning true swallows the event, so hovering over a menu entry shows no tip while progress
    // is displayed. Both widgets are used without a null test, so the filter may only be installed
    // once they exist; the constructor does so after createStatusBar().
    if (event->type() == QEvent::StatusTip && (m_progress_bar_label->isVisible() || m_progress_bar->isVisible())) {
        return true;
    }
    return QMainWindow::eventFilter(object, event);
}

void VorlaneGUI::dragEnterEvent(QDragEnterEvent* event)
{
    // Qt delivers a drop only if the drag was accepted on entry, so this decides what dropEvent()
    // gets to see. Dragged plain text without a URL is turned away here.
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void VorlaneGUI::dropEvent(QDropEvent* event)
{
    if (event->mimeData()->hasUrls()) {
        // Each URL is announced by itself, in the order of the list: dropping three links emits
        // receivedURI three times.
        for (const QUrl& uri : event->mimeData()->urls()) Q_EMIT receivedURI(uri.toString());
    }
    event->acceptProposedAction();
}
