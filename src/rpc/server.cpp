#include <rpc/server.h>

#include <common/args.h>
#include <node/context.h>
#include <rpc/cookie.h>
#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <rpc/timer.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/logging.h>
#include <util/string.h>
#include <util/sync.h>
#include <util/time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace {

std::atomic<bool> g_rpc_running{false};
std::atomic<bool> g_rpc_interrupted{false};

Mutex g_warmup_mutex;
bool fRPCInWarmup GUARDED_BY(g_warmup_mutex){true};
std::string g_warmup_status GUARDED_BY(g_warmup_mutex){"RPC server started"};

std::once_flag g_interrupt_once;
std::once_flag g_stop_once;

UniValue InvalidParameter(const std::string& message)
{
    return MakeRpcErrorObject(RPC_INVALID_PARAMETER, message);
}

/** The request with its object of named parameters turned into a positional array. */
JSONRPCRequest TransformNamedArguments(const JSONRPCRequest& in, const std::vector<std::pair<std::string, bool>>& param_names)
{
    JSONRPCRequest out = in;
    out.params = UniValue{UniValue::VARR};

    const std::vector<std::string>& keys = in.params.Keys();
    const std::vector<UniValue>& values = in.params.Values();
    std::unordered_map<std::string_view, const UniValue*> args_in;
    args_in.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!args_in.emplace(keys[i], &values[i]).second) {
            throw InvalidParameter("Parameter " + keys[i] + " specified multiple times");
        }
    }

    const UniValue* positional = nullptr;
    if (const auto it = args_in.find("args"); it != args_in.end() && it->second->IsArray()) {
        positional = it->second;
        args_in.erase(it);
    }

    size_t gap = 0;
    size_t initial_gap = 0;
    const std::string* first_bound = nullptr;
    // Three states: an empty object, an object with members, or null when the options object is
    // taken to be given positionally inside "args".
    UniValue options{UniValue::VOBJ};
    for (const auto& [name_text, named_only] : param_names) {
        auto match = args_in.end();
        for (const std::string& alias : SplitString(name_text, "|")) {
            match = args_in.find(alias);
            if (match != args_in.end()) break;
        }
        const bool found = match != args_in.end();

        if (named_only) {
            if (options.IsNull()) continue;
            if (!options.empty()) {
                if (found) {
                    size_t pos;
                    if (options.KeyIndex(match->first, pos)) {
                        throw InvalidParameter("Parameter " + std::string{match->first} + " specified multiple times");
                    }
                    options.AppendFieldUnchecked(std::string{match->first}, *match->second);
                    args_in.erase(match);
                }
            } else if (positional && positional->size() > gap) {
                options.MakeNull();
            } else if (found) {
                options.AppendFieldUnchecked(std::string{match->first}, *match->second);
                args_in.erase(match);
            }
            continue;
        }

        const bool has_options = options.IsObject() && !options.empty();
        if (found || has_options) {
            for (; gap > 0; --gap) out.params.Append(UniValue{});
            if (!first_bound) first_bound = &name_text;
            if (found) {
                if (has_options) {
                    throw InvalidParameter("Parameter " + std::string{match->first} + " conflicts with parameter " + options.Keys().front());
                }
                out.params.Append(*match->second);
                args_in.erase(match);
            }
            if (has_options) {
                out.params.Append(std::move(options));
                options = UniValue{UniValue::VOBJ};
            }
        } else {
            ++gap;
            if (out.params.empty()) initial_gap = gap;
        }
    }

    if (positional) {
        if (first_bound && positional->size() > initial_gap) {
            throw InvalidParameter("Parameter " + *first_bound + " specified twice both as positional and named argument");
        }
        UniValue merged = *positional;
        const std::vector<UniValue>& bound = out.params.Values();
        for (size_t i = positional->size(); i < bound.size(); ++i) merged.Append(bound[i]);
        out.params = std::move(merged);
    }

    if (!args_in.empty()) {
        // Name the leftover that came first in the request, so the message does not depend on
        // hash order.
        std::string_view leftover;
        for (const std::string& key : keys) {
            if (args_in.count(key)) {
                leftover = key;
                break;
            }
        }
        if (options.IsNull()) throw InvalidParameter("Cannot specify both 'options' and named parameter " + std::string{leftover});
        throw InvalidParameter("Unknown named parameter " + std::string{leftover});
    }
    return out;
}

