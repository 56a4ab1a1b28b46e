/*
 * Checks the Poseidon2 permutation, sponge and header hash against vectors read from a text file,
 * and against properties and block layouts built by hand. Rows selects the vectors of one kind;
 * the tests convert their hex words and compare them with the library's results. FromBlocks
 * rebuilds the sponge from Poseidon2Permute alone, so the padding test leans on the permutation
 * that the vector test covers. The last test changes single header fields to separate what the
 * preimage commits to from what only the final hash covers.
 */
#include <consensus/work/poseidon2.h>

#include <primitives/block.h>
#include <test/util/source_paths.h>
#include <util/endian.h>
#include <util/hex.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A line such as "mul a b c" comes back as {a, b, c} for the kind "mul"; the leading word is
// dropped. A missing file leaves the result empty, which the callers' minimum row counts then turn
// into a failure.
std::vector<std::vector<std::string>> Rows(const std::string& kind)
{
    std::ifstream file(std::string(HALMIRET_TEST_DATA_DIR) + "/work/poseidon2.txt");
    EXPECT_TRUE(file.is_open());
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; words >> w;) row.push_back(w);
        if (!row.empty() && row[0] == kind) rows.emplace_back(row.begin() + 1, row.end());
    }
    return rows;
}

uint64_t Hex64(const std::string& s) { return std::stoull(s, nullptr, 16); }

// Positions past the given values stay zero, capacity included, so Block({1, 1}) is 1, 1 and
// zeros. The list must not be longer than the state, since std::copy checks no bound.
Poseidon2State Block(std::initializer_list<uint64_t> rate)
{
    Poseidon2State s{};
    std::copy(rate.begin(), rate.end(), s.begin());
    return s;
}

// Sponge output from explicit absorbed blocks, to pin the padding layout.
Poseidon2Output FromBlocks(const std::vector<Poseidon2State>& blocks)
{
    Poseidon2State x{};
    for (const auto& b : blocks) {
        // The sum cannot wrap: a permuted lane is at most p - 1 = 2^64 - 2^32 and the blocks here
        // hold 32-bit words, so the largest sum is 2^64 - 1, which the remainder brings below p.
        for (std::size_t j = 0; j < POSEIDON2_RATE; ++j) x[j] = (x[j] + b[j]) % GOLDILOCKS_P;
        Poseidon2Permute(x);
    }
    Poseidon2Output out;
    for (std::size_t i = 0; i < 4; ++i) WriteLE64(out.data() + 8 * i, x[i]);
    // Four lanes of 8 bytes give 32 bytes, so the second half of the 64-byte output needs another
    // permutation, with nothing absorbed before it.
    Poseidon2Permute(x);
    for (std::size_t i = 0; i < 4; ++i) WriteLE64(out.data() + 32 + 8 * i, x[i]);
    return out;
}

void ExpectCanonical(const Poseidon2Output& out)
{
    for (std::size_t i = 0; i < 8; ++i) EXPECT_LT(ReadLE64(out.data() + 8 * i), GOLDILOCKS_P);
}

CBlockHeader SampleHeader()
{
    CBlockHeader h;
    h.header_v2 = true;
    h.nVersion = 0x300;
    h.nTime = 1'700'000'000;
    h.nBits = 0x207fffff;
    h.hashMerkleRoot = *uint256::FromHex("11" + std::string(62, '0') + "22");
    h.txcount = 3;
    h.height = 77;
    // Bit 2 must be set for the time_offset change in the preimage test to move the wire time as
    // well.
    h.header_flags = 0x04;
    return h;
}

} // namespace

TEST(Poseidon2Test, RoundConstantTable)
{
    using namespace poseidon2;
    EXPECT_EQ(RC_INITIAL[0][0], 0xc002e770975b1607ull);
    EXPECT_EQ(RC_INITIAL[0][1], 0xbca51a8dfe14593aull);
    EXPECT_EQ(RC_INITIAL[0][2], 0x72938dfbe774f7f9ull);
    EXPECT_EQ(RC_PARTIAL[0], 0x97f7798a784ad863ull);
    EXPECT_EQ(RC_PARTIAL[1], 0xd1d2bf082f60d4f0ull);
    EXPECT_EQ(RC_PARTIAL[2], 0x69a377a79f9ad206ull);
    EXPECT_EQ(RC_FINAL[0][0], 0x7b72c539e0ea4c6eull);
    EXPECT_EQ(RC_FINAL[0][1], 0x144573dae2ce9976ull);
    EXPECT_EQ(RC_FINAL[0][2], 0x802028b68f35fc88ull);
    EXPECT_EQ(INTERNAL_DIAGONAL[0], 0xc3b6c08e23ba9300ull);
    EXPECT_EQ(INTERNAL_DIAGONAL[11], 0xd27dbb6944917b60ull);
    for (std::size_t r = 0; r < POSEIDON2_FULL_ROUNDS_HALF; ++r) {
        for (std::size_t i = 0; i < POSEIDON2_WIDTH; ++i) {
            EXPECT_LT(RC_INITIAL[r][i], GOLDILOCKS_P);
            EXPECT_LT(RC_FINAL[r][i], GOLDILOCKS_P);
        }
    }
    for (uint64_t c : RC_PARTIAL) EXPECT_LT(c, GOLDILOCKS_P);
}

// 0, 1, p - 1, 2^32, 2^64 - 2^32, non-canonical operands and random pairs against big integers.
TEST(Poseidon2Test, FieldMultiplication)
{
    const auto rows = Rows("mul");
    // Without a floor, a missing or emptied vector file would let the loop run zero times and the
    // test pass.
    ASSERT_GE(rows.size(), 25u);
    for (const auto& r : rows) {
        EXPECT_EQ(poseidon2::GoldilocksMul(Hex64(r[0]), Hex64(r[1])), Hex64(r[2])) << r[0] << " " << r[1];
    }
}

