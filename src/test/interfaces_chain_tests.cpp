// The node's chain interface over a regtest node of 20 blocks with a stale branch: block lookups,
// the pool and fee questions, the settings, the RPC registration and the notifications.

#include <interfaces/chain.h>

#include <blockfilter.h>
#include <coins/coin.h>
#include <coins/removal_reason.h>
#include <common/args.h>
#include <index/blockfilterindex.h>
#include <init/server_args.h>
#include <interfaces/handler.h>
#include <kernel/chain.h>
#include <kernel/mempool_limits.h>
#include <kernel/tx_verify.h>
#include <node/context.h>
#include <node/mini_miner.h>
#include <node/ui_interface.h>
#include <node/validation_signals.h>
#include <node/warnings.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <rpc/server.h>
#include <test/util/activation_node.h>
#include <test/util/chain_driver.h>
#include <test/util/index_node.h>
#include <test/util/pool_fixture.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using interfaces::FoundBlock;
using test_chain::ActivationNode;
using test_chain::RecordedChain;

// Runs a real regtest node behind the chain interface and compares its answers with the block
// index, the pool and the settings file. The fixture builds a 20-block active chain plus a shorter
// stale branch, lends the node's components to a context, and makes the interface over that
// context. The fixture's tests read expected values straight from the node, then ask the interface
// the same thing. Notifications are delivered on another thread, so a test must sync or wait on
// the recorder before it reads events. The remaining tests use a bare context, to check the
// answers given without a pool, the stored settings and the user interface and RPC calls.
constexpr int HEIGHT{20};
//! The stale branch holds blocks 18' and 19' on block 17.
constexpr int FORK{18};

/** A hash no block or transaction has. */
const uint256 UNKNOWN = [] {
    // The pattern is not zero, so this hash also differs from a default uint256, which several
    // tests read as "nothing was filled in".
    uint256 hash;
    for (auto& byte : hash) byte = 0x5a;
    return hash;
}();

