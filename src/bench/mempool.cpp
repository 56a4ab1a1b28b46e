// The memory pool's hot paths: adding through staged changes, confirming a block, trimming and
// the ancestor walk. Each size also runs doubled, to show how the cost scales.

#include <bench/bench_quick.h>
#include <txmempool.h>

#include <coins/coins.h>
#include <node/mempool_stats.h>
#include <script/script.h>

#include <util/time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Builds synthetic transactions and times single pool operations on them. FundingOutpoint invents
// coins that no transaction created, MakeTx spends them or earlier outputs, and the results enter
// the pool through staged changes without any script being checked. Benchmarks that change the
// pool build a fresh one in every iteration, while the ancestor walk and the consistency check
// reuse one pool. The sized benchmarks are registered by g_registered, which hands each its count
// as an argument.
COutPoint FundingOutpoint(uint64_t n)
{
    uint256 hash;
    // Writes n in little-endian order, so 258 gives the bytes 2, 1, 0 and so on, and different n
    // give different outpoints.
    for (int i = 0; i < 8; ++i) hash.begin()[i] = static_cast<unsigned char>(n >> (8 * i));
    // Marks an invented coin; RemoveConfirmed looks for this byte to pick out roots.
    hash.begin()[31] = 1;
    return COutPoint{Txid::FromUint256(hash), 0};
}

CTransactionRef MakeTx(const std::vector<COutPoint>& inputs, size_t outputs = 2)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    for (const COutPoint& in : inputs) mtx.vin.emplace_back(in);
    const std::vector<unsigned char> body(22, OP_TRUE);
    for (size_t i = 0; i < outputs; ++i) mtx.vout.emplace_back(1'000, CScript(body.begin(), body.end()));
    return MakeTransactionRef(std::move(mtx));
}

struct Pool {
    std::unique_ptr<CTxMemPool> pool;
    Pool()
    {
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    }
    void Add(const CTransactionRef& tx, CAmount fee, int64_t time)
    {
        // Held from creating the change set to committing it; changes is declared later and so
        // destroyed before the lock is released.
        LOCK(pool->cs);
        auto changes = CTxMemPool::StagedChanges::Create(*pool);
        changes->StageNewEntry(tx, fee, time, 1, pool->GetSequence(), {}, false, 0, 4, LockPoints{});
        changes->Commit();
    }
};

/** `count` transactions: independent roots, every fourth one with a child. */
std::vector<CTransactionRef> MakeTransactions(size_t count)
{
    std::vector<CTransactionRef> txs;
    txs.reserve(count);
    uint64_t n{0};
    while (txs.size() < count) {
        txs.push_back(MakeTx({FundingOutpoint(++n)}));
        // Since n counts roots alone, four roots and one child make five transactions: a count of
        // 100,000 has 80,000 roots and 20,000 children. A child directly follows its parent, so
        // adding in order never meets a missing parent.
        if (n % 4 == 0 && txs.size() < count) txs.push_back(MakeTx({COutPoint{txs.back()->GetHash(), 0}}));
    }
    return txs;
}

