#ifndef HALMIRET_BENCH_PEER_BENCH_NODE_H
#define HALMIRET_BENCH_PEER_BENCH_NODE_H

// A node's components around a peer manager for the peer-manager benchmarks: a chain-state manager
// in a scratch directory (removed again at the end), a memory pool, an address book, a ban manager
// and a connection manager. Connections are made by hand, without sockets: a benchmark hands a
// connection its messages as the processing loop would (Deliver) and empties what the node queued
// for it (Drain), so the figures hold the peer manager's work and no socket's.
//
// Call SetupPeerBench() first. Not thread-safe: one benchmark drives one node from one thread.

#include <addrman.h>
#include <banman.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class PeerManagerImpl;

/** What every peer of these benchmarks offers. */
constexpr uint64_t BENCH_PEER_SERVICES{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};

/** Starts the signing context and selects the regtest parameters, once per process. */
void SetupPeerBench();

/** The fields of a peer's "version" that the benchmarks vary; the rest are fixed (protocol
 *  70016, the services above, both addresses empty, user agent "/bench:1.0/"). */
struct BenchVersionFields {
    int64_t time{1'700'000'000};
    //! The services written with the sender's (empty) address.
    uint64_t from_services{BENCH_PEER_SERVICES};
    uint64_t nonce{0x0123'4567'89ab'cdef};
    int32_t height{100};
    bool relay{true};
};
std::vector<unsigned char> BenchVersionPayload(const BenchVersionFields& fields = {});

struct PeerBenchNodeOptions {
    //! The start of the scratch directory's name; a random number follows.
    std::string_view dir_prefix{"halmiret_bench_peer_"};
    PeerManager::Options peerman{};
    //! The chain-state manager's block-index check; its default when unset.
    std::optional<int32_t> check_block_index{};
    //! Gives the node its chain before the peer manager is made; without it the chain-state
    //! manager has no chain state at all.
    std::function<void(ChainstateManager&, CTxMemPool&)> start_chain{};
    //! The connection limit applied to the connection manager together with the peer manager as
    //! its message processor and a send buffer no benchmark fills. When unset the connection
    //! manager keeps the defaults it is built with.
    std::optional<int> max_connections{125};
};

class PeerBenchNode
{
public:
    explicit PeerBenchNode(const PeerBenchNodeOptions& options = {});
    /** Finalizes the peers made by AddPeer, then takes the node down and removes its directory. */
    ~PeerBenchNode();
    PeerBenchNode(const PeerBenchNode&) = delete;
    PeerBenchNode& operator=(const PeerBenchNode&) = delete;

    ChainstateManager& Chainman() { return *m_chainman; }
    CTxMemPool& Mempool() { return *m_mempool; }
    PeerManager& Peerman() { return *m_peerman; }
    PeerManagerImpl& Impl();

    /** A connection without a socket, numbered in the order made; the peer manager does not
     *  know it yet. */
    std::unique_ptr<CNode> NewPeer(const std::string& addr, ConnectionType type = ConnectionType::INBOUND,
                                   NetPermissionFlags permissions = NetPermissionFlags::NONE);
    /** The same, kept by the node and finalized when it goes. */
    CNode& AddPeer(const std::string& addr, ConnectionType type = ConnectionType::INBOUND,
                   NetPermissionFlags permissions = NetPermissionFlags::NONE);
    /** The number the next connection made will have. */
    NodeId NextId() const { return m_next_id; }

    /** Makes `node` known to the peer manager and takes it through "version" (`version`, the
     *  payload) and "verack"; what the node answered is dropped. */
    void Handshake(CNode& node, const std::vector<unsigned char>& version);
    /** Hands `node` one message as the processing loop would. */
    void Deliver(CNode& node, const std::string& type, const std::vector<unsigned char>& payload);

    /** Empties what was queued for `node`; how many messages it held. */
    static size_t Drain(CNode& node);
    /** The same, with the types of the messages, in order. */
    static std::vector<std::string> DrainTypes(CNode& node);

private:
    const fs::path m_dir;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<ChainstateManager> m_chainman;
    std::unique_ptr<CTxMemPool> m_mempool;
    NetGroupManager m_netgroupman{{}};
    AddrMan m_addrman{m_netgroupman, true, 0};
    std::unique_ptr<BanMan> m_banman;
    node::Warnings m_warnings;
    std::unique_ptr<CConnman> m_connman;
    std::unique_ptr<PeerManager> m_peerman;
    std::vector<std::unique_ptr<CNode>> m_peers;
    const std::atomic<bool> m_stop{false};
    NodeId m_next_id{0};
};

#endif // HALMIRET_BENCH_PEER_BENCH_NODE_H
