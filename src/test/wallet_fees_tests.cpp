// The wallet's fee rates: where a new transaction's rate comes from and what raises it, the
// floor of 84 for rates the wallet picks (never for the caller's), the consensus minimum under
// every fee, the estimate mode (also while the window changes the wallet's default), and the
// change-discard rate.

#include <wallet/fees.h>

#include <common/messages.h>
#include <kernel/chainparams_select.h>
#include <policy/fees.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <wallet/coincontrol.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace {

using wallet::CCoinControl;

// Drives the wallet's fee functions on a regtest wallet over a fake chain and compares the rates,
// fees and reasons they return. A test writes rates straight into fields of `chain` and `*w`,
// calls the function, then looks at its result, at the SmartFeeDetails record or at
// `estimates_asked`, where the fake notes the target and mode of estimate requests. Wallet and
// chain live for a whole test, so the table loops set again what their rows vary and clear
// `estimates_asked` before a call whose requests are counted.
class WalletFees : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        w = test::MakeTestWallet(m_dir / "w", &chain, "w");
        // With both at zero neither setting can supply a rate, so a test that leaves them alone
        // depends on the caller's rate or the chain's estimate.
        w->m_fallback_fee = CFeeRate{0};
        w->m_pay_tx_fee = CFeeRate{0};
    }

    // Members are destroyed in reverse order: the wallet first, then the chain it was given a
    // pointer to, and last the directory that holds its file.
    test::TempDir m_dir;
    test::FakeChain chain;
    std::unique_ptr<wallet::CWallet> w;
};

