/*
 * Checks process helpers against the real system: quoted text goes through /bin/sh, core counts
 * are compared with the kernel's affinity mask, and process setup is judged by the file modes and
 * the locale that result. Helpers that do not return run in death-test children and report by exit
 * code, where a nonzero value tells which step went wrong. The logging test also reads what its
 * child left on disk.
 */
#include <common/system.h>
#include <common/url.h>
#include <test/util/tempdir.h>
#include <util/logging.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <locale>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/stat.h>

using ::testing::HasSubstr;

namespace {

/** Standard output of `command` run by /bin/sh. */
std::string ShellOutput(const std::string& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "<popen failed>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

} // namespace

TEST(Shell, QuoteForShellExamples)
{
    EXPECT_EQ(QuoteForShell(""), "''");
    // A single quote cannot be escaped inside single quotes, so the word is closed, the quote is
    // added in double quotes, and the word is opened again.
    EXPECT_EQ(QuoteForShell("it's"), "'it'\"'\"'s'");
    EXPECT_EQ(QuoteForShell("$(rm -rf /)"), "'$(rm -rf /)'");
}

TEST(Shell, QuotedTextReachesTheCommandUnchanged)
{
    // Whatever a wallet name or alert text holds, the shell must see it as one literal word.
    std::mt19937 rng{20261216};
    std::uniform_int_distribution<int> length(0, 40);
    // Starts at 1 because the command travels as a C string, which a zero byte would end early.
    std::uniform_int_distribution<int> byte(1, 255);
    const std::string specials = "'\"\\$`!*?[]{}();&|<>~# \t\n%";
    for (int i = 0; i < 200; ++i) {
        std::string text;
        const int n = length(rng);
        for (int j = 0; j < n; ++j) {
            // Half the characters from the ones the shell treats specially.
            text += (rng() & 1) ? specials[rng() % specials.size()] : static_cast<char>(byte(rng));
        }
        // The text is an argument of printf and not its format, so a percent sign or backslash in
        // it is printed as it stands.
        ASSERT_EQ(ShellOutput("printf %s " + QuoteForShell(text)), text) << ::testing::PrintToString(text);
    }
}

TEST(Url, DecodeUrlComponent)
{
    // An escape needs two hex digits; otherwise the percent sign is kept and decoding goes on with
    // the next character, so "%%41" keeps its first sign and turns the rest into A. "%00" yields a
    // zero byte, hence the result built with an explicit length.
    const std::pair<std::string, std::string> cases[] = {
        {"%41", "A"}, {"%4", "%4"}, {"%", "%"}, {"a%", "a%"}, {"%4g1", "%4g1"}, {"%%41", "%A"},
        {"a%2fb", "a/b"}, {"a%2Fb", "a/b"}, {"%2B", "+"}, {"a+b", "a+b"}, {"%-1", "%-1"},
        {"%00x", std::string("\0x", 2)}, {"", ""}, {"%e2%82%ac", "\xe2\x82\xac"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(DecodeUrlComponent(in), out) << in;
}

TEST(MachineFacts, StableAnswers)
{
    const auto memory = TotalPhysicalMemory();
    ASSERT_TRUE(memory);
    EXPECT_GT(*memory, 0u);
    EXPECT_EQ(TotalPhysicalMemory(), memory);
    EXPECT_GE(HardwareThreadCount(), 0);
    EXPECT_TRUE(SetupSocketLibrary());
}

TEST(MachineFacts, ThreadCountIsTheCoresTheProcessMayUse)
{
    // A node started under taskset or in a container counts the cores it was given.
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) cpus.push_back(cpu);
    }
    // With three or more cores both narrowed sets are smaller than the full one, so a count that
    // ignored the mask could not pass.
    if (cpus.size() < 3) GTEST_SKIP() << "needs three cores to narrow the set";
    EXPECT_EQ(HardwareThreadCount(), static_cast<int>(cpus.size()));
    for (const size_t count : {size_t{1}, size_t{2}}) {
        cpu_set_t narrowed;
        CPU_ZERO(&narrowed);
        // Cores come from the saved list because the process may lack core 0: with 4, 5 and 6
        // allowed, the second round sets 4 and 5.
        for (size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &narrowed);
        ASSERT_EQ(::sched_setaffinity(0, sizeof(narrowed), &narrowed), 0);
        EXPECT_EQ(HardwareThreadCount(), static_cast<int>(count));
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(before), &before), 0);
}

// ---- In child processes: the environment, the file-creation mask and the logger are process-wide.

namespace {

[[noreturn]] void RunFailingCommandWithLog(const fs::path& dir)
{
    VLLog::Logger& logger = LoggerInstance();
    logger.m_to_file = true;
    logger.m_to_console = false;
    logger.m_file_path = dir / "debug.log";
    if (!logger.StartLogging()) std::exit(2);
    runCommand("");
    // The blank in the file name makes the quoting matter: unquoted, touch would get two names.
    runCommand("touch " + QuoteForShell(fs::PathToString(dir / "ran it")));
    // The wait status holds the exit code in its second byte, so exit code 1 is logged as 1 * 256
    // = 256.
    runCommand("exit 1");
    std::exit(0);
}

[[noreturn]] void CreateFilesAfterSetup(const fs::path& dir)
{
    SetupProcessEnvironment();
    test::WriteTextFile(dir / "file", "x");
    fs::create_directory(dir / "subdir");
    struct stat file_st, dir_st;
    if (::stat((dir / "file").c_str(), &file_st) != 0 || ::stat((dir / "subdir").c_str(), &dir_st) != 0) std::exit(2);
    // The 0777 mask drops the file type bits. Neither group nor others may have any access, and
    // only the directory has the execute bit.
    std::exit(((file_st.st_mode & 0777) == 0600 && (dir_st.st_mode & 0777) == 0700) ? 0 : 3);
}

[[noreturn]] void LocaleFallback()
{
    // These variables take precedence over LANG, so one left set could hide the bogus name.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_COLLATE", "LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "LANGUAGE"}) {
        ::unsetenv(name);
    }
    ::setenv("LANG", "xx_NOWHERE.bogus", 1);
    bool refused = false;
    try {
        std::locale("");
    } catch (const std::runtime_error&) {
        refused = true;
    }
    if (!refused) std::exit(2); // the bogus locale must be one the library refuses
    SetupProcessEnvironment();
    const char* lc_all = std::getenv("LC_ALL");
    if (!lc_all || std::string{lc_all} != "C.UTF-8") std::exit(3);
    try {
        std::locale("");
    } catch (const std::runtime_error&) {
        std::exit(4);
    }
    std::exit(0);
}

} // namespace

TEST(ProcessEnvironment, RunCommandLogsTheWaitStatus)
{
    test::TempDir dir;
    // The fast style forks at the EXPECT_EXIT, so the child works in the directory made above; the
    // threadsafe style would run the test body again from its start.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(RunFailingCommandWithLog(dir.path()), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::exists(dir / "ran it"));
    const std::string log = test::ReadTextFile(dir / "debug.log");
    EXPECT_THAT(log, HasSubstr("runCommand error: system(exit 1) returned 256\n"));
    EXPECT_EQ(log.find("system()"), std::string::npos); // the empty command started nothing
}

TEST(ProcessEnvironment, FilesArePrivateAfterSetup)
{
    test::TempDir dir;
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(CreateFilesAfterSetup(dir.path()), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessEnvironment, BogusLocaleFallsBackToCUtf8)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(LocaleFallback(), ::testing::ExitedWithCode(0), "");
}
