// Coin selection: the records and their waste, the change target, and the four searches. The two
// branch-and-bound searches are checked against exhaustive search over small random pools; the
// randomised ones against the invariants every caller relies on.

#include <wallet/coinselection.h>
#include <wallet/coinselection_order.h>

#include <test/util/index_node.h>
#include <util/check.h>
#include <util/logging.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
using namespace wallet;

// Expected text when a search fails because of the weight cap. Failures for other reasons carry an
// empty message, so comparing against this string tells the two kinds apart.
const std::string WEIGHT_MESSAGE{"The inputs size exceeds the maximum weight. Please try sending a smaller amount or "
                                 "manually consolidating your wallet's UTXOs"};

/** Makes coins with distinct outpoints, and groups of them. */
class CoinMaker
{
public:
    // With the defaults both rates are equal, so a coin's fee now equals its long-term fee and its
    // input waste is zero. Tests about waste pass two different rates.
    explicit CoinMaker(CFeeRate feerate = CFeeRate{1000}, CFeeRate long_term = CFeeRate{1000})
        : m_feerate{feerate}, m_long_term{long_term}
    {
    }

    // Each call makes a new coin object under a fresh id. Identity matters here because selections
    // compare coins by object and not by outpoint.
    std::shared_ptr<COutput> Coin(CAmount value, int input_bytes, int depth = 6, bool from_me = true)
    {
        std::array<unsigned char, 32> bytes{};
        const uint32_t id = m_next++;
        // The counter goes into the first four bytes of the transaction id, lowest byte first, and
        // is also the output index. Outpoints therefore stay distinct for as long as the counter
        // does not wrap.
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(id >> (8 * i));
        const COutPoint outpoint{Txid::FromUint256(uint256{bytes}), id};
        return std::make_shared<COutput>(outpoint, CTxOut{value, CScript{}}, depth, input_bytes, /*spendable=*/true,
                                         /*solvable=*/true, /*safe=*/true, /*time=*/0, from_me, m_feerate);
    }

    // The ancestor and descendant counts are passed with every inserted coin, not once for the
    // group. Two coins with counts 2 and 3 give 4 ancestors, a sum, but 3 descendants, the
    // largest.
    OutputGroup Group(const std::vector<std::shared_ptr<COutput>>& coins, bool subtract_fee_outputs = false,
                      size_t ancestors = 0, size_t descendants = 0)
    {
        OutputGroup group;
        // Both settings go in before the first insertion, because inserting a coin works out its
        // long-term fee and needs the rate by then.
        group.m_long_term_feerate = m_long_term;
        group.m_subtract_fee_outputs = subtract_fee_outputs;
        for (const auto& coin : coins) group.Insert(coin, ancestors, descendants);
        return group;
    }

    /** A one-coin group whose effective value is `amount` at this maker's fee rate. */
    OutputGroup Single(CAmount amount, int input_bytes = 100)
    {
        // The fee is added to the coin's value so that it cancels out again. At 2,000 per kvB, an
        // amount of 50,000 with 100 bytes makes a coin of 50,200, whose effective value is 50,000.
        // A negative size means an unknown size; it must skip the cast, which would turn it into a
        // huge unsigned number.
        const CAmount fee = input_bytes < 0 ? 0 : m_feerate.FeeForSize(static_cast<uint32_t>(input_bytes));
        return Group({Coin(amount + fee, input_bytes)});
    }

private:
    CFeeRate m_feerate;
    CFeeRate m_long_term;
    // The next coin id, shared by all coins of this maker and advanced by each call to Coin.
    uint32_t m_next{1};
};

/** Every coin object of a pool. */
std::set<const COutput*> PoolCoins(const std::vector<OutputGroup>& pool)
{
    // Holds raw pointers, so the set is valid only while the pool's groups, or copies of them,
    // keep the coins alive. Copies of a group share its coin objects and give the same set.
    std::set<const COutput*> coins;
    for (const auto& group : pool) {
        for (const auto& coin : group.m_outputs) coins.insert(coin.get());
    }
    return coins;
}

// Returns the untranslated text, so comparisons do not depend on a language setting.
std::string ErrorText(const util::Result<SelectionResult>& result) { return util::ErrorString(result).original; }

// ---- Records ---------------------------------------------------------------------------------

TEST(CoinSelectionRecords, CoinAndGroupAccounting)
{
    // At these rates 100 bytes cost 200 now and 50 in the long term, which is where the fee
    // figures below come from.
    CoinMaker maker{CFeeRate{2000}, CFeeRate{500}};
    const auto sized = maker.Coin(10000, 100, /*depth=*/3, /*from_me=*/true);
    EXPECT_EQ(sized->GetFee(), 200);
    EXPECT_EQ(sized->GetEffectiveValue(), 9800);

    // A coin whose size cannot be estimated costs nothing, weighs nothing and still counts.
    const auto unsized = maker.Coin(5000, -1, /*depth=*/1, /*from_me=*/false);
    EXPECT_EQ(unsized->GetFee(), 0);

    // Puts a sized and an unsized coin together to show how each total is formed: values, fees and
    // weights add up, while depth takes the smaller of 3 and 1. The group counts as ours only if
    // both coins do.
    const OutputGroup group = maker.Group({sized, unsized}, false, /*ancestors=*/2, /*descendants=*/3);
    EXPECT_EQ(sized->long_term_fee, 50); // written into the shared coin
    EXPECT_EQ(unsized->long_term_fee, 0);
    EXPECT_EQ(group.m_value, 15000);
    // 9,800 from the sized coin plus the full 5,000 of the unsized one, which pays no fee.
    EXPECT_EQ(group.m_effective_value, 14800);
    EXPECT_EQ(group.m_fee, 200);
    EXPECT_EQ(group.m_long_term_fee, 50);
    // Four weight units per input byte: 100 bytes give 400, and the unsized coin adds nothing.
    EXPECT_EQ(group.m_weight, 400);
    EXPECT_EQ(group.m_depth, 1);
    EXPECT_FALSE(group.m_from_me);
    EXPECT_EQ(group.m_ancestors, 4u);
    EXPECT_EQ(group.m_descendants, 3u);
    EXPECT_EQ(group.GetSelectionAmount(), 14800);
    // When recipients pay the fee, selection counts the raw value of 10,000 instead of the
    // effective 9,800.
    EXPECT_EQ(maker.Group({sized}, /*subtract_fee_outputs=*/true).GetSelectionAmount(), 10000);

    EXPECT_EQ(OutputGroup{}.m_depth, 999);

    // A coin made without a fee rate has neither fee nor effective value.
    const COutput bare{sized->outpoint, sized->txout, 0, 100, true, true, true, 0, false};
    EXPECT_FALSE(bare.fee.has_value());
    EXPECT_FALSE(bare.effective_value.has_value());

    // Works on a copy, because the original coin is shared with the groups above and is printed
    // further down with its first values.
    COutput bumped = *sized;
    bumped.ApplyBumpFee(300);
    EXPECT_EQ(bumped.ancestor_bump_fees, 300);
    // The bump fee is added to the input fee, 200 + 300, and the effective value falls by the same
    // 300.
    EXPECT_EQ(bumped.GetFee(), 500);
    EXPECT_EQ(bumped.GetEffectiveValue(), 9500);

    // The text holds the transaction id, the output index, the depth of 3 and the value in whole
    // coins: 10,000 of 100,000,000 units is 0.0001.
    EXPECT_EQ(sized->ToString(), "COutput(" + sized->outpoint.hash.GetHex() + ", " + std::to_string(sized->outpoint.n) +
                                     ", 3) [0.0001]");
}

