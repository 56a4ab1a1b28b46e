// The peer manager's block half: download within the moving window with stalling and time-outs,
// the "block" message and single-block fetches, the direct fetch after headers, serving
// "getdata" and "getblocks", the announcement of new tips, the stale-tip check with the eviction
// of surplus and lagging outbound peers, and two nodes that sync blocks over loopback. Cases
// that read log lines run in a child process; connections without a socket are driven by hand.

#include <block_write_queue.h>
#include <blockencodings.h>
#include <net_processing.h>
#include <net_processing_impl.h>

#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <rpc/blockchain_commands.h>
#include <test/util/chain_builder.h>
#include <test/util/child_log.h>
#include <test/util/net.h>
#include <test/util/node_fixture.h>
#include <test/util/regtest_child_test.h>
#include <test/util/rpc_call.h>
#include <test/util/wait.h>
#include <util/time.h>
#include <validation_mempool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <thread>

namespace {
using namespace std::chrono_literals;
using test::Contains;
using test::Message;
using test::NodeFixture;
using test::PayloadsOf;
using test::VersionFields;
using test_chain::ChainBuilder;
using Checker = test::ChildChecks;

constexpr uint64_t FULL_SERVICES{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
constexpr uint32_t WITNESS_BLOCK{INV_BLOCK | INV_WITNESS_FLAG};

PeerManagerImpl& Impl(NodeFixture& f) { return static_cast<PeerManagerImpl&>(f.Peerman()); }

template <typename... Args>
std::vector<unsigned char> Payload(const Args&... args)
{
    std::vector<unsigned char> out;
    VectorWriter writer{out, 0};
    (writer << ... << args);
    return out;
}

std::vector<CInv> Invs(const std::vector<unsigned char>& payload)
{
    std::vector<CInv> invs;
    SpanReader{std::as_bytes(std::span{payload})} >> invs;
    return invs;
}

uint256 Hash(const CBlock& block) { return GetBlockIdentity(block); }

bool PlaceHeaders(NodeFixture& f, const std::vector<CBlock>& blocks)
{
    const std::vector<CBlockHeader> headers(blocks.begin(), blocks.end());
    BlockValidationState state;
    return f.Chainman().ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state);
}

/** Validates and connects `blocks` on the node; true when its tip is then the last one. */
bool Store(NodeFixture& f, const std::vector<CBlock>& blocks)
{
    for (const CBlock& block : blocks) {
        bool new_block{false};
        if (!f.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true,
                                          /*min_pow_checked=*/true, &new_block)) {
            return false;
        }
    }
    LOCK(cs_main);
    return f.Chainman().ActiveChain().Tip()->GetBlockHash() == Hash(blocks.back());
}

const CBlockIndex* Entry(NodeFixture& f, const uint256& hash)
{
    LOCK(cs_main);
    return f.Chainman().m_blockman.LookupBlockIndex(hash);
}

/** Whether the node stores the block's data. The status is read under the main lock: blocks
 *  from peers connect on another thread, which sets the entry's other status bits meanwhile. */
bool Stored(NodeFixture& f, const uint256& hash)
{
    LOCK(cs_main);
    const CBlockIndex* entry = f.Chainman().m_blockman.LookupBlockIndex(hash);
    return entry && (entry->nStatus & BLOCK_HAVE_DATA);
}

/** Waits until the blocks `node` sent are written and through activation, as its next message
 *  other than a block would: a block is stored beside the message handler. */
void Settle(NodeFixture& f, const CNode* node) { Impl(f).WaitForReceivedBlocksForTest(node->GetId()); }

CNode* Ready(NodeFixture& f, ConnectionType type, const std::string& addr, uint64_t services = FULL_SERVICES)
{
    CNode* node = f.AddPeer(type, addr);
    f.Handshake(*node, VersionFields{.services = services});
    return node;
}

