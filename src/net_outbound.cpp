// Outbound connections: the "opencon" policy (which connection to open next and to whom), the
// operations the message processor steers it with, and opening one connection directly,
// through a SOCKS5 proxy or through I2P.

#include <net.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <kernel/chainparams.h>
#include <netbase.h>
#include <netgroup.h>
#include <util/logging.h>
#include <util/strencodings.h>
#include <util/streams.h>
#include <util/time.h>

#include <cmath>

namespace {
using namespace std::chrono_literals;

/** The networks automatic connections may be made to, in their order of testing. */
constexpr std::array<Network, 5> OUTBOUND_NETWORKS{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};

constexpr std::chrono::milliseconds PASS_INTERVAL{500};
constexpr std::chrono::seconds FEELER_INTERVAL{120};
constexpr std::chrono::seconds EXTRA_BLOCK_RELAY_INTERVAL{300};
constexpr std::chrono::seconds EXTRA_NETWORK_PEER_INTERVAL{300};
constexpr int64_t FIXED_SEED_DELAY_SECONDS{60};
constexpr int64_t SEED_NODE_INTERVAL_SECONDS{10};
constexpr int MAX_SELECTION_TRIES{100};
constexpr std::chrono::seconds RECENT_TRY_WINDOW{600};
constexpr int RECENT_TRY_RULE_TRIES{30};
constexpr int CURRENT_RULES_TRIES{30};
constexpr int AVOIDED_PORT_TRIES{50};

std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

/** mean × −ln(1 − u) with u from the top 53 bits of a random word, to the nearest microsecond. */
std::chrono::microseconds ExponentialDelay(FastRandomContext& rng, std::chrono::microseconds mean)
{
    const double u = static_cast<double>(rng.rand64() >> 11) * 0x1.0p-53;
    return std::chrono::microseconds{std::llround(static_cast<double>(mean.count()) * -std::log1p(-u))};
}

NodeSeconds NowSeconds() { return std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()); }

bool IsPrivacyNetwork(Network net) { return net == NET_ONION || net == NET_I2P || net == NET_CJDNS; }
} // namespace

bool SupportsEncryptedTransport(ServiceFlags services) { return (services & (NODE_P2P_V2 | NODE_P2P_V3)) != 0; }

bool IsOwnAddress(const CService& addr)
{
    LOCK(g_local_addresses_mutex);
    return g_local_addresses.count(addr) > 0;
}

std::vector<CAddress> ConvertSeeds(const std::vector<uint8_t>& data)
{
    FastRandomContext rng;
    std::vector<CAddress> out;
    DataStream s{Span<const uint8_t>{data}};
    const auto now = NowSeconds();
    while (!s.empty()) {
        CNetAddr addr;
        uint8_t port_bytes[2];
        try {
            UnserializeNetAddr(s, addr, NetAddrEncoding::V2);
            s.read(MakeWritableByteSpan(port_bytes));
        } catch (const std::ios_base::failure&) {
            break; // a truncated or malformed entry ends the list
        }
        const uint16_t port = static_cast<uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
        CAddress seed{CService{addr, port}, CConnman::SEED_SERVICES,
                      now - std::chrono::hours{24 * 7} - std::chrono::seconds{rng.randrange<int64_t>(604800)}};
        LogDebug(VLLog::LogFlags::NET, "Added hardcoded seed: %s\n", seed.ToStringAddrPort());
        out.push_back(seed);
    }
    return out;
}

ServiceFlags CConnman::GetLocalServices() const
{
    return static_cast<ServiceFlags>((m_local_services.load() & ~NODE_P2P_V2) | NODE_P2P_V3);
}

uint16_t CConnman::DefaultPortForNetwork(Network net) const
{
    return net == NET_I2P ? i2p::I2P_SAM31_PORT : m_params.GetDefaultPort();
}

uint16_t CConnman::DefaultPortForName(const std::string& dest) const
{
    CNetAddr addr;
    if (addr.SetSpecialName(dest)) return DefaultPortForNetwork(addr.GetNetwork());
    return m_params.GetDefaultPort();
}

CNode* CConnman::FindNodeByNetAddr(const CNetAddr& addr)
{
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (static_cast<const CNetAddr&>(node->m_addr) == addr) return node;
    }
    return nullptr;
}

