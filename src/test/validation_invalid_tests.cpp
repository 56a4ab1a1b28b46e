// Invalid chains on the synthetic regtest chain: invalidating blocks in and off the active chain
// and reconsidering them, invalidation and reorganisation across duplicate coinbases, and the
// warning about an invalid chain with much more work.

#include <kernel/chainparams.h>
#include <kernel/warning.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

using test_chain::ActivationNode;
using test_chain::BlockOptions;
using test_chain::ChainBuilder;
using test_chain::ProcessAll;

// Blocks[i] sits at height i + 1, so blocks[6] is height 7. Invalidating it takes off heights 10,
// 9, 8 and 7 and leaves height 6 as the tip.
TEST(InvalidateBlock, ThreeBelowTheTipDisconnectsFourBlocksWithTheRightMarks)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(10);
    ActivationNode node{chain.Params(), {.with_signals = true, .with_mempool = true}};
    ProcessAll(node, blocks);
    const size_t tips_before = node.Notifications().TipHeights().size();

    BlockValidationState state;
    CBlockIndex* target = node.Entry(blocks[6]);
    ASSERT_TRUE(node.State().InvalidateBlock(state, target)) << state.ToString();
    EXPECT_EQ(node.Height(), 6);
    // The comparisons are exact: the invalidated block carries only BLOCK_FAILED_VALID and its
    // descendants only BLOCK_FAILED_CHILD, so a block with both bits would fail here.
    EXPECT_EQ(node.FailureBits(blocks[6]), uint32_t{BLOCK_FAILED_VALID});
    for (const int i : {7, 8, 9}) EXPECT_EQ(node.FailureBits(blocks[i]), uint32_t{BLOCK_FAILED_CHILD}) << i;
    EXPECT_EQ(node.FailureBits(blocks[5]), 0u);
    {
        LOCK(::cs_main);
        // Only the block that was invalidated itself enters the set; the three descendants are
        // known by their flags alone. The best header was height 10, now above a failed block, so
        // it has to fall back to the new tip.
        EXPECT_EQ(node.Chainman().m_failed_block_set, std::set<CBlockIndex*>{target});
        EXPECT_EQ(node.Chainman().m_best_header, node.Tip());
        EXPECT_EQ(node.State().setBlockIndexCandidates.count(node.Entry(blocks[9])), 0u);
    }
    const std::vector<int> tips = node.Notifications().TipHeights();
    // Four blocks come off, but listeners hear of one tip change, straight to height 6, with no
    // notice for heights 9, 8 and 7.
    ASSERT_EQ(tips.size(), tips_before + 1);
    EXPECT_EQ(tips.back(), 6);

    // Re-activating changes nothing; reconsidering brings the blocks back.
    EXPECT_TRUE(node.State().ActivateBestChain(state));
    EXPECT_EQ(node.Height(), 6);
    {
        LOCK(::cs_main);
        // Clearing the flags does not move the best header, which the invalidation lowered to
        // height 6, so it is recomputed as well. Both happen under one hold of cs_main, which ends
        // before the activation that reconnects heights 7 to 10.
        node.State().ClearBlockFailureFlags(target);
        node.Chainman().RecomputeBestHeader();
    }
    EXPECT_TRUE(node.State().ActivateBestChain(state));
    EXPECT_EQ(node.Height(), 10);
    for (const CBlock& block : blocks) EXPECT_EQ(node.FailureBits(block), 0u);
}

