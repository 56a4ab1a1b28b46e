// Bringing a chain state to a consistent state at start-up: completing a coins write that was
// cut off (the coins database's head blocks name the tips it was written from and towards), and
// making the coins' best block the tip of the active chain.

#include <validation.h>

#include <kernel/notifications_interface.h>
#include <util/check.h>
#include <util/isodate.h>
#include <util/logging.h>
#include <util/translation.h>

#include <vector>

bool Chainstate::ReplayBlocks()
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

    const CBlockIndex* new_tip = m_blockman.LookupBlockIndex(heads[0]);
    if (!new_tip) {
        LogError("ReplayBlocks(): reorganization to unknown block requested\n");
        return false;
    }
    const CBlockIndex* old_tip = nullptr;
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
    // coins already spent or already present.
    CCoinsViewCache cache{&db};
    for (const CBlockIndex* entry = old_tip; entry != fork; entry = entry->pprev) {
        if (entry->nHeight == 0) continue;
        CBlock block;
        if (!m_blockman.ReadBlock(block, *entry, /*low_priority=*/true)) {
            LogError("RollbackBlock(): ReadBlock() failed at %d, hash=%s\n", entry->nHeight, entry->GetBlockHash().ToString());
            return false;
        }
        LogInfo("Rolling back %s (%i)\n", entry->GetBlockHash().ToString(), entry->nHeight);
        if (DisconnectBlock(block, entry, cache) == DISCONNECT_FAILED) {
            LogError("RollbackBlock(): DisconnectBlock failed at %d, hash=%s\n", entry->nHeight, entry->GetBlockHash().ToString());
            return false;
        }
    }

    const int fork_height = fork ? fork->nHeight : 0;
    for (int height = fork_height + 1; height <= new_tip->nHeight; ++height) {
        const CBlockIndex* entry = new_tip->GetAncestor(height);
        CHECK_NONFATAL(entry);
        LogInfo("Rolling forward %s (%i)\n", entry->GetBlockHash().ToString(), height);
        notifications.progress(TranslateLiteral("Replaying blocks…"),
                               static_cast<int>(int64_t{height - fork_height} * 100 / (new_tip->nHeight - fork_height)),
                               false);
        if (!RollforwardBlock(entry, cache)) return false;
    }

    cache.SetBestBlockHash(new_tip->GetBlockHash());
    if (!cache.FlushToBase()) return false;
    notifications.progress(bilingual_str{}, 100, false);
    return true;
}

bool Chainstate::RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs)
{
    CBlock block;
    if (!m_blockman.ReadBlock(block, *pindex, /*low_priority=*/true)) {
        LogError("ReplayBlock(): ReadBlock failed at %d, hash=%s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
        return false;
    }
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
