// Storing wallet transactions: adding or updating one the chain reported or the wallet made,
// inserting one read from the database, committing, marking a replacement, the -walletnotify
// commands, and the walk that carries a state change down to every in-wallet descendant
// (abandoning, block conflicts).

#include <wallet/wallet.h>

#include <common/system.h>
#include <init/notify_worker.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

boost::signals2::signal<void(const CTransactionRef& tx, const uint256& block_hash)> g_wallet_tx_notification;

namespace wallet {

std::string WalletNotifyCommand(std::string_view format, std::string_view txid_hex, std::string_view block,
                                std::string_view height, std::string_view quoted_name)
{
    std::string command{format};
    ReplaceAllText(command, "%s", txid_hex);
    ReplaceAllText(command, "%b", block);
    ReplaceAllText(command, "%h", height);
    ReplaceAllText(command, "%w", quoted_name);
    return command;
}

CWalletTx* CWallet::AddToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx,
                                bool flush_on_close, bool rescanning_old_block)
{
    LOCK(m_wallet_mutex);
    WalletBatch batch{GetDatabase(), flush_on_close};
    const uint256 hash = tx->GetHash().ToUint256();

    if (IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
        std::set<CTxDestination> tx_destinations;
        for (const CTxIn& txin : tx->vin) {
            UpdatePreviouslySpentMark(batch, txin.prevout.hash.ToUint256(), txin.prevout.n, /*used=*/true,
                                      tx_destinations);
        }
        MarkDestinationsDirty(tx_destinations);
    }

    const RelevanceSizes before = CurrentRelevanceSizes();
    auto [it, inserted] = mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(hash),
                                            std::forward_as_tuple(tx, state));
    if (inserted) NoteRelevanceKey(TxRelevanceFilter::KeyOf(hash), before);
    CWalletTx& wtx = it->second;
    bool updated = update_wtx ? update_wtx(wtx, inserted) : false;

    if (inserted) {
        wtx.nTimeReceived = static_cast<unsigned int>(GetTimeSeconds());
        wtx.nOrderPos = IncOrderPosNext(&batch);
        m_tx_ordered.emplace(wtx.nOrderPos, &wtx);
        wtx.nTimeSmart = ComputeTimeSmart(wtx, rescanning_old_block);
        LinkSpends(wtx);
        AddTxSpends(wtx, &batch);
        LowerBirthTime(wtx.GetDisplayTime());
        MarkPaidDestinations(wtx);
    } else {
        if (wtx.m_state.index() != state.index()) {
            wtx.m_state = state;
            updated = true;
        } else if (TxStateSerializedIndex(wtx.m_state) != TxStateSerializedIndex(state) ||
                   TxStateSerializedBlockHash(wtx.m_state) != TxStateSerializedBlockHash(state)) {
            // The same kind in another block or position: a reorganisation that a rescan saw
            // before its notifications came, or an abandoned transaction reported inactive.
            // The report is newer than what is stored.
            WalletLogPrintf("AddToWallet %s: state %s replaced by %s\n", hash.ToString(), TxStateString(wtx.m_state),
                            TxStateString(state));
            wtx.m_state = state;
            updated = true;
        }
        if (tx->HasWitnessData() && !wtx.tx->HasWitnessData()) {
            wtx.tx = tx;
            updated = true;
        }
    }

    // A coinbase whose block left the chain can never confirm again: neither can anything
    // spending it.
    if (wtx.IsCoinBase() && std::holds_alternative<TxStateInactive>(wtx.m_state)) {
        std::vector<CWalletTx*> work{&wtx};
        while (!work.empty()) {
            CWalletTx* desc = work.back();
            work.pop_back();
            desc->m_state = TxStateInactive{/*abandoned=*/true};
            desc->MarkDirty();
            // One not written is abandoned again when the wallet loads, as a spender of a
            // coinbase out of the chain.
            (void)batch.StoreTx(*desc);
            InvalidateSpentTxCaches(*desc->tx);
            const Txid& desc_id = desc->GetHash();
            for (uint32_t i = 0; i < desc->tx->vout.size(); ++i) {
                auto [first, last] = m_tx_spends.equal_range(COutPoint{desc_id, i});
                for (auto s = first; s != last; ++s) {
                    if (const auto spender = mapWallet.find(s->second); spender != mapWallet.end()) {
                        work.push_back(&spender->second);
                    }
                }
            }
        }
    }

    WalletLogPrintf("AddToWallet %s  %s%s %s\n", hash.ToString(), inserted ? "new" : "", updated ? "update" : "",
                    TxStateString(state));

    // What memory holds stays: a transaction of a block is found again by the next load's scan,
    // and one the wallet made is taken back out by its caller.
    if ((inserted || updated) && !batch.StoreTx(wtx)) return nullptr;

    wtx.MarkDirty();
    NotifyTransactionChanged(hash, inserted ? CT_NEW : CT_UPDATED);
    g_wallet_tx_notification(wtx.tx, TxStateSerializedBlockHash(wtx.m_state));

    if (!m_walletnotify_commands.empty()) {
        const std::string name = QuoteForShell(m_name);
        const std::string txid_hex = hash.GetHex();
        std::string block_text{"unconfirmed"};
        std::string height_text{"-1"};
        if (const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
            block_text = conf->confirmed_block_hash.GetHex();
            height_text = ToString(conf->confirmed_block_height);
        }
        if (!m_walletnotify_worker) {
            try {
                m_walletnotify_worker = std::make_unique<NotifyWorker>("walletnotify", MAX_QUEUED_WALLET_NOTIFY);
            } catch (const std::system_error& e) {
                // The transaction is stored; only its commands are lost, and the next one tries again.
                WalletLogPrintf("-walletnotify: no thread could be started for the commands of %s: %s\n",
                                hash.ToString(), e.what());
            }
        }
        for (const std::string& format : m_walletnotify_commands) {
            if (!m_walletnotify_worker) break;
            m_walletnotify_worker->Enqueue(WalletNotifyCommand(format, txid_hex, block_text, height_text, name));
        }
    }
    return &wtx;
}

