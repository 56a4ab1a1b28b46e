#ifndef HALMIRET_NETADDRESS_H
#define HALMIRET_NETADDRESS_H

// Network addresses of every kind the node reaches, with and without a port, and subnets.
//
// CNetAddr holds one address on IPv4, IPv6, Tor (onion services v3), I2P, CJDNS or the internal
// pseudo-network that stands for seed host names; CService adds a port; CSubNet is a prefix (or a
// single address) for bans and whitelists. All three are plain values with no shared state and
// take no lock; containers of them are guarded by their owners.
//
// Wire forms: an address is written in the legacy 16-byte form or the BIP 155 form, chosen by the
// stream's CNetAddr::SerParams (s.GetParams() must yield a CNetAddr::SerParams or a type derived
// from it). A BIP 155 reader never turns peer bytes into a crash: an oversized address or a wrong
// length for a known network throws std::ios_base::failure; an unknown network, a retired onion
// address or an IPv4/onion address disguised as IPv6 reads as the invalid address "::", which
// callers drop by testing IsValid.
//
// Failure: setters and parsers return false and leave the value as it was; constructors of
// subnets give an invalid subnet. Preconditions documented below (sizes, networks that are not
// stored) are fatal internal checks; no outside input reaches them.

#include <util/prevector.h>
#include <util/serialize.h>
#include <util/span.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

/** The networks of an address. Values 1 to 6 are stored in addresses; 0 is only a classification. */
enum Network : int32_t {
    NET_UNROUTABLE = 0,
    NET_IPV4,
    NET_IPV6,
    NET_ONION,
    NET_I2P,
    NET_CJDNS,
    NET_INTERNAL,
    NET_MAX,
};

/** Prefix of an IPv4 address inside the 16-byte legacy form. */
static constexpr std::array<uint8_t, 12> IPV4_MAPPED_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
/** Prefix of an internal address inside the 16-byte legacy form. */
static constexpr std::array<uint8_t, 6> INTERNAL_ADDR_PREFIX{0xFD, 0x6B, 0x88, 0xC0, 0x87, 0x24};
/** The former 16-byte onion form; such bytes read as the invalid address. */
static constexpr std::array<uint8_t, 6> RETIRED_ONION_PREFIX{0xFD, 0x87, 0xD8, 0x7E, 0xEB, 0x43};

static constexpr size_t ADDR_IPV4_SIZE = 4;
static constexpr size_t ADDR_IPV6_SIZE = 16;
static constexpr size_t ADDR_TORV3_SIZE = 32;
static constexpr size_t ADDR_I2P_SIZE = 32;
static constexpr size_t ADDR_CJDNS_SIZE = 16;
static constexpr size_t ADDR_INTERNAL_SIZE = 10;

/** The longest address a BIP 155 reader accepts. */
static constexpr size_t MAX_BIP155_ADDR_SIZE = 512;

/** Which serialized form a stream uses for addresses. */
enum class NetAddrEncoding : int {
    V1 = 0, //!< legacy 16 bytes
    V2 = 1, //!< BIP 155
};

/** How well a peer can reach one of our addresses (higher is better). */
namespace ReachLevel {
enum : int {
    UNREACHABLE = 0,
    DEFAULT = 1,
    TEREDO = 2,
    IPV6_TUNNELED = 3,
    IPV4 = 4,
    IPV6_NATIVE = 5,
    OVERLAY = 6,
};
} // namespace ReachLevel

class CService;
/** Declared with name resolution (netbase.h); a friend because it changes the network alone. */
CService RelabelAsCJDNS(const CService& service);

class CNetAddr
{
public:
    /** Network ids of the BIP 155 form. */
    enum BIP155Network : uint8_t {
        IPV4 = 1,
        IPV6 = 2,
        TORV2 = 3, //!< retired; skipped on reading
        TORV3 = 4,
        I2P = 5,
        CJDNS = 6,
    };

    /** The serialization parameter naming the form; other formats' parameters derive from it. */
    struct SerParams {
        NetAddrEncoding enc;
    };
    static constexpr SerParams V1{NetAddrEncoding::V1};
    static constexpr SerParams V2{NetAddrEncoding::V2};

