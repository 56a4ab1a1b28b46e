#include <checkqueue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

/** A check that counts its runs, fails with `fail` when set and throws when asked to. */
struct CountingCheck {
    std::atomic<int>* runs;
    std::optional<int> fail;
    bool throws{false};

    std::optional<int> operator()() const
    {
        runs->fetch_add(1);
        if (throws) throw std::length_error("witness size overflow");
        return fail;
    }
};

using Queue = CCheckQueue<CountingCheck>;
using Control = CCheckQueueControl<CountingCheck>;

std::vector<CountingCheck> Checks(std::atomic<int>& runs, size_t n)
{
    return std::vector<CountingCheck>(n, CountingCheck{&runs, std::nullopt});
}

class CheckQueueTest : public ::testing::TestWithParam<int>
{
};

INSTANTIATE_TEST_SUITE_P(Workers, CheckQueueTest, ::testing::Values(0, 1, 4));

TEST_P(CheckQueueTest, RunsEveryCheckOfEveryBatch)
{
    Queue queue{16, GetParam()};
    EXPECT_EQ(queue.HasThreads(), GetParam() > 0);
    std::atomic<int> runs{0};
    Control control{queue};
    for (size_t n : {1, 7, 500, 3}) control.Add(Checks(runs, n));
    control.Add({});
    EXPECT_EQ(control.Complete(), std::nullopt);
    EXPECT_EQ(runs.load(), 511);
}

TEST_P(CheckQueueTest, ReportsAFailureAndStaysUsable)
{
    Queue queue{8, GetParam()};
    std::atomic<int> runs{0};
    {
        Control control{queue};
        std::vector<CountingCheck> checks = Checks(runs, 1000);
        checks[617].fail = 42;
        control.Add(std::move(checks));
        EXPECT_EQ(control.Complete(), std::optional<int>{42});
    }
    // The failure belongs to that block only.
    Control next{queue};
    runs = 0;
    next.Add(Checks(runs, 100));
    EXPECT_EQ(next.Complete(), std::nullopt);
    EXPECT_EQ(runs.load(), 100);
}

TEST_P(CheckQueueTest, AThrowingCheckIsAFailureAndNoWorkerDies)
{
    Queue queue{4, GetParam()};
    std::atomic<int> runs{0};
    for (int round = 0; round < 3; ++round) {
        Control control{queue};
        std::vector<CountingCheck> checks = Checks(runs, 200);
        checks[round * 50].throws = true;
        control.Add(std::move(checks));
        // A throwing check yields the default failure value.
        EXPECT_EQ(control.Complete(), std::optional<int>{0});
    }
    // Every worker is still there: a large batch completes rather than waiting forever.
    Control control{queue};
    runs = 0;
    control.Add(Checks(runs, 5000));
    EXPECT_EQ(control.Complete(), std::nullopt);
    EXPECT_EQ(runs.load(), 5000);
}

TEST_P(CheckQueueTest, LeavingTheScopeEarlyCompletesTheQueue)
{
    Queue queue{8, GetParam()};
    std::atomic<int> runs{0};
    {
        Control control{queue};
        std::vector<CountingCheck> checks = Checks(runs, 300);
        checks[5].fail = 1;
        control.Add(std::move(checks));
    }
    EXPECT_LE(runs.load(), 300);
    Control control{queue};
    control.Add(Checks(runs, 10));
    EXPECT_EQ(control.Complete(), std::nullopt);
}

TEST_P(CheckQueueTest, OverlappingScopesKeepTheirOwnResults)
{
    // Two blocks' checks queued at once: each scope reports its own failure and none of the
    // other's, whichever fails, and a scope without a failure runs every check.
    const struct {
        std::optional<int> first;
        std::optional<int> second;
    } cases[] = {{std::nullopt, std::nullopt}, {7, std::nullopt}, {std::nullopt, 9}, {7, 9}};
    Queue queue{8, GetParam()};
    for (const auto& c : cases) {
        std::atomic<int> first_runs{0};
        std::atomic<int> second_runs{0};
        Control first{queue, CheckScope::OVERLAPPING};
        std::vector<CountingCheck> checks = Checks(first_runs, 400);
        checks[399].fail = c.first;
        first.Add(std::move(checks));
        Control second{queue, CheckScope::OVERLAPPING};
        checks = Checks(second_runs, 400);
        checks[0].fail = c.second;
        second.Add(std::move(checks));
        EXPECT_EQ(first.Complete(), c.first);
        EXPECT_EQ(second.Complete(), c.second);
        if (!c.first) {
            EXPECT_EQ(first_runs.load(), 400);
        }
        if (!c.second) {
            EXPECT_EQ(second_runs.load(), 400);
        }
    }
}

TEST_P(CheckQueueTest, AnExclusiveScopeCompletesBesideAnOpenOverlappingOne)
{
    // A check-only caller on another thread while the activation's next block waits, unfinished,
    // in its own scope: the caller neither waits for that scope nor shares its result.
    Queue queue{8, GetParam()};
    std::atomic<int> open_runs{0};
    Control open{queue, CheckScope::OVERLAPPING};
    std::vector<CountingCheck> checks = Checks(open_runs, 300);
    checks[10].fail = 3;
    open.Add(std::move(checks));
    std::future<std::optional<int>> other = std::async(std::launch::async, [&] {
        std::atomic<int> runs{0};
        Control exclusive{queue};
        exclusive.Add(Checks(runs, 50));
        return exclusive.Complete();
    });
    EXPECT_EQ(other.wait_for(std::chrono::seconds{20}), std::future_status::ready);
    // Completed before the other's result is waited for, so that a fault fails rather than hangs.
    EXPECT_EQ(open.Complete(), std::optional<int>{3});
    EXPECT_EQ(other.get(), std::nullopt);
}

} // namespace

