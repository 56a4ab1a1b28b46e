#ifndef HALMIRET_COMMON_ARGS_H
#define HALMIRET_COMMON_ARGS_H

// The option store: the registry of every command-line and configuration option, the one place
// where option values are read, and the file-system side that goes with it (data directories,
// the configuration file, the R/W configuration file and the settings file).
//
// Values arrive in layers (forced, command line, R/W configuration file, settings file, network
// section, default section; see common/settings.h) and are merged at every lookup, so each
// lookup returns a copy and no reference into the store ever leaves its lock. Every member
// function is safe to call from any thread: one recursive mutex guards all state, and the
// store's own operations call each other while holding it.
//
// Failure: parsing and file reading report false with an English message; lookups never throw
// for an absent value but do throw (std::runtime_error, UniValue::type_error) when a settings
// file holds a value of a kind the lookup cannot convert. Registration mistakes are programming
// errors and stop the program with an assertion failure.
//
// There is one process-wide instance, `g_args`; tests make their own.

#include <common/settings.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/sync.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

class ArgsManager;

/** The process-wide option store. */
extern ArgsManager g_args;

/** The default configuration file's name. */
inline constexpr char HALMIRET_CONF_FILENAME[] = "halmiret.conf";
/** The default R/W configuration file's name. */
inline constexpr char HALMIRET_RW_CONF_FILENAME[] = "halmiret_rw.conf";
/** The default settings file's name. */
inline constexpr char HALMIRET_SETTINGS_FILENAME[] = "settings.json";

/** The help categories; their numbers order the help text. */
enum class OptionsCategory : uint32_t {
    OPTIONS = 0,
    CONNECTION = 1,
    WALLET = 2,
    WALLET_DEBUGGING_TESTING = 3,
    ZEROMQ_NOTIFICATION = 4,
    DEBUGGING_TESTING = 5,
    CHAIN_SELECTION = 6,
    NODE_RELAY = 7,
    BLOCK_CREATION = 8,
    RPC_SERVER = 9,
    UI = 10,
    COMMANDS = 11,
    REGISTER_COMMANDS = 12,
    CLI_COMMANDS = 13,
    IPC_INTERPROCESS_CONNECTION = 14,
    STATISTIC = 15,
    //! Never listed in the help text.
    HIDDEN = 16,
};

/** A section met while reading a configuration file. */
struct ConfigSection {
    std::string name;
    std::string file;
    int line = 0;
};

/** An option key taken apart: "test.nolisten" is section "test", name "listen", negated. */
struct KeyInfo {
    std::string name;
    std::string section;
    bool negated = false;
};

/** The fixed list of test-only options, "name (description)". */
extern const std::vector<std::string> TEST_OPTION_HELP;

/** Splits an option key (without its leading "-") into section, negation and name. */
KeyInfo SplitOptionKey(std::string key);

/**
 * The setting value of one occurrence of an option: false for a negation (true, with a logged
 * warning, for a double negative such as -nofoo=0), else the text after "=" (the empty text when
 * `value` is absent). No value, and `error` set, when the option's flags refuse the form.
 */
std::optional<common::SettingsValue> InterpretValue(const KeyInfo& key, const std::string* value, unsigned int flags,
                                                    std::string& error);

// Conversions of a merged setting value. Null gives no value; objects and arrays throw
// UniValue::type_error; a number that is not a 64-bit integer throws "JSON integer out of range"
// from SettingToInt; a text SettingToDecimal cannot read throws "Parse error ('%s')".
std::optional<std::string> SettingToString(const common::SettingsValue& value);
std::string SettingToString(const common::SettingsValue& value, const std::string& default_value);
std::optional<int64_t> SettingToInt(const common::SettingsValue& value);
int64_t SettingToInt(const common::SettingsValue& value, int64_t default_value);
std::optional<bool> SettingToBool(const common::SettingsValue& value);
bool SettingToBool(const common::SettingsValue& value, bool default_value);
std::optional<int64_t> SettingToDecimal(const common::SettingsValue& value, int decimals);

