#ifndef HALMIRET_POLICY_TRUC_POLICY_H
#define HALMIRET_POLICY_TRUC_POLICY_H

// Version-3 (TRUC) relay rules. A version-3 transaction asks for a topology that can always be
// replaced and fee-bumped cheaply: at most one unconfirmed parent and one unconfirmed child, a
// size cap (a tighter one for a child), version-3 transactions spend only unconfirmed version-3
// transactions and are spent unconfirmed only by version-3 transactions.
//
// Every rule fails with the caller's prefix followed by a fixed suffix, and a rule whose full
// reason is in the waiver set is passed over as if it held (see MaybeReject). The reason is
// written to `out_reason` only when a failure is returned. Pure functions over entries handed in;
// the caller holds the pool's lock `cs` while the entries are read.

#include <policy/packages.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <txmempool.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

static constexpr uint32_t TRUC_VERSION{3};
/** Most unconfirmed transactions in a version-3 chain, the transaction itself included. */
static constexpr int64_t TRUC_ANCESTOR_LIMIT{2};
static constexpr int64_t TRUC_DESCENDANT_LIMIT{2};
/** Largest version-3 transaction, in virtual bytes. */
static constexpr int64_t TRUC_MAX_VSIZE{10000};
/** Largest version-3 transaction with an unconfirmed parent, in virtual bytes. */
static constexpr int64_t TRUC_CHILD_MAX_VSIZE{1967};

/**
 * The rules for one transaction against its in-pool ancestors. On failure returns the debug text
 * and, when the only thing broken is that the parent already has a child that could simply be
 * evicted (one child, no other ancestor of that child), that sibling; otherwise a null sibling.
 * A new child that conflicts directly with the parent's existing child passes: it replaces it.
 */
std::optional<std::pair<std::string, CTransactionRef>>
CheckSingleTrucRules(const CTransactionRef& ptx, const std::string& prefix, std::string& out_reason,
                     const ignore_rejects_type& ignore_rejects, const CTxMemPool::setEntries& mempool_ancestors,
                     const std::set<Txid>& direct_conflicts, int64_t vsize);

/** The rules for a member of a package (parents first) against the pool and the other members;
 *  returns the debug text on failure. */
std::optional<std::string> CheckPackageTrucRules(const CTransactionRef& ptx, int64_t vsize, const std::string& prefix,
                                                 std::string& out_reason, const ignore_rejects_type& ignore_rejects,
                                                 const Package& package,
                                                 const CTxMemPool::setEntries& mempool_ancestors);

/** Indices, in package order, of the members before `ptx` (found by identity, not txid) that one
 *  of its inputs spends. */
std::vector<size_t> InPackageParentIndices(const Package& package, const CTransactionRef& ptx);

#endif
