#ifndef HALMIRET_UTIL_ASMAP_FILE_H
#define HALMIRET_UTIL_ASMAP_FILE_H

// Loading the autonomous-system map from a file chosen by the operator (-asmap). The map is
// checked (SanityCheckAsmap) before it is returned, so Interpret can trust it. Thread-safe.

#include <util/fs.h>

#include <vector>

/** The map's bits (each byte least significant bit first), or an empty vector when the file
 *  cannot be read or fails the check. Logs "Opened asmap file <path> (<n> bytes) from disk"
 *  and, on a failed check, "Sanity check of asmap file <path> failed". */
std::vector<bool> DecodeAsmap(const fs::path& path);

#endif
