// ML-DSA-44 and ML-DSA-87: NIST ACVP vectors, golden cases computed once with an independent
// implementation (@noble/post-quantum 0.7.1), refusal of malformed signatures, the seed-source
// rules of key generation, the attached forms, the forms over an expanded public key and
// concurrent use. Every conformance case runs on both kernel tables (portable and, where the CPU
// has it, AVX2), through the encoded key and through the expanded one.

#include <crypto/cpuid.h>
#include <mldsa/expanded.h>
#include <mldsa/kernels.h>
#include <mldsa/mldsa.h>
#include <mldsa/mldsa_impl.h>
#include <mldsa/poly.h>
#include <test/util/source_paths.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& s)
{
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

//! The golden table's generator for seeds, messages and contexts.
Bytes Gen(size_t len, unsigned tag)
{
    Bytes v(len);
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * 167 + tag * 13 + (i >> 7));
    return v;
}

// The two parameter sets behind one interface, for typed tests.
struct Set44 {
    static constexpr int ID = 44;
    using P = mldsa::Params44;
    static constexpr size_t PK = MLDSA44_PUBLICKEY_BYTES, SK = MLDSA44_SECRETKEY_BYTES, SIG = MLDSA44_SIGNATURE_BYTES;
    static constexpr auto KeyPair = &MlDsa44KeyPair;
    static constexpr auto PublicKeyFromSeed = &MlDsa44PublicKeyFromSeed;
    static constexpr auto Sign = &MlDsa44SignatureCtx;
    static constexpr auto Verify = &MlDsa44VerifyCtx;
    static constexpr auto SignNoCtx = &MlDsa44SignatureNoCtx;
    static constexpr auto VerifyNoCtx = &MlDsa44VerifyNoCtx;
    static constexpr auto SignAttached = &MlDsa44SignAttachedCtx;
    static constexpr auto Open = &MlDsa44OpenAttachedCtx;
    static constexpr auto SignAttachedNoCtx = &MlDsa44SignAttached;
    static constexpr auto OpenNoCtx = &MlDsa44OpenAttached;
    using Expanded = MlDsa44ExpandedPublicKey;
    static constexpr auto Expand = &MlDsa44ExpandPublicKey;
    static constexpr auto KeyPairExpanded = &MlDsa44KeyPairExpanded;
    static constexpr auto SignExpanded = &MlDsa44SignatureExpandedCtx;
    static constexpr auto VerifyExpanded = &MlDsa44VerifyExpandedCtx;
};

struct Set87 {
    static constexpr int ID = 87;
    using P = mldsa::Params87;
    static constexpr size_t PK = MLDSA87_PUBLICKEY_BYTES, SK = MLDSA87_SECRETKEY_BYTES, SIG = MLDSA87_SIGNATURE_BYTES;
    static constexpr auto KeyPair = &MlDsa87KeyPair;
    static constexpr auto PublicKeyFromSeed = &MlDsa87PublicKeyFromSeed;
    static constexpr auto Sign = &MlDsa87SignatureCtx;
    static constexpr auto Verify = &MlDsa87VerifyCtx;
    static constexpr auto SignNoCtx = &MlDsa87SignatureNoCtx;
    static constexpr auto VerifyNoCtx = &MlDsa87VerifyNoCtx;
    static constexpr auto SignAttached = &MlDsa87SignAttachedCtx;
    static constexpr auto Open = &MlDsa87OpenAttachedCtx;
    static constexpr auto SignAttachedNoCtx = &MlDsa87SignAttached;
    static constexpr auto OpenNoCtx = &MlDsa87OpenAttached;
    using Expanded = MlDsa87ExpandedPublicKey;
    static constexpr auto Expand = &MlDsa87ExpandPublicKey;
    static constexpr auto KeyPairExpanded = &MlDsa87KeyPairExpanded;
    static constexpr auto SignExpanded = &MlDsa87SignatureExpandedCtx;
    static constexpr auto VerifyExpanded = &MlDsa87VerifyExpandedCtx;
};

template <typename S>
struct KeyPairBytes {
    Bytes pk = Bytes(S::PK);
    Bytes sk = Bytes(S::SK);
};

template <typename S>
KeyPairBytes<S> KeyFromSeed(const Bytes& seed)
{
    KeyPairBytes<S> kp;
    MlDsaSeedScope scope(seed.data(), seed.size());
    EXPECT_EQ(S::KeyPair(kp.pk.data(), kp.sk.data()), 0);
    return kp;
}

template <typename S>
Bytes SignBytes(const KeyPairBytes<S>& kp, const Bytes& m, const Bytes& ctx)
{
    Bytes sig(S::SIG);
    size_t siglen = 0;
    EXPECT_EQ(S::Sign(sig.data(), &siglen, m.data(), m.size(), ctx.data(), ctx.size(), kp.sk.data()), 0);
    EXPECT_EQ(siglen, S::SIG);
    return sig;
}

template <typename S>
int VerifyBytes(const KeyPairBytes<S>& kp, const Bytes& sig, const Bytes& m, const Bytes& ctx)
{
    return S::Verify(sig.data(), sig.size(), m.data(), m.size(), ctx.data(), ctx.size(), kp.pk.data());
}

//! The expansion of `pk`, on the heap as callers keep it.
template <typename S>
std::unique_ptr<typename S::Expanded> ExpandKey(const Bytes& pk)
{
    auto key = std::make_unique<typename S::Expanded>();
    S::Expand(*key, pk.data());
    return key;
}

template <typename S>
Bytes SignExpandedBytes(const KeyPairBytes<S>& kp, const typename S::Expanded& key, const Bytes& m, const Bytes& ctx)
{
    Bytes sig(S::SIG);
    size_t siglen = 0;
    EXPECT_EQ(S::SignExpanded(sig.data(), &siglen, m.data(), m.size(), ctx.data(), ctx.size(), kp.sk.data(), key), 0);
    EXPECT_EQ(siglen, S::SIG);
    return sig;
}

template <typename S>
int VerifyExpandedBytes(const typename S::Expanded& key, const Bytes& sig, const Bytes& m, const Bytes& ctx)
{
    return S::VerifyExpanded(sig.data(), sig.size(), m.data(), m.size(), ctx.data(), ctx.size(), key);
}

