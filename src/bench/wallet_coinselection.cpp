// The four coin selection searches over a pool of 10,000 groups of ML-DSA-44 coins with values
// spread log-uniformly from 10^4 to 10^8 zelts, each beside a naive peer written here: a
// recursive branch and bound that sums the remaining pool at every node, and a knapsack
// approximation that reallocates its flags every repetition and makes a full 64-bit draw per bit.

#include <wallet/coinselection.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace {
using namespace wallet;

// Times the wallet's coin selection searches on a generated pool and compares two of them with
// simple versions written here. MakePool draws from a deterministic generator, so a library search
// and its naive peer start from the same coins. The branch and bound pair uses a fee rate above
// the long-term rate, which switches on pruning by waste. The knapsack pair uses equal rates and
// even values, which an odd target can never match exactly.
constexpr size_t POOL_SIZE{10000};
/** Virtual size of a signed ML-DSA-44 single-key input (3,903 weight units). */
constexpr int MLDSA44_INPUT_BYTES{976};
// Comes to 2,388,000, room for 611 inputs of 3,903 weight units; 612 would need 2,388,636.
constexpr int MAX_SELECTION_WEIGHT{2392000 - 4000};
// Odd on purpose of the even pool: a sum of even amounts cannot equal it, nor TARGET +
// CHANGE_TARGET, which is 1,000,100,001.
constexpr CAmount TARGET{1000000001};
constexpr CAmount COST_OF_CHANGE{2000};
constexpr CAmount CHANGE_TARGET{100000};
constexpr size_t TOTAL_TRIES{100000};

/** The pool; `even` makes every selection amount even, so that an odd target has no exact subset. */
std::vector<OutputGroup> MakePool(CFeeRate feerate, CFeeRate long_term, bool even)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<OutputGroup> pool;
    pool.reserve(POOL_SIZE);
    for (size_t i = 0; i < POOL_SIZE; ++i) {
        // The top 53 bits of the draw, divided by 2^53, give a fraction from 0 up to but not
        // including 1, so the exponent lies in [4, 8). A fraction of 0.5 gives exponent 6 and a
        // coin of about 1,000,000.
        const double exponent = 4.0 + 4.0 * static_cast<double>(rng.rand64() >> 11) / static_cast<double>(uint64_t{1} << 53);
        CAmount value = static_cast<CAmount>(std::pow(10.0, exponent));
        // Clears the lowest bit, so 12,345 becomes 12,344.
        if (even) value &= ~CAmount{1};
        std::array<unsigned char, 32> id{};
        // The index in little-endian order makes each outpoint unique; coin 258 gets the bytes 2,
        // 1, 0, 0.
        for (int b = 0; b < 4; ++b) id[b] = static_cast<unsigned char>(i >> (8 * b));
        const COutPoint outpoint{Txid::FromUint256(uint256{id}), 0};
        auto coin = std::make_shared<COutput>(outpoint, CTxOut{value, CScript{}}, 6, MLDSA44_INPUT_BYTES, true, true,
                                              true, 0, true, feerate);
        OutputGroup group;
        group.m_long_term_feerate = long_term;
        group.Insert(coin, 0, 0);
        pool.push_back(std::move(group));
    }
    return pool;
}

// ---- Naive peers -----------------------------------------------------------------------------

/** Depth-first branch and bound by recursion, with the same pruning rules but the remaining
 *  value summed afresh at every node. */
class NaiveBnB
{
public:
    // Keeps a reference to the pool, which must outlive the search, and reads pool[0], so the pool
    // must not be empty.
    NaiveBnB(const std::vector<OutputGroup>& pool, CAmount target, CAmount cost_of_change, int max_weight)
        : m_pool{pool}, m_target{target}, m_cost_of_change{cost_of_change}, m_max_weight{max_weight}
    {
        // One group can stand for all because MakePool gives every coin the same size and rates.
        m_high = pool[0].m_fee > pool[0].m_long_term_fee;
    }

