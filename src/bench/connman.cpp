// The connection manager's socket side: Connman/pass125 (one "net" pass over 125 peers that each
// have one byte waiting, so the pass reads every socket and never sleeps) and
// Connman/PushMessage1MB (one 1 MB "block" pushed to a peer in framed mode and written out to a
// socket whose other end is drained by another thread).

#include <bench/ecc.h>
#include <addrman.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

void Setup()
{
    EnsureBenchEccStarted();
    static std::once_flag once;
    // Both benchmarks call this, but the process-wide parameters are chosen once. It has to run
    // before a Fixture is built, because its `connman` initialiser reads Params().
    std::call_once(once, [] { ChooseChainParams(ChainType::REGTEST); });
}

// Does no message work, so the measurements cover socket and transport handling alone. Returning
// false from ProcessMessages reports no further work waiting.
class IdleMsgProc final : public NetEventsInterface
{
public:
    void RegisterNode(CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasDesiredServices(ServiceFlags) override { return true; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return false; }
};

// `connman` is declared after the objects it is built on, so it is destroyed before them.
struct Fixture {
    NetGroupManager netgroupman{{}};
    AddrMan addrman{netgroupman, true, 0};
    IdleMsgProc msgproc;
    CConnman connman{1, 2, addrman, netgroupman, Params()};
    // The far ends of the socket pairs, in the order the peers were added. The fixture closes
    // these itself; the near ends belong to each node's Sock.
    std::vector<int> remote_fds;

    explicit Fixture(int peers, ConnectionType type)
    {
        CConnman::Options options;
        options.m_max_automatic_connections = 125;
        options.m_msgproc = &msgproc;
        options.m_send_buffer_max = 1'000'000;
        options.m_recv_flood_size = 5'000'000;
        connman.ApplyOptions(options);
        for (int i = 0; i < peers; ++i) AddPeer(type);
    }
    ~Fixture()
    {
        connman.StopNodes();
        for (int fd : remote_fds) close(fd);
    }
    CNode* AddPeer(ConnectionType type)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
        remote_fds.push_back(fds[1]);
        // The near end passes to the Sock and the node to `connman`, so neither is released here.
        // All peers share one address, since traffic runs over the socket pair and never connects
        // to it.
        CNode* node = new CNode(connman.NextNodeId(), std::make_shared<Sock>(fds[0]),
                                CAddress{LookupNumericService("11.1.0.1:8333"), NODE_NONE}, 0, 0, CService{}, "", type,
                                false, 0, CNodeOptions{});
        connman.AddNodeForTest(node);
        return node;
    }
};

void ConnmanPass125(benchmark::State& state)
{
    Setup();
    std::unique_ptr<Fixture> fixture;
    int bytes_fed{0};
    const unsigned char zero{0};
    for (auto _ : state) {
        state.PauseTiming();
        // Every byte advances an inbound transport in its handshake; start over before one gives up.
        if (!fixture || bytes_fed == 1000) {
            // Dropped before the replacement is built: 125 peers take 250 descriptors, and
            // overlapping fixtures would need 500.
            fixture.reset();
            fixture = std::make_unique<Fixture>(125, ConnectionType::INBOUND);
            bytes_fed = 0;
        }
        // One unread byte makes every socket readable, so the timed pass has 125 reads to do.
        // Feeding is untimed.
        for (int fd : fixture->remote_fds) {
            if (write(fd, &zero, 1) != 1) std::abort();
        }
        // Counts bytes per peer. A fixture serves 1,000 passes and is replaced before the 1,001st.
        ++bytes_fed;
        state.ResumeTiming();
        // The benchmark thread takes the role of the socket thread, under which the pass runs.
        g_socket_thread.AssertRole(fixture->connman);
        fixture->connman.SocketPassForTest();
    }
}

/** Runs the encrypted handshake between `node` and an in-memory initiator. */
void Handshake(CNode& node, V2Transport& peer)
{
    // Each round carries everything the initiator has waiting to the node, then the node's answer
    // back. Eight is a fixed limit, not a completion test; the check after the loop decides
    // whether the handshake finished.
    for (int round = 0; round < 8; ++round) {
        std::vector<uint8_t> to_node;
        while (true) {
            const auto out = peer.PeekBytesToSend(false);
            if (out.bytes.empty()) break;
            // The bytes are copied before being marked sent, because the peeked span need not stay
            // valid once the transport advances.
            to_node.insert(to_node.end(), out.bytes.begin(), out.bytes.end());
            peer.MarkBytesSent(out.bytes.size());
        }
        bool complete;
        if (!node.ReceiveMsgBytes(to_node, complete)) std::abort();
        // Held until the end of the round only, so ReceiveMsgBytes in the next round runs without
        // the send lock.
        LOCK(node.m_send_mutex);
        while (true) {
            const auto out = node.m_transport->PeekBytesToSend(false);
            if (out.bytes.empty()) break;
            Span<const uint8_t> span = out.bytes;
            // AcceptBytes removes what it consumed from the front of the span and may stop
            // partway, so it is called until nothing is left.
            while (!span.empty()) {
                if (!peer.AcceptBytes(span)) std::abort();
            }
            // Uses the size of the original span; `span` is empty by now.
            node.m_transport->MarkBytesSent(out.bytes.size());
        }
    }
    if (node.m_transport->QueryInfo().protocol_type != TransportProtocolType::V3) std::abort();
}

void ConnmanPushMessage1MB(benchmark::State& state)
{
    Setup();
    // Starts without peers, so the one added below is the front of `remote_fds`.
    Fixture fixture{0, ConnectionType::INBOUND};
    g_socket_thread.AssertRole(fixture.connman);
    CNode* node = fixture.AddPeer(ConnectionType::INBOUND);
    V2Transport peer{1, /*initiating=*/true};
    Handshake(*node, peer);
    std::atomic<bool> stop{false};
    const int fd = fixture.remote_fds.front();
    // Without a reader the socket buffer would fill and the send loop below would never finish.
    // The thread sees `stop` only between reads, so a blocked read has to be woken separately.
    std::thread drain{[&] {
        std::vector<unsigned char> buf(1 << 16);
        while (!stop) {
            if (read(fd, buf.data(), buf.size()) <= 0) return;
        }
    }};
    // Both places have to be empty: messages still queued on the node, and bytes the transport
    // holds but has not yet written. It says nothing about whether the reader has taken them from
    // the socket.
    auto drained = [&] {
        LOCK(node->m_send_mutex);
        return node->m_send_queue.empty() && node->m_transport->PeekBytesToSend(false).bytes.empty();
    };
    for (auto _ : state) {
        // Rebuilt every time because PushMessage receives it by move, so filling the 1,000,000
        // bytes is part of the measured time.
        CSerializedNetMsg msg;
        msg.m_type = "block";
        msg.data.assign(1'000'000, 0x42);
        fixture.connman.PushMessage(node, std::move(msg));
        while (!drained()) fixture.connman.SocketPassForTest();
    }
    // Counts payload only; framing bytes are left out.
    state.SetBytesProcessed(state.iterations() * 1'000'000);
    stop = true;
    // Wakes a read that is still blocked, after `stop` is set, so the join below can return. The
    // descriptor itself is closed later by the fixture, when the thread no longer uses it.
    shutdown(fd, SHUT_RDWR);
    node->CloseSocketDisconnect();
    drain.join();
}

} // namespace

BENCHMARK(ConnmanPass125)->Name("Connman/pass125")->Unit(benchmark::kMicrosecond);
BENCHMARK(ConnmanPushMessage1MB)->Name("Connman/PushMessage1MB")->Unit(benchmark::kMicrosecond);