CNode* CConnman::FindNodeByService(const CService& addr)
{
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (static_cast<const CService&>(node->m_addr) == addr) return node;
    }
    return nullptr;
}

bool CConnman::IsConnectedToAddress(const CAddress& addr)
{
    return FindNodeByNetAddr(addr) != nullptr || FindNodeByAddrName(addr.ToStringAddrPort()) != nullptr;
}

bool CConnman::PlainConnectionForbidden(const CAddress& addr, const std::string& dest) const
{
    if (!m_v2_only_clearnet) return false;
    return IsIPNetwork(addr.GetNetworkClass()) || (!addr.IsValid() && !dest.empty());
}

// ---- Steering and counting

void CConnman::SetTryNewOutboundPeer(bool flag)
{
    m_try_new_outbound_peer = flag;
    LogDebug(VLLog::LogFlags::NET, "setting try another outbound peer=%s\n", flag ? "true" : "false");
}

void CConnman::StartExtraBlockRelayPeers()
{
    LogDebug(VLLog::LogFlags::NET, "enabling extra block-relay-only peers\n");
    m_extra_block_relay_peers = true;
}

namespace {
int ExtraOfType(const std::vector<CNode*>& nodes, ConnectionType type, int target)
{
    int count{0};
    for (const CNode* node : nodes) {
        if (node->m_conn_type == type && node->m_handshake_complete && !node->m_disconnect &&
            !node->m_is_stale_outbound) {
            ++count;
        }
    }
    return std::max(count - target, 0);
}
} // namespace

int CConnman::GetExtraFullOutboundCount() const
{
    LOCK(m_nodes_mutex);
    return ExtraOfType(m_nodes, ConnectionType::OUTBOUND_FULL_RELAY, m_max_outbound_full_relay);
}

int CConnman::GetExtraBlockRelayCount() const
{
    LOCK(m_nodes_mutex);
    return ExtraOfType(m_nodes, ConnectionType::BLOCK_RELAY_ONLY, m_max_outbound_block_relay);
}

bool CConnman::HasMultipleOutboundOnNetwork(Network net) const
{
    LOCK(m_nodes_mutex);
    return m_outbound_per_network[net] > 1;
}

