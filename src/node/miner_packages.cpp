// The ancestor fee-rate package pass of block assembly, and the budget tests and the addition
// step it shares with the priority pass.

#include <node/miner.h>

#include <consensus/min_fee.h>
#include <kernel/tx_verify.h>
#include <policy/coin_age_priority.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/serialize.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace node {
namespace {

/** A record's figures for CompareByAncestorFeeRate: its ancestor totals and its own entry. */
struct FeeRateKey {
    // Doubles, because ranking multiplies a fee by a size: in 64-bit integers that product could
    // overflow, here it at worst rounds.
    double ancestor_fees;
    double ancestor_size;
    const CTxMemPoolEntry& entry;
};

FeeRateKey KeyOf(const ModifiedPackageEntry& e)
{
    return {static_cast<double>(e.nModFeesWithAncestors), static_cast<double>(e.nSizeWithAncestors), *e.iter};
}

FeeRateKey KeyOf(const CTxMemPoolEntry& e)
{
    return {static_cast<double>(e.GetModFeesWithAncestors()), static_cast<double>(e.GetSizeWithAncestors()), e};
}

/** (fee, size) of the lower of the entry's own rate and its package's; a tie keeps its own. */
std::pair<double, double> LowerRate(const FeeRateKey& k)
{
    const double own_fee = static_cast<double>(k.entry.GetModifiedFee());
    const double own_size = static_cast<double>(k.entry.GetTxSize());
    // Cross-multiplying avoids a division. An own rate of 1000 over 200 against a package of 1500
    // over 500 compares 500000 with 300000, so the package's rate is used: a well-paying child
    // cannot rank above what its low-paying ancestors allow.
    if (own_fee * k.ancestor_size > k.ancestor_fees * own_size) return {k.ancestor_fees, k.ancestor_size};
    return {own_fee, own_size};
}

bool Before(const FeeRateKey& a, const FeeRateKey& b)
{
    const auto [a_fee, a_size] = LowerRate(a);
    const auto [b_fee, b_size] = LowerRate(b);
    const double f1 = a_fee * b_size;
    const double f2 = b_fee * a_size;
    // The txid settles ties between different transactions, and gives false for an entry against
    // itself, as an ordered index requires.
    if (f1 == f2) return a.entry.GetTx().GetHash() < b.entry.GetTx().GetHash();
    return f1 > f2;
}

/** Sums serialized sizes the way block sizes are counted: past 2^64 - 1 is the size failure. */
uint64_t CheckedAdd(uint64_t a, uint64_t b)
{
    // Subtracting on the limit's side keeps the test itself from wrapping: with a at 2^64 - 6, b
    // may be at most 5.
    if (b > std::numeric_limits<uint64_t>::max() - a) ThrowSizeOverflow();
    return a + b;
}

/** Where consecutive failures give up: near a full block the rest of the pool is unlikely to fit. */
constexpr int MAX_CONSECUTIVE_FAILURES{1000};
constexpr uint64_t BLOCK_FULL_ENOUGH_WEIGHT_DELTA{4000};
constexpr uint64_t BLOCK_FULL_ENOUGH_SIZE_DELTA{1000};

} // namespace

bool CompareByAncestorFeeRate::operator()(const ModifiedPackageEntry& a, const ModifiedPackageEntry& b) const
{
    return Before(KeyOf(a), KeyOf(b));
}

bool CompareByAncestorFeeRate::operator()(const ModifiedPackageEntry& a, const CTxMemPoolEntry& b) const
{
    return Before(KeyOf(a), KeyOf(b));
}

bool CompareByAncestorCount::operator()(const CTxMemPool::txiter& a, const CTxMemPool::txiter& b) const
{
    // An entry's count includes itself and its ancestors, so it exceeds the count of each of those
    // ancestors: a chain of three sorts as 1, 2, 3. Sorting by it is therefore enough to put a
    // transaction after those it spends from.
    if (a->GetCountWithAncestors() != b->GetCountWithAncestors()) {
        return a->GetCountWithAncestors() < b->GetCountWithAncestors();
    }
    return CompareIteratorByHash{}(a, b);
}

bool BlockAssembler::TestPackage(uint64_t package_size, int64_t package_sigops) const
{
    // An exact fit is refused: with a cap of 2400000 and 8000 used, the scaled package must stay
    // below 2392000. Virtual sizes are rounded up, so this is at least as strict as the exact
    // weight AddToBlock adds.
    if (nBlockWeight + WITNESS_SCALE_FACTOR * package_size >= nBlockWeightCap) return false;
    const uint64_t sigops_cap = BlockWeightLimits{nBlockWeightCap}.max_block_sigops_cost;
    // A negative cost would turn huge in the cast below, and the second check keeps the sum from
    // wrapping to a small, passing value.
    Assert(package_sigops >= 0);
    Assert(nBlockSigOpsCost <= std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(package_sigops));
    return nBlockSigOpsCost + static_cast<uint64_t>(package_sigops) < sigops_cap;
}

