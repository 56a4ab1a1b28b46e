// secp256k1 private keys and BIP 32: deterministic low-R signing, compact signatures and
// recovery, DER private keys and the lenient reader, BIP 340 signing vectors, the taproot tweak
// of Schnorr signing, the master key of this network's HMAC key, and derivation down the BIP 32
// vector chains from their master payloads (private and public).

#include <script/extpubkey.h>
#include <script/key.h>
#include <script/key_batch.h>
#include <script/pubkey.h>
#include <util/bip32.h>
#include <util/hex.h>

#include <test/util/data_file.h>
#include <test/util/ecc.h>

#include <gtest/gtest.h>

#include <secp256k1_schnorrsig.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Starts the curve code once for the suite, before any test creates a key.
class KeyTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { EnsureEccStarted(); }

    // A secret out of range gives an invalid key and no error here, so a test that passes such hex
    // has to check IsValid itself.
    static CKey KeyFromHex(const std::string& hex, bool compressed = true)
    {
        const Bytes b = ParseHex(hex);
        CKey k;
        k.SetSecret(b, compressed);
        return k;
    }
};

// Spreads the number over both ends of an otherwise zero hash: 300 gives 44 in byte 0 and 1 in
// byte 31. Values up to 65535 therefore give different hashes, and 0 gives the all-zero hash.
uint256 HashOf(int i)
{
    uint256 h;
    h.data()[0] = static_cast<unsigned char>(i);
    h.data()[31] = static_cast<unsigned char>(i >> 8);
    return h;
}

TEST_F(KeyTest, SecretRange)
{
    const Bytes zero(32, 0);
    // The order of the secp256k1 group. Valid secrets run from 1 to n - 1, so zero and n are the
    // nearest refused values on either side.
    const Bytes n = ParseHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    Bytes n_minus_1 = n;
    // n ends in 0x41, so changing the last byte to 0x40 subtracts one without a borrow.
    n_minus_1.back() = 0x40;
    EXPECT_FALSE(CKey::IsValidSecret(zero));
    EXPECT_FALSE(CKey::IsValidSecret(n));
    EXPECT_TRUE(CKey::IsValidSecret(n_minus_1));
    CKey k = KeyFromHex("0000000000000000000000000000000000000000000000000000000000000001", false);
    ASSERT_TRUE(k.IsValid());
    // The key held a valid uncompressed secret before. The refused call must make it invalid, not
    // keep the old secret, and must not take over the compression flag it was given.
    k.SetSecret(n, true);
    EXPECT_FALSE(k.IsValid());
    EXPECT_FALSE(k.IsCompressed()) << "a refused secret leaves the flag as it was";
    EXPECT_FALSE(CKey().IsValid());
}

TEST_F(KeyTest, GrindingSignaturesAreLowRDeterministicAndValid)
{
    // About half of all plain ECDSA signatures have an R with the top bit set, so a thousand
    // rounds would reveal a missing low-R search almost certainly.
    for (int i = 0; i < 1000; ++i) {
        CKey key;
        key.GenerateRandom(i % 2 == 0);
        const CPubKey pub = key.GetPubKey();
        const uint256 hash = HashOf(i);
        Bytes sig1, sig2;
        ASSERT_TRUE(key.Sign(hash, sig1));
        ASSERT_TRUE(key.Sign(hash, sig2));
        // Equal signatures for the same key and hash show that the nonce, including any retries
        // for a low R, is derived and not random.
        EXPECT_EQ(sig1, sig2);
        // 2 bytes of sequence header, then for R and S a 2-byte header and at most 32 bytes each:
        // 2 + 34 + 34 = 70.
        EXPECT_LE(sig1.size(), 70u);
        // R takes at most 32 bytes: no leading zero byte for a set top bit.
        EXPECT_LE(sig1[3], 0x20);
        // In DER, index 3 is the length of R and index 4 its first byte. A first byte of 0x80 or
        // more would mean a negative number and force a zero byte in front, making R 33 bytes
        // long.
        EXPECT_LT(sig1[4], 0x80);
        EXPECT_TRUE(pub.VerifySignature(hash, sig1));
        EXPECT_TRUE(CPubKey::IsLowSSignature(sig1));
    }
}

