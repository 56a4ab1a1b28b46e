// Re-linking pool transactions to transactions that came back from disconnected blocks.

#include <txmempool.h>

#include <util/check.h>

// Brings the totals up to date between update_it and the descendants that were in the pool before
// it. If B spends update_it and C spends B, both gain one ancestor and update_it gains two
// descendants. The child links of update_it must be set beforehand, because the walk follows them.
void CTxMemPool::AccountNewDescendants(txiter update_it, cacheMap& cached_descendants,
                                       const std::set<uint256>& exclude, std::set<uint256>& descendants_to_remove)
{
    setEntries work{};
    for (const CTxMemPoolEntry& child : update_it->GetMemPoolChildrenConst()) work.insert(mapTx.iterator_to(child));
    setEntries descendants;
    while (!work.empty()) {
        const txiter it = *work.begin();
        descendants.insert(it);
        work.erase(work.begin());
        for (const CTxMemPoolEntry& child : it->GetMemPoolChildrenConst()) {
            const txiter child_it = mapTx.iterator_to(child);
            if (const auto cached = cached_descendants.find(child_it); cached != cached_descendants.end()) {
                // A later re-added transaction already collected its descendants: reuse them.
                descendants.insert(cached->second.begin(), cached->second.end());
            } else if (!descendants.count(child_it)) {
                work.insert(child_it);
            }
        }
    }

    int64_t size{0};
    CAmount fee{0};
    int64_t count{0};
    const Limits& limits = m_opts.limits;
    for (const txiter it : descendants) {
        // Listed transactions are left out of the totals only. The walk above still passes through
        // them, so that older entries behind them are found.
        if (exclude.count(it->GetTx().GetHash().ToUint256())) continue;
        size += it->GetTxSize();
        fee = SaturatingFeeAdd(fee, it->GetModifiedFee());
        ++count;
        cached_descendants[update_it].insert(it);
        // The ancestor totals feed an index of mapTx, so they may only be changed through modify,
        // which puts the entry back in its right place.
        mapTx.modify(it, [&](CTxMemPoolEntry& e) {
            e.UpdateAncestorState(update_it->GetTxSize(), update_it->GetModifiedFee(), 1, update_it->GetSigOpCost());
        });
        if (static_cast<uint64_t>(it->GetCountWithAncestors()) > static_cast<uint64_t>(limits.ancestor_count) ||
            it->GetSizeWithAncestors() > limits.ancestor_size_vbytes) {
            // Only noted for now: removing here would invalidate iterators still held in
            // descendants and in the cache.
            descendants_to_remove.insert(it->GetTx().GetHash().ToUint256());
        }
    }
    mapTx.modify(update_it, [&](CTxMemPoolEntry& e) { e.UpdateDescendantState(size, fee, count); });
}

// hashes_to_update must name parents before their children, since the reverse walk relies on it
// for the cached sets.
void CTxMemPool::UpdateTransactionsFromBlock(const std::vector<uint256>& hashes_to_update)
{
    cacheMap cached_descendants;
    std::set<uint256> descendants_to_remove;
    const std::set<uint256> listed(hashes_to_update.begin(), hashes_to_update.end());

    // Later additions first, so that each earlier one finds their descendant sets cached.
    for (auto hash = hashes_to_update.rbegin(); hash != hashes_to_update.rend(); ++hash) {
        const auto it = GetIter(*hash);
        if (!it) continue;
        {
            // A child that spends several outputs appears once per output in mapNextTx. The fresh
            // epoch lets each child be linked once per re-added transaction.
            const Epoch::Guard guard{GetFreshEpoch()};
            // Outpoints sort by hash and then index, so index 0 is where this transaction's
            // spenders start, and the first other hash ends them.
            for (auto spender = mapNextTx.lower_bound(COutPoint{Txid::FromUint256(*hash), 0});
                 spender != mapNextTx.end() && spender->first.hash.ToUint256() == *hash; ++spender) {
                const auto childIter = mapTx.find(spender->second->GetHash().ToUint256());
                Assert(childIter != mapTx.end());
                // Marked visited even when listed: its own addition linked it already.
                if (!visited(childIter) && !listed.count(childIter->GetTx().GetHash().ToUint256())) {
                    // Both directions are linked before AccountNewDescendants reads them.
                    UpdateChild(*it, childIter, true);
                    UpdateParent(childIter, *it, true);
                }
            }
        }
        AccountNewDescendants(*it, cached_descendants, listed, descendants_to_remove);
    }

    for (const uint256& txid : descendants_to_remove) {
        // Looked up anew by txid, as an earlier recursive removal may have taken this one along.
        if (const auto it = FindEntryIter(txid)) removeRecursive((*it)->GetTx(), MemPoolRemovalReason::SIZELIMIT);
    }
}
