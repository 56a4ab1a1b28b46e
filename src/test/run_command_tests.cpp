// External commands: the JSON answer, the exact errors, and children whose output or input
// exceeds a pipe buffer (the case that deadlocks a write-then-wait-then-read design).

#include <util/fs.h>
#include <util/random.h>
#include <util/run_command.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

class RunCommandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("halmiret_run_command_" + std::to_string(FastRandomContext{}.rand64()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    /** Writes an executable /bin/sh script and returns its path. */
    std::string Script(const std::string& name, const std::string& body, fs::perms perms = fs::perms::owner_all)
    {
        const fs::path p = m_dir / name;
        std::ofstream{p} << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, perms);
        return fs::PathToString(p);
    }

    static std::string ErrorOf(const std::function<void()>& fn)
    {
        try {
            fn();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no exception)";
    }

    fs::path m_dir;
};

} // namespace

TEST_F(RunCommandTest, EmptyCommandRunsNothing)
{
    EXPECT_TRUE(RunCommandParseJSON("").IsNull());
    EXPECT_TRUE(RunCommandParseJSON(" \t ").IsNull());
}

TEST_F(RunCommandTest, SplitsAtBlanksPassesInputAndParsesTheFirstLine)
{
    const std::string args = Script("args", R"(printf '{"n":%d,"a":"%s","b":"%s","c":"%s"}\nnot json\n' $# "$1" "$2" "$3")");
    const UniValue v = RunExternalCommandJson(args + " one  two\tthree");
    EXPECT_EQ(v.Serialize(), R"({"n":3,"a":"one","b":"two","c":"three"})");

    const std::string echo_in = Script("echo_in", R"(read line; printf '["%s"]\n' "$line")");
    EXPECT_EQ(RunCommandParseJSON(echo_in, "hello signer\n").Serialize(), R"(["hello signer"])");
}

TEST_F(RunCommandTest, ProgramWithoutSlashIsFoundInPath)
{
    Script("halmiret-test-signer", R"(echo '{"found":true}')");
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    setenv("PATH", ("/nonexistent-dir::" + fs::PathToString(m_dir) + ":" + saved).c_str(), 1);
    const UniValue v = RunCommandParseJSON("halmiret-test-signer");
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(v.Serialize(), R"({"found":true})");
}

TEST_F(RunCommandTest, LargeOutputOnBothStreamsWhileReadingLargeInput)
{
    // The writers run while the input is still being read; a parent that wrote all input before
    // reading, or read stdout before stderr, would stall with the child.
    const std::string big = Script("big", R"(
echo '{"ok":true}'
head -c 1048576 /dev/zero >&2 &
head -c 2097152 /dev/zero | tr '\000' a &
n=$(wc -c)
wait
[ "$n" -eq 2097152 ] || exit 3)");
    const std::string input(2 * 1024 * 1024, 'i');
    EXPECT_EQ(RunCommandParseJSON(big, input).Serialize(), R"({"ok":true})");
}

TEST_F(RunCommandTest, Failures)
{
    const std::string fails = Script("fails", "echo 'first problem' >&2; echo 'second problem' >&2; exit 3");
    EXPECT_EQ(ErrorOf([&] { RunCommandParseJSON(fails + " x"); }),
              "RunCommandParseJSON error: process(" + fails + " x) returned 3: first problem\n");

    const std::string killed = Script("killed", "kill -9 $$");
    EXPECT_EQ(ErrorOf([&] { RunCommandParseJSON(killed); }), "RunCommandParseJSON error: process(" + killed + ") returned 9: \n");

    EXPECT_EQ(ErrorOf([&] { RunCommandParseJSON(fs::PathToString(m_dir / "missing")); }), "execve failed: No such file or directory");
    const std::string not_exec = Script("not_exec", "echo '{}'", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ErrorOf([&] { RunCommandParseJSON(not_exec); }), "execve failed: Permission denied");

    const std::string prose = Script("prose", "echo 'hello there'; echo '{}'");
    EXPECT_EQ(ErrorOf([&] { RunCommandParseJSON(prose); }), "Unable to parse JSON: hello there");
    const std::string silent = Script("silent", "exit 0");
    EXPECT_EQ(ErrorOf([&] { RunCommandParseJSON(silent); }), "Unable to parse JSON: ");
}

TEST_F(RunCommandTest, UnreadInputIsAnErrorNotADeath)
{
    // The child closes its input at once: more than a pipe buffer can never be written, and the
    // write must fail with EPIPE rather than raise SIGPIPE in this process.
    const std::string deaf = Script("deaf", "exec 0<&-; echo '{}'");
    EXPECT_EQ(ErrorOf([&] { RunCommandParseJSON(deaf, std::string(1 << 20, 'x')); }),
              "RunCommandParseJSON error: could not write standard input of process(" + deaf + "): Broken pipe");
    // A failing exit status is the more useful report and wins.
    const std::string deaf_fails = Script("deaf_fails", "exec 0<&-; exit 4");
    EXPECT_EQ(ErrorOf([&] { RunCommandParseJSON(deaf_fails, std::string(1 << 20, 'x')); }),
              "RunCommandParseJSON error: process(" + deaf_fails + ") returned 4: \n");
}

TEST_F(RunCommandTest, OutputIsCappedAndTheChildKilled)
{
    const std::string flood = Script("flood", "echo '{}'; exec head -c 80000000 /dev/zero");
    EXPECT_EQ(ErrorOf([&] { RunCommandParseJSON(flood); }),
              "RunCommandParseJSON error: process(" + flood + ") wrote more than 67108864 bytes to standard output");
    // An endless writer ends too.
    const std::string endless = Script("endless", "echo '{}'; exec cat /dev/zero >&2");
    EXPECT_EQ(ErrorOf([&] { RunCommandParseJSON(endless); }),
              "RunCommandParseJSON error: process(" + endless + ") wrote more than 67108864 bytes to standard error");
}

TEST_F(RunCommandTest, ChildInheritsNoOtherDescriptors)
{
    const int fd = open(fs::PathToString(m_dir).c_str(), O_RDONLY); // deliberately not close-on-exec
    ASSERT_GE(fd, 0);
    const std::string probe = Script("probe", "[ -e /proc/$$/fd/$1 ] && echo true || echo false");
    EXPECT_FALSE(RunCommandParseJSON(probe + " " + std::to_string(fd)).AsBool());
    EXPECT_TRUE(RunCommandParseJSON(probe + " 1").AsBool());
    close(fd);
}
