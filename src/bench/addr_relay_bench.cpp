// Address relay in the peer manager: PeerMsg/addrv2_1000 (one "addrv2" of 1,000 fresh addresses
// from a peer with the Addr permission: read, filtered, marked known and stored in the address
// book) and RelayAddress/125peers (one fresh address forwarded: the deterministic choice among 125
// peers with address relay and the queueing for the two chosen).

#include <bench/peer_bench_node.h>
#include <net.h>
#include <net_processing.h>
#include <net_processing_impl.h>
#include <netaddress.h>
#include <protocol.h>
#include <util/streams.h>
#include <util/time.h>
#include <util/tinyformat.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <memory>

namespace {

/** Deterministic choices, and the connection manager as built: no message processor. */
PeerBenchNodeOptions AddrNode()
{
    PeerBenchNodeOptions options{.dir_prefix = "halmiret_bench_addr_", .max_connections = std::nullopt};
    options.peerman.deterministic_rng = true;
    return options;
}

/** A fully connected inbound peer, kept by the node; with `addr_relay` it has shown interest in
 *  addresses. */
CNode& AddInbound(PeerBenchNode& f, NetPermissionFlags permissions, bool addr_relay)
{
    const NodeId id = f.NextId();
    CNode& node = f.AddPeer(tinyformat::format("11.%d.%d.1:5000", id / 250, id % 250), ConnectionType::INBOUND, permissions);
    f.Handshake(node, BenchVersionPayload());
    if (addr_relay) {
        f.Deliver(node, "addr", {0});
        PeerBenchNode::Drain(node);
    }
    return node;
}

/** A routable IPv4 address numbered `n` (distinct for every n below 2^24). */
CAddress Numbered(uint32_t n, NodeSeconds time)
{
    in_addr ip;
    ip.s_addr = htonl((uint32_t{20} << 24) + n);
    return CAddress{CService{ip, 8333}, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS), time};
}

void PeerMsgAddrv2(benchmark::State& state)
{
    SetupPeerBench();
    PeerBenchNode f{AddrNode()};
    CNode& node = AddInbound(f, NetPermissionFlags::ADDR, /*addr_relay=*/true);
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
    f.Peerman().GetNodeStateStats(node.GetId(), stats);
    if (stats.m_addr_processed != 1000 * static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("addresses not processed");
    }
}
BENCHMARK(PeerMsgAddrv2)->Name("PeerMsg/addrv2_1000")->Unit(benchmark::kMillisecond);

void RelayAddress125(benchmark::State& state)
{
    SetupPeerBench();
    PeerBenchNode f{AddrNode()};
    g_message_thread.AssertRole(f.Peerman());
    for (int i = 0; i < 125; ++i) AddInbound(f, NetPermissionFlags::NONE, /*addr_relay=*/true);
    const NodeSeconds now{std::chrono::seconds{GetTimeSeconds()}};
    uint32_t n{0};
    for (auto _ : state) {
        f.Impl().RelayAddress(/*originator=*/0, Numbered(n++ % (1 << 24), now), /*reachable=*/true);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RelayAddress125)->Name("RelayAddress/125peers")->Unit(benchmark::kMicrosecond);

} // namespace
