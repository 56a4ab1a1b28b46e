// Block download: the book of blocks in flight, what each peer has, the choice of blocks to ask
// each peer for within the moving window, stalling and download time-outs, the "block" message
// and its verdict, single-block fetches, the direct fetch of new blocks after headers, and the
// blocks of the active chain whose data was dropped, asked for again one peer at a time.

#include <net_processing_impl.h>

#include <kernel/chainparams.h>
#include <kernel/pow.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/time.h>
#include <validation.h>
#include <validation_disconnect.h>

#include <algorithm>

namespace {
using namespace std::chrono_literals;

/** Nothing is requested more than this many heights above a peer's last common block. */
constexpr int BLOCK_DOWNLOAD_WINDOW{1024};
/** Most blocks in flight from one peer. */
constexpr unsigned int MAX_BLOCKS_IN_TRANSIT_PER_PEER{16};
/** Least number of successors read per step of the walk towards a peer's best block. */
constexpr int MIN_WALK_STEP{128};
/** A peer that keeps only recent blocks is not asked for blocks this deep below its best one. */
constexpr int NODE_NETWORK_LIMITED_REQUEST_DEPTH{286};
constexpr std::chrono::seconds BLOCK_STALLING_TIMEOUT_DEFAULT{2};
constexpr std::chrono::seconds BLOCK_STALLING_TIMEOUT_MAX{64};
constexpr double BLOCK_STALLING_TIMEOUT_SHRINK{0.85};
/** A recent tip lets new blocks be fetched straight after their headers. */
constexpr int DIRECT_FETCH_TIP_AGE_SPACINGS{20};
/** A peer asked for a block of our active chain whose data we dropped has this long to send it
 *  before the next peer is asked; one that let the time pass is asked for it again only
 *  DROPPED_BLOCK_RETRY later. */
constexpr std::chrono::seconds DROPPED_BLOCK_TIMEOUT{10};
constexpr std::chrono::seconds DROPPED_BLOCK_RETRY{10min};
/** A peer that answered "notfound" for a block, in flight or dropped, is asked for it again no
 *  sooner than this: it may store the block meanwhile, and a peer with no other source must not
 *  wait long for one that has it again. A send round follows within a second, so the ask comes
 *  well inside twice this. */
constexpr std::chrono::seconds NOT_FOUND_RETRY{30};

std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

bool IsLimitedPeer(ServiceFlags services)
{
    return (services & NODE_NETWORK_LIMITED) && !(services & NODE_NETWORK);
}
} // namespace

// ---- The in-flight book ---------------------------------------------------------------------

bool PeerManagerImpl::BlockRequested(NodeId nodeid, const CBlockIndex& block, std::list<QueuedBlock>::iterator* out)
{
    const uint256& hash = block.GetBlockHash();
    NodeSyncState* state = State(nodeid);
    Assert(state != nullptr);
    const auto [first, last] = mapBlocksInFlight.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        if (it->second.first == nodeid) {
            if (out) *out = it->second.second;
            return false;
        }
    }
    // A caller that wants the position rebuilds the block from a compact block.
    const auto pos = state->m_blocks_in_flight.insert(
        state->m_blocks_in_flight.end(),
        QueuedBlock{&block, out ? std::make_unique<PartiallyDownloadedBlock>(&m_mempool) : nullptr});
    if (state->m_blocks_in_flight.size() == 1) {
        // A new batch starts: the download time-out counts from now.
        state->m_downloading_since = NowMicros();
        ++m_peers_downloading_from;
    }
    mapBlocksInFlight.emplace(hash, std::make_pair(nodeid, pos));
    if (out) *out = pos;
    return true;
}

void PeerManagerImpl::RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer, bool keep_stall_mark)
{
    const auto [first, last] = mapBlocksInFlight.equal_range(hash);
    for (auto it = first; it != last;) {
        const auto [node_id, queued] = it->second;
        if (from_peer && node_id != *from_peer) {
            ++it;
            continue;
        }
        NodeSyncState* state = State(node_id);
        Assert(state != nullptr);
        if (queued == state->m_blocks_in_flight.begin()) {
            // The front block arrived or was dropped: the next one gets its full allowance.
            state->m_downloading_since = std::max(state->m_downloading_since, NowMicros());
        }
        state->m_blocks_in_flight.erase(queued);
        if (state->m_blocks_in_flight.empty()) --m_peers_downloading_from;
        if (!keep_stall_mark) state->m_stalling_since = 0us;
        it = mapBlocksInFlight.erase(it);
    }
}

bool PeerManagerImpl::IsBlockRequested(const uint256& hash) const { return mapBlocksInFlight.count(hash) != 0; }

// ---- What a peer has ------------------------------------------------------------------------

