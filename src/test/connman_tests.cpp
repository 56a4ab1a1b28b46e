// The connection manager on real loopback sockets. Each case runs in a child process so that it
// can read the exact log lines and change process-wide settings without touching other tests;
// scripted peers bind their own source addresses (127.0.0.2, .3, ...) so they are told apart.

#include <net.h>

#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/util/child_log.h>
#include <test/util/net.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>
#include <util/random.h>
#include <util/scheduler.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {
using namespace std::chrono_literals;
// Base of the mocked clock. Cases set the time to T0 and write later moments as offsets from it,
// so durations come out as exact numbers: a send time of T0 checked at T0 + 1201 is logged as
// "1201s".
constexpr int64_t T0{1'700'000'000};

/** Records failures inside a child, where gtest assertions cannot report. */
using Checker = test::ChildChecks;

using test::WaitFor;

using test::Contains;

/** A connection manager with its address book and a test message processor. */
struct Node {
    // Declaration order matters here. Members are built top to bottom and destroyed bottom to top,
    // so netgroupman exists before addrman and connman are built from it, and connman is gone
    // before the objects it was given.
    NetGroupManager netgroupman{{}};
    AddrMan addrman{netgroupman, true, 0};
    test::TestMsgProc msgproc;
    CScheduler scheduler;
    CConnman connman{1, 2, addrman, netgroupman, Params()};
    CConnman::Options options;

    // Fills `options` but applies nothing; a case may still change them until it calls Start or
    // ApplyOptions. With port 0 m_binds is left alone, which suits cases that add nodes by hand or
    // bind in another way.
    explicit Node(uint16_t port = 0)
    {
        // The processor needs the manager to send its answers, such as the pong for m_answer_ping.
        // connman is declared after msgproc, so the link can be made only here, once both exist.
        msgproc.m_connman = &connman;
        options.m_max_automatic_connections = 125;
        options.m_msgproc = &msgproc;
        options.m_send_buffer_max = 1'000'000;
        options.m_recv_flood_size = 5'000'000;
        // The node counts that cases check cover scripted peers alone, which relies on the manager
        // not opening connections from its address book.
        options.m_use_addrman_outgoing = false;
        if (port) options.m_binds = {LookupNumericService("127.0.0.1", port)};
    }
    // The destructor body runs before any member is destroyed, so peers that are still connected
    // are finalized while msgproc exists. The two calls also run for a manager that was not
    // started and for one that its case has already stopped, so both must tolerate that.
    ~Node()
    {
        connman.Interrupt();
        connman.Stop();
    }
};

/** An outbound full-relay node on one end of a socket pair, added to `n`; the other end is the
 *  peer's. */
std::pair<CNode*, std::unique_ptr<Sock>> AddPairedNode(Node& n, Checker& check)
{
    int fds[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
    // Ownership of the raw pointer passes to the manager with AddNodeForTest. A case must not
    // delete the node, nor use the pointer after a socket pass that may have removed it.
    CNode* node = new CNode(n.connman.NextNodeId(), std::make_shared<Sock>(fds[0]),
                            CAddress{LookupNumericService("11.1.0.1:8333"), NODE_NONE}, 0, 0, CService{}, "",
                            ConnectionType::OUTBOUND_FULL_RELAY, false, 0, CNodeOptions{});
    n.connman.AddNodeForTest(node);
    // The caller owns the peer's end, so that end lives as long as the second element of the pair
    // is kept.
    return {node, std::make_unique<Sock>(fds[1])};
}

// SetUp prepares chain, ECC and data directory before the body goes to test::RunInChild. The
// lambda returns `check.ok`, which the parent sees as `outcome.success`, while log texts are
// matched in the parent against `outcome.log`. Globals that a body changes, such as the mock time
// or g_args, stay changed in the child alone.
class ConnmanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The chain comes first: a Node builds its manager from Params(), and the net-specific
        // directory created below depends on the chain too.
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
        // A stop writes peers.dat; it belongs in the test's directory.
        g_args.ForceSetValue("-datadir", fs::PathToString(m_dir.path()));
        // Without this, a path resolved before "-datadir" changed could still be in use, and the
        // directory would be created in the wrong place.
        g_args.ForgetCachedPaths();
        fs::create_directories(g_args.ResolveDataDir(/*net_specific=*/true));
    }
    // g_args is global and outlives the fixture, whereas m_dir ends with it. Later tests in this
    // process must not resolve paths into this case's directory.
    void TearDown() override
    {
        g_args.ForceSetValue("-datadir", "");
        g_args.ForgetCachedPaths();
    }
    test::TempDir m_dir;
};

