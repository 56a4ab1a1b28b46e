// Chain activation on the synthetic regtest chain: competing branches and reorganisations, an
// invalid block inside the better branch, mutated blocks, what subscribers see and when, the
// wait for a slow subscriber, -stopatheight, precious blocks, and reading block files.

#include <coins/disconnected.h>
#include <kernel/chainparams.h>
#include <kernel/warning.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>
#include <test/util/chain_driver.h>
#include <test/util/disk_node.h>
#include <test/util/pool_fixture.h>
#include <test/util/tempdir.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_chain::ActivationNode;
using test_chain::ActivationNodeOptions;
using test_chain::BlockOptions;
using test_chain::ChainBuilder;
using test_chain::DiskNode;
using test_chain::ProcessAll;
using test_chain::RecordedChain;

bool InPool(CTxMemPool& pool, const CTransactionRef& tx)
{
    LOCK(pool.cs);
    return pool.GetIter(tx->GetHash().ToUint256()).has_value();
}

/** Puts `tx` into the pool without acceptance's checks. */
void AddToPool(CTxMemPool& pool, const CTransactionRef& tx)
{
    LOCK(pool.cs);
    auto changes = CTxMemPool::StagedChanges::Create(pool);
    changes->StageNewEntry(tx, /*fee=*/5000, /*time=*/1, /*entry_height=*/1, pool.GetSequence(), {}, false, 0,
                           /*sigops_cost=*/0, LockPoints{});
    changes->Commit();
}

TEST(ChainActivation, ReorganisationsMoveTheTipAndMatchAFreshReplay)
{
    constexpr int HEIGHT{150};
    const RecordedChain a{HEIGHT};
    for (const int depth : {1, 10, 50}) {
        SCOPED_TRACE(depth);
        // b shares a's first HEIGHT - depth blocks and has one block more.
        const RecordedChain b{HEIGHT + 1, HEIGHT + 1 - depth};
        ActivationNode node{a.chain.Params(), {.with_mempool = true}};
        ProcessAll(node, a.blocks);
        ASSERT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(a.blocks.back()));

        // A transaction the new branch confirms, waiting in the pool.
        const CBlock& first_new = b.blocks[HEIGHT - depth];
        ASSERT_GE(first_new.vtx.size(), 2u);
        AddToPool(*node.Mempool(), first_new.vtx[1]);
        ASSERT_TRUE(InPool(*node.Mempool(), first_new.vtx[1]));

        ProcessAll(node, std::vector<CBlock>(b.blocks.begin() + (HEIGHT - depth), b.blocks.end()));
        EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(b.blocks.back()));
        EXPECT_EQ(node.Height(), HEIGHT + 1);
        EXPECT_FALSE(InPool(*node.Mempool(), first_new.vtx[1]));
        for (int h = HEIGHT + 1 - depth; h <= HEIGHT; ++h) {
            const CBlockIndex* old_entry = node.Entry(a.blocks[h - 1]);
            EXPECT_FALSE(WITH_LOCK(::cs_main, return node.State().m_chain.Contains(old_entry))) << h;
            EXPECT_EQ(WITH_LOCK(::cs_main, return old_entry->nStatus) & BLOCK_FAILED_MASK, 0u) << h;
        }

        ActivationNode fresh{b.chain.Params()};
        ProcessAll(fresh, b.blocks);
        EXPECT_EQ(node.UtxoHash(), fresh.UtxoHash());
    }
}

TEST(ChainActivation, AnInvalidBlockInTheBetterBranchLeavesTheBestValidChain)
{
    ChainBuilder a;
    ChainBuilder b;
    const std::vector<CBlock> common = a.Grow(5);
    b.Grow(5);
    const std::vector<CBlock> branch_a = a.Grow(3);
    std::vector<CBlock> branch_b = b.Grow(1, {.time_step = 700});
    const std::vector<CBlock> bad = b.Grow(1, {.time_step = 700, .coinbase_bonus = 1});
    const std::vector<CBlock> rest = b.Grow(4, {.time_step = 700});
    branch_b.insert(branch_b.end(), bad.begin(), bad.end());
    branch_b.insert(branch_b.end(), rest.begin(), rest.end());

    ActivationNode node{a.Params()};
    ProcessAll(node, common);
    ProcessAll(node, branch_a);
    // Up to the block after the bad one the headers carry enough work to try the branch.
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(node.Process(branch_b[i])) << i;

    EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(branch_a.back()));
    {
        LOCK(::cs_main);
        EXPECT_EQ(node.Entry(branch_b[0])->nStatus & BLOCK_FAILED_MASK, 0u);
        EXPECT_EQ(node.Entry(branch_b[1])->nStatus & BLOCK_FAILED_MASK, uint32_t{BLOCK_FAILED_VALID});
        EXPECT_EQ(node.Entry(branch_b[2])->nStatus & BLOCK_FAILED_MASK, uint32_t{BLOCK_FAILED_CHILD});
        EXPECT_EQ(node.Entry(branch_b[3])->nStatus & BLOCK_FAILED_MASK, uint32_t{BLOCK_FAILED_CHILD});
        EXPECT_EQ(node.Chainman().m_failed_block_set.count(node.Entry(branch_b[1])), 1u);
        EXPECT_EQ(node.Chainman().m_best_header, node.Tip());
    }

    // A later child of the failed branch is refused outright.
    EXPECT_FALSE(node.Process(branch_b[4]));
    EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(branch_a.back()));
}