void Fill(Pool& p, const std::vector<CTransactionRef>& txs)
{
    int64_t time{1'000'000};
    // Spreads the fees over 100 to 10,099. 7919 shares no factor with 10,000, so 10,000
    // transactions in a row get different fees: i = 0, 1 and 2 give 100, 8,019 and 5,938.
    for (size_t i = 0; i < txs.size(); ++i) p.Add(txs[i], static_cast<CAmount>(100 + (i * 7919) % 10'000), time++);
}

void Add(benchmark::State& state, size_t count)
{
    const auto txs = MakeTransactions(count);
    for (auto _ : state) {
        state.PauseTiming();
        auto p = std::make_unique<Pool>();
        state.ResumeTiming();
        Fill(*p, txs);
        state.PauseTiming();
        // Destroyed here, since at the end of the scope the clock would be running again.
        p.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * txs.size()));
}

void RemoveConfirmed(benchmark::State& state, size_t count)
{
    const auto txs = MakeTransactions(count);
    std::vector<CTransactionRef> block;
    // Both full sizes reach 3,000 roots within about the first 26,000 transactions, so the block
    // stays the same and just the pool around it grows.
    for (size_t i = 0; i < txs.size() && block.size() < 3'000; i += 7) {
        if (txs[i]->vin[0].prevout.hash.ToUint256().begin()[31] == 1) block.push_back(txs[i]); // roots only
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto p = std::make_unique<Pool>();
        Fill(*p, txs);
        state.ResumeTiming();
        {
            // The inner scope releases the lock before the pool that owns the mutex is destroyed.
            LOCK(p->pool->cs);
            p->pool->RemoveConfirmed(block, 2);
        }
        state.PauseTiming();
        p.reset();
        state.ResumeTiming();
    }
}

void TrimToSize(benchmark::State& state, size_t count)
{
    const auto txs = MakeTransactions(count);
    for (auto _ : state) {
        state.PauseTiming();
        auto p = std::make_unique<Pool>();
        Fill(*p, txs);
        const uint64_t usage = p->pool->DynamicMemoryUsage();
        state.ResumeTiming();
        {
            // About 1,000 packages, whatever the pool size.
            LOCK(p->pool->cs);
            // Lowers the limit by the share of 1,000 transactions: 1% of the usage for 100,000 and
            // 0.5% for 200,000. The count must be at least 1,000, or the subtraction wraps around.
            p->pool->TrimToSize(usage - usage * 1'000 / txs.size());
        }
        state.PauseTiming();
        p.reset();
        state.ResumeTiming();
    }
}

void Ancestors25(benchmark::State& state)
{
    Pool p;
    std::vector<CTransactionRef> chain{MakeTx({FundingOutpoint(1)})};
    p.Add(chain.back(), 1'000, 1);
    while (chain.size() < 24) {
        chain.push_back(MakeTx({COutPoint{chain.back()->GetHash(), 0}}));
        p.Add(chain.back(), 1'000, 1);
    }
    // The 25th transaction stays outside the pool, so every pass walks the same 24 ancestors.
    const CTxMemPoolEntry child{MakeTx({COutPoint{chain.back()->GetHash(), 0}}), 1'000, 1, 1, 1, {}, false, 0, 0, LockPoints{}};
    const CTxMemPool::Limits limits;
    LOCK(p.pool->cs);
    for (auto _ : state) {
        auto ancestors = p.pool->CalculateMemPoolAncestors(child, limits);
        benchmark::DoNotOptimize(ancestors);
    }
}

/** `parents` re-added transactions, each with a `depth`-deep chain of pool descendants that
 *  entered while it was in a block. */
void Relink(benchmark::State& state, size_t chain_count)
{
    constexpr int DEPTH{24};
    std::vector<CTransactionRef> parents;
    std::vector<CTransactionRef> chains;
    for (size_t i = 0; i < chain_count; ++i) {
        parents.push_back(MakeTx({FundingOutpoint(i + 1)}));
        CTransactionRef link = MakeTx({COutPoint{parents.back()->GetHash(), 0}});
        for (int d = 0; d < DEPTH; ++d) {
            chains.push_back(link);
            link = MakeTx({COutPoint{link->GetHash(), 0}});
        }
    }
    std::vector<uint256> readded;
    for (const CTransactionRef& tx : parents) readded.push_back(tx->GetHash().ToUint256());
    for (auto _ : state) {
        state.PauseTiming();
        auto p = std::make_unique<Pool>();
        int64_t time{1};
        // Descendants go in first, while their parents are unknown to the pool, so the parents
        // added next are not yet linked to them. This is the state after a reorganisation that
        // UpdateTransactionsFromBlock has to repair.
        for (const CTransactionRef& tx : chains) p->Add(tx, 1'000, time++);
        for (const CTransactionRef& tx : parents) p->Add(tx, 1'000, time++);
        state.ResumeTiming();
        {
            LOCK(p->pool->cs);
            p->pool->UpdateTransactionsFromBlock(readded);
        }
        state.PauseTiming();
        p.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (chains.size() + parents.size())));
}

void Check(benchmark::State& state)
{
    kernel::MemPoolOptions opts;
    // A ratio of 1 makes check do its full work on every call instead of on a random share of
    // them.
    opts.check_ratio = 1;
    bilingual_str error;
    CTxMemPool pool{opts, error};
    CCoinsView empty;
    CCoinsViewCache coins{&empty};
    uint64_t n{0};
    while (pool.size() < bench::Scaled<size_t>(10'000, 200)) {
        const COutPoint coin = FundingOutpoint(++n);
        // The check looks up inputs that no pool transaction provides, so each root's coin must be
        // in this view.
        coins.AddCoin(coin, ::Coin{CTxOut{1'000'000, CScript{} << OP_TRUE}, 1, false}, false);
        const CTransactionRef parent = MakeTx({coin});
        const CTransactionRef child = MakeTx({COutPoint{parent->GetHash(), 0}}, 1);
        for (const CTransactionRef& tx : {parent, child}) {
            LOCK(pool.cs);
            auto changes = CTxMemPool::StagedChanges::Create(pool);
            changes->StageNewEntry(tx, 1'000, 1, 0, pool.GetSequence(), {}, false, 0, 4, LockPoints{});
            changes->Commit();
        }
    }
    for (auto _ : state) pool.check(coins, 1);
}

void StatsSample(benchmark::State& state)
{
    MempoolStatsRecorder recorder;
    recorder.SetMemoryTarget(DEFAULT_STATS_MAX_MEMORY_TARGET);
    int64_t now{1'700'000'000};
    for (auto _ : state) {
        now += 3;
        SetMockTime(std::chrono::seconds{now});
        recorder.AddSample(now, now, now);
    }
    // Zero returns to the real clock, which benchmarks running later in the same process need.
    SetMockTime(std::chrono::seconds{0});
}

} // namespace

// The initialiser runs during static initialisation, so the benchmarks are registered by the time
// main runs them.
const bool g_registered = [] {
    const auto timed = [](benchmark::internal::Benchmark* b) {
        // A fixed count keeps the library from repeating the untimed pool setup until it has
        // gathered enough timed work.
        b->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(3));
    };
    // The quick run fills pools a fiftieth the size.
    const auto size = [](size_t n) { return bench::Scaled<size_t>(n, n / 50); };
    timed(benchmark::RegisterBenchmark("Mempool/add100k", Add, size(100'000)));
    timed(benchmark::RegisterBenchmark("Mempool/add200k", Add, size(200'000)));
    timed(benchmark::RegisterBenchmark("Mempool/RemoveConfirmed3k_100k", RemoveConfirmed, size(100'000)));
    timed(benchmark::RegisterBenchmark("Mempool/RemoveConfirmed3k_200k", RemoveConfirmed, size(200'000)));
    timed(benchmark::RegisterBenchmark("Mempool/TrimToSize", TrimToSize, size(100'000)));
    timed(benchmark::RegisterBenchmark("Mempool/TrimToSize_200k", TrimToSize, size(200'000)));
    // A chain is one parent and 24 descendants, so 5,000 transactions are 200 chains, or 4 in the
    // quick run.
    timed(benchmark::RegisterBenchmark("Mempool/relink5000", Relink, size(5'000 / 25)));
    timed(benchmark::RegisterBenchmark("Mempool/relink10000", Relink, size(10'000 / 25)));
    return true;
}();
BENCHMARK(StatsSample)->Name("MempoolStats/sample");
BENCHMARK(Check)->Name("Mempool/check10k")->Unit(benchmark::kMillisecond);
BENCHMARK(Ancestors25)->Name("Mempool/ancestors25");
