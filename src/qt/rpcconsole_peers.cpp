// The node window's wiring to the client model, the information slots, and the peers tab: the
// table set-up, the detail panel, the disconnect, ban and unban actions and the id delegate.

#include <qt/rpcconsole.h>

#include "ui_debugwindow.h"

#include <interfaces/node.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <node/connection_types.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/platformstyle.h>
#include <qt/rpctimer.h>
#include <util/chaintype.h>
#include <util/time.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QCursor>
#include <QDateTime>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <map>

namespace {

/** Ban durations offered by the peer menu, in seconds. */
constexpr int BAN_HOUR{60 * 60};
// The products are 86,400, 604,800 and 31,536,000 seconds. A year is 365 days without leap days,
// and the largest value still fits a 32-bit int.
constexpr int BAN_DAY{24 * BAN_HOUR};
constexpr int BAN_WEEK{7 * BAN_DAY};
constexpr int BAN_YEAR{365 * BAN_DAY};

/** The peer table's default widths of its text columns are measured; these are fixed. */
constexpr int DIRECTION_COLUMN_WIDTH{32};
constexpr int ADDRESS_COLUMN_WIDTH{200};
constexpr int PING_COLUMN_WIDTH{80};
constexpr int USER_AGENT_COLUMN_WIDTH{150};
constexpr int BAN_SUBNET_COLUMN_WIDTH{200};
constexpr int BAN_TIME_COLUMN_WIDTH{250};
/** A time whose age is a five-digit day count, for the age column's width. */
constexpr int64_t FIVE_DIGIT_AGE_TIME{86'313'600};

/** Keeps the captions of the peer details on one line as long as the widest word of every value
 *  still fits beside them; below that they wrap. A grid short of room takes it from its columns
 *  in equal parts, which would break the captions while the values have room to spare. */
class CaptionRoom : public QObject
{
public:
    // The viewport is both parent and owner, so this object lives as long as the viewport does and
    // nobody deletes it by hand. The grid is only borrowed.
    CaptionRoom(QGridLayout* grid, QWidget* viewport) : QObject{viewport}, m_grid{grid}, m_viewport{viewport}
    {
        viewport->installEventFilter(this);
    }

    // Has to run again whenever the texts or the hidden state of the labels change, not only on a
    // resize: updateDetailWidget() calls it after it has filled the values.
    void Fit()
    {
        int captions{0};
        int values{0};
        for (int row = 0; row < m_grid->rowCount(); ++row) {
            for (int column = 0; column < 2; ++column) {
                QLayoutItem* item = m_grid->itemAtPosition(row, column);
                const auto* label = item ? qobject_cast<const QLabel*>(item->widget()) : nullptr;
                // isHidden() is true for a label that was itself hidden, such as the session id of
                // a peer without one, and not for a label whose parent is merely not on screen.
                // The widths can therefore be measured while the panel is out of sight.
                if (!label || label->isHidden()) continue;
                if (column == 0) {
                    captions = std::max(captions, label->sizeHint().width());
                } else {
                    // With word wrap on, the minimum hint of a label is about the width of its
                    // widest word; the caption's full hint above is its whole text on one line.
                    // fitDetailGrid() turns the wrapping on.
                    values = std::max(values, label->minimumSizeHint().width());
                }
            }
        }
        const QMargins margins{m_grid->contentsMargins()};
        const int room{m_viewport->width() - margins.left() - margins.right() - m_grid->horizontalSpacing()};
        // With room for 300 pixels, values needing 180 and captions of 150, the captions get 120
        // and wrap; with room for 400 they get their full 150. If the values alone exceed the room
        // the result is 0. As captions starts at 0, the upper bound is never below the lower one,
        // which std::clamp requires.
        const int caption_width{std::clamp(room - values, 0, captions)};
        // Setting a column's minimum width invalidates the grid's layout, so it is done only when
        // the width really changes.
        if (caption_width != m_grid->columnMinimumWidth(0)) m_grid->setColumnMinimumWidth(0, caption_width);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_viewport && event->type() == QEvent::Resize) Fit();
        // The event is only observed: returning true would keep the resize from being handled
        // further.
        return false;
    }

private:
    QGridLayout* const m_grid;
    QWidget* const m_viewport;
};