/** Runs the actor with the call listed as active; the record goes however the call ends. */
bool RunActive(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result, bool last_handler)
{
    std::list<ActiveRpcCall>::iterator record;
    {
        LOCK(g_active_rpc_calls_mutex);
        record = g_active_rpc_calls.insert(g_active_rpc_calls.end(), ActiveRpcCall{request.method, std::chrono::steady_clock::now()});
    }
    struct RemoveRecord {
        std::list<ActiveRpcCall>::iterator it;
        ~RemoveRecord()
        {
            LOCK(g_active_rpc_calls_mutex);
            g_active_rpc_calls.erase(it);
        }
    } remove{record};

    if (request.params.IsObject()) {
        return command.actor(TransformNamedArguments(request, command.param_names), result, last_handler);
    }
    return command.actor(request, result, last_handler);
}

std::atomic<AllowedRpcMethodsFn> g_allowed_methods_source{nullptr};

std::set<std::string> AllowedRpcMethods(const std::string& user)
{
    if (const AllowedRpcMethodsFn source = g_allowed_methods_source.load()) return source(user);
    const std::vector<std::string> all = g_rpc_table.listCommands();
    return {all.begin(), all.end()};
}

/** Built on first use: the built-in entries are made during static initialisation. */
const std::string& StopMessage()
{
    static const std::string message{"Halmiret stopping"};
    return message;
}

// The built-in commands. Their entries are built during static initialisation, so the builders
// use nothing that another unit defines as a dynamically initialised object.

RPCHelpMan help()
{
    return RPCHelpMan{
        "help",
        "\nList all commands, or get help for a specified command.\n",
        {{"command", RPCArg::Type::STR, RPCArg::DefaultText{"all commands"}, "The command to get help on"}},
        {RPCResult{RPCResult::Type::STR, "", "The help text"}, RPCResult{RPCResult::Type::ANY_VALUE, "", ""}},
        RPCHelpExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& jsonRequest) -> UniValue {
            const std::string command = jsonRequest.params.size() > 0 ? jsonRequest.params[0].AsString() : std::string{};
            if (command == "dump_all_command_conversions") return g_rpc_table.ListArgTables(jsonRequest);
            return g_rpc_table.HelpText(command, jsonRequest);
        }};
}

RPCHelpMan stop()
{
    return RPCHelpMan{
        "stop",
        "\nRequest a graceful shutdown of Halmiret.",
        {{"wait", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE, "how long to wait in ms", RPCArgDisplayOptions{.hidden_in_help = true}}},
        RPCResult{RPCResult::Type::STR, "", "A string with the content '" + StopMessage() + "'"},
        RPCHelpExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& jsonRequest) -> UniValue {
            CHECK_NONFATAL((CHECK_NONFATAL(EnsureAnyNodeContext(jsonRequest.context).shutdown_request))());
            // The wait is read after the shutdown request, so a bad value (1.5) still stops the node.
            if (jsonRequest.params[0].IsNum()) SleepUninterrupted(StopWaitDuration(jsonRequest.params[0].getInt<int>()));
            return StopMessage();
        }};
}

RPCHelpMan uptime()
{
    return RPCHelpMan{
        "uptime",
        "\nReturns the total uptime of the server.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The number of seconds that the server has been running"},
        RPCHelpExamples{FormatCliHelpExample("uptime", "") + FormatRpcHelpExample("uptime", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(GetUptimeSeconds()).count());
        }};
}

RPCHelpMan getrpcinfo()
{
    return RPCHelpMan{
        "getrpcinfo",
        "\nReturns details of the RPC server.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::ARR, "active_commands", "All active commands",
                    {{RPCResult::Type::OBJ, "", "Information about an active command",
                      {{RPCResult::Type::STR, "method", "The name of the RPC command"},
                       {RPCResult::Type::NUM, "duration", "The running time in microseconds"}}}}},
                   {RPCResult::Type::STR, "logpath", "The complete file path to the debug log"}}},
        RPCHelpExamples{FormatCliHelpExample("getrpcinfo", "") + FormatRpcHelpExample("getrpcinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            LOCK(g_active_rpc_calls_mutex);
            const auto now = std::chrono::steady_clock::now();
            UniValue active{UniValue::VARR};
            for (const ActiveRpcCall& call : g_active_rpc_calls) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendField("method", call.method);
                entry.AppendField("duration", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - call.start).count()));
                active.Append(std::move(entry));
            }
            UniValue result{UniValue::VOBJ};
            result.AppendField("active_commands", std::move(active));
            result.AppendField("logpath", fs::PathToString(LoggerInstance().m_file_path));
            return result;
        }};
}