TEST_F(ConnmanTest, WildcardsShareAPortAndAddressInUseIsReported)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        const uint16_t port = test::FreeLoopbackPort();
        // `a` has no explicit address in m_binds, so the wildcard bind has to get its port from
        // the "-port" argument.
        g_args.ForceSetValue("-port", static_cast<int64_t>(port));
        Node a;
        a.options.m_bind_on_any = true;
        check(a.connman.BindConfiguredAddresses(a.options), "wildcard bind");
        std::vector<std::string> bound;
        for (const CService& s : a.connman.GetListenAddresses()) bound.push_back(s.ToStringAddrPort());
        // Probes whether the host can create an IPv6 socket at all. The temporary Sock ends with
        // this statement, so the probe holds nothing open.
        const bool have_v6 = Sock{socket(AF_INET6, SOCK_STREAM, 0)}.Get() >= 0;
        check(std::find(bound.begin(), bound.end(), "0.0.0.0:" + std::to_string(port)) != bound.end(), "IPv4 wildcard");
        if (have_v6) {
            // Having both wildcards on one port requires the IPv6 socket to be limited to IPv6. On
            // Linux a dual-stack "[::]" socket also claims the IPv4 side of the port, and the two
            // binds would collide.
            check(std::find(bound.begin(), bound.end(), "[::]:" + std::to_string(port)) != bound.end(), "IPv6 wildcard");
        }
        // `a` is still in scope and listening, so the port is taken when `b` tries it. The bind
        // must report this by returning false and filling `error`, which is compared word for word
        // below.
        Node b;
        bilingual_str error;
        check(!b.connman.BindListenPort(LookupNumericService("0.0.0.0", port), error, NetPermissionFlags::NONE),
              "second bind fails");
        check(error.original == "Unable to bind to 0.0.0.0:" + std::to_string(port) +
                                    " on this computer. Halmiret is probably already running.",
              "address-in-use text: " + error.original);
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Bound to 0.0.0.0:")) << outcome.log;
}

TEST_F(ConnmanTest, SilentAndStalledInboundPeersTimeOut)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        // The clock is mocked before Start so that both connections are made at T0 and their age
        // at the later jump is exactly 61 seconds.
        SetMockTimeSeconds(T0);
        const uint16_t port = test::FreeLoopbackPort();
        Node n{port};
        check(n.connman.Start(n.scheduler, n.options), "start");
        const CService dest = LookupNumericService("127.0.0.1", port);
        auto silent = test::ConnectFrom("127.0.0.2", dest);
        check(silent != nullptr, "connect silent");
        // Waiting for this peer to be accepted before the next one connects fixes the ids: the
        // silent peer is 0 and the stalled one is 1. The log lines expected at the end name them
        // by these ids.
        check(WaitFor([&] { return n.connman.GetNodeCount(NodeDirection::INBOUND_NODES) == 1; }), "first accepted");
        auto stalled = test::ConnectFrom("127.0.0.3", dest);
        check(stalled != nullptr, "connect stalled");
        check(WaitFor([&] { return n.connman.GetNodeCount(NodeDirection::ALL_NODES) == 2; }), "second accepted");
        // Our public key, then nothing: the node answers with its own handshake bytes.
        std::vector<unsigned char> key(64);
        FastRandomContext{}.FillBytes(Span<unsigned char>{key});
        check(stalled->Send(key.data(), key.size(), 0) == 64, "send key");
        unsigned char buf[64];
        size_t got = 0;
        // The answer may arrive in pieces, so the sizes are summed over several polls; a Recv with
        // nothing to read returns a negative value and must not be added. Waiting for the answer
        // before the clock moves also proves that the node has read the key, which is what sets
        // this peer's timeout text apart from the silent one's.
        check(WaitFor([&] {
                  const ssize_t r = stalled->Recv(buf, sizeof(buf), MSG_DONTWAIT);
                  if (r > 0) got += r;
                  return got >= 64;
              }),
              "node answered the key");
        check(n.connman.GetNodeCount(NodeDirection::ALL_NODES) == 2, "still connected before the timeout");

        // One second past the 60-second limit. The jump is made on the mocked clock, so the case
        // does not have to wait a minute.
        SetMockTimeSeconds(T0 + 61);
        check(WaitFor([&] { return n.connman.GetNodeCount(NodeDirection::ALL_NODES) == 0; }), "both dropped");
        // Leaving the node count and being finalized are separate steps, so each gets its own
        // wait.
        check(WaitFor([&] { return n.msgproc.m_finalized == 2; }), "both finalized");
        char c;
        // A blocking read that returns 0 is an orderly close. A negative result would be an error,
        // and a positive one would mean that the node had sent something to a peer that sent
        // nothing.
        check(silent->Recv(&c, 1, 0) == 0, "silent peer sees the close");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "socket no message in first 60 seconds, never received from peer, never sent to "
                                      "peer, disconnecting peer=0"))
        << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "V2 handshake timeout, disconnecting peer=1")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "connection from 127.0.0.2:")) << outcome.log;
}

