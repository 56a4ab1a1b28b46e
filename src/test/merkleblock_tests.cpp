/*
 * Checks partial Merkle trees and the Merkle blocks that carry them. A tree built from leaves and
 * match flags must give back the full tree's root with the matched ids and their positions, also
 * after a trip through bytes, while a malformed one must give a null root. The block tests build
 * on this: they select transactions by id set or Bloom filter, write and read the plain and
 * witness forms, and compare the extracted root with the one in the header. Random data comes from
 * generators seeded deterministically, so a failure repeats on the next run.
 */
#include <kernel/merkleblock.h>

#include <common/bloom.h>
#include <consensus/merkle.h>
#include <consensus/weight_limit.h>
#include <util/endian.h>
#include <util/random.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

uint256 RandHash(FastRandomContext& rng)
{
    uint256 h;
    // Four 8-byte words fill the 32 bytes, and the fixed byte order gives the same hashes on every
    // platform.
    for (int i = 0; i < 4; ++i) WriteLE64(h.data() + 8 * i, rng.rand64());
    return h;
}

uint256 One()
{
    uint256 h;
    h.data()[0] = 1;
    return h;
}

std::vector<uint256> Leaves(size_t n, FastRandomContext& rng)
{
    std::vector<uint256> v(n);
    for (auto& h : v) h = RandHash(rng);
    return v;
}

uint256 RootOf(const std::vector<uint256>& leaves)
{
    return ComputeMerkleRootFromLeaves(leaves);
}

} // namespace

TEST(PartialMerkleTree, RoundTripsThroughBytes)
{
    FastRandomContext rng{true};
    // Sizes mix powers of two with uneven trees. 1025 shrinks to 513, 257 and so on down to 3 and
    // 2, so the last node has no partner on ten levels in a row.
    for (size_t n : {1, 2, 3, 4, 7, 16, 17, 100, 1025}) {
        const auto leaves = Leaves(n, rng);
        for (int pattern = 0; pattern < 4; ++pattern) {
            std::vector<bool> matches(n);
            std::vector<uint256> want;
            std::vector<uint32_t> want_pos;
            for (size_t i = 0; i < n; ++i) {
                // Pattern 0 matches nothing, 1 the last leaf, 2 every leaf and 3 a random subset.
                // With no match the root must still come out, with both result lists empty.
                matches[i] = pattern == 1 ? i == n - 1 : pattern == 2 ? true : pattern == 3 ? rng.randbool() : false;
                if (matches[i]) {
                    want.push_back(leaves[i]);
                    want_pos.push_back(static_cast<uint32_t>(i));
                }
            }
            DataStream s;
            s << CPartialMerkleTree(leaves, matches);
            CPartialMerkleTree read;
            s >> read;
            // Stale contents must be replaced, not appended to.
            std::vector<uint256> got{One()};
            std::vector<uint32_t> pos{99};
            EXPECT_EQ(read.ExtractMatchedTxids(got, pos), RootOf(leaves)) << n << "/" << pattern;
            EXPECT_EQ(got, want);
            EXPECT_EQ(pos, want_pos);
        }
    }
}

TEST(PartialMerkleTree, SmallShapes)
{
    FastRandomContext rng{true};
    const auto one = Leaves(1, rng);
    CPartialMerkleTree t1(one, {true});
    // A single leaf is its own root: one set bit and the leaf's hash are the whole tree.
    EXPECT_EQ(t1.m_bits, std::vector<bool>{true});
    EXPECT_EQ(t1.m_hashes, one);
    std::vector<uint256> m;
    std::vector<uint32_t> p;
    EXPECT_EQ(t1.ExtractMatchedTxids(m, p), one[0]);

    // Three leaves, the third matched: it pairs with itself one level up.
    const auto three = Leaves(3, rng);
    CPartialMerkleTree t3(three, {false, false, true});
    EXPECT_EQ(t3.ExtractMatchedTxids(m, p), RootOf(three));
    EXPECT_EQ(p, std::vector<uint32_t>{2});
}

