#ifndef HALMIRET_WALLET_WALLET_REGISTRY_H
#define HALMIRET_WALLET_WALLET_REGISTRY_H

// The process's loaded wallets: adding a wallet to its context and removing it, the release of
// a wallet when its last reference goes (and waiting for that), look-ups, the load callbacks;
// the resolution of a wallet name into a path and database; and the "wallet" setting that names
// the wallets loaded at start-up.
//
// Wallets are shared: the context's list holds one reference, every user (an RPC call, an
// interface model) its own. The owning reference's deleter is ReleaseWallet, which runs on the
// thread that lets go last; WaitForWalletRelease blocks until then, so that an unload can be
// followed safely by a reuse of the wallet's files. The names being unloaded and being loaded
// are process-wide sets, each behind its own mutex.
//
// Locking: `wallet_list_mutex` guards the list and the callbacks. AddWallet raises the wallet's
// NotifyCanGetAddressesChanged and AnnounceLoadedWallet runs the callbacks while holding it, so
// those subscribers must not call back into the registry (the interface hands wallets over
// queued). RemoveWallet takes the wallet lock only for the best-block write and never together
// with the list mutex.

#include <util/fs.h>
#include <util/result.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/context.h>

#include <condition_variable>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace interfaces {
class Chain;
class Handler;
class Wallet;
} // namespace interfaces

namespace wallet {

class CWallet;
class WalletDatabase;
struct DatabaseOptions;
enum class DatabaseStatus : uint32_t;

/** Guards g_unloading_names; g_release_cv is signalled when one of those wallets is gone. */
extern Mutex g_release_mutex;
extern std::condition_variable g_release_cv;
/** Names of wallets whose unload waits for their last reference. */
extern std::set<std::string> g_unloading_names GUARDED_BY(g_release_mutex);
/** Names of wallets being loaded at this moment. */
extern Mutex g_loading_mutex;
extern std::set<std::string> g_loading_names GUARDED_BY(g_loading_mutex);

/** Appends `wallet` (not null) and connects its key managers' notifications; false when it or
 *  another wallet of its name is listed already (nothing is listed or connected). */
bool AddWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
    LOCKS_EXCLUDED(context.wallet_list_mutex);
/** Writes the wallet's best block, ends its chain subscription, unlists it, raises NotifyUnload
 *  and applies `load_on_start` to the setting (a failure becomes one of `warnings`). A best
 *  block that cannot be written is logged and becomes one of `warnings` naming the write failure;
 *  the removal goes on. False when it was not listed (the best block is written and the
 *  subscription ended all the same). */
bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start,
                  std::vector<bilingual_str>& warnings) LOCKS_EXCLUDED(context.wallet_list_mutex);
bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start)
    LOCKS_EXCLUDED(context.wallet_list_mutex);

/** The deleter of a loaded wallet's owning reference: logs "Releasing wallet <name>..", flushes
 *  the database, destroys the wallet, returns the freed heap to the system (ReturnFreedHeapMemory:
 *  runs on the thread that lets go last, which must hold no lock others wait for) and wakes a
 *  waiter of its name. */
void ReleaseWallet(CWallet* wallet) LOCKS_EXCLUDED(g_release_mutex);
/** Takes over the caller's reference and returns once the wallet has been destroyed. */
void WaitForWalletRelease(std::shared_ptr<CWallet>&& wallet) LOCKS_EXCLUDED(g_release_mutex);

std::vector<std::shared_ptr<CWallet>> ListLoadedWallets(WalletContext& context)
    LOCKS_EXCLUDED(context.wallet_list_mutex);
/** The wallet when exactly one is loaded, else null; `count` gets the number loaded. */
std::shared_ptr<CWallet> SoleLoadedWallet(WalletContext& context, size_t& count)
    LOCKS_EXCLUDED(context.wallet_list_mutex);
/** The loaded wallet whose name equals `name` byte for byte, else null. */
std::shared_ptr<CWallet> FindLoadedWallet(WalletContext& context, const std::string& name)
    LOCKS_EXCLUDED(context.wallet_list_mutex);

/** Registers `fn` for every wallet loaded from now on; removing the handler unregisters it. */
std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, LoadWalletFn fn)
    LOCKS_EXCLUDED(context.wallet_list_mutex);
/** Calls every load callback, in registration order, with a new interface of `wallet`, under
 *  the list mutex. */
void AnnounceLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
    LOCKS_EXCLUDED(context.wallet_list_mutex);
/** "Wallet \"<name>\" is already loaded." */
bilingual_str AlreadyLoadedError(const std::string& name);
/** AddWallet, then AnnounceLoadedWallet. When AddWallet refuses, nothing is announced: the
 *  wallet's chain notifications end, `wallet` is let go of (a loaded wallet writes nothing more as
 *  it goes) and the result is false with ALREADY_LOADED and AlreadyLoadedError. */
[[nodiscard]] bool ListAndAnnounceWallet(WalletContext& context, std::shared_ptr<CWallet>& wallet,
                                         DatabaseStatus& status, bilingual_str& error)
    LOCKS_EXCLUDED(context.wallet_list_mutex);
/** An interface over `wallet` (kept alive by it); null for a null wallet. */
std::unique_ptr<interfaces::Wallet> MakeWalletInterface(WalletContext& context, const std::shared_ptr<CWallet>& wallet);

/**
 * The absolute path of the wallet `name`: the wallet directory joined with it (an absolute name
 * replaces the directory, the empty name is the directory). Accepted when nothing is there, a
 * directory, a symbolic link to a directory, or a plain file named by a bare file name (no
 * directory part) that is not a symbolic link. Anything else, a name holding a NUL, or no usable
 * wallet directory gives the "Invalid -wallet path" error.
 */
util::Result<fs::path> ResolveWalletPath(const std::string& name);
/** ResolveWalletPath then OpenWalletDatabase; a path error gives BAD_PATH and its text. */
std::unique_ptr<WalletDatabase> OpenNamedWalletDatabase(const std::string& name, const DatabaseOptions& options,
                                                        DatabaseStatus& status, bilingual_str& error);

/** Adds `name` to the stored "wallet" list (made a list when it is not one); true when the
 *  setting holds it afterwards and, if it changed, was written. */
[[nodiscard]] bool AddWalletSetting(interfaces::Chain& chain, const std::string& name);
/** Removes every entry equal to `name`; a value that is not a list is left alone. */
[[nodiscard]] bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& name);
/** Without a value nothing; true adds, false removes; a failure appends its warning. */
void ApplyLoadOnStartup(interfaces::Chain& chain, const std::string& name, std::optional<bool> load_on_startup,
                        std::vector<bilingual_str>& warnings);

} // namespace wallet

#endif // HALMIRET_WALLET_WALLET_REGISTRY_H
