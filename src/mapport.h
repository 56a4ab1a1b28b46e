#ifndef HALMIRET_MAPPORT_H
#define HALMIRET_MAPPORT_H

// The "mapport" thread: asks the router (PCP, falling back to NAT-PMP on IPv4) to forward the
// listening port, announces the external address as an own address, and renews the mapping.

#include <util/threadinterrupt.h>

#include <chrono>
#include <optional>

/** One pass: maps the port through the IPv4 gateway and through the IPv6 gateway for each
 *  routable local IPv6 address. The smallest granted lifetime, or nothing when no mapping was
 *  granted (or the lifetime was too short to be real). */
std::optional<std::chrono::seconds> ProcessPCP(CThreadInterrupt& interrupt);

/** Records the switches (-upnp, -natpmp) and starts or stops "mapport" to match. UPnP has no
 *  client here, so only NAT-PMP/PCP starts the thread. */
void DispatchMapPort(bool use_upnp, bool use_natpmp);
/** Disables every protocol and wakes the thread from its sleeps. */
void InterruptMapPort();
/** Joins the thread when it runs and clears its interrupt. */
void StopMapPort();

#endif // HALMIRET_MAPPORT_H
