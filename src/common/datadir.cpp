// Data directories, the configuration paths and the settings file of the option store.

#include <common/args.h>

#include <common/replace_file.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/tinyformat.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace common::detail {
ReplaceFilesFn g_replace_files = &ReplaceFilesDurably;
} // namespace common::detail

fs::path DefaultDataDirPath()
{
    const char* home = std::getenv("HOME");
    const fs::path base = (home == nullptr || home[0] == '\0') ? fs::path("/") : fs::PathFromString(home);
    return base / ".halmiret";
}

bool DataDirOptionValid(const ArgsManager& args)
{
    const fs::path datadir = args.GetPathValue("-datadir");
    return datadir.empty() || fs::is_directory(fs::absolute(datadir));
}

void SaveErrors(const std::vector<std::string>& errors, std::vector<std::string>* out)
{
    for (const std::string& error : errors) {
        if (out) {
            out->push_back(error);
        } else {
            LogWarning("%s", error);
        }
    }
}

fs::path ArgsManager::ResolveDataDir(bool net_specific) const
{
    LOCK(m_mutex);
    fs::path& cache = net_specific ? m_net_datadir_cache : m_datadir_cache;
    if (!cache.empty()) return cache;

    const fs::path datadir = GetPathValue("-datadir");
    if (!datadir.empty()) {
        cache = fs::absolute(datadir);
        if (!fs::is_directory(cache)) {
            // Not cached, so that a directory created later is found by the next call.
            cache.clear();
            return cache;
        }
    } else {
        cache = DefaultDataDirPath();
    }
    if (net_specific) {
        if (const std::string subdir = NetworkSubdir(); !subdir.empty()) cache /= subdir;
    }
    return cache;
}

fs::path ArgsManager::BlocksDirPath() const
{
    LOCK(m_mutex);
    fs::path& cache = m_blocks_dir_cache;
    if (!cache.empty()) return cache;

    if (IsArgSpecified("-blocksdir")) {
        cache = fs::absolute(GetPathValue("-blocksdir"));
        if (!fs::is_directory(cache)) {
            cache.clear();
            return cache;
        }
    } else {
        cache = ResolveDataDir(/*net_specific=*/false);
        if (cache.empty()) return cache;
    }
    if (const std::string subdir = NetworkSubdir(); !subdir.empty()) cache /= subdir;
    cache /= "blocks";
    // The data directory's block index names the files of a -blocksdir folder it has used. When
    // that folder is gone, the disk holding it is most likely not mounted: a folder made now would
    // put the node's files on the disk beneath the mount point. Only a rebuild of the index starts
    // a new one.
    std::error_code ec;
    if (IsArgSpecified("-blocksdir") && !fs::exists(cache, ec) && !GetBoolValue("-reindex", false)) {
        const fs::path net_dir = ResolveDataDir(/*net_specific=*/true);
        if (!net_dir.empty() && fs::exists(net_dir / "blocks" / "index", ec)) return cache;
    }
    try {
        CreateDirectoriesIfMissing(cache);
    } catch (...) {
        cache.clear();
        throw;
    }
    return cache;
}

void ArgsManager::ForgetCachedPaths()
{
    LOCK(m_mutex);
    m_datadir_cache.clear();
    m_net_datadir_cache.clear();
    m_blocks_dir_cache.clear();
}

void ArgsManager::SetConfigFilePath(fs::path path)
{
    LOCK(m_mutex);
    Assert(!m_config_path);
    m_config_path = std::move(path);
}

fs::path ArgsManager::GetConfigFilePath() const
{
    LOCK(m_mutex);
    return *Assert(m_config_path);
}

fs::path ArgsManager::GetRWConfigFilePath() const
{
    LOCK(m_mutex);
    return *Assert(m_rwconf_path);
}

bool ArgsManager::RwConfigHasPrune() const
{
    LOCK(m_mutex);
    return m_rwconf_has_prune;
}

