/*
 * Stands between the node and the widgets: it turns node notifications and polled counters into Qt
 * signals, and answers questions from cached or freshly asked node state. Counters are polled on a
 * separate thread and node callbacks may arrive on other threads, so their signals are emitted
 * through announce on the model's own thread. Tip notifications also fill the caches that the
 * height, time and hash getters read; those getters ask the node only while a cache is unset.
 * Before the object goes away, the subscriptions must be dropped and the poll thread joined, which
 * the destructor does through stopTimerThread.
 */
#include <qt/clientmodel.h>

#include <common/args.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <net.h>
#include <netbase.h>
#include <node/mempool_stats.h>
#include <qt/bantablemodel.h>
#include <qt/guiutil_format.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/platformstyle.h>
#include <util/clientversion.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <QDebug>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>
#include <utility>

namespace {
// Steady-clock times (nanoseconds) of the last throttled numBlocksChanged; 0 after an unthrottled
// one. Header and pre-synchronisation tips share one clock.
std::atomic<int64_t> g_last_block_tip_update{0};
std::atomic<int64_t> g_last_header_tip_update{0};

// Used twice: as the poll interval and as the least time between throttled tip announcements.
constexpr std::chrono::milliseconds MODEL_UPDATE_DELAY{250};
} // namespace

ClientModel::ClientModel(interfaces::Node& node, OptionsModel* options_model, const PlatformStyle* platform_style,
                         QObject* parent)
    : QObject(parent), m_node{node}, m_options_model{options_model}, m_thread{new QThread(this)}
{
    if (!platform_style) {
        // The peer table is given a reference, so the fallback is kept in a member instead of a
        // local.
        m_own_platform_style.reset(PlatformStyle::forPlatform(QStringLiteral("other")));
        platform_style = m_own_platform_style.get();
    }
    m_peer_table_model = new PeerTableModel(m_node, *platform_style, this);
    m_peer_table_sort_proxy = new PeerTableSortProxy(this);
    m_peer_table_sort_proxy->setSourceModel(m_peer_table_model);
    m_ban_table_model = new BanTableModel(m_node, this);

    // The poll runs on its own thread: the node's counters may take locks the interface thread
    // must never wait for.
    auto* timer = new QTimer;
    timer->setInterval(MODEL_UPDATE_DELAY);
    // The direct connection makes the poll run on the thread that fires the timer, which is the
    // poll thread once the timer has been moved.
    connect(timer, &QTimer::timeout, timer, [this] { pollNode(); }, Qt::DirectConnection);
    // The timer has no parent, because an object with one cannot be moved to another thread. This
    // connection is what frees it when the thread ends.
    connect(m_thread, &QThread::finished, timer, &QObject::deleteLater);
    // A timer must be started from the thread it lives in, and QThread emits started from the new
    // thread.
    connect(m_thread, &QThread::started, timer, [timer] { timer->start(); }, Qt::DirectConnection);
    timer->moveToThread(m_thread);
    m_thread->start();
    // With the timer as context this runs on the poll thread, so that thread gets the name and not
    // the caller's.
    QTimer::singleShot(0, timer, [] { util::RenameThread("qt-clientmodl"); });

    // Comes last because a callback may arrive at once and use the ban table made above.
    subscribeToUlmenSignals();
}

ClientModel::~ClientModel()
{
    stopTimerThread();
    m_mempool_stats_connection.disconnect();
}

void ClientModel::pollNode()
{
    // Sampled on the poll thread, announced on the model's own.
    const long count = static_cast<long>(m_node.getMempoolTransactionCount());
    const size_t usage = m_node.getMempoolMemoryUsage();
    const size_t limit = m_node.getMempoolMemoryLimit();
    const quint64 received = m_node.totalBytesReceived();
    const quint64 sent = m_node.totalBytesSent();
    // The values are captured by copy, since the signals are emitted after this function may have
    // returned.
    announce([this, count, usage, limit, received, sent] {
        Q_EMIT mempoolSizeChanged(count, usage, limit);
        Q_EMIT bytesChanged(received, sent);
    });
}

// On the model's own thread the function runs before this returns; from another thread it is
// queued and the caller does not wait. The function must therefore own the data it uses.
void ClientModel::announce(std::function<void()> emit_signals)
{
    // Qt 5 reads a sender's connection lists without its lock, so a signal emitted on a node or
    // poll thread would race with the window connecting to it on this one.
    QMetaObject::invokeMethod(this, std::move(emit_signals), Qt::AutoConnection);
}

int ClientModel::connectionCount(int flags) const
{
    // Values other than 1, 2 and 3 are passed on as 0.
    if (flags != 1 && flags != 2 && flags != 3) flags = 0;
    return static_cast<int>(m_node.getConnectionCount(flags));
}