RPCHelpMan getrpcwhitelist()
{
    return RPCHelpMan{
        "getrpcwhitelist",
        "\nReturns whitelisted RPCs for the current user.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::OBJ_DYNAMIC_KEYS, "methods", "List of RPCs that the user is allowed to call",
                    {{RPCResult::Type::JSON_NULL, "rpc", "Key is name of RPC method, value is null"}}},
                   {RPCResult::Type::OBJ_DYNAMIC_KEYS, "wallets", "List of wallets that the user is allowed to access",
                    {{RPCResult::Type::JSON_NULL, "wallet_name", "Key is name of wallet, value is null"}}}}},
        RPCHelpExamples{FormatCliHelpExample("getrpcwhitelist", "") + FormatRpcHelpExample("getrpcwhitelist", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& jsonRequest) -> UniValue {
            UniValue methods{UniValue::VOBJ};
            for (const std::string& method : AllowedRpcMethods(jsonRequest.auth_user)) methods.AppendField(method, UniValue{});
            UniValue wallets{UniValue::VOBJ};
            std::string restriction;
            if (jsonRequest.GetWalletRestriction(restriction)) {
                if (restriction != "-") wallets.AppendField(restriction, UniValue{});
            }
            // An unrestricted caller is shown the loaded wallets once the node context carries a
            // wallet loader; until then there are none to show.
            UniValue result{UniValue::VOBJ};
            result.AppendField("methods", std::move(methods));
            result.AppendField("wallets", std::move(wallets));
            return result;
        }};
}

} // namespace

Mutex g_active_rpc_calls_mutex;
std::list<ActiveRpcCall> g_active_rpc_calls GUARDED_BY(g_active_rpc_calls_mutex);

// Defined before the table in this unit, so it is built first.
const std::array<CRPCCommand, 5> g_server_commands{{
    {"control", &getrpcinfo},
    {"control", &getrpcwhitelist},
    {"control", &help},
    {"control", &stop},
    {"control", &uptime},
}};

CRPCCommandTable g_rpc_table{g_server_commands};

CRPCCommandTable::CRPCCommandTable(std::span<const CRPCCommand> commands)
{
    for (const CRPCCommand& command : commands) appendCommand(command.name, &command);
}

std::chrono::microseconds StopWaitDuration(int wait_ms)
{
    if (wait_ms <= 0) return std::chrono::microseconds{0};
    return std::min<std::chrono::microseconds>(std::chrono::milliseconds{wait_ms}, MAX_STOP_WAIT);
}

void SetRpcAllowedMethodsSource(AllowedRpcMethodsFn source)
{
    g_allowed_methods_source = source;
}

CRPCCommand::CRPCCommand(std::string category, Builder builder)
    : CRPCCommand{std::move(category), builder().m_name,
                  [builder](const JSONRPCRequest& request, UniValue& result, bool) {
                      result = builder().HandleRequest(request);
                      return true;
                  },
                  builder().CollectArgNames(), reinterpret_cast<intptr_t>(builder)}
{
}

void CRPCCommandTable::appendCommand(const std::string& name, const CRPCCommand* command)
{
    CHECK_NONFATAL(!IsRPCRunning());
    m_commands[name].push_back(command);
}

bool CRPCCommandTable::removeCommand(const std::string& name, const CRPCCommand* command)
{
    const auto it = m_commands.find(name);
    if (it == m_commands.end()) return false;
    return std::erase(it->second, command) > 0;
}

std::vector<std::string> CRPCCommandTable::listCommands() const
{
    std::vector<std::string> names;
    names.reserve(m_commands.size());
    for (const auto& [name, _] : m_commands) names.push_back(name);
    return names;
}

UniValue CRPCCommandTable::execute(const JSONRPCRequest& request) const
{
    return ExecuteMethod(request.method, request);
}

UniValue CRPCCommandTable::ExecuteMethod(const std::string& method, const JSONRPCRequest& request) const
{
    {
        LOCK(g_warmup_mutex);
        if (fRPCInWarmup) throw MakeRpcErrorObject(RPC_IN_WARMUP, g_warmup_status);
    }

    const auto it = m_commands.find(method);
    if (it != m_commands.end()) {
        const std::vector<const CRPCCommand*>& handlers = it->second;
        UniValue result;
        for (size_t i = 0; i < handlers.size(); ++i) {
            if (ExecuteRpcCommand(*handlers[i], request, result, /*last_handler=*/i + 1 == handlers.size())) return result;
        }
    }
    throw MakeRpcErrorObject(RPC_METHOD_NOT_FOUND, "Method not found");
}

