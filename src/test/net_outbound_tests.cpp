// The outbound side of the connection manager: the "opencon" choices and candidate rules,
// anchors across a restart, DNS seeding, added nodes, stale outbound peers and opening
// connections. Each case runs in a child process, because it replaces process-wide hooks: the
// socket factory is swapped for one whose sockets connect to a listener on 127.0.0.1 whatever
// address they are asked for (recording that address), and names resolve from a table. No
// traffic leaves the loopback interface.

#include <net.h>

#include <addrdb.h>
#include <addrman.h>
#include <addrman_impl.h>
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
// The mocked "now" of the cases that freeze the clock; other moments are written as offsets from
// it, so T0 + 61 reads as 61 seconds into the case.
constexpr int64_t T0{1'700'000'000};
// Default services for addresses made by Addr and for the node itself. An address with fewer bits
// has to be asked for explicitly, as the candidate test does when it leaves out NODE_BLAKE2B to
// get a peer of the older rules.
constexpr ServiceFlags CURRENT{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B)};

// Collects failures inside the child process, where the verdict goes back to the parent as the
// bool returned by the case. A failed check does not end the case, so one run can print several
// failures; the case has to finish with `return check.ok` for them to count.
struct Checker {
    bool ok{true};
    // The condition is evaluated before the call and execution goes on after a failure. Code that
    // indexes or dereferences something just checked therefore needs its own guard, such as the
    // `if (peer)` in the stale-peer test.
    void operator()(bool cond, const std::string& what)
    {
        if (!cond) {
            ok = false;
            std::fprintf(stderr, "check failed: %s\n", what.c_str());
        }
    }
};

