// The scheduler's order, mock-time forwarding and stop semantics, and the serial runner's FIFO
// order under concurrent producers. Nothing here depends on how fast the machine is: tests wait
// for events, never for amounts of time.

#include <util/check.h>
#include <util/scheduler.h>
#include <util/task_runner.h>
#include <util/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {
/** A counter that a test can wait on. */
class Counter
{
public:
    void Increment()
    {
        {
            std::lock_guard lock{m_mutex};
            ++m_value;
        }
        m_cv.notify_all();
    }
    void WaitFor(int value)
    {
        std::unique_lock lock{m_mutex};
        m_cv.wait(lock, [&] { return m_value >= value; });
    }
    int Get()
    {
        std::lock_guard lock{m_mutex};
        return m_value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_value{0};
};
} // namespace

TEST(CScheduler, RunsDueTasksInTimeOrderNotInsertionOrder)
{
    CScheduler s;
    std::vector<int> order; // only the service thread touches it until Stop joins
    const auto now = std::chrono::steady_clock::now();
    s.ScheduleAt([&] { order.push_back(3); }, now - 1s);
    s.ScheduleAt([&] { order.push_back(1); }, now - 3s);
    s.ScheduleAt([&] { order.push_back(2); }, now - 2s);
    s.ScheduleAt([&] { order.push_back(4); }, now - 1s); // same time: after the earlier insert
    s.ScheduleAt([&] { s.StopWhenDrained(); order.push_back(5); }, now);
    s.ServiceQueue(); // on this thread; returns once drained
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(CScheduler, ScheduleEveryRunsOncePerPeriodUnderMockForward)
{
    CScheduler s;
    Counter runs;
    s.scheduleEvery([&] { runs.Increment(); }, 10min);
    s.m_service_thread = std::thread{[&] { util::RunNamedThread("scheduler", [&] { s.ServiceQueue(); }); }};
    EXPECT_EQ(runs.Get(), 0); // the first run is a whole period away
    s.MockForward(10min);
    runs.WaitFor(1);
    // The run re-queues itself after the task body returns; a marker queued now runs only after
    // that, so once it has run the next period is in the queue.
    Counter marker;
    s.ScheduleAfterDelay([&] { marker.Increment(); }, 0ms);
    marker.WaitFor(1);
    s.MockForward(5min);
    s.MockForward(5min); // the next run was queued 10 min after the first ended
    runs.WaitFor(2);
    s.Stop();
    EXPECT_EQ(runs.Get(), 2);
}

TEST(CScheduler, MockForwardAcceptsOnlyUpToAnHour)
{
    CScheduler s;
    s.MockForward(1h);
    s.MockForward(1s);
    AssertionsThrowForTesting throw_instead;
    EXPECT_THROW(s.MockForward(0s), NonFatalCheckError);
    EXPECT_THROW(s.MockForward(-1s), NonFatalCheckError);
    EXPECT_THROW(s.MockForward(3601s), NonFatalCheckError);
}

TEST(CScheduler, StopDropsQueuedTasks)
{
    CScheduler s;
    bool second_ran = false;
    const auto now = std::chrono::steady_clock::now();
    // The first task requests the stop while the second is already due.
    s.ScheduleAt([&] { s.Stop(); }, now - 2s);
    s.ScheduleAt([&] { second_ran = true; }, now - 1s);
    std::thread service{[&] { s.ServiceQueue(); }};
    service.join();
    EXPECT_FALSE(second_ran);

    // Stopped before any thread serviced it: nothing runs at all.
    CScheduler idle;
    bool ran = false;
    idle.ScheduleAfterDelay([&] { ran = true; }, 0ms);
    idle.Stop();
    idle.ServiceQueue();
    EXPECT_FALSE(ran);
}

TEST(CScheduler, ThrowingTaskEndsTheServiceLoopCleanly)
{
    CScheduler s;
    s.ScheduleAfterDelay([] { throw std::runtime_error("task failed"); }, 0ms);
    EXPECT_THROW(s.ServiceQueue(), std::runtime_error);
    // The destructor's "no thread services the queue" check must hold.
}

TEST(SerialTaskRunner, FifoPerProducerAndOneAtATimeUnderConcurrentProducers)
{
    CScheduler s;
    s.m_service_thread = std::thread{[&] { s.ServiceQueue(); }};
    SerialTaskRunner runner{s};
    constexpr int PRODUCERS{4}, PER_PRODUCER{500};
    std::vector<std::vector<int>> seen(PRODUCERS); // written by callbacks only, which never overlap
    std::atomic<int> in_flight{0};
    std::atomic<bool> overlapped{false};
    // Unrelated scheduled work interleaves with the callbacks.
    Counter other;
    s.scheduleEvery([&] { other.Increment(); }, 1ms);

    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < PER_PRODUCER; ++i) {
                runner.insert([&, p, i] {
                    if (in_flight.fetch_add(1) != 0) overlapped = true;
                    seen[p].push_back(i);
                    in_flight.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : producers) t.join();
    util::WaitForQueuedCallbacks(runner);
    EXPECT_EQ(runner.size(), 0u);
    s.Stop();

    EXPECT_FALSE(overlapped);
    for (int p = 0; p < PRODUCERS; ++p) {
        ASSERT_EQ(seen[p].size(), size_t{PER_PRODUCER});
        for (int i = 0; i < PER_PRODUCER; ++i) ASSERT_EQ(seen[p][i], i);
    }
}

TEST(SerialTaskRunner, FlushRunsPendingCallbacksInOrderOnTheCaller)
{
    CScheduler s; // never serviced, as at shutdown
    SerialTaskRunner runner{s};
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) runner.insert([&, i] { order.push_back(i); });
    EXPECT_EQ(runner.size(), 3u);
    runner.flush();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(runner.size(), 0u);

    // A throwing callback does not wedge the queue.
    runner.insert([] { throw std::runtime_error("subscriber failed"); });
    runner.insert([&] { order.push_back(3); });
    EXPECT_THROW(runner.flush(), std::runtime_error);
    runner.flush();
    EXPECT_EQ(order.back(), 3);
    s.Stop();
}
