/*
 * Keeps an on-disk list of backup files still being made and deletes those that an ended process
 * left behind. MakeRecordedTemporary lists a name and then creates the file,
 * ForgetRecordedTemporary takes the name out again, and RemoveRecordedTemporaries clears what is
 * listed but not in progress here. These three change the record by reading it whole, editing the
 * list and rewriting it through WriteRecord, under g_record_mutex, which also guards the in-memory
 * set of live files.
 */
#include <wallet/backup_temporaries.h>

#include <util/fs_helpers.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/sync.h>
#include <util/tinyformat.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace wallet {

namespace {

Mutex g_record_mutex;
/** The temporaries backups of this process are writing now. */
std::set<fs::path>& InProgress() EXCLUSIVE_LOCKS_REQUIRED(g_record_mutex)
{
    static std::set<fs::path> in_progress;
    return in_progress;
}

/** The paths the record lists. Each is stored as hex on a line of its own, so that no byte of a
 *  path (a line break in a destination) can make another path out of it. */
std::vector<fs::path> ReadRecord(const fs::path& record)
{
    // A missing record yields an empty list, the same as no temporaries. A line that is blank or
    // not valid hex is skipped without dropping the others. The path "/a" is stored as "2f61".
    std::vector<fs::path> paths;
    std::ifstream in{record, std::ios::binary};
    for (std::string line; std::getline(in, line);) {
        if (const auto bytes = TryParseHex<char>(line); bytes && !bytes->empty()) {
            paths.push_back(fs::PathFromString(std::string{bytes->begin(), bytes->end()}));
        }
    }
    return paths;
}

/** Replaces the record by `paths` durably (removes it when there are none). */
bool WriteRecord(const fs::path& record, const std::vector<fs::path>& paths)
{
    std::error_code ec;
    if (paths.empty()) {
        fs::remove(record, ec);
        return !ec;
    }
    // The list goes to a ".new" file that is then renamed over the record, so a crash midway
    // leaves the earlier list readable.
    fs::path next = record;
    next += ".new";
    FILE* file = fsbridge::fopen(next, "wb");
    if (!file) return false;
    bool written = true;
    for (const fs::path& path : paths) {
        const std::string text = fs::PathToString(path);
        const std::string line = HexStr(std::span{text}) + "\n";
        written = written && std::fwrite(line.data(), 1, line.size(), file) == line.size();
    }
    written = written && FileCommit(file);
    // fclose stands first in the condition so that the handle is closed even when a write failed.
    if (std::fclose(file) != 0 || !written || !RenameOverwrite(next, record)) {
        // Kept across the removal, which may change errno, because MakeRecordedTemporary passes it
        // on to its caller.
        const int error = errno != 0 ? errno : EIO;
        fs::remove(next, ec);
        errno = error;
        return false;
    }
    CommitDirectory(record.parent_path());
    return true;
}

} // namespace

fs::path BackupTemporariesRecord(const fs::path& data_file)
{
    fs::path record = data_file;
    record += ".backups";
    return record;
}

std::optional<BackupTemporary> MakeRecordedTemporary(const fs::path& record, const fs::path& dest)
{
    FastRandomContext rng;
    int error = EEXIST;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path tmp = dest;
        tmp += tinyformat::format(".tmp%016x", rng.rand64());
        {
            LOCK(g_record_mutex);
            std::vector<fs::path> paths = ReadRecord(record);
            paths.push_back(tmp);
            if (!WriteRecord(record, paths)) {
                const int error = errno;
                LogWarning("Unable to record the backup's temporary file in %s", fs::PathToString(record));
                errno = error;
                return std::nullopt;
            }
            // Marked live under the same lock that recorded it: were the lock released in between,
            // RemoveRecordedTemporaries on another thread could find the path listed but not in
            // progress and drop it.
            InProgress().insert(tmp);
        }
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return BackupTemporary{tmp, fd};
        // Saved before ForgetRecordedTemporary, whose file work can change errno. That call takes
        // g_record_mutex itself, so the lock above must already be released.
        error = errno;
        // Never made, so nothing of it is to be removed: only its name leaves the record.
        ForgetRecordedTemporary(record, tmp);
        // Only a name already taken is worth another random one; a missing directory would fail
        // the same way again.
        if (error != EEXIST) break;
    }
    LogWarning("Unable to create a temporary file beside %s", fs::PathToString(dest));
    errno = error;
    return std::nullopt;
}

void ForgetRecordedTemporary(const fs::path& record, const fs::path& tmp)
{
    LOCK(g_record_mutex);
    InProgress().erase(tmp);
    std::vector<fs::path> paths = ReadRecord(record);
    std::erase(paths, tmp);
    if (!WriteRecord(record, paths)) {
        LogWarning("Unable to update the record of backup temporaries %s", fs::PathToString(record));
    }
}

void RemoveRecordedTemporaries(const fs::path& record)
{
    LOCK(g_record_mutex);
    std::error_code ec;
    if (!fs::exists(record, ec)) return;
    std::vector<fs::path> kept;
    for (const fs::path& tmp : ReadRecord(record)) {
        if (InProgress().contains(tmp)) {
            kept.push_back(tmp);
            continue;
        }
        fs::path journal = tmp;
        journal += "-journal";
        fs::remove(tmp, ec);
        fs::remove(journal, ec);
        LogInfo("Removed the temporary file %s of a backup that was cut short", fs::PathToString(tmp));
    }
    // With nothing kept, this removes the record file itself.
    if (!WriteRecord(record, kept)) {
        LogWarning("Unable to update the record of backup temporaries %s", fs::PathToString(record));
    }
}

} // namespace wallet
