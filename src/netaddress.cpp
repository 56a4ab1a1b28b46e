/*
 * Converts peer addresses between their stored form (the network in m_net, the raw bytes in
 * m_addr), the two wire forms, socket structures and text, and classifies them. Setters keep m_net
 * and m_addr in step, because nearly every other method switches on m_net and then indexes m_addr
 * without checking its length. The range predicates feed IsValid and IsRoutable, which in turn
 * decide the network reported, the embedded IPv4 address and the reachability score. CService adds
 * a port for sockets, keys and text. CSubNet masks its network address when built, so Match has to
 * mask only the address it is given.
 */
#include <netaddress.h>

#include <crypto/sha256.h>
#include <crypto/sha3.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// The length is tested before memcmp, so bytes shorter than the prefix give false instead of being
// read past their end.
template <size_t N>
bool HasPrefix(const prevector<ADDR_IPV6_SIZE, uint8_t>& bytes, const std::array<uint8_t, N>& prefix)
{
    return bytes.size() >= N && std::memcmp(bytes.data(), prefix.data(), N) == 0;
}

template <size_t N>
bool HasPrefix(Span<const uint8_t> bytes, const std::array<uint8_t, N>& prefix)
{
    return bytes.size() >= N && std::memcmp(bytes.data(), prefix.data(), N) == 0;
}

// The exact byte count that m_addr must have for a stored network. The two values that no stored
// address uses give 0, so a size comparison against them fails for any non-empty address.
size_t AddressSize(Network net)
{
    switch (net) {
    case NET_IPV4: return ADDR_IPV4_SIZE;
    case NET_IPV6: return ADDR_IPV6_SIZE;
    case NET_ONION: return ADDR_TORV3_SIZE;
    case NET_I2P: return ADDR_I2P_SIZE;
    case NET_CJDNS: return ADDR_CJDNS_SIZE;
    case NET_INTERNAL: return ADDR_INTERNAL_SIZE;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    return 0;
}

void AppendDecimal(std::string& out, unsigned value)
{
    // Ten characters hold the largest 32-bit value, 4294967295, so to_chars cannot run out of
    // room. It writes no terminating zero, which is why the end is taken from res.ptr.
    char buf[10];
    const auto res = std::to_chars(buf, buf + sizeof(buf), value);
    out.append(buf, res.ptr);
}

constexpr std::string_view ONION_SUFFIX{".onion"};
constexpr std::string_view I2P_SUFFIX{".b32.i2p"};
constexpr size_t I2P_NAME_SIZE{60};
constexpr uint8_t ONION_VERSION{3};

} // namespace

CNetAddr::CNetAddr() = default;

CNetAddr::CNetAddr(const in_addr& ipv4)
{
    m_net = NET_IPV4;
    const auto* p = reinterpret_cast<const uint8_t*>(&ipv4);
    m_addr.assign(p, p + ADDR_IPV4_SIZE);
}

CNetAddr::CNetAddr(const in6_addr& ipv6, uint32_t scope)
{
    SetLegacyIPv6(Span<const uint8_t>{reinterpret_cast<const uint8_t*>(&ipv6), sizeof(ipv6)});
    m_scope_id = scope;
}

// Precondition: the other address has a real stored network and the byte count that belongs to it.
// The check keeps a mismatched pair from spreading to a second object.
void CNetAddr::SetIP(const CNetAddr& other)
{
    Assert(other.m_net > NET_UNROUTABLE && other.m_net < NET_MAX && other.m_addr.size() == AddressSize(other.m_net));
    m_net = other.m_net;
    m_addr = other.m_addr;
}

// Sorts a 16-byte address into the network its prefix stands for and stores only the bytes after
// that prefix. Unwrapping mapped IPv4 matters because the predicates and comparisons look at
// m_net: left as IPv6, the same host would count as two different addresses and slip past the IPv4
// range checks. SerializeV1Array is the reverse for the three networks this form can carry.
void CNetAddr::SetLegacyIPv6(Span<const uint8_t> ipv6)
{
    Assert(ipv6.size() == ADDR_IPV6_SIZE);
    if (HasPrefix(ipv6, IPV4_MAPPED_PREFIX)) {
        m_net = NET_IPV4;
        m_addr.assign(ipv6.begin() + IPV4_MAPPED_PREFIX.size(), ipv6.end());
    } else if (HasPrefix(ipv6, RETIRED_ONION_PREFIX)) {
        MakeInvalid();
    } else if (HasPrefix(ipv6, INTERNAL_ADDR_PREFIX)) {
        m_net = NET_INTERNAL;
        m_addr.assign(ipv6.begin() + INTERNAL_ADDR_PREFIX.size(), ipv6.end());
    } else {
        m_net = NET_IPV6;
        m_addr.assign(ipv6.begin(), ipv6.end());
    }
}

