/*
 * Exercises the two script shapes that carry ML-DSA keys, a single key and a k-of-n policy,
 * together with the kind objects that hold each parameter set's sizes and signing operations.
 * Scripts from the builders are fed to the matchers, and hand-written hex covers encodings the
 * builders would not produce. A match yields the numbers read from the script plus a pointer to
 * the kind object, which is null when that version and kind do not exist. The later tests use the
 * kind objects directly, from seed to key pair to signature to verification.
 */
#include <script/mldsa_spend.h>
#include <script/modernsig.h>

#include <mldsa/mldsa.h>
#include <util/check.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// All 32 bytes are equal, so H(1) sorts before H(2) whichever end a comparison starts from. The
// ordering tests below depend on that.
uint256 H(unsigned char b)
{
    return uint256(Bytes(32, b));
}

// Turns raw hex into a script without going through the builders, so that malformed scripts and
// other encodings of the same values can be tried.
CScript FromHex(const std::string& hex)
{
    const auto b = ParseHex(hex);
    return CScript(b.begin(), b.end());
}

TEST(ModernScript, SingleKeyForm)
{
    const uint256 h = H(0x44);
    const CScript s87 = MlDsaKeyScript(h, 1, 2);
    // 36 bytes: one push length, the 32-byte hash, then one byte each for version, kind and the
    // closing opcode.
    ASSERT_EQ(s87.size(), 36u);
    // 0x20 pushes 32 bytes, 0x51 is OP_1 for version 1, 0x52 is OP_2 for kind 2, and 0xbb closes
    // the single-key form.
    EXPECT_EQ(HexStr(s87), "20" + HexStr(std::span<const unsigned char>{h.data(), 32}) + "5152bb");
    const auto m = MatchMlDsaKeyScript(s87);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->key_hash, h);
    EXPECT_EQ(m->version, 1);
    EXPECT_EQ(m->kind, 2);
    // Compares pointers, so the matcher has to hand out the same object as the lookup and not an
    // equal copy.
    EXPECT_EQ(m->kind_object, GetModernSigKind(1, 2));
    EXPECT_TRUE(IsModernSigScript(s87));

    // Unknown kind: the shape still matches, the kind does not exist.
    const CScript s3 = MlDsaKeyScript(h, 1, 3);
    ASSERT_TRUE(MatchMlDsaKeyScript(s3));
    EXPECT_EQ(MatchMlDsaKeyScript(s3)->kind_object, nullptr);
    EXPECT_TRUE(HasModernScriptShape(s3));
    EXPECT_FALSE(IsModernSigScript(s3));

    CScript trailing = s87;
    trailing.push_back(0x00);
    // 0x4c is OP_PUSHDATA1: the same hash pushed with a longer encoding. One key must have one
    // script form, so this variant is not matched.
    const CScript pushdata1 = FromHex("4c20" + HexStr(std::span<const unsigned char>{h.data(), 32}) + "5152bb");
    const CScript version0 = FromHex("20" + HexStr(std::span<const unsigned char>{h.data(), 32}) + "0052bb");
    // 0xbc is the opcode that ends the policy form; after a single key it makes neither shape.
    const CScript wrong_op = FromHex("20" + HexStr(std::span<const unsigned char>{h.data(), 32}) + "5152bc");
    for (const CScript& bad : {trailing, pushdata1, version0, wrong_op, CScript()}) {
        EXPECT_FALSE(MatchMlDsaKeyScript(bad)) << HexStr(bad);
        EXPECT_FALSE(HasModernScriptShape(bad)) << HexStr(bad);
    }
}

