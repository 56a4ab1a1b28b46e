// Name resolution through a recording resolver (no DNS), subnet text, CJDNS relabelling, network
// names, the reachable set, avoided ports and Unix socket names.

#include <netbase.h>

#include <test/util/child_log.h>
#include <test/util/tempdir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

// Has to be a well-formed onion name, because the tests expect it to be parsed, printed back
// unchanged and answered with no resolver call.
const std::string ONION_NAME{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};

// Parses without any name lookup, trying IPv4 before IPv6. Text that is neither marks the test as
// failed but does not stop it: the caller gets a default-constructed address.
CNetAddr Numeric(const std::string& text)
{
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return CNetAddr{v4};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return CNetAddr{v6};
    ADD_FAILURE() << "not numeric: " << text;
    return {};
}

/** A resolver that answers numeric text itself, names from a table, and records every call. */
class RecordingResolver
{
public:
    // One entry per call, in order: the text asked for and whether a lookup was allowed. Tests
    // clear it between steps, so that each check sees its own calls only.
    std::vector<std::pair<std::string, bool>> calls;
    // Searched from the front, so the first entry with a matching name wins. Its addresses are
    // handed back as they stand, including kinds the callers are expected to drop.
    std::vector<std::pair<std::string, std::vector<CNetAddr>>> names;

    // The returned function keeps a pointer to this object, so the object must stay in place and
    // outlive every use of the function.
    NameResolverFn Fn()
    {
        return [this](const std::string& name, bool allow_lookup) {
            // Recorded before any answer is chosen, so refused and unknown names show up too.
            calls.emplace_back(name, allow_lookup);
            in_addr v4;
            in6_addr v6;
            // The vector type is spelled out because the lambda's return type is deduced, and
            // every return has to agree on it.
            if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return std::vector<CNetAddr>{CNetAddr{v4}};
            if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return std::vector<CNetAddr>{CNetAddr{v6}};
            // Numeric text has been answered by now; only the table depends on permission, as DNS
            // would.
            if (!allow_lookup) return std::vector<CNetAddr>{};
            for (const auto& [n, addrs] : names) {
                if (n == name) return addrs;
            }
            return std::vector<CNetAddr>{};
        };
    }
};

/** Puts the process-wide resolver and reachable set back however a test leaves them. */
class NetbaseTest : public ::testing::Test
{
protected:
    void SetUp() override { g_name_resolver = m_resolver.Fn(); }
    // Runs even when a test stops at a fatal assertion. The resolver is reset here, while
    // m_resolver still exists, because the installed function points into it.
    void TearDown() override
    {
        ResetNameResolver();
        g_reachable_networks.Reset();
    }
    RecordingResolver m_resolver;
};

} // namespace

