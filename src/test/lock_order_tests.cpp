// The lock-order check of util/sync.h (on in this binary): a pair taken in both orders is
// reported with both sites and both threads' held locks before the second order can wait; a
// recursive re-entry, a try-lock, the two halves of a LOCK2 and a destroyed mutex's history are
// no inversion; shared takes are held together and ordered like others; a deferred lock holds
// nothing until taken; a condition variable still waits on a UniqueLock<Mutex>; AssertLockHeld
// and AssertLockNotHeld agree with what the thread holds through every kind of scoped lock.

#include <util/sync.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
        std::thread{[&] {
            TRY_LOCK(wallet, free);
            EXPECT_TRUE(free);
        }}.join();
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
        // Re-entering a lock the thread holds cannot wait, whatever was taken in between (in a
        // function of its own, as re-entry always is outside a test).
        EXPECT_NO_THROW([&] { LOCK(outer); }());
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

/** The report of asserting that this thread holds `mutex` (or, with `held` false, does not), or
 *  "" when the assertion holds. Out of line, so the compiler's lock analysis does not judge the
 *  assertions the test makes false on purpose. */
template <typename M>
std::string Assertion(M& mutex, bool held, int* line = nullptr)
{
    try {
        if (line) *line = __LINE__ + 2;
        if (held) {
            AssertLockHeld(mutex);
        } else {
            AssertLockNotHeld(mutex);
        }
    } catch (const InversionReported& e) {
        return e.what();
    }
    return "";
}

TEST_F(LockOrder, AssertionsAgreeWithTheLocksHeld)
{
    Mutex plain;
    RecursiveMutex recursive;
    Mutex other;
    // Not held, then through each scoped lock in turn.
    EXPECT_EQ(Assertion(plain, false), "");
    int line{0};
    const std::string report = Assertion(plain, true, &line);
    EXPECT_NE(report.find("Lock not held: test/lock_order_tests.cpp:" + std::to_string(line)), std::string::npos)
        << report;
    EXPECT_NE(report.find("This thread's locks, in order: none"), std::string::npos) << report;
    {
        LOCK(plain);
        EXPECT_EQ(Assertion(plain, true), "");
        EXPECT_NE(Assertion(plain, false).find("Lock already held: "), std::string::npos);
        // Another mutex held does not stand in for the asserted one, and is named.
        EXPECT_NE(Assertion(other, true).find("in order: plain (test/lock_order_tests.cpp:"), std::string::npos);
    }
    EXPECT_NE(Assertion(plain, true), "");
    {
        LOCK2(plain, other);
        EXPECT_EQ(Assertion(plain, true), "");
        EXPECT_EQ(Assertion(other, true), "");
    }
    EXPECT_NE(Assertion(other, true), "");
    {
        TRY_LOCK(plain, got);
        ASSERT_TRUE(got);
        EXPECT_EQ(Assertion(plain, true), "");
    }
    {
        WAIT_LOCK(plain, lock);
        lock.unlock();
        EXPECT_NE(Assertion(plain, true), "");
        lock.lock();
        EXPECT_EQ(Assertion(plain, true), "");
    }
    // A recursive mutex stays held until its outermost hold ends.
    {
        LOCK(recursive);
        [&] { LOCK(recursive); }();
        EXPECT_EQ(Assertion(recursive, true), "");
    }
    EXPECT_NE(Assertion(recursive, true), "");
    // Held by another thread is not held by this one.
    {
        LOCK(plain);
        std::thread{[&] {
            EXPECT_NE(Assertion(plain, true), "");
            EXPECT_EQ(Assertion(plain, false), "");
        }}.join();
    }
}

TEST_F(LockOrder, SharedTakesAreHeldTogetherAndOrderedLikeOthers)
{
    SharedMutex cache;
    Mutex queue;
    // Readers on several threads hold the mutex at the same time: each waits, holding it, until
    // all of them do (a serialised take would never get there and time out).
    constexpr int READERS{4};
    std::atomic<int> holding{0};
    std::atomic<int> together{0};
    std::vector<std::thread> readers;
    for (int n = 0; n < READERS; ++n) {
        readers.emplace_back([&] {
            READ_LOCK(cache);
            holding.fetch_add(1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{10};
            while (holding.load() < READERS && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            if (holding.load() == READERS) together.fetch_add(1);
            EXPECT_EQ(Assertion(cache, true), "");
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(together.load(), READERS);
    // Each reader's hold ended with its scope.
    EXPECT_EQ(Assertion(cache, false), "");
    // A shared take after another lock orders the pair, so the exclusive take the other way is
    // reported, and the other way round.
    std::thread{[&] {
        LOCK(queue);
        READ_LOCK(cache);
    }}.join();
    EXPECT_NE(Nest(cache, queue), "");
    SharedMutex other;
    EXPECT_EQ(Nest(other, queue), "");
    std::string report;
    {
        LOCK(queue);
        try {
            READ_LOCK(other);
        } catch (const InversionReported& e) {
            report = e.what();
        }
    }
    EXPECT_NE(report.find("other (test/lock_order_tests.cpp:"), std::string::npos) << report;
}

TEST_F(LockOrder, ADeferredLockHoldsOnlyOnceTaken)
{
    Mutex control;
    Mutex later;
    for (const bool take : {false, true}) {
        {
            UniqueLock<Mutex> lock{control, std::defer_lock, "control"};
            EXPECT_EQ(Assertion(control, false), "");
            // Not held, so nothing is ordered after it.
            {
                LOCK(later);
            }
            if (take) {
                lock.lock();
                EXPECT_EQ(Assertion(control, true), "");
            }
        }
        EXPECT_EQ(Assertion(control, false), "");
        std::thread{[&] {
            TRY_LOCK(control, free);
            EXPECT_TRUE(free);
        }}.join();
    }
    EXPECT_EQ(Nest(later, control), "");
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
