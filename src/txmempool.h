#ifndef HALMIRET_TXMEMPOOL_H
#define HALMIRET_TXMEMPOOL_H

// The memory pool: the node's unconfirmed transactions as CTxMemPoolEntry objects in one
// container with five indexes, plus the side tables the rest of the node asks about (who spends
// an outpoint, prioritisations, the unbroadcast set, output-script reuse), running totals, a
// change counter and a sequence number.
//
// Entries enter only through a StagedChanges set. They leave through the removal operations,
// which all come down to RemoveEntrySet: the totals and links of the relatives that stay are
// fixed while every link still exists, then each entry is dropped with removeUnchecked.
//
// Locking: every read and write of pool state happens under the recursive mutex `cs`, except the
// atomic change counter and the atomic dust rate. Lock order: cs_main before cs. Members marked
// EXCLUSIVE_LOCKS_REQUIRED(cs) need the caller to hold it; the others take it. Removal
// notifications are queued on the notification hub, so no subscriber runs under cs.

#include <coins/coin.h>
#include <coins/coins.h>
#include <coins/removal_reason.h>
#include <kernel/cs_main.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_limits.h>
#include <kernel/mempool_options.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <util/epochguard.h>
#include <util/feefrac.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/sync.h>
#include <util/translation.h>
#include <util/uint256.h>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class CChain;
struct RemovedMempoolTransactionInfo;

/** Height of a coin created by a pool transaction. */
static constexpr int32_t MEMPOOL_HEIGHT{0x7FFFFFFF};

/** A pool transaction with its entry time, base fee, virtual size and fee delta. */
struct MempoolTransactionInfo {
    CTransactionRef tx;
    int64_t m_time{0};
    CAmount fee{0};
    int64_t vsize{0};
    CAmount nFeeDelta{0};
};

/** One prioritisation record, for listing. */
struct PrioritisationInfo {
    bool in_mempool;
    CAmount fee_delta;
    double priority_delta;
    std::optional<CAmount> modified_fee;
    uint256 txid;
};

namespace mempool_detail {
struct EntryTxid {
    using result_type = uint256;
    result_type operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetHash().ToUint256(); }
};
struct EntryWtxid {
    using result_type = uint256;
    result_type operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetWitnessId().ToUint256(); }
};
} // namespace mempool_detail

/** Lowest rank first: the better of the entry's own and its package-with-descendants fee rate;
 *  equal rates put the newer entry first. Trimming evicts from the front. */
struct DescendantFeerateLess {
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const;
};
/** Oldest first. */
struct EntryTimeLess {
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const { return a.GetTime() < b.GetTime(); }
};
/** Best first: the worse of the entry's own and its package-with-ancestors fee rate; equal
 *  rates by ascending txid. Block building and the dynamic dust rate walk from the front. */
struct AncestorFeerateLess {
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const;
};
/** Fewer ancestors first, then higher base fee rate, then larger txid: the order of relay,
 *  listing and saving. */
struct DepthAndFeerateLess {
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const;
};

class CTxMemPool
{
public:
    using Limits = kernel::MemPoolLimits;
    using Options = kernel::MemPoolOptions;

    struct by_txid {};
    struct by_wtxid {};
    struct by_descendant_feerate {};
    struct by_entry_time {};
    struct by_ancestor_feerate {};

    using EntryIndex = boost::multi_index_container<
        CTxMemPoolEntry,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<boost::multi_index::tag<by_txid>, mempool_detail::EntryTxid, IdSaltedHasher>,
            boost::multi_index::hashed_unique<boost::multi_index::tag<by_wtxid>, mempool_detail::EntryWtxid, IdSaltedHasher>,
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_descendant_feerate>,
                                                   boost::multi_index::identity<CTxMemPoolEntry>, DescendantFeerateLess>,
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_entry_time>,
                                                   boost::multi_index::identity<CTxMemPoolEntry>, EntryTimeLess>,
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_ancestor_feerate>,
                                                   boost::multi_index::identity<CTxMemPoolEntry>, AncestorFeerateLess>>>;
    using txiter = EntryIndex::nth_index<0>::type::const_iterator;
    using setEntries = std::set<txiter, CompareIteratorByHash>;

    class StagedChanges;

