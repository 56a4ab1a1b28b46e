#ifndef HALMIRET_WALLET_MIGRATE_MARK_H
#define HALMIRET_WALLET_MIGRATE_MARK_H

// What a migration leaves on disk while it runs, so that one cut short (a crash, a kill, a power
// cut) is settled by the next open of the wallet's name instead of leaving half a wallet.
//
// Before its first change a migration writes a mark (synced) naming its backup and the legacy
// wallet's best block and birth time; before it makes a companion wallet it adds the companion's
// name, and into the companion's folder, once made, it writes a mark of its own
// (CompanionMarkOf) that goes when the migration is finished. The new main database is built
// beside the legacy file under a name the wallet listing never shows, closed, synced and put in
// place by one rename; for a bare legacy file (not in a directory of its own) the legacy file is
// first renamed aside, then the directory is made and the new file renamed into it. The mark stays while the results are loaded: only once every one
// of them loaded are the companions (and the migrated wallet with them) entered into the start-up
// setting, and the mark goes. A load that fails marks the rollback before its first change; the
// rollback puts the backup's copy over the migrated file by one rename, then removes the
// companions, then the mark. A migrated file that changed after the rollback was marked is
// kept: the migration is finished instead, and the settle says so.
//
// `RecoverCutMigration` runs at every open of a name (load, migrate, restore, start-up), and the
// open of a name that a migration gives a companion first settles that migration. A mark with
// the new database in place means the migration only missed its loads and bookkeeping: when the
// load would not refuse the migrated wallets (MigratedLoadRefusal), the bookkeeping is done
// (FinishMigration).
// Otherwise, or when the mark says the rollback began, the migration is undone: the backup is put
// over the migrated file, the new database, exactly the companions the mark names and their
// start-up entries are removed, and the legacy file is put back where it was; while one of those
// companions is loaded, nothing is undone. Either way it is logged.

#include <kernel/chain.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/held_files.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

struct WalletContext;
enum class DatabaseStatus : uint32_t;

/** Where a migration of the wallet at `wallet_path` keeps its files. */
struct MigrationPaths {
    /** The wallet's resolved path: its directory, or the bare legacy file itself. */
    fs::path wallet_path;
    /** The legacy file is the wallet path itself, not "wallet.dat" in a directory of its own. */
    bool bare{false};
    /** The legacy data file, and the data file of the migrated wallet. */
    fs::path legacy_file;
    fs::path data_file;
    /** The new database while it is built, in the wallet's directory (for a bare file, the
     *  directory holding it), under a name the listing never shows. */
    fs::path new_file;
    /** A bare legacy file between its two steps ("*.bak": never listed). */
    fs::path legacy_aside;
    fs::path mark;
};

/** The paths of a migration of the wallet at `wallet_path`; `bare` when it is a legacy file of
 *  its own. */
MigrationPaths MigrationPathsOf(const fs::path& wallet_path, bool bare);

/** The paths of a migration of the wallet `name` as its files are now (bare when its path is a
 *  regular file). */
MigrationPaths MigrationPathsOfName(const std::string& name);

/**
 * The last change of a migration: syncs the closed new database (no journal may be left beside
 * it) and renames it over the legacy file; a bare legacy file is first renamed aside, then the
 * wallet's directory made and the new file renamed into it. Directories are synced after each
 * rename. False with `error` when a step fails; what was done is for `UndoMigration` to undo.
 */
[[nodiscard]] bool PutMigratedDatabaseInPlace(const MigrationPaths& paths, std::string& error);

/** What a mark records. */
struct MigrationMark {
    /** The synced copy of the legacy file made before the first change. */
    fs::path backup;
    /** The companion wallets the migration made or was about to make, by name. */
    std::vector<std::string> companions;
    /** The legacy wallet's best block and first key's time, which every migrated wallet
     *  inherits: what decides whether the node's block data lets them load. */
    std::optional<CBlockLocator> best_block;
    std::optional<int64_t> birth_time;
    /** Set once a failed load of the results decided to take the migration back: whoever
     *  settles the mark then undoes it, unless the migrated file in place is no longer the one
     *  `migrated_stamp` describes. */
    bool rollback{false};
    /** MigratedFileStamp of the migrated data file when the rollback was recorded: a file
     *  written since (by another program, or another build that left the mark alone) is a
     *  wallet in use, which a rollback would destroy. */
    std::optional<std::string> migrated_stamp;
};

