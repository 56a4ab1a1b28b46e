// The ancestor bump-fee estimator on the largest input the pool allows: 500 outpoints whose
// transactions form 20 chains 25 deep, each paying below the target so the whole copy is
// simulated.

#include <node/mini_miner.h>

#include <script/script.h>
#include <txmempool.h>
#include <util/sync.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

CTransactionRef MakeTx(const COutPoint& input)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(input);
    for (int i = 0; i < 2; ++i) mtx.vout.emplace_back(1'000, CScript{} << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

void AncestorBump500(benchmark::State& state)
{
    bilingual_str error;
    auto pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    std::vector<COutPoint> outpoints;
    for (int chain = 0; chain < 20; ++chain) {
        uint256 root;
        root.begin()[0] = static_cast<unsigned char>(chain + 1);
        COutPoint prev{Txid::FromUint256(root), 0};
        for (int depth = 0; depth < 25; ++depth) {
            const CTransactionRef tx = MakeTx(prev);
            LOCK(pool->cs);
            auto changes = CTxMemPool::StagedChanges::Create(*pool);
            // Fees vary along the chain so that packages of different lengths win in turn.
            changes->StageNewEntry(tx, 20 + (depth * 37 + chain * 11) % 150, 1, 1, pool->GetSequence(), {}, false, 0,
                                   4, LockPoints{});
            changes->Commit();
            prev = COutPoint{tx->GetHash(), 0};
            outpoints.emplace_back(tx->GetHash(), 1);
        }
    }
    const CFeeRate target{1'000};
    for (auto _ : state) {
        node::AncestorBumpEstimator estimator{*pool, outpoints};
        benchmark::DoNotOptimize(estimator.BumpFeesPerOutpoint(target));
    }
}

} // namespace

BENCHMARK(AncestorBump500)->Name("AncestorBumpEstimator/500outpoints25deep")->Unit(benchmark::kMillisecond);