bool BlockAssembler::CheckPackageTransactions(const CTxMemPool::setEntries& package) const
{
    // Starts from the running size, which already holds the reserve, and tests the sum as it
    // grows, so one member too many refuses the package whole.
    uint64_t potential_size = nBlockSize;
    for (const CTxMemPool::txiter& it : package) {
        if (!IsTxFinal(it->GetTx(), nHeight, nLockTimeCutoff)) return false;
        if (fNeedSizeAccounting) {
            potential_size = CheckedAdd(potential_size, CheckedSerializeSize(it->GetTx(), TX_WITH_WITNESS));
            if (potential_size >= m_options.nBlockMaxSize) return false;
        }
    }
    return true;
}

void BlockAssembler::AddToBlock(const CTxMemPool& mempool, CTxMemPool::txiter entry)
{
    // No budget is tested here: the caller must have done so, and must add parents first, since
    // the block's order is the order of these calls.
    pblocktemplate->block.vtx.push_back(entry->GetSharedTx());
    pblocktemplate->vTxFees.push_back(entry->GetFee());
    pblocktemplate->vTxSigOpsCost.push_back(entry->GetSigOpCost());
    if (fNeedSizeAccounting) nBlockSize = CheckedAdd(nBlockSize, CheckedSerializeSize(entry->GetTx(), TX_WITH_WITNESS));
    nBlockWeight = CheckedAdd(nBlockWeight, static_cast<uint64_t>(entry->GetWeight()));
    ++nBlockTx;
    nBlockSigOpsCost += static_cast<uint64_t>(entry->GetSigOpCost());
    // The base fee, which the coinbase can really claim; modified fees only steer selection.
    nBlockFees += entry->GetFee();
    inBlock.insert(entry);

    if (m_options.print_priority) {
        double priority = entry->PriorityAtHeight(nHeight);
        CAmount unused_fee_delta = 0;
        mempool.AddPrioritisationDeltas(entry->GetTx().GetHash().ToUint256(), priority, unused_fee_delta);
        LogInfo("priority %.1f fee rate %s txid %s\n", priority,
                CFeeRate(entry->GetModifiedFee(), static_cast<uint32_t>(entry->GetTxSize())).Format(),
                entry->GetTx().GetHash().ToUint256().GetHex());
        pblocktemplate->vTxPriorities.push_back(priority);
    }
}

int BlockAssembler::UpdateModifiedDescendants(const CTxMemPool& mempool, const CTxMemPool::setEntries& added,
                                              ModifiedPackageSet& modified) const
{
    int updated = 0;
    auto& by_entry = modified.get<modified_by_entry>();
    for (const CTxMemPool::txiter& parent : added) {
        CTxMemPool::setEntries descendants;
        mempool.CollectDescendants(parent, descendants);
        for (const CTxMemPool::txiter& desc : descendants) {
            // The descendants gathered can include entries that are themselves being added, which
            // need no record.
            if (added.count(desc)) continue;
            ++updated;
            auto found = by_entry.find(desc);
            if (found == by_entry.end()) found = by_entry.insert(ModifiedPackageEntry{desc}).first;
            // modify re-sorts the record in the fee-rate index after the change. A child with
            // totals of 3000 over 500 whose parent of 1000 over 200 went in becomes 2000 over 300;
            // with two parents added it is reduced, and counted, twice.
            by_entry.modify(found, [&](ModifiedPackageEntry& e) {
                e.nModFeesWithAncestors -= parent->GetModifiedFee();
                e.nSizeWithAncestors -= static_cast<uint64_t>(parent->GetTxSize());
                e.nSigOpCostWithAncestors -= parent->GetSigOpCost();
            });
        }
    }
    return updated;
}

void BlockAssembler::SortPackageForBlock(const CTxMemPool::setEntries& package,
                                         std::vector<CTxMemPool::txiter>& sorted) const
{
    sorted.assign(package.begin(), package.end());
    std::sort(sorted.begin(), sorted.end(), CompareByAncestorCount{});
}

void BlockAssembler::DropEntriesInBlock(CTxMemPool::setEntries& entries) const
{
    for (auto it = entries.begin(); it != entries.end();) {
        it = inBlock.count(*it) ? entries.erase(it) : std::next(it);
    }
}