class ArgsManager
{
public:
    /** Option flags; any combination. */
    enum Flags : uint32_t {
        ANY_VALUE = 0x001,      //!< an ordinary option; the store never tests this bit
        NO_NEGATION = 0x020,    //!< -noX is refused
        VALUE_REQUIRED = 0x040, //!< a bare -X is refused
        DEBUG_HELP_ONLY = 0x100,
        PER_NETWORK = 0x200,    //!< off main, values of the default section are ignored
        HIDE_VALUE = 0x400,     //!< the value is logged as "****"
        COMMAND = 0x800,        //!< registered by AddCommand only
    };

    struct OptionSpec {
        std::string help_suffix;
        std::string help_text;
        unsigned int flags = 0;
    };

    struct CommandInvocation {
        std::string command;
        std::vector<std::string> args;
    };

    ArgsManager() = default;
    ~ArgsManager() = default;
    ArgsManager(const ArgsManager&) = delete;
    ArgsManager& operator=(const ArgsManager&) = delete;

    // ---- Registration -------------------------------------------------------------------------

    /** Registers "-name[=<suffix>]" with its help text, flags and category. */
    void AddArg(const std::string& name, const std::string& help, unsigned int flags, OptionsCategory category);
    /** Registers each name in the hidden category with an empty help text. */
    void AddHiddenOptions(const std::vector<std::string>& names, unsigned int flags = ANY_VALUE);
    /** Registers a command word; from then on only registered words are accepted as commands. */
    void AddCommand(const std::string& cmd, const std::string& help);

    // ---- Parsing ------------------------------------------------------------------------------

    /** Fills the command-line layer from argv[1..]. False with `error` set on the first refused
     *  argument; the values of the arguments before it stay stored. */
    [[nodiscard]] bool ParseCommandLine(int argc, const char* const argv[], std::string& error);

    /** Reads one configuration text (lines "name=value", "[section]", "#" comments) into the
     *  configuration sections, or by name alone into `rw_target` when given. Options are applied
     *  only when every line parsed; false with `error` set otherwise. Unknown names fail unless
     *  `ignore_invalid_keys`, which only warns. */
    [[nodiscard]] bool ReadConfigStream(std::istream& stream, const std::string& file_name, std::string& error,
                                        bool ignore_invalid_keys = false,
                                        std::map<std::string, std::vector<common::SettingsValue>>* rw_target = nullptr);

    /** Reads the configuration file, its included files (one level) and the R/W configuration
     *  file, selecting the network on the way. False with `error` set; throws for a conflicting
     *  network selection or a non-text includeconf value. */
    [[nodiscard]] bool ReadConfigFiles(std::string& error, bool ignore_invalid_keys = false);

    // ---- Lookups ------------------------------------------------------------------------------

    common::SettingsValue GetEffectiveSetting(const std::string& arg) const;
    /** The merged value without the forced and command-line layers, for the name without "-". */
    common::SettingsValue GetStoredSetting(const std::string& name) const;
    bool IsArgSpecified(const std::string& arg) const;
    bool IsNegated(const std::string& arg) const;
    std::optional<std::string> GetOptionalArg(const std::string& arg) const;
    std::string GetStringArg(const std::string& arg, const std::string& default_value) const;
    std::optional<int64_t> GetOptionalIntArg(const std::string& arg) const;
    int64_t GetIntValue(const std::string& arg, int64_t default_value) const;
    std::optional<bool> GetOptionalBoolArg(const std::string& arg) const;
    bool GetBoolValue(const std::string& arg, bool default_value) const;
    std::optional<int64_t> GetIntWithPresence(const std::string& arg, int decimals) const;
    /** The empty path when negated; the default for an unset or empty value; otherwise the
     *  lexically normal path without a trailing separator (not made absolute). */
    fs::path GetPathValue(const std::string& arg, const fs::path& default_value = {}) const;
    std::optional<unsigned int> FlagsOfOption(const std::string& arg) const;