//! The flat cases of an ACVP-derived JSON file: string, number and boolean fields, a new case at
//! each "parameter_set". Enough for these files; not a general JSON reader.
std::vector<std::map<std::string, std::string>> ReadJsonCases(const std::string& name)
{
    std::ifstream f(std::string(HALMIRET_TEST_DATA_DIR) + "/mldsa/" + name);
    EXPECT_TRUE(f.good()) << name;
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::map<std::string, std::string>> cases;
    size_t pos = 0;
    while ((pos = text.find('"', pos)) != std::string::npos) {
        const size_t kend = text.find('"', pos + 1);
        const std::string key = text.substr(pos + 1, kend - pos - 1);
        size_t v = text.find_first_not_of(" \n", kend + 1);
        if (v == std::string::npos || text[v] != ':') {
            pos = kend + 1;
            continue;
        }
        v = text.find_first_not_of(" \n", v + 1);
        std::string value;
        if (text[v] == '"') {
            const size_t vend = text.find('"', v + 1);
            value = text.substr(v + 1, vend - v - 1);
            pos = vend + 1;
        } else {
            const size_t vend = text.find_first_of(",}\n", v);
            value = text.substr(v, vend - v);
            pos = vend;
        }
        if (key == "parameter_set") cases.emplace_back();
        if (!cases.empty()) cases.back()[key] = value;
    }
    return cases;
}

struct GoldenKey {
    int set;
    Bytes seed, pk, sk;
};
struct GoldenSig {
    int set, key;
    size_t mlen;
    unsigned mtag;
    size_t ctxlen;
    unsigned ctxtag;
    Bytes sig;
};

void LoadGolden(std::vector<GoldenKey>& keys, std::vector<GoldenSig>& sigs)
{
    std::ifstream f(std::string(HALMIRET_TEST_DATA_DIR) + "/mldsa/noble_golden.txt");
    ASSERT_TRUE(f.good());
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream ss(line);
        std::string kind;
        ss >> kind;
        if (kind == "K") {
            GoldenKey k;
            int idx;
            std::string seed, pk, sk;
            ss >> k.set >> idx >> seed >> pk >> sk;
            k.seed = Hex(seed), k.pk = Hex(pk), k.sk = Hex(sk);
            keys.push_back(std::move(k));
        } else if (kind == "S") {
            GoldenSig s;
            std::string sig;
            ss >> s.set >> s.key >> s.mlen >> s.mtag >> s.ctxlen >> s.ctxtag >> sig;
            s.sig = Hex(sig);
            sigs.push_back(std::move(s));
        }
    }
}

// Runs each conformance test once per kernel table this CPU can run.
class MlDsaKernelTest : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        if (!mldsa::ForceKernels(GetParam())) GTEST_SKIP() << GetParam() << " kernels do not run on this CPU";
    }
    void TearDown() override { mldsa::ForceKernels(nullptr); }
};

template <typename S>
void CheckKeyGenCase(const Bytes& seed, const Bytes& pk, const Bytes& sk)
{
    const auto kp = KeyFromSeed<S>(seed);
    EXPECT_EQ(kp.pk, pk);
    EXPECT_EQ(kp.sk, sk);
    // The public-only road gives the same public key without a seed source.
    Bytes pub(S::PK, 0xee);
    S::PublicKeyFromSeed(pub.data(), seed.data());
    EXPECT_EQ(pub, pk);
    EXPECT_EQ(MlDsaSeedSourceRemaining(), 0u);
    // The key generation that also expands gives the same pair and the expansion of its key.
    KeyPairBytes<S> again;
    auto made = std::make_unique<typename S::Expanded>();
    {
        MlDsaSeedScope scope(seed.data(), seed.size());
        EXPECT_EQ(S::KeyPairExpanded(again.pk.data(), again.sk.data(), *made), 0);
    }
    EXPECT_EQ(again.pk, pk);
    EXPECT_EQ(again.sk, sk);
    EXPECT_EQ(std::memcmp(made.get(), ExpandKey<S>(pk).get(), sizeof(*made)), 0);
}

TEST_P(MlDsaKernelTest, AcvpKeyGenFromSeed)
{
    const auto cases = ReadJsonCases("keygen.json");
    ASSERT_EQ(cases.size(), 5u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("parameter_set") + " tcId " + c.at("tc_id"));
        const Bytes seed = Hex(c.at("seed_hex"));
        if (c.at("parameter_set") == "ML-DSA-44") {
            CheckKeyGenCase<Set44>(seed, Hex(c.at("pk_hex")), Hex(c.at("sk_hex")));
        } else {
            CheckKeyGenCase<Set87>(seed, Hex(c.at("pk_hex")), Hex(c.at("sk_hex")));
        }
    }
}

TEST_P(MlDsaKernelTest, AcvpSigVer)
{
    const auto cases = ReadJsonCases("sigver.json");
    ASSERT_EQ(cases.size(), 3u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("parameter_set") + " tcId " + c.at("tc_id"));
        const Bytes pk = Hex(c.at("pk_hex")), m = Hex(c.at("message_hex")), ctx = Hex(c.at("context_hex")),
                    sig = Hex(c.at("signature_hex"));
        const int expected = c.at("test_passed") == "true" ? 0 : -1;
        if (c.at("parameter_set") == "ML-DSA-44") {
            EXPECT_EQ(MlDsa44VerifyCtx(sig.data(), sig.size(), m.data(), m.size(), ctx.data(), ctx.size(), pk.data()),
                      expected);
            EXPECT_EQ(VerifyExpandedBytes<Set44>(*ExpandKey<Set44>(pk), sig, m, ctx), expected);
        } else {
            EXPECT_EQ(MlDsa87VerifyCtx(sig.data(), sig.size(), m.data(), m.size(), ctx.data(), ctx.size(), pk.data()),
                      expected);
            EXPECT_EQ(VerifyExpandedBytes<Set87>(*ExpandKey<Set87>(pk), sig, m, ctx), expected);
        }
    }
}

