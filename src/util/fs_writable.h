#ifndef HALMIRET_UTIL_FS_WRITABLE_H
#define HALMIRET_UTIL_FS_WRITABLE_H

// Whether the node may create files in a directory (the data and wallet directories at
// start-up), asked by trying rather than by reading permission bits, which miss read-only mounts
// and access-control lists. Thread-safe.

#include <util/fs.h>

/** Creates and removes a file ".tmp_<random>" in `directory` with exclusive creation; returns
 *  whether creating it worked. Throws std::runtime_error "Path <path> is not a directory" when
 *  `directory` is not one. */
bool IsDirectoryWritable(const fs::path& directory);

#endif