void PeerManagerImpl::ProcessBlockAvailability(NodeId nodeid)
{
    NodeSyncState* state = State(nodeid);
    Assert(state != nullptr);
    if (state->m_last_unknown_block_hash.IsNull()) return;
    const CBlockIndex* entry = m_chainman.m_blockman.LookupBlockIndex(state->m_last_unknown_block_hash);
    // An announcement of a block whose header we lack is kept until the header arrives.
    if (!entry || entry->nChainWork == 0) return;
    if (!state->m_best_known_block || entry->nChainWork >= state->m_best_known_block->nChainWork) {
        state->m_best_known_block = entry;
    }
    state->m_last_unknown_block_hash.SetNull();
}

void PeerManagerImpl::UpdateBlockAvailability(NodeId nodeid, const uint256& hash)
{
    ProcessBlockAvailability(nodeid);
    NodeSyncState* state = State(nodeid);
    const CBlockIndex* entry = m_chainman.m_blockman.LookupBlockIndex(hash);
    if (entry && entry->nChainWork > 0) {
        if (!state->m_best_known_block || entry->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = entry;
        }
    } else {
        state->m_last_unknown_block_hash = hash;
    }
}

// ---- Choosing blocks ------------------------------------------------------------------------

void PeerManagerImpl::FindNextBlocksToDownload(const Peer& peer, unsigned int count,
                                               std::vector<const CBlockIndex*>& blocks, NodeId& staller)
{
    if (count == 0) return;
    blocks.reserve(blocks.size() + count);
    NodeSyncState* state = State(peer.m_id);
    Assert(state != nullptr);
    ProcessBlockAvailability(peer.m_id);

    const CChain& active = m_chainman.ActiveChain();
    const CBlockIndex* best = state->m_best_known_block;
    if (!best || best->nChainWork < active.Tip()->nChainWork || best->nChainWork < m_chainman.MinimumChainWork()) {
        return;
    }
    const CBlockIndex* snapshot_base = m_chainman.GetSnapshotBaseBlock();
    if (snapshot_base && best->GetAncestor(snapshot_base->nHeight) != snapshot_base) {
        LogDebug(VLLog::LogFlags::NET,
                 "Not downloading blocks from peer=%d, which doesn't have the snapshot block in its best chain.\n",
                 peer.m_id);
        return;
    }
    if (!state->m_last_common_block || (snapshot_base && state->m_last_common_block->nHeight < snapshot_base->nHeight)) {
        state->m_last_common_block = active[std::min(best->nHeight, active.Height())];
    }
    state->m_last_common_block = LastCommonAncestor(state->m_last_common_block, best);
    if (state->m_last_common_block == best) return;

    const int window_end = state->m_last_common_block->nHeight + BLOCK_DOWNLOAD_WINDOW;
    FindNextBlocks(blocks, peer, *state, state->m_last_common_block, count, window_end, &active, &staller);
}

void PeerManagerImpl::TryDownloadingHistoricalBlocks(const Peer& peer, unsigned int count,
                                                     std::vector<const CBlockIndex*>& blocks,
                                                     const CBlockIndex* from_tip, const CBlockIndex* target_block)
{
    Assert(from_tip);
    Assert(target_block);
    if (blocks.size() >= count) return;
    blocks.reserve(count);
    NodeSyncState* state = State(peer.m_id);
    Assert(state != nullptr);
    if (!state->m_best_known_block || state->m_best_known_block->GetAncestor(target_block->nHeight) != target_block) {
        // This peer cannot supply the history below the snapshot base.
        return;
    }
    FindNextBlocks(blocks, peer, *state, from_tip, count,
                   std::min(from_tip->nHeight + BLOCK_DOWNLOAD_WINDOW, target_block->nHeight),
                   /*active_chain=*/nullptr, /*staller=*/nullptr);
}

