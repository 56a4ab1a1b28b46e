#ifndef HALMIRET_NET_PROCESSING_H
#define HALMIRET_NET_PROCESSING_H

// The peer manager: the node's peer-to-peer message processor.
//
// The connection manager tells it of every connection made (InitializeNode) and deleted
// (FinalizeNode), and its message-handler thread hands it each connection in turn to take at most
// one received message (ProcessMessages) and to run one send round (SendMessages). In between it
// runs the version handshake, routes messages by type behind the version and verack gates, marks
// and punishes misbehaving peers, keeps every peer alive with pings, and relays transactions
// (announcements, requests, orphans, one-parent-one-child packages, bloom and fee filters).
//
// Threads: ProcessMessages, ProcessMessage and SendMessages run only on the connection manager's
// message-handler thread, which holds its message-processing lock for its whole life; the fields
// they alone touch need no other lock and are guarded by that thread's role (g_message_thread),
// which these three require. InitializeNode and FinalizeNode run on the connection
// threads; the queries (GetNodeStateStats, GetInfo, SendPings, SetBestBlock) on any thread.
// Lock order: cs_main, then the peer map's mutex, then the mutexes of one peer record.
//
// Instances are made only by PeerManager::make and owned by the caller; the connection manager,
// address manager, ban manager (optional), chain-state manager and memory pool passed in must
// outlive it.

#include <kernel/cs_main.h>
#include <net.h>
#include <node/validation_signals.h>
#include <protocol.h>
#include <txorphanage.h>
#include <util/amount.h>
#include <util/uint256.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AddrMan;
class BanMan;
class CBlockIndex;
class CConnman;
class CScheduler;
class CTxMemPool;
class ChainstateManager;
class DataStream;
namespace node {
class Warnings;
}

/** Our protocol version. */
inline constexpr int PROTOCOL_VERSION{70016};
/** Peers below this version are disconnected during the handshake. */
inline constexpr int MIN_PEER_PROTO_VERSION{31800};
/** From this version on, "wtxidrelay" and "sendaddrv2" are exchanged. */
inline constexpr int WTXID_RELAY_VERSION{70016};
/** From this common version on, "sendcmpct" is sent at "verack". */
inline constexpr int SHORT_IDS_BLOCKS_VERSION{70014};
/** From this common version on, "sendheaders" may be sent. */
inline constexpr int SENDHEADERS_VERSION{70012};
/** Up to this peer version, old peers expected the final alert of the retired alert system. */
inline constexpr int FINAL_ALERT_MAX_VERSION{70012};
/** Above this common version "ping" carries a nonce and is answered. */
inline constexpr int BIP0031_VERSION{60000};
/** The only compact-block version supported. */
inline constexpr uint64_t CMPCTBLOCKS_VERSION{2};
/** Longest user agent accepted in a "version" message, in bytes. */
inline constexpr size_t MAX_SUBVERSION_LENGTH{256};
/** Most automatic outbound peers kept although they lack NODE_BLAKE2B. */
inline constexpr uint32_t MAX_STALE_OUTBOUND_LIMIT{10};
inline constexpr uint32_t DEFAULT_MAX_STALE_OUTBOUND{8};
inline constexpr uint32_t DEFAULT_MAX_ORPHAN_TRANSACTIONS{100};
inline constexpr uint32_t DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN{32768};
inline constexpr uint64_t DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN_SIZE{10'000'000};
inline constexpr uint32_t MAX_HEADERS_RESULTS{2000};
/** Between automatic pings. */
inline constexpr std::chrono::microseconds PING_INTERVAL{std::chrono::minutes{2}};
/** An unanswered ping older than this disconnects the peer. */
inline constexpr std::chrono::microseconds TIMEOUT_PING{std::chrono::minutes{20}};
/** Longest life of an addr-fetch connection. */
inline constexpr std::chrono::microseconds MAX_ADDR_FETCH_TIME{std::chrono::minutes{5}};
/** Longest a peer's send round leaves its block requests and announcements for a later round
 *  while a block connecting holds the main lock. */
inline constexpr std::chrono::microseconds MAX_CHAIN_ROUND_DELAY{std::chrono::milliseconds{100}};
/** Address tokens granted when we ask a peer for addresses. */
inline constexpr double GETADDR_TOKEN_GRANT{1000.0};

/** Statistics of one peer. Fields the query does not reach keep the caller's values. */
struct CNodeStateStats {
    int m_sync_height{-1};
    int m_common_height{-1};
    int m_starting_height{-1};
    std::chrono::microseconds m_ping_wait{0};
    std::vector<int> vHeightInFlight;
    bool m_relay_txs{false};
    CAmount m_fee_filter_received{0};
    uint64_t m_addr_processed{0};
    uint64_t m_addr_rate_limited{0};
    bool m_addr_relay_enabled{false};
    ServiceFlags their_services{NODE_NONE};
    int64_t presync_height{-1};
    std::chrono::seconds time_offset{0};
    int64_t m_last_block_announcement{0};
    int m_misbehavior_score{0};
};