bool CWallet::InsertLoadedTransaction(const uint256& hash, const UpdateWalletTxFn& fill_wtx,
                                      std::vector<std::pair<int64_t, CWalletTx*>>* pending_order)
{
    LOCK(m_wallet_mutex);
    const RelevanceSizes before = CurrentRelevanceSizes();
    auto [it, inserted] = mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(hash),
                                            std::forward_as_tuple(nullptr, TxStateInactive{/*abandoned=*/false}));
    if (inserted) NoteRelevanceKey(TxRelevanceFilter::KeyOf(hash), before);
    CWalletTx& wtx = it->second;
    const bool filled = fill_wtx(wtx, inserted);
    // A refused entry stays in the map until the loader drops it, and is linked like any other.
    if (wtx.tx) LinkSpends(wtx);
    if (!filled) return false;
    // A fill that produced no transaction has nothing to index.
    if (!wtx.tx) return false;
    if (m_chain) wtx.RefreshStateFromChain(*m_chain);
    if (inserted) {
        if (pending_order) {
            pending_order->emplace_back(wtx.nOrderPos, &wtx);
        } else {
            m_tx_ordered.emplace(wtx.nOrderPos, &wtx);
        }
    }
    AddTxSpends(wtx, nullptr);
    for (const CTxIn& txin : wtx.tx->vin) {
        const auto prev = mapWallet.find(txin.prevout.hash.ToUint256());
        if (prev == mapWallet.end()) continue;
        if (const auto* conflict = std::get_if<TxStateBlockConflicted>(&prev->second.m_state)) {
            MarkConflicted(conflict->conflicting_block_hash, conflict->conflicting_block_height, hash);
        }
    }
    LowerBirthTime(wtx.GetDisplayTime());
    return true;
}

