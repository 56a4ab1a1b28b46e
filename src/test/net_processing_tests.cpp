// The peer manager: the records of a peer, the dispatch gates, the version handshake, misbehaviour
// and block punishment, the send round's first steps, pings and the option reader. Most cases run
// in a child process so that they can read the exact log lines; connections without a socket are
// driven by hand, and the live cases use real loopback sockets (and a network namespace for
// routable peer addresses).

#include <net_processing.h>
#include <net_processing_impl.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <node/peerman_args.h>
#include <node/ui_interface.h>
#include <test/util/child_log.h>
#include <test/util/net.h>
#include <test/util/node_fixture.h>
#include <test/util/regtest_child_test.h>
#include <test/util/wait.h>
#include <util/check.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

namespace {
using namespace std::chrono_literals;
using test::Message;
using test::NodeFixture;
using test::VersionFields;

// Base of the mock clock. Setting it before a fixture exists keeps time from moving by itself, so
// a limit can be tried on both of its sides, as with T0 + 300 and T0 + 301.
constexpr int64_t T0{1'700'000'000};
// The services our node offers without extra permissions, and also what a default VersionFields
// offers, since the record of a peer that left them unset is compared with this value. In hex it
// is 10000009: 1 for NODE_NETWORK, 8 for NODE_WITNESS and 10000000 for NODE_BLAKE2B.
constexpr uint64_t FULL_SERVICES{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};

/** Records failures inside a child, where gtest assertions cannot report. */
using Checker = test::ChildChecks;

using test::Contains;

// Used for failure texts. The separator depends on whether `out` is still empty, so {"version",
// "verack"} gives "version,verack" and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& v)
{
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

// Opens the implementation's own members (GetPeerRef, State, MaybePunishNodeForBlock) to the
// tests. The cast is unchecked and relies on the fixture's peer manager being a PeerManagerImpl.
PeerManagerImpl& Impl(NodeFixture& f) { return static_cast<PeerManagerImpl&>(f.Peerman()); }

// The 8-byte little-endian body of a "ping" or "pong". The writer starts at position 0 of an empty
// vector and grows it, so Nonce(5) is the byte 5 followed by seven zero bytes.
std::vector<unsigned char> Nonce(uint64_t nonce)
{
    std::vector<unsigned char> out;
    VectorWriter{out, 0} << nonce;
    return out;
}

// Reads the first 8 bytes and ignores what follows them. A shorter payload makes the reader throw,
// so a caller that may hold an empty "ping" has to test for that first.
uint64_t ReadNonce(const std::vector<unsigned char>& payload)
{
    uint64_t nonce{0};
    SpanReader{std::as_bytes(std::span{payload})} >> nonce;
    return nonce;
}

using test::WaitFor;

// Cases that need the log pass m_dir's path to RunInChild and check the returned log in the
// parent. The first two cases need no log and run in the test process itself, with plain gtest
// assertions.
class PeerManTest : public test::RegtestChildTest {};

// Checks what is recorded per peer through the "version" we send and through GetNodeStateStats,
// then checks that the records go away with their connections.
TEST_F(PeerManTest, RecordsOfAPeerFromConnectionToRemoval)
{
    SetMockTime(std::chrono::seconds{T0});
    NodeFixture f;
    const auto bloom_and_filters = NetPermissionFlags::BLOOM_FILTER | NetPermissionFlags::BLOCK_FILTERS;
    struct Case {
        NetPermissionFlags permissions;
        uint64_t offered;
    };
    const Case cases[]{
        {NetPermissionFlags::NONE, FULL_SERVICES},
        {NetPermissionFlags::BLOOM_FILTER, FULL_SERVICES | NODE_BLOOM},
        {bloom_and_filters, FULL_SERVICES | NODE_BLOOM | NODE_COMPACT_FILTERS},
    };
    for (const Case& c : cases) {
        CNode* node = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444", c.permissions);
        // An outbound connection gets our "version" from its first send round, without the peer
        // having said anything, so a single round is enough to read the offered services.
        f.Round(*node);
        const std::vector<Message> sent = f.Sent(*node);
        // Fatal on a mismatch, because the next lines index sent[0].
        ASSERT_EQ(test::Types(sent), std::vector<std::string>{"version"});
        // Our services are the second field of our "version".
        uint64_t services{0};
        // Skips the 4-byte protocol version that comes first, which leaves the 8-byte services
        // field at the front of the span.
        SpanReader{std::as_bytes(std::span{sent[0].second}).subspan(4)} >> services;
        EXPECT_EQ(services, c.offered) << static_cast<uint32_t>(c.permissions);
        // Only marks the connection. It stays in the node until RemoveDisconnected runs at the
        // end, so the final count of zero covers these three peers as well.
        node->m_disconnect = true;
    }

    // Two peers through the whole handshake, one of them with wtxid relay and preferred download.
    CNode* a = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY);
    CNode* b = f.AddPeer(ConnectionType::INBOUND, "11.2.0.1:5000");
    f.Round(*a);
    // This handshake is spelled out by hand because "wtxidrelay" has to arrive between "version"
    // and "verack". The other peer has no such need and uses the Handshake helper.
    f.Deliver(*a, "version", test::VersionPayload({}));
    f.Deliver(*a, "wtxidrelay");
    f.Deliver(*a, "verack");
    f.Handshake(*b, VersionFields{.version = 70015, .height = 7, .relay = false});
    CNodeStateStats stats;
    ASSERT_TRUE(f.Peerman().GetNodeStateStats(b->GetId(), stats));
    EXPECT_EQ(stats.m_starting_height, 7);
    EXPECT_FALSE(stats.m_relay_txs);
    EXPECT_EQ(stats.their_services, static_cast<ServiceFlags>(FULL_SERVICES));
    EXPECT_EQ(stats.m_misbehavior_score, 0);
    // -1 stands for no known common block: this peer has announced no header or block, and the
    // height 7 it claimed in its "version" goes into m_starting_height alone.
    EXPECT_EQ(stats.m_sync_height, -1);
    ASSERT_TRUE(f.Peerman().GetNodeStateStats(a->GetId(), stats));
    EXPECT_TRUE(stats.m_relay_txs);
    EXPECT_TRUE(stats.m_addr_relay_enabled);

    // Removing every peer brings every count back to zero (FinalizeNode asserts it).
    const NodeId a_id = a->GetId();
    a->m_disconnect = true;
    b->m_disconnect = true;
    // Drops the marked connections and their records. The id of `a` was copied beforehand because
    // the node pointers must not be used after this call.
    f.RemoveDisconnected();
    EXPECT_FALSE(f.Peerman().GetNodeStateStats(a_id, stats));
    EXPECT_EQ(f.Connman().GetNodeCount(NodeDirection::ALL_NODES), 0u);
}

// The services wanted of a peer depend on how old our best block is and on whether the peer is a
// limited one. The clock stays at T0 and SetBestBlock moves the block's time back instead.
TEST_F(PeerManTest, DesirableServicesFollowTheAgeOfOurTip)
{
    SetMockTime(std::chrono::seconds{T0});
    NodeFixture f;
    const int64_t spacing = Params().GetConsensus().nTargetBlockSpacing;
    const auto limited = static_cast<ServiceFlags>(NODE_NETWORK_LIMITED | NODE_WITNESS);
    struct Case {
        int64_t age_spacings;
        ServiceFlags offered;
        uint64_t wanted;
    };
    // 0x408 is NODE_NETWORK_LIMITED (0x400) with NODE_WITNESS (0x8), and 0x9 is NODE_NETWORK with
    // NODE_WITNESS. A limited peer will do while our tip is less than 144 block spacings old: 143
    // gives 0x408, 144 already gives 0x9. NODE_BLAKE2B is in neither value, since a peer without
    // it is judged separately, by the stale outbound limit.
    const Case cases[]{
        {143, limited, 0x408},
        {144, limited, 0x9},
        {0, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS), 0x9},
        {0, NODE_NONE, 0x9},
    };
    for (const Case& c : cases) {
        f.Peerman().SetBestBlock(1, std::chrono::seconds{T0 - c.age_spacings * spacing});
        EXPECT_EQ(static_cast<uint64_t>(f.Peerman().GetDesirableServiceFlags(c.offered)), c.wanted) << c.age_spacings;
        // The expected answer follows from the mask. With an old tip a limited peer offers 0x408,
        // and 0x408 & 0x9 is 0x8, not 0x9, so the answer is false; in the first row 0x408 & 0x408
        // is the whole mask and the answer is true.
        EXPECT_EQ(f.Peerman().HasAllDesirableServiceFlags(c.offered), (c.offered & c.wanted) == c.wanted);
    }
}

// Each row runs one peer through "version" and "verack" in a node of its own and compares the
// exact list of messages sent at each step, so both a missing message and an extra or reordered
// one fail. Refused versions, missing fields and a connection to ourselves follow after the table.
TEST_F(PeerManTest, HandshakeTable)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        SetMockTime(std::chrono::seconds{T0});
        const int64_t spacing = Params().GetConsensus().nTargetBlockSpacing;
        struct Case {
            std::string name;
            ConnectionType type;
            VersionFields version;
            uint32_t max_stale{8};
            int64_t tip_age_spacings{0};
            bool kept;
            std::vector<std::string> answer; //!< what the node sends on the peer's "version"
            std::vector<std::string> at_verack;
        };
        const uint64_t no_blake = NODE_NETWORK | NODE_WITNESS;
        // The answers show the order of the steps. An obsolete version or unsuitable services end
        // the connection before anything is sent, while the NODE_BLAKE2B check comes after the
        // feature messages, so a peer refused there has had "wtxidrelay" and "sendaddrv2" but no
        // "verack". Inbound rows begin with our "version", as outbound peers were sent theirs
        // earlier. The version thresholds appear as neighbouring rows: 31799 and 31800 for being
        // kept, 70012 and 70015 for "sendcmpct", 70015 and 70016 for the feature messages.
        const Case cases[]{
            {"31799", ConnectionType::INBOUND, {.version = 31799}, 8, 0, false, {}, {}},
            {"31800", ConnectionType::INBOUND, {.version = 31800}, 8, 0, true, {"version", "verack"}, {}},
            {"70012", ConnectionType::INBOUND, {.version = 70012}, 8, 0, true, {"version", "verack"}, {}},
            {"70015", ConnectionType::INBOUND, {.version = 70015}, 8, 0, true, {"version", "verack"}, {"sendcmpct"}},
            {"70016", ConnectionType::INBOUND, {.version = 70016}, 8, 0, true,
             {"version", "wtxidrelay", "sendaddrv2", "verack"}, {"sendcmpct"}},
            {"newer", ConnectionType::INBOUND, {.version = 80000}, 8, 0, true,
             {"version", "wtxidrelay", "sendaddrv2", "verack"}, {"sendcmpct"}},
            {"outbound", ConnectionType::OUTBOUND_FULL_RELAY, {}, 8, 0, true,
             {"wtxidrelay", "sendaddrv2", "verack", "getaddr"}, {"sendcmpct"}},
            {"no blake2b, limit 0", ConnectionType::OUTBOUND_FULL_RELAY, {.services = no_blake}, 0, 0, false,
             {"wtxidrelay", "sendaddrv2"}, {}},
            {"no blake2b, limit 8", ConnectionType::OUTBOUND_FULL_RELAY, {.services = no_blake}, 8, 0, true,
             {"wtxidrelay", "sendaddrv2", "verack", "getaddr"}, {"sendcmpct"}},
            {"no blake2b, block-relay-only", ConnectionType::BLOCK_RELAY_ONLY, {.services = no_blake}, 0, 0, false,
             {"wtxidrelay", "sendaddrv2"}, {}},
            {"no blake2b, manual", ConnectionType::MANUAL, {.services = no_blake}, 0, 0, true,
             {"wtxidrelay", "sendaddrv2", "verack", "getaddr"}, {"sendcmpct"}},
            {"no blake2b, inbound", ConnectionType::INBOUND, {.services = no_blake}, 0, 0, true,
             {"version", "wtxidrelay", "sendaddrv2", "verack"}, {"sendcmpct"}},
            {"limited, recent tip", ConnectionType::OUTBOUND_FULL_RELAY,
             {.services = NODE_NETWORK_LIMITED | NODE_WITNESS | NODE_BLAKE2B}, 8, 143, true,
             {"wtxidrelay", "sendaddrv2", "verack", "getaddr"}, {"sendcmpct"}},
            {"limited, old tip", ConnectionType::OUTBOUND_FULL_RELAY,
             {.services = NODE_NETWORK_LIMITED | NODE_WITNESS | NODE_BLAKE2B}, 8, 144, false, {}, {}},
            {"limited, old tip, manual", ConnectionType::MANUAL,
             {.services = NODE_NETWORK_LIMITED | NODE_WITNESS | NODE_BLAKE2B}, 8, 144, true,
             {"wtxidrelay", "sendaddrv2", "verack", "getaddr"}, {"sendcmpct"}},
            {"block-relay-only asks no addresses", ConnectionType::BLOCK_RELAY_ONLY, {}, 8, 0, true,
             {"wtxidrelay", "sendaddrv2", "verack"}, {"sendcmpct"}},
            {"feeler", ConnectionType::FEELER, {}, 8, 0, false, {"wtxidrelay", "sendaddrv2", "verack", "getaddr"}, {}},
        };
        for (const Case& c : cases) {
            test::NodeFixtureOptions options;
            options.peerman.max_stale_outbound = c.max_stale;
            NodeFixture f{options};
            // Sets the age of our tip, which decides whether a limited peer is enough. It has to
            // come before the peer's "version" is delivered, as the services are judged then.
            f.Peerman().SetBestBlock(0, std::chrono::seconds{T0 - c.tip_age_spacings * spacing});
            CNode* node = f.AddPeer(c.type);
            // Outbound peers must have our "version" before theirs arrives. An inbound peer gets
            // it as part of the answer, so no round is run for it.
            if (!node->IsInbound()) f.Round(*node);
            // Throws away what the round sent, so that `answer` holds only what the peer's
            // "version" brought about.
            f.Sent(*node);
            f.Deliver(*node, "version", test::VersionPayload(c.version));
            const std::vector<std::string> answer = test::Types(f.Sent(*node));
            check(answer == c.answer, c.name + ": answer " + Join(answer));
            check(node->m_disconnect == !c.kept, c.name + ": kept");
            // The rows not kept end here, the feeler among them: it got a full answer including
            // "verack", yet was marked for disconnection as soon as its "version" was handled.
            if (!c.kept) continue;
            f.Deliver(*node, "verack");
            const std::vector<std::string> at_verack = test::Types(f.Sent(*node));
            check(at_verack == c.at_verack, c.name + ": at verack " + Join(at_verack));
            check(node->m_handshake_complete, c.name + ": complete");
            // The lower of the two versions is used: a peer at 80000 gets 70016, a peer at 31800
            // gets 31800.
            check(node->GetCommonVersion() == std::min(c.version.version, PROTOCOL_VERSION), c.name + ": common version");
            // Only the two automatic outbound kinds can be stale. A manual or inbound peer without
            // NODE_BLAKE2B is kept with the flag unset, and so takes no place under the limit.
            const bool stale = (c.type == ConnectionType::OUTBOUND_FULL_RELAY || c.type == ConnectionType::BLOCK_RELAY_ONLY) &&
                               !(c.version.services & NODE_BLAKE2B);
            check(node->m_is_stale_outbound == stale, c.name + ": stale flag");
            CNodeStateStats stats;
            f.Peerman().GetNodeStateStats(node->GetId(), stats);
            check(stats.m_relay_txs == (c.type != ConnectionType::BLOCK_RELAY_ONLY), c.name + ": relay record");
        }

