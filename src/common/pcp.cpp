#include <common/pcp.h>

#include <netbase.h>
#include <util/endian.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <netinet/in.h>
#include <sys/socket.h>

std::atomic_bool g_portmap_explicit{false};
bool g_pcp_last_refused{false};
bool g_natpmp_last_refused{false};

namespace {

#define LogNetWarning(...) LogPrintLevel_(VLLog::LogFlags::NET, VLLog::Level::WARNING, true, __VA_ARGS__)

const std::map<uint16_t, std::string> NATPMP_RESULT_TEXTS{
    {0, "SUCCESS"}, {1, "UNSUPP_VERSION"}, {2, "NOT_AUTHORIZED"}, {3, "NETWORK_FAILURE"}, {4, "NO_RESOURCES"}, {5, "UNSUPP_OPCODE"},
};

const std::map<uint8_t, std::string> PCP_RESULT_TEXTS{
    {0, "SUCCESS"},          {1, "UNSUPP_VERSION"},    {2, "NOT_AUTHORIZED"},   {3, "MALFORMED_REQUEST"},
    {4, "UNSUPP_OPCODE"},    {5, "UNSUPP_OPTION"},     {6, "MALFORMED_OPTION"}, {7, "NETWORK_FAILURE"},
    {8, "NO_RESOURCES"},     {9, "UNSUPP_PROTOCOL"},   {10, "USER_EX_QUOTA"},   {11, "CANNOT_PROVIDE_EXTERNAL"},
    {12, "ADDRESS_MISMATCH"}, {13, "EXCESSIVE_REMOTE_PEER"},
};

constexpr uint8_t NATPMP_VERSION{0};
constexpr uint8_t NATPMP_OP_GETADDR{0};
constexpr uint8_t NATPMP_OP_MAP_TCP{2};
constexpr uint8_t NATPMP_RESPONSE{0x80};
constexpr uint16_t NATPMP_NOT_AUTHORIZED{2};
constexpr uint16_t NATPMP_NO_RESOURCES{4};
constexpr uint8_t PCP_VERSION{2};
constexpr uint8_t PCP_OP_MAP{1};
constexpr uint8_t PCP_RESPONSE{0x80};
constexpr uint8_t PCP_PROTOCOL_TCP{6};
constexpr uint8_t PCP_NOT_AUTHORIZED{2};
constexpr uint8_t PCP_NO_RESOURCES{8};
constexpr size_t PCP_MAP_SIZE{60};
constexpr size_t MAX_RESPONSE_SIZE{1100};

/** The 16-byte form: IPv4 as a mapped address, IPv6 as is; other networks have none. */
bool EncodePCPAddress(const CNetAddr& addr, uint8_t* out)
{
    if (!addr.IsIPv4() && !addr.IsIPv6()) return false;
    // The 16-byte legacy form is exactly this: IPv4 already comes IPv4-mapped.
    const std::vector<unsigned char> bytes = addr.GetAddrBytes();
    if (bytes.size() != 16) return false;
    std::copy(bytes.begin(), bytes.end(), out);
    return true;
}

CNetAddr DecodePCPAddress(const uint8_t* in)
{
    if (std::equal(IPV4_MAPPED_PREFIX.begin(), IPV4_MAPPED_PREFIX.end(), in)) {
        in_addr a;
        std::memcpy(&a, in + 12, 4);
        return CNetAddr{a};
    }
    in6_addr a;
    std::memcpy(&a, in, 16);
    return CNetAddr{a, 0};
}

} // namespace

std::string MappingResult::ToString() const
{
    return tinyformat::format("%s:%s -> %s (for %ds)", version == 0 ? "natpmp" : "pcp", external.ToStringAddrPort(),
                              internal.ToStringAddrPort(), lifetime);
}

std::string NATPMPResultText(uint16_t code)
{
    const auto it = NATPMP_RESULT_TEXTS.find(code);
    return tinyformat::format("%s (code %d)", it == NATPMP_RESULT_TEXTS.end() ? "(unknown)" : it->second, code);
}

