// Stand-ins for operations of the compact-block relay, in their least form, so that block
// download, announcements and serving build and run on their own.

#include <net_processing_impl.h>

#include <validation.h>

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
