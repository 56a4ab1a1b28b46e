// The knapsack solver: an exact match, the smallest larger group, or the best subset that a
// randomised approximation finds, whichever pays the target with the least left over.

#include <wallet/coinselection.h>
#include <wallet/coinselection_order.h>

#include <util/logging.h>
#include <util/moneystr.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wallet {
namespace {

constexpr int APPROXIMATION_REPETITIONS{1000};

constexpr size_t WORD_BITS{64};

/** The groups as the repetitions read them: amounts and weights densely, once. */
struct SubsetPool {
    std::vector<CAmount> amounts;
    std::vector<int> weights;
    size_t n{0};
    //! Words of a bit set with one bit per group.
    size_t words{0};
    //! Length of the leading run of groups whose amounts do not increase (all of them in knapsack
    //! order); only there can the groups a turn cannot change be skipped by a search.
    size_t ordered{0};
    //! The heaviest group's weight (0 without groups).
    int64_t max_group_weight{0};
};

/** The running state of one repetition. */
struct SubsetRun {
    CAmount total{0};
    int weight{0};
    bool reached_target{false};
};

/** The best subset found so far, as bits. */
struct SubsetBest {
    CAmount sum{0};
    std::vector<uint64_t> bits;
};

bool TestBit(const uint64_t* bits, size_t i) { return (bits[i / WORD_BITS] >> (i % WORD_BITS)) & 1; }

/** The first set bit in [from, to), or `to`. */
size_t NextSetBit(const uint64_t* bits, size_t from, size_t to)
{
    if (from >= to) return to;
    size_t word = from / WORD_BITS;
    uint64_t rest = bits[word] & (~uint64_t{0} << (from % WORD_BITS));
    while (rest == 0) {
        if (++word * WORD_BITS >= to) return to;
        rest = bits[word];
    }
    return std::min(to, word * WORD_BITS + static_cast<size_t>(std::countr_zero(rest)));
}

/** The first index in [from, end) whose amount is below `bound`, or `end`; the amounts there do
 *  not increase. Galloping: the answer is usually a few groups on. */
size_t FirstBelow(const CAmount* amounts, size_t from, size_t end, CAmount bound)
{
    size_t low = from, step = 1;
    while (low + step < end && amounts[low + step - 1] >= bound) {
        low += step;
        step *= 2;
    }
    const CAmount* found = std::partition_point(amounts + low, amounts + std::min(end, low + step),
                                                [bound](CAmount a) { return a >= bound; });
    return static_cast<size_t>(found - amounts);
}

/** Taking group i: reaching the target within the cap notes it, keeps an improvement and leaves the
 *  group out again; otherwise the group stays in. */
void Turn(const SubsetPool& pool, size_t i, CAmount target, int max_weight, SubsetRun& run, uint64_t* included,
          SubsetBest& best)
{
    const CAmount new_total = run.total + pool.amounts[i];
    const int new_weight = run.weight + pool.weights[i];
    if (new_total >= target && new_weight <= max_weight) {
        run.reached_target = true;
        if (new_total < best.sum) {
            best.sum = new_total;
            std::copy(included, included + pool.words, best.bits.begin());
            best.bits[i / WORD_BITS] |= uint64_t{1} << (i % WORD_BITS);
        }
        return;
    }
    run.total = new_total;
    run.weight = new_weight;
    included[i / WORD_BITS] |= uint64_t{1} << (i % WORD_BITS);
}

/**
 * One pass of one repetition over the groups whose bit is set in `take`, with the result of
 * taking them one by one in order. Most turns change nothing: while no group can break the
 * weight cap, a group whose amount brings the total to the larger of best sum and target reaches
 * the target without improving on the best, and is left out again. In the ordered run those
 * groups come first, so a search finds the next group that can change anything, and only those
 * turns are taken; the rest only note that the target was reached.
 */
void SubsetPass(const SubsetPool& pool, const uint64_t* take, uint64_t* included, CAmount target, int max_weight,
                SubsetRun& run, SubsetBest& best)
{
    size_t i{0};
    while (i < pool.ordered && run.weight + pool.max_group_weight <= max_weight) {
        const CAmount bound = std::max(best.sum, target) - run.total;
        const size_t first_change = FirstBelow(pool.amounts.data(), i, pool.ordered, bound);
        if (!run.reached_target && NextSetBit(take, i, first_change) < first_change) run.reached_target = true;
        i = NextSetBit(take, first_change, pool.ordered);
        if (i == pool.ordered) break;
        Turn(pool, i, target, max_weight, run, included, best);
        ++i;
    }
    for (i = NextSetBit(take, i, pool.n); i < pool.n; i = NextSetBit(take, i + 1, pool.n)) {
        Turn(pool, i, target, max_weight, run, included, best);
    }
}

} // namespace

void ApproximateBestSubset(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total_lower,
                           CAmount target, std::vector<char>& best_flags, CAmount& best_sum, int max_selection_weight)
{
    SubsetPool pool;
    pool.n = groups.size();
    pool.words = (pool.n + WORD_BITS - 1) / WORD_BITS;
    pool.amounts.resize(pool.n);
    pool.weights.resize(pool.n);
    for (size_t i = 0; i < pool.n; ++i) {
        pool.amounts[i] = groups[i].GetSelectionAmount();
        pool.weights[i] = groups[i].m_weight;
        pool.max_group_weight = i == 0 ? pool.weights[i] : std::max<int64_t>(pool.max_group_weight, pool.weights[i]);
    }
    pool.ordered = pool.n == 0 ? 0 : 1;
    while (pool.ordered < pool.n && pool.amounts[pool.ordered] <= pool.amounts[pool.ordered - 1]) ++pool.ordered;

    // Taking every group is the worst acceptable answer.
    const size_t tail_bits = pool.n % WORD_BITS;
    const uint64_t last_word_mask = tail_bits == 0 ? ~uint64_t{0} : (uint64_t{1} << tail_bits) - 1;
    SubsetBest best{total_lower, std::vector<uint64_t>(pool.words, ~uint64_t{0})};
    if (pool.words > 0) best.bits.back() &= last_word_mask;

    std::vector<uint64_t> included(pool.words), take(pool.words);
    for (int rep = 0; rep < APPROXIMATION_REPETITIONS && best.sum != target; ++rep) {
        std::fill(included.begin(), included.end(), 0);
        SubsetRun run;
        // One random bit per group, drawn in group order.
        for (size_t w = 0; w < pool.words; ++w) {
            take[w] = rng.randbools(static_cast<int>(std::min(WORD_BITS, pool.n - w * WORD_BITS)));
        }
        SubsetPass(pool, take.data(), included.data(), target, max_selection_weight, run, best);
        if (!run.reached_target) {
            // Every group not yet taken, as the included flags stand when the pass starts.
            for (size_t w = 0; w < pool.words; ++w) take[w] = ~included[w];
            if (pool.words > 0) take.back() &= last_word_mask;
            SubsetPass(pool, take.data(), included.data(), target, max_selection_weight, run, best);
        }
    }

    best_sum = best.sum;
    best_flags.resize(pool.n);
    for (size_t i = 0; i < pool.n; ++i) best_flags[i] = TestBit(best.bits.data(), i) ? 1 : 0;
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
