#ifndef HALMIRET_COMMON_INIT_H
#define HALMIRET_COMMON_INIT_H

// Start-up configuration: turns a parsed command line into a usable configuration. It checks
// -datadir, reads the configuration files, selects the network's parameters, creates the data
// directories, refuses a configuration file in the data directory that is being ignored, and
// reads and rewrites the settings file.
//
// Runs once, on the main thread, before logging to the file starts (its log lines go to the
// logger's early buffer). Nothing of the standard exception hierarchy escapes: every failure,
// thrown or returned, becomes a `common::ConfigError`.

#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;

namespace common {

enum class ConfigErrorKind : uint32_t {
    CONFIG_FAILED = 0,
    SETTINGS_WRITE_FAILED = 1,
    ABORTED_BY_USER = 2,
};

struct ConfigError {
    ConfigErrorKind kind;
    bilingual_str message;
    //! The reasons a settings-file read or write failed; empty otherwise.
    std::vector<std::string> details = {};
};

/** Asked when the settings file cannot be read: true aborts start-up, false resets the settings
 *  (the unreadable file is kept as "<settings file>.bad" first). May be empty. */
using SettingsAbortFn = std::function<bool(const bilingual_str& message, const std::vector<std::string>& details)>;

/** Empty on success. */
std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsAbortFn settings_abort_fn = nullptr);

} // namespace common

#endif