TEST_F(NetbaseTest, LookupServicesSplitsHostAndPort)
{
    struct Case {
        std::string text;
        std::string resolved_host; // what the resolver is asked for ("" when it is not asked)
        std::string result;        // "" when nothing is found
    };
    // The default port is 9000, used when the text has none. A port that does not parse is left in
    // the host: "host:99999" is asked for whole and is not in the table. Several colons without
    // brackets are an address, not a port.
    const std::vector<Case> cases{
        {"[2001:db8::1]:8444", "2001:db8::1", "[2001:db8::1]:8444"},
        {"2001:db8::1", "2001:db8::1", "[2001:db8::1]:9000"},
        {"1.2.3.4:80", "1.2.3.4", "1.2.3.4:80"},
        {"1.2.3.4", "1.2.3.4", "1.2.3.4:9000"},
        {"[1.2.3.4]", "1.2.3.4", "1.2.3.4:9000"},
        {"host:0", "host", "5.6.7.8:0"},
        {"host:99999", "host:99999", ""},
        {"host:-1", "host:-1", ""},
        {ONION_NAME + ":1234", "", ONION_NAME + ":1234"},
        {"", "", ""},
        {"host\0:80"s, "", ""},
        {"1.2.3.4\0"s, "", ""},
    };
    m_resolver.names = {{"host", {Numeric("5.6.7.8")}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        m_resolver.calls.clear();
        const auto found = LookupService(c.text, 9000, /*allow_lookup=*/true);
        EXPECT_EQ(found ? found->ToStringAddrPort() : "", c.result);
        // An empty host demands that no call was made, which tells text refused beforehand from a
        // name the resolver did not know.
        if (c.resolved_host.empty()) {
            EXPECT_TRUE(m_resolver.calls.empty());
        } else {
            ASSERT_EQ(m_resolver.calls.size(), 1u);
            EXPECT_EQ(m_resolver.calls[0].first, c.resolved_host);
        }
    }
}

TEST_F(NetbaseTest, ResolverAnswersAreFilteredAndLimited)
{
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("seed.example.org"));
    m_resolver.names = {{"many", {Numeric("1.1.1.1"), internal, Numeric("2.2.2.2"), Numeric("3.3.3.3")}}};

    const auto two = LookupHostAddresses("many", 2, true);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].ToStringAddr(), "1.1.1.1");
    EXPECT_EQ(two[1].ToStringAddr(), "2.2.2.2");
    // A limit of 0 means no limit: four answers less the internal one make three.
    EXPECT_EQ(LookupHostAddresses("many", 0, true).size(), 3u);
    EXPECT_EQ(LookupServices("many:5", 1, true, 0).size(), 3u);
    EXPECT_EQ(LookupHostAddress("many", true)->ToStringAddr(), "1.1.1.1");

    // Without permission the resolver is told so, and our table answers nothing.
    m_resolver.calls.clear();
    EXPECT_FALSE(LookupHostAddress("many", false));
    ASSERT_EQ(m_resolver.calls.size(), 1u);
    EXPECT_FALSE(m_resolver.calls[0].second);

    // Texts with a NUL never reach the resolver, whichever entry point they take.
    m_resolver.calls.clear();
    // The s suffix keeps all 13 bytes. A plain literal would end at the NUL and become "many",
    // which the table does answer.
    const std::string nul = "many\0.example"s;
    EXPECT_TRUE(ResolveHostAddresses(nul, 0, true, g_name_resolver).empty());
    EXPECT_TRUE(LookupHostAddresses(nul, 0, true).empty());
    EXPECT_FALSE(LookupHostAddress(nul, true));
    EXPECT_TRUE(LookupServices(nul, 1, true, 0).empty());
    EXPECT_FALSE(LookupService(nul, 1, true));
    EXPECT_EQ(LookupNumericService("1.2.3.4\0"s, 7), CService{});
    EXPECT_FALSE(LookupSubNet("1.2.3.4\0/8"s).IsValid());
    // One check covers the seven lookups above, since the log was cleared before the first of
    // them.
    EXPECT_TRUE(m_resolver.calls.empty());

    // Onion names are answered without the resolver.
    const auto onion = LookupHostAddress(ONION_NAME, true);
    ASSERT_TRUE(onion);
    EXPECT_TRUE(onion->IsOnion());
    EXPECT_TRUE(m_resolver.calls.empty());

    EXPECT_EQ(LookupNumericService("1.2.3.4:5", 7).ToStringAddrPort(), "1.2.3.4:5");
    // The name is in the table, so the empty result comes from the refused lookup, which the next
    // line confirms.
    EXPECT_EQ(LookupNumericService("many", 7), CService{});
    EXPECT_FALSE(m_resolver.calls.back().second);
}

