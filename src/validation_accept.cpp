// Admitting headers and blocks into the block index and the block files, and handing a received
// block on to chain activation.

#include <validation.h>

#include <config/halmiret-config.h>
#include <consensus/params.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/undo.h>
#include <node/validation_signals.h>
#include <util/check.h>
#include <util/clientversion.h>
#include <util/logging.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <deque>
#include <optional>
#include <stdexcept>

namespace {

/** The shortest gap between two reports of header pre-synchronisation. */
constexpr std::chrono::milliseconds HEADERS_PRESYNC_REPORT_INTERVAL{250};

/** Per mille of the way from genesis to the present that a header at `height` with `timestamp`
 *  stands, counting the blocks still to come at the target spacing. */
int64_t HeaderSyncPerMille(int64_t height, int64_t timestamp, const Consensus::Params& params)
{
    if (height <= 0) return 0;
    const int64_t now = GetTimeSeconds();
    const int64_t blocks_left = std::max<int64_t>(0, (now - timestamp) / params.nTargetBlockSpacing);
    return height * 1000 / (height + blocks_left);
}

/** The chain-wide transaction count `entry` should have from its parent's. */
uint64_t ExpectedChainTxCount(const CBlockIndex& entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    return entry.nTx + (entry.pprev ? entry.pprev->m_chain_tx_count : 0);
}

void WarnUnexpectedChainTxCount(const CBlockIndex& entry, uint64_t expected) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    LogWarning("Internal bug detected: block %d has unexpected m_chain_tx_count %i that should be %i (%s %s). "
               "Please report this issue here: %s\n",
               entry.nHeight, entry.m_chain_tx_count, expected, PACKAGE_NAME, FullVersionString(), PACKAGE_BUGREPORT);
}

} // namespace

bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex,
                                          bool min_pow_checked, bool check_pow)
{
    return AcceptBlockHeader(block, GetBlockIdentity(block), state, ppindex, min_pow_checked, check_pow);
}

bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& block, const uint256& hash, BlockValidationState& state,
                                          CBlockIndex** ppindex, bool min_pow_checked, bool check_pow)
{
    const Consensus::Params& params = GetConsensus();

    if (hash == params.hashGenesisBlock) {
        // The network's own genesis block, indexed at the first start, needs no proof of work
        // from a peer when its data was dropped: its identity is its check, and refusing every
        // copy leaves it asked for without end.
        CBlockIndex* known = m_blockman.LookupBlockIndex(hash);
        if (known && m_blockman.m_dropped_data.contains(known)) {
            if (ppindex) *ppindex = known;
            return true;
        }
    } else {
        if (CBlockIndex* known = m_blockman.LookupBlockIndex(hash)) {
            if (ppindex) *ppindex = known;
            if (known->nStatus & BLOCK_FAILED_MASK) {
                LogDebug(VLLog::LogFlags::VALIDATION, "%s: block %s is marked invalid\n", "AcceptBlockHeader",
                         hash.ToString());
                return state.Invalid(BlockValidationResult::BLOCK_CACHED_INVALID, "duplicate-invalid");
            }
            return true;
        }

        if (!CheckBlockHeader(block, state, params, check_pow)) {
            LogDebug(VLLog::LogFlags::VALIDATION, "%s: Consensus::CheckBlockHeader: %s, %s\n", "AcceptBlockHeader",
                     hash.ToString(), state.ToString());
            return false;
        }

        CBlockIndex* pindexPrev = m_blockman.LookupBlockIndex(block.hashPrevBlock);
        if (!pindexPrev) {
            LogDebug(VLLog::LogFlags::VALIDATION, "header %s has prev block not found: %s\n", hash.ToString(),
                     block.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationResult::BLOCK_MISSING_PREV, "prev-blk-not-found");
        }
        if (pindexPrev->nStatus & BLOCK_FAILED_MASK) {
            LogDebug(VLLog::LogFlags::VALIDATION, "header %s has prev block invalid: %s\n", hash.ToString(),
                     block.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationResult::BLOCK_INVALID_PREV, "bad-prevblk");
        }
        if (!ContextualCheckBlockHeader(block, state, m_blockman, *this, pindexPrev)) {
            LogDebug(VLLog::LogFlags::VALIDATION, "%s: Consensus::ContextualCheckBlockHeader: %s, %s\n",
                     "AcceptBlockHeader", hash.ToString(), state.ToString());
            return false;
        }

        // A parent not yet fully validated may descend from a block that failed after the
        // parent's header was accepted: the failure marks have not reached it yet.
        // Within one list of headers each parent is usually the previous header, whose own
        // parent was found clean already: its ancestors are that parent's and itself.
        const bool known_clean = m_in_headers_list && m_headers_clean_prev &&
                                 (pindexPrev == m_headers_clean_prev || pindexPrev->pprev == m_headers_clean_prev);
        if (!pindexPrev->IsValid(BLOCK_VALID_SCRIPTS) && !known_clean) {
            for (CBlockIndex* failedit : m_failed_block_set) {
                if (failedit->nHeight > pindexPrev->nHeight || failedit->nChainWork > pindexPrev->nChainWork) continue;
                if (pindexPrev->GetAncestor(failedit->nHeight) != failedit) continue;
                Assert(failedit->nStatus & BLOCK_FAILED_VALID);
                for (CBlockIndex* invalid_walk = pindexPrev; invalid_walk != failedit; invalid_walk = invalid_walk->pprev) {
                    invalid_walk->nStatus |= BLOCK_FAILED_CHILD;
                    m_blockman.m_dirty_entries.insert(invalid_walk);
                }
                LogDebug(VLLog::LogFlags::VALIDATION, "header %s has prev block invalid: %s\n", hash.ToString(),
                         block.hashPrevBlock.ToString());
                return state.Invalid(BlockValidationResult::BLOCK_INVALID_PREV, "bad-prevblk");
            }
        }
        if (m_in_headers_list) m_headers_clean_prev = pindexPrev;
    }

    if (!min_pow_checked) {
        LogDebug(VLLog::LogFlags::VALIDATION, "%s: not adding new block header %s, missing anti-dos proof-of-work validation\n",
                 "AcceptBlockHeader", hash.ToString());
        return state.Invalid(BlockValidationResult::BLOCK_HEADER_LOW_WORK, "too-little-chainwork");
    }

    CBlockIndex* pindex = m_blockman.InsertHeader(block, hash, m_best_header);
    if (ppindex) *ppindex = pindex;
    if (InInitialBlockDownload()) {
        LogDebug(VLLog::LogFlags::VALIDATION, "Saw new header hash=%s height=%d\n", hash.ToString(), pindex->nHeight);
    } else {
        LogInfo("Saw new header hash=%s height=%d\n", hash.ToString(), pindex->nHeight);
    }
    return true;
}

bool ChainstateManager::ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked,
                                               BlockValidationState& state, const CBlockIndex** ppindex, bool check_pow,
                                               std::span<const uint256> identities)
{
    Assert(identities.empty() || identities.size() == headers.size());
    {
        LOCK(::cs_main);
        struct HeadersListScope {
            ChainstateManager& chainman;
            explicit HeadersListScope(ChainstateManager& c) : chainman{c} { chainman.m_in_headers_list = true; }
            ~HeadersListScope()
            {
                chainman.m_in_headers_list = false;
                chainman.m_headers_clean_prev = nullptr;
            }
        } scope{*this};
        for (size_t i = 0; i < headers.size(); ++i) {
            const CBlockHeader& header = headers[i];
            CBlockIndex* pindex = nullptr;
            const uint256 hash = identities.empty() ? GetBlockIdentity(header) : identities[i];
            const bool accepted = AcceptBlockHeader(header, hash, state, &pindex, min_pow_checked, check_pow);
            CheckBlockIndex();
            if (!accepted) return false;
            if (ppindex) *ppindex = pindex;
        }
    }
    if (NotifyHeaderTip() && InInitialBlockDownload() && ppindex && *ppindex) {
        const CBlockIndex& last = **ppindex;
        const int64_t per_mille = HeaderSyncPerMille(last.nHeight, last.nTime, GetConsensus());
        LogInfo("Synchronizing blockheaders, height: %d (~%d.%d%%)\n", last.nHeight, per_mille / 10, per_mille % 10);
    }
    return true;
}

