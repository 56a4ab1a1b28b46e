// The wallet's transaction store: depths and maturity, order positions, smart times, the last
// processed block, the per-transaction state rules, resubmission to the memory pool, and the
// removal of chosen transactions inside one database transaction.

#include <wallet/wallet.h>

#include <interfaces/chain.h>
#include <kernel/chain.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/shared_txn.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wallet {

/** Blocks a coinbase output waits after its own block. */
static constexpr int COINBASE_MATURITY_BLOCKS{100};
/** Unconfirmed transactions younger than this before the last tip are not resubmitted yet, and
 *  later ledger entries within it still bound a smart time. */
static constexpr int64_t RESUBMIT_AND_SMART_TIME_TOLERANCE{300};

int CWallet::GetTxDepthInMainChain(const CWalletTx& wtx) const
{
    // The caller holds the wallet lock, so the height is read here rather than through
    // GetLastBlockHeight, which would take the lock again: balance passes ask this several
    // times of every transaction.
    if (const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
        Assert(conf->confirmed_block_height >= 0);
        Assert(m_last_block_processed_height >= 0);
        return m_last_block_processed_height - conf->confirmed_block_height + 1;
    }
    if (const auto* conf = std::get_if<TxStateBlockConflicted>(&wtx.m_state)) {
        Assert(conf->conflicting_block_height >= 0);
        Assert(m_last_block_processed_height >= 0);
        return -(m_last_block_processed_height - conf->conflicting_block_height + 1);
    }
    return 0;
}

int CWallet::GetTxBlocksToMaturity(const CWalletTx& wtx) const
{
    // The depth comes from the state the wallet transaction holds; the coinbase test reads the
    // transaction's inputs, so it is left out where no depth could leave blocks to go.
    const int chain_depth = GetTxDepthInMainChain(wtx);
    if (chain_depth > COINBASE_MATURITY_BLOCKS) return 0;
    if (!wtx.IsCoinBase()) return 0;
    Assert(chain_depth >= 0);
    return std::max(0, COINBASE_MATURITY_BLOCKS + 1 - chain_depth);
}

bool CWallet::IsTxAheadOfSync(const CWalletTx& wtx) const
{
    if (m_background_validated_height == -1) return false;
    const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state);
    return conf && conf->confirmed_block_height > m_background_validated_height;
}

int64_t CWallet::IncOrderPosNext(WalletBatch* batch)
{
    const int64_t pos = m_order_pos_next++;
    // The unit's records commit together: the counter is written once, with its last one.
    if (m_shared_txn_thread.load(std::memory_order_relaxed) == std::this_thread::get_id() && m_shared_txn->InTxn()) {
        m_order_pos_next_unstored = true;
        return pos;
    }
    const bool stored = batch ? batch->StoreOrderPosNext(m_order_pos_next)
                              : WalletBatch{GetDatabase()}.StoreOrderPosNext(m_order_pos_next);
    if (!stored) WalletLogPrintf("%s: the next order position %d could not be written\n", __func__, m_order_pos_next);
    return pos;
}

DBErrors CWallet::RenumberTransactions()
{
    LOCK(m_wallet_mutex);
    WalletBatch batch{GetDatabase()};

    // Ordered by receive time; equal times keep the map's order (a stable multimap insert).
    std::multimap<unsigned int, CWalletTx*> by_time;
    for (auto& [txid, wtx] : mapWallet) by_time.emplace(wtx.nTimeReceived, &wtx);

    m_order_pos_next = 0;
    std::vector<int64_t> inserted;
    for (auto& [time, wtx] : by_time) {
        if (wtx->nOrderPos == -1) {
            wtx->nOrderPos = m_order_pos_next++;
            inserted.push_back(wtx->nOrderPos);
            if (!batch.StoreTx(*wtx)) return DBErrors::LOAD_FAILED;
            continue;
        }
        int64_t shift = 0;
        for (const int64_t pos : inserted) shift += pos <= wtx->nOrderPos;
        wtx->nOrderPos += shift;
        m_order_pos_next = std::max(m_order_pos_next, wtx->nOrderPos + 1);
        if (shift != 0 && !batch.StoreTx(*wtx)) return DBErrors::LOAD_FAILED;
    }
    // The ordered index follows the new positions.
    m_tx_ordered.clear();
    for (auto& [txid, wtx] : mapWallet) m_tx_ordered.emplace(wtx.nOrderPos, &wtx);
    if (!batch.StoreOrderPosNext(m_order_pos_next)) return DBErrors::LOAD_FAILED;
    return DBErrors::LOADED_OK;
}

