// Stand-ins for steps of the block download that the header processing calls; each says what
// the full one does.

#include <net_processing_impl.h>

#include <kernel/chain.h>
#include <kernel/chainparams.h>

namespace {
constexpr int64_t MAX_BLOCK_REQUEST_AGE{30 * 24 * 60 * 60};
} // namespace

// The full one also credits a pending announcement once its header is known.
void PeerManagerImpl::ProcessBlockAvailability(NodeId nodeid)
{
    NodeSyncState* state = State(nodeid);
    if (!state || state->m_last_unknown_block_hash.IsNull()) return;
    const CBlockIndex* entry = m_chainman.m_blockman.LookupBlockIndex(state->m_last_unknown_block_hash);
    if (entry && entry->nChainWork > 0) {
        if (!state->m_best_known_block || entry->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = entry;
        }
        state->m_last_unknown_block_hash.SetNull();
    }
}

// The full one keeps the peer's best known block from its announcements.
void PeerManagerImpl::UpdateBlockAvailability(NodeId nodeid, const uint256& hash)
{
    NodeSyncState* state = State(nodeid);
    if (!state) return;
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

// The full one requests the blocks of new headers near the tip from the same peer at once.
void PeerManagerImpl::HeadersDirectFetchBlocks(CNode&, const Peer&, const CBlockIndex&) {}

// The full one is the same rule, shared with the serving of "getdata".
bool PeerManagerImpl::BlockRequestAllowed(const CBlockIndex* pindex)
{
    if (m_chainman.ActiveChain().Contains(pindex)) return true;
    const CBlockIndex* best = m_chainman.m_best_header;
    return pindex->IsValid(BLOCK_VALID_SCRIPTS) && best &&
           static_cast<int64_t>(best->nTime) - static_cast<int64_t>(pindex->nTime) < MAX_BLOCK_REQUEST_AGE &&
           ProofEquivalentTime(*best, *pindex, *best, m_chainparams.GetConsensus()) < MAX_BLOCK_REQUEST_AGE;
}
