#include <json/univalue.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;

// A description of the size of a typical chain or wallet command: positional arguments with
// defaults, an options object, and a nested result with a dozen members. One function for every
// command, called with the command's number: stamping the whole description out per command as a
// template made this file take minutes to compile.
RPCHelpMan SyntheticCommand(int n)
{
    return RPCHelpMan{
        "command" + std::to_string(n),
        "\nDoes thing number " + std::to_string(n) + ".\nA second line of description that continues it.\n",
        {
            {"blockhash", Type::STR_HEX, RPCArg::Presence::REQUIRED, "The block hash"},
            {"verbosity|verbose", Type::NUM, RPCArg::Default{1}, "0 for hex, 1 for an object, 2 for an object with details"},
            {"inputs", Type::ARR, RPCArg::Presence::OMITTABLE, "The inputs",
             {{"", Type::OBJ, RPCArg::Presence::OMITTABLE, "",
               {{"txid", Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                {"vout", Type::NUM, RPCArg::Presence::REQUIRED, "The output number"}}}}},
            {"options", Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             {{"conf_target", Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks"},
              {"estimate_mode", Type::STR, RPCArg::Default{"unset"}, "The fee estimate mode"},
              {"replaceable", Type::BOOL, RPCArg::Default{true}, "Allow replacement"}}},
        },
        {
            RPCResult{"for verbosity = 0", RType::STR_HEX, "", "The serialized data", {}},
            RPCResult{"for verbosity = 1", RType::OBJ, "", "",
                      {
                          {RType::STR_HEX, "hash", "the block hash"},
                          {RType::NUM, "confirmations", "the number of confirmations"},
                          {RType::NUM, "height", "the height"},
                          {RType::NUM, "version", "the version"},
                          {RType::STR_HEX, "merkleroot", "the merkle root"},
                          {RType::NUM_TIMESTAMP, "time", "the block time"},
                          {RType::NUM, "nonce", "the nonce"},
                          {RType::STR_HEX, "bits", "the target bits"},
                          {RType::NUM, "difficulty", "the difficulty"},
                          {RType::ARR, "tx", "the transaction ids", {{RType::STR_HEX, "", "a transaction id"}}},
                          {RType::OBJ_DYNAMIC_KEYS, "fees", "fee per kind", {{RType::AMOUNT, "kind", "the fee"}}},
                          {RType::STR_HEX, "previousblockhash", /*optional=*/true, "the previous block"},
                      }},
        },
        RPCHelpExamples{"> cli command" + std::to_string(n) + " \"hash\"\n"},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return UniValue{}; }};
}

// A table entry takes a function without arguments, and each command needs its own: a one-line
// forwarder per number.
template <int N>
RPCHelpMan SyntheticBuilder()
{
    return SyntheticCommand(N);
}

template <int... Ns>
std::vector<CRPCCommand> MakeCommands(std::integer_sequence<int, Ns...>)
{
    const char* const categories[] = {"blockchain", "mining", "network", "rawtransactions", "util", "wallet"};
    return {CRPCCommand{categories[Ns % 6], &SyntheticBuilder<Ns>}...};
}

// About as many commands as the node registers.
const std::vector<CRPCCommand>& SyntheticCommands()
{
    static const std::vector<CRPCCommand> commands = MakeCommands(std::make_integer_sequence<int, 200>{});
    return commands;
}

void HelpAll(benchmark::State& state)
{
    CRPCCommandTable table;
    for (const CRPCCommand& command : SyntheticCommands()) table.appendCommand(command.name, &command);
    JSONRPCRequest request;
    request.method = "help";
    for (auto _ : state) {
        std::string listing = table.HelpText("", request);
        benchmark::DoNotOptimize(listing);
    }
}

RPCHelpMan uptime_standin()
{
    return RPCHelpMan{"uptime", "\nReturns the total uptime of the server.\n", {},
                      RPCResult{RType::NUM, "", "The number of seconds that the server has been running"}, RPCHelpExamples{""},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
                          return std::chrono::duration_cast<std::chrono::seconds>(GetUptimeSeconds()).count();
                      }};
}

// The server's own uptime command when the binary registers it; a description of the same shape
// otherwise, so the figure measures the dispatch path either way.
void EnsureUptimeRegistered()
{
    static const CRPCCommand standin{"control", &uptime_standin};
    const std::vector<std::string> names = g_rpc_table.listCommands();
    if (std::find(names.begin(), names.end(), "uptime") == names.end()) g_rpc_table.appendCommand("uptime", &standin);
    if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
}

// One call from body text to reply text: parse, the request record, dispatch (description built,
// arguments checked, handler run, active-call record kept) and the reply.
void DispatchUptime(benchmark::State& state)
{
    EnsureUptimeRegistered();
    const std::string body = R"({"jsonrpc":"2.0","method":"uptime","params":[],"id":1})";
    for (auto _ : state) {
        UniValue value;
        value.Parse(body);
        JSONRPCRequest request;
        request.parse(value);
        std::string reply = ExecuteJsonRpcRequest(request, /*catch_errors=*/true).Serialize();
        benchmark::DoNotOptimize(reply);
    }
}

} // namespace

BENCHMARK(HelpAll)->Name("RPCHelpMan/help_all")->Unit(benchmark::kMillisecond);
BENCHMARK(DispatchUptime)->Name("RPCDispatch/uptime")->Unit(benchmark::kMicrosecond);