bool ChainstateManager::NotifyHeaderTip()
{
    bool changed{false};
    bool initial_download{false};
    int64_t height{0};
    int64_t time{0};
    {
        LOCK(::cs_main);
        if (m_best_header && m_best_header != m_last_notified_header) {
            m_last_notified_header = m_best_header;
            initial_download = InInitialBlockDownload();
            height = m_best_header->nHeight;
            time = m_best_header->nTime;
            changed = true;
        }
    }
    if (changed) {
        GetNotifications().headerTipChanged(GetSynchronizationState(initial_download, m_blockman.m_files_indexed), height, time,
                                            /*presync=*/false);
    }
    return changed;
}

void ChainstateManager::ReportHeadersPresync(const arith_uint256& /*work*/, int64_t height, int64_t timestamp)
{
    {
        LOCK(::cs_main);
        // Once the headers have enough work they are accepted and reported as such.
        if (m_best_header && m_best_header->nChainWork >= MinimumChainWork()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < m_last_presync_report + HEADERS_PRESYNC_REPORT_INTERVAL) return;
        m_last_presync_report = now;
    }
    const bool initial_download = InInitialBlockDownload();
    if (!initial_download) {
        GetNotifications().headerTipChanged(SynchronizationState::POST_INIT, height, timestamp, /*presync=*/true);
        return;
    }
    GetNotifications().headerTipChanged(GetSynchronizationState(true, m_blockman.m_files_indexed), height, timestamp,
                                        /*presync=*/true);
    const int64_t per_mille = HeaderSyncPerMille(height, timestamp, GetConsensus());
    LogInfo("Pre-synchronizing blockheaders, height: %d (~%d.%d%%)\n", height, per_mille / 10, per_mille % 10);
}

