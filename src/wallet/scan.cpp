// Rescans: walking blocks of the active chain and storing every transaction that concerns the
// wallet, with the block filters of a descriptor wallet where the node keeps them, and the
// reservation that keeps rescans of one wallet apart.

#include <wallet/scan.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <kernel/chain.h>
#include <primitives/block.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/translation.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/shared_txn.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace wallet {

namespace {

/** How often a long rescan reports (and, when asked, saves) its progress. */
constexpr std::chrono::seconds PROGRESS_INTERVAL{60};
/** Blocks between two progress percentages. */
constexpr int PROGRESS_HEIGHT_STEP{100};

} // namespace

void TestCrashPoint()
{
    static std::atomic<int64_t> remaining{[] {
        if (g_args.ActiveChainType() != ChainType::REGTEST) return int64_t{0};
        return g_args.GetIntValue("-testscancrashafter", 0);
    }()};
    if (remaining.load() <= 0) return;
    if (remaining.fetch_sub(1) == 1) std::raise(SIGKILL);
}

// ---- The reservation ---------------------------------------------------------------------------

WalletRescanReserver::~WalletRescanReserver()
{
    if (!m_could_reserve) return;
    {
        // A scan that did not reach its end (stopped, or cut by an error) still owes its blocks:
        // the best block stays below them until the next load scans them.
        LOCK(m_wallet.m_wallet_mutex);
        if (const std::optional<int> pending = std::exchange(m_wallet.m_scan_pending_height, std::nullopt)) {
            m_wallet.m_scan_owed_height = std::min(m_wallet.m_scan_owed_height.value_or(*pending), *pending);
        }
    }
    m_wallet.m_scanning = false;
    m_wallet.m_scanning_with_passphrase = false;
}

bool WalletRescanReserver::reserve(bool with_passphrase)
{
    if (m_wallet.m_scanning.exchange(true)) return false;
    m_wallet.m_scanning_with_passphrase = with_passphrase;
    m_wallet.m_scanning_start = std::chrono::steady_clock::now();
    m_wallet.m_scanning_progress = 0;
    m_could_reserve = true;
    return true;
}

bool WalletRescanReserver::isReserved() const { return m_could_reserve && m_wallet.m_scanning; }

// ---- The filter --------------------------------------------------------------------------------

FastWalletRescanFilter::FastWalletRescanFilter(const CWallet& wallet) : m_wallet{wallet}
{
    Assert(!m_wallet.IsLegacyWallet());
    LOCK(m_wallet.m_wallet_mutex);
    for (ScriptPubKeyMan* spkm : m_wallet.AllKeyManagers()) {
        const auto* desc_spkm = dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm);
        Assert(desc_spkm != nullptr);
        // The range end first: scripts derived meanwhile are then added by UpdateIfNeeded.
        const int32_t range_end = desc_spkm->CachedRangeEnd();
        AddScripts(*desc_spkm, 0);
        bool ranged;
        {
            LOCK(desc_spkm->m_lock);
            const WalletDescriptor desc = desc_spkm->CopyWalletDescriptor();
            ranged = desc.descriptor && desc.descriptor->IsRange();
        }
        if (ranged) m_last_range_ends.emplace(desc_spkm->GetDescriptorId(), range_end);
    }
}

void FastWalletRescanFilter::AddScripts(const DescriptorScriptPubKeyMan& spkm, int32_t minimum_index)
{
    for (const CScript& script : spkm.ScriptPubKeysFrom(minimum_index)) {
        m_filter_set.emplace(script.begin(), script.end());
    }
}

void FastWalletRescanFilter::UpdateIfNeeded()
{
    LOCK(m_wallet.m_wallet_mutex);
    for (auto& [id, recorded_end] : m_last_range_ends) {
        const auto* desc_spkm = dynamic_cast<const DescriptorScriptPubKeyMan*>(m_wallet.KeyManagerById(id));
        Assert(desc_spkm != nullptr);
        const int32_t current_end = desc_spkm->CachedRangeEnd();
        if (current_end > recorded_end) {
            AddScripts(*desc_spkm, recorded_end);
            recorded_end = current_end;
        }
    }
}

