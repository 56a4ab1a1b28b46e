// The fee and output-option readers of the spending commands. Each refusal is thrown before the
// command builds anything, so a refused option leaves no trace.

#include <wallet/rpc/spend_options.h>

#include <common/messages.h>
#include <interfaces/chain.h>
#include <kernel/tx_check.h>
#include <policy/feerate.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <util/check.h>
#include <util/string.h>
#include <util/tinyformat.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace wallet {
namespace {

[[noreturn]] void RefuseParameter(const std::string& message)
{
    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, message);
}

/** A mode argument that is given and names anything but "unset" (in any letter case). */
bool NamesEstimateMode(const UniValue& estimate_mode)
{
    return !estimate_mode.IsNull() && AsciiToLower(estimate_mode.AsString()) != "unset";
}

} // namespace

void SetCoinControlFeeOptions(const CWallet& wallet, CCoinControl& coin_control, const UniValue& conf_target,
                              const UniValue& estimate_mode, const UniValue& fee_rate, bool override_min_fee)
{
    if (!fee_rate.IsNull()) {
        if (!conf_target.IsNull()) {
            RefuseParameter("Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in "
                            "blocks for automatic fee estimation, or an explicit fee rate.");
        }
        if (NamesEstimateMode(estimate_mode)) RefuseParameter("Cannot specify both estimate_mode and fee_rate");
        // Per virtual byte with three decimals is the same count as per 1,000 virtual bytes.
        coin_control.m_fee_rate = CFeeRate{ParseAmountValue(fee_rate, /*decimals=*/3)};
        if (override_min_fee) coin_control.m_override_fee_rate = true;
        // An explicit rate is usually meant to be bumped later, unless the caller said otherwise.
        if (!coin_control.m_replaceable) coin_control.m_replaceable = true;
        return;
    }
    if (!estimate_mode.IsNull()) {
        FeeEstimateMode mode;
        if (!ParseFeeEstimateMode(estimate_mode.AsString(), mode)) RefuseParameter(InvalidEstimateModeMessage());
        coin_control.m_estimate_mode = mode;
    }
    if (!conf_target.IsNull()) {
        coin_control.m_conf_target = ParseConfTarget(conf_target, wallet.chain().maxEstimateTarget());
    }
}

void MergeFeeArgumentsIntoOptions(const UniValue& conf_target, const UniValue& estimate_mode, const UniValue& fee_rate,
                                  UniValue& options)
{
    size_t pos;
    if (!options.KeyIndex("conf_target", pos) && !options.KeyIndex("estimate_mode", pos)) {
        options.AppendField("conf_target", conf_target);
        options.AppendField("estimate_mode", estimate_mode);
    } else if (!conf_target.IsNull() || !estimate_mode.IsNull()) {
        RefuseParameter("Pass conf_target and estimate_mode either as arguments or in the options object, but not both");
    }
    if (!options.KeyIndex("fee_rate", pos)) {
        options.AppendField("fee_rate", fee_rate);
    } else if (!fee_rate.IsNull()) {
        RefuseParameter("Pass the fee_rate either as an argument, or in the options object, but not both");
    }
    const bool mode_given = NamesEstimateMode(options["estimate_mode"]);
    const bool target_given = !options["conf_target"].IsNull();
    if (target_given && !mode_given) RefuseParameter("Specify estimate_mode");
    if (!target_given && mode_given) RefuseParameter("estimate_mode should be passed with conf_target");
}

void MoveInputWeightsIntoOptions(const UniValue& inputs, UniValue& options)
{
    size_t pos;
    if (options.KeyIndex("input_weights", pos)) {
        RefuseParameter("Input weights should be specified in inputs rather than in options.");
    }
    if (inputs.empty()) return;
    UniValue weights{UniValue::VARR};
    for (const UniValue& input : inputs.Values()) {
        if (input.KeyIndex("weight", pos)) weights.Append(input);
    }
    options.AppendField("input_weights", std::move(weights));
}

void RejectCamelCaseOptions(const UniValue& options)
{
    static const std::array<std::pair<const char*, const char*>, 6> OBSOLETE{{
        {"feeRate", "Use fee_rate (token/vB) instead of feeRate"},
        {"changeAddress", "Use change_address instead of changeAddress"},
        {"changePosition", "Use change_position instead of changePosition"},
        {"includeWatching", "Use include_watching instead of includeWatching"},
        {"lockUnspents", "Use lock_unspents instead of lockUnspents"},
        {"subtractFeeFromOutputs", "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"},
    }};
    size_t pos;
    for (const auto& [key, message] : OBSOLETE) {
        if (options.KeyIndex(key, pos)) RefuseParameter(message);
    }
}

std::set<int> ParseSubtractFeeOutputs(const UniValue& instructions, const std::vector<std::string>& destinations)
{
    std::set<int> positions;
    if (instructions.IsNull()) return positions;
    for (const UniValue& instruction : instructions.Values()) {
        int pos;
        if (instruction.IsStr()) {
            const auto found = std::find(destinations.begin(), destinations.end(), instruction.GetValStr());
            if (found == destinations.end()) {
                RefuseParameter(tinyformat::format(
                    "Invalid parameter 'subtract fee from output', destination %s not found in tx outputs",
                    instruction.GetValStr()));
            }
            pos = static_cast<int>(found - destinations.begin());
        } else if (instruction.IsNum()) {
            pos = instruction.getInt<int32_t>();
        } else {
            RefuseParameter(tinyformat::format("Invalid parameter 'subtract fee from output', invalid value type: %s",
                                               UniValueTypeName(instruction.GetType())));
        }
        if (positions.contains(pos)) {
            RefuseParameter(tinyformat::format("Invalid parameter 'subtract fee from output', duplicated position: %d", pos));
        }
        if (pos < 0) {
            RefuseParameter(tinyformat::format("Invalid parameter 'subtract fee from output', negative position: %d", pos));
        }
        if (static_cast<size_t>(pos) >= destinations.size()) {
            RefuseParameter(tinyformat::format("Invalid parameter 'subtract fee from output', position too large: %d", pos));
        }
        positions.insert(pos);
    }
    return positions;
}

std::vector<CRecipient> MakeRecipients(const std::vector<std::pair<CTxDestination, CAmount>>& outputs,
                                       const std::set<int>& subtract)
{
    std::vector<CRecipient> recipients;
    recipients.reserve(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        recipients.push_back(CRecipient{outputs[i].first, outputs[i].second, subtract.contains(static_cast<int>(i))});
    }
    return recipients;
}

void RefuseOutputsTheNetworkRefuses(const std::vector<std::pair<CTxDestination, CAmount>>& outputs,
                                    const std::vector<std::string>& texts)
{
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (IsAcceptedOutputScript(ScriptForDestination(outputs[i].first))) continue;
        throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                 "Output kind not accepted by the network: " + (i < texts.size() ? texts[i] : std::string{}));
    }
}

} // namespace wallet
