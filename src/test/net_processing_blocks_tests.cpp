// The peer manager's block half: download within the moving window with stalling and time-outs,
// the "block" message and single-block fetches, the direct fetch after headers, serving
// "getdata" and "getblocks" (transactions included), the announcement of new tips, the stale-tip
// check with the eviction of surplus and lagging outbound peers, and two nodes that sync blocks
// over loopback. Cases that read log lines run in a child process; connections without a socket
// are driven by hand.

#include <test/util/block_download.h>

// Inside the helpers' namespace, whose names hide those of the global one as a file's own would.
namespace test_blocks {
namespace {

// The test hands peer A the whole 1,024-block window and watches what that does to peer B. The
// mock clock then moves in whole seconds, so each limit can be tried exactly at its value and one
// second past it. The later parts reuse the same node and set marks and clocks by hand instead of
// waiting for them.
TEST_F(BlocksTest, WindowStallingAndTimeouts)
{
    // The child hands back two things: `check.ok` as its result and the log it wrote. The
    // expectations on both stand after the lambda, in the parent, where gtest can report them.
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        // 1,100 blocks leave some beyond the window: block 1,025 is the first one out of reach,
        // and blocks 1,051 and 1,052 are used near the end as entries that A was not asked for.
        const std::vector<CBlock> blocks = chain.Grow(1100);
        SetMockTime(After(blocks.back(), 60));
        NodeFixture f;
        PeerManagerImpl& impl = Impl(f);
        check(PlaceHeaders(f, blocks), "headers placed");
        // Peers are numbered in the order they are made, so A is peer 0. The log lines looked for
        // after the child has ended depend on that.
        CNode* a = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
        CNode* b = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.2.0.1:18444");
        // Both peers name the same best block, so B wants exactly the blocks that A already has in
        // flight. With a lower announcement, B could run out of blocks without anyone stalling it.
        Announce(f, a, Hash(blocks.back()));
        Announce(f, b, Hash(blocks.back()));

        // A's round asks it for the 16 lowest blocks, with witness.
        f.Round(*a);
        const auto getdata = PayloadsOf(f.Sent(*a), "getdata");
        check(getdata.size() == 1, "one getdata");
        const std::vector<CInv> asked = getdata.empty() ? std::vector<CInv>{} : Invs(getdata[0]);
        check(asked.size() == 16, "16 blocks in flight at most");
        // Height h lies at index h - 1 of `blocks`, because genesis, at height 0, is not in the
        // vector. Index 0 is therefore block 1, and the request has to rise from there without
        // gaps.
        for (size_t i = 0; i < asked.size(); ++i) {
            check(asked[i].type == WITNESS_BLOCK && asked[i].hash == Hash(blocks[i]), "block " + std::to_string(i + 1));
        }
        // The rest of the window, 1 to 1,024 above the last common block, goes to A as well.
        {
            LOCK(cs_main);
            // These entries are made directly because a round stops at 16 per peer. Heights 17 to
            // 1,024 are 1,008 blocks; with the 16 from the round, every place in the window
            // belongs to A.
            for (int h = 17; h <= 1024; ++h) impl.BlockRequested(a->GetId(), *Entry(f, Hash(blocks[h - 1])));
            std::vector<const CBlockIndex*> next;
            NodeId staller{-1};
            impl.FindNextBlocksToDownload(*impl.GetPeerRef(b->GetId()), 16, next, staller);
            // Both outputs matter. An empty list alone would also fit a peer with nothing to
            // offer; the staller's id says that the window is full and whose block holds it back.
            check(next.empty() && staller == a->GetId(), "block 1,025 waits: A stalls B");
        }
        // B's round marks A once; a later round does not move the mark.
        const auto marked_at = std::chrono::duration_cast<std::chrono::microseconds>(After(blocks.back(), 60));
        f.Round(*b);
        check(PayloadsOf(f.Sent(*b), "getdata").empty(), "nothing for B");
        SetMockTime(After(blocks.back(), 61));
        f.Round(*b);
        {
            LOCK(cs_main);
            check(impl.State(a->GetId())->m_stalling_since == marked_at, "stall mark set once");
        }
        // A "notfound" for a block behind A's first buys it no time: the mark stays and the
        // download clock does not move.
        std::chrono::microseconds clock_before{0};
        {
            LOCK(cs_main);
            clock_before = impl.State(a->GetId())->m_downloading_since;
        }
        std::vector<unsigned char> not_found;
        // A's front is `blocks[0]`, the lowest block it owes, and this message names `blocks[1]`.
        // Were the mark cleared here, a stalling peer could win time by disowning some later block
        // while still holding up the window.
        VectorWriter{not_found, 0} << std::vector<CInv>{CInv{WITNESS_BLOCK, Hash(blocks[1])}};
        f.Deliver(*a, "notfound", not_found);
        {
            LOCK(cs_main);
            const NodeSyncState& state = *impl.State(a->GetId());
            check(state.m_stalling_since == marked_at && state.m_downloading_since == clock_before,
                  "a notfound behind the front keeps the mark and the clock");
        }
        f.Round(*b);
        // Two seconds are allowed; past them A is dropped and the allowance doubles.
        SetMockTime(After(blocks.back(), 62));
        // The mark stands at 60 s and the allowance is 2 s. At 62 s exactly 2 s have passed and A
        // stays; at 63 s it is 3 s and A goes. The comparison is strict, so the limit itself still
        // counts as in time.
        f.Round(*a);
        check(!a->m_disconnect, "kept at the time-out");
        SetMockTime(After(blocks.back(), 63));
        f.Round(*a);
        check(a->m_disconnect, "stalling peer dropped");
        check(f.Sent(*a).empty(), "nothing more sent to it");
        check(impl.m_block_stalling_timeout.load() == 4s, "time-out 4 s");

        // Further stalls double it up to 64 s; each connected block shrinks it by 15 %.
        const int64_t expected_up[]{8, 16, 32, 64, 64};
        for (int i = 0; i < 5; ++i) {
            CNode* c = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.3.0." + std::to_string(i + 1) + ":18444");
            {
                LOCK(cs_main);
                // Zero stands for "no mark", so the smallest mark that counts is one microsecond.
                // It lies so far before the mock time that it exceeds even the 64 s allowance, and
                // the new peer needs no block in flight to be dropped.
                impl.State(c->GetId())->m_stalling_since = std::chrono::microseconds{1};
            }
            f.Round(*c);
            check(c->m_disconnect && impl.m_block_stalling_timeout.load().count() == expected_up[i],
                  "doubled to " + std::to_string(expected_up[i]));
        }
        // Each value is 0.85 times the one before, cut to whole seconds: 64 gives 54.4, so 54; 54
        // gives 45.9, so 45. Near the end 3 gives 2.55, so 2, and then 1.7 would follow, but the
        // floor of 2 s holds. The repeated 2 at the end tests that floor.
        const int64_t expected_down[]{54, 45, 38, 32, 27, 22, 18, 15, 12, 10, 8, 6, 5, 4, 3, 2, 2};
        for (const int64_t expected : expected_down) {
            // The notification is called directly with an empty block and no index entry, as just
            // the effect on the time-out is of interest here. No block is really connected, so the
            // chain stays as it was.
            impl.BlockConnected(ChainstateRole::NORMAL, std::make_shared<const CBlock>(), nullptr);
            check(impl.m_block_stalling_timeout.load().count() == expected, "shrunk to " + std::to_string(expected));
        }

        // Any other removal of a stalling peer's entry clears its mark; the front's removal moves
        // the batch start forward, never back.
        CNode* d = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.4.0.1:18444");
        {
            LOCK(cs_main);
            const CBlockIndex* x = Entry(f, Hash(blocks[1050]));
            const CBlockIndex* y = Entry(f, Hash(blocks[1051]));
            impl.BlockRequested(d->GetId(), *x);
            impl.BlockRequested(d->GetId(), *y);
            NodeSyncState& state = *impl.State(d->GetId());
            // The batch start is put 100 s ahead of the mock clock. When the front is removed, the
            // current time would be an earlier value, so taking it over would move the start back;
            // the check after the second removal catches that.
            const auto later = state.m_downloading_since + 100s;
            state.m_downloading_since = later;
            state.m_stalling_since = 5us;
            // Y is the second of the two requests, so this removal leaves the front in place. The
            // mark must go even so, since the peer's queue has changed, while the batch start is
            // left for the removal of X.
            impl.RemoveBlockRequest(y->GetBlockHash(), std::nullopt);
            check(state.m_stalling_since == 0us, "mark cleared by a removal");
            impl.RemoveBlockRequest(x->GetBlockHash(), std::nullopt);
            check(state.m_downloading_since == later, "batch start never moves back");
            // A "notfound" for the front block ends its request as the front's removal does.
            impl.BlockRequested(d->GetId(), *x);
            impl.BlockRequested(d->GetId(), *y);
            // The clock is reset to zero so that any move forward can be seen, and the mark is set
            // again because the first removal cleared it. Both requests had to be made anew as
            // well, since the steps above removed them.
            state.m_downloading_since = 0us;
            state.m_stalling_since = 5us;
        }
        {
            std::vector<unsigned char> front_not_found;
            // This names `blocks[1050]`, the lower of D's two requests and thus its front, in
            // contrast to the message sent to A earlier. Here the peer gives up the very block it
            // is timed on, so mark and clock both have to change.
            VectorWriter{front_not_found, 0} << std::vector<CInv>{CInv{WITNESS_BLOCK, Hash(blocks[1050])}};
            f.Deliver(*d, "notfound", front_not_found);
            LOCK(cs_main);
            const NodeSyncState& state = *impl.State(d->GetId());
            check(state.m_stalling_since == 0us && state.m_downloading_since > 0us,
                  "a notfound for the front clears the mark and moves the clock");
        }
        f.RemoveDisconnected();
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // The first and last doublings and the first and last reductions are looked for, so the log
    // shows both ends of the range. Peer 0 is A; the later peers differ in number and are not
    // named here.
    for (const char* line : {"Requesting block ", "Stall started peer=0", "Peer is stalling block download, disconnecting peer=0",
                             "Increased stalling timeout temporarily to 4 seconds",
                             "Increased stalling timeout temporarily to 64 seconds",
                             "Decreased stalling timeout to 54 seconds", "Decreased stalling timeout to 2 seconds"}) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

// The limit for one block depends on how many peers are downloading at once. Each of the three
// peers therefore gets a single request of its own, and just the first peer is timed.
TEST_F(BlocksTest, DownloadTimeoutGrowsWithPeersDownloading)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        const std::vector<CBlock> blocks = chain.Grow(3);
        SetMockTime(After(blocks.back(), 60));
        NodeFixture f;
        PeerManagerImpl& impl = Impl(f);
        check(PlaceHeaders(f, blocks), "headers placed");
        std::vector<CNode*> peers;
        for (int i = 0; i < 3; ++i) {
            peers.push_back(Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0." + std::to_string(i + 1) + ":18444"));
            // The lock is taken after the peer is ready and ends with each pass of the loop, so
            // the next handshake runs without it.
            LOCK(cs_main);
            impl.BlockRequested(peers[i]->GetId(), *Entry(f, Hash(blocks[i])));
        }
        // With three peers downloading, the front block may take 1 + 0.5 x 2 spacings.
        const int64_t allowance = 2 * Params().GetConsensus().nTargetBlockSpacing;
        // The requests were made at 60 s after the last block, so the clock now stands exactly at
        // the limit. As with the stall time-out, the peer is dropped one second later and not at
        // the limit itself.
        SetMockTime(After(blocks.back(), 60 + allowance));
        NoPing(f, peers[0]);
        f.Round(*peers[0]);
        check(!peers[0]->m_disconnect, "kept at exactly the allowance");
        SetMockTime(After(blocks.back(), 61 + allowance));
        NoPing(f, peers[0]);
        f.Round(*peers[0]);
        check(peers[0]->m_disconnect, "dropped after it");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Timeout downloading block ")) << outcome.log;
}

TEST_F(BlocksTest, WhatEachPeerIsAskedFor)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(300);
    SetMockTime(After(blocks.back(), 60));
    NodeFixture f;
    PeerManagerImpl& impl = Impl(f);
    ASSERT_TRUE(PlaceHeaders(f, blocks));
    // The selection is called directly and nothing is marked as requested, so heights offered to
    // one peer stay open for the next one. That is why the second peer can be expected to start at
    // block 1 although the first was offered blocks just before.
    const auto first_asked = [&](CNode* node, int best_height) -> std::vector<int> {
        Announce(f, node, Hash(blocks[best_height - 1]));
        LOCK(cs_main);
        std::vector<const CBlockIndex*> next;
        NodeId staller{-1};
        impl.FindNextBlocksToDownload(*impl.GetPeerRef(node->GetId()), 16, next, staller);
        std::vector<int> heights;
        for (const CBlockIndex* entry : next) heights.push_back(entry->nHeight);
        return heights;
    };
    // A peer that keeps only recent blocks is not asked 286 below its best block; at 285 it is.
    const uint64_t limited = NODE_NETWORK_LIMITED | NODE_WITNESS | NODE_BLAKE2B;
    CNode* recent_only = Ready(f, ConnectionType::INBOUND, "11.1.0.1:5000", limited);
    std::vector<int> heights = first_asked(recent_only, 300);
    ASSERT_EQ(heights.size(), 16u);
    EXPECT_EQ(heights.front(), 300 - 285);
    // The same question goes to a peer with full history, as a counter-check: the start at 15
    // comes from the services of the first peer and not from the state of our chain.
    CNode* full = Ready(f, ConnectionType::INBOUND, "11.2.0.1:5000");
    heights = first_asked(full, 300);
    ASSERT_EQ(heights.size(), 16u);
    EXPECT_EQ(heights.front(), 1);

    // A peer without witness data is asked for nothing at or above the witness height.
    const int segwit_height = Params().GetConsensus().DeploymentHeight(Consensus::BURIED_SEGWIT);
    CNode* old = Ready(f, ConnectionType::INBOUND, "11.3.0.1:5000", NODE_NETWORK | NODE_BLAKE2B);
    heights = first_asked(old, 300);
    // From height 1 on, `segwit_height - 1` blocks lie below the witness height, and at most 16
    // are handed out. A height of 5 would give 4 blocks, a height of 100 gives 16, and a height of
    // 0 or 1 gives none, which is why the lower bound is 0.
    EXPECT_EQ(heights.size(), static_cast<size_t>(std::clamp(segwit_height - 1, 0, 16)));
    for (const int h : heights) EXPECT_LT(h, segwit_height);

    // Once we have blocks, a peer whose best block has less work than our tip, or that has
    // nothing beyond what we share, is asked for nothing.
    ASSERT_TRUE(Store(f, {blocks.begin(), blocks.begin() + 10}));
    CNode* behind = Ready(f, ConnectionType::INBOUND, "11.4.0.1:5000");
    // Our tip is now block 10. A best block of 9 has less work than the tip; 10 has equal work but
    // adds nothing; 12 leaves exactly the two blocks above our tip. The same peer is moved up step
    // by step, so nothing but its best block differs between the three calls.
    EXPECT_TRUE(first_asked(behind, 9).empty());
    EXPECT_TRUE(first_asked(behind, 10).empty());
    EXPECT_EQ(first_asked(behind, 12), (std::vector<int>{11, 12}));
}

// Blocks arrive here both from the peer that was asked and from one that was not, and the requests
// in flight are compared after each delivery. The second half uses the block left over by the
// mutated delivery to go through `FetchBlock`.
TEST_F(BlocksTest, ReceivingBlocksAndFetchingOne)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        std::vector<CBlock> blocks = chain.Grow(6);
        SetMockTime(After(blocks.back(), 60));
        NodeFixture f;
        PeerManagerImpl& impl = Impl(f);
        check(PlaceHeaders(f, blocks), "headers placed");
        CNode* a = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
        CNode* b = Ready(f, ConnectionType::INBOUND, "11.2.0.1:5000");
        Announce(f, a, Hash(blocks.back()));
        // Six blocks are fewer than the limit of 16 per peer, so one round puts all of them in
        // flight and the lists below can be written out in full.
        f.Round(*a);
        check(InFlight(f, a).size() == 6, "six in flight from A");

