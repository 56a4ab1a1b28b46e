#ifndef HALMIRET_INIT_NET_SETTINGS_H
#define HALMIRET_INIT_NET_SETTINGS_H

// The start-up steps that turn the network options into the process-wide network settings,
// before the chain state is loaded: the syntax of host-and-port options, the networks outbound
// connections may use, listening and discovery, the address grouping, the announced user agent,
// the proxies per network, and the manually announced own addresses.
//
// Each step either sets values owned by the networking layers (g_reachable_networks,
// g_listen_enabled, g_discover_enabled, g_name_lookup, g_user_agent, the proxy table, the local
// address table, the node's NetGroupManager) or shows a start-up error (ShowInitError) and
// returns false; the start-up then stops, and what was already applied stays applied. They run
// on the start-up thread, in the order declared here, before any network thread exists.

#include <cstddef>

class ArgsManager;
namespace node {
struct NodeContext;
}

// MAX_SUBVERSION_LENGTH, the longest user agent the node announces, is the peer manager's.
#include <net_processing.h>

/** -port and -rpcport are ports from 1 to 65535; every value of the host-and-port options has a
 *  valid port or none (a local socket "unix:"/"ipc:" where the option takes one). */
[[nodiscard]] bool ValidateHostPortOptions(const ArgsManager& args);

/** -onlynet restricts the reachable networks to those it names; CJDNS stays reachable only with
 *  -cjdnsreachable. */
[[nodiscard]] bool InitReachableNetworks(const ArgsManager& args);

/** -listen and -discover. */
void InitListenAndDiscover(const ArgsManager& args);

/** Creates node.netgroupman, with the -asmap map (relative paths in the network's data
 *  directory) or grouping by prefix. Precondition: node.netgroupman is empty. */
[[nodiscard]] bool InitAddressGrouping(const ArgsManager& args, node::NodeContext& node);

/** Every -bind value has a valid port or none. */
[[nodiscard]] bool CheckBindOptions(const ArgsManager& args);

/** Builds g_user_agent from the client name and version with -uacomment, -uaspoof and -uaappend. */
[[nodiscard]] bool InitUserAgent(const ArgsManager& args);

/** Checks -dnsseed against the reachable networks, sets g_name_lookup from -dns, and sets the
 *  proxies from -proxy, -proxyrandomize and -onion (onion stays unreachable without a proxy). */
[[nodiscard]] bool InitNameLookupAndProxies(const ArgsManager& args);

/** Adds each -externalip as a manually announced own address. */
[[nodiscard]] bool InitExternalAddresses(const ArgsManager& args);

#endif
