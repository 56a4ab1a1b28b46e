// The node's own commands: memory, version and directories, logging and indexes, and the hidden
// commands of tests and tools (mock time, the scheduler, echoes and help formats). None keeps
// state of its own; each reads or changes the node's components through the node context or the
// process-wide services (the logger, the mock clock, the locked-memory pool).

#include <rpc/register.h>

#include <common/args.h>
#include <common/interfaces.h>
#include <http/httpserver.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <interfaces/echo.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <util/check.h>
#include <util/clientversion.h>
#include <util/fs.h>
#include <util/lockedpool.h>
#include <util/logging.h>
#include <util/scheduler.h>
#include <util/sync.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// setmocktime wraps this in a std::string before appending to it, because adding a string literal
// to a bare character pointer does not compile.
constexpr const char* EPOCH_TIME_TEXT{"UNIX epoch time"};

// Nests the figures one level down, under "locked". The same word appears twice in the answer: the
// outer key holds the object, the inner one the count of bytes that were successfully locked.
UniValue LockedMemoryStats()
{
    // All the fields below come from this one GetStats call. Asking again for each field could mix
    // numbers from before and after another thread's allocation.
    const LockedPool::Stats stats = LockedPoolManager::Instance().GetStats();
    UniValue locked{UniValue::VOBJ};
    locked.AppendField("used", stats.used);
    locked.AppendField("free", stats.free);
    locked.AppendField("total", stats.total);
    locked.AppendField("locked", stats.locked);
    locked.AppendField("chunks_used", stats.chunks_used);
    locked.AppendField("chunks_free", stats.chunks_free);
    UniValue result{UniValue::VOBJ};
    result.AppendField("locked", std::move(locked));
    return result;
}

/** The C library's XML heap report; empty when it cannot be had. */
std::string MallocInfoText()
{
#ifdef __GLIBC__
    // open_memstream allocates and grows the buffer itself and reports its address and length
    // through these two variables, so both must outlive the stream. Starting from null keeps the
    // later free harmless if no buffer was ever made.
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    // There is no stream to close on this path. The empty text goes to the client as an empty JSON
    // string, not as an error.
    if (!stream) return {};
    // The first argument is an options word, which glibc requires to be zero.
    malloc_info(0, stream);
    // The buffer and its size are valid only once the stream is closed; it must be freed even
    // when closing fails.
    const bool closed = fclose(stream) == 0;
    std::string text;
    // A failed close can mean that output was lost, so the text then stays empty instead of
    // holding a cut-off report. The length is given explicitly, so the copy does not depend on a
    // terminator.
    if (closed && buffer) text.assign(buffer, size);
    // The buffer came from the C library's allocator, so it goes back through free, and only after
    // its contents have been copied into the string.
    free(buffer);
    return text;
#else
    // Builds without glibc still accept the "mallocinfo" mode and answer it with an empty string.
    return {};
#endif
}

// Calling this only builds the command's description: its name, its argument and result
// documentation, and the handler that runs later when a client calls the command. The other
// command functions here follow the same pattern. The two modes answer with different JSON kinds,
// an object and a bare string, so each has a result entry of its own.
RPCHelpMan getmemoryinfo()
{
    return RPCHelpMan{
        "getmemoryinfo",
        "Returns an object containing information about memory usage.\n",
        {{"mode", RPCArg::Type::STR, RPCArg::Default{"stats"},
          "determines what kind of information is returned.\n"
          "  - \"stats\" returns general statistics about memory usage in the daemon.\n"
          "  - \"mallocinfo\" returns an XML string describing low-level heap state (only available if compiled with glibc)."}},
        {
            RPCResult{"mode \"stats\"", RPCResult::Type::OBJ, "", "",
                      {{RPCResult::Type::OBJ, "locked", "Information about locked memory manager",
                        {
                            {RPCResult::Type::NUM, "used", "Number of bytes used"},
                            {RPCResult::Type::NUM, "free", "Number of bytes available in current arenas"},
                            {RPCResult::Type::NUM, "total", "Total number of bytes managed"},
                            {RPCResult::Type::NUM, "locked",
                             "Amount of bytes that succeeded locking. If this number is smaller than total, locking pages failed at some point and key data could be swapped to disk."},
                            {RPCResult::Type::NUM, "chunks_used", "Number allocated chunks"},
                            {RPCResult::Type::NUM, "chunks_free", "Number unused chunks"},
                        }}}},
            RPCResult{"mode \"mallocinfo\"", RPCResult::Type::STR, "", "\"<malloc version=\"1\">...\"", {}},
        },
        RPCHelpExamples{FormatCliHelpExample("getmemoryinfo", "") + FormatRpcHelpExample("getmemoryinfo", "")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            // Arg fills in the documented default, so an omitted mode arrives here as "stats" and
            // needs no null check. The comparisons are exact: "Stats" ends in the error below.
            const std::string& mode = self.Arg<std::string>("mode");
            if (mode == "stats") return LockedMemoryStats();
            if (mode == "mallocinfo") return MallocInfoText();
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "unknown mode " + mode);
        }};
}

