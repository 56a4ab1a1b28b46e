#include <common/settings.h>

#include <config/halmiret-config.h>
#include <util/tinyformat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace common {

const std::string SETTINGS_WARNING_KEY{"_warning_"};

namespace {

bool IsNegation(const SettingsValue& value) { return value.IsFalse(); }

bool IsConfigLike(SettingsSource source)
{
    return source == SettingsSource::RW_CONFIG_FILE || source == SettingsSource::NETWORK_SECTION ||
           source == SettingsSource::DEFAULT_SECTION;
}

/** Calls fn(source, span) for every source where the name has an entry, in precedence order. */
template <typename Fn>
void MergeSettings(const Settings& settings, const std::string& section, const std::string& name, Fn&& fn)
{
    if (const auto* value = FindSettingKey(settings.forced_settings, name)) {
        fn(SettingsSource::FORCED, SettingsSpan(*value));
    }
    if (const auto* values = FindSettingKey(settings.command_line_settings, name)) {
        fn(SettingsSource::COMMAND_LINE, SettingsSpan(*values));
    }
    if (const auto* values = FindSettingKey(settings.rw_config_settings, name)) {
        fn(SettingsSource::RW_CONFIG_FILE, SettingsSpan(*values));
    }
    if (const auto* value = FindSettingKey(settings.rw_settings, name)) {
        fn(SettingsSource::SETTINGS_FILE, SettingsSpan(*value));
    }
    if (!section.empty()) {
        if (const auto* map = FindSettingKey(settings.config_file_settings, section)) {
            if (const auto* values = FindSettingKey(*map, name)) {
                fn(SettingsSource::NETWORK_SECTION, SettingsSpan(*values));
            }
        }
    }
    if (const auto* map = FindSettingKey(settings.config_file_settings, std::string{})) {
        if (const auto* values = FindSettingKey(*map, name)) {
            fn(SettingsSource::DEFAULT_SECTION, SettingsSpan(*values));
        }
    }
}

} // namespace

size_t SettingsSpan::negated() const
{
    for (size_t i = size; i > 0; --i) {
        if (IsNegation(data[i - 1])) return i;
    }
    return 0;
}

bool SettingsSpan::last_negated() const { return size > 0 && IsNegation(data[size - 1]); }

bool SettingsSpan::empty() const { return size == 0 || last_negated(); }

const SettingsValue* SettingsSpan::begin() const { return data + negated(); }

const SettingsValue* SettingsSpan::end() const { return data + size; }

SettingsValue ResolveSetting(const Settings& settings, const std::string& section, const std::string& name,
                             bool skip_default_section, bool skip_nonpersistent, bool chain_type_query)
{
    SettingsValue result;
    bool done = false;
    MergeSettings(settings, section, name, [&](SettingsSource source, SettingsSpan span) {
        if (done) return;
        // A negation in the default section applies even where its values are ignored.
        if (source == SettingsSource::DEFAULT_SECTION && skip_default_section && !span.last_negated()) return;
        if (skip_nonpersistent && (source == SettingsSource::FORCED || source == SettingsSource::COMMAND_LINE)) return;
        if (chain_type_query && span.last_negated()) return;
        if (!span.empty()) {
            // In configuration files the first assignment wins; elsewhere the last one.
            result = IsConfigLike(source) && !chain_type_query ? *span.begin() : *(span.end() - 1);
            done = true;
        } else if (span.last_negated()) {
            result = false;
            done = true;
        }
    });
    return result;
}

std::vector<SettingsValue> ResolveSettingsList(const Settings& settings, const std::string& section,
                                               const std::string& name, bool skip_default_section)
{
    std::vector<SettingsValue> result;
    bool done = false;
    bool prev_negated_empty = false;
    MergeSettings(settings, section, name, [&](SettingsSource source, SettingsSpan span) {
        if (source == SettingsSource::DEFAULT_SECTION && skip_default_section) return;
        // Configuration values still count after a command-line negation that was followed by
        // new values, but not after one that left the list empty.
        const bool add = !done || (IsConfigLike(source) && !prev_negated_empty);
        if (add) {
            for (const auto* it = span.begin(); it != span.end(); ++it) {
                if (it->IsArray()) {
                    for (const auto& element : it->Values()) result.push_back(element);
                } else {
                    result.push_back(*it);
                }
            }
        }
        if (span.negated() > 0 || source == SettingsSource::FORCED) done = true;
        if (span.last_negated() && result.empty()) prev_negated_empty = true;
    });
    return result;
}