/** Records the block events a subscriber sees, in order. */
class EventRecorder : public CValidationInterface
{
public:
    std::vector<std::string> Events()
    {
        std::lock_guard lock{m_mutex};
        return m_events;
    }
    std::vector<BlockValidationState> Checked()
    {
        std::lock_guard lock{m_mutex};
        return m_checked;
    }

protected:
    void UpdatedBlockTip(const CBlockIndex* tip, const CBlockIndex*, bool) override
    {
        Record("UpdatedBlockTip " + std::to_string(tip->nHeight));
    }
    void ActiveTipChange(const CBlockIndex& tip, bool) override { Record("ActiveTipChange " + std::to_string(tip.nHeight)); }
    void BlockConnected(ChainstateRole, const std::shared_ptr<const CBlock>&, const CBlockIndex* index) override
    {
        Record("BlockConnected " + std::to_string(index->nHeight));
    }
    void BlockChecked(const CBlock& block, const BlockValidationState& state) override
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back("BlockChecked " + std::to_string(block.height));
        m_checked.push_back(state);
    }

private:
    void Record(std::string event)
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back(std::move(event));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<BlockValidationState> m_checked;
};

TEST(ChainActivation, SubscribersSeeCheckedThenConnectedThenTheNewTip)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(2);
    ActivationNode node{chain.Params(), {.with_signals = true}};
    EventRecorder recorder;
    node.Signals()->RegisterValidationInterface(&recorder);
    ProcessAll(node, blocks);
    node.SyncQueue();
    node.Signals()->UnregisterInterface(&recorder);

    const std::vector<std::string> events = recorder.Events();
    for (const int height : {1, 2}) {
        SCOPED_TRACE(height);
        const auto pos = [&](const std::string& name) {
            return std::find(events.begin(), events.end(), name + " " + std::to_string(height)) - events.begin();
        };
        const auto checked = pos("BlockChecked");
        ASSERT_LT(checked, std::ssize(events));
        ASSERT_LT(pos("BlockConnected"), std::ssize(events));
        ASSERT_LT(pos("UpdatedBlockTip"), std::ssize(events));
        ASSERT_LT(pos("ActiveTipChange"), std::ssize(events));
        EXPECT_LT(checked, pos("BlockConnected"));
        EXPECT_LT(pos("BlockConnected"), pos("UpdatedBlockTip"));
        EXPECT_LT(checked, pos("ActiveTipChange"));
    }
    for (const BlockValidationState& state : recorder.Checked()) EXPECT_TRUE(state.IsValid()) << state.ToString();
    EXPECT_EQ(node.Notifications().TipHeights(), (std::vector<int>{0, 1, 2}));
}

TEST(ChainActivation, AMutatedBlockIsRefusedWithoutMarkingTheRealOne)
{
    ChainBuilder chain;
    const std::vector<CBlock> prefix = chain.Grow(101);
    const test_chain::WalletCoin first = chain.TakeCoin();
    const test_chain::WalletCoin second = chain.TakeCoin();
    const CBlock real = chain.MakeBlock(chain.Tip(), {chain.Split(first, 2, 5000), chain.Split(second, 2, 5000)});

    // Three transactions: repeating the last keeps the merkle root.
    CBlock duplicated = real;
    duplicated.vtx.push_back(duplicated.vtx.back());
    // A changed witness keeps the txids, and so the header, but breaks the witness commitment.
    CBlock witness_changed = real;
    {
        CMutableTransaction mtx{*witness_changed.vtx[1]};
        mtx.vin[0].scriptWitness.stack[0].back() ^= 0x01;
        witness_changed.vtx[1] = MakeTransactionRef(std::move(mtx));
    }

    ActivationNode node{chain.Params(), {.with_signals = true}};
    EventRecorder recorder;
    node.Signals()->RegisterValidationInterface(&recorder);
    ProcessAll(node, prefix);
    for (const CBlock* mutated : {&duplicated, &witness_changed}) {
        ASSERT_EQ(GetBlockIdentity(*mutated), GetBlockIdentity(real));
        EXPECT_FALSE(node.Process(*mutated));
        ASSERT_FALSE(recorder.Checked().empty());
        EXPECT_EQ(recorder.Checked().back().GetResult(), BlockValidationResult::BLOCK_MUTATED)
            << recorder.Checked().back().ToString();
        if (const CBlockIndex* entry = node.Entry(real)) {
            EXPECT_EQ(WITH_LOCK(::cs_main, return entry->nStatus) & (BLOCK_FAILED_MASK | BLOCK_HAVE_DATA), 0u);
        }
    }

    bool new_block{false};
    EXPECT_TRUE(node.Process(real, &new_block));
    EXPECT_TRUE(new_block);
    EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(real));
    node.Signals()->UnregisterInterface(&recorder);
}

/** Holds the notification thread in BlockConnected for a moment and notes how far the tip ran
 *  ahead of the block being delivered. */
class SlowSubscriber : public CValidationInterface
{
public:
    explicit SlowSubscriber(ActivationNode& node) : m_node{node} {}
    int MaxLead()
    {
        std::lock_guard lock{m_mutex};
        return m_max_lead;
    }

protected:
    void BlockConnected(ChainstateRole, const std::shared_ptr<const CBlock>&, const CBlockIndex* index) override
    {
        const int lead = m_node.Height() - index->nHeight;
        {
            std::lock_guard lock{m_mutex};
            m_max_lead = std::max(m_max_lead, lead);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{3});
    }

private:
    ActivationNode& m_node;
    std::mutex m_mutex;
    int m_max_lead{0};
};

