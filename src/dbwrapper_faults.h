#ifndef HALMIRET_DBWRAPPER_FAULTS_H
#define HALMIRET_DBWRAPPER_FAULTS_H

// What a LevelDB failure says about the database's files, and what a database folder holds before
// it is opened: the kinds by which an owner decides between rebuilding a database, leaving it out
// of use because it cannot be written, and stopping.

#include <util/fs.h>

#include <string>
#include <string_view>

/** Whether LevelDB's status text `status_text` shows the database's files damaged: its corruption
 *  status; its I/O error for a read past the end of a table file (EINVAL from the mapped table
 *  reader: the file is shorter than its MANIFEST says, which the reader without the mapping
 *  reports as corruption); or its refusal to open a folder that has lost its CURRENT file. */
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

#endif
