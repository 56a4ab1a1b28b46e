#ifndef HALMIRET_UTIL_CHECK_H
#define HALMIRET_UTIL_CHECK_H

// Internal consistency checks.
//
// Two kinds exist. A fatal check (`Assert`, `Assume`, and every assertion of the code base through
// `ReportAssertionFailure`) guards an invariant whose violation means memory or state can no
// longer be trusted: it prints one line naming the file, line, function and expression to standard
// error and aborts. A non-fatal check (`CHECK_NONFATAL`, `NonFatalCheckBool`,
// `NONFATAL_UNREACHABLE`) guards a bug that only spoils the current request: it throws
// `NonFatalCheckError`, whose text asks the user to report the bug, and callers such as the RPC
// layer turn it into an error reply.
//
// Checks are never compiled out, whatever the build type: a release node must not run on with a
// broken invariant. All functions here are thread-safe.
//
// Test binaries may make fatal checks throw `NonFatalCheckError` instead of aborting, with
// `AssertionsThrowForTesting`. Only the test harness defines that class, so code outside a test
// binary that tries to use it does not link: no option or environment variable of a production
// binary can make a broken invariant survivable.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

/** The exception of a failed non-fatal check. what() is FormatInternalBugMessage(msg, ...). */
class NonFatalCheckError : public std::runtime_error
{
public:
    NonFatalCheckError(std::string_view msg, std::string_view file, int line, std::string_view func);
};

/**
 * "Internal bug detected: <msg>\n<file>:<line> (<func>)\n<package> <version>\n"
 * "Please report this issue here: <bug-report address>\n".
 */
std::string FormatInternalBugMessage(std::string_view msg, std::string_view file, int line, std::string_view func);

/**
 * Prints "<file>:<line> <func>: Assertion `<assertion>' failed.\n" to standard error and aborts.
 * Under AssertionsThrowForTesting it throws NonFatalCheckError(assertion, file, line, func) instead.
 */
[[noreturn]] void ReportAssertionFailure(std::string_view file, int line, std::string_view func, std::string_view assertion);

/** Throws NonFatalCheckError(expr, file, line, func) unless `condition` holds. */
void NonFatalCheckBool(bool condition, const char* file, int line, const char* func, const char* expr);

/**
 * Test binaries only: while at least one instance exists (in any thread), failed fatal checks
 * throw NonFatalCheckError instead of aborting, so a test can show that an invariant is guarded.
 * Defined by the test harness and nowhere else.
 */
class AssertionsThrowForTesting
{
public:
    AssertionsThrowForTesting();
    ~AssertionsThrowForTesting();
    AssertionsThrowForTesting(const AssertionsThrowForTesting&) = delete;
    AssertionsThrowForTesting& operator=(const AssertionsThrowForTesting&) = delete;
};

namespace util::detail {
// Overridden by the test harness's definition; the library's own answer is always false.
bool AssertionFailuresThrow() noexcept;

template <typename T>
constexpr T&& CheckNonFatal(T&& value, const char* file, int line, const char* func, const char* expr)
{
    if (!value) throw NonFatalCheckError(expr, file, line, func);
    return std::forward<T>(value);
}

template <typename T>
constexpr T&& CheckFatal(T&& value, const char* file, int line, const char* func, const char* expr)
{
    if (!value) ReportAssertionFailure(file, line, func, expr);
    return std::forward<T>(value);
}
} // namespace util::detail

/**
 * Non-fatal check of a condition or a pointer: throws NonFatalCheckError naming the expression
 * when it is false or null; otherwise yields the value itself, so `CHECK_NONFATAL(p)->member`
 * works.
 */
#define CHECK_NONFATAL(condition) \
    ::util::detail::CheckNonFatal(condition, __FILE__, __LINE__, __func__, #condition)

/** Marks a branch that no input can reach; reaching it throws NonFatalCheckError. */
#define NONFATAL_UNREACHABLE() \
    throw NonFatalCheckError("Unreachable code reached (non-fatal)", __FILE__, __LINE__, __func__)

/** Fatal check that yields its argument: `auto& x = *Assert(ptr);`. */
#define Assert(...) HALMIRET_PICK_ASSERT(__VA_ARGS__, HALMIRET_ASSERT_OTHER, HALMIRET_ASSERT_OTHER, \
                                         HALMIRET_ASSERT_OTHER, HALMIRET_ASSERT_OTHER, HALMIRET_ASSERT_OTHER, \
                                         HALMIRET_ASSERT_OTHER, HALMIRET_ASSERT_OTHER, HALMIRET_ASSERT_ONE, )(__VA_ARGS__)
// Only the one-argument form is ours. Other arities are left as a plain call to a function named
// Assert (the preprocessor does not expand a macro's own name again), because GoogleMock has such
// functions and a header order must not break them.
#define HALMIRET_PICK_ASSERT(_1, _2, _3, _4, _5, _6, _7, _8, NAME, ...) NAME
#define HALMIRET_ASSERT_ONE(val) ::util::detail::CheckFatal(val, __FILE__, __LINE__, __func__, #val)
#define HALMIRET_ASSERT_OTHER(...) Assert(__VA_ARGS__)

/**
 * A documented assumption. Checked exactly like Assert in every build: an assumption that does
 * not hold is a bug, and carrying on past it in production is what the check exists to prevent.
 */
#define Assume(val) ::util::detail::CheckFatal(val, __FILE__, __LINE__, __func__, #val)

#endif
