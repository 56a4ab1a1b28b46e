// Address relay in the peer manager: the token bucket, the repair and filtering of received
// addresses, the deterministic choice of forwarding peers, the cached "getaddr" answer per network
// key, BIP 155 addresses only to peers that asked for them, the address step of the send round
// with our own address, addr-fetch connections, the reachable and banned filters, and every
// refusal with its log line. Connections without sockets are driven by hand under mock time; one
// case runs two nodes over loopback.

#include <net_processing.h>
#include <net_processing_impl.h>

#include <addrman.h>
#include <banman.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/net.h>
#include <test/util/node_fixture.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {
using namespace std::chrono_literals;
using test::Message;
using test::NodeFixture;
using test::NodeFixtureOptions;
using test::VersionFields;

constexpr int64_t T0{1'700'000'000};

PeerManagerImpl& Impl(NodeFixture& f) { return static_cast<PeerManagerImpl&>(f.Peerman()); }
Peer& PeerOf(NodeFixture& f, const CNode* node) { return *Impl(f).GetPeerRef(node->GetId()); }

CNetAddr Host(const std::string& addr) { return CNetAddr{LookupNumericService(addr)}; }

NodeSeconds Now() { return NodeSeconds{std::chrono::seconds{GetTimeSeconds()}}; }

CAddress Addr(const std::string& addr_port, NodeSeconds time, uint64_t services = NODE_NETWORK | NODE_WITNESS)
{
    return CAddress{LookupNumericService(addr_port), static_cast<ServiceFlags>(services), time};
}

/** An onion address, read from its BIP 155 form (network 4, 32 bytes). */
CAddress Onion(uint8_t fill, NodeSeconds time)
{
    std::vector<unsigned char> raw{0x04, 0x20};
    raw.insert(raw.end(), 32, fill);
    raw.push_back(0x20);
    raw.push_back(0x8d);
    DataStream s{std::span<const uint8_t>{raw}};
    CService service;
    ParamsStream ps{s, CNetAddr::V2};
    service.Unserialize(ps);
    return CAddress{service, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS), time};
}

std::vector<unsigned char> AddrPayload(const std::vector<CAddress>& addrs, bool v2)
{
    std::vector<unsigned char> out;
    VectorWriter w{out, 0};
    ParamsStream{w, v2 ? CAddress::V2_NETWORK : CAddress::V1_NETWORK} << addrs;
    return out;
}

std::vector<CAddress> ReadAddrs(const Message& msg)
{
    DataStream s{std::span<const uint8_t>{msg.second}};
    std::vector<CAddress> addrs;
    ParamsStream{s, msg.first == "addrv2" ? CAddress::V2_NETWORK : CAddress::V1_NETWORK} >> addrs;
    return addrs;
}

/** The address messages queued for `node` since the last call; pings among the rest are
 *  answered, so that the peer outlives long jumps of the clock. */
std::vector<Message> AddrMessages(NodeFixture& f, CNode& node)
{
    std::vector<Message> out;
    for (Message& m : f.Sent(node)) {
        if (m.first == "addr" || m.first == "addrv2") out.push_back(std::move(m));
        if (m.first == "ping") f.Deliver(node, "pong", m.second);
    }
    return out;
}

/** `n` distinct routable IPv4 addresses in distinct /16s. */
std::vector<CAddress> ManyAddrs(int n, NodeSeconds time, int first = 0)
{
    std::vector<CAddress> out;
    for (int i = first; i < first + n; ++i) {
        out.push_back(Addr(tinyformat::format("%d.%d.%d.1:8333", 20 + i / 250, i % 250, i % 7), time));
    }
    return out;
}

CNodeStateStats Stats(NodeFixture& f, const CNode* node)
{
    CNodeStateStats stats;
    EXPECT_TRUE(f.Peerman().GetNodeStateStats(node->GetId(), stats));
    return stats;
}

class AddrRelayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
        SetMockTime(std::chrono::seconds{T0});
    }
    void TearDown() override
    {
        RemoveLocal(LookupNumericService("50.60.70.80:18444"));
        g_reachable_networks.Reset();
        SetMockTime(0s);
    }

    static NodeFixtureOptions Deterministic()
    {
        NodeFixtureOptions options;
        options.peerman.deterministic_rng = true;
        return options;
    }

    /** An outbound full-relay peer through the handshake: address relay on, our "getaddr" sent
     *  (and its answer owed); with `addrv2` it asked for BIP 155 addresses. */
    static CNode* RelayPeer(NodeFixture& f, const std::string& addr, bool addrv2)
    {
        CNode* node = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, addr);
        f.Round(*node);
        f.Deliver(*node, "version", test::VersionPayload({}));
        if (addrv2) f.Deliver(*node, "sendaddrv2");
        f.Deliver(*node, "verack");
        f.Sent(*node);
        return node;
    }

    /** The peers among `peers` holding `addr` in their send queue. */
    static std::set<NodeId> Holders(NodeFixture& f, const std::vector<CNode*>& peers, const CService& addr)
    {
        g_message_thread.AssertRole(f.Peerman());
        std::set<NodeId> holders;
        for (CNode* node : peers) {
            const auto& queue = PeerOf(f, node).m_addrs_to_send;
            if (std::any_of(queue.begin(), queue.end(), [&](const CAddress& a) { return CService{a} == addr; })) {
                holders.insert(node->GetId());
            }
        }
        return holders;
    }

    test::TempDir m_dir;
};

