// The node's own-address table: scores and ports, the discover and reachability filters, which
// address each peer is offered, when the peer's report replaces it, and the listening port.

#include <net.h>

#include <addrman.h>
#include <common/args.h>
#include <common/netif.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/ui_interface.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <util/sock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace {

// Also compared with the printed form of the address, so it has to stay in lower case.
const std::string ONION_NAME{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};

// Uses EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
// value.
CNetAddr Onion()
{
    CNetAddr a;
    EXPECT_TRUE(a.SetSpecialName(ONION_NAME));
    return a;
}

// The address table, the two flags and the reachable networks are process-wide globals, so the
// fixture resets them before and after each test to keep one test's entries out of the next.
class LocalAddressTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
        Clear();
    }
    void TearDown() override { Clear(); }
    // Leaves listening and discovery switched on with an empty table; a test then switches off
    // just what it wants to study. The table may be touched only under its mutex.
    static void Clear()
    {
        LOCK(g_local_addresses_mutex);
        g_local_addresses.clear();
        g_listen_enabled = true;
        g_discover_enabled = true;
        g_reachable_networks.Reset();
    }
    // Looks an address up in a copy of the table. The key is the address without its port, so a
    // CService with any port finds the same entry. The result is returned by value because the
    // copy dies with this call.
    static std::optional<LocalAddressInfo> Entry(const CNetAddr& addr)
    {
        const auto table = CopyLocalAddresses();
        const auto it = table.find(addr);
        if (it == table.end()) return std::nullopt;
        return it->second;
    }
    // Builds a peer without a socket: the address rules look at its address, its connection type
    // and whether it came in through the onion listener, and no data is sent.
    std::unique_ptr<CNode> Peer(const std::string& addr, ConnectionType type = ConnectionType::INBOUND,
                                bool inbound_onion = false)
    {
        return std::make_unique<CNode>(m_next_id++, nullptr, CAddress{LookupNumericService(addr), NODE_NONE}, 0, 1,
                                       CService{}, "", type, inbound_onion, 0, CNodeOptions{});
    }
    // Starts again at 0 in each test, since the framework creates a new fixture object every time.
    NodeId m_next_id{0};
};

// A new address takes the claimed score. For a known one, a claim at least as high as the stored
// score sets the port and stores the claim plus one: 1 against 1 gives 2, and later 4 against 2
// gives 5. A lower claim is still accepted but leaves score and port alone.
TEST_F(LocalAddressTest, ScoresRiseAndPortsFollowTheStrongerClaim)
{
    struct Step {
        const char* service;
        int score;
        bool accepted;
        int32_t want_score;
        uint16_t want_port;
    };
    constexpr int32_t MAX{std::numeric_limits<int32_t>::max()};
    const Step steps[]{
        {"1.2.3.4:1000", 1, true, 1, 1000},
        {"1.2.3.4:2000", 1, true, 2, 2000},
        {"1.2.3.4:3000", 0, true, 2, 2000}, // a weaker claim changes nothing
        {"1.2.3.4:4000", 4, true, 5, 4000},
        {"5.6.7.8:1", MAX, true, MAX, 1},
        {"5.6.7.8:2", MAX, true, MAX, 2}, // saturates
    };
    // The steps share one table, so each expected score builds on the rows before it.
    for (const Step& s : steps) {
        const CService service = LookupNumericService(s.service);
        EXPECT_EQ(AddLocal(service, s.score), s.accepted) << s.service;
        const auto e = Entry(service);
        ASSERT_TRUE(e) << s.service;
        EXPECT_EQ(e->m_score, s.want_score) << s.service;
        EXPECT_EQ(e->m_port, s.want_port) << s.service;
    }
    // Six claims make two entries, because the port is not part of the key.
    EXPECT_EQ(CopyLocalAddresses().size(), 2u);

    // A sighting ignores the port and adds one to the score, without going past the maximum: 5
    // becomes 6 below, and an address that isn't in the table returns false.
    EXPECT_TRUE(MarkLocalAddressSeen(LookupNumericService("5.6.7.8:9")));
    EXPECT_EQ(Entry(LookupNumericService("5.6.7.8"))->m_score, MAX);
    EXPECT_TRUE(MarkLocalAddressSeen(LookupNumericService("1.2.3.4:9")));
    EXPECT_EQ(Entry(LookupNumericService("1.2.3.4"))->m_score, 6);
    EXPECT_FALSE(MarkLocalAddressSeen(LookupNumericService("9.9.9.9:1")));

    // Connected after the steps above, so the count covers just the removals and additions that
    // follow.
    int signals{0};
    auto conn = g_node_ui_signals.NotifyNetworkLocalChanged.connect([&] { ++signals; });
    RemoveLocal(LookupNumericService("1.2.3.4:7")); // another port still removes it
    EXPECT_FALSE(Entry(LookupNumericService("1.2.3.4")));
    RemoveLocal(LookupNumericService("9.9.9.9:1"));
    EXPECT_EQ(signals, 2) << "the signal fires even for an unknown address";
    EXPECT_TRUE(AddLocal(LookupNumericService("7.7.7.7:1"), 1));
    EXPECT_TRUE(AddLocal(LookupNumericService("7.7.7.7:1"), 1));
    EXPECT_EQ(signals, 3) << "only a new entry is announced";
    // The signal object outlives this test and the handler refers to a local counter, so it has to
    // be disconnected before the test returns.
    conn.disconnect();
}