        // Truncated inside a field, then a user agent one byte too long: refused with the
        // stream's failure, and the handshake stays open for a sound "version".
        NodeFixture f;
        CNode* node = f.AddPeer(ConnectionType::INBOUND);
        std::vector<unsigned char> truncated = test::VersionPayload({});
        // 4 bytes of version and 8 each for services, time and the receiver's services make 28,
        // and the 16-byte address after them would end at 44. Forty bytes therefore stop inside
        // that address.
        truncated.resize(40);
        // One more than the 256 characters that are still accepted. The sound "version" further
        // down uses exactly 256.
        const std::string long_agent(257, 'a');
        struct Bad {
            std::vector<unsigned char> payload;
            std::string what;
        };
        const Bad bad[]{{truncated, "DataStream::read(): end of data"},
                        {test::VersionPayload({.user_agent = long_agent}), "String length limit exceeded"}};
        for (const Bad& b : bad) {
            std::string caught;
            // Delivery by hand lets the stream's exception out to the caller. Over a live
            // connection the message loop catches it and logs it, which the loopback case checks.
            try {
                f.Deliver(*node, "version", b.payload);
            } catch (const std::ios_base::failure& e) {
                caught = e.what();
            }
            check(Contains(caught, b.what), "refusal: " + caught);
            // m_version still being 0 is what lets a later "version" count as the first. If it
            // were set before the whole message had been read, the sound one below would be
            // dropped as redundant.
            check(node->m_version == 0 && !node->m_disconnect, "handshake still open after " + b.what);
        }
        check(f.Sent(*node).empty(), "nothing answered to refused versions");
        // 255 letters and one control character make 256, which just passes the length limit. The
        // control character is then removed, leaving the 255 letters compared below.
        f.Deliver(*node, "version", test::VersionPayload({.user_agent = std::string(255, 'b') + "\x01"}));
        check(node->m_version == 70016, "a sound version is still taken");
        {
            LOCK(node->m_user_agent_mutex);
            check(node->m_user_agent == std::string(255, 'b'), "user agent cleaned to printable characters");
        }

