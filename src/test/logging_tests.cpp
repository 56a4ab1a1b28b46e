/*
 * Exercises the logger at three depths: names, thresholds and line formatting on private Logger
 * objects, file output through a fixture, and the macros that use the process-wide logger. In the
 * fixture tests a line goes through Log into m_logger, is held in memory until StartLogging opens
 * the file, and is then read back with FileLines and compared whole. Rate limiting is driven by
 * hand, with the test keeping the reset callback that a scheduler would run. Timer messages and
 * thread names are checked at the end.
 */
#include <util/fs.h>
#include <util/logging.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using VLLog::Level;
using VLLog::LogFlags;

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, so a
// missing file and an empty one look the same to callers.
std::string ReadAll(const fs::path& p)
{
    std::ifstream in{p, std::ios::binary};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// getline drops the line feed and adds no empty element after a final one. "a\nb\n" and "a\nb"
// therefore both give two lines, so the result does not show whether the last line was terminated.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

/** A logger of its own writing to a fresh file, without timestamps so lines compare exactly. */
class LoggerFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test name keep test processes running side by side out of each
        // other's directories.
        m_dir = fs::temp_directory_path() / ("halmiret_logging_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so leftovers of an earlier run are removed before the
        // directory is created.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_logger.m_to_file = true;
        m_logger.m_with_timestamps = false;
        m_logger.m_file_path = m_dir / "debug.log";
    }
    // The logger member is destroyed only after TearDown, so the directory may be removed while
    // the log is still open, which Linux permits.
    void TearDown() override { fs::remove_all(m_dir); }

    // Logs without a particular category, so an INFO line carries no prefix and can be compared as
    // written.
    void Log(std::string_view msg, const VLLog::SourceLocation& src, bool ratelimit = true, Level level = Level::INFO)
    {
        m_logger.LogPrintStr(msg, src, LogFlags::ALL, level, ratelimit);
    }
    // Reads through a second handle while the logger still has the file open, so the tests rely on
    // each line having left the logger's own buffer when Log returns.
    std::vector<std::string> FileLines() const { return Lines(ReadAll(m_logger.m_file_path)); }

    fs::path m_dir;
    VLLog::Logger m_logger;
};

// Both share a file name and differ in line and function, which is enough to make them separate
// sources for the rate limiter.
const VLLog::SourceLocation SRC_A{"net/net.cpp", 10, "Alpha"};
const VLLog::SourceLocation SRC_B{"net/net.cpp", 20, "Beta"};

} // namespace

// The values checked are bits 0, 4, 15, 21 and 27. Inserting a category in the middle shifts the
// later bits and fails here.
TEST(LoggingFlags, BitsFollowTheCategoryOrder)
{
    EXPECT_EQ(VLLog::NET, 0x1u);
    EXPECT_EQ(VLLog::BENCH, 0x10u);
    EXPECT_EQ(VLLog::PROXY, 0x8000u);
    EXPECT_EQ(VLLog::VALIDATION, 0x200000u);
    EXPECT_EQ(VLLog::TXPACKAGES, 1u << 27);
    // ALL is the full 64-bit mask, including bits that no category uses.
    EXPECT_EQ(static_cast<uint64_t>(VLLog::ALL), ~uint64_t{0});
    // Levels rise with severity from 0 to 4, so they can be compared as numbers.
    EXPECT_EQ(static_cast<int>(Level::TRACE), 0);
    EXPECT_EQ(static_cast<int>(Level::ERROR), 4);
}

