// Coin control: defaults, the pre-selected coins with their positions, and selection order.

#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>

#include <common/args.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace {
using namespace wallet;

COutPoint Outpoint(unsigned char first_byte, uint32_t n)
{
    std::array<unsigned char, 32> bytes{};
    bytes[0] = first_byte;
    return COutPoint{Txid::FromUint256(uint256{bytes}), n};
}

std::shared_ptr<COutput> CoinAt(const COutPoint& outpoint)
{
    return std::make_shared<COutput>(outpoint, CTxOut{1000, CScript{}}, 1, 100, true, true, true, 0, true);
}

TEST(CoinControl, Defaults)
{
    const CCoinControl control;
    EXPECT_FALSE(control.HasSelectedInputs());
    EXPECT_EQ(control.m_min_conf, 0);
    EXPECT_EQ(control.m_max_conf, 9999999);
    EXPECT_TRUE(control.m_add_inputs);
    EXPECT_FALSE(control.m_avoid_partial_spends);
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(control.m_change_destination));
    EXPECT_FALSE(control.m_change_type || control.m_fee_rate || control.m_conf_target || control.m_replaceable ||
                 control.m_version || control.m_locktime || control.m_max_tx_weight);
    EXPECT_EQ(control.m_estimate_mode, FeeEstimateMode::UNSET);

    // The option is read each time a control is made.
    g_args.ForceSetValue("-avoidpartialspends", "1");
    EXPECT_TRUE(CCoinControl{}.m_avoid_partial_spends);
    g_args.ForceSetValue("-avoidpartialspends", "0");
    EXPECT_FALSE(CCoinControl{}.m_avoid_partial_spends);
}

TEST(CoinControl, SelectionPositionsAndEntries)
{
    const COutPoint a = Outpoint(0x20, 0);
    const COutPoint b = Outpoint(0x10, 5);
    const COutPoint c = Outpoint(0x10, 1);
    const COutPoint never = Outpoint(0x30, 0);

    CCoinControl control;
    control.SelectInput(a).SetSequence(7);
    control.SelectInput(b);
    // Selecting again keeps what is known and hands out a new, higher position.
    EXPECT_EQ(control.SelectInput(a).GetPosition(), 2u);
    EXPECT_EQ(control.GetInputSequence(a), 7u);
    EXPECT_TRUE(IsBeforeInSelectionOrder(control, CoinAt(b), CoinAt(a))); // b kept position 1
    EXPECT_FALSE(IsBeforeInSelectionOrder(control, CoinAt(a), CoinAt(b)));
    EXPECT_EQ(control.SelectInput(c).GetPosition(), 3u); // the counter stood at 3
    control.UnselectInput(b);
    EXPECT_FALSE(control.IsInputSelected(b));

    // Clearing keeps the counter: numbering continues.
    control.ClearSelectedInputs();
    EXPECT_FALSE(control.HasSelectedInputs());
    control.SelectInput(a);
    EXPECT_EQ(control.SelectInput(b).GetPosition(), 5u);
    control.SelectInput(a);
    EXPECT_EQ(control.SelectInput(c).GetPosition(), 7u);

    // Outpoint order, not selection order: txid bytes first, then the index.
    EXPECT_EQ(control.ListSelectedInputs(), (std::vector<COutPoint>{c, b, a}));

    // Weights pre-select a coin without giving it a position.
    control.SetInputWeight(never, 400);
    EXPECT_TRUE(control.IsInputSelected(never));
    EXPECT_EQ(control.GetInputWeight(never), 400);

    // Getters on unknown outpoints answer empty and create nothing.
    const COutPoint unknown = Outpoint(0x40, 0);
    EXPECT_FALSE(control.GetInputWeight(unknown));
    EXPECT_FALSE(control.GetInputSequence(unknown));
    EXPECT_FALSE(control.GetExternalTxOut(unknown));
    EXPECT_FALSE(control.IsExternalInput(unknown));
    const auto [sig, witness] = control.GetInputScripts(unknown);
    EXPECT_FALSE(sig || witness);
    EXPECT_FALSE(control.IsInputSelected(unknown));
    EXPECT_EQ(control.ListSelectedInputs().size(), 4u);

    // External inputs are those with a previous output supplied.
    EXPECT_FALSE(control.IsExternalInput(a));
    control.SelectInput(c).SetTxOut(CTxOut{5000, CScript{}});
    EXPECT_TRUE(control.IsExternalInput(c));
    EXPECT_EQ(control.GetExternalTxOut(c)->nValue, 5000);

    // A copy is independent of its source.
    CCoinControl copy = control;
    copy.UnselectInput(a);
    copy.SelectInput(Outpoint(0x50, 0));
    EXPECT_TRUE(control.IsInputSelected(a));
    EXPECT_EQ(control.ListSelectedInputs().size(), 4u);
    EXPECT_EQ(copy.ListSelectedInputs().size(), 4u);
    EXPECT_EQ(copy.SelectInput(a).GetPosition(), 10u);
    EXPECT_EQ(control.SelectInput(a).GetPosition(), 9u);
}

TEST(CoinControl, PreselectedInputFields)
{
    PreselectedInput input;
    EXPECT_FALSE(input.HasTxOut() || input.HasScripts() || input.GetWeight() || input.GetSequence() ||
                 input.GetPosition());
    input.SetScriptWitness(CScriptWitness{});
    EXPECT_TRUE(input.HasScripts());
    EXPECT_FALSE(input.GetScripts().first);
    input.SetWeight(165);
    input.SetWeight(200);
    EXPECT_EQ(input.GetWeight(), 200);

    AssertionsThrowForTesting scope;
    EXPECT_THROW(static_cast<void>(input.GetTxOut()), NonFatalCheckError);
}

TEST(CoinControl, SelectionOrderSortsCallerCoinsFirst)
{
    CCoinControl control;
    const COutPoint x = Outpoint(0x01, 0), y = Outpoint(0x02, 0), z = Outpoint(0x03, 0);
    const COutPoint weighted = Outpoint(0x04, 0), free1 = Outpoint(0x05, 0), free2 = Outpoint(0x06, 0);
    control.SelectInput(z);
    control.SelectInput(x);
    control.SelectInput(y);
    control.SelectInput(z); // z moves behind y
    control.SetInputWeight(weighted, 300);

    std::vector<std::shared_ptr<COutput>> coins{CoinAt(free2), CoinAt(weighted), CoinAt(z), CoinAt(free1), CoinAt(y),
                                                CoinAt(x)};
    std::stable_sort(coins.begin(), coins.end(), [&](const auto& a, const auto& b) {
        return IsBeforeInSelectionOrder(control, a, b);
    });
    std::vector<COutPoint> order;
    for (const auto& coin : coins) order.push_back(coin->outpoint);
    // Positioned coins by position; the rest keep their relative order after them.
    EXPECT_EQ(order, (std::vector<COutPoint>{x, y, z, free2, weighted, free1}));
}

} // namespace
