// The configuration file "halmiret.conf", its included files and the R/W configuration file:
// line syntax, checks and the order in which the files are found and read.
//
// A line is empty, a section header "[name]", or "name=value"; "#" starts a comment. Options
// after a header belong to that section (the header "[test]" and "rpcport=1" give
// "test.rpcport"). A stream's options are applied only after all its lines parsed, so a file
// with a syntax error contributes nothing.

#include <common/args.h>

#include <common/chain_selection.h>
#include <common/secret_options.h>
#include <util/logging.h>
#include <util/string.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace {

constexpr std::string_view CONFIG_TRIM{" \t\r\n"};

/** Opens only regular files: a FIFO or a device named by mistake would block the reader or
 *  feed it without end. The stream is left closed (not good) for anything else. */
void OpenConfigFile(std::ifstream& stream, const fs::path& path)
{
    if (fs::is_regular_file(path)) {
        stream.open(path);
    } else {
        // A stream that was never opened still reports good(); make it report the failure.
        stream.setstate(std::ios::failbit);
    }
}

} // namespace

bool IsConfSupported(const KeyInfo& key, std::string& error)
{
    if (key.name == "conf") {
        error = "conf cannot be set in the configuration file; use includeconf= if you want to include additional "
                "config files";
        return false;
    }
    if (key.name == "reindex") {
        LogWarning("reindex=1 is set in the configuration file, which will significantly slow down startup. Consider "
                   "removing or commenting out this option for better performance, unless there is currently a "
                   "condition which makes rebuilding the indexes necessary\n");
    }
    return true;
}

fs::path AbsolutePathForConfigValue(const ArgsManager& args, const fs::path& path, bool net_specific)
{
    if (path.empty() || path.has_root_directory()) return path;
    const fs::path datadir = args.ResolveDataDir(net_specific);
    if (datadir.empty()) {
        throw std::runtime_error(tinyformat::format("specified data directory \"%s\" does not exist.",
                                                    args.GetStringArg("-datadir", "")));
    }
    return fsbridge::AbsPathJoin(datadir, path);
}

bool ArgsManager::ReadConfigStream(std::istream& stream, const std::string& file_name, std::string& error,
                                   bool ignore_invalid_keys,
                                   std::map<std::string, std::vector<common::SettingsValue>>* rw_target)
{
    LOCK(m_mutex);
    std::vector<std::pair<std::string, std::string>> options;
    std::string prefix;
    int line_number = 1;
    std::string line;
    while (std::getline(stream, line)) {
        bool had_comment = false;
        if (const size_t hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
            had_comment = true;
        }
        const std::string trimmed = TrimString(line, CONFIG_TRIM);
        if (!trimmed.empty()) {
            // A line that mentions a secret option is never quoted back: the user may have typed
            // the password on it, and the message reaches dialogs and the debug log.
            const bool secret = IsSecretOptionName(trimmed);
            if (const size_t nul = trimmed.find('\0'); nul != std::string::npos) {
                // Option values are C strings further on: a NUL would silently cut the value
                // short, and "listen=<NUL>" would read as listen=0.
                const size_t eq = trimmed.find('=');
                error = eq < nul ? tinyformat::format("parse error on line %i: the value of %s holds a NUL byte", line_number,
                                                      prefix + TrimString(std::string_view{trimmed}.substr(0, eq), CONFIG_TRIM))
                                 : tinyformat::format("parse error on line %i: the line holds a NUL byte", line_number);
                return false;
            }
            if (trimmed.front() == '[' && trimmed.back() == ']') {
                const std::string section = trimmed.substr(1, trimmed.size() - 2);
                m_seen_sections.push_back(ConfigSection{section, file_name, line_number});
                prefix = section + '.';
            } else if (trimmed.front() == '-') {
                error = secret ? tinyformat::format("parse error on line %i, options in configuration file must be "
                                                    "specified without leading -",
                                                    line_number)
                               : tinyformat::format("parse error on line %i: %s, options in configuration file must "
                                                    "be specified without leading -",
                                                    line_number, trimmed);
                return false;
            } else if (const size_t eq = trimmed.find('='); eq != std::string::npos) {
                std::string name = prefix + TrimString(std::string_view{trimmed}.substr(0, eq), CONFIG_TRIM);
                std::string value = TrimString(std::string_view{trimmed}.substr(eq + 1), CONFIG_TRIM);
                if (had_comment && name.find("rpcpassword") != std::string::npos) {
                    error = tinyformat::format("parse error on line %i, using # in rpcpassword can be ambiguous and "
                                               "should be avoided",
                                               line_number);
                    return false;
                }
                if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot >= prefix.size()) {
                    m_seen_sections.push_back(ConfigSection{name.substr(0, dot), file_name, line_number});
                }
                options.emplace_back(std::move(name), std::move(value));
            } else if (secret) {
                error = tinyformat::format("parse error on line %i", line_number);
                return false;
            } else {
                error = tinyformat::format("parse error on line %i: %s", line_number, trimmed);
                if (trimmed.size() >= 2 && trimmed.starts_with("no")) {
                    error += tinyformat::format(", if you intended to specify a negated option, use %s=1 instead",
                                                trimmed);
                }
                return false;
            }
        }
        ++line_number;
    }

    for (const auto& [name, value] : options) {
        const KeyInfo key = SplitOptionKey(name);
        const auto flags = FlagsOfOption("-" + key.name);
        if (!IsConfSupported(key, error)) return false;
        if (flags) {
            auto interpreted = InterpretValue(key, &value, *flags, error);
            if (!interpreted) return false;
            if (rw_target) {
                (*rw_target)[key.name].push_back(std::move(*interpreted));
            } else {
                m_values.config_file_settings[key.section][key.name].push_back(std::move(*interpreted));
            }
        } else if (ignore_invalid_keys) {
            LogWarning("Ignoring unknown configuration value %s\n", name);
        } else {
            error = tinyformat::format("Invalid configuration value %s", name);
            return false;
        }
    }
    return true;
}