TEST_F(KeyTest, TestCaseNonceGivesAnotherValidSignature)
{
    const CKey key = KeyFromHex("12b004fff7f4b69ef8650e767f18f11ede158148b425660723b9f9a66e61f747");
    const uint256 hash = HashOf(7);
    Bytes a, b;
    ASSERT_TRUE(key.Sign(hash, a, false, 0));
    // Only the last argument differs from the call before, so a different signature shows that
    // this number changes the nonce. The result must still verify.
    ASSERT_TRUE(key.Sign(hash, b, false, 5));
    EXPECT_NE(a, b);
    EXPECT_TRUE(key.GetPubKey().VerifySignature(hash, b));
    // A default key has no secret, so both signing methods report failure through their return
    // value.
    EXPECT_FALSE(CKey().Sign(hash, a));
    EXPECT_FALSE(CKey().SignCompact(hash, a));
}

TEST_F(KeyTest, CompactSignatureHeadersAndRecovery)
{
    for (const bool compressed : {true, false}) {
        for (int i = 0; i < 50; ++i) {
            CKey key;
            key.GenerateRandom(compressed);
            const uint256 hash = HashOf(i);
            Bytes sig;
            ASSERT_TRUE(key.SignCompact(hash, sig));
            ASSERT_EQ(sig.size(), 65u);
            // The header byte is 27 plus a recovery id from 0 to 3, plus 4 for a compressed key.
            // That gives 27 to 30 or 31 to 34, followed by 32 bytes each of R and S.
            if (compressed) {
                EXPECT_GE(sig[0], 31);
                EXPECT_LE(sig[0], 34);
            } else {
                EXPECT_GE(sig[0], 27);
                EXPECT_LE(sig[0], 30);
            }
            CPubKey rec;
            ASSERT_TRUE(rec.RecoverCompact(hash, sig));
            // Recovery sees only the hash and the signature. The header also tells it which form
            // of the public key to return, so equality holds for both kinds of key.
            EXPECT_EQ(rec, key.GetPubKey());
        }
    }
}

TEST_F(KeyTest, VerifyPubKeyChecksCompression)
{
    CKey key;
    key.GenerateRandom(true);
    CPubKey pub = key.GetPubKey();
    EXPECT_TRUE(key.VerifyPubKey(pub));
    // The point stays the same and only its form changes, so the refusal that follows is about
    // compression alone.
    ASSERT_TRUE(pub.Uncompress());
    EXPECT_FALSE(key.VerifyPubKey(pub));
    CKey other;
    other.GenerateRandom(true);
    EXPECT_FALSE(key.VerifyPubKey(other.GetPubKey()));
    EXPECT_TRUE(CheckKeyEngineSanity());
}