// A read-only command that takes no arguments and gathers its answer from the build's version
// strings, the node's arguments and the clock.
RPCHelpMan getgeneralinfo()
{
    return RPCHelpMan{
        "getgeneralinfo",
        "Returns data about the vorlane daemon.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "clientversion", "Client version"},
                      {RPCResult::Type::STR, "useragent", "Client name"},
                      {RPCResult::Type::STR, "datadir", "Data directory path"},
                      {RPCResult::Type::STR, "blocksdir", "Blocks directory path"},
                      {RPCResult::Type::NUM, "startuptime", "Startup time"},
                  }},
        RPCHelpExamples{FormatCliHelpExample("getgeneralinfo", "") + FormatRpcHelpExample("getgeneralinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Both directory paths are taken from the arguments manager that the request's context
            // leads to, so they follow the node serving the call and not a global.
            const ArgsManager& args = EnsureAnyArgsman(request.context);
            // The wall clock (mock time included) minus the steady uptime: the start as the node's
            // clock sees it now.
            const int64_t now_ns = NodeClock::now().time_since_epoch().count();
            const int64_t startup = (now_ns - GetUptimeSeconds().count()) / 1'000'000'000;

            UniValue result{UniValue::VOBJ};
            result.AppendField("clientversion", FullVersionString());
            result.AppendField("useragent", g_user_agent);
            // With net_specific set, the path includes the active chain's own subdirectory where
            // it has one, instead of stopping at the root shared by all chains.
            result.AppendField("datadir", fs::PathToString(args.ResolveDataDir(/*net_specific=*/true)));
            result.AppendField("blocksdir", fs::PathToString(args.BlocksDirPath()));
            result.AppendField("startuptime", startup);
            return result;
        }};
}

/** Applies `apply` (enable or disable) to every name of a list, in order; an unknown name stops
 *  the call with what came before it left applied. */
void ApplyCategoryNames(const UniValue& names, bool (VLLog::Logger::*apply)(std::string_view))
{
    for (const UniValue& name : names.Values()) {
        const std::string& text = name.AsString();
        // The member pointer lets one loop serve both directions. A false return means the logger
        // does not know the name, and the error repeats that name so the client can tell which
        // item of the list was refused.
        if (!(LoggerInstance().*apply)(text)) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "unknown logging category " + text);
    }
}

