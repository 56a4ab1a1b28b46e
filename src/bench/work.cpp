// Proof-of-work hash benchmarks: Fp8GymHash (the dispatching path, AVX2 where present), its
// matrix product per kernel (Fp8MatMul/reference is the literal per-entry form, the baseline the
// kernels are measured against), expansion and output digest; Poseidon2Permute and
// Poseidon2HeaderHash; the blake2b and sha256d work hashes; and the mean time to mine one fp8gym
// block at the regtest target (about two hashes per block).

#include <consensus/work/fp8gym.h>
#include <consensus/work/fp8gym_kernels.h>
#include <consensus/work/poseidon2.h>
#include <consensus/work/work_kind.h>
#include <crypto/cpuid.h>
#include <crypto/sha256.h>
#include <primitives/block.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

CBlockHeader Header(uint8_t kind)
{
    // A function-local static is initialised once, on the first call, so the detection is finished
    // before the calling benchmark starts its timed loop, and later calls skip it.
    static const std::string sha = SHA256AutoDetect();
    (void)sha;
    CBlockHeader h;
    SetWorkKind(h, kind);
    h.nTime = 1'700'000'000;
    h.nBits = 0x207fffff;
    h.hashMerkleRoot.data()[5] = 0x42;
    h.hashPrevBlock.data()[9] = 0x17;
    h.height = 1000;
    h.txcount = 1;
    return h;
}

void BenchFp8GymHash(benchmark::State& state)
{
    CBlockHeader h = Header(Consensus::WORK_KIND_FP8GYM);
    for (auto _ : state) {
        // A new nonce each time keeps an iteration from hashing the same header as the one before.
        ++h.nNonce;
        benchmark::DoNotOptimize(Fp8GymHash(h));
    }
}

void BenchFp8MatMul(benchmark::State& state, fp8gym::BlockFn kernel)
{
    // A null kernel means this machine can't run it. The benchmark is then reported as skipped
    // instead of calling through a null pointer.
    if (kernel == nullptr) {
        state.SkipWithError("AVX2 not available");
        return;
    }
    // Expanded once outside the loop, so that only the matrix product is timed and each kernel
    // gets the same two matrices.
    const Fp8Matrices m = Fp8ExpandAB(Header(Consensus::WORK_KIND_FP8GYM));
    for (auto _ : state) benchmark::DoNotOptimize(fp8gym::MatMulWith(kernel, m.a, m.b));
}

// The guard keeps the AVX2 symbol out of builds for other architectures; there, as on an x86-64
// CPU without AVX2, the result is null.
fp8gym::BlockFn Avx2OrNull()
{
#if defined(__x86_64__)
    if (GetCpuFeatures().avx2) return fp8gym::MatMulBlockAvx2;
#endif
    return nullptr;
}

void BenchFp8ExpandAB(benchmark::State& state)
{
    CBlockHeader h = Header(Consensus::WORK_KIND_FP8GYM);
    for (auto _ : state) {
        ++h.nNonce;
        benchmark::DoNotOptimize(Fp8ExpandAB(h));
    }
}

void BenchFp8PackedCDigest(benchmark::State& state)
{
    const std::vector<unsigned char> q(FP8_MATRIX_SIZE, 0x38);
    for (auto _ : state) benchmark::DoNotOptimize(Fp8PackedCDigest(q));
}

void BenchMineFp8Gym(benchmark::State& state)
{
    Consensus::Params params;
    // The same target as the header's nBits: 0x207fffff has exponent 0x20 and mantissa 0x7fffff,
    // shifted left by 8 * (32 - 3) = 232 bits. That is just under 2^255, so about half of all
    // 256-bit values pass.
    params.kindPowLimits[Consensus::WORK_KIND_FP8GYM] = ArithUint256ToBlob(arith_uint256{0x7fffff} << 232);
    CBlockHeader h = Header(Consensus::WORK_KIND_FP8GYM);
    for (auto _ : state) {
        // Without this change the header solved by the previous iteration would still pass, and
        // the loop below would end without searching. The nonce is not reset; it carries on from
        // the last solution.
        ++h.nTime; // a new block template
        while (!CheckProofOfWorkForKind(h, params)) ++h.nNonce;
    }
}

void BenchPoseidon2Permute(benchmark::State& state)
{
    // The state carries over between iterations, so each permutation has to wait for the result of
    // the one before.
    Poseidon2State s{};
    for (auto _ : state) {
        Poseidon2Permute(s);
        benchmark::DoNotOptimize(s);
    }
}

void BenchPoseidon2HeaderHash(benchmark::State& state)
{
    CBlockHeader h = Header(Consensus::WORK_KIND_POSEIDON2);
    for (auto _ : state) {
        ++h.nNonce;
        benchmark::DoNotOptimize(Poseidon2HeaderHash(h));
    }
}

void BenchWorkHash(benchmark::State& state, uint8_t kind)
{
    CBlockHeader h = Header(kind);
    // Looked up before the loop to keep the lookup out of the timing. The pointer is dereferenced
    // directly, so `kind` must be a registered one.
    const Consensus::WorkKind& k = *GetWorkKindById(kind);
    for (auto _ : state) {
        ++h.nNonce;
        benchmark::DoNotOptimize(k.WorkHash(h));
    }
}

} // namespace

BENCHMARK(BenchFp8GymHash)->Name("Fp8GymHash")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BenchFp8MatMul, reference, fp8gym::MatMulBlockReference)->Name("Fp8MatMul/reference")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BenchFp8MatMul, portable, fp8gym::MatMulBlockPortable)->Name("Fp8MatMul/portable")->Unit(benchmark::kMillisecond);
// The macro wraps the arguments in a lambda, so Avx2OrNull is evaluated when the benchmark runs,
// not while static objects are initialised.
BENCHMARK_CAPTURE(BenchFp8MatMul, avx2, Avx2OrNull())->Name("Fp8MatMul/avx2")->Unit(benchmark::kMillisecond);
BENCHMARK(BenchFp8ExpandAB)->Name("Fp8ExpandAB")->Unit(benchmark::kMicrosecond);
BENCHMARK(BenchFp8PackedCDigest)->Name("Fp8PackedCDigest")->Unit(benchmark::kMicrosecond);
BENCHMARK(BenchMineFp8Gym)->Name("MineFp8Gym/regtest")->Unit(benchmark::kMillisecond);
BENCHMARK(BenchPoseidon2Permute)->Name("Poseidon2Permute");
BENCHMARK(BenchPoseidon2HeaderHash)->Name("Poseidon2HeaderHash");
BENCHMARK_CAPTURE(BenchWorkHash, blake2b, Consensus::WORK_KIND_BLAKE2B)->Name("WorkHash/blake2b");
BENCHMARK_CAPTURE(BenchWorkHash, sha256d, Consensus::WORK_KIND_SHA256D)->Name("WorkHash/sha256d");
