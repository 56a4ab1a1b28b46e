// The node commands (memory, general information, logging, indexes, mock time, the scheduler,
// echoes, help formats) and enumeratesigners, called through a command table with a test node
// context, as a client would reach them.

#include <common/args.h>
#include <external_signer.h>
#include <kernel/chainparams_select.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <rpc/client.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/logging.h>
#include <util/scheduler.h>
#include <util/task_runner.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/stat.h>

namespace {

using test::Json;

// Runs each callback on the calling thread before insert returns. Nothing is ever queued, so flush
// has nothing to wait for and size is 0.
class InlineRunner : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

/** The commands of this area in a table of their own, and calls through it. */
class RpcNode : public ::testing::Test
{
protected:
    // Runs once for the whole suite, not per test. Warmup is ended only if it is still on, because
    // that state belongs to the process and may already have been cleared. Regtest is needed
    // because setmocktime and mockscheduler refuse other networks; a test that switches the chain
    // has to switch it back itself.
    static void SetUpTestSuite()
    {
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        ChooseChainParams(ChainType::REGTEST);
    }
    static void TearDownTestSuite() { ChooseChainParams(ChainType::MAIN); }

    // Each test gets a new fixture, so it starts with its own command table and a node context
    // without args, scheduler or validation signals. Tests fill in just the parts they need, which
    // lets them check the errors for absent ones first.
    RpcNode()
    {
        RegisterNodeRpcCommands(m_table);
        RegisterExternalSignerRpcCommands(m_table);
    }
    // Mock time is global to the process; setting it to 0 returns to the system clock even when a
    // test stops early at a failed assertion.
    ~RpcNode() override { SetMockTime(std::chrono::seconds{0}); }

    // The parameters are JSON text: an array for positional arguments or an object for named ones.
    // Without a node the request carries a null context, which is how tests reach "Node context
    // not found".
    JSONRPCRequest Request(const std::string& method, const std::string& params = "[]", bool with_node = true)
    {
        JSONRPCRequest request = test::Request(method, Json(params), with_node ? &m_node : nullptr);
        request.wallet_restriction = "";
        return request;
    }

    /** The result as compact JSON, or "code message" of the thrown JSON error. */
    std::string Call(const std::string& method, const std::string& params = "[]", bool with_node = true)
    {
        try {
            return m_table.execute(Request(method, params, with_node)).Serialize();
        } catch (const UniValue& error) {
            // Just thrown UniValue errors become an outcome string. An exception of another type
            // leaves Call and fails the test.
            return test::ErrorOutcome(error);
        }
    }

    CRPCCommandTable m_table;
    node::NodeContext m_node;
};

/** Every logging category's state, to put back after a test changes them. */
class LoggingStateGuard
{
public:
    // The snapshot is taken at construction, so the guard has to be created before the first
    // change to the categories.
    LoggingStateGuard() : m_saved{LoggerInstance().CategoryList()} {}
    ~LoggingStateGuard()
    {
        // Categories that were off need switching off again as well: a test may leave extra ones
        // on, as "net" is after the partly applied call in the logging test.
        for (const VLLog::LogCategory& category : m_saved) {
            // The names come from the logger's own list.
            if (category.active) {
                (void)LoggerInstance().EnableCategoryByName(category.category);
            } else {
                (void)LoggerInstance().DisableCategoryByName(category.category);
            }
        }
    }

private:
    std::vector<VLLog::LogCategory> m_saved;
};

// The order matters as well as the names: it is compared with the key order of the logging result,
// and AllCategories builds its expected text from it. A new category has to be inserted at the
// place where the logger lists it.
const std::vector<std::string> CATEGORY_NAMES{
    "addrman", "bench", "blockstorage", "cmpctblock", "coindb", "estimatefee", "http", "i2p", "ipc", "leveldb",
    "libevent", "mempool", "mempoolrej", "net", "proxy", "prune", "qt", "rand", "reindex", "rpc",
    "scan", "selectcoins", "tor", "txpackages", "txreconciliation", "validation", "walletdb", "zmq"};

/** {"addrman": value, ...} over every category. */
std::string AllCategories(bool value)
{
    UniValue all{UniValue::VOBJ};
    for (const std::string& name : CATEGORY_NAMES) all.AppendField(name, value);
    return all.Serialize();
}

} // namespace

