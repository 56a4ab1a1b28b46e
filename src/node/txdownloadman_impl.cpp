// The transaction download manager: announcements with their request delays, the requests of a
// send round, received transactions, the pool's verdicts with the orphan and reject bookkeeping,
// the one-parent-one-child package search and the chain events.

#include <node/txdownloadman_impl.h>

#include <consensus/validation.h>
#include <primitives/block.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/time.h>

#include <algorithm>

namespace node {
namespace {
// Decides what to fetch by asking the same question at each stage: is this hash already an orphan,
// recently refused, recently confirmed or in the pool? An announcement that passes goes into the
// request tracker with a delay, becomes a request in a send round, and is marked answered when the
// transaction or a notfound arrives. The caller then validates and must report the verdict back,
// because the verdict calls are what fill the reject filters, move orphans along and clear the
// tracker. The filters, orphan pool, tracker and peer records are shared by all these steps, and
// the facade at the end only forwards to them.
std::span<const unsigned char> Key(const uint256& hash) { return {hash.data(), hash.size()}; }

const char* Kind(const GenTxid& gtxid) { return gtxid.IsWtxid() ? "wtx" : "tx"; }

// MempoolRejectedTx is handed no time by its caller, so it reads the clock here; the announcement
// and request methods take `now` as a parameter instead. The result must share the tracker's
// microsecond scale, since delays are added to it.
std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}
} // namespace

std::string PackageToValidate::ToString() const
{
    // The parent comes first in both vectors and the child second, as the constructor fills them;
    // front and back below rely on that pairing.
    Assume(m_txns.size() == 2 && m_senders.size() == 2);
    return tinyformat::format("parent %s (wtxid=%s, sender=%d) + child %s (wtxid=%s, sender=%d)",
                              m_txns.front()->GetHash().ToString(), m_txns.front()->GetWitnessId().ToString(),
                              m_senders.front(), m_txns.back()->GetHash().ToString(),
                              m_txns.back()->GetWitnessId().ToString(), m_senders.back());
}

std::vector<Txid> GetUniqueParents(const CTransaction& tx)
{
    std::vector<Txid> parents;
    parents.reserve(tx.vin.size());
    for (const CTxIn& in : tx.vin) parents.push_back(in.prevout.hash);
    // std::unique removes only neighbouring duplicates, so the sort has to come first. Inputs
    // spending outputs of A, B and A give A, B, A, then A, A, B after sorting, and finally A, B.
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    return parents;
}

// Creates the filter on the first call and returns the same object afterwards. Even a mere lookup
// through this accessor allocates, so code that wants to avoid that must test the pointer itself,
// as ActiveTipChange does.
CRollingBloomFilter& TxDownloadManagerImpl::RecentRejectsFilter()
{
    if (!m_recent_rejects) {
        m_recent_rejects = std::make_unique<CRollingBloomFilter>(RECENT_REJECTS_FILTER_SIZE, REJECT_FILTER_FP_RATE);
    }
    return *m_recent_rejects;
}

// Kept apart from the plain rejects so that callers can choose whether a hit counts: a transaction
// listed here may still enter the pool together with a child, one in the other filter is not
// fetched again until the tip changes.
CRollingBloomFilter& TxDownloadManagerImpl::RecentRejectsReconsiderableFilter()
{
    if (!m_recent_rejects_reconsiderable) {
        m_recent_rejects_reconsiderable =
            std::make_unique<CRollingBloomFilter>(RECENT_REJECTS_FILTER_SIZE, REJECT_FILTER_FP_RATE);
    }
    return *m_recent_rejects_reconsiderable;
}

// A transaction with a witness uses two entries, one per id. Blocks of 2,400 such transactions
// would add 4,800 entries each, so 48,000 entries span about ten of them before the oldest begin
// to roll out.
CRollingBloomFilter& TxDownloadManagerImpl::RecentConfirmedTransactionsFilter()
{
    if (!m_recent_confirmed_transactions) {
        m_recent_confirmed_transactions =
            std::make_unique<CRollingBloomFilter>(RECENT_CONFIRMED_FILTER_SIZE, REJECT_FILTER_FP_RATE);
    }
    return *m_recent_confirmed_transactions;
}