void PeerManagerImpl::FindNextBlocks(std::vector<const CBlockIndex*>& blocks, const Peer& peer, NodeSyncState& state,
                                     const CBlockIndex* walk_start, unsigned int count, int window_end,
                                     const CChain* active_chain, NodeId* staller)
{
    const CBlockIndex* best = state.m_best_known_block;
    const int max_height = std::min(best->nHeight, window_end + 1);
    const ServiceFlags services = peer.m_their_services;
    const bool limited = IsLimitedPeer(services);
    const int segwit_height = m_chainparams.GetConsensus().DeploymentHeight(Consensus::BURIED_SEGWIT);
    NodeId waiting_for{-1};
    // A block held back by our own failed write makes no peer a staller.
    bool held_back{false};
    const std::chrono::microseconds now = NowMicros();
    count = BlockRequestLimit(count, now);
    if (blocks.size() >= count) return;
    std::vector<const CBlockIndex*> step;
    const CBlockIndex* walk = walk_start;
    while (walk->nHeight < max_height) {
        // One ancestor jump serves many entries: read at least MIN_WALK_STEP at a time.
        const int want = std::max(static_cast<int>(count) - static_cast<int>(blocks.size()), MIN_WALK_STEP);
        const int n = std::min(max_height - walk->nHeight, want);
        walk = best->GetAncestor(walk->nHeight + n);
        step.assign(n, nullptr);
        step[n - 1] = walk;
        for (int i = n - 1; i > 0; --i) step[i - 1] = step[i]->pprev;

        for (const CBlockIndex* entry : step) {
            // A peer whose chain holds an invalid block has nothing for us beyond it.
            if (!entry->IsValid(BLOCK_VALID_TREE)) return;
            // Blocks with witness data are never asked from a peer that cannot send them.
            if (!(services & NODE_WITNESS) && entry->nHeight >= segwit_height) return;
            if ((entry->nStatus & BLOCK_HAVE_DATA) || (active_chain && active_chain->Contains(entry))) {
                if (active_chain && entry->m_chain_tx_count != 0) state.m_last_common_block = entry;
                continue;
            }
            if (!state.m_mutated_blocks.empty() && state.m_mutated_blocks.contains(entry->GetBlockHash())) continue;
            if (!state.m_not_asked_before.empty() && NotAskedYet(state, entry->GetBlockHash(), now)) continue;
            if (IsBlockRequested(entry->GetBlockHash())) {
                if (waiting_for == -1) waiting_for = mapBlocksInFlight.lower_bound(entry->GetBlockHash())->second.first;
                continue;
            }
            if (WriteRetryPending(entry->GetBlockHash(), now)) {
                held_back = true;
                continue;
            }
            if (entry->nHeight > window_end) {
                // The window is full of blocks we wait for; whoever holds its first one stalls us.
                if (blocks.empty() && waiting_for != peer.m_id && staller && !held_back) *staller = waiting_for;
                return;
            }
            if (limited && best->nHeight - entry->nHeight >= NODE_NETWORK_LIMITED_REQUEST_DEPTH) continue;
            blocks.push_back(entry);
            if (blocks.size() == count) return;
        }
    }
}

// ---- Steps of the send round ----------------------------------------------------------------

