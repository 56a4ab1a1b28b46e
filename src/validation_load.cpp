// Bringing a chain state to a consistent state at start-up: completing a coins write that was
// cut off (the coins database's head blocks name the tips it was written from and towards), and
// making the coins' best block the tip of the active chain.

#include <validation.h>
#include <validation_disconnect.h>

#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <util/check.h>
#include <util/isodate.h>
#include <util/logging.h>
#include <util/translation.h>

#include <vector>

namespace {

/** Reads the block of `entry` for the replay of a cut coins write. A record that does not read,
 *  or whose transactions no longer match its header (ReadIntactBlock), has its data dropped, to
 *  be fetched again, and is named in `damaged`; so is a block whose data an earlier start dropped
 *  so. Read anyway, such a record would put coins under ids no chain has and leave the real ones
 *  out (or in, rolling back): the node would start on a coin set of its own. */
[[nodiscard]] bool ReadReplayedBlock(Chainstate& chainstate, CBlock& block, CBlockIndex& entry,
                                     const CBlockIndex** damaged) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    node::BlockManager& blockman = chainstate.m_blockman;
    if (!(entry.nStatus & BLOCK_HAVE_DATA)) {
        if (!blockman.m_dropped_data.contains(&entry)) {
            LogError("ReplayBlocks(): block %s at height %d has no stored data\n", entry.GetBlockHash().ToString(),
                     entry.nHeight);
            return false;
        }
    } else if (ReadIntactBlock(blockman, chainstate.m_chainman.GetConsensus(), block, entry, /*low_priority=*/true)) {
        return true;
    } else {
        blockman.DropUnreadableBlockData(entry);
        // Written now: the start ends here, before any flush would write it.
        if (!blockman.WriteDirtyIndexEntries()) {
            LogError("ReplayBlocks(): the dropped data of block %s could not be recorded\n",
                     entry.GetBlockHash().ToString());
        }
    }
    if (damaged) *damaged = &entry;
    return false;
}

} // namespace

bool Chainstate::ReplayBlocks(const CBlockIndex** damaged)
{
    LOCK(::cs_main);
    CCoinsViewDB& db = CoinsDB();
    const std::vector<uint256> heads = db.GetHeadBlockHashes();
    if (heads.empty()) return true;
    if (heads.size() != 2) {
        LogError("ReplayBlocks(): unknown inconsistent state\n");
        return false;
    }
    kernel::Notifications& notifications = m_chainman.GetNotifications();
    notifications.progress(TranslateLiteral("Replaying blocks…"), 0, false);
    LogInfo("Replaying blocks\n");

    CBlockIndex* new_tip = m_blockman.LookupBlockIndex(heads[0]);
    if (!new_tip) {
        LogError("ReplayBlocks(): reorganization to unknown block requested\n");
        return false;
    }
    CBlockIndex* old_tip = nullptr;
    const CBlockIndex* fork = nullptr;
    if (!heads[1].IsNull()) {
        old_tip = m_blockman.LookupBlockIndex(heads[1]);
        if (!old_tip) {
            LogError("ReplayBlocks(): reorganization from unknown block requested\n");
            return false;
        }
        fork = LastCommonAncestor(old_tip, new_tip);
        assert(fork != nullptr);
    }

    // The database may hold any mix of the old and the new state; both directions tolerate
    // coins already spent or already present. Nothing reaches the database before the last
    // block is applied: a block that stops the replay leaves it with no coin of any of them.
    CCoinsViewCache cache{&db};
    for (CBlockIndex* entry = old_tip; entry != fork; entry = entry->pprev) {
        if (entry->nHeight == 0) continue;
        CBlock block;
        if (!ReadReplayedBlock(*this, block, *entry, damaged)) return false;
        LogInfo("Rolling back %s (%i)\n", entry->GetBlockHash().ToString(), entry->nHeight);
        if (DisconnectBlock(block, entry, cache) == DISCONNECT_FAILED) {
            LogError("RollbackBlock(): DisconnectBlock failed at %d, hash=%s\n", entry->nHeight, entry->GetBlockHash().ToString());
            return false;
        }
    }

    const int fork_height = fork ? fork->nHeight : 0;
    for (int height = fork_height + 1; height <= new_tip->nHeight; ++height) {
        CBlockIndex* entry = new_tip->GetAncestor(height);
        CHECK_NONFATAL(entry);
        LogInfo("Rolling forward %s (%i)\n", entry->GetBlockHash().ToString(), height);
        notifications.progress(TranslateLiteral("Replaying blocks…"),
                               static_cast<int>(int64_t{height - fork_height} * 100 / (new_tip->nHeight - fork_height)),
                               false);
        if (!RollforwardBlock(entry, cache, damaged)) return false;
    }

    cache.SetBestBlockHash(new_tip->GetBlockHash());
    if (!cache.FlushToBase()) return false;
    notifications.progress(bilingual_str{}, 100, false);
    return true;
}

