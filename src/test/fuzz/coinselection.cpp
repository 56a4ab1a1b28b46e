// libFuzzer target: the input describes a pool of coin groups (values, input sizes, fee rates,
// the subtract-fee flag), a target, a change target and a weight cap, and runs all four coin
// selection searches on it. Besides crashes, assertions and sanitizer reports, every success must
// cover its goal, stay within the cap and hold only coins of the pool, and every failure must be
// either the weight message or empty.
#include <test/fuzz/fuzz.h>

#include <wallet/coinselection.h>


#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {
using namespace wallet;

const std::string& WeightMessage()
{
    static const std::string text = util::ErrorString(ErrorMaxWeightExceeded()).original;
    return text;
}

/** What the searches counted: output values when the fee comes from the recipients. */
CAmount Amount(const SelectionResult& result, bool subtract_fee)
{
    return subtract_fee ? result.GetSelectedValue() : result.GetSelectedEffectiveValue();
}

void CheckResult(const util::Result<SelectionResult>& result, const std::set<const COutput*>& pool_coins, CAmount goal,
                 int cap, bool subtract_fee)
{
    if (!result) {
        const std::string text = util::ErrorString(result).original;
        Check(text.empty() || text == WeightMessage());
        return;
    }
    Check(!result->GetInputSet().empty());
    Check(Amount(*result, subtract_fee) >= goal);
    Check(result->GetWeight() <= cap);
    for (const auto& coin : result->GetInputSet()) Check(pool_coins.contains(coin.get()));
}

} // namespace

FUZZ_TARGET(coinselection)
{
    FuzzInput in{buffer};
    // Bounded so that no sum of a pool overflows: real pools hold at most the money supply.
    constexpr CAmount MAX_VALUE{CAmount{1} << 40};
    const CFeeRate feerate{static_cast<CAmount>(in.Bits(2))};
    const CFeeRate long_term{static_cast<CAmount>(in.Bits(2))};
    const bool subtract_fee = in.Byte() & 1;
    const CAmount target = 1 + static_cast<CAmount>(in.Bits(5) % MAX_VALUE);
    const CAmount change = static_cast<CAmount>(in.Bits(3));
    const int cap = static_cast<int>(in.Bits(3));
    FastRandomContext rng{/*deterministic=*/true};

    std::vector<OutputGroup> mixed;
    std::vector<OutputGroup> positive;
    std::set<const COutput*> pool_coins;
    uint32_t next_id{0};
    while (!in.Empty() && mixed.size() < 200) {
        OutputGroup group;
        group.m_long_term_feerate = long_term;
        group.m_subtract_fee_outputs = subtract_fee;
        const int coins = 1 + in.Byte() % 3;
        for (int c = 0; c < coins; ++c) {
            const CAmount value = static_cast<CAmount>(in.Bits(5) % MAX_VALUE);
            // -1 marks a coin whose size cannot be estimated.
            const int bytes = static_cast<int>(in.Bits(2) % 20000) - 1;
            COutPoint outpoint;
            outpoint.n = next_id++;
            auto coin = std::make_shared<COutput>(outpoint, CTxOut{value, CScript{}}, 1, bytes, true, true, true, 0, true,
                                                  feerate);
            pool_coins.insert(coin.get());
            group.Insert(coin, 0, 0);
        }
        if (group.GetSelectionAmount() > 0) positive.push_back(group);
        mixed.push_back(std::move(group));
    }

    {
        std::vector<OutputGroup> pool = positive;
        const auto result = SelectCoinsBnB(pool, target, change, cap);
        CheckResult(result, pool_coins, target, cap, subtract_fee);
        if (result) Check(Amount(*result, subtract_fee) <= target + change);
    }
    {
        std::vector<OutputGroup> pool = positive;
        CheckResult(SelectCoinsMinWeight(pool, target, change, cap), pool_coins, target + change, cap, subtract_fee);
    }
    CheckResult(SelectCoinsSingleRandomDraw(positive, target, change, rng, cap), pool_coins, target + CHANGE_LOWER + change,
                cap, subtract_fee);
    {
        std::vector<OutputGroup> pool = mixed;
        CheckResult(KnapsackSolver(pool, target, change, rng, cap), pool_coins, target, cap, subtract_fee);
    }
    return;
}
