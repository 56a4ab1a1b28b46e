/*
 * Turns messages into finished lines and routes them to the early buffer, the console or the log
 * file. LogPrintStr is the central path: under the logger's mutex it asks the rate limiter, has
 * BuildLine add prefixes and escape the text, and passes the result to WriteLine. StartLogging
 * switches WriteLine from buffering to real output, so ShrinkDebugFile must run before it.
 * Category and level selections live in atomics outside that mutex. Locks are taken in the order
 * logger, then limiter, which is why the limiter must not hold its own mutex when it reports back
 * here.
 */
#include <util/logging.h>

#include <util/fs_helpers.h>
#include <util/threadnames.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

bool g_log_ip_addresses{false};
bool& g_log_ips{g_log_ip_addresses};

namespace VLLog {
namespace {

struct CategoryName {
    std::string_view name;
    LogFlags flag;
};

// Sorted by name: CategoryList and the help texts list them in this order.
constexpr std::array<CategoryName, 28> CATEGORY_NAMES{{
    {"addrman", LogFlags::ADDRMAN},
    {"bench", LogFlags::BENCH},
    {"blockstorage", LogFlags::BLOCKSTORAGE},
    {"cmpctblock", LogFlags::CMPCTBLOCK},
    {"coindb", LogFlags::COINDB},
    {"estimatefee", LogFlags::ESTIMATEFEE},
    {"http", LogFlags::HTTP},
    {"i2p", LogFlags::I2P},
    {"ipc", LogFlags::IPC},
    {"leveldb", LogFlags::LEVELDB},
    {"libevent", LogFlags::LIBEVENT},
    {"mempool", LogFlags::MEMPOOL},
    {"mempoolrej", LogFlags::MEMPOOLREJ},
    {"net", LogFlags::NET},
    {"proxy", LogFlags::PROXY},
    {"prune", LogFlags::PRUNE},
    {"qt", LogFlags::QT},
    {"rand", LogFlags::RAND},
    {"reindex", LogFlags::REINDEX},
    {"rpc", LogFlags::RPC},
    {"scan", LogFlags::SCAN},
    {"selectcoins", LogFlags::SELECTCOINS},
    {"tor", LogFlags::TOR},
    {"txpackages", LogFlags::TXPACKAGES},
    {"txreconciliation", LogFlags::TXRECONCILIATION},
    {"validation", LogFlags::VALIDATION},
    {"walletdb", LogFlags::WALLETDB},
    {"zmq", LogFlags::ZMQ},
}};

// Exact, case-sensitive match on a single category. The "select everything" names are handled by
// SelectionByName alone, so a per-category threshold cannot be set for "all".
std::optional<LogFlags> CategoryByName(std::string_view name)
{
    for (const auto& entry : CATEGORY_NAMES) {
        if (entry.name == name) return entry.flag;
    }
    return std::nullopt;
}

/** "", "1" and "all" select everything. */
std::optional<LogFlags> SelectionByName(std::string_view name)
{
    if (name.empty() || name == "1" || name == "all") return LogFlags::ALL;
    return CategoryByName(name);
}

// Compares for equality, not for overlap, so a mask with several bits set gives "unknown".
std::string_view CategoryToName(CategoryMask category)
{
    for (const auto& entry : CATEGORY_NAMES) {
        if (entry.flag == category) return entry.name;
    }
    return "unknown";
}

/** Only these levels can be selected as thresholds: warning and error lines are never filtered. */
std::optional<Level> SelectableLevelByName(std::string_view name)
{
    if (name == "trace") return Level::TRACE;
    if (name == "debug") return Level::DEBUG;
    if (name == "info") return Level::INFO;
    return std::nullopt;
}

// The switch has no default; the final return covers values outside the enumerators.
constexpr std::string_view LevelName(Level level)
{
    switch (level) {
    case Level::TRACE: return "trace";
    case Level::DEBUG: return "debug";
    case Level::INFO: return "info";
    case Level::WARNING: return "warning";
    case Level::ERROR: return "error";
    }
    return "unknown";
}

/** Appends `value` as exactly `width` decimal digits (value < 10^width). */
char* PutDigits(char* out, unsigned value, int width)
{
    // Fills from the right, so leading zeros appear by themselves: value 7 with width 2 gives
    // "07". A value that is too large would lose its leading digits.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

/** "%04i-%02u-%02uT%02i:%02i:%02iZ " or, with micros, ".%06dZ " in place of "Z ". Written by
 *  hand: snprintf was a fifth of the cost of a log line. */
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point now, bool with_micros)
{
    using namespace std::chrono;
    // floor rounds towards the past even before 1970, where a plain cast would round towards zero.
    // The time of day and the microseconds below are therefore never negative.
    const auto secs = floor<seconds>(now);
    const auto days = floor<std::chrono::days>(secs);
    const year_month_day ymd{days};
    const hh_mm_ss hms{secs - days};
    const int year = int(ymd.year());
    // The digit writer handles neither a sign nor a fifth digit, so such years take the general
    // formatter.
    if (year < 0 || year > 9999) {
        // Outside what four digits hold; not reachable from a sane system clock.
        out += tinyformat::FormatToString("%04i-%02u-%02uT%02i:%02i:%02iZ ", year, unsigned(ymd.month()), unsigned(ymd.day()),
                                          int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
        return;
    }
    // The longest result is 28 characters: 19 for date and time, 7 for the fraction and 2 for "Z
    // ".
    char buf[32];
    char* p = PutDigits(buf, unsigned(year), 4);
    *p++ = '-';
    p = PutDigits(p, unsigned(ymd.month()), 2);
    *p++ = '-';
    p = PutDigits(p, unsigned(ymd.day()), 2);
    *p++ = 'T';
    p = PutDigits(p, unsigned(hms.hours().count()), 2);
    *p++ = ':';
    p = PutDigits(p, unsigned(hms.minutes().count()), 2);
    *p++ = ':';
    p = PutDigits(p, unsigned(hms.seconds().count()), 2);
    if (with_micros) {
        *p++ = '.';
        p = PutDigits(p, unsigned(duration_cast<microseconds>(now - secs).count()), 6);
    }
    *p++ = 'Z';
    *p++ = ' ';
    out.append(buf, size_t(p - buf));
}

// Tab and carriage return are escaped too. Bytes from 0x80 up pass unchanged, which keeps UTF-8
// text readable.
constexpr bool NeedsEscape(unsigned char ch) { return (ch < 0x20 && ch != '\n') || ch == 0x7f; }

/** Appends `str` with every byte that NeedsEscape written as "\x%02x". */
void AppendEscaped(std::string& out, std::string_view str)
{
    static constexpr char HEX[] = "0123456789abcdef";
    // `done` marks the end of the input already copied. Clean runs are appended whole: for "a",
    // byte 0x1b, "b", the loop appends "a" and then "\x1b", and the final append adds "b". Text
    // without control characters is copied in a single append.
    size_t done = 0;
    for (size_t i = 0; i < str.size(); ++i) {
        // Unsigned, because the shift below indexes HEX and a negative char would give a negative
        // index.
        const auto ch = static_cast<unsigned char>(str[i]);
        if (!NeedsEscape(ch)) continue;
        out.append(str, done, i - done);
        const char escaped[4] = {'\\', 'x', HEX[ch >> 4], HEX[ch & 0xf]};
        out.append(escaped, 4);
        done = i + 1;
    }
    out.append(str, done);
}

void WriteAll(FILE* out, std::string_view text)
{
    // A short write cannot be reported anywhere better than the log itself; drop it.
    (void)std::fwrite(text.data(), 1, text.size(), out);
}

} // namespace

std::string LogEscapeMessage(std::string_view str)
{
    std::string out;
    out.reserve(str.size());
    AppendEscaped(out, str);
    return out;
}

namespace detail {
// Plain concatenation on purpose: the format string has just failed, so it is shown verbatim and
// not interpreted again.
std::string FormatFailureText(std::string_view what, std::string_view fmt)
{
    std::string out{"Error \""};
    out += what;
    out += "\" while formatting log message: ";
    out += fmt;
    return out;
}
} // namespace detail

Logger::Logger() = default;

// The report function captures this logger, and the limiter is shared and may live longer, so it
// is detached first. Lines still in the early buffer are not written out here.
Logger::~Logger()
{
    LOCK(m_mutex);
    if (m_limiter) m_limiter->SetReportFunction({});
    if (m_fileout) std::fclose(m_fileout);
}

void Logger::AppendPrefix(std::string& out, CategoryMask category, Level level, const SourceLocation& source,
                          std::string_view thread_name, std::chrono::system_clock::time_point now) const
{
    if (m_with_timestamps) AppendTimestamp(out, now, m_with_micros);
    if (m_with_thread_names) {
        out += '[';
        out += thread_name;
        out += "] ";
    }
    if (m_with_source_locations) {
        out += '[';
        out += source.m_file;
        out += ':';
        out += std::to_string(source.m_line);
        out += "] [";
        out += source.m_function;
        out += "] ";
    }
    // ALL marks an uncategorised line. Each kind omits its usual level: info here, debug for a
    // category. A net line thus starts with "[net] " at debug and "[net:trace] " at trace.
    if (category == LogFlags::ALL) {
        if (level != Level::INFO || m_always_category_level) {
            out += '[';
            out += LevelName(level);
            out += "] ";
        }
    } else {
        out += '[';
        out += CategoryToName(category);
        if (level != Level::DEBUG || m_always_category_level) {
            out += ':';
            out += LevelName(level);
        }
        out += "] ";
    }
}

// Takes text that is already escaped, and leaves out the "[*] " mark. It reads only the option
// switches and its arguments, so it needs no lock and gives repeatable output for a given `now`.
void Logger::FormatLogStrInPlace(std::string& str, CategoryMask category, Level level, const SourceLocation& source,
                                 std::string_view thread_name, std::chrono::system_clock::time_point now) const
{
    std::string line;
    line.reserve(str.size() + 128);
    AppendPrefix(line, category, level, source, thread_name, now);
    line += str;
    if (str.empty() || str.back() != '\n') line += '\n';
    str = std::move(line);
}

// Runs under the mutex, so the clock is read in the same order in which lines are written. The
// message is escaped here but the prefixes are not.
std::string Logger::BuildLine(std::string_view str, CategoryMask category, Level level, const SourceLocation& source)
{
    std::string line;
    line.reserve(str.size() + 128);
    if (m_limiter && m_limiter->SuppressionsActive()) line += "[*] ";
    AppendPrefix(line, category, level, source, util::ThreadGetInternalName(), std::chrono::system_clock::now());
    AppendEscaped(line, str);
    // Testing the unescaped message is enough, since a trailing LF passes through the escaping
    // unchanged.
    if (str.empty() || str.back() != '\n') line += '\n';
    return line;
}

void Logger::WriteLine(std::string_view line)
{
    // A relaxed load suffices because StartLogging changes the flag while holding the same mutex.
    // The atomic exists for Enabled, which reads it without the lock.
    if (m_buffering.load(std::memory_order_relaxed)) {
        // Whole lines are kept or dropped, never cut. With 999,950 bytes held, a 60-byte line is
        // dropped while a later one of 50 bytes still fits.
        if (m_early_buffer.size() + line.size() > MAX_EARLY_BUFFER_BYTES) {
            // Keep the first lines of the run (version, configuration) and count the rest.
            m_early_dropped_bytes += line.size();
            ++m_early_dropped_lines;
        } else {
            m_early_buffer += line;
        }
        return;
    }
    if (m_to_console) {
        WriteAll(stdout, line);
        // Standard output may be buffered by the C library, so each line is pushed out at once.
        std::fflush(stdout);
    }
    if (m_to_file && m_fileout) {
        // The plain load keeps the costlier exchange off the normal path. Clearing the flag before
        // the file is opened means that a signal arriving during the reopen sets it again and is
        // served by the next line.
        if (m_reopen_file.load(std::memory_order_relaxed) && m_reopen_file.exchange(false)) {
            // A failed reopen keeps the old file: losing lines is worse than writing them to a
            // file that has been moved away.
            if (FILE* fresh = fsbridge::fopen(m_file_path, "a")) {
                std::setbuf(fresh, nullptr);
                // The old file is closed only after the new one is open, so m_fileout stays usable
                // throughout.
                std::fclose(m_fileout);
                m_fileout = fresh;
            }
        }
        WriteAll(m_fileout, line);
    }
}

void Logger::LogPrintStr(std::string_view str, const SourceLocation& source, CategoryMask category, Level level, bool should_ratelimit)
{
    LOCK(m_mutex);
    if (should_ratelimit && m_limiter) {
        // Charges the raw message size; prefixes, escapes and the added newline do not count
        // against the budget.
        switch (m_limiter->Consume(source, str.size())) {
        case LogRateLimiter::Status::UNSUPPRESSED:
            break;
        case LogRateLimiter::Status::NEWLY_SUPPRESSED: {
            // The warning replaces the line that exceeded the budget. It goes straight to
            // WriteLine, so it is not charged itself, and because Consume has already raised the
            // suppression flag, it carries the "[*] " mark.
            const std::string warning = tinyformat::FormatToString(
                "Excessive logging from %s:%d (%s): more than %u bytes in the current window of %us; "
                "dropping further lines from this source until the window resets",
                source.m_file, source.m_line, source.m_function, m_limiter->m_max_bytes, m_limiter->m_reset_window.count());
            WriteLine(BuildLine(warning, LogFlags::ALL, Level::WARNING, source));
            return;
        }
        case LogRateLimiter::Status::STILL_SUPPRESSED:
            return;
        }
    }
    WriteLine(BuildLine(str, category, level, source));
}

bool Logger::StartLogging()
{
    LOCK(m_mutex);
    // A repeated call succeeds without doing anything; replaying or opening the file twice is
    // ruled out here.
    if (!m_buffering.load(std::memory_order_relaxed)) return true;
    if (m_to_file) {
        // Opened before any state changes: on failure buffering is still on, the early lines are
        // intact and the call can be repeated.
        m_fileout = fsbridge::fopen(m_file_path, "a");
        if (!m_fileout) return false;
        // Unbuffered: a line is in the file once LogPrintStr returns, even if the process dies.
        std::setbuf(m_fileout, nullptr);
    }
    // Must come before the notice below, or WriteLine would put that notice back into the early
    // buffer. Other threads' lines wait on the mutex meanwhile, so the replayed lines come first.
    m_buffering.store(false, std::memory_order_relaxed);
    std::string early;
    // The swap moves the text into a local, so its memory is released on return instead of staying
    // with the logger for the whole run.
    early.swap(m_early_buffer);
    if (m_to_console) {
        WriteAll(stdout, early);
        std::fflush(stdout);
    }
    if (m_fileout) WriteAll(m_fileout, early);
    if (m_early_dropped_lines > 0) {
        const std::string notice = tinyformat::FormatToString(
            "Early logging buffer full: %u lines (%u bytes) written before logging started were dropped",
            m_early_dropped_lines, m_early_dropped_bytes);
        WriteLine(BuildLine(notice, LogFlags::ALL, Level::WARNING, HALMIRET_LOG_SOURCE));
        m_early_dropped_lines = 0;
        m_early_dropped_bytes = 0;
    }
    return true;
}

void Logger::ShrinkDebugFile()
{
    // LogPrintStr takes m_mutex, so this function must not hold it. Called before StartLogging, as
    // required, a failure lands in the early buffer and appears once logging starts.
    const auto report = [this](const SourceLocation& source, const std::string& text) {
        LogPrintStr(text, source, LogFlags::ALL, Level::ERROR, /*should_ratelimit=*/false);
    };
    std::error_code ec;
    // The error_code overload does not throw for a missing file but returns the largest possible
    // size, so `ec` has to be tested along with it. The threshold works out at 11,000,000 bytes;
    // the 10% margin avoids rewriting the file at each start for a few extra lines.
    const auto size = fs::file_size(m_file_path, ec);
    // A missing file is nothing to shrink.
    if (ec || size <= RECENT_DEBUG_HISTORY_SIZE + RECENT_DEBUG_HISTORY_SIZE / 10) return;

    FILE* file = fsbridge::fopen(m_file_path, "rb");
    if (!file) {
        report(HALMIRET_LOG_SOURCE, tinyformat::FormatToString("Failed to shrink debug log file: cannot open %s: %s",
                                                               fs::PathToString(m_file_path), SystemErrorString(errno)));
        return;
    }
    std::vector<char> tail(RECENT_DEBUG_HISTORY_SIZE);
    // The cast comes before the minus sign because negating the unsigned size would wrap to a huge
    // positive offset. A short read counts as failure, so the file is never replaced by a partly
    // filled buffer.
    const bool read_ok = std::fseek(file, -static_cast<long>(tail.size()), SEEK_END) == 0 &&
                         std::fread(tail.data(), 1, tail.size(), file) == tail.size();
    // Saved at once, since fclose may overwrite errno before the message is built.
    const int read_errno = errno;
    std::fclose(file);
    if (!read_ok) {
        report(HALMIRET_LOG_SOURCE, tinyformat::FormatToString("Failed to shrink debug log file: cannot read %s: %s",
                                                               fs::PathToString(m_file_path), SystemErrorString(read_errno)));
        return;
    }
    // Start at a line boundary so the kept part does not open with half a line.
    auto begin = std::find(tail.begin(), tail.end(), '\n');
    // A tail of "lf a line\nnext\n" is cut to "next\n". If there is no newline at all, the whole
    // tail is kept.
    begin = begin == tail.end() ? tail.begin() : begin + 1;
    if (!WriteFileDurably(m_file_path, std::string_view(&*begin, size_t(tail.end() - begin)))) {
        report(HALMIRET_LOG_SOURCE, tinyformat::FormatToString("Failed to shrink debug log file: cannot rewrite %s",
                                                               fs::PathToString(m_file_path)));
    }
}

void Logger::SetRateLimiting(std::shared_ptr<LogRateLimiter> limiter)
{
    LOCK(m_mutex);
    // The outgoing limiter may still be held elsewhere and have resets scheduled, so it must stop
    // reporting to this logger.
    if (m_limiter) m_limiter->SetReportFunction({});
    m_limiter = std::move(limiter);
    if (m_limiter) {
        // Summaries bypass the rate limit, so they do not use up the new window's budget of the
        // source they describe.
        m_limiter->SetReportFunction([this](const SourceLocation& about, std::string_view message) {
            LogPrintStr(message, about, LogFlags::ALL, Level::INFO, /*should_ratelimit=*/false);
        });
    }
}

// ShouldLog calls this only for debug and trace lines of an enabled category. An info threshold
// therefore silences the category altogether, and a debug threshold lets debug through but not
// trace.
bool Logger::LevelReached(CategoryMask category, Level level) const
{
    // A line's category is one flag; anything else has only the global threshold.
    const uint8_t own = std::has_single_bit(category)
                            ? m_category_levels[std::countr_zero(category)].load(std::memory_order_relaxed)
                            : 0;
    const Level threshold = own != 0 ? static_cast<Level>(own - 1) : m_log_level.load(std::memory_order_relaxed);
    return level >= threshold;
}

// Atomic read-modify-write operations, so concurrent changes to different categories do not
// overwrite each other.
void Logger::EnableCategory(LogFlags flag) { m_categories.fetch_or(flag, std::memory_order_relaxed); }
void Logger::DisableCategory(LogFlags flag) { m_categories.fetch_and(~CategoryMask{flag}, std::memory_order_relaxed); }

bool Logger::EnableCategoryByName(std::string_view name)
{
    const auto flag = SelectionByName(name);
    if (!flag) return false;
    EnableCategory(*flag);
    return true;
}

bool Logger::DisableCategoryByName(std::string_view name)
{
    const auto flag = SelectionByName(name);
    if (!flag) return false;
    DisableCategory(*flag);
    return true;
}

bool Logger::CategoryEnabled(LogFlags flag) const
{
    // True when any bit overlaps, so asking for ALL tells whether at least one category is on.
    return (m_categories.load(std::memory_order_relaxed) & flag) != 0;
}

std::vector<LogCategory> Logger::CategoryList() const
{
    std::vector<LogCategory> out;
    out.reserve(CATEGORY_NAMES.size());
    for (const auto& entry : CATEGORY_NAMES) out.push_back({std::string(entry.name), CategoryEnabled(entry.flag)});
    return out;
}

std::string Logger::CategoryNamesText() const
{
    std::string out;
    for (const auto& entry : CATEGORY_NAMES) {
        if (!out.empty()) out += ", ";
        out += entry.name;
    }
    return out;
}

std::string Logger::LogLevelToStr(Level level) { return std::string(LevelName(level)); }

std::string Logger::LevelNamesText() const { return "info, debug, trace"; }

bool Logger::SetLevelByName(std::string_view level)
{
    const auto parsed = SelectableLevelByName(level);
    if (!parsed) return false;
    m_log_level.store(*parsed, std::memory_order_relaxed);
    return true;
}

// Both names are checked before anything is stored, so a bad level leaves the old threshold in
// place. Setting a threshold does not enable the category.
bool Logger::SetCategoryLevelByName(std::string_view category, std::string_view level)
{
    const auto flag = CategoryByName(category);
    const auto parsed = SelectableLevelByName(level);
    if (!flag || !parsed) return false;
    // The bit position is the index, and the value is shifted by one to keep 0 for "no own level".
    // For "rpc" (bit 7) at "debug" (1), slot 7 receives 2, which LevelReached turns back into 1.
    m_category_levels[std::countr_zero(CategoryMask{*flag})].store(static_cast<uint8_t>(*parsed) + 1,
                                                                   std::memory_order_relaxed);
    return true;
}

} // namespace VLLog

// Initialisation of a function-local static is thread-safe, so concurrent first callers get the
// same logger.
VLLog::Logger& LoggerInstance()
{
    // Never destroyed: threads and static destructors may still log while the process exits.
    static VLLog::Logger* const logger{new VLLog::Logger()};
    return *logger;
}
