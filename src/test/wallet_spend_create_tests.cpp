// Building wallet transactions: the refusals of the builder in their order, change placement,
// fee settlement (the consensus minimum, fee subtraction, a shortfall taken from change), the
// lock time against fee sniping, funding a caller's skeleton, signed payments from each address
// type, and coins listed by the address they came from.

#include <wallet/spend.h>

#include <consensus/min_fee.h>
#include <policy/policy.h>
#include <script/solver.h>
#include <test/util/wallet_send.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/coincontrol.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using test::SendFixture;
using wallet::CCoinControl;
using wallet::CRecipient;

// Besides the two helpers, the tests lean on the base fixture for the wallet `w`, the fake
// `chain`, funding and a ready coin control. Some tests hold `m_wallet_mutex` while calling
// helpers that lock it again, so that mutex has to be recursive.
class WalletSpendCreate : public SendFixture
{
protected:
    // Without the optional arguments the builder picks the change position itself and leaves the
    // inputs unsigned. The change position comes before the coin control in the wallet's own call,
    // the other way round from here.
    util::Result<wallet::CreatedTransactionResult> Create(const std::vector<CRecipient>& recipients,
                                                          const CCoinControl& cc,
                                                          std::optional<unsigned int> change_pos = std::nullopt,
                                                          bool sign = false)
    {
        return wallet::CreateTransaction(*w, recipients, change_pos, cc, sign);
    }

    // Sizes `tx` as if it carried its largest signatures, so it works on unsigned results too.
    // Pass the same coin control the transaction was built with, since selected inputs and their
    // weights are looked up there.
    int64_t EstimatedVsize(const CTransaction& tx, const CCoinControl& cc)
    {
        LOCK(w->m_wallet_mutex);
        return wallet::CalculateMaximumSignedTxSize(tx, *w, &cc).vsize;
    }
};

// Turns either outcome into text, so one comparison covers refusals and successes and a mismatch
// prints the actual reason. `original` is the untranslated message, which keeps the comparisons
// independent of the locale.
std::string Error(const util::Result<wallet::CreatedTransactionResult>& r)
{
    return r ? std::string{"(success)"} : util::ErrorString(r).original;
}

