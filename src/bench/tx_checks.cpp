// Transaction structure and output checks, bloom matching of a block's transactions, and
// extraction of a partial merkle tree over a large block.

#include <bench/bench_util.h>
#include <common/bloom.h>
#include <kernel/merkleblock.h>
#include <kernel/tx_check.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Writes n little-endian into the first four bytes: n = 1,000 gives e8 03 00 00. The fixed last
// byte keeps the hash of 0 from being the null hash, which in a prevout could be taken for a
// coinbase's.
uint256 HashN(uint32_t n)
{
    uint256 h;
    for (int i = 0; i < 4; ++i) h.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    h.data()[31] = 0x5a;
    return h;
}

CTransaction TwoInTwoOut(uint32_t n)
{
    CMutableTransaction m;
    // The two inputs spend different hashes, n and n + 1, because a transaction that spends one
    // prevout twice is invalid.
    m.vin.emplace_back(Txid::FromUint256(HashN(n)), 0, CScript{} << std::vector<unsigned char>(72, 0x30));
    m.vin.emplace_back(Txid::FromUint256(HashN(n + 1)), 1, CScript{} << std::vector<unsigned char>(72, 0x31));
    m.vout.emplace_back(1000, KeyHashOutput(static_cast<unsigned char>(n)));
    m.vout.emplace_back(2000, KeyHashOutput(static_cast<unsigned char>(n + 1)));
    return CTransaction{m};
}

void CheckTransaction2in2out(benchmark::State& state)
{
    const CTransaction tx = TwoInTwoOut(1);
    for (auto _ : state) {
        TxValidationState s;
        // The checks are chained with &&, so the figure covers all three only as long as the
        // transaction passes the first two.
        bool ok = CheckTxStructure(tx, s) && CheckTxOutputScripts(tx, s) && CheckNoDataCarrierOutputs(tx, s);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(CheckTransaction2in2out)->Name("CheckTransaction/2in2out");

void BloomMatch4000tx(benchmark::State& state)
{
    std::vector<CTransaction> txs;
    txs.reserve(4000);
    // Each transaction uses the numbers n and n + 1, hence the step of two: i = 1 takes 2 and 3, i
    // = 2 takes 4 and 5, and no two transactions spend the same prevout.
    for (uint32_t i = 0; i < 4000; ++i) txs.push_back(TwoInTwoOut(i * 2));
    for (auto _ : state) {
        state.PauseTiming();
        // With `BLOOM_UPDATE_ALL` a match may add outpoints to the filter. A new filter each round
        // keeps those additions from piling up and raising the match rate; building it is left out
        // of the timing.
        CBloomFilter filter(1000, 0.0001, 7, BLOOM_UPDATE_ALL);
        for (uint32_t i = 0; i < 1000; ++i) filter.insert(HashN(1'000'000 + i));
        state.ResumeTiming();
        int matched = 0;
        for (const auto& tx : txs) matched += filter.MatchAndUpdate(tx);
        benchmark::DoNotOptimize(matched);
    }
}
BENCHMARK(BloomMatch4000tx)->Name("BloomMatch/4000tx")->Unit(benchmark::kMillisecond);

void PartialMerkleTreeExtract10000(benchmark::State& state)
{
    std::vector<uint256> leaves(10000);
    std::vector<bool> matches(10000);
    for (uint32_t i = 0; i < leaves.size(); ++i) {
        leaves[i] = HashN(i);
        // Marks every hundredth leaf, 100 of the 10,000.
        matches[i] = i % 100 == 0;
    }
    const CPartialMerkleTree tree(leaves, matches);
    std::vector<uint256> matched;
    std::vector<uint32_t> positions;
    for (auto _ : state) {
        // Each round extracts from its own copy, so nothing is carried over from the round before.
        // The copy is timed too.
        CPartialMerkleTree copy = tree;
        benchmark::DoNotOptimize(copy.ExtractMatchedTxids(matched, positions));
    }
}
BENCHMARK(PartialMerkleTreeExtract10000)->Name("PartialMerkleTree/extract10000")->Unit(benchmark::kMicrosecond);

} // namespace
