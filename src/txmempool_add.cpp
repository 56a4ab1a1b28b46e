// Adding entries to the memory pool and prioritising transactions.

#include <txmempool.h>

#include <util/check.h>
#include <util/logging.h>
#include <util/moneystr.h>

#include <cmath>

// Links a new entry into the pool and keeps the sums its relatives carry in step, both then and
// when a fee delta arrives later. The one-argument addNewTransaction finds the ancestors and hands
// them to the two-argument one, which records the spent outpoints, links the parents, then pushes
// the entry's totals up to its ancestors and theirs down to it. Parents must be linked before
// AdjustAncestors runs, since it reads them from the entry to register the child.
// PrioritiseTransaction spreads only a fee change, in both directions.
void CTxMemPool::AdjustAncestors(bool add, txiter entry, const setEntries& ancestors)
{
    const CTxMemPoolEntry::Parents parents = entry->GetMemPoolParentsConst();
    for (const CTxMemPoolEntry& parent : parents) UpdateChild(mapTx.iterator_to(parent), entry, add);
    const int64_t sign = add ? 1 : -1;
    const int64_t size = entry->GetTxSize() * sign;
    const CAmount fee = entry->GetModifiedFee() * sign;
    for (const txiter ancestor : ancestors) {
        mapTx.modify(ancestor, [&](CTxMemPoolEntry& e) { e.UpdateDescendantState(size, fee, sign); });
    }
}

void CTxMemPool::AddAncestorTotals(txiter entry, const setEntries& ancestors)
{
    int64_t size{0};
    CAmount fee{0};
    int64_t sigops{0};
    for (const txiter ancestor : ancestors) {
        size += ancestor->GetTxSize();
        fee = SaturatingFeeAdd(fee, ancestor->GetModifiedFee());
        sigops += ancestor->GetSigOpCost();
    }
    // The set leaves out the entry, which already counts itself: with two ancestors 2 is passed
    // here, and check() expects a stored count of 3.
    const auto count = static_cast<int64_t>(ancestors.size());
    mapTx.modify(entry, [&](CTxMemPoolEntry& e) { e.UpdateAncestorState(size, fee, count, sigops); });
}

void CTxMemPool::addNewTransaction(txiter entry)
{
    // Parents are searched for from the inputs, because the entry's parent links are only made by
    // UpdateParent in the overload called next.
    const setEntries ancestors =
        AssumeCalculateMemPoolAncestors("addNewTransaction", *entry, Limits::NoLimits(), /*search_for_parents=*/true);
    addNewTransaction(entry, ancestors);
}

void CTxMemPool::addNewTransaction(txiter entry, const setEntries& ancestors)
{
    const CTransaction& tx = entry->GetTx();
    // A second spender of an outpoint would keep the first one's record, and removing either
    // would then drop the other's: callers remove conflicts before adding.
    for (const CTxIn& in : tx.vin) Assume(!mapNextTx.count(in.prevout));

    cachedInnerUsage += entry->DynamicMemoryUsage();

    // A set, so two inputs spending outputs of the same transaction link that parent once.
    std::set<uint256> parent_txids;
    for (const CTxIn& in : tx.vin) {
        mapNextTx.emplace(in.prevout, &tx);
        parent_txids.insert(in.prevout.hash.ToUint256());
    }
    for (const txiter parent : FindEntryIters(parent_txids)) UpdateParent(entry, parent, true);

    AdjustAncestors(/*add=*/true, entry, ancestors);
    AddAncestorTotals(entry, ancestors);

    ++m_transactions_updated;
    totalTxSize += static_cast<uint64_t>(entry->GetTxSize());
    // The base fee, not the modified one, so a later fee delta leaves this total alone.
    m_total_fee += entry->GetFee();

    txns_randomized.push_back(entry->GetSharedTx());
    // Lets the entry find its own slot: after a push that makes the vector 6 long, the index is 5.
    entry->m_randomized_index = txns_randomized.size() - 1;

    for (const auto& [key, flags] : entry->GetSpkReuseKeys()) {
        auto& slots = m_spk_reuse_map[key];
        if (flags & SPK_REUSE_PAYS) slots.first = &tx;
        if (flags & SPK_REUSE_SPENDS) slots.second = &tx;
    }
}

// A txid outside the pool is accepted too: its sums are kept in m_deltas and only the entry
// updates are skipped. False means the delta was refused and nothing changed.
bool CTxMemPool::PrioritiseTransaction(const uint256& txid, double priority_delta, const CAmount& fee_delta)
{
    LOCK(cs);
    // A NaN or infinite priority has no place in block assembly's priority order (a NaN compares
    // neither below nor above anything), so such a delta, or one that would make the sum so, is
    // refused before it changes anything.
    const auto existing = m_deltas.find(txid);
    const double old_priority = existing == m_deltas.end() ? 0.0 : existing->second.first;
    if (!std::isfinite(priority_delta) || !std::isfinite(old_priority + priority_delta)) {
        LogInfo("PrioritiseTransaction: %s priority delta %f refused: not a finite number\n", txid.ToString(),
                priority_delta);
        return false;
    }
    auto& [priority_sum, fee_sum] = m_deltas[txid];
    priority_sum += priority_delta;
    fee_sum = SaturatingFeeAdd(fee_sum, fee_delta);

    const auto it = GetIter(txid);
    if (it) {
        mapTx.modify(*it, [&](CTxMemPoolEntry& e) { e.ApplyFeeDelta(fee_delta); });
        const setEntries ancestors =
            AssumeCalculateMemPoolAncestors("PrioritiseTransaction", **it, Limits::NoLimits(), /*search_for_parents=*/false);
        for (const txiter ancestor : ancestors) {
            mapTx.modify(ancestor, [&](CTxMemPoolEntry& e) { e.UpdateDescendantState(0, fee_delta, 0); });
        }
        setEntries descendants;
        CollectDescendants(*it, descendants);
        // The entry took its own change through ApplyFeeDelta; left in the set, it would get the
        // delta a second time.
        descendants.erase(*it);
        for (const txiter descendant : descendants) {
            mapTx.modify(descendant, [&](CTxMemPoolEntry& e) { e.UpdateAncestorState(0, fee_delta, 0, 0); });
        }
        ++m_transactions_updated;
    }

    const char* const not_in = it ? "" : "not ";
    // Deltas add up over calls, so +1000 followed by -1000 drops the record. The erase ends the
    // life of both references, so the log line after it uses neither.
    if (priority_sum == 0.0 && fee_sum == 0) {
        m_deltas.erase(txid);
        LogInfo("PrioritiseTransaction: %s (%sin mempool) delta cleared\n", txid.ToString(), not_in);
    } else {
        LogInfo("PrioritiseTransaction: %s (%sin mempool) priority += %f, fee += %s, new delta=%s\n", txid.ToString(),
                not_in, priority_delta, FormatCoinAmount(fee_delta), FormatCoinAmount(fee_sum));
    }
    return true;
}
