#ifndef HALMIRET_TEST_UTIL_POOL_FIXTURE_H
#define HALMIRET_TEST_UTIL_POOL_FIXTURE_H

// A real memory pool for the relay rules that read pool entries, with builders for transactions
// of a chosen shape and exact virtual size. Entries are committed without acceptance's checks, so
// a test can set up any topology the rules are meant to judge.

#include <kernel/mempool_entry.h>
#include <kernel/mempool_limits.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/random.h>
#include <util/sync.h>
#include <util/uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

class PoolFixture : public ::testing::Test
{
protected:
    FastRandomContext m_rng{/*deterministic=*/true};
    std::unique_ptr<CTxMemPool> m_pool;

    void SetUp() override
    {
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        ASSERT_TRUE(error.empty()) << error.original;
    }

    /** An outpoint of no pool transaction: a confirmed coin. */
    COutPoint Confirmed()
    {
        uint256 hash;
        for (auto& byte : hash) byte = static_cast<unsigned char>(m_rng.randbits(8));
        return COutPoint{Txid::FromUint256(hash), 0};
    }

public:
    /** A transaction spending `inputs` (with `sequence`) and paying `values` to OP_TRUE scripts. */
    static CTransactionRef Tx(const std::vector<COutPoint>& inputs, const std::vector<CAmount>& values = {100'000},
                              uint32_t version = 2, uint32_t sequence = CTxIn::SEQUENCE_FINAL)
    {
        CMutableTransaction mtx;
        mtx.version = version;
        for (const COutPoint& in : inputs) mtx.vin.emplace_back(in, CScript{}, sequence);
        for (const CAmount value : values) mtx.vout.emplace_back(value, CScript{} << OP_TRUE);
        return MakeTransactionRef(std::move(mtx));
    }

protected:
    /** Commits `tx` with base fee `fee`; a positive `vsize` pads the entry to that virtual size. */
    CTxMemPool::txiter Add(const CTransactionRef& tx, CAmount fee, int64_t vsize = 0)
    {
        LOCK(m_pool->cs);
        auto changes = CTxMemPool::StagedChanges::Create(*m_pool);
        const auto it = changes->StageNewEntry(tx, fee, /*time=*/1, /*entry_height=*/100, m_pool->GetSequence(), {},
                                               false, Padding(*tx, vsize), /*sigops_cost=*/0, LockPoints{});
        changes->Commit();
        return it;
    }

    static int32_t Padding(const CTransaction& tx, int64_t vsize)
    {
        return vsize > 0 ? static_cast<int32_t>(vsize * 4 - GetTransactionWeight(tx)) : 0;
    }

    CTxMemPool::txiter Iter(const CTransactionRef& tx)
    {
        LOCK(m_pool->cs);
        return *m_pool->GetIter(tx->GetHash().ToUint256());
    }

    /** The in-pool ancestors `tx` would have, whether or not it is in the pool. */
    CTxMemPool::setEntries Ancestors(const CTransactionRef& tx)
    {
        LOCK(m_pool->cs);
        const CTxMemPoolEntry entry{tx, 0, 1, 100, 0, {}, false, 0, 0, LockPoints{}};
        return m_pool->AssumeCalculateMemPoolAncestors("test", entry, kernel::MemPoolLimits::NoLimits());
    }
};

#endif
