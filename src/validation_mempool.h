#ifndef HALMIRET_VALIDATION_MEMPOOL_H
#define HALMIRET_VALIDATION_MEMPOOL_H

// Memory-pool acceptance: how a transaction, or a package of a child with its unconfirmed
// parents, enters the pool of a chain state, and the pool's expiry-and-trim routine that follows
// every acceptance.
//
// Acceptance judges a transaction as if it were in the block after the tip. Every refusal is a
// value: a MempoolAcceptResult of kind REJECTED whose TxValidationState holds a result class and
// a reject reason; nothing is thrown for a bad transaction (only weight sums that overflow 64 bits
// throw the size failure, which no relayable transaction reaches). Nothing is written to the pool
// until every check has passed, so a refused transaction or a failed package leaves the pool as it
// was; the coins a refusal pulled into the chain state's coin cache are dropped again.
//
// Locking: callers hold cs_main (AcceptToMemoryPool takes it itself); acceptance takes the
// pool's recursive lock `cs` for the whole of its checks and its commit. Additions are announced
// on the pool's notification hub after the commit.

#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <txmempool.h>
#include <util/amount.h>

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <vector>

class CCoinsViewCache;
class Chainstate;

/** The outcome of offering one transaction to the pool. */
struct MempoolAcceptResult {
    enum class ResultType {
        //! Entered the pool (or would have, in test mode).
        ACCEPTED,
        //! Refused: m_state says why.
        REJECTED,
        //! The very same transaction is already in the pool.
        MEMPOOL_ENTRY,
        //! A transaction with the same txid and another witness is in the pool.
        OTHER_WITNESS,
    };
    ResultType m_result_type;
    TxValidationState m_state;
    //! Pool transactions the acceptance removed.
    std::list<CTransactionRef> m_replaced;
    std::optional<int64_t> m_vsize;
    std::optional<CAmount> m_base_fee;
    //! The fee rate the decision used: the transaction's own, or its package's.
    std::optional<CFeeRate> m_effective_feerate;
    //! The transactions whose fees and sizes make up m_effective_feerate.
    std::optional<std::vector<Wtxid>> m_feerate_wtxids;
    //! For OTHER_WITNESS: the wtxid in the pool.
    std::optional<Wtxid> m_other_wtxid;

    static MempoolAcceptResult Success(std::list<CTransactionRef>&& replaced, int64_t vsize, CAmount fee,
                                       CFeeRate effective_feerate, std::vector<Wtxid> wtxids)
    {
        return {ResultType::ACCEPTED, {}, std::move(replaced), vsize, fee, effective_feerate, std::move(wtxids), {}};
    }
    static MempoolAcceptResult Failure(TxValidationState state)
    {
        return {ResultType::REJECTED, std::move(state), {}, {}, {}, {}, {}, {}};
    }
    static MempoolAcceptResult FeeFailure(TxValidationState state, CFeeRate effective_feerate,
                                          std::vector<Wtxid> wtxids)
    {
        return {ResultType::REJECTED, std::move(state), {}, {}, {}, effective_feerate, std::move(wtxids), {}};
    }
    static MempoolAcceptResult MempoolTx(int64_t vsize, CAmount fee)
    {
        return {ResultType::MEMPOOL_ENTRY, {}, {}, vsize, fee, {}, {}, {}};
    }
    static MempoolAcceptResult MempoolTxDifferentWitness(const Wtxid& other_wtxid)
    {
        return {ResultType::OTHER_WITNESS, {}, {}, {}, {}, {}, {}, other_wtxid};
    }
};

/** The outcome of offering a package: a package-wide state and the results of the members that
 *  got one (some, all or none). */
struct PackageMempoolAcceptResult {
    PackageValidationState m_state;
    std::map<Wtxid, MempoolAcceptResult> m_tx_results;
};

/**
 * Offers `tx` to the pool of `chainstate` (which must have one) with entry time `accept_time`,
 * waiving the reject reasons in `ignore_rejects`. In test mode the pool is left untouched. Unless
 * the result is ACCEPTED, the coins the call pulled into the chain state's coin cache and did not
 * modify are dropped again. Ends with a periodic flush request. Takes cs_main (the caller may
 * hold it already, but not the pool's lock).
 */
MempoolAcceptResult AcceptToMemoryPool(Chainstate& chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       const ignore_rejects_type& ignore_rejects, bool test_only);

/**
 * Offers a package (parents first; non-empty, no null entries) to `pool`. In test mode the whole
 * list is judged together and nothing changes; otherwise it must be one child with its
 * unconfirmed parents, and each member is tried alone before those refused only for their fee or
 * a missing parent are judged together. `max_sane_feerate` refuses members paying more (not in
 * test mode).
 */
PackageMempoolAcceptResult ProcessNewPackage(Chainstate& active_chainstate, CTxMemPool& pool, const Package& package,
                                             bool test_accept, const std::optional<CFeeRate>& max_sane_feerate,
                                             const ignore_rejects_type& ignore_rejects)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Expires old entries, trims the pool to its size limit and drops the freed outpoints' unmodified
 *  coins from `coins_cache`. */
void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, pool.cs);

/** The tip is at most 3 hours old and no more than one header ahead of it is known. The chain
 *  must have a tip. */
bool IsChainCurrentForFees(const Chainstate& chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** The reject reasons transactions returned by a reorganisation are spared: the fee floors, the
 *  trim after acceptance and the TRUC limits; they also enter with sequence number 0. */
const ignore_rejects_type& ReorgIgnoreRejects();

#endif