// Changes the logger's categories if lists are given, then reports the resulting state in either
// case. Include runs before exclude, which makes "everything but" requests possible: include
// ["all"] with exclude ["http"] leaves every category on except http. The help text asks the
// logger for its category names, so the logger is already used when the description is built, not
// only when the handler runs.
RPCHelpMan logging()
{
    return RPCHelpMan{
        "logging",
        "Gets and sets the logging configuration.\n"
        "When called without an argument, returns the list of categories with status that are currently being debug logged or not.\n"
        "When called with arguments, adds or removes categories from debug logging and return the lists above.\n"
        "The arguments are evaluated in order \"include\", \"exclude\".\n"
        "If an item is both included and excluded, it will thus end up being excluded.\n"
        "The valid logging categories are: " +
            LoggerInstance().CategoryNamesText() +
            "\n"
            "In addition, the following are available as category names with special meanings:\n"
            "  - \"all\",  \"1\" : represent all logging categories.\n",
        {
            {"include", RPCArg::Type::ARR, RPCArg::Presence::OMITTABLE, "The categories to add to debug logging",
             {{"include_category", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "the valid logging category"}}},
            {"exclude", RPCArg::Type::ARR, RPCArg::Presence::OMITTABLE, "The categories to remove from debug logging",
             {{"exclude_category", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "the valid logging category"}}},
        },
        RPCResult{RPCResult::Type::OBJ_DYNAMIC_KEYS, "", "keys are the logging categories, and values indicates its status",
                  {{RPCResult::Type::BOOL, "category", "if being debug logged or not. false:inactive, true:active"}}},
        RPCHelpExamples{FormatCliHelpExample("logging", "\"[\\\"all\\\"]\" \"[\\\"http\\\"]\"") +
                        FormatRpcHelpExample("logging", "[\"all\"], [\"libevent\"]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            VLLog::Logger& logger = LoggerInstance();
            // Sampled once before and once after both lists, so a category that is switched on and
            // off again within one call counts as unchanged.
            const VLLog::CategoryMask before = logger.GetCategoryMask();
            // An omitted or null list is skipped and leaves the mask as it is, so a client can
            // exclude categories without including any by passing null first.
            if (request.params[0].IsArray()) ApplyCategoryNames(request.params[0], &VLLog::Logger::EnableCategoryByName);
            if (request.params[1].IsArray()) ApplyCategoryNames(request.params[1], &VLLog::Logger::DisableCategoryByName);
            const VLLog::CategoryMask after = logger.GetCategoryMask();
            // The HTTP event library has its own switch; touch it only when its category changed.
            if ((before ^ after) & VLLog::LIBEVENT) SetLibeventDebugLogging((after & VLLog::LIBEVENT) != 0);

            UniValue result{UniValue::VOBJ};
            // Inactive categories are listed too, with the value false. The list is read after the
            // changes, so the client sees their effect.
            for (const VLLog::LogCategory& category : logger.CategoryList()) result.AppendField(category.category, category.active);
            return result;
        }};
}

// Collects the state of whichever indexes are running into one object keyed by index name. A name
// that matches no running index is not an error: the answer is then an object without entries.
RPCHelpMan getindexinfo()
{
    return RPCHelpMan{
        "getindexinfo",
        "\nReturns the status of one or all available indices currently running in the node.\n",
        {{"index_name", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
          "Filter results for an index with a specific name."}},
        RPCResult{RPCResult::Type::OBJ_DYNAMIC_KEYS,
                  "",
                  "",
                  {{RPCResult::Type::OBJ,
                    "name",
                    "The name of the index",
                    {
                        {RPCResult::Type::BOOL, "synced", "Whether the index is synced or not"},
                        {RPCResult::Type::NUM, "best_block_height", "The block height to which the index is synced"},
                        {RPCResult::Type::STR, "warning", /*optional=*/true,
                         "While the index is rebuilt from the genesis block because its database was damaged, or "
                         "waits for a stored block that is damaged, what the node's warnings say about it"},
                    }}}},
        RPCHelpExamples{FormatCliHelpExample("getindexinfo", "") + FormatRpcHelpExample("getindexinfo", "") +
                        FormatCliHelpExample("getindexinfo", "txindex") +
                        FormatRpcHelpExample("getindexinfo", "txindex")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // An omitted name leaves the filter empty, which the lambda below treats as a match
            // for every index.
            const std::string filter = request.params[0].IsNull() ? std::string{} : request.params[0].AsString();
            UniValue result{UniValue::VOBJ};
            // Each index's current state: the command never waits for one to catch up.
            const auto append = [&](const BaseIndex& index) {
                // One summary serves the name test and all the fields, so the height and the
                // synced flag belong to the same reading of the index.
                const IndexSummary summary = index.GetSummary();
                if (!filter.empty() && filter != summary.name) return;
                UniValue entry{UniValue::VOBJ};
                entry.AppendField("synced", summary.synced);
                entry.AppendField("best_block_height", summary.best_block_height);
                // The key is left out when there is nothing to say, as the optional mark in the
                // result documentation promises.
                if (!summary.warning.empty()) entry.AppendField("warning", summary.warning);
                result.AppendField(summary.name, std::move(entry));
            };
            // These two indexes are single objects whose global pointers are null when the index
            // is not running. Block filter indexes can exist once per filter type, so they are
            // visited through a callback instead.
            if (g_txindex) append(*g_txindex);
            if (g_coin_stats_index) append(*g_coin_stats_index);
            VisitBlockFilterIndexes([&](BlockFilterIndex& index) { append(index); });
            return result;
        }};
}

// Replaces the process-wide clock with a fixed time. With 1700000000 the node's clock stays at
// that second until another call changes it; 0 passes the range check and hands control back to
// the system clock.
RPCHelpMan setmocktime()
{
    return RPCHelpMan{
        "setmocktime",
        "\nSet the local time to given timestamp (-regtest only)\n",
        {{"timestamp", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
          std::string{EPOCH_TIME_TEXT} + "\nPass 0 to go back to using the system time."}},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Tested before the argument is read, so on any other chain the call changes nothing
            // whatever it is given. As a standard exception and not an error object, it reaches
            // the client with the code RPC_MISC_ERROR.
            if (!Params().IsMockableChain()) throw std::runtime_error("setmocktime is for regression testing (-regtest mode) only");
            // Held until the end, so nothing that runs under the main lock sees the clock jump
            // half way through its work.
            LOCK(cs_main);
            const int64_t time = request.params[0].getInt<int64_t>();
            // Both ends of the range are accepted. The test comes before SetMockTime, so a refused
            // value leaves the clock as it was.
            if (time < 0 || time > MAX_MOCK_TIME_SECONDS) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("Mocktime must be in the range [0, %s], not %s.", MAX_MOCK_TIME_SECONDS, time));
            }
            SetMockTime(std::chrono::seconds{time});
            // The node context must exist even though no chain client (the wallet loader) is
            // attached to it yet; those follow the same process-wide clock.
            EnsureAnyNodeContext(request.context);
            return UniValue{};
        }};
}

