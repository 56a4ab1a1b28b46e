// Stand-ins for operations of the header synchronisation, compact-block relay and transaction
// relay, in their least form, so that block download, announcements and serving build and run
// on their own.

#include <net_processing_impl.h>

#include <util/scheduler.h>
#include <validation.h>

// The real one belongs to header synchronisation; this is its rule in full.
arith_uint256 PeerManagerImpl::HeaderWorkThreshold()
{
    LOCK(cs_main);
    arith_uint256 near_tip{0};
    if (const CBlockIndex* tip = m_chainman.ActiveChain().Tip()) {
        const arith_uint256 recent = GetBlockWork(*tip) * uint32_t{144};
        near_tip = tip->nChainWork - std::min(recent, tip->nChainWork);
    }
    return std::max(near_tip, m_chainman.MinimumChainWork());
}

// The real one skips the request while one to this peer is outstanding.
bool PeerManagerImpl::MaybeRequestHeaders(CNode& node, const CBlockLocator& locator, Peer& /*peer*/)
{
    Push(node, "getheaders", locator, uint256{});
    return true;
}

// The real one sends the block as "cmpctblock"; without the compact-block codec the header goes
// out alone, and the peer fetches the block.
void PeerManagerImpl::PushCompactBlockAnnouncement(CNode& node, const CBlockIndex& block)
{
    PushHeaders(node, {block.GetBlockHeader()});
}

// The real one answers with "cmpctblock"; without the codec the whole block goes out.
void PeerManagerImpl::PushCompactBlock(CNode& node, const CBlock& block)
{
    Push(node, "block", WithTxParams<CBlock>{TX_WITH_WITNESS, block});
}

// The real one asks the peer for high-bandwidth compact-block announcements.
void PeerManagerImpl::MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId /*nodeid*/) {}

// The real one rebroadcasts our own unconfirmed transactions and schedules its next run.
void PeerManagerImpl::ReattemptInitialBroadcast(CScheduler& /*scheduler*/) {}
