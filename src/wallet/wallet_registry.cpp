#include <wallet/wallet_registry.h>

#include <common/settings.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <util/check.h>
#include <util/heap_return.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/db_open.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <system_error>

namespace wallet {

Mutex g_release_mutex;
std::condition_variable g_release_cv;
std::set<std::string> g_unloading_names;
Mutex g_loading_mutex;
std::set<std::string> g_loading_names;

namespace {

/** ConnectKeyManagerSignals for a wallet being listed: only the list (whose mutex the caller
 *  holds) leads another thread to it, so its active managers cannot change meanwhile. Taking the
 *  wallet lock here would order it after the list mutex, against callers that look wallets up
 *  with a wallet lock held. */
void ConnectSignalsWhileListing(CWallet& wallet) NO_THREAD_SAFETY_ANALYSIS // not yet reachable
{
    wallet.ConnectKeyManagerSignals();
}

} // namespace

bool AddWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    LOCK(context.wallet_list_mutex);
    Assert(wallet);
    auto& list = context.loaded_wallets;
    // One name leads to one wallet: every look-up by name finds the first listed.
    if (std::any_of(list.begin(), list.end(), [&](const std::shared_ptr<CWallet>& listed) {
            return listed == wallet || listed->m_name == wallet->m_name;
        })) {
        return false;
    }
    list.push_back(wallet);
    ConnectSignalsWhileListing(*wallet);
    wallet->NotifyCanGetAddressesChanged();
    return true;
}

bilingual_str AlreadyLoadedError(const std::string& name)
{
    return Untranslated("Wallet \"" + name + "\" is already loaded.");
}

bool ListAndAnnounceWallet(WalletContext& context, std::shared_ptr<CWallet>& wallet, DatabaseStatus& status,
                           bilingual_str& error)
{
    if (!AddWallet(context, wallet)) {
        // Another wallet of that name is listed: one name must lead to one wallet. This one is
        // closed as it is; its chain notifications could write to it meanwhile.
        wallet->DetachChainNotifications();
        status = DatabaseStatus::ALREADY_LOADED;
        error = AlreadyLoadedError(wallet->m_name);
        wallet.reset();
        return false;
    }
    AnnounceLoadedWallet(context, wallet);
    return true;
}

bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start,
                  std::vector<bilingual_str>& warnings)
{
    Assert(wallet);
    interfaces::Chain& chain = wallet->chain();
    const std::string name = wallet->m_name;
    if (!WITH_LOCK(wallet->m_wallet_mutex, return wallet->WriteBestBlock())) {
        // The wallet still goes: its next load scans from the block it last wrote.
        const bilingual_str warning = tinyformat::FormatBilingual(
            TranslateLiteral("Wallet %s could not write its last processed block while unloading (%s); its next load "
                             "scans the blocks since the one it last wrote."),
            wallet->GetDisplayLabel(), wallet->GetDatabase().WriteFailureText());
        wallet->WalletLogPrintf("%s\n", warning.original);
        warnings.push_back(warning);
    }
    wallet->DetachChainNotifications();
    {
        LOCK(context.wallet_list_mutex);
        auto& list = context.loaded_wallets;
        const auto it = std::find(list.begin(), list.end(), wallet);
        if (it == list.end()) return false;
        list.erase(it);
    }
    wallet->NotifyUnload();
    ApplyLoadOnStartup(chain, name, load_on_start, warnings);
    return true;
}

bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start)
{
    std::vector<bilingual_str> warnings;
    return RemoveWallet(context, wallet, load_on_start, warnings);
}

void ReleaseWallet(CWallet* wallet)
{
    const std::string name = wallet->m_name;
    wallet->WalletLogPrintf("Releasing wallet %s..\n", name);
    wallet->FlushDatabase();
    delete wallet;
    // The wallet's transactions and key caches (hundreds of megabytes on a large wallet) stay
    // with the allocator otherwise. This runs once per unload, outside the registry's locks,
    // and before a waiting unload returns, so the caller sees the memory gone.
    ReturnFreedHeapMemory();
    {
        LOCK(g_release_mutex);
        if (g_unloading_names.erase(name) == 0) return;
    }
    g_release_cv.notify_all();
}

void WaitForWalletRelease(std::shared_ptr<CWallet>&& wallet)
{
    const std::string name = wallet->m_name;
    {
        LOCK(g_release_mutex);
        g_unloading_names.insert(name);
    }
    // The name is in the set before our reference goes, so a release in between is not missed.
    wallet.reset();
    UniqueLock<Mutex> lock{g_release_mutex};
    g_release_cv.wait(lock,
                      [&]() EXCLUSIVE_LOCKS_REQUIRED(g_release_mutex) { return g_unloading_names.count(name) == 0; });
}

