// The two depth-first branch-and-bound searches: the exact match without change (least waste)
// and the minimal-weight selection with change. Both walk the groups in decreasing amount,
// include a group before they try omitting it, prune what cannot beat the best selection so
// far, skip groups equivalent to one just left out, and give up after 100,000 tries.

#include <wallet/coinselection.h>
#include <wallet/coinselection_order.h>

#include <util/check.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace wallet {
namespace {

constexpr size_t TOTAL_TRIES{100000};

} // namespace

util::Result<SelectionResult> SelectCoinsBnB(std::vector<OutputGroup>& utxo_pool, CAmount selection_target,
                                             CAmount cost_of_change, int max_selection_weight)
{
    SelectionResult result(selection_target, SelectionAlgorithm::BNB);

    // The value of the groups not yet decided; kept up to date as the search moves, so that no
    // try has to sum over the rest of the pool.
    CAmount curr_available_value{0};
    for (const OutputGroup& utxo : utxo_pool) {
        Assert(utxo.GetSelectionAmount() > 0);
        curr_available_value += utxo.GetSelectionAmount();
    }
    if (curr_available_value < selection_target || utxo_pool.empty()) return util::Error{};

    SortAmountThenWaste(utxo_pool);

    // Below the long-term rate adding inputs lowers the waste, so a waste above the best can still
    // come down again and must not prune.
    const bool is_feerate_high = utxo_pool[0].m_fee > utxo_pool[0].m_long_term_fee;

    // The tries read only these four numbers of each group: read them once, densely.
    const size_t n = utxo_pool.size();
    std::vector<CAmount> amount(n), waste(n), fee(n);
    std::vector<int> weight(n);
    for (size_t i = 0; i < n; ++i) {
        amount[i] = utxo_pool[i].GetSelectionAmount();
        waste[i] = utxo_pool[i].m_fee - utxo_pool[i].m_long_term_fee;
        fee[i] = utxo_pool[i].m_fee;
        weight[i] = utxo_pool[i].m_weight;
    }

    CAmount curr_value{0};
    CAmount curr_waste{0};
    int curr_weight{0};
    std::vector<size_t> curr_selection;
    std::vector<size_t> best_selection;
    CAmount best_waste{MAX_MONEY};
    bool max_weight_exceeded{false};

    size_t utxo_pool_index{0};
    for (size_t curr_try = 0; curr_try < TOTAL_TRIES; ++curr_try, ++utxo_pool_index) {
        bool backtrack{false};
        if (curr_value + curr_available_value < selection_target || curr_value > selection_target + cost_of_change ||
            (is_feerate_high && curr_waste > best_waste)) {
            backtrack = true;
        } else if (curr_weight > max_selection_weight) {
            max_weight_exceeded = true;
            backtrack = true;
        } else if (curr_value >= selection_target) {
            // Everything above the target goes to the fee, so it counts as waste.
            const CAmount candidate_waste = curr_waste + (curr_value - selection_target);
            if (candidate_waste <= best_waste) {
                best_selection = curr_selection;
                best_waste = candidate_waste;
            }
            backtrack = true;
        }

        if (backtrack) {
            if (curr_selection.empty()) break; // the whole tree has been searched
            // Give back the groups passed over since the last included one, then leave that one out.
            for (--utxo_pool_index; utxo_pool_index > curr_selection.back(); --utxo_pool_index) {
                curr_available_value += amount[utxo_pool_index];
            }
            Assert(utxo_pool_index == curr_selection.back());
            curr_value -= amount[utxo_pool_index];
            curr_waste -= waste[utxo_pool_index];
            curr_weight -= weight[utxo_pool_index];
            curr_selection.pop_back();
        } else {
            // Moving forward never runs past the pool: with every group decided the available
            // value is 0, and a value below the target then backtracks above.
            const size_t i = utxo_pool_index;
            curr_available_value -= amount[i];
            // A group equal to the previous one, which was just left out, would only repeat the
            // subtree already searched without it.
            const bool equivalent_to_omitted = !curr_selection.empty() && curr_selection.back() != i - 1 &&
                                               amount[i] == amount[i - 1] && fee[i] == fee[i - 1];
            if (!equivalent_to_omitted) {
                curr_selection.push_back(i);
                curr_value += amount[i];
                curr_waste += waste[i];
                curr_weight += weight[i];
            }
        }
    }

    if (best_selection.empty()) {
        return max_weight_exceeded ? ErrorMaxWeightExceeded() : util::Error{};
    }
    for (const size_t i : best_selection) result.AddInput(utxo_pool[i]);
    result.RecalculateWaste(cost_of_change, cost_of_change, CAmount{0});
    Assert(best_waste == result.GetWaste());
    return result;
}