bool ChainstateManager::AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state,
                                    CBlockIndex** ppindex, bool fRequested, const FlatFilePos* dbp, bool* fNewBlock,
                                    bool min_pow_checked, PendingBlockWrite* pending)
{
    const CBlock& block = *pblock;
    if (fNewBlock) *fNewBlock = false;

    CBlockIndex* pindex = nullptr;
    const bool accepted_header = AcceptBlockHeader(block, state, &pindex, min_pow_checked);
    CheckBlockIndex();
    if (!accepted_header) return false;
    if (ppindex) *ppindex = pindex;

    const CBlockIndex* tip = ActiveChain().Tip();
    const bool fAlreadyHave = pindex->nStatus & BLOCK_HAVE_DATA;
    const bool fHasMoreOrSameWork = !tip || pindex->nChainWork >= tip->nChainWork;
    const bool fTooFarAhead = pindex->nHeight > ActiveChain().Height() + node::MIN_BLOCKS_TO_KEEP;

    if (fAlreadyHave) return true;
    if (!fRequested) {
        // Blocks nobody asked for cost disk space: keep only those that could become the tip.
        if (pindex->nTx != 0) return true; // pruned earlier, seen again
        if (!fHasMoreOrSameWork) return true;
        if (fTooFarAhead) return true;
        if (pindex->nChainWork < MinimumChainWork()) return true;
    }

    if (!CheckBlock(block, state, GetConsensus()) || !ContextualCheckBlock(block, state, *this, pindex->pprev)) {
        // A mutated block says nothing about the block its header names: the real one may come.
        if (state.IsInvalid() && state.GetResult() != BlockValidationResult::BLOCK_MUTATED) {
            pindex->nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_entries.insert(pindex);
        }
        LogError("%s: %s\n", "AcceptBlock", state.ToString());
        return false;
    }

    if (!InInitialBlockDownload() && ActiveChain().Tip() == pindex->pprev) {
        if (ValidationSignals* signals = m_options.signals) signals->NewPoWValidBlock(pindex, pblock);
    }

    // A block counts as new only once it is stored: one whose write failed is fetched again.
    try {
        FlatFilePos blockPos{};
        if (dbp) {
            blockPos = *dbp;
            m_blockman.StoreBlock(block, static_cast<unsigned>(pindex->nHeight), blockPos);
        } else if (pending) {
            pending->index = pindex;
            pending->record = m_blockman.ReserveBlockPos(block, pindex->nHeight, pending->size);
            if (pending->record.IsNull()) {
                state.Error(
                    tinyformat::format("%s: Failed to find position to write new block to disk", "AcceptBlock"));
                return false;
            }
            if (fNewBlock) *fNewBlock = true;
            return true;
        } else {
            blockPos = m_blockman.WriteBlock(block, pindex->nHeight);
            if (blockPos.IsNull()) {
                state.Error(tinyformat::format("%s: Failed to find position to write new block to disk", "AcceptBlock"));
                return false;
            }
        }
        ReceivedBlockTransactions(block, pindex, blockPos);
        if (fNewBlock) *fNewBlock = true;
    } catch (const std::runtime_error& e) {
        const std::string message = tinyformat::format("System error while saving block to disk: %s", e.what());
        ReportFatalError(message);
        if (state.IsValid()) state.Error(message);
        return false;
    }

    // A failed flush has reported its fatal error; the block is stored but not safely so.
    if (!ActiveChainstate().FlushStateToDisk(state, FlushStateMode::NONE)) return false;
    CheckBlockIndex();
    return true;
}

void ChainstateManager::ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos)
{
    pindexNew->nTx = static_cast<uint32_t>(block.vtx.size());
    const uint64_t expected = ExpectedChainTxCount(*pindexNew);
    if (pindexNew->m_chain_tx_count != 0 && pindexNew->m_chain_tx_count != expected &&
        pindexNew != GetSnapshotBaseBlock()) {
        WarnUnexpectedChainTxCount(*pindexNew, expected);
        pindexNew->m_chain_tx_count = 0;
    }
    // A block fetched again after its record was dropped keeps the undo data it was connected
    // with, which has to follow it into the undo file of its new block file.
    std::optional<CBlockUndo> undo;
    const bool stored_again = m_blockman.m_dropped_data.erase(pindexNew) != 0;
    if (stored_again && (pindexNew->nStatus & BLOCK_HAVE_UNDO)) {
        if (CBlockUndo read; m_blockman.ReadBlockUndo(read, *pindexNew)) undo = std::move(read);
        pindexNew->nStatus &= ~BLOCK_HAVE_UNDO;
    }
    pindexNew->nFile = pos.nFile;
    pindexNew->nDataPos = static_cast<uint32_t>(pos.nPos);
    pindexNew->nUndoPos = 0;
    pindexNew->nStatus |= BLOCK_HAVE_DATA;
    if (undo) {
        BlockValidationState undo_state;
        if (!m_blockman.WriteBlockUndo(*undo, undo_state, *pindexNew)) {
            LogWarning("The undo data of block %s at height %d could not be stored again (%s): a reorganisation "
                       "cannot go below height %d",
                       pindexNew->GetBlockHash().ToString(), pindexNew->nHeight, undo_state.ToString(),
                       pindexNew->nHeight);
        }
    }
    if (pindexNew->nHeight >= GetConsensus().DeploymentHeight(Consensus::BURIED_SEGWIT)) {
        pindexNew->nStatus |= BLOCK_OPT_WITNESS;
    }
    pindexNew->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
    m_blockman.m_dirty_entries.insert(pindexNew);

    if (!pindexNew->pprev || pindexNew->pprev->m_chain_tx_count != 0) {
        // The block links up: so does every stored descendant that waited for it.
        const std::vector<Chainstate*> chainstates = GetAll();
        std::deque<CBlockIndex*> queue{pindexNew};
        while (!queue.empty()) {
            CBlockIndex* pindex = queue.front();
            queue.pop_front();
            const uint64_t count = ExpectedChainTxCount(*pindex);
            if (pindex->m_chain_tx_count != 0 && pindex->m_chain_tx_count != count && pindex != GetSnapshotBaseBlock()) {
                WarnUnexpectedChainTxCount(*pindex, count);
            }
            pindex->m_chain_tx_count = count;
            // A block stored again keeps its place among the candidates, which may hold it.
            if (pindex != pindexNew || !stored_again) pindex->nSequenceId = m_next_sequence_id++;
            for (Chainstate* chainstate : chainstates) chainstate->TryAddBlockIndexCandidate(pindex);
            auto [first, last] = m_blockman.m_unlinked.equal_range(pindex);
            for (auto it = first; it != last; ++it) queue.push_back(it->second);
            m_blockman.m_unlinked.erase(first, last);
        }
    } else if (pindexNew->pprev->IsValid(BLOCK_VALID_TREE)) {
        m_blockman.AddUnlinkedBlock(pindexNew);
    }
}

