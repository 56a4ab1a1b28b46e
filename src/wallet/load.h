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

#include <util/translation.h>

#include <string>

namespace interfaces {
class Chain;
}

namespace wallet {

struct WalletContext;

/** Checks -walletdir (forcing it to its canonical path) and opens every wallet to load once. A
 *  missing wallet is a warning; any other failure asks whether to go on without it. False ends
 *  the start-up, the error having been shown. */
bool VerifyWallets(WalletContext& context);
/** Asks, through the chain, whether to continue without the wallet `name` that failed with
 *  `error`; yes also removes it from the start-up setting. */
bool AskContinueWithoutWallet(interfaces::Chain& chain, const std::string& name, const bilingual_str& error);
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
