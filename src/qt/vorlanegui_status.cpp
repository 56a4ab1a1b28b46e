// The main window's status bar (the current wallet's encryption and HD state, connections,
// proxy, block sync), its progress display, the node's messages and new wallet transactions as
// boxes or notifications, and the display-unit control.

#include <qt/vorlanegui.h>

#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <kernel/chainparams_select.h>
#include <node/ui_interface.h>
#include <qt/clientmodel.h>
#include <qt/guiblockview.h>
#include <qt/guinetwatch.h>
#include <qt/guiutil.h>
#include <qt/modaloverlay.h>
#include <qt/notificator.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/vorlaneunits.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <util/time.h>
#include <util/translation.h>

#include <QApplication>
#include <QCursor>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>

#include <cassert>

namespace {

const QString PRODUCT_NAME{QStringLiteral("Halmiret")};
constexpr int STATUSBAR_ICONSIZE{16};

} // namespace

// ---- status bar -------------------------------------------------------------------------

void VorlaneGUI::createStatusBar()
{
    statusBar()->setSizeGripEnabled(false);

    m_status_frame = new QFrame();
    m_status_frame->setContentsMargins(0, 0, 0, 0);
    m_status_frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* layout = new QHBoxLayout(m_status_frame);
    layout->setContentsMargins(3, 0, 3, 0);
    layout->setSpacing(3);

    m_unit_display_control = new UnitDisplayStatusBarControl(m_platform_style);
    m_encryption_icon = new GUIUtil::ThemedLabel(m_platform_style);
    m_hd_status_icon = new GUIUtil::ThemedLabel(m_platform_style);
    m_proxy_icon = new GUIUtil::ClickableLabel(m_platform_style);
    m_connections_control = new GUIUtil::ClickableLabel(m_platform_style);
    m_blocks_icon = new GUIUtil::ClickableLabel(m_platform_style);
    if (m_enable_wallet) {
        layout->addStretch();
        layout->addWidget(m_unit_display_control);
        layout->addStretch();
        layout->addWidget(m_encryption_icon);
        layout->addWidget(m_hd_status_icon);
    } else {
        // Not laid out: owned by the frame all the same.
        m_unit_display_control->setParent(m_status_frame);
        m_unit_display_control->hide();
        m_encryption_icon->setParent(m_status_frame);
        m_hd_status_icon->setParent(m_status_frame);
    }
    m_encryption_icon->hide();
    m_hd_status_icon->hide();
    layout->addWidget(m_proxy_icon);
    m_proxy_icon->hide();
    layout->addStretch();
    layout->addWidget(m_connections_control);
    layout->addStretch();
    layout->addWidget(m_blocks_icon);
    layout->addStretch();

    m_progress_bar_label = new QLabel();
    m_progress_bar_label->setVisible(false);
    m_progress_bar = new GUIUtil::ClickableProgressBar();
    m_progress_bar->setAlignment(Qt::AlignCenter);
    m_progress_bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_progress_bar->setVisible(false);

    const QString style_name = QApplication::style()->metaObject()->className();
    if (style_name == QLatin1String("QWindowsStyle") || style_name == QLatin1String("QWindowsXPStyle")) {
        m_progress_bar->setStyleSheet(QStringLiteral(
            "QProgressBar { background-color: #e8e8e8; border: 1px solid grey; border-radius: 7px; padding: 1px; "
            "text-align: center; } QProgressBar::chunk { background: QLinearGradient(x1: 0, y1: 0, x2: 1, y2: 0, "
            "stop: 0 #FF8000, stop: 1 orange); border-radius: 7px; margin: 0px; }"));
    }

    statusBar()->addWidget(m_progress_bar_label);
    statusBar()->addWidget(m_progress_bar, 1);
    statusBar()->addPermanentWidget(m_status_frame);
}

QLabel* VorlaneGUI::encryptionIcon() const { return m_encryption_icon; }
QLabel* VorlaneGUI::hdStatusIcon() const { return m_hd_status_icon; }
QLabel* VorlaneGUI::connectionsControl() const { return m_connections_control; }
QLabel* VorlaneGUI::blocksIcon() const { return m_blocks_icon; }
QProgressBar* VorlaneGUI::progressBar() const { return m_progress_bar; }

void VorlaneGUI::setIcon(GUIUtil::ThemedLabel* label, QString& shown, const QString& resource)
{
    label->setIconImage(resource, STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE);
    shown = resource;
}

