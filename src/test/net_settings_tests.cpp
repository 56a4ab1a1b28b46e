#include <common/args.h>
#include <init/net_settings.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/context.h>
#include <node/ui_interface.h>
#include <test/util/child_log.h>
#include <test/util/server_options.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Options = test::ServerOptions;

std::string Describe(const std::vector<std::string>& argv)
{
    std::string out;
    for (const auto& a : argv) out += a + " ";
    return out;
}

/** The start-up errors and warnings shown while it lives. */
class MessageCapture
{
public:
    MessageCapture()
    {
        m_connection = g_node_ui_signals.ThreadSafeMessageBox.connect(
            [this](const bilingual_str& message, const std::string&, unsigned int style) {
                (style & NodeUiSignals::ICON_ERROR ? m_errors : m_warnings).push_back(message.original);
                return false;
            });
    }
    ~MessageCapture() { m_connection.disconnect(); }
    /** The one error shown, or "" when none was. */
    std::string error() const { return m_errors.empty() ? "" : m_errors.front(); }
    const std::vector<std::string>& errors() const { return m_errors; }
    const std::vector<std::string>& warnings() const { return m_warnings; }

private:
    std::vector<std::string> m_errors;
    std::vector<std::string> m_warnings;
    boost::signals2::connection m_connection;
};

/** Puts the process-wide network settings back to their start-up state around each test, and
 *  resolves numeric names only, so that no test depends on DNS. */
class NetSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::MAIN);
        Restore();
        g_name_resolver = [](const std::string& name, bool) { return WrappedGetAddrInfo(name, /*allow_lookup=*/false); };
    }
    void TearDown() override
    {
        Restore();
        ResetNameResolver();
    }
    static void Restore()
    {
        g_reachable_networks.Reset();
        ResetProxies();
        g_name_lookup = true;
        g_listen_enabled = true;
        g_discover_enabled = true;
        g_user_agent.clear();
        LOCK(g_local_addresses_mutex);
        g_local_addresses.clear();
    }
};

const std::set<Network> ALL_NETWORKS{NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL};

std::set<Network> Reachable()
{
    const auto all = g_reachable_networks.All();
    return {all.begin(), all.end()};
}

} // namespace

