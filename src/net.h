#ifndef HALMIRET_NET_H
#define HALMIRET_NET_H

// The connection manager and the peer connection object.
//
// CConnman owns the listening sockets, the list of live peers and two threads: "net" (waits on
// every socket, accepts, reads into the transports, writes queued bytes, applies inactivity
// timeouts, removes disconnected peers) and "msghand" (hands each peer in turn to the message
// processor). A peer is never destroyed by the thread that decides to drop it: any thread only
// sets CNode::m_disconnect; "net" removes the node, closes it, and destroys it once no thread
// holds a reference.
//
// Lock order: m_nodes_mutex (recursive) is outermost; per node m_send_mutex before m_sock_mutex,
// m_recv_mutex and the queue, user-agent and local-address mutexes are leaves. Each manager's
// m_message_processing_mutex is held by its "msghand" for the thread's whole life (one per
// manager, so that two nodes in one process never block each other). m_traffic_mutex is never
// held while calling PushMessage. State one thread alone touches has no lock: it is guarded by
// that thread's role (g_socket_thread, g_message_thread), which the thread asserts at its entry,
// so that the compiler rejects a use from any other thread's code.
//
// Files: net_node.cpp (CNode, message capture), net_connman.cpp (life cycle, binding,
// accepting, disconnect requests), net_sockets.cpp (the "net" pass, sending, inactivity),
// net_msghand.cpp (the "msghand" loop, address replies, node-list queries), net_traffic.cpp
// (byte totals and the daily upload budget), net_eviction.cpp (choosing an inbound peer to drop),
// net_local.cpp (the node's own addresses and which one to advertise), net_outbound.cpp (the
// "opencon" policy and opening connections), net_seeds.cpp (address fetch, DNS seeds, added
// nodes), net_stale.cpp (outbound peers kept on older rules).
//
// Outbound slots: m_outbound_semaphore holds one unit per automatic outbound connection and
// m_addnode_semaphore one per added-node connection. A connection keeps its unit in
// CNode::m_outbound_grant until it is removed (or demoted to a stale outbound peer), so a
// waiting thread opens a new one only when a slot frees. Interrupt posts enough units to wake
// every waiter. m_added_nodes_mutex and m_addr_fetch_mutex are leaves, never held while
// m_nodes_mutex is taken; the semaphores' own mutexes may be taken under m_nodes_mutex.

#include <i2p.h>
#include <net_permissions.h>
#include <net_transport.h>
#include <netaddress.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <crypto/siphash.h>
#include <util/sock.h>
#include <util/span.h>
#include <util/sync.h>
#include <util/random.h>
#include <util/semaphore.h>
#include <util/threadinterrupt.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

class AddrMan;
class BanMan;
class CChainParams;
class CNode;
class CScheduler;
class NetGroupManager;
struct NodeUiSignals;

/** The "msghand" thread's role: the message processor's per-peer and relay state, and the
 *  cached address replies, are touched by that thread alone (see ThreadRole). The message
 *  processor's entry points require it. */
inline constinit ThreadRole g_message_thread{"g_message_thread"};
/** The "net" thread's role: the list of removed peers awaiting their last reference and the
 *  last peer count reported. */
inline constinit ThreadRole g_socket_thread{"g_socket_thread"};

/** The product name in user-facing texts. */
inline constexpr const char* NET_PRODUCT_NAME{"Halmiret"};

inline constexpr unsigned int DEFAULT_MAX_PEER_CONNECTIONS{125};
inline constexpr size_t DEFAULT_MAXRECEIVEBUFFER{5 * 1000};
inline constexpr size_t DEFAULT_MAXSENDBUFFER{1 * 1000};
inline constexpr int64_t DEFAULT_PEER_CONNECT_TIMEOUT{60};
inline constexpr bool DEFAULT_WHITELISTRELAY{true};
inline constexpr bool DEFAULT_WHITELISTFORCERELAY{false};
inline constexpr bool DEFAULT_CAPTURE_MESSAGES{false};
/** Idle limit in either direction, and for a send queue over its budget. */
inline constexpr std::chrono::seconds TIMEOUT_INTERVAL{20 * 60};

/** Heap use of a received message: the record, its type text when stored outside the string
 *  object, and its payload stream. Added and subtracted with the same rule. */
uint64_t NetMessageMemoryUsage(const CNetMessage& msg) noexcept;

struct CNodeOptions {
    NetPermissionFlags permission_flags{NetPermissionFlags::NONE};
    std::unique_ptr<i2p::sam::Session> i2p_session{};
    bool prefer_evict{false};
    bool forced_inbound{false};
    uint64_t recv_flood_size{DEFAULT_MAXRECEIVEBUFFER * 1000};
    /** The caller's wish; every connection runs the encrypted transport regardless. */
    bool use_encrypted_transport{true};
    /** The connection's transport when made by the caller (in-process test peers, which have no
     *  socket, take one with a fixed key); an encrypted transport with a fresh key when null. */
    std::unique_ptr<Transport> transport{};
};

