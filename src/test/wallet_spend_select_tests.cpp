// The selection driver: which rung of the eligibility ladder pays, grouping by script in groups
// of 100, the early long-chain and insufficient-funds answers, the weight budget and its
// messages, branch and bound skipped when fees come from the recipients, the shared bump fee,
// pre-selected inputs joined with automatic ones, and an output type whose inputs are too heavy
// not blocking a type (or a mix) that can pay.

#include <wallet/spend.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <wallet/coincontrol.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using wallet::AvailableCoins;
using wallet::COutput;
using wallet::EligibilityFilter;
using wallet::FilterStep;
using wallet::SelectionResult;

constexpr CAmount RATE{1000};
constexpr int BECH32_INPUT{68};
constexpr int MLDSA87_INPUT{1848};

Txid Id(uint32_t n)
{
    uint256 h;
    *h.begin() = static_cast<uint8_t>(n);
    *(h.begin() + 1) = static_cast<uint8_t>(n >> 8);
    *(h.begin() + 2) = 0x5e;
    return Txid::FromUint256(h);
}

CScript Script(uint8_t n) { return CScript() << OP_0 << std::vector<unsigned char>(20, n); }

class WalletSpendSelect : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        w = test::MakeTestWallet(m_dir / "w", &chain, "w");
        w->m_spend_zero_conf_change = true;
        chain.limit_ancestors = 25;
        chain.limit_descendants = 25;
        settings.m_change_output_size = 31;
        settings.m_change_spend_size = BECH32_INPUT;
        settings.m_change_fee = 31;
        settings.m_cost_of_change = 31 + BECH32_INPUT;
        settings.m_change_target = 50'031;
        settings.m_min_viable_change = 294;
        settings.m_effective_feerate = CFeeRate{RATE};
        settings.m_long_term_feerate = CFeeRate{RATE};
        settings.m_discard_feerate = CFeeRate{RATE};
        settings.m_tx_noinputs_size = 50;
    }

    /** Adds a coin worth `value` (before its fee) and returns its outpoint. */
    COutPoint Add(CAmount value, int depth, bool from_me = false, OutputType type = OutputType::BECH32,
                  int input_bytes = BECH32_INPUT, std::optional<CScript> script = std::nullopt)
    {
        const COutPoint outpoint{Id(++m_n), 0};
        COutput coin{outpoint, CTxOut{value, script.value_or(Script(static_cast<uint8_t>(m_n)))}, depth, input_bytes,
                     true, true, true, 0, from_me, CFeeRate{RATE}};
        coins.Add(type, coin);
        return outpoint;
    }

    util::Result<SelectionResult> Select(CAmount target)
    {
        return wallet::SelectCoinsAutomatically(*w, coins, target, settings);
    }

    static std::set<COutPoint> Inputs(const SelectionResult& result)
    {
        std::set<COutPoint> inputs;
        for (const auto& coin : result.GetInputSet()) inputs.insert(coin->outpoint);
        return inputs;
    }

    test::TempDir m_dir;
    test::FakeChain chain;
    std::unique_ptr<wallet::CWallet> w;
    FastRandomContext rng{/*deterministic=*/true};
    wallet::CoinSelectionSettings settings{rng};
    AvailableCoins coins;
    uint32_t m_n{0};
};

