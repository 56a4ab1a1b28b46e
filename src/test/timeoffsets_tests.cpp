// The clock offsets of outbound peers: the median of a sliding sample of 50, 0 below five
// samples, and the clock warning that follows the median across the 10-minute line; and the same
// through the peer manager's handshake, where only outbound peers are sampled.

#include <node/timeoffsets.h>

#include <kernel/chainparams_select.h>
#include <net_processing.h>
#include <node/ui_interface.h>
#include <node/warnings.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/node_fixture.h>
#include <test/util/tempdir.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {
using namespace std::chrono_literals;

bool ClockWarningShown(const node::Warnings& warnings)
{
    for (const bilingual_str& message : warnings.Messages()) {
        if (message.original.find("out of sync with the network") != std::string::npos) return true;
    }
    return false;
}

} // namespace

TEST(TimeOffsets, MedianAndWarningFollowTheSample)
{
    struct Case {
        std::vector<int64_t> samples;
        int64_t median;
        bool warns;
    };
    const Case cases[]{
        // Fewer than five samples say nothing, however far off they are.
        {{}, 0, false},
        {{-4000, -4000, -4000, -4000}, 0, false},
        {{0, 0, -700, -700, -700}, -700, true},
        // An even count takes the upper of the two middle samples.
        {{6, 1, 5, 2, 4, 3}, 4, false},
        {{600, 600, 600, 600, 600}, 600, false},
        {{-600, -600, -600, -600, -600}, -600, false},
        {{601, 601, 601, 0, 0}, 601, true},
        {{-601, -601, -601, 0, 0}, -601, true},
        // The smallest value has no absolute value; it still counts as out of sync.
        {std::vector<int64_t>(5, std::numeric_limits<int64_t>::min()), std::numeric_limits<int64_t>::min(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.samples));
        node::Warnings warnings;
        // A warning left over from earlier samples goes when the median comes back.
        warnings.Add(node::Warning::CLOCK_OUT_OF_SYNC, bilingual_str{"out of sync with the network", ""});
        TimeOffsets offsets{warnings};
        for (int64_t s : c.samples) offsets.Add(std::chrono::seconds{s});
        EXPECT_EQ(offsets.Median(), std::chrono::seconds{c.median});
        EXPECT_EQ(offsets.WarnIfOutOfSync(), c.warns);
        EXPECT_EQ(ClockWarningShown(warnings), c.warns);
    }
}

TEST(TimeOffsets, TheSampleSlidesAndTheWarningComesAndGoesOnce)
{
    node::Warnings warnings;
    int alerts{0};
    boost::signals2::scoped_connection connection{g_node_ui_signals.NotifyAlertChanged.connect([&] { ++alerts; })};
    TimeOffsets offsets{warnings};

    // 50 samples an hour ahead: out of sync, announced once although checked after each.
    for (int i = 0; i < 50; ++i) {
        offsets.Add(1h);
        offsets.WarnIfOutOfSync();
    }
    EXPECT_EQ(offsets.Median(), 3600s);
    ASSERT_TRUE(ClockWarningShown(warnings));
    EXPECT_EQ(alerts, 1);
    const std::vector<bilingual_str> messages = warnings.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].original,
              "Your computer's date and time appear to be more than 10 minutes out of sync with the network, this may "
              "lead to consensus failure. After you've confirmed your computer's clock, this message should no longer "
              "appear when you restart your node. Without a restart, it should stop showing automatically after you've "
              "connected to a sufficient number of new outbound peers, which may take some time. You can inspect the "
              "`timeoffset` field of the `getpeerinfo` and `getnetworkinfo` RPC methods to get more info.");

    // New peers in step push the old samples out one by one: 25 are not yet a majority, 26 are.
    for (int i = 0; i < 25; ++i) offsets.Add(0s);
    EXPECT_EQ(offsets.Median(), 3600s);
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    offsets.Add(0s);
    EXPECT_EQ(offsets.Median(), 0s);
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_FALSE(ClockWarningShown(warnings));
    EXPECT_EQ(alerts, 2);
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_EQ(alerts, 2);
}

TEST(TimeOffsets, EachSampleIsLoggedWithTheCount)
{
    test::TempDir dir;
    const test::ChildOutcome outcome = test::RunInChild(dir.path(), [] {
        node::Warnings warnings;
        TimeOffsets offsets{warnings};
        for (int i = 1; i <= 50; ++i) offsets.Add(std::chrono::seconds{i});
        offsets.Add(-7s);
        return offsets.Median() == 26s;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {"Added time offset +1s, total samples 1\n", "Added time offset +50s, total samples 50\n",
                             "Added time offset -7s, total samples 50\n"}) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

namespace {
class PeerClockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
        SetMockTime(std::chrono::seconds{T0});
    }
    void TearDown() override { SetMockTime(0s); }
    static constexpr int64_t T0{1'700'000'000};
};
} // namespace

TEST_F(PeerClockTest, OutboundPeersRaiseTheWarningAndClearItWhenTheyReturn)
{
    test::NodeFixture f;
    int next{1};
    const auto connect = [&](ConnectionType type, int64_t offset) {
        CNode* node = f.AddPeer(type, tinyformat::format("11.%d.0.1:%d", next, type == ConnectionType::INBOUND ? 5000 : 18444));
        ++next;
        f.Handshake(*node, test::VersionFields{.time = T0 + offset});
        return node;
    };
    // Inbound peers are many and cheap to make: they never move the sample.
    for (int i = 0; i < 10; ++i) connect(ConnectionType::INBOUND, -3600);
    EXPECT_EQ(f.Peerman().GetInfo().median_outbound_time_offset, 0s);

    // Four outbound peers 700 s ahead are not enough; the fifth is.
    for (int i = 0; i < 4; ++i) connect(ConnectionType::OUTBOUND_FULL_RELAY, 700);
    EXPECT_FALSE(ClockWarningShown(f.Warnings()));
    const CNode* fifth = connect(ConnectionType::BLOCK_RELAY_ONLY, 700);
    EXPECT_TRUE(ClockWarningShown(f.Warnings()));
    EXPECT_EQ(f.Peerman().GetInfo().median_outbound_time_offset, 700s);
    CNodeStateStats stats;
    ASSERT_TRUE(f.Peerman().GetNodeStateStats(fifth->GetId(), stats));
    EXPECT_EQ(stats.time_offset, 700s);

    // Peers in step bring the median back: with six of eleven it is 0 and the warning goes.
    for (int i = 0; i < 5; ++i) connect(ConnectionType::OUTBOUND_FULL_RELAY, 0);
    EXPECT_TRUE(ClockWarningShown(f.Warnings()));
    connect(ConnectionType::MANUAL, 0);
    EXPECT_FALSE(ClockWarningShown(f.Warnings()));
    EXPECT_EQ(f.Peerman().GetInfo().median_outbound_time_offset, 0s);
    // A negative time in "version" counts as 0: a huge offset into the past.
    for (int i = 0; i < 12; ++i) connect(ConnectionType::OUTBOUND_FULL_RELAY, -T0 - 5);
    EXPECT_EQ(f.Peerman().GetInfo().median_outbound_time_offset, std::chrono::seconds{-T0});
    EXPECT_TRUE(ClockWarningShown(f.Warnings()));
}