unsigned int CWallet::ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const
{
    const uint256* block_hash{nullptr};
    if (const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state)) block_hash = &conf->confirmed_block_hash;
    if (const auto* conf = std::get_if<TxStateBlockConflicted>(&wtx.m_state)) block_hash = &conf->conflicting_block_hash;
    if (!block_hash) return wtx.nTimeReceived;

    int64_t block_time{0};
    int64_t block_max_time{0};
    if (!chain().findBlock(*block_hash, interfaces::FoundBlock{}.time(block_time).maxTime(block_max_time))) {
        WalletLogPrintf("%s: found %s in block %s not in index\n", __func__, wtx.GetHash().ToString(),
                        block_hash->ToString());
        return wtx.nTimeReceived;
    }
    if (rescanning_old_block) return static_cast<unsigned int>(block_max_time);

    int64_t latest_now = wtx.nTimeReceived;
    int64_t latest_entry = 0;
    const int64_t latest_tolerated = latest_now + RESUBMIT_AND_SMART_TIME_TOLERANCE;
    for (auto it = m_tx_ordered.rbegin(); it != m_tx_ordered.rend(); ++it) {
        const CWalletTx* other = it->second;
        if (other == &wtx) continue;
        const int64_t time = other->nTimeSmart ? other->nTimeSmart : other->nTimeReceived;
        if (time <= latest_tolerated) {
            latest_entry = time;
            latest_now = std::max(latest_now, time);
            break;
        }
    }
    return static_cast<unsigned int>(std::max(latest_entry, std::min(block_time, latest_now)));
}

void CWallet::SetLastBlockProcessedInMem(int block_height, const uint256& block_hash)
{
    m_last_block_processed_hash = block_hash;
    m_last_block_processed_height = block_height;
}

void CWallet::SetLastBlockProcessed(int block_height, const uint256& block_hash)
{
    SetLastBlockProcessedInMem(block_height, block_hash);
    // Not written, the record only makes the next load scan from an older block.
    (void)WriteBestBlock();
    GetDatabase().IncrementUpdateCounter();
}

int CWallet::ResumeHeight() const
{
    int height = m_last_block_processed_height;
    for (const std::optional<int>& first : {m_scan_pending_height, m_scan_owed_height, m_unwritten_height}) {
        if (first) height = std::min(height, *first - 1);
    }
    height = std::max(height, 0);
    // A load refuses a best block below data the node no longer holds (pruned, or not yet
    // downloaded below a snapshot), and a scan there could not read the blocks anyway.
    if (height < m_last_block_processed_height && (chain().havePrunedBlocks() || chain().hasSnapshotChain())) {
        int lowest = m_last_block_processed_height;
        while (lowest > height && chain().hasBlockData(lowest - 1)) --lowest;
        height = lowest;
    }
    // Only memory holds the payments of an unwritten block: a best block above it would have the
    // next load skip them for good once the node no longer has the block, where held below it
    // the load refuses and says why.
    if (m_unwritten_height) height = std::min(height, std::max(*m_unwritten_height - 1, 0));
    return height;
}

void CWallet::HoldStoredBestBlock(const CBlockLocator& locator) { m_held_best = locator; }

bool CWallet::BelowHeldBestBlock(const uint256& hash, int height) const
{
    if (m_held_best.IsNull()) return false;
    const std::optional<int> held_height = LocatorTipHeight(chain(), m_held_best);
    if (held_height && height >= *held_height) return false;
    for (const uint256& entry : m_held_best.vHave) {
        int entry_height{-1};
        if (!chain().findBlock(entry, interfaces::FoundBlock{}.height(entry_height))) continue;
        uint256 ancestor;
        if (height <= entry_height &&
            chain().findAncestorByHeight(entry, height, interfaces::FoundBlock{}.hash(ancestor)) && ancestor == hash) {
            return true;
        }
        break;
    }
    // A node that has its best chain without the held block left it for another branch: the
    // wallet goes on from where its locator meets that chain, as after any start.
    return chain().isLoadingBlocks() || chain().inInitialBlockDownload();
}