TEST_F(NetSettingsTest, HostPortSyntax)
{
    const struct {
        std::vector<std::string> argv;
        std::string error; //!< "" when accepted
    } cases[]{
        {{}, ""},
        {{"-port=0"}, "Invalid port specified in -port: '0'"},
        {{"-port=70000"}, "Invalid port specified in -port: '70000'"},
        {{"-port=abc"}, "Invalid port specified in -port: 'abc'"},
        {{"-port="}, "Invalid port specified in -port: ''"},
        {{"-port=+8333"}, ""},
        {{"-port=65535", "-rpcport=65536"}, "Invalid port specified in -rpcport: '65536'"},
        {{"-rpcport=8332"}, ""},
        // The network after the last "=" is not part of the address.
        {{"-proxy=127.0.0.1:9050=onion"}, ""},
        {{"-proxy=127.0.0.1:0=onion"}, "Invalid port specified in -proxy: '127.0.0.1:0=onion'"},
        {{"-proxy=unix:/tmp/tor.sock"}, ""},
        {{"-bind=127.0.0.1:8333=onion"}, ""},
        {{"-bind=[::1]:70000"}, "Invalid port specified in -bind: '[::1]:70000'"},
        {{"-bind=unix:/tmp/node.sock"}, "Invalid port specified in -bind: 'unix:/tmp/node.sock'"},
        // Only -onion, -proxy and the ZMQ endpoints take local sockets.
        {{"-onion=unix:/tmp/tor.sock"}, ""},
        {{"-onion=127.0.0.1:x"}, "Invalid port specified in -onion: '127.0.0.1:x'"},
        {{"-i2psam=unix:/tmp/sam.sock"}, "Invalid port specified in -i2psam: 'unix:/tmp/sam.sock'"},
        {{"-i2psam=127.0.0.1:7656"}, ""},
        {{"-zmqpubrawtx=ipc:/tmp/zmq.sock"}, ""},
        {{"-zmqpubhashblock=127.0.0.1:99999"}, "Invalid port specified in -zmqpubhashblock: '127.0.0.1:99999'"},
        {{"-zmqpubrawwallettx=tcp://127.0.0.1:28332"}, ""}, // several colons: all host
        {{"-rpcbind=::1"}, ""},
        {{"-rpcbind=[::1]:0"}, "Invalid port specified in -rpcbind: '[::1]:0'"},
        {{"-whitebind=noban@127.0.0.1:0"}, "Invalid port specified in -whitebind: 'noban@127.0.0.1:0'"},
        {{"-torcontrol=127.0.0.1:9051", "-torcontrol=127.0.0.1:90510"},
         "Invalid port specified in -torcontrol: '127.0.0.1:90510'"},
        // The table's order decides which of two bad values is reported.
        {{"-whitebind=127.0.0.1:0", "-i2psam=127.0.0.1:0"}, "Invalid port specified in -i2psam: '127.0.0.1:0'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.argv));
        Options opts{c.argv};
        MessageCapture capture;
        EXPECT_EQ(ValidateHostPortOptions(opts.args), c.error.empty());
        EXPECT_EQ(capture.error(), c.error);
        EXPECT_LE(capture.errors().size(), 1u);
    }

    // The later -bind check applies the same rule.
    for (const auto& [value, ok] : std::vector<std::pair<std::string, bool>>{
             {"127.0.0.1:8333=onion", true}, {"127.0.0.1:99999=onion", false}, {"[::1]", true}}) {
        Options opts{{"-bind=" + value}};
        MessageCapture capture;
        EXPECT_EQ(CheckBindOptions(opts.args), ok) << value;
        EXPECT_EQ(capture.error(), ok ? "" : "Invalid port specified in -bind: '" + value + "'");
    }
}

TEST_F(NetSettingsTest, ReachableNetworksAndListening)
{
    std::set<Network> without_cjdns{ALL_NETWORKS};
    without_cjdns.erase(NET_CJDNS);
    const struct {
        std::vector<std::string> argv;
        std::set<Network> reachable;
        std::string error;
    } cases[]{
        {{}, without_cjdns, ""},
        {{"-onlynet=onion", "-onlynet=ipv4"}, {NET_ONION, NET_IPV4}, ""},
        {{"-onlynet=IPv6"}, {NET_IPV6}, ""},
        {{"-onlynet=ipv4", "-onlynet=foo"}, {}, "Unknown network specified in -onlynet: 'foo'"},
        {{"-onlynet=internal"}, {}, "Unknown network specified in -onlynet: 'internal'"},
        {{"-onlynet=cjdns"}, {}, "Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided"},
        {{"-onlynet=cjdns", "-cjdnsreachable"}, {NET_CJDNS}, ""},
        {{"-onlynet=ipv4"}, {NET_IPV4}, ""},
        // Any form of -cjdnsreachable leaves the set alone, even the negated one.
        {{"-cjdnsreachable=0"}, ALL_NETWORKS, ""},
        {{"-nocjdnsreachable"}, ALL_NETWORKS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.argv));
        g_reachable_networks.Reset();
        Options opts{c.argv};
        MessageCapture capture;
        EXPECT_EQ(InitReachableNetworks(opts.args), c.error.empty());
        EXPECT_EQ(capture.error(), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(Reachable(), c.reachable);
        }
    }

    for (const auto& [argv, listen, discover] : std::vector<std::tuple<std::vector<std::string>, bool, bool>>{
             {{}, true, true}, {{"-listen=0"}, false, true}, {{"-nodiscover", "-listen=1"}, true, false}}) {
        g_listen_enabled = !listen;
        g_discover_enabled = !discover;
        InitListenAndDiscover(Options{argv}.args);
        EXPECT_EQ(g_listen_enabled, listen) << Describe(argv);
        EXPECT_EQ(g_discover_enabled, discover) << Describe(argv);
    }
}

