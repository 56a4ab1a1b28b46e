// The knapsack solver: an exact match, the smallest larger group, or the best subset that a
// randomised approximation finds, whichever pays the target with the least left over.

#include <wallet/coinselection.h>
#include <wallet/coinselection_order.h>

#include <util/logging.h>
#include <util/moneystr.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wallet {
namespace {

constexpr int APPROXIMATION_REPETITIONS{1000};

/** The running state of one repetition of the approximation. */
struct SubsetRun {
    CAmount total{0};
    int weight{0};
    bool reached_target{false};
};

/**
 * Runs turns of one pass from `begin` until a turn reaches the target below `best`, and returns
 * that turn (or `n`), leaving the group out as every reaching turn does. The first pass takes
 * each group on one random bit, the second every group not yet taken. Each turn is computed
 * without data-dependent branches (half the draws would mispredict), with 16-bit flags (stores
 * through a char or an int could alias the generator's bit buffer), and the rare improvement is
 * handled by the caller: with no copy of the best inside, the pass's state stays in registers.
 */
template <bool FIRST_PASS>
size_t SubsetTurns(FastRandomContext& rng, const CAmount* amounts, const int* weights, uint16_t* included, size_t begin,
                   size_t n, CAmount target, int max_weight, CAmount best, SubsetRun& run)
{
    CAmount total{run.total};
    int weight{run.weight};
    unsigned reached{0};
    size_t i = begin;
    for (; i < n; ++i) {
        const unsigned take = FIRST_PASS ? static_cast<unsigned>(rng.randbool())
                                         : static_cast<unsigned>(included[i] == 0);
        const CAmount new_total = total + amounts[i];
        const int new_weight = weight + weights[i];
        // Reaching the target: note it and go on without this group, looking for a closer fit.
        const unsigned hit = take & static_cast<unsigned>(new_total >= target) &
                             static_cast<unsigned>(new_weight <= max_weight);
        reached |= hit;
        if (hit & static_cast<unsigned>(new_total < best)) [[unlikely]] break;
        const unsigned keep = take & ~hit;
        const CAmount mask = -static_cast<CAmount>(keep);
        total += amounts[i] & mask;
        weight += weights[i] & static_cast<int>(mask);
        included[i] |= static_cast<uint16_t>(keep); // a group taken in the first pass stays taken
    }
    run.total = total;
    run.weight = weight;
    run.reached_target |= reached != 0;
    return i;
}

/** One pass of one repetition; keeps every improvement on the best sum in `best_flags`. */
template <bool FIRST_PASS>
void SubsetPass(FastRandomContext& rng, const CAmount* amounts, const int* weights, uint16_t* included, size_t n,
                CAmount target, int max_weight, SubsetRun& run, CAmount& best_sum, std::vector<char>& best_flags)
{
    size_t i{0};
    while ((i = SubsetTurns<FIRST_PASS>(rng, amounts, weights, included, i, n, target, max_weight, best_sum, run)) <
           n) {
        best_sum = run.total + amounts[i];
        included[i] = 1;
        best_flags.assign(included, included + n);
        included[i] = 0;
        ++i;
    }
}

} // namespace

void ApproximateBestSubset(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total_lower,
                           CAmount target, std::vector<char>& best_flags, CAmount& best_sum, int max_selection_weight)
{
    const size_t n = groups.size();
    // The repetitions touch only amounts and weights: read them once, densely, rather than
    // striding through the group records 2,000 times.
    std::vector<CAmount> amounts(n);
    std::vector<int> weights(n);
    for (size_t i = 0; i < n; ++i) {
        amounts[i] = groups[i].GetSelectionAmount();
        weights[i] = groups[i].m_weight;
    }

    // Taking every group is the worst acceptable answer.
    best_flags.assign(n, 1);
    best_sum = total_lower;

    std::vector<uint16_t> included(n);
    for (int rep = 0; rep < APPROXIMATION_REPETITIONS && best_sum != target; ++rep) {
        std::fill(included.begin(), included.end(), 0);
        SubsetRun run;
        SubsetPass<true>(rng, amounts.data(), weights.data(), included.data(), n, target, max_selection_weight, run,
                         best_sum, best_flags);
        if (!run.reached_target) {
            SubsetPass<false>(rng, amounts.data(), weights.data(), included.data(), n, target, max_selection_weight,
                              run, best_sum, best_flags);
        }
    }
}

util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& groups, CAmount target_value,
                                             CAmount change_target, FastRandomContext& rng, int max_selection_weight)
{
    SelectionResult result(target_value, SelectionAlgorithm::KNAPSACK);
    bool max_weight_exceeded{false};
    std::optional<OutputGroup> lowest_larger;
    std::vector<OutputGroup> applicable_groups;
    CAmount total_lower{0};

    std::shuffle(groups.begin(), groups.end(), rng);

    for (const OutputGroup& group : groups) {
        const CAmount amount = group.GetSelectionAmount();
        if (group.m_weight > max_selection_weight) {
            max_weight_exceeded = true;
        } else if (amount == target_value) {
            result.AddInput(group);
            return result;
        } else if (amount < target_value + change_target) {
            applicable_groups.push_back(group);
            total_lower += amount;
        } else if (!lowest_larger || amount < lowest_larger->GetSelectionAmount()) {
            lowest_larger = group;
        }
    }

    if (total_lower == target_value) {
        for (const OutputGroup& group : applicable_groups) result.AddInput(group);
        if (result.GetWeight() <= max_selection_weight) return result;
        result.Clear();
    }

    if (total_lower < target_value) {
        if (!lowest_larger) return max_weight_exceeded ? ErrorMaxWeightExceeded() : util::Error{};
        result.AddInput(*lowest_larger);
        return result;
    }

    SortAmountThenWaste(applicable_groups);
    std::vector<char> best_flags;
    CAmount best_sum;
    ApproximateBestSubset(rng, applicable_groups, total_lower, target_value, best_flags, best_sum, max_selection_weight);
    if (best_sum != target_value && total_lower >= target_value + change_target) {
        // No exact fit: aim for one that also leaves a worthwhile change.
        ApproximateBestSubset(rng, applicable_groups, total_lower, target_value + change_target, best_flags, best_sum,
                              max_selection_weight);
    }

    if (lowest_larger &&
        ((best_sum != target_value && best_sum < target_value + change_target) ||
         lowest_larger->GetSelectionAmount() <= best_sum)) {
        result.AddInput(*lowest_larger);
    } else {
        for (size_t i = 0; i < applicable_groups.size(); ++i) {
            if (best_flags[i]) result.AddInput(applicable_groups[i]);
        }
        if (result.GetWeight() > max_selection_weight) {
            if (!lowest_larger) return ErrorMaxWeightExceeded();
            result.Clear();
            result.AddInput(*lowest_larger);
        }
        if (LogAcceptCategory(VLLog::LogFlags::SELECTCOINS, VLLog::Level::DEBUG)) {
            std::string subset{"Coin selection best subset: "};
            for (size_t i = 0; i < applicable_groups.size(); ++i) {
                if (best_flags[i]) subset += FormatCoinAmount(applicable_groups[i].m_value) + " ";
            }
            LogDebug(VLLog::LogFlags::SELECTCOINS, "%stotal %s\n", subset, FormatCoinAmount(best_sum));
        }
    }
    return result;
}

} // namespace wallet
