#ifndef HALMIRET_COMMON_REPLACE_FILE_H
#define HALMIRET_COMMON_REPLACE_FILE_H

// The one way the option store puts a rewritten file (settings file, R/W configuration file) in
// place: the already written temporary file is synced, renamed over the target and the directory
// synced, so a power loss leaves either the old or the complete new file, never an empty one.
//
// The function is reached through a pointer so that tests can make the replacement fail and
// check that the old file survives. Only tests change it, and only while no other thread writes
// settings.

#include <util/fs.h>

namespace common::detail {

using ReplaceFileFn = bool (*)(const fs::path& src, const fs::path& dest);

/** Defaults to ReplaceFileDurably (util/fs_helpers.h). */
extern ReplaceFileFn g_replace_file;

} // namespace common::detail

#endif
