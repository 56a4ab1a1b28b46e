#include <gtest/gtest.h>

#include <consensus/merkle.h>
#include <crypto/hash.h>
#include <primitives/block.h>
#include <primitives/transaction.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

uint256 Leaf(uint8_t tag)
{
    uint256 leaf;
    leaf.data()[0] = tag;
    leaf.data()[31] = static_cast<uint8_t>(~tag);
    return leaf;
}

// One node from its children, through the general double SHA-256 rather than the batch routine.
uint256 Node(const uint256& left, const uint256& right) { return Hash(left, right); }

// The tree by its definition, recursively over levels.
uint256 ReferenceRoot(std::vector<uint256> level)
{
    if (level.empty()) return uint256();
    while (level.size() > 1) {
        std::vector<uint256> next;
        for (size_t i = 0; i < level.size(); i += 2) {
            next.push_back(Node(level[i], level[i + 1 < level.size() ? i + 1 : i]));
        }
        level = std::move(next);
    }
    return level[0];
}

// A distinct transaction per index, with a witness on odd ones so that txid and wtxid differ.
CTransactionRef Tx(uint32_t i)
{
    CMutableTransaction mtx;
    mtx.nLockTime = i;
    mtx.vin.emplace_back(Txid(), i);
    if (i % 2) mtx.vin[0].scriptWitness.stack = {{static_cast<unsigned char>(i)}};
    mtx.vout.emplace_back(i, CScript());
    return MakeTransactionRef(std::move(mtx));
}

} // namespace

TEST(MerkleTest, SmallTreesAndMutation)
{
    bool mutated = true;
    EXPECT_EQ(ComputeMerkleRootFromLeaves({}, &mutated), uint256());
    EXPECT_FALSE(mutated);
    EXPECT_EQ(ComputeMerkleRootFromLeaves({Leaf(1)}, &mutated), Leaf(1));
    EXPECT_FALSE(mutated);

    const uint256 a = Leaf(1), b = Leaf(2), c = Leaf(3), d = Leaf(4);
    const uint256 abc = Node(Node(a, b), Node(c, c));
    EXPECT_EQ(ComputeMerkleRootFromLeaves({a, b, c}, &mutated), abc);
    EXPECT_FALSE(mutated); // the tree's own duplicate of c is not a mutation
    EXPECT_EQ(ComputeMerkleRootFromLeaves({a, b, c, c}, &mutated), abc);
    EXPECT_TRUE(mutated);
    EXPECT_EQ(ComputeMerkleRootFromLeaves({a, b, c}), abc);

    struct Case {
        std::vector<uint256> leaves;
        bool mutated;
    };
    const Case cases[] = {
        {{a, a}, true},
        {{a, b, c, c}, true},       // equal pair at positions 2 and 3
        {{a, b, b, c}, false},      // equal leaves at positions 1 and 2 are not a pair
        {{a, b, a, b}, true},       // equal nodes one level up
        {{a, b, c, d, a, b, c, d}, true},
        {{a, b, c, d, a, b, c}, false},
        {{a, b, c, a, b, c}, false}, // a repeat that is not trailing a power-of-two run
    };
    for (const Case& t : cases) {
        bool m = !t.mutated;
        EXPECT_EQ(ComputeMerkleRootFromLeaves(t.leaves, &m), ReferenceRoot(t.leaves));
        EXPECT_EQ(m, t.mutated) << t.leaves.size();
    }
}

TEST(MerkleTest, MatchesTheDefinition)
{
    std::mt19937_64 rng(5);
    for (size_t n = 0; n <= 70; ++n) {
        std::vector<uint256> leaves(n);
        for (uint256& l : leaves) {
            for (auto& byte : l) byte = static_cast<unsigned char>(rng());
        }
        EXPECT_EQ(ComputeMerkleRootFromLeaves(leaves), ReferenceRoot(leaves)) << n;
    }
}

TEST(MerkleTest, BlockRoots)
{
    CBlock block;
    for (uint32_t i = 0; i < 7; ++i) block.vtx.push_back(Tx(i));
    std::vector<uint256> txids, wtxids;
    for (const auto& tx : block.vtx) {
        txids.push_back(tx->GetHash().ToUint256());
        wtxids.push_back(tx->GetWitnessId().ToUint256());
    }
    wtxids[0].SetNull();
    bool mutated = true;
    EXPECT_EQ(ComputeBlockMerkleRoot(block, &mutated), ReferenceRoot(txids));
    EXPECT_FALSE(mutated);
    EXPECT_EQ(ComputeBlockWitnessRoot(block, &mutated), ReferenceRoot(wtxids));
    EXPECT_FALSE(mutated);
    EXPECT_NE(ComputeBlockWitnessRoot(block), ComputeBlockMerkleRoot(block));

    // A repeated trailing transaction keeps the root and sets the flag.
    CBlock repeated = block;
    repeated.vtx.push_back(block.vtx.back());
    EXPECT_EQ(ComputeBlockMerkleRoot(repeated, &mutated), ComputeBlockMerkleRoot(block));
    EXPECT_TRUE(mutated);

    CBlock one;
    one.vtx.push_back(Tx(1));
    EXPECT_EQ(ComputeBlockMerkleRoot(one), one.vtx[0]->GetHash().ToUint256());
    EXPECT_EQ(ComputeBlockWitnessRoot(one), uint256());
    EXPECT_EQ(ComputeBlockWitnessRoot(CBlock()), uint256());
}

TEST(MerkleTest, PathOfFiveLeaves)
{
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 5; ++i) txs.push_back(Tx(i));
    const auto id = [&](size_t i) { return txs[i]->GetHash().ToUint256(); };
    const uint256 ee = Node(id(4), id(4));
    const std::vector<uint256> expected{id(1), Node(id(2), id(3)), Node(ee, ee)};
    EXPECT_EQ(BlockMerklePath(txs, 0), expected);
    EXPECT_TRUE(BlockMerklePath({}, 0).empty());
    EXPECT_TRUE(BlockMerklePath({txs[0]}, 0).empty());
    EXPECT_TRUE(BlockMerklePath(txs, 5).empty());
}

// Every position of every tree size: the path folds the leaf back into the root.
TEST(MerkleTest, PathsRebuildTheRoot)
{
    std::vector<CTransactionRef> txs;
    for (uint32_t n = 1; n <= 100; ++n) {
        txs.push_back(Tx(n));
        std::vector<uint256> leaves;
        for (const auto& tx : txs) leaves.push_back(tx->GetHash().ToUint256());
        const uint256 root = ComputeMerkleRootFromLeaves(leaves);
        for (uint32_t pos = 0; pos < n; ++pos) {
            const std::vector<uint256> path = BlockMerklePath(txs, pos);
            uint256 node = leaves[pos];
            uint32_t p = pos;
            for (const uint256& sibling : path) {
                node = (p & 1) ? Node(sibling, node) : Node(node, sibling);
                p >>= 1;
            }
            ASSERT_EQ(node, root) << n << " " << pos;
        }
    }
}
