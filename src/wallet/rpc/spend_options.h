#ifndef HALMIRET_WALLET_RPC_SPEND_OPTIONS_H
#define HALMIRET_WALLET_RPC_SPEND_OPTIONS_H

// The readers that turn the fee choices and output options of the spending commands into what
// the transaction builder takes: the fee fields of a coin control, the recipients and the set
// of outputs that pay the fee, plus the checks that keep positional and options-object fee
// arguments from contradicting each other.
//
// Fee rates given by callers are in tokens per virtual byte with at most three decimals; the
// coin control holds them per 1,000 virtual bytes (1.5 becomes 1,500). A fourth decimal is
// refused, never rounded.
//
// Failure: each reader either completes or throws the JSON-RPC error object of its refusal
// (-8 for conflicts and bad option values, -3 for amounts; a JSON value of the wrong kind throws
// its type error). Nothing is written to the wallet; what a reader was filling belongs to the
// caller and is dropped with the failed call.
//
// Thread safety: SetCoinControlFeeOptions reads the fee estimator through the wallet's chain and
// is called with the wallet lock held; the others touch only the caller's values.

#include <json/univalue.h>
#include <script/addresstype.h>
#include <util/amount.h>
#include <wallet/recipient.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

class CCoinControl;
class CWallet;

/** Fills the fee members of `coin_control` from the conf_target, estimate_mode and fee_rate
 *  arguments (null when not given): an explicit rate excludes a target and any mode but
 *  "unset", and makes the transaction replaceable when that was still undecided. */
void SetCoinControlFeeOptions(const CWallet& wallet, CCoinControl& coin_control, const UniValue& conf_target,
                              const UniValue& estimate_mode, const UniValue& fee_rate, bool override_min_fee);

/** Moves the positional fee arguments into `options`, refusing the same choice made both ways,
 *  a target without an explicit mode and a mode without a target ("unset" counts as none). */
void MergeFeeArgumentsIntoOptions(const UniValue& conf_target, const UniValue& estimate_mode, const UniValue& fee_rate,
                                  UniValue& options);

/** Copies the inputs that carry a "weight" into options "input_weights" (set, possibly empty,
 *  whenever there is an input); the key given directly in options is refused. */
void MoveInputWeightsIntoOptions(const UniValue& inputs, UniValue& options);

/** Refuses the first of the obsolete camel-case option names present. */
void RejectCamelCaseOptions(const UniValue& options);

/** The output positions named by `instructions` (null: none), each an index into
 *  `destinations` or one of its texts; a repeat (by either form), a negative position or one past
 *  the outputs is refused, the repeat first. */
std::set<int> ParseSubtractFeeOutputs(const UniValue& instructions, const std::vector<std::string>& destinations);

/** One recipient per output, in order, paying the fee exactly at the positions in `subtract`. */
std::vector<CRecipient> MakeRecipients(const std::vector<std::pair<CTxDestination, CAmount>>& outputs,
                                       const std::set<int>& subtract);

/** Refuses, with -5 "Output kind not accepted by the network: " and its text, the first output
 *  whose script the network's output rule refuses (key hash, script hash, witness script hash,
 *  data). `texts[i]` names `outputs[i]` as the caller wrote it. For commands that commit: a
 *  transaction the network refuses would leave its coins spent in the wallet. */
void RefuseOutputsTheNetworkRefuses(const std::vector<std::pair<CTxDestination, CAmount>>& outputs,
                                    const std::vector<std::string>& texts);

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_SPEND_OPTIONS_H
