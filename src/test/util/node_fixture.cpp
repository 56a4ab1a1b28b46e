/*
 * Assembles a node from its real managers and feeds it messages, either by direct calls or over
 * sockets. By hand, Deliver goes straight to the peer manager, while Queue and Turn pass through
 * the connection's receive queue; replies pile up in the connection's send queue until Sent takes
 * them. Live, Start gives the thread roles away and the connection manager's own threads do this
 * work. ScriptedPeer is the far end of such a connection: its handshake, sends and waits all rest
 * on Pump, which moves bytes between socket and transport and appends decoded messages to one
 * list.
 */
#include <test/util/node_fixture.h>

#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <script/key.h>
#include <test/util/net.h>
#include <txmempool.h>
#include <util/serialize.h>
#include <util/time.h>

#include <array>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

namespace test {
namespace {
using namespace std::chrono_literals;

/** Writes an address with port in the 18-byte legacy form. */
void WriteLegacy(VectorWriter& w, const CService& s)
{
    ParamsStream ps{w, CNetAddr::V1};
    s.Serialize(ps);
}
} // namespace

std::vector<unsigned char> TxPayload(const CTransactionRef& tx)
{
    DataStream stream;
    ParamsStream ps{stream, TX_WITH_WITNESS};
    ps << *tx;
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
    return {bytes, bytes + stream.size()};
}

std::vector<unsigned char> VersionPayload(const VersionFields& v)
{
    std::vector<unsigned char> out;
    VectorWriter w{out, 0};
    // These are the five fields of the shortest form; the address counts as two, its services
    // (written as zero) and the address with port. That makes 4 + 8 + 8 + 8 + 18 = 46 bytes.
    w << v.version << v.services << v.time << uint64_t{0};
    WriteLegacy(w, v.addr_me);
    // Three more fields, 8 + 18 + 8 bytes, bring the payload to 80. A count of 6 or 7 writes the
    // same as 5, since fields are added only at these steps.
    if (v.fields >= 8) {
        w << v.services;
        WriteLegacy(w, CService{});
        w << v.nonce;
    }
    if (v.fields >= 9) w << v.user_agent;
    if (v.fields >= 10) w << v.height;
    if (v.fields >= 11) w << v.relay;
    return out;
}

std::vector<std::string> Types(const std::vector<Message>& msgs)
{
    std::vector<std::string> types;
    for (const Message& m : msgs) types.push_back(m.first);
    return types;
}

std::vector<std::vector<unsigned char>> PayloadsOf(const std::vector<Message>& msgs, const std::string& type)
{
    std::vector<std::vector<unsigned char>> out;
    for (const Message& m : msgs) {
        if (m.first == type) out.push_back(m.second);
    }
    return out;
}

namespace {
kernel::MemPoolOptions PoolOptions(const NodeFixtureOptions& options, ValidationSignals* signals)
{
    kernel::MemPoolOptions pool = options.mempool.value_or(kernel::MemPoolOptions{});
    // The fixture's own signals replace any set in the caller's pool options, so pool and chain
    // report to the same queue.
    if (signals) pool.signals = signals;
    return pool;
}
} // namespace

// Members are initialised in the order of their declaration, and the later ones depend on it: the
// options are moved in first and read from m_options afterwards, the scheduler exists before the
// task runner that refers to it, and the signals exist before the chain that gets a pointer to
// them.
NodeFixture::NodeFixture(NodeFixtureOptions options)
    : m_options{std::move(options)}, m_signals{m_options.validation_signals
                                                   ? std::make_unique<ValidationSignals>(
                                                         std::make_unique<SerialTaskRunner>(m_signals_scheduler))
                                                   : nullptr},
      m_chain{Params(), PoolOptions(m_options, m_signals.get()), m_options.minimum_chain_work,
              /*activate_genesis=*/true, m_options.check_block_index}
{
    m_banman = std::make_unique<BanMan>(m_dir / "banlist", nullptr, 60 * 60 * 24);
    m_connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroupman, Params());
    m_peerman = PeerManager::make(*m_connman, m_addrman, m_banman.get(), m_chain.Chainman(), *m_chain.Mempool(),
                                  m_warnings, m_options.peerman);
    // Comes after the peer manager is made, because ConnmanOptions passes its pointer as the
    // message processor.
    m_connman->ApplyOptions(ConnmanOptions());
    if (m_signals) {
        // The queue's thread starts once all managers exist, so no notification can meet a
        // half-built node.
        m_signals_scheduler.m_service_thread = std::thread{[this] { m_signals_scheduler.ServiceQueue(); }};
        m_signals->RegisterValidationInterface(m_peerman.get());
    }
}