TEST_F(AddrRelayTest, TokenBucketLimitsWhatAPeerMayAnnounce)
{
    struct Case {
        const char* name;
        NetPermissionFlags permissions;
        uint64_t processed;
        uint64_t rate_limited;
    };
    const Case cases[]{
        // 1.0 at the start plus 5 s at 0.1 per second: one token for five addresses.
        {"plain", NetPermissionFlags::NONE, 1, 4},
        // The Addr permission processes everything; only the available token is taken.
        {"addr permission", NetPermissionFlags::ADDR, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetMockTime(std::chrono::seconds{T0});
        NodeFixture f{Deterministic()};
        g_message_thread.AssertRole(f.Peerman());
        CNode* node = f.AddPeer(ConnectionType::INBOUND, "11.1.0.1:5000", c.permissions);
        f.Handshake(*node);
        SetMockTime(std::chrono::seconds{T0 + 5});
        f.Deliver(*node, "addr", AddrPayload(ManyAddrs(5, Now()), false));
        const CNodeStateStats stats = Stats(f, node);
        EXPECT_EQ(stats.m_addr_processed, c.processed);
        EXPECT_EQ(stats.m_addr_rate_limited, c.rate_limited);
        EXPECT_TRUE(stats.m_addr_relay_enabled);
        EXPECT_DOUBLE_EQ(PeerOf(f, node).m_addr_token_bucket, 0.5);
        EXPECT_EQ(f.Addrman().Size(), c.processed);
    }

    // Tokens accrue at 0.1 per second up to 1,000 and no further.
    SetMockTime(std::chrono::seconds{T0});
    NodeFixture f{Deterministic()};
    g_message_thread.AssertRole(f.Peerman());
    CNode* node = f.AddPeer(ConnectionType::INBOUND, "11.1.0.1:5000");
    f.Handshake(*node);
    SetMockTime(std::chrono::seconds{T0 + 100'000});
    f.Deliver(*node, "addr", AddrPayload({}, false));
    EXPECT_DOUBLE_EQ(PeerOf(f, node).m_addr_token_bucket, 1000.0);
    f.Deliver(*node, "addr", AddrPayload(ManyAddrs(1, Now()), false));
    EXPECT_DOUBLE_EQ(PeerOf(f, node).m_addr_token_bucket, 999.0);
    // A clock that went back earns nothing and costs nothing.
    SetMockTime(std::chrono::seconds{T0 + 50'000});
    f.Deliver(*node, "addr", AddrPayload(ManyAddrs(1, Now(), 10), false));
    EXPECT_DOUBLE_EQ(PeerOf(f, node).m_addr_token_bucket, 998.0);
    EXPECT_EQ(Stats(f, node).m_addr_processed, 2u);
}

TEST_F(AddrRelayTest, ReceivedAddressesAreRepairedFilteredAndStored)
{
    NodeFixture f{Deterministic()};
    g_message_thread.AssertRole(f.Peerman());
    CNode* node = f.AddPeer(ConnectionType::INBOUND, "11.1.0.1:5000", NetPermissionFlags::ADDR);
    f.Handshake(*node);
    f.Banman().Ban(Host("30.0.0.3"), 3600);
    const NodeSeconds now = Now();
    const std::vector<CAddress> addrs{
        Addr("30.0.0.1:8333", NodeSeconds{0s}),               // no time: repaired
        Addr("30.0.0.2:8333", now + 1h),                      // from the future: repaired
        Addr("30.0.0.3:8333", now),                           // banned: known, not stored
        Addr("30.0.0.4:8333", now, NODE_NONE),                // serves nothing: skipped
        Addr("30.0.0.5:8333", now, NODE_NETWORK_LIMITED),     // pruned node: kept
        Addr("30.0.0.6:8333", now - 10min - 1s),              // fine
    };
    f.Deliver(*node, "addr", AddrPayload(addrs, false));
    const CNodeStateStats stats = Stats(f, node);
    EXPECT_EQ(stats.m_addr_processed, 4u);
    EXPECT_EQ(stats.m_addr_rate_limited, 0u);

    const std::vector<CAddress> stored = f.Addrman().GetAddr(0, 0, std::nullopt, /*filtered=*/false);
    std::map<std::string, NodeSeconds> times;
    for (const CAddress& a : stored) times[a.ToStringAddrPort()] = a.m_time;
    EXPECT_EQ(times.size(), 4u);
    for (const char* repaired : {"30.0.0.1:8333", "30.0.0.2:8333"}) {
        ASSERT_TRUE(times.count(repaired)) << repaired;
        // Five days old, less the penalty the book gives to addresses learnt from others.
        EXPECT_LE(times[repaired], now - 5 * 24h) << repaired;
        EXPECT_GE(times[repaired], now - 5 * 24h - 2h) << repaired;
    }
    EXPECT_TRUE(times.count("30.0.0.5:8333"));
    EXPECT_TRUE(times.count("30.0.0.6:8333"));

    // What the peer announced (banned included, the service-less one not) is never sent back.
    const Peer& peer = PeerOf(f, node);
    for (const char* known : {"30.0.0.1:8333", "30.0.0.3:8333", "30.0.0.6:8333"}) {
        EXPECT_TRUE(peer.m_addr_known->contains(LookupNumericService(known).GetKey())) << known;
    }
    EXPECT_FALSE(peer.m_addr_known->contains(LookupNumericService("30.0.0.4:8333").GetKey()));

    // An entry of a network this node does not know reads as an invalid address: it is never
    // stored, and the rest of the message still is.
    std::vector<unsigned char> unknown_net{2, 0, 0, 0, 0, 1, 0x09, 3, 1, 2, 3, 0x20, 0x8d};
    const std::vector<unsigned char> valid = AddrPayload({Addr("30.0.0.8:8333", now)}, true);
    unknown_net.insert(unknown_net.end(), valid.begin() + 1, valid.end());
    f.Deliver(*node, "addrv2", unknown_net);
    EXPECT_EQ(f.Addrman().Size(), 5u);

    // Addresses of networks we cannot reach are counted but not stored.
    g_reachable_networks.Remove(NET_IPV4);
    const uint64_t processed = Stats(f, node).m_addr_processed;
    f.Deliver(*node, "addr", AddrPayload({Addr("30.0.0.7:8333", now)}, false));
    EXPECT_EQ(Stats(f, node).m_addr_processed, processed + 1);
    EXPECT_EQ(f.Addrman().Size(), 5u);

    // A shutdown in the middle drops the message: no counts, nothing stored.
    g_reachable_networks.Reset();
    const std::vector<unsigned char> payload = AddrPayload(ManyAddrs(5, now, 900), false);
    DataStream stream{std::span<const uint8_t>{payload}};
    const std::atomic<bool> interrupted{true};
    f.Peerman().ProcessMessage(*node, "addr", stream, 0us, interrupted);
    EXPECT_EQ(Stats(f, node).m_addr_processed, processed + 1);
    EXPECT_EQ(f.Addrman().Size(), 5u);
}

TEST_F(AddrRelayTest, ForwardedToTheSameTwoPeersWithinADay)
{
    NodeFixture f{Deterministic()};
    g_message_thread.AssertRole(f.Peerman());
    std::vector<CNode*> peers;
    for (int i = 0; i < 8; ++i) peers.push_back(RelayPeer(f, tinyformat::format("11.%d.0.1:18444", 10 + i), false));
    // A peer without address relay is never chosen.
    CNode* silent = f.AddPeer(ConnectionType::INBOUND, "11.30.0.1:5000");
    f.Handshake(*silent);
    peers.push_back(silent);
    CNode* sender = f.AddPeer(ConnectionType::INBOUND, "11.40.0.1:5000");
    f.Handshake(*sender);
    // The sender's initial token, then enough for the repeats.
    SetMockTime(std::chrono::seconds{T0 + 60});

    const CAddress fresh = Addr("40.1.2.3:8333", Now());
    f.Deliver(*sender, "addr", AddrPayload({fresh}, false));
    const std::set<NodeId> chosen = Holders(f, peers, fresh);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_FALSE(chosen.count(silent->GetId()));
    EXPECT_TRUE(PeerOf(f, sender).m_addrs_to_send.empty()) << "never back to the sender";

    // The same address a little later goes to the same two, queued there a second time.
    SetMockTime(std::chrono::seconds{T0 + 120});
    f.Deliver(*sender, "addr", AddrPayload({Addr("40.1.2.3:8333", Now())}, false));
    EXPECT_EQ(Holders(f, peers, fresh), chosen);

    // Each sends it once, in the 16-byte legacy form of "addr"; the rest send nothing.
    for (CNode* node : peers) {
        f.Round(*node);
        const std::vector<Message> sent = AddrMessages(f, *node);
        if (!chosen.count(node->GetId())) {
            EXPECT_TRUE(sent.empty()) << node->GetId();
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, "addr");
        const std::vector<CAddress> got = ReadAddrs(sent[0]);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(CService{got[0]}, CService{fresh});
        // count, time, services, then the mapped IPv4 address.
        ASSERT_EQ(sent[0].second.size(), 1u + 4 + 8 + 16 + 2);
        EXPECT_EQ(sent[0].second[13 + 10], 0xFF);
        EXPECT_EQ(sent[0].second[13 + 12], 40);
    }
    // Once sent, the known filters stop it.
    SetMockTime(std::chrono::seconds{T0 + 180});
    f.Deliver(*sender, "addr", AddrPayload({Addr("40.1.2.3:8333", Now())}, false));
    EXPECT_TRUE(Holders(f, peers, fresh).empty());

    // Not forwarded: stale, in a message of more than 10, or unroutable.
    const NodeSeconds now = Now();
    f.Deliver(*sender, "addr", AddrPayload({Addr("40.9.0.1:8333", now - 11min)}, false));
    EXPECT_TRUE(Holders(f, peers, LookupNumericService("40.9.0.1:8333")).empty());
    PeerOf(f, sender).m_addr_token_bucket = 100;
    const std::vector<CAddress> eleven = ManyAddrs(11, now, 500);
    f.Deliver(*sender, "addr", AddrPayload(eleven, false));
    for (const CAddress& a : eleven) EXPECT_TRUE(Holders(f, peers, a).empty()) << a.ToStringAddrPort();
    f.Deliver(*sender, "addr", AddrPayload({Addr("10.0.0.1:8333", now)}, false));
    EXPECT_TRUE(Holders(f, peers, LookupNumericService("10.0.0.1:8333")).empty());
}

TEST_F(AddrRelayTest, OnionAddressesOnlyToPeersThatAskedForAddrv2)
{
    NodeFixture f{Deterministic()};
    std::vector<CNode*> v1_peers;
    std::vector<CNode*> v2_peers;
    for (int i = 0; i < 4; ++i) {
        v1_peers.push_back(RelayPeer(f, tinyformat::format("11.%d.0.1:18444", 10 + i), false));
        v2_peers.push_back(RelayPeer(f, tinyformat::format("11.%d.0.1:18444", 20 + i), true));
    }
    std::vector<CNode*> all = v1_peers;
    all.insert(all.end(), v2_peers.begin(), v2_peers.end());
    CNode* sender = f.AddPeer(ConnectionType::INBOUND, "11.40.0.1:5000", NetPermissionFlags::ADDR);
    f.Handshake(*sender);

    // Reachable: two peers, both of the addrv2 kind. Unreachable: one or two, still addrv2 only.
    for (int round = 0; round < 8; ++round) {
        const bool reachable = round % 2 == 0;
        if (reachable) {
            g_reachable_networks.Reset();
        } else {
            g_reachable_networks.Remove(NET_ONION);
        }
        const CAddress onion = Onion(static_cast<uint8_t>(round + 1), Now());
        ASSERT_TRUE(onion.IsOnion() && onion.IsRoutable());
        f.Deliver(*sender, "addrv2", AddrPayload({onion}, true));
        const std::set<NodeId> holders = Holders(f, all, onion);
        for (CNode* node : v1_peers) EXPECT_FALSE(holders.count(node->GetId()));
        if (reachable) {
            EXPECT_EQ(holders.size(), 2u);
        } else {
            EXPECT_GE(holders.size(), 1u);
            EXPECT_LE(holders.size(), 2u);
        }
    }
    // Only the reachable ones were stored.
    EXPECT_EQ(f.Addrman().Size(NET_ONION), 4u);

    // A "getaddr" answer to a peer without addrv2 leaves the onion addresses out.
    CNode* asker = f.AddPeer(ConnectionType::INBOUND, "11.50.0.1:5000", NetPermissionFlags::ADDR);
    f.Handshake(*asker);
    std::vector<CAddress> mixed = ManyAddrs(60, Now() - 1h);
    for (int i = 0; i < 60; ++i) mixed.push_back(Onion(static_cast<uint8_t>(100 + i), Now() - 1h));
    f.Addrman().Add(mixed, Host("11.40.0.1"));
    ASSERT_GT(f.Addrman().Size(NET_ONION), 30u);
    f.Deliver(*asker, "getaddr");
    f.Round(*asker);
    const std::vector<Message> sent = AddrMessages(f, *asker);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].first, "addr");
    const std::vector<CAddress> got = ReadAddrs(sent[0]);
    ASSERT_FALSE(got.empty());
    for (const CAddress& a : got) EXPECT_TRUE(a.IsAddrV1Compatible()) << a.ToStringAddrPort();

    // The addrv2 peers send "addrv2" with the onion addresses in their BIP 155 form.
    for (CNode* node : v2_peers) {
        f.Round(*node);
        for (const Message& m : AddrMessages(f, *node)) {
            EXPECT_EQ(m.first, "addrv2");
            for (const CAddress& a : ReadAddrs(m)) EXPECT_TRUE(a.IsOnion());
        }
    }
}

TEST_F(AddrRelayTest, GetaddrAnsweredOncePerConnectionFromTheCacheOfItsNetworkKey)
{
    NodeFixture f{Deterministic()};
    // Enough addresses that a 23% sample is a real choice.
    const std::vector<CAddress> book = ManyAddrs(2000, Now() - 1h);
    f.Addrman().Add(book, Host("11.99.0.1"));
    ASSERT_GT(f.Addrman().Size(), 500u);

    const auto inbound = [&](const std::string& addr, uint64_t network_key, NetPermissionFlags permissions) {
        CNode* node = new CNode(f.Connman().NextNodeId(), nullptr, CAddress{LookupNumericService(addr), NODE_NONE}, 0, 0,
                                CService{}, "", ConnectionType::INBOUND, false, network_key,
                                CNodeOptions{.permission_flags = permissions});
        f.Connman().AddNodeForTest(node);
        f.Peerman().InitializeNode(*node, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B));
        f.Handshake(*node);
        return node;
    };
    const auto answer = [&](CNode* node) {
        f.Deliver(*node, "getaddr");
        f.Round(*node);
        const std::vector<Message> sent = AddrMessages(f, *node);
        return sent.size() == 1 ? sent[0].second : std::vector<unsigned char>{};
    };
    CNode* a = inbound("11.1.0.1:5000", 1, NetPermissionFlags::NONE);
    CNode* b = inbound("11.2.0.1:5000", 1, NetPermissionFlags::NONE);
    CNode* c = inbound("11.3.0.1:5000", 2, NetPermissionFlags::NONE);
    const std::vector<unsigned char> answer_a = answer(a);
    ASSERT_FALSE(answer_a.empty());
    EXPECT_LE(ReadAddrs({"addr", answer_a}).size(), 1000u);
    EXPECT_GT(ReadAddrs({"addr", answer_a}).size(), 100u);
    EXPECT_EQ(answer(b), answer_a) << "the same network key shares one answer";
    EXPECT_NE(answer(c), answer_a) << "another network key has its own";

    // One answer per connection (also once the next send slot has come); an outbound connection
    // is never answered.
    f.Deliver(*a, "getaddr");
    SetMockTime(std::chrono::seconds{T0 + 3600});
    f.Round(*a);
    EXPECT_TRUE(AddrMessages(f, *a).empty());
    CNode* outbound = RelayPeer(f, "11.4.0.1:18444", false);
    EXPECT_TRUE(answer(outbound).empty());

    // The cache entry lives at most 27 hours; then the same key gets a new sample.
    SetMockTime(std::chrono::seconds{T0 + 28 * 3600});
    CNode* later = inbound("11.5.0.1:5000", 1, NetPermissionFlags::NONE);
    EXPECT_NE(answer(later), answer_a);
    // With the Addr permission the answer is a fresh sample, not the cache.
    CNode* trusted = inbound("11.6.0.1:5000", 1, NetPermissionFlags::ADDR);
    CNode* trusted2 = inbound("11.7.0.1:5000", 1, NetPermissionFlags::ADDR);
    EXPECT_NE(answer(trusted), answer(trusted2));
}

TEST_F(AddrRelayTest, AnswersToOurGetaddrAndAddrFetchConnections)
{
    NodeFixture f{Deterministic()};
    g_message_thread.AssertRole(f.Peerman());
    // An answer of 1,000 to our "getaddr" is processed in full, forwarded to nobody, and keeps
    // the answer open; a short one closes it.
    CNode* outbound = RelayPeer(f, "11.1.0.1:18444", false);
    CNode* other = RelayPeer(f, "11.2.0.1:18444", false);
    ASSERT_TRUE(PeerOf(f, outbound).m_getaddr_sent);
    f.Deliver(*outbound, "addr", AddrPayload(ManyAddrs(1000, Now()), false));
    EXPECT_EQ(Stats(f, outbound).m_addr_processed, 1000u);
    EXPECT_TRUE(PeerOf(f, outbound).m_getaddr_sent);
    f.Deliver(*outbound, "addr", AddrPayload(ManyAddrs(1, Now(), 1500), false));
    EXPECT_FALSE(PeerOf(f, outbound).m_getaddr_sent);
    EXPECT_TRUE(PeerOf(f, other).m_addrs_to_send.empty()) << "an answer is not forwarded";
    EXPECT_EQ(Stats(f, outbound).m_addr_processed, 1001u);

    // An addr-fetch connection ends with its first answer of more than one address.
    CNode* fetch = f.AddPeer(ConnectionType::ADDR_FETCH, "11.3.0.1:18444");
    f.Handshake(*fetch);
    f.Deliver(*fetch, "addr", AddrPayload(ManyAddrs(1, Now(), 1600), false));
    EXPECT_FALSE(fetch->m_disconnect) << "a single address may be the peer's own";
    f.Deliver(*fetch, "addrv2", AddrPayload(ManyAddrs(2, Now(), 1700), true));
    EXPECT_TRUE(fetch->m_disconnect);
    EXPECT_EQ(Stats(f, fetch).m_addr_processed, 3u);

    // A block-relay-only connection takes no addresses and is not punished for sending some.
    CNode* block_only = f.AddPeer(ConnectionType::BLOCK_RELAY_ONLY, "11.4.0.1:18444");
    f.Handshake(*block_only);
    f.Deliver(*block_only, "addr", AddrPayload(ManyAddrs(2000, Now()), false));
    EXPECT_FALSE(Stats(f, block_only).m_addr_relay_enabled);
    EXPECT_EQ(Stats(f, block_only).m_misbehavior_score, 0);
    EXPECT_FALSE(block_only->m_disconnect);
}

TEST_F(AddrRelayTest, OversizedMessagesAreMisbehaviour)
{
    for (const bool v2 : {false, true}) {
        NodeFixture f{Deterministic()};
        CNode* node = f.AddPeer(ConnectionType::INBOUND, "11.1.0.1:5000", NetPermissionFlags::ADDR);
        f.Handshake(*node);
        f.Deliver(*node, v2 ? "addrv2" : "addr", AddrPayload(ManyAddrs(1000, Now()), v2));
        EXPECT_EQ(Stats(f, node).m_misbehavior_score, 0);
        EXPECT_EQ(Stats(f, node).m_addr_processed, 1000u);
        f.Deliver(*node, v2 ? "addrv2" : "addr", AddrPayload(ManyAddrs(1001, Now(), 1000), v2));
        EXPECT_EQ(Stats(f, node).m_misbehavior_score, 100);
        EXPECT_EQ(Stats(f, node).m_addr_processed, 1000u) << "nothing of it processed";
        f.Round(*node);
        EXPECT_TRUE(node->m_disconnect);
    }
}

TEST_F(AddrRelayTest, SendStepAdvertisesOurAddressAndSpacesMessages)
{
    NodeFixture f{Deterministic()};
    g_message_thread.AssertRole(f.Peerman());
    // Out of initial download: a tip that is recent by the clock.
    SetMockTime(std::chrono::seconds{WITH_LOCK(cs_main, return f.Chainman().ActiveChain().Tip()->nTime) + 60});
    f.Chainman().UpdateIBDStatus();
    ASSERT_FALSE(f.Chainman().InInitialBlockDownload());
    const CService local = LookupNumericService("50.60.70.80:18444");
    ASSERT_TRUE(AddLocal(local, LOCAL_ADDR_MANUAL));

    CNode* node = f.AddPeer(ConnectionType::INBOUND, "11.1.0.1:5000");
    f.Handshake(*node);
    f.Round(*node);
    EXPECT_TRUE(AddrMessages(f, *node).empty()) << "an inbound peer that showed no interest hears nothing";

    f.Deliver(*node, "addr", AddrPayload({}, false));
    f.Round(*node);
    std::vector<Message> sent = AddrMessages(f, *node);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<CAddress> got = ReadAddrs(sent[0]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(CService{got[0]}, local);
    EXPECT_EQ(got[0].m_services, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B));
    EXPECT_EQ(got[0].m_time, Now());

    // Queued addresses wait for the next slot, about 30 s later; known ones are dropped then.
    Peer& peer = PeerOf(f, node);
    const CAddress queued = Addr("40.2.2.2:8333", Now());
    Impl(f).PushAddress(peer, queued);
    Impl(f).PushAddress(peer, queued);
    Impl(f).PushAddress(peer, got[0]);
    f.Round(*node);
    EXPECT_TRUE(AddrMessages(f, *node).empty());
    const std::chrono::microseconds next = WITH_LOCK(peer.m_addr_send_times_mutex, return peer.m_next_addr_send);
    SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(next) + 1s);
    f.Round(*node);
    sent = AddrMessages(f, *node);
    ASSERT_EQ(sent.size(), 1u);
    got = ReadAddrs(sent[0]);
    ASSERT_EQ(got.size(), 1u) << "one copy of the queued address, not our known one";
    EXPECT_EQ(CService{got[0]}, CService{queued});

    // An empty send still moves the next slot.
    const std::chrono::microseconds before = WITH_LOCK(peer.m_addr_send_times_mutex, return peer.m_next_addr_send);
    peer.m_addrs_to_send.push_back(queued);
    SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(before) + 1s);
    f.Round(*node);
    EXPECT_TRUE(AddrMessages(f, *node).empty());
    EXPECT_GT(WITH_LOCK(peer.m_addr_send_times_mutex, return peer.m_next_addr_send), before);

    // The next advertisement, about a day later, goes out although the peer knew our address:
    // its filter is reset first.
    const std::chrono::microseconds local_next =
        WITH_LOCK(peer.m_addr_send_times_mutex, return peer.m_next_local_addr_send);
    SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(local_next) + 3600s);
    f.Round(*node);
    sent = AddrMessages(f, *node);
    ASSERT_EQ(sent.size(), 1u);
    got = ReadAddrs(sent[0]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(CService{got[0]}, local);
    RemoveLocal(local);

    // A full queue does not grow; a time beyond 32 bits leaves with its low 32 bits.
    for (const CAddress& a : ManyAddrs(1200, Now())) Impl(f).PushAddress(peer, a);
    EXPECT_EQ(peer.m_addrs_to_send.size(), 1000u);
    peer.m_addrs_to_send.clear();
    const NodeSeconds far{std::chrono::seconds{(int64_t{1} << 32) + 77}};
    Impl(f).PushAddress(peer, Addr("40.3.3.3:8333", far));
    SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(
                    WITH_LOCK(peer.m_addr_send_times_mutex, return peer.m_next_addr_send)) + 1s);
    f.Round(*node);
    sent = AddrMessages(f, *node);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(ReadAddrs(sent[0]).size(), 1u);
    EXPECT_EQ(ReadAddrs(sent[0])[0].m_time, NodeSeconds{77s});
    EXPECT_LE(peer.m_addrs_to_send.capacity(), 40u) << "the large queue is released";
}

