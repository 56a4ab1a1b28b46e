// Blocks of the active chain whose data was dropped as unreadable, on the peer manager's side:
// they are asked for again from one peer that may hold them at a time, a peer on a fork that
// left them included, with a time-out of their own that neither disconnects a peer nor makes it
// a staller; a "notfound" ends a request at once; a node serving a dropped block answers
// "notfound"; and the node's warnings name each such block while it is missing.

#include <net_processing.h>
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <kernel/chainparams.h>
#include <node/missing_block_warnings.h>
#include <node/warnings.h>
#include <test/util/chain_builder.h>
#include <test/util/node_fixture.h>
#include <test/util/regtest_child_test.h>
#include <test/util/stored_block.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// A namespace of its own: its helpers' names are those of its neighbours' in a batched build.
namespace {
namespace dropped {
using namespace std::chrono_literals;
using test::NodeFixture;
using test::PayloadsOf;
using test::VersionFields;
using test_chain::ChainBuilder;

constexpr uint64_t FULL_SERVICES{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
constexpr uint32_t WITNESS_BLOCK{INV_BLOCK | INV_WITNESS_FLAG};

PeerManagerImpl& Impl(NodeFixture& f) { return static_cast<PeerManagerImpl&>(f.Peerman()); }

uint256 Hash(const CBlock& block) { return GetBlockIdentity(block); }

std::vector<unsigned char> InvPayload(const std::vector<CInv>& invs)
{
    std::vector<unsigned char> out;
    VectorWriter{out, 0} << invs;
    return out;
}

/** The block hashes of every "getdata" the node sent `peer` since the last look. */
std::vector<uint256> Asked(NodeFixture& f, CNode& peer)
{
    std::vector<uint256> hashes;
    for (const auto& payload : PayloadsOf(f.Sent(peer), "getdata")) {
        std::vector<CInv> invs;
        SpanReader{std::as_bytes(std::span{payload})} >> invs;
        for (const CInv& inv : invs) {
            if (inv.type == WITNESS_BLOCK) hashes.push_back(inv.hash);
        }
    }
    return hashes;
}

bool Has(const std::vector<uint256>& hashes, const uint256& hash)
{
    return std::ranges::find(hashes, hash) != hashes.end();
}

/** Validates and connects `blocks`. */
void Store(NodeFixture& f, const std::vector<CBlock>& blocks)
{
    for (const CBlock& block : blocks) {
        ASSERT_TRUE(f.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true,
                                                 /*min_pow_checked=*/true, nullptr));
    }
}

void PlaceHeaders(NodeFixture& f, const std::vector<CBlock>& blocks)
{
    const std::vector<CBlockHeader> headers(blocks.begin(), blocks.end());
    BlockValidationState state;
    ASSERT_TRUE(f.Chainman().ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state));
}

void Drop(NodeFixture& f, const CBlock& block)
{
    LOCK(cs_main);
    f.Chainman().m_blockman.DropUnreadableBlockData(*f.Chainman().m_blockman.LookupBlockIndex(Hash(block)));
}

CNode* Ready(NodeFixture& f, const std::string& addr)
{
    CNode* node = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, addr);
    f.Handshake(*node, VersionFields{.services = FULL_SERVICES});
    // No ping is outstanding across the long jumps of mock time below.
    Impl(f).GetPeerRef(node->GetId())->m_ping_nonce_sent = 0;
    return node;
}

void Announce(NodeFixture& f, const CNode* node, const uint256& hash)
{
    LOCK(cs_main);
    Impl(f).UpdateBlockAvailability(node->GetId(), hash);
}

/** One send round of `node` at `now`, without a ping pending. */
void RoundAt(NodeFixture& f, CNode& node, std::chrono::seconds now)
{
    SetMockTime(now);
    Impl(f).GetPeerRef(node.GetId())->m_ping_nonce_sent = 0;
    f.Round(node);
}

bool Stalling(NodeFixture& f, const CNode* node)
{
    LOCK(cs_main);
    return Impl(f).State(node->GetId())->m_stalling_since != 0us;
}

/** The warnings' texts after the missing blocks' warnings are brought up to date at `now`. */
std::vector<std::string> WarningTextsAt(NodeFixture& f, node::MissingBlockWarnings& missing,
                                        const node::Warnings& warnings, std::chrono::seconds now)
{
    LOCK(cs_main);
    missing.Update(f.Chainman(), now);
    std::vector<std::string> texts;
    for (const bilingual_str& message : warnings.Messages()) texts.push_back(message.original);
    return texts;
}

