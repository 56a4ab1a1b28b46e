#include <util/feerate_diagram.h>

#include <util/check.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <functional>
#include <limits>
#include <vector>

namespace {

TEST(FeeFracTest, OrderByRateThenSmallerSize)
{
    const FeeFrac a{10, 5}, b{20, 10}; // same rate
    EXPECT_EQ(FeeRateCompare(a, b), std::weak_ordering::equivalent);
    EXPECT_TRUE(b < a); // at equal rate the larger size is the lesser
    EXPECT_NE(a, b);
    EXPECT_EQ(a + b, (FeeFrac{30, 15}));
    EXPECT_EQ(b - a, a);
    EXPECT_TRUE((FeeFrac{1, 2}) < (FeeFrac{1, 1}));
    EXPECT_TRUE((FeeFrac{-5, 1}) < (FeeFrac{0, 1}));
    // Cross products beyond 64 bits: INT64_MAX * 3 must not wrap.
    constexpr int64_t BIG = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(FeeRateCompare(FeeFrac{BIG, 2}, FeeFrac{BIG, 3}), std::weak_ordering::greater);
    EXPECT_EQ(FeeRateCompare(FeeFrac{BIG - 1, std::numeric_limits<int32_t>::max()}, FeeFrac{BIG, std::numeric_limits<int32_t>::max()}),
              std::weak_ordering::less);

    std::vector<FeeFrac> chunks{{10, 10}, {30, 10}, {20, 10}, {60, 20}};
    std::sort(chunks.begin(), chunks.end(), std::greater<>{}); // best first
    EXPECT_EQ(chunks, (std::vector<FeeFrac>{{30, 10}, {60, 20}, {20, 10}, {10, 10}}));
}

TEST(FeeFracTest, SizeFromVsizeGuardsTheRange)
{
    EXPECT_EQ(FeeFracSizeFromVsize(0), 0);
    EXPECT_EQ(FeeFracSizeFromVsize(std::numeric_limits<int32_t>::max()), std::numeric_limits<int32_t>::max());
    AssertionsThrowForTesting scope;
    EXPECT_THROW(FeeFracSizeFromVsize(-1), NonFatalCheckError);
    EXPECT_THROW(FeeFracSizeFromVsize(int64_t{std::numeric_limits<int32_t>::max()} + 1), NonFatalCheckError);
}

TEST(FeerateDiagramTest, PartialOrder)
{
    using D = std::vector<FeeFrac>;
    struct Case {
        D a, b;
        std::partial_ordering expected;
    };
    const Case cases[] = {
        {{}, {}, std::partial_ordering::equivalent},
        {{{100, 10}, {50, 10}}, {{100, 10}, {50, 10}}, std::partial_ordering::equivalent},
        {{{200, 10}}, {{100, 10}}, std::partial_ordering::greater},
        {{{100, 10}}, {}, std::partial_ordering::greater},
        // Same total, but a reaches it sooner.
        {{{150, 10}, {50, 10}}, {{100, 10}, {100, 10}}, std::partial_ordering::greater},
        // a is ahead at size 10 and behind at size 20.
        {{{150, 10}, {0, 20}}, {{100, 10}, {100, 10}}, std::partial_ordering::unordered},
        // Past its end a diagram stays flat: a zero-fee tail changes nothing.
        {{{100, 10}}, {{100, 10}, {0, 10}}, std::partial_ordering::equivalent},
        {{{100, 10}}, {{100, 10}, {1, 10}}, std::partial_ordering::less},
        // Points of a compared with the line between b's points.
        {{{50, 5}}, {{100, 10}}, std::partial_ordering::less},
        {{{51, 5}}, {{100, 10}}, std::partial_ordering::unordered},
        {{{50, 5}, {50, 5}}, {{100, 10}}, std::partial_ordering::equivalent},
        // Negative (prioritised-down) fees.
        {{{-10, 10}}, {{0, 10}}, std::partial_ordering::less},
        // Products beyond 64 bits: (2e18 + 1) above the line from (0, 0) to (2e9, 4e18).
        {{{2'000'000'000'000'000'001, 1'000'000'000}}, {{4'000'000'000'000'000'000, 2'000'000'000}}, std::partial_ordering::unordered},
        {{{3'999'999'999'999'999'999, 2'000'000'000}}, {{4'000'000'000'000'000'000, 2'000'000'000}}, std::partial_ordering::less},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(CompareFeerateDiagrams(c.a, c.b), c.expected);
        // Swapping the diagrams mirrors the answer.
        const auto mirrored = c.expected == std::partial_ordering::greater ? std::partial_ordering::less
                            : c.expected == std::partial_ordering::less   ? std::partial_ordering::greater
                                                                          : c.expected;
        EXPECT_EQ(CompareFeerateDiagrams(c.b, c.a), mirrored);
    }
}

} // namespace