std::optional<std::pair<int, std::optional<int>>> CWallet::ChainBehindWallet() const
{
    LOCK(m_wallet_mutex);
    if (!m_chain || m_held_best.IsNull()) return std::nullopt;
    const int height = m_last_block_processed_height;
    if (!BelowHeldBestBlock(m_last_block_processed_hash, height)) return std::nullopt;
    return std::pair{std::max(height, 0), LocatorTipHeight(chain(), m_held_best)};
}

bool CWallet::WriteBestBlock(WalletBatch* batch) const
{
    if (m_last_block_processed_hash.IsNull()) return true;
    uint256 hash = m_last_block_processed_hash;
    const int height = ResumeHeight();
    if (height < m_last_block_processed_height) {
        if (!chain().findAncestorByHeight(m_last_block_processed_hash, height, interfaces::FoundBlock{}.hash(hash))) {
            return true;
        }
    }
    // While the chain is being rebuilt below the block the wallet had reached, a block of the
    // partial chain would tell the next load the wallet stood there: it would abandon the
    // coinbases above it with their pending spenders, and stop retrying the payments refused for
    // want of those blocks. The held block makes the next load scan from where its locator meets
    // the chain, so only a scan's mark below that point is written; the load still sees the
    // wallet's height in the blocks its confirmed records name.
    if (BelowHeldBestBlock(hash, height)) {
        const std::optional<int> resumes_from = chain().locatorForkHeight(m_held_best);
        if (height == m_last_block_processed_height || !resumes_from || height >= *resumes_from) return true;
    }
    CBlockLocator locator;
    chain().findBlock(hash, interfaces::FoundBlock{}.locator(locator));
    if (locator.IsNull()) return true;
    return batch ? batch->StoreBestBlock(locator) : WalletBatch{GetDatabase()}.StoreBestBlock(locator);
}

void CWallet::SetScanPending(std::optional<int> first_unscanned_height)
{
    LOCK(m_wallet_mutex);
    m_scan_pending_height = first_unscanned_height;
    // Not written, the record only makes the next load scan from an older block.
    (void)WriteBestBlock();
}

namespace {

/** `reason` names the file and what the system said of it. */
bilingual_str UnwrittenWarning(const std::string& label, int height, const std::string& reason)
{
    return tinyformat::FormatBilingual(
        TranslateLiteral("Wallet %s could not write its records of block %d and later (%s). They are kept in memory "
                         "and written once the file can be written again; unloaded before then, the wallet scans "
                         "those blocks again when it is next loaded."),
        label, height, reason);
}

/** The height of the active block the file's best block names, from which the next load scans;
 *  none when the file holds none, names no active block, or cannot be read. */
std::optional<int> StoredBestBlockHeight(WalletDatabase& database, interfaces::Chain& chain)
{
    try {
        WalletBatch batch{database};
        CBlockLocator locator;
        if (!batch.FetchBestBlock(locator)) return std::nullopt;
        return chain.locatorForkHeight(locator);
    } catch (const std::exception&) {
        // A file that cannot even be read leaves the lock at the unwritten block.
        return std::nullopt;
    }
}

} // namespace