bool PeerManagerImpl::MaybeDisconnectSlowDownload(CNode& node, std::chrono::microseconds now)
{
    NodeSyncState* state = State(node.GetId());
    if (!state) return false;
    const std::chrono::seconds timeout = m_block_stalling_timeout.load();
    if (state->m_stalling_since != 0us && state->m_stalling_since < now - timeout) {
        LogInfo("Peer is stalling block download, %s\n", node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        const std::chrono::seconds longer = std::min(2 * timeout, BLOCK_STALLING_TIMEOUT_MAX);
        std::chrono::seconds expected = timeout;
        if (longer != timeout && m_block_stalling_timeout.compare_exchange_strong(expected, longer)) {
            LogDebug(VLLog::LogFlags::NET, "Increased stalling timeout temporarily to %d seconds\n", longer.count());
        }
        return true;
    }
    if (!state->m_blocks_in_flight.empty()) {
        // Each further peer that downloads shares our bandwidth: half a spacing more apiece.
        const std::chrono::duration<double, std::micro> allowance =
            std::chrono::seconds{static_cast<int64_t>(m_chainparams.GetConsensus().nTargetBlockSpacing)} *
            (1.0 + 0.5 * (m_peers_downloading_from - 1));
        if (now > state->m_downloading_since + allowance) {
            LogInfo("Timeout downloading block %s, %s\n",
                    state->m_blocks_in_flight.front().m_block->GetBlockHash().ToString(),
                    node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
            return true;
        }
    }
    return false;
}

void PeerManagerImpl::RequestBlocks(CNode& node, const Peer& peer, bool sync_from_peer, std::chrono::microseconds now,
                                    std::vector<CInv>& getdata)
{
    NodeSyncState* state = State(node.GetId());
    if (!state) return;
    const ServiceFlags services = peer.m_their_services;
    const bool serves_blocks = services & (NODE_NETWORK | NODE_NETWORK_LIMITED);
    if (!serves_blocks) return;
    const bool limited = IsLimitedPeer(services);
    // Every peer that may hold a block our chain lacks is a source for it, the initial download's
    // or not.
    RequestDroppedBlocks(node, peer, *state, now, getdata);
    if (!((sync_from_peer && !limited) || !m_chainman.InInitialBlockDownload())) return;
    if (state->m_blocks_in_flight.size() >= MAX_BLOCKS_IN_TRANSIT_PER_PEER) return;

    const unsigned int room = MAX_BLOCKS_IN_TRANSIT_PER_PEER - state->m_blocks_in_flight.size();
    std::vector<const CBlockIndex*> to_download;
    NodeId staller{-1};
    FindNextBlocksToDownload(peer, room, to_download, staller);
    if (const std::vector<Chainstate*> states = m_chainman.GetAll(); states.size() == 2 && !limited) {
        // A snapshot is being validated in the background: its history fills the rest.
        const CBlockIndex* base = Assert(m_chainman.GetSnapshotBaseBlock());
        const CBlockIndex* from_tip = LastCommonAncestor(states[0]->m_chain.Tip(), base);
        TryDownloadingHistoricalBlocks(peer, room, to_download, from_tip, base);
    }
    const uint32_t type = (services & NODE_WITNESS) ? (INV_BLOCK | INV_WITNESS_FLAG) : INV_BLOCK;
    for (const CBlockIndex* entry : to_download) {
        getdata.emplace_back(type, entry->GetBlockHash());
        BlockRequested(node.GetId(), *entry);
        LogDebug(VLLog::LogFlags::NET, "Requesting block %s (%d) peer=%d\n", entry->GetBlockHash().ToString(),
                 entry->nHeight, node.GetId());
    }
    if (state->m_blocks_in_flight.empty() && staller != -1) {
        NodeSyncState* staller_state = State(staller);
        if (staller_state && staller_state->m_stalling_since == 0us) {
            staller_state->m_stalling_since = now;
            LogDebug(VLLog::LogFlags::NET, "Stall started peer=%d\n", staller);
        }
    }
}

// ---- Blocks whose data was dropped, and "notfound" ------------------------------------------

bool PeerManagerImpl::NotAskedYet(NodeSyncState& state, const uint256& hash, std::chrono::microseconds now) const
{
    const auto it = state.m_not_asked_before.find(hash);
    if (it == state.m_not_asked_before.end()) return false;
    if (now < it->second) return true;
    state.m_not_asked_before.erase(it);
    return false;
}

void PeerManagerImpl::NotAskBefore(NodeSyncState& state, const uint256& hash, std::chrono::microseconds until) const
{
    // Entries are made only for blocks asked for, a download window's worth at most; those
    // whose wait is over go first, then the one due soonest.
    if (!state.m_not_asked_before.contains(hash) &&
        state.m_not_asked_before.size() >= static_cast<size_t>(BLOCK_DOWNLOAD_WINDOW)) {
        const std::chrono::microseconds now = NowMicros();
        std::erase_if(state.m_not_asked_before, [&](const auto& wait) { return wait.second <= now; });
        if (state.m_not_asked_before.size() >= static_cast<size_t>(BLOCK_DOWNLOAD_WINDOW)) {
            state.m_not_asked_before.erase(
                std::ranges::min_element(state.m_not_asked_before, {}, [](const auto& wait) { return wait.second; }));
        }
    }
    state.m_not_asked_before[hash] = until;
}

void PeerManagerImpl::RequestDroppedBlocks(CNode& node, const Peer& peer, NodeSyncState& state,
                                           std::chrono::microseconds now, std::vector<CInv>& getdata)
{
    const NodeId id = node.GetId();
    size_t pending{0};
    for (auto it = m_dropped_requests.begin(); it != m_dropped_requests.end();) {
        if (it->second.peer != id) {
            ++it;
            continue;
        }
        if (now < it->second.asked + DROPPED_BLOCK_TIMEOUT) {
            ++pending;
            ++it;
            continue;
        }
        LogDebug(VLLog::LogFlags::NET, "Peer=%d did not send block %s in time; asking another peer\n", id,
                 it->first.ToString());
        NotAskBefore(state, it->first, now + DROPPED_BLOCK_RETRY);
        it = m_dropped_requests.erase(it);
    }
    const std::set<CBlockIndex*>& dropped = m_chainman.m_blockman.m_dropped_data;
    // While writes fail, a dropped block waits for the store's retry as a new block does: a copy
    // asked for at once would only fail again, as fast as the peer can send it.
    const size_t limit = m_block_store_retry && !m_dropped_requests.empty()
                             ? 0
                             : pending + BlockRequestLimit(MAX_BLOCKS_IN_TRANSIT_PER_PEER - pending, now);
    if (dropped.empty() || pending >= limit) return;
    ProcessBlockAvailability(id);
    const CBlockIndex* best = state.m_best_known_block;
    if (!best) return;
    const CChain& active = m_chainman.ActiveChain();
    const ServiceFlags services = peer.m_their_services;
    const bool witness = services & NODE_WITNESS;
    const bool limited = IsLimitedPeer(services);
    const int segwit_height = m_chainparams.GetConsensus().DeploymentHeight(Consensus::BURIED_SEGWIT);
    for (const CBlockIndex* entry : dropped) {
        if (pending >= limit) break;
        // A peer whose best chain left the block may still hold it as a recent stale block; one
        // whose chain never reached its height has none.
        if (best->nHeight < entry->nHeight) continue;
        // One above the tip, met while connecting, is asked for here too: the ordinary download
        // passed it by while it still had its data, and does not look below a peer's last common
        // block again. Only a peer whose chain holds it has it for sure.
        if (!active.Contains(entry) && best->GetAncestor(entry->nHeight) != entry) continue;
        if (limited && best->nHeight - entry->nHeight >= NODE_NETWORK_LIMITED_REQUEST_DEPTH) continue;
        if (!witness && entry->nHeight >= segwit_height) continue;
        const uint256& hash = entry->GetBlockHash();
        if (m_dropped_requests.contains(hash) || IsBlockRequested(hash) || state.m_mutated_blocks.contains(hash) ||
            NotAskedYet(state, hash, now) || WriteRetryPending(hash, now)) {
            continue;
        }
        m_dropped_requests.emplace(hash, DroppedBlockRequest{id, now});
        getdata.emplace_back(witness ? (INV_BLOCK | INV_WITNESS_FLAG) : INV_BLOCK, hash);
        ++pending;
        LogDebug(VLLog::LogFlags::NET, "Requesting dropped block %s (%d) peer=%d\n", hash.ToString(), entry->nHeight,
                 id);
    }
}

void PeerManagerImpl::BlocksNotFound(NodeId peer, const std::vector<uint256>& hashes)
{
    NodeSyncState* state = State(peer);
    if (!state) return;
    const std::chrono::microseconds now = NowMicros();
    for (const uint256& hash : hashes) {
        // Each request ends at once, so that another peer is asked without waiting for the
        // time-out; the peer may have the block later, when it has stored the block itself.
        if (const auto it = m_dropped_requests.find(hash); it != m_dropped_requests.end() && it->second.peer == peer) {
            m_dropped_requests.erase(it);
            NotAskBefore(*state, hash, now + NOT_FOUND_RETRY);
            continue;
        }
        const auto [first, last] = mapBlocksInFlight.equal_range(hash);
        const auto request =
            std::find_if(first, last, [&](const auto& in_flight) { return in_flight.second.first == peer; });
        if (request == last) continue;
        // An answer for a block behind the front buys no time: a peer holding up the window
        // could otherwise answer one before each time-out and stall us for ever.
        const bool front = request->second.second == state->m_blocks_in_flight.begin();
        RemoveBlockRequest(hash, peer, /*keep_stall_mark=*/!front);
        NotAskBefore(*state, hash, now + NOT_FOUND_RETRY);
        LogDebug(VLLog::LogFlags::NET, "Peer=%d has no block %s; asking another peer\n", peer, hash.ToString());
    }
}

// ---- Receiving blocks -----------------------------------------------------------------------

void PeerManagerImpl::NoteMutatedBlock(NodeId nodeid, const uint256& hash)
{
    NodeSyncState* state = State(nodeid);
    if (!state || state->m_mutated_blocks.contains(hash)) return;
    // Only blocks inside the download window are asked for, so a window's worth of entries is
    // enough; blocks stored meanwhile from others are forgotten first.
    if (state->m_mutated_blocks.size() >= static_cast<size_t>(BLOCK_DOWNLOAD_WINDOW)) {
        std::erase_if(state->m_mutated_blocks, [&](const uint256& h) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            const CBlockIndex* entry = m_chainman.m_blockman.LookupBlockIndex(h);
            return !entry || (entry->nStatus & BLOCK_HAVE_DATA);
        });
        if (state->m_mutated_blocks.size() >= static_cast<size_t>(BLOCK_DOWNLOAD_WINDOW)) {
            state->m_mutated_blocks.erase(state->m_mutated_blocks.begin());
        }
    }
    state->m_mutated_blocks.insert(hash);
    LogInfo("Block %s from peer=%d is mutated; not asking that peer for it again\n", hash.ToString(), nodeid);
}

void PeerManagerImpl::ProcessBlockMessage(CNode& node, Peer& peer, DataStream& payload)
{
    if (m_chainman.m_blockman.LoadingBlocks()) {
        LogDebug(VLLog::LogFlags::NET, "Unexpected block message received from peer %d\n", node.GetId());
        return;
    }
    auto block = std::make_shared<CBlock>();
    // The bytes read stay where they are: a stream read to its end only resets its indices.
    const std::span<std::byte> unread{payload.data(), payload.size()};
    {
        ParamsStream stream{payload, TX_WITH_WITNESS};
        stream >> *block;
    }
    const std::span<std::byte> body = unread.first(unread.size() - payload.size());
    const uint256 hash = GetBlockIdentity(*block);
    LogDebug(VLLog::LogFlags::NET, "received block %s peer=%d\n", hash.ToString(), node.GetId());

    const Consensus::Params& consensus = m_chainparams.GetConsensus();
    const CBlockIndex* prev{nullptr};
    {
        LOCK(cs_main);
        prev = m_chainman.m_blockman.LookupBlockIndex(block->hashPrevBlock);
    }
    // Entries are never freed, so the parent may be read after cs_main is released; the merkle
    // check is the costly part and needs no lock.
    if (prev && IsBlockMutated(*block, prev->nHeight + 1 >= consensus.DeploymentHeight(Consensus::BURIED_SEGWIT))) {
        LogDebug(VLLog::LogFlags::NET, "Received mutated block from peer=%d\n", node.GetId());
        Misbehaving(peer, "mutated block");
        LOCK(cs_main);
        NoteMutatedBlock(node.GetId(), hash);
        RemoveBlockRequest(hash, node.GetId());
        return;
    }
    bool force_processing{false};
    bool min_pow_checked{false};
    {
        LOCK(cs_main);
        // A block some peer was asked for is stored even when it is no candidate for the tip.
        // The peer's own request stands until the block is stored or refused (ProcessBlock), so
        // that no one is asked for it while its write is still to come.
        force_processing = IsBlockRequested(hash) || m_dropped_requests.contains(hash);
        m_block_sources.emplace(hash, std::make_pair(node.GetId(), true));
        min_pow_checked = prev && (prev->nChainWork + GetHeaderWork(*block, consensus)) >= HeaderWorkThreshold();
    }
    ProcessBlock(node, block, force_processing, min_pow_checked, /*queue_activation=*/true, {{payload, body}});
}

void PeerManagerImpl::ProcessBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing,
                                   bool min_pow_checked, bool queue_activation,
                                   std::optional<std::pair<DataStream&, std::span<std::byte>>> received)
{
    bool new_block{false};
    bool accepted{false};
    ChainstateManager::PendingBlockWrite write;
    if (!queue_activation) {
        // The verdict reaches the peer through the BlockChecked notification.
        (void)m_chainman.ProcessNewBlock(block, force_processing, min_pow_checked, &new_block);
    } else {
        accepted = m_chainman.AcceptNewBlock(block, force_processing, min_pow_checked, &new_block,
                                             /*keep_for_connection=*/true, &write);
    }
    if (accepted && write.index) {
        // Queued only once the request records are settled: its connection holds cs_main for as
        // long as the script checks take, and this thread must not wait for that before it reads
        // the peer's next block. Neither does it wait for the write, which runs beside both.
        BlockWriteQueue::ReceivedBytes bytes;
        if (received) {
            // The message's storage moves along with the block, so the writer writes the bytes
            // that arrived rather than serialising the block again, and hands the storage back to
            // the transport for a later block once the write is done.
            bytes = {std::move(received->first), received->second,
                     [&connman = m_connman, peer = node.GetId()](SerializeData&& storage) {
                         connman.ForNode(peer, [&](CNode* n) {
                             n->RecycleReceiveBuffer(std::move(storage));
                             return true;
                         });
                     }};
        }
        m_block_activation.Push(node.GetId(), block, write, std::move(bytes));
        return;
    }
    BlockWritten(node.GetId(), *block, new_block, /*drop_own_request=*/queue_activation);
    if (accepted) m_block_activation.Push(node.GetId(), block);
}

