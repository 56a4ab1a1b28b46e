// Thread bodies, interrupt flags and locks: an escaping exception is reported and rethrown, a
// sleeper wakes when interrupted, and the shutdown signal works from a signal handler.

#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <util/syscall_priority.h>
#include <util/thread.h>
#include <util/threadinterrupt.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

using namespace std::chrono_literals;

TEST(RunNamedThread, NamesTheThreadAndReportsAndRethrowsEscapingExceptions)
{
    // Written by the worker and read after join, so no lock is needed.
    std::string seen_name;
    std::thread ok{[&] { util::RunNamedThread("worker", [&] { seen_name = util::ThreadGetInternalName(); }); }};
    ok.join();
    EXPECT_EQ(seen_name, "worker");

    std::string caught;
    testing::internal::CaptureStderr();
    // The catch sits inside the thread body because an exception that leaves a std::thread
    // function ends the process.
    std::thread failing{[&] {
        try {
            util::RunNamedThread("failing", [] { throw std::invalid_argument("bad block file"); });
        } catch (const std::invalid_argument& e) {
            caught = e.what(); // the very exception, rethrown
        }
    }};
    failing.join();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(caught, "bad block file");
    EXPECT_EQ(report, "\n************************\nEXCEPTION: std::invalid_argument\nbad block file\nin failing\n************************\n");

    testing::internal::CaptureStderr();
    EXPECT_THROW(util::RunNamedThread("odd", [] { throw 42; }), int);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n************************\nUNKNOWN EXCEPTION (not derived from std::exception)\nin odd\n************************\n");
}

TEST(CThreadInterrupt, SleepEndsWhenInterruptedAndResetRearms)
{
    CThreadInterrupt interrupt;
    EXPECT_FALSE(interrupt);
    EXPECT_TRUE(interrupt.SleepFor(1ms));

    std::atomic<bool> woke_early{false};
    // The interrupt may arrive before or after the sleep begins. The flag stays set, so SleepFor
    // has to return false in both orders.
    std::thread sleeper{[&] { woke_early = !interrupt.SleepFor(24h); }};
    interrupt();
    sleeper.join(); // would hang for a day if the wake-up were lost
    EXPECT_TRUE(woke_early);
    EXPECT_TRUE(interrupt);
    EXPECT_FALSE(interrupt.SleepFor(24h)); // already set: no wait at all

    interrupt.Reset();
    EXPECT_FALSE(interrupt);
    EXPECT_TRUE(interrupt.SleepFor(1ms));
}

namespace {
// A signal handler receives only the signal number, so it reaches the interrupt through this
// pointer, which is set from SetUp to TearDown.
util::SignalInterrupt* g_test_interrupt{nullptr};
std::atomic<bool> g_handler_result{false};
extern "C" void RaiseFromHandler(int) { g_handler_result = (*g_test_interrupt)(); }

// Routes SIGUSR1 to a fresh SignalInterrupt for each test and puts the former handler back
// afterwards.
class SignalInterruptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the handler is installed, and cleared after the old one is back, so that the
        // handler does not meet a null pointer.
        g_test_interrupt = &m_interrupt;
        struct sigaction sa{};
        sa.sa_handler = RaiseFromHandler;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &m_old), 0);
    }
    void TearDown() override
    {
        sigaction(SIGUSR1, &m_old, nullptr);
        g_test_interrupt = nullptr;
    }
    util::SignalInterrupt m_interrupt;
    struct sigaction m_old{};
};
} // namespace