    std::vector<common::SettingsValue> GetSettingValues(const std::string& arg) const;
    /** The list as texts; a number, object or array throws UniValue::type_error. */
    std::vector<std::string> GetArgValues(const std::string& arg) const;
    bool TestOptionEnabled(const std::string& name) const;

    // ---- Writing ------------------------------------------------------------------------------

    void ForceSetValue(const std::string& arg, const common::SettingsValue& value);
    void ForceSetValue(const std::string& arg, const std::string& value);
    void ForceSetValue(const std::string& arg, const char* value) { ForceSetValue(arg, std::string{value}); }
    void ForceSetValue(const std::string& arg, int64_t value);
    /** Forces `value` unless the option is specified; true when it was forced. */
    bool SetDefaultValue(const std::string& arg, const std::string& value);
    bool SetDefaultBool(const std::string& arg, bool value);

    /** Runs fn on the value layers with the mutex held and returns its result. */
    template <typename Fn>
    auto WithSettingsLocked(Fn&& fn) -> decltype(fn(std::declval<common::Settings&>()))
    {
        LOCK(m_mutex);
        return fn(m_values);
    }

    // ---- Networks and sections ----------------------------------------------------------------

    void SetActiveNetwork(const std::string& name);
    /** The selected network, or the unknown -chain text; throws for conflicting options. */
    std::variant<ChainType, std::string> ChainOptionValue() const;
    /** Throws "Unknown chain %s." when -chain names no network. */
    ChainType ActiveChainType() const;
    std::string ActiveChainName() const;
    bool DefaultSectionApplies(const std::string& arg) const;
    std::set<std::string> NetworkOnlyArgsInDefaultSection() const;
    std::list<ConfigSection> UnrecognizedSections() const;

    // ---- Commands -----------------------------------------------------------------------------

    std::optional<CommandInvocation> GetCommandInvocation() const;
    void CheckSingleCliCommand() const;

    // ---- Diagnostics --------------------------------------------------------------------------

    /** Logs every setting of every layer except the forced one, values of HIDE_VALUE options
     *  masked. */
    void LogArgs() const;

    // ---- Help ---------------------------------------------------------------------------------

    std::string BuildHelpText() const;
    bool HelpOptionGiven() const;

    // ---- Directories and settings persistence -------------------------------------------------

    /** The base (false) or network (true) data directory; the empty path when -datadir names
     *  no existing directory. Creates nothing. */
    fs::path ResolveDataDir(bool net_specific) const;
    /** The blocks directory, created when missing; the empty path when -blocksdir names no
     *  existing directory; throws fs::filesystem_error when it cannot be created. A folder under
     *  -blocksdir that the data directory's block index once used is not made again unless
     *  -reindex is set: its files are elsewhere, and the chain-state load names them. */
    fs::path BlocksDirPath() const;
    void ForgetCachedPaths();
    void SetConfigFilePath(fs::path path);
    fs::path GetConfigFilePath() const;
    fs::path GetRWConfigFilePath() const;
    bool RwConfigHasPrune() const;

    /** False when the settings file is disabled (-nosettings); else true, with the absolute path
     *  (of the ".bak" copy with `backup`, followed by ".tmp" with `temp`) in *filepath. */
    bool SettingsFilePath(fs::path* filepath = nullptr, bool temp = false, bool backup = false) const;
    /** Replaces the settings-file layer by the file's content. False with the reasons added to
     *  `errors` (or logged when null), also for a member whose value no lookup could use. */
    [[nodiscard]] bool ReadSettingsFile(std::vector<std::string>* errors = nullptr);
    /** Writes the settings-file layer durably (temporary file, sync, rename, directory sync).
     *  Throws std::logic_error when the settings file is disabled. */
    [[nodiscard]] bool WriteSettingsFile(std::vector<std::string>* errors = nullptr, bool backup = false) const;