    // Good for one call per object, since the node count and the best result are not reset. An
    // empty m_best means no selection was found.
    std::optional<std::vector<size_t>> Run()
    {
        Visit(0, 0, 0, 0);
        if (m_best.empty()) return std::nullopt;
        return m_best;
    }

private:
    void Visit(size_t index, CAmount value, CAmount waste, int weight)
    {
        // Past the cap every call returns at once, so the recursion unwinds and Run() answers with
        // the best selection found so far.
        if (++m_nodes > TOTAL_TRIES) return;
        CAmount remaining{0};
        for (size_t i = index; i < m_pool.size(); ++i) remaining += m_pool[i].GetSelectionAmount();
        // Gives up a branch that cannot reach the target even with everything left, that exceeds
        // the target by more than the cost of change (above 1,000,002,001 here), or that already
        // wastes more than the best. The last test holds only at a high fee rate, where each
        // further input adds waste; at a low one, more inputs could still reduce it.
        if (value + remaining < m_target || value > m_target + m_cost_of_change || (m_high && waste > m_best_waste)) return;
        if (weight > m_max_weight) return;
        if (value >= m_target) {
            // The excess over the target counts as waste: a value of 1,000,000,501 with 97,600 of
            // input waste scores 98,100. On a tie the later selection replaces the earlier one.
            if (waste + value - m_target <= m_best_waste) {
                m_best_waste = waste + value - m_target;
                m_best = m_current;
            }
            return;
        }
        if (index == m_pool.size()) return;
        const OutputGroup& group = m_pool[index];
        m_current.push_back(index);
        Visit(index + 1, value + group.GetSelectionAmount(), waste + group.m_fee - group.m_long_term_fee,
              weight + group.m_weight);
        // Undone before the branch that leaves this group out, or m_best would list an index whose
        // value was never counted.
        m_current.pop_back();
        Visit(index + 1, value, waste, weight);
    }

    const std::vector<OutputGroup>& m_pool;
    CAmount m_target;
    CAmount m_cost_of_change;
    int m_max_weight;
    bool m_high;
    size_t m_nodes{0};
    // Starts at the largest amount so that the first selection found is accepted.
    CAmount m_best_waste{MAX_MONEY};
    std::vector<size_t> m_current;
    std::vector<size_t> m_best;
};

void NaiveApproximateBestSubset(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total_lower,
                                CAmount target, std::vector<bool>& best_flags, CAmount& best_sum, int max_weight)
{
    // Starts from taking every group, so `total_lower` must be the sum of `groups`; that is the
    // answer if no repetition finds a smaller sum.
    best_flags.assign(groups.size(), true);
    best_sum = total_lower;
    for (int rep = 0; rep < 1000 && best_sum != target; ++rep) {
        std::vector<bool> included(groups.size(), false);
        CAmount total{0};
        int weight{0};
        bool reached{false};
        for (int pass = 0; pass < 2 && !reached; ++pass) {
            for (size_t i = 0; i < groups.size(); ++i) {
                // The first pass takes each group on a coin flip; the second, run only if the
                // target was not reached, adds the groups left out.
                if (pass == 0 ? (rng.rand64() & 1) == 0 : included[i]) continue;
                total += groups[i].GetSelectionAmount();
                weight += groups[i].m_weight;
                included[i] = true;
                if (total >= target && weight <= max_weight) {
                    reached = true;
                    if (total < best_sum) {
                        best_sum = total;
                        best_flags = included;
                    }
                    // Takes the group out again and goes on, as a later, smaller one may land
                    // closer. With a target of 100 and a total of 90, a group of 30 records 120;
                    // back at 90, a group of 12 then records 102.
                    total -= groups[i].GetSelectionAmount();
                    weight -= groups[i].m_weight;
                    included[i] = false;
                }
            }
        }
    }
}

/** The knapsack's steps around the naive approximation (no exact match, no larger group here). */
CAmount NaiveKnapsack(std::vector<OutputGroup>& groups, CAmount target, CAmount change_target, FastRandomContext& rng,
                      int max_weight)
{
    // Reorders the caller's pool, so each benchmark round starts from the order the previous one
    // left.
    std::shuffle(groups.begin(), groups.end(), rng);
    std::vector<OutputGroup> applicable;
    CAmount total_lower{0};
    for (const OutputGroup& group : groups) {
        // Drops nothing for weight or size here unless the limits change: pool values stay below
        // 10^8, far under the bound of 1,000,100,001.
        if (group.m_weight > max_weight || group.GetSelectionAmount() >= target + change_target) continue;
        applicable.push_back(group);
        total_lower += group.GetSelectionAmount();
    }
    std::sort(applicable.begin(), applicable.end(), [](const OutputGroup& a, const OutputGroup& b) {
        if (a.GetSelectionAmount() != b.GetSelectionAmount()) return a.GetSelectionAmount() > b.GetSelectionAmount();
        return a.m_fee - a.m_long_term_fee < b.m_fee - b.m_long_term_fee;
    });
    std::vector<bool> flags;
    CAmount best{0};
    NaiveApproximateBestSubset(rng, applicable, total_lower, target, flags, best, max_weight);
    // Without an exact match the result leaves change, so the search runs again for a sum that
    // leaves at least `change_target`. Its result replaces the first one.
    if (best != target && total_lower >= target + change_target) {
        NaiveApproximateBestSubset(rng, applicable, total_lower, target + change_target, flags, best, max_weight);
    }
    return best;
}