TEST(Poseidon2Test, PermutationMatchesModel)
{
    const auto rows = Rows("perm");
    ASSERT_GE(rows.size(), 8u);
    for (const auto& r : rows) {
        // Twelve input lanes, then the twelve expected output lanes.
        ASSERT_EQ(r.size(), 24u);
        Poseidon2State s;
        for (std::size_t i = 0; i < 12; ++i) s[i] = Hex64(r[i]);
        Poseidon2Permute(s);
        for (std::size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(s[i], Hex64(r[12 + i])) << i;
            EXPECT_LT(s[i], GOLDILOCKS_P);
        }
    }
}

TEST(Poseidon2Test, SpongeMatchesModel)
{
    const auto rows = Rows("sponge");
    ASSERT_GE(rows.size(), 10u);
    for (const auto& r : rows) {
        // The file is split at whitespace and cannot hold an empty word, so "-" stands for the
        // empty message.
        const auto data = r[0] == "-" ? std::vector<unsigned char>{} : ParseHex(r[0]);
        const Poseidon2Output out = Poseidon2SpongeHash(data);
        EXPECT_EQ(HexStr(out), r[1]) << data.size();
        ExpectCanonical(out);
    }
}

TEST(Poseidon2Test, SpongePadding)
{
    std::vector<unsigned char> data(32);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(0xA0 + i);
    uint64_t w[8];
    // The words are little-endian: bytes A0 A1 A2 A3 give 0xA3A2A1A0.
    for (std::size_t i = 0; i < 8; ++i) w[i] = ReadLE32(data.data() + 4 * i);

    // Empty: the single block (0x00000001, 1, 0, ...).
    EXPECT_EQ(Poseidon2SpongeHash({}), FromBlocks({Block({1, 1})}));
    // 24 bytes: the padding word seventh, the 1 eighth, no zero block.
    EXPECT_EQ(Poseidon2SpongeHash(std::span{data}.first(24)), FromBlocks({Block({w[0], w[1], w[2], w[3], w[4], w[5], 1, 1})}));
    // 28 bytes: the padding word ends the first block; the 1 opens a second block of zeros.
    EXPECT_EQ(Poseidon2SpongeHash(std::span{data}.first(28)),
              FromBlocks({Block({w[0], w[1], w[2], w[3], w[4], w[5], w[6], 1}), Block({1})}));
    // 32 bytes: a full block, then (1, 1, 0, ...).
    EXPECT_EQ(Poseidon2SpongeHash(data), FromBlocks({Block({w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]}), Block({1, 1})}));
    // 2 bytes: they and 0x01 form the last word.
    EXPECT_EQ(Poseidon2SpongeHash(std::span{data}.first(2)), FromBlocks({Block({0x01A1A0, 1})}));
}

TEST(Poseidon2Test, HeaderHashMatchesModel)
{
    const auto rows = Rows("header");
    ASSERT_GE(rows.size(), 4u);
    for (const auto& r : rows) {
        const auto bytes = ParseHex(r[0]);
        CBlockHeader h;
        SpanReader{bytes} >> h;
        // The round trip shows that parsing lost nothing, so a mismatch below points at the
        // hashing.
        ASSERT_EQ(SerializeHeaderV2(h), bytes);
        EXPECT_EQ(HexStr(Consensus::Poseidon2Preimage(h)), r[1]);
        const Poseidon2Output out = Poseidon2HeaderHash(h);
        EXPECT_EQ(HexStr(out), r[2]);
        ExpectCanonical(out);
    }
}

TEST(Poseidon2Test, PreimageIgnoresOnlyTheNonceFields)
{
    const CBlockHeader base = SampleHeader();
    const uint256 pre = Consensus::Poseidon2Preimage(base);
    const auto hash = Poseidon2HeaderHash(base);

    using Mutation = void (*)(CBlockHeader&);
    const Mutation nonce_fields[] = {
        [](CBlockHeader& h) { h.nNonce = 1; },
        [](CBlockHeader& h) { h.nonce2 = 1; },
        [](CBlockHeader& h) { h.nonce3 = 1; },
        [](CBlockHeader& h) { h.extranonce[15] = 1; },
        [](CBlockHeader& h) { h.time_offset = 5; }, // flag bit 2 is set: the wire time moves too
        [](CBlockHeader& h) { h.mm_rhs.data()[0] = 1; },
    };
    for (auto mutate : nonce_fields) {
        // A fresh copy for each mutation keeps the changes from adding up.
        CBlockHeader h = base;
        mutate(h);
        EXPECT_EQ(Consensus::Poseidon2Preimage(h), pre);
        // The preimage leaves these fields out, yet the final hash must still depend on them, or
        // changing a nonce would give no new hash to try.
        EXPECT_NE(Poseidon2HeaderHash(h), hash);
    }
    const Mutation committed_fields[] = {
        [](CBlockHeader& h) { h.nTime += 1; },
        [](CBlockHeader& h) { h.nBits ^= 1; },
        [](CBlockHeader& h) { h.txcount += 1; },
        [](CBlockHeader& h) { h.height += 1; },
        [](CBlockHeader& h) { h.xor_key[0] = 1; },
        [](CBlockHeader& h) { h.header_flags = 0; },
        [](CBlockHeader& h) { h.hashPrevBlock.data()[0] = 1; },
    };
    for (auto mutate : committed_fields) {
        CBlockHeader h = base;
        mutate(h);
        EXPECT_NE(Consensus::Poseidon2Preimage(h), pre);
    }
}