/** An active chain of 10 blocks and a fork that leaves it above height 5 and reaches height 12,
 *  more work. */
struct ChainAndFork {
    ChainBuilder chain;
    ChainBuilder fork;
    std::vector<CBlock> blocks{chain.Grow(10)};
    std::vector<CBlock> fork_blocks;
    ChainAndFork()
    {
        fork.Grow(5);
        fork_blocks = fork.Grow(7, {.time_step = 700});
    }
};

class DroppedBlocks : public test::RegtestChildTest
{};

TEST_F(DroppedBlocks, AskedFromOnePeerAtATimeWithATimeOutOfTheirOwn)
{
    // Block 8 of the active chain lost its data. Peer C follows the fork and so no longer has
    // block 8 in its best chain.
    const ChainAndFork chains;
    const std::vector<CBlock>& blocks = chains.blocks;
    const std::vector<CBlock>& fork_blocks = chains.fork_blocks;
    const std::chrono::seconds t0{blocks.back().nTime + 60};
    SetMockTime(t0);
    NodeFixture f;
    Store(f, blocks);
    PlaceHeaders(f, fork_blocks);
    Drop(f, blocks[7]);
    const uint256 dropped = Hash(blocks[7]);

    CNode* a = Ready(f, "11.1.0.1:18444");
    CNode* c = Ready(f, "11.3.0.1:18444");
    Announce(f, a, Hash(blocks.back()));
    Announce(f, c, Hash(fork_blocks.back()));

    // The first peer's round asks for it; while that request stands no one else is asked.
    RoundAt(f, *a, t0);
    EXPECT_TRUE(Has(Asked(f, *a), dropped));
    RoundAt(f, *c, t0 + 1s);
    EXPECT_FALSE(Has(Asked(f, *c), dropped));

    // Ten seconds later A is passed over, kept and no staller; the fork's peer is asked.
    RoundAt(f, *a, t0 + 10s);
    EXPECT_FALSE(a->m_disconnect);
    EXPECT_FALSE(Stalling(f, a));
    RoundAt(f, *c, t0 + 10s);
    EXPECT_TRUE(Has(Asked(f, *c), dropped));

    // C answers "notfound": it may store the block soon, so it is asked again after 30 s; A,
    // which let its request go unanswered, waits out ten minutes.
    f.Deliver(*c, "notfound", InvPayload({CInv{WITNESS_BLOCK, dropped}}));
    EXPECT_FALSE(c->m_disconnect);
    RoundAt(f, *a, t0 + 10s + 29s);
    EXPECT_FALSE(Has(Asked(f, *a), dropped));
    RoundAt(f, *c, t0 + 10s + 29s);
    EXPECT_FALSE(Has(Asked(f, *c), dropped));
    RoundAt(f, *c, t0 + 10s + 30s);
    EXPECT_TRUE(Has(Asked(f, *c), dropped));
    f.Deliver(*c, "notfound", InvPayload({CInv{WITNESS_BLOCK, dropped}}));
    RoundAt(f, *a, t0 + 10s + 9min);
    EXPECT_FALSE(Has(Asked(f, *a), dropped));
    RoundAt(f, *a, t0 + 10s + 10min);
    EXPECT_TRUE(Has(Asked(f, *a), dropped));
    EXPECT_FALSE(a->m_disconnect || c->m_disconnect);

    // A block no peer has in flight is taken from the one asked, even below the tip.
    std::vector<unsigned char> payload;
    VectorWriter{payload, 0} << WithTxParams<CBlock>{TX_WITH_WITNESS, blocks[7]};
    f.Deliver(*a, "block", payload);
    Impl(f).WaitForReceivedBlocksForTest(a->GetId());
    LOCK(cs_main);
    EXPECT_TRUE(f.Chainman().m_blockman.LookupBlockIndex(dropped)->nStatus & BLOCK_HAVE_DATA);
    EXPECT_TRUE(f.Chainman().m_blockman.m_dropped_data.empty());
}

