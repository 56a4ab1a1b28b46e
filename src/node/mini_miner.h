#ifndef HALMIRET_NODE_MINI_MINER_H
#define HALMIRET_NODE_MINI_MINER_H

// How much extra fee a new transaction must carry so that the unconfirmed ancestry of the outputs
// it spends reaches a target fee rate. The estimator copies the clusters of the pool transactions
// that created the outputs (minus what the new transaction would replace), then simulates block
// building by ancestor fee rate over that private copy until the best remaining package falls
// below the target: whatever is left behind must be paid for by the new transaction.
//
// One estimator serves one request: construct it, then run one calculation. A second
// calculation, or one on an estimator whose copy could not be built, gives an empty map or no
// value. Construction from the pool holds the pool's lock throughout; the calculations take no
// lock. One thread at a time.

#include <policy/cluster_limit.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <util/amount.h>
#include <util/uint256.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

class CTxMemPool;

namespace node {

/** One pool transaction as the simulation sees it, with its ancestor aggregates (itself
 *  included), which fall as its ancestors are placed. */
class EstimatorEntry
{
public:
    EstimatorEntry(CTransactionRef tx, int64_t vsize_self, int64_t vsize_ancestor, CAmount fee_self,
                   CAmount fee_ancestor)
        : m_tx{std::move(tx)}, m_vsize_individual{vsize_self}, m_vsize_with_ancestors{vsize_ancestor},
          m_fee_individual{fee_self}, m_fee_with_ancestors{fee_ancestor}
    {
    }

    const CTransactionRef& GetTx() const { return m_tx; }
    int64_t GetTxSize() const { return m_vsize_individual; }
    int64_t GetSizeWithAncestors() const { return m_vsize_with_ancestors; }
    CAmount GetModifiedFee() const { return m_fee_individual; }
    CAmount GetModFeesWithAncestors() const { return m_fee_with_ancestors; }

    /** Takes a placed ancestor's own size and fee out of the aggregates. */
    void UpdateAncestorState(int64_t vsize, CAmount fee)
    {
        m_vsize_with_ancestors -= vsize;
        m_fee_with_ancestors -= fee;
    }

private:
    CTransactionRef m_tx;
    int64_t m_vsize_individual;
    int64_t m_vsize_with_ancestors;
    CAmount m_fee_individual;
    CAmount m_fee_with_ancestors;
};

/** The fee a package of `vsize` virtual bytes needs at `rate`: never below the consensus minimum
 *  fee. 0 for a size of 0 or below; a size above 2^32 − 1 is a fatal assertion. */
CAmount SelectionMinFee(const CFeeRate& rate, int64_t vsize);

class AncestorBumpEstimator
{
public:
    /** Copies, under the pool's lock, the clusters of the pool transactions that created
     *  `outpoints`, leaving out the pool transactions that spend one of them and their
     *  descendants (the new transaction replaces those). Not ready when a requested transaction
     *  left the pool meanwhile or the clusters pass 500 transactions. */
    AncestorBumpEstimator(const CTxMemPool& pool, const std::vector<COutPoint>& outpoints);

    /** From prepared entries and each entry's descendants (txids, itself included). Not ready
     *  when an entry has no descendant set, a set is empty or names an unknown txid. */
    AncestorBumpEstimator(const std::vector<EstimatorEntry>& entries,
                          const std::map<uint256, std::set<uint256>>& descendant_txids);

    bool IsReadyToCalculate() const { return m_ready_to_calculate; }

    /** The bump fee of each requested outpoint: its transaction's shortfall on its own or with
     *  its unplaced ancestors, whichever is larger. Outpoints sharing unplaced ancestors each
     *  include them in full. Empty when not ready. */
    std::map<COutPoint, CAmount> BumpFeesPerOutpoint(const CFeeRate& target_feerate);

    /** The bump fee of all requested outpoints together, each unplaced ancestor counted once.
     *  No value when not ready. */
    std::optional<CAmount> BumpFeeTotal(const CFeeRate& target_feerate);

    /** The simulation step in which each entry is placed when building without a target; all
     *  members of one package share a step. Empty when not ready. */
    std::map<uint256, uint32_t> InclusionOrder();

private:
    using EntryMap = std::map<uint256, EstimatorEntry>;
    using EntryIter = EntryMap::iterator;

    void SimulateBlock(std::optional<CFeeRate> target_feerate);
    /** Places `package` (txids of entries in the map): lowers its descendants' aggregates and
     *  removes the members from the copy. */
    void RemovePackage(const std::set<uint256>& package);

    bool m_ready_to_calculate{true};
    std::set<uint256> m_to_be_replaced;
    std::map<uint256, std::vector<COutPoint>> m_requested_outpoints_by_txid;
    std::map<uint256, uint32_t> m_inclusion_order;
    std::map<COutPoint, CAmount> m_bump_fees;
    std::set<uint256> m_in_block;
    EntryMap m_entries_by_txid;
    std::vector<EntryIter> m_entries;
    std::map<uint256, std::vector<EntryIter>> m_descendant_set_by_txid;
};

/** A pool transaction's cluster, as one answer of FindClusters gives it. */
struct ClusterOf {
    /** Shared by the transactions of one cluster within the answer; none outside the pool. */
    std::optional<size_t> index;
    /** Its transactions; 0 outside the pool, MAX_PRICED_CLUSTER + 1 for any larger cluster. */
    size_t size{0};
};

/** The clusters of `txids`, one entry each in the same order. Holds the pool's lock for one
 *  cluster at a time, and walks a cluster past MAX_PRICED_CLUSTER only that far (again for each
 *  of its transactions asked). */
std::vector<ClusterOf> FindClusters(const CTxMemPool& pool, const std::vector<uint256>& txids);

/** The bump fee of each of `outpoints` as AncestorBumpEstimator::BumpFeesPerOutpoint gives it,
 *  worked out cluster by cluster, so that many small clusters are not refused as one large one;
 *  the outpoints of a cluster too large to estimate are left out. */
std::map<COutPoint, CAmount> BumpFeesByCluster(const CTxMemPool& pool, const std::vector<COutPoint>& outpoints,
                                               const CFeeRate& target_feerate);

} // namespace node

#endif
