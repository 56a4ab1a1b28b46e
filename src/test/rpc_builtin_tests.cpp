/*
 * Runs the built-in RPC commands help, stop, uptime, getrpcinfo and getrpcwhitelist through the
 * global command table and checks their results, errors and side effects. Request builds a call
 * from JSON text, the table executes it, and Outcome flattens either the serialized result or the
 * error code and message into one string to compare. Warmup state, the allowed-methods source and
 * the list of active calls are shared by the whole process, so the fixture ends warmup first and a
 * test that installs a source removes it again. The last test calls the context accessors
 * directly, without a command.
 */
#include <common/args.h>
#include <node/context.h>
#include <rpc/client.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <test/util/rpc_call.h>
#include <util/fs.h>
#include <util/logging.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using test::Json;

// Takes the parameters as JSON text, an array for positional and an object for named arguments.
// The caller owns the returned request and sets the context, user or wallet restriction on it
// before executing.
JSONRPCRequest Request(const std::string& method, const std::string& params = "[]")
{
    JSONRPCRequest request = test::Request(method, Json(params));
    request.wallet_restriction = "";
    return request;
}

using test::Outcome;

// Gives the listing test a command in a category other than control. The test asks for its help
// text, so the fixed result is of no interest.
RPCHelpMan getbestblockhash()
{
    return RPCHelpMan{"getbestblockhash", "\nReturns the hash of the best block.\n", {}, RPCResult{RPCResult::Type::STR_HEX, "", "the block hash"},
                      RPCHelpExamples{""}, [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return "00"; }};
}

RPCHelpMan hiddencmd()
{
    return RPCHelpMan{"hiddencmd", "\nNot listed.\n", {}, RPCResult{RPCResult::Type::NUM, "", ""}, RPCHelpExamples{""},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return 1; }};
}

// Registered by address; at namespace scope these two outlive the local table that refers to them.
const CRPCCommand g_getbestblockhash{"blockchain", &getbestblockhash};
// The hidden category keeps a command out of the full listing, while a lookup by its exact name
// still finds it.
const CRPCCommand g_hiddencmd{"hidden", &hiddencmd};

/** A node context whose shutdown request is recorded. */
struct StopFixture {
    node::NodeContext node;
    // Counts calls to the shutdown callback, so a test can tell "not asked" from "asked once".
    std::atomic<int> requests{0};
    StopFixture()
    {
        // The callback captures this. The atomic member makes the fixture non-copyable, so the
        // captured pointer cannot end up referring to another instance. Returning true reports
        // that the shutdown was accepted.
        node.shutdown_request = [this] {
            ++requests;
            return true;
        };
    }
    JSONRPCRequest StopRequest(const std::string& params)
    {
        JSONRPCRequest request = Request("stop", params);
        // The context holds a plain pointer to the member, so the fixture must outlive the
        // request.
        request.context = &node;
        return request;
    }
};

class RpcBuiltin : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Warmup is process-wide, and another suite may have ended it already, so it is ended here
        // only while it is still on.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
    }
};

} // namespace

TEST_F(RpcBuiltin, HelpListingAndLookups)
{
    // A local table built from the server's own commands has known contents, so the whole listing
    // can be compared exactly. The global table may hold further commands and is searched for
    // fragments instead.
    CRPCCommandTable table{g_server_commands};
    table.appendCommand("getbestblockhash", &g_getbestblockhash);
    table.appendCommand("hiddencmd", &g_hiddencmd);
    // Categories and the commands inside them come out sorted, with a blank line between
    // categories and no newline at the end. The hidden command is absent.
    EXPECT_EQ(table.HelpText("", Request("help")),
              "== Blockchain ==\n"
              "getbestblockhash\n"
              "\n"
              "== Control ==\n"
              "getrpcinfo\n"
              "getrpcwhitelist\n"
              "help ( \"command\" )\n"
              "stop\n"
              "uptime");
    EXPECT_EQ(table.HelpText("hiddencmd", Request("help")), "hiddencmd\n\nNot listed.\n\nResult:\nn    (numeric)\n");

    // Through the command itself.
    const std::string stop_help = g_rpc_table.execute(Request("help", R"(["stop"])")).AsString();
    EXPECT_EQ(stop_help, "stop\n\nRequest a graceful shutdown of Halmiret.\n\nResult:\n\"str\"    (string) A string with the content 'Halmiret stopping'\n");
    const std::string uptime_help = g_rpc_table.execute(Request("help", R"(["uptime"])")).AsString();
    EXPECT_NE(uptime_help.find("\nExamples:\n> vorlane-cli uptime \n> curl --user myusername"), std::string::npos) << uptime_help;
    // An unknown command is not an error: help returns an ordinary string, which Outcome shows in
    // JSON quotes. The wrong type below is an error, shown as its code -3 and message without
    // quotes.
    EXPECT_EQ(Outcome([] { return g_rpc_table.execute(Request("help", R"(["nosuch"])")); }), R"("help: unknown command: nosuch")");
    EXPECT_EQ(Outcome([] { return g_rpc_table.execute(Request("help", R"({"command":"nosuch"})")); }), R"("help: unknown command: nosuch")");
    EXPECT_EQ(Outcome([] { return g_rpc_table.execute(Request("help", "[5]")); }),
              "-3 Wrong type passed:\n{\n    \"Position 1 (command)\": \"JSON value of type number is not of expected type string\"\n}");
    const std::string listing = g_rpc_table.execute(Request("help")).AsString();
    EXPECT_NE(listing.find("== Control ==\ngetrpcinfo\ngetrpcwhitelist\nhelp ( \"command\" )\nstop\nuptime"), std::string::npos) << listing;
    EXPECT_NE(listing.back(), '\n');
    // This special argument makes help return an array of argument rows instead of text.
    EXPECT_TRUE(g_rpc_table.execute(Request("help", R"(["dump_all_command_conversions"])")).IsArray());
}

