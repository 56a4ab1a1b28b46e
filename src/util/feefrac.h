#ifndef HALMIRET_UTIL_FEEFRAC_H
#define HALMIRET_UTIL_FEEFRAC_H

// A fee together with the size it pays for, compared as a fee rate (fee / size) without ever
// dividing: rates are compared through the cross products a.fee * b.size and b.fee * a.size,
// formed in 128 bits so that no 64-bit fee times 32-bit size can overflow. Value type; pure and
// thread-safe.

#include <util/check.h>

#include <compare>
#include <cstdint>
#include <limits>

struct FeeFrac {
    int64_t fee{0};  //!< in units
    int32_t size{0}; //!< in virtual bytes

    constexpr FeeFrac() = default;
    constexpr FeeFrac(int64_t f, int32_t s) : fee{f}, size{s} {}

    constexpr FeeFrac& operator+=(const FeeFrac& o)
    {
        fee += o.fee;
        size += o.size;
        return *this;
    }
    constexpr FeeFrac& operator-=(const FeeFrac& o)
    {
        fee -= o.fee;
        size -= o.size;
        return *this;
    }
    friend constexpr FeeFrac operator+(FeeFrac a, const FeeFrac& b) { return a += b; }
    friend constexpr FeeFrac operator-(FeeFrac a, const FeeFrac& b) { return a -= b; }

    /** Equal only when both fee and size are equal. */
    friend constexpr bool operator==(const FeeFrac&, const FeeFrac&) = default;

    /**
     * Fee-rate comparison alone: less, equivalent or greater as a's rate is lower than, equal to
     * or higher than b's, whatever the sizes.
     */
    friend constexpr std::weak_ordering FeeRateCompare(const FeeFrac& a, const FeeFrac& b)
    {
        const __int128 lhs = static_cast<__int128>(a.fee) * b.size;
        const __int128 rhs = static_cast<__int128>(b.fee) * a.size;
        return lhs <=> rhs;
    }

    /**
     * The total order: by fee rate, and at an equal rate the larger size is the lesser (so that
     * sorting best first puts the smaller of two equal-rate chunks first).
     */
    friend constexpr std::strong_ordering operator<=>(const FeeFrac& a, const FeeFrac& b)
    {
        const auto rate = FeeRateCompare(a, b);
        if (rate < 0) return std::strong_ordering::less;
        if (rate > 0) return std::strong_ordering::greater;
        return b.size <=> a.size;
    }
};

/** A virtual size as a FeeFrac size; a size outside 0 to INT32_MAX is a fatal assertion. */
inline int32_t FeeFracSizeFromVsize(int64_t vsize)
{
    Assert(vsize >= 0);
    Assert(vsize <= std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(vsize);
}

#endif
