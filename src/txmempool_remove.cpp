// Removal from the memory pool: the set primitive and the policies built on it (recursive
// removal, conflicts of a block, reorganisations, confirmation, expiry and trimming).

#include <txmempool.h>

#include <kernel/chain.h>
#include <node/validation_signals.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/time.h>

#include <algorithm>
#include <limits>

namespace {
CAmount SaturateAmount(__int128 value)
{
    return static_cast<CAmount>(std::clamp<__int128>(value, std::numeric_limits<CAmount>::min(),
                                                     std::numeric_limits<CAmount>::max()));
}

/** The package rate of an entry with its descendants: exact in 128 bits over the full size, so
 *  neither a large size nor a saturated fee total distorts it. */
CFeeRate DescendantPackageRate(const CTxMemPoolEntry& e)
{
    // Fees of 5000 over a size of 250 give 5000 * 1000 / 250 = 20000 per thousand.
    const int64_t size = e.GetSizeWithDescendants();
    if (size <= 0) return CFeeRate{0};
    return CFeeRate{SaturateAmount(__int128{e.GetModFeesWithDescendants()} * 1000 / size)};
}
} // namespace

// Takes the entries out of their relatives' totals and links while they're still in the pool. The
// order matters: the first two passes follow links that UnlinkFromChildren cuts in the last one.
void CTxMemPool::UpdateForRemoveFromMempool(const setEntries& entries_to_remove, bool update_descendants)
{
    // Needed only when descendants stay behind. If the set already contains every descendant,
    // their ancestor totals disappear with them and the walk would be wasted.
    if (update_descendants) {
        for (const txiter removed : entries_to_remove) {
            setEntries descendants;
            CollectDescendants(removed, descendants);
            // CollectDescendants includes its starting entry, whose own totals mustn't be reduced
            // by itself.
            descendants.erase(removed);
            const int64_t size = -removed->GetTxSize();
            const CAmount fee = -removed->GetModifiedFee();
            const int64_t sigops = -removed->GetSigOpCost();
            for (const txiter descendant : descendants) {
                mapTx.modify(descendant, [&](CTxMemPoolEntry& e) { e.UpdateAncestorState(size, fee, -1, sigops); });
            }
        }
    }
    for (const txiter removed : entries_to_remove) {
        // NoLimits matters here: a limit error would come back as an empty set, and the ancestors
        // would keep counting an entry that is gone.
        const setEntries ancestors = AssumeCalculateMemPoolAncestors("UpdateForRemoveFromMempool", *removed,
                                                                     Limits::NoLimits(), /*search_for_parents=*/false);
        AdjustAncestors(/*add=*/false, removed, ancestors);
    }
    // A separate loop, because unlinking one removed entry earlier could hide ancestors from
    // another that is still to be processed.
    for (const txiter removed : entries_to_remove) UnlinkFromChildren(removed);
}

// Pass update_descendants as false only if entries holds all descendants of its members. The
// iterators in entries mustn't be dereferenced after this returns.
void CTxMemPool::RemoveEntrySet(const setEntries& entries, bool update_descendants, MemPoolRemovalReason reason)
{
    UpdateForRemoveFromMempool(entries, update_descendants);
    for (const txiter it : entries) removeUnchecked(it, reason);
}

void CTxMemPool::removeRecursive(const CTransaction& tx, MemPoolRemovalReason reason)
{
    setEntries roots;
    if (const auto it = GetIter(tx.GetHash().ToUint256())) {
        roots.insert(*it);
    } else {
        // The transaction itself isn't in the pool, but entries spending its outputs may be, for
        // instance when it couldn't be added again after a reorganisation. Each of those becomes a
        // root.
        for (uint32_t i = 0; i < tx.vout.size(); ++i) {
            const auto spender = mapNextTx.find(COutPoint{tx.GetHash(), i});
            if (spender == mapNextTx.end()) continue;
            const auto nextit = mapTx.find(spender->second->GetHash().ToUint256());
            Assert(nextit != mapTx.end());
            roots.insert(nextit);
        }
    }
    setEntries to_remove;
    // All roots collect into one set, so a descendant they share is removed once.
    for (const txiter root : roots) CollectDescendants(root, to_remove);
    RemoveEntrySet(to_remove, /*update_descendants=*/false, reason);
}

