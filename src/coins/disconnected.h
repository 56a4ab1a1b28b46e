// The transactions of blocks disconnected during a reorganisation, held until the new blocks
// are connected so that those left over can go back to the memory pool.
//
// Bounded in memory: when the estimate exceeds the bound, the earliest queued transactions (the
// old tip's last ones) are evicted and handed back. The owner takes or clears the pool before it
// is destroyed; a destructor reached while an exception unwinds clears it instead of aborting,
// so that the original error is the one reported. Not thread-safe: callers hold cs_main.
#ifndef HALMIRET_COINS_DISCONNECTED_H
#define HALMIRET_COINS_DISCONNECTED_H

#include <primitives/transaction.h>
#include <util/hasher.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <unordered_map>
#include <vector>

/** Validation's bound for one activation step or invalidation. */
static constexpr size_t MAX_DISCONNECTED_TX_POOL_BYTES{20'000'000};

/** The heap estimate of a transaction: the object with its shared-ownership record, its vectors,
 *  scripts and witness items. */
size_t RecursiveDynamicUsage(const CTransaction& tx);

class DisconnectedBlockTransactions
{
    uint64_t cachedInnerUsage{0};
    const size_t m_max_mem_usage;
    std::list<CTransactionRef> queuedTx;
    using Iter = std::list<CTransactionRef>::iterator;
    std::unordered_map<uint256, Iter, IdSaltedHasher> iters_by_txid;

public:
    explicit DisconnectedBlockTransactions(size_t max_mem_usage) : m_max_mem_usage{max_mem_usage} {}
    DisconnectedBlockTransactions(const DisconnectedBlockTransactions&) = delete;
    DisconnectedBlockTransactions& operator=(const DisconnectedBlockTransactions&) = delete;
    ~DisconnectedBlockTransactions();

    /** Queues the block's transactions, last first, and returns those evicted by the bound, in
     *  eviction order. Coinbases are skipped: they can never return to the memory pool, and the
     *  historic duplicate coinbases would otherwise collide by txid. */
    [[nodiscard]] std::vector<CTransactionRef> AddTransactionsFromBlock(std::span<const CTransactionRef> vtx);
    /** Drops every queued transaction that the connected block contains. */
    void RemoveForBlock(std::span<const CTransactionRef> vtx);
    /** The whole queue, oldest first; the pool is empty afterwards. */
    std::vector<CTransactionRef> TakeQueuedTransactions();
    void Clear();
    size_t DynamicMemoryUsage() const;
    size_t size() const { return queuedTx.size(); }
};

#endif
