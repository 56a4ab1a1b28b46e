/*
 * Wraps system calls on streams, paths and process limits, and keeps some process-wide state
 * between calls. The durable writers share one sequence: sync the new content, rename it over the
 * destination, then sync the containing directory. FindDescriptorShortage counts open descriptors,
 * adds the reserved floor and asks RaiseFileDescriptorLimit for room; the first raise saves the
 * old limit for RestoreOriginalFileDescriptorLimit. Directory locks live in a map from lock-file
 * identity to the open descriptor that holds the lock, so an entry must exist exactly as long as
 * its descriptor stays open.
 */
#include <util/fs_helpers.h>

#include <util/logging.h>
#include <util/sync.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

std::atomic<uint64_t> g_low_memory_flush_bytes{0};

std::string SystemErrorString(int err)
{
    char buf[256];
    buf[0] = '\0';
    // The GNU strerror_r: returns either a static text or buf, and never fails.
    const char* text = strerror_r(err, buf, sizeof(buf));
    // The system's own wording for an unknown number already contains the number, so it is
    // replaced to keep one format: 2 gives "No such file or directory (2)", while 9999 gives
    // "Unknown error (9999)".
    if (text == nullptr || *text == '\0' || std::strncmp(text, "Unknown error", 13) == 0) {
        return tinyformat::FormatToString("Unknown error (%d)", err);
    }
    return tinyformat::FormatToString("%s (%d)", text, err);
}

bool FileCommit(FILE* file)
{
    // The stream's buffer has to go first: fdatasync covers only bytes the kernel already has, so
    // anything left in the buffer would be missed while the call still reported success.
    if (std::fflush(file) != 0) {
        LogError("fflush failed: %s\n", SystemErrorString(errno));
        return false;
    }
    if (::fdatasync(::fileno(file)) != 0 && errno != EINVAL) { // EINVAL: not syncable (pipe, special file)
        LogError("fdatasync failed: %s\n", SystemErrorString(errno));
        return false;
    }
    return true;
}

