#ifndef HALMIRET_COMMON_SETTINGS_H
#define HALMIRET_COMMON_SETTINGS_H

// Option values by source, the rules that merge them, and the settings file's JSON form.
//
// `common::Settings` keeps every source apart (forced values, command line, R/W configuration
// file, settings file, configuration-file sections) so that the precedence can be applied at
// lookup time rather than when a value arrives; a later change of one layer therefore never
// loses what another layer said. The merge functions are pure and take no lock: the option
// store (common/args.h) owns the record and calls them under its own mutex.
//
// The reader and writer of the settings file report every failure as an English text in an
// error list and return false; they never throw, except that a failing status query of the path
// (other than its absence) raises fs::filesystem_error.

#include <json/univalue.h>
#include <util/fs.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace common {

/** One setting value. Boolean false is a negation (-nofoo). */
using SettingsValue = UniValue;

/** The value layers of the option store. Names are option names without the leading "-". */
struct Settings {
    std::map<std::string, SettingsValue> forced_settings;
    std::map<std::string, std::vector<SettingsValue>> command_line_settings;
    std::map<std::string, std::vector<SettingsValue>> rw_config_settings;
    std::map<std::string, SettingsValue> rw_settings;
    //! Section "" is the default section; any other name is a network's section.
    std::map<std::string, std::map<std::string, std::vector<SettingsValue>>> config_file_settings;
};

/** The places a setting is looked up, in precedence order. */
enum class SettingsSource {
    FORCED,
    COMMAND_LINE,
    RW_CONFIG_FILE,
    SETTINGS_FILE,
    NETWORK_SECTION,
    DEFAULT_SECTION,
};

/** A non-owning view of a run of values of one source. */
struct SettingsSpan {
    SettingsSpan() = default;
    explicit SettingsSpan(const SettingsValue& value) noexcept : data{&value}, size{1} {}
    explicit SettingsSpan(const std::vector<SettingsValue>& values) noexcept : data{values.data()}, size{values.size()} {}

    /** One-based position of the last negation, 0 when there is none. */
    size_t negated() const;
    /** The last value is a negation. */
    bool last_negated() const;
    /** No value, or the last one is a negation. */
    bool empty() const;
    /** The first value after the last negation. */
    const SettingsValue* begin() const;
    const SettingsValue* end() const;

    const SettingsValue* data = nullptr;
    size_t size = 0;
};

/** The key of the settings file's warning member. */
extern const std::string SETTINGS_WARNING_KEY;

/** One setting merged across the sources; null when none gives a value. */
SettingsValue ResolveSetting(const Settings& settings, const std::string& section, const std::string& name,
                             bool skip_default_section, bool skip_nonpersistent, bool chain_type_query);

/** A list setting merged across the sources; empty when none gives a value. */
std::vector<SettingsValue> ResolveSettingsList(const Settings& settings, const std::string& section,
                                               const std::string& name, bool skip_default_section);

/** True when only the default section gives the setting a (non-negated) value. */
bool IsDefaultSectionOnly(const Settings& settings, const std::string& section, const std::string& name);

/** The entry of `name` in `map`, or null. */
template <typename Map>
auto FindSettingKey(Map& map, const std::string& name) -> decltype(&map.begin()->second)
{
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

/** Reads the settings file's members into `values` (emptied first). A missing file is an empty
 *  map. False with texts in `errors` for an unreadable file, invalid JSON, a non-object or a
 *  duplicate key (the map is then empty). The "_warning_" member is dropped. */
[[nodiscard]] bool ReadSettingsJson(const fs::path& path, std::map<std::string, SettingsValue>& values,
                                    std::vector<std::string>& errors);

/** Writes `values` as the settings file at `path` (replacing it in place; callers that want a
 *  durable replacement write a temporary file and move it). False with texts in `errors`, each
 *  naming the file as `kind` and giving the system's reason. */
[[nodiscard]] bool WriteSettingsJson(const fs::path& path, const std::map<std::string, SettingsValue>& values,
                                     std::vector<std::string>& errors, std::string_view kind = "settings file");

} // namespace common

#endif