TEST(ChainActivation, ActivationWaitsForASlowSubscriberToCatchUp)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(40);
    ActivationNode node{chain.Params(), {.with_signals = true}};
    SlowSubscriber slow{node};
    node.Signals()->RegisterValidationInterface(&slow);
    ProcessAll(node, blocks);
    node.SyncQueue();
    node.Signals()->UnregisterInterface(&slow);
    // Each block queues two notifications and activation lets at most ten wait before a step,
    // so a delivered block is never more than a handful behind the tip.
    EXPECT_LE(slow.MaxLead(), 7);
    EXPECT_EQ(node.Height(), 40);
}

TEST(ChainActivation, StopAtHeightEndsActivationWithSuccess)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(10);
    ActivationNode node{chain.Params()};
    {
        LOCK(::cs_main);
        for (const CBlock& block : blocks) {
            BlockValidationState state;
            ASSERT_TRUE(node.Chainman().AcceptBlock(std::make_shared<const CBlock>(block), state, nullptr,
                                                    /*fRequested=*/true, nullptr, nullptr, /*min_pow_checked=*/true))
                << state.ToString();
        }
    }
    node.Notifications().m_stop_at_height = 5;
    BlockValidationState state;
    EXPECT_TRUE(node.State().ActivateBestChain(state));
    EXPECT_TRUE(state.IsValid());
    EXPECT_EQ(node.Height(), 5);

    node.Notifications().m_stop_at_height = -1;
    EXPECT_TRUE(node.State().ActivateBestChain(state));
    EXPECT_EQ(node.Height(), 10);
}

TEST(ChainActivation, AStoredBlockThatCannotBeReadIsFetchedAgainNotConnected)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(3);
    ActivationNode node{chain.Params()};
    {
        LOCK(::cs_main);
        for (const CBlock& block : blocks) {
            BlockValidationState state;
            ASSERT_TRUE(node.Chainman().AcceptBlock(std::make_shared<const CBlock>(block), state, nullptr,
                                                    /*fRequested=*/true, nullptr, nullptr, /*min_pow_checked=*/true));
        }
        // The second block's record now points past anything written.
        node.Entry(blocks[1])->nDataPos += 1 << 20;
    }
    // The chain goes as far as the blocks at hand take it; the block is not marked, and its data
    // is dropped, so that a peer is asked for it like for any block not yet stored.
    BlockValidationState state;
    EXPECT_TRUE(node.State().ActivateBestChain(state)) << state.ToString();
    EXPECT_EQ(node.Height(), 1);
    EXPECT_TRUE(node.Notifications().FatalErrors().empty());
    EXPECT_EQ(node.FailureBits(blocks[1]), 0u);
    LOCK(::cs_main);
    EXPECT_FALSE(node.Entry(blocks[1])->nStatus & BLOCK_HAVE_DATA);
    EXPECT_TRUE(node.Blockman().m_dropped_data.contains(node.Entry(blocks[1])));
}

/** Changes the bits of `mask` in the byte at `offset` of `file`. */
void FlipBits(const fs::path& file, uint64_t offset, unsigned char mask)
{
    std::FILE* stream = std::fopen(fs::PathToString(file).c_str(), "r+b");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fseek(stream, static_cast<long>(offset), SEEK_SET), 0);
    const int byte = std::fgetc(stream);
    ASSERT_NE(byte, EOF);
    ASSERT_EQ(std::fseek(stream, static_cast<long>(offset), SEEK_SET), 0);
    ASSERT_NE(std::fputc(byte ^ mask, stream), EOF);
    ASSERT_EQ(std::fclose(stream), 0);
}

