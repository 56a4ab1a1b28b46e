/*
 * Copies a loaded wallet to a path on the node's machine, and builds a new loaded wallet from such
 * a copy. Both commands first refuse callers bound to a single wallet and then leave the work to
 * the wallet layer, whose results they turn into JSON-RPC errors. A backup waits for the chain,
 * then checks the destination and copies under one hold of the wallet lock. A restore starts from
 * the wallet context instead, since the wallet it names does not exist yet.
 */
#include <wallet/rpc/backup.h>

#include <json/univalue.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <util/fs.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/backup_destination.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

RPCHelpMan backupwallet()
{
    return RPCHelpMan{
        "backupwallet",
        "\nSafely copies the current wallet file to the specified destination, which can either be a directory or a "
        "path with a filename.\n",
        {
            {"destination", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The destination directory or file"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{FormatCliHelpExample("backupwallet", "\"backup.dat\"") +
                        FormatRpcHelpExample("backupwallet", "\"backup.dat\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // Comes before the wallet is even looked up, so a restricted caller learns nothing
            // about wallets or paths from the answer.
            EnsureNotWalletRestricted(request);
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            // The copy should hold every transaction of the blocks the node had when asked.
            wallet.WaitForChainSync();
            // Taken after the wait, not before: applying the awaited blocks to the wallet needs
            // this same lock, so waiting while holding it would stall both sides.
            LOCK(wallet.m_wallet_mutex);
            // A backup never writes over anything (another wallet's live file, the configuration
            // file, a user's file); the storage layer refuses such a destination again when it
            // puts the copy in place, so one made meanwhile is not replaced either.
            const std::string destination = self.Arg<std::string>("destination");
            // Checking first gives a clear refusal before any data is copied. Success here does
            // not settle the matter, which is why the result of the copy is tested as well.
            if (const util::Result<fs::path> checked = NewBackupDestination(destination); !checked) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR,
                                         "Error: Wallet backup failed! " + util::ErrorString(checked).original);
            }
            // Both failures carry the same prefix and RPC code, so a client sees one kind of error
            // whichever step refused; the text after the prefix tells them apart. The untranslated
            // form is used, keeping replies independent of the node's language.
            if (const util::Result<void> copied = wallet.CopyWalletFile(destination); !copied) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR,
                                         "Error: Wallet backup failed! " + util::ErrorString(copied).original);
            }
            return UniValue{};
        }};
}

RPCHelpMan restorewallet()
{
    return RPCHelpMan{
        "restorewallet",
        "\nRestores and loads a wallet from backup.\n"
        "\nThe rescan is significantly faster if a descriptor wallet is restored"
        "\nand block filters are available (using startup option \"-blockfilterindex=1\").\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The name that will be applied to the restored wallet"},
            {"backup_file", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The backup file that will be used to restore the wallet."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::OMITTABLE,
             "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, false "
             "to remove, null to leave unchanged."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "name", "The wallet name if restored successfully."},
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true,
                       "Warning messages, if any, related to restoring and loading the wallet.",
                       {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCHelpExamples{
            FormatCliHelpExample("restorewallet", "\"testwallet\" \"home\\backups\\backup-file.bak\"") +
            FormatRpcHelpExample("restorewallet", "\"testwallet\" \"home\\backups\\backup-file.bak\"") +
            FormatCliNamedHelpExample("restorewallet", {{"wallet_name", "testwallet"},
                                                        {"backup_file", "home\\backups\\backup-file.bak"},
                                                        {"load_on_startup", true}}) +
            FormatRpcNamedHelpExample("restorewallet", {{"wallet_name", "testwallet"},
                                                        {"backup_file", "home\\backups\\backup-file.bak"},
                                                        {"load_on_startup", true}})},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            EnsureNotWalletRestricted(request);
            WalletContext& context = EnsureWalletContext(request.context);
            const fs::path backup_file = fs::PathFromString(self.Arg<std::string>("backup_file"));
            const std::string name = self.Arg<std::string>("wallet_name");
            // Three-valued on purpose: true adds the wallet to the startup list, false removes it,
            // and an omitted argument stays empty and leaves the list alone. Reading it as a plain
            // bool would turn "omitted" into "remove".
            const std::optional<bool> load_on_start = self.MaybeArg<bool>("load_on_startup");

            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            // Status, error and warnings are filled in by the call. A null wallet means failure,
            // with the first two saying why; warnings can accompany a success.
            const std::shared_ptr<CWallet> wallet = RestoreWallet(context, backup_file, name, load_on_start, status,
                                                                  error, warnings, /*load_after_restore=*/true);
            // Has to stay ahead of the reply, which dereferences the wallet: a failed restore must
            // leave through this call's exception.
            ThrowWalletOpenError(wallet, status, error);

            UniValue result{UniValue::VOBJ};
            result.AppendField("name", wallet->m_name);
            AppendWarningsField(warnings, result);
            return result;
        }};
}

} // namespace wallet