// A file that cannot be opened reads as empty text, not as an error. A check that some text is
// absent therefore means something only after another check has shown that the file was written.
std::string ReadText(const fs::path& path)
{
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/** A node with the main chain active and the stale branch stored, its context borrowing the
 *  activation node's components, and a chain interface over it. */
class ChainInterfaceTest : public ::testing::Test
{
protected:
    // The order matters: the data directory and network are set first, then the blocks are
    // processed, and the interface is made last, once the context holds its components.
    ChainInterfaceTest()
    {
        fs::create_directories(m_dir.path());
        m_args.AddArg("-datadir", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        m_args.ForceSetValue("-datadir", fs::PathToString(m_dir.path()));
        m_args.SetActiveNetwork("regtest");
        test_chain::ProcessAll(m_node_under_test, m_main.blocks);
        // The side chain ends at height 19, one below the active tip, so processing it after the
        // main chain stores its blocks without moving the tip.
        test_chain::ProcessAll(m_node_under_test, m_side.blocks);
        // Deliveries queued by the setup blocks are finished here, so that a recorder subscribed
        // by a test starts with an empty history.
        m_node_under_test.SyncQueue();
        m_node.args = &m_args;
        // These three smart pointers take addresses that the activation node still owns. The
        // destructor has to release each of them, or the same object would be deleted twice.
        m_node.chainman.reset(&m_node_under_test.Chainman());
        m_node.mempool.reset(m_node_under_test.Mempool());
        m_node.validation_signals.reset(m_node_under_test.Signals());
        m_node.warnings = std::make_unique<node::Warnings>();
        m_chain = interfaces::MakeChainInterface(m_node);
    }
    ~ChainInterfaceTest() override
    {
        // The interface works on the context, so it goes first, while the context's pointers are
        // still set.
        m_chain.reset();
        // Borrowed: the activation node releases them.
        (void)m_node.chainman.release();
        (void)m_node.mempool.release();
        (void)m_node.validation_signals.release();
    }

    // Gives null for a height outside the active chain. The lock covers only the lookup; callers
    // go on using the returned entry after it is released, which works because the node keeps its
    // index entries for as long as it lives.
    const CBlockIndex* Active(int height)
    {
        LOCK(::cs_main);
        return m_node_under_test.Chainman().ActiveChain()[height];
    }
    const CBlockIndex* Entry(const CBlock& block) { return m_node_under_test.Entry(block); }
    // The recorded blocks start at height 1, so block 7 is element 6. There is no genesis block in
    // the list: height 0 makes at() throw.
    const CBlock& MainBlock(int height) const { return m_main.blocks.at(height - 1); }

    /** Commits `tx` to the pool without acceptance's checks; a positive `vsize` pads it. */
    void AddToPool(const CTransactionRef& tx, CAmount fee, int64_t vsize = 0)
    {
        // The entry is staged and committed under one hold of the pool lock, so another thread
        // sees the pool either without the entry or with it complete. No addition is announced to
        // subscribers on this path; a test that wants that event has to send the signal itself.
        CTxMemPool& pool = *m_node.mempool;
        LOCK(pool.cs);
        auto changes = CTxMemPool::StagedChanges::Create(pool);
        // Weight is four times virtual size, so the padding is the missing weight: for a vsize of
        // 1000 and a transaction of weight 400 it is 4000 - 400 = 3600. Pass a vsize no smaller
        // than the real one, or the padding turns negative. With 0 the entry keeps its natural
        // size.
        const int32_t padding = vsize > 0 ? static_cast<int32_t>(vsize * 4 - GetTransactionWeight(*tx)) : 0;
        changes->StageNewEntry(tx, fee, /*time=*/1, /*entry_height=*/HEIGHT, pool.GetSequence(), {}, false, padding,
                               /*sigops_cost=*/0, LockPoints{});
        changes->Commit();
    }

    // Members are built in this order and destroyed in reverse. The main chain must precede the
    // activation node, which is constructed from its parameters, and the option store must precede
    // the context, which holds a plain pointer to it.
    const RecordedChain m_main{HEIGHT};
    // The second argument is the first height that differs from the main chain. The list still
    // starts at height 1, so element 17 is block 18' and the last element is block 19'.
    const RecordedChain m_side{HEIGHT - 1, FORK};
    test::TempDir m_dir;
    ArgsManager m_args;
    ActivationNode m_node_under_test{m_main.chain.Params(),
                                     {.with_signals = true, .with_mempool = true, .check_block_index = 0}};
    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
};

TEST_F(ChainInterfaceTest, FoundBlockFillsEveryRequestForActiveStaleAndUnknownBlocks)
{
    const CBlockIndex* active = Active(10);
    const CBlockIndex* tip = Active(HEIGHT);
    const CBlockIndex* stale = Entry(m_side.blocks.back());
    ASSERT_TRUE(active && tip && stale);
    ASSERT_EQ(stale->nHeight, HEIGHT - 1);

    struct Case {
        const char* name;
        uint256 hash;
        bool found;
        bool in_active_chain;
        // The successor on the active chain, null where there is none. The stale tip has none
        // because no active block builds on it.
        const CBlockIndex* next;
        const CBlock* block;
    };
    const Case cases[] = {
        {"active", active->GetBlockHash(), true, true, Active(11), &MainBlock(10)},
        {"tip", tip->GetBlockHash(), true, true, nullptr, &MainBlock(HEIGHT)},
        {"stale", stale->GetBlockHash(), true, false, nullptr, &m_side.blocks.back()},
        {"unknown", UNKNOWN, false, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint256 hash, next_hash;
        // The value -7 cannot be a real height or time, so a field still holding it was not
        // written.
        int height{-7}, next_height{-7};
        int64_t time{-7}, max_time{-7}, mtp{-7};
        // Starts as the opposite of the expected answer, so the later check passes only if the
        // call really wrote the flag.
        bool in_active{!c.in_active_chain};
        CBlockLocator locator;
        CBlock data;
        // A request can carry another request for the following block. It has its own found flag,
        // which is true only for the block at height 10 here, since the tip and the stale block
        // have no successor.
        FoundBlock next;
        next.hash(next_hash).height(next_height);
        FoundBlock request;
        request.hash(hash).height(height).time(time).maxTime(max_time).mtpTime(mtp).inActiveChain(in_active)
            .locator(locator).nextBlock(next).data(data);
        ASSERT_EQ(m_chain->findBlock(c.hash, request), c.found);
        EXPECT_EQ(request.found, c.found);
        if (!c.found) {
            // Nothing filled.
            EXPECT_TRUE(hash.IsNull());
            EXPECT_EQ(height, -7);
            EXPECT_EQ(time, -7);
            EXPECT_TRUE(locator.IsNull());
            EXPECT_TRUE(data.vtx.empty());
            EXPECT_FALSE(next.found);
            continue;
        }
        // The expected values come from the index entry itself, so the test does not depend on the
        // times the recorded chain happens to use. The lock is needed only for the lookup.
        const CBlockIndex* entry = WITH_LOCK(::cs_main, return m_node.chainman->m_blockman.LookupBlockIndex(c.hash));
        EXPECT_EQ(hash, c.hash);
        EXPECT_EQ(height, entry->nHeight);
        EXPECT_EQ(time, int64_t{entry->nTime});
        EXPECT_EQ(max_time, int64_t{entry->nTimeMax});
        EXPECT_EQ(mtp, MedianTimePastOf(*entry));
        EXPECT_EQ(in_active, c.in_active_chain);
        EXPECT_EQ(locator.vHave, LocatorForIndex(entry).vHave);
        EXPECT_EQ(next.found, c.next != nullptr);
        if (c.next) {
            EXPECT_EQ(next_hash, c.next->GetBlockHash());
            EXPECT_EQ(next_height, c.next->nHeight);
        }
        // Has to stop the test on a mismatch, because the next line indexes the first transaction.
        ASSERT_EQ(data.vtx.size(), c.block->vtx.size());
        EXPECT_EQ(data.vtx[0]->GetHash(), c.block->vtx[0]->GetHash());
    }
}

// Walks each lookup up to and just past its limits: heights -1, 0, 20 and 21, times equal to and
// one above a block's maximum, and locators with and without an active entry.
TEST_F(ChainInterfaceTest, HeightTimeAndLocatorLookupsAtTheirBoundaries)
{
    EXPECT_EQ(m_chain->getTipHeight(), HEIGHT);
    EXPECT_EQ(m_chain->getBlockHash(HEIGHT), Active(HEIGHT)->GetBlockHash());

    struct AncestorCase {
        uint256 from;
        int height;
        const CBlockIndex* expected;
    };
    const CBlockIndex* stale = Entry(m_side.blocks.back());
    // From the stale tip, height 17 gives the shared active block, while height 18 gives 18' and
    // not the active block of that height. The walk follows the parents of the given block, not
    // the active chain.
    const AncestorCase ancestors[] = {
        {Active(HEIGHT)->GetBlockHash(), 0, Active(0)},
        {Active(HEIGHT)->GetBlockHash(), HEIGHT, Active(HEIGHT)},
        {Active(HEIGHT)->GetBlockHash(), HEIGHT + 1, nullptr},
        {Active(HEIGHT)->GetBlockHash(), -1, nullptr},
        {stale->GetBlockHash(), FORK - 1, Active(FORK - 1)},
        {stale->GetBlockHash(), FORK, Entry(m_side.blocks[FORK - 1])},
        {UNKNOWN, 0, nullptr},
    };
    for (const AncestorCase& c : ancestors) {
        SCOPED_TRACE(c.height);
        uint256 hash;
        EXPECT_EQ(m_chain->findAncestorByHeight(c.from, c.height, FoundBlock().hash(hash)), c.expected != nullptr);
        // A failed lookup leaves the caller's hash as it was, here still null.
        EXPECT_EQ(hash, c.expected ? c.expected->GetBlockHash() : uint256{});
    }

    struct AfterCase {
        int64_t time;
        int height;
        const CBlockIndex* expected;
    };
    // A block must meet both bounds, and the time bound is inclusive on the running maximum time.
    // Block 5's maximum finds block 5, one second more finds block 6, and the same time with a
    // minimum height of 12 skips ahead to block 12.
    const AfterCase after[] = {
        {0, 0, Active(0)},
        {0, HEIGHT, Active(HEIGHT)},
        {0, HEIGHT + 1, nullptr},
        {int64_t{Active(5)->nTimeMax}, 0, Active(5)},
        {int64_t{Active(5)->nTimeMax} + 1, 0, Active(6)},
        {int64_t{Active(5)->nTimeMax}, 12, Active(12)},
        {int64_t{Active(HEIGHT)->nTimeMax} + 1, 0, nullptr},
    };
    for (const AfterCase& c : after) {
        SCOPED_TRACE(c.time);
        int height{-1};
        EXPECT_EQ(m_chain->findFirstBlockAfter(c.time, c.height, FoundBlock().height(height)), c.expected != nullptr);
        EXPECT_EQ(height, c.expected ? c.expected->nHeight : -1);
    }

    // The locator fork: the newest entry on the active chain, none without one.
    const CBlockLocator tip_locator = m_chain->getLocatorForBlock(Active(HEIGHT)->GetBlockHash());
    EXPECT_EQ(tip_locator.vHave, LocatorForIndex(Active(HEIGHT)).vHave);
    EXPECT_EQ(m_chain->locatorForkHeight(tip_locator), HEIGHT);
    // The interface gives no locator for a block off the active chain, so the next check builds
    // one directly from the index. That one lists 19' and 18' before block 17, and the first entry
    // on the active chain decides: 17.
    EXPECT_TRUE(m_chain->getLocatorForBlock(stale->GetBlockHash()).IsNull());
    EXPECT_EQ(m_chain->locatorForkHeight(LocatorForIndex(stale)), FORK - 1);
    EXPECT_EQ(m_chain->locatorForkHeight(CBlockLocator{}), std::nullopt);
    // Neither entry is on the active chain, so there is no fork height at all, rather than a fall
    // back to height 0.
    EXPECT_EQ(m_chain->locatorForkHeight(CBlockLocator{{UNKNOWN, stale->GetBlockHash()}}), std::nullopt);

    // Ancestry by hash: the stale tip descends from block 17, not from block 18.
    int height{-1};
    EXPECT_TRUE(m_chain->lookupAncestorOfHash(stale->GetBlockHash(), Active(FORK - 1)->GetBlockHash(),
                                              FoundBlock().height(height)));
    EXPECT_EQ(height, FORK - 1);
    EXPECT_FALSE(m_chain->lookupAncestorOfHash(stale->GetBlockHash(), Active(FORK)->GetBlockHash(), {}));
    EXPECT_FALSE(m_chain->lookupAncestorOfHash(stale->GetBlockHash(), UNKNOWN, {}));
    // An unknown descendant cannot contradict a known block.
    EXPECT_TRUE(m_chain->lookupAncestorOfHash(UNKNOWN, Active(3)->GetBlockHash(), {}));

    int ancestor{-1}, first{-1}, second{-1};
    EXPECT_TRUE(m_chain->commonAncestorOf(stale->GetBlockHash(), Active(HEIGHT)->GetBlockHash(),
                                          FoundBlock().height(ancestor), FoundBlock().height(first),
                                          FoundBlock().height(second)));
    EXPECT_EQ(ancestor, FORK - 1);
    EXPECT_EQ(first, HEIGHT - 1);
    EXPECT_EQ(second, HEIGHT);
    // Still holds 19 from the call before. Resetting it shows that the 4 below was written by the
    // failing call: a known block is described even when the other one is unknown.
    first = -1;
    EXPECT_FALSE(m_chain->commonAncestorOf(Active(4)->GetBlockHash(), UNKNOWN, FoundBlock().height(ancestor),
                                           FoundBlock().height(first), {}));
    EXPECT_EQ(first, 4);

    // An unknown block counts as no progress instead of being an error.
    EXPECT_DOUBLE_EQ(m_chain->guessVerificationProgress(UNKNOWN), 0.0);
    const double progress = m_chain->guessVerificationProgress(Active(HEIGHT)->GetBlockHash());
    EXPECT_GE(progress, 0.0);
    EXPECT_LE(progress, 1.0);
    EXPECT_FALSE(m_chain->hasSnapshotChain());
    EXPECT_FALSE(m_chain->shutdownRequested());
}

// Pruning is imitated by editing the block index; no block file is deleted. The questions are
// asked before and after the edit, and their answers follow the index flags.
TEST_F(ChainInterfaceTest, BlockDataQuestionsFollowPruning)
{
    EXPECT_TRUE(m_chain->hasBlockData(5));
    EXPECT_FALSE(m_chain->hasBlockData(HEIGHT + 1));
    EXPECT_FALSE(m_chain->hasBlockData(-1));
    EXPECT_FALSE(m_chain->havePrunedBlocks());
    EXPECT_EQ(m_chain->getPruneHeight(), std::nullopt);
    const uint256 tip = Active(HEIGHT)->GetBlockHash();
    EXPECT_TRUE(m_chain->hasBlocksInRange(tip, 0, std::nullopt));

    // What pruning the files of blocks 1 to 5 leaves in the block index.
    {
        LOCK(::cs_main);
        // Block 0 keeps its data, so the prune height of 5 asserted below is the highest block
        // without data, not the count of missing blocks or the lowest height still stored.
        for (int height = 1; height <= 5; ++height) {
            CBlockIndex* entry = m_node.chainman->ActiveChain()[height];
            entry->nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
            entry->nFile = 0;
            entry->nDataPos = entry->nUndoPos = 0;
        }
        // This flag is kept apart from the status of the single blocks, so clearing their data
        // bits alone would not describe a pruned node.
        m_node.chainman->m_blockman.m_have_pruned = true;
    }
    EXPECT_FALSE(m_chain->hasBlockData(3));
    EXPECT_TRUE(m_chain->hasBlockData(6));
    EXPECT_TRUE(m_chain->havePrunedBlocks());
    EXPECT_EQ(m_chain->getPruneHeight(), 5);

    struct RangeCase {
        uint256 block;
        int min_height;
        std::optional<int> max_height;
        bool expected;
    };
    // Blocks 1 to 5 have no data, so a range is complete only if it avoids them: 6 to the tip and
    // 7 to 10 pass, while 5 to the tip and 0 to 5 fail. Without a maximum the range runs up to the
    // given block. A maximum below the minimum answers false, not true for an empty range, and so
    // does an unknown block.
    const RangeCase ranges[] = {
        {tip, 6, std::nullopt, true},
        {tip, 5, std::nullopt, false},
        {tip, 0, HEIGHT + 5, false},
        {tip, 0, 5, false},
        {tip, 7, 10, true},
        {tip, 6, -1, false},
        {UNKNOWN, 6, std::nullopt, false},
    };
    for (const RangeCase& c : ranges) {
        SCOPED_TRACE(c.min_height);
        EXPECT_EQ(m_chain->hasBlocksInRange(c.block, c.min_height, c.max_height), c.expected);
    }
}

/** Records what arrives, in order, as text; a delivery can be held until released. */
class Recorder final : public interfaces::Chain::Notifications
{
public:
    // The optional counter goes up here and down in the destructor, so a test can tell when the
    // last owner let go. It must outlive the recorder.
    explicit Recorder(std::atomic<int>* alive = nullptr) : m_alive{alive}
    {
        if (m_alive) ++*m_alive;
    }
    ~Recorder() override
    {
        if (m_alive) --*m_alive;
    }

    void transactionAddedToMempool(const CTransactionRef& tx) override { Add("add " + tx->GetHash().ToString()); }
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override
    {
        Add("remove " + tx->GetHash().ToString() + " " + RemovalReasonToString(reason));
    }
    void blockConnected(ChainstateRole, const interfaces::BlockInfo& block) override
    {
        // Holding comes before recording, so a held block does not show in the events until the
        // delivery is released. This is the only callback that can be held.
        Hold();
        Add("connect " + std::to_string(block.height) + (block.data ? "" : " without data"));
    }
    void blockDisconnected(const interfaces::BlockInfo& block) override
    {
        Add("disconnect " + std::to_string(block.height));
    }
    void tipUpdated() override { Add("tip"); }

    std::vector<std::string> Events()
    {
        std::lock_guard lock{m_mutex};
        return m_events;
    }
    // Must be called before the block is sent. The delivery then blocks its thread until Release
    // is called, so a test that holds one has to release it before it syncs the queue or drops the
    // handler on its own thread.
    void HoldNext()
    {
        std::lock_guard lock{m_mutex};
        m_hold = true;
    }
    /** Waits until a held delivery has started. */
    void WaitHeld()
    {
        // The held flag is not cleared again, so this wait is meaningful for the first hold of a
        // recorder only.
        std::unique_lock lock{m_mutex};
        m_cv.wait(lock, [&] { return m_held; });
    }
    void Release()
    {
        std::lock_guard lock{m_mutex};
        m_hold = false;
        m_cv.notify_all();
    }
    // Reads an atomic and not the mutex, because Hold sleeps with the mutex locked. Taking it here
    // would wait for the delivery to end and could not catch one still running.
    bool InDelivery() const { return m_in_delivery.load(); }

private:
    void Add(std::string event)
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back(std::move(event));
    }
    void Hold()
    {
        std::unique_lock lock{m_mutex};
        if (!m_hold) return;
        m_in_delivery = true;
        m_held = true;
        // One condition variable serves both directions: this wakes WaitHeld, and Release wakes
        // the wait below. Each side tests its own flag, so a wakeup meant for the other does no
        // harm.
        m_cv.notify_all();
        // Waiting gives up the mutex, which is what lets WaitHeld and Release take it while the
        // delivery is held.
        m_cv.wait(lock, [&] { return !m_hold; });
        // Slow on purpose, so a waiter that did not wait sees this flag still set.
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        m_in_delivery = false;
    }

    std::atomic<int>* m_alive;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
    bool m_hold{false};
    bool m_held{false};
    std::atomic<bool> m_in_delivery{false};
};

TEST_F(ChainInterfaceTest, NotificationsArriveInOrderUntilTheHandlerGoes)
{
    std::atomic<int> alive{0};
    auto recorder = std::make_shared<Recorder>(&alive);
    // A weak pointer lets the test read the events without becoming an owner, which would spoil
    // the check that the subscription alone keeps the receiver alive.
    std::weak_ptr<Recorder> watch = recorder;
    auto handler = m_chain->subscribeNotifications(recorder);
    recorder.reset();
    // The subscription keeps the receiver alive.
    ASSERT_EQ(alive.load(), 1);

    // Blocks 19', 20', 21' replace 19 and 20.
    const RecordedChain longer{HEIGHT + 1, HEIGHT - 1};
    // The last three of 21 blocks, heights 19 to 21. The branch overtakes the active tip only with
    // block 21', so the recorder sees a single switch: 20 and 19 go, from the top down, then three
    // blocks arrive from the bottom up, followed by one tip event.
    test_chain::ProcessAll(m_node_under_test, {longer.blocks.end() - 3, longer.blocks.end()});
    // Events reach the recorder through a queue, so reading them without this sync could miss the
    // last ones.
    m_chain->syncNotifications();
    const std::vector<std::string> expected{"disconnect 20", "disconnect 19", "connect 19", "connect 20", "connect 21",
                                            "tip"};
    EXPECT_EQ(watch.lock()->Events(), expected);

    // Pool removals carry their reasons; an addition arrives as one.
    const CTransactionRef first = PoolFixture::Tx({COutPoint{Txid::FromUint256(UNKNOWN), 0}});
    const CTransactionRef second = PoolFixture::Tx({COutPoint{Txid::FromUint256(UNKNOWN), 1}});
    AddToPool(first, 1000);
    AddToPool(second, 1000);
    // Sent by hand and only for the first transaction, which is why the second has a removal but
    // no addition in the expected list.
    m_node.validation_signals->TransactionAddedToMempool({first, 1000, 100, HEIGHT, {}, false, true, true}, 1);
    {
        LOCK(m_node.mempool->cs);
        m_node.mempool->removeRecursive(*first, MemPoolRemovalReason::EXPIRY);
        m_node.mempool->removeRecursive(*second, MemPoolRemovalReason::REPLACED);
    }
    m_chain->syncNotifications();
    std::vector<std::string> events = watch.lock()->Events();
    // Drops the six events of the block switch already checked, leaving those of the pool.
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_EQ(events, (std::vector<std::string>{"add " + first->GetHash().ToString(),
                                                "remove " + first->GetHash().ToString() + " expiry",
                                                "remove " + second->GetHash().ToString() + " replaced"}));

    // Once the handler goes the receiver is released, so nothing can reach it any more.
    handler.reset();
    EXPECT_EQ(alive.load(), 0);
    EXPECT_TRUE(watch.expired());
    m_node.validation_signals->UpdatedBlockTip(nullptr, nullptr, false);
    m_chain->syncNotifications();
}

TEST_F(ChainInterfaceTest, UnsubscribingWaitsForTheRunningDelivery)
{
    auto recorder = std::make_shared<Recorder>();
    auto handler = m_chain->subscribeNotifications(recorder);
    recorder->HoldNext();
    // Recorded without a fork height, so its first 20 blocks are the fixture's own and its last
    // one extends the active tip as block 21.
    const RecordedChain longer{HEIGHT + 1};
    test_chain::ProcessAll(m_node_under_test, {longer.blocks.back()});
    // The delivery must have begun before the handler is dropped. Otherwise the handler could go
    // first and there would be nothing to wait for.
    recorder->WaitHeld();

    // The tip moved already, so a sync for the old tip would wait; for the current one it does not.
    m_chain->syncNotificationsIfTipChanged(Active(HEIGHT + 1)->GetBlockHash());

    std::atomic<bool> gone{false};
    // Dropping the handler blocks until the held delivery ends, and this thread is the one that
    // releases it. Doing both here would deadlock.
    std::thread unsubscribe{[&] {
        handler.reset();
        gone = true;
    }};
    // Leaves a handler that does not wait enough time to finish and set the flag, which the next
    // line would then notice.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_FALSE(gone.load());
    recorder->Release();
    unsubscribe.join();
    EXPECT_TRUE(gone.load());
    // The delivery ended before the unsubscription returned.
    EXPECT_FALSE(recorder->InDelivery());
    // The recorder outlives its subscription because the test owns it too. The tip event that
    // follows a connected block is absent, since the handler was gone by the time it was due.
    EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"connect 21"}));
    m_chain->syncNotificationsIfTipChanged(uint256{});
}