TEST_F(WalletSpendSelect, WellConfirmedCoinsPayOnTheFirstRungWithinOneType)
{
    const COutPoint bech32 = Add(1'000'000, 6);
    const COutPoint mldsa = Add(1'000'000, 6, false, OutputType::MLDSA87, MLDSA87_INPUT);
    const COutPoint unconfirmed = Add(600'000, 0, true);
    chain.ancestry[unconfirmed.hash] = {1, 1};
    const auto result = Select(500'000);
    ASSERT_TRUE(result);
    const std::set<COutPoint> inputs = Inputs(*result);
    EXPECT_FALSE(inputs.contains(unconfirmed));
    EXPECT_NE(inputs.contains(bech32), inputs.contains(mldsa)); // one type only
}

TEST_F(WalletSpendSelect, TypesAreMixedOnlyFromTheSecondRung)
{
    const COutPoint bech32 = Add(400'000, 6);
    const COutPoint mldsa = Add(400'000, 6, false, OutputType::MLDSA87, MLDSA87_INPUT);
    // Neither type pays alone; the first rung keeps types apart, so the second pays with both.
    const auto result = Select(600'000);
    ASSERT_TRUE(result);
    EXPECT_EQ(Inputs(*result), (std::set<COutPoint>{bech32, mldsa}));

    const std::vector<FilterStep> first_rung{{EligibilityFilter{1, 6, 0, 0, false}, false}};
    auto groups = wallet::BuildOutputGroups(*w, coins, settings, first_rung);
    ASSERT_TRUE(groups.contains(first_rung[0].filter));
    EXPECT_FALSE(wallet::SelectByOutputType(chain, 600'000, groups.at(first_rung[0].filter), settings, false));
    EXPECT_TRUE(wallet::SelectByOutputType(chain, 600'000, groups.at(first_rung[0].filter), settings, true));
}

TEST_F(WalletSpendSelect, OneConfirmationCoinsFromOthersWaitForTheSecondRung)
{
    const COutPoint foreign = Add(1'000'000, 1);
    const std::vector<FilterStep> ladder{{EligibilityFilter{1, 6, 0, 0, false}, false},
                                         {EligibilityFilter{1, 1, 0, 0, false}, true}};
    std::vector<wallet::OutputGroup> discarded;
    const auto groups = wallet::BuildOutputGroups(*w, coins, settings, ladder, discarded);
    EXPECT_FALSE(groups.contains(ladder[0].filter));
    EXPECT_TRUE(groups.contains(ladder[1].filter));
    EXPECT_TRUE(discarded.empty());

    w->m_spend_zero_conf_change = false; // two rungs only
    const auto result = Select(500'000);
    ASSERT_TRUE(result);
    EXPECT_EQ(Inputs(*result), std::set<COutPoint>{foreign});

    // The same coin from this wallet is admitted at once.
    coins = {};
    Add(1'000'000, 1, /*from_me=*/true);
    EXPECT_TRUE(wallet::BuildOutputGroups(*w, coins, settings, ladder).contains(ladder[0].filter));
}

TEST_F(WalletSpendSelect, CoinsOfOneScriptAreGroupedByAHundred)
{
    settings.m_avoid_partial_spends = true;
    const struct {
        size_t count;
        std::vector<size_t> whole, partial; // group sizes without and with the partial last group
    } cases[] = {
        {250, {100, 100}, {50, 100, 100}},
        {101, {100}, {1, 100}},
        {100, {100}, {100}},
        {50, {50}, {50}},
    };
    const std::vector<FilterStep> filters{{EligibilityFilter{1, 1, 0, 0, false}, true},
                                          {EligibilityFilter{1, 1, 0, 0, true}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        coins = {};
        for (size_t i = 0; i < c.count; ++i) Add(10'000, 6, false, OutputType::BECH32, BECH32_INPUT, Script(1));
        std::vector<wallet::OutputGroup> discarded;
        const auto groups = wallet::BuildOutputGroups(*w, coins, settings, filters, discarded);
        EXPECT_TRUE(discarded.empty());
        for (const auto& [filter, expected] : {std::pair{filters[0].filter, c.whole}, std::pair{filters[1].filter, c.partial}}) {
            const wallet::OutputGroupsByType& by_type = groups.at(filter);
            for (const auto* list : {&by_type.m_all.m_mixed, &by_type.m_all.m_positive, &by_type.m_by_type.at(OutputType::BECH32).m_mixed}) {
                std::vector<size_t> sizes;
                for (const auto& group : *list) sizes.push_back(group.m_outputs.size());
                EXPECT_EQ(sizes, expected) << filter.include_partial_groups;
            }
        }
    }

    // 250 coins of 10,000: paying more than 200 of them needs the partial group, which only the
    // unconfirmed-change rungs admit.
    coins = {};
    for (size_t i = 0; i < 250; ++i) Add(10'000, 6, false, OutputType::BECH32, BECH32_INPUT, Script(1));
    const auto all = Select(2'200'000);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->GetInputSet().size(), 250u);
    w->m_spend_zero_conf_change = false;
    const auto refused = Select(2'200'000);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(wallet::HasErrorMessage(refused));
    EXPECT_EQ(Select(1'500'000)->GetInputSet().size(), 200u);
}

TEST_F(WalletSpendSelect, UnconfirmedCoinsClimbTheLadderUpToThePoolsChainLimits)
{
    const std::string long_chain{"Unconfirmed UTXOs are available, but spending them creates a chain of transactions that "
                                 "will be rejected by the mempool"};
    const struct {
        bool spend_zero_conf;
        size_t ancestors;
        std::optional<std::string> failure; // none: the unconfirmed coin pays with the confirmed one
    } cases[] = {
        {true, 2, std::nullopt},   // rung 3
        {true, 4, std::nullopt},   // rung 4: min(4, 25 / 3)
        {true, 12, std::nullopt},  // rung 5: 25 / 2
        {true, 24, std::nullopt},  // rung 6: 25 - 1
        {true, 25, long_chain},    // no rung; the chain limit is what stops it
        {false, 1, ""},            // two rungs only: too little money
        {false, 25, long_chain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.spend_zero_conf << "/" << c.ancestors);
        coins = {};
        chain.ancestry.clear();
        w->m_spend_zero_conf_change = c.spend_zero_conf;
        const COutPoint confirmed = Add(100'000, 6);
        const COutPoint unconfirmed = Add(100'000, 0, /*from_me=*/true);
        chain.ancestry[unconfirmed.hash] = {c.ancestors, 1};
        const auto result = Select(150'000);
        if (!c.failure) {
            ASSERT_TRUE(result) << util::ErrorString(result).original;
            EXPECT_EQ(Inputs(*result), (std::set<COutPoint>{confirmed, unconfirmed}));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(util::ErrorString(result).original, *c.failure);
        }
    }
}

TEST_F(WalletSpendSelect, LongChainsAreAcceptedOnlyWhenTheOperatorAllowsThem)
{
    const COutPoint confirmed = Add(100'000, 6);
    const COutPoint unconfirmed = Add(100'000, 0, /*from_me=*/true);
    chain.ancestry[unconfirmed.hash] = {1000, 1000};
    EXPECT_TRUE(wallet::HasErrorMessage(Select(150'000)));

    g_args.ForceSetValue("-walletrejectlongchains", common::SettingsValue{false});
    const auto result = Select(150'000);
    g_args.ForceSetValue("-walletrejectlongchains", common::SettingsValue{true});
    ASSERT_TRUE(result) << util::ErrorString(result).original;
    EXPECT_EQ(Inputs(*result), (std::set<COutPoint>{confirmed, unconfirmed}));
}

TEST_F(WalletSpendSelect, WeightBudgetFailuresCarryTheirMessages)
{
    wallet::SelectionGroups groups;
    const COutPoint exact = Add(100'000 + 25, 6, false, OutputType::BECH32, /*input_bytes=*/25);
    auto by_filter = wallet::BuildOutputGroups(*w, coins, settings, {{EligibilityFilter{}, true}});
    const wallet::SelectionGroups pool = by_filter.begin()->second.m_all;
    const CAmount target = 100'000; // the coin's effective value exactly: a changeless match

    const int no_inputs = 4 * settings.m_tx_noinputs_size;
    const int no_change = no_inputs + 4 * settings.m_change_output_size - 1;
    const struct {
        std::string name;
        int cap;
        bool subtract_fee;
        std::optional<std::string> failure;
    } cases[] = {
        {"no room for inputs", no_inputs, false, "Maximum transaction weight is less than transaction weight without inputs"},
        {"no room for change, fee from the recipients", no_change, true,
         "Maximum transaction weight is too low, can not accommodate change output"},
        {"no room for change, but branch and bound needs none", no_change, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.m_max_tx_weight = c.cap;
        settings.m_subtract_fee_outputs = c.subtract_fee;
        groups = pool;
        const auto result = wallet::RunSelectionAlgorithms(chain, target, groups, settings);
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(util::ErrorString(result).original, *c.failure);
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->GetAlgo(), wallet::SelectionAlgorithm::BNB);
            EXPECT_EQ(Inputs(*result), std::set<COutPoint>{exact});
        }
    }

    // With the fee taken from the recipients branch and bound never runs, even for an exact match.
    settings.m_max_tx_weight.reset();
    settings.m_subtract_fee_outputs = true;
    groups = pool;
    const auto result = wallet::RunSelectionAlgorithms(chain, target, groups, settings);
    ASSERT_TRUE(result);
    EXPECT_NE(result->GetAlgo(), wallet::SelectionAlgorithm::BNB);
}

TEST_F(WalletSpendSelect, UnconfirmedInputsSharingAncestorsAreDiscountedOrRefused)
{
    for (int i = 0; i < 2; ++i) {
        const COutPoint op = Add(300'000, 0, true);
        chain.ancestry[op.hash] = {1, 1};
    }
    for (auto& coin : coins.m_coins.at(OutputType::BECH32)) coin.ApplyBumpFee(300);
    coins.m_total_effective_amount = *coins.m_total_effective_amount - 600;
    chain.bump_fee_total = std::optional<CAmount>{400}; // the two share what they pay for

    auto result = Select(500'000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetInputSet().size(), 2u);
    EXPECT_EQ(result->GetTotalBumpFees(), 400);

    chain.bump_fee_total = std::optional<CAmount>{};
    result = Select(500'000);
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original, "Failed to calculate bump fees, because unconfirmed UTXOs depend on an "
                                                  "enormous cluster of unconfirmed transactions.");
}

// A spend joins the pool clusters of its unconfirmed inputs into one. Past the bound of the
// bump-fee estimate its change, and every other coin of that cluster, could not be priced: the
// selection pays with coins whose clusters stay within the bound, and refuses only when none do.
TEST_F(WalletSpendSelect, ASpendNeverJoinsClustersPastTheBound)
{
    struct Case {
        const char* name;
        std::vector<size_t> cluster_sizes; // one coin of 300,000 in each cluster
        bool pays;
    };
    const std::vector<Case> cases{
        {"two large clusters", {300, 300}, false},
        {"joined exactly at the bound", {300, 199}, true},
        {"one past the bound", {300, 200}, false},
        {"a small cluster beside two large ones", {300, 300, 10}, true},
    };
    for (const Case& c : cases) {
        coins = AvailableCoins{};
        for (size_t i = 0; i < c.cluster_sizes.size(); ++i) {
            const COutPoint op = Add(300'000, 0, true);
            chain.ancestry[op.hash] = {1, 1};
            COutput& coin = coins.m_coins.at(OutputType::BECH32).back();
            coin.cluster_id = i + 1;
            coin.cluster_size = c.cluster_sizes[i];
        }
        // Selection draws at random: a spend past the bound must never come out.
        for (int round = 0; round < 20; ++round) {
            const auto result = Select(500'000);
            ASSERT_EQ(bool{result}, c.pays) << c.name;
            if (!result) {
                EXPECT_EQ(util::ErrorString(result).original, wallet::BUMP_FEES_UNKNOWN) << c.name;
                break;
            }
            size_t joined = 1;
            for (const auto& coin : result->GetInputSet()) joined += coin->cluster_size;
            EXPECT_LE(joined, 500u) << c.name;
        }
    }
}

// ML-DSA-87 inputs weigh 27 times a witness key-hash input: about 320 of them fill a
// transaction. A wallet of many small ML-DSA-87 coins must still pay with a bech32 coin, or with
// a mix, when the ML-DSA-87 coins alone would be too heavy.
TEST_F(WalletSpendSelect, AnOutputTypeTooHeavyToPayDoesNotBlockOthers)
{
    const std::string too_heavy{"The inputs size exceeds the maximum weight. Please try sending a smaller amount or "
                                "manually consolidating your wallet's UTXOs"};
    const auto small_mldsa = [&] {
        for (int i = 0; i < 400; ++i) Add(20'000, 6, false, OutputType::MLDSA87, MLDSA87_INPUT);
    };
    const CAmount target = 6'500'000; // about 360 of the ML-DSA-87 coins

    small_mldsa();
    auto result = Select(target);
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original, too_heavy);

    // One bech32 coin pays on the first rung.
    const COutPoint large = Add(10'000'000, 6);
    result = Select(target);
    ASSERT_TRUE(result) << util::ErrorString(result).original;
    EXPECT_EQ(Inputs(*result), std::set<COutPoint>{large});

    // A bech32 coin that pays only with ML-DSA-87 coins beside it: the mixed selection.
    coins = {};
    small_mldsa();
    const COutPoint partial = Add(5'000'000, 6);
    result = Select(target);
    ASSERT_TRUE(result) << util::ErrorString(result).original;
    EXPECT_TRUE(Inputs(*result).contains(partial));
    EXPECT_GT(result->GetInputSet().size(), 1u);
}

TEST_F(WalletSpendSelect, PreselectedInputsAreJoinedWithAutomaticOnes)
{
    const auto preset_coin = [&](CAmount value, int input_bytes) {
        auto coin = std::make_shared<COutput>(COutPoint{Id(++m_n), 0}, CTxOut{value, Script(200)}, 0, input_bytes, true,
                                              true, true, 0, false, CFeeRate{RATE});
        return coin;
    };
    const COutPoint wallet_coin = Add(400'000, 6);
    wallet::CCoinControl cc;

    // Covering the target: a manual result of the pre-selected coins alone.
    wallet::PresetInputs preset;
    auto chosen = preset_coin(200'000, BECH32_INPUT);
    preset.m_coins.insert(chosen);
    preset.m_total_amount = chosen->GetEffectiveValue();
    auto result = wallet::SelectCoinsForTarget(*w, coins, preset, preset.m_total_amount, cc, settings);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetAlgo(), wallet::SelectionAlgorithm::MANUAL);
    EXPECT_EQ(Inputs(*result), std::set<COutPoint>{chosen->outpoint});

    // Short of it: the wallet's coins complete it, unless the caller forbids adding any.
    result = wallet::SelectCoinsForTarget(*w, coins, preset, 500'000, cc, settings);
    ASSERT_TRUE(result);
    EXPECT_EQ(Inputs(*result), (std::set<COutPoint>{chosen->outpoint, wallet_coin}));
    EXPECT_NE(result->GetAlgo(), wallet::SelectionAlgorithm::MANUAL);
    cc.m_add_inputs = false;
    result = wallet::SelectCoinsForTarget(*w, coins, preset, 500'000, cc, settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original,
              "The preselected coins total amount does not cover the transaction target. Please allow other inputs to "
              "be automatically selected or include more coins manually");
    cc.m_add_inputs = true;

    // More than the wallet can offer: the plain shortfall.
    result = wallet::SelectCoinsForTarget(*w, coins, preset, 1'000'000, cc, settings);
    ASSERT_FALSE(result);
    EXPECT_FALSE(wallet::HasErrorMessage(result));

    // A heavy pre-selected coin and the automatic coins together pass the cap.
    wallet::PresetInputs heavy;
    auto big = preset_coin(200'000, 2 * BECH32_INPUT);
    heavy.m_coins.insert(big);
    heavy.m_total_amount = big->GetEffectiveValue();
    settings.m_max_tx_weight = 4 * settings.m_tx_noinputs_size + 4 * settings.m_change_output_size + 4 * 2 * BECH32_INPUT;
    result = wallet::SelectCoinsForTarget(*w, coins, heavy, 500'000, cc, settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original,
              "The combination of the pre-selected inputs and the wallet automatic inputs selection exceeds the "
              "transaction maximum weight. Please try sending a smaller amount or manually consolidating your "
              "wallet's UTXOs");
}

} // namespace
