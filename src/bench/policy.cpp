// Relay-policy checks that memory-pool acceptance runs on every transaction: transaction
// standardness of an ordinary two-in two-out spend, and input standardness of ML-DSA spends read
// from a coins view.

#include <bench/bench_util.h>
#include <coins/coins.h>
#include <kernel/mempool_options.h>
#include <policy/policy.h>
#include <script/modernsig.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {
// Makes a distinct hash for each `n`: its four bytes go in front, lowest first, so 258 starts with
// 02 01 00 00. The fixed last byte keeps the result from being all zero even for `n` = 0.
uint256 HashN(uint32_t n)
{
    uint256 h;
    for (int i = 0; i < 4; ++i) h.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    h.data()[31] = 0x5b;
    return h;
}

void IsStandardTransaction2in2out(benchmark::State& state)
{
    CMutableTransaction m;
    m.version = 2;
    m.vin.emplace_back(Txid::FromUint256(HashN(1)), 0);
    m.vin.emplace_back(Txid::FromUint256(HashN(2)), 1);
    // Only the sizes are lifelike, 72 bytes for a DER signature and 33 for a compressed public
    // key. The contents are filler, and no real signature is made.
    for (CTxIn& txin : m.vin) txin.scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
    m.vout.emplace_back(100000, KeyHashOutput(1));
    m.vout.emplace_back(200000, KeyHashOutput(2));
    const CTransaction tx(m);
    const kernel::MemPoolOptions opts;
    const ignore_rejects_type none;
    for (auto _ : state) {
        std::string reason;
        bool ok = IsStandardTransaction(tx, opts, DEFAULT_BLOCK_MAX_WEIGHT, reason, none);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(IsStandardTransaction2in2out)->Name("IsStandardTransaction/2in2out");

void CheckInputsStandardMlDsa(benchmark::State& state)
{
    // The base view holds no coins. Both coins spent below are put into the cache above it, so
    // looking them up needs no database.
    CCoinsView base;
    CCoinsViewCache view(&base);
    CMutableTransaction m;
    m.version = 2;
    for (uint32_t i = 0; i < 2; ++i) {
        // The coin and the input share this outpoint, so each input finds its coin. In the second
        // round, `i` = 1, it is output 1 of HashN(11), locked by a script made from HashN(101).
        const COutPoint outpoint(Txid::FromUint256(HashN(10 + i)), i);
        view.AddCoin(outpoint, Coin(CTxOut(500000, MlDsaKeyScript(HashN(100 + i), 1, 1 + i)), 1000, false), false);
        m.vin.emplace_back(outpoint);
    }
    m.vout.emplace_back(900000, KeyHashOutput(3));
    // Converted once before the loop, so building the transaction is not part of the measured
    // time.
    const CTransaction tx(m);
    const kernel::MemPoolOptions opts;
    const ignore_rejects_type none;
    const std::string prefix = "bad-txns-input-";
    for (auto _ : state) {
        std::string reason;
        bool ok = CheckInputsStandard(tx, view, opts, prefix, reason, none);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(CheckInputsStandardMlDsa)->Name("CheckInputsStandard/MlDsa");
} // namespace