template <typename S>
void CheckGolden(const std::vector<GoldenKey>& keys, const std::vector<GoldenSig>& sigs)
{
    std::vector<KeyPairBytes<S>> kps;
    for (const auto& k : keys) {
        if (k.set != S::ID) continue;
        kps.push_back(KeyFromSeed<S>(k.seed));
        EXPECT_EQ(kps.back().pk, k.pk);
        EXPECT_EQ(kps.back().sk, k.sk);
    }
    ASSERT_EQ(kps.size(), 3u);
    // Each key is expanded once and then serves every signature and check of its cases in turn.
    std::vector<std::unique_ptr<typename S::Expanded>> expanded;
    for (const auto& kp : kps) expanded.push_back(ExpandKey<S>(kp.pk));
    int long_loops = 0;
    for (const auto& g : sigs) {
        if (g.set != S::ID) continue;
        SCOPED_TRACE("ML-DSA-" + std::to_string(S::ID) + " key " + std::to_string(g.key) + " mlen " +
                     std::to_string(g.mlen) + " ctxlen " + std::to_string(g.ctxlen));
        const auto& kp = kps.at(g.key);
        const Bytes m = Gen(g.mlen, g.mtag), ctx = Gen(g.ctxlen, g.ctxtag);
        EXPECT_EQ(SignBytes<S>(kp, m, ctx), g.sig);
        if (mldsa::LastSignAttempts() >= 5) ++long_loops;
        EXPECT_EQ(VerifyBytes<S>(kp, g.sig, m, ctx), 0);
        const auto& key = *expanded.at(g.key);
        EXPECT_EQ(SignExpandedBytes<S>(kp, key, m, ctx), g.sig);
        EXPECT_EQ(VerifyExpandedBytes<S>(key, g.sig, m, ctx), 0);
        if (g.ctxlen == 0) {
            Bytes sig(S::SIG);
            size_t siglen;
            EXPECT_EQ(S::SignNoCtx(sig.data(), &siglen, m.data(), m.size(), kp.sk.data()), 0);
            EXPECT_EQ(sig, g.sig);
            EXPECT_EQ(S::VerifyNoCtx(g.sig.data(), g.sig.size(), m.data(), m.size(), kp.pk.data()), 0);
        }
    }
    // The table was chosen to exercise the nonce stepping of the rejection loop, which one-attempt
    // signatures never reach.
    EXPECT_GE(long_loops, 4);
}

TEST_P(MlDsaKernelTest, NobleGoldenKeysAndSignatures)
{
    std::vector<GoldenKey> keys;
    std::vector<GoldenSig> sigs;
    LoadGolden(keys, sigs);
    ASSERT_EQ(sigs.size(), 40u);
    CheckGolden<Set44>(keys, sigs);
    CheckGolden<Set87>(keys, sigs);
}

INSTANTIATE_TEST_SUITE_P(Kernels, MlDsaKernelTest, ::testing::Values("portable", "avx2", "avx512"),
                         [](const auto& info) { return std::string(info.param); });

// --- Per parameter set --------------------------------------------------------------------------

template <typename S>
class MlDsaSetTest : public ::testing::Test
{
protected:
    static constexpr size_t CT = S::P::CTILDE_BYTES;
    static constexpr size_t Z_BYTES = mldsa::Sizes<typename S::P>::POLYZ_PACKED_BYTES;
    static constexpr size_t HINT_OFFSET = CT + S::P::L * Z_BYTES;
    static constexpr int OMEGA = S::P::OMEGA;
    static constexpr int K = S::P::K;

    KeyPairBytes<S> kp = KeyFromSeed<S>(Gen(32, 7));
    Bytes ctx = Gen(8, 1);
};

using Sets = ::testing::Types<Set44, Set87>;
TYPED_TEST_SUITE(MlDsaSetTest, Sets);

//! Everything one seed, message and context give on the table in use: the key pair, the
//! expanded public key, the signature and the verdicts on it, on a damaged copy and through the
//! expanded key.
template <typename S>
Bytes AllOutputs(const Bytes& seed, const Bytes& m, const Bytes& ctx, size_t damage_at)
{
    const auto kp = KeyFromSeed<S>(seed);
    const auto key = ExpandKey<S>(kp.pk);
    Bytes sig = SignBytes<S>(kp, m, ctx);
    Bytes out = kp.pk;
    out.insert(out.end(), kp.sk.begin(), kp.sk.end());
    const auto* raw = reinterpret_cast<const uint8_t*>(key.get());
    out.insert(out.end(), raw, raw + sizeof(*key));
    out.insert(out.end(), sig.begin(), sig.end());
    out.push_back(static_cast<uint8_t>(VerifyBytes<S>(kp, sig, m, ctx)));
    out.push_back(static_cast<uint8_t>(VerifyExpandedBytes<S>(*key, sig, m, ctx)));
    sig[damage_at % sig.size()] ^= 0x10;
    out.push_back(static_cast<uint8_t>(VerifyBytes<S>(kp, sig, m, ctx)));
    return out;
}

// Random seeds, messages and contexts through every table this CPU runs: the vector tables must
// give the portable table's bytes, or a key or signature would depend on the machine.
TYPED_TEST(MlDsaSetTest, EveryKernelTableGivesThePortableBytesOnRandomInputs)
{
    using S = TypeParam;
    std::mt19937 rng(0x6d6c6473);
    auto bytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    };
    int tables = 0;
    for (int round = 0; round < 12; ++round) {
        const Bytes seed = bytes(32), m = bytes(rng() % 300), ctx = bytes(rng() % 20);
        const size_t damage_at = rng();
        ASSERT_TRUE(mldsa::ForceKernels("portable"));
        const Bytes expected = AllOutputs<S>(seed, m, ctx, damage_at);
        EXPECT_EQ(expected[expected.size() - 3], 0);
        EXPECT_EQ(expected.back(), 0xFF);
        for (const char* name : {"avx2", "avx512"}) {
            if (!mldsa::ForceKernels(name)) continue;
            tables += round == 0;
            EXPECT_EQ(AllOutputs<S>(seed, m, ctx, damage_at), expected) << name << " round " << round;
        }
        mldsa::ForceKernels(nullptr);
    }
    if (tables == 0) GTEST_SKIP() << "only the portable kernels run on this CPU";
}

