/*
 * Turns a network address into the byte string that stands for its group, and reports on the AS
 * map behind it. GetGroup asks GetMappedAS first and falls back to address prefixes when the
 * answer is 0. GetAsmapChecksum and ASMapHealthCheck leave grouping alone: one hashes the map's
 * bits, the other runs GetMappedAS over a list and logs the totals.
 */
#include <netgroup.h>

#include <crypto/hash.h>
#include <util/asmap.h>
#include <util/check.h>
#include <util/logging.h>

#include <algorithm>
#include <array>
#include <set>

uint32_t NetGroupManager::GetMappedAS(const CNetAddr& address) const
{
    const Network net_class = address.GetNetworkClass();
    if (m_asmap.empty() || (net_class != NET_IPV4 && net_class != NET_IPV6)) return 0;

    // The map is keyed by 128 address bits; an IPv4 address is looked up in its IPv4-mapped
    // IPv6 form.
    std::array<uint8_t, 16> input{};
    if (address.HasLinkedIPv4()) {
        std::copy(IPV4_MAPPED_PREFIX.begin(), IPV4_MAPPED_PREFIX.end(), input.begin());
        const uint32_t ipv4 = address.GetLinkedIPv4();
        // Highest byte first: the value 0x01020304 fills input[12] to input[15] with 1, 2, 3, 4.
        for (int i = 0; i < 4; ++i) input[12 + i] = static_cast<uint8_t>(ipv4 >> (24 - 8 * i));
    } else {
        Assert(address.IsIPv6());
        const std::vector<unsigned char> bytes = address.GetAddrBytes();
        Assert(bytes.size() == input.size());
        std::copy(bytes.begin(), bytes.end(), input.begin());
    }
    return m_lookup.Lookup(input);
}

std::vector<unsigned char> NetGroupManager::GetGroup(const CNetAddr& address) const
{
    // The number is written lowest byte first, so AS 64500 (0xFBF4) gives the class byte, then F4
    // FB 00 00.
    if (const uint32_t asn = GetMappedAS(address); asn != 0) {
        // The IPv6 class for both families, so that one AS's IPv4 and IPv6 ranges share a group.
        return {static_cast<unsigned char>(NET_IPV6), static_cast<unsigned char>(asn & 0xFF),
                static_cast<unsigned char>((asn >> 8) & 0xFF), static_cast<unsigned char>((asn >> 16) & 0xFF),
                static_cast<unsigned char>((asn >> 24) & 0xFF)};
    }

    std::vector<unsigned char> group{static_cast<unsigned char>(address.GetNetworkClass())};
    // The class byte alone is the group here, so local addresses of one class all fall together.
    if (address.IsLocal()) return group;

    const std::vector<unsigned char> bytes = address.GetAddrBytes();
    size_t start_byte{0};
    int prefix_bits{0};
    // Tested ahead of IsRoutable, so an internal address keeps its own bytes whatever that call
    // returns. The shared prefix is skipped and the rest is used whole.
    if (address.IsInternal()) {
        start_byte = INTERNAL_ADDR_PREFIX.size();
        prefix_bits = ADDR_INTERNAL_SIZE * 8;
    } else if (!address.IsRoutable()) {
        return group;
    } else if (address.HasLinkedIPv4()) {
        const uint32_t ipv4 = address.GetLinkedIPv4();
        group.push_back(static_cast<unsigned char>((ipv4 >> 24) & 0xFF));
        group.push_back(static_cast<unsigned char>((ipv4 >> 16) & 0xFF));
        return group;
    } else if (address.IsOnion() || address.IsI2P()) {
        prefix_bits = 4;
    } else if (address.IsCJDNS()) {
        // The first byte is the fixed fc prefix; the random part starts after it.
        prefix_bits = 12;
    } else {
        prefix_bits = address.IsTunnelBrokerIPv6() ? 36 : 32;
    }

    size_t at = start_byte;
    for (; prefix_bits >= 8; prefix_bits -= 8, ++at) {
        Assert(at < bytes.size());
        group.push_back(bytes[at]);
    }
    // The bits past the prefix are set to one so that they cannot split a group. With 4 bits left
    // the mask is 0x0F, and bytes 0xA3 and 0xA7 both become 0xAF.
    if (prefix_bits > 0) {
        Assert(at < bytes.size());
        group.push_back(bytes[at] | ((1 << (8 - prefix_bits)) - 1));
    }
    return group;
}

uint256 NetGroupManager::GetAsmapChecksum() const
{
    if (m_asmap.empty()) return uint256{};
    HashWriter hasher;
    // A change to this count, the bit order or the byte per bit would give the same map another
    // checksum.
    WriteCompactSize(hasher, m_asmap.size());
    for (const bool bit : m_asmap) hasher << static_cast<uint8_t>(bit);
    return hasher.GetHash();
}

void NetGroupManager::ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const
{
    std::set<uint32_t> distinct_asns;
    int unmapped{0};
    for (const CNetAddr& address : clearnet_addrs) {
        const uint32_t asn = GetMappedAS(address);
        // Without a map every address lands here.
        if (asn == 0) {
            ++unmapped;
        } else {
            distinct_asns.insert(asn);
        }
    }
    LogInfo("ASMap Health Check: %i clearnet peers are mapped to %i ASNs with %i peers being unmapped\n",
            clearnet_addrs.size(), distinct_asns.size(), unmapped);
}