// The unusable address is the all-zero IPv6 one, which IsValid rejects. It keeps a real network
// and a full-length m_addr, so code that indexes the bytes still works on it.
void CNetAddr::MakeInvalid()
{
    m_net = NET_IPV6;
    m_addr.assign(ADDR_IPV6_SIZE, 0);
}

// Derives the address from the first ADDR_INTERNAL_SIZE bytes of the name's SHA-256, so equal
// names give equal addresses and the name cannot be read back from them. An empty name is refused
// and leaves the object as it was.
bool CNetAddr::SetInternal(std::string_view name)
{
    if (name.empty()) return false;
    unsigned char hash[SHA256Hasher::OUTPUT_SIZE];
    SHA256Hasher{}.Write(reinterpret_cast<const unsigned char*>(name.data()), name.size()).Finalize(hash);
    m_net = NET_INTERNAL;
    m_addr.assign(hash, hash + ADDR_INTERNAL_SIZE);
    return true;
}

bool CNetAddr::SetSpecialName(std::string_view name)
{
    // A string_view may contain zero bytes, which code working on C strings would take for the end
    // of the name; such a name is refused before either parser sees it.
    if (name.find('\0') != std::string_view::npos) return false;
    if (SetOnion(name)) return true;
    return SetI2P(name);
}

// The two checksum bytes of a version 3 onion name: the start of SHA3-256 over the prefix text,
// the key and the version byte. The order of the three writes is part of the format; changing it
// would make names that other software rejects.
std::array<uint8_t, 2> OnionChecksum(Span<const uint8_t> pubkey)
{
    static constexpr std::string_view PREFIX{".onion checksum"};
    unsigned char digest[SHA3_256::OUTPUT_SIZE];
    SHA3_256 hasher;
    hasher.Write(MakeUCharSpan(PREFIX));
    hasher.Write(pubkey);
    hasher.Write(std::span<const unsigned char>{&ONION_VERSION, 1});
    hasher.Finalize(digest);
    return {digest[0], digest[1]};
}

std::string OnionKeyToString(Span<const uint8_t> pubkey)
{
    // Layout before encoding: 32 key bytes, 2 checksum bytes, 1 version byte. These 35 bytes are
    // 280 bits, exactly 56 base32 characters, so leaving out the padding loses nothing.
    uint8_t data[ADDR_TORV3_SIZE + 3];
    Assert(pubkey.size() == ADDR_TORV3_SIZE);
    std::copy(pubkey.begin(), pubkey.end(), data);
    const auto checksum = OnionChecksum(pubkey);
    data[ADDR_TORV3_SIZE] = checksum[0];
    data[ADDR_TORV3_SIZE + 1] = checksum[1];
    data[ADDR_TORV3_SIZE + 2] = ONION_VERSION;
    std::string out = Base32Encode(Span<const unsigned char>{data, sizeof(data)}, /*pad=*/false);
    out += ONION_SUFFIX;
    return out;
}

// Undoes OnionKeyToString and stores the key alone, since checksum and version can be computed
// again. Members are written only after length, version and checksum have all passed, so a failed
// parse leaves the address unchanged.
bool CNetAddr::SetOnion(std::string_view name)
{
    // The <= also refuses a bare ".onion" with nothing in front of it.
    if (name.size() <= ONION_SUFFIX.size() || !name.ends_with(ONION_SUFFIX)) return false;
    name.remove_suffix(ONION_SUFFIX.size());
    const auto decoded = Base32Decode(name);
    if (!decoded || decoded->size() != ADDR_TORV3_SIZE + 3) return false;
    const Span<const uint8_t> key{decoded->data(), ADDR_TORV3_SIZE};
    if ((*decoded)[ADDR_TORV3_SIZE + 2] != ONION_VERSION) return false;
    const auto checksum = OnionChecksum(key);
    if ((*decoded)[ADDR_TORV3_SIZE] != checksum[0] || (*decoded)[ADDR_TORV3_SIZE + 1] != checksum[1]) return false;
    m_net = NET_ONION;
    m_addr.assign(key.begin(), key.end());
    return true;
}

