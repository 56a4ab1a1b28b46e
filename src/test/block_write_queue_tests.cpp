// The write of received blocks beside the message handler: blocks accepted with their room
// reserved are written in the order queued, stored only once written, bounded in number, dropped
// unmarked when their write fails, and all written before a stop returns.

#include <block_write_queue.h>

#include <node/blockstorage.h>
#include <node/validation_signals.h>
#include <test/util/chain_builder.h>
#include <test/util/child_log.h>
#include <test/util/disk_node.h>
#include <test/util/node_fixture.h>
#include <test/util/regtest_child_test.h>
#include <test/util/wait.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include <signal.h>

namespace {
using namespace std::chrono_literals;
using test::NodeFixture;
using test_chain::ChainBuilder;
using PendingBlockWrite = ChainstateManager::PendingBlockWrite;

class BlockWriteQueueTest : public test::RegtestChildTest
{
protected:
    ChainBuilder m_chain;
    std::vector<CBlock> m_blocks;
    std::unique_ptr<NodeFixture> m_node;

    ChainstateManager& Chainman() { return m_node->Chainman(); }

    /** A node that knows the headers of `count` blocks and has none of them. */
    void Start(int count)
    {
        m_blocks = m_chain.Grow(count, test_chain::BlockOptions{.time_step = 1});
        SetMockTime(std::chrono::seconds{m_blocks.back().nTime + 60});
        m_node = std::make_unique<NodeFixture>(test::NodeFixtureOptions{.validation_signals = true});
        const std::vector<CBlockHeader> headers(m_blocks.begin(), m_blocks.end());
        BlockValidationState state;
        ASSERT_TRUE(Chainman().ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state));
    }

    /** What the message handler does with a received block before it queues it. */
    std::pair<std::shared_ptr<const CBlock>, PendingBlockWrite> Accept(size_t i)
    {
        auto block = std::make_shared<const CBlock>(m_blocks.at(i));
        bool new_block{true};
        PendingBlockWrite write;
        EXPECT_TRUE(Chainman().AcceptNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block,
                                              /*keep_for_connection=*/true, &write));
        EXPECT_FALSE(new_block) << "not stored before its write";
        EXPECT_NE(write.index, nullptr) << "room reserved";
        return {block, write};
    }

    bool Stored(size_t i)
    {
        LOCK(cs_main);
        const CBlockIndex* entry = Chainman().m_blockman.LookupBlockIndex(GetBlockIdentity(m_blocks.at(i)));
        return entry && (entry->nStatus & BLOCK_HAVE_DATA);
    }
    int Height() { return WITH_LOCK(cs_main, return Chainman().ActiveChain().Height()); }
    bool PendingWriteInFirstFile()
    {
        node::BlockManager& blockman = Chainman().m_blockman;
        LOCK(blockman.cs_LastBlockFile);
        return blockman.HasPendingWrite(0);
    }

    void TearDown() override
    {
        m_node.reset();
        test::RegtestChildTest::TearDown();
    }
};

/** Holds the writer inside the stored hook of its first write until Open. */
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> open_future{opened.get_future().share()};
    void Open() { opened.set_value(); }
};

TEST_F(BlockWriteQueueTest, WritesGoInTheirOrderAndTheQueueIsBounded)
{
    constexpr size_t QUEUED{BlockWriteQueue::MAX_QUEUED};
    Start(static_cast<int>(QUEUED) + 2);
    std::vector<std::pair<uint256, bool>> written;
    Gate gate;
    BlockWriteQueue queue{Chainman(), [&](NodeId, const std::shared_ptr<const CBlock>& block, bool stored) {
                              gate.open_future.wait();
                              written.emplace_back(GetBlockIdentity(*block), stored);
                          }};
    // The first write is held up in its hook: the queue fills behind it.
    for (size_t i = 0; i < QUEUED; ++i) {
        auto [block, write] = Accept(i);
        queue.Push(/*peer=*/0, block, write);
    }
    EXPECT_TRUE(test::WaitFor([&] { return Stored(0); })) << "the first one written";
    EXPECT_FALSE(Stored(1)) << "the next waits for the writer";
    EXPECT_EQ(Height(), 0) << "none connects before the writer has told the peer layer";
    const auto held_back = Accept(QUEUED);
    auto push =
        std::async(std::launch::async, [&, held_back] { queue.Push(/*peer=*/0, held_back.first, held_back.second); });
    EXPECT_EQ(push.wait_for(200ms), std::future_status::timeout) << "a full queue holds the message handler";
    gate.Open();
    EXPECT_EQ(push.wait_for(30s), std::future_status::ready);
    auto [last, last_write] = Accept(QUEUED + 1);
    queue.Push(/*peer=*/0, last, last_write);
    queue.WaitFor(/*peer=*/0);

    ASSERT_EQ(written.size(), m_blocks.size());
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        EXPECT_EQ(written[i].first, GetBlockIdentity(m_blocks[i])) << i;
        EXPECT_TRUE(written[i].second) << i;
        EXPECT_TRUE(Stored(i)) << i;
    }
    EXPECT_EQ(Height(), static_cast<int>(m_blocks.size()));
    EXPECT_FALSE(PendingWriteInFirstFile());
}

