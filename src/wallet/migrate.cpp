// The migration frame: the backup, the unlocking, the conversion of the storage, the reload of
// the results and, on failure, the rollback that puts the legacy wallet back from its backup.

#include <wallet/migrate.h>

#include <interfaces/chain.h>
#include <kernel/chain.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/held_files.h>
#include <wallet/load.h>
#include <wallet/migrate_mark.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/wallet_reservations.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {
namespace {

bilingual_str Joined(const char* prefix, const bilingual_str& message)
{
    return Untranslated(prefix) + Untranslated(" ") + message;
}

/** Follows the cause of a failure whose changes were all taken back. */
constexpr const char* UNDONE_TEXT{"\nThe migration was undone; the legacy wallet is back as it was."};

/** What a migration of `name` reserves: the wallet and both companions it may make. */
std::vector<std::string> ReservedByMigration(const std::string& name)
{
    const std::string prefix = MigrationPrefix(name);
    return {name, prefix + "_watchonly", prefix + "_solvables"};
}

/** Makes the copy at `backup` durable and checks that it is whole: the file and its directory
 *  synced, its size that of `source`. The error names the file and the system's reason. */
util::Result<void> CommitBackup(const fs::path& backup, const fs::path& source)
{
    const auto failed = [&](const std::string& what, const std::string& why) -> util::Result<void> {
        return util::Error{Untranslated(tinyformat::format("%s '%s': %s", what, fs::PathToString(backup), why))};
    };
    FILE* file = fsbridge::fopen(backup, "rb+");
    if (!file) return failed("Unable to open", SystemErrorString(errno));
    const bool committed = FileCommit(file);
    const int commit_error = errno;
    if (fclose(file) != 0) return failed("Unable to close", SystemErrorString(errno));
    if (!committed) return failed("Unable to sync", SystemErrorString(commit_error));
    CommitDirectory(backup.parent_path());
    std::error_code ec;
    const auto backup_size = fs::file_size(backup, ec);
    if (ec) return failed("Unable to read the size of", ec.message());
    const auto source_size = fs::file_size(source, ec);
    if (ec) return failed("Unable to read the size of the wallet file beside", ec.message());
    if (backup_size != source_size) {
        return failed("Incomplete copy",
                      tinyformat::format("%u bytes of the wallet file's %u", backup_size, source_size));
    }
    return {};
}

/** The state of one migration run, shared by its steps. */
class Migration
{
public:
    Migration(WalletContext& context, std::string name, bool was_loaded)
        : m_context{context}, m_name{std::move(name)}, m_was_loaded{was_loaded}
    {
        if (m_context.args) ReadDatabaseOptionsFromArgs(*m_context.args, m_reload_options);
        m_reload_options.must_exist = true;
    }

    /** Gives up `wallet` (the only reference) and loads its name into the process again; the
     *  loaded wallet replaces it, or it stays empty on failure. */
    bool Reload(std::shared_ptr<CWallet>& wallet)
    {
        Assert(wallet.use_count() == 1);
        const std::string name = wallet->m_name;
        wallet.reset();
        wallet = Load(name);
        return wallet != nullptr;
    }

    /** Loads `name` into the process; empty on failure (logged). */
    std::shared_ptr<CWallet> Load(const std::string& name)
    {
        std::shared_ptr<CWallet> wallet = LoadWalletByName(m_context, name, /*load_on_start=*/std::nullopt,
                                                           m_reload_options, m_status, m_error, m_warnings);
        if (!wallet && CutByStop()) {
            LogInfo("Loading wallet '%s' after migration was interrupted by the stop: %s\n", name, m_error.original);
        } else if (!wallet) {
            LogError(
                "Failed to load wallet '%s' after migration. Rolling back migration to preserve consistency. Error "
                "cause: %s\n",
                name, m_error.original);
        }
        return wallet;
    }

    /** Whether a stop has been requested: a load that failed then was cut short by it (its
     *  rescan stops at a stop and leaves the rest for the next load), not refused. */
    bool CutByStop() const { return m_context.chain && m_context.chain->shutdownRequested(); }

    /** The early failure `message`: a wallet that was loaded comes back first. */
    util::Error FailEarly(std::shared_ptr<CWallet>& wallet, const bilingual_str& message)
    {
        if (m_was_loaded && wallet) {
            Reload(wallet);
        } else if (m_was_loaded) {
            Load(m_name);
        }
        return util::Error{message};
    }