// Takes exactly 60 characters: 52 of base32 for the 32-byte hash, then the 8-character suffix,
// which is compared in lower case. As in SetOnion, nothing is stored until every check has passed.
bool CNetAddr::SetI2P(std::string_view name)
{
    if (name.size() != I2P_NAME_SIZE) return false;
    const std::string_view body = name.substr(0, I2P_NAME_SIZE - I2P_SUFFIX.size());
    if (AsciiToLower(name.substr(body.size())) != I2P_SUFFIX) return false;
    // 52 characters carry 260 bits; the padding makes the length a multiple of 8 for the decoder.
    std::string padded{body};
    padded += "====";
    const auto decoded = Base32Decode(padded);
    if (!decoded || decoded->size() != ADDR_I2P_SIZE) return false;
    m_net = NET_I2P;
    m_addr.assign(decoded->begin(), decoded->end());
    return true;
}

// Maps a BIP 155 network id to m_net; the address bytes are left to the caller. Two kinds of bad
// input are kept apart: an unknown id returns false with m_net untouched, so the caller can pass
// over that entry, while a known id with the wrong length is reported as a stream failure.
bool CNetAddr::SetNetFromBIP155Id(uint8_t id, size_t address_size)
{
    const char* name;
    Network net;
    size_t expected;
    switch (id) {
    case BIP155Network::IPV4: name = "IPv4"; net = NET_IPV4; expected = ADDR_IPV4_SIZE; break;
    case BIP155Network::IPV6: name = "IPv6"; net = NET_IPV6; expected = ADDR_IPV6_SIZE; break;
    case BIP155Network::TORV3: name = "TORv3"; net = NET_ONION; expected = ADDR_TORV3_SIZE; break;
    case BIP155Network::I2P: name = "I2P"; net = NET_I2P; expected = ADDR_I2P_SIZE; break;
    case BIP155Network::CJDNS: name = "CJDNS"; net = NET_CJDNS; expected = ADDR_CJDNS_SIZE; break;
    default: return false; // TORV2 and ids this node does not know
    }
    if (address_size != expected) {
        ThrowStreamFailure(tinyformat::format("BIP155 %s address with length %u (should be %u)", name, address_size, expected).c_str());
    }
    m_net = net;
    return true;
}

void CNetAddr::ThrowAddressTooLong(uint64_t size)
{
    ThrowStreamFailure(tinyformat::format("Address too long: %u > %u", size, MAX_BIP155_ADDR_SIZE).c_str());
}

// Runs once the 16 bytes of an address with the IPv6 id are in m_addr. An internal address travels
// under that id with its prefix, so the prefix is cut off here to restore the stored form.
void CNetAddr::FinishV2IPv6()
{
    if (HasPrefix(m_addr, INTERNAL_ADDR_PREFIX)) {
        m_net = NET_INTERNAL;
        m_addr.erase(m_addr.begin(), m_addr.begin() + INTERNAL_ADDR_PREFIX.size());
        return;
    }
    // IPv4 and onion addresses have ids of their own in this form; one hidden in IPv6 bytes
    // would bypass the per-network rules, so it is made unusable instead.
    if (HasPrefix(m_addr, IPV4_MAPPED_PREFIX) || HasPrefix(m_addr, RETIRED_ONION_PREFIX)) MakeInvalid();
}

bool CNetAddr::IsPrivateIPv4() const
{
    return IsIPv4() && (m_addr[0] == 10 || (m_addr[0] == 192 && m_addr[1] == 168) ||
                        (m_addr[0] == 172 && m_addr[1] >= 16 && m_addr[1] <= 31));
}

bool CNetAddr::IsBenchmarkIPv4() const { return IsIPv4() && m_addr[0] == 198 && (m_addr[1] == 18 || m_addr[1] == 19); }

bool CNetAddr::IsLinkLocalIPv4() const { return IsIPv4() && m_addr[0] == 169 && m_addr[1] == 254; }

bool CNetAddr::IsSharedIPv4() const { return IsIPv4() && m_addr[0] == 100 && m_addr[1] >= 64 && m_addr[1] <= 127; }

bool CNetAddr::IsDocumentationIPv4() const
{
    return IsIPv4() && ((m_addr[0] == 192 && m_addr[1] == 0 && m_addr[2] == 2) ||
                        (m_addr[0] == 198 && m_addr[1] == 51 && m_addr[2] == 100) ||
                        (m_addr[0] == 203 && m_addr[1] == 0 && m_addr[2] == 113));
}

bool CNetAddr::IsDocumentationIPv6() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 4>{0x20, 0x01, 0x0D, 0xB8});
}

bool CNetAddr::Is6to4() const { return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 2>{0x20, 0x02}); }

bool CNetAddr::IsNat64WellKnown() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 12>{0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0});
}