void PeerManagerImpl::BlockWritten(NodeId peer, const CBlock& block, bool stored, bool drop_own_request)
{
    const uint256 hash = GetBlockIdentity(block);
    if (stored) {
        m_connman.ForNode(peer, [](CNode* node) {
            node->m_last_block_time = std::chrono::seconds{GetTimeSeconds()};
            return true;
        });
    }
    LOCK(cs_main);
    if (stored) {
        // Stored, whoever else was asked for it; a later failure starts from the first wait.
        RemoveBlockRequest(hash, std::nullopt);
        m_dropped_requests.erase(hash);
        m_block_write_retries.erase(hash);
        m_block_store_retry.reset();
        return;
    }
    if (drop_own_request) {
        RemoveBlockRequest(hash, peer);
        if (const auto it = m_dropped_requests.find(hash); it != m_dropped_requests.end() && it->second.peer == peer) {
            m_dropped_requests.erase(it);
        }
        if (CBlockIndex* entry = m_chainman.m_blockman.LookupBlockIndex(hash);
            entry && m_chainman.m_blockman.m_dropped_data.contains(entry)) {
            // A dropped block's copy refused for any reason waits as a failed write does, or the
            // next send round asks for it again at once, and without end.
            WriteRetry& retry = m_block_write_retries[hash];
            if (const std::chrono::microseconds now = NowMicros(); now >= retry.due) retry.Failed(now);
        }
        if (const auto retry = m_block_write_retries.find(hash); retry != m_block_write_retries.end()) {
            if (NodeSyncState* state = State(peer)) NotAskBefore(*state, hash, retry->second.due);
        }
    }
    // Only this peer's own record: another peer's copy of the block may still be connecting,
    // and its verdict must reach that peer.
    const auto it = m_block_sources.find(hash);
    if (it != m_block_sources.end() && it->second.first == peer) m_block_sources.erase(it);
}

