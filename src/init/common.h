#ifndef HALMIRET_INIT_COMMON_H
#define HALMIRET_INIT_COMMON_H

// Logging set-up shared by the executables: registers the logging options, copies them into the
// process-wide logger, applies -debug, -debugexclude and -loglevel, opens the debug log and
// writes its first lines. Owns no state: everything lives in the logger or the option store.
//
// All of it runs during start-up, before the node's threads exist (StartLogging on the start-up
// thread while the main thread waits). Start-up errors and warnings are reported through the
// initialisation-message handlers below, which the node's user-interface signals install; until
// then they are logged.

#include <util/result.h>
#include <util/translation.h>

#include <functional>

class ArgsManager;

/** Registers the logging options. */
void AddLoggingOptions(ArgsManager& args);
/** Sets the logger's output switches and g_log_ip_addresses from the options. */
void SetLoggingOptions(const ArgsManager& args);
/** Applies -loglevel; fails with a translatable message naming the first bad value. */
util::Result<void> SetLoggingLevel(const ArgsManager& args);
/** Applies -debug then -debugexclude; fails with a translatable message naming the first bad value. */
util::Result<void> SetLoggingCategories(const ArgsManager& args);

namespace init {

/** Receives one start-up error or warning for the user. */
using InitMessageFn = std::function<void(const bilingual_str& message)>;

/** Installs the receivers of start-up errors and warnings (ShowInitError, ShowInitWarning); an
 *  empty function restores the default, which logs the message. Call before StartLogging. */
void SetInitMessageHandlers(InitMessageFn error, InitMessageFn warning);

/** Opens the debug log and writes its first lines, then every setting. False after reporting
 *  "Could not open debug log file %s" as a start-up error. */
[[nodiscard]] bool StartLogging(const ArgsManager& args);

/** Logs "Halmiret version <version> (release build)". */
void LogPackageVersion();

} // namespace init

#endif
