// Header synchronisation through the peer manager: the checks of a "headers" batch and their
// misbehaviour reasons, unconnecting batches by kind of peer, acceptance and the follow-up
// requests, low-work pre-synchronisation with its redownload, the proof-of-work budget of replayed
// batches, serving "getheaders", the initial sync peer and its deadline, and two nodes syncing
// headers over loopback.

#include <net_processing.h>
#include <net_processing_impl.h>

#include <consensus/work/work_kind.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/pow.h>
#include <netbase.h>
#include <test/util/chain_builder.h>
#include <test/util/child_log.h>
#include <test/util/header_chain.h>
#include <test/util/net.h>
#include <test/util/node_fixture.h>
#include <test/util/regtest_child_test.h>
#include <test/util/wait.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {
using namespace std::chrono_literals;
using test::Message;
using test::NodeFixture;
using test::PayloadsOf;
using test::Slice;
using test::VersionFields;

// Reaches the manager's internals, such as HeadersPowChecked, GetPeerRef, State and
// MaybeRequestHeaders. The cast is unchecked, so it relies on the fixture's peer manager really
// being a PeerManagerImpl.
PeerManagerImpl& Impl(NodeFixture& f) { return static_cast<PeerManagerImpl&>(f.Peerman()); }

const Consensus::Params& Consensus() { return Params().GetConsensus(); }

// Searches by block identity and returns null for a header that is not in the block index; the
// tests use that null to prove that nothing was stored. The lock ends with the call, so the result
// serves here for null checks and not for reading the entry's fields.
const CBlockIndex* Lookup(NodeFixture& f, const CBlockHeader& h)
{
    LOCK(cs_main);
    return f.Chainman().m_blockman.LookupBlockIndex(GetBlockIdentity(h));
}

// Genesis alone gives 0, so -1 is kept apart for a node that has no best header at all.
int BestHeaderHeight(NodeFixture& f)
{
    LOCK(cs_main);
    return f.Chainman().m_best_header ? f.Chainman().m_best_header->nHeight : -1;
}

// The entry belongs to the fixture's own block index. The pointer must not be used after that
// fixture is gone, and another fixture has a different entry for the same block.
const CBlockIndex* Genesis(NodeFixture& f)
{
    LOCK(cs_main);
    return f.Chainman().ActiveChain().Genesis();
}

// Reads the locator from the front of the payload and leaves the stop hash behind it unread.
// Callers take vHave.front(), the hash the request starts from, so they need a locator with at
// least one entry.
CBlockLocator ReadLocator(const std::vector<unsigned char>& getheaders)
{
    CBlockLocator locator;
    SpanReader{std::as_bytes(std::span{getheaders})} >> locator;
    return locator;
}

std::vector<CBlockHeader> ReadHeaders(const std::vector<unsigned char>& payload)
{
    SpanReader r{std::as_bytes(std::span{payload})};
    // In the message a count comes first, and a transaction count follows every header. That
    // second count must be read and dropped, or the next header would be read from the wrong
    // offset.
    std::vector<CBlockHeader> headers(ReadCompactSize(r));
    for (CBlockHeader& h : headers) {
        r >> h;
        ReadCompactSize(r);
    }
    return headers;
}

// Leaving out the stop hash sends a null one, which asks for headers up to the limit or the end of
// the chain. An empty hash list together with a stop hash asks for that single header.
std::vector<unsigned char> GetHeadersPayload(const std::vector<uint256>& hashes, const uint256& stop = {})
{
    std::vector<unsigned char> out;
    VectorWriter{out, 0} << CBlockLocator{std::vector<uint256>{hashes}} << stop;
    return out;
}

/** Makes the proof of work of `h` fail. */
void BreakPow(CBlockHeader& h)
{
    // The nonce has to move at least once because the header arrives with a valid proof; one step
    // may land on another valid nonce, hence the loop. The header's identity may change too, so
    // the tests break the last header of a batch, which has no successor to disconnect.
    do ++h.nNonce;
    while (CheckProofOfWork(h, Consensus()));
}

/** Mock time far enough after the genesis block for a chain of `n` headers to be in the past. */
void MockAfter(const CBlockIndex& genesis, size_t n)
{
    // Allows 720 seconds per header and one interval to spare: for n = 10 the clock stands 11 *
    // 720 = 7920 seconds after genesis.
    SetMockTime(std::chrono::seconds{genesis.nTime + (n + 1) * 720});
}

class HeadersTest : public test::RegtestChildTest {};