// ---- Peer and chain events -----------------------------------------------------------------

void TxDownloadManagerImpl::ConnectedPeer(NodeId nodeid, const TxDownloadConnectionInfo& info)
{
    // try_emplace leaves an existing record untouched and reports false. Returning before the
    // increment keeps the count equal to the number of recorded peers with wtxid relay, even when
    // the call is repeated.
    if (!m_peer_info.try_emplace(nodeid, info).second) return;
    if (info.m_wtxid_relay) ++m_num_wtxid_peers;
}

void TxDownloadManagerImpl::DisconnectedPeer(NodeId nodeid)
{
    // Orphans and announcements are dropped before the record is looked up, so they go even for a
    // peer that has no record.
    m_orphanage.EraseForPeer(nodeid);
    m_txrequest.DropPeer(nodeid);
    const auto it = m_peer_info.find(nodeid);
    if (it == m_peer_info.end()) return;
    // The flag is read from the record before it is erased, and only for a peer that was recorded.
    // This mirrors the increment in ConnectedPeer, so the unsigned counter cannot drop below zero.
    if (it->second.m_wtxid_relay) --m_num_wtxid_peers;
    m_peer_info.erase(it);
}

void TxDownloadManagerImpl::CheckIsEmpty(NodeId nodeid) const
{
    Assert(m_txrequest.Count(nodeid) == 0);
    Assert(m_orphanage.UsageByPeer(nodeid) == 0);
}

void TxDownloadManagerImpl::CheckIsEmpty() const
{
    Assert(m_orphanage.TotalOrphanUsage() == 0);
    Assert(m_orphanage.Size() == 0);
    Assert(m_txrequest.Size() == 0);
    // Holds only if each wtxid-relay peer counted by ConnectedPeer has also passed through
    // DisconnectedPeer.
    Assert(m_num_wtxid_peers == 0);
}

void TxDownloadManagerImpl::ActiveTipChange()
{
    // A filter never made holds nothing to forget: making it here would cost its allocation and
    // a clear of every word on each new tip.
    if (m_recent_rejects) m_recent_rejects->reset();
    if (m_recent_rejects_reconsiderable) m_recent_rejects_reconsiderable->reset();
}

void TxDownloadManagerImpl::BlockConnected(const std::shared_ptr<const CBlock>& block)
{
    m_orphanage.EraseForBlock(*block);
    for (const CTransactionRef& ptx : block->vtx) {
        // Peers may announce the transaction by either id, so both are remembered. Without a
        // witness the two are equal and one insertion is enough.
        RecentConfirmedTransactionsFilter().insert(Key(ptx->GetHash().ToUint256()));
        if (ptx->HasWitnessData()) RecentConfirmedTransactionsFilter().insert(Key(ptx->GetWitnessId().ToUint256()));
        // Requests still planned or in flight under either id are pointless once the transaction
        // is in a block.
        m_txrequest.DropTx(ptx->GetHash().ToUint256());
        m_txrequest.DropTx(ptx->GetWitnessId().ToUint256());
    }
}

// Transactions of the disconnected block may be unconfirmed again and must be fetchable. A Bloom
// filter cannot remove single entries, so the whole filter is emptied; the cost is that some
// confirmed transactions may be downloaded once more.
void TxDownloadManagerImpl::BlockDisconnected() { RecentConfirmedTransactionsFilter().reset(); }

// ---- Announcements and requests --------------------------------------------------------------

bool TxDownloadManagerImpl::AlreadyHaveTx(const GenTxid& gtxid, bool include_reconsiderable)
{
    const uint256& hash = gtxid.GetHash();
    // The orphan pool is keyed by wtxid; a txid finds only orphans without witness, whose two ids
    // are equal.
    if (m_orphanage.Contains(Wtxid::FromUint256(hash))) return true;
    // With the flag unset, a transaction refused only for its fee rate does not count as had,
    // which lets it be requested again as the parent of a package.
    if (include_reconsiderable && RecentRejectsReconsiderableFilter().contains(Key(hash))) return true;
    if (RecentConfirmedTransactionsFilter().contains(Key(hash))) return true;
    // The filters can give a false positive, at a configured rate of about one in a million, and a
    // transaction hit by one is treated as had. The pool is asked last, so an earlier hit spares
    // that lookup.
    return RecentRejectsFilter().contains(Key(hash)) || m_opts.m_mempool.exists(gtxid);
}

