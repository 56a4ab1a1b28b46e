#ifndef HALMIRET_WALLET_HELD_FILES_H
#define HALMIRET_WALLET_HELD_FILES_H

// The database files this process holds open under their exclusive lock. SQLite locks a file
// with POSIX record locks, which belong to the process and the file, not to a descriptor:
// closing ANY descriptor of that file anywhere in the process drops every one of them, and
// another process could then open the wallet alongside this one. So nothing in the process
// may open and close a second descriptor on a held file.
//
// A held file is known by its identity (device and inode), so no other name, link or alias
// of it slips through. Code that looks into a file that may be a wallet's opens it here and
// closes it here: a held file is not opened at all, and a descriptor whose file came to be
// held while it was open is kept open, not closed, until the holder lets the file go.
// A database takes the registry's lock before it takes its file's lock and keeps it until the
// file is registered, so no close can fall between the two.
//
// The registry's lock is taken last: nothing else is locked while it is held, apart from what
// SQLite and the logger take inside.

#include <util/fs.h>
#include <util/sync.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

namespace wallet {

/** A file's identity: its device and inode. */
struct FileIdentity {
    uint64_t device{0};
    uint64_t inode{0};
    auto operator<=>(const FileIdentity&) const = default;
};

/** The identity of the file at `path` (links followed); none when it cannot be looked at.
 *  Opens no descriptor. */
std::optional<FileIdentity> IdentityOf(const fs::path& path);

/** The registry's lock, held by a database from before it locks its file until it is
 *  registered (`AddHeldFile`). */
Mutex& HeldFilesMutex();

/** Registers the file with identity `id` as held; the caller holds HeldFilesMutex(). */
void AddHeldFile(const FileIdentity& id);
/** Ends one hold of `id` (after the database let go of its lock); with the last, the
 *  descriptors kept open for it are closed. */
void ReleaseHeldFile(const FileIdentity& id);

/** Whether the file at `path` is held by this process. Opens no descriptor. */
bool IsHeldFile(const fs::path& path);

/** Opens `path` with `flags` (O_CLOEXEC is added) unless it is a held file. -1 when it is held
 *  (`held` true) or the opening failed (`held` false, errno set). */
int OpenUnlessHeld(const fs::path& path, int flags, bool& held);
/** Closes a descriptor from OpenUnlessHeld; when its file is held meanwhile it stays open until
 *  the file is released. */
void CloseUnlessHeld(int fd);

/** Whether a connection holds `file`: this process holds it, or a connection of another
 *  process has one of SQLite's locks on it. False when it cannot be opened to ask. */
bool IsLockedAnywhere(const fs::path& file);

/** Removes `files` (a database's data file first, then its companions such as the journal)
 *  while holding the data file's lock as SQLite takes it: false, with nothing removed, when the
 *  data file is held by this process or locked by a connection of another (which may be making
 *  a wallet of its own there). True when removed or already absent. */
[[nodiscard]] bool RemoveUnlessLockedElsewhere(const std::vector<fs::path>& files);

/** Renames `from` over `file` while holding `file`'s lock as SQLite takes it, then removes
 *  `also_remove` (its journal): false, with nothing changed, when `file` is held by this process
 *  or locked by a connection of another, or the rename fails (`ec` set). A missing `file` is no
 *  obstacle. */
[[nodiscard]] bool ReplaceUnlessLockedElsewhere(const fs::path& from, const fs::path& file,
                                                const std::vector<fs::path>& also_remove, std::error_code& ec);

} // namespace wallet

#endif // HALMIRET_WALLET_HELD_FILES_H
