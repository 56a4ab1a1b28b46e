/*
 * Checks the statistics and hashes computed over a coin database against values worked out by
 * hand. The fixture writes coins through a cache into an in-memory database, then has the walk run
 * over it with a made-up tip; a test stores its coins first and asks for statistics afterwards.
 * Expected digests come from bytes the tests lay out themselves, so a change in the serialized
 * layout shows up as a mismatch. Two further tests cover the block summary built from an index
 * entry and the text form of the chainstate roles.
 */
#include <kernel/coinstats.h>

#include <coins/coins.h>
#include <crypto/hash.h>
#include <crypto/muhash.h>
#include <kernel/block_info.h>
#include <kernel/chain.h>
#include <txdb.h>
#include <util/endian.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

struct Entry {
    COutPoint outpoint;
    Coin coin;
};

// The number goes into the first byte, so database keys sort by it.
uint256 Txid32(uint8_t n)
{
    uint256 h;
    h.data()[0] = n;
    h.data()[31] = 0xee;
    return h;
}

// The script is OP_0, one push-length byte and the data for the short lengths used here, so
// script_len 20 gives 22 bytes and 32 gives 34.
Entry MakeEntry(uint8_t tx, uint32_t n, CAmount value, int height, bool coinbase, size_t script_len)
{
    CScript script;
    script << OP_0 << std::vector<unsigned char>(script_len, 0x42);
    return {COutPoint{Txid::FromUint256(Txid32(tx)), n}, Coin{CTxOut{value, script}, height, coinbase}};
}

// The bytes each hash takes for one coin, laid out by hand.
std::vector<unsigned char> CoinBytes(const Entry& e)
{
    std::vector<unsigned char> out(e.outpoint.hash.begin(), e.outpoint.hash.end());
    unsigned char buf[8];
    WriteLE32(buf, e.outpoint.n);
    out.insert(out.end(), buf, buf + 4);
    // Height and coinbase flag share one number: a coinbase at height 11 gives 11 * 2 + 1 = 23, an
    // ordinary coin at height 10 gives 20.
    WriteLE32(buf, e.coin.nHeight * 2 + (e.coin.IsCoinBase() ? 1 : 0));
    out.insert(out.end(), buf, buf + 4);
    WriteLE64(buf, static_cast<uint64_t>(e.coin.out.nValue));
    out.insert(out.end(), buf, buf + 8);
    const CScript& script = e.coin.out.scriptPubKey;
    // The length is written as a single byte below, which is the right prefix only under 253. A
    // 22-byte script makes 32 + 4 + 4 + 8 + 1 + 22 = 71 bytes in all.
    EXPECT_LT(script.size(), 253u);
    out.push_back(static_cast<unsigned char>(script.size()));
    out.insert(out.end(), script.begin(), script.end());
    return out;
}

class CoinStatsTest : public ::testing::Test
{
protected:
    CCoinsViewDB m_db{DBParams{.path = "chainstate", .cache_size = 1 << 20, .in_memory = true, .obfuscate_values = true}, {}};
    uint256 m_block_hash{Txid32(0xbb)};
    CBlockIndex m_tip;

    CoinStatsTest()
    {
        // The index entry keeps only a pointer, so the hash has to live as long as the tip; both
        // are members of the fixture.
        m_tip.phashBlock = &m_block_hash;
        m_tip.nHeight = 77;
    }

    void Store(const std::vector<Entry>& entries)
    {
        CCoinsViewCache cache{&m_db};
        // Each coin is copied because the entries are used again for the expected hash.
        // Overwriting is not permitted, so an outpoint listed twice would throw.
        for (const Entry& e : entries) cache.AddCoin(e.outpoint, Coin{e.coin}, false);
        // The same hash the tip points to, so the database and the index entry given to the walk
        // agree.
        cache.SetBestBlockHash(m_block_hash);
        ASSERT_TRUE(cache.FlushToBase());
    }

    std::optional<kernel::CCoinsStats> Stats(kernel::CoinStatsHashType type)
    {
        return kernel::ComputeUTXOStats(type, &m_db, &m_tip);
    }
};

