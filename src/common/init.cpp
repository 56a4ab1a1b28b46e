#include <common/init.h>

#include <common/args.h>
#include <common/chain_selection.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <exception>
#include <system_error>

namespace common {

namespace {

/** Keeps the unreadable settings file as "<path>.bad" before it is overwritten: the user chose
 *  to reset the settings, but the old file may still be what they want to repair by hand. */
void KeepUnreadableSettingsFile(const ArgsManager& args)
{
    fs::path path;
    if (!args.SettingsFilePath(&path)) return;
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    fs::path bad_path = path;
    bad_path += ".bad";
    fs::copy_file(path, bad_path, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        LogWarning("Could not keep a copy of the unreadable settings file %s as %s: %s\n", fs::PathToString(path),
                   fs::PathToString(bad_path), ec.message());
    }
}

/** Removes the temporary settings files (of the file and of its backup) that a process stopped
 *  between writing one and putting it in place left: the next update writes a new one anyway. */
void RemoveSettingsLeftovers(const ArgsManager& args)
{
    for (const bool backup : {false, true}) {
        fs::path temp;
        if (!args.SettingsFilePath(&temp, /*temp=*/true, backup)) return;
        std::error_code ec;
        if (fs::symlink_status(temp, ec).type() != fs::file_type::regular) continue;
        if (fs::remove(temp, ec)) {
            LogInfo("Removed %s, left by an unfinished settings update\n", fs::PathToString(temp));
        } else if (ec) {
            LogWarning("Could not remove %s, left by an unfinished settings update: %s\n", fs::PathToString(temp),
                       ec.message());
        }
    }
}

/** The data directory holds `dir`; creates dir/wallets (and dir) when dir does not exist yet. A
 *  symbolic link to an existing directory counts as existing. */
void CreateDataDirIfNew(const fs::path& dir)
{
    if (!fs::exists(dir)) CreateDirectoriesIfMissing(dir / "wallets");
}

} // namespace

std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsAbortFn settings_abort_fn)
{
    try {
        if (!DataDirOptionValid(args)) {
            return ConfigError{ConfigErrorKind::CONFIG_FAILED,
                               tinyformat::FormatBilingual(TranslateLiteral("Specified data directory \"%s\" does not exist."),
                                                           args.GetStringArg("-datadir", ""))};
        }

        // The situation before any configuration file is read, to tell later whether a
        // datadir= line moved the data directory away from a configuration file it holds.
        const fs::path orig_datadir_path = args.ResolveDataDir(/*net_specific=*/false);
        const fs::path orig_config_path = AbsolutePathForConfigValue(
            args, args.GetPathValue("-conf", HALMIRET_CONF_FILENAME), /*net_specific=*/false);

        std::string error;
        if (!args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) {
            return ConfigError{ConfigErrorKind::CONFIG_FAILED,
                               tinyformat::FormatBilingual(TranslateLiteral("Error reading configuration file: %s"), error)};
        }

        SelectChainParams(args, args.ActiveChainType());

        const fs::path base_path = args.ResolveDataDir(/*net_specific=*/false);
        CreateDataDirIfNew(base_path);
        CreateDataDirIfNew(args.ResolveDataDir(/*net_specific=*/true));

        const fs::path base_config_path = base_path / HALMIRET_CONF_FILENAME;
        if (fs::exists(base_config_path)) {
            std::error_code ec;
            if (orig_config_path.empty()) {
                LogInfo("Data directory %s contains a %s file which is explicitly ignored using -noconf.\n",
                        fs::QuotedPath(base_path), fs::QuotedPath(HALMIRET_CONF_FILENAME));
            } else if (!fs::equivalent(orig_config_path, base_config_path, ec)) {
                // Compared by file identity, so a symbolic link, a hard link or another spelling of
                // the same file is not mistaken for a second configuration.
                const std::string cli_config_path = args.GetStringArg("-conf", "");
                const std::string config_source =
                    cli_config_path.empty()
                        ? tinyformat::format("data directory %s", fs::QuotedPath(orig_datadir_path))
                        : tinyformat::format("command line argument %s", fs::QuotedPath("-conf=" + cli_config_path));
                std::string message = tinyformat::format(
                    "Data directory %1$s contains a %2$s file which is ignored, because a different configuration file "
                    "%3$s from %4$s is being used instead. Possible ways to address this would be to:\n"
                    "- Delete or rename the %2$s file in data directory %1$s.\n"
                    "- Change datadir= or conf= options to specify one configuration file, not two, and use "
                    "includeconf= to include any other configuration files.",
                    fs::QuotedPath(base_path), fs::QuotedPath(HALMIRET_CONF_FILENAME), fs::QuotedPath(orig_config_path),
                    config_source);
                if (args.GetBoolValue("-allowignoredconf", false)) {
                    LogWarning("%s\n", message);
                } else {
                    message += "\n- Set allowignoredconf=1 option to treat this condition as a warning, not an error.";
                    return ConfigError{ConfigErrorKind::CONFIG_FAILED, Untranslated(message)};
                }
            }
        }

        if (args.SettingsFilePath()) {
            RemoveSettingsLeftovers(args);
            std::vector<std::string> details;
            if (!args.ReadSettingsFile(&details)) {
                const bilingual_str message = TranslateLiteral("Settings file could not be read");
                if (!settings_abort_fn) return ConfigError{ConfigErrorKind::CONFIG_FAILED, message, details};
                if (settings_abort_fn(message, details)) {
                    return ConfigError{ConfigErrorKind::ABORTED_BY_USER, message, details};
                }
                details.clear();
                KeepUnreadableSettingsFile(args);
            }
            if (!args.WriteSettingsFile(&details)) {
                return ConfigError{ConfigErrorKind::SETTINGS_WRITE_FAILED,
                                   TranslateLiteral("Settings file could not be written"), details};
            }
        }
    } catch (const std::exception& e) {
        return ConfigError{ConfigErrorKind::CONFIG_FAILED, Untranslated(e.what())};
    }
    return std::nullopt;
}

} // namespace common