TEST_F(NetSettingsTest, AddressGrouping)
{
    test::TempDir dir;
    const fs::path netdir = dir / "regtest";
    fs::create_directories(netdir);
    // RETURN AS 2 for every address, and the same map read in the wrong bit order.
    test::WriteTextFile(netdir / "ip_asn.map", std::string{"\x00\x00\x01", 3});
    test::WriteTextFile(dir / "elsewhere.map", std::string{"\x00\x00\x01", 3});
    test::WriteTextFile(netdir / "bad.map", std::string{"\x00\x00\x80", 3});
    const std::string datadir = "-datadir=" + fs::PathToString(dir.path());

    const struct {
        std::vector<std::string> argv;
        std::string error;
        bool uses_asmap;
    } cases[]{
        {{}, "", false},
        {{"-noasmap"}, "", false},
        {{"-asmap"}, "", true}, // the default name, in the network's data directory
        {{"-asmap=" + fs::PathToString(dir / "elsewhere.map")}, "", true},
        {{"-asmap=missing.map"}, "Could not find asmap file " + fs::QuotedPath(netdir / "missing.map"), false},
        {{"-asmap=bad.map"}, "Could not parse asmap file " + fs::QuotedPath(netdir / "bad.map"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.argv));
        std::vector<std::string> argv{c.argv};
        argv.push_back("-regtest");
        argv.push_back(datadir);
        Options opts{argv};
        node::NodeContext node;
        MessageCapture capture;
        EXPECT_EQ(InitAddressGrouping(opts.args, node), c.error.empty());
        EXPECT_EQ(capture.error(), c.error);
        if (!c.error.empty()) {
            EXPECT_FALSE(node.netgroupman);
            continue;
        }
        ASSERT_TRUE(node.netgroupman);
        EXPECT_EQ(node.netgroupman->UsesAsmap(), c.uses_asmap);
        if (c.uses_asmap) {
            EXPECT_EQ(node.netgroupman->GetMappedAS(LookupNumericService("1.2.3.4")), 2u);
        }
    }

    // The log names the map's version, or the prefix grouping.
    const auto outcome = test::RunInChild(dir.path(), [&] {
        node::NodeContext with_map, without;
        return InitAddressGrouping(Options{{"-regtest", datadir, "-asmap"}}.args, with_map) &&
               InitAddressGrouping(Options{{"-regtest", datadir}}.args, without);
    });
    ASSERT_TRUE(outcome.success) << outcome.log;
    EXPECT_NE(outcome.log.find("Using asmap version fda5c4218500eaf90daf3103068712768b651496d54f2010aca02b11979aaa05 for IP bucketing"),
              std::string::npos)
        << outcome.log;
    EXPECT_NE(outcome.log.find("Using /16 prefix for IP bucketing"), std::string::npos) << outcome.log;
}

TEST_F(NetSettingsTest, UserAgent)
{
    const std::string ours{"/Orvik:29.6.1/"};
    const std::string bip14_warning{"Specified uaspoof option is not in BIP 14 format. User-agent strings should look like "
                                    "'/Name:Version/Name:Version/.../'."};
    const std::string comments_warning{
        "Both uaspoof and uacomment(s) are specified, but uacomment(s) are ignored when uaspoof is in use."};
    const std::string longest = "/" + std::string(254, 'a') + "/";
    const struct {
        std::vector<std::string> argv;
        std::string user_agent;
        std::string error;
        std::vector<std::string> warnings;
    } cases[]{
        {{}, ours, "", {}},
        {{"-uacomment=abc"}, "/Orvik:29.6.1(abc)/", "", {}},
        {{"-uacomment=a", "-uacomment=b"}, "/Orvik:29.6.1(a; b)/", "", {}},
        {{"-uacomment=ok .,;-_?@"}, "/Orvik:29.6.1(ok .,;-_?@)/", "", {}},
        {{"-uacomment=abc/def"}, "", "User Agent comment (abc/def) contains unsafe characters.", {}},
        {{"-uacomment=a(b)"}, "", "User Agent comment (a(b)) contains unsafe characters.", {}},
        {{"-uaspoof=/Custom:1.0/", "-uacomment=x"}, "/Custom:1.0/", "", {comments_warning}},
        {{"-uaspoof=Custom"}, "Custom", "", {bip14_warning}},
        {{"-uaspoof=Custom", "-uacomment=x"}, "Custom", "", {bip14_warning, comments_warning}},
        {{"-uaspoof=1", "-uacomment=x"}, "/Orvik:29.6.1(x)/", "", {}},
        {{"-uaspoof=0"}, ours, "", {}},
        {{"-uaspoof="}, ours, "", {}},
        {{"-uaappend=foo"}, ours + "foo/", "", {}},
        {{"-uaappend=foo/"}, ours + "foo/", "", {}},
        {{"-uaappend="}, ours + "/", "", {}},
        {{"-uaappend=a", "-uaappend=b/"}, ours + "a/b/", "", {}},
        {{"-uaspoof=/S:1/", "-uaappend=x"}, "/S:1/x/", "", {}},
        {{"-uaspoof=" + longest}, longest, "", {}},
        {{"-uaspoof=" + longest, "-uaappend="}, "",
         "Total length of network version string (257) exceeds maximum length (256). Reduce the number or size of uacomments.",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.argv));
        g_user_agent.clear();
        Options opts{c.argv};
        MessageCapture capture;
        EXPECT_EQ(InitUserAgent(opts.args), c.error.empty());
        EXPECT_EQ(capture.error(), c.error);
        EXPECT_EQ(capture.warnings(), c.warnings);
        if (c.error.empty()) {
            EXPECT_EQ(g_user_agent, c.user_agent);
        }
    }
}

