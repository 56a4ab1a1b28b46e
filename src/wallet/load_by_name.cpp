#include <wallet/load.h>

#include <common/args.h>
#include <common/settings.h>
#include <interfaces/chain.h>
#include <interfaces/wallet.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <wallet/backup_destination.h>
#include <wallet/context.h>
#include <wallet/copy_temporaries.h>
#include <wallet/db.h>
#include <wallet/held_files.h>
#include <wallet/migrate_mark.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/wallet_reservations.h>
#include <wallet/walletutil.h>

#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

namespace wallet {
namespace {

bilingual_str Joined(const char* prefix, const bilingual_str& message)
{
    return Untranslated(prefix) + Untranslated(" ") + message;
}

/** Lists the wallet, tells the load subscribers, resubmits its transactions and applies the
 *  start-up choice. False, with `status` and `error`, when a wallet of its name is listed
 *  already: nothing was listed or told, and the wallet was let go of without another write. */
[[nodiscard]] bool Register(WalletContext& context, std::shared_ptr<CWallet>& wallet, const std::string& name,
                            std::optional<bool> load_on_start, DatabaseStatus& status, bilingual_str& error,
                            std::vector<bilingual_str>& warnings)
{
    if (!ListAndAnnounceWallet(context, wallet, status, error)) return false;
    wallet->AfterLoadResubmit();
    if (context.chain) ApplyLoadOnStartup(*context.chain, name, load_on_start, warnings);
    return true;
}

void ShowLoading(WalletContext& context)
{
    if (context.chain) context.chain->showInitMessage(TranslateLiteral("Loading wallet…").translated);
}

/** What a creation put on disk: removed again when the creation fails, so the name is free. */
class CreatedFiles
{
public:
    explicit CreatedFiles(const std::string& name)
    {
        const util::Result<fs::path> path = ResolveWalletPath(name);
        if (!path) return;
        std::error_code ec;
        m_path = *path;
        m_made_dir = !fs::exists(m_path, ec);
        // A database that fails while it is set up (its disk full) leaves what it wrote of the
        // new file: only files that were not there before are ours to remove. A data file that
        // was there is another wallet's, and so is the journal beside it.
        const fs::path data_file = SQLiteDataFilePath(m_path);
        fs::path journal = data_file;
        journal += "-journal";
        if (!fs::exists(fs::symlink_status(data_file, ec))) m_files = {data_file, journal};
    }
    /** The database's files, taken before the database goes. */
    void Note(WalletDatabase& db) { m_files = db.Files(); }
    void Keep() { m_keep = true; }
    ~CreatedFiles()
    {
        if (m_keep || m_path.empty()) return;
        // The database let go of the file's lock before this runs: another process may have
        // taken the name since, and its file is left to it.
        if (!RemoveUnlessLockedElsewhere(m_files)) {
            LogInfo("Failed wallet creation: %s is in use elsewhere; leaving it alone\n", fs::PathToString(m_path));
            return;
        }
        std::error_code ec;
        // Only an empty directory goes.
        if (m_made_dir) fs::remove(m_path, ec);
    }

private:
    fs::path m_path;
    bool m_made_dir{false};
    bool m_keep{false};
    std::vector<fs::path> m_files;
};

/** Copies `backup_file` to `data_file`, where nothing is; an error naming both and the cause
 *  on failure, having left nothing at `data_file`. The file of a loaded wallet is copied through
 *  its database's own backup: reading it directly would close a second descriptor of it, which
 *  drops the wallet's lock on it. */
util::Result<void> PutBackupInPlace(WalletContext& context, const fs::path& backup_file, const fs::path& data_file)
{
    bool held = false;
    std::error_code ec;
    if (CopyToNewFile(backup_file, data_file, held, ec)) return {};
    if (held) {
        const std::optional<FileIdentity> id = IdentityOf(backup_file);
        for (const std::shared_ptr<CWallet>& loaded : ListLoadedWallets(context)) {
            WalletDatabase& database = loaded->GetDatabase();
            if (!id || IdentityOf(fs::PathFromString(database.Filename())) != id) continue;
            util::Result<void> copied = database.Backup(fs::PathToString(data_file));
            if (copied) return {};
            return util::Error{
                Untranslated(tinyformat::format("Failed to restore wallet. Unable to copy the file of the "
                                                "loaded wallet %s: %s",
                                                loaded->GetDisplayLabel(), util::ErrorString(copied).original))};
        }
    }
    return util::Error{
        Untranslated(tinyformat::format("Failed to restore wallet. Unable to copy '%s' to '%s': %s",
                                        fs::PathToString(backup_file), fs::PathToString(data_file), ec.message()))};
}

/** Descriptors a loaded wallet keeps open: its database file and the journal that the
 *  database's exclusive locking keeps open between transactions. */
constexpr int WALLET_DESCRIPTORS{2};

/** An error when opening one more wallet would leave fewer descriptors free than the node keeps
 *  for the operator's calls and its own files: the operator must always be able to unload a
 *  wallet or stop the node. `action` is "load", "create" or "restore". */
std::optional<bilingual_str> DescriptorShortageError(const char* action, const std::string& name)
{
    const std::optional<DescriptorShortage> shortage = FindDescriptorShortage(WALLET_DESCRIPTORS);
    if (!shortage) return std::nullopt;
    const std::string text = tinyformat::format(
        "Cannot %s wallet \"%s\": %d of the %d files this process may open are in use, and a wallet needs %d more "
        "while %d stay free for RPC calls and the node's own files. Unload a wallet or raise the limit of open files "
        "(ulimit -n).",
        action, name, shortage->in_use, shortage->limit, WALLET_DESCRIPTORS, shortage->floor);
    LogWarning("%s", text);
    return Untranslated(text);
}

} // namespace

void AnnounceLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    LOCK(context.wallet_list_mutex);
    for (const LoadWalletFn& load_wallet : context.load_callbacks) {
        // Each subscriber gets an interface of its own; one it does not keep goes with the call.
        load_wallet(MakeWalletInterface(context, wallet));
    }
}