TEST(PartialMerkleTree, MalformedTreesRefused)
{
    FastRandomContext rng{true};
    const auto leaves = Leaves(10, rng);
    const CPartialMerkleTree good(leaves, {false, true, false, false, false, false, true, false, false, false});
    std::vector<uint256> m;
    std::vector<uint32_t> p;
    // The tree is taken by value, so what extraction records in it, such as m_bad, never reaches
    // good or t.
    auto extract = [&](CPartialMerkleTree t) { return t.ExtractMatchedTxids(m, p); };
    ASSERT_EQ(extract(good), RootOf(leaves));

    CPartialMerkleTree t = good;
    t.m_tx_count = 0;
    EXPECT_TRUE(extract(t).IsNull());
    t = good;
    t.m_hashes.push_back(One());
    EXPECT_TRUE(extract(t).IsNull()) << "unused hash";
    t = good;
    t.m_hashes.pop_back();
    EXPECT_TRUE(extract(t).IsNull()) << "hashes run out";
    t = good;
    // Rounds the bit count up to whole bytes, as serialization does: 13 bits become 16. Zero bits
    // added within the last byte are accepted, but the further 8 below form a byte that extraction
    // never uses.
    t.m_bits.resize((t.m_bits.size() + 7) / 8 * 8, false);
    EXPECT_EQ(extract(t), RootOf(leaves)) << "padding in the last byte is fine";
    t.m_bits.resize(t.m_bits.size() + 8, false);
    EXPECT_TRUE(extract(t).IsNull()) << "a whole unused byte";
    t = good;
    t.m_tx_count = static_cast<uint32_t>(CurrentBlockWeightLimit() / 240 + 1);
    EXPECT_TRUE(extract(t).IsNull()) << "count above the bound";

    // Equal siblings: a tree over [a, b, a, b]-style duplicates is refused even though the root
    // computes.
    std::vector<uint256> dup{leaves[0], leaves[0]};
    // Both leaves are flagged so that both hashes are stored and can be compared as left and
    // right; with neither flagged, the tree would hold just their parent.
    CPartialMerkleTree td(dup, {true, true});
    EXPECT_TRUE(td.ExtractMatchedTxids(m, p).IsNull());
    EXPECT_TRUE(td.m_bad);
}

// Damage need not be detected: a flipped bit or a redrawn count can still leave a readable tree.
// The test therefore demands just that a tree marked bad returns a null root.
TEST(PartialMerkleTree, RandomCorruptionNeverYieldsRootWhenBad)
{
    FastRandomContext rng{true};
    for (int round = 0; round < 300; ++round) {
        const size_t n = 1 + rng.randrange(200);
        const auto leaves = Leaves(n, rng);
        std::vector<bool> matches(n);
        for (size_t i = 0; i < n; ++i) matches[i] = rng.randrange(4) == 0;
        CPartialMerkleTree t(leaves, matches);
        switch (rng.randrange(4)) {
        case 0: if (!t.m_bits.empty()) t.m_bits[rng.randrange(t.m_bits.size())].flip(); break;
        // There are at least one leaf and so at least one stored hash, which keeps the range
        // passed to randrange above zero.
        case 1: t.m_hashes[rng.randrange(t.m_hashes.size())] = RandHash(rng); break;
        // Draws from 0 to 2n + 1, which covers zero, too few and too many, and sometimes n itself,
        // leaving the tree unchanged.
        case 2: t.m_tx_count = static_cast<uint32_t>(rng.randrange(2 * n + 2)); break;
        case 3: t.m_bits.resize(rng.randrange(t.m_bits.size() + 16)); break;
        }
        std::vector<uint256> m;
        std::vector<uint32_t> p;
        const uint256 root = t.ExtractMatchedTxids(m, p);
        if (t.m_bad) {
            EXPECT_TRUE(root.IsNull());
        }
    }
}

