#ifndef HALMIRET_WALLET_MIGRATE_H
#define HALMIRET_WALLET_MIGRATE_H

// Turning a legacy wallet (no descriptors flag, a legacy btree file) into descriptor wallets in
// SQLite, without losing a key, a transaction or a label.
//
// The frame (`MigrateWalletByName`, `MigrateLegacyToDescriptor`) unloads the legacy wallet,
// loads it privately through the read-only reader, refuses a wallet whose results the load would
// refuse (the load's own tests: the chain its best block ends in, the blocks its catch-up reads),
// copies its file to a synced and size-checked backup "<prefix>_<seconds>.legacy.bak" beside it,
// unlocks it, writes the migration record (migrate_mark.h), copies its records into a new SQLite
// database built beside the legacy file and hands it to `DoMigration`. That makes the companions
// "<prefix>_watchonly" (scripts the wallet watched) and "<prefix>_solvables" (scripts it could
// solve but did not watch) and runs `CWallet::ApplyMigrationData` inside one database
// transaction of the wallet. Every database is then closed and the new one put in the legacy
// file's place by one rename; the results are then loaded into the process like any other
// wallet. Only once every one of them loaded is the migration finished: the companions, and the
// migrated wallet with them, are entered into the start-up setting and the record removed.
//
// Until that rename the legacy file is untouched: a failure (or, through the record, a crash)
// removes the new database and exactly the companions the migration made, and reloads a wallet
// that was loaded. A failure to load the results after it runs the rollback: every wallet the
// migration made or reloaded is unloaded, the record marked as a rollback, the backup's copy put
// over the migrated file by one rename, the companions' files and (empty) directories removed,
// then the record, and the legacy wallet loaded again exactly when it had been loaded; every
// folder changed is synced before the answer. When the restore itself fails, the error names
// the backup and the migrated file and says what the next open of the name does with each
// outcome, and no start-up entry is made. A load that a stop cut short is no such failure: the migration is finished, its
// result says so (`load_interrupted`), and the wallets complete at their next load.
//
// While it runs, the wallet and both companions it may make are reserved (wallet_reservations.h)
// under every spelling of their names: another load, creation, restore or migration of them is
// refused, and nothing another caller loaded meanwhile can be removed by the rollback. A rollback
// that took every change back says so after its cause.
//
// Locking: the conversion and `DoMigration` run under the legacy wallet's lock, a companion's
// lock is taken inside it; loading, unloading and restoring happen after it is released. The
// private wallets are in no context's list and attached to no chain, so no other thread sees
// them.

#include <util/fs.h>
#include <util/result.h>
#include <util/secure.h>
#include <util/translation.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wallet {

class CWallet;
struct WalletContext;

/** What a successful migration leaves loaded. */
struct MigrationResult {
    /** The name of the wallet in the main slot (the watch-only companion's when the migrated
     *  wallet had nothing of its own and was removed). */
    std::string wallet_name;
    std::shared_ptr<CWallet> wallet;
    /** Empty when no watched script needed a companion, or when it took the main slot. */
    std::shared_ptr<CWallet> watchonly_wallet;
    /** Empty when no solvable script needed a companion. */
    std::shared_ptr<CWallet> solvables_wallet;
    /** Where the copy of the legacy file was left. */
    fs::path backup_path;
    /** Set when the migration is done but a stop cut short the load of its wallets: the text
     *  says so, no wallet is held, and each completes at its next load. */
    std::optional<bilingual_str> load_interrupted;
};

/** The name the companions are named after, so that they lie beside the wallet: the wallet's
 *  name without trailing separators and a trailing "/." (WalletNameStem: "c/" and "c/." give
 *  "c", "./s2" stays "./s2"), or "default_wallet" for the empty name. */
std::string MigrationPrefix(const std::string& wallet_name);

/** The prefix of the backup file of the wallet `wallet_name` in `wallet_dir`: "default_wallet"
 *  for the empty name, else the last component of `wallet_dir` joined with MigrationPrefix of
 *  the name (an absolute name stands for itself), weakly canonical. */
std::string BackupPrefix(const fs::path& wallet_dir, const std::string& wallet_name);

/**
 * Migrates the legacy wallet `name`, loaded or not. A loaded descriptor wallet, or an unloaded
 * wallet whose data file is not a legacy file, fails with "Error: This wallet is already a
 * descriptor wallet" and is left alone. The legacy wallet is opened in a private context (no
 * chain) through the read-only reader; a wrong or missing `passphrase` of an encrypted wallet
 * fails before anything is converted.
 */
util::Result<MigrationResult> MigrateWalletByName(const std::string& name, const SecureString& passphrase,
                                                  WalletContext& context);

/**
 * Migrates `wallet`, privately loaded and held only by the caller (taken over), within the
 * process's `context`; `was_loaded` tells whether it had been loaded there, so that every
 * failure puts it back loaded. The result's wallets are loaded in `context`.
 */
util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> wallet, const SecureString& passphrase,
                                                        WalletContext& context, bool was_loaded);

/**
 * The migration proper of a converted legacy wallet, with its lock held: makes the companions
 * that its watched and solvable scripts need (filling `result`'s slots; `before_companion`, when
 * given, is called with a companion's name once its name is known to be free and before anything
 * of it is made, and false from it fails the migration) and applies the migration data in one
 * transaction "apply migration process". The companions are not entered into the start-up
 * setting: that is the frame's, once every result loaded. False with `error` on failure;
 * the caller rolls back.
 */
[[nodiscard]] bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& result,
                               const std::function<bool(const std::string&)>& before_companion = {});

} // namespace wallet

#endif // HALMIRET_WALLET_MIGRATE_H