namespace {

TEST(CheckQueueHandover, SmallBatchesAreGatheredAndHandedOverAFewPerWorker)
{
    // One transaction's inputs at a time: the workers get them once a few per worker are
    // gathered, and what is left over at Complete, not each batch as it comes.
    const struct {
        int workers;
        std::vector<size_t> batches;
        int run_before_complete; //! the checks the workers have run before Complete is called
    } cases[] = {
        {4, {3, 5, 7, 40}, 0},    // below 4 x 16 checks: held
        {4, {30, 20, 13, 1}, 64}, // the sixty-fourth check hands all over
        {4, {70}, 70},            // one large batch goes at once
        {4, {40, 40, 3}, 80},     // the three after the handover wait for Complete
        {1, {10, 6}, 16},         // one worker: sixteen at a time
    };
    for (const auto& c : cases) {
        Queue queue{16, c.workers};
        ASSERT_EQ(queue.HandoverSize(), static_cast<size_t>(c.workers) * 16);
        std::atomic<int> runs{0};
        Control control{queue};
        int total = 0;
        for (size_t n : c.batches) {
            control.Add(Checks(runs, n));
            total += static_cast<int>(n);
        }
        // Checks handed over run on the workers without the caller: wait (boundedly) for them.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (runs.load() < c.run_before_complete && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        EXPECT_EQ(runs.load(), c.run_before_complete) << c.workers << " workers, " << c.batches.size() << " batches";
        EXPECT_EQ(control.Complete(), std::nullopt);
        EXPECT_EQ(runs.load(), total);
    }
}


/** A check that notes the thread it ran on; on a worker it waits until `open` (ten seconds at
 *  most), on `master` it returns at once. */
struct GatedCheck {
    std::atomic<bool>* open;
    std::thread::id master;
    std::mutex* mutex;
    std::vector<std::thread::id>* ran_on;

    std::optional<int> operator()() const
    {
        const std::thread::id self = std::this_thread::get_id();
        {
            std::lock_guard lock{*mutex};
            ran_on->push_back(self);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (self != master && !open->load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return std::nullopt;
    }
};

TEST(CheckQueueHandover, TheAddingThreadRunsChecksOnlyWhenTheWorkersAreBehindAndItMay)
{
    // Two workers stuck on their first checks: the hand-overs pile up, and once more than two
    // wait unclaimed an adding thread that runs ahead takes some itself; one that only adds keeps
    // its share for Complete. While the workers keep up neither runs any.
    const struct {
        CheckAdding adding;
        bool runs_while_adding;
    } cases[] = {{CheckAdding::RUNS_AHEAD, true}, {CheckAdding::ONLY_ADDS, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runs_while_adding ? "runs ahead" : "only adds");
        CCheckQueue<GatedCheck> queue{16, 2};
        std::atomic<bool> open{false};
        std::mutex mutex;
        std::vector<std::thread::id> ran_on;
        const std::thread::id self = std::this_thread::get_id();
        const auto on_self = [&] {
            std::lock_guard lock{mutex};
            return std::count(ran_on.begin(), ran_on.end(), self);
        };
        CCheckQueueControl<GatedCheck> control{queue, CheckScope::EXCLUSIVE, c.adding};
        const size_t handover = queue.HandoverSize();
        for (int i = 0; i < 2; ++i) {
            control.Add(std::vector<GatedCheck>(handover, GatedCheck{&open, self, &mutex, &ran_on}));
            EXPECT_EQ(on_self(), 0) << "hand-over " << i;
        }
        for (int i = 0; i < 4; ++i) {
            control.Add(std::vector<GatedCheck>(handover, GatedCheck{&open, self, &mutex, &ran_on}));
        }
        EXPECT_EQ(on_self() > 0, c.runs_while_adding);
        open = true;
        EXPECT_EQ(control.Complete(), std::nullopt);
        EXPECT_EQ(ran_on.size(), 6 * handover);
    }
}

TEST(CheckQueueHandover, OneHandOverReachesEveryWorker)
{
    // The adding thread wakes one worker and each woken worker the next while checks are left:
    // a lost wake-up would leave workers asleep beside a long queue.
    constexpr int WORKERS{4};
    std::atomic<bool> open{true};
    std::mutex mutex;
    std::vector<std::thread::id> ran_on;
    struct SlowCheck {
        GatedCheck inner;
        std::optional<int> operator()() const
        {
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
            return inner();
        }
    };
    CCheckQueue<SlowCheck> slow{16, WORKERS};
    {
        CCheckQueueControl<SlowCheck> control{slow};
        control.Add(
            std::vector<SlowCheck>(200, SlowCheck{GatedCheck{&open, std::this_thread::get_id(), &mutex, &ran_on}}));
        // Left to the workers alone until they are done.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
        const auto ran = [&] {
            std::lock_guard lock{mutex};
            return ran_on.size();
        };
        while (ran() < 200 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
        EXPECT_EQ(control.Complete(), std::nullopt);
    }
    // The adding thread may have run a few while the workers were behind; it is no worker.
    std::erase(ran_on, std::this_thread::get_id());
    std::sort(ran_on.begin(), ran_on.end());
    EXPECT_EQ(std::unique(ran_on.begin(), ran_on.end()) - ran_on.begin(), WORKERS);
}

} // namespace