/** Sends all of `bytes` and feeds what comes back to `peer` until `done`. */
bool Exchange(Sock& sock, V2Transport& peer, const std::function<bool()>& done)
{
    // Each poll moves bytes in both directions and only then asks `done`, so a condition on `peer`
    // sees the newest input. False from this lambda means "poll again"; Exchange itself returns
    // false when WaitFor gives up.
    return WaitFor([&] {
        const std::vector<uint8_t> out = test::DrainTransport(peer);
        if (!out.empty() && sock.Send(out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
            return false;
        }
        uint8_t buf[65536];
        // The read must not block: the node may have nothing to say until it gets the bytes that
        // `peer` produces in the next poll.
        const ssize_t r = sock.Recv(buf, sizeof(buf), MSG_DONTWAIT);
        if (r > 0) {
            Span<const uint8_t> span{buf, static_cast<size_t>(r)};
            // AcceptBytes advances the span past what it consumed, which can be less than all of
            // it, so one read may take several calls.
            while (!span.empty()) {
                if (!peer.AcceptBytes(span)) return false;
            }
        }
        return done();
    });
}

TEST_F(ConnmanTest, MessagesFlowBothWaysAndStopIsPrompt)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        const uint16_t port = test::FreeLoopbackPort();
        Node n{port};
        n.msgproc.m_answer_ping = true;
        check(n.connman.Start(n.scheduler, n.options), "start");
        auto sock = test::ConnectFrom("127.0.0.4", LookupNumericService("127.0.0.1", port));
        check(sock != nullptr, "connect");
        // The scripted side opened the connection, so its transport is the initiator; the node's
        // inbound side is the responder.
        V2Transport peer{1000, /*initiating=*/true};
        check(Exchange(*sock, peer,
                       [&] {
                           // Both parts are needed. The settled protocol type shows that the
                           // node's half has arrived, and the empty send queue shows that this
                           // side's last handshake bytes have been handed to the socket.
                           return peer.QueryInfo().protocol_type == TransportProtocolType::V3 &&
                                  peer.PeekBytesToSend(false).bytes.empty();
                       }),
              "handshake");
        CSerializedNetMsg ping;
        ping.m_type = "ping";
        ping.data = {1, 2, 3, 4, 5, 6, 7, 8};
        check(peer.QueueMessage(ping), "queue ping");
        check(Exchange(*sock, peer, [&] { return peer.HasCompleteMessage(); }), "pong arrives");
        bool reject{false};
        // A failed check is recorded and the body runs on, so a missing pong has to be guarded
        // against here before a message is taken out. The test of `stats` below serves the same
        // purpose.
        if (peer.HasCompleteMessage()) {
            CNetMessage pong = peer.GetReceivedMessage(0us, reject);
            check(pong.m_type == "pong" && pong.m_payload.size() == 8, "pong echoes the nonce");
        }
        std::vector<CNodeStats> stats;
        n.connman.GetNodeStats(stats);
        check(stats.size() == 1 && stats[0].m_transport_type == TransportProtocolType::V3, "stats show framed mode");
        if (!stats.empty()) {
            check(stats[0].m_bytes_sent_per_type.count("pong") == 1, "pong counted");
            check(stats[0].m_addr_name == stats[0].m_addr.ToStringAddrPort(), "address name");
            // Exchange completed the transport's handshake only. No version messages were traded,
            // so m_handshake_complete is still unset and ForNode passes the node over, although it
            // is connected and counted in the statistics.
            check(!n.connman.ForNode(stats[0].m_node_id, [](CNode*) { return true; }), "ForNode skips a node in its handshake");
        }
        // The key alone is 64 bytes in each direction, so a total above 64 shows that later
        // traffic is counted as well.
        check(n.connman.GetTotalBytesRecv() > 64 && n.connman.GetTotalBytesSent() > 64, "traffic totals");

        // Stop while "msghand" is held inside the processor and "net" waits on its sockets.
        n.msgproc.m_block = true;
        CSerializedNetMsg again;
        again.m_type = "ping";
        again.data.resize(8);
        EXPECT_TRUE(peer.QueueMessage(again));
        // Sent directly instead of through Exchange, because no answer can be waited for while the
        // handler is held.
        const std::vector<uint8_t> out = test::DrainTransport(peer);
        sock->Send(out.data(), out.size(), MSG_NOSIGNAL);
        // The stop must meet a handler that is really inside the processor. Without this wait,
        // Interrupt could come before the ping was picked up, and the case would time an idle
        // stop.
        check(WaitFor([&] { return n.msgproc.m_blocked.load(); }), "handler blocked");
        const auto start = std::chrono::steady_clock::now();
        n.connman.Interrupt();
        n.connman.Stop();
        check(std::chrono::steady_clock::now() - start < 2s, "stop within 2 s");
        // The peer has not closed its socket, so this one finalization comes from the stop and not
        // from a disconnect.
        check(n.msgproc.m_finalized == 1, "node finalized at stop");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "net thread start")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "msghand thread exit")) << outcome.log;
}