bool CNetAddr::IsTeredo() const { return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 4>{0x20, 0x01, 0x00, 0x00}); }

// Matches fe80::/64, so the bits between the tenth and the sixty-fourth have to be zero as well.
bool CNetAddr::IsLinkLocalIPv6() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 8>{0xFE, 0x80, 0, 0, 0, 0, 0, 0});
}

// fc00::/7: masking off the lowest bit accepts both 0xFC and 0xFD. An address stored as NET_CJDNS
// also starts with 0xFC but is not IPv6 here, so it stays routable.
bool CNetAddr::IsUniqueLocalIPv6() const { return IsIPv6() && (m_addr[0] & 0xFE) == 0xFC; }

bool CNetAddr::IsIPv4TranslatedIPv6() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0});
}

// 2001:10::/28. The prefix ends in the middle of the fourth byte, so its lower half is masked off
// instead of using HasPrefix; IsOrchidV2 does the same for 2001:20::/28.
bool CNetAddr::IsOrchid() const
{
    return IsIPv6() && m_addr[0] == 0x20 && m_addr[1] == 0x01 && m_addr[2] == 0x00 && (m_addr[3] & 0xF0) == 0x10;
}

bool CNetAddr::IsOrchidV2() const
{
    return IsIPv6() && m_addr[0] == 0x20 && m_addr[1] == 0x01 && m_addr[2] == 0x00 && (m_addr[3] & 0xF0) == 0x20;
}

bool CNetAddr::IsTunnelBrokerIPv6() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 4>{0x20, 0x01, 0x04, 0x70});
}

bool CNetAddr::IsBindAny() const
{
    if (!IsIPv4() && !IsIPv6()) return false;
    return std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; });
}

bool CNetAddr::IsLocal() const
{
    if (IsIPv4()) return m_addr[0] == 0 || m_addr[0] == 127;
    static constexpr std::array<uint8_t, 16> LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return IsIPv6() && HasPrefix(m_addr, LOOPBACK);
}

// Whether the address can name a peer at all; ranges that are merely private or local pass here
// and are dropped by IsRoutable. Internal addresses are never valid, so callers that care about
// them must test IsInternal separately.
bool CNetAddr::IsValid() const
{
    switch (m_net) {
    case NET_IPV6:
        if (std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; })) return false;
        return !IsDocumentationIPv6();
    case NET_CJDNS:
        return m_addr[0] == 0xFC;
    case NET_INTERNAL:
        return false;
    case NET_IPV4: {
        const bool any = m_addr[0] == 0 && m_addr[1] == 0 && m_addr[2] == 0 && m_addr[3] == 0;
        const bool broadcast = m_addr[0] == 0xFF && m_addr[1] == 0xFF && m_addr[2] == 0xFF && m_addr[3] == 0xFF;
        return !any && !broadcast;
    }
    default:
        return true;
    }
}

bool CNetAddr::IsRoutable() const
{
    return IsValid() && !(IsPrivateIPv4() || IsBenchmarkIPv4() || IsLinkLocalIPv4() || IsLinkLocalIPv6() ||
                          IsSharedIPv4() || IsDocumentationIPv4() || IsUniqueLocalIPv6() || IsOrchid() ||
                          IsOrchidV2() || IsLocal() || IsInternal());
}

// Covers plain IPv4 and the IPv6 forms that carry an IPv4 address. GetLinkedIPv4 may be called
// whenever this is true.
bool CNetAddr::HasLinkedIPv4() const
{
    return IsRoutable() && (IsIPv4() || IsIPv4TranslatedIPv6() || IsNat64WellKnown() || Is6to4() || IsTeredo());
}

uint32_t CNetAddr::GetLinkedIPv4() const
{
    const auto be32 = [this](size_t at) {
        // The bytes are widened to uint32_t first; as a plain int, a first byte of 128 or more
        // would be shifted into the sign bit.
        return (uint32_t{m_addr[at]} << 24) | (uint32_t{m_addr[at + 1]} << 16) | (uint32_t{m_addr[at + 2]} << 8) | m_addr[at + 3];
    };
    if (IsIPv4()) return be32(0);
    if (IsNat64WellKnown() || IsIPv4TranslatedIPv6()) return be32(12);
    if (Is6to4()) return be32(2);
    // Teredo stores the client's IPv4 address with every bit inverted, so f7f7:fbfb at the end
    // stands for 8.8.4.4.
    if (IsTeredo()) return ~be32(12);
    Assert(!"GetLinkedIPv4 of an address without an embedded IPv4 address");
    return 0;
}

