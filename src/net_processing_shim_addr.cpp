// Helpers that another part of the peer manager defines; these stand in until it is merged.

#include <net_processing_impl.h>

#include <kernel/chainparams.h>

// The real one guards every block request: blocks off the active chain only when fully validated
// and within 30 days (by time and by work) of the best header.
bool PeerManagerImpl::BlockRequestAllowed(const CBlockIndex* pindex)
{
    if (m_chainman.ActiveChain().Contains(pindex)) return true;
    constexpr int64_t STALE_RELAY_AGE_LIMIT{30 * 24 * 60 * 60};
    const CBlockIndex* best = m_chainman.m_best_header;
    return pindex->IsValid(BLOCK_VALID_SCRIPTS) && best != nullptr &&
           static_cast<int64_t>(best->nTime) - static_cast<int64_t>(pindex->nTime) < STALE_RELAY_AGE_LIMIT &&
           ProofEquivalentTime(*best, *pindex, *best, m_chainparams.GetConsensus()) < STALE_RELAY_AGE_LIMIT;
}
