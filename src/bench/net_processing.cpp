// The peer manager's message handling: PeerMsg/version (a new inbound peer's whole handshake:
// its records created, its "version" and "verack" processed with our answers queued, its records
// removed) and PeerMsg/ping (one "ping" of a connected peer answered with a "pong").

#include <bench/peer_bench_node.h>
#include <net.h>
#include <net_processing.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

const PeerBenchNodeOptions OPTIONS{.dir_prefix = "halmiret_bench_peermsg_"};

void PeerMsgVersion(benchmark::State& state)
{
    SetupPeerBench();
    PeerBenchNode f{OPTIONS};
    const std::vector<unsigned char> version = BenchVersionPayload();
    // One connection object serves every round: building one costs a transport key, which is the
    // connection manager's work, not the peer manager's.
    std::unique_ptr<CNode> node = f.NewPeer("11.1.0.1:5000");
    for (auto _ : state) {
        node->m_version = 0;
        node->m_handshake_complete = false;
        f.Peerman().InitializeNode(*node, static_cast<ServiceFlags>(BENCH_PEER_SERVICES));
        f.Deliver(*node, "version", version);
        f.Deliver(*node, "verack", {});
        if (!node->m_handshake_complete || PeerBenchNode::Drain(*node) != 5) state.SkipWithError("handshake failed");
        f.Peerman().FinalizeNode(*node);
    }
}
BENCHMARK(PeerMsgVersion)->Name("PeerMsg/version")->Unit(benchmark::kMicrosecond);

void PeerMsgPing(benchmark::State& state)
{
    SetupPeerBench();
    PeerBenchNode f{OPTIONS};
    std::unique_ptr<CNode> node = f.NewPeer("11.1.0.1:5000");
    f.Handshake(*node, BenchVersionPayload());
    const std::vector<unsigned char> ping{1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) {
        f.Deliver(*node, "ping", ping);
        if (PeerBenchNode::Drain(*node) != 1) state.SkipWithError("no pong");
    }
    f.Peerman().FinalizeNode(*node);
}
BENCHMARK(PeerMsgPing)->Name("PeerMsg/ping")->Unit(benchmark::kMicrosecond);

} // namespace