void VorlaneGUI::attachClientModel(ClientModel* client_model, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    m_client_model = client_model;
    if (client_model) {
        createTrayIconMenu();
        setNetworkActive(m_node.getNetworkEnabled());
        connect(m_connections_control, &GUIUtil::ClickableLabel::clicked, this,
                [this] { GUIUtil::ShowPopupMenu(m_network_context_menu, QCursor::pos()); });
        connect(client_model, &ClientModel::numConnectionsChanged, this, &VorlaneGUI::setNumConnections);
        connect(client_model, &ClientModel::networkActiveChanged, this, &VorlaneGUI::setNetworkActive);

        const interfaces::BlockAndHeaderTipInfo tip = tip_info ? *tip_info : interfaces::BlockAndHeaderTipInfo{};
        m_modal_overlay->setBestHeaderHeight(tip.header_height, QDateTime::fromSecsSinceEpoch(tip.header_time),
                                             /*presync=*/false);
        setNumBlocks(tip.block_height, QDateTime::fromSecsSinceEpoch(tip.block_time), tip.verification_progress,
                     SyncType::SYNC_BLOCKS, SynchronizationState(1));
        connect(client_model, &ClientModel::numBlocksChanged, this, &VorlaneGUI::setNumBlocks);
        connect(client_model, &ClientModel::message, this,
                [this](const QString& title, const QString& text, unsigned int style) {
                    message(title, text, style, nullptr, QString());
                });
        connect(client_model, &ClientModel::showProgress, this, &VorlaneGUI::showProgress);

        if (m_net_watch) m_net_watch->attachClientModel(client_model);
        m_rpc_console->attachClientModel(client_model, tip.block_height, tip.block_time, tip.verification_progress);
        updateProxyIcon();
        if (m_wallet_frame) m_wallet_frame->attachClientModel(client_model);

        OptionsModel* options_model = client_model->optionsModel();
        m_unit_display_control->setOptionsModel(options_model);
        if (options_model && m_tray_icon) {
            connect(options_model, &OptionsModel::showTrayIconChanged, m_tray_icon, &QSystemTrayIcon::setVisible);
            m_tray_icon->setVisible(options_model->getShowTrayIcon());
        }
        if (options_model) {
            m_mask_values_action->setChecked(options_model->getOption(OptionsModel::MaskValues).toBool());
        }
    } else {
        // Shutdown: nothing the user picks now may reach the stopping node.
        if (m_tray_icon_menu) m_tray_icon_menu->clear();
        if (m_net_watch) m_net_watch->attachClientModel(nullptr);
        m_rpc_console->attachClientModel(nullptr);
        if (m_wallet_frame) m_wallet_frame->attachClientModel(nullptr);
        for (const QPointer<GuiBlockView>& view : m_block_views) {
            if (view) view->attachClientModel(nullptr);
        }
        m_unit_display_control->setOptionsModel(nullptr);
        if (m_app_menu_bar) m_app_menu_bar->clear();
    }
}

void VorlaneGUI::setNumConnections(int) { updateNetworkState(); }

QString VorlaneGUI::ConnectionsIconName(int count)
{
    if (count == 0) return QStringLiteral(":/icons/connect_0");
    if (count >= 1 && count <= 3) return QStringLiteral(":/icons/connect_1");
    if (count >= 4 && count <= 6) return QStringLiteral(":/icons/connect_2");
    if (count >= 7 && count <= 9) return QStringLiteral(":/icons/connect_3");
    return QStringLiteral(":/icons/connect_4");
}

void VorlaneGUI::updateNetworkState()
{
    if (!m_client_model) return;
    const int count = m_client_model->connectionCount(3);
    QString icon = ConnectionsIconName(count);
    QString tooltip;
    if (m_node.getNetworkEnabled()) {
        tooltip = tr("%n active connection(s) to Vorlane network.", "", count);
    } else {
        tooltip = tr("Network activity disabled.");
        icon = QStringLiteral(":/icons/network_disabled");
    }
    m_connections_control->setToolTip(QStringLiteral("<nobr>") + tooltip + QStringLiteral("<br>") +
                                      tr("Click for more actions.") + QStringLiteral("</nobr>"));
    setIcon(m_connections_control, m_connections_icon_name, icon);
}

void VorlaneGUI::setNetworkActive(bool network_active)
{
    updateNetworkState();
    m_network_context_menu->clear();
    m_network_context_menu->addAction(tr("Show Peers tab"), this, [this] {
        m_rpc_console->setTabFocus(RPCConsole::TabTypes::Peers);
        showDebugWindow();
    });
    m_network_context_menu->addAction(network_active ? tr("Disable network activity") : tr("Enable network activity"),
                                      this, [this, network_active] { m_node.setNetworkEnabled(!network_active); });
}