    /** "::" with scope 0; not valid. */
    CNetAddr();
    explicit CNetAddr(const in_addr& ipv4);
    /** From 16 bytes through SetLegacyIPv6, then the given zone index. */
    CNetAddr(const in6_addr& ipv6, uint32_t scope = 0);

    /** Copies network and bytes (not the scope id). */
    void SetIP(const CNetAddr& other);
    /** Precondition: exactly 16 bytes. IPv4-mapped, internal and retired-onion prefixes are recognised. */
    void SetLegacyIPv6(Span<const uint8_t> ipv6);
    /** The internal address of a seed name: the first 10 bytes of its SHA-256. False for "". */
    [[nodiscard]] bool SetInternal(std::string_view name);
    /** An onion v3 or I2P name; false (and nothing changed) for anything else or a NUL inside. */
    [[nodiscard]] bool SetSpecialName(std::string_view name);

    /** For the BIP 155 reader: sets m_net for a supported id whose length matches, false for an
     *  unsupported id, throws std::ios_base::failure for a supported id with a wrong length. */
    [[nodiscard]] bool SetNetFromBIP155Id(uint8_t id, size_t address_size);

    bool IsIPv4() const { return m_net == NET_IPV4; }
    bool IsIPv6() const { return m_net == NET_IPV6; }
    bool IsOnion() const { return m_net == NET_ONION; }
    bool IsI2P() const { return m_net == NET_I2P; }
    bool IsCJDNS() const { return m_net == NET_CJDNS; }
    bool IsInternal() const { return m_net == NET_INTERNAL; }

    bool IsPrivateIPv4() const;       // 10/8, 192.168/16, 172.16/12 (RFC 1918)
    bool IsBenchmarkIPv4() const;     // 198.18/15 (RFC 2544)
    bool IsLinkLocalIPv4() const;     // 169.254/16 (RFC 3927)
    bool IsSharedIPv4() const;        // 100.64/10 (RFC 6598)
    bool IsDocumentationIPv4() const; // 192.0.2/24, 198.51.100/24, 203.0.113/24 (RFC 5737)
    bool IsDocumentationIPv6() const; // 2001:db8::/32 (RFC 3849)
    bool Is6to4() const;              // 2002::/16 (RFC 3964)
    bool IsNat64WellKnown() const;    // 64:ff9b::/96 (RFC 6052)
    bool IsTeredo() const;            // 2001::/32 (RFC 4380)
    bool IsLinkLocalIPv6() const;     // fe80::/64 (RFC 4862)
    bool IsUniqueLocalIPv6() const;   // fc00::/7 (RFC 4193)
    bool IsIPv4TranslatedIPv6() const; // ::ffff:0:0/96 (RFC 6145)
    bool IsOrchid() const;            // 2001:10::/28 (RFC 4843)
    bool IsOrchidV2() const;          // 2001:20::/28 (RFC 7343)
    bool IsTunnelBrokerIPv6() const;  // 2001:470::/32

    bool IsBindAny() const;
    bool IsLocal() const;
    bool IsValid() const;
    bool IsRoutable() const;
    bool HasLinkedIPv4() const;
    /** Whether the 16-byte legacy form can carry the address (IPv4, IPv6, internal). */
    bool IsAddrV1Compatible() const;

    /** The stored network for routable addresses, NET_INTERNAL, or NET_UNROUTABLE. */
    enum Network GetNetwork() const;
    /** GetNetwork, with NET_IPV4 for a routable address that embeds an IPv4 address. */
    enum Network GetNetworkClass() const;
    /** The embedded IPv4 address, first octet most significant. Precondition: HasLinkedIPv4. */
    uint32_t GetLinkedIPv4() const;
    /** A ReachLevel value: how well `partner` can reach this address. */
    int GetReachabilityFrom(const CNetAddr& partner) const;
    /** AF_INET, AF_INET6 (IPv6 and CJDNS) or AF_UNSPEC. */
    int GetSockAddrFamily() const;
    [[nodiscard]] bool GetInAddr(in_addr* out) const;
    [[nodiscard]] bool GetIn6Addr(in6_addr* out) const;
    /** The legacy 16 bytes when IsAddrV1Compatible, else the raw address bytes. */
    std::vector<unsigned char> GetAddrBytes() const;
    /** Precondition: a stored network other than internal. */
    BIP155Network GetBIP155Network() const;
    std::string ToStringAddr() const;