TEST(LoggingCategories, NamesAndSelection)
{
    VLLog::Logger logger;
    const auto list = logger.CategoryList();
    ASSERT_EQ(list.size(), 28u);
    // Strictly ascending order also rules out duplicate names. The list is sorted by name, not by
    // bit: NET is bit 0 but does not come first.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].category, list[i].category);
    EXPECT_EQ(logger.CategoryNamesText().substr(0, 29), "addrman, bench, blockstorage,");
    EXPECT_TRUE(logger.AllCategoriesDisabled());

    EXPECT_TRUE(logger.EnableCategoryByName("net"));
    EXPECT_TRUE(logger.CategoryEnabled(VLLog::NET));
    EXPECT_FALSE(logger.CategoryEnabled(VLLog::TOR));
    // Names are case-sensitive, and "none" is not a category to the logger itself. The mask check
    // below shows that the refused names changed nothing.
    EXPECT_FALSE(logger.EnableCategoryByName("Net"));
    EXPECT_FALSE(logger.EnableCategoryByName("none"));
    EXPECT_EQ(logger.GetCategoryMask(), uint64_t{VLLog::NET});

    // Each of these stands for the full mask, both when enabling and when disabling.
    for (const char* everything : {"", "1", "all"}) {
        EXPECT_TRUE(logger.EnableCategoryByName(everything));
        EXPECT_EQ(logger.GetCategoryMask(), ~uint64_t{0});
        EXPECT_TRUE(logger.DisableCategoryByName(everything));
        EXPECT_TRUE(logger.AllCategoriesDisabled());
    }
    EXPECT_FALSE(logger.DisableCategoryByName("bogus"));

    EXPECT_TRUE(logger.EnableCategoryByName("all"));
    EXPECT_TRUE(logger.DisableCategoryByName("mempool"));
    EXPECT_FALSE(logger.CategoryEnabled(VLLog::MEMPOOL));
    // Clearing "mempool" touches one bit only; the category whose constant merely begins the same
    // way stays on.
    EXPECT_TRUE(logger.CategoryEnabled(VLLog::MEMPOOLREJ));
    for (const auto& entry : logger.CategoryList()) EXPECT_EQ(entry.active, entry.category != "mempool") << entry.category;
}

TEST(LoggingLevels, ShouldLogHonoursCategoryAndThresholds)
{
    VLLog::Logger logger;
    // Only these three can be chosen as thresholds. Warning and error have names for printing but
    // are refused as settings further down.
    EXPECT_EQ(logger.LevelNamesText(), "info, debug, trace");
    EXPECT_EQ(VLLog::Logger::LogLevelToStr(Level::WARNING), "warning");

    // Levels above debug pass whatever the categories.
    EXPECT_TRUE(logger.ShouldLog(VLLog::NET, Level::INFO));
    EXPECT_TRUE(logger.ShouldLog(VLLog::NET, Level::ERROR));
    EXPECT_FALSE(logger.ShouldLog(VLLog::NET, Level::DEBUG));

    logger.EnableCategory(VLLog::NET);
    EXPECT_TRUE(logger.ShouldLog(VLLog::NET, Level::DEBUG));
    EXPECT_FALSE(logger.ShouldLog(VLLog::NET, Level::TRACE)); // global default is debug

    // A category's own threshold applies to that category alone: TOR, enabled next, still follows
    // the global debug level and drops trace.
    EXPECT_TRUE(logger.SetCategoryLevelByName("net", "trace"));
    EXPECT_TRUE(logger.ShouldLog(VLLog::NET, Level::TRACE));
    logger.EnableCategory(VLLog::TOR);
    EXPECT_FALSE(logger.ShouldLog(VLLog::TOR, Level::TRACE));

    EXPECT_TRUE(logger.SetLevelByName("info"));
    // TOR is enabled but has no threshold of its own, so raising the global level to info silences
    // its debug lines.
    EXPECT_FALSE(logger.ShouldLog(VLLog::TOR, Level::DEBUG));
    EXPECT_TRUE(logger.ShouldLog(VLLog::NET, Level::DEBUG)); // its own threshold wins

    EXPECT_FALSE(logger.SetLevelByName("warning"));
    EXPECT_FALSE(logger.SetLevelByName("Trace"));
    EXPECT_FALSE(logger.SetCategoryLevelByName("net", "error"));
    // The category must match a full name, and "all" is not accepted here; the global threshold is
    // set through SetLevelByName.
    EXPECT_FALSE(logger.SetCategoryLevelByName("nett", "debug"));
    EXPECT_FALSE(logger.SetCategoryLevelByName("all", "debug"));
}