        // From A, which was asked: stored, and its request is gone.
        const auto block_payload = [](const CBlock& block) { return Payload(WithTxParams<CBlock>{TX_WITH_WITNESS, block}); };
        f.Deliver(*a, "block", block_payload(blocks[0]));
        Settle(f, a);
        check(Stored(f, Hash(blocks[0])), "block 1 stored");
        check(InFlight(f, a) == (std::vector<int>{2, 3, 4, 5, 6}), "request of block 1 gone");
        // From B, not asked, while A has it in flight: processed forced, and A's entry removed
        // once stored.
        f.Deliver(*b, "block", block_payload(blocks[1]));
        Settle(f, b);
        check(Stored(f, Hash(blocks[1])), "block 2 stored");
        check(InFlight(f, a) == (std::vector<int>{3, 4, 5, 6}), "A's request of block 2 gone");

        // A mutated block is misbehaviour and forgets the sender's request.
        CBlock mutated = blocks[2];
        mutated.vtx.push_back(mutated.vtx[0]);
        f.Deliver(*a, "block", block_payload(mutated));
        check(!Stored(f, Hash(blocks[2])), "mutated block not stored");
        check(InFlight(f, a) == (std::vector<int>{4, 5, 6}), "A's request of block 3 gone");
        CNodeStateStats stats;
        f.Peerman().GetNodeStateStats(a->GetId(), stats);
        check(stats.m_misbehavior_score == 100, "A misbehaved");

