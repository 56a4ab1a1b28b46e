/*
 * Exercises the RPC command table, the mapping of named to positional parameters, the help and
 * argument listings, and the warm-up and start/stop states. Small commands defined here are
 * registered once in the global table. Tests send them requests through its execute, or run an
 * entry of their own through ExecuteRpcCommand, and compare the serialized answer or the "code
 * message" text of the thrown error. Tests in one process share the global table, the warm-up and
 * running states and g_args, so registration has to happen while the server is not running,
 * warm-up can be ended only once, and -rpcdoccheck is put back to 0 after use.
 */
#include <common/args.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <test/util/rpc_call.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
using ParamNames = std::vector<std::pair<std::string, bool>>;

using test::Json;

// The shape of `params` picks the calling style: array text such as [1,2] makes a positional call,
// object text such as {"a":1} a named one.
JSONRPCRequest Request(const std::string& method, const std::string& params = "[]")
{
    return test::Request(method, Json(params));
}

/** Runs `call` and returns the thrown JSON error as "code message", or "" when nothing was thrown. */
std::string ErrorOf(const std::function<void()>& call)
{
    // Only a thrown UniValue becomes text. An exception of another type passes through and fails
    // the test, so a row expecting "-1 boom" also proves that the server turned the
    // std::runtime_error into a JSON error.
    try {
        call();
    } catch (const UniValue& error) {
        return test::ErrorOutcome(error);
    }
    return "";
}

/** An entry that answers with the positional params it received. */
CRPCCommand ParamsEcho(ParamNames names)
{
    // Built from a bare handler instead of an RPCHelpMan, so no argument check or description
    // comes into play and the answer shows exactly what the name mapping produced.
    return CRPCCommand{"test", "paramsecho",
                       [](const JSONRPCRequest& request, UniValue& result, bool) {
                           result = request.params;
                           return true;
                       },
                       std::move(names), 1};
}

// Takes the mutex itself, so the caller must not hold it. The handler of "thrower" calls this in
// the middle of its own execution.
size_t ActiveCalls(const std::string& method)
{
    LOCK(g_active_rpc_calls_mutex);
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const ActiveRpcCall& call : g_active_rpc_calls) n += call.method == method;
    return n;
}

// One command covers the ways a handler can end: each known value of `how` takes a different error
// path, and any other value, such as "none", returns normally.
RPCHelpMan thrower()
{
    return RPCHelpMan{"thrower", "Fails in the way its argument names.",
                      {{"how", Type::STR, RPCArg::Presence::REQUIRED, ""}},
                      RPCResult{RType::ANY_VALUE, "", ""}, RPCHelpExamples{""},
                      [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
                          const std::string& how = self.Arg<std::string>("how");
                          if (how == "runtime") throw std::runtime_error("boom");
                          // Asking a null value for its string raises the JSON type error, which
                          // the client sees as code -3.
                          if (how == "type") return UniValue{}.AsString();
                          // `how` is "check" here, so the condition is false and the check fails.
                          // The expression's text is part of the message that
                          // NamesHandlersAndErrors expects, so renaming the variable changes that
                          // message.
                          if (how == "check") CHECK_NONFATAL(how.empty());
                          // An error that is already a JSON object keeps its own code, -5, where
                          // the plain runtime_error above is reported as -1.
                          if (how == "json") throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "no such thing");
                          // The running call counts itself, so a lone call answers 1. With calls
                          // on several threads the number depends on timing and can't be compared
                          // with a constant.
                          return ActiveCalls("thrower");
                      }};
}

RPCHelpMan getbestblockhash()
{
    return RPCHelpMan{"getbestblockhash", "\nReturns the hash of the best block.\n", {}, RPCResult{RType::STR_HEX, "", "the block hash"},
                      RPCHelpExamples{""}, [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return "00"; }};
}

