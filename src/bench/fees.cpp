// The fee estimator on a chain with a full history (past the long horizon's 1008 blocks, every
// waiting slot in use): one block confirming 5,000 tracked transactions, the costliest smart
// estimate (the largest target, conservative, reaching into the long horizon), and one durable
// flush of "fee_estimates.dat".

#include <policy/fees.h>

#include <primitives/transaction.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

class FeeChain
{
public:
    explicit FeeChain(const fs::path& file) : est{file, false} {}

    /** `count` arrivals at the current height over a spread of rates. */
    std::vector<RemovedMempoolTransactionInfo> Arrive(int count)
    {
        std::vector<RemovedMempoolTransactionInfo> out;
        out.reserve(count);
        for (int i = 0; i < count; ++i) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(Txid{}, m_next++);
            mtx.vout.emplace_back(1000, CScript{});
            const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
            const CAmount fee = 250 + (i * 7919) % 20000;
            const auto h = static_cast<int32_t>(m_height);
            est.processTransaction(NewMempoolTransactionInfo{tx, fee, 250, h, {}, false, true, true});
            out.push_back(RemovedMempoolTransactionInfo{tx, fee, 250, h});
        }
        return out;
    }

    /** Blocks that each confirm most of what arrived a few blocks earlier and leave the rest. */
    void Grow(unsigned int blocks, int per_block)
    {
        std::vector<std::vector<RemovedMempoolTransactionInfo>> waiting;
        for (unsigned int i = 0; i < blocks; ++i) {
            waiting.push_back(Arrive(per_block));
            std::vector<RemovedMempoolTransactionInfo> block;
            if (waiting.size() > 3) {
                auto& old = waiting.front();
                block.assign(old.begin(), old.begin() + old.size() * 3 / 4);
                waiting.erase(waiting.begin());
            }
            est.processBlock(block, ++m_height);
        }
    }

    CBlockPolicyEstimator est;
    unsigned int m_height{0};

private:
    uint32_t m_next{0};
};

fs::path BenchDir()
{
    std::string tmpl = (fs::temp_directory_path() / "bench_fees_XXXXXX").native();
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path{tmpl};
}

void BenchProcessBlock(benchmark::State& state)
{
    const fs::path dir = BenchDir();
    FeeChain chain{dir / "fee_estimates.dat"};
    chain.Grow(1100, 100);
    std::vector<RemovedMempoolTransactionInfo> block;
    for (auto _ : state) {
        state.PauseTiming();
        // Freeing the previous block's transactions is the caller's cost, not the estimator's.
        block = chain.Arrive(5000);
        state.ResumeTiming();
        chain.est.processBlock(block, ++chain.m_height);
    }
    fs::remove_all(dir);
    state.SetItemsProcessed(state.iterations() * 5000);
}

void BenchEstimateSmartFee(benchmark::State& state)
{
    const fs::path dir = BenchDir();
    FeeChain chain{dir / "fee_estimates.dat"};
    chain.Grow(2100, 100);
    for (auto _ : state) {
        SmartFeeDetails details;
        benchmark::DoNotOptimize(chain.est.estimateSmartFee(1008, &details, /*conservative=*/true));
    }
    fs::remove_all(dir);
}

void BenchFlush(benchmark::State& state)
{
    const fs::path dir = BenchDir();
    FeeChain chain{dir / "fee_estimates.dat"};
    chain.Grow(300, 100);
    for (auto _ : state) {
        if (!chain.est.FlushFeeEstimates()) state.SkipWithError("flush failed");
    }
    fs::remove_all(dir);
}

} // namespace

BENCHMARK(BenchProcessBlock)->Name("FeeEstimator/processBlock5000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BenchEstimateSmartFee)->Name("FeeEstimator/estimateSmartFee")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BenchFlush)->Name("FeeEstimator/flush")->Unit(benchmark::kMillisecond)->UseRealTime();
