#ifndef HALMIRET_WALLET_BACKUP_DESTINATION_H
#define HALMIRET_WALLET_BACKUP_DESTINATION_H

// Where a wallet backup or dump may go. A backup never writes over anything: a destination
// that exists, whatever it is (a loaded wallet's file, the configuration file, a link, a FIFO),
// is refused before anything is written, and the copy is put in place only where nothing is.
// The one exception is the window's save dialog, whose user has confirmed replacing the file
// chosen: that file is replaced as a whole, and only when it is a plain file that belongs
// neither to a loaded wallet nor to the data or wallet directories.

#include <util/fs.h>
#include <util/result.h>

#include <functional>
#include <string>
#include <system_error>

namespace wallet {

struct WalletContext;

/** The file a backup to `destination` would write: the destination itself, or the destination
 *  joined with "wallet.dat" when it is a directory. An error naming it when that file exists
 *  (a dangling link included), or when a directory's "wallet.dat" would lie inside the data or
 *  wallet directory (resolved), where it would be loaded as a second copy of the wallet; an
 *  error for an empty destination or one holding a NUL byte, which the file system would cut
 *  short and so write another file than the one named. */
util::Result<fs::path> NewBackupDestination(const std::string& destination);

/** Puts a new file at `destination` through `write`, which writes a file at the path it is
 *  given and never over one. Where nothing is at the destination `write` writes there. A file
 *  that is there (the user confirmed replacing it) must be a regular file outside the data and
 *  wallet directories that is no loaded wallet's file; the new file is then written under a
 *  fresh name beside it and renamed over it, so the old file stays whole until the new one is
 *  complete. False with `error` set (when `write` set none, a text naming the destination). */
[[nodiscard]] bool WriteBackupReplacing(WalletContext& context, const std::string& destination,
                                        const std::function<bool(const std::string&, bilingual_str&)>& write,
                                        bilingual_str& error);

/** Makes `tmp`, a complete file, appear at `dest` durably without replacing anything there:
 *  false, with `tmp` left in place, when `dest` exists or the file system refuses. */
[[nodiscard]] bool PublishNewFile(const fs::path& tmp, const fs::path& dest);

/** Copies the file at `source` to `dest`, where nothing may be, as PublishNewFile puts a file:
 *  the bytes go to a temporary file of this call's own, created exclusively beside `dest` and
 *  marked in the wallet directory's root first (copy_temporaries.h), which is synced and then
 *  linked in place; on any failure only that temporary is removed and `ec` holds the cause (a
 *  full disk, a read error). A source that is a database file this process
 *  holds open is not read (`source_held`): closing a descriptor of it would drop its lock. */
[[nodiscard]] bool CopyToNewFile(const fs::path& source, const fs::path& dest, bool& source_held, std::error_code& ec);

} // namespace wallet

#endif // HALMIRET_WALLET_BACKUP_DESTINATION_H