        // Only the first five fields: the defaults of the rest (relay true, height -1).
        CNode* short_version = f.AddPeer(ConnectionType::INBOUND, "11.3.0.1:1");
        // `fields` cuts the message after the fifth field, so neither nonce, user agent, height
        // nor relay flag is present. That is accepted, unlike a message that ends within a field.
        f.Deliver(*short_version, "version", test::VersionPayload({.time = -5, .fields = 5}));
        CNodeStateStats stats;
        f.Peerman().GetNodeStateStats(short_version->GetId(), stats);
        check(stats.m_starting_height == -1 && stats.m_relay_txs, "defaults of missing fields");
        // The offset is the peer's time less ours: 0 - 1,700,000,000 seconds. Had -5 been used as
        // sent, it would be five seconds lower.
        check(stats.time_offset == std::chrono::seconds{-T0}, "a negative time is taken as 0");

        // An inbound peer that sends the nonce of one of our unfinished outbound connections
        // is ourselves.
        f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "11.4.0.1:18444", NetPermissionFlags::NONE, 4242);
        CNode* self = f.AddPeer(ConnectionType::INBOUND, "11.5.0.1:2");
        f.Deliver(*self, "version", test::VersionPayload({.nonce = 4242}));
        // m_version is still 0, so the nonce is compared before anything of the message is
        // recorded. The match needs the outbound connection with nonce 4242 to be still in its
        // handshake, which it is, as no "version" was delivered to it.
        check(self->m_disconnect && self->m_version == 0, "self connection dropped");
        check(f.Sent(*self).empty(), "nothing sent to ourselves");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // These texts come from different rows, whose nodes all log into the one child log. In the
    // services line, 10000408 is limited (400), witness (8) and NODE_BLAKE2B (10000000), set
    // against the 9 expected once the tip is 144 spacings old.
    for (const char* line : {
             "peer using obsolete version 31799, disconnecting peer=",
             "peer lacks NODE_BLAKE2B and already have 0 stale outbound peers (limit 0), disconnecting peer=",
             "connected to stale outbound peer (1/8), outbound-full-relay",
             "peer does not offer the expected services (10000408 offered, 00000009 expected), disconnecting peer=",
             "feeler connection completed, disconnecting peer=",
             "connected to self at 11.5.0.1:2, disconnecting",
             "receive version message: /scripted:1.0/: version 70016, blocks=0, us=[::]:0, txrelay=1, peer=",
             "send version message: version 70016, blocks=0, txrelay=1, peer=",
         }) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
    EXPECT_FALSE(Contains(outcome.log, "sending alert")) << outcome.log;
}

// A peer without NODE_BLAKE2B may stay only as a stale outbound peer. Each block below brings
// about a different ground for refusal, and the parent tells them apart by their log lines, since
// the peer's own state looks the same after each.
TEST_F(PeerManTest, StaleOutboundPeersWithinTheirLimits)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        SetMockTime(std::chrono::seconds{T0});
        const VersionFields no_blake{.services = NODE_NETWORK | NODE_WITNESS};
        {
            // The stale limit: two kept, the third dropped.
            test::NodeFixtureOptions options;
            // Lowered from the default of 8 so that three peers are enough to go past the limit.
            options.peerman.max_stale_outbound = 2;
            NodeFixture f{options};
            for (int i = 0; i < 3; ++i) {
                CNode* node = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0." + std::to_string(i + 1) + ":18444");
                f.Handshake(*node, no_blake);
                // Both flags are checked for each peer: peers 0 and 1 are marked stale and stay,
                // peer 2 is disconnected and must not carry the stale mark.
                check(node->m_is_stale_outbound == (i < 2) && node->m_disconnect == (i == 2), "stale peer " + std::to_string(i));
            }
        }
        {
            // The full-relay target of 8 is already filled by current peers.
            NodeFixture f;
            // These peers offer NODE_BLAKE2B, so they fill the full-relay target without using the
            // stale limit. The ninth peer is thus refused because of the target, with no stale
            // peer counted yet.
            for (int i = 0; i < 8; ++i) {
                f.Handshake(*f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "11.2.0." + std::to_string(i + 1) + ":18444"));
            }
            CNode* ninth = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "11.2.1.1:18444");
            f.Handshake(*ninth, no_blake);
            check(ninth->m_disconnect && !ninth->m_is_stale_outbound, "target full");
            // Already marked for disconnection: refused without a word.
            CNode* gone = f.AddPeer(ConnectionType::BLOCK_RELAY_ONLY, "11.2.2.1:18444");
            // Set before the direct call below, which has to return false for a connection already
            // on its way out and must not log a reason. The parent looks for such a reason under
            // peer=9, the id this connection has.
            gone->m_disconnect = true;
            check(!f.Connman().DemoteToStaleOutbound(*gone, 8), "marked peer refused");
        }
        {
            // Stale peers share the inbound room: with one inbound slot taken, none is left.
            test::NodeFixtureOptions options;
            // Small enough that the single inbound peer below uses up the room a stale peer would
            // need, although neither the stale limit nor the block-relay target has been reached.
            options.max_connections = 12;
            NodeFixture f{options};
            f.Handshake(*f.AddPeer(ConnectionType::INBOUND, "11.3.0.1:5000"));
            CNode* node = f.AddPeer(ConnectionType::BLOCK_RELAY_ONLY, "11.3.0.2:18444");
            f.Handshake(*node, no_blake);
            check(node->m_disconnect, "no room");
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // Ids start from 0 in each fixture, so the number names the peer within its block: 2 is the
    // third stale peer, 8 the ninth full-relay peer and 1 the peer that came after the inbound
    // one.
    for (const char* line : {"connected to stale outbound peer (1/2), outbound-full-relay",
                             "connected to stale outbound peer (2/2), outbound-full-relay",
                             "peer lacks NODE_BLAKE2B and already have 2 stale outbound peers (limit 2), disconnecting peer=2",
                             "peer lacks NODE_BLAKE2B and the outbound target is already full (8/8), disconnecting peer=8",
                             "peer lacks NODE_BLAKE2B and no room within -maxconnections, disconnecting peer=1"}) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
    // The endings of the three possible refusal lines, each with the id of the peer that was
    // already marked. None of them may appear, or a connection that is ending anyway would be
    // reported as refused.
    for (const char* silent : {"(limit 8), disconnecting peer=9", "(8/8), disconnecting peer=9",
                               "-maxconnections, disconnecting peer=9"}) {
        EXPECT_FALSE(Contains(outcome.log, silent)) << outcome.log;
    }
}