// Used by the constructor and again by Start, which adds the listening addresses. Needs m_peerman
// and m_banman to be set, as it hands out their raw pointers.
CConnman::Options NodeFixture::ConnmanOptions() const
{
    CConnman::Options copts;
    copts.m_local_services = m_options.local_services;
    copts.m_max_automatic_connections = m_options.max_connections;
    copts.m_msgproc = m_peerman.get();
    copts.m_banman = m_banman.get();
    copts.m_send_buffer_max = 1'000'000;
    copts.m_recv_flood_size = 5'000'000;
    copts.m_use_addrman_outgoing = m_options.use_addrman_outgoing;
    copts.m_whitelist_incoming = m_options.whitelist_incoming;
    return copts;
}

NodeFixture::~NodeFixture()
{
    // Interrupt asks the threads to finish and Stop waits for them, so none is using the managers
    // when they are destroyed below.
    m_connman->Interrupt();
    m_connman->Stop();
    if (m_signals) {
        // The signals hold the peer manager's raw pointer, so it is unregistered and the queue's
        // thread stopped before the peer manager goes.
        m_signals->UnregisterAll();
        m_signals_scheduler.Stop();
    }
    // Connections added by hand are still in the list when the threads never ran.
    m_connman.reset();
    // Last, because the connection manager calls it to finalise the connections it drops.
    m_peerman.reset();
}

namespace {
/** The transport of a connection without a socket, which never carries a byte: with a key made
 *  once, as making a key and its public encoding is most of the cost of a new connection. */
std::unique_ptr<Transport> UnusedTransport(NodeId id, ConnectionType type)
{
    static const CKey key = GenerateRandomKey();
    static const EllSwiftPubKey pubkey = key.EllSwiftCreate(std::array<std::byte, 32>{});
    return std::make_unique<V2Transport>(id, type != ConnectionType::INBOUND, key, pubkey, std::vector<uint8_t>{});
}
} // namespace

// The connection has a null socket, so what the node sends stays in its queue for Sent. The node
// is not deleted here: it stays in the connection manager's list until RemoveDisconnected or the
// fixture's end.
CNode* NodeFixture::AddPeer(ConnectionType type, const std::string& addr, NetPermissionFlags permissions,
                            uint64_t local_nonce, uint64_t network_key)
{
    const CService service = LookupNumericService(addr);
    const NodeId id = m_connman->NextNodeId();
    CNode* node = new CNode(id, nullptr, CAddress{service, NODE_NONE}, 0, local_nonce, CService{}, "", type,
                            /*inbound_onion=*/false, network_key,
                            CNodeOptions{.permission_flags = permissions, .transport = UnusedTransport(id, type)});
    m_connman->AddNodeForTest(node);
    m_peerman->InitializeNode(*node, m_options.local_services);
    return node;
}

// Skips the receive queue, so messages already added with Queue stay there and this one overtakes
// them.
void NodeFixture::Deliver(CNode& node, const std::string& type, const std::vector<unsigned char>& payload)
{
    DataStream stream{std::as_bytes(std::span{payload})};
    const std::atomic<bool> interrupt{false};
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
    g_message_thread.AssertRole(*m_peerman);
    m_peerman->ProcessMessage(node, type, stream, now, interrupt);
}

void NodeFixture::Queue(CNode& node, const std::string& type, const std::vector<unsigned char>& payload)
{
    // No transport parsed this message, so the type, size and time it would have filled in are set
    // by hand.
    CNetMessage msg{DataStream{std::as_bytes(std::span{payload})}};
    msg.m_type = type;
    msg.m_payload_size = payload.size();
    msg.m_time = std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
    node.QueueForProcessingForTest(std::move(msg));
}

