// Chain activation: moving a chain state's tip to the most-work valid chain, one batch of blocks
// at a time, and the precious-block tie breaker.

#include <validation.h>

#include <coins/disconnected.h>
#include <kernel/notifications_interface.h>
#include <kernel/warning.h>
#include <node/mempool_stats.h>
#include <node/validation_signals.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation_connection.h>
#include <validation_disconnect.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace {

/** Blocks connected under one hold of the locks before they are released for others. */
constexpr int ACTIVATION_BATCH_BLOCKS{32};
/** Blocks read ahead of the one connecting: enough that a run of blocks that read slower than
 *  they connect (a cold file, a busy disk) is made up by the quick ones before it. The memory
 *  they hold is bounded by the read-ahead's budget, not by this depth. */
constexpr int READ_AHEAD_BLOCKS{16};
/** Queued notifications above which activation waits for the queue to drain. */
constexpr size_t MAX_PENDING_CALLBACKS{10};

/** Reports the fatal error and leaves `state` in error; returns false. */
bool FatalError(ChainstateManager& chainman, BlockValidationState& state, const std::string& message)
{
    chainman.ReportFatalError(message);
    state.Error(message);
    return false;
}

} // namespace

SynchronizationState GetSynchronizationState(bool initial_download, bool blockfiles_indexed)
{
    if (!initial_download) return SynchronizationState::POST_INIT;
    return blockfiles_indexed ? SynchronizationState::INIT_DOWNLOAD : SynchronizationState::INIT_REINDEX;
}

std::shared_ptr<const CBlock> Chainstate::BlockToConnect(const CBlockIndex* entry,
                                                         const std::shared_ptr<const CBlock>& given, bool take,
                                                         bool& from_files)
{
    from_files = false;
    if (given) return given;
    // A block received while an earlier one was connecting is still in memory; once connected,
    // or refused, it is needed there no more.
    const uint256 hash = entry->GetBlockHash();
    std::shared_ptr<const CBlock> block = take ? m_chainman.TakeKeptBlock(hash) : m_chainman.KeptBlock(hash);
    if (block) return block;
    from_files = true;
    if (entry->nStatus & BLOCK_HAVE_DATA) {
        block = m_read_ahead.Take(entry, FlatFilePos{entry->nFile, entry->nDataPos});
    }
    if (!block) {
        auto read = std::make_shared<CBlock>();
        if (!m_blockman.ReadBlock(*read, *entry)) return nullptr;
        block = std::move(read);
    }
    return block;
}

std::unique_ptr<PendingTip> Chainstate::BeginTip(CBlockIndex* entry, std::shared_ptr<const CBlock> block,
                                                 CCoinsView& base, const PendingTip* parent, bool from_files)
{
    if (const kernel::ConnectHook& hook = m_chainman.m_options.connect_hook) {
        hook(parent ? kernel::ConnectPoint::BEGIN_BESIDE : kernel::ConnectPoint::BEGIN, *entry);
    }
    auto tip = std::make_unique<PendingTip>(std::move(block), base, *entry);
    tip->connection.releases_locks = m_connect_locks != nullptr;
    tip->connection.from_files = from_files;
    if (parent) {
        // The parent's view holds the parent's coins but names it only once it connected.
        tip->view.SetBestBlockHash(parent->connection.entry.GetBlockHash());
        tip->connection.parent_flex = parent->connection.flex;
    }
    BeginConnect(tip->connection);
    return tip;
}

void Chainstate::DropPendingTip()
{
    // Its checks finish unread when the connection goes; nothing of the block was written.
    m_pending_tip.reset();
}

CBlockIndex* Chainstate::ReceivedChild(const CBlockIndex& entry) const
{
    // The chain the peers are sending: its blocks come in its order, and the one above `entry`
    // is the one most likely connected next.
    CBlockIndex* const best = m_chainman.m_best_header;
    if (!best || best->nHeight <= entry.nHeight) return nullptr;
    CBlockIndex* const child = best->GetAncestor(entry.nHeight + 1);
    if (child->pprev != &entry || (child->nStatus & BLOCK_FAILED_MASK)) return nullptr;
    return child;
}

