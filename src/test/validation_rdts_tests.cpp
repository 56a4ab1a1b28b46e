// The start-up correction of inherited classic-header blocks on a synthetic regtest tree: which
// entries end up invalid, where the tip lands, what is written, and that a second start finds
// nothing left to do.

#include <kernel/chainparams.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using test_chain::ActivationNode;
using test_chain::BlockOptions;
using test_chain::ChainBuilder;

// Each block is added to the builder before the next is made, so every block extends the one
// before it. The result holds only the n new blocks, lowest first, and the builder's tip is left
// on the last of them.
std::vector<CBlock> Grow(ChainBuilder& chain, int n, const BlockOptions& options = {})
{
    std::vector<CBlock> blocks;
    for (int i = 0; i < n; ++i) {
        blocks.push_back(chain.MakeBlock(chain.Tip(), {}, options));
        chain.Add(blocks.back());
    }
    return blocks;
}

/** Heights 1..3 shared ("c1".."c3"), then branch a at heights 4..7 ("a4".."a7") and branch b at
 *  heights 4..6 ("b4".."b6"). Without corrections the tip is a7. */
struct Tree {
    Tree()
    {
        // Both builders must produce identical blocks for the first three heights: only those of a
        // are named and later fed to a node, yet b4 has to find c3 as its parent.
        ChainBuilder b;
        const std::vector<CBlock> common = Grow(a, 3);
        Grow(b, 3);
        for (int i = 0; i < 3; ++i) Name("c", 1 + i, common[i]);
        const std::vector<CBlock> branch_a = Grow(a, 4);
        // The different time step makes b4 differ from a4. With default options b would repeat the
        // blocks of a and there would be no fork.
        const std::vector<CBlock> branch_b = Grow(b, 3, {.time_step = 700});
        for (int i = 0; i < 4; ++i) Name("a", 4 + i, branch_a[i]);
        for (int i = 0; i < 3; ++i) Name("b", 4 + i, branch_b[i]);
    }
    void Name(const std::string& branch, int height, const CBlock& block)
    {
        // The insertion order puts every parent before its children, as Loaded feeds the blocks in
        // this order. Branch a comes before b, so a7 is already the tip when the shorter branch
        // arrives.
        order.push_back(branch + std::to_string(height));
        blocks.emplace(order.back(), block);
    }

    ChainBuilder a;
    std::vector<std::string> order;
    std::map<std::string, CBlock> blocks;
};

const Tree& SharedTree()
{
    static const Tree tree;
    return tree;
}

struct Loaded {
    // Every instance gets a node of its own, so flags changed on the entries in one case do not
    // carry over to the next.
    explicit Loaded(const Tree& tree) : node{tree.a.Params()}
    {
        for (const std::string& name : tree.order) {
            EXPECT_TRUE(node.Process(tree.blocks.at(name))) << name;
        }
    }
    // Looks the name up in SharedTree(), whatever tree the constructor was given, so both have to
    // be the same tree.
    CBlockIndex* Entry(const std::string& name) { return node.Entry(SharedTree().blocks.at(name)); }
    ActivationNode node;
};