TYPED_TEST(MlDsaSetTest, DeterministicAndContextBound)
{
    using S = TypeParam;
    const Bytes m = Gen(100, 3);
    const Bytes sig = SignBytes<S>(this->kp, m, this->ctx);
    EXPECT_EQ(SignBytes<S>(this->kp, m, this->ctx), sig);
    EXPECT_EQ(VerifyBytes<S>(this->kp, sig, m, this->ctx), 0);
    EXPECT_EQ(VerifyBytes<S>(this->kp, sig, m, Bytes{}), -1);
    Bytes other = m;
    other[99] ^= 1;
    EXPECT_EQ(VerifyBytes<S>(this->kp, sig, other, this->ctx), -1);

    // 255 context bytes work; 256 fail both ways, and signing then writes nothing.
    const Bytes c255 = Gen(255, 4), c256 = Gen(256, 4);
    EXPECT_EQ(VerifyBytes<S>(this->kp, SignBytes<S>(this->kp, m, c255), m, c255), 0);
    Bytes untouched(S::SIG, 0xA5);
    size_t siglen = 12345;
    EXPECT_EQ(S::Sign(untouched.data(), &siglen, m.data(), m.size(), c256.data(), c256.size(), this->kp.sk.data()), -1);
    EXPECT_EQ(untouched, Bytes(S::SIG, 0xA5));
    EXPECT_EQ(siglen, 12345u);
    EXPECT_EQ(S::Verify(sig.data(), sig.size(), m.data(), m.size(), c256.data(), c256.size(), this->kp.pk.data()), -1);
}

TYPED_TEST(MlDsaSetTest, MalformedSignaturesAreRefused)
{
    using S = TypeParam;
    using T = MlDsaSetTest<S>;
    constexpr size_t H = T::HINT_OFFSET;
    constexpr int OMEGA = T::OMEGA, K = T::K;
    const Bytes m = Gen(32, 9);
    // A signature with hints in at least two polynomials and at least two in one of them, so that
    // every kind of damage below has something to act on.
    Bytes sig;
    Bytes msg = m;
    for (unsigned tag = 0;; ++tag) {
        msg = Gen(32, tag);
        sig = SignBytes<S>(this->kp, msg, this->ctx);
        int nonempty = 0, pairs = 0;
        unsigned prev = 0;
        for (int i = 0; i < K; ++i) {
            const unsigned cnt = sig[H + OMEGA + i];
            nonempty += cnt > prev;
            pairs += cnt >= prev + 2;
            prev = cnt;
        }
        if (nonempty >= 2 && pairs >= 1 && prev < static_cast<unsigned>(OMEGA)) break;
        ASSERT_LT(tag, 200u);
    }
    ASSERT_EQ(VerifyBytes<S>(this->kp, sig, msg, this->ctx), 0);

    std::vector<std::pair<std::string, Bytes>> bad;
    auto add = [&](const std::string& what, auto&& change) {
        Bytes b = sig;
        change(b);
        bad.emplace_back(what, std::move(b));
    };
    add("one byte short", [](Bytes& b) { b.pop_back(); });
    add("one byte long", [](Bytes& b) { b.push_back(0); });
    add("challenge bit flipped", [](Bytes& b) { b[0] ^= 0x01; });
    add("count above omega", [&](Bytes& b) { b[H + OMEGA + K - 1] = OMEGA + 1; });
    // Find the first polynomial with hints and one with at least two.
    int first = -1, pair_poly = -1;
    unsigned prev = 0;
    for (int i = 0; i < K; ++i) {
        const unsigned cnt = sig[H + OMEGA + i];
        if (cnt > prev && first < 0) first = i;
        if (cnt >= prev + 2 && pair_poly < 0) pair_poly = i;
        prev = cnt;
    }
    const unsigned total = prev;
    add("counts decreasing", [&](Bytes& b) {
        // Polynomial `first` ends at a count c > 0; give the next one a smaller count.
        const int next = first + 1 < K ? first + 1 : first;
        b[H + OMEGA + next] = static_cast<uint8_t>(b[H + OMEGA + first] - 1);
        if (next == first) b[H + OMEGA + first - 1] = static_cast<uint8_t>(b[H + OMEGA + first] + 1);
    });
    const unsigned pair_start = pair_poly == 0 ? 0 : sig[H + OMEGA + pair_poly - 1];
    add("position repeated", [&](Bytes& b) { b[H + pair_start + 1] = b[H + pair_start]; });
    add("positions unordered", [&](Bytes& b) { std::swap(b[H + pair_start], b[H + pair_start + 1]); });
    add("non-zero padding", [&](Bytes& b) { b[H + total] = 1; });
    add("non-zero last padding byte", [&](Bytes& b) { b[H + OMEGA - 1] = 0xFF; });
    // z coefficient 0 of polynomial 0 at exactly γ1 − β (stored as γ1 − z = β) and at −(γ1 − β).
    constexpr int32_t G1 = S::P::GAMMA1, B = S::P::BETA;
    constexpr int ZBITS = mldsa::Sizes<typename S::P>::Z_BITS;
    auto set_z0 = [&](Bytes& b, int32_t z) {
        const uint32_t stored = static_cast<uint32_t>(G1 - z);
        uint32_t word = b[T::CT] | b[T::CT + 1] << 8 | b[T::CT + 2] << 16;
        word = (word & ~((1u << ZBITS) - 1)) | stored;
        b[T::CT] = static_cast<uint8_t>(word), b[T::CT + 1] = static_cast<uint8_t>(word >> 8),
        b[T::CT + 2] = static_cast<uint8_t>(word >> 16);
    };
    add("z at gamma1 - beta", [&](Bytes& b) { set_z0(b, G1 - B); });
    add("z at -(gamma1 - beta)", [&](Bytes& b) { set_z0(b, -(G1 - B)); });
    add("z at gamma1", [&](Bytes& b) { set_z0(b, G1); });

    const auto key = ExpandKey<S>(this->kp.pk);
    for (const auto& [what, b] : bad) {
        SCOPED_TRACE(what);
        EXPECT_EQ(S::Verify(b.data(), b.size(), msg.data(), msg.size(), this->ctx.data(), this->ctx.size(),
                            this->kp.pk.data()),
                  -1);
        EXPECT_EQ(VerifyExpandedBytes<S>(*key, b, msg, this->ctx), -1);
    }
    // Swapped positions and stray padding leave the hint set itself unchanged, so only strict
    // decoding refuses them; the untouched signature still verifies.
    EXPECT_EQ(VerifyBytes<S>(this->kp, sig, msg, this->ctx), 0);
}

