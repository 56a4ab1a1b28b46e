// Memory-pool upkeep after a reorganisation: the disconnected blocks' transactions go back to the
// pool, the pool is re-linked, and entries the new tip makes non-final, immature or time-locked
// leave it.

#include <validation.h>

#include <coins/disconnected.h>
#include <kernel/tx_verify.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>
#include <validation_mempool.h>

void Chainstate::MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool add_to_mempool)
{
    // Without a pool there is nothing to offer them to; the queue is still emptied, because its
    // owner may not destroy it while it holds transactions.
    if (!m_mempool) {
        disconnectpool.Clear();
        return;
    }
    LOCK(m_mempool->cs);

    // The queue holds the old tip's last transaction first: walking it backwards offers parents
    // before the transactions that spend them.
    const std::vector<CTransactionRef> queued = disconnectpool.TakeQueuedTransactions();
    std::vector<uint256> readded;
    for (auto it = queued.rbegin(); it != queued.rend(); ++it) {
        const CTransactionRef& tx = *it;
        if (!add_to_mempool || tx->IsCoinBase()) {
            m_mempool->removeRecursive(*tx, MemPoolRemovalReason::REORG);
            continue;
        }
        const MempoolAcceptResult result =
            AcceptToMemoryPool(*this, tx, GetTimeSeconds(), ReorgIgnoreRejects(), /*test_only=*/false);
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED &&
            m_mempool->exists(GenTxid::Txid(tx->GetHash().ToUint256()))) {
            readded.push_back(tx->GetHash().ToUint256());
        } else if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
            m_mempool->removeRecursive(*tx, MemPoolRemovalReason::REORG);
        }
    }
    // Pool transactions that spend the re-added ones entered while their parents were confirmed.
    m_mempool->UpdateTransactionsFromBlock(readded);

    CBlockIndex* tip = Assert(m_chain.Tip());
    CCoinsViewCache& coins_tip = CoinsTip();
    const CCoinsViewMemPool view_mempool{&coins_tip, *m_mempool};
    const auto filter = [&](CTxMemPool::txiter entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_mempool->cs) {
        const CTransaction& tx = entry->GetTx();
        if (!CheckFinalTxAtTip(*tip, tx)) return true;
        const LockPoints& lock_points = entry->GetLockPoints();
        if (TestLockPointValidity(m_chain, lock_points)) {
            if (!CheckSequenceLocksAtTip(tip, lock_points)) return true;
        } else {
            const std::optional<LockPoints> new_lock_points = CalculateLockPointsAtTip(tip, view_mempool, tx);
            if (!new_lock_points || !CheckSequenceLocksAtTip(tip, *new_lock_points)) return true;
            m_mempool->mapTx.modify(entry, [&](CTxMemPoolEntry& e) { e.UpdateLockPoints(*new_lock_points); });
        }
        if (entry->GetSpendsCoinbase()) {
            for (const CTxIn& in : tx.vin) {
                if (m_mempool->exists(GenTxid::Txid(in.prevout.hash.ToUint256()))) continue;
                const Coin& coin = coins_tip.CoinAt(in.prevout);
                Assert(!coin.IsSpent());
                if (coin.IsCoinBase() && int64_t{tip->nHeight} + 1 - int64_t{coin.nHeight} < COINBASE_MATURITY) {
                    return true;
                }
            }
        }
        return false;
    };
    m_mempool->removeForReorg(m_chain, filter);
    LimitMempoolSize(*m_mempool, coins_tip);
}
