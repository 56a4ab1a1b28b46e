// getmempoolstats: the memory pool's recorded time series, for charts outside the node.

#include <rpc/register.h>

#include <node/mempool_stats.h>
#include <rpc/server.h>
#include <rpc/util.h>

#include <array>

namespace {

// Takes no arguments and returns what the recorder holds. A sample is an array of four numbers
// that a client reads by position: time, transaction count, memory use, minimum fee. A change of
// shape in MempoolStatsToJSON has to be repeated in this description, or a node run with
// -rpcdoccheck refuses the reply.
RPCHelpMan getmempoolstats()
{
    return RPCHelpMan{
        "getmempoolstats",
        "\nReturns the collected mempool statistics (non-linear non-interpolated samples).\n",
        std::vector<RPCArg>{},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM_TIMESTAMP, "time_from", "Timestamp, first sample"},
                      {RPCResult::Type::NUM_TIMESTAMP, "time_to", "Timestamp, last sample"},
                      {RPCResult::Type::ARR, "samples", "",
                       {{RPCResult::Type::ARR_FIXED_LENGTH, "", "",
                         {
                             {RPCResult::Type::NUM, "", "Sample time in seconds (relative to other sample times only)"},
                             {RPCResult::Type::NUM, "", "Number of transactions in the memory pool"},
                             {RPCResult::Type::NUM, "", "Memory usage by memory pool"},
                             {RPCResult::Type::NUM, "", "Minimum fee per kB"},
                         }}}},
                  }},
        RPCHelpExamples{FormatCliHelpExample("getmempoolstats", "") + FormatRpcHelpExample("getmempoolstats", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            // The recorder comes from Instance and not from the request's context, so the request
            // itself has no influence on the reply.
            return MempoolStatsToJSON(MempoolStatsRecorder::Instance());
        }};
}

} // namespace

void RegisterStatsRPCCommands(CRPCCommandTable& table)
{
    // The table is given the address of each entry, so the array has to outlive this function;
    // static storage sees to that.
    static const std::array<CRPCCommand, 1> commands{
        CRPCCommand{"stats", &getmempoolstats},
    };
    for (const CRPCCommand& c : commands) table.appendCommand(c.name, &c);
}
