#ifndef HALMIRET_UTIL_CLIENTVERSION_H
#define HALMIRET_UTIL_CLIENTVERSION_H

// The client's version and licence texts, and the user agent it announces to peers.
//
// The version is one integer, major * 10000 + minor * 100 + patch (29.6.1 is 290601), taken from
// the generated config header. All functions are pure and thread-safe; none can fail.

#include <config/halmiret-config.h>

#include <string>
#include <vector>

/** The client version as one integer: major * 10000 + minor * 100 + patch. */
inline constexpr int CLIENT_VERSION = CLIENT_VERSION_MAJOR * 10000 + CLIENT_VERSION_MINOR * 100 + CLIENT_VERSION_BUILD;

/** The full version text, "v<major>.<minor>.<patch>". */
std::string FullVersionString();

/**
 * The licence paragraph of "-version" and the about box: the project's MIT licence, then the
 * heading "Upstream copyright notices" (through G_TRANSLATION_FUN), then one notice per linked
 * library. Lines end in "\n"; every web address is written "<...>".
 */
std::string LicenseText();

/**
 * The BIP 14 user agent: "/<name>:<major>.<minor>.<patch>/", or with comments
 * "/<name>:<major>.<minor>.<patch>(<c1>; <c2>)/". The comments are used as given: callers sanitise
 * them first.
 */
std::string BuildUserAgent(const std::string& name, int version, const std::vector<std::string>& comments);

#endif
