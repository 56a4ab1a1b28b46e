// The migration frame: the backup, the unlocking, the conversion of the storage, the reload of
// the results and, on failure, the rollback that puts the legacy wallet back from its backup.

#include <wallet/migrate.h>

#include <interfaces/chain.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletutil.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {
namespace {

bilingual_str Untranslated(const std::string& text) { return bilingual_str{text, text}; }

bilingual_str Joined(const char* prefix, const bilingual_str& message)
{
    return Untranslated(prefix) + Untranslated(" ") + message;
}

/** Makes the copy at `backup` durable and checks that it is whole: the file and its directory
 *  synced, its size that of `source`. */
bool CommitBackup(const fs::path& backup, const fs::path& source)
{
    FILE* file = fsbridge::fopen(backup, "rb+");
    if (!file) return false;
    const bool committed = FileCommit(file);
    if (fclose(file) != 0 || !committed) return false;
    CommitDirectory(backup.parent_path());
    std::error_code ec_backup, ec_source;
    const auto backup_size = fs::file_size(backup, ec_backup);
    const auto source_size = fs::file_size(source, ec_source);
    return !ec_backup && !ec_source && backup_size == source_size;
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
        wallet = LoadWalletByName(m_context, name, /*load_on_start=*/std::nullopt, m_reload_options, m_status, m_error,
                                  m_warnings);
        if (!wallet) {
            LogError("Failed to load wallet '%s' after migration. Rolling back migration to preserve consistency. Error "
                     "cause: %s\n",
                     name, m_error.original);
            return false;
        }
        return true;
    }

    /** The early failure `message`: a wallet that was loaded comes back first. */
    util::Error FailEarly(std::shared_ptr<CWallet>& wallet, const bilingual_str& message)
    {
        if (m_was_loaded && wallet) Reload(wallet);
        return util::Error{message};
    }

    /** Notes `wallet`'s files (and its directory, when it is a companion's) for removal. */
    void Track(const std::shared_ptr<CWallet>& wallet)
    {
        for (const fs::path& file : wallet->GetDatabase().Files()) m_files_to_remove.insert(file);
        if (wallet->m_name != m_name) {
            m_dirs_to_remove.insert(fs::PathFromString(wallet->GetDatabase().Filename()).parent_path());
        }
    }

    /** Unloads or releases every wallet in `wallets`, removes what was tracked and restores the
     *  backup. Returns the error to fail with. */
    util::Error Rollback(std::vector<std::shared_ptr<CWallet>> wallets, const fs::path& backup_path,
                         const std::vector<std::string>& companion_names)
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
        // Companions made but never loaded were added to the start-up setting all the same.
        if (m_context.chain) {
            for (const std::string& name : companion_names) RemoveWalletSetting(*m_context.chain, name);
        }

        std::error_code ec;
        for (const fs::path& file : m_files_to_remove) fs::remove(file, ec);
        for (const fs::path& dir : m_dirs_to_remove) {
            if (fs::is_empty(dir, ec)) {
                fs::remove(dir, ec);
            } else {
                LogInfo("Failed migration cleanup: Directory %s is not empty; leaving it alone\n", fs::PathToString(dir));
            }
        }

        bilingual_str restore_error;
        const std::shared_ptr<CWallet> restored =
            RestoreWallet(m_context, backup_path, m_name, /*load_on_start=*/std::nullopt, m_status, restore_error,
                          m_warnings, /*load_after_restore=*/m_was_loaded);
        if (!restore_error.empty()) {
            m_error += restore_error + TranslateLiteral("\nUnable to restore backup of wallet.");
            // The backup is now the only copy of the legacy wallet: the user must be able to find it.
            m_error += Untranslated(tinyformat::format("\nThe legacy wallet is kept in the backup file %s",
                                                       fs::PathToString(backup_path)));
            LogError("Restoring wallet '%s' after a failed migration failed; its only copy is the backup file %s\n",
                     m_name, fs::PathToString(backup_path));
            return util::Error{m_error};
        }
        CHECK_NONFATAL(static_cast<bool>(restored) == m_was_loaded);
        return util::Error{m_error};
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

/** The directory holding `wallet`'s database file. */
fs::path DatabaseDirectory(CWallet& wallet)
{
    return fs::absolute(fs::PathFromString(wallet.GetDatabase().Filename())).parent_path();
}

} // namespace

std::string MigrationPrefix(const std::string& wallet_name)
{
    return wallet_name.empty() ? std::string{"default_wallet"} : wallet_name;
}