/** Connects from `source`, completes the handshake and checks that a ping is answered. */
bool PingPong(uint16_t port, const std::string& source)
{
    auto sock = test::ConnectFrom(source, LookupNumericService("127.0.0.1", port));
    if (!sock) return false;
    V2Transport peer{2000, /*initiating=*/true};
    if (!Exchange(*sock, peer, [&] {
            return peer.QueryInfo().protocol_type == TransportProtocolType::V3 && peer.PeekBytesToSend(false).bytes.empty();
        })) {
        return false;
    }
    CSerializedNetMsg ping;
    ping.m_type = "ping";
    ping.data.resize(8);
    if (!peer.QueueMessage(ping) || !Exchange(*sock, peer, [&] { return peer.HasCompleteMessage(); })) return false;
    bool reject;
    return peer.GetReceivedMessage(0us, reject).m_type == "pong";
}

TEST_F(ConnmanTest, TwoManagersInOneProcessAndTheProxyInterrupt)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        // Raised by hand beforehand, so that the check after the first start proves that Start
        // resets it.
        g_proxy_interrupt();
        {
            // The inner scope destroys the node at once, which runs Interrupt and Stop on a
            // manager without any threads.
            Node never_started;
        }
        const uint16_t port_a = test::FreeLoopbackPort();
        Node a{port_a};
        a.msgproc.m_answer_ping = true;
        check(a.connman.Start(a.scheduler, a.options), "start a");
        check(!g_proxy_interrupt, "start clears the proxy interrupt");
        const uint16_t port_b = test::FreeLoopbackPort();
        Node b{port_b};
        b.msgproc.m_answer_ping = true;
        check(b.connman.Start(b.scheduler, b.options), "start b");
        // Each manager's "msghand" holds its own processing mutex, so both answer.
        check(PingPong(port_a, "127.0.0.5"), "a answers");
        check(PingPong(port_b, "127.0.0.6"), "b answers");
        a.connman.Interrupt();
        // The flag belongs to the process and not to a manager: interrupting `a` raises it while
        // `b` is still running.
        check(static_cast<bool>(g_proxy_interrupt), "a started manager's interrupt ends proxy waits");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

TEST_F(ConnmanTest, DisconnectRequestsAndSelfConnectionNonce)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        Node n;
        // No socket thread runs in this case. The test's own thread takes that role, because it
        // calls SocketPassForTest itself, and it states this for the thread-safety analysis.
        g_socket_thread.AssertRole(n.connman);
        n.connman.ApplyOptions(n.options);
        // The nodes have a null socket, as the lookups and marks tested here need none. Ids follow
        // the order of the calls: `out` is 0, `in` is 1 and `done` is 2.
        auto make = [&](ConnectionType type, const std::string& addr, uint64_t nonce) {
            CNode* node = new CNode(n.connman.NextNodeId(), nullptr, CAddress{LookupNumericService(addr), NODE_NONE}, 0,
                                    nonce, CService{}, "", type, false, 0, CNodeOptions{});
            n.connman.AddNodeForTest(node);
            return node;
        };
        CNode* out = make(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:8333", 42);
        CNode* in = make(ConnectionType::INBOUND, "11.2.0.1:8333", 43);
        CNode* done = make(ConnectionType::MANUAL, "11.2.0.2:8333", 44);
        done->m_handshake_complete = true;
        // False means that the nonce is one we sent ourselves, so the connection leads back to us.
        // Only an outbound node whose handshake is still open can match: 42 does, 43 belongs to an
        // inbound node, and 44 to one that has completed its handshake.
        check(!n.connman.CheckIncomingNonce(42), "our own nonce on an outbound connection");
        check(n.connman.CheckIncomingNonce(43), "inbound nodes are ignored");
        check(n.connman.CheckIncomingNonce(44), "completed handshakes are ignored");
        // The manual connection counts as outbound, which makes two together with the full-relay
        // one.
        check(n.connman.GetNodeCount(NodeDirection::OUTBOUND_NODES) == 2, "outbound count");
        check(n.connman.GetNodeCount(NodeDirection::INBOUND_NODES) == 1, "inbound count");
        check(n.connman.ForNode(done->GetId(), [](CNode*) { return true; }), "ForNode finds a connected node");

        check(!n.connman.DisconnectNode("11.2.0.1"), "name must match exactly");
        check(n.connman.DisconnectNode("11.1.0.1:8333"), "by name");
        check(n.connman.DisconnectNode(LookupSubNet("11.2.0.0/16")), "by subnet marks two");
        check(in->m_disconnect && done->m_disconnect && out->m_disconnect, "all marked");
        check(!n.connman.DisconnectNode(NodeId{99}), "unknown id");
        // The DisconnectNode calls only set m_disconnect; the socket pass does the removal. After
        // it `out`, `in` and `done` are dangling pointers.
        n.connman.SocketPassForTest();
        check(n.connman.GetNodeCount(NodeDirection::ALL_NODES) == 0, "removed in one pass");
        check(n.msgproc.m_finalized == 3, "destroyed once unreferenced");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "disconnect by subnet match, disconnecting peer=1")) << outcome.log;
}