TEST_F(BlockWriteQueueTest, AFailedWriteLeavesItsBlockUnstoredAndTheOthersStored)
{
    Start(4);
    // The second block's write fails.
    std::atomic<int> block_writes{0};
    Chainman().m_blockman.SetFileFaults([&](node::BlockFileCall call, bool undo) {
        return call == node::BlockFileCall::WRITE && !undo && ++block_writes == 2;
    });
    std::vector<bool> stored_flags;
    BlockWriteQueue queue{
        Chainman(), [&](NodeId, const std::shared_ptr<const CBlock>&, bool stored) { stored_flags.push_back(stored); }};
    const uint32_t blocks_before = Chainman().m_blockman.FileInfoAt(0)->nBlockCount;
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        auto [block, write] = Accept(i);
        queue.Push(/*peer=*/0, block, write);
    }
    queue.WaitFor(/*peer=*/0);
    EXPECT_EQ(stored_flags, (std::vector<bool>{true, false, true, true}));
    for (size_t i = 0; i < m_blocks.size(); ++i) EXPECT_EQ(Stored(i), i != 1) << i;
    EXPECT_EQ(Chainman().m_blockman.FileInfoAt(0)->nBlockCount, blocks_before + 3)
        << "the file's record counts only what was written";
    EXPECT_FALSE(PendingWriteInFirstFile());
    EXPECT_TRUE(test::WaitFor([&] { return Height() == 1; })) << "connected up to the gap";

    // Asked for again and written: the chain connects through it.
    Chainman().m_blockman.SetFileFaults({});
    auto [block, write] = Accept(1);
    queue.Push(/*peer=*/0, block, write);
    EXPECT_TRUE(test::WaitFor([&] { return Height() == static_cast<int>(m_blocks.size()); }));
}

TEST_F(BlockWriteQueueTest, APeersWaitEndsWhileAnotherPeersBlocksFillTheQueue)
{
    // A wait for one peer ends as soon as its own blocks are through, however full the queue
    // stays with another peer's.
    Start(7);
    Gate gate;
    std::atomic<int> writes{0};
    BlockWriteQueue queue{Chainman(), [&](NodeId, const std::shared_ptr<const CBlock>&, bool) {
                              if (writes++ == 1) gate.open_future.wait();
                          }};
    auto [first, first_write] = Accept(0);
    queue.Push(/*peer=*/0, first, first_write);
    for (size_t i = 1; i < m_blocks.size(); ++i) {
        auto [block, write] = Accept(i);
        queue.Push(/*peer=*/1, block, write);
    }
    auto wait = std::async(std::launch::async, [&] { queue.WaitFor(/*peer=*/0); });
    EXPECT_EQ(wait.wait_for(30s), std::future_status::ready) << "held up by the other peer's blocks";
    // Block 1 is stored before its writer is held in the hook, so it may connect with block 0.
    EXPECT_GE(Height(), 1);
    EXPECT_LE(Height(), 2);
    EXPECT_TRUE(queue.Busy()) << "the other peer's blocks still wait behind the held write";
    gate.Open();
    queue.WaitFor(/*peer=*/1);
    EXPECT_EQ(Height(), static_cast<int>(m_blocks.size()));
}

