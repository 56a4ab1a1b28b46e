#include <checkqueue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
        {4, {3, 5, 7}, 0},     // below 4 x 4 checks: held
        {4, {3, 5, 7, 1}, 16}, // the sixteenth check hands all over
        {4, {20}, 20},         // one large batch goes at once
        {4, {10, 10, 3}, 20},  // the three after the handover wait for Complete
        {1, {3, 1}, 4},        // one worker: four at a time
    };
    for (const auto& c : cases) {
        Queue queue{16, c.workers};
        ASSERT_EQ(queue.HandoverSize(), static_cast<size_t>(c.workers) * 4);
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

} // namespace