int ClientModel::headerTipHeight() const
{
    // -1 stands for not known yet. Height and time are stored together because one call returns
    // both. When that call fails nothing is stored, so -1 is returned and the next call asks
    // again.
    if (m_cached_header_height.load() == -1) {
        int height;
        int64_t block_time;
        if (m_node.getBestHeaderTip(height, block_time)) {
            m_cached_header_height = height;
            m_cached_header_time = block_time;
        }
    }
    return m_cached_header_height.load();
}

int64_t ClientModel::headerTipTime() const
{
    if (m_cached_header_time.load() == -1) {
        int height;
        int64_t block_time;
        if (m_node.getBestHeaderTip(height, block_time)) {
            m_cached_header_height = height;
            m_cached_header_time = block_time;
        }
    }
    return m_cached_header_time.load();
}

int ClientModel::numBlocks() const
{
    if (m_cached_num_blocks.load() == -1) m_cached_num_blocks = m_node.getActiveHeight();
    return m_cached_num_blocks.load();
}

uint256 ClientModel::bestBlockHash()
{
    {
        LOCK(m_cached_tip_mutex);
        if (!m_cached_tip_hash.IsNull()) return m_cached_tip_hash;
    }
    // Asked without the lock: a tip notification may run meanwhile and must not wait for the node.
    const uint256 tip_hash = m_node.getTipHash();
    LOCK(m_cached_tip_mutex);
    // A notification may have stored a hash while the lock was free. That one is kept, since the
    // answer fetched here can be older by now.
    if (m_cached_tip_hash.IsNull()) m_cached_tip_hash = tip_hash;
    return m_cached_tip_hash;
}

BlockSource ClientModel::blockSource() const
{
    // The order matters: while blocks are being imported the source is the disk, even with peers
    // connected.
    if (m_node.isImportingBlocks()) return BlockSource::DISK;
    if (connectionCount(3) > 0) return BlockSource::NETWORK;
    return BlockSource::NONE;
}

QString ClientModel::warningsText() const { return QString::fromStdString(m_node.getWarnings().translated); }

QString ClientModel::userAgentText() const { return QString::fromStdString(g_user_agent); }

QString ClientModel::fullVersionText() const { return QString::fromStdString(FullVersionString()); }

QString ClientModel::startupTimeText() const
{
    // Counted back from the present clock: an uptime of 90 seconds at 12:01:30 gives 12:00:00.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(GetUptimeSeconds()).count();
    return GUIUtil::DateTimeText(QDateTime::currentDateTime().addSecs(-uptime));
}

QString ClientModel::dataDirText() const { return GUIUtil::FsPathToQString(g_args.ResolveDataDir(/*net_specific=*/true)); }

QString ClientModel::blocksDirText() const { return GUIUtil::FsPathToQString(g_args.BlocksDirPath()); }

std::map<CNetAddr, LocalAddressInfo> ClientModel::localAddresses() const { return m_node.getLocalAddresses(); }

bool ClientModel::proxyAddressText(std::string& ip_port) const
{
    Proxy ipv4;
    Proxy ipv6;
    // Succeeds only when the node returns proxy settings for both IPv4 and IPv6, and then reports
    // the IPv4 endpoint; otherwise ip_port is left as it was.
    if (m_node.getProxySettings(NET_IPV4, ipv4) && m_node.getProxySettings(NET_IPV6, ipv6)) {
        ip_port = ipv4.m_endpoint.ToStringAddrPort();
        return true;
    }
    return false;
}

bool ClientModel::onionAddressText(QString& address) const
{
    for (const auto& [addr, info] : localAddresses()) {
        if (addr.IsOnion()) {
            address = QString::fromStdString(addr.ToStringAddr());
            return true;
        }
    }
    return false;
}

std::vector<MempoolStatsSample> ClientModel::mempoolStatsInRange(QDateTime& from, QDateTime& to) const
{
    uint64_t from_secs = static_cast<uint64_t>(from.toSecsSinceEpoch());
    uint64_t to_secs = static_cast<uint64_t>(to.toSecsSinceEpoch());
    // Both bounds are passed as variables and written back below, so the caller's times follow any
    // change that Samples makes to the range.
    std::vector<MempoolStatsSample> samples = MempoolStatsRecorder::Instance().Samples(from_secs, to_secs);
    from.setSecsSinceEpoch(static_cast<qint64>(from_secs));
    to.setSecsSinceEpoch(static_cast<qint64>(to_secs));
    return samples;
}

void ClientModel::updateMempoolStats() { Q_EMIT mempoolStatsDidUpdate(); }