void Announce(NodeFixture& f, const CNode* node, const uint256& hash)
{
    LOCK(cs_main);
    Impl(f).UpdateBlockAvailability(node->GetId(), hash);
}

std::vector<int> InFlight(NodeFixture& f, const CNode* node)
{
    CNodeStateStats stats;
    f.Peerman().GetNodeStateStats(node->GetId(), stats);
    return stats.vHeightInFlight;
}

/** Forgets the peer's outstanding ping, so that long mock-time jumps do not time it out. */
void NoPing(NodeFixture& f, const CNode* node) { Impl(f).GetPeerRef(node->GetId())->m_ping_nonce_sent = 0; }

std::chrono::seconds After(const CBlock& block, int64_t seconds) { return std::chrono::seconds{block.nTime + seconds}; }

/** Runs `hold` on a thread of its own and returns once it holds its locks: `hold` takes them and
 *  calls the wait it is handed, which returns at Release, at the end of the scope, or after
 *  `hold_for` when one is given. */
class LocksHeldOnThread
{
public:
    using Wait = std::function<void()>;
    LocksHeldOnThread(std::function<void(const Wait&)> hold, std::optional<std::chrono::milliseconds> hold_for)
        : m_thread{[this, hold = std::move(hold), hold_for] {
              hold([&] {
                  m_held.set_value();
                  auto release = m_release.get_future();
                  if (hold_for) {
                      release.wait_for(*hold_for);
                  } else {
                      release.wait();
                  }
              });
          }}
    {
        m_held.get_future().wait();
    }
    LocksHeldOnThread(const LocksHeldOnThread&) = delete;
    LocksHeldOnThread& operator=(const LocksHeldOnThread&) = delete;
    ~LocksHeldOnThread() { Release(); }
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

/** Holds a chain state's activation lock, as a long connection does: blocks from peers are stored
 *  meanwhile, not connected. */
struct ActivationHold : LocksHeldOnThread {
    explicit ActivationHold(Chainstate& chainstate, std::optional<std::chrono::milliseconds> hold_for = std::nullopt)
        : LocksHeldOnThread{[&chainstate](const Wait& wait) {
                                LOCK(chainstate.m_chainstate_mutex);
                                wait();
                            },
                            hold_for}
    {}
};

/** Holds cs_main and the pool's lock, as a connection does through a block's script checks. */
struct ConnectionLocksHold : LocksHeldOnThread {
    explicit ConnectionLocksHold(CTxMemPool& pool)
        : LocksHeldOnThread{[&pool](const Wait& wait) {
                                LOCK(cs_main);
                                LOCK(pool.cs);
                                wait();
                            },
                            std::nullopt}
    {}
};

class BlocksTest : public test::RegtestChildTest {};

TEST_F(BlocksTest, WindowStallingAndTimeouts)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        const std::vector<CBlock> blocks = chain.Grow(1100);
        SetMockTime(After(blocks.back(), 60));
        NodeFixture f;
        PeerManagerImpl& impl = Impl(f);
        check(PlaceHeaders(f, blocks), "headers placed");
        CNode* a = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
        CNode* b = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.2.0.1:18444");
        Announce(f, a, Hash(blocks.back()));
        Announce(f, b, Hash(blocks.back()));