TEST_F(NetbaseTest, LookupSubNetTable)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        // text, ToString of a valid result ("" for the invalid subnet)
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"10.0.0.0/255.0.0.0", "10.0.0.0/8"},
        {"10.0.0.0/255.255.254.0", "10.0.0.0/23"},
        {"10.0.0.1", "10.0.0.1/32"},
        {"10.0.0.0/+8", "10.0.0.0/8"},
        {"10.0.0.0/0", "0.0.0.0/0"},
        {"10.0.0.0/32", "10.0.0.0/32"},
        {"10.0.0.0/+-8", ""},
        {"10.0.0.0/-8", ""},
        {"10.0.0.0/33", ""},
        {"10.0.0.0/256", ""},
        {"10.0.0.0/8 ", ""},
        {"10.0.0.0/", ""},
        {"10.0.0.0/255.0.255.0", ""},
        {"10.0.0.0/ffff::", ""},
        {"/8", ""},
        {"", ""},
        {"host.example/8", ""},
        {"host.example", ""},
        {"2001:db8::/32", "2001:db8::/32"},
        {"2a00:1450:4001::68", "2a00:1450:4001::68/128"},
        {"[2a00::1]/16", "2a00::/16"},
        {"2a00::1/ffff:ff00::", "2a00::/24"},
        {"2a00::1/129", ""},
        {"::/0", "::/0"},
        {ONION_NAME, ONION_NAME},
        {ONION_NAME + "/8", ""},
    };
    // The name would resolve if lookups were allowed, so its invalid results show that subnets
    // take numeric hosts only.
    m_resolver.names = {{"host.example", {Numeric("9.9.9.9")}}};
    g_reachable_networks.Remove(NET_CJDNS);
    for (const auto& [text, expected] : cases) {
        const CSubNet s = LookupSubNet(text);
        EXPECT_EQ(s.IsValid(), !expected.empty()) << text;
        if (!expected.empty()) {
            EXPECT_EQ(s.ToString(), expected) << text;
        }
    }
    for (const auto& [name, allow] : m_resolver.calls) EXPECT_FALSE(allow) << name; // no DNS, ever
}

// The same fc00:: text is read as CJDNS while that network is reachable and as plain IPv6 once it
// is removed, so the order of the two halves matters.
TEST_F(NetbaseTest, CjdnsRelabellingFollowsReachability)
{
    const CService fc{Numeric("fc00::1"), 8333};
    ASSERT_TRUE(g_reachable_networks.Contains(NET_CJDNS));
    EXPECT_TRUE(RelabelAsCJDNS(fc).IsCJDNS());
    EXPECT_EQ(RelabelAsCJDNS(fc).GetPort(), 8333);
    EXPECT_TRUE(MaybeFlipToCJDNS(fc).IsCJDNS());
    EXPECT_TRUE(RelabelAsCJDNS(CService{Numeric("fd00::1"), 1}).IsIPv6()); // only fc00::/8
    EXPECT_TRUE(RelabelAsCJDNS(CService{Numeric("1.2.3.4"), 1}).IsIPv4());

    // A CJDNS subnet is a single address: a prefix length makes it invalid.
    EXPECT_FALSE(LookupSubNet("fc00::1/64").IsValid());
    const CSubNet cjdns_single = LookupSubNet("fc00::1");
    EXPECT_EQ(cjdns_single.ToString(), "fc00::1");
    EXPECT_TRUE(cjdns_single.Match(RelabelAsCJDNS(fc)));
    // The address bytes are equal, but this one is still labelled IPv6, and a match needs the same
    // network.
    EXPECT_FALSE(cjdns_single.Match(Numeric("fc00::1")));

    g_reachable_networks.Remove(NET_CJDNS);
    EXPECT_TRUE(RelabelAsCJDNS(fc).IsIPv6());
    const CSubNet ipv6_net = LookupSubNet("fc00::1/64");
    EXPECT_EQ(ipv6_net.ToString(), "fc00::/64");
    EXPECT_TRUE(ipv6_net.Match(Numeric("fc00::2")));
}