std::string CRPCCommandTable::HelpText(const std::string& command, const JSONRPCRequest& request) const
{
    std::vector<std::pair<std::string, const CRPCCommand*>> sorted;
    sorted.reserve(m_commands.size());
    for (const auto& [name, handlers] : m_commands) {
        // A name whose entries were all removed has nothing to describe.
        if (handlers.empty()) continue;
        sorted.emplace_back(handlers.front()->category + name, handlers.front());
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    JSONRPCRequest help_request = request;
    help_request.mode = JSONRPCRequest::HELP;
    help_request.params = UniValue{};

    std::string out;
    std::string category;
    std::set<intptr_t> shown;
    for (const auto& [_, entry] : sorted) {
        const std::string& method = entry->name;
        if (method != command && (!command.empty() || entry->category == "hidden")) continue;
        help_request.method = method;
        if (!shown.insert(entry->handler_id).second) continue;
        try {
            UniValue unused;
            entry->actor(help_request, unused, /*last_handler=*/true);
        } catch (const std::exception& e) {
            std::string help = e.what();
            if (command.empty()) {
                if (const size_t nl = help.find('\n'); nl != std::string::npos) help.resize(nl);
                if (entry->category != category) {
                    if (!category.empty()) out += "\n";
                    category = entry->category;
                    out += "== " + CapitalizeFirstLetter(category) + " ==\n";
                }
            }
            out += help + "\n";
        }
    }
    if (out.empty()) out = "help: unknown command: " + command + "\n";
    out.pop_back();
    return out;
}

UniValue CRPCCommandTable::ListArgTables(const JSONRPCRequest& request) const
{
    JSONRPCRequest table_request = request;
    table_request.mode = JSONRPCRequest::ARG_TABLE;

    UniValue rows{UniValue::VARR};
    for (const auto& [name, handlers] : m_commands) {
        UniValue result;
        for (size_t i = 0; i < handlers.size(); ++i) {
            if (ExecuteRpcCommand(*handlers[i], table_request, result, /*last_handler=*/i + 1 == handlers.size())) {
                // Entries not built on a description have no rows to give.
                if (result.IsArray()) {
                    for (const UniValue& row : result.Values()) rows.Append(row);
                }
                break;
            }
        }
    }
    return rows;
}

bool ExecuteRpcCommand(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result, bool last_handler)
{
    // The active-call record is gone before the conversion runs, so no failure leaves one behind.
    try {
        return RunActive(command, request, result, last_handler);
    } catch (const UniValue::type_error& e) {
        throw MakeRpcErrorObject(RPC_TYPE_ERROR, e.what());
    } catch (const std::exception& e) {
        throw MakeRpcErrorObject(RPC_MISC_ERROR, e.what());
    }
}

UniValue ExecuteJsonRpcRequest(const JSONRPCRequest& request, bool catch_errors)
{
    UniValue result;
    if (catch_errors) {
        try {
            result = g_rpc_table.execute(request);
        } catch (UniValue& e) {
            return MakeJsonRpcReplyObject(UniValue{}, std::move(e), request.id, request.json_version);
        } catch (const std::exception& e) {
            return MakeJsonRpcReplyObject(UniValue{}, MakeRpcErrorObject(RPC_MISC_ERROR, e.what()), request.id, request.json_version);
        }
    } else {
        result = g_rpc_table.execute(request);
    }
    return MakeJsonRpcReplyObject(std::move(result), UniValue{}, request.id, request.json_version);
}

void StartRPC()
{
    LogDebug(VLLog::RPC, "Starting RPC\n");
    g_rpc_running = true;
    // An interrupt that came first (a shutdown requested while start-up ran) stands.
    if (g_rpc_interrupted) g_rpc_running = false;
}

void InterruptRPC()
{
    std::call_once(g_interrupt_once, [] {
        LogDebug(VLLog::RPC, "Interrupting RPC\n");
        g_rpc_interrupted = true;
        g_rpc_running = false;
    });
}

void StopRPC()
{
    Assert(!g_rpc_running);
    std::call_once(g_stop_once, [] {
        LogDebug(VLLog::RPC, "Stopping RPC\n");
        ClearRpcTimers();
        DeleteAuthCookie();
        LogDebug(VLLog::RPC, "RPC stopped.\n");
    });
}

bool IsRPCRunning()
{
    return g_rpc_running;
}

void SetRPCWarmupText(const std::string& text)
{
    LOCK(g_warmup_mutex);
    g_warmup_status = text;
}

void SetRPCWarmupFinished()
{
    LOCK(g_warmup_mutex);
    Assert(fRPCInWarmup);
    fRPCInWarmup = false;
}

bool GetRPCWarmupState(std::string* text_out)
{
    LOCK(g_warmup_mutex);
    if (text_out) *text_out = g_warmup_status;
    return fRPCInWarmup;
}

void CheckRPCStillRunning()
{
    if (!IsRPCRunning()) throw MakeRpcErrorObject(RPC_SHUTTING_DOWN, "Shutting down");
}

bool DeprecatedRpcAllowed(const std::string& name)
{
    const std::vector<std::string> enabled = g_args.GetArgValues("-deprecatedrpc");
    return std::find(enabled.begin(), enabled.end(), name) != enabled.end();
}
