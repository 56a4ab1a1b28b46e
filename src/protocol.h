#ifndef HALMIRET_PROTOCOL_H
#define HALMIRET_PROTOCOL_H

// The vocabulary of the peer protocol: message types with their compact encoding and payload
// limits, service bits, inventory items and the message form of a peer address.
//
// Message types. A type is an ASCII text of at most 12 characters. At the start of an encrypted
// packet's contents it is encoded either as one byte, a short id 1 to 32, or as the byte 0x00
// followed by a 12-byte field: the characters (each 0x20 to 0x7F) padded with zero bytes.
// Short ids 29 to 32 are unassigned and stand for the empty type.
//
// Message form of a CAddress (no version word):
//   time      4 bytes, little-endian, seconds truncated to 32 bits
//   services  V1: 8 bytes little-endian; V2: CompactSize (any canonical 64-bit value)
//   address   V1: 16 bytes; V2: network id, CompactSize length, bytes (at most 512)
//   port      2 bytes, big-endian
// The file form (address files) puts a 4-byte little-endian version word first: 220000 for the
// legacy encoding, 220000 with bit 29 set for the BIP 155 one; the rest is the message form in
// the encoding the word names.
//
// All tables are built during static initialisation and are read-only afterwards, so any thread
// may read them without a lock. PayloadLimitForType reads the current block-weight limit, which
// is itself safe to read concurrently. Stream readers throw std::ios_base::failure for truncated
// or malformed input; nothing else here fails on outside input.

#include <netaddress.h>
#include <util/serialize.h>
#include <util/check.h>
#include <util/span.h>
#include <util/time.h>
#include <util/uint256.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/** Width of the long-form type field. */
static constexpr size_t MESSAGE_TYPE_WIDTH = 12;

/** The largest payload of any message that does not carry a block. */
static constexpr uint64_t MAX_PROTOCOL_MESSAGE_PAYLOAD = 4'000'000;

/** Every message type the node knows, in a fixed order (traffic counters are created in it). */
inline constexpr std::array<std::string_view, 35> KNOWN_MESSAGE_TYPES{
    "version",     "verack",      "addr",      "addrv2",       "sendaddrv2", "inv",          "getdata",
    "merkleblock", "getblocks",   "getheaders", "tx",          "headers",    "block",        "getaddr",
    "mempool",     "ping",        "pong",      "notfound",     "filterload", "filteradd",    "filterclear",
    "sendheaders", "feefilter",   "sendcmpct", "cmpctblock",   "getblocktxn", "blocktxn",    "getcfilters",
    "cfilter",     "getcfheaders", "cfheaders", "getcfcheckpt", "cfcheckpt", "wtxidrelay",   "sendtxrcncl",
};

/** The label of traffic of any other type. */
inline constexpr std::string_view OTHER_MESSAGE_TYPE{"*other*"};

/** The short-id table of the encrypted transport; index 0 stands for the long form. */
inline constexpr std::array<std::string_view, 33> SHORT_MESSAGE_IDS{
    "",           "addr",        "block",      "blocktxn",     "cmpctblock", "feefilter",   "filteradd",
    "filterclear", "filterload", "getblocks",  "getblocktxn",  "getdata",    "getheaders",  "headers",
    "inv",        "mempool",     "merkleblock", "notfound",    "ping",       "pong",        "sendcmpct",
    "tx",         "getcfilters", "cfilter",    "getcfheaders", "cfheaders",  "getcfcheckpt", "cfcheckpt",
    "addrv2",     "",            "",           "",             "",
};

/** Type text to short id, for ids 1 to 32 (first id wins, so the empty text maps to 29). Not for
 *  use by other static initialisers. */
extern const std::unordered_map<std::string_view, uint8_t> SHORT_MESSAGE_ID_MAP;

/**
 * Reads the type at the front of `contents` and advances the view past it (1 byte for a short id,
 * 13 for the long form). Returns no value for an empty view, an id above 32, a long form shorter
 * than 12 bytes, a character outside 0x20 to 0x7F or a non-zero byte after the first zero byte;
 * the view's position is then unspecified.
 */
std::optional<std::string> DecodeMessageType(Span<const uint8_t>& contents);

