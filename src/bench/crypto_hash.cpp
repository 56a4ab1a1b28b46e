// Hash benchmarks, each beside an OpenSSL 3 peer (EVP with a prefetched algorithm and a reused
// context, so per-call lookup does not flatter the ratio), to be compared by name within one run:
// SHA256/16384, SHA256/64, SHA256Pair/16384 (two messages, vs OpenSSL_SHA256/16384), SHA256D64/4096 (blocks of 64 bytes), SHA512/16384, BLAKE2b256/64 (vs
// BLAKE2b-512 of 64 bytes), BLAKE2b512/16384 and SHA3_256/16384. Throughput is bytes hashed.

#include <bench/bench_quick.h>
#include <crypto/blake2b.h>
#include <crypto/sha256.h>
#include <crypto/sha3.h>
#include <crypto/sha512.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// Times hash functions over fixed, reproducible input, the project's own hashers against EVP
// digests of the same algorithm family. Input makes the message before the timed loop, and most of
// the OpenSSL entries are one-line calls into OpenSslDigest with an algorithm name. The project's
// SHA-256 functions call UseBestSha256 first, so that the implementation is chosen before any
// timing begins. Each function reports the message bytes it consumed, which lets entries of
// different sizes or shapes be compared as throughput.
void UseBestSha256()
{
    // A function-local static is initialised once, on the first call, so the detection runs a
    // single time however many benchmarks ask for it. It is called for its effect; the returned
    // string is not used.
    static const std::string implementation = SHA256AutoDetect();
    (void)implementation;
}

// Fills byte i with i * 31 + 7 modulo 256: 7, 38, 69 and so on, reaching 255 at i = 8 and wrapping
// to 30 at i = 9. The content is the same in every run.
std::vector<unsigned char> Input(std::size_t n)
{
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 31 + 7);
    return v;
}