bool Chainstate::BeginBeside(PendingTip& parent, CBlockIndex* next, const std::shared_ptr<const CBlock>& given)
{
    if (next->pprev != &parent.connection.entry) return false;
    std::shared_ptr<const CBlock> block;
    bool from_files{false};
    if (given || (next->nStatus & BLOCK_HAVE_DATA)) {
        // A block that cannot be read now is read, and its failure reported, when it connects.
        block = BlockToConnect(next, given, /*take=*/false, from_files);
    } else {
        // Received and checked, its write still to come: its bytes are the ones in memory.
        block = m_chainman.KeptBlock(next->GetBlockHash());
    }
    if (!block) return false;
    m_pending_tip = BeginTip(next, std::move(block), parent.view, &parent, from_files);
    return true;
}

bool Chainstate::PendingTipMayStay()
{
    LOCK(::cs_main);
    if (!m_pending_tip || m_chainman.m_interrupt || m_chainman.IsSnapshotActive()) return false;
    // Stored since the last step looked, it is connected by the activation that its store
    // brings, as when its write is still to come.
    const CBlockIndex& entry = m_pending_tip->connection.entry;
    return entry.pprev == m_chain.Tip() && !(entry.nStatus & BLOCK_FAILED_MASK);
}

bool Chainstate::ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew,
                            const std::shared_ptr<const CBlock>& pblock, DisconnectedBlockTransactions& disconnectpool,
                            CBlockIndex* next, const std::shared_ptr<const CBlock>& next_block)
{
    Assert(pindexNew->pprev == m_chain.Tip());
    const auto start = std::chrono::steady_clock::now();
    // Read before the first look for the next block: a block that comes after it wakes the wait
    // for this block's checks.
    const uint64_t wakes_seen = m_chainman.GetCheckQueue().Wakes();
    std::unique_ptr<PendingTip> tip;
    bool begun_beside{false};
    if (m_pending_tip && &m_pending_tip->connection.entry == pindexNew) {
        tip = std::move(m_pending_tip);
        begun_beside = true;
        // It was begun from the kept copy, if any, which is now needed no more.
        (void)m_chainman.TakeKeptBlock(pindexNew->GetBlockHash());
    } else {
        DropPendingTip();
        bool from_files{false};
        std::shared_ptr<const CBlock> block = BlockToConnect(pindexNew, pblock, /*take=*/true, from_files);
        if (!block && (pindexNew->nStatus & BLOCK_HAVE_DATA)) {
            // Torn or unreadable: fetched again like a block not yet stored, while the chain
            // goes as far as the blocks at hand take it. The caller sees no error.
            m_blockman.DropUnreadableBlockData(*pindexNew);
            return false;
        }
        if (!block) return FatalError(m_chainman, state, "Failed to read block.");
        tip = BeginTip(pindexNew, std::move(block), CoinsTip(), nullptr, from_files);
    }
    BlockConnection& connection = tip->connection;
    ValidationSignals* signals = m_chainman.m_options.signals;

    // Here alone two blocks use the check queue at once. While this block's scripts are checked,
    // the serial part of the next runs on a view over this block's, taking this block's weight
    // state from its connection, and the next block's scripts queue behind this block's in a
    // scope of their own, so that a failure of either counts for that block alone. The next block
    // is ended, and so written and reported, only by the next call, once this block is the tip;
    // a failure of its serial part waits there too. Not while a snapshot chain state is in use:
    // its end may close this chain state's views between two steps of the activation.
    //
    // The next block is the step's own when the chain it connects goes on; otherwise, in a sync
    // from peers, it is usually received and not yet stored (its write queued behind this one's
    // connection) or still on its way. It is then begun from its bytes in memory, and looked for
    // again each time a block comes while this block's checks run, until they end; it connects,
    // as every block does, only once it is stored and a candidate.
    const bool beside = connection.control && connection.state.IsValid() &&
                        connection.stage == BlockConnection::Stage::CHECKING && !m_chainman.IsSnapshotActive();
    if (beside) {
        CBlockIndex* const first = next ? next : ReceivedChild(*pindexNew);
        if (first) (void)BeginBeside(*tip, first, next_block);
    }
    // Only a connection that lets the locks go looks again: one that keeps them blocks the
    // blocks it would look for.
    WhileChecking while_checking{
        .look =
            [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_chainstate_mutex) {
                AssertLockHeld(::cs_main);
                if (!m_pending_tip) {
                    if (CBlockIndex* const child = ReceivedChild(*pindexNew)) (void)BeginBeside(*tip, child, nullptr);
                }
                return m_pending_tip != nullptr;
            },
        .wakes_seen = wakes_seen,
    };
    const bool look_again = beside && !m_pending_tip && m_connect_locks;

    const bool connected = EndConnect(connection, m_connect_locks, look_again ? &while_checking : nullptr);
    state = connection.state;
    if (connection.stage == BlockConnection::Stage::CORRUPT && connection.from_files) {
        // Its record holds bytes changed on disk since it was stored: damaged data, as at the
        // start's check, and no verdict on the block. Fetched again like a block not yet stored,
        // while the chain goes as far as the blocks below take it. The caller sees no error.
        LogError("The stored data of block %s at height %d is damaged: %s\n", pindexNew->GetBlockHash().ToString(),
                 pindexNew->nHeight, state.ToString());
        DropPendingTip();
        m_blockman.DropUnreadableBlockData(*pindexNew);
        state = BlockValidationState{};
        return false;
    }
    // A block from memory found mutated, or another failure reported as fatal, is a system error:
    // not a verdict on the block, which must not be marked, and not a success.
    if (!connected && (state.IsValid() || state.GetResult() == BlockValidationResult::BLOCK_MUTATED)) {
        state.Error("ConnectBlock failed");
    }
    if (signals) signals->BlockChecked(*tip->block, state);
    if (!connected) {
        // The next block descends from one that did not connect; it is left to be treated as such.
        DropPendingTip();
        LogError("%s: ConnectBlock %s failed, %s\n", "ConnectTip", pindexNew->GetBlockHash().ToString(),
                 state.ToString());
        return false;
    }
    const bool flushed = tip->view.FlushToBase();
    Assert(flushed);
    // The next block's view read this block's coins through this block's view, which is empty
    // now that the tip's coins hold them.
    if (m_pending_tip) m_pending_tip->view.RebindBase(CoinsTip());
    const std::shared_ptr<const CBlock> pthisBlock = tip->block;
    const CBlock& blockConnecting = *pthisBlock;
    tip.reset();
    if (begun_beside) ++m_chainman.m_connect_block_timers.num_blocks_begun_early;
    LogDebug(VLLog::LogFlags::BENCH, "  - Connect total: %.2fms [%d of %d blocks begun beside the last one's checks]\n",
             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
             m_chainman.m_connect_block_timers.num_blocks_begun_early,
             m_chainman.m_connect_block_timers.num_blocks_total);

    // The tip's coins hold this block now, so the chain moves to it even when the write below
    // fails: the next connection starts from the coins, and would find them a block ahead of a
    // chain left behind. The caller still learns of the failure.
    const bool written = FlushStateToDisk(state, FlushStateMode::IF_NEEDED);

    if (m_mempool) {
        LOCK(m_mempool->cs);
        m_mempool->RemoveConfirmed(blockConnecting.vtx, static_cast<uint32_t>(pindexNew->nHeight));
    }
    disconnectpool.RemoveForBlock(blockConnecting.vtx);

    m_chain.SetTipIndex(pindexNew);
    UpdateWeightLimitHorizon();
    m_chainman.UpdateIBDStatus();
    UpdateTip(pindexNew);

    if (signals) signals->BlockConnected(CurrentRole(), pthisBlock, pindexNew);

    if (m_mempool) {
        const int64_t tx_count = static_cast<int64_t>(m_mempool->size());
        const CTxMemPool::Options opts = m_mempool->CopyOptions();
        const CFeeRate min_fee = std::max(m_mempool->RollingMinFeeRate(uint64_t(opts.max_size_bytes)),
                                          opts.min_relay_feerate);
        MempoolStatsRecorder::Instance().AddSample(tx_count, int64_t(m_mempool->DynamicMemoryUsage()),
                                                   min_fee.GetFeePerK());
    }
    return written;
}