    /** The legacy form: IPv4-mapped, raw IPv6, internal prefix, or 16 zero bytes for the rest. */
    void SerializeV1Array(uint8_t (&arr)[ADDR_IPV6_SIZE]) const;

    uint32_t GetScopeId() const { return m_scope_id; }

    /** Network and bytes; the scope id takes no part. */
    friend bool operator==(const CNetAddr& a, const CNetAddr& b) { return a.m_net == b.m_net && a.m_addr == b.m_addr; }
    friend bool operator!=(const CNetAddr& a, const CNetAddr& b) { return !(a == b); }
    /** By network, then byte count, then bytes as unsigned; the scope id takes no part. */
    friend bool operator<(const CNetAddr& a, const CNetAddr& b)
    {
        if (a.m_net != b.m_net) return a.m_net < b.m_net;
        return a.m_addr < b.m_addr;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const SerParams& params = s.GetParams();
        if (params.enc == NetAddrEncoding::V2) {
            SerializeV2Stream(s);
        } else {
            SerializeV1Stream(s);
        }
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const SerParams& params = s.GetParams();
        if (params.enc == NetAddrEncoding::V2) {
            UnserializeV2Stream(s);
        } else {
            UnserializeV1Stream(s);
        }
    }

protected:
    using AddrBytes = prevector<ADDR_IPV6_SIZE, uint8_t>;
    // Parentheses, not braces: a brace list would be taken as the bytes themselves.
    AddrBytes m_addr = AddrBytes(ADDR_IPV6_SIZE);
    Network m_net{NET_IPV6};
    uint32_t m_scope_id{0};

    friend class CSubNet;
    // The relabelling of fc00::/8 as CJDNS changes the network alone.
    friend CService RelabelAsCJDNS(const CService& service);

private:
    [[nodiscard]] bool SetOnion(std::string_view name);
    [[nodiscard]] bool SetI2P(std::string_view name);
    /** After reading BIP 155 IPv6 bytes: unwrap internal addresses, refuse disguised ones. */
    void FinishV2IPv6();
    void MakeInvalid();

    template <typename Stream>
    void SerializeV1Stream(Stream& s) const
    {
        uint8_t arr[ADDR_IPV6_SIZE];
        SerializeV1Array(arr);
        s.write(std::as_bytes(std::span{arr}));
    }

    template <typename Stream>
    void SerializeV2Stream(Stream& s) const
    {
        if (IsInternal()) {
            // BIP 155 has no internal network: carry it as the IPv6 bytes of its legacy form.
            ::Serialize(s, static_cast<uint8_t>(BIP155Network::IPV6));
            WriteCompactSize(s, ADDR_IPV6_SIZE);
            SerializeV1Stream(s);
            return;
        }
        ::Serialize(s, static_cast<uint8_t>(GetBIP155Network()));
        WriteCompactSize(s, m_addr.size());
        s.write(std::as_bytes(std::span{m_addr.data(), m_addr.size()}));
    }

    template <typename Stream>
    void UnserializeV1Stream(Stream& s)
    {
        uint8_t arr[ADDR_IPV6_SIZE];
        s.read(std::as_writable_bytes(std::span{arr}));
        SetLegacyIPv6(arr);
    }

    template <typename Stream>
    void UnserializeV2Stream(Stream& s)
    {
        uint8_t id;
        ::Unserialize(s, id);
        const uint64_t size = ReadCompactSize(s);
        if (size > MAX_BIP155_ADDR_SIZE) ThrowAddressTooLong(size);
        m_scope_id = 0;
        if (SetNetFromBIP155Id(id, size)) {
            m_addr.resize(size);
            s.read(std::as_writable_bytes(std::span{m_addr.data(), m_addr.size()}));
            if (m_net == NET_IPV6) FinishV2IPv6();
            return;
        }
        // Unknown network: skip its bytes so the rest of the record still parses.
        if constexpr (requires { s.ignore(size_t{}); }) {
            s.ignore(size);
        } else {
            std::byte skip[MAX_BIP155_ADDR_SIZE];
            s.read(std::span{skip, static_cast<size_t>(size)});
        }
        MakeInvalid();
    }

