// Removing the tip block of a chain state, and whether the blocks down to one can be removed.

#include <validation.h>

#include <coins/disconnected.h>
#include <coins/removal_reason.h>
#include <consensus/validation.h>
#include <node/mempool_stats.h>
#include <node/validation_signals.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/tinyformat.h>
#include <validation_disconnect.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

namespace {

//! The height of a prune lock that protects nothing.
constexpr uint64_t INACTIVE_PRUNE_LOCK{std::numeric_limits<uint64_t>::max()};

} // namespace

void MovePruneLocksBack(node::BlockManager& blockman, int removed_height)
{
    const uint64_t from = removed_height > 0 ? uint64_t(removed_height - 1) : 0;
    for (auto& [name, lock] : blockman.m_prune_locks) {
        // An inactive lock keeps its marker; a lock at 0 stays there rather than wrapping round
        // to "inactive", which would allow pruning everything.
        if (lock.height_first == INACTIVE_PRUNE_LOCK || lock.height_first < from || lock.height_first == 0) continue;
        --lock.height_first;
        LogDebug(VLLog::LogFlags::PRUNE, "%s prune lock moved back to %d\n", name, lock.height_first);
    }
}

bool CheckDataToDisconnect(const Chainstate& chainstate, BlockValidationState& state, const CBlockIndex& lowest)
{
    for (const CBlockIndex* entry = chainstate.m_chain.Tip(); entry && entry->nHeight >= lowest.nHeight;
         entry = entry->pprev) {
        if (entry->nStatus & BLOCK_HAVE_DATA) continue;
        // Only data dropped as unreadable is asked for again; pruned data is not.
        const bool fetched_again = chainstate.m_blockman.m_dropped_data.contains(const_cast<CBlockIndex*>(entry));
        return state.Error(tinyformat::format("Block %s at height %d has no stored data%s",
                                              entry->GetBlockHash().ToString(), entry->nHeight,
                                              fetched_again ? "; it is being fetched again from a peer" : ""));
    }
    return true;
}

bool Chainstate::DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
{
    CBlockIndex* pindexDelete = m_chain.Tip();
    Assert(pindexDelete);
    Assert(pindexDelete->pprev);

    auto pblock = std::make_shared<CBlock>();
    if (!m_blockman.ReadBlock(*pblock, *pindexDelete)) {
        LogError("DisconnectTip(): Failed to read block\n");
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    {
        CCoinsViewCache view{&CoinsTip()};
        assert(view.GetBestBlock() == pindexDelete->GetBlockHash());
        if (DisconnectBlock(*pblock, pindexDelete, view) != DISCONNECT_OK) {
            LogError("DisconnectTip(): DisconnectBlock %s failed\n", pindexDelete->GetBlockHash().ToString());
            return false;
        }
        const bool flushed = view.FlushToBase();
        assert(flushed);
    }
    LogDebug(VLLog::LogFlags::BENCH, "- Disconnect block: %.2fms\n",
             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());

    MovePruneLocksBack(m_blockman, pindexDelete->nHeight);

    if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;

    if (disconnectpool && m_mempool) {
        LOCK(m_mempool->cs);
        for (auto it = pblock->vtx.rbegin(); it != pblock->vtx.rend(); ++it) {
            m_mempool->RefreshPrioritiesForBlock(**it, uint32_t(pindexDelete->nHeight), /*connected=*/false);
        }
        for (const CTransactionRef& evicted : disconnectpool->AddTransactionsFromBlock(pblock->vtx)) {
            m_mempool->removeRecursive(*evicted, MemPoolRemovalReason::REORG);
        }
    }

    m_chain.SetTipIndex(pindexDelete->pprev);
    UpdateWeightLimitHorizon();
    m_chainman.UpdateIBDStatus();
    UpdateTip(pindexDelete->pprev);

    if (ValidationSignals* signals = m_chainman.m_options.signals) signals->BlockDisconnected(pblock, pindexDelete);

    if (m_mempool) {
        int64_t tx_count;
        {
            LOCK(m_mempool->cs);
            tx_count = int64_t(m_mempool->size());
        }
        const CTxMemPool::Options opts = m_mempool->CopyOptions();
        const CFeeRate min_fee = std::max(m_mempool->RollingMinFeeRate(uint64_t(opts.max_size_bytes)),
                                          opts.min_relay_feerate);
        MempoolStatsRecorder::Instance().AddSample(tx_count, int64_t(m_mempool->DynamicMemoryUsage()),
                                                          min_fee.GetFeePerK());
    }
    return true;
}