std::optional<bool> FastWalletRescanFilter::MatchesBlock(const uint256& block_hash) const
{
    return m_wallet.chain().filterMatchesAnyScript(BlockFilterType::BASIC, block_hash, m_filter_set);
}

// ---- The rescan --------------------------------------------------------------------------------

bool CWallet::SyncScannedBlock(const CBlock& block, const uint256& block_hash, int block_height, bool update)
{
    AssertLockHeld(m_wallet_mutex);
    bool stored = true;
    // By position in the block: the transactions the wallet took (stored or updated).
    std::vector<char> synced(block.vtx.size(), 0);
    const auto sync = [&](size_t i) {
        const std::optional<bool> done = TrySyncChainTransaction(
            "Rescan", block.vtx[i], TxStateConfirmed{block_hash, block_height, static_cast<int>(i)}, update,
            /*rescanning_old_block=*/true);
        if (!done) stored = false;
        if (done.value_or(false)) synced[i] = 1;
        return done.value_or(false);
    };
    const int64_t first_position = m_order_pos_next;
    m_top_up_later_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // Not left set by a throw: the next block, or a notification on this thread, would defer.
    const auto stop_deferring = [this]() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        m_top_up_later_thread.store(std::thread::id{}, std::memory_order_relaxed);
        m_top_ups_owed.clear();
        m_scripts_derived_later.clear();
    };
    bool found_late = false;
    try {
        for (size_t i = 0; i < block.vtx.size(); ++i) sync(i);
        // Most blocks need one round: no transaction of theirs pays what their top-ups derive.
        while (!m_top_ups_owed.empty()) {
            m_scripts_derived_later.clear();
            for (DescriptorScriptPubKeyMan* spkm : std::exchange(m_top_ups_owed, {})) spkm->TopUpAfterUse();
            const std::set<CScript> derived = std::exchange(m_scripts_derived_later, {});
            if (derived.empty()) break;
            std::set<uint256> found;
            for (size_t i = 0; i < block.vtx.size(); ++i) {
                const CTransaction& tx = *block.vtx[i];
                const uint256 hash = tx.GetHash().ToUint256();
                const bool pays_derived = std::any_of(tx.vout.begin(), tx.vout.end(), [&](const CTxOut& out) {
                    return derived.contains(out.scriptPubKey);
                });
                if (synced[i]) {
                    // Stored with the ranges it saw: the positions it pays beyond them are used too.
                    if (pays_derived && !found.contains(hash)) {
                        MarkPaidAddresses(tx);
                        mapWallet.at(hash).MarkDirty();
                    }
                    continue;
                }
                const bool spends_found = std::any_of(tx.vin.begin(), tx.vin.end(), [&](const CTxIn& in) {
                    return found.contains(in.prevout.hash.ToUint256());
                });
                if ((pays_derived || spends_found) && sync(i)) {
                    found.insert(hash);
                    found_late = true;
                }
            }
        }
    } catch (...) {
        stop_deferring();
        throw;
    }
    stop_deferring();
    if (!found_late) return stored;

    // Found late, they took positions after the block's others: each goes back to its place.
    const auto first = m_tx_ordered.lower_bound(first_position);
    std::vector<CWalletTx*> inserted;
    for (auto it = first; it != m_tx_ordered.end(); ++it) inserted.push_back(it->second);
    std::stable_sort(inserted.begin(), inserted.end(), [](const CWalletTx* a, const CWalletTx* b) {
        return TxStateSerializedIndex(a->m_state) < TxStateSerializedIndex(b->m_state);
    });
    m_tx_ordered.erase(first, m_tx_ordered.end());
    WalletBatch batch{GetDatabase()};
    int64_t position = first_position;
    for (CWalletTx* wtx : inserted) {
        if (wtx->nOrderPos != position) {
            wtx->nOrderPos = position;
            if (!batch.StoreTx(*wtx)) stored = false;
        }
        m_tx_ordered.emplace_hint(m_tx_ordered.end(), position++, wtx);
    }
    return stored;
}

