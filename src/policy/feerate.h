#ifndef HALMIRET_POLICY_FEERATE_H
#define HALMIRET_POLICY_FEERATE_H

// A fee rate: zelts per 1,000 virtual bytes, the one form in which the node and the wallet hold
// rates. Rates may be zero or negative (a negative modified fee over a size gives a negative
// rate). Two text forms: per 1,000 virtual bytes in whole coins ("0.00000250 COIN/kvB") and per
// virtual byte in tokens ("0.250 token/vB").
//
// A value type with no shared state; safe to use from any thread. Arithmetic never overflows:
// fees near the 64-bit limit (modified fees saturate there) give rates and fees saturated at the
// limits of `CAmount` rather than undefined results.

#include <common/messages.h>
#include <util/amount.h>

#include <compare>
#include <cstdint>
#include <string>

class CFeeRate
{
public:
    /** The zero rate. */
    constexpr CFeeRate() = default;
    /** A rate given directly as zelts per 1,000 virtual bytes (option values are stored so). */
    constexpr explicit CFeeRate(CAmount fee_per_k) : m_fee_per_k{fee_per_k} {}
    /**
     * The rate of `fee` paid for `size` virtual bytes: fee × 1000 / size, truncated toward
     * zero and saturated to the range of `CAmount`; 0 for a size of 0, whatever the fee.
     */
    CFeeRate(CAmount fee, uint32_t size);

    /**
     * The fee for `size` virtual bytes at this rate, rounded up (toward positive infinity).
     * A non-empty size never gets a zero fee at a non-zero rate: 1 for a positive rate, -1
     * for a negative one. A size of 0 gives 0. Saturates at the limits of `CAmount`.
     */
    CAmount FeeForSize(uint32_t size) const;

    /** Zelts per 1,000 virtual bytes. */
    constexpr CAmount GetFeePerK() const { return m_fee_per_k; }

    /**
     * The rate with its unit: "%d.%08d COIN/kvB", or "%d.%03d token/vB" for
     * `FeeEstimateMode::TOKEN_VB`. A negative rate gets one "-" before its magnitude.
     */
    std::string Format(FeeEstimateMode mode = FeeEstimateMode::UNSET) const;

    friend constexpr bool operator==(const CFeeRate&, const CFeeRate&) = default;
    friend constexpr auto operator<=>(const CFeeRate&, const CFeeRate&) = default;

private:
    CAmount m_fee_per_k{0};
};

/** The rate in zelts per virtual byte as a bare number with three decimals ("1.500", "-0.001"). */
std::string FormatFeeRatePerVbyte(const CFeeRate& rate);

#endif
