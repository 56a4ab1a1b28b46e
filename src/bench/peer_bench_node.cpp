/*
 * Builds a node's components around a real peer manager and plays the network to it by hand. A
 * connection starts in NewPeer or AddPeer, becomes known to the peer manager in Handshake, and
 * then gets its messages through Deliver, whose answers pile up in the connection's send queue
 * until Drain or DrainTypes empties it. Regtest parameters must be selected with SetupPeerBench
 * before a node is built, since the constructor reads them.
 */
#include <bench/peer_bench_node.h>

#include <bench/bench_util.h>
#include <bench/ecc.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/mempool_options.h>
#include <net_processing_impl.h>
#include <netbase.h>
#include <util/chaintype.h>
#include <util/streams.h>
#include <util/translation.h>

#include <mutex>
#include <span>

void SetupPeerBench()
{
    EnsureBenchEccStarted();
    static std::once_flag once;
    std::call_once(once, [] { ChooseChainParams(ChainType::REGTEST); });
}

// Writes the fields in the order they have on the wire. An address is serialized without its
// services, so these are written by hand before each one: zero for the receiver, `from_services`
// for the sender.
std::vector<unsigned char> BenchVersionPayload(const BenchVersionFields& fields)
{
    std::vector<unsigned char> out;
    VectorWriter w{out, 0};
    const CService none;
    w << int32_t{70016} << BENCH_PEER_SERVICES << fields.time << uint64_t{0};
    {
        // The wrapper only adds the address format; the bytes still go through `w` to the end of
        // `out`.
        ParamsStream ps{w, CNetAddr::V1};
        none.Serialize(ps);
    }
    w << fields.from_services;
    {
        ParamsStream ps{w, CNetAddr::V1};
        none.Serialize(ps);
    }
    w << fields.nonce << std::string{"/bench:1.0/"} << fields.height << fields.relay;
    return out;
}

PeerBenchNode::PeerBenchNode(const PeerBenchNodeOptions& options) : m_dir{UniqueTempPath(options.dir_prefix)}
{
    fs::create_directories(m_dir / "blocks");
    m_chainman = std::make_unique<ChainstateManager>(
        m_interrupt,
        ChainstateManager::Options{.chainparams = Params(), .datadir = m_dir, .check_block_index = options.check_block_index,
                                   .notifications = m_notifications},
        node::BlockManager::Options{.chainparams = Params(), .blocks_dir = m_dir / "blocks", .notifications = m_notifications});
    bilingual_str error;
    m_mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    if (options.start_chain) options.start_chain(*m_chainman, *m_mempool);
    m_banman = std::make_unique<BanMan>(m_dir / "banlist", nullptr, 86400);
    m_connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroupman, Params());
    m_peerman = PeerManager::make(*m_connman, m_addrman, m_banman.get(), *m_chainman, *m_mempool, m_warnings, options.peerman);
    // This comes last because the two managers need each other: the peer manager is made from the
    // connection manager, which can take it as message processor only once it exists.
    if (options.max_connections) {
        CConnman::Options connman_options;
        connman_options.m_max_automatic_connections = *options.max_connections;
        connman_options.m_msgproc = m_peerman.get();
        connman_options.m_send_buffer_max = 1'000'000'000;
        m_connman->ApplyOptions(connman_options);
    }
}

PeerBenchNode::~PeerBenchNode()
{
    // Covers only the peers kept in `m_peers`. A connection from NewPeer belongs to the caller,
    // who must finalize it while the node still exists.
    for (const auto& peer : m_peers) m_peerman->FinalizeNode(*peer);
    // The peer manager was made from references to the others, so it goes before them; the
    // chain-state manager goes before the directory it works in is deleted.
    m_peerman.reset();
    m_connman.reset();
    m_chainman.reset();
    fs::remove_all(m_dir);
}

// The cast is unchecked and relies on PeerManager::make having created a PeerManagerImpl.
PeerManagerImpl& PeerBenchNode::Impl() { return static_cast<PeerManagerImpl&>(*m_peerman); }

std::unique_ptr<CNode> PeerBenchNode::NewPeer(const std::string& addr, ConnectionType type, NetPermissionFlags permissions)
{
    return std::make_unique<CNode>(m_next_id++, nullptr, CAddress{LookupNumericService(addr), NODE_NONE}, 0, 0, CService{}, "", type, false, 0,
                                   CNodeOptions{.permission_flags = permissions});
}

CNode& PeerBenchNode::AddPeer(const std::string& addr, ConnectionType type, NetPermissionFlags permissions)
{
    m_peers.push_back(NewPeer(addr, type, permissions));
    // The reference stays valid when more peers are added: the vector moves its pointers, not the
    // connections.
    return *m_peers.back();
}

void PeerBenchNode::Handshake(CNode& node, const std::vector<unsigned char>& version)
{
    m_peerman->InitializeNode(node, static_cast<ServiceFlags>(BENCH_PEER_SERVICES));
    Deliver(node, "version", version);
    Deliver(node, "verack", {});
    // Drops the handshake's answers so that a later Drain counts only what came after, such as the
    // single "pong" PeerMsgPing expects.
    Drain(node);
}

void PeerBenchNode::Deliver(CNode& node, const std::string& type, const std::vector<unsigned char>& payload)
{
    g_message_thread.AssertRole(*m_peerman);
    DataStream stream{std::as_bytes(std::span{payload})};
    m_peerman->ProcessMessage(node, type, stream, std::chrono::microseconds{1}, m_stop);
}

size_t PeerBenchNode::Drain(CNode& node)
{
    LOCK(node.m_send_mutex);
    const size_t n = node.m_send_queue.size();
    node.m_send_queue.clear();
    // The byte count must be cleared together with the queue, or it would go on counting messages
    // that are gone.
    node.m_send_memusage = 0;
    return n;
}

std::vector<std::string> PeerBenchNode::DrainTypes(CNode& node)
{
    LOCK(node.m_send_mutex);
    std::vector<std::string> types;
    for (const CSerializedNetMsg& msg : node.m_send_queue) types.push_back(msg.m_type);
    node.m_send_queue.clear();
    node.m_send_memusage = 0;
    return types;
}