// Follows one peer through the three stages of a connection (before "version", between "version"
// and "verack", and after "verack") and checks which messages are taken at each. Later peers cover
// feature messages that come too late or at too low a version.
TEST_F(PeerManTest, DispatchGatesAndFeatureMessages)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        SetMockTime(std::chrono::seconds{T0});
        NodeFixture f;
        // Messages are delivered from this thread, so it claims the message thread's role before
        // it reads the peer manager's records directly.
        g_message_thread.AssertRole(f.Peerman());
        PeerManagerImpl& impl = Impl(f);
        CNode* node = f.AddPeer(ConnectionType::INBOUND);
        const NodeId id = node->GetId();
        f.Deliver(*node, "verack");
        f.Deliver(*node, "ping", Nonce(1));
        // Message types are case-sensitive, so this well-formed body does not start the handshake.
        // It is dropped like the two messages before it.
        f.Deliver(*node, "Version", test::VersionPayload({}));
        check(node->m_version == 0 && !node->m_disconnect && f.Sent(*node).empty(), "messages before version dropped");

        f.Deliver(*node, "version", test::VersionPayload({}));
        f.Sent(*node);
        // The lower version makes a wrongly accepted repeat visible: m_version would become 70015
        // instead of staying at 70016.
        f.Deliver(*node, "version", test::VersionPayload({.version = 70015}));
        check(node->m_version == 70016 && f.Sent(*node).empty(), "a second version changes nothing");
        f.Deliver(*node, "sendheaders");
        check(impl.GetPeerRef(id)->m_prefers_headers, "sendheaders before verack takes effect");
        // Unlike the feature messages, a "ping" needs the finished handshake. It is dropped
        // without an answer but does not cost the peer its connection.
        f.Deliver(*node, "ping", Nonce(2));
        check(f.Sent(*node).empty(), "ping before verack dropped");
        f.Deliver(*node, "wtxidrelay");
        // The repeat is only logged. The negotiated setting stays on and the peer stays connected.
        f.Deliver(*node, "wtxidrelay");
        check(impl.GetPeerRef(id)->m_wtxid_relay, "wtxid relay negotiated");
        f.Deliver(*node, "sendaddrv2");
        check(impl.GetPeerRef(id)->m_wants_addrv2, "addrv2 wanted");
        // The body of "sendcmpct" is one byte asking for high bandwidth (1 here) and an 8-byte
        // version. The writer starts at position 1, behind the flag, which gives 9 bytes in all.
        std::vector<unsigned char> cmpct_v1{1};
        VectorWriter{cmpct_v1, 1} << uint64_t{1};
        f.Deliver(*node, "sendcmpct", cmpct_v1);
        {
            LOCK(cs_main);
            check(!impl.State(id)->m_provides_cmpct, "sendcmpct version 1 ignored");
        }
        std::vector<unsigned char> cmpct_v2{1};
        VectorWriter{cmpct_v2, 1} << uint64_t{2};
        // The same request with version 2. Now the support for compact blocks and the wish for
        // high bandwidth are recorded in the state under cs_main, and the second of them also on
        // the connection, as m_bip152_hb_from.
        f.Deliver(*node, "sendcmpct", cmpct_v2);
        {
            LOCK(cs_main);
            check(impl.State(id)->m_provides_cmpct && impl.State(id)->m_requested_hb_cmpct, "sendcmpct version 2 taken");
        }
        check(node->m_bip152_hb_from, "high bandwidth from the peer");
        // Twelve bytes are a complete offer, a 4-byte version and an 8-byte salt. It is ignored
        // because reconciliation is off in this node, not because it cannot be read.
        f.Deliver(*node, "sendtxrcncl", std::vector<unsigned char>(12));
        check(!node->m_disconnect, "reconciliation offer declined quietly");

        f.Deliver(*node, "verack");
        // A second "verack" is logged as redundant and must not undo or repeat the completion.
        f.Deliver(*node, "verack");
        check(node->m_handshake_complete, "complete");
        f.Sent(*node);
        // The same type as before the handshake now gets past the earlier gates and is logged as
        // an unknown command. The parent checks for both lines to tell the two stages apart.
        f.Deliver(*node, "Version");
        check(!node->m_disconnect && f.Sent(*node).empty(), "unknown types are dropped");

        // Feature messages that only belong before "verack" end the connection after it.
        for (const char* late : {"wtxidrelay", "sendaddrv2"}) {
            // Each late message needs its own connection, since the first one ends it. These
            // become peers 1 and 2 in the log lines.
            CNode* peer = f.AddPeer(ConnectionType::INBOUND, "11.6.0.1:3");
            f.Handshake(*peer);
            f.Deliver(*peer, late);
            check(peer->m_disconnect, std::string{late} + " after verack disconnects");
        }
        // An old common version ignores wtxid relay.
        CNode* old = f.AddPeer(ConnectionType::INBOUND, "11.7.0.1:4");
        f.Deliver(*old, "version", test::VersionPayload({.version = 70015}));
        // Wtxid relay needs a common version of 70016, so at 70015 the message is ignored, and the
        // peer loses only the feature.
        f.Deliver(*old, "wtxidrelay");
        check(!impl.GetPeerRef(old->GetId())->m_wtxid_relay, "old version: no wtxid relay");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {
             "non-version message before version handshake. Message \"verack\" from peer=0",
             "non-version message before version handshake. Message \"ping\" from peer=0",
             "non-version message before version handshake. Message \"Version\" from peer=0",
             "redundant version message from peer=0",
             "Unsupported message \"ping\" prior to verack from peer=0",
             "ignoring duplicate wtxidrelay from peer=0",
             "sendtxrcncl from peer=0 ignored, as our node does not have txreconciliation enabled",
             "ignoring redundant verack message from peer=0",
             "Unknown command \"Version\" from peer=0",
             "wtxidrelay received after verack, disconnecting peer=1",
             "sendaddrv2 received after verack, disconnecting peer=2",
             "ignoring wtxidrelay due to old common version=70015 from peer=3",
         }) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
    EXPECT_FALSE(Contains(outcome.log, "Unknown command \"block\"")) << outcome.log;
}

