/*
 * Works out bump fees by greedy block building over a private copy of pool entries, then prices
 * what was not placed. Both constructors fill one map that owns the entries, plus two structures
 * holding iterators into it: the candidate list and the per-transaction descendant lists.
 * SimulateBlock picks the best candidate, gathers its unplaced ancestors and hands that package to
 * RemovePackage, which must keep all three structures in step. The calculations then read the
 * entries left in the map, whose aggregates by now cover unplaced ancestors only.
 * BumpFeesByCluster sits on top: it groups outpoints with FindClusters and runs a fresh estimator
 * for each group.
 */
#include <node/mini_miner.h>

#include <consensus/min_fee.h>
#include <protocol.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/feefrac.h>
#include <util/sync.h>

#include <algorithm>
#include <limits>

namespace node {

CAmount SelectionMinFee(const CFeeRate& rate, int64_t vsize)
{
    if (vsize <= 0) return 0;
    // Guards the narrowing cast below: without it a size of 2^32 + 1 would be priced as 1.
    Assert(vsize <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()));
    return std::max(ConsensusMinFee(vsize), rate.FeeForSize(static_cast<uint32_t>(vsize)));
}

namespace {

/** A transaction counts only as well as the weaker of its own rate and its package's rate. */
FeeFrac SelectionFeerate(const EstimatorEntry& entry)
{
    // With a fee of 100 for 100 vB and a parent paying 1000 for 100 vB, the own rate is 1 and the
    // package rate 5.5, so the entry ranks at 1. A rich parent therefore cannot lift a poor child,
    // while a poor parent still drags a rich child down.
    const FeeFrac own{entry.GetModifiedFee(), FeeFracSizeFromVsize(entry.GetTxSize())};
    const FeeFrac package{entry.GetModFeesWithAncestors(), FeeFracSizeFromVsize(entry.GetSizeWithAncestors())};
    return std::min(own, package);
}

} // namespace

AncestorBumpEstimator::AncestorBumpEstimator(const CTxMemPool& pool, const std::vector<COutPoint>& outpoints)
{
    // One hold of the lock covers both the lookups here and the cluster walk below, so the
    // replaced set and the copied aggregates describe the same pool state.
    LOCK(pool.cs);
    for (const COutPoint& outpoint : outpoints) {
        const uint256& txid = outpoint.hash.ToUint256();
        if (!pool.exists(GenTxid::Txid(txid))) {
            // A confirmed output (or an unknown one) has no unconfirmed ancestry to pay for.
            m_bump_fees.emplace(outpoint, 0);
            continue;
        }
        m_requested_outpoints_by_txid[txid].push_back(outpoint);
        if (const CTransaction* spender = pool.GetSpendingTx(outpoint)) {
            const auto spender_it = pool.FindEntryIter(spender->GetHash().ToUint256());
            Assume(spender_it.has_value());
            if (spender_it) {
                CTxMemPool::setEntries replaced;
                pool.CollectDescendants(*spender_it, replaced);
                for (const auto& it : replaced) m_to_be_replaced.insert(it->GetTx().GetHash().ToUint256());
            }
        }
    }
    // With nothing requested from the pool the estimator stays ready: the simulation has no
    // entries to place, and BumpFeesPerOutpoint returns the zeros stored above.
    if (m_requested_outpoints_by_txid.empty()) return;

    std::vector<uint256> txids;
    txids.reserve(m_requested_outpoints_by_txid.size());
    for (const auto& [txid, _] : m_requested_outpoints_by_txid) txids.push_back(txid);
    const std::vector<CTxMemPool::txiter> cluster = pool.CollectClusters(txids);
    if (cluster.empty()) {
        m_ready_to_calculate = false;
        return;
    }

    m_entries.reserve(cluster.size());
    for (const auto& it : cluster) {
        const uint256& txid = it->GetTx().GetHash().ToUint256();
        // The pool's ancestor aggregates can be copied unchanged: descendants of a replaced
        // transaction are replaced too, so no entry kept here has a replaced ancestor inside its
        // totals.
        if (m_to_be_replaced.count(txid) == 0) {
            const auto [entry, inserted] = m_entries_by_txid.emplace(
                txid, EstimatorEntry{it->GetSharedTx(), it->GetTxSize(), it->GetSizeWithAncestors(),
                                     it->GetModifiedFee(), it->GetModFeesWithAncestors()});
            if (inserted) m_entries.push_back(entry);
        } else if (const auto group = m_requested_outpoints_by_txid.find(txid);
                   group != m_requested_outpoints_by_txid.end()) {
            // Outputs of a replaced transaction vanish with the replacement.
            for (const COutPoint& outpoint : group->second) m_bump_fees.emplace(outpoint, 0);
            m_requested_outpoints_by_txid.erase(group);
        }
    }

    // This needs a second pass because the lists store iterators into the entry map, so every kept
    // entry must be in the map before the first list is built. Replaced descendants are not found
    // there and drop out.
    for (const auto& it : cluster) {
        const uint256& txid = it->GetTx().GetHash().ToUint256();
        if (m_to_be_replaced.count(txid) != 0) continue;
        CTxMemPool::setEntries descendants;
        pool.CollectDescendants(it, descendants);
        std::vector<EntryIter>& list = m_descendant_set_by_txid[txid];
        list.reserve(descendants.size());
        for (const auto& desc : descendants) {
            const auto found = m_entries_by_txid.find(desc->GetTx().GetHash().ToUint256());
            if (found != m_entries_by_txid.end()) list.push_back(found);
        }
    }
}

