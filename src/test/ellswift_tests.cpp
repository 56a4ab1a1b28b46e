// ElligatorSwift: the published decode and inverse-map vectors, the ECDH columns of the v2
// transport vectors for both roles, field edge cases (zero, values of p and above, the
// u^3 + t^2 + 7 = 0 branch), and random keys whose encodings decode back and agree on a secret.

#include <crypto/ellswift.h>
#include <script/ellswift_pubkey.h>
#include <script/key.h>
#include <util/hex.h>
#include <util/random.h>

#include <test/util/data_file.h>
#include <test/util/ecc.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using ellswift::FE;

// Reads 32 bytes, most significant first. Values of p and above are accepted and reduced, which
// the wrap-around checks below rely on.
FE FeHex(const std::string& hex)
{
    const Bytes b = ParseHex(hex);
    EXPECT_EQ(b.size(), 32u);
    return FE::FromBytes(b.data());
}

// The output is the reduced value in lower case, so comparing strings compares field elements.
std::string Hex(const FE& fe)
{
    unsigned char out[32];
    fe.ToBytes(out);
    return HexStr(out);
}

// The 128 hex digits are u followed by t, 32 bytes each.
EllSwiftPubKey EllHex(const std::string& hex)
{
    const auto b = ParseHex<std::byte>(hex);
    return EllSwiftPubKey(b);
}

// Starts the elliptic curve support once for the suite. Tests that touch only field elements and
// the raw maps use plain TEST and do without it.
class EllSwiftTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { EnsureEccStarted(); }
};