util::Result<SelectionResult> SelectCoinsMinWeight(std::vector<OutputGroup>& utxo_pool, CAmount selection_target,
                                                   CAmount change_target, int max_selection_weight)
{
    SortAmountThenWeight(utxo_pool);

    // For each index: the amount of all groups after it, and the lightest of them. Computed once,
    // so that the bounds of every try are constant time.
    const size_t n = utxo_pool.size();
    std::vector<CAmount> amount(n);
    std::vector<int> weight(n);
    std::vector<CAmount> lookahead(n);
    std::vector<int> min_tail_weight(n);
    CAmount total_available{0};
    int min_group_weight{std::numeric_limits<int>::max()};
    for (size_t i = n; i-- > 0;) {
        amount[i] = utxo_pool[i].GetSelectionAmount();
        weight[i] = utxo_pool[i].m_weight;
        lookahead[i] = total_available;
        min_tail_weight[i] = min_group_weight;
        total_available += amount[i];
        min_group_weight = std::min(min_group_weight, weight[i]);
    }

    const CAmount total_target = selection_target + change_target;
    if (total_available < total_target || n == 0) return util::Error{};

    SelectionResult result(selection_target, SelectionAlgorithm::CG);
    CAmount curr_amount{0};
    int curr_weight{0};
    CAmount best_amount{MAX_MONEY};
    // A selection of exactly the cap is still acceptable.
    int best_weight{max_selection_weight};
    std::vector<size_t> curr_selection;
    std::vector<size_t> best_selection;
    size_t next_utxo{0};
    size_t curr_try{0};
    bool max_weight_exceeded{false};

    const auto deselect_last = [&] {
        curr_amount -= amount[curr_selection.back()];
        curr_weight -= weight[curr_selection.back()];
        curr_selection.pop_back();
    };

    while (true) {
        // Include the next group.
        curr_amount += amount[next_utxo];
        curr_weight += weight[next_utxo];
        curr_selection.push_back(next_utxo);
        ++next_utxo;
        ++curr_try;
        const size_t tail = curr_selection.back();

        bool should_cut{false};
        bool should_shift{false};
        if (curr_amount + lookahead[tail] < total_target) {
            // Even every later group could not reach the target.
            should_cut = true;
        } else if (curr_weight > best_weight) {
            if (curr_weight > max_selection_weight) max_weight_exceeded = true;
            // When the tail is the lightest of what follows, no sibling can be lighter either.
            if (weight[tail] <= min_tail_weight[tail]) {
                should_cut = true;
            } else {
                should_shift = true;
            }
        } else if (curr_amount >= total_target) {
            if (curr_weight < best_weight || (curr_weight == best_weight && curr_amount < best_amount)) {
                best_selection = curr_selection;
                best_weight = curr_weight;
                best_amount = curr_amount;
            }
            should_shift = true;
        } else if (!best_selection.empty()) {
            // The missing amount needs at least this many more groups (none after the tail is
            // larger), each at least the lightest remaining weight.
            const CAmount missing = total_target - curr_amount;
            const CAmount tail_amount = amount[tail];
            const int64_t groups_needed = (missing + tail_amount - 1) / tail_amount;
            if (int64_t{curr_weight} + int64_t{min_tail_weight[tail]} * groups_needed > int64_t{best_weight}) {
                if (weight[tail] <= min_tail_weight[tail]) {
                    should_cut = true;
                } else {
                    should_shift = true;
                }
            }
        }

        if (curr_try >= TOTAL_TRIES) {
            result.SetAlgoCompleted(false);
            break;
        }
        if (next_utxo == n) should_cut = true;
        if (should_cut) {
            deselect_last();
            should_shift = true;
        }

        bool exhausted{false};
        while (should_shift) {
            if (curr_selection.empty()) {
                exhausted = true;
                break;
            }
            next_utxo = curr_selection.back() + 1;
            deselect_last();
            should_shift = false;
            // In this order a group equal in amount to one just left out is no lighter, so trying
            // it in its place cannot do better.
            while (amount[next_utxo - 1] == amount[next_utxo]) {
                if (next_utxo >= n - 1) {
                    should_shift = true;
                    break;
                }
                ++next_utxo;
            }
        }
        if (exhausted) {
            result.SetAlgoCompleted(true);
            break;
        }
    }

    result.SetSelectionsEvaluated(curr_try);
    if (best_selection.empty()) {
        return max_weight_exceeded ? ErrorMaxWeightExceeded() : util::Error{};
    }
    for (const size_t i : best_selection) result.AddInput(utxo_pool[i]);
    return result;
}

} // namespace wallet