TYPED_TEST(MlDsaSetTest, ExpandedKeyServesManyMessagesAndStaysUnchanged)
{
    using S = TypeParam;
    const auto key = ExpandKey<S>(this->kp.pk);
    const auto before = std::make_unique<typename S::Expanded>(*key);
    for (unsigned tag = 0; tag < 24; ++tag) {
        SCOPED_TRACE(tag);
        const Bytes m = Gen(tag * 11, tag), ctx = Gen(tag % 3 == 0 ? 0 : tag, tag + 1);
        const Bytes sig = SignBytes<S>(this->kp, m, ctx);
        EXPECT_EQ(SignExpandedBytes<S>(this->kp, *key, m, ctx), sig);
        EXPECT_EQ(VerifyExpandedBytes<S>(*key, sig, m, ctx), 0);
        Bytes other = m;
        other.push_back(0);
        EXPECT_EQ(VerifyExpandedBytes<S>(*key, sig, other, ctx), -1);
    }
    // Use never writes to the key, which is what lets threads share it.
    EXPECT_EQ(std::memcmp(before.get(), key.get(), sizeof(*key)), 0);
}

TYPED_TEST(MlDsaSetTest, ExpandedFormsRefuseAnotherKeyAndLongContexts)
{
    using S = TypeParam;
    const Bytes m = Gen(40, 2);
    const auto other = KeyFromSeed<S>(Gen(32, 8));
    // Same ρ, another t1: the matrix would fit, but tr tells the keys apart.
    Bytes same_rho = this->kp.pk;
    same_rho.back() ^= 0x01;
    // A secret key whose stored ρ was damaged no longer belongs to its own public key.
    KeyPairBytes<S> damaged = this->kp;
    damaged.sk[0] ^= 0x80;
    struct Case {
        const char* what;
        const KeyPairBytes<S>& signer;
        Bytes pk;
        Bytes ctx;
    };
    const Case cases[] = {
        {"another pair's key", this->kp, other.pk, this->ctx},
        {"a key sharing only rho", this->kp, same_rho, this->ctx},
        {"a secret key with a damaged rho", damaged, this->kp.pk, this->ctx},
        {"a 256-byte context", this->kp, this->kp.pk, Gen(256, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto key = ExpandKey<S>(c.pk);
        Bytes untouched(S::SIG, 0xA5);
        size_t siglen = 12345;
        EXPECT_EQ(S::SignExpanded(untouched.data(), &siglen, m.data(), m.size(), c.ctx.data(), c.ctx.size(),
                                  c.signer.sk.data(), *key),
                  -1);
        EXPECT_EQ(untouched, Bytes(S::SIG, 0xA5));
        EXPECT_EQ(siglen, 12345u);
    }
    // Verification under the wrong expanded key, or with a context over 255 bytes, fails too.
    const Bytes sig = SignBytes<S>(this->kp, m, this->ctx);
    EXPECT_EQ(VerifyExpandedBytes<S>(*ExpandKey<S>(other.pk), sig, m, this->ctx), -1);
    EXPECT_EQ(VerifyExpandedBytes<S>(*ExpandKey<S>(same_rho), sig, m, this->ctx), -1);
    const auto key = ExpandKey<S>(this->kp.pk);
    EXPECT_EQ(VerifyExpandedBytes<S>(*key, sig, m, Gen(256, 4)), -1);
    EXPECT_EQ(VerifyExpandedBytes<S>(*key, sig, m, this->ctx), 0);
}

TYPED_TEST(MlDsaSetTest, SeedSourceRulesOfKeyGeneration)
{
    using S = TypeParam;
    Bytes pk(S::PK, 0xAA), sk(S::SK, 0xAA);
    const Bytes zeros_pk(S::PK, 0), zeros_sk(S::SK, 0);

    // No source: failure with both buffers wiped, never the key pair of ξ = 0.
    SetMlDsaSeedSource(nullptr, 0);
    EXPECT_EQ(S::KeyPair(pk.data(), sk.data()), -1);
    EXPECT_EQ(pk, zeros_pk);
    EXPECT_EQ(sk, zeros_sk);
    // The expanding form fails alike and leaves the expansion it was given alone.
    std::fill(pk.begin(), pk.end(), 0xAA);
    const auto key = ExpandKey<S>(this->kp.pk);
    const auto before = std::make_unique<typename S::Expanded>(*key);
    EXPECT_EQ(S::KeyPairExpanded(pk.data(), sk.data(), *key), -1);
    EXPECT_EQ(pk, zeros_pk);
    EXPECT_EQ(std::memcmp(before.get(), key.get(), sizeof(*key)), 0);

    // 31 bytes: the same, and the source is cleared afterwards.
    const Bytes seed = Gen(33, 77);
    std::fill(pk.begin(), pk.end(), 0xAA);
    SetMlDsaSeedSource(seed.data(), 31);
    EXPECT_EQ(S::KeyPair(pk.data(), sk.data()), -1);
    EXPECT_EQ(pk, zeros_pk);
    EXPECT_EQ(sk, zeros_sk);
    EXPECT_EQ(MlDsaSeedSourceRemaining(), 0u);

    // 33 bytes: the first 32 are ξ, and nothing is left behind for a later call.
    SetMlDsaSeedSource(seed.data(), 33);
    EXPECT_EQ(S::KeyPair(pk.data(), sk.data()), 0);
    EXPECT_EQ(MlDsaSeedSourceRemaining(), 0u);
    const auto expected = KeyFromSeed<S>(Bytes(seed.begin(), seed.begin() + 32));
    EXPECT_EQ(pk, expected.pk);
    EXPECT_EQ(sk, expected.sk);
    EXPECT_EQ(S::KeyPair(pk.data(), sk.data()), -1);

    // Signing never draws on a source: one left set changes neither the signature nor the source.
    const Bytes m = Gen(10, 1);
    const Bytes sig = SignBytes<S>(expected, m, {});
    SetMlDsaSeedSource(seed.data(), 33);
    EXPECT_EQ(SignBytes<S>(expected, m, {}), sig);
    EXPECT_EQ(MlDsaSeedSourceRemaining(), 33u);
    SetMlDsaSeedSource(nullptr, 0);
}

TEST(MlDsaSeedSourceTest, RandombytesTakesAllOrNothing)
{
    const Bytes seed = Gen(31, 5);
    SetMlDsaSeedSource(seed.data(), seed.size());
    uint8_t out[32];
    std::memset(out, 0xAA, sizeof(out));
    EXPECT_EQ(MlDsaRandombytes(out, 32), -1);
    EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0));
    EXPECT_EQ(MlDsaSeedSourceRemaining(), 31u);
    EXPECT_EQ(MlDsaRandombytes(out, 31), 0);
    EXPECT_EQ(Bytes(out, out + 31), seed);
    EXPECT_EQ(MlDsaSeedSourceRemaining(), 0u);
    EXPECT_EQ(MlDsaRandombytes(out, 1), -1);
    SetMlDsaSeedSource(nullptr, 0);

    // The scope clears the source however it is left.
    try {
        MlDsaSeedScope scope(seed.data(), seed.size());
        EXPECT_EQ(MlDsaSeedSourceRemaining(), 31u);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(MlDsaSeedSourceRemaining(), 0u);

    // Per thread: a source set here is invisible to another thread.
    SetMlDsaSeedSource(seed.data(), seed.size());
    size_t seen = 99;
    std::thread([&] { seen = MlDsaSeedSourceRemaining(); }).join();
    EXPECT_EQ(seen, 0u);
    SetMlDsaSeedSource(nullptr, 0);
}

TYPED_TEST(MlDsaSetTest, AttachedFormsStayInsideTheirBuffers)
{
    using S = TypeParam;
    const Bytes m = Gen(50, 2);
    const Bytes sig = SignBytes<S>(this->kp, m, this->ctx);

    // The message may already sit where the signature will be followed by it.
    Bytes sm(S::SIG + m.size());
    std::copy(m.begin(), m.end(), sm.begin());
    size_t smlen = 0;
    EXPECT_EQ(
        S::SignAttached(sm.data(), &smlen, sm.data(), m.size(), this->ctx.data(), this->ctx.size(), this->kp.sk.data()),
        0);
    EXPECT_EQ(smlen, S::SIG + m.size());
    EXPECT_EQ(Bytes(sm.begin(), sm.begin() + S::SIG), sig);
    EXPECT_EQ(Bytes(sm.begin() + S::SIG, sm.end()), m);

    // Opening with room for exactly the message, and with one byte too little.
    constexpr uint8_t CANARY = 0x5C;
    Bytes out(m.size() + 16, CANARY);
    size_t mlen = 99;
    EXPECT_EQ(
        S::Open(out.data(), &mlen, m.size(), sm.data(), smlen, this->ctx.data(), this->ctx.size(), this->kp.pk.data()),
        0);
    EXPECT_EQ(mlen, m.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + m.size()), m);
    std::fill(out.begin(), out.end(), CANARY);
    EXPECT_EQ(S::Open(out.data(), &mlen, m.size() - 1, sm.data(), smlen, this->ctx.data(), this->ctx.size(),
                      this->kp.pk.data()),
              -1);
    EXPECT_EQ(mlen, 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + m.size() - 1), Bytes(m.size() - 1, 0));
    EXPECT_EQ(Bytes(out.begin() + m.size() - 1, out.end()), Bytes(17, CANARY));

    // A damaged signed message, and one shorter than a signature.
    Bytes damaged = sm;
    damaged[S::SIG] ^= 1;
    EXPECT_EQ(S::Open(out.data(), &mlen, out.size(), damaged.data(), damaged.size(), this->ctx.data(), this->ctx.size(),
                      this->kp.pk.data()),
              -1);
    EXPECT_EQ(S::Open(out.data(), &mlen, out.size(), sm.data(), S::SIG - 1, this->ctx.data(), this->ctx.size(),
                      this->kp.pk.data()),
              -1);

    // The context-free forms are the empty-context ones.
    Bytes sm0(S::SIG + m.size());
    EXPECT_EQ(S::SignAttachedNoCtx(sm0.data(), &smlen, m.data(), m.size(), this->kp.sk.data()), 0);
    EXPECT_EQ(Bytes(sm0.begin(), sm0.begin() + S::SIG), SignBytes<S>(this->kp, m, {}));
    EXPECT_EQ(S::OpenNoCtx(out.data(), &mlen, out.size(), sm0.data(), smlen, this->kp.pk.data()), 0);
    EXPECT_EQ(mlen, m.size());
}