CWallet::ScanResult CWallet::ScanForWalletTransactions(const uint256& start_block, int start_height,
                                                       std::optional<int> max_height,
                                                       const WalletRescanReserver& reserver, bool update,
                                                       bool save_progress)
{
    const auto start_time = reserver.now();
    Assert(reserver.isReserved());

    std::optional<FastWalletRescanFilter> fast_filter;
    if (!IsLegacyWallet() && chain().blockFilterIndexAvailable(BlockFilterType::BASIC)) fast_filter.emplace(*this);
    WalletLogPrintf("Rescan started from block %s... (%s)\n", start_block.ToString(),
                    fast_filter ? "fast variant using block filters" : "slow variant inspecting all blocks");

    m_abort_rescan = false;
    const std::string title = tinyformat::format("%s %s", GetDisplayLabel(), TranslateLiteral("Rescanning…").translated);
    ShowProgress(title, 0);

    uint256 tip_hash = WITH_LOCK(m_wallet_mutex, return GetLastBlockHash());
    uint256 end_hash = tip_hash;
    if (max_height) chain().findAncestorByHeight(tip_hash, *max_height, interfaces::FoundBlock{}.hash(end_hash));
    const double progress_begin = chain().guessVerificationProgress(start_block);
    double progress_end = chain().guessVerificationProgress(end_hash);
    double progress_current = progress_begin;

    // Written before the first block is scanned: a crash from here on leaves the best block below
    // what the scan has not done, and the next load scans it.
    SetScanPending(start_height);

    ScanResult result;
    // One stand-in for every block: its batch, and the statements the batch prepared, serve them
    // all, while each block's records are still committed by themselves.
    std::unique_ptr<SharedTxnDatabase> block_txn;
    uint256 block_hash = start_block;
    int block_height = start_height;
    auto last_report = start_time;
    bool interrupted = false;
    while (true) {
        if (m_abort_rescan || chain().shutdownRequested()) {
            interrupted = true;
            break;
        }
        if (progress_end - progress_begin > 0.0) {
            m_scanning_progress = (progress_current - progress_begin) / (progress_end - progress_begin);
            if (block_height % PROGRESS_HEIGHT_STEP == 0) {
                const int percent = std::clamp(static_cast<int>(m_scanning_progress * 100), 1, 99);
                ShowProgress(title, percent);
            }
        } else {
            m_scanning_progress = 0;
        }

        bool progress_interval = false;
        if (const auto now = reserver.now(); now - last_report >= PROGRESS_INTERVAL) {
            last_report = now;
            WalletLogPrintf("Still rescanning. At block %d. Progress=%f\n", block_height, progress_current);
            progress_interval = true;
        }

        bool read_block = true;
        if (fast_filter) {
            fast_filter->UpdateIfNeeded();
            const std::optional<bool> matches = fast_filter->MatchesBlock(block_hash);
            if (!matches) {
                LogDebug(VLLog::LogFlags::SCAN, "Fast rescan: inspect block %d [%s] (WARNING: block filter not found!)\n",
                         block_height, block_hash.ToString());
            } else if (*matches) {
                LogDebug(VLLog::LogFlags::SCAN, "Fast rescan: inspect block %d [%s] (filter matched)\n", block_height,
                         block_hash.ToString());
            } else {
                result.last_scanned_block = block_hash;
                result.last_scanned_height = block_height;
                read_block = false;
            }
        }

        // The successor is looked up before the block is read; its request is filled only when
        // the block is in the active chain below the tip.
        uint256 next_block_hash;
        interfaces::FoundBlock next_request;
        next_request.hash(next_block_hash);
        const bool next_block =
            chain().findBlock(block_hash, interfaces::FoundBlock{}.nextBlock(next_request)) && next_request.found;

        if (read_block) {
            CBlock block;
            chain().findBlock(block_hash, interfaces::FoundBlock{}.data(block));
            if (block.vtx.empty()) {
                result.status = ScanResult::FAILURE;
                result.last_failed_block = block_hash;
            } else {
                LOCK(m_wallet_mutex);
                // Asked again under the wallet lock: a reorganisation delivered while the block
                // was read must not leave its transactions confirmed in a block that is gone.
                bool in_active_chain = false;
                chain().findBlock(block_hash, interfaces::FoundBlock{}.inActiveChain(in_active_chain));
                if (!in_active_chain) {
                    result.status = ScanResult::FAILURE;
                    result.last_failed_block = block_hash;
                    break;
                }
                bool stored = true;
                const bool committed = RunInSharedTxn(
                    "rescan",
                    [&] {
                        AssertLockHeld(m_wallet_mutex);
                        m_unit_paid_records = {};
                        stored = SyncScannedBlock(block, block_hash, block_height, update);
                        result.last_scanned_block = block_hash;
                        result.last_scanned_height = block_height;
                    },
                    block_txn);
                if (!committed || !stored) NoteUnwrittenBlock(block_height);
            }
        }
        {
            // A block that could not be read counts as done: the scan reports it, and a best
            // block held below it would only make every later load fail on it again.
            LOCK(m_wallet_mutex);
            m_scan_pending_height = block_height + 1;
            if (save_progress && progress_interval) {
                WalletLogPrintf("Saving scan progress %d.\n", block_height);
                // Progress not saved only makes a scan after a crash start further back.
                (void)WriteBestBlock();
            }
        }
        TestCrashPoint();

        if (max_height && block_height >= *max_height) break;
        {
            LOCK(m_wallet_mutex);
            if (!next_block || block_height >= GetLastBlockHeight()) break;
        }

        block_hash = next_block_hash;
        ++block_height;
        progress_current = chain().guessVerificationProgress(block_hash);
        const uint256 new_tip_hash = WITH_LOCK(m_wallet_mutex, return GetLastBlockHash());
        if (!max_height && new_tip_hash != tip_hash) {
            tip_hash = new_tip_hash;
            progress_end = chain().guessVerificationProgress(tip_hash);
        }
    }

    if (!max_height) {
        WalletLogPrintf("Scanning current mempool transactions.\n");
        ReplayMempool();
    }
    ShowProgress(title, 100);

    // Stopped by the user or a shutdown at any height: what was not scanned must not count as
    // scanned, also when the stop came before the first block. Such a scan reached nothing of
    // its way, whatever the chain's progress at the block it was to start from.
    const bool before_start = interrupted && block_height == start_height;
    const char* const where = before_start ? "before it began at" : "at";
    const double reached = before_start ? 0.0 : progress_current;
    if (interrupted && m_abort_rescan) {
        WalletLogPrintf("Rescan aborted %s block %d. Progress=%f\n", where, block_height, reached);
        result.status = ScanResult::USER_ABORT;
    } else if (interrupted) {
        WalletLogPrintf("Rescan interrupted by shutdown request %s block %d. Progress=%f\n", where, block_height,
                        reached);
        result.status = ScanResult::USER_ABORT;
    } else {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(reserver.now() - start_time);
        WalletLogPrintf("Rescan completed in %15dms\n", elapsed.count());
        SetScanPending(std::nullopt);
    }
    return result;
}