bool StartFileWriteback(FILE* file, uint64_t offset, uint64_t length)
{
    // Bytes still in the stream's buffer are not yet file pages, so without this flush the range
    // request would pass them over.
    if (std::fflush(file) != 0) return false;
#ifdef SYNC_FILE_RANGE_WRITE
    // Without the wait flags the call only queues the writes of pages not yet under way and
    // returns: the caller pays for the queueing (at most a wait for room in the device's queue),
    // not for the disk.
    return ::sync_file_range(::fileno(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                             SYNC_FILE_RANGE_WRITE) == 0;
#else
    (void)offset;
    (void)length;
    return false;
#endif
}

bool CommitDirectory(const fs::path& dirname)
{
    const int fd = ::open(dirname.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return false;
    // errno is looked at only when fsync failed, and before close can change it.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return synced;
}

bool TruncateOpenFile(FILE* file, unsigned int length)
{
    // The cut acts on the descriptor and does not touch the stream's buffer. A caller with
    // unflushed writes must flush first, or those bytes reach the file after the cut and can
    // lengthen it again.
    return ::ftruncate(::fileno(file), static_cast<off_t>(length)) == 0;
}

void PreallocateFileRange(FILE* file, unsigned int offset, unsigned int length)
{
    // posix_fallocate returns the error number instead of setting errno, so zero is success. The
    // fallback below moves the stream's position and both reads and writes, so it needs a stream
    // opened for both; on a write-only one the first read fails and it gives up.
    if (::posix_fallocate(::fileno(file), static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return;

    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) return;
    static constexpr size_t CHUNK{65536};
    std::vector<char> buf(CHUNK);
    uint64_t remaining = length;
    while (remaining > 0) {
        // A length of 70000 is handled as one piece of 65536 bytes and one of 4464.
        const size_t now = static_cast<size_t>(std::min<uint64_t>(CHUNK, remaining));
        const long pos = std::ftell(file);
        if (pos < 0) return;
        // Existing bytes are written back as they are; only the part past the end becomes zeros.
        const size_t got = std::fread(buf.data(), 1, now, file);
        if (got < now && std::ferror(file)) return;
        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(got), buf.begin() + static_cast<std::ptrdiff_t>(now), 0);
        std::clearerr(file);
        // The read moved the position forward, so go back to the start of the piece to write the
        // same bytes where they came from. The call also serves as the positioning that a stream
        // needs between reading and writing.
        if (std::fseek(file, pos, SEEK_SET) != 0) return;
        if (std::fwrite(buf.data(), 1, now, file) != now) return;
        // A stream switching from writing to reading needs a positioning call in between.
        if (std::fseek(file, 0, SEEK_CUR) != 0) return;
        remaining -= now;
    }
}

namespace {
// Empty except in tests; HasEnoughDiskSpace then asks the file system. It has no lock, so it must
// not be replaced while a check runs.
FreeSpaceQuery g_free_space_query;
} // namespace

void SetFreeSpaceQueryForTesting(FreeSpaceQuery query) { g_free_space_query = std::move(query); }

bool HasEnoughDiskSpace(const fs::path& dir, uint64_t additional_bytes, bool keep_reserve)
{
    const uint64_t MIN_DISK_SPACE{keep_reserve ? 52428800U : 0U}; // 50 MiB
    std::optional<uint64_t> available;
    if (g_free_space_query) {
        available = g_free_space_query(dir);
    } else {
        std::error_code ec;
        const auto info = fs::space(dir, ec);
        if (!ec) available = info.available;
    }
    if (!available) return false;
    // The reserve is tested before it is subtracted because the values are unsigned: with 40 MiB
    // available, 40 - 50 would wrap to a huge number and pass. With 60 MiB available and the
    // reserve kept, a request for 10 MiB just fits.
    return *available >= MIN_DISK_SPACE && *available - MIN_DISK_SPACE >= additional_bytes;
}

bool CreateDirectoriesIfMissing(const fs::path& p)
{
    try {
        return fs::create_directories(p);
    } catch (const fs::filesystem_error&) {
        // Another process may have created it in between; only a non-directory is an error.
        std::error_code ec;
        // This overload reports through ec, so a failing check counts as "not a directory" and the
        // bare throw passes on the original exception from create_directories.
        if (!fs::is_directory(p, ec)) throw;
    }
    return false;
}

bool IsSymlink(const fs::path& p)
{
    std::error_code ec;
    // A missing path or a failed query gives a status that is not a symbolic link, so both read as
    // false.
    return fs::is_symlink(fs::symlink_status(p, ec));
}

bool RenameOverwrite(const fs::path& src, const fs::path& dest)
{
    return std::rename(src.c_str(), dest.c_str()) == 0;
}

namespace {
fs::path ContainingDirectory(const fs::path& p)
{
    // A bare file name has an empty parent path, which cannot be opened as a directory;
    // "settings.json" therefore maps to ".".
    const fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}
} // namespace

std::string ReplaceFailure::Text() const
{
    return tinyformat::format("cannot %s %s: %s", step == Step::SYNC ? "sync" : "rename", fs::PathToString(file),
                              SystemErrorString(error));
}

bool ReplaceFileDurably(const fs::path& src, const fs::path& dest, std::optional<ReplaceFailure>* failure)
{
    // The span refers to this local, which outlives the call. One file was asked for, so a count
    // of 1 means its rename took place.
    const FileReplacement file{src, dest};
    return ReplaceFilesDurably({&file, 1}, failure) == 1;
}

size_t ReplaceFilesDurably(std::span<const FileReplacement> files, std::optional<ReplaceFailure>* failure)
{
    const auto failed = [&](ReplaceFailure::Step step, const fs::path& file) {
        if (failure) failure->emplace(ReplaceFailure{step, file, errno});
    };
    // Every new content reaches the disk before any rename does, so no rename can expose a
    // file whose data is not there yet.
    for (const auto& [src, dest] : files) {
        const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1) {
            failed(ReplaceFailure::Step::SYNC, src);
            return 0;
        }
        const bool synced = ::fsync(fd) == 0;
        // Recorded before the descriptor is closed, because the failure takes its error from errno
        // and close may overwrite it.
        if (!synced) failed(ReplaceFailure::Step::SYNC, src);
        ::close(fd);
        if (!synced) return 0;
    }
    size_t renamed{0};
    std::vector<fs::path> directories;
    for (const auto& [src, dest] : files) {
        if (!RenameOverwrite(src, dest)) {
            failed(ReplaceFailure::Step::RENAME, src);
            // Stopping here means the renamed files are always the first `renamed` entries, so the
            // count alone tells the caller which ones are in place. Their directories are still
            // synced below.
            break;
        }
        ++renamed;
        fs::path directory = ContainingDirectory(dest);
        // Directories are compared as paths, not by identity, so two spellings of one directory
        // are synced twice, which costs time but changes nothing else.
        if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
            directories.push_back(std::move(directory));
        }
    }
    for (const fs::path& directory : directories) CommitDirectory(directory);
    return renamed;
}

