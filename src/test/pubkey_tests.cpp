/*
 * Exercises ECDSA and x-only public keys against material from the test signer, the BIP 32 vector
 * and the BIP 340 table. The PubKeyTest suite starts from one secret key, one message hash and one
 * DER signature, then re-encodes or damages them and compares the verdicts. Accepted and refused
 * inputs sit side by side, so a check that gives one answer to everything fails. The x-only part
 * runs the tap tweak both ways: CreateTapTweak yields an output key with its parity, and
 * VerifyTapTweak has to confirm that pair and refuse altered ones.
 */
#include <script/pubkey.h>

#include <test/util/secp256k1_signer.h>
#include <test/util/source_paths.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Byte i is n * 31 + i modulo 256, so n = 3 gives 93 to 124 and n = 9 starts at 279 - 256 = 23. As
// 31 is odd, two different n differ in the first byte already, and so give different hashes.
uint256 HashOf(unsigned char n)
{
    uint256 h;
    for (int i = 0; i < 32; ++i) h.data()[i] = static_cast<unsigned char>(n * 31 + i);
    return h;
}

/** Splits a strict DER signature into R and S (content bytes). */
void SplitDer(const Bytes& der, Bytes& r, Bytes& s)
{
    // The layout is 0x30, total, 0x02, length of R, R, 0x02, length of S, S. With a 32-byte R the
    // length of S is at index 37 and S starts at 38. Nothing is bounds-checked, so the input must
    // be a whole signature with one-byte lengths.
    const size_t rlen = der[3];
    r.assign(der.begin() + 4, der.begin() + 4 + rlen);
    const size_t slen = der[5 + rlen];
    s.assign(der.begin() + 6 + rlen, der.begin() + 6 + rlen + slen);
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The members are initialised in the order they are declared: the public key is made from sk, and
// the signature from sk and hash. Moving either above its inputs would read unset values.
class PubKeyTest : public ::testing::Test
{
protected:
    const std::array<unsigned char, 32> sk = test_signer::SecretKey(7);
    const uint256 hash = HashOf(3);
    const CPubKey pubkey{test_signer::PubKey(sk)};
    const Bytes der = test_signer::SignDer(sk, hash.data());
};

TEST(PubKeyHeader, HeaderByteFixesLength)
{
    // An expected size of 0 stands for a refused key. The pairs cover unknown headers, known
    // headers with the other form's length, and a hybrid key one byte short.
    struct Case {
        unsigned char header;
        size_t given;
        unsigned int expected_size;
    } cases[] = {
        {0x02, 33, 33}, {0x03, 33, 33}, {0x04, 65, 65}, {0x06, 65, 65}, {0x07, 65, 65},
        {0x05, 33, 0},  {0x00, 33, 0},  {0x02, 65, 0},  {0x04, 33, 0},  {0x06, 64, 0},
    };
    for (const auto& c : cases) {
        // The 0x11 filler is not chosen to be a curve point: IsValid() is judged here by header
        // and length alone. Curve membership is tested through IsFullyValid().
        Bytes bytes(c.given, 0x11);
        bytes[0] = c.header;
        const CPubKey key(bytes);
        EXPECT_EQ(key.size(), c.expected_size) << int(c.header) << " " << c.given;
        EXPECT_EQ(key.IsValid(), c.expected_size != 0);
    }
    EXPECT_FALSE(CPubKey().IsValid());
    EXPECT_FALSE(CPubKey(Bytes{}).IsValid());
}

TEST_F(PubKeyTest, FullValidityAndUncompress)
{
    EXPECT_TRUE(pubkey.IsFullyValid());
    // An x of 32 bytes 0xff is larger than the field prime, so no curve point can have it, though
    // header and length are in order.
    Bytes not_on_curve(33, 0xff);
    not_on_curve[0] = 0x02;
    EXPECT_FALSE(CPubKey(not_on_curve).IsFullyValid());

    CPubKey full = pubkey;
    ASSERT_TRUE(full.Uncompress());
    EXPECT_EQ(full.size(), 65u);
    EXPECT_EQ(Bytes(full.begin(), full.end()), test_signer::PubKey(sk, false));
    EXPECT_TRUE(full.VerifySignature(hash, der));

    // A hybrid key: 0x06/0x07 by the parity of y, otherwise the uncompressed bytes.
    Bytes hybrid(full.begin(), full.end());
    // Byte 64 is the last byte of the big-endian y, so its lowest bit is the parity.
    hybrid[0] = (hybrid[64] & 1) ? 0x07 : 0x06;
    EXPECT_TRUE(CPubKey(hybrid).IsFullyValid());
    // Flipping the lowest bit turns 0x06 into 0x07 and back, so the header now contradicts the
    // unchanged y.
    hybrid[0] ^= 1;
    EXPECT_FALSE(CPubKey(hybrid).IsFullyValid());
}

TEST_F(PubKeyTest, LaxDerEncodings)
{
    Bytes r, s;
    SplitDer(der, r, s);
    // Both helpers write the length as a single byte. That is enough here, since the two integers
    // together stay well below 128 bytes.
    auto seq = [](const Bytes& body) { return Cat({{0x30, static_cast<unsigned char>(body.size())}, body}); };
    auto integer = [](const Bytes& v) { return Cat({{0x02, static_cast<unsigned char>(v.size())}, v}); };
    Bytes r_padded = Cat({{0x00}, r});
    Bytes r_big = Cat({{0x01}, Bytes(32, 0x00)}); // 33 significant bytes: beyond the group order

    // The two flags part structure from arithmetic: an R of 2^256 can be read, yet no signature
    // with it verifies. The rows with an R length of 0x84 also declare a sequence length of 0 and
    // still parse, so the declared sequence length is not held against the content. In those rows
    // four big-endian length bytes follow 0x84.
    struct Case {
        const char* name;
        Bytes sig;
        bool parses;
        bool verifies;
    } cases[] = {
        {"strict", der, true, true},
        {"trailing bytes after S", Cat({der, {0xde, 0xad}}), true, true},
        {"R with extra leading zero", seq(Cat({integer(r_padded), integer(s)})), true, true},
        {"R of 33 significant bytes", seq(Cat({integer(r_big), integer(s)})), true, false},
        {"sequence length 0x84 skipped",
         Cat({{0x30, 0x84, 0xff, 0xff, 0xff, 0xff}, integer(r), integer(s)}), true, true},
        {"R length 0x84 00 00 00 len",
         Cat({{0x30, 0x00, 0x02, 0x84, 0x00, 0x00, 0x00, static_cast<unsigned char>(r.size())}, r, integer(s)}),
         true, true},
        {"R length 0x84 with a non-zero first byte",
         Cat({{0x30, 0x00, 0x02, 0x84, 0x01, 0x00, 0x00, static_cast<unsigned char>(r.size())}, r, integer(s)}),
         false, false},
        {"no sequence tag", Cat({{0x31}, Bytes(der.begin() + 1, der.end())}), false, false},
        {"R running past the end", Bytes(der.begin(), der.begin() + 10), false, false},
        {"empty", Bytes{}, false, false},
    };
    for (const auto& c : cases) {
        secp256k1_ecdsa_signature parsed;
        EXPECT_EQ(ParseDerSignatureLax(&parsed, c.sig), c.parses) << c.name;
        EXPECT_EQ(pubkey.VerifySignature(hash, c.sig), c.verifies) << c.name;
    }
    // The same signature fails for another message, and an invalid key verifies nothing even with
    // a good signature.
    EXPECT_FALSE(pubkey.VerifySignature(HashOf(4), der));
    EXPECT_FALSE(CPubKey().VerifySignature(hash, der));
}

TEST_F(PubKeyTest, HighSVerifiesButIsNotLow)
{
    // In ECDSA (r, n - s) satisfies the same equation as (r, s), so verification takes both, and a
    // low-S rule has to be a separate check.
    const Bytes high = test_signer::HighSTwin(der);
    ASSERT_NE(high, der);
    EXPECT_TRUE(pubkey.VerifySignature(hash, high));
    EXPECT_TRUE(CPubKey::IsLowSSignature(der));
    EXPECT_FALSE(CPubKey::IsLowSSignature(high));
    // An unreadable signature counts as not low; the sequence here declares one byte and ends
    // before it.
    EXPECT_FALSE(CPubKey::IsLowSSignature(Bytes{0x30, 0x01}));
}

TEST_F(PubKeyTest, RecoverCompact)
{
    for (bool compressed : {true, false}) {
        const Bytes sig = test_signer::SignCompact(sk, hash.data(), compressed);
        // The first byte is 27 plus a recovery id from 0 to 3, plus 4 for a compressed key, which
        // puts compressed keys at 31 to 34.
        EXPECT_EQ(sig[0] >= 31, compressed);
        CPubKey recovered;
        ASSERT_TRUE(recovered.RecoverCompact(hash, sig));
        EXPECT_EQ(Bytes(recovered.begin(), recovered.end()), test_signer::PubKey(sk, compressed));
        CPubKey other;
        // Recovery succeeds for a wrong hash too and merely yields a different key. Success
        // therefore proves nothing until the key is compared with the expected one.
        ASSERT_TRUE(other.RecoverCompact(HashOf(9), sig));
        EXPECT_FALSE(other == recovered);
    }
    const Bytes sig = test_signer::SignCompact(sk, hash.data(), true);
    CPubKey k;
    EXPECT_FALSE(k.RecoverCompact(hash, Bytes(sig.begin(), sig.end() - 1)));
    Bytes zero_r = sig;
    // R fills bytes 1 to 32, behind the header byte. Zero lies outside the permitted range of 1 to
    // the group order minus 1.
    std::fill(zero_r.begin() + 1, zero_r.begin() + 33, 0);
    EXPECT_FALSE(k.RecoverCompact(hash, zero_r));
}

TEST(PubKeyDerive, Bip32PublicChild)
{
    // BIP 32 test vector 1: m/0H and its non-hardened child m/0H/1 (payload: depth, fingerprint,
    // child number, chain code at 9, key at 41).
    const auto parent = ParseHex("013442193e8000000047fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56");
    const auto child = ParseHex("025c1bd648000000012a7857631386ba23dacac34180dd1983734e444fdbf774041578e9b6adb37c1903501e454bf00751f24b1b489aa925215d66af2234e3891c3b21a52bedb3cd711c");
    const ChainCode cc(std::span<const unsigned char>{parent.data() + 9, 32});
    const CPubKey key(std::span<const unsigned char>{parent.data() + 41, 33});
    CPubKey out;
    ChainCode out_cc;
    // Index 1 is below 2^31, so it is not hardened, and the child follows from the public key and
    // chain code without a private key.
    ASSERT_TRUE(key.Derive(out, out_cc, 1, cc));
    EXPECT_EQ(HexStr(std::span<const unsigned char>{out.begin(), out.end()}), HexStr(std::span{child.data() + 41, 33}));
    EXPECT_EQ(HexStr(out_cc), HexStr(std::span{child.data() + 9, 32}));
    // The parent fingerprint of the child is the first four bytes of the parent's key id.
    EXPECT_EQ(HexStr(std::span{key.GetID().data(), 4}), HexStr(std::span{child.data() + 1, 4}));
}

TEST(XOnlyPubKey, Bip340Vectors)
{
    std::ifstream file(HALMIRET_TEST_DATA_DIR "/script/bip340_test_vectors.csv");
    ASSERT_TRUE(file.is_open());
    std::string line;
    // Drops the row of column titles.
    std::getline(file, line);
    int checked = 0;
    while (std::getline(file, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) f.push_back(cell);
        // Cells up to f[6] are read below. Seven is the minimum and not more, because std::getline
        // returns no last cell for a line that ends in a comma.
        ASSERT_GE(f.size(), 7u);
        const auto pk = ParseHex(f[2]);
        const auto msg = ParseHex(f[4]);
        const auto sig = ParseHex(f[5]);
        // Messages of other lengths are outside the 32-byte interface.
        if (msg.size() != 32) continue;
        const XOnlyPubKey key(pk);
        EXPECT_EQ(key.VerifySchnorr(uint256(msg), sig), f[6] == "TRUE") << "vector " << f[0];
        ++checked;
    }
    // Catches a shortened file or rows skipped by the length filter, which the checks inside the
    // loop could not notice.
    EXPECT_EQ(checked, 15);
}

TEST(XOnlyPubKey, TapTweakRoundTrip)
{
    const auto sk = test_signer::SecretKey(9);
    const XOnlyPubKey internal(test_signer::XOnly(sk));
    ASSERT_TRUE(internal.IsFullyValid());
    uint256 root = HashOf(1);
    const auto key_only = internal.CreateTapTweak(nullptr);
    const auto with_root = internal.CreateTapTweak(&root);
    const uint256 zero;
    const auto with_zero = internal.CreateTapTweak(&zero);
    // The results are dereferenced below, so an empty one has to end the test here.
    ASSERT_TRUE(key_only && with_root && with_zero);
    EXPECT_NE(key_only->first, with_root->first);
    // A zero root is hashed like any other; only null means "no scripts".
    EXPECT_NE(key_only->first, with_zero->first);

    const auto& [output, parity] = *with_root;
    EXPECT_TRUE(output.VerifyTapTweak(internal, root, parity));
    EXPECT_FALSE(output.VerifyTapTweak(internal, root, !parity));
    EXPECT_FALSE(output.VerifyTapTweak(internal, HashOf(2), parity));

    // Both parities occur over a handful of roots, and each is reported truthfully.
    bool seen[2] = {false, false};
    // The key and the 16 roots are fixed, so whether both parities turn up does not vary from run
    // to run.
    for (unsigned char i = 0; i < 16; ++i) {
        const uint256 r = HashOf(i);
        const auto t = internal.CreateTapTweak(&r);
        ASSERT_TRUE(t);
        EXPECT_TRUE(t->first.VerifyTapTweak(internal, r, t->second));
        seen[t->second] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1]);

    // An x that is on no curve point cannot be tweaked, and the result is empty.
    EXPECT_FALSE(XOnlyPubKey(Bytes(32, 0xff)).CreateTapTweak(nullptr));
}

TEST(XOnlyPubKey, FullKeysAndIds)
{
    const auto sk = test_signer::SecretKey(5);
    const XOnlyPubKey x(test_signer::XOnly(sk));
    const CPubKey even = x.EvenYFullKey();
    EXPECT_EQ(even[0], 0x02);
    EXPECT_TRUE(even.IsFullyValid());
    // An x-only key has lost the parity of y. A lookup by key id must therefore try the ids of
    // both full keys, prefix 0x02 first and 0x03 second.
    const auto [id_even, id_odd] = x.CandidateKeyIds();
    EXPECT_EQ(id_even, even.GetID());
    Bytes odd(even.begin(), even.end());
    odd[0] = 0x03;
    EXPECT_EQ(id_odd, CPubKey(odd).GetID());
}

} // namespace