// Polls on the steady clock, which keeps running while the node's own clock is mocked and frozen.
// The predicate is asked once more after the deadline, so a condition that became true during the
// last sleep still counts.
bool OutboundWaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s)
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
    /** Without `listen` the port is bound but refuses connections. */
    explicit RedirectedSockets(bool listen = true)
    {
        // Nothing ever accepts on this socket. The kernel completes the TCP handshake from the
        // listen queue, so the node sees an established connection to a peer that stays silent.
        m_listener = std::make_unique<Sock>(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // The port in `addr` is still 0 here, so Bind lets the kernel pick a free one and
        // GetSockName reads it back. A failure at any step of the chain leaves m_port at 0, which
        // Ready reports.
        if (m_listener->Bind(reinterpret_cast<sockaddr*>(&addr), len) == 0 && (!listen || m_listener->Listen(128) == 0) &&
            m_listener->GetSockName(reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            m_port = ntohs(addr.sin_port);
        }
        // The hook captures `this`, and the sockets it makes keep a reference to this object. It
        // must therefore outlive any Harness that still connects through it, which is why the
        // tests declare it before the Harness.
        g_create_sock = [this](int domain, int type, int protocol) -> std::unique_ptr<Sock> {
            // Other address families get no socket at all. IPv6 is let through, because the
            // request can be redirected like an IPv4 one.
            if (domain != AF_INET && domain != AF_INET6) return nullptr;
            // The socket is AF_INET even when AF_INET6 was requested, since the only real
            // destination is the IPv4 loopback listener. A socket of the requested family could
            // not connect to it.
            return std::make_unique<Sock_>(*this, socket(AF_INET, type | SOCK_NONBLOCK, protocol));
        };
    }
    // Puts the ordinary factory back, so sockets created later in the same child are real ones
    // again.
    ~RedirectedSockets() { g_create_sock = CreateSockOS; }

    std::vector<std::string> Targets()
    {
        // The node's own threads may be connecting while a test reads the list, so a copy is made
        // under the lock.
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
            EXPECT_TRUE(target.SetSockAddr(addr, addr_len));
            {
                std::lock_guard lock{m_owner.m_mutex};
                // Recorded before the real connect, so a refused connection counts as dialled too.
                // A test can then tell "never dialled" from "dialled and failed".
                m_owner.m_targets.push_back(target.ToStringAddrPort());
            }
            sockaddr_in loop{};
            loop.sin_family = AF_INET;
            loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // m_port is read without the lock: it is set in the constructor before the hook is
            // installed and does not change afterwards.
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
    // Read without the lock, so it has to be filled before Install and left alone while node
    // threads may resolve names. A name listed with no addresses resolves to nothing, whereas a
    // missing name goes on to the numeric parser.
    std::map<std::string, std::vector<std::string>> table;
    std::mutex mutex;
    std::vector<std::string> asked;

    void Install()
    {
        // The lambda refers to this object and nothing here uninstalls it, so the resolver has to
        // stay alive for as long as anything in the child may resolve a name.
        g_name_resolver = [this](const std::string& name, bool) {
            {
                std::lock_guard lock{mutex};
                // Noted before the table is consulted, so names without an entry and numeric texts
                // appear in Asked as well. Comparing the size of that list before and after a step
                // shows whether the step looked anything up.
                asked.push_back(name);
            }
            const auto it = table.find(name);
            // With lookups disallowed only numeric text can succeed; an unknown host name yields
            // an empty result instead of a DNS query.
            if (it == table.end()) return WrappedGetAddrInfo(name, /*allow_lookup=*/false);
            std::vector<CNetAddr> out;
            // The optional is dereferenced unchecked, so the table may hold only texts that parse
            // as numeric addresses.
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

// Stands in for message processing and never handles or sends a message, so peers stay exactly as
// the connection manager left them. It tracks registered nodes so that a test can get hold of the
// CNode behind a real connection, which the statistics do not expose.
class OutboundMsgProc final : public NetEventsInterface
{
public:
    // The bits a peer must offer to be wanted. With the default, an address offering only
    // NODE_NETWORK_LIMITED is refused for a full-relay connection, while a NODE_NETWORK one
    // without NODE_BLAKE2B passes this check.
    ServiceFlags m_desired{NODE_NETWORK};
    std::mutex m_mutex;
    // Borrowed pointers: RegisterNode adds one and FinalizeNode takes it out again. Both calls and
    // the lookup hold m_mutex, because the connection manager may register and finalize nodes on
    // its own threads.
    std::vector<CNode*> m_registered;

    void RegisterNode(CNode& node, ServiceFlags) override
    {
        std::lock_guard lock{m_mutex};
        m_registered.push_back(&node);
    }
    /** A node registered for `addr_port`, valid while it is listed. */
    CNode* Registered(const std::string& addr_port)
    {
        std::lock_guard lock{m_mutex};
        for (CNode* node : m_registered) {
            if (node->m_addr.ToStringAddrPort() == addr_port) return node;
        }
        return nullptr;
    }
    void FinalizeNode(const CNode& node) override
    {
        std::lock_guard lock{m_mutex};
        // Drops the pointer before the node goes away, so Registered cannot hand out a finalized
        // node.
        std::erase(m_registered, &node);
    }
    // The wanted bits must all be present and extra ones do no harm: for a desired 1, services 9
    // give 9 & 1 == 1 and pass, while services 8 give 0 and fail.
    bool HasDesiredServices(ServiceFlags services) override { return (services & m_desired) == m_desired; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return false; }
};

// Port 8333 is used when the text names none. The timestamp is one hour before the node clock at
// the moment of the call, so it depends on whether the clock has been mocked by then.
CAddress Addr(const std::string& text, ServiceFlags services = CURRENT)
{
    return CAddress{LookupNumericService(text, 8333, WrappedGetAddrInfo), services,
                    NodeSeconds{std::chrono::seconds{GetTimeSeconds() - 3600}}};
}

/** A connection manager whose automatic thread is off unless a test turns it on. */
struct Harness {
    // Member order matters: the connection manager is constructed with references to the two
    // managers above it, and options point at msgproc. Being declared after them, it is also
    // destroyed before them.
    NetGroupManager netgroupman{{}};
    AddrMan addrman{netgroupman, true, 0};
    OutboundMsgProc msgproc;
    CScheduler scheduler;
    CConnman connman;
    CConnman::Options options;

    explicit Harness(const CChainParams& params = Params()) : connman{1, 2, addrman, netgroupman, params}
    {
        options.m_max_automatic_connections = 125;
        // The options only point at msgproc and do not own it; it lives in the same Harness and so
        // is there for as long as the connection manager.
        options.m_msgproc = &msgproc;
        options.m_send_buffer_max = 1'000'000;
        options.m_recv_flood_size = 5'000'000;
        // Keeps the automatic connection thread from opening peers behind a test's back. Most
        // cases call the passes or the opening functions directly; the anchor cases switch this
        // on.
        options.m_use_addrman_outgoing = false;
        options.m_local_services = CURRENT;
    }
    ~Harness()
    {
        // Also runs after cases that have already called both functions, that never called Start,
        // or whose Start failed. Interrupt comes first so that waiting threads are told to finish
        // before Stop.
        connman.Interrupt();
        connman.Stop();
    }

    void AddToBook(const std::vector<CAddress>& addrs)
    {
        // Addresses go in one at a time, reported by one fixed source address that is not itself a
        // candidate in the tests.
        for (const CAddress& a : addrs) addrman.Add({a}, LookupHostAddress("11.250.0.1", false, WrappedGetAddrInfo).value());
    }
    /** A listed node without a socket: the socket thread leaves it alone. */
    CNode* AddFake(ConnectionType type, const std::string& addr, bool stale = false)
    {
        // The null second argument is the missing socket. The node is handed to the connection
        // manager, and nothing in Harness deletes it, so a test should use the pointer only while
        // the node is listed.
        CNode* node = new CNode(connman.NextNodeId(), nullptr, Addr(addr), 0, 0, CService{}, "", type, false, 0,
                                CNodeOptions{});
        // Set before the node is listed, so a thread walking the list finds a peer that has
        // finished its handshake.
        node->m_handshake_complete = true;
        connman.AddNodeForTest(node);
        // Sets the flag directly. This skips DemoteToStaleOutbound, so neither its limits nor its
        // bookkeeping apply to a fake stale peer.
        node->m_is_stale_outbound = stale;
        return node;
    }
    // A snapshot in node-list order. Connection threads may change the list between two calls, so
    // checks that belong together should use the same snapshot.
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
        // This runs in the parent, ahead of the child that Run starts, so the child begins with
        // the regtest parameters selected and ECC started.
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
            // The data directory has just been changed, so any path worked out earlier has to be
            // dropped before ResolveDataDir is asked again.
            g_args.ForgetCachedPaths();
            // The network's own directory has to exist before anything is written: anchors.dat and
            // peers.dat are both looked for in it.
            fs::create_directories(g_args.ResolveDataDir(/*net_specific=*/true));
            return fn();
        });
    }
    test::TempDir m_dir;
};

// The book holds at most one address, so repeated draws keep meeting the same candidate and the
// reported number of tries tells exactly when a rule stopped refusing it. An answer of 30, for
// instance, means that 29 draws were turned down and the rule gave way at the 30th.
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
    // The attempt lies 100 seconds before the mocked time. It goes through the address book, so it
    // only has something to mark once the address has been added.
    const auto recently_tried = [](Harness& h) { h.addrman.Attempt(Addr("11.3.0.1"), false, NodeSeconds{std::chrono::seconds{T0 - 100}}); };
    const auto feeler = Q{.conn_type = ConnectionType::FEELER};
    // Two existing full-relay peers keep the rule about older peers out of the way: with a count
    // of 1 an address without NODE_BLAKE2B is held back until the 30th try, with 2 it is taken on
    // the first. Cases using this query therefore test their own rule alone.
    const auto full = Q{.conn_type = ConnectionType::OUTBOUND_FULL_RELAY, .full_relay_count = 2};
    const auto block = Q{.conn_type = ConnectionType::BLOCK_RELAY_ONLY};
    // Expected tries fall into four groups: 0 for a refusal that never gives way, 1 for immediate
    // acceptance, 30 where a recent attempt or the older rules hold the address back, and 50 for
    // an avoided port. When a recent attempt and an avoided port meet, the later threshold
    // decides, giving 50 and not 30.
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
             // One entry here and 23 from the loop (i from 1 to 23) make 24. At that size the
             // candidate is accepted on the first try although it is on the list, unlike in the
             // two cases above with a single added node.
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
            // Options are applied without Start, so the query runs on a manager that has not been
            // started.
            h.connman.ApplyOptions(h.options);
            h.AddToBook(c.book);
            // Runs after the book is filled, because the recently-tried setups need an existing
            // entry to mark.
            c.setup(h);
            Q query = c.query;
            // The group is taken from `plain`, which is also the book's address in the two cases
            // that set this flag, so the candidate lands in an occupied group.
            if (c.same_group) query.outbound_groups.insert(h.netgroupman.GetGroup(plain));
            const auto got = h.connman.SelectOutboundCandidate(query);
            // Accepted candidates count their tries from 1, so 0 is free to mean that nothing was
            // selected.
            const int tries = got ? got->tries : 0;
            check(tries == c.expected_tries, c.name + ": tries " + ToString(tries));
            // front() is reached only when a candidate came back, so the case with the empty book
            // does not touch it.
            if (got) check(got->addr.ToStringAddrPort() == c.book.front().ToStringAddrPort(), c.name + ": address");
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Not making automatic outbound-full-relay connection to ipv4 peer selected for "
                                      "manual (addnode) connection"))
        << outcome.log;
}