// Coin selection asks about all of a wallet's coins at once. The estimate covers one cluster at a
// time, so clusters that are small each are priced however many there are together; only the
// outpoints of a cluster past the bound go unpriced, and the clusters are told apart.
TEST_F(ChainInterfaceTest, BumpFeesAndClustersGoClusterByCluster)
{
    // A parent spending a chain coin, with one output for each child.
    const auto cluster = [&](int block, size_t members) {
        const CTransactionRef parent = PoolFixture::Tx({COutPoint{MainBlock(block).vtx[0]->GetHash(), 0}},
                                                       std::vector<CAmount>(members - 1, 1000));
        AddToPool(parent, 100);
        COutPoint last;
        for (uint32_t i = 0; i + 1 < members; ++i) {
            const CTransactionRef child = PoolFixture::Tx({COutPoint{parent->GetHash(), i}}, {900});
            AddToPool(child, 100);
            last = COutPoint{child->GetHash(), 0};
        }
        return last;
    };
    const COutPoint first = cluster(1, 300);
    const COutPoint second = cluster(2, 300);
    const COutPoint enormous = cluster(3, 501);
    const COutPoint confirmed{MainBlock(4).vtx[0]->GetHash(), 0};

    // The first two clusters hold 600 transactions together, more than the 501 that go unpriced as
    // a single cluster. Both still get a fee, so the bound applies to a cluster and not to the
    // request.
    const std::map<COutPoint, CAmount> bump_fees =
        m_chain->bumpFeesPerOutpoint({first, second, enormous, confirmed}, CFeeRate{10'000});
    EXPECT_GT(bump_fees.at(first), 0);
    EXPECT_EQ(bump_fees.at(second), bump_fees.at(first));
    EXPECT_EQ(bump_fees.at(confirmed), 0);
    // An outpoint that could not be priced is left out of the map. A caller must not read its
    // absence as 0, which is the answer for a confirmed coin that needs no bump.
    EXPECT_FALSE(bump_fees.contains(enormous));

    // Answers come in the order of the request, repeated entries included. A transaction outside
    // the pool has size 0 and id 0, and the oversized cluster still reports its size although its
    // fees were not computed.
    const auto clusters =
        m_chain->mempoolClusters({first.hash, second.hash, enormous.hash, confirmed.hash, first.hash});
    ASSERT_EQ(clusters.size(), 5u);
    EXPECT_EQ(clusters[0].size, 300u);
    EXPECT_EQ(clusters[1].size, 300u);
    EXPECT_EQ(clusters[2].size, 501u);
    EXPECT_EQ(clusters[3].size, 0u);
    EXPECT_EQ(clusters[3].id, 0u);
    EXPECT_NE(clusters[0].id, 0u);
    EXPECT_NE(clusters[0].id, clusters[1].id);
    EXPECT_EQ(clusters[4].id, clusters[0].id);
}

TEST_F(ChainInterfaceTest, PoolQuestionsOverAnUnconfirmedParentAndChild)
{
    // The parent spends the coinbase of block 1: a chain coin the pool spends.
    const COutPoint chain_coin{MainBlock(1).vtx[0]->GetHash(), 0};
    const CTransactionRef parent = PoolFixture::Tx({chain_coin}, {50'000, 40'000});
    const CTransactionRef child = PoolFixture::Tx({COutPoint{parent->GetHash(), 0}}, {45'000}, 2, MAX_REPLACEABLE_SEQUENCE);
    const CTransactionRef grandchild = PoolFixture::Tx({COutPoint{child->GetHash(), 0}}, {40'000});
    // Both entries pay exactly 1 per virtual byte, 1000 for 1000 and 200 for 200, which keeps the
    // sums and bump fees below easy to follow.
    AddToPool(parent, 1000, 1000);
    AddToPool(child, 200, 200);

    EXPECT_TRUE(m_chain->mempoolContains(parent->GetHash()));
    EXPECT_FALSE(m_chain->mempoolContains(grandchild->GetHash()));
    EXPECT_TRUE(m_chain->hasMempoolDescendants(parent->GetHash()));
    EXPECT_FALSE(m_chain->hasMempoolDescendants(child->GetHash()));
    size_t ancestors{9}, descendants{9}, ancestor_size{0};
    CAmount ancestor_fees{0};
    // The ancestor figures include the child itself: 1000 + 200 for size and for fees alike. The
    // child has nothing below it, so a descendant count of 2 covers the package from its parent
    // down.
    m_chain->mempoolAncestryCounts(child->GetHash(), ancestors, descendants, &ancestor_size, &ancestor_fees);
    EXPECT_EQ(ancestors, 2u);
    EXPECT_EQ(descendants, 2u);
    EXPECT_EQ(ancestor_size, 1200u);
    EXPECT_EQ(ancestor_fees, 1200);
    // For a transaction outside the pool both counts are set to 0; the earlier 2s are overwritten,
    // not kept.
    m_chain->mempoolAncestryCounts(grandchild->GetHash(), ancestors, descendants);
    EXPECT_EQ(ancestors, 0u);
    EXPECT_EQ(descendants, 0u);

    EXPECT_EQ(m_chain->isRBFOptIn(*parent), ReplaceabilityState::NOT_OPTED_IN);
    EXPECT_EQ(m_chain->isRBFOptIn(*child), ReplaceabilityState::OPTED_IN);
    AddToPool(grandchild, 100, 100);
    // The grandchild does not signal itself. It counts as replaceable because its unconfirmed
    // parent does.
    EXPECT_EQ(m_chain->isRBFOptIn(*grandchild), ReplaceabilityState::OPTED_IN);
    // This one neither signals nor is in the pool, so its ancestors cannot be consulted and the
    // answer stays open.
    EXPECT_EQ(m_chain->isRBFOptIn(*PoolFixture::Tx({chain_coin}, {1})), ReplaceabilityState::UNDETERMINED);
    {
        LOCK(m_node.mempool->cs);
        // Takes the grandchild out again, since the package size, the limit check and the replay
        // below all expect a pool of just the parent and the child.
        m_node.mempool->removeRecursive(*grandchild, MemPoolRemovalReason::REPLACED);
    }

    // Bump fees at 10 per virtual byte: the child pays for its parent too.
    const CFeeRate target{10'000};
    const COutPoint parent_change{parent->GetHash(), 1};
    const COutPoint child_out{child->GetHash(), 0};
    const COutPoint confirmed{MainBlock(2).vtx[0]->GetHash(), 0};
    // At this target 1000 virtual bytes cost about 10,000 and the parent paid 1,000, so it lacks
    // about 9,000. The package of 1200 costs about 12,000 against 1,200 paid and lacks about
    // 10,800.
    const CAmount parent_bump = node::SelectionMinFee(target, 1000) - 1000;
    const CAmount package_bump = node::SelectionMinFee(target, 1200) - 1200;
    const std::map<COutPoint, CAmount> per_outpoint = m_chain->bumpFeesPerOutpoint({parent_change, child_out, confirmed}, target);
    EXPECT_EQ(per_outpoint, (std::map<COutPoint, CAmount>{{parent_change, parent_bump}, {child_out, package_bump}, {confirmed, 0}}));
    // The total counts the shared parent once. Adding the two outpoint fees would charge for it
    // twice, about 19,800 instead of 10,800.
    EXPECT_EQ(m_chain->bumpFeeTotal({parent_change, child_out}, target), package_bump);
    EXPECT_EQ(m_chain->bumpFeeTotal({confirmed}, target), 0);
    // The target equals the rate that both entries already pay, so nothing is missing.
    EXPECT_EQ(m_chain->bumpFeeTotal({child_out}, CFeeRate{1000}), 0);

    // Coins: a pool output, a chain coin the pool spends, an outpoint nobody has.
    const COutPoint missing{Txid::FromUint256(UNKNOWN), 7};
    std::map<COutPoint, Coin> coins{{COutPoint{parent->GetHash(), 0}, {}}, {chain_coin, {}}, {missing, {}}};
    m_chain->fillCoins(coins);
    EXPECT_EQ((coins[COutPoint{parent->GetHash(), 0}].out.nValue), 50'000);
    // The pool's parent spends this coin, yet it is still found: a coin spent only by an
    // unconfirmed transaction remains in the chain's coin set.
    EXPECT_EQ(coins[chain_coin].out, MainBlock(1).vtx[0]->vout[0]);
    EXPECT_TRUE(coins[chain_coin].fCoinBase);
    // A coin found nowhere is left as a spent, empty coin with value -1 and its key stays in the
    // map, so callers must test for that instead of looking for a missing key.
    EXPECT_TRUE(coins[missing].IsSpent());
    EXPECT_EQ(coins[missing].out.nValue, -1);

    EXPECT_TRUE(m_chain->checkMempoolChainLimits(grandchild));
    unsigned int ancestor_limit{0}, descendant_limit{0};
    m_chain->mempoolPackageLimits(ancestor_limit, descendant_limit);
    EXPECT_EQ(ancestor_limit, 25u);
    EXPECT_EQ(descendant_limit, 25u);

    // Broadcast failures always say why: the pool's reason, or the failure's own description.
    std::string reason;
    EXPECT_FALSE(m_chain->broadcastTransaction(MainBlock(1).vtx[0], 0, /*relay=*/false, reason));
    EXPECT_EQ(reason, "Transaction outputs already in utxo set");
    // Cleared so that the text found after the second failure can only come from that call.
    reason.clear();
    EXPECT_FALSE(m_chain->broadcastTransaction(PoolFixture::Tx({missing}), 0, /*relay=*/false, reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(m_chain->readyToBroadcast()); // old block times: still in initial block download

    // Replayed parents first, every entry once.
    Recorder replayed;
    // The replay calls the receiver directly, without a subscription, and has finished when it
    // returns, so no sync is needed before reading the events.
    m_chain->replayMempoolToNotifications(replayed);
    EXPECT_EQ(replayed.Events(), (std::vector<std::string>{"add " + parent->GetHash().ToString(),
                                                           "add " + child->GetHash().ToString()}));
}

// A context with none of its components set must still answer every question asked here, with a
// fixed default and not a failure.
TEST(ChainInterfaceNoPool, PoolAndFeeQuestionsAnswerTheirDefaults)
{
    node::NodeContext context;
    const std::unique_ptr<interfaces::Chain> chain = interfaces::MakeChainInterface(context);
    const CTransactionRef tx = PoolFixture::Tx({COutPoint{Txid::FromUint256(UNKNOWN), 0}});
    const CTransactionRef signalling =
        PoolFixture::Tx({COutPoint{Txid::FromUint256(UNKNOWN), 0}}, {1}, 2, MAX_REPLACEABLE_SEQUENCE);
    const COutPoint outpoint{tx->GetHash(), 0};

    EXPECT_FALSE(chain->mempoolContains(tx->GetHash()));
    EXPECT_FALSE(chain->hasMempoolDescendants(tx->GetHash()));
    size_t ancestors{9}, descendants{9};
    chain->mempoolAncestryCounts(tx->GetHash(), ancestors, descendants);
    EXPECT_EQ(ancestors + descendants, 0u);
    EXPECT_EQ(chain->isRBFOptIn(*tx), ReplaceabilityState::UNDETERMINED);
    // Signalling can be read from the transaction alone, so this answer needs no pool. For one
    // that does not signal, its ancestors would decide, and without a pool they are not known.
    EXPECT_EQ(chain->isRBFOptIn(*signalling), ReplaceabilityState::OPTED_IN);
    EXPECT_EQ(chain->bumpFeesPerOutpoint({outpoint}, CFeeRate{10'000}), (std::map<COutPoint, CAmount>{{outpoint, 0}}));
    EXPECT_EQ(chain->bumpFeeTotal({outpoint}, CFeeRate{10'000}), 0);
    EXPECT_TRUE(chain->checkMempoolChainLimits(tx));
    unsigned int ancestor_limit{0}, descendant_limit{0};
    chain->mempoolPackageLimits(ancestor_limit, descendant_limit);
    EXPECT_EQ(ancestor_limit, 25u);
    EXPECT_EQ(descendant_limit, 25u);
    EXPECT_EQ(chain->mempoolMinimumFeeRate(), CFeeRate{0});
    EXPECT_EQ(chain->minRelayFeeRate(), CFeeRate{0});
    EXPECT_EQ(chain->dustRelayFeeRate(), CFeeRate{250});
    EXPECT_EQ(chain->smartFeeEstimate(6, false), CFeeRate{0});
    EXPECT_EQ(chain->maxEstimateTarget(), 0u);
    Recorder replayed;
    chain->replayMempoolToNotifications(replayed);
    EXPECT_TRUE(replayed.Events().empty());
    EXPECT_FALSE(chain->blockFilterIndexAvailable(BlockFilterType::BASIC));
    // No value means that the filter could not be consulted, which is different from false,
    // meaning that the filter rules the scripts out.
    EXPECT_EQ(chain->filterMatchesAnyScript(BlockFilterType::BASIC, UNKNOWN, {}), std::nullopt);
    EXPECT_FALSE(chain->shutdownRequested());
}

// A wallet asks about replaceability and the package limits from its own thread while the node
// replaces pool entries and the window changes the limits: each answer is one the pool gave in
// some state, never one read from an entry on its way out.
TEST_F(ChainInterfaceTest, PoolAnswersHoldWhileThePoolChanges)
{
    const COutPoint chain_coin{MainBlock(1).vtx[0]->GetHash(), 0};
    // Only the parent signals: the child's answer comes from walking its pool ancestors.
    const CTransactionRef parent = PoolFixture::Tx({chain_coin}, {50'000}, 2, MAX_REPLACEABLE_SEQUENCE);
    const CTransactionRef child = PoolFixture::Tx({COutPoint{parent->GetHash(), 0}}, {45'000});
    // The parent stays in the pool throughout while the child comes and goes, so the right answer
    // for the child changes only with its own presence.
    AddToPool(parent, 1000, 1000);

    // At least this many rounds, and on until the reader has seen the child in the pool: on a
    // loaded machine the reader may get no core while a whole run of rounds goes by.
    constexpr int ROUNDS{2000};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    std::atomic<bool> done{false};
    std::atomic<int> seen_in_pool{0};
    std::thread node{[&] {
        // Runs 2000 rounds, then goes on only while the reader has not yet caught the child in the
        // pool. The deadline ends the loop even if that never happens.
        for (int i = 0; i < ROUNDS || (seen_in_pool == 0 && std::chrono::steady_clock::now() < give_up); ++i) {
            AddToPool(child, 200, 200);
            m_node.mempool->UpdateOptions([i](CTxMemPool::Options& opts) {
                // Even rounds set 25 and odd rounds 26, so any other number seen by the reader
                // cannot have come from a state of the pool.
                opts.limits.ancestor_count = 25 + i % 2;
                opts.limits.descendant_count = 25 + i % 2;
            });
            // Held only to the end of the round. Between the insertion and this point the pool is
            // unlocked, which is the reader's chance to see the child.
            LOCK(m_node.mempool->cs);
            m_node.mempool->removeRecursive(*child, MemPoolRemovalReason::REPLACED);
        }
        done = true;
    }};
    do {
        const ReplaceabilityState state = m_chain->isRBFOptIn(*child);
        // In the pool the child inherits the parent's signal; outside it the answer is open. "Not
        // opted in" would mean that the child was found but its parent was not.
        EXPECT_TRUE(state == ReplaceabilityState::OPTED_IN || state == ReplaceabilityState::UNDETERMINED);
        if (state == ReplaceabilityState::OPTED_IN) ++seen_in_pool;
        unsigned int ancestors{0}, descendants{0};
        m_chain->mempoolPackageLimits(ancestors, descendants);
        EXPECT_TRUE(ancestors == 25 || ancestors == 26);
        EXPECT_TRUE(descendants == 25 || descendants == 26);
    } while (!done);
    node.join();
    // Shows that the two threads really overlapped; without it the test could pass with the child
    // never seen.
    EXPECT_GT(seen_in_pool, 0);
}

TEST_F(ChainInterfaceTest, FilterMatchesNeedTheBlocksFilter)
{
    // A filter element is the raw bytes of an output script, here the one paid by the coinbase of
    // block 7.
    const FilterElementSet paid{{MainBlock(7).vtx[0]->vout[0].scriptPubKey.begin(),
                                 MainBlock(7).vtx[0]->vout[0].scriptPubKey.end()}};
    const FilterElementSet unpaid{{0x6a, 0x04, 0xde, 0xad, 0xbe, 0xef}};
    // Asked before an index exists, so there is no answer yet. The same question gives true once
    // the index has synced.
    EXPECT_EQ(m_chain->filterMatchesAnyScript(BlockFilterType::BASIC, Active(7)->GetBlockHash(), paid), std::nullopt);

    ASSERT_TRUE(InitBlockFilterIndex([this] { return interfaces::MakeChainInterface(m_node); }, BlockFilterType::BASIC,
                                     1 << 20, /*f_memory=*/true));
    BlockFilterIndex& index = *GetBlockFilterIndex(BlockFilterType::BASIC);
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    // Syncing runs in the background, so without this wait block 7 might have no filter yet and
    // the answers below would depend on timing.
    test_chain::WaitForSync(index);
    EXPECT_TRUE(m_chain->blockFilterIndexAvailable(BlockFilterType::BASIC));
    EXPECT_FALSE(m_chain->blockFilterIndexAvailable(BlockFilterType::V0));
    EXPECT_EQ(m_chain->filterMatchesAnyScript(BlockFilterType::BASIC, Active(7)->GetBlockHash(), paid), true);
    // Compact filters can report a match that is not there but do not miss one that is, so false
    // is a firm answer while true means that the block is worth reading.
    EXPECT_EQ(m_chain->filterMatchesAnyScript(BlockFilterType::BASIC, Active(7)->GetBlockHash(), unpaid), false);
    EXPECT_EQ(m_chain->filterMatchesAnyScript(BlockFilterType::BASIC, UNKNOWN, paid), std::nullopt);
    EXPECT_EQ(m_chain->filterMatchesAnyScript(BlockFilterType::V0, Active(7)->GetBlockHash(), paid), std::nullopt);
    // The index is told to interrupt, then stopped, and only then destroyed. The registry is
    // global, so it has to be emptied here, before the fixture's node goes and before another test
    // looks for an index.
    index.Interrupt();
    index.Stop();
    ClearBlockFilterIndexes();
}

/** A context with only an option store parsed from `argv`, for the settings calls. */
struct SettingsNode {
    // The directory comes first and the interface last, so on destruction the interface goes
    // before the context and options it uses, and the directory goes after all of them.
    test::TempDir dir;
    ArgsManager args;
    node::NodeContext context;
    std::unique_ptr<interfaces::Chain> chain;

    explicit SettingsNode(std::vector<std::string> extra)
    {
        AddServerArgs(args, /*can_listen_ipc=*/false);
        // The argument list stores plain pointers into strings, so this one needs a name that
        // lives until parsing is done. The extra arguments are a parameter by value and last just
        // as long.
        const std::string datadir = "-datadir=" + fs::PathToString(dir.path());
        std::vector<const char*> argv{"halmiret-qt", "-regtest", datadir.c_str()};
        for (const std::string& arg : extra) argv.push_back(arg.c_str());
        std::string error;
        EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        // Only after parsing is the network known from the command line, and the path of the
        // settings file depends on it. The directory made next has to exist before the first
        // write.
        args.SetActiveNetwork(args.ActiveChainName());
        fs::create_directories(args.ResolveDataDir(/*net_specific=*/true));
        context.args = &args;
        chain = interfaces::MakeChainInterface(context);
    }
    std::string File() { return ReadText(args.ResolveDataDir(/*net_specific=*/true) / "settings.json"); }
};

TEST(ChainInterfaceSettings, ChangeStoredSettingWritesSkipsOrFails)
{
    SettingsNode node{{"-addnode=cli"}};
    interfaces::Chain& chain = *node.chain;
    // Stored settings are those from the settings file alone, so the value given on the command
    // line does not appear here.
    EXPECT_TRUE(chain.storedSetting("addnode").IsNull());

    // Write: the new list is stored, written, and merged behind the command line's value.
    EXPECT_TRUE(chain.changeStoredSetting("addnode", [](common::SettingsValue& value) {
        // The callback edits the stored value in place and gets null when there is none, so it has
        // to make an array before appending.
        EXPECT_TRUE(value.IsNull());
        value.MakeArray();
        value.Append("a");
        return interfaces::SettingsAction::WRITE;
    }));
    EXPECT_NE(node.File().find("\"a\""), std::string::npos);
    std::vector<std::string> values;
    for (const common::SettingsValue& v : chain.settingValues("addnode")) values.push_back(v.AsString());
    EXPECT_EQ(values, (std::vector<std::string>{"cli", "a"}));

    // Skip-write: in memory only.
    EXPECT_TRUE(chain.changeStoredSetting("addnode", [](common::SettingsValue& value) {
        // The value is already the array from the first change, so this makes two entries in
        // memory while the file keeps one.
        value.Append("b");
        return interfaces::SettingsAction::SKIP_WRITE;
    }));
    EXPECT_EQ(chain.storedSetting("addnode").size(), 2u);
    EXPECT_EQ(node.File().find("\"b\""), std::string::npos);

    // No action: a failure, though the change stands.
    EXPECT_FALSE(chain.changeStoredSetting("other", [](common::SettingsValue& value) {
        value = common::SettingsValue{"x"};
        // Returning no action makes the call report failure, but the edit is not rolled back, as
        // the next check shows.
        return std::nullopt;
    }));
    EXPECT_EQ(chain.storedSetting("other").AsString(), "x");

    // A value left null removes the setting.
    EXPECT_TRUE(chain.overwriteRwSetting("other", common::SettingsValue{}, interfaces::SettingsAction::WRITE));
    EXPECT_TRUE(node.args.WithSettingsLocked([](const common::Settings& s) { return s.rw_settings.count("other") == 0; }));
    // Without an explicit action the change is written, which the check of the file below
    // confirms.
    EXPECT_TRUE(chain.overwriteRwSetting("wallet", common::SettingsValue{"c"}));
    EXPECT_EQ(chain.storedSetting("wallet").AsString(), "c");
    EXPECT_NE(node.File().find("\"c\""), std::string::npos);

    // Without a settings file the write is a failure, not an exception.
    SettingsNode disabled{{"-nosettings"}};
    EXPECT_FALSE(disabled.chain->overwriteRwSetting("wallet", common::SettingsValue{"d"}));
    // With writing skipped no file is needed, so the same change succeeds.
    EXPECT_TRUE(disabled.chain->overwriteRwSetting("wallet", common::SettingsValue{"d"}, interfaces::SettingsAction::SKIP_WRITE));
}

TEST(ChainInterfaceUser, QuestionsMessagesAndRpcRegistration)
{
    node::NodeContext context;
    const std::unique_ptr<interfaces::Chain> chain = interfaces::MakeChainInterface(context);
    // With nobody connected to the question signal the answer is no.
    EXPECT_FALSE(chain->askQuestion(bilingual_str{"go on?", "go on?"}, "plain", "caption", 0x400));
    {
        std::string seen;
        // The connection ends with this block. The handlers capture local strings by reference and
        // the signals are global, so one left connected would later write to variables that are
        // gone.
        boost::signals2::scoped_connection question = g_node_ui_signals.ThreadSafeQuestion.connect(
            [&](const bilingual_str& message, const std::string& plain, const std::string& caption, unsigned int style) {
                seen = message.original + "|" + plain + "|" + caption + "|" + std::to_string(style);
                return true;
            });
        EXPECT_TRUE(chain->askQuestion(bilingual_str{"go on?", "go on?"}, "plain", "caption", 0x400));
        // The style is passed through unchanged: 0x400 is 1024.
        EXPECT_EQ(seen, "go on?|plain|caption|1024");
        std::vector<std::string> shown;
        boost::signals2::scoped_connection init = g_node_ui_signals.InitMessage.connect(
            [&](const std::string& message) { shown.push_back("init " + message); });
        boost::signals2::scoped_connection progress = g_node_ui_signals.ShowProgress.connect(
            [&](const std::string& title, int percent, bool resume) {
                shown.push_back("progress " + title + " " + std::to_string(percent) + (resume ? " resume" : ""));
            });
        chain->showInitMessage("Verifying wallet(s)…");
        chain->showProgressUpdate("Rescanning…", 100, true);
        EXPECT_EQ(shown, (std::vector<std::string>{"init Verifying wallet(s)…", "progress Rescanning… 100 resume"}));
    }

    int calls{0};
    // The command must outlive its registration, so it is declared outside the block that holds
    // the handler. It echoes its parameters and counts its calls.
    const CRPCCommand command{"test", "chaininterfaceecho",
                              [&](const JSONRPCRequest& request, UniValue& result, bool) {
                                  ++calls;
                                  result = request.params;
                                  return true;
                              },
                              {}, 0};
    // Commands are refused while the RPC server is warming up. This state belongs to the whole
    // process, not to the context.
    SetRPCWarmupFinished();
    JSONRPCRequest request;
    request.method = "chaininterfaceecho";
    request.params.MakeArray();
    request.params.Append("x");
    {
        // The handler's lifetime is the registration: at the end of this block the command is
        // withdrawn, and the next call has to fail.
        std::unique_ptr<interfaces::Handler> handler = chain->registerRpcCommand(command);
        EXPECT_EQ(g_rpc_table.ExecuteMethod(request.method, request).Serialize(), R"(["x"])");
        EXPECT_EQ(calls, 1);
    }
    try {
        g_rpc_table.ExecuteMethod(request.method, request);
        // Reached only if the call did not throw. RPC errors are thrown as JSON objects, not as
        // standard exceptions, so the handler below catches that type.
        ADD_FAILURE() << "the command is still registered";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["message"].GetValStr(), "Method not found");
    }
    // Still 1, so the refused call did not run the command before failing.
    EXPECT_EQ(calls, 1);
}

} // namespace
