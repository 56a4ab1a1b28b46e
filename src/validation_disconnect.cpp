// Removing the tip block of a chain state, and whether the blocks down to one can be removed.

#include <validation.h>

#include <coins/disconnected.h>
#include <coins/removal_reason.h>
#include <consensus/validation.h>
#include <node/mempool_stats.h>
#include <node/undo.h>
#include <node/validation_signals.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/signalinterrupt.h>
#include <util/tinyformat.h>
#include <validation_disconnect.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace {

//! The height of a prune lock that protects nothing.
constexpr uint64_t INACTIVE_PRUNE_LOCK{std::numeric_limits<uint64_t>::max()};

/** The undo data of `block` (at `entry`, in `chain`) made again from the blocks: every coin an
 *  input spends is the output of an earlier transaction of the block or of a block below it, at
 *  that block's height. None when a block below cannot be read, an input names no output, or a
 *  shutdown is asked for. */
std::optional<CBlockUndo> RebuildBlockUndo(const ChainstateManager& chainman, const CChain& chain, const CBlock& block,
                                           const CBlockIndex& entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    struct Origin {
        CTransactionRef tx;
        int height{0};
    };
    std::map<Txid, Origin> origins;
    std::set<Txid> wanted;
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        for (const CTxIn& in : block.vtx[i]->vin) {
            if (!origins.contains(in.prevout.hash)) wanted.insert(in.prevout.hash);
        }
        // Spent later in the block, the coin was made by it.
        origins.emplace(block.vtx[i]->GetHash(), Origin{block.vtx[i], entry.nHeight});
        wanted.erase(block.vtx[i]->GetHash());
    }
    origins.emplace(block.vtx[0]->GetHash(), Origin{block.vtx[0], entry.nHeight});
    for (int height = entry.nHeight - 1; !wanted.empty() && height >= 0; --height) {
        if (chainman.m_interrupt) return std::nullopt;
        CBlock below;
        if (!chainman.m_blockman.ReadBlock(below, *chain[height])) return std::nullopt;
        for (const CTransactionRef& tx : below.vtx) {
            // The highest block holding a transaction is the one whose outputs can be unspent.
            if (wanted.erase(tx->GetHash())) origins.emplace(tx->GetHash(), Origin{tx, height});
        }
    }
    if (!wanted.empty()) return std::nullopt;
    CBlockUndo undo;
    undo.vtxundo.reserve(block.vtx.size() - 1);
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        CTxUndo& tx_undo = undo.vtxundo.emplace_back();
        for (const CTxIn& in : block.vtx[i]->vin) {
            const Origin& origin = origins.at(in.prevout.hash);
            if (in.prevout.n >= origin.tx->vout.size()) return std::nullopt;
            tx_undo.vprevout.emplace_back(origin.tx->vout[in.prevout.n], origin.height, origin.tx->IsCoinBase());
        }
    }
    return undo;
}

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

bool RemakeBlockUndo(Chainstate& chainstate, CBlockIndex& entry, const CBlock* block)
{
    ChainstateManager& chainman = chainstate.m_chainman;
    node::BlockManager& blockman = chainstate.m_blockman;
    std::optional<CBlockUndo> undo;
    if (block) undo = RebuildBlockUndo(chainman, chainstate.m_chain, *block, entry);
    // Asked to stop halfway: the record is made again at the next attempt.
    if (!undo && chainman.m_interrupt) return false;
    entry.nStatus &= ~BLOCK_HAVE_UNDO;
    entry.nUndoPos = 0;
    blockman.m_dirty_entries.insert(&entry);
    BlockValidationState state;
    if (undo && blockman.WriteBlockUndo(*undo, state, entry)) {
        LogInfo("The undo data of block %s at height %d could not be read and was made again from the blocks\n",
                entry.GetBlockHash().ToString(), entry.nHeight);
        return true;
    }
    LogWarning("The undo data of block %s at height %d cannot be read or made again: a reorganisation cannot go below "
               "height %d",
               entry.GetBlockHash().ToString(), entry.nHeight, entry.nHeight);
    return false;
}

bool CheckDataToDisconnect(Chainstate& chainstate, BlockValidationState& state, const CBlockIndex& lowest)
{
    node::BlockManager& blockman = chainstate.m_blockman;
    for (CBlockIndex* entry = chainstate.m_chain.Tip(); entry && entry->nHeight >= lowest.nHeight;
         entry = entry->pprev) {
        // Read as the disconnection will read it: a record that fails now would fail it halfway.
        CBlock block;
        if ((entry->nStatus & BLOCK_HAVE_DATA) && !blockman.ReadBlock(block, *entry)) {
            blockman.DropUnreadableBlockData(*entry);
        }
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) {
            // Only data dropped as unreadable is asked for again; pruned data is not.
            const bool fetched_again = blockman.m_dropped_data.contains(entry);
            return state.Error(tinyformat::format("Block %s at height %d has no stored data%s",
                                                  entry->GetBlockHash().ToString(), entry->nHeight,
                                                  fetched_again ? "; it is being fetched again from a peer" : ""));
        }
        CBlockUndo undo;
        if ((entry->nStatus & BLOCK_HAVE_UNDO) &&
            (blockman.ReadBlockUndo(undo, *entry) || RemakeBlockUndo(chainstate, *entry, &block))) {
            continue;
        }
        return state.Error(tinyformat::format("The undo data of block %s at height %d cannot be read or made again",
                                              entry->GetBlockHash().ToString(), entry->nHeight));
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