std::optional<std::pair<uint256, int>> FirstBlockToScan(interfaces::Chain& chain, int64_t time)
{
    uint256 hash;
    int height = 0;
    if (!chain.findFirstBlockAfter(time - BLOCK_TIME_WINDOW, 0, interfaces::FoundBlock{}.hash(hash).height(height))) {
        return std::nullopt;
    }
    return std::pair{hash, height};
}

int64_t CWallet::RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver, bool update)
{
    const std::optional<std::pair<uint256, int>> start = FirstBlockToScan(chain(), start_time);
    WalletLogPrintf("%s: Rescanning last %i blocks\n", "RescanFromTime",
                    start ? WITH_LOCK(m_wallet_mutex, return GetLastBlockHeight()) - start->second + 1 : 0);
    if (!start) {
        // No block is as new as the time: a scan a caller announced has nothing to do.
        SetScanPending(std::nullopt);
        return start_time;
    }

    const ScanResult result = ScanForWalletTransactions(start->first, start->second, /*max_height=*/std::nullopt,
                                                        reserver, update, /*save_progress=*/true);
    if (result.status == ScanResult::FAILURE) {
        int64_t time_max = 0;
        CHECK_NONFATAL(chain().findBlock(result.last_failed_block, interfaces::FoundBlock{}.maxTime(time_max)));
        return time_max + BLOCK_TIME_WINDOW + 1;
    }
    return start_time;
}

} // namespace wallet