bool TxDownloadManagerImpl::AddTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    if (gtxid.IsWtxid()) {
        const Wtxid wtxid = Wtxid::FromUint256(gtxid.GetHash());
        if (const CTransactionRef orphan = m_orphanage.Lookup(wtxid)) {
            // The announcer probably has the orphan's parents too: make it a source for them.
            std::vector<Txid> parents = GetUniqueParents(*orphan);
            std::erase_if(parents, [&](const Txid& parent) {
                return AlreadyHaveTx(GenTxid::Txid(parent.ToUint256()), /*include_reconsiderable=*/false);
            });
            // The announcer is added to the orphan only after its parent requests are tracked. The
            // reverse order would fail, since MaybeAddOrphanResolutionCandidate refuses a peer
            // that is already an announcer.
            if (!parents.empty() && MaybeAddOrphanResolutionCandidate(parents, wtxid, peer, now)) {
                m_orphanage.AddAnnouncer(wtxid, peer);
            }
            // True even when the peer was not accepted as a source: the orphan itself is already
            // held and needs no download.
            return true;
        }
    }
    if (AlreadyHaveTx(gtxid, /*include_reconsiderable=*/true)) return true;

    const auto it = m_peer_info.find(peer);
    if (it == m_peer_info.end()) return false;
    const TxDownloadConnectionInfo& info = it->second;
    // The check comes before the insertion, so a peer with 4,999 tracked announcements may add one
    // more and at 5,000 further ones are dropped. The result is false here as well, so false does
    // not prove that the announcement was recorded.
    if (!info.m_relay_permissions && m_txrequest.Count(peer) >= MAX_PEER_TX_ANNOUNCEMENTS) return false;

    // The delays add up. A non-preferred peer without the relay permission that announces by txid
    // while a wtxid-relay peer is connected, and has 100 requests in flight, waits 2 + 2 + 2 = 6
    // seconds; a preferred peer announcing by wtxid with few requests waits none.
    std::chrono::microseconds delay{0};
    if (!info.m_preferred) delay += NONPREFERRED_PEER_TX_DELAY;
    if (!gtxid.IsWtxid() && m_num_wtxid_peers > 0) delay += TXID_RELAY_DELAY;
    if (!info.m_relay_permissions && m_txrequest.InFlightCount(peer) >= MAX_PEER_TX_IN_FLIGHT) {
        delay += OVERLOADED_PEER_TX_DELAY;
    }
    m_txrequest.AddAnnouncement(peer, gtxid, info.m_preferred, now + delay);
    return false;
}

bool TxDownloadManagerImpl::MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& unique_parents,
                                                              const Wtxid& wtxid, NodeId nodeid,
                                                              std::chrono::microseconds now)
{
    // Returns true once the peer's parent announcements are tracked; the caller must then record
    // the peer as an announcer of the orphan. An empty parent list also succeeds and tracks
    // nothing.
    const auto it = m_peer_info.find(nodeid);
    if (it == m_peer_info.end()) return false;
    // Keeps a peer that is listed twice, or that announces the orphan again, from being scheduled
    // a second time for the same parents.
    if (m_orphanage.HasAnnouncer(wtxid, nodeid)) return false;
    const TxDownloadConnectionInfo& info = it->second;
    // The parents are counted as a group, so either all of them are tracked or none. With 4,998
    // announcements two parents still fit, while three are refused.
    if (!info.m_relay_permissions && m_txrequest.Count(nodeid) + unique_parents.size() > MAX_PEER_TX_ANNOUNCEMENTS) {
        return false;
    }
    std::chrono::microseconds delay{0};
    if (!info.m_preferred) delay += NONPREFERRED_PEER_TX_DELAY;
    // Parents are always asked for by txid: the orphan names them so.
    if (m_num_wtxid_peers > 0) delay += TXID_RELAY_DELAY;
    if (!info.m_relay_permissions && m_txrequest.InFlightCount(nodeid) >= MAX_PEER_TX_IN_FLIGHT) {
        delay += OVERLOADED_PEER_TX_DELAY;
    }
    for (const Txid& parent : unique_parents) {
        m_txrequest.AddAnnouncement(nodeid, GenTxid::Txid(parent.ToUint256()), info.m_preferred, now + delay);
    }
    LogDebug(VLLog::LogFlags::TXPACKAGES, "added peer=%d as a candidate for resolving orphan %s\n", nodeid,
             wtxid.ToString());
    return true;
}