TEST(ModernScript, PolicyForm)
{
    std::vector<uint256> hashes;
    // The hashes go in from 12 down to 1, so the sorted result checked below has to come from the
    // builder.
    for (unsigned char i = 12; i >= 1; --i) hashes.push_back(H(i));
    const auto s12 = MlDsaPolicyScript(7, hashes.data(), 12, 1, 1);
    ASSERT_TRUE(s12);
    // 401 = 1 byte for k, 12 pushes of 33 bytes (396), and 4 bytes for n, version, kind and
    // opcode.
    EXPECT_EQ(s12->size(), 401u);
    const auto m = MatchMlDsaPolicyScript(*s12);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->k, 7);
    EXPECT_EQ(m->n, 12);
    EXPECT_TRUE(std::is_sorted(m->key_hashes.begin(), m->key_hashes.end()));
    EXPECT_EQ(m->kind_object, GetModernSigKind(1, 1));
    EXPECT_TRUE(IsModernSigScript(*s12));
    ASSERT_TRUE(std::holds_alternative<MlDsaPolicyMatch>(*MatchModernScript(*s12)));

    // Any order of the same hashes gives the same script; a duplicate gives none.
    std::vector<uint256> shuffled = hashes;
    std::rotate(shuffled.begin(), shuffled.begin() + 5, shuffled.end());
    EXPECT_EQ(MlDsaPolicyScript(7, shuffled.data(), 12, 1, 1), s12);
    shuffled[3] = shuffled[4];
    EXPECT_FALSE(MlDsaPolicyScript(7, shuffled.data(), 12, 1, 1));

    const auto one = MlDsaPolicyScript(1, hashes.data(), 1, 1, 2);
    ASSERT_TRUE(one);
    // The same sum with one hash: 1 + 33 + 4 = 38.
    EXPECT_EQ(one->size(), 38u);
    // The builder's bounds are 1 <= k <= n <= 12. Here k is 0, then k exceeds n, then n is 0, and
    // below n is 13; each gives an empty optional, not an assertion.
    EXPECT_FALSE(MlDsaPolicyScript(0, hashes.data(), 3, 1, 1));
    EXPECT_FALSE(MlDsaPolicyScript(4, hashes.data(), 3, 1, 1));
    EXPECT_FALSE(MlDsaPolicyScript(1, hashes.data(), 0, 1, 1));
    std::vector<uint256> thirteen = hashes;
    thirteen.push_back(H(99));
    EXPECT_FALSE(MlDsaPolicyScript(1, thirteen.data(), 13, 1, 1));

    auto hash_push = [](unsigned char b) { return "20" + HexStr(Bytes(32, b)); };
    // Writes k, the hash pushes in the order given, n, and then version 1, kind 1 and the policy
    // opcode. Nothing is sorted or checked, so policy("51", {2, 1}, "52") really yields descending
    // hashes.
    auto policy = [&](const std::string& k, std::vector<unsigned char> hs, const std::string& n) {
        std::string hex = k;
        for (unsigned char b : hs) hex += hash_push(b);
        return FromHex(hex + n + "5151bc");
    };
    struct Case {
        const char* name;
        CScript script;
        bool matches;
    } cases[] = {
        {"1-of-2", policy("51", {1, 2}, "52"), true},
        {"n says 3, two hashes", policy("51", {1, 2}, "53"), false},
        {"k = 3, n = 2", policy("53", {1, 2}, "52"), false},
        {"equal hashes", policy("51", {1, 1}, "52"), false},
        {"descending", policy("51", {2, 1}, "52"), false},
        {"k = 0", policy("00", {1, 2}, "52"), false},
        {"13 hashes", policy("51", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, "5d"), false},
        {"trailing byte", [&] { CScript s = policy("51", {1, 2}, "52"); s.push_back(0x00); return s; }(), false},
        {"truncated hash", FromHex("5120" + HexStr(Bytes(20, 1))), false},
    };
    // The matcher must enforce order, uniqueness and the k and n limits by itself, since a script
    // from the chain need not come from the builder.
    for (const auto& c : cases) EXPECT_EQ(MatchMlDsaPolicyScript(c.script).has_value(), c.matches) << c.name;
}

TEST(ModernSigKind, Objects)
{
    // The lookup takes version first, then kind. An unknown value in either place gives null.
    EXPECT_EQ(GetModernSigKind(2, 1), nullptr);
    EXPECT_EQ(GetModernSigKind(1, 3), nullptr);
    EXPECT_EQ(GetModernSigKind(0, 1), nullptr);
    const ModernSigKind* k44 = GetModernSigKind(1, 1);
    const ModernSigKind* k87 = GetModernSigKind(1, 2);
    ASSERT_TRUE(k44 && k87);
    EXPECT_EQ(k44->PubKeySize(), 1312u);
    EXPECT_EQ(k44->SignatureSize(), 2420u);
    // A witness item is a public key plus a signature: 1312 + 2420 = 3732 here, and 2592 + 4627 =
    // 7219 for the larger kind.
    EXPECT_EQ(k44->WitnessItemSize(), 3732u);
    EXPECT_EQ(k44->MaxWitnessItemSize(), 3732u);
    EXPECT_EQ(k44->SecretKeySize(), 2560u);
    EXPECT_EQ(k87->PubKeySize(), 2592u);
    EXPECT_EQ(k87->SignatureSize(), 4627u);
    EXPECT_EQ(k87->WitnessItemSize(), 7219u);
    EXPECT_EQ(k87->SecretKeySize(), 4896u);
    EXPECT_EQ(k87->MaxPolicyKeys(), 12u);
    EXPECT_EQ(k87->SeedSize(), 32u);
}