TEST(LoggingFormat, LineMatrix)
{
    // 2026-12-16T16:23:31.004567Z
    const auto when = std::chrono::system_clock::time_point{std::chrono::seconds{1797438211}} + 4567us;
    // The source is fixed, and so are the thread name and time given to the formatter below, so no
    // row depends on the clock or the running thread.
    const VLLog::SourceLocation src{"net/net.cpp", 42, "Connect"};
    struct Case {
        bool timestamps, micros, threads, sources, always;
        uint64_t category;
        Level level;
        std::string message;
        std::string expected;
    };
    // The first five values are the flags in the order they are declared. Parts appear as time,
    // thread, source, then category and level. An uncategorised INFO line shows no level, while a
    // categorised one hides only debug: NET at debug gives [net], at trace [net:trace]. The last
    // flag spells the level out in both cases. Microseconds have no effect without timestamps, and
    // a line feed is added only where the message lacks one.
    const std::vector<Case> cases{
        {false, false, false, false, false, LogFlags::ALL, Level::INFO, "hello\n", "hello\n"},
        {false, false, false, false, false, LogFlags::ALL, Level::INFO, "no newline", "no newline\n"},
        {false, false, false, false, false, LogFlags::ALL, Level::INFO, "", "\n"},
        {false, false, false, false, false, LogFlags::ALL, Level::WARNING, "w", "[warning] w\n"},
        {false, false, false, false, false, LogFlags::ALL, Level::ERROR, "e", "[error] e\n"},
        {false, false, false, false, true, LogFlags::ALL, Level::INFO, "i", "[info] i\n"},
        {false, false, false, false, false, VLLog::NET, Level::DEBUG, "d", "[net] d\n"},
        {false, false, false, false, false, VLLog::NET, Level::TRACE, "t", "[net:trace] t\n"},
        {false, false, false, false, false, VLLog::VALIDATION, Level::INFO, "i", "[validation:info] i\n"},
        {false, false, false, false, true, VLLog::NET, Level::DEBUG, "d", "[net:debug] d\n"},
        {true, false, false, false, false, LogFlags::ALL, Level::INFO, "x", "2026-12-16T16:23:31Z x\n"},
        {true, true, false, false, false, LogFlags::ALL, Level::INFO, "x", "2026-12-16T16:23:31.004567Z x\n"},
        {false, true, false, false, false, LogFlags::ALL, Level::INFO, "x", "x\n"},
        {false, false, true, false, false, LogFlags::ALL, Level::INFO, "x", "[msghand] x\n"},
        {false, false, false, true, false, LogFlags::ALL, Level::INFO, "x", "[net/net.cpp:42] [Connect] x\n"},
        {true, true, true, true, true, VLLog::NET, Level::DEBUG, "all parts\n",
         "2026-12-16T16:23:31.004567Z [msghand] [net/net.cpp:42] [Connect] [net:debug] all parts\n"},
        // Only the first line carries the prefix; the embedded line feed stays.
        {false, false, false, false, false, LogFlags::ALL, Level::ERROR, "two\nlines", "[error] two\nlines\n"},
    };
    for (const Case& c : cases) {
        VLLog::Logger logger;
        logger.m_with_timestamps = c.timestamps;
        logger.m_with_micros = c.micros;
        logger.m_with_thread_names = c.threads;
        logger.m_with_source_locations = c.sources;
        logger.m_always_category_level = c.always;
        std::string line = c.message;
        logger.FormatLogStrInPlace(line, c.category, c.level, src, "msghand", when);
        EXPECT_EQ(line, c.expected);
    }
}

