/*
 * Checks the fee-rate class against tables of expected results: building a rate from a fee and a
 * size, turning it back into a fee, comparing rates and printing them. A rate is a whole amount
 * per 1000 units of size, so the first two tests pin different roundings: construction cuts toward
 * zero, while the fee for a size rounds up. Both must survive products wider than 64 bits and stop
 * at the ends of CAmount. The tests share nothing but two limit constants and can run in any
 * order.
 */
#include <policy/feerate.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {
constexpr CAmount MAX_AMOUNT = std::numeric_limits<CAmount>::max();
constexpr CAmount MIN_AMOUNT = std::numeric_limits<CAmount>::min();

TEST(FeeRate, ConstructionTruncatesTowardZero)
{
    struct Case {
        CAmount fee;
        uint32_t size;
        CAmount per_k;
    };
    // Size 0 gives rate 0 rather than a division by zero. The row with size 2000 needs a wide
    // intermediate: MAX_AMOUNT × 1000 does not fit in 64 bits, yet the quotient MAX_AMOUNT / 2
    // does, so saturating the product too early would give a wrong rate.
    const Case cases[]{
        {1, 3, 333},
        {-1, 3, -333},
        {12345, 0, 0},
        {-12345, 0, 0},
        {0, 100, 0},
        {999, 1000, 999},
        {1000, 1001, 999},
        {MAX_MONEY, 1, MAX_MONEY * 1000},
        {MAX_MONEY, std::numeric_limits<uint32_t>::max(), MAX_MONEY * 1000 / std::numeric_limits<uint32_t>::max()},
        // A saturated modified fee would overflow fee × 1000 in 64 bits.
        {MAX_AMOUNT, 1, MAX_AMOUNT},
        {MAX_AMOUNT, 1000, MAX_AMOUNT},
        {MAX_AMOUNT, 2000, MAX_AMOUNT / 2},
        {MAX_AMOUNT, 250, MAX_AMOUNT},
        {MIN_AMOUNT, 1, MIN_AMOUNT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CFeeRate(c.fee, c.size).GetFeePerK(), c.per_k) << c.fee << " / " << c.size;
    }
}

TEST(FeeRate, FeeForSizeRoundsUpAndNeverToZero)
{
    struct Case {
        CAmount per_k;
        uint32_t size;
        CAmount fee;
    };
    // Rounding up means toward positive infinity: 250 × 98 / 1000 = 24.5 becomes 25, and -4.5
    // becomes -4. A nonzero rate and size never give 0, so -0.1 becomes -1 although rounding up
    // alone would end at 0.
    const Case cases[]{
        {1, 1, 1},
        {1, 1000, 1},
        {1, 1001, 2},
        {1000, 1, 1},
        {1000, 777, 777},
        {250, 98, 25},
        {333, 3, 1},
        {-1, 1, -1},
        {-1, 100, -1},
        {-1, 1000, -1},
        {-1, 2000, -2},
        {-500, 3, -1},
        {-1500, 3, -4},
        {0, 1, 0},
        {0, 1000000, 0},
        {5, 0, 0},
        {-5, 0, 0},
        {MAX_AMOUNT, 0, 0},
        // Products beyond 64 bits saturate instead of wrapping.
        {MAX_AMOUNT, 1000, MAX_AMOUNT},
        {MAX_AMOUNT, 1001, MAX_AMOUNT},
        {MAX_AMOUNT, std::numeric_limits<uint32_t>::max(), MAX_AMOUNT},
        {MIN_AMOUNT, std::numeric_limits<uint32_t>::max(), MIN_AMOUNT},
        {MAX_AMOUNT, 1, MAX_AMOUNT / 1000 + 1},
        // 17,592,186,044,416.001 rounds up; through a double the last digit is lost.
        {17592186044416001, 1, 17592186044417},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CFeeRate(c.per_k).FeeForSize(c.size), c.fee) << c.per_k << " x " << c.size;
    }
    // The two roundings cancel here: 1 / 3 is stored as 333, and 333 × 3 = 999 rounds back up to
    // the fee of 1.
    EXPECT_EQ(CFeeRate(1, 3).FeeForSize(3), 1);
    EXPECT_EQ(CFeeRate().FeeForSize(500), 0);
}

TEST(FeeRate, CompareByAmount)
{
    EXPECT_EQ(CFeeRate(), CFeeRate(0));
    EXPECT_EQ(CFeeRate(1000, 1000), CFeeRate(1000));
    EXPECT_LT(CFeeRate(-1), CFeeRate(0));
    EXPECT_GT(CFeeRate(251), CFeeRate(250));
}

TEST(FeeRate, TextForms)
{
    struct Case {
        CAmount per_k;
        std::string per_kvb;
        std::string per_vb;
        std::string bare;
    };
    // MIN_AMOUNT has no positive counterpart in 64 bits, so its digits cannot come from simply
    // negating the value.
    const Case cases[]{
        {0, "0.00000000 COIN/kvB", "0.000 token/vB", "0.000"},
        {1, "0.00000001 COIN/kvB", "0.001 token/vB", "0.001"},
        {250, "0.00000250 COIN/kvB", "0.250 token/vB", "0.250"},
        {999, "0.00000999 COIN/kvB", "0.999 token/vB", "0.999"},
        {1500, "0.00001500 COIN/kvB", "1.500 token/vB", "1.500"},
        {COIN, "1.00000000 COIN/kvB", "100000.000 token/vB", "100000.000"},
        {123456789012, "1234.56789012 COIN/kvB", "123456789.012 token/vB", "123456789.012"},
        {-1, "-0.00000001 COIN/kvB", "-0.001 token/vB", "-0.001"},
        {-1500, "-0.00001500 COIN/kvB", "-1.500 token/vB", "-1.500"},
        {MAX_AMOUNT, "92233720368.54775807 COIN/kvB", "9223372036854775.807 token/vB", "9223372036854775.807"},
        {MIN_AMOUNT, "-92233720368.54775808 COIN/kvB", "-9223372036854775.808 token/vB", "-9223372036854775.808"},
    };
    for (const auto& c : cases) {
        const CFeeRate rate(c.per_k);
        EXPECT_EQ(rate.Format(), c.per_kvb);
        EXPECT_EQ(rate.Format(FeeEstimateMode::ECONOMICAL), c.per_kvb);
        EXPECT_EQ(rate.Format(FeeEstimateMode::CONSERVATIVE), c.per_kvb);
        EXPECT_EQ(rate.Format(FeeEstimateMode::TOKEN_VB), c.per_vb);
        EXPECT_EQ(FormatFeeRatePerVbyte(rate), c.bare);
    }
}
} // namespace
