#include <util/check.h>

#include <config/halmiret-config.h>
#include <util/clientversion.h>

#include <cstdio>
#include <cstdlib>
#include <string>

NonFatalCheckError::NonFatalCheckError(std::string_view msg, std::string_view file, int line, std::string_view func)
    : std::runtime_error{FormatInternalBugMessage(msg, file, line, func)}
{
}

std::string FormatInternalBugMessage(std::string_view msg, std::string_view file, int line, std::string_view func)
{
    std::string out{"Internal bug detected: "};
    out.append(msg).append("\n").append(file).append(":").append(std::to_string(line));
    out.append(" (").append(func).append(")\n");
    out.append(PACKAGE_NAME).append(" ").append(FullVersionString()).append("\n");
    out.append("Please report this issue here: ").append(PACKAGE_BUGREPORT).append("\n");
    return out;
}

void ReportAssertionFailure(std::string_view file, int line, std::string_view func, std::string_view assertion)
{
    if (util::detail::AssertionFailuresThrow()) {
        throw NonFatalCheckError(assertion, file, line, func);
    }
    // One write of the whole line, so concurrent failures do not interleave their text.
    std::string text;
    text.append(file).append(":").append(std::to_string(line)).append(" ").append(func);
    text.append(": Assertion `").append(assertion).append("' failed.\n");
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

void NonFatalCheckBool(bool condition, const char* file, int line, const char* func, const char* expr)
{
    if (!condition) throw NonFatalCheckError(expr, file, line, func);
}

namespace util::detail {
// Weak so that the test harness's strong definition replaces it at link time; no production
// binary contains such a definition, so there the answer cannot be changed.
[[gnu::weak]] bool AssertionFailuresThrow() noexcept { return false; }
} // namespace util::detail