std::vector<GenTxid> TxDownloadManagerImpl::GetRequestsToSend(NodeId nodeid, std::chrono::microseconds now)
{
    std::vector<std::pair<NodeId, GenTxid>> expired;
    // Besides this peer's due items, the tracker hands back the requests that have timed out; here
    // they are only logged.
    std::vector<GenTxid> requestable = m_txrequest.Requestable(nodeid, now, &expired);
    for (const auto& [peer, gtxid] : expired) {
        LogDebug(VLLog::LogFlags::NET, "timeout of inflight %s %s from peer=%d\n", Kind(gtxid),
                 gtxid.GetHash().ToString(), peer);
    }
    std::vector<GenTxid> requests;
    requests.reserve(requestable.size());
    for (const GenTxid& gtxid : requestable) {
        // Reconsiderable rejects are let through on purpose: a low-fee parent that an orphan waits
        // for has to be downloaded again to form a package.
        if (AlreadyHaveTx(gtxid, /*include_reconsiderable=*/false)) {
            // Arrived or confirmed meanwhile: nobody needs to be asked any more.
            m_txrequest.DropTx(gtxid.GetHash());
            continue;
        }
        LogDebug(VLLog::LogFlags::NET, "Requesting %s %s peer=%d\n", Kind(gtxid), gtxid.GetHash().ToString(), nodeid);
        requests.push_back(gtxid);
        // From here the item counts as in flight for the peer, which feeds the overload delay for
        // its later announcements. A request sent at second 100 expires at second 160.
        m_txrequest.MarkRequested(nodeid, gtxid.GetHash(), now + TX_REQUEST_TIMEOUT);
    }
    return requests;
}

void TxDownloadManagerImpl::ReceivedNotFound(NodeId nodeid, const std::vector<uint256>& txhashes)
{
    // Frees the peer's request without touching other announcers, so that another peer can be
    // asked for the same hash.
    for (const uint256& hash : txhashes) m_txrequest.MarkResponded(nodeid, hash);
}

// ---- Received transactions and the pool's verdicts ---------------------------------------------

std::optional<PackageToValidate> TxDownloadManagerImpl::Find1P1CPackage(const CTransactionRef& ptx, NodeId nodeid)
{
    // Both callers meet this: ReceivedTx has just found the wtxid in the filter, and
    // MempoolRejectedTx has just inserted it.
    Assume(RecentRejectsReconsiderableFilter().contains(Key(ptx->GetWitnessId().ToUint256())));
    // Only children the same peer sent: a peer cannot pair its child with another peer's parent
    // to get that parent rejected as a package.
    for (const CTransactionRef& child : m_orphanage.ChildrenAnnouncedBy(ptx, nodeid)) {
        const Package package{ptx, child};
        // This exact pair has already failed as a package, as recorded by MempoolRejectedPackage;
        // another child may still pay enough for the parent.
        if (RecentRejectsReconsiderableFilter().contains(Key(ComputePackageHash(package)))) continue;
        // The check uses the child's txid, which enters the filter when the refusal does not
        // depend on the witness, or when the child has none.
        if (RecentRejectsFilter().contains(Key(child->GetHash().ToUint256()))) continue;
        return PackageToValidate{ptx, child, nodeid, nodeid};
    }
    return std::nullopt;
}

