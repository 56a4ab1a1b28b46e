#include <consensus/min_fee.h>

#include <consensus/consensus.h>

#include <gtest/gtest.h>

#include <limits>

TEST(MinFeeTest, OneUnitPerTwelveVirtualBytes)
{
    struct Case {
        int64_t vsize;
        CAmount fee;
    };
    const Case cases[] = {
        {std::numeric_limits<int64_t>::min(), 0}, {-1, 0}, {0, 0}, {1, 0}, {11, 0}, {12, 1}, {23, 1}, {24, 2},
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 12},
    };
    for (const Case& c : cases) EXPECT_EQ(ConsensusMinFee(c.vsize), c.fee) << c.vsize;
}

TEST(MinFeeTest, WeightsOfOneVirtualSizeOweTheSameFee)
{
    // Callers pass floor(weight / 4): the four weights 4k ... 4k + 3 share one virtual size. At
    // k = 12 they are the first to owe a unit; just below, none does.
    for (int64_t weight = 44; weight < 52; ++weight) {
        const int64_t vsize = weight / WITNESS_SCALE_FACTOR;
        EXPECT_EQ(ConsensusMinFee(vsize), weight >= 48 ? 1 : 0) << weight;
        EXPECT_EQ(MeetsConsensusMinFee(0, vsize), weight < 48) << weight;
        EXPECT_TRUE(MeetsConsensusMinFee(1, vsize)) << weight;
    }
}

TEST(MinFeeTest, MeetsMinimum)
{
    EXPECT_TRUE(MeetsConsensusMinFee(-5, 0));
    EXPECT_TRUE(MeetsConsensusMinFee(std::numeric_limits<CAmount>::min(), -100));
    EXPECT_FALSE(MeetsConsensusMinFee(-1, 11));
    EXPECT_TRUE(MeetsConsensusMinFee(0, 11));
    EXPECT_FALSE(MeetsConsensusMinFee(99, 1200));
    EXPECT_TRUE(MeetsConsensusMinFee(100, 1200));
}