/** What tells the file at `file` from a later state of it: its size and the SHA-256 of its
 *  bytes, in hex. None when it cannot be read. */
std::optional<std::string> MigratedFileStamp(const fs::path& file);

/**
 * The refusal a load of the wallets a migration recorded in `mark` makes would meet: a wallet of
 * another chain (CWallet::LoadRefusalForOtherChain of its best block, none with
 * -walletcrosschain), or one short of block data (CWallet::LoadRefusalForMissingBlocks of its
 * best block and birth time); none without a chain or what the mark does not know.
 */
std::optional<bilingual_str> MigratedLoadRefusal(interfaces::Chain* chain, const MigrationMark& mark);

/**
 * The bookkeeping of a finished migration of `name`, in this one place and after every change on
 * disk: each companion of `mark` that exists is entered into the start-up setting, and the
 * migrated wallet too whenever a companion is (an entry it has stays); a migrated wallet that
 * had nothing of its own left (`main_removed`) loses its entry. Then the mark goes, synced.
 */
void FinishMigration(WalletContext& context, const std::string& name, const MigrationPaths& paths,
                     const MigrationMark& mark, bool main_removed, std::vector<bilingual_str>& warnings);

/**
 * The rollback's one change to the wallet's name: a synced copy of `backup` is put over the data
 * file `data_file` (the migrated one, or none) by one rename, taken while holding that file's
 * lock as SQLite takes it, and its folder synced; the migrated file's journal goes with it. At
 * every moment the name has a whole wallet file. False, with nothing changed but a temporary
 * removed, and a line appended to `left` ("Unable to replace <file>: <reason>", or "...: it is
 * in use by a loaded wallet"), when the copy fails or the file is held by a wallet.
 */
[[nodiscard]] bool PutBackupOverMigrated(const fs::path& backup, const fs::path& data_file, std::string& left);

/** The mark a migration writes into the folder of each companion wallet it makes, as it makes
 *  it, and removes once the migration is finished or the companion removed: a folder holding it
 *  that no record owns is a companion a migration cut short began. */
fs::path CompanionMarkOf(const fs::path& companion_dir);
/** Writes the companion mark into `companion_dir` durably; false when it could not. */
[[nodiscard]] bool WriteCompanionMark(const fs::path& companion_dir);

/**
 * Makes room for the companion `name` of a migration that is about to make it, where a folder
 * of that name is left: one holding the companion mark (and no record owns, the migration's own
 * having been settled before it began) is renamed aside to "<folder>.half-made_<seconds>" (the
 * next free number after it when taken), synced and logged, never removed. True when the name is
 * free (then or already); false with `error` naming the folder and the way out when it holds
 * anything else (a user's folder, a finished companion) or a loaded wallet, or the rename failed.
 */
[[nodiscard]] bool SetAsideHalfMadeCompanion(WalletContext& context, const std::string& name, const fs::path& path,
                                             std::string& error);

/** While it lives, the mark at `file` is a migration's of this process that is running: the
 *  settling of cut migrations (its own reloads' included) leaves it alone. Known by its folder's
 *  identity and its name, so that every spelling of the path meets it. */
class RunningMigrationMark
{
public:
    explicit RunningMigrationMark(const fs::path& file);
    ~RunningMigrationMark();
    RunningMigrationMark(const RunningMigrationMark&) = delete;
    RunningMigrationMark& operator=(const RunningMigrationMark&) = delete;

private:
    std::optional<FileIdentity> m_folder;
    fs::path m_name;
};

/** Writes `mark` to `file` durably (written aside, synced, renamed, directory synced). */
[[nodiscard]] bool WriteMigrationMark(const fs::path& file, const MigrationMark& mark);

/**
 * Undoes the migration of `name` recorded by `mark` at `paths` (see the file comment) and removes
 * the mark. False, with the mark kept and the reason logged, when the legacy file could not be put
 * back.
 */
[[nodiscard]] bool UndoMigration(WalletContext& context, const std::string& name, const MigrationPaths& paths,
                                 const MigrationMark& mark);

/** What the recovery of a migration cut short did. */
enum class CutMigration {
    /** No readable mark (or this process is migrating the name): nothing was changed. */
    NONE,
    /** The migrated wallet was in place: only its bookkeeping was done. */
    FINISHED,
    /** The legacy wallet is back; the companions the mark named are gone. */
    UNDONE,
};

