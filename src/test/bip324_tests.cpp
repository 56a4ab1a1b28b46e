/*
 * Checks the encrypted transport cipher in two ways: against fixed vectors read from a CSV file,
 * and by letting two ciphers talk to each other. CipherPair crosses two ephemeral keys into one
 * session, and SendV3 carries a framed packet from one end to the other, with an optional flipped
 * bit. Sender and receiver advance together, so packets on one pair must be decrypted in the order
 * they were encrypted. The suite setup has to run first, because key generation needs the curve
 * code and the default key derivation reads the selected chain.
 */
#include <bip324.h>

#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <test/util/data_file.h>
#include <test/util/ecc.h>
#include <util/chaintype.h>
#include <util/hex.h>
#include <util/random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

Bytes HexBytes(const std::string& hex)
{
    // Kept in a named variable because both pointers of the range below point into its buffer.
    const auto v = ParseHex(hex);
    return Bytes(reinterpret_cast<const std::byte*>(v.data()), reinterpret_cast<const std::byte*>(v.data()) + v.size());
}

std::string Hex(Span<const std::byte> b) { return HexStr(b); }

class BIP324Test : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Runs once before the first test of the suite. Regtest is the network whose message start
        // CipherPair picks up when it derives keys without naming one.
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
    }
};

TEST_F(BIP324Test, PacketEncodingVectors)
{
    // The published scenarios use the message start f9beb4d9.
    const BIP324Cipher::MessageStart vector_magic{0xf9, 0xbe, 0xb4, 0xd9};
    const auto rows = ReadTestDataCsv("bip324/packet_encoding_test_vectors.csv");
    const auto& h = rows.at(0);
    // Columns are found by their header name, so the order of columns in the file does not matter.
    const auto col = [&](const char* name) {
        const size_t i = std::find(h.begin(), h.end(), name) - h.begin();
        EXPECT_LT(i, h.size()) << name;
        return i;
    };
    // One header row and seven vectors. Without this check a shortened file would pass with fewer
    // rows tested.
    ASSERT_EQ(rows.size(), 8u);
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE("row " + std::to_string(i) + " idx " + r[col("in_idx")]);
        CKey key;
        key.SetSecret(ParseHex(r[col("in_priv_ours")]), true);
        ASSERT_TRUE(key.IsValid());
        const EllSwiftPubKey ours{HexBytes(r[col("in_ellswift_ours")])};
        const EllSwiftPubKey theirs{HexBytes(r[col("in_ellswift_theirs")])};
        const bool initiating = r[col("in_initiating")] == "1";

        // The vector supplies our ElligatorSwift encoding too. A key has many valid encodings, and
        // the session depends on the exact one sent.
        BIP324Cipher cipher{key, ours};
        cipher.DeriveSessionKeys(theirs, initiating, vector_magic);
        EXPECT_EQ(Hex(cipher.GetSessionID()), r[col("out_session_id")]);
        EXPECT_EQ(Hex(cipher.GetSendGarbageTerminator()), r[col("mid_send_garbage_terminator")]);
        EXPECT_EQ(Hex(cipher.GetReceiveGarbageTerminator()), r[col("mid_recv_garbage_terminator")]);

        // Earlier empty packets move both ciphers on, through rekeying for the large indexes.
        const int idx = std::stoi(r[col("in_idx")]);
        // An empty packet is all expansion, so this buffer fits it exactly and is overwritten on
        // each round. With an index of 2, two packets go by here and the third is the one
        // compared.
        Bytes dummy(BIP324Cipher::EXPANSION);
        for (int n = 0; n < idx; ++n) cipher.Encrypt({}, {}, false, dummy);

        const Bytes unit = HexBytes(r[col("in_contents")]);
        Bytes contents;
        // Long contents are stored as a unit and a repeat count: a 2-byte unit with a count of 3
        // gives 6 bytes.
        for (int n = 0; n < std::stoi(r[col("in_multiply")]); ++n) contents.insert(contents.end(), unit.begin(), unit.end());
        const Bytes aad = HexBytes(r[col("in_aad")]);
        Bytes out(contents.size() + BIP324Cipher::EXPANSION);
        cipher.Encrypt(contents, aad, r[col("in_ignore")] == "1", out);

        const std::string full = r[col("out_ciphertext")];
        // A row gives either the whole ciphertext or, when that column is empty, just its ending.
        if (!full.empty()) {
            EXPECT_EQ(Hex(out), full);
        } else {
            const std::string tail = r[col("out_ciphertext_endswith")];
            const std::string got = Hex(out);
            // Stops the test before the subtraction below could wrap around.
            ASSERT_GE(got.size(), tail.size());
            EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
        }
    }
}

