#include <crypto/keccak.h>
#include <mldsa/expanded.h>
#include <mldsa/fips202.h>
#include <mldsa/mldsa.h>
#include <mldsa/poly.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Signing cost depends on the message through the number of rejection-loop attempts (4.25 on
// average for ML-DSA-44, 3.85 for ML-DSA-87), so signing walks through many different messages
// and the mean over the run reflects the loop, not one lucky input.
constexpr size_t MESSAGES = 256;

std::vector<std::array<uint8_t, 32>> Messages()
{
    std::vector<std::array<uint8_t, 32>> msgs(MESSAGES);
    for (size_t i = 0; i < MESSAGES; ++i) {
        for (size_t j = 0; j < 32; ++j) msgs[i][j] = static_cast<uint8_t>(i * 131 + j * 7 + (i >> 8));
    }
    return msgs;
}

const uint8_t CONTEXT[8] = {'H', 'a', 'l', 'm', 'i', 'r', 'e', 't'};

enum Table { SELECTED, PORTABLE, AVX2 };
//! The kernel tables by Table; nullptr is the one the CPU selects.
constexpr const char* TABLE_NAMES[] = {nullptr, "portable", "avx2"};

//! Runs a benchmark body on the kernel table of that name, or on the one the CPU selects (nullptr).
struct KernelChoice {
    explicit KernelChoice(const char* name) : m_ok{mldsa::ForceKernels(name)} {}
    ~KernelChoice() { mldsa::ForceKernels(nullptr); }
    //! False when this CPU cannot run the table asked for.
    bool Ok() const { return m_ok; }
    const bool m_ok;
    KernelChoice(const KernelChoice&) = delete;
    KernelChoice& operator=(const KernelChoice&) = delete;
};

template <size_t PK, size_t SK, size_t SIG, auto KEYPAIR, auto SIGN, auto VERIFY, typename EXPANDED, auto EXPAND,
          auto SIGN_EXPANDED, auto VERIFY_EXPANDED>
struct Scheme {
    //! One key pair, the same in every run, so that runs compare.
    static void FixedKeyPair(std::vector<uint8_t>& pk, std::vector<uint8_t>& sk)
    {
        const uint8_t seed[32] = {7};
        SetMlDsaSeedSource(seed, sizeof(seed));
        KEYPAIR(pk.data(), sk.data());
    }

    //! A signature of each message, made before the timing so that verification has its inputs.
    static std::vector<std::vector<uint8_t>> SignAll(const std::vector<std::array<uint8_t, 32>>& msgs,
                                                     const std::vector<uint8_t>& sk)
    {
        std::vector<std::vector<uint8_t>> sigs(msgs.size(), std::vector<uint8_t>(SIG));
        for (size_t i = 0; i < msgs.size(); ++i) {
            size_t siglen;
            SIGN(sigs[i].data(), &siglen, msgs[i].data(), msgs[i].size(), CONTEXT, sizeof(CONTEXT), sk.data());
        }
        return sigs;
    }

    template <Table TABLE>
    static void KeyGen(benchmark::State& state)
    {
        const KernelChoice kernels(TABLE_NAMES[TABLE]);
        if (!kernels.Ok()) return state.SkipWithError("these kernels do not run on this CPU");
        std::vector<uint8_t> pk(PK), sk(SK);
        uint8_t seed[32] = {};
        for (auto _ : state) {
            ++seed[0];
            SetMlDsaSeedSource(seed, sizeof(seed));
            KEYPAIR(pk.data(), sk.data());
            benchmark::DoNotOptimize(pk.data());
        }
    }

