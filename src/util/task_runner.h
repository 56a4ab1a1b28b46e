#ifndef HALMIRET_UTIL_TASK_RUNNER_H
#define HALMIRET_UTIL_TASK_RUNNER_H

// A queue of callbacks that some executor runs one at a time in the order they were inserted.
// The validation notifications go through one (SerialTaskRunner on the scheduler thread), so
// subscribers see events in the order they happened. Implementations are thread-safe: any
// thread may insert.

#include <cstddef>
#include <functional>
#include <future>

namespace util {

class TaskRunnerInterface
{
public:
    virtual ~TaskRunnerInterface() = default;

    /** Queues `func` to run after every callback inserted before it. */
    virtual void insert(std::function<void()> func) = 0;

    /** Runs every queued callback, in order, on the calling thread (for shutdown, when the
     *  executor no longer runs). */
    virtual void flush() = 0;

    /** Callbacks queued and not yet started. */
    virtual size_t size() = 0;
};

/**
 * Blocks until every callback inserted into `runner` before this call has run, by queueing a
 * marker behind them and waiting for it. Must not be called from a callback of the same runner
 * (it would wait for itself) nor while holding a lock that a queued callback takes.
 */
inline void WaitForQueuedCallbacks(TaskRunnerInterface& runner)
{
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    runner.insert([&done] { done.set_value(); });
    ran.wait();
}

} // namespace util

#endif