bool WriteFileDurably(const fs::path& dest, std::string_view contents)
{
    fs::path tmp = dest;
    tmp += ".tmp";
    FILE* file = fsbridge::fopen(tmp, "wb");
    if (!file) return false;
    bool ok = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    ok = ok && std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    // fclose stands on the left so that it runs even after an earlier failure; the stream would
    // leak otherwise. Its own failure also prevents the rename.
    ok = (std::fclose(file) == 0) && ok;
    // The temporary file is synced now, so the rename is all that remains to be made durable.
    if (ok && RenameOverwrite(tmp, dest)) {
        CommitDirectory(ContainingDirectory(dest));
        return true;
    }
    std::error_code ec;
    fs::remove(tmp, ec);
    return false;
}

bool WritePrivateFileDurably(const fs::path& dest, std::string_view contents)
{
    fs::path tmp = dest;
    tmp += ".tmp";
    std::error_code ec;
    // A file left by an earlier interrupted run would make the O_EXCL open below fail every time,
    // so it is removed first. The result is ignored, since that open reports whatever still stands
    // in the way.
    fs::remove(tmp, ec);
    // The mode is given at creation, not set afterwards, so there is no moment with wider
    // permissions. The rename keeps the file's mode, so dest ends up with it too.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    // write may take only part of the data: if 6 of 10 bytes go out, the next round starts at byte
    // 6 with 4 left. An interrupted call is repeated, and a result of 0 counts as failure so that
    // the loop cannot spin forever.
    for (size_t done = 0; ok && done < contents.size();) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && RenameOverwrite(tmp, dest)) {
        CommitDirectory(ContainingDirectory(dest));
        return true;
    }
    fs::remove(tmp, ec);
    return false;
}

uint64_t ReadStreamFile(const fs::path& p, uint64_t max_bytes)
{
    std::ifstream file{p, std::ios::binary};
    if (!file.is_open()) return 0;
    uint64_t skipped = 0;
    // ignore() takes a streamsize; step so a cap beyond its range still works.
    while (skipped < max_bytes && file) {
        const auto step = static_cast<std::streamsize>(std::min<uint64_t>(max_bytes - skipped, 1ULL << 30));
        file.ignore(step);
        skipped += static_cast<uint64_t>(file.gcount());
        // A short step means the end of the file: a 40-byte file with a cap of 100 returns 40. A
        // result equal to the cap only says that the file has at least that many bytes.
        if (file.gcount() < step) break;
    }
    return skipped;
}