TEST_F(LocalAddressTest, FiltersByRoutabilityDiscoverAndReachability)
{
    // Private and loopback addresses are refused whatever score they claim.
    EXPECT_FALSE(AddLocal(LookupNumericService("192.168.1.5:1"), 4));
    EXPECT_FALSE(AddLocal(LookupNumericService("127.0.0.1:1"), 4));

    // With discovery off, an address learned from port mapping is refused, while one set by the
    // user is still taken.
    g_discover_enabled = false;
    EXPECT_FALSE(AddLocal(LookupNumericService("1.2.3.4:1"), LOCAL_ADDR_MAPPED));
    EXPECT_FALSE(Entry(LookupNumericService("1.2.3.4")));
    EXPECT_TRUE(AddLocal(LookupNumericService("1.2.3.4:1"), LOCAL_ADDR_MANUAL));
    g_discover_enabled = true;

    // From here IPv4 is the sole reachable network, so the refusals below come from reachability
    // or routability and not from the score.
    g_reachable_networks.RemoveAll();
    g_reachable_networks.Add(NET_IPV4);
    EXPECT_TRUE(AddLocal(CService{Onion(), 1}, LOCAL_ADDR_MANUAL)) << "our onion service, though onion is unreachable";
    // 2001:db8::/32 is reserved for documentation and not routable at all; the 2a00:: address on
    // the next line is routable but belongs to an unreachable network.
    EXPECT_FALSE(AddLocal(LookupNumericService("[2001:db8::1]:1"), LOCAL_ADDR_MANUAL));
    EXPECT_FALSE(AddLocal(LookupNumericService("[2a00::1]:1"), LOCAL_ADDR_MANUAL));
    EXPECT_FALSE(AddLocal(LookupNumericService("[fc00::1]:1"), LOCAL_ADDR_MANUAL));

    // The same fc00:: address that was just refused is now accepted. Without CJDNS it counts as a
    // private IPv6 address.
    g_reachable_networks.Add(NET_CJDNS);
    EXPECT_TRUE(AddLocal(LookupNumericService("[fc00::1]:1"), LOCAL_ADDR_MANUAL));
    bool cjdns{false};
    for (const auto& [addr, info] : CopyLocalAddresses()) cjdns |= addr.GetNetwork() == NET_CJDNS;
    EXPECT_TRUE(cjdns) << "fc00::/8 is stored as CJDNS while CJDNS is reachable";
}

// A clearnet peer must be offered the IPv4 address and an onion peer the onion one. Crossing them
// would let a peer link the node's two identities.
TEST_F(LocalAddressTest, PrivacyNetworksAreKeptApart)
{
    ASSERT_TRUE(AddLocal(LookupNumericService("1.2.3.4:8000"), LOCAL_ADDR_BOUND));
    ASSERT_TRUE(AddLocal(CService{Onion(), 9000}, LOCAL_ADDR_MANUAL));
    const auto clear = Peer("5.6.7.8:1");
    EXPECT_EQ(BestLocalAddressForPeer(*clear).ToStringAddrPort(), "1.2.3.4:8000");
    // Onion connections arrive from the local Tor proxy, so the address is loopback and the flag
    // alone tells that the peer belongs to a privacy network.
    const auto via_onion = Peer("127.0.0.1:1", ConnectionType::INBOUND, /*inbound_onion=*/true);
    EXPECT_TRUE(via_onion->IsPrivacyNetworkPeer());
    EXPECT_EQ(BestLocalAddressForPeer(*via_onion).ToStringAddrPort(), ONION_NAME + ":9000");

    // A node that isn't listening has no address to offer, even with a filled table. The result is
    // then unroutable but still carries the listening port.
    g_listen_enabled = false;
    const CService none = BestLocalAddressForPeer(*clear);
    EXPECT_FALSE(none.IsRoutable());
    EXPECT_EQ(none.GetPort(), DetermineListenPort());
}

