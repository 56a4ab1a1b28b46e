// The outbound side of the connection manager: the "opencon" choices and candidate rules,
// anchors across a restart, DNS seeding, added nodes, stale outbound peers and opening
// connections. Each case runs in a child process, because it replaces process-wide hooks: the
// socket factory is swapped for one whose sockets connect to a listener on 127.0.0.1 whatever
// address they are asked for (recording that address), and names resolve from a table. No
// traffic leaves the loopback interface.

#include <net.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <util/scheduler.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {
using namespace std::chrono_literals;
constexpr int64_t T0{1'700'000'000};
constexpr ServiceFlags CURRENT{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B)};

struct Checker {
    bool ok{true};
    void operator()(bool cond, const std::string& what)
    {
        if (!cond) {
            ok = false;
            std::fprintf(stderr, "check failed: %s\n", what.c_str());
        }
    }
};

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

bool Contains(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

/** Every socket the node creates connects to `listener_port` on 127.0.0.1, whatever address it is
 *  asked to connect to; the asked-for addresses are recorded. */
class RedirectedSockets
{
public:
    RedirectedSockets()
    {
        m_listener = std::make_unique<Sock>(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_listener->Bind(reinterpret_cast<sockaddr*>(&addr), len) == 0 && m_listener->Listen(128) == 0 &&
            m_listener->GetSockName(reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            m_port = ntohs(addr.sin_port);
        }
        g_create_sock = [this](int domain, int type, int protocol) -> std::unique_ptr<Sock> {
            if (domain != AF_INET && domain != AF_INET6) return nullptr;
            return std::make_unique<Sock_>(*this, socket(AF_INET, type | SOCK_NONBLOCK, protocol));
        };
    }
    ~RedirectedSockets() { g_create_sock = CreateSockOS; }

    std::vector<std::string> Targets()
    {
        std::lock_guard lock{m_mutex};
        return m_targets;
    }
    bool Ready() const { return m_port != 0; }

private:
    class Sock_ final : public Sock
    {
    public:
        Sock_(RedirectedSockets& owner, int s) : Sock{s}, m_owner{owner} {}
        int Connect(const sockaddr* addr, socklen_t addr_len) const override
        {
            CService target;
            target.SetSockAddr(addr, addr_len);
            {
                std::lock_guard lock{m_owner.m_mutex};
                m_owner.m_targets.push_back(target.ToStringAddrPort());
            }
            sockaddr_in loop{};
            loop.sin_family = AF_INET;
            loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            loop.sin_port = htons(m_owner.m_port);
            return Sock::Connect(reinterpret_cast<const sockaddr*>(&loop), sizeof(loop));
        }

    private:
        RedirectedSockets& m_owner;
    };

    std::unique_ptr<Sock> m_listener;
    uint16_t m_port{0};
    std::mutex m_mutex;
    std::vector<std::string> m_targets;
};

/** Names resolve from a table, and numeric texts as numbers; nothing reaches DNS. */
struct TableResolver {
    std::map<std::string, std::vector<std::string>> table;
    std::mutex mutex;
    std::vector<std::string> asked;

    void Install()
    {
        g_name_resolver = [this](const std::string& name, bool) {
            {
                std::lock_guard lock{mutex};
                asked.push_back(name);
            }
            const auto it = table.find(name);
            if (it == table.end()) return WrappedGetAddrInfo(name, /*allow_lookup=*/false);
            std::vector<CNetAddr> out;
            for (const std::string& text : it->second) out.push_back(*LookupHostAddress(text, false, WrappedGetAddrInfo));
            return out;
        };
    }
    std::vector<std::string> Asked()
    {
        std::lock_guard lock{mutex};
        return asked;
    }
};

class OutboundMsgProc final : public NetEventsInterface
{
public:
    ServiceFlags m_desired{NODE_NETWORK};
    void RegisterNode(CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasDesiredServices(ServiceFlags services) override { return (services & m_desired) == m_desired; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return false; }
};

CAddress Addr(const std::string& text, ServiceFlags services = CURRENT)
{
    return CAddress{LookupNumericService(text, 8333, WrappedGetAddrInfo), services,
                    NodeSeconds{std::chrono::seconds{GetTimeSeconds() - 3600}}};
}

/** A connection manager whose automatic thread is off unless a test turns it on. */
struct Harness {
    NetGroupManager netgroupman{{}};
    AddrMan addrman{netgroupman, true, 0};
    OutboundMsgProc msgproc;
    CScheduler scheduler;
    CConnman connman;
    CConnman::Options options;

    explicit Harness(const CChainParams& params = Params()) : connman{1, 2, addrman, netgroupman, params}
    {
        options.m_max_automatic_connections = 125;
        options.m_msgproc = &msgproc;
        options.m_send_buffer_max = 1'000'000;
        options.m_recv_flood_size = 5'000'000;
        options.m_use_addrman_outgoing = false;
        options.m_local_services = CURRENT;
    }
    ~Harness()
    {
        connman.Interrupt();
        connman.Stop();
    }

    void AddToBook(const std::vector<CAddress>& addrs)
    {
        for (const CAddress& a : addrs) addrman.Add({a}, LookupHostAddress("11.250.0.1", false, WrappedGetAddrInfo).value());
    }
    /** A listed node without a socket: the socket thread leaves it alone. */
    CNode* AddFake(ConnectionType type, const std::string& addr, bool stale = false)
    {
        CNode* node = new CNode(connman.NextNodeId(), nullptr, Addr(addr), 0, 0, CService{}, "", type, false, 0,
                                CNodeOptions{});
        node->m_handshake_complete = true;
        connman.AddNodeForTest(node);
        node->m_is_stale_outbound = stale;
        return node;
    }
    std::vector<CNodeStats> Stats()
    {
        std::vector<CNodeStats> stats;
        connman.GetNodeStats(stats);
        return stats;
    }
};

class OutboundTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
    }
    /** Runs `fn` in a child with the network data directory in the test's directory and DNS
     *  seeding off. */
    test::ChildOutcome Run(const std::function<bool()>& fn)
    {
        const fs::path dir = m_dir.path();
        return test::RunInChild(dir, [&] {
            g_args.ForceSetValue("-datadir", fs::PathToString(dir));
            g_args.ForceSetValue("-dnsseed", "0");
            g_args.ForgetCachedPaths();
            fs::create_directories(g_args.ResolveDataDir(/*net_specific=*/true));
            return fn();
        });
    }
    test::TempDir m_dir;
};

TEST_F(OutboundTest, CandidatesAreRefusedByTheRules)
{
    using Q = CConnman::OutboundCandidateQuery;
    struct Case {
        std::string name;
        std::vector<CAddress> book;
        std::function<void(Harness&)> setup;
        Q query;
        bool same_group; //!< the candidate's group is already an outbound group
        int expected_tries; //!< 0: nothing accepted
    };
    const CAddress plain = Addr("11.3.0.1");
    const CAddress old_rules = Addr("11.3.0.1", static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS));
    const CAddress port22 = Addr("11.3.0.1:22");
    const CAddress limited = Addr("11.3.0.1", NODE_NETWORK_LIMITED);
    const CAddress no_services = Addr("11.3.0.1", NODE_NONE);
    const auto nothing = [](Harness&) {};
    const auto recently_tried = [](Harness& h) { h.addrman.Attempt(Addr("11.3.0.1"), false, NodeSeconds{std::chrono::seconds{T0 - 100}}); };
    const auto feeler = Q{.conn_type = ConnectionType::FEELER};
    const auto full = Q{.conn_type = ConnectionType::OUTBOUND_FULL_RELAY, .full_relay_count = 2};
    const auto block = Q{.conn_type = ConnectionType::BLOCK_RELAY_ONLY};
    const std::vector<Case> cases{
        {"acceptable", {plain}, nothing, full, false, 1},
        {"empty book gives up", {}, nothing, full, false, 0},
        {"group already used", {plain}, nothing, full, true, 0},
        {"feelers ignore groups", {plain}, nothing, feeler, true, 1},
        {"own address gives up", {plain}, [](Harness&) { AddLocal(LookupNumericService("11.3.0.1:8333"), LOCAL_ADDR_MANUAL); }, full, false, 0},
        {"unreachable network", {plain}, [](Harness&) { g_reachable_networks.Remove(NET_IPV4); },
         Q{.conn_type = ConnectionType::OUTBOUND_FULL_RELAY, .network = NET_IPV4, .full_relay_count = 2}, false, 0},
        {"tried ten minutes ago is fine at the 30th try", {plain}, recently_tried, full, false, 30},
        {"lacks desired services", {limited}, nothing, full, false, 0},
        {"feeler needs network or network-limited", {no_services}, nothing, feeler, false, 0},
        {"feeler takes network-limited", {limited}, nothing, feeler, false, 1},
        {"older rules while below two full-relay peers", {old_rules}, nothing,
         Q{.conn_type = ConnectionType::OUTBOUND_FULL_RELAY, .full_relay_count = 1}, false, 30},
        {"older rules with two full-relay peers", {old_rules}, nothing, full, false, 1},
        {"older rules for block-relay-only", {old_rules}, nothing, block, false, 1},
        {"avoided port until the 50th try", {port22}, nothing, full, false, 50},
        {"avoided port and recently tried", {port22}, [](Harness& h) { h.addrman.Attempt(Addr("11.3.0.1:22"), false, NodeSeconds{std::chrono::seconds{T0 - 100}}); },
         full, false, 50},
        {"added node", {plain}, [](Harness& h) { h.connman.AddNode({"11.3.0.1:8333", true}); }, full, false, 0},
        {"added node by address only", {plain}, [](Harness& h) { h.connman.AddNode({"11.3.0.1", true}); }, full, false, 0},
        {"24 added nodes are not matched", {plain},
         [](Harness& h) {
             h.connman.AddNode({"11.3.0.1:8333", true});
             for (int i = 1; i < 24; ++i) h.connman.AddNode({"11.99.0." + ToString(i), true});
         },
         full, false, 1},
    };
    const auto outcome = Run([&] {
        Checker check;
        for (const Case& c : cases) {
            SetMockTimeSeconds(T0);
            g_reachable_networks.Reset();
            {
                LOCK(g_local_addresses_mutex);
                g_local_addresses.clear();
            }
            Harness h;
            h.connman.ApplyOptions(h.options);
            h.AddToBook(c.book);
            c.setup(h);
            Q query = c.query;
            if (c.same_group) query.outbound_groups.insert(h.netgroupman.GetGroup(plain));
            const auto got = h.connman.SelectOutboundCandidate(query);
            const int tries = got ? got->tries : 0;
            check(tries == c.expected_tries, c.name + ": tries " + ToString(tries));
            if (got) check(got->addr.ToStringAddrPort() == c.book.front().ToStringAddrPort(), c.name + ": address");
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Not making automatic outbound-full-relay connection to ipv4 peer selected for "
                                      "manual (addnode) connection"))
        << outcome.log;
}

TEST_F(OutboundTest, PassesChooseTheConnectionType)
{
    struct Case {
        std::string name;
        int full{0};
        int block{0};
        bool stale{false};
        bool try_new{false};
        bool extra_block_relay{false};
        int64_t advance{0};
        bool feeler_far{false};
        int max_connections{125};
        std::optional<ConnectionType> expected{};
        std::string expected_net{"ipv4"};
    };
    const std::vector<Case> cases{
        {.name = "no peers", .expected = ConnectionType::OUTBOUND_FULL_RELAY},
        {.name = "full-relay target met", .full = 8, .expected = ConnectionType::BLOCK_RELAY_ONLY},
        {.name = "all targets met", .full = 8, .block = 2},
        {.name = "stale peers do not count", .full = 8, .block = 2, .stale = true,
         .expected = ConnectionType::OUTBOUND_FULL_RELAY},
        {.name = "one more full-relay peer asked for", .full = 8, .block = 2, .try_new = true,
         .expected = ConnectionType::OUTBOUND_FULL_RELAY},
        {.name = "extra block-relay peers not yet due", .full = 8, .block = 2, .extra_block_relay = true},
        {.name = "extra block-relay before the feeler", .full = 8, .block = 2, .extra_block_relay = true,
         .advance = 3600, .expected = ConnectionType::BLOCK_RELAY_ONLY},
        {.name = "feeler due", .full = 8, .block = 2, .advance = 3600, .expected = ConnectionType::FEELER},
        {.name = "a network without peers", .full = 8, .block = 2, .advance = 3600, .feeler_far = true,
         .expected = ConnectionType::OUTBOUND_FULL_RELAY, .expected_net = "ipv6"},
        {.name = "no network-specific peer below eight full-relay slots", .full = 7, .advance = 3600,
         .feeler_far = true, .max_connections = 7},
    };
    const auto outcome = Run([&] {
        Checker check;
        RedirectedSockets sockets;
        check(sockets.Ready(), "listener");
        for (const Case& c : cases) {
            SetMockTimeSeconds(T0);
            Harness h;
            h.options.m_max_automatic_connections = c.max_connections;
            check(h.connman.Start(h.scheduler, h.options), c.name + ": start");
            std::vector<CAddress> book;
            for (int i = 1; i <= 12; ++i) book.push_back(Addr("13." + ToString(i) + ".0.1"));
            book.push_back(Addr("[2a00:1::1]:8333"));
            h.AddToBook(book);
            for (int i = 0; i < c.full; ++i) h.AddFake(ConnectionType::OUTBOUND_FULL_RELAY, "12." + ToString(i) + ".0.1", c.stale);
            for (int i = 0; i < c.block; ++i) h.AddFake(ConnectionType::BLOCK_RELAY_ONLY, "12." + ToString(50 + i) + ".0.1");
            if (c.try_new) h.connman.SetTryNewOutboundPeer(true);
            if (c.extra_block_relay) h.connman.StartExtraBlockRelayPeers();
            CConnman::OpenConnectionsState state{{}, false, false};
            if (c.feeler_far) state.next_feeler = std::chrono::hours{24 * 365 * 100};
            SetMockTimeSeconds(T0 + c.advance);
            const size_t before = h.Stats().size();
            check(h.connman.OpenConnectionsPassForTest(state), c.name + ": a slot was free");
            const auto stats = h.Stats();
            if (!c.expected) {
                check(stats.size() == before, c.name + ": nothing opened");
                continue;
            }
            check(stats.size() == before + 1, c.name + ": one connection opened");
            if (stats.size() != before + 1) continue;
            const CNodeStats& made = stats.back();
            check(made.m_conn_type == *c.expected, c.name + ": type " + ConnectionTypeAsString(made.m_conn_type));
            check(GetNetworkName(made.m_addr.GetNetwork()) == c.expected_net, c.name + ": network");
            check(sockets.Targets().back() == made.m_addr.ToStringAddrPort(), c.name + ": the socket went to the target");
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Making feeler connection to 13.")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Making network specific connection to [2a00:1::1]:8333 on ipv6.")) << outcome.log;
}

TEST_F(OutboundTest, SeedNodesAndFixedSeedsWhenTheBookIsEmpty)
{
    const auto outcome = Run([&] {
        Checker check;
        RedirectedSockets sockets;
        TableResolver resolver;
        resolver.table = {{"seed-1.test", {"11.21.0.1"}}, {"seed-2.test", {"11.22.0.1"}}};
        resolver.Install();
        SetMockTimeSeconds(T0);
        Harness h;
        h.options.m_added_nodes = {"11.30.0.1:8333"};
        check(h.connman.Start(h.scheduler, h.options), "start");
        CConnman::OpenConnectionsState state{{"seed-1.test", "seed-2.test"}, /*use_dns_seeds=*/false, true};
        state.add_addr_fetch_seed = true;
        const auto fetches = [&] {
            std::vector<std::string> names;
            for (const CNodeStats& s : h.Stats()) {
                if (s.m_conn_type == ConnectionType::ADDR_FETCH) names.push_back(s.m_addr_name);
            }
            return names;
        };
        h.connman.OpenConnectionsPassForTest(state);
        check(fetches() == std::vector<std::string>{"seed-2.test"}, "the last seed node first");
        SetMockTimeSeconds(T0 + 10);
        h.connman.OpenConnectionsPassForTest(state);
        h.connman.OpenConnectionsPassForTest(state);
        check(fetches().size() == 1, "not again within 10 s");
        SetMockTimeSeconds(T0 + 11);
        h.connman.OpenConnectionsPassForTest(state); // sets the flag
        h.connman.OpenConnectionsPassForTest(state); // queues and opens
        check(fetches() == std::vector<std::string>{"seed-2.test", "seed-1.test"}, "the next seed node after 10 s");
        check(state.add_fixed_seeds, "an added node defers the fixed seeds");
        SetMockTimeSeconds(T0 + 61);
        h.connman.OpenConnectionsPassForTest(state);
        check(!state.add_fixed_seeds, "fixed seeds after a minute, once");

        // With no other source at all the fixed seeds come in the first pass.
        Harness alone;
        check(alone.connman.Start(alone.scheduler, alone.options), "start alone");
        CConnman::OpenConnectionsState first{{}, /*use_dns_seeds=*/false, true};
        alone.connman.OpenConnectionsPassForTest(first);
        check(!first.add_fixed_seeds, "fixed seeds at once");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Empty addrman, adding seednode (seed-2.test) to addrfetch")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Adding fixed seeds as 60 seconds have passed")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Adding fixed seeds as -dnsseed=0")) << outcome.log;
}

TEST_F(OutboundTest, AnchorsAreWrittenAtACleanStopAndTriedFirst)
{
    const auto outcome = Run([&] {
        Checker check;
        RedirectedSockets sockets;
        g_args.ForceSetValue("-fixedseeds", "0");
        const fs::path anchors_path = g_args.ResolveDataDir(true) / "anchors.dat";
        const std::vector<CAddress> file{Addr("11.41.0.1"), Addr("11.42.0.1"), Addr("11.43.0.1")};
        DumpAnchors(anchors_path, file);
        {
            Harness h;
            h.options.m_use_addrman_outgoing = true;
            check(h.connman.Start(h.scheduler, h.options), "start");
            check(!fs::exists(anchors_path), "the file is gone once read");
            const auto block_relay = [&] {
                std::vector<std::string> out;
                for (const CNodeStats& s : h.Stats()) {
                    if (s.m_conn_type == ConnectionType::BLOCK_RELAY_ONLY) out.push_back(s.m_addr.ToStringAddrPort());
                }
                return out;
            };
            check(WaitFor([&] { return block_relay().size() == 2; }), "both anchors connected");
            // Anchors are used from the back of the two kept: the third entry is never tried.
            check(block_relay() == std::vector<std::string>{"11.42.0.1:8333", "11.41.0.1:8333"}, "anchor order");
            const auto targets = sockets.Targets();
            check(targets.size() >= 2 && targets[0] == "11.42.0.1:8333" && targets[1] == "11.41.0.1:8333",
                  "anchors before anything else");
            // A third block-relay-only peer: only the first two are kept.
            h.AddFake(ConnectionType::BLOCK_RELAY_ONLY, "11.44.0.1");
            h.connman.Interrupt();
            h.connman.Stop();
        }
        const std::vector<CAddress> written = ReadAnchors(anchors_path);
        check(written.size() == 2, "at most two anchors written");
        if (written.size() == 2) {
            check(written[0].ToStringAddrPort() == "11.42.0.1:8333" && written[1].ToStringAddrPort() == "11.41.0.1:8333",
                  "in node-list order");
        }
        check(fs::exists(g_args.ResolveDataDir(true) / "peers.dat"), "addresses written too");

        // A start that fails before the addresses are loaded writes nothing at its stop.
        fs::remove(g_args.ResolveDataDir(true) / "peers.dat");
        {
            Harness h;
            h.options.m_use_addrman_outgoing = true;
            h.options.m_binds = {LookupNumericService("192.0.2.1", 1)}; // not an address of this host
            check(!h.connman.Start(h.scheduler, h.options), "start fails");
            h.AddFake(ConnectionType::BLOCK_RELAY_ONLY, "11.45.0.1");
            h.connman.Interrupt();
            h.connman.Stop();
        }
        check(!fs::exists(anchors_path) && !fs::exists(g_args.ResolveDataDir(true) / "peers.dat"),
              "no files after a failed start");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "2 block-relay-only anchors will be tried for connections.")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Trying to make an anchor connection to 11.42.0.1:8333")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Flush 2 outbound block-relay-only peer addresses to anchors.dat")) << outcome.log;
}
} // namespace