TEST(InvalidateBlock, GenesisAndBlocksOffTheActiveChain)
{
    ChainBuilder a;
    ChainBuilder b;
    const std::vector<CBlock> common = a.Grow(2);
    // The result is dropped on purpose: b must build the same two blocks as a, so that its later
    // branch attaches to the common blocks the node has.
    b.Grow(2);
    const std::vector<CBlock> branch_a = a.Grow(3);
    // The different time step gives these blocks other hashes than branch_a's. With heights 3..4
    // against 3..5 this branch has less work and never becomes active.
    const std::vector<CBlock> branch_b = b.Grow(2, {.time_step = 700});
    ActivationNode node{a.Params()};
    ProcessAll(node, common);
    ProcessAll(node, branch_a);
    ProcessAll(node, branch_b);
    const size_t tips_before = node.Notifications().TipHeights().size();

    BlockValidationState state;
    CBlockIndex* const genesis = WITH_LOCK(::cs_main, return node.State().m_chain.Genesis());
    // The refusal shows only in the return value: the state stays valid, so a caller that looks at
    // the state alone would take this for a success.
    EXPECT_FALSE(node.State().InvalidateBlock(state, genesis));
    EXPECT_TRUE(state.IsValid());
    EXPECT_EQ(node.Height(), 5);

    // Nothing needs disconnecting for a block off the active chain. Only the marks change, so the
    // tip stays and no tip notification is sent.
    EXPECT_TRUE(node.State().InvalidateBlock(state, node.Entry(branch_b[0])));
    EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(branch_a.back()));
    EXPECT_EQ(node.FailureBits(branch_b[0]), uint32_t{BLOCK_FAILED_VALID});
    EXPECT_EQ(node.FailureBits(branch_b[1]), uint32_t{BLOCK_FAILED_CHILD});
    for (const CBlock& block : branch_a) EXPECT_EQ(node.FailureBits(block), 0u);
    EXPECT_EQ(node.Notifications().TipHeights().size(), tips_before);
}

TEST(InvalidateBlock, DuplicateCoinbasesNeitherAbortAnInvalidationNorAReorganisation)
{
    // Without the coinbase height rule two coinbases may repeat once the first one's output is
    // spent, as the historic duplicate coinbases did.
    CChainParams::RegTestOptions options;
    // A height no chain here reaches keeps the rule off; with it on, a coinbase copied from height
    // 1 would be refused at height 103.
    options.buriedHeights[Consensus::BURIED_BIP34] = std::numeric_limits<int32_t>::max();
    ChainBuilder chain{options};
    // A coinbase can be spent after 100 blocks, so with 101 blocks in place the one from height 1
    // can be spent at height 102.
    std::vector<CBlock> blocks = chain.Grow(101);
    const CTransactionRef spend = chain.Split(chain.TakeCoin(), 2, 5000);
    ASSERT_EQ(spend->vin[0].prevout.hash, blocks[0].vtx[0]->GetHash());
    blocks.push_back(chain.MakeBlock(chain.Tip(), {spend}));
    chain.Add(blocks.back());
    CBlock duplicate = chain.MakeBlock(chain.Tip(), {});
    // The block at height 103 creates the same outpoint as height 1, which height 102 has spent.
    // On the way down, disconnecting 103 removes that coin, 102 restores the first one, and 1
    // removes it again. The removal thus happens twice for one outpoint, and neither may count as
    // a fatal inconsistency.
    duplicate.vtx[0] = blocks[0].vtx[0];
    // Finish comes after the swap because the header commits to the block's transactions; a header
    // made for the old coinbase would not match.
    chain.Finish(duplicate);
    chain.Add(duplicate);
    blocks.push_back(duplicate);
    const std::vector<CBlock> more = chain.Grow(2);
    blocks.insert(blocks.end(), more.begin(), more.end());

    // A competing branch from genesis, longer by one.
    ChainBuilder other{options};
    // The chain has 101 + 1 + 1 + 2 = 105 blocks, so this branch has 106 and wins on work, which
    // forces the node to disconnect everything down to genesis.
    const std::vector<CBlock> longer = other.Grow(static_cast<int>(blocks.size()) + 1, {.time_step = 700});

    for (const bool reorganise : {false, true}) {
        SCOPED_TRACE(reorganise ? "reorganisation" : "invalidation");
        ActivationNode node{chain.Params(), {.with_mempool = true}};
        ProcessAll(node, blocks);
        ASSERT_EQ(node.Height(), static_cast<int>(blocks.size()));
        if (reorganise) {
            ProcessAll(node, longer);
            EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(longer.back()));
        } else {
            BlockValidationState state;
            ASSERT_TRUE(node.State().InvalidateBlock(state, node.Entry(blocks[0]))) << state.ToString();
            EXPECT_EQ(node.Height(), 0);
            EXPECT_EQ(node.FailureBits(blocks[0]), uint32_t{BLOCK_FAILED_VALID});
            EXPECT_EQ(node.FailureBits(duplicate), uint32_t{BLOCK_FAILED_CHILD});
        }
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
    }
}