std::shared_ptr<CWallet> LoadWalletByName(WalletContext& context, const std::string& name, std::optional<bool> load_on_start,
                                          const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings)
{
    // Looked at before the name is entered: a load refused for a reservation must not keep the
    // reserving call's own load of the name from going ahead.
    const std::optional<WalletFileKey> key = WalletFileKeyOf(name);
    {
        LOCK(g_loading_mutex);
        if (std::optional<bilingual_str> refusal = ReservedWalletRefusal(name, key)) {
            error = std::move(*refusal);
            status = DatabaseStatus::LOAD_FAILED;
            return nullptr;
        }
        if (!g_loading_names.insert(name).second) {
            error = Untranslated("Wallet already loading.");
            status = DatabaseStatus::LOAD_FAILED;
            return nullptr;
        }
    }
    struct Leave {
        const std::string& name;
        ~Leave()
        {
            LOCK(g_loading_mutex);
            g_loading_names.erase(name);
        }
    } leave{name};
    try {
        if (std::optional<bilingual_str> shortage = DescriptorShortageError("load", name)) {
            error = std::move(*shortage);
            status = DatabaseStatus::LOAD_FAILED;
            return nullptr;
        }
        if (FindLoadedWallet(context, name)) {
            error = AlreadyLoadedError(name);
            status = DatabaseStatus::ALREADY_LOADED;
            return nullptr;
        }
        RemoveCutShortCopies(WalletDirectory());
        if (!SettleCutMigrations(context, name, status, error)) return nullptr;
        std::unique_ptr<WalletDatabase> database = OpenNamedWalletDatabase(name, options, status, error);
        if (!database) {
            error = Joined("Wallet file verification failed.", error);
            return nullptr;
        }
        ShowLoading(context);
        std::shared_ptr<CWallet> wallet = CWallet::Create(context, name, std::move(database), options.create_flags, error, warnings);
        if (!wallet) {
            error = Joined("Wallet loading failed.", error);
            status = DatabaseStatus::LOAD_FAILED;
            return nullptr;
        }
        if (!Register(context, wallet, name, load_on_start, status, error, warnings)) return nullptr;
        return wallet;
    } catch (const std::exception& e) {
        // Not only run-time errors: a logic error from a malformed record must not end the node.
        error = Untranslated(e.what());
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
}

std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start,
                                      DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error,
                                      std::vector<bilingual_str>& warnings)
{
    const ArgsManager& args = *Assert(context.args);
    uint64_t flags = options.create_flags;
    if (flags & WALLET_FLAG_DESCRIPTORS) {
        options.required_format = DatabaseFormat::SQLITE;
    } else if (args.GetBoolValue("-swapbdbendian", false)) {
        options.required_format = DatabaseFormat::BDB_SWAP;
    }
    const bool caller_blank = flags & WALLET_FLAG_BLANK_WALLET;
    // A descriptor wallet is encrypted in the transaction of its first records (Create); any
    // other is made blank, encrypted and then given its keys.
    const bool encrypt_later = !options.create_passphrase.empty() && !(flags & WALLET_FLAG_DESCRIPTORS);
    if (encrypt_later) flags |= WALLET_FLAG_BLANK_WALLET;

    const auto fail = [&](DatabaseStatus code, bilingual_str message) -> std::shared_ptr<CWallet> {
        status = code;
        error = std::move(message);
        return nullptr;
    };
    if ((flags & WALLET_FLAG_EXTERNAL_SIGNER) && !(flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        return fail(DatabaseStatus::CREATE_FAILED,
                    Untranslated("Private keys must be disabled when using an external signer"));
    }
    if ((flags & WALLET_FLAG_EXTERNAL_SIGNER) && !(flags & WALLET_FLAG_DESCRIPTORS)) {
        return fail(DatabaseStatus::CREATE_FAILED,
                    Untranslated("Descriptor support must be enabled when using an external signer"));
    }
    if (!options.create_passphrase.empty() && (flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        return fail(
            DatabaseStatus::CREATE_FAILED,
            Untranslated(
                "Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private "
                "keys, so cannot be used for wallets with private keys disabled."));
    }

    if (std::optional<bilingual_str> shortage = DescriptorShortageError("create", name)) {
        return fail(DatabaseStatus::CREATE_FAILED, std::move(*shortage));
    }
    // Another creation of this wallet ends first: its files are then there and this one's
    // clean-up, finding them, leaves them alone.
    const WalletReservation creating{WalletWork::CREATING, {name}};
    if (!creating.Acquired()) return fail(DatabaseStatus::CREATE_FAILED, creating.Refusal());
    RemoveCutShortCopies(WalletDirectory());
    CreatedFiles created{name};
    try {
        std::unique_ptr<WalletDatabase> database = OpenNamedWalletDatabase(name, options, status, error);
        if (!database) return fail(DatabaseStatus::VERIFY_FAILED, Joined("Wallet file verification failed.", error));
        created.Note(*database);
        CreationStepDone("database opened");
        ShowLoading(context);
        const SecureString* passphrase =
            options.create_passphrase.empty() || encrypt_later ? nullptr : &options.create_passphrase;
        std::shared_ptr<CWallet> wallet = CWallet::Create(context, name, std::move(database), flags, error, warnings,
                                                          /*for_migration=*/false, passphrase);
        if (!wallet) return fail(DatabaseStatus::CREATE_FAILED, Joined("Wallet creation failed.", error));
        // From here a failure lets go of the wallet (and of the chain's reference to it) before its
        // files are removed.
        struct Unsubscribe {
            std::shared_ptr<CWallet>& wallet;
            bool done{false};
            ~Unsubscribe()
            {
                if (!done && wallet) wallet->DetachChainNotifications();
            }
        } unsubscribe{wallet};

        if (encrypt_later && !(flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
            if (!wallet->EncryptWallet(options.create_passphrase)) {
                return fail(DatabaseStatus::ENCRYPT_FAILED,
                            Untranslated("Error: Wallet created but failed to encrypt."));
            }
            if (!caller_blank) {
                if (!wallet->UnlockWithPassphrase(options.create_passphrase)) {
                    return fail(DatabaseStatus::ENCRYPT_FAILED,
                                Untranslated("Error: Wallet was encrypted but could not be unlocked"));
                }
                {
                    LOCK(wallet->m_wallet_mutex);
                    if (wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                        wallet->SetupDescriptorScriptPubKeyMans();
                    } else {
                        for (ScriptPubKeyMan* spkm : wallet->ActiveKeyManagers()) {
                            if (!spkm->SetupKeyGeneration()) {
                                return fail(DatabaseStatus::CREATE_FAILED,
                                            Untranslated("Unable to generate initial keys"));
                            }
                        }
                    }
                }
                wallet->Relock();
            }
        }
        if (!Register(context, wallet, name, load_on_start, status, error, warnings)) {
            // The name resolves to these files for the wallet listed under it too.
            created.Keep();
            return nullptr;
        }
        CreationStepDone("wallet registered");
        unsubscribe.done = true;
        created.Keep();
        status = DatabaseStatus::OK;
        return wallet;
    } catch (const std::exception& e) {
        return fail(DatabaseStatus::CREATE_FAILED, Untranslated(e.what()));
    }
}

std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file, const std::string& name,
                                       std::optional<bool> load_on_start, DatabaseStatus& status, bilingual_str& error,
                                       std::vector<bilingual_str>& warnings, bool load_after_restore)
{
    DatabaseOptions options;
    ReadDatabaseOptionsFromArgs(*Assert(context.args), options);
    options.must_exist = true;
    const fs::path wallet_dir = WalletDirectory();
    const fs::path name_path = fs::PathFromString(name);
    if (!name_path.is_absolute() && !wallet_dir.is_absolute()) {
        // No usable wallet directory to restore into.
        const std::string text = tinyformat::format("Failed to restore database path '%s'.", name);
        error = Untranslated(text);
        status = DatabaseStatus::ALREADY_EXISTS;
        return nullptr;
    }
    const fs::path wallet_path = name_path.is_absolute() ? name_path : fsbridge::AbsPathJoin(wallet_dir, name_path);
    const fs::path data_file = wallet_path / "wallet.dat";
    bool made_dir = false;
    bool copied = false;
    // Removes what the restore made; each path that stays is told in `error`, with the system's
    // reason. A copy that stays is the restored wallet, whole: then `error` says the restore is
    // done and only its load failed.
    const auto clean_up = [&] {
        if (!load_after_restore) return;
        std::error_code ec;
        std::string left;
        const bool copy_stays = copied && !RemoveForCleanUp(data_file, "wallet restore", left);
        if (made_dir && !copy_stays) {
            if (fs::is_empty(wallet_path, ec)) {
                (void)RemoveForCleanUp(wallet_path, "wallet restore", left);
            } else {
                LogInfo("Failed wallet restore: Directory %s is not empty; leaving it alone\n", fs::PathToString(wallet_path));
            }
        }
        if (copy_stays) {
            error = Untranslated(tinyformat::format("The wallet was restored to %s; only loading it failed: ",
                                                    fs::PathToString(data_file))) +
                    error + Untranslated(left + "\nLoad the wallet instead of restoring it again.");
        } else {
            error += Untranslated(left);
            if (copied && left.empty()) error += Untranslated("\nThe restore was undone; nothing of it is left.");
        }
    };
    // A NUL would cut either path short at the file system, so the copy would read or write
    // another file than the one named; no file is named by such a path.
    if (name.find('\0') != std::string::npos) {
        const std::string text = tinyformat::format("Failed to restore database path '%s'.", name);
        error = Untranslated(text);
        status = DatabaseStatus::BAD_PATH;
        return nullptr;
    }
    // From here to the end nothing else may load, create, restore or migrate this wallet: the
    // copy is not held open until the restore's own load takes it.
    const WalletReservation restoring{WalletWork::RESTORING, {name}};
    if (!restoring.Acquired()) {
        error = restoring.Refusal();
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
    try {
        RemoveCutShortCopies(wallet_dir);
        if (!SettleCutMigrations(context, name, status, error)) {
            // A companion that an undone migration took away leaves its name free for the backup.
            if (status != DatabaseStatus::NOT_FOUND) return nullptr;
            error = {};
        }
        std::error_code ec;
        if (fs::PathToString(backup_file).find('\0') != std::string::npos || !fs::exists(backup_file, ec)) {
            error = Untranslated("Backup file does not exist");
            status = DatabaseStatus::INVALID_BACKUP_FILE;
            return nullptr;
        }
        const bool exists = fs::exists(fs::symlink_status(wallet_path, ec));
        if (exists && !fs::is_directory(wallet_path, ec)) {
            const std::string text = tinyformat::format("Failed to restore wallet. Database file exists '%s'.", fs::PathToString(wallet_path));
            error = Untranslated(text);
            status = DatabaseStatus::ALREADY_EXISTS;
            return nullptr;
        }
        if (exists && fs::exists(fs::symlink_status(data_file, ec))) {
            const std::string text =
                tinyformat::format("Failed to restore wallet. Database file exists in '%s'.", fs::PathToString(data_file));
            error = Untranslated(text);
            status = DatabaseStatus::ALREADY_EXISTS;
            return nullptr;
        }
        if (std::optional<bilingual_str> shortage = DescriptorShortageError("restore", name)) {
            error = std::move(*shortage);
            status = DatabaseStatus::LOAD_FAILED;
            return nullptr;
        }
        if (!exists) {
            if (!CreateDirectoriesIfMissing(wallet_path)) {
                const std::string text = tinyformat::format("Failed to restore database path '%s'.", fs::PathToString(wallet_path));
                error = Untranslated(text);
                status = DatabaseStatus::ALREADY_EXISTS;
                return nullptr;
            }
            made_dir = true;
        }
        // Never over an existing file: the copy refuses instead.
        if (const util::Result<void> put = PutBackupInPlace(context, backup_file, data_file); !put) {
            error = util::ErrorString(put);
            status = DatabaseStatus::CREATE_FAILED;
            clean_up();
            return nullptr;
        }
        copied = true;
        CopyStepDone("copy in place");
        if (!load_after_restore) return nullptr;
        std::shared_ptr<CWallet> wallet = LoadWalletByName(context, name, load_on_start, options, status, error, warnings);
        if (wallet) return wallet;
        clean_up();
        return nullptr;
    } catch (const std::exception& e) {
        const std::string text = tinyformat::format("Unexpected exception: %s", e.what());
        if (!error.empty()) error += Untranslated("\n");
        error += Untranslated(text);
        clean_up();
        return nullptr;
    }
}

bool LoadWallets(WalletContext& context)
{
    interfaces::Chain& chain = *Assert(context.chain);
    ArgsManager& args = *Assert(context.args);
    try {
        std::set<fs::path> seen;
        for (const common::SettingsValue& value : chain.settingValues("wallet")) {
            if (!value.IsStr()) {
                chain.showInitError(TranslateLiteral("Invalid value detected for '-wallet' or '-nowallet'. '-wallet' requires "
                                                     "a string value, while '-nowallet' accepts only '1' to disable all wallets"));
                return false;
            }
            const std::string& name = value.GetValStr();
            if (!seen.insert(fs::PathFromString(name)).second) continue;
            if (std::optional<bilingual_str> shortage = DescriptorShortageError("load", name)) {
                if (!AskContinueWithoutWallet(chain, name, *shortage)) return false;
                continue;
            }
            DatabaseOptions options;
            ReadDatabaseOptionsFromArgs(args, options);
            options.must_exist = true;
            options.verify = false;
            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            if (!SettleCutMigrations(context, name, status, error)) {
                // A companion that went with its undone migration: its entry went with it.
                if (status == DatabaseStatus::NOT_FOUND) {
                    chain.showInitWarning(error);
                    continue;
                }
                if (!AskContinueWithoutWallet(chain, name, error)) return false;
                continue;
            }
            std::unique_ptr<WalletDatabase> database = OpenNamedWalletDatabase(name, options, status, error);
            if (!database && status == DatabaseStatus::NOT_FOUND) continue;
            chain.showInitMessage(TranslateLiteral("Loading wallet…").translated);
            std::shared_ptr<CWallet> wallet =
                database ? CWallet::Create(context, name, std::move(database), options.create_flags, error, warnings) : nullptr;
            if (!warnings.empty()) {
                bilingual_str joined;
                for (size_t i = 0; i < warnings.size(); ++i) {
                    if (i) joined += Untranslated("\n");
                    joined += warnings[i];
                }
                chain.showInitWarning(joined);
            }
            if (wallet && ListAndAnnounceWallet(context, wallet, status, error)) continue;
            if (!AskContinueWithoutWallet(chain, name, error)) return false;
        }
        return true;
    } catch (const std::runtime_error& e) {
        chain.showInitError(Untranslated(e.what()));
        return false;
    }
}

} // namespace wallet
