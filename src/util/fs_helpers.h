#ifndef HALMIRET_UTIL_FS_HELPERS_H
#define HALMIRET_UTIL_FS_HELPERS_H

// Operating-system services around files: syncing data to disk, truncating and preallocating
// open files, disk space, directory creation, durable replacement of small files, data
// directory locks, the open-file limit, memory pressure and error texts.
//
// Failures are values (bool, `LockResult`, 0) unless a comment says otherwise; the functions
// that must explain a failure log it at error level themselves. All functions are safe to call
// from several threads; `LockDirectory` serialises its callers on one process-wide mutex.

#include <util/fs.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

/** "%s (%d)" with the system's text for errno value `err`, or "Unknown error (%d)". */
std::string SystemErrorString(int err);

/** fflush, then fdatasync (EINVAL, a file that cannot be synced, counts as success). On failure
 *  logs "fflush failed: %s" or "fdatasync failed: %s" and returns false. */
[[nodiscard]] bool FileCommit(FILE* file);

/** Hands the stream's buffered bytes to the system (fflush), then asks it to start writing the
 *  file's changed pages in [offset, offset + length) to disk without waiting for them
 *  (sync_file_range with SYNC_FILE_RANGE_WRITE, where the system has it). Spreads the cost of a
 *  later FileCommit over the time the data is written; makes nothing durable by itself, so its
 *  failure loses nothing and is only reported by the result. True when the writeback was started;
 *  false on a failure, for a file that cannot be written back (a pipe) and on systems without
 *  the call. Logs nothing. */
bool StartFileWriteback(FILE* file, uint64_t offset, uint64_t length);

/** Makes a directory's entries (renames, new files) durable: open read-only, fsync, close.
 *  Logs nothing. False when the directory cannot be opened or the sync fails (EINVAL, a
 *  directory that cannot be synced, counts as success): a caller for whom a failure leaves at
 *  worst the old entries after a crash may go on; one that is about to name a new file in a
 *  record elsewhere must not, since the system reports a failed write-back once and the next
 *  sync of the directory succeeds. */
bool CommitDirectory(const fs::path& dirname);

/** ftruncate of an open stream's file to `length` bytes; true on success. */
[[nodiscard]] bool TruncateOpenFile(FILE* file, unsigned int length);

/** Asks the file system to reserve [offset, offset + length) of the file, so later appends do
 *  not fail for lack of space mid-record. Falls back to rewriting the range in 64 KiB pieces
 *  (existing bytes kept, zeros past the end) where fallocate is unsupported. No result. */
void PreallocateFileRange(FILE* file, unsigned int offset, unsigned int length);

/** True when the file system holding `dir` offers this process at least additional_bytes
 *  plus 50 MiB (plus nothing without `keep_reserve`). A failed query counts as not enough. */
bool HasEnoughDiskSpace(const fs::path& dir, uint64_t additional_bytes = 0, bool keep_reserve = true);

/** The bytes available to this process on the file system holding a path; no value when the
 *  query fails. */
using FreeSpaceQuery = std::function<std::optional<uint64_t>(const fs::path&)>;

/** Replaces the query HasEnoughDiskSpace uses, so tests can play a filling disk; an empty
 *  function restores the file system's own. Not for concurrent use with the checks. */
void SetFreeSpaceQueryForTesting(FreeSpaceQuery query);

/** Creates `p` and its missing parents unless `p` already is a directory (a symbolic link to
 *  a directory counts). Returns whether it created something. A file-system error is rethrown
 *  (fs::filesystem_error) unless `p` is a directory afterwards. */
bool CreateDirectoriesIfMissing(const fs::path& p);

/** True when the path itself, not followed, is a symbolic link. */
bool IsSymlink(const fs::path& p);

/** rename(2) of src over dest, replacing dest. True on success; never throws. Not durable on
 *  its own: see ReplaceFileDurably. */
[[nodiscard]] bool RenameOverwrite(const fs::path& src, const fs::path& dest);

/** What stopped a durable replacement: the sync of a new file (its open included) or its
 *  rename, with the system's error. */
struct ReplaceFailure {
    enum class Step { SYNC, RENAME } step;
    //! The new file, synced or renamed.
    fs::path file;
    int error;
    /** "cannot sync %s: %s" or "cannot rename %s: %s", with the file and the error's text. */
    std::string Text() const;
};

/** Durable replacement of `dest` by the already written file `src` (same directory): fsync
 *  src, rename it over dest, fsync the directory. After a crash at any point dest holds
 *  either its old or its complete new content. False (and src possibly left behind) on
 *  failure, with what failed in `failure` when given; never throws. */
[[nodiscard]] bool ReplaceFileDurably(const fs::path& src, const fs::path& dest,
                                      std::optional<ReplaceFailure>* failure = nullptr);

/** A file to put in place: the already written `first` replaces `second`. */
using FileReplacement = std::pair<fs::path, fs::path>;

