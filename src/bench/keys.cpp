// Keys, ElligatorSwift and address text, beside the bare libsecp256k1 calls they wrap: a
// grinding sign against one library sign, ElligatorSwift decode and XDH against one ECDH, and
// the decode of the longest ML-DSA address.

#include <bench/ecc.h>
#include <crypto/ellswift.h>
#include <script/address_params.h>
#include <script/ellswift_pubkey.h>
#include <script/key.h>
#include <script/key_io.h>
#include <script/modernsig.h>

#include <benchmark/benchmark.h>

#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <array>
#include <mutex>
#include <vector>

namespace {

// Times key operations one at a time, with keys and inputs prepared before the loop. FixedKey
// starts the ECC context and hands the signing benchmarks the same secret, while PeerEncodings
// supplies one fixed set of peer keys to the decode and to both Diffie-Hellman benchmarks. A
// wrapper and the bare library call beside it thus work on the same data, and the gap between them
// is the wrapper's own work.
void StartEcc() { EnsureBenchEccStarted(); }

CKey FixedKey()
{
    StartEcc();
    std::array<unsigned char, 32> secret;
    // The bytes 1 to 32 form a fixed secret that is non-zero and below the curve order, hence a
    // valid key; true below asks for the compressed public key.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i + 1);
    CKey key;
    key.SetSecret(secret, true);
    return key;
}

void CKeySign(benchmark::State& state)
{
    const CKey key = FixedKey();
    uint256 hash;
    std::vector<unsigned char> sig;
    uint32_t n = 0;
    for (auto _ : state) {
        // The hash changes on every pass, since the number of grinding attempts depends on it.
        // Byte 1 uses the already incremented n, so n = 255 gives the bytes 0xFF and 0x01; the
        // pairs still repeat only after 65,536 passes.
        hash.data()[0] = static_cast<unsigned char>(n++);
        hash.data()[1] = static_cast<unsigned char>(n >> 8);
        Assert(key.Sign(hash, sig));
        benchmark::DoNotOptimize(sig.data());
    }
}

void Secp256k1EcdsaSign(benchmark::State& state)
{
    const CKey key = FixedKey();
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    uint256 hash;
    secp256k1_ecdsa_signature sig;
    uint32_t n = 0;
    for (auto _ : state) {
        hash.data()[0] = static_cast<unsigned char>(n++);
        hash.data()[1] = static_cast<unsigned char>(n >> 8);
        // A null nonce function selects the library's default deterministic nonce, and the library
        // signs once without grinding.
        benchmark::DoNotOptimize(secp256k1_ecdsa_sign(ctx, &sig, hash.data(), key.begin(), nullptr, nullptr));
    }
    secp256k1_context_destroy(ctx);
}

void CKeySignSchnorr(benchmark::State& state)
{
    const CKey key = FixedKey();
    // Built once, so that the loop leaves out the key pair setup; the null pointer means no
    // taproot tweak.
    const KeyPair kp(key, nullptr);
    uint256 hash, aux;
    unsigned char sig[64];
    for (auto _ : state) {
        ++hash.data()[0];
        Assert(kp.SignSchnorr(hash, sig, aux));
        benchmark::DoNotOptimize(sig);
    }
}

void BIP32Derive(benchmark::State& state)
{
    StartEcc();
    CExtKey master;
    const std::array<std::byte, 32> seed{};
    master.SetMasterSeed(seed);
    uint32_t n = 0;
    for (auto _ : state) {
        CExtKey child;
        // The top bit asks for a hardened child, and the mask keeps the counter in the lower 31
        // bits: n = 5 gives 0x80000005, and n = 0x80000000 starts again at 0x80000000.
        Assert(master.DeriveChild(child, 0x80000000u | (n++ & 0x7fffffffu)));
        benchmark::DoNotOptimize(child.key.begin());
    }
}

void AddressDecodeMlDsaPolicy12(benchmark::State& state)
{
    std::vector<uint256> hashes(12);
    for (size_t i = 0; i < hashes.size(); ++i) hashes[i].data()[0] = static_cast<unsigned char>(i + 1);
    const AddressParams params = AddressParams::ForChain(ChainType::REGTEST);
    SelectAddressParams(params);
    const std::string addr = DestinationToAddress(ModernSigDestination(*MlDsaPolicyScript(12, hashes.data(), 12, 1, 2)));
    // Encoding uses the globally selected parameters, so regtest is selected just for the line
    // above and main is set for the benchmarks that follow; decoding gets params passed in.
    SelectAddressParams(AddressParams::ForChain(ChainType::MAIN));
    std::string error;
    for (auto _ : state) {
        const CTxDestination d = AddressToDestination(addr, params, error);
        benchmark::DoNotOptimize(&d);
    }
    state.SetLabel(std::to_string(addr.size()) + " characters");
}

void EllSwiftCreate(benchmark::State& state)
{
    const CKey key = FixedKey();
    std::array<std::byte, 32> ent{};
    for (auto _ : state) {
        ent[0] = static_cast<std::byte>(static_cast<unsigned>(ent[0]) + 1);
        const EllSwiftPubKey e = key.EllSwiftCreate(ent);
        benchmark::DoNotOptimize(e.data());
    }
}

std::vector<EllSwiftPubKey> PeerEncodings()
{
    std::vector<EllSwiftPubKey> out;
    uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < 64; ++i) {
        std::array<std::byte, 64> b;
        for (auto& c : b) {
            // An xorshift generator, whose state must not be zero or it would stay there; the low
            // byte of each state is taken. Random bytes will do, because every 64-byte string is a
            // valid ElligatorSwift encoding.
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<std::byte>(x);
        }
        out.emplace_back(b);
    }
    return out;
}