TEST_F(ConnmanTest, SendPauseAndInactivityTexts)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        SetMockTimeSeconds(T0);
        Node n;
        // Lowered before ApplyOptions so that the single 5000-byte message below exceeds the
        // budget and pauses sending at once, which stamps m_send_pause_start with T0.
        n.options.m_send_buffer_max = 1000;
        n.connman.ApplyOptions(n.options);
        const auto [node, other] = AddPairedNode(n, check);
        CSerializedNetMsg big;
        big.m_type = "block";
        big.data.resize(5000);
        n.connman.PushMessage(node, std::move(big));
        check(node->m_pause_send, "send side paused over its budget");
        check(node->m_send_pause_start.load() == std::chrono::microseconds{T0 * 1'000'000}, "pause start");

        using std::chrono::seconds;
        const auto at = [](int64_t s) { return std::chrono::microseconds{seconds{s}}; };
        // From here each step keeps the other fields fresh and lets one go stale, so that a single
        // condition can fire. First it is the pause: it began at T0, both activity times are
        // recent, 1200 seconds is not yet over the limit and 1201 is.
        node->m_handshake_complete = true;
        node->m_last_send = seconds{T0 + 1200};
        node->m_last_recv = seconds{T0 + 1200};
        check(!n.connman.InactivityCheck(*node, at(T0 + 1200)), "exactly 20 minutes: not yet");
        check(n.connman.InactivityCheck(*node, at(T0 + 1201)), "send buffer full");
        // With the pause lifted, the old send time is the only thing left to trip the check: T0 +
        // 1201 minus T0 is 1201 seconds.
        node->m_pause_send = false;
        node->m_last_send = seconds{T0};
        check(n.connman.InactivityCheck(*node, at(T0 + 1201)), "sending timeout");
        node->m_last_send = seconds{T0 + 1201};
        node->m_last_recv = seconds{T0};
        check(n.connman.InactivityCheck(*node, at(T0 + 1201)), "receive timeout");
        node->m_last_recv = seconds{T0 + 1201};
        // Zero stands for "nothing sent yet", not for a very old time, so the result is the "never
        // sent" text and not a sending timeout with a huge duration.
        node->m_last_send = seconds{0};
        check(n.connman.InactivityCheck(*node, at(T0 + 1201)), "never sent");
        node->m_last_send = seconds{T0 + 1201};
        node->m_handshake_complete = false;
        check(n.connman.InactivityCheck(*node, at(T0 + 1201)), "handshake timeout");
        // The state is the one that just failed at T0 + 1201, yet at exactly 60 seconds the answer
        // is no: the age of the connection is tested before everything else.
        check(!n.connman.InactivityCheck(*node, at(T0 + 60)), "no checks before the connect timeout");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // InactivityCheck returns a bare bool, so these texts are what proves that each step fired for
    // its intended reason.
    for (const char* text : {"send buffer full for 1201s, disconnecting peer=0", "socket sending timeout: 1201s",
                             "socket receive timeout: 1201s", "socket no message in first 60 seconds, never sent to peer,",
                             "V2 handshake timeout, disconnecting peer=0"}) {
        EXPECT_TRUE(Contains(outcome.log, text)) << text << "\n" << outcome.log;
    }
}

