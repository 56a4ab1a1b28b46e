/*
 * Checks JSON-RPC request handling from parsing through dispatch to the serialized reply, for both
 * protocol versions, plus the ordering of batch replies. Most expectations compare serialized JSON
 * text, so member order and the difference between an absent and a null member both count. The
 * JsonRpcRequest tests work on bare objects and need no command table. The JsonRpcDispatch tests
 * run two small commands that their fixture first registers in the global g_rpc_table, and they
 * share one call counter.
 */
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <test/util/rpc_call.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test::Json;

// Grows for the whole life of the process and is not reset, so a test has to compare it with a
// value taken beforehand. ReplyTable alone adds three.
std::atomic<int> g_count_calls{0};

// The counter is the only trace a call leaves when its reply is dropped, which is how the
// notification test can tell that the command ran.
RPCHelpMan count()
{
    return RPCHelpMan{"count", "Counts its calls.", {}, RPCResult{RPCResult::Type::NUM, "", "always 42"}, RPCHelpExamples{""},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
                          ++g_count_calls;
                          return 42;
                      }};
}

RPCHelpMan echo()
{
    return RPCHelpMan{"echo", "Returns its text.",
                      {
                          {"text", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "what to return"},
                      },
                      RPCResult{RPCResult::Type::STR, "", "the text"}, RPCHelpExamples{""},
                      [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue { return self.Arg<std::string>("text"); }};
}

// The fixture passes the address of each element to the RPC table, so the array has static storage
// rather than living inside a function.
const CRPCCommand g_request_test_commands[] = {{"test", &count}, {"test", &echo}};

// Replies are produced the way the HTTP layer does at its core: parse the request object, and on
// a parse failure answer with whatever id and version the record already took.
UniValue Reply(const UniValue& body)
{
    // Declared outside the try block so that the handler can still read the id and version that
    // parse stored before it threw. For {"id":7,"method":5} the error reply therefore carries id
    // 7.
    JSONRPCRequest request;
    try {
        request.parse(body);
    } catch (const UniValue& error) {
        return MakeJsonRpcReplyObject(UniValue{}, error, request.id, request.json_version);
    }
    // With catch_errors set, a failing command or an unknown method comes back as an error reply
    // instead of an exception, so callers can serialize the result in either case.
    return ExecuteJsonRpcRequest(request, /*catch_errors=*/true);
}

class JsonRpcDispatch : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // GoogleTest runs suite setup again for each iteration when tests are repeated in one
        // process. The flag keeps the same commands from being appended a second time.
        static bool registered = false;
        if (!registered) {
            // Iterates by reference: with a by-value loop variable, &command would point at a
            // temporary copy instead of the array element.
            for (const CRPCCommand& command : g_request_test_commands) g_rpc_table.appendCommand(command.name, &command);
            registered = true;
        }
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
    }
};

} // namespace