bool Chainstate::RollforwardBlock(CBlockIndex* pindex, CCoinsViewCache& inputs, const CBlockIndex** damaged)
{
    CBlock block;
    if (!ReadReplayedBlock(*this, block, *pindex, damaged)) return false;
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            for (const CTxIn& txin : tx->vin) inputs.SpendOutput(txin.prevout);
        }
        AddTransactionOutputsToCache(inputs, *tx, pindex->nHeight, /*check_for_overwrite=*/true);
    }
    return true;
}

bool Chainstate::LoadChainTip()
{
    LOCK(::cs_main);
    const CCoinsViewCache& coins_cache = CoinsTip();
    assert(!coins_cache.GetBestBlock().IsNull());
    const CBlockIndex* current = m_chain.Tip();
    if (current && current->GetBlockHash() == coins_cache.GetBestBlock()) {
        UpdateWeightLimitHorizon();
        return true;
    }
    CBlockIndex* tip = m_blockman.LookupBlockIndex(coins_cache.GetBestBlock());
    if (!tip) return false;
    m_chain.SetTipIndex(tip);
    m_chainman.UpdateIBDStatus();

    // Entries of the loaded chain come first among equal work; the candidate order depends on
    // the sequence number, so a candidate leaves the set before its number changes.
    for (CBlockIndex* entry = tip; entry; entry = entry->pprev) {
        const bool candidate = setBlockIndexCandidates.erase(entry) > 0;
        entry->nSequenceId = 0;
        if (candidate) setBlockIndexCandidates.insert(entry);
    }

    const CBlockIndex* last_valid = tip;
    while ((last_valid->nStatus & BLOCK_FAILED_MASK) && last_valid->pprev) last_valid = last_valid->pprev;
    if (last_valid == tip) {
        PruneBlockIndexCandidates();
    } else {
        LogWarning("Loaded chain tip %s (height %d) is marked invalid; the chain will be rewound to %s (height %d)\n",
                   tip->GetBlockHash().ToString(), tip->nHeight, last_valid->GetBlockHash().ToString(),
                   last_valid->nHeight);
        while (!setBlockIndexCandidates.empty() &&
               node::BlockIndexWorkOrder{}(*setBlockIndexCandidates.begin(), last_valid)) {
            setBlockIndexCandidates.erase(setBlockIndexCandidates.begin());
        }
        assert(!setBlockIndexCandidates.empty());
    }

    LogInfo("Loaded best chain: hashBestChain=%s height=%d date=%s progress=%f\n", tip->GetBlockHash().ToString(),
            m_chain.Height(), FormatIsoDateTime(int64_t{tip->nTime}), m_chainman.GuessVerificationProgress(tip));

    // A tip on a branch carrying a failure mark (the user's invalidateblock, written before the
    // process ended with the coins still on that branch) is not reported: the start waits for
    // the activation that rewinds it, so that nothing answers with, or builds on, a chain the
    // user rejected.
    if (CurrentRole() != ChainstateRole::BACKGROUND && last_valid == tip) {
        const SynchronizationState sync_state =
            m_blockman.m_files_indexed ? SynchronizationState::INIT_DOWNLOAD : SynchronizationState::INIT_REINDEX;
        (void)m_chainman.GetNotifications().blockTip(sync_state, *tip);
    }
    UpdateWeightLimitHorizon();
    return true;
}