void PeerManagerImpl::BlockChecked(const CBlock& block, const BlockValidationState& state)
{
    LOCK(cs_main);
    const uint256 hash = GetBlockIdentity(block);
    // Not the peer's fault: the block is fine, our disk is not.
    if (state.IsError()) NoteWriteFailure(hash);
    const auto it = m_block_sources.find(hash);
    if (state.IsInvalid()) {
        if (it != m_block_sources.end() && State(it->second.first)) {
            MaybePunishNodeForBlock(it->second.first, state, /*via_compact_block=*/!it->second.second);
        }
    } else if (state.IsValid() && !m_chainman.InInitialBlockDownload() &&
               mapBlocksInFlight.count(hash) == mapBlocksInFlight.size()) {
        // The peer that gave us a new tip block while nothing else was downloading is a good
        // candidate to announce the next ones to us as compact blocks.
        if (it != m_block_sources.end()) MaybeSetPeerAsAnnouncingHeaderAndIDs(it->second.first);
    }
    if (it != m_block_sources.end()) m_block_sources.erase(it);
}

void PeerManagerImpl::BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                                     const CBlockIndex* /*index*/)
{
    m_last_tip_update = std::chrono::seconds{GetTimeSeconds()};
    const std::chrono::seconds timeout = m_block_stalling_timeout.load();
    if (timeout != BLOCK_STALLING_TIMEOUT_DEFAULT) {
        const std::chrono::seconds shorter = std::max(
            std::chrono::duration_cast<std::chrono::seconds>(timeout * BLOCK_STALLING_TIMEOUT_SHRINK),
            BLOCK_STALLING_TIMEOUT_DEFAULT);
        std::chrono::seconds expected = timeout;
        if (m_block_stalling_timeout.compare_exchange_strong(expected, shorter)) {
            LogDebug(VLLog::LogFlags::NET, "Decreased stalling timeout to %d seconds\n", shorter.count());
        }
    }
    if (role == ChainstateRole::BACKGROUND) return;
    // The block's transactions leave the orphans and requests and count as recently confirmed.
    LOCK(m_tx_download_mutex);
    m_txdownloadman.BlockConnected(block);
}