void VorlaneGUI::updateHeadersSyncProgressLabel()
{
    const int64_t header_time = m_client_model->headerTipTime();
    const int header_height = m_client_model->headerTipHeight();
    const int left = int((GetTimeSeconds() - header_time) / Params().GetConsensus().nTargetBlockSpacing);
    if (left > 24) {
        m_progress_bar_label->setText(
            tr("Syncing Headers (%1%)…").arg(QString::number(100.0 / (header_height + left) * header_height, 'f', 1)));
    }
}

void VorlaneGUI::updateHeadersPresyncProgressLabel(int64_t height, const QDateTime& blockDate)
{
    const int left = int(blockDate.secsTo(QDateTime::currentDateTime()) / Params().GetConsensus().nTargetBlockSpacing);
    if (left > 24) {
        m_progress_bar_label->setText(
            tr("Pre-syncing Headers (%1%)…").arg(QString::number(100.0 / double(height + left) * double(height), 'f', 1)));
    }
}

void VorlaneGUI::setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype,
                              SynchronizationState)
{
    if (m_modal_overlay) {
        if (synctype == SyncType::SYNC_BLOCKS) {
            m_modal_overlay->updateSyncProgress(count, blockDate, nVerificationProgress);
        } else {
            m_modal_overlay->setBestHeaderHeight(count, blockDate, synctype == SyncType::PRESYNC_HEADERS);
        }
    }
    if (!m_client_model) return;

    statusBar()->clearMessage();

    switch (m_client_model->blockSource()) {
    case BlockSource::DISK:
        m_progress_bar_label->setText(synctype == SyncType::SYNC_BLOCKS ? tr("Processing blocks on disk…")
                                                                          : tr("Indexing blocks on disk…"));
        break;
    case BlockSource::NETWORK:
        if (synctype == SyncType::PRESYNC_HEADERS) {
            updateHeadersPresyncProgressLabel(count, blockDate);
            return;
        }
        if (synctype == SyncType::SYNC_HEADERS) {
            updateHeadersSyncProgressLabel();
            return;
        }
        m_progress_bar_label->setText(tr("Synchronizing with network…"));
        updateHeadersSyncProgressLabel();
        break;
    case BlockSource::NONE:
        if (synctype != SyncType::SYNC_BLOCKS) return;
        m_progress_bar_label->setText(tr("Connecting to peers…"));
        break;
    }

    QString tooltip = tr("Processed %n block(s) of transaction history.", "", count);
    const int64_t secs = blockDate.secsTo(QDateTime::currentDateTime());

    if (secs < MAX_BEHIND_SECS_UP_TO_DATE) {
        tooltip = tr("Up to date") + QStringLiteral(".<br>") + tooltip;
        setIcon(m_blocks_icon, m_blocks_icon_name, QStringLiteral(":/icons/synced"));
        if (m_wallet_frame) {
            m_wallet_frame->setOutOfSyncWarningVisible(false);
            m_modal_overlay->setOverlayHidden(/*hide=*/true, /*user=*/true);
        }
        m_progress_bar_label->setVisible(false);
        m_progress_bar->setVisible(false);
    } else {
        const QString behind = GUIUtil::NiceTimeSpanText(secs);
        m_progress_bar_label->setVisible(true);
        m_progress_bar->setFormat(tr("%1 behind").arg(behind));
        const int width = GUIUtil::TextPixelWidth(QFontMetrics(m_progress_bar->font()),
                                                  m_progress_bar->format() + QStringLiteral("00"));
        if (width > m_progress_bar->minimumWidth()) m_progress_bar->setMinimumWidth(width);
        m_progress_bar->setMaximum(1000000000);
        m_progress_bar->setValue(int(nVerificationProgress * 1000000000.0 + 0.5));
        m_progress_bar->setVisible(true);

        tooltip = tr("Catching up…") + QStringLiteral("<br>") + tooltip;
        if (count != m_prev_blocks) {
            setIcon(m_blocks_icon, m_blocks_icon_name,
                    QStringLiteral(":/animation/spinner-%1").arg(m_spinner_frame, 3, 10, QLatin1Char('0')));
            m_spinner_frame = (m_spinner_frame + 1) % SPINNER_FRAMES;
        }
        m_prev_blocks = count;

        if (m_wallet_frame) {
            m_wallet_frame->setOutOfSyncWarningVisible(true);
            m_modal_overlay->setOverlayHidden(/*hide=*/false, /*user=*/false);
        }

        tooltip += QStringLiteral("<br>") + tr("Last received block was generated %1 ago.").arg(behind) +
                   QStringLiteral("<br>") + tr("Transactions after this will not yet be visible.");
    }

    tooltip = QStringLiteral("<nobr>") + tooltip + QStringLiteral("</nobr>");
    m_blocks_icon->setToolTip(tooltip);
    m_progress_bar_label->setToolTip(tooltip);
    m_progress_bar->setToolTip(tooltip);
}