TEST(MlDsaCrossSetTest, SignatureOfOneSetThroughTheOther)
{
    const auto k44 = KeyFromSeed<Set44>(Gen(32, 1));
    const auto k87 = KeyFromSeed<Set87>(Gen(32, 1));
    const Bytes m = Gen(20, 1);
    Bytes s44 = SignBytes<Set44>(k44, m, {});
    Bytes s87 = SignBytes<Set87>(k87, m, {});
    EXPECT_EQ(MlDsa87VerifyCtx(s44.data(), s44.size(), m.data(), m.size(), nullptr, 0, k87.pk.data()), -1);
    // Padded to the 87 size it still fails, now on decoding or the challenge.
    s44.resize(MLDSA87_SIGNATURE_BYTES, 0);
    EXPECT_EQ(MlDsa87VerifyCtx(s44.data(), s44.size(), m.data(), m.size(), nullptr, 0, k87.pk.data()), -1);
    EXPECT_EQ(MlDsa44VerifyCtx(s87.data(), s87.size(), m.data(), m.size(), nullptr, 0, k44.pk.data()), -1);
}

TEST(MlDsaConcurrencyTest, EightThreadsGiveTheSequentialBytes)
{
    constexpr int THREADS = 8;
    auto work = [](int t, Bytes& out) {
        const auto k44 = KeyFromSeed<Set44>(Gen(32, 500 + t));
        const auto k87 = KeyFromSeed<Set87>(Gen(32, 600 + t));
        const Bytes m = Gen(64, t);
        out = k44.pk;
        for (const auto& part :
             {k44.sk, SignBytes<Set44>(k44, m, {}), k87.pk, k87.sk, SignBytes<Set87>(k87, m, Gen(3, t))})
            out.insert(out.end(), part.begin(), part.end());
    };
    std::vector<Bytes> sequential(THREADS), parallel(THREADS);
    for (int t = 0; t < THREADS; ++t) work(t, sequential[t]);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(work, t, std::ref(parallel[t]));
    for (auto& th : threads) th.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(parallel[t], sequential[t]) << "thread " << t;
}