        // FetchBlock's refusals, in their order.
        const CBlockIndex* third = Entry(f, Hash(blocks[2]));
        CNode* pre_segwit = Ready(f, ConnectionType::INBOUND, "11.3.0.1:5000", NODE_NETWORK | NODE_BLAKE2B);
        CNode* half_open = f.AddPeer(ConnectionType::INBOUND, "11.4.0.1:5000");
        // This peer gets a "version" but no "verack". Its services are then known, so it gets past
        // the witness check, while its handshake is still open. That leads it to the refusal "Peer
        // not fully connected" and not to an earlier one.
        f.Deliver(*half_open, "version", test::VersionPayload({}));
        // The flag is set by hand for a single call and taken back at once. Left on, it would
        // answer the following calls too, since loading is the first thing refused.
        f.Chainman().m_blockman.m_importing = true;
        check(impl.FetchBlock(b->GetId(), third->GetBlockHash(), third) == "Loading blocks ...", "loading");
        f.Chainman().m_blockman.m_importing = false;
        check(impl.FetchBlock(9999, third->GetBlockHash(), third) == "Peer does not exist", "no peer");
        check(impl.FetchBlock(pre_segwit->GetId(), third->GetBlockHash(), third) == "Pre-SegWit peer", "pre-segwit");
        // The request is recorded before this refusal is reached, so the call leaves an entry
        // behind despite its error text. The next check relies on that, and so does the takeover
        // by B.
        check(impl.FetchBlock(half_open->GetId(), third->GetBlockHash(), third) == "Peer not fully connected",
              "not fully connected");
        // The entry made for the half-open peer stays until the usual paths clear it; B takes
        // the block over from it.
        check(InFlight(f, half_open) == std::vector<int>{3}, "half-open peer's entry stays");
        // Reading B's messages empties its queue. Without this, an earlier message could be
        // counted among those that the fetch is meant to send.
        f.Sent(*b);
        check(impl.FetchBlock(b->GetId(), third->GetBlockHash(), third) == std::nullopt, "fetch from B");
        // Both sides of the takeover are checked: the block left the half-open peer's list and
        // entered B's. If it stayed with both, the refusal for a second fetch from B could no
        // longer be told from a leftover.
        check(InFlight(f, half_open).empty() && InFlight(f, b) == std::vector<int>{3}, "B took the block over");
        const auto sent = PayloadsOf(f.Sent(*b), "getdata");
        check(sent.size() == 1 && Invs(sent[0]) == std::vector<CInv>{CInv{WITNESS_BLOCK, third->GetBlockHash()}},
              "one witness-block getdata");
        check(impl.FetchBlock(b->GetId(), third->GetBlockHash(), third) == "Already requested from this peer",
              "second fetch refused");
        // An unknown header: asked for, nothing tracked.
        uint256 unknown;
        *unknown.begin() = 7;
        // No header is known for this hash, so there is no index entry to pass or to attach a
        // request to. The message goes out all the same, and B's list still holds just block 3.
        check(impl.FetchBlock(b->GetId(), unknown, nullptr) == std::nullopt, "unknown block asked for");
        check(PayloadsOf(f.Sent(*b), "getdata").size() == 1 && InFlight(f, b) == std::vector<int>{3}, "nothing tracked");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {"received block ", "Received mutated block from peer=0", "Misbehaving: peer=0: mutated block",
                             "Requesting block "}) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

// Each scope builds its own node, so requests in flight from one case cannot influence the next.
// All of them store blocks 1 to 5 and know the headers up to 30, and they differ in the clock, the
// peer's messages or the options.
TEST_F(BlocksTest, DirectFetchAfterHeaders)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        const std::vector<CBlock> blocks = chain.Grow(30, test_chain::BlockOptions{.time_step = 60});
        const std::vector<CBlock> base{blocks.begin(), blocks.begin() + 5};
        // The lambda clears the peer's queue, calls the direct fetch as if headers up to
        // `last_height` had just arrived, and returns what the first "getdata" asks for. An empty
        // result means that no request was sent. Requests made by one call stay in flight for
        // later calls on the same node.
        const auto fetched = [&](NodeFixture& f, CNode* node, int last_height) {
            f.Sent(*node);
            Impl(f).HeadersDirectFetchBlocks(*node, *Impl(f).GetPeerRef(node->GetId()), *Entry(f, Hash(blocks[last_height - 1])));
            const auto getdata = PayloadsOf(f.Sent(*node), "getdata");
            return getdata.empty() ? std::vector<CInv>{} : Invs(getdata[0]);
        };
        {
            // An old tip: nothing is fetched directly.
            SetMockTime(After(blocks.back(), 21 * 720));
            NodeFixture f;
            check(Store(f, base) && PlaceHeaders(f, blocks), "chain");
            CNode* peer = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
            check(fetched(f, peer, 8).empty(), "old tip fetches nothing");
        }
        // From here on the clock stands 60 s after block 5, the tip of every node built below, so
        // the age of the tip no longer prevents a fetch. The time must be set before the nodes are
        // made, as they take their state from it.
        SetMockTime(After(base.back(), 60));
        {
            NodeFixture f;
            check(Store(f, base) && PlaceHeaders(f, blocks), "chain");
            CNode* peer = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
            const std::vector<CInv> got = fetched(f, peer, 8);
            check(got == (std::vector<CInv>{{WITNESS_BLOCK, Hash(blocks[5])}, {WITNESS_BLOCK, Hash(blocks[6])},
                                            {WITNESS_BLOCK, Hash(blocks[7])}}),
                  "blocks 6 to 8, lowest first");
            // Blocks already requested from anyone are skipped without ending the walk; a peer
            // with 14 in flight gets the two lowest missing ones.
            CNode* other = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.2.0.1:18444");
            {
                LOCK(cs_main);
                // Heights 9 to 22 are 14 requests. With 6 to 8, already in flight from the first
                // peer, nothing up to 22 is left to ask for.
                for (int h = 9; h <= 22; ++h) Impl(f).BlockRequested(other->GetId(), *Entry(f, Hash(blocks[h - 1])));
            }
            check(fetched(f, other, 21).empty(), "everything up to 21 already requested");
            // Between 26 and our tip at 5 lie 21 blocks, more than the walk would accept if all
            // were missing. Of these 17 are already requested and do not count, which leaves 23 to
            // 26. The peer has 16 - 14 = 2 places free, so it gets the two lowest.
            check(fetched(f, other, 26) == (std::vector<CInv>{{WITNESS_BLOCK, Hash(blocks[22])},
                                                              {WITNESS_BLOCK, Hash(blocks[23])}}),
                  "23 and 24 only");
        }
        {
            // 17 blocks missing: too far; 16 missing above a block on our chain: fetched up to
            // the peer's limit.
            NodeFixture f;
            check(Store(f, base) && PlaceHeaders(f, blocks), "chain");
            CNode* peer = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
            // Counting from block 6, height 23 means 18 blocks that we lack. The walk gives up
            // before it reaches our chain, and no request is made.
            check(fetched(f, peer, 23).empty(), "large reorg");
            // Height 22 means one block fewer, the walk ends on block 5, and the limit per peer
            // cuts the request to 16. That the same peer still gets a full 16 also shows that the
            // refused call before it left nothing in flight.
            check(fetched(f, peer, 22).size() == 16, "sixteen");
        }
        {
            // One new block from a compact-block peer while nothing else downloads.
            NodeFixture f;
            check(Store(f, base) && PlaceHeaders(f, blocks), "chain");
            CNode* peer = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
            // The first value, 0, says that the peer should not be sent new blocks unasked; the
            // second, 2, is the version of the compact format. The message is enough to make the
            // peer one that can be asked for a compact block.
            f.Deliver(*peer, "sendcmpct", Payload(uint8_t{0}, uint64_t{2}));
            check(fetched(f, peer, 6) == std::vector<CInv>{{INV_CMPCT_BLOCK, Hash(blocks[5])}}, "compact block asked");
        }
        {
            test::NodeFixtureOptions blocks_only;
            // A node that ignores incoming transactions has few at hand to rebuild a compact block
            // from, so the same situation as above has to end in a request for the full block.
            blocks_only.peerman.ignore_incoming_txs = true;
            NodeFixture f{blocks_only};
            check(Store(f, base) && PlaceHeaders(f, blocks), "chain");
            CNode* peer = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
            f.Deliver(*peer, "sendcmpct", Payload(uint8_t{0}, uint64_t{2}));
            check(fetched(f, peer, 6) == std::vector<CInv>{{WITNESS_BLOCK, Hash(blocks[5])}}, "blocks-only: full block");
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {"Large reorg, won't direct fetch to ", "via headers direct fetch",
                             "Requesting block "}) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

// One chain of 600 blocks serves all the cases, and most of them use the same peer in sequence.
// The order counts: the continuation check needs the 500-hash answer before it, and the numbers of
// the later peers appear in the log lines that are looked for.
TEST_F(BlocksTest, ServingGetdataAndGetblocks)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        const std::vector<CBlock> blocks = chain.Grow(600, test_chain::BlockOptions{.time_step = 1});
        SetMockTime(After(blocks.back(), 60));
        NodeFixture f;
        g_message_thread.AssertRole(f.Peerman());
        PeerManagerImpl& impl = Impl(f);
        check(Store(f, blocks), "600 blocks connected");
        // With `stop` left out, the request has no end of its own and the log shows it as "to
        // end"; the limit of 500 then decides where the answer stops.
        const auto getblocks = [](std::vector<uint256> have, const uint256& stop = uint256{}) {
            return Payload(CBlockLocator{std::move(have)}, stop);
        };
        const auto getdata = [](std::vector<CInv> invs) { return Payload(invs); };
        const auto block_bytes = [](const CBlock& block, bool witness) {
            return Payload(WithTxParams<CBlock>{witness ? TX_WITH_WITNESS : TX_NO_WITNESS, block});
        };

