#include <common/netif.h>

#include <netbase.h>
#include <util/logging.h>
#include <util/sock.h>

#include <cerrno>
#include <cstring>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

namespace {

constexpr size_t NL_HEADER_SIZE{16};
constexpr size_t RTMSG_SIZE{12};
constexpr size_t RTA_HEADER_SIZE{4};

uint32_t Read32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint16_t Read16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

} // namespace

std::optional<CNetAddr> QueryDefaultGatewayImpl(sa_family_t family)
{
    std::unique_ptr<Sock> sock = g_create_sock(AF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE);
    if (!sock) {
        LogPrintLevel_(VLLog::LogFlags::NET, VLLog::Level::ERROR, true, "socket(AF_NETLINK): %s\n",
                       SocketErrorString(errno));
        return std::nullopt;
    }

    const size_t addr_len = family == AF_INET ? 4 : 16;
    const size_t rta_len = RTA_HEADER_SIZE + addr_len;
    const size_t total = NL_HEADER_SIZE + RTMSG_SIZE + rta_len;
    uint8_t request[48]{};
    const uint32_t nlmsg_len = static_cast<uint32_t>(total);
    const uint16_t nlmsg_type = RTM_GETROUTE;
    const uint16_t nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    std::memcpy(request + 0, &nlmsg_len, 4);
    std::memcpy(request + 4, &nlmsg_type, 2);
    std::memcpy(request + 6, &nlmsg_flags, 2);
    request[16] = static_cast<uint8_t>(family);
    const uint16_t rta_len16 = static_cast<uint16_t>(rta_len);
    const uint16_t rta_type = RTA_DST;
    std::memcpy(request + 28, &rta_len16, 2);
    std::memcpy(request + 30, &rta_type, 2);

    if (sock->Send(request, total, 0) != static_cast<ssize_t>(total)) {
        LogPrintLevel_(VLLog::LogFlags::NET, VLLog::Level::ERROR, true, "send() to netlink socket: %s\n",
                       SocketErrorString(errno));
        return std::nullopt;
    }

    uint8_t reply[4096];
    ssize_t got;
    do {
        got = sock->Recv(reply, sizeof(reply), 0);
    } while (got < 0 && (errno == EINTR || errno == EAGAIN));
    if (got < 0) {
        LogPrintLevel_(VLLog::LogFlags::NET, VLLog::Level::ERROR, true, "recv() from netlink socket: %s\n",
                       SocketErrorString(errno));
        return std::nullopt;
    }

    size_t pos = 0;
    const size_t size = static_cast<size_t>(got);
    while (size - pos >= NL_HEADER_SIZE) {
        const size_t msg_len = Read32(reply + pos);
        if (msg_len < NL_HEADER_SIZE || msg_len > size - pos) break;
        const uint8_t* gateway{nullptr};
        size_t gateway_len{0};
        uint32_t ifindex{0};
        if (msg_len >= NL_HEADER_SIZE + RTMSG_SIZE) {
            size_t apos = pos + NL_HEADER_SIZE + RTMSG_SIZE;
            const size_t aend = pos + msg_len;
            while (aend - apos >= RTA_HEADER_SIZE) {
                const size_t len = Read16(reply + apos);
                const uint16_t type = Read16(reply + apos + 2);
                if (len < RTA_HEADER_SIZE || len > aend - apos) break;
                if (type == RTA_GATEWAY) {
                    gateway = reply + apos + RTA_HEADER_SIZE;
                    gateway_len = len;
                } else if (type == RTA_OIF && len == 8) {
                    ifindex = Read32(reply + apos + RTA_HEADER_SIZE);
                }
                const size_t step = Align4(len);
                if (step > aend - apos) break;
                apos += step;
            }
        }
        if (gateway && family == AF_INET && gateway_len == 8) {
            in_addr a;
            std::memcpy(&a, gateway, 4);
            return CNetAddr{a};
        }
        if (gateway && family == AF_INET6 && gateway_len == 20) {
            in6_addr a;
            std::memcpy(&a, gateway, 16);
            return CNetAddr{a, ifindex};
        }
        const size_t step = Align4(msg_len);
        if (step > size - pos) break;
        pos += step;
    }
    return std::nullopt;
}

std::optional<CNetAddr> QueryDefaultGateway(Network network)
{
    std::optional<CNetAddr> gateway;
    if (network == NET_IPV4) {
        gateway = QueryDefaultGatewayImpl(AF_INET);
    } else if (network == NET_IPV6) {
        gateway = QueryDefaultGatewayImpl(AF_INET6);
    }
    if (gateway && gateway->IsBindAny()) return std::nullopt;
    return gateway;
}

std::vector<CNetAddr> GetLocalAddresses()
{
    std::vector<CNetAddr> out;
    ifaddrs* list{nullptr};
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr) continue;
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            out.emplace_back(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            out.emplace_back(reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 0);
        }
    }
    freeifaddrs(list);
    return out;
}
