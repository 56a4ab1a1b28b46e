// Ancestor and descendant limits of the memory pool.

#include <txmempool.h>

#include <util/logging.h>
#include <util/tinyformat.h>

namespace {
util::Error LimitError(std::string message) { return util::Error{Untranslated(message)}; }
} // namespace

// Walks upwards from staged_ancestors, which it empties, and returns every ancestor found or the
// first limit broken. entry_size and entry_count describe what is about to be added, either one
// transaction or a whole package, and are charged in full to each ancestor.
util::Result<CTxMemPool::setEntries> CTxMemPool::CollectAncestorsWithinLimits(int64_t entry_size, uint64_t entry_count,
                                                                              setEntries& staged_ancestors,
                                                                              const Limits& limits) const
{
    setEntries ancestors;
    int64_t total_size_with_ancestors = entry_size;
    while (!staged_ancestors.empty()) {
        const txiter stage = *staged_ancestors.begin();
        // The entry moves from staged to collected before its parents are looked at, so the sum of
        // both set sizes below counts it exactly once.
        ancestors.insert(stage);
        staged_ancestors.erase(staged_ancestors.begin());
        total_size_with_ancestors += stage->GetTxSize();

        // The ancestor's cached total already includes itself and its present descendants, so
        // adding the newcomer's size gives the total it would have afterwards. Reaching the limit
        // exactly is allowed.
        if (stage->GetSizeWithDescendants() + entry_size > limits.descendant_size_vbytes) {
            return LimitError(tinyformat::FormatToString("exceeds descendant size limit for tx %s [limit: %u]",
                                        stage->GetTx().GetHash().ToUint256().GetHex(), limits.descendant_size_vbytes));
        }
        // With a limit of 25, an ancestor whose count is 24 accepts one more transaction, and one
        // at 25 refuses it.
        if (static_cast<uint64_t>(stage->GetCountWithDescendants()) + entry_count >
            static_cast<uint64_t>(limits.descendant_count)) {
            return LimitError(tinyformat::FormatToString("too many descendants for tx %s [limit: %u]",
                                        stage->GetTx().GetHash().ToUint256().GetHex(), limits.descendant_count));
        }
        if (total_size_with_ancestors > limits.ancestor_size_vbytes) {
            return LimitError(tinyformat::FormatToString("exceeds ancestor size limit [limit: %u]", limits.ancestor_size_vbytes));
        }
        for (const CTxMemPoolEntry& parent : stage->GetMemPoolParentsConst()) {
            const txiter parent_it = mapTx.iterator_to(parent);
            // A parent shared by several children is reached more than once. The check against the
            // collected set and the set's own uniqueness keep it from being walked or sized twice.
            if (!ancestors.count(parent_it)) staged_ancestors.insert(parent_it);
            // Staged entries are known ancestors too, so counting them stops the walk early. With
            // a limit of 25 and entry_count 1, 24 ancestors pass and the 25th fails.
            if (staged_ancestors.size() + ancestors.size() + entry_count > static_cast<uint64_t>(limits.ancestor_count)) {
                return LimitError(tinyformat::FormatToString("too many unconfirmed ancestors [limit: %u]", limits.ancestor_count));
            }
        }
    }
    return ancestors;
}

// The entry itself isn't part of the result. With search_for_parents the parents are looked up
// from the inputs, which works for an entry that has no links yet; without it the stored parent
// links are used, so those must be current.
util::Result<CTxMemPool::setEntries> CTxMemPool::CalculateMemPoolAncestors(const CTxMemPoolEntry& entry,
                                                                           const Limits& limits,
                                                                           bool search_for_parents) const
{
    setEntries staged_ancestors;
    if (search_for_parents) {
        for (const CTxIn& in : entry.GetTx().vin) {
            const auto parent = GetIter(in.prevout.hash.ToUint256());
            // An input whose transaction isn't in the pool adds no unconfirmed ancestor.
            if (!parent) continue;
            staged_ancestors.insert(*parent);
            // The 1 stands for the entry itself. Failing here avoids walking the ancestors of a
            // transaction that has too many direct parents already.
            if (staged_ancestors.size() + 1 > static_cast<uint64_t>(limits.ancestor_count)) {
                return LimitError(tinyformat::FormatToString("too many unconfirmed parents [limit: %u]", limits.ancestor_count));
            }
        }
    } else {
        for (const CTxMemPoolEntry& parent : entry.GetMemPoolParentsConst()) staged_ancestors.insert(mapTx.iterator_to(parent));
    }
    return CollectAncestorsWithinLimits(entry.GetTxSize(), 1, staged_ancestors, limits);
}