Network CNetAddr::GetNetwork() const
{
    // Internal must be tested first: such an address is never routable, so the next line would
    // report it as NET_UNROUTABLE.
    if (IsInternal()) return NET_INTERNAL;
    if (!IsRoutable()) return NET_UNROUTABLE;
    return m_net;
}

// Unlike GetNetwork, counts an IPv6 address that embeds an IPv4 one as IPv4: 2002:808:404:: is
// NET_IPV6 there and NET_IPV4 here.
Network CNetAddr::GetNetworkClass() const
{
    if (IsInternal()) return NET_INTERNAL;
    if (!IsRoutable()) return NET_UNROUTABLE;
    if (HasLinkedIPv4()) return NET_IPV4;
    return m_net;
}

// Rates this address as a way for partner to reach us. The partner's network picks the row and
// ours the column: onion to onion gives OVERLAY, while our IPv4 address seen by an I2P partner
// gives DEFAULT.
int CNetAddr::GetReachabilityFrom(const CNetAddr& partner) const
{
    // Qualified names throughout: IPV4 alone would be the BIP 155 id of this class.
    namespace RL = ReachLevel;
    if (!IsRoutable() || IsInternal()) return RL::UNREACHABLE;

    // Columns of the table: our network, with Teredo as a network of its own.
    enum Column { C_IPV4, C_IPV6, C_ONION, C_I2P, C_CJDNS, C_TEREDO, C_NONE };
    // Rows: their network; the last row stands for unroutable and internal partners.
    enum Row { R_IPV4, R_IPV6, R_ONION, R_I2P, R_CJDNS, R_TEREDO, R_UNKNOWN };
    const auto column = [](const CNetAddr& a) {
        // Teredo has to be picked out before the switch, since GetNetwork reports it as NET_IPV6.
        if (a.IsTeredo()) return C_TEREDO;
        switch (a.GetNetwork()) {
        case NET_IPV4: return C_IPV4;
        case NET_IPV6: return C_IPV6;
        case NET_ONION: return C_ONION;
        case NET_I2P: return C_I2P;
        case NET_CJDNS: return C_CJDNS;
        default: return C_NONE;
        }
    };
    const Column ours = column(*this);
    const Column theirs_col = column(partner);
    // The cast works because Row and Column list the same six networks in the same order; a
    // network added to one must be added at the same place in the other and in TABLE.
    const Row theirs = theirs_col == C_NONE ? R_UNKNOWN : static_cast<Row>(theirs_col);
    const bool tunneled = Is6to4() || IsNat64WellKnown() || IsIPv4TranslatedIPv6();

    static constexpr int TABLE[7][6]{
        //         IPv4  IPv6           onion    I2P      CJDNS    Teredo
        /* IPv4 */ {RL::IPV4, RL::DEFAULT, RL::DEFAULT, RL::DEFAULT, RL::DEFAULT, RL::DEFAULT},
        /* IPv6 */ {RL::IPV4, RL::IPV6_NATIVE, RL::DEFAULT, RL::DEFAULT, RL::DEFAULT, RL::TEREDO},
        /* onion*/ {RL::IPV4, RL::DEFAULT, RL::OVERLAY, RL::DEFAULT, RL::DEFAULT, RL::DEFAULT},
        /* I2P  */ {RL::DEFAULT, RL::DEFAULT, RL::DEFAULT, RL::OVERLAY, RL::DEFAULT, RL::DEFAULT},
        /* CJDNS*/ {RL::DEFAULT, RL::DEFAULT, RL::DEFAULT, RL::DEFAULT, RL::OVERLAY, RL::DEFAULT},
        /* Tered*/ {RL::IPV4, RL::IPV6_TUNNELED, RL::DEFAULT, RL::DEFAULT, RL::DEFAULT, RL::TEREDO},
        /* other*/ {RL::IPV4, RL::IPV6_TUNNELED, RL::OVERLAY, RL::DEFAULT, RL::DEFAULT, RL::TEREDO},
    };
    if (ours == C_NONE) return RL::UNREACHABLE; // not reached: routable addresses have a network
    // The table has only one cell for IPv6 to IPv6, so the tunnelled forms of our address are told
    // apart here, before the lookup.
    if (theirs == R_IPV6 && ours == C_IPV6) return tunneled ? RL::IPV6_TUNNELED : RL::IPV6_NATIVE;
    return TABLE[theirs][ours];
}

// AF_UNSPEC marks the networks that have no socket address of their own. CJDNS addresses are
// ordinary IPv6 to the operating system.
int CNetAddr::GetSockAddrFamily() const
{
    switch (m_net) {
    case NET_IPV4: return AF_INET;
    case NET_IPV6:
    case NET_CJDNS: return AF_INET6;
    default: return AF_UNSPEC;
    }
}