void Chainstate::PlanReadAhead(const CBlockIndex* connecting, const CBlockIndex* pindexMostWork,
                               const uint256& given_hash)
{
    std::vector<BlockReadAhead::Request> next;
    // The plan starts at the block about to connect, which the last plan read ahead.
    for (int height = connecting->nHeight;
         height <= std::min(connecting->nHeight + READ_AHEAD_BLOCKS, pindexMostWork->nHeight); ++height) {
        const CBlockIndex* entry = pindexMostWork->GetAncestor(height);
        // The chain cannot connect past a block it has no data for; the caller's block it has.
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) break;
        if (entry->GetBlockHash() == given_hash || m_chainman.KeptBlock(entry->GetBlockHash())) continue;
        // Begun beside the block before it, from the read the last plan made.
        if (m_pending_tip && entry == &m_pending_tip->connection.entry) continue;
        next.push_back({entry, FlatFilePos{entry->nFile, entry->nDataPos}, entry->GetBlockHash()});
    }
    m_read_ahead.Plan(next);
}

void Chainstate::RaiseUndoWarning(const BlockValidationState& reason, const CBlockIndex& most_work)
{
    // No peer sends undo data: the node says why it stays where it is, at every start too, until
    // a later attempt can make the record.
    if (this != &m_chainman.ActiveChainstate()) return;
    m_chainman.GetNotifications().raiseWarning(
        kernel::Warning::UNDO_UNAVAILABLE,
        Untranslated(tinyformat::format("%s; a chain with more work at height %d is not followed",
                                        reason.GetRejectReason(), most_work.nHeight)),
        /*overwrite=*/true);
}