// ---- Retrying failed writes -----------------------------------------------------------------

bool PeerManagerImpl::WriteRetryPending(const uint256& hash, std::chrono::microseconds now) const
{
    const auto it = m_block_write_retries.find(hash);
    return it != m_block_write_retries.end() && now < it->second.due;
}

unsigned int PeerManagerImpl::BlockRequestLimit(unsigned int count, std::chrono::microseconds now) const
{
    if (!m_block_store_retry) return count;
    return now >= m_block_store_retry->due && mapBlocksInFlight.empty() ? std::min(count, 1u) : 0u;
}

void PeerManagerImpl::NoteWriteFailure(const uint256& hash)
{
    const CBlockIndex* entry = m_chainman.m_blockman.LookupBlockIndex(hash);
    if (!entry) return;
    const std::chrono::microseconds now = NowMicros();
    if (entry->nStatus & BLOCK_HAVE_DATA) {
        // Stored, but its connection failed: the chain is activated again later.
        if (!m_connect_retry || m_connect_retry->first != hash) m_connect_retry.emplace(hash, WriteRetry{});
        m_connect_retry->second.Failed(now);
        return;
    }
    if (!m_block_write_retries.contains(hash) && m_block_write_retries.size() >= 2 * BLOCK_DOWNLOAD_WINDOW) {
        // Only blocks inside the window are asked for: those stored meanwhile go first, then the
        // one whose retry is due soonest, which loses no more than its wait.
        std::erase_if(m_block_write_retries, [&](const auto& retry) {
            AssertLockHeld(::cs_main);
            const CBlockIndex* e = m_chainman.m_blockman.LookupBlockIndex(retry.first);
            return !e || (e->nStatus & BLOCK_HAVE_DATA);
        });
        if (m_block_write_retries.size() >= 2 * BLOCK_DOWNLOAD_WINDOW) {
            m_block_write_retries.erase(std::ranges::min_element(m_block_write_retries, {},
                                                                 [](const auto& retry) { return retry.second.due; }));
        }
    }
    m_block_write_retries[hash].Failed(now);
    // Blocks asked for before the first failure fail on arrival too: only a failure after the
    // store's wait is another try of the disk, and doubles the wait.
    if (!m_block_store_retry) m_block_store_retry.emplace();
    if (now >= m_block_store_retry->due) m_block_store_retry->Failed(now);
}

void PeerManagerImpl::RetryFailedConnection()
{
    const CBlockIndex* entry{nullptr};
    {
        LOCK(cs_main);
        if (!m_connect_retry) return;
        entry = m_chainman.m_blockman.LookupBlockIndex(m_connect_retry->first);
        if (!entry || !(entry->nStatus & BLOCK_HAVE_DATA) || (entry->nStatus & BLOCK_FAILED_MASK) ||
            m_chainman.ActiveChain().Contains(entry)) {
            // Connected after all, or nothing left to connect: a later failure starts afresh.
            m_connect_retry.reset();
            return;
        }
        if (NowMicros() < m_connect_retry->second.due) return;
    }
    // An activation under way or queued reaches the block anyway.
    if (m_block_activation.Busy()) return;
    auto block = std::make_shared<CBlock>();
    if (!ReadIntactBlock(m_chainman.m_blockman, m_chainman.GetConsensus(), *block, *entry)) {
        // Handed on, the copy would reach its connection as one held in memory, whose damage is
        // taken for failing memory: dropped instead, the block is fetched again.
        LOCK(cs_main);
        if (CBlockIndex* stored = m_chainman.m_blockman.LookupBlockIndex(entry->GetBlockHash())) {
            m_chainman.m_blockman.DropUnreadableBlockData(*stored);
        }
        m_connect_retry.reset();
        return;
    }
    LogInfo("Connecting block %s again after a failed write\n", entry->GetBlockHash().ToString());
    m_block_activation.TryPush(std::move(block));
}

// ---- Single-block fetch ---------------------------------------------------------------------