TEST_F(DroppedBlocks, ABlockDroppedAboveTheTipIsAskedFromAPeerAlreadySyncedPastIt)
{
    // The peer's chain holds block 8, and the node had downloaded past it from the peer before
    // the block's data was found damaged while it was connected (as a reconsideration does).
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(10);
    const std::chrono::seconds t0{blocks.back().nTime + 60};
    SetMockTime(t0);
    NodeFixture f;
    Store(f, blocks);
    CNode* a = Ready(f, "11.1.0.1:18444");
    Announce(f, a, Hash(blocks.back()));
    RoundAt(f, *a, t0);
    EXPECT_TRUE(Asked(f, *a).empty());
    Chainstate& chainstate = f.Chainman().ActiveChainstate();
    CBlockIndex* const entry = WITH_LOCK(cs_main, return f.Chainman().m_blockman.LookupBlockIndex(Hash(blocks[7])));
    BlockValidationState state;
    ASSERT_TRUE(chainstate.InvalidateBlock(state, entry));
    Drop(f, blocks[7]);
    chainstate.ReconsiderBlock(state, entry);
    ASSERT_TRUE(state.IsValid());
    ASSERT_EQ(WITH_LOCK(cs_main, return f.Chainman().ActiveChain().Height()), 7);

    RoundAt(f, *a, t0 + 1s);
    EXPECT_TRUE(Has(Asked(f, *a), Hash(blocks[7])));
    std::vector<unsigned char> payload;
    VectorWriter{payload, 0} << WithTxParams<CBlock>{TX_WITH_WITNESS, blocks[7]};
    f.Deliver(*a, "block", payload);
    Impl(f).WaitForReceivedBlocksForTest(a->GetId());
    EXPECT_EQ(WITH_LOCK(cs_main, return f.Chainman().ActiveChain().Tip()->GetBlockHash()), Hash(blocks.back()));
    EXPECT_FALSE(a->m_disconnect);
}

TEST_F(DroppedBlocks, NotFoundEndsAnInFlightRequestAndTheSamePeerIsAskedAgainLater)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(5);
    const std::chrono::seconds t0{blocks.back().nTime + 60};
    SetMockTime(t0);
    NodeFixture f;
    Store(f, {blocks.begin(), blocks.begin() + 2});
    PlaceHeaders(f, blocks);
    CNode* a = Ready(f, "11.1.0.1:18444");
    CNode* b = Ready(f, "11.2.0.1:18444");
    Announce(f, a, Hash(blocks.back()));
    Announce(f, b, Hash(blocks.back()));

    RoundAt(f, *a, t0);
    const std::vector<uint256> first = Asked(f, *a);
    ASSERT_TRUE(Has(first, Hash(blocks[2])));
    f.Deliver(*a, "notfound", InvPayload({CInv{WITNESS_BLOCK, Hash(blocks[2])}}));
    EXPECT_FALSE(a->m_disconnect);
    EXPECT_FALSE(WITH_LOCK(cs_main, return Impl(f).IsBlockRequested(Hash(blocks[2]))));
    // The other blocks stay in flight from A.
    EXPECT_TRUE(WITH_LOCK(cs_main, return Impl(f).IsBlockRequested(Hash(blocks[3]))));

    // B is asked at once; A, once B's request is over, only 30 s after its "notfound".
    RoundAt(f, *b, t0 + 1s);
    EXPECT_TRUE(Has(Asked(f, *b), Hash(blocks[2])));
    f.Deliver(*b, "notfound", InvPayload({CInv{WITNESS_BLOCK, Hash(blocks[2])}}));
    RoundAt(f, *a, t0 + 29s);
    EXPECT_FALSE(Has(Asked(f, *a), Hash(blocks[2])));
    RoundAt(f, *a, t0 + 30s);
    EXPECT_TRUE(Has(Asked(f, *a), Hash(blocks[2])));

    // A "notfound" for a block the peer was not asked for changes nothing.
    f.Deliver(*b, "notfound", InvPayload({CInv{WITNESS_BLOCK, Hash(blocks[2])}}));
    EXPECT_TRUE(WITH_LOCK(cs_main, return Impl(f).IsBlockRequested(Hash(blocks[2]))));
    EXPECT_FALSE(a->m_disconnect || b->m_disconnect);
}

TEST_F(DroppedBlocks, ADroppedBlockIsServedAsNotFound)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(5);
    SetMockTime(std::chrono::seconds{blocks.back().nTime + 60});
    NodeFixture f;
    Store(f, blocks);
    Drop(f, blocks[2]);
    CNode* peer = f.AddPeer(ConnectionType::INBOUND, "11.1.0.1:5000");
    f.Handshake(*peer, VersionFields{.services = FULL_SERVICES});
    const CInv inv{WITNESS_BLOCK, Hash(blocks[2])};
    f.Deliver(*peer, "getdata", InvPayload({inv}));
    const auto answers = PayloadsOf(f.Sent(*peer), "notfound");
    ASSERT_EQ(answers.size(), 1u);
    std::vector<CInv> invs;
    SpanReader{std::as_bytes(std::span{answers[0]})} >> invs;
    EXPECT_EQ(invs, std::vector<CInv>{inv});
    EXPECT_FALSE(peer->m_disconnect);
}