bool ArgsManager::SettingsFilePath(fs::path* filepath, bool temp, bool backup) const
{
    fs::path settings = GetPathValue("-settings", HALMIRET_SETTINGS_FILENAME);
    if (settings.empty()) return false;
    if (backup) settings += ".bak";
    if (filepath) {
        const fs::path datadir = ResolveDataDir(/*net_specific=*/true);
        // Start-up checks -datadir first; a directory that vanished since is an error to report,
        // not an invariant to abort on.
        if (datadir.empty()) {
            throw std::runtime_error(tinyformat::format("specified data directory \"%s\" does not exist.",
                                                        GetStringArg("-datadir", "")));
        }
        *filepath = fsbridge::AbsPathJoin(datadir, temp ? fs::PathFromString(fs::PathToString(settings) + ".tmp") : settings);
    }
    return true;
}

namespace {

/** A value that some lookup can use: a scalar, or an array of scalars (list settings). */
bool UsableSettingKind(const common::SettingsValue& value)
{
    if (value.IsObject()) return false;
    if (value.IsArray()) {
        for (const auto& element : value.Values()) {
            if (element.IsObject() || element.IsArray()) return false;
        }
    }
    return true;
}

} // namespace

bool ArgsManager::ReadSettingsFile(std::vector<std::string>* errors)
{
    fs::path path;
    if (!SettingsFilePath(&path, /*temp=*/false)) return true;

    LOCK(m_mutex);
    m_values.rw_settings.clear();
    std::vector<std::string> read_errors;
    if (!common::ReadSettingsJson(path, m_values.rw_settings, read_errors)) {
        SaveErrors(read_errors, errors);
        return false;
    }
    // A value no lookup can convert would otherwise surface as an exception at the first
    // lookup, deep in start-up; refusing it here makes it a settings error the user can act on.
    for (const auto& [name, value] : m_values.rw_settings) {
        if (!UsableSettingKind(value)) {
            read_errors.push_back(tinyformat::format("Setting %s in settings file %s has a value of unsupported type %s",
                                                     name, fs::PathToString(path), UniValueTypeName(value.GetType())));
        }
    }
    if (!read_errors.empty()) {
        m_values.rw_settings.clear();
        SaveErrors(read_errors, errors);
        return false;
    }
    for (const auto& [name, value] : m_values.rw_settings) {
        const KeyInfo key = SplitOptionKey(name);
        if (!FlagsOfOption("-" + key.name)) LogWarning("Ignoring unknown rw_settings value %s\n", name);
    }
    return true;
}

std::optional<FileReplacement> common::detail::WriteSettingsTemp(const ArgsManager& args,
                                                                const std::map<std::string, SettingsValue>& values,
                                                                std::vector<std::string>* errors, bool backup)
{
    fs::path path, path_tmp;
    if (!args.SettingsFilePath(&path, /*temp=*/false, backup) || !args.SettingsFilePath(&path_tmp, /*temp=*/true, backup)) {
        throw std::logic_error("Attempt to write settings file when dynamic settings are disabled.");
    }
    std::vector<std::string> write_errors;
    if (!WriteSettingsJson(path_tmp, values, write_errors)) {
        // What was written before the failure is no settings file.
        std::error_code ec;
        fs::remove(path_tmp, ec);
        SaveErrors(write_errors, errors);
        return std::nullopt;
    }
    return FileReplacement{path_tmp, path};
}

void common::detail::DropSettingsTemp(const FileReplacement& file, std::vector<std::string>* errors,
                                      const std::optional<ReplaceFailure>& failure)
{
    std::error_code ec;
    fs::remove(file.first, ec);
    if (failure && failure->step == ReplaceFailure::Step::SYNC) {
        SaveErrors({tinyformat::format("Failed to sync settings file %s: %s\n", fs::PathToString(file.first),
                                       SystemErrorString(failure->error))},
                   errors);
        return;
    }
    SaveErrors({tinyformat::format("Failed renaming settings file %s to %s\n", fs::PathToString(file.first),
                                   fs::PathToString(file.second))},
               errors);
}

bool ArgsManager::WriteSettingsFile(std::vector<std::string>* errors, bool backup) const
{
    LOCK(m_mutex);
    const std::optional<FileReplacement> file = common::detail::WriteSettingsTemp(*this, m_values.rw_settings, errors, backup);
    if (!file) return false;
    // Synced before and after the rename: the file is rewritten at every start, so a rename that
    // reached the disk before the data would regularly leave an empty settings file behind.
    std::optional<ReplaceFailure> why;
    if (common::detail::g_replace_files({&*file, 1}, &why) != 1) {
        common::detail::DropSettingsTemp(*file, errors, why);
        return false;
    }
    return true;
}