std::pair<bool, std::optional<PackageToValidate>> TxDownloadManagerImpl::ReceivedTx(NodeId nodeid,
                                                                                    const CTransactionRef& ptx)
{
    const uint256& txid = ptx->GetHash().ToUint256();
    const uint256& wtxid = ptx->GetWitnessId().ToUint256();
    // The request is marked answered before the duplicate checks below, so that the peer's
    // in-flight slot is freed even when the transaction is then discarded.
    m_txrequest.MarkResponded(nodeid, txid);
    if (ptx->HasWitnessData()) m_txrequest.MarkResponded(nodeid, wtxid);

    // By wtxid only: a txid match would let a malleated witness shadow the real transaction.
    if (AlreadyHaveTx(GenTxid::Wtxid(wtxid), /*include_reconsiderable=*/false)) return {false, std::nullopt};
    // The transaction failed on its own for its fee, so validating it alone again would gain
    // nothing. It is returned as a package if this peer also sent a fitting orphan child;
    // otherwise the result is false and no package.
    if (RecentRejectsReconsiderableFilter().contains(Key(wtxid))) {
        LogDebug(VLLog::LogFlags::TXPACKAGES,
                 "found tx %s (wtxid=%s) in reconsiderable rejects, looking for child in orphanage\n",
                 ptx->GetHash().ToString(), ptx->GetWitnessId().ToString());
        return {false, Find1P1CPackage(ptx, nodeid)};
    }
    return {true, std::nullopt};
}

void TxDownloadManagerImpl::MempoolAcceptedTx(const CTransactionRef& tx)
{
    // The pool holds the transaction now, so planned requests under either id are dropped for
    // every peer.
    m_txrequest.DropTx(tx->GetHash().ToUint256());
    m_txrequest.DropTx(tx->GetWitnessId().ToUint256());
    // Orphans spending from this transaction may have become valid. They are queued for the
    // retries that HaveMoreWork and GetTxToReconsider serve.
    m_orphanage.AddChildrenToWorkSet(*tx, m_opts.m_rng);
    // If the accepted transaction was itself an orphan, its entry has served its purpose.
    m_orphanage.EraseTx(tx->GetWitnessId());
}