TEST_F(ConnmanTest, ALargeMessageWakesTheSocketWaitAndItsDrainWakesTheMessageHandler)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        Node n;
        g_socket_thread.AssertRole(n.connman);
        n.options.m_send_buffer_max = 1000;
        n.connman.ApplyOptions(n.options);
        const auto [node, other] = AddPairedNode(n, check);
        // The node is the outbound side and thus the initiator, so the scripted transport has to
        // respond.
        V2Transport peer{99, /*initiating=*/false};
        check(test::HandshakeWithNode(*node, peer), "handshake");

        // Far more than a socket pair holds: the first write leaves most of it queued.
        CSerializedNetMsg big;
        big.m_type = "block";
        big.data.resize(4'000'000);
        n.connman.PushMessage(node, std::move(big));
        check(node->m_pause_send, "paused over its budget");
        // The socket took only part of the message. Without a wake-up, a socket thread already
        // waiting would not know that it should now watch this socket for writing.
        check(n.connman.SocketWakePendingForTest(), "the rest waits for the socket thread, which is woken");

        (void)n.connman.TakeMessageHandlerWakeForTest();
        std::vector<uint8_t> sink(1 << 16);
        // Reading frees room in the socket pair and the pass then refills it, so the two must
        // alternate. The bytes are thrown away undecoded, since only the queue's size matters. The
        // loop ends when the pause lifts, or after 2,000 passes if it does not.
        for (int pass = 0; pass < 2'000 && node->m_pause_send; ++pass) {
            while (other->Recv(sink.data(), sink.size(), MSG_DONTWAIT) > 0) {}
            n.connman.SocketPassForTest();
        }
        check(!node->m_pause_send, "the queue drained");
        // Wake-ups from the earlier steps were taken before the loop, so one found here was left
        // by the draining passes.
        check(n.connman.TakeMessageHandlerWakeForTest(), "the lifted pause wakes the message handler");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