    /** Notes a companion's files and directory for removal; the main wallet's file is not
     *  removed but replaced by the legacy one. */
    void Track(const std::shared_ptr<CWallet>& wallet)
    {
        if (wallet->m_name == m_name) return;
        for (const fs::path& file : wallet->GetDatabase().Files()) m_files_to_remove.insert(file);
        const fs::path dir = fs::PathFromString(wallet->GetDatabase().Filename()).parent_path();
        m_files_to_remove.insert(CompanionMarkOf(dir));
        m_dirs_to_remove.insert(dir);
    }

    /**
     * Unloads or releases every wallet in `wallets` and takes the migration back, the mark of
     * `paths` saying so first: the backup is put over the migrated main wallet's data file
     * `migrated_file` (the legacy file's place when the migrated wallet was removed) by one
     * rename, then the companions go, then the mark. The name has a whole wallet file or a mark
     * that finishes the rollback at every moment. Returns the error to fail with: it names each
     * file that could not be removed and why. Where the backup cannot be put back (a failing
     * disk), nothing is entered into the start-up setting and the error names both files and what
     * the next open of the name does; where the record cannot be removed, the error says so.
     * Where the migrated file is held by another connection, the migration is done: it is
     * finished, and the error says that only its load failed.
     */
    util::Error Rollback(std::vector<std::shared_ptr<CWallet>> wallets, const fs::path& backup_path,
                         const MigrationPaths& paths, MigrationMark& mark, const fs::path& migrated_file,
                         bool main_removed)
    {
        for (const std::shared_ptr<CWallet>& wallet : wallets) Track(wallet);
        for (std::shared_ptr<CWallet>& wallet : wallets) {
            if (FindLoadedWallet(m_context, wallet->m_name) == wallet) {
                // The migrated wallet's own start-up entry is the legacy wallet's: it stays.
                const std::optional<bool> load_on_start =
                    wallet->m_name == m_name ? std::nullopt : std::optional<bool>{false};
                if (!RemoveWallet(m_context, wallet, load_on_start)) {
                    m_error += TranslateLiteral("\nUnable to cleanup failed migration");
                    return util::Error{m_error};
                }
                WaitForWalletRelease(std::move(wallet));
            } else {
                Assert(wallet.use_count() == 1);
                wallet.reset();
            }
        }
        // Whoever settles the mark from here goes on with the rollback, whatever is in place.
        mark.backup = backup_path;
        mark.rollback = true;
        // Told apart from any later state of it, so that the rollback never destroys a migrated
        // wallet that was written after this moment.
        mark.migrated_stamp = MigratedFileStamp(migrated_file);
        std::string left;
        if (!WriteMigrationMark(paths.mark, mark)) {
            // The put-back is still sound: the next open of a name that holds the legacy file
            // undoes the rest, whatever record it finds. Only a failed put-back leaves the
            // outcome to the record.
            LogWarning("Unable to mark the rollback of the migration of wallet '%s' in %s", m_name,
                       fs::PathToString(paths.mark));
            left += "\nUnable to write the rollback into the migration record " + fs::PathToString(paths.mark);
        }
        MigrationStepDone("rollback recorded");

        if (!PutBackupOverMigrated(backup_path, migrated_file, left)) {
            if (!IsLockedAnywhere(migrated_file)) return NotUndone(left, backup_path, paths.mark, migrated_file);
            // Another connection holds the migrated wallet: it is in use, so the migration is
            // done. The record first loses its rollback line, so that no later open undoes a
            // wallet in use; only then does the bookkeeping add the start-up entries.
            mark.rollback = false;
            if (!WriteMigrationMark(paths.mark, mark)) {
                left += "\nUnable to take the rollback out of the migration record " + fs::PathToString(paths.mark);
                return NotUndone(left, backup_path, paths.mark, migrated_file);
            }
            std::vector<bilingual_str> warnings;
            FinishMigration(m_context, m_name, paths, mark, main_removed, warnings);
            // Migrating again would only be told that this is a descriptor wallet already.
            m_error = Untranslated(tinyformat::format(
                          "The migration of wallet '%s' is done and the migrated wallet is whole in %s; only loading "
                          "it failed: ",
                          m_name, fs::PathToString(migrated_file))) +
                      m_error + Untranslated(left) +
                      Untranslated(tinyformat::format("\nLoad the wallet again instead of migrating it; the legacy "
                                                      "wallet is kept in the backup file %s",
                                                      fs::PathToString(backup_path)));
            LogError("Wallet '%s' was migrated but could not be loaded, nor put back\n", m_name);
            return util::Error{m_error};
        }
        MigrationStepDone("legacy wallet back");

        std::error_code ec;
        for (const fs::path& file : m_files_to_remove) (void)RemoveForCleanUp(file, "migration", left);
        for (const fs::path& dir : m_dirs_to_remove) {
            if (fs::is_empty(dir, ec)) {
                (void)RemoveForCleanUp(dir, "migration", left);
            } else {
                LogInfo("Failed migration cleanup: Directory %s is not empty; leaving it alone\n",
                        fs::PathToString(dir));
            }
        }
        if (m_context.chain) {
            // Not entered before the migration was finished; an entry another caller made would
            // name a wallet that is gone, which the next start warns of.
            for (const std::string& name : mark.companions) (void)RemoveWalletSetting(*m_context.chain, name);
        }
        MigrationStepDone("companions removed");
        if (!RemoveForCleanUp(paths.mark, "migration", left)) {
            // The legacy wallet is back; the record left makes the next open finish the undo.
            m_error += Untranslated(tinyformat::format(
                "\nThe migration of wallet '%s' was taken back: the legacy wallet is in %s (its copy the backup file "
                "%s), but its record %s could not be removed; the next open of '%s' removes what is left of the "
                "migration.",
                m_name, fs::PathToString(migrated_file), fs::PathToString(backup_path), fs::PathToString(paths.mark),
                m_name));
            m_error += Untranslated(left);
            return util::Error{m_error};
        }
        m_error += Untranslated(left);
        if (m_was_loaded && !Load(m_name)) {
            m_error += TranslateLiteral("\nUnable to restore backup of wallet.");
            m_error += Untranslated(
                tinyformat::format("\nThe legacy wallet is back in %s, not loaded; its copy is the backup file %s",
                                   fs::PathToString(migrated_file), fs::PathToString(backup_path)));
            LogError("Loading wallet '%s' after a failed migration failed; its copy is the backup file %s\n", m_name,
                     fs::PathToString(backup_path));
            return util::Error{m_error};
        }
        return util::Error{m_error + Untranslated(UNDONE_TEXT)};
    }