/** The rows of the first column of `view` that are selected. */
QModelIndexList SelectedRows(const QAbstractItemView* view)
{
    return GUIUtil::SelectedRows(view, 0);
}

} // namespace

// ---- Attaching -------------------------------------------------------------------------------

void RPCConsole::attachClientModel(ClientModel* model, int bestblock_height, int64_t bestblock_date,
                                   double verification_progress)
{
    // Set before anything else, because the slots and refreshNetworkState() test this pointer. A
    // null model means detaching: they then do nothing.
    m_client_model = model;

    if (model && !m_wallets_enabled) {
        connect(model, &ClientModel::alertsChanged, this, &RPCConsole::updateAlerts);
        updateAlerts(model->warningsText());
    }

    m_ui->trafficGraph->attachClientModel(model);
    if (m_tab_pairing && m_attach_pairing) m_attach_pairing(model);

    if (!model) {
        // Without a time limit: the application asks the node to shut down first, which wakes a
        // command that waits.
        m_executor_thread.quit();
        // Once wait() returns no command is running on the thread, so the executor pointer and the
        // timer interface's home thread can be dropped. Clearing them earlier would pull them from
        // under a running command.
        m_executor_thread.wait();
        m_console_executor = nullptr;
        m_rpc_timer_interface->SetHomeThread(nullptr);
        return;
    }
    // Without both tables nothing below is wired up, which includes the completion list, enabling
    // the input line and launchExecutor().
    if (!model->peerTableModel() || !model->banTableModel()) return;

    // The counts are asked for by direction: 1 is inbound, 2 outbound and 3 both, as
    // refreshNetworkState() labels them. Here and below, the slot is called once by hand before it
    // is connected, so that the label is filled without waiting for the first signal.
    setNumConnections(model->connectionCount(3));
    connect(model, &ClientModel::numConnectionsChanged, this, &RPCConsole::setNumConnections);

    setNumBlocks(bestblock_height, QDateTime::fromSecsSinceEpoch(bestblock_date), verification_progress,
                 SyncType::SYNC_BLOCKS);
    // The lambda drops the signal's last argument, which setNumBlocks() does not take.
    connect(model, &ClientModel::numBlocksChanged, this,
            [this](int count, const QDateTime& date, double progress, SyncType synctype, SynchronizationState) {
                setNumBlocks(count, date, progress, synctype);
            });

    refreshNetworkState();
    connect(model, &ClientModel::networkActiveChanged, this, &RPCConsole::setNetworkActive);

    interfaces::Node& node = model->node();
    updateTrafficStats(node.totalBytesReceived(), node.totalBytesSent());
    connect(model, &ClientModel::bytesChanged, this, &RPCConsole::updateTrafficStats);

    connect(model, &ClientModel::mempoolSizeChanged, this, &RPCConsole::setMempoolSize);

    if (OptionsModel* options = model->optionsModel()) {
        // Covers later changes of the option only; the initial value comes from m_alternate_rows
        // when each table is set up below.
        connect(options, &OptionsModel::peersTabAlternatingRowColorsChanged, this, [this](bool alternate) {
            m_ui->peerWidget->setAlternatingRowColors(alternate);
            m_ui->banlistWidget->setAlternatingRowColors(alternate);
        });
    }

    model->peerTableModel()->updatePalette();

    // The peer table.
    QTableView* peers = m_ui->peerWidget;
    // Must come before the column widths and the selection connection: the header has no columns
    // to size until there is a model, and setModel() gives the view a new selection model. The
    // view shows the sort proxy, so its row numbers need not match those of peerTableModel().
    peers->setModel(model->peerTableSortProxy());
    peers->verticalHeader()->hide();
    peers->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several peers can be disconnected or banned at once, while the detail panel shows only when
    // exactly one is selected.
    peers->setSelectionMode(QAbstractItemView::ExtendedSelection);
    peers->setContextMenuPolicy(Qt::CustomContextMenu);
    // restoreState() returns false for an empty or unusable state, as when no layout was saved;
    // only then are the default widths applied, so a user's own widths are kept.
    if (!peers->horizontalHeader()->restoreState(m_peer_header_state)) {
        const QFontMetrics metrics{peers->font()};
        // A sample with large figures, padded by two characters, stands for the byte columns.
        // Measuring samples in the table's own font lets the widths follow the font size.
        const QString byte_width_text = GUIUtil::ByteSizeText(999'000'000'000) + QStringLiteral("xx");
        peers->setColumnWidth(PeerTableModel::Id, GUIUtil::TextPixelWidth(metrics, QStringLiteral("99999")));
        peers->setColumnWidth(PeerTableModel::Age, GUIUtil::TextPixelWidth(metrics, GUIUtil::AgeText(FIVE_DIGIT_AGE_TIME)));
        peers->setColumnWidth(PeerTableModel::Direction, DIRECTION_COLUMN_WIDTH);
        peers->setColumnWidth(PeerTableModel::Address, ADDRESS_COLUMN_WIDTH);
        peers->setColumnWidth(PeerTableModel::Type,
                              GUIUtil::TextPixelWidth(metrics, GUIUtil::ConnectionTypeToQString(ConnectionType::ADDR_FETCH,
                                                                                                /*prepend_direction=*/false)));
        peers->setColumnWidth(PeerTableModel::Ping, PING_COLUMN_WIDTH);
        peers->setColumnWidth(PeerTableModel::Sent, GUIUtil::TextPixelWidth(metrics, byte_width_text));
        peers->setColumnWidth(PeerTableModel::Received, GUIUtil::TextPixelWidth(metrics, byte_width_text));
        peers->setColumnWidth(PeerTableModel::UserAgent, USER_AGENT_COLUMN_WIDTH);
    }
    // Set after restoreState(), since a saved header state also carries the stretch setting and
    // would override it.
    peers->horizontalHeader()->setStretchLastSection(true);
    // A view does not take ownership of its delegate, so the window is passed as its parent to
    // delete it.
    peers->setItemDelegateForColumn(PeerTableModel::Id, new PeerIdViewDelegate(this));
    peers->setAlternatingRowColors(m_alternate_rows);

    m_peer_menu = new QMenu(this);
    m_peer_menu->addAction(tr("&Copy address"), [this] {
        GUIUtil::CopySelectedCell(m_ui->peerWidget, PeerTableModel::Address, Qt::DisplayRole);
    });
    m_peer_menu->addSeparator();
    m_peer_menu->addAction(tr("&Disconnect"), this, &RPCConsole::disconnectSelectedNode);
    // QT_TR_NOOP only marks the texts for the translation tools; the translation itself happens in
    // the tr() call inside the loop.
    const std::pair<const char*, int> ban_entries[]{
        {QT_TR_NOOP("1 &hour"), BAN_HOUR},
        {QT_TR_NOOP("1 d&ay"), BAN_DAY},
        {QT_TR_NOOP("1 &week"), BAN_WEEK},
        {QT_TR_NOOP("1 &year"), BAN_YEAR},
    };
    for (const auto& [text, seconds] : ban_entries) {
        // Copied to a plain variable because C++17 does not allow a lambda to capture a structured
        // binding. The capture by value gives each menu entry its own duration after the array is
        // gone.
        const int bantime = seconds;
        m_peer_menu->addAction(m_texts.ban_for + " " + tr(text), [this, bantime] { banSelectedNode(bantime); });
    }
    connect(peers, &QTableView::customContextMenuRequested, this, &RPCConsole::showPeersTableContextMenu);
    // The reset has to come first: updateDetailWidget() leaves some fields alone when the peer has
    // no data for them, and they would otherwise still show the values of the peer selected
    // before.
    connect(peers->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        resetDetailWidget();
        updateDetailWidget();
    });
    // New data for the table updates the panel without a reset, so a field whose data is
    // momentarily unavailable keeps its last value instead of flickering to the placeholder.
    connect(model->peerTableModel(), &QAbstractItemModel::dataChanged, this, [this] { updateDetailWidget(); });

    // The ban table.
    QTableView* bans = m_ui->banlistWidget;
    bans->setModel(model->banTableModel());
    bans->verticalHeader()->hide();
    bans->setSelectionBehavior(QAbstractItemView::SelectRows);
    bans->setSelectionMode(QAbstractItemView::SingleSelection);
    bans->setContextMenuPolicy(Qt::CustomContextMenu);
    if (!bans->horizontalHeader()->restoreState(m_ban_header_state)) {
        bans->setColumnWidth(BanTableModel::Address, BAN_SUBNET_COLUMN_WIDTH);
        bans->setColumnWidth(BanTableModel::Bantime, BAN_TIME_COLUMN_WIDTH);
    }
    bans->horizontalHeader()->setStretchLastSection(true);
    bans->setAlternatingRowColors(m_alternate_rows);

    m_ban_menu = new QMenu(this);
    m_ban_menu->addAction(tr("&Copy IP/Netmask"), [this] {
        GUIUtil::CopySelectedCell(m_ui->banlistWidget, BanTableModel::Address, Qt::DisplayRole);
    });
    m_ban_menu->addSeparator();
    m_ban_menu->addAction(tr("&Unban"), this, &RPCConsole::unbanSelectedNode);
    connect(bans, &QTableView::customContextMenuRequested, this, &RPCConsole::showBanTableContextMenu);
    // A click in the ban table drops the peer selection, which also hides the detail panel.
    connect(bans, &QTableView::clicked, this, &RPCConsole::clearSelectedNode);
    connect(model->banTableModel(), &QAbstractItemModel::layoutChanged, this, &RPCConsole::showOrHideBanTableIfRequired);
    // Sets the initial visibility; after this the ban model's layoutChanged signal drives it.
    showOrHideBanTableIfRequired();

    // The information tab.
    m_ui->clientVersion->setText(model->fullVersionText());
    m_ui->clientUserAgent->setText(model->userAgentText());
    m_ui->dataDir->setText(model->dataDirText());
    m_ui->blocksDir->setText(model->blocksDirText());
    m_ui->startupTime->setText(model->startupTimeText());
    m_expiry_label->setText(g_expiry_time < 1 ? tr("Never") : GUIUtil::DateTimeText(g_expiry_time));
    m_ui->networkName->setText(QString::fromStdString(ChainTypeToString(Params().GetChainType())));

    // The console's completion list.
    QStringList words;
    for (const std::string& name : node.listRpcCommandNames()) {
        const QString command = QString::fromStdString(name);
        // Each command is offered twice: "getblock" yields "getblock" and "help getblock".
        words << command << QStringLiteral("help ") + command;
    }
    words << QStringLiteral("help-console") << QStringLiteral("/clearhistory");
    // The order must agree with the model sorting declared below. The completer relies on that
    // declaration to search the list quickly and can miss entries if the list is sorted
    // differently, so words added later belong above this line.
    words.sort(Qt::CaseSensitive);
    m_completer = new QCompleter(words, this);
    m_completer->setModelSorting(QCompleter::CaseSensitivelySortedModel);
    m_ui->lineEdit->setEnabled(true);
    m_ui->lineEdit->setCompleter(m_completer);
    // While the completion list is open its popup receives the key presses, so the window sees
    // them only through a filter on the popup.
    m_completer->popup()->installEventFilter(this);

    // Comes last, when the models, the menus and the input line are in place. The detaching branch
    // at the top is its counterpart and stops the thread.
    launchExecutor();
}