TEST(CorrectRdtsInvalidBlocks, ClassicEntriesAndTheirDescendantsBecomeInvalidAndTheTipMovesToTheBestValidBranch)
{
    struct Case {
        std::vector<std::string> classic;
        std::string tip;
    };
    // The expected tip is the highest block with no classic block at or below it on its branch.
    // With a5 classic, a4 is the best left on branch a and b6 wins at height 6; with b4 classic as
    // well, b stops at c3 and a4 wins.
    const std::vector<Case> cases{
        {{}, "a7"},
        {{"a5"}, "b6"},
        {{"a5", "b4"}, "a4"},
        // a7 is already a descendant of a6 when its turn comes: it is skipped, not invalidated again.
        {{"a7", "b5", "a6"}, "a5"},
        {{"c2"}, "c1"},
        // A classic entry off the active chain leaves the tip alone.
        {{"b6"}, "a7"},
    };
    const Tree& tree = SharedTree();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.classic));
        Loaded loaded{tree};
        ActivationNode& node = loaded.node;
        std::vector<CBlockIndex*> classic;
        {
            LOCK(::cs_main);
            for (const std::string& name : c.classic) {
                classic.push_back(loaded.Entry(name));
                // The block went through normal processing first; clearing this flag afterwards is
                // what makes its entry a classic one.
                classic.back()->header_v2 = false;
            }
        }
        // Counted after loading, so that only tip changes caused by the correction can show up.
        const size_t tips_before = node.Notifications().TipHeights().size();

        bilingual_str error;
        ASSERT_TRUE(node.State().CorrectRdtsInvalidBlocks(error)) << error.original;
        EXPECT_TRUE(error.empty());

        LOCK(::cs_main);
        CBlockIndex* expected_tip = loaded.Entry(c.tip);
        EXPECT_EQ(node.Tip(), expected_tip);
        EXPECT_EQ(node.Chainman().m_best_header, expected_tip);
        if (c.classic.empty()) {
            // Nothing to correct: no activation, no write.
            EXPECT_EQ(node.Notifications().TipHeights().size(), tips_before);
        } else {
            // The full write leaves the coins database at the new tip.
            EXPECT_EQ(node.State().CoinsDB().GetBestBlock(), expected_tip->GetBlockHash());
        }

        std::set<CBlockIndex*> expected_failed_set;
        for (const std::string& name : tree.order) {
            CBlockIndex* entry = loaded.Entry(name);
            const CBlockIndex* lowest_classic_ancestor{nullptr};
            for (CBlockIndex* bad : classic) {
                // An entry is its own ancestor at its own height, so a classic entry matches
                // itself. For a classic block higher than the entry GetAncestor gives null, which
                // never matches.
                if (entry->GetAncestor(bad->nHeight) != bad) continue;
                if (!lowest_classic_ancestor || bad->nHeight < lowest_classic_ancestor->nHeight) lowest_classic_ancestor = bad;
            }
            uint32_t expected_bits{0};
            // Only the lowest classic block on a path is marked as failed itself. With a6 and a7
            // both classic, a6 gets BLOCK_FAILED_VALID, while a7 gets BLOCK_FAILED_CHILD like any
            // other descendant.
            if (lowest_classic_ancestor == entry) {
                expected_bits = BLOCK_FAILED_VALID;
                expected_failed_set.insert(entry);
            } else if (lowest_classic_ancestor) {
                expected_bits = BLOCK_FAILED_CHILD;
            }
            EXPECT_EQ(entry->nStatus & BLOCK_FAILED_MASK, expected_bits) << name;
        }
        // The set holds just the roots of the invalid parts: for a7, b5 and a6 it is a6 and b5,
        // without a7.
        EXPECT_EQ(node.Chainman().m_failed_block_set, expected_failed_set);
    }
}

TEST(CorrectRdtsInvalidBlocks, TheNextStartFindsNothingLeftToDo)
{
    Loaded loaded{SharedTree()};
    ActivationNode& node = loaded.node;
    {
        LOCK(::cs_main);
        loaded.Entry("a6")->header_v2 = false;
        loaded.Entry("b5")->header_v2 = false;
    }
    bilingual_str error;
    ASSERT_TRUE(node.State().CorrectRdtsInvalidBlocks(error)) << error.original;
    // Heights 6 and 7 of branch a and 5 and 6 of branch b are out, which leaves a5 ahead of b4.
    ASSERT_EQ(node.Tip(), loaded.Entry("a5"));
    {
        LOCK(::cs_main);
        // The test never sets the flags of a6 and b5 back, so an empty result is owed to the first
        // correction.
        EXPECT_TRUE(CollectNonV2BlockIndexes(node.Chainman()).empty());
    }
    std::map<const CBlockIndex*, uint32_t> status_before;
    for (const std::string& name : SharedTree().order) {
        // The whole status word is kept, not just the failure bits, so a second run that touched
        // any other bit would be noticed too.
        status_before[loaded.Entry(name)] = WITH_LOCK(::cs_main, return loaded.Entry(name)->nStatus);
    }
    const size_t tips_before = node.Notifications().TipHeights().size();

    ASSERT_TRUE(node.State().CorrectRdtsInvalidBlocks(error)) << error.original;
    EXPECT_EQ(node.Tip(), loaded.Entry("a5"));
    EXPECT_EQ(node.Notifications().TipHeights().size(), tips_before);
    LOCK(::cs_main);
    for (const auto& [entry, status] : status_before) EXPECT_EQ(entry->nStatus, status) << entry->nHeight;
}

} // namespace