TEST_F(RpcNode, HelpListsOnlyTheVisibleCommandsAndConversionRowsMatch)
{
    // An empty command name asks for the whole listing. The exact comparison also proves that
    // hidden commands such as echo and setmocktime are left out.
    const std::string listing = m_table.HelpText("", Request("help"));
    EXPECT_EQ(listing,
              "== Control ==\n"
              "getgeneralinfo\n"
              "getmemoryinfo ( \"mode\" )\n"
              "logging ( [\"include_category\",...] [\"exclude_category\",...] )\n"
              "\n"
              "== Signer ==\n"
              "enumeratesigners\n"
              "\n"
              "== Util ==\n"
              "getindexinfo ( \"index_name\" )");
    // Hidden commands still have their help and run.
    EXPECT_EQ(m_table.HelpText("echo", Request("help")).substr(0, 16), "echo ( \"arg0\" \"a");
    EXPECT_EQ(Call("echo", R"(["x"])"), R"(["x"])");

    // The client's conversion table must parse exactly the non-string arguments as JSON. echojson
    // is the one deliberate exception: its server side takes any kind unchecked, and only the
    // client turns its words into JSON.
    const UniValue rows = m_table.ListArgTables(Request("help"));
    using Row = std::tuple<std::string, int, std::string>;
    // Rows are kept in multisets, so a row that is listed twice on one side counts as a difference
    // too. Server rows whose fourth field is true are string arguments and are skipped, since the
    // client needs no conversion for them.
    std::map<std::string, std::multiset<Row>> server;
    for (const UniValue& row : rows.Values()) {
        if (!row[3].AsBool()) server[row[0].AsString()].emplace(row[0].AsString(), row[1].getInt<int>(), row[2].AsString());
    }
    std::map<std::string, std::multiset<Row>> client;
    // The client table is global and may hold methods that m_table lacks, so the comparison below
    // goes by the commands of m_table.
    for (const RpcConvertRow& row : g_rpc_convert_rows) {
        client[std::string{row.m_method}].emplace(std::string{row.m_method}, row.m_position, std::string{row.m_name});
    }
    // Indexing a map with an unknown method creates an empty set. A command without rows on either
    // side therefore compares equal, while a stray client row for a command with only string
    // arguments fails.
    for (const std::string& method : m_table.listCommands()) {
        SCOPED_TRACE(method);
        if (method != "echojson") {
            EXPECT_EQ(server[method], client[method]);
        }
    }
    // One row for each of arg0 to arg9. The plain echo has none, so its words stay strings.
    EXPECT_EQ(client["echojson"].size(), 10U);
    EXPECT_TRUE(client["echo"].empty());
    EXPECT_EQ(Call("echojson", R"([[1],{"a":2}])"), R"([[1],{"a":2}])");
}

TEST_F(RpcNode, GetMemoryInfoModes)
{
    const std::string stats = Call("getmemoryinfo");
    const UniValue locked = Json(stats)["locked"];
    // The amounts can change from call to call, so only the field names and their order are
    // checked.
    EXPECT_EQ(locked.Keys(), (std::vector<std::string>{"used", "free", "total", "locked", "chunks_used", "chunks_free"})) << stats;
    EXPECT_EQ(Json(Call("getmemoryinfo", R"(["stats"])"))["locked"].Keys(), locked.Keys());
    // Modes are case sensitive, and an empty string is an unknown mode, not the same as leaving
    // the argument out.
    EXPECT_EQ(Call("getmemoryinfo", R"(["STATS"])"), "-8 unknown mode STATS");
    EXPECT_EQ(Call("getmemoryinfo", R"([""])"), "-8 unknown mode ");
#ifdef __GLIBC__
    // This mode is checked only with glibc. Its result is a single JSON string holding XML, not an
    // object.
    const UniValue report = Json(Call("getmemoryinfo", R"(["mallocinfo"])"));
    ASSERT_TRUE(report.IsStr());
    EXPECT_TRUE(report.AsString().starts_with("<malloc version=\"1\">")) << report.AsString();
#endif
}