/** The encoding DecodeMessageType reads: 1 byte or 13. Precondition: at most 12 characters. */
std::vector<uint8_t> EncodeMessageType(std::string_view type);

/** Whether the type is "block", "cmpctblock" or "blocktxn" (case-sensitive). */
bool IsBlockMessageType(std::string_view type);

/** The largest payload accepted or sent for the type: the current maximum protocol message
 *  length for the block types, 4,000,000 otherwise. */
uint64_t PayloadLimitForType(std::string_view type);

/** Service bits a node advertises. */
enum ServiceFlags : uint64_t {
    NODE_NONE = 0,
    NODE_NETWORK = (1 << 0),
    NODE_BLOOM = (1 << 2),
    NODE_WITNESS = (1 << 3),
    NODE_COMPACT_FILTERS = (1 << 6),
    NODE_NETWORK_LIMITED = (1 << 10),
    NODE_P2P_V2 = (1 << 11),
    NODE_UTREEXO = (1 << 12),
    NODE_UTREEXO_ARCHIVE = (1 << 13),
    NODE_P2P_V3 = (1 << 14),
    NODE_UTREEXO_TMP = (1 << 24),
    NODE_REPLACE_BY_FEE = (1 << 26),
    NODE_REDUCED_DATA = (1 << 27),
    NODE_BLAKE2B = (1 << 28),
    NODE_MALICIOUS = (1 << 29),
};

/** The printed names of the set bits, lowest bit first; unnamed bits as "UNKNOWN[2^n]". */
std::vector<std::string> ServiceFlagsToStrings(uint64_t services);

/** Inventory types; the witness flag combines with any base type. */
enum InvType : uint32_t {
    INV_TX = 1,
    INV_BLOCK = 2,
    INV_FILTERED_BLOCK = 3,
    INV_CMPCT_BLOCK = 4,
    INV_WTX = 5,
    INV_WITNESS_FLAG = 1 << 30,
    INV_TYPE_MASK = 0x3FFFFFFF,
    INV_WITNESS_TX = INV_TX | INV_WITNESS_FLAG,
};

/** A transaction id tagged with its kind. */
struct GenTxid {
    bool m_is_wtxid{false};
    uint256 m_hash;

    static GenTxid Txid(const uint256& hash) { return GenTxid{false, hash}; }
    static GenTxid Wtxid(const uint256& hash) { return GenTxid{true, hash}; }
    bool IsWtxid() const { return m_is_wtxid; }
    const uint256& GetHash() const { return m_hash; }
    friend bool operator==(const GenTxid&, const GenTxid&) = default;
};

/** An inventory item: a transaction or block named by type and hash. */
class CInv
{
public:
    uint32_t type{0};
    uint256 hash;

    CInv() = default;
    CInv(uint32_t type_in, const uint256& hash_in) : type{type_in}, hash{hash_in} {}

    SERIALIZE_METHODS(CInv, obj) { READWRITE(obj.type, obj.hash); }

    friend bool operator<(const CInv& a, const CInv& b)
    {
        if (a.type != b.type) return a.type < b.type;
        return std::memcmp(a.hash.data(), b.hash.data(), uint256::size()) < 0;
    }
    friend bool operator==(const CInv& a, const CInv& b) { return a.type == b.type && a.hash == b.hash; }

    /** "witness-" when flagged, then the base type's text; throws std::out_of_range for a base
     *  type outside 1 to 5. */
    std::string GetMessageType() const;
    /** "<type> <hash>", or "0x%08x <hash>" for an unknown type. Never throws. */
    std::string ToString() const;

    bool IsMsgTx() const { return type == INV_TX; }
    bool IsMsgWtx() const { return type == INV_WTX; }
    bool IsGenTxMsg() const { return type == INV_TX || type == INV_WTX || type == INV_WITNESS_TX; }
};

/** Precondition: inv.IsGenTxMsg(). */
GenTxid ToGenTxid(const CInv& inv);

/** Whole seconds of the node's clock. */
using NodeSeconds = std::chrono::time_point<NodeClock, std::chrono::seconds>;

