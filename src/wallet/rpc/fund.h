#ifndef HALMIRET_WALLET_RPC_FUND_H
#define HALMIRET_WALLET_RPC_FUND_H

// Funding a caller's transaction from the wallet over RPC: the funding step that fundrawtransaction,
// walletcreatefundedpsbt and send share, the argument descriptions they have in common, and the
// first two commands.
//
// The funding step reads one options object (or its older bool form) strictly against a fixed
// table of 29 keys, turns every option into a coin-control setting, adds the caller's solving
// data and input weights, and then hands over to the wallet's own funding, which selects the
// inputs and the change. Options and their camelCase aliases may come together: the lower-case
// name wins. Nothing is written to the wallet; "lock_unspents" locks the chosen coins in memory.
//
// Failure: every refusal is a thrown JSON-RPC error object, raised before the wallet's funding
// runs except the -4 that carries that funding's own message. A key present with the value null
// counts as present and fails with the JSON layer's type error when read, except
// include_watching and the three fee choices, which treat null as absent.
//
// Thread safety: FundTransaction takes no lock itself; the wait for chain notifications and the
// wallet's funding take the wallet lock as they need it, so its caller must not hold it.
// FundTransactionSynced and FundTransactionAndFinish do not wait and may run under the
// (recursive) wallet lock.

#include <json/univalue.h>
#include <rpc/util.h>
#include <wallet/recipient.h>
#include <wallet/spend.h>

#include <functional>
#include <optional>
#include <vector>

struct CMutableTransaction;

namespace wallet {

class CCoinControl;
class CWallet;

/** The smallest weight of a signed input: an empty one (36-byte outpoint, empty signature
 *  script, sequence) counted four times, plus the byte of an empty witness stack. */
inline constexpr int64_t MIN_INPUT_WEIGHT{165};

/** The conf_target, estimate_mode and fee_rate descriptions the spending commands share. */
RPCArg ConfTargetArg(RPCArgDisplayOptions opts = {});
RPCArg EstimateModeArg(RPCArgDisplayOptions opts = {});
RPCArg FeeRateArg();

/** The include_unsafe and max_tx_weight options of the funding commands and send. */
RPCArg IncludeUnsafeArg();
RPCArg MaxTxWeightArg();

/** The two forms of an output entry: an address with its amount, or "data" with hex. */
std::vector<RPCArg> OutputListArgs();

/** conf_target, estimate_mode (both also positional), replaceable and solving_data: the options
 *  every funding command lists after its own. */
std::vector<RPCArg> FundingOptionArgs();

/** What an options object decides beside the coin control: where the change output goes (none:
 *  a random place) and whether the chosen coins are locked in memory. */
struct FundingChoices {
    std::optional<unsigned int> change_position;
    bool lock_unspents{false};
};

/** Reads `options` (null, a bool, or an options object) for a transaction of `recipient_count`
 *  outputs into `coin_control`, as FundTransaction does before it funds: every refusal is thrown
 *  here, none is left for the funding but its own. Reads the fee estimator's bound through the
 *  wallet's chain; takes no lock. */
FundingChoices ReadFundingOptions(const CWallet& wallet, const UniValue& options, size_t recipient_count,
                                  CCoinControl& coin_control, bool override_min_fee);

/**
 * Funds `tx` (the caller's inputs, version and lock time; no outputs) to pay `recipients` under
 * `options` (null, a bool that only sets watch-only selection, or an options object), writing
 * the settings into `coin_control` and funding with a copy of it. An explicit "feeRate" always
 * sets the fee-rate override; "fee_rate" sets it when `override_min_fee`. Returns the funded,
 * unsigned transaction; throws the refusal otherwise (-4 with the wallet's message when the
 * funding itself fails).
 */
CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                         const std::vector<CRecipient>& recipients, const UniValue& options,
                                         CCoinControl& coin_control, bool override_min_fee);

/** FundTransaction without its wait for the chain notifications, for a caller that waited
 *  itself and then holds the wallet lock from the funding to a commit (the wait must not run
 *  under that lock: the notification thread needs it). */
CreatedTransactionResult FundTransactionSynced(CWallet& wallet, const CMutableTransaction& tx,
                                               const std::vector<CRecipient>& recipients, const UniValue& options,
                                               CCoinControl& coin_control, bool override_min_fee);

/** FundTransactionSynced, then `finish` on what it funded, whose answer is returned; the wallet
 *  lock (recursive) is held throughout, so no other call takes the coins in between. When `finish`
 *  throws, the coins this funding locked for "lock_unspents" are unlocked before the error goes
 *  on; coins locked before the call stay locked. A call refused after its funding thus leaves
 *  the locks as it found them. */
UniValue FundTransactionAndFinish(CWallet& wallet, const CMutableTransaction& tx,
                                  const std::vector<CRecipient>& recipients, const UniValue& options,
                                  CCoinControl& coin_control, bool override_min_fee,
                                  const std::function<UniValue(const CreatedTransactionResult&)>& finish);

RPCHelpMan fundrawtransaction();
RPCHelpMan walletcreatefundedpsbt();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_FUND_H
