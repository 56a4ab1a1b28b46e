#ifndef HALMIRET_TEST_UTIL_NODE_FIXTURE_H
#define HALMIRET_TEST_UTIL_NODE_FIXTURE_H

// An in-process node for peer tests: a real chain-state manager on an in-memory coins database
// with its memory pool, an address book, a ban manager, a connection manager and the peer manager
// as its message processor. Several can live in one process (each connection manager has its own
// message-processing mutex); mock time is process-wide, so they share it.
//
// Two ways to drive it:
//   - by hand, without threads: AddPeer makes a connection without a socket, Deliver hands it a
//     message as the processing loop would, Round runs its send round, and Sent takes what the
//     node queued for it (nothing leaves a connection without a socket);
//   - live: Start runs the connection manager's threads on a loopback port; a ScriptedPeer
//     connects to it, and ConnectTo opens an outbound connection of a chosen type to a port.
//
// Not thread-safe by itself: a test drives one fixture from one thread. Call
// ChooseChainParams(ChainType::REGTEST) and start the ECC context before constructing one.

#include <addrman.h>
#include <banman.h>
#include <net.h>
#include <net_processing.h>
#include <net_transport.h>
#include <netgroup.h>
#include <node/validation_signals.h>
#include <node/warnings.h>
#include <primitives/transaction.h>
#include <test/util/chain_driver.h>
#include <test/util/tempdir.h>
#include <util/scheduler.h>
#include <util/streams.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

/** The fields of a "version" message; `fields` = how many of the eleven are written (5, 8, 9,
 *  10 or 11), and `raw_user_agent`, when set, replaces the user agent's bytes as written. */
struct VersionFields {
    int32_t version{70016};
    uint64_t services{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
    int64_t time{0};
    CService addr_me{};
    uint64_t nonce{0x1234'5678'9abc'def0};
    std::string user_agent{"/scripted:1.0/"};
    int32_t height{0};
    bool relay{true};
    int fields{11};
};
std::vector<unsigned char> VersionPayload(const VersionFields& v);

/** The serialisation of `args`, one after another, as a message payload. */
template <typename... Args>
std::vector<unsigned char> Payload(const Args&... args)
{
    std::vector<unsigned char> out;
    VectorWriter writer{out, 0};
    (writer << ... << args);
    return out;
}
/** A "tx" message's payload: the transaction with its witness. */
std::vector<unsigned char> TxPayload(const CTransactionRef& tx);

/** A message as a list of type and payload. */
using Message = std::pair<std::string, std::vector<unsigned char>>;
std::vector<std::string> Types(const std::vector<Message>& msgs);
/** The payloads of the messages of `type` among `msgs`, in order. */
std::vector<std::vector<unsigned char>> PayloadsOf(const std::vector<Message>& msgs, const std::string& type);

struct NodeFixtureOptions {
    PeerManager::Options peerman{};
    ServiceFlags local_services{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B)};
    int max_connections{125};
    std::vector<WhitelistEntry> whitelist_incoming{};
    //! The chain-state manager's minimum chain work; the network's when unset.
    std::optional<arith_uint256> minimum_chain_work{};
    //! How often the chain-state manager checks its block index (1 in N chances per change, 0
    //! never); the network's default (every change on regtest) when unset.
    std::optional<int32_t> check_block_index{};
    //! The connection manager makes automatic outbound connections (only flagged; a fixture
    //! driven by hand opens none).
    bool use_addrman_outgoing{false};
    //! The memory pool's options; the defaults when unset.
    std::optional<kernel::MemPoolOptions> mempool{};
    //! Validation notifications of the node (new tips, blocks and pool transactions) reach its
    //! peer manager through a notification queue on a thread of its own, as in a running node;
    //! without them the peer manager hears of nothing the node validates.
    bool validation_signals{false};
};

class NodeFixture
{
public:
    explicit NodeFixture(NodeFixtureOptions options = {});
    ~NodeFixture();
    NodeFixture(const NodeFixture&) = delete;
    NodeFixture& operator=(const NodeFixture&) = delete;

    ChainstateManager& Chainman() { return m_chain.Chainman(); }
    CConnman& Connman() { return *m_connman; }
    PeerManager& Peerman() { return *m_peerman; }
    BanMan& Banman() { return *m_banman; }
    AddrMan& Addrman() { return m_addrman; }
    node::Warnings& Warnings() { return m_warnings; }
    /** The node's chain, to connect blocks to. */
    test_chain::ChainDriver& Chain() { return m_chain; }

