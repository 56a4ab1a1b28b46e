// The peer manager's blocks connected beside its message handling: received blocks written and
// connected in the background while a peer's next message waits for them, the activation queue
// making room as the activation under way connects, send rounds and messages that need no main
// lock while a block connects, the verdict on a block reaching its sender, and blocks whose write
// failed asked for again after a doubling wait without blaming any peer.

#include <test/util/block_download.h>

// Inside the helpers' namespace, whose names hide those of the global one as a file's own would.
namespace test_blocks {
namespace {

TEST_F(BlocksTest, ReceivedBlocksConnectInTheBackgroundAndThePeersNextMessageWaitsForThem)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        const std::vector<CBlock> blocks = chain.Grow(6);
        SetMockTime(After(blocks.back(), 60));
        NodeFixture f;
        check(PlaceHeaders(f, blocks), "headers placed");
        CNode* a = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
        NoPing(f, a);
        const auto height = [&] { return WITH_LOCK(cs_main, return f.Chainman().ActiveChain().Height()); };

        // Activation is held up while the blocks and a ping arrive.
        ActivationHold hold{f.Chainman().ActiveChainstate(), std::chrono::milliseconds{300}};
        for (const CBlock& block : blocks) {
            f.Queue(*a, "block", Payload(WithTxParams<CBlock>{TX_WITH_WITNESS, block}));
            f.Turn(*a);
        }
        check(height() == 0, "received, not yet connected");
        // Written beside the message handler, and beside the activation held up.
        check(test::WaitFor([&] {
                  return std::ranges::all_of(blocks, [&](const CBlock& block) { return Stored(f, Hash(block)); });
              }),
              "stored");
        f.Sent(*a);
        f.Queue(*a, "ping", Payload(uint64_t{7}));
        f.Turn(*a);
        // A pong says that what the peer sent before its ping was dealt with, blocks included.
        const int height_at_pong = height();
        check(PayloadsOf(f.Sent(*a), "pong").size() == 1, "answered");
        check(height_at_pong == 6, "every block before the ping connected when it is answered");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

/** Tells the activation queue of each new tip, as the peer manager does, and stops the activation
 *  thread at the given tips (the main lock held, as at any new tip) until each is let go on. */
class TipListener final : public CValidationInterface
{
public:
    TipListener(BlockWriteQueue& queue, std::vector<uint256> stops) : m_queue{queue}, m_stops(stops.size())
    {
        for (size_t i = 0; i < stops.size(); ++i) m_stops[i].hash = stops[i];
    }
    void ActiveTipChange(const CBlockIndex& tip, bool /*initial_download*/) override
    {
        m_queue.Connected(tip.GetBlockHash());
        for (Stop& stop : m_stops) {
            if (stop.hash != tip.GetBlockHash()) continue;
            stop.reached.set_value();
            stop.go_on_future.wait();
        }
    }
    bool Reached(size_t i)
    {
        return m_stops[i].reached_future.wait_for(std::chrono::seconds{30}) == std::future_status::ready;
    }
    void GoOn(size_t i) { m_stops[i].go_on.set_value(); }

private:
    struct Stop {
        uint256 hash;
        std::promise<void> reached;
        std::future<void> reached_future{reached.get_future()};
        std::promise<void> go_on;
        std::shared_future<void> go_on_future{go_on.get_future().share()};
    };
    BlockWriteQueue& m_queue;
    std::vector<Stop> m_stops;
};

TEST_F(BlocksTest, QueuedBlocksMakeRoomOnceTheActivationUnderWayConnectsThem)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        // One block activating, a full queue behind it, and one more.
        constexpr size_t QUEUED{BlockWriteQueue::MAX_QUEUED};
        const std::vector<CBlock> blocks = chain.Grow(static_cast<int>(QUEUED) + 2);
        SetMockTime(After(blocks.back(), 60));
        NodeFixture f{test::NodeFixtureOptions{.validation_signals = true}};
        check(PlaceHeaders(f, blocks), "headers placed");
        ChainstateManager& chainman = f.Chainman();
        for (const CBlock& block : blocks) {
            bool new_block{false};
            check(chainman.AcceptNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true,
                                          /*min_pow_checked=*/true, &new_block, /*keep_for_connection=*/true),
                  "stored");
        }