void BlockAssembler::addPackageTxs(const CTxMemPool& mempool, int& packages_selected, int& descendants_updated)
{
    ModifiedPackageSet modified;
    auto& modified_by_rate = modified.get<modified_by_feerate>();
    auto& modified_by_iter = modified.get<modified_by_entry>();
    // Entries tried from the modified set and dropped from it. Without this record the pool walk
    // could reach them later and try them again with stale totals.
    CTxMemPool::setEntries failed;

    // What the priority pass took already lowers its descendants' packages.
    descendants_updated += UpdateModifiedDescendants(mempool, inBlock, modified);

    const auto& by_score = mempool.mapTx.get<CTxMemPool::by_ancestor_feerate>();
    auto mi = by_score.begin();
    int consecutive_failures = 0;
    std::vector<CTxMemPool::txiter> sorted;

    // Merges two best-first sequences, the pool's index and the modified set, and unless it
    // returns early runs until both are used up.
    while (mi != by_score.end() || !modified.empty()) {
        if (mi != by_score.end()) {
            const CTxMemPool::txiter candidate = mempool.mapTx.project<0>(mi);
            // A modified entry's pool totals are stale; it is tried from the set instead.
            if (modified_by_iter.count(candidate) || inBlock.count(candidate) || failed.count(candidate)) {
                ++mi;
                continue;
            }
        }

        CTxMemPool::txiter iter;
        bool from_modified;
        if (mi == by_score.end()) {
            iter = modified_by_rate.begin()->iter;
            from_modified = true;
        } else if (!modified.empty() && CompareByAncestorFeeRate{}(*modified_by_rate.begin(), *mi)) {
            iter = modified_by_rate.begin()->iter;
            from_modified = true;
        } else {
            iter = mempool.mapTx.project<0>(mi);
            from_modified = false;
            // Advancing now means a pool candidate that fails is not met again by the walk. An
            // entry from the set stays at its front until erased, so each failure path below must
            // erase it or the loop would not end.
            ++mi;
        }
        Assert(!inBlock.count(iter));

        uint64_t package_size;
        CAmount package_fees;
        int64_t package_sigops;
        if (from_modified) {
            const ModifiedPackageEntry& entry = *modified_by_rate.begin();
            package_size = entry.nSizeWithAncestors;
            package_fees = entry.nModFeesWithAncestors;
            package_sigops = entry.nSigOpCostWithAncestors;
        } else {
            package_size = static_cast<uint64_t>(iter->GetSizeWithAncestors());
            package_fees = iter->GetModFeesWithAncestors();
            package_sigops = iter->GetSigOpCostWithAncestors();
        }
        // The pool's ancestor limits keep every package far below 2^31 virtual bytes.
        Assert(package_size <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
        const auto package_size32 = static_cast<uint32_t>(package_size);

        // Packages come best first, so one below the minimum means all the rest are too.
        const CAmount min_fee = std::max(ConsensusMinFee(static_cast<int64_t>(package_size)),
                                         m_options.blockMinFeeRate.FeeForSize(package_size32));
        if (package_fees < min_fee) return;

        if (!TestPackage(package_size, package_sigops)) {
            if (from_modified) {
                modified_by_rate.erase(modified_by_rate.begin());
                failed.insert(iter);
            }
            ++consecutive_failures;
            // Gives up on the 1001st failure in a row at the earliest, and only near the cap: with
            // a cap of 2400000 the block must weigh more than 2396000. Until then a smaller
            // package may still fit.
            if (consecutive_failures > MAX_CONSECUTIVE_FAILURES &&
                nBlockWeight + BLOCK_FULL_ENOUGH_WEIGHT_DELTA > nBlockWeightCap) {
                return;
            }
            continue;
        }

        CTxMemPool::setEntries package = mempool.AssumeCalculateMemPoolAncestors(
            "addPackageTxs", *iter, CTxMemPool::Limits::NoLimits(), /*search_for_parents=*/false);
        // The ancestors found include those already in the block; adding them again would
        // duplicate transactions.
        DropEntriesInBlock(package);
        package.insert(iter);

        if (!CheckPackageTransactions(package)) {
            if (from_modified) {
                modified_by_rate.erase(modified_by_rate.begin());
                failed.insert(iter);
            }
            // A failure counts only with size accounting on; without it the only cause is a
            // non-final transaction, which says nothing about how full the block is.
            if (fNeedSizeAccounting) {
                ++consecutive_failures;
                if (consecutive_failures > MAX_CONSECUTIVE_FAILURES &&
                    nBlockSize + BLOCK_FULL_ENOUGH_SIZE_DELTA > m_options.nBlockMaxSize) {
                    return;
                }
            }
            continue;
        }

        SortPackageForBlock(package, sorted);
        for (const CTxMemPool::txiter& entry : sorted) {
            AddToBlock(mempool, entry);
            // An entry now in the block must leave the set, or it could be picked again and trip
            // the Assert above. Erasing one that is absent does nothing.
            modified_by_iter.erase(entry);
        }
        ++packages_selected;
        pblocktemplate->m_package_feerates.emplace_back(package_fees, static_cast<int32_t>(package_size32));
        // The package holds just the entries added now, so those taken earlier are not subtracted
        // from their descendants a second time.
        descendants_updated += UpdateModifiedDescendants(mempool, package, modified);
        consecutive_failures = 0;
    }
}

} // namespace node