TEST_F(ConnmanTest, AnAddedConnectionWakesTheSocketWaitAndTheMessageHandler)
{
    // Neither thread runs here; a wake-up left behind is what would end its wait at once, rather
    // than at the socket wait's or the message handler's idle timeout.
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        const uint16_t port = test::FreeLoopbackPort();
        Node listener{port};
        g_socket_thread.AssertRole(listener.connman);
        listener.connman.ApplyOptions(listener.options);
        // Binding without Start gives a listening socket but no threads, so nothing is accepted
        // until this case runs a pass.
        check(listener.connman.BindConfiguredAddresses(listener.options), "bind");
        Node opener;
        g_socket_thread.AssertRole(opener.connman);
        opener.connman.ApplyOptions(opener.options);

        const std::string dest = "127.0.0.1:" + std::to_string(port);
        // The target is given as a string, with an empty CAddress and an empty grant. The kernel
        // completes a loopback connection from the listen queue, so this call can succeed before
        // the listener has accepted anything.
        opener.connman.OpenNetworkConnection(CAddress{}, false, CSemaphoreGrant{}, dest.c_str(), ConnectionType::MANUAL,
                                             /*use_encrypted_transport=*/true);
        check(opener.connman.GetNodeCount(NodeDirection::OUTBOUND_NODES) == 1, "outbound connection opened");

        // The outbound side has its handshake bytes to send, and its version is due.
        // The inbound side is added by the socket pass itself, which waits next with the new
        // socket; the message handler still has to learn of the peer.
        for (int pass = 0; pass < 200 && listener.connman.GetNodeCount(NodeDirection::INBOUND_NODES) == 0; ++pass) {
            (void)listener.connman.TakeMessageHandlerWakeForTest();
            // The message handler's wake-up is taken before each pass, so one found after the loop
            // comes from the pass that accepted the peer and not from an earlier one.
            listener.connman.SocketPassForTest();
        }
        check(listener.connman.GetNodeCount(NodeDirection::INBOUND_NODES) == 1, "inbound connection accepted");
        const std::vector<std::pair<std::string, CConnman*>> sides{{"outbound", &opener.connman},
                                                                   {"inbound", &listener.connman}};
        for (const auto& [side, connman] : sides) {
            check(connman->TakeMessageHandlerWakeForTest(), side + ": the message handler is woken");
        }
        check(opener.connman.SocketWakePendingForTest(), "outbound: the socket wait is woken");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

TEST_F(ConnmanTest, LiftedReceivePauseWakesTheSocketWait)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        Node n;
        g_socket_thread.AssertRole(n.connman);
        n.connman.ApplyOptions(n.options);
        const auto [node, other] = AddPairedNode(n, check);

        // This pass sees the peer unpaused and also takes any wake-up left over from adding the
        // node, so the check below starts from a clean state.
        n.connman.SocketPassForTest();
        n.connman.WakeForResumedReading(*node);
        check(!n.connman.SocketWakePendingForTest(), "a peer read as usual needs no wake-up");

        // Set by hand in place of a full receive queue. The next pass must then leave the socket
        // alone even though ten bytes are waiting in it.
        node->m_pause_recv = true;
        const unsigned char bytes[10]{};
        check(other->Send(bytes, sizeof(bytes), 0) == sizeof(bytes), "the peer sends while reading is paused");
        const uint64_t before = n.connman.GetTotalBytesRecv();
        n.connman.SocketPassForTest();
        check(n.connman.GetTotalBytesRecv() == before, "a paused peer is not read");
        n.connman.WakeForResumedReading(*node);
        check(!n.connman.SocketWakePendingForTest(), "still paused: no wake-up");

        // What the message handler does after it took the message that lifts the pause.
        node->m_pause_recv = false;
        // A wake-up is due only now, when two things hold together: the last pass skipped the
        // peer, and the pause is gone. The calls above each lacked one of them.
        n.connman.WakeForResumedReading(*node);
        check(n.connman.SocketWakePendingForTest(), "the lifted pause wakes the wait");
        // A second request before the pass must not leave a wake-up behind, or the wait after that
        // pass would end for nothing.
        n.connman.WakeForResumedReading(*node);
        n.connman.SocketPassForTest();
        check(!n.connman.SocketWakePendingForTest(), "one pass takes every wake-up");
        check(n.connman.GetTotalBytesRecv() == before + sizeof(bytes), "the woken pass reads the peer again");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

TEST_F(ConnmanTest, CaptureFailureTurnsCaptureOff)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        Node n;
        n.options.m_capture_messages = true;
        n.connman.ApplyOptions(n.options);
        int calls{0};
        // The hook is process-wide and refers to the local `calls`, which is acceptable because
        // the child ends with this case. It counts before it throws, so the failing call is
        // included.
        g_message_capture_hook = [&](const CAddress&, const std::string&, Span<const unsigned char>, bool) {
            ++calls;
            throw std::ios_base::failure("disk full");
        };
        CNode* node = new CNode(n.connman.NextNodeId(), nullptr, CAddress{LookupNumericService("11.1.0.1:8333"), NODE_NONE},
                                0, 0, CService{}, "", ConnectionType::OUTBOUND_FULL_RELAY, false, 0, CNodeOptions{});
        n.connman.AddNodeForTest(node);
        // The first push reaches the hook and fails; the second must not reach it at all, which
        // leaves `calls` at 1. In both rounds the exception has to stay inside PushMessage.
        for (int i = 0; i < 2; ++i) {
            CSerializedNetMsg msg;
            msg.m_type = "ping";
            msg.data.resize(8);
            try {
                n.connman.PushMessage(node, std::move(msg));
            } catch (...) {
                check(false, "capture failure escaped PushMessage");
            }
        }
        check(calls == 1, "capture off after the first failure");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Message capture failed, turning it off: disk full")) << outcome.log;
}