bool ChainstateManager::ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing,
                                        bool min_pow_checked, bool* new_block)
{
    if (!AcceptNewBlock(block, force_processing, min_pow_checked, new_block)) return false;
    return ActivateNewBlock(block);
}

bool ChainstateManager::AcceptNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing,
                                       bool min_pow_checked, bool* new_block, bool keep_for_connection,
                                       PendingBlockWrite* deferred)
{
    if (new_block) *new_block = false;
    if (deferred) *deferred = {};
    BlockValidationState state;
    // Checked before storing: a block whose transactions do not match its header must not take
    // the place of the real one on disk. The checks need no context, so they run before the main
    // lock, which a connection holds for the serial parts of each block.
    bool ret = CheckBlock(*block, state, GetConsensus());
    // The disk space its record takes is found now, while the connections may take the main lock.
    if (ret) m_blockman.PrepareBlockPos(CheckedSerializeSize(*block, TX_WITH_WITNESS));
    PendingBlockWrite pending;
    {
        LOCK(::cs_main);
        bool to_store{false};
        if (ret)
            ret = AcceptBlock(block, state, nullptr, force_processing, nullptr, &to_store, min_pow_checked, &pending);
        if (!ret) {
            ReportRefusedBlock(*block, state);
            return false;
        }
    }
    bool stored{false};
    if (pending.index) {
        if (deferred) {
            *deferred = pending;
            if (keep_for_connection) KeepBlock(block);
            NotifyHeaderTip();
            return true;
        }
        const bool accepted = StoreAcceptedBlock(block, pending, keep_for_connection, stored);
        if (new_block) *new_block = stored;
        if (!accepted) return false;
    }
    if (new_block) *new_block = stored;
    NotifyHeaderTip();
    return true;
}

void ChainstateManager::ReportRefusedBlock(const CBlock& block, const BlockValidationState& state)
{
    if (ValidationSignals* signals = m_options.signals) signals->BlockChecked(block, state);
    LogError("%s: AcceptBlock FAILED (%s)\n", "ProcessNewBlock", state.ToString());
}

