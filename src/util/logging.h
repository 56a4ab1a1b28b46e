#ifndef HALMIRET_UTIL_LOGGING_H
#define HALMIRET_UTIL_LOGGING_H

// The debug log. One process-wide `VLLog::Logger` (LoggerInstance, created on first use and
// never destroyed, so threads may log during shutdown) writes one line per message to the
// debug log file and/or standard output. Lines written before StartLogging are kept in a
// buffer of at most MAX_EARLY_BUFFER_BYTES and replayed when logging starts.
//
// Line layout, each part optional:
//   [*] 2026-12-16T16:23:31.123456Z [thread] [file:line] [func] [category:level] message\n
// "[*] " while the rate limiter suppresses some source; the timestamp with -logtimestamps
// (micros with -logtimemicros); "[cat] " for a debug line of a category, "[cat:level] " for
// other levels of a category or with m_always_category_level, "[level] " for an uncategorised
// line whose level is not info. Control characters other than LF are escaped as "\x%02x".
//
// Use the macros: LogInfo/LogWarning/LogError(fmt, ...) for unconditional lines (rate-limited
// per source location), LogDebug/LogTrace(category, fmt, ...) for category lines, whose
// arguments are not evaluated when the category is off. A bad format never throws: the line
// then reports the formatting error and the format.
//
// Thread safety: every member function is safe to call concurrently; the public m_* switches
// and m_file_path are set during start-up, before StartLogging and before other threads log.
// m_reopen_file may be set from a signal handler.

#include <util/fs.h>
#include <util/log_ratelimit.h>
#include <util/sync.h>
#include <util/tinyformat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

/** Whether peer IP addresses may appear in log lines (-logips). Default false. */
extern bool g_log_ip_addresses;
/** The same flag under its other name. */
extern bool& g_log_ips;

namespace VLLog {

using CategoryMask = uint64_t;

enum LogFlags : CategoryMask {
    NONE = 0,
    NET = CategoryMask{1} << 0,
    TOR = CategoryMask{1} << 1,
    MEMPOOL = CategoryMask{1} << 2,
    HTTP = CategoryMask{1} << 3,
    BENCH = CategoryMask{1} << 4,
    ZMQ = CategoryMask{1} << 5,
    WALLETDB = CategoryMask{1} << 6,
    RPC = CategoryMask{1} << 7,
    ESTIMATEFEE = CategoryMask{1} << 8,
    ADDRMAN = CategoryMask{1} << 9,
    SELECTCOINS = CategoryMask{1} << 10,
    REINDEX = CategoryMask{1} << 11,
    CMPCTBLOCK = CategoryMask{1} << 12,
    RAND = CategoryMask{1} << 13,
    PRUNE = CategoryMask{1} << 14,
    PROXY = CategoryMask{1} << 15,
    MEMPOOLREJ = CategoryMask{1} << 16,
    LIBEVENT = CategoryMask{1} << 17,
    COINDB = CategoryMask{1} << 18,
    QT = CategoryMask{1} << 19,
    LEVELDB = CategoryMask{1} << 20,
    VALIDATION = CategoryMask{1} << 21,
    I2P = CategoryMask{1} << 22,
    IPC = CategoryMask{1} << 23,
    BLOCKSTORAGE = CategoryMask{1} << 24,
    TXRECONCILIATION = CategoryMask{1} << 25,
    SCAN = CategoryMask{1} << 26,
    TXPACKAGES = CategoryMask{1} << 27,
    //! Uncategorised lines; as a selection, every category.
    ALL = ~CategoryMask{0},
};

enum class Level {
    TRACE = 0,
    DEBUG = 1,
    INFO = 2,
    WARNING = 3,
    ERROR = 4,
};

/** Threshold for debug categories that have no level of their own. */
constexpr Level DEFAULT_LOG_LEVEL{Level::DEBUG};
/** Cap of the lines kept before StartLogging; later lines are counted and dropped. */
constexpr size_t MAX_EARLY_BUFFER_BYTES{1'000'000};
/** ShrinkDebugFile keeps this much of the file's end, once the file exceeds it by 10%. */
constexpr uint64_t RECENT_DEBUG_HISTORY_SIZE{10'000'000};
/** The node's rate-limiter settings: bytes per source location and window. */
constexpr uint64_t RATELIMIT_MAX_BYTES{1024 * 1024};
constexpr std::chrono::seconds RATELIMIT_WINDOW{3600};

struct LogCategory {
    std::string category;
    bool active;
};

class Logger
{
public:
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Output switches and line options (start-up sets them before StartLogging).
    bool m_to_console{false};
    bool m_to_file{false};
    bool m_with_timestamps{true};
    bool m_with_micros{false};
    bool m_with_thread_names{false};
    bool m_with_source_locations{false};
    bool m_always_category_level{false};
    fs::path m_file_path;

