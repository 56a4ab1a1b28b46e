#include <validation.h>

#include <coins/disconnected.h>
#include <test/util/accept_fixture.h>
#include <validation_mempool.h>

#include <gtest/gtest.h>

using Result = MempoolAcceptResult::ResultType;
using test_chain::WalletCoin;

class MempoolReorgTest : public AcceptFixture
{
protected:
    /** The coinbase output of the block at `height`, spendable or not. */
    static WalletCoin CoinbaseAt(int height)
    {
        const CTransactionRef cb = s_blocks[height - 1].vtx[0];
        return {COutPoint{cb->GetHash(), 0}, cb->vout[0], height, true, test_chain::KeyKind::ECDSA_P2WPKH};
    }

    void DisconnectAndUpkeep(int blocks, bool add_to_mempool)
    {
        for (int i = 0; i < blocks; ++i) {
            BlockValidationState state;
            ASSERT_TRUE(m_node->Disconnect(state)) << state.ToString();
        }
        LOCK2(::cs_main, Pool().cs);
        State().MaybeUpdateMempoolForReorg(m_node->DisconnectPool(), add_to_mempool);
        EXPECT_EQ(m_node->DisconnectPool().size(), 0u);
    }

    const CTxMemPoolEntry* Entry(const CTransactionRef& tx)
    {
        LOCK(Pool().cs);
        return Pool().GetEntry(tx->GetHash().ToUint256());
    }
};

TEST_F(MempoolReorgTest, ReturnedTransactionsAndTheEntriesTheNewTipInvalidates)
{
    // Block 112 confirms a transaction whose fee no pool minimum would let in.
    const CTransactionRef cheap = Pay({s_coins[10]}, {COIN_VALUE - 20});
    const CBlock block112 = s_chain->MakeBlock(m_node->Tip(), {cheap});
    BlockValidationState state;
    ASSERT_TRUE(m_node->Connect(block112, state)) << state.ToString();
    ASSERT_EQ(Submit(Pay({s_coins[9]}, {COIN_VALUE - 20})).m_state.GetRejectReason(), "min relay fee not met");

    // At the next height 113: coinbases of heights 12 and 11 are 101 and 102 deep.
    const CTransactionRef spends_cb12 = Pay({CoinbaseAt(12)}, {CoinbaseAt(12).out.nValue - 1000});
    const CTransactionRef spends_cb11 = Pay({CoinbaseAt(11)}, {CoinbaseAt(11).out.nValue - 1000});
    // Coins of block 111, with relative locks of 0 and 1 block.
    const CTransactionRef lock0 = Pay({s_coins[0]}, {COIN_VALUE - 1000}, /*sequence=*/0);
    const CTransactionRef lock1 = Pay({s_coins[1]}, {COIN_VALUE - 1000}, /*sequence=*/1);
    for (const CTransactionRef& tx : {spends_cb12, spends_cb11, lock0, lock1}) {
        ASSERT_EQ(Submit(tx).m_result_type, Result::ACCEPTED) << Submit(tx).m_state.ToString();
    }
    const CBlockIndex* block111 = m_node->Tip()->pprev;
    ASSERT_EQ(Entry(lock0)->GetLockPoints().max_input_block, block111);

    // Back to height 110: block 111's split and block 112's transaction return.
    DisconnectAndUpkeep(2, /*add_to_mempool=*/true);
    ASSERT_EQ(m_node->Tip()->nHeight, 110);
    const CTransactionRef split = s_blocks.back().vtx[1];
    EXPECT_TRUE(InPool(split));
    ASSERT_TRUE(InPool(cheap)) << "the fee floors are waived for returned transactions";
    EXPECT_EQ(Entry(cheap)->GetSequence(), 0u);
    EXPECT_EQ(Entry(cheap)->GetCountWithAncestors(), 2) << "linked to its returned parent";

    // At the next height 111 the coinbase of height 12 is 99 deep, that of height 11 is 100.
    EXPECT_FALSE(InPool(spends_cb12));
    EXPECT_TRUE(InPool(spends_cb11));
    // lock0's coin now comes from the pool: its lock points are recomputed and still hold.
    ASSERT_TRUE(InPool(lock0));
    EXPECT_EQ(Entry(lock0)->GetLockPoints().max_input_block,
              WITH_LOCK(::cs_main, return m_node->Chainman().ActiveChain().Genesis()));
    EXPECT_EQ(Entry(lock0)->GetCountWithAncestors(), 2);
    // lock1 would need its pool parent confirmed a block earlier.
    EXPECT_FALSE(InPool(lock1));
    {
        LOCK(::cs_main);
        Pool().check(State().CoinsTip(), m_node->Tip()->nHeight + 1);
    }
}