TEST(EllSwiftField, ArithmeticIdentities)
{
    // A fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; ++i) {
        unsigned char b[32];
        for (auto& c : b) c = static_cast<unsigned char>(rng());
        const FE a = FE::FromBytes(b);
        for (auto& c : b) c = static_cast<unsigned char>(rng());
        const FE c = FE::FromBytes(b);
        EXPECT_EQ(Sub(Add(a, c), c), a);
        EXPECT_EQ(Add(a, Neg(a)), FE{});
        // Zero has no inverse.
        if (!a.IsZero()) {
            EXPECT_EQ(Mul(a, ellswift::Inv(a)), (FE{{1, 0, 0, 0}}));
        }
        // A square always has a root, but a and -a both square to it, so either answer is
        // accepted.
        const auto r = ellswift::Sqrt(Sqr(a));
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r == a || *r == Neg(a));
        // (a + c) * a = a^2 + c * a covers distribution and the order of factors in one
        // comparison.
        EXPECT_EQ(Mul(Add(a, c), a), Add(Sqr(a), Mul(c, a)));
    }
    // p and above wrap; 2^256 - 1 is p + 0x1000003d0.
    EXPECT_EQ(Hex(FeHex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f")), std::string(64, '0'));
    EXPECT_EQ(Hex(FeHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")),
              "00000000000000000000000000000000000000000000000000000001000003d0");
    // -1 is not a square modulo p (p = 3 mod 4).
    EXPECT_FALSE(ellswift::Sqrt(Neg(FE{{1, 0, 0, 0}})));
}

TEST_F(EllSwiftTest, DecodeVectors)
{
    const auto rows = ReadTestDataCsv("bip324/ellswift_decode_test_vectors.csv");
    ASSERT_GT(rows.size(), 70u);
    // Row 0 holds the column names. In the others, column 0 is the encoding, column 1 the expected
    // x and column 2 a remark that is printed on failure.
    for (size_t i = 1; i < rows.size(); ++i) {
        const EllSwiftPubKey ell = EllHex(rows[i][0]);
        const CPubKey pub = ell.Decode();
        ASSERT_TRUE(pub.IsFullyValid()) << rows[i][0];
        // The first byte of a compressed key is the parity prefix; the 32 bytes after it are x.
        EXPECT_EQ(HexStr(std::span{pub.begin() + 1, 32}), rows[i][1]) << rows[i][2];
        // The parity of y is that of t reduced mod p.
        EXPECT_EQ(pub[0] == 0x03, FeHex(rows[i][0].substr(64)).IsOdd());
    }
}

// For a given u and x there are up to eight values of t that map to x, one for each case number.
// The inverse must find the listed t for each case, or report that none exists.
TEST(EllSwiftMaps, InverseVectors)
{
    const auto rows = ReadTestDataCsv("bip324/xswiftec_inv_test_vectors.csv");
    ASSERT_GT(rows.size(), 30u);
    for (size_t i = 1; i < rows.size(); ++i) {
        const FE u = FeHex(rows[i][0]), x = FeHex(rows[i][1]);
        for (int c = 0; c < 8; ++c) {
            // Columns 2 to 9 hold cases 0 to 7, and an empty cell means the case has no solution.
            const std::string& expected = rows[i][2 + c];
            const auto t = ellswift::XSwiftECInv(x, u, c);
            if (expected.empty()) {
                EXPECT_FALSE(t) << "row " << i << " case " << c;
            } else {
                ASSERT_TRUE(t) << "row " << i << " case " << c;
                EXPECT_EQ(Hex(*t), expected) << "row " << i << " case " << c;
                // Mapping forward again shows that t really encodes x, independently of the listed
                // value.
                EXPECT_EQ(ellswift::XSwiftEC(u, *t), x);
            }
        }
    }
}

TEST_F(EllSwiftTest, TransportSharedSecrets)
{
    const auto rows = ReadTestDataCsv("bip324/packet_encoding_test_vectors.csv");
    const auto& h = rows[0];
    // Columns are found by name, so their order in the file does not matter. An unknown name
    // yields h.size(), which is what the assertion below catches.
    auto col = [&](const char* name) { return static_cast<size_t>(std::find(h.begin(), h.end(), name) - h.begin()); };
    ASSERT_LT(col("mid_shared_secret"), h.size());
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto& r = rows[i];
        CKey key;
        key.SetSecret(ParseHex(r[col("in_priv_ours")]), true);
        ASSERT_TRUE(key.IsValid());
        const EllSwiftPubKey ours = EllHex(r[col("in_ellswift_ours")]);
        const EllSwiftPubKey theirs = EllHex(r[col("in_ellswift_theirs")]);
        EXPECT_EQ(HexStr(std::span{ours.Decode().begin() + 1, 32}), r[col("mid_x_ours")]);
        EXPECT_EQ(HexStr(std::span{theirs.Decode().begin() + 1, 32}), r[col("mid_x_theirs")]);
        // Only x is compared. The parity of the decoded y comes from t, and the vectors need not
        // match it to the key's own parity.
        EXPECT_EQ(XOnlyPubKey(ours.Decode()), XOnlyPubKey(key.GetPubKey()));
        // The peer's encoding comes first, then our own. The flag says whether we initiated: the
        // hash takes the initiator's encoding first, so both sides must agree on the roles to get
        // the same secret.
        const ECDHSecret secret = key.ComputeBIP324ECDHSecret(theirs, ours, r[col("in_initiating")] == "1");
        EXPECT_EQ(HexStr(secret), r[col("mid_shared_secret")]) << "row " << i;
    }
}

// Any 64 bytes must decode to a valid public key, so a peer's encoding can never be rejected as
// malformed.
TEST_F(EllSwiftTest, DegenerateInputsNeverFail)
{
    // u = 0, t = 0, values at and above p, and a pair with u^3 + t^2 + 7 = 0: t^2 = -(u^3 + 7)
    // needs -(u^3+7) to be a square; search a small u for one.
    std::vector<Bytes> inputs = {Bytes(64, 0x00), Bytes(64, 0xff)};
    // Here u and t are both p, which reduces to zero although the bytes are not zero.
    Bytes p = ParseHex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f");
    Bytes pp = p;
    pp.insert(pp.end(), p.begin(), p.end());
    inputs.push_back(pp);
    for (uint64_t u = 1; u < 100; ++u) {
        const FE fu{{u, 0, 0, 0}};
        const auto t = ellswift::Sqrt(Neg(Add(Mul(Sqr(fu), fu), FE{{7, 0, 0, 0}})));
        // About half of all field elements have no square root, so the search moves on to the next
        // u.
        if (!t) continue;
        Bytes b(64);
        fu.ToBytes(b.data());
        t->ToBytes(b.data() + 32);
        inputs.push_back(b);
        break;
    }
    // Three fixed inputs plus the one from the search. This fails if no suitable u was found, so
    // that branch cannot drop out of the test unnoticed.
    ASSERT_EQ(inputs.size(), 4u);
    std::mt19937_64 rng(99);
    for (int i = 0; i < 500; ++i) {
        Bytes b(64);
        for (auto& c : b) c = static_cast<unsigned char>(rng());
        inputs.push_back(b);
    }
    CKey key;
    key.GenerateRandom(true);
    const Bytes ent(32, 1);
    const EllSwiftPubKey ours = key.EllSwiftCreate(std::as_bytes(std::span{ent}));
    for (const auto& in : inputs) {
        const EllSwiftPubKey ell(std::as_bytes(std::span{in}));
        EXPECT_TRUE(ell.Decode().IsFullyValid()) << HexStr(in);
        key.ComputeBIP324ECDHSecret(ell, ours, true); // asserts internally on failure
    }
}

TEST_F(EllSwiftTest, RandomKeysRoundTripAndAgree)
{
    for (int i = 0; i < 10000; ++i) {
        CKey a, b;
        a.GenerateRandom(true);
        b.GenerateRandom(true);
        unsigned char ent[32];
        FillRandomBytes(std::span<unsigned char>{ent});
        const EllSwiftPubKey ea = a.EllSwiftCreate(std::as_bytes(std::span{ent}));
        // One flipped bit gives the second key different entropy from the first.
        ent[0] ^= 1;
        const EllSwiftPubKey eb = b.EllSwiftCreate(std::as_bytes(std::span{ent}));
        // The whole key is compared here, parity included, because EllSwiftCreate must pick a t
        // whose parity matches the key's y.
        ASSERT_EQ(ea.Decode(), a.GetPubKey());
        ASSERT_EQ(eb.Decode(), b.GetPubKey());
        // Each side passes the other's encoding first and its own second, with opposite initiator
        // flags.
        ASSERT_EQ(a.ComputeBIP324ECDHSecret(eb, ea, true), b.ComputeBIP324ECDHSecret(ea, eb, false));
    }
}

// The encoding is a fixed function of key and entropy: the same entropy repeats it, and other
// entropy gives another encoding of the same key.
TEST_F(EllSwiftTest, CreateDependsOnEntropy)
{
    CKey k;
    k.GenerateRandom(true);
    const Bytes e1(32, 1), e2(32, 2);
    const auto a = k.EllSwiftCreate(std::as_bytes(std::span{e1}));
    EXPECT_EQ(a, k.EllSwiftCreate(std::as_bytes(std::span{e1})));
    EXPECT_NE(a, k.EllSwiftCreate(std::as_bytes(std::span{e2})));
}

} // namespace