namespace {

// The tag becomes the index of the spent output, so each tag gives a different txid. The witness
// makes the wtxid differ from the txid, which lets the witness proof test tell which of the two
// was returned.
CTransactionRef Tx(uint32_t tag, std::vector<CScript> outs = {})
{
    CMutableTransaction m;
    m.vin.emplace_back(Txid::FromUint256(One()), tag);
    m.vin[0].scriptWitness.stack.push_back({static_cast<unsigned char>(tag)});
    if (outs.empty()) outs.push_back(CScript{} << OP_TRUE);
    for (auto& s : outs) m.vout.emplace_back(1, s);
    return MakeTransactionRef(std::move(m));
}

// Builds a coinbase and five tagged transactions, so positions run from 0 to 5. The flag adds a
// second, zero-value coinbase output, and this decides which form of witness proof the block gets.
CBlock Block(bool with_commitment)
{
    CBlock b;
    std::vector<unsigned char> bytes(38, 0x00);
    const unsigned char head[] = {0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
    std::copy(std::begin(head), std::end(head), bytes.begin());
    const CScript commitment(bytes.begin(), bytes.end());
    CMutableTransaction cb;
    // The null outpoint is what makes this transaction a coinbase.
    cb.vin.emplace_back(COutPoint{});
    cb.vin[0].scriptSig = CScript{} << OP_TRUE << OP_TRUE;
    cb.vout.emplace_back(50, CScript{} << OP_TRUE);
    if (with_commitment) cb.vout.emplace_back(0, commitment);
    b.vtx.push_back(MakeTransactionRef(std::move(cb)));
    for (uint32_t i = 1; i < 6; ++i) b.vtx.push_back(Tx(i));
    std::vector<uint256> leaves;
    for (auto& tx : b.vtx) leaves.push_back(tx->GetHash().ToUint256());
    // Set last, since the root covers the ids of the finished transactions; later tests compare
    // extracted roots with it.
    b.hashMerkleRoot = ComputeMerkleRootFromLeaves(leaves);
    return b;
}

} // namespace

TEST(MerkleBlock, TxidSetAndFilter)
{
    const CBlock block = Block(false);
    const std::set<Txid> want{block.vtx[2]->GetHash(), block.vtx[4]->GetHash()};
    CMerkleBlock mb(block, nullptr, &want, false);
    std::vector<uint256> m;
    std::vector<uint32_t> p;
    EXPECT_EQ(mb.m_txn.ExtractMatchedTxids(m, p), block.hashMerkleRoot);
    EXPECT_EQ(p, (std::vector<uint32_t>{2, 4}));
    // Selection by id set leaves m_matched empty; the filter below fills it with position and id.
    EXPECT_TRUE(mb.m_matched.empty());

    // The very low false-positive rate matters because the test expects exactly one match among
    // six transactions.
    CBloomFilter filter(10, 0.000001, 0, BLOOM_UPDATE_ALL);
    filter.insert(block.vtx[3]->GetHash().ToUint256());
    CMerkleBlock fb(block, &filter, nullptr, false);
    ASSERT_EQ(fb.m_matched.size(), 1u);
    EXPECT_EQ(fb.m_matched[0].first, 3u);

    DataStream s;
    s << fb;
    CMerkleBlock back;
    s >> back;
    EXPECT_EQ(back.m_txn.ExtractMatchedTxids(m, p), block.hashMerkleRoot);
}

TEST(MerkleBlock, WitnessProofMarkers)
{
    for (bool commitment : {false, true}) {
        const CBlock block = Block(commitment);
        const std::set<Txid> want{block.vtx[2]->GetHash()};
        CMerkleBlock mb(block, nullptr, &want, true);
        DataStream s;
        mb.SerializeWithWitness(s);
        const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
        // The first marker byte tells the forms apart: 0xFE with a commitment, when a second tree
        // over wtxids follows, and 0xFF without one, when the txid tree carries the matches
        // itself.
        EXPECT_EQ(bytes[0], commitment ? 0xFE : 0xFF);
        EXPECT_EQ(bytes[1], 0xFF);
        CMerkleBlock back;
        back.UnserializeWithWitness(s);
        EXPECT_TRUE(s.empty());
        ASSERT_TRUE(back.m_gentx);
        EXPECT_EQ(back.m_gentx->GetWitnessId(), block.vtx[0]->GetWitnessId());
        std::vector<uint256> m;
        std::vector<uint32_t> p;
        EXPECT_EQ(back.m_txn.ExtractMatchedTxids(m, p), block.hashMerkleRoot);
        if (commitment) {
            EXPECT_EQ(p, std::vector<uint32_t>{0}) << "txid tree proves only the coinbase";
            EXPECT_EQ(back.m_witness_txn.ExtractMatchedTxids(m, p).IsNull(), false);
            // The extraction just above replaced the contents of m, so it now holds the wtxid from
            // the witness tree rather than the coinbase's txid.
            EXPECT_EQ(m, std::vector<uint256>{block.vtx[2]->GetWitnessId().ToUint256()});
        } else {
            // The coinbase at position 0 is proved along with the requested transaction at 2,
            // though the caller did not ask for it.
            EXPECT_EQ(p, (std::vector<uint32_t>{0, 2}));
            EXPECT_FALSE(back.m_coinbase_matched);
        }
    }
}

TEST(MerkleBlock, RandomBytesFailCleanly)
{
    // Peers and RPC users send these bytes: reading may fail with a stream error, and what does
    // read must extract without crashing.
    FastRandomContext rng{true};
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::byte> bytes(rng.randrange(400));
        for (auto& b : bytes) b = std::byte(rng.randbits(8));
        // Gives about half of the long enough inputs four leading zero bytes, a start that random
        // bytes would almost never produce.
        if (bytes.size() >= 4 && rng.randbool()) bytes[0] = bytes[1] = bytes[2] = bytes[3] = std::byte{0};
        for (int form = 0; form < 2; ++form) {
            // Reading consumes the stream, so each form gets a fresh one over the same bytes.
            DataStream s{bytes};
            CMerkleBlock mb;
            try {
                if (form == 0) {
                    s >> mb;
                } else {
                    mb.UnserializeWithWitness(s);
                }
            } catch (const std::exception&) {
                // A refused read is an accepted outcome and moves on to the next form. Extraction
                // stands outside the try block, so an exception thrown there fails the test.
                continue;
            }
            std::vector<uint256> m;
            std::vector<uint32_t> p;
            const uint256 root = mb.m_txn.ExtractMatchedTxids(m, p);
            if (mb.m_txn.m_bad) {
                EXPECT_TRUE(root.IsNull());
            }
        }
    }
}
