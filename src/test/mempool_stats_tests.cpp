/*
 * Drives the pool statistics recorder under a mocked clock and checks when a sample is stored,
 * merged or dropped, how a time range selects samples, and how the memory target bounds the store.
 * Tests feed it states at chosen times and read them back through Samples, which also rewrites the
 * bounds passed to it. Recording needs a non-zero target first, so tests that expect samples set
 * one before adding any.
 */
#include <node/mempool_stats.h>

#include <common/args.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

class MempoolStatsTest : public ::testing::Test
{
protected:
    MempoolStatsRecorder recorder;
    int64_t now{1'700'000'000};

    void SetUp() override { SetMockTime(std::chrono::seconds{now}); }
    // Zero ends the mocking, so the fixed time does not reach later tests in the same process.
    void TearDown() override { SetMockTime(std::chrono::seconds{0}); }
    // The offset counts from the fixed start, not from the previous call, so At(1) after At(3)
    // moves the clock back.
    void At(int64_t seconds_after_start, int64_t count = 1)
    {
        SetMockTime(std::chrono::seconds{now + seconds_after_start});
        recorder.AddSample(count, 1'000 * count, 250);
    }
    std::vector<uint32_t> Offsets()
    {
        // Zero for both bounds selects the whole store.
        uint64_t from{0}, to{0};
        std::vector<uint32_t> offsets;
        for (const MempoolStatsSample& s : recorder.Samples(from, to)) offsets.push_back(s.m_time_delta);
        return offsets;
    }
};

TEST_F(MempoolStatsTest, OffUntilTargetSet)
{
    At(0);
    EXPECT_EQ(MempoolStatsToJSON(recorder).Serialize(), R"({"time_from":0,"time_to":0,"samples":[]})");
    recorder.SetMemoryTarget(1'000'000);
    // Going back to 0 must switch recording off again, so the sample at offset 10 is not kept.
    recorder.SetMemoryTarget(0);
    At(10);
    EXPECT_TRUE(Offsets().empty());
}

TEST_F(MempoolStatsTest, SamplesAtLeastThreeSecondsApartTheNewestHoldingTheLatestState)
{
    recorder.SetMemoryTarget(1'000'000);
    int changes{0};
    recorder.samples_changed.connect([&] { ++changes; });
    At(0);
    At(2, 2);    // too soon: the newest sample takes the new state
    At(3);
    At(1, 4);    // a clock that went back: likewise
    At(3, 4);    // nothing new: nothing changes
    At(6, 7);
    EXPECT_EQ(Offsets(), (std::vector<uint32_t>{0, 3, 6}));
    // Six calls, five signals: the repeated state at offset 3 is silent, while the two merges
    // signal although they add no sample.
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(MempoolStatsToJSON(recorder).Serialize(),
              R"({"time_from":1700000000,"time_to":1700000006,"samples":[[0,2,2000,250],[3,4,4000,250],[6,7,7000,250]]})");
}

TEST_F(MempoolStatsTest, SelectionByTime)
{
    recorder.SetMemoryTarget(1'000'000);
    for (int i = 0; i < 4; ++i) At(10 * i);
    uint64_t from = now + 5, to = now + 8; // between two samples: the one after from
    auto picked = recorder.Samples(from, to);
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(from, static_cast<uint64_t>(now + 10));
    EXPECT_EQ(to, static_cast<uint64_t>(now + 10));
    // Samples lie at offsets 0, 10, 20 and 30; the range up to 25 takes the first three, and to is
    // pulled back to 20.
    from = now - 100;
    to = now + 25;
    picked = recorder.Samples(from, to);
    EXPECT_EQ(picked.size(), 3u);
    EXPECT_EQ(to, static_cast<uint64_t>(now + 20));
}

TEST_F(MempoolStatsTest, ThinningKeepsTheStoreNearTheTarget)
{
    // 100 samples take 3,200 bytes: a 2,000-byte target drops the oldest 38 at the 100th.
    recorder.SetMemoryTarget(2'000);
    for (int i = 0; i < 100; ++i) At(3 * i);
    const auto offsets = Offsets();
    ASSERT_EQ(offsets.size(), 62u);
    // Samples 0 to 37 are gone, so the first left is number 38 at offset 114; the 62 kept take 62
    // * 32 = 1,984 bytes.
    EXPECT_EQ(offsets.front(), 3u * 38);
    EXPECT_LE(recorder.StoreMemoryUsage(), 2'000u);

    // Over the target only through spare capacity: shrinking suffices.
    MempoolStatsRecorder roomy;
    roomy.SetMemoryTarget(3'300);
    for (int i = 0; i < 100; ++i) {
        SetMockTime(std::chrono::seconds{now + 3 * i});
        roomy.AddSample(1, 1, 1);
    }
    uint64_t from{0}, to{0};
    EXPECT_EQ(roomy.Samples(from, to).size(), 100u);

    // Below one sample's size only the newest survives.
    MempoolStatsRecorder tiny;
    tiny.SetMemoryTarget(1);
    for (int i = 0; i < 100; ++i) {
        SetMockTime(std::chrono::seconds{now + 3 * i});
        tiny.AddSample(i, 1, 1);
    }
    // The bounds carry over from the roomy query; the surviving sample was taken at now + 297, the
    // same time as roomy's last, so it is still in range.
    const auto last = tiny.Samples(from, to);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].m_tx_count, 99);
}

// A target of 0 wins over -statsenable: the options are accepted, yet the process-wide recorder
// stores nothing.
TEST(MempoolStatsOptionsTest, TargetZeroSwitchesOff)
{
    ArgsManager args;
    AddStatsOptions(args);
    const char* argv[] = {"halmiret", "-statsenable", "-statsmaxmemorytarget=0"};
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(3, argv, error)) << error;
    EXPECT_TRUE(ApplyStatsOptions(args));
    MempoolStatsRecorder::Instance().AddSample(1, 1, 1);
    uint64_t from{0}, to{0};
    EXPECT_TRUE(MempoolStatsRecorder::Instance().Samples(from, to).empty());
}

} // namespace
