/*
 * Pins the consensus parameter structure as plain data and arithmetic: the values a fresh Params
 * holds, the numbering and lookup of buried deployments, and the division behind
 * RetargetInterval(). Each test builds its own Params, so no state passes between them. Fields are
 * assigned by hand first, and the methods are then asked what they derive from them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <consensus/params.h>
#include <util/check.h>

#include <cstdint>
#include <limits>

using ::testing::HasSubstr;

TEST(ConsensusParamsTest, Defaults)
{
    const Consensus::Params params;
    EXPECT_TRUE(params.hashGenesisBlock.IsNull());
    EXPECT_TRUE(params.scriptFlagExceptionBlocks.empty());
    EXPECT_TRUE(params.hashBip34Block.IsNull());
    EXPECT_EQ(params.nVersionReservedUnlockHeight, 0);
    // An untouched deployment starts at -2, which is NEVER_ACTIVE_START, so an entry that a
    // network leaves alone stays off.
    for (const Consensus::VersionBitsDeployment& dep : params.vVersionBitsDeployments) {
        EXPECT_EQ(dep.bit, 28);
        EXPECT_EQ(dep.nStartTime, -2);
        EXPECT_EQ(dep.nTimeout, -2);
        EXPECT_EQ(dep.min_activation_height, 0);
        EXPECT_EQ(dep.max_activation_height, 2147483647);
        EXPECT_EQ(dep.active_duration, 2147483647);
        EXPECT_EQ(dep.threshold, 0);
    }
    // The loop above would also pass over an empty container, so the count is checked separately.
    EXPECT_EQ(params.vVersionBitsDeployments.size(), 2u);
    EXPECT_TRUE(params.commonPowLimit.IsNull());
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        EXPECT_TRUE(params.kindUnitTargets[k].IsNull());
        EXPECT_TRUE(params.kindPowLimits[k].IsNull());
        EXPECT_TRUE(params.kindMinDifficultyTargets[k].IsNull());
    }
    EXPECT_TRUE(params.nMinimumChainWork.IsNull());
    EXPECT_TRUE(params.hashAssumedValidBlock.IsNull());
    EXPECT_FALSE(params.fSignetBlocks);
    EXPECT_TRUE(params.signet_challenge.empty());
    EXPECT_EQ(Consensus::VersionBitsDeployment::ALWAYS_ACTIVE_START, -1);
    EXPECT_EQ(Consensus::VersionBitsDeployment::NEVER_ACTIVE_START, -2);
    EXPECT_EQ(Consensus::VersionBitsDeployment::NO_TIMEOUT, std::numeric_limits<int64_t>::max());
}

TEST(ConsensusParamsTest, BuriedDeployments)
{
    EXPECT_EQ(Consensus::BURIED_BIP34, -32768);
    EXPECT_EQ(Consensus::BURIED_BIP65, -32767);
    EXPECT_EQ(Consensus::BURIED_BIP66, -32766);
    EXPECT_EQ(Consensus::BURIED_CSV, -32765);
    EXPECT_EQ(Consensus::BURIED_SEGWIT, -32764);
    for (int v : {-32768, -32767, -32766, -32765, -32764}) {
        EXPECT_TRUE(Consensus::ValidDeployment(static_cast<Consensus::BuriedDeployment>(v))) << v;
    }
    // -32763 is one past BURIED_SEGWIT and tests the upper bound of the valid range; the others
    // are ordinary small numbers and the 16-bit maximum.
    for (int v : {-32763, -1, 0, 1, 32767}) {
        EXPECT_FALSE(Consensus::ValidDeployment(static_cast<Consensus::BuriedDeployment>(v))) << v;
    }
    EXPECT_TRUE(Consensus::ValidDeployment(Consensus::TESTDUMMY));
    EXPECT_TRUE(Consensus::ValidDeployment(Consensus::TAPROOT));

    Consensus::Params params;
    // Five different heights, so that a lookup returning the wrong field cannot pass.
    params.nBip34ActivationHeight = 34;
    params.nBip65ActivationHeight = 65;
    params.nBip66ActivationHeight = 66;
    params.nCsvActivationHeight = 100;
    params.nSegwitActivationHeight = 200;
    EXPECT_EQ(params.DeploymentHeight(Consensus::BURIED_BIP34), 34);
    EXPECT_EQ(params.DeploymentHeight(Consensus::BURIED_BIP65), 65);
    EXPECT_EQ(params.DeploymentHeight(Consensus::BURIED_BIP66), 66);
    EXPECT_EQ(params.DeploymentHeight(Consensus::BURIED_CSV), 100);
    EXPECT_EQ(params.DeploymentHeight(Consensus::BURIED_SEGWIT), 200);
}

TEST(ConsensusParamsTest, RetargetInterval)
{
    Consensus::Params params;
    params.nTargetBlockSpacing = 720;
    params.nRetargetTimespan = 1209600;
    // 1209600 / 720 = 1680 blocks exactly; the shorter timespan below gives 86400 / 720 = 120.
    EXPECT_EQ(params.RetargetInterval(), 1680);
    params.nRetargetTimespan = 86400;
    EXPECT_EQ(params.RetargetInterval(), 120);
    params.nTargetBlockSpacing = 700; // integer division
    // 86400 / 700 is about 123.4, and the fraction is dropped.
    EXPECT_EQ(params.RetargetInterval(), 123);

    // An unset spacing is a bug of the network's constructor, caught before it divides by zero.
    AssertionsThrowForTesting throw_instead;
    params.nTargetBlockSpacing = 0;
    try {
        params.RetargetInterval();
        // Reached only if the call returns normally, which would mean the check did not fire.
        ADD_FAILURE();
    } catch (const NonFatalCheckError& e) {
        EXPECT_THAT(e.what(), HasSubstr("nTargetBlockSpacing > 0"));
    }
}