        // A's round asks it for the 16 lowest blocks, with witness.
        f.Round(*a);
        const auto getdata = PayloadsOf(f.Sent(*a), "getdata");
        check(getdata.size() == 1, "one getdata");
        const std::vector<CInv> asked = getdata.empty() ? std::vector<CInv>{} : Invs(getdata[0]);
        check(asked.size() == 16, "16 blocks in flight at most");
        for (size_t i = 0; i < asked.size(); ++i) {
            check(asked[i].type == WITNESS_BLOCK && asked[i].hash == Hash(blocks[i]), "block " + std::to_string(i + 1));
        }
        // The rest of the window, 1 to 1,024 above the last common block, goes to A as well.
        {
            LOCK(cs_main);
            for (int h = 17; h <= 1024; ++h) impl.BlockRequested(a->GetId(), *Entry(f, Hash(blocks[h - 1])));
            std::vector<const CBlockIndex*> next;
            NodeId staller{-1};
            impl.FindNextBlocksToDownload(*impl.GetPeerRef(b->GetId()), 16, next, staller);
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
        // Two seconds are allowed; past them A is dropped and the allowance doubles.
        SetMockTime(After(blocks.back(), 62));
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
                impl.State(c->GetId())->m_stalling_since = std::chrono::microseconds{1};
            }
            f.Round(*c);
            check(c->m_disconnect && impl.m_block_stalling_timeout.load().count() == expected_up[i],
                  "doubled to " + std::to_string(expected_up[i]));
        }
        const int64_t expected_down[]{54, 45, 38, 32, 27, 22, 18, 15, 12, 10, 8, 6, 5, 4, 3, 2, 2};
        for (const int64_t expected : expected_down) {
            impl.BlockConnected(ChainstateRole::NORMAL, std::make_shared<const CBlock>(), nullptr);
            check(impl.m_block_stalling_timeout.load().count() == expected, "shrunk to " + std::to_string(expected));
        }

        // Any removal of a stalling peer's entry clears its mark; the front's removal moves the
        // batch start forward, never back.
        CNode* d = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.4.0.1:18444");
        {
            LOCK(cs_main);
            const CBlockIndex* x = Entry(f, Hash(blocks[1050]));
            const CBlockIndex* y = Entry(f, Hash(blocks[1051]));
            impl.BlockRequested(d->GetId(), *x);
            impl.BlockRequested(d->GetId(), *y);
            NodeSyncState& state = *impl.State(d->GetId());
            const auto later = state.m_downloading_since + 100s;
            state.m_downloading_since = later;
            state.m_stalling_since = 5us;
            impl.RemoveBlockRequest(y->GetBlockHash(), std::nullopt);
            check(state.m_stalling_since == 0us, "mark cleared by a removal");
            impl.RemoveBlockRequest(x->GetBlockHash(), std::nullopt);
            check(state.m_downloading_since == later, "batch start never moves back");
        }
        f.RemoveDisconnected();
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {"Requesting block ", "Stall started peer=0", "Peer is stalling block download, disconnecting peer=0",
                             "Increased stalling timeout temporarily to 4 seconds",
                             "Increased stalling timeout temporarily to 64 seconds",
                             "Decreased stalling timeout to 54 seconds", "Decreased stalling timeout to 2 seconds"}) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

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
            LOCK(cs_main);
            impl.BlockRequested(peers[i]->GetId(), *Entry(f, Hash(blocks[i])));
        }
        // With three peers downloading, the front block may take 1 + 0.5 x 2 spacings.
        const int64_t allowance = 2 * Params().GetConsensus().nTargetBlockSpacing;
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
    CNode* full = Ready(f, ConnectionType::INBOUND, "11.2.0.1:5000");
    heights = first_asked(full, 300);
    ASSERT_EQ(heights.size(), 16u);
    EXPECT_EQ(heights.front(), 1);

    // A peer without witness data is asked for nothing at or above the witness height.
    const int segwit_height = Params().GetConsensus().DeploymentHeight(Consensus::BURIED_SEGWIT);
    CNode* old = Ready(f, ConnectionType::INBOUND, "11.3.0.1:5000", NODE_NETWORK | NODE_BLAKE2B);
    heights = first_asked(old, 300);
    EXPECT_EQ(heights.size(), static_cast<size_t>(std::clamp(segwit_height - 1, 0, 16)));
    for (const int h : heights) EXPECT_LT(h, segwit_height);

    // Once we have blocks, a peer whose best block has less work than our tip, or that has
    // nothing beyond what we share, is asked for nothing.
    ASSERT_TRUE(Store(f, {blocks.begin(), blocks.begin() + 10}));
    CNode* behind = Ready(f, ConnectionType::INBOUND, "11.4.0.1:5000");
    EXPECT_TRUE(first_asked(behind, 9).empty());
    EXPECT_TRUE(first_asked(behind, 10).empty());
    EXPECT_EQ(first_asked(behind, 12), (std::vector<int>{11, 12}));
}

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
        f.Deliver(*half_open, "version", test::VersionPayload({}));
        f.Chainman().m_blockman.m_importing = true;
        check(impl.FetchBlock(b->GetId(), third->GetBlockHash(), third) == "Loading blocks ...", "loading");
        f.Chainman().m_blockman.m_importing = false;
        check(impl.FetchBlock(9999, third->GetBlockHash(), third) == "Peer does not exist", "no peer");
        check(impl.FetchBlock(pre_segwit->GetId(), third->GetBlockHash(), third) == "Pre-SegWit peer", "pre-segwit");
        check(impl.FetchBlock(half_open->GetId(), third->GetBlockHash(), third) == "Peer not fully connected",
              "not fully connected");
        // The entry made for the half-open peer stays until the usual paths clear it; B takes
        // the block over from it.
        check(InFlight(f, half_open) == std::vector<int>{3}, "half-open peer's entry stays");
        f.Sent(*b);
        check(impl.FetchBlock(b->GetId(), third->GetBlockHash(), third) == std::nullopt, "fetch from B");
        check(InFlight(f, half_open).empty() && InFlight(f, b) == std::vector<int>{3}, "B took the block over");
        const auto sent = PayloadsOf(f.Sent(*b), "getdata");
        check(sent.size() == 1 && Invs(sent[0]) == std::vector<CInv>{CInv{WITNESS_BLOCK, third->GetBlockHash()}},
              "one witness-block getdata");
        check(impl.FetchBlock(b->GetId(), third->GetBlockHash(), third) == "Already requested from this peer",
              "second fetch refused");
        // An unknown header: asked for, nothing tracked.
        uint256 unknown;
        *unknown.begin() = 7;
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

