#include <wallet/load.h>

#include <common/args.h>
#include <common/settings.h>
#include <interfaces/chain.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/scheduler.h>
#include <util/tinyformat.h>
#include <wallet/context.h>
#include <wallet/copy_temporaries.h>
#include <wallet/db.h>
#include <wallet/migrate_mark.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace wallet {
namespace {

bilingual_str InvalidWalletValue()
{
    return TranslateLiteral("Invalid value detected for '-wallet' or '-nowallet'. '-wallet' requires a string value, "
                            "while '-nowallet' accepts only '1' to disable all wallets");
}

/** The -walletdir checks; false after showing the error. */
bool VerifyWalletDir(ArgsManager& args, interfaces::Chain& chain)
{
    if (!args.IsArgSpecified("-walletdir")) return true;
    const fs::path given = args.GetPathValue("-walletdir");
    const std::string shown = fs::PathToString(given);
    std::error_code ec;
    const fs::path canonical = fs::canonical(given, ec);
    if (ec || !fs::exists(canonical, ec)) {
        chain.showInitError(tinyformat::FormatBilingual(TranslateLiteral("Specified -walletdir \"%s\" does not exist"), shown));
        return false;
    }
    if (!fs::is_directory(canonical, ec)) {
        chain.showInitError(tinyformat::FormatBilingual(TranslateLiteral("Specified -walletdir \"%s\" is not a directory"), shown));
        return false;
    }
    if (!given.has_root_directory()) {
        chain.showInitError(tinyformat::FormatBilingual(TranslateLiteral("Specified -walletdir \"%s\" is a relative path"), shown));
        return false;
    }
    args.ForceSetValue("-walletdir", fs::PathToString(canonical));
    return true;
}

} // namespace

bool VerifyWallets(WalletContext& context)
{
    ArgsManager& args = *Assert(context.args);
    interfaces::Chain& chain = *Assert(context.chain);
    if (!VerifyWalletDir(args, chain)) return false;

    LogInfo("Using wallet directory %s\n", fs::PathToString(WalletDirectory()));
    // A copy cut short may lie in a folder that is never loaded again (a restore's).
    RemoveCutShortCopies(WalletDirectory());
    chain.showInitMessage(TranslateLiteral("Verifying wallet(s)…").translated);

    if (chain.settingValues("wallet").empty()) {
        DatabaseOptions options;
        ReadDatabaseOptionsFromArgs(args, options);
        options.must_exist = true;
        options.verify = false;
        DatabaseStatus status;
        bilingual_str error;
        // A recovery that fails is asked about below, as the wallet's own.
        if (!SettleCutMigrations(context, "", status, error, /*chain_loaded=*/false) ||
            OpenNamedWalletDatabase("", options, status, error)) {
            common::SettingsValue list{common::SettingsValue::VARR};
            list.Append(common::SettingsValue{""});
            // Only the settings in memory: nothing is written that could fail.
            (void)chain.overwriteRwSetting("wallet", std::move(list), interfaces::SettingsAction::SKIP_WRITE);
        }
    }

    const fs::path wallet_dir = WalletDirectory();
    std::set<fs::path> seen;
    // The legacy wallets whose migration the settles undid: listed by the migration that was
    // cut short, never opened at a start.
    std::vector<std::string> undone;
    bool dropped = false;
    for (const common::SettingsValue& value : chain.settingValues("wallet")) {
        if (!value.IsStr()) {
            chain.showInitError(InvalidWalletValue());
            return false;
        }
        const std::string& name = value.GetValStr();
        const fs::path name_path = fs::PathFromString(name);
        const fs::path path = name_path.is_absolute() || !wallet_dir.is_absolute()
                                  ? name_path
                                  : fsbridge::AbsPathJoin(wallet_dir, name_path);
        if (!seen.insert(path).second) {
            chain.showInitWarning(tinyformat::FormatBilingual(TranslateLiteral("Ignoring duplicate -wallet %s."), name));
            continue;
        }
        DatabaseOptions options;
        ReadDatabaseOptionsFromArgs(args, options);
        options.must_exist = true;
        options.verify = true;
        DatabaseStatus status;
        bilingual_str error;
        // A migration of this wallet cut short by a crash is settled before the file is looked at;
        // a companion that went with its undone migration is no wallet to ask about.
        const bool legacy_again = std::find(undone.begin(), undone.end(), name) != undone.end();
        if (!legacy_again && !SettleCutMigrations(context, name, status, error, /*chain_loaded=*/false, &undone)) {
            if (status == DatabaseStatus::NOT_FOUND) {
                chain.showInitWarning(error);
                continue;
            }
            if (!AskContinueWithoutWallet(chain, name, error)) return false;
            dropped = true;
            continue;
        }
        if (legacy_again || std::find(undone.begin(), undone.end(), name) != undone.end()) {
            // A legacy wallet again, which a start never opens: no reason to stop this one.
            chain.showInitWarning(Untranslated(tinyformat::format(
                "Wallet '%s': a migration cut short was undone; the legacy wallet is back and is not loaded until it "
                "is migrated again (migratewallet).",
                name)));
            continue;
        }
        if (OpenNamedWalletDatabase(name, options, status, error)) continue;
        if (status == DatabaseStatus::NOT_FOUND) {
            const std::string text = "Skipping -wallet path that doesn't exist. " + error.original;
            chain.showInitWarning(Untranslated(text));
            continue;
        }
        if (!AskContinueWithoutWallet(chain, name, error)) return false;
        dropped = true;
    }
    if (dropped) {
        const common::SettingsValue stored = chain.storedSetting("wallet");
        if (!stored.IsNull()) args.ForceSetValue("-wallet", stored);
    }
    return true;
}

