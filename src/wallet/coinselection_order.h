#ifndef HALMIRET_WALLET_COINSELECTION_ORDER_H
#define HALMIRET_WALLET_COINSELECTION_ORDER_H

// The two orders in which the searches walk their groups. Both put larger selection amounts
// first, so that a search reaches its target with few groups and can bound what the rest adds;
// they differ in how they break ties. The sorts are unstable: groups equal on both keys keep no
// defined relative order. Internal to the coin selection files.

#include <wallet/coinselection.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace wallet {

/**
 * Sorts by decreasing selection amount, then by increasing `tie_key(group)`. The keys are
 * computed once per group and sorted on their own, so that the comparisons neither call into
 * the groups nor move them; the groups are moved once, into their final places.
 */
template <typename TieKey>
void SortByAmountThen(std::vector<OutputGroup>& groups, TieKey tie_key)
{
    struct Key {
        CAmount amount;
        CAmount tie;
        uint32_t index;
    };
    std::vector<Key> keys;
    keys.reserve(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        keys.push_back({groups[i].GetSelectionAmount(), tie_key(groups[i]), static_cast<uint32_t>(i)});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return a.amount != b.amount ? a.amount > b.amount : a.tie < b.tie;
    });
    std::vector<OutputGroup> sorted;
    sorted.reserve(groups.size());
    for (const Key& key : keys) sorted.push_back(std::move(groups[key.index]));
    groups = std::move(sorted);
}

/** At equal amounts the group that costs less to spend now than later first (branch and bound,
 *  knapsack). */
inline void SortAmountThenWaste(std::vector<OutputGroup>& groups)
{
    SortByAmountThen(groups, [](const OutputGroup& g) { return g.m_fee - g.m_long_term_fee; });
}

/** At equal amounts the lighter group first (minimal weight). */
inline void SortAmountThenWeight(std::vector<OutputGroup>& groups)
{
    SortByAmountThen(groups, [](const OutputGroup& g) { return CAmount{g.m_weight}; });
}

} // namespace wallet

#endif
