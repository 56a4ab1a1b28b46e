// Fuzz targets for what an authenticated RPC client sends, read the way the server reads it.
//   jsonrpc_request     a request body: one request object or a batch, each element read into a
//                       request record and run through a command table: the named-argument
//                       mapping, the self-describing type checks and the hash, hex, amount,
//                       fee-rate, target, verbosity, sighash, range and transaction readers
//   rpc_import_request  the request readers of importmulti (script and descriptor requests) and
//                       the seeds of importdescriptors
// Every refusal is a JSON error object (or, for a value of the wrong JSON kind, the JSON
// library's std::runtime_error); anything else escaping, or a crash, is a finding.
#include <test/fuzz/fuzz.h>

#include <json/univalue.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/rpc/import_multi.h>

#include <array>
#include <stdexcept>
#include <string>

namespace {

/** A command with an argument of every kind the type checks know, whose handler runs each
 *  argument through its reader, as the node's commands do. */
RPCHelpMan FuzzCommand()
{
    return RPCHelpMan{
        "fuzzcall",
        "",
        {
            {"hash", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, ""},
            {"hex", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, ""},
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::OMITTABLE, ""},
            {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::Presence::OMITTABLE, ""},
            {"conf_target", RPCArg::Type::NUM, RPCArg::Default{6}, ""},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{1}, "", RPCArgDisplayOptions{.no_type_check = true}},
            {"sighashtype", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, ""},
            {"range", RPCArg::Type::RANGE, RPCArg::Presence::OMITTABLE, ""},
            {"txs", RPCArg::Type::ARR, RPCArg::Presence::OMITTABLE, "", {{"tx", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, ""}}},
            {"keys", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Presence::OMITTABLE, "", {{"key", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE, ""}}},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             {
                 {"flag", RPCArg::Type::BOOL, RPCArg::Default{false}, ""},
                 {"label", RPCArg::Type::STR, RPCArg::Default{""}, ""},
             }},
        },
        RPCResult{RPCResult::Type::ANY_VALUE, "", ""},
        RPCHelpExamples{""},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue& p = request.params;
            if (!p[0].IsNull()) (void)ParseHashArg(p[0], "hash");
            if (!p[1].IsNull()) (void)ParseHexArg(p[1], "hex");
            if (!p[2].IsNull()) (void)ParseAmountValue(p[2], 8);
            if (!p[3].IsNull()) (void)ParseFeeRateArg(p[3]);
            (void)ParseConfTarget(p[4].IsNull() ? UniValue{6} : p[4], 1008);
            (void)ParseVerbosity(p[5], 1, /*allow_bool=*/true);
            (void)ParseSighashArg(p[6]);
            if (!p[7].IsNull()) (void)ParseRangeArg(p[7]);
            if (!p[8].IsNull()) (void)ParseHexTransactionArray(p[8]);
            (void)self.MaybeArg<bool>("flag");
            (void)self.MaybeArg<std::string>("label");
            return UniValue{true};
        }};
}

const CRPCCommandTable& Table()
{
    static const std::array<CRPCCommand, 1> commands{CRPCCommand{"fuzz", &FuzzCommand}};
    static const CRPCCommandTable table{commands};
    return table;
}

/** One request object, as the server takes a single call or a batch's element. */
void RunCall(const UniValue& call)
{
    JSONRPCRequest request;
    try {
        request.parse(call);
        (void)Table().ExecuteMethod(request.method, request);
    } catch (const UniValue& error) {
        Check(error.IsObject());
    }
}

void InitRpcRequest()
{
    FuzzInitRegtest();
    (void)Table();
}

} // namespace

FUZZ_TARGET_INIT(jsonrpc_request, InitRpcRequest)
{
    UniValue body;
    if (!body.Parse(std::string(buffer.begin(), buffer.end()))) return;
    if (body.IsObject()) {
        RunCall(body);
    } else if (body.IsArray()) {
        for (const UniValue& call : body.Values()) RunCall(call);
    }
}

FUZZ_TARGET_INIT(rpc_import_request, FuzzInitRegtest)
{
    if (buffer.empty()) return;
    UniValue requests;
    if (!requests.Parse(std::string(buffer.begin() + 1, buffer.end()))) return;
    if (buffer[0] & 1) {
        try {
            (void)wallet::MasterKeysFromSeeds(requests);
        } catch (const UniValue& error) {
            Check(error.IsObject());
        } catch (const std::runtime_error&) {
        }
        return;
    }
    if (!requests.IsArray()) return;
    for (const UniValue& request : requests.Values()) {
        wallet::legacy_import::ImportRequestData data;
        wallet::legacy_import::ImportOutputs out;
        try {
            size_t at;
            if (request.IsObject() && request.KeyIndex("desc", at)) {
                (void)wallet::legacy_import::ProcessImportDescriptor(data, out, request);
            } else {
                (void)wallet::legacy_import::ProcessImportScriptPubKey(data, out, request);
            }
        } catch (const UniValue& error) {
            Check(error.IsObject());
        } catch (const std::runtime_error&) {
        }
    }
}