namespace {
// Written at the first raise, before the flag that tells a forked child to read it; read in
// forked children, where only async-signal-safe reads are allowed.
struct rlimit g_original_nofile_limit;
// Set once and never cleared. The release store publishes g_original_nofile_limit to the acquire
// load in RestoreOriginalFileDescriptorLimit, which takes no mutex because a forked child could
// find it locked for good.
std::atomic<bool> g_nofile_limit_raised{false};
// Raises come from start-up and, later, from any thread that is about to open wallet files.
Mutex g_nofile_limit_mutex;
std::atomic<int> g_descriptor_floor{0};

Mutex g_descriptor_relief_mutex;
std::function<bool()> g_descriptor_relief GUARDED_BY(g_descriptor_relief_mutex);
} // namespace

int RaiseFileDescriptorLimit(int min_fd)
{
    assert(min_fd >= 0);
    LOCK(g_nofile_limit_mutex);
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == -1) return min_fd;
    if (limit.rlim_cur < static_cast<rlim_t>(min_fd) && limit.rlim_cur < limit.rlim_max) {
        // Only the first raise saves the limit; a later one would save an already raised value,
        // and children would get that instead of the user's setting.
        if (!g_nofile_limit_raised.load(std::memory_order_relaxed)) {
            g_original_nofile_limit = limit;
            g_nofile_limit_raised.store(true, std::memory_order_release);
        }
        // With a soft limit of 1024 and a hard limit of 4096, asking for 8192 sets 4096. The limit
        // is then read again, so the return value is what the system granted, even if the change
        // was refused.
        limit.rlim_cur = std::min(static_cast<rlim_t>(min_fd), limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
    return static_cast<int>(limit.rlim_cur);
}

void RestoreOriginalFileDescriptorLimit()
{
    if (!g_nofile_limit_raised.load(std::memory_order_acquire)) return;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // The hard limit may have been lowered since the first raise, and a soft limit above it would
    // be refused.
    limit.rlim_cur = std::min(g_original_nofile_limit.rlim_cur, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int CountOpenFileDescriptors()
{
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        int count = 0;
        while (const dirent* entry = ::readdir(dir)) {
            // Skips the "." and ".." entries, which are not descriptors.
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
        // The listing's own descriptor was among the entries.
        return std::max(count - 1, 0);
    }
    struct rlimit limit;
    // The cap bounds the probe when the soft limit is very large or unlimited. Each number costs
    // one F_GETFD call, which fails for a descriptor that is not open.
    const rlim_t probe_end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, 65536) : 1024;
    int count = 0;
    for (rlim_t fd = 0; fd < probe_end; ++fd) {
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++count;
    }
    return count;
}

void SetFileDescriptorFloor(int floor) { g_descriptor_floor.store(std::max(floor, 0)); }

std::optional<DescriptorShortage> FindDescriptorShortage(int needed)
{
    const int floor = g_descriptor_floor.load();
    const int in_use = CountOpenFileDescriptors();
    // Summed in 64 bits so that large arguments cannot overflow an int; a negative `needed` counts
    // as 0. With 100 in use, 50 needed and a floor of 30, the limit must be at least 180.
    const int64_t wanted = int64_t{in_use} + std::max(needed, 0) + floor;
    const int limit = RaiseFileDescriptorLimit(static_cast<int>(std::min<int64_t>(wanted, INT_MAX)));
    // If the limit cannot be read, RaiseFileDescriptorLimit returns the number it was asked for,
    // so the request counts as fitting. A total above INT_MAX never fits, because the limit is
    // reported as INT_MAX at most.
    if (wanted <= limit) return std::nullopt;
    return DescriptorShortage{.limit = limit, .in_use = in_use, .floor = floor};
}

bool RelieveDescriptorPressure()
{
    LOCK(g_descriptor_relief_mutex);
    // The handler runs with the mutex held, which is what makes SetDescriptorReliefHandler wait
    // for it; once that returns, the old handler is no longer running. Without a handler the
    // result is false.
    return g_descriptor_relief && g_descriptor_relief();
}

void SetDescriptorReliefHandler(std::function<bool()> handler)
{
    LOCK(g_descriptor_relief_mutex);
    g_descriptor_relief = std::move(handler);
}

bool SystemNeedsMemoryReleased()
{
    const uint64_t threshold = g_low_memory_flush_bytes.load(std::memory_order_relaxed);
    if (threshold == 0) return false;
    struct sysinfo info;
    if (::sysinfo(&info) != 0) return false;
    // sysinfo counts in units of mem_unit bytes, so both figures are widened and scaled before
    // they are compared with the byte threshold. With a threshold of 64 MiB, 40 MiB free plus 30
    // MiB of buffers is enough and gives false.
    const uint64_t free_bytes = uint64_t{info.freeram} * info.mem_unit;
    const uint64_t buffer_bytes = uint64_t{info.bufferram} * info.mem_unit;
    if (free_bytes + buffer_bytes >= threshold) return false;
    const auto mib = [](uint64_t bytes) { return tinyformat::FormatToString("%d MiB", bytes >> 20); };
    LogInfo("%s: YES: %s free RAM + %s buffer RAM\n", __func__, mib(free_bytes), mib(buffer_bytes));
    return true;
}

namespace util {
namespace {
Mutex g_dir_locks_mutex;
// Lock file identity (device, inode) -> descriptor holding the fcntl lock; closing the
// descriptor releases it. Keyed by identity, not by path text, so that another spelling of a
// held directory ("dir/", a symbolic link) finds the held lock instead of opening and closing
// the file again, which would silently drop the lock.
using FileId = std::pair<dev_t, ino_t>;
std::map<FileId, int> g_dir_locks GUARDED_BY(g_dir_locks_mutex);

// stat follows symbolic links, so different spellings of a path give the same identity. No value
// when the file does not exist or cannot be queried.
std::optional<FileId> IdOfPath(const fs::path& p)
{
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// The descriptor is invalid afterwards, so a caller that took it from g_dir_locks must drop the
// entry under the same hold of the mutex.
void CloseLock(int fd)
{
    struct flock unlock{};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &unlock);
    ::close(fd);
}
} // namespace

LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only)
{
    LOCK(g_dir_locks_mutex);
    const fs::path lock_path = directory / lockfile_name;
    // This must come before the open: opening the file again and closing that descriptor would
    // drop the lock this process already holds. It applies to a probe as well.
    if (const auto id = IdOfPath(lock_path); id && g_dir_locks.contains(*id)) return LockResult::Success;

    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd == -1) return LockResult::ErrorWrite;
    struct flock request{};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    // A length of 0 from offset 0 covers the whole file however long it grows, so even an empty
    // lock file can be locked. F_SETLK fails at once instead of waiting for the holder.
    request.l_len = 0;
    if (::fcntl(fd, F_SETLK, &request) == -1) {
        // Saved because close may overwrite errno before the message is built.
        const int err = errno;
        ::close(fd);
        LogError("Error while attempting to lock directory %s: %s\n", fs::PathToString(directory), SystemErrorString(err));
        return LockResult::ErrorLock;
    }
    struct stat st;
    if (probe_only || ::fstat(fd, &st) != 0) {
        CloseLock(fd);
    } else {
        g_dir_locks.emplace(FileId{st.st_dev, st.st_ino}, fd);
    }
    return LockResult::Success;
}

void UnlockDirectory(const fs::path& directory, const fs::path& lockfile_name)
{
    LOCK(g_dir_locks_mutex);
    const auto id = IdOfPath(directory / lockfile_name);
    if (!id) return;
    const auto it = g_dir_locks.find(*id);
    if (it == g_dir_locks.end()) return;
    CloseLock(it->second);
    // A stale entry would make the next LockDirectory report Success without holding any lock.
    g_dir_locks.erase(it);
}

void ReleaseDirectoryLocks()
{
    LOCK(g_dir_locks_mutex);
    // Works from the stored descriptors, not from paths, so it also releases locks whose files
    // have been renamed or deleted since.
    for (const auto& [id, fd] : g_dir_locks) CloseLock(fd);
    g_dir_locks.clear();
}

} // namespace util
