// gmock first: util/check.h defines an Assert macro that gmock's internals would pick up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <consensus/merkle.h>
#include <crypto/hash.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <test/util/genesis.h>
#include <test/util/source_paths.h>
#include <util/arith_uint256.h>
#include <util/hex.h>
#include <util/serialize.h>
#include <util/streams.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

// Bytes are kept in the order written. A wrong length is reported as a failure, and the copy is
// capped at the shorter of the two sizes, so the rest stays zero.
template <size_t N>
std::array<unsigned char, N> ArrayFromHex(std::string_view hex)
{
    const std::vector<unsigned char> bytes = ParseHex(hex);
    std::array<unsigned char, N> out{};
    EXPECT_EQ(bytes.size(), N) << hex;
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

// No byte reversal here, so the hex is the order in memory and on the wire, unlike the reversed
// text that GetHex gives.
uint256 BlobFromHex(std::string_view hex) { return uint256(ArrayFromHex<32>(hex)); }

std::vector<unsigned char> Encode(const CBlockHeader& header)
{
    DataStream ds;
    ds << header;
    return {UCharCast(ds.data()), UCharCast(ds.data()) + ds.size()};
}

// Also requires that the header uses up all the bytes, so a decoder that stops early fails in
// every test that calls this.
CBlockHeader DecodeHeader(std::span<const unsigned char> bytes)
{
    SpanReader reader{bytes};
    CBlockHeader header;
    reader >> header;
    EXPECT_TRUE(reader.empty());
    return header;
}

// A version-2 header with every field non-zero and distinct.
CBlockHeader BusyHeader()
{
    CBlockHeader h;
    h.header_v2 = true;
    // Bit 31 is clear, because the wire uses that bit to mark a version-2 header. The distinct
    // bytes make a swapped field or a wrong byte order visible.
    h.nVersion = 0x01020304;
    h.hashPrevBlock = BlobFromHex("101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f");
    h.hashMerkleRoot = BlobFromHex("303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f");
    h.nTime = 0x53545556;
    h.nBits = 0x5758595a;
    h.nNonce = 0x5b5c5d5e;
    h.nonce2 = 0x61626364;
    h.nonce3 = 0x65666768;
    h.extranonce = ArrayFromHex<16>("707172737475767778797a7b7c7d7e7f");
    h.time_offset = 0x81828384;
    h.txcount = 0x85868788;
    h.header_flags = 0x39; // profile 1, bits 3-5 set, time-offset bit clear
    h.xor_key_mask_clear_bits = 0x9a;
    h.xor_key = ArrayFromHex<16>("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    h.height = static_cast<int32_t>(0xb1b2b3b4);
    h.mm_rhs = BlobFromHex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf");
    return h;
}

} // namespace

// Declaration order is not wire order: every field must land at its own offset.
TEST(BlockHeaderTest, EveryFieldAtItsWireOffset)
{
    const CBlockHeader h = BusyHeader();
    const std::vector<unsigned char> bytes = Encode(h);
    // An ASSERT, because the subspans below would reach outside a shorter buffer.
    ASSERT_EQ(bytes.size(), BLOCK_HEADER_V2_SERIALIZED_SIZE);
    struct Field {
        const char* name;
        size_t offset;
        std::string hex;
    };
    // Integers are little-endian. The version 0x01020304 gains bit 31 on the wire and becomes
    // 0x81020304, hence 04030281. The time equals nTime here because the time-offset flag is
    // clear.
    const Field fields[] = {
        {"WireVersion", 0, "04030281"},
        {"hashPrevBlock", 4, "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"},
        {"hashMerkleRoot", 36, "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f"},
        {"WireTime", 68, "56555453"},
        {"nBits", 72, "5a595857"},
        {"nNonce", 76, "5e5d5c5b"},
        {"nonce2", 80, "64636261"},
        {"nonce3", 84, "68676665"},
        {"extranonce", 88, "707172737475767778797a7b7c7d7e7f"},
        {"time_offset", 104, "84838281"},
        {"txcount", 108, "88878685"},
        {"header_flags", 112, "39"},
        {"xor_key_mask_clear_bits", 113, "9a"},
        {"xor_key", 114, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
        {"height", 130, "b4b3b2b1"},
        {"mm_rhs", 134, "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"},
    };
    size_t covered = 0;
    for (const Field& f : fields) {
        const size_t len = f.hex.size() / 2;
        EXPECT_EQ(HexStr(std::span{bytes}.subspan(f.offset, len)), f.hex) << f.name;
        // The lengths add up to 166 bytes. Together with the offsets this shows that no byte of
        // the header is left out of the table.
        covered += len;
    }
    EXPECT_EQ(covered, BLOCK_HEADER_V2_SERIALIZED_SIZE);
    EXPECT_EQ(SerializeHeaderV2(h), bytes);
    EXPECT_EQ(DecodeHeader(bytes), h);
}

TEST(BlockHeaderTest, ClassicHeader)
{
    // The extension fields stay filled in memory, so the test shows that they are left out of the
    // classic form.
    CBlockHeader h = BusyHeader();
    h.header_v2 = false;
    const std::vector<unsigned char> bytes = Encode(h);
    ASSERT_EQ(bytes.size(), BLOCK_HEADER_CLASSIC_SERIALIZED_SIZE);
    // The same version as in the version-2 case, but without bit 31, so the last byte is 01 and
    // not 81.
    EXPECT_EQ(HexStr(std::span{bytes}.first(4)), "04030201");
    EXPECT_EQ(SerializeHeaderV2(h), bytes);
    // A classic header is hashed over its serialized bytes, and its identity is that same hash.
    EXPECT_EQ(h.GetHash(), Hash(bytes));
    EXPECT_EQ(GetBlockIdentity(h), h.GetHash());

    // Only the classic fields come back; the extension reads as zero.
    const CBlockHeader back = DecodeHeader(bytes);
    // Starts from a default header, so the fields not set below stand for what decoding must leave
    // at their defaults.
    CBlockHeader expected;
    expected.nVersion = h.nVersion;
    expected.hashPrevBlock = h.hashPrevBlock;
    expected.hashMerkleRoot = h.hashMerkleRoot;
    expected.nTime = h.nTime;
    expected.nBits = h.nBits;
    expected.nNonce = h.nNonce;
    EXPECT_EQ(back, expected);
}

// A version bit 31 in memory must not turn a classic header into a truncated version-2 one.
TEST(BlockHeaderTest, VersionBit31StaysOffTheClassicWire)
{
    CBlockHeader h;
    // Bit 31 plus the value 5. Writing drops the bit, so this header does not come back unchanged:
    // the version read is plain 5.
    h.nVersion = static_cast<int32_t>(0x80000005);
    const std::vector<unsigned char> bytes = Encode(h);
    ASSERT_EQ(bytes.size(), BLOCK_HEADER_CLASSIC_SERIALIZED_SIZE);
    EXPECT_EQ(h.WireVersion(), 5u);
    const CBlockHeader back = DecodeHeader(bytes);
    EXPECT_FALSE(back.header_v2);
    EXPECT_EQ(back.nVersion, 5);
}

TEST(BlockHeaderTest, WireTimeAndTimeOffset)
{
    CBlockHeader h = BusyHeader();
    h.nTime = 5;
    h.time_offset = 10;

    // Flag clear: time_offset is still written, nTime is written unchanged.
    h.header_flags = 0x00;
    // With the flag clear the offset plays no part in the wire time, although it is set to 10.
    EXPECT_EQ(h.WireTime(), 5u);
    std::vector<unsigned char> bytes = Encode(h);
    EXPECT_EQ(HexStr(std::span{bytes}.subspan(68, 4)), "05000000");
    EXPECT_EQ(HexStr(std::span{bytes}.subspan(104, 4)), "0a000000");
    EXPECT_EQ(DecodeHeader(bytes), h);

    // Flag set with an offset above the time: the wire time wraps, and reads back exactly.
    h.header_flags = HEADER_FLAG_TIME_OFFSET;
    // 5 minus 10 modulo 2^32 is 0xfffffffb. Reading adds the 10 back and wraps to 5, so nTime in
    // memory is the full time and not the wire value.
    EXPECT_EQ(h.WireTime(), 0xfffffffbu);
    bytes = Encode(h);
    EXPECT_EQ(HexStr(std::span{bytes}.subspan(68, 4)), "fbffffff");
    EXPECT_EQ(DecodeHeader(bytes), h);
    EXPECT_EQ(DecodeHeader(bytes).nTime, 5u);

    // Reading adds without an overflow check.
    h.nTime = 0xfffffff0;
    h.time_offset = 0xfffffff0;
    EXPECT_EQ(h.WireTime(), 0u);
    // The wire carries time 0 and offset 0xfffffff0, and their sum restores the original time.
    EXPECT_EQ(DecodeHeader(Encode(h)).nTime, 0xfffffff0u);
}

TEST(BlockHeaderTest, EveryTruncationFailsWithEndOfData)
{
    CBlockHeader classic = BusyHeader();
    classic.header_v2 = false;
    // Both forms are cut at every length below their full size. The telling case is a version-2
    // header cut after 80 bytes: it must fail and not pass as a classic header, since bit 31 of
    // its version announces the extension.
    for (const CBlockHeader& h : {BusyHeader(), classic}) {
        const std::vector<unsigned char> bytes = Encode(h);
        for (size_t len = 0; len < bytes.size(); ++len) {
            SpanReader reader{std::span{bytes}.first(len)};
            CBlockHeader out;
            try {
                reader >> out;
                // Reached when the read did not throw, which means a truncated header was
                // accepted.
                ADD_FAILURE() << "read " << len << " bytes";
            } catch (const std::ios_base::failure& e) {
                // Matches a substring because standard libraries may append their own text to the
                // message of ios_base::failure.
                EXPECT_THAT(e.what(), HasSubstr("SpanReader::read(): end of data"));
            }
        }
    }
}

namespace {

// One line of the vector file: the header to hash and the expected result as GetHex prints it.
struct Vector {
    CBlockHeader header;
    std::string hash;
};

// Reads one vector per line, with fields separated by white space in the order of the extraction
// below. That order differs from the wire order.
std::vector<Vector> ReadVectors()
{
    std::ifstream file(HALMIRET_TEST_DATA_DIR "/primitives/header_v2_hash_vectors.txt");
    EXPECT_TRUE(file.is_open());
    std::vector<Vector> out;
    std::string line;
    while (std::getline(file, line)) {
        // Blank lines and lines starting with # carry no vector.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        // 64-bit integers hold both negative numbers and the full unsigned 32-bit range.
        // Extracting straight into a uint8_t would read one character instead of a number.
        int64_t version, ntime, bits, nonce, nonce2, nonce3, flags, offset, clear, txcount, height;
        std::string extranonce, key, mm_rhs, prev, merkle, hash;
        in >> version >> ntime >> bits >> nonce >> nonce2 >> nonce3 >> extranonce >> flags >> offset >> clear >> key >>
            mm_rhs >> txcount >> height >> prev >> merkle >> hash;
        // A missing or malformed field sets the fail state, while reaching the end of the line
        // after the last field does not.
        EXPECT_FALSE(in.fail()) << line;
        Vector v;
        CBlockHeader& h = v.header;
        h.header_v2 = true;
        h.nVersion = static_cast<int32_t>(version);
        h.nTime = static_cast<uint32_t>(ntime);
        h.nBits = static_cast<uint32_t>(bits);
        h.nNonce = static_cast<uint32_t>(nonce);
        h.nonce2 = static_cast<uint32_t>(nonce2);
        h.nonce3 = static_cast<uint32_t>(nonce3);
        h.extranonce = ArrayFromHex<16>(extranonce);
        h.header_flags = static_cast<uint8_t>(flags);
        h.time_offset = static_cast<uint32_t>(offset);
        h.xor_key_mask_clear_bits = static_cast<uint8_t>(clear);
        h.xor_key = ArrayFromHex<16>(key);
        h.mm_rhs = BlobFromHex(mm_rhs);
        h.txcount = static_cast<uint32_t>(txcount);
        h.height = static_cast<int32_t>(height);
        h.hashPrevBlock = BlobFromHex(prev);
        h.hashMerkleRoot = BlobFromHex(merkle);
        v.hash = hash;
        // The vector is added even when a check above failed. Those checks record the failure, and
        // the hash comparison then still runs.
        out.push_back(v);
    }
    return out;
}

} // namespace

// Hashes from an independent implementation: every ASIC profile, clear-bit counts 0/1/7/8/9/255,
// zero and non-zero keys, the flag bits, extreme values.
TEST(BlockHeaderTest, GoldenHashes)
{
    const std::vector<Vector> vectors = ReadVectors();
    // Keeps a missing, empty or shortened file from passing because the loop had little to do.
    ASSERT_GE(vectors.size(), 50u);
    std::set<int> profiles, clears;
    for (const Vector& v : vectors) {
        EXPECT_EQ(v.header.GetHash().GetHex(), v.hash);
        // Hashing again after a trip through the wire form catches a field that is lost or altered
        // in serialization.
        EXPECT_EQ(DecodeHeader(Encode(v.header)).GetHash().GetHex(), v.hash);
        // The low two bits of the flags select the profile, so four distinct values cover them
        // all.
        profiles.insert(v.header.header_flags & 3);
        clears.insert(v.header.xor_key_mask_clear_bits);
    }
    EXPECT_EQ(profiles.size(), 4u);
    // Makes sure the file still contains the boundary counts: none, around a whole byte, and the
    // largest that fits in 8 bits.
    for (int c : {0, 1, 7, 8, 9, 255}) EXPECT_TRUE(clears.count(c)) << c;
}

TEST(BlockHeaderTest, GenesisHeaders)
{
    for (const test_genesis::GenesisFields& fields : test_genesis::GENESIS_FIELDS) {
        SCOPED_TRACE(std::string(fields.network));
        const CBlock block = test_genesis::GenesisBlock(fields);
        // One expected root serves all the networks, so their genesis blocks differ in header
        // fields and not in the transaction.
        EXPECT_EQ(block.hashMerkleRoot.GetHex(), test_genesis::GENESIS_MERKLE_ROOT);
        EXPECT_EQ(block.GetHash().GetHex(), fields.hash);
        EXPECT_EQ(GetBlockIdentity(block).GetHex(), fields.hash);
        // The Merkle root of a single transaction is that transaction's own hash.
        EXPECT_EQ(block.vtx[0]->GetHash().GetHex(), test_genesis::GENESIS_MERKLE_ROOT);
        EXPECT_EQ(test_genesis::GenesisOutputScript().size(), 35u);
        // Every network but main meets its own genesis target; main's would need years of hashing
        // and is exempted by identity elsewhere.
        arith_uint256 target;
        target.DecodeCompact(fields.bits);
        // An equality between two booleans, so it also demands that main does not meet its target.
        EXPECT_EQ(BlobToArithUint256(block.GetHash()) < target, fields.network != "main");
    }
}

namespace {

// Computes a tagged hash from the tag text, with a single SHA256 at the end and not the double
// one. The tests use it to recompute steps independently of the header code.
uint256 TaggedSha256(std::string_view tag, std::span<const unsigned char> data)
{
    HashWriter writer = MakeTaggedHashWriter(tag);
    writer.write(std::as_bytes(data));
    return writer.GetSHA256();
}

// Names the members of HeaderHashSteps so that they can be put in a set. HASH stands for the value
// the function returns.
enum Step { K, M, P, Q, H1, MM, A, B, HASH };

// Hashes the header before and after the change and returns the steps that differ. Comparing whole
// sets catches a step that changed unexpectedly as well as one that failed to change.
std::set<Step> ChangedSteps(const CBlockHeader& base, const std::function<void(CBlockHeader&)>& change)
{
    // The change is made on a copy, so one base serves many cases without their effects adding up.
    CBlockHeader other = base;
    change(other);
    HeaderHashSteps s1, s2;
    const uint256 h1 = ComputeHeaderV2Hash(base, &s1);
    const uint256 h2 = ComputeHeaderV2Hash(other, &s2);
    std::set<Step> changed;
    if (s1.K != s2.K) changed.insert(K);
    if (s1.M != s2.M) changed.insert(M);
    if (s1.P != s2.P) changed.insert(P);
    if (s1.Q != s2.Q) changed.insert(Q);
    if (s1.H1 != s2.H1) changed.insert(H1);
    if (s1.MM != s2.MM) changed.insert(MM);
    if (s1.A != s2.A) changed.insert(A);
    if (s1.B != s2.B) changed.insert(B);
    if (h1 != h2) changed.insert(HASH);
    return changed;
}

} // namespace

// The intermediate values of the hash, and which field reaches which of them.
TEST(BlockHeaderTest, HashStepsAndSensitivity)
{
    CBlockHeader base = BusyHeader();
    // The flag is needed for the case that moves time_offset and nTime together: with it clear,
    // the wire time would follow nTime and change.
    base.header_flags |= HEADER_FLAG_TIME_OFFSET;
    HeaderHashSteps s;
    const uint256 hash = ComputeHeaderV2Hash(base, &s);
    // Ties the step-recording function to the hash that the rest of the code asks for.
    EXPECT_EQ(hash, base.GetHash());
    // The tags, checked through the general tagged-hash writer rather than the cached midstates.
    EXPECT_EQ(s.K, TaggedSha256("Vorlane block hash PoW XOR key", base.xor_key));
    // P is the previous block hash with its 32 bytes in reverse, and Q hashes P under its own tag.
    uint256 reversed_prev;
    std::reverse_copy(base.hashPrevBlock.begin(), base.hashPrevBlock.end(), reversed_prev.begin());
    EXPECT_EQ(s.P, reversed_prev);
    EXPECT_EQ(s.Q, TaggedSha256("Vorlane prevblock header, hashed", s.P));
    // Builds 96 bytes: the 32 of H1, 32 zero bytes, then the 32 of mm_rhs. Leaving out the padding
    // would shift mm_rhs and give another hash.
    std::vector<unsigned char> mm_data(s.H1.begin(), s.H1.end());
    mm_data.resize(64, 0);
    mm_data.insert(mm_data.end(), base.mm_rhs.begin(), base.mm_rhs.end());
    EXPECT_EQ(s.MM, TaggedSha256("Merge-mining hook", mm_data));
    // The result is B XOR M in reversed byte order: byte 0 of B and M lands in byte 31 of the
    // hash.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(hash.data()[31 - i], s.B.data()[i] ^ s.M.data()[i]);

    using Changes = std::set<Step>;
    // What changes when a field enters at the very last step, as the nonces do.
    const Changes tail{B, HASH};
    struct Case {
        const char* what;
        std::function<void(CBlockHeader&)> change;
        Changes changed;
    };
    // The expected sets show where a field enters the chain. The extranonce first appears in A and
    // mm_rhs in MM, while the Merkle root, height, txcount and target enter at H1. The previous
    // hash enters earlier, at P. The key changes K and M, but the clear-bit count leaves K alone.
    const Case cases[] = {
        {"nNonce", [](CBlockHeader& h) { h.nNonce ^= 1; }, tail},
        {"nonce2", [](CBlockHeader& h) { h.nonce2 ^= 1; }, tail},
        {"nonce3", [](CBlockHeader& h) { h.nonce3 ^= 1; }, tail},
        {"time_offset with nTime, same wire time",
         [](CBlockHeader& h) {
             // Wire time is nTime minus time_offset, so adding 7 to both cancels out. B still
             // changes, so the offset also reaches the last step on its own.
             h.time_offset += 7;
             h.nTime += 7;
         },
         tail},
        {"nTime alone", [](CBlockHeader& h) { h.nTime += 7; }, Changes{H1, MM, A, B, HASH}},
        {"extranonce", [](CBlockHeader& h) { h.extranonce[15] ^= 1; }, Changes{A, B, HASH}},
        {"mm_rhs", [](CBlockHeader& h) { h.mm_rhs.data()[0] ^= 1; }, Changes{MM, A, B, HASH}},
        {"hashMerkleRoot", [](CBlockHeader& h) { h.hashMerkleRoot.data()[0] ^= 1; }, Changes{H1, MM, A, B, HASH}},
        {"height", [](CBlockHeader& h) { h.height ^= 1; }, Changes{H1, MM, A, B, HASH}},
        {"txcount", [](CBlockHeader& h) { h.txcount ^= 1; }, Changes{H1, MM, A, B, HASH}},
        {"nBits", [](CBlockHeader& h) { h.nBits ^= 1; }, Changes{H1, MM, A, B, HASH}},
        {"nVersion", [](CBlockHeader& h) { h.nVersion ^= 1; }, Changes{H1, MM, A, B, HASH}},
        {"flag bit 3", [](CBlockHeader& h) { h.header_flags ^= 8; }, Changes{H1, MM, A, B, HASH}},
        {"flag bit 4", [](CBlockHeader& h) { h.header_flags ^= 16; }, Changes{H1, MM, A, B, HASH}},
        {"flag bit 5", [](CBlockHeader& h) { h.header_flags ^= 32; }, Changes{H1, MM, A, B, HASH}},
        {"hashPrevBlock", [](CBlockHeader& h) { h.hashPrevBlock.data()[0] ^= 1; }, Changes{P, Q, H1, MM, A, B, HASH}},
        {"clear bits", [](CBlockHeader& h) { h.xor_key_mask_clear_bits = 0; }, Changes{M, H1, MM, A, B, HASH}},
        {"xor_key", [](CBlockHeader& h) { h.xor_key[0] ^= 1; }, Changes{K, M, H1, MM, A, B, HASH}},
    };
    for (const Case& c : cases) EXPECT_EQ(ChangedSteps(base, c.change), c.changed) << c.what;

    // The nonces enter only the final step in every profile.
    for (uint8_t profile = 0; profile < 4; ++profile) {
        CBlockHeader p = base;
        // Replaces the low two bits and keeps the others, including the time-offset flag set
        // above.
        p.header_flags = static_cast<uint8_t>((p.header_flags & ~3) | profile);
        EXPECT_EQ(ChangedSteps(p, [](CBlockHeader& h) { h.nNonce += 1; }), tail) << int(profile);
        EXPECT_EQ(ChangedSteps(p, [](CBlockHeader& h) { h.nonce3 += 1; }), tail) << int(profile);
    }
}

TEST(BlockHeaderTest, XorMask)
{
    CBlockHeader h = BusyHeader();
    // Returns the mask M for a given clear-bit count with the rest of the header unchanged, so the
    // results below can be compared byte by byte.
    const auto mask_for = [&](uint8_t clear) {
        CBlockHeader c = h;
        c.xor_key_mask_clear_bits = clear;
        HeaderHashSteps s;
        ComputeHeaderV2Hash(c, &s);
        return s.M;
    };
    const uint256 full = mask_for(0);
    EXPECT_EQ(full, TaggedSha256("Vorlane block hash PoW XOR mask", h.xor_key));

    // Clearing starts at byte 0, the byte that is XORed into the last byte of the hash. A count of
    // 8 removes exactly that one and leaves the other 31 as they were.
    const uint256 m8 = mask_for(8);
    EXPECT_EQ(m8.data()[0], 0);
    EXPECT_TRUE(std::equal(m8.begin() + 1, m8.end(), full.begin() + 1));

    const uint256 m9 = mask_for(9);
    // The ninth bit is the top bit of byte 1, hence the mask 0x7f: within a byte, clearing goes
    // from high to low.
    EXPECT_EQ(m9.data()[1], full.data()[1] & 0x7f);

    // 255 is 31 whole bytes plus 7 bits, so the lowest bit of byte 31 survives. An 8-bit count
    // cannot clear the whole 256-bit mask.
    const uint256 m255 = mask_for(255);
    EXPECT_TRUE(std::all_of(m255.begin(), m255.end() - 1, [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(m255.data()[31], full.data()[31] & 0x01);

    // No key, no mask, whatever the clear-bit count says: the hash is B reversed.
    h.xor_key.fill(0);
    for (uint8_t clear : {0, 9, 255}) {
        h.xor_key_mask_clear_bits = clear;
        HeaderHashSteps s;
        const uint256 hash = ComputeHeaderV2Hash(h, &s);
        EXPECT_TRUE(s.M.IsNull());
        // The reverse iterator walks B from its last byte, so byte 0 of the hash is compared with
        // byte 31 of B.
        EXPECT_TRUE(std::equal(hash.begin(), hash.end(), std::make_reverse_iterator(s.B.end())));
    }
}

TEST(BlockHeaderTest, IdentityPerWorkKind)
{
    CBlockHeader h = BusyHeader();
    // The kind sits in bits 8 and 9 of the version. Both are cleared first, because the base
    // version 0x01020304 already has them set; kind 1 then gives 0x01020104.
    const auto with_kind = [&](int kind) {
        CBlockHeader c = h;
        c.nVersion = (c.nVersion & ~0x300) | (kind << 8);
        return c;
    };
    // Takes its argument by value, so the caller's header keeps its values. The three fields
    // changed lie at offsets 108 and up, beyond the first 80 bytes.
    const auto bump_extension = [](CBlockHeader c) {
        c.txcount += 1;
        c.height += 1;
        c.mm_rhs.data()[5] ^= 1;
        return c;
    };

    const CBlockHeader blake2b = with_kind(0);
    // For kind 0 the identity is the header hash itself, which covers the extension too.
    EXPECT_EQ(GetBlockIdentity(blake2b), blake2b.GetHash());

    const CBlockHeader sha256d = with_kind(1);
    const std::vector<unsigned char> bytes = SerializeHeaderV2(sha256d);
    // Kind 1 hashes the first 80 bytes of the version-2 form, so bit 31 of the version is part of
    // the input.
    EXPECT_EQ(GetBlockIdentity(sha256d), Hash(std::span{bytes}.first(80)));
    // The documented hazard: txcount, height and the rest of the extension are outside the
    // sha256d identity, so a copy with other values shares it.
    EXPECT_EQ(GetBlockIdentity(bump_extension(sha256d)), GetBlockIdentity(sha256d));
    // The header hash still tells the two copies apart, so it cannot stand in for the identity
    // with this kind.
    EXPECT_NE(bump_extension(sha256d).GetHash(), sha256d.GetHash());

    for (int kind : {2, 3}) {
        const CBlockHeader c = with_kind(kind);
        // Kinds 2 and 3 hash all 166 bytes, so a change in the extension gives a new identity.
        EXPECT_EQ(GetBlockIdentity(c), Hash(SerializeHeaderV2(c)));
        EXPECT_NE(GetBlockIdentity(bump_extension(c)), GetBlockIdentity(c));
        CBlockHeader one_field = c;
        // A single field is changed as well, to show that one differing bit in txcount is enough.
        one_field.txcount ^= 1;
        EXPECT_NE(GetBlockIdentity(one_field), GetBlockIdentity(c));
    }
    // Bits above 9 do not select a kind.
    const CBlockHeader bit10 = with_kind(5);
    const std::vector<unsigned char> bit10_bytes = SerializeHeaderV2(bit10);
    EXPECT_EQ(GetBlockIdentity(bit10), Hash(std::span{bit10_bytes}.first(80)));
}

TEST(BlockTest, SerializationAndText)
{
    // Starts from the busy header, so the extension fields not overwritten below also take part in
    // the comparison after reading.
    CBlock block(BusyHeader());
    block.header_flags = HEADER_FLAG_TIME_OFFSET;
    block.time_offset = 100;
    block.nTime = 1000;
    block.nVersion = 1;
    CMutableTransaction coinbase = test_genesis::GenesisCoinbase();
    CMutableTransaction spend;
    spend.vin.emplace_back(coinbase.GetHash(), 0);
    // The witness makes the stream parameter matter: without it, a read or write that dropped
    // witnesses would go unnoticed.
    spend.vin[0].scriptWitness.stack = {{0x01}};
    spend.vout.emplace_back(1, CScript() << OP_TRUE);
    block.vtx = {MakeTransactionRef(coinbase), MakeTransactionRef(spend)};
    // Set by hand to match the two transactions, as filling vtx directly does not touch the
    // header.
    block.txcount = 2;
    block.m_merkle_valid = true;

    DataStream ds;
    {
        ParamsStream ps{ds, TX_WITH_WITNESS};
        ps << block;
    }
    // The 1 is the transaction count, which takes a single byte as a compact size for values below
    // 253.
    EXPECT_EQ(ds.size(), BLOCK_HEADER_V2_SERIALIZED_SIZE + 1 + CheckedSerializeSize(*block.vtx[0]) +
                             CheckedSerializeSize(*block.vtx[1]));
    CBlock back;
    // Set before the read, so the check below proves that reading clears the mark and does not
    // just leave a default in place.
    back.m_context_free_valid = true;
    {
        ParamsStream ps{ds, TX_WITH_WITNESS};
        ps >> back;
    }
    EXPECT_EQ(back.GetBlockHeader(), block.GetBlockHeader());
    ASSERT_EQ(back.vtx.size(), 2u);
    // The witness ID covers the witness data, which the plain transaction hash leaves out.
    EXPECT_EQ(back.vtx[1]->GetWitnessId(), block.vtx[1]->GetWitnessId());
    EXPECT_FALSE(back.m_merkle_valid); // memory-only marks are never carried
    EXPECT_FALSE(back.m_context_free_valid);

    // The text shows the version with bit 31 as on the wire, but the time from memory: 1000, not
    // the wire time of 900.
    const std::string expected = "CBlock(hash=" + block.GetHash().GetHex() + ", ver=0x80000001, hashPrevBlock=" +
                                 block.hashPrevBlock.GetHex() + ", hashMerkleRoot=" + block.hashMerkleRoot.GetHex() +
                                 ", nTime=1000, nBits=5758595a, nNonce=" + std::to_string(block.nNonce) + ", vtx=2)\n" + "  " +
                                 block.vtx[0]->ToString() + "\n" + "  " + block.vtx[1]->ToString() + "\n";
    EXPECT_EQ(block.ToString(), expected);

    back.m_merkle_valid = true;
    // Assigning a bare header replaces the whole block: the transactions go and the mark is reset,
    // so a mark earned by old contents cannot vouch for new ones.
    back = BusyHeader();
    EXPECT_TRUE(back.vtx.empty());
    EXPECT_FALSE(back.m_merkle_valid);
    EXPECT_EQ(back.GetBlockHeader(), BusyHeader());

    // Filled again so that SetNull has transactions to remove.
    back.vtx = block.vtx;
    back.SetNull();
    EXPECT_TRUE(back.vtx.empty());
    EXPECT_EQ(back.GetBlockHeader(), CBlockHeader());
}

TEST(BlockHeaderTest, RandomRoundTripsAndArbitraryBytes)
{
    // A fixed seed makes a failing iteration repeatable.
    std::mt19937_64 rng(3);
    auto fill = [&](auto& bytes) {
        for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    };
    for (int iter = 0; iter < 2000; ++iter) {
        CBlockHeader h;
        // About one header in four is classic.
        h.header_v2 = rng() % 4 != 0;
        // Bit 31 is kept clear because it belongs to the wire format and would not come back into
        // nVersion.
        h.nVersion = static_cast<int32_t>(rng() & 0x7fffffff);
        fill(h.hashPrevBlock);
        fill(h.hashMerkleRoot);
        h.nTime = static_cast<uint32_t>(rng());
        h.nBits = static_cast<uint32_t>(rng());
        h.nNonce = static_cast<uint32_t>(rng());
        // A classic header does not carry these fields, so filling them would make the comparison
        // after decoding fail.
        if (h.header_v2) {
            h.nonce2 = static_cast<uint32_t>(rng());
            h.nonce3 = static_cast<uint32_t>(rng());
            fill(h.extranonce);
            h.header_flags = static_cast<uint8_t>(rng());
            h.time_offset = static_cast<uint32_t>(rng());
            h.xor_key_mask_clear_bits = static_cast<uint8_t>(rng());
            // About half of the version-2 headers keep the default key, so both kinds of key are
            // hashed.
            if (rng() % 2) fill(h.xor_key);
            fill(h.mm_rhs);
            h.txcount = static_cast<uint32_t>(rng());
            h.height = static_cast<int32_t>(rng());
        }
        // The flags and times are random, so wire times that wrap around are among the cases.
        const CBlockHeader back = DecodeHeader(Encode(h));
        ASSERT_EQ(back, h) << iter;
        ASSERT_EQ(back.GetHash(), h.GetHash());
        ASSERT_EQ(GetBlockIdentity(back), GetBlockIdentity(h));
    }
    // Random bytes read as a block: a block or a stream failure, never anything else.
    size_t failures = 0;
    for (int iter = 0; iter < 2000; ++iter) {
        // Sizes run from 0 to 399 bytes, on both sides of the 80 and 166 bytes of the two header
        // forms.
        std::vector<unsigned char> bytes(rng() % 400);
        fill(bytes);
        SpanReader reader{bytes};
        ParamsStream ps{reader, TX_WITH_WITNESS};
        CBlock block;
        try {
            ps >> block;
            (void)block.GetHash();
        } catch (const std::ios_base::failure&) {
            // Stream failures are the one kind caught. Another exception type would escape the
            // loop and fail the test.
            ++failures;
        }
    }
    // Shows that the error path was taken. Any input shorter than 80 bytes cannot hold a header
    // and must fail.
    EXPECT_GT(failures, 0u);
}