TEST_F(BlocksTest, DirectFetchAfterHeaders)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        ChainBuilder chain;
        const std::vector<CBlock> blocks = chain.Grow(30, test_chain::BlockOptions{.time_step = 60});
        const std::vector<CBlock> base{blocks.begin(), blocks.begin() + 5};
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
                for (int h = 9; h <= 22; ++h) Impl(f).BlockRequested(other->GetId(), *Entry(f, Hash(blocks[h - 1])));
            }
            check(fetched(f, other, 21).empty(), "everything up to 21 already requested");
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
            check(fetched(f, peer, 23).empty(), "large reorg");
            check(fetched(f, peer, 22).size() == 16, "sixteen");
        }
        {
            // One new block from a compact-block peer while nothing else downloads.
            NodeFixture f;
            check(Store(f, base) && PlaceHeaders(f, blocks), "chain");
            CNode* peer = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
            f.Deliver(*peer, "sendcmpct", Payload(uint8_t{0}, uint64_t{2}));
            check(fetched(f, peer, 6) == std::vector<CInv>{{INV_CMPCT_BLOCK, Hash(blocks[5])}}, "compact block asked");
        }
        {
            test::NodeFixtureOptions blocks_only;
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
        f.Deliver(*peer, "getdata", getdata({{WITNESS_BLOCK, Hash(blocks[499])}}));
        sent = f.Sent(*peer);
        check(test::Types(sent) == std::vector<std::string>{"block"}, "no second continuation");
        check(sent.size() == 1 && sent[0].second == block_bytes(blocks[499], true), "stored bytes with witness");

        // Locators that match nothing, or only our tip, queue nothing; a stop hash ends early.
        uint256 unknown;
        *unknown.begin() = 3;
        f.Deliver(*peer, "getblocks", getblocks({unknown}));
        f.Deliver(*peer, "getblocks", getblocks({Hash(blocks.back())}));
        f.Round(*peer);
        check(PayloadsOf(f.Sent(*peer), "inv").empty(), "nothing queued");
        f.Deliver(*peer, "getblocks", getblocks({Hash(blocks[9])}, Hash(blocks[14])));
        f.Round(*peer);
        const auto stopped = PayloadsOf(f.Sent(*peer), "inv");
        check(stopped.size() == 1 && Invs(stopped[0]).size() == 4, "blocks 11 to 14 before the stop hash");

        // Two blocks: one per call, the second at the next one, before any new message.
        f.Deliver(*peer, "getdata", getdata({{WITNESS_BLOCK, Hash(blocks[0])}, {WITNESS_BLOCK, Hash(blocks[1])},
                                             {INV_BLOCK, unknown}, {0x77, Hash(blocks[2])}}));
        check(test::Types(f.Sent(*peer)) == std::vector<std::string>{"block"}, "first block only");
        std::atomic<bool> interrupt{false};
        check(f.Peerman().ProcessMessages(peer, interrupt), "more work waits");
        check(test::Types(f.Sent(*peer)) == std::vector<std::string>{"block"}, "second block");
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
            relay->m_filter = std::make_unique<CBloomFilter>(10, 0.000001, 0, 0);
            const uint256 coinbase = blocks[5].vtx[0]->GetHash().ToUint256();
            relay->m_filter->insert(Span<const unsigned char>{coinbase.data(), coinbase.size()});
        }
        f.Deliver(*peer, "getdata", getdata({{INV_FILTERED_BLOCK, Hash(blocks[5])}}));
        check(test::Types(f.Sent(*peer)) == (std::vector<std::string>{"merkleblock", "tx"}), "merkle block and its match");

        // Too many entries is misbehaviour; exactly the limit is not.
        CNode* greedy = Ready(f, ConnectionType::INBOUND, "11.2.0.1:5000");
        std::vector<CInv> many(50'000, CInv{INV_TX, unknown});
        f.Deliver(*greedy, "getdata", getdata(many));
        CNodeStateStats stats;
        f.Peerman().GetNodeStateStats(greedy->GetId(), stats);
        check(stats.m_misbehavior_score == 0, "50,000 accepted");
        const auto notfound = PayloadsOf(f.Sent(*greedy), "notfound");
        check(notfound.size() == 1 && Invs(notfound[0]).size() == 50'000, "all not found");
        many.emplace_back(INV_TX, unknown);
        f.Deliver(*greedy, "getdata", getdata(many));
        f.Peerman().GetNodeStateStats(greedy->GetId(), stats);
        check(stats.m_misbehavior_score == 100, "50,001 is misbehaviour");

        // A locator of 102 hashes disconnects.
        CNode* long_locator = Ready(f, ConnectionType::INBOUND, "11.3.0.1:5000");
        f.Deliver(*long_locator, "getblocks", getblocks(std::vector<uint256>(102, unknown)));
        check(long_locator->m_disconnect, "long locator disconnects");

        // A block whose stored data cannot be read: logged, the peer disconnected, no abort.
        CNode* unlucky = Ready(f, ConnectionType::INBOUND, "11.4.0.1:5000");
        CBlockIndex* entry = const_cast<CBlockIndex*>(Entry(f, Hash(blocks[7])));
        uint32_t pos{0};
        {
            LOCK(cs_main);
            pos = entry->nDataPos;
            entry->nDataPos = 0x7fff'0000;
        }
        f.Deliver(*unlucky, "getdata", getdata({{WITNESS_BLOCK, Hash(blocks[7])}}));
        check(unlucky->m_disconnect && PayloadsOf(f.Sent(*unlucky), "block").empty(), "unreadable block disconnects");
        {
            LOCK(cs_main);
            entry->nDataPos = pos;
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {"getblocks 1 to end limit 500 from peer=0", "  getblocks stopping at limit 500 ",
                             "getblocks -1 to end limit 500 from peer=0", "  getblocks stopping at 15 ",
                             "received getdata (4 invsz) peer=0", "received getdata for: witness-block ",
                             "Misbehaving: peer=1: getdata message size = 50001",
                             "getblocks locator size 102 > 101, disconnecting peer=2",
                             "Cannot load block from disk, disconnecting peer=3"}) {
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
    const auto ask = [&](int height, NetPermissionFlags permissions) {
        const std::string addr = "11." + std::to_string(height) + ".0.1:5000";
        CNode* node = new CNode(f.Connman().NextNodeId(), nullptr, CAddress{LookupNumericService(addr), NODE_NONE}, 0, 0,
                                CService{}, "", ConnectionType::INBOUND, false, 0,
                                CNodeOptions{.permission_flags = permissions});
        f.Connman().AddNodeForTest(node);
        f.Peerman().InitializeNode(*node, static_cast<ServiceFlags>(NODE_NETWORK_LIMITED | NODE_WITNESS | NODE_BLAKE2B));
        f.Handshake(*node);
        f.Deliver(*node, "getdata", Payload(std::vector<CInv>{{WITNESS_BLOCK, Hash(blocks[height - 1])}}));
        return std::make_pair(node->m_disconnect.load(), PayloadsOf(f.Sent(*node), "block").size());
    };
    EXPECT_EQ(ask(300 - 290, NetPermissionFlags::NONE), std::make_pair(false, size_t{1}));
    EXPECT_EQ(ask(300 - 291, NetPermissionFlags::NONE), std::make_pair(true, size_t{0}));
    EXPECT_EQ(ask(300 - 291, NetPermissionFlags::NO_BAN), std::make_pair(false, size_t{1}));
}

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

        enum class Form { PLAIN, HEADERS, HB_COMPACT, HB_COMPACT_HEADERS };
        struct Case {
            std::string name;
            Form form;
            int peer_has;                 //!< height of the peer's best known block
            std::vector<int> tip_changes; //!< fork heights of successive tip changes to 30
            std::vector<std::string> sent;
            std::vector<int> announced; //!< heights in the "headers" or "inv" sent
        };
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
            CNode* node = Ready(f, ConnectionType::INBOUND, "11." + std::to_string(++n) + ".0.1:5000");
            if (c.form == Form::HEADERS || c.form == Form::HB_COMPACT_HEADERS) f.Deliver(*node, "sendheaders");
            if (c.form == Form::HB_COMPACT || c.form == Form::HB_COMPACT_HEADERS) {
                f.Deliver(*node, "sendcmpct", Payload(uint8_t{1}, uint64_t{2}));
            }
            Announce(f, node, at(c.peer_has)->GetBlockHash());
            for (const int fork : c.tip_changes) impl.UpdatedBlockTip(tip, at(fork), /*initial_download=*/false);
            f.Sent(*node);
            f.Round(*node);
            std::vector<std::string> types;
            std::vector<int> heights;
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
        SetMockTime(std::chrono::seconds{t0 + 3 * spacing + 1});
        impl.CheckForStaleTipAndEvictPeers();
        check(connman.GetTryNewOutboundPeer(), "stale: try an extra outbound peer");
        {
            LOCK(cs_main);
            CNode* downloading = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.200.0.1:18444");
            impl.BlockRequested(downloading->GetId(), *f.Chainman().ActiveChain().Tip());
            check(!impl.TipMayBeStale(), "a block in flight: not stale");
            impl.RemoveBlockRequest(f.Chainman().ActiveChain().Tip()->GetBlockHash(), std::nullopt);
            downloading->m_disconnect = true;
        }
        f.RemoveDisconnected();
        connman.SetNetworkActive(false);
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
            impl.UpdateLastBlockAnnounceTime(full.back()->GetId(), 1000);
        }
        const int64_t connected = t0 + 3 * spacing + 602;
        connman.SetTryNewOutboundPeer(true);
        SetMockTime(std::chrono::seconds{connected + 30});
        impl.CheckForStaleTipAndEvictPeers();
        check(!full[8]->m_disconnect, "kept at 30 s");
        {
            LOCK(cs_main);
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
        relay[2]->m_last_block_time = std::chrono::seconds{connected + 40};
        SetMockTime(std::chrono::seconds{connected + 61});
        impl.CheckForStaleTipAndEvictPeers();
        check(!relay[2]->m_disconnect && relay[1]->m_disconnect, "the older block-relay peer goes");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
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
            Impl(f).State(node->GetId())->m_sync_started = true;
        }
        Announce(f, node, Hash(blocks[0]));
        const auto round_at = [&](int64_t t) {
            SetMockTime(std::chrono::seconds{t});
            NoPing(f, node);
            f.Round(*node);
            return test::Types(f.Sent(*node));
        };
        round_at(t0);
        const auto has = [](const std::vector<std::string>& types, const char* type) {
            return std::find(types.begin(), types.end(), type) != types.end();
        };
        check(!has(round_at(t0 + 1200), "getheaders") && !node->m_disconnect, "within 1,200 s nothing");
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
    NodeFixture a;
    NodeFixture b;
    if (!Store(a, served) || (!own.empty() && !Store(b, own)) || !PlaceHeaders(b, served)) return false;
    const uint16_t port = test::FreeLoopbackPort();
    if (!a.Start(port) || !b.Start(0)) return false;
    CNode* out = b.ConnectTo(LookupNumericService("127.0.0.1", port), ConnectionType::OUTBOUND_FULL_RELAY);
    if (!out || !test::WaitFor([&] { return out->m_handshake_complete.load(); })) return false;
    // What the headers would have told B about A.
    Announce(b, out, Hash(served.back()));
    b.Connman().WakeMessageHandler();
    const bool synced = test::WaitFor(
        [&] {
            LOCK(cs_main);
            return b.Chainman().ActiveChain().Tip()->GetBlockHash() == Hash(served.back());
        },
        30s);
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
    ASSERT_EQ(Hash(own.back()), Hash(served.back()));
    for (const CBlock& block : ours.Grow(10, test_chain::BlockOptions{.time_step = 1})) own.push_back(block);
    for (const CBlock& block : theirs.Grow(15, test_chain::BlockOptions{.time_step = 2, .coinbase_extra = {0x52}})) {
        served.push_back(block);
    }
    ASSERT_NE(Hash(own[20]), Hash(served[20]));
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
    struct Unowned {
        node::NodeContext& m_context;
        ~Unowned()
        {
            (void)m_context.chainman.release();
            (void)m_context.peerman.release();
        }
    } unowned{context};
    const auto call = [&](const std::string& hash, NodeId id) {
        const std::string params = "[\"" + hash + "\", " + std::to_string(id) + "]";
        return test::Outcome(
            [&] { return getblockfrompeer().HandleRequest(test::Request("getblockfrompeer", test::Json(params), &context)); });
    };
    const std::string first = Hash(blocks[0]).ToString();
    EXPECT_EQ(call(GetBlockIdentity(Params().GenesisBlock()).ToString(), peer->GetId()), "-1 Block already downloaded");
    EXPECT_EQ(call(first, 99), "-1 Peer does not exist");
    f.Sent(*peer);
    EXPECT_EQ(call(first, peer->GetId()), "{}");
    EXPECT_EQ(InFlight(f, peer), std::vector<int>{1});
    const auto getdata = PayloadsOf(f.Sent(*peer), "getdata");
    ASSERT_EQ(getdata.size(), 1u);
    EXPECT_EQ(Invs(getdata[0]), (std::vector<CInv>{{WITNESS_BLOCK, Hash(blocks[0])}}));
    EXPECT_EQ(call(first, peer->GetId()), "-1 Already requested from this peer");
}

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

