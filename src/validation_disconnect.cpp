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
#include <utility>

namespace {

//! The height of a prune lock that protects nothing.
constexpr uint64_t INACTIVE_PRUNE_LOCK{std::numeric_limits<uint64_t>::max()};

/** What RebuildBlockUndo found. */
struct Rebuilt {
    std::optional<CBlockUndo> undo;
    //! The block below whose stored data does not read or is damaged: the record waits for it.
    CBlockIndex* unreadable{nullptr};
};

/** The undo data of `block` (at `entry`) made again from the blocks: every coin an input spends
 *  is the output of an earlier transaction of the block or of a block below it, at that block's
 *  height. None when a block below cannot be read or is damaged (named), an input names no
 *  output, or a shutdown is asked for. Needs no lock: it walks the entry's own ancestors, which
 *  do not change, and each read takes the main lock only to copy a record's position. */
Rebuilt RebuildBlockUndo(const ChainstateManager& chainman, const CBlock& block, CBlockIndex& entry)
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
    for (CBlockIndex* below = entry.pprev; !wanted.empty() && below; below = below->pprev) {
        if (chainman.m_interrupt) return {};
        CBlock read;
        // An origin taken from damaged bytes would become a wrong coin at the disconnection.
        if (!ReadIntactBlock(chainman.m_blockman, chainman.GetConsensus(), read, *below)) {
            return {.undo = std::nullopt, .unreadable = below};
        }
        for (const CTransactionRef& tx : read.vtx) {
            // The highest block holding a transaction is the one whose outputs can be unspent.
            if (wanted.erase(tx->GetHash())) origins.emplace(tx->GetHash(), Origin{tx, below->nHeight});
        }
    }
    if (!wanted.empty()) return {};
    CBlockUndo undo;
    undo.vtxundo.reserve(block.vtx.size() - 1);
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        CTxUndo& tx_undo = undo.vtxundo.emplace_back();
        for (const CTxIn& in : block.vtx[i]->vin) {
            const Origin& origin = origins.at(in.prevout.hash);
            if (in.prevout.n >= origin.tx->vout.size()) return {};
            tx_undo.vprevout.emplace_back(origin.tx->vout[in.prevout.n], origin.height, origin.tx->IsCoinBase());
        }
    }
    return {.undo = std::move(undo), .unreadable = nullptr};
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

bool ReadIntactBlock(const node::BlockManager& blockman, const Consensus::Params& params, CBlock& block,
                     const CBlockIndex& entry, bool low_priority)
{
    if (!blockman.ReadBlock(block, entry, low_priority)) return false;
    BlockValidationState state;
    const bool witness_active = entry.nHeight >= params.DeploymentHeight(Consensus::BURIED_SEGWIT);
    if (CheckBlockCommitments(block, witness_active, state)) return true;
    LogError("The stored data of block %s at height %d is damaged: %s\n", entry.GetBlockHash().ToString(),
             entry.nHeight, state.ToString());
    return false;
}

UndoRemake RemakeBlockUndo(Chainstate& chainstate, CBlockIndex& entry, const CBlock* block)
{
    ChainstateManager& chainman = chainstate.m_chainman;
    node::BlockManager& blockman = chainstate.m_blockman;
    const uint32_t undo_pos = WITH_LOCK(::cs_main, return entry.nUndoPos);
    Rebuilt rebuilt;
    if (block) rebuilt = RebuildBlockUndo(chainman, *block, entry);
    LOCK(::cs_main);
    // Asked to stop halfway: the record is made again at the next attempt.
    if (!rebuilt.undo && chainman.m_interrupt) return UndoRemake::INTERRUPTED;
    // Made while the lock was free: pruned meanwhile, or made by another caller.
    if (!(entry.nStatus & BLOCK_HAVE_UNDO) || entry.nUndoPos != undo_pos) return UndoRemake::CHANGED;
    // Pruned data does not come back; a block whose data is dropped, or does not read, does.
    const bool pruned = rebuilt.unreadable && !(rebuilt.unreadable->nStatus & BLOCK_HAVE_DATA) &&
                        !blockman.m_dropped_data.contains(rebuilt.unreadable);
    if (rebuilt.unreadable && !pruned) {
        // Fetched again from a peer, the block lets the record be made at a later attempt.
        blockman.DropUnreadableBlockData(*rebuilt.unreadable);
        return UndoRemake::WAITS_FOR_BLOCK;
    }
    if (rebuilt.undo) {
        // The entry names the unreadable record until the new one is written: a write that fails
        // leaves it so, to be made again once the undo file can be written.
        const uint32_t status = entry.nStatus;
        entry.nStatus &= ~BLOCK_HAVE_UNDO;
        entry.nUndoPos = 0;
        BlockValidationState state;
        if (!blockman.WriteBlockUndo(*rebuilt.undo, state, entry)) {
            entry.nStatus = status;
            entry.nUndoPos = undo_pos;
            return UndoRemake::NOT_WRITTEN;
        }
        LogInfo("The undo data of block %s at height %d could not be read and was made again from the blocks\n",
                entry.GetBlockHash().ToString(), entry.nHeight);
        return UndoRemake::MADE;
    }
    DropUndoData(blockman, entry);
    return UndoRemake::IMPOSSIBLE;
}