TEST(ChainActivation, ABetterChainWaitsForTheDroppedDataOfABlockItWouldDisconnect)
{
    // The active chain ends at height 8; the fork leaves it after height 4 and reaches height 10.
    ChainBuilder a;
    ChainBuilder b;
    const std::vector<CBlock> common = a.Grow(4);
    b.Grow(4);
    const std::vector<CBlock> branch_a = a.Grow(4);
    const std::vector<CBlock> branch_b = b.Grow(6, {.time_step = 700});
    enum class Damage {
        //! Its data dropped as unreadable.
        DROPPED,
        //! Pruned: no peer sends it back.
        PRUNED,
        //! One bit of its transaction flipped on disk: the record reads, its header hashes right.
        FLIPPED,
        //! Its undo record torn, and the record made again cannot be written until the fault ends.
        UNDO_NOT_WRITABLE,
    };
    struct Case {
        const char* name;
        size_t damaged; // index into branch_a
        Damage damage;
    };
    const Case cases[] = {
        {"tip", 3, Damage::DROPPED},
        {"two below the tip", 1, Damage::DROPPED},
        {"pruned", 1, Damage::PRUNED},
        {"one bit of a transaction two below the tip", 1, Damage::FLIPPED},
        {"the remade undo record two below the tip cannot be written, then can", 1, Damage::UNDO_NOT_WRITABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationNode node{a.Params()};
        ProcessAll(node, common);
        ProcessAll(node, branch_a);
        const CBlockIndex* old_tip = node.Tip();
        CBlockIndex& damaged = *node.Entry(branch_a[c.damaged]);
        std::atomic<bool> undo_fails{false};
        switch (c.damage) {
        case Damage::PRUNED: {
            LOCK(::cs_main);
            for (size_t i = 0; i <= c.damaged; ++i) {
                CBlockIndex& entry = *node.Entry(branch_a[i]);
                entry.nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
                entry.nFile = entry.nDataPos = entry.nUndoPos = 0;
            }
            node.Blockman().m_have_pruned = true;
            break;
        }
        case Damage::DROPPED: WITH_LOCK(::cs_main, node.Blockman().DropUnreadableBlockData(damaged)); break;
        case Damage::FLIPPED: {
            // The coinbase's lock time, the record's last byte.
            const FlatFilePos pos = WITH_LOCK(::cs_main, return FlatFilePos(damaged.nFile, damaged.nDataPos));
            FlipBits(node.Blockman().BlockFilePath(pos),
                     pos.nPos + CheckedSerializeSize(branch_a[c.damaged], TX_WITH_WITNESS) - 1, 0x01);
            break;
        }
        case Damage::UNDO_NOT_WRITABLE: {
            const FlatFilePos pos = WITH_LOCK(::cs_main, return FlatFilePos(damaged.nFile, damaged.nUndoPos));
            FlipBits(node.Blockman().UndoFilePath(pos), pos.nPos + 3, 0x01);
            undo_fails = true;
            node.Blockman().SetFileFaults([&](node::BlockFileCall call, bool undo) {
                return undo && call == node::BlockFileCall::OPEN && undo_fails;
            });
            break;
        }
        }

        // Every block of the fork is stored and valid so far, yet the move to it would strand
        // the chain state on a block it cannot read: the node stays where it is, and the fork's
        // tip stays a candidate for when the data comes back (the index check runs every time).
        for (const CBlock& block : branch_b) node.Process(block);
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
        EXPECT_EQ(node.Tip(), old_tip);
        CBlockIndex* fork_tip = node.Entry(branch_b.back());
        const CBlockIndex* fork_point = node.Entry(common.back());
        EXPECT_EQ(node.FailureBits(branch_b.back()), 0u);
        EXPECT_EQ(node.FailureBits(branch_a[c.damaged]), 0u);
        {
            LOCK(::cs_main);
            EXPECT_EQ(node.State().setBlockIndexCandidates.count(fork_tip), 1u);
            EXPECT_EQ(node.State().BlockToDisconnectWithoutData(fork_point),
                      c.damage == Damage::UNDO_NOT_WRITABLE ? nullptr : &damaged);
        }
        if (c.damage == Damage::PRUNED) {
            // Pruned data does not come back: the node says what would follow the better chain,
            // and stops saying so once no such chain is passed over.
            EXPECT_EQ(node.Notifications().Warning(kernel::Warning::PRUNED_FORK),
                      "A chain with more work forks at height 4, below the pruned data; restart with -reindex to "
                      "follow it");
            BlockValidationState state;
            EXPECT_TRUE(node.State().InvalidateBlock(state, node.Entry(branch_b.front())));
            EXPECT_TRUE(node.State().ActivateBestChain(state));
            EXPECT_EQ(node.Tip(), old_tip);
            EXPECT_EQ(node.Notifications().Warning(kernel::Warning::PRUNED_FORK), std::nullopt);
            continue;
        }
        EXPECT_EQ(node.Notifications().Warning(kernel::Warning::PRUNED_FORK), std::nullopt);

        if (c.damage == Damage::UNDO_NOT_WRITABLE) {
            // The entry still names the unreadable record, so that a later attempt makes it again;
            // meanwhile the node says which block keeps it from the better chain.
            EXPECT_TRUE(WITH_LOCK(::cs_main, return damaged.nStatus) & BLOCK_HAVE_UNDO);
            EXPECT_EQ(node.Notifications().Warning(kernel::Warning::UNDO_UNAVAILABLE),
                      tinyformat::format("The undo data of block %s at height 6 cannot be read or made again; a "
                                         "chain with more work at height 10 is not followed",
                                         damaged.GetBlockHash().ToString()));
            undo_fails = false;
            BlockValidationState state;
            EXPECT_TRUE(node.State().ActivateBestChain(state)) << state.ToString();
            EXPECT_EQ(node.Notifications().Warning(kernel::Warning::UNDO_UNAVAILABLE), std::nullopt);
        } else {
            // The block stored again, the reorganisation goes ahead on its own.
            EXPECT_TRUE(node.Process(branch_a[c.damaged]));
        }
        EXPECT_EQ(node.Tip(), fork_tip);
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
        ActivationNode fresh{b.Params()};
        ProcessAll(fresh, common);
        ProcessAll(fresh, branch_b);
        EXPECT_EQ(node.UtxoHash(), fresh.UtxoHash());
    }
}

TEST(ChainActivation, UndoDataThatCannotBeWrittenKeepsItsWarningAcrossARestartUntilItCanBe)
{
    // As above: the active chain ends at height 8, the fork leaves it after height 4 for height 10.
    ChainBuilder a;
    ChainBuilder b;
    const std::vector<CBlock> common = a.Grow(4);
    b.Grow(4);
    const std::vector<CBlock> branch_a = a.Grow(4);
    const std::vector<CBlock> branch_b = b.Grow(6, {.time_step = 700});
    const uint256 damaged = branch_a[1].GetHash();
    test::TempDir dir;
    const auto flush = [](DiskNode& node) {
        LOCK(::cs_main);
        node.State().ForceFlushStateToDisk();
    };
    {
        DiskNode node{a.Params(), dir.path()};
        ASSERT_TRUE(node.Load());
        for (const std::vector<CBlock>* blocks : {&common, &branch_a}) {
            for (const CBlock& block : *blocks) ASSERT_TRUE(node.Process(block));
        }
        flush(node);
        LOCK(::cs_main);
        const CBlockIndex& entry = *node.Chainman().m_blockman.LookupBlockIndex(damaged);
        FlipBits(node.Chainman().m_blockman.UndoFilePath(FlatFilePos{entry.nFile, 0}), entry.nUndoPos + 3, 0x01);
    }
    const std::string warning{tinyformat::format(
        "The undo data of block %s at height 6 cannot be read or made again; a chain with more work at height 10 is "
        "not followed",
        damaged.ToString())};
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "as the fork comes");
        DiskNode node{a.Params(), dir.path()};
        ASSERT_TRUE(node.Load());
        node.Chainman().m_blockman.SetFileFaults(
            [](node::BlockFileCall call, bool undo) { return undo && call == node::BlockFileCall::OPEN; });
        if (restarted) {
            BlockValidationState state;
            EXPECT_TRUE(node.State().ActivateBestChain(state)) << state.ToString();
        } else {
            for (const CBlock& block : branch_b) node.Process(block);
        }
        EXPECT_EQ(node.Tip()->GetBlockHash(), branch_a.back().GetHash());
        EXPECT_EQ(node.Notifications().Warning(kernel::Warning::UNDO_UNAVAILABLE), warning);
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
        flush(node);
    }
    DiskNode node{a.Params(), dir.path()};
    ASSERT_TRUE(node.Load());
    BlockValidationState state;
    EXPECT_TRUE(node.State().ActivateBestChain(state)) << state.ToString();
    EXPECT_EQ(node.Tip()->GetBlockHash(), branch_b.back().GetHash());
    EXPECT_EQ(node.Notifications().Warning(kernel::Warning::UNDO_UNAVAILABLE), std::nullopt);
}