TEST(JsonRpcRequest, ParseTakesIdVersionMethodAndParams)
{
    struct Case {
        const char* body;
        JsonRpcVersion version;
        std::optional<std::string> id; // serialized; nullopt for an absent id
        const char* params;
    };
    // Only the exact string "2.0" selects V2; the number 2 and "2.0 " with a trailing space both
    // give V1. A missing id becomes null under V1 but stays absent under V2, where an explicit
    // null still counts as an id. Missing and null params both become an empty array, and unknown
    // members such as "other" are ignored.
    const Case cases[] = {
        {R"({"method":"getblockcount"})", JsonRpcVersion::V1, "null", "[]"},
        {R"({"jsonrpc":"2.0","method":"x"})", JsonRpcVersion::V2, std::nullopt, "[]"},
        {R"({"jsonrpc":"2.0","method":"x","id":null})", JsonRpcVersion::V2, "null", "[]"},
        {R"({"jsonrpc":"1.0","method":"x","id":1})", JsonRpcVersion::V1, "1", "[]"},
        {R"({"jsonrpc":2,"method":"x","id":"a"})", JsonRpcVersion::V1, "\"a\"", "[]"},
        {R"({"jsonrpc":"2.0 ","method":"x","id":[1]})", JsonRpcVersion::V1, "[1]", "[]"},
        {R"({"method":"x","params":null,"id":0})", JsonRpcVersion::V1, "0", "[]"},
        {R"({"method":"x","params":{"a":1},"other":5})", JsonRpcVersion::V1, "null", R"({"a":1})"},
        {R"({"method":"x","params":[1,"b"]})", JsonRpcVersion::V1, "null", R"([1,"b"])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        JSONRPCRequest request;
        // Set before parsing, so that a parse which reset these members would be caught by the
        // checks at the end of the loop.
        request.auth_user = "alice";
        request.mode = JSONRPCRequest::HELP;
        request.parse(Json(c.body));
        EXPECT_EQ(request.json_version, c.version);
        // Fatal on mismatch, because the next step dereferences request.id whenever the expected
        // id is present.
        ASSERT_EQ(request.id.has_value(), c.id.has_value());
        if (c.id) {
            EXPECT_EQ(request.id->Serialize(), *c.id);
        }
        EXPECT_EQ(request.params.Serialize(), c.params);
        // Both conditions are needed: {"method":"getblockcount"} has no id either, but as a V1
        // request it still expects an answer.
        EXPECT_EQ(request.IsNotification(), c.version == JsonRpcVersion::V2 && !c.id);
        // The members that the transport fills are not touched.
        EXPECT_EQ(request.auth_user, "alice");
        EXPECT_EQ(request.mode, JSONRPCRequest::HELP);
        EXPECT_EQ(request.wallet_restriction, "-");
    }
}

TEST(JsonRpcRequest, ParseFailuresKeepTheIdAndVersionAlreadyRead)
{
    struct Case {
        const char* body;
        const char* message;
        const char* reply;
    };
    // The id and version have to be read before the method and params are checked, or these
    // replies would lose them. Input that is not an object leaves the initial state, which gives a
    // V1 reply with a null id. In the last row the V2 request had no id, so the reply has no id
    // member at all.
    const Case cases[] = {
        {"5", "Invalid Request object", R"({"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null})"},
        {"[]", "Invalid Request object", R"({"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null})"},
        {R"({"id":7,"method":5})", "Method must be a string", R"({"result":null,"error":{"code":-32600,"message":"Method must be a string"},"id":7})"},
        {R"({"id":7,"method":null})", "Missing method", R"({"result":null,"error":{"code":-32600,"message":"Missing method"},"id":7})"},
        {R"({"jsonrpc":"2.0","id":"q"})", "Missing method", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Missing method"},"id":"q"})"},
        {R"({"method":"x","params":"abc","id":2})", "Params must be an array or object",
         R"({"result":null,"error":{"code":-32600,"message":"Params must be an array or object"},"id":2})"},
        {R"({"jsonrpc":"2.0","method":"x","params":5})", "Params must be an array or object",
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Params must be an array or object"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        JSONRPCRequest request;
        try {
            request.parse(Json(c.body));
            // Reached only if parse returns normally. It records the failure without leaving the
            // test, so the remaining rows still run.
            ADD_FAILURE() << "no error";
        } catch (const UniValue& error) {
            EXPECT_EQ(error.Serialize(), std::string{R"({"code":-32600,"message":")"} + c.message + "\"}");
            EXPECT_EQ(MakeJsonRpcReplyObject(UniValue{}, error, request.id, request.json_version).Serialize(), c.reply);
        }
    }
}