TEST_F(BlockWriteQueueTest, AStopWritesEveryQueuedBlockBeforeItReturns)
{
    Start(5);
    Gate gate;
    std::atomic<int> hooked{0};
    auto queue = std::make_unique<BlockWriteQueue>(Chainman(), [&](NodeId, const std::shared_ptr<const CBlock>&, bool) {
        gate.open_future.wait();
        ++hooked;
    });
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        auto [block, write] = Accept(i);
        queue->Push(/*peer=*/0, block, write);
    }
    auto stop = std::async(std::launch::async, [&] { queue->Stop(); });
    EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout) << "the stop waits for the writes";
    gate.Open();
    EXPECT_EQ(stop.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(hooked.load(), static_cast<int>(m_blocks.size()));
    for (size_t i = 0; i < m_blocks.size(); ++i) EXPECT_TRUE(Stored(i)) << i;
    EXPECT_FALSE(PendingWriteInFirstFile());

    // A block accepted after the stop is still written, on the caller's thread; nothing queues.
    m_blocks.push_back(m_chain.Grow(1, test_chain::BlockOptions{.time_step = 1}).back());
    BlockValidationState state;
    ASSERT_TRUE(Chainman().ProcessNewBlockHeaders(std::vector<CBlockHeader>{m_blocks.back()}, true, state));
    auto [block, write] = Accept(m_blocks.size() - 1);
    queue->Push(/*peer=*/0, block, write);
    EXPECT_TRUE(Stored(m_blocks.size() - 1));
    EXPECT_FALSE(queue->Busy());
}

TEST_F(BlockWriteQueueTest, AKillWithWritesPendingLeavesNothingStoredThatIsNotWritten)
{
    constexpr size_t WRITTEN{6};
    const std::vector<CBlock> blocks = m_chain.Grow(12, test_chain::BlockOptions{.time_step = 1});
    SetMockTime(std::chrono::seconds{blocks.back().nTime + 60});
    const fs::path datadir = m_dir / "node";
    // The writer stops for good after the sixth block, with the six after it queued and their room
    // reserved; the index and the coins are then flushed with that room counted, and the process
    // is killed.
    const test::ChildEnd end = test::RunForStatus(m_dir.path(), [&] {
        test_chain::DiskNode node{m_chain.Params(), datadir};
        if (!node.Load()) return false;
        std::atomic<size_t> hooked{0};
        std::promise<void> never;
        const std::shared_future<void> held{never.get_future().share()};
        BlockWriteQueue queue{node.Chainman(), [&](NodeId, const std::shared_ptr<const CBlock>&, bool) {
                                  if (++hooked == WRITTEN) held.wait();
                              }};
        for (const CBlock& raw : blocks) {
            auto block = std::make_shared<const CBlock>(raw);
            bool new_block{false};
            PendingBlockWrite write;
            // Ended at once on failure: the queue's stop would wait for the writer held above.
            if (!node.Chainman().AcceptNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block,
                                                /*keep_for_connection=*/true, &write) ||
                !write.index) {
                std::_Exit(1);
            }
            queue.Push(/*peer=*/0, block, write);
        }
        // The hook of the last written block runs before its entry leaves the queue, so the
        // activation thread may never reach it: the block is stored, so connect it here.
        if (!test::WaitFor([&] { return hooked.load() == WRITTEN; }, 30s)) std::_Exit(1);
        BlockValidationState state;
        if (!node.State().ActivateBestChain(state)) std::_Exit(1);
        if (!test::WaitFor([&] { return node.Tip()->nHeight == static_cast<int>(WRITTEN); }, 30s)) std::_Exit(1);
        node.State().ForceFlushStateToDisk();
        raise(SIGKILL);
        std::_Exit(1);
    });
    ASSERT_TRUE(end.KilledBy(SIGKILL)) << end.log;

    test_chain::DiskNode node{m_chain.Params(), datadir};
    ASSERT_TRUE(node.Load());
    EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(blocks[WRITTEN - 1]));
    for (size_t i = 0; i < blocks.size(); ++i) {
        const CBlockIndex* entry =
            WITH_LOCK(cs_main, return node.Chainman().m_blockman.LookupBlockIndex(GetBlockIdentity(blocks[i])));
        ASSERT_NE(entry, nullptr) << i;
        const bool stored = WITH_LOCK(cs_main, return entry->nStatus & BLOCK_HAVE_DATA);
        EXPECT_EQ(stored, i < WRITTEN) << i;
        if (!stored) continue;
        CBlock read;
        ASSERT_TRUE(node.Chainman().m_blockman.ReadBlock(read, *entry)) << i;
        EXPECT_EQ(GetBlockIdentity(read), GetBlockIdentity(blocks[i])) << i;
    }
    // Fetched again, the rest is stored behind the room the dead writer left unwritten.
    for (size_t i = WRITTEN; i < blocks.size(); ++i) ASSERT_TRUE(node.Process(blocks[i])) << i;
    EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(blocks.back()));
    EXPECT_EQ(test_chain::Verify(node.State(), /*level=*/4, /*depth=*/0), VerifyDBResult::VERIFY_OK);
}

} // namespace