struct PeerManagerInfo {
    std::chrono::seconds median_outbound_time_offset{0};
    bool ignores_incoming_txs{false};
};

class PeerManager : public CValidationInterface, public NetEventsInterface
{
public:
    struct Options {
        //! Take no transactions from peers (-blocksonly).
        bool ignore_incoming_txs{false};
        //! Offer transaction reconciliation.
        bool reconcile_txs{false};
        uint32_t max_orphan_txs{DEFAULT_MAX_ORPHAN_TRANSACTIONS};
        uint32_t max_extra_txs{DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN};
        uint64_t max_extra_txn_bytes{DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN_SIZE};
        //! Hand every received message to the capture hook.
        bool capture_messages{false};
        //! Seed the random generator deterministically (tests only; no option sets it).
        bool deterministic_rng{false};
        uint32_t max_headers_result{MAX_HEADERS_RESULTS};
        uint32_t max_stale_outbound{DEFAULT_MAX_STALE_OUTBOUND};
    };

    static std::unique_ptr<PeerManager> make(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                             ChainstateManager& chainman, CTxMemPool& pool, node::Warnings& warnings,
                                             Options opts);
    ~PeerManager() override = default;

    /** False when the peer is unknown; else fills `stats`. */
    virtual bool GetNodeStateStats(NodeId nodeid, CNodeStateStats& stats) const = 0;
    virtual PeerManagerInfo GetInfo() const = 0;
    /** Asks for a ping to every peer in its next send round. Any thread. */
    virtual void SendPings() = 0;
    /** The height and block time of our best tip. */
    virtual void SetBestBlock(int height, std::chrono::seconds time) = 0;
    /** Marks the peer as misbehaving; an unknown id is an internal assertion failure. */
    virtual void UnitTestMisbehaving(NodeId peer_id) = 0;
    /** Handles one received message; public so that tests can feed messages directly. */
    virtual void ProcessMessage(CNode& node, const std::string& msg_type, DataStream& payload,
                                std::chrono::microseconds time_received, const std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(g_message_thread) = 0;
    /** The services we want from a peer that offers `services`. */
    virtual ServiceFlags GetDesirableServiceFlags(ServiceFlags services) const = 0;
    /** Peers with a block in flight. */
    virtual int GetNumPeersDownloadingFrom() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main) = 0;
    /** Creates the records of a new connection, before any of its messages is processed. */
    virtual void InitializeNode(const CNode& node, ServiceFlags our_services) = 0;
    virtual bool HasAllDesirableServiceFlags(ServiceFlags services) const = 0;

    // Block download, announcements and the stale-tip check.
    /** Asks peer `peer_id` for block `hash` (`block`: its entry, null when the header is
     *  unknown, and then the request is not tracked); the reason as text when refused. Any
     *  thread; takes cs_main. */
    virtual std::optional<std::string> FetchBlock(NodeId peer_id, const uint256& hash, const CBlockIndex* block) = 0;
    /** Schedules the periodic stale-tip check (and the rebroadcast of our transactions). */
    virtual void StartScheduledTasks(CScheduler& scheduler) = 0;
    /** Stops connecting the blocks peers sent, after the one connecting: for shutdown, after the
     *  message handler stopped and while the scheduler still runs (a connection may wait for
     *  its notifications). Returns once every block write already queued is done, so the blocks
     *  not yet connected are stored and connect at the next start. */
    virtual void StopBlockActivation() = 0;
    /** Evicts surplus outbound peers and lets the connection manager try an extra one when our
     *  tip has not moved for long. Run by the scheduler; takes cs_main. */
    virtual void CheckForStaleTipAndEvictPeers() = 0;
    /** Sets when `node` last announced a new block to us; takes cs_main. */
    virtual void UpdateLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds) = 0;

    // Transaction relay.
    /** Queues a pool transaction for announcement to every peer that relays transactions. Any
     *  thread. */
    virtual void RelayTransaction(const uint256& txid, const uint256& wtxid) = 0;
    /** Stores a new orphan limit and trims the orphan pool to it at once. Any thread but the
     *  message handler's; never waits for message processing. */
    virtual void SetMaxOrphanTxs(uint32_t max_orphan_txs) = 0;
    /** The orphans held, for listing. Any thread. */
    virtual std::vector<TxOrphanage::OrphanInfo> GetOrphanTransactions() = 0;

    // The connection manager's names for the same operations.
    void RegisterNode(CNode& node, ServiceFlags local_services) final { InitializeNode(node, local_services); }
    bool HasDesiredServices(ServiceFlags services) final { return HasAllDesirableServiceFlags(services); }
};

#endif // HALMIRET_NET_PROCESSING_H