void VorlaneGUI::updateProxyIcon()
{
    std::string ip_port;
    if (!m_client_model->proxyAddressText(ip_port)) {
        m_proxy_icon->hide();
        return;
    }
    if (!GUIUtil::LabelHasPixmap(m_proxy_icon)) {
        m_proxy_icon->setIconImage(QStringLiteral(":/icons/proxy"), STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE);
        m_proxy_icon->setToolTip(tr("Proxy is <b>enabled</b>: %1").arg(QString::fromStdString(ip_port)));
    }
    m_proxy_icon->show();
}

void VorlaneGUI::showModalOverlay()
{
    if (m_modal_overlay && (m_progress_bar->isVisible() || m_modal_overlay->isShown())) {
        m_modal_overlay->toggleVisibility();
    }
}

void VorlaneGUI::showProgress(const QString& title, int nProgress)
{
    if (nProgress == 0) {
        m_progress_dialog = new QProgressDialog(title, QString(), 0, 100);
        GUIUtil::PrepareProgressDialog(m_progress_dialog);
        m_progress_dialog->setWindowModality(Qt::ApplicationModal);
        m_progress_dialog->setAutoClose(false);
        m_progress_dialog->setValue(0);
    } else if (nProgress == 100) {
        if (m_progress_dialog) {
            m_progress_dialog->close();
            m_progress_dialog->deleteLater();
            m_progress_dialog = nullptr;
        }
    } else if (m_progress_dialog) {
        m_progress_dialog->setValue(nProgress);
    }
}

// ---- messages ---------------------------------------------------------------------------