TEST(CoinSelectionRecords, InvariantsAreAssertions)
{
    // While this object lives, a failed assertion surfaces as an exception, which lets
    // EXPECT_THROW observe it. It has to be created before the first failing call.
    AssertionsThrowForTesting scope;
    CoinMaker maker;
    const auto coin = maker.Coin(1000, 10);
    const COutput bare{coin->outpoint, coin->txout, 0, 100, true, true, true, 0, false};
    EXPECT_THROW(bare.GetFee(), NonFatalCheckError);
    EXPECT_THROW(bare.GetEffectiveValue(), NonFatalCheckError);
    COutput copy = *coin;
    EXPECT_THROW(copy.ApplyBumpFee(-1), NonFatalCheckError);

    SelectionResult result(1000, SelectionAlgorithm::BNB);
    // Waste has no value until RecalculateWaste has run, and reading it earlier is an error rather
    // than zero. The comparison two lines on fails for the same reason, since it orders results by
    // waste.
    EXPECT_THROW(result.GetWaste(), NonFatalCheckError);
    EXPECT_THROW(result.RecalculateWaste(0, 0, 0), NonFatalCheckError); // no inputs
    EXPECT_THROW(static_cast<void>(result < result), NonFatalCheckError);
    // The value 5 lies outside the five named algorithms, so the name lookup has no answer for it.
    EXPECT_THROW(GetAlgorithmName(static_cast<SelectionAlgorithm>(5)), NonFatalCheckError);

    // BnB takes only positive groups.
    std::vector<OutputGroup> pool{maker.Single(0)};
    EXPECT_THROW(static_cast<void>(SelectCoinsBnB(pool, 1, 0, 1000)), NonFatalCheckError);
}

TEST(CoinSelectionRecords, EligibilityAndPush)
{
    // The fee rates play no part in this test: eligibility looks at depth, ownership and the two
    // counts, and the pushes below look at the sign of the amount.
    CoinMaker maker;
    struct Case {
        int depth;
        bool from_me;
        size_t ancestors;
        size_t descendants;
        bool eligible;
    };
    // Own coins need one confirmation and coins from others six. The limits are inclusive, which
    // the rows at 4 ancestors and 5 descendants pin down.
    const EligibilityFilter filter{.min_depth_from_me = 1, .min_depth_from_others = 6, .max_ancestors = 4,
                                   .max_descendants = 5};
    const Case cases[]{
        {1, true, 0, 0, true},   // depth exactly the minimum
        {0, true, 0, 0, false},
        {5, false, 0, 0, false}, // others need six
        {6, false, 0, 0, true},
        {6, true, 4, 5, true},   // at both count limits
        {6, true, 5, 0, false},  // one ancestor too many
        {6, true, 0, 6, false},
    };
    for (const Case& c : cases) {
        // A one-coin group takes over the coin's depth, ownership and counts unchanged, so each
        // row tests the filter and not the way a group combines coins.
        const OutputGroup group = maker.Group({maker.Coin(10000, 100, c.depth, c.from_me)}, false, c.ancestors, c.descendants);
        EXPECT_EQ(group.EligibleForSpending(filter), c.eligible) << c.depth << " " << c.from_me << " " << c.ancestors;
    }

    // Filters compare field by field in declaration order. Here the first four are equal and the
    // final flag decides; in the next line the first field decides, 0 against 1, although the
    // later fields are larger on the left.
    EXPECT_LT((EligibilityFilter{1, 6, 0, 0, false}), (EligibilityFilter{1, 6, 0, 0, true}));
    EXPECT_LT((EligibilityFilter{0, 9, 9, 9, true}), (EligibilityFilter{1, 0, 0, 0, false}));

    OutputGroupsByType by_type;
    by_type.Push(OutputGroup{}, OutputType::BECH32, true, true); // no coins: ignored
    EXPECT_TRUE(by_type.m_by_type.empty());
    // A push with both flags set files the group under its own type and also under the totals in
    // m_all, in the positive and the mixed list alike.
    by_type.Push(maker.Single(500), OutputType::BECH32, true, true);
    by_type.Push(maker.Single(0), OutputType::MLDSA87, true, true);   // zero: mixed only
    by_type.Push(maker.Single(-50), OutputType::MLDSA87, true, true); // negative: mixed only
    // This amount is positive, but the first flag is off, so it goes to the mixed list alone. That
    // is why the positive list of this type stays empty below.
    by_type.Push(maker.Single(700), OutputType::MLDSA87, false, true);
    EXPECT_EQ(by_type.m_by_type[OutputType::BECH32].m_positive.size(), 1u);
    EXPECT_EQ(by_type.m_by_type[OutputType::MLDSA87].m_positive.size(), 0u);
    EXPECT_EQ(by_type.m_by_type[OutputType::MLDSA87].m_mixed.size(), 3u);
    // One positive entry from the 500 group, and four mixed ones from the 500, 0, -50 and 700
    // groups. The empty group left no trace.
    EXPECT_EQ(by_type.m_all.m_positive.size(), 1u);
    EXPECT_EQ(by_type.m_all.m_mixed.size(), 4u);
}