    /** Builds an empty pool. A -maxmempool below 40 × the descendant size limit sets `error`; the
     *  pool is built anyway and the caller stops start-up. */
    CTxMemPool(Options opts, bilingual_str& error);
    ~CTxMemPool();
    CTxMemPool(const CTxMemPool&) = delete;
    CTxMemPool& operator=(const CTxMemPool&) = delete;

    mutable RecursiveMutex cs ACQUIRED_AFTER(::cs_main);

    // ---- Counters and plain reads --------------------------------------------------------

    uint32_t TransactionsUpdatedCount() const { return m_transactions_updated.load(); }
    void BumpTransactionsUpdated(uint32_t n) { m_transactions_updated += n; }
    size_t size() const;
    uint64_t GetTotalTxSize() const;
    CAmount GetTotalFee() const;
    uint64_t GetSequence() const;
    /** Takes the next sequence number (acceptance announces an addition with it). */
    uint64_t GetAndIncrementSequence();
    /** The options in place. The interface may change them while the node runs (through
     *  UpdateOptions), so a reader without cs takes CopyOptions instead. */
    const Options& GetOptions() const EXCLUSIVE_LOCKS_REQUIRED(cs) { return m_opts; }
    /** A copy of the options taken under cs, for readers that do not hold it. */
    Options CopyOptions() const;
    /** Applies `change` to the options under cs, so a reader holding cs sees all of one change or
     *  none of it; the dust rate readable from any thread follows the changed options. Trimming
     *  to a lowered limit is the caller's (node::ChangeMempoolLimits). */
    void UpdateOptions(const std::function<void(Options&)>& change);
    /** As UpdateOptions for a change that may lower the size limit or the expiry: takes cs_main,
     *  then cs (the order of every trim), and when either came out lower runs `trim` with both
     *  held — LimitMempoolSize against the active chain state's coins — before releasing them.
     *  Whether it trimmed. */
    bool UpdateOptionsAndTrim(const std::function<void(Options&)>& change, const std::function<void()>& trim);
    /** Replaces the size limit; the caller trims the pool to it before releasing cs. */
    void SetMaxSizeBytes(int64_t bytes) EXCLUSIVE_LOCKS_REQUIRED(cs) { m_opts.max_size_bytes = bytes; }
    /** The dust fee rate in force, readable from any thread. */
    CFeeRate GetDustRelayFeerate() const { return CFeeRate{m_dust_relay_fee_per_k.load()}; }

    // ---- Queries -------------------------------------------------------------------------

