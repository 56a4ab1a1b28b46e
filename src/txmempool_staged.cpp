// Staged changes: how new transactions enter the memory pool.

#include <txmempool.h>

#include <util/check.h>

// Opens a change set on the pool and marks the pool as having one. The lock is released on return,
// so m_changeset_open is what spans the object's life: it stays set until the destructor runs, and
// no second change set is expected before then.
std::unique_ptr<CTxMemPool::StagedChanges> CTxMemPool::StagedChanges::Create(CTxMemPool& pool)
{
    LOCK(pool.cs);
    Assume(!pool.m_changeset_open);
    pool.m_changeset_open = true;
    return std::unique_ptr<StagedChanges>{new StagedChanges{pool}};
}

namespace {
/**
 * An empty container with the indexes of `pool_index`, hashing with its keys. A change set is
 * built for every acceptance and holds a handful of entries: drawing fresh secret keys for it
 * would cost more than the rest of an addition, and sharing the pool's keys exposes nothing.
 */
CTxMemPool::EntryIndex MakeStagingIndex(const CTxMemPool::EntryIndex& pool_index)
{
    using boost::multi_index::identity;
    using Args0 = CTxMemPool::EntryIndex::ctor_args_list;
    using Args1 = Args0::tail_type;
    using Args2 = Args1::tail_type;
    using Args3 = Args2::tail_type;
    using Args4 = Args3::tail_type;
    // Each argument list holds the next one as its tail, so they are built from the last index
    // back to the first. The extractors and comparators must stand in the order in which
    // EntryIndex declares its indexes.
    const Args4 args4{boost::make_tuple(identity<CTxMemPoolEntry>{}, AncestorFeerateLess{}), boost::tuples::null_type{}};
    const Args3 args3{boost::make_tuple(identity<CTxMemPoolEntry>{}, EntryTimeLess{}), args4};
    const Args2 args2{boost::make_tuple(identity<CTxMemPoolEntry>{}, DescendantFeerateLess{}), args3};
    const Args1 args1{boost::make_tuple(size_t{0}, mempool_detail::EntryWtxid{}, pool_index.get<1>().hash_function(),
                                        std::equal_to<uint256>{}),
                      args2};
    const Args0 args{boost::make_tuple(size_t{0}, mempool_detail::EntryTxid{}, pool_index.get<0>().hash_function(),
                                       std::equal_to<uint256>{}),
                     args1};
    return CTxMemPool::EntryIndex(args);
}
} // namespace

// Reads the hash functions out of pool.mapTx, which is why Create constructs the object while it
// holds pool.cs.
CTxMemPool::StagedChanges::StagedChanges(CTxMemPool& pool) : m_pool{&pool}, m_staged_entries{MakeStagingIndex(pool.mapTx)} {}

// Dropping a change set without Commit leaves the pool's entries as they were, since staged
// entries live in their own container. Commit does not clear the flag, so even a committed change
// set must be destroyed before the next Create.
CTxMemPool::StagedChanges::~StagedChanges()
{
    LOCK(m_pool->cs);
    m_pool->m_changeset_open = false;
}

// The returned iterator points into the staging container, not into mapTx, which stays untouched
// until Commit.
CTxMemPool::txiter CTxMemPool::StagedChanges::StageNewEntry(const CTransactionRef& tx, CAmount fee, int64_t time,
                                                            uint32_t entry_height, uint64_t entry_sequence,
                                                            const CoinAgeCache& coin_age, bool spends_coinbase,
                                                            int32_t extra_weight, int64_t sigops_cost, LockPoints lp)
{
    LOCK(m_pool->cs);
    const auto [it, inserted] = m_staged_entries.emplace(tx, fee, time, entry_height, entry_sequence, coin_age,
                                                         spends_coinbase, extra_weight, sigops_cost, lp);
    Assume(inserted);
    double priority_delta{0};
    CAmount fee_delta{0};
    m_pool->AddPrioritisationDeltas(tx->GetHash().ToUint256(), priority_delta, fee_delta);
    // The fee change goes through modify so that the fee-ordered indexes can move the entry; a
    // direct write would leave it sorted under its old fee.
    if (fee_delta != 0) m_staged_entries.modify(it, [&](CTxMemPoolEntry& e) { e.ApplyFeeDelta(fee_delta); });
    m_staged_order.push_back(it);
    return it;
}

// Only records the entry. Its descendants must be marked too before Commit.
void CTxMemPool::StagedChanges::MarkForRemoval(txiter it)
{
    LOCK(m_pool->cs);
    m_removals.insert(it);
}

util::Result<CTxMemPool::setEntries> CTxMemPool::StagedChanges::CachedAncestors(txiter it, const Limits& limits)
{
    LOCK(m_pool->cs);
    // The cache is keyed by the entry alone, so limits are consulted only on a miss. Failures are
    // not stored and are worked out again on the next call.
    if (const auto cached = m_ancestor_cache.find(it); cached != m_ancestor_cache.end()) return cached->second;
    // A staged entry is not in mapTx and has no parent links yet, so its parents have to be found
    // through its inputs.
    auto result = m_pool->CalculateMemPoolAncestors(*it, limits, /*search_for_parents=*/true);
    if (result) m_ancestor_cache.emplace(it, result.value());
    return result;
}

void CTxMemPool::StagedChanges::Commit()
{
    LOCK(m_pool->cs);
    m_pool->ApplyStagedChanges(*this);
    // What is left in these containers are iterators to entries that have been moved or freed, so
    // none may be kept past this point.
    m_staged_entries.clear();
    m_removals.clear();
    m_staged_order.clear();
    m_ancestor_cache.clear();
}

void CTxMemPool::ApplyStagedChanges(StagedChanges& changes)
{
    AssertLockHeld(changes.m_pool->cs);
    // Removing an entry without its descendants would leave them linked to a freed entry.
    for (const txiter removed : changes.m_removals) {
        // Looking at direct children is enough: each marked child is checked in its turn, which
        // covers all generations.
        for (const CTxMemPoolEntry& child : removed->GetMemPoolChildrenConst()) {
            Assume(changes.m_removals.count(mapTx.iterator_to(child)));
        }
    }
    RemoveEntrySet(changes.m_removals, /*update_descendants=*/false, MemPoolRemovalReason::REPLACED);

    for (size_t i = 0; i < changes.m_staged_order.size(); ++i) {
        const txiter staged = changes.m_staged_order[i];
        std::optional<setEntries> ancestors;
        // Only the first entry may use a cached set. A later one can have parents from this same
        // change set, which were not in the pool when its set was computed.
        if (i == 0) {
            auto result = changes.CachedAncestors(staged, Limits::NoLimits());
            Assert(result.has_value());
            ancestors = std::move(result.value());
        }
        // A child staged before its parent would be linked without that parent.
        for (const CTxIn& in : staged->GetTx().vin) {
            // Entries leave the staging container as they are added, so a parent still found here
            // comes later in the order. With parent then child, the parent is gone by the child's
            // turn.
            const auto& staged_by_txid = changes.m_staged_entries.get<by_txid>();
            const auto parent = staged_by_txid.find(in.prevout.hash.ToUint256());
            Assume(parent == staged_by_txid.end() || parent == staged);
        }
        auto node = changes.m_staged_entries.extract(staged);
        const auto inserted = mapTx.insert(std::move(node));
        Assume(inserted.inserted);
        if (ancestors) {
            addNewTransaction(inserted.position, *ancestors);
        } else {
            addNewTransaction(inserted.position);
        }
    }
}