RejectedTxTodo TxDownloadManagerImpl::MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state,
                                                        NodeId nodeid, bool first_time_failure)
{
    const CTransaction& tx = *ptx;
    const uint256& txid = tx.GetHash().ToUint256();
    const uint256& wtxid = tx.GetWitnessId().ToUint256();
    // Starts out true only for a first failure, so that a retried orphan or package member is not
    // offered again as an extra compact-block transaction. Some cases below override it.
    bool add_extra = first_time_failure;
    std::vector<Txid> unique_parents;
    std::optional<PackageToValidate> package;

    switch (state.GetResult()) {
    case TxValidationResult::TX_INPUTS_MISSING: {
        // A retried orphan that still lacks inputs is already in the orphan pool and keeps its
        // place; one whose wtxid was refused before is not stored.
        if (!first_time_failure || RecentRejectsFilter().contains(Key(wtxid))) break;
        unique_parents = GetUniqueParents(tx);
        bool rejected_parents{false};
        size_t reconsiderable_parents{0};
        for (const Txid& parent : unique_parents) {
            const uint256& hash = parent.ToUint256();
            if (RecentRejectsFilter().contains(Key(hash))) {
                rejected_parents = true;
                break;
            }
            // A second parent that could only enter as part of a package makes a package of more
            // than two: it can never be accepted through one-parent-one-child relay.
            if (RecentRejectsReconsiderableFilter().contains(Key(hash)) &&
                !m_opts.m_mempool.exists(GenTxid::Txid(hash))) {
                // One such parent is allowed, because it can pair with this child. With two of
                // them the counter reaches 2 and the orphan is given up. A parent already in the
                // pool is not counted, since it needs no package.
                if (++reconsiderable_parents > 1) {
                    rejected_parents = true;
                    break;
                }
            }
        }
        if (rejected_parents) {
            unique_parents.clear();
            LogDebug(VLLog::LogFlags::MEMPOOL, "not keeping orphan with rejected parents %s (wtxid=%s)\n",
                     tx.GetHash().ToString(), tx.GetWitnessId().ToString());
            // Both ids are refused: the txid commits to the inputs, so a version with another
            // witness would depend on the same rejected parent.
            RecentRejectsFilter().insert(Key(txid));
            RecentRejectsFilter().insert(Key(wtxid));
            m_txrequest.DropTx(txid);
            m_txrequest.DropTx(wtxid);
            break;
        }
        // A parent only in the reconsiderable filter stays on the list: it is to be requested
        // again so that it can come back as the parent of a package.
        std::erase_if(unique_parents, [&](const Txid& parent) {
            return AlreadyHaveTx(GenTxid::Txid(parent.ToUint256()), /*include_reconsiderable=*/false);
        });
        const std::chrono::microseconds now = NowMicros();
        // Has to be read before AddTx below, after which the orphan would be found and the answer
        // would be false for a new one too.
        add_extra = !m_orphanage.Contains(tx.GetWitnessId());
        // The sender comes first, followed by the peers known to have announced the transaction
        // under either id, since they may have its parents as well. This must happen before the
        // DropTx calls below, which remove those announcements.
        std::vector<NodeId> candidates{nodeid};
        m_txrequest.CandidatePeers(txid, candidates);
        if (tx.HasWitnessData()) m_txrequest.CandidatePeers(wtxid, candidates);
        for (const NodeId candidate : candidates) {
            // If no candidate is accepted, for instance because each is at its announcement cap,
            // the transaction is not added to the orphan pool at all.
            if (MaybeAddOrphanResolutionCandidate(unique_parents, tx.GetWitnessId(), candidate, now)) {
                m_orphanage.AddTx(ptx, candidate);
            }
        }
        // The transaction itself has arrived; what remains to be downloaded is its parents, which
        // are tracked under their own txids.
        m_txrequest.DropTx(txid);
        m_txrequest.DropTx(wtxid);
        m_orphanage.LimitOrphans(m_opts.m_max_orphan_txs, m_opts.m_rng);
        // The orphan pool is left alone otherwise: the orphan just kept must not be erased below.
        return RejectedTxTodo{add_extra, std::move(unique_parents), std::nullopt};
    }
    case TxValidationResult::TX_WITNESS_REMOVED:
        // The same transaction with its witness may be valid: remember nothing against its ids.
        add_extra = false;
        break;
    case TxValidationResult::TX_FEE_RETRYABLE:
        // Inserted before the package search, which expects the entry. Only the wtxid is stored,
        // and not in the plain reject filter, so the transaction can still come back as a parent.
        RecentRejectsReconsiderableFilter().insert(Key(wtxid));
        // A retried orphan or a member of a package does not start another search here.
        if (first_time_failure) {
            LogDebug(VLLog::LogFlags::TXPACKAGES,
                     "tx %s (wtxid=%s) failed but reconsiderable, looking for child in orphanage\n",
                     tx.GetHash().ToString(), tx.GetWitnessId().ToString());
            package = Find1P1CPackage(ptx, nodeid);
        }
        m_txrequest.DropTx(wtxid);
        break;
    default:
        // Only the wtxid is blocked, because the same transaction with a different witness might
        // be accepted. Without a witness both ids are equal, so this one entry covers the txid
        // too.
        RecentRejectsFilter().insert(Key(wtxid));
        m_txrequest.DropTx(wtxid);
        if (state.GetResult() == TxValidationResult::TX_INPUTS_NONSTANDARD && tx.HasWitnessData()) {
            // Non-standard inputs stay so whatever the witness: every version of it is refused.
            RecentRejectsFilter().insert(Key(txid));
            m_txrequest.DropTx(txid);
        }
        break;
    }

    if (state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) {
        // A retried orphan still missing inputs, or one already refused: nothing changes.
        return RejectedTxTodo{add_extra, std::move(unique_parents), std::nullopt};
    }
    // Reached for every verdict other than missing inputs: the pool has judged the transaction, so
    // it no longer waits for parents. For a removed witness this is the only bookkeeping done.
    if (m_orphanage.EraseTx(tx.GetWitnessId()) > 0) {
        LogDebug(VLLog::LogFlags::TXPACKAGES, "   removed orphan tx %s (wtxid=%s)\n", tx.GetHash().ToString(),
                 tx.GetWitnessId().ToString());
    }
    return RejectedTxTodo{add_extra, std::move(unique_parents), std::move(package)};
}

void TxDownloadManagerImpl::MempoolRejectedPackage(const Package& package)
{
    // Stores the hash of the combination, not of its members, so that Find1P1CPackage skips this
    // pair but can still offer the parent with another child.
    RecentRejectsReconsiderableFilter().insert(Key(ComputePackageHash(package)));
}