TEST(JsonRpcRequest, ReplyObjectsOfBothVersions)
{
    const UniValue error = MakeRpcErrorObject(-8, "bad");
    EXPECT_EQ(error.Serialize(), R"({"code":-8,"message":"bad"})");
    struct Case {
        UniValue result;
        UniValue error;
        std::optional<UniValue> id;
        JsonRpcVersion version;
        const char* reply;
    };
    // A non-null error decides the shape of the reply. V1 writes both result and error, with null
    // in the unused one, while V2 writes just one of them; with both null, V2 reports
    // "result":null. An id of nullopt leaves the member out, whereas a null UniValue is written as
    // "id":null.
    const Case cases[] = {
        {5, UniValue{}, std::nullopt, JsonRpcVersion::V2, R"({"jsonrpc":"2.0","result":5})"},
        {UniValue{}, UniValue{}, UniValue{}, JsonRpcVersion::V2, R"({"jsonrpc":"2.0","result":null,"id":null})"},
        {UniValue{}, error, 3, JsonRpcVersion::V1, R"({"result":null,"error":{"code":-8,"message":"bad"},"id":3})"},
        {UniValue{}, error, 3, JsonRpcVersion::V2, R"({"jsonrpc":"2.0","error":{"code":-8,"message":"bad"},"id":3})"},
        {"ok", UniValue{}, "x", JsonRpcVersion::V1, R"({"result":"ok","error":null,"id":"x"})"},
        // An error always wins over a result.
        {7, error, std::nullopt, JsonRpcVersion::V1, R"({"result":null,"error":{"code":-8,"message":"bad"}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MakeJsonRpcReplyObject(c.result, c.error, c.id, c.version).Serialize(), c.reply);
    }
    EXPECT_EQ(MakeJsonRpcRequestObject("getblock", Json(R"(["h",1])"), 4).Serialize(),
              R"({"method":"getblock","params":["h",1],"id":4,"jsonrpc":"2.0"})");
}

TEST(JsonRpcRequest, OrderBatchReplies)
{
    // Each reply goes to the slot numbered by its id, so the input order does not matter: id 1
    // comes first here but ends up at index 1.
    const std::vector<UniValue> swapped = OrderBatchReplies(Json(R"([{"id":1,"result":"b"},{"id":0,"result":"a"}])"));
    ASSERT_EQ(swapped.size(), 2U);
    EXPECT_EQ(swapped[0]["result"].AsString(), "a");
    EXPECT_EQ(swapped[1]["result"].AsString(), "b");
    EXPECT_TRUE(OrderBatchReplies(Json("[]")).empty());

    // A repeated id replaces the earlier reply; an unclaimed slot stays null.
    const std::vector<UniValue> repeated = OrderBatchReplies(Json(R"([{"id":0,"r":1},{"id":0,"r":2}])"));
    EXPECT_EQ(repeated[0]["r"].getInt<int>(), 2);
    EXPECT_TRUE(repeated[1].IsNull());

    struct Case {
        const char* batch;
        const char* error;
    };
    // An id must be below the batch size, so a batch of one accepts only 0, and -1 gets the same
    // message as 1. The number must also be written as a plain integer that fits the integer type:
    // 1e0 is refused although it equals 1, and 4294967296 fails on conversion before any size
    // check. A missing id reads as null and fails as a wrong type.
    const Case failures[] = {
        {R"({"id":0})", "Batch must be an array"},
        {R"([5])", "Batch member must be an object"},
        {R"([{"id":-1}])", "Batch member id is larger than batch size"},
        {R"([{"id":1}])", "Batch member id is larger than batch size"},
        {R"([{"id":1.5}])", "JSON integer out of range"},
        {R"([{"id":1e0}])", "JSON integer out of range"},
        {R"([{"id":4294967296}])", "JSON integer out of range"},
        {R"([{"id":"0"}])", "JSON value of type string is not of expected type number"},
        {R"([{"x":0}])", "JSON value of type null is not of expected type number"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.batch);
        try {
            OrderBatchReplies(Json(c.batch));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST_F(JsonRpcDispatch, ReplyTable)
{
    struct Case {
        const char* body;
        const char* reply;
    };
    // Positional and named params reach the same echo argument. Method names are case-sensitive,
    // so "Count" is not found. The last row fails in parse and never reaches dispatch, yet its
    // reply has the same form as the others.
    const Case cases[] = {
        {R"({"method":"count"})", R"({"result":42,"error":null,"id":null})"},
        {R"({"method":"count","id":9,"jsonrpc":"1.0"})", R"({"result":42,"error":null,"id":9})"},
        {R"({"method":"count","id":9,"jsonrpc":"2.0"})", R"({"jsonrpc":"2.0","result":42,"id":9})"},
        {R"({"method":"echo","params":["hi"],"id":1})", R"({"result":"hi","error":null,"id":1})"},
        {R"({"method":"echo","params":{"text":"named"},"id":1})", R"({"result":"named","error":null,"id":1})"},
        {R"({"method":"echo","params":[5],"id":1,"jsonrpc":"2.0"})",
         R"({"jsonrpc":"2.0","error":{"code":-3,"message":"Wrong type passed:\n{\n    \"Position 1 (text)\": \"JSON value of type number is not of expected type string\"\n}"},"id":1})"},
        {R"({"method":"echo","params":{"txt":"x"},"id":1})", R"({"result":null,"error":{"code":-8,"message":"Unknown named parameter txt"},"id":1})"},
        {R"({"method":"nosuch","id":"a"})", R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":"a"})"},
        {R"({"method":"nosuch","id":"a","jsonrpc":"2.0"})", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"a"})"},
        {R"({"method":"Count","id":1})", R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1})"},
        {R"({"id":7,"method":5})", R"({"result":null,"error":{"code":-32600,"message":"Method must be a string"},"id":7})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Reply(Json(c.body)).Serialize(), c.reply);
    }
}

TEST_F(JsonRpcDispatch, BatchesAndNotifications)
{
    // Replies of a batch are built element by element; notifications run but are not answered.
    const UniValue batch = Json(R"([{"method":"count","id":1},5,{"jsonrpc":"2.0","method":"count"},{"jsonrpc":"2.0","method":"echo","params":["x"],"id":0}])");
    // Taken just before the batch because other tests in the process may already have called
    // count.
    const int calls_before = g_count_calls;
    UniValue replies{UniValue::VARR};
    for (const UniValue& element : batch.Values()) {
        // A fresh request for each element keeps the id and version of one from leaking into the
        // reply of the next.
        JSONRPCRequest request;
        try {
            request.parse(element);
        } catch (const UniValue& error) {
            replies.Append(MakeJsonRpcReplyObject(UniValue{}, error, request.id, request.json_version));
            // A malformed element is answered in place and does not stop the rest of the batch.
            continue;
        }
        UniValue reply = ExecuteJsonRpcRequest(request, /*catch_errors=*/true);
        // The command has already run by now; being a notification only suppresses the reply. Four
        // elements thus give three replies.
        if (!request.IsNotification()) replies.Append(std::move(reply));
    }
    // The first element and the notification each call count once.
    EXPECT_EQ(g_count_calls - calls_before, 2);
    EXPECT_EQ(replies.Serialize(),
              R"([{"result":42,"error":null,"id":1},)"
              R"({"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null},)"
              R"({"jsonrpc":"2.0","result":"x","id":0}])");

    // Without catch_errors the error object reaches the caller, which turns it into a status.
    JSONRPCRequest unknown;
    unknown.parse(Json(R"({"method":"nosuch"})"));
    try {
        ExecuteJsonRpcRequest(unknown, /*catch_errors=*/false);
        ADD_FAILURE() << "no error";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["code"].getInt<int>(), RPC_METHOD_NOT_FOUND);
    }
}