TEST_F(ConnmanTest, DiscouragedRoutablePeersInANetworkNamespace)
{
    const fs::path ban_file = m_dir / "banlist";
    const auto outcome = test::RunInChild(m_dir.path(), [&] {
        std::string why;
        // Peers on loopback addresses are not routable, and this case needs routable ones. A
        // private network namespace lets the child own 11.x addresses without touching the host's
        // network; where the system does not permit that, the case is skipped.
        if (!test::EnterNetworkNamespace({"11.1.0.1/16", "11.2.0.1/16", "11.3.0.1/16", "11.4.0.1/16"}, why)) {
            std::printf("SKIP: %s\n", why.c_str());
            // The parent recognises the skip by this text in the child's output, so it is flushed
            // before the child returns.
            std::fflush(stdout);
            return true;
        }
        Checker check;
        // Declared before the Node that holds a pointer to it, so it is destroyed after the
        // manager has stopped. The ban time is 86,400 seconds, one day.
        BanMan banman{ban_file, nullptr, 60 * 60 * 24};
        const uint16_t port = test::FreeLoopbackPort();
        Node n;
        n.options.m_binds = {LookupNumericService("11.1.0.1", port)};
        n.options.m_max_automatic_connections = 13; // 11 outbound slots, 2 inbound
        n.options.m_banman = &banman;
        for (const char* a : {"11.2.0.1", "11.3.0.1"}) banman.Discourage(LookupNumericService(a));
        check(n.connman.Start(n.scheduler, n.options), "start");
        check(n.connman.GetMaxInbound() == 2, "two inbound slots");
        const CService dest = LookupNumericService("11.1.0.1", port);

        // At load 0 (max - 2) a discouraged peer gets in.
        auto first = test::ConnectFrom("11.2.0.1", dest);
        // Admission depends on the number of inbound peers at that moment, so each accepted peer
        // must be counted before the next one connects. `first` stays open to keep the load at 1.
        check(WaitFor([&] { return n.connman.GetNodeCount(NodeDirection::INBOUND_NODES) == 1; }), "first admitted");
        std::vector<CNodeStats> stats;
        n.connman.GetNodeStats(stats);
        check(stats.size() == 1 && stats[0].m_addr.IsRoutable(), "the peer is routable");
        // At load 1 (max - 1) the next discouraged peer is refused.
        auto second = test::ConnectFrom("11.3.0.1", dest);
        char c;
        check(second && second->Recv(&c, 1, 0) == 0, "second discouraged peer closed");
        // A clean peer fills the last slot; with no eviction candidate the next is refused.
        auto third = test::ConnectFrom("11.4.0.1", dest);
        check(WaitFor([&] { return n.connman.GetNodeCount(NodeDirection::INBOUND_NODES) == 2; }), "clean peer admitted");
        auto fourth = test::ConnectFrom("11.4.0.1", dest);
        check(fourth && fourth->Recv(&c, 1, 0) == 0, "full: refused");
        return check.ok;
    });
    // This has to come before the expectations below: a skipped child returns true, but its log
    // holds none of the expected lines. GTEST_SKIP leaves the test.
    if (Contains(outcome.log, "SKIP: ")) GTEST_SKIP() << outcome.log.substr(outcome.log.find("SKIP: "));
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "connection from 11.3.0.1:")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "dropped (discouraged)")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "failed to find an eviction candidate - connection dropped (full)")) << outcome.log;
}

// A shutdown requested while start-up still runs interrupts the manager before it starts: the
// start must not clear that interrupt, or its threads would never be asked to end and the
// shutdown would wait for them for ever.
TEST_F(ConnmanTest, AnInterruptBeforeTheStartStillEndsItsThreads)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        Node n{test::FreeLoopbackPort()};
        n.connman.Interrupt();
        check(n.connman.Start(n.scheduler, n.options), "start");
        // StopThreads blocks until the threads have ended. Running it on another thread puts a
        // limit on the wait, so a lost interrupt is reported as a failed check and not as a test
        // that hangs.
        auto stopped = std::async(std::launch::async, [&] { n.connman.StopThreads(); });
        const bool in_time = stopped.wait_for(10s) == std::future_status::ready;
        check(in_time, "threads ended after the earlier interrupt");
        // On a timeout, a new interrupt after the start releases the threads. Otherwise the wait
        // below, and the future's destructor too, would block for good.
        if (!in_time) n.connman.Interrupt();
        stopped.wait();
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

// The shutdown's interrupt comes from another thread than start-up's and may meet the start at
// any step of it. Each meeting must still end the threads (the second interrupt is the one the
// shutdown makes once start-up has ended), and the thread checker must find nothing the two
// reach without a lock.
TEST_F(ConnmanTest, AnInterruptRacingTheStartEndsItsThreads)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        Checker check;
        const auto until = std::chrono::steady_clock::now() + 5s;
        // At most 40 rounds, and no new one after five seconds, so a slow machine or a thread
        // checker does not stretch the case without limit. Each round uses a fresh node and port.
        for (int round = 0; round < 40 && std::chrono::steady_clock::now() < until; ++round) {
            Node n{test::FreeLoopbackPort()};
            std::atomic_bool go{false};
            // The thread spins on `go`, so in most rounds the delay below runs from the release
            // and not from the slower creation of the thread.
            auto started = std::async(std::launch::async, [&] {
                while (!go) std::this_thread::yield();
                return n.connman.Start(n.scheduler, n.options);
            });
            go = true;
            // Spread over the start's first two milliseconds, round by round.
            std::this_thread::sleep_for(std::chrono::microseconds{50 * round});
            n.connman.Interrupt();
            // get() also waits for Start to return, so the second interrupt certainly comes after
            // the start, as the shutdown's does.
            check(started.get(), "start");
            n.connman.Interrupt();
            auto stopped = std::async(std::launch::async, [&] { n.connman.StopThreads(); });
            const bool in_time = stopped.wait_for(10s) == std::future_status::ready;
            check(in_time, "threads ended after an interrupt during the start");
            stopped.wait();
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}
} // namespace