    bool exists(const GenTxid& gtxid) const;
    CTransactionRef get(const uint256& txid) const;
    const CTxMemPoolEntry* GetEntry(const uint256& txid) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    std::optional<txiter> GetIter(const uint256& txid) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    std::optional<txiter> FindEntryIter(const uint256& txid) const EXCLUSIVE_LOCKS_REQUIRED(cs)
    {
        return GetIter(txid);
    }
    /** Handles of the txids that are in the pool; missing ones are skipped. */
    setEntries FindEntryIters(const std::set<uint256>& txids) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Handles in the given order; empty when any txid is missing. */
    std::vector<txiter> FindEntryIterVector(const std::vector<uint256>& txids) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    MempoolTransactionInfo EntryInfo(const GenTxid& gtxid) const;
    /** The record only when the entry entered before `last_sequence`. */
    MempoolTransactionInfo RelayInfo(const GenTxid& gtxid, uint64_t last_sequence) const;
    std::vector<MempoolTransactionInfo> AllTransactionInfo() const;
    std::vector<txiter> EntriesByDepthAndFeerate() const EXCLUSIVE_LOCKS_REQUIRED(cs);
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> AllEntries() const EXCLUSIVE_LOCKS_REQUIRED(cs);
    bool DepthAndFeerateBefore(const uint256& a, const uint256& b, bool wtxid) const;
    void GetAncestryCounts(const uint256& txid, size_t& ancestors, size_t& descendants,
                           size_t* ancestor_size = nullptr, CAmount* ancestor_fees = nullptr) const;
    uint64_t MaxRootDescendantCount(txiter entry) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Adds `entry` and its in-pool descendants to `descendants`. */
    void CollectDescendants(txiter entry, setEntries& descendants) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    bool IsOutpointSpent(const COutPoint& outpoint) const;
    const CTransaction* GetSpendingTx(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    bool SpendsNoMempoolOutputs(const CTransaction& tx) const;
    void FindOutputsPayingScripts(const std::set<CScript>& scripts, std::map<COutPoint, Coin>& coins) const;
    /** Adds the txid's recorded deltas, if any. */
    void AddPrioritisationDeltas(const uint256& txid, double& priority_delta, CAmount& fee_delta) const
        EXCLUSIVE_LOCKS_REQUIRED(cs);
    void ErasePrioritisation(const uint256& txid) EXCLUSIVE_LOCKS_REQUIRED(cs);
    std::vector<PrioritisationInfo> ListPrioritisations() const;
    /** The pool's estimate of its heap use. */
    uint64_t DynamicMemoryUsage() const;
    const std::map<COutPoint, const CTransaction*>& NextTxMap() const EXCLUSIVE_LOCKS_REQUIRED(cs) { return mapNextTx; }
    /** The pool transaction that pays to / spends from the script. */
    const std::map<SpkReuseKey, std::pair<const CTransaction*, const CTransaction*>>& SpkReuseMap() const
        EXCLUSIVE_LOCKS_REQUIRED(cs)
    {
        return m_spk_reuse_map;
    }
    const std::vector<CTransactionRef>& RandomizedTransactions() const EXCLUSIVE_LOCKS_REQUIRED(cs)
    {
        return txns_randomized;
    }

    // ---- Unbroadcast set and load flag ---------------------------------------------------

    void AddUnbroadcastTx(const uint256& txid);
    std::set<uint256> GetUnbroadcastTxs() const;
    bool IsUnbroadcastTx(const uint256& txid) const;
    void RemoveUnbroadcastTx(const uint256& txid, bool unchecked = false);
    void SetLoadAttempted(bool load_attempted);
    bool LoadAttempted() const;

    // ---- Links ---------------------------------------------------------------------------

    void UpdateChild(txiter entry, txiter child, bool add) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void UpdateParent(txiter entry, txiter parent, bool add) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void UnlinkFromChildren(txiter entry) EXCLUSIVE_LOCKS_REQUIRED(cs);

    // ---- Ancestor and descendant limits --------------------------------------------------

    /** The in-pool ancestors of `entry` (not itself), or the first limit it breaks. With
     *  `search_for_parents` the parents come from the inputs, else from the entry's links. */
    util::Result<setEntries> CalculateMemPoolAncestors(const CTxMemPoolEntry& entry, const Limits& limits,
                                                       bool search_for_parents = true) const
        EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** The same for callers that expect success: a failure is logged and gives an empty set. */
    setEntries AssumeCalculateMemPoolAncestors(std::string_view calling_fn_name, const CTxMemPoolEntry& entry,
                                               const Limits& limits, bool search_for_parents = true) const
        EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Checks a package against the pool's limits as if it were one transaction. */
    util::Result<void> CheckPackageChainLimits(const std::vector<CTransactionRef>& package, int64_t total_vsize) const
        EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** The shared ancestor walk; consumes `staged_ancestors`. */
    util::Result<setEntries> CollectAncestorsWithinLimits(int64_t entry_size, uint64_t entry_count,
                                                          setEntries& staged_ancestors, const Limits& limits) const
        EXCLUSIVE_LOCKS_REQUIRED(cs);

    // ---- Adding and prioritising ---------------------------------------------------------

    /** Links an entry just placed in mapTx to its parents and folds it into their totals;
     *  `ancestors` is its complete in-pool ancestor set. */
    void addNewTransaction(txiter entry, const setEntries& ancestors) EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** The same, finding the ancestors from the inputs. */
    void addNewTransaction(txiter entry) EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Links or unlinks `entry` as a child of its parents and moves its size, modified fee and
     *  count into or out of every ancestor's descendant totals. */
    void AdjustAncestors(bool add, txiter entry, const setEntries& ancestors) EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Adds the ancestors' sums to the entry's own ancestor totals. */
    void AddAncestorTotals(txiter entry, const setEntries& ancestors) EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Records an operator's priority and fee adjustment, in the pool or not. False, with
     *  nothing changed, for a priority delta that is not finite or would make the sum so. */
    bool PrioritiseTransaction(const uint256& txid, double priority_delta, const CAmount& fee_delta);

    // ---- Removal -------------------------------------------------------------------------

    void UpdateForRemoveFromMempool(const setEntries& entries_to_remove, bool update_descendants)
        EXCLUSIVE_LOCKS_REQUIRED(cs);
    void RemoveEntrySet(const setEntries& entries, bool update_descendants, MemPoolRemovalReason reason)
        EXCLUSIVE_LOCKS_REQUIRED(cs);
    void removeUnchecked(txiter entry, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void removeRecursive(const CTransaction& tx, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void RemoveConflictsOf(const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Removes the entries `remove` picks and their descendants; every remaining entry's lock
     *  points must then be valid on `chain`. `remove` runs with cs held. */
    void removeForReorg(CChain& chain, std::function<bool(txiter)> remove) EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Upkeep after a block at `block_height` was connected. */
    void RemoveConfirmed(const std::vector<CTransactionRef>& vtx, uint32_t block_height) EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Removes entries that entered before `time` and their descendants; returns the count. */
    int ExpireOlderThan(int64_t time) EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Evicts whole packages, lowest descendant score first, until the pool fits `sizelimit`;
     *  outpoints of removed transactions whose funding transaction is not in the pool go to
     *  `pvNoSpendsRemaining`. Raises the rolling minimum fee. */
    void TrimToSize(size_t sizelimit, std::vector<COutPoint>* pvNoSpendsRemaining = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Counts the outputs of `tx` as confirmed (or no longer) at `height` in the cached
     *  priorities of their pool spenders. */
    void RefreshPrioritiesForBlock(const CTransaction& tx, uint32_t height, bool connected);

    // ---- Re-linking after a reorganisation -----------------------------------------------

    /** Descendants not in the re-added list, per already processed re-added transaction. */
    using cacheMap = std::map<txiter, setEntries, CompareIteratorByHash>;
    /** Links transactions re-added from disconnected blocks (txids in re-addition order) to
     *  their in-pool children and fixes the totals; descendants then over the ancestor limits
     *  are removed ("sizelimit"). */
    void UpdateTransactionsFromBlock(const std::vector<uint256>& hashes_to_update) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void AccountNewDescendants(txiter update_it, cacheMap& cached_descendants, const std::set<uint256>& exclude,
                               std::set<uint256>& descendants_to_remove) EXCLUSIVE_LOCKS_REQUIRED(cs);

    // ---- Fee floors ----------------------------------------------------------------------

    /** The rolling minimum fee rate, decayed since the last block (half-lives by pool use). */
    CFeeRate RollingMinFeeRate(uint64_t sizelimit) const;
    void RaiseRollingMinimumFee(const CFeeRate& rate) EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Recomputes the dynamic dust fee rate. */
    void UpdateDynamicDustFeerate();

    // ---- Replacement diagrams and clusters ------------------------------------------------

    /** The first way a removal set breaks the rule of clusters of at most two, if any. */
    std::optional<std::string> CheckClusterShape(const setEntries& entries) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** The chunks (best first) of the affected transactions before and after the change set. */
    util::Result<std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>>>
    BuildReplacementFeerateDiagrams(const StagedChanges& changes) const;
    /** The given transactions and their clusters, in discovery order; empty when one is missing
     *  or the clusters pass 500 transactions. */
    std::vector<txiter> CollectClusters(const std::vector<uint256>& txids) const EXCLUSIVE_LOCKS_REQUIRED(cs);

    // ---- Consistency --------------------------------------------------------------------

    /** On about one call in check_ratio, recomputes everything kept incrementally against the
     *  chain's coins at `spendheight`; a disagreement is a fatal assertion. */
    void check(const CCoinsViewCache& active_coins_tip, int64_t spendheight) const;

    // ---- Staged changes ------------------------------------------------------------------

    void ApplyStagedChanges(StagedChanges& changes) EXCLUSIVE_LOCKS_REQUIRED(cs);

    /** Epoch guard for walks over the pool. */
    Epoch::Guard GetFreshEpoch() const EXCLUSIVE_LOCKS_REQUIRED(cs) { return Epoch::Guard{m_epoch}; }
    bool visited(const txiter& it) const EXCLUSIVE_LOCKS_REQUIRED(cs) { return m_epoch.visited(it->m_epoch_marker); }

private:
    std::atomic<uint32_t> m_transactions_updated{0};
    uint64_t totalTxSize GUARDED_BY(cs){0};
    CAmount m_total_fee GUARDED_BY(cs){0};
    uint64_t cachedInnerUsage GUARDED_BY(cs){0};
    mutable int64_t m_last_rolling_fee_update GUARDED_BY(cs);
    mutable bool m_block_since_last_fee_bump GUARDED_BY(cs){false};
    mutable double m_rolling_minimum_fee_rate GUARDED_BY(cs){0};
    mutable Epoch m_epoch GUARDED_BY(cs);
    uint64_t m_next_sequence GUARDED_BY(cs){1};
    bool m_load_attempted GUARDED_BY(cs){false};

public:
    EntryIndex mapTx GUARDED_BY(cs);

private:
    std::vector<CTransactionRef> txns_randomized GUARDED_BY(cs);
    std::map<SpkReuseKey, std::pair<const CTransaction*, const CTransaction*>> m_spk_reuse_map GUARDED_BY(cs);
    std::set<uint256> m_unbroadcast_set GUARDED_BY(cs);
    std::map<COutPoint, const CTransaction*> mapNextTx GUARDED_BY(cs);
    std::map<uint256, std::pair<double, CAmount>> m_deltas GUARDED_BY(cs);
    Options m_opts GUARDED_BY(cs);
    std::atomic<CAmount> m_dust_relay_fee_per_k;
    bool m_changeset_open GUARDED_BY(cs){false};

    friend class StagedChanges;
};

/**
 * The change set through which acceptance adds transactions and removes the ones they replace.
 * Staged entries live in a container of their own until Commit moves the very nodes into the
 * pool, so handles stay valid across the commit. Dropped without a commit it leaves the pool as
 * it was. One set at a time per pool; not shared between threads, and used only under the pool's
 * lock: the member functions take it, and code that reaches the members directly holds it.
 *
 * The caller guarantees: a staged transaction is not in the pool; parents are staged before
 * their children; the removals hold every pool descendant of each removed entry.
 */
class CTxMemPool::StagedChanges
{
public:
    static std::unique_ptr<StagedChanges> Create(CTxMemPool& pool);
    ~StagedChanges();
    StagedChanges(const StagedChanges&) = delete;
    StagedChanges& operator=(const StagedChanges&) = delete;

    /** Builds the entry in the staging container, with the txid's recorded fee delta applied. */
    txiter StageNewEntry(const CTransactionRef& tx, CAmount fee, int64_t time, uint32_t entry_height,
                         uint64_t entry_sequence, const CoinAgeCache& coin_age, bool spends_coinbase,
                         int32_t extra_weight, int64_t sigops_cost, LockPoints lp);
    void MarkForRemoval(txiter it);
    /** The staged entry's ancestors in the pool, worked out once and remembered. */
    util::Result<setEntries> CachedAncestors(txiter it, const Limits& limits);
    /** Removes the marked entries ("replaced"), then moves the staged entries into the pool in
     *  staging order; empties the set. */
    void Commit();

    CTxMemPool* const m_pool;
    EntryIndex m_staged_entries GUARDED_BY(m_pool->cs);
    std::vector<txiter> m_staged_order GUARDED_BY(m_pool->cs);
    std::map<txiter, setEntries, CompareIteratorByHash> m_ancestor_cache GUARDED_BY(m_pool->cs);
    setEntries m_removals GUARDED_BY(m_pool->cs);

private:
    explicit StagedChanges(CTxMemPool& pool) EXCLUSIVE_LOCKS_REQUIRED(pool.cs);
};

/**
 * A coin view that answers from the coins of a package being validated, then from the outputs of
 * pool transactions (at MEMPOOL_HEIGHT, never coinbase), then from the base view. It remembers
 * which outpoints it served from outside the base view. HaveCoin sees only the base view. No
 * lock of its own: callers hold what the base view needs; the pool lookup takes the pool lock.
 */
class CCoinsViewMemPool : public CCoinsViewBacked
{
public:
    CCoinsViewMemPool(CCoinsView* base_in, const CTxMemPool& mempool_in);
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    /** Makes the outputs of `tx` visible to later lookups; earlier coins of an outpoint stay. */
    void AddPackageTransaction(const CTransactionRef& tx);
    /** Forgets the package coins and the served set. */
    void ResetPackageCoins();
    const std::unordered_set<COutPoint, CoinOutPointHasher>& GetNonBaseCoins() const { return m_non_base_coins; }

private:
    std::unordered_map<COutPoint, Coin, CoinOutPointHasher> m_package_coins;
    mutable std::unordered_set<COutPoint, CoinOutPointHasher> m_non_base_coins;
    const CTxMemPool& m_mempool;
};

#endif
