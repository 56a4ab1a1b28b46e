#ifndef HALMIRET_WALLET_BACKUP_TEMPORARIES_H
#define HALMIRET_WALLET_BACKUP_TEMPORARIES_H

// The temporary files of a wallet's backups. A backup writes its copy under a fresh name beside
// the destination and links it in place when it is whole; a process killed meanwhile would leave
// that file, up to the wallet's size, there for ever. So its path is recorded before the file is
// made, in a record beside the wallet's data file, and taken out once the file is gone; the next
// opening or backup of the wallet removes exactly the files the record lists, and no other:
// never anything found by its name, which might be another backup's work in progress. Only the
// process that holds the wallet open touches its record.

#include <util/fs.h>

#include <optional>

namespace wallet {

/** A backup's temporary file, made and recorded; its descriptor is open for writing. */
struct BackupTemporary {
    fs::path path;
    int fd{-1};
};

/** The record of the backups of the wallet whose data file is `data_file`. */
fs::path BackupTemporariesRecord(const fs::path& data_file);

/** Records a fresh name beside `dest`, then creates the file there exclusively (mode 0600). None,
 *  with errno set, when the record cannot be written (nothing is then made) or the file cannot be
 *  created. */
std::optional<BackupTemporary> MakeRecordedTemporary(const fs::path& record, const fs::path& dest);

/** Takes `tmp` out of the record, once it is gone (linked in place or removed). */
void ForgetRecordedTemporary(const fs::path& record, const fs::path& tmp);

/** Removes each file the record lists (with the journal SQLite may have left beside it) that no
 *  backup of this process is writing now, and takes it out of the record. */
void RemoveRecordedTemporaries(const fs::path& record);

} // namespace wallet

#endif // HALMIRET_WALLET_BACKUP_TEMPORARIES_H
