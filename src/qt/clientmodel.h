#ifndef HALMIRET_QT_CLIENTMODEL_H
#define HALMIRET_QT_CLIENTMODEL_H

// The interface's model of the node. It turns the node's notifications, which arrive on node
// threads, into Qt signals; it caches the best header, the tip height and the tip hash so windows
// can read them without calling into the node; its own "qt-clientmodl" thread samples the pool
// and traffic counters every 250 ms; it relays the memory-pool statistics recorder's changes.
// Every signal is emitted on the model's own (interface) thread, queued there from the others:
// the window connects to them while the node runs.
//
// Block tips are throttled to one numBlocksChanged per 250 ms until the node is synced, header
// and pre-synchronisation tips only while the block files are reindexed (on one shared clock);
// every tip still updates the caches. The getters may be called from any thread.
//
// It also owns the node window's peer table (with its sort proxy) and ban table, which live on
// the interface thread; a change of the node's ban list refreshes the ban table there.

#include <kernel/notifications_interface.h>
#include <util/sync.h>
#include <util/uint256.h>

#include <QDateTime>
#include <QObject>
#include <QString>

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class BanTableModel;
class CNetAddr;
class OptionsModel;
class PeerTableModel;
class PeerTableSortProxy;
class PlatformStyle;
class QThread;
struct MempoolStatsSample;
struct LocalAddressInfo;
namespace interfaces {
class Handler;
class Node;
struct BlockTip;
} // namespace interfaces

/** What a numBlocksChanged reports. */
enum class SyncType {
    PRESYNC_HEADERS = 0, //!< header pre-synchronisation progress
    SYNC_HEADERS = 1,    //!< a new best header
    SYNC_BLOCKS = 2,     //!< a new active tip
};

/** Where blocks come from at the moment. */
enum class BlockSource {
    NONE = 0,
    DISK = 1,
    NETWORK = 2,
};

Q_DECLARE_METATYPE(SyncType)
Q_DECLARE_METATYPE(SynchronizationState)

class ClientModel : public QObject
{
    Q_OBJECT

public:
    /** `platform_style` is for the peer table's icons (null: the plain style); `options_model`
     *  is not owned. */
    explicit ClientModel(interfaces::Node& node, OptionsModel* options_model, const PlatformStyle* platform_style,
                         QObject* parent = nullptr);
    ~ClientModel() override;

    interfaces::Node& node() const { return m_node; }
    OptionsModel* optionsModel() const { return m_options_model; }
    PeerTableModel* peerTableModel() const { return m_peer_table_model; }
    PeerTableSortProxy* peerTableSortProxy() const { return m_peer_table_sort_proxy; }
    BanTableModel* banTableModel() const { return m_ban_table_model; }

    /** Peers in the directions `flags` (1 inbound, 2 outbound, 3 both; anything else asks with
     *  no direction). */
    int connectionCount(int flags) const;
    /** The best header's height and time, asked from the node while unknown (-1). */
    int headerTipHeight() const;
    int64_t headerTipTime() const;
    /** The active tip's height, asked from the node while unknown. */
    int numBlocks() const;
    /** The active tip's hash, asked from the node while unknown (all zero). */
    uint256 bestBlockHash();
    BlockSource blockSource() const;

    QString warningsText() const;
    QString userAgentText() const;
    QString fullVersionText() const;
    QString startupTimeText() const;
    QString dataDirText() const;
    QString blocksDirText() const;
    std::map<CNetAddr, LocalAddressInfo> localAddresses() const;
    /** True only with both an IPv4 and an IPv6 proxy; `ip_port` then gets the IPv4 one. */
    bool proxyAddressText(std::string& ip_port) const;
    /** The first onion address among the local addresses. */
    bool onionAddressText(QString& address) const;
    /** The recorder's samples in [from, to] (seconds); the bounds are narrowed to them. */
    std::vector<MempoolStatsSample> mempoolStatsInRange(QDateTime& from, QDateTime& to) const;

    /** Drops the node registrations and stops the polling thread; a second call does nothing. */
    void stopTimerThread();

    /** The tip handling of the block and header callbacks, on the notifying thread. */
    void tipChanged(SynchronizationState state, const interfaces::BlockTip& tip, double verification_progress,
                    SyncType synctype);

public Q_SLOTS:
    void updateMempoolStats();

Q_SIGNALS:
    void numConnectionsChanged(int count);
    void numBlocksChanged(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType header,
                          SynchronizationState sync_state);
    void mempoolSizeChanged(long count, size_t mempoolSizeInBytes, size_t mempoolMaxSizeInBytes);
    void networkActiveChanged(bool networkActive);
    void networkLocalChanged();
    void alertsChanged(const QString& warnings);
    void bytesChanged(quint64 totalBytesIn, quint64 totalBytesOut);
    void message(const QString& title, const QString& message, unsigned int style);
    void showProgress(const QString& title, int nProgress);
    void mempoolStatsDidUpdate();

private:
    void subscribeToUlmenSignals();
    void unsubscribeFromUlmenSignals();
    void pollNode();
    /** Runs `emit_signals` on the model's thread: at once when called there, else queued (in the
     *  order of the calls from one thread). Any thread. */
    void announce(std::function<void()> emit_signals);

    interfaces::Node& m_node;
    mutable std::atomic<int> m_cached_header_height{-1};
    mutable std::atomic<int64_t> m_cached_header_time{-1};
    mutable std::atomic<int> m_cached_num_blocks{-1};
    Mutex m_cached_tip_mutex;
    uint256 m_cached_tip_hash GUARDED_BY(m_cached_tip_mutex);
    std::vector<std::unique_ptr<interfaces::Handler>> m_handlers;
    boost::signals2::connection m_mempool_stats_connection;
    OptionsModel* const m_options_model;
    std::unique_ptr<PlatformStyle> m_own_platform_style; // when the caller gave none
    PeerTableModel* m_peer_table_model;
    PeerTableSortProxy* m_peer_table_sort_proxy;
    BanTableModel* m_ban_table_model;
    QThread* m_thread;
};

#endif