void CWallet::IndexLoadedOrder(std::vector<std::pair<int64_t, CWalletTx*>>&& pending_order)
{
    LOCK(m_wallet_mutex);
    // Records arrive in id order, so their positions are scattered: one insert each would walk
    // the tree from its root. Sorted, each one goes in at the end.
    std::stable_sort(pending_order.begin(), pending_order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [pos, wtx] : pending_order) m_tx_ordered.emplace_hint(m_tx_ordered.end(), pos, wtx);
    pending_order.clear();
    pending_order.shrink_to_fit();
}

bool CWallet::AddToWalletIfRelevant(const CTransactionRef& tx, const SyncTxState& state, bool update,
                                    bool rescanning_old_block)
{
    LOCK(m_wallet_mutex);
    // Most transactions of a block are foreign: they leave after one look at a small array.
    if (!MayConcernWallet(*tx)) return false;
    const uint256 hash = tx->GetHash().ToUint256();

    if (const auto* conf = std::get_if<TxStateConfirmed>(&state)) {
        for (const CTxIn& txin : tx->vin) {
            std::vector<uint256> others;
            auto [first, last] = m_tx_spends.equal_range(txin.prevout);
            for (auto s = first; s != last; ++s) {
                if (s->second != hash) others.push_back(s->second);
            }
            for (const uint256& other : others) {
                WalletLogPrintf("Transaction %s (in block %s) conflicts with wallet transaction %s (both spend %s:%i)\n",
                                hash.ToString(), conf->confirmed_block_hash.ToString(), other.ToString(),
                                txin.prevout.hash.ToString(), txin.prevout.n);
                MarkConflicted(conf->confirmed_block_hash, conf->confirmed_block_height, other);
            }
        }
    }

    if (mapWallet.contains(hash)) {
        if (!update) return false;
    } else if (!TxHasMineOutput(*tx) && !TxSpendsMineOutput(*tx)) {
        return false;
    }

    MarkPaidAddresses(*tx);

    if (!AddToWallet(MakeTransactionRef(*tx), TxStateFromSync(state), nullptr, /*flush_on_close=*/false,
                     rescanning_old_block)) {
        throw std::runtime_error("DB error adding transaction to wallet, write failed");
    }
    return true;
}

CWalletTx* CWallet::AddOwnTxToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx)
{
    LOCK(m_wallet_mutex);
    const uint256 hash = tx->GetHash().ToUint256();
    const bool held = mapWallet.contains(hash);
    CWalletTx* wtx = AddToWallet(tx, state, update_wtx, /*flush_on_close=*/true, /*rescanning_old_block=*/false);
    if (!wtx && !held) {
        // A new entry the file does not hold would be gone after a restart while it counted
        // here (a payment spending coins that are not spent on disk): memory follows the file.
        EraseTxFromMemory(hash);
        InvalidateSpentTxCaches(*tx);
    }
    return wtx;
}

bool CWallet::SyncChainTransaction(const CTransactionRef& tx, const SyncTxState& state, bool update,
                                   bool rescanning_old_block)
{
    LOCK(m_wallet_mutex);
    if (!AddToWalletIfRelevant(tx, state, update, rescanning_old_block)) return false;
    InvalidateSpentTxCaches(*tx);
    return true;
}

void CWallet::MarkPaidAddresses(const CTransaction& tx)
{
    // Destinations handed out as receive addresses that are now paid get an address-book entry,
    // so that they show up as receiving addresses even when the key pool gave them out unnamed.
    // An entry the file refuses is not shown either; the held-back records write it later.
    for (const CTxOut& txout : tx.vout) {
        for (ScriptPubKeyMan* spkm : KeyManagersForScript(txout.scriptPubKey)) {
            m_unit_paid_records.managers.insert(spkm->GetDescriptorId());
            for (AffectedDestination& affected : spkm->MarkUnusedAddresses(txout.scriptPubKey)) {
                if (!affected.internal) affected.internal = IsInternalScriptPubKeyMan(spkm);
                if (!affected.internal || *affected.internal) continue;
                if (LookupAddressBookEntry(affected.dest)) continue;
                m_unit_paid_records.entries.insert(affected.dest);
                (void)SetAddressBookEntry(affected.dest, "", AddressPurpose::RECEIVE);
            }
        }
    }
}

