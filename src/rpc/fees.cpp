#include <common/messages.h>
#include <core_io.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <txmempool.h>
#include <util/amount.h>
#include <util/check.h>
#include <util/sync.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace {


RPCHelpExamples Examples(const std::string& method, const std::string& args)
{
    return RPCHelpExamples{FormatCliHelpExample(method, args) + FormatRpcHelpExample(method, args)};
}

/** A fee rate as coins per 1,000 virtual bytes. */
UniValue RateToJSON(const CFeeRate& rate) { return AmountToUniValue(rate.GetFeePerK()); }

/** A bucket range with its decayed counts at two decimals (halves away from zero). */
UniValue BucketToJSON(const BucketRange& bucket)
{
    const auto hundredths = [](double count) { return RealValue(std::round(count * 100) / 100); };
    UniValue result{UniValue::VOBJ};
    result.AppendField("startrange", RealValue(std::round(bucket.start)));
    result.AppendField("endrange", RealValue(std::round(bucket.end)));
    result.AppendField("withintarget", hundredths(bucket.withinTarget));
    result.AppendField("totalconfirmed", hundredths(bucket.totalConfirmed));
    result.AppendField("inmempool", hundredths(bucket.inMempool));
    result.AppendField("leftmempool", hundredths(bucket.leftMempool));
    return result;
}

std::vector<RPCResult> BucketDoc()
{
    return {
        {RPCResult::Type::NUM, "startrange", "start of feerate range"},
        {RPCResult::Type::NUM, "endrange", "end of feerate range"},
        {RPCResult::Type::NUM, "withintarget", "number of txs over history horizon in the feerate range that were confirmed within target"},
        {RPCResult::Type::NUM, "totalconfirmed", "number of txs over history horizon in the feerate range that were confirmed at any point"},
        {RPCResult::Type::NUM, "inmempool", "current number of txs in mempool in the feerate range unconfirmed for at least target blocks"},
        {RPCResult::Type::NUM, "leftmempool", "number of txs over history horizon in the feerate range that left mempool unconfirmed after target"},
    };
}

const RPCArg CONF_TARGET_ARG{"conf_target", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "Confirmation target in blocks (1 - 1008)"};

RPCHelpMan estimatesmartfee()
{
    return RPCHelpMan{
        "estimatesmartfee",
        "\nEstimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible and return the number of blocks\n"
        "for which the estimate is valid. Uses virtual transaction size as defined\n"
        "in BIP 141 (witness data is discounted).\n",
        {
            CONF_TARGET_ARG,
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"economical"},
             "The fee estimate mode.\n" + FeeModesHelpText("default mode will be used")},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "feerate", /*optional=*/true,
                       std::string{"estimate fee rate in "} + CURRENCY_UNIT + "/kvB (only present if no errors were encountered)"},
                      {RPCResult::Type::ARR, "errors", /*optional=*/true, "Errors encountered during processing (if there are any)",
                       {{RPCResult::Type::STR, "", "error"}}},
                      {RPCResult::Type::NUM, "blocks",
                       "block number where estimate was found\n"
                       "The request target will be clamped between 2 and the highest target\n"
                       "fee estimation is able to return based on how long it has been running.\n"
                       "An error is returned if not enough transactions and blocks\n"
                       "have been observed to make an estimate for any number of blocks."},
                  }},
        Examples("estimatesmartfee", "6"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const CBlockPolicyEstimator& estimator = EnsureAnyFeeEstimator(request.context);
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            const CTxMemPool& mempool = EnsureMempool(node);
            // Every block and pool event signalled so far must have reached the estimator.
            CHECK_NONFATAL(mempool.CopyOptions().signals)->SyncWithValidationInterfaceQueue();
            const unsigned int max_target = estimator.HighestTargetTracked(HORIZON_LONG);
            const unsigned int conf_target = ParseConfTarget(request.params[0], max_target);
            bool conservative = false;
            if (!request.params[1].IsNull()) {
                FeeEstimateMode mode;
                if (!ParseFeeEstimateMode(request.params[1].AsString(), mode)) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, InvalidEstimateModeMessage());
                }
                conservative = mode == FeeEstimateMode::CONSERVATIVE;
            }

            UniValue result{UniValue::VOBJ};
            SmartFeeDetails details;
            const CFeeRate rate = estimator.estimateSmartFee(static_cast<int>(conf_target), &details, conservative);
            if (rate != CFeeRate{0}) {
                const CTxMemPool::Options opts = mempool.CopyOptions();
                const CFeeRate floor = std::max(mempool.RollingMinFeeRate(opts.max_size_bytes), opts.min_relay_feerate);
                result.AppendField("feerate", RateToJSON(std::max(rate, floor)));
            } else {
                UniValue errors{UniValue::VARR};
                errors.Append("Insufficient data or no feerate found");
                result.AppendField("errors", std::move(errors));
            }
            result.AppendField("blocks", details.usedTarget);
            return result;
        }};
}

