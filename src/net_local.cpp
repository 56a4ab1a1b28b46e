// The node's own addresses: where they come from, how confirmations raise their scores, and which
// one to announce to a given peer. Privacy-network addresses are never shown to peers of other
// networks, and privacy-network peers never see our other addresses.

#include <net.h>

#include <common/args.h>
#include <common/netif.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <node/ui_interface.h>
#include <util/logging.h>
#include <util/random.h>

#include <limits>

Mutex g_local_addresses_mutex;
std::map<CNetAddr, LocalAddressInfo> g_local_addresses;
std::atomic_bool g_listen_enabled{true};
std::atomic_bool g_discover_enabled{true};
std::string g_user_agent;

namespace {
constexpr int32_t MAX_SCORE{std::numeric_limits<int32_t>::max()};
} // namespace

bool AddLocal(const CService& service_in, int score)
{
    const CService service = RelabelAsCJDNS(service_in);
    if (!service.IsRoutable()) return false;
    if (!g_discover_enabled && score < LOCAL_ADDR_MANUAL) return false;
    // Our own onion service is advertised even while we make no outbound onion connections.
    if (!g_reachable_networks.Contains(service.GetNetwork()) && service.GetNetwork() != NET_ONION) return false;

    LogInfo("AddLocal(%s,%i)\n", service.ToStringAddrPort(), score);
    bool inserted{false};
    {
        LOCK(g_local_addresses_mutex);
        const auto [it, is_new] = g_local_addresses.try_emplace(CNetAddr{service});
        LocalAddressInfo& info = it->second;
        inserted = is_new;
        if (is_new) {
            info.m_score = score;
            info.m_port = service.GetPort();
        } else if (info.m_score <= score) {
            info.m_score = score >= MAX_SCORE ? MAX_SCORE : score + 1;
            info.m_port = service.GetPort();
        }
    }
    if (inserted) g_node_ui_signals.NotifyNetworkLocalChanged();
    return true;
}

bool AddLocal(const CNetAddr& addr, int score)
{
    return AddLocal(CService{addr, DetermineListenPort()}, score);
}

void RemoveLocal(const CService& service)
{
    {
        LOCK(g_local_addresses_mutex);
        LogInfo("RemoveLocal(%s)\n", service.ToStringAddrPort());
        g_local_addresses.erase(CNetAddr{service});
    }
    g_node_ui_signals.NotifyNetworkLocalChanged();
}

bool MarkLocalAddressSeen(const CService& service)
{
    LOCK(g_local_addresses_mutex);
    const auto it = g_local_addresses.find(CNetAddr{service});
    if (it == g_local_addresses.end()) return false;
    if (it->second.m_score < MAX_SCORE) ++it->second.m_score;
    return true;
}

std::map<CNetAddr, LocalAddressInfo> CopyLocalAddresses()
{
    LOCK(g_local_addresses_mutex);
    return g_local_addresses;
}

void Discover()
{
    if (!g_discover_enabled) return;
    for (const CNetAddr& addr : GetLocalAddresses()) {
        if (AddLocal(addr, LOCAL_ADDR_INTERFACE)) LogInfo("%s: %s\n", "Discover", addr.ToStringAddr());
    }
}

uint16_t DetermineListenPort()
{
    for (const std::string& bind : g_args.GetArgValues("-bind")) {
        const std::optional<CService> service = LookupService(bind, 0, false, g_name_resolver);
        if (service && service->GetPort() != 0) return service->GetPort();
    }
    for (const std::string& text : g_args.GetArgValues("-whitebind")) {
        WhitebindEntry entry;
        bilingual_str error;
        if (!ParseWhitebindOption(text, entry, error)) continue;
        if (NetPermissions::HasFlag(entry.m_flags, NetPermissionFlags::NO_BAN)) continue;
        return entry.m_service.GetPort();
    }
    return static_cast<uint16_t>(g_args.GetIntValue("-port", Params().GetDefaultPort()));
}

bool CNode::IsPrivacyNetworkPeer() const
{
    return m_inbound_onion || m_addr.IsOnion() || m_addr.IsI2P();
}

CService BestLocalAddressForPeer(const CNode& peer)
{
    CService best{CNetAddr{}, DetermineListenPort()};
    if (!g_listen_enabled) return best;
    const Network peer_net = peer.ConnectedNetwork();
    const bool privacy_peer = peer.IsPrivacyNetworkPeer();
    int best_reach{-1};
    int best_score{-1};
    LOCK(g_local_addresses_mutex);
    for (const auto& [addr, info] : g_local_addresses) {
        if (addr.GetNetwork() != peer_net && (addr.IsOnion() || addr.IsI2P() || privacy_peer)) continue;
        const int reach = addr.GetReachabilityFrom(peer.m_addr);
        if (reach > best_reach || (reach == best_reach && info.m_score > best_score)) {
            best = CService{addr, info.m_port};
            best_reach = reach;
            best_score = info.m_score;
        }
    }
    return best;
}

std::optional<CService> GetLocalAddrForPeer(const CNode& peer)
{
    CService addr = BestLocalAddressForPeer(peer);
    const CService reported = peer.GetReportedLocalAddr();
    const bool reported_usable = g_discover_enabled && peer.m_addr.IsRoutable() && reported.IsRoutable() &&
                                 g_reachable_networks.Contains(reported.GetNetwork());
    if (reported_usable) {
        bool use_reported{true};
        if (addr.IsRoutable()) {
            int32_t score{LOCAL_ADDR_NONE};
            {
                LOCK(g_local_addresses_mutex);
                const auto it = g_local_addresses.find(CNetAddr{addr});
                if (it != g_local_addresses.end()) score = it->second.m_score;
            }
            // A well-confirmed address is swapped for the peer's view less often.
            FastRandomContext rng;
            use_reported = rng.randbits(score > LOCAL_ADDR_MANUAL ? 3 : 1) == 0;
        }
        if (use_reported) {
            if (peer.IsInbound()) {
                addr = reported;
            } else {
                addr.SetIP(reported);
            }
        }
    }
    if (!addr.IsRoutable()) return std::nullopt;
    LogDebug(VLLog::LogFlags::NET, "Advertising address %s to peer=%d\n", addr.ToStringAddrPort(), peer.GetId());
    return addr;
}
