#ifndef HALMIRET_KERNEL_TX_VERIFY_H
#define HALMIRET_KERNEL_TX_VERIFY_H

// Transaction rules that need context: lock-time finality (BIP 113 cut-off chosen by callers),
// relative lock times (BIP 68) against a block-index chain, signature-operation counts and costs,
// and the check of a transaction's inputs against the coins it spends.
//
// Nothing here keeps state or takes locks; the coin view and block-index entries read must not
// change meanwhile. The coin functions are templates over the view so that any cache offering
//   bool HasAllInputs(const CTransaction&) const
//   const Coin& CoinAt(const COutPoint&) const   (Coin: out, nHeight, IsCoinBase(), IsSpent())
// can be used. A rule broken by the data fills the TxValidationState and returns false; the
// internal assertions (coins present for every input, a block with a predecessor, one previous
// height per input) are the callers' guarantees and end the process when broken.

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <kernel/tx_check.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/verify_flags.h>
#include <util/check.h>
#include <util/moneystr.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

class CBlockIndex;

static constexpr int COINBASE_MATURITY = 100;
static constexpr int64_t WITNESS_SCALE_FACTOR = 4;
/** Bit 0 of the lock-time flags: apply BIP 68 sequence locks. */
static constexpr int LOCKTIME_VERIFY_SEQUENCE = 1 << 0;

/** Last height and last time at which the transaction is still invalid; -1 means no constraint. */
using SequenceLockPair = std::pair<int32_t, int64_t>;

enum class CheckTxInputsRules : uint32_t {
    None = 0,
    /** Also apply CheckTxOutputScripts. */
    OutputScripts = 1 << 0,
};

bool IsTxFinal(const CTransaction& tx, int32_t block_height, int64_t block_time);

/** BIP 68 lock points. Inputs with the disable bit get previous height 0. Sums are computed in 64
 *  bits and clamped, so heights near the 32-bit limit cannot overflow; a time lock on a coin whose
 *  height lies beyond `block`'s chain gives a minimum time of INT64_MAX (never satisfied). */
SequenceLockPair CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int32_t>& prev_heights,
                                        const CBlockIndex& block);
bool EvaluateSequenceLocks(const CBlockIndex& block, SequenceLockPair lock_pair);
bool TxSequenceLocksSatisfied(const CTransaction& tx, int flags, std::vector<int32_t>& prev_heights,
                              const CBlockIndex& block);

/** Median of the times of `block` and up to 10 predecessors. */
int64_t MedianTimePastOf(const CBlockIndex& block);

/** Inexact CountSigOps over every scriptSig and scriptPubKey. */
uint32_t CountLegacySigOps(const CTransaction& tx);

template <typename View>
uint32_t GetP2SHSigOpCount(const CTransaction& tx, const View& view)
{
    if (tx.IsCoinBase() || tx.vin.empty()) return 0;
    uint32_t count = 0;
    for (const CTxIn& in : tx.vin) {
        const auto& coin = view.CoinAt(in.prevout);
        Assert(!coin.IsSpent());
        if (coin.out.scriptPubKey.IsP2SHScript()) count += coin.out.scriptPubKey.CountP2SHSigOps(in.scriptSig);
    }
    return count;
}

/** Legacy, P2SH (with SCRIPT_VERIFY_P2SH) and witness sigops, scaled; the witness sum saturates
 *  at INT64_MAX instead of wrapping. */
template <typename View>
int64_t GetTransactionSigOpCost(const CTransaction& tx, const View& view, uint32_t flags)
{
    constexpr int64_t MAX_COST = std::numeric_limits<int64_t>::max();
    int64_t cost = int64_t{CountLegacySigOps(tx)} * WITNESS_SCALE_FACTOR;
    if (tx.IsCoinBase()) return cost;
    if (flags & SCRIPT_VERIFY_P2SH) cost += int64_t{GetP2SHSigOpCount(tx, view)} * WITNESS_SCALE_FACTOR;
    for (const CTxIn& in : tx.vin) {
        const auto& coin = view.CoinAt(in.prevout);
        Assert(!coin.IsSpent());
        const int64_t n = static_cast<int64_t>(
            CountWitnessSigOps(in.scriptSig, coin.out.scriptPubKey, &in.scriptWitness, flags));
        if (n < 0 || n > MAX_COST - cost) return MAX_COST;
        cost += n;
    }
    return cost;
}

namespace Consensus {

/** The fee is written only on success. A coinbase is refused as having missing inputs: its null
 *  outpoint has no coin, and refusing is safer than the spent-coin assertion. */
template <typename View>
[[nodiscard]] bool CheckTxInputs(const CTransaction& tx, TxValidationState& state, const View& view,
                                 int32_t spend_height, CAmount& fee, CheckTxInputsRules rules)
{
    if (tx.IsCoinBase() || !view.HasAllInputs(tx)) {
        return state.Invalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent",
                             "CheckTxInputs: inputs missing/spent");
    }
    if ((static_cast<uint32_t>(rules) & static_cast<uint32_t>(CheckTxInputsRules::OutputScripts)) &&
        !CheckTxOutputScripts(tx, state)) {
        return false;
    }

    CAmount value_in = 0;
    for (const CTxIn& in : tx.vin) {
        const auto& coin = view.CoinAt(in.prevout);
        Assert(!coin.IsSpent());
        // 64-bit depth: a coin height near the 31-bit limit must not overflow the subtraction.
        const int64_t depth = int64_t{spend_height} - int64_t{coin.nHeight};
        if (coin.IsCoinBase() && depth < COINBASE_MATURITY) {
            return state.Invalid(TxValidationResult::TX_PREMATURE_SPEND, "bad-txns-premature-spend-of-coinbase",
                                 "tried to spend coinbase at depth " + std::to_string(depth));
        }
        // Range before adding keeps the sum below 2 * MAX_MONEY: no overflow.
        if (!MoneyRange(coin.out.nValue) || !MoneyRange(value_in + coin.out.nValue)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange");
        }
        value_in += coin.out.nValue;
    }

    // Callers ran CheckTxStructure, so the outputs are in range and GetValueOut does not throw.
    const CAmount value_out = tx.GetValueOut();
    if (value_in < value_out) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout",
                             "value in (" + FormatCoinAmount(value_in) + ") < value out (" +
                                 FormatCoinAmount(value_out) + ")");
    }
    const CAmount tx_fee = value_in - value_out;
    if (!MoneyRange(tx_fee)) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-fee-outofrange");
    fee = tx_fee;
    return true;
}

} // namespace Consensus

#endif // HALMIRET_KERNEL_TX_VERIFY_H
