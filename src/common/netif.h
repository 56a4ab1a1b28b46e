#ifndef HALMIRET_COMMON_NETIF_H
#define HALMIRET_COMMON_NETIF_H

// Two queries of the system's network configuration: the default gateway (for the port-mapping
// client) and the addresses of the interfaces that are up (for own-address discovery).

#include <netaddress.h>

#include <optional>
#include <vector>

#include <sys/socket.h>

/** The default gateway of NET_IPV4 or NET_IPV6; nothing for other networks, on failure, or
 *  when the gateway found is all zeros. */
std::optional<CNetAddr> QueryDefaultGateway(Network network);
/** Asks the kernel's routing table over netlink; the first route of the reply with a gateway of
 *  the family's size wins. */
std::optional<CNetAddr> QueryDefaultGatewayImpl(sa_family_t family);
/** IPv4 and IPv6 addresses of the interfaces that are up, loopback excepted, in system order;
 *  IPv6 scope ids are dropped. No routability or duplicate filtering. */
std::vector<CNetAddr> GetLocalAddresses();

#endif // HALMIRET_COMMON_NETIF_H