// For callers that expect no failure, for example because they pass Limits::NoLimits(). A failure
// is only logged and looks like an entry without ancestors, so a caller that can really hit a
// limit must use CalculateMemPoolAncestors instead.
CTxMemPool::setEntries CTxMemPool::AssumeCalculateMemPoolAncestors(std::string_view calling_fn_name,
                                                                   const CTxMemPoolEntry& entry, const Limits& limits,
                                                                   bool search_for_parents) const
{
    auto result = CalculateMemPoolAncestors(entry, limits, search_for_parents);
    if (!result) {
        if (LogAcceptCategory(VLLog::LogFlags::MEMPOOL, VLLog::Level::ERROR)) {
            LogPrintLevel_(VLLog::LogFlags::MEMPOOL, VLLog::Level::ERROR, false,
                           "%s: CalculateMemPoolAncestors failed unexpectedly, continuing with empty ancestor set (%s)\n",
                           calling_fn_name, result.GetError().original);
        }
        return {};
    }
    return std::move(result.value());
}

// Tests the package as if all its transactions were one entry of size total_vsize and count
// package.size(). This may refuse a package whose members would each fit, but needs no knowledge
// of how they depend on each other.
util::Result<void> CTxMemPool::CheckPackageChainLimits(const std::vector<CTransactionRef>& package,
                                                       int64_t total_vsize) const
{
    const Limits& limits = m_opts.limits;
    const uint64_t count = package.size();
    // The package is first held against the limits by itself, as though its members formed a
    // single chain; no pool lookup is needed for that.
    if (count > static_cast<uint64_t>(limits.ancestor_count)) {
        return LimitError(tinyformat::FormatToString("package count %u exceeds ancestor count limit [limit: %u]", count, limits.ancestor_count));
    }
    if (count > static_cast<uint64_t>(limits.descendant_count)) {
        return LimitError(tinyformat::FormatToString("package count %u exceeds descendant count limit [limit: %u]", count, limits.descendant_count));
    }
    if (total_vsize > limits.ancestor_size_vbytes) {
        return LimitError(tinyformat::FormatToString("package size %u exceeds ancestor size limit [limit: %u]", total_vsize, limits.ancestor_size_vbytes));
    }
    if (total_vsize > limits.descendant_size_vbytes) {
        return LimitError(tinyformat::FormatToString("package size %u exceeds descendant size limit [limit: %u]", total_vsize, limits.descendant_size_vbytes));
    }
    setEntries staged_ancestors;
    for (const CTransactionRef& tx : package) {
        for (const CTxIn& in : tx->vin) {
            const auto parent = GetIter(in.prevout.hash.ToUint256());
            // Parents inside the package that aren't in the pool are skipped here; count already
            // covers them.
            if (!parent) continue;
            staged_ancestors.insert(*parent);
            if (staged_ancestors.size() + count > static_cast<uint64_t>(limits.ancestor_count)) {
                return LimitError(tinyformat::FormatToString("too many unconfirmed parents [limit: %u]", limits.ancestor_count));
            }
        }
    }
    // Each pool ancestor is charged with the whole package. With a descendant limit of 25, an
    // ancestor at count 23 refuses a package of 3 because 23 + 3 = 26, even if just one of the
    // three spends from it.
    const auto ancestors = CollectAncestorsWithinLimits(total_vsize, count, staged_ancestors, limits);
    if (!ancestors) {
        // "possibly" tells the reader that the limit was exceeded under this pessimistic count,
        // not necessarily by the real dependencies.
        return LimitError("possibly " + ancestors.GetError().original);
    }
    return {};
}