std::string PCPResultText(uint8_t code)
{
    const auto it = PCP_RESULT_TEXTS.find(code);
    return tinyformat::format("%s (code %d)", it == PCP_RESULT_TEXTS.end() ? "(unknown)" : it->second, code);
}

std::optional<std::vector<unsigned char>> PCPSendRecv(Sock& sock, const std::string& protocol,
                                                      Span<const uint8_t> request, int num_tries,
                                                      std::chrono::milliseconds timeout_per_try,
                                                      const std::function<bool(Span<const uint8_t>)>& check,
                                                      CThreadInterrupt& interrupt)
{
    for (int n = 0; n < num_tries; ++n) {
        if (sock.Send(request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
            LogDebug(VLLog::LogFlags::NET, "%s: Could not send request: %s\n", protocol, SocketErrorString(errno));
            return std::nullopt;
        }
        const auto deadline = MockableMonotonicClock::now() + timeout_per_try;
        while (MockableMonotonicClock::now() < deadline) {
            if (interrupt) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MockableMonotonicClock::now());
            Sock::Event occurred{0};
            if (!sock.Wait(std::max(left, std::chrono::milliseconds{0}), Sock::RECV, &occurred)) {
                LogNetWarning("%s: Could not wait on socket: %s\n", protocol, SocketErrorString(errno));
                return std::nullopt;
            }
            if (!occurred) {
                LogDebug(VLLog::LogFlags::NET, "%s: Timeout\n", protocol);
                break;
            }
            std::vector<unsigned char> response(MAX_RESPONSE_SIZE);
            const ssize_t got = sock.Recv(response.data(), response.size(), MSG_DONTWAIT);
            if (got < 0) {
                LogDebug(VLLog::LogFlags::NET, "%s: Could not receive response: %s\n", protocol, SocketErrorString(errno));
                return std::nullopt;
            }
            response.resize(static_cast<size_t>(got));
            LogDebug(VLLog::LogFlags::NET, "%s: Received response of %d bytes: %s\n", protocol, got, HexStr(response));
            if (check(response)) return response;
        }
        if (n + 1 < num_tries) LogDebug(VLLog::LogFlags::NET, "%s: Retrying (%d)\n", protocol, n + 1);
    }
    LogDebug(VLLog::LogFlags::NET, "%s: Giving up after %d tries\n", protocol, num_tries);
    return std::nullopt;
}