TEST(ChainActivation, UndoDataIsNeverMadeAgainFromADamagedBlockBelow)
{
    // Block 102 spends a coinbase of a block far below; the fork leaves after height 101.
    ChainBuilder a;
    ChainBuilder b;
    const std::vector<CBlock> common = a.Grow(101);
    b.Grow(101);
    const CBlock spender = a.MakeBlock(a.Tip(), {a.Split(a.TakeCoin(), 2, 5000)});
    a.Add(spender);
    const std::vector<CBlock> branch_a{spender, a.Grow(1).front()};
    const std::vector<CBlock> branch_b = b.Grow(3, {.time_step = 700});
    const COutPoint spent = spender.vtx[1]->vin[0].prevout;
    const auto origin = std::ranges::find_if(common, [&](const CBlock& block) {
        return std::ranges::any_of(block.vtx, [&](const CTransactionRef& tx) { return tx->GetHash() == spent.hash; });
    });
    ASSERT_NE(origin, common.end());

    ActivationNode node{a.Params()};
    ProcessAll(node, common);
    ProcessAll(node, branch_a);
    const CBlockIndex* old_tip = node.Tip();
    CBlockIndex& spending = *node.Entry(spender);
    CBlockIndex& below = *node.Entry(*origin);
    {
        // The spender's undo record torn; one bit of the value of the output it spends flipped.
        LOCK(::cs_main);
        FlipBits(node.Blockman().UndoFilePath(FlatFilePos{spending.nFile, 0}), spending.nUndoPos + 3, 0x01);
        DataStream record;
        ParamsStream{record, TX_WITH_WITNESS} << *origin;
        DataStream output;
        const CTransactionRef& tx =
            *std::ranges::find_if(origin->vtx, [&](const CTransactionRef& t) { return t->GetHash() == spent.hash; });
        output << tx->vout[spent.n];
        const std::string_view bytes{reinterpret_cast<const char*>(record.data()), record.size()};
        const size_t at = bytes.find(std::string_view{reinterpret_cast<const char*>(output.data()), output.size()});
        ASSERT_NE(at, std::string_view::npos);
        FlipBits(node.Blockman().BlockFilePath(FlatFilePos{below.nFile, 0}), below.nDataPos + at, 0x01);
    }

    // The record cannot be made again from the damaged block: the block is dropped and fetched
    // again, the spender keeps its entry's record for a later attempt, and nothing moves.
    for (const CBlock& block : branch_b) node.Process(block);
    EXPECT_TRUE(node.Notifications().FatalErrors().empty());
    EXPECT_EQ(node.Tip(), old_tip);
    {
        LOCK(::cs_main);
        EXPECT_FALSE(below.nStatus & BLOCK_HAVE_DATA);
        EXPECT_TRUE(node.Blockman().m_dropped_data.contains(&below));
        EXPECT_TRUE(spending.nStatus & BLOCK_HAVE_UNDO);
    }
    EXPECT_EQ(node.FailureBits(*origin), 0u);

    // The good copy arrives: the record is made from it, and the coins are the fork's.
    EXPECT_TRUE(node.Process(*origin));
    EXPECT_EQ(node.Tip(), node.Entry(branch_b.back()));
    EXPECT_TRUE(node.Notifications().FatalErrors().empty());
    ActivationNode fresh{b.Params()};
    ProcessAll(fresh, common);
    ProcessAll(fresh, branch_b);
    EXPECT_EQ(node.UtxoHash(), fresh.UtxoHash());
}

