// Choosing an inbound peer to drop when every inbound slot is taken.
//
// An attacker who wants to fill our inbound slots has to beat honest peers on every measure we
// protect by: network group diversity, latency, recent useful transactions and blocks, uptime,
// and presence on networks that are hard to crowd (onion, I2P, CJDNS, localhost). What is left
// is attacked where it is most concentrated: the network group holding the most candidates.

#include <net.h>

#include <util/check.h>
#include <util/logging.h>
#include <util/random.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <vector>

namespace {

bool ByNetGroup(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.m_keyed_net_group < b.m_keyed_net_group;
}

bool ByMinPingDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.m_min_ping_time > b.m_min_ping_time;
}

bool ByConnectedDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.m_connected > b.m_connected;
}

bool ByLastTxTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.m_last_tx_time != b.m_last_tx_time) return a.m_last_tx_time < b.m_last_tx_time;
    if (a.m_relays_txs != b.m_relays_txs) return b.m_relays_txs;
    if (a.m_bloom_loaded != b.m_bloom_loaded) return a.m_bloom_loaded;
    return a.m_connected > b.m_connected;
}

bool ByLastBlockTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.m_last_block_time != b.m_last_block_time) return a.m_last_block_time < b.m_last_block_time;
    if (a.m_has_wanted_services != b.m_has_wanted_services) return b.m_has_wanted_services;
    return a.m_connected > b.m_connected;
}

/** Block-relay-only peers (no transaction relay) go last, then as ByLastBlockTime. */
bool ByBlockRelayLastBlockTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.m_relays_txs != b.m_relays_txs) return a.m_relays_txs;
    return ByLastBlockTime(a, b);
}

struct DisadvantagedNetwork {
    Network id;
    bool is_local;
    size_t count;

    bool Contains(const NodeEvictionCandidate& c) const { return is_local ? c.m_is_local : c.m_network == id; }
};

} // namespace

void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates)
{
    const size_t initial_count = candidates.size();
    const size_t total_protect = initial_count / 2;
    const size_t max_by_network = total_protect / 2;

    // Localhost peers are matched by their address (they may arrive through a local proxy of
    // any network); their network class is unroutable.
    std::array<DisadvantagedNetwork, 4> networks{{
        {NET_CJDNS, false, 0},
        {NET_I2P, false, 0},
        {NET_UNROUTABLE, true, 0},
        {NET_ONION, false, 0},
    }};
    for (DisadvantagedNetwork& n : networks) {
        n.count = static_cast<size_t>(std::count_if(candidates.begin(), candidates.end(),
                                                    [&](const NodeEvictionCandidate& c) { return n.Contains(c); }));
    }
    // The networks with fewer candidates come first and take the slots others leave unused.
    std::stable_sort(networks.begin(), networks.end(),
                     [](const DisadvantagedNetwork& a, const DisadvantagedNetwork& b) { return a.count < b.count; });

    size_t protected_count{0};
    bool done{false};
    while (!done && protected_count < max_by_network) {
        const size_t with_candidates = static_cast<size_t>(
            std::count_if(networks.begin(), networks.end(), [](const DisadvantagedNetwork& n) { return n.count > 0; }));
        if (with_candidates == 0) break;
        const size_t per_network = std::max<size_t>((max_by_network - protected_count) / with_candidates, 1);
        bool protected_any{false};
        for (DisadvantagedNetwork& n : networks) {
            if (n.count == 0) continue;
            const size_t before = candidates.size();
            const Network net = n.id;
            const bool is_local = n.is_local;
            ProtectLastCandidates(
                candidates,
                [net, is_local](const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) {
                    if (is_local && a.m_is_local != b.m_is_local) return b.m_is_local;
                    if ((a.m_network == net) != (b.m_network == net)) return b.m_network == net;
                    return a.m_connected > b.m_connected;
                },
                per_network, [&n](const NodeEvictionCandidate& c) { return n.Contains(c); });
            const size_t removed = before - candidates.size();
            if (removed == 0) continue;
            protected_count += removed;
            if (protected_count >= max_by_network) {
                done = true;
                break;
            }
            protected_any = true;
            n.count -= removed;
        }
        if (!protected_any) break;
    }
    Assume(protected_count == initial_count - candidates.size());

    // The longest-connected fill the rest of the protected half. The full sort also leaves the
    // remainder newest first, which the group choice relies on.
    std::sort(candidates.begin(), candidates.end(), ByConnectedDescending);
    const size_t by_age = std::min(total_protect - std::min(total_protect, protected_count), candidates.size());
    candidates.erase(candidates.end() - static_cast<std::ptrdiff_t>(by_age), candidates.end());
}