// ---- Benchmarks ------------------------------------------------------------------------------

void BnB10k(benchmark::State& state)
{
    std::vector<OutputGroup> pool = MakePool(CFeeRate{2000}, CFeeRate{1000}, false);
    for (auto _ : state) {
        auto result = SelectCoinsBnB(pool, TARGET, COST_OF_CHANGE, MAX_SELECTION_WEIGHT);
        benchmark::DoNotOptimize(result);
    }
}

void BnB10kNaive(benchmark::State& state)
{
    std::vector<OutputGroup> pool = MakePool(CFeeRate{2000}, CFeeRate{1000}, false);
    // The same order the real search works in.
    static_cast<void>(SelectCoinsBnB(pool, TARGET, COST_OF_CHANGE, MAX_SELECTION_WEIGHT));
    for (auto _ : state) {
        // A new object each round, because node count and best result carry over within one.
        NaiveBnB search{pool, TARGET, COST_OF_CHANGE, MAX_SELECTION_WEIGHT};
        auto result = search.Run();
        benchmark::DoNotOptimize(result);
    }
}

void MinWeight10k(benchmark::State& state)
{
    std::vector<OutputGroup> pool = MakePool(CFeeRate{2000}, CFeeRate{1000}, false);
    bool completed{true};
    for (auto _ : state) {
        auto result = SelectCoinsMinWeight(pool, TARGET, CHANGE_TARGET, MAX_SELECTION_WEIGHT);
        // Keeps the flag of the last round that returned a result; with no result at all the
        // counter stays 1.
        if (result) completed = result->GetAlgoCompleted();
        benchmark::DoNotOptimize(result);
    }
    state.counters["completed"] = completed ? 1 : 0;
}

void SRD10k(benchmark::State& state)
{
    const std::vector<OutputGroup> pool = MakePool(CFeeRate{2000}, CFeeRate{1000}, false);
    // Lives outside the loop, so rounds draw different orders while a run with the same number of
    // rounds repeats exactly.
    FastRandomContext rng{/*deterministic=*/true};
    for (auto _ : state) {
        auto result = SelectCoinsSingleRandomDraw(pool, TARGET, 0, rng, MAX_SELECTION_WEIGHT);
        benchmark::DoNotOptimize(result);
    }
}

void Knapsack10k(benchmark::State& state)
{
    std::vector<OutputGroup> pool = MakePool(CFeeRate{1000}, CFeeRate{1000}, true);
    FastRandomContext rng{/*deterministic=*/true};
    for (auto _ : state) {
        auto result = KnapsackSolver(pool, TARGET, CHANGE_TARGET, rng, MAX_SELECTION_WEIGHT);
        benchmark::DoNotOptimize(result);
    }
}

void Knapsack10kNaive(benchmark::State& state)
{
    // Same rates, values and generator seed as in Knapsack10k, so both begin from equal input.
    std::vector<OutputGroup> pool = MakePool(CFeeRate{1000}, CFeeRate{1000}, true);
    FastRandomContext rng{/*deterministic=*/true};
    for (auto _ : state) {
        CAmount best = NaiveKnapsack(pool, TARGET, CHANGE_TARGET, rng, MAX_SELECTION_WEIGHT);
        benchmark::DoNotOptimize(best);
    }
}

} // namespace

// The benchmark filter is a regular expression, so asking for BnB10k also runs BnB10kNaive, and
// likewise for the knapsack pair.
BENCHMARK(BnB10k)->Name("CoinSelection/BnB10k")->Unit(benchmark::kMillisecond);
BENCHMARK(BnB10kNaive)->Name("CoinSelection/BnB10kNaive")->Unit(benchmark::kMillisecond);
BENCHMARK(MinWeight10k)->Name("CoinSelection/MinWeight10k")->Unit(benchmark::kMillisecond);
BENCHMARK(SRD10k)->Name("CoinSelection/SRD10k")->Unit(benchmark::kMillisecond);
BENCHMARK(Knapsack10k)->Name("CoinSelection/Knapsack10k")->Unit(benchmark::kMillisecond);
BENCHMARK(Knapsack10kNaive)->Name("CoinSelection/Knapsack10kNaive")->Unit(benchmark::kMillisecond);
