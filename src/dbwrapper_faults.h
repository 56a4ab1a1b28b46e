#ifndef HALMIRET_DBWRAPPER_FAULTS_H
#define HALMIRET_DBWRAPPER_FAULTS_H

// What a LevelDB failure says about the database's files, and what a database folder holds before
// it is opened: the kinds by which an owner decides between rebuilding a database, leaving it out
// of use because it cannot be written, and stopping.

#include <util/fs.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

/** Whether LevelDB's status text `status_text` shows the database's files damaged: its corruption
 *  status; its I/O error for a read past the end of a table file (EINVAL from the mapped table
 *  reader: the file is shorter than its MANIFEST says, which the reader without the mapping
 *  reports as corruption); or its refusal to open a folder that has lost its CURRENT file. */
[[nodiscard]] bool ShowsDamage(std::string_view status_text);

/** The cause, in words for the user, of the failure text `error` of a database (a dbwrapper_error's
 *  text, or LevelDB's status text): a short cause when the system's reason says the files cannot
 *  be written (a read-only file system, denied access, a full disk or quota, an I/O error),
 *  followed by LevelDB's text in parentheses; LevelDB's text alone otherwise. */
[[nodiscard]] std::string WriteFailureCause(const std::string& error);

/** Whether the folder `path` holds no database yet, so that opening it may create one: it is
 *  missing, empty, or holds only what LevelDB leaves when it was stopped while creating the
 *  database (its lock, its info log, a first MANIFEST), all before it writes CURRENT. A folder
 *  that holds logs or tables but no CURRENT file has lost it: that throws dbwrapper_damage_error,
 *  naming the folder, since opening it as a new database would drop its tables. */
[[nodiscard]] bool IsNewDatabaseFolder(const fs::path& path);

/** Which file of the database in `folder` the damage text `error` (one that ShowsDamage) is about
 *  and what is wrong with it, as "<file>: <cause>": the file LevelDB names, or the folder when it
 *  names none; a table read past its end is "cut short", other causes are LevelDB's words. */
[[nodiscard]] std::string DamagedFileAndCause(const std::string& error, const fs::path& folder);

/** What the user reads of damage of the coin database in `folder` (`error` as for
 *  DamagedFileAndCause): "The coin database is damaged (<file>: <cause>); restart with
 *  -reindex-chainstate". On a pruned node that rebuild lacks the blocks, and -reindex is named. */
[[nodiscard]] std::string CoinsDamageText(const std::string& error, const fs::path& folder, bool pruned);

/** The cause in words of a failure `error` that no rebuild mends, since a rebuild writes the same
 *  files on the same disk: a read-only file system, denied access, a lock held elsewhere, a full
 *  disk or quota, an I/O error. `error` may hold LevelDB's I/O error text behind words of its own.
 *  Nothing for any other failure. */
[[nodiscard]] std::optional<std::string> UnmendableCause(const std::string& error);

/** The size of a file of the database, or nothing when it cannot be learnt. */
using FileSizeOf = std::function<std::optional<uint64_t>(const std::string& path)>;

/** Checks every live table that LevelDB's "leveldb.sstables" text `sstables` lists (each with its
 *  size as the MANIFEST records it) against the size of its file in `folder`: LevelDB records a
 *  table only once the file is written whole, so a file of another size has been cut short or
 *  changed since. Such a table would be met only by the first read or compaction that needs it;
 *  found at the open, it is a damage error text (ShowsDamage) naming the file and both sizes.
 *  Nothing when every file matches; a file whose size cannot be learnt is left to LevelDB. */
[[nodiscard]] std::optional<std::string> FindTableOfAnotherSize(std::string_view sstables, const std::string& folder,
                                                                const FileSizeOf& file_size);

#endif