        BlockWriteQueue queue{chainman};
        // The activation of the first block connects every stored one. It stops at the first,
        // while the queue fills behind it, and at the last queued, as one in a sync goes on while
        // the next block is on its way.
        TipListener listener{queue, {Hash(blocks[0]), Hash(blocks[QUEUED])}};
        chainman.m_options.signals->RegisterValidationInterface(&listener);
        queue.Push(/*peer=*/0, std::make_shared<const CBlock>(blocks[0]));
        bool stopped = listener.Reached(0);
        check(stopped, "the first block activating");
        for (size_t i = 1; stopped && i <= QUEUED; ++i)
            queue.Push(/*peer=*/0, std::make_shared<const CBlock>(blocks[i]));
        listener.GoOn(0);
        stopped = stopped && listener.Reached(1);
        check(stopped, "the queued blocks connected by that activation");

        auto push = std::async(std::launch::async,
                               [&] { queue.Push(/*peer=*/0, std::make_shared<const CBlock>(blocks.back())); });
        check(!stopped || push.wait_for(std::chrono::seconds{5}) == std::future_status::ready,
              "the next block queued while that activation goes on");
        listener.GoOn(1);
        push.wait();
        queue.WaitFor(/*peer=*/0);
        check(WITH_LOCK(cs_main, return chainman.ActiveChain().Height()) == static_cast<int>(blocks.size()),
              "every block connected");
        check(std::ranges::none_of(blocks,
                                   [&](const CBlock& block) { return chainman.KeptBlock(Hash(block)) != nullptr; }),
              "none kept in memory once connected");
        queue.Stop();
        chainman.m_options.signals->UnregisterInterface(&listener);
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

TEST_F(BlocksTest, TwoPeersQueueingTheSameBlocksWhileTheyConnect)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        const std::vector<CBlock> blocks = chain.Grow(60);
        SetMockTime(After(blocks.back(), 60));
        NodeFixture f{test::NodeFixtureOptions{.validation_signals = true}};
        check(PlaceHeaders(f, blocks), "headers placed");
        ChainstateManager& chainman = f.Chainman();
        BlockWriteQueue queue{chainman};
        TipListener listener{queue, {}};
        chainman.m_options.signals->RegisterValidationInterface(&listener);

        // Two message handlers' worth of calls at once: one peer's blocks stored and queued in
        // turn, a second peer queueing the same blocks, and a third asking what is still pending,
        // while each new tip drops what is queued for it.
        std::atomic<bool> done{false};
        auto first = std::async(std::launch::async, [&] {
            for (const CBlock& block : blocks) {
                auto shared = std::make_shared<const CBlock>(block);
                bool new_block{false};
                if (!chainman.AcceptNewBlock(shared, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block,
                                             /*keep_for_connection=*/true)) {
                    return false;
                }
                queue.Push(/*peer=*/0, shared);
            }
            return true;
        });
        auto second = std::async(std::launch::async, [&] {
            for (const CBlock& block : blocks) queue.Push(/*peer=*/1, std::make_shared<const CBlock>(block));
        });
        auto asking = std::async(std::launch::async, [&] {
            while (!done) {
                queue.WaitFor(/*peer=*/1);
                (void)queue.Busy();
            }
        });
        const auto ready = [](auto& future) {
            return future.wait_for(std::chrono::seconds{60}) == std::future_status::ready;
        };
        check(ready(first) && first.get(), "every block stored and queued");
        check(ready(second), "and queued again by the other peer");
        queue.WaitFor(/*peer=*/0);
        queue.WaitFor(/*peer=*/1);
        done = true;
        check(ready(asking), "nothing left pending for either peer");
        check(WITH_LOCK(cs_main, return chainman.ActiveChain().Height()) == static_cast<int>(blocks.size()),
              "every block connected");
        check(std::ranges::none_of(blocks,
                                   [&](const CBlock& block) { return chainman.KeptBlock(Hash(block)) != nullptr; }),
              "none kept in memory once connected");
        queue.Stop();
        chainman.m_options.signals->UnregisterInterface(&listener);
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

TEST_F(BlocksTest, ASendRoundLeavesItsRequestsForLaterWhileABlockConnectsButNotForLong)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        const std::vector<CBlock> blocks = chain.Grow(2);
        SetMockTime(After(blocks.back(), 60));
        NodeFixture f;
        check(PlaceHeaders(f, blocks), "headers placed");
        CNode* a = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
        NoPing(f, a);
        // As on a connection past its start: the one-off request for header announcements, which
        // takes the lock of its own, went out long ago.
        Impl(f).GetPeerRef(a->GetId())->m_sent_sendheaders = true;

        // A block waits for activation (held up) while another thread holds the main lock and
        // the pool's, as a connection does through its script checks.
        ActivationHold hold{f.Chainman().ActiveChainstate()};
        f.Queue(*a, "block", Payload(WithTxParams<CBlock>{TX_WITH_WITNESS, blocks[0]}));
        f.Turn(*a);
        check(f.Round(*a), "a round with the locks free");
        ConnectionLocksHold locks{*f.Chain().Mempool()};