TEST(CoinSelectionRecords, WasteChangeAndOrder)
{
    // Effective rate 2,000 and long-term 1,000 per kvB: a 100-byte coin costs 200 now, 100 later.
    CoinMaker maker{CFeeRate{2000}, CFeeRate{1000}};
    // One row of the waste table. change_fee is taken out of the change amount, while change_cost
    // is what the waste is charged when change is made; the two must not be swapped.
    struct Case {
        const char* name;
        std::vector<CAmount> values;
        bool subtract_fee;
        CAmount target;
        CAmount discount;
        CAmount min_viable_change;
        CAmount change_fee;
        CAmount change_cost;
        CAmount change;
        CAmount waste;
    };
    // Change is the excess minus the change fee, dropped to 0 if below the viable minimum. With
    // effective inputs of 14,600 and a target of 13,301, the excess is 1,299 and 999 would remain,
    // under 1,000, so the whole excess becomes waste. A target of 13,300 leaves exactly 1,000,
    // which is kept, and the waste takes the cost of 800 instead.
    const Case cases[]{
        // Effective values 9,800 + 4,800; each input wastes 100.
        {"exact target, no change", {10000, 5000}, false, 14600, 0, 1000, 300, 800, 0, 200},
        {"small excess goes to the fee", {10000, 5000}, false, 14000, 0, 1000, 300, 800, 0, 200 + 600},
        {"change pays its cost instead", {10000, 5000}, false, 10000, 0, 1000, 300, 800, 4300, 200 + 800},
        {"change just below viable", {10000, 5000}, false, 13301, 0, 1000, 300, 800, 0, 200 + 1299},
        {"change exactly viable", {10000, 5000}, false, 13300, 0, 1000, 300, 800, 1000, 200 + 800},
        // With the fee taken from the recipients, output values count and the change fee is ignored.
        {"subtract fee: change from values", {10000, 5000}, true, 10000, 0, 1000, 300, 800, 5000, 200 + 800},
        {"subtract fee: excess from values", {10000, 5000}, true, 14500, 0, 1000, 300, 800, 0, 200 + 500},
        // A discount is subtracted from the input waste and cancels in the excess term.
        {"discount", {10000, 5000}, false, 14600, 50, 1000, 300, 800, 0, 150 + 50},
    };
    for (const Case& c : cases) {
        std::vector<std::shared_ptr<COutput>> coins;
        for (const CAmount v : c.values) coins.push_back(maker.Coin(v, 100));
        SelectionResult result(c.target, SelectionAlgorithm::BNB);
        result.AddInput(maker.Group(coins, c.subtract_fee));
        // The discount must be in place before the change and the waste are worked out, as it
        // enters both. In the last row it lowers the input waste from 200 to 150 and raises the
        // excess from 0 to 50.
        result.SetBumpFeeDiscount(c.discount);
        // Takes the change fee as its second argument, whereas RecalculateWaste takes the change
        // cost second and the change fee third.
        EXPECT_EQ(result.GetChange(c.min_viable_change, c.change_fee), c.change) << c.name;
        result.RecalculateWaste(c.min_viable_change, c.change_cost, c.change_fee);
        EXPECT_EQ(result.GetWaste(), c.waste) << c.name;
        // Two inputs of 100 bytes at four weight units per byte. Neither the discount nor the fee
        // flag affects weight.
        EXPECT_EQ(result.GetWeight(), 800) << c.name;
    }

    // Lower waste is less; at equal waste more inputs is less; equal both ways is equivalent.
    const auto make = [&](std::vector<CAmount> values, CAmount target) {
        SelectionResult result(target, SelectionAlgorithm::KNAPSACK);
        for (const CAmount v : values) result.AddInput(maker.Group({maker.Coin(v, 100)}));
        // A minimum viable change of 1,000,000 is out of reach for these small coins, so no change
        // is made and whatever exceeds the target counts as waste.
        result.RecalculateWaste(1000000, 0, 0);
        return result;
    };
    // The coin of 10,200 pays a fee of 200 and so meets the target exactly, leaving just the 100
    // of input waste.
    const SelectionResult one = make({10200}, 10000);        // waste 100
    const SelectionResult two = make({5200, 5200}, 10000);   // waste 200
    const SelectionResult two_b = make({5300, 5100}, 10000); // waste 200
    // Effective value 10,100: the extra 100 brings the waste to 200, level with the two-input
    // results, so the input count has to break the tie.
    const SelectionResult one_b = make({10300}, 10000);      // waste 100 + 100 excess
    EXPECT_TRUE(one < two);
    EXPECT_FALSE(two < one);
    // Waste is 200 on both sides; two inputs beat one.
    EXPECT_TRUE(two < one_b);
    EXPECT_FALSE(one_b < two);
    // Checked in both directions, because equivalence under an ordering means that neither side is
    // less than the other.
    EXPECT_FALSE(two < two_b);
    EXPECT_FALSE(two_b < two);
}

TEST(CoinSelectionRecords, InputsMergeAndNames)
{
    CoinMaker maker;
    const auto a = maker.Coin(1000, 10);
    const auto b = maker.Coin(2000, -1);

    SelectionResult manual(500, SelectionAlgorithm::MANUAL);
    // Adds loose coins without a group, so the fee flag has to be given here. The unsized coin
    // adds its value but no weight: 10 bytes make 40.
    manual.AddInputs({a, b}, /*subtract_fee_outputs=*/true);
    EXPECT_EQ(manual.GetWeight(), 40);
    EXPECT_EQ(manual.GetSelectedValue(), 3000);

    SelectionResult found(700, SelectionAlgorithm::SRD);
    const auto c = maker.Coin(3000, 25);
    found.AddInput(maker.Group({c}));
    // Merging adds targets and weights, 500 + 700 and 40 + 100, and unites the inputs. A MANUAL
    // result takes over the algorithm of the other one, so preselected coins end up labelled by
    // the search that completed them.
    manual.Merge(found);
    EXPECT_EQ(manual.GetAlgo(), SelectionAlgorithm::SRD);
    EXPECT_EQ(manual.GetTarget(), 1200);
    EXPECT_EQ(manual.GetWeight(), 140);
    EXPECT_EQ(manual.GetInputSet().size(), 3u);

    // A result that is not MANUAL keeps its algorithm.
    SelectionResult bnb(100, SelectionAlgorithm::BNB);
    bnb.Merge(SelectionResult(100, SelectionAlgorithm::KNAPSACK));
    EXPECT_EQ(bnb.GetAlgo(), SelectionAlgorithm::BNB);

    // The same coin object twice is a bug; another object with the same outpoint is another coin.
    SelectionResult twice(100, SelectionAlgorithm::BNB);
    twice.AddInput(maker.Group({a}));
    try {
        twice.AddInput(maker.Group({a}));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // Searching backwards from position 0 can only match at the start, so this tests for a
        // prefix. The rest of the message may vary.
        EXPECT_EQ(std::string{e.what()}.rfind("Internal bug detected: Shared UTXOs among selection results\n", 0), 0u)
            << e.what();
    }
    // Copies the coin into a new object with the same outpoint. The set of inputs compares
    // pointers, so it accepts the copy, and the size of 2 also shows that the refused insertion
    // added nothing.
    const auto a_again = std::make_shared<COutput>(*a);
    twice.AddInput(maker.Group({a_again}));
    EXPECT_EQ(twice.GetInputSet().size(), 2u);

    // Clearing drops the inputs and their weight but keeps the target, so the result can be filled
    // again for the same payment.
    twice.Clear();
    EXPECT_TRUE(twice.GetInputSet().empty());
    EXPECT_EQ(twice.GetWeight(), 0);
    EXPECT_EQ(twice.GetTarget(), 100);

    const auto shuffled = manual.GetShuffledInputVector();
    // Compared as a set, since the order of the shuffled vector is deliberately left open.
    EXPECT_EQ(std::set<std::shared_ptr<COutput>>(shuffled.begin(), shuffled.end()), manual.GetInputSet());

    const std::pair<SelectionAlgorithm, const char*> names[]{
        {SelectionAlgorithm::BNB, "bnb"}, {SelectionAlgorithm::KNAPSACK, "knapsack"}, {SelectionAlgorithm::SRD, "srd"},
        {SelectionAlgorithm::CG, "cg"},   {SelectionAlgorithm::MANUAL, "manual"},
    };
    for (const auto& [algo, name] : names) EXPECT_EQ(GetAlgorithmName(algo), name);
}

TEST(CoinSelectionRecords, ChangeTargetBounds)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::set<CAmount> small;
    // The two trackers start at opposite extremes, so the first draw replaces both.
    CAmount low{std::numeric_limits<CAmount>::max()};
    CAmount high{0};
    for (int i = 0; i < 2000; ++i) {
        // Twice 25,000 is just the lower bound of 50,000, which leaves no range to draw from: the
        // answer is fixed at 50,000 plus the change fee of 70.
        EXPECT_EQ(GenerateChangeTarget(25000, 70, rng), 50070);
        // One unit more opens the range to 50,000 up to but excluding 50,002, giving two possible
        // results once 70 is added.
        small.insert(GenerateChangeTarget(25001, 70, rng));
        // Twice either payment reaches at least 1,000,000, where the upper end is capped. Both
        // therefore draw from the same range and can share the trackers.
        for (const CAmount payment : {CAmount{500000}, CAmount{90000000}}) {
            const CAmount t = GenerateChangeTarget(payment, 70, rng);
            low = std::min(low, t);
            high = std::max(high, t);
        }
        // Between the two: the upper end follows twice the payment.
        const CAmount mid = GenerateChangeTarget(30000, 0, rng);
        EXPECT_GE(mid, 50000);
        // Twice 30,000 is 60,000, and the upper end is exclusive.
        EXPECT_LE(mid, 59999);
    }
    // Over 2,000 draws both values must have turned up and no third one.
    EXPECT_EQ(small, (std::set<CAmount>{50070, 50071}));
    EXPECT_GE(low, 50070);
    EXPECT_LE(high, 70 + 999999);
    // Spread over the whole range, not bunched at one end.
    EXPECT_LT(low, 50070 + 10000);
    EXPECT_GT(high, 70 + 999999 - 10000);
}