/**
 * Settles a migration of `name` cut short, when a mark of it is found (see the file comment);
 * the start-up entries are changed through `context`'s chain when it has one. Nothing happens
 * while this process is migrating that wallet, under any spelling of its name. Before the
 * node's chain is loaded (`chain_loaded` false) a migration whose wallet is in place is left
 * for the load to settle: whether its wallets can load is not known yet. An unreadable mark is logged and left alone.
 *
 * The files of a loaded wallet are never removed: while a companion the mark names is loaded in
 * `context`, nothing changes and the error says "The migration of wallet '<name>' was cut short
 * and cannot be undone while its companion '<companion>' is loaded: unload it, then load or
 * migrate '<name>' again." An error also when the legacy file cannot be put back (the mark stays).
 */
[[nodiscard]] util::Result<CutMigration> RecoverCutMigration(WalletContext& context, const std::string& name,
                                                             bool chain_loaded = true);

/**
 * Settles every migration cut short that the wallet `name` takes part in, before it is opened:
 * its own (RecoverCutMigration), and one whose mark names the wallet `name` as a companion, under
 * any spelling (the marks and names are compared by the wallet's file). Only the marks of the
 * wallets such a migration could have had are read: the one beside `name`'s folder named as the
 * folder less its "_watchonly" or "_solvables" ending, and the unnamed wallet for
 * "default_wallet_watchonly" and "default_wallet_solvables". False, with `status` and `error`, when a recovery fails (-4 kind,
 * LOAD_FAILED) or undid a migration that had made `name` (NOT_FOUND: "The migration of wallet
 * '<legacy>' was cut short and was undone; '<name>' was part of it and is gone: migrate
 * '<legacy>' again."). The name of each legacy wallet whose migration it undid is appended to
 * `undone`, when given: such a wallet has also lost its start-up entry, as a legacy wallet is
 * never opened at a start.
 */
[[nodiscard]] bool SettleCutMigrations(WalletContext& context, const std::string& name, DatabaseStatus& status,
                                       bilingual_str& error, bool chain_loaded = true,
                                       std::vector<std::string>* undone = nullptr);

/** Removes the file or empty directory `path` in the clean-up `cleanup` of a failed migration or
 *  restore ("migration", "wallet restore"), and syncs the folder it was in before it answers
 *  that it is gone (an answer that says the clean-up is done must outlive a power cut). A database file (or its journal) that this process
 *  holds or a connection of another process has locked stays (RemoveUnlessLockedElsewhere): it
 *  is another wallet's now. Where it stays, a line "Unable to remove <path>: <the system's
 *  reason>" (or "...: it is in use by a loaded wallet") is logged and appended (after a newline)
 *  to `left`, and the result is false. A path that is not there counts as removed. */
[[nodiscard]] bool RemoveForCleanUp(const fs::path& path, const char* cleanup, std::string& left);
/** Tests only: `hook` is asked first at each RemoveForCleanUp; an error it gives is that
 *  removal's failure (a disk turned read-only refuses them), none lets it go ahead. Empty to
 *  remove. */
void SetCleanUpRemovalHookForTesting(std::function<std::error_code(const fs::path& path)> hook);
/** Tests only: `hook` is called with each folder a clean-up synced, once it is synced. Empty to
 *  remove. */
void SetCleanUpSyncHookForTesting(std::function<void(const fs::path& folder)> hook);

/** Tests only: `hook` is called with the name of each step of a migration as it is done (a
 *  crash test stops the process there). Empty to remove. */
void SetMigrationStepHookForTesting(std::function<void(const char* step)> hook);
/** Calls the test hook, if any, with `step`. */
void MigrationStepDone(const char* step);
/** Tests only: the same for the steps of a new wallet's creation. Empty to remove. */
void SetCreationStepHookForTesting(std::function<void(const char* step)> hook);
/** Calls the creation test hook, if any, with `step`. */
void CreationStepDone(const char* step);
/** Tests only: the same for the steps of a whole-file copy (a restore, a legacy wallet's backup). */
void SetCopyStepHookForTesting(std::function<void(const char* step)> hook);
/** Calls the copy test hook, if any, with `step`. */
void CopyStepDone(const char* step);

} // namespace wallet

#endif // HALMIRET_WALLET_MIGRATE_MARK_H
