// Descriptor expansion on the wallet's address road: 1,000 positions of an ML-DSA-87 descriptor
// with private keys (one key generation each, to compare with 1,000 x MlDsa87/KeyGen), the same
// positions from the cache alone (no key generation), and parsing plus expanding the largest
// multi_a tree leaf.

#include <bench/ecc.h>
#include <script/descriptor.h>
#include <script/descriptor_impl.h>
#include <script/key.h>
#include <script/key_io.h>
#include <util/hex.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Times turning descriptor text into scripts, with and without key generation, for a ranged key
// and for one very large script. The two ML-DSA functions walk positions 0 to POSITIONS - 1 of the
// same descriptor, one deriving from the private key and the other reading a cache filled
// beforehand. Both publish the change in a running key-generation counter, so the report itself
// shows which path was taken. The third function builds its long text once and then parses and
// expands it on every iteration.
constexpr int POSITIONS = 1000;

// Decodes the raw key and encodes it again, so the descriptor text carries the key in the form
// EncodeExtendedKey writes. Decode receives a pointer without a length, so the payload must hold
// all the bytes it reads.
std::string MasterXprv()
{
    // The master key of BIP 32 test vector 1.
    const std::vector<unsigned char> payload = ParseHex(
        "000000000000000000873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d50800e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");
    CExtKey key;
    key.Decode(payload.data());
    return EncodeExtendedKey(key);
}

// Returns null when parsing fails and also when the text yields more than one descriptor. The
// error message is dropped, so callers can report only that it failed.
std::unique_ptr<Descriptor> ParseOne(const std::string& text, FlatSigningProvider& keys)
{
    std::string error;
    auto descs = ParseDescriptors(text, keys, error);
    if (descs.size() != 1) return nullptr;
    return std::move(descs[0]);
}

void DescriptorExpandMlDsa87(benchmark::State& state)
{
    EnsureBenchEccStarted();
    FlatSigningProvider keys;
    const auto desc = ParseOne("mldsa87(" + MasterXprv() + "/0/*)", keys);
    if (!desc) {
        state.SkipWithError("parse failed");
        return;
    }
    // Read after parsing, so that any keys generated up to here stay out of the reported figure.
    const uint64_t before = descriptor_internal::MlDsaKeyGenerationCount();
    for (auto _ : state) {
        // A new cache for each iteration keeps one pass from reusing what the last one derived.
        // Filling it is part of the measured cost.
        DescriptorCache cache;
        FlatSigningProvider out;
        std::vector<CScript> scripts;
        for (int pos = 0; pos < POSITIONS; ++pos) {
            if (!desc->Expand(pos, keys, scripts, out, &cache)) state.SkipWithError("expand failed");
        }
        benchmark::DoNotOptimize(out);
    }
    // Divides the growth by the iterations: 3000 generations over 3 iterations give 1000, one per
    // position.
    state.counters["keygens_per_iteration"] =
        static_cast<double>(descriptor_internal::MlDsaKeyGenerationCount() - before) / static_cast<double>(state.iterations());
}

void DescriptorExpandFromCacheMlDsa87(benchmark::State& state)
{
    EnsureBenchEccStarted();
    FlatSigningProvider keys;
    const auto desc = ParseOne("mldsa87(" + MasterXprv() + "/0/*)", keys);
    if (!desc) {
        state.SkipWithError("parse failed");
        return;
    }
    DescriptorCache cache;
    {
        FlatSigningProvider out;
        std::vector<CScript> scripts;
        // Fills the cache once, untimed. It must cover the same positions as the loop below, which
        // has no other source for them.
        for (int pos = 0; pos < POSITIONS; ++pos) desc->Expand(pos, keys, scripts, out, &cache);
    }
    // Taken after the fill, so its key generations are not charged to the loop and the counter
    // shows only what ExpandFromCache causes.
    const uint64_t before = descriptor_internal::MlDsaKeyGenerationCount();
    for (auto _ : state) {
        FlatSigningProvider out;
        std::vector<CScript> scripts;
        for (int pos = 0; pos < POSITIONS; ++pos) {
            if (!desc->ExpandFromCache(pos, cache, scripts, out)) state.SkipWithError("expand failed");
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["keygens_per_iteration"] =
        static_cast<double>(descriptor_internal::MlDsaKeyGenerationCount() - before) / static_cast<double>(state.iterations());
}

void DescriptorParseMultiA999(benchmark::State& state)
{
    EnsureBenchEccStarted();
    std::string text = "tr(0260b2003c386519fc9eadf2b5cf124dd8eea4c4e68d5e154050a9346ea98ce600,multi_a(500";
    // Starts at 1 because zero is not a valid secp256k1 secret. The number is stored big-endian in
    // the last two bytes: 999 is 0x03e7, giving 03 and e7.
    for (int i = 1; i <= 999; ++i) {
        unsigned char secret[32] = {};
        secret[30] = static_cast<unsigned char>(i >> 8);
        secret[31] = static_cast<unsigned char>(i);
        CKey key;
        key.SetSecret(secret, true);
        const CPubKey pub = key.GetPubKey();
        // Skips the leading parity byte of the compressed key, since tree scripts use the 32-byte
        // x coordinate. Each key adds 65 characters with its comma, 64935 in all.
        text += "," + HexStr(std::span<const unsigned char>{pub.begin() + 1, 32});
    }
    text += "))";
    for (auto _ : state) {
        // New providers for each pass, so nothing parsed earlier carries over.
        FlatSigningProvider keys;
        const auto desc = ParseOne(text, keys);
        FlatSigningProvider out;
        std::vector<CScript> scripts;
        if (!desc || !desc->Expand(0, keys, scripts, out)) state.SkipWithError("parse or expand failed");
        benchmark::DoNotOptimize(scripts);
    }
}

} // namespace

// The 1000 in the name is plain text, not a benchmark argument. The time shown is for all
// POSITIONS expansions together, so the two have to be changed together.
BENCHMARK(DescriptorExpandMlDsa87)->Name("DescriptorExpand/mldsa87/1000")->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorExpandFromCacheMlDsa87)->Name("DescriptorExpandFromCache/mldsa87/1000")->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptorParseMultiA999)->Name("DescriptorParse/multi_a999")->Unit(benchmark::kMillisecond);
