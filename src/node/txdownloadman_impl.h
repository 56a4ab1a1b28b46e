#ifndef HALMIRET_NODE_TXDOWNLOADMAN_IMPL_H
#define HALMIRET_NODE_TXDOWNLOADMAN_IMPL_H

// The implementation behind node::TxDownloadManager (see node/txdownloadman.h for the contract);
// included by its source and by tests that look at the filters and peer records directly.

#include <node/txdownloadman.h>

#include <common/bloom.h>
#include <txorphanage.h>
#include <txrequest.h>

#include <map>
#include <memory>

namespace node {

class TxDownloadManagerImpl
{
public:
    TxDownloadOptions m_opts;
    TxOrphanage m_orphanage;
    TxRequestTracker m_txrequest;
    //! Refused transactions by wtxid (and by txid where the txid alone is enough to refuse).
    std::unique_ptr<CRollingBloomFilter> m_recent_rejects;
    //! Wtxids refused for their fee rate alone, and hashes of failed one-parent-one-child packages.
    std::unique_ptr<CRollingBloomFilter> m_recent_rejects_reconsiderable;
    //! Txids and wtxids of transactions in recently connected blocks.
    std::unique_ptr<CRollingBloomFilter> m_recent_confirmed_transactions;
    std::map<NodeId, TxDownloadConnectionInfo> m_peer_info;
    uint32_t m_num_wtxid_peers{0};

    explicit TxDownloadManagerImpl(const TxDownloadOptions& options)
        : m_opts{options}, m_txrequest{options.m_deterministic_txrequest}
    {
    }

    // The filters are allocated on first use: about 3 MB a node without peers never needs.
    CRollingBloomFilter& RecentRejectsFilter();
    CRollingBloomFilter& RecentRejectsReconsiderableFilter();
    CRollingBloomFilter& RecentConfirmedTransactionsFilter();

    void ConnectedPeer(NodeId nodeid, const TxDownloadConnectionInfo& info);
    void DisconnectedPeer(NodeId nodeid);
    void CheckIsEmpty(NodeId nodeid) const;
    void CheckIsEmpty() const;

    void ActiveTipChange();
    void BlockConnected(const std::shared_ptr<const CBlock>& block);
    void BlockDisconnected();

    bool AlreadyHaveTx(const GenTxid& gtxid, bool include_reconsiderable);
    bool AddTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    bool MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& unique_parents, const Wtxid& wtxid, NodeId nodeid,
                                           std::chrono::microseconds now);
    std::vector<GenTxid> GetRequestsToSend(NodeId nodeid, std::chrono::microseconds now);
    void ReceivedNotFound(NodeId nodeid, const std::vector<uint256>& txhashes);

    std::optional<PackageToValidate> Find1P1CPackage(const CTransactionRef& ptx, NodeId nodeid);
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId nodeid, const CTransactionRef& ptx);
    void MempoolAcceptedTx(const CTransactionRef& tx);
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state, NodeId nodeid,
                                     bool first_time_failure);
    void MempoolRejectedPackage(const Package& package);
    bool HaveMoreWork(NodeId nodeid) const;
    CTransactionRef GetTxToReconsider(NodeId nodeid);

    std::vector<TxOrphanage::OrphanInfo> GetOrphanTransactions() const;
    void SetMaxOrphanTxs(uint32_t max_orphan_txs);
};

/** The distinct txids the inputs of `tx` spend from, sorted by their raw bytes. */
std::vector<Txid> GetUniqueParents(const CTransaction& tx);

} // namespace node

#endif // HALMIRET_NODE_TXDOWNLOADMAN_IMPL_H