bool CNetAddr::GetInAddr(in_addr* out) const
{
    if (!IsIPv4()) return false;
    std::memcpy(out, m_addr.data(), ADDR_IPV4_SIZE);
    return true;
}

bool CNetAddr::GetIn6Addr(in6_addr* out) const
{
    if (!IsIPv6() && !IsCJDNS()) return false;
    std::memcpy(out, m_addr.data(), ADDR_IPV6_SIZE);
    return true;
}

bool CNetAddr::IsAddrV1Compatible() const
{
    switch (m_net) {
    case NET_IPV4:
    case NET_IPV6:
    case NET_INTERNAL: return true;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS: return false;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(!"IsAddrV1Compatible of an address without a stored network");
    return false;
}

// Addresses that fit the old form come back as its 16 bytes, with the IPv4 or internal prefix in
// front; the other networks give their stored bytes. Without the prefix, an IPv4 address would
// yield 4 bytes here and 16 in the old wire form.
std::vector<unsigned char> CNetAddr::GetAddrBytes() const
{
    if (IsAddrV1Compatible()) {
        uint8_t arr[ADDR_IPV6_SIZE];
        SerializeV1Array(arr);
        return {arr, arr + ADDR_IPV6_SIZE};
    }
    return {m_addr.begin(), m_addr.end()};
}

// The reverse of SetNetFromBIP155Id. Internal addresses have no id in BIP 155, so callers must
// deal with them before asking.
CNetAddr::BIP155Network CNetAddr::GetBIP155Network() const
{
    switch (m_net) {
    case NET_IPV4: return BIP155Network::IPV4;
    case NET_IPV6: return BIP155Network::IPV6;
    case NET_ONION: return BIP155Network::TORV3;
    case NET_I2P: return BIP155Network::I2P;
    case NET_CJDNS: return BIP155Network::CJDNS;
    case NET_INTERNAL:
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(!"GetBIP155Network of an internal address or one without a stored network");
    return BIP155Network::IPV6;
}

void CNetAddr::SerializeV1Array(uint8_t (&arr)[ADDR_IPV6_SIZE]) const
{
    switch (m_net) {
    case NET_IPV4:
        std::memcpy(arr, IPV4_MAPPED_PREFIX.data(), IPV4_MAPPED_PREFIX.size());
        std::memcpy(arr + IPV4_MAPPED_PREFIX.size(), m_addr.data(), ADDR_IPV4_SIZE);
        return;
    case NET_IPV6:
        std::memcpy(arr, m_addr.data(), ADDR_IPV6_SIZE);
        return;
    case NET_INTERNAL:
        std::memcpy(arr, INTERNAL_ADDR_PREFIX.data(), INTERNAL_ADDR_PREFIX.size());
        std::memcpy(arr + INTERNAL_ADDR_PREFIX.size(), m_addr.data(), ADDR_INTERNAL_SIZE);
        return;
    // Onion, I2P and CJDNS addresses cannot be expressed in this form, so all zeros are written,
    // which a reader gets back as an invalid IPv6 address.
    default:
        std::memset(arr, 0, ADDR_IPV6_SIZE);
        return;
    }
}

// Writes the usual short form: lower case, no leading zeros, and the longest run of zero groups as
// "::". With two runs of equal length the first is shortened, so 2001:db8:0:0:1:0:0:1 becomes
// 2001:db8::1:0:0:1.
std::string IPv6ToString(Span<const uint8_t> a, uint32_t scope_id)
{
    Assert(a.size() == ADDR_IPV6_SIZE);
    uint16_t groups[8];
    for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);

    // The longest run of zero groups, the first one among equals.
    size_t best_start = 0, best_len = 0;
    for (size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison is what makes the earlier of two equal runs win.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }

    std::string out;
    out.reserve(41);
    static constexpr char HEX[] = "0123456789abcdef";
    for (size_t i = 0; i < 8; ++i) {
        // A single zero group is written as "0", not "::". Otherwise i moves to the last group of
        // the run, and the loop's own increment steps past it.
        if (best_len >= 2 && i == best_start) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        // Right after "::" no further colon may follow, or the text would contain three in a row.
        if (!out.empty() && out.back() != ':') out += ':';
        const uint16_t g = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (g >> shift) & 0xF;
            // Zero digits are dropped until the first other digit, but the last one is always
            // written: 0x0DB8 gives "db8" and 0 gives "0".
            if (digit != 0 || started || shift == 0) {
                out += HEX[digit];
                started = true;
            }
        }
    }
    if (scope_id != 0) {
        out += '%';
        AppendDecimal(out, scope_id);
    }
    return out;
}

