#ifndef HALMIRET_NETGROUP_H
#define HALMIRET_NETGROUP_H

// Network groups: which addresses count as "the same operator" for the address book's bucketing,
// the outbound connection policy and inbound eviction.
//
// A group is a byte string whose first byte is a network class; two addresses share a group
// exactly when the strings are equal. Without an AS map the group is the class plus a fixed
// prefix of the address (/16 for IPv4, /32 or /36 for IPv6, 4 or 12 bits for the overlay
// networks). With an AS map, IPv4 and IPv6 addresses announced by an autonomous system are
// grouped by its number, so that one operator's IPv4 and IPv6 ranges fall together.
//
// One NetGroupManager is made at start-up and shared by the address book and the connection
// manager. The map never changes after construction: every member is const and thread-safe
// without a lock.

#include <netaddress.h>
#include <util/asmap.h>
#include <util/uint256.h>

#include <cstdint>
#include <vector>

class NetGroupManager
{
public:
    /** `asmap` is the decoded and sanity-checked map (DecodeAsmap), or empty for prefix groups. */
    explicit NetGroupManager(std::vector<bool> asmap) : m_asmap{std::move(asmap)}, m_lookup{m_asmap} {}

    NetGroupManager(const NetGroupManager&) = delete;
    NetGroupManager& operator=(const NetGroupManager&) = delete;

    bool UsesAsmap() const { return !m_asmap.empty(); }

    /** The AS number announcing an IPv4 or IPv6 address (also IPv4 embedded in IPv6); 0 when the
     *  map assigns none, when no map is loaded, or for any other network. */
    uint32_t GetMappedAS(const CNetAddr& address) const;

    /** The address's network group. */
    std::vector<unsigned char> GetGroup(const CNetAddr& address) const;

    /** Identifies the map: double SHA-256 of its bit count (CompactSize) and one byte per bit;
     *  all zero without a map. The address file stores it to notice a changed map. */
    uint256 GetAsmapChecksum() const;

    /** Logs how many of `clearnet_addrs` map to how many distinct AS numbers, and how many to none. */
    void ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const;

private:
    const std::vector<bool> m_asmap;
    /** The same map packed for GetMappedAS, which runs for every address the book touches. */
    const AsmapLookup m_lookup;
};

#endif // HALMIRET_NETGROUP_H