TEST_F(MempoolReorgTest, WithoutReAddingTheDescendantsGo)
{
    const CTransactionRef confirmed = Pay({s_coins[10]}, {COIN_VALUE - 1000});
    const CBlock block112 = s_chain->MakeBlock(m_node->Tip(), {confirmed});
    BlockValidationState state;
    ASSERT_TRUE(m_node->Connect(block112, state)) << state.ToString();
    const CTransactionRef spender = Pay({Output(confirmed)}, {COIN_VALUE - 3000});
    const CTransactionRef unrelated = Pay({s_coins[11]}, {COIN_VALUE - 1000});
    ASSERT_EQ(Submit(spender).m_result_type, Result::ACCEPTED);
    ASSERT_EQ(Submit(unrelated).m_result_type, Result::ACCEPTED);

    DisconnectAndUpkeep(1, /*add_to_mempool=*/false);
    EXPECT_FALSE(InPool(confirmed));
    EXPECT_FALSE(InPool(spender)) << "its parent left the chain and did not return";
    EXPECT_TRUE(InPool(unrelated));
}

TEST_F(MempoolReorgTest, ReturnedTransactionsAreSparedTheTrucLimitsButNotTheirRefusal)
{
    // A version-3 parent spent by a version-2 child: the TRUC limits refuse the child.
    for (const TRUCPolicy mode : {TRUCPolicy::ENFORCE, TRUCPolicy::REJECT}) {
        SCOPED_TRACE(static_cast<int>(mode));
        kernel::MemPoolOptions opts = Options();
        opts.truc_policy = mode;
        StartNode(opts);
        const CTransactionRef parent = Pay({s_coins[0]}, {COIN_VALUE - 1000}, 0xfffffffe, 0, 3);
        const CTransactionRef child = Pay({Output(parent)}, {COIN_VALUE - 2000});
        const CBlock block112 = s_chain->MakeBlock(m_node->Tip(), {parent, child});
        BlockValidationState state;
        ASSERT_TRUE(m_node->Connect(block112, state)) << state.ToString();

        DisconnectAndUpkeep(1, /*add_to_mempool=*/true);
        EXPECT_EQ(InPool(parent), mode == TRUCPolicy::ENFORCE);
        EXPECT_EQ(InPool(child), mode == TRUCPolicy::ENFORCE) << "its parent must be there";
        if (mode == TRUCPolicy::ENFORCE) {
            // Offered normally, the child is refused by the limits the reorganisation waived.
            {
                LOCK(Pool().cs);
                Pool().removeRecursive(*child, MemPoolRemovalReason::REORG);
            }
            EXPECT_EQ(Submit(child).m_state.GetRejectReason().rfind("truc-", 0), 0u) << Submit(child).m_state.ToString();
        }
    }
}

TEST(MempoolReorgNoPoolTest, TheQueueIsEmptiedWithoutAPool)
{
    const test_chain::RecordedChain chain{3};
    test_chain::ChainDriver node{chain.chain.Params()};
    for (const CBlock& block : chain.blocks) {
        BlockValidationState state;
        ASSERT_TRUE(node.Connect(block, state)) << state.ToString();
    }
    LOCK(::cs_main);
    std::vector<CTransactionRef> block_txs{chain.blocks.back().vtx};
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{block_txs[0]->GetHash(), 0});
    spend.vout.emplace_back(1000, CScript{} << OP_TRUE);
    block_txs.push_back(MakeTransactionRef(std::move(spend)));
    (void)node.DisconnectPool().AddTransactionsFromBlock(block_txs);
    ASSERT_EQ(node.DisconnectPool().size(), 1u);
    node.State().MaybeUpdateMempoolForReorg(node.DisconnectPool(), /*add_to_mempool=*/true);
    EXPECT_EQ(node.DisconnectPool().size(), 0u);
}
