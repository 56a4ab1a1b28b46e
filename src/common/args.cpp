#include <common/args.h>

#include <common/chain_selection.h>
#include <common/secret_options.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/tinyformat.h>

#include <stdexcept>
#include <utility>

ArgsManager g_args;

const std::vector<std::string> TEST_OPTION_HELP{
    "addrman (use deterministic addrman)",
    "reindex_after_failure_noninteractive_yes (When asked for a reindex after failure interactively, simulate as-if answered with 'yes')",
    "bip94 (enforce BIP94 consensus rules)",
};

KeyInfo SplitOptionKey(std::string key)
{
    KeyInfo result;
    if (const size_t dot = key.find('.'); dot != std::string::npos) {
        result.section = key.substr(0, dot);
        key.erase(0, dot + 1);
    }
    if (key.starts_with("no")) {
        key.erase(0, 2);
        result.negated = true;
    }
    result.name = std::move(key);
    return result;
}

std::optional<common::SettingsValue> InterpretValue(const KeyInfo& key, const std::string* value, unsigned int flags,
                                                    std::string& error)
{
    if (key.negated) {
        if (flags & ArgsManager::NO_NEGATION) {
            error = tinyformat::format("Negating of -%s is meaningless and therefore forbidden", key.name);
            return std::nullopt;
        }
        if (value && !value->empty() && ParseTrimmedInt32(*value) == 0) {
            // The value of a secret option is never echoed, not even in a warning.
            const bool hide = (flags & ArgsManager::HIDE_VALUE) || IsSecretOptionName(key.name);
            LogWarning("Parsed potentially confusing double-negative -%s=%s\n", key.name, hide ? "****" : *value);
            return common::SettingsValue{true};
        }
        return common::SettingsValue{false};
    }
    if (!value && (flags & ArgsManager::VALUE_REQUIRED)) {
        error = tinyformat::format("Can not set -%s with no value. Please specify value with -%s=value.", key.name,
                                   key.name);
        return std::nullopt;
    }
    return common::SettingsValue{value ? *value : std::string{}};
}

// ---- Conversions ---------------------------------------------------------------------------------

std::optional<std::string> SettingToString(const common::SettingsValue& value)
{
    if (value.IsNull()) return std::nullopt;
    if (value.IsFalse()) return "0";
    if (value.IsTrue()) return "1";
    if (value.IsNum()) return value.GetValStr();
    return value.AsString();
}

std::string SettingToString(const common::SettingsValue& value, const std::string& default_value)
{
    return SettingToString(value).value_or(default_value);
}

std::optional<int64_t> SettingToInt(const common::SettingsValue& value)
{
    if (value.IsNull()) return std::nullopt;
    if (value.IsFalse()) return 0;
    if (value.IsTrue()) return 1;
    if (value.IsNum()) return value.getInt<int64_t>();
    return ParseTrimmedInt64(value.AsString());
}

int64_t SettingToInt(const common::SettingsValue& value, int64_t default_value)
{
    return SettingToInt(value).value_or(default_value);
}

std::optional<bool> SettingToBool(const common::SettingsValue& value)
{
    if (value.IsNull()) return std::nullopt;
    if (value.IsBool()) return value.IsTrue();
    const std::string& text = value.IsNum() ? value.GetValStr() : value.AsString();
    return text.empty() || ParseTrimmedInt32(text) != 0;
}

bool SettingToBool(const common::SettingsValue& value, bool default_value)
{
    return SettingToBool(value).value_or(default_value);
}

std::optional<int64_t> SettingToDecimal(const common::SettingsValue& value, int decimals)
{
    if (value.IsNull()) return std::nullopt;
    if (value.IsFalse()) return 0;
    if (value.IsTrue()) return 1;
    const std::string& text = value.IsNum() ? value.GetValStr() : value.AsString();
    int64_t result;
    if (!ParseDecimalFixedPoint(text, decimals, &result)) {
        throw std::runtime_error(tinyformat::format("Parse error ('%s')", text));
    }
    return result;
}

// ---- Registration --------------------------------------------------------------------------------

void ArgsManager::AddArg(const std::string& name, const std::string& help, unsigned int flags, OptionsCategory category)
{
    Assert((flags & COMMAND) == 0);
    const size_t eq_index = name.find('=');
    const std::string key = name.substr(0, eq_index);
    const std::string suffix = eq_index == std::string::npos ? std::string{} : name.substr(eq_index);

    LOCK(m_mutex);
    auto& category_map = m_option_table[category];
    const bool inserted = category_map.emplace(key, OptionSpec{suffix, help, flags}).second;
    Assert(inserted);
    if (flags & PER_NETWORK) m_network_only_options.insert(key);
}