// ---- Branch and bound against exhaustive search ----------------------------------------------

/** A random pool of up to 12 groups whose coins share one fee rate pair. Groups with equal
 *  amounts are made as copies (new coin objects, equal fees and weights), so that the searches'
 *  skipping of equivalent groups cannot hide a distinct better answer from the oracle. */
std::vector<OutputGroup> SmallPool(FastRandomContext& rng, CoinMaker& maker, size_t n)
{
    // Keeps the raw numbers of a group and not its coins, so a repeated entry can be built again
    // with new coin objects that have their own outpoints.
    struct Spec {
        std::vector<std::pair<CAmount, int>> coins;
    };
    // Draws whole pools until one passes the consistency check at the bottom.
    while (true) {
        std::vector<Spec> specs;
        for (size_t i = 0; i < n; ++i) {
            // From the second group on, one time in four an earlier group is repeated. Independent
            // draws from such a wide range would seldom give equal amounts, and the equal-group
            // skipping needs them.
            if (!specs.empty() && rng.randrange(4) == 0) {
                specs.push_back(specs[rng.randrange(specs.size())]);
                continue;
            }
            Spec spec;
            const int coins = 1 + static_cast<int>(rng.randrange(2));
            for (int c = 0; c < coins; ++c) {
                // Values run from 5,000 to 204,999 and sizes from 20 to 419 bytes. Even at the
                // 5,000 rate used below, the largest input costs about 2,095, so every group has a
                // positive amount, which BnB demands.
                spec.coins.emplace_back(5000 + static_cast<CAmount>(rng.randrange(200000)),
                                        20 + static_cast<int>(rng.randrange(400)));
            }
            specs.push_back(spec);
        }
        std::vector<OutputGroup> pool;
        for (const Spec& spec : specs) {
            std::vector<std::shared_ptr<COutput>> coins;
            for (const auto& [value, bytes] : spec.coins) coins.push_back(maker.Coin(value, bytes));
            pool.push_back(maker.Group(coins));
        }
        bool consistent{true};
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = i + 1; j < n; ++j) {
                // Two groups may have the same amount by chance yet differ in weight or fees. A
                // search that treats them as interchangeable could then pass over the better one,
                // so such a pool is thrown away.
                if (pool[i].GetSelectionAmount() == pool[j].GetSelectionAmount() &&
                    (pool[i].m_weight != pool[j].m_weight || pool[i].m_fee != pool[j].m_fee ||
                     pool[i].m_long_term_fee != pool[j].m_long_term_fee)) {
                    consistent = false;
                }
            }
        }
        if (consistent) return pool;
    }
}

// Totals of one subset as the exhaustive check sees them. The input waste is the fee now minus the
// long-term fee, and it is negative when the current rate is the lower one.
struct Subset {
    CAmount amount{0};
    int weight{0};
    CAmount input_waste{0};
};

// Bit i of the mask selects pool[i]. The masks refer to positions, so measuring has to happen
// before a search gets the chance to reorder the pool.
Subset Measure(const std::vector<OutputGroup>& pool, uint32_t mask)
{
    Subset s;
    for (size_t i = 0; i < pool.size(); ++i) {
        if (!(mask >> i & 1)) continue;
        s.amount += pool[i].GetSelectionAmount();
        s.weight += pool[i].m_weight;
        s.input_waste += pool[i].m_fee - pool[i].m_long_term_fee;
    }
    return s;
}

// The groups in these pools do not subtract fees from outputs, so the effective value is
// comparable with the sum of GetSelectionAmount over the chosen groups.
CAmount ResultAmount(const SelectionResult& result) { return result.GetSelectedEffectiveValue(); }

TEST(CoinSelectionSearch, BranchAndBoundMatchesExhaustiveSearch)
{
    // A fixed seed repeats the same pools on each run, so a round number in a failure message is
    // enough to find the case again.
    FastRandomContext rng{/*deterministic=*/true};
    int successes{0}, weight_failures{0};
    for (int round = 0; round < 600; ++round) {
        // Both sides of the long-term rate: above it the waste bound prunes, below it never does.
        const bool high = round % 2 == 0;
        // At 3,000 against 1,000 each input adds waste, so a partial selection can already be
        // worse than the best one. At 1,000 against 3,000 each input lowers the waste, and adding
        // more may still improve it.
        CoinMaker maker{CFeeRate{high ? 3000 : 1000}, CFeeRate{high ? 1000 : 3000}};
        const size_t n = 1 + rng.randrange(12);
        std::vector<OutputGroup> pool = SmallPool(rng, maker, n);
        // One bit per group: 12 groups give 4,095, the mask that selects the whole pool.
        const uint32_t all = (uint32_t{1} << n) - 1;
        const Subset everything = Measure(pool, all);
        // Aim near some subset's amount so that solutions exist about half the time.
        const Subset aim = Measure(pool, static_cast<uint32_t>(rng.randrange(all)) + 1);
        // Places the target up to 2,999 below the subset's amount. The subset then falls inside
        // the accepted window whenever the cost of change drawn next is at least that distance.
        const CAmount target = std::max<CAmount>(1, aim.amount - static_cast<CAmount>(rng.randrange(3000)));
        const CAmount cost_of_change = static_cast<CAmount>(rng.randrange(4000));
        // Runs from 0 to slightly above the weight of the whole pool, so the cap rules out
        // everything in some rounds and nothing in others.
        const int cap = static_cast<int>(rng.randrange(static_cast<uint64_t>(everything.weight) + 200));

        std::optional<CAmount> best_waste;
        bool too_heavy_in_range{false};
        for (uint32_t mask = 1; mask <= all; ++mask) {
            const Subset s = Measure(pool, mask);
            // The window includes both of its ends: exactly the target and exactly the target plus
            // the cost of change are solutions.
            if (s.amount < target || s.amount > target + cost_of_change) continue;
            if (s.weight > cap) {
                // Remembers that a subset in the right range failed on weight alone. If nothing
                // else fits, the search has to report the weight message.
                too_heavy_in_range = true;
                continue;
            }
            // A selection inside the window makes no change, so its excess is given up as fee and
            // counts in full.
            const CAmount waste = s.input_waste + (s.amount - target);
            if (!best_waste || waste < *best_waste) best_waste = waste;
        }

        // Collected before the call, because the search receives a modifiable pool.
        const std::set<const COutput*> coins = PoolCoins(pool);
        const auto result = SelectCoinsBnB(pool, target, cost_of_change, cap);
        if (best_waste) {
            ASSERT_TRUE(result) << "round " << round;
            ++successes;
            // Compares the waste and not the coins, since different subsets may tie for the best.
            EXPECT_EQ(result->GetWaste(), *best_waste) << "round " << round;
            EXPECT_GE(ResultAmount(*result), target);
            EXPECT_LE(ResultAmount(*result), target + cost_of_change);
            EXPECT_LE(result->GetWeight(), cap);
            EXPECT_EQ(result->GetAlgo(), SelectionAlgorithm::BNB);
            for (const auto& coin : result->GetInputSet()) EXPECT_TRUE(coins.contains(coin.get()));
        } else {
            ASSERT_FALSE(result) << "round " << round;
            if (too_heavy_in_range) {
                ++weight_failures;
                EXPECT_EQ(ErrorText(result), WEIGHT_MESSAGE) << "round " << round;
            } else if (everything.weight <= cap) {
                // The empty message is demanded only if even the whole pool is within the cap. In
                // between, the search may meet overweight selections outside the window, and the
                // test leaves the message open.
                EXPECT_EQ(ErrorText(result), "") << "round " << round;
            }
        }
    }
    // The rounds reach both outcomes, so neither branch of the oracle went untested.
    EXPECT_GT(successes, 100);
    EXPECT_GT(weight_failures, 10);
}