    template <Table TABLE>
    static void Sign(benchmark::State& state)
    {
        const KernelChoice kernels(TABLE_NAMES[TABLE]);
        if (!kernels.Ok()) return state.SkipWithError("these kernels do not run on this CPU");
        std::vector<uint8_t> pk(PK), sk(SK), sig(SIG);
        FixedKeyPair(pk, sk);
        const auto msgs = Messages();
        size_t i = 0;
        for (auto _ : state) {
            size_t siglen;
            const auto& m = msgs[i++ % MESSAGES];
            SIGN(sig.data(), &siglen, m.data(), m.size(), CONTEXT, sizeof(CONTEXT), sk.data());
            benchmark::DoNotOptimize(sig.data());
        }
    }

    template <Table TABLE>
    static void Verify(benchmark::State& state)
    {
        const KernelChoice kernels(TABLE_NAMES[TABLE]);
        if (!kernels.Ok()) return state.SkipWithError("these kernels do not run on this CPU");
        std::vector<uint8_t> pk(PK), sk(SK);
        FixedKeyPair(pk, sk);
        const auto msgs = Messages();
        const auto sigs = SignAll(msgs, sk);
        size_t i = 0;
        for (auto _ : state) {
            const size_t k = i++ % MESSAGES;
            const int ok =
                VERIFY(sigs[k].data(), SIG, msgs[k].data(), msgs[k].size(), CONTEXT, sizeof(CONTEXT), pk.data());
            benchmark::DoNotOptimize(ok);
        }
    }

    //! The key's expansion alone: what the expanded forms below no longer pay per call.
    static void ExpandPublicKey(benchmark::State& state)
    {
        std::vector<uint8_t> pk(PK), sk(SK);
        FixedKeyPair(pk, sk);
        const auto key = std::make_unique<EXPANDED>();
        for (auto _ : state) {
            EXPAND(*key, pk.data());
            benchmark::DoNotOptimize(key->tr);
        }
    }

    static void SignExpanded(benchmark::State& state)
    {
        std::vector<uint8_t> pk(PK), sk(SK), sig(SIG);
        FixedKeyPair(pk, sk);
        const auto key = std::make_unique<EXPANDED>();
        EXPAND(*key, pk.data());
        const auto msgs = Messages();
        size_t i = 0;
        for (auto _ : state) {
            size_t siglen;
            const auto& m = msgs[i++ % MESSAGES];
            SIGN_EXPANDED(sig.data(), &siglen, m.data(), m.size(), CONTEXT, sizeof(CONTEXT), sk.data(), *key);
            benchmark::DoNotOptimize(sig.data());
        }
    }

    static void VerifyExpanded(benchmark::State& state)
    {
        std::vector<uint8_t> pk(PK), sk(SK);
        FixedKeyPair(pk, sk);
        const auto key = std::make_unique<EXPANDED>();
        EXPAND(*key, pk.data());
        const auto msgs = Messages();
        const auto sigs = SignAll(msgs, sk);
        size_t i = 0;
        for (auto _ : state) {
            const size_t k = i++ % MESSAGES;
            const int ok = VERIFY_EXPANDED(sigs[k].data(), SIG, msgs[k].data(), msgs[k].size(), CONTEXT,
                                           sizeof(CONTEXT), *key);
            benchmark::DoNotOptimize(ok);
        }
    }
};

using MlDsa44 = Scheme<MLDSA44_PUBLICKEY_BYTES, MLDSA44_SECRETKEY_BYTES, MLDSA44_SIGNATURE_BYTES, MlDsa44KeyPair,
                       MlDsa44SignatureCtx, MlDsa44VerifyCtx, MlDsa44ExpandedPublicKey, MlDsa44ExpandPublicKey,
                       MlDsa44SignatureExpandedCtx, MlDsa44VerifyExpandedCtx>;
using MlDsa87 = Scheme<MLDSA87_PUBLICKEY_BYTES, MLDSA87_SECRETKEY_BYTES, MLDSA87_SIGNATURE_BYTES, MlDsa87KeyPair,
                       MlDsa87SignatureCtx, MlDsa87VerifyCtx, MlDsa87ExpandedPublicKey, MlDsa87ExpandPublicKey,
                       MlDsa87SignatureExpandedCtx, MlDsa87VerifyExpandedCtx>;