std::optional<NodeId> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates, bool force)
{
    std::erase_if(candidates, [](const NodeEvictionCandidate& c) {
        return c.m_noban || c.m_conn_type != ConnectionType::INBOUND;
    });
    if (candidates.empty()) return std::nullopt;

    // Drawn before any protection: a forced admission may displace a peer a rule below would
    // keep, but only once every candidate turned out protected.
    std::optional<NodeId> fallback;
    if (force) {
        FastRandomContext rng;
        fallback = candidates[rng.randrange(candidates.size())].id;
    }

    ProtectLastCandidates(candidates, ByNetGroup, 4);
    ProtectLastCandidates(candidates, ByMinPingDescending, 8);
    ProtectLastCandidates(candidates, ByLastTxTime, 4);
    ProtectLastCandidates(candidates, ByBlockRelayLastBlockTime, 8, [](const NodeEvictionCandidate& c) {
        return !c.m_relays_txs && c.m_has_wanted_services;
    });
    ProtectLastCandidates(candidates, ByLastBlockTime, 4);
    ProtectEvictionCandidatesByRatio(candidates);

    if (candidates.empty()) return fallback;

    if (std::any_of(candidates.begin(), candidates.end(), [](const NodeEvictionCandidate& c) { return c.m_prefer_evict; })) {
        std::erase_if(candidates, [](const NodeEvictionCandidate& c) { return !c.m_prefer_evict; });
    }

    // The candidates are sorted newest connection first, so each group's list starts with its
    // most recently connected member.
    std::map<uint64_t, std::vector<const NodeEvictionCandidate*>> groups;
    uint64_t best_group{0};
    size_t best_size{0};
    std::chrono::seconds best_time{0};
    for (const NodeEvictionCandidate& c : candidates) {
        std::vector<const NodeEvictionCandidate*>& group = groups[c.m_keyed_net_group];
        group.push_back(&c);
        const std::chrono::seconds newest = group.front()->m_connected;
        if (group.size() > best_size || (group.size() == best_size && newest > best_time)) {
            best_group = c.m_keyed_net_group;
            best_size = group.size();
            best_time = newest;
        }
    }
    return groups[best_group].front()->id;
}

bool CConnman::AttemptToEvictConnection(bool force)
{
    std::vector<NodeEvictionCandidate> candidates;
    {
        LOCK(m_nodes_mutex);
        candidates.reserve(m_nodes.size());
        for (const CNode* node : m_nodes) {
            if (node->m_disconnect) continue;
            candidates.push_back(NodeEvictionCandidate{
                .id = node->GetId(),
                .m_connected = node->m_connected,
                .m_min_ping_time = node->m_min_ping_time,
                .m_last_block_time = node->m_last_block_time,
                .m_last_tx_time = node->m_last_tx_time,
                .m_has_wanted_services = node->m_has_wanted_services,
                .m_relays_txs = node->m_relays_txs,
                .m_bloom_loaded = node->m_bloom_loaded,
                .m_keyed_net_group = node->m_keyed_net_group,
                .m_prefer_evict = node->m_prefer_evict,
                .m_is_local = node->m_addr.IsLocal(),
                .m_network = node->ConnectedNetwork(),
                .m_noban = NetPermissions::HasFlag(node->m_permission_flags, NetPermissionFlags::NO_BAN),
                .m_conn_type = node->m_conn_type,
            });
        }
    }
    const std::optional<NodeId> victim = SelectNodeToEvict(std::move(candidates), force);
    if (!victim) return false;

    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (node->GetId() != *victim) continue;
        LogDebug(VLLog::LogFlags::NET, "selected %s connection for eviction, %s", ConnectionTypeAsString(node->m_conn_type),
                 node->DisconnectMessage(g_log_ips));
        node->m_disconnect.exchange(true);
        return true;
    }
    return false;
}
