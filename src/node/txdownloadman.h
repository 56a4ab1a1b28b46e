#ifndef HALMIRET_NODE_TXDOWNLOADMAN_H
#define HALMIRET_NODE_TXDOWNLOADMAN_H

// The transaction download manager: which announced transactions the node fetches, from which
// peer and when, and what it need not fetch again. It is the single owner of the request tracker,
// the orphan pool, the filters of recently rejected and recently confirmed transactions and a
// small record of every connected peer; the peer manager feeds it announcements, answers,
// received transactions, pool outcomes and chain events, and asks it for the requests of a send
// round and for the orphans to retry.
//
// No lock of its own: the caller serialises every call under its transaction-download lock, and
// the memory pool's lock is taken inside (after that lock, never before). Refusals are results
// (false, empty, none); nothing a peer sends can reach the internal assertions.

#include <net_transport.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <txorphanage.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CBlock;
class CTxMemPool;
class FastRandomContext;
class TxValidationState;

namespace node {

/** Announcements tracked for one peer without the relay permission. */
inline constexpr size_t MAX_PEER_TX_ANNOUNCEMENTS{5000};
/** Requests in flight at which a peer without the relay permission counts as overloaded. */
inline constexpr size_t MAX_PEER_TX_IN_FLIGHT{100};
inline constexpr std::chrono::microseconds NONPREFERRED_PEER_TX_DELAY{std::chrono::seconds{2}};
/** Added when a transaction is requested by txid while a wtxid-relay peer is connected, so that
 *  the wtxid announcement of the same transaction is tried first. */
inline constexpr std::chrono::microseconds TXID_RELAY_DELAY{std::chrono::seconds{2}};
inline constexpr std::chrono::microseconds OVERLOADED_PEER_TX_DELAY{std::chrono::seconds{2}};
/** A sent request not answered within this time moves on to another announcer. */
inline constexpr std::chrono::microseconds TX_REQUEST_TIMEOUT{std::chrono::seconds{60}};
inline constexpr uint32_t RECENT_REJECTS_FILTER_SIZE{120'000};
inline constexpr uint32_t RECENT_CONFIRMED_FILTER_SIZE{48'000};
inline constexpr double REJECT_FILTER_FP_RATE{0.000001};

struct TxDownloadOptions {
    CTxMemPool& m_mempool;
    //! Used only under the caller's transaction-download lock.
    FastRandomContext& m_rng;
    uint32_t m_max_orphan_txs;
    //! Zero priority keys in the request tracker (tests).
    bool m_deterministic_txrequest;
};

struct TxDownloadConnectionInfo {
    bool m_preferred;
    //! Exempt from the announcement cap and never treated as overloaded.
    bool m_relay_permissions;
    bool m_wtxid_relay;
};

/** A one-parent-one-child package for the caller to submit, with the peers that sent each. */
struct PackageToValidate {
    Package m_txns;
    std::vector<NodeId> m_senders;

    PackageToValidate(const CTransactionRef& parent, const CTransactionRef& child, NodeId parent_sender,
                      NodeId child_sender)
        : m_txns{parent, child}, m_senders{parent_sender, child_sender}
    {
    }
    /** "parent <txid> (wtxid=<wtxid>, sender=<id>) + child <txid> (wtxid=<wtxid>, sender=<id>)". */
    std::string ToString() const;
};

struct RejectedTxTodo {
    bool m_should_add_extra_compact_tx;
    //! Missing parents of an orphan that was kept; empty otherwise.
    std::vector<Txid> m_unique_parents;
    std::optional<PackageToValidate> m_package_to_validate;
};

class TxDownloadManagerImpl;

class TxDownloadManager
{
    const std::unique_ptr<TxDownloadManagerImpl> m_impl;

public:
    explicit TxDownloadManager(const TxDownloadOptions& options);
    ~TxDownloadManager();
    TxDownloadManager(const TxDownloadManager&) = delete;
    TxDownloadManager& operator=(const TxDownloadManager&) = delete;

    // Peer events.
    /** At the end of the handshake; a second call for the same peer changes nothing. */
    void ConnectedPeer(NodeId nodeid, const TxDownloadConnectionInfo& info);
    /** Forgets the peer's orphans, announcements and record. */
    void DisconnectedPeer(NodeId nodeid);
    /** Asserts that nothing is held for a peer about to be created. */
    void CheckIsEmpty(NodeId nodeid) const;
    /** Asserts that nothing is held once the last peer is gone. */
    void CheckIsEmpty() const;

    // Chain events.
    /** Forgets the recent rejections: under a new tip they may be valid. */
    void ActiveTipChange();
    void BlockConnected(const std::shared_ptr<const CBlock>& block);
    void BlockDisconnected();

    // Announcements and requests.
    /** Records an announcement; true when the transaction needs no download of its own (already
     *  had, or an orphan whose parents are being resolved). */
    bool AddTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    /** What to ask this peer for now; each returned item is marked requested until now + 60 s. */
    std::vector<GenTxid> GetRequestsToSend(NodeId nodeid, std::chrono::microseconds now);
    /** Each hash counts as answered by the peer. */
    void ReceivedNotFound(NodeId nodeid, const std::vector<uint256>& txhashes);

    // Received transactions and validation results.
    /** (should the transaction be validated, a package to evaluate instead). */
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId nodeid, const CTransactionRef& ptx);
    void MempoolAcceptedTx(const CTransactionRef& tx);
    /** `first_time_failure` is false for an orphan retried or a member of a package. */
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state, NodeId nodeid,
                                     bool first_time_failure);
    void MempoolRejectedPackage(const Package& package);
    bool HaveMoreWork(NodeId nodeid) const;
    /** The next orphan of the peer's work set, or null. */
    CTransactionRef GetTxToReconsider(NodeId nodeid);

    // Other.
    std::vector<TxOrphanage::OrphanInfo> GetOrphanTransactions() const;
    /** Stores the limit and trims the orphan pool to it at once. */
    void SetMaxOrphanTxs(uint32_t max_orphan_txs);
};

} // namespace node

#endif // HALMIRET_NODE_TXDOWNLOADMAN_H
