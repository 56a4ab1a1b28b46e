#ifndef HALMIRET_NODE_INTERACTION_H
#define HALMIRET_NODE_INTERACTION_H

// The two passes over the parsed options that run before any component reads them.
//
// InitParameterInteraction gives options that only make sense together matching values. Almost
// every rule is soft: it writes a value only where the user gave the option none, in any form
// and from any source, and logs one line when it does. Later rules see what earlier ones wrote.
//
// AppInitParameterInteraction then checks the adjusted options and derives the process-wide
// settings below from them. A contradiction is shown as an initialisation error and ends it
// with false; a doubtful but workable value is shown as a warning and it goes on.
//
// Both run once, on the start-up thread, before the node's threads exist; the settings they
// write are read by threads started later, so thread creation orders the writes before the reads.

#include <blockfilter.h>
#include <protocol.h>

#include <atomic>
#include <cstdint>
#include <set>

class ArgsManager;

/** Whether the user asked for NAT-PMP port mapping (-natpmp, default off); read by port mapping. */
extern std::atomic<bool> g_mapport_natpmp_requested;

/** The filter types with an index, from -blockfilterindex. */
extern std::set<BlockFilterType> g_enabled_filter_types;
/** The services this node offers its peers. */
extern ServiceFlags g_local_services;
/** The open-file limit granted to the process. */
extern int g_available_fds;
/** -maxconnections, reduced to what the file limit allows. */
extern int g_max_connections;
/** The descriptors the HTTP server asks for on top of the node's own: its connections. */
inline constexpr int HTTP_DESCRIPTOR_SHARE{512};
/** Never fewer HTTP connections than this, even when the limit leaves less after the peers. */
inline constexpr int MIN_HTTP_CONNECTIONS{8};
/** The HTTP server's connection cap: what the file limit leaves after the reserve and the peers,
 *  at most its share; 0 until the options have been checked. */
extern int g_http_max_connections;
/** How long a connected peer may stay silent before it is considered for disconnection, in seconds. */
extern int64_t g_peer_connect_timeout;

/** Applies the soft interactions between options. Never fails. */
void InitParameterInteraction(ArgsManager& args);

/** Checks the options and derives the process-wide settings; false after showing an error. May
 *  throw the option store's parse error for a malformed -datacarriercost. */
[[nodiscard]] bool AppInitParameterInteraction(const ArgsManager& args);

#endif