TEST_F(HeadersTest, BadBatchesAreMisbehaviourAndStoreNothing)
{
    // Checks inside the child are gathered in `check`, whose ok value becomes the child's result.
    // The parent then tests that result and searches the log the child wrote, which is how the
    // exact misbehaviour reasons are verified.
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        test::ChildChecks check;
        NodeFixture f;
        const CBlockIndex& genesis = *Genesis(f);
        MockAfter(genesis, 10);
        const std::vector<CBlockHeader> good = test::MineHeaders(genesis, 3, Consensus());
        struct Case {
            std::string reason;
            std::function<std::vector<unsigned char>()> payload;
        };
        // Returns a maker of payloads, each built from a fresh copy of the good headers so that no
        // case affects the next. `spoil` is captured by value because the returned closure
        // outlives the argument. With the third header spoiled the first two remain sound, so
        // finding the first one absent later shows that the batch is refused as a whole.
        const auto third = [&](const std::function<void(CBlockHeader&)>& spoil) {
            return [&good, spoil] {
                std::vector<CBlockHeader> h = good;
                spoil(h[2]);
                return test::HeadersPayload(h);
            };
        };
        // The order of the cases is fixed by the log lines expected at the end: a new peer is
        // added per case, and ids count up from 0, so the case at index 4 must be the one reported
        // for peer=4.
        const Case cases[]{
            {"headers message size = 2001",
             [] {
                 // Just the count is sent, one above the accepted 2000, with no headers after it.
                 // The size must therefore be refused before any header is read, as reading would
                 // run out of data and give another outcome.
                 std::vector<unsigned char> out;
                 VectorWriter w{out, 0};
                 WriteCompactSize(w, 2001);
                 return out;
             }},
            {"bad-header-version", third([](CBlockHeader& h) { h.header_v2 = false; })},
            // A reserved version bit at a height the unlock height cannot cover.
            {"bad-work-kind", third([](CBlockHeader& h) {
                 h.nVersion |= 0x400;
                 h.height = -1;
             })},
            // sha256d headers leave every extension field zero.
            {"bad-work-tail", third([](CBlockHeader& h) {
                 SetWorkKind(h, Consensus::WORK_KIND_SHA256D);
                 h.nonce2 = 1;
             })},
            {"bad-diffbits", third([](CBlockHeader& h) { h.nBits = 0; })},
            {"non-continuous headers sequence", [&] {
                 std::vector<CBlockHeader> h = good;
                 // Headers of heights 1, 3, 2 result: the one now in the middle does not name its
                 // neighbour as parent, though each header by itself is unchanged.
                 std::swap(h[1], h[2]);
                 return test::HeadersPayload(h);
             }},
            // Usable bits, but not the ones the chain asks for after the known parent.
            {"bad-diffbits", third([](CBlockHeader& h) { --h.nBits; })},
            {"header with invalid proof of work", third(BreakPow)},
        };
        int n{0};
        for (const Case& c : cases) {
            CNode* peer = f.AddPeer(ConnectionType::INBOUND, "11.1.0." + std::to_string(++n) + ":5000");
            f.Handshake(*peer);
            f.Deliver(*peer, "headers", c.payload());
            CNodeStateStats stats;
            f.Peerman().GetNodeStateStats(peer->GetId(), stats);
            const std::string what = c.reason + " (peer=" + std::to_string(peer->GetId()) + ")";
            check(stats.m_misbehavior_score == 100, what + ": misbehaving");
            // Looks for the first header, which is sound in the cases that carry headers, and
            // expects the best header still at genesis, height 0.
            check(Lookup(f, good[0]) == nullptr && BestHeaderHeight(f) == 0, what + ": nothing stored");
            // Delivering the message sets the score; the disconnect flag is checked after a
            // further round for the peer.
            f.Round(*peer);
            check(peer->m_disconnect, what + ": disconnected in the next round");
        }
        // No proof-of-work hash was computed before the cheap checks had passed.
        check(Impl(f).HeadersPowChecked() == 3, "one batch reached the proof-of-work check");
        // The same headers, sound, are stored.
        CNode* peer = f.AddPeer(ConnectionType::INBOUND, "11.2.0.1:5000");
        f.Handshake(*peer);
        f.Deliver(*peer, "headers", test::HeadersPayload(good));
        check(BestHeaderHeight(f) == 3, "the sound batch is stored");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // Each expected line ends in a newline, so extra text after the reason would make the search
    // fail.
    for (const char* line : {"Misbehaving: peer=0: headers message size = 2001\n", "Misbehaving: peer=1: bad-header-version\n",
                             "Misbehaving: peer=2: bad-work-kind\n", "Misbehaving: peer=3: bad-work-tail\n",
                             "Misbehaving: peer=4: bad-diffbits\n", "Misbehaving: peer=5: non-continuous headers sequence\n",
                             "Misbehaving: peer=6: bad-diffbits\n",
                             "Misbehaving: peer=7: header with invalid proof of work\n"}) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

TEST_F(HeadersTest, UnconnectingBatchesAskForHeadersAndDropOnlyAutomaticOutboundPeers)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        test::ChildChecks check;
        NodeFixture f;
        const CBlockIndex& genesis = *Genesis(f);
        MockAfter(genesis, 10);
        std::vector<CBlockHeader> chain = test::MineHeaders(genesis, 5, Consensus());
        // Unconnecting and with a broken proof of work: neither is looked at before we know where
        // the batch belongs.
        BreakPow(chain.back());
        // Takes the headers of heights 2 to 5. Their parent at height 1 is never delivered, so the
        // batch is continuous in itself but has no known place in the chain.
        const std::vector<CBlockHeader> orphan = Slice(chain, 1, 4);
        struct Case {
            std::string name;
            ConnectionType type;
            NetPermissionFlags permissions;
            bool disconnected;
        };
        const Case cases[]{
            {"inbound", ConnectionType::INBOUND, NetPermissionFlags::NONE, false},
            {"manual", ConnectionType::MANUAL, NetPermissionFlags::NONE, false},
            {"outbound", ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::NONE, true},
            {"block-relay-only", ConnectionType::BLOCK_RELAY_ONLY, NetPermissionFlags::NONE, true},
            {"addr-fetch", ConnectionType::ADDR_FETCH, NetPermissionFlags::NONE, true},
            {"noban outbound", ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::NO_BAN, false},
        };
        int n{0};
        for (const Case& c : cases) {
            CNode* peer = f.AddPeer(c.type, "11.1.0." + std::to_string(++n) + ":18444", c.permissions);
            f.Handshake(*peer);
            f.Deliver(*peer, "headers", test::HeadersPayload(orphan));
            const auto requests = PayloadsOf(f.Sent(*peer), "getheaders");
            // The size is tested first, as requests[0] exists only if a request was sent. Nothing
            // is stored from any of these batches, so the locator starts at genesis for all six
            // peers.
            check(requests.size() == 1 && ReadLocator(requests[0]).vHave.front() == genesis.GetBlockHash(),
                  c.name + ": asked from our best header");
            // Here the flag is already set when the delivery returns, with no extra round, unlike
            // the disconnect that follows misbehaviour.
            check(peer->m_disconnect == c.disconnected, c.name + ": disconnected");
            CNodeStateStats stats;
            f.Peerman().GetNodeStateStats(peer->GetId(), stats);
            check(stats.m_misbehavior_score == 0, c.name + ": not misbehaving");
        }
        check(Impl(f).HeadersPowChecked() == 0, "no proof of work computed");
        check(Lookup(f, chain[1]) == nullptr, "nothing stored");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(test::Contains(outcome.log, "sending getheaders (0) to end (peer=0)\n")) << outcome.log;
}