TEST_F(NetbaseTest, NetworkNamesAndReachableSet)
{
    const std::vector<std::pair<std::string, Network>> parse{
        {"ipv4", NET_IPV4}, {"IPv6", NET_IPV6}, {"onion", NET_ONION}, {"TOR", NET_ONION}, {"i2p", NET_I2P},
        {"CJDNS", NET_CJDNS}, {"internal", NET_UNROUTABLE}, {"not_publicly_routable", NET_UNROUTABLE}, {"", NET_UNROUTABLE},
        {"ipv4 ", NET_UNROUTABLE},
    };
    for (const auto& [text, net] : parse) EXPECT_EQ(ParseNetwork(text), net) << text;
    for (int n = NET_UNROUTABLE; n < NET_MAX; ++n) {
        const Network net = static_cast<Network>(n);
        const std::string name = GetNetworkName(net);
        // These two do not survive the round trip: "internal", for one, parses to NET_UNROUTABLE,
        // as the table above shows.
        if (net != NET_UNROUTABLE && net != NET_INTERNAL) {
            EXPECT_EQ(ParseNetwork(name), net);
        }
    }
    EXPECT_EQ(GetNetworkName(NET_INTERNAL), "internal");
    test::TempDir dir;
    // Run in a child so that the deprecation warning lands in a log the test can read.
    const test::ChildOutcome tor = test::RunInChild(dir.path(), [] { return ParseNetwork("tor") == NET_ONION; });
    EXPECT_TRUE(tor.success);
    EXPECT_THAT(tor.log, ::testing::HasSubstr("[warning] Net name 'tor' is deprecated and will be removed in the future. You should use 'onion' instead.\n"));
    EXPECT_EQ(ListNetworkNames(false), (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns"}));
    EXPECT_EQ(ListNetworkNames(true).size(), 6u);
    EXPECT_EQ(ListNetworkNames(true).back(), "not_publicly_routable");
    EXPECT_EQ(GetNetworkNames(), ListNetworkNames());
    EXPECT_TRUE(IsIPNetwork(NET_IPV4));
    EXPECT_TRUE(IsIPNetwork(NET_IPV6));
    EXPECT_FALSE(IsIPNetwork(NET_CJDNS));

    // The five named networks plus NET_UNROUTABLE and NET_INTERNAL.
    EXPECT_EQ(g_reachable_networks.All().size(), 7u);
    g_reachable_networks.RemoveAll();
    EXPECT_FALSE(g_reachable_networks.Contains(NET_IPV4));
    g_reachable_networks.Add(NET_ONION);
    EXPECT_TRUE(g_reachable_networks.Contains(Numeric("0.0.0.0")) == false);
    EXPECT_EQ(g_reachable_networks.All(), (std::unordered_set<Network>{NET_ONION}));
    g_reachable_networks.Reset();
    EXPECT_TRUE(g_reachable_networks.Contains(Numeric("8.8.8.8")));
    EXPECT_TRUE(g_reachable_networks.Contains(NET_UNROUTABLE));
}

TEST(Netbase, AvoidedPortsAndUnixSocketNames)
{
    int avoided = 0;
    // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and the loop would
    // never end.
    for (uint32_t p = 0; p <= 65535; ++p) avoided += IsAvoidedPort(static_cast<uint16_t>(p));
    // Pins the size of the port list, so adding or dropping an entry means updating this number.
    EXPECT_EQ(avoided, 85);
    for (const uint16_t p : {1, 22, 6667, 27017, 10080}) EXPECT_TRUE(IsAvoidedPort(p)) << p;
    for (const uint16_t p : {0, 2, 8080, 8333, 65535}) EXPECT_FALSE(IsAvoidedPort(p)) << p;
    EXPECT_TRUE(IsBadPort(22));

    // The prefix alone is accepted, with an empty path.
    EXPECT_TRUE(IsUnixSocketName("unix:"));
    EXPECT_TRUE(IsUnixSocketName("unix:/tmp/tor.sock"));
    EXPECT_FALSE(IsUnixSocketName("UNIX:/tmp/tor.sock"));
    EXPECT_FALSE(IsUnixSocketName("unix"));
    EXPECT_FALSE(IsUnixSocketName("/tmp/tor.sock"));
    // 107 bytes is the longest path that leaves room for the terminating NUL in the 108-byte
    // sun_path on Linux; the prefix does not count.
    EXPECT_TRUE(IsUnixSocketName("unix:" + std::string(107, 'a')));
    EXPECT_FALSE(IsUnixSocketName("unix:" + std::string(108, 'a')));
    EXPECT_TRUE(IsUnixSocketPath("unix:x"));
}
