/*
 * Checks how a pool entry's in-chain input value and cached priority follow a block being
 * connected, disconnected and connected again. The confirmed parent goes to
 * RefreshPrioritiesForBlock, and the child's entry is read after each call through one reference
 * held under the pool lock.
 */
#include <txmempool.h>

#include <test/util/pool_fixture.h>

#include <gtest/gtest.h>

namespace {

class PoolPriorityTest : public PoolFixture
{
};

TEST_F(PoolPriorityTest, BlockConnectAndDisconnectMoveSpendersInChainValue)
{
    // The parent confirms while its child waits in the pool.
    const auto parent = Tx({Confirmed()}, {1'000'000, 2'000'000, 4'000'000});
    // Spends outputs 0 and 1, worth 1,000,000 + 2,000,000 = 3,000,000; the 4,000,000 output stays
    // unspent and must not be counted.
    const auto child = Tx({COutPoint{parent->GetHash(), 0}, COutPoint{parent->GetHash(), 1}});
    const auto bystander = Tx({Confirmed()});
    Add(parent, 1'000);
    Add(child, 1'000);
    Add(bystander, 1'000);
    LOCK(m_pool->cs);
    const CTxMemPoolEntry& spender = *Iter(child);
    ASSERT_EQ(spender.GetInChainInputValue(), 0);
    ASSERT_EQ(spender.GetCachedHeight(), 101);

    m_pool->RefreshPrioritiesForBlock(*parent, 105, /*connected=*/true);
    EXPECT_EQ(spender.GetInChainInputValue(), 3'000'000);
    EXPECT_EQ(spender.GetCachedHeight(), 105);
    EXPECT_DOUBLE_EQ(spender.GetCachedPriority(), 0.0);
    const double per_block = 3'000'000.0 / static_cast<double>(spender.GetPrioritySize());
    EXPECT_DOUBLE_EQ(spender.PriorityAtHeight(107), 2 * per_block);
    // Below the cached height the value falls, and stops at 0.
    EXPECT_DOUBLE_EQ(spender.PriorityAtHeight(90), 0.0);
    EXPECT_EQ(Iter(bystander)->GetInChainInputValue(), 0);

    m_pool->RefreshPrioritiesForBlock(*parent, 105, /*connected=*/false);
    EXPECT_EQ(spender.GetInChainInputValue(), 0);
    m_pool->RefreshPrioritiesForBlock(*parent, 106, /*connected=*/true);
    EXPECT_EQ(spender.GetInChainInputValue(), 3'000'000);
    // Counting restarts at the new cached height 106, so 107 is one block on, not two.
    EXPECT_DOUBLE_EQ(spender.PriorityAtHeight(107), per_block);
}

} // namespace