TEST_F(HeadersTest, HeadersThatValidationRefusesKeepThoseBeforeThem)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        test::ChildChecks check;
        NodeFixture f;
        const CBlockIndex& genesis = *Genesis(f);
        MockAfter(genesis, 10);
        // Taken after MockAfter, so this is the mock time, 7920 seconds past genesis, and the
        // \"too new\" case below lies three hours beyond the node's clock.
        const uint32_t now = static_cast<uint32_t>(GetTimeSeconds());
        /** Three headers whose second has the time `time`, mined again with its successor. */
        const auto with_second_time = [&](uint32_t time) {
            std::vector<CBlockHeader> h = test::MineHeaders(genesis, 3, Consensus());
            // Changing the time spoils the proof of this header, so it is mined again before its
            // identity is taken. The order matters: the third header commits to that final
            // identity and then needs a new proof itself. The batch ends up continuous and with
            // valid work, which leaves the time as the one reason to refuse it.
            h[1].nTime = time;
            while (!CheckProofOfWork(h[1], Consensus())) ++h[1].nNonce;
            h[2].hashPrevBlock = GetBlockIdentity(h[1]);
            while (!CheckProofOfWork(h[2], Consensus())) ++h[2].nNonce;
            return h;
        };
        struct Case {
            std::string name;
            ConnectionType type;
            uint32_t second_time;
            bool disconnected;
        };
        // Below the median time past of its chain is an invalid header; far in the future only
        // not yet valid, which is no fault of the sender.
        const Case cases[]{
            {"too old, outbound", ConnectionType::OUTBOUND_FULL_RELAY, genesis.nTime - 1, true},
            {"too old, inbound", ConnectionType::INBOUND, genesis.nTime - 1, false},
            {"too new, outbound", ConnectionType::OUTBOUND_FULL_RELAY, now + 3 * 3600, false},
        };
        int n{0};
        for (const Case& c : cases) {
            const std::vector<CBlockHeader> headers = with_second_time(c.second_time);
            CNode* peer = f.AddPeer(c.type, "11.1.0." + std::to_string(++n) + ":18444");
            f.Handshake(*peer);
            f.Deliver(*peer, "headers", test::HeadersPayload(headers));
            // Headers are accepted one after another, so the sound first one stays although its
            // successor is refused.
            check(Lookup(f, headers[0]) != nullptr && Lookup(f, headers[1]) == nullptr, c.name + ": first kept");
            check(peer->m_disconnect == c.disconnected, c.name + ": disconnected");
            CNodeStateStats stats;
            f.Peerman().GetNodeStateStats(peer->GetId(), stats);
            // The log speaks of a DoS score of 100 for the two old headers, yet the peer's
            // misbehaviour score must stay 0: an outbound sender is merely disconnected and an
            // inbound one tolerated.
            check(stats.m_misbehavior_score == 0, c.name + ": not discouraged");
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {"peer=0 got DoS score 100 on invalid block header; simply disconnecting\n",
                             "peer=1 got DoS score 100 on invalid block header; tolerating\n",
                             "peer=2: invalid header received\n"}) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

