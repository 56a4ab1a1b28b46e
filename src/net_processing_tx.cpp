// Transaction relay: the "inv", "notfound" (its block entries handed to the block download) and
// "tx" handlers, the announcement rounds and the transaction requests of the send round, the queueing of pool transactions for every peer, the
// rebroadcast of our own unconfirmed transactions, and what follows a pool verdict: relay,
// orphans, one-parent-one-child packages and the extra transactions kept for compact blocks.

#include <net_processing_impl.h>

#include <coins/coin.h>
#include <kernel/chain.h>
#include <policy/feerate.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/scheduler.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>

namespace {
using namespace std::chrono_literals;

/** Most entries of a received "inv"; an "inv" being built goes out when it has this many. */
constexpr size_t MAX_INV_ENTRIES{50'000};
/** A "getdata" being built goes out when it has this many entries. */
constexpr size_t MAX_TX_GETDATA_ENTRIES{1000};
/** Most entries of a "notfound" looked at: the announcements a peer may have open plus the
 *  blocks it may have in flight. */
constexpr size_t MAX_NOTFOUND_ENTRIES{node::MAX_PEER_TX_ANNOUNCEMENTS + 16};
constexpr size_t TX_ANNOUNCE_BASE_PER_ROUND{70};
constexpr size_t TX_ANNOUNCE_MAX_PER_ROUND{1000};
constexpr std::chrono::microseconds INBOUND_ANNOUNCE_INTERVAL{5s};
constexpr std::chrono::microseconds OUTBOUND_ANNOUNCE_INTERVAL{2s};
constexpr std::chrono::milliseconds UNBROADCAST_RETRY_BASE{10min};
/** Rejected transactions this large are not kept for compact-block reconstruction. */
constexpr size_t MAX_EXTRA_REJECTED_USAGE{100'000};

std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

std::span<const unsigned char> Key(const uint256& hash) { return {hash.data(), hash.size()}; }

bool HasPermission(const CNode& node, NetPermissionFlags flag)
{
    return NetPermissions::HasFlag(node.m_permission_flags, flag);
}
} // namespace

std::chrono::microseconds ExponentialDelay(FastRandomContext& rng, std::chrono::microseconds mean)
{
    const double delay = static_cast<double>(mean.count()) * ExponentialFromUniform(rng.rand64()) + 0.5;
    return std::chrono::microseconds{static_cast<int64_t>(delay)};
}

size_t TransactionHeapUsage(const CTransaction& tx)
{
    size_t usage = MallocUsage(tx.vin.capacity() * sizeof(CTxIn)) + MallocUsage(tx.vout.capacity() * sizeof(CTxOut));
    for (const CTxIn& in : tx.vin) {
        usage += MallocUsage(in.scriptSig.allocated_memory());
        usage += MallocUsage(in.scriptWitness.stack.capacity() * sizeof(std::vector<unsigned char>));
        for (const auto& item : in.scriptWitness.stack) usage += MallocUsage(item.capacity());
    }
    for (const CTxOut& out : tx.vout) usage += MallocUsage(out.scriptPubKey.allocated_memory());
    return usage;
}

void PeerManagerImpl::MarkTxKnown(Peer& peer, const uint256& hash)
{
    TxRelayState* tx_relay = peer.GetTxRelay();
    if (!tx_relay) return;
    LOCK(tx_relay->m_inventory_mutex);
    tx_relay->m_known_inventory.insert(Key(hash));
}

// ---- Received messages --------------------------------------------------------------------------

void PeerManagerImpl::ProcessInv(CNode& node, Peer& peer, DataStream& payload, const std::atomic<bool>& interrupt)
{
    std::vector<CInv> entries;
    payload >> entries;
    if (entries.size() > MAX_INV_ENTRIES) {
        Misbehaving(peer, tinyformat::format("inv message size = %u", entries.size()));
        return;
    }
    const NodeId id = node.GetId();
    const bool refuses_txs = RejectIncomingTxs(node);
    const bool wtxid_relay = peer.m_wtxid_relay;
    std::optional<uint256> best_block;
    {
        LOCK(cs_main);
        LOCK(m_tx_download_mutex);
        const std::chrono::microseconds now = NowMicros();
        const bool loading = m_chainman.m_blockman.m_importing || !m_chainman.m_blockman.m_files_indexed;
        const bool in_ibd = m_chainman.InInitialBlockDownload();
        for (const CInv& entry : entries) {
            if (interrupt) return;
            // A peer names each transaction by one kind of hash only; the other kind would be a
            // second announcement of the same transaction. The witness type is always a txid.
            if ((entry.IsMsgTx() && wtxid_relay) || (entry.IsMsgWtx() && !wtxid_relay)) continue;
            if (entry.type == INV_BLOCK) {
                const bool have = m_chainman.m_blockman.LookupBlockIndex(entry.hash) != nullptr;
                LogDebug(VLLog::LogFlags::NET, "got inv: %s  %s peer=%d\n", entry.ToString(), have ? "have" : "new", id);
                UpdateBlockAvailability(id, entry.hash);
                if (!have && !loading && mapBlocksInFlight.count(entry.hash) == 0) best_block = entry.hash;
            } else if (entry.IsGenTxMsg()) {
                if (refuses_txs) {
                    LogDebug(VLLog::LogFlags::NET, "transaction (%s) inv sent in violation of protocol, %s\n",
                             entry.hash.ToString(), node.DisconnectMessage(g_log_ips));
                    node.m_disconnect = true;
                    return;
                }
                MarkTxKnown(peer, entry.hash);
                if (!in_ibd) {
                    const bool have = m_txdownloadman.AddTxAnnouncement(id, ToGenTxid(entry), now);
                    LogDebug(VLLog::LogFlags::NET, "got inv: %s  %s peer=%d\n", entry.ToString(), have ? "have" : "new",
                             id);
                }
            } else {
                LogDebug(VLLog::LogFlags::NET, "Unknown inv type \"%s\" received from peer=%d\n", entry.ToString(), id);
            }
        }

        if (best_block) {
            NodeSyncState* state = Assert(State(id));
            // Before the initial sync with this peer started, one announced block per node is
            // enough to ask anyone for headers: every peer announces the same new blocks.
            if (state->m_sync_started || (!peer.m_inv_triggered_getheaders_before_sync &&
                                          *best_block != m_last_block_inv_triggering_headers_sync)) {
                const CBlockIndex* best_header = m_chainman.m_best_header;
                if (MaybeRequestHeaders(node, LocatorForIndex(best_header), peer)) {
                    LogDebug(VLLog::LogFlags::NET, "getheaders (%d) %s to peer=%d\n",
                             best_header ? best_header->nHeight : -1, best_block->ToString(), id);
                }
                if (!state->m_sync_started) {
                    peer.m_inv_triggered_getheaders_before_sync = true;
                    m_last_block_inv_triggering_headers_sync = *best_block;
                }
            }
        }
    }
}

void PeerManagerImpl::ProcessNotFound(CNode& node, DataStream& payload)
{
    std::vector<CInv> entries;
    payload >> entries;
    std::vector<uint256> hashes;
    std::vector<uint256> blocks;
    if (entries.size() <= MAX_NOTFOUND_ENTRIES) {
        for (const CInv& entry : entries) {
            if (entry.IsGenTxMsg()) {
                hashes.push_back(entry.hash);
            } else if (entry.type == INV_BLOCK || entry.type == (INV_BLOCK | INV_WITNESS_FLAG)) {
                blocks.push_back(entry.hash);
            }
        }
    }
    if (!blocks.empty()) {
        LOCK(cs_main);
        BlocksNotFound(node.GetId(), blocks);
    }
    LOCK(m_tx_download_mutex);
    m_txdownloadman.ReceivedNotFound(node.GetId(), hashes);
}

void PeerManagerImpl::ProcessTx(CNode& node, Peer& peer, DataStream& payload)
{
    if (RejectIncomingTxs(node)) {
        LogDebug(VLLog::LogFlags::NET, "transaction sent in violation of protocol, %s\n",
                 node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        return;
    }
    // During the initial download our pool cannot judge transactions against the real tip.
    if (m_chainman.InInitialBlockDownload()) return;

    CMutableTransaction mtx;
    {
        ParamsStream ps{payload, TX_WITH_WITNESS};
        mtx.Unserialize(ps);
    }
    const CTransactionRef ptx = MakeTransactionRef(std::move(mtx));
    const CTransaction& tx = *ptx;
    MarkTxKnown(peer, peer.m_wtxid_relay ? tx.GetWitnessId().ToUint256() : tx.GetHash().ToUint256());

    LOCK(cs_main);
    LOCK(m_tx_download_mutex);
    const NodeId id = node.GetId();
    auto [should_validate, package] = m_txdownloadman.ReceivedTx(id, ptx);
    if (!should_validate) {
        if (HasPermission(node, NetPermissionFlags::FORCE_RELAY)) {
            // The peer vouches for a transaction we already have: announce it again, since the
            // peers we announced it to may have missed it.
            if (m_mempool.exists(GenTxid::Txid(tx.GetHash().ToUint256()))) {
                LogInfo("Force relaying tx %s (wtxid=%s) from peer=%d\n", tx.GetHash().ToString(),
                        tx.GetWitnessId().ToString(), id);
                RelayTransaction(tx.GetHash().ToUint256(), tx.GetWitnessId().ToUint256());
            } else {
                LogInfo("Not relaying non-mempool transaction %s (wtxid=%s) from forcerelay peer=%d\n",
                        tx.GetHash().ToString(), tx.GetWitnessId().ToString(), id);
            }
        }
        if (package) ProcessPackage(*package);
        return;
    }

    const MempoolAcceptResult result = m_chainman.SubmitToMempool(ptx, /*test_only=*/false);
    if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
        ProcessValidTx(id, ptx, result.m_replaced);
        node.m_last_tx_time = std::chrono::seconds{GetTimeSeconds()};
    } else if (result.m_state.IsInvalid()) {
        if (auto package_to_validate = ProcessInvalidTx(id, ptx, result.m_state, /*first_time_failure=*/true)) {
            ProcessPackage(*package_to_validate);
        }
    }
}

// ---- Pool verdicts -------------------------------------------------------------------------------

void PeerManagerImpl::ProcessValidTx(NodeId nodeid, const CTransactionRef& tx,
                                     const std::list<CTransactionRef>& replaced_transactions)
{
    m_txdownloadman.MempoolAcceptedTx(tx);
    if (LogAcceptCategory(VLLog::LogFlags::MEMPOOL, VLLog::Level::DEBUG)) {
        size_t count;
        uint64_t usage;
        {
            LOCK(m_mempool.cs);
            count = m_mempool.size();
            usage = m_mempool.DynamicMemoryUsage();
        }
        LogDebug(VLLog::LogFlags::MEMPOOL, "AcceptToMemoryPool: peer=%d: accepted %s (wtxid=%s) (poolsz %u txn, %u kB)\n",
                 nodeid, tx->GetHash().ToString(), tx->GetWitnessId().ToString(), count, usage / 1000);
    }
    RelayTransaction(tx->GetHash().ToUint256(), tx->GetWitnessId().ToUint256());
    for (const CTransactionRef& removed : replaced_transactions) AddExtraTxn(removed, TransactionHeapUsage(*removed));
}

std::optional<node::PackageToValidate> PeerManagerImpl::ProcessInvalidTx(NodeId nodeid, const CTransactionRef& ptx,
                                                                         const TxValidationState& state,
                                                                         bool first_time_failure)
{
    const PeerRef peer = GetPeerRef(nodeid);
    LogDebug(VLLog::LogFlags::MEMPOOLREJ, "%s (wtxid=%s) from peer=%d was not accepted: %s\n", ptx->GetHash().ToString(),
             ptx->GetWitnessId().ToString(), nodeid, state.ToString());
    node::RejectedTxTodo todo = m_txdownloadman.MempoolRejectedTx(ptx, state, nodeid, first_time_failure);
    if (todo.m_should_add_extra_compact_tx) {
        const size_t usage = TransactionHeapUsage(*ptx);
        if (usage < MAX_EXTRA_REJECTED_USAGE) AddExtraTxn(ptx, usage);
    }
    if (peer) {
        // The parents will be asked for from this peer: announcing them to it would be a waste.
        for (const Txid& parent : todo.m_unique_parents) MarkTxKnown(*peer, parent.ToUint256());
    }
    return std::move(todo.m_package_to_validate);
}

void PeerManagerImpl::ProcessPackageOutcome(const node::PackageToValidate& package,
                                            const PackageMempoolAcceptResult& result)
{
    if (result.m_state.IsInvalid()) m_txdownloadman.MempoolRejectedPackage(package.m_txns);
    if (package.m_txns.size() != 2 || package.m_senders.size() != 2) return;
    // The child first: a parent accepted with it then finds its child already handled.
    for (size_t i = package.m_txns.size(); i-- > 0;) {
        const CTransactionRef& tx = package.m_txns[i];
        const NodeId sender = package.m_senders[i];
        const auto it = result.m_tx_results.find(tx->GetWitnessId());
        if (it == result.m_tx_results.end()) continue;
        const MempoolAcceptResult& tx_result = it->second;
        switch (tx_result.m_result_type) {
        case MempoolAcceptResult::ResultType::ACCEPTED:
            ProcessValidTx(sender, tx, tx_result.m_replaced);
            break;
        case MempoolAcceptResult::ResultType::REJECTED:
        case MempoolAcceptResult::ResultType::OTHER_WITNESS:
            ProcessInvalidTx(sender, tx, tx_result.m_state, /*first_time_failure=*/false);
            break;
        case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY:
            break;
        }
    }
}

void PeerManagerImpl::ProcessPackage(const node::PackageToValidate& package)
{
    const PackageMempoolAcceptResult result = ProcessNewPackage(m_chainman.ActiveChainstate(), m_mempool, package.m_txns,
                                                                /*test_accept=*/false, std::nullopt, {});
    LogDebug(VLLog::LogFlags::TXPACKAGES, "package evaluation for %s: %s\n", package.ToString(),
             result.m_state.IsValid() ? "package accepted" : "package rejected");
    ProcessPackageOutcome(package, result);
}

bool PeerManagerImpl::ProcessOrphanTx(Peer& peer)
{
    // Asked on every turn of every peer, and nearly always with nothing to do: the answer must
    // not wait for cs_main, which a block's connection holds for as long as its script checks take.
    if (!WITH_LOCK(m_tx_download_mutex, return m_txdownloadman.HaveMoreWork(peer.m_id))) return false;
    LOCK(cs_main);
    LOCK(m_tx_download_mutex);
    while (const CTransactionRef orphan = m_txdownloadman.GetTxToReconsider(peer.m_id)) {
        const MempoolAcceptResult result = m_chainman.SubmitToMempool(orphan, /*test_only=*/false);
        const TxValidationState& state = result.m_state;
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            LogDebug(VLLog::LogFlags::TXPACKAGES, "   accepted orphan tx %s (wtxid=%s)\n", orphan->GetHash().ToString(),
                     orphan->GetWitnessId().ToString());
            ProcessValidTx(peer.m_id, orphan, result.m_replaced);
            return true;
        }
        if (state.GetResult() != TxValidationResult::TX_INPUTS_MISSING) {
            LogDebug(VLLog::LogFlags::TXPACKAGES, "   invalid orphan tx %s (wtxid=%s) from peer=%d. %s\n",
                     orphan->GetHash().ToString(), orphan->GetWitnessId().ToString(), peer.m_id, state.ToString());
            if (state.IsInvalid() && state.GetResult() != TxValidationResult::TX_NO_POOL &&
                state.GetResult() != TxValidationResult::TX_UNSET) {
                ProcessInvalidTx(peer.m_id, orphan, state, /*first_time_failure=*/false);
            }
            return true;
        }
    }
    return false;
}

void PeerManagerImpl::SetMaxOrphanTxs(uint32_t max_orphan_txs)
{
    LOCK(cs_main);
    LOCK(m_tx_download_mutex);
    m_txdownloadman.SetMaxOrphanTxs(max_orphan_txs);
}

std::vector<TxOrphanage::OrphanInfo> PeerManagerImpl::GetOrphanTransactions()
{
    LOCK(m_tx_download_mutex);
    return m_txdownloadman.GetOrphanTransactions();
}

// ---- Announcements -------------------------------------------------------------------------------

void PeerManagerImpl::RelayTransaction(const uint256& txid, const uint256& wtxid)
{
    // The peers are copied out so that no queue is locked under m_peer_mutex: a queue's lock is
    // held while the pool's is taken, and the pool's while m_peer_mutex is (block checks).
    std::vector<PeerRef> peers;
    {
        LOCK(m_peer_mutex);
        peers.reserve(m_peer_map.size());
        for (const auto& [id, peer] : m_peer_map) peers.push_back(peer);
    }
    for (const PeerRef& peer : peers) {
        TxRelayState* tx_relay = peer->GetTxRelay();
        if (!tx_relay) continue;
        LOCK(tx_relay->m_inventory_mutex);
        // Before its first announcement round the peer has not finished its handshake; what
        // it needs then, it asks for with "mempool".
        if (tx_relay->m_next_inv_time == std::chrono::microseconds{0}) continue;
        const uint256& hash = peer->m_wtxid_relay ? wtxid : txid;
        if (!tx_relay->m_known_inventory.contains(Key(hash))) tx_relay->m_inventory_to_send.insert(hash);
    }
}

std::chrono::microseconds PeerManagerImpl::NextInboundAnnounceTime(std::chrono::microseconds now,
                                                                   std::chrono::microseconds average_interval,
                                                                   uint64_t network_key)
{
    // One schedule per network key: many connections from one source learn no more about when
    // a transaction reached us than one connection would.
    std::chrono::microseconds& next = m_next_inv_to_inbounds[network_key];
    if (next < now) next = now + ExponentialDelay(m_rng, average_interval);
    return next;
}

void PeerManagerImpl::SendTxAnnouncements(CNode& node, Peer& peer, std::vector<CInv>& inv,
                                          std::chrono::microseconds now)
{
    TxRelayState* tx_relay = peer.GetTxRelay();
    if (!tx_relay) return;
    const auto push_if_full = [&] {
        if (inv.size() == MAX_INV_ENTRIES) {
            Push(node, "inv", inv);
            inv.clear();
        }
    };
    LOCK(tx_relay->m_inventory_mutex);
    if (tx_relay->m_next_inv_time == std::chrono::microseconds{0}) {
        // The peer's first round: the node's own transactions that no peer has asked for yet
        // (entered while it had none, say) would otherwise reach it only at the next periodic
        // retry, minutes away.
        for (const uint256& txid : m_mempool.GetUnbroadcastTxs()) {
            const CTransactionRef tx = m_mempool.get(txid);
            if (!tx) continue;
            const uint256& hash = peer.m_wtxid_relay ? tx->GetWitnessId().ToUint256() : txid;
            if (!tx_relay->m_known_inventory.contains(Key(hash))) tx_relay->m_inventory_to_send.insert(hash);
        }
    }
    if (now > tx_relay->m_next_inv_time) {
        tx_relay->m_next_inv_time = node.IsInbound()
                                        ? NextInboundAnnounceTime(now, INBOUND_ANNOUNCE_INTERVAL, node.m_network_key)
                                        : now + ExponentialDelay(m_rng, OUTBOUND_ANNOUNCE_INTERVAL);
    } else if (!HasPermission(node, NetPermissionFlags::NO_BAN)) {
        return;
    }
    {
        LOCK(tx_relay->m_filter_mutex);
        if (!tx_relay->m_wants_tx_relay) tx_relay->m_inventory_to_send.clear();
    }
    const bool wtxid_relay = peer.m_wtxid_relay;
    const uint32_t inv_type = wtxid_relay ? INV_WTX : INV_TX;
    const auto relay_hash = [&](const CTransaction& tx) {
        return wtxid_relay ? tx.GetWitnessId().ToUint256() : tx.GetHash().ToUint256();
    };

    if (tx_relay->m_mempool_requested) {
        const std::vector<MempoolTransactionInfo> infos = m_mempool.AllTransactionInfo();
        tx_relay->m_mempool_requested = false;
        const CFeeRate fee_filter{tx_relay->m_peer_fee_filter.load()};
        LOCK(tx_relay->m_filter_mutex);
        for (const MempoolTransactionInfo& info : infos) {
            const uint256 hash = relay_hash(*info.tx);
            tx_relay->m_inventory_to_send.erase(hash);
            if (info.fee < fee_filter.FeeForSize(static_cast<uint32_t>(info.vsize))) continue;
            if (tx_relay->m_filter && !tx_relay->m_filter->MatchAndUpdate(*info.tx)) continue;
            tx_relay->m_known_inventory.insert(Key(hash));
            inv.emplace_back(inv_type, hash);
            push_if_full();
        }
    }

    // A heap, not a sort: a round announces a few dozen of possibly many thousand queued hashes.
    // Each hash is looked up in the pool once, under one hold of its lock, and the heap compares
    // the entries found (those that left the pool come first, and are dropped).
    struct Queued {
        std::set<uint256>::iterator it;
        const CTxMemPoolEntry* entry;
    };
    const CFeeRate fee_filter{tx_relay->m_peer_fee_filter.load()};
    LOCK(tx_relay->m_filter_mutex);
    LOCK(m_mempool.cs);
    std::vector<Queued> heap;
    heap.reserve(tx_relay->m_inventory_to_send.size());
    const auto& by_wtxid = m_mempool.mapTx.get<CTxMemPool::by_wtxid>();
    for (auto it = tx_relay->m_inventory_to_send.begin(); it != tx_relay->m_inventory_to_send.end(); ++it) {
        const CTxMemPoolEntry* entry{nullptr};
        if (wtxid_relay) {
            if (const auto found = by_wtxid.find(*it); found != by_wtxid.end()) entry = &*found;
        } else if (const auto found = m_mempool.mapTx.find(*it); found != m_mempool.mapTx.end()) {
            entry = &*found;
        }
        heap.push_back({it, entry});
    }
    // "a after b": b is to be announced before a. Parents have fewer ancestors than their
    // children and so go first.
    const auto later = [](const Queued& a, const Queued& b) {
        if (!a.entry) return false;
        if (!b.entry) return true;
        return DepthAndFeerateLess{}(*b.entry, *a.entry);
    };
    std::make_heap(heap.begin(), heap.end(), later);
    const size_t cap = std::min(TX_ANNOUNCE_MAX_PER_ROUND,
                                TX_ANNOUNCE_BASE_PER_ROUND + 5 * (tx_relay->m_inventory_to_send.size() / 1000));
    size_t announced{0};
    while (!heap.empty() && announced < cap) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const auto [it, entry] = heap.back();
        heap.pop_back();
        const uint256 hash = *it;
        tx_relay->m_inventory_to_send.erase(it);
        if (tx_relay->m_known_inventory.contains(Key(hash))) continue;
        if (!entry) continue;
        if (entry->GetFee() < fee_filter.FeeForSize(static_cast<uint32_t>(entry->GetTxSize()))) continue;
        if (tx_relay->m_filter && !tx_relay->m_filter->MatchAndUpdate(entry->GetTx())) continue;
        inv.emplace_back(inv_type, hash);
        ++announced;
        push_if_full();
        tx_relay->m_known_inventory.insert(Key(hash));
    }
    tx_relay->m_announced_sequence = m_mempool.GetSequence();
}

