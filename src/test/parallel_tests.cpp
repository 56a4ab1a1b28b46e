// The parallel run of one function over a range of indexes: every index exactly once, helpers
// working while the caller does something else, the first exception handed back, and a run
// dropped without Finish stopping before its destructor returns.

#include <util/parallel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ParallelIndexRun, EveryIndexRunsExactlyOnce)
{
    for (const size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
        for (const unsigned threads : {0u, 1u, 4u, 64u}) {
            SCOPED_TRACE(std::to_string(count) + " items on " + std::to_string(threads));
            std::vector<std::atomic<int>> runs(count);
            util::ForEachIndexInParallel(count, threads, [&](size_t i) { runs.at(i).fetch_add(1); });
            for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
        }
    }
}

TEST(ParallelIndexRun, HelpersWorkWhileTheCallerDoesSomethingElse)
{
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no helper is started";
    std::mutex mutex;
    std::condition_variable cv;
    bool released{false};
    std::atomic<size_t> done{0};
    util::ParallelIndexRun run{2, 1, [&](size_t) {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return released; });
        ++done;
    }};
    // The helper has taken the first item and waits for the caller; Finish takes the second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (done == 0 && std::chrono::steady_clock::now() < deadline) {
        {
            const std::lock_guard lock{mutex};
            released = true;
        }
        cv.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    EXPECT_GE(done.load(), 1u);
    run.Finish();
    EXPECT_EQ(done.load(), 2u);
}

TEST(ParallelIndexRun, TheFirstExceptionIsRethrownAndLaterItemsAreSkipped)
{
    std::atomic<size_t> started{0};
    try {
        util::ForEachIndexInParallel(10'000, 4, [&](size_t i) {
            ++started;
            if (i == 10) throw std::runtime_error("item 10");
            std::this_thread::sleep_for(std::chrono::microseconds{100});
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 10");
    }
    // Items handed out before the throw may still run; the rest (a second of sleeps) are skipped.
    EXPECT_LT(started.load(), 10'000u);
}

TEST(ParallelIndexRun, ARunDroppedWithoutFinishStopsBeforeItsDestructorReturns)
{
    std::atomic<size_t> runs{0};
    {
        util::ParallelIndexRun run{100'000, 3, [&](size_t) {
            std::this_thread::sleep_for(std::chrono::microseconds{100});
            ++runs;
        }};
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    const size_t at_destruction = runs.load();
    EXPECT_LT(at_destruction, 100'000u);
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_EQ(runs.load(), at_destruction);
}

} // namespace