TEST(ChainActivation, ABlockFoundMutatedAtConnectionIsFetchedAgainWhenReadAndAFatalErrorFromMemory)
{
    struct Case {
        const char* name;
        //! The mutated copy is the one the connection is given, checked in this process when it
        //! came; otherwise the record the connection reads.
        bool from_memory;
    };
    for (const Case c : {Case{"its record read from the block files", false},
                         Case{"the copy checked in this process, mutated in memory", true}}) {
        SCOPED_TRACE(c.name);
        ChainBuilder chain;
        const std::vector<CBlock> prefix = chain.Grow(101);
        const CBlock block = chain.MakeBlock(chain.Tip(), {chain.Split(chain.TakeCoin(), 2, 5000)});
        CBlock damaged = block;
        damaged.vtx[1] = chain.Split(chain.TakeCoin(), 3, 5000);

        ActivationNode node{chain.Params()};
        ProcessAll(node, prefix);
        CBlockIndex* entry{nullptr};
        {
            LOCK(::cs_main);
            BlockValidationState state;
            ASSERT_TRUE(node.Chainman().AcceptBlock(std::make_shared<const CBlock>(block), state, nullptr,
                                                    /*fRequested=*/true, nullptr, nullptr, /*min_pow_checked=*/true));
            entry = node.Entry(block);
            if (!c.from_memory) {
                // What the disk returns is no longer what was checked and stored.
                const FlatFilePos pos = node.Blockman().WriteBlock(damaged, entry->nHeight);
                entry->nFile = pos.nFile;
                entry->nDataPos = static_cast<uint32_t>(pos.nPos);
            }
        }
        BlockValidationState state;
        const bool activated = node.State().ActivateBestChain(
            state, c.from_memory ? std::make_shared<const CBlock>(damaged) : std::shared_ptr<const CBlock>{});
        EXPECT_EQ(node.Height(), 101);
        EXPECT_EQ(node.FailureBits(block), 0u);
        if (c.from_memory) {
            // No better copy stands behind one in memory.
            EXPECT_FALSE(activated);
            EXPECT_TRUE(state.IsError()) << state.ToString();
            ASSERT_EQ(node.Notifications().FatalErrors().size(), 1u);
            EXPECT_EQ(node.Notifications().FatalErrors()[0],
                      "Corrupt block found indicating potential hardware failure.");
            continue;
        }
        EXPECT_TRUE(activated) << state.ToString();
        EXPECT_TRUE(state.IsValid()) << state.ToString();
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
        {
            LOCK(::cs_main);
            EXPECT_FALSE(entry->nStatus & BLOCK_HAVE_DATA);
            EXPECT_TRUE(node.Blockman().m_dropped_data.contains(entry));
        }
        // The good copy, from a peer.
        EXPECT_TRUE(node.Process(block));
        EXPECT_EQ(node.Tip(), entry);
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
    }
}

