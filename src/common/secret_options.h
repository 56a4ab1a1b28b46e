#ifndef HALMIRET_COMMON_SECRET_OPTIONS_H
#define HALMIRET_COMMON_SECRET_OPTIONS_H

// Which option names carry secrets (RPC and Tor credentials). Messages and log lines that would
// otherwise quote a configuration line or an option value drop the text for these names, so a
// password typed into the wrong line never reaches the error dialog or the debug log. The
// option table's HIDE_VALUE flag covers registered options; this test covers text whose option
// could not be identified (a malformed line, an unregistered settings entry). Pure, thread-safe.

#include <string_view>

/** True when `text` contains "rpcpassword", "rpcauth" or "torpassword" anywhere. */
bool IsSecretOptionName(std::string_view text);

#endif
