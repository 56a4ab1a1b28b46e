#ifndef HALMIRET_KERNEL_MEMPOOL_ENTRY_H
#define HALMIRET_KERNEL_MEMPOOL_ENTRY_H

// One unconfirmed transaction held by the memory pool, with what the pool, relay, block building
// and RPC need to know about it without looking at other transactions: its fees and sizes, when
// it entered, its coin-age priority, its lock points, its links to the in-pool transactions it
// spends from and that spend from it, and running totals over its in-pool ancestors and
// descendants.
//
// Ownership: the entry shares the transaction. The parent and child links do not own; the pool
// unlinks an entry from its neighbours before erasing it. The pool's container owns the entry
// and changes it only under the pool lock, through the container's modify step, because most
// indexes sort on its fields. An entry has no lock of its own.

#include <policy/coin_age_priority.h>
#include <primitives/transaction.h>
#include <util/amount.h>
#include <util/epochguard.h>
#include <util/uint256.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>

class CBlockIndex;
class CChain;

/** The relative lock-time figures of a transaction, computed against the active chain. */
struct LockPoints {
    /** Block height the relative height locks require. */
    int32_t height{0};
    /** Median time past the relative time locks require. */
    int64_t time{0};
    /** The block the figures were computed against; null: they do not depend on the chain. */
    CBlockIndex* max_input_block{nullptr};
};

/** True when the lock points do not depend on the chain or their block is on `chain`. */
bool TestLockPointValidity(const CChain& chain, const LockPoints& lp);

/** RIPEMD-160 of an output script's bytes: a payment destination for the script-reuse rules. */
using SpkReuseKey = uint160;
/** Flag of a script the transaction pays to. */
static constexpr int32_t SPK_REUSE_PAYS{2};
/** Flag of a script whose coin the transaction spends. */
static constexpr int32_t SPK_REUSE_SPENDS{1};

class CTxMemPoolEntry;

/** Orders references to entries (or handles to them) by txid. */
struct CompareIteratorByHash {
    template <typename T>
    bool operator()(const std::reference_wrapper<T>& a, const std::reference_wrapper<T>& b) const
    {
        return a.get().GetTx().GetHash() < b.get().GetTx().GetHash();
    }
    template <typename T>
    bool operator()(const T& a, const T& b) const
    {
        return a->GetTx().GetHash() < b->GetTx().GetHash();
    }
};

class CTxMemPoolEntry
{
public:
    using CTxMemPoolEntryRef = std::reference_wrapper<const CTxMemPoolEntry>;
    using Parents = std::set<CTxMemPoolEntryRef, CompareIteratorByHash>;
    using Children = std::set<CTxMemPoolEntryRef, CompareIteratorByHash>;

