/*
 * Feeds logging options through the argument parser into the process-wide logger and compares the
 * resulting categories, levels, output flags and error texts. The options are registered first,
 * then parsed, and only then applied by the SetLogging functions, which act on the parsed
 * ArgsManager. Because the logger is shared by the whole test process, tests that change it put
 * state back, either through LoggerStateGuard or by hand. The two start-up paths run in forked
 * children that report by exit code, and one of them also leaves a log file for the parent to
 * read.
 */
#include <common/args.h>
#include <common/init.h>
#include <init/common.h>
#include <test/util/tempdir.h>
#include <util/logging.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Builds an argv whose first element takes the program name's place. The pointers borrow from
// `list`, so they are valid only while the caller's strings live, which covers this one call.
bool ParseArgs(ArgsManager& args, const std::vector<std::string>& list, std::string& error)
{
    std::vector<const char*> argv{"halmiret-qt"};
    for (const auto& a : list) argv.push_back(a.c_str());
    return args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
}

/** Restores the process-wide logger's categories and global level after a test changed them. */
class LoggerStateGuard
{
public:
    // Only the category mask is recorded. Levels are not, so a test using this guard should expect
    // them to be at their defaults afterwards.
    LoggerStateGuard() : m_mask{LoggerInstance().GetCategoryMask()} {}
    ~LoggerStateGuard()
    {
        VLLog::Logger& logger = LoggerInstance();
        // EnableCategory adds bits to the mask, so without this clearing the categories a test
        // switched on would remain on beside the saved ones.
        logger.DisableCategory(VLLog::ALL);
        logger.EnableCategory(static_cast<VLLog::LogFlags>(m_mask));
        EXPECT_TRUE(logger.SetLevelByName(VLLog::Logger::LogLevelToStr(VLLog::DEFAULT_LOG_LEVEL)));
        // "net" is the one category whose own level the tests here change successfully. A test
        // that sets another category's level has to extend this list.
        EXPECT_TRUE(logger.SetCategoryLevelByName("net", VLLog::Logger::LogLevelToStr(VLLog::DEFAULT_LOG_LEVEL)));
    }

private:
    VLLog::CategoryMask m_mask;
};

} // namespace