TEST_F(HeadersTest, AcceptedBatchesAndTheRequestsThatFollow)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        test::ChildChecks check;
        NodeFixture f;
        g_message_thread.AssertRole(f.Peerman());
        const CBlockIndex& genesis = *Genesis(f);
        MockAfter(genesis, 2000);
        // The clock stays here while the batches below are delivered, so the last request before
        // the waiting tests is dated t0 and the 120 seconds count from it.
        const auto t0 = std::chrono::seconds{GetTimeSeconds()};
        // 2000 headers fill a message, which tells the node that the peer may have more; that is
        // why a further request must follow.
        const std::vector<CBlockHeader> chain = test::MineHeaders(genesis, 2000, Consensus());
        CNode* node = f.AddPeer(ConnectionType::INBOUND, "11.1.0.1:5000");
        f.Handshake(*node);
        const PeerRef peer = Impl(f).GetPeerRef(node->GetId());

        // A full batch is stored and asked on from its last header.
        f.Deliver(*node, "headers", test::HeadersPayload(chain));
        check(BestHeaderHeight(f) == 2000, "stored");
        auto requests = PayloadsOf(f.Sent(*node), "getheaders");
        check(requests.size() == 1 && ReadLocator(requests[0]).vHave.front() == GetBlockIdentity(chain.back()),
              "more headers asked for from the last one");
        {
            LOCK(cs_main);
            const NodeSyncState* state = Impl(f).State(node->GetId());
            check(state->m_best_known_block && state->m_best_known_block->nHeight == 2000, "peer's best block");
        }
        // Replays of stored headers cost no proof of work.
        for (int i = 0; i < 9; ++i) f.Deliver(*node, "headers", test::HeadersPayload(chain));
        check(Impl(f).HeadersPowChecked() == 2000, "stored headers are not checked again");

        // One request per 120 s, and an empty answer ends the wait.
        const CBlockLocator locator{std::vector<uint256>{genesis.GetBlockHash()}};
        // The limit is exclusive: exactly 120 seconds after the last request is still too early,
        // and 121 seconds is enough.
        SetMockTime(t0 + 120s);
        check(!Impl(f).MaybeRequestHeaders(*node, locator, *peer), "not again within 120 s");
        SetMockTime(t0 + 121s);
        check(Impl(f).MaybeRequestHeaders(*node, locator, *peer), "after 120 s");
        // The successful call just above has itself started a new wait, so a second call at the
        // same time is refused.
        check(!Impl(f).MaybeRequestHeaders(*node, locator, *peer), "outstanding again");
        f.Deliver(*node, "headers", test::HeadersPayload({}));
        check(Impl(f).MaybeRequestHeaders(*node, locator, *peer), "an empty answer clears the wait");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(test::Contains(outcome.log, "more getheaders (2000) to end to peer=0 (startheight:0)\n")) << outcome.log;
}