bool Chainstate::ActivateBestChainStep(BlockValidationState& state, CBlockIndex* pindexMostWork,
                                       const std::shared_ptr<const CBlock>& pblock, bool& fInvalidFound)
{
    const CBlockIndex* pindexOldTip = m_chain.Tip();
    const CBlockIndex* pindexFork = m_chain.FindForkPoint(pindexMostWork);
    const uint256 given_hash = pblock ? GetBlockIdentity(*pblock) : uint256{};

    DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
    bool fBlocksDisconnected{false};
    // The tip may end below the one it left: every block that could take it further is a
    // candidate again, as at a start, so that the next activation finds them (those below the
    // old tip were pruned away).
    const auto restore_candidates = [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        if (!fBlocksDisconnected) return;
        for (CBlockIndex* entry : m_blockman.AllBlockIndexEntries()) {
            if (entry->IsValid(BLOCK_VALID_TRANSACTIONS) && entry->m_chain_tx_count != 0 &&
                !(entry->nStatus & BLOCK_FAILED_MASK)) {
                TryAddBlockIndexCandidate(entry);
            }
        }
    };
    if (m_chain.Tip() != pindexFork) {
        // Every record the disconnection reads is read first: one that cannot be read is mended,
        // or its block fetched again, before anything moves, and the chain waits for it where it
        // is, still serving, instead of stopping halfway down.
        BlockValidationState unreadable;
        const CBlockIndex* without_undo{nullptr};
        if (!CheckDataToDisconnect(*this, unreadable, *Assert(m_chain[pindexFork ? pindexFork->nHeight + 1 : 0]),
                                   &without_undo, &m_undo_to_remake)) {
            LogInfo("The move to block %s at height %d waits: %s\n", pindexMostWork->GetBlockHash().ToString(),
                    pindexMostWork->nHeight, unreadable.ToString());
            if (without_undo) RaiseUndoWarning(unreadable, *pindexMostWork);
            return true;
        }
        // A move that can go down is no longer kept back.
        if (this == &m_chainman.ActiveChainstate()) {
            m_chainman.GetNotifications().clearWarning(kernel::Warning::UNDO_UNAVAILABLE);
        }
        // A block begun on the tip's coins cannot stay once they are rewound.
        DropPendingTip();
    }
    while (m_chain.Tip() && m_chain.Tip() != pindexFork) {
        if (!DisconnectTip(state, &disconnectpool)) {
            // Its records read, yet it did not undo cleanly: the chain state no longer matches its
            // block files, and nothing sound is left to do.
            MaybeUpdateMempoolForReorg(disconnectpool, /*add_to_mempool=*/false);
            restore_candidates();
            return FatalError(m_chainman, state,
                              tinyformat::format("Failed to disconnect block; see debug.log for details (%s)",
                                                 state.ToString()));
        }
        fBlocksDisconnected = true;
    }

    std::vector<CBlockIndex*> vpindexToConnect;
    bool fContinue{true};
    int nHeight = pindexFork ? pindexFork->nHeight : -1;
    while (fContinue && nHeight != pindexMostWork->nHeight) {
        const int nTargetHeight = std::min(nHeight + ACTIVATION_BATCH_BLOCKS, pindexMostWork->nHeight);
        vpindexToConnect.clear();
        for (CBlockIndex* pindexIter = pindexMostWork->GetAncestor(nTargetHeight);
             pindexIter && pindexIter->nHeight != nHeight; pindexIter = pindexIter->pprev) {
            vpindexToConnect.push_back(pindexIter);
        }
        nHeight = nTargetHeight;

        for (auto it = vpindexToConnect.rbegin(); it != vpindexToConnect.rend(); ++it) {
            CBlockIndex* pindexConnect = *it;
            const bool given = pblock && pindexConnect->GetBlockHash() == given_hash;
            CBlockIndex* next =
                pindexConnect == pindexMostWork ? nullptr : pindexMostWork->GetAncestor(pindexConnect->nHeight + 1);
            const bool next_given = next && pblock && next->GetBlockHash() == given_hash;
            PlanReadAhead(pindexConnect, pindexMostWork, given_hash);
            if (!ConnectTip(state, pindexConnect, given ? pblock : nullptr, disconnectpool, next,
                            next_given ? pblock : nullptr)) {
                if (state.IsInvalid()) {
                    RecordInvalidBlock(pindexConnect, state);
                    state = BlockValidationState{};
                    fInvalidFound = true;
                    fContinue = false;
                    break;
                }
                if (state.IsValid() && m_blockman.m_dropped_data.contains(pindexConnect)) {
                    // Its data was dropped: the best chain is sought again without it.
                    restore_candidates();
                    fContinue = false;
                    break;
                }
                // A system error: the pool gets nothing back, the caller learns of the failure.
                MaybeUpdateMempoolForReorg(disconnectpool, /*add_to_mempool=*/false);
                // A failed write leaves the node running.
                restore_candidates();
                // The block may have become the tip with its write failing after it.
                PruneBlockIndexCandidates();
                return false;
            }
            PruneBlockIndexCandidates();
            if (!pindexOldTip || m_chain.Tip()->nChainWork > pindexOldTip->nChainWork) {
                // Progress: release the locks before going on.
                fContinue = false;
                break;
            }
        }
    }

    if (fBlocksDisconnected) {
        // Transactions of the old branch not in the new one go back to the pool.
        MaybeUpdateMempoolForReorg(disconnectpool, /*add_to_mempool=*/true);
    }
    CheckForkWarningConditions();
    return true;
}

