// The store-and-connect pipeline for blocks from peers: a block accepted with its write deferred
// is no candidate for the tip until it is written, the activation queue's writer stores the
// blocks queued while the main lock holds it up, a peer's wait covers the writes, and stopping
// writes what was queued and drops only the connections.

#include <block_activation.h>

#include <kernel/chainparams.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_chain::ActivationNode;
using test_chain::ChainBuilder;

/** Holds cs_main on a thread of its own until Release or the end of its scope. */
class MainLockHold
{
public:
    MainLockHold()
        : m_thread{[this] {
              LOCK(cs_main);
              m_held.set_value();
              m_release.get_future().wait();
          }}
    {
        m_held.get_future().wait();
    }
    MainLockHold(const MainLockHold&) = delete;
    MainLockHold& operator=(const MainLockHold&) = delete;
    ~MainLockHold() { Release(); }
    void Release()
    {
        if (!m_thread.joinable()) return;
        m_release.set_value();
        m_thread.join();
    }

private:
    std::promise<void> m_held;
    std::promise<void> m_release;
    std::thread m_thread;
};

/** AcceptNewBlock as for a peer's requested block, with the write left to the caller. */
ChainstateManager::PendingBlockWrite AcceptDeferred(ActivationNode& node, const std::shared_ptr<const CBlock>& block)
{
    ChainstateManager::PendingBlockWrite write;
    bool new_block{false};
    EXPECT_TRUE(node.Chainman().AcceptNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block,
                                               /*keep_for_connection=*/true, &write));
    EXPECT_TRUE(new_block);
    EXPECT_NE(write.index, nullptr);
    return write;
}

bool HasData(ActivationNode& node, const CBlock& block)
{
    LOCK(cs_main);
    const CBlockIndex* entry = node.Entry(block);
    return entry && (entry->nStatus & BLOCK_HAVE_DATA);
}

std::vector<std::shared_ptr<const CBlock>> Shared(const std::vector<CBlock>& blocks)
{
    std::vector<std::shared_ptr<const CBlock>> out;
    for (const CBlock& block : blocks) out.push_back(std::make_shared<const CBlock>(block));
    return out;
}

TEST(BlockActivationQueue, ADeferredBlockIsKeptButNoCandidateUntilWritten)
{
    ChainBuilder chain;
    const auto blocks = Shared(chain.Grow(2));
    ActivationNode node{chain.Params()};
    ChainstateManager& chainman = node.Chainman();

    const auto write = AcceptDeferred(node, blocks[0]);
    EXPECT_FALSE(HasData(node, *blocks[0]));
    EXPECT_NE(chainman.KeptBlock(GetBlockIdentity(*blocks[0])), nullptr) << "kept, so that nobody asks for it again";
    BlockValidationState state;
    ASSERT_TRUE(node.State().ActivateBestChain(state));
    EXPECT_EQ(node.Height(), 0) << "a block without its data on disk must not connect";

    ASSERT_TRUE(chainman.WriteAcceptedBlock(blocks[0], write));
    EXPECT_TRUE(HasData(node, *blocks[0]));
    ASSERT_TRUE(chainman.ActivateNewBlock(blocks[0]));
    EXPECT_EQ(node.Height(), 1);
    EXPECT_EQ(chainman.KeptBlock(GetBlockIdentity(*blocks[0])), nullptr);

    // Stored meanwhile from elsewhere: the deferred copy is written but left unused.
    const auto second = AcceptDeferred(node, blocks[1]);
    ASSERT_TRUE(node.Process(*blocks[1]));
    const CBlockIndex* entry = node.Entry(*blocks[1]);
    const uint32_t stored_at = WITH_LOCK(cs_main, return entry->nDataPos);
    ASSERT_TRUE(chainman.WriteAcceptedBlock(blocks[1], second));
    EXPECT_EQ(WITH_LOCK(cs_main, return entry->nDataPos), stored_at);
    EXPECT_EQ(node.Height(), 2);
}

TEST(BlockActivationQueue, TheWriterStoresWhatWasQueuedWhileHeldUpAndStopWritesItAll)
{
    ChainBuilder chain;
    const auto blocks = Shared(chain.Grow(6));
    ActivationNode node{chain.Params()};
    constexpr NodeId PEER{3};
    BlockActivationQueue queue{node.Chainman()};

    // The first goes through both helpers.
    queue.Push(PEER, blocks[0], AcceptDeferred(node, blocks[0]));
    queue.WaitFor(PEER);
    EXPECT_EQ(node.Height(), 1);

    // The main lock held elsewhere, as a long connection holds it: the writer cannot record the
    // next blocks, so the peer's wait, and a stop, wait for it.
    std::vector<ChainstateManager::PendingBlockWrite> writes;
    for (size_t i = 1; i < blocks.size(); ++i) writes.push_back(AcceptDeferred(node, blocks[i]));
    MainLockHold hold;
    for (size_t i = 1; i < blocks.size(); ++i) queue.Push(PEER, blocks[i], writes[i - 1]);
    EXPECT_TRUE(queue.Busy());
    auto waited = std::async(std::launch::async, [&] { queue.WaitFor(PEER); });
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout) << "the writes are part of the peer's wait";
    auto stopped = std::async(std::launch::async, [&] { queue.Stop(); });
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "a stop waits for the queued writes";
    hold.Release();
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);

    for (const auto& block : blocks) EXPECT_TRUE(HasData(node, *block)) << "every queued block stored";
    for (const auto& block : blocks) {
        CBlock read;
        const CBlockIndex* entry = node.Entry(*block);
        ASSERT_TRUE(node.Blockman().ReadBlock(read, *entry));
        EXPECT_EQ(GetBlockIdentity(read), GetBlockIdentity(*block));
    }
    // The connections were dropped with the queue; the next activation makes them.
    BlockValidationState state;
    ASSERT_TRUE(node.State().ActivateBestChain(state));
    EXPECT_EQ(node.Height(), 6);

    // After the stop a block is still written, on the caller's thread, and not connected.
    const auto late = Shared(chain.Grow(1));
    queue.Push(PEER, late[0], AcceptDeferred(node, late[0]));
    EXPECT_TRUE(HasData(node, *late[0]));
    EXPECT_EQ(node.Height(), 6);
}

} // namespace
