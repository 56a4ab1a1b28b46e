#ifndef HALMIRET_RPC_COOKIE_H
#define HALMIRET_RPC_COOKIE_H

// The RPC authentication cookie: a file in the data directory holding "__cookie__:" and 64 hex
// characters of fresh randomness, written at start-up when no -rpcpassword is configured, read by
// local clients as their Basic credentials, and removed at shutdown only if it still holds the
// line this process wrote.
//
// Safety: the file is created through a temporary file opened exclusively, without following a
// symbolic link, with mode 0600; requested permissions are applied before the secret is written,
// then the file is renamed into place. The cookie text is never logged.
// Thread safety: GenerateAuthCookie runs once on the start-up thread, DeleteAuthCookie once at
// shutdown; neither is meant to run concurrently with the other.

#include <util/fs.h>

#include <optional>
#include <string>
#include <utility>

inline constexpr const char* COOKIE_USER_NAME{"__cookie__"};

/** Permissions to apply (none: leave the creation mode) and whether -rpccookieperms was given. */
using CookiePermissions = std::pair<std::optional<fs::perms>, bool>;

/** The cookie file path (".tmp" appended with `temporary`), or empty when switched off. */
fs::path CookieFilePath(bool temporary = false);

/** Writes a fresh cookie; true also when the cookie file is switched off (nothing written). */
[[nodiscard]] bool GenerateAuthCookie(std::string* cookie_out, const CookiePermissions& permissions);

/** The file's first line into *cookie_out; false when unreadable, true when switched off. */
[[nodiscard]] bool ReadAuthCookie(std::string* cookie_out);

/** Removes the cookie file when this process wrote it and it is unchanged. */
void DeleteAuthCookie();

/**
 * Removes a cookie left by an earlier process that did not stop cleanly, so that no client reads
 * it while this process already accepts connections but has not yet written its own. Only for a
 * start that holds the data-directory lock and will write a cookie: another process's live
 * cookie must never go.
 */
void RemoveStaleAuthCookie();

/**
 * Parses -rpccookieperms into the permission pair: not given gives (none, false); "", "0" or
 * "1" give (none, true); "owner", "group", "all" or octal digits give their mode. Refuses (no
 * value) an unreadable text and any mode granting write or execute to group or others or
 * carrying set-id or sticky bits, since the file holds a secret.
 */
std::optional<CookiePermissions> ParseCookiePermissions(const std::optional<std::string>& option);

#endif // HALMIRET_RPC_COOKIE_H