TEST_F(KeyTest, DerPrivateKeyRoundTripAndLeniency)
{
    for (const bool compressed : {true, false}) {
        CKey key;
        key.GenerateRandom(compressed);
        const CPrivKey der = key.GetPrivKey();
        EXPECT_EQ(der.size(), compressed ? CKey::COMPRESSED_SIZE : CKey::SIZE);
        CKey back;
        // The expected public key goes in with the DER bytes, so a pair that does not belong
        // together is noticed at loading.
        ASSERT_TRUE(back.LoadPrivKey(der, key.GetPubKey()));
        EXPECT_EQ(back, key);
        // A key that does not match is refused unless the check is skipped.
        CKey other;
        other.GenerateRandom(compressed);
        EXPECT_FALSE(back.LoadPrivKey(der, other.GetPubKey()));
        // The third argument skips the comparison, so a wrong public key no longer matters and the
        // same bytes load.
        EXPECT_TRUE(back.LoadPrivKey(der, other.GetPubKey(), true));
    }
    const CKey one = KeyFromHex("0000000000000000000000000000000000000000000000000000000000000001");
    // Sequence, version, and a one-byte secret octet string: padded with leading zeros.
    const CPrivKey short_secret{0x30, 0x81, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0x01};
    CKey k;
    ASSERT_TRUE(k.LoadPrivKey(short_secret, one.GetPubKey()));
    EXPECT_EQ(k, one);
    // Most rows change one detail of short_secret above, whose length byte 6 counts exactly the
    // bytes after it. For example, 0x09 claims three bytes more than there are, and the octet
    // string length 0x02 claims two secret bytes where one is left.
    const struct {
        CPrivKey der;
        const char* what;
    } bad[] = {
        {{0x30, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0x01}, "short-form sequence length"},
        {{0x30, 0x81, 0x09, 0x02, 0x01, 0x01, 0x04, 0x01, 0x01}, "sequence longer than the input"},
        {{0x30, 0x83, 0x00, 0x00, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0x01}, "three length bytes"},
        {{0x30, 0x81, 0x06, 0x02, 0x01, 0x02, 0x04, 0x01, 0x01}, "wrong version"},
        {{0x30, 0x81, 0x06, 0x02, 0x01, 0x01, 0x04, 0x02, 0x01}, "secret running past the end"},
        {{0x30, 0x81, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0x00}, "zero secret"},
        {{0x30, 0x81}, "truncated"},
        {{}, "empty"},
    };
    for (const auto& b : bad) {
        CKey key;
        // The public key check is skipped on purpose, so each refusal has to come from reading the
        // bytes or from the range of the secret.
        EXPECT_FALSE(key.LoadPrivKey(b.der, one.GetPubKey(), true)) << b.what;
        EXPECT_FALSE(key.IsValid()) << b.what;
    }
}

TEST_F(KeyTest, PrivKeyFormAroundKnownPubKeyMatchesExport)
{
    for (const bool compressed : {true, false}) {
        CKey key;
        key.GenerateRandom(compressed);
        // PrivKeyForm receives a public key that is already known, while GetPrivKey takes only the
        // key itself. Both must yield identical bytes, since either form may be read back by
        // LoadPrivKey.
        EXPECT_EQ(PrivKeyForm(key, key.GetPubKey()), key.GetPrivKey()) << "compressed " << compressed;
    }
}

TEST_F(KeyTest, KeyPairBatchGivesEachKeysOwnPubKeyAndChecksTheSum)
{
    // Past the fold size, so that partial sums are folded more than once; both compressions.
    KeyPairBatch batch;
    EXPECT_TRUE(batch.Verify()) << "an empty batch has nothing wrong";
    for (int i = 0; i < 2100; ++i) {
        CKey key;
        // Two of three keys are compressed, so the batch meets both forms mixed together.
        key.GenerateRandom(i % 3 != 0);
        // The batch result is compared with the single-key path each time; the sum check that
        // follows is a separate safeguard over all pairs.
        ASSERT_EQ(batch.PubKeyOf(key), key.GetPubKey()) << "key " << i;
    }
    EXPECT_TRUE(batch.Verify());

    KeyPairBatch single;
    single.PubKeyOf(KeyFromHex("0000000000000000000000000000000000000000000000000000000000000002"));
    EXPECT_TRUE(single.Verify());

    // 1 and n - 1 sum to zero: the check can tell nothing apart and reports it.
    KeyPairBatch cancelling;
    cancelling.PubKeyOf(KeyFromHex("0000000000000000000000000000000000000000000000000000000000000001"));
    cancelling.PubKeyOf(KeyFromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140"));
    EXPECT_FALSE(cancelling.Verify());
}

TEST_F(KeyTest, Bip340SigningVectors)
{
    const auto rows = ReadTestDataCsv("bip340/test-vectors.csv");
    int signed_rows = 0;
    // Row 0 holds the column names, so the data starts at 1.
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // Columns as used here: 1 secret, 2 x-only public key, 3 auxiliary randomness, 4 message,
        // 5 signature, 6 expected result.
        const Bytes pub = ParseHex(r[2]), msg = ParseHex(r[4]), sig = ParseHex(r[5]);
        const bool expected = r[6] == "TRUE";
        // A uint256 holds exactly 32 bytes, so rows with messages of other lengths cannot be
        // passed and are left out of both checks.
        if (msg.size() == 32) {
            const XOnlyPubKey xpub(pub);
            EXPECT_EQ(xpub.VerifySchnorr(uint256(msg), sig), expected) << "row " << r[0];
        }
        // Rows without a secret are for verification only, which has already happened above.
        if (r[1].empty() || msg.size() != 32) continue;
        const CKey key = KeyFromHex(r[1]);
        ASSERT_TRUE(key.IsValid());
        EXPECT_EQ(HexStr(XOnlyPubKey(key.GetPubKey())), HexStr(pub));
        unsigned char out[64];
        // The null root signs with the key as it is, as the published signatures expect. With the
        // listed auxiliary bytes the result is fully determined and can be compared byte for byte.
        ASSERT_TRUE(key.SignSchnorrTweaked(uint256(msg), out, nullptr, uint256(ParseHex(r[3])))) << "row " << r[0];
        EXPECT_EQ(HexStr(out), HexStr(sig)) << "row " << r[0];
        ++signed_rows;
    }
    // Keeps the test from passing without signing anything, for example if the columns moved and
    // every row were skipped.
    EXPECT_GE(signed_rows, 4);
}