TEST_F(BlocksTest, TransactionsServedOnlyOnceAnnouncedOrInTheRecentBlock)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(101, test_chain::BlockOptions{.time_step = 1});
    SetMockTime(After(blocks.back(), 60));
    NodeFixture f;
    PeerManagerImpl& impl = Impl(f);
    ASSERT_TRUE(Store(f, blocks));
    const CTransactionRef pooled = chain.Split(chain.TakeCoin(), 2, 100'000);
    const CTransactionRef confirmed = chain.Split(chain.TakeCoin(), 2, 100'000);
    const MempoolAcceptResult accepted = f.Chainman().SubmitToMempool(pooled, /*test_only=*/false);
    ASSERT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accepted.m_state.ToString();
    CNode* node = Ready(f, ConnectionType::INBOUND, "11.1.0.1:5000");
    TxRelayState* relay = impl.GetPeerRef(node->GetId())->GetTxRelay();
    ASSERT_NE(relay, nullptr);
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
    sent = request();
    ASSERT_EQ(test::Types(sent), (std::vector<std::string>{"tx", "tx", "notfound"}));
    EXPECT_EQ(sent[0].second, Payload(WithTxParams<CTransaction>{TX_WITH_WITNESS, *pooled}));
    EXPECT_EQ(sent[1].second, Payload(WithTxParams<CTransaction>{TX_NO_WITNESS, *pooled}));
    EXPECT_EQ(Invs(sent[2].second), std::vector<CInv>{ask[2]});

    // A transaction of the most recent block is served from memory.
    {
        LOCK(impl.m_recent_block_mutex);
        impl.m_recent_block_txs = std::make_unique<const std::map<uint256, CTransactionRef>>(
            std::map<uint256, CTransactionRef>{{confirmed->GetHash().ToUint256(), confirmed}});
    }
    WITH_LOCK(relay->m_inventory_mutex, relay->m_announced_sequence = 1);
    sent = request();
    ASSERT_EQ(test::Types(sent), (std::vector<std::string>{"tx", "notfound"}));
    EXPECT_EQ(sent[0].second, Payload(WithTxParams<CTransaction>{TX_NO_WITNESS, *confirmed}));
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
    SetMockTime(After(blocks.back(), 60));
    auto now = After(blocks.back(), 60);
    NodeFixture f{{.validation_signals = true}};
    PeerManagerImpl& impl = Impl(f);
    ASSERT_TRUE(PlaceHeaders(f, blocks));
    CNode* a = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
    CNode* b = Ready(f, ConnectionType::OUTBOUND_FULL_RELAY, "11.2.0.1:18444");
    for (CNode* peer : {a, b}) {
        NoPing(f, peer);
        Announce(f, peer, Hash(blocks.back()));
    }
    const std::vector<CNode*> peers{a, b};
    const uint256 first = Hash(blocks[0]);
    ASSERT_EQ(AskedFor(f, peers, first), std::vector<const CNode*>{a});
    const auto deliver = [&](CNode& peer, const CBlock& block) {
        f.Deliver(peer, "block", Payload(WithTxParams<CBlock>{TX_WITH_WITNESS, block}));
        Settle(f, &peer);
    };

    std::atomic<bool> refuse{true};
    RefuseOpening(f, refuse, /*undo=*/false);
    deliver(*a, blocks[0]);
    EXPECT_FALSE(Stored(f, first));
    // The other blocks are not held back by it.
    refuse = false;
    deliver(*a, blocks[1]);
    deliver(*a, blocks[2]);
    EXPECT_TRUE(Stored(f, Hash(blocks[1])) && Stored(f, Hash(blocks[2])));
    refuse = true;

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
