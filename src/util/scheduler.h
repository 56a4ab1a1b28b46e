#ifndef HALMIRET_UTIL_SCHEDULER_H
#define HALMIRET_UTIL_SCHEDULER_H

// The node's timed task queue, and the serial callback queue built on it.
//
// CScheduler keeps tasks ordered by due time on the steady clock. One thread (the "scheduler"
// thread, kept in m_service_thread by the start-up) runs ServiceQueue, which runs each task when
// it falls due, one at a time. Every member is thread-safe. A task that throws ends
// ServiceQueue with that exception (the thread body reports it). Stop() ends the service loop
// after the running task; tasks still queued are dropped unrun, so tasks must not be the only
// owner of work that has to happen.
//
// SerialTaskRunner queues callbacks and runs them in FIFO order on the scheduler thread, one at
// a time and never two at once, while other scheduled tasks can run between them. It keeps a
// reference to the scheduler: destroy it only after the scheduler was stopped.

#include <util/sync.h>
#include <util/task_runner.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

class CScheduler
{
public:
    using Function = std::function<void()>;

    CScheduler() = default;
    /** Requires that no thread services the queue any more (call Stop first). */
    ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    /** The servicing thread, for the owner to start and keep; Stop() joins it. */
    std::thread m_service_thread;

    /** Queues `f` to run once at or after `t`, and wakes the servicing thread. */
    void ScheduleAt(Function f, std::chrono::steady_clock::time_point t);

    /** Queues `f` to run once, `delta` from now. */
    void ScheduleAfterDelay(Function f, std::chrono::milliseconds delta);

    /** Runs `f` first `delta` from now, then again `delta` after each run ends, until the
     *  scheduler stops. A run that throws ends the repetition. */
    void scheduleEvery(Function f, std::chrono::milliseconds delta);

    /** Makes every queued task due `delta_seconds` earlier, for tests with mock time. The delta
     *  must lie in (0 s, 1 h]; anything else is a fatal assertion, so callers check first. */
    void MockForward(std::chrono::seconds delta_seconds);

    /** The service loop: runs due tasks until a stop is requested (or, after StopWhenDrained,
     *  until the queue is empty). */
    void ServiceQueue();

    /** Asks the service loop to end after the task it runs, then joins m_service_thread when
     *  it can be joined. Queued tasks are not run. */
    void Stop();

    /** Asks the service loop to run every queued task and end once the queue is empty, then
     *  joins m_service_thread when it can be joined. */
    void StopWhenDrained();

private:
    bool ShouldStop() const EXCLUSIVE_LOCKS_REQUIRED(newTaskMutex)
    {
        return stopRequested || (stopWhenEmpty && taskQueue.empty());
    }

    mutable Mutex newTaskMutex;
    std::condition_variable newTaskScheduled;
    std::multimap<std::chrono::steady_clock::time_point, Function> taskQueue GUARDED_BY(newTaskMutex);
    int nThreadsServicingQueue GUARDED_BY(newTaskMutex){0};
    bool stopRequested GUARDED_BY(newTaskMutex){false};
    bool stopWhenEmpty GUARDED_BY(newTaskMutex){false};
};

class SerialTaskRunner : public util::TaskRunnerInterface
{
public:
    explicit SerialTaskRunner(CScheduler& scheduler) : m_scheduler{scheduler} {}

    void insert(std::function<void()> func) override;
    /** Runs the queued callbacks on the calling thread. If a callback is running on the
     *  scheduler thread meanwhile, waits for it, so order and exclusion still hold. */
    void flush() override;
    size_t size() override;

private:
    void MaybeScheduleProcessQueue();
    /** Lock order: m_callbacks_mutex may be held, then the scheduler's mutex is taken. */
    void ScheduleProcessQueue();
    /** Runs the first queued callback unless one is already running; false when it ran none. */
    bool ProcessQueue();

    CScheduler& m_scheduler;
    Mutex m_callbacks_mutex;
    std::condition_variable m_callback_done;
    std::deque<std::function<void()>> m_callbacks_pending GUARDED_BY(m_callbacks_mutex);
    bool m_are_callbacks_running GUARDED_BY(m_callbacks_mutex){false};
};

#endif
