// The wallet-free message-signing commands: verifymessage checks a signature against an address
// (the legacy recoverable form or BIP 322), signmessagewithprivkey signs with a key given in the
// call. The private key argument is never logged or echoed; the decoded key lives in locked
// memory and is wiped when the call ends.

#include <rpc/register.h>

#include <common/signmessage.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/key.h>
#include <script/key_io.h>

#include <array>
#include <string>

namespace {

constexpr const char* EXAMPLE_SIGNER_ADDRESS{"\"1D1ZrZNe3JUo7ZycKEYQQiQAWd9y54F4XX\""};

RPCHelpMan verifymessage()
{
    return RPCHelpMan{
        "verifymessage",
        "Verify a signed message.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The vorlane address to use for the signature."},
            {"signature", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The signature provided by the signer in base 64 encoding (see signmessage)."},
            {"message", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The message that was signed."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "If the signature is verified or not."},
        RPCHelpExamples{"\nUnlock the wallet for 30 seconds\n" + FormatCliHelpExample("walletpassphrase", "\"tulipgardens\" 30") +
                        "\nCreate the signature\n" + FormatCliHelpExample("signmessage", std::string{EXAMPLE_SIGNER_ADDRESS} + " \"my message\"") +
                        "\nVerify the signature\n" +
                        FormatCliHelpExample("verifymessage", std::string{EXAMPLE_SIGNER_ADDRESS} + " \"signature\" \"my message\"") +
                        "\nAs a JSON-RPC call\n" +
                        FormatRpcHelpExample("verifymessage", std::string{EXAMPLE_SIGNER_ADDRESS} + ", \"signature\", \"my message\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            switch (VerifyMessage(self.Arg<std::string>("address"), self.Arg<std::string>("signature"), self.Arg<std::string>("message"))) {
            case MessageVerificationResult::VERIFIED:
                return true;
            case MessageVerificationResult::INVALID_ADDRESS:
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
            case MessageVerificationResult::ADDRESS_NOT_KEY:
                throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Address does not refer to key");
            case MessageVerificationResult::MALFORMED_SIGNATURE:
                throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Malformed base64 encoding");
            case MessageVerificationResult::INCONCLUSIVE:
            case MessageVerificationResult::MULTIPLE_INPUTS:
                throw MakeRpcErrorObject(RPC_TYPE_ERROR, "This signature is not yet supported");
            case MessageVerificationResult::KEY_NOT_RECOVERED:
            case MessageVerificationResult::NOT_SIGNED:
            case MessageVerificationResult::INVALID:
                return false;
            }
            return false;
        }};
}

RPCHelpMan signmessagewithprivkey()
{
    return RPCHelpMan{
        "signmessagewithprivkey",
        "\nSign a message with the private key of an address\n",
        {
            {"privkey", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The private key to sign the message with."},
            {"message", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The message to create a signature of."},
        },
        RPCResult{RPCResult::Type::STR, "signature", "The signature of the message encoded in base 64"},
        RPCHelpExamples{"\nCreate the signature\n" + FormatCliHelpExample("signmessagewithprivkey", "\"privkey\" \"my message\"") +
                        "\nVerify the signature\n" +
                        FormatCliHelpExample("verifymessage", std::string{EXAMPLE_SIGNER_ADDRESS} + " \"signature\" \"my message\"") +
                        "\nAs a JSON-RPC call\n" + FormatRpcHelpExample("signmessagewithprivkey", "\"privkey\", \"my message\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            const CKey key = DecodeSecret(self.Arg<std::string>("privkey"));
            if (!key.IsValid()) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
            std::string signature;
            if (!SignMessageCompact(key, self.Arg<std::string>("message"), signature)) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Sign failed");
            }
            return signature;
        }};
}

} // namespace

void RegisterSignMessageRpcCommands(CRPCCommandTable& table)
{
    static const std::array<CRPCCommand, 2> commands{{
        {"util", &verifymessage},
        {"util", &signmessagewithprivkey},
    }};
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