        // The rounds below run on threads of their own, one after the other.
        g_message_thread.HandOver(f.Peerman());
        auto soon = std::async(std::launch::async, [&] { return f.Round(*a); });
        const bool went_on = soon.wait_for(std::chrono::seconds{5}) == std::future_status::ready;
        check(went_on, "a round soon after goes on");
        std::future<bool> later;
        if (went_on) {
            soon.wait(); // joins its thread, which ends its hold of the role
            SetMockTime(After(blocks.back(), 61));
            later = std::async(std::launch::async, [&] { return f.Round(*a); });
            check(later.wait_for(std::chrono::milliseconds{300}) == std::future_status::timeout,
                  "a round a second later waits for the lock");
        }
        locks.Release();
        if (later.valid()) {
            check(later.wait_for(std::chrono::seconds{10}) == std::future_status::ready, "and runs once it is free");
        }
        hold.Release();
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

TEST_F(BlocksTest, APeersMessagesThatNeedNoMainLockAreAnsweredWhileABlockConnects)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        const std::vector<CBlock> blocks = chain.Grow(2);
        SetMockTime(After(blocks.back(), 60));
        NodeFixture f;
        check(PlaceHeaders(f, blocks), "headers placed");
        CNode* a = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
        NoPing(f, a);
        f.Sent(*a);

        // The peer has no orphan waiting, so its turn has no use for either lock.
        ConnectionLocksHold locks{*f.Chain().Mempool()};
        f.Queue(*a, "ping", Payload(uint64_t{7}));
        g_message_thread.HandOver(f.Peerman());
        auto turn = std::async(std::launch::async, [&] { return f.Turn(*a); });
        check(turn.wait_for(std::chrono::seconds{5}) == std::future_status::ready, "the turn goes on");
        locks.Release();
        turn.wait();
        check(PayloadsOf(f.Sent(*a), "pong").size() == 1, "the ping answered");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

TEST_F(BlocksTest, VerdictOnAReceivedBlockReachesItsSender)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(1, test_chain::BlockOptions{.time_step = 1});
    SetMockTime(After(blocks.back(), 60));
    NodeFixture f;
    PeerManagerImpl& impl = Impl(f);
    // An invalid block costs an automatic outbound sender the connection, unless it came as a
    // compact block (which we may have rebuilt wrongly ourselves); the record goes either way.
    struct Case {
        bool whole;
        bool dropped;
    };
    int n{0};
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        CNode* node = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11." + std::to_string(++n) + ".0.1:18444");
        BlockValidationState state;
        state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-amount");
        {
            LOCK(cs_main);
            impl.m_block_sources[Hash(blocks[0])] = {node->GetId(), c.whole};
            impl.BlockChecked(blocks[0], state);
            EXPECT_EQ(impl.m_block_sources.count(Hash(blocks[0])), 0u);
        }
        EXPECT_EQ(node->m_disconnect.load(), c.dropped) << c.whole;
    }
}


/** Makes the node's block or undo file refuse to open for appending while `refuse` is set. */
void RefuseOpening(NodeFixture& f, std::atomic<bool>& refuse, bool undo)
{
    f.Chainman().m_blockman.SetFileFaults([&refuse, undo](node::BlockFileCall call, bool is_undo) {
        return refuse && call == node::BlockFileCall::OPEN && is_undo == undo;
    });
}

/** The peers among `peers` whose send round asks for `hash`. */
std::vector<const CNode*> AskedFor(NodeFixture& f, const std::vector<CNode*>& peers, const uint256& hash)
{
    std::vector<const CNode*> asked;
    for (CNode* peer : peers) {
        f.Round(*peer);
        for (const auto& payload : PayloadsOf(f.Sent(*peer), "getdata")) {
            if (std::ranges::any_of(Invs(payload), [&](const CInv& inv) { return inv.hash == hash; }))
                asked.push_back(peer);
        }
    }
    return asked;
}

/** Failed writes are ours: no peer misbehaved, stalls or is dropped for them. */
void ExpectNoPeerBlamed(NodeFixture& f, const std::vector<CNode*>& peers)
{
    for (CNode* peer : peers) {
        CNodeStateStats stats;
        f.Peerman().GetNodeStateStats(peer->GetId(), stats);
        EXPECT_EQ(stats.m_misbehavior_score, 0);
        EXPECT_FALSE(peer->m_disconnect);
        EXPECT_EQ(WITH_LOCK(cs_main, return Impl(f).State(peer->GetId())->m_stalling_since), 0us);
    }
}