// A misbehaving peer is only marked at first, and the next send round decides what follows from
// its address and permissions. The cases check both steps, and what happens to a second connection
// from the same address.
TEST_F(PeerManTest, MisbehaviourByKindOfPeer)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        SetMockTime(std::chrono::seconds{T0});
        // Non-local addresses are given to connections without sockets here; the live case below
        // checks the same through a network namespace.
        struct Case {
            std::string name;
            ConnectionType type;
            std::string addr;
            NetPermissionFlags permissions;
            bool disconnected;
            bool discouraged;
        };
        // The last two columns part company at the local row: a loopback peer is disconnected but
        // its address is not discouraged, as that would hit every other local connection. A noban
        // or manual peer suffers neither.
        const Case cases[]{
            {"routable inbound", ConnectionType::INBOUND, "11.2.0.1:5000", NetPermissionFlags::NONE, true, true},
            {"routable outbound", ConnectionType::OUTBOUND_FULL_RELAY, "11.2.0.2:18444", NetPermissionFlags::NONE, true, true},
            {"local", ConnectionType::INBOUND, "127.0.0.2:5000", NetPermissionFlags::NONE, true, false},
            {"noban", ConnectionType::INBOUND, "11.2.0.3:5000", NetPermissionFlags::NO_BAN, false, false},
            {"manual", ConnectionType::MANUAL, "11.2.0.4:18444", NetPermissionFlags::NONE, false, false},
        };
        // A new node for each case keeps the list of discouraged addresses from carrying over, and
        // gives the peer under test the id 0 that the log lines name.
        for (const Case& c : cases) {
            NodeFixture f;
            CNode* node = f.AddPeer(c.type, c.addr, c.permissions);
            // A second connection from the same address goes with the first.
            CNode* twin = f.AddPeer(ConnectionType::INBOUND, c.addr);
            f.Handshake(*node);
            f.Handshake(*twin);
            // The second offence matters only for the exempt peers. It shows that the round
            // cleared the mark completely, so that it can be set, reported and cleared again.
            for (int offence = 0; offence < 2; ++offence) {
                f.Peerman().UnitTestMisbehaving(node->GetId());
                CNodeStateStats stats;
                f.Peerman().GetNodeStateStats(node->GetId(), stats);
                // The score is not a sum. It reads 100 while the mark waits for a round and 0
                // afterwards, so two offences never show as 200.
                check(stats.m_misbehavior_score == 100, c.name + ": score while marked");
                f.Round(*node);
                f.Peerman().GetNodeStateStats(node->GetId(), stats);
                check(stats.m_misbehavior_score == 0, c.name + ": mark consumed by the round");
                check(node->m_disconnect == c.disconnected, c.name + ": disconnected");
                check(f.Banman().IsDiscouraged(node->m_addr) == c.discouraged, c.name + ": discouraged");
                check(twin->m_disconnect == c.discouraged, c.name + ": the address's other connection");
                // The connection is marked to end, so there is nothing left to offend with.
                if (c.disconnected) break;
            }
        }
        // Acted on even before the handshake completes.
        NodeFixture f;
        CNode* early = f.AddPeer(ConnectionType::INBOUND, "11.3.0.1:5000");
        f.Peerman().UnitTestMisbehaving(early->GetId());
        // No "version" has been exchanged, yet this round still acts on the mark, so the
        // punishment step must come before the round's handshake check.
        f.Round(*early);
        check(early->m_disconnect && f.Banman().IsDiscouraged(early->m_addr), "misbehaviour before the handshake");
        // An unknown peer is an internal error, not a silent no-op.
        bool threw{false};
        // While this object lives, a failed internal check throws instead of ending the process,
        // which is what lets the unknown id be tested at all.
        const AssertionsThrowForTesting throwing;
        try {
            f.Peerman().UnitTestMisbehaving(9999);
        } catch (const NonFatalCheckError&) {
            threw = true;
        }
        check(threw, "unknown peer asserted");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // The first text ends in a line break, so it matches only a line with nothing after the peer's
    // id, which is how an offence given without a message is logged.
    for (const char* line : {"Misbehaving: peer=0\n", "Disconnecting and discouraging peer 0!",
                             "Warning: disconnecting but not discouraging local peer 0!", "Not punishing noban peer 0!",
                             "Not punishing manually connected peer 0!"}) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
    // The exempt peers are warned once per offence.
    const auto count = [&](const std::string& text) {
        size_t n{0};
        for (size_t pos = outcome.log.find(text); pos != std::string::npos; pos = outcome.log.find(text, pos + 1)) ++n;
        return n;
    };
    // Two offences of the one noban peer give two lines. A count of one would mean the second
    // offence went unreported.
    EXPECT_GE(count("Not punishing noban peer 0!"), 2u) << outcome.log;
}

// MaybePunishNodeForBlock turns the result of a block's validation into a disconnection or
// nothing. All 14 rows are tried on four kinds of connection, 56 nodes in all, and none may end in
// a misbehaviour mark or a discouraged address.
TEST_F(PeerManTest, InvalidBlocksPunishedByResultClass)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        SetMockTime(std::chrono::seconds{T0});
        using R = BlockValidationResult;
        struct Case {
            R result;
            bool via_compact;
            const char* what; //!< nullptr: no punishment
        };
        // A peer may pass on a compact block before it has validated it fully, so faults found in
        // the block itself are forgiven when `via_compact` is set. An invalid header is not
        // forgiven, as it can be checked before relaying. A block from the future or a header with
        // too little work is never punished.
        const Case cases[]{
            {R::BLOCK_RESULT_UNSET, false, nullptr},   {R::BLOCK_CONSENSUS, false, "block"},
            {R::BLOCK_CONSENSUS, true, nullptr},       {R::BLOCK_CACHED_INVALID, false, "block"},
            {R::BLOCK_CACHED_INVALID, true, nullptr},  {R::BLOCK_INVALID_HEADER, false, "block header"},
            {R::BLOCK_INVALID_HEADER, true, "block header"}, {R::BLOCK_MUTATED, false, "block"},
            {R::BLOCK_MUTATED, true, nullptr},         {R::BLOCK_MISSING_PREV, false, "block header"},
            {R::BLOCK_INVALID_PREV, false, "block header"}, {R::BLOCK_TIME_FUTURE, false, nullptr},
            {R::BLOCK_CHECKPOINT, false, "block header"}, {R::BLOCK_HEADER_LOW_WORK, false, nullptr},
        };
        const ConnectionType types[]{ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::BLOCK_RELAY_ONLY,
                                     ConnectionType::INBOUND, ConnectionType::MANUAL};
        for (const Case& c : cases) {
            for (const ConnectionType type : types) {
                NodeFixture f;
                CNode* node = f.AddPeer(type, type == ConnectionType::INBOUND ? "11.1.0.9:5000" : "11.1.0.9:18444");
                f.Handshake(*node);
                BlockValidationState state;
                // The first row leaves the state valid, to show that calling the function without
                // a failure has no effect on any kind of peer.
                if (c.result != R::BLOCK_RESULT_UNSET) state.Invalid(c.result, "reason");
                Impl(f).MaybePunishNodeForBlock(node->GetId(), state, c.via_compact, "a message");
                // Both the result and the connection have to call for it. `what` serves here only
                // as a yes or no; its wording is checked through the log lines in the parent.
                const bool punished = c.what && node->PunishInvalidBlocks();
                const std::string name = std::to_string(static_cast<int>(c.result)) + (c.via_compact ? "/compact " : " ") +
                                         ConnectionTypeAsString(type);
                check(node->m_disconnect == punished, name + ": disconnect");
                // The disconnection is made directly and not through a mark, so the address may
                // connect again. The next check confirms that no mark is left for a later round
                // either.
                check(!f.Banman().IsDiscouraged(node->m_addr), name + ": never discouraged");
                CNodeStateStats stats;
                f.Peerman().GetNodeStateStats(node->GetId(), stats);
                check(stats.m_misbehavior_score == 0, name + ": no misbehaviour mark");
            }
        }
        // Before the handshake completes nothing happens and nothing is logged.
        NodeFixture f;
        CNode* node = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "11.9.9.9:18444");
        BlockValidationState state;
        // The header result is punished even through a compact block, so the finished handshake is
        // the one thing this peer lacks compared with the outbound rows above.
        state.Invalid(R::BLOCK_INVALID_HEADER, "high-hash");
        Impl(f).MaybePunishNodeForBlock(node->GetId(), state, false);
        check(!node->m_disconnect, "not yet connected: untouched");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // "simply disconnecting" and "tolerating" are the two outcomes for the same fault, depending
    // on the kind of connection. The last text shows that the caller's message is added after the
    // peer's id.
    for (const char* line : {"got DoS score 100 on invalid block header; simply disconnecting",
                             "got DoS score 100 on invalid block header; tolerating",
                             "got DoS score 100 on invalid block; simply disconnecting", "peer=0: a message"}) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