/** Two ciphers that completed a key exchange with each other. */
struct CipherPair {
    // Members are initialised in declaration order, so keys and entropy must stay above the
    // ciphers built from them.
    CKey key_a{GenerateRandomKey()}, key_b{GenerateRandomKey()};
    std::array<std::byte, 32> ent_a{}, ent_b{};
    BIP324Cipher a{key_a, ent_a}, b{key_b, ent_b};
    CipherPair()
    {
        // The two flags must be opposite: they decide which derived keys send and which receive,
        // so equal flags would leave the ends unable to read each other.
        a.DeriveSessionKeys(b.GetOurPubKey(), /*initiator=*/true);
        b.DeriveSessionKeys(a.GetOurPubKey(), /*initiator=*/false);
    }
};

/** Sends one framed packet from `from` to `to`; returns whether it decrypted. */
bool SendV3(BIP324Cipher& from, BIP324Cipher& to, const Bytes& contents, std::byte header, bool& ignore, bool& more,
            Bytes* received = nullptr, size_t flip_bit = SIZE_MAX)
{
    Bytes packet(contents.size() + BIP324Cipher::V3_EXPANSION);
    from.EncryptV3(contents, {}, header, packet);
    // Bit 77, for example, is bit 5 of byte 9, so that byte is XORed with 0x20. The default
    // SIZE_MAX leaves the packet intact.
    if (flip_bit != SIZE_MAX) packet[flip_bit / 8] ^= std::byte(1 << (flip_bit % 8));
    const uint64_t len = to.DecryptLengthV3(std::span{packet}.first(BIP324Cipher::V3_LENGTH_LEN));
    // Returning here keeps a corrupted length from sizing the buffer below. The flags and the
    // received contents are then left untouched.
    if (len != contents.size()) return false;
    Bytes out(len);
    const bool ok = to.DecryptV3(std::span{packet}.subspan(BIP324Cipher::V3_LENGTH_LEN), {}, ignore, more, out);
    if (received) *received = out;
    return ok;
}

TEST_F(BIP324Test, PairAgreesInBothDirectionsAndForms)
{
    CipherPair p;
    EXPECT_EQ(Hex(p.a.GetSessionID()), Hex(p.b.GetSessionID()));
    EXPECT_EQ(Hex(p.a.GetSendGarbageTerminator()), Hex(p.b.GetReceiveGarbageTerminator()));
    EXPECT_EQ(Hex(p.b.GetSendGarbageTerminator()), Hex(p.a.GetReceiveGarbageTerminator()));
    EXPECT_NE(Hex(p.a.GetSendGarbageTerminator()), Hex(p.a.GetReceiveGarbageTerminator()));

    // The default derivation uses the selected network's message start.
    {
        // Same key and entropy as q.a, so the same public key goes in and the message start is the
        // one input that can alter the session ID.
        CipherPair q;
        BIP324Cipher c{q.key_a, q.ent_a};
        c.DeriveSessionKeys(q.b.GetOurPubKey(), true, Params().MessageStart());
        EXPECT_EQ(Hex(c.GetSessionID()), Hex(q.a.GetSessionID()));
        BIP324Cipher d{q.key_a, q.ent_a};
        d.DeriveSessionKeys(q.b.GetOurPubKey(), true, {0xf9, 0xbe, 0xb4, 0xd9});
        EXPECT_NE(Hex(d.GetSessionID()), Hex(q.a.GetSessionID()));
    }

    // Far past the rekey interval, alternating forms and directions, with associated data on
    // some handshake packets: every packet decrypts to what was sent.
    FastRandomContext rng{/*deterministic=*/true};
    // In these 677 rounds b sends 225 packets and a sends 452, so both directions pass 224.
    for (int n = 0; n < 3 * 224 + 5; ++n) {
        BIP324Cipher& from = (n % 3 == 2) ? p.b : p.a;
        BIP324Cipher& to = (&from == &p.a) ? p.b : p.a;
        // Lengths run from 0 to 299, so empty contents can occur as well.
        Bytes contents(rng.randrange(300));
        rng.FillBytes(contents);
        if (n % 2) {
            Bytes aad(n % 5);
            rng.FillBytes(aad);
            const bool decoy = n % 7 == 0;
            Bytes packet(contents.size() + BIP324Cipher::EXPANSION);
            from.Encrypt(contents, aad, decoy, packet);
            ASSERT_EQ(to.DecryptLength(std::span{packet}.first(3)), contents.size());
            Bytes out(contents.size());
            // Starts as the opposite of the expected value, so a Decrypt that left it unwritten
            // would be caught.
            bool ignore{!decoy};
            ASSERT_TRUE(to.Decrypt(std::span{packet}.subspan(3), aad, ignore, out)) << n;
            EXPECT_EQ(out, contents);
            EXPECT_EQ(ignore, decoy);
        } else {
            bool ignore{true}, more{true};
            Bytes out;
            ASSERT_TRUE(SendV3(from, to, contents, BIP324Cipher::FrameHeader(false, n % 4 == 0), ignore, more, &out)) << n;
            EXPECT_EQ(out, contents);
            EXPECT_FALSE(ignore);
            EXPECT_EQ(more, n % 4 == 0);
        }
    }
}