TEST_F(KeyTest, SchnorrTweakNullAndZeroRootDiffer)
{
    CKey key;
    key.GenerateRandom(true);
    const XOnlyPubKey internal(key.GetPubKey());
    // zero is default-constructed and therefore all zero bytes; its address is passed further down
    // to ask for a tweak without a script root.
    const uint256 hash = HashOf(3), aux = HashOf(4), zero;
    unsigned char sig[64];
    ASSERT_TRUE(key.SignSchnorrTweaked(hash, sig, nullptr, aux));
    EXPECT_TRUE(internal.VerifySchnorr(hash, sig));
    // A pointer to an all-zero root means the tweak of the key alone.
    ASSERT_TRUE(key.SignSchnorrTweaked(hash, sig, &zero, aux));
    // Null means different things in the two calls: CreateTapTweak(nullptr) tweaks with the key
    // alone, while a null root in SignSchnorrTweaked means no tweak at all. The matching argument
    // for signing is therefore a pointer to zero.
    const auto key_only = internal.CreateTapTweak(nullptr);
    ASSERT_TRUE(key_only);
    EXPECT_TRUE(key_only->first.VerifySchnorr(hash, sig));
    // The signature belongs to the tweaked output key and must not verify under the internal key,
    // or the tweak would have had no effect.
    EXPECT_FALSE(internal.VerifySchnorr(hash, sig));
    const uint256 root = HashOf(9);
    ASSERT_TRUE(key.SignSchnorrTweaked(hash, sig, &root, aux));
    const auto with_root = internal.CreateTapTweak(&root);
    ASSERT_TRUE(with_root);
    EXPECT_TRUE(with_root->first.VerifySchnorr(hash, sig));
    // Empty keys and key pairs make signing return false, in the tweaked and the untweaked path
    // alike.
    EXPECT_FALSE(KeyPair().SignSchnorr(hash, sig, aux));
    EXPECT_FALSE(KeyPair(CKey(), nullptr).IsValid());
    EXPECT_FALSE(CKey().SignSchnorrTweaked(hash, sig, nullptr, aux));
}

TEST_F(KeyTest, CopiesAreIndependent)
{
    CKey a;
    a.GenerateRandom(true);
    CKey b = a;
    EXPECT_EQ(a, b);
    // Both keys held the same secret until here. If the copy shared its storage, the new secret
    // would also show up in a and the next check would fail.
    b.GenerateRandom(true);
    EXPECT_NE(a, b);
    // Replacing the copy with an empty key must likewise leave the secret in a alone.
    b = CKey();
    EXPECT_FALSE(b.IsValid());
    EXPECT_TRUE(a.IsValid());
    const CKey c = GenerateRandomKey(false);
    EXPECT_TRUE(c.IsValid());
    EXPECT_FALSE(c.IsCompressed());
}