TEST(MlDsaStackTest, LargestOperationsFitIn128KiBOfStack)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' instrumentation inflates every frame";
#endif
    // Key generation, signing and verification of ML-DSA-87 (the largest) on a thread whose whole
    // stack is 128 KiB: an overflow would crash the test.
    struct Job {
        int result = -2;
        static void* Run(void* arg)
        {
            auto* job = static_cast<Job*>(arg);
            Bytes pk(MLDSA87_PUBLICKEY_BYTES), sk(MLDSA87_SECRETKEY_BYTES), sig(MLDSA87_SIGNATURE_BYTES);
            const Bytes seed = Gen(32, 3), m = Gen(100, 4);
            SetMlDsaSeedSource(seed.data(), seed.size());
            size_t siglen;
            if (MlDsa87KeyPair(pk.data(), sk.data()) != 0 ||
                MlDsa87SignatureCtx(sig.data(), &siglen, m.data(), m.size(), nullptr, 0, sk.data()) != 0) {
                return nullptr;
            }
            job->result = MlDsa87VerifyCtx(sig.data(), siglen, m.data(), m.size(), nullptr, 0, pk.data());
            return nullptr;
        }
    } job;
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, &Job::Run, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.result, 0);
}

// Left to itself the module runs the widest table the CPU and the operating system support: a
// narrower one would still give the right bytes, so only this shows a dispatcher that falls back.
TEST(MlDsaKernelEdgeTest, TheWidestTableThisCpuRunsIsChosen)
{
    const CpuFeatures& cpu = GetCpuFeatures();
    const std::string expected = cpu.avx512 && mldsa::Avx512Kernels() ? "avx512"
                                 : cpu.avx2 && mldsa::Avx2Kernels()   ? "avx2"
                                                                      : "portable";
    ASSERT_TRUE(mldsa::ForceKernels(nullptr));
    EXPECT_EQ(mldsa::ActiveKernels(), expected);
    EXPECT_NE(mldsa::KernelsByName(expected.c_str()), nullptr);
    EXPECT_EQ(mldsa::KernelsByName("sse9"), nullptr);
    EXPECT_FALSE(mldsa::ForceKernels("sse9"));
    EXPECT_EQ(mldsa::ActiveKernels(), expected);
}

TEST(MlDsaKernelEdgeTest, VectorRejectionSamplersMatchScalarAtEveryLengthAndEnd)
{
#if defined(__x86_64__)
    if (!mldsa::KernelsByName("avx2")) GTEST_SKIP() << "no AVX2 on this CPU";
    const bool avx512 = mldsa::KernelsByName("avx512") != nullptr;
    // Buffers with many rejected candidates (top bits set; half-bytes of 15) and requests that end
    // mid-step, at the buffer's end and before it: the cases full-size polynomials rarely reach.
    Bytes buf = Gen(840 + 32, 11);
    for (size_t i = 0; i + 5 < buf.size(); i += 7) buf[i] = 0xFF, buf[i + 1] = 0xFF, buf[i + 3] = 0xF4, buf[i + 5] = 0x3F;
    using Sampler = unsigned (*)(int32_t*, unsigned, const uint8_t*, size_t);
    const struct {
        const char* name;
        Sampler scalar, vector;
        bool runs;
    } samplers[] = {
        {"uniform avx2", mldsa::RejUniform, mldsa::avx2::RejUniformIsa, true},
        {"eta2 avx2", mldsa::RejEta2, mldsa::avx2::RejEta2Isa, true},
        {"uniform avx512", mldsa::RejUniform, mldsa::avx512::RejUniformIsa, avx512},
        {"eta2 avx512", mldsa::RejEta2, mldsa::avx512::RejEta2Isa, avx512},
    };
    for (const auto& sampler : samplers) {
        if (!sampler.runs) continue;
        for (unsigned len : {1u, 7u, 8u, 9u, 100u, 255u, 256u}) {
            for (size_t buflen : {size_t{3}, size_t{24}, size_t{30}, size_t{47}, size_t{48}, size_t{136}, size_t{168},
                                  size_t{840}}) {
                for (size_t off : {size_t{0}, size_t{5}}) {
                    int32_t expected[mldsa::N] = {}, got[mldsa::N] = {};
                    const unsigned n1 = sampler.scalar(expected, len, buf.data() + off, buflen);
                    const unsigned n2 = sampler.vector(got, len, buf.data() + off, buflen);
                    ASSERT_EQ(n1, n2) << sampler.name << " " << len << " " << buflen;
                    EXPECT_TRUE(std::equal(expected, expected + n1, got)) << sampler.name << " " << len << " " << buflen;
                }
            }
        }
    }
#else
    GTEST_SKIP() << "x86-64 only";
#endif
}

// The matrix-and-hash kernel of every table against the portable one, for messages that end at,
// before and after a block edge, and for messages longer than the matrix's own permutations cover
// (the hash then finishes on a single state): public keys reach neither edge case.
TEST(MlDsaKernelEdgeTest, MatrixAndHashAgreeAtBlockEdgesAndPastTheMatrix)
{
    const mldsa::Kernels& port = mldsa::PORTABLE_KERNELS;
    const Bytes rho = Gen(32, 21), msg = Gen(136 * 40 + 1, 22);
    for (const char* name : {"avx2", "avx512"}) {
        const mldsa::Kernels* table = mldsa::KernelsByName(name);
        if (!table) continue;
        for (int n : {8, 16, 56}) {
            for (size_t msglen : {size_t{0}, size_t{1}, size_t{135}, size_t{136}, size_t{137}, size_t{1312},
                                  size_t{2592}, size_t{136 * 40}, size_t{136 * 40 + 1}}) {
                for (size_t hashlen : {size_t{1}, size_t{64}, size_t{136}}) {
                    SCOPED_TRACE(std::string(name) + " n " + std::to_string(n) + " msglen " + std::to_string(msglen) +
                                 " hashlen " + std::to_string(hashlen));
                    std::vector<mldsa::Poly> a1(n), a2(n);
                    std::vector<mldsa::Poly*> p1(n), p2(n);
                    std::vector<uint16_t> nonces(n);
                    for (int e = 0; e < n; ++e) {
                        p1[e] = &a1[e], p2[e] = &a2[e];
                        nonces[e] = static_cast<uint16_t>((e / 7) << 8 | e % 7);
                    }
                    Bytes h1(hashlen, 0xAA), h2(hashlen, 0x55);
                    port.uniform_shake256(p1.data(), n, rho.data(), nonces.data(), msg.data(), msglen, h1.data(),
                                          hashlen);
                    table->uniform_shake256(p2.data(), n, rho.data(), nonces.data(), msg.data(), msglen, h2.data(),
                                            hashlen);
                    EXPECT_EQ(h1, h2);
                    for (int e = 0; e < n; ++e)
                        ASSERT_TRUE(std::equal(a1[e].coeffs, a1[e].coeffs + mldsa::N, a2[e].coeffs)) << e;
                }
            }
        }
    }
}