void CWallet::NoteUnwrittenBlock(int height)
{
    LOCK(m_wallet_mutex);
    m_held_back_paid_records.managers.merge(m_unit_paid_records.managers);
    m_held_back_paid_records.entries.merge(m_unit_paid_records.entries);
    const bool first = !m_unwritten_height;
    if (!first && *m_unwritten_height <= height) {
        WalletLogPrintf("The records of block %d could not be written either\n", height);
        return;
    }
    m_unwritten_height = height;
    // Kept with the height: a later failure of another kind must not change what this one said.
    m_unwritten_reason = GetDatabase().WriteFailureText();
    const bilingual_str warning = UnwrittenWarning(GetDisplayLabel(), height, m_unwritten_reason);
    // Said once, so the rate limit need not guard it, and it must not be lost to another line's
    // excess.
    LogPrintLevel_(VLLog::LogFlags::ALL, VLLog::Level::WARNING, /*should_ratelimit=*/false, "%s\n", warning.original);
    if (!m_chain) return;
    // Pruned, those blocks could never be scanned again: the next load would have to refuse.
    // It scans from the best block the file holds, which lags behind (it is written with the
    // wallet's own records or now and then): the blocks in between are kept as well.
    const int keep_from = std::min(height, StoredBestBlockHeight(GetDatabase(), chain()).value_or(height));
    const std::string holder = "wallet " + GetDisplayLabel();
    bool kept = chain().keepBlocksFrom(m_chain_client_id, holder, keep_from);
    if (!kept) {
        // Refused, the key may have been taken by a user's lock while the wallet held none (it
        // is listed while the wallet's lock stands); a new one no one has seen is refused only
        // by a node that does not prune, and then the wallet keeps its key. A warning the
        // wallet set under the key it leaves would outlive every record it speaks of.
        std::string fresh = NewChainClientId(GetDatabase().Filename());
        kept = chain().keepBlocksFrom(fresh, holder, keep_from);
        if (kept) {
            chain().setClientWarning(m_chain_client_id, std::nullopt);
            m_chain_client_id = std::move(fresh);
        }
    }
    chain().setClientWarning(m_chain_client_id, warning);
    if (!kept) {
        WalletLogPrintf("The node keeps no blocks for the records held back in memory\n");
    } else {
        WalletLogPrintf("The node keeps the blocks from height %d, which the next load scans\n", keep_from);
    }
}

void CWallet::NoteUnwrittenPoolTx(const uint256& hash)
{
    m_held_back_paid_records.managers.merge(m_unit_paid_records.managers);
    m_held_back_paid_records.entries.merge(m_unit_paid_records.entries);
    if (m_unwritten_pool_txs.insert(hash).second) {
        WalletLogPrintf("The record of pool transaction %s is kept in memory and written with the next block\n",
                        hash.ToString());
    }
}

bool CWallet::WriteHeldBackRecords()
{
    if (!m_unwritten_height && m_unwritten_pool_txs.empty()) return true;
    WalletBatch batch{GetDatabase()};
    for (auto& [hash, wtx] : mapWallet) {
        int height{-1};
        if (const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state)) height = conf->confirmed_block_height;
        if (const auto* conf = std::get_if<TxStateBlockConflicted>(&wtx.m_state))
            height = conf->conflicting_block_height;
        const bool in_held_block = m_unwritten_height && height >= *m_unwritten_height;
        if (!in_held_block && !m_unwritten_pool_txs.contains(hash)) continue;
        // What the block's notification did beside the transaction's own record may have been
        // refused as well: the used positions and the address-book entries.
        MarkPaidAddresses(*wtx.tx);
        if (!batch.StoreTx(wtx)) return false;
    }
    // Memory moved these already, so marking the payments again writes none of them.
    for (const uint256& id : m_held_back_paid_records.managers) {
        const auto it = m_spk_managers.find(id);
        if (it == m_spk_managers.end()) continue;
        if (auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(it->second.get())) {
            if (!desc->WriteDescriptorWithDB(batch)) return false;
        } else if (auto* legacy = dynamic_cast<LegacyScriptPubKeyMan*>(it->second.get())) {
            if (!legacy->WritePoolWithDB(batch)) return false;
            // The top-up the refused commit undid: a write it fails fails this transaction too.
            (void)legacy->TopUpForRequest();
        }
    }
    for (const CTxDestination& dest : m_held_back_paid_records.entries) {
        const AddressBookEntry* entry = LookupAddressBookEntry(dest);
        const std::string label = entry ? entry->GetLabel() : std::string{};
        const AddressPurpose purpose = entry && entry->m_purpose ? *entry->m_purpose : AddressPurpose::RECEIVE;
        if (!SetAddressBookEntryWithBatch(batch, dest, label, purpose)) return false;
    }
    return batch.StoreOrderPosNext(m_order_pos_next);
}

