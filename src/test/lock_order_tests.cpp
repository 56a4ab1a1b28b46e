// The lock-order check of util/sync.h (on in this binary): a pair taken in both orders is
// reported with both sites and both threads' held locks before the second order can wait; a
// recursive re-entry, a try-lock, the two halves of a LOCK2 and a destroyed mutex's history are
// no inversion; a condition variable still waits on a UniqueLock<Mutex>.

#include <util/sync.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

struct InversionReported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class LockOrder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetLockOrderFailureHandler([](const std::string& report) { throw InversionReported{report}; });
    }
    void TearDown() override { SetLockOrderFailureHandler({}); }

    /** The report of taking `second` while holding `first`, or "" when there is none. */
    template <typename M1, typename M2>
    static std::string Nest(M1& first, M2& second)
    {
        LOCK(first);
        try {
            LOCK(second);
        } catch (const InversionReported& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(LockOrder, BothOrdersAreReportedWithTheirSitesBeforeTheSecondWaits)
{
    Mutex pool;
    RecursiveMutex wallet;
    // The first order on another thread, as in a real inversion.
    std::thread{[&] {
        LOCK(wallet);
        LOCK(pool);
    }}.join();
    std::string report;
    int line{0};
    {
        LOCK(pool);
        try {
            line = __LINE__ + 1;
            LOCK(wallet);
        } catch (const InversionReported& e) {
            report = e.what();
        }
        // Not taken: the report came first.
        std::thread{[&] { EXPECT_TRUE(wallet.try_lock()); wallet.unlock(); }}.join();
    }
    ASSERT_NE(report, "");
    const std::string here = "test/lock_order_tests.cpp:";
    EXPECT_NE(report.find("wallet (" + here + std::to_string(line) + ") is about to be waited for while pool (" + here),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("This thread's locks, in order: pool (" + here), std::string::npos) << report;
    EXPECT_NE(report.find("The other thread's locks, in order: wallet (" + here), std::string::npos) << report;
    // Reported again on every later attempt, and the order already seen stays allowed.
    EXPECT_NE(Nest(pool, wallet), "");
    EXPECT_EQ(Nest(wallet, pool), "");
}

TEST_F(LockOrder, ReentryTryLocksAndPairLocksOrderNothing)
{
    RecursiveMutex outer;
    Mutex inner;
    Mutex tried;
    Mutex left;
    Mutex right;
    {
        LOCK(outer);
        LOCK(inner);
        // Re-entering a lock the thread holds cannot wait, whatever was taken in between.
        EXPECT_NO_THROW(LOCK(outer));
        TRY_LOCK(tried, got);
        EXPECT_TRUE(got);
    }
    // The try-lock recorded no order after `outer`, so the reverse is no inversion.
    EXPECT_EQ(Nest(tried, outer), "");
    // The halves of a pair lock are not ordered against each other.
    {
        LOCK2(left, right);
    }
    EXPECT_EQ(Nest(right, left), "");
    // But each half is ordered after the locks held around the pair.
    {
        LOCK(outer);
        LOCK2(left, right);
    }
    EXPECT_NE(Nest(right, outer), "");
    EXPECT_NE(Nest(left, outer), "");
    // A lock released early (as around a blocking read) leaves the held list in step.
    {
        WAIT_LOCK(outer, lock);
        lock.unlock();
        {
            LOCK(tried);
        }
        lock.lock();
    }
    EXPECT_EQ(Nest(tried, outer), "");
}

TEST_F(LockOrder, ADestroyedMutexTakesItsOrdersWithIt)
{
    Mutex kept;
    std::optional<Mutex> replaced;
    replaced.emplace();
    EXPECT_EQ(Nest(kept, *replaced), "");
    // A new mutex at the same address is a different lock with no history.
    replaced.reset();
    replaced.emplace();
    EXPECT_EQ(Nest(*replaced, kept), "");
}

TEST_F(LockOrder, AConditionVariableWaitsOnAUniqueLock)
{
    Mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    std::thread notifier{[&] {
        {
            LOCK(mutex);
            ready = true;
        }
        cv.notify_one();
    }};
    {
        WAIT_LOCK(mutex, lock);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds{10}, [&] { return ready; }));
    }
    notifier.join();
}

} // namespace