// Runs a single pass of the connection loop against a prepared set of peers and looks at the one
// connection it makes, if any. Together the cases pin the order of choice: missing full-relay
// peers, missing block-relay-only peers, an extra block-relay-only peer, then the feeler, with a
// network-specific peer when the feeler is not due.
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
        // Left empty when the pass should open nothing.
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
            // Start does not launch automatic connections here, because m_use_addrman_outgoing is
            // off; the pass below is the only one that runs.
            check(h.connman.Start(h.scheduler, h.options), c.name + ": start");
            std::vector<CAddress> book;
            // Twelve IPv4 addresses, each in a different /16. The fake peers sit in 12.x, so no
            // address in the book shares a network group with them and the group rule cannot
            // disturb the choice of type.
            for (int i = 1; i <= 12; ++i) book.push_back(Addr("13." + ToString(i) + ".0.1"));
            // The only IPv6 address in the book. No fake peer uses that network, so it is what a
            // network-specific connection can go to.
            book.push_back(Addr("[2a00:1::1]:8333"));
            h.AddToBook(book);
            for (int i = 0; i < c.full; ++i) h.AddFake(ConnectionType::OUTBOUND_FULL_RELAY, "12." + ToString(i) + ".0.1", c.stale);
            for (int i = 0; i < c.block; ++i) h.AddFake(ConnectionType::BLOCK_RELAY_ONLY, "12." + ToString(50 + i) + ".0.1");
            if (c.try_new) h.connman.SetTryNewOutboundPeer(true);
            if (c.extra_block_relay) h.connman.StartExtraBlockRelayPeers();
            // Built while the clock still shows T0, so its timers start from there. The clock must
            // be advanced only afterwards; otherwise the 3600 seconds would not make anything due.
            CConnman::OpenConnectionsState state{{}, false, false};
            // 876,000 hours are 3,153,600,000 seconds, far beyond T0 + 3600, so the feeler stays
            // out of the way and the pass can get to the network-specific choice.
            if (c.feeler_far) state.next_feeler = std::chrono::hours{24 * 365 * 100};
            SetMockTimeSeconds(T0 + c.advance);
            const size_t before = h.Stats().size();
            // Fake peers hold no connection slot. The pass therefore finds one free even in the
            // last case, with seven peers and a maximum of seven, and declines for want of a
            // reason to connect.
            check(h.connman.OpenConnectionsPassForTest(state), c.name + ": a slot was free");
            const auto stats = h.Stats();
            if (!c.expected) {
                check(stats.size() == before, c.name + ": nothing opened");
                continue;
            }
            check(stats.size() == before + 1, c.name + ": one connection opened");
            // Keeps stats.back() from being taken for a new peer when nothing, or more than one
            // connection, was opened.
            if (stats.size() != before + 1) continue;
            // New connections go to the end of the node list, so the last entry is the one this
            // pass made.
            const CNodeStats& made = stats.back();
            check(made.m_conn_type == *c.expected, c.name + ": type " + ConnectionTypeAsString(made.m_conn_type));
            check(GetNetworkName(made.m_addr.GetNetwork()) == c.expected_net, c.name + ": network");
            // The recorder is shared by the cases and keeps growing, so only its last entry
            // belongs to this pass.
            check(sockets.Targets().back() == made.m_addr.ToStringAddrPort(), c.name + ": the socket went to the target");
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Making feeler connection to 13.")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Making network specific connection to [2a00:1::1]:8333 on ipv6.")) << outcome.log;
}