TEST_F(NetSettingsTest, NameLookupAndProxies)
{
    const std::string tor{"127.0.0.1:9050"};
    const std::string sock{"unix:/tmp/tor.sock"};
    struct Expected {
        std::map<Network, std::string> proxies; //!< networks with a proxy; the others have none
        std::string name_proxy;
        bool onion_reachable;
    };
    const struct {
        std::vector<std::string> argv;
        std::string error;
        Expected expected;
    } cases[]{
        {{}, "", {{}, "", false}},
        {{"-proxy=127.0.0.1:9050=onion"}, "", {{{NET_ONION, tor}}, "", true}},
        {{"-proxy=127.0.0.1=IPv4"}, "", {{{NET_IPV4, tor}}, tor, false}},
        {{"-proxy=127.0.0.1:1080=ipv6"}, "", {{{NET_IPV6, "127.0.0.1:1080"}}, "127.0.0.1:1080", false}},
        {{"-proxy=[::1]:1080=cjdns"}, "", {{{NET_CJDNS, "[::1]:1080"}}, "", false}},
        {{"-proxy=127.0.0.1"}, "", {{{NET_IPV4, tor}, {NET_IPV6, tor}, {NET_ONION, tor}, {NET_CJDNS, tor}}, tor, true}},
        // The second value clears the IPv6 and the name settings only.
        {{"-proxy=127.0.0.1", "-proxy=0=ipv6"}, "", {{{NET_IPV4, tor}, {NET_ONION, tor}, {NET_CJDNS, tor}}, "", true}},
        {{"-proxy=127.0.0.1", "-proxy=127.0.0.2:1=tor"},
         "",
         {{{NET_IPV4, tor}, {NET_IPV6, tor}, {NET_ONION, "127.0.0.2:1"}, {NET_CJDNS, tor}}, tor, true}},
        {{"-proxy=" + sock}, "", {{{NET_IPV4, sock}, {NET_IPV6, sock}, {NET_ONION, sock}, {NET_CJDNS, sock}}, sock, true}},
        {{"-proxy=127.0.0.1="}, "Invalid -proxy address or hostname, ends with '=': '127.0.0.1='", {}},
        {{"-proxy=127.0.0.1=i2p"}, "Unrecognized network in -proxy='127.0.0.1=i2p': 'i2p'", {}},
        {{"-proxy=no such host=ipv4"}, "Invalid -proxy address or hostname: 'no such host'", {}},
        // -onion overrides the onion setting of -proxy.
        {{"-onion=127.0.0.2:9999"}, "", {{{NET_ONION, "127.0.0.2:9999"}}, "", true}},
        {{"-onion=" + sock}, "", {{{NET_ONION, sock}}, "", true}},
        {{"-proxy=127.0.0.1", "-onion=0"}, "", {{{NET_IPV4, tor}, {NET_IPV6, tor}, {NET_CJDNS, tor}}, tor, false}},
        {{"-proxy=127.0.0.1", "-noonion"}, "", {{{NET_IPV4, tor}, {NET_IPV6, tor}, {NET_CJDNS, tor}}, tor, false}},
        {{"-onion=no such host"}, "Invalid -onion address or hostname: 'no such host'", {}},
        // -onlynet=onion needs a way to reach Tor, now or later through the Tor control.
        {{"-onlynet=onion", "-onion=0"},
         "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is "
         "explicitly forbidden: -onion=0",
         {}},
        {{"-onlynet=onion"}, "", {{}, "", false}},
        {{"-onlynet=onion", "-listenonion=0"},
         "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is not "
         "provided: none of -proxy, -onion or -listenonion is given",
         {}},
        {{"-onlynet=onion", "-proxy=127.0.0.1", "-listenonion=0"},
         "",
         {{{NET_IPV4, tor}, {NET_IPV6, tor}, {NET_ONION, tor}, {NET_CJDNS, tor}}, tor, true}},
        {{"-dnsseed=1", "-onlynet=onion"},
         "Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids connections to IPv4/IPv6",
         {}},
        {{"-dnsseed=1", "-onlynet=ipv6"}, "", {{}, "", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.argv));
        Restore();
        Options opts{c.argv};
        MessageCapture capture;
        ASSERT_TRUE(InitReachableNetworks(opts.args));
        EXPECT_EQ(InitNameLookupAndProxies(opts.args), c.error.empty());
        EXPECT_EQ(capture.error(), c.error);
        if (!c.error.empty()) continue;
        for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) {
            Proxy proxy;
            const auto it = c.expected.proxies.find(net);
            ASSERT_EQ(GetProxy(net, proxy), it != c.expected.proxies.end()) << GetNetworkName(net);
            if (it != c.expected.proxies.end()) {
                EXPECT_EQ(proxy.ToString(), it->second) << GetNetworkName(net);
                EXPECT_TRUE(proxy.m_random_credentials);
            }
        }
        Proxy name;
        EXPECT_EQ(GetProxyForNames(name), !c.expected.name_proxy.empty());
        if (!c.expected.name_proxy.empty()) {
            EXPECT_EQ(name.ToString(), c.expected.name_proxy);
        }
        EXPECT_EQ(g_reachable_networks.Contains(NET_ONION), c.expected.onion_reachable);
    }

    // -dns and -proxyrandomize.
    Restore();
    Options opts{{"-dns=0", "-proxyrandomize=0", "-proxy=127.0.0.1"}};
    ASSERT_TRUE(InitNameLookupAndProxies(opts.args));
    EXPECT_FALSE(g_name_lookup);
    Proxy proxy;
    ASSERT_TRUE(GetProxy(NET_IPV4, proxy));
    EXPECT_FALSE(proxy.m_random_credentials);
    Restore();
    ASSERT_TRUE(InitNameLookupAndProxies(Options{{}}.args));
    EXPECT_TRUE(g_name_lookup);
}