    /** Set (by the SIGHUP handler) to make the next file write reopen m_file_path first, so a
     *  rotated log file is let go. Async-signal-safe to set. */
    std::atomic<bool> m_reopen_file{false};

    /** Writes one line: escapes the message, applies the rate limit when `should_ratelimit`,
     *  adds the prefixes and the final newline, and sends it to the outputs (or the early
     *  buffer). */
    void LogPrintStr(std::string_view str, const SourceLocation& source, CategoryMask category, Level level, bool should_ratelimit);

    /** Whether a line would go anywhere: some output is on, or the early buffer still runs. */
    bool Enabled() const
    {
        return m_buffering.load(std::memory_order_relaxed) || m_to_console || m_to_file;
    }

    /** Once, while buffering: opens m_file_path for appending (when m_to_file), replays the early
     *  buffer to the outputs, reports dropped early lines and ends buffering. False when the
     *  file cannot be opened; the logger then keeps buffering. */
    [[nodiscard]] bool StartLogging();

    /** Keeps the last RECENT_DEBUG_HISTORY_SIZE bytes (from a line start) of an oversized
     *  m_file_path. Call before StartLogging. Failures are logged and leave the file as is. */
    void ShrinkDebugFile();

    /** Installs `limiter` for the rate-limited lines, replacing any earlier one; null turns
     *  rate limiting off. The limiter's reset summaries are written by this logger, so a logger
     *  other than the process-wide one must detach (null) before it is destroyed while resets
     *  may still run. */
    void SetRateLimiting(std::shared_ptr<LogRateLimiter> limiter);

    /** True for every level above debug; for debug and trace, when the category is enabled and
     *  `level` reaches its threshold (the category's own, else the global one). A disabled
     *  category is answered from one atomic load. */
    bool ShouldLog(CategoryMask category, Level level) const
    {
        if (level > Level::DEBUG) return true;
        if ((m_categories.load(std::memory_order_relaxed) & category) == 0) return false;
        return LevelReached(category, level);
    }

    void EnableCategory(LogFlags flag);
    void DisableCategory(LogFlags flag);
    /** "", "1" and "all" select every category; anything else must be a category name. False,
     *  and nothing changed, for an unknown name. */
    [[nodiscard]] bool EnableCategoryByName(std::string_view name);
    [[nodiscard]] bool DisableCategoryByName(std::string_view name);
    bool CategoryEnabled(LogFlags flag) const;
    CategoryMask GetCategoryMask() const { return m_categories.load(std::memory_order_relaxed); }
    bool AllCategoriesDisabled() const { return GetCategoryMask() == NONE; }

    /** (name, enabled) of every category, by ascending name. */
    std::vector<LogCategory> CategoryList() const;
    /** The category names by ascending name, joined by ", ". */
    std::string CategoryNamesText() const;

    static std::string LogLevelToStr(Level level);
    /** The selectable levels, "info, debug, trace". */
    std::string LevelNamesText() const;
    /** Global threshold of debug categories; only "trace", "debug" and "info" are accepted. */
    [[nodiscard]] bool SetLevelByName(std::string_view level);
    /** A category's own threshold; false for an unknown category or an unselectable level. */
    [[nodiscard]] bool SetCategoryLevelByName(std::string_view category, std::string_view level);

