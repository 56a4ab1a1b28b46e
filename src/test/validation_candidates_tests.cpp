#include <validation.h>

#include <test/util/chain_builder.h>

#include <gtest/gtest.h>

#include <vector>

using test_chain::ChainBuilder;

namespace {

/**
 * A main chain of 10 empty blocks, active in a chain state, and in the same block index a side
 * branch forking after height 7 that reaches height 12 (more work than the main tip). Side
 * entries have their data, as if received.
 */
struct CandidateFixture : public ::testing::Test {
    ChainBuilder main;
    std::vector<CBlockIndex*> side; // side[i] is at height 8 + i
    Chainstate* cs{nullptr};

    void SetUp() override
    {
        main.ExtendEmpty(10);
        ChainBuilder other;
        other.ExtendEmpty(7);
        CBlockIndex* best = nullptr;
        for (int h = 8; h <= 12; ++h) {
            const CBlock block = other.MakeBlock(other.Tip(), {}, {.time_step = 700});
            other.Add(block);
            CBlockIndex* entry = WITH_LOCK(::cs_main, return main.Blockman().InsertHeader(block, best));
            WITH_LOCK(::cs_main, entry->nTx = 1; entry->m_chain_tx_count = entry->pprev->m_chain_tx_count + 1;
                      entry->nStatus |= BLOCK_HAVE_DATA; entry->RaiseValidity(BLOCK_VALID_TRANSACTIONS));
            side.push_back(entry);
        }
        ASSERT_EQ(side[0]->pprev, main.Tip()->GetAncestor(7));
        LOCK(::cs_main);
        cs = &main.Chainman().InitializeChainstate(nullptr);
        cs->m_chain.SetTipIndex(main.Tip());
        cs->TryAddBlockIndexCandidate(main.Tip());
    }
    CBlockIndex* Tip() { return main.Tip(); }
};

TEST_F(CandidateFixture, OnlyEntriesNotBehindTheTipAreAdded)
{
    LOCK(::cs_main);
    cs->TryAddBlockIndexCandidate(side[1]); // height 9: less work
    EXPECT_EQ(cs->setBlockIndexCandidates.count(side[1]), 0u);

    // Equal work: the block whose data arrived later loses.
    CBlockIndex* rival = side[2];
    ASSERT_EQ(rival->nChainWork, Tip()->nChainWork);
    rival->nSequenceId = Tip()->nSequenceId + 1;
    cs->TryAddBlockIndexCandidate(rival);
    EXPECT_EQ(cs->setBlockIndexCandidates.count(rival), 0u);
    rival->nSequenceId = Tip()->nSequenceId - 1;
    cs->TryAddBlockIndexCandidate(rival);
    EXPECT_EQ(cs->setBlockIndexCandidates.count(rival), 1u);
    EXPECT_EQ(cs->FindMostWorkChain(), rival) << "earlier arrival wins at equal work";

    cs->TryAddBlockIndexCandidate(side[4]);
    EXPECT_EQ(cs->FindMostWorkChain(), side[4]);

    // Once the side tip is the tip, every candidate with less work goes.
    cs->m_chain.SetTipIndex(side[4]);
    cs->PruneBlockIndexCandidates();
    EXPECT_EQ(cs->setBlockIndexCandidates.size(), 1u);
    EXPECT_EQ(*cs->setBlockIndexCandidates.begin(), side[4]);
}

TEST_F(CandidateFixture, CandidateAboveAFailedBlockIsMarkedAndDropped)
{
    LOCK(::cs_main);
    ChainstateManager& chainman = main.Chainman();
    cs->TryAddBlockIndexCandidate(side[4]);
    side[1]->nStatus |= BLOCK_FAILED_VALID;
    main.Blockman().m_dirty_entries.clear();

    EXPECT_EQ(cs->FindMostWorkChain(), Tip());
    EXPECT_EQ(chainman.m_best_invalid_entry, side[4]);
    for (int i = 2; i <= 4; ++i) {
        EXPECT_TRUE(side[i]->nStatus & BLOCK_FAILED_CHILD) << i;
        EXPECT_EQ(main.Blockman().m_dirty_entries.count(side[i]), 1u) << i;
    }
    EXPECT_FALSE(side[1]->nStatus & BLOCK_FAILED_CHILD);
    EXPECT_FALSE(side[0]->nStatus & BLOCK_FAILED_MASK);
    EXPECT_EQ(cs->setBlockIndexCandidates.count(side[4]), 0u);

    // Reconsidering the branch from its first block clears every mark on it and brings the side
    // tip back as a candidate.
    chainman.m_failed_block_set.insert(side[1]);
    cs->ClearBlockFailureFlags(side[0]);
    for (CBlockIndex* entry : side) EXPECT_FALSE(entry->nStatus & BLOCK_FAILED_MASK);
    EXPECT_EQ(chainman.m_best_invalid_entry, nullptr);
    EXPECT_TRUE(chainman.m_failed_block_set.empty());
    EXPECT_EQ(cs->FindMostWorkChain(), side[4]);
}

TEST_F(CandidateFixture, ReconsideringOneBranchClearsSiblingsThatFailedOnlyThroughAnAncestor)
{
    // A second branch off side[1] (height 9), at heights 10 and 11.
    ChainBuilder other;
    other.ExtendEmpty(7);
    for (int h = 8; h <= 9; ++h) other.Add(other.MakeBlock(other.Tip(), {}, {.time_step = 700}));
    ASSERT_EQ(other.Tip()->GetBlockHash(), side[1]->GetBlockHash());
    std::vector<CBlockIndex*> twig;
    CBlockIndex* best = nullptr;
    for (int h = 10; h <= 11; ++h) {
        const CBlock block = other.MakeBlock(other.Tip(), {}, {.time_step = 710});
        other.Add(block);
        CBlockIndex* entry = WITH_LOCK(::cs_main, return main.Blockman().InsertHeader(block, best));
        WITH_LOCK(::cs_main, entry->nTx = 1; entry->m_chain_tx_count = entry->pprev->m_chain_tx_count + 1;
                  entry->nStatus |= BLOCK_HAVE_DATA; entry->RaiseValidity(BLOCK_VALID_TRANSACTIONS));
        twig.push_back(entry);
    }
    ASSERT_EQ(twig[0]->pprev, side[1]);

    LOCK(::cs_main);
    // side[1] invalidated; the reconsidered block is the long branch's tip, so side[1] is cleared
    // as its ancestor. The twig then keeps a mark only where it has a failure of its own.
    for (const bool twig_failed_itself : {false, true}) {
        SCOPED_TRACE(twig_failed_itself);
        for (CBlockIndex* entry : twig) entry->nStatus &= ~BLOCK_FAILED_MASK;
        if (twig_failed_itself) twig[0]->nStatus |= BLOCK_FAILED_VALID;
        side[1]->nStatus |= BLOCK_FAILED_VALID;
        main.Chainman().m_failed_block_set.insert(side[1]);
        cs->MarkDescendantsFailed(side[1]);
        ASSERT_TRUE(twig[1]->nStatus & BLOCK_FAILED_MASK);
        cs->setBlockIndexCandidates.erase(twig[1]);
        cs->setBlockIndexCandidates.erase(side[3]);
        main.Blockman().m_dirty_entries.clear();

        cs->ClearBlockFailureFlags(side[4]);
        for (CBlockIndex* entry : side) EXPECT_FALSE(entry->nStatus & BLOCK_FAILED_MASK) << entry->nHeight;
        // An ancestor cleared on the way with more work than the tip competes again as well.
        EXPECT_EQ(cs->setBlockIndexCandidates.count(side[3]), 1u);
        if (twig_failed_itself) {
            EXPECT_EQ(twig[0]->nStatus & BLOCK_FAILED_MASK, uint32_t{BLOCK_FAILED_VALID});
            EXPECT_EQ(twig[1]->nStatus & BLOCK_FAILED_MASK, uint32_t{BLOCK_FAILED_CHILD});
            EXPECT_EQ(cs->setBlockIndexCandidates.count(twig[1]), 0u);
        } else {
            for (CBlockIndex* entry : twig) {
                EXPECT_FALSE(entry->nStatus & BLOCK_FAILED_MASK) << entry->nHeight;
                EXPECT_EQ(main.Blockman().m_dirty_entries.count(entry), 1u) << entry->nHeight;
            }
            // More work than the tip at height 10: a candidate again.
            EXPECT_EQ(cs->setBlockIndexCandidates.count(twig[1]), 1u);
        }
    }
}

TEST_F(CandidateFixture, CandidateAboveMissingDataWaitsForIt)
{
    LOCK(::cs_main);
    cs->TryAddBlockIndexCandidate(side[3]);
    cs->TryAddBlockIndexCandidate(side[4]);
    side[2]->nStatus &= ~BLOCK_HAVE_DATA;
    EXPECT_EQ(cs->FindMostWorkChain(), Tip());
    EXPECT_EQ(cs->setBlockIndexCandidates.count(side[3]), 0u);
    EXPECT_EQ(cs->setBlockIndexCandidates.count(side[4]), 0u);
    // Not failed: the blocks above only wait for the data.
    EXPECT_FALSE(side[3]->nStatus & BLOCK_FAILED_MASK);
    EXPECT_EQ(main.Chainman().m_best_invalid_entry, nullptr);
}

TEST_F(CandidateFixture, DescendantsOfAFailedBlockAndTheBestHeader)
{
    LOCK(::cs_main);
    ChainstateManager& chainman = main.Chainman();
    chainman.RecomputeBestHeader();
    EXPECT_EQ(chainman.m_best_header, side[4]);

    side[0]->nStatus |= BLOCK_FAILED_VALID;
    main.Blockman().m_dirty_entries.clear();
    cs->MarkDescendantsFailed(side[0]);
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(side[i]->nStatus & BLOCK_FAILED_CHILD) << i;
    EXPECT_FALSE(Tip()->nStatus & BLOCK_FAILED_MASK);
    EXPECT_TRUE(main.Blockman().m_dirty_entries.empty());

    chainman.RecomputeBestHeader();
    EXPECT_EQ(chainman.m_best_header, Tip());
}

} // namespace
