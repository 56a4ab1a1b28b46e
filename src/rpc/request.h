#ifndef HALMIRET_RPC_REQUEST_H
#define HALMIRET_RPC_REQUEST_H

// The JSON-RPC data layer: the record of one call (JSONRPCRequest) and the builders of the
// objects the protocol exchanges, in both the 1.x and the 2.0 form. The form of a reply always
// follows the form of its request, and only a "jsonrpc" member of exactly "2.0" selects 2.0.
//
// Failure: parse() throws a JSON error object (a UniValue built by MakeRpcErrorObject) so that
// the HTTP layer can reply with the request's own id; OrderBatchReplies throws
// std::runtime_error. Nothing here keeps state; a JSONRPCRequest belongs to the one thread that
// executes the call.

#include <json/univalue.h>

#include <any>
#include <optional>
#include <string>
#include <vector>

enum class JsonRpcVersion {
    V1 = 0, //!< "result" and "error" both present, one of them null
    V2 = 1, //!< "jsonrpc": "2.0", then only one of "result" and "error"
};

class JSONRPCRequest
{
public:
    enum Mode {
        EXECUTE = 0,   //!< run the method
        HELP = 1,      //!< produce the method's help text instead
        ARG_TABLE = 2, //!< return the method's argument-conversion rows instead
    };

    //! Absent only when a 2.0 request object had no "id" (a notification); an explicit null
    //! counts as present, and a 1.x request without an id holds null.
    std::optional<UniValue> id{std::in_place};
    std::string method;
    //! An array or an object once parse() has run.
    UniValue params;
    Mode mode{EXECUTE};
    //! The HTTP target (path and query) the call arrived on, raw.
    std::string uri;
    std::string auth_user;
    //! Empty: any wallet; "-": no wallet at all; other text: that wallet only. The default
    //! denies, so a record that no login step touched cannot reach a wallet by accident.
    std::string wallet_restriction{"-"};
    //! "address:port", an IPv6 address in brackets.
    std::string peer_addr;
    //! A node::NodeContext* when the caller provides one.
    std::any context;
    JsonRpcVersion json_version{JsonRpcVersion::V1};

    /**
     * Overwrites id, json_version, method and params from one request object; the other members
     * stay. The id and version are taken before anything can fail, so an error reply built from
     * the record still answers with them. Throws the error object -32600 on a malformed object.
     */
    void parse(const UniValue& request);

    /** True when the caller is bound to one wallet or to none ("-"), with the restriction in
     *  `wallet_name`; false (and `wallet_name` untouched) when any wallet is allowed. */
    bool GetWalletRestriction(std::string& wallet_name) const;

    //! A 2.0 request without an id: executed, never answered.
    bool IsNotification() const { return !id.has_value() && json_version == JsonRpcVersion::V2; }
};

/** {"method", "params", "id", "jsonrpc": "2.0"}, the client side of a call. */
UniValue MakeJsonRpcRequestObject(const std::string& method, const UniValue& params, const UniValue& id);

/**
 * The reply object for a request of the given version: success when `error` is null (even with a
 * null result), failure otherwise. "id" is written last, and only when `id` is present.
 */
UniValue MakeJsonRpcReplyObject(UniValue result, UniValue error, const std::optional<UniValue>& id, JsonRpcVersion version);

/** {"code": code, "message": message}: what handlers throw to report a user error. */
UniValue MakeRpcErrorObject(int code, const std::string& message);

/**
 * The replies of a batch whose ids were the positions 0 to n-1, put back at those positions; a
 * later reply with the same id replaces an earlier one and unclaimed slots stay null. Throws
 * std::runtime_error for a malformed batch or an id outside [0, n), and the JSON type error for a
 * missing or non-numeric id.
 */
std::vector<UniValue> OrderBatchReplies(const UniValue& replies);

#endif // HALMIRET_RPC_REQUEST_H
