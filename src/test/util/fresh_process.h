#ifndef HALMIRET_TEST_UTIL_FRESH_PROCESS_H
#define HALMIRET_TEST_UTIL_FRESH_PROCESS_H

// Runs one case of this test binary in a fresh process: the binary started again with only that
// case picked, not a bare fork, whose child would inherit every thread of this process (LevelDB's
// background thread among them) as a dead copy. The case learns its folder and task from the
// environment given here, and skips itself when started without it.

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace test {

using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

/** Starts the case `test_name` (Suite.Case) of this binary in a fresh process with `env` added to
 *  its environment: the child's pid, or -1 when it could not be forked. A child that cannot start
 *  the binary ends with status 2. */
pid_t StartFreshProcess(const std::string& test_name, const ChildEnvironment& env);

/** StartFreshProcess, then waits for the child: its exit status, or -1 when it could not be
 *  started or did not end by exiting (a signal). */
int RunInFreshProcess(const std::string& test_name, const ChildEnvironment& env);

} // namespace test

#endif // HALMIRET_TEST_UTIL_FRESH_PROCESS_H