// The console's conversion table must follow the servers' argument types: every non-string
// argument of a command the client table knows is listed there, and nothing else is. Commands the
// table does not know at all are checked only when they are the server's own.
TEST_F(RpcBuiltin, ConversionTableMatchesServerArguments)
{
    const UniValue rows = g_rpc_table.execute(Request("help", R"(["dump_all_command_conversions"])"));
    using Row = std::tuple<std::string, int, std::string>;
    // Multisets keep duplicates, so a row listed twice on one side and once on the other is a
    // mismatch.
    std::map<std::string, std::multiset<Row>> server;
    std::set<std::string> methods;
    for (const UniValue& row : rows.Values()) {
        const std::string method = row[0].AsString();
        methods.insert(method);
        // Rows run as active calls of "help" and are [method, position, name, is-string].
        ASSERT_EQ(row.size(), 4U);
        // String arguments need no conversion by the client and are left out. For example, the row
        // ["stop", 0, "wait", false] is kept as ("stop", 0, "wait").
        if (!row[3].AsBool()) server[method].emplace(method, row[1].getInt<int>(), row[2].AsString());
    }
    std::map<std::string, std::multiset<Row>> client;
    for (const RpcConvertRow& row : g_rpc_convert_rows) {
        client[std::string{row.m_method}].emplace(std::string{row.m_method}, row.m_position, std::string{row.m_name});
    }

    std::set<std::string> own;
    for (const CRPCCommand& command : g_server_commands) own.insert(command.name);
    methods.insert(own.begin(), own.end()); // commands without arguments have no rows
    size_t checked = 0;
    for (const std::string& method : methods) {
        // Skips a method that the client table does not know, unless it is one of the server's
        // own.
        if (!client.contains(method) && !own.contains(method)) continue;
        SCOPED_TRACE(method);
        // Indexing creates an empty set for a missing method, so a command without non-string
        // arguments compares empty with empty and passes.
        EXPECT_EQ(server[method], client[method]);
        ++checked;
    }
    // Guards against a loop that skips too much: the server's own commands were all added to
    // methods and none of them is skipped, so the count cannot be lower.
    EXPECT_GE(checked, own.size());
    // One fixed expectation, so the comparison above cannot pass merely because both sides are
    // empty.
    EXPECT_EQ(server["stop"], (std::multiset<Row>{{"stop", 0, "wait"}}));
}