void PeerManagerImpl::SendTxRequests(CNode& node, Peer& peer, std::vector<CInv>& getdata,
                                     std::chrono::microseconds now)
{
    const bool witness = (peer.m_their_services.load() & NODE_WITNESS) != 0;
    LOCK(m_tx_download_mutex);
    for (const GenTxid& gtxid : m_txdownloadman.GetRequestsToSend(node.GetId(), now)) {
        const uint32_t type = gtxid.IsWtxid() ? INV_WTX : witness ? INV_WITNESS_TX : INV_TX;
        getdata.emplace_back(type, gtxid.GetHash());
        if (getdata.size() >= MAX_TX_GETDATA_ENTRIES) {
            Push(node, "getdata", getdata);
            getdata.clear();
        }
    }
}

void PeerManagerImpl::ReattemptInitialBroadcast(CScheduler& scheduler)
{
    const std::set<uint256> unbroadcast = m_mempool.GetUnbroadcastTxs();
    for (const uint256& txid : unbroadcast) {
        if (const CTransactionRef tx = m_mempool.get(txid)) {
            RelayTransaction(txid, tx->GetWitnessId().ToUint256());
        } else {
            m_mempool.RemoveUnbroadcastTx(txid, /*unchecked=*/true);
        }
    }
    const auto delay = UNBROADCAST_RETRY_BASE + std::chrono::milliseconds{FastRandomContext{}.randrange(300'000)};
    scheduler.ScheduleAfterDelay([this, &scheduler] { ReattemptInitialBroadcast(scheduler); }, delay);
}
