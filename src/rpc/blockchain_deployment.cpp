/*
 * Builds the getdeploymentinfo reply, which tells for one block, the chain tip by default, how far
 * each reported consensus change has come. The handler picks the block under cs_main and lets two
 * helpers append entries to one shared object: first the buried deployments from a fixed table,
 * then the version-bits ones in id order. Both helpers judge "active" for the block after the
 * queried one, and both leave out a deployment that its parameters switch off. The handler then
 * adds one entry with fixed contents itself.
 */
#include <rpc/blockchain_commands.h>

#include <consensus/deployments.h>
#include <consensus/params.h>
#include <kernel/chain.h>
#include <kernel/versionbits.h>
#include <node/blockstorage.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <util/check.h>
#include <util/sync.h>
#include <validation.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// Stands for "no such height" in the parameters read here: a buried deployment with this height is
// left out, and an activation limit or duration with this value is not printed.
constexpr int32_t NO_HEIGHT{std::numeric_limits<int32_t>::max()};

/** The buried deployments in the order they are reported. */
constexpr Consensus::BuriedDeployment REPORTED_BURIED[]{
    Consensus::BURIED_BIP34, Consensus::BURIED_BIP66, Consensus::BURIED_BIP65, Consensus::BURIED_CSV, Consensus::BURIED_SEGWIT,
};

// A buried deployment has no signalling state, so comparing heights settles the answer. With a
// deployment height of 500, block 499 gives next_height 500 and reports active, while block 498
// does not. A null block counts as an empty chain, whose next height is 0.
void PushBuried(UniValue& deployments, const CBlockIndex* block, const Consensus::Params& params, Consensus::BuriedDeployment dep)
{
    const int32_t height = params.DeploymentHeight(dep);
    if (height == NO_HEIGHT) return;
    // Widened before the addition, so that even the largest nHeight cannot overflow.
    const int64_t next_height = block ? int64_t{block->nHeight} + 1 : 0;
    UniValue entry{UniValue::VOBJ};
    entry.AppendField("type", "buried");
    entry.AppendField("active", next_height >= height);
    entry.AppendField("height", height);
    deployments.AppendField(std::string{DeploymentName(dep)}, std::move(entry));
}

void PushVersionBits(UniValue& deployments, const CBlockIndex* block, const ChainstateManager& chainman,
                     Consensus::VersionBitsDeploymentId id)
{
    const Consensus::Params& params = chainman.GetConsensus();
    const Consensus::VersionBitsDeployment& dep = params.vVersionBitsDeployments[id];
    // The null test also guards the reads of pprev and nHeight further down.
    if (dep.nStartTime == Consensus::VersionBitsDeployment::NEVER_ACTIVE_START || !block) return;

    VersionBitsCache& cache = chainman.m_versionbitscache;
    // The state that governs a block follows from its ancestors, so `next`, for the block after
    // this one, is asked with `block`, and `current`, for this block itself, with its parent.
    // Swapping the two would shift the report by one block.
    const ThresholdState next = cache.DeploymentState(block, params, id);
    const ThresholdState current = cache.DeploymentState(block->pprev, params, id);
    const bool signalling = current == ThresholdState::STARTED || current == ThresholdState::LOCKED_IN;

    UniValue bip9{UniValue::VOBJ};
    // The bit matters only while blocks signal with it, so the field is absent in other states.
    if (signalling) bip9.AppendField("bit", dep.bit);
    bip9.AppendField("start_time", dep.nStartTime);
    bip9.AppendField("timeout", dep.nTimeout);
    bip9.AppendField("min_activation_height", dep.min_activation_height);
    if (dep.max_activation_height != NO_HEIGHT) bip9.AppendField("max_activation_height", dep.max_activation_height);
    bip9.AppendField("status", std::string{ThresholdStateName(current)});
    bip9.AppendField("since", cache.DeploymentStateSince(block->pprev, params, id));
    bip9.AppendField("status_next", std::string{ThresholdStateName(next)});
    if (signalling) {
        std::vector<bool> signals;
        const ThresholdStats stats = VersionBitsCache::SignalStats(block, params, id, &signals);
        UniValue statistics{UniValue::VOBJ};
        statistics.AppendField("period", stats.period);
        // `elapsed` includes this block: at height 2020 with 5 blocks elapsed, the period began at
        // 2020 - 5 + 1 = 2016.
        statistics.AppendField("period_start", block->nHeight - stats.elapsed + 1);
        statistics.AppendField("elapsed", stats.elapsed);
        statistics.AppendField("count", stats.count);
        // After lock-in the count no longer decides anything, so neither the threshold nor the
        // chance of reaching it is reported.
        if (current != ThresholdState::LOCKED_IN) {
            // A deployment's own threshold wins when it is at least 1; otherwise the network-wide
            // one applies.
            const int64_t threshold = dep.threshold >= 1 ? dep.threshold : int64_t{params.nSignalThreshold};
            statistics.AppendField("threshold", threshold);
            // True while the blocks that failed to signal still fit in the number that may fail.
            // With period 144 and threshold 108, 36 may fail: 50 elapsed with 14 signalling is
            // exactly 36 and still possible, with 10 signalling it is 40 and not.
            statistics.AppendField("possible", int64_t{stats.period} - threshold >= int64_t{stats.elapsed} - stats.count);
        }
        bip9.AppendField("statistics", std::move(statistics));
        std::string marks;
        marks.reserve(signals.size());
        for (const bool signalled : signals) marks.push_back(signalled ? '#' : '-');
        bip9.AppendField("signalling", std::move(marks));
    }

    UniValue entry{UniValue::VOBJ};
    entry.AppendField("type", "bip9");
    const bool active = next == ThresholdState::ACTIVE;
    if (active) {
        // Asked with `block`, not its parent, to agree with `next`. The end height is inclusive:
        // active since 1000 for 200 blocks gives 1199.
        const int since = cache.DeploymentStateSince(block, params, id);
        entry.AppendField("height", since);
        if (dep.active_duration != NO_HEIGHT) entry.AppendField("height_end", int64_t{since} + dep.active_duration - 1);
    }
    entry.AppendField("active", active);
    entry.AppendField("bip9", std::move(bip9));
    deployments.AppendField(std::string{VersionBitsDeploymentNames[id].name}, std::move(entry));
}

} // namespace