// HMAC-SHA512 keyed with "Vorlane seed" over the BIP 32 seeds, computed with Python's hmac.
const char* const MASTER_HMAC[] = {
    "42dbc8c92c185287c02cddee45e285c15ac33e98ea61bf593bf48b2b2f66f763cfa13f96b5feddf9a3bb58bad3f7494189d30f44e9ecddb755e19a9cd38c02d3",
    "8c7ec55653c394a77e7cc60d19e10d90a5ef3a10a68e348bf2887083b16d0812384704c00fe6101f5766815183c368efc14451c14d4e90cb97da0ceef03c0651",
    "3c977b56d13a8ebba31b1722ebd2668dab0958d03220c2da3c311aaa58ad96e21af62a6a55d1bbc1c7ccedca7532324468afeaf01e75fa87b54b2dfbf12f3659",
    "362b6848320e02863f92f38f699399a228e53b4bf0c0a138a1d97ca3f030baff7b6a95bd3e0dcbbd5d9fda6cb20291549072135ddcea122f8cba9c0a91e8c0e3",
};

// Gives the 74-byte payload without version bytes as hex, the form in which the vector file stores
// it. The overload below does the same for public keys.
std::string EncodeExt(const CExtKey& k)
{
    unsigned char code[CExtKey::ENCODED_SIZE];
    k.Encode(code);
    return HexStr(code);
}
std::string EncodeExt(const CExtPubKey& k)
{
    unsigned char code[CExtPubKey::ENCODED_SIZE];
    k.Encode(code);
    return HexStr(code);
}

TEST_F(KeyTest, MasterKeyFromSeed)
{
    const UniValue v = ReadTestDataJson("bip32/vectors.json");
    // MASTER_HMAC is matched to the vectors by position, so both need the same number of entries
    // in the same order.
    ASSERT_EQ(v["valid"].size(), std::size(MASTER_HMAC));
    for (size_t i = 0; i < std::size(MASTER_HMAC); ++i) {
        const auto seed = ParseHex<std::byte>(v["valid"][i]["seed_hex"].AsString());
        CExtKey master;
        master.SetMasterSeed(seed);
        const std::string h = MASTER_HMAC[i];
        // Payload order: depth, parent fingerprint and child number, all zero for a master, then
        // the chain code, a zero byte and the secret. The first 64 hex digits of the HMAC are the
        // secret and the rest the chain code, so the halves appear swapped here.
        EXPECT_EQ(EncodeExt(master), "00" "00000000" "00000000" + h.substr(64) + "00" + h.substr(0, 64));
    }
}