TEST_F(BlocksTest, ABlockWhoseWriteFailedIsAskedForAgainAfterADoublingWait)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(3, test_chain::BlockOptions{.time_step = 1});
    // A new block of the download, or a block of the active chain whose data was dropped: its
    // copy is refused alike, and asked for alike.
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped block" : "new block");
        SetMockTime(After(blocks.back(), 60));
        auto now = After(blocks.back(), 60);
        NodeFixture f{{.validation_signals = true}};
        PeerManagerImpl& impl = Impl(f);
        const uint256 first = Hash(blocks[0]);
        if (dropped) {
            for (const CBlock& block : blocks) {
                ASSERT_TRUE(f.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(block),
                                                         /*force_processing=*/true, /*min_pow_checked=*/true, nullptr));
            }
            LOCK(cs_main);
            f.Chainman().m_blockman.DropUnreadableBlockData(*f.Chainman().m_blockman.LookupBlockIndex(first));
        } else {
            ASSERT_TRUE(PlaceHeaders(f, blocks));
        }
        CNode* a = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
        CNode* b = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.2.0.1:18444");
        for (CNode* peer : {a, b}) {
            NoPing(f, peer);
            Announce(f, peer, Hash(blocks.back()));
        }
        const std::vector<CNode*> peers{a, b};
        ASSERT_EQ(AskedFor(f, peers, first), std::vector<const CNode*>{a});
        const auto deliver = [&](CNode& peer, const CBlock& block) {
            f.Deliver(peer, "block", Payload(WithTxParams<CBlock>{TX_WITH_WITNESS, block}));
            Settle(f, &peer);
        };

        std::atomic<bool> refuse{true};
        RefuseOpening(f, refuse, /*undo=*/false);
        deliver(*a, blocks[0]);
        EXPECT_FALSE(Stored(f, first));
        if (!dropped) {
            // The other blocks are not held back by it.
            refuse = false;
            deliver(*a, blocks[1]);
            deliver(*a, blocks[2]);
            EXPECT_TRUE(Stored(f, Hash(blocks[1])) && Stored(f, Hash(blocks[2])));
            refuse = true;
        }

        // Each failure doubles the wait, up to a minute; until it ends neither peer is asked.
        for (const int wait : {1, 2, 4, 8, 16, 32, 60, 60}) {
            SCOPED_TRACE(wait);
            SetMockTime(now + std::chrono::seconds{wait} - 1s);
            EXPECT_TRUE(AskedFor(f, peers, first).empty());
            now += std::chrono::seconds{wait};
            SetMockTime(now);
            const std::vector<const CNode*> asked = AskedFor(f, peers, first);
            ASSERT_EQ(asked.size(), 1u);
            deliver(*const_cast<CNode*>(asked[0]), blocks[0]);
            EXPECT_FALSE(Stored(f, first));
        }
        ExpectNoPeerBlamed(f, peers);

        // Writable again: the next request stores the block, the chain connects, the wait is over.
        refuse = false;
        now += 60s;
        SetMockTime(now);
        const std::vector<const CNode*> asked = AskedFor(f, peers, first);
        ASSERT_EQ(asked.size(), 1u);
        deliver(*const_cast<CNode*>(asked[0]), blocks[0]);
        EXPECT_TRUE(Stored(f, first));
        EXPECT_TRUE(test::WaitFor([&] { return WITH_LOCK(cs_main, return f.Chainman().ActiveChain().Height()) == 3; }));
        EXPECT_TRUE(WITH_LOCK(cs_main, return impl.m_block_write_retries.empty()));
        EXPECT_TRUE(WITH_LOCK(cs_main, return f.Chainman().m_blockman.m_dropped_data.empty()));
    }
}