std::variant<MappingResult, MappingError> NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                                               CThreadInterrupt& interrupt, int num_tries,
                                                               std::chrono::milliseconds timeout_per_try)
{
    LogDebug(VLLog::LogFlags::NET, "natpmp: Requesting port mapping port %d from gateway %s\n", port, gateway.ToStringAddr());
    sockaddr_storage dest_storage{};
    socklen_t dest_len = sizeof(dest_storage);
    auto* dest = reinterpret_cast<sockaddr*>(&dest_storage);
    if (!CService{gateway, GATEWAY_UDP_PORT}.GetSockAddr(dest, &dest_len) || dest->sa_family != AF_INET) {
        return MappingError::NETWORK_ERROR;
    }
    std::unique_ptr<Sock> sock = g_create_sock(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!sock) {
        LogNetWarning("natpmp: Could not create UDP socket: %s\n", SocketErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }
    if (sock->Connect(dest, dest_len) != 0) {
        LogNetWarning("natpmp: Could not connect to gateway: %s\n", SocketErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }
    sockaddr_in internal{};
    socklen_t internal_len = sizeof(internal);
    if (sock->GetSockName(reinterpret_cast<sockaddr*>(&internal), &internal_len) != 0) {
        LogNetWarning("natpmp: Could not get sock name: %s\n", SocketErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }

    const uint8_t getaddr[2]{NATPMP_VERSION, NATPMP_OP_GETADDR};
    const auto addr_reply = PCPSendRecv(*sock, "natpmp", getaddr, num_tries, timeout_per_try,
                                        [](Span<const uint8_t> r) {
                                            if (r.size() < 12) {
                                                LogNetWarning("natpmp: Response too small\n");
                                                return false;
                                            }
                                            if (r[0] != NATPMP_VERSION || r[1] != (NATPMP_RESPONSE | NATPMP_OP_GETADDR)) {
                                                LogNetWarning("natpmp: Response to wrong command\n");
                                                return false;
                                            }
                                            return true;
                                        },
                                        interrupt);
    if (!addr_reply) return MappingError::NETWORK_ERROR;
    const uint16_t addr_result = ReadBE16(addr_reply->data() + 2);
    if (addr_result != 0) {
        LogNetWarning("natpmp: Getting external address failed with result %s\n", NATPMPResultText(addr_result));
        return MappingError::PROTOCOL_ERROR;
    }
    in_addr external;
    std::memcpy(&external, addr_reply->data() + 8, 4);

    uint8_t map[12]{NATPMP_VERSION, NATPMP_OP_MAP_TCP};
    WriteBE16(map + 4, port);
    WriteBE16(map + 6, port);
    WriteBE32(map + 8, lifetime);
    const auto map_reply = PCPSendRecv(*sock, "natpmp", map, num_tries, timeout_per_try,
                                       [port](Span<const uint8_t> r) {
                                           if (r.size() < 16) {
                                               LogNetWarning("natpmp: Response too small\n");
                                               return false;
                                           }
                                           if (r[0] != NATPMP_VERSION || r[1] != (NATPMP_RESPONSE | NATPMP_OP_MAP_TCP)) {
                                               LogNetWarning("natpmp: Response to wrong command\n");
                                               return false;
                                           }
                                           if (ReadBE16(r.data() + 8) != port) {
                                               LogNetWarning("natpmp: Response port doesn't match request\n");
                                               return false;
                                           }
                                           return true;
                                       },
                                       interrupt);
    if (!map_reply) return MappingError::NETWORK_ERROR;
    const uint16_t result = ReadBE16(map_reply->data() + 2);
    if (result == NATPMP_NOT_AUTHORIZED) {
        if (g_natpmp_last_refused && !g_portmap_explicit) {
            LogDebug(VLLog::LogFlags::NET, "natpmp: Port mapping failed with result %s\n", NATPMPResultText(result));
        } else {
            g_natpmp_last_refused = true;
            LogNetWarning("natpmp: Port mapping failed with result %s\n", NATPMPResultText(result));
        }
        return MappingError::PROTOCOL_ERROR;
    }
    g_natpmp_last_refused = false;
    if (result != 0) {
        LogNetWarning("natpmp: Port mapping failed with result %s\n", NATPMPResultText(result));
        return result == NATPMP_NO_RESOURCES ? MappingError::NO_RESOURCES : MappingError::PROTOCOL_ERROR;
    }
    return MappingResult{
        .version = 0,
        .internal = CService{CNetAddr{internal.sin_addr}, port},
        .external = CService{CNetAddr{external}, ReadBE16(map_reply->data() + 10)},
        .lifetime = ReadBE32(map_reply->data() + 12),
    };
}

std::variant<MappingResult, MappingError> PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway,
                                                            const CNetAddr& bind, uint16_t port, uint32_t lifetime,
                                                            CThreadInterrupt& interrupt, int num_tries,
                                                            std::chrono::milliseconds timeout_per_try)
{
    LogDebug(VLLog::LogFlags::NET, "pcp: Requesting port mapping for addr %s port %d from gateway %s\n",
             bind.ToStringAddr(), port, gateway.ToStringAddr());
    sockaddr_storage dest_storage{}, bind_storage{};
    socklen_t dest_len = sizeof(dest_storage), bind_len = sizeof(bind_storage);
    auto* dest = reinterpret_cast<sockaddr*>(&dest_storage);
    auto* bind_sa = reinterpret_cast<sockaddr*>(&bind_storage);
    if (!CService{gateway, GATEWAY_UDP_PORT}.GetSockAddr(dest, &dest_len) ||
        !CService{bind, 0}.GetSockAddr(bind_sa, &bind_len) || dest->sa_family != bind_sa->sa_family) {
        return MappingError::NETWORK_ERROR;
    }
    std::unique_ptr<Sock> sock = g_create_sock(dest->sa_family, SOCK_DGRAM, IPPROTO_UDP);
    if (!sock) {
        LogNetWarning("pcp: Could not create UDP socket: %s\n", SocketErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }
    if (sock->Bind(bind_sa, bind_len) != 0) {
        LogNetWarning("pcp: Could not bind to address: %s\n", SocketErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }
    if (sock->Connect(dest, dest_len) != 0) {
        LogNetWarning("pcp: Could not connect to gateway: %s\n", SocketErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }
    sockaddr_storage local_storage{};
    socklen_t local_len = sizeof(local_storage);
    if (sock->GetSockName(reinterpret_cast<sockaddr*>(&local_storage), &local_len) != 0) {
        LogNetWarning("pcp: Could not get sock name: %s\n", SocketErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }
    CService internal;
    if (!internal.SetSockAddr(reinterpret_cast<const sockaddr*>(&local_storage), local_len)) {
        return MappingError::NETWORK_ERROR;
    }
    LogDebug(VLLog::LogFlags::NET, "pcp: Internal address after connect: %s\n", internal.ToStringAddr());

    uint8_t request[PCP_MAP_SIZE]{};
    request[0] = PCP_VERSION;
    request[1] = PCP_OP_MAP;
    WriteBE32(request + 4, lifetime);
    if (!EncodePCPAddress(internal, request + 8)) return MappingError::NETWORK_ERROR;
    std::copy(nonce.begin(), nonce.end(), request + 24);
    request[36] = PCP_PROTOCOL_TCP;
    WriteBE16(request + 40, port);
    WriteBE16(request + 42, port);
    if (!EncodePCPAddress(bind, request + 44)) return MappingError::NETWORK_ERROR;

    bool unsupported_version{false};
    const auto reply = PCPSendRecv(*sock, "pcp", request, num_tries, timeout_per_try,
                                   [&](Span<const uint8_t> r) {
                                       // A NAT-PMP router answers a PCP request with its own
                                       // UNSUPP_VERSION reply.
                                       if (r.size() == 8 && r[0] == NATPMP_VERSION && r[3] == 1) {
                                           unsupported_version = true;
                                           return true;
                                       }
                                       if (r.size() < PCP_MAP_SIZE) {
                                           LogNetWarning("pcp: Response too small\n");
                                           return false;
                                       }
                                       if (r[0] != PCP_VERSION || r[1] != (PCP_RESPONSE | PCP_OP_MAP)) {
                                           LogNetWarning("pcp: Response to wrong command\n");
                                           return false;
                                       }
                                       if (!std::equal(nonce.begin(), nonce.end(), r.begin() + 24)) {
                                           LogNetWarning("pcp: Mapping nonce mismatch\n");
                                           return false;
                                       }
                                       if (r[36] != PCP_PROTOCOL_TCP || ReadBE16(r.data() + 40) != port) {
                                           LogNetWarning("pcp: Response protocol or port doesn't match request\n");
                                           return false;
                                       }
                                       return true;
                                   },
                                   interrupt);
    if (!reply) return MappingError::NETWORK_ERROR;
    if (unsupported_version) return MappingError::UNSUPPORTED_VERSION;

    const uint8_t result = (*reply)[3];
    if (result == PCP_NOT_AUTHORIZED) {
        if (!g_pcp_last_refused || g_portmap_explicit) {
            g_pcp_last_refused = true;
            LogNetWarning("pcp: Mapping failed with result %s\n", PCPResultText(result));
        } else {
            LogDebug(VLLog::LogFlags::NET, "pcp: Mapping failed with result %s\n", PCPResultText(result));
        }
        return MappingError::PROTOCOL_ERROR;
    }
    g_pcp_last_refused = false;
    if (result != 0) {
        LogNetWarning("pcp: Mapping failed with result %s\n", PCPResultText(result));
        return result == PCP_NO_RESOURCES ? MappingError::NO_RESOURCES : MappingError::PROTOCOL_ERROR;
    }
    return MappingResult{
        .version = PCP_VERSION,
        .internal = CService{internal, port},
        .external = CService{DecodePCPAddress(reply->data() + 44), ReadBE16(reply->data() + 42)},
        .lifetime = ReadBE32(reply->data() + 4),
    };
}