void ClientModel::tipChanged(SynchronizationState state, const interfaces::BlockTip& tip, double verification_progress,
                             SyncType synctype)
{
    // The caches are filled before the throttle can return, so the getters also follow tips whose
    // signal is skipped. Presync headers fill none of them.
    if (synctype == SyncType::SYNC_HEADERS) {
        m_cached_header_height = tip.height;
        m_cached_header_time = tip.block_time;
    } else if (synctype == SyncType::SYNC_BLOCKS) {
        m_cached_num_blocks = tip.height;
        LOCK(m_cached_tip_mutex);
        m_cached_tip_hash = tip.block_hash;
    }

    const bool is_block = synctype == SyncType::SYNC_BLOCKS;
    // Block tips are throttled until the state is POST_INIT, header tips only during INIT_REINDEX.
    const bool throttle = is_block ? state != SynchronizationState::POST_INIT : state == SynchronizationState::INIT_REINDEX;
    std::atomic<int64_t>& last_update = is_block ? g_last_block_tip_update : g_last_header_tip_update;
    int64_t now{0};
    if (throttle) {
        now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        const int64_t last = last_update.load();
        // With the last announcement at 1000 ms, a tip at 1100 ms is dropped and one at 1250 ms
        // passes. A last time of 0 skips the wait, so the first throttled tip after an unthrottled
        // one is announced at once.
        if (last != 0 && now < last + std::chrono::nanoseconds{MODEL_UPDATE_DELAY}.count()) return;
    }
    // tip is a reference that may be gone when a queued call runs, so the needed fields are
    // copied.
    announce([this, height = tip.height, block_time = tip.block_time, verification_progress, synctype, state] {
        Q_EMIT numBlocksChanged(height, QDateTime::fromSecsSinceEpoch(block_time), verification_progress, synctype,
                                state);
    });
    last_update = throttle ? now : 0;
}

void ClientModel::subscribeToUlmenSignals()
{
    m_handlers.push_back(m_node.handleShowProgress([this](const std::string& title, int progress, bool) {
        announce([this, title = QString::fromStdString(title), progress] { Q_EMIT showProgress(title, progress); });
    }));
    m_handlers.push_back(m_node.handleNotifyNumConnectionsChanged(
        [this](int count) { announce([this, count] { Q_EMIT numConnectionsChanged(count); }); }));
    m_handlers.push_back(m_node.handleNotifyNetworkActiveChanged(
        [this](bool active) { announce([this, active] { Q_EMIT networkActiveChanged(active); }); }));
    m_handlers.push_back(
        m_node.handleNotifyNetworkLocalChanged([this] { announce([this] { Q_EMIT networkLocalChanged(); }); }));
    m_handlers.push_back(m_node.handleNotifyAlertChanged([this] {
        qDebug() << "ClientModel: NotifyAlertChanged";
        // The text is fetched on the notifying thread, and only the finished string travels to the
        // model's thread.
        announce([this, warnings = warningsText()] { Q_EMIT alertsChanged(warnings); });
    }));
    m_handlers.push_back(m_node.handleBannedListChanged([this] {
        qDebug() << "ClienModel: Requesting update for peer banlist";
        // The ban table is the context object, so refresh runs on that object's thread and not on
        // the notifying one.
        QMetaObject::invokeMethod(m_ban_table_model, [this] { m_ban_table_model->refresh(); });
    }));
    m_handlers.push_back(m_node.handleNotifyBlockTip(
        [this](SynchronizationState state, interfaces::BlockTip tip, double progress) {
            tipChanged(state, tip, progress, SyncType::SYNC_BLOCKS);
        }));
    m_handlers.push_back(m_node.handleNotifyHeaderTip([this](SynchronizationState state, interfaces::BlockTip tip, bool presync) {
        tipChanged(state, tip, 0.0, presync ? SyncType::PRESYNC_HEADERS : SyncType::SYNC_HEADERS);
    }));

    // A connection left from an earlier call would run the slot twice for each change.
    m_mempool_stats_connection.disconnect();
    // Queued: the recorder raises the signal under its lock, and the slot must not run there.
    m_mempool_stats_connection = MempoolStatsRecorder::Instance().samples_changed.connect(
        [this] { QMetaObject::invokeMethod(this, "updateMempoolStats", Qt::QueuedConnection); });
}

void ClientModel::unsubscribeFromUlmenSignals()
{
    m_handlers.clear();
    m_mempool_stats_connection.disconnect();
}

void ClientModel::stopTimerThread()
{
    // The order matters: subscriptions go first, then the event loop is told to end, and wait lets
    // a poll in progress finish before the members it uses are destroyed. The wait cannot deadlock
    // on announce, which queues from the poll thread without blocking. A second call finds the
    // thread finished and returns, so the destructor may follow an earlier call.
    unsubscribeFromUlmenSignals();
    m_thread->quit();
    m_thread->wait();
}