TEST_F(BIP324Test, PacketSizesAndHeaderBits)
{
    CipherPair p;
    Bytes one(1 + BIP324Cipher::EXPANSION);
    p.a.Encrypt(Bytes(1), {}, false, one);
    // One content byte plus 20 bytes of expansion, the first 3 of which are the length.
    EXPECT_EQ(one.size(), 21u);
    bool ignore{false}, more{false};
    Bytes out(1);
    EXPECT_EQ(p.b.DecryptLength(std::span{one}.first(3)), 1u);
    EXPECT_TRUE(p.b.Decrypt(std::span{one}.subspan(3), {}, ignore, out));

    Bytes empty_frame(BIP324Cipher::V3_EXPANSION);
    p.a.EncryptV3Frame({}, {}, false, false, empty_frame);
    // Of the 25 bytes, 8 are the length and 17 follow it even when there are no contents.
    EXPECT_EQ(empty_frame.size(), 25u);
    EXPECT_EQ(p.b.DecryptLengthV3(std::span{empty_frame}.first(8)), 0u);
    EXPECT_TRUE(p.b.DecryptV3(std::span{empty_frame}.subspan(8), {}, ignore, more, {}));

    // A reserved bit authenticates but is refused; both flags read back.
    EXPECT_FALSE(SendV3(p.a, p.b, Bytes(5), std::byte{0x01}, ignore, more));
    // The same reserved bit next to a flag bit. Both refused packets still use up their turn on
    // each side, which is why the next one decrypts.
    EXPECT_FALSE(SendV3(p.a, p.b, Bytes(5), std::byte{0x41}, ignore, more));
    EXPECT_TRUE(SendV3(p.a, p.b, Bytes(5), std::byte{0xC0}, ignore, more));
    EXPECT_TRUE(ignore);
    EXPECT_TRUE(more);

    // The 8-byte length holds values beyond 24 bits.
    Bytes big(BIP324Cipher::MAX_AEAD_FRAME);
    Bytes big_packet(big.size() + BIP324Cipher::V3_EXPANSION);
    // This overload takes the contents in two pieces. The encrypted length covers both, 7 bytes
    // plus the rest.
    p.a.EncryptV3(std::byte{0}, Bytes(7), std::span{big}.first(big.size() - 7), {}, big_packet);
    EXPECT_EQ(p.b.DecryptLengthV3(std::span{big_packet}.first(8)), BIP324Cipher::MAX_AEAD_FRAME);
}

TEST_F(BIP324Test, AnyFlippedBitFailsAuthentication)
{
    const Bytes contents{std::byte{1}, std::byte{2}, std::byte{3}};
    const size_t packet_bits = (contents.size() + BIP324Cipher::V3_EXPANSION) * 8;
    // Bits of the length field change the length; every other bit breaks the tag.
    for (size_t bit = BIP324Cipher::V3_LENGTH_LEN * 8; bit < packet_bits; ++bit) {
        // A fresh pair for each bit, so that an earlier failure cannot be the reason for this one.
        CipherPair p;
        bool ignore, more;
        EXPECT_FALSE(SendV3(p.a, p.b, contents, std::byte{0}, ignore, more, nullptr, bit)) << bit;
    }
    // Steps of 13 pick bits 0, 13, 26, 39 and 52, which fall in different bytes and at different
    // positions within them. SendV3 stops at the length comparison.
    for (size_t bit = 0; bit < BIP324Cipher::V3_LENGTH_LEN * 8; bit += 13) {
        CipherPair p;
        bool ignore, more;
        EXPECT_FALSE(SendV3(p.a, p.b, contents, std::byte{0}, ignore, more, nullptr, bit)) << bit;
    }
}

} // namespace