struct CNodeStats {
    NodeId m_node_id{0};
    std::chrono::seconds m_last_send{0};
    std::chrono::seconds m_last_recv{0};
    std::chrono::seconds m_last_tx_time{0};
    std::chrono::seconds m_last_block_time{0};
    std::chrono::seconds m_connected{0};
    std::string m_addr_name;
    int32_t m_version{0};
    std::string m_user_agent;
    bool m_inbound{false};
    bool m_bip152_hb_to{false};
    bool m_bip152_hb_from{false};
    uint64_t m_bytes_sent{0};
    std::map<std::string, uint64_t> m_bytes_sent_per_type;
    uint64_t m_bytes_recv{0};
    std::map<std::string, uint64_t> m_bytes_recv_per_type;
    NetPermissionFlags m_permission_flags{NetPermissionFlags::NONE};
    std::chrono::microseconds m_last_ping_time{0};
    std::chrono::microseconds m_min_ping_time{0};
    std::string m_addr_local;
    CAddress m_addr;
    CService m_addr_bind;
    Network m_network{NET_UNROUTABLE};
    uint32_t m_mapped_as{0};
    ConnectionType m_conn_type{ConnectionType::INBOUND};
    TransportProtocolType m_transport_type{TransportProtocolType::DETECTING};
    std::string m_session_id;
    bool m_forced_inbound{false};
    std::chrono::nanoseconds m_cpu_time{0};
};

/** One live connection to one peer. Created and destroyed only by the connection manager; any
 *  thread that keeps a CNode* beyond a node-list critical section holds a reference. */
class CNode
{
public:
    const std::unique_ptr<Transport> m_transport;
    const NetPermissionFlags m_permission_flags;

    std::shared_ptr<Sock> m_sock GUARDED_BY(m_sock_mutex);
    uint64_t m_send_memusage GUARDED_BY(m_send_mutex){0};
    uint64_t m_bytes_sent GUARDED_BY(m_send_mutex){0};
    std::deque<CSerializedNetMsg> m_send_queue GUARDED_BY(m_send_mutex);
    Mutex m_send_mutex;
    Mutex m_sock_mutex ACQUIRED_AFTER(m_send_mutex);
    Mutex m_recv_mutex;
    uint64_t m_bytes_recv GUARDED_BY(m_recv_mutex){0};

    std::atomic<std::chrono::seconds> m_last_send{std::chrono::seconds{0}};
    std::atomic<std::chrono::seconds> m_last_recv{std::chrono::seconds{0}};
    const std::chrono::seconds m_connected;
    const CAddress m_addr;
    const CService m_addr_bind;
    const std::string m_addr_name;
    const std::string m_destination;
    const bool m_inbound_onion;
    std::atomic<int32_t> m_version{0};
    Mutex m_user_agent_mutex;
    std::string m_user_agent GUARDED_BY(m_user_agent_mutex);
    const bool m_prefer_evict;
    const bool m_forced_inbound;
    std::atomic_bool m_handshake_complete{false};
    std::atomic_bool m_disconnect{false};
    std::atomic<int32_t> nRefCount{0};
    const uint64_t m_keyed_net_group;
    std::atomic_bool m_pause_recv{false};
    //! Set by the socket thread before it reads m_pause_recv for a wait, cleared when it watches
    //! the socket for reading after all. Whoever lifts the pause and finds it set must wake the
    //! wait (CConnman::WakeForResumedReading), or reading resumes only when the wait times out.
    std::atomic_bool m_recv_unwatched{false};
    std::atomic_bool m_pause_send{false};
    std::atomic<std::chrono::microseconds> m_send_pause_start{std::chrono::microseconds{0}};
    const uint64_t m_network_key;
    const ConnectionType m_conn_type;
    std::atomic_bool m_bip152_hb_to{false};
    std::atomic_bool m_bip152_hb_from{false};
    std::atomic_bool m_has_wanted_services{false};
    std::atomic_bool m_is_stale_outbound{false};
    std::atomic_bool m_relays_txs{false};
    std::atomic_bool m_bloom_loaded{false};
    std::atomic<std::chrono::seconds> m_last_block_time{std::chrono::seconds{0}};
    std::atomic<std::chrono::seconds> m_last_tx_time{std::chrono::seconds{0}};
    std::atomic<std::chrono::microseconds> m_last_ping_time{std::chrono::microseconds{0}};
    std::atomic<std::chrono::microseconds> m_min_ping_time{std::chrono::microseconds::max()};
    std::atomic<std::chrono::nanoseconds> m_cpu_time{std::chrono::nanoseconds{0}};
    /** The slot the connection was opened with; empty for inbound peers and once demoted to a
     *  stale outbound peer. Guarded by the manager's m_nodes_mutex once the node is listed. */
    CSemaphoreGrant m_outbound_grant;

    CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t keyed_net_group,
          uint64_t local_nonce, const CService& addr_bind, const std::string& addr_name, ConnectionType conn_type_in,
          bool inbound_onion, uint64_t network_key, CNodeOptions&& options);
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    NodeId GetId() const { return m_id; }
    uint64_t GetLocalNonce() const { return m_local_nonce; }
    int32_t GetCommonVersion() const { return m_common_version; }
    void SetCommonVersion(int32_t v) { m_common_version = v; }

    /** Socket thread only. Feeds bytes to the transport and queues complete messages; false
     *  when the peer must be disconnected. */
    bool ReceiveMsgBytes(Span<const uint8_t> msg_bytes, bool& complete);
    /** Socket thread only: moves completed messages to the processing queue, pausing reads
     *  while that queue holds more than the flood size. */
    void MarkReceivedForProcessing();
    /** For tests without a socket: adds a message to the processing queue as if received. */
    void QueueForProcessingForTest(CNetMessage&& msg)
    {
        LOCK(m_process_queue_mutex);
        m_process_queue.push_back(std::move(msg));
    }
    /** Message-handler thread only: the next message and whether more wait. */
    std::optional<std::pair<CNetMessage, bool>> PollMessage();
    /** Message-handler thread only: hands a processed message's storage back to the transport,
     *  which may reuse it for this peer's next large message. */
    void RecycleMessage(CNetMessage&& msg) { RecycleReceiveBuffer(msg.m_payload.TakeStorage()); }
    /** The same for storage taken out of a message, from any thread: a block's bytes are given
     *  back once its write is done. */
    void RecycleReceiveBuffer(SerializeData&& storage) { m_transport->RecycleReceiveBuffer(std::move(storage)); }

    void CloseSocketDisconnect();

    CNode* AddRef()
    {
        nRefCount++;
        return this;
    }
    void Release() { nRefCount--; }
    int GetRefCount() const;

    bool IsInbound() const { return m_conn_type == ConnectionType::INBOUND; }
    bool IsManualOrFullOutboundConn() const;
    bool IsOutboundOrBlockRelayConn() const
    {
        return m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY || m_conn_type == ConnectionType::BLOCK_RELAY_ONLY;
    }
    /** Whether an invalid block or header from this peer costs it the connection: automatic
     *  outbound connections only, since those we chose and can replace. */
    bool PunishInvalidBlocks() const;
    /** Stores a measured round trip and lowers the minimum to it. Message-handler thread only
     *  (the only writer), so a load followed by a store suffices. */
    void RecordPingTime(std::chrono::microseconds ping_time)
    {
        m_last_ping_time = ping_time;
        m_min_ping_time = std::min(m_min_ping_time.load(), ping_time);
    }

    void SetAddrLocal(const CService& addr_local);
    CService GetAddrLocal() const;
    /** The address the peer reported seeing us at. */
    CService GetReportedLocalAddr() const { return GetAddrLocal(); }
    /** Came in through our onion service, or has an onion or I2P address. */
    bool IsPrivacyNetworkPeer() const;
    /** The network the peer was reached on (onion for inbound onion connections). */
    Network ConnectedNetwork() const;

    std::string PeerAddrLogSuffix(bool log_ips) const;
    std::string DisconnectMessage(bool log_ips) const;

    void FillStats(CNodeStats& stats);

    /** Bytes per message type; written by the socket thread and PushMessage. */
    std::map<std::string, uint64_t> mapSendBytesPerMsgType GUARDED_BY(m_send_mutex);
    std::map<std::string, uint64_t> mapRecvBytesPerMsgType GUARDED_BY(m_recv_mutex);

private:
    friend class CConnman;

    const NodeId m_id;
    const uint64_t m_local_nonce;
    std::atomic<int32_t> m_common_version{209};
    const uint64_t m_recv_flood_size;
    std::list<CNetMessage> m_recv_queue; //!< socket thread only

    Mutex m_process_queue_mutex;
    std::list<CNetMessage> m_process_queue GUARDED_BY(m_process_queue_mutex);
    uint64_t m_process_queue_memory GUARDED_BY(m_process_queue_mutex){0};

    CService m_addr_local GUARDED_BY(m_addr_local_mutex);
    mutable Mutex m_addr_local_mutex;

    std::unique_ptr<i2p::sam::Session> m_i2p_session GUARDED_BY(m_sock_mutex);
};

/** The message processor as the connection manager sees it. */
class NetEventsInterface
{
public:
    /** Creates the per-peer state before the node enters the node list. */
    virtual void RegisterNode(CNode& node, ServiceFlags local_services) = 0;
    /** Called once, just before the node is destroyed. */
    virtual void FinalizeNode(const CNode& node) = 0;
    virtual bool HasDesiredServices(ServiceFlags services) = 0;
    /** True when more work for this peer waits. */
    virtual bool ProcessMessages(CNode* node, std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(g_message_thread) = 0;
    virtual bool SendMessages(CNode* node) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread) = 0;

protected:
    ~NetEventsInterface() = default;
};

/** Appends one record to the peer's capture file "msgs_recv.dat" or "msgs_sent.dat" under
 *  "message_capture/<addr_port with ':' as '_'>" in the network data directory. Record: time
 *  in microseconds (8 bytes LE), type (12 bytes, zero-padded), payload length (4 bytes LE),
 *  payload. Throws on a directory or file failure. */
void AppendMessageCapture(const CAddress& addr, const std::string& msg_type, Span<const unsigned char> data,
                          bool is_incoming);
/** Replaceable for tests; AppendMessageCapture by default. */
extern std::function<void(const CAddress&, const std::string&, Span<const unsigned char>, bool)> g_message_capture_hook;

/** A copy of the eviction-relevant facts of one peer, taken under the node-list lock so that
 *  the selection runs without it. */
struct NodeEvictionCandidate {
    NodeId id;
    std::chrono::seconds m_connected;
    std::chrono::microseconds m_min_ping_time;
    std::chrono::seconds m_last_block_time;
    std::chrono::seconds m_last_tx_time;
    bool m_has_wanted_services;
    bool m_relays_txs;
    bool m_bloom_loaded;
    uint64_t m_keyed_net_group;
    bool m_prefer_evict;
    bool m_is_local;
    Network m_network;
    bool m_noban;
    ConnectionType m_conn_type;
};

/** Orders `candidates` by `comparator` and removes those among the last `k` that meet
 *  `condition`, keeping the relative order of the rest. Only which candidates form the tail
 *  matters (equal ones may fall either side), so a selection replaces a full sort. */
template <typename Comparator, typename Condition>
void ProtectLastCandidates(std::vector<NodeEvictionCandidate>& candidates, Comparator comparator, size_t k,
                           Condition condition)
{
    const size_t tail = std::min(k, candidates.size());
    if (tail == 0) return;
    if (tail < candidates.size()) {
        std::nth_element(candidates.begin(), candidates.end() - static_cast<std::ptrdiff_t>(tail), candidates.end(),
                         comparator);
    }
    const auto begin = candidates.end() - static_cast<std::ptrdiff_t>(tail);
    candidates.erase(std::remove_if(begin, candidates.end(), condition), candidates.end());
}

