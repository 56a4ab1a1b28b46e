/*
 * Builds small memory pools and checks that the compact copies taken from them, once sorted
 * outside the pool, come out in the pool's own order. The fixture stages and commits transactions
 * that spend made-up outpoints or each other. Listed copies keys under the pool lock and sorts
 * them after releasing it, while PoolOrder and AllTransactionInfo supply the expected sequence.
 * The copies go into vectors of several starting sizes, since what these held before must not show
 * in the result.
 */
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

// Writes n little-endian into the first four bytes, so 258 becomes 02 01 00 00, and sets the last
// byte so that even n = 0 gives a non-zero hash. Distinct n give distinct txids, which keeps
// unrelated transactions from spending the same outpoint.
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

    // Staging accepts an input that no coin backs, so a made-up funding txid acts as a confirmed
    // input. A parent has to be added before its child.
    CTransactionRef Add(const COutPoint& prevout, size_t outputs, CAmount fee, int64_t time = 1)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(prevout);
        for (size_t i = 0; i < outputs; ++i) mtx.vout.emplace_back(1'000, CScript() << OP_TRUE);
        const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
        LOCK(m_pool->cs);
        auto changes = CTxMemPool::StagedChanges::Create(*m_pool);
        changes->StageNewEntry(tx, fee, time, /*entry_height=*/1, m_pool->GetSequence(), {}, false, 0, 4, LockPoints{});
        changes->Commit();
        return tx;
    }

    // The keys are copies, so the sort can run without the lock. presized is the vector's length
    // before the copy: with 50 and an empty pool, nothing may be left over.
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
        // i = 4 hangs from i = 3, i = 9 from i = 8, and so on. The last one, i = 59, is such a
        // child, and the extra transaction added after the loop reaches depth 3 through it.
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

TEST_F(MempoolListing, RecordsCarryWhatASaveWritesInThePoolOrder)
{
    // A chain, ties on the fee rate and prioritised entries (the deltas must not move the order,
    // but must travel with their own transaction), each entry with its own time.
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 40; ++i) {
        const bool child = i % 4 == 3;
        const COutPoint prevout = child ? COutPoint{txs.back()->GetHash(), 0} : COutPoint{FundingTxid(i), 0};
        txs.push_back(Add(prevout, 1 + i % 2, i % 3 == 0 ? 300 : 450, /*time=*/1'000 + 7 * i));
    }
    // One delta goes to a root (5), a negative one to a child (7). An order read from modified
    // fees would see 2,950 and 360 where both base fees are 450.
    ASSERT_TRUE(m_pool->PrioritiseTransaction(txs[5]->GetHash().ToUint256(), 0, 2'500));
    ASSERT_TRUE(m_pool->PrioritiseTransaction(txs[7]->GetHash().ToUint256(), 0, -90));

    const std::vector<MempoolTransactionInfo> expected = m_pool->AllTransactionInfo();
    ASSERT_EQ(expected.size(), txs.size());
    for (const size_t presized : {size_t{0}, size_t{9}, txs.size(), size_t{100}}) {
        std::vector<DepthTxRecord> records(presized);
        {
            LOCK(m_pool->cs);
            CopyDepthTxRecords(*m_pool, records);
        }
        SortByDepthAndFeerate(records);
        ASSERT_EQ(records.size(), expected.size()) << "presized " << presized;
        for (size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "presized " << presized << ", position " << i);
            // Both sides are shared pointers, so this compares addresses: an equal copy of the
            // transaction would not do.
            EXPECT_EQ(records[i].tx, expected[i].tx) << "the pool's own transaction, in the pool order";
            EXPECT_EQ(records[i].key.txid, expected[i].tx->GetHash().ToUint256());
            EXPECT_EQ(records[i].time, expected[i].m_time);
            EXPECT_EQ(records[i].fee_delta, expected[i].nFeeDelta);
        }
    }
}

} // namespace
