#ifndef HALMIRET_POLICY_RBF_H
#define HALMIRET_POLICY_RBF_H

// Replacement rules: when a new transaction may evict memory-pool transactions it conflicts with,
// together with everything that depends on them, and whether a transaction is replaceable at all.
//
// Each check reads the transaction, the pool entries and the numbers handed in and never changes
// the pool; it returns nothing when its rule holds, else the debug text of the rejection.
// Acceptance decides which checks run and in which order, and turns a text into a rejection.
// Checks that read the pool need its lock `cs` held by the caller; SignalsReplaceability and
// HasReplaceableSequence take no lock.

#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <txmempool.h>
#include <util/amount.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

/** Most pool entries one replacement may evict, counted with descendants per direct conflict. */
static constexpr uint32_t MAX_REPLACEMENT_CANDIDATES{100};
/** Largest input sequence number that signals opt-in replaceability. */
static constexpr uint32_t MAX_REPLACEABLE_SEQUENCE{0xFFFFFFFD};

enum class ReplaceabilityState {
    /** Does not signal and is not in the pool, so its ancestors cannot be looked at. */
    UNDETERMINED = 0,
    /** The transaction or one of its in-pool ancestors signals. */
    OPTED_IN = 1,
    /** In the pool, and neither it nor any in-pool ancestor signals. */
    NOT_OPTED_IN = 2,
};

/** Why a package replacement failed the diagram check: the diagrams could not be built (0) or
 *  the new one is not better (1). */
enum class DiagramCheckError {
    UNCALCULABLE = 0,
    FAILURE = 1,
};

/** Pool transactions the replacement evicts directly: true for an input conflict, false for one
 *  evicted for another reason (a version-3 sibling, output-script reuse). */
using ConflictMap = std::map<Txid, bool>;

/** Some input has a sequence number of at most MAX_REPLACEABLE_SEQUENCE. */
bool HasReplaceableSequence(const CTransaction& tx);

/** OPTED_IN when the transaction signals, else UNDETERMINED: for callers without a pool. */
ReplaceabilityState SignalsReplaceability(const CTransaction& tx);

/** The transaction's replaceability, looking at its in-pool ancestors when it is in the pool. */
ReplaceabilityState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool) EXCLUSIVE_LOCKS_REQUIRED(pool.cs);

/** The replacement's fee rate must beat each direct conflict's own modified fee rate. */
std::optional<std::string> CheckFeerateAboveConflicts(const CTxMemPool::setEntries& direct_conflicts,
                                                      const CFeeRate& replacement_feerate, const Txid& txid);

/**
 * Counts the direct conflicts with their descendants against MAX_REPLACEMENT_CANDIDATES (unless
 * waived), then adds every conflict and its descendants to `all_conflicts`. On failure
 * `all_conflicts` is left as it was.
 */
std::optional<std::string>
CollectReplacedEntries(const CTransaction& tx, const CTxMemPool& pool, const CTxMemPool::setEntries& direct_conflicts,
                       CTxMemPool::setEntries& all_conflicts, const ignore_rejects_type& ignore_rejects)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs);

/** Every input that spends a pool transaction must spend a parent of an evicted entry: a
 *  replacement may not bring in new unconfirmed inputs. */
std::optional<std::string> CheckNoNewUnconfirmedInputs(const CTransaction& tx, const CTxMemPool& pool,
                                                       const CTxMemPool::setEntries& iters_conflicting)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs);

/**
 * No in-pool ancestor of the replacement may be a transaction it evicts for an input conflict.
 * An ancestor evicted for another reason sets `*chained_to_non_input_conflict` (when given) and
 * the check goes on.
 */
std::optional<std::string> CheckAncestorsNotReplaced(const CTxMemPool::setEntries& ancestors,
                                                     const ConflictMap& conflicts, const Txid& txid,
                                                     bool* chained_to_non_input_conflict = nullptr);

/** The replacement pays at least what it evicts, plus the relay fee for its own size. */
std::optional<std::string> CheckReplacementFees(CAmount original_fees, CAmount replacement_fees,
                                                uint32_t replacement_vsize, const CFeeRate& relay_fee,
                                                const Txid& txid);

/** The pool's fee-rate diagram after the staged replacement must be strictly better than before.
 *  Holds pool.cs. */
std::optional<std::pair<DiagramCheckError, std::string>>
CheckFeerateDiagramImprovement(const CTxMemPool::StagedChanges& changes);

#endif