void ArgsManager::AddHiddenOptions(const std::vector<std::string>& names, unsigned int flags)
{
    for (const std::string& name : names) AddArg(name, std::string{}, flags, OptionsCategory::HIDDEN);
}

void ArgsManager::AddCommand(const std::string& cmd, const std::string& help)
{
    Assert(cmd.find('=') == std::string::npos);
    Assert(cmd.at(0) != '-');

    LOCK(m_mutex);
    m_any_command_ok = false;
    auto& commands = m_option_table[OptionsCategory::COMMANDS];
    const bool inserted = commands.emplace(cmd, OptionSpec{std::string{}, help, COMMAND}).second;
    Assert(inserted);
}

// ---- Command line --------------------------------------------------------------------------------

bool ArgsManager::ParseCommandLine(int argc, const char* const argv[], std::string& error)
{
    LOCK(m_mutex);
    m_values.command_line_settings.clear();

    for (int i = 1; i < argc; ++i) {
        const std::string argument{argv[i]};
        if (argument == "-") break;

        std::string key = argument;
        std::optional<std::string> value;
        if (const size_t eq = key.find('='); eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.erase(eq);
        }

        if (key.empty() || key[0] != '-') {
            if (!m_any_command_ok && m_command_words.empty()) {
                const auto flags = FlagsOfOption(key);
                if (!flags || !(*flags & COMMAND)) {
                    error = tinyformat::format("Invalid command '%s'", argument);
                    return false;
                }
            }
            // The whole argument is kept: a payment URI carries "=" in its query, and cutting it
            // there would hand the interface a different URI than the user gave.
            m_command_words.push_back(argument);
            for (++i; i < argc; ++i) m_command_words.emplace_back(argv[i]);
            break;
        }

        if (key.size() > 1 && key[1] == '-') key.erase(0, 1);
        key.erase(0, 1);

        const KeyInfo keyinfo = SplitOptionKey(key);
        const auto flags = FlagsOfOption("-" + keyinfo.name);
        if (!flags || !keyinfo.section.empty()) {
            // As typed, except the value of what looks like a credential (-test.rpcpassword=...):
            // this message is shown and logged.
            const bool hide = value && IsSecretOptionName(keyinfo.name);
            error = tinyformat::format("Invalid parameter %s", hide ? argument.substr(0, argument.find('=')) + "=****" : argument);
            return false;
        }

        auto interpreted = InterpretValue(keyinfo, value ? &*value : nullptr, *flags, error);
        if (!interpreted) return false;
        m_values.command_line_settings[keyinfo.name].push_back(std::move(*interpreted));
    }

    // Included files are a matter of the configuration file; from the command line they would
    // be read without the one-level rule that protects against include loops.
    if (const auto* includes = common::FindSettingKey(m_values.command_line_settings, std::string{"includeconf"})) {
        const common::SettingsSpan values{*includes};
        if (!values.empty()) {
            error = "-includeconf cannot be used from commandline; -includeconf=" + values.begin()->Serialize();
            return false;
        }
    }
    return true;
}

// ---- Lookups -------------------------------------------------------------------------------------

std::optional<unsigned int> ArgsManager::FlagsOfOption(const std::string& arg) const
{
    LOCK(m_mutex);
    for (const auto& [category, options] : m_option_table) {
        if (auto it = options.find(arg); it != options.end()) return it->second.flags;
    }
    return std::nullopt;
}

common::SettingsValue ArgsManager::GetEffectiveSetting(const std::string& arg) const
{
    LOCK(m_mutex);
    const bool skip_default_section = !DefaultSectionApplies(arg);
    return common::ResolveSetting(m_values, m_active_section, arg.starts_with('-') ? arg.substr(1) : arg,
                                  skip_default_section, /*skip_nonpersistent=*/false, /*chain_type_query=*/false);
}

common::SettingsValue ArgsManager::GetStoredSetting(const std::string& name) const
{
    LOCK(m_mutex);
    const bool skip_default_section = !DefaultSectionApplies("-" + name);
    return common::ResolveSetting(m_values, m_active_section, name, skip_default_section,
                                  /*skip_nonpersistent=*/true, /*chain_type_query=*/false);
}

bool ArgsManager::IsArgSpecified(const std::string& arg) const { return !GetEffectiveSetting(arg).IsNull(); }

bool ArgsManager::IsNegated(const std::string& arg) const { return GetEffectiveSetting(arg).IsFalse(); }

std::optional<std::string> ArgsManager::GetOptionalArg(const std::string& arg) const
{
    return SettingToString(GetEffectiveSetting(arg));
}

std::string ArgsManager::GetStringArg(const std::string& arg, const std::string& default_value) const
{
    return SettingToString(GetEffectiveSetting(arg), default_value);
}