TEST(LoggingFormat, TimestampDigits)
{
    VLLog::Logger logger;
    // Timestamps themselves are on by default, so only the precision is set.
    logger.m_with_micros = true;
    const VLLog::SourceLocation src{"f.cpp", 1, "f"};
    // Covers a leap day in a year divisible by 400, the largest fraction, which must not round up
    // into the next second, and the last second of 2099. Six digits are printed even when the
    // fraction is zero.
    const std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> cases{
        {std::chrono::system_clock::time_point{std::chrono::seconds{951827696}}, "2000-02-29T12:34:56.000000Z x\n"},
        {std::chrono::system_clock::time_point{std::chrono::seconds{0}} + 999999us, "1970-01-01T00:00:00.999999Z x\n"},
        {std::chrono::system_clock::time_point{std::chrono::seconds{4102444799}}, "2099-12-31T23:59:59.000000Z x\n"},
    };
    for (const auto& [when, expected] : cases) {
        std::string line = "x";
        logger.FormatLogStrInPlace(line, LogFlags::ALL, Level::INFO, src, "", when);
        EXPECT_EQ(line, expected);
    }
}

TEST(LoggingFormat, EscapesControlCharactersButKeepsLineFeedsAndUtf8)
{
    EXPECT_EQ(VLLog::LogEscapeMessage("plain text\n"), "plain text\n");
    // Tab is byte 9 and becomes \x09, carriage return \x0d. Escaping byte 0x1b turns a terminal
    // colour sequence into plain text, while the final line feed survives.
    EXPECT_EQ(VLLog::LogEscapeMessage("a\tb\rc\x01\x7f\x1b[0m\n"), "a\\x09b\\x0dc\\x01\\x7f\\x1b[0m\n");
    // The length 7 is passed explicitly because construction from a plain C string would stop at
    // the zero byte.
    EXPECT_EQ(VLLog::LogEscapeMessage(std::string("nul\0end", 7)), "nul\\x00end");
    // Bytes from 0x80 upwards pass unchanged, so the two-byte UTF-8 character stays intact.
    EXPECT_EQ(VLLog::LogEscapeMessage("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(LoggingFormat, FormatFailureIsLoggedNotThrown)
{
    // Two placeholders with one argument make the formatting fail. The result is expected to open
    // with the error marker and close with the raw format string; the reason between them is left
    // unchecked.
    const std::string bad = VLLog::detail::FormatLogMessage("%d and %d\n", 1);
    EXPECT_EQ(bad.rfind("Error \"", 0), 0u) << bad;
    const std::string suffix = "\" while formatting log message: %d and %d\n";
    // Guards the subtraction below, which would wrap around for a shorter string.
    ASSERT_GE(bad.size(), suffix.size());
    EXPECT_EQ(bad.substr(bad.size() - suffix.size()), suffix);
    EXPECT_EQ(VLLog::detail::FormatLogMessage("%s=%d", "a", 5), "a=5");
    // Through the process-wide logger, with arguments the format does not want.
    EXPECT_NO_THROW(LogInfo("%s %s %s\n", 1));
    EXPECT_NO_THROW(LogError("unterminated %", 2));
}

// Uses the shared logger, so the category's previous state is noted first and put back afterwards.
// The counter in `costly` shows whether an argument was evaluated at all, something a plain
// function call could not avoid.
TEST(LoggingMacros, DebugArgumentsAreEvaluatedOnlyWhenTheCategoryIsOn)
{
    VLLog::Logger& logger = LoggerInstance();
    const bool was_on = logger.CategoryEnabled(VLLog::RAND);
    logger.DisableCategory(VLLog::RAND);
    int calls = 0;
    const auto costly = [&] { ++calls; return 7; };
    LogDebug(VLLog::RAND, "%d\n", costly());
    LogTrace(VLLog::RAND, "%d\n", costly());
    EXPECT_EQ(calls, 0);
    logger.EnableCategory(VLLog::RAND);
    LogDebug(VLLog::RAND, "%d\n", costly());
    LogTrace(VLLog::RAND, "%d\n", costly()); // trace is below the default threshold
    // One call in total: the debug line evaluated its argument and the trace line, stopped by the
    // threshold, did not.
    EXPECT_EQ(calls, 1);
    if (!was_on) logger.DisableCategory(VLLog::RAND);

    const VLLog::SourceLocation here = HALMIRET_LOG_SOURCE;
    // The macro yields a path without its leading directories, so moving this test file changes
    // the expected text. TestBody is the method that the TEST macro generates.
    EXPECT_STREQ(here.m_file, "test/logging_tests.cpp");
    EXPECT_STREQ(here.m_function, "TestBody");
}

TEST_F(LoggerFileTest, EarlyLinesAreReplayedInOrder)
{
    Log("before 1", SRC_A);
    Log("before 2\n", SRC_B, true, Level::WARNING);
    // Nothing touches the disk before StartLogging; the two lines above exist only in memory.
    EXPECT_FALSE(fs::exists(m_logger.m_file_path));
    ASSERT_TRUE(m_logger.StartLogging());
    Log("after", SRC_A);
    EXPECT_EQ(FileLines(), (std::vector<std::string>{"before 1", "[warning] before 2", "after"}));
}

TEST_F(LoggerFileTest, StartLoggingFailsWhenTheFileCannotBeOpened)
{
    // The parent directory is not created on demand, so the open fails and StartLogging returns
    // false.
    m_logger.m_file_path = m_dir / "missing-dir" / "debug.log";
    EXPECT_FALSE(m_logger.StartLogging());
}

TEST_F(LoggerFileTest, EarlyBufferIsCappedAndTheLossReported)
{
    const std::string line(999, 'x'); // 1000 bytes with the newline
    // Whole lines that fit under the cap. The loop writes 250 more, which at 1000 bytes each gives
    // the 250000 bytes named in the report.
    const size_t kept = VLLog::MAX_EARLY_BUFFER_BYTES / 1000;
    for (size_t i = 0; i < kept + 250; ++i) Log(line, SRC_A, /*ratelimit=*/false);
    ASSERT_TRUE(m_logger.StartLogging());
    const auto lines = FileLines();
    // The extra line is the loss report, placed after the replayed ones. The lines are identical,
    // so the test does not show which of them were dropped.
    ASSERT_EQ(lines.size(), kept + 1);
    EXPECT_EQ(lines[kept - 1], line);
    EXPECT_NE(lines[kept].find("[warning] Early logging buffer full: 250 lines (250000 bytes)"), std::string::npos) << lines[kept];
}

TEST_F(LoggerFileTest, ReopenRequestSwitchesToAFreshFile)
{
    ASSERT_TRUE(m_logger.StartLogging());
    Log("one", SRC_A);
    const fs::path rotated = m_dir / "debug.log.1";
    // Renaming does not affect the open handle, so the next line still lands in the moved file.
    fs::rename(m_logger.m_file_path, rotated);
    Log("two", SRC_A); // still the moved file: no reopen requested
    // The flag is acted on by the next write, before its line goes out, so "three" is the first
    // line of the fresh file. The flag is then cleared.
    m_logger.m_reopen_file = true;
    Log("three", SRC_A);
    EXPECT_FALSE(m_logger.m_reopen_file);
    EXPECT_EQ(Lines(ReadAll(rotated)), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(FileLines(), (std::vector<std::string>{"three"}));

    // A reopen that fails keeps the current file.
    fs::rename(m_logger.m_file_path, rotated);
    fs::create_directory(m_logger.m_file_path); // the path is now a directory: fopen fails
    m_logger.m_reopen_file = true;
    Log("four", SRC_A);
    // The second rename replaced the earlier rotated file, so "one" and "two" are gone and "four"
    // follows "three" through the handle that was kept.
    EXPECT_EQ(Lines(ReadAll(rotated)), (std::vector<std::string>{"three", "four"}));
}

TEST_F(LoggerFileTest, RateLimiterSuppressesPerSourceAndSummarisesAtReset)
{
    std::function<void()> reset;
    std::chrono::seconds window{0};
    // The lambda takes the scheduler's place: Create hands it the reset function and the window at
    // once, and the test decides when the window ends. The budget is 100 bytes per source.
    auto limiter = VLLog::LogRateLimiter::Create(
        [&](std::function<void()> fn, std::chrono::seconds w) { reset = std::move(fn); window = w; }, 100, 3600s);
    ASSERT_TRUE(reset);
    EXPECT_EQ(window, 3600s);
    m_logger.SetRateLimiting(limiter);
    ASSERT_TRUE(m_logger.StartLogging());

    const std::string forty(40, 'a');
    Log(forty, SRC_A);                  // 40 of 100
    Log(forty, SRC_A);                  // 80
    Log(forty, SRC_A);                  // would exceed: suppression starts, one warning
    Log("x", SRC_A);                    // dropped although it would fit
    Log("from b", SRC_B);               // another source, written, marked
    Log("unlimited", SRC_A, false);     // not rate-limited lines are never dropped
    // Ends the window: the resume line for SRC_A is written during this call, before "after
    // reset".
    reset();
    Log("after reset", SRC_A);
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], forty);
    EXPECT_EQ(lines[1], forty);
    // The warning takes the place of the third line, which is itself dropped. While any source is
    // suppressed, lines from other sources and unlimited ones carry the [*] mark too.
    EXPECT_EQ(lines[2], "[*] [warning] Excessive logging from net/net.cpp:10 (Alpha): more than 100 bytes in the current "
                        "window of 3600s; dropping further lines from this source until the window resets");
    EXPECT_EQ(lines[3], "[*] from b");
    EXPECT_EQ(lines[4], "[*] unlimited");
    // The third line's 40 bytes plus the single "x" make the 41.
    EXPECT_EQ(lines[5], "Logging from net/net.cpp:10 (Alpha) resumes: 41 bytes were dropped in the last window of 3600s");
    EXPECT_EQ(lines[6], "after reset");

    // The same file and line reached through another copy of the literal shares the budget.
    const std::string file_copy = "net/net.cpp";
    const VLLog::SourceLocation same_as_a{file_copy.c_str(), 10, "Alpha"};
    // "after reset" already used 11 bytes of the new window, so 89 more reach exactly 100, which
    // is still allowed. The next byte starts suppression, and from then on even a request for 0
    // bytes is refused.
    EXPECT_EQ(limiter->Consume(same_as_a, 89), VLLog::LogRateLimiter::Status::UNSUPPRESSED); // 11 + 89
    EXPECT_EQ(limiter->Consume(SRC_A, 1), VLLog::LogRateLimiter::Status::NEWLY_SUPPRESSED);
    EXPECT_EQ(limiter->Consume(SRC_A, 0), VLLog::LogRateLimiter::Status::STILL_SUPPRESSED);
    EXPECT_TRUE(limiter->SuppressionsActive());

    // The scheduled reset outlives the limiter harmlessly.
    m_logger.SetRateLimiting(nullptr);
    // With the logger's share given up just before, this releases the limiter, so the callback
    // runs with nothing left to reset.
    limiter.reset();
    reset();
}

TEST_F(LoggerFileTest, ConcurrentWritersProduceWholeLines)
{
    std::function<void()> reset;
    // The budget is 1048576 bytes per source, and each writer sends 500 lines of 50 characters.
    // Nothing is suppressed, so no warning or mark disturbs the line count.
    m_logger.SetRateLimiting(VLLog::LogRateLimiter::Create(
        [&](std::function<void()> fn, std::chrono::seconds) { reset = std::move(fn); }, 1 << 20, 3600s));
    m_logger.m_with_thread_names = true;
    ASSERT_TRUE(m_logger.StartLogging());
    constexpr int THREADS{4}, LINES{500};
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            util::SetInternalThreadName("w" + std::to_string(t));
            // The thread index serves as the line number, which gives each writer a source of its
            // own.
            const VLLog::SourceLocation src{"x.cpp", t, "Writer"};
            for (int i = 0; i < LINES; ++i) Log(std::string(50, char('a' + t)), src);
        });
    }
    // Runs resets while the writers are busy. With no source suppressed they add no summary lines,
    // so the file holds exactly 4 * 500 lines.
    for (int i = 0; i < 50; ++i) reset();
    for (auto& w : writers) w.join();
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), size_t{THREADS * LINES});
    for (const std::string& line : lines) {
        // "[w0] " is 5 characters and the text 50. The character at index 5 is the first of the
        // text, and its distance from 'a' must match the number in the thread name, which proves
        // prefix and text come from the same writer.
        ASSERT_EQ(line.size(), 55u) << line;
        const char c = line[5];
        EXPECT_EQ(line, "[w" + std::to_string(c - 'a') + "] " + std::string(50, c));
    }
    m_logger.SetRateLimiting(nullptr);
}