// The matrix-expansion pattern: a 34-byte seed, five 168-byte blocks out.
void Shake128Absorb34Squeeze840(benchmark::State& state)
{
    uint8_t in[34] = {1, 2, 3};
    uint8_t out[840];
    for (auto _ : state) {
        ++in[33];
        shake128(out, sizeof(out), in, sizeof(in));
        benchmark::DoNotOptimize(out);
    }
}

void KeccakF1600Bench(benchmark::State& state)
{
    uint64_t st[25] = {1};
    for (auto _ : state) {
        KeccakF1600(st);
        benchmark::DoNotOptimize(st);
    }
}

} // namespace

// Unsuffixed names run the kernels the CPU selects (AVX-512 or AVX2 where present); "/portable" and
// "/avx2" force those tables on the same machine, for the comparison of the paths in one run.
BENCHMARK(MlDsa44::KeyGen<SELECTED>)->Name("MlDsa44/KeyGen");
BENCHMARK(MlDsa44::Sign<SELECTED>)->Name("MlDsa44/Sign");
BENCHMARK(MlDsa44::Verify<SELECTED>)->Name("MlDsa44/Verify");
BENCHMARK(MlDsa87::KeyGen<SELECTED>)->Name("MlDsa87/KeyGen");
BENCHMARK(MlDsa87::Sign<SELECTED>)->Name("MlDsa87/Sign");
BENCHMARK(MlDsa87::Verify<SELECTED>)->Name("MlDsa87/Verify");
BENCHMARK(MlDsa44::ExpandPublicKey)->Name("MlDsa44/ExpandPublicKey");
BENCHMARK(MlDsa44::SignExpanded)->Name("MlDsa44/SignExpanded");
BENCHMARK(MlDsa44::VerifyExpanded)->Name("MlDsa44/VerifyExpanded");
BENCHMARK(MlDsa87::ExpandPublicKey)->Name("MlDsa87/ExpandPublicKey");
BENCHMARK(MlDsa87::SignExpanded)->Name("MlDsa87/SignExpanded");
BENCHMARK(MlDsa87::VerifyExpanded)->Name("MlDsa87/VerifyExpanded");
BENCHMARK(MlDsa44::KeyGen<PORTABLE>)->Name("MlDsa44/KeyGen/portable");
BENCHMARK(MlDsa44::Sign<PORTABLE>)->Name("MlDsa44/Sign/portable");
BENCHMARK(MlDsa44::Verify<PORTABLE>)->Name("MlDsa44/Verify/portable");
BENCHMARK(MlDsa87::KeyGen<PORTABLE>)->Name("MlDsa87/KeyGen/portable");
BENCHMARK(MlDsa87::Sign<PORTABLE>)->Name("MlDsa87/Sign/portable");
BENCHMARK(MlDsa87::Verify<PORTABLE>)->Name("MlDsa87/Verify/portable");
BENCHMARK(MlDsa44::KeyGen<AVX2>)->Name("MlDsa44/KeyGen/avx2");
BENCHMARK(MlDsa44::Sign<AVX2>)->Name("MlDsa44/Sign/avx2");
BENCHMARK(MlDsa44::Verify<AVX2>)->Name("MlDsa44/Verify/avx2");
BENCHMARK(MlDsa87::KeyGen<AVX2>)->Name("MlDsa87/KeyGen/avx2");
BENCHMARK(MlDsa87::Sign<AVX2>)->Name("MlDsa87/Sign/avx2");
BENCHMARK(MlDsa87::Verify<AVX2>)->Name("MlDsa87/Verify/avx2");
BENCHMARK(Shake128Absorb34Squeeze840)->Name("Shake128/Absorb34Squeeze840");
BENCHMARK(KeccakF1600Bench)->Name("KeccakF1600");
