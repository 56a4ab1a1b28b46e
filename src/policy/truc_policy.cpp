/*
 * Enforces the size and family limits of version-3 transactions, either for one transaction
 * against the pool or for one member of a package. Both checks apply their rules in a fixed order
 * and return at the first one that is broken and not waived. They rely on the caller for the pool
 * ancestors and the virtual size. The package check adds the parents it finds among earlier
 * members and scans the other members for relatives, while the single check can instead name an
 * existing sibling that might be evicted.
 */
#include <policy/truc_policy.h>

#include <util/tinyformat.h>

namespace {
std::string Hex(const Txid& txid) { return txid.ToUint256().GetHex(); }
std::string Hex(const Wtxid& wtxid) { return wtxid.ToUint256().GetHex(); }

bool IsTruc(const CTransaction& tx) { return tx.version == TRUC_VERSION; }

std::string SpentByNonTruc(const CTransaction& tx, const CTransaction& parent)
{
    return tinyformat::FormatToString("non-version=3 tx %s (wtxid=%s) cannot spend from version=3 tx %s (wtxid=%s)",
                                      Hex(tx.GetHash()), Hex(tx.GetWitnessId()), Hex(parent.GetHash()),
                                      Hex(parent.GetWitnessId()));
}
std::string SpendsNonTruc(const CTransaction& tx, const CTransaction& parent)
{
    return tinyformat::FormatToString("version=3 tx %s (wtxid=%s) cannot spend from non-version=3 tx %s (wtxid=%s)",
                                      Hex(tx.GetHash()), Hex(tx.GetWitnessId()), Hex(parent.GetHash()),
                                      Hex(parent.GetWitnessId()));
}
std::string TooBig(const CTransaction& tx, int64_t vsize)
{
    return tinyformat::FormatToString("version=3 tx %s (wtxid=%s) is too big: %u > %u virtual bytes", Hex(tx.GetHash()),
                                      Hex(tx.GetWitnessId()), vsize, TRUC_MAX_VSIZE);
}
std::string ChildTooBig(const CTransaction& tx, int64_t vsize)
{
    return tinyformat::FormatToString("version=3 child tx %s (wtxid=%s) is too big: %u > %u virtual bytes",
                                      Hex(tx.GetHash()), Hex(tx.GetWitnessId()), vsize, TRUC_CHILD_MAX_VSIZE);
}
std::string TooManyAncestors(const CTransaction& tx)
{
    return tinyformat::FormatToString("tx %s (wtxid=%s) would have too many ancestors", Hex(tx.GetHash()),
                                      Hex(tx.GetWitnessId()));
}
std::string ExceedsDescendants(const Txid& txid, const Wtxid& wtxid)
{
    return tinyformat::FormatToString("tx %s (wtxid=%s) would exceed descendant count limit", Hex(txid), Hex(wtxid));
}
} // namespace

std::vector<size_t> InPackageParentIndices(const Package& package, const CTransactionRef& ptx)
{
    std::set<Txid> spent;
    for (const CTxIn& in : ptx->vin) spent.insert(in.prevout.hash);
    std::vector<size_t> parents;
    // Members are compared by pointer, so `ptx` must be the package's own reference; otherwise the
    // scan would not stop at it. Only earlier members are examined, which finds all parents when
    // the package is ordered parents first. In a package A, B, C where C spends two outputs of A,
    // the result for C is just index 0.
    for (size_t i = 0; i < package.size() && package[i] != ptx; ++i) {
        if (spent.count(package[i]->GetHash())) parents.push_back(i);
    }
    return parents;
}

// Returns nothing when the rules hold, else the debug text and possibly a sibling. The sibling is
// set only for the descendant limit, and is null there too when no single child can be evicted
// cleanly.
std::optional<std::pair<std::string, CTransactionRef>>
CheckSingleTrucRules(const CTransactionRef& ptx, const std::string& prefix, std::string& out_reason,
                     const ignore_rejects_type& ignore_rejects, const CTxMemPool::setEntries& mempool_ancestors,
                     const std::set<Txid>& direct_conflicts, int64_t vsize)
{
    const CTransaction& tx = *ptx;
    const auto fail = [&](const std::string& suffix) { return MaybeReject(out_reason, suffix, prefix, ignore_rejects); };
    const auto failure = [](std::string text, CTransactionRef sibling = nullptr) {
        return std::optional{std::pair{std::move(text), std::move(sibling)}};
    };

    // Version 3 must match along the whole ancestry, in both directions. For a transaction of
    // another version this loop is the only rule, hence the return right after it.
    for (const CTxMemPool::txiter it : mempool_ancestors) {
        const CTransaction& ancestor = it->GetTx();
        if (!IsTruc(tx) && IsTruc(ancestor)) {
            if (fail("spent-by-nontruc")) return failure(SpentByNonTruc(tx, ancestor));
        } else if (IsTruc(tx) && !IsTruc(ancestor)) {
            if (fail("spends-nontruc")) return failure(SpendsNonTruc(tx, ancestor));
        }
    }
    if (!IsTruc(tx)) return std::nullopt;

    // `fail` stands last in each condition because calling it may write `out_reason`; it must run
    // only once the rule is known to be broken.
    if (vsize > TRUC_MAX_VSIZE && fail("vsize-toobig")) return failure(TooBig(tx, vsize));
    // The ancestor set does not contain the transaction itself, so one is added before comparing
    // with the limit.
    if (static_cast<int64_t>(mempool_ancestors.size()) + 1 > TRUC_ANCESTOR_LIMIT && fail("ancestors-toomany")) {
        return failure(TooManyAncestors(tx));
    }
    // Without unconfirmed ancestors there is no parent, so the smaller child size and the sibling
    // rules do not apply. The return also makes it valid to dereference `begin()` below.
    if (mempool_ancestors.empty()) return std::nullopt;
    if (vsize > TRUC_CHILD_MAX_VSIZE && fail("child-toobig")) return failure(ChildTooBig(tx, vsize));

    const CTxMemPoolEntry& parent = **mempool_ancestors.begin();
    for (const CTxMemPoolEntry& child : parent.GetMemPoolChildrenConst()) {
        // The existing child is being replaced anyway, so the new one takes its place.
        if (direct_conflicts.count(child.GetTx().GetHash())) return std::nullopt;
    }
    // The descendant count already includes the parent itself; the added one stands for the new
    // child.
    if (parent.GetCountWithDescendants() + 1 > TRUC_DESCENDANT_LIMIT) {
        // Only a lone child with no other ancestor can be evicted in favour of this one without
        // touching anything beyond the pair.
        CTransactionRef sibling;
        // A count of 2 is the parent plus one child, so `begin()` exists. An ancestor count of 2
        // for that child means itself and this parent, with nothing else involved.
        if (parent.GetCountWithDescendants() == 2) {
            const CTxMemPoolEntry& child = *parent.GetMemPoolChildrenConst().begin();
            if (child.GetCountWithAncestors() == 2) sibling = child.GetSharedTx();
        }
        if (fail("descendants-toomany")) {
            // The single check's text has always printed the parent's txid through %u.
            return failure(tinyformat::FormatToString("tx %u (wtxid=%s) would exceed descendant count limit",
                                                      Hex(parent.GetTx().GetHash()), Hex(parent.GetTx().GetWitnessId())),
                           sibling);
        }
    }
    return std::nullopt;
}

