// The memory pool's consistency check: everything kept incrementally, recomputed from scratch.

#include <txmempool.h>

#include <coins/coins.h>
#include <consensus/validation.h>
#include <kernel/tx_verify.h>
#include <policy/coin_age_priority.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/random.h>

#include <algorithm>
#include <cmath>

// Replays the pool, parents first, on a scratch coin view over the chain tip and asserts that the
// stored links, sums and totals match what the transactions themselves give. Each entry has its
// inputs looked up, its relatives rebuilt and its sums recomputed, and is then applied to the
// scratch view so that its children can find their coins. A second pass over mapNextTx looks from
// the spend records back to the entries, and the pool-wide totals are compared last. A mismatch
// ends in a failed assertion, not a return value.
void CTxMemPool::check(const CCoinsViewCache& active_coins_tip, int64_t spendheight) const
{
    LOCK(cs);
    if (m_opts.check_ratio == 0) return;
    // A ratio of 1 checks on every call and 20 on about one call in twenty; 0 has to return
    // earlier, as there is no number below it to draw.
    if (FastRandomContext{}.randrange(m_opts.check_ratio) != 0) return;

    LogDebug(VLLog::LogFlags::MEMPOOL, "Checking mempool with %u transactions and %u inputs\n",
             static_cast<uint32_t>(mapTx.size()), static_cast<uint32_t>(mapNextTx.size()));

    uint64_t checkTotal{0};
    CAmount check_total_fee{0};
    uint64_t innerUsage{0};
    int64_t prev_ancestor_count{0};
    // Only read through the layer above it; the cast satisfies the layering interface.
    CCoinsViewCache mempoolDuplicate{const_cast<CCoinsViewCache*>(&active_coins_tip)};
    const auto comp = [](const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) {
        return a.GetTx().GetHash() == b.GetTx().GetHash();
    };
    const int32_t height = static_cast<int32_t>(spendheight);

    // A child's inputs exist in the scratch view only after its parent was applied, so this order
    // matters. A parent has fewer ancestors than its child, which is why the counts may not fall
    // from one entry to the next.
    for (const txiter it : EntriesByDepthAndFeerate()) {
        const CTransaction& tx = it->GetTx();
        checkTotal += static_cast<uint64_t>(it->GetTxSize());

        const uint64_t modified_size = CalculateModifiedSize(tx, static_cast<uint32_t>(it->GetTxSize()));
        const double freshPriority =
            PriorityFromInputValue(modified_size, GetTransactionPriority(tx, active_coins_tip, height).coin_age);
        const double priDiff = std::abs(it->PriorityAtHeight(height) - freshPriority);
        // The tolerance is relative plus an absolute 1: a fresh priority of 1,000,000 allows a
        // difference just under 101, while one of 0 still allows less than 1.
        Assert(priDiff < .0001 * freshPriority + 1);

        check_total_fee += it->GetFee();
        innerUsage += it->DynamicMemoryUsage() +
                      64 * (it->GetMemPoolParentsConst().size() + it->GetMemPoolChildrenConst().size());

        CTxMemPoolEntry::Parents setParentCheck;
        for (const CTxIn& txin : tx.vin) {
            if (const auto parent = GetIter(txin.prevout.hash.ToUint256())) {
                const CTransaction& tx2 = (*parent)->GetTx();
                Assert(tx2.vout.size() > txin.prevout.n && !tx2.vout[txin.prevout.n].IsNull());
                setParentCheck.insert(**parent);
            }
            // Fails as well if an earlier entry spent the same coin, since each entry's inputs are
            // spent in this view below.
            Assert(mempoolDuplicate.HaveCoin(txin.prevout));
            const auto it3 = mapNextTx.find(txin.prevout);
            Assert(it3 != mapNextTx.end());
            Assert(it3->first == txin.prevout);
            Assert(it3->second == &tx);
        }
        // Sizes are compared first because std::equal, given only the start of the second range,
        // would read past the end of a shorter one.
        Assert(setParentCheck.size() == it->GetMemPoolParentsConst().size());
        Assert(std::equal(setParentCheck.begin(), setParentCheck.end(), it->GetMemPoolParentsConst().begin(), comp));

        // Searches from the inputs instead of relying on the stored parent links.
        const setEntries ancestors =
            AssumeCalculateMemPoolAncestors("check", *it, Limits::NoLimits(), /*search_for_parents=*/true);
        const int64_t nCountCheck = static_cast<int64_t>(ancestors.size()) + 1;
        int64_t nSizeCheck = it->GetTxSize();
        CAmount nFeesCheck = it->GetModifiedFee();
        int64_t nSigOpCheck = it->GetSigOpCost();
        for (const txiter ancestor : ancestors) {
            nSizeCheck += ancestor->GetTxSize();
            nFeesCheck = SaturatingFeeAdd(nFeesCheck, ancestor->GetModifiedFee());
            nSigOpCheck += ancestor->GetSigOpCost();
        }
        Assert(it->GetCountWithAncestors() == nCountCheck);
        Assert(it->GetSizeWithAncestors() == nSizeCheck);
        Assert(it->GetSigOpCostWithAncestors() == nSigOpCheck);
        Assert(it->GetModFeesWithAncestors() == nFeesCheck);
        Assert(prev_ancestor_count <= it->GetCountWithAncestors());
        prev_ancestor_count = it->GetCountWithAncestors();

        CTxMemPoolEntry::Children setChildrenCheck;
        int64_t child_sizes{0};
        // Outpoints sort by hash and then index, so the spends of this transaction's outputs lie
        // side by side starting at index 0.
        for (auto spender = mapNextTx.lower_bound(COutPoint{tx.GetHash(), 0});
             spender != mapNextTx.end() && spender->first.hash == tx.GetHash(); ++spender) {
            const auto childit = mapTx.find(spender->second->GetHash().ToUint256());
            Assert(childit != mapTx.end());
            // A child spending two of the outputs is met twice but its size is added once.
            if (setChildrenCheck.insert(*childit).second) child_sizes += childit->GetTxSize();
        }
        Assert(setChildrenCheck.size() == it->GetMemPoolChildrenConst().size());
        Assert(std::equal(setChildrenCheck.begin(), setChildrenCheck.end(), it->GetMemPoolChildrenConst().begin(), comp));
        // Only a lower bound, as direct children alone are summed: sizes of 200, child 150 and
        // grandchild 100 store 450 against 350 here.
        Assert(it->GetSizeWithDescendants() >= child_sizes + it->GetTxSize());

        Assert(!tx.IsCoinBase());
        TxValidationState dummy_state;
        CAmount txfee{0};
        // Needs the input coins still present, so it comes before they are spent.
        Assert(Consensus::CheckTxInputs(tx, dummy_state, mempoolDuplicate, height, txfee, CheckTxInputsRules::None));
        for (const CTxIn& txin : tx.vin) mempoolDuplicate.SpendOutput(txin.prevout);
        AddTransactionOutputsToCache(mempoolDuplicate, tx, MEMPOOL_HEIGHT);
    }
    // The loop above proves that each input has a record; this one catches a record left behind by
    // a transaction that is gone, or one pointing at another copy of it.
    for (const auto& [outpoint, spender] : mapNextTx) {
        const auto it2 = mapTx.find(spender->GetHash().ToUint256());
        Assert(it2 != mapTx.end());
        const CTransaction& tx = it2->GetTx();
        Assert(&tx == spender);
    }
    Assert(totalTxSize == checkTotal);
    Assert(m_total_fee == check_total_fee);
    Assert(innerUsage == cachedInnerUsage);
}