// The goal here is the target plus the change target, with no upper limit on the amount. Lower
// weight wins first and a lower amount second.
TEST(CoinSelectionSearch, MinWeightMatchesExhaustiveSearch)
{
    FastRandomContext rng{/*deterministic=*/true};
    int successes{0}, weight_failures{0};
    for (int round = 0; round < 600; ++round) {
        CoinMaker maker{CFeeRate{5000}, CFeeRate{1000}};
        const size_t n = 1 + rng.randrange(12);
        std::vector<OutputGroup> pool = SmallPool(rng, maker, n);
        const uint32_t all = (uint32_t{1} << n) - 1;
        const Subset everything = Measure(pool, all);
        const CAmount change_target = 50000 + static_cast<CAmount>(rng.randrange(20000));
        // May be as high as the whole pool's amount. Adding at least 50,000 of change then puts
        // the goal out of reach in some rounds, which exercises the failure without a weight
        // message.
        const CAmount target = 1 + static_cast<CAmount>(rng.randrange(static_cast<uint64_t>(everything.amount)));
        const int cap = static_cast<int>(rng.randrange(static_cast<uint64_t>(everything.weight) + 200));

        std::optional<Subset> best;
        bool too_heavy{false};
        for (uint32_t mask = 1; mask <= all; ++mask) {
            const Subset s = Measure(pool, mask);
            if (s.amount < target + change_target) continue;
            if (s.weight > cap) {
                too_heavy = true;
                continue;
            }
            // Ranks by weight and then by amount. Both figures of the best subset are therefore
            // unique even when several subsets share them, so both can be compared exactly.
            if (!best || s.weight < best->weight || (s.weight == best->weight && s.amount < best->amount)) best = s;
        }

        const auto result = SelectCoinsMinWeight(pool, target, change_target, cap);
        if (best) {
            ASSERT_TRUE(result) << "round " << round;
            ++successes;
            EXPECT_EQ(result->GetWeight(), best->weight) << "round " << round;
            EXPECT_EQ(ResultAmount(*result), best->amount) << "round " << round;
            EXPECT_EQ(result->GetTarget(), target);
            EXPECT_EQ(result->GetAlgo(), SelectionAlgorithm::CG);
            // At most 12 groups are small enough for the search to finish within its limit on
            // tries.
            EXPECT_TRUE(result->GetAlgoCompleted());
            EXPECT_GT(result->GetSelectionsEvaluated(), 0u);
        } else {
            ASSERT_FALSE(result) << "round " << round;
            if (too_heavy) ++weight_failures;
            // Unlike the BnB check, this one settles the message in every failing round: the
            // weight text if some subset reaches the goal but is too heavy, and an empty one if
            // none reaches it.
            EXPECT_EQ(ErrorText(result), too_heavy ? WEIGHT_MESSAGE : "") << "round " << round;
        }
    }
    EXPECT_GT(successes, 100);
    EXPECT_GT(weight_failures, 10);
}

TEST(CoinSelectionSearch, BranchAndBoundCases)
{
    CoinMaker maker{CFeeRate{2000}, CFeeRate{1000}};
    // One group exactly on target: its own waste.
    {
        // The 100 bytes cost 200 now and 100 in the long term, and there is no excess, so 100 is
        // the whole waste.
        std::vector<OutputGroup> pool{maker.Single(50000, 100)};
        const auto result = SelectCoinsBnB(pool, 50000, 0, 10000);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->GetWaste(), 100);
    }
    // Only solutions beyond target + cost of change: no selection, empty message.
    {
        // The window ends at 55,000 and the smallest group is 60,000. Weight is no obstacle, hence
        // no weight message.
        std::vector<OutputGroup> pool{maker.Single(60000), maker.Single(70000)};
        const auto result = SelectCoinsBnB(pool, 50000, 5000, 10000);
        ASSERT_FALSE(result);
        EXPECT_EQ(ErrorText(result), "");
    }
    // Funds below the target fail at once.
    {
        std::vector<OutputGroup> pool{maker.Single(10000), maker.Single(20000)};
        EXPECT_EQ(ErrorText(SelectCoinsBnB(pool, 40000, 5000, 10000)), "");
    }
    // Two selections of equal waste: the one found later is kept. Searching largest first, {30000,
    // 20000} is found before {25000, 25000}; equal weights and fees make their wastes equal.
    {
        std::vector<OutputGroup> pool{maker.Single(30000), maker.Single(25000), maker.Single(25000),
                                      maker.Single(20000)};
        // With a cost of change of 0 only sums of exactly 50,000 count. Two pairs qualify, each
        // with two 100-byte inputs and a waste of 200.
        const auto result = SelectCoinsBnB(pool, 50000, 0, 100000);
        ASSERT_TRUE(result);
        std::multiset<CAmount> amounts;
        for (const auto& coin : result->GetInputSet()) amounts.insert(coin->GetEffectiveValue());
        EXPECT_EQ(amounts, (std::multiset<CAmount>{25000, 25000}));
    }
}

TEST(CoinSelectionSearch, MinWeightCases)
{
    CoinMaker maker{CFeeRate{5000}, CFeeRate{1000}};
    // Equal weights: the smaller covering amount wins; a selection of exactly the cap is accepted.
    {
        // The goal is 60,000. Either large group reaches it alone at weight 400, the cap itself,
        // while the light third group falls short and would exceed the cap if added.
        std::vector<OutputGroup> pool{maker.Single(80000, 100), maker.Single(70000, 100), maker.Single(10000, 50)};
        const auto result = SelectCoinsMinWeight(pool, 10000, 50000, 400);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->GetWeight(), 400);
        EXPECT_EQ(ResultAmount(*result), 70000);
        EXPECT_TRUE(result->GetAlgoCompleted());
    }
    // Funds cover the target but not target + change target.
    {
        // The goal is 100,000 and the pool holds 60,000.
        std::vector<OutputGroup> pool{maker.Single(30000), maker.Single(30000)};
        const auto result = SelectCoinsMinWeight(pool, 50000, 50000, 100000);
        ASSERT_FALSE(result);
        EXPECT_EQ(ErrorText(result), "");
    }
    // A pool large enough to run out of tries: the best so far comes back, marked incomplete.
    {
        FastRandomContext rng{/*deterministic=*/true};
        std::vector<OutputGroup> pool;
        for (int i = 0; i < 200; ++i) {
            pool.push_back(maker.Single(10000 + static_cast<CAmount>(rng.randrange(90000)),
                                        50 + static_cast<int>(rng.randrange(500))));
        }
        // The heaviest possible pool weighs 200 × 549 × 4 = 439,200, so the cap cannot bind here
        // and the limit on tries is what ends the search.
        const auto result = SelectCoinsMinWeight(pool, 3000000, 50000, 4000000);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->GetAlgoCompleted());
        // The search stops at exactly 100,000 tries, so the reported count equals the limit.
        EXPECT_EQ(result->GetSelectionsEvaluated(), 100000u);
    }
}

