#ifndef HALMIRET_UTIL_THREADINTERRUPT_H
#define HALMIRET_UTIL_THREADINTERRUPT_H

// A flag that ends sleeps at once. Loops of the network and index threads poll it and sleep
// through SleepFor, so setting it (at shutdown) wakes every sleeper immediately rather than at
// the end of its sleep. All members are thread-safe; nothing fails.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class CThreadInterrupt
{
public:
    using Clock = std::chrono::steady_clock;

    CThreadInterrupt() = default;
    CThreadInterrupt(const CThreadInterrupt&) = delete;
    CThreadInterrupt& operator=(const CThreadInterrupt&) = delete;

    /** True once the flag is set. */
    explicit operator bool() const noexcept { return m_flag.load(std::memory_order_acquire); }
    /** Sets the flag and wakes every thread inside SleepFor. */
    void operator()() noexcept;
    /** Clears the flag. */
    void Reset() noexcept;
    /** Sleeps for `rel_time`: true when the whole time passed, false when the flag was set
     *  before or during the sleep. */
    bool SleepFor(Clock::duration rel_time);

private:
    std::condition_variable m_cond;
    std::mutex m_mutex;
    std::atomic<bool> m_flag{false};
};

#endif