    /**
     * Builds a lone entry: both counts 1, size totals its virtual size, fee totals its fee.
     * The virtual size is fixed here with the bytes-per-sigop setting in force, so totals summed
     * from it stay consistent when the setting changes while the node runs. Throws the size
     * failure when the weight arithmetic overflows, and GetValueOut's failure for outputs beyond
     * the money range.
     */
    CTxMemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t time, uint32_t entry_height,
                    uint64_t entry_sequence, const CoinAgeCache& coin_age, bool spends_coinbase,
                    int32_t extra_weight, int64_t sigops_cost, LockPoints lp);

    CTxMemPoolEntry(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry& operator=(const CTxMemPoolEntry&) = delete;

    const CTransaction& GetTx() const { return *tx; }
    CTransactionRef GetSharedTx() const { return tx; }
    const CAmount& GetFee() const { return nFee; }
    int64_t GetWeight() const { return nWeight; }
    /** Policy virtual size, extra weight included. */
    int64_t GetTxSize() const { return m_vsize; }
    int64_t GetTime() const { return nEntryTime; }
    uint64_t GetSequence() const { return entry_sequence; }
    uint32_t GetHeight() const { return m_entry_height; }
    int64_t GetSigOpCost() const { return nSigOpCost; }
    CAmount GetModifiedFee() const { return nModifiedFee; }
    size_t DynamicMemoryUsage() const { return nMemoryUsage; }
    const LockPoints& GetLockPoints() const { return m_lock_points; }
    bool GetSpendsCoinbase() const { return m_spends_coinbase; }
    uint64_t GetPrioritySize() const { return m_priority_size; }
    double GetStartingPriority() const { return m_entry_priority; }
    double GetCachedPriority() const { return m_cached_priority; }
    int32_t GetCachedHeight() const { return m_cached_height; }
    CAmount GetInChainInputValue() const { return inChainInputValue; }

    int64_t GetCountWithDescendants() const { return m_count_with_descendants; }
    int64_t GetSizeWithDescendants() const { return nSizeWithDescendants; }
    CAmount GetModFeesWithDescendants() const { return nModFeesWithDescendants; }
    int64_t GetCountWithAncestors() const { return m_count_with_ancestors; }
    int64_t GetSizeWithAncestors() const { return nSizeWithAncestors; }
    CAmount GetModFeesWithAncestors() const { return nModFeesWithAncestors; }
    int64_t GetSigOpCostWithAncestors() const { return nSigOpCostWithAncestors; }

    const Parents& GetMemPoolParentsConst() const { return m_parents; }
    const Children& GetMemPoolChildrenConst() const { return m_children; }
    Parents& GetMemPoolParents() const { return m_parents; }
    Children& GetMemPoolChildren() const { return m_children; }

    const std::map<SpkReuseKey, int32_t>& GetSpkReuseKeys() const { return m_spk_reuse_keys; }
    std::map<SpkReuseKey, int32_t>& SpkReuseKeys() { return m_spk_reuse_keys; }

    /** Adds deltas to the descendant totals; sizes and counts must stay positive, fees saturate. */
    void UpdateDescendantState(int64_t size_delta, CAmount fee_delta, int64_t count_delta);
    /** Adds deltas to the ancestor totals; sizes and counts must stay positive, fees saturate. */
    void UpdateAncestorState(int64_t size_delta, CAmount fee_delta, int64_t count_delta, int64_t sigops_delta);
    /** Adds a prioritisation fee delta to the modified fee and both fee totals, saturating. */
    void ApplyFeeDelta(CAmount fee_delta);
    void UpdateLockPoints(const LockPoints& lp) { m_lock_points = lp; }

    /** The cached priority advanced to `height` (0 in place of a negative result). */
    double PriorityAtHeight(int32_t height) const;
    /** Advances the cached priority to `height`, then adds `value_change` to the in-chain input
     *  value, which must stay in the money range. */
    void UpdateCachedPriority(uint32_t height, CAmount value_change);

    mutable size_t m_randomized_index{0};
    mutable Epoch::Marker m_epoch_marker;

private:
    const CTransactionRef tx;
    mutable Parents m_parents;
    mutable Children m_children;
    const CAmount nFee;
    const int64_t nWeight;
    const size_t nMemoryUsage;
    const int64_t nEntryTime;
    const uint64_t entry_sequence;
    const int64_t nSigOpCost;
    const int32_t nExtraWeight;
    const int64_t m_vsize;
    const uint64_t m_priority_size;
    const double m_entry_priority;
    const uint32_t m_entry_height;
    double m_cached_priority;
    int32_t m_cached_height;
    CAmount inChainInputValue;
    const bool m_spends_coinbase;
    CAmount nModifiedFee;
    LockPoints m_lock_points;

    int64_t m_count_with_descendants{1};
    int64_t nSizeWithDescendants;
    CAmount nModFeesWithDescendants;
    int64_t m_count_with_ancestors{1};
    int64_t nSizeWithAncestors;
    CAmount nModFeesWithAncestors;
    int64_t nSigOpCostWithAncestors;

    std::map<SpkReuseKey, int32_t> m_spk_reuse_keys;
};

/** a + b clamped to the range of CAmount instead of wrapping. */
CAmount SaturatingFeeAdd(CAmount a, CAmount b);

#endif
