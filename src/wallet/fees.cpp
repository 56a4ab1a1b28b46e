/*
 * Works out fee rates as a chain of floors and caps over the coin control, the wallet's settings
 * and the node behind wallet.chain(). MinimumTxFeeRate picks one source, then lifts the result
 * step by step; MinimumTxFee turns that rate into an amount and applies the consensus floor for
 * the size. Each lift also rewrites the reason in fee_calc, so the last step that changed the rate
 * is the one reported.
 */
#include <wallet/fees.h>

#include <common/messages.h>
#include <consensus/min_fee.h>
#include <policy/fees.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <algorithm>

namespace wallet {

namespace {

void SetReason(SmartFeeDetails* fee_calc, FeeReason reason)
{
    if (fee_calc) fee_calc->reason = reason;
}

/** Economical estimates suit a transaction that can still be replaced if it stalls. */
bool ConservativeEstimate(const CWallet& wallet, const CCoinControl& coin_control)
{
    switch (coin_control.m_estimate_mode) {
    case FeeEstimateMode::CONSERVATIVE:
        return true;
    case FeeEstimateMode::ECONOMICAL:
        return false;
    default:
        // The window may change the wallet's default while a transaction is being built.
        return coin_control.m_replaceable ? !*coin_control.m_replaceable
                                          : !WITH_LOCK(wallet.m_wallet_mutex, return wallet.m_signal_rbf);
    }
}

} // namespace

CFeeRate RequiredFeeRate(const CWallet& wallet)
{
    return std::max(wallet.chain().minRelayFeeRate(), wallet.m_min_fee);
}

CAmount RequiredFee(const CWallet& wallet, uint32_t bytes)
{
    return RequiredFeeRate(wallet).FeeForSize(bytes);
}

CFeeRate MinimumTxFeeRate(const CWallet& wallet, const CCoinControl& coin_control, SmartFeeDetails* fee_calc)
{
    CFeeRate rate;
    if (coin_control.m_fee_rate) {
        rate = *coin_control.m_fee_rate;
        SetReason(fee_calc, FeeReason::PAYTXFEE_SET);
        // Leaves before every floor below, so even a rate under the relay minimum comes back
        // unchanged.
        if (coin_control.m_override_fee_rate) return rate;
    } else if (!coin_control.m_conf_target && wallet.m_pay_tx_fee != CFeeRate{0}) {
        rate = wallet.m_pay_tx_fee;
        SetReason(fee_calc, FeeReason::PAYTXFEE_SET);
    } else {
        const int target = static_cast<int>(coin_control.m_conf_target.value_or(wallet.m_confirm_target));
        rate = wallet.chain().smartFeeEstimate(target, ConservativeEstimate(wallet, coin_control), fee_calc);
        if (rate == CFeeRate{0}) {
            rate = wallet.m_fallback_fee;
            SetReason(fee_calc, FeeReason::FALLBACK_FEE);
            // Has to return before the floors: once lifted to 84, the zero could no longer tell
            // the caller that no rate was found.
            if (rate == CFeeRate{0}) return rate;
        }
        const CFeeRate pool_minimum = wallet.chain().mempoolMinimumFeeRate();
        if (rate < pool_minimum) {
            rate = pool_minimum;
            SetReason(fee_calc, FeeReason::MEMPOOL_MIN_FEE);
        }
    }

    const CFeeRate required = RequiredFeeRate(wallet);
    if (rate < required) {
        rate = required;
        SetReason(fee_calc, FeeReason::MINIMUM_REQUIRED_FEE);
    }
    // With an estimate of 50, a pool minimum of 60 and a required rate of 70, the rate goes 50,
    // 60, 70, 84; a caller's own 50 stops at 70.
    if (!coin_control.m_fee_rate && rate < MIN_WALLET_CHOSEN_FEERATE) {
        rate = MIN_WALLET_CHOSEN_FEERATE;
        SetReason(fee_calc, FeeReason::MINIMUM_REQUIRED_FEE);
    }
    return rate;
}

CAmount MinimumTxFee(const CWallet& wallet, uint32_t bytes, const CCoinControl& coin_control,
                     SmartFeeDetails* fee_calc)
{
    const CAmount rate_fee = MinimumTxFeeRate(wallet, coin_control, fee_calc).FeeForSize(bytes);
    // A caller's rate is not raised to 84 and a failed estimate gives 0, so the consensus floor is
    // applied to the fee itself.
    return std::max(rate_fee, ConsensusMinFee(bytes));
}

CFeeRate DiscardFeeRate(const CWallet& wallet)
{
    const unsigned int highest_target = wallet.chain().maxEstimateTarget();
    const CFeeRate estimate = wallet.chain().smartFeeEstimate(static_cast<int>(highest_target), false, nullptr);
    // With an estimate of 30, a setting of 100 and a dust rate of 40, this gives 30 and the next
    // line lifts it to 40.
    const CFeeRate rate = estimate == CFeeRate{0} ? wallet.m_discard_rate : std::min(estimate, wallet.m_discard_rate);
    return std::max(rate, wallet.chain().dustRelayFeeRate());
}

} // namespace wallet