/** Durable replacement of several files as one step: every src is fsynced, then each is
 *  renamed over its dest in order, stopping at the first rename that fails, then each
 *  directory that received a rename is fsynced once. Returns how many were renamed: 0 when a
 *  sync fails, in which case nothing is. What stopped it goes to `failure` when given. After a
 *  crash at any point each dest holds either its old or its complete new content. Files
 *  sharing a directory cost one directory sync together instead of one each. Never throws. */
size_t ReplaceFilesDurably(std::span<const FileReplacement> files, std::optional<ReplaceFailure>* failure = nullptr);

/** Writes `contents` to "<dest>.tmp", then replaces dest with it durably (ReplaceFileDurably).
 *  The way to rewrite settings and configuration files. False on any failure, in which case
 *  dest is untouched and the temporary file removed; never throws. */
[[nodiscard]] bool WriteFileDurably(const fs::path& dest, std::string_view contents);

/** As WriteFileDurably for a secret: the temporary file is created afresh with mode 0600 and
 *  without following a symbolic link, so no other user can read the contents at any moment
 *  and a link planted at the temporary path cannot redirect them. */
[[nodiscard]] bool WritePrivateFileDurably(const fs::path& dest, std::string_view contents);

/** Opens `p` in binary mode and skips up to `max_bytes`; returns the count skipped (0 when the
 *  file cannot be opened). Lets callers refuse oversized files without reading them. */
uint64_t ReadStreamFile(const fs::path& p, uint64_t max_bytes);

/** Raises the soft limit of open files to at least `min_fd` where the hard limit allows.
 *  Returns the limit afterwards (unlimited or larger than INT_MAX reads as INT_MAX), or
 *  `min_fd` itself when the limit cannot be read. min_fd must not be negative. */
int RaiseFileDescriptorLimit(int min_fd);

/** Gives the calling process back the soft open-file limit it had before the first raise, so
 *  that a command the node starts sees the limit the user set, not the node's budget. Meant for
 *  a child between fork and exec: async-signal-safe, nothing to do when nothing was raised. */
void RestoreOriginalFileDescriptorLimit();

/** The descriptors this process has open now: the entries of /proc/self/fd, or where the system
 *  has no such listing the numbers below the soft limit (at most 65,536 of them) that are open. */
int CountOpenFileDescriptors();

/** How many descriptors stay free whatever else opens files on request (wallets): enough for the
 *  operator's RPC calls (an unload, a stop) and for the node's short-lived files. Set once the
 *  options are checked; 0 before. */
void SetFileDescriptorFloor(int floor);

/** Why `needed` more descriptors cannot be opened now. */
struct DescriptorShortage {
    int limit;  //!< the soft limit, after the attempt to raise it
    int in_use; //!< descriptors open when counted
    int floor;  //!< those kept free (SetFileDescriptorFloor)
};

/** Whether `needed` more descriptors fit beside those in use while the floor stays free. Raises
 *  the soft limit as far as that takes and the hard limit allows; no value when they fit, else
 *  the counts that refuse them. The count is a moment's: descriptors opened meanwhile by other
 *  threads (peers, RPC connections) are taken from the floor. */
std::optional<DescriptorShortage> FindDescriptorShortage(int needed);

/** Asks the registered handler (the HTTP server) to give descriptors back; true when it closed
 *  any, so that an open that failed with EMFILE or ENFILE is worth one retry. Any thread. */
bool RelieveDescriptorPressure();
/** Registers the handler RelieveDescriptorPressure calls (empty to remove it); waits for a call
 *  in progress to end. */
void SetDescriptorReliefHandler(std::function<bool()> handler);

/** Low-memory threshold in bytes for SystemNeedsMemoryReleased; 0 (the default) disables it. */
extern std::atomic<uint64_t> g_low_memory_flush_bytes;

/** True when the threshold is set and free plus buffer RAM is below it (and logs so). False
 *  when the threshold is 0 or the system cannot report its memory. */
bool SystemNeedsMemoryReleased();

namespace util {

// The formatter (version 14) misreads an attribute in an enum head.
// clang-format off
enum class [[nodiscard]] LockResult {
    Success,
    ErrorWrite, //!< the lock file could not be created or opened
    ErrorLock,  //!< another process holds the lock
};
// clang-format on

/** Takes an exclusive advisory lock on dir/lockfile_name, creating the file, and keeps it for
 *  the life of the process (or releases it at once when probe_only). A lock this process
 *  already holds on that file is Success. Another holder gives ErrorLock after logging
 *  "Error while attempting to lock directory %s: %s\n" at error level.
 *
 *  The locks are fcntl record locks, which the kernel drops when the process closes *any*
 *  descriptor of the lock file: never open a held lock file anywhere else. */
LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only = false);

/** Releases the lock LockDirectory holds on dir/lockfile_name, if any. */
void UnlockDirectory(const fs::path& directory, const fs::path& lockfile_name);

/** Releases every lock LockDirectory holds (shutdown, tests). */
void ReleaseDirectoryLocks();

} // namespace util

#endif
