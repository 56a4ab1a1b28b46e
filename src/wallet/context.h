#ifndef HALMIRET_WALLET_CONTEXT_H
#define HALMIRET_WALLET_CONTEXT_H

// The state every wallet of the process shares: the node services they attach to and the list of
// loaded wallets with the callbacks told of each newly loaded one.
//
// The wallet loader owns one context for the life of the wallet client and hands it by
// reference to wallet creation, loading, unloading and migration and to the wallet RPC commands.
// The three service pointers are not owned; they are written during start-up only and read
// afterwards without a lock. `wallet_list_mutex` guards both lists. The loader unloads every
// wallet before the context goes, so `loaded_wallets` is normally empty by then.

#include <util/sync.h>

#include <functional>
#include <list>
#include <memory>
#include <vector>

class ArgsManager;
class CScheduler;
namespace interfaces {
class Chain;
class Wallet;
} // namespace interfaces

namespace wallet {

class CWallet;

/** Told of a newly loaded wallet; takes ownership of the interface object. */
using LoadWalletFn = std::function<void(std::unique_ptr<interfaces::Wallet> wallet)>;

struct WalletContext {
    interfaces::Chain* chain{nullptr};
    CScheduler* scheduler{nullptr};
    ArgsManager* args{nullptr};
    Mutex wallet_list_mutex;
    // Declared before the callbacks, so the callbacks are destroyed first.
    std::vector<std::shared_ptr<CWallet>> loaded_wallets GUARDED_BY(wallet_list_mutex);
    std::list<LoadWalletFn> load_callbacks GUARDED_BY(wallet_list_mutex);

    //! Out of line, so users need not see the wallet's or the interfaces' definitions.
    WalletContext();
    /** Destroys the callbacks (without calling them), then gives up one reference per listed
     *  wallet. */
    ~WalletContext();
    WalletContext(const WalletContext&) = delete;
    WalletContext& operator=(const WalletContext&) = delete;
};

} // namespace wallet

#endif // HALMIRET_WALLET_CONTEXT_H
