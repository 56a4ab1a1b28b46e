#include <policy/feerate.h>

#include <util/tinyformat.h>

#include <limits>

namespace {
CAmount Saturate(__int128 value)
{
    constexpr __int128 lo = std::numeric_limits<CAmount>::min();
    constexpr __int128 hi = std::numeric_limits<CAmount>::max();
    return static_cast<CAmount>(value < lo ? lo : value > hi ? hi : value);
}

/** Sign and magnitude of a rate; the magnitude of the most negative rate needs 64 unsigned bits. */
struct SignMagnitude {
    std::string sign;
    uint64_t magnitude;
};

SignMagnitude Split(CAmount value)
{
    if (value < 0) return {"-", uint64_t{0} - static_cast<uint64_t>(value)};
    return {"", static_cast<uint64_t>(value)};
}
} // namespace

CFeeRate::CFeeRate(CAmount fee, uint32_t size)
{
    if (size == 0) return;
    // Division of __int128 truncates toward zero, as the rate requires.
    m_fee_per_k = Saturate(static_cast<__int128>(fee) * 1000 / size);
}

CAmount CFeeRate::FeeForSize(uint32_t size) const
{
    if (size == 0) return 0;
    // Ceiling of rate × size / 1000 (toward positive infinity, so toward zero for negative
    // rates), in exact integers: the product of a 64-bit rate and a 32-bit size fits in 128 bits,
    // where a double would lose the last digits of large products and could round them down.
    const __int128 product = static_cast<__int128>(m_fee_per_k) * size;
    __int128 fee = product / 1000;
    if (product % 1000 > 0) ++fee;
    if (fee == 0) {
        if (m_fee_per_k > 0) return 1;
        if (m_fee_per_k < 0) return -1;
    }
    return Saturate(fee);
}

std::string CFeeRate::Format(FeeEstimateMode mode) const
{
    const auto [sign, magnitude] = Split(m_fee_per_k);
    if (mode == FeeEstimateMode::TOKEN_VB) {
        return sign + tinyformat::format("%d.%03d %s/vB", magnitude / 1000, magnitude % 1000, "token");
    }
    const uint64_t coin = static_cast<uint64_t>(COIN);
    return sign + tinyformat::format("%d.%08d %s/kvB", magnitude / coin, magnitude % coin, "COIN");
}

std::string FormatFeeRatePerVbyte(const CFeeRate& rate)
{
    const auto [sign, magnitude] = Split(rate.GetFeePerK());
    return sign + tinyformat::format("%d.%03d", magnitude / 1000, magnitude % 1000);
}
