// Address relay in the peer manager: PeerMsg/addrv2_1000 (one "addrv2" of 1,000 fresh addresses
// from a peer with the Addr permission: read, filtered, marked known and stored in the address
// book) and RelayAddress/125peers (one fresh address forwarded: the deterministic choice among 125
// peers with address relay and the queueing for the two chosen).

#include <bench/ecc.h>
#include <addrman.h>
#include <banman.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <net_processing.h>
#include <net_processing_impl.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <memory>
#include <mutex>

namespace {

void Setup()
{
    EnsureBenchEccStarted();
    static std::once_flag once;
    std::call_once(once, [] { ChooseChainParams(ChainType::REGTEST); });
}

/** A node's components around a peer manager, with connections made by hand, without sockets. */
struct Fixture {
    fs::path dir{fs::temp_directory_path() / ("halmiret_bench_addr_" + std::to_string(FastRandomContext{}.rand64()))};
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
    std::vector<std::unique_ptr<CNode>> nodes;
    const std::atomic<bool> stop{false};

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
        PeerManager::Options options;
        options.deterministic_rng = true;
        peerman = PeerManager::make(*connman, addrman, banman.get(), *chainman, *mempool, warnings, options);
    }
    ~Fixture()
    {
        for (const auto& node : nodes) peerman->FinalizeNode(*node);
        peerman.reset();
        connman.reset();
        chainman.reset();
        fs::remove_all(dir);
    }

    PeerManagerImpl& Impl() { return static_cast<PeerManagerImpl&>(*peerman); }

    /** A fully connected inbound peer; with `addr_relay` it has shown interest in addresses. */
    CNode& AddInbound(NetPermissionFlags permissions, bool addr_relay)
    {
        const NodeId id = static_cast<NodeId>(nodes.size());
        const CService addr = LookupNumericService(tinyformat::format("11.%d.%d.1:5000", id / 250, id % 250));
        nodes.push_back(std::make_unique<CNode>(id, nullptr, CAddress{addr, NODE_NONE}, 0, 0, CService{}, "",
                                                ConnectionType::INBOUND, false, 0,
                                                CNodeOptions{.permission_flags = permissions}));
        CNode& node = *nodes.back();
        peerman->InitializeNode(node, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B));
        Deliver(node, "version", Version());
        Deliver(node, "verack", {});
        if (addr_relay) Deliver(node, "addr", {0});
        Drain(node);
        return node;
    }

    void Deliver(CNode& node, const std::string& type, const std::vector<unsigned char>& payload)
    {
        DataStream stream{std::as_bytes(std::span{payload})};
        peerman->ProcessMessage(node, type, stream, std::chrono::microseconds{1}, stop);
    }

    static void Drain(CNode& node)
    {
        LOCK(node.m_send_mutex);
        node.m_send_queue.clear();
        node.m_send_memusage = 0;
    }

    static std::vector<unsigned char> Version()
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
};

/** A routable IPv4 address numbered `n` (distinct for every n below 2^24). */
CAddress Numbered(uint32_t n, NodeSeconds time)
{
    in_addr ip;
    ip.s_addr = htonl((uint32_t{20} << 24) + n);
    return CAddress{CService{ip, 8333}, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS), time};
}

void PeerMsgAddrv2(benchmark::State& state)
{
    Setup();
    Fixture f;
    CNode& node = f.AddInbound(NetPermissionFlags::ADDR, /*addr_relay=*/true);
    // Distinct addresses in every message of a cycle long enough to leave the known filter of
    // 5,000 entries and fill the address book as a busy peer would.
    const NodeSeconds now{std::chrono::seconds{GetTimeSeconds()}};
    std::vector<std::vector<unsigned char>> payloads;
    for (uint32_t m = 0; m < 64; ++m) {
        std::vector<CAddress> addrs;
        for (uint32_t i = 0; i < 1000; ++i) addrs.push_back(Numbered(m * 1000 + i, now - std::chrono::hours{1}));
        std::vector<unsigned char> payload;
        VectorWriter w{payload, 0};
        ParamsStream{w, CAddress::V2_NETWORK} << addrs;
        payloads.push_back(std::move(payload));
    }
    size_t next{0};
    for (auto _ : state) {
        f.Deliver(node, "addrv2", payloads[next++ % payloads.size()]);
    }
    CNodeStateStats stats;
    f.peerman->GetNodeStateStats(node.GetId(), stats);
    if (stats.m_addr_processed != 1000 * static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("addresses not processed");
    }
}
BENCHMARK(PeerMsgAddrv2)->Name("PeerMsg/addrv2_1000")->Unit(benchmark::kMillisecond);

void RelayAddress125(benchmark::State& state)
{
    Setup();
    Fixture f;
    for (int i = 0; i < 125; ++i) f.AddInbound(NetPermissionFlags::NONE, /*addr_relay=*/true);
    const NodeSeconds now{std::chrono::seconds{GetTimeSeconds()}};
    uint32_t n{0};
    for (auto _ : state) {
        f.Impl().RelayAddress(/*originator=*/0, Numbered(n++ % (1 << 24), now), /*reachable=*/true);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RelayAddress125)->Name("RelayAddress/125peers")->Unit(benchmark::kMicrosecond);

} // namespace
