// Invalid chains: recording blocks that failed validation, the warning about an invalid chain
// with much more work than ours, and declaring a block invalid on request.

#include <validation.h>

#include <coins/disconnected.h>
#include <kernel/notifications_interface.h>
#include <kernel/warning.h>
#include <node/validation_signals.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/isodate.h>
#include <util/logging.h>
#include <util/signalinterrupt.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <validation_connection.h>
#include <validation_disconnect.h>

#include <cmath>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

/** Disconnections after which InvalidateBlock stops offering transactions back to the pool. */
constexpr int MAX_READD_DISCONNECTS{10};
/** Queued notifications above which invalidation waits for the queue to drain. */
constexpr size_t MAX_PENDING_CALLBACKS{10};

double Log2Work(const CBlockIndex& entry) { return std::log(entry.nChainWork.ToDouble()) / std::log(2.0); }

} // namespace

void Chainstate::RecordInvalidBlock(CBlockIndex* pindex, const BlockValidationState& state)
{
    // A mutated block does not show that the block its header names is invalid.
    if (state.GetResult() == BlockValidationResult::BLOCK_MUTATED) return;
    pindex->nStatus |= BLOCK_FAILED_VALID;
    m_chainman.m_failed_block_set.insert(pindex);
    m_blockman.m_dirty_entries.insert(pindex);
    setBlockIndexCandidates.erase(pindex);
    InvalidChainFound(pindex);
}

void Chainstate::InvalidChainFound(CBlockIndex* pindexNew)
{
    CBlockIndex*& best_invalid = m_chainman.m_best_invalid_entry;
    if (!best_invalid || pindexNew->nChainWork > best_invalid->nChainWork) best_invalid = pindexNew;
    MarkDescendantsFailed(pindexNew);
    if (m_chainman.m_best_header && m_chainman.m_best_header->GetAncestor(pindexNew->nHeight) == pindexNew) {
        m_chainman.RecomputeBestHeader();
    }

    LogInfo("%s: invalid block=%s  height=%d  log2_work=%f  date=%s\n", "InvalidChainFound",
            pindexNew->GetBlockHash().ToString(), pindexNew->nHeight, Log2Work(*pindexNew),
            FormatIsoDateTime(pindexNew->nTime));
    const CBlockIndex* tip = m_chain.Tip();
    Assert(tip);
    LogInfo("%s:  current best=%s  height=%d  log2_work=%f  date=%s\n", "InvalidChainFound",
            tip->GetBlockHash().ToString(), m_chain.Height(), Log2Work(*tip), FormatIsoDateTime(tip->nTime));
    CheckForkWarningConditions();
}

void Chainstate::CheckForkWarningConditions()
{
    // During initial download the tip is far behind any chain a peer shows.
    if (m_chainman.InInitialBlockDownload() || CurrentRole() == ChainstateRole::BACKGROUND) return;
    kernel::Notifications& notifications = m_chainman.GetNotifications();
    const CBlockIndex* best_invalid = m_chainman.m_best_invalid_entry;
    const CBlockIndex* tip = m_chain.Tip();
    if (best_invalid && tip && best_invalid->nChainWork > tip->nChainWork + GetBlockWork(*tip) * 6) {
        LogWarning("Found invalid chain at least ~6 blocks longer than our best chain. Chain state database "
                   "corruption likely.\n");
        const char* text = "Warning: We do not appear to fully agree with our peers! You may need to upgrade, or "
                           "other nodes may need to upgrade.";
        notifications.raiseWarning(kernel::Warning::LARGE_WORK_INVALID_CHAIN, Untranslated(text), false);
    } else {
        notifications.clearWarning(kernel::Warning::LARGE_WORK_INVALID_CHAIN);
    }
}