TEST_F(KeyTest, Bip32DerivationFromMasterPayloads)
{
    const UniValue v = ReadTestDataJson("bip32/vectors.json");
    for (const auto& vec : v["valid"].Values()) {
        const UniValue& chains = vec["chains"];
        ASSERT_EQ(chains[0]["path"].AsString(), "m");
        // Starts from the stored master payloads and not from the seeds, because SetMasterSeed
        // uses this network's own HMAC key and would lead to other masters than the vectors have.
        const Bytes prv0 = ParseHex(chains[0]["ext_prv_payload_hex"].AsString());
        const Bytes pub0 = ParseHex(chains[0]["ext_pub_payload_hex"].AsString());
        ASSERT_EQ(prv0.size(), CExtKey::ENCODED_SIZE);
        CExtKey master;
        master.Decode(prv0.data());
        ASSERT_TRUE(master.key.IsValid());
        CExtPubKey master_pub;
        master_pub.Decode(pub0.data());
        ASSERT_TRUE(master_pub.pubkey.IsValid());
        EXPECT_EQ(master.ToExtPubKey(), master_pub);
        for (const auto& step : chains.Values()) {
            const std::string path_text = step["path"].AsString();
            std::string p = path_text;
            // The vectors mark hardened steps with "H"; the path is handed to the parser with an
            // apostrophe instead.
            for (auto& ch : p) if (ch == 'H') ch = '\'';
            std::vector<uint32_t> path;
            ASSERT_TRUE(ParseHDKeypathString(p, path)) << path_text;
            // Each step starts again from the master and walks its complete path, so a wrong
            // result in one step does not carry over into the next.
            CExtKey k = master;
            CExtPubKey pk = master_pub;
            bool public_ok = true;
            for (const uint32_t child : path) {
                CExtKey next;
                ASSERT_TRUE(k.DeriveChild(next, child));
                k = next;
                // The top bit of the child number marks a hardened child, which cannot be derived
                // from a public key. Once one occurs, the public walk stops for good: in m/0H/1
                // the first child is 0x80000000, and the 1 after it is skipped as well, because pk
                // no longer matches k.
                if (public_ok && (child >> 31) == 0) {
                    CExtPubKey next_pub;
                    ASSERT_TRUE(pk.DeriveChild(next_pub, child));
                    pk = next_pub;
                } else {
                    public_ok = false;
                }
            }
            EXPECT_EQ(EncodeExt(k), step["ext_prv_payload_hex"].AsString()) << path_text;
            EXPECT_EQ(EncodeExt(k.ToExtPubKey()), step["ext_pub_payload_hex"].AsString()) << path_text;
            if (public_ok) {
                EXPECT_EQ(EncodeExt(pk), step["ext_pub_payload_hex"].AsString()) << path_text;
            }
            // The 78-byte form carries the version in front and reads back the same.
            CExtPubKey with_version = k.ToExtPubKey();
            // The version is set by hand at its first and last byte, so the comparison after
            // decoding shows that the version bytes are carried along at both ends.
            with_version.version[0] = 0x04;
            with_version.version[3] = 0x1e;
            unsigned char code78[CExtPubKey::ENCODED_WITH_VERSION_SIZE];
            with_version.EncodeWithVersion(code78);
            CExtPubKey back;
            back.DecodeWithVersion(code78);
            EXPECT_EQ(back, with_version);
            EXPECT_EQ(back.version[3], 0x1e);
        }
    }
}

TEST_F(KeyTest, InvalidExtendedPayloads)
{
    const UniValue v = ReadTestDataJson("bip32/vectors.json");
    int checked = 0;
    for (const auto& c : v["invalid"].Values()) {
        const std::string kind = c["version_kind"].AsString();
        const Bytes payload = ParseHex(c["payload_hex"].AsString());
        // Only payloads that are wrong in themselves can be tested here, because Decode sees
        // neither the version nor the checksum. Other sizes are skipped because Decode gets a bare
        // pointer and reads a fixed length.
        if (kind == "unknown" || payload.size() != CExtKey::ENCODED_SIZE) continue;
        if (c["reason"].AsString().find("checksum") != std::string::npos) continue;
        if (kind == "public") {
            CExtPubKey k;
            k.Decode(payload.data());
            // Decode returns nothing; a refused payload shows only in a key that is not valid.
            EXPECT_FALSE(k.pubkey.IsValid()) << c["reason"].AsString();
        } else {
            CExtKey k;
            k.Decode(payload.data());
            EXPECT_FALSE(k.key.IsValid()) << c["reason"].AsString();
        }
        ++checked;
    }
    // A lower bound, so that the skips above cannot silently leave the test with nothing to check.
    EXPECT_GE(checked, 12);
}

TEST_F(KeyTest, ExtendedKeyDepthLimit)
{
    CExtKey k;
    k.SetMasterSeed(std::as_bytes(std::span{"seed seed seed seed", 19}));
    ASSERT_TRUE(k.key.IsValid());
    // Depth is stored in one byte, so 255 is the last value. A child would wrap to 0 and look like
    // a master key, hence the refusal.
    k.nDepth = 255;
    CExtKey out;
    EXPECT_FALSE(k.DeriveChild(out, 0));
    CExtPubKey pk = k.ToExtPubKey();
    CExtPubKey pout;
    // The limit applies to public derivation too, although child 0 is not hardened and could
    // otherwise be derived.
    EXPECT_FALSE(pk.DeriveChild(pout, 0));
}

} // namespace
