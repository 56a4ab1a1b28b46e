/*
 * Registers the logging options, copies their values into the process-wide logger and opens the
 * log, then records which data directory and config files are in use. The setters have to run
 * before StartLogging, which reads the file switch and path they leave in the logger and bases its
 * shrinking default on whether a debug category is on. Levels and categories can be refused, and
 * come back as an error for the caller to show. StartLogging reports its own problems through a
 * pair of replaceable handlers, with the log as fallback.
 */
#include <init/common.h>

#include <common/args.h>
#include <util/clientversion.h>
#include <util/fs.h>
#include <util/isodate.h>
#include <util/logging.h>
#include <util/string.h>
#include <util/sync.h>
#include <util/time.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <utility>

namespace {

// Both the help text and SetLoggingOptions use this constant, so the documented default and the
// applied one change together. The same goes for the switches below that SetLoggingOptions reads;
// the help prints them with %u, as 0 or 1.
constexpr char DEFAULT_DEBUGLOGFILE[] = "debug.log";
constexpr bool DEFAULT_LOGIPS{false};
constexpr bool DEFAULT_LOGTIMESTAMPS{true};
constexpr bool DEFAULT_LOGTHREADNAMES{false};
constexpr bool DEFAULT_LOGSOURCELOCATIONS{false};
constexpr bool DEFAULT_LOGTIMEMICROS{false};
constexpr bool DEFAULT_LOGLEVELALWAYS{false};
constexpr bool DEFAULT_LOGRATELIMIT{true};

// Held only to copy or replace a handler, not while one runs, so a handler may itself call
// SetInitMessageHandlers without deadlocking on this mutex.
Mutex g_handlers_mutex;
init::InitMessageFn g_init_error GUARDED_BY(g_handlers_mutex);
init::InitMessageFn g_init_warning GUARDED_BY(g_handlers_mutex);

// Hands the message to the installed error handler, or logs its untranslated text when there is
// none. With a handler installed nothing is logged here, so the handler decides whether the
// message also reaches the log.
void ReportInitError(const bilingual_str& message)
{
    const init::InitMessageFn handler = WITH_LOCK(g_handlers_mutex, return g_init_error;);
    if (handler) {
        handler(message);
    } else {
        LogError("%s\n", message.original);
    }
}

void ReportInitWarning(const bilingual_str& message)
{
    // Tested apart from the error handler: if only an error handler is installed, warnings still
    // go to the log.
    const init::InitMessageFn handler = WITH_LOCK(g_handlers_mutex, return g_init_warning;);
    if (handler) {
        handler(message);
    } else {
        LogWarning("%s\n", message.original);
    }
}

} // namespace