bool Chainstate::ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> pblock)
{
    if (m_disabled) return true;
    LOCK(m_chainstate_mutex);
    return ActivateBestChainHeld(state, std::move(pblock));
}

bool Chainstate::ActivateBestChainHeld(BlockValidationState& state, std::shared_ptr<const CBlock> pblock)
{
    if (m_disabled) return true;
    const StepsEnd end = ActivateBestChainSteps(state, std::move(pblock));
    // A block begun for a step that did not come (an interrupt, a stop, an error, a new best
    // chain) was never connected, and nothing of it was written. One begun on the new tip from
    // its bytes in memory stays for the activation that its store brings, its checks running
    // meanwhile: that activation connects it from where it is, or drops it.
    if (end != StepsEnd::ENDED || !PendingTipMayStay()) DropPendingTip();
    if (end == StepsEnd::FAILED) return false;
    if (end == StepsEnd::STOP_REQUESTED) return true;

    // The background chain state heads for the snapshot base and no further: once there, its
    // coins can be compared with the snapshot's.
    if (CurrentRole() == ChainstateRole::BACKGROUND &&
        WITH_LOCK(::cs_main, return m_chain.Tip() == m_chainman.GetSnapshotBaseBlock())) {
        if (m_chainman.MaybeCompleteSnapshotValidation() == SnapshotCompletionResult::SUCCESS &&
            m_chainman.snapshot_completion_callback) {
            m_chainman.snapshot_completion_callback();
        }
    }

    m_chainman.CheckBlockIndex();
    return FlushStateToDisk(state, FlushStateMode::PERIODIC);
}