// Only looks at the peer's work set, whereas GetTxToReconsider takes an orphan out of it; a caller
// can therefore alternate the two until the set is empty.
bool TxDownloadManagerImpl::HaveMoreWork(NodeId nodeid) const { return m_orphanage.HasWorkForPeer(nodeid); }

CTransactionRef TxDownloadManagerImpl::GetTxToReconsider(NodeId nodeid) { return m_orphanage.TakeWorkForPeer(nodeid); }

std::vector<TxOrphanage::OrphanInfo> TxDownloadManagerImpl::GetOrphanTransactions() const
{
    return m_orphanage.ListOrphans();
}

void TxDownloadManagerImpl::SetMaxOrphanTxs(uint32_t max_orphan_txs)
{
    // The stored value is the limit that MempoolRejectedTx applies after keeping an orphan;
    // without it the next orphan would trim the pool to the old limit.
    m_opts.m_max_orphan_txs = max_orphan_txs;
    m_orphanage.LimitOrphans(max_orphan_txs, m_opts.m_rng);
}

// ---- The facade ---------------------------------------------------------------------------------

TxDownloadManager::TxDownloadManager(const TxDownloadOptions& options)
    : m_impl{std::make_unique<TxDownloadManagerImpl>(options)}
{
}
// Defined here and not in the header, because destroying the unique_ptr needs the complete
// implementation type, which the header only declares.
TxDownloadManager::~TxDownloadManager() = default;

// This and the methods below pass their arguments straight to the implementation, adding no checks
// and no locking; the caller's serialisation has to cover them.
void TxDownloadManager::ConnectedPeer(NodeId nodeid, const TxDownloadConnectionInfo& info)
{
    m_impl->ConnectedPeer(nodeid, info);
}
void TxDownloadManager::DisconnectedPeer(NodeId nodeid) { m_impl->DisconnectedPeer(nodeid); }
void TxDownloadManager::CheckIsEmpty(NodeId nodeid) const { m_impl->CheckIsEmpty(nodeid); }
void TxDownloadManager::CheckIsEmpty() const { m_impl->CheckIsEmpty(); }
void TxDownloadManager::ActiveTipChange() { m_impl->ActiveTipChange(); }
void TxDownloadManager::BlockConnected(const std::shared_ptr<const CBlock>& block) { m_impl->BlockConnected(block); }
void TxDownloadManager::BlockDisconnected() { m_impl->BlockDisconnected(); }
bool TxDownloadManager::AddTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    return m_impl->AddTxAnnouncement(peer, gtxid, now);
}
std::vector<GenTxid> TxDownloadManager::GetRequestsToSend(NodeId nodeid, std::chrono::microseconds now)
{
    return m_impl->GetRequestsToSend(nodeid, now);
}
void TxDownloadManager::ReceivedNotFound(NodeId nodeid, const std::vector<uint256>& txhashes)
{
    m_impl->ReceivedNotFound(nodeid, txhashes);
}
std::pair<bool, std::optional<PackageToValidate>> TxDownloadManager::ReceivedTx(NodeId nodeid,
                                                                                const CTransactionRef& ptx)
{
    return m_impl->ReceivedTx(nodeid, ptx);
}
void TxDownloadManager::MempoolAcceptedTx(const CTransactionRef& tx) { m_impl->MempoolAcceptedTx(tx); }
RejectedTxTodo TxDownloadManager::MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state,
                                                    NodeId nodeid, bool first_time_failure)
{
    return m_impl->MempoolRejectedTx(ptx, state, nodeid, first_time_failure);
}
void TxDownloadManager::MempoolRejectedPackage(const Package& package) { m_impl->MempoolRejectedPackage(package); }
bool TxDownloadManager::HaveMoreWork(NodeId nodeid) const { return m_impl->HaveMoreWork(nodeid); }
CTransactionRef TxDownloadManager::GetTxToReconsider(NodeId nodeid) { return m_impl->GetTxToReconsider(nodeid); }
std::vector<TxOrphanage::OrphanInfo> TxDownloadManager::GetOrphanTransactions() const
{
    return m_impl->GetOrphanTransactions();
}
void TxDownloadManager::SetMaxOrphanTxs(uint32_t max_orphan_txs) { m_impl->SetMaxOrphanTxs(max_orphan_txs); }

} // namespace node