// One EVP digest of `len` bytes per iteration.
void OpenSslDigest(benchmark::State& state, const char* name)
{
    const std::size_t len = state.range(0);
    const std::vector<unsigned char> in = Input(len);
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_MAX_MD_SIZE is enough for any EVP digest, so this one helper serves 32-byte and 64-byte
    // results alike.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outlen = 0;
    for (auto _ : state) {
        // A finished context cannot take more data, so each pass starts it again with the digest
        // fetched above.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), len);
        EVP_DigestFinal_ex(ctx, out, &outlen);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(state.iterations() * len);
}

void BenchSha256(benchmark::State& state)
{
    UseBestSha256();
    const std::size_t len = state.range(0);
    const std::vector<unsigned char> in = Input(len);
    unsigned char out[32];
    for (auto _ : state) {
        SHA256Hasher().Write(in.data(), len).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * len);
}
// The small size shows the cost of padding: 64 bytes fill one SHA-256 block and the padding needs
// a second, so two compressions are run for one block of data. At 16384 bytes it is 257
// compressions for 256 blocks.
BENCHMARK(BenchSha256)->Name("SHA256")->Apply(bench::Sizes<16384, 64>);

// Two messages of `len` bytes each, hashed together (the witness ids of a block's transactions).
void BenchSha256Pair(benchmark::State& state)
{
    UseBestSha256();
    const std::size_t len = state.range(0);
    // One byte more is made for b because its message starts at offset 1. It therefore begins with
    // 38 where a begins with 7, so the two messages differ and are placed differently in their
    // buffers.
    const std::vector<unsigned char> a = Input(len), b = Input(len + 1);
    unsigned char out[2][32];
    for (auto _ : state) {
        SHA256Hasher x, y;
        // Feeds len bytes to each of the two hashers in a single call; each then produces its own
        // digest.
        SHA256Hasher::WritePair(x, a.data(), y, b.data() + 1, len);
        x.Finalize(out[0]);
        y.Finalize(out[1]);
        benchmark::DoNotOptimize(out);
    }
    // Both messages count, 32768 bytes per iteration at the registered size, so the rate compares
    // directly with hashing one message at a time.
    state.SetBytesProcessed(state.iterations() * 2 * len);
}
BENCHMARK(BenchSha256Pair)->Name("SHA256Pair")->Arg(16384);

void BenchOpenSslSha256(benchmark::State& state) { OpenSslDigest(state, "SHA256"); }
BENCHMARK(BenchOpenSslSha256)->Name("OpenSSL_SHA256")->Apply(bench::Sizes<16384, 64>);

// Computes double SHA-256 of many separate 64-byte blocks in one call. With 4096 blocks it reads
// 262144 bytes and writes 131072, one 32-byte digest per block.
void BenchSha256D64(benchmark::State& state)
{
    UseBestSha256();
    const std::size_t blocks = state.range(0);
    const std::vector<unsigned char> in = Input(64 * blocks);
    std::vector<unsigned char> out(32 * blocks);
    for (auto _ : state) {
        Sha256dOf64ByteBlocks(out.data(), in.data(), blocks);
        benchmark::DoNotOptimize(out.data());
    }
    // Only the 64 input bytes of a block are counted. The second hash, over the 32-byte first
    // digest, costs time but adds no bytes, and the peer counts the same way.
    state.SetBytesProcessed(state.iterations() * 64 * blocks);
}
BENCHMARK(BenchSha256D64)->Name("SHA256D64")->Arg(4096);

void BenchOpenSslSha256D64(benchmark::State& state)
{
    const std::size_t blocks = state.range(0);
    const std::vector<unsigned char> in = Input(64 * blocks);
    std::vector<unsigned char> out(32 * blocks);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        // EVP has no call for many blocks, so each one takes two complete digests in turn, 8192
        // per iteration at the registered argument.
        for (std::size_t i = 0; i < blocks; ++i) {
            unsigned char first[32];
            unsigned int n = 0;
            EVP_DigestInit_ex(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, in.data() + 64 * i, 64);
            EVP_DigestFinal_ex(ctx, first, &n);
            // The second hash reuses the context. This is possible because the first digest has
            // already been written to its own buffer.
            EVP_DigestInit_ex(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, first, 32);
            EVP_DigestFinal_ex(ctx, out.data() + 32 * i, &n);
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(state.iterations() * 64 * blocks);
}
BENCHMARK(BenchOpenSslSha256D64)->Name("OpenSSL_SHA256D64")->Arg(4096);

void BenchSha512(benchmark::State& state)
{
    const std::size_t len = state.range(0);
    const std::vector<unsigned char> in = Input(len);
    unsigned char out[64];
    for (auto _ : state) {
        CSHA512().Write(in.data(), len).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BenchSha512)->Name("SHA512")->Apply(bench::Sizes<16384, 64>);

void BenchOpenSslSha512(benchmark::State& state) { OpenSslDigest(state, "SHA512"); }
BENCHMARK(BenchOpenSslSha512)->Name("OpenSSL_SHA512")->Arg(16384);

// OUTLEN sets both the output buffer and the digest length asked of blake2b_nokey, so the two
// cannot drift apart.
template <std::size_t OUTLEN>
void BenchBlake2b(benchmark::State& state)
{
    const std::size_t len = state.range(0);
    const std::vector<unsigned char> in = Input(len);
    unsigned char out[OUTLEN];
    for (auto _ : state) {
        blake2b_nokey(out, OUTLEN, in.data(), len);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BenchBlake2b<32>)->Name("BLAKE2b256")->Arg(64);
BENCHMARK(BenchBlake2b<64>)->Name("BLAKE2b512")->Arg(16384);

void BenchOpenSslBlake2b512(benchmark::State& state) { OpenSslDigest(state, "BLAKE2B-512"); }
// The 64-byte size is there for BLAKE2b256. BLAKE2b works in 128-byte blocks whatever the digest
// length, so a 64-byte message costs one compression in both and the figures remain comparable.
BENCHMARK(BenchOpenSslBlake2b512)->Name("OpenSSL_BLAKE2b512")->Apply(bench::Sizes<64, 16384>);

void BenchSha3_256(benchmark::State& state)
{
    const std::size_t len = state.range(0);
    const std::vector<unsigned char> in = Input(len);
    unsigned char out[32];
    SHA3_256 h;
    for (auto _ : state) {
        // One hasher is kept for the whole run, so Reset has to come first to clear the previous
        // message. The SHA-256 and SHA-512 loops build a new hasher instead.
        h.Reset().Write(in).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BenchSha3_256)->Name("SHA3_256")->Arg(16384);

void BenchOpenSslSha3_256(benchmark::State& state) { OpenSslDigest(state, "SHA3-256"); }
BENCHMARK(BenchOpenSslSha3_256)->Name("OpenSSL_SHA3_256")->Arg(16384);

} // namespace