TEST(InvalidateBlock, ABlockWhoseDataCannotBeHadOnTheWayDownMarksNothingItShouldNot)
{
    // Heights 1..5 shared; 6..10 active; a branch of the same work from 5, arrived later.
    ChainBuilder a;
    ChainBuilder b;
    const std::vector<CBlock> common = a.Grow(5);
    b.Grow(5);
    const std::vector<CBlock> active = a.Grow(5);
    const std::vector<CBlock> branch = b.Grow(5, {.time_step = 700});
    // The block at height 8, two below the tip at height 10, which is the height named in the
    // expected error.
    const CBlock& t_minus_2 = active[2];
    struct Case {
        const char* name;
        //! Data dropped as unreadable (else still listed as stored, at a place holding nothing).
        bool dropped;
    };
    // Found unreadable before anything is disconnected, the block is dropped as it would have been
    // before: the answer is the same, and the tip stays where it was.
    const std::string error{"Block " + GetBlockIdentity(t_minus_2).ToString() +
                            " at height 8 has no stored data; it is being fetched again from a peer"};
    const Case cases[] = {{"dropped", true}, {"unreadable", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationNode node{a.Params(), {.with_mempool = true}};
        ProcessAll(node, common);
        ProcessAll(node, active);
        ProcessAll(node, branch);
        ASSERT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(active.back()));
        {
            LOCK(::cs_main);
            if (c.dropped) {
                node.Blockman().DropUnreadableBlockData(*node.Entry(t_minus_2));
            } else {
                // Only the position moves, by 1 MiB. The entry still claims to have its data, so
                // the fault shows up when the block is read and not when its status is checked.
                node.Entry(t_minus_2)->nDataPos += 1 << 20;
            }
        }
        // Checks the flags of each block and also the failed set, since a mark left in either
        // would outlive the failed call. It takes cs_main itself for the set.
        const auto unmarked = [&] {
            for (const auto* blocks : {&common, &active, &branch}) {
                for (const CBlock& block : *blocks)
                    EXPECT_EQ(node.FailureBits(block), 0u) << block.GetHash().ToString();
            }
            LOCK(::cs_main);
            EXPECT_TRUE(node.Chainman().m_failed_block_set.empty());
        };

        BlockValidationState state;
        // The target is height 5, so heights 10 down to 5 would have to come off, and height 8 is
        // in the way. The call must fail without leaving the tip part of the way down.
        EXPECT_FALSE(node.State().InvalidateBlock(state, node.Entry(common.back())));
        EXPECT_EQ(state.ToString(), error);
        EXPECT_EQ(node.Height(), 10);
        unmarked();
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
        // The blocks taken off come back with the next activation.
        BlockValidationState activation;
        EXPECT_TRUE(node.State().ActivateBestChain(activation)) << activation.ToString();
        EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(active.back()));

        // Preferring the branch of the same work needs the same disconnection.
        BlockValidationState precious;
        // The fork point is height 5, so switching means disconnecting 10 down to 6, again through
        // height 8.
        EXPECT_FALSE(node.State().MarkPreciousBlock(precious, node.Entry(branch.back())));
        EXPECT_EQ(precious.ToString(), error);
        EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(active.back()));
        unmarked();
        // Above the block nothing stands in the way.
        BlockValidationState above;
        // Invalidating height 9 takes off only 10 and 9. The unreadable block becomes the tip but
        // is not itself disconnected, so its missing data does not matter.
        EXPECT_TRUE(node.State().InvalidateBlock(above, node.Entry(active[3]))) << above.ToString();
        EXPECT_EQ(node.Height(), 8);
        EXPECT_EQ(node.FailureBits(active[3]), uint32_t{BLOCK_FAILED_VALID});
    }
}

