// The peer manager's message handling: PeerMsg/version (a new inbound peer's whole handshake:
// its records created, its "version" and "verack" processed with our answers queued, its records
// removed) and PeerMsg/ping (one "ping" of a connected peer answered with a "pong").

#include <bench/ecc.h>
#include <addrman.h>
#include <banman.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

namespace {

void Setup()
{
    EnsureBenchEccStarted();
    static std::once_flag once;
    std::call_once(once, [] { ChooseChainParams(ChainType::REGTEST); });
}

/** A node's components around a peer manager; connections are made by hand, without sockets. */
struct Fixture {
    fs::path dir{fs::temp_directory_path() / ("halmiret_bench_peermsg_" + std::to_string(FastRandomContext{}.rand64()))};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<CTxMemPool> mempool;
    NetGroupManager netgroupman{{}};
    AddrMan addrman{netgroupman, true, 0};
    std::unique_ptr<BanMan> banman;
    node::Warnings warnings;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<PeerManager> peerman;
    const std::atomic<bool> stop{false};
    NodeId next_id{0};

    Fixture()
    {
        fs::create_directories(dir / "blocks");
        chainman = std::make_unique<ChainstateManager>(
            interrupt, ChainstateManager::Options{.chainparams = Params(), .datadir = dir, .notifications = notifications},
            node::BlockManager::Options{.chainparams = Params(), .blocks_dir = dir / "blocks", .notifications = notifications});
        bilingual_str error;
        mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        banman = std::make_unique<BanMan>(dir / "banlist", nullptr, 86400);
        connman = std::make_unique<CConnman>(1, 2, addrman, netgroupman, Params());
        peerman = PeerManager::make(*connman, addrman, banman.get(), *chainman, *mempool, warnings, PeerManager::Options{});
        CConnman::Options options;
        options.m_max_automatic_connections = 125;
        options.m_msgproc = peerman.get();
        options.m_send_buffer_max = 1'000'000'000;
        connman->ApplyOptions(options);
    }
    ~Fixture()
    {
        peerman.reset();
        connman.reset();
        chainman.reset();
        fs::remove_all(dir);
    }

    std::unique_ptr<CNode> NewInbound()
    {
        return std::make_unique<CNode>(next_id++, nullptr, CAddress{LookupNumericService("11.1.0.1:5000"), NODE_NONE}, 0, 0,
                                       CService{}, "", ConnectionType::INBOUND, false, 0, CNodeOptions{});
    }

    void Deliver(CNode& node, const std::string& type, const std::vector<unsigned char>& payload)
    {
        DataStream stream{std::as_bytes(std::span{payload})};
        peerman->ProcessMessage(node, type, stream, std::chrono::microseconds{1}, stop);
    }

    static size_t Drain(CNode& node)
    {
        LOCK(node.m_send_mutex);
        const size_t n = node.m_send_queue.size();
        node.m_send_queue.clear();
        node.m_send_memusage = 0;
        return n;
    }
};

std::vector<unsigned char> Version()
{
    std::vector<unsigned char> out;
    VectorWriter w{out, 0};
    const CService none;
    w << int32_t{70016} << uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B} << int64_t{1'700'000'000} << uint64_t{0};
    {
        ParamsStream ps{w, CNetAddr::V1};
        none.Serialize(ps);
    }
    w << uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
    {
        ParamsStream ps{w, CNetAddr::V1};
        none.Serialize(ps);
    }
    w << uint64_t{0x0123'4567'89ab'cdef} << std::string{"/bench:1.0/"} << int32_t{100} << true;
    return out;
}

void PeerMsgVersion(benchmark::State& state)
{
    Setup();
    Fixture f;
    const std::vector<unsigned char> version = Version();
    const ServiceFlags services = static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B);
    // One connection object serves every round: building one costs a transport key, which is the
    // connection manager's work, not the peer manager's.
    std::unique_ptr<CNode> node = f.NewInbound();
    for (auto _ : state) {
        node->m_version = 0;
        node->m_handshake_complete = false;
        f.peerman->InitializeNode(*node, services);
        f.Deliver(*node, "version", version);
        f.Deliver(*node, "verack", {});
        if (!node->m_handshake_complete || Fixture::Drain(*node) != 5) state.SkipWithError("handshake failed");
        f.peerman->FinalizeNode(*node);
    }
}
BENCHMARK(PeerMsgVersion)->Name("PeerMsg/version")->Unit(benchmark::kMicrosecond);

void PeerMsgPing(benchmark::State& state)
{
    Setup();
    Fixture f;
    std::unique_ptr<CNode> node = f.NewInbound();
    f.peerman->InitializeNode(*node, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B));
    f.Deliver(*node, "version", Version());
    f.Deliver(*node, "verack", {});
    Fixture::Drain(*node);
    const std::vector<unsigned char> ping{1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) {
        f.Deliver(*node, "ping", ping);
        if (Fixture::Drain(*node) != 1) state.SkipWithError("no pong");
    }
    f.peerman->FinalizeNode(*node);
}
BENCHMARK(PeerMsgPing)->Name("PeerMsg/ping")->Unit(benchmark::kMicrosecond);

} // namespace