void CTxMemPool::RemoveConflictsOf(const CTransaction& tx)
{
    for (const CTxIn& in : tx.vin) {
        const auto it = mapNextTx.find(in.prevout);
        if (it == mapNextTx.end()) continue;
        const CTransaction& conflict = *it->second;
        // The pool's copy of tx itself spends the same outpoints and is no conflict.
        if (conflict.GetHash() == tx.GetHash()) continue;
        ErasePrioritisation(conflict.GetHash().ToUint256());
        // The conflict's record in mapNextTx goes with it; keep the transaction alive meanwhile.
        const CTransactionRef keep = get(conflict.GetHash().ToUint256());
        removeRecursive(conflict, MemPoolRemovalReason::CONFLICT);
    }
}

// Collects first and removes afterwards, since erasing entries would disturb the iteration over
// mapTx. Descendants of a removed entry go too, even if the predicate accepts them.
void CTxMemPool::removeForReorg(CChain& chain, std::function<bool(txiter)> remove)
{
    setEntries to_remove;
    for (auto it = mapTx.begin(); it != mapTx.end(); ++it) {
        if (remove(it)) to_remove.insert(it);
    }
    setEntries with_descendants;
    for (const txiter it : to_remove) CollectDescendants(it, with_descendants);
    RemoveEntrySet(with_descendants, /*update_descendants=*/false, MemPoolRemovalReason::REORG);
    for (auto it = mapTx.begin(); it != mapTx.end(); ++it) {
        // The predicate must have removed, or given fresh lock points to, each entry whose
        // recorded block is no longer in chain; otherwise this assertion fails.
        Assert(TestLockPointValidity(chain, it->GetLockPoints()));
    }
}

// Moves the cached priority of entries that spend tx to the given height, and adjusts their
// in-chain input value: an output of 5000 adds 5000 when its block is connected and takes 5000
// away when it is disconnected. An entry spending two outputs is updated twice, once with each
// value.
void CTxMemPool::RefreshPrioritiesForBlock(const CTransaction& tx, uint32_t height, bool connected)
{
    LOCK(cs);
    // The spenders of tx's outputs sit together in mapNextTx, in output order: one search.
    for (auto spender = mapNextTx.lower_bound(COutPoint{tx.GetHash(), 0});
         spender != mapNextTx.end() && spender->first.hash == tx.GetHash(); ++spender) {
        const uint32_t n = spender->first.n;
        // Spenders come in rising output order, so after one index out of range no valid one can
        // follow.
        if (n >= tx.vout.size()) break;
        const auto it = mapTx.find(spender->second->GetHash().ToUint256());
        if (it == mapTx.end()) continue;
        const CAmount change = connected ? tx.vout[n].nValue : -tx.vout[n].nValue;
        mapTx.modify(it, [&](CTxMemPoolEntry& e) { e.UpdateCachedPriority(height, change); });
    }
}

