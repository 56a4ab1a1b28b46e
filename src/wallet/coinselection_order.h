#ifndef HALMIRET_WALLET_COINSELECTION_ORDER_H
#define HALMIRET_WALLET_COINSELECTION_ORDER_H

// The two orders in which the searches walk their groups. Both put larger selection amounts
// first, so that a search reaches its target with few groups and can bound what the rest adds.
// Internal to the coin selection files.

#include <wallet/coinselection.h>

namespace wallet {

/** Larger amount first; at equal amounts the group that costs less to spend now than later
 *  (branch and bound, knapsack). */
inline bool AmountThenWaste(const OutputGroup& a, const OutputGroup& b)
{
    if (a.GetSelectionAmount() != b.GetSelectionAmount()) return a.GetSelectionAmount() > b.GetSelectionAmount();
    return a.m_fee - a.m_long_term_fee < b.m_fee - b.m_long_term_fee;
}

/** Larger amount first; at equal amounts the lighter group (minimal weight). */
inline bool AmountThenWeight(const OutputGroup& a, const OutputGroup& b)
{
    if (a.GetSelectionAmount() != b.GetSelectionAmount()) return a.GetSelectionAmount() > b.GetSelectionAmount();
    return a.m_weight < b.m_weight;
}

} // namespace wallet

#endif