std::string CNetAddr::ToStringAddr() const
{
    switch (m_net) {
    case NET_IPV4: {
        std::string out;
        out.reserve(15);
        for (size_t i = 0; i < ADDR_IPV4_SIZE; ++i) {
            if (i) out += '.';
            AppendDecimal(out, m_addr[i]);
        }
        return out;
    }
    case NET_IPV6: return IPv6ToString(Span<const uint8_t>{m_addr.data(), m_addr.size()}, m_scope_id);
    case NET_ONION: return OnionKeyToString(Span<const uint8_t>{m_addr.data(), m_addr.size()});
    case NET_I2P:
        // 32 bytes encode to 52 characters, which with the suffix makes the 60 that SetI2P
        // expects.
        return Base32Encode(Span<const unsigned char>{m_addr.data(), m_addr.size()}, /*pad=*/false) + std::string{I2P_SUFFIX};
    case NET_CJDNS: return IPv6ToString(Span<const uint8_t>{m_addr.data(), m_addr.size()}, 0);
    case NET_INTERNAL:
        return Base32Encode(Span<const unsigned char>{m_addr.data(), m_addr.size()}, /*pad=*/false) + ".internal";
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(!"ToStringAddr of an address without a stored network");
    return {};
}

// ---- CService

CService::CService() = default;

CService::CService(const CNetAddr& addr, uint16_t port_in) : CNetAddr{addr}, port{port_in} {}

CService::CService(const in_addr& ipv4, uint16_t port_in) : CNetAddr{ipv4}, port{port_in} {}

CService::CService(const in6_addr& ipv6, uint16_t port_in) : CNetAddr{ipv6}, port{port_in} {}

CService::CService(const sockaddr_in& addr) : CNetAddr{addr.sin_addr}, port{ntohs(addr.sin_port)}
{
    Assert(addr.sin_family == AF_INET);
}

CService::CService(const sockaddr_in6& addr) : CNetAddr{addr.sin6_addr, addr.sin6_scope_id}, port{ntohs(addr.sin6_port)}
{
    Assert(addr.sin6_family == AF_INET6);
}

// Accepts a socket address only if its length matches its family exactly; otherwise returns false
// and leaves this object unchanged.
bool CService::SetSockAddr(const sockaddr* paddr, socklen_t addrlen)
{
    if (paddr->sa_family == AF_INET && addrlen == sizeof(sockaddr_in)) {
        sockaddr_in sin;
        // Copied into a local of the real type, since the caller's pointer is only known to refer
        // to a generic sockaddr and need not be aligned for this one.
        std::memcpy(&sin, paddr, sizeof(sin));
        *this = CService{sin};
        return true;
    }
    if (paddr->sa_family == AF_INET6 && addrlen == sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, paddr, sizeof(sin6));
        *this = CService{sin6};
        return true;
    }
    return false;
}