std::optional<bool> CWallet::TrySyncChainTransaction(const char* where, const CTransactionRef& tx,
                                                     const SyncTxState& state, bool update, bool rescanning_old_block)
{
    try {
        return SyncChainTransaction(tx, state, update, rescanning_old_block);
    } catch (const std::runtime_error& e) {
        WalletLogPrintf("%s %s: %s\n", where, tx->GetHash().ToString(), e.what());
        return std::nullopt;
    }
}

void CWallet::CommitTransaction(CTransactionRef tx, mapValue_t map_value,
                                std::vector<std::pair<std::string, std::string>> order_form,
                                bilingual_str* broadcast_warning)
{
    LOCK(m_wallet_mutex);
    std::string text = tx->ToString();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    WalletLogPrintf("CommitTransaction:\n%s\n", text);

    CWalletTx* wtx = AddOwnTxToWallet(tx, TxStateInactive{/*abandoned=*/false},
                                      CommitFill(std::move(map_value), std::move(order_form)));
    if (!wtx) throw std::runtime_error(std::string{__func__} + ": Wallet db error, transaction commit failed");

    // The coins it spends are no longer available. An input may spend an output of a
    // transaction the wallet does not hold (an external input of a joint payment).
    for (const CTxIn& txin : tx->vin) {
        const auto spent = mapWallet.find(txin.prevout.hash.ToUint256());
        if (spent == mapWallet.end()) continue;
        spent->second.MarkDirty();
        NotifyTransactionChanged(spent->first, CT_UPDATED);
    }

    if (!m_broadcast_transactions) return;
    std::string err_string;
    if (!SubmitToMempool(*wtx, err_string, /*relay=*/true)) {
        WalletLogPrintf("CommitTransaction(): Transaction cannot be broadcast immediately, %s\n", err_string);
        // Never accepted and never relayed, it would hold its coins until a resend hours later
        // that the pool is likely to refuse again. Abandoned, the coins can pay again at once; a
        // broadcast of the transaction by other means still brings it back.
        const bool abandoned = AbandonTransaction(*wtx) == AbandonResult::ABANDONED;
        if (broadcast_warning) {
            *broadcast_warning =
                abandoned ? tinyformat::FormatBilingual(
                                TranslateLiteral("Transaction was refused by the memory pool and abandoned, so its "
                                                 "inputs can be spent again: %s"),
                                err_string)
                          : tinyformat::FormatBilingual(
                                TranslateLiteral("Transaction was not broadcast yet and is being retried: %s"),
                                err_string);
        }
    }
}

bool CWallet::MarkReplaced(const uint256& original, const uint256& replacement)
{
    LOCK(m_wallet_mutex);
    const auto mi = mapWallet.find(original);
    Assert(mi != mapWallet.end());
    CWalletTx& wtx = mi->second;
    Assert(wtx.mapValue.count("replaced_by_txid") == 0);

    wtx.mapValue["replaced_by_txid"] = replacement.ToString();
    RefreshMempoolStatus(wtx);

    WalletBatch batch{GetDatabase()};
    bool success = true;
    if (!batch.StoreTx(wtx)) {
        WalletLogPrintf("%s: Updating batch tx %s failed\n", __func__, wtx.GetHash().ToString());
        // Memory follows the file: a mark the file did not take is not shown either.
        wtx.mapValue.erase("replaced_by_txid");
        success = false;
    }
    NotifyTransactionChanged(original, CT_UPDATED);
    return success;
}

void CWallet::RefreshMempoolStatus(CWalletTx& wtx) { RefreshMempoolStatus(wtx, chain().mempoolContains(wtx.GetHash())); }

void CWallet::RefreshMempoolStatus(CWalletTx& wtx, bool in_pool)
{
    if (in_pool) {
        if (!wtx.IsInMempool()) wtx.m_state = TxStateInMempool{};
    } else if (wtx.IsInMempool()) {
        wtx.m_state = TxStateInactive{/*abandoned=*/false};
    }
}