void AddLoggingOptions(ArgsManager& args)
{
    // Needed only for the names of categories and levels, so that the help lists what the logger
    // itself knows.
    const VLLog::Logger& logger = LoggerInstance();
    args.AddArg("-debuglogfile=<file>",
                tinyformat::format("Specify location of debug log file (default: %s). Relative paths will be prefixed "
                                   "by a net-specific datadir location. Pass -nodebuglogfile to disable writing the "
                                   "log to a file.",
                                   DEFAULT_DEBUGLOGFILE),
                ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    args.AddArg("-debug=<category>",
                "Output debug and trace logging (default: -nodebug, supplying <category> is optional). If <category> "
                "is not supplied or if <category> is 1 or \"all\", output all debug logging. If <category> is 0 or "
                "\"none\", any other categories are ignored. Other valid values for <category> are: " +
                    logger.CategoryNamesText() + ". This option can be specified multiple times to output multiple categories.",
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING_TESTING);
    args.AddArg("-debugexclude=<category>",
                "Exclude debug and trace logging for a category. Can be used in conjunction with -debug=1 to output "
                "debug and trace logging for all categories except the specified category. This option can be "
                "specified multiple times to exclude multiple categories. This takes priority over \"-debug\"",
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING_TESTING);
    args.AddArg("-logips", tinyformat::format("Include IP addresses in debug output (default: %u)", DEFAULT_LOGIPS),
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING_TESTING);
    // The one option here registered without ANY_VALUE. SetLoggingLevel parses each value as text
    // and has no case of its own for a negated or bare option.
    args.AddArg("-loglevel=<level>|<category>:<level>",
                tinyformat::format("Set the global or per-category severity level for logging categories enabled with "
                                   "the -debug configuration option or the logging RPC. Possible values are %s "
                                   "(default=%s). The following levels are always logged: error, warning, info. If "
                                   "<category>:<level> is supplied, the setting will override the global one and may "
                                   "be specified multiple times to set multiple category-specific levels. <category> "
                                   "can be: %s.",
                                   logger.LevelNamesText(), VLLog::Logger::LogLevelToStr(VLLog::DEFAULT_LOG_LEVEL),
                                   logger.CategoryNamesText()),
                ArgsManager::DEBUG_HELP_ONLY | ArgsManager::NO_NEGATION | ArgsManager::VALUE_REQUIRED,
                OptionsCategory::DEBUGGING_TESTING);
    args.AddArg("-logtimestamps",
                tinyformat::format("Prepend debug output with timestamp (default: %u)", DEFAULT_LOGTIMESTAMPS),
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING_TESTING);
    args.AddArg("-logthreadnames",
                tinyformat::format("Prepend debug output with name of the originating thread (default: %u)",
                                   DEFAULT_LOGTHREADNAMES),
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING_TESTING);
    args.AddArg("-logsourcelocations",
                tinyformat::format("Prepend debug output with name of the originating source location (source file, "
                                   "line number and function name) (default: %u)",
                                   DEFAULT_LOGSOURCELOCATIONS),
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING_TESTING);
    args.AddArg("-logtimemicros",
                tinyformat::format("Add microsecond precision to debug timestamps (default: %u)", DEFAULT_LOGTIMEMICROS),
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, OptionsCategory::DEBUGGING_TESTING);
    args.AddArg("-loglevelalways",
                tinyformat::format("Always prepend a category and level (default: %u)", DEFAULT_LOGLEVELALWAYS),
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING_TESTING);
    args.AddArg("-logratelimit",
                tinyformat::format("Apply rate limiting to unconditional logging to mitigate disk-filling attacks "
                                   "(default: %u)",
                                   DEFAULT_LOGRATELIMIT),
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, OptionsCategory::DEBUGGING_TESTING);
    // The default is spelled out in words because it depends on -daemon; SetLoggingOptions works
    // it out.
    args.AddArg("-printtoconsole",
                "Send trace/debug info to console (default: 1 when no -daemon. To disable logging to file, set "
                "-nodebuglogfile)",
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING_TESTING);
    // This default depends on the debug categories, and is settled only in StartLogging.
    args.AddArg("-shrinkdebugfile", "Shrink debug log file on client startup (default: 1 when no -debug)",
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING_TESTING);
}

// Only fills in fields and opens nothing, so it cannot report an unusable log path; that shows up
// in StartLogging.
void SetLoggingOptions(const ArgsManager& args)
{
    VLLog::Logger& logger = LoggerInstance();
    // Only the negated form turns the file off. The path below is set either way, but StartLogging
    // shrinks the file only when this is true.
    logger.m_to_file = !args.IsNegated("-debuglogfile");
    logger.m_file_path = AbsolutePathForConfigValue(args, args.GetPathValue("-debuglogfile", DEFAULT_DEBUGLOGFILE));
    // An explicit -printtoconsole wins over -daemon. With -daemon=1 alone the default is !true, so
    // the console stays quiet; with neither option it is !false, and the log is printed.
    logger.m_to_console = args.GetBoolValue("-printtoconsole", !args.GetBoolValue("-daemon", false));
    logger.m_with_timestamps = args.GetBoolValue("-logtimestamps", DEFAULT_LOGTIMESTAMPS);
    logger.m_with_micros = args.GetBoolValue("-logtimemicros", DEFAULT_LOGTIMEMICROS);
    logger.m_with_thread_names = args.GetBoolValue("-logthreadnames", DEFAULT_LOGTHREADNAMES);
    logger.m_with_source_locations = args.GetBoolValue("-logsourcelocations", DEFAULT_LOGSOURCELOCATIONS);
    logger.m_always_category_level = args.GetBoolValue("-loglevelalways", DEFAULT_LOGLEVELALWAYS);
    // A global rather than a logger field, unlike the settings above.
    g_log_ip_addresses = args.GetBoolValue("-logips", DEFAULT_LOGIPS);
}

// Applies the values in the order the option store returns them and stops at the first bad one.
// Levels set before it stay in force, so an error does not mean that nothing changed.
util::Result<void> SetLoggingLevel(const ArgsManager& args)
{
    VLLog::Logger& logger = LoggerInstance();
    for (const std::string& value : args.GetArgValues("-loglevel")) {
        // A category name is at least four characters, so a colon before that is part of a
        // (bad) global level rather than a separator.
        if (value.find(':', 3) == std::string::npos) {
            // The colon search starts at index 3, so "ab:info", with its colon at index 2, arrives
            // here whole as a global level, while "abc:info" takes the other branch.
            if (!logger.SetLevelByName(value)) {
                return util::Error{tinyformat::FormatBilingual(
                    TranslateLiteral("Unsupported global logging level %s=%s. Valid values: %s."), "-loglevel", value,
                    logger.LevelNamesText())};
            }
        } else {
            const std::vector<std::string> pieces = SplitString(value, ":");
            // The count is tested first, which keeps the two index accesses in range: "abc:info:x"
            // splits into three pieces and is refused without asking the logger.
            if (pieces.size() != 2 || !logger.SetCategoryLevelByName(pieces[0], pieces[1])) {
                // The numbered placeholders let the option name and the value be passed once each,
                // although the name appears twice in the text.
                return util::Error{tinyformat::FormatBilingual(
                    TranslateLiteral("Unsupported category-specific logging level %1$s=%2$s. Expected "
                                     "%1$s=<category>:<loglevel>. Valid categories: %3$s. Valid loglevels: %4$s."),
                    "-loglevel", value, logger.CategoryNamesText(), logger.LevelNamesText())};
            }
        }
    }
    return {};
}

// Enables the -debug categories, then takes away the excluded ones; this order is what gives
// -debugexclude its priority. An unknown name ends the work at once, leaving the earlier changes
// in place.
util::Result<void> SetLoggingCategories(const ArgsManager& args)
{
    VLLog::Logger& logger = LoggerInstance();
    const std::vector<std::string> categories = args.GetArgValues("-debug");
    // "0" or "none" cancels everything before it, invalid names included.
    const auto last_none = std::find_if(categories.rbegin(), categories.rend(),
                                        [](const std::string& c) { return c == "0" || c == "none"; });
    // The base of a reverse iterator is the element after the one it found. For "a", "0", "b" the
    // search stops at "0" and the loop enables only "b"; if the last value is "none" it enables
    // nothing. Without a match the base is the beginning, so every value is used. Skipped values
    // are just not enabled: a category that is already on stays on.
    for (auto it = last_none.base(); it != categories.end(); ++it) {
        if (!logger.EnableCategoryByName(*it)) {
            return util::Error{tinyformat::FormatBilingual(TranslateLiteral("Unsupported logging category %s=%s."),
                                                           "-debug", *it)};
        }
    }
    // A "0" or "none" has no special meaning in this list; each value goes to the logger as a
    // category name.
    for (const std::string& category : args.GetArgValues("-debugexclude")) {
        if (!logger.DisableCategoryByName(category)) {
            return util::Error{tinyformat::FormatBilingual(TranslateLiteral("Unsupported logging category %s=%s."),
                                                           "-debugexclude", category)};
        }
    }
    return {};
}

namespace init {

// Replaces both handlers together; an empty function sends that kind of message back to the log. A
// report on another thread may have copied the old handler just before, and can still call it
// after this returns, so whatever the old handler refers to must outlive such a call.
void SetInitMessageHandlers(InitMessageFn error, InitMessageFn warning)
{
    LOCK(g_handlers_mutex);
    g_init_error = std::move(error);
    g_init_warning = std::move(warning);
}

// Returns false only when the logger cannot start. A missing config file is at most a warning, and
// start-up goes on.
bool StartLogging(const ArgsManager& args)
{
    VLLog::Logger& logger = LoggerInstance();
    // Without -shrinkdebugfile the file is cut only if no debug category is on, so
    // SetLoggingCategories must already have run for the default to follow -debug.
    if (logger.m_to_file && args.GetBoolValue("-shrinkdebugfile", logger.AllCategoriesDisabled())) {
        // Before the file is opened, so the early lines are not the ones cut away.
        logger.ShrinkDebugFile();
    }
    if (!logger.StartLogging()) {
        const std::string text = tinyformat::format("Could not open debug log file %s", fs::PathToString(logger.m_file_path));
        // The text contains a path and is passed on without a translation lookup.
        ReportInitError(Untranslated(text));
        return false;
    }

    // With timestamps on, the lines carry the time themselves; without them, this is the line that
    // dates the run.
    if (!logger.m_with_timestamps) LogInfo("Startup time: %s\n", FormatIsoDateTime(GetTimeSeconds()));
    LogInfo("Default data directory %s\n", fs::PathToString(DefaultDataDirPath()));
    LogInfo("Using data directory %s\n", fs::PathToString(args.ResolveDataDir(/*net_specific=*/true)));

    const fs::path config_path = args.GetConfigFilePath();
    // Tested first, so that with -noconf the path is not looked up on disk.
    if (args.IsNegated("-conf")) {
        LogInfo("Config file: <disabled>\n");
    } else if (fs::is_directory(config_path)) {
        // Must come before the existence test, which a directory would pass too and so be logged
        // as a usable file.
        LogWarning("Config file: %s (is directory, not file)\n", fs::PathToString(config_path));
    } else if (fs::exists(config_path)) {
        LogInfo("Config file: %s\n", fs::PathToString(config_path));
    } else if (args.IsArgSpecified("-conf")) {
        // A missing file matters to the user only if they named it, hence a warning here and a
        // plain log line for the default path below.
        ReportInitWarning(tinyformat::FormatBilingual(TranslateLiteral("The specified config file %s does not exist"),
                                                      fs::PathToString(config_path)));
    } else {
        LogInfo("Config file: %s (not found, skipping)\n", fs::PathToString(config_path));
    }

    const fs::path rw_config_path = args.GetRWConfigFilePath();
    // The same distinction as for the main config file: a missing file brings a warning only when
    // -confrw was given.
    if (fs::exists(rw_config_path)) {
        LogInfo("R/W Config file: %s\n", fs::PathToString(rw_config_path));
    } else if (args.IsArgSpecified("-confrw")) {
        ReportInitWarning(tinyformat::FormatBilingual(
            TranslateLiteral("The specified R/W config file %s does not exist"), fs::PathToString(rw_config_path)));
    } else {
        LogInfo("R/W Config file: %s (not found, skipping)\n", fs::PathToString(rw_config_path));
    }

    // Runs after the logger has started and the config paths are logged, so the options follow the
    // files they may have come from.
    args.LogArgs();
    return true;
}

// InitLogging calls this right after SetLoggingOptions. The suffix is fixed text added to the
// version string.
void LogPackageVersion() { LogInfo("Halmiret version %s\n", FullVersionString() + " (release build)"); }

} // namespace init
