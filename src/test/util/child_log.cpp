#include <test/util/child_log.h>

#include <test/util/tempdir.h>
#include <util/logging.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

void StartChildLogger(const fs::path& path)
{
    // The parent's logger may be buffering, or started towards another file or none: the lines
    // reach `path` in every case through standard output, and through the file where one is open.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) _exit(3);
    std::fflush(stdout);
    if (dup2(fd, STDOUT_FILENO) < 0) _exit(3);
    close(fd);
    VLLog::Logger& logger = LoggerInstance();
    logger.m_to_console = true;
    logger.m_to_file = true;
    logger.m_reopen_file = true;
    logger.m_file_path = path;
    logger.m_with_timestamps = false;
    logger.m_with_thread_names = false;
    logger.m_with_source_locations = false;
    logger.m_always_category_level = false;
    logger.SetRateLimiting(nullptr);
    (void)logger.SetLevelByName("debug"); // a known level name
    logger.EnableCategory(VLLog::NET);
    logger.EnableCategory(VLLog::PROXY);
    if (!logger.StartLogging()) _exit(3);
    // Lines the parent had buffered are not this child's.
    if (truncate(path.c_str(), 0) != 0) _exit(3);
}

void ChildChecks::operator()(bool cond, const std::string& what)
{
    if (cond) return;
    ok = false;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    // Standard output goes to the child's log, which the parent reports.
    std::printf("check failed: %s\n", what.c_str());
    std::fflush(stdout);
}

bool Contains(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

bool ChildEnd::Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool ChildEnd::KilledBy(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

ChildEnd RunForStatus(const fs::path& dir, const std::function<bool()>& fn, const std::function<void()>& in_parent)
{
    const fs::path log_path = dir / "child.log";
    const pid_t pid = fork();
    if (pid == 0) {
        StartChildLogger(log_path);
        // An exception must not carry the child back into the test runner, which would run the
        // remaining tests a second time in it.
        try {
            _exit(fn() ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
    }
    if (in_parent) in_parent();
    ChildEnd end;
    EXPECT_EQ(waitpid(pid, &end.status, 0), pid);
    end.log = ReadTextFile(log_path);
    return end;
}

ChildOutcome RunInChild(const fs::path& dir, const std::function<bool()>& fn, const std::function<void()>& in_parent)
{
    const ChildEnd end = RunForStatus(dir, fn, in_parent);
    EXPECT_TRUE(WIFEXITED(end.status));
    EXPECT_NE(WEXITSTATUS(end.status), 3) << "the child could not start its logger";
    return ChildOutcome{.success = end.Exited(0), .log = end.log};
}

} // namespace test
