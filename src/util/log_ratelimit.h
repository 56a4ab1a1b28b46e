#ifndef HALMIRET_UTIL_LOG_RATELIMIT_H
#define HALMIRET_UTIL_LOG_RATELIMIT_H

// Per-source budget for unconditional log lines, so a peer that can trigger one log line
// cannot fill the disk. Every source location (file and line) may write `m_max_bytes` bytes of
// message text per window. The first line that does not fit suppresses that source until the
// window resets: the logger then drops the source's lines, writes one warning when the
// suppression starts and marks every line it writes while any source is suppressed with
// "[*] ". At each reset every source that dropped bytes gets a summary line.
//
// The limiter keeps no clock of its own: the scheduling function passed to Create runs Reset
// once per window (the node uses its scheduler; tests call the captured function directly).
// All members are thread-safe; the limiter's mutex is never held while it reports.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <util/sync.h>

namespace VLLog {

/** Where a log line comes from. The strings are the compiler's literals (__FILE__, __func__),
 *  which live for the whole run. */
struct SourceLocation {
    const char* m_file;
    int m_line;
    const char* m_function;
};

class LogRateLimiter
{
public:
    /** Receives the reset function and the window; must arrange for the function to run once
     *  per window from then on. */
    using SchedulerFunction = std::function<void(std::function<void()>, std::chrono::seconds)>;
    /** Writes a line about the limiter itself (the summaries at reset); installed by the
     *  logger that uses the limiter. */
    using ReportFunction = std::function<void(const SourceLocation& about, std::string_view message)>;

    enum class Status {
        UNSUPPRESSED,      //!< the line fits the source's budget: write it
        NEWLY_SUPPRESSED,  //!< the line starts the suppression: warn once, drop the line
        STILL_SUPPRESSED,  //!< the source is already suppressed: drop the line
    };

    /** A limiter with `max_bytes` of message text per source location and window; hands its
     *  reset function to `scheduler_func` (which must not call it synchronously). The reset
     *  function holds the limiter weakly and does nothing once the limiter is gone. */
    static std::shared_ptr<LogRateLimiter> Create(const SchedulerFunction& scheduler_func, uint64_t max_bytes, std::chrono::seconds reset_window);

    LogRateLimiter(const LogRateLimiter&) = delete;
    LogRateLimiter& operator=(const LogRateLimiter&) = delete;

    /** Charges `bytes` to the source and tells the caller what to do with the line. */
    Status Consume(const SourceLocation& source, uint64_t bytes);

    /** Starts a new window: every budget refilled, every suppression lifted, one summary line
     *  per source that dropped bytes, through the report function. */
    void Reset();

    /** Whether any source is suppressed in the current window. Lock-free. */
    bool SuppressionsActive() const { return m_suppression_active.load(std::memory_order_relaxed); }

    void SetReportFunction(ReportFunction report);

    const uint64_t m_max_bytes;
    const std::chrono::seconds m_reset_window;

private:
    LogRateLimiter(uint64_t max_bytes, std::chrono::seconds reset_window);

    // Keyed by the file's text, not the literal's address: a line in a header has one
    // budget, however many translation units hold a copy of the literal.
    struct SourceKey {
        const char* m_file;
        int m_line;
        bool operator==(const SourceKey& other) const noexcept;
    };
    struct SourceKeyHash {
        size_t operator()(const SourceKey& key) const noexcept;
    };
    struct SourceStats {
        uint64_t m_available_bytes;
        uint64_t m_dropped_bytes{0};
        const char* m_function;
    };

    mutable Mutex m_mutex;
    std::unordered_map<SourceKey, SourceStats, SourceKeyHash> m_sources GUARDED_BY(m_mutex);
    ReportFunction m_report GUARDED_BY(m_mutex);
    std::atomic<bool> m_suppression_active{false};
};

} // namespace VLLog

#endif
