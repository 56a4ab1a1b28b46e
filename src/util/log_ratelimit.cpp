/*
 * Tracks byte budgets as map entries that exist only for sources seen since the last reset.
 * Consume creates an entry on a source's first line and charges it; Reset empties the whole map,
 * which refills every budget and lifts every suppression in one step. The map and the report
 * function share one mutex, while the flag behind SuppressionsActive is a separate atomic.
 */
#include <util/log_ratelimit.h>

#include <util/tinyformat.h>

#include <cstring>
#include <vector>

namespace VLLog {

// Equal pointers settle the common case; strcmp runs only for different copies of a name.
bool LogRateLimiter::SourceKey::operator==(const SourceKey& other) const noexcept
{
    return m_line == other.m_line && (m_file == other.m_file || std::strcmp(m_file, other.m_file) == 0);
}

size_t LogRateLimiter::SourceKeyHash::operator()(const SourceKey& key) const noexcept
{
    // Hashes the characters through string_view, because keys that compare equal must hash equal;
    // hashing the pointer would split one header line into several budgets.
    return std::hash<std::string_view>{}(key.m_file) ^ (size_t(key.m_line) * 0x9e3779b97f4a7c15ULL);
}

LogRateLimiter::LogRateLimiter(uint64_t max_bytes, std::chrono::seconds reset_window)
    : m_max_bytes{max_bytes}, m_reset_window{reset_window} {}

std::shared_ptr<LogRateLimiter> LogRateLimiter::Create(const SchedulerFunction& scheduler_func, uint64_t max_bytes,
                                                       std::chrono::seconds reset_window)
{
    std::shared_ptr<LogRateLimiter> limiter{new LogRateLimiter(max_bytes, reset_window)};
    // Weak: the scheduler outlives the limiter when the logger replaces it.
    std::weak_ptr<LogRateLimiter> weak{limiter};
    scheduler_func([weak] {
        if (auto alive = weak.lock()) alive->Reset();
    }, reset_window);
    return limiter;
}

void LogRateLimiter::SetReportFunction(ReportFunction report)
{
    LOCK(m_mutex);
    m_report = std::move(report);
}

LogRateLimiter::Status LogRateLimiter::Consume(const SourceLocation& source, uint64_t bytes)
{
    LOCK(m_mutex);
    // An existing entry is left untouched, so the full budget is granted only on insertion.
    auto [it, inserted] = m_sources.try_emplace(SourceKey{source.m_file, source.m_line},
                                                SourceStats{.m_available_bytes = m_max_bytes, .m_function = source.m_function});
    SourceStats& stats = it->second;
    // With a budget of 100, lines of 60, 50 and 10 bytes leave 40, then suppress with 50 dropped,
    // then raise the drop count to 60, although 10 would still fit.
    if (stats.m_dropped_bytes > 0) {
        stats.m_dropped_bytes += bytes;
        return Status::STILL_SUPPRESSED;
    }
    if (bytes <= stats.m_available_bytes) {
        stats.m_available_bytes -= bytes;
        return Status::UNSUPPRESSED;
    }
    // A zero-byte line never suppresses, so a non-zero drop count marks the suppressed state.
    stats.m_dropped_bytes = bytes;
    m_suppression_active.store(true, std::memory_order_relaxed);
    return Status::NEWLY_SUPPRESSED;
}

void LogRateLimiter::Reset()
{
    struct Summary {
        SourceLocation source;
        uint64_t dropped;
    };
    // The copied pointers stay valid after the map is cleared, since they refer to literals and
    // not to map storage.
    std::vector<Summary> summaries;
    ReportFunction report;
    {
        LOCK(m_mutex);
        for (const auto& [key, stats] : m_sources) {
            if (stats.m_dropped_bytes > 0) summaries.push_back({{key.m_file, key.m_line, stats.m_function}, stats.m_dropped_bytes});
        }
        m_sources.clear();
        m_suppression_active.store(false, std::memory_order_relaxed);
        report = m_report;
    }
    // Reported outside the lock: the report goes through the logger, which calls Consume.
    if (!report) return;
    for (const auto& summary : summaries) {
        report(summary.source, tinyformat::FormatToString("Logging from %s:%d (%s) resumes: %u bytes were dropped in the last window of %us",
                                                          summary.source.m_file, summary.source.m_line,
                                                          summary.source.m_function, summary.dropped, m_reset_window.count()));
    }
}

} // namespace VLLog
