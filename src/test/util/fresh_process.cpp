/*
 * Runs one test case in a child made by fork and exec, passing its settings as environment
 * variables and turning the way it ended into one int.
 */
#include <test/util/fresh_process.h>

#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

namespace test {

pid_t StartFreshProcess(const std::string& test_name, const ChildEnvironment& env)
{
    // Made before the fork: the child only sets, starts and ends.
    std::string filter = "--gtest_filter=" + test_name;
    std::string name = "test_halmiret";
    const pid_t pid = fork();
    if (pid != 0) return pid;
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    char* argv[] = {name.data(), filter.data(), nullptr};
    // /proc/self/exe names the running binary itself, so no path has to be known.
    execv("/proc/self/exe", argv);
    // Reached only if execv fails; _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(2);
}

int RunInFreshProcess(const std::string& test_name, const ChildEnvironment& env)
{
    const pid_t pid = StartFreshProcess(test_name, env);
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace test