TEST(ChainActivation, TheMainLockIsFreeWhileABlocksScriptsAreChecked)
{
    // Blocks of 200 ML-DSA-87 inputs: their script checks take long enough for another thread
    // to come in while they run. A few of them, as that thread may not be scheduled in time on
    // a loaded machine.
    using test_chain::KeyKind;
    constexpr int HEAVY_BLOCKS{6};
    constexpr size_t INPUTS{200};
    ChainBuilder chain;
    std::vector<CBlock> blocks;
    const auto extend = [&](const std::vector<CTransactionRef>& txs, const BlockOptions& options = {}) {
        blocks.push_back(chain.MakeBlock(chain.Tip(), txs, options));
        chain.Add(blocks.back());
    };
    for (int i = 0; i < HEAVY_BLOCKS; ++i) extend({}, {.coinbase_kind = KeyKind::MLDSA87});
    for (int i = 0; i < 100; ++i) extend({});
    std::vector<CTransactionRef> funds;
    for (int i = 0; i < HEAVY_BLOCKS; ++i) {
        funds.push_back(chain.Split(chain.TakeCoin(KeyKind::MLDSA87), INPUTS, 100'000, KeyKind::MLDSA87));
    }
    extend(funds);
    const size_t light = blocks.size();
    for (const CTransactionRef& fund : funds) {
        std::vector<test_chain::WalletCoin> coins;
        for (const auto& coin : chain.Spendable(KeyKind::MLDSA87)) {
            if (coin.outpoint.hash == fund->GetHash()) coins.push_back(coin);
        }
        ASSERT_EQ(coins.size(), INPUTS);
        std::vector<CTransactionRef> spends;
        for (size_t i = 0; i < coins.size(); i += 20) {
            const std::vector<test_chain::WalletCoin> part(coins.begin() + i, coins.begin() + i + 20);
            CAmount total{0};
            for (const auto& coin : part) total += coin.out.nValue;
            spends.push_back(chain.Spend(part, {CTxOut{total - 200'000, chain.ScriptFor(KeyKind::ECDSA_P2WPKH)}}));
        }
        extend(spends);
    }

    ActivationNode node{chain.Params(), {.with_mempool = true, .check_block_index = 0, .script_check_workers = 2}};
    ProcessAll(node, std::vector<CBlock>(blocks.begin(), blocks.begin() + light));
    bool seen_inside{false};
    for (size_t n = light; n < blocks.size() && !seen_inside; ++n) {
        const CBlockIndex* parent = node.Tip();
        {
            LOCK(::cs_main);
            BlockValidationState state;
            ASSERT_TRUE(node.Chainman().AcceptBlock(std::make_shared<const CBlock>(blocks[n]), state, nullptr,
                                                    /*fRequested=*/true, nullptr, nullptr, /*min_pow_checked=*/true))
                << state.ToString();
        }
        const int64_t connected_before =
            WITH_LOCK(::cs_main, return node.Chainman().m_connect_block_timers.num_blocks_total);

        // Seen with cs_main and the pool's lock held: the connection of the block has begun (its
        // count went up) and the tip is still its parent. Only a connection that let both locks
        // go can be seen so.
        test_chain::BackgroundActivation activation{node};
        while (!activation.Done()) {
            {
                LOCK(::cs_main);
                bool inside{false};
                {
                    LOCK(node.Mempool()->cs);
                    inside = node.Chainman().m_connect_block_timers.num_blocks_total > connected_before &&
                             node.Chainman().ActiveChain().Tip() == parent;
                }
                // A verification that reconnects the tip in this window (verifychain on an RPC
                // thread) keeps its cs_main through its own script checks: the locks the
                // activation let go are the activation's alone to take back.
                if (inside && !seen_inside) {
                    seen_inside = true;
                    EXPECT_EQ(test_chain::Verify(node.State(), 4, 1), VerifyDBResult::VERIFY_OK);
                }
            }
            std::this_thread::yield();
        }
        EXPECT_TRUE(activation.Join());
        EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(blocks[n]));
    }
    EXPECT_TRUE(seen_inside);
}

TEST(ChainActivation, PreciousBlockChoosesBetweenTipsOfEqualWork)
{
    ChainBuilder a;
    ChainBuilder b;
    const std::vector<CBlock> common = a.Grow(3);
    b.Grow(3);
    const std::vector<CBlock> branch_a = a.Grow(2);
    const std::vector<CBlock> branch_b = b.Grow(2, {.time_step = 700});
    const std::vector<CBlock> longer_b = b.Grow(1, {.time_step = 700});

    ActivationNode node{a.Params()};
    ProcessAll(node, common);
    ProcessAll(node, branch_a);
    ProcessAll(node, branch_b);
    CBlockIndex* tip_a = node.Entry(branch_a.back());
    CBlockIndex* tip_b = node.Entry(branch_b.back());
    ASSERT_EQ(tip_a->nChainWork, tip_b->nChainWork);
    // Equal work: the first to arrive stays.
    EXPECT_EQ(node.Tip(), tip_a);

    BlockValidationState state;
    EXPECT_TRUE(node.State().MarkPreciousBlock(state, tip_b));
    EXPECT_EQ(node.Tip(), tip_b);
    EXPECT_TRUE(node.State().MarkPreciousBlock(state, tip_a));
    EXPECT_EQ(node.Tip(), tip_a);
    EXPECT_TRUE(node.State().MarkPreciousBlock(state, tip_b));
    EXPECT_EQ(node.Tip(), tip_b);

    // Less work than the tip: nothing changes.
    ProcessAll(node, longer_b);
    CBlockIndex* best = node.Tip();
    EXPECT_TRUE(node.State().MarkPreciousBlock(state, tip_a));
    EXPECT_EQ(node.Tip(), best);
    EXPECT_TRUE(state.IsValid());
}

TEST(UnknownRuleWarnings, TheWorkKindBitsNeverCountAsUnknownRules)
{
    // Regtest periods are 120 blocks with a threshold of 90.
    constexpr int PERIODS_BLOCKS{2 * 120};
    struct Case {
        const char* name;
        uint8_t work_kind;
        int32_t extra_bit;
        std::optional<std::string> warning;
    };
    const Case cases[] = {
        {"a whole chain of the second work kind sets version bit 8", 1, -1, std::nullopt},
        {"an unknown bit signalled throughout locks in", 0, 20,
         "WARNING: Unknown new rules activated (versionbit 20) - this software is not secure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainBuilder chain;
        std::vector<CBlock> blocks;
        for (int i = 0; i < PERIODS_BLOCKS; ++i) {
            CBlock block = chain.MakeBlock(chain.Tip(), {}, {.work_kind = c.work_kind});
            if (c.extra_bit >= 0) {
                block.nVersion |= int32_t{1} << c.extra_bit;
                chain.Finish(block);
            }
            chain.Add(block);
            blocks.push_back(block);
        }
        ActivationNode node{chain.Params(), {.max_tip_age_seconds = std::numeric_limits<int32_t>::max()}};
        ProcessAll(node, blocks);
        ASSERT_EQ(node.Height(), PERIODS_BLOCKS);
        ASSERT_FALSE(node.Chainman().InInitialBlockDownload());
        EXPECT_EQ(node.Notifications().Warning(kernel::Warning::UNKNOWN_NEW_RULES_ACTIVATED), c.warning);
        LOCK(::cs_main);
        for (const int bit : {8, 9}) {
            ThresholdConditionCache cache;
            EXPECT_EQ(WarningBitsConditionChecker(node.Chainman(), bit)
                          .GetStateFor(node.Tip(), node.Chainman().GetConsensus(), cache),
                      ThresholdState::STARTED)
                << bit;
        }
    }
}

// --- Block files ------------------------------------------------------------------------------

using Bytes = std::vector<unsigned char>;

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

/** Writes `bytes` into block file `n` of the node's blocks directory, under its key. */
void WriteBlockFile(ActivationNode& node, int n, const Bytes& bytes)
{
    AutoFile file{node.Blockman().OpenBlockFile(FlatFilePos{n, 0})};
    ASSERT_FALSE(file.IsNull());
    file.write(std::as_bytes(std::span{bytes}));
    ASSERT_EQ(file.fclose(), 0);
}

TEST(BlockFileImport, AReindexLinksChildrenThatCameBeforeTheirParentsAcrossFiles)
{
    ChainBuilder chain;
    const CChainParams& params = chain.Params();
    const std::vector<CBlock> blocks = chain.Grow(8);
    const auto rec = [&](int height) { return test_chain::BlockRecord(params, height == 0 ? params.GenesisBlock() : blocks[height - 1]); };

    ActivationNode node{params, {.load_genesis = false}};
    // File 0: genesis, 3, 1, 2, garbage, 6. File 1: 5, 8, 4, 7.
    Bytes file0;
    Append(file0, rec(0));
    Append(file0, rec(3));
    Append(file0, rec(1));
    Append(file0, rec(2));
    Append(file0, Bytes(37, 0x5a));
    Append(file0, rec(6));
    Bytes file1;
    for (const int h : {5, 8, 4, 7}) Append(file1, rec(h));
    WriteBlockFile(node, 0, file0);
    WriteBlockFile(node, 1, file1);

    std::multimap<uint256, FlatFilePos> unknown_parent;
    for (const int n : {0, 1}) {
        AutoFile file{node.Blockman().OpenBlockFile(FlatFilePos{n, 0}, /*read_only=*/true)};
        ASSERT_FALSE(file.IsNull());
        FlatFilePos pos{n, 0};
        node.Chainman().LoadExternalBlockFile(file, &pos, &unknown_parent);
    }
    EXPECT_TRUE(unknown_parent.empty());
    for (int h = 1; h <= 8; ++h) {
        const CBlockIndex* entry = node.Entry(blocks[h - 1]);
        ASSERT_TRUE(entry) << h;
        EXPECT_TRUE(WITH_LOCK(::cs_main, return entry->nStatus) & BLOCK_HAVE_DATA) << h;
        EXPECT_NE(WITH_LOCK(::cs_main, return entry->m_chain_tx_count), 0u) << h;
    }
    // Read back from where the reindex says they lie.
    CBlock read;
    EXPECT_TRUE(node.Blockman().ReadBlock(read, *node.Entry(blocks[6])));
    EXPECT_EQ(GetBlockIdentity(read), GetBlockIdentity(blocks[6]));

    BlockValidationState state;
    EXPECT_TRUE(node.State().ActivateBestChain(state)) << state.ToString();
    EXPECT_EQ(node.Height(), 8);
    ActivationNode reference{params};
    ProcessAll(reference, blocks);
    EXPECT_EQ(node.UtxoHash(), reference.UtxoHash());
}

TEST(BlockFileImport, DamagedRecordsAreSkippedAndTheScanGoesOn)
{
    ChainBuilder chain;
    const CChainParams& params = chain.Params();
    const std::vector<CBlock> blocks = chain.Grow(5);
    const auto rec = [&](int height) { return test_chain::BlockRecord(params, blocks[height - 1]); };
    const Bytes magic(params.MessageStart().begin(), params.MessageStart().end());
    const auto length = [](uint64_t n) {
        Bytes out;
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
        return out;
    };

    Bytes bytes;
    Append(bytes, Bytes{0x00, 0x01, 0x02});
    Append(bytes, rec(1));
    // An absurd length, then one too short for a header: both skipped before any allocation.
    Append(bytes, magic);
    Append(bytes, length(uint64_t{1} << 62));
    Append(bytes, magic);
    Append(bytes, length(79));
    Append(bytes, rec(2));
    // A record whose body does not decode.
    Append(bytes, magic);
    Append(bytes, length(200));
    Append(bytes, Bytes(200, 0xff));
    Append(bytes, rec(3));
    // A message start split by garbage, then a record cut short at the end of the file.
    Append(bytes, Bytes(magic.begin(), magic.begin() + 2));
    Append(bytes, rec(4));
    Bytes last = rec(5);
    last.resize(last.size() - 10);
    Append(bytes, last);

    ActivationNode node{params};
    const fs::path path = node.Datadir() / "import.dat";
    {
        AutoFile out{fsbridge::fopen(path, "wb")};
        ASSERT_FALSE(out.IsNull());
        out.write(std::as_bytes(std::span{bytes}));
        ASSERT_EQ(out.fclose(), 0);
    }
    AutoFile file{fsbridge::fopen(path, "rb")};
    ASSERT_FALSE(file.IsNull());
    node.Chainman().LoadExternalBlockFile(file);
    for (int h = 1; h <= 4; ++h) {
        const CBlockIndex* entry = node.Entry(blocks[h - 1]);
        ASSERT_TRUE(entry) << h;
        EXPECT_TRUE(WITH_LOCK(::cs_main, return entry->nStatus) & BLOCK_HAVE_DATA) << h;
    }
    EXPECT_EQ(node.Entry(blocks[4]), nullptr);
    // Activation is the caller's.
    EXPECT_EQ(node.Height(), 0);
    BlockValidationState state;
    EXPECT_TRUE(node.State().ActivateBestChain(state));
    EXPECT_EQ(node.Height(), 4);
}

} // namespace