TEST_F(WalletSpendCreate, RefusalsCarryTheirMessages)
{
    Fund({CTxOut{10'000'000, test::ScriptAt(*bech32, 0)}});
    // A real dust threshold is needed for the 100 token case, which would otherwise pass as an
    // ordinary output.
    chain.dust_relay_fee = CFeeRate{3000};
    struct Case {
        std::string name;
        std::vector<CRecipient> recipients;
        // May be left empty when the default coin control will do; the loop tests it before
        // calling, because calling an empty `std::function` throws.
        std::function<void(CCoinControl&)> adjust;
        std::string message;
    };
    const CRecipient pay{Outside(1), 1'000'000, false};
    const std::vector<Case> cases{
        {"no recipients", {}, {}, "Transaction must have at least one recipient"},
        {"negative amount", {pay, {Outside(2), -1, false}}, {}, "Transaction amounts must not be negative"},
        {"cap 259", {pay}, [](CCoinControl& cc) { cc.m_max_tx_weight = 259; },
         "Maximum transaction weight must be between 260 and 2392000"},
        {"cap 2392001", {pay}, [](CCoinControl& cc) { cc.m_max_tx_weight = 2'392'001; },
         "Maximum transaction weight must be between 260 and 2392000"},
        {"dust", {{Outside(3), 100, false}}, {}, "Transaction amount too small"},
        {"zero target", {{Outside(3), 0, false}}, [](CCoinControl& cc) { cc.m_fee_rate = CFeeRate{0}; },
         "Transaction requires one destination of non-0 value, a non-0 feerate, or a pre-selected input"},
        {"too little money", {{Outside(4), 20'000'000, false}}, {}, "Insufficient funds"},
        {"position beyond the outputs", {pay}, [](CCoinControl&) {}, "Transaction change output index out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCoinControl cc = Control();
        if (c.adjust) c.adjust(cc);
        // One recipient leaves two places for change, 0 and 1, so 2 is the first index refused.
        // The case is found by its name, so renaming it in the table alone would drop the position
        // and turn the refusal into a success.
        const std::optional<unsigned int> pos =
            c.name == "position beyond the outputs" ? std::optional<unsigned int>{2} : std::nullopt;
        // An amount of 0 lies below any positive dust threshold and would be refused as too small
        // first. With the dust rate at 0 the payment gets as far as the check for an empty
        // selection target.
        if (c.name == "zero target") chain.dust_relay_fee = CFeeRate{0};
        EXPECT_EQ(Error(Create(c.recipients, cc, pos)), c.message);
        // The chain is shared by the cases, so the dust rate is put back before the next one runs.
        chain.dust_relay_fee = CFeeRate{3000};
    }
}

// While a reindex rebuilds the chain below the block the wallet had reached, the wallet's coins
// are not confirmed yet: a shortfall then was answered "Insufficient funds", which sends the user
// looking for lost coins.
TEST_F(WalletSpendCreate, AShortfallWhileTheChainIsBelowTheWalletsBlockSaysSo)
{
    // The coin is worth 1,000,000 and the loop asks for 5,000,000, so each case runs short and
    // only the wording of the answer differs.
    Fund({CTxOut{1'000'000, test::ScriptAt(*bech32, 0)}});
    // The messages show the node at height 300, so this block stands at 300 + 100 = 400.
    const uint256 reached = Id(TIP + 100, 1);
    struct Case {
        const char* name;
        bool reached_known;
        bool loading;
        std::string message;
    };
    const std::vector<Case> cases{
        {"the index knows the wallet's block", true, true,
         "The wallet's coins are not known until the node has loaded its blocks again (height 300; the wallet had "
         "reached 400)"},
        {"the index has not read it yet", false, true,
         "The wallet's coins are not known until the node has loaded its blocks again (height 300)"},
        // The node has its best chain, which left the wallet's block behind.
        {"a node done loading without it", false, false, "Insufficient funds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have added the block, and a leftover would give the next case a
        // height it should not find.
        chain.blocks.erase(reached);
        if (c.reached_known) chain.blocks[reached] = test::FakeChain::Block{.height = TIP + 100};
        chain.loading_blocks = c.loading;
        // The locator holds a hash and no height. The wallet can therefore name height 400 only
        // when the chain's index knows that block, which is what separates the first two messages.
        WITH_LOCK(w->m_wallet_mutex, w->HoldStoredBestBlock(CBlockLocator{std::vector<uint256>{reached}}));
        EXPECT_EQ(Error(Create({{Outside(1), 5'000'000, false}}, Control())), c.message);
    }
    chain.loading_blocks = false;
}

TEST_F(WalletSpendCreate, WeightCapBoundsAreAccepted)
{
    Fund({CTxOut{10'000'000, test::ScriptAt(*bech32, 0)}});
    const std::string range = "Maximum transaction weight must be between 260 and 2392000";
    for (const int cap : {260, 2'392'000}) {
        SCOPED_TRACE(cap);
        CCoinControl cc = Control();
        cc.m_max_tx_weight = cap;
        const auto r = Create({{Outside(1), 1'000'000, false}}, cc);
        // A cap of 260 is valid but no payment fits under it: one P2WPKH input alone weighs 272.
        // That attempt may fail for its size, so only the range message is ruled out here, and
        // success is asked of the upper bound alone.
        EXPECT_NE(Error(r), range);
        if (cap == 2'392'000) {
            EXPECT_TRUE(r) << Error(r);
        }
    }
}

// Each block changes one setting, expects its refusal and puts the setting back. The blocks share
// one wallet and chain, so a value left behind would surface as the wrong message further down.
TEST_F(WalletSpendCreate, LaterRefusals)
{
    Fund({CTxOut{10'000'000, test::ScriptAt(*bech32, 0)}});
    const std::vector<CRecipient> pay{{Outside(1), 1'000'000, false}};
    {
        // A rate below the wallet's own minimum, when not taken as given.
        w->m_min_fee = CFeeRate{2000};
        CCoinControl cc = Control(1000);
        // With the override on, the rate of 1000 would be taken as given and the wallet's minimum
        // of 2000 would not be consulted.
        cc.m_override_fee_rate = false;
        EXPECT_EQ(Error(Create(pay, cc)),
                  "Fee rate (1.000 token/vB) is lower than the minimum fee rate setting (2.000 token/vB)");
        w->m_min_fee = CFeeRate{0};
    }
    {
        // At 1 token per vB, a 68 vB input together with the outputs and the fixed fields costs
        // more than 100 tokens, so this payment crosses the cap.
        w->m_default_max_tx_fee = 100;
        EXPECT_EQ(Error(Create(pay, Control(1000))),
                  "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
        w->m_default_max_tx_fee = COIN / 10;
    }
    {
        chain.chain_limit_error = "too-long-mempool-chain";
        EXPECT_EQ(Error(Create(pay, Control(1000))), "too-long-mempool-chain");
        chain.chain_limit_error.reset();
    }
    {
        // Without a change address and without a way to make one, only a payment that needs
        // no change goes through.
        CCoinControl cc = Control(1000);
        // An empty destination makes the wallet look for a change address of its own. The coin of
        // 10,000,000 leaves far too much over a payment of 1,000,000 to do without change.
        cc.m_change_destination = CNoDestination{};
        const std::string error = Error(Create(pay, cc));
        // `rfind` with position 0 matches only at the start of the string. The text behind this
        // prefix gives the underlying cause and is left open.
        EXPECT_EQ(error.rfind("Transaction needs a change address, but we can't generate it. ", 0), 0u) << error;
    }
    // The same payment succeeds once the settings are back, which shows that each refusal above
    // came from its own setting and not from the payment.
    EXPECT_TRUE(Create(pay, Control(1000)));
}

TEST_F(WalletSpendCreate, CoinsWhoseAncestorsCannotBePricedAreRefusedWithTheReason)
{
    Fund({CTxOut{1'000'000, test::ScriptAt(*bech32, 0)}});
    const CTransactionRef unconfirmed = Fund({CTxOut{10'000'000, test::ScriptAt(*bech32, 1)}}, /*depth=*/0);
    // From here on the chain cannot say what the unconfirmed ancestors of a coin would cost to
    // bump.
    chain.bump_fees_unknown = true;
    const std::string reason = "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous "
                               "cluster of unconfirmed transactions.";
    CCoinControl cc = Control();
    // Lets the unconfirmed coin take part in automatic selection, which leaves it out by default.
    cc.m_include_unsafe = true;
    // The confirmed 1,000,000 cannot cover 5,000,000, so the answer hangs on the coin that has no
    // price, and the reason must say so instead of reporting missing funds.
    EXPECT_EQ(Error(Create({{Outside(1), 5'000'000, false}}, cc)), reason);
    // The confirmed coin needs no price for its ancestors and pays alone.
    EXPECT_EQ(Error(Create({{Outside(1), 500'000, false}}, cc)), "(success)");
    CCoinControl chosen = cc;
    // A selected input has to be spent. The 500,000 that the confirmed coin paid alone a moment
    // ago is therefore refused now.
    chosen.SelectInput(COutPoint{unconfirmed->GetHash(), 0});
    EXPECT_EQ(Error(Create({{Outside(1), 500'000, false}}, chosen)), reason);
    // Without the unconfirmed coin (not safe to spend unless asked for) the shortfall is only a
    // shortfall.
    EXPECT_EQ(Error(Create({{Outside(1), 5'000'000, false}}, Control())), "Insufficient funds");
}

TEST_F(WalletSpendCreate, ChangeAddressIsKeptOnSuccessAndReturnedOnFailure)
{
    Fund({CTxOut{10'000'000, test::ScriptAt(*bech32, 0)}});
    // Change gets a descriptor of its own, so its indexes advance only when a change address is
    // taken and can be compared with exact positions.
    auto& change = test::AddDescriptorManager(*w, "wpkh(" + test::FixedXprv(31) + "/8/*)", 4);
    LOCK(w->m_wallet_mutex);
    // Change of type BECH32 is now drawn from this manager, since the coin control below names a
    // type and no address.
    w->m_internal_spk_managers[OutputType::BECH32] = &change;
    CCoinControl cc = Control();
    cc.m_change_destination = CNoDestination{};
    cc.m_change_type = OutputType::BECH32;
    const std::vector<CRecipient> pay{{Outside(1), 1'000'000, false}};
    // Dereferences both the result and its position, so call it only after an assertion that the
    // payment succeeded and has change.
    const auto change_script = [](const util::Result<wallet::CreatedTransactionResult>& r) {
        return r->tx->vout.at(*r->change_pos).scriptPubKey;
    };

    const auto first = Create(pay, cc);
    ASSERT_TRUE(first && first->change_pos) << Error(first);
    EXPECT_EQ(change_script(first), test::ScriptAt(change, 0));
    // A cap of 1 token makes the next attempt fail on its fee, at a point where a change address
    // has already been reserved.
    w->m_default_max_tx_fee = 1;
    EXPECT_FALSE(Create(pay, cc));
    w->m_default_max_tx_fee = COIN / 10;
    const auto second = Create(pay, cc);
    ASSERT_TRUE(second && second->change_pos) << Error(second);
    // The first payment kept index 0. The failed one took index 1 and gave it back, so this
    // payment receives 1; had the address been lost, it would be 2.
    EXPECT_EQ(change_script(second), test::ScriptAt(change, 1));
}

TEST_F(WalletSpendCreate, GroupedAttemptIsUsedWhenItCostsLittleEnough)
{
    // Two coins of one address. One of them pays exactly (no change) and is the cheapest
    // selection; spending both avoids a partial spend but costs an input and a change output.
    Fund({CTxOut{600'000, test::ScriptAt(*bech32, 0)}});
    Fund({CTxOut{600'000, test::ScriptAt(*bech32, 0)}});
    w->m_consolidate_feerate = CFeeRate{1000};
    // One coin exceeds the payment by 200 tokens, which goes to the fee because it is too little
    // for change.
    const std::vector<CRecipient> pay{{Outside(1), 599'800, false}};
    struct Case {
        CAmount max_aps_fee;
        size_t inputs;
    };
    // The limit is how much more the grouped selection may cost. At -1 it is not tried, at 0 the
    // extra input and change output already cost too much, and at one whole COIN they are well
    // within the limit, so both coins are spent.
    for (const Case& c : std::vector<Case>{{-1, 1}, {0, 1}, {COIN, 2}}) {
        SCOPED_TRACE(c.max_aps_fee);
        w->m_max_aps_fee = c.max_aps_fee;
        // Coin selection has random parts, so a single agreeing run would prove little.
        for (int i = 0; i < 5; ++i) {
            const auto r = Create(pay, Control());
            ASSERT_TRUE(r) << Error(r);
            EXPECT_EQ(r->tx->vin.size(), c.inputs);
        }
    }
}

TEST_F(WalletSpendCreate, ChangeGoesWhereItIsAsked)
{
    Fund({CTxOut{10'000'000, test::ScriptAt(*bech32, 0)}});
    Fund({CTxOut{10'000'000, test::ScriptAt(*bech32, 1)}});
    const std::vector<CRecipient> pay{{Outside(1), 1'000'000, false}, {Outside(2), 2'000'000, false}};
    // The fixture's coin control sends change to index 39 of this descriptor. Coins in these tests
    // are funded at lower indexes, so a match on this script can only mean change.
    const CScript change_script = test::ScriptAt(*bech32, 39);
    // Two recipients and the change make three outputs, so positions 0 to 2 exist and 3 is refused
    // below.
    for (const unsigned int pos : {0u, 1u, 2u}) {
        SCOPED_TRACE(pos);
        const auto r = Create(pay, Control(), pos);
        ASSERT_TRUE(r) << Error(r);
        ASSERT_EQ(r->change_pos, pos);
        ASSERT_EQ(r->tx->vout.size(), 3u);
        EXPECT_EQ(r->tx->vout[pos].scriptPubKey, change_script);
    }
    EXPECT_EQ(Error(Create(pay, Control(), 3u)), "Transaction change output index out of range");

    std::set<unsigned int> seen;
    // If the three positions are equally likely, the chance that 40 draws miss one of them is
    // about 3 × (2/3)^40, less than one in a million.
    for (int i = 0; i < 40; ++i) {
        const auto r = Create(pay, Control());
        ASSERT_TRUE(r && r->change_pos);
        EXPECT_EQ(r->tx->vout[*r->change_pos].scriptPubKey, change_script);
        seen.insert(*r->change_pos);
    }
    EXPECT_EQ(seen, (std::set<unsigned int>{0, 1, 2}));
}

TEST_F(WalletSpendCreate, FeeMatchesTheEstimateAndTheConsensusMinimum)
{
    // One ML-DSA-44 coin: a transaction of about 1,000 vB.
    Fund({CTxOut{5'000'000, test::ScriptAt(*mldsa44, 0)}});
    const std::vector<CRecipient> pay{{Outside(1), 1'000'000, false}};

    // The rates are per 1,000 vB and the chain asks for 1/12, about 83.3 per 1,000. So 84 lies
    // just above the minimum and 80, tried below, just under it: at 1,000 vB they give 84 and 80
    // tokens.
    const auto ok = Create(pay, Control(84));
    ASSERT_TRUE(ok) << Error(ok);
    const int64_t vsize = EstimatedVsize(*ok->tx, Control(84));
    ASSERT_GT(vsize, 900);
    ASSERT_LT(vsize, 1200);
    EXPECT_EQ(ok->fee, CFeeRate{84}.FeeForSize(vsize));
    EXPECT_GE(ok->fee, ConsensusMinFee(vsize));

    const auto low = Create(pay, Control(80));
    // The size measured on the accepted transaction serves here too, because the refused one has
    // the same input and the same kinds of outputs.
    EXPECT_EQ(Error(low), "The chain has a minimum fee of 1 token per 12 vB, totaling " +
                              std::to_string(ConsensusMinFee(vsize)) + " tokens for your transaction.");
}

TEST_F(WalletSpendCreate, FeeSubtractionSplitsWithTheRemainderFirst)
{
    Fund({CTxOut{10'000'000, test::ScriptAt(*bech32, 0)}});
    bool odd_seen{false};
    // At somewhat over 200 vB, one step of the rate adds about a fifth of a token. Twelve steps
    // therefore move the fee by two or so and pass through both odd and even values.
    for (CAmount rate = 1000; rate < 1012; ++rate) {
        SCOPED_TRACE(rate);
        const std::vector<CRecipient> pay{
            {Outside(1), 1'000'000, true}, {Outside(2), 500'000, false}, {Outside(3), 1'000'000, true}};
        const auto r = Create(pay, Control(rate), 1u);
        ASSERT_TRUE(r) << Error(r);
        // Outputs: recipient 1, change, recipient 2, recipient 3.
        const CAmount first = 1'000'000 - r->tx->vout[0].nValue;
        const CAmount second = 1'000'000 - r->tx->vout[3].nValue;
        EXPECT_EQ(r->tx->vout[2].nValue, 500'000);
        EXPECT_EQ(first + second, r->fee);
        // An odd fee cannot be halved, and the first paying recipient bears the extra token: of
        // 205 tokens, 103 come from recipient 1 and 102 from recipient 3. Recipient 2 did not
        // agree to pay and keeps its 500,000.
        EXPECT_EQ(first - second, r->fee % 2);
        odd_seen |= r->fee % 2 == 1;
    }
    // Had the fees all been even, the remainder check would have passed without testing anything.
    EXPECT_TRUE(odd_seen);
}

TEST_F(WalletSpendCreate, FeeRefusalsOfTheRateAndOfTheSubtraction)
{
    Fund({CTxOut{10'000'000, test::ScriptAt(*bech32, 0)}});
    chain.dust_relay_fee = CFeeRate{3000};
    // The fee of a one-recipient payment with change at this rate; it does not depend on the
    // amounts, so a recipient paying it keeps its amount less this fee.
    const auto paid = Create({{Outside(1), 1'000'000, true}}, Control(10'000));
    ASSERT_TRUE(paid) << Error(paid);
    ASSERT_TRUE(paid->change_pos);
    const CAmount fee = paid->fee;

    struct Case {
        std::string name;
        CAmount amount;
        bool estimated;
        std::string message;
    };
    // The amounts are built around the measured fee. If it were 1,410, they would be 1,409, 1,510
    // and 2,410, leaving -1, 100 and 1,000 after the deduction: nothing to send, dust, and a valid
    // output.
    const std::vector<Case> cases{
        {"estimate fell back, fallback disabled", 1'000'000, true,
         "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee."},
        {"fee above the amount", fee - 1, false, "The transaction amount is too small to pay the fee"},
        {"amount left is dust", fee + 100, false,
         "The transaction amount is too small to send after the fee has been deducted"},
        {"amount left is worth an output", fee + 1'000, false, "(success)"},
    };
    // Matters only to the first case, as the others bring their own rate.
    w->m_allow_fallback_fee = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCoinControl cc = Control(10'000);
        if (c.estimated) {
            // Without a given rate the wallet has to ask for an estimate. None is available here,
            // so it would need the fallback rate that was just disabled.
            cc.m_fee_rate.reset();
            cc.m_override_fee_rate = false;
        }
        EXPECT_EQ(Error(Create({{Outside(1), c.amount, true}}, cc)), c.message);
    }
}

TEST_F(WalletSpendCreate, FeeSubtractionWithoutChangeHandsTheSurplusToTheRecipient)
{
    const CAmount coin = 1'000'000;
    Fund({CTxOut{coin, test::ScriptAt(*bech32, 0)}});
    // 300 tokens over the payment: too little for change, so without subtraction they would go
    // to the fee.
    const auto r = Create({{Outside(1), coin - 300, true}}, Control(1000));
    ASSERT_TRUE(r) << Error(r);
    ASSERT_FALSE(r->change_pos);
    ASSERT_EQ(r->tx->vout.size(), 1u);
    EXPECT_EQ(r->fee, CFeeRate{1000}.FeeForSize(EstimatedVsize(*r->tx, Control(1000))));
    // The recipient can end up with more than was asked for. With a fee of 110 tokens, the 300
    // left over covers it and the other 190 go to the recipient: 999,700 + 190 = 999,890, which is
    // the coin less the fee.
    EXPECT_EQ(r->tx->vout[0].nValue, coin - r->fee);
}

TEST_F(WalletSpendCreate, ManyInputsWithoutRoundingSlackTakeTheShortfallFromChange)
{
    // P2WPKH inputs sized with the largest signatures weigh exactly 68 vB each, so the three-byte
    // input count of a 300-input transaction is the only difference between the selection's fee
    // and the final one.
    for (int i = 0; i < 300; ++i) Fund({CTxOut{20'000, test::ScriptAt(*bech32, i % 39)}});
    CCoinControl cc = Control(1000);
    // Has the inputs sized with the largest signature: 272 weight units, exactly 68 vB. One byte
    // less gives 271, or 67.75 vB rounded up to 68, and 300 such quarters would leave 75 vB of
    // slack that hides the shortfall.
    cc.m_include_watching = true;
    // Nothing may be added to the chosen coins, so the count stays at exactly 300.
    cc.m_add_inputs = false;
    {
        LOCK(w->m_wallet_mutex);
        // Output 0 is the right one because each funding transaction above was given a single
        // output.
        for (const auto& [txid, wtx] : w->mapWallet) cc.SelectInput(COutPoint{wtx.GetHash(), 0});
    }
    const auto r = Create({{Outside(1), 1'000'000, false}}, cc);
    ASSERT_TRUE(r) << Error(r);
    EXPECT_EQ(r->tx->vin.size(), 300u);
    ASSERT_TRUE(r->change_pos);
    // The coins total 6,000,000 against a payment of 1,000,000, so the change can easily give up
    // the missing tokens. Equality shows that the fee was raised to the full final size and no
    // further.
    EXPECT_EQ(r->fee, CFeeRate{1000}.FeeForSize(EstimatedVsize(*r->tx, cc)));
}

TEST_F(WalletSpendCreate, SignedPaymentsPayAtLeastTheChainMinimum)
{
    const std::vector<wallet::DescriptorScriptPubKeyMan*> managers{bech32, mldsa44, mldsa87, legacy};
    for (size_t m = 0; m < managers.size(); ++m) {
        Fund({CTxOut{3'000'000, test::ScriptAt(*managers[m], 0)}});
    }
    LOCK(w->m_wallet_mutex);
    std::vector<COutPoint> coins;
    for (const auto& [txid, wtx] : w->mapWallet) coins.emplace_back(wtx.GetHash(), 0);
    for (const COutPoint& coin : coins) {
        SCOPED_TRACE(coin.ToString());
        CCoinControl cc = Control();
        // With no rate set, the wallet chooses one itself, and that choice has to satisfy the
        // chain's minimum for small and large signatures alike.
        cc.m_fee_rate.reset();
        cc.m_override_fee_rate = false;
        cc.SelectInput(coin);
        // Limits the payment to the one coin under test, so each address type is measured by
        // itself.
        cc.m_add_inputs = false;
        const auto r = Create({{Outside(1), 1'000'000, false}}, cc, std::nullopt, /*sign=*/true);
        ASSERT_TRUE(r) << Error(r);
        const int64_t real_vsize = GetTransactionVirtualSize(*r->tx, 0, 0);
        // The estimate assumes the largest signatures and real ones can be shorter, so it may be
        // too high but not too low. Too low an estimate could leave the signed transaction below
        // the minimum fee.
        EXPECT_LE(real_vsize, EstimatedVsize(*r->tx, cc));
        EXPECT_GE(r->fee, ConsensusMinFee(real_vsize));
        // Compares the fee with 84 tokens per 1,000 vB by multiplying, which avoids the rounding
        // of an integer division.
        EXPECT_GE(r->fee * 1000, 84 * real_vsize);
        for (const CTxIn& in : r->tx->vin) {
            // Legacy inputs carry their signature in `scriptSig` and witness inputs in
            // `scriptWitness`, so either one counts as signed.
            EXPECT_TRUE(!in.scriptSig.empty() || !in.scriptWitness.IsNull());
            // The default sequence: it signals that the payment may be replaced and leaves the
            // lock time in force.
            EXPECT_EQ(in.nSequence, 0xFFFFFFFDu);
        }
    }
}

TEST_F(WalletSpendCreate, LockTimeFollowsTheCoinControlAndStoredSequences)
{
    Fund({CTxOut{10'000'000, test::ScriptAt(*bech32, 0)}});
    LOCK(w->m_wallet_mutex);
    const COutPoint coin{w->mapWallet.begin()->second.GetHash(), 0};
    const std::vector<CRecipient> pay{{Outside(1), 1'000'000, false}};
    {
        CCoinControl cc = Control();
        cc.m_locktime = 77;
        const auto r = Create(pay, cc);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->tx->nLockTime, 77u);
    }
    {
        CCoinControl cc = Control();
        // This sequence would permit a lock time by its value. A sequence stored by the caller
        // nevertheless turns the choice of a height off, so the lock time stays 0.
        cc.SelectInput(coin).SetSequence(0xFFFFFFF0);
        const auto r = Create(pay, cc);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->tx->nLockTime, 0u);
        EXPECT_EQ(r->tx->vin[0].nSequence, 0xFFFFFFF0u);
    }
    {
        CCoinControl cc = Control();
        // Gives up the replacement signal only. The sequence rises to 0xFFFFFFFE, one below final,
        // so the lock time still counts.
        cc.m_replaceable = false;
        const auto r = Create(pay, cc);
        ASSERT_TRUE(r);
        EXPECT_LE(r->tx->nLockTime, static_cast<uint32_t>(TIP));
        EXPECT_GE(r->tx->nLockTime, static_cast<uint32_t>(TIP - 99));
        EXPECT_EQ(r->tx->vin[0].nSequence, 0xFFFFFFFEu);
    }
}

TEST_F(WalletSpendCreate, AntiFeeSnipingWindow)
{
    CMutableTransaction tx;
    // A transaction whose inputs are all final ignores its lock time, so the input used here has a
    // lower sequence.
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(Id(1, 9)), 0}, CScript(), 0xFFFFFFFD);
    const uint256 tip = Id(TIP, 1);
    const int64_t now = m_now;
    struct Case {
        std::string name;
        int64_t tip_age;
        bool initial_download;
        bool current;
    };
    // The tip counts as current up to and including eight hours, 8 × 3,600 = 28,800 seconds; one
    // second more ends it. During the initial download even a fresh tip does not count.
    for (const Case& c : std::vector<Case>{{"fresh", 0, false, true},
                                           {"eight hours", 28'800, false, true},
                                           {"one second more", 28'801, false, false},
                                           {"initial download", 0, true, false}}) {
        SCOPED_TRACE(c.name);
        SetMockTimeSeconds(now + c.tip_age);
        chain.initial_download = c.initial_download;
        // Fixed draws make the counts below the same on each run, so their bounds cannot fail by
        // chance.
        FastRandomContext rng{/*deterministic=*/true};
        int lowered{0};
        for (int i = 0; i < 1000; ++i) {
            wallet::DiscourageFeeSniping(tx, rng, chain, tip, TIP);
            if (!c.current) {
                ASSERT_EQ(tx.nLockTime, 0u);
                continue;
            }
            ASSERT_LE(tx.nLockTime, static_cast<uint32_t>(TIP));
            ASSERT_GE(tx.nLockTime, static_cast<uint32_t>(TIP - 99));
            lowered += tx.nLockTime < static_cast<uint32_t>(TIP);
        }
        // One call in ten draws a step back, which is 0 one time in a hundred.
        if (c.current) {
            // Of 1,000 calls about 100 draw a step back and one of those draws 0, so roughly 99
            // lock times should lie below the tip.
            EXPECT_GT(lowered, 50);
            EXPECT_LT(lowered, 160);
        }
    }
    SetMockTimeSeconds(0);
    chain.initial_download = false;

    // Near the start of the chain the step back stops at 0.
    chain.blocks[Id(5, 1)] = test::FakeChain::Block{5, now, now, now, true, {}};
    FastRandomContext rng{/*deterministic=*/true};
    for (int i = 0; i < 500; ++i) {
        wallet::DiscourageFeeSniping(tx, rng, chain, Id(5, 1), 5);
        ASSERT_LE(tx.nLockTime, 5u);
    }
    // This block was not added to the chain, so its age cannot be found. The failed check surfaces
    // as an exception instead of ending the process.
    EXPECT_THROW(wallet::DiscourageFeeSniping(tx, rng, chain, Id(999, 3), 5), NonFatalCheckError);

    // Never the lock time that nodes refuse as a parasite pattern: not at that height, and not
    // as a step back from a later one.
    SetMockTimeSeconds(now);
    for (const int height : {21, 60}) {
        chain.blocks[Id(height, 1)] = test::FakeChain::Block{height, now, now, now, true, {}};
        int at_height{0};
        for (int i = 0; i < 1000; ++i) {
            wallet::DiscourageFeeSniping(tx, rng, chain, Id(height, 1), height);
            ASSERT_NE(tx.nLockTime, PARASITE_CAT21_LOCKTIME) << "at height " << height;
            at_height += tx.nLockTime == static_cast<uint32_t>(height);
        }
        if (height != static_cast<int>(PARASITE_CAT21_LOCKTIME)) {
            // Nine draws in ten keep the tip's own height, about 900 of 1,000. Without this count,
            // a tip taken for stale would give a lock time of 0 throughout and the check against
            // the refused value would pass for nothing.
            EXPECT_GT(at_height, 800) << "the tip is current";
        }
    }
    SetMockTimeSeconds(0);
}

TEST_F(WalletSpendCreate, ApplyAntiFeeSnipingOnlyWhenEveryInputAllowsIt)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(Id(1, 9)), 0}, CScript(), 0xFFFFFFFE);
    // A single final input is enough to leave the lock time alone, even though the first input
    // would allow one.
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(Id(2, 9)), 0}, CScript(), 0xFFFFFFFF);
    tx.nLockTime = 3;
    wallet::ApplyAntiFeeSniping(*w, tx);
    EXPECT_EQ(tx.nLockTime, 3u);
    // Now neither input is final, and the next call replaces the 3 with a height near the tip.
    tx.vin[1].nSequence = 0xFFFFFFFD;
    wallet::ApplyAntiFeeSniping(*w, tx);
    EXPECT_LE(tx.nLockTime, static_cast<uint32_t>(TIP));
    EXPECT_GE(tx.nLockTime, static_cast<uint32_t>(TIP - 99));
}

TEST_F(WalletSpendCreate, FundTransactionKeepsTheSkeleton)
{
    const CTransactionRef mine = Fund({CTxOut{400'000, test::ScriptAt(*bech32, 0)}});
    Fund({CTxOut{10'000'000, test::ScriptAt(*bech32, 1)}});
    // An input of somebody else's that the chain knows.
    const CScript external_script = ScriptForDestination(Outside(9));
    const COutPoint external{Txid::FromUint256(Id(500, 8)), 1};
    Coin coin;
    coin.out = CTxOut{300'000, external_script};
    // Funding needs the value and script of the foreign output, and the wallet does not hold them,
    // so they come from the chain's unspent outputs.
    chain.utxos[external] = coin;

    CMutableTransaction skeleton;
    skeleton.version = 3;
    skeleton.nLockTime = 12;
    // The two sequences differ from each other and from the default, so a swapped or overwritten
    // input would show.
    skeleton.vin.emplace_back(external, CScript(), 0xFFFFFFF1);
    skeleton.vin.emplace_back(COutPoint{mine->GetHash(), 0}, CScript(), 0xFFFFFFF2);

    CCoinControl cc = Control();
    // Only the caller knows what the foreign input weighs.
    cc.SetInputWeight(external, 272);
    const auto r = wallet::FundTransaction(*w, skeleton, {{Outside(1), 5'000'000, false}}, std::nullopt,
                                           /*lock_unspents=*/true, cc);
    ASSERT_TRUE(r) << Error(r);
    const CTransaction& tx = *r->tx;
    EXPECT_EQ(tx.version, 3u);
    EXPECT_EQ(tx.nLockTime, 12u);
    // The preset inputs bring 300,000 + 400,000 = 700,000 towards 5,000,000, so the wallet has to
    // add its coin of 10,000,000. It goes behind the caller's inputs, whose order is kept.
    ASSERT_EQ(tx.vin.size(), 3u);
    EXPECT_EQ(tx.vin[0].prevout, external);
    EXPECT_EQ(tx.vin[0].nSequence, 0xFFFFFFF1u);
    EXPECT_EQ(tx.vin[1].prevout, (COutPoint{mine->GetHash(), 0}));
    EXPECT_EQ(tx.vin[1].nSequence, 0xFFFFFFF2u);
    // Funding does not sign; the added input is still without a witness.
    EXPECT_TRUE(tx.vin[2].scriptWitness.IsNull());
    LOCK(w->m_wallet_mutex);
    for (const CTxIn& in : tx.vin) {
        EXPECT_TRUE(w->IsOutputLocked(in.prevout));
        // The mapped value tells whether the lock is to be stored, so false means it lasts only as
        // long as the wallet is loaded.
        EXPECT_FALSE(w->m_locked_coins.at(in.prevout)) << "the lock must not be written";
    }

    CMutableTransaction unknown;
    // This outpoint belongs neither to the wallet nor to the chain's unspent outputs, so its value
    // cannot be learned.
    unknown.vin.emplace_back(COutPoint{Txid::FromUint256(Id(501, 8)), 0});
    EXPECT_EQ(Error(wallet::FundTransaction(*w, unknown, {{Outside(1), 5'000, false}}, std::nullopt, false, cc)),
              "Unable to find UTXO for external input");
}

TEST_F(WalletSpendCreate, CoinsByAddress)
{
    const std::string x = test::FixedXprv(31);
    auto& bare_key = test::AddDescriptorManager(*w, "pk(" + x + "/6/*)", 2);
    // A bare multisig script has no single address to be listed under, so its coin must be missing
    // from the result.
    auto& bare_multi = test::AddDescriptorManager(*w, "multi(1," + x + "/7/*)", 2);
    const CScript key_script = test::ScriptAt(bare_key, 0);
    Fund({CTxOut{50'000, key_script}});
    Fund({CTxOut{60'000, test::ScriptAt(bare_multi, 0)}});
    Fund({CTxOut{70'000, test::ScriptAt(*bech32, 0)}, CTxOut{80'000, test::ScriptAt(*bech32, 0)}});

    std::vector<std::vector<unsigned char>> solutions;
    ASSERT_EQ(SolveScriptTemplate(key_script, solutions), TxoutType::PUBKEY);
    // A bare public key script has no address form either, but it holds one key, the first
    // solution. Its coin is listed under the hash of that key.
    const CTxDestination key_hash = PKHash{CPubKey{solutions[0]}};
    CTxDestination bech32_dest;
    ExtractDestination(test::ScriptAt(*bech32, 0), bech32_dest);

    LOCK(w->m_wallet_mutex);
    const auto listed = wallet::ListCoinsByAddress(*w);
    // Three scripts were funded but only two groups remain: the key's, with one coin, and the
    // bech32 address's, where both outputs of one transaction are gathered.
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_TRUE(listed.contains(key_hash));
    EXPECT_EQ(listed.at(key_hash).size(), 1u);
    EXPECT_EQ(listed.at(key_hash)[0].txout.nValue, 50'000);
    ASSERT_TRUE(listed.contains(bech32_dest));
    EXPECT_EQ(listed.at(bech32_dest).size(), 2u);
}

} // namespace