        // From genesis: the first 500 hashes go out in the next round's inventory.
        CNode* peer = Ready(f, ConnectionType::INBOUND, "11.1.0.1:5000");
        f.Deliver(*peer, "getblocks", getblocks({GetBlockIdentity(Params().GenesisBlock())}));
        // The "getblocks" message only queues hashes; it is the round that sends them as an
        // inventory. Reading the peer's messages before the round would find none.
        f.Round(*peer);
        const auto invs = PayloadsOf(f.Sent(*peer), "inv");
        check(invs.size() == 1 && Invs(invs[0]).size() == 500, "500 hashes");
        check(!invs.empty() && Invs(invs[0]).back() == CInv{INV_BLOCK, Hash(blocks[499])}, "ending at block 500");
        // The 500th block served brings the inventory of our tip, once.
        f.Deliver(*peer, "getdata", getdata({{INV_BLOCK, Hash(blocks[499])}}));
        std::vector<Message> sent = f.Sent(*peer);
        check(test::Types(sent) == std::vector<std::string>{"block", "inv"}, "block then continuation");
        check(sent.size() == 2 && sent[0].second == block_bytes(blocks[499], false), "block without witness");
        check(sent.size() == 2 && Invs(sent[1].second) == std::vector<CInv>{{INV_BLOCK, Hash(blocks.back())}},
              "continuation names the tip");
        // The same block is asked for again, this time with witness data. The continuation was
        // used up by the first request, so just the block comes back, and its payload shows the
        // difference between the two request types.
        f.Deliver(*peer, "getdata", getdata({{WITNESS_BLOCK, Hash(blocks[499])}}));
        sent = f.Sent(*peer);
        check(test::Types(sent) == std::vector<std::string>{"block"}, "no second continuation");
        check(sent.size() == 1 && sent[0].second == block_bytes(blocks[499], true), "stored bytes with witness");

        // Locators that match nothing, or only our tip, queue nothing; a stop hash ends early.
        uint256 unknown;
        *unknown.begin() = 3;
        // Both locators are handled before the round, so a single silent round covers the two
        // cases. In the log such a request appears with a start of -1, which stands for having no
        // first block to send.
        f.Deliver(*peer, "getblocks", getblocks({unknown}));
        f.Deliver(*peer, "getblocks", getblocks({Hash(blocks.back())}));
        f.Round(*peer);
        check(PayloadsOf(f.Sent(*peer), "inv").empty(), "nothing queued");
        // The locator names block 10 and the stop hash is block 15. The answer starts after the
        // first and ends before the second, which gives 11, 12, 13 and 14.
        f.Deliver(*peer, "getblocks", getblocks({Hash(blocks[9])}, Hash(blocks[14])));
        f.Round(*peer);
        const auto stopped = PayloadsOf(f.Sent(*peer), "inv");
        check(stopped.size() == 1 && Invs(stopped[0]).size() == 4, "blocks 11 to 14 before the stop hash");

        // Two blocks: one per call, the second at the next one, before any new message.
        f.Deliver(*peer, "getdata", getdata({{WITNESS_BLOCK, Hash(blocks[0])}, {WITNESS_BLOCK, Hash(blocks[1])},
                                             {INV_BLOCK, unknown}, {0x77, Hash(blocks[2])}}));
        check(test::Types(f.Sent(*peer)) == std::vector<std::string>{"block"}, "first block only");
        std::atomic<bool> interrupt{false};
        // A return of true tells the caller to come back without waiting for new data. It has to
        // be true here, as three entries are still queued and the peer has sent nothing else.
        check(f.Peerman().ProcessMessages(peer, interrupt), "more work waits");
        check(test::Types(f.Sent(*peer)) == std::vector<std::string>{"block"}, "second block");
        // Two calls leave room for the two remaining entries, in case each takes its own. Neither
        // may produce a message, and the check of the queue that follows makes sure they were
        // really used up and not just left waiting.
        f.Peerman().ProcessMessages(peer, interrupt);
        f.Peerman().ProcessMessages(peer, interrupt);
        check(f.Sent(*peer).empty(), "unknown block and unknown type dropped without answer");
        {
            LOCK(impl.GetPeerRef(peer->GetId())->m_getdata_requests_mutex);
            check(impl.GetPeerRef(peer->GetId())->m_getdata_requests.empty(), "queue empty");
        }

        // A compact-block request: recent blocks go out compact, older ones whole with witness.
        f.Deliver(*peer, "getdata", getdata({{INV_CMPCT_BLOCK, Hash(blocks[593])}}));
        sent = f.Sent(*peer);
        check(sent.size() == 1 && sent[0].first == "block" && sent[0].second == block_bytes(blocks[593], true),
              "6 deep: whole block with witness");