// ---- Information ---------------------------------------------------------------------------

void RPCConsole::refreshNetworkState()
{
    // setNetworkActive() calls this without a check of its own, so the test for a detached model
    // is needed here.
    if (!m_client_model) return;
    // Builds a text such as "10 (In: 7 / Out: 3)", followed by a note in parentheses when the
    // network is switched off.
    QString connections = QString::number(m_client_model->connectionCount(3)) + " (";
    connections += tr("In:") + " " + QString::number(m_client_model->connectionCount(1)) + " / ";
    connections += tr("Out:") + " " + QString::number(m_client_model->connectionCount(2)) + ")";
    if (!m_client_model->node().getNetworkEnabled()) {
        connections += " (" + tr("Network activity disabled") + ")";
    }
    m_ui->numberOfConnections->setText(connections);

    QString addresses;
    for (const auto& [address, info] : m_client_model->localAddresses()) {
        addresses += QString::fromStdString(address.ToStringAddr());
        // I2P addresses are shown without a port; the other networks get theirs appended after a
        // colon.
        if (address.GetNetwork() != NET_I2P) addresses += ":" + QString::number(info.m_port);
        addresses += ", ";
    }
    // Removes the separator after the last address. On an empty string chop() does nothing, so the
    // test for "None" below still works.
    addresses.chop(2);
    m_ui->localAddresses->setText(addresses.isEmpty() ? tr("None") : addresses);
}