bool IsDefaultSectionOnly(const Settings& settings, const std::string& section, const std::string& name)
{
    bool has_default_section_setting = false;
    bool has_other_setting = false;
    MergeSettings(settings, section, name, [&](SettingsSource source, SettingsSpan span) {
        if (span.empty()) return;
        if (source == SettingsSource::DEFAULT_SECTION) {
            has_default_section_setting = true;
        } else {
            has_other_setting = true;
        }
    });
    return has_default_section_setting && !has_other_setting;
}

bool ReadSettingsJson(const fs::path& path, std::map<std::string, SettingsValue>& values,
                      std::vector<std::string>& errors)
{
    values.clear();
    errors.clear();

    // Throws for a status that cannot be queried; absence is the normal first start.
    const fs::file_status status = fs::status(path);
    if (!fs::exists(status)) return true;

    // A FIFO or device would block or never end; only a regular file is a settings file.
    std::ifstream file;
    if (fs::is_regular_file(status)) file.open(path);
    if (!file.is_open()) {
        errors.emplace_back(tinyformat::format("%s. Please check permissions.", fs::PathToString(path)));
        return false;
    }

    SettingsValue in;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!in.Parse(text)) {
        errors.emplace_back(tinyformat::format("Settings file %s does not contain valid JSON. This may be caused by a crash, "
                                        "power loss, full disk, or storage error, and can be fixed by removing the "
                                        "file, which will reset settings to default values.",
                                        fs::PathToString(path)));
        return false;
    }
    if (file.fail() && !file.eof()) {
        errors.emplace_back(tinyformat::format("Failed reading settings file %s", fs::PathToString(path)));
        return false;
    }
    file.close();

    if (!in.IsObject()) {
        errors.emplace_back(tinyformat::format("Found non-object value %s in settings file %s", in.Serialize(),
                                        fs::PathToString(path)));
        return false;
    }

    const std::vector<std::string>& keys = in.Keys();
    const std::vector<UniValue>& members = in.Values();
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!values.emplace(keys[i], members[i]).second) {
            errors.emplace_back(tinyformat::format("Found duplicate key %s in settings file %s", keys[i],
                                            fs::PathToString(path)));
            values.clear();
            break;
        }
    }
    values.erase(SETTINGS_WARNING_KEY);
    return errors.empty();
}

bool WriteSettingsJson(const fs::path& path, const std::map<std::string, SettingsValue>& values,
                       std::vector<std::string>& errors, std::string_view kind)
{
    const auto failed = [&](const char* verb, const char* suffix) {
        // The system's reason, taken before anything else can change errno.
        const std::string reason = std::strerror(errno);
        errors.emplace_back(
            tinyformat::format("Error: Unable to %s %s %s%s: %s", verb, kind, fs::PathToString(path), suffix, reason));
        return false;
    };
    SettingsValue out(SettingsValue::VOBJ);
    out.AppendFieldUnchecked(SETTINGS_WARNING_KEY,
                             tinyformat::format("This file is automatically generated and updated by %s. Please do not edit "
                                         "this file while the node is running, as any changes might be ignored or "
                                         "overwritten.",
                                         PACKAGE_NAME));
    for (const auto& [name, value] : values) out.AppendFieldUnchecked(name, value);

    std::ofstream file;
    file.open(path, std::ios::out | std::ios::trunc);
    if (file.fail()) return failed("open", " for writing");
    file << out.Serialize(/*indent=*/4, /*level=*/1) << "\n";
    file.flush();
    if (file.fail()) return failed("write", "");
    file.close();
    if (file.fail()) return failed("close", "");
    return true;
}

} // namespace common