// Looks at the round itself: what it sends before and after the handshake, which connections it
// ends by age, and when it asks for announcements by header.
TEST_F(PeerManTest, SendRoundOrderAndHeaderAnnouncements)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        SetMockTime(std::chrono::seconds{T0});
        NodeFixture f;
        PeerManagerImpl& impl = Impl(f);

        // Our version goes to an outbound peer in its first round, before its own arrives, once;
        // an inbound peer never gets it from a round.
        CNode* out = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY);
        CNode* in = f.AddPeer(ConnectionType::INBOUND, "11.2.0.1:5000");
        f.Round(*out);
        // The second round is the real check: a "version" sent in each round would make the peer
        // see a redundant one.
        f.Round(*out);
        f.Round(*in);
        check(test::Types(f.Sent(*out)) == std::vector<std::string>{"version"}, "one version to the outbound peer");
        check(f.Sent(*in).empty(), "nothing to an inbound peer before its version");

        // Addr-fetch connections live five minutes.
        CNode* fetch = f.AddPeer(ConnectionType::ADDR_FETCH, "11.3.0.1:18444");
        f.Handshake(*fetch);
        // Exactly five minutes after the connection was made. The limit is strict, so the peer
        // goes one second later, at 301.
        SetMockTime(std::chrono::seconds{T0 + 300});
        f.Round(*fetch);
        check(!fetch->m_disconnect, "addr-fetch at 300 s stays");
        SetMockTime(std::chrono::seconds{T0 + 301});
        f.Round(*fetch);
        check(fetch->m_disconnect, "addr-fetch at 301 s goes");
        const std::vector<std::string> fetch_sent = test::Types(f.Sent(*fetch));
        // Exactly one, although there was another round at 301 s: the next ping is not due for two
        // minutes, and the peer is dropped in that round.
        check(std::count(fetch_sent.begin(), fetch_sent.end(), "ping") == 1, "only the ping of the first round");

        // "sendheaders" once the peer has shown more than the minimum work, and only once.
        const CBlockIndex* genesis = WITH_LOCK(cs_main, return f.Chainman().ActiveChain().Genesis());
        // A default block index has zero chain work, which stands for a peer whose best known
        // block is not above the minimum. It differs from the null case, where no block is known
        // at all.
        CBlockIndex no_work;
        struct Case {
            int32_t version;
            const CBlockIndex* best_known;
            bool sent;
        };
        // Each of the first three rows lacks one condition: the version is one below 70012, no
        // block is known, or the known block has no work. Only the last row has them all.
        const Case cases[]{{70011, genesis, false}, {70012, nullptr, false}, {70012, &no_work, false},
                           {70012, genesis, true}};
        for (const Case& c : cases) {
            CNode* node = f.AddPeer(ConnectionType::INBOUND, "11.4.0.1:5000");
            f.Handshake(*node, VersionFields{.version = c.version});
            // Runs while no best block is known, so that the other messages of a first round are
            // out of the way. What is drained next leaves only later messages to be counted.
            f.Round(*node);
            f.Sent(*node);
            {
                LOCK(cs_main);
                // Set by hand in place of a header announcement. The state is guarded by cs_main,
                // which is released again before the rounds run.
                impl.State(node->GetId())->m_best_known_block = c.best_known;
            }
            f.Round(*node);
            // A second round under the same conditions, so that the count of 1 also proves the
            // message is not repeated.
            f.Round(*node);
            const std::vector<std::string> sent = test::Types(f.Sent(*node));
            const auto n = std::count(sent.begin(), sent.end(), "sendheaders");
            check(n == (c.sent ? 1 : 0), "sendheaders at " + std::to_string(c.version) + ": " + Join(sent));
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "addrfetch connection timeout, disconnecting peer=2")) << outcome.log;
}

// Follows the single outstanding ping of a peer through its possible endings. The mock clock gives
// the exact waits, and m_ping_nonce_sent, which is 0 when nothing is outstanding, shows whether a
// pong was taken as the end of the ping.
TEST_F(PeerManTest, PingsAndPongs)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        SetMockTime(std::chrono::seconds{T0});
        NodeFixture f;
        PeerManagerImpl& impl = Impl(f);
        CNode* node = f.AddPeer(ConnectionType::INBOUND, "11.2.0.1:5000");
        f.Handshake(*node);
        // Held for the whole case, so the ping fields can be read and set directly without looking
        // the peer up each time.
        const PeerRef peer = impl.GetPeerRef(node->GetId());
        // Runs one round and returns the nonce of the ping it sent, 0 for a ping without a body,
        // or nothing if no ping went out. It drains the whole queue on the way, so other messages
        // waiting for the peer are lost to later checks.
        const auto ping = [&]() -> std::optional<uint64_t> {
            f.Round(*node);
            for (const Message& m : f.Sent(*node)) {
                if (m.first == "ping") return m.second.empty() ? 0 : ReadNonce(m.second);
            }
            return std::nullopt;
        };
        const auto pong = [&](std::vector<unsigned char> payload) { f.Deliver(*node, "pong", payload); };

        const auto first = ping();
        // Zero is kept for the state without a ping, so a real ping must not use it.
        check(first && *first != 0, "first round after the handshake pings");
        check(!ping(), "no second ping while one is outstanding");
        SetMockTime(std::chrono::seconds{T0 + 1});
        CNodeStateStats stats;
        f.Peerman().GetNodeStateStats(node->GetId(), stats);
        check(stats.m_ping_wait == 1s, "the wait of the outstanding ping");
        // A pong with another nonce may belong to an earlier ping, so it is logged and the wait
        // goes on.
        pong(Nonce(*first + 1));
        check(peer->m_ping_nonce_sent == *first, "a wrong nonce leaves the ping outstanding");
        pong(Nonce(*first));
        check(peer->m_ping_nonce_sent == 0, "matching pong ends the ping");
        check(node->m_last_ping_time.load() == 1s && node->m_min_ping_time.load() == 1s, "round trip recorded");

        // The first ping left at T0, and the interval is strict: at 120 seconds nothing is sent,
        // at 121 the next one goes. The pong at T0 + 1 does not move that schedule.
        SetMockTime(std::chrono::seconds{T0 + 120});
        check(!ping(), "not before two minutes have passed");
        SetMockTime(std::chrono::seconds{T0 + 121});
        const auto second = ping();
        check(second.has_value(), "two minutes after the last ping's send time");
        // Takes the clock back to before the ping was sent at T0 + 121, so the matching pong would
        // give a time of -11 seconds. The ping ends, but the earlier value of 1 s must remain.
        SetMockTime(std::chrono::seconds{T0 + 110});
        pong(Nonce(*second));
        check(peer->m_ping_nonce_sent == 0 && node->m_last_ping_time.load() == 1s, "timing mishap: ended, not recorded");

        // A queued ping replaces an outstanding one.
        SetMockTime(std::chrono::seconds{T0 + 300});
        const auto third = ping();
        f.Peerman().SendPings();
        // No time has passed since the third ping and it has not been answered, so only the
        // request from SendPings can have caused this one.
        const auto fourth = ping();
        check(third && fourth && *third != *fourth, "SendPings sends a new ping at once");
        // A zero nonce can match no ping of ours, yet it ends the wait, unlike the other wrong
        // nonce above.
        pong(Nonce(0));
        check(peer->m_ping_nonce_sent == 0, "nonce zero ends the ping");
        f.Peerman().SendPings();
        f.Peerman().GetNodeStateStats(node->GetId(), stats);
        check(stats.m_ping_wait == 0us, "a requested ping not yet sent has no wait");
        // Takes back the request made just above, so that the next ping is sent because its
        // interval has passed and not because it was queued.
        peer->m_ping_queued = false;

        SetMockTime(std::chrono::seconds{T0 + 500});
        check(ping().has_value(), "the fifth ping is sent");
        // One byte short of a nonce. A ping would go unread for this, but a pong ends the wait,
        // since the peer has answered, if badly.
        pong(std::vector<unsigned char>(7));
        check(peer->m_ping_nonce_sent == 0, "short pong ends the ping");
        // Nothing is outstanding now, so this is logged as unsolicited with 0 expected and 5
        // received, and the stored times are left alone.
        pong(Nonce(5));
        SetMockTime(std::chrono::seconds{T0 + 700});
        const auto sixth = ping();
        SetMockTime(std::chrono::seconds{T0 + 701});
        std::vector<unsigned char> long_pong = Nonce(*sixth);
        // Makes the pong 9 bytes long. The nonce is read from the first 8 and matches, so the
        // extra byte does not spoil the measurement.
        long_pong.push_back(0xff);
        pong(long_pong);
        check(peer->m_ping_nonce_sent == 0 && node->m_last_ping_time.load() == 1s, "9-byte pong read on its first 8");

        // The peer's own pings are answered.
        f.Deliver(*node, "ping", Nonce(77));
        const std::vector<Message> answer = f.Sent(*node);
        check(answer.size() == 1 && answer[0].first == "pong" && ReadNonce(answer[0].second) == 77, "ping answered");
        bool threw{false};
        try {
            // Too short for the nonce we would have to send back. The exception reaches the caller
            // here because the message is delivered by hand.
            f.Deliver(*node, "ping", std::vector<unsigned char>(7));
        } catch (const std::ios_base::failure&) {
            threw = true;
        }
        check(threw && f.Sent(*node).empty(), "short ping fails to read and is not answered");

        // A peer that never answers goes after 20 minutes, once the inactivity checks are due.
        SetMockTime(std::chrono::seconds{T0 + 1000});
        // The ping that is left unanswered. It goes out at T0 + 1000, well over two minutes after
        // the one at T0 + 700, so the timeout is counted from here.
        const auto unanswered = ping();
        SetMockTime(std::chrono::seconds{T0 + 1000 + 1200});
        f.Round(*node);
        check(!node->m_disconnect, "exactly 20 minutes: kept");
        // One second past the limit of 1200, which is what the "1201." in the expected log line
        // refers to.
        SetMockTime(std::chrono::seconds{T0 + 1000 + 1201});
        f.Round(*node);
        check(unanswered && node->m_disconnect, "older than 20 minutes: dropped");

        // A new peer is not dropped by ping before the peer timeout since its connection.
        SetMockTime(std::chrono::seconds{T0 + 5000});
        CNode* fresh = f.AddPeer(ConnectionType::INBOUND, "11.3.0.1:5000");
        f.Handshake(*fresh);
        f.Round(*fresh);
        // Makes the ping sent in the round before look 1300 seconds old, beyond the limit of 1200.
        // The peer connected in this very second, so only the delay before inactivity checks begin
        // can keep it.
        impl.GetPeerRef(fresh->GetId())->m_ping_start = std::chrono::seconds{T0 + 5000 - 1300};
        f.Round(*fresh);
        check(!fresh->m_disconnect, "inactivity checks not yet due");

        // At common version 60000: empty pings, never timed out, its pings unanswered.
        CNode* old = f.AddPeer(ConnectionType::INBOUND, "11.4.0.1:5000");
        // Pings carry a nonce only above common version 60000, so this is the highest version that
        // still gets the old empty form.
        f.Handshake(*old, VersionFields{.version = 60000});
        f.Round(*old);
        std::vector<Message> sent = f.Sent(*old);
        // The round may also ask for headers; only its ping matters here.
        std::erase_if(sent, [](const Message& m) { return m.first == "getheaders"; });
        check(sent.size() == 1 && sent[0].first == "ping" && sent[0].second.empty(), "empty ping to an old peer");
        f.Deliver(*old, "ping", Nonce(3));
        check(f.Sent(*old).empty(), "old peer's ping unanswered");
        // Three times the ping limit. An empty ping has no nonce to wait for, so no time can run
        // out on it.
        SetMockTime(std::chrono::seconds{T0 + 5000 + 3 * 1200});
        f.Round(*old);
        check(!old->m_disconnect, "old peer never timed out by ping");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // The timeout line is checked in two parts, so the digits after "1201." need not be known.
    for (const char* line : {": Nonce mismatch, ", ": Timing mishap, ", ": Nonce zero, ", ": Short payload, ",
                             ": Unsolicited pong without ping, 0 expected, 5 received, 8 bytes", "ping timeout: 1201.",
                             "s, disconnecting peer=0"}) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