bool NodeFixture::Turn(CNode& node)
{
    std::atomic<bool> interrupt{false};
    g_message_thread.AssertRole(*m_peerman);
    return m_peerman->ProcessMessages(&node, interrupt);
}

std::vector<Message> NodeFixture::Sent(CNode& node)
{
    std::vector<Message> out;
    // Both the queue and its memory count belong to this mutex.
    LOCK(node.m_send_mutex);
    for (CSerializedNetMsg& msg : node.m_send_queue) out.emplace_back(msg.m_type, std::move(msg.data));
    node.m_send_queue.clear();
    // Without this the count would keep growing although the queue is empty, until the connection
    // looked as if its send buffer were full.
    node.m_send_memusage = 0;
    return out;
}

void NodeFixture::Handshake(CNode& node, const VersionFields& v)
{
    // On an outbound connection the node speaks first, so a send round lets it send its own
    // version before the peer's arrives.
    if (!node.IsInbound()) Round(node);
    Deliver(node, "version", VersionPayload(v));
    Deliver(node, "verack");
    // The result is dropped on purpose: a test then sees only what the node sends after the
    // handshake.
    Sent(node);
}

bool NodeFixture::Start(uint16_t port, const std::vector<std::string>& hosts)
{
    CConnman::Options copts = ConnmanOptions();
    // Two hosts give two listening addresses on the same port; port 0 leaves the list empty.
    if (port) {
        for (const std::string& host : hosts) copts.m_binds.push_back(LookupNumericService(host, port));
    }
    // The roles must be given up before Start, whose threads take them over. By-hand calls are no
    // longer allowed afterwards.
    g_message_thread.HandOver(*m_peerman);
    g_socket_thread.HandOver(*m_connman);
    m_started = m_connman->Start(m_scheduler, copts);
    return m_started;
}

CNode* NodeFixture::ConnectTo(const CService& dest, ConnectionType type, const std::string& source)
{
    std::unique_ptr<Sock> sock = ConnectFrom(source, dest);
    if (!sock) return nullptr;
    const NodeId id = m_connman->NextNodeId();
    // Derived from the connection's id with the connection manager's own randomizer, unlike
    // AddPeer, where the test chooses the nonce.
    const uint64_t nonce =
        m_connman->GetDeterministicRandomizer(CConnman::RANDOMIZER_ID_LOCALNONCE).Write(static_cast<uint64_t>(id)).Finalize();
    CNode* node = new CNode(id, std::shared_ptr<Sock>(std::move(sock)), CAddress{dest, NODE_NONE}, 0, nonce, CService{},
                            "", type, /*inbound_onion=*/false, 0, CNodeOptions{});
    // The reverse of AddPeer's order: the running threads can pick up the node as soon as it is in
    // the list, and the peer manager must know it by then.
    m_peerman->InitializeNode(*node, m_options.local_services);
    m_connman->AddNodeForTest(node);
    // The message thread may be sleeping; waking it starts the handshake without waiting for its
    // next turn.
    m_connman->WakeMessageHandler();
    return node;
}

ScriptedPeer::ScriptedPeer(std::unique_ptr<Sock> sock, bool initiating)
    : m_sock{std::move(sock)}, m_transport{std::make_unique<V2Transport>(1000, initiating)}
{
}

std::unique_ptr<ScriptedPeer> ScriptedPeer::Connect(const std::string& source, const CService& dest)
{
    std::unique_ptr<Sock> sock = ConnectFrom(source, dest);
    if (!sock) return nullptr;
    // The constructor is private, which rules out make_unique. The side that dials also initiates
    // the transport handshake.
    std::unique_ptr<ScriptedPeer> peer{new ScriptedPeer(std::move(sock), /*initiating=*/true)};
    if (!peer->Handshake()) return nullptr;
    return peer;
}

