// Stand-ins for the block-download and header-sync steps that compact blocks call, until those
// steps are merged in; each keeps only what compact blocks rely on.

#include <net_processing_impl.h>

#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

namespace {
std::chrono::microseconds ShimNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}
} // namespace

// The real one also keeps the stalling and download timers of block download.
bool PeerManagerImpl::BlockRequested(NodeId nodeid, const CBlockIndex& block, std::list<QueuedBlock>::iterator** pit)
{
    NodeSyncState* state = State(nodeid);
    Assert(state != nullptr);
    const uint256& hash = block.GetBlockHash();
    auto [first, last] = mapBlocksInFlight.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        if (it->second.first == nodeid) {
            if (pit) *pit = &it->second.second;
            return false;
        }
    }
    auto queued = state->m_blocks_in_flight.insert(
        state->m_blocks_in_flight.end(),
        QueuedBlock{&block, pit ? std::make_unique<PartiallyDownloadedBlock>(&m_mempool) : nullptr});
    if (state->m_blocks_in_flight.size() == 1) {
        state->m_downloading_since = ShimNow();
        ++m_peers_downloading_from;
    }
    auto entry = mapBlocksInFlight.insert({hash, {nodeid, queued}});
    if (pit) *pit = &entry->second.second;
    return true;
}

// The real one also moves the download timer and clears the stalling mark.
void PeerManagerImpl::RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer)
{
    auto [it, last] = mapBlocksInFlight.equal_range(hash);
    while (it != last) {
        const auto [node_id, queued] = it->second;
        if (from_peer && *from_peer != node_id) {
            ++it;
            continue;
        }
        NodeSyncState* state = State(node_id);
        Assert(state != nullptr);
        state->m_blocks_in_flight.erase(queued);
        if (state->m_blocks_in_flight.empty()) --m_peers_downloading_from;
        it = mapBlocksInFlight.erase(it);
    }
}

// The real one is the same look-up.
bool PeerManagerImpl::IsBlockRequested(const uint256& hash) const { return mapBlocksInFlight.count(hash) > 0; }

// The real one keeps m_best_known_block current from the last unknown announced hash.
void PeerManagerImpl::ProcessBlockAvailability(NodeId nodeid)
{
    NodeSyncState* state = State(nodeid);
    Assert(state != nullptr);
    if (state->m_last_unknown_block_hash.IsNull()) return;
    const CBlockIndex* entry = m_chainman.m_blockman.LookupBlockIndex(state->m_last_unknown_block_hash);
    if (entry && entry->nChainWork > 0) {
        if (!state->m_best_known_block || entry->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = entry;
        }
        state->m_last_unknown_block_hash.SetNull();
    }
}

// The real one records an announced block as the best the peer has.
void PeerManagerImpl::UpdateBlockAvailability(NodeId nodeid, const uint256& hash)
{
    NodeSyncState* state = State(nodeid);
    Assert(state != nullptr);
    ProcessBlockAvailability(nodeid);
    const CBlockIndex* entry = m_chainman.m_blockman.LookupBlockIndex(hash);
    if (entry && entry->nChainWork > 0) {
        if (!state->m_best_known_block || entry->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = entry;
        }
    } else {
        state->m_last_unknown_block_hash = hash;
    }
}

// The real one submits the block to validation and ends the requests of a newly stored block.
void PeerManagerImpl::ProcessBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing,
                                   bool min_pow_checked)
{
    bool new_block{false};
    m_chainman.ProcessNewBlock(block, force_processing, min_pow_checked, &new_block);
    LOCK(cs_main);
    if (new_block) {
        node.m_last_block_time = std::chrono::seconds{GetTimeSeconds()};
        RemoveBlockRequest(GetBlockIdentity(*block), std::nullopt);
    } else {
        m_block_sources.erase(GetBlockIdentity(*block));
    }
}

// The real one: our tip is younger than 20 target spacings.
bool PeerManagerImpl::CanDirectFetch()
{
    const CBlockIndex* tip = WITH_LOCK(cs_main, return m_chainman.ActiveChain().Tip());
    return int64_t{tip->nTime} > GetTimeSeconds() - 20 * m_chainparams.GetConsensus().nTargetBlockSpacing;
}

// The real one runs every header check, the pre-synchronisation and the direct fetch.
void PeerManagerImpl::ProcessHeadersMessage(CNode& node, Peer& /*peer*/, std::vector<CBlockHeader>&& headers,
                                            bool via_compact_block)
{
    BlockValidationState state;
    if (!m_chainman.ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state) && state.IsInvalid()) {
        MaybePunishNodeForBlock(node.GetId(), state, via_compact_block, "invalid header received");
    }
}

// The real one sends at most one request per peer every 120 seconds.
bool PeerManagerImpl::MaybeRequestHeaders(CNode& node, const CBlockLocator& locator, Peer& /*peer*/)
{
    Push(node, "getheaders", locator, uint256{});
    return true;
}

// The real one also counts the work near our tip.
arith_uint256 PeerManagerImpl::HeaderWorkThreshold() const { return m_chainman.MinimumChainWork(); }

// The real one is the same test.
bool PeerManagerImpl::PeerHasHeader(const NodeSyncState& state, const CBlockIndex* pindex)
{
    if (!pindex) return false;
    if (state.m_best_known_block && pindex == state.m_best_known_block->GetAncestor(pindex->nHeight)) return true;
    return state.m_best_header_sent && pindex == state.m_best_header_sent->GetAncestor(pindex->nHeight);
}