std::string BackupPrefix(const fs::path& wallet_dir, const std::string& wallet_name)
{
    if (wallet_name.empty()) return "default_wallet";
    // Resolves dot segments and links as far as the path exists and drops trailing separators.
    fs::path path = fs::weakly_canonical(wallet_dir / fs::PathFromString(wallet_name));
    while (path.filename().empty() && path.has_relative_path()) path = path.parent_path();
    return fs::PathToString(path.filename());
}

util::Result<MigrationResult> MigrateWalletByName(const std::string& name, const SecureString& passphrase,
                                                  WalletContext& context)
{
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

    // The backup: synced and checked before anything is converted, and never written over an
    // existing file. Its name carries the second; a name already taken (a retry within the
    // second, an older backup) gets the next free number after it.
    const fs::path source_file = fs::absolute(fs::PathFromString(wallet->GetDatabase().Filename()));
    fs::path wallet_dir = source_file.parent_path();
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
        const bool copied = wallet->CopyWalletFile(fs::PathToString(backup_path));
        if (!copied || !CommitBackup(backup_path, source_file)) {
            if (copied) fs::remove(backup_path, ec);
            return migration.FailEarly(wallet, TranslateLiteral("Error: Unable to make a backup of your wallet"));
        }
    }
    result.backup_path = backup_path;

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

    bool converted = false;
    bool success = false;
    bool empty_main = false;
    {
        LOCK(wallet->m_wallet_mutex);
        try {
            converted = wallet->MigrateToSQLite(migration.m_error);
            if (converted) {
                // A bare legacy file has become a wallet directory: the backup moves in with it.
                const fs::path new_dir = DatabaseDirectory(*wallet);
                if (new_dir != wallet_dir) {
                    const fs::path moved = new_dir / backup_filename;
                    std::error_code ec;
                    fs::rename(backup_path, moved, ec);
                    if (ec) {
                        LogWarning("Unable to move the migration backup %s to %s: %s", fs::PathToString(backup_path),
                                   fs::PathToString(moved), ec.message());
                    } else {
                        backup_path = moved;
                        wallet_dir = new_dir;
                        CommitDirectory(new_dir);
                    }
                }
                result.backup_path = backup_path;
                if (wallet->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) {
                    wallet->RaiseWalletFlag(WALLET_FLAG_DESCRIPTORS);
                    success = true;
                } else {
                    success = DoMigration(*wallet, context, migration.m_error, result);
                    empty_main = success && wallet->AllKeyManagers().empty();
                }
            }
        } catch (const std::exception& e) {
            // Past this point the legacy file may exist only as the backup: an exception must
            // roll back like any failure instead of leaving the user without a wallet.
            migration.m_error = Untranslated(e.what());
            success = false;
        }
    }

    std::vector<std::string> companion_names;
    if (result.watchonly_wallet) companion_names.push_back(result.watchonly_wallet->m_name);
    if (result.solvables_wallet) companion_names.push_back(result.solvables_wallet->m_name);

    if (!converted && wallet->GetDatabase().Format() == "bdb_ro" && fs::exists(source_file)) {
        // The conversion put the legacy file back where it was: nothing is left to undo.
        return migration.FailEarly(wallet, migration.m_error);
    }

    if (success) {
        std::optional<std::string> removed_main;
        if (empty_main) {
            const std::vector<fs::path> files = wallet->GetDatabase().Files();
            Assert(wallet.use_count() == 1);
            wallet.reset();
            std::error_code ec;
            for (const fs::path& file : files) fs::remove(file, ec);
            removed_main = name;
        }

        LogInfo("Loading new wallets after migration...\n");
        for (std::shared_ptr<CWallet>* slot : {&wallet, &result.watchonly_wallet, &result.solvables_wallet}) {
            if (!*slot) continue;
            migration.Track(*slot);
            if (!migration.Reload(*slot)) {
                success = false;
                break;
            }
            if (!result.wallet) {
                result.wallet = std::move(*slot);
                result.wallet_name = result.wallet->m_name;
                slot->reset();
            }
        }
        if (success) {
            if (removed_main && context.chain) {
                // Its files are gone: a start-up entry would only warn at every start.
                if (RemoveWalletSetting(*context.chain, *removed_main)) {
                    LogWarning("Wallet '%s' had nothing of its own left after migration; its files were removed and it "
                               "is no longer loaded at start-up",
                               *removed_main);
                }
            }
            return result;
        }
    }

    std::vector<std::shared_ptr<CWallet>> made;
    for (std::shared_ptr<CWallet>* slot : {&result.wallet, &wallet, &result.watchonly_wallet, &result.solvables_wallet}) {
        if (*slot) made.push_back(std::move(*slot));
        slot->reset();
    }
    return migration.Rollback(std::move(made), backup_path, companion_names);
}

} // namespace wallet