std::optional<int64_t> ArgsManager::GetOptionalIntArg(const std::string& arg) const
{
    return SettingToInt(GetEffectiveSetting(arg));
}

int64_t ArgsManager::GetIntValue(const std::string& arg, int64_t default_value) const
{
    return SettingToInt(GetEffectiveSetting(arg), default_value);
}

std::optional<bool> ArgsManager::GetOptionalBoolArg(const std::string& arg) const
{
    return SettingToBool(GetEffectiveSetting(arg));
}

bool ArgsManager::GetBoolValue(const std::string& arg, bool default_value) const
{
    return SettingToBool(GetEffectiveSetting(arg), default_value);
}

std::optional<int64_t> ArgsManager::GetIntWithPresence(const std::string& arg, int decimals) const
{
    return SettingToDecimal(GetEffectiveSetting(arg), decimals);
}

fs::path ArgsManager::GetPathValue(const std::string& arg, const fs::path& default_value) const
{
    if (IsNegated(arg)) return fs::path{};
    const std::string text = GetStringArg(arg, "");
    if (text.empty()) return default_value;
    fs::path result = fs::PathFromString(text).lexically_normal();
    // "/a/b/" normalises to "/a/b/" with an empty file name; callers expect "/a/b".
    if (!result.has_filename()) result = result.parent_path();
    return result;
}

std::vector<common::SettingsValue> ArgsManager::GetSettingValues(const std::string& arg) const
{
    LOCK(m_mutex);
    const bool skip_default_section = !DefaultSectionApplies(arg);
    return common::ResolveSettingsList(m_values, m_active_section, arg.starts_with('-') ? arg.substr(1) : arg,
                                       skip_default_section);
}

std::vector<std::string> ArgsManager::GetArgValues(const std::string& arg) const
{
    std::vector<std::string> result;
    for (const common::SettingsValue& value : GetSettingValues(arg)) {
        result.push_back(value.IsFalse() ? "0" : value.IsTrue() ? "1" : value.AsString());
    }
    return result;
}

bool ArgsManager::TestOptionEnabled(const std::string& name) const
{
    for (const std::string& value : GetArgValues("-test")) {
        if (value == name) return true;
    }
    return false;
}

// ---- Writing -------------------------------------------------------------------------------------

void ArgsManager::ForceSetValue(const std::string& arg, const common::SettingsValue& value)
{
    LOCK(m_mutex);
    m_values.forced_settings[arg.starts_with('-') ? arg.substr(1) : arg] = value;
}

void ArgsManager::ForceSetValue(const std::string& arg, const std::string& value)
{
    ForceSetValue(arg, common::SettingsValue{value});
}

void ArgsManager::ForceSetValue(const std::string& arg, int64_t value)
{
    ForceSetValue(arg, common::SettingsValue{ToString(value)});
}

bool ArgsManager::SetDefaultValue(const std::string& arg, const std::string& value)
{
    LOCK(m_mutex);
    if (IsArgSpecified(arg)) return false;
    ForceSetValue(arg, value);
    return true;
}

bool ArgsManager::SetDefaultBool(const std::string& arg, bool value) { return SetDefaultValue(arg, value ? "1" : "0"); }

// ---- Networks and sections -----------------------------------------------------------------------

void ArgsManager::SetActiveNetwork(const std::string& name)
{
    LOCK(m_mutex);
    m_active_section = name;
}

bool ArgsManager::ReadChainFlag(const std::string& name) const
{
    const common::SettingsValue value = WITH_LOCK(
        m_mutex, return common::ResolveSetting(m_values, /*section=*/"", name, /*skip_default_section=*/false,
                                               /*skip_nonpersistent=*/false, /*chain_type_query=*/true););
    if (value.IsNull()) return false;
    if (value.IsBool()) return value.IsTrue();
    const std::string& text = value.AsString();
    return text.empty() || ParseTrimmedInt32(text) != 0;
}