    // ---- By hand --------------------------------------------------------------------------
    // These stand in for the connection manager's threads: each asserts the role of the thread
    // whose work it does (g_message_thread, g_socket_thread), so a test using them must not run
    // those threads as well (Start).
    /** A connection without a socket, known to both managers. */
    CNode* AddPeer(ConnectionType type, const std::string& addr = "11.1.0.1:18444",
                   NetPermissionFlags permissions = NetPermissionFlags::NONE, uint64_t local_nonce = 0,
                   uint64_t network_key = 0);
    /** Hands `node` one message as the processing loop does (exceptions propagate). */
    void Deliver(CNode& node, const std::string& type, const std::vector<unsigned char>& payload = {});
    /** Adds one message to what `node` has received, as the socket thread does once a message
     *  is complete; Turn hands it over. */
    void Queue(CNode& node, const std::string& type, const std::vector<unsigned char>& payload = {});
    /** One turn of the processing loop for `node`: at most one received message. */
    bool Turn(CNode& node);
    /** One send round for `node`. */
    bool Round(CNode& node)
    {
        g_message_thread.AssertRole(*m_peerman);
        return m_peerman->SendMessages(&node);
    }
    /** Takes every message queued for `node` since the last call. */
    std::vector<Message> Sent(CNode& node);
    /** Completes the handshake of `node` as a peer at `v` and empties its queue. */
    void Handshake(CNode& node, const VersionFields& v = {});
    /** Removes the connections marked for disconnection (finalising them). */
    void RemoveDisconnected()
    {
        g_socket_thread.AssertRole(*m_connman);
        m_connman->DisconnectNodesForTest();
    }

    // ---- Live ------------------------------------------------------------------------------
    /** Starts the connection manager's threads listening on `port` of each of `hosts` (port 0:
     *  no listening). The calling thread hands over the roles it played in their place. */
    bool Start(uint16_t port, const std::vector<std::string>& hosts = {"127.0.0.1"});
    /** Opens an outbound connection of `type` from `source` to `dest` and registers it. */
    CNode* ConnectTo(const CService& dest, ConnectionType type, const std::string& source = "127.0.0.1");

private:
    /** The connection manager's options of this fixture, without listening. */
    CConnman::Options ConnmanOptions() const;

    TempDir m_dir;
    NodeFixtureOptions m_options;
    CScheduler m_signals_scheduler;
    std::unique_ptr<ValidationSignals> m_signals;
    test_chain::ChainDriver m_chain;
    NetGroupManager m_netgroupman{{}};
    AddrMan m_addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<BanMan> m_banman;
    node::Warnings m_warnings;
    CScheduler m_scheduler;
    std::unique_ptr<CConnman> m_connman;
    std::unique_ptr<PeerManager> m_peerman;
    bool m_started{false};
};

/** A peer over a real socket running the node's encrypted transport: sends any message or raw
 *  bytes and collects what the node sends. Drive it from one thread. */
class ScriptedPeer
{
public:
    /** Connects from `source` (127.0.0.2, ...) to `dest` and completes the transport handshake. */
    static std::unique_ptr<ScriptedPeer> Connect(const std::string& source, const CService& dest);
    /** Listens on 127.0.0.1:`port`; Accept takes the node's connection. */
    static std::unique_ptr<ScriptedPeer> Listen(uint16_t port);
    bool Accept();

    bool Send(const std::string& type, const std::vector<unsigned char>& payload = {});
    bool SendRaw(const std::vector<uint8_t>& bytes);
    /** Waits for a message of `type` not returned before (collecting all others) and returns
     *  its payload. */
    std::optional<std::vector<unsigned char>> WaitFor(const std::string& type,
                                                      std::chrono::milliseconds limit = std::chrono::seconds{5});
    /** True once the node closed the connection (waits up to `limit`). */
    bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds{5});
    /** Every message received so far, in order. */
    const std::vector<Message>& Received() const { return m_received; }

private:
    ScriptedPeer(std::unique_ptr<Sock> sock, bool initiating);
    /** Sends what the transport has, reads what arrived; false on a closed or failed socket. */
    bool Pump();
    bool Handshake();

    std::unique_ptr<Sock> m_listen;
    std::unique_ptr<Sock> m_sock;
    std::unique_ptr<V2Transport> m_transport;
    std::vector<Message> m_received;
    std::vector<bool> m_taken;
    bool m_closed{false};
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_NODE_FIXTURE_H
