#ifndef HALMIRET_WALLET_FEES_H
#define HALMIRET_WALLET_FEES_H

// The fee rates a wallet transaction pays, and the least fee a transaction of a given virtual
// size may carry.
//
// A rate combines the caller's coin control, the wallet's fee settings ("-paytxfee",
// "-txconfirmtarget", "-walletrbf", "-mintxfee", "-fallbackfee", "-discardfee") and what the node
// reports through the chain interface (relay and memory-pool minimums, fee estimates, the dust
// relay rate). A rate the wallet picks by itself is never below `MIN_WALLET_CHOSEN_FEERATE`, the
// first whole rate at or above the consensus minimum of one token per 12 virtual bytes; a rate
// the caller set is never raised to it. Fees for a size never fall below `ConsensusMinFee`.
//
// Every function only reads. The caller holds the wallet lock (or owns the wallet alone); the
// chain interface takes the node's locks inside each call. A wallet without a chain interface
// stops the process ("m_chain") as soon as one is needed.

#include <policy/feerate.h>
#include <util/amount.h>

#include <cstdint>

struct SmartFeeDetails;

namespace wallet {

class CCoinControl;
class CWallet;

/** 84 tokens per 1,000 vB: one token per 12 vB is 83.3, so 83 would pay less than that. */
inline constexpr CFeeRate MIN_WALLET_CHOSEN_FEERATE{84};

/** The larger of the node's minimum relay rate and the wallet's "-mintxfee" rate. */
CFeeRate RequiredFeeRate(const CWallet& wallet);

/** `RequiredFeeRate` applied to `bytes` virtual bytes. */
CAmount RequiredFee(const CWallet& wallet, uint32_t bytes);

/**
 * The rate of a new transaction: the coin control's rate (exactly, with `m_override_fee_rate`),
 * else "-paytxfee" when no confirmation target is asked for, else the node's estimate (the
 * fallback rate without one, then at least the memory-pool minimum); then at least
 * `RequiredFeeRate`, and at least `MIN_WALLET_CHOSEN_FEERATE` unless the caller set the rate.
 * 0 only when nothing could be estimated and the fallback is off. `fee_calc`, when given,
 * receives the estimator's details and the reason for the rate.
 */
CFeeRate MinimumTxFeeRate(const CWallet& wallet, const CCoinControl& coin_control, SmartFeeDetails* fee_calc);

/** The larger of `MinimumTxFeeRate`'s fee for `bytes` and `ConsensusMinFee(bytes)`. */
CAmount MinimumTxFee(const CWallet& wallet, uint32_t bytes, const CCoinControl& coin_control,
                     SmartFeeDetails* fee_calc);

/** The rate below which change is given to the fees: the estimate for the longest target capped
 *  by "-discardfee" ("-discardfee" alone without an estimate), never below the dust relay rate. */
CFeeRate DiscardFeeRate(const CWallet& wallet);

} // namespace wallet

#endif // HALMIRET_WALLET_FEES_H
