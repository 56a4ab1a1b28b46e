#ifndef HALMIRET_BENCH_LOCK_PROBE_H
#define HALMIRET_BENCH_LOCK_PROBE_H

// Measures how long a lock stays held while the benchmarked code runs in another thread. A probe
// thread keeps trying the lock without ever blocking on it; a run of failed tries is one stretch in
// which somebody held it. Because the probe never sleeps on the lock, the figure does not include
// the delay of waking a blocked waiter, only the hold itself (and any time the scheduler takes the
// probe off its core while the lock is held).

#include <util/sync.h>

#include <atomic>
#include <chrono>
#include <thread>

class LockHoldProbe
{
public:
    /** Starts probing `mutex`; returns once the probe has taken it at least once. */
    explicit LockHoldProbe(RecursiveMutex& mutex);
    /** Stops the probe if Stop was not called. */
    ~LockHoldProbe();
    LockHoldProbe(const LockHoldProbe&) = delete;
    LockHoldProbe& operator=(const LockHoldProbe&) = delete;

    /** Stops the probe and returns the longest stretch in which the lock could not be taken (a
     *  stretch still open at the stop counts up to the stop). */
    std::chrono::steady_clock::duration Stop();

private:
    void Run();

    RecursiveMutex& m_mutex;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_started{false};
    std::chrono::steady_clock::duration m_longest{0};
    std::thread m_thread;
};

#endif
