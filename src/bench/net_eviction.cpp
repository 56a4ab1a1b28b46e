// SelectNodeToEvict/125: choosing the peer to drop from a full house of 125 inbound candidates
// with mixed networks, pings, relay times and groups (the vector copy it takes is included).

#include <net.h>
#include <util/random.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

// Builds `count` inbound candidates numbered from 0. The generator is in its deterministic mode,
// so repeated runs rank the same peers and their times can be compared.
std::vector<NodeEvictionCandidate> RandomCandidates(int count)
{
    FastRandomContext rng{/*deterministic=*/true};
    // IPv4 stands three times among seven entries, so a non-local candidate gets it in about three
    // of seven draws and each other network in one of seven.
    constexpr Network networks[]{NET_IPV4, NET_IPV4, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
    std::vector<NodeEvictionCandidate> out;
    for (int i = 0; i < count; ++i) {
        // About one candidate in ten is local. Such a candidate is given NET_UNROUTABLE below and
        // draws no entry from `networks`.
        const bool local = rng.randrange(10) == 0;
        out.push_back(NodeEvictionCandidate{
            .id = i,
            .m_connected = std::chrono::seconds{rng.randrange(100000)},
            .m_min_ping_time = std::chrono::microseconds{rng.randrange(1000000)},
            .m_last_block_time = std::chrono::seconds{rng.randrange(100000)},
            .m_last_tx_time = std::chrono::seconds{rng.randrange(100000)},
            .m_has_wanted_services = rng.randbool(),
            .m_relays_txs = rng.randbool(),
            .m_bloom_loaded = rng.randbool(),
            .m_keyed_net_group = rng.randrange(uint64_t{40}),
            .m_prefer_evict = rng.randrange(8) == 0,
            .m_is_local = local,
            .m_network = local ? NET_UNROUTABLE : networks[rng.randrange(std::size(networks))],
            .m_noban = false,
            .m_conn_type = ConnectionType::INBOUND,
        });
    }
    return out;
}

void SelectNodeToEvictBench(benchmark::State& state)
{
    const std::vector<NodeEvictionCandidate> candidates = RandomCandidates(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The selection is given its vector by move, so every round needs a new copy; `candidates`
        // stays whole for the next one.
        std::vector<NodeEvictionCandidate> copy{candidates};
        benchmark::DoNotOptimize(SelectNodeToEvict(std::move(copy), false));
    }
}

} // namespace

// The 125 reaches the function as state.range(0) and is also appended to the reported name.
BENCHMARK(SelectNodeToEvictBench)->Name("SelectNodeToEvict")->Arg(125)->Unit(benchmark::kMicrosecond);