TEST_F(NetSettingsTest, ExternalAddresses)
{
    const uint16_t default_port = Params().GetDefaultPort();
    Options opts{{"-externalip=1.2.3.4:8433", "-externalip=5.6.7.8"}};
    MessageCapture capture;
    ASSERT_TRUE(InitExternalAddresses(opts.args));
    EXPECT_TRUE(capture.errors().empty());
    {
        LOCK(g_local_addresses_mutex);
        ASSERT_EQ(g_local_addresses.size(), 2u);
        const LocalAddressInfo& first = g_local_addresses.at(LookupNumericService("1.2.3.4"));
        EXPECT_EQ(first.m_score, LOCAL_ADDR_MANUAL);
        EXPECT_EQ(first.m_port, 8433);
        const LocalAddressInfo& second = g_local_addresses.at(LookupNumericService("5.6.7.8"));
        EXPECT_EQ(second.m_score, LOCAL_ADDR_MANUAL);
        EXPECT_EQ(second.m_port, default_port);
    }

    Restore();
    // Manual addresses count even with discovery off; a name that does not resolve stops.
    g_discover_enabled = false;
    Options bad{{"-externalip=1.2.3.4", "-externalip=no such host"}};
    MessageCapture bad_capture;
    EXPECT_FALSE(InitExternalAddresses(bad.args));
    EXPECT_EQ(bad_capture.error(), "Cannot resolve -externalip address: 'no such host'");
    LOCK(g_local_addresses_mutex);
    EXPECT_EQ(g_local_addresses.size(), 1u);
}