void CWallet::ForgetHeldBackRecords()
{
    m_held_back_paid_records = {};
    m_unwritten_pool_txs.clear();
    if (!m_unwritten_height) return;
    m_unwritten_height.reset();
    m_unwritten_reason.clear();
    WalletLogPrintf("The records of the blocks held back in memory are written\n");
    if (!m_chain) return;
    chain().setClientWarning(m_chain_client_id, std::nullopt);
    (void)chain().keepBlocksFrom(m_chain_client_id, "wallet " + GetDisplayLabel(), std::nullopt);
}

std::vector<bilingual_str> CWallet::StorageWarnings() const
{
    LOCK(m_wallet_mutex);
    if (!m_unwritten_height) return {};
    return {UnwrittenWarning(GetDisplayLabel(), *m_unwritten_height, m_unwritten_reason)};
}

void CWallet::WaitForChainSync()
{
    const uint256 last = WITH_LOCK(m_wallet_mutex, return m_last_block_processed_hash);
    chain().syncNotificationsIfTipChanged(last);
}

void CWallet::DetachChainNotifications()
{
    if (!m_chain_notifications_handler) return;
    // Only an attached wallet shows among the node's warnings.
    if (WITH_LOCK(m_wallet_mutex, return m_unwritten_height.has_value())) {
        const std::string id = ChainClientId();
        chain().setClientWarning(id, std::nullopt);
        // The next load scans from the best block the file holds, below those blocks; until
        // then they are the node's to prune.
        (void)chain().keepBlocksFrom(id, "wallet " + GetDisplayLabel(), std::nullopt);
    }
    m_chain_notifications_handler->disconnect();
    chain().syncNotifications();
    m_chain_notifications_handler.reset();
}

util::Result<void> CWallet::CopyWalletFile(const std::string& destination) const
{
    {
        LOCK(m_wallet_mutex);
        // The copy then resumes from an older block, as the wallet itself would.
        (void)WriteBestBlock();
    }
    return GetDatabase().Backup(destination);
}

void CWallet::FlushDatabase() { GetDatabase().Flush(); }

void CWallet::CloseDatabase() { GetDatabase().Close(); }

void CWallet::LowerBirthTime(int64_t time)
{
    // A read followed by a store could let a larger lowering overwrite a smaller one that came
    // in between, and a rescan would then start too late.
    int64_t current = m_birth_time.load();
    while (time < current && !m_birth_time.compare_exchange_weak(current, time)) {
    }
}

void CWallet::RestoreBirthTime(int64_t time) { m_birth_time.store(time); }

TryUpdatingStateFn CWallet::ConflictRule(const uint256& block_hash, int block_height) const
{
    const int conflict_depth = -(m_last_block_processed_height - block_height + 1);
    return [this, block_hash, block_height, conflict_depth](CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        if (conflict_depth >= GetTxDepthInMainChain(wtx)) return TxUpdate::UNCHANGED;
        wtx.m_state = TxStateBlockConflicted{block_hash, block_height};
        return TxUpdate::CHANGED;
    };
}

TxUpdate CWallet::DisconnectRule(CWalletTx& wtx, int disconnected_height)
{
    const auto* conflict = std::get_if<TxStateBlockConflicted>(&wtx.m_state);
    if (!conflict || conflict->conflicting_block_height < disconnected_height) return TxUpdate::UNCHANGED;
    wtx.m_state = TxStateInactive{/*abandoned=*/false};
    return TxUpdate::CHANGED;
}

TxUpdate CWallet::AbandonRule(CWalletTx& wtx)
{
    Assert(!wtx.isConfirmed());
    Assert(!wtx.IsInMempool());
    if (wtx.isBlockConflicted()) return TxUpdate::UNCHANGED;
    if (auto* inactive = std::get_if<TxStateInactive>(&wtx.m_state)) {
        if (inactive->abandoned) return TxUpdate::UNCHANGED;
        inactive->abandoned = true;
        return TxUpdate::NOTIFY_CHANGED;
    }
    wtx.m_state = TxStateInactive{/*abandoned=*/true};
    return TxUpdate::NOTIFY_CHANGED;
}

TxUpdate CWallet::MempoolRemovalRule(CWalletTx& wtx, const Txid& txid)
{
    return wtx.m_mempool_conflicts.erase(txid) ? TxUpdate::CHANGED : TxUpdate::UNCHANGED;
}