    /** Builds the line from an escaped message: the prefixes as configured (using `now` and
     *  `thread_name`) and a final newline when the message lacks one. Exposed for tests. */
    void FormatLogStrInPlace(std::string& str, CategoryMask category, Level level, const SourceLocation& source,
                             std::string_view thread_name, std::chrono::system_clock::time_point now) const;

private:
    bool LevelReached(CategoryMask category, Level level) const;
    void AppendPrefix(std::string& out, CategoryMask category, Level level, const SourceLocation& source,
                      std::string_view thread_name, std::chrono::system_clock::time_point now) const;
    void WriteLine(std::string_view line) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::string BuildLine(std::string_view str, CategoryMask category, Level level, const SourceLocation& source)
        EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    mutable Mutex m_mutex;
    std::atomic<bool> m_buffering{true};
    std::string m_early_buffer GUARDED_BY(m_mutex);
    uint64_t m_early_dropped_bytes GUARDED_BY(m_mutex){0};
    uint64_t m_early_dropped_lines GUARDED_BY(m_mutex){0};
    FILE* m_fileout GUARDED_BY(m_mutex){nullptr};
    std::shared_ptr<LogRateLimiter> m_limiter GUARDED_BY(m_mutex);
    // The thresholds are read by every enabled debug line's check, on every thread, so they are
    // atomics rather than guarded by m_mutex: the check must not wait for a line being written.
    std::atomic<Level> m_log_level{DEFAULT_LOG_LEVEL};
    //! Per category bit, its own threshold plus one; 0 where the category has none.
    std::array<std::atomic<uint8_t>, 64> m_category_levels{};
    std::atomic<CategoryMask> m_categories{NONE};
};

/** Escapes every byte below 0x20 except LF, and 0x7f, as "\x%02x". */
std::string LogEscapeMessage(std::string_view str);

/**
 * A scope timer: logs "<prefix>: <title> started" when made and "<prefix>: <title> completed
 * (<elapsed>)" (or "completed" alone without msg_on_completion) when it ends. Without a
 * category (ALL) its lines are rate-limited info lines; with one, debug lines of that category,
 * written only when it is enabled. TimeType is std::chrono::milliseconds or seconds.
 */
template <typename TimeType>
class Timer
{
    static_assert(std::is_same_v<TimeType, std::chrono::milliseconds> || std::is_same_v<TimeType, std::chrono::seconds>,
                  "Timer reports milliseconds or seconds");

public:
    Timer(std::string prefix, std::string title, LogFlags category = LogFlags::ALL, bool msg_on_completion = true,
          const SourceLocation& source = {__builtin_FILE(), __builtin_LINE(), __builtin_FUNCTION()})
        : m_prefix(std::move(prefix)), m_title(std::move(title)), m_category(category),
          m_message_on_completion(msg_on_completion), m_source(source)
    {
        Log(tinyformat::FormatToString("%s started", m_title));
        m_start = std::chrono::steady_clock::now();
    }

    ~Timer()
    {
        if (m_message_on_completion) {
            Log(tinyformat::FormatToString("%s completed", m_title));
        } else {
            Log("completed");
        }
    }

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void Log(const std::string& msg);