// ---- Randomised searches ---------------------------------------------------------------------

TEST(CoinSelectionSearch, RandomisedSearchInvariants)
{
    FastRandomContext rng{/*deterministic=*/true};
    int srd_successes{0}, knapsack_successes{0};
    for (int round = 0; round < 500; ++round) {
        CoinMaker maker{CFeeRate{1000 + static_cast<CAmount>(rng.randrange(5000))}, CFeeRate{1000}};
        const size_t n = 1 + rng.randrange(40);
        std::vector<OutputGroup> positive;
        std::vector<OutputGroup> mixed;
        CAmount total{0};
        int total_weight{0};
        for (size_t i = 0; i < n; ++i) {
            const int bytes = 10 + static_cast<int>(rng.randrange(1000));
            // Some groups are worth less than their fee: only the knapsack sees those.
            const CAmount amount = static_cast<CAmount>(rng.randrange(300000)) - 20000;
            OutputGroup group = maker.Single(amount, bytes);
            // Both pools hold copies of the same group and so share its coin objects. A coin
            // picked from either pool can be recognised by its pointer.
            mixed.push_back(group);
            if (group.GetSelectionAmount() > 0) {
                positive.push_back(group);
                total += group.GetSelectionAmount();
            }
            total_weight += group.m_weight;
        }
        // The inner maximum keeps the argument of randrange above zero when no group has a
        // positive amount; the target is then 1.
        const CAmount target = 1 + static_cast<CAmount>(rng.randrange(static_cast<uint64_t>(std::max<CAmount>(total, 1))));
        const CAmount change_fee = static_cast<CAmount>(rng.randrange(2000));
        const CAmount change_target = 50000 + static_cast<CAmount>(rng.randrange(100000));
        const int cap = static_cast<int>(rng.randrange(static_cast<uint64_t>(total_weight) + 1000));

        // Checks what both searches promise, with the goal passed in because it differs: the
        // random draw must also cover change, the knapsack just the target.
        const auto check = [&](const SelectionResult& result, const std::vector<OutputGroup>& pool, CAmount goal) {
            const std::set<const COutput*> coins = PoolCoins(pool);
            EXPECT_GE(ResultAmount(result), goal) << "round " << round;
            EXPECT_LE(result.GetWeight(), cap) << "round " << round;
            EXPECT_EQ(result.GetTarget(), target);
            int weight{0};
            for (const auto& coin : result.GetInputSet()) {
                EXPECT_TRUE(coins.contains(coin.get())) << "round " << round;
                // Adds up the weight from the coins again, independently of the running total kept
                // in the result. A negative size counts as nothing.
                weight += 4 * std::max(coin->input_bytes, 0);
            }
            EXPECT_EQ(weight, result.GetWeight());
        };

        // The random draw must leave the caller's pool in its order. This copy is compared
        // afterwards, position by position, through the coin pointers.
        const std::vector<OutputGroup> before = positive;
        const auto srd = SelectCoinsSingleRandomDraw(positive, target, change_fee, rng, cap);
        if (srd) {
            ++srd_successes;
            // The goal is the target plus the fixed 50,000 margin plus the change fee, so the
            // change still amounts to at least 50,000 once its fee is paid.
            check(*srd, positive, target + 50000 + change_fee);
        }
        ASSERT_EQ(positive.size(), before.size());
        for (size_t i = 0; i < positive.size(); ++i) EXPECT_EQ(positive[i].m_outputs, before[i].m_outputs);

        const auto knapsack = KnapsackSolver(mixed, target, change_target, rng, cap);
        if (knapsack) {
            ++knapsack_successes;
            check(*knapsack, mixed, target);
        }
    }
    // The cap is random, so some rounds fail legitimately. The lower bounds make sure that the
    // checks above ran often enough to mean something.
    EXPECT_GT(srd_successes, 60);
    EXPECT_GT(knapsack_successes, 60);
}

TEST(CoinSelectionSearch, CapBelowEveryGroupFailsWithWeightMessageInAllFour)
{
    FastRandomContext rng{/*deterministic=*/true};
    CoinMaker maker{CFeeRate{3000}, CFeeRate{1000}};
    std::vector<OutputGroup> pool;
    // The amounts run from 20,000 to 29,000 and add up to 245,000. That covers the largest goal
    // used below, 150,000, so the cap is the one thing that can make the searches fail.
    for (int i = 0; i < 10; ++i) pool.push_back(maker.Single(20000 + 1000 * i, 200));
    const int cap = 799; // every group weighs 800
    // Each search that may rearrange its pool gets a fresh copy. The random draw takes the
    // original directly.
    std::vector<OutputGroup> copy = pool;
    EXPECT_EQ(ErrorText(SelectCoinsBnB(copy, 100000, 1000, cap)), WEIGHT_MESSAGE);
    copy = pool;
    EXPECT_EQ(ErrorText(SelectCoinsMinWeight(copy, 100000, 50000, cap)), WEIGHT_MESSAGE);
    EXPECT_EQ(ErrorText(SelectCoinsSingleRandomDraw(pool, 100000, 0, rng, cap)), WEIGHT_MESSAGE);
    copy = pool;
    EXPECT_EQ(ErrorText(KnapsackSolver(copy, 100000, 50000, rng, cap)), WEIGHT_MESSAGE);
}

TEST(CoinSelectionSearch, SingleRandomDrawDropsSmallestPastTheCap)
{
    // The generator carries on through the 20 draws below, so they see different drawing orders.
    FastRandomContext rng{/*deterministic=*/true};
    CoinMaker maker;
    // Any two groups fit the cap, three do not; the goal needs the two largest. Whatever the
    // drawing order, passing the cap drops the smallest drawn so far.
    std::vector<OutputGroup> pool{maker.Single(10000, 100), maker.Single(60000, 100), maker.Single(70000, 100)};
    for (int i = 0; i < 20; ++i) {
        // The goal is 75,000 + 50,000 = 125,000, which of all pairs only 60,000 + 70,000 reaches.
        // If 10,000 and 70,000 are drawn first, the third group raises the weight to 1,200, the
        // 10,000 is dropped, and 130,000 remains at weight 800.
        const auto result = SelectCoinsSingleRandomDraw(pool, 75000, 0, rng, 800);
        ASSERT_TRUE(result);
        EXPECT_EQ(ResultAmount(*result), 130000);
        EXPECT_EQ(result->GetTarget(), 75000);
        EXPECT_EQ(result->GetAlgo(), SelectionAlgorithm::SRD);
    }
    // The goal adds the 50,000 margin and the change fee.
    EXPECT_FALSE(SelectCoinsSingleRandomDraw(pool, 90001, 0, rng, 100000));
    EXPECT_EQ(ErrorText(SelectCoinsSingleRandomDraw(pool, 89000, 2000, rng, 100000)), "");
    // 88,000 + 50,000 + 2,000 is exactly the pool's 140,000, and reaching the goal exactly is
    // enough.
    EXPECT_TRUE(SelectCoinsSingleRandomDraw(pool, 88000, 2000, rng, 100000));
}