bool ChainstateManager::StoreAcceptedBlock(const std::shared_ptr<const CBlock>& block, const PendingBlockWrite& pending,
                                           bool keep_for_connection, bool& stored)
{
    stored = false;
    BlockValidationState state;
    // Written without the main lock, so that a block connecting meanwhile does not wait for the
    // megabytes of this one; only the index records it, under the lock, once it is there.
    FlatFilePos pos;
    try {
        pos = m_blockman.WriteBlockAt(*block, pending.record, pending.size, pending.serialized);
        if (pos.IsNull()) state.Error(tinyformat::format("%s: Failed to write block to disk", "AcceptBlock"));
    } catch (const std::runtime_error& e) {
        const std::string message = tinyformat::format("System error while saving block to disk: %s", e.what());
        ReportFatalError(message);
        state.Error(message);
    }
    // Not stored after all, or refused: no activation comes for this copy to let it go.
    const auto unkeep = [&] {
        if (!keep_for_connection) return;
        LOCK(m_kept_blocks_mutex);
        m_kept_blocks.erase(GetBlockIdentity(*block));
    };
    {
        LOCK(::cs_main);
        // Recorded (or not to be) before the next flush under this lock may prune the file.
        struct EndReservation {
            node::BlockManager& blockman;
            const FlatFilePos& record;
            ~EndReservation() { blockman.EndReservation(record); }
        } end_reservation{m_blockman, pending.record};
        if (pos.IsNull()) {
            // Not stored: the entry stays without data, so the block is fetched again.
            ReportRefusedBlock(*block, state);
            unkeep();
            return false;
        }
        if (!(pending.index->nStatus & (BLOCK_HAVE_DATA | BLOCK_FAILED_MASK))) {
            ReceivedBlockTransactions(*block, pending.index, pos);
            stored = true;
        }
        // Otherwise another caller stored the same block meanwhile, or its chain was found or
        // marked invalid: this copy stays unused, as it would have been had that come first.
        // A failed flush has reported its fatal error; the block is stored but not safely so.
        if (!ActiveChainstate().FlushStateToDisk(state, FlushStateMode::NONE)) {
            ReportRefusedBlock(*block, state);
            unkeep();
            return false;
        }
        CheckBlockIndex();
    }
    if (!stored) {
        unkeep();
    } else if (keep_for_connection) {
        KeepBlock(block);
    } else {
        // Stored: the activation's wait may begin it now.
        GetCheckQueue().Wake();
    }
    return true;
}

void ChainstateManager::KeepBlock(const std::shared_ptr<const CBlock>& block)
{
    {
        LOCK(m_kept_blocks_mutex);
        m_kept_blocks.emplace(GetBlockIdentity(*block), block);
    }
    GetCheckQueue().Wake();
}

bool ChainstateManager::ActivateNewBlock(const std::shared_ptr<const CBlock>& block)
{
    const auto activate = [&] {
        Chainstate& active = ActiveChainstate();
        BlockValidationState state;
        if (!active.ActivateBestChain(state, block)) {
            LogError("%s: ActivateBestChain failed (%s)\n", "ProcessNewBlock", state.ToString());
            return false;
        }
        // While a snapshot is validated in the background, that chain state advances too.
        for (Chainstate* chainstate : GetAll()) {
            if (chainstate == &active) continue;
            BlockValidationState background_state;
            if (!chainstate->ActivateBestChain(background_state, block)) {
                LogError("%s: [background] ActivateBestChain failed (%s)\n", "ProcessNewBlock",
                         background_state.ToString());
                return false;
            }
        }
        return true;
    };
    const bool ok = activate();
    LOCK(m_kept_blocks_mutex);
    m_kept_blocks.erase(GetBlockIdentity(*block));
    return ok;
}

std::shared_ptr<const CBlock> ChainstateManager::KeptBlock(const uint256& hash) const
{
    LOCK(m_kept_blocks_mutex);
    const auto it = m_kept_blocks.find(hash);
    return it == m_kept_blocks.end() ? nullptr : it->second;
}

std::shared_ptr<const CBlock> ChainstateManager::TakeKeptBlock(const uint256& hash)
{
    LOCK(m_kept_blocks_mutex);
    auto kept = m_kept_blocks.extract(hash);
    return kept ? std::move(kept.mapped()) : nullptr;
}
