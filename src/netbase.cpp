#include <netbase.h>

#include <util/check.h>
#include <util/logging.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <array>

#include <netdb.h>

ReachableNetworks g_reachable_networks;
NameResolverFn g_name_resolver{WrappedGetAddrInfo};
bool g_name_lookup{true};

// ---- Network names

std::string GetNetworkName(enum Network net)
{
    switch (net) {
    case NET_UNROUTABLE: return "not_publicly_routable";
    case NET_IPV4: return "ipv4";
    case NET_IPV6: return "ipv6";
    case NET_ONION: return "onion";
    case NET_I2P: return "i2p";
    case NET_CJDNS: return "cjdns";
    case NET_INTERNAL: return "internal";
    case NET_MAX: break;
    }
    Assert(!"GetNetworkName of a value that is no network");
    return {};
}

enum Network ParseNetwork(std::string_view name)
{
    const std::string net = AsciiToLower(name);
    if (net == "ipv4") return NET_IPV4;
    if (net == "ipv6") return NET_IPV6;
    if (net == "onion") return NET_ONION;
    if (net == "tor") {
        LogWarning("Net name 'tor' is deprecated and will be removed in the future. You should use 'onion' instead.\n");
        return NET_ONION;
    }
    if (net == "i2p") return NET_I2P;
    if (net == "cjdns") return NET_CJDNS;
    return NET_UNROUTABLE;
}

std::vector<std::string> ListNetworkNames(bool append_unroutable)
{
    std::vector<std::string> names;
    for (int n = NET_IPV4; n <= NET_CJDNS; ++n) names.push_back(GetNetworkName(static_cast<Network>(n)));
    if (append_unroutable) names.push_back(GetNetworkName(NET_UNROUTABLE));
    return names;
}

bool IsIPNetwork(enum Network net) { return net == NET_IPV4 || net == NET_IPV6; }

// ---- The reachable set

void ReachableNetworks::Add(Network net)
{
    LOCK(m_mutex);
    m_reachable.insert(net);
}

void ReachableNetworks::Remove(Network net)
{
    LOCK(m_mutex);
    m_reachable.erase(net);
}

void ReachableNetworks::RemoveAll()
{
    LOCK(m_mutex);
    m_reachable.clear();
}

void ReachableNetworks::Reset()
{
    LOCK(m_mutex);
    m_reachable.clear();
    for (int n = NET_UNROUTABLE; n < NET_MAX; ++n) m_reachable.insert(static_cast<Network>(n));
}

bool ReachableNetworks::Contains(Network net) const
{
    LOCK(m_mutex);
    return m_reachable.contains(net);
}

std::unordered_set<Network> ReachableNetworks::All() const
{
    LOCK(m_mutex);
    return m_reachable;
}

// ---- Resolution

std::vector<CNetAddr> WrappedGetAddrInfo(const std::string& name, bool allow_lookup)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;

    addrinfo* res = nullptr;
    int err = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    // A host without a configured address of some family refuses AI_ADDRCONFIG queries outright;
    // asking once more without it still finds the names the resolver knows.
    if (err != 0 && (hints.ai_flags & AI_ADDRCONFIG)) {
        hints.ai_flags &= ~AI_ADDRCONFIG;
        err = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    }
    if (err != 0) return {};

    std::vector<CNetAddr> out;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in));
            out.emplace_back(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
        } else if (ai->ai_family == AF_INET6) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in6));
            const auto* s6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            out.emplace_back(s6->sin6_addr, s6->sin6_scope_id);
        }
    }
    freeaddrinfo(res);
    return out;
}

void ResetNameResolver() { g_name_resolver = WrappedGetAddrInfo; }

namespace {
bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
} // namespace

std::vector<CNetAddr> ResolveHostAddresses(const std::string& name, unsigned int max_results, bool allow_lookup,
                                           NameResolverFn resolver)
{
    if (HasNul(name)) return {};
    {
        CNetAddr special;
        if (special.SetSpecialName(name)) return {special};
    }
    std::vector<CNetAddr> out;
    for (const CNetAddr& addr : resolver(name, allow_lookup)) {
        if (max_results > 0 && out.size() >= max_results) break;
        if (addr.IsInternal()) continue; // never let an answer pose as a seed name
        out.push_back(addr);
    }
    return out;
}