TEST(InvalidateBlock, AnUndoRecordThatDoesNotReadIsMadeAgainOnTheWayDown)
{
    // Heights 1..101 shared; 102..106 active, the last spending a coinbase; a branch of the same
    // work.
    ChainBuilder a;
    ChainBuilder b;
    const std::vector<CBlock> common = a.Grow(101);
    b.Grow(101);
    std::vector<CBlock> active = a.Grow(4);
    active.push_back(a.MakeBlock(a.Tip(), {a.Split(a.TakeCoin(), 2, 5000)}));
    a.Add(active.back());
    const std::vector<CBlock> branch = b.Grow(5, {.time_step = 700});
    for (const bool precious : {false, true}) {
        SCOPED_TRACE(precious ? "the branch preferred" : "the active chain invalidated");
        ActivationNode node{a.Params()};
        ProcessAll(node, common);
        ProcessAll(node, active);
        ProcessAll(node, branch);
        {
            // One bit of the spending block's undo record.
            LOCK(::cs_main);
            const CBlockIndex& entry = *node.Entry(active.back());
            const fs::path file = node.Blockman().UndoFilePath(FlatFilePos{entry.nFile, 0});
            // The stream is closed at the end of this scope, which puts the changed byte in the
            // file before the node reads the record.
            std::fstream stream{file, std::ios::in | std::ios::out | std::ios::binary};
            stream.seekg(static_cast<std::streamoff>(entry.nUndoPos + 3));
            const char byte = static_cast<char>(stream.get());
            // Reading moved the position on by one, and a file stream needs a seek between a read
            // and a write, so the offset is set again.
            stream.seekp(static_cast<std::streamoff>(entry.nUndoPos + 3));
            stream.put(static_cast<char>(byte ^ 0x01));
        }
        BlockValidationState state;
        if (precious) {
            EXPECT_TRUE(node.State().MarkPreciousBlock(state, node.Entry(branch.back()))) << state.ToString();
        } else {
            EXPECT_TRUE(node.State().InvalidateBlock(state, node.Entry(active.front()))) << state.ToString();
            // Invalidating height 102 only steps back to height 101; this call then moves onto the
            // branch. MarkPreciousBlock does both in one call.
            EXPECT_TRUE(node.State().ActivateBestChain(state)) << state.ToString();
        }
        EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(branch.back()));
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
        // This node never saw the active chain. Equal coin hashes therefore show that the remade
        // undo record gave back the coin spent at height 106 and left nothing extra behind.
        ActivationNode fresh{b.Params()};
        ProcessAll(fresh, common);
        ProcessAll(fresh, branch);
        EXPECT_EQ(node.UtxoHash(), fresh.UtxoHash());
    }
}

// The tip is at height 4 and each block adds the same work. An invalid block at height 10 is 6
// blocks ahead and gives no warning; at height 11 it is 7 ahead and does.
TEST(InvalidChains, TheForkWarningNeedsMoreThanSixBlocksOfExtraWork)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(12);
    // A tip of any age ends initial download, as the warning needs.
    ActivationNode node{chain.Params(), {.max_tip_age_seconds = std::numeric_limits<int32_t>::max()}};
    ProcessAll(node, std::vector<CBlock>(blocks.begin(), blocks.begin() + 4));
    ASSERT_FALSE(node.Chainman().InInitialBlockDownload());
    std::vector<CBlockHeader> headers;
    for (const CBlock& block : blocks) headers.push_back(block.GetBlockHeader());
    BlockValidationState state;
    // Heights 5 to 12 are known by header only, which is enough to give them index entries with
    // chain work while the tip stays at height 4.
    ASSERT_TRUE(node.Chainman().ProcessNewBlockHeaders(headers, true, state));

    struct Case {
        int invalid_height;
        bool warned;
    };
    // The order matters: height 9 comes last, after two warned cases, so it also checks that a
    // warning already set is withdrawn.
    for (const Case c : {Case{10, false}, Case{11, true}, Case{12, true}, Case{9, false}}) {
        SCOPED_TRACE(c.invalid_height);
        LOCK(::cs_main);
        // The entry is set directly, with no block actually failing, so that only the comparison
        // of work is tested.
        node.Chainman().m_best_invalid_entry = node.Entry(blocks[c.invalid_height - 1]);
        node.State().CheckForkWarningConditions();
        EXPECT_EQ(node.Notifications().Warning(kernel::Warning::LARGE_WORK_INVALID_CHAIN).has_value(), c.warned);
    }
}

} // namespace
