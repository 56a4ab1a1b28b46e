/*
 * Checks the queue that holds transactions from disconnected blocks: the order it returns them in,
 * removal when a block contains one, and eviction at its memory limit. Each transaction carries a
 * numeric tag in its lock time, so expected orders are written as lists of tags. Each pool is
 * empty before it leaves scope, except in the unwinding test, where an exception destroys a filled
 * one. The last test covers the removal reason names and kernel contexts.
 */
#include <coins/disconnected.h>
#include <coins/removal_reason.h>
#include <kernel/context.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// Different tags give different transaction ids. For a spend, the low 16 bits of the tag also go
// into the prevout hash: tag 258 sets h[0] = 2 and h[1] = 1.
CTransactionRef DisconnectedTx(uint32_t tag, bool coinbase = false)
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    // A single input whose prevout stays null is what marks a transaction as a coinbase.
    if (!coinbase) {
        uint256 h;
        h.data()[0] = static_cast<unsigned char>(tag);
        h.data()[1] = static_cast<unsigned char>(tag >> 8);
        tx.vin[0].prevout = COutPoint{Txid::FromUint256(h), 0};
    }
    tx.nLockTime = tag;
    tx.vout.emplace_back(1, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(tx));
}

std::vector<uint32_t> Tags(const std::vector<CTransactionRef>& txs)
{
    std::vector<uint32_t> out;
    for (const auto& tx : txs) out.push_back(tx->nLockTime);
    return out;
}

TEST(DisconnectedTxTest, QueueOrderRemovalAndBound)
{
    const std::vector<CTransactionRef> block1{DisconnectedTx(1, true), DisconnectedTx(2), DisconnectedTx(3), DisconnectedTx(4)};
    const std::vector<CTransactionRef> block0{DisconnectedTx(10, true), DisconnectedTx(11)};
    {
        DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
        EXPECT_TRUE(pool.AddTransactionsFromBlock(block1).empty());
        EXPECT_TRUE(pool.AddTransactionsFromBlock(block0).empty());
        // Coinbases never return to the memory pool, so they are not queued.
        EXPECT_EQ(pool.size(), 4U);
        // Removing a transaction that was never queued changes nothing.
        pool.RemoveForBlock(std::vector<CTransactionRef>{DisconnectedTx(99)});
        EXPECT_EQ(pool.size(), 4U);
        pool.RemoveForBlock(std::vector<CTransactionRef>{block1[3]});
        // Each block is queued from its last transaction to its first: block1 gives 4, 3, 2 and
        // block0 then adds 11. With 4 removed, 3, 2, 11 remain.
        EXPECT_EQ(Tags(pool.TakeQueuedTransactions()), (std::vector<uint32_t>{3, 2, 11}));
        EXPECT_EQ(pool.size(), 0U);
    }
    {
        // With a limit of zero nothing can stay, so the add itself hands back all three spends, in
        // queue order.
        DisconnectedBlockTransactions pool{0};
        EXPECT_EQ(Tags(pool.AddTransactionsFromBlock(block1)), (std::vector<uint32_t>{4, 3, 2}));
        EXPECT_EQ(pool.size(), 0U);
        EXPECT_EQ(pool.size(), 0U);
    }
    {
        // The same coinbase twice (the historic duplicate coinbases) must not trip the pool.
        DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
        (void)pool.AddTransactionsFromBlock(std::vector<CTransactionRef>{block1[0]});
        (void)pool.AddTransactionsFromBlock(std::vector<CTransactionRef>{block1[0]});
        EXPECT_EQ(pool.size(), 0U);
    }
}

TEST(DisconnectedTxTest, BoundIsExact)
{
    const std::vector<CTransactionRef> txs{DisconnectedTx(1), DisconnectedTx(2)};
    DisconnectedBlockTransactions probe{MAX_DISCONNECTED_TX_POOL_BYTES};
    (void)probe.AddTransactionsFromBlock(txs);
    // The limit is measured, not written as a number, because memory use depends on the platform.
    // A pool limited to exactly this usage keeps both transactions; one byte less evicts a single
    // one.
    const size_t usage = probe.DynamicMemoryUsage();
    probe.Clear();
    DisconnectedBlockTransactions exact{usage};
    EXPECT_TRUE(exact.AddTransactionsFromBlock(txs).empty());
    exact.Clear();
    DisconnectedBlockTransactions below{usage - 1};
    EXPECT_EQ(below.AddTransactionsFromBlock(txs).size(), 1U);
    below.Clear();
}

TEST(DisconnectedTxTest, DestructorDuringUnwindingClears)
{
    // If the destructor ended the process while a transaction was still queued, the exception
    // would never reach this check.
    EXPECT_THROW(
        {
            DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
            (void)pool.AddTransactionsFromBlock(std::vector<CTransactionRef>{DisconnectedTx(5)});
            throw std::runtime_error("disconnect failed");
        },
        std::runtime_error);
}

TEST(DisconnectedTxTest, RemovalReasonNamesAndContext)
{
    const char* names[] = {"expiry", "sizelimit", "reorg", "block", "conflict", "replaced"};
    // The casts tie the enum values 0 to 5 to the order of the array, so reordering the enum fails
    // here.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(RemovalReasonToString(static_cast<MemPoolRemovalReason>(i)), names[i]);
    // Both contexts are alive at once, so building the second must work while the first exists.
    kernel::Context first;
    kernel::Context second;
    (void)first;
    (void)second;
}

} // namespace
