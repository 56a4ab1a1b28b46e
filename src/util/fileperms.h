#ifndef HALMIRET_UTIL_FILEPERMS_H
#define HALMIRET_UTIL_FILEPERMS_H

// POSIX permission bits as text, for the options that set the permissions of files the node
// creates and for showing them. Pure and thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

/**
 * Nine characters, owner then group then others, each "r", "w" and "x" or "-". The set-user-id
 * and set-group-id bits show as "s" in the owner's or group's execute place ("S" when that
 * execute bit is clear), the sticky bit as "t" (or "T") in the others' execute place.
 */
std::string FormatFilePermissions(std::filesystem::perms perms);

/**
 * "owner" gives 0600, "group" 0640, "all" 0644, and a text of three or four octal digits its
 * value (at most 07777). No value for anything else.
 */
std::optional<std::filesystem::perms> ParseFilePermissions(std::string_view text);

#endif