TEST(CoinSelectionSearch, KnapsackCases)
{
    FastRandomContext rng{/*deterministic=*/true};
    CoinMaker maker;
    // Collects amounts in a multiset, because a selection may hold two coins of equal amount that
    // a plain set would merge.
    const auto amounts = [](const SelectionResult& result) {
        std::multiset<CAmount> out;
        for (const auto& coin : result.GetInputSet()) out.insert(coin->GetEffectiveValue());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<CAmount, int>> groups; // amount, input bytes
        CAmount target;
        CAmount change_target;
        int cap;
        std::multiset<CAmount> expected;
    };
    // Groups below target plus change target are candidates for a subset; larger ones can serve
    // alone. In the fourth row the small groups reach 60,000, which is neither the exact 50,000
    // nor the 100,000 that leaves proper change, so the 170,000 group wins. In the second row the
    // heavy group weighs 4,000 against a cap of 2,000, and the other two add up to the target.
    const Case cases[]{
        {"exact match returned alone", {{40000, 100}, {60000, 100}, {100000, 100}}, 100000, 50000, 100000, {100000}},
        {"too heavy exact match ignored", {{100000, 1000}, {100000 - 1, 100}, {1, 100}}, 100000, 50000, 2000,
         {100000 - 1, 1}},
        {"lower total short: larger group alone", {{10000, 100}, {20000, 100}, {200000, 100}}, 50000, 50000, 100000,
         {200000}},
        {"best subset below target + change: larger group", {{30000, 100}, {30000, 100}, {170000, 100}}, 50000, 50000,
         100000, {170000}},
        {"lower total exactly the target: all of it", {{10000, 100}, {15000, 100}, {25000, 100}}, 50000, 50000, 100000,
         {10000, 15000, 25000}},
    };
    for (const Case& c : cases) {
        std::vector<OutputGroup> pool;
        for (const auto& [amount, bytes] : c.groups) pool.push_back(maker.Single(amount, bytes));
        // The solver uses randomness, but each row has one right answer whatever is drawn.
        const auto result = KnapsackSolver(pool, c.target, c.change_target, rng, c.cap);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(amounts(*result), c.expected) << c.name;
        EXPECT_EQ(result->GetAlgo(), SelectionAlgorithm::KNAPSACK);
    }

    // Funds short and no larger group: empty message.
    std::vector<OutputGroup> pool{maker.Single(10000), maker.Single(20000)};
    EXPECT_EQ(ErrorText(KnapsackSolver(pool, 50000, 50000, rng, 100000)), "");
}

TEST(CoinSelectionSearch, ApproximationStartsFromEverything)
{
    CoinMaker maker;
    std::vector<OutputGroup> groups{maker.Single(30000), maker.Single(20000)};
    // The best sum already equals the target: no repetition runs, so no random bit is drawn.
    FastRandomContext rng{/*deterministic=*/true};
    // A twin with the same starting state that the approximation does not touch. If both give the
    // same next number, the approximation consumed nothing.
    FastRandomContext reference{/*deterministic=*/true};
    std::vector<char> flags;
    CAmount best{0};
    // The third argument is the sum of all groups. It is the starting best, with each flag set, so
    // a target equal to it ends the work before it begins.
    ApproximateBestSubset(rng, groups, 50000, 50000, flags, best, 100000);
    EXPECT_EQ(best, 50000);
    EXPECT_EQ(flags, (std::vector<char>{1, 1}));
    EXPECT_EQ(rng.rand64(), reference.rand64());

    // Otherwise the smallest sum at or above the target within the cap.
    std::vector<OutputGroup> more{maker.Single(40000), maker.Single(30000), maker.Single(25000), maker.Single(11000)};
    // The groups add up to 106,000. The smallest sum reaching 50,000 is 40,000 + 11,000; the next
    // is 30,000 + 25,000. Flags and best sum are overwritten, so the values left from the first
    // call do not matter.
    ApproximateBestSubset(rng, more, 106000, 50000, flags, best, 100000);
    EXPECT_EQ(best, 51000);
    EXPECT_EQ(flags, (std::vector<char>{1, 0, 0, 1}));
}

/** The approximation drawn one bit per group straight from the generator, turn by turn. */
void PlainApproximateBestSubset(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total_lower,
                                CAmount target, std::vector<char>& best_flags, CAmount& best_sum, int max_weight)
{
    best_flags.assign(groups.size(), 1);
    best_sum = total_lower;
    std::vector<char> included;
    // Up to 1,000 random tries, ended early by an exact match, which cannot be improved on.
    for (int rep = 0; rep < 1000 && best_sum != target; ++rep) {
        included.assign(groups.size(), 0);
        CAmount total{0};
        int weight{0};
        bool reached{false};
        // The first pass takes groups at random. The second runs only if the first did not reach
        // the target, and adds the groups that were left out.
        for (int pass = 0; pass < 2 && !reached; ++pass) {
            for (size_t i = 0; i < groups.size(); ++i) {
                // The first pass draws one bit per group, even after the target has been reached,
                // so it uses the same number of bits whatever happens. The second pass draws none.
                if (pass == 0 ? !rng.randbool() : included[i] != 0) continue;
                total += groups[i].GetSelectionAmount();
                weight += groups[i].m_weight;
                included[i] = 1;
                // A sum that reaches the target but exceeds the cap does not qualify: its groups
                // stay in and the pass moves on.
                if (total >= target && weight <= max_weight) {
                    reached = true;
                    if (total < best_sum) {
                        best_sum = total;
                        // Copied while group i is still marked as included; the marks are undone
                        // just below.
                        best_flags = included;
                    }
                    // Takes the last group out again so that a later, smaller one can come closer.
                    // With 40,000, 30,000, 25,000 and 11,000 all drawn and a target of 50,000, the
                    // best goes from 70,000 to 65,000 to 51,000.
                    total -= groups[i].GetSelectionAmount();
                    weight -= groups[i].m_weight;
                    included[i] = 0;
                }
            }
        }
    }
}