bool Chainstate::InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    Assert(pindex);
    if (pindex->nHeight == 0) return false;

    CBlockIndex* to_mark_failed = pindex;
    bool pindex_was_in_chain{false};
    int disconnected{0};
    ValidationSignals* signals = m_chainman.m_options.signals;

    LOCK(m_chainstate_mutex);
    // A block begun on the tip, waiting for its write, was begun on coins this call rewinds.
    DropPendingTip();

    // Entries that may become candidates again once the blocks above them are gone, by work so
    // that each disconnection looks only at those it makes eligible.
    std::multimap<arith_uint256, CBlockIndex*> highpow_outofchain_headers;
    const auto collect = [&](CBlockIndex* candidate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        if (!m_chain.Contains(candidate) && !node::BlockIndexWorkOrder{}(candidate, pindex->pprev) &&
            candidate->IsValid(BLOCK_VALID_TRANSACTIONS) && candidate->m_chain_tx_count != 0) {
            highpow_outofchain_headers.emplace(candidate->nChainWork, candidate);
        }
    };
    // Blocks keep arriving while cs_main is released between disconnections; those refused as
    // candidates for ordering below the tip of the moment are collected too, or a lower tip
    // would leave them out of the set that every other thread may check between two steps.
    std::vector<CBlockIndex*> refused;
    struct RefusedWatch {
        Chainstate& chainstate;
        ~RefusedWatch()
        {
            LOCK(::cs_main);
            chainstate.m_refused_during_invalidation = nullptr;
        }
    };
    const RefusedWatch refused_watch{*this};
    // An undo record the check cannot read is made again with the main lock free, and the check
    // runs again.
    for (CBlockIndex* to_remake{nullptr};;) {
        if (!RemakeLeftUndo(*this, state, to_remake)) return false;
        LOCK(::cs_main);
        // Checked before the first step: a disconnection that cannot happen must not leave the
        // blocks above it disconnected and marked, nor the named block unmarked.
        if (m_chain.Contains(pindex) && !CheckDataToDisconnect(*this, state, *pindex, nullptr, &to_remake)) {
            if (to_remake) continue;
            return false;
        }
        for (CBlockIndex* candidate : m_blockman.AllBlockIndexEntries()) collect(candidate);
        m_refused_during_invalidation = &refused;
        break;
    }
    // The block whose disconnection failed, if one did.
    const CBlockIndex* not_disconnected{nullptr};
    // The status of each entry before this call marked it, for a disconnection that fails.
    std::vector<std::pair<CBlockIndex*, uint32_t>> marked;
    const auto undo_marks = [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        for (auto it = marked.rbegin(); it != marked.rend(); ++it) {
            it->first->nStatus = it->second;
            m_blockman.m_dirty_entries.insert(it->first);
        }
        // What came off the chain competes again, as before the call.
        const CBlockIndex* tip = m_chain.Tip();
        for (const auto& [entry, _] : marked) {
            if (entry->IsValid(BLOCK_VALID_TRANSACTIONS) && entry->m_chain_tx_count != 0 &&
                !node::BlockIndexWorkOrder{}(entry, tip)) {
                setBlockIndexCandidates.insert(entry);
            }
        }
    };

    while (true) {
        if (m_chainman.m_interrupt) break;
        if (signals && signals->PendingCallbackCount() > MAX_PENDING_CALLBACKS) {
            signals->SyncWithValidationInterfaceQueue();
        }

        LOCK(::cs_main);
        std::unique_lock<RecursiveMutex> pool_lock;
        if (m_mempool) pool_lock = std::unique_lock<RecursiveMutex>{m_mempool->cs};
        for (CBlockIndex* candidate : refused) collect(candidate);
        refused.clear();
        if (!m_chain.Contains(pindex)) break;
        pindex_was_in_chain = true;
        CBlockIndex* invalid_walk_tip = m_chain.Tip();

        DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
        const bool ret = DisconnectTip(state, &disconnectpool);
        ++disconnected;
        // Deep invalidations would flood the pool with transactions of long-gone blocks.
        MaybeUpdateMempoolForReorg(disconnectpool, /*add_to_mempool=*/ret && disconnected <= MAX_READD_DISCONNECTS);
        if (!ret) {
            undo_marks();
            not_disconnected = invalid_walk_tip;
            break;
        }
        Assert(invalid_walk_tip->pprev == m_chain.Tip());

        marked.emplace_back(invalid_walk_tip, invalid_walk_tip->nStatus);
        invalid_walk_tip->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_entries.insert(invalid_walk_tip);
        setBlockIndexCandidates.erase(invalid_walk_tip);
        setBlockIndexCandidates.insert(invalid_walk_tip->pprev);
        // Only the lowest disconnected block stays marked as invalid itself.
        if (invalid_walk_tip == to_mark_failed->pprev && (to_mark_failed->nStatus & BLOCK_FAILED_VALID)) {
            marked.emplace_back(to_mark_failed, to_mark_failed->nStatus);
            to_mark_failed->nStatus = (to_mark_failed->nStatus & ~uint32_t{BLOCK_FAILED_VALID}) | BLOCK_FAILED_CHILD;
            m_blockman.m_dirty_entries.insert(to_mark_failed);
        }

        auto candidate_it = highpow_outofchain_headers.lower_bound(invalid_walk_tip->pprev->nChainWork);
        while (candidate_it != highpow_outofchain_headers.end()) {
            CBlockIndex* candidate = candidate_it->second;
            if (!node::BlockIndexWorkOrder{}(candidate, invalid_walk_tip->pprev)) {
                setBlockIndexCandidates.insert(candidate);
                candidate_it = highpow_outofchain_headers.erase(candidate_it);
            } else {
                ++candidate_it;
            }
        }
        to_mark_failed = invalid_walk_tip;
    }

    if (not_disconnected) {
        // What came off goes back on, so that a failed call leaves the tip where it found it.
        BlockValidationState reconnected;
        if (!ActivateBestChainHeld(reconnected, nullptr)) {
            LogError("InvalidateBlock: the blocks disconnected could not be connected again: %s\n",
                     reconnected.ToString());
        }
        LOCK(::cs_main);
        const CBlockIndex* tip = m_chain.Tip();
        state.Error(tinyformat::format("Block %s at height %d could not be disconnected: its stored data cannot be "
                                       "read; the tip is block %s at height %d",
                                       not_disconnected->GetBlockHash().ToString(), not_disconnected->nHeight,
                                       tip->GetBlockHash().ToString(), tip->nHeight));
        return false;
    }

    const CBlockIndex* new_tip{nullptr};
    {
        LOCK(::cs_main);
        if (m_chain.Contains(to_mark_failed)) return false;
        to_mark_failed->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_entries.insert(to_mark_failed);
        m_chainman.m_failed_block_set.insert(to_mark_failed);
        setBlockIndexCandidates.erase(to_mark_failed);
        InvalidChainFound(to_mark_failed);
        // Every usable entry at least as good as the tip competes again; the descendants of the
        // invalidated block, marked just now, leave the set.
        const CBlockIndex* tip = m_chain.Tip();
        for (CBlockIndex* entry : m_blockman.AllBlockIndexEntries()) {
            if (entry->nStatus & BLOCK_FAILED_MASK) {
                setBlockIndexCandidates.erase(entry);
            } else if (entry->IsValid(BLOCK_VALID_TRANSACTIONS) && entry->m_chain_tx_count != 0 &&
                       !node::BlockIndexWorkOrder{}(entry, tip)) {
                setBlockIndexCandidates.insert(entry);
            }
        }
        new_tip = m_chain.Tip();
        // An answered invalidation must outlive a crash, not wait for the next index write. The
        // coins need not be written with it: a start whose loaded tip carries a failure mark
        // takes the chain back below it.
        if (!WriteBlockFilesAndIndex(state)) return false;
    }

    m_chainman.CheckBlockIndex();

    if (pindex_was_in_chain) {
        // A stop at a height is for tips moving forward; invalidating only steps back.
        (void)m_chainman.GetNotifications().blockTip(
            GetSynchronizationState(m_chainman.InInitialBlockDownload(), m_chainman.m_blockman.m_files_indexed),
            *to_mark_failed->pprev);
        if (signals) {
            CHECK_NONFATAL(new_tip);
            signals->ActiveTipChange(*new_tip, m_chainman.InInitialBlockDownload());
        }
    }
    return true;
}