void EllSwiftDecode(benchmark::State& state)
{
    const auto peers = PeerEncodings();
    size_t i = 0;
    for (auto _ : state) {
        const CPubKey k = peers[i++ % peers.size()].Decode();
        benchmark::DoNotOptimize(k.data());
    }
}

void EllSwiftXdh(benchmark::State& state)
{
    const CKey key = FixedKey();
    const std::array<std::byte, 32> ent{};
    const EllSwiftPubKey ours = key.EllSwiftCreate(ent);
    const auto peers = PeerEncodings();
    size_t i = 0;
    for (auto _ : state) {
        // The argument true marks our side as the initiator, which decides the order in which the
        // two encodings enter the hash.
        const ECDHSecret s = key.ComputeBIP324ECDHSecret(peers[i++ % peers.size()], ours, true);
        benchmark::DoNotOptimize(s.data());
    }
}

void Secp256k1Ecdh(benchmark::State& state)
{
    const CKey key = FixedKey();
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const auto peers = PeerEncodings();
    std::vector<secp256k1_pubkey> points(peers.size());
    for (size_t j = 0; j < peers.size(); ++j) {
        const CPubKey k = peers[j].Decode();
        // Decoded and parsed ahead, so that the loop times the bare ECDH; after SkipWithError the
        // loop runs no pass.
        if (!secp256k1_ec_pubkey_parse(ctx, &points[j], k.data(), k.size())) state.SkipWithError("parse");
    }
    unsigned char out[32];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(secp256k1_ecdh(ctx, out, &points[i++ % points.size()], key.begin(), nullptr, nullptr));
    }
    secp256k1_context_destroy(ctx);
}

} // namespace

BENCHMARK(CKeySign)->Unit(benchmark::kMicrosecond);
BENCHMARK(Secp256k1EcdsaSign)->Name("Secp256k1_EcdsaSign")->Unit(benchmark::kMicrosecond);
BENCHMARK(CKeySignSchnorr)->Unit(benchmark::kMicrosecond);
BENCHMARK(BIP32Derive)->Unit(benchmark::kMicrosecond);
BENCHMARK(AddressDecodeMlDsaPolicy12)->Name("AddressDecode/MlDsaPolicy12")->Unit(benchmark::kMicrosecond);
BENCHMARK(EllSwiftCreate)->Unit(benchmark::kMicrosecond);
BENCHMARK(EllSwiftDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(EllSwiftXdh)->Unit(benchmark::kMicrosecond);
BENCHMARK(Secp256k1Ecdh)->Name("Secp256k1_Ecdh")->Unit(benchmark::kMicrosecond);