std::optional<std::string> PeerManagerImpl::FetchBlock(NodeId peer_id, const uint256& hash, const CBlockIndex* block)
{
    if (m_chainman.m_blockman.LoadingBlocks()) return "Loading blocks ...";
    const PeerRef peer = GetPeerRef(peer_id);
    if (!peer) return "Peer does not exist";
    if (!(peer->m_their_services & NODE_WITNESS)) return "Pre-SegWit peer";
    {
        LOCK(cs_main);
        const auto [first, last] = mapBlocksInFlight.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            if (it->second.first == peer_id) return "Already requested from this peer";
        }
        if (block) {
            // The asked peer takes the block over from whoever else had it in flight.
            RemoveBlockRequest(hash, std::nullopt);
            BlockRequested(peer_id, *block);
        }
    }
    const bool sent = m_connman.ForNode(peer_id, [&](CNode* node) {
        Push(*node, "getdata", std::vector<CInv>{CInv{INV_BLOCK | INV_WITNESS_FLAG, hash}});
        return true;
    });
    if (!sent) return "Peer not fully connected";
    LogDebug(VLLog::LogFlags::NET, "Requesting block %s from peer=%d\n", hash.ToString(), peer_id);
    return std::nullopt;
}

// ---- Direct fetch after headers -------------------------------------------------------------

bool PeerManagerImpl::CanDirectFetch()
{
    LOCK(cs_main);
    const CBlockIndex* tip = m_chainman.ActiveChain().Tip();
    return tip && int64_t{tip->nTime} > GetTimeSeconds() - DIRECT_FETCH_TIP_AGE_SPACINGS *
                                                               m_chainparams.GetConsensus().nTargetBlockSpacing;
}

void PeerManagerImpl::HeadersDirectFetchBlocks(CNode& node, const Peer& peer, const CBlockIndex& last_header)
{
    LOCK(cs_main);
    NodeSyncState* state = State(node.GetId());
    if (!state) return;
    const CChain& active = m_chainman.ActiveChain();
    if (!CanDirectFetch() || !last_header.IsValid(BLOCK_VALID_TREE) ||
        active.Tip()->nChainWork > last_header.nChainWork) {
        return;
    }
    const bool witness = peer.m_their_services & NODE_WITNESS;
    const std::chrono::microseconds now = NowMicros();
    const int segwit_height = m_chainparams.GetConsensus().DeploymentHeight(Consensus::BURIED_SEGWIT);
    std::vector<const CBlockIndex*> to_fetch;
    const CBlockIndex* walk = &last_header;
    while (walk && !active.Contains(walk) && to_fetch.size() <= MAX_BLOCKS_IN_TRANSIT_PER_PEER) {
        if (!(walk->nStatus & BLOCK_HAVE_DATA) && !IsBlockRequested(walk->GetBlockHash()) &&
            (walk->nHeight < segwit_height || witness) && !state->m_mutated_blocks.contains(walk->GetBlockHash()) &&
            !WriteRetryPending(walk->GetBlockHash(), now) && !NotAskedYet(*state, walk->GetBlockHash(), now)) {
            to_fetch.push_back(walk);
        }
        walk = walk->pprev;
    }
    if (!active.Contains(walk)) {
        // The new chain forks too far back, or too much of it is missing: the regular download
        // gets it in order.
        LogDebug(VLLog::LogFlags::NET, "Large reorg, won't direct fetch to %s (%d)\n",
                 last_header.GetBlockHash().ToString(), last_header.nHeight);
        return;
    }
    std::vector<CInv> getdata;
    const unsigned int limit = BlockRequestLimit(MAX_BLOCKS_IN_TRANSIT_PER_PEER, now);
    for (auto it = to_fetch.rbegin(); it != to_fetch.rend(); ++it) {
        if (state->m_blocks_in_flight.size() >= MAX_BLOCKS_IN_TRANSIT_PER_PEER || getdata.size() >= limit) break;
        const CBlockIndex* entry = *it;
        getdata.emplace_back(witness ? (INV_BLOCK | INV_WITNESS_FLAG) : INV_BLOCK, entry->GetBlockHash());
        BlockRequested(node.GetId(), *entry);
        LogDebug(VLLog::LogFlags::NET, "Requesting block %s from  peer=%d\n", entry->GetBlockHash().ToString(),
                 node.GetId());
    }
    if (getdata.size() > 1) {
        LogDebug(VLLog::LogFlags::NET, "Downloading blocks toward %s (%d) via headers direct fetch\n",
                 last_header.GetBlockHash().ToString(), last_header.nHeight);
    }
    if (getdata.empty()) return;
    // One new block while nothing else downloads: a compact block is likely to be rebuilt from
    // our pool at a fraction of the bytes.
    if (!m_opts.ignore_incoming_txs && getdata.size() == 1 && state->m_provides_cmpct && mapBlocksInFlight.size() == 1 &&
        last_header.pprev && last_header.pprev->IsValid(BLOCK_VALID_CHAIN)) {
        getdata[0] = CInv{INV_CMPCT_BLOCK, getdata[0].hash};
    }
    Push(node, "getdata", getdata);
}
