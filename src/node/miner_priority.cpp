// The coin-age priority area of block assembly: before the fee-rate pass, the transactions that
// have moved the most value for the longest, whatever their fee, up to -blockprioritysize bytes.

#include <node/miner.h>

#include <common/args.h>
#include <kernel/tx_verify.h>
#include <util/check.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace node {
namespace {

using PriorityItem = std::pair<double, CTxMemPool::txiter>;

/** Heap order: higher priority, then higher base fee rate, then larger txid ranks higher. */
struct PriorityLess {
    bool operator()(const PriorityItem& a, const PriorityItem& b) const
    {
        if (a.first != b.first) return a.first < b.first;
        const double a_rate = static_cast<double>(a.second->GetFee()) * static_cast<double>(b.second->GetTxSize());
        const double b_rate = static_cast<double>(b.second->GetFee()) * static_cast<double>(a.second->GetTxSize());
        if (a_rate != b_rate) return a_rate < b_rate;
        return a.second->GetTx().GetHash() < b.second->GetTx().GetHash();
    }
};

/** Near a full block: how close counts as full, and how many near-full tries are allowed. */
constexpr uint64_t PRIORITY_FULL_WEIGHT_DELTA{400};
constexpr uint64_t PRIORITY_FULL_SIGOPS_DELTA{8};
constexpr uint64_t PRIORITY_FULL_SIZE_DELTA{100};
constexpr uint64_t PRIORITY_NEAR_WEIGHT_DELTA{4000};
constexpr uint64_t PRIORITY_NEAR_SIZE_DELTA{1000};
constexpr int PRIORITY_MAX_NEAR_FULL_TRIES{50};

} // namespace

bool BlockAssembler::isStillDependent(const CTxMemPool& mempool, CTxMemPool::txiter entry) const
{
    Assert(entry != mempool.mapTx.end());
    for (const CTxMemPoolEntry& parent : entry->GetMemPoolParentsConst()) {
        if (!inBlock.count(mempool.mapTx.iterator_to(parent))) return true;
    }
    return false;
}

bool BlockAssembler::TestPriorityTxForBlock(CTxMemPool::txiter entry)
{
    // Judged against the template's live cap: the option maximum may lie far above the room the
    // adaptive limit gives this block.
    if (!TestPackage(static_cast<uint64_t>(entry->GetSizeWithAncestors()), entry->GetSigOpCostWithAncestors())) {
        const uint64_t sigops_cap = BlockWeightLimits{nBlockWeightCap}.max_block_sigops_cost;
        if (sigops_cap <= PRIORITY_FULL_SIGOPS_DELTA || nBlockSigOpsCost > sigops_cap - PRIORITY_FULL_SIGOPS_DELTA ||
            nBlockWeight + PRIORITY_FULL_WEIGHT_DELTA > nBlockWeightCap || nLastFewTxs > PRIORITY_MAX_NEAR_FULL_TRIES) {
            fBlockFinished = true;
        } else if (nBlockWeight + PRIORITY_NEAR_WEIGHT_DELTA > nBlockWeightCap) {
            ++nLastFewTxs;
        }
        return false;
    }
    if (!CheckPackageTransactions(CTxMemPool::setEntries{entry})) {
        if (nBlockSize + PRIORITY_FULL_SIZE_DELTA > m_options.nBlockMaxSize || nLastFewTxs > PRIORITY_MAX_NEAR_FULL_TRIES) {
            fBlockFinished = true;
        } else if (nBlockSize + PRIORITY_NEAR_SIZE_DELTA > m_options.nBlockMaxSize) {
            ++nLastFewTxs;
        }
        return false;
    }
    return true;
}

void BlockAssembler::addPriorityTxs(const CTxMemPool& mempool, int& packages_selected)
{
    // A negative option compares as a huge unsigned value, leaving the block's own size limit.
    const uint64_t area_size = std::min(
        static_cast<uint64_t>(Args().GetIntValue("-blockprioritysize", DEFAULT_BLOCK_PRIORITY_SIZE)), m_options.nBlockMaxSize);
    if (area_size == 0) return;

    // The area is bounded in bytes, so sizes are counted while it fills.
    const bool size_accounting = fNeedSizeAccounting;
    fNeedSizeAccounting = true;

    std::vector<PriorityItem> heap;
    heap.reserve(mempool.mapTx.size());
    for (auto it = mempool.mapTx.begin(); it != mempool.mapTx.end(); ++it) {
        double priority = it->PriorityAtHeight(nHeight);
        CAmount unused_fee_delta = 0;
        mempool.AddPrioritisationDeltas(it->GetTx().GetHash().ToUint256(), priority, unused_fee_delta);
        heap.emplace_back(priority, it);
    }
    std::make_heap(heap.begin(), heap.end(), PriorityLess{});

    // Entries waiting for a parent, with the priority they were taken at.
    std::map<CTxMemPool::txiter, double, CompareIteratorByHash> waiting;

    while (!heap.empty() && !fBlockFinished) {
        std::pop_heap(heap.begin(), heap.end(), PriorityLess{});
        const auto [priority, iter] = heap.back();
        heap.pop_back();
        Assert(!inBlock.count(iter));

        if (isStillDependent(mempool, iter)) {
            waiting.emplace(iter, priority);
            continue;
        }
        if (!TestPriorityTxForBlock(iter)) continue;

        AddToBlock(mempool, iter);
        ++packages_selected;
        if (nBlockSize >= area_size || priority <= PRIORITY_AREA_FLOOR) break;

        for (const CTxMemPoolEntry& child : iter->GetMemPoolChildrenConst()) {
            const auto found = waiting.find(mempool.mapTx.iterator_to(child));
            if (found == waiting.end()) continue;
            heap.emplace_back(found->second, found->first);
            std::push_heap(heap.begin(), heap.end(), PriorityLess{});
            waiting.erase(found);
        }
    }

    fNeedSizeAccounting = size_accounting;
}

} // namespace node
