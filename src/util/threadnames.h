#ifndef HALMIRET_UTIL_THREADNAMES_H
#define HALMIRET_UTIL_THREADNAMES_H

// Thread names: the operating system's (shown by top, gdb, core dumps) and the internal one
// that log lines carry as "[name] ". Each thread stores its own internal name in thread-local
// storage, so every function here affects only the calling thread and needs no lock. Nothing
// here can fail.

#include <string_view>

namespace util {

/** Names the calling thread "b-" followed by `name` for the operating system (which keeps the
 *  first 15 bytes) and records `name` as its internal name. */
void RenameThread(std::string_view name);

/** Records the first 127 bytes of `name` as the calling thread's internal name only. */
void SetInternalThreadName(std::string_view name);

/** The calling thread's internal name; empty until one is set. Valid as long as the thread
 *  runs and does not set another name. */
std::string_view ThreadGetInternalName();

} // namespace util

#endif