    /** "<prefix>: <msg> (<elapsed>)", or "<prefix>: <msg>" before the start is recorded. */
    std::string LogMsg(const std::string& msg) const
    {
        if (!m_start) return tinyformat::FormatToString("%s: %s", m_prefix, msg);
        const auto elapsed = std::chrono::steady_clock::now() - *m_start;
        if constexpr (std::is_same_v<TimeType, std::chrono::milliseconds>) {
            return tinyformat::FormatToString("%s: %s (%.2fms)", m_prefix, msg,
                                              std::chrono::duration<double, std::milli>(elapsed).count());
        } else {
            return tinyformat::FormatToString("%s: %s (%.2fs)", m_prefix, msg,
                                              std::chrono::duration<double>(elapsed).count());
        }
    }

private:
    std::optional<std::chrono::steady_clock::time_point> m_start;
    const std::string m_prefix;
    const std::string m_title;
    const LogFlags m_category;
    const bool m_message_on_completion;
    const SourceLocation m_source;
};

namespace detail {
/** "Error \"<what>\" while formatting log message: <fmt>". */
std::string FormatFailureText(std::string_view what, std::string_view fmt);

/** The formatted message, or FormatFailureText when format and arguments do not match. */
template <typename... Args>
std::string FormatLogMessage(std::string_view fmt, const Args&... args)
{
    try {
        return tinyformat::FormatToString(fmt, args...);
    } catch (const tinyformat::format_error& e) {
        return FormatFailureText(e.what(), fmt);
    }
}
} // namespace detail

} // namespace VLLog

/** The process-wide logger. */
VLLog::Logger& LoggerInstance();

/** Formats one message and hands it to the process-wide logger; does nothing when the logger
 *  has nowhere to write. Never throws for a bad format. */
template <typename... Args>
void LogPrintFormatted(const VLLog::SourceLocation& source, VLLog::CategoryMask category, VLLog::Level level,
                       bool should_ratelimit, std::string_view fmt, const Args&... args)
{
    VLLog::Logger& logger = LoggerInstance();
    if (!logger.Enabled()) return;
    logger.LogPrintStr(VLLog::detail::FormatLogMessage(fmt, args...), source, category, level, should_ratelimit);
}

inline bool LogAcceptCategory(VLLog::CategoryMask category, VLLog::Level level)
{
    return LoggerInstance().ShouldLog(category, level);
}

template <typename TimeType>
void VLLog::Timer<TimeType>::Log(const std::string& msg)
{
    const std::string full = LogMsg(msg);
    if (m_category == LogFlags::ALL) {
        LogPrintFormatted(m_source, LogFlags::ALL, Level::INFO, /*should_ratelimit=*/true, "%s\n", full);
    } else if (LogAcceptCategory(m_category, Level::DEBUG)) {
        LogPrintFormatted(m_source, m_category, Level::DEBUG, /*should_ratelimit=*/false, "%s\n", full);
    }
}

#define HALMIRET_LOG_SOURCE ::VLLog::SourceLocation{__FILE__, __LINE__, __func__}

#define LogPrintLevel_(category, level, should_ratelimit, ...) \
    ::LogPrintFormatted(HALMIRET_LOG_SOURCE, (category), (level), (should_ratelimit), __VA_ARGS__)

/** Unconditional lines, rate-limited per source location. */
#define LogInfo(...) LogPrintLevel_(::VLLog::LogFlags::ALL, ::VLLog::Level::INFO, true, __VA_ARGS__)
#define LogWarning(...) LogPrintLevel_(::VLLog::LogFlags::ALL, ::VLLog::Level::WARNING, true, __VA_ARGS__)
#define LogError(...) LogPrintLevel_(::VLLog::LogFlags::ALL, ::VLLog::Level::ERROR, true, __VA_ARGS__)

/** Category lines, not rate-limited; the arguments are evaluated only when the line is written. */
#define LogDebug(category, ...)                                                          \
    do {                                                                                 \
        if (::LogAcceptCategory((category), ::VLLog::Level::DEBUG)) {                    \
            LogPrintLevel_((category), ::VLLog::Level::DEBUG, false, __VA_ARGS__);       \
        }                                                                                \
    } while (0)
#define LogTrace(category, ...)                                                          \
    do {                                                                                 \
        if (::LogAcceptCategory((category), ::VLLog::Level::TRACE)) {                    \
            LogPrintLevel_((category), ::VLLog::Level::TRACE, false, __VA_ARGS__);       \
        }                                                                                \
    } while (0)

#endif