TEST_F(RpcBuiltin, StopRequestsShutdownThenWaits)
{
    StopFixture fixture;
    // A steady clock is unaffected by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(g_rpc_table.execute(fixture.StopRequest("[1000]")).AsString(), "Halmiret stopping");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fixture.requests, 1);
    // The lower bound proves that the call slept for the requested 1000 ms before returning; the
    // upper one leaves room for a slow machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds{1000});
    EXPECT_LT(elapsed, std::chrono::milliseconds{5000});

    struct Case {
        const char* params;
        int requests; // shutdown requests the call made
        const char* outcome;
    };
    // The type check runs before the command body, so the string "1000" makes no shutdown request.
    // 1.5 and 2147483648 (INT_MAX + 1) are JSON numbers, pass that check and fail only when read
    // as an int, after the request was made.
    const Case cases[] = {
        {"[]", 1, R"("Halmiret stopping")"},
        {"[0]", 1, R"("Halmiret stopping")"},
        {"[-5]", 1, R"("Halmiret stopping")"},
        {R"({"wait":1})", 1, R"("Halmiret stopping")"},
        // The wait is read after the request: a bad value still stops the node.
        {"[1.5]", 1, "-1 JSON integer out of range"},
        {"[2147483648]", 1, "-1 JSON integer out of range"},
        {R"(["1000"])", 0, "-3 Wrong type passed:\n{\n    \"Position 1 (wait)\": \"JSON value of type string is not of expected type number\"\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        // A new fixture per case starts the request count at zero.
        StopFixture each;
        EXPECT_EQ(Outcome([&] { return g_rpc_table.execute(each.StopRequest(c.params)); }), c.outcome);
        EXPECT_EQ(each.requests, c.requests);
    }

    // The sleep is bounded: a worker that sleeps holds up the HTTP server's shutdown.
    const std::pair<int, std::chrono::microseconds> waits[] = {
        {1000, std::chrono::milliseconds{1000}}, {1, std::chrono::milliseconds{1}}, {0, {}}, {-1, {}}, {INT_MIN, {}},
        {10000, MAX_STOP_WAIT}, {10001, MAX_STOP_WAIT}, {INT_MAX, MAX_STOP_WAIT},
    };
    // Zero and negative waits give no sleep, down to INT_MIN. Above that the wait is in
    // milliseconds up to the cap: 10000 just reaches it, and 10001 and INT_MAX are cut to it.
    for (const auto& [wait, duration] : waits) EXPECT_EQ(StopWaitDuration(wait), duration) << wait;
    // The cases above compare with the constant itself, so its value is pinned separately.
    EXPECT_EQ(MAX_STOP_WAIT, std::chrono::seconds{10});
}

TEST_F(RpcBuiltin, StopWithoutAWorkingShutdown)
{
    JSONRPCRequest no_node = Request("stop");
    EXPECT_EQ(Outcome([&] { return g_rpc_table.execute(no_node); }), "-32603 Node context not found");

    node::NodeContext node;
    JSONRPCRequest request = Request("stop");
    request.context = &node;
    const std::string missing = Outcome([&] { return g_rpc_table.execute(request); });
    // Searching backwards from position 0 makes this a "starts with" test; the text after the
    // first line is not compared in full.
    EXPECT_EQ(missing.rfind("-1 Internal bug detected: EnsureAnyNodeContext(jsonRequest.context).shutdown_request\n", 0), 0U) << missing;
    EXPECT_NE(missing.find("(operator())"), std::string::npos) << missing;

    // The request still points to the same node, so it sees the new callback. The callback now
    // exists but refuses, so the outer check fails and its message quotes the whole nested
    // expression.
    node.shutdown_request = [] { return false; };
    const std::string refused = Outcome([&] { return g_rpc_table.execute(request); });
    EXPECT_EQ(refused.rfind("-1 Internal bug detected: (CHECK_NONFATAL(EnsureAnyNodeContext(jsonRequest.context).shutdown_request))()\n", 0), 0U)
        << refused;
}

TEST_F(RpcBuiltin, UptimeAndRpcInfo)
{
    const int64_t uptime = g_rpc_table.execute(Request("uptime")).getInt<int64_t>();
    EXPECT_GE(uptime, 0);
    // The bound is read after the call, so the reported uptime cannot exceed it.
    EXPECT_LE(uptime, std::chrono::duration_cast<std::chrono::seconds>(GetUptimeSeconds()).count());

    const UniValue alone = g_rpc_table.execute(Request("getrpcinfo"));
    // A call is active while it runs, so getrpcinfo finds itself in the list.
    ASSERT_EQ(alone["active_commands"].size(), 1U);
    EXPECT_EQ(alone["active_commands"][0]["method"].AsString(), "getrpcinfo");
    // Durations are in microseconds, so this allows the call just under one second.
    EXPECT_LT(alone["active_commands"][0]["duration"].getInt<int64_t>(), 1000000);
    EXPECT_EQ(alone["logpath"].AsString(), fs::PathToString(LoggerInstance().m_file_path));
    EXPECT_EQ(alone.Keys(), (std::vector<std::string>{"active_commands", "logpath"}));
}

TEST_F(RpcBuiltin, RpcInfoShowsARunningCall)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    // Blocks until the test sets release, which keeps the call active for as long as needed. It is
    // registered in a local table, yet getrpcinfo run from the global table sees it, because
    // active calls are tracked across tables.
    const CRPCCommand slow{"test", "slowcall",
                           [&](const JSONRPCRequest&, UniValue& result, bool) {
                               std::unique_lock lock{mutex};
                               // The predicate covers spurious wakeups and a release that was set
                               // before the wait began.
                               cv.wait(lock, [&] { return release; });
                               result = "done";
                               return true;
                           },
                           {}, 99};
    CRPCCommandTable table;
    table.appendCommand("slowcall", &slow);
    std::thread caller{[&] { table.execute(Request("slowcall")); }};

    // The duration of the other call grows between two looks.
    const auto duration_of_slowcall = [] {
        const UniValue info = g_rpc_table.execute(Request("getrpcinfo"));
        for (const UniValue& call : info["active_commands"].Values()) {
            if (call["method"].AsString() == "slowcall") return call["duration"].getInt<int64_t>();
        }
        // No listed call has a negative duration, so -1 can mean "not running".
        return int64_t{-1};
    };
    int64_t first = -1;
    // The thread may not have entered the call yet, so this polls up to 2000 times, 1 ms apart.
    for (int i = 0; i < 2000 && first < 0; ++i) {
        first = duration_of_slowcall();
        if (first < 0) std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    ASSERT_GE(first, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    const int64_t second = duration_of_slowcall();
    // The sleep lasts at least 20 ms, which is 20000 microseconds.
    EXPECT_GE(second, first + 20000);
    // The running getrpcinfo is listed after the older call.
    const UniValue info = g_rpc_table.execute(Request("getrpcinfo"));
    EXPECT_EQ(info["active_commands"][info["active_commands"].size() - 1]["method"].AsString(), "getrpcinfo");

    {
        // Changing the flag under the mutex prevents a lost wakeup between the waiter's check and
        // its sleep.
        std::lock_guard lock{mutex};
        release = true;
    }
    cv.notify_all();
    // The handler refers to locals of this test, so the thread has to finish before they are
    // destroyed. After the join the call must also be gone from the list.
    caller.join();
    EXPECT_EQ(duration_of_slowcall(), -1);
}

TEST_F(RpcBuiltin, RpcWhitelist)
{
    // Without the login layer every registered name is allowed.
    const UniValue open = g_rpc_table.execute(Request("getrpcwhitelist"));
    std::vector<std::string> all = g_rpc_table.listCommands();
    EXPECT_EQ(open["methods"].Keys(), all);
    EXPECT_EQ(open.Keys(), (std::vector<std::string>{"methods", "wallets"}));

    // Installs a process-wide source that maps a user name to its allowed methods. The set sorts
    // its names, so getrpcinfo comes before uptime in the output although it is written second
    // here.
    SetRpcAllowedMethodsSource([](const std::string& user) -> std::set<std::string> {
        if (user == "monitor") return {"uptime", "getrpcinfo"};
        return {};
    });
    const std::pair<const char*, const char*> users[] = {{"monitor", R"({"getrpcinfo":null,"uptime":null})"}, {"other", "{}"}};
    for (const auto& [user, methods] : users) {
        JSONRPCRequest request = Request("getrpcwhitelist");
        request.auth_user = user;
        EXPECT_EQ(g_rpc_table.execute(request)["methods"].Serialize(), methods) << user;
    }
    // Removes the source again, otherwise later tests would run with these two users' rules.
    SetRpcAllowedMethodsSource(nullptr);

    const std::pair<const char*, const char*> restrictions[] = {{"w", R"({"w":null})"}, {"-", "{}"}, {"", "{}"}};
    for (const auto& [restriction, wallets] : restrictions) {
        JSONRPCRequest request = Request("getrpcwhitelist");
        request.wallet_restriction = restriction;
        EXPECT_EQ(g_rpc_table.execute(request)["wallets"].Serialize(), wallets) << restriction;
    }
}

TEST(RpcAccessors, NodeContextAndArgs)
{
    node::NodeContext node;
    node::NodeContext* null_node = nullptr;
    const node::NodeContext* const_node = &node;
    // std::any matches the exact stored type, so a pointer to const does not count as a pointer to
    // a node. A null pointer has the right type and must still be rejected.
    const std::pair<std::any, const char*> wrong[] = {
        {std::any{}, "empty"}, {std::any{5}, "int"}, {std::any{null_node}, "null pointer"}, {std::any{const_node}, "pointer to const"}};
    for (const auto& [context, what] : wrong) {
        // The init capture gives the lambda a plain reference, since C++17 does not let a lambda
        // capture a structured binding by name. The empty UniValue merely satisfies the return
        // type Outcome needs.
        EXPECT_EQ(Outcome([&context = context] {
                      EnsureAnyNodeContext(context);
                      return UniValue{};
                  }),
                  "-32603 Node context not found")
            << what;
        EXPECT_EQ(Outcome([&context = context] {
                      EnsureAnyArgsman(context);
                      return UniValue{};
                  }),
                  "-32603 Node context not found")
            << what;
    }
    const std::any context{&node};
    EXPECT_EQ(&EnsureAnyNodeContext(context), &node);
    // The node is found but its args pointer is still null: same error code, different message.
    EXPECT_EQ(Outcome([&] {
                  EnsureAnyArgsman(context);
                  return UniValue{};
              }),
              "-32603 Node args not found");
    ArgsManager args;
    // The context stores a pointer, so args set now are visible through it; the accessors return
    // the very same object.
    node.args = &args;
    EXPECT_EQ(&EnsureAnyArgsman(context), &args);
    EXPECT_EQ(&EnsureArgsman(node), &args);
}
