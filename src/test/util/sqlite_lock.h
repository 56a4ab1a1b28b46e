#ifndef HALMIRET_TEST_UTIL_SQLITE_LOCK_H
#define HALMIRET_TEST_UTIL_SQLITE_LOCK_H

#include <util/fs.h>

namespace test {

/**
 * Whether another process could lock the SQLite database `file` now, as a second node opening
 * the wallet would: a child process asks the system whether a write lock over SQLite's lock
 * bytes (the pending byte, the reserved byte and the shared range) would be granted. Asking
 * the system, not SQLite, matters: a forked child shares the parent's SQLite memory, which still
 * believes in a lock the system may already have dropped.
 */
bool AnotherProcessCouldLock(const fs::path& file);

} // namespace test

#endif // HALMIRET_TEST_UTIL_SQLITE_LOCK_H
