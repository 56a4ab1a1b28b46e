/*
 * Hands the version change to CWallet::UpgradeWallet and turns its outcome into a JSON answer. The
 * handler finds the wallet, demands that it is unlocked, reads the version, runs the upgrade and
 * reads the version again. The engine's boolean chooses between the success and the error field;
 * comparing the two reads chooses the success text.
 */
#include <wallet/rpc/upgrade.h>

#include <json/univalue.h>
#include <rpc/request.h>
#include <util/check.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <memory>
#include <string>

namespace wallet {

namespace {

// Locks just for the read and returns a copy, so the handler holds no lock of its own while
// UpgradeWallet runs.
int WalletVersion(const CWallet& wallet)
{
    LOCK(wallet.m_wallet_mutex);
    return wallet.m_wallet_version;
}

} // namespace

RPCHelpMan upgradewallet()
{
    return RPCHelpMan{
        "upgradewallet",
        "\nUpgrade the wallet. Upgrades to the latest version if no version number is specified.\n"
        "New keys may be generated and a new wallet backup will need to be made.",
        {
            {"version", RPCArg::Type::NUM, RPCArg::Default{int{FEATURE_CURRENT}},
             "The version number to upgrade to. Default is the latest wallet version."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "wallet_name", "Name of wallet this operation was performed on"},
                      {RPCResult::Type::NUM, "previous_version", "Version of wallet before this operation"},
                      {RPCResult::Type::NUM, "current_version", "Version of wallet after this operation"},
                      {RPCResult::Type::STR, "result", /*optional=*/true, "Description of result, if no error"},
                      {RPCResult::Type::STR, "error", /*optional=*/true, "Error message (if there is one)"},
                  }},
        RPCHelpExamples{FormatCliHelpExample("upgradewallet", "169900") + FormatRpcHelpExample("upgradewallet", "169900")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Comes before any change, since an upgrade may generate new keys; a locked wallet
            // ends here.
            EnsureWalletIsUnlockedForRpc(*wallet);
            // 0 is the engine's "latest"; the default the help shows is not passed on.
            const int target = request.params[0].IsNull() ? 0 : request.params[0].getInt<int>();

            const int previous_version = WalletVersion(*wallet);
            bilingual_str error;
            const bool upgraded = wallet->UpgradeWallet(target, error);
            const int current_version = WalletVersion(*wallet);

            UniValue answer{UniValue::VOBJ};
            answer.AppendField("wallet_name", wallet->m_name);
            answer.AppendField("previous_version", previous_version);
            answer.AppendField("current_version", current_version);
            if (upgraded) {
                // An unchanged version is still a success: 169900 before and after gives the first
                // text, 159900 before and 169900 after gives the second with both numbers.
                answer.AppendField("result", previous_version == current_version
                                                 ? std::string{"Already at latest version. Wallet version unchanged."}
                                                 : tinyformat::FormatToString("Wallet upgraded successfully from version %i to version %i.",
                                                             previous_version, current_version));
            } else {
                // A refusal must bring its reason. False with an empty message is an internal
                // error and throws, so no empty "error" is sent.
                CHECK_NONFATAL(!error.empty());
                answer.AppendField("error", error.original);
            }
            return answer;
        }};
}

} // namespace wallet