// Brings the scheduler's queued tasks closer instead of moving the clock: with delta_time 60, a
// task due in 45 seconds becomes due at once and one due in 90 seconds has 30 left. The time that
// setmocktime controls is not touched.
RPCHelpMan mockscheduler()
{
    return RPCHelpMan{
        "mockscheduler",
        "\nBump the scheduler into the future (-regtest only)\n",
        {{"delta_time", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "Number of seconds to forward the scheduler into the future."}},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            if (!Params().IsMockableChain()) throw std::runtime_error("mockscheduler is for regression testing (-regtest mode) only");
            const int64_t delta_seconds = request.params[0].getInt<int64_t>();
            // Time can only be moved forward, and by at most an hour for each call: 1 and 3600 are
            // accepted, 0 and 3601 are not. A longer jump takes several calls.
            if (delta_seconds <= 0 || delta_seconds > 3600) throw std::runtime_error("delta_time must be between 1 and 3600 seconds (1 hr)");

            const node::NodeContext& node_context = EnsureAnyNodeContext(request.context);
            // CHECK_NONFATAL turns a missing scheduler into an internal error for this call
            // instead of stopping the node. It hands back the pointer it tested, hence the direct
            // member call.
            CHECK_NONFATAL(node_context.scheduler)->MockForward(std::chrono::seconds{delta_seconds});
            // Tasks that became due may queue notifications; let them all be delivered before
            // the caller looks at their effects.
            CHECK_NONFATAL(node_context.validation_signals)->SyncWithValidationInterfaceQueue();
            return UniValue{};
        }};
}