// Every kernel of the AVX2 table against the portable one at the edges of its stated input bounds,
// which conformance vectors never reach: a lane overflow or a reduction one step short shows here.
TEST(MlDsaKernelEdgeTest, Avx2TableAgreesWithPortableAtItsBounds)
{
#if defined(__x86_64__)
    const mldsa::Kernels* avx2 = mldsa::Avx2Kernels();
    if (avx2 == nullptr || !__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this CPU";
    const mldsa::Kernels& port = mldsa::PORTABLE_KERNELS;
    using mldsa::N;
    using mldsa::Poly;
    constexpr int32_t Q = mldsa::Q;
    std::mt19937 rng(2024);
    auto uniform = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
    auto mod = [](int64_t x) { return ((x % Q) + Q) % Q; };
    auto congruent = [&](const Poly& x, const Poly& y) {
        for (int i = 0; i < N; ++i) {
            if (mod(x.coeffs[i]) != mod(y.coeffs[i])) return false;
        }
        return true;
    };
    auto below = [](const Poly& x, int64_t bound) {
        return std::all_of(std::begin(x.coeffs), std::end(x.coeffs),
                           [&](int32_t v) { return v > -bound && v < bound; });
    };
    // Coefficient patterns: the bound itself with either sign, alternating, random below it.
    auto fill = [&](Poly& p, int pattern, int32_t bound) {
        for (int i = 0; i < N; ++i) {
            const int32_t m = bound - 1;
            p.coeffs[i] = pattern == 0 ? m : pattern == 1 ? -m : pattern == 2 ? (i % 2 ? m : -m) : uniform(-m, m);
        }
    };

    for (int pattern = 0; pattern < 6; ++pattern) {
        SCOPED_TRACE(pattern);
        // Forward: |a| < 2^30 in, at most 8q more out.
        Poly a, b;
        fill(a, pattern, int32_t{1} << 30);
        b = a;
        port.ntt(a.coeffs);
        avx2->ntt(b.coeffs);
        EXPECT_TRUE(congruent(a, b));
        EXPECT_TRUE(below(b, (int64_t{1} << 30) + 8 * int64_t{Q}));
        // Inverse: |a| < q in and out.
        fill(a, pattern, Q);
        b = a;
        port.invntt(a.coeffs);
        avx2->invntt(b.coeffs);
        EXPECT_TRUE(congruent(a, b));
        EXPECT_TRUE(below(b, Q));
        // Dot products of one to seven terms with |a| < q and |b| < 2^27.
        for (int len = 1; len <= 7; ++len) {
            Poly x[7], y[7], w1, w2;
            for (int j = 0; j < len; ++j) {
                fill(x[j], pattern, Q);
                fill(y[j], (pattern + j) % 6, int32_t{1} << 27);
            }
            port.dot(w1.coeffs, x, y, len);
            avx2->dot(w2.coeffs, x, y, len);
            EXPECT_TRUE(congruent(w1, w2)) << len;
            EXPECT_TRUE(below(w2, Q)) << len;
        }
        // Challenge products are exact: τ = 60 terms, all of one sign or mixed, against the largest
        // t0, t1·2^13 and η inputs.
        mldsa::SparseChallenge c{};
        c.count = 60;
        for (int k = 0; k < c.count; ++k) {
            c.pos[k] = static_cast<uint8_t>(pattern < 4 ? k * 4 + pattern : uniform(0, N - 1));
            c.sign[k] = pattern == 0 ? 1 : pattern == 1 ? -1 : (uniform(0, 1) ? 1 : -1);
        }
        for (int32_t bound : {(1 << 12) + 1, (1023 << 13) + 1, 3}) {
            Poly r1, r2;
            fill(a, pattern, bound);
            port.mul_sparse(r1, c, a);
            avx2->mul_sparse(r2, c, a);
            EXPECT_TRUE(std::equal(r1.coeffs, r1.coeffs + N, r2.coeffs)) << bound;
            if (bound == 3) {
                port.mul_sparse_eta(r2, c, a);
                EXPECT_TRUE(std::equal(r1.coeffs, r1.coeffs + N, r2.coeffs));
                avx2->mul_sparse_eta(r2, c, a);
                EXPECT_TRUE(std::equal(r1.coeffs, r1.coeffs + N, r2.coeffs));
            }
        }
    }
#else
    GTEST_SKIP() << "x86-64 only";
#endif
}

// --- Rounding, against the definitions of FIPS 204 ------------------------------------------------

template <int32_t GAMMA2>
void CheckRoundingExhaustively()
{
    constexpr int32_t M = (mldsa::Q - 1) / (2 * GAMMA2);
    for (int32_t a = 0; a < mldsa::Q; ++a) {
        // r0 = a mod± 2γ2, with the top step folded to 0.
        int32_t r0 = a % (2 * GAMMA2);
        if (r0 > GAMMA2) r0 -= 2 * GAMMA2;
        int32_t r1;
        if (a - r0 == mldsa::Q - 1) {
            r1 = 0;
            r0 -= 1;
        } else {
            r1 = (a - r0) / (2 * GAMMA2);
        }
        int32_t got0;
        const int32_t got1 = mldsa::Decompose<GAMMA2>(got0, a);
        if (got1 != r1 || got0 != r0) FAIL() << "Decompose(" << a << ")";
        const int32_t up = r0 > 0 ? (r1 + 1) % M : (r1 - 1 + M) % M;
        if (mldsa::UseHint<GAMMA2>(a, 1) != up || mldsa::UseHint<GAMMA2>(a, 0) != r1) FAIL() << "UseHint(" << a << ")";
    }
}

TEST(MlDsaRoundingTest, DecomposeAndUseHintOverEveryResidue)
{
    CheckRoundingExhaustively<(mldsa::Q - 1) / 88>();
    CheckRoundingExhaustively<(mldsa::Q - 1) / 32>();
    for (int32_t a : {0, 1, 4095, 4096, 4097, 8191, 8192, mldsa::Q - 1}) {
        int32_t a0;
        const int32_t a1 = mldsa::Power2Round(a0, a);
        EXPECT_EQ(a1 * 8192 + a0, a);
        EXPECT_TRUE(a0 > -4096 && a0 <= 4096) << a;
    }
}

} // namespace