RPCHelpMan getdeploymentinfo()
{
    return RPCHelpMan{
        "getdeploymentinfo",
        "Returns an object containing various state info regarding deployments of consensus changes.",
        {{"blockhash", RPCArg::Type::STR_HEX, RPCArg::DefaultText{"hash of current chain tip"}, "The block hash at which to query deployment state"}},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "hash", "requested block hash (or tip)"},
                      {RPCResult::Type::NUM, "height", "requested block height (or tip)"},
                      {RPCResult::Type::OBJ_DYNAMIC_KEYS, "deployments", "",
                       {{RPCResult::Type::OBJ, "xxxx", "name of the deployment", DEPLOYMENT_RESULT_FIELDS}}},
                  }},
        RPCHelpExamples{FormatCliHelpExample("getdeploymentinfo", "") + FormatRpcHelpExample("getdeploymentinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // Held until the reply is built, so that the tip, the block index and the deployment
            // states belong to one view of the chain.
            LOCK(::cs_main);
            const CBlockIndex* block;
            if (!request.params[0].IsNull()) {
                block = chainman.m_blockman.LookupBlockIndex(ParseHashArg(request.params[0], "blockhash"));
                if (!block) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            } else {
                // A missing tip raises an error here, so the helpers and the result below can rely
                // on a non-null block.
                block = CHECK_NONFATAL(chainman.ActiveChain().Tip());
            }
            const Consensus::Params& params = chainman.GetConsensus();
            UniValue deployments{UniValue::VOBJ};
            for (const Consensus::BuriedDeployment dep : REPORTED_BURIED) PushBuried(deployments, block, params, dep);
            for (int id = 0; id < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++id) {
                PushVersionBits(deployments, block, chainman, static_cast<Consensus::VersionBitsDeploymentId>(id));
            }
            UniValue flag_day{UniValue::VOBJ};
            flag_day.AppendField("type", "flagday");
            flag_day.AppendField("active", true);
            deployments.AppendField("reduced_data", std::move(flag_day));

            UniValue result{UniValue::VOBJ};
            result.AppendField("hash", block->GetBlockHash().GetHex());
            result.AppendField("height", block->nHeight);
            result.AppendField("deployments", std::move(deployments));
            return result;
        }};
}
