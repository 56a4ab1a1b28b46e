#ifndef HALMIRET_DBWRAPPER_FAULTS_H
#define HALMIRET_DBWRAPPER_FAULTS_H

// What a LevelDB failure says about the database's files, and what a database folder holds before
// it is opened: the kinds by which an owner decides between rebuilding a database, leaving it out
// of use because it cannot be written, and stopping. The database wrapper throws these kinds and
// words its texts with them; nothing here needs the wrapper or LevelDB itself.

#include <util/fs.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

//! The start of every failure text of the wrapper, before LevelDB's status text or its own.
inline constexpr std::string_view LEVELDB_FATAL_PREFIX{"Fatal LevelDB error: "};
//! The start of LevelDB's status text of an I/O error ("IO error: <file>: <strerror>").
inline constexpr std::string_view LEVELDB_IO_ERROR{"IO error: "};

class dbwrapper_error : public std::runtime_error
{
public:
    explicit dbwrapper_error(const std::string& msg) : std::runtime_error{msg} {}
};

/** An open that failed for the folder's access rights, a read-only file system or a lock held by
 *  another process or instance: nothing says the database is damaged, and rebuilding it would
 *  fail the same way. The text names the folder and the cause. */
class dbwrapper_access_error : public dbwrapper_error
{
public:
    using dbwrapper_error::dbwrapper_error;
};

/** A failure for the database's contents: LevelDB found them corrupt (a checksum that does not
 *  match, a file that says what its files do not hold, a table shorter than its MANIFEST says),
 *  its folder lost its CURRENT file, or a stored value or key record does not decode. A database
 *  that can be rebuilt from its source is cured by that; any other failure (access, a full disk,
 *  an I/O error) would meet a rebuild the same way. */
class dbwrapper_damage_error : public dbwrapper_error
{
public:
    using dbwrapper_error::dbwrapper_error;
};

/** What keeps a database from being opened, for LevelDB's failure text `status_text` when it is
 *  one of access (as for dbwrapper_access_error); nothing for any other failure. */
[[nodiscard]] std::optional<std::string> AccessFailureCause(const std::string& status_text);

/** Whether LevelDB's status text `status_text` shows the database's files damaged: its corruption
 *  status; its I/O error for a read past the end of a table file (EINVAL from the table reader:
 *  the file is shorter than its MANIFEST says); or its refusal to open a folder that has lost its
 *  CURRENT file. */
[[nodiscard]] bool ShowsDamage(std::string_view status_text);

/** LevelDB's form of corruption, "Corruption: <file>: <what>", for damage found in the file `file`
 *  of a database before LevelDB opens it (`what` says what is wrong): ShowsDamage, and so every
 *  owner that tells damage from other failures, takes it as LevelDB's own. */
[[nodiscard]] std::string FoundDamageText(const fs::path& file, std::string_view what);

/** The damage of the database in `dir` whose MANIFEST lost an edit: the log `missing`, which its
 *  last surviving edit names as the one to replay from, is gone while the newer log `newer` holds
 *  writes (as FoundDamageText, naming the folder and both logs). Opened, it would replay the newer
 *  writes over tables that lack the older ones. */
[[nodiscard]] std::string LostManifestEditText(const fs::path& dir, const fs::path& missing, const fs::path& newer);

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
