/*
 * Converts the numeric codes of the peer protocol to and from text or typed values. Message types
 * go through the short-id table, searched by index when decoding and through a map built from it
 * when encoding. Service bits and inventory types are turned into names for display, with a
 * numeric fallback for unknown values. DecodeMessageType consumes input by advancing the caller's
 * view.
 */
#include <protocol.h>

#include <consensus/weight_limit.h>
#include <util/tinyformat.h>

#include <stdexcept>

namespace {
// Starts at 1 because a leading zero byte announces the long form and so cannot be a short id. The
// keys are views of string literals, which outlive the map.
std::unordered_map<std::string_view, uint8_t> BuildShortIdMap()
{
    std::unordered_map<std::string_view, uint8_t> map;
    for (size_t id = 1; id < SHORT_MESSAGE_IDS.size(); ++id) {
        map.emplace(SHORT_MESSAGE_IDS[id], static_cast<uint8_t>(id)); // keeps the first id of a text
    }
    return map;
}

struct ServiceName {
    uint64_t flag;
    std::string_view name;
};

// Each flag must be a single bit, because ServiceFlagsToStrings compares entries with one bit at a
// time.
constexpr ServiceName SERVICE_NAMES[]{
    {NODE_NETWORK, "NETWORK"},
    {NODE_BLOOM, "BLOOM"},
    {NODE_WITNESS, "WITNESS"},
    {NODE_COMPACT_FILTERS, "COMPACT_FILTERS"},
    {NODE_NETWORK_LIMITED, "NETWORK_LIMITED"},
    {NODE_P2P_V2, "P2P_V2"},
    {NODE_UTREEXO, "UTREEXO"},
    {NODE_UTREEXO_ARCHIVE, "UTREEXO_ARCHIVE"},
    {NODE_P2P_V3, "P2P_V3"},
    {NODE_UTREEXO_TMP, "UTREEXO_TMP?"},
    {NODE_REPLACE_BY_FEE, "REPLACE_BY_FEE?"},
    {NODE_REDUCED_DATA, "REDUCED_DATA?"},
    {NODE_BLAKE2B, "BLAKE2B?"},
    {NODE_MALICIOUS, "MALICIOUS?"},
};
} // namespace

const std::unordered_map<std::string_view, uint8_t> SHORT_MESSAGE_ID_MAP{BuildShortIdMap()};

std::optional<std::string> DecodeMessageType(Span<const uint8_t>& contents)
{
    if (contents.empty()) return std::nullopt;
    const uint8_t first = contents[0];
    contents = contents.subspan(1);
    // Byte 18 yields "ping", while 29 to 32 succeed with an empty string, so callers must expect
    // an empty type.
    if (first != 0) {
        if (first >= SHORT_MESSAGE_IDS.size()) return std::nullopt;
        return std::string{SHORT_MESSAGE_IDS[first]};
    }
    if (contents.size() < MESSAGE_TYPE_WIDTH) return std::nullopt;
    size_t len = 0;
    while (len < MESSAGE_TYPE_WIDTH && contents[len] != 0) {
        if (contents[len] < 0x20 || contents[len] > 0x7F) return std::nullopt;
        ++len;
    }
    // For a long-form "ping" the scan stops at 4, and bytes 4 to 11 must then be zero.
    for (size_t i = len; i < MESSAGE_TYPE_WIDTH; ++i) {
        if (contents[i] != 0) return std::nullopt;
    }
    std::string type(reinterpret_cast<const char*>(contents.data()), len);
    contents = contents.subspan(MESSAGE_TYPE_WIDTH);
    return type;
}

std::vector<uint8_t> EncodeMessageType(std::string_view type)
{
    Assume(type.size() <= MESSAGE_TYPE_WIDTH);
    // A type with a short id is never written in the long form. "version" has none and becomes 13
    // bytes: the zero marker, 7 characters and 5 zeros of padding.
    if (const auto it = SHORT_MESSAGE_ID_MAP.find(type); it != SHORT_MESSAGE_ID_MAP.end()) {
        return {it->second};
    }
    std::vector<uint8_t> out(1 + MESSAGE_TYPE_WIDTH, 0);
    std::memcpy(out.data() + 1, type.data(), type.size());
    return out;
}

bool IsBlockMessageType(std::string_view type)
{
    return type == "block" || type == "cmpctblock" || type == "blocktxn";
}

uint64_t PayloadLimitForType(std::string_view type)
{
    // Asked for on each call, not cached, because this limit follows the current block-weight
    // limit.
    if (IsBlockMessageType(type)) return CurrentMaxProtocolMessageLength();
    return MAX_PROTOCOL_MESSAGE_PAYLOAD;
}

std::vector<std::string> ServiceFlagsToStrings(uint64_t services)
{
    std::vector<std::string> names;
    for (unsigned bit = 0; bit < 64; ++bit) {
        // The 64-bit one matters: shifting a plain int would be undefined for the upper bits.
        const uint64_t flag = uint64_t{1} << bit;
        if (!(services & flag)) continue;
        std::string name = tinyformat::format("UNKNOWN[2^%u]", bit);
        for (const ServiceName& known : SERVICE_NAMES) {
            if (known.flag == flag) name = known.name;
        }
        names.push_back(std::move(name));
    }
    return names;
}

std::string CInv::GetMessageType() const
{
    std::string prefix;
    // The flag is tested apart from the base type, so 0x40000001 gives "witness-tx".
    if (type & INV_WITNESS_FLAG) prefix = "witness-";
    switch (type & INV_TYPE_MASK) {
    case INV_TX: return prefix + "tx";
    case INV_BLOCK: return prefix + "block";
    case INV_FILTERED_BLOCK: return prefix + "merkleblock";
    case INV_CMPCT_BLOCK: return prefix + "cmpctblock";
    case INV_WTX: return prefix + "wtx";
    default:
        throw std::out_of_range(
            tinyformat::format("CInv::GetMessageType(): type=%d unknown type", static_cast<int32_t>(type)));
    }
}

std::string CInv::ToString() const
{
    try {
        return tinyformat::format("%s %s", GetMessageType(), hash.ToString());
    } catch (const std::out_of_range&) {
        // Prints the whole type, flag bits included, so an unknown value stays identifiable.
        return tinyformat::format("0x%08x %s", type, hash.ToString());
    }
}

GenTxid ToGenTxid(const CInv& inv)
{
    Assert(inv.IsGenTxMsg());
    // A witness-flagged INV_WITNESS_TX takes the Txid branch: the flag asks for witness data, but
    // the hash is still a txid.
    return inv.IsMsgWtx() ? GenTxid::Wtxid(inv.hash) : GenTxid::Txid(inv.hash);
}