TEST_F(LocalAddressTest, ReportedAddressReplacesOursWhenItQualifies)
{
    // Keeps our own addresses out of the choice, so that whatever is offered comes from the peer's
    // report.
    g_listen_enabled = false;
    const auto inbound = Peer("5.6.7.8:1");
    const auto outbound = Peer("5.6.7.9:1", ConnectionType::OUTBOUND_FULL_RELAY);
    EXPECT_FALSE(GetLocalAddrForPeer(*inbound)) << "nothing to offer and no report";
    inbound->SetAddrLocal(LookupNumericService("9.9.9.9:7777"));
    outbound->SetAddrLocal(LookupNumericService("9.9.9.9:7777"));
    // An inbound peer dialled the address it reports, so its port is the one that works. An
    // outbound peer sees the source port of our connection, which nobody can dial, so the
    // listening port takes its place.
    EXPECT_EQ(GetLocalAddrForPeer(*inbound)->ToStringAddrPort(), "9.9.9.9:7777");
    EXPECT_EQ(GetLocalAddrForPeer(*outbound)->ToStringAddrPort(), "9.9.9.9:" + std::to_string(DetermineListenPort()));

    g_discover_enabled = false;
    EXPECT_FALSE(GetLocalAddrForPeer(*inbound)) << "reports are ignored without -discover";
    g_discover_enabled = true;
    // Has a private address, so its view of us says nothing about how the public network sees us.
    const auto local_peer = Peer("10.0.0.1:1");
    local_peer->SetAddrLocal(LookupNumericService("9.9.9.9:7777"));
    EXPECT_FALSE(GetLocalAddrForPeer(*local_peer)) << "an unroutable peer's report is ignored";

    // With an own address, the report wins one time in eight above the manual score, else one
    // in two.
    g_listen_enabled = true;
    struct Case {
        int adds;
        int lo;
        int hi;
    };
    // Adding the address twice lifts its score above the manual one, so about 2000 / 8 = 250
    // reports should win; adding it once gives about 1000. The bounds lie more than six standard
    // deviations from those means, so a chance failure is very unlikely.
    for (const Case& c : {Case{2, 150, 350}, Case{1, 850, 1150}}) {
        {
            // Emptying the table makes the score start afresh; otherwise the single add of the
            // second case would land on the entry left by the first. The inner block releases the
            // mutex before AddLocal is called.
            LOCK(g_local_addresses_mutex);
            g_local_addresses.clear();
        }
        for (int i = 0; i < c.adds; ++i) AddLocal(LookupNumericService("1.2.3.4:8000"), LOCAL_ADDR_MANUAL);
        int reported{0};
        for (int i = 0; i < 2000; ++i) reported += GetLocalAddrForPeer(*inbound)->ToStringAddrPort() == "9.9.9.9:7777";
        EXPECT_GE(reported, c.lo) << c.adds;
        EXPECT_LE(reported, c.hi) << c.adds;
    }
}

