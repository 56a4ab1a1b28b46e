#ifndef HALMIRET_UTIL_PARALLEL_H
#define HALMIRET_UTIL_PARALLEL_H

// Runs one function for each index of a range on a few threads, for items that are independent of
// one another and costly enough (a key generation each) that a handful of threads pays for
// starting them. The helper threads start at once, so the caller may do other work meanwhile and
// then take part in the items that are left. Not copyable: the helpers refer to the run.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace util {

class ParallelIndexRun
{
public:
    /** Starts up to `helpers` threads (never more than the machine has cores beside the caller,
     *  nor more than `count`) that call `fn(i)` for the indexes of [0, count), handed out one at a
     *  time in increasing order. `fn` must be safe to run concurrently with itself, and what it
     *  refers to must outlive the run. A thread that cannot be started leaves its share to the
     *  others and to Finish. */
    ParallelIndexRun(size_t count, unsigned helpers, std::function<void(size_t)> fn);

    /** Runs the items not yet started on the calling thread, waits for the helpers, and rethrows
     *  the first exception an item threw (no item starts after it; those left are skipped). Call
     *  once. */
    void Finish();

    /** Stops handing out items and waits for the ones running: a run left without Finish (the
     *  caller failed meanwhile) ends without touching what it refers to afterwards. */
    ~ParallelIndexRun();

    ParallelIndexRun(const ParallelIndexRun&) = delete;
    ParallelIndexRun& operator=(const ParallelIndexRun&) = delete;

private:
    void Work();
    void Join();

    const size_t m_count;
    const std::function<void(size_t)> m_fn;
    std::atomic<size_t> m_next{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_error_mutex;
    std::exception_ptr m_error;
    std::vector<std::thread> m_helpers;
};

/** Calls `fn(i)` for each i in [0, count) on at most `max_threads` threads, the caller included;
 *  returns when all ran, rethrowing the first exception as Finish does. */
void ForEachIndexInParallel(size_t count, unsigned max_threads, std::function<void(size_t)> fn);

} // namespace util

#endif