        // A filtered block without a filter gets nothing; with one, the merkle block and the
        // matched transactions.
        f.Deliver(*peer, "getdata", getdata({{INV_FILTERED_BLOCK, Hash(blocks[5])}}));
        check(f.Sent(*peer).empty(), "no filter, no answer");
        {
            TxRelayState* relay = impl.GetPeerRef(peer->GetId())->GetTxRelay();
            LOCK(relay->m_filter_mutex);
            // The filter is put straight into the peer's relay state. It is sized for 10 elements
            // with a false-positive rate of one in a million, and the coinbase of block 6 is the
            // one element inserted, so the "tx" after the merkle block comes from a real match.
            relay->m_filter = std::make_unique<CBloomFilter>(10, 0.000001, 0, 0);
            const uint256 coinbase = blocks[5].vtx[0]->GetHash().ToUint256();
            relay->m_filter->insert(Span<const unsigned char>{coinbase.data(), coinbase.size()});
        }
        f.Deliver(*peer, "getdata", getdata({{INV_FILTERED_BLOCK, Hash(blocks[5])}}));
        check(test::Types(f.Sent(*peer)) == (std::vector<std::string>{"merkleblock", "tx"}), "merkle block and its match");

        // Too many entries is misbehaviour; exactly the limit is not.
        CNode* greedy = Ready(f, ConnectionType::INBOUND, "11.2.0.1:5000");
        // All entries name one unknown transaction, so the list costs little to answer and its
        // length is the only thing tested. The first delivery has exactly 50,000 entries and is
        // answered in full by a single "notfound".
        std::vector<CInv> many(50'000, CInv{INV_TX, unknown});
        f.Deliver(*greedy, "getdata", getdata(many));
        CNodeStateStats stats;
        f.Peerman().GetNodeStateStats(greedy->GetId(), stats);
        check(stats.m_misbehavior_score == 0, "50,000 accepted");
        const auto notfound = PayloadsOf(f.Sent(*greedy), "notfound");
        check(notfound.size() == 1 && Invs(notfound[0]).size() == 50'000, "all not found");
        // One more entry takes the same list over the limit. The score goes from 0 to 100 in one
        // step, so a single message of this size is enough.
        many.emplace_back(INV_TX, unknown);
        f.Deliver(*greedy, "getdata", getdata(many));
        f.Peerman().GetNodeStateStats(greedy->GetId(), stats);
        check(stats.m_misbehavior_score == 100, "50,001 is misbehaviour");

        // A locator of 102 hashes disconnects.
        CNode* long_locator = Ready(f, ConnectionType::INBOUND, "11.3.0.1:5000");
        f.Deliver(*long_locator, "getblocks", getblocks(std::vector<uint256>(102, unknown)));
        check(long_locator->m_disconnect, "long locator disconnects");

        // A block whose stored data cannot be read: logged, dropped to be fetched again and
        // answered "notfound", the peer kept, no abort.
        CNode* unlucky = Ready(f, ConnectionType::INBOUND, "11.4.0.1:5000");
        // The index entry is changed in place: it still claims to have data, but the position lies
        // where no block was written. The failure thus comes up when the data is read and not at
        // the earlier check whether we have the block.
        CBlockIndex* entry = const_cast<CBlockIndex*>(Entry(f, Hash(blocks[7])));
        WITH_LOCK(cs_main, entry->nDataPos = 0x7fff'0000);
        f.Deliver(*unlucky, "getdata", getdata({{WITNESS_BLOCK, Hash(blocks[7])}}));
        const auto answered = f.Sent(*unlucky);
        check(!unlucky->m_disconnect && PayloadsOf(answered, "block").empty() &&
                  PayloadsOf(answered, "notfound").size() == 1,
              "unreadable block not found");
        // Dropping the data matters as much as the answer. If the entry went on claiming the
        // block, each later request would fail in the same way and the block would not be
        // downloaded again.
        check(WITH_LOCK(cs_main, return f.Chainman().m_blockman.m_dropped_data.contains(entry)),
              "unreadable block dropped");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // Peers 0 to 3 are `peer`, `greedy`, `long_locator` and `unlucky`, in the order they were
    // made. Adding a peer between them shifts the numbers in these lines.
    for (const char* line :
         {"getblocks 1 to end limit 500 from peer=0", "  getblocks stopping at limit 500 ",
          "getblocks -1 to end limit 500 from peer=0", "  getblocks stopping at 15 ",
          "received getdata (4 invsz) peer=0", "received getdata for: witness-block ",
          "Misbehaving: peer=1: getdata message size = 50001", "getblocks locator size 102 > 101, disconnecting peer=2",
          "has no readable data here; notfound to peer=3"}) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

TEST_F(BlocksTest, RecentBlocksOnlyNodeServesNoDeepBlocks)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(300, test_chain::BlockOptions{.time_step = 1});
    SetMockTime(After(blocks.back(), 60));
    NodeFixture f;
    ASSERT_TRUE(Store(f, blocks));
    // Each call makes a new peer, asks for one block and returns whether the peer was disconnected
    // and how many blocks it got. The node object is built by hand because the permission flags
    // have to be given to its constructor.
    const auto ask = [&](int height, NetPermissionFlags permissions) {
        const std::string addr = "11." + std::to_string(height) + ".0.1:5000";
        CNode* node = new CNode(f.Connman().NextNodeId(), nullptr, CAddress{LookupNumericService(addr), NODE_NONE}, 0, 0,
                                CService{}, "", ConnectionType::INBOUND, false, 0,
                                CNodeOptions{.permission_flags = permissions});
        f.Connman().AddNodeForTest(node);
        // The services passed here are those we offer to this peer: recent blocks, but not the
        // full history. All 300 blocks are stored, so a refusal below comes from what we offer and
        // not from missing data.
        f.Peerman().InitializeNode(*node, static_cast<ServiceFlags>(NODE_NETWORK_LIMITED | NODE_WITNESS | NODE_BLAKE2B));
        f.Handshake(*node);
        f.Deliver(*node, "getdata", Payload(std::vector<CInv>{{WITNESS_BLOCK, Hash(blocks[height - 1])}}));
        return std::make_pair(node->m_disconnect.load(), PayloadsOf(f.Sent(*node), "block").size());
    };
    // With the tip at 300, block 10 is 290 deep and is served, while block 9 is 291 deep and costs
    // the peer its connection. The last call asks for block 9 once more, with the NO_BAN
    // permission, and gets it.
    EXPECT_EQ(ask(300 - 290, NetPermissionFlags::NONE), std::make_pair(false, size_t{1}));
    EXPECT_EQ(ask(300 - 291, NetPermissionFlags::NONE), std::make_pair(true, size_t{0}));
    EXPECT_EQ(ask(300 - 291, NetPermissionFlags::NO_BAN), std::make_pair(false, size_t{1}));
}

// Each row of the table is one new peer with its own preferences and best known block. The chain
// does not change; tip changes are reported by hand with a chosen fork height, so one stored chain
// can play many different events.
TEST_F(BlocksTest, AnnouncementTable)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        const std::vector<CBlock> blocks = chain.Grow(30, test_chain::BlockOptions{.time_step = 1});
        // A block of a side branch, at height 29.
        const CBlock side = chain.MakeBlock(chain.Tip()->GetAncestor(28), {}, {.coinbase_extra = {0x52}});
        SetMockTime(After(blocks.back(), 60));
        NodeFixture f;
        PeerManagerImpl& impl = Impl(f);
        check(Store(f, blocks) && PlaceHeaders(f, {side}), "chain and side header");
        const auto at = [&](int height) { return Entry(f, Hash(blocks[height - 1])); };
        const CBlockIndex* tip = at(30);

        // The form says what the peer has sent: nothing, "sendheaders", "sendcmpct" in
        // high-bandwidth mode, or both. It sets the peer's preference; what is really sent also
        // depends on the queue and on the blocks the peer has.
        enum class Form { PLAIN, HEADERS, HB_COMPACT, HB_COMPACT_HEADERS };
        struct Case {
            std::string name;
            Form form;
            int peer_has;                 //!< height of the peer's best known block
            std::vector<int> tip_changes; //!< fork heights of successive tip changes to 30
            std::vector<std::string> sent;
            std::vector<int> announced; //!< heights in the "headers" or "inv" sent
        };
        // A tip change queues the blocks above the fork, at most the 8 newest. Forks {22, 29}
        // queue 23 to 30 and then 30 again, 9 in all, too many for headers. Fork {10} connects 20
        // blocks but queues 23 to 30, and headers work because the peer has 22. A peer at 20 with
        // fork {27} lacks 27, the parent of the first queued block, so it gets an inventory.
        const Case cases[]{
            {"headers from the parent on", Form::HEADERS, 27, {27}, {"headers"}, {28, 29, 30}},
            {"headers peer has them all", Form::HEADERS, 30, {27}, {}, {}},
            {"plain peer: inv of the newest", Form::PLAIN, 27, {27}, {"inv"}, {30}},
            {"plain peer has it", Form::PLAIN, 30, {27}, {}, {}},
            {"nine queued: inv", Form::HEADERS, 20, {22, 29}, {"inv"}, {30}},
            {"twenty connected: eight newest", Form::HEADERS, 22, {10}, {"headers"}, {23, 24, 25, 26, 27, 28, 29, 30}},
            {"nothing connects at the peer", Form::HEADERS, 20, {27}, {"inv"}, {30}},
            {"one block to a compact peer", Form::HB_COMPACT, 29, {29}, {"cmpctblock"}, {30}},
            {"two blocks to a compact peer", Form::HB_COMPACT, 28, {28}, {"inv"}, {30}},
            {"two blocks to a compact peer that prefers headers", Form::HB_COMPACT_HEADERS, 28, {28}, {"headers"},
             {29, 30}},
        };
        int n{0};
        for (const Case& c : cases) {
            // A new peer for each row starts with empty queues. Reusing one would mix in blocks
            // queued by the tip changes of earlier rows.
            CNode* node = Ready(f, ConnectionType::INBOUND, "11." + std::to_string(++n) + ".0.1:5000");
            if (c.form == Form::HEADERS || c.form == Form::HB_COMPACT_HEADERS) f.Deliver(*node, "sendheaders");
            if (c.form == Form::HB_COMPACT || c.form == Form::HB_COMPACT_HEADERS) {
                f.Deliver(*node, "sendcmpct", Payload(uint8_t{1}, uint64_t{2}));
            }
            Announce(f, node, at(c.peer_has)->GetBlockHash());
            for (const int fork : c.tip_changes) impl.UpdatedBlockTip(tip, at(fork), /*initial_download=*/false);
            // Whatever was sent up to this point, such as the answers to the handshake, is thrown
            // away, so just the output of the round is compared with the table.
            f.Sent(*node);
            f.Round(*node);
            std::vector<std::string> types;
            std::vector<int> heights;
            // Message types other than the three announcements are passed over. Each announcement
            // adds its type and the heights it names, so a second announcement of the same blocks
            // would make the lists differ from the table.
            for (const auto& [type, payload] : f.Sent(*node)) {
                if (type == "inv") {
                    types.push_back(type);
                    for (const CInv& inv : Invs(payload)) heights.push_back(Entry(f, inv.hash)->nHeight);
                } else if (type == "cmpctblock") {
                    types.push_back(type);
                    SpanReader reader{std::as_bytes(std::span{payload})};
                    CBlockHeaderAndShortTxIDs cmpct;
                    reader >> cmpct;
                    heights.push_back(Entry(f, GetBlockIdentity(cmpct.m_header))->nHeight);
                } else if (type == "headers") {
                    types.push_back(type);
                    SpanReader reader{std::as_bytes(std::span{payload})};
                    const uint64_t count = ReadCompactSize(reader);
                    for (uint64_t i = 0; i < count; ++i) {
                        CBlockHeader header;
                        reader >> header;
                        // In a "headers" message each header is followed by a transaction count.
                        // It has to be read although its value is not used, or the next header
                        // would start at the wrong byte.
                        ReadCompactSize(reader);
                        heights.push_back(Entry(f, GetBlockIdentity(header))->nHeight);
                    }
                }
            }
            check(types == c.sent && heights == c.announced, c.name);
        }

        // A queued block that left the active chain: the whole announcement falls back to inv.
        CNode* node = Ready(f, ConnectionType::INBOUND, "11.100.0.1:5000");
        f.Deliver(*node, "sendheaders");
        Announce(f, node, at(28)->GetBlockHash());
        {
            const PeerRef peer = impl.GetPeerRef(node->GetId());
            LOCK(peer->m_block_inv_mutex);
            // The queue is filled directly. The peer has block 28, the parent of the side block,
            // so the header would connect for it; that the block is not on our active chain is
            // therefore the one reason left for the inventory.
            peer->m_blocks_for_headers_relay = {Hash(side)};
        }
        f.Round(*node);
        const auto inv = PayloadsOf(f.Sent(*node), "inv");
        check(inv.size() == 1 && Invs(inv[0]) == std::vector<CInv>{{INV_BLOCK, Hash(side)}}, "side block by inv");

        // During initial download nothing is queued; more than 50,000 queued hashes go out in
        // several messages.
        impl.UpdatedBlockTip(tip, at(20), /*initial_download=*/true);
        {
            const PeerRef peer = impl.GetPeerRef(node->GetId());
            LOCK(peer->m_block_inv_mutex);
            check(peer->m_blocks_for_headers_relay.empty(), "nothing queued in initial download");
            // The same hash is repeated 50,001 times, as the split depends on the number of
            // entries alone. One more than the limit makes a second message with a single entry.
            peer->m_blocks_for_inv_relay.assign(50'001, Hash(side));
        }
        f.Round(*node);
        const auto split = PayloadsOf(f.Sent(*node), "inv");
        check(split.size() == 2 && Invs(split[0]).size() == 50'000 && Invs(split[1]).size() == 1, "50,000 then 1");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {"SendMessages: 3 headers, range (", "SendMessages sending header-and-ids ",
                             "SendMessages: sending inv peer=", "Announcing block "}) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

// The clock is moved by hand and the check is called directly, so each deadline is met to the
// second. Peer numbers count from the downloading peer, number 0, through nine full-relay peers, 1
// to 9, to three block-relay peers, 10 to 12.
TEST_F(BlocksTest, StaleTipAndOutboundEviction)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        const int64_t spacing = Params().GetConsensus().nTargetBlockSpacing;
        const int64_t t0 = 1'700'000'000;
        SetMockTime(std::chrono::seconds{t0});
        test::NodeFixtureOptions options;
        options.use_addrman_outgoing = true;
        NodeFixture f{options};
        PeerManagerImpl& impl = Impl(f);
        CConnman& connman = f.Connman();

        // The first check counts as a tip update; three spacings later the tip is stale unless a
        // block is in flight.
        impl.CheckForStaleTipAndEvictPeers();
        check(!connman.GetTryNewOutboundPeer(), "not stale at start");
        // One second more than three spacings has passed. With the spacing of 720 s this is 3 x
        // 720 + 1 = 2,161 s, the number that the log line names.
        SetMockTime(std::chrono::seconds{t0 + 3 * spacing + 1});
        impl.CheckForStaleTipAndEvictPeers();
        check(connman.GetTryNewOutboundPeer(), "stale: try an extra outbound peer");
        {
            LOCK(cs_main);
            CNode* downloading = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.200.0.1:18444");
            // The tip serves as the requested block because its index entry is at hand; it is
            // enough that something is in flight. The request is removed again and the peer
            // disconnected, so that neither counts in the eviction part below.
            impl.BlockRequested(downloading->GetId(), *f.Chainman().ActiveChain().Tip());
            check(!impl.TipMayBeStale(), "a block in flight: not stale");
            impl.RemoveBlockRequest(f.Chainman().ActiveChain().Tip()->GetBlockHash(), std::nullopt);
            downloading->m_disconnect = true;
        }
        f.RemoveDisconnected();
        connman.SetNetworkActive(false);
        // This is 601 s after the previous check, so the tip is looked at again. It is still old,
        // but with the network off an extra peer could not be reached, and the permission given
        // before has to be taken back.
        SetMockTime(std::chrono::seconds{t0 + 3 * spacing + 602});
        impl.CheckForStaleTipAndEvictPeers();
        check(!connman.GetTryNewOutboundPeer(), "network off: permission withdrawn");
        connman.SetNetworkActive(true);

        // Nine full-relay peers, one above the target. Equal announcement times: the most recent
        // connection goes, but not before it has been connected for more than 30 s; a protected
        // peer is never chosen.
        std::vector<CNode*> full;
        for (int i = 0; i < 9; ++i) {
            full.push_back(Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0." + std::to_string(i + 1) + ":18444"));
            // Equal announcement times take away the usual ground for a choice, so the tie is
            // decided by the connection that came last. With different times, the peer with the
            // oldest announcement would be chosen and the order of connection would not show.
            impl.UpdateLastBlockAnnounceTime(full.back()->GetId(), 1000);
        }
        const int64_t connected = t0 + 3 * spacing + 602;
        // The permission is switched on by hand so that the eviction can be seen to withdraw it.
        // Being off already, it would pass the later check without proving anything.
        connman.SetTryNewOutboundPeer(true);
        SetMockTime(std::chrono::seconds{connected + 30});
        impl.CheckForStaleTipAndEvictPeers();
        check(!full[8]->m_disconnect, "kept at 30 s");
        {
            LOCK(cs_main);
            // The youngest peer, number 9, is protected just before its 30 s are over. The choice
            // then has to fall on number 8 and not on nobody, since there is still one peer too
            // many.
            impl.State(full[8]->GetId())->m_chain_sync.m_protect = true;
        }
        SetMockTime(std::chrono::seconds{connected + 31});
        impl.CheckForStaleTipAndEvictPeers();
        check(!full[8]->m_disconnect && full[7]->m_disconnect, "protected peer skipped, next youngest goes");
        check(!connman.GetTryNewOutboundPeer(), "no further extra peer");
        {
            LOCK(cs_main);
            impl.State(full[8]->GetId())->m_chain_sync.m_protect = false;
        }

        // Three block-relay-only peers, one above the target of two: the youngest goes at 30 s,
        // unless it gave us a block more recently than the next youngest.
        std::vector<CNode*> relay;
        for (int i = 0; i < 3; ++i) {
            relay.push_back(Ready(f, ConnectionType::BLOCK_RELAY_ONLY, "11.2.0." + std::to_string(i + 1) + ":18444"));
        }
        // These peers connected at +31 s, the clock's value at that point. A block time of +40 s
        // gives the youngest a more recent block than the next youngest, which has none, so the
        // two change places. The check runs at +61 s, exactly 30 s after they connected, which is
        // enough here, whereas a full-relay peer is still kept at 30 s.
        relay[2]->m_last_block_time = std::chrono::seconds{connected + 40};
        SetMockTime(std::chrono::seconds{connected + 61});
        impl.CheckForStaleTipAndEvictPeers();
        check(!relay[2]->m_disconnect && relay[1]->m_disconnect, "the older block-relay peer goes");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // Peer 9 is `full[8]`, kept at 30 s; peer 8 is `full[7]`, dropped while 9 was protected; peer
    // 11 is `relay[1]`.
    for (const char* line : {"Potential stale tip detected, will try using extra outbound peer (last tip update: 2161 seconds ago)",
                             "keeping outbound peer=9 chosen for eviction", "disconnecting extra outbound peer=8",
                             "disconnecting extra block-relay-only peer=11"}) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

TEST_F(BlocksTest, OutboundPeerBehindOurTipIsAskedThenDropped)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        const std::vector<CBlock> blocks = chain.Grow(3, test_chain::BlockOptions{.time_step = 1});
        const int64_t t0 = blocks.back().nTime + 60;
        SetMockTime(std::chrono::seconds{t0});
        NodeFixture f;
        check(Store(f, blocks), "chain");
        CNode* node = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
        {
            LOCK(cs_main);
            // Header sync is marked as already started for this peer. A "getheaders" seen below
            // then comes from the check of the peer's chain and not from the beginning of the
            // sync.
            Impl(f).State(node->GetId())->m_sync_started = true;
        }
        // The peer's best block is 1 while our tip is 3, so its chain has less work than ours.
        // This is the state that the time limits below apply to.
        Announce(f, node, Hash(blocks[0]));
        const auto round_at = [&](int64_t t) {
            SetMockTime(std::chrono::seconds{t});
            NoPing(f, node);
            f.Round(*node);
            return test::Types(f.Sent(*node));
        };
        // The first round sees that the peer is behind and starts the 1,200 s. Without it, the
        // clock would start at the next round and all the limits that follow would shift.
        round_at(t0);
        const auto has = [](const std::vector<std::string>& types, const char* type) {
            return std::find(types.begin(), types.end(), type) != types.end();
        };
        check(!has(round_at(t0 + 1200), "getheaders") && !node->m_disconnect, "within 1,200 s nothing");
        // At 1,201 s the limit is past and the peer gets one request as a last chance to show more
        // work. The further 120 s run from this moment, so they end at 1,321 s, where it is still
        // kept; the round at 1,322 s drops it.
        check(has(round_at(t0 + 1201), "getheaders") && !node->m_disconnect, "one getheaders after 1,200 s");
        check(!has(round_at(t0 + 1321), "getheaders") && !node->m_disconnect, "120 s more allowed");
        round_at(t0 + 1322);
        check(node->m_disconnect, "then dropped");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {"sending getheaders to outbound peer=0 to verify chain work (current best known block:",
                             "Outbound peer has old chain, best known block = "}) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

/** Two live nodes: A stores `served`, B stores `own` and then learns the headers of `served`,
 *  connects to A and is told that A has its tip. True once B's tip is A's. */
bool SyncFromPeer(const std::vector<CBlock>& served, const std::vector<CBlock>& own)
{
    // B is declared after A and is therefore destroyed first, so the connecting side goes down
    // before the one it is connected to.
    NodeFixture a;
    NodeFixture b;
    // The order matters for B: its own blocks are connected first, and then the headers of the
    // other branch are added, so its tip is its own branch when the download begins. If any step
    // fails, the function returns false and the calling test fails.
    if (!Store(a, served) || (!own.empty() && !Store(b, own)) || !PlaceHeaders(b, served)) return false;
    const uint16_t port = test::FreeLoopbackPort();
    if (!a.Start(port) || !b.Start(0)) return false;
    CNode* out = b.ConnectTo(LookupNumericService("127.0.0.1", port), ConnectionType::OUTBOUND_FULL_RELAY);
    if (!out || !test::WaitFor([&] { return out->m_handshake_complete.load(); })) return false;
    // What the headers would have told B about A.
    Announce(b, out, Hash(served.back()));
    // The message handler may be waiting between two passes. Waking it lets the download start at
    // once, now that B knows what A has.
    b.Connman().WakeMessageHandler();
    const bool synced = test::WaitFor(
        [&] {
            // The lock is taken for each look at the tip and released in between. Held for the
            // whole wait, it would keep the nodes' own threads from connecting the blocks being
            // waited for.
            LOCK(cs_main);
            return b.Chainman().ActiveChain().Tip()->GetBlockHash() == Hash(served.back());
        },
        30s);
    // One lock covers both nodes, as `cs_main` is global to the process. The expectations run
    // after a time-out as well, so a failed sync also reports how the work differs and whether a
    // download is still open.
    LOCK(cs_main);
    EXPECT_EQ(b.Chainman().ActiveChain().Tip()->nChainWork, a.Chainman().ActiveChain().Tip()->nChainWork);
    EXPECT_EQ(b.Peerman().GetNumPeersDownloadingFrom(), 0);
    return synced;
}

TEST_F(BlocksTest, TwoNodesSyncBlocksOverLoopback)
{
    // Blocks of every work kind; only a few of the slow-to-mine fp8gym kind.
    ChainBuilder chain;
    std::vector<CBlock> blocks;
    for (int i = 0; i < 200; ++i) {
        // Kind 2 comes up at i = 7, 57, 107 and 157, four blocks out of 200. The others take kinds
        // 0, 1 and 3 in turn by i % 3. The blocks are grown one at a time because the kind is
        // given for a whole call.
        const uint8_t kind = i % 50 == 7 ? 2 : std::array<uint8_t, 3>{0, 1, 3}[i % 3];
        for (const CBlock& block : chain.Grow(1, test_chain::BlockOptions{.time_step = 1, .work_kind = kind})) {
            blocks.push_back(block);
        }
    }
    SetMockTime(After(blocks.back(), 60));
    EXPECT_TRUE(SyncFromPeer(blocks, {}));
}

TEST_F(BlocksTest, ReorganisesOntoThePeersLongerBranch)
{
    // Two builders make the same first 20 blocks, then branches of 10 and 15.
    ChainBuilder ours;
    ChainBuilder theirs;
    std::vector<CBlock> own = ours.Grow(20, test_chain::BlockOptions{.time_step = 1});
    std::vector<CBlock> served = theirs.Grow(20, test_chain::BlockOptions{.time_step = 1});
    // The common part relies on the builders being deterministic: the same options have to give
    // the same hashes. If they did not, the branches would already part at block 1, and the test
    // would no longer show a fork at 20.
    ASSERT_EQ(Hash(own.back()), Hash(served.back()));
    for (const CBlock& block : ours.Grow(10, test_chain::BlockOptions{.time_step = 1})) own.push_back(block);
    // Both the larger time step and the extra coinbase bytes set this branch apart from the other.
    // B stands at height 30 and is offered height 35, so it has to leave 10 blocks of its own and
    // connect 15.
    for (const CBlock& block : theirs.Grow(15, test_chain::BlockOptions{.time_step = 2, .coinbase_extra = {0x52}})) {
        served.push_back(block);
    }
    ASSERT_NE(Hash(own[20]), Hash(served[20]));
    // The served branch ends later, 15 x 2 = 30 s after the fork against 10 s for the other.
    // Counting from its last block puts the clock past both branches.
    SetMockTime(After(served.back(), 60));
    EXPECT_TRUE(SyncFromPeer(served, own));
}

TEST_F(BlocksTest, GetBlockFromPeerAsksThePeer)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(2, test_chain::BlockOptions{.time_step = 1});
    SetMockTime(After(blocks.back(), 60));
    NodeFixture f;
    ASSERT_TRUE(PlaceHeaders(f, blocks));
    CNode* peer = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
    // The command reaches the fixture's managers through a node context that does not own them.
    node::NodeContext context;
    context.chainman.reset(&f.Chainman());
    context.peerman.reset(&f.Peerman());
    // The context holds owning pointers to objects that belong to the fixture. This guard is
    // declared after the context and so destroyed before it, releasing both pointers; otherwise
    // they would be deleted twice. As a destructor, it also runs when an ASSERT leaves the test
    // early.
    struct Unowned {
        node::NodeContext& m_context;
        ~Unowned()
        {
            (void)m_context.chainman.release();
            (void)m_context.peerman.release();
        }
    } unowned{context};
    // The call goes through the command's own request handling, with parameters as JSON text. The
    // outcome is a string: the result, or the error code followed by its message, so success and
    // failure are compared in the same way.
    const auto call = [&](const std::string& hash, NodeId id) {
        const std::string params = "[\"" + hash + "\", " + std::to_string(id) + "]";
        return test::Outcome(
            [&] { return getblockfrompeer().HandleRequest(test::Request("getblockfrompeer", test::Json(params), &context)); });
    };
    const std::string first = Hash(blocks[0]).ToString();
    // The peer exists, so the refusal is due to the block alone: genesis is the one block whose
    // data this node has, as just the headers of the others were given to it.
    EXPECT_EQ(call(GetBlockIdentity(Params().GenesisBlock()).ToString(), peer->GetId()), "-1 Block already downloaded");
    EXPECT_EQ(call(first, 99), "-1 Peer does not exist");
    f.Sent(*peer);
    EXPECT_EQ(call(first, peer->GetId()), "{}");
    EXPECT_EQ(InFlight(f, peer), std::vector<int>{1});
    const auto getdata = PayloadsOf(f.Sent(*peer), "getdata");
    ASSERT_EQ(getdata.size(), 1u);
    EXPECT_EQ(Invs(getdata[0]), (std::vector<CInv>{{WITNESS_BLOCK, Hash(blocks[0])}}));
    // The command has really recorded its request, since the same call is now refused. The text is
    // that of `FetchBlock`, passed on under the error code.
    EXPECT_EQ(call(first, peer->GetId()), "-1 Already requested from this peer");
}

TEST_F(BlocksTest, TransactionsServedOnlyOnceAnnouncedOrInTheRecentBlock)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(101, test_chain::BlockOptions{.time_step = 1});
    SetMockTime(After(blocks.back(), 60));
    NodeFixture f;
    PeerManagerImpl& impl = Impl(f);
    ASSERT_TRUE(Store(f, blocks));
    // With 101 blocks the first coin can be spent, as its acceptance into the pool below shows.
    // The second transaction is built in the same way but not submitted, so the pool does not know
    // it and it can be served from elsewhere only.
    const CTransactionRef pooled = chain.Split(chain.TakeCoin(), 2, 100'000);
    const CTransactionRef confirmed = chain.Split(chain.TakeCoin(), 2, 100'000);
    const MempoolAcceptResult accepted = f.Chainman().SubmitToMempool(pooled, /*test_only=*/false);
    ASSERT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accepted.m_state.ToString();
    CNode* node = Ready(f, ConnectionType::INBOUND, "11.1.0.1:5000");
    TxRelayState* relay = impl.GetPeerRef(node->GetId())->GetTxRelay();
    ASSERT_NE(relay, nullptr);
    // The order of the three entries is used throughout: the pooled transaction by witness id, the
    // same one by plain id, and the one outside the pool. The answers keep this order, and
    // `ask[2]` names the last.
    const std::vector<CInv> ask{{INV_WTX, pooled->GetWitnessId().ToUint256()}, {INV_TX, pooled->GetHash().ToUint256()},
                                {INV_TX, confirmed->GetHash().ToUint256()}};
    const auto request = [&] {
        f.Deliver(*node, "getdata", Payload(ask));
        return f.Sent(*node);
    };
    // Not yet announced to this peer: its arrival time is not revealed.
    std::vector<Message> sent = request();
    ASSERT_EQ(test::Types(sent), std::vector<std::string>{"notfound"});
    EXPECT_EQ(Invs(sent[0].second), ask);

    // Announced: served, with witness data only when asked by witness id.
    WITH_LOCK(relay->m_inventory_mutex, relay->m_announced_sequence = std::numeric_limits<uint64_t>::max());
    // The highest possible sequence makes everything in the pool count as announced. The first two
    // entries are now served, the third is still unknown, and the missing one is reported in a
    // "notfound" after the transactions.
    sent = request();
    ASSERT_EQ(test::Types(sent), (std::vector<std::string>{"tx", "tx", "notfound"}));
    EXPECT_EQ(sent[0].second, Payload(WithTxParams<CTransaction>{TX_WITH_WITNESS, *pooled}));
    EXPECT_EQ(sent[1].second, Payload(WithTxParams<CTransaction>{TX_NO_WITNESS, *pooled}));
    EXPECT_EQ(Invs(sent[2].second), std::vector<CInv>{ask[2]});

    // A transaction of the most recent block is served from memory.
    {
        LOCK(impl.m_recent_block_mutex);
        // The map is what the node keeps for its latest block, filled here by hand with a single
        // transaction under its plain id. No block containing it is connected, so this map is the
        // only place it can come from.
        impl.m_recent_block_txs = std::make_unique<const std::map<uint256, CTransactionRef>>(
            std::map<uint256, CTransactionRef>{{confirmed->GetHash().ToUint256(), confirmed}});
    }
    // The sequence goes back to 1, so the pooled transaction counts as unannounced again and both
    // requests for it fail. The one "tx" sent has to be the transaction of the recent block, which
    // needs no announcement to this peer.
    WITH_LOCK(relay->m_inventory_mutex, relay->m_announced_sequence = 1);
    sent = request();
    ASSERT_EQ(test::Types(sent), (std::vector<std::string>{"tx", "notfound"}));
    EXPECT_EQ(sent[0].second, Payload(WithTxParams<CTransaction>{TX_NO_WITNESS, *confirmed}));
}

} // namespace
} // namespace test_blocks
