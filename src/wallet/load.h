#ifndef HALMIRET_WALLET_LOAD_H
#define HALMIRET_WALLET_LOAD_H

// The loaded wallets through the node's life: the checks before anything is loaded (the wallet
// directory, every wallet to load), the periodic tasks once the node runs (idle flush,
// resubmission), the flush early in shutdown and the unload late in it.
//
// The wallets to load are the values of the "wallet" setting (command line, configuration files
// and settings file). All of these run on the start-up or shutdown thread, except the periodic
// tasks, which run on the scheduler's thread over copies of the wallet list. Messages to the user
// go through the chain interface of the context.

#include <util/fs.h>
#include <util/translation.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace interfaces {
class Chain;
}

namespace wallet {

class CWallet;
struct WalletContext;
struct DatabaseOptions;
enum class DatabaseStatus : uint32_t;

/** Checks -walletdir (forcing it to its canonical path) and opens every wallet to load once. A
 *  missing wallet is a warning; any other failure asks whether to go on without it. False ends
 *  the start-up, the error having been shown. */
[[nodiscard]] bool VerifyWallets(WalletContext& context);
/** Asks, through the chain, whether to continue without the wallet `name` that failed with
 *  `error`; yes also removes it from the start-up setting. Once the node has been asked to stop,
 *  nothing is asked or removed: the error is logged and the answer is yes. */
bool AskContinueWithoutWallet(interfaces::Chain& chain, const std::string& name, const bilingual_str& error);
/** Opens and creates every wallet of the "wallet" setting once, announces and lists it. A
 *  missing one is skipped silently; any other failure asks the question. False ends the
 *  start-up. */
[[nodiscard]] bool LoadWallets(WalletContext& context);

/**
 * Loads the existing wallet `name` and registers it (subscribers told, listed, transactions
 * resubmitted, `load_on_start` applied). One load per name at a time: a second gets "Wallet
 * already loading." with LOAD_FAILED. Any exception becomes LOAD_FAILED with its text.
 */
std::shared_ptr<CWallet> LoadWalletByName(WalletContext& context, const std::string& name, std::optional<bool> load_on_start,
                                          const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings);
/**
 * Creates the wallet `name` under `options` (its required format is set here) and registers it.
 * A passphrase makes it blank, encrypted, then keyed (unless the caller asked for a blank one),
 * and locked on return. On any failure after the database was made, its files and the directory
 * this call created are removed, so the name is free again; an exception becomes CREATE_FAILED.
 */
std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start,
                                      DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error,
                                      std::vector<bilingual_str>& warnings);
/**
 * Copies `backup_file` to the data file of `name`, never over anything, and with
 * `load_after_restore` loads it (LoadWalletByName); a failed load removes only the copied file
 * and the directory this call made (when empty). Without loading the result is always null.
 */
std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file, const std::string& name,
                                       std::optional<bool> load_on_start, DatabaseStatus& status, bilingual_str& error,
                                       std::vector<bilingual_str>& warnings, bool load_after_restore);

/** Resubmits every loaded wallet's transactions, then schedules the idle flush (every 500 ms,
 *  unless -flushwallet=0) and the resubmission (every minute) on the context's scheduler. */
void StartWallets(WalletContext& context);
/** One run of the idle flush over the loaded wallets; a run while another is going returns. */
void FlushIdleWalletDatabases(WalletContext& context);
/** Flushes every loaded wallet's database. */
void FlushWallets(WalletContext& context);
/** Removes the loaded wallets in the reverse of their order, waiting for each to be released. */
void UnloadWallets(WalletContext& context);

} // namespace wallet

#endif // HALMIRET_WALLET_LOAD_H