TEST_F(CoinStatsTest, EmptySet)
{
    Store({});
    const auto serialized = Stats(kernel::CoinStatsHashType::HASH_SERIALIZED);
    ASSERT_TRUE(serialized);
    EXPECT_EQ(serialized->nHeight, 77);
    EXPECT_EQ(serialized->hashBlock, m_block_hash);
    EXPECT_EQ(serialized->coins_count, 0u);
    EXPECT_EQ(serialized->transaction_count, 0u);
    EXPECT_EQ(serialized->total_amount, CAmount{0});
    // With no coins nothing is fed to the hash, so the result is the digest of empty input.
    EXPECT_EQ(serialized->hash_serialized, HashWriter{}.GetHash());

    const auto muhash = Stats(kernel::CoinStatsHashType::MUHASH);
    uint256 empty;
    MuHash3072{}.Finalize(empty);
    EXPECT_EQ(muhash->hash_serialized, empty);
    EXPECT_TRUE(Stats(kernel::CoinStatsHashType::NONE)->hash_serialized.IsNull());
}

TEST_F(CoinStatsTest, CountsAndHashesFollowTheLayout)
{
    // Two transactions; the first has three outputs stored out of index order.
    const std::vector<Entry> entries{
        MakeEntry(1, 2, 300, 10, false, 20), MakeEntry(1, 0, 100, 10, false, 20), MakeEntry(1, 1, 200, 10, false, 32),
        MakeEntry(2, 5, 5000, 11, true, 20),
    };
    Store(entries);
    const auto stats = Stats(kernel::CoinStatsHashType::HASH_SERIALIZED);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->transaction_count, 2u);
    EXPECT_EQ(stats->transaction_output_count, 4u);
    EXPECT_EQ(stats->coins_count, 4u);
    EXPECT_EQ(stats->total_amount, CAmount{5600});
    // Each coin counts 50 plus its script length: 200 + 66 + 34 = 300.
    EXPECT_EQ(stats->bogo_size, 4 * 50 + 3 * 22u + 34);

    // Key order: txid 1 outputs 0, 1, 2, then txid 2.
    HashWriter expected;
    for (const Entry* e : {&entries[1], &entries[2], &entries[0], &entries[3]}) {
        const std::vector<unsigned char> bytes = CoinBytes(*e);
        expected.write(std::as_bytes(std::span{bytes}));
    }
    EXPECT_EQ(stats->hash_serialized, expected.GetHash());

    // MuHash is a set hash: any insertion order gives the walk's result, and removing a coin
    // takes its contribution out again.
    const auto mu = Stats(kernel::CoinStatsHashType::MUHASH);
    MuHash3072 acc;
    for (const Entry* e : {&entries[3], &entries[0], &entries[2], &entries[1]}) kernel::AddCoinToMuHash(acc, e->outpoint, e->coin);
    uint256 out;
    // Finalizes a copy, so that acc can go on to have a coin removed below.
    MuHash3072 copy{acc};
    copy.Finalize(out);
    EXPECT_EQ(mu->hash_serialized, out);
    MuHash3072 partial;
    for (const Entry* e : {&entries[0], &entries[1], &entries[2]}) kernel::AddCoinToMuHash(partial, e->outpoint, e->coin);
    // Taking the fourth coin out must leave the same set as partial, which never held it.
    kernel::RemoveCoinFromMuHash(acc, entries[3].outpoint, entries[3].coin);
    uint256 a, b;
    acc.Finalize(a);
    partial.Finalize(b);
    EXPECT_EQ(a, b);
}