TEST_F(HeadersTest, LowWorkChainIsPresynchronisedThenRedownloadedAndReleased)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        test::ChildChecks check;
        const CBlockIndex* genesis_entry;
        std::vector<CBlockHeader> chain;
        std::optional<arith_uint256> min_work;
        {
            // The minimum chain work must be known when a node is built, but the chain it is
            // computed from needs a genesis entry. This short-lived node supplies one. The headers
            // and the work are copied out as values; genesis_entry points into this node and must
            // not be used past the block.
            NodeFixture probe;
            genesis_entry = Genesis(probe);
            chain = test::MineHeaders(*genesis_entry, 12'000, Consensus());
            // The threshold lies at height 10,500, inside the sixth message of 2000 headers
            // (heights 10,001 to 12,000). Five messages therefore stay below it and the sixth
            // crosses it.
            min_work = genesis_entry->nChainWork + SumHeadersWork(Slice(chain, 0, 10'500), Consensus());
            MockAfter(*genesis_entry, 12'000);
        }
        test::NodeFixtureOptions options;
        options.minimum_chain_work = min_work;
        NodeFixture f{options};
        const CBlockIndex& genesis = *Genesis(f);

        // A short low-work batch is dropped; a noban peer's is stored without the test.
        CNode* shorter = f.AddPeer(ConnectionType::INBOUND, "11.1.0.1:5000");
        f.Handshake(*shorter);
        // One header short of a full message means that the peer has nothing more to offer, so its
        // chain is judged as it stands and pre-synchronisation does not begin. With 2000 headers
        // it would, as the third peer shows.
        f.Deliver(*shorter, "headers", test::HeadersPayload(Slice(chain, 0, 1999)));
        check(Lookup(f, chain[0]) == nullptr, "short low-work batch dropped");
        // The salt makes these headers differ from those of `chain`, so storing them does not
        // store chain[0]. They also set two numbers used below: the best header stays at height 10
        // until the redownload releases something, and their 10 proofs are added to the total.
        const std::vector<CBlockHeader> side = test::MineHeaders(genesis, 10, Consensus(), 0, /*salt=*/1);
        CNode* noban = f.AddPeer(ConnectionType::INBOUND, "11.1.0.2:5000", NetPermissionFlags::NO_BAN);
        f.Handshake(*noban);
        f.Deliver(*noban, "headers", test::HeadersPayload(side));
        check(Lookup(f, side.back()) != nullptr, "noban peer's low-work batch stored");

        CNode* node = f.AddPeer(ConnectionType::INBOUND, "11.1.0.3:5000");
        f.Handshake(*node);
        // Gives a null hash when there is no request or more than one. Sent must hand over only
        // what was queued since its last call, so this is called after every delivery to keep the
        // count at one.
        const auto next_request = [&] {
            const auto requests = PayloadsOf(f.Sent(*node), "getheaders");
            return requests.size() == 1 ? ReadLocator(requests[0]).vHave.front() : uint256{};
        };
        for (size_t m = 0; m < 6; ++m) {
            f.Deliver(*node, "headers", test::HeadersPayload(Slice(chain, m * 2000, 2000)));
            CNodeStateStats stats;
            f.Peerman().GetNodeStateStats(node->GetId(), stats);
            // chain[i] has height i + 1, so the last header of message m is chain[m * 2000 +
            // 1999]; for m = 0 that is height 2000. The sixth message reaches the required work,
            // and the next request starts from genesis again to fetch the same headers a second
            // time.
            const uint256 expected = m < 5 ? GetBlockIdentity(chain[m * 2000 + 1999]) : genesis.GetBlockHash();
            check(next_request() == expected, "presync request " + std::to_string(m));
            if (m < 5) check(stats.presync_height == int64_t(2000 * (m + 1)), "presync height");
        }
        check(Lookup(f, chain[0]) == nullptr, "presync stores nothing");
        for (size_t m = 0; m < 6; ++m) {
            f.Deliver(*node, "headers", test::HeadersPayload(Slice(chain, m * 2000, 2000)));
            // After four messages 8000 headers have come back and none is released, so the side
            // chain's height 10 remains. After the fifth, 10,000 have come and 8609 of them are
            // still held back, which leaves 10,000 - 8609 = 1391 stored. The sixth reaches the
            // minimum work again, and the rest is released up to 12,000.
            const int expected_height = m < 4 ? 10 : m == 4 ? 10'000 - 8609 : 12'000;
            check(BestHeaderHeight(f) == expected_height, "redownload message " + std::to_string(m) + ": best header " +
                                                              std::to_string(BestHeaderHeight(f)));
            const uint256 request = next_request();
            if (m < 5) check(request == GetBlockIdentity(chain[m * 2000 + 1999]), "redownload asks on");
        }
        check(Lookup(f, chain.back()) != nullptr, "the whole chain is stored");
        // The redownload found every header in the set of passed headers.
        check(Impl(f).HeadersPowChecked() == 12'000 + side.size(), "one proof-of-work pass for both downloads");
        CNodeStateStats stats;
        f.Peerman().GetNodeStateStats(node->GetId(), stats);
        // A height of -1 stands for a peer with no low-work synchronisation in progress.
        check(stats.presync_height == -1 && stats.m_misbehavior_score == 0, "sync state gone, peer in good standing");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {"Ignoring low-work chain (height=1999) from peer=0\n",
                             "Initial headers sync transition with peer=2: reached sufficient work at height=12000",
                             "Initial headers sync complete with peer=2: releasing all at height=12000"}) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

TEST_F(HeadersTest, PresyncReleaseStoresWhatADirectDeliveryStores)
{
    // The headers a pre-synchronisation releases come with their identities; the entries they
    // make must be those a noban peer's direct delivery of the same messages makes.
    NodeFixture probe;
    const CBlockIndex& probe_genesis = *Genesis(probe);
    const std::vector<CBlockHeader> chain = test::MineHeaders(probe_genesis, 4000, Consensus());
    test::NodeFixtureOptions options;
    // The threshold at height 3000 falls in the second message. The first pass therefore needs
    // both messages to show enough work, and the second pass brings the same two again before the
    // headers are stored.
    options.minimum_chain_work = probe_genesis.nChainWork + SumHeadersWork(Slice(chain, 0, 3000), Consensus());
    MockAfter(probe_genesis, 4000);
    // Both nodes get the same minimum work. They differ in the permission of the delivering peer,
    // which sends one of them through pre-synchronisation and lets the other store the messages
    // directly.
    NodeFixture presync{options};
    NodeFixture direct{options};
    CNode* slow = presync.AddPeer(ConnectionType::INBOUND, "11.1.0.1:5000");
    presync.Handshake(*slow);
    CNode* noban = direct.AddPeer(ConnectionType::INBOUND, "11.1.0.2:5000", NetPermissionFlags::NO_BAN);
    direct.Handshake(*noban);

    // Presync, then the redownload, which releases everything once it reaches the work.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t m = 0; m < 2; ++m)
            presync.Deliver(*slow, "headers", test::HeadersPayload(Slice(chain, m * 2000, 2000)));
    }
    for (size_t m = 0; m < 2; ++m)
        direct.Deliver(*noban, "headers", test::HeadersPayload(Slice(chain, m * 2000, 2000)));
    ASSERT_EQ(BestHeaderHeight(presync), 4000);
    ASSERT_EQ(BestHeaderHeight(direct), 4000);

    // cs_main is one global lock, so holding it once covers the block indexes of both nodes for
    // the whole comparison.
    LOCK(cs_main);
    for (size_t i = 0; i < chain.size(); ++i) {
        const uint256 id = GetBlockIdentity(chain[i]);
        const CBlockIndex* a = presync.Chainman().m_blockman.LookupBlockIndex(id);
        const CBlockIndex* b = direct.Chainman().m_blockman.LookupBlockIndex(id);
        ASSERT_TRUE(a && b) << i;
        EXPECT_EQ(a->GetBlockHash(), id) << i;
        EXPECT_EQ(a->nHeight, b->nHeight) << i;
        // Both parents must exist before their hashes are read. Parents are compared by hash
        // because each node has its own entries, whose addresses differ.
        ASSERT_TRUE(a->pprev && b->pprev) << i;
        EXPECT_EQ(a->pprev->GetBlockHash(), chain[i].hashPrevBlock) << i;
        EXPECT_EQ(a->nChainWork, b->nChainWork) << i;
        EXPECT_EQ(a->m_work_scale, b->m_work_scale) << i;
        // The cast narrows the comparison to the header fields; position, work and scale are
        // compared separately above.
        EXPECT_EQ(static_cast<const BlockHeaderFields&>(*a), static_cast<const BlockHeaderFields&>(*b)) << i;
    }
    // The loop looks up the chain's headers alone, so an additional entry in one of the nodes
    // would show up just here.
    EXPECT_EQ(presync.Chainman().m_blockman.BlockIndexSize(), direct.Chainman().m_blockman.BlockIndexSize());
    CNodeStateStats stats;
    presync.Peerman().GetNodeStateStats(slow->GetId(), stats);
    EXPECT_EQ(stats.m_misbehavior_score, 0);
}

TEST_F(HeadersTest, ReplayedLowWorkBatchesCostOneProofOfWorkPass)
{
    NodeFixture probe;
    const CBlockIndex& probe_genesis = *Genesis(probe);
    MockAfter(probe_genesis, 4000);
    test::NodeFixtureOptions options;
    // Set far above what 2000 regtest headers add up to, so no batch here can qualify for storage
    // and the node cannot rely on its block index to recognise a replay.
    options.minimum_chain_work = arith_uint256{1} << 200;
    NodeFixture f{options};
    const CBlockIndex& genesis = *Genesis(f);
    CNode* node = f.AddPeer(ConnectionType::INBOUND, "11.1.0.1:5000");
    f.Handshake(*node);

    const std::vector<CBlockHeader> batch = test::MineHeaders(genesis, 2000, Consensus());
    for (int i = 0; i < 10; ++i) f.Deliver(*node, "headers", test::HeadersPayload(batch));
    // Ten deliveries cost the proofs of one. As the first header is not in the block index either,
    // the node must remember passed headers apart from it.
    EXPECT_EQ(Impl(f).HeadersPowChecked(), 2000u);
    EXPECT_EQ(Lookup(f, batch[0]), nullptr);

    // A sha256d header's identity leaves out its txcount: the same identities with other bytes
    // are other headers to the set of passed ones, and are checked again (once).
    const std::vector<CBlockHeader> sha = test::MineHeaders(genesis, 2000, Consensus(), Consensus::WORK_KIND_SHA256D);
    std::vector<CBlockHeader> altered = sha;
    // Every header can be altered without mining again: the identities do not change, so the links
    // from each header to its parent still hold and the batch remains continuous.
    for (CBlockHeader& h : altered) h.txcount += 1;
    ASSERT_EQ(GetBlockIdentity(altered.back()), GetBlockIdentity(sha.back()));
    for (int i = 0; i < 3; ++i) {
        f.Deliver(*node, "headers", test::HeadersPayload(sha));
        f.Deliver(*node, "headers", test::HeadersPayload(altered));
    }
    // The sum is 2000 for the first batch, 2000 for `sha` and 2000 for `altered`. The second and
    // third turns of the loop add nothing, even though the two variants alternate.
    EXPECT_EQ(Impl(f).HeadersPowChecked(), 6000u);
    CNodeStateStats stats;
    f.Peerman().GetNodeStateStats(node->GetId(), stats);
    EXPECT_EQ(stats.m_misbehavior_score, 0);
}

/** A node with `n` connected regtest blocks after genesis. */
std::vector<CBlock> ConnectBlocks(NodeFixture& f, int n)
{
    test_chain::ChainBuilder builder;
    std::vector<CBlock> blocks = builder.Grow(n);
    SetMockTime(std::chrono::seconds{blocks.back().nTime + 3600});
    for (const CBlock& b : blocks) {
        bool new_block{false};
        EXPECT_TRUE(f.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(b), true, true, &new_block));
    }
    LOCK(cs_main);
    EXPECT_EQ(f.Chainman().ActiveChain().Height(), n);
    return blocks;
}

TEST_F(HeadersTest, ServingGetHeaders)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        test::ChildChecks check;
        test::NodeFixtureOptions options;
        // A limit of 10 lets a chain of 30 blocks show both a reply cut off at the limit and one
        // that ends with the chain.
        options.peerman.max_headers_result = 10;
        NodeFixture f{options};
        const std::vector<CBlock> blocks = ConnectBlocks(f, 30);
        // The vector starts at height 1, so the block of height h is blocks[h - 1], and genesis
        // has to come from the node.
        const auto id = [&](int height) {
            return height == 0 ? Genesis(f)->GetBlockHash() : GetBlockIdentity(blocks[height - 1]);
        };
        const uint256 unknown = uint256{std::vector<unsigned char>(32, 0xab)};
        struct Case {
            std::string name;
            std::vector<uint256> locator;
            uint256 stop;
            std::optional<std::pair<int, int>> served; // first and last height; none: no reply
            int best_sent;
        };
        // The pair {1, 0} stands for a reply without headers, as 0 - 1 + 1 = 0, while no pair at
        // all means that no reply is sent. With the locator {5, 2} the first entry is found and
        // serving starts at 6. The 101 equal entries for height 3 are just within the limit and
        // give heights 4 to 13, ten headers.
        const Case cases[]{
            {"from genesis, to the limit", {id(0)}, {}, std::pair{1, 10}, 10},
            {"from the tip", {id(30)}, {}, std::pair{1, 0}, 30},
            {"unknown hashes start after genesis", {unknown, unknown}, {}, std::pair{1, 10}, 10},
            {"to a stop hash", {id(5), id(2)}, id(8), std::pair{6, 8}, 8},
            {"to the end of the chain", {id(25)}, {}, std::pair{26, 30}, 30},
            {"one header by its hash", {}, id(12), std::pair{12, 12}, 12},
            {"an unknown stop hash", {}, unknown, std::nullopt, -1},
            {"101 locator entries", std::vector<uint256>(101, id(3)), {}, std::pair{4, 13}, 13},
        };
        for (const Case& c : cases) {
            // A new peer per case starts without a best header sent, so the value checked below
            // comes from this one request.
            CNode* node = f.AddPeer(ConnectionType::INBOUND, "11.1.0.1:5000");
            f.Handshake(*node);
            f.Deliver(*node, "getheaders", GetHeadersPayload(c.locator, c.stop));
            const auto replies = PayloadsOf(f.Sent(*node), "headers");
            if (!c.served) {
                check(replies.empty(), c.name + ": no reply");
                continue;
            }
            check(replies.size() == 1, c.name + ": one reply");
            if (replies.size() != 1) continue;
            const std::vector<CBlockHeader> headers = ReadHeaders(replies[0]);
            const auto [first, last] = *c.served;
            check(headers.size() == size_t(std::max(0, last - first + 1)), c.name + ": count");
            // Header i of the reply has height first + i. For the case with the stop hash, i = 0
            // means height 6, which is blocks[5].
            for (size_t i = 0; i < headers.size(); ++i) {
                // The stored form, with its height field restored.
                check(headers[i] == blocks[first + i - 1].GetBlockHeader() && headers[i].height == int(first + i),
                      c.name + ": header " + std::to_string(i));
            }
            LOCK(cs_main);
            const NodeSyncState* state = Impl(f).State(node->GetId());
            // Also holds for the empty reply: a peer that asks from the tip is already known to
            // have it, so height 30 is recorded although no header was sent.
            check(state->m_best_header_sent && state->m_best_header_sent->nHeight == c.best_sent,
                  c.name + ": best header sent");
        }
        // The eight cases used ids 0 to 7, so this peer is the peer=8 of the expected disconnect
        // line.
        CNode* node = f.AddPeer(ConnectionType::INBOUND, "11.1.0.2:5000");
        f.Handshake(*node);
        f.Deliver(*node, "getheaders", GetHeadersPayload(std::vector<uint256>(102, id(3))));
        check(node->m_disconnect && PayloadsOf(f.Sent(*node), "headers").empty(), "102 locator entries disconnect");

        // Below the minimum chain work only peers allowed to download get headers.
        test::NodeFixtureOptions low;
        low.minimum_chain_work = arith_uint256{1} << 200;
        NodeFixture g{low};
        ConnectBlocks(g, 3);
        CNode* plain = g.AddPeer(ConnectionType::INBOUND, "11.1.0.3:5000");
        CNode* download = g.AddPeer(ConnectionType::INBOUND, "11.1.0.4:5000", NetPermissionFlags::DOWNLOAD);
        g.Handshake(*plain);
        g.Handshake(*download);
        // The locator names genesis, so the node could serve its three blocks to either peer, and
        // the permission alone explains the different replies.
        const auto genesis_locator = GetHeadersPayload({Genesis(g)->GetBlockHash()});
        g.Deliver(*plain, "getheaders", genesis_locator);
        g.Deliver(*download, "getheaders", genesis_locator);
        const auto to_plain = PayloadsOf(g.Sent(*plain), "headers");
        const auto to_download = PayloadsOf(g.Sent(*download), "headers");
        check(to_plain.size() == 1 && ReadHeaders(to_plain[0]).empty(), "an empty reply below the minimum work");
        check(to_download.size() == 1 && ReadHeaders(to_download[0]).size() == 3, "download permission served");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // A request from the tip has no next header to serve, which is logged as -1. The ids of the
    // second node start at 0 again, so peer=0 in the last line is its peer without the permission.
    for (const char* line :
         {"getheaders locator size 102 > 101, disconnecting peer=8\n", "getheaders 1 to end from peer=0\n",
          "getheaders -1 to end from peer=1\n",
          "Ignoring getheaders from peer=0 because active chain has too little work; sending empty response\n"}) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

TEST_F(HeadersTest, InitialSyncPeerAndItsDeadline)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        test::ChildChecks check;
        // Runs one round for the peer and reports whether it queued a request. Asking has an
        // effect: a round may make this peer the sync peer, so the order of calls decides who is
        // chosen. Sent also takes in what the handshake queued before.
        const auto got_getheaders = [](NodeFixture& f, CNode& node) {
            f.Round(node);
            return !PayloadsOf(f.Sent(node), "getheaders").empty();
        };
        {
            // Best header three days old: one sync peer at a time.
            NodeFixture f;
            g_message_thread.AssertRole(f.Peerman());
            const CBlockIndex& genesis = *Genesis(f);
            const auto t0 = std::chrono::seconds{genesis.nTime + 3 * 86'400};
            SetMockTime(t0);
            CNode* a = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
            CNode* b = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.2:18444");
            CNode* fetch = f.AddPeer(ConnectionType::ADDR_FETCH, "11.1.0.3:18444");
            for (CNode* n : {a, b, fetch}) f.Handshake(*n);
            // Must come before the outbound peers are tried. Once one of them is the sync peer,
            // the others are passed over anyway, and this would no longer show that the connection
            // type is the reason.
            check(got_getheaders(f, *fetch) == false, "addr-fetch not asked");
            check(got_getheaders(f, *a), "first peer asked");
            check(!got_getheaders(f, *b), "second peer waits");
            const PeerRef pa = Impl(f).GetPeerRef(a->GetId());
            // 15 minutes plus 1 ms per header expected: 3 days at 720 s per header.
            check(pa->m_headers_sync_timeout == std::chrono::microseconds{t0} + 15min + 360ms, "deadline");
            // The deadline is 360 ms past the quarter hour, so this round is just before it and
            // the one a second later just after it.
            SetMockTime(t0 + 15min);
            f.Round(*a);
            check(!a->m_disconnect, "before the deadline");
            SetMockTime(t0 + 15min + 1s);
            f.Round(*a);
            check(a->m_disconnect, "after the deadline, with another preferred peer");
        }
        {
            // The same for a noban sync peer: kept, and the sync moves on to another peer.
            NodeFixture f;
            g_message_thread.AssertRole(f.Peerman());
            const auto t0 = std::chrono::seconds{Genesis(f)->nTime + 3 * 86'400};
            SetMockTime(t0);
            CNode* a = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444", NetPermissionFlags::NO_BAN);
            CNode* b = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.2:18444");
            for (CNode* n : {a, b}) f.Handshake(*n);
            // The operands run from left to right: `a` becomes the sync peer first, and so `b` is
            // refused.
            check(got_getheaders(f, *a) && !got_getheaders(f, *b), "noban peer syncs");
            SetMockTime(t0 + 16min);
            f.Round(*a);
            // Resetting the deadline to 0 frees the peer from its role, which is what lets the
            // next round choose `b`.
            check(!a->m_disconnect && Impl(f).GetPeerRef(a->GetId())->m_headers_sync_timeout == 0us, "noban kept");
            check(got_getheaders(f, *b), "the sync starts with the other peer");
        }
        {
            // The only preferred download peer is better slow than gone.
            NodeFixture f;
            g_message_thread.AssertRole(f.Peerman());
            const auto t0 = std::chrono::seconds{Genesis(f)->nTime + 3 * 86'400};
            SetMockTime(t0);
            CNode* a = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
            CNode* in = f.AddPeer(ConnectionType::INBOUND, "11.1.0.2:5000");
            for (CNode* n : {a, in}) f.Handshake(*n);
            check(got_getheaders(f, *a), "sync peer");
            SetMockTime(t0 + 16min);
            f.Round(*a);
            check(!a->m_disconnect, "the only preferred peer stays");
        }
        {
            // A recent best header: every peer that serves blocks is asked.
            NodeFixture f;
            g_message_thread.AssertRole(f.Peerman());
            // With genesis just an hour old, the rule of one sync peer at a time does not apply,
            // so the first request does not shut out the second peer.
            SetMockTime(std::chrono::seconds{Genesis(f)->nTime + 3600});
            CNode* a = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
            CNode* b = f.AddPeer(ConnectionType::INBOUND, "11.1.0.2:5000");
            CNode* none = f.AddPeer(ConnectionType::INBOUND, "11.1.0.3:5000");
            f.Handshake(*a);
            f.Handshake(*b);
            // The given services replace the default ones of the handshake, and neither of the two
            // flags announces that the peer serves blocks.
            f.Handshake(*none, VersionFields{.services = NODE_WITNESS | NODE_BLAKE2B});
            check(got_getheaders(f, *a) && got_getheaders(f, *b), "both asked");
            check(!got_getheaders(f, *none), "a peer without blocks is not asked");
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // The timeout lines are cut before the part that varies, so the search does not depend on the
    // rest of the message.
    for (const char* line : {"initial getheaders (0) to peer=0 (startheight:0)\n", "Timeout downloading headers, ",
                             "Timeout downloading headers from noban peer, not "}) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

TEST_F(HeadersTest, TwoNodesSyncHeadersOverLoopback)
{
    NodeFixture a;
    NodeFixture b;
    // A serves; B starts from its genesis block and asks A once its send round picks A.
    const std::vector<CBlock> blocks = ConnectBlocks(a, 300);
    const uint16_t port = test::FreeLoopbackPort();
    ASSERT_TRUE(a.Start(port));
    ASSERT_TRUE(b.Start(0));
    CNode* out = b.ConnectTo(LookupNumericService("127.0.0.1", port), ConnectionType::OUTBOUND_FULL_RELAY);
    ASSERT_NE(out, nullptr);
    // Copies the hash and work while the lock is held, because the nodes run at the same time as
    // the test. The nodes' entries are different objects, so values are compared rather than
    // pointers; a missing best header gives a null hash and zero work.
    const auto best = [](NodeFixture& f) {
        LOCK(cs_main);
        const CBlockIndex* h = f.Chainman().m_best_header;
        return h ? std::pair{h->GetBlockHash(), h->nChainWork} : std::pair{uint256{}, arith_uint256{}};
    };
    EXPECT_TRUE(test::WaitFor([&] { return best(b) == best(a); }, 10s));
    // Equality of the two nodes would not show which chain they agree on; this ties the result to
    // the last block that A connected.
    EXPECT_EQ(best(b).first, GetBlockIdentity(blocks.back()));
}

} // namespace