    /** The answer of a rollback that could not put the legacy wallet back, `left` saying why: the
     *  migrated wallet stays at `migrated_file` and gets no start-up entry, and which of the two
     *  the next open keeps is the record's to say. */
    util::Error NotUndone(const std::string& left, const fs::path& backup_path, const fs::path& record,
                          const fs::path& migrated_file)
    {
        LogError("Wallet '%s' was migrated but could not be loaded, nor put back\n", m_name);
        return util::Error{
            Untranslated(tinyformat::format("The migration of wallet '%s' could not be undone: ", m_name)) + m_error +
            Untranslated(left) +
            Untranslated(tinyformat::format(
                "\nThe legacy wallet is in the backup file %s, the migrated one in %s. The next open of '%s' (its "
                "load or migration) finishes the rollback if the record %s reached the disk with its rollback, else "
                "it keeps the migrated wallet.",
                fs::PathToString(backup_path), fs::PathToString(migrated_file), m_name, fs::PathToString(record)))};
    }

    WalletContext& m_context;
    const std::string m_name;
    const bool m_was_loaded;
    DatabaseOptions m_reload_options;
    DatabaseStatus m_status{DatabaseStatus::OK};
    bilingual_str m_error;
    std::vector<bilingual_str> m_warnings;
    std::set<fs::path> m_files_to_remove;
    std::set<fs::path> m_dirs_to_remove;
};

} // namespace

std::string MigrationPrefix(const std::string& wallet_name)
{
    return wallet_name.empty() ? std::string{"default_wallet"} : WalletNameStem(wallet_name);
}

std::string BackupPrefix(const fs::path& wallet_dir, const std::string& wallet_name)
{
    if (wallet_name.empty()) return MigrationPrefix(wallet_name);
    // Resolves dot segments and links as far as the path exists.
    const fs::path path = fs::weakly_canonical(wallet_dir / fs::PathFromString(MigrationPrefix(wallet_name)));
    return fs::PathToString(path.filename());
}