TEST(ModernSigKind, KeyGenSignVerifyThroughTheInterface)
{
    const Bytes msg(32, 0x77);
    for (const ModernSigKind* kind : {GetModernSigKind(1, 1), GetModernSigKind(1, 2)}) {
        Bytes pub;
        MlDsaSecretKeyBytes secret;
        ASSERT_TRUE(kind->KeyGenFromSeed(Bytes(32, 3), pub, secret));
        ASSERT_EQ(pub.size(), kind->PubKeySize());
        ASSERT_EQ(secret.size(), kind->SecretKeySize());
        Bytes pub_none;
        MlDsaSecretKeyBytes secret_none;
        // A seed one byte short is refused, and both outputs stay empty, so a caller can't pick up
        // half a key pair.
        EXPECT_FALSE(kind->KeyGenFromSeed(Bytes(31, 3), pub_none, secret_none));
        EXPECT_TRUE(pub_none.empty() && secret_none.empty());

        Bytes sig;
        ASSERT_TRUE(kind->Sign(secret, msg, sig));
        EXPECT_EQ(sig.size(), kind->SignatureSize());
        EXPECT_TRUE(kind->Verify(pub, sig, msg));
        uint256 key_hash;
        ASSERT_TRUE(kind->KeyHash(pub, key_hash));
        EXPECT_TRUE(kind->VerifySingle(key_hash, {pub, sig}, msg));
        // The policy check takes key and signature joined in one item, key first, while
        // VerifySingle above takes them as two separate items.
        Bytes item = pub;
        item.insert(item.end(), sig.begin(), sig.end());
        EXPECT_TRUE(kind->VerifyPolicy(1, &key_hash, 1, {item}, msg));
        uint256 untouched = H(1);
        // A key one byte short is refused and the output hash keeps its earlier value.
        EXPECT_FALSE(kind->KeyHash(Bytes(pub.begin(), pub.end() - 1), untouched));
        EXPECT_EQ(untouched, H(1));

        // A failed signing leaves no signature behind, not even the previous one.
        Bytes stale = sig;
        EXPECT_FALSE(kind->Sign(std::span{secret.data(), secret.size() - 1}, msg, stale));
        EXPECT_TRUE(stale.empty());
    }
    // The two kinds do not accept each other's keys.
    Bytes pub44;
    MlDsaSecretKeyBytes sk44;
    ASSERT_TRUE(GetModernSigKind(1, 1)->KeyGenFromSeed(Bytes(32, 4), pub44, sk44));
    uint256 h;
    // A 1312-byte key is offered to the kind that expects 2592 bytes.
    EXPECT_FALSE(GetModernSigKind(1, 2)->KeyHash(pub44, h));
}

TEST(ModernScript, BuilderAssertsOnBigNumbers)
{
    // While this guard lives, a failed assertion throws an exception the test can catch, so it
    // must stay in scope for both checks.
    AssertionsThrowForTesting guard;
    // Version and kind are written as small-number opcodes, which end at OP_16, so 17 can't be
    // encoded. Unlike a bad k or n, this counts as a caller's mistake and asserts.
    EXPECT_THROW(MlDsaKeyScript(H(1), 17, 1), NonFatalCheckError);
    const uint256 hs[1] = {H(1)};
    EXPECT_THROW(MlDsaPolicyScript(1, hs, 1, 1, 17), NonFatalCheckError);
}

TEST(ModernScript, SpendModuleBuildersUseVersionOne)
{
    // Descending on purpose: these builders have to accept unsorted hashes too.
    const uint256 hs[2] = {H(2), H(1)};
    const auto s44 = MlDsa44BuildPolicyScript(2, hs, 2);
    const auto s87 = MlDsa87BuildPolicyScript(2, hs, 2);
    ASSERT_TRUE(s44 && s87);
    EXPECT_EQ(MatchMlDsaPolicyScript(*s44)->kind_object, GetModernSigKind(1, 1));
    EXPECT_EQ(MatchMlDsaPolicyScript(*s87)->kind_object, GetModernSigKind(1, 2));
}

} // namespace
