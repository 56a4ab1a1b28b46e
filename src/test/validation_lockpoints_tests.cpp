#include <validation.h>

#include <kernel/tx_verify.h>
#include <test/util/chain_builder.h>
#include <txmempool.h>

#include <gtest/gtest.h>

using test_chain::ChainBuilder;
using test_chain::KeyKind;
using test_chain::WalletCoin;

namespace {

class LockPointsTest : public ::testing::Test
{
protected:
    void SetUp() override { chain.ExtendEmpty(110); }

    CTransactionRef Spending(const COutPoint& prevout, uint32_t sequence, uint32_t lock_time = 0) const
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.nLockTime = lock_time;
        mtx.vin.emplace_back();
        mtx.vin[0].prevout = prevout;
        mtx.vin[0].nSequence = sequence;
        mtx.vout.emplace_back(1000, chain.ScriptFor(KeyKind::ECDSA_P2WPKH));
        return MakeTransactionRef(std::move(mtx));
    }

    ChainBuilder chain;
};

TEST_F(LockPointsTest, FinalityAtTheNextBlock)
{
    CBlockIndex& tip = *chain.Tip();
    const COutPoint any = chain.Spendable()[0].outpoint;
    EXPECT_TRUE(CheckFinalTxAtTip(tip, *Spending(any, 0, tip.nHeight)));
    EXPECT_FALSE(CheckFinalTxAtTip(tip, *Spending(any, 0, tip.nHeight + 1)));
    // Time locks compare with the tip's median time past.
    const auto mtp = static_cast<uint32_t>(MedianTimePastOf(tip));
    EXPECT_TRUE(CheckFinalTxAtTip(tip, *Spending(any, 0, mtp - 1)));
    EXPECT_FALSE(CheckFinalTxAtTip(tip, *Spending(any, 0, mtp)));
}

TEST_F(LockPointsTest, RelativeHeightLocksOfChainAndPoolCoins)
{
    CBlockIndex* tip = chain.Tip();
    const WalletCoin coin = chain.Spendable()[0]; // the coinbase at height 1
    ASSERT_EQ(coin.height, 1);

    // 110 blocks deep: a lock of 110 is met in the next block, 111 is not.
    for (const auto& [lock, ok] : {std::pair{110u, true}, std::pair{111u, false}}) {
        const auto lp = CalculateLockPointsAtTip(tip, chain.Coins(), *Spending(coin.outpoint, lock));
        ASSERT_TRUE(lp);
        EXPECT_EQ(lp->max_input_block, tip->GetAncestor(1));
        EXPECT_EQ(CheckSequenceLocksAtTip(tip, *lp), ok) << lock;
    }

    // A coin of the pool is confirmed at the earliest in the next block.
    CCoinsViewCache pool_view{&chain.Coins()};
    const COutPoint pooled{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 9)}), 0};
    pool_view.AddCoin(pooled, Coin{CTxOut{5000, chain.ScriptFor(KeyKind::ECDSA_P2WPKH)}, MEMPOOL_HEIGHT, false}, false);
    const auto pool_lp = CalculateLockPointsAtTip(tip, pool_view, *Spending(pooled, 1));
    ASSERT_TRUE(pool_lp);
    EXPECT_EQ(pool_lp->max_input_block, chain.Genesis());
    EXPECT_FALSE(CheckSequenceLocksAtTip(tip, *pool_lp));
    // Without a lock (disable bit) the lock points never bind.
    const auto free_lp = CalculateLockPointsAtTip(tip, pool_view, *Spending(pooled, 0x80000000u | 1));
    ASSERT_TRUE(free_lp);
    EXPECT_TRUE(CheckSequenceLocksAtTip(tip, *free_lp));

    const COutPoint missing{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 3)}), 0};
    EXPECT_FALSE(CalculateLockPointsAtTip(tip, chain.Coins(), *Spending(missing, 1)));
}

TEST_F(LockPointsTest, AccurateSigOpCostIgnoresOutputs)
{
    const WalletCoin coin = chain.Spendable()[0];
    CMutableTransaction mtx{*chain.Spend({coin}, {CTxOut{coin.out.nValue - 1000, chain.ScriptFor(KeyKind::ECDSA_P2WPKH)}})};
    const uint32_t flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    // One key-hash witness spend: one operation, unscaled.
    EXPECT_EQ(GetAccurateTransactionSigOpCost(CTransaction{mtx}, chain.Coins(), flags), 1);
    mtx.vout.emplace_back(0, CScript() << OP_CHECKSIG << OP_CHECKSIG << OP_CHECKSIG);
    EXPECT_EQ(GetAccurateTransactionSigOpCost(CTransaction{mtx}, chain.Coins(), flags), 1);
    // Input script operations count four each; without the witness flag the witness is not read.
    mtx.vin[0].scriptSig << OP_CHECKSIG << OP_CHECKSIG;
    EXPECT_EQ(GetAccurateTransactionSigOpCost(CTransaction{mtx}, chain.Coins(), flags), 9);
    EXPECT_EQ(GetAccurateTransactionSigOpCost(CTransaction{mtx}, chain.Coins(), SCRIPT_VERIFY_P2SH), 8);
    EXPECT_EQ(GetAccurateTransactionSigOpCost(*chain.Params().GenesisBlock().vtx[0], chain.Coins(), flags), 0);
}

} // namespace