void RPCConsole::setNumConnections(int)
{
    // The new count is not used: refreshNetworkState() reads the total and both directions from
    // the model again, which keeps the three figures together.
    if (m_client_model) refreshNetworkState();
}

void RPCConsole::setNetworkActive(bool) { refreshNetworkState(); }

void RPCConsole::setNumBlocks(int count, const QDateTime& blockDate, double, SyncType synctype)
{
    // The signal also reports other kinds of sync progress. Letting those through would put their
    // height and date into the labels of the block chain's tip.
    if (synctype != SyncType::SYNC_BLOCKS) return;
    m_ui->numberOfBlocks->setText(QString::number(count));
    m_ui->lastBlockTime->setText(GUIUtil::DateTimeText(blockDate));
}

void RPCConsole::setMempoolSize(long numberOfTxs, size_t dynUsage, size_t maxUsage)
{
    m_ui->mempoolNumberTxs->setText(QString::number(numberOfTxs));
    // Units are decimal. A usage of 512,000 with a limit of 300,000,000 reads "512.00 kB / 300.00
    // MB", and 1,500,000 reads "1.50 MB". The floating-point divisors keep the fraction that an
    // integer division would cut off.
    QString usage = dynUsage > 999'999 ? QStringLiteral("%1 MB").arg(dynUsage / 1'000'000.0, 0, 'f', 2)
                                       : QStringLiteral("%1 kB").arg(dynUsage / 1'000.0, 0, 'f', 2);
    usage += QStringLiteral(" / ") + QStringLiteral("%1 MB").arg(maxUsage / 1'000'000.0, 0, 'f', 2);
    m_ui->mempoolSize->setText(usage);
}

void RPCConsole::updateTrafficStats(quint64 totalBytesIn, quint64 totalBytesOut)
{
    m_ui->lblBytesIn->setText(GUIUtil::ByteSizeText(totalBytesIn));
    m_ui->lblBytesOut->setText(GUIUtil::ByteSizeText(totalBytesOut));
}

void RPCConsole::updateAlerts(const QString& warnings)
{
    // An empty text means there is no warning, and the label then takes no room in the window.
    m_ui->label_alerts->setVisible(!warnings.isEmpty());
    m_ui->label_alerts->setText(warnings);
}

// ---- Peer details ------------------------------------------------------------------------

void RPCConsole::fitDetailGrid()
{
    // Beside the tables' 400 pixels the panel is as narrow as 300 at the window's default width:
    // its captions and values wrap at word boundaries rather than run past its right edge, and
    // the grid leaves the room at its sides to the panel's own margins and the scroll bar.
    QGridLayout* grid = m_ui->peerDetailsGrid;
    const QMargins margins{grid->contentsMargins()};
    grid->setContentsMargins(0, margins.top(), 0, margins.bottom());
    for (int i = 0; i < grid->count(); ++i) {
        // Items without a widget, such as spacers, give a null pointer and are passed over. The
        // wrapping is also what lets CaptionRoom read the widest word from a label's minimum hint.
        if (auto* label = qobject_cast<QLabel*>(grid->itemAt(i)->widget())) label->setWordWrap(true);
    }
    // updateDetailWidget() uses this object unchecked, so fitDetailGrid() must have run before the
    // first peer is shown. The viewport owns it.
    m_caption_room = new CaptionRoom{grid, m_ui->scrollArea->viewport()};
}

void RPCConsole::updateDetailWidget()
{
    // None or several selected rows count as nothing to show. This also covers the calls made
    // after detaching, when the model pointer is null.
    const QModelIndexList selected = SelectedRows(m_ui->peerWidget);
    if (!m_client_model || !m_client_model->peerTableModel() || selected.size() != 1) {
        m_ui->peersTabRightPanel->hide();
        m_ui->peerHeading->setText(tr("Select a peer to view detailed information."));
        return;
    }
    const auto* stats = selected.first().data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>();
    // A row without statistics leaves the panel as it is. The pointer comes from the model and is
    // used only during this call.
    if (!stats) return;
    const CNodeStats& node_stats = stats->m_node_stats;
    const CNodeStateStats& state = stats->m_state_stats;

    // The heading is rich text (a line break): the peer's own texts are escaped.
    QString heading = GUIUtil::EscapeHtml(node_stats.m_addr_name) + " " +
                      tr("(peer: %1)").arg(QString::number(node_stats.m_node_id));
    if (!node_stats.m_addr_local.empty()) {
        heading += "<br />" + tr("via %1").arg(GUIUtil::EscapeHtml(node_stats.m_addr_local));
    }
    m_ui->peerHeading->setText(heading);

    // Read once, so that all durations in the panel refer to the same moment.
    const int64_t now = GetTimeSeconds();
    const auto since = [&](std::chrono::seconds moment) {
        // A time of zero stands for an event that has not happened; without this case it would
        // show as the time elapsed since 1970.
        return moment.count() == 0 ? tr("Never") : GUIUtil::DurationText(now - moment.count());
    };

    QStringList permissions;
    for (const std::string& name : NetPermissionFlagsToStrings(node_stats.m_permission_flags)) {
        permissions.append(QString::fromStdString(name));
    }
    m_ui->peerPermissions->setText(permissions.isEmpty() ? m_texts.none : permissions.join(QStringLiteral(" & ")));
    m_ui->peerConnectionType->setText(GUIUtil::ConnectionTypeToQString(node_stats.m_conn_type, /*prepend_direction=*/true));
    m_ui->peerTransportType->setText(QString::fromStdString(TransportTypeAsString(node_stats.m_transport_type)));
    const bool v2 = node_stats.m_transport_type == TransportProtocolType::V2;
    // Only v2 connections show a session id. Caption and value are hidden together, and
    // CaptionRoom then leaves both out of its measurement.
    m_ui->peerSessionIdLabel->setVisible(v2);
    m_ui->peerSessionId->setVisible(v2);
    if (v2) m_ui->peerSessionId->setText(QString::fromStdString(node_stats.m_session_id));
    m_ui->peerNetwork->setText(GUIUtil::NetworkToQString(node_stats.m_network));
    // At version 0 both fields keep their text, which is the placeholder from resetDetailWidget()
    // for a newly selected peer.
    if (node_stats.m_version != 0) {
        m_ui->peerVersion->setText(QString::number(node_stats.m_version));
        m_ui->peerSubversion->setText(QString::fromStdString(node_stats.m_user_agent));
    }
    QString high_bandwidth;
    if (node_stats.m_bip152_hb_to) high_bandwidth = m_texts.to;
    // With both directions the result is the "to" and "from" texts joined by a slash, with one of
    // them just that text, and with neither the "no" text.
    if (node_stats.m_bip152_hb_from) high_bandwidth += (high_bandwidth.isEmpty() ? "" : "/") + m_texts.from;
    m_ui->peerHighBandwidth->setText(high_bandwidth.isEmpty() ? m_texts.no : high_bandwidth);
    m_ui->peerConnTime->setText(GUIUtil::DurationText(now - node_stats.m_connected.count()));
    m_ui->peerLastBlock->setText(since(node_stats.m_last_block_time));
    m_ui->peerLastTx->setText(since(node_stats.m_last_tx_time));
    m_ui->peerLastSend->setText(since(node_stats.m_last_send));
    m_ui->peerLastRecv->setText(since(node_stats.m_last_recv));
    m_ui->peerBytesSent->setText(GUIUtil::ByteSizeText(node_stats.m_bytes_sent));
    m_ui->peerBytesRecv->setText(GUIUtil::ByteSizeText(node_stats.m_bytes_recv));
    m_ui->peerPingTime->setText(GUIUtil::PingTimeText(node_stats.m_last_ping_time.count()));
    m_ui->peerMinPing->setText(GUIUtil::PingTimeText(node_stats.m_min_ping_time.count()));
    m_ui->peerMappedAS->setText(node_stats.m_mapped_as != 0 ? QString::number(node_stats.m_mapped_as) : m_texts.na);

    // These figures come with their own availability flag. If they are missing, the fields keep
    // what they showed: the placeholder after a new selection, or the last known values after an
    // update.
    if (stats->m_state_stats_available) {
        m_ui->peerServices->setText(GUIUtil::ServiceFlagsText(state.their_services));
        m_ui->peerRelayTxes->setText(state.m_relay_txs ? m_texts.yes : m_texts.no);
        m_ui->peerHeight->setText(QString::number(state.m_starting_height));
        // A negative height means that none is known; 0 is a real height, the genesis block, and
        // is shown as a number.
        m_ui->peerSyncHeight->setText(state.m_sync_height < 0 ? m_texts.unknown : QString::number(state.m_sync_height));
        m_ui->peerCommonHeight->setText(state.m_common_height < 0 ? m_texts.unknown
                                                                  : QString::number(state.m_common_height));
        m_ui->peerPingWait->setText(GUIUtil::PingTimeText(state.m_ping_wait.count()));
        m_ui->timeoffset->setText(GUIUtil::SecondsText(state.time_offset.count()));
        m_ui->peerAddrRelayEnabled->setText(state.m_addr_relay_enabled ? m_texts.yes : m_texts.no);
        m_ui->peerAddrProcessed->setText(QString::number(state.m_addr_processed));
        m_ui->peerAddrRateLimited->setText(QString::number(state.m_addr_rate_limited));
    }

    if (m_platform_style) {
        m_ui->hidePeersDetailButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/remove")));
    }
    // Shown before the measuring below, because a splitter gives a hidden child no width.
    m_ui->peersTabRightPanel->show();
    // Runs after the texts and the visibility of the session id are settled, since a change of
    // text alone need not resize the viewport and so would not trigger the event filter.
    static_cast<CaptionRoom*>(m_caption_room)->Fit();
    // The flag lets the panel be widened automatically once; after that the split is left alone.
    // Widths read while the splitter is not visible may not be final, so that case waits for a
    // later update.
    if (m_default_split && m_ui->splitter->isVisible()) {
        // Up to half of the splitter for the values on one line each, and more where a value
        // needs it to show its widest word, as far as the tables keep their least width (the
        // session id, one word, breaks at any character). Tried again on later updates until
        // the splitter has its final width.
        const int total = m_ui->splitter->width();
        // What the panel needs besides its contents: the space around the scroll area, the
        // vertical scroll bar and the frame on both sides. The bar is counted even when absent, so
        // its appearance does not narrow the values.
        const int around = m_ui->peersTabRightPanel->width() - m_ui->scrollArea->width() +
                           m_ui->scrollArea->verticalScrollBar()->sizeHint().width() +
                           2 * m_ui->scrollArea->frameWidth();
        const int tables = std::max(m_ui->widget_1->minimumWidth(), m_ui->widget_1->minimumSizeHint().width()) +
                           m_ui->splitter->handleWidth();
        const int least = m_ui->detailWidget->minimumSizeHint().width() + around;
        const int ideal = m_ui->detailWidget->sizeHint().width() + around;
        // Take a total of 900, tables of 405 and an ideal of 600. With a least width of 320 the
        // panel gets half, 450. With a least width of 520 that minimum beats the half, but the
        // tables cap it at 900 - 405 = 495.
        const int wanted = std::min(std::max(std::min(ideal, total / 2), least), total - tables);
        // The panel is only ever widened here. If it is already wide enough the flag stays set,
        // and the next update tries again.
        if (wanted > m_ui->peersTabRightPanel->width()) {
            m_ui->splitter->setSizes({total - wanted, wanted});
            m_default_split = false;
        }
    }
}

void RPCConsole::resetDetailWidget()
{
    for (int row = 0;; ++row) {
        QLayoutItem* item = m_ui->peerDetailsGrid->itemAtPosition(row, 1);
        // The loop ends at the first row with nothing in the value column, which is also how it
        // finds the end of the grid. The values must therefore fill rows 0 onwards without a gap,
        // or those after the gap would keep the previous peer's text.
        if (!item) break;
        if (auto* label = qobject_cast<QLabel*>(item->widget())) label->setText(m_texts.na);
    }
}

void RPCConsole::clearSelectedNode()
{
    // A view without a model has no selection model, so this can be called before attaching.
    // Clearing a selection already updates the panel through the signal; the call below covers the
    // cases where no signal is sent.
    if (QItemSelectionModel* selection = m_ui->peerWidget->selectionModel()) selection->clearSelection();
    updateDetailWidget();
}

// ---- Actions -------------------------------------------------------------------------------

void RPCConsole::disconnectSelectedNode()
{
    // The loop walks a list returned by value, so clearing the selection inside it does not
    // disturb the iteration.
    for (const QModelIndex& index : SelectedRows(m_ui->peerWidget)) {
        // Column 0 holds the peer id. The spaces that PeerIdViewDelegate appends exist only in the
        // painted text, so the model's value converts cleanly to a number.
        const int64_t id = index.data().toLongLong();
        if (m_node.disconnectPeerById(id)) clearSelectedNode();
    }
}

void RPCConsole::banSelectedNode(int bantime)
{
    if (!m_client_model) return;
    for (const QModelIndex& index : SelectedRows(m_ui->peerWidget)) {
        const auto* stats = index.data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>();
        if (!stats) continue;
        const CNetAddr& address = stats->m_node_stats.m_addr;
        // The ban is set before the connection is closed; in the reverse order the peer could
        // reconnect in between. Disconnecting by address rather than by id matches the reach of
        // the ban, which applies to the address and not to one connection.
        m_node.banSubnet(address, bantime);
        m_node.disconnectPeerByAddress(address);
    }
    clearSelectedNode();
    // One refresh after the loop shows all the new bans together.
    m_client_model->banTableModel()->refresh();
}

void RPCConsole::unbanSelectedNode()
{
    if (!m_client_model) return;
    BanTableModel* bans = m_client_model->banTableModel();
    bool lifted = false;
    for (const QModelIndex& index : SelectedRows(m_ui->banlistWidget)) {
        // The operator |= calls liftBan() for every row, whereas a short-circuiting || would stop
        // lifting after the first success. The refresh waits until the loop is done because it can
        // change the rows that the remaining indexes refer to.
        lifted |= bans->liftBan(index);
    }
    if (lifted) bans->refresh();
}

void RPCConsole::showPeersTableContextMenu(const QPoint& point)
{
    // The menu is null until a model with tables is attached, and a click below the last row opens
    // nothing. The point is relative to the table, while exec() needs a screen position, hence the
    // cursor's.
    if (m_peer_menu && m_ui->peerWidget->indexAt(point).isValid()) m_peer_menu->exec(QCursor::pos());
}

void RPCConsole::showBanTableContextMenu(const QPoint& point)
{
    if (m_ban_menu && m_ui->banlistWidget->indexAt(point).isValid()) m_ban_menu->exec(QCursor::pos());
}

void RPCConsole::showOrHideBanTableIfRequired()
{
    if (!m_client_model) return;
    const bool visible = m_client_model->banTableModel()->hasBans();
    // The heading follows the table, so an empty ban list leaves neither on screen.
    m_ui->banlistWidget->setVisible(visible);
    m_ui->banHeading->setVisible(visible);
}

// ---- Id delegate -----------------------------------------------------------------------------

PeerIdViewDelegate::~PeerIdViewDelegate() = default;

QString PeerIdViewDelegate::displayText(const QVariant& value, const QLocale&) const
{
    // The trailing spaces keep the id off the next column's text. They are added for display only;
    // sorting and the actions work on the model's own value.
    return value.toString() + QStringLiteral("   ");
}