// Steps the connection loop by hand on a frozen clock, because the seed-node and fixed-seed
// fallbacks depend on elapsed time. The state object carries the remaining seed nodes and the
// pending flags from one pass to the next.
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
        // An added node counts as another source of addresses, which is what makes the fixed seeds
        // wait. Its own connection is a manual one, so `fetches` has to filter by type.
        h.options.m_added_nodes = {"11.30.0.1:8333"};
        check(h.connman.Start(h.scheduler, h.options), "start");
        CConnman::OpenConnectionsState state{{"seed-1.test", "seed-2.test"}, /*use_dns_seeds=*/false, true};
        // Raised by hand so that the very first pass queues a seed node; later ones have to wait
        // for the pass to raise it again.
        state.add_addr_fetch_seed = true;
        const auto fetches = [&] {
            std::vector<std::string> names;
            for (const CNodeStats& s : h.Stats()) {
                if (s.m_conn_type == ConnectionType::ADDR_FETCH) names.push_back(s.m_addr_name);
            }
            return names;
        };
        h.connman.OpenConnectionsPassForTest(state);
        // Seed nodes are used from the back of the list, so seed-2 precedes seed-1.
        check(fetches() == std::vector<std::string>{"seed-2.test"}, "the last seed node first");
        SetMockTimeSeconds(T0 + 10);
        h.connman.OpenConnectionsPassForTest(state);
        // A due fetch takes two passes, one to raise the flag and one to open the connection. Two
        // passes at T0 + 10 therefore show that the flag was not raised; exactly 10 seconds is not
        // yet enough.
        h.connman.OpenConnectionsPassForTest(state);
        check(fetches().size() == 1, "not again within 10 s");
        SetMockTimeSeconds(T0 + 11);
        h.connman.OpenConnectionsPassForTest(state); // sets the flag
        h.connman.OpenConnectionsPassForTest(state); // queues and opens
        check(fetches() == std::vector<std::string>{"seed-2.test", "seed-1.test"}, "the next seed node after 10 s");
        check(state.add_fixed_seeds, "an added node defers the fixed seeds");
        // 61 seconds after the start, since the wait has to exceed a full minute.
        SetMockTimeSeconds(T0 + 61);
        h.connman.OpenConnectionsPassForTest(state);
        // The flag is checked and not the address book: it is cleared once the fixed seeds have
        // been handled, which also keeps later passes from adding them again.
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
        // With fixed seeds off as well as DNS seeding, the automatic thread has nothing but the
        // anchors to dial, so the list of targets can be compared exactly.
        g_args.ForceSetValue("-fixedseeds", "0");
        const fs::path anchors_path = g_args.ResolveDataDir(true) / "anchors.dat";
        const std::vector<CAddress> file{Addr("11.41.0.1"), Addr("11.42.0.1"), Addr("11.43.0.1")};
        // Three entries go in although only two anchors are used, which shows which ones are kept.
        DumpAnchors(anchors_path, file);
        {
            Harness h;
            h.options.m_use_addrman_outgoing = true;
            check(h.connman.Start(h.scheduler, h.options), "start");
            // Reading consumes the file. The same holds for the ReadAnchors call further down, so
            // each start sees only what the last stop wrote.
            check(!fs::exists(anchors_path), "the file is gone once read");
            const auto block_relay = [&] {
                std::vector<std::string> out;
                for (const CNodeStats& s : h.Stats()) {
                    if (s.m_conn_type == ConnectionType::BLOCK_RELAY_ONLY) out.push_back(s.m_addr.ToStringAddrPort());
                }
                return out;
            };
            check(OutboundWaitFor([&] { return block_relay().size() == 2; }), "both anchors connected");
            // Anchors are used from the back of the two kept: the third entry is never tried.
            check(block_relay() == std::vector<std::string>{"11.42.0.1:8333", "11.41.0.1:8333"}, "anchor order");
            // The recorder shows the order of dialling, which the peer list alone would not prove
            // if something else had been tried and had failed.
            const auto targets = sockets.Targets();
            check(targets.size() >= 2 && targets[0] == "11.42.0.1:8333" && targets[1] == "11.41.0.1:8333",
                  "anchors before anything else");
            // A third block-relay-only peer: only the first two are kept.
            h.AddFake(ConnectionType::BLOCK_RELAY_ONLY, "11.44.0.1");
            // The stop is what writes the anchors, so it is done explicitly here and the file is
            // read only after this block. The destructor repeats both calls.
            h.connman.Interrupt();
            h.connman.Stop();
        }
        const std::vector<CAddress> written = ReadAnchors(anchors_path);
        check(written.size() == 2, "at most two anchors written");
        if (written.size() == 2) {
            // The fake peer was listed third and is left out. The file holds 11.42 before 11.41,
            // and because anchors are taken from the back, the next start begins with 11.41.
            check(written[0].ToStringAddrPort() == "11.42.0.1:8333" && written[1].ToStringAddrPort() == "11.41.0.1:8333",
                  "in node-list order");
        }
        check(fs::exists(g_args.ResolveDataDir(true) / "peers.dat"), "addresses written too");
        DumpAnchors(anchors_path, written); // reading deleted them

        // The next start tries the written anchors first, skipping one whose network group a
        // full-relay peer already has.
        {
            Harness h;
            h.options.m_use_addrman_outgoing = true;
            h.AddFake(ConnectionType::OUTBOUND_FULL_RELAY, "11.41.9.9");
            const size_t dialled = sockets.Targets().size();
            check(h.connman.Start(h.scheduler, h.options), "restart");
            // Two peers in the list are the fake one and a single anchor.
            check(OutboundWaitFor([&] { return h.Stats().size() == 2; }), "one anchor connected");
            std::this_thread::sleep_for(1s); // room for a wrong second anchor attempt
            const auto targets = sockets.Targets();
            check(targets.size() == dialled + 1 && targets.back() == "11.42.0.1:8333", "only the anchor of a new group");
        }

        // A start that fails before the addresses are loaded writes nothing at its stop.
        fs::remove(g_args.ResolveDataDir(true) / "peers.dat");
        // Both files are left over from the steps above and have to go first, or the check at the
        // end could not tell whether the failed start had written them.
        fs::remove(anchors_path);
        {
            Harness h;
            h.options.m_use_addrman_outgoing = true;
            h.options.m_binds = {LookupNumericService("192.0.2.1", 1)}; // not an address of this host
            check(!h.connman.Start(h.scheduler, h.options), "start fails");
            // Gives the stop a peer it would otherwise save, so the missing file shows that
            // writing was skipped and not merely that there was nothing to write.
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
TEST_F(OutboundTest, DnsSeedsAreAskedThroughTheResolver)
{
    const auto outcome = Run([&] {
        Checker check;
        RedirectedSockets sockets;
        TableResolver resolver;
        // seed-a.test answers under its prefixed name. seed-b.test has an entry only under its
        // plain name, so the prefixed question finds nothing and the code has to fall back on
        // fetching addresses from the seed itself.
        resolver.table = {{"x10000009.seed-a.test", {"11.51.0.1", "11.52.0.1"}}, {"seed-b.test", {"11.53.0.1"}}};
        resolver.Install();
        SetMockTimeSeconds(T0);
        // Builds parameters with two seeds under the test's control and hands them to the Harness
        // directly, so the regtest choice made in SetUp does not decide the seeds or the port.
        const auto params = MakeSigNetParams({.seeds = std::vector<std::string>{"seed-a.test", "seed-b.test"}});
        const std::string port = ToString(params->GetDefaultPort());
        {
            Harness h{*params};
            check(h.connman.Start(h.scheduler, h.options), "start");
            // An empty book: every seed is asked at once, without waiting.
            h.connman.DNSAddressSeedForTest();
            // Addresses learned from a seed are untested, so they are looked for in the new table
            // and not among the tried ones.
            const auto entries = h.addrman.GetEntries(/*from_tried=*/false);
            check(entries.size() == 2, "both addresses of the answering seed");
            for (const auto& [info, pos] : entries) {
                check(info.m_services == CConnman::SEED_SERVICES, "seed services");
                check(info.GetPort() == params->GetDefaultPort(), "default port");
                const int64_t age = T0 - info.m_time.time_since_epoch().count();
                // Between 259,200 and 604,799 seconds. The ages are spread over a range, so the
                // test checks the bounds and not one value.
                check(age >= 3 * 86400 && age < 7 * 86400, "3 to 7 days old: " + ToString(age));
            }
            const auto asked = resolver.Asked();
            check(std::count(asked.begin(), asked.end(), "x10000009.seed-a.test") == 1 &&
                      std::count(asked.begin(), asked.end(), "x10000009.seed-b.test") == 1,
                  "the service prefix is asked for");
            // The silent seed's own name becomes an address-fetch connection.
            h.connman.OpenQueuedAddrFetch();
            const auto stats = h.Stats();
            check(stats.size() == 1 && stats[0].m_conn_type == ConnectionType::ADDR_FETCH &&
                      stats[0].m_addr_name == "seed-b.test" && stats[0].m_addr.ToStringAddrPort() == "11.53.0.1:" + port,
                  "address fetch from the silent seed");
        }
        {
            // Through a name proxy the proxy resolves: no lookups, both seeds fetched from.
            check(SetProxyForNames(Proxy{LookupNumericService("127.0.0.1", 9)}), "name proxy");
            // Taken before the Harness starts, so a lookup made anywhere in the start or the
            // seeding would show up as a larger count.
            const size_t asked_before = resolver.Asked().size();
            Harness h{*params};
            check(h.connman.Start(h.scheduler, h.options), "start with a proxy");
            h.connman.DNSAddressSeedForTest();
            check(resolver.Asked().size() == asked_before && h.addrman.Size() == 0, "no lookups through a name proxy");
            // Proxies are process-wide, and the next block shares this child, so its seeds would
            // otherwise go through the proxy too.
            ResetProxies();
        }
        {
            // Seed nodes brought two full-relay peers and the book has usable addresses: no DNS.
            g_args.ForceSetValue("-seednode", "seed.test");
            const size_t asked_before = resolver.Asked().size();
            Harness h{*params};
            check(h.connman.Start(h.scheduler, h.options), "start with seed nodes");
            // The book and both peers are in place before seeding begins, so the wait for the seed
            // nodes can end successfully at its first look. The clock is frozen at T0, so the 30
            // seconds would not run out by themselves.
            h.AddToBook({Addr("11.54.0.1")});
            h.AddFake(ConnectionType::OUTBOUND_FULL_RELAY, "11.55.0.1");
            h.AddFake(ConnectionType::OUTBOUND_FULL_RELAY, "11.56.0.1");
            h.connman.DNSAddressSeedForTest();
            check(resolver.Asked().size() == asked_before, "no seeds asked");
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* text : {"Loading addresses from DNS seed seed-a.test", "Loading addresses from DNS seed seed-b.test",
                             "2 addresses found from DNS seeds", "0 addresses found from DNS seeds",
                             "-seednode enabled. Trying the provided seeds for 30 seconds",
                             "P2P peers available. Finished fetching data from seed nodes.",
                             "Skipping DNS seeds. Enough peers have been found"}) {
        EXPECT_TRUE(Contains(outcome.log, text)) << text << "\n" << outcome.log;
    }
    // The 11-second wait belongs to a node that already has addresses. The first two blocks start
    // with an empty book, so its appearance would mean that seeding was held up.
    EXPECT_FALSE(Contains(outcome.log, "Waiting 11 seconds")) << outcome.log;
}

TEST_F(OutboundTest, AddedNodesAreListedAndReconnected)
{
    const auto outcome = Run([&] {
        Checker check;
        {
            Harness h;
            h.connman.ApplyOptions(h.options);
            const std::vector<std::pair<std::string, bool>> adds{
                {"[fc00::1]:4321", true},
                {"[fc00::1]:1234", false}, // CJDNS: one address is one peer, whatever the port
                {"1.2.3.4:4321", true},
                {"1.2.3.4:1234", true},
                {"1.2.3.4:4321", false},         // the same text
                {"[::ffff:1.2.3.4]:4321", false}, // another text for the same service
                {"seed.example", true},
                {"seed.example", false},
            };
            for (const auto& [host, expected] : adds) check(h.connman.AddNode({host, true}) == expected, "AddNode " + host);
            check(!h.connman.RemoveAddedNode("[::ffff:1.2.3.4]:1234"), "removal needs the exact text");
            check(h.connman.RemoveAddedNode("1.2.3.4:1234") && !h.connman.RemoveAddedNode("1.2.3.4:1234"), "removed once");

            h.AddFake(ConnectionType::INBOUND, "1.2.3.4:4321");
            const auto without = h.connman.GetAddedNodeInfo(/*include_connected=*/false);
            check(without.size() == 2 && without[0].m_params.m_host == "[fc00::1]:4321" &&
                      without[1].m_params.m_host == "seed.example",
                  "a connected entry is left out, even when inbound");
            const auto with = h.connman.GetAddedNodeInfo(/*include_connected=*/true);
            check(with.size() == 3 && with[1].m_connected && with[1].m_inbound &&
                      with[1].m_resolved.ToStringAddrPort() == "1.2.3.4:4321" && !with[0].m_connected,
                  "connected entry reported with its peer");
        }
        RedirectedSockets sockets;
        Harness h;
        check(h.connman.Start(h.scheduler, h.options), "start");
        const std::string host = "11.61.0.1:8333";
        // Opened by name, with an empty address, so the text becomes the peer's m_addr_name. That
        // is the value `manual_ids` filters on and DisconnectNode is given.
        h.connman.OpenNetworkConnection(CAddress{}, false, CSemaphoreGrant{}, host.c_str(), ConnectionType::MANUAL, true);
        const auto manual_ids = [&] {
            std::vector<NodeId> ids;
            for (const CNodeStats& s : h.Stats()) {
                if (s.m_conn_type == ConnectionType::MANUAL && s.m_addr_name == host) ids.push_back(s.m_node_id);
            }
            return ids;
        };
        check(manual_ids().size() == 1, "connected by hand");
        // One listing per look: the connection thread may change the peers between two.
        const std::vector<NodeId> first_ids = manual_ids();
        // -1 stands for "no peer", so a failed first connection is reported by the checks and does
        // not index an empty vector.
        const NodeId first = first_ids.empty() ? -1 : first_ids[0];
        // Listed while connected: "addcon" has nothing to do and looks again every 2 s. The reconnection
        // wait is long so a loaded machine still sees it; it ends as soon as the peer is back.
        check(h.connman.AddNode({host, true}), "listed");
        // Real time, long enough to cover one of the 2-second looks, so a wrong duplicate would
        // have had its chance.
        std::this_thread::sleep_for(2500ms);
        check(manual_ids() == std::vector<NodeId>{first}, "no second connection to a connected entry");
        check(h.connman.DisconnectNode(host), "dropped");
        const auto reconnected = [&] {
            const std::vector<NodeId> ids = manual_ids();
            // A different id is required because the old peer may still be listed for a moment
            // after it was dropped; one matching entry alone would not prove a reconnection.
            return ids.size() == 1 && ids[0] != first;
        };
        check(OutboundWaitFor(reconnected, 20s), "reconnected");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

// First tries the limits of DemoteToStaleOutbound one by one on fake peers, then follows a real
// connection through demotion and removal to check the slots and per-network counts.
TEST_F(OutboundTest, StaleOutboundPeersGiveBackTheirSlot)
{
    const auto outcome = Run([&] {
        Checker check;
        struct Case {
            std::string name;
            // The most stale peers allowed, passed to DemoteToStaleOutbound; with 0 no peer is
            // ever kept.
            unsigned int limit;
            int other_full;
            int stale; //!< of the other full-relay peers
            int inbound;
            bool disconnecting;
            bool expected;
        };
        // With -maxconnections 12 the inbound room is one connection.
        const std::vector<Case> cases{
            {"limit 0", 0, 0, 0, 0, false, false},
            {"limit reached", 2, 2, 2, 0, false, false},
            {"target already full", 8, 8, 4, 0, false, false},
            {"no room within -maxconnections", 8, 0, 0, 1, false, false},
            {"a stale peer fills the room", 8, 1, 1, 0, false, false},
            {"already disconnecting", 8, 0, 0, 0, true, false},
            {"kept", 8, 7, 0, 0, false, true},
        };
        for (const Case& c : cases) {
            Harness h;
            h.options.m_max_automatic_connections = 12;
            h.connman.ApplyOptions(h.options);
            for (int i = 0; i < c.other_full; ++i) h.AddFake(ConnectionType::OUTBOUND_FULL_RELAY, "11.7" + ToString(i) + ".0.1", i < c.stale);
            for (int i = 0; i < c.inbound; ++i) h.AddFake(ConnectionType::INBOUND, "11.80." + ToString(i) + ".1");
            CNode* peer = h.AddFake(ConnectionType::OUTBOUND_FULL_RELAY, "11.90.0.1");
            peer->m_disconnect = c.disconnecting;
            check(h.connman.DemoteToStaleOutbound(*peer, c.limit) == c.expected, c.name);
            check(peer->m_is_stale_outbound == c.expected, c.name + ": stale flag");
            // A peer that is not kept ends up marked for disconnection. This also holds for the
            // one that was already disconnecting, whose flag simply stays set.
            check(peer->m_disconnect == !c.expected, c.name + ": disconnect flag");
        }

        // A demoted peer frees its slot at once and leaves the counts.
        RedirectedSockets sockets;
        Harness h;
        h.options.m_max_automatic_connections = 12; // 11 outbound slots
        check(h.connman.Start(h.scheduler, h.options), "start");
        // Unlike the fakes, these connections occupy real slots: two full-relay peers and nine
        // feelers use up the 11, so the next one is refused.
        check(h.connman.AddConnection("11.71.0.1:8333", ConnectionType::OUTBOUND_FULL_RELAY, true), "first full-relay");
        check(h.connman.AddConnection("11.72.0.1:8333", ConnectionType::OUTBOUND_FULL_RELAY, true), "second full-relay");
        for (int i = 0; i < 9; ++i) {
            check(h.connman.AddConnection("11.8" + ToString(i) + ".0.1:8333", ConnectionType::FEELER, true), "feeler");
        }
        check(!h.connman.AddConnection("11.89.0.1:8333", ConnectionType::FEELER, true), "all slots taken");
        check(h.connman.HasMultipleOutboundOnNetwork(NET_IPV4), "two full-relay peers on IPv4");
        // Demotion needs the CNode itself, which the message-processing stub recorded when the
        // connection was registered.
        CNode* peer = h.msgproc.Registered("11.71.0.1:8333");
        check(peer != nullptr, "the peer was registered");
        if (peer) {
            check(h.connman.DemoteToStaleOutbound(*peer, 8), "kept as stale");
            check(!h.connman.HasMultipleOutboundOnNetwork(NET_IPV4), "left the per-network count");
            check(h.connman.AddConnection("11.89.0.1:8333", ConnectionType::FEELER, true), "its slot is free again");
            check(!h.connman.AddConnection("11.88.0.1:8333", ConnectionType::FEELER, true), "and only that one");
            // Disconnecting the stale peer gives back no second slot and leaves the counts alone.
            peer->m_disconnect = true;
            // Twelve peers are listed before this: the stale one, the other full-relay peer, the
            // nine feelers and the one that took the freed slot. Once the stale one goes, 11
            // remain, and `peer` must not be used any more.
            check(OutboundWaitFor([&] { return h.Stats().size() == 11; }), "removed");
            check(!h.connman.AddConnection("11.87.0.1:8333", ConnectionType::FEELER, true),
                  "no slot from the stale peer's removal");
            h.AddFake(ConnectionType::OUTBOUND_FULL_RELAY, "11.86.0.1");
            check(h.connman.HasMultipleOutboundOnNetwork(NET_IPV4), "the stale peer left the IPv4 count only once");
        }
        // Stale block-relay-only peers are no anchors.
        h.AddFake(ConnectionType::BLOCK_RELAY_ONLY, "11.91.0.1", /*stale=*/true);
        h.AddFake(ConnectionType::BLOCK_RELAY_ONLY, "11.92.0.1");
        // The stale peer comes first in the list, so returning only the second shows that the flag
        // was looked at and not just the order.
        const auto anchors = h.connman.BlockRelayOnlyPeerAddresses();
        check(anchors.size() == 1 && anchors[0].ToStringAddrPort() == "11.92.0.1:8333", "stale peers are not anchors");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* text : {"peer lacks NODE_BLAKE2B and already have 0 stale outbound peers (limit 0)",
                             "peer lacks NODE_BLAKE2B and the outbound target is already full (8/8)",
                             "peer lacks NODE_BLAKE2B and no room within -maxconnections",
                             "peer lacks NODE_BLAKE2B and already have 2 stale outbound peers (limit 2)",
                             "connected to stale outbound peer (1/8), outbound-full-relay"}) {
        EXPECT_TRUE(Contains(outcome.log, text)) << text << "\n" << outcome.log;
    }
}
TEST_F(OutboundTest, OpeningConnections)
{
    const fs::path ban_file = m_dir / "banlist";
    const auto outcome = Run([&] {
        Checker check;
        RedirectedSockets sockets;
        TableResolver resolver;
        const std::string port = ToString(Params().GetDefaultPort());
        // two.test offers a choice of addresses, one of which will already be connected.
        // nowhere.test is listed as empty, so it cannot be resolved locally and can be reached
        // only through a proxy.
        resolver.table = {{"two.test", {"11.101.0.1", "11.102.0.1"}}, {"nowhere.test", {}}};
        resolver.Install();
        // Declared before the Harness, which receives a plain pointer to it and is therefore
        // destroyed first.
        BanMan banman{ban_file, nullptr, 60 * 60 * 24};
        banman.Ban(LookupHostAddress("11.103.0.1", false, WrappedGetAddrInfo).value());
        AddLocal(LookupNumericService("11.104.0.1:" + port), LOCAL_ADDR_MANUAL);
        Harness h;
        // Makes clearnet connections depend on the encrypted wish, which is the last argument of
        // the opening functions.
        h.options.m_v2_only_clearnet = true;
        h.options.m_banman = &banman;
        h.options.m_local_services = static_cast<ServiceFlags>(NODE_NETWORK | NODE_P2P_V2);
        check(h.connman.Start(h.scheduler, h.options), "start");
        // The services handed in contain NODE_P2P_V2, but what the node announces has NODE_P2P_V3
        // in its place.
        check(h.connman.GetLocalServices() == (NODE_NETWORK | NODE_P2P_V3), "announced services");

        const auto open = [&](const std::string& addr, bool use_v2) {
            h.connman.OpenNetworkConnection(Addr(addr + ":" + port), false, CSemaphoreGrant{}, nullptr,
                                            ConnectionType::OUTBOUND_FULL_RELAY, use_v2);
        };
        const auto count = [&] { return h.Stats().size(); };
        open("11.101.0.1", /*use_v2=*/false);
        // The empty target list shows that the refusal comes before a socket is connected, and not
        // from a failed attempt.
        check(count() == 0 && sockets.Targets().empty(), "no plain-wish connection to a clearnet address");
        open("11.101.0.1", /*use_v2=*/true);
        check(count() == 1 && sockets.Targets().size() == 1, "the same with the encrypted wish");
        open("11.101.0.1", true);
        open("11.103.0.1", true);
        open("11.104.0.1", true);
        // Both numbers still being 1 rules out a repeated dial as well as a second peer. The three
        // addresses are refused for different reasons: already connected, banned, and the node's
        // own.
        check(count() == 1 && sockets.Targets().size() == 1, "connected, banned and own addresses are not dialled");

        h.connman.OpenNetworkConnection(CAddress{}, false, CSemaphoreGrant{}, "two.test", ConnectionType::MANUAL, true);
        check(count() == 1 && sockets.Targets().size() == 1, "a name with one address already connected opens nothing");

        CNetAddr i2p;
        // 52 base32 characters encode the 32 bytes of an I2P address. There is no port to give,
        // hence the 0 in the service below and in the table of default ports.
        check(i2p.SetSpecialName(std::string(52, 'a') + ".b32.i2p"), "an I2P address");
        h.connman.OpenNetworkConnection(CAddress{CService{i2p, 0}, NODE_NONE}, false, CSemaphoreGrant{}, nullptr,
                                        ConnectionType::OUTBOUND_FULL_RELAY, true);
        check(count() == 1, "I2P without an I2P proxy fails");

        check(!h.connman.AddConnection("11.105.0.1:" + port, ConnectionType::MANUAL, true), "no typed manual connection");
        // The result tells whether the request was valid and a slot was free, not whether a peer
        // was connected.
        check(h.connman.AddConnection(std::string(52, 'a') + ".b32.i2p", ConnectionType::FEELER, true),
              "an attempt is reported even when it fails");

        const std::vector<std::pair<std::string, uint16_t>> ports{
            {std::string(52, 'a') + ".b32.i2p", 0}, {"1.2.3.4", Params().GetDefaultPort()},
            {"seed.example", Params().GetDefaultPort()}};
        for (const auto& [name, expected] : ports) check(h.connman.DefaultPortForName(name) == expected, "port of " + name);

        // A name left to the name proxy: refused for a plain wish, handed to the proxy otherwise
        // (which never answers here).
        check(SetProxyForNames(Proxy{LookupNumericService("127.0.0.1", 9)}), "name proxy");
        // The listener accepts the connection at TCP level but never speaks, so the proxy
        // handshake can only end by timing out. The short limit keeps that wait brief.
        g_proxy_recv_timeout = 200ms;
        const size_t dialled = sockets.Targets().size();
        h.connman.OpenNetworkConnection(CAddress{}, false, CSemaphoreGrant{}, "nowhere.test", ConnectionType::MANUAL, false);
        check(sockets.Targets().size() == dialled, "plain wish: the proxy is not asked");
        h.connman.OpenNetworkConnection(CAddress{}, false, CSemaphoreGrant{}, "nowhere.test", ConnectionType::MANUAL, true);
        // The recorded target is the proxy and not the requested host: the socket is connected to
        // the proxy and the name would travel inside its protocol.
        check(sockets.Targets().size() == dialled + 1 && sockets.Targets().back() == "127.0.0.1:9", "the proxy is asked");
        check(count() == 1, "no connection without the proxy's answer");
        ResetProxies();
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "skipping v1 connection to 11.101.0.1:")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Not opening a connection to two.test, already connected to 11.101.0.1:")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "trying v3 connection 11.101.0.1:")) << outcome.log;
}

// A list of specified destinations works while automatic connections are off; asking for both at
// once makes Start fail.
TEST_F(OutboundTest, ConnectListIsUsedAlone)
{
    const auto outcome = Run([&] {
        Checker check;
        RedirectedSockets sockets;
        {
            Harness h;
            h.options.m_specified_outgoing = {"11.111.0.1:8333", "11.112.0.1:8333"};
            check(h.connman.Start(h.scheduler, h.options), "start");
            check(OutboundWaitFor([&] { return h.Stats().size() == 2; }), "both destinations connected");
            for (const CNodeStats& s : h.Stats()) check(s.m_conn_type == ConnectionType::MANUAL, "as manual peers");
        }
        Harness both;
        both.options.m_specified_outgoing = {"11.113.0.1:8333"};
        both.options.m_use_addrman_outgoing = true;
        check(!both.connman.Start(both.scheduler, both.options), "-connect with automatic connections is refused");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // The destination's address is absent from the whole log, so the start was refused before any
    // attempt on it was announced.
    EXPECT_FALSE(Contains(outcome.log, "11.113.0.1")) << "a refused start opened connections\n" << outcome.log;
}

TEST_F(OutboundTest, AttemptsAreRecordedUnlessTheProxyFailed)
{
    const auto outcome = Run([&] {
        Checker check;
        SetMockTimeSeconds(T0);
        // The cases add one address at most, so the first entry is the one of interest. -1 marks
        // an empty book, which keeps it apart from 0, an address that is present but has never
        // been tried.
        const auto last_try = [](Harness& h) {
            const auto entries = h.addrman.GetEntries(/*from_tried=*/false);
            return entries.empty() ? int64_t{-1} : entries[0].first.nLastTry.time_since_epoch().count();
        };
        {
            // The port is bound but not listening, so the kernel refuses the connection at once.
            RedirectedSockets refusing{/*listen=*/false};
            Harness h;
            check(h.connman.Start(h.scheduler, h.options), "start");
            h.AddToBook({Addr("11.121.0.1")});
            // The second argument asks for a failure to be counted, as for an automatic
            // connection. The clock is frozen, so the recorded attempt can be compared with T0
            // exactly.
            h.connman.OpenNetworkConnection(Addr("11.121.0.1"), true, CSemaphoreGrant{}, nullptr,
                                            ConnectionType::OUTBOUND_FULL_RELAY, true);
            check(h.Stats().empty(), "refused");
            check(last_try(h) == T0, "a refused connection is an attempt");
        }
        {
            // The proxy itself is down (a closed loopback port): the address is not to blame.
            RedirectedSockets closed{/*listen=*/false};
            const uint16_t dead_port = [] {
                // The probe exists only to learn a free port number. It closes when the lambda
                // returns, so nothing listens on that port when the node tries its proxy there.
                Sock probe{socket(AF_INET, SOCK_STREAM, 0)};
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t len = sizeof(a);
                probe.Bind(reinterpret_cast<sockaddr*>(&a), len);
                probe.GetSockName(reinterpret_cast<sockaddr*>(&a), &len);
                return ntohs(a.sin_port);
            }();
            // Undoes the redirection set up by `closed`, so the connection really goes to the dead
            // port and is refused there.
            g_create_sock = CreateSockOS;
            check(SetProxy(NET_IPV4, Proxy{LookupNumericService("127.0.0.1", dead_port)}), "proxy");
            Harness h;
            check(h.connman.Start(h.scheduler, h.options), "start with a proxy");
            h.AddToBook({Addr("11.122.0.1")});
            h.connman.OpenNetworkConnection(Addr("11.122.0.1"), true, CSemaphoreGrant{}, nullptr,
                                            ConnectionType::OUTBOUND_FULL_RELAY, true);
            check(h.Stats().empty(), "no connection");
            // The address was never reached, so its last try must stay at 0. Otherwise a proxy
            // that is down would make good addresses look bad.
            check(last_try(h) == 0, "no attempt recorded");
            ResetProxies();
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Using proxy: 127.0.0.1:")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "to connect to 11.122.0.1:8333")) << outcome.log;
}

// Needs neither a fixture nor a child process, since decoding touches no sockets or files; only
// the mocked clock has to be put back at the end.
TEST(OutboundSeeds, FixedSeedsAreDecoded)
{
    SetMockTimeSeconds(T0);
    std::vector<uint8_t> bytes{0x01, 0x04, 1, 2, 3, 4, 0x20, 0x8d}; // 1.2.3.4:8333
    bytes.insert(bytes.end(), {0x02, 0x10, 0x2a, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x47, 0x9d});
    bytes.insert(bytes.end(), {0x01, 0x04, 5, 6}); // cut short
    const std::vector<CAddress> seeds = ConvertSeeds(bytes);
    // The truncated entry is dropped and the two complete ones before it are kept.
    ASSERT_EQ(seeds.size(), 2U);
    EXPECT_EQ(seeds[0].ToStringAddrPort(), "1.2.3.4:8333");
    EXPECT_EQ(seeds[1].ToStringAddrPort(), "[2a00::1]:18333");
    for (const CAddress& seed : seeds) {
        EXPECT_EQ(seed.m_services, CConnman::SEED_SERVICES);
        const int64_t age = T0 - seed.m_time.time_since_epoch().count();
        // From 604,800 to 1,209,599 seconds, so fixed seeds are dated further back than the 3 to 7
        // days given to addresses from DNS.
        EXPECT_TRUE(age >= 7 * 86400 && age < 14 * 86400) << age;
    }
    EXPECT_TRUE(ConvertSeeds({}).empty());
    // This test runs in the parent process, where a clock left frozen would carry over into tests
    // that run after it.
    SetMockTimeSeconds(0);
}
} // namespace
