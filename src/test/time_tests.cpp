/*
 * Checks the node's clocks against real and mocked time, the software expiry limit, and a sleep
 * that signals must not cut short. Mock time, the expiry limit and the SIGUSR1 handler belong to
 * the whole process, so a test that changes one puts it back: TearDown does it for the mocks, the
 * test body for the other two.
 */
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <pthread.h>

using namespace std::chrono_literals;

namespace {
/** Leaves mock time off whatever the test did. */
class MockTimeTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        SetMockTime(0s);
        MockableMonotonicClock::ClearMockTime();
    }
};
} // namespace

TEST_F(MockTimeTest, NodeClockFollowsMockTimeInWholeSeconds)
{
    const int64_t real = GetTimeSeconds();
    EXPECT_GT(real, 1'700'000'000);

    SetMockTime(1'234'567'890s);
    EXPECT_EQ(NodeClock::now().time_since_epoch(), std::chrono::nanoseconds{1'234'567'890'000'000'000});
    EXPECT_EQ(GetTimeSeconds(), 1'234'567'890);

    SetMockTimeSeconds(1);
    EXPECT_EQ(GetTimeSeconds(), 1);
    SetMockTimeSeconds(MAX_MOCK_TIME_SECONDS);
    EXPECT_EQ(GetTimeSeconds(), MAX_MOCK_TIME_SECONDS);

    SetMockTimeSeconds(0); // off again
    EXPECT_GE(GetTimeSeconds(), real);
}

TEST_F(MockTimeTest, InvalidMockTimesAbort)
{
    // EXPECT_DEATH runs the statement in a child process and matches what it writes to stderr, so
    // this process lives on with its mock time unchanged. Both values lie one step outside the
    // accepted range of 0 to MAX_MOCK_TIME_SECONDS.
    EXPECT_DEATH(SetMockTimeSeconds(-1), "mock_time");
    EXPECT_DEATH(SetMockTimeSeconds(MAX_MOCK_TIME_SECONDS + 1), "mock_time");
}

TEST_F(MockTimeTest, MonotonicClockMock)
{
    const auto before = MockableMonotonicClock::now();
    MockableMonotonicClock::SetMockTime(5000ms);
    EXPECT_EQ(MockableMonotonicClock::now().time_since_epoch(), 5000ms);
    MockableMonotonicClock::ClearMockTime();
    EXPECT_GE(MockableMonotonicClock::now(), before);
}

TEST(Time, UptimeAndThreadCpuTimeAdvance)
{
    const auto up1 = GetProcessUptime();
    EXPECT_GT(up1, 0ns);
    const auto cpu1 = ThreadCpuTimeNanos();
    // Burn some CPU on this thread.
    volatile uint64_t x = 0;
    for (int i = 0; i < 5'000'000; ++i) x = x + i;
    EXPECT_GT(ThreadCpuTimeNanos(), cpu1);
    EXPECT_GE(GetUptimeSeconds(), up1);
}

TEST(Time, SoftwareExpiry)
{
    const int64_t saved = g_software_expiry;
    EXPECT_EQ(g_software_expiry, 1857151480);
    EXPECT_EQ(&g_expiry_time, &g_software_expiry);
    // The limit itself is not yet expired, one second later is. A limit of 0 or below turns the
    // check off, even for INT64_MAX.
    EXPECT_FALSE(IsSoftwareExpired(1857151480));
    EXPECT_TRUE(IsSoftwareExpired(1857151481));
    g_software_expiry = 0;
    EXPECT_FALSE(IsSoftwareExpired(INT64_MAX));
    g_software_expiry = -5;
    EXPECT_FALSE(IsSoftwareExpired(INT64_MAX));
    g_software_expiry = saved;
}

namespace {
std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }
} // namespace

TEST(Time, SleepUninterruptedResumesAfterSignals)
{
    // The flags stay zero, so SA_RESTART is off and a signal makes a blocking sleep return early
    // with EINTR. Only a loop that sleeps the remainder again reaches the full time.
    struct sigaction action{};
    action.sa_handler = CountSignal;
    struct sigaction old{};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    SleepUninterrupted(0us);
    SleepUninterrupted(-5us);

    const pthread_t sleeper = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        // At most five signals about 20 ms apart, so they arrive while the 200 ms sleep is still
        // running.
        for (int i = 0; i < 5 && !done; ++i) {
            std::this_thread::sleep_for(20ms);
            ::pthread_kill(sleeper, SIGUSR1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    SleepUninterrupted(200ms);
    const auto slept = std::chrono::steady_clock::now() - start;
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GT(g_signals.load(), 0);
    EXPECT_GE(slept, 200ms);
}