/** The options after the command line `argv`, and the warnings shown. */
struct AppliedOptions {
    PeerManager::Options options;
    std::vector<std::string> warnings;
};

// Parses `argv` with a private ArgsManager and hands the result to the option reader, collecting
// what it would show to the user. It throws when the reader refuses a value, so a caller can test
// for that.
AppliedOptions ApplyOptions(const std::vector<std::string>& argv)
{
    ArgsManager args;
    // An option must be registered before it can be parsed. A new one read by ApplyArgsManOptions
    // has to be added here before a test can put it on the command line.
    for (const char* name : {"-maxstaleoutbound", "-txreconciliation", "-maxorphantx", "-blockreconstructionextratxn",
                             "-blockreconstructionextratxnsize", "-capturemessages", "-blocksonly"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING_TESTING);
    }
    // The first entry takes the place of the program name, which the parser skips. Without it the
    // first real option would be lost.
    std::vector<const char*> raw{"halmiret"};
    // Keeps pointers into the caller's strings, which remain valid because `argv` outlives the
    // parsing.
    for (const std::string& arg : argv) raw.push_back(arg.c_str());
    std::string error;
    EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(raw.size()), raw.data(), error)) << error;
    AppliedOptions applied;
    // Scoped: a refused option throws, and a slot left connected would write into this frame
    // when a later test shows a message.
    const boost::signals2::scoped_connection connection = g_node_ui_signals.ThreadSafeMessageBox.connect(
        [&](const bilingual_str& message, const std::string&, unsigned int) {
            // Stored in the order shown, so a test can check both the number of warnings and the
            // exact text.
            applied.warnings.push_back(message.original);
            return false;
        });
    node::ApplyArgsManOptions(args, applied.options);
    return applied;
}