TEST_F(LocalAddressTest, ListenPortFromBindThenWhitebindThenPort)
{
    test::TempDir dir;
    // Runs in a child process, so the forced arguments vanish with it and don't reach other tests.
    const auto outcome = test::RunInChild(dir.path(), [] {
        auto list = [](std::initializer_list<const char*> items) {
            UniValue v{UniValue::VARR};
            for (const char* i : items) v.Append(UniValue{UniValue::VSTR, i});
            return v;
        };
        // The settings pile up from here on: each one is added while the earlier ones stay, which
        // shows that it outranks them.
        bool ok{DetermineListenPort() == Params().GetDefaultPort()};
        g_args.ForceSetValue("-port", int64_t{7000});
        ok &= DetermineListenPort() == 7000;
        // The first entry is passed over because of its noban permission, so the port comes from
        // the second, 6000.
        g_args.ForceSetValue("-whitebind", list({"noban@1.2.3.4:5000", "relay@1.2.3.4:6000"}));
        ok &= DetermineListenPort() == 6000;
        // The first entry names no port and is passed over, which leaves 9000 from the second.
        g_args.ForceSetValue("-bind", list({"0.0.0.0", "0.0.0.0:9000"}));
        ok &= DetermineListenPort() == 9000;
        std::printf("port %u\n", static_cast<unsigned>(DetermineListenPort()));
        return ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

TEST_F(LocalAddressTest, DiscoverAddsInterfaceAddressesInANamespace)
{
    test::TempDir dir;
    const auto outcome = test::RunInChild(dir.path(), [] {
        std::string why;
        // Creating a network namespace may not be permitted on the machine. The child then prints
        // a SKIP line and reports success, and the parent looks for that line in the log.
        if (!test::EnterNetworkNamespace({"11.5.0.1/16", "10.9.0.1/16"}, why)) {
            std::printf("SKIP: %s\n", why.c_str());
            return true;
        }
        bool ok{true};
        bool saw_routable{false};
        for (const CNetAddr& a : GetLocalAddresses()) {
            ok &= !a.IsLocal(); // loopback is skipped
            saw_routable |= a.ToStringAddr() == "11.5.0.1";
        }
        ok &= saw_routable;
        Discover();
        const auto table = CopyLocalAddresses();
        ok &= table.size() == 1 && table.begin()->first.ToStringAddr() == "11.5.0.1" &&
              table.begin()->second.m_score == LOCAL_ADDR_INTERFACE;
        return ok;
    });
    // The skip has to be raised here, since the child hands back just a result and its log.
    if (outcome.log.find("SKIP: ") != std::string::npos) GTEST_SKIP() << outcome.log;
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_NE(outcome.log.find("Discover: 11.5.0.1"), std::string::npos) << outcome.log;
}

TEST_F(LocalAddressTest, BoundRoutableAddressesAreAdvertisedUnlessExcluded)
{
    test::TempDir dir;
    const auto outcome = test::RunInChild(dir.path(), [] {
        std::string why;
        if (!test::EnterNetworkNamespace({"11.1.0.1/16", "11.2.0.1/16", "11.3.0.1/16"}, why)) {
            std::printf("SKIP: %s\n", why.c_str());
            return true;
        }
        NetGroupManager netgroupman{{}};
        AddrMan addrman{netgroupman, true, 0};
        CConnman connman{1, 2, addrman, netgroupman, Params()};
        const uint16_t port = test::FreeLoopbackPort();
        CConnman::Options options;
        options.m_binds = {LookupNumericService("11.1.0.1", port), LookupNumericService("127.0.0.1", port)};
        options.m_onion_binds = {LookupNumericService("11.2.0.1", port)};
        options.m_white_binds = {WhitebindEntry{NetPermissionFlags::NO_BAN, LookupNumericService("11.3.0.1", port)}};
        // Binds without starting the connection manager, so no threads or peers are involved.
        bool ok = connman.BindConfiguredAddresses(options);
        const auto table = CopyLocalAddresses();
        for (const auto& [addr, info] : table) std::printf("local %s %d\n", addr.ToStringAddr().c_str(), info.m_score);
        ok &= table.size() == 1 && table.begin()->first.ToStringAddr() == "11.1.0.1" &&
              table.begin()->second.m_score == LOCAL_ADDR_BOUND && table.begin()->second.m_port == port;
        return ok;
    });
    if (outcome.log.find("SKIP: ") != std::string::npos) GTEST_SKIP() << outcome.log;
    EXPECT_TRUE(outcome.success) << outcome.log;
}

/** A netlink socket that accepts the request and answers with canned route messages. */
class FakeNetlinkSock final : public Sock
{
public:
    // The descriptor is -1 because no real socket stands behind this object.
    explicit FakeNetlinkSock(std::vector<uint8_t> reply) : Sock{-1}, m_reply{std::move(reply)} {}
    // Reports the whole request as sent and drops it, so the reply doesn't depend on what was
    // asked.
    ssize_t Send(const void*, size_t len, int) const override { return static_cast<ssize_t>(len); }
    // Copies as much of the reply as fits the buffer. Flags are ignored and nothing is consumed,
    // so every call starts again at the first byte.
    ssize_t Recv(void* buf, size_t len, int) const override
    {
        const size_t n = std::min(len, m_reply.size());
        std::memcpy(buf, m_reply.data(), n);
        return static_cast<ssize_t>(n);
    }

private:
    std::vector<uint8_t> m_reply;
};

/** One route message: header, zeroed route header, then (type, payload) attributes. */
std::vector<uint8_t> RouteMessage(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& attrs)
{
    // A 16-byte netlink header followed by a 12-byte route header, all zero until the length is
    // filled in below.
    std::vector<uint8_t> m(28, 0);
    for (const auto& [type, payload] : attrs) {
        // The attribute length counts its own 4-byte header but not the padding: a 4-byte gateway
        // gives 8.
        const uint16_t len = static_cast<uint16_t>(4 + payload.size());
        m.push_back(len & 0xff);
        m.push_back(len >> 8);
        m.push_back(type & 0xff);
        m.push_back(type >> 8);
        m.insert(m.end(), payload.begin(), payload.end());
        while (m.size() % 4) m.push_back(0);
    }
    // Taken after the padding, so the next message in a reply starts on a 4-byte boundary. A
    // message with one IPv4 gateway is 28 + 8 = 36 bytes.
    const uint32_t total = static_cast<uint32_t>(m.size());
    std::memcpy(m.data(), &total, 4);
    return m;
}

// Feeds canned replies to the gateway lookup. A route without a gateway is passed over, and a
// gateway counts only if its size fits the family asked for: 4 bytes for IPv4, 16 for IPv6.
TEST(NetifTest, GatewayIsTheFirstRouteWithOneOfTheFamilysSize)
{
    constexpr uint16_t OIF{4}, GATEWAY{5};
    // The interface index is a 32-bit number with the low byte first, so these bytes mean 3 and
    // show up as "%3" after the link-local address.
    const std::vector<uint8_t> v4{1, 1, 1, 1}, zero4{0, 0, 0, 0}, oif3{3, 0, 0, 0};
    const std::vector<uint8_t> fe80{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Joins two messages into one reply, as the kernel does when it lists several routes.
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        Network net;
        std::vector<uint8_t> reply;
        std::string want; // empty: no gateway
    };
    const std::vector<Case> cases{
        {"connected route first, then the default", NET_IPV4,
         cat(RouteMessage({{OIF, oif3}}), RouteMessage({{OIF, oif3}, {GATEWAY, v4}})), "1.1.1.1"},
        {"IPv6 link-local gateway keeps its interface", NET_IPV6, RouteMessage({{GATEWAY, fe80}, {OIF, oif3}}), "fe80::1%3"},
        {"a 16-byte gateway in an IPv4 reply is ignored", NET_IPV4, RouteMessage({{GATEWAY, fe80}}), ""},
        {"a 4-byte gateway in an IPv6 reply is ignored", NET_IPV6, RouteMessage({{GATEWAY, v4}}), ""},
        {"an all-zero gateway is none", NET_IPV4, RouteMessage({{GATEWAY, zero4}}), ""},
        {"a truncated message ends the walk", NET_IPV4,
         [&] {
             std::vector<uint8_t> m = RouteMessage({{GATEWAY, v4}});
             // Cuts the data to 34 bytes while the header still says 36, so the message must be
             // dropped instead of being read past its end.
             m.resize(m.size() - 2);
             return m;
         }(),
         ""},
    };
    // The socket factory is a global hook, so the original is kept and put back after the loop.
    const SockFactoryFn saved = g_create_sock;
    for (const Case& c : cases) {
        g_create_sock = [&](int domain, int, int) -> std::unique_ptr<Sock> {
            // The lookup must ask for a netlink socket, not an ordinary network one.
            EXPECT_EQ(domain, AF_NETLINK);
            return std::make_unique<FakeNetlinkSock>(c.reply);
        };
        const std::optional<CNetAddr> gw = QueryDefaultGateway(c.net);
        if (c.want.empty()) {
            EXPECT_FALSE(gw) << c.name;
        } else {
            ASSERT_TRUE(gw) << c.name;
            EXPECT_EQ(gw->ToStringAddr(), c.want) << c.name;
        }
    }
    g_create_sock = saved;
}

TEST(NetifTest, OnlyIpNetworksHaveAGateway)
{
    int created{0};
    const SockFactoryFn saved = g_create_sock;
    // Counts the attempts and always fails, which covers two cases at once: no attempt for a
    // network without gateways, and an empty result when no socket can be had.
    g_create_sock = [&](int, int, int) -> std::unique_ptr<Sock> {
        ++created;
        return nullptr;
    };
    EXPECT_FALSE(QueryDefaultGateway(NET_ONION));
    // An onion query has to be turned down before any socket is created.
    EXPECT_EQ(created, 0);
    EXPECT_FALSE(QueryDefaultGateway(NET_IPV4));
    // The IPv4 query did try once, so its empty result comes from the failed socket.
    EXPECT_EQ(created, 1);
    g_create_sock = saved;
}

} // namespace