TEST_F(BlocksTest, WhileBlockWritesFailOnlyTheBlockWhoseRetryIsDueIsAskedFor)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(40, test_chain::BlockOptions{.time_step = 1});
    const auto start = After(blocks.back(), 60);
    SetMockTime(start);
    NodeFixture f{{.validation_signals = true}};
    ASSERT_TRUE(PlaceHeaders(f, blocks));
    CNode* a = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
    CNode* b = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.2.0.1:18444");
    const std::vector<CNode*> peers{a, b};
    std::map<uint256, const CBlock*> by_hash;
    for (const CBlock& block : blocks) by_hash.emplace(Hash(block), &block);
    for (CNode* peer : peers) {
        NoPing(f, peer);
        Announce(f, peer, Hash(blocks.back()));
    }
    // One send round of each peer, every block asked for answered at once: the heights asked.
    const auto round = [&] {
        std::vector<int> asked;
        for (CNode* peer : peers) {
            f.Round(*peer);
            for (const auto& payload : PayloadsOf(f.Sent(*peer), "getdata")) {
                for (const CInv& inv : Invs(payload)) {
                    const auto it = by_hash.find(inv.hash);
                    if (it == by_hash.end()) continue;
                    asked.push_back(Entry(f, inv.hash)->nHeight);
                    f.Deliver(*peer, "block", Payload(WithTxParams<CBlock>{TX_WITH_WITNESS, *it->second}));
                    Settle(f, peer);
                }
            }
        }
        return asked;
    };

    std::atomic<bool> refuse{true};
    RefuseOpening(f, refuse, /*undo=*/false);
    // The first peer's blocks, asked for before the first failure, arrive and fail; from then
    // on, with the block files failing, one block is asked for at each doubling wait of the
    // store, the lowest, from either peer.
    const std::vector<int> first = round();
    EXPECT_EQ(first.size(), 16u);
    std::vector<std::pair<int, std::vector<int>>> asked;
    for (int second = 0; second <= 30; ++second) {
        SetMockTime(start + std::chrono::seconds{second});
        if (std::vector<int> heights = round(); !heights.empty()) asked.emplace_back(second, std::move(heights));
    }
    const std::vector<std::pair<int, std::vector<int>>> expected{{1, {1}}, {3, {1}}, {7, {1}}, {15, {1}}};
    EXPECT_EQ(asked, expected);
    ExpectNoPeerBlamed(f, peers);

    // Writable again: the due retry is stored, and the window opens again at once.
    refuse = false;
    SetMockTime(start + 31s);
    const std::vector<int> retried = round();
    ASSERT_FALSE(retried.empty());
    EXPECT_EQ(retried.front(), 1);
    EXPECT_EQ(retried.size(), 17u);
    EXPECT_EQ(round().size(), 23u);
    EXPECT_TRUE(test::WaitFor([&] { return WITH_LOCK(cs_main, return f.Chainman().ActiveChain().Height()) == 40; }));
}

TEST_F(BlocksTest, AConnectionThatFailedOnAWriteIsTriedAgainWithoutAnotherBlock)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(1, test_chain::BlockOptions{.time_step = 1});
    auto now = After(blocks.back(), 60);
    SetMockTime(now);
    NodeFixture f{{.validation_signals = true}};
    PeerManagerImpl& impl = Impl(f);
    ASSERT_TRUE(PlaceHeaders(f, blocks));
    CNode* a = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
    NoPing(f, a);
    const auto height = [&] { return WITH_LOCK(cs_main, return f.Chainman().ActiveChain().Height()); };
    const auto retry_due = [&] {
        LOCK(cs_main);
        return impl.m_connect_retry ? impl.m_connect_retry->second.due : 0us;
    };

    std::atomic<bool> refuse{true};
    RefuseOpening(f, refuse, /*undo=*/true);
    f.Deliver(*a, "block", Payload(WithTxParams<CBlock>{TX_WITH_WITNESS, blocks[0]}));
    Settle(f, a);
    EXPECT_TRUE(Stored(f, Hash(blocks[0])));
    ASSERT_TRUE(test::WaitFor([&] { return retry_due() != 0us; }));
    EXPECT_EQ(height(), 0);

    // Not yet due: nothing is tried. Due, but the undo file still refuses: the next wait doubles.
    const auto first_due = retry_due();
    EXPECT_EQ(first_due, std::chrono::duration_cast<std::chrono::microseconds>(now + 1s));
    impl.RetryFailedConnection();
    SetMockTime(now + 1s);
    // Polled like the timer: an activation still finishing makes a call wait for the next.
    const auto retrying_until = [&](const std::function<bool()>& done) {
        return test::WaitFor([&] {
            impl.RetryFailedConnection();
            return done();
        });
    };
    ASSERT_TRUE(retrying_until([&] { return retry_due() != first_due; }));
    EXPECT_EQ(retry_due(), std::chrono::duration_cast<std::chrono::microseconds>(now + 1s + 2s));
    EXPECT_EQ(height(), 0);

    // Writable again: the retry connects the block with no new block from any peer.
    refuse = false;
    SetMockTime(now + 3s);
    EXPECT_TRUE(retrying_until([&] { return height() == 1; }));
    impl.RetryFailedConnection();
    EXPECT_FALSE(WITH_LOCK(cs_main, return impl.m_connect_retry.has_value()));
    CNodeStateStats stats;
    f.Peerman().GetNodeStateStats(a->GetId(), stats);
    EXPECT_EQ(stats.m_misbehavior_score, 0);
}

} // namespace
} // namespace test_blocks
