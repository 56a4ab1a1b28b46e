#ifndef HALMIRET_UTIL_TIME_H
#define HALMIRET_UTIL_TIME_H

// Clocks. `NodeClock` is the node's wall clock (nanoseconds since the Unix epoch); tests and
// the regression-test RPCs can replace it with a mock time in whole seconds. The monotonic
// clock used for timeouts has its own mock (milliseconds). Process uptime, per-thread CPU time,
// an uninterruptible sleep and the software-expiry check complete the set.
//
// All functions are thread-safe; the mock times are process-wide atomics. An invalid mock time
// (negative) or a non-positive clock reading are programming errors and abort.

#include <atomic>
#include <chrono>
#include <cstdint>

/** The node's wall clock. Honours SetMockTime. */
struct NodeClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<NodeClock>;
    static constexpr bool is_steady = false;

    /** Now, or the mock time when one is set; always positive. */
    static time_point now() noexcept;
};

/** NodeClock::now() in whole seconds since the epoch (truncated). */
int64_t GetTimeSeconds();

/** Largest mock time whose nanosecond count fits NodeClock (year 2262). */
constexpr int64_t MAX_MOCK_TIME_SECONDS{9'223'372'036};

/** Sets the NodeClock mock time; 0 turns mocking off. Values outside [0, MAX_MOCK_TIME_SECONDS]
 *  abort: callers taking the value from outside check it first. */
void SetMockTime(std::chrono::seconds mock_time);
/** SetMockTime with a plain count of seconds. */
void SetMockTimeSeconds(int64_t mock_time_seconds);

/** The monotonic clock for timeouts, or a mock value when one is set. */
struct MockableMonotonicClock {
    using duration = std::chrono::milliseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MockableMonotonicClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
    /** From now on now() returns `mock_time` (which must be positive) until cleared. */
    static void SetMockTime(std::chrono::milliseconds mock_time);
    static void ClearMockTime();
};

/** CPU time consumed by the calling thread; 0 when the thread clock cannot be read. */
std::chrono::nanoseconds ThreadCpuTimeNanos();

/** Monotonic time point taken while static objects were initialised. */
extern const std::chrono::steady_clock::time_point g_process_start_time;

/** Time since g_process_start_time, in nanoseconds despite the second name below. */
std::chrono::nanoseconds GetProcessUptime();
inline std::chrono::nanoseconds GetUptimeSeconds() { return GetProcessUptime(); }

/** Sleeps for the whole duration, resuming after signals; nothing for zero or less. */
void SleepUninterrupted(std::chrono::microseconds duration);

/** Seconds since the epoch after which the software calls itself expired (-softwareexpiry);
 *  0 or less means never. Set once at start-up. */
extern int64_t g_software_expiry;
/** The same variable under its other name. */
extern int64_t& g_expiry_time;
constexpr int64_t DEFAULT_SOFTWARE_EXPIRY{1857151480}; // 2028-11-06 19:24:40 UTC

/** True when an expiry is configured (> 0) and lies before `now_seconds`. */
bool IsSoftwareExpired(int64_t now_seconds);

#endif