// The "hidden" category is given in the table below, not here: it keeps the command out of the
// help listing, while calls and help by name still work. An omitted value becomes the declared
// default, so "[]" answers 1.
RPCHelpMan sethidden()
{
    return RPCHelpMan{"sethidden", "Hidden.", {{"value", Type::NUM, RPCArg::Default{1}, ""}}, RPCResult{RType::NUM, "", ""}, RPCHelpExamples{""},
                      [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue { return self.Arg<int>("value"); }};
}

// The result's form depends on an option. Since "options" is of type OBJ_NAMED_PARAMS, a named
// call can give "verbose" at the top level: {"first":"a","verbose":true} arrives as
// ["a",{"verbose":true}].
RPCHelpMan gettwo()
{
    return RPCHelpMan{"gettwo", "Two ways.",
                      {{"first", Type::STR, RPCArg::Presence::REQUIRED, ""},
                       {"options", Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "", {{"verbose", Type::BOOL, RPCArg::Default{false}, ""}}}},
                      {RPCResult{"with verbose", RType::OBJ, "", "", {{RType::STR, "first", ""}}}, RPCResult{"otherwise", RType::STR, "", "", {}}},
                      RPCHelpExamples{"> cli gettwo a\n"},
                      [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
                          // The options may be left out, so the null test comes before the lookup
                          // of "verbose".
                          if (!request.params[1].IsNull() && request.params[1]["verbose"].IsTrue()) {
                              UniValue obj{UniValue::VOBJ};
                              obj.AppendField("first", self.Arg<std::string>("first"));
                              return obj;
                          }
                          return self.Arg<std::string>("first");
                      }};
}

// The description and the answer disagree on purpose: the call fails while -rpcdoccheck is on and
// returns its string while it is off.
RPCHelpMan wrongdoc()
{
    return RPCHelpMan{"wrongdoc", "Says it returns a number.", {}, RPCResult{RType::NUM, "", ""}, RPCHelpExamples{""},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return "not a number"; }};
}

// The tables are handed pointers to these entries, hence the static storage. HelpListing picks
// getbestblockhash by its index 1, so reordering the rows changes what "alias" refers to.
const CRPCCommand g_server_test_commands[] = {
    {"test", &thrower},
    {"blockchain", &getbestblockhash},
    {"hidden", &sethidden},
    {"util", &gettwo},
    {"hidden", &wrongdoc},
};

// Two entries under one name: the first declines unless asked to handle, the second answers
// whether it was the last handler.
const CRPCCommand g_fallback_first{"test", "fallback",
                                   [](const JSONRPCRequest& request, UniValue& result, bool) {
                                       if (request.params[0].IsTrue()) {
                                           result = "first";
                                           return true;
                                       }
                                       // Returning false declines the call and lets the next entry
                                       // registered under the name try it.
                                       return false;
                                   },
                                   {{"take", false}}, 11};
const CRPCCommand g_fallback_second{"test", "fallback",
                                    [](const JSONRPCRequest&, UniValue& result, bool last_handler) {
                                        result = last_handler ? "second, last" : "second";
                                        return true;
                                    },
                                    {{"take", false}}, 12};
// Registered twice under its name with both occurrences declining, so the call runs out of
// handlers and ends as "Method not found".
const CRPCCommand g_decliner{"test", "declines", [](const JSONRPCRequest&, UniValue&, bool) { return false; }, {}, 13};

void RegisterServerTestCommands()
{
    // Both the warm-up test and the fixture call this in a run of the whole binary. Without the
    // flag "fallback" would have the handlers first, second, first, second; a call with [false]
    // would then be answered by a second handler that is not the last, giving "second" instead of
    // "second, last".
    static bool registered = false;
    if (registered) return;
    for (const CRPCCommand& command : g_server_test_commands) g_rpc_table.appendCommand(command.name, &command);
    g_rpc_table.appendCommand("fallback", &g_fallback_first);
    g_rpc_table.appendCommand("fallback", &g_fallback_second);
    g_rpc_table.appendCommand("declines", &g_decliner);
    g_rpc_table.appendCommand("declines", &g_decliner);
    registered = true;
}

// Prepares the process-wide state once before the suite's first test: the commands are registered
// and warm-up is over, without which execute would answer -28 to every request.
class RpcDispatch : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        RegisterServerTestCommands();
        // The guard is needed because ending warm-up a second time is a failed assertion, as the
        // warm-up test below shows.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
    }
};

} // namespace