UpdateWalletTxFn CWallet::CommitFill(mapValue_t map_value, std::vector<std::pair<std::string, std::string>> order_form)
{
    return [map_value = std::move(map_value), order_form = std::move(order_form)](CWalletTx& wtx, bool) mutable {
        CHECK_NONFATAL(wtx.mapValue.empty());
        CHECK_NONFATAL(wtx.vOrderForm.empty());
        wtx.mapValue = std::move(map_value);
        wtx.vOrderForm = std::move(order_form);
        wtx.fTimeReceivedIsTxTime = 1;
        wtx.fFromMe = true;
        return true;
    };
}

UpdateWalletTxFn CWallet::MigrationCopy(const CWalletTx& source)
{
    return [&source](CWalletTx& wtx, bool new_tx) {
        if (!new_tx) return false;
        wtx = source;
        return true;
    };
}

bool CWallet::SubmitToMempool(CWalletTx& wtx, std::string& err_string, bool relay)
{
    if (!m_broadcast_transactions) return false;
    if (wtx.isAbandoned() || wtx.IsCoinBase()) return false;
    if (GetTxDepthInMainChain(wtx) != 0) return false;

    WalletLogPrintf("Submitting wtx %s to mempool for relay\n", wtx.GetHash().ToString());
    const bool accepted = chain().broadcastTransaction(wtx.tx, m_default_max_tx_fee, relay, err_string);
    if (accepted) wtx.m_state = TxStateInMempool{};
    return accepted;
}

bool CWallet::SubmitPuttingBack(CWalletTx& wtx)
{
    // A transaction the pool still holds keeps the state it has there (a clean restart's pool
    // file kept whether a peer has asked for it). One of the wallet's own that the pool lost, with
    // a crash say, goes into the pool's unbroadcast set, which the node announces again until a
    // peer asks for it: the next resend of the wallet is half a day or more away.
    const bool own{wtx.fFromMe || CachedTxIsFromMe(*this, wtx, ISMINE_ALL)};
    const bool put_back{own && !chain().mempoolContains(wtx.GetHash())};
    std::string unused;
    return SubmitToMempool(wtx, unused, /*relay=*/put_back);
}

int CWallet::ResubmitInOrder(bool force, const std::function<bool(CWalletTx&)>& submit)
{
    // By order position, parents before children; a position met twice is submitted once.
    std::map<int64_t, CWalletTx*> to_submit;
    const int64_t newest_received = m_best_block_time.load() - RESUBMIT_AND_SMART_TIME_TOLERANCE;
    for (auto& [txid, wtx] : mapWallet) {
        if (!wtx.isUnconfirmed()) continue;
        if (!force && static_cast<int64_t>(wtx.nTimeReceived) > newest_received) continue;
        to_submit.emplace(wtx.nOrderPos, &wtx);
    }
    int submitted{0};
    for (auto& [pos, wtx] : to_submit) submitted += submit(*wtx);
    return submitted;
}

void CWallet::ResubmitWalletTransactions(bool relay, bool force)
{
    if (!m_broadcast_transactions) return;
    const auto submit = [&](CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        std::string unused;
        return SubmitToMempool(wtx, unused, relay);
    };
    int submitted{0};
    {
        LOCK(m_wallet_mutex);
        submitted = ResubmitInOrder(force, submit);
    }
    if (submitted > 0) WalletLogPrintf("%s: resubmit %u unconfirmed transactions\n", __func__, submitted);
}

bool CWallet::IsResendDue() const
{
    return m_broadcast_transactions && chain().readyToBroadcast() && NodeClock::now() >= m_next_resend;
}