TEST_F(WalletFees, RateComesFromTheFirstSourceThatAnswersAndIsRaisedOnlyAsAllowed)
{
    // Rows fill these fields by position. With a fallback of 2000, a pool minimum of 3000, a relay
    // minimum of 1000 and a wallet minimum of 4000, the rate rises to 3000 and then to 4000, and
    // the reason names the last raise. With neither estimate nor fallback the answer stays 0, even
    // under pool and relay minimums of 5000.
    const struct {
        std::string name;
        std::optional<CAmount> cc_rate;
        bool override_rate;
        std::optional<uint32_t> conf_target;
        CAmount pay_tx_fee, estimate, fallback, pool_min, relay_min, min_tx_fee;
        CAmount rate;
        FeeReason reason;
    } cases[] = {
        {"caller's rate with override is taken as it is", 10, true, {}, 0, 0, 0, 5000, 5000, 5000, 10, FeeReason::PAYTXFEE_SET},
        {"caller's rate is not lifted to 84", 10, false, {}, 0, 0, 0, 0, 0, 0, 10, FeeReason::PAYTXFEE_SET},
        {"caller's rate still meets the required rate", 10, false, {}, 0, 0, 0, 0, 50, 0, 50, FeeReason::MINIMUM_REQUIRED_FEE},
        {"caller's rate ignores the pool minimum", 100, false, {}, 0, 0, 0, 5000, 0, 0, 100, FeeReason::PAYTXFEE_SET},
        {"pay rate without a target", {}, false, {}, 5000, 1000, 0, 0, 0, 0, 5000, FeeReason::PAYTXFEE_SET},
        {"a low pay rate gets the floor", {}, false, {}, 50, 0, 0, 0, 0, 0, 84, FeeReason::MINIMUM_REQUIRED_FEE},
        {"a target ignores the pay rate", {}, false, 6, 5000, 1000, 0, 0, 0, 0, 1000, FeeReason::NONE},
        {"a low estimate gets the floor", {}, false, {}, 0, 50, 0, 20, 10, 10, 84, FeeReason::MINIMUM_REQUIRED_FEE},
        {"83 is still below the floor", {}, false, {}, 0, 83, 0, 0, 0, 0, 84, FeeReason::MINIMUM_REQUIRED_FEE},
        {"84 stays", {}, false, {}, 0, 84, 0, 0, 0, 0, 84, FeeReason::NONE},
        {"no estimate, no fallback", {}, false, {}, 0, 0, 0, 5000, 5000, 0, 0, FeeReason::FALLBACK_FEE},
        {"no estimate, fallback", {}, false, {}, 0, 0, 2000, 0, 0, 0, 2000, FeeReason::FALLBACK_FEE},
        {"fallback below the pool minimum", {}, false, {}, 0, 0, 2000, 3000, 0, 0, 3000, FeeReason::MEMPOOL_MIN_FEE},
        {"fallback below the required rate", {}, false, {}, 0, 0, 2000, 3000, 1000, 4000, 4000, FeeReason::MINIMUM_REQUIRED_FEE},
        {"estimate below the relay minimum", {}, false, {}, 0, 1000, 0, 0, 1500, 0, 1500, FeeReason::MINIMUM_REQUIRED_FEE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CCoinControl cc;
        // An empty `cc_rate` has to leave m_fee_rate unset, because a caller's rate of zero counts
        // as a rate, which the test of fees by size relies on.
        if (c.cc_rate) cc.m_fee_rate = CFeeRate{*c.cc_rate};
        cc.m_override_fee_rate = c.override_rate;
        cc.m_conf_target = c.conf_target;
        w->m_pay_tx_fee = CFeeRate{c.pay_tx_fee};
        w->m_fallback_fee = CFeeRate{c.fallback};
        w->m_min_fee = CFeeRate{c.min_tx_fee};
        chain.smart_fee = CFeeRate{c.estimate};
        chain.mempool_min_fee = CFeeRate{c.pool_min};
        chain.min_relay_fee = CFeeRate{c.relay_min};

        // A fresh record for each row, so that a reason left by the row before cannot satisfy the
        // check.
        SmartFeeDetails details;
        EXPECT_EQ(wallet::MinimumTxFeeRate(*w, cc, &details), CFeeRate{c.rate});
        EXPECT_EQ(details.reason, c.reason);
        // Without a record to fill the rate is the same.
        EXPECT_EQ(wallet::MinimumTxFeeRate(*w, cc, nullptr), CFeeRate{c.rate});
    }
}

TEST_F(WalletFees, EstimateIsAskedForTheRightTargetAndMode)
{
    using Mode = FeeEstimateMode;
    // An explicit mode decides alone: CONSERVATIVE stays conservative for a replaceable
    // transaction. With UNSET the caller's `replaceable` is used, and only when that is empty the
    // wallet's default; replaceable means an economical estimate. The third row has the two
    // disagree (true against false) and expects the caller's choice.
    const struct {
        std::optional<uint32_t> conf_target;
        Mode mode;
        std::optional<bool> replaceable;
        bool wallet_rbf;
        int target;
        bool conservative;
    } cases[] = {
        {{}, Mode::UNSET, {}, true, 144, false},
        {{}, Mode::UNSET, {}, false, 144, true},
        {3, Mode::UNSET, true, false, 3, false},
        {3, Mode::UNSET, false, true, 3, true},
        {3, Mode::CONSERVATIVE, true, true, 3, true},
        {3, Mode::ECONOMICAL, false, false, 3, false},
    };
    // Differs from the 3 used by the other rows, so the target asked for shows whether it came
    // from the wallet or the caller.
    w->m_confirm_target = 144;
    chain.smart_fee = CFeeRate{1000};
    for (const auto& c : cases) {
        CCoinControl cc;
        cc.m_conf_target = c.conf_target;
        cc.m_estimate_mode = c.mode;
        cc.m_replaceable = c.replaceable;
        w->SetSignalRbf(c.wallet_rbf);
        chain.estimates_asked.clear();
        wallet::MinimumTxFeeRate(*w, cc, nullptr);
        ASSERT_EQ(chain.estimates_asked.size(), 1u);
        EXPECT_EQ(chain.estimates_asked[0].first, c.target);
        EXPECT_EQ(chain.estimates_asked[0].second, c.conservative);
    }

    // A caller's rate or a pay rate asks no estimate at all.
    CCoinControl with_rate;
    // The first call below has both rates and the second only the wallet's pay rate. The list is
    // cleared once before the two, so a request by either would show.
    with_rate.m_fee_rate = CFeeRate{500};
    w->m_pay_tx_fee = CFeeRate{700};
    chain.estimates_asked.clear();
    wallet::MinimumTxFeeRate(*w, with_rate, nullptr);
    wallet::MinimumTxFeeRate(*w, CCoinControl{}, nullptr);
    EXPECT_TRUE(chain.estimates_asked.empty());
}

TEST_F(WalletFees, TheWindowMayChangeTheReplaceabilityDefaultWhileARateIsComputed)
{
    // The settings window's thread against an RPC's: the estimate mode follows the default
    // read under the wallet's lock (the thread sanitizer reports a read without it).
    chain.smart_fee = CFeeRate{1000};
    std::atomic<bool> stop{false};
    std::thread window{[&] {
        for (int n = 0; n < 2000 && !stop.load(); ++n) w->SetSignalRbf(n % 2 == 0);
    }};
    for (int n = 0; n < 2000; ++n) {
        // Only this thread touches the fake's list, since the other one does nothing but call
        // SetSignalRbf; the list therefore needs no lock.
        chain.estimates_asked.clear();
        wallet::MinimumTxFeeRate(*w, CCoinControl{}, nullptr);
        ASSERT_EQ(chain.estimates_asked.size(), 1u);
    }
    stop.store(true);
    window.join();
    // The other thread may have stopped after either value, so the default is set again before the
    // mode is checked: not replaceable means a conservative estimate.
    w->SetSignalRbf(false);
    chain.estimates_asked.clear();
    wallet::MinimumTxFeeRate(*w, CCoinControl{}, nullptr);
    ASSERT_EQ(chain.estimates_asked.size(), 1u);
    EXPECT_TRUE(chain.estimates_asked[0].second);
}

TEST_F(WalletFees, FeeForASizeNeverFallsBelowTheConsensusMinimum)
{
    // The fee is the larger of the rate's fee, rate * vsize / 1000 rounded up, and vsize / 12
    // rounded down. At 250 bytes the second is 20, so a rate of 10 gives 20 and a rate of 1000
    // gives 250.
    const struct {
        CAmount rate;
        bool override_rate;
        uint32_t vsize;
        CAmount fee;
    } cases[] = {
        {10, true, 250, 20},    // ceil(2.5) = 3 against 250 / 12 = 20
        {0, true, 250, 20},     // a zero rate still pays size / 12
        {0, true, 11, 0},       // 11 / 12 rounds down
        {0, true, 12, 1},
        {84, true, 12, 2},      // ceil(1.008) beats the consensus minimum of 1
        {1000, true, 250, 250}, // the rate's fee wins
        {0, true, 0, 0},
    };
    for (const auto& c : cases) {
        CCoinControl cc;
        cc.m_fee_rate = CFeeRate{c.rate};
        // The override keeps the relay and wallet minimums out of the rate, so these rows show the
        // consensus minimum by itself.
        cc.m_override_fee_rate = c.override_rate;
        EXPECT_EQ(wallet::MinimumTxFee(*w, c.vsize, cc, nullptr), c.fee) << c.rate << " at " << c.vsize;
    }

    // Nothing to estimate and no fallback: a rate of 0, and still the consensus minimum.
    SmartFeeDetails details;
    // The reason describes where the rate came from, so it stays FALLBACK_FEE although the amount
    // of 20 is 250 / 12.
    EXPECT_EQ(wallet::MinimumTxFee(*w, 250, CCoinControl{}, &details), 20);
    EXPECT_EQ(details.reason, FeeReason::FALLBACK_FEE);
}

TEST_F(WalletFees, RequiredRateIsTheHigherOfRelayAndMinimumSetting)
{
    chain.min_relay_fee = CFeeRate{1000};
    w->m_min_fee = CFeeRate{2000};
    EXPECT_EQ(wallet::RequiredFeeRate(*w), CFeeRate{2000});
    EXPECT_EQ(wallet::RequiredFee(*w, 250), 500);
    // With the wallet's setting at zero the relay minimum becomes the higher of the two. One byte
    // at 1000 then costs 1, where the consensus minimum for that size would round down to 0.
    w->m_min_fee = CFeeRate{0};
    EXPECT_EQ(wallet::RequiredFeeRate(*w), CFeeRate{1000});
    EXPECT_EQ(wallet::RequiredFee(*w, 1), 1);
}

TEST_F(WalletFees, DiscardRateIsTheEstimateCappedBySettingAndFlooredByDust)
{
    // The rate is the smaller of estimate and setting, then raised to the dust rate; an estimate
    // of 0 means there is none and leaves the setting. In the last row min(3000, 10000) is 3000,
    // and the dust rate lifts it to 5000.
    const struct {
        CAmount estimate, discard, dust, rate;
    } cases[] = {
        {0, 10000, 3000, 10000},    // no estimate: the setting
        {0, 10000, 20000, 20000},   // never below the dust rate
        {3000, 10000, 1000, 3000},  // a lower estimate wins
        {30000, 10000, 1000, 10000},
        {3000, 10000, 5000, 5000},
    };
    // The request must carry this longest target and the economical mode, which the pair (1008,
    // false) checks for each row.
    chain.max_estimate_target = 1008;
    for (const auto& c : cases) {
        chain.smart_fee = CFeeRate{c.estimate};
        chain.dust_relay_fee = CFeeRate{c.dust};
        w->m_discard_rate = CFeeRate{c.discard};
        chain.estimates_asked.clear();
        EXPECT_EQ(wallet::DiscardFeeRate(*w), CFeeRate{c.rate}) << c.estimate << "/" << c.discard << "/" << c.dust;
        ASSERT_EQ(chain.estimates_asked.size(), 1u);
        EXPECT_EQ(chain.estimates_asked[0], std::make_pair(1008, false));
    }
}

} // namespace