// On entry addrlen holds the room at paddr, on success the size written. Room too small or a
// network without a socket form gives false with both left untouched.
bool CService::GetSockAddr(sockaddr* paddr, socklen_t* addrlen) const
{
    if (IsIPv4()) {
        if (*addrlen < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
        *addrlen = sizeof(sockaddr_in);
        sockaddr_in sin;
        // Clears padding and fields not set below, so no leftover stack bytes reach the caller.
        std::memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        if (!GetInAddr(&sin.sin_addr)) return false;
        sin.sin_port = htons(port);
        std::memcpy(paddr, &sin, sizeof(sin));
        return true;
    }
    if (IsIPv6() || IsCJDNS()) {
        if (*addrlen < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
        *addrlen = sizeof(sockaddr_in6);
        sockaddr_in6 sin6;
        std::memset(&sin6, 0, sizeof(sin6));
        sin6.sin6_family = AF_INET6;
        if (!GetIn6Addr(&sin6.sin6_addr)) return false;
        sin6.sin6_scope_id = m_scope_id;
        sin6.sin6_port = htons(port);
        std::memcpy(paddr, &sin6, sizeof(sin6));
        return true;
    }
    return false;
}

// The address bytes followed by the port, high byte first whatever the machine's byte order: port
// 8333 (0x208D) adds 0x20, 0x8D. An IPv4 or IPv6 service therefore gives 18 bytes.
std::vector<unsigned char> CService::GetKey() const
{
    std::vector<unsigned char> key = GetAddrBytes();
    key.push_back(static_cast<unsigned char>(port >> 8));
    key.push_back(static_cast<unsigned char>(port & 0xFF));
    return key;
}

std::string CService::ToStringAddrPort() const
{
    std::string out;
    // IPv6 text is itself full of colons, so the brackets are needed to show where the port
    // starts.
    if (IsIPv6() || IsCJDNS()) {
        out = "[";
        out += ToStringAddr();
        out += "]:";
    } else {
        out = ToStringAddr();
        out += ':';
    }
    AppendDecimal(out, port);
    return out;
}

// ---- CSubNet

CSubNet::CSubNet() = default;

CSubNet::CSubNet(const CNetAddr& addr, uint8_t mask) : CSubNet()
{
    const bool acceptable = (addr.IsIPv4() && mask <= ADDR_IPV4_SIZE * 8) || (addr.IsIPv6() && mask <= ADDR_IPV6_SIZE * 8);
    if (!acceptable) return;
    valid = true;
    network = addr;
    unsigned remaining = mask;
    for (size_t i = 0; i < network.m_addr.size(); ++i) {
        const unsigned n = std::min(remaining, 8u);
        // With n at 0 the shift gives 0xFF00, and the cast keeps only its low byte, 0.
        netmask[i] = static_cast<uint8_t>(0xFF << (8 - n));
        network.m_addr[i] &= netmask[i];
        remaining -= n;
    }
}

namespace {
/** The number of leading one bits of a netmask byte that is a valid boundary byte, or -1. */
int BoundaryBits(uint8_t b)
{
    switch (b) {
    case 0x00: return 0;
    case 0x80: return 1;
    case 0xC0: return 2;
    case 0xE0: return 3;
    case 0xF0: return 4;
    case 0xF8: return 5;
    case 0xFC: return 6;
    case 0xFE: return 7;
    case 0xFF: return 8;
    default: return -1;
    }
}
} // namespace

CSubNet::CSubNet(const CNetAddr& addr, const CNetAddr& mask) : CSubNet()
{
    if ((!addr.IsIPv4() && !addr.IsIPv6()) || addr.m_net != mask.m_net) return;
    bool boundary_seen = false;
    for (const uint8_t b : mask.m_addr) {
        if (!boundary_seen) {
            if (b == 0xFF) continue;
            if (BoundaryBits(b) < 0) return;
            boundary_seen = true;
        } else if (b != 0x00) {
            return;
        }
    }
    Assert(mask.m_addr.size() <= netmask.size());
    std::copy(mask.m_addr.begin(), mask.m_addr.end(), netmask.begin());
    network = addr;
    for (size_t i = 0; i < network.m_addr.size(); ++i) network.m_addr[i] &= netmask[i];
    valid = true;
}

// A subnet of one address. For IPv4 and IPv6 that is a full mask; the other accepted networks need
// none, because Match compares them as a whole. Internal addresses are not accepted.
CSubNet::CSubNet(const CNetAddr& addr) : CSubNet()
{
    switch (addr.m_net) {
    case NET_IPV4:
    case NET_IPV6:
        valid = true;
        std::fill_n(netmask.begin(), addr.m_addr.size(), 0xFF);
        break;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        valid = true;
        break;
    default:
        return;
    }
    network = addr;
}

bool CSubNet::Match(const CNetAddr& addr) const
{
    if (!valid || !addr.IsValid() || network.m_net != addr.m_net) return false;
    switch (network.m_net) {
    case NET_IPV4:
    case NET_IPV6: break;
    default: return addr == network;
    }
    Assert(network.m_addr.size() == addr.m_addr.size());
    for (size_t i = 0; i < addr.m_addr.size(); ++i) {
        // Only the incoming side is masked; this relies on the constructors having cleared the
        // host bits of network already.
        if ((addr.m_addr[i] & netmask[i]) != network.m_addr[i]) return false;
    }
    return true;
}

std::string CSubNet::ToString() const
{
    std::string out = network.ToStringAddr();
    if (network.IsIPv4() || network.IsIPv6()) {
        unsigned bits = 0;
        // Adds up the one bits until the first zero byte; the constructors allow no ones after it.
        // FF, FF, F0, 00 gives 8 + 8 + 4, so "/20", and an empty mask gives "/0".
        for (size_t i = 0; i < network.m_addr.size() && netmask[i] != 0x00; ++i) {
            const int n = BoundaryBits(netmask[i]);
            bits += n > 0 ? static_cast<unsigned>(n) : 0;
        }
        out += '/';
        AppendDecimal(out, bits);
    }
    return out;
}
