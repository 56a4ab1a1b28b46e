// Following the node: the memory-pool and block notifications keep the stored transactions'
// states, their pool conflicts, the last processed block and the best-block record in step with
// the chain, each notification writing its records in one database transaction.

#include <wallet/wallet.h>

#include <coins/removal_reason.h>
#include <primitives/block.h>
#include <util/check.h>
#include <wallet/shared_txn.h>
#include <wallet/walletdb.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace wallet {

namespace {

/** Blocks older than the birth time by more than twice the block-time window cannot hold a
 *  wallet transaction. */
constexpr int64_t BIRTH_TIME_SLACK{2 * 7200};
/** With nothing of the wallet in them, every this many blocks the best block is still written,
 *  so that a restart rescans little. */
constexpr int BEST_BLOCK_WRITE_INTERVAL{144};

/** The ids of the stored transactions that spend `outpoint`. */
std::vector<uint256> SpendersOf(const CWallet::TxSpends& spends, const COutPoint& outpoint)
{
    std::vector<uint256> ids;
    auto [first, last] = spends.equal_range(outpoint);
    for (auto it = first; it != last; ++it) ids.push_back(it->second);
    return ids;
}

} // namespace

bool CWallet::RunInSharedTxn(std::string_view what, const std::function<void()>& fn)
{
    std::unique_ptr<SharedTxnDatabase> once;
    return RunInSharedTxn(what, fn, once);
}

bool CWallet::RunInSharedTxn(std::string_view what, const std::function<void()>& fn,
                             std::unique_ptr<SharedTxnDatabase>& kept)
{
    LOCK(m_wallet_mutex);
    if (m_shared_txn_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        fn();
        return !m_shared_txn->Failed();
    }
    if (!kept) kept = std::make_unique<SharedTxnDatabase>(GetDatabase());
    m_shared_txn = std::move(kept);
    m_shared_txn_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    const auto finish = [&]() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        // The order counter once for the unit, as the last of its records.
        if (std::exchange(m_order_pos_next_unstored, false) && !m_shared_txn->Failed() &&
            !WalletBatch{*m_shared_txn}.StoreOrderPosNext(m_order_pos_next)) {
            WalletLogPrintf("%s: the next order position %d could not be written\n", "IncOrderPosNext",
                            m_order_pos_next);
        }
        m_shared_txn_thread.store(std::thread::id{}, std::memory_order_relaxed);
        kept = std::move(m_shared_txn);
        if (kept->Commit()) return true;
        WalletLogPrintf("%s: its records could not be written in one database transaction\n", what);
        return false;
    };
    try {
        fn();
    } catch (...) {
        // Work cut short is not committed: nothing of it is written.
        m_shared_txn->Fail();
        finish();
        throw;
    }
    return finish();
}

void CWallet::transactionAddedToMempool(const CTransactionRef& tx)
{
    // The pool is asked before the wallet lock is taken, which keeps the notification thread's
    // hold of the wallet lock to the wallet's own work; a replay already holds both.
    const bool in_pool{chain().mempoolContains(tx->GetHash())};
    LOCK(m_wallet_mutex);
    const Txid& txid = tx->GetHash();
    bool stored = true;
    // A failed commit is logged by RunInSharedTxn; a notification has no caller to tell.
    const bool committed = RunInSharedTxn("transactionAddedToMempool", [&] {
        AssertLockHeld(m_wallet_mutex);
        m_unit_paid_records = {};
        // A refused record must not stop the process: memory keeps the transaction, and the next
        // block the file takes writes it.
        stored = TrySyncChainTransaction("transactionAddedToMempool", tx, TxStateInMempool{}).has_value();
        // A transaction already gone from the pool keeps the state this notification gave it:
        // the notification that tells why it went is queued behind this one. Were it made
        // inactive here, a payment a block took from the pool meanwhile would count as neither
        // pending nor confirmed until that block's notification.
        if (in_pool) {
            if (const auto it = mapWallet.find(txid.ToUint256()); it != mapWallet.end())
                RefreshMempoolStatus(it->second, true);
            RetryStartupRefusalsSpending(txid);
        }

        for (const CTxIn& txin : tx->vin) {
            for (const uint256& spender : SpendersOf(m_tx_spends, txin.prevout)) {
                if (spender == txid.ToUint256()) continue;
                // Without a batch nothing is written: pool conflicts live in memory only.
                (void)RecursiveUpdateTxState(/*batch=*/nullptr, spender, [&txid](CWalletTx& wtx) {
                    return wtx.m_mempool_conflicts.insert(txid) ? TxUpdate::CHANGED : TxUpdate::UNCHANGED;
                });
            }
        }
    });
    // Left in memory only, the payment would be gone after a restart whose node no longer has it
    // in its pool (a kill before the pool was saved, or a pool that dropped it).
    if ((!committed || !stored) && mapWallet.contains(txid.ToUint256())) NoteUnwrittenPoolTx(txid.ToUint256());
}

