// Compact blocks of 3,000 transactions: building one, matching it against a pool of 50,000 that
// holds every transaction of the block, and filling the block with its merkle and witness checks.

#include <blockencodings.h>

#include <consensus/merkle.h>
#include <crypto/hash.h>
#include <kernel/mempool_entry.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/sync.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {
constexpr size_t BLOCK_TXS{3'000};
constexpr size_t POOL_TXS{50'000};

/** A spend with a 72-byte signature-sized witness, so that witness hash and id differ. */
CTransactionRef MakeSpend(uint64_t n)
{
    CMutableTransaction mtx;
    uint256 prev;
    for (int i = 0; i < 8; ++i) prev.begin()[i] = static_cast<unsigned char>(n >> (8 * i));
    prev.begin()[31] = 7;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0}, CScript{}, 0xfffffffd);
    mtx.vin[0].scriptWitness.stack.assign(1, std::vector<unsigned char>(72, static_cast<unsigned char>(n)));
    const std::vector<unsigned char> program(22, 0x51);
    mtx.vout.emplace_back(10'000, CScript(program.begin(), program.end()));
    mtx.vout.emplace_back(20'000, CScript(program.begin(), program.end()));
    return MakeTransactionRef(std::move(mtx));
}

/** A block of a coinbase with a witness commitment and BLOCK_TXS - 1 of `txs` spread over the
 *  whole list, the last one included: the pool keeps its array in the order of arrival, so the
 *  walk that matches them cannot stop early. */
CBlock MakeBlock(const std::vector<CTransactionRef>& txs)
{
    CBlock block;
    block.nVersion = 0x20000000;
    block.nBits = 0x207fffff;
    block.nTime = 1'700'000'000;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript{} << std::vector<unsigned char>{1, 2}, 0xffffffff);
    coinbase.vin[0].scriptWitness.stack.assign(1, std::vector<unsigned char>(32, 0));
    coinbase.vout.emplace_back(50'000, CScript{} << OP_TRUE);
    block.vtx.push_back(MakeTransactionRef(coinbase));
    const size_t step = txs.size() / BLOCK_TXS;
    for (size_t i = BLOCK_TXS - 1; i > 0; --i) block.vtx.push_back(txs[txs.size() - i * step]);

    // The witness commitment: double SHA-256 of the witness root and the reserved value.
    const uint256 root = ComputeBlockWitnessRoot(block);
    const uint256 commitment = Hash(root, uint256{});
    std::vector<unsigned char> script{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
    script.insert(script.end(), commitment.begin(), commitment.end());
    coinbase.vout.emplace_back(0, CScript(script.begin(), script.end()));
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

struct Setup {
    std::vector<CTransactionRef> txs;
    std::unique_ptr<CTxMemPool> pool;
    CBlock block;

    Setup()
    {
        for (uint64_t n = 0; n < POOL_TXS; ++n) txs.push_back(MakeSpend(n));
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        LOCK(pool->cs);
        for (const CTransactionRef& tx : txs) {
            auto changes = CTxMemPool::StagedChanges::Create(*pool);
            changes->StageNewEntry(tx, 1'000, 1, 1, pool->GetSequence(), {}, false, 0, 4, LockPoints{});
            changes->Commit();
        }
        block = MakeBlock(txs);
    }
};

Setup& Shared()
{
    static Setup setup;
    return setup;
}

void Build3000(benchmark::State& state)
{
    const CBlock& block = Shared().block;
    uint64_t nonce{0};
    for (auto _ : state) {
        CBlockHeaderAndShortTxIDs cmpct{block, ++nonce};
        benchmark::DoNotOptimize(cmpct.m_short_ids.data());
    }
}

void InitData3000of50000(benchmark::State& state)
{
    Setup& setup = Shared();
    const CBlockHeaderAndShortTxIDs cmpct{setup.block, 42};
    for (auto _ : state) {
        PartiallyDownloadedBlock partial{setup.pool.get()};
        if (partial.InitData(cmpct, {}) != READ_OK || partial.MempoolCount() != BLOCK_TXS - 1) {
            state.SkipWithError("the pool did not complete the block");
            break;
        }
    }
}

void FillBlock3000(benchmark::State& state)
{
    Setup& setup = Shared();
    const CBlockHeaderAndShortTxIDs cmpct{setup.block, 42};
    for (auto _ : state) {
        state.PauseTiming();
        PartiallyDownloadedBlock partial{setup.pool.get()};
        partial.InitData(cmpct, {});
        CBlock block;
        state.ResumeTiming();
        if (partial.FillBlock(block, {}, /*segwit_active=*/true) != READ_OK) {
            state.SkipWithError("the rebuilt block did not match its header");
            break;
        }
        state.PauseTiming();
        block = CBlock{};
        state.ResumeTiming();
    }
}
} // namespace

BENCHMARK(Build3000)->Name("Cmpct/Build3000")->Unit(benchmark::kMicrosecond);
BENCHMARK(InitData3000of50000)->Name("Cmpct/InitData3000of50000")->Unit(benchmark::kMicrosecond);
BENCHMARK(FillBlock3000)->Name("Cmpct/FillBlock3000")->Unit(benchmark::kMicrosecond);