Chainstate::StepsEnd Chainstate::ActivateBestChainSteps(BlockValidationState& state,
                                                        std::shared_ptr<const CBlock> pblock)
{
    ValidationSignals* signals = m_chainman.m_options.signals;
    CBlockIndex* pindexMostWork{nullptr};
    CBlockIndex* pindexNewTip{nullptr};
    // The move a step made no headway on, and the tip it was asked from.
    const CBlockIndex* stalled{nullptr};
    const CBlockIndex* stalled_from{nullptr};
    bool done{false};
    while (!done) {
        if (m_chainman.m_interrupt) break;
        // Subscribers that fall behind hold on to blocks; let them catch up, holding no lock.
        if (signals && signals->PendingCallbackCount() > MAX_PENDING_CALLBACKS) {
            signals->SyncWithValidationInterfaceQueue();
        }

        bool tip_changed{false};
        {
            WAIT_LOCK(::cs_main, main_lock);
            std::unique_lock<RecursiveMutex> pool_lock;
            if (m_mempool) pool_lock = std::unique_lock<RecursiveMutex>{m_mempool->cs};

            CBlockIndex* starting_tip = m_chain.Tip();
            pindexMostWork = FindMostWorkChain();
            if (!pindexMostWork || pindexMostWork == starting_tip) break;
            // Asked again for a move that could not start (a block below it whose undo data
            // cannot be read or made again), it waits for a later activation to find it possible.
            if (pindexMostWork == stalled && starting_tip == stalled_from) break;

            // Only a step that disconnects nothing lets the locks go during its script checks:
            // halfway through a reorganisation the tip and the pool are in no state to be seen.
            // Nor while a snapshot chain state is in use, whose end (validated or refused) closes a
            // chain state's coin views from whichever thread validates the background chain.
            ConnectLocks locks{main_lock, pool_lock};
            if (m_chain.FindForkPoint(pindexMostWork) == starting_tip && !m_chainman.IsSnapshotActive()) {
                m_connect_locks = &locks;
            }
            bool fInvalidFound{false};
            const bool stepped = ActivateBestChainStep(state, pindexMostWork, pblock, fInvalidFound);
            m_connect_locks = nullptr;
            if (!stepped) return StepsEnd::FAILED;

            pindexNewTip = m_chain.Tip();
            tip_changed = pindexNewTip != starting_tip;
            if (!tip_changed && !fInvalidFound) {
                stalled = pindexMostWork;
                stalled_from = starting_tip;
            }
            if (tip_changed && this == &m_chainman.ActiveChainstate()) {
                const bool initial_download = m_chainman.InInitialBlockDownload();
                // The pool's lock goes before the tip-change handlers run: they take locks of
                // their own (the transaction download's) that are held elsewhere while the pool's
                // is taken. cs_main stays held, so no transaction enters the pool in between.
                if (pool_lock.owns_lock()) pool_lock.unlock();
                if (signals) {
                    signals->ActiveTipChange(*pindexNewTip, initial_download);
                    signals->UpdatedBlockTip(pindexNewTip, m_chain.FindForkPoint(starting_tip), initial_download);
                }
            }
            done = !fInvalidFound && pindexNewTip == pindexMostWork;
        }

        // An undo record the step could not read is made again here, with the main lock free: the
        // walk down to the origins of its coins may read most of the chain. Once it is written,
        // the move is tried again.
        if (CBlockIndex* entry = WITH_LOCK(::cs_main, return std::exchange(m_undo_to_remake, nullptr))) {
            const UndoRemake remade = RemakeBlockUndoUnlocked(*this, *entry);
            if (remade == UndoRemake::MADE || remade == UndoRemake::CHANGED) {
                stalled = nullptr;
                continue;
            }
            BlockValidationState reason;
            (void)UndoNotMade(reason, *entry, remade);
            LogInfo("The move to block %s at height %d waits: %s\n", pindexMostWork->GetBlockHash().ToString(),
                    pindexMostWork->nHeight, reason.ToString());
            if (remade == UndoRemake::NOT_WRITTEN || remade == UndoRemake::IMPOSSIBLE) {
                LOCK(::cs_main);
                RaiseUndoWarning(reason, *pindexMostWork);
            }
            break;
        }

        if (tip_changed && CurrentRole() != ChainstateRole::BACKGROUND) {
            const SynchronizationState sync_state =
                GetSynchronizationState(m_chainman.InInitialBlockDownload(), m_chainman.m_blockman.m_files_indexed);
            if (m_chainman.GetNotifications().blockTip(sync_state, *pindexNewTip) == kernel::InterruptResult::INTERRUPTED) {
                // A requested stop (-stopatheight), not a failure.
                return StepsEnd::STOP_REQUESTED;
            }
        }
    }
    return StepsEnd::ENDED;
}

