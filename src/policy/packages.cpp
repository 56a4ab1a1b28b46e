/*
 * Applies rules to a group of transactions using their ids, inputs and weights.
 * CheckPackageWellFormed is the main path: it builds a set of the members' txids, finds duplicates
 * from the set's size, hands the set to the order test, which consumes it, and then looks for two
 * members spending one output. The child-with-parents tests stand apart and build their own sets.
 * The only state shared between calls is the pair of hashers holding the process-wide keys.
 */
#include <policy/packages.h>

#include <crypto/sha256.h>
#include <policy/policy.h>
#include <util/check.h>
#include <util/serialize.h>

#include <algorithm>
#include <iterator>

const IdSaltedHasher& PackageTxidHasher()
{
    // Initialised on the first call; the language guarantees a single initialisation even when
    // several threads arrive together. Since the keys then stay fixed, a lookup hashes an id
    // exactly as its insert did.
    static const IdSaltedHasher hasher;
    return hasher;
}

namespace {
/** Orders ids as 256-bit numbers: the last stored byte is the most significant. */
bool LessAsNumber(const Wtxid& a, const Wtxid& b)
{
    // The reversed ranges start at the last stored byte, so an id ending in 0x01 sorts before one
    // ending in 0x02 whatever their earlier bytes hold.
    return std::lexicographical_compare(std::make_reverse_iterator(a.end()), std::make_reverse_iterator(a.begin()),
                                        std::make_reverse_iterator(b.end()), std::make_reverse_iterator(b.begin()));
}

const OutPointSaltedHasher& PackageOutPointHasher()
{
    static const OutPointSaltedHasher hasher;
    return hasher;
}

/** Outpoints with the process's package keys, drawn once as the txid keys are. */
struct SaltedOutPointHasher {
    size_t operator()(const COutPoint& o) const noexcept { return PackageOutPointHasher()(o.hash.ToUint256(), o.n); }
};

TxidSet PackageTxids(const Package& package)
{
    // Sized for every member, so the inserts never rehash. Members with equal txids collapse into
    // one entry, which the size comparison in CheckPackageWellFormed relies on.
    TxidSet txids(package.size());
    for (const CTransactionRef& tx : package) txids.insert(tx->GetHash());
    return txids;
}
} // namespace

uint256 ComputePackageHash(const Package& package)
{
    std::vector<Wtxid> wtxids;
    wtxids.reserve(package.size());
    for (const CTransactionRef& tx : package) wtxids.push_back(tx->GetWitnessId());
    std::sort(wtxids.begin(), wtxids.end(), LessAsNumber);

    SHA256Hasher hasher;
    // The ids are written back to back with no count or separator, so an empty package gives the
    // SHA-256 of empty input.
    for (const Wtxid& wtxid : wtxids) hasher.Write(wtxid.data(), wtxid.size());
    uint256 hash;
    hasher.Finalize(hash.data());
    return hash;
}

bool IsPackageTopoSorted(const Package& package, TxidSet& later_txids)
{
    for (const CTransactionRef& tx : package) {
        for (const CTxIn& txin : tx->vin) {
            // Earlier members have been erased, so the set holds this member and those after it.
            // When a child is listed before its parent, the parent's txid is still present and the
            // test fails. This early return leaves the set partly consumed.
            if (later_txids.contains(txin.prevout.hash)) return false;
        }
        later_txids.erase(tx->GetHash());
    }
    return true;
}

bool IsPackageTopoSorted(const Package& package)
{
    TxidSet txids = PackageTxids(package);
    return IsPackageTopoSorted(package, txids);
}

bool IsPackageConsistent(const Package& package)
{
    size_t inputs = 0;
    for (const CTransactionRef& tx : package) inputs += tx->vin.size();
    PackageHashSet<COutPoint, SaltedOutPointHasher> spent(inputs);
    for (const CTransactionRef& tx : package) {
        // A member without inputs fails here too, and CheckPackageWellFormed then reports it as
        // "conflict-in-package".
        if (tx->vin.empty()) return false;
        for (const CTxIn& txin : tx->vin) {
            if (spent.contains(txin.prevout)) return false;
        }
        // Added after the test, so a member that spends one output twice is not reported here.
        for (const CTxIn& txin : tx->vin) spent.insert(txin.prevout);
    }
    return true;
}

bool CheckPackageWellFormed(const Package& package, PackageValidationState& state, bool require_parents_first)
{
    if (package.size() > MAX_PACKAGE_COUNT) {
        return state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-too-many-transactions");
    }
    // A lone transaction skips the weight rule. An empty package passes every rule below and
    // returns true.
    if (package.size() > 1) {
        // Weights are computed before any state change, so a size failure leaves `state` alone.
        uint64_t total_weight = 0;
        for (const CTransactionRef& tx : package) {
            const auto weight = static_cast<uint64_t>(CheckedTransactionWeight(*tx));
            if (__builtin_add_overflow(total_weight, weight, &total_weight)) ThrowSizeOverflow();
        }
        if (total_weight > MAX_PACKAGE_WEIGHT) {
            return state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-too-large");
        }
    }
    TxidSet txids = PackageTxids(package);
    // Txids leave out witness data, so two members that differ only in their witnesses count as
    // duplicates. This has to run before the order test, which erases from the same set.
    if (txids.size() != package.size()) {
        return state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-contains-duplicates");
    }
    if (require_parents_first && !IsPackageTopoSorted(package, txids)) {
        return state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-not-sorted");
    }
    if (!IsPackageConsistent(package)) {
        return state.Invalid(PackageValidationResult::PACKAGE_POLICY, "conflict-in-package");
    }
    return true;
}

bool IsChildWithParents(const Package& package)
{
    for (const CTransactionRef& tx : package) Assert(tx != nullptr);
    if (package.size() < 2) return false;
    // The size test above ensures that back() exists and that there is at least one parent; over
    // an empty range all_of would answer true.
    const CTransaction& child = *package.back();
    TxidSet spent(child.vin.size());
    for (const CTxIn& txin : child.vin) spent.insert(txin.prevout.hash);
    return std::all_of(package.begin(), package.end() - 1,
                       [&](const CTransactionRef& parent) { return spent.contains(parent->GetHash()); });
}

bool IsChildWithUnrelatedParents(const Package& package)
{
    if (!IsChildWithParents(package)) return false;
    const auto parents_end = package.end() - 1;
    TxidSet parent_txids(package.size() - 1);
    for (auto it = package.begin(); it != parents_end; ++it) parent_txids.insert((*it)->GetHash());
    // The set holds all parents at once, so a parent spending another one is found whether that
    // other stands before or after it.
    return std::none_of(package.begin(), parents_end, [&](const CTransactionRef& parent) {
        return std::any_of(parent->vin.begin(), parent->vin.end(),
                           [&](const CTxIn& txin) { return parent_txids.contains(txin.prevout.hash); });
    });
}