std::unique_ptr<ScriptedPeer> ScriptedPeer::Listen(uint16_t port)
{
    auto listen = std::make_unique<Sock>(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const int one = 1;
    // Lets a port be bound again while old connections on it are still in TIME_WAIT.
    listen->SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (listen->Bind(reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen->Listen(4) != 0) return nullptr;
    std::unique_ptr<ScriptedPeer> peer{new ScriptedPeer(nullptr, /*initiating=*/false)};
    peer->m_listen = std::move(listen);
    return peer;
}

// Waits without limit for a connection. The kernel completes one in the backlog, so a test can
// call ConnectTo first and then this on the same thread. The transport was made in Listen and is
// not renewed, so one peer serves one connection.
bool ScriptedPeer::Accept()
{
    if (!m_listen) return false;
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    m_sock = m_listen->Accept(reinterpret_cast<sockaddr*>(&ss), &len);
    return m_sock && Handshake();
}

bool ScriptedPeer::Handshake()
{
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        if (!Pump()) return false;
        // Being in framed mode is not enough: handshake bytes may still wait to be sent, and the
        // node would not finish without them. Another round of Pump sends them.
        if (m_transport->QueryInfo().protocol_type == TransportProtocolType::V3 &&
            m_transport->PeekBytesToSend(false).bytes.empty()) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// One step that does not wait for input: sends everything pending, then reads at most one buffer.
// Messages are collected only while something calls this, so Send and both waits go through it.
bool ScriptedPeer::Pump()
{
    if (m_closed || !m_sock) return false;
    const std::vector<uint8_t> out = DrainTransport(*m_transport);
    // The drained bytes are already marked as sent in the transport and cannot be offered again,
    // so a short send ends the connection. MSG_NOSIGNAL turns a closed socket into an error
    // instead of a SIGPIPE.
    if (!out.empty() && m_sock->Send(out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        m_closed = true;
        return false;
    }
    uint8_t buf[65536];
    const ssize_t r = m_sock->Recv(buf, sizeof(buf), MSG_DONTWAIT);
    // Zero means the other end closed. EAGAIN only means that nothing has arrived yet, which is no
    // failure.
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        m_closed = true;
        return false;
    }
    if (r > 0) {
        Span<const uint8_t> span{buf, static_cast<size_t>(r)};
        while (!span.empty()) {
            if (!m_transport->AcceptBytes(span)) {
                m_closed = true;
                return false;
            }
            // The transport takes no further bytes while a finished message is waiting, so it is
            // emptied before the next AcceptBytes.
            while (m_transport->HasCompleteMessage()) {
                bool reject{false};
                CNetMessage msg = m_transport->GetReceivedMessage(0us, reject);
                // A rejected message has already been taken out of the transport, so skipping it
                // still moves the loop on.
                if (reject) continue;
                const auto* data = reinterpret_cast<const unsigned char*>(msg.m_payload.data());
                m_received.emplace_back(msg.m_type, std::vector<unsigned char>(data, data + msg.m_payload.size()));
            }
        }
    }
    return true;
}

// True means the bytes were handed to the socket, not that the node processed them. False also
// covers a transport that cannot take a message yet.
bool ScriptedPeer::Send(const std::string& type, const std::vector<unsigned char>& payload)
{
    CSerializedNetMsg msg;
    msg.m_type = type;
    msg.data = payload;
    if (!m_transport->QueueMessage(msg)) return false;
    return Pump();
}

// Bypasses the transport, so nothing is framed or encrypted; after the handshake the node reads
// these bytes as ciphertext.
bool ScriptedPeer::SendRaw(const std::vector<uint8_t>& bytes)
{
    if (m_closed || !m_sock) return false;
    return m_sock->Send(bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::optional<std::vector<unsigned char>> ScriptedPeer::WaitFor(const std::string& type, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Keeps one flag for each received message. With inv, ping, inv received, the first wait
        // for inv returns entry 0, the second entry 2, and a third waits for a new one.
        m_taken.resize(m_received.size(), false);
        for (size_t i = 0; i < m_received.size(); ++i) {
            if (!m_taken[i] && m_received[i].first == type) {
                m_taken[i] = true;
                return m_received[i].second;
            }
        }
        // The list is searched before this check, so a message already received is returned even
        // with a zero limit or after the connection closed.
        if (std::chrono::steady_clock::now() >= end || !Pump()) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

bool ScriptedPeer::WaitClosed(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Pump also fails when there is no socket at all; m_closed tells that apart from a
        // connection that ended.
        if (!Pump()) return m_closed;
        std::this_thread::sleep_for(2ms);
    }
    return m_closed;
}

} // namespace test