TEST(CoinSelectionSearch, ApproximationMatchesTheTurnByTurnDraw)
{
    // Pool sizes around the 64-bit word the first pass's bits are drawn in, and a generator whose
    // bit buffer is part used, so the draws straddle its refills at every offset that matters.
    CoinMaker maker;
    FastRandomContext pool_rng{/*deterministic=*/true};
    for (const size_t size : {1, 2, 63, 64, 65, 130, 700}) {
        std::vector<OutputGroup> groups;
        CAmount total_lower{0};
        for (size_t i = 0; i < size; ++i) {
            const CAmount amount = 1000 + static_cast<CAmount>(pool_rng.randrange(uint64_t{200000}));
            groups.push_back(maker.Single(amount, 60 + static_cast<int>(pool_rng.randrange(200))));
            total_lower += groups.back().GetSelectionAmount();
        }
        // Puts the groups into the order the knapsack uses, larger amounts first. The following
        // test covers pools that are not in this order.
        SortAmountThenWaste(groups);
        for (const int predrawn : {0, 1, 37, 63, 64}) {
            // A third and about half of the total are within reach of the first pass. One below
            // the total needs nearly every group, which a random half rarely gives, so the second
            // pass has to run.
            for (const CAmount target : {total_lower / 3, total_lower - 1, total_lower / 2 + 7}) {
                // The second cap allows 200 weight units per group, while a group weighs at least
                // 240. The pool as a whole therefore exceeds it, and with a single group no draw
                // qualifies, so the starting answer stands.
                for (const int cap : {std::numeric_limits<int>::max(), static_cast<int>(size) * 200}) {
                    SCOPED_TRACE(testing::Message() << "size " << size << " predrawn " << predrawn << " target "
                                                    << target << " cap " << cap);
                    FastRandomContext fast{/*deterministic=*/true};
                    FastRandomContext plain{/*deterministic=*/true};
                    // Both generators discard the same number of bits, so they begin the
                    // comparison at the same offset in the bit buffer.
                    for (int i = 0; i < predrawn; ++i) {
                        fast.randbool();
                        plain.randbool();
                    }
                    std::vector<char> fast_flags, plain_flags;
                    CAmount fast_best{0}, plain_best{0};
                    ApproximateBestSubset(fast, groups, total_lower, target, fast_flags, fast_best, cap);
                    PlainApproximateBestSubset(plain, groups, total_lower, target, plain_flags, plain_best, cap);
                    EXPECT_EQ(fast_best, plain_best);
                    EXPECT_EQ(fast_flags, plain_flags);
                    // Both generators are left at the same place: bit buffer and keystream.
                    for (int i = 0; i < 70; ++i) ASSERT_EQ(fast.randbool(), plain.randbool());
                    EXPECT_EQ(fast.rand64(), plain.rand64());
                }
            }
        }
    }
}

TEST(CoinSelectionSearch, ApproximationMatchesTheTurnByTurnDrawOnAwkwardPools)
{
    // Pools that defeat the shortcuts the approximation takes over runs of groups: amounts out of
    // knapsack order, zero and negative amounts after the positive ones, a cap reached part way
    // through a pass, a target only the second pass reaches, a target of zero, and wide pools of
    // log-spread amounts against a small target (where nearly every turn changes nothing).
    enum class Shape { SORTED, UNSORTED, SIGNED, LOG_SPREAD };
    struct Case {
        const char* name;
        Shape shape;
        size_t size;
        double target_share; // of the lower total
        int cap;             // 0: no cap
    };
    // A group of 100 bytes weighs 400, so the caps are written as a number of groups: 40 * 400
    // leaves room for 40 of them. A share of 0.995 is far above what a random half of the groups
    // reaches, which forces the second pass.
    const std::vector<Case> cases{
        {"unsorted", Shape::UNSORTED, 300, 0.3, 0},
        {"unsorted, capped", Shape::UNSORTED, 300, 0.3, 40 * 400},
        {"signed", Shape::SIGNED, 260, 0.4, 0},
        {"signed, near all", Shape::SIGNED, 260, 0.97, 0},
        {"signed, zero target", Shape::SIGNED, 100, 0.0, 0},
        {"sorted, second pass", Shape::SORTED, 129, 0.995, 0},
        {"log spread", Shape::LOG_SPREAD, 3000, 0.01, 0},
        {"log spread, cap bites", Shape::LOG_SPREAD, 3000, 0.01, 25 * 400},
        {"log spread, cap in sight", Shape::LOG_SPREAD, 3000, 0.01, 120 * 400},
    };
    CoinMaker maker;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Started anew for each case, so adding or moving a case does not change the pools of the
        // others.
        FastRandomContext pool_rng{/*deterministic=*/true};
        std::vector<OutputGroup> groups;
        CAmount total_lower{0};
        for (size_t i = 0; i < c.size; ++i) {
            CAmount amount = 1000 + static_cast<CAmount>(pool_rng.randrange(uint64_t{200000}));
            int bytes = 100;
            if (c.shape == Shape::LOG_SPREAD) {
                const double fraction = static_cast<double>(pool_rng.randrange(uint64_t{1} << 20)) / (1 << 20);
                // Spreads the exponent evenly from 4 to just under 8, so amounts from 10,000 to
                // almost 100,000,000 are equally likely at each order of magnitude. Clearing the
                // lowest bit in the next line makes them even.
                const double exponent = 4.0 + 4.0 * fraction;
                amount = static_cast<CAmount>(std::pow(10.0, exponent)) & ~CAmount{1};
            } else if (c.shape == Shape::SIGNED && i % 5 == 0) {
                // Zero or negative: the fee outweighs the value.
                bytes = 5000;
                amount = -static_cast<CAmount>(pool_rng.randrange(uint64_t{4000}));
            }
            groups.push_back(maker.Single(amount, bytes));
            total_lower += groups.back().GetSelectionAmount();
        }
        // Sorting moves the zero and negative amounts behind the positive ones. The unsorted shape
        // keeps the order in which its groups were drawn.
        if (c.shape != Shape::UNSORTED) SortAmountThenWaste(groups);
        // Odd, so that the even log-spread amounts never meet it exactly.
        const CAmount target =
            c.target_share == 0.0 ? 0 : static_cast<CAmount>(static_cast<double>(total_lower) * c.target_share) | 1;
        const int cap = c.cap == 0 ? std::numeric_limits<int>::max() : c.cap;
        // Runs once from a fresh bit buffer and once from the middle of a word.
        for (const int predrawn : {0, 21}) {
            FastRandomContext fast{/*deterministic=*/true};
            FastRandomContext plain{/*deterministic=*/true};
            for (int i = 0; i < predrawn; ++i) {
                fast.randbool();
                plain.randbool();
            }
            std::vector<char> fast_flags, plain_flags;
            CAmount fast_best{0}, plain_best{0};
            ApproximateBestSubset(fast, groups, total_lower, target, fast_flags, fast_best, cap);
            PlainApproximateBestSubset(plain, groups, total_lower, target, plain_flags, plain_best, cap);
            EXPECT_EQ(fast_best, plain_best) << "predrawn " << predrawn;
            EXPECT_EQ(fast_flags, plain_flags) << "predrawn " << predrawn;
            EXPECT_EQ(fast.rand64(), plain.rand64()) << "predrawn " << predrawn;
        }
    }
}

TEST(CoinSelectionSearch, KnapsackLogsTheChosenSubset)
{
    // Must exist before the solver runs, as it collects what is logged while it lives.
    test_chain::IndexLogCapture capture;
    LoggerInstance().EnableCategory(VLLog::LogFlags::SELECTCOINS);
    FastRandomContext rng{/*deterministic=*/true};
    // At zero fee rates a coin's value and its effective value are the same, so the logged amounts
    // can be read straight from the pool.
    CoinMaker maker{CFeeRate{0}, CFeeRate{0}};
    std::vector<OutputGroup> pool{maker.Single(40000), maker.Single(30000), maker.Single(25000), maker.Single(11000)};
    // With a change target of 1, groups under 50,001 are candidates for a subset. All four are, so
    // no single larger group can replace the subset that is to be logged.
    const auto result = KnapsackSolver(pool, 50000, 1, rng, 100000);
    // Switched off before the first ASSERT, which could leave the test early and keep the category
    // enabled for later tests.
    LoggerInstance().DisableCategory(VLLog::LogFlags::SELECTCOINS);
    ASSERT_TRUE(result);
    EXPECT_EQ(ResultAmount(*result), 51000);
    const std::string text = capture.Text();
    // The flagged groups in knapsack order: larger amounts first.
    EXPECT_NE(text.find("Coin selection best subset: 0.0004 0.00011 total 0.00051\n"), std::string::npos) << text;
}

} // namespace
