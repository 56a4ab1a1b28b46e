#include <dbwrapper_faults.h>

#include <util/logging.h>
#include <util/tinyformat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace {

/** Whether LevelDB's text ends with the system's reason for `error` (its posix environment ends
 *  each I/O error with strerror of the failed call). */
bool EndsWithError(std::string_view text, int error)
{
    const std::string reason = std::string{": "} + std::strerror(error);
    return text.ends_with(reason);
}

} // namespace

std::optional<std::string> AccessFailureCause(const std::string& status_text)
{
    if (!status_text.starts_with(LEVELDB_IO_ERROR)) return std::nullopt;
    // LevelDB's posix environment ends the text with strerror of the failed call, in the
    // process's locale; its own table of locks in the process has a fixed text.
    if (status_text.ends_with(": already held by process") || status_text.starts_with("IO error: lock ")) {
        return "its lock is held by another process or instance";
    }
    if (EndsWithError(status_text, EROFS)) return "the file system is read-only";
    if (EndsWithError(status_text, EACCES) || EndsWithError(status_text, EPERM)) return "permission denied";
    return std::nullopt;
}

bool ShowsDamage(std::string_view status_text)
{
    if (status_text.starts_with(LEVELDB_FATAL_PREFIX)) status_text.remove_prefix(LEVELDB_FATAL_PREFIX.size());
    if (status_text.starts_with("Corruption: ")) return true;
    if (status_text.starts_with("Invalid argument: ") &&
        status_text.ends_with("does not exist (create_if_missing is false)")) {
        return true;
    }
    if (!status_text.starts_with(LEVELDB_IO_ERROR) || !EndsWithError(status_text, EINVAL)) return false;
    std::string_view file = status_text.substr(0, status_text.size() - 2 - std::strlen(std::strerror(EINVAL)));
    return file.ends_with(".ldb") || file.ends_with(".sst");
}

std::string FoundDamageText(const fs::path& file, std::string_view what)
{
    return tinyformat::format("Corruption: %s: %s", fs::PathToString(file), std::string{what});
}

std::string LostManifestEditText(const fs::path& dir, const fs::path& missing, const fs::path& newer)
{
    return FoundDamageText(dir, tinyformat::format("the database has lost an edit of its MANIFEST: the log %s, from "
                                                   "which its last edit replays it, is missing while the newer %s "
                                                   "holds writes",
                                                   fs::PathToString(missing.filename()),
                                                   fs::PathToString(newer.filename())));
}

std::string WriteFailureCause(const std::string& error)
{
    std::string_view text{error};
    if (text.starts_with(LEVELDB_FATAL_PREFIX)) text.remove_prefix(LEVELDB_FATAL_PREFIX.size());
    const std::string status{text};
    std::optional<std::string> cause = AccessFailureCause(status);
    if (!cause && status.starts_with(LEVELDB_IO_ERROR)) {
        if (EndsWithError(status, ENOSPC) || EndsWithError(status, EDQUOT)) {
            cause = "the disk is full";
        } else if (EndsWithError(status, EIO)) {
            cause = "the disk reports an input/output error";
        }
    }
    return cause ? tinyformat::format("%s (%s)", *cause, status) : status;
}

bool IsNewDatabaseFolder(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return true;
    bool holds_data{false};
    for (const fs::directory_entry& entry : fs::directory_iterator{path}) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name == "CURRENT") return false;
        const fs::path extension = entry.path().extension();
        // LevelDB writes CURRENT before its first log, and every table comes from a log.
        if (extension == ".log" || extension == ".ldb" || extension == ".sst") holds_data = true;
    }
    if (!holds_data) return true;
    const std::string text = tinyformat::format("%sthe database in %s has lost its CURRENT file", LEVELDB_FATAL_PREFIX,
                                                fs::PathToString(path));
    LogError("%s", text);
    throw dbwrapper_damage_error{text};
}
