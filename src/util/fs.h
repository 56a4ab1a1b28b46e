#ifndef HALMIRET_UTIL_FS_H
#define HALMIRET_UTIL_FS_H

// File-system paths. `fs::path` is std::filesystem::path, and every std::filesystem name is
// reachable as fs::NAME, so callers write one spelling everywhere. Paths hold bytes as the
// platform gives them: on this platform the native text is UTF-8 and a path built from a
// UTF-8 string keeps it unchanged. `fsbridge` holds the few calls that need a C stream or a
// joined absolute path. Everything here is stateless and thread-safe; failures are reported
// as the comments say, never by aborting.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace fs {

using namespace std::filesystem;

/** The path's native text. */
inline std::string PathToString(const path& p) { return p.native(); }

/** A path from UTF-8 text, byte for byte, without checks. */
inline path PathFromString(const std::string& text) { return path(text); }

/** The path's text between double quotes, each '"' or '&' inside preceded by '&'; the shared
 *  form for paths in log lines and messages. */
std::string QuotedPath(const path& p);

} // namespace fs

namespace fsbridge {

/** Opens a file with a C stdio mode ("rb", "wb", "rb+", "wb+", "wbx", "w", "a", ...).
 *  Returns null on failure with errno set. The caller owns the stream. */
FILE* fopen(const fs::path& p, const char* mode);

/** The same call under the name the storage code uses. */
inline FILE* OpenFile(const fs::path& p, const char* mode) { return fsbridge::fopen(p, mode); }

/** A function that opens a path in a mode; lets tests inject failing opens. */
using FopenFn = std::function<FILE*(const fs::path&, const char*)>;

/** `p` when it is absolute, `base` when `p` is empty, else base / p. `base` must be absolute
 *  (asserted: a relative base is a programming error). */
fs::path AbsPathJoin(const fs::path& base, const fs::path& p);

/** The message of the error code's category for the error's value (without the paths that
 *  what() adds). */
std::string FilesystemErrorMessage(const fs::filesystem_error& e);

} // namespace fsbridge

#endif