AncestorBumpEstimator::AncestorBumpEstimator(const std::vector<EstimatorEntry>& entries,
                                             const std::map<uint256, std::set<uint256>>& descendant_txids)
{
    // For a duplicate txid the first entry wins. The inserted check keeps the map iterator from
    // entering the candidate list twice, which matters because RemovePackage erases just one
    // occurrence.
    for (const EstimatorEntry& entry : entries) {
        const uint256& txid = entry.GetTx()->GetHash().ToUint256();
        if (descendant_txids.count(txid) == 0) {
            m_ready_to_calculate = false;
            return;
        }
        const auto [it, inserted] = m_entries_by_txid.emplace(txid, entry);
        if (inserted) m_entries.push_back(it);
    }
    for (const auto& [txid, descendants] : descendant_txids) {
        if (descendants.empty()) {
            m_ready_to_calculate = false;
            return;
        }
        std::vector<EntryIter> list;
        list.reserve(descendants.size());
        for (const uint256& desc : descendants) {
            const auto found = m_entries_by_txid.find(desc);
            if (found == m_entries_by_txid.end()) {
                m_ready_to_calculate = false;
                return;
            }
            list.push_back(found);
        }
        m_descendant_set_by_txid.emplace(txid, std::move(list));
    }
}

void AncestorBumpEstimator::RemovePackage(const std::set<uint256>& package)
{
    // Lowering aggregates and erasing entries must stay separate loops. If B spends A and both are
    // placed, A's list names A and B; were B erased first, A's turn would write through an invalid
    // iterator.
    for (const uint256& txid : package) {
        const EstimatorEntry& member = m_entries_by_txid.at(txid);
        m_in_block.insert(txid);
        const int64_t vsize = member.GetTxSize();
        const CAmount fee = member.GetModifiedFee();
        for (const EntryIter& desc : m_descendant_set_by_txid.at(txid)) desc->second.UpdateAncestorState(vsize, fee);
    }
    // Iterators held by the remaining lists stay valid only if the package contains every unplaced
    // ancestor of its members, as SimulateBlock arranges: then no entry left behind has a removed
    // descendant. Erasing from a std::map does not disturb iterators to other elements.
    for (const uint256& txid : package) {
        m_descendant_set_by_txid.erase(txid);
        const auto it = m_entries_by_txid.find(txid);
        // The candidate list has to give up the iterator before the map erases the entry, since an
        // invalidated iterator may not even be compared.
        m_entries.erase(std::find(m_entries.begin(), m_entries.end(), it));
        m_entries_by_txid.erase(it);
    }
}