std::vector<CNetAddr> LookupHostAddresses(const std::string& name, unsigned int max_results, bool allow_lookup,
                                          NameResolverFn resolver)
{
    if (name.empty() || HasNul(name)) return {};
    std::string host = name;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return ResolveHostAddresses(host, max_results, allow_lookup, std::move(resolver));
}

std::optional<CNetAddr> LookupHostAddress(const std::string& name, bool allow_lookup, NameResolverFn resolver)
{
    const std::vector<CNetAddr> addrs = LookupHostAddresses(name, 1, allow_lookup, std::move(resolver));
    if (addrs.empty()) return std::nullopt;
    return addrs.front();
}

std::vector<CService> LookupServices(const std::string& name, uint16_t default_port, bool allow_lookup,
                                     unsigned int max_results, NameResolverFn resolver)
{
    if (name.empty() || HasNul(name)) return {};
    uint16_t port = default_port;
    std::string host;
    (void)SplitHostAndPort(name, port, host); // a malformed port keeps the default and the whole text
    std::vector<CService> out;
    for (const CNetAddr& addr : ResolveHostAddresses(host, max_results, allow_lookup, std::move(resolver))) {
        out.emplace_back(addr, port);
    }
    return out;
}

std::optional<CService> LookupService(const std::string& name, uint16_t default_port, bool allow_lookup,
                                      NameResolverFn resolver)
{
    const std::vector<CService> services = LookupServices(name, default_port, allow_lookup, 1, std::move(resolver));
    if (services.empty()) return std::nullopt;
    return services.front();
}

CService LookupNumericService(const std::string& name, uint16_t default_port, NameResolverFn resolver)
{
    if (HasNul(name)) return {};
    return LookupService(name, default_port, /*allow_lookup=*/false, std::move(resolver)).value_or(CService{});
}

CSubNet LookupSubNet(const std::string& subnet_text)
{
    if (HasNul(subnet_text)) return {};
    const size_t slash = subnet_text.rfind('/');
    const std::string addr_part = subnet_text.substr(0, slash);
    const std::optional<CNetAddr> found = LookupHostAddress(addr_part, /*allow_lookup=*/false, g_name_resolver);
    if (!found) return {};
    const CNetAddr addr = RelabelAsCJDNS(CService{*found, 0});
    if (slash == std::string::npos) return CSubNet{addr};

    const std::string mask_part = subnet_text.substr(slash + 1);
    uint8_t bits;
    if (ParseDecimalInteger(mask_part, &bits)) return CSubNet{addr, bits};
    if (const std::optional<CNetAddr> mask = LookupHostAddress(mask_part, /*allow_lookup=*/false, g_name_resolver)) {
        return CSubNet{addr, *mask};
    }
    return {};
}

CService RelabelAsCJDNS(const CService& service)
{
    CService copy{service};
    if (copy.m_net == NET_IPV6 && copy.m_addr[0] == 0xFC && g_reachable_networks.Contains(NET_CJDNS)) {
        copy.m_net = NET_CJDNS;
    }
    return copy;
}

bool IsAvoidedPort(uint16_t port)
{
    static constexpr std::array<uint16_t, 85> AVOIDED{
        1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43, 53, 69, 77, 79, 87, 95, 101, 102, 103,
        104, 109, 110, 111, 113, 115, 117, 119, 123, 135, 137, 139, 143, 161, 179, 389, 427, 465, 512, 513,
        514, 515, 526, 530, 531, 532, 540, 548, 554, 556, 563, 587, 601, 636, 989, 990, 993, 995, 1719, 1720,
        1723, 2049, 3306, 3389, 3659, 4045, 5060, 5061, 5432, 5900, 6000, 6566, 6665, 6666, 6667, 6668, 6669,
        6697, 10080, 27017,
    };
    static_assert(std::is_sorted(AVOIDED.begin(), AVOIDED.end()));
    return std::binary_search(AVOIDED.begin(), AVOIDED.end(), port);
}

bool IsUnixSocketName(std::string_view name)
{
    if (!name.starts_with(UNIX_SOCKET_PREFIX)) return false;
    return name.size() - UNIX_SOCKET_PREFIX.size() <= MAX_UNIX_PATH_LENGTH;
}
