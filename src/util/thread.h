#ifndef HALMIRET_UTIL_THREAD_H
#define HALMIRET_UTIL_THREAD_H

// Bodies of the node's long-lived threads, and the report of an exception that escapes one.
// Thread-safe; the report goes to the debug log and to standard error.

#include <exception>
#include <functional>
#include <string_view>

namespace util {

/**
 * Runs `thread_func` on the calling thread after naming it `thread_name` (util::RenameThread),
 * between the info lines "<name> thread start" and "<name> thread exit". An exception that
 * escapes is reported with PrintExceptionContinue and rethrown, so a dying thread is never
 * silent. Use it as the body: std::thread(&util::RunNamedThread, "scheduler", fn).
 */
void RunNamedThread(std::string_view thread_name, const std::function<void()>& thread_func);

} // namespace util

/**
 * Reports an exception and returns. `pex` is the caught std::exception, or null for a thrown
 * value of another type; `thread_name` says where it was caught. The report (type, what(),
 * place) is written to the debug log at error level and to standard error, between lines of
 * asterisks.
 */
void PrintExceptionContinue(const std::exception* pex, std::string_view thread_name);

#endif