void AncestorBumpEstimator::SimulateBlock(std::optional<CFeeRate> target_feerate)
{
    uint32_t step{0};
    while (!m_entries_by_txid.empty()) {
        // Only the best entry is used, and the selection order is total (ties go to the lower
        // txid), so finding the best is the same as sorting the list and taking its head.
        const auto best = std::min_element(m_entries.begin(), m_entries.end(), [](const EntryIter& a, const EntryIter& b) {
            // The comparison is reversed so that min_element yields the highest rate.
            const auto cmp = SelectionFeerate(a->second) <=> SelectionFeerate(b->second);
            if (cmp != 0) return cmp > 0;
            return a->first < b->first;
        });
        const EstimatorEntry& best_entry = (*best)->second;
        // The stop test compares amounts: a package paying 900 where the target asks 1000 ends the
        // simulation, while one paying exactly 1000 is still placed. Without a target the loop
        // runs until the map is empty.
        if (target_feerate &&
            best_entry.GetModFeesWithAncestors() <
                SelectionMinFee(*target_feerate, best_entry.GetSizeWithAncestors())) {
            break;
        }

        std::set<uint256> package;
        // Walks the inputs upwards from the best entry. Parents missing from the map are confirmed
        // or already placed, so the walk stops there, and the package matches the aggregates just
        // tested.
        std::set<uint256> to_walk{(*best)->first};
        while (!to_walk.empty()) {
            const uint256 txid = *to_walk.begin();
            to_walk.erase(to_walk.begin());
            package.insert(txid);
            for (const CTxIn& in : m_entries_by_txid.at(txid).GetTx()->vin) {
                const uint256& parent = in.prevout.hash.ToUint256();
                if (m_entries_by_txid.count(parent) != 0 && package.count(parent) == 0) to_walk.insert(parent);
            }
        }
        for (const uint256& txid : package) m_inclusion_order.emplace(txid, step);
        RemovePackage(package);
        ++step;
    }
    // The simulation has consumed entries and lowered aggregates, so a second run would start from
    // a half-built block.
    m_ready_to_calculate = false;
}

std::map<uint256, uint32_t> AncestorBumpEstimator::InclusionOrder()
{
    // The order is kept after the run that fills it, so calling again returns the same map.
    if (m_ready_to_calculate) SimulateBlock(std::nullopt);
    return m_inclusion_order;
}

std::map<COutPoint, CAmount> AncestorBumpEstimator::BumpFeesPerOutpoint(const CFeeRate& target_feerate)
{
    if (!m_ready_to_calculate) return {};
    SimulateBlock(target_feerate);

    // Placed transactions meet the target without help. Removing their groups leaves only the
    // unplaced ones for the loop below.
    for (const uint256& txid : m_in_block) {
        const auto group = m_requested_outpoints_by_txid.find(txid);
        if (group == m_requested_outpoints_by_txid.end()) continue;
        for (const COutPoint& outpoint : group->second) m_bump_fees.emplace(outpoint, 0);
        m_requested_outpoints_by_txid.erase(group);
    }
    for (const auto& [txid, outpoints] : m_requested_outpoints_by_txid) {
        const auto it = m_entries_by_txid.find(txid);
        if (it == m_entries_by_txid.end()) continue;
        const EstimatorEntry& entry = it->second;
        // Meet the target on its own and together with the ancestors that stay behind.
        const CAmount own = SelectionMinFee(target_feerate, entry.GetTxSize()) - entry.GetModifiedFee();
        // Take a target asking 5 per vB, and a transaction of 100 vB paying 200 whose unplaced
        // package is 300 vB paying 400. It lacks 300 on its own and 1100 with its ancestors, so
        // the bump is 1100. If the ancestors paid more than their share, the own shortfall would
        // be the larger one.
        const CAmount package =
            SelectionMinFee(target_feerate, entry.GetSizeWithAncestors()) - entry.GetModFeesWithAncestors();
        const CAmount bump = std::max<CAmount>({own, package, 0});
        for (const COutPoint& outpoint : outpoints) m_bump_fees.emplace(outpoint, bump);
    }
    return m_bump_fees;
}