// Handles the block's transactions in order. Spenders of each are refreshed first, then its pool
// copy or its conflicts are removed, and its prioritisation is dropped last.
void CTxMemPool::RemoveConfirmed(const std::vector<CTransactionRef>& vtx, uint32_t block_height)
{
    std::vector<RemovedMempoolTransactionInfo> removed;
    // With nothing in the pool and no prioritisations the loop has no work, but the signal and the
    // fee clock below still follow each block.
    if (!mapTx.empty() || !mapNextTx.empty() || !m_deltas.empty()) {
        removed.reserve(vtx.size());
        for (const CTransactionRef& tx : vtx) {
            RefreshPrioritiesForBlock(*tx, block_height, /*connected=*/true);
            const uint256 txid = tx->GetHash().ToUint256();
            bool spent_by_itself{false};
            if (const auto it = GetIter(txid)) {
                // Taken before the removal, while the entry can still be read.
                removed.push_back(RemovedMempoolTransactionInfo{(*it)->GetSharedTx(), (*it)->GetFee(), (*it)->GetTxSize(),
                                                                static_cast<int32_t>((*it)->GetHeight())});
                // Only the confirmed transaction leaves. Its children stay and have one ancestor
                // fewer, hence update_descendants is true.
                RemoveEntrySet(setEntries{*it}, /*update_descendants=*/true, MemPoolRemovalReason::BLOCK);
                // Same txid, same inputs: the pool entry was the only spender of every outpoint B
                // spends, so no conflict can remain. Skipping the search keeps a block's upkeep at
                // a few tree walks per transaction.
                spent_by_itself = true;
            }
            if (!spent_by_itself) RemoveConflictsOf(*tx);
            ErasePrioritisation(txid);
        }
    }
    if (m_opts.signals) m_opts.signals->MempoolTransactionsRemovedForBlock(removed, block_height);
    // Restarts the decay clock and allows decay: RollingMinFeeRate holds the fee steady after an
    // eviction raised it until a block has arrived.
    m_last_rolling_fee_update = GetTimeSeconds();
    m_block_since_last_fee_bump = true;
}

// Returns the number removed, including younger descendants of expired entries, which can't stay
// without their parents. An entry whose time equals the argument is kept.
int CTxMemPool::ExpireOlderThan(int64_t time)
{
    setEntries to_remove;
    const auto& by_time = mapTx.get<by_entry_time>();
    // The index is ordered by entry time, so the loop can stop at the first entry that is recent
    // enough.
    for (auto it = by_time.begin(); it != by_time.end() && it->GetTime() < time; ++it) {
        CollectDescendants(mapTx.project<0>(it), to_remove);
    }
    RemoveEntrySet(to_remove, /*update_descendants=*/false, MemPoolRemovalReason::EXPIRY);
    return static_cast<int>(to_remove.size());
}

// Evicts one package per round, an entry with all its descendants, until memory use is within
// sizelimit. The usage is measured again each time, and the indexes are read afresh because a
// removal changes the totals of the ancestors left behind.
void CTxMemPool::TrimToSize(size_t sizelimit, std::vector<COutPoint>* pvNoSpendsRemaining)
{
    if (mapTx.empty()) return;
    uint32_t removed_count{0};
    CFeeRate max_removed_rate{0};
    while (!mapTx.empty() && DynamicMemoryUsage() > sizelimit) {
        const txiter it = mapTx.project<0>(mapTx.get<by_descendant_feerate>().begin());
        // The new floor lies one relay increment above what was evicted, so the same package can't
        // return at its old rate: 20000 plus an increment of 1000 gives 21000.
        const CFeeRate removed_rate{SaturateAmount(__int128{DescendantPackageRate(*it).GetFeePerK()} +
                                                   m_opts.incremental_relay_feerate.GetFeePerK())};
        RaiseRollingMinimumFee(removed_rate);
        max_removed_rate = std::max(max_removed_rate, removed_rate);

        setEntries stage;
        CollectDescendants(it, stage);
        removed_count += static_cast<uint32_t>(stage.size());

        std::vector<CTransactionRef> txs;
        if (pvNoSpendsRemaining) {
            txs.reserve(stage.size());
            // Shared references keep the transactions alive past the removal, so their inputs can
            // be read below.
            for (const txiter removed : stage) txs.push_back(removed->GetSharedTx());
        }
        RemoveEntrySet(stage, /*update_descendants=*/false, MemPoolRemovalReason::SIZELIMIT);
        if (pvNoSpendsRemaining) {
            for (const CTransactionRef& tx : txs) {
                for (const CTxIn& in : tx->vin) {
                    // Checked after the whole package is gone. An outpoint created by a
                    // transaction still in the pool isn't reported.
                    if (exists(GenTxid::Txid(in.prevout.hash.ToUint256()))) continue;
                    pvNoSpendsRemaining->push_back(in.prevout);
                }
            }
        }
    }
    if (max_removed_rate > CFeeRate{0}) {
        LogDebug(VLLog::LogFlags::MEMPOOL, "Removed %u txn, rolling minimum fee bumped to %s\n", removed_count,
                 max_removed_rate.Format());
    }
}