std::vector<std::shared_ptr<CWallet>> ListLoadedWallets(WalletContext& context)
{
    LOCK(context.wallet_list_mutex);
    return context.loaded_wallets;
}

std::shared_ptr<CWallet> SoleLoadedWallet(WalletContext& context, size_t& count)
{
    LOCK(context.wallet_list_mutex);
    count = context.loaded_wallets.size();
    return count == 1 ? context.loaded_wallets.front() : nullptr;
}

std::shared_ptr<CWallet> FindLoadedWallet(WalletContext& context, const std::string& name)
{
    LOCK(context.wallet_list_mutex);
    for (const std::shared_ptr<CWallet>& wallet : context.loaded_wallets) {
        if (wallet->m_name == name) return wallet;
    }
    return nullptr;
}

std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, LoadWalletFn fn)
{
    std::list<LoadWalletFn>::iterator it;
    {
        LOCK(context.wallet_list_mutex);
        it = context.load_callbacks.emplace(context.load_callbacks.end(), std::move(fn));
    }
    return interfaces::MakeCleanupHandler([&context, it] {
        LOCK(context.wallet_list_mutex);
        context.load_callbacks.erase(it);
    });
}

util::Result<fs::path> ResolveWalletPath(const std::string& name)
{
    const fs::path wallet_dir = WalletDirectory();
    const auto invalid = [&] {
        std::string dir_text = fs::PathToString(wallet_dir);
        std::string quoted{"\""};
        for (const char c : dir_text) {
            if (c == '"' || c == '&') quoted.push_back('&');
            quoted.push_back(c);
        }
        quoted.push_back('"');
        const std::string text = tinyformat::format(
            "Invalid -wallet path '%s'. -wallet path should point to a directory where wallet.dat and "
            "database/log.?????????? files can be stored, a location where such a directory could be created, or (for "
            "backwards compatibility) the name of an existing data file in -walletdir (%s)",
            name, quoted);
        return util::Error{Untranslated(text)};
    };
    // A NUL would cut the name short at the file system; an unusable wallet directory has no
    // place to join the name to.
    if (name.find('\0') != std::string::npos) return invalid();
    const fs::path name_path = fs::PathFromString(name);
    if (!name_path.is_absolute() && !wallet_dir.is_absolute()) return invalid();
    const fs::path path = name_path.is_absolute() ? name_path : fsbridge::AbsPathJoin(wallet_dir, name_path);

    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::not_found || type == fs::file_type::directory) return path;
    if (type == fs::file_type::symlink && fs::is_directory(path, ec)) return path;
    if (type == fs::file_type::regular && name_path == name_path.filename()) return path;
    return invalid();
}

std::unique_ptr<WalletDatabase> OpenNamedWalletDatabase(const std::string& name, const DatabaseOptions& options,
                                                        DatabaseStatus& status, bilingual_str& error)
{
    util::Result<fs::path> path = ResolveWalletPath(name);
    if (!path) {
        error = path.GetError();
        status = DatabaseStatus::BAD_PATH;
        return nullptr;
    }
    return OpenWalletDatabase(*path, options, status, error);
}

bool AddWalletSetting(interfaces::Chain& chain, const std::string& name)
{
    return chain.changeStoredSetting("wallet", [&](common::SettingsValue& value) -> std::optional<interfaces::SettingsAction> {
        if (!value.IsArray()) value.MakeArray();
        for (const common::SettingsValue& entry : value.Values()) {
            if (entry.IsStr() && entry.GetValStr() == name) return interfaces::SettingsAction::SKIP_WRITE;
        }
        value.Append(UniValue{name});
        return interfaces::SettingsAction::WRITE;
    });
}

bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& name)
{
    return chain.changeStoredSetting("wallet", [&](common::SettingsValue& value) -> std::optional<interfaces::SettingsAction> {
        if (!value.IsArray()) return interfaces::SettingsAction::SKIP_WRITE;
        common::SettingsValue kept{common::SettingsValue::VARR};
        for (const common::SettingsValue& entry : value.Values()) {
            if (!(entry.IsStr() && entry.GetValStr() == name)) kept.Append(entry);
        }
        if (kept.size() == value.size()) return interfaces::SettingsAction::SKIP_WRITE;
        value = std::move(kept);
        return interfaces::SettingsAction::WRITE;
    });
}

void ApplyLoadOnStartup(interfaces::Chain& chain, const std::string& name, std::optional<bool> load_on_startup,
                        std::vector<bilingual_str>& warnings)
{
    if (!load_on_startup) return;
    if (*load_on_startup && !AddWalletSetting(chain, name)) {
        const std::string text{"Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."};
        warnings.push_back(Untranslated(text));
    } else if (!*load_on_startup && !RemoveWalletSetting(chain, name)) {
        const std::string text{"Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup."};
        warnings.push_back(Untranslated(text));
    }
}

} // namespace wallet
