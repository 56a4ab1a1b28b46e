#include <rpc/request.h>

#include <rpc/protocol.h>
#include <util/logging.h>
#include <util/strencodings.h>

#include <stdexcept>

void JSONRPCRequest::parse(const UniValue& request)
{
    if (!request.IsObject()) throw MakeRpcErrorObject(RPC_INVALID_REQUEST, "Invalid Request object");

    size_t pos;
    if (request.KeyIndex("id", pos)) {
        id = request["id"];
    } else {
        id.reset();
    }

    const UniValue& version = request["jsonrpc"];
    json_version = version.IsStr() && version.GetValStr() == "2.0" ? JsonRpcVersion::V2 : JsonRpcVersion::V1;
    // Only 2.0 knows notifications. A 1.x request is always answered, and its clients expect the
    // "id" member in the reply, so a missing id answers as null there.
    if (json_version == JsonRpcVersion::V1 && !id.has_value()) id.emplace();

    const UniValue& method_value = request["method"];
    if (method_value.IsNull()) throw MakeRpcErrorObject(RPC_INVALID_REQUEST, "Missing method");
    if (!method_value.IsStr()) throw MakeRpcErrorObject(RPC_INVALID_REQUEST, "Method must be a string");
    method = method_value.GetValStr();

    // The method name comes from the client: it is sanitised so that it cannot forge log lines
    // or smuggle format directives into the log.
    if (g_log_ip_addresses) {
        LogDebug(VLLog::RPC, "ThreadRPCServer method=%s user=%s peeraddr=%s\n", SanitizeText(method), auth_user, peer_addr);
    } else {
        LogDebug(VLLog::RPC, "ThreadRPCServer method=%s user=%s\n", SanitizeText(method), auth_user);
    }

    const UniValue& params_value = request["params"];
    if (params_value.IsObject() || params_value.IsArray()) {
        params = params_value;
    } else if (params_value.IsNull()) {
        params = UniValue{UniValue::VARR};
    } else {
        throw MakeRpcErrorObject(RPC_INVALID_REQUEST, "Params must be an array or object");
    }
}

UniValue MakeJsonRpcRequestObject(const std::string& method, const UniValue& params, const UniValue& id)
{
    UniValue request{UniValue::VOBJ};
    request.AppendFieldUnchecked("method", method);
    request.AppendFieldUnchecked("params", params);
    request.AppendFieldUnchecked("id", id);
    request.AppendFieldUnchecked("jsonrpc", "2.0");
    return request;
}

UniValue MakeJsonRpcReplyObject(UniValue result, UniValue error, const std::optional<UniValue>& id, JsonRpcVersion version)
{
    UniValue reply{UniValue::VOBJ};
    reply.Reserve(3);
    if (version == JsonRpcVersion::V2) reply.AppendFieldUnchecked("jsonrpc", "2.0");
    if (error.IsNull()) {
        reply.AppendFieldUnchecked("result", std::move(result));
        if (version == JsonRpcVersion::V1) reply.AppendFieldUnchecked("error", UniValue{});
    } else {
        if (version == JsonRpcVersion::V1) reply.AppendFieldUnchecked("result", UniValue{});
        reply.AppendFieldUnchecked("error", std::move(error));
    }
    if (id.has_value()) reply.AppendFieldUnchecked("id", *id);
    return reply;
}

UniValue MakeRpcErrorObject(int code, const std::string& message)
{
    UniValue error{UniValue::VOBJ};
    error.AppendFieldUnchecked("code", code);
    error.AppendFieldUnchecked("message", message);
    return error;
}

std::vector<UniValue> OrderBatchReplies(const UniValue& replies)
{
    if (!replies.IsArray()) throw std::runtime_error("Batch must be an array");
    const size_t num = replies.size();
    std::vector<UniValue> batch(num);
    for (const UniValue& reply : replies.Values()) {
        if (!reply.IsObject()) throw std::runtime_error("Batch member must be an object");
        const int id = reply["id"].getInt<int>();
        // A negative id becomes huge here and is refused by the same bound.
        const size_t slot = static_cast<size_t>(id);
        if (slot >= num) throw std::runtime_error("Batch member id is larger than batch size");
        batch[slot] = reply;
    }
    return batch;
}

bool JSONRPCRequest::GetWalletRestriction(std::string& wallet_name) const
{
    if (wallet_restriction.empty()) return false;
    wallet_name = wallet_restriction;
    return true;
}