void VorlaneGUI::message(const QString& title, QString message, unsigned int style, bool* ret,
                         const QString& detailed_message)
{
    QString box_title = PRODUCT_NAME;
    bool rich_text{false};
    if (message.startsWith(QLatin1String("<qt>"))) {
        message.remove(0, 4);
        rich_text = true;
    }

    QString kind;
    if (!title.isEmpty()) {
        kind = title;
    } else if (style == NodeUiSignals::MSG_ERROR) {
        kind = tr("Error");
        message = tr("Error: %1").arg(message);
    } else if (style == NodeUiSignals::MSG_WARNING) {
        kind = tr("Warning");
        message = tr("Warning: %1").arg(message);
    } else if (style == NodeUiSignals::MSG_INFORMATION) {
        kind = tr("Information");
    }
    if (!kind.isEmpty()) box_title += QStringLiteral(" - ") + kind;

    QMessageBox::Icon icon = QMessageBox::Information;
    Notificator::Class notification = Notificator::Information;
    if (style & NodeUiSignals::ICON_ERROR) {
        icon = QMessageBox::Critical;
        notification = Notificator::Critical;
    } else if (style & NodeUiSignals::ICON_WARNING) {
        icon = QMessageBox::Warning;
        notification = Notificator::Warning;
    }

    if (style & NodeUiSignals::MODAL) {
        showNormalIfMinimized(false);
        auto buttons = QMessageBox::StandardButtons(style & NodeUiSignals::BTN_MASK);
        if (!buttons) buttons = QMessageBox::Ok;
        QMessageBox box(icon, box_title, message, buttons, this, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        box.setTextFormat(rich_text ? Qt::RichText : Qt::PlainText);
        box.setDetailedText(detailed_message);
        const int answer = box.exec();
        if (ret) *ret = answer == QMessageBox::Ok;
    } else if (m_notificator->channel() == Notificator::NoChannel && notification != Notificator::Critical) {
        // With neither a notification service nor a tray the notificator shows only critical
        // messages: any other, such as the outcome of an export, is shown in a box of the
        // window's own that does not wait for an answer.
        auto* box = new QMessageBox(icon, box_title, message, QMessageBox::Ok, this, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setTextFormat(rich_text ? Qt::RichText : Qt::PlainText);
        box->setDetailedText(detailed_message);
        box->setModal(false);
        box->show();
    } else {
        m_notificator->notify(notification, box_title, message, QIcon(), 10000);
    }
}

QString VorlaneGUI::incomingTransactionText(const QString& date, VorlaneUnit unit, CAmount amount, const QString& type,
                                            const QString& address, const QString& label,
                                            const QString& walletName) const
{
    QString text = tr("Date: %1\n").arg(date) +
                   tr("Amount: %1\n").arg(VorlaneUnits::formatAmountWithUnit(unit, amount, /*plus_sign=*/true, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS));
    if (m_node.walletLoader().getWallets().size() > 1 && !walletName.isEmpty()) {
        text += tr("Wallet: %1\n").arg(walletName);
    }
    text += tr("Type: %1\n").arg(type);
    if (!label.isEmpty()) {
        text += tr("Label: %1\n").arg(label);
    } else if (!address.isEmpty()) {
        text += tr("Address: %1\n").arg(address);
    }
    return text;
}

void VorlaneGUI::incomingTransaction(const QString& date, VorlaneUnit unit, CAmount amount, const QString& type,
                                     const QString& address, const QString& label, const QString& walletName)
{
    // Without a notification service or a tray these stay unshown, as before: a box for every
    // payment (a rescan or a catch-up can bring hundreds) would bury the window. The history
    // shows them.
    if (m_notificator->channel() == Notificator::NoChannel) return;
    const QString text = incomingTransactionText(date, unit, amount, type, address, label, walletName);
    message(amount < 0 ? tr("Sent transaction") : tr("Incoming transaction"), text, NodeUiSignals::MSG_INFORMATION);
}

// ---- wallet status ----------------------------------------------------------------------

void VorlaneGUI::updateWalletStatus()
{
    assert(m_wallet_frame);
    WalletView* wallet_view = m_wallet_frame->activeWalletView();
    if (!wallet_view) return;
    WalletModel* wallet_model = wallet_view->getWalletModel();
    setEncryptionStatus(wallet_model->encryptionStatus());
    setHDStatus(wallet_model->wallet().privateKeysDisabled(), wallet_model->wallet().usesHdDerivation());
}

void VorlaneGUI::setEncryptionStatus(int status)
{
    switch (status) {
    case WalletModel::NoPrivateKeys:
        m_encryption_icon->hide();
        m_encrypt_wallet_action->setChecked(false);
        m_change_passphrase_action->setEnabled(false);
        m_encrypt_wallet_action->setEnabled(false);
        break;
    case WalletModel::NotEncrypted:
        m_encryption_icon->hide();
        m_encrypt_wallet_action->setChecked(false);
        m_change_passphrase_action->setEnabled(false);
        m_encrypt_wallet_action->setEnabled(true);
        break;
    case WalletModel::EncryptedLocked:
    case WalletModel::EncryptedUnlocked: {
        const bool locked = status == WalletModel::EncryptedLocked;
        m_encryption_icon->show();
        setIcon(m_encryption_icon, m_encryption_icon_name,
                locked ? QStringLiteral(":/icons/lock_closed") : QStringLiteral(":/icons/lock_open"));
        m_encryption_icon->setToolTip(locked ? tr("Wallet is <b>encrypted</b> and currently <b>locked</b>")
                                             : tr("Wallet is <b>encrypted</b> and currently <b>unlocked</b>"));
        m_encrypt_wallet_action->setChecked(true);
        m_change_passphrase_action->setEnabled(true);
        m_encrypt_wallet_action->setEnabled(false);
        break;
    }
    default:
        break;
    }
}

void VorlaneGUI::setHDStatus(bool privkey_disabled, bool hd_enabled)
{
    if (privkey_disabled) {
        setIcon(m_hd_status_icon, m_hd_status_icon_name, QStringLiteral(":/icons/eye"));
        m_hd_status_icon->setToolTip(tr("Private key <b>disabled</b>"));
    } else {
        setIcon(m_hd_status_icon, m_hd_status_icon_name,
                hd_enabled ? QStringLiteral(":/icons/hd_enabled") : QStringLiteral(":/icons/hd_disabled"));
        m_hd_status_icon->setToolTip(hd_enabled ? tr("HD key generation is <b>enabled</b>")
                                                : tr("HD key generation is <b>disabled</b>"));
    }
    m_hd_status_icon->show();
}

bool ThreadSafeMessageBox(VorlaneGUI* gui, const bilingual_str& message, const std::string& caption, unsigned int style)
{
    bool answer{false};
    style &= ~unsigned(NodeUiSignals::SECURE);
    const bool modal = style & NodeUiSignals::MODAL;
    const QString translated = QString::fromStdString(message.translated);
    // A node message may quote outside text: escaped, so only the links made here are markup.
    const QString text = modal ? QStringLiteral("<qt>") + GUIUtil::LinkifyUrls(GUIUtil::EscapeHtml(translated, true))
                               : translated;
    QString detail;
    if (message.original != message.translated) {
        detail = QObject::tr("Original message:") + QLatin1Char('\n') + QString::fromStdString(message.original);
    }
    const bool invoked =
        QMetaObject::invokeMethod(gui, "message", modal ? GUIUtil::GuiThreadConnectionType(gui) : Qt::QueuedConnection,
                                  Q_ARG(QString, QString::fromStdString(caption)), Q_ARG(QString, text),
                                  Q_ARG(unsigned int, style), Q_ARG(bool*, &answer), Q_ARG(QString, detail));
    assert(invoked);
    return answer;
}

void VorlaneGUI::connectNodeSignals()
{
    // Where no one can answer a modal box, the console handlers, connected for the whole run,
    // have already put the message on standard error and in the log; showing it too would hold
    // the node's thread for ever. A question is answered no. Decided here, on the interface
    // thread: the platform does not change, and the handlers run on the node's threads.
    const bool answerable = GUIUtil::SomeoneCanAnswerABox();
    m_handler_message_box = m_node.handleMessageBox(
        [this, answerable](const bilingual_str& message, const std::string& caption, unsigned int style) {
            if (!answerable && (style & NodeUiSignals::MODAL)) return false;
            return ThreadSafeMessageBox(this, message, caption, style);
        });
    m_handler_question = m_node.handleQuestion([this, answerable](const bilingual_str& message, const std::string&,
                                                                  const std::string& caption, unsigned int style) {
        if (!answerable) return false;
        return ThreadSafeMessageBox(this, message, caption, style);
    });
}

void VorlaneGUI::disconnectNodeSignals()
{
    if (m_handler_message_box) m_handler_message_box->disconnect();
    if (m_handler_question) m_handler_question->disconnect();
}

// ---- display unit -----------------------------------------------------------------------

UnitDisplayStatusBarControl::UnitDisplayStatusBarControl(const PlatformStyle* platform_style)
    : m_menu(new QMenu(this)), m_platform_style(platform_style)
{
    for (const VorlaneUnit unit : VorlaneUnits::unitList()) {
        QAction* action = new QAction(VorlaneUnits::longName(unit), this);
        action->setData(QVariant::fromValue(unit));
        m_menu->addAction(action);
    }
    connect(m_menu, &QMenu::triggered, this, &UnitDisplayStatusBarControl::onMenuSelection);

    setToolTip(tr("Unit to show amounts in. Click to select another unit."));
    int max_width{0};
    const QFontMetrics fm(font());
    for (const VorlaneUnit unit : VorlaneUnits::unitList()) {
        max_width = std::max(max_width, GUIUtil::TextPixelWidth(fm, VorlaneUnits::longName(unit)));
    }
    setMinimumSize(max_width, 0);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setStyleSheet(QStringLiteral("QLabel { color : %1 }").arg(m_platform_style->monochromeColor().name()));
}

void UnitDisplayStatusBarControl::mousePressEvent(QMouseEvent* event)
{
    m_menu->exec(event->globalPos());
}

void UnitDisplayStatusBarControl::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) {
        const QString style = QStringLiteral("QLabel { color : %1 }").arg(m_platform_style->monochromeColor().name());
        if (style != styleSheet()) setStyleSheet(style);
    }
    QLabel::changeEvent(e);
}

void UnitDisplayStatusBarControl::setOptionsModel(OptionsModel* options_model)
{
    if (!options_model) return;
    m_options_model = options_model;
    connect(options_model, &OptionsModel::displayUnitChanged, this, &UnitDisplayStatusBarControl::updateDisplayUnit);
    updateDisplayUnit(options_model->getDisplayUnit());
}

void UnitDisplayStatusBarControl::updateDisplayUnit(VorlaneUnit newUnits)
{
    setText(VorlaneUnits::longName(newUnits));
}

void UnitDisplayStatusBarControl::onMenuSelection(QAction* action)
{
    if (action && m_options_model) m_options_model->setDisplayUnit(action->data());
}