template <typename Comparator>
void ProtectLastCandidates(std::vector<NodeEvictionCandidate>& candidates, Comparator comparator, size_t k)
{
    ProtectLastCandidates(candidates, comparator, k, [](const NodeEvictionCandidate&) { return true; });
}

/** Protects up to a quarter of the candidates from the onion, I2P, CJDNS and localhost networks
 *  (the smaller groups first), then fills half of the original count with the longest-connected.
 *  Leaves the rest sorted newest connection first. */
void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates);

/** The inbound peer to drop to make room for a new one, or nothing when every candidate is
 *  protected. With `force`, a random unprotected-by-permission inbound candidate is the answer
 *  of last resort. */
std::optional<NodeId> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates, bool force);

/** How an own address was learnt; a higher class is trusted more. */
enum LocalAddressScore : int32_t {
    LOCAL_ADDR_NONE = 0,
    LOCAL_ADDR_INTERFACE = 1,
    LOCAL_ADDR_BOUND = 2,
    LOCAL_ADDR_MAPPED = 3,
    LOCAL_ADDR_MANUAL = 4,
};

struct LocalAddressInfo {
    int32_t m_score{0};
    uint16_t m_port{0};
};

/** The node's own addresses (address only; one entry whatever the port), with their scores. */
extern Mutex g_local_addresses_mutex;
extern std::map<CNetAddr, LocalAddressInfo> g_local_addresses GUARDED_BY(g_local_addresses_mutex);
/** "-listen": without it no own address is offered to peers. */
extern std::atomic_bool g_listen_enabled;
/** "-discover": without it only manual addresses are taken and peer reports are never used. */
extern std::atomic_bool g_discover_enabled;
/** The user agent announced to peers; set once at start-up, before the network threads start. */
extern std::string g_user_agent;

/** True when the address is acceptable as an own address, whether or not its entry changed. */
bool AddLocal(const CService& service, int score);
bool AddLocal(const CNetAddr& addr, int score);
void RemoveLocal(const CService& service);
/** A peer confirmed the address: its score rises by one. False when it is not in the table. */
bool MarkLocalAddressSeen(const CService& service);
std::map<CNetAddr, LocalAddressInfo> CopyLocalAddresses();
/** Adds the addresses of the local interfaces with the interface score. */
void Discover();
/** The port others reach us on: the first "-bind" with a port, else the first "-whitebind"
 *  without NO_BAN, else "-port" or the network default. */
uint16_t DetermineListenPort();
CService BestLocalAddressForPeer(const CNode& peer);
/** The own address to announce to `peer`, or nothing when none is routable. */
std::optional<CService> GetLocalAddrForPeer(const CNode& peer);

/** True for a service set announcing the encrypted transport (NODE_P2P_V2 or NODE_P2P_V3). */
bool SupportsEncryptedTransport(ServiceFlags services);
/** The address (port ignored) is one of the node's own addresses. */
bool IsOwnAddress(const CService& addr);
/** The local end of a connected or accepted socket; the all-zero service when it cannot be read. */
CService GetBindAddress(const Sock& sock);
/** The chain's fixed seeds (BIP 155 addresses each followed by a 2-byte big-endian port) as
 *  addresses 7 to 14 days old with the seed services. Reading stops at the first entry that
 *  does not parse. */
std::vector<CAddress> ConvertSeeds(const std::vector<uint8_t>& data);

/** One manual peer: the user's text and the transport wish for it. */
struct AddedNodeParams {
    std::string m_host;
    bool m_use_encrypted_transport{true};
};

/** One row of the added-node report. */
struct AddedNodeInfo {
    AddedNodeParams m_params;
    CService m_resolved; //!< the connected peer's address; all-zero when not connected
    bool m_connected{false};
    bool m_inbound{false};
};

enum class NodeDirection : uint8_t {
    INBOUND_NODES = 1,
    OUTBOUND_NODES = 2,
    ALL_NODES = 3,
};

class CConnman
{
public:
    struct Options {
        ServiceFlags m_local_services{NODE_NONE};
        int32_t m_max_automatic_connections{0};
        NodeUiSignals* m_client_interface{nullptr};
        NetEventsInterface* m_msgproc{nullptr};
        BanMan* m_banman{nullptr};
        uint32_t m_send_buffer_max{0};
        uint32_t m_recv_flood_size{0};
        uint64_t m_max_upload_target{0};
        int64_t m_peer_connect_timeout{DEFAULT_PEER_CONNECT_TIMEOUT};
        std::vector<std::string> m_seed_nodes;
        std::vector<WhitelistEntry> m_whitelist_incoming;
        std::vector<WhitelistEntry> m_whitelist_outgoing;
        std::vector<WhitebindEntry> m_white_binds;
        std::vector<CService> m_binds;
        std::vector<CService> m_onion_binds;
        bool m_listen_onion{false};
        bool m_bind_on_any{false};
        bool m_use_addrman_outgoing{true};
        std::vector<std::string> m_specified_outgoing;
        std::vector<std::string> m_added_nodes;
        bool m_i2p_accept_incoming{false};
        bool m_whitelist_forcerelay{false};
        bool m_whitelist_relay{true};
        bool m_capture_messages{false};
        bool m_v2_only_clearnet{false};
    };

    struct ListenSocket {
        std::shared_ptr<Sock> m_socket;
        NetPermissionFlags m_permissions;
    };