TEST_F(RpcNode, GetGeneralInfoReportsDirectoriesAndStartUnderMockTime)
{
    // The two checks fail in turn: first for a null context, then for a context whose args pointer
    // is not set.
    EXPECT_EQ(Call("getgeneralinfo", "[]", /*with_node=*/false), "-32603 Node context not found");
    EXPECT_EQ(Call("getgeneralinfo"), "-32603 Node args not found");

    test::TempDir dir;
    ArgsManager args;
    // The active network adds its own subdirectory, so the expected data directory is "regtest"
    // below this path and the blocks directory lies below that.
    args.ForceSetValue("-datadir", fs::PathToString(dir.path()));
    args.SetActiveNetwork("regtest");
    // The context holds only a pointer, so args has to stay alive for the call below.
    m_node.args = &args;
    SetMockTime(std::chrono::seconds{2'000'000'000});
    const UniValue info = Json(Call("getgeneralinfo"));
    EXPECT_EQ(info.Keys(), (std::vector<std::string>{"clientversion", "useragent", "datadir", "blocksdir", "startuptime"}));
    EXPECT_EQ(info["datadir"].AsString(), fs::PathToString(dir / "regtest"));
    EXPECT_EQ(info["blocksdir"].AsString(), fs::PathToString(dir / "regtest" / "blocks"));
    const int64_t uptime = std::chrono::duration_cast<std::chrono::seconds>(GetUptimeSeconds()).count();
    EXPECT_LE(info["startuptime"].getInt<int64_t>(), 2'000'000'000 - uptime);
    EXPECT_GE(info["startuptime"].getInt<int64_t>(), 2'000'000'000 - uptime - 2);
    EXPECT_FALSE(info["clientversion"].AsString().empty());
}

TEST_F(RpcNode, LoggingIncludesThenExcludes)
{
    // Has to come before the first change, so that the state from before the test is what gets
    // restored.
    const LoggingStateGuard guard;
    // Applied in order from all-off, each case's result in full or as "code message".
    struct Case {
        const char* params;
        std::string outcome;
    };
    // Inclusion is applied first and exclusion second, so a category named in both ends up off.
    // Both "" and "1" act as "all": with [["1"], ["net", "1"]] everything goes on, then net goes
    // off, then the rest. Names are case sensitive, so "Net" is unknown, and null skips the
    // inclusion list.
    const Case cases[] = {
        {R"([["all"], []])", AllCategories(true)},
        {R"([[], ["all"]])", AllCategories(false)},
        {R"([["all"], ["all"]])", AllCategories(false)},
        {R"([[""]])", AllCategories(true)},
        {R"([["1"], ["net", "1"]])", AllCategories(false)},
        {R"([["nosuch"]])", "-8 unknown logging category nosuch"},
        {R"([["net", 5]])", "-3 JSON value of type number is not of expected type string"},
        {R"([null, ["Net"]])", "-8 unknown logging category Net"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        // Every case needs this reset: a call that fails midway keeps the categories it had
        // already switched, which would leak into the next case.
        EXPECT_TRUE(LoggerInstance().DisableCategoryByName("all"));
        EXPECT_EQ(Call("logging", c.params), c.outcome);
    }

    // Without arguments nothing changes; with a bad name, what came before it stays applied.
    EXPECT_TRUE(LoggerInstance().DisableCategoryByName("all"));
    // The names are handled from left to right: net is switched on, nosuch stops the call, and tor
    // is never reached.
    EXPECT_EQ(Call("logging", R"([["net", "nosuch", "tor"]])"), "-8 unknown logging category nosuch");
    const UniValue states = Json(Call("logging"));
    EXPECT_EQ(states.Keys(), CATEGORY_NAMES);
    for (const std::string& name : CATEGORY_NAMES) EXPECT_EQ(states[name].AsBool(), name == "net") << name;

    const std::string help = m_table.HelpText("logging", Request("help"));
    // The two searches pin the start and the end of the category list in the help, the second one
    // also showing that the special names follow directly after zmq.
    EXPECT_NE(help.find("The valid logging categories are: addrman, bench, blockstorage, "), std::string::npos) << help;
    EXPECT_NE(help.find("walletdb, zmq\nIn addition, the following are available as category names with special meanings:\n"), std::string::npos);
}

TEST_F(RpcNode, GetIndexInfoWithoutIndexes)
{
    // With no index running, the result is an empty object and not an error, even when a name is
    // asked for.
    EXPECT_EQ(Call("getindexinfo"), "{}");
    EXPECT_EQ(Call("getindexinfo", R"(["txindex"])"), "{}");
    EXPECT_EQ(Call("getindexinfo", R"([""])"), "{}");
}

TEST_F(RpcNode, SetMockTimeBoundsAndNetwork)
{
    struct Case {
        const char* params;
        std::string outcome;
        int64_t clock; // GetTimeSeconds() afterwards; 0 for the system clock
    };
    // The cases build on each other: a refused value leaves the clock at the last accepted one, so
    // the three failures still expect 9223372036. That limit is the largest number of whole
    // seconds that fits in a signed 64-bit count of nanoseconds. 1.5 fails earlier, when it is
    // read as an integer, and so has a different message.
    const Case cases[] = {
        {"[1700000000]", "null", 1'700'000'000},
        {"[9223372036]", "null", 9'223'372'036},
        {"[9223372037]", "-8 Mocktime must be in the range [0, 9223372036], not 9223372037.", 9'223'372'036},
        {"[-1]", "-8 Mocktime must be in the range [0, 9223372036], not -1.", 9'223'372'036},
        {"[1.5]", "-1 JSON integer out of range", 9'223'372'036},
        {"[0]", "null", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(Call("setmocktime", c.params), c.outcome);
        if (c.clock == 0) {
            // The system time cannot be predicted, but a value below 9000000000 shows that the
            // mocked 9223372036 is gone.
            EXPECT_LT(GetTimeSeconds(), 9'000'000'000);
        } else {
            EXPECT_EQ(GetTimeSeconds(), c.clock);
        }
    }
    // The clock is set before the node context is looked for.
    EXPECT_EQ(Call("setmocktime", "[1234]", /*with_node=*/false), "-32603 Node context not found");
    EXPECT_EQ(GetTimeSeconds(), 1234);

    // Other networks refuse before reading the argument.
    ChooseChainParams(ChainType::MAIN);
    // 1.5 is not a valid integer, so the network message appears only if the network is checked
    // before the argument is read.
    EXPECT_EQ(Call("setmocktime", "[1.5]"), "-1 setmocktime is for regression testing (-regtest mode) only");
    EXPECT_EQ(Call("mockscheduler", "[1.5]"), "-1 mockscheduler is for regression testing (-regtest mode) only");
    ChooseChainParams(ChainType::REGTEST);
}

TEST_F(RpcNode, MockSchedulerMovesQueuedTasksAndNeedsItsComponents)
{
    // The node has no scheduler yet, so getting the range message shows that the range is checked
    // first. 0 and 3601 lie just outside the limits; 3600 itself is accepted further down.
    for (const char* params : {"[0]", "[3601]", "[-5]"}) {
        EXPECT_EQ(Call("mockscheduler", params), "-1 delta_time must be between 1 and 3600 seconds (1 hr)") << params;
    }
    EXPECT_EQ(Call("mockscheduler", "[1]", /*with_node=*/false), "-32603 Node context not found");
    EXPECT_NE(Call("mockscheduler", "[1]").find("-1 Internal bug detected: node_context.scheduler\n"), std::string::npos);

    m_node.scheduler = std::make_unique<CScheduler>();
    // The thread works through m_node.scheduler, so that object has to stay in place until Stop is
    // called at the end.
    m_node.scheduler->m_service_thread = std::thread{[this] { m_node.scheduler->ServiceQueue(); }};
    std::atomic<bool> ran{false};
    // The task is due in 3600 seconds and is reached in two steps. The first 1800 count although
    // that call reports an error, and the second 1800 make up the full 3600.
    m_node.scheduler->ScheduleAfterDelay([&] { ran = true; }, std::chrono::seconds{3600});
    // Without the notification hub the scheduler has already moved when the check fails.
    EXPECT_NE(Call("mockscheduler", "[1800]").find("-1 Internal bug detected: node_context.validation_signals\n"), std::string::npos);
    m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<InlineRunner>());
    // Only half of the delay has passed at this point, so the task must still be waiting.
    EXPECT_FALSE(ran);
    EXPECT_EQ(Call("mockscheduler", "[1800]"), "null");
    // The task runs on the service thread, so it may finish after the call has returned. The loop
    // waits for at most 500 times 10 ms, about 5 seconds, and ends as soon as the flag is set.
    for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    EXPECT_TRUE(ran);
    EXPECT_EQ(Call("mockscheduler", "[3600]"), "null");
    m_node.scheduler->Stop();
}

TEST_F(RpcNode, EchoReturnsParametersOrRaisesTheInternalBug)
{
    struct Case {
        const char* method;
        const char* params;
        // A prefix is enough because internal bug messages and help texts go on after the part of
        // interest.
        const char* outcome; // a prefix of the outcome
    };
    // A named arg2 lands at position 2 and the gaps before it become null. The trigger word has an
    // effect only as the tenth argument; in first place it is echoed like any other. An eleventh
    // argument, or a missing required one, returns the help text as the error.
    const Case cases[] = {
        {"echo", "[]", "[]"},
        {"echojson", R"([1,{"a":[true,null]},"x"])", R"([1,{"a":[true,null]},"x"])"},
        {"echo", R"({"arg2":"c"})", R"([null,null,"c"])"},
        {"echo", R"(["trigger_internal_bug"])", R"(["trigger_internal_bug"])"},
        {"echo", "[0,1,2,3,4,5,6,7,8,9]", "[0,1,2,3,4,5,6,7,8,9]"},
        {"echojson", R"([0,1,2,3,4,5,6,7,8,"trigger_internal_bug"])",
         "-1 Internal bug detected: request.params[9].get_str() != \"trigger_internal_bug\"\n"},
        {"echo", "[0,1,2,3,4,5,6,7,8,9,10]", "-1 echo ( \"arg0\" "},
        {"echoipc", R"(["abc"])", R"("abc")"},
        {"echoipc", "[]", "-1 echoipc \"arg\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.method} + c.params);
        const std::string outcome = Call(c.method, c.params);
        EXPECT_EQ(outcome.substr(0, std::string{c.outcome}.size()), c.outcome) << outcome;
    }
}

namespace {

// A command with argument shapes for the format test: a string argument that args_cli is expected
// to show as "file", and a name with an alias, which is shown whole as "count|n". Its handler just
// returns null, since only the help matters.
RPCHelpMan loadfromfile()
{
    return RPCHelpMan{"loadfromfile", "\nReads something.\n",
                      {{"source", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The FILE to read"},
                       {"count|n", RPCArg::Type::NUM, RPCArg::Default{1}, "How many"}},
                      RPCResult{RPCResult::Type::JSON_NULL, "", ""}, RPCHelpExamples{""},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return UniValue{}; }};
}
const CRPCCommand g_loadfromfile{"hidden", &loadfromfile};

/** Makes the commands of `table` and one test command reachable through the global table,
 *  which format consults, by entries that forward to `table`; removes them again at the end. */
class GlobalTableGuard
{
public:
    // The forwarding lambdas keep a reference to the table, so the table has to outlive this
    // guard. The name is copied, because the loop variable is gone by the time a lambda runs.
    explicit GlobalTableGuard(const CRPCCommandTable& table)
    {
        for (const std::string& name : table.listCommands()) {
            // The global table receives raw pointers, and holding each command by unique_ptr keeps
            // its address fixed while the vector grows. The last argument is worked out before the
            // push, so the entries are numbered 1, 2, 3 and so on.
            m_entries.push_back(std::make_unique<CRPCCommand>(
                "hidden", name,
                [&table, name](const JSONRPCRequest& request, UniValue& result, bool) {
                    result = table.ExecuteMethod(name, request);
                    return true;
                },
                std::vector<std::pair<std::string, bool>>{}, static_cast<intptr_t>(m_entries.size() + 1)));
            g_rpc_table.appendCommand(name, m_entries.back().get());
        }
        g_rpc_table.appendCommand("loadfromfile", &g_loadfromfile);
    }
    // The destructor body runs before m_entries is destroyed, so the global table drops its
    // pointers while the commands still exist.
    ~GlobalTableGuard()
    {
        g_rpc_table.removeCommand("loadfromfile", &g_loadfromfile);
        for (const auto& entry : m_entries) g_rpc_table.removeCommand(entry->name, entry.get());
    }

private:
    std::vector<std::unique_ptr<CRPCCommand>> m_entries;
};

} // namespace

TEST_F(RpcNode, FormatRendersAnotherCommandsHelp)
{
    const GlobalTableGuard guard{m_table};
    struct Case {
        const char* params;
        std::string outcome;
    };
    // An unknown format or method comes back as an ordinary string result, not as an error.
    // Leaving out the format does raise one, because the absent argument is read as null where a
    // string is required. A command without arguments gives an empty string.
    const Case cases[] = {
        {R"(["setmocktime", "args_cli"])", R"("timestamp:numeric")"},
        {R"(["logging", "args_cli"])", R"("include:json array,exclude:json array")"},
        {R"(["getindexinfo", "args_cli"])", R"("index_name:string")"},
        {R"(["getgeneralinfo", "args_cli"])", R"("")"},
        {R"(["loadfromfile", "args_cli"])", R"("source:file,count|n:numeric")"},
        {R"(["setmocktime", "yaml"])", R"("unrecogonized help format")"},
        {R"(["nosuch", "args_cli"])", R"("Method not found")"},
        {R"(["setmocktime"])", "-3 JSON value of type null is not of expected type string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(Call("format", c.params), c.outcome);
    }
    // Parsing the result undoes the JSON escaping of line breaks, so the text can be compared
    // directly with the help.
    const UniValue default_help = Json(Call("format", R"(["getmemoryinfo", "default"])"));
    EXPECT_EQ(default_help.AsString(), m_table.HelpText("getmemoryinfo", Request("help")));
}

// ---------------------------------------------------------------------------------------------
// enumeratesigners

namespace {

/** A -signer tool in a temporary directory: a shell script with the given body. */
class FakeSigner
{
public:
    // The script needs its interpreter line and the owner's execute permission to be started as a
    // program. The -signer setting is global, which is how the command finds the tool.
    explicit FakeSigner(const std::string& body)
    {
        test::WriteTextFile(m_path, "#!/bin/sh\n" + body + "\n");
        chmod(fs::PathToString(m_path).c_str(), 0700);
        g_args.ForceSetValue("-signer", Command());
    }
    // Clears the setting so that it does not go on naming a script whose directory is removed with
    // this object.
    ~FakeSigner() { g_args.ForceSetValue("-signer", ""); }
    std::string Command() const { return fs::PathToString(m_path); }

private:
    // Has to be declared before m_path, which is initialised from it.
    test::TempDir m_dir;
    fs::path m_path{m_dir / "signer"};
};

} // namespace

TEST_F(RpcNode, EnumerateSignersReadsTheToolsAnswer)
{
    // Has to run before a signer is configured, since it checks the error for an absent setting.
    EXPECT_EQ(Call("enumeratesigners"), "-1 Error: restart halmiretd with -signer=<cmd>");

    struct Case {
        const char* body;
        std::string outcome; // with %s for the command
    };
    // Fingerprints are compared exactly, so ABCDEF01 and abcdef01 count as two signers. An error
    // field wins over a valid fingerprint, and its text is shown only if it is a string. Only the
    // first line of output is parsed, so JSON split over lines fails at "[". On failure only the
    // first line of the error output is quoted, and death by signal 9 is reported as 9.
    const Case cases[] = {
        {"echo '[]'", R"({"signers":[]})"},
        {R"(echo '[{"fingerprint":"00000001","model":"trezor_t"},{"fingerprint":"ABCDEF01"},{"fingerprint":"abcdef01","model":""}]')",
         R"({"signers":[{"fingerprint":"00000001","name":"trezor_t"},{"fingerprint":"ABCDEF01","name":""},{"fingerprint":"abcdef01","name":""}]})"},
        // A repeated fingerprint ends the reading; the malformed third entry is never looked at.
        {R"(echo '[{"fingerprint":"00000001"},{"fingerprint":"00000001"},{"error":"late"}]')", R"({"signers":[{"fingerprint":"00000001","name":""}]})"},
        {R"(echo '[{"fingerprint":"0000001"}]')", "-1 '%s' received invalid fingerprint: must be exactly 8 hex characters"},
        {R"(echo '[{"fingerprint":"000000001"}]')", "-1 '%s' received invalid fingerprint: must be exactly 8 hex characters"},
        {R"(echo '[{"fingerprint":"0000000g"}]')", "-1 '%s' received invalid fingerprint: must be exactly 8 hex characters"},
        {R"(echo '[{"fingerprint":12345678}]')", "-1 JSON value of type number is not of expected type string"},
        {R"(echo '[{"fingerprint":"00000001"},5]')", "-1 '%s' received invalid response, missing signer fingerprint"},
        {R"(echo '[{"fingerprint":null}]')", "-1 '%s' received invalid response, missing signer fingerprint"},
        {R"(echo '[{"error":"device locked","fingerprint":"00000001"}]')", "-1 '%s' error: device locked"},
        {R"(echo '[{"error":{"code":3}}]')", "-1 '%s' error"},
        {R"(echo '{"fingerprint":"00000001"}')", "-1 '%s' received invalid response, expected array of signers"},
        {"printf '[\\n{\"fingerprint\":\"00000001\"}]\\n'", "-1 Unable to parse JSON: ["},
        {"echo '[]'; echo 'no device' >&2; echo 'more' >&2; exit 1", "-1 RunCommandParseJSON error: process(%s enumerate) returned 1: no device\n"},
        {"kill -9 $$", "-1 RunCommandParseJSON error: process(%s enumerate) returned 9: \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const FakeSigner signer{c.body};
        std::string expected = c.outcome;
        // The search starts again from the beginning after each replacement, so the loop ends only
        // if the command path itself does not contain "%s".
        for (size_t pos; (pos = expected.find("%s")) != std::string::npos;) expected.replace(pos, 2, signer.Command());
        EXPECT_EQ(Call("enumeratesigners"), expected);
    }

    // A program that cannot be started is reported with the system's reason, not as an exit code
    // of the tool.
    g_args.ForceSetValue("-signer", "/nonexistent/signer --flag");
    EXPECT_EQ(Call("enumeratesigners"), "-1 execve failed: No such file or directory");
    // There is no FakeSigner in scope here to clear the setting, so it is done by hand.
    g_args.ForceSetValue("-signer", "");
}

// Calls Enumerate directly, because that lets the test pass a short deadline of its own.
TEST(RpcSignerTimeout, AStuckToolIsKilledAtTheDeadline)
{
    // The second script closes its output streams before sleeping. A reader sees the end of the
    // output at once while the process lives on, so the deadline has to cover the wait for the
    // exit as well as the reading.
    for (const char* body : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
        SCOPED_TRACE(body);
        test::TempDir dir;
        const fs::path tool = dir / "signer";
        test::WriteTextFile(tool, std::string{"#!/bin/sh\n"} + body + "\n");
        chmod(fs::PathToString(tool).c_str(), 0700);
        std::vector<ExternalSigner> signers;
        const auto start = std::chrono::steady_clock::now();
        try {
            ExternalSigner::Enumerate(fs::PathToString(tool), signers, "regtest", std::chrono::milliseconds{300});
            // Reached only if Enumerate returns normally. The failure is not fatal, so the checks
            // after the catch still run.
            ADD_FAILURE() << "no time-out";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()},
                      "RunCommandParseJSON error: process(" + fs::PathToString(tool) + " enumerate) did not finish within 0.3 seconds");
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the tool was given its full 300 ms. The upper bound leaves
        // room for a slow machine but stays well below the 30 seconds of sleep, so waiting for the
        // script to finish would fail.
        EXPECT_GE(elapsed, std::chrono::milliseconds{300});
        EXPECT_LT(elapsed, std::chrono::seconds{10});
        EXPECT_TRUE(signers.empty());
    }
    // A tool that answers in time is unaffected by the limit.
    test::TempDir dir;
    const fs::path tool = dir / "signer";
    test::WriteTextFile(tool, "#!/bin/sh\necho '[{\"fingerprint\":\"0000000a\"}]'\n");
    chmod(fs::PathToString(tool).c_str(), 0700);
    std::vector<ExternalSigner> signers;
    ExternalSigner::Enumerate(fs::PathToString(tool), signers, "regtest", std::chrono::seconds{20});
    ASSERT_EQ(signers.size(), 1U);
    EXPECT_EQ(signers[0].m_fingerprint, "0000000a");
    // The chain name is not part of the tool's answer; it is the one passed to Enumerate.
    EXPECT_EQ(signers[0].m_chain, "regtest");
}