    /** Rewrites the R/W configuration file with `changes` (name without "-" to value) and makes
     *  them effective; with `also_settings_json`, the settings file takes each change too, but
     *  for the names in `file_only`. Throws on failure, leaving the files and the layers
     *  unchanged. */
    void RewriteRwConfigFile(const std::map<std::string, std::string>& changes, bool also_settings_json = true,
                             const std::set<std::string>& file_only = {});
    void SetRwConfigValue(const std::string& name, const std::string& value, bool also_settings_json = true);
    /** Moves the R/W configuration file aside to "<path>.reset"; throws when it can be neither
     *  moved nor removed. */
    void ResetRwConfigFile();

private:
    void logArgsPrefix(const std::string& prefix, const std::string& section,
                       const std::map<std::string, std::vector<common::SettingsValue>>& args) const;
    /** The network data subdirectory of the active network ("" for main or none). */
    std::string NetworkSubdir() const;
    bool ReadChainFlag(const std::string& name) const;
    size_t AddIncludes(std::vector<std::string>& names, const std::string& section, size_t skip) const;

    mutable RecursiveMutex m_mutex;
    common::Settings m_values GUARDED_BY(m_mutex);
    std::vector<std::string> m_command_words GUARDED_BY(m_mutex);
    std::string m_active_section GUARDED_BY(m_mutex);
    std::set<std::string> m_network_only_options GUARDED_BY(m_mutex);
    std::map<OptionsCategory, std::map<std::string, OptionSpec>> m_option_table GUARDED_BY(m_mutex);
    bool m_any_command_ok GUARDED_BY(m_mutex){true};
    std::list<ConfigSection> m_seen_sections GUARDED_BY(m_mutex);
    std::optional<fs::path> m_config_path GUARDED_BY(m_mutex);
    std::optional<fs::path> m_rwconf_path GUARDED_BY(m_mutex);
    bool m_rwconf_has_prune GUARDED_BY(m_mutex){false};
    mutable fs::path m_blocks_dir_cache GUARDED_BY(m_mutex);
    mutable fs::path m_datadir_cache GUARDED_BY(m_mutex);
    mutable fs::path m_net_datadir_cache GUARDED_BY(m_mutex);
};

// ---- Directories and persistence (free functions) ---------------------------------------------

/** ".halmiret" under $HOME, or under "/" when HOME is unset or empty. */
fs::path DefaultDataDirPath();
/** True when -datadir is unset, negated or empty, or names an existing directory. */
bool DataDirOptionValid(const ArgsManager& args);
/** Appends each error to `out` when given, else logs each as a warning. */
void SaveErrors(const std::vector<std::string>& errors, std::vector<std::string>* out);
/** Copies a configuration text with `changes` applied, keeping every other line; see
 *  common/rwconfig.cpp. Throws std::invalid_argument for a name or value that cannot be written
 *  and std::ios_base::failure when the streams cannot be rewound. */
void RewriteRwConfigStream(std::istream& in, std::ostream& out, const std::map<std::string, std::string>& changes);
/** Throws std::invalid_argument for a text that would not read back as written: a line break,
 *  blanks at either end, or a "#" (which starts a comment). */
void CheckConfigNameValue(const std::string& text);

// ---- Configuration file (free functions) ------------------------------------------------------

/** False with `error` set when the key may not appear in a configuration file. */
bool IsConfSupported(const KeyInfo& key, std::string& error);
/** An empty or rooted path unchanged; otherwise joined to the (network) data directory. */
fs::path AbsolutePathForConfigValue(const ArgsManager& args, const fs::path& path, bool net_specific = true);

// ---- Help (free functions) --------------------------------------------------------------------

/** The heading followed by "\n\n". */
std::string HelpGroupHeading(const std::string& heading);
/** "  <option>\n" then the paragraph wrapped at 72 columns with indent 7, then "\n\n". */
std::string HelpOptionEntry(const std::string& option, const std::string& message);
/** Registers -help, -h and -?. */
void SetupHelpArgs(ArgsManager& args);

#endif