    enum BindFlags : unsigned int {
        BF_NONE = 0,
        BF_REPORT_ERROR = (1U << 0),
        BF_DONT_ADVERTISE = (1U << 1),
    };

    CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
             const CChainParams& params, bool network_active = true);
    ~CConnman();
    CConnman(const CConnman&) = delete;
    CConnman& operator=(const CConnman&) = delete;

    void ApplyOptions(const Options& options);
    [[nodiscard]] bool Start(CScheduler& scheduler, const Options& options);
    void Interrupt();
    void StopThreads();
    void StopNodes();
    void Stop()
    {
        StopThreads();
        StopNodes();
    }

    bool GetNetworkActive() const { return m_network_active; }
    void SetNetworkActive(bool active);
    /** The configured services with NODE_P2P_V3 set and NODE_P2P_V2 cleared. */
    ServiceFlags GetLocalServices() const;
    /** Sets or clears service bits of the configured services; each is one atomic change. */
    void AddLocalServices(ServiceFlags services) { ChangeLocalServices(services, NODE_NONE); }
    void RemoveLocalServices(ServiceFlags services) { ChangeLocalServices(NODE_NONE, services); }
    bool GetUseAddrmanOutgoing() const { return m_use_addrman_outgoing; }
    int GetMaxInbound() const { return m_max_inbound; }
    int GetMaxAutomaticOutbound() const { return m_max_automatic_outbound; }
    int GetMaxOutboundFullRelay() const { return m_max_outbound_full_relay; }
    int GetMaxOutboundBlockRelay() const { return m_max_outbound_block_relay; }

    // Listening and accepting.
    [[nodiscard]] bool BindListenPort(const CService& addr_bind, bilingual_str& error, NetPermissionFlags permissions);
    [[nodiscard]] bool BindAndAdvertise(const CService& addr, unsigned int flags, NetPermissionFlags permissions);
    [[nodiscard]] bool BindConfiguredAddresses(const Options& options);
    void CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permissions,
                                      const CService& addr_bind, const CService& addr);
    /** The bound listening sockets' local addresses (as bound, port included). */
    std::vector<CService> GetListenAddresses() const;

    // Disconnect requests: each only sets the peer's flag.
    bool DisconnectNode(NodeId id);
    bool DisconnectNode(const CNetAddr& addr);
    bool DisconnectNode(const CSubNet& subnet);
    bool DisconnectNode(const std::string& addr_name);

    // Sending.
    /** Any thread holding no node lock and not m_traffic_mutex. */
    void PushMessage(CNode* node, CSerializedNetMsg&& msg);

    // Queries. cs_main may be held when ForNode and ForEachNode run; their callbacks must never
    // take cs_main, since other callers take m_nodes_mutex under it.
    bool ForNode(NodeId id, const std::function<bool(CNode*)>& func);
    void ForEachNode(const std::function<void(CNode*)>& func);
    bool CheckIncomingNonce(uint64_t nonce);
    size_t GetNodeCount(NodeDirection direction) const;
    void GetNodeStats(std::vector<CNodeStats>& stats);
    uint32_t GetMappedAS(const CNetAddr& addr) const;
    CSipHasher GetDeterministicRandomizer(uint64_t id) const;
    uint64_t KeyedNetGroup(const CNetAddr& address) const;
    bool InactivityChecksDue(const CNode& node, std::chrono::microseconds now) const;
    /** Whether the peer is to be dropped for inactivity (logs the reason). */
    bool InactivityCheck(const CNode& node, std::chrono::microseconds now) const;
    std::vector<CAddress> GetAddressSample(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                           bool filtered = true) const;
    /** The peer's network's cached reply to "getaddr"; the message thread's own cache. */
    std::vector<CAddress> GetAddressSampleForPeer(CNode& requestor, size_t max_addresses, size_t max_pct)
        EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    void WakeMessageHandler();
    /** Ends the socket thread's current wait at once (a byte on its wake-up socket). */
    void WakeSocketHandler();
    /** Called after a node's messages were taken: wakes the socket thread if that lifted a
     *  receive pause while the thread waits without watching the node's socket for reading. */
    void WakeForResumedReading(CNode& node);
    /** Whether a wake-up is pending, without taking it: for tests. */
    bool SocketWakePendingForTest() const;
    void ApplyWhitelistPermissions(NetPermissionFlags& flags, std::optional<CNetAddr> addr,
                                   const std::vector<WhitelistEntry>& ranges) const;

    // Traffic.
    void RecordBytesRecv(uint64_t bytes);
    void RecordBytesSent(uint64_t bytes);
    uint64_t GetTotalBytesRecv() const;
    uint64_t GetTotalBytesSent() const;
    uint64_t GetMaxOutboundTarget() const;
    void SetMaxOutboundTarget(uint64_t limit);
    std::chrono::seconds GetMaxOutboundTimeframe() const;
    std::chrono::seconds GetMaxOutboundTimeLeftInCycle() const;
    uint64_t GetOutboundTargetBytesLeft() const;
    bool OutboundTargetReached(bool historical_block_serving_limit) const;

    /** One pass of the "net" thread: remove disconnected peers, then wait, read, write and
     *  accept. Public so that tests and the benchmark can drive the socket side by hand. */
    void SocketPassForTest() EXCLUSIVE_LOCKS_REQUIRED(g_socket_thread)
    {
        DisconnectNodes();
        RunSocketPass();
    }
    /** Whether the message handler was woken since the last call; clears the mark. */
    bool TakeMessageHandlerWakeForTest()
    {
        LOCK(m_msgproc_mutex);
        return std::exchange(m_msgproc_wake, false);
    }
    /** Removes the connections marked for disconnection, as each pass of the "net" thread
     *  begins, without the rest of the pass (which waits for sockets). */
    void DisconnectNodesForTest() EXCLUSIVE_LOCKS_REQUIRED(g_socket_thread) { DisconnectNodes(); }
    /** Adds a node built elsewhere (the outbound path, tests) to the node list. */
    void AddNodeForTest(CNode* node);
    NodeId NextNodeId() { return m_next_node_id++; }

    // Opening outbound connections (net_outbound.cpp). Neither may be called with m_nodes_mutex
    // held. A failed attempt leaves the grant with the caller.
    void OpenNetworkConnection(const CAddress& addr, bool count_failure, CSemaphoreGrant&& grant, const char* dest,
                               ConnectionType conn_type, bool use_encrypted_transport);
    /** A typed outbound connection asked for by an RPC command: true when an attempt was made
     *  (not that it succeeded); false for INBOUND and MANUAL, a full type, or no free slot. */
    [[nodiscard]] bool AddConnection(const std::string& address, ConnectionType conn_type,
                                     bool use_encrypted_transport);
    uint16_t DefaultPortForNetwork(Network net) const;
    uint16_t DefaultPortForName(const std::string& dest) const;
    CNode* FindNodeByNetAddr(const CNetAddr& addr);
    CNode* FindNodeByService(const CService& addr);
    bool IsConnectedToAddress(const CAddress& addr);
    /** The -v2onlyclearnet test: a clearnet target, or an unresolved destination text. */
    bool PlainConnectionForbidden(const CAddress& addr, const std::string& dest) const;

    // Steering the outbound policy (the message processor calls these).
    void SetTryNewOutboundPeer(bool flag);
    bool GetTryNewOutboundPeer() const { return m_try_new_outbound_peer; }
    void StartExtraBlockRelayPeers();
    /** Handshaken, not disconnecting, non-stale peers of the type beyond its target; 0 or more. */
    int GetExtraFullOutboundCount() const;
    int GetExtraBlockRelayCount() const;
    /** Call with m_nodes_mutex held (through ForEachNode). */
    bool HasMultipleOutboundOnNetwork(Network net) const;
    /** Writes peers.dat. */
    void DumpAddresses();
    /** Reachable networks of which the address book holds no address. */
    std::unordered_set<Network> GetReachableNetworksWithoutAddresses() const;
    /** A random reachable network with addresses in the book but no full-relay or manual peer. */
    bool PickUnderservedNetwork(std::optional<Network>& network) const;
    /** The address is listed as an added node (always false with 24 or more added nodes). */
    bool MatchesAddedNode(const CAddress& addr) const;
    /** Non-stale block-relay-only peers in node-list order: the anchors of the next start. */
    std::vector<CAddress> BlockRelayOnlyPeerAddresses() const;

    /** What the "opencon" thread keeps between passes, made when the thread starts. */
    struct OpenConnectionsState {
        OpenConnectionsState(std::vector<std::string> seed_nodes_in, bool use_dns_seeds_in, bool add_fixed_seeds_in);
        FastRandomContext rng;
        int64_t start_seconds;
        std::chrono::microseconds next_feeler;
        std::chrono::microseconds next_extra_block_relay;
        std::chrono::microseconds next_extra_network_peer;
        bool use_dns_seeds;
        bool add_fixed_seeds;
        bool seed_nodes_configured;
        int64_t seed_node_timer_seconds;
        std::vector<std::string> seed_nodes; //!< used from the back
        bool add_addr_fetch_seed;
    };
    /** What one automatic choice asks of a candidate. */
    struct OutboundCandidateQuery {
        ConnectionType conn_type{ConnectionType::OUTBOUND_FULL_RELAY};
        bool anchor{false};
        std::optional<Network> network{}; //!< set for a network-specific connection
        int full_relay_count{0};
        std::set<std::vector<unsigned char>> outbound_groups{};
    };
    struct OutboundCandidate {
        CAddress addr;
        int tries{0}; //!< address-book picks made, the accepted one included; 0 for an anchor
    };
    /** The selection loop of one automatic connection: the first acceptable anchor (anchor mode)
     *  or address-book pick within 100 tries, or nothing. Consumes anchors it looks at. */
    std::optional<OutboundCandidate> SelectOutboundCandidate(const OutboundCandidateQuery& query);
    /** One automatic pass without the sleep and with a slot taken only if free: what the
     *  "opencon" loop does each round. False when no slot was free. */
    bool OpenConnectionsPassForTest(OpenConnectionsState& state);
    /** The body of "dnsseed", run on the caller's thread. */
    void DNSAddressSeedForTest() { ThreadDNSAddressSeed(); }

    // Address fetch, DNS seeds and added nodes (net_seeds.cpp).
    void QueueAddrFetch(const std::string& dest);
    /** Opens at most one queued address-fetch connection; a destination without a free slot is
     *  dropped. */
    void OpenQueuedAddrFetch();
    /** Handshaken, non-stale full-relay peers (those marked for disconnection included). */
    int CountFullOutboundPeers() const;
    /** False for a duplicate: the same text, the same numeric service, or (CJDNS) the same address. */
    bool AddNode(const AddedNodeParams& params);
    bool RemoveAddedNode(const std::string& host);
    std::vector<AddedNodeInfo> GetAddedNodeInfo(bool include_connected) const;

    /** Keeps an automatic outbound peer on older consensus rules as a stale outbound peer (it
     *  gives back its slot and counts against the inbound room) when the limits allow; otherwise
     *  marks it for disconnection and returns false. Call once per peer (net_stale.cpp). */
    bool DemoteToStaleOutbound(CNode& node, unsigned int max_stale);

    static constexpr std::chrono::milliseconds SELECT_TIMEOUT{50};
    /** The most read from a peer's socket at once. A block arrives in a few reads rather than
     *  dozens: each read costs a system call and a pass through the transport beside its copy,
     *  and a block received in 1 MiB reads took the socket thread a sixth less CPU than in
     *  64 KiB ones. One buffer for all peers, on the socket thread. */
    static constexpr size_t RECV_BUFFER_SIZE{1 << 20};
    static constexpr int MAX_OUTBOUND_FULL_RELAY_CONNECTIONS{8};
    static constexpr int MAX_BLOCK_RELAY_ONLY_CONNECTIONS{2};
    static constexpr int MAX_FEELER_CONNECTIONS{1};
    static constexpr int MAX_ADDNODE_CONNECTIONS{8};
    static constexpr size_t MAX_BLOCK_RELAY_ONLY_ANCHORS{2};
    static constexpr size_t MAX_SPARE_I2P_SESSIONS{10};
    /** From this many added nodes on, automatic connections stop checking against them. */
    static constexpr size_t MAX_ADDED_NODES_MATCHED{24};
    /** NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B: credited to fixed seeds and DNS-seed results. */
    static constexpr ServiceFlags SEED_SERVICES{static_cast<ServiceFlags>(0x10000009)};
    static constexpr int LISTEN_BACKLOG{4096};
    static constexpr std::chrono::milliseconds DUMP_PEERS_INTERVAL{900'000};
    static constexpr std::chrono::milliseconds ASMAP_HEALTH_CHECK_INTERVAL{86'400'000};
    static constexpr std::chrono::seconds MAX_UPLOAD_TIMEFRAME{86'400};
    static constexpr uint64_t RANDOMIZER_ID_NETGROUP{0x6c0edd8036ef4036ULL};
    static constexpr uint64_t RANDOMIZER_ID_LOCALNONCE{0xd93e69e2bbfa5735ULL};
    static constexpr uint64_t RANDOMIZER_ID_NETWORKKEY{0x0e8a2b136c592a7dULL};
    static constexpr uint32_t MSGBOX_QUESTION_STYLE{0x10040400};

private:
    /** Nodes copied from m_nodes with a reference each, released on destruction. */
    class NodeListSnapshot
    {
    public:
        NodeListSnapshot(CConnman& connman, bool shuffle);
        ~NodeListSnapshot();
        NodeListSnapshot(const NodeListSnapshot&) = delete;
        NodeListSnapshot& operator=(const NodeListSnapshot&) = delete;
        const std::vector<CNode*>& Nodes() const { return m_nodes_copy; }

    private:
        std::vector<CNode*> m_nodes_copy;
    };

    struct CachedAddrResponse {
        std::vector<CAddress> m_addrs;
        std::chrono::microseconds m_expiry{0};
    };

    void ThreadNetSockets();
    void ThreadMessageHandler();
    /** "opencon": the -connect list when given, else the automatic policy. */
    void ThreadOpenConnections(std::vector<std::string> connect, Span<const std::string> seed_nodes);
    /** Steps 1 and 2 of an automatic pass: a seed node to fetch addresses from, and one queued
     *  address fetch. */
    void OpenConnectionsPassStart(OpenConnectionsState& state);
    /** The rest of an automatic pass with a slot already taken. */
    void OpenConnectionsPassBody(OpenConnectionsState& state, CSemaphoreGrant&& grant);
    /** "dnsseed": one seeding pass. */
    void ThreadDNSAddressSeed();
    /** "addcon": keeps the added nodes connected. */
    void ThreadAddedNodes();
    CNode* ConnectNode(CAddress addr, const char* dest, bool count_failure, ConnectionType conn_type,
                       bool use_encrypted_transport);
    /** "i2paccept": listens through the node's own I2P session and admits each stream. */
    void ThreadAcceptI2P();
    void RunSocketPass() EXCLUSIVE_LOCKS_REQUIRED(g_socket_thread);
    Sock::EventsPerSock CollectWaitSockets(const std::vector<CNode*>& nodes);
    void SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events)
        EXCLUSIVE_LOCKS_REQUIRED(g_socket_thread);
    void AcceptOnReadySockets(const Sock::EventsPerSock& events);
    void AcceptConnection(const ListenSocket& listen_socket);
    /** Lists a registered node with the others and wakes both the socket thread and the message
     *  handler: an outbound node's handshake bytes and its version are due at once, and neither
     *  thread would otherwise look at the node before its wait timed out. */
    void AddToNodeList(CNode* node) LOCKS_EXCLUDED(m_nodes_mutex);
    std::pair<uint64_t, bool> SocketSendData(CNode& node) EXCLUSIVE_LOCKS_REQUIRED(node.m_send_mutex);
    void DisconnectNodes() EXCLUSIVE_LOCKS_REQUIRED(g_socket_thread);
    void DeleteNode(CNode* node);
    void ReportPeerCount() EXCLUSIVE_LOCKS_REQUIRED(g_socket_thread);
    bool NodeFullyConnected(const CNode* node) const;
    CNode* FindNodeByAddrName(const std::string& addr_name);
    bool AttemptToEvictConnection(bool force);
    void CaptureOutgoing(const CNode& node, const CSerializedNetMsg& msg);
    std::chrono::seconds TimeLeftInCycle() const EXCLUSIVE_LOCKS_REQUIRED(m_traffic_mutex);
    void ChangeLocalServices(ServiceFlags add, ServiceFlags remove)
    {
        ServiceFlags current = m_local_services.load();
        while (!m_local_services.compare_exchange_weak(current, ServiceFlags((current | add) & ~remove))) {
        }
    }

    AddrMan& m_addrman;
    const NetGroupManager& m_netgroupman;
    const CChainParams& m_params;
    const uint64_t m_seed0;
    const uint64_t m_seed1;

    std::atomic<ServiceFlags> m_local_services{NODE_NONE};
    int m_max_automatic_connections{0};
    int m_max_outbound_full_relay{0};
    int m_max_outbound_block_relay{0};
    int m_max_feelers{MAX_FEELER_CONNECTIONS};
    int m_max_added_nodes{MAX_ADDNODE_CONNECTIONS};
    int m_max_automatic_outbound{0};
    int m_max_inbound{0};
    bool m_use_addrman_outgoing{true};
    NodeUiSignals* m_client_interface{nullptr};
    NetEventsInterface* m_msgproc{nullptr};
    BanMan* m_banman{nullptr};
    uint32_t m_send_buffer_max{0};
    uint32_t m_recv_flood_size{0};
    std::chrono::seconds m_peer_connect_timeout{DEFAULT_PEER_CONNECT_TIMEOUT};
    std::vector<WhitelistEntry> m_whitelist_incoming;
    std::vector<WhitelistEntry> m_whitelist_outgoing;
    std::vector<CService> m_binds;
    std::vector<CService> m_onion_binds;
    bool m_listen_onion{false};
    bool m_whitelist_forcerelay{false};
    bool m_whitelist_relay{true};
    /** Atomic: a failed capture write turns it off from whichever thread hit the failure. */
    std::atomic_bool m_capture_messages{false};
    bool m_v2_only_clearnet{false};
    std::vector<std::string> m_seed_nodes;

    std::vector<ListenSocket> m_listen_sockets;
    std::atomic_bool m_network_active{true};
    std::atomic_bool m_addresses_initialized{false};
    std::atomic_bool m_started{false};
    std::vector<CNode*> m_nodes GUARDED_BY(m_nodes_mutex);
    mutable RecursiveMutex m_nodes_mutex;
    std::list<CNode*> m_disconnected_nodes GUARDED_BY(g_socket_thread);
    //! What a peer's socket is read into (RECV_BUFFER_SIZE bytes once the first read is made).
    std::vector<uint8_t> m_recv_buffer GUARDED_BY(g_socket_thread);
    std::atomic<NodeId> m_next_node_id{0};
    unsigned int m_last_peer_count GUARDED_BY(g_socket_thread){0};
    std::unique_ptr<i2p::sam::Session> m_i2p_listen_session;
    std::array<int32_t, NET_MAX> m_outbound_per_network GUARDED_BY(m_nodes_mutex){};

    //! Made by Start and read by Interrupt under m_msgproc_mutex (an interrupt may come from
    //! another thread while the start runs); used without it once the threads are running.
    std::unique_ptr<CountingSemaphore> m_outbound_semaphore;
    std::unique_ptr<CountingSemaphore> m_addnode_semaphore;
    /** Block-relay-only peers of the last clean stop; the "opencon" thread takes them from the back. */
    std::vector<CAddress> m_anchors;
    std::atomic_bool m_try_new_outbound_peer{false};
    std::atomic_bool m_extra_block_relay_peers{false};

    mutable Mutex m_added_nodes_mutex;
    std::vector<AddedNodeParams> m_added_node_entries GUARDED_BY(m_added_nodes_mutex);
    Mutex m_addr_fetch_mutex;
    std::deque<std::string> m_addr_fetch_queue GUARDED_BY(m_addr_fetch_mutex);
    Mutex m_spare_i2p_sessions_mutex;
    std::deque<std::unique_ptr<i2p::sam::Session>> m_spare_i2p_sessions GUARDED_BY(m_spare_i2p_sessions_mutex);

    std::map<uint64_t, CachedAddrResponse> m_addr_reply_caches GUARDED_BY(g_message_thread);

    CThreadInterrupt m_interrupt_net;
    //! A connected pair: WakeSocketHandler writes to the second, the socket thread's wait
    //! watches the first. Null when the pair could not be made; waits then run to their time-out.
    std::shared_ptr<Sock> m_wake_recv;
    std::unique_ptr<Sock> m_wake_send;
    std::atomic_bool m_interrupt_msgproc{false};
    /** Held by "msghand" for its whole life. */
    Mutex m_message_processing_mutex;
    Mutex m_msgproc_mutex;
    std::condition_variable m_msgproc_cond;
    bool m_msgproc_wake GUARDED_BY(m_msgproc_mutex){false};

    mutable Mutex m_traffic_mutex;
    std::atomic<uint64_t> m_total_bytes_recv{0};
    uint64_t m_total_bytes_sent GUARDED_BY(m_traffic_mutex){0};
    uint64_t m_cycle_bytes_sent GUARDED_BY(m_traffic_mutex){0};
    std::chrono::seconds m_cycle_start GUARDED_BY(m_traffic_mutex){0};
    uint64_t m_max_upload_target GUARDED_BY(m_traffic_mutex){0};

    std::thread m_thread_net;
    std::thread m_thread_dnsseed;
    std::thread m_thread_addcon;
    std::thread m_thread_opencon;
    std::thread m_thread_msghand;
    std::thread m_thread_i2paccept;
};

#endif // HALMIRET_NET_H