util::Result<MigrationResult> MigrateWalletByName(const std::string& name, const SecureString& passphrase,
                                                  WalletContext& context)
{
    // From before the unload to after the results are loaded: no other caller may load the
    // wallet or a companion in between, whatever it calls them.
    const WalletReservation reserved{WalletWork::MIGRATING, ReservedByMigration(name)};
    if (!reserved.Acquired()) return util::Error{reserved.Refusal()};
    bool was_loaded = false;
    if (std::shared_ptr<CWallet> loaded = FindLoadedWallet(context, name)) {
        if (loaded->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
            return util::Error{TranslateLiteral("Error: This wallet is already a descriptor wallet")};
        }
        std::vector<bilingual_str> dropped;
        if (!RemoveWallet(context, loaded, /*load_on_start=*/std::nullopt, dropped)) {
            return util::Error{TranslateLiteral("Unable to unload the wallet before migrating")};
        }
        WaitForWalletRelease(std::move(loaded));
        was_loaded = true;
    } else {
        const util::Result<fs::path> path = ResolveWalletPath(name);
        if (!path) return util::Error{util::ErrorString(path)};
        // A migration of this name cut short is settled first: what is left is either the legacy
        // wallet or the migrated one, and this call goes on from there.
        DatabaseStatus status;
        bilingual_str error;
        if (!SettleCutMigrations(context, name, status, error)) return util::Error{error};
        std::error_code ec;
        if (!fs::exists(*path, ec)) return util::Error{TranslateLiteral("Error: Wallet does not exist")};
        if (!IsBDBFile(WalletDataFilePath(*path))) {
            return util::Error{TranslateLiteral("Error: This wallet is already a descriptor wallet")};
        }
    }

    Migration migration{context, name, was_loaded};
    const auto fail_early = [&](const bilingual_str& message) -> util::Result<MigrationResult> {
        if (was_loaded) {
            // Nothing has been changed yet: the wallet the user had loaded comes back.
            std::shared_ptr<CWallet> reloaded = LoadWalletByName(context, name, std::nullopt, migration.m_reload_options,
                                                                 migration.m_status, migration.m_error,
                                                                 migration.m_warnings);
            if (!reloaded) {
                LogError("Failed to load wallet '%s' after migration. Rolling back migration to preserve consistency. "
                         "Error cause: %s\n",
                         name, migration.m_error.original);
            }
        }
        return util::Error{message};
    };

    WalletContext private_context;
    private_context.args = context.args;

    DatabaseOptions options;
    if (context.args) ReadDatabaseOptionsFromArgs(*context.args, options);
    options.must_exist = true;
    options.required_format = DatabaseFormat::BDB_RO;
    options.create_flags = 0;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database = OpenNamedWalletDatabase(name, options, status, error);
    if (!database) return fail_early(Joined("Wallet file verification failed.", error));

    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> wallet;
    try {
        wallet = CWallet::Create(private_context, name, std::move(database), /*creation_flags=*/0, error, warnings,
                                 /*for_migration=*/true);
    } catch (const std::exception& e) {
        // The file is the user's and untrusted; nothing has been changed yet.
        error = Untranslated(e.what());
    }
    if (!wallet) return fail_early(Joined("Wallet loading failed.", error));

    return MigrateLegacyToDescriptor(std::move(wallet), passphrase, context, was_loaded);
}