// Builds the description for both echo and echojson, which differ on the server in nothing but
// their name. Type checks are off for all ten arguments, so any JSON value, including an object or
// null, can be sent through.
RPCHelpMan echo(const std::string& name)
{
    return RPCHelpMan{
        name,
        "\nSimply echo back the input arguments. This command is for testing.\n"
        "\nIt will return an internal bug report when arg9='trigger_internal_bug' is passed.\n"
        "\nThe difference between echo and echojson is that echojson has argument conversion enabled in the client-side table in "
        "vorlane-cli and the GUI. There is no server-side difference.",
        {
            {"arg0", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "", RPCArgDisplayOptions{.no_type_check = true}},
            {"arg1", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "", RPCArgDisplayOptions{.no_type_check = true}},
            {"arg2", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "", RPCArgDisplayOptions{.no_type_check = true}},
            {"arg3", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "", RPCArgDisplayOptions{.no_type_check = true}},
            {"arg4", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "", RPCArgDisplayOptions{.no_type_check = true}},
            {"arg5", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "", RPCArgDisplayOptions{.no_type_check = true}},
            {"arg6", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "", RPCArgDisplayOptions{.no_type_check = true}},
            {"arg7", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "", RPCArgDisplayOptions{.no_type_check = true}},
            {"arg8", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "", RPCArgDisplayOptions{.no_type_check = true}},
            {"arg9", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "", RPCArgDisplayOptions{.no_type_check = true}},
        },
        RPCResult{RPCResult::Type::ANY_VALUE, "", "Returns whatever was passed in"},
        RPCHelpExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The kind is tested first because reading a number or an object as a string would
            // raise a type error, and such values have to be echoed like any other.
            if (request.params[9].IsStr() && request.params[9].AsString() == "trigger_internal_bug") {
                // This is the exception a failed CHECK_NONFATAL raises. Throwing it by hand lets a
                // test see the internal bug report without an actual bug; the first argument
                // stands in for the failed condition.
                throw NonFatalCheckError("request.params[9].get_str() != \"trigger_internal_bug\"", __FILE__, __LINE__, __func__);
            }
            return request.params;
        }};
}

// Shares its name with the builder above, so taking its address needs the cast used in the command
// list, which selects the overload without parameters.
RPCHelpMan echo() { return echo("echo"); }
RPCHelpMan echojson() { return echo("echojson"); }

// Passes its argument through an Echo object and returns what that object gives back, so the
// interface itself is exercised and not just the JSON layer.
RPCHelpMan echoipc()
{
    return RPCHelpMan{
        "echoipc",
        "\nEcho back the input argument, passing it through a spawned process in a multiprocess build.\n"
        "This command is for testing.\n",
        {{"arg", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The string to echo"}},
        RPCResult{RPCResult::Type::STR, "echo", "The echoed string."},
        RPCHelpExamples{FormatCliHelpExample("echo", "\"Hello world\"") + FormatRpcHelpExample("echo", "\"Hello world\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // Called for its check alone; the returned context is not used.
            EnsureAnyNodeContext(request.context);
            // This executable is a single process with no inter-process facility, so the echo
            // object is always the local one its initialisation object would hand out.
            const std::unique_ptr<interfaces::Echo> echo = common::MakeEchoInterface();
            return echo->echo(self.Arg<std::string>("arg"));
        }};
}

// Returns another command's description by running it in help mode. Only "command" is read here;
// the second argument takes effect while the help is being rendered.
RPCHelpMan format()
{
    return RPCHelpMan{
        "format",
        "\nFormat data we have about an RPC command in the format specified\n",
        {
            {"command", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Command to query"},
            {"output", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Output format. Accepted values: args_cli"},
        },
        RPCResult{RPCResult::Type::STR, "data", "Formated data about command"},
        RPCHelpExamples{""},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // In help mode the described command throws its help, rendered in the format named
            // by this request's second parameter because the method stays "format".
            JSONRPCRequest help_request = request;
            // Has to be set before ExecuteMethod. Without it the named command would really run,
            // with this request's parameters taken as its own.
            help_request.mode = JSONRPCRequest::HELP;
            try {
                g_rpc_table.ExecuteMethod(self.Arg<std::string>("command"), help_request);
            } catch (const UniValue& error) {
                // Help travels as a thrown error object, so its message becomes an ordinary string
                // result. Exceptions of other types are not caught and leave the handler as
                // errors.
                return error["message"];
            }
            // Reached only if the call returns without throwing; the client then gets null.
            return UniValue{};
        }};
}

} // namespace

void RegisterNodeRpcCommands(CRPCCommandTable& table)
{
    // Static because the table is handed the address of each entry, so the array has to outlive
    // this call. The size is written out and must be raised together with a new entry.
    static const std::array<CRPCCommand, 10> commands{{
        {"control", &getmemoryinfo},
        {"control", &getgeneralinfo},
        {"control", &logging},
        {"util", &getindexinfo},
        {"hidden", &setmocktime},
        {"hidden", &mockscheduler},
        {"hidden", &format},
        {"hidden", static_cast<RPCHelpMan (*)()>(&echo)},
        {"hidden", &echojson},
        {"hidden", &echoipc},
    }};
    // Iterates by reference: the address of a loop copy would be dangling as soon as the next
    // round began.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
