#include <txmempool_listing.h>

#include <kernel/mempool_options.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/sync.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

Txid FundingTxid(uint32_t n)
{
    uint256 h;
    for (int i = 0; i < 4; ++i) h.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    h.data()[31] = 0x3c;
    return Txid::FromUint256(h);
}

class MempoolListing : public ::testing::Test
{
protected:
    MempoolListing()
    {
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    }

    CTransactionRef Add(const COutPoint& prevout, size_t outputs, CAmount fee)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(prevout);
        for (size_t i = 0; i < outputs; ++i) mtx.vout.emplace_back(1'000, CScript() << OP_TRUE);
        const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
        LOCK(m_pool->cs);
        auto changes = CTxMemPool::StagedChanges::Create(*m_pool);
        changes->StageNewEntry(tx, fee, /*time=*/1, /*entry_height=*/1, m_pool->GetSequence(), {}, false, 0, 4, LockPoints{});
        changes->Commit();
        return tx;
    }

    std::vector<uint256> Listed(size_t presized)
    {
        std::vector<DepthTxidKey> keys(presized);
        {
            LOCK(m_pool->cs);
            CopyDepthTxidKeys(*m_pool, keys);
        }
        SortByDepthAndFeerate(keys);
        std::vector<uint256> txids;
        for (const DepthTxidKey& key : keys) txids.push_back(key.txid);
        return txids;
    }

    std::vector<uint256> PoolOrder()
    {
        LOCK(m_pool->cs);
        std::vector<uint256> txids;
        for (const CTxMemPoolEntry& entry : m_pool->AllEntries()) txids.push_back(entry.GetTx().GetHash().ToUint256());
        return txids;
    }

    std::unique_ptr<CTxMemPool> m_pool;
};

TEST_F(MempoolListing, EmptyPoolListsNothingWhateverTheVectorHeld)
{
    EXPECT_TRUE(Listed(0).empty());
    EXPECT_TRUE(Listed(50).empty());
}

TEST_F(MempoolListing, CopiesSortIntoThePoolOrder)
{
    // Few distinct fees and sizes, so many entries tie on their fee rate (the txid decides), some
    // rates are equal with different fees, and chains put entries at depths 2 and 3.
    const CAmount fees[] = {300, 300, 600, 150, 300};
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 60; ++i) {
        const size_t outputs = 1 + i % 2;
        const bool child = i % 5 == 4 && !txs.empty();
        const COutPoint prevout = child ? COutPoint{txs.back()->GetHash(), 0} : COutPoint{FundingTxid(i), 0};
        txs.push_back(Add(prevout, outputs, fees[i % 5] * static_cast<CAmount>(outputs)));
    }
    txs.push_back(Add(COutPoint{txs.back()->GetHash(), 0}, 1, 1)); // depth 3
    // The order reads base fees: a prioritisation moves nothing.
    ASSERT_TRUE(m_pool->PrioritiseTransaction(txs[3]->GetHash().ToUint256(), 0, 1'000'000));

    const std::vector<uint256> expected = PoolOrder();
    ASSERT_EQ(expected.size(), txs.size());
    EXPECT_EQ(expected.back(), txs.back()->GetHash().ToUint256()) << "the deepest entry comes last";
    struct Case {
        const char* what;
        size_t presized;
    };
    const Case cases[] = {{"an empty vector", 0}, {"too short", 10}, {"exact", txs.size()}, {"with room to spare", 200}};
    for (const Case& c : cases) EXPECT_EQ(Listed(c.presized), expected) << c.what;
}

} // namespace