TEST_F(SignalInterruptTest, RaisedFromASignalHandlerAndReset)
{
    EXPECT_FALSE(m_interrupt);
    EXPECT_TRUE(m_interrupt.Reset()); // nothing to consume: must not block

    // raise returns after the handler has run on this thread, so its result can be read at once.
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    EXPECT_TRUE(g_handler_result);
    EXPECT_TRUE(m_interrupt);
    EXPECT_TRUE(m_interrupt.wait()); // the token is there
    EXPECT_TRUE(m_interrupt.wait()); // and put back
    ASSERT_EQ(std::raise(SIGUSR1), 0); // already raised: no second token
    EXPECT_TRUE(g_handler_result);
    EXPECT_TRUE(m_interrupt.Reset());
    EXPECT_FALSE(m_interrupt);
    EXPECT_TRUE(m_interrupt.Reset()); // a second token would have been left behind
}

TEST_F(SignalInterruptTest, WaiterWakesWhenAnotherThreadIsSignalled)
{
    std::atomic<bool> waited{false};
    std::thread waiter{[&] { waited = m_interrupt.wait(); }};
    std::atomic<bool> sent{false};
    // Spins until the signal has been sent, because pthread_kill needs a thread that is still
    // alive.
    std::thread target{[&] {
        while (!sent) std::this_thread::yield();
    }};
    // The signal is directed at a thread that is not waiting. The waiter therefore has to wake
    // through what the handler does to the interrupt, not because a signal broke off its own call.
    ASSERT_EQ(pthread_kill(target.native_handle(), SIGUSR1), 0);
    sent = true;
    target.join();
    waiter.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(m_interrupt);
    EXPECT_TRUE(m_interrupt.Reset());
}

TEST(Sync, UniqueLockTriesAndLockHelpersHold)
{
    Mutex m;
    {
        LOCK(m);
        // The attempt is made on a second thread because a holder must not try a mutex that is not
        // recursive.
        std::thread other{[&] {
            TRY_LOCK(m, attempt);
            EXPECT_FALSE(attempt);
        }};
        other.join();
    }
    {
        TRY_LOCK(m, attempt);
        EXPECT_TRUE(attempt);
    }
    RecursiveMutex rm;
    {
        LOCK(rm);
        [&] { LOCK(rm); }(); // re-entry on the same thread
        EXPECT_EQ(WITH_LOCK(rm, return 7;), 7);
    }
    // Returning through a reference still copies under the lock.
    int guarded = 1;
    const int& ref = guarded;
    auto copy = WITH_LOCK(m, return ref;);
    static_assert(std::is_same_v<decltype(copy), int>);
    guarded = 2;
    EXPECT_EQ(copy, 1);
    Mutex a, b;
    // Probes from a new thread whether the mutex can be taken. A successful try is released when
    // the probe's body ends, and join comes before the result is read.
    const auto free_elsewhere = [](Mutex& m) {
        bool free = false;
        std::thread probe{[&] {
            TRY_LOCK(m, attempt);
            free = static_cast<bool>(attempt);
        }};
        probe.join();
        return free;
    };
    {
        // Each mutex is probed on its own, so a helper that took just one of the two would fail
        // here.
        LOCK2(a, b);
        EXPECT_FALSE(free_elsewhere(a));
        EXPECT_FALSE(free_elsewhere(b));
    }
    EXPECT_TRUE(free_elsewhere(a));
    EXPECT_TRUE(free_elsewhere(b));
}

TEST(SyscallPriority, ChangesOnlyTheCallingThread)
{
    const int before = GetIoPriority();
    ASSERT_NE(before, -1);
    // Both start at -1, so a failed attempt to set the priority leaves idle there and the check
    // after the join fails.
    int idle = -1, batch_policy = -1;
    std::thread background{[&] {
        ScheduleBatchPriority();
        batch_policy = sched_getscheduler(0);
        if (SetIdleIoPriority() == 0) idle = GetIoPriority();
    }};
    background.join();
    EXPECT_EQ(batch_policy, SCHED_BATCH);
    EXPECT_EQ(idle, 24583);
    EXPECT_EQ(GetIoPriority(), before);
    // Holds only if the test process was not itself started under the batch policy.
    EXPECT_NE(sched_getscheduler(0), SCHED_BATCH);
}