void CConnman::DumpAddresses()
{
    const auto start = std::chrono::steady_clock::now();
    // A failed write is logged; the next periodic dump tries again.
    if (!WritePeersFile(g_args, m_addrman)) return;
    LogDebug(VLLog::LogFlags::NET, "Flushed %d addresses to peers.dat  %dms\n", m_addrman.Size(),
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::unordered_set<Network> CConnman::GetReachableNetworksWithoutAddresses() const
{
    std::unordered_set<Network> out;
    for (const Network net : OUTBOUND_NETWORKS) {
        if (g_reachable_networks.Contains(net) && m_addrman.Size(net) == 0) out.insert(net);
    }
    return out;
}

bool CConnman::PickUnderservedNetwork(std::optional<Network>& network) const
{
    std::array<Network, OUTBOUND_NETWORKS.size()> nets = OUTBOUND_NETWORKS;
    FastRandomContext rng;
    std::shuffle(nets.begin(), nets.end(), rng);
    LOCK(m_nodes_mutex);
    for (const Network net : nets) {
        if (g_reachable_networks.Contains(net) && m_outbound_per_network[net] == 0 && m_addrman.Size(net) != 0) {
            network = net;
            return true;
        }
    }
    return false;
}

bool CConnman::MatchesAddedNode(const CAddress& addr) const
{
    LOCK(m_added_nodes_mutex);
    if (m_added_node_entries.size() >= MAX_ADDED_NODES_MATCHED) return false;
    const std::string addr_text = addr.ToStringAddr();
    const std::string addr_port_text = addr.ToStringAddrPort();
    for (const AddedNodeParams& entry : m_added_node_entries) {
        if (entry.m_host == addr_text || entry.m_host == addr_port_text) return true;
    }
    return false;
}

std::vector<CAddress> CConnman::BlockRelayOnlyPeerAddresses() const
{
    std::vector<CAddress> out;
    LOCK(m_nodes_mutex);
    for (const CNode* node : m_nodes) {
        if (node->m_conn_type == ConnectionType::BLOCK_RELAY_ONLY && !node->m_is_stale_outbound) {
            out.push_back(node->m_addr);
        }
    }
    return out;
}

// ---- The "opencon" thread

CConnman::OpenConnectionsState::OpenConnectionsState(std::vector<std::string> seed_nodes_in, bool use_dns_seeds_in,
                                                     bool add_fixed_seeds_in)
    : start_seconds{GetTimeSeconds()},
      use_dns_seeds{use_dns_seeds_in},
      add_fixed_seeds{add_fixed_seeds_in},
      seed_nodes_configured{!seed_nodes_in.empty()},
      seed_node_timer_seconds{start_seconds},
      seed_nodes{std::move(seed_nodes_in)},
      add_addr_fetch_seed{false}
{
    const auto now = NowMicros();
    next_feeler = now + ExponentialDelay(rng, FEELER_INTERVAL);
    next_extra_block_relay = now + ExponentialDelay(rng, EXTRA_BLOCK_RELAY_INTERVAL);
    next_extra_network_peer = now + ExponentialDelay(rng, EXTRA_NETWORK_PEER_INTERVAL);
}

void CConnman::ThreadOpenConnections(std::vector<std::string> connect, Span<const std::string> seed_nodes)
{
    if (!connect.empty()) {
        const bool use_v2 = SupportsEncryptedTransport(GetLocalServices());
        for (int64_t pass = 0;; ++pass) {
            for (const std::string& dest : connect) {
                OpenNetworkConnection(CAddress{}, /*count_failure=*/false, CSemaphoreGrant{}, dest.c_str(),
                                      ConnectionType::MANUAL, use_v2);
                for (int64_t i = 0; i < std::min<int64_t>(pass, 10); ++i) {
                    if (!m_interrupt_net.SleepFor(PASS_INTERVAL)) return;
                }
            }
            if (!m_interrupt_net.SleepFor(PASS_INTERVAL)) return;
        }
    }

    OpenConnectionsState state{std::vector<std::string>(seed_nodes.begin(), seed_nodes.end()),
                               g_args.GetBoolValue("-dnsseed", true), g_args.GetBoolValue("-fixedseeds", true)};
    if (!state.add_fixed_seeds) LogInfo("Fixed seeds are disabled\n");
    state.add_addr_fetch_seed = !state.seed_nodes.empty() && m_addrman.Size() == 0;
    while (!m_interrupt_net) {
        OpenConnectionsPassStart(state);
        if (!m_interrupt_net.SleepFor(PASS_INTERVAL)) return;
        CSemaphoreGrant grant{*m_outbound_semaphore};
        if (m_interrupt_net) return;
        OpenConnectionsPassBody(state, std::move(grant));
    }
}

bool CConnman::OpenConnectionsPassForTest(OpenConnectionsState& state)
{
    OpenConnectionsPassStart(state);
    if (!m_outbound_semaphore) return false;
    CSemaphoreGrant grant{*m_outbound_semaphore, /*try_only=*/true};
    if (!grant) return false;
    OpenConnectionsPassBody(state, std::move(grant));
    return true;
}

void CConnman::OpenConnectionsPassStart(OpenConnectionsState& state)
{
    if (state.add_addr_fetch_seed && !state.seed_nodes.empty()) {
        const std::string seed = state.seed_nodes.back();
        state.seed_nodes.pop_back();
        QueueAddrFetch(seed);
        if (m_addrman.Size() > 0) {
            LogInfo("Couldn't connect to peers from addrman after %d seconds. Adding seednode (%s) to addrfetch\n",
                    SEED_NODE_INTERVAL_SECONDS, seed);
        } else {
            LogInfo("Empty addrman, adding seednode (%s) to addrfetch\n", seed);
        }
    }
    OpenQueuedAddrFetch();
}

void CConnman::OpenConnectionsPassBody(OpenConnectionsState& state, CSemaphoreGrant&& grant)
{
    // Fixed seeds, at most once per thread: after a minute, or at once when nothing else can
    // supply peers.
    if (state.add_fixed_seeds) {
        const std::unordered_set<Network> empty_networks = GetReachableNetworksWithoutAddresses();
        if (!empty_networks.empty()) {
            bool add{false};
            if (GetTimeSeconds() - state.start_seconds > FIXED_SEED_DELAY_SECONDS) {
                LogInfo("Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one reachable "
                        "network\n");
                add = true;
            } else if (!state.use_dns_seeds && !state.seed_nodes_configured &&
                       WITH_LOCK(m_added_nodes_mutex, return m_added_node_entries.empty();)) {
                LogInfo("Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and "
                        "neither -addnode nor -seednode are provided\n");
                add = true;
            }
            if (add) {
                std::vector<CAddress> seeds = ConvertSeeds(m_params.FixedSeeds());
                std::erase_if(seeds, [&](const CAddress& a) { return empty_networks.count(a.GetNetwork()) == 0; });
                CNetAddr local;
                (void)local.SetInternal("fixedseeds"); // fails only for an empty name
                m_addrman.Add(seeds, local, 0s);
                LogInfo("Added %d fixed seeds from reachable networks.\n", seeds.size());
                state.add_fixed_seeds = false;
            }
        }
    }

    OutboundCandidateQuery query;
    int block_relay_count{0};
    int privacy_peers{0};
    {
        LOCK(m_nodes_mutex);
        for (const CNode* node : m_nodes) {
            if (!node->m_is_stale_outbound) {
                if (node->m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY) ++query.full_relay_count;
                if (node->m_conn_type == ConnectionType::BLOCK_RELAY_ONLY) ++block_relay_count;
            }
            switch (node->m_conn_type) {
            case ConnectionType::INBOUND:
            case ConnectionType::FEELER:
            case ConnectionType::ADDR_FETCH:
                break;
            case ConnectionType::OUTBOUND_FULL_RELAY:
            case ConnectionType::BLOCK_RELAY_ONLY:
            case ConnectionType::MANUAL:
                if (IsPrivacyNetwork(node->m_addr.GetNetwork())) {
                    ++privacy_peers;
                } else {
                    query.outbound_groups.insert(m_netgroupman.GetGroup(node->m_addr));
                }
                break;
            }
        }
    }

    // While fewer than two full-relay peers exist, one seed node every 10 s fetches addresses.
    const int64_t now_seconds = GetTimeSeconds();
    if (!state.seed_nodes.empty() && query.full_relay_count < 2 &&
        now_seconds - state.seed_node_timer_seconds > SEED_NODE_INTERVAL_SECONDS) {
        state.add_addr_fetch_seed = true;
        state.seed_node_timer_seconds = now_seconds;
    } else {
        state.add_addr_fetch_seed = false;
    }

    const auto now = NowMicros();
    if (!m_anchors.empty() && block_relay_count < m_max_outbound_block_relay) {
        query.conn_type = ConnectionType::BLOCK_RELAY_ONLY;
        query.anchor = true;
    } else if (query.full_relay_count < m_max_outbound_full_relay) {
        query.conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
    } else if (block_relay_count < m_max_outbound_block_relay) {
        query.conn_type = ConnectionType::BLOCK_RELAY_ONLY;
    } else if (m_try_new_outbound_peer) {
        query.conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
    } else if (now > state.next_extra_block_relay && m_extra_block_relay_peers) {
        query.conn_type = ConnectionType::BLOCK_RELAY_ONLY;
        state.next_extra_block_relay = now + ExponentialDelay(state.rng, EXTRA_BLOCK_RELAY_INTERVAL);
    } else if (now > state.next_feeler) {
        query.conn_type = ConnectionType::FEELER;
        state.next_feeler = now + ExponentialDelay(state.rng, FEELER_INTERVAL);
    } else if (m_max_outbound_full_relay == MAX_OUTBOUND_FULL_RELAY_CONNECTIONS &&
               query.full_relay_count == m_max_outbound_full_relay && now > state.next_extra_network_peer &&
               PickUnderservedNetwork(query.network)) {
        query.conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
        state.next_extra_network_peer = now + ExponentialDelay(state.rng, EXTRA_NETWORK_PEER_INTERVAL);
    } else {
        return; // the grant goes back with `grant`
    }

    m_addrman.ResolveCollisions();
    const std::optional<OutboundCandidate> target = SelectOutboundCandidate(query);
    if (!target) return;

    if (query.conn_type == ConnectionType::FEELER) {
        // Spread feelers so that their times say little about when the timer fired.
        const auto jitter = std::chrono::nanoseconds{state.rng.randrange<int64_t>(1'000'000'000)};
        if (!m_interrupt_net.SleepFor(jitter)) return;
        LogDebug(VLLog::LogFlags::NET, "Making feeler connection to %s\n", target->addr.ToStringAddrPort());
    }
    if (query.network) {
        LogDebug(VLLog::LogFlags::NET, "Making network specific connection to %s on %s.\n",
                 target->addr.ToStringAddrPort(), GetNetworkName(*query.network));
    }
    // Failures count against an address only once the node has enough diverse peers that the
    // failure is more likely the address's fault than its own connectivity's.
    const bool count_failures = privacy_peers + static_cast<int>(query.outbound_groups.size()) >=
                                std::min(m_max_automatic_connections - 1, 2);
    const bool use_v2 = SupportsEncryptedTransport(target->addr.m_services) && SupportsEncryptedTransport(GetLocalServices());
    OpenNetworkConnection(target->addr, count_failures, std::move(grant), nullptr, query.conn_type, use_v2);
}

std::optional<CConnman::OutboundCandidate> CConnman::SelectOutboundCandidate(const OutboundCandidateQuery& query)
{
    const bool feeler = query.conn_type == ConnectionType::FEELER;
    const auto now = NowSeconds();
    const std::unordered_set<Network> reachable = g_reachable_networks.All();
    int tries{0};
    while (!m_interrupt_net) {
        if (query.anchor && !m_anchors.empty()) {
            const CAddress anchor = m_anchors.back();
            m_anchors.pop_back();
            if (!anchor.IsValid() || IsOwnAddress(anchor) || !g_reachable_networks.Contains(anchor) ||
                !m_msgproc->HasDesiredServices(anchor.m_services) ||
                query.outbound_groups.count(m_netgroupman.GetGroup(anchor)) > 0) {
                continue;
            }
            LogDebug(VLLog::LogFlags::NET, "Trying to make an anchor connection to %s\n", anchor.ToStringAddrPort());
            return OutboundCandidate{anchor, 0};
        }

        if (++tries > MAX_SELECTION_TRIES) return std::nullopt;
        std::pair<CAddress, NodeSeconds> picked;
        if (feeler) {
            picked = m_addrman.SelectTriedCollision();
            if (!picked.first.IsValid()) {
                picked = m_addrman.Select(/*new_only=*/true, reachable);
            } else if (IsConnectedToAddress(picked.first)) {
                m_addrman.Good(picked.first, now);
                picked = m_addrman.Select(/*new_only=*/true, reachable);
            }
        } else if (query.network) {
            picked = m_addrman.Select(/*new_only=*/false, std::unordered_set<Network>{*query.network});
        } else {
            picked = m_addrman.Select(/*new_only=*/false, reachable);
        }
        const CAddress& addr = picked.first;

        if (!feeler && query.outbound_groups.count(m_netgroupman.GetGroup(addr)) > 0) continue;
        // An empty or exhausted book returns nothing usable: no point asking it again now.
        if (!addr.IsValid() || IsOwnAddress(addr)) return std::nullopt;
        if (!g_reachable_networks.Contains(addr)) continue;
        if (now - picked.second < RECENT_TRY_WINDOW && tries < RECENT_TRY_RULE_TRIES) continue;
        if (feeler) {
            if (!(addr.m_services & (NODE_NETWORK | NODE_NETWORK_LIMITED))) continue;
        } else if (!m_msgproc->HasDesiredServices(addr.m_services)) {
            continue;
        }
        // While the node has fewer than two full-relay peers, insist for a while on peers that
        // announce the current consensus rules.
        if (query.conn_type == ConnectionType::OUTBOUND_FULL_RELAY && query.full_relay_count < 2 &&
            !(addr.m_services & NODE_BLAKE2B) && tries < CURRENT_RULES_TRIES) {
            continue;
        }
        if (tries < AVOIDED_PORT_TRIES && (addr.IsIPv4() || addr.IsIPv6()) && IsAvoidedPort(addr.GetPort())) continue;
        if (MatchesAddedNode(addr)) {
            LogDebug(VLLog::LogFlags::NET,
                     "Not making automatic %s%s connection to %s peer selected for manual (addnode) connection%s\n",
                     query.network ? "network-specific " : "", ConnectionTypeAsString(query.conn_type),
                     GetNetworkName(addr.GetNetwork()), g_log_ips ? ": " + addr.ToStringAddrPort() : std::string{});
            continue;
        }
        return OutboundCandidate{addr, tries};
    }
    return std::nullopt;
}

// ---- Opening one connection

void CConnman::OpenNetworkConnection(const CAddress& addr, bool count_failure, CSemaphoreGrant&& grant,
                                     const char* dest, ConnectionType conn_type, bool use_encrypted_transport)
{
    Assert(conn_type != ConnectionType::INBOUND);
    if (m_interrupt_net || !m_network_active) return;
    if (!dest) {
        if (m_banman && (m_banman->IsDiscouraged(addr) || m_banman->IsBanned(addr))) return;
        if (IsOwnAddress(addr) || IsConnectedToAddress(addr)) return;
    } else if (FindNodeByAddrName(dest)) {
        return;
    }
    CNode* node = ConnectNode(addr, dest, count_failure, conn_type, use_encrypted_transport);
    if (!node) return;
    node->m_outbound_grant = std::move(grant);
    m_msgproc->RegisterNode(*node, m_local_services);
    AddToNodeList(node);
}

bool CConnman::AddConnection(const std::string& address, ConnectionType conn_type, bool use_encrypted_transport)
{
    std::optional<int> limit;
    switch (conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
        limit = m_max_outbound_full_relay;
        break;
    case ConnectionType::BLOCK_RELAY_ONLY:
        limit = m_max_outbound_block_relay;
        break;
    case ConnectionType::FEELER:
    case ConnectionType::ADDR_FETCH:
        break;
    }
    if (limit) {
        LOCK(m_nodes_mutex);
        const auto count = std::count_if(m_nodes.begin(), m_nodes.end(), [&](const CNode* node) {
            return node->m_conn_type == conn_type && !node->m_is_stale_outbound;
        });
        if (count >= *limit) return false;
    }
    if (!m_outbound_semaphore) return false;
    CSemaphoreGrant grant{*m_outbound_semaphore, /*try_only=*/true};
    if (!grant) return false;
    OpenNetworkConnection(CAddress{}, /*count_failure=*/false, std::move(grant), address.c_str(), conn_type,
                          use_encrypted_transport);
    return true;
}

CNode* CConnman::ConnectNode(CAddress addr, const char* dest, bool count_failure, ConnectionType conn_type,
                             bool use_encrypted_transport)
{
    Assert(conn_type != ConnectionType::INBOUND);
    const std::string dest_text = dest ? dest : "";
    if (!dest) {
        if (IsOwnAddress(addr)) return nullptr;
        if (FindNodeByService(addr)) {
            LogInfo("Failed to open new connection, already connected\n");
            return nullptr;
        }
    }
    LogDebug(VLLog::LogFlags::NET, "trying v3 connection %s lastseen=%.1fhrs\n",
             dest ? dest_text : addr.ToStringAddrPort(),
             dest ? 0.0 : static_cast<double>(GetTimeSeconds() - addr.m_time.time_since_epoch().count()) / 3600.0);

    const uint16_t default_port = dest ? DefaultPortForName(dest_text) : m_params.GetDefaultPort();
    std::vector<CAddress> targets;
    if (!dest) {
        targets.push_back(addr);
    } else {
        std::vector<CService> resolved =
            LookupServices(dest_text, default_port, g_name_lookup && !HasProxyForNames(), 256, g_name_resolver);
        if (resolved.empty()) {
            targets.push_back(addr);
        } else {
            FastRandomContext rng;
            std::shuffle(resolved.begin(), resolved.end(), rng);
            for (const CService& service : resolved) {
                const CAddress target{RelabelAsCJDNS(service), NODE_NONE};
                if (!target.IsValid()) {
                    LogDebug(VLLog::LogFlags::NET, "Resolver returned invalid address %s for %s\n",
                             target.ToStringAddrPort(), dest_text);
                    return nullptr;
                }
                // One of the names' addresses already connected means the name is.
                LOCK(m_nodes_mutex);
                if (FindNodeByService(target)) {
                    LogInfo("Not opening a connection to %s, already connected to %s\n", dest_text,
                            target.ToStringAddrPort());
                    return nullptr;
                }
                targets.push_back(target);
            }
        }
    }

    std::unique_ptr<Sock> sock;
    CService addr_bind;
    std::unique_ptr<i2p::sam::Session> transient_session;
    CAddress connected;
    for (const CAddress& target : targets) {
        if (!use_encrypted_transport && PlainConnectionForbidden(target, dest_text)) {
            LogDebug(VLLog::LogFlags::NET, "skipping v1 connection to %s (-v2onlyclearnet)\n", target.ToStringAddrPort());
            continue;
        }
        if (target.IsValid()) {
            Proxy proxy;
            const bool have_proxy = GetProxy(target.GetNetwork(), proxy);
            bool proxy_failed{false};
            if (target.GetNetwork() == NET_I2P && have_proxy) {
                i2p::Connection conn;
                bool ok;
                if (m_i2p_listen_session) {
                    ok = m_i2p_listen_session->Connect(target, conn, proxy_failed);
                } else {
                    {
                        LOCK(m_spare_i2p_sessions_mutex);
                        if (m_spare_i2p_sessions.empty()) {
                            transient_session = std::make_unique<i2p::sam::Session>(proxy, &m_interrupt_net);
                        } else {
                            transient_session = std::move(m_spare_i2p_sessions.front());
                            m_spare_i2p_sessions.pop_front();
                        }
                    }
                    ok = transient_session->Connect(target, conn, proxy_failed);
                    if (!ok) {
                        LOCK(m_spare_i2p_sessions_mutex);
                        if (m_spare_i2p_sessions.size() < MAX_SPARE_I2P_SESSIONS) {
                            m_spare_i2p_sessions.push_back(std::move(transient_session));
                        }
                    }
                }
                if (ok) {
                    sock = std::move(conn.sock);
                    addr_bind = CAddress{conn.me, NODE_NONE};
                }
            } else if (have_proxy) {
                LogDebug(VLLog::LogFlags::PROXY, "Using proxy: %s to connect to %s\n", proxy.ToString(),
                         target.ToStringAddrPort());
                sock = ConnectViaProxy(proxy, target.ToStringAddr(), target.GetPort(), proxy_failed);
            } else {
                sock = ConnectDirectly(target, conn_type == ConnectionType::MANUAL);
            }
            // A dead proxy says nothing about the address.
            if (!proxy_failed) m_addrman.Attempt(target, count_failure, NowSeconds());
        } else if (dest) {
            Proxy name_proxy;
            if (GetProxyForNames(name_proxy)) {
                std::string host;
                uint16_t port{default_port};
                // A malformed port keeps the default and the whole text, as for a name lookup.
                (void)SplitHostAndPort(dest_text, port, host);
                bool proxy_failed{false};
                sock = ConnectViaProxy(name_proxy, host, port, proxy_failed);
            }
        }
        if (sock) {
            connected = target;
            break;
        }
    }
    if (!sock) return nullptr;

    NetPermissionFlags permissions{NetPermissionFlags::NONE};
    ApplyWhitelistPermissions(permissions, std::optional<CNetAddr>{connected}, m_whitelist_outgoing);
    const NodeId id = NextNodeId();
    const uint64_t nonce = GetDeterministicRandomizer(RANDOMIZER_ID_LOCALNONCE).Write(static_cast<uint64_t>(id)).Finalize();
    if (!addr_bind.IsValid()) addr_bind = GetBindAddress(*sock);
    const uint64_t network_key = GetDeterministicRandomizer(RANDOMIZER_ID_NETWORKKEY)
                                     .Write(static_cast<uint64_t>(connected.GetNetworkClass()))
                                     .WriteBytes(addr_bind.GetAddrBytes())
                                     .Write(uint64_t{0})
                                     .Finalize();
    CNode* node = new CNode(id, std::shared_ptr<Sock>(std::move(sock)), connected, KeyedNetGroup(connected), nonce,
                            addr_bind, dest_text, conn_type, /*inbound_onion=*/false, network_key,
                            CNodeOptions{.permission_flags = permissions,
                                         .i2p_session = std::move(transient_session),
                                         .prefer_evict = false,
                                         .forced_inbound = false,
                                         .recv_flood_size = m_recv_flood_size,
                                         .use_encrypted_transport = use_encrypted_transport});
    node->AddRef();
    AddEventEntropy(static_cast<uint32_t>(id));
    return node;
}