// A coin enters and leaves the set hash as exactly its serialized bytes, whatever the length of
// its script: one-, three- and five-byte length prefixes, and either side of the largest coin
// serialized without a heap buffer (512 bytes).
TEST(CoinMuHashTest, CoinBytesFollowTheLayout)
{
    // The fixed fields take 32 + 4 + 4 + 8 = 48 bytes. With a three-byte prefix, 461 gives exactly
    // 512 and 462 gives 513; 252 and 253 lie on either side of the change from a one-byte prefix.
    for (const size_t script_len : {0u, 22u, 252u, 253u, 461u, 462u, 10'000u, 70'000u}) {
        std::vector<unsigned char> script_bytes(script_len);
        // Varied bytes, so that a shifted or misplaced piece of the script changes the hash.
        for (size_t i = 0; i < script_len; ++i) script_bytes[i] = static_cast<unsigned char>(i * 7 + 1);
        const CScript script(script_bytes.begin(), script_bytes.end());
        // Four different index bytes reveal a wrong byte order.
        const COutPoint outpoint{Txid::FromUint256(Txid32(9)), 0x01020304};
        const Coin coin{CTxOut{-5, script}, 654'321, true};

        std::vector<unsigned char> bytes(outpoint.hash.begin(), outpoint.hash.end());
        unsigned char buf[8];
        WriteLE32(buf, outpoint.n);
        bytes.insert(bytes.end(), buf, buf + 4);
        WriteLE32(buf, 654'321 * 2 + 1);
        bytes.insert(bytes.end(), buf, buf + 4);
        // A negative amount is written as its two's complement: -5 becomes 0xfffffffffffffffb, low
        // byte first.
        WriteLE64(buf, static_cast<uint64_t>(CAmount{-5}));
        bytes.insert(bytes.end(), buf, buf + 8);
        if (script_len < 253) {
            bytes.push_back(static_cast<unsigned char>(script_len));
        } else if (script_len <= 0xffff) {
            // The marker 253 is followed by the length in two bytes, low one first: 10,000 gives
            // 0x10, 0x27.
            bytes.push_back(253);
            bytes.push_back(static_cast<unsigned char>(script_len));
            bytes.push_back(static_cast<unsigned char>(script_len >> 8));
        } else {
            // Above 65,535 the marker is 254 with a four-byte length: 70,000 gives 0x70, 0x11,
            // 0x01, 0x00.
            bytes.push_back(254);
            WriteLE32(buf, static_cast<uint32_t>(script_len));
            bytes.insert(bytes.end(), buf, buf + 4);
        }
        bytes.insert(bytes.end(), script_bytes.begin(), script_bytes.end());

        MuHash3072 by_hand, by_coin;
        by_hand.Insert(bytes);
        kernel::AddCoinToMuHash(by_coin, outpoint, coin);
        uint256 expected, got;
        MuHash3072{by_hand}.Finalize(expected);
        MuHash3072{by_coin}.Finalize(got);
        EXPECT_EQ(got, expected) << script_len;

        // Removing and inserting the same bytes leaves the set unchanged. The coin functions must
        // do likewise, which fails if removal serializes a coin differently from insertion.
        by_hand.Remove(bytes).Insert(bytes);
        kernel::RemoveCoinFromMuHash(by_coin, outpoint, coin);
        kernel::AddCoinToMuHash(by_coin, outpoint, coin);
        by_hand.Finalize(expected);
        by_coin.Finalize(got);
        EXPECT_EQ(got, expected) << script_len;
    }
}

// The serialized hash takes a transaction's outputs by index even where the database keys sort
// them otherwise: index 16511 has a two-byte key encoding that sorts after the three-byte one
// of 16512.
TEST_F(CoinStatsTest, SerializedHashOrdersOutputsByIndex)
{
    const std::vector<Entry> entries{MakeEntry(3, 16512, 2, 5, false, 20), MakeEntry(3, 16511, 1, 5, false, 20),
                                     MakeEntry(3, 0, 3, 5, false, 20)};
    Store(entries);
    const auto stats = Stats(kernel::CoinStatsHashType::HASH_SERIALIZED);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->transaction_count, 1u);
    HashWriter expected;
    // The keys for 16511 and 16512 begin with 0xff and 0x80, so the database yields 0, 16512,
    // 16511, while the hash must take 0, 16511, 16512.
    for (const Entry* e : {&entries[2], &entries[1], &entries[0]}) {
        const std::vector<unsigned char> bytes = CoinBytes(*e);
        expected.write(std::as_bytes(std::span{bytes}));
    }
    EXPECT_EQ(stats->hash_serialized, expected.GetHash());
}

TEST_F(CoinStatsTest, AmountOverflowLeavesTheTotalEmpty)
{
    // Far beyond the money limit, with trailing zeros so that the stored compact form keeps it.
    const CAmount big = 5'000'000'000'000'000'000;
    static_assert(big > std::numeric_limits<CAmount>::max() / 2);
    // The first two amounts add up to 10^19, above the 64-bit signed maximum of about 9.22 *
    // 10^18. The third coin, in another transaction, checks that the total stays empty once lost
    // while the outputs are still counted.
    Store({MakeEntry(1, 0, big, 1, false, 20), MakeEntry(1, 1, big, 1, false, 20), MakeEntry(2, 0, 1, 1, false, 20)});
    const auto stats = Stats(kernel::CoinStatsHashType::NONE);
    ASSERT_TRUE(stats);
    EXPECT_FALSE(stats->total_amount.has_value());
    EXPECT_EQ(stats->transaction_output_count, 3u);
}

TEST_F(CoinStatsTest, DamagedCoinGivesNoRecordAndInterruptionStops)
{
    Store({MakeEntry(1, 0, 1, 1, false, 20), MakeEntry(1, 1, 2, 1, false, 20)});
    // The callback runs during the walk, and what it throws must reach the caller. This comes
    // before the damage, while the records are still whole.
    EXPECT_THROW(kernel::ComputeUTXOStats(kernel::CoinStatsHashType::NONE, &m_db, &m_tip, [] { throw std::runtime_error{"stop"}; }),
                 std::runtime_error);
    // Replaces the record of output 1 with a value that ends before a coin is complete. The walk
    // must then give no result at all, not totals for the coins it could read.
    m_db.Store().Write(std::make_pair(std::make_pair(uint8_t{'C'}, Txid::FromUint256(Txid32(1))), uint8_t{1}), std::vector<uint8_t>{0x80});
    EXPECT_FALSE(Stats(kernel::CoinStatsHashType::HASH_SERIALIZED).has_value());
}

TEST(BlockInfo, FromIndexAndWithout)
{
    // Without an index entry the numbers that have no meaning stay at -1, and the previous hash is
    // a null pointer.
    const interfaces::BlockInfo none = WITH_LOCK(::cs_main, return kernel::BlockInfoFromIndex(nullptr, nullptr));
    EXPECT_EQ(none.height, -1);
    EXPECT_EQ(none.file_number, -1);
    EXPECT_EQ(none.data_pos, 0u);
    EXPECT_TRUE(none.hash.IsNull());
    EXPECT_EQ(none.prev_hash, nullptr);

    // The index entries store pointers to these hashes, so they are declared first and outlive
    // them.
    const uint256 h1{Txid32(1)}, h2{Txid32(2)};
    CBlockIndex parent, child;
    parent.phashBlock = &h1;
    child.phashBlock = &h2;
    child.pprev = &parent;
    child.nHeight = 9;
    child.nTimeMax = 5555;
    // The file position fields are guarded by cs_main, so the lock is held from here through the
    // conversion.
    LOCK(::cs_main);
    child.nFile = 3;
    child.nDataPos = 1234;
    const interfaces::BlockInfo info = kernel::BlockInfoFromIndex(&child, nullptr);
    EXPECT_EQ(info.hash, h2);
    ASSERT_NE(info.prev_hash, nullptr);
    // Compares the hash pointed to, not the pointer.
    EXPECT_EQ(*info.prev_hash, h1);
    EXPECT_EQ(info.height, 9);
    EXPECT_EQ(info.file_number, 3);
    EXPECT_EQ(info.data_pos, 1234u);
    EXPECT_EQ(info.chain_time_max, 5555u);
}

TEST(ChainstateRole, Text)
{
    for (const auto& [role, text] : std::vector<std::pair<ChainstateRole, std::string>>{
             {ChainstateRole::NORMAL, "normal"}, {ChainstateRole::BACKGROUND, "background"}, {ChainstateRole::ASSUMEDVALID, "assumedvalid"}}) {
        std::ostringstream os;
        os << role;
        EXPECT_EQ(os.str(), text);
    }
    std::ostringstream os;
    // A value outside the three roles must write nothing and leave the stream in a failed state.
    os << static_cast<ChainstateRole>(3);
    EXPECT_TRUE(os.str().empty());
    EXPECT_TRUE(os.fail());
}

} // namespace