// Each row gives the arguments, the expected error and the mask left behind. Values take effect in
// order: net, 0, tor leaves only TOR, and a bogus name ahead of "none" goes unreported. An error
// stops the processing but keeps what came before it, so net, bogus, tor leaves NET set and never
// reaches TOR.
TEST(LoggingSetup, DebugCategories)
{
    struct Case {
        std::vector<std::string> args;
        std::string error; // empty: success
        VLLog::CategoryMask enabled;
    };
    const VLLog::CategoryMask all = VLLog::ALL;
    const Case cases[] = {
        {{"-debug=net", "-debug=0", "-debug=tor"}, "", VLLog::TOR},
        {{"-debug=bogus", "-debug=none"}, "", VLLog::NONE},
        {{"-debug"}, "", all},
        {{"-debug=1", "-debugexclude=net"}, "", all & ~VLLog::CategoryMask{VLLog::NET}},
        {{"-debug=net", "-debugexclude=net"}, "", VLLog::NONE},
        {{"-nodebug"}, "", VLLog::NONE},
        {{"-debugexclude=bogus"}, "Unsupported logging category -debugexclude=bogus.", VLLog::NONE},
        {{"-debug=net", "-debug=bogus", "-debug=tor"}, "Unsupported logging category -debug=bogus.", VLLog::NET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Declared inside the loop so that state is restored after each row, also when an
        // assertion leaves the test early.
        LoggerStateGuard guard;
        // Starting from an empty mask makes the final comparison show what this row alone enabled.
        LoggerInstance().DisableCategory(VLLog::ALL);
        ArgsManager args;
        AddLoggingOptions(args);
        std::string error;
        // Parsing succeeds even for rows with unknown category names; those are refused later, by
        // SetLoggingCategories.
        ASSERT_TRUE(ParseArgs(args, c.args, error)) << error;
        const auto result = SetLoggingCategories(args);
        EXPECT_EQ(bool(result), c.error.empty());
        // A successful result yields an empty error text, so one comparison covers both outcomes.
        EXPECT_EQ(util::ErrorString(result).original, c.error);
        EXPECT_EQ(LoggerInstance().GetCategoryMask(), c.enabled);
    }
}

TEST(LoggingSetup, LogLevels)
{
    const std::string global = "Unsupported global logging level -loglevel=%s. Valid values: info, debug, trace.";
    struct Case {
        const char* value;
        std::string error;
    };
    // A bare word is read as a global level, and "warning" is refused because only info, debug and
    // trace are selectable. "qt:debug", with its colon after two characters, gets the global
    // message, while "bogus:debug" and "net:debug:x" get the category one. The category list is
    // taken from the logger, so these texts follow it when categories change.
    const Case cases[] = {
        {"net:trace", ""},
        {"trace", ""},
        {"info", ""},
        {"qt:debug", "Unsupported global logging level -loglevel=qt:debug. Valid values: info, debug, trace."},
        {"warning", "Unsupported global logging level -loglevel=warning. Valid values: info, debug, trace."},
        {"net:debug:x", "Unsupported category-specific logging level -loglevel=net:debug:x. Expected "
                        "-loglevel=<category>:<loglevel>. Valid categories: " + LoggerInstance().CategoryNamesText() +
                        ". Valid loglevels: info, debug, trace."},
        {"bogus:debug", "Unsupported category-specific logging level -loglevel=bogus:debug. Expected "
                        "-loglevel=<category>:<loglevel>. Valid categories: " + LoggerInstance().CategoryNamesText() +
                        ". Valid loglevels: info, debug, trace."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Rows such as "trace" and "info" really change the shared global level, so each one is
        // undone before the next.
        LoggerStateGuard guard;
        ArgsManager args;
        AddLoggingOptions(args);
        std::string error;
        ASSERT_TRUE(ParseArgs(args, {std::string{"-loglevel="} + c.value}, error)) << error;
        const auto result = SetLoggingLevel(args);
        EXPECT_EQ(bool(result), c.error.empty());
        EXPECT_EQ(util::ErrorString(result).original, c.error);
    }
    LoggerStateGuard guard;
    // A trace threshold has an effect only for an enabled category, so NET is switched on before
    // ShouldLog is asked.
    LoggerInstance().EnableCategory(VLLog::NET);
    ArgsManager args;
    AddLoggingOptions(args);
    std::string error;
    ASSERT_TRUE(ParseArgs(args, {"-loglevel=net:trace"}, error));
    ASSERT_TRUE(SetLoggingLevel(args));
    EXPECT_TRUE(LoggerInstance().ShouldLog(VLLog::NET, VLLog::Level::TRACE));
    EXPECT_FALSE(ParseArgs(args, {"-loglevel"}, error)); // a value is required
    // The negated form is refused at parsing too, so SetLoggingLevel never sees it.
    EXPECT_FALSE(ParseArgs(args, {"-nologlevel"}, error));
}

TEST(LoggingSetup, OptionsReachTheLogger)
{
    test::TempDir dir;
    ArgsManager args;
    AddLoggingOptions(args);
    // The log path is resolved against -datadir and the console default depends on -daemon, so the
    // parser has to know both.
    args.AddArg("-datadir", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    args.AddArg("-daemon", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    std::string error;
    ASSERT_TRUE(ParseArgs(args, {"-datadir=" + fs::PathToString(dir.path()), "-debuglogfile=logs/x.log",
                                 "-logthreadnames", "-logips", "-daemon"}, error));
    VLLog::Logger& logger = LoggerInstance();
    // LoggerStateGuard does not cover these output fields, so they are copied here and written
    // back at the end of the test.
    const bool to_file = logger.m_to_file, to_console = logger.m_to_console, threads = logger.m_with_thread_names;
    const fs::path file = logger.m_file_path;
    SetLoggingOptions(args);
    EXPECT_TRUE(logger.m_to_file);
    // A relative log file name is placed under the data directory. Only the path is checked;
    // StartLogging is not called here.
    EXPECT_EQ(logger.m_file_path, dir / "logs" / "x.log");
    EXPECT_FALSE(logger.m_to_console); // the default follows -daemon
    EXPECT_TRUE(logger.m_with_thread_names);
    EXPECT_TRUE(logger.m_with_timestamps);
    EXPECT_TRUE(g_log_ip_addresses);
    // A new parse replaces the earlier command line, so -logips is gone and the IP flag falls back
    // to false below.
    ASSERT_TRUE(ParseArgs(args, {"-datadir=" + fs::PathToString(dir.path()), "-nodebuglogfile"}, error));
    SetLoggingOptions(args);
    EXPECT_FALSE(logger.m_to_file);
    EXPECT_FALSE(g_log_ip_addresses);
    logger.m_to_file = to_file;
    logger.m_to_console = to_console;
    logger.m_with_thread_names = threads;
    logger.m_file_path = file;
}

// ---- The debug log after start-up, in a child process (the logger starts once per process) ----

namespace {

// Each marker is planted in one place by StartUpWithSecrets, and its prefix tells which layer
// leaked. A secret added there must be added here too, or the final search will not look for it.
constexpr const char* SECRETS[] = {"CONFSECRET1", "CONFSECRET2", "SETSECRET3", "SETSECRET4",
                                   "CLISECRET5",  "CLISECRET6",  "RWSECRET7"};

/** Start-up as the executable runs it, with secrets in every layer. Exits 0 on success. */
[[noreturn]] void StartUpWithSecrets(const fs::path& datadir)
{
    ArgsManager& args = g_args;
    AddLoggingOptions(args);
    SetupHelpArgs(args);
    for (const char* name : {"-datadir", "-conf", "-confrw", "-settings", "-regtest", "-dbcache"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
    // HIDE_VALUE is what makes the log print **** for these. -dbcache above lacks it, and its
    // values are expected in full.
    for (const char* name : {"-rpcpassword", "-rpcuser", "-rpcauth", "-torpassword"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE | ArgsManager::HIDE_VALUE, OptionsCategory::RPC_SERVER);
    }
    test::WriteTextFile(datadir / "halmiret.conf", "regtest=1\nrpcpassword=CONFSECRET1\n[regtest]\nrpcauth=CONFSECRET2\ndbcache=7\n");
    // The exit codes differ per step, so the parent's failure message tells which one went wrong:
    // 2 parsing, 3 configuration, 4 logging, 5 this directory.
    if (!fs::create_directory(datadir / "regtest")) std::exit(5);
    test::WriteTextFile(datadir / "regtest" / "settings.json",
                        R"({"torpassword": "SETSECRET3", "test.rpcpassword": "SETSECRET4", "dbcache": 8})");
    test::WriteTextFile(datadir / "regtest" / "halmiret_rw.conf", "rpcpassword=RWSECRET7\n");
    std::string error;
    // A negated option that also has a value triggers the double-negative warning. It is raised
    // before logging starts, so it reaches the file only through the early buffer.
    if (!ParseArgs(args, {"-datadir=" + fs::PathToString(datadir), "-rpcuser=CLISECRET5", "-norpcpassword=CLISECRET6",
                          "-printtoconsole=0", "-logtimestamps=0"},
                   error)) {
        std::exit(2);
    }
    if (common::InitConfig(args)) std::exit(3);
    // Must follow InitConfig: the config file selects regtest, and the log file is expected in
    // that network's directory.
    SetLoggingOptions(args);
    init::LogPackageVersion();
    if (!init::StartLogging(args)) std::exit(4);
    std::exit(0);
}

} // namespace

TEST(LoggingSetup, StartLoggingLinesAndNoSecrets)
{
    test::TempDir dir;
    // Forked at this point, so the child writes into the directory this test reads.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(StartUpWithSecrets(dir.path()), ::testing::ExitedWithCode(0), "");

    const std::string log = test::ReadTextFile(dir / "regtest" / "debug.log");
    const std::string net = fs::PathToString(dir / "regtest");
    EXPECT_THAT(log, HasSubstr("Halmiret version v29.6.1 (release build)\n"));
    EXPECT_THAT(log, HasSubstr("Startup time: "));
    EXPECT_THAT(log, HasSubstr("Default data directory "));
    EXPECT_THAT(log, HasSubstr("Using data directory " + net + "\n"));
    EXPECT_THAT(log, HasSubstr("Config file: " + fs::PathToString(dir / "halmiret.conf") + "\n"));
    EXPECT_THAT(log, HasSubstr("R/W Config file: " + net + "/halmiret_rw.conf\n"));
    EXPECT_THAT(log, HasSubstr("Config file arg: rpcpassword=****\n"));
    EXPECT_THAT(log, HasSubstr("Config file arg: [regtest] rpcauth=****\n"));
    // The number from the config file is text and appears quoted, whereas the JSON number 8 below
    // appears bare.
    EXPECT_THAT(log, HasSubstr("Config file arg: [regtest] dbcache=\"7\"\n"));
    EXPECT_THAT(log, HasSubstr("Setting file arg: torpassword = ****\n"));
    EXPECT_THAT(log, HasSubstr("Setting file arg: test.rpcpassword = ****\n"));
    EXPECT_THAT(log, HasSubstr("Setting file arg: dbcache = 8\n"));
    EXPECT_THAT(log, HasSubstr("R/W config file arg: rpcpassword=****\n"));
    EXPECT_THAT(log, HasSubstr("Command-line arg: rpcuser=****\n"));
    EXPECT_THAT(log, HasSubstr("Parsed potentially confusing double-negative -rpcpassword=****\n"));
    // Catches a secret that leaks in some line the expectations above do not foresee.
    for (const char* secret : SECRETS) EXPECT_THAT(log, Not(HasSubstr(secret)));
}

namespace {
// The "missing" directory is never created, so opening the log must fail. Exit code 0 means the
// exact message was reported, 4 that logging started after all, and 5 that the text differed.
[[noreturn]] void StartLoggingWithUnwritableFile(const fs::path& datadir)
{
    ArgsManager args;
    AddLoggingOptions(args);
    args.AddArg("-datadir", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    std::string error;
    const std::string file = fs::PathToString(datadir / "missing" / "debug.log");
    if (!ParseArgs(args, {"-datadir=" + fs::PathToString(datadir), "-debuglogfile=" + file, "-printtoconsole=0"}, error)) std::exit(2);
    if (common::InitConfig(args)) std::exit(3);
    SetLoggingOptions(args);
    std::string reported;
    // The handler writes to a local by reference, which works because the process exits from this
    // same function.
    init::SetInitMessageHandlers([&](const bilingual_str& m) { reported = m.original; }, nullptr);
    if (init::StartLogging(args)) std::exit(4);
    std::exit(reported == "Could not open debug log file " + file ? 0 : 5);
}
} // namespace

// What the child stores in memory is invisible to the parent, so the exit code carries the whole
// verdict.
TEST(LoggingSetup, UnopenableLogFileIsAnInitError)
{
    test::TempDir dir;
    // Forked at this point, so the child writes into the directory this test reads.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(StartLoggingWithUnwritableFile(dir.path()), ::testing::ExitedWithCode(0), "");
}