// Each test runs in a process of its own under ctest, so warm-up is still on here; in a single
// run of the whole binary an earlier test may have ended it.
TEST(RpcWarmup, EveryCallIsRefusedUntilStartUpEnds)
{
    RegisterServerTestCommands();
    std::string text;
    if (!GetRPCWarmupState(&text)) GTEST_SKIP() << "warm-up already ended in this process";
    EXPECT_EQ(text, "RPC server started");
    EXPECT_EQ(ErrorOf([] { g_rpc_table.execute(Request("getbestblockhash")); }), "-28 RPC server started");
    SetRPCWarmupText("Loading block index…");
    // An unknown name gets -28 too, not -32601, so the warm-up refusal takes precedence over the
    // name lookup. The code carries the latest warm-up text.
    EXPECT_EQ(ErrorOf([] { g_rpc_table.execute(Request("nosuch")); }), "-28 Loading block index…");
    EXPECT_EQ(ErrorOf([] { g_rpc_table.execute(Request("help")); }), "-28 Loading block index…");
    SetRPCWarmupFinished();
    EXPECT_FALSE(GetRPCWarmupState(nullptr));
    EXPECT_EQ(g_rpc_table.execute(Request("getbestblockhash")).AsString(), "00");

    // While this object lives a failed assertion throws, which lets EXPECT_THROW observe it.
    AssertionsThrowForTesting assertions_throw;
    EXPECT_THROW(SetRPCWarmupFinished(), NonFatalCheckError);
}