// A stored block whose transactions no longer match its header (one bit of its last byte changed
// on disk: the record reads and hashes right) is never served, whatever form is asked for: the
// peer is told it is missing, stays connected, and the record is dropped to be fetched again.
TEST_F(DroppedBlocks, ADamagedStoredBlockIsServedAsNotFoundAndDropped)
{
    ChainBuilder chain;
    // The tip is served from memory: the rows damage the blocks below it, one each.
    const std::vector<CBlock> blocks = chain.Grow(6);
    SetMockTime(std::chrono::seconds{blocks.back().nTime + 60});
    NodeFixture f;
    Store(f, blocks);
    struct Case {
        const char* name;
        const char* message;
        uint32_t inv_type;
    };
    const Case cases[] = {
        {"witness block, sent from the stored bytes", "getdata", WITNESS_BLOCK},
        {"block without witness", "getdata", INV_BLOCK},
        {"filtered block", "getdata", INV_FILTERED_BLOCK},
        {"compact block", "getdata", INV_CMPCT_BLOCK},
        {"transactions of a compact block", "getblocktxn", WITNESS_BLOCK},
    };
    node::BlockManager& blockman = f.Chainman().m_blockman;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const CBlock& damaged = blocks[i];
        CBlockIndex* entry = WITH_LOCK(cs_main, return blockman.LookupBlockIndex(Hash(damaged)));
        test::FlipStoredBlockBit(blockman, *entry, damaged);
        CNode* peer = f.AddPeer(ConnectionType::INBOUND, "11.1.0." + std::to_string(i + 1) + ":5000");
        f.Handshake(*peer, VersionFields{.services = FULL_SERVICES});
        if (std::string{c.message} == "getdata") {
            f.Deliver(*peer, "getdata", InvPayload({CInv{c.inv_type, Hash(damaged)}}));
        } else {
            std::vector<unsigned char> request;
            VectorWriter{request, 0} << BlockTxnRequest{Hash(damaged), {0}};
            f.Deliver(*peer, "getblocktxn", request);
        }
        const std::vector<test::Message> sent = f.Sent(*peer);
        const auto answers = PayloadsOf(sent, "notfound");
        ASSERT_EQ(answers.size(), 1u);
        std::vector<CInv> invs;
        SpanReader{std::as_bytes(std::span{answers[0]})} >> invs;
        EXPECT_EQ(invs, (std::vector<CInv>{CInv{c.inv_type, Hash(damaged)}}));
        for (const char* type : {"block", "cmpctblock", "blocktxn", "merkleblock", "tx"}) {
            EXPECT_TRUE(PayloadsOf(sent, type).empty()) << type;
        }
        EXPECT_FALSE(peer->m_disconnect);
        LOCK(cs_main);
        EXPECT_FALSE(entry->nStatus & BLOCK_HAVE_DATA);
        EXPECT_TRUE(blockman.m_dropped_data.contains(entry));
    }
}

TEST_F(DroppedBlocks, EachMissingBlockHasAWarningUntilItIsStoredAgain)
{
    const ChainAndFork chains;
    const std::vector<CBlock>& blocks = chains.blocks;
    const std::vector<CBlock>& fork_blocks = chains.fork_blocks;
    NodeFixture f;
    Store(f, blocks);
    Drop(f, blocks[7]);
    Drop(f, blocks[9]);
    node::Warnings warnings;
    node::MissingBlockWarnings missing{warnings};
    const auto update = [&](std::chrono::seconds now) { return WarningTextsAt(f, missing, warnings, now); };
    const auto line = [](const CBlock& block, int height, const std::string& tail) {
        return "Block " + Hash(block).ToString() + " at height " + std::to_string(height) +
               " of the active chain has no readable data; waiting for a peer to send it again" + tail;
    };
    const std::chrono::seconds t0{1'000'000};
    // No better chain waits: a peer usually sends the block back within two minutes.
    EXPECT_TRUE(update(t0).empty());
    EXPECT_TRUE(update(t0 + 119s).empty());
    EXPECT_EQ(update(t0 + 120s), (std::vector<std::string>{line(blocks[7], 8, ""), line(blocks[9], 10, "")}));
    // Ten minutes without it: the rebuild without it is named.
    const std::string rebuild = ". Restart with -reindex-chainstate to rebuild without it";
    EXPECT_EQ(update(t0 + 600s), (std::vector<std::string>{line(blocks[7], 8, rebuild), line(blocks[9], 10, rebuild)}));

    // A better chain that forks below them waits for both, and says so at once.
    PlaceHeaders(f, fork_blocks);
    const std::string waits = "; a chain with more work waits for it";
    EXPECT_EQ(update(t0 + 601s),
              (std::vector<std::string>{line(blocks[7], 8, waits + rebuild), line(blocks[9], 10, waits + rebuild)}));

    // Stored again, a block's warning goes.
    Store(f, {blocks[9]});
    EXPECT_EQ(update(t0 + 602s), (std::vector<std::string>{line(blocks[7], 8, waits + rebuild)}));
}

