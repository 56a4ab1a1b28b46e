// Stand-ins for operations of the header, block-download and tip-event parts of the peer manager
// that transaction relay calls; each does the least its callers here need.

#include <net_processing_impl.h>

#include <util/scheduler.h>

// The real one first brings the peer's unknown announced block up to date.
void PeerManagerImpl::UpdateBlockAvailability(NodeId nodeid, const uint256& hash)
{
    NodeSyncState* state = State(nodeid);
    if (!state) return;
    const CBlockIndex* index = m_chainman.m_blockman.LookupBlockIndex(hash);
    if (index && index->nChainWork.Compare(arith_uint256{0}) > 0) {
        if (!state->m_best_known_block || index->nChainWork.Compare(state->m_best_known_block->nChainWork) >= 0) {
            state->m_best_known_block = index;
        }
    } else {
        state->m_last_unknown_block_hash = hash;
    }
}

// The real one sends at most one "getheaders" per peer every 120 seconds.
bool PeerManagerImpl::MaybeRequestHeaders(CNode& node, const CBlockLocator& locator, Peer& /*peer*/)
{
    Push(node, "getheaders", locator, uint256{});
    return true;
}

// The real one also keeps the recent-block caches of the tip events.
void PeerManagerImpl::ActiveTipChange(const CBlockIndex& /*new_tip*/, bool is_ibd)
{
    if (is_ibd) return;
    LOCK(m_tx_download_mutex);
    m_txdownloadman.ActiveTipChange();
}

// The real one also settles the block download state of the connected block.
void PeerManagerImpl::BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                                     const CBlockIndex* /*pindex*/)
{
    if (role == ChainstateRole::BACKGROUND) return;
    LOCK(m_tx_download_mutex);
    m_txdownloadman.BlockConnected(block);
}

void PeerManagerImpl::BlockDisconnected(const std::shared_ptr<const CBlock>& /*block*/, const CBlockIndex* /*pindex*/)
{
    LOCK(m_tx_download_mutex);
    m_txdownloadman.BlockDisconnected();
}

// The real one also runs the stale-tip check every 45 seconds.
void PeerManagerImpl::StartScheduledTasks(CScheduler& scheduler)
{
    const auto delay = std::chrono::minutes{10} + std::chrono::milliseconds{FastRandomContext{}.randrange(300'000)};
    scheduler.ScheduleAfterDelay([this, &scheduler] { ReattemptInitialBroadcast(scheduler); }, delay);
}