std::variant<ChainType, std::string> ArgsManager::ChainOptionValue() const
{
    const bool regtest = ReadChainFlag("regtest");
    const bool signet = ReadChainFlag("signet");
    const bool testnet = ReadChainFlag("testnet");
    const bool testnet4 = ReadChainFlag("testnet4");
    const std::optional<std::string> chain = GetOptionalArg("-chain");

    if (int{regtest} + int{signet} + int{testnet} + int{testnet4} + int{chain.has_value()} > 1) {
        throw std::runtime_error("Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
    }
    if (chain) {
        if (const auto parsed = ChainTypeFromString(*chain)) return *parsed;
        return *chain;
    }
    if (regtest) return ChainType::REGTEST;
    if (signet) return ChainType::SIGNET;
    if (testnet) return ChainType::TESTNET;
    if (testnet4) return ChainType::TESTNET4;
    return ChainType::MAIN;
}

ChainType ArgsManager::ActiveChainType() const
{
    const auto value = ChainOptionValue();
    if (const auto* chain = std::get_if<ChainType>(&value)) return *chain;
    throw std::runtime_error(tinyformat::format("Unknown chain %s.", std::get<std::string>(value)));
}

std::string ArgsManager::ActiveChainName() const
{
    const auto value = ChainOptionValue();
    if (const auto* chain = std::get_if<ChainType>(&value)) return ChainTypeToString(*chain);
    return std::get<std::string>(value);
}

bool ArgsManager::DefaultSectionApplies(const std::string& arg) const
{
    LOCK(m_mutex);
    return m_active_section == ChainTypeToString(ChainType::MAIN) || !m_network_only_options.contains(arg);
}

std::set<std::string> ArgsManager::NetworkOnlyArgsInDefaultSection() const
{
    std::set<std::string> result;
    LOCK(m_mutex);
    if (m_active_section.empty() || m_active_section == ChainTypeToString(ChainType::MAIN)) return result;
    for (const std::string& arg : m_network_only_options) {
        if (common::IsDefaultSectionOnly(m_values, m_active_section, arg.substr(1))) result.insert(arg);
    }
    return result;
}

std::list<ConfigSection> ArgsManager::UnrecognizedSections() const
{
    static const std::set<std::string> known{
        ChainTypeToString(ChainType::REGTEST), ChainTypeToString(ChainType::SIGNET),
        ChainTypeToString(ChainType::TESTNET), ChainTypeToString(ChainType::TESTNET4),
        ChainTypeToString(ChainType::MAIN)};
    LOCK(m_mutex);
    std::list<ConfigSection> result;
    for (const ConfigSection& section : m_seen_sections) {
        if (!known.contains(section.name)) result.push_back(section);
    }
    return result;
}

std::string ArgsManager::NetworkSubdir() const
{
    LOCK(m_mutex);
    const auto chain = ChainTypeFromString(m_active_section);
    return chain ? common::ChainDataSubdir(*chain) : std::string{};
}

// ---- Commands ------------------------------------------------------------------------------------

std::optional<ArgsManager::CommandInvocation> ArgsManager::GetCommandInvocation() const
{
    LOCK(m_mutex);
    if (m_command_words.empty()) return std::nullopt;
    CommandInvocation result;
    if (m_any_command_ok) {
        result.args = m_command_words;
    } else {
        result.command = m_command_words.front();
        result.args.assign(m_command_words.begin() + 1, m_command_words.end());
    }
    return result;
}

void ArgsManager::CheckSingleCliCommand() const
{
    LOCK(m_mutex);
    const auto it = m_option_table.find(OptionsCategory::CLI_COMMANDS);
    if (it == m_option_table.end()) return;
    std::vector<std::string> given;
    for (const auto& [name, spec] : it->second) {
        if (IsArgSpecified(name)) given.push_back(name);
    }
    if (given.size() > 1) {
        throw std::runtime_error(tinyformat::format("Only one of %s may be specified.", Join(given, ", ")));
    }
}

// ---- Diagnostics ---------------------------------------------------------------------------------

void ArgsManager::logArgsPrefix(const std::string& prefix, const std::string& section,
                                const std::map<std::string, std::vector<common::SettingsValue>>& args) const
{
    const std::string section_text = section.empty() ? std::string{} : "[" + section + "] ";
    for (const auto& [name, values] : args) {
        const auto flags = FlagsOfOption("-" + name);
        if (!flags) continue;
        for (const common::SettingsValue& value : values) {
            const std::string value_text = (*flags & HIDE_VALUE) ? "****" : value.Serialize();
            LogInfo("%s %s%s=%s\n", prefix, section_text, name, value_text);
        }
    }
}

void ArgsManager::LogArgs() const
{
    LOCK(m_mutex);
    for (const auto& [section, args] : m_values.config_file_settings) {
        logArgsPrefix("Config file arg:", section, args);
    }
    for (const auto& [name, value] : m_values.rw_settings) {
        const auto flags = FlagsOfOption("-" + name);
        // An unregistered name is still logged (it may be a typo worth seeing), but a secret's
        // value never is, registered or not.
        const bool hide = flags ? (*flags & HIDE_VALUE) != 0 : IsSecretOptionName(SplitOptionKey(name).name);
        LogInfo("Setting file arg: %s = %s\n", name, hide ? "****" : value.Serialize());
    }
    logArgsPrefix("R/W config file arg:", "", m_values.rw_config_settings);
    logArgsPrefix("Command-line arg:", "", m_values.command_line_settings);
}