size_t ArgsManager::AddIncludes(std::vector<std::string>& names, const std::string& section, size_t skip) const
{
    LOCK(m_mutex);
    const auto* section_map = common::FindSettingKey(m_values.config_file_settings, section);
    if (!section_map) return 0;
    const auto* values = common::FindSettingKey(*section_map, std::string{"includeconf"});
    if (!values) return 0;
    const size_t start = std::max(skip, common::SettingsSpan(*values).negated());
    for (size_t i = start; i < values->size(); ++i) names.push_back((*values)[i].AsString());
    return values->size();
}

bool ArgsManager::ReadConfigFiles(std::string& error, bool ignore_invalid_keys)
{
    // Relative configuration paths are resolved against the data directory, which therefore
    // has to exist before anything is read.
    if (!DataDirOptionValid(*this)) {
        error = tinyformat::format("specified data directory \"%s\" does not exist.", GetStringArg("-datadir", ""));
        return false;
    }
    {
        LOCK(m_mutex);
        m_values.config_file_settings.clear();
        m_values.rw_config_settings.clear();
        m_seen_sections.clear();
        m_rwconf_has_prune = false;
        m_config_path = AbsolutePathForConfigValue(*this, GetPathValue("-conf", HALMIRET_CONF_FILENAME),
                                                   /*net_specific=*/false);
    }

    const fs::path conf_path = GetConfigFilePath();
    std::ifstream stream;
    if (!conf_path.empty()) {
        if (fs::is_directory(conf_path)) {
            error = tinyformat::format("Config file \"%s\" is a directory.", fs::PathToString(conf_path));
            return false;
        }
        // An existing path that is no regular file (a FIFO, a device) is refused even when -conf
        // was not given: reading it could block or never end, and skipping it silently would
        // hide that the user's configuration is not being read.
        const bool special = fs::exists(conf_path) && !fs::is_regular_file(conf_path);
        OpenConfigFile(stream, conf_path);
        if ((IsArgSpecified("-conf") || special) && !stream.good()) {
            error = tinyformat::format("specified config file \"%s\" could not be opened.", fs::PathToString(conf_path));
            return false;
        }
    }

    if (stream.good()) {
        if (!ReadConfigStream(stream, fs::PathToString(conf_path), error, ignore_invalid_keys)) return false;

        const bool includes_disabled = WITH_LOCK(
            m_mutex, return common::FindSettingKey(m_values.command_line_settings, std::string{"includeconf"}) != nullptr;);
        if (!includes_disabled) {
            const std::string chain_id = ActiveChainName();
            std::vector<std::string> names;
            const size_t net_count = AddIncludes(names, chain_id, 0);
            const size_t default_count = AddIncludes(names, "", 0);

            for (const std::string& name : names) {
                const fs::path include_path =
                    AbsolutePathForConfigValue(*this, fs::PathFromString(name), /*net_specific=*/false);
                if (fs::is_directory(include_path)) {
                    error = tinyformat::format("Included config file \"%s\" is a directory.",
                                               fs::PathToString(include_path));
                    return false;
                }
                std::ifstream include;
                OpenConfigFile(include, include_path);
                if (!include.good()) {
                    error = "Failed to include configuration file " + name;
                    return false;
                }
                if (!ReadConfigStream(include, name, error, ignore_invalid_keys)) return false;
                LogInfo("Included configuration file %s\n", name);
            }

            // Included files may not include further files: that keeps loops impossible. What
            // they tried to include is reported, not read.
            names.clear();
            AddIncludes(names, chain_id, net_count);
            AddIncludes(names, "", default_count);
            const std::string chain_id_final = ActiveChainName();
            if (chain_id_final != chain_id) AddIncludes(names, chain_id_final, 0);
            for (const std::string& name : names) {
                std::cerr << tinyformat::format("warning: -includeconf cannot be used from included files; ignoring -includeconf=%s\n", name);
            }
        }
    }

    try {
        common::SelectBaseParams(*this, ActiveChainType());
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }

    ForgetCachedPaths();
    if (!DataDirOptionValid(*this)) {
        error = tinyformat::format("specified data directory \"%s\" does not exist.", GetStringArg("-datadir", ""));
        return false;
    }

    LOCK(m_mutex);
    m_rwconf_path = AbsolutePathForConfigValue(*this, GetPathValue("-confrw", HALMIRET_RW_CONF_FILENAME),
                                               /*net_specific=*/true);
    const fs::path rw_path = *m_rwconf_path;
    if (!rw_path.empty()) {
        std::ifstream rw_stream;
        OpenConfigFile(rw_stream, rw_path);
        if (rw_stream.good()) {
            if (!ReadConfigStream(rw_stream, fs::PathToString(rw_path), error, ignore_invalid_keys,
                                  &m_values.rw_config_settings)) {
                return false;
            }
            m_rwconf_has_prune = m_values.rw_config_settings.contains("prune");
        }
    }
    return true;
}
