// enumeratesigners: the external signers that the -signer tool reports. The tool runs as a child
// process without a shell; its answer is outside data and is checked entry by entry. A stuck tool
// must not hold an RPC worker for good, so the exchange has a time-out, generous because a device
// may be waiting for a person; the runner also caps what it captures of the tool's output.

#include <rpc/register.h>

#include <common/args.h>
#include <external_signer.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>

#include <array>
#include <exception>
#include <string>
#include <vector>

namespace {

RPCHelpMan enumeratesigners()
{
    return RPCHelpMan{
        "enumeratesigners",
        "Returns a list of external signers from -signer.",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::ARR, "signers", "",
                    {{RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "fingerprint", "Master key fingerprint"},
                          {RPCResult::Type::STR, "name", "Device name"},
                      }}}}}},
        RPCHelpExamples{FormatCliHelpExample("enumeratesigners", "") + FormatRpcHelpExample("enumeratesigners", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            const std::string command = g_args.GetStringArg("-signer", "");
            if (command.empty()) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Error: restart halmiretd with -signer=<cmd>");
            const std::string chain = g_args.ActiveChainName();

            std::vector<ExternalSigner> signers;
            try {
                ExternalSigner::Enumerate(command, signers, chain, ENUMERATE_SIGNERS_TIMEOUT);
            } catch (const std::exception& e) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, e.what());
            }

            UniValue list{UniValue::VARR};
            for (const ExternalSigner& signer : signers) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendField("fingerprint", signer.m_fingerprint);
                entry.AppendField("name", signer.m_name);
                list.Append(std::move(entry));
            }
            UniValue result{UniValue::VOBJ};
            result.AppendField("signers", std::move(list));
            return result;
        }};
}

} // namespace

void RegisterExternalSignerRpcCommands(CRPCCommandTable& table)
{
    static const std::array<CRPCCommand, 1> commands{{
        {"signer", &enumeratesigners},
    }};
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
