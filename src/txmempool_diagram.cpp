// Replacement fee-rate diagrams and clusters of the memory pool.

#include <txmempool.h>

#include <policy/cluster_limit.h>
#include <util/feefrac.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <functional>

namespace {
// Uses the modified fee, so fee deltas set through PrioritiseTransaction count in the diagrams.
FeeFrac Individual(const CTxMemPoolEntry& e)
{
    return FeeFrac{e.GetModifiedFee(), FeeFracSizeFromVsize(e.GetTxSize())};
}

void SortBestFirst(std::vector<FeeFrac>& chunks)
{
    std::sort(chunks.begin(), chunks.end(), std::greater{});
}
} // namespace

// Returns nothing when each entry stands alone or in a pair of one parent and one child, otherwise
// a message for the first entry that does not. Counts include the entry itself, hence the limit of
// 2 and the minus one in the messages.
std::optional<std::string> CTxMemPool::CheckClusterShape(const setEntries& entries) const
{
    for (const txiter it : entries) {
        const std::string txid = it->GetTx().GetHash().ToUint256().GetHex();
        const int64_t ancestors = it->GetCountWithAncestors();
        const int64_t descendants = it->GetCountWithDescendants();
        if (ancestors > 2) return tinyformat::FormatToString("%s has %u ancestors, max 1 allowed", txid, ancestors - 1);
        if (descendants > 2) return tinyformat::FormatToString("%s has %u descendants, max 1 allowed", txid, descendants - 1);
        if (ancestors > 1 && descendants > 1) {
            return tinyformat::FormatToString("%s has both ancestor and descendant, exceeding cluster limit of 2", txid);
        }
        // The entry's own counts can't show a second parent: with two parents and one child, each
        // parent has 2 descendants and 1 ancestor, but the child has 3 ancestors.
        if (descendants == 2) {
            const CTxMemPoolEntry& child = *it->GetMemPoolChildrenConst().begin();
            if (child.GetCountWithAncestors() > 2) {
                return tinyformat::FormatToString("%s is not the only parent of child %s", txid,
                                                  child.GetTx().GetHash().ToUint256().GetHex());
            }
        } else if (ancestors == 2) {
            const CTxMemPoolEntry& parent = *it->GetMemPoolParentsConst().begin();
            if (parent.GetCountWithDescendants() > 2) {
                return tinyformat::FormatToString("%s is not the only child of parent %s", txid,
                                                  parent.GetTx().GetHash().ToUint256().GetHex());
            }
        }
    }
    return std::nullopt;
}

util::Result<std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>>>
CTxMemPool::BuildReplacementFeerateDiagrams(const StagedChanges& changes) const
{
    LOCK(cs);
    AssertLockHeld(changes.m_pool->cs);
    FeeFrac replacement;
    // The staged transactions are merged into a single chunk: 1000 over 200 and 500 over 100
    // become 1500 over 300.
    for (const txiter staged : changes.m_staged_order) replacement += Individual(*staged);

    // Must come first: the code below handles only singles and pairs, and looks at no more than
    // one parent.
    if (const auto violation = CheckClusterShape(changes.m_removals)) {
        return util::Error{Untranslated(*violation)};
    }

    std::vector<FeeFrac> old_chunks;
    for (const txiter removed : changes.m_removals) {
        // A removed parent is counted with its removed child.
        if (removed->GetCountWithDescendants() >= 2) continue;
        const FeeFrac individual = Individual(*removed);
        if (removed->GetCountWithAncestors() < 2) {
            old_chunks.push_back(individual);
            continue;
        }
        const FeeFrac package{removed->GetModFeesWithAncestors(), FeeFracSizeFromVsize(removed->GetSizeWithAncestors())};
        // With parent 100 and child 900, both of size 100, the child's rate of 9 beats the
        // package's 5 and they form one chunk of 1000 over 200. With the fees swapped the child
        // has 1 against 5, so the parent, found by subtraction, and the child stay separate.
        if (FeeRateCompare(individual, package) > 0) {
            // The child pays for its parent: one chunk.
            old_chunks.push_back(package);
        } else {
            old_chunks.push_back(package - individual);
            old_chunks.push_back(individual);
        }
    }
    SortBestFirst(old_chunks);

    std::vector<FeeFrac> new_chunks;
    for (const txiter removed : changes.m_removals) {
        const auto& parents = removed->GetMemPoolParentsConst();
        if (parents.empty()) continue;
        const txiter parent = mapTx.iterator_to(parents.begin()->get());
        // A parent that stays was counted in the old chunks through its child's ancestor totals,
        // so it returns here on its own. A parent that is removed too must not.
        if (!changes.m_removals.count(parent)) new_chunks.push_back(Individual(*parent));
    }
    new_chunks.push_back(replacement);
    SortBestFirst(new_chunks);
    return std::pair{std::move(old_chunks), std::move(new_chunks)};
}

// Gathers the given entries and whatever is connected to them through parents or children, walking
// breadth first with the result vector as its own queue. Empty means either that no txid was found
// or that the limit was passed.
std::vector<CTxMemPool::txiter> CTxMemPool::CollectClusters(const std::vector<uint256>& txids) const
{
    std::vector<txiter> clustered = FindEntryIterVector(txids);
    if (clustered.empty()) return {};
    const Epoch::Guard guard{GetFreshEpoch()};
    for (const txiter it : clustered) visited(it);
    // Goes by index because push_back may reallocate the vector and invalidate iterators into it.
    for (size_t i = 0; i < clustered.size(); ++i) {
        // A push makes the loop run again, so the last entries added are tested too and no result
        // exceeds the limit.
        if (clustered.size() > MAX_PRICED_CLUSTER) return {};
        const txiter entry = clustered[i];
        for (const CTxMemPoolEntry& parent : entry->GetMemPoolParentsConst()) {
            const txiter parent_it = mapTx.iterator_to(parent);
            if (!visited(parent_it)) clustered.push_back(parent_it);
        }
        for (const CTxMemPoolEntry& child : entry->GetMemPoolChildrenConst()) {
            const txiter child_it = mapTx.iterator_to(child);
            if (!visited(child_it)) clustered.push_back(child_it);
        }
    }
    return clustered;
}