TEST_F(DroppedBlocks, TheGenesisBlockDroppedIsTakenFromThePeerAskedOnce)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(5);
    const std::chrono::seconds t0{blocks.back().nTime + 60};
    SetMockTime(t0);
    NodeFixture f;
    Store(f, blocks);
    const CBlock& genesis = f.Chainman().GetParams().GenesisBlock();
    Drop(f, genesis);
    CNode* a = Ready(f, "11.1.0.1:18444");
    Announce(f, a, Hash(blocks.back()));
    RoundAt(f, *a, t0);
    ASSERT_TRUE(Has(Asked(f, *a), Hash(genesis)));

    // It has no parent to show its work: its identity is its check.
    std::vector<unsigned char> payload;
    VectorWriter{payload, 0} << WithTxParams<CBlock>{TX_WITH_WITNESS, genesis};
    f.Deliver(*a, "block", payload);
    Impl(f).WaitForReceivedBlocksForTest(a->GetId());
    {
        LOCK(cs_main);
        EXPECT_TRUE(f.Chainman().m_blockman.LookupBlockIndex(Hash(genesis))->nStatus & BLOCK_HAVE_DATA);
        EXPECT_TRUE(f.Chainman().m_blockman.m_dropped_data.empty());
    }
    RoundAt(f, *a, t0 + 1s);
    EXPECT_FALSE(Has(Asked(f, *a), Hash(genesis)));
    EXPECT_FALSE(a->m_disconnect);
}

TEST_F(DroppedBlocks, ManyMissingBlocksHaveOneWarningPerRunOfHeights)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(40);
    NodeFixture f;
    Store(f, blocks);
    // A file cut short: every block from height 16 up; and one more on its own, at height 5.
    for (size_t i = 15; i < blocks.size(); ++i) Drop(f, blocks[i]);
    Drop(f, blocks[4]);
    node::Warnings warnings;
    node::MissingBlockWarnings missing{warnings};
    const auto update = [&](std::chrono::seconds now) { return WarningTextsAt(f, missing, warnings, now); };
    const std::chrono::seconds t0{1'000'000};
    EXPECT_TRUE(update(t0).empty());
    const std::string single =
        "Block " + Hash(blocks[4]).ToString() +
        " at height 5 of the active chain has no readable data; waiting for a peer to send it again";
    const std::string run =
        "Blocks 16\u201340 of the active chain (25) have no readable data; waiting for peers to send "
        "them again";
    EXPECT_EQ(update(t0 + 120s), (std::vector<std::string>{single, run}));
    const std::string rebuild = ". Restart with -reindex-chainstate to rebuild without ";
    EXPECT_EQ(update(t0 + 600s), (std::vector<std::string>{single + rebuild + "it", run + rebuild + "them"}));

    // Stored again one by one, the run shrinks from its low end, and the run's warning, named by
    // its lowest block, goes with that block; down to three blocks, each has its own again.
    Store(f, {blocks[15]});
    EXPECT_EQ(update(t0 + 601s),
              (std::vector<std::string>{single + rebuild + "it", "Blocks 17\u201340 of the active chain (24) have no "
                                                                 "readable data; waiting for peers to send them again" +
                                                                     rebuild + "them"}));
    Store(f, {blocks.begin() + 16, blocks.begin() + 38});
    const std::vector<std::string> each = update(t0 + 602s);
    ASSERT_EQ(each.size(), 3u);
    EXPECT_EQ(each[0], single + rebuild + "it");
    EXPECT_NE(each[1].find("Block " + Hash(blocks[38]).ToString() + " at height 39 "), std::string::npos);
    EXPECT_NE(each[2].find("Block " + Hash(blocks[39]).ToString() + " at height 40 "), std::string::npos);
}

} // namespace dropped
} // namespace