    [[noreturn]] static void ThrowAddressTooLong(uint64_t size);
};

/** 16 bytes as IPv6 text with "::" for the longest zero run and "%scope" when scope is not 0. */
std::string IPv6ToString(Span<const uint8_t> a, uint32_t scope_id);
/** The 2 checksum bytes of an onion v3 name. */
std::array<uint8_t, 2> OnionChecksum(Span<const uint8_t> pubkey);
/** The onion v3 name of a 32-byte key: 56 base32 characters and ".onion". */
std::string OnionKeyToString(Span<const uint8_t> pubkey);

/** An address with a port. */
class CService : public CNetAddr
{
public:
    CService();
    CService(const CNetAddr& addr, uint16_t port);
    CService(const in_addr& ipv4, uint16_t port);
    CService(const in6_addr& ipv6, uint16_t port);
    /** Precondition: AF_INET. */
    explicit CService(const sockaddr_in& addr);
    /** Precondition: AF_INET6. */
    explicit CService(const sockaddr_in6& addr);

    /** AF_INET of exactly sizeof(sockaddr_in) or AF_INET6 of exactly sizeof(sockaddr_in6)
     *  replace the whole service; anything else gives false and changes nothing. */
    [[nodiscard]] bool SetSockAddr(const sockaddr* paddr, socklen_t addrlen);
    /** Fills `paddr` for IPv4, IPv6 and CJDNS when *addrlen is large enough (and sets *addrlen);
     *  false, with both untouched, otherwise. */
    [[nodiscard]] bool GetSockAddr(sockaddr* paddr, socklen_t* addrlen) const;

    uint16_t GetPort() const { return port; }
    /** GetAddrBytes followed by the port, high byte first. */
    std::vector<unsigned char> GetKey() const;
    /** "addr:port", or "[addr]:port" for IPv6 and CJDNS. */
    std::string ToStringAddrPort() const;

    friend bool operator==(const CService& a, const CService& b)
    {
        return static_cast<const CNetAddr&>(a) == static_cast<const CNetAddr&>(b) && a.port == b.port;
    }
    friend bool operator!=(const CService& a, const CService& b) { return !(a == b); }
    friend bool operator<(const CService& a, const CService& b)
    {
        const CNetAddr& x = a;
        const CNetAddr& y = b;
        if (x < y) return true;
        if (y < x) return false;
        return a.port < b.port;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        CNetAddr::Serialize(s);
        const uint8_t p[2]{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
        s.write(std::as_bytes(std::span{p}));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        CNetAddr::Unserialize(s);
        uint8_t p[2];
        s.read(std::as_writable_bytes(std::span{p}));
        port = static_cast<uint16_t>((p[0] << 8) | p[1]);
    }

protected:
    uint16_t port{0};
};

/** A prefix of IPv4 or IPv6 addresses, or exactly one onion, I2P or CJDNS address. */
class CSubNet
{
public:
    /** Invalid. */
    CSubNet();
    /** IPv4 with at most 32 bits or IPv6 with at most 128; otherwise invalid. */
    CSubNet(const CNetAddr& addr, uint8_t mask);
    /** The netmask must be of the same network (IPv4 or IPv6) and contiguous; otherwise invalid. */
    CSubNet(const CNetAddr& addr, const CNetAddr& mask);
    /** Exactly one address; invalid for internal addresses. */
    explicit CSubNet(const CNetAddr& addr);

    bool Match(const CNetAddr& addr) const;
    bool IsValid() const { return valid; }
    /** "network/prefix-length" for IPv4 and IPv6 (whatever the validity), the address alone otherwise. */
    std::string ToString() const;

    friend bool operator==(const CSubNet& a, const CSubNet& b)
    {
        return a.valid == b.valid && a.network == b.network && a.netmask == b.netmask;
    }
    friend bool operator!=(const CSubNet& a, const CSubNet& b) { return !(a == b); }
    friend bool operator<(const CSubNet& a, const CSubNet& b)
    {
        if (a.network < b.network) return true;
        if (b.network < a.network) return false;
        return a.netmask < b.netmask;
    }

private:
    CNetAddr network;
    std::array<uint8_t, 16> netmask{};
    bool valid{false};
};

#endif // HALMIRET_NETADDRESS_H