// Uses no fixture, since reading the options needs no node. It covers the defaults first, then
// each numeric limit on its own, then the plain flags and a value that cannot be read.
TEST(PeerManOptionsTest, OptionsFromTheCommandLine)
{
    const AppliedOptions none = ApplyOptions({});
    const PeerManager::Options defaults;
    EXPECT_EQ(none.options.max_stale_outbound, 8u);
    EXPECT_EQ(none.options.max_orphan_txs, 100u);
    EXPECT_EQ(none.options.max_extra_txs, 32768u);
    EXPECT_EQ(none.options.max_extra_txn_bytes, 10'000'000u);
    EXPECT_FALSE(none.options.reconcile_txs || none.options.capture_messages || none.options.ignore_incoming_txs);
    // No option sets this field, so it must come through unchanged from a default Options object.
    EXPECT_EQ(none.options.max_headers_result, defaults.max_headers_result);
    EXPECT_TRUE(none.warnings.empty());

    struct Case {
        std::string arg;
        // Picks the one field that a row is about, widened to 64 bits so that options of different
        // widths share a single comparison.
        std::function<uint64_t(const PeerManager::Options&)> field;
        uint64_t expected;
        bool warns;
    };
    const auto stale = [](const PeerManager::Options& o) -> uint64_t { return o.max_stale_outbound; };
    const auto orphans = [](const PeerManager::Options& o) -> uint64_t { return o.max_orphan_txs; };
    const auto extra = [](const PeerManager::Options& o) -> uint64_t { return o.max_extra_txs; };
    const auto extra_bytes = [](const PeerManager::Options& o) -> uint64_t { return o.max_extra_txn_bytes; };
    // Values out of range are moved to the nearest limit: -5 becomes 0 and 5,000,000,000 becomes
    // 4,294,967,295, the largest 32-bit number. Only lowering the stale limit from 11 to 10 gives
    // a warning. The size option is in millions of bytes and takes decimals, so 1.2345 gives
    // 1,234,500. 20,000,000,000,000 would be 2 * 10^19 bytes, more than 64 bits hold, and ends at
    // the largest multiple of 100 that fits.
    const Case cases[]{
        {"-maxstaleoutbound=11", stale, 10, true},
        {"-maxstaleoutbound=10", stale, 10, false},
        {"-maxstaleoutbound=-5", stale, 0, false},
        {"-maxorphantx=-1", orphans, 0, false},
        {"-maxorphantx=5000000000", orphans, 4'294'967'295, false},
        {"-blockreconstructionextratxn=7", extra, 7, false},
        {"-blockreconstructionextratxnsize=0.5", extra_bytes, 500'000, false},
        {"-blockreconstructionextratxnsize=0", extra_bytes, 0, false},
        {"-blockreconstructionextratxnsize=-3", extra_bytes, 0, false},
        {"-blockreconstructionextratxnsize=1.2345", extra_bytes, 1'234'500, false},
        {"-blockreconstructionextratxnsize=20000000000000", extra_bytes, 18'446'744'073'709'551'600u, false},
    };
    for (const Case& c : cases) {
        const AppliedOptions applied = ApplyOptions({c.arg});
        EXPECT_EQ(c.field(applied.options), c.expected) << c.arg;
        EXPECT_EQ(applied.warnings.size(), c.warns ? 1u : 0u) << c.arg;
        // The size check above does not stop the test when it fails, so the list is tested again
        // before its first entry is read.
        if (c.warns && !applied.warnings.empty()) {
            EXPECT_EQ(applied.warnings[0], "Reducing -maxstaleoutbound from 11 to 10, the maximum supported value.");
        }
    }
    // Given without a value, each of these counts as switched on.
    const AppliedOptions flags = ApplyOptions({"-txreconciliation", "-capturemessages", "-blocksonly"});
    EXPECT_TRUE(flags.options.reconcile_txs && flags.options.capture_messages && flags.options.ignore_incoming_txs);
    // Text that is not a number is refused, whereas a negative number is only raised to 0. The
    // exception passes through ApplyOptions, whose scoped connection removes the message handler
    // on the way.
    EXPECT_THROW(ApplyOptions({"-blockreconstructionextratxnsize=abc"}), std::runtime_error);
}

// Runs the handshake and pings with real sockets and threads, so results are waited for instead of
// being read after a call. The first part joins two nodes; the second lets a scripted peer send
// what a node would not.
TEST_F(PeerManTest, TwoNodesAndAScriptedPeerOverLoopback)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        // A capture write that fails (a full disk, say) turns capture off and nothing else.
        int captured{0};
        // The hook is global, but it is set inside the child process, so it ends with it and
        // cannot affect other tests.
        g_message_capture_hook = [&](const CAddress&, const std::string&, Span<const unsigned char>, bool incoming) {
            // Counts before throwing, so even a failed capture is seen. Node `a` listens, so the
            // first message it handles is incoming, and with capture off after that failure the
            // count stays at 1.
            if (incoming) ++captured;
            throw std::ios_base::failure("disk full");
        };
        test::NodeFixtureOptions capturing;
        // Only `a` captures. Node `b` keeps the default, which is off, so its messages do not
        // reach the hook.
        capturing.peerman.capture_messages = true;
        NodeFixture a{capturing};
        NodeFixture b;
        const uint16_t port = test::FreeLoopbackPort();
        check(a.Start(port), "start a");
        check(b.Start(0), "start b");
        const CService dest = LookupNumericService("127.0.0.1", port);

        // B dials A: both ends complete the handshake over the encrypted transport, and pings
        // are measured both ways.
        CNode* out = b.ConnectTo(dest, ConnectionType::OUTBOUND_FULL_RELAY);
        check(out != nullptr, "b connects");
        // A failed check does not end the child, so this and the later conditions test `out` again
        // before using it.
        check(WaitFor([&] { return out && out->m_handshake_complete.load(); }), "b's handshake");
        check(WaitFor([&] { return a.Connman().GetNodeCount(NodeDirection::INBOUND_NODES) == 1; }), "a sees b");
        // The ping time is above zero only once a pong has matched, so this proves a full round
        // trip over the connection.
        check(WaitFor([&] { return out && out->m_last_ping_time.load() > 0us; }), "b measured a ping");
        check(out && out->m_is_stale_outbound == false && out->GetCommonVersion() == PROTOCOL_VERSION, "b's view of a");

        // A scripted peer: a truncated "version" is logged and dropped, and the one after it
        // is answered.
        auto peer = test::ScriptedPeer::Connect("127.0.0.3", dest);
        check(peer != nullptr, "scripted peer connects");
        // The rest of the case uses the peer directly, so without a connection the child ends here
        // and reports failure.
        if (!peer) return false;
        std::vector<unsigned char> truncated = test::VersionPayload({});
        truncated.resize(40);
        // Cut inside a field, as in the handshake case. Here the message loop catches the
        // exception, so the same connection can still send a complete "version" next.
        peer->Send("version", truncated);
        peer->Send("version", test::VersionPayload({.nonce = 99}));
        check(peer->WaitFor("version").has_value(), "our version after the sound one");
        check(peer->WaitFor("verack").has_value(), "verack");
        peer->Send("verack");
        peer->Send("ping", Nonce(0xabcdef));
        const auto pong = peer->WaitFor("pong");
        // Comparing the nonce shows that this pong answers our ping and does not merely follow it.
        check(pong && ReadNonce(*pong) == 0xabcdef, "pong answers the nonce");
        const auto ping = peer->WaitFor("ping");
        check(ping && ping->size() == 8, "the node pings the peer");
        // Raw bytes that break the framing close the connection.
        peer->SendRaw(std::vector<uint8_t>(64, 0xee));
        check(peer->WaitClosed(), "garbage closes the connection");
        // Several more messages reached `a` after the first, so a count of 1 means that capture
        // really stopped, while the checks before this one show that the connections carried on.
        check(captured == 1, "capture off after its first failure");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {"ProcessMessages(version, 40 bytes): Exception 'DataStream::read(): end of data",
                             "New outbound-full-relay v3 peer connected: version: 70016, blocks=-1, peer=0",
                             "Message capture failed, turning it off: disk full"}) {
        EXPECT_TRUE(Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

// Repeats the address rules of the hand-driven misbehaviour case with connections that are really
// accepted, so the addresses and permissions come from the sockets and the whitelist. The network
// namespace provides routable addresses without touching the host's network.
TEST_F(PeerManTest, MisbehaviourFromRoutableAndLoopbackPeersInANetworkNamespace)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        std::string why;
        // The three addresses are the node's own, the ordinary peer's and the whitelisted peer's,
        // each in its own /16 network.
        if (!test::EnterNetworkNamespace({"11.1.0.1/16", "11.2.0.1/16", "11.3.0.1/16"}, why)) {
            std::printf("SKIP: %s\n", why.c_str());
            // Pushes the line out at once, because the parent finds it in the child's output and
            // the buffer might not be written when the child ends.
            std::fflush(stdout);
            // Being unable to enter a namespace is no failure of the code under test. The printed
            // "SKIP: " tells the parent that the checks did not run.
            return true;
        }
        Checker check;
        test::NodeFixtureOptions options;
        options.whitelist_incoming = {WhitelistEntry{NetPermissionFlags::NO_BAN, LookupSubNet("11.3.0.0/16")}};
        NodeFixture n{options};
        const uint16_t port = test::FreeLoopbackPort();
        check(n.Start(port, {"11.1.0.1", "127.0.0.1"}), "start on 11.1.0.1 and 127.0.0.1");
        struct Case {
            std::string source;
            std::string dest;
            bool closed;
            bool discouraged;
        };
        // In order: a routable peer is closed and discouraged, a loopback peer is closed only, and
        // the whitelisted peer keeps its connection.
        const Case cases[]{{"11.2.0.1", "11.1.0.1", true, true},
                           {"127.0.0.2", "127.0.0.1", true, false},
                           {"11.3.0.1", "11.1.0.1", false, false}};
        for (const Case& c : cases) {
            auto peer = test::ScriptedPeer::Connect(c.source, LookupNumericService(c.dest, port));
            check(peer != nullptr, c.source + ": connects");
            if (!peer) continue;
            peer->Send("version", test::VersionPayload({.nonce = 7}));
            peer->Send("verack");
            check(peer->WaitFor("verack").has_value(), c.source + ": handshake");
            std::vector<CNodeStats> stats;
            // The predicate refills `stats` at each look, and the loop below reads the last
            // snapshot to find the peer's id. Waiting for a nonzero version makes sure that the
            // node has handled the peer's "version" by then.
            check(WaitFor([&] {
                      n.Connman().GetNodeStats(stats);
                      return std::any_of(stats.begin(), stats.end(), [&](const CNodeStats& s) {
                          return s.m_addr.ToStringAddr() == c.source && s.m_version != 0;
                      });
                  }),
                  c.source + ": known");
            for (const CNodeStats& s : stats) {
                if (s.m_addr.ToStringAddr() == c.source) n.Peerman().UnitTestMisbehaving(s.m_node_id);
            }
            // A connection that should close gets up to 5 seconds and ends the wait as soon as it
            // does. One that should stay open has to be watched for the full time, so that is kept
            // to half a second.
            check(peer->WaitClosed(c.closed ? 5s : 500ms) == c.closed, c.source + ": closed");
            // The port is 0 because discouragement goes by address, whichever port the peer used.
            check(n.Banman().IsDiscouraged(LookupNumericService(c.source, 0)) == c.discouraged,
                  c.source + ": discouraged");
        }
        return check.ok;
    });
    // Has to come first: a skipped child reports success but has none of the log lines expected
    // below.
    if (Contains(outcome.log, "SKIP: ")) GTEST_SKIP() << outcome.log.substr(outcome.log.find("SKIP: "));
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Disconnecting and discouraging peer")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Warning: disconnecting but not discouraging local peer")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Not punishing noban peer")) << outcome.log;
}

} // namespace