/** A peer address with when it was last active and the services it offers. */
class CAddress : public CService
{
    static constexpr std::chrono::seconds TIME_INIT{100000000};

public:
    enum class Format : int {
        Disk = 0,
        Network = 1,
    };
    /** A stream's address parameters: the address encoding and the record format. Derived from
     *  CNetAddr::SerParams so the address itself reads the encoding from the same parameter. */
    struct SerParams : CNetAddr::SerParams {
        Format fmt;
    };
    static constexpr SerParams V1_NETWORK{{NetAddrEncoding::V1}, Format::Network};
    static constexpr SerParams V2_NETWORK{{NetAddrEncoding::V2}, Format::Network};
    static constexpr SerParams V1_DISK{{NetAddrEncoding::V1}, Format::Disk};
    static constexpr SerParams V2_DISK{{NetAddrEncoding::V2}, Format::Disk};

    CAddress() : CService{} {}
    CAddress(CService ip, ServiceFlags services) : CService{ip}, m_services{services} {}
    CAddress(CService ip, ServiceFlags services, NodeSeconds time) : CService{ip}, m_time{time}, m_services{services} {}

    NodeSeconds m_time{TIME_INIT};
    ServiceFlags m_services{NODE_NONE};

    /** Version words of the file form: the legacy encoding, and the flag of the BIP 155 one. */
    static constexpr uint32_t DISK_VERSION_INIT = 220000;
    static constexpr uint32_t DISK_VERSION_ADDRV2 = 1 << 29;
    /** Low bits of a version word that carry no meaning. */
    static constexpr uint32_t DISK_VERSION_IGNORE_MASK = 0x7FFFF;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const SerParams& params = s.GetParams();
        if (params.fmt == Format::Disk) {
            const uint32_t version = DISK_VERSION_INIT | (params.enc == NetAddrEncoding::V2 ? DISK_VERSION_ADDRV2 : 0);
            ::Serialize(s, version);
        } else {
            Assert(params.fmt == Format::Network);
        }
        SerializeBody(s, params.enc);
    }

    /** The file form's version word selects the encoding of the rest: a word below 0x80000 the
     *  legacy one, a BIP 155 word (only under V2 parameters) the BIP 155 one; anything else
     *  throws "Unsupported CAddress disk format version". */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const SerParams& params = s.GetParams();
        NetAddrEncoding enc = params.enc;
        if (params.fmt == Format::Disk) {
            uint32_t version;
            ::Unserialize(s, version);
            if (version <= DISK_VERSION_IGNORE_MASK) {
                enc = NetAddrEncoding::V1;
            } else if ((version & ~DISK_VERSION_IGNORE_MASK) == DISK_VERSION_ADDRV2 && params.enc == NetAddrEncoding::V2) {
                enc = NetAddrEncoding::V2;
            } else {
                ThrowStreamFailure("Unsupported CAddress disk format version");
            }
        } else {
            Assert(params.fmt == Format::Network);
        }
        UnserializeBody(s, enc);
    }

private:
    template <typename Stream>
    void SerializeBody(Stream& s, NetAddrEncoding enc) const
    {
        const uint32_t time32 = static_cast<uint32_t>(m_time.time_since_epoch().count());
        ::Serialize(s, time32);
        const uint64_t services = m_services;
        if (enc == NetAddrEncoding::V2) {
            WriteCompactSize(s, services);
        } else {
            ::Serialize(s, services);
        }
        ParamsStream address_stream{s, CNetAddr::SerParams{enc}};
        CService::Serialize(address_stream);
    }

    template <typename Stream>
    void UnserializeBody(Stream& s, NetAddrEncoding enc)
    {
        uint32_t time32;
        ::Unserialize(s, time32);
        m_time = NodeSeconds{std::chrono::seconds{time32}};
        uint64_t services;
        if (enc == NetAddrEncoding::V2) {
            services = ReadCompactSize(s, /*range_check=*/false);
        } else {
            ::Unserialize(s, services);
        }
        m_services = static_cast<ServiceFlags>(services);
        ParamsStream address_stream{s, CNetAddr::SerParams{enc}};
        CService::Unserialize(address_stream);
    }

public:
    friend bool operator==(const CAddress& a, const CAddress& b)
    {
        return a.m_time == b.m_time && a.m_services == b.m_services &&
               static_cast<const CService&>(a) == static_cast<const CService&>(b);
    }
};

#endif // HALMIRET_PROTOCOL_H