void CWallet::transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason)
{
    // Asked before the wallet lock, as in transactionAddedToMempool.
    const bool in_pool{chain().mempoolContains(tx->GetHash())};
    LOCK(m_wallet_mutex);
    // A failed commit is logged by RunInSharedTxn; a notification has no caller to tell.
    (void)RunInSharedTxn("transactionRemovedFromMempool", [&] {
        AssertLockHeld(m_wallet_mutex);
        const Txid& txid = tx->GetHash();
        if (const auto it = mapWallet.find(txid.ToUint256()); it != mapWallet.end())
            RefreshMempoolStatus(it->second, in_pool);

        // A block spent one of its inputs: it will not come back, so it is kept as inactive.
        if (reason == MemPoolRemovalReason::CONFLICT) {
            (void)TrySyncChainTransaction("transactionRemovedFromMempool", tx, TxStateInactive{/*abandoned=*/false});
        }

        for (const CTxIn& txin : tx->vin) {
            for (const uint256& spender : SpendersOf(m_tx_spends, txin.prevout)) {
                // Without a batch nothing is written: pool conflicts live in memory only.
                (void)RecursiveUpdateTxState(/*batch=*/nullptr, spender,
                                             [&txid](CWalletTx& wtx) { return MempoolRemovalRule(wtx, txid); });
            }
        }
    });
}

void CWallet::blockConnected(ChainstateRole role, const interfaces::BlockInfo& block)
{
    Assert(block.data);
    LOCK(m_wallet_mutex);
    switch (role) {
    case ChainstateRole::BACKGROUND:
        // The history below a snapshot: its transactions reached the wallet with the snapshot's
        // chain; only how far they are validated moves.
        m_background_validated_height = block.height;
        return;
    case ChainstateRole::ASSUMEDVALID:
        if (m_background_validated_height == -1) m_background_validated_height = 0;
        break;
    case ChainstateRole::NORMAL:
        m_background_validated_height = -1;
        break;
    }

    SetLastBlockProcessedInMem(block.height, block.hash);
    // Passed, the held block no longer speaks for the wallet; nor does it once the node has its
    // best chain without it.
    if (!m_held_best.IsNull() && !BelowHeldBestBlock(block.hash, block.height)) m_held_best.SetNull();
    if (static_cast<int64_t>(block.chain_time_max) < m_birth_time.load() - BIRTH_TIME_SLACK) {
        RetryStartupRefusals(block.height);
        return;
    }

    bool stored = true;
    // A file that takes this block's records takes what memory held back of earlier ones: the
    // best block written below then moves up to this one.
    const std::optional<int> held_back = m_unwritten_height;
    const bool any_held_back = held_back || !m_unwritten_pool_txs.empty();
    const bool committed = RunInSharedTxn("blockConnected", [&] {
        AssertLockHeld(m_wallet_mutex);
        m_unit_paid_records = {};
        bool updated = any_held_back;
        if (any_held_back) stored = WriteHeldBackRecords();
        for (size_t i = 0; i < block.data->vtx.size(); ++i) {
            const CTransactionRef& tx = block.data->vtx[i];
            // The other transactions of the block are still taken into memory; a refused record
            // leaves the block's records unwritten, and the block is scanned again at the next
            // load.
            const std::optional<bool> synced = TrySyncChainTransaction(
                "blockConnected", tx, TxStateConfirmed{block.hash, block.height, static_cast<int>(i)});
            if (synced) {
                updated |= *synced;
            } else {
                stored = false;
            }
            transactionRemovedFromMempool(tx, MemPoolRemovalReason::BLOCK);
        }
        if (updated || block.height % BEST_BLOCK_WRITE_INTERVAL == 0) {
            // Written with the held-back records, the best block need not stay below them. A
            // write that fails fails the shared transaction, and the block is noted as unwritten.
            if (held_back && stored) m_unwritten_height.reset();
            (void)WriteBestBlock();
            m_unwritten_height = held_back;
            GetDatabase().IncrementUpdateCounter();
        }
    });
    // After the block's own transactions: a payment from one of them can be tried at this block.
    RetryStartupRefusals(block.height);
    if (committed && stored) {
        if (any_held_back) ForgetHeldBackRecords();
        return;
    }
    // Before this, the next best block written would pass a block whose payments only memory
    // holds, and a restart would lose them for good.
    NoteUnwrittenBlock(block.height);
}

void CWallet::blockDisconnected(const interfaces::BlockInfo& block)
{
    Assert(block.data);
    LOCK(m_wallet_mutex);
    const int disconnect_height = block.height;
    // A failed commit is logged by RunInSharedTxn; a notification has no caller to tell.
    (void)RunInSharedTxn("blockDisconnected", [&] {
        AssertLockHeld(m_wallet_mutex);
        for (size_t i = 0; i < block.data->vtx.size(); ++i) {
            const CTransactionRef& tx = block.data->vtx[i];
            // A coinbase exists only in its block; every other transaction may come back.
            // A refused record leaves a stored confirmation the chain no longer has, which the
            // next load refreshes.
            (void)TrySyncChainTransaction("blockDisconnected", tx, TxStateInactive{/*abandoned=*/i == 0});
            // The node puts a disconnected block's transactions back into the pool before it
            // releases the pool's lock, which the look at the pool below waits for; their pool
            // notifications come only after this one. Without that look a balance read in between
            // would count such a payment neither as confirmed nor as pending.
            if (i > 0) {
                if (const auto it = mapWallet.find(tx->GetHash().ToUint256()); it != mapWallet.end()) {
                    RefreshMempoolStatus(it->second);
                }
            }

            for (const CTxIn& txin : tx->vin) {
                for (const uint256& spender : SpendersOf(m_tx_spends, txin.prevout)) {
                    const auto it = mapWallet.find(spender);
                    if (it == mapWallet.end() || !it->second.isBlockConflicted()) continue;
                    RecursiveUpdateTxState(spender, [disconnect_height](CWalletTx& wtx) {
                        return DisconnectRule(wtx, disconnect_height);
                    });
                }
            }
        }
        Assert(block.prev_hash);
        SetLastBlockProcessed(disconnect_height - 1, *block.prev_hash);
    });
}

} // namespace wallet