TEST_F(LoggerFileTest, ShrinkKeepsTheRecentWholeLines)
{
    {
        std::ofstream out{m_logger.m_file_path, std::ios::binary};
        const std::string line(99, 'o');
        for (int i = 0; i < 115'000; ++i) out << line << '\n'; // 11.5 MB
        out << "last line\n";
    }
    m_logger.ShrinkDebugFile();
    const std::string kept = ReadAll(m_logger.m_file_path);
    EXPECT_LE(kept.size(), VLLog::RECENT_DEBUG_HISTORY_SIZE);
    // The cut moves forward to the start of a line. Lines are 100 bytes, so fewer than 100 bytes
    // of the allowed history are lost.
    EXPECT_GT(kept.size(), VLLog::RECENT_DEBUG_HISTORY_SIZE - 100);
    EXPECT_EQ(kept.substr(0, 100), std::string(99, 'o') + "\n");
    EXPECT_EQ(kept.substr(kept.size() - 10), "last line\n");
    // No temporary file may be left beside the log after shrinking.
    EXPECT_FALSE(fs::exists(m_dir / "debug.log.tmp"));

    // A file within the margin is left alone.
    m_logger.ShrinkDebugFile();
    EXPECT_EQ(ReadAll(m_logger.m_file_path), kept);
}

TEST(LoggingTimer, MessagesCarryPrefixAndElapsedTime)
{
    VLLog::Timer<std::chrono::milliseconds> ms_timer("snapshot", "writing", VLLog::COINDB);
    const std::string ms = ms_timer.LogMsg("step");
    // The first constructor argument becomes the prefix; the second does not appear at the start
    // of this message.
    EXPECT_EQ(ms.rfind("snapshot: step (", 0), 0u) << ms;
    EXPECT_EQ(ms.substr(ms.size() - 3), "ms)");
    VLLog::Timer<std::chrono::seconds> s_timer("anchors", "dumping", VLLog::ALL, /*msg_on_completion=*/false);
    const std::string s = s_timer.LogMsg("step");
    EXPECT_EQ(s.substr(s.size() - 2), "s)");
    // Seconds are printed with a fraction, and the check holds while the elapsed time stays below
    // a tenth of a second.
    EXPECT_NE(s.find(" (0.0"), std::string::npos) << s;
}

TEST(ThreadNames, InternalAndOperatingSystemNames)
{
    // A fresh thread starts with an empty internal name, and renaming it leaves the test runner's
    // own thread untouched.
    std::thread([] {
        EXPECT_EQ(util::ThreadGetInternalName(), "");
        util::RenameThread("scheduler-with-a-long-name");
        EXPECT_EQ(util::ThreadGetInternalName(), "scheduler-with-a-long-name");
        // Room for the 15 bytes and the terminating zero. The system name gets a "b-" prefix,
        // which leaves 13 characters of the given name, while the internal name stays whole.
        char os_name[16] = {};
        ::prctl(PR_GET_NAME, os_name, 0, 0, 0);
        EXPECT_STREQ(os_name, "b-scheduler-wit"); // the kernel keeps 15 bytes

        const std::string long_name(300, 'n');
        util::SetInternalThreadName(long_name);
        // The internal name has a limit of its own: 300 characters are cut to 127.
        EXPECT_EQ(util::ThreadGetInternalName(), long_name.substr(0, 127));
    }).join();
}
