// migratewallet: the way out of a legacy wallet. The engine does the work (wallet/migrate.h);
// this command only settles which wallet is meant, hands over the passphrase and reports what
// the migration made.

#include <wallet/rpc/wallets.h>

#include <json/univalue.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/secure.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/migrate.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <optional>
#include <string>

namespace wallet {

RPCHelpMan migratewallet()
{
    return RPCHelpMan{
        "migratewallet",
        "\nMigrate the wallet to a descriptor wallet.\n"
        "A new wallet backup will need to be made.\n"
        "\nThe migration process will create a backup of the wallet before migrating. This backup\n"
        "file will be named <wallet name>_<timestamp>.legacy.bak and can be found in the directory\n"
        "for this wallet. In the event of an incorrect migration, the backup can be restored using restorewallet."
        "\nEncrypted wallets must have the passphrase provided as an argument to this call.\n"
        "\nThis RPC may take a long time to complete. Increasing the RPC client timeout is recommended.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"},
             "The name of the wallet to migrate. If provided both here and in the RPC endpoint, the two must be identical."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "The wallet passphrase"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "wallet_name", "The name of the primary migrated wallet"},
                      {RPCResult::Type::STR, "watchonly_name", /*optional=*/true,
                       "The name of the migrated wallet containing the watchonly scripts"},
                      {RPCResult::Type::STR, "solvables_name", /*optional=*/true,
                       "The name of the migrated wallet containing solvable but not watched scripts"},
                      {RPCResult::Type::STR, "backup_path", "The location of the backup of the original wallet"},
                  }},
        RPCHelpExamples{FormatCliHelpExample("migratewallet", "") + FormatRpcHelpExample("migratewallet", "")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            EnsureNotWalletRestricted(request);
            const std::string* const argument = self.MaybeArg<std::string>("wallet_name");
            const std::string name =
                ResolveTargetWalletName(request, argument ? std::optional<std::string>{*argument} : std::nullopt);

            // The request object itself cannot be wiped; the copy handed on lives in locked memory.
            SecureString passphrase;
            passphrase.reserve(100);
            if (const std::string* given = self.MaybeArg<std::string>("passphrase")) {
                passphrase.assign(given->begin(), given->end());
            }
            WalletContext& context = EnsureWalletContext(request.context);

            util::Result<MigrationResult> migrated = MigrateWalletByName(name, passphrase, context);
            if (!migrated) throw MakeRpcErrorObject(RPC_WALLET_ERROR, util::ErrorString(migrated).original);
            // Done, but nothing to describe loaded: the answer is the one the caller must read.
            if (migrated->load_interrupted)
                throw MakeRpcErrorObject(RPC_WALLET_ERROR, migrated->load_interrupted->original);

            UniValue result{UniValue::VOBJ};
            result.AppendField("wallet_name", migrated->wallet_name);
            if (migrated->watchonly_wallet) result.AppendField("watchonly_name", migrated->watchonly_wallet->m_name);
            if (migrated->solvables_wallet) result.AppendField("solvables_name", migrated->solvables_wallet->m_name);
            result.AppendField("backup_path", fs::PathToString(migrated->backup_path));
            return result;
        }};
}

} // namespace wallet
