#ifndef HALMIRET_POLICY_PACKAGES_H
#define HALMIRET_POLICY_PACKAGES_H

// Context-free rules for packages: transactions submitted together, parents before children.
// None of them looks at the memory pool, the coins or the chain.
//
// Pure functions; safe on any thread. Every package handed in must hold no empty entry. Weights
// come from checked serialized sizes, so an absurd transaction makes CheckPackageWellFormed throw
// the size failure "math exceeds bounds, block cannot be validated, it may be time to fork"
// before it touches the state.

#include <consensus/validation.h>
#include <policy/packages_idset.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <util/hasher.h>
#include <util/uint256.h>

#include <cstdint>
#include <vector>

/** Most transactions in a package. */
static constexpr uint32_t MAX_PACKAGE_COUNT{25};
/** Most total weight of a package of two or more transactions. */
static constexpr uint64_t MAX_PACKAGE_WEIGHT{2392000};

/** Ordered transactions, parents first. */
using Package = std::vector<CTransactionRef>;

/** Why a package was refused. */
enum class PackageValidationResult {
    PACKAGE_UNSET = 0,
    /** The package as a whole breaks a package rule. */
    PACKAGE_POLICY = 1,
    /** A member failed; its own result says why. */
    PACKAGE_TX_FAILED = 2,
    /** An internal inconsistency while entering the pool. */
    PACKAGE_POOL_ERROR = 3,
    PCKG_RESULT_UNSET = PACKAGE_UNSET,
    PCKG_POLICY = PACKAGE_POLICY,
    PCKG_TX = PACKAGE_TX_FAILED,
    PCKG_MEMPOOL_ERROR = PACKAGE_POOL_ERROR,
};

class PackageValidationState : public ValidationState<PackageValidationResult>
{
};

/** The txid hash keys of the package checks, drawn once per process: the checks build a few
 *  small sets per package, and fresh keys from the strong generator for each would cost more than
 *  the checks themselves. */
const IdSaltedHasher& PackageTxidHasher();

/** Hash set of txids, with the process's package keys. */
struct SaltedTxidHasher {
    size_t operator()(const Txid& txid) const noexcept { return PackageTxidHasher()(txid.ToUint256()); }
};
using TxidSet = PackageHashSet<Txid, SaltedTxidHasher>;

/**
 * Single SHA-256 of the members' wtxids sorted as 256-bit numbers (the order of their hex texts),
 * so the hash does not depend on the members' order. Duplicates are hashed as often as they occur.
 */
uint256 ComputePackageHash(const Package& package);

/** No member spends an output of a member that comes after it. */
bool IsPackageTopoSorted(const Package& package);
/** The same test with the set of all members' txids built by the caller; consumes the set. */
bool IsPackageTopoSorted(const Package& package, TxidSet& later_txids);

/**
 * No two members spend the same output and every member has an input. A member spending one
 * output twice is left to the context-free transaction checks.
 */
bool IsPackageConsistent(const Package& package);

/**
 * Count, weight, duplicate, order (when `require_parents_first`) and consistency rules, in this
 * order. On failure marks `state` invalid with PACKAGE_POLICY and one of "package-too-many-
 * transactions", "package-too-large", "package-contains-duplicates", "package-not-sorted",
 * "conflict-in-package", with no debug text; on success leaves `state` alone.
 */
[[nodiscard]] bool CheckPackageWellFormed(const Package& package, PackageValidationState& state,
                                          bool require_parents_first);

/** The last member spends an output of every other member (and maybe of outside transactions). */
bool IsChildWithParents(const Package& package);
/** IsChildWithParents, and no parent spends another parent. */
bool IsChildWithUnrelatedParents(const Package& package);

#endif