RPCHelpMan estimaterawfee()
{
    std::vector<RPCResult> horizon_doc{
        {RPCResult::Type::NUM, "feerate", /*optional=*/true, std::string{"estimate fee rate in "} + CURRENCY_UNIT + "/kvB"},
        {RPCResult::Type::NUM, "decay", "exponential decay (per block) for historical moving average of confirmation data"},
        {RPCResult::Type::NUM, "scale", "The resolution of confirmation targets at this time horizon"},
        {RPCResult::Type::OBJ, "pass", /*optional=*/true, "information about the lowest range of feerates to succeed in meeting the threshold", BucketDoc()},
        {RPCResult::Type::OBJ, "fail", /*optional=*/true, "information about the highest range of feerates to fail to meet the threshold",
         {{RPCResult::Type::ELLIPSIS, "", ""}}},
        {RPCResult::Type::ARR, "errors", /*optional=*/true, "Errors encountered during processing (if there are any)",
         {{RPCResult::Type::STR, "error", ""}}},
    };
    return RPCHelpMan{
        "estimaterawfee",
        "\nWARNING: This interface is unstable and may disappear or change!\n"
        "\nWARNING: This is an advanced API call that is tightly coupled to the specific\n"
        "implementation of fee estimation. The parameters it can be called with\n"
        "and the results it returns will change if the internal implementation changes.\n"
        "\nEstimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible. Uses virtual transaction size as\n"
        "defined in BIP 141 (witness data is discounted).\n",
        {
            CONF_TARGET_ARG,
            {"threshold", RPCArg::Type::NUM, RPCArg::Default{RealValue(0.95)},
             "The proportion of transactions in a given feerate range that must have been\n"
             "confirmed within conf_target in order to consider those feerates as high enough and proceed to check\n"
             "lower buckets."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "Results are returned for any horizon which tracks blocks up to the confirmation target",
                  {
                      {RPCResult::Type::OBJ, "short", /*optional=*/true, "estimate for short time horizon", std::move(horizon_doc)},
                      {RPCResult::Type::OBJ, "medium", /*optional=*/true, "estimate for medium time horizon", {{RPCResult::Type::ELLIPSIS, "", ""}}},
                      {RPCResult::Type::OBJ, "long", /*optional=*/true, "estimate for long time horizon", {{RPCResult::Type::ELLIPSIS, "", ""}}},
                  }},
        Examples("estimaterawfee", "6 0.9"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const CBlockPolicyEstimator& estimator = EnsureAnyFeeEstimator(request.context);
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            const unsigned int max_target = estimator.HighestTargetTracked(HORIZON_LONG);
            const unsigned int conf_target = ParseConfTarget(request.params[0], max_target);
            double threshold = 0.95;
            if (!request.params[1].IsNull()) threshold = request.params[1].AsDouble();
            // Written so that a NaN threshold is refused as well.
            if (!(threshold >= 0 && threshold <= 1)) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid threshold");

            UniValue result{UniValue::VOBJ};
            for (const FeeEstimateHorizon horizon : {HORIZON_SHORT, HORIZON_MEDIUM, HORIZON_LONG}) {
                if (conf_target > estimator.HighestTargetTracked(horizon)) continue;
                EstimationResult buckets;
                const CFeeRate rate = estimator.estimateRawFee(static_cast<int>(conf_target), threshold, horizon, &buckets);
                UniValue estimate{UniValue::VOBJ};
                if (rate != CFeeRate{0}) {
                    estimate.AppendField("feerate", RateToJSON(rate));
                    estimate.AppendField("decay", RealValue(buckets.decay));
                    estimate.AppendField("scale", static_cast<int>(buckets.scale));
                    estimate.AppendField("pass", BucketToJSON(buckets.pass));
                    // A fail range starting at -1 means every bucket passed.
                    if (buckets.fail.start != -1) estimate.AppendField("fail", BucketToJSON(buckets.fail));
                } else {
                    estimate.AppendField("decay", RealValue(buckets.decay));
                    estimate.AppendField("scale", static_cast<int>(buckets.scale));
                    estimate.AppendField("fail", BucketToJSON(buckets.fail));
                    UniValue errors{UniValue::VARR};
                    errors.Append("Insufficient data or no feerate found which meets threshold");
                    estimate.AppendField("errors", std::move(errors));
                }
                result.AppendField(StringForFeeEstimateHorizon(horizon), std::move(estimate));
            }
            return result;
        }};
}

RPCHelpMan savefeeestimates()
{
    return RPCHelpMan{"savefeeestimates",
                      "\nDumps the fee estimates to disk. It will fail until the previous dump is fully loaded.\n",
                      std::vector<RPCArg>{},
                      RPCResult{RPCResult::Type::JSON_NULL, "", ""},
                      Examples("savefeeestimates", ""),
                      [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
                          // Concurrent calls write the file one after the other; the lock guards the file, not
                          // a member.
                          static Mutex dump_mutex;
                          LOCK(dump_mutex);
                          const CBlockPolicyEstimator& estimator = EnsureAnyFeeEstimator(request.context);
                          if (!estimator.FlushFeeEstimates())
                              throw MakeRpcErrorObject(RPC_MISC_ERROR, "Unable to dump fee estimates to disk");
                          return UniValue{};
                      }};
}

} // namespace

void RegisterFeeRpcCommands(CRPCCommandTable& table)
{
    static const std::array<CRPCCommand, 3> commands{
        CRPCCommand{"util", &estimatesmartfee},
        CRPCCommand{"util", &savefeeestimates},
        CRPCCommand{"hidden", &estimaterawfee},
    };
    for (const CRPCCommand& c : commands) table.appendCommand(c.name, &c);
}
