/*
 * Signs a text message with the key behind one of the wallet's addresses and returns the signature
 * as a string. The wallet lock is taken first and held to the end, so the unlock check still holds
 * when the key is used. The address is then decoded, its kind selects the signature format, and
 * the wallet does the signing. Each failure along the way leaves as a thrown JSON-RPC error
 * object.
 */
#include <wallet/rpc/signing.h>

#include <common/signmessage.h>
#include <json/univalue.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <util/sync.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <string>
#include <variant>

namespace wallet {

RPCHelpMan signmessage()
{
    return RPCHelpMan{
        "signmessage",
        "\nSign a message with the private key of an address" + HELP_REQUIRING_PASSPHRASE,
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The vorlane address to use for the private key."},
            {"message", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The message to create a signature of."},
        },
        RPCResult{RPCResult::Type::STR, "signature", "The signature of the message encoded in base 64"},
        RPCHelpExamples{"\nUnlock the wallet for 30 seconds\n" +
                        FormatCliHelpExample("walletpassphrase", "\"mypassphrase\" 30") + "\nCreate the signature\n" +
                        FormatCliHelpExample("signmessage", "\"" + HelpExampleAddresses()[0] + "\" \"my message\"") +
                        "\nVerify the signature\n" +
                        FormatCliHelpExample("verifymessage",
                                             "\"" + HelpExampleAddresses()[0] + "\" \"signature\" \"my message\"") +
                        "\nAs a JSON-RPC call\n" +
                        FormatRpcHelpExample("signmessage", "\"" + HelpExampleAddresses()[0] + "\", \"my message\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->m_wallet_mutex);
            // Before the address is looked at: a locked wallet tells nothing about its addresses.
            EnsureWalletIsUnlockedForRpc(*wallet);

            const std::string address = request.params[0].GetValStr();
            const std::string message = request.params[1].GetValStr();
            const CTxDestination dest = AddressToDestination(address);
            // Text that does not decode to a destination stops here, so the format choice below
            // sees only valid ones.
            if (!IsValidDestination(dest)) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");

            // Only a pay-to-pubkey-hash destination gets the legacy format; any other valid kind,
            // such as a witness address, gets the simple one.
            const MessageSignatureFormat format = std::holds_alternative<PKHash>(dest) ? MessageSignatureFormat::LEGACY
                                                                                       : MessageSignatureFormat::SIMPLE;
            std::string signature;
            const SigningResult result = wallet->SignMessageWithKey(format, message, dest, signature);
            // There is no default case, so compilers that check enum switches can point out a
            // result added later. SIGN_FAILED leaves the switch for the throw below it, which also
            // ensures that the lambda never ends without a value. A missing key is reported as a
            // wallet error, a failed signing under the address-or-key code.
            switch (result) {
            case SigningResult::OK:
                return signature;
            case SigningResult::KEY_NOT_AVAILABLE:
                throw MakeRpcErrorObject(RPC_WALLET_ERROR, SigningResultString(result));
            case SigningResult::SIGN_FAILED:
                break;
            }
            throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, SigningResultString(SigningResult::SIGN_FAILED));
        }};
}

} // namespace wallet
