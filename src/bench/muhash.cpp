// The two steps every coin costs the coin-set hash: one 3072-bit modular multiplication, and the
// whole insertion of one coin (serialization, SHA-256, 384 bytes of ChaCha20 keystream and the
// multiplication), for a typical key-hash output.

#include <bench/bench_util.h>
#include <coins/coin.h>
#include <crypto/muhash.h>
#include <kernel/coinstats.h>
#include <primitives/transaction.h>

#include <benchmark/benchmark.h>

#include <random>

namespace {

void MuHashMultiply(benchmark::State& state)
{
    std::mt19937_64 rng{1};
    Num3072 acc, factor;
    for (auto& l : acc.m_limbs) l = rng();
    for (auto& l : factor.m_limbs) l = rng();
    for (auto _ : state) {
        acc.Multiply(factor);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations());
}

void MuHashAddCoin(benchmark::State& state)
{
    MuHash3072 acc;
    uint256 hash;
    hash.data()[0] = 0x42;
    COutPoint outpoint{Txid::FromUint256(hash), 0};
    const Coin coin{CTxOut{50'000, KeyHashOutput(0x5a)}, 123'456, false};
    for (auto _ : state) {
        kernel::AddCoinToMuHash(acc, outpoint, coin);
        ++outpoint.n;
    }
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(MuHashMultiply)->Name("MuHash/Multiply");
BENCHMARK(MuHashAddCoin)->Name("MuHash/AddCoin");