TEST_F(AddrRelayTest, RefusalsAndTheirLogLines)
{
    const test::ChildOutcome outcome = test::RunInChild(m_dir.path(), [] {
        test::ChildChecks check;
        SetMockTime(std::chrono::seconds{T0});
        NodeFixtureOptions options;
        options.peerman.deterministic_rng = true;
        NodeFixture f{options};
        CNode* inbound = f.AddPeer(ConnectionType::INBOUND, "11.1.0.1:5000", NetPermissionFlags::ADDR); // peer=0
        f.Handshake(*inbound);
        f.Deliver(*inbound, "addr", AddrPayload(ManyAddrs(1001, Now()), false));
        check(inbound->m_disconnect == false, "marked, acted on in the send round");
        CNode* inbound2 = f.AddPeer(ConnectionType::INBOUND, "11.2.0.1:5000"); // peer=1
        f.Handshake(*inbound2);
        f.Deliver(*inbound2, "addrv2", AddrPayload(ManyAddrs(1002, Now()), true));
        f.Deliver(*inbound2, "getaddr");
        f.Deliver(*inbound2, "getaddr");
        SetMockTime(std::chrono::seconds{T0 + 5});
        f.Deliver(*inbound2, "addr", AddrPayload(ManyAddrs(3, Now()), false));
        CNode* block_only = f.AddPeer(ConnectionType::BLOCK_RELAY_ONLY, "11.3.0.1:18444"); // peer=2
        f.Handshake(*block_only);
        f.Deliver(*block_only, "addrv2", AddrPayload({}, true));
        f.Deliver(*block_only, "getaddr");
        CNode* fetch = f.AddPeer(ConnectionType::ADDR_FETCH, "11.4.0.1:18444"); // peer=3
        f.Handshake(*fetch);
        f.Deliver(*fetch, "addr", AddrPayload(ManyAddrs(2, Now()), false));
        check(fetch->m_disconnect, "addr-fetch done");
        // A malformed entry fails the whole message: nothing of it is stored.
        const size_t before = f.Addrman().Size();
        std::vector<unsigned char> bad = AddrPayload(ManyAddrs(2, Now(), 50), true);
        bad[0] = 3;
        bad.insert(bad.end(), {0, 0, 0, 0, 1, 0x01, 0x05, 1, 2, 3, 4, 5, 0, 1});
        bool threw{false};
        try {
            f.Deliver(*inbound2, "addrv2", bad);
        } catch (const std::exception&) {
            threw = true;
        }
        check(threw && f.Addrman().Size() == before, "a bad BIP 155 length fails the message");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {
             "Misbehaving: peer=0: addr message size = 1001\n",
             "Misbehaving: peer=1: addrv2 message size = 1002\n",
             "Ignoring repeated \"getaddr\". peer=1\n",
             "Received addr: 3 addresses (1 processed, 2 rate-limited) from peer=1\n",
             "ignoring addrv2 message from block-relay-only peer=2\n",
             "Ignoring \"getaddr\" from block-relay-only connection. peer=2\n",
             "addrfetch connection completed, disconnecting peer=3",
         }) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

TEST_F(AddrRelayTest, TwoNodesExchangeAddressesOverLoopback)
{
    SetMockTime(0s);
    const test::ChildOutcome outcome = test::RunInChild(m_dir.path(), [] {
        test::ChildChecks check;
        NodeFixture a;
        NodeFixture b;
        // A knows addresses of both kinds; B asks for them when it connects.
        std::vector<CAddress> book = ManyAddrs(100, Now() - 1h);
        for (int i = 0; i < 100; ++i) book.push_back(Onion(static_cast<uint8_t>(i + 1), Now() - 1h));
        a.Addrman().Add(book, Host("11.99.0.1"));
        const uint16_t port = test::FreeLoopbackPort();
        check(a.Start(port), "start a");
        check(b.Start(0), "start b");
        CNode* out = b.ConnectTo(LookupNumericService("127.0.0.1", port), ConnectionType::OUTBOUND_FULL_RELAY);
        check(out != nullptr, "b connects");
        if (!out) return false;
        // A's answer leaves in its send round as "addrv2" (B asked for BIP 155 addresses) and B
        // stores what it can reach, onion addresses included.
        check(test::WaitFor([&] { return b.Addrman().Size() > 0; }), "b learnt addresses from a");
        CNodeStateStats stats;
        check(b.Peerman().GetNodeStateStats(out->GetId(), stats) && stats.m_addr_processed > 0 &&
                  stats.m_addr_rate_limited == 0,
              "processed without rate limit");
        check(b.Addrman().Size(NET_ONION) > 0, "onion addresses arrived");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(test::Contains(outcome.log, "received: addrv2 (")) << outcome.log;
}

} // namespace