TEST(RpcNamedParams, MappingTable)
{
    // The flag of each pair marks a parameter that can only be given by name. Here none is, so
    // each name stands for its own position.
    const ParamNames plain{{"a", false}, {"b", false}, {"c", false}};
    // Alternative names for one position are separated by "|". One of them fills the position; if
    // both are given, "format" is left over and reported as unknown.
    const ParamNames aliased{{"type|format", false}, {"n", false}};
    // The flagged x and y have no position of their own: they are gathered into the object at
    // "opts", position 1. {"y":2,"x":1} becomes [null,{"x":1,"y":2}], in declared order and not in
    // the order sent.
    const ParamNames options{{"a", false}, {"x", true}, {"y", true}, {"opts", false}};
    // A parameter really named "args" still works, since only an array under that key is taken as
    // the leading positional values.
    const ParamNames args_named{{"args", false}};
    struct Case {
        // A reference, so the name lists above must outlive the cases.
        const ParamNames& names;
        const char* params;
        const char* result; // the positional array, or "code message" of the error
    };
    // Gaps before a given parameter are filled with null, but nothing is padded after the last
    // one: {"c":5} gives [null,null,5], {"a":1} just [1]. Values in "args" take the first
    // positions, so {"args":[1],"c":3} gives [1,null,3], and naming an occupied position is an
    // error. A repeated name is reported before an unknown one: "d" sent twice is "specified
    // multiple times" although no parameter d exists.
    const Case cases[] = {
        {plain, "{}", "[]"},
        {plain, R"({"c":5})", "[null,null,5]"},
        {plain, R"({"a":1})", "[1]"},
        {plain, R"({"b":2,"a":1})", "[1,2]"},
        {plain, R"({"args":[1,2],"c":3})", "[1,2,3]"},
        {plain, R"({"args":[1,2,3,4]})", "[1,2,3,4]"},
        {plain, R"({"args":[1],"c":3})", "[1,null,3]"},
        {plain, R"({"args":[1,2],"a":3})", "-8 Parameter a specified twice both as positional and named argument"},
        {plain, R"({"args":[1,2],"b":3})", "-8 Parameter b specified twice both as positional and named argument"},
        {plain, R"({"a":1,"a":2})", "-8 Parameter a specified multiple times"},
        {plain, R"({"d":1,"a":1,"d":2})", "-8 Parameter d specified multiple times"},
        {plain, R"({"d":4})", "-8 Unknown named parameter d"},
        {plain, R"({"args":5})", "-8 Unknown named parameter args"},
        {args_named, R"({"args":5})", "[5]"},
        {aliased, R"({"format":"x"})", "[\"x\"]"},
        {aliased, R"({"type":"t","n":1})", "[\"t\",1]"},
        {aliased, R"({"type":"t","format":"f"})", "-8 Unknown named parameter format"},
        {aliased, R"({"args":["t"],"type":"u"})", "-8 Parameter type|format specified twice both as positional and named argument"},
        {options, R"({"y":2,"x":1})", R"([null,{"x":1,"y":2}])"},
        {options, R"({"a":0,"x":1})", R"([0,{"x":1}])"},
        {options, R"({"opts":{"x":1}})", R"([null,{"x":1}])"},
        {options, R"({"x":1,"opts":{}})", "-8 Parameter opts conflicts with parameter x"},
        {options, R"({"args":[0,{"x":1}]})", R"([0,{"x":1}])"},
        {options, R"({"args":[0,{}],"y":1})", "-8 Cannot specify both 'options' and named parameter y"},
        {options, R"({"args":[0],"y":1})", R"([0,{"y":1}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const CRPCCommand entry = ParamsEcho(c.names);
        UniValue result;
        // Calls the entry directly, bypassing table lookup and warm-up, which is why this test
        // needs no fixture.
        const std::string error = ErrorOf([&] { ExecuteRpcCommand(entry, Request("paramsecho", c.params), result, true); });
        EXPECT_EQ(error.empty() ? result.Serialize() : error, c.result);
    }

    // Positional parameters reach the handler unchanged, whatever their number.
    const CRPCCommand entry = ParamsEcho(plain);
    UniValue result;
    // Five values against three names: the mapping step does not limit the count. For described
    // commands a wrong count is answered with the help text instead.
    ExecuteRpcCommand(entry, Request("paramsecho", "[1,2,3,4,5]"), result, true);
    EXPECT_EQ(result.Serialize(), "[1,2,3,4,5]");
}

TEST_F(RpcDispatch, NamesHandlersAndErrors)
{
    struct Case {
        const char* method;
        const char* params;
        const char* outcome; // the result, or "code message" of the error
    };
    // Names match by exact case. For "fallback", [false] makes the first handler decline and the
    // second answer as the last one; the named form {"take":false} must map to the same position
    // for both handlers.
    const Case cases[] = {
        {"getbestblockhash", "[]", "\"00\""},
        {"GetBestBlockHash", "[]", "-32601 Method not found"},
        {"nosuch", "[]", "-32601 Method not found"},
        {"fallback", "[true]", "\"first\""},
        {"fallback", "[false]", "\"second, last\""},
        {"fallback", R"({"take":false})", "\"second, last\""},
        {"declines", "[]", "-32601 Method not found"},
        {"thrower", R"(["runtime"])", "-1 boom"},
        {"thrower", R"(["type"])", "-3 JSON value of type null is not of expected type string"},
        {"thrower", R"(["json"])", "-5 no such thing"},
        {"thrower", "[1]", "-3 Wrong type passed:\n{\n    \"Position 1 (how)\": \"JSON value of type number is not of expected type string\"\n}"},
        {"thrower", R"(["none"])", "1"}, // its own call is in the active list
        {"sethidden", R"({"value":3})", "3"},
        {"sethidden", "[]", "1"},
        {"gettwo", R"({"first":"a","verbose":true})", R"({"first":"a"})"},
        {"gettwo", R"(["a",{"verbose":false}])", "\"a\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.method} + " " + c.params);
        UniValue result;
        const std::string error = ErrorOf([&] { result = g_rpc_table.execute(Request(c.method, c.params)); });
        EXPECT_EQ(error.empty() ? result.Serialize() : error, c.outcome);
    }

    // A failed internal check reaches the client as -1 with the bug report text.
    const std::string check = ErrorOf([] { g_rpc_table.execute(Request("thrower", R"(["check"])")); });
    // rfind with position 0 tests for a prefix, so the remainder of the message is left open.
    EXPECT_EQ(check.rfind("-1 Internal bug detected: how.empty()\n", 0), 0U) << check;
    // A wrong argument count answers with the help text as -1.
    const std::string help = ErrorOf([] { g_rpc_table.execute(Request("thrower")); });
    EXPECT_EQ(help.rfind("-1 thrower \"how\"\n\nFails in the way its argument names.\n", 0), 0U) << help;
    // No failure leaves a record behind.
    EXPECT_EQ(ActiveCalls("thrower"), 0U);

    // ExecuteMethod dispatches on its own name, not the request's.
    EXPECT_EQ(g_rpc_table.ExecuteMethod("getbestblockhash", Request("other")).AsString(), "00");
}

// Eight threads make 200 calls each, half of them throwing, to show that a call's active record is
// removed on both the normal and the throwing way out.
TEST_F(RpcDispatch, ConcurrentCallsLeaveNoRecords)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 200; ++i) {
                // Neighbouring threads are out of step: thread 0 fails on even i, thread 1 on odd
                // i, so failing and succeeding calls overlap.
                const bool fail = (i + t) % 2 == 0;
                // The failing call is positional and the succeeding one named, so both forms run
                // concurrently. The returned count is ignored because it varies with the other
                // threads.
                const std::string error = ErrorOf([&] { g_rpc_table.execute(Request("thrower", fail ? R"(["runtime"])" : R"({"how":"none"})")); });
                if (error != (fail ? "-1 boom" : "")) ++wrong;
            }
        });
    }
    // The joins must come before the checks: a call still running would have a legitimate record
    // in the list.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ActiveCalls("thrower"), 0U);
}