UndoRemake RemakeBlockUndoUnlocked(Chainstate& chainstate, CBlockIndex& entry)
{
    CBlock block;
    if (!ReadIntactBlock(chainstate.m_blockman, chainstate.m_chainman.GetConsensus(), block, entry)) {
        LOCK(::cs_main);
        // The disconnection's check finds the block missing and says so.
        chainstate.m_blockman.DropUnreadableBlockData(entry);
        return UndoRemake::CHANGED;
    }
    return RemakeBlockUndo(chainstate, entry, &block);
}

bool UndoNotMade(BlockValidationState& state, const CBlockIndex& entry, UndoRemake remade)
{
    if (remade == UndoRemake::WAITS_FOR_BLOCK) {
        return state.Error(tinyformat::format("The undo data of block %s at height %d waits for a block below it, "
                                              "whose stored data is being fetched again from a peer",
                                              entry.GetBlockHash().ToString(), entry.nHeight));
    }
    return state.Error(tinyformat::format("The undo data of block %s at height %d cannot be read or made again",
                                          entry.GetBlockHash().ToString(), entry.nHeight));
}

void DropUndoData(node::BlockManager& blockman, CBlockIndex& entry)
{
    entry.nStatus &= ~BLOCK_HAVE_UNDO;
    entry.nUndoPos = 0;
    blockman.m_dirty_entries.insert(&entry);
    LogWarning("The undo data of block %s at height %d cannot be read or made again: a reorganisation cannot go below "
               "height %d",
               entry.GetBlockHash().ToString(), entry.nHeight, entry.nHeight);
}

bool RemakeLeftUndo(Chainstate& chainstate, BlockValidationState& state, CBlockIndex*& to_remake)
{
    if (!to_remake) return true;
    CBlockIndex& entry = *std::exchange(to_remake, nullptr);
    const UndoRemake remade = RemakeBlockUndoUnlocked(chainstate, entry);
    if (remade != UndoRemake::MADE && remade != UndoRemake::CHANGED) return UndoNotMade(state, entry, remade);
    state = BlockValidationState{};
    return true;
}

bool CheckDataToDisconnect(Chainstate& chainstate, BlockValidationState& state, const CBlockIndex& lowest,
                           const CBlockIndex** without_undo, CBlockIndex** to_remake)
{
    node::BlockManager& blockman = chainstate.m_blockman;
    const Consensus::Params& params = chainstate.m_chainman.GetConsensus();
    for (CBlockIndex* entry = chainstate.m_chain.Tip(); entry && entry->nHeight >= lowest.nHeight;
         entry = entry->pprev) {
        // Read and checked as the disconnection reads it: a record that fails now would fail it
        // halfway, and one that reads but is damaged would stop it as an inconsistency.
        CBlock block;
        if ((entry->nStatus & BLOCK_HAVE_DATA) && !ReadIntactBlock(blockman, params, block, *entry)) {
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
        if ((entry->nStatus & BLOCK_HAVE_UNDO) && blockman.ReadBlockUndo(undo, *entry)) continue;
        if ((entry->nStatus & BLOCK_HAVE_UNDO) && to_remake) {
            *to_remake = entry;
            return state.Error(tinyformat::format("The undo data of block %s at height %d cannot be read; it is "
                                                  "being made again from the blocks",
                                                  entry->GetBlockHash().ToString(), entry->nHeight));
        }
        const UndoRemake remade =
            entry->nStatus & BLOCK_HAVE_UNDO ? RemakeBlockUndo(chainstate, *entry, &block) : UndoRemake::IMPOSSIBLE;
        if (remade == UndoRemake::MADE) continue;
        if (without_undo && remade != UndoRemake::WAITS_FOR_BLOCK) *without_undo = entry;
        return UndoNotMade(state, *entry, remade);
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