// Meant to be called for each member in turn, since the size, ancestor and version rules here look
// only at `ptx`. It has no sibling to offer and no exemption for conflicts, so an existing child
// of the parent in the pool counts against the package.
std::optional<std::string> CheckPackageTrucRules(const CTransactionRef& ptx, int64_t vsize, const std::string& prefix,
                                                 std::string& out_reason, const ignore_rejects_type& ignore_rejects,
                                                 const Package& package,
                                                 const CTxMemPool::setEntries& mempool_ancestors)
{
    const CTransaction& tx = *ptx;
    const auto fail = [&](const std::string& suffix) { return MaybeReject(out_reason, suffix, prefix, ignore_rejects); };
    const std::vector<size_t> in_package_parents = InPackageParentIndices(package, ptx);

    // A transaction of another version is only barred from spending version-3 outputs, whether the
    // parent is in the pool or earlier in the package.
    if (!IsTruc(tx)) {
        for (const CTxMemPool::txiter it : mempool_ancestors) {
            if (IsTruc(it->GetTx()) && fail("spent-by-nontruc")) return SpentByNonTruc(tx, it->GetTx());
        }
        for (const size_t i : in_package_parents) {
            if (IsTruc(*package[i]) && fail("spent-by-nontruc")) return SpentByNonTruc(tx, *package[i]);
        }
        return std::nullopt;
    }

    if (vsize > TRUC_MAX_VSIZE && fail("vsize-toobig")) return TooBig(tx, vsize);
    // Pool ancestors and package parents share one limit: one of each gives 2, and the transaction
    // itself makes 3.
    const size_t unconfirmed_ancestors = mempool_ancestors.size() + in_package_parents.size();
    if (static_cast<int64_t>(unconfirmed_ancestors) + 1 > TRUC_ANCESTOR_LIMIT && fail("ancestors-toomany")) {
        return TooManyAncestors(tx);
    }
    if (unconfirmed_ancestors == 0) return std::nullopt;
    if (vsize > TRUC_CHILD_MAX_VSIZE && fail("child-toobig")) return ChildTooBig(tx, vsize);

    const CTransaction* parent;
    bool parent_has_pool_child{false};
    // A pool ancestor is preferred as the parent. If there is none, the total above was not zero,
    // so at least one package parent exists and `front()` is valid.
    if (!mempool_ancestors.empty()) {
        const CTxMemPoolEntry& entry = **mempool_ancestors.begin();
        parent = &entry.GetTx();
        // The count includes the entry itself, so more than 1 means that something in the pool
        // already descends from this parent.
        parent_has_pool_child = entry.GetCountWithDescendants() > 1;
    } else {
        parent = package[in_package_parents.front()].get();
    }
    if (!IsTruc(*parent) && fail("spends-nontruc")) return SpendsNonTruc(tx, *parent);

    // Scans the whole package, including members after `ptx`, because a sibling or a child may
    // stand on either side of it.
    for (const CTransactionRef& member : package) {
        if (member == ptx) continue;
        for (const CTxIn& in : member->vin) {
            if (in.prevout.hash == parent->GetHash() && fail("sibling-known")) {
                return ExceedsDescendants(parent->GetHash(), parent->GetWitnessId());
            }
            // This transaction already has an unconfirmed parent, so a member spending it would be
            // a third generation. The text names that member, as it is the one with too many
            // ancestors.
            if (in.prevout.hash == tx.GetHash() && fail("parent-and-child-both")) return TooManyAncestors(*member);
        }
    }
    // Tested after the scan, so a sibling inside the package is reported ahead of one already in
    // the pool.
    if (parent_has_pool_child && fail("descendant-toomany")) {
        return ExceedsDescendants(parent->GetHash(), parent->GetWitnessId());
    }
    return std::nullopt;
}