TEST_F(RpcDispatch, TableRegistration)
{
    CRPCCommandTable table;
    const CRPCCommand entry = ParamsEcho({});
    table.appendCommand("b", &entry);
    table.appendCommand("a", &entry);
    table.appendCommand("b", &entry);
    // Names come out sorted and once each, although "b" was added first and has two entries.
    EXPECT_EQ(table.listCommands(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(table.removeCommand("b", &entry)); // both occurrences
    EXPECT_FALSE(table.removeCommand("b", &entry));
    EXPECT_FALSE(table.removeCommand("c", &entry));
    // The name stays, answers "Method not found" and is skipped by the help listing.
    EXPECT_EQ(table.listCommands(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ErrorOf([&] { table.execute(Request("b")); }), "-32601 Method not found");
    // "a" still has a handler, but one without a description, so the listing is empty. Help then
    // falls back to its unknown-command answer, with the empty name after the colon.
    EXPECT_EQ(table.HelpText("", Request("help")), "help: unknown command: ");
}

TEST_F(RpcDispatch, HelpListing)
{
    CRPCCommandTable table;
    for (const CRPCCommand& command : g_server_test_commands) table.appendCommand(command.name, &command);
    // The same implementation under a second name is listed once.
    table.appendCommand("alias", &g_server_test_commands[1]);
    // Categories and the commands within them are sorted, whatever the order of registration;
    // sethidden and wrongdoc are left out as hidden.
    EXPECT_EQ(table.HelpText("", Request("help")),
              "== Blockchain ==\n"
              "getbestblockhash\n"
              "\n"
              "== Test ==\n"
              "thrower \"how\"\n"
              "\n"
              "== Util ==\n"
              "gettwo \"first\" ( {\"verbose\":bool,...} )");
    EXPECT_EQ(table.HelpText("sethidden", Request("help")),
              "sethidden ( value )\n\nHidden.\n\nArguments:\n1. value    (numeric, optional, default=1)\n\nResult:\nn    (numeric)\n");
    // The entry's own name is getbestblockhash, and help does not find it under the second name.
    EXPECT_EQ(table.HelpText("alias", Request("help")), "help: unknown command: alias");
    EXPECT_EQ(table.HelpText("nosuch", Request("help")), "help: unknown command: nosuch");

    // Each row holds command, position, argument name and whether the argument is a string. The
    // nested "verbose" shares position 1 with "options", and commands without arguments contribute
    // no row.
    EXPECT_EQ(table.ListArgTables(Request("help", R"(["dump_all_command_conversions"])")).Serialize(),
              R"([["gettwo",0,"first",true],["gettwo",1,"options",false],["gettwo",1,"verbose",false],["sethidden",0,"value",false],["thrower",0,"how",true]])");
}

// Every registered command renders its help and passes its construction checks, also under
// -rpcdoccheck, and yields its argument table.
TEST_F(RpcDispatch, EveryRegisteredCommandDescribesItself)
{
    // This setting is process-wide, hence the reset at the end. The checks in between are EXPECTs,
    // which record a failure and carry on to that reset.
    g_args.ForceSetValue("-rpcdoccheck", "1");
    for (const std::string& name : g_rpc_table.listCommands()) {
        SCOPED_TRACE(name);
        // A failed internal check is looked for inside the returned text, so one faulty command is
        // reported under its name and the loop goes on.
        const std::string help = g_rpc_table.HelpText(name, Request("help"));
        if (help.rfind("help: unknown command: ", 0) == 0) continue; // entries without a description
        EXPECT_EQ(help.find("Internal bug detected"), std::string::npos) << help;
        EXPECT_EQ(help.rfind(name, 0), 0U) << help;
    }
    EXPECT_NO_THROW(g_rpc_table.ListArgTables(Request("help")));
    const std::string listing = g_rpc_table.HelpText("", Request("help"));
    EXPECT_EQ(listing.find("Internal bug detected"), std::string::npos);
    EXPECT_EQ(listing.find("sethidden"), std::string::npos);
    g_args.ForceSetValue("-rpcdoccheck", "0");
}

TEST_F(RpcDispatch, ResultCheckReachesTheClient)
{
    g_args.ForceSetValue("-rpcdoccheck", "1");
    // The object answer has to fit the "with verbose" form of the two documented results.
    EXPECT_EQ(g_rpc_table.execute(Request("gettwo", R"(["a",{"verbose":true}])")).Serialize(), R"({"first":"a"})");
    // "thrower" returns a number where its description says nothing; ANY_VALUE accepts it.
    EXPECT_EQ(g_rpc_table.execute(Request("thrower", R"(["none"])")).Serialize(), "1");
    const std::string error = ErrorOf([] { g_rpc_table.execute(Request("wrongdoc")); });
    EXPECT_EQ(error.rfind("-1 Internal bug detected: RPC call \"wrongdoc\" returned incorrect type:\n"
                          "\"returned type is string, but declared as number in doc\"\nHalmiret ", 0), 0U) << error;
    g_args.ForceSetValue("-rpcdoccheck", "0");
    // The same call now returns its string, so the setting is consulted anew after a change and
    // not fixed by the first call.
    EXPECT_EQ(g_rpc_table.execute(Request("wrongdoc")).AsString(), "not a number");
}

// Walks the life cycle in its required order: start, interrupt, stop. Interrupting and stopping
// may be repeated, but stopping a server that was not interrupted fails an assertion.
TEST(RpcServerState, StartInterruptStop)
{
    AssertionsThrowForTesting assertions_throw;
    StartRPC();
    EXPECT_TRUE(IsRPCRunning());
    EXPECT_NO_THROW(CheckRPCStillRunning());
    // Registration after start is refused and changes nothing.
    CRPCCommandTable table;
    const CRPCCommand entry = ParamsEcho({});
    // The running state is global, so even this unrelated local table refuses the entry, and does
    // so before storing the name.
    EXPECT_THROW(table.appendCommand("x", &entry), NonFatalCheckError);
    EXPECT_TRUE(table.listCommands().empty());
    EXPECT_THROW(StopRPC(), NonFatalCheckError);

    InterruptRPC();
    InterruptRPC();
    EXPECT_FALSE(IsRPCRunning());
    EXPECT_EQ(ErrorOf([] { CheckRPCStillRunning(); }), "-9 Shutting down");
    StopRPC();
    StopRPC();
    // After the stop, registration works again, so a later test in the same process can still add
    // commands.
    table.appendCommand("x", &entry);
    EXPECT_EQ(table.listCommands().size(), 1U);
}

TEST(RpcServerState, DeprecatedRpcAllowed)
{
    EXPECT_FALSE(DeprecatedRpcAllowed("warnings"));
    g_args.ForceSetValue("-deprecatedrpc", "warnings");
    EXPECT_TRUE(DeprecatedRpcAllowed("warnings"));
    // The value must match whole and by case: neither a different capital nor the shorter
    // "warning" is accepted.
    EXPECT_FALSE(DeprecatedRpcAllowed("Warnings"));
    EXPECT_FALSE(DeprecatedRpcAllowed("warning"));
    g_args.ForceSetValue("-deprecatedrpc", "");
    EXPECT_FALSE(DeprecatedRpcAllowed("warnings"));
}