void CWallet::AfterLoadResubmit()
{
    if (m_broadcast_transactions) {
        int submitted{0};
        {
            LOCK(m_wallet_mutex);
            submitted = ResubmitInOrder(/*force=*/true, [this](CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(
                                                            m_wallet_mutex) { return SubmitPuttingBack(wtx); });
        }
        if (submitted > 0) WalletLogPrintf("%s: resubmit %u unconfirmed transactions\n", __func__, submitted);
    }
    NoteStartupRefusals();
    ReplayMempool();
}

void CWallet::ReplayMempool()
{
    // The replay calls back into this wallet with the node's locks held, so the wallet lock,
    // which comes first (util/sync.h), is taken around it.
    LOCK(m_wallet_mutex);
    struct Replaying {
        bool& flag;
        explicit Replaying(bool& f) : flag{f} { flag = true; }
        ~Replaying() { flag = false; }
        Replaying(const Replaying&) = delete;
        Replaying& operator=(const Replaying&) = delete;
    } replaying{m_replaying_mempool};
    chain().replayMempoolToNotifications(*this);
}

void ResendDueWalletTransactions(WalletContext& context)
{
    std::vector<std::shared_ptr<CWallet>> wallets;
    {
        LOCK(context.wallet_list_mutex);
        wallets = context.loaded_wallets;
    }
    for (const std::shared_ptr<CWallet>& wallet : wallets) {
        if (!wallet->IsResendDue()) continue;
        wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/false);
        wallet->m_next_resend = CWallet::NextResendTime();
    }
}

void CWallet::InvalidateTxCaches()
{
    LOCK(m_wallet_mutex);
    for (auto& [hash, wtx] : mapWallet) wtx.MarkDirty();
}

void CWallet::EraseTxFromMemory(const uint256& hash)
{
    const auto it = mapWallet.find(hash);
    if (it == mapWallet.end()) return;
    CWalletTx& wtx = it->second;
    auto [first, last] = m_tx_ordered.equal_range(wtx.nOrderPos);
    for (auto o = first; o != last; ++o) {
        if (o->second == &wtx) {
            m_tx_ordered.erase(o);
            break;
        }
    }
    UnlinkSpends(wtx);
    // Only this transaction's own spends: a conflicting one that stays still spends the same
    // outputs.
    for (const CTxIn& txin : wtx.tx->vin) {
        auto [s, e] = m_tx_spends.equal_range(txin.prevout);
        while (s != e) {
            s = s->second == hash ? m_tx_spends.erase(s) : std::next(s);
        }
    }
    const CTransactionRef tx = wtx.tx;
    mapWallet.erase(it);
    UnmarkPaidDestinations(*tx);
}

util::Result<void> CWallet::RemoveTxs(std::vector<uint256>& txs_to_remove)
{
    LOCK(m_wallet_mutex);
    std::optional<bilingual_str> failure;
    const bool committed = RunWithinTxn(GetDatabase(), "remove transactions",
                                        [&](WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
                                            util::Result<void> result = RemoveTxs(batch, txs_to_remove);
                                            if (!result) failure = util::ErrorString(result);
                                            return bool{result};
                                        });
    if (failure) return util::Error{*failure};
    if (!committed) {
        return util::Error{TranslateLiteral("Error starting/committing db txn for wallet transactions removal process")};
    }
    return {};
}

util::Result<void> CWallet::RemoveTxs(WalletBatch& batch, const std::vector<uint256>& txs_to_remove)
{
    if (!batch.HasActiveTxn()) {
        return util::Error{TranslateLiteral("The transactions removal process can only be executed within a db txn")};
    }
    std::vector<uint256> removed;
    for (const uint256& hash : txs_to_remove) {
        if (!mapWallet.contains(hash)) {
            return util::Error{tinyformat::FormatBilingual(TranslateLiteral("Transaction %s does not belong to this wallet"),
                                                           hash.GetHex())};
        }
        if (!batch.DeleteTx(hash)) {
            return util::Error{tinyformat::FormatBilingual(TranslateLiteral("Failure removing transaction: %s"),
                                                           hash.GetHex())};
        }
        removed.push_back(hash);
    }

    batch.RegisterTxnListener({.commit_callback = [this, removed] {
                                   LOCK(m_wallet_mutex);
                                   for (const uint256& hash : removed) {
                                       if (!mapWallet.contains(hash)) continue;
                                       EraseTxFromMemory(hash);
                                       NotifyTransactionChanged(hash, CT_DELETED);
                                   }
                                   // What the remaining transactions spent or received may have
                                   // changed with the removed ones.
                                   InvalidateTxCaches();
                               },
                               .abort_callback = {}});
    return {};
}

} // namespace wallet