bool CWallet::RecursiveUpdateTxState(WalletBatch* batch, const uint256& txid,
                                     const TryUpdatingStateFn& try_updating_state)
{
    bool written = true;
    // Ordered sets: the walk visits ids smallest first, so its order (and the notifications
    // it raises) does not depend on how the spends index hashes.
    std::set<uint256> todo{txid};
    std::set<uint256> done;
    while (!todo.empty()) {
        const uint256 now = *todo.begin();
        todo.erase(todo.begin());
        done.insert(now);
        const auto it = mapWallet.find(now);
        Assert(it != mapWallet.end());
        CWalletTx& wtx = it->second;

        const TxUpdate update = try_updating_state(wtx);
        if (update == TxUpdate::UNCHANGED) continue;

        wtx.MarkDirty();
        if (batch && !batch->StoreTx(wtx)) {
            WalletLogPrintf("%s: the new state of %s could not be written\n", __func__, now.ToString());
            written = false;
        }
        for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
            auto [first, last] = m_tx_spends.equal_range(COutPoint{wtx.GetHash(), i});
            for (auto s = first; s != last; ++s) {
                if (!done.contains(s->second)) todo.insert(s->second);
            }
        }
        if (update == TxUpdate::NOTIFY_CHANGED) NotifyTransactionChanged(now, CT_UPDATED);
        InvalidateSpentTxCaches(*wtx.tx);
    }
    return written;
}

void CWallet::RecursiveUpdateTxState(const uint256& txid, const TryUpdatingStateFn& try_updating_state)
{
    WalletBatch batch{GetDatabase(), /*flush_on_close=*/false};
    // Each record that failed is logged; the walk's callers have no one to answer.
    (void)RecursiveUpdateTxState(&batch, txid, try_updating_state);
}

AbandonResult CWallet::AbandonTransaction(CWalletTx& wtx)
{
    if (GetTxDepthInMainChain(wtx) != 0 || wtx.IsInMempool()) return AbandonResult::NOT_ELIGIBLE;
    // The states before the walk, of every transaction it changed: a walk the file did not take
    // whole is taken back in memory too, so that coins shown free again are free after a restart.
    std::vector<std::pair<CWalletTx*, TxState>> before;
    const auto rule = [&before](CWalletTx& tx) {
        TxState state = tx.m_state;
        const TxUpdate update = AbandonRule(tx);
        if (update != TxUpdate::UNCHANGED) before.emplace_back(&tx, std::move(state));
        return update;
    };
    const uint256 txid = wtx.GetHash().ToUint256();
    if (RunWithinTxn(GetDatabase(), "abandoning a transaction", [&](WalletBatch& batch) {
            AssertLockHeld(m_wallet_mutex);
            return RecursiveUpdateTxState(&batch, txid, rule);
        })) {
        return AbandonResult::ABANDONED;
    }
    WalletLogPrintf("%s: the abandoned state of %s could not be written\n", __func__, txid.ToString());
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        CWalletTx& changed = *it->first;
        changed.m_state = std::move(it->second);
        changed.MarkDirty();
        NotifyTransactionChanged(changed.GetHash().ToUint256(), CT_UPDATED);
        InvalidateSpentTxCaches(*changed.tx);
    }
    return AbandonResult::NOT_WRITTEN;
}

AbandonResult CWallet::AbandonTransaction(const uint256& txid)
{
    LOCK(m_wallet_mutex);
    const auto it = mapWallet.find(txid);
    Assert(it != mapWallet.end());
    return AbandonTransaction(it->second);
}

void CWallet::MarkConflicted(const uint256& block_hash, int block_height, const uint256& txid)
{
    LOCK(m_wallet_mutex);
    if (m_last_block_processed_height < 0 || block_height < 0) return;
    // The negative number of confirmations of the conflicting block.
    const int conflict_depth = block_height - m_last_block_processed_height - 1;
    if (conflict_depth >= 0) return;
    RecursiveUpdateTxState(txid, ConflictRule(block_hash, block_height));
}

} // namespace wallet