util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> wallet, const SecureString& passphrase,
                                                        WalletContext& context, bool was_loaded)
{
    MigrationResult result;
    Migration migration{context, wallet->m_name, was_loaded};
    const std::string& name = migration.m_name;

    if (wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        return migration.FailEarly(wallet, TranslateLiteral("Error: This wallet is already a descriptor wallet"));
    }
    // One migration of a wallet at a time in this process, under any spelling; the start-up and
    // load recovery leaves a wallet that is being migrated alone.
    const WalletReservation reserved{WalletWork::MIGRATING, ReservedByMigration(name)};
    if (!reserved.Acquired()) return migration.FailEarly(wallet, reserved.Refusal());

    // Every migrated wallet inherits the legacy wallet's best block and birth: a migration whose
    // results the load would refuse (another chain's, or short of block data) is refused before
    // anything is made.
    MigrationMark mark;
    mark.birth_time = wallet->m_birth_time.load();
    if (CBlockLocator locator; WalletBatch{wallet->GetDatabase()}.FetchBestBlock(locator)) mark.best_block = locator;
    if (const std::optional<bilingual_str> refusal = MigratedLoadRefusal(context.chain, mark)) {
        return migration.FailEarly(wallet, Joined("Wallet loading failed.", *refusal));
    }

    // The backup: synced and checked before anything is converted, and never written over an
    // existing file. Its name carries the second; a name already taken (a retry within the
    // second, an older backup) gets the next free number after it.
    const fs::path source_file = fs::absolute(fs::PathFromString(wallet->GetDatabase().Filename()));
    const fs::path wallet_dir = source_file.parent_path();
    const std::string backup_stem = tinyformat::format("%s_%d", BackupPrefix(WalletDirectory(), name), GetTimeSeconds());
    fs::path backup_filename = fs::PathFromString(backup_stem + ".legacy.bak");
    {
        std::error_code ec;
        for (int n = 1; fs::symlink_status(wallet_dir / backup_filename, ec).type() != fs::file_type::not_found; ++n) {
            backup_filename = fs::PathFromString(tinyformat::format("%s_%d.legacy.bak", backup_stem, n));
        }
    }
    fs::path backup_path = wallet_dir / backup_filename;
    {
        // The copy refuses a name that was taken meanwhile, leaving it alone; only a copy of its
        // own that fails its check is removed.
        std::error_code ec;
        const util::Result<void> copied{wallet->CopyWalletFile(fs::PathToString(backup_path))};
        const util::Result<void> made{copied ? CommitBackup(backup_path, source_file) : copied};
        if (!made) {
            if (copied) fs::remove(backup_path, ec);
            return migration.FailEarly(wallet, TranslateLiteral("Error: Unable to make a backup of your wallet") +
                                                   Untranslated(": ") + util::ErrorString(made));
        }
    }
    result.backup_path = backup_path;
    MigrationStepDone("backup made");

    if (wallet->IsWalletLocked() && !wallet->UnlockWithPassphrase(passphrase)) {
        if (passphrase.find('\0') != SecureString::npos) {
            return migration.FailEarly(
                wallet, Untranslated("Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The "
                                     "passphrase contains a null character (ie - a zero byte). If this passphrase was "
                                     "set with a version of this software prior to 25.0, please try again with only the "
                                     "characters up to — but not including — the first null character."));
        }
        return migration.FailEarly(
            wallet,
            Untranslated("Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."));
    }

    // The record of this run, synced before its first change: whatever cuts the process short
    // from here, the next open of the name finds it and settles the migration.
    const MigrationPaths paths = MigrationPathsOfName(name);
    const RunningMigrationMark running{paths.mark};
    mark.backup = backup_path;
    if (!WriteMigrationMark(paths.mark, mark)) {
        return migration.FailEarly(wallet,
                                   Untranslated(tinyformat::format("Error: Unable to write the migration record %s",
                                                                   fs::PathToString(paths.mark))));
    }
    MigrationStepDone("record written");

    // Before the migrated wallet is in place: the private wallets go, and the record undoes
    // what was made; the legacy file has not been changed.
    const auto undo = [&]() -> util::Result<MigrationResult> {
        for (std::shared_ptr<CWallet>* slot : {&wallet, &result.watchonly_wallet, &result.solvables_wallet}) {
            if (!*slot) continue;
            Assert(slot->use_count() == 1);
            slot->reset();
        }
        if (!UndoMigration(context, name, paths, mark)) {
            migration.m_error += TranslateLiteral("\nUnable to restore backup of wallet.");
            migration.m_error += Untranslated(
                tinyformat::format("\nThe legacy wallet is kept in the backup file %s", fs::PathToString(backup_path)));
            return util::Error{migration.m_error};
        }
        std::shared_ptr<CWallet> none;
        return migration.FailEarly(none, migration.m_error + Untranslated(UNDONE_TEXT));
    };

    bool success = false;
    bool empty_main = false;
    {
        LOCK(wallet->m_wallet_mutex);
        try {
            if (wallet->MigrateToSQLite(migration.m_error)) {
                MigrationStepDone("new database built");
                if (wallet->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) {
                    wallet->RaiseWalletFlag(WALLET_FLAG_DESCRIPTORS);
                    success = true;
                } else {
                    // Each companion's name is recorded before anything of it is made, so that
                    // the undo removes exactly what this run made.
                    success =
                        DoMigration(*wallet, context, migration.m_error, result, [&](const std::string& companion) {
                            mark.companions.push_back(companion);
                            if (!WriteMigrationMark(paths.mark, mark)) return false;
                            MigrationStepDone("companion recorded");
                            return true;
                        });
                    empty_main = success && wallet->AllKeyManagers().empty();
                }
                if (success) MigrationStepDone("migration applied");
            }
        } catch (const std::exception& e) {
            // An exception must undo like any failure instead of leaving half a wallet.
            migration.m_error = Untranslated(e.what());
            success = false;
        }
    }
    if (!success) return undo();

    std::vector<std::string> companion_names;
    for (const std::shared_ptr<CWallet>* slot : {&result.watchonly_wallet, &result.solvables_wallet}) {
        if (!*slot) continue;
        companion_names.push_back((*slot)->m_name);
        migration.Track(*slot);
    }
    // Every database the migration made is closed before the new one is put in place: no
    // connection is left whose journal would sit under the old name.
    for (std::shared_ptr<CWallet>* slot : {&wallet, &result.watchonly_wallet, &result.solvables_wallet}) {
        if (!*slot) continue;
        Assert(slot->use_count() == 1);
        slot->reset();
    }
    MigrationStepDone("databases closed");

    std::string place_error;
    bool placed = true;
    if (empty_main) {
        // The main wallet has nothing of its own left: its new file goes, and the legacy file
        // (kept in the backup) goes with one removal as the last change.
        std::error_code ec;
        fs::remove(paths.new_file, ec);
        fs::remove(paths.legacy_file, ec);
        placed = !ec;
        if (ec) place_error = ec.message();
        CommitDirectory(paths.legacy_file.parent_path());
    } else {
        placed = PutMigratedDatabaseInPlace(paths, place_error);
    }
    if (!placed) {
        migration.m_error = Untranslated("Error: Unable to put the migrated wallet in place: " + place_error);
        return undo();
    }
    MigrationStepDone("migrated wallet in place");

    if (paths.bare && !empty_main) {
        // A bare legacy file has become a wallet directory: the backup moves in with it.
        const fs::path moved = paths.wallet_path / backup_filename;
        std::error_code ec;
        fs::rename(backup_path, moved, ec);
        if (ec) {
            LogWarning("Unable to move the migration backup %s to %s: %s", fs::PathToString(backup_path),
                       fs::PathToString(moved), ec.message());
        } else {
            backup_path = moved;
            result.backup_path = backup_path;
            CommitDirectory(paths.wallet_path);
        }
        fs::remove(paths.legacy_aside, ec);
    }
    // The mark stays until every result loaded: a cut before then is settled by the next open of
    // the name, which finishes the migration only when its wallets can load.
    LogInfo("Loading new wallets after migration...\n");
    std::vector<std::pair<std::string, std::shared_ptr<CWallet>*>> to_load;
    if (!empty_main) to_load.emplace_back(name, &result.wallet);
    std::vector<std::shared_ptr<CWallet>> loaded;
    for (const std::string& companion : companion_names) {
        const bool watchonly = companion == MigrationPrefix(name) + "_watchonly";
        to_load.emplace_back(companion, watchonly ? &result.watchonly_wallet : &result.solvables_wallet);
    }
    for (auto& [load_name, slot] : to_load) {
        std::shared_ptr<CWallet> reloaded = migration.Load(load_name);
        if (!reloaded && migration.CutByStop()) {
            // The migrated files are in place: the migration is done. The wallets get their
            // start-up entries, and their next load redoes the rescan, as for any wallet whose
            // load a stop cut short; undoing the migration would lose it.
            FinishMigration(context, name, paths, mark, empty_main, migration.m_warnings);
            for (std::shared_ptr<CWallet>* held :
                 {&result.wallet, &result.watchonly_wallet, &result.solvables_wallet}) {
                held->reset();
            }
            result.wallet_name = name;
            result.load_interrupted = Untranslated(tinyformat::format(
                "Wallet '%s' was migrated; loading it was interrupted by the stop and is completed at its next load.",
                name));
            return result;
        }
        if (!reloaded) {
            // The rollback waits for each loaded wallet's release: the result lets go first.
            for (std::shared_ptr<CWallet>* held :
                 {&result.wallet, &result.watchonly_wallet, &result.solvables_wallet}) {
                held->reset();
            }
            return migration.Rollback(std::move(loaded), backup_path, paths, mark,
                                      empty_main ? paths.legacy_file : paths.data_file, empty_main);
        }
        loaded.push_back(reloaded);
        if (!result.wallet) {
            result.wallet = std::move(reloaded);
            result.wallet_name = load_name;
        } else if (slot != &result.wallet) {
            *slot = std::move(reloaded);
        }
    }
    FinishMigration(context, name, paths, mark, empty_main, migration.m_warnings);
    MigrationStepDone("record removed");
    if (result.wallet_name.empty() && result.wallet) result.wallet_name = result.wallet->m_name;
    return result;
}

} // namespace wallet