bool AskContinueWithoutWallet(interfaces::Chain& chain, const std::string& name, const bilingual_str& error)
{
    // The start is ending: nobody is there to answer, and a load cut short by the stop is no
    // reason to drop the wallet from the next start.
    if (chain.shutdownRequested()) {
        LogInfo("Wallet %s is not loaded, the node is stopping: %s\n", name, error.original);
        return true;
    }
    const bilingual_str question = TranslateLiteral("Continue without this wallet?");
    const bilingual_str message{error.original + "\n\n" + question.original, error.translated + "\n\n" + question.translated};
    // A modal box with the error icon and the buttons OK and Abort.
    constexpr unsigned int STYLE{0x10000000 | 0x2 | 0x400 | 0x40000};
    const bool yes = chain.askQuestion(message, error.original, TranslateLiteral("Error").translated, STYLE);
    // A setting that stays only makes the next start ask again.
    if (yes) (void)RemoveWalletSetting(chain, name);
    return yes;
}

void FlushIdleWalletDatabases(WalletContext& context)
{
    const IdleFlushRun run;
    if (!run) return;
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(context)) FlushIdleDatabase(wallet->GetDatabase());
}

void StartWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(context)) wallet->AfterLoadResubmit();
    CScheduler& scheduler = *Assert(context.scheduler);
    if (Assert(context.args)->GetBoolValue("-flushwallet", true)) {
        scheduler.scheduleEvery([&context] { FlushIdleWalletDatabases(context); }, std::chrono::milliseconds{500});
    }
    scheduler.scheduleEvery([&context] { ResendDueWalletTransactions(context); }, std::chrono::milliseconds{60'000});
}

void FlushWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(context)) wallet->FlushDatabase();
}

void UnloadWallets(WalletContext& context)
{
    std::vector<std::shared_ptr<CWallet>> wallets = ListLoadedWallets(context);
    while (!wallets.empty()) {
        std::shared_ptr<CWallet> wallet = std::move(wallets.back());
        wallets.pop_back();
        std::vector<bilingual_str> warnings;
        RemoveWallet(context, wallet, std::nullopt, warnings);
        WaitForWalletRelease(std::move(wallet));
    }
}

} // namespace wallet
