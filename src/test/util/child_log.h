#ifndef HALMIRET_TEST_UTIL_CHILD_LOG_H
#define HALMIRET_TEST_UTIL_CHILD_LOG_H

// Runs a piece of a test in a forked child whose process-wide logger writes to a file, so a test
// can check the exact lines code logs without starting this process's own logger (which can be
// started only once, and which other tests expect to find unstarted). Fork only while this
// process runs no thread of its own that the child would need. Not thread-safe.

#include <util/fs.h>

#include <functional>
#include <string>

namespace test {

struct ChildOutcome {
    bool success{false}; //!< the child's function returned true
    std::string log;     //!< the child's log, without timestamps
};

/** In a child: sends the logger's lines (and standard output) to `path`, plain (no timestamps,
 *  thread names or rate limit), with the "net" and "proxy" debug categories on; the file starts
 *  empty. A line may appear in it twice, so match by substring. Ends the child with status 3 when that fails. */
void StartChildLogger(const fs::path& path);

/** Collects the checks of a child's function, which cannot use the test framework's assertions:
 *  a failed check is written to standard error and to the child's log, and `ok` turns false. */
struct ChildChecks {
    bool ok{true};
    void operator()(bool cond, const std::string& what);
};

/** Whether `log` holds `text` anywhere. */
bool Contains(const std::string& log, const std::string& text);

/** Runs `fn` in a child that logs to `dir`/child.log; returns its result and its log. An
 *  exception out of `fn` counts as false. The caller must run no other thread when it calls
 *  this: a child forked beside a running thread can inherit a lock that thread held (the
 *  allocator's) and wait for it for ever. A thread that must serve the child is started by
 *  `in_parent`, which runs in the parent right after the fork. */
ChildOutcome RunInChild(const fs::path& dir, const std::function<bool()>& fn,
                        const std::function<void()>& in_parent = {});

/** How a child ended, and what it logged. */
struct ChildEnd {
    int status{0}; //!< as waitpid reports it
    std::string log;
    bool Exited(int code) const;
    bool KilledBy(int signal) const;
};

/** As RunInChild, for a child that may also end otherwise than by returning: it exits 0 when
 *  `fn` returns true, 1 when not, 2 on an exception, 3 when its logger cannot start, or dies by
 *  a signal; the caller judges the status. */
ChildEnd RunForStatus(const fs::path& dir, const std::function<bool()>& fn,
                      const std::function<void()>& in_parent = {});

} // namespace test

#endif