bool Chainstate::MarkPreciousBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    // Held from the reordering through the activation it calls for: an invalidation or another
    // reordering in between would act on a candidate set this call has only half settled.
    LOCK(m_chainstate_mutex);
    // An undo record the check cannot read is made again with the main lock free, and the check
    // runs again.
    for (CBlockIndex* to_remake{nullptr};;) {
        if (!RemakeLeftUndo(*this, state, to_remake)) return false;
        LOCK(::cs_main);
        const CBlockIndex* tip = Assert(m_chain.Tip());
        if (pindex->nChainWork < tip->nChainWork) return true;
        // A chain that can only be reached through a disconnection that cannot happen is not
        // preferred: the answer says why instead.
        const bool usable = pindex->IsValid(BLOCK_VALID_TRANSACTIONS) && pindex->m_chain_tx_count != 0 &&
                            !(pindex->nStatus & BLOCK_FAILED_MASK);
        if (const CBlockIndex* fork = m_chain.FindForkPoint(pindex);
            usable && fork && fork != tip &&
            !CheckDataToDisconnect(*this, state, *m_chain[fork->nHeight + 1], nullptr, &to_remake)) {
            if (to_remake) continue;
            return false;
        }
        // A new best tip since the last call starts the count again.
        if (tip->nChainWork > m_last_precious_chainwork) m_precious_sequence_id = -1;
        m_last_precious_chainwork = tip->nChainWork;
        setBlockIndexCandidates.erase(pindex);
        pindex->nSequenceId = m_precious_sequence_id;
        if (m_precious_sequence_id > std::numeric_limits<int32_t>::min()) --m_precious_sequence_id;
        if (pindex->IsValid(BLOCK_VALID_TRANSACTIONS) && pindex->m_chain_tx_count != 0) {
            setBlockIndexCandidates.insert(pindex);
            PruneBlockIndexCandidates();
        }
        break;
    }
    return ActivateBestChainHeld(state, nullptr);
}

bool Chainstate::ReconsiderBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    // Held from the clearing through the activation: an invalidation running between them would
    // walk the tip down past entries made usable here that its own bookkeeping never saw, and
    // leave them out of the candidate set.
    LOCK(m_chainstate_mutex);
    {
        LOCK(::cs_main);
        ClearBlockFailureFlags(pindex);
        m_chainman.RecomputeBestHeader();
        // Written before the answer, as an invalidation's marks are.
        if (!WriteBlockFilesAndIndex(state)) return false;
    }
    return ActivateBestChainHeld(state, nullptr);
}