std::optional<CAmount> AncestorBumpEstimator::BumpFeeTotal(const CFeeRate& target_feerate)
{
    if (!m_ready_to_calculate) return std::nullopt;
    SimulateBlock(target_feerate);

    std::set<uint256> to_walk;
    for (const auto& [txid, _] : m_requested_outpoints_by_txid) {
        if (m_in_block.count(txid) == 0 && m_entries_by_txid.count(txid) != 0) to_walk.insert(txid);
    }
    // The package starts from the requested transactions still unplaced and grows by their
    // unplaced ancestors. Being a set, it holds a shared ancestor once.
    std::set<uint256> package{to_walk};
    std::set<uint256> walked;
    while (!to_walk.empty()) {
        const uint256 txid = *to_walk.begin();
        for (const CTxIn& in : m_entries_by_txid.at(txid).GetTx()->vin) {
            const uint256& parent = in.prevout.hash.ToUint256();
            if (m_entries_by_txid.count(parent) == 0) continue;
            package.insert(parent);
            if (walked.count(parent) == 0) to_walk.insert(parent);
        }
        walked.insert(txid);
        to_walk.erase(txid);
    }

    int64_t size{0};
    CAmount fee{0};
    // Sums individual sizes and fees, not ancestor aggregates, which would count shared ancestors
    // repeatedly. Two 100 vB children of one unplaced 200 vB parent give 400 vB here, against 300
    // vB for each child in BumpFeesPerOutpoint.
    for (const uint256& txid : package) {
        const EstimatorEntry& entry = m_entries_by_txid.at(txid);
        size += entry.GetTxSize();
        fee += entry.GetModifiedFee();
    }
    // When everything requested was placed, size and fee are both 0 and so is the result.
    const CAmount need = SelectionMinFee(target_feerate, size);
    return need > fee ? need - fee : 0;
}

std::vector<ClusterOf> FindClusters(const CTxMemPool& pool, const std::vector<uint256>& txids)
{
    std::vector<ClusterOf> result(txids.size());
    std::map<uint256, size_t> index_of;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < txids.size(); ++i) {
        // Repeated txids and members of a cluster already walked are answered here without taking
        // the lock or walking again.
        if (const auto known = index_of.find(txids[i]); known != index_of.end()) {
            result[i] = {known->second, sizes[known->second]};
            continue;
        }
        // The index is used up only once a size is pushed, so a txid outside the pool leaves no
        // gap; its result keeps the default of no index and size 0.
        const size_t index = sizes.size();
        {
            LOCK(pool.cs);
            if (!pool.exists(GenTxid::Txid(txids[i]))) continue;
            const std::vector<CTxMemPool::txiter> cluster = pool.CollectClusters({txids[i]});
            if (cluster.empty()) {
                // Its members stay unknown: each one asked walks the bound again.
                sizes.push_back(MAX_PRICED_CLUSTER + 1);
                index_of.emplace(txids[i], index);
            } else {
                sizes.push_back(cluster.size());
                // The lock is released between clusters, so the pool may change and a later walk
                // can meet a member already recorded. emplace then keeps that member's earlier
                // index.
                for (const auto& member : cluster) index_of.emplace(member->GetTx().GetHash().ToUint256(), index);
            }
        }
        result[i] = {index, sizes[index]};
    }
    return result;
}

std::map<COutPoint, CAmount> BumpFeesByCluster(const CTxMemPool& pool, const std::vector<COutPoint>& outpoints,
                                               const CFeeRate& target_feerate)
{
    std::vector<uint256> txids;
    txids.reserve(outpoints.size());
    for (const COutPoint& outpoint : outpoints) txids.push_back(outpoint.hash.ToUint256());
    const std::vector<ClusterOf> clusters = FindClusters(pool, txids);
    // Outputs of transactions outside the pool need no estimate of a cluster: they share one.
    std::map<std::optional<size_t>, std::vector<COutPoint>> groups;
    // Relies on FindClusters answering in input order, so clusters[i] belongs to outpoints[i].
    // Outpoints without an index gather under the empty optional.
    for (size_t i = 0; i < outpoints.size(); ++i) groups[clusters[i].index].push_back(outpoints[i]);

    std::map<COutPoint, CAmount> bump_fees;
    for (const auto& [index, group] : groups) {
        // The estimate is exact per cluster: placing one cluster's packages never changes
        // another's. A cluster that grew past the bound since it was found leaves its outpoints
        // out, as one found past it does.
        AncestorBumpEstimator estimator{pool, group};
        // Skipping leaves these outpoints absent from the result, which callers must tell apart
        // from a bump fee of 0.
        if (!estimator.IsReadyToCalculate()) continue;
        bump_fees.merge(estimator.BumpFeesPerOutpoint(target_feerate));
    }
    return bump_fees;
}

} // namespace node
