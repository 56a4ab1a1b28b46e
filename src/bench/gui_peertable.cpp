// One peer-table refresh with 125 connected peers, as the node window's 250 ms timer runs it,
// with the sort proxy attached and sorting by ping: against the node call alone that hands
// over the same 125 peers' statistics.

#include <bench/gui_app.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/platformstyle.h>
#include <qt/test/forwardingnode.h>

#include <node/context.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

// Builds the statistics of a fixed set of peers once and serves them from memory, so no network
// code is timed. Refresh125 drives the table model and its sorting proxy over that node, while
// GetPeerStats125 makes only the call that copies the statistics, the share of a refresh that the
// table cannot avoid.
constexpr int PEERS{125};

/** A node whose 125 peers look like real ones: addresses, agents and per-message byte counts. */
class BenchPeersNode : public ForwardingNode
{
public:
    explicit BenchPeersNode(node::NodeContext& context) : ForwardingNode(context)
    {
        for (int i = 0; i < PEERS; ++i) {
            CNodeStats stats;
            stats.m_node_id = i;
            // The index is the last octet of the address, so PEERS has to stay at 256 or below.
            stats.m_addr_name = "203.0.113." + std::to_string(i) + ":8333";
            stats.m_user_agent = "/Halmiret:1.0." + std::to_string(i % 7) + "/";
            // Every third peer is inbound, 42 of the 125, and the connection type follows the
            // flag.
            stats.m_inbound = i % 3 == 0;
            stats.m_conn_type = stats.m_inbound ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY;
            stats.m_network = i % 5 == 0 ? NET_IPV6 : NET_IPV4;
            // Ping falls as the id rises, from 5,625 µs for peer 0 to 1,037 µs for peer 124, so
            // ascending ping is the reverse of the order in which the node lists the peers.
            stats.m_min_ping_time = std::chrono::microseconds{1000 + 37 * (PEERS - i)};
            stats.m_bytes_sent = 1000 * static_cast<uint64_t>(i);
            stats.m_bytes_recv = 2000 * static_cast<uint64_t>(i);
            for (const char* type : {"addr", "block", "cmpctblock", "feefilter", "getdata", "headers", "inv", "ping",
                                     "pong", "sendcmpct", "tx", "verack", "version", "wtxidrelay"}) {
                // Fourteen types in two directions give 28 map entries a peer, 3,500 in all,
                // copied on each call. They are not meant to add up to the totals above.
                stats.m_bytes_sent_per_type[type] = 100 + static_cast<uint64_t>(i);
                stats.m_bytes_recv_per_type[type] = 200 + static_cast<uint64_t>(i);
            }
            CNodeStateStats state;
            state.vHeightInFlight = {100, 101, 102};
            m_peers.emplace_back(stats, true, state);
        }
    }
    bool getPeerStats(interfaces::Node::PeerStats& stats) override
    {
        // A deep copy, leaving the caller free to change or keep its own.
        stats = m_peers;
        return true;
    }

private:
    interfaces::Node::PeerStats m_peers;
};

void Refresh125(benchmark::State& state)
{
    EnsureGuiApplication();
    node::NodeContext context;
    BenchPeersNode node{context};
    std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform("other")};
    // The node and style are declared before the model, and the model before the proxy, so each
    // outlives what refers to it.
    PeerTableModel model{node, *style};
    PeerTableSortProxy proxy;
    proxy.setSourceModel(&model);
    // With this set, the proxy sorts again when the source model reports changed data, which puts
    // that work inside the timed refresh.
    proxy.setDynamicSortFilter(true);
    proxy.sort(PeerTableModel::Ping, Qt::AscendingOrder);
    for (auto _ : state) model.refresh();
    if (proxy.rowCount() != PEERS) state.SkipWithError("the table lost peers");
}

void GetPeerStats125(benchmark::State& state)
{
    node::NodeContext context;
    BenchPeersNode node{context};
    for (auto _ : state) {
        // A new container each pass, so allocating and freeing the copy are part of the figure.
        interfaces::Node::PeerStats stats;
        node.getPeerStats(stats);
        benchmark::DoNotOptimize(stats.data());
    }
}

} // namespace

BENCHMARK(Refresh125)->Name("GuiPeerTable/Refresh125")->Unit(benchmark::kMicrosecond);
BENCHMARK(GetPeerStats125)->Name("GuiPeerTable/GetPeerStats125")->Unit(benchmark::kMicrosecond);
