/*
 * Pins the byte and text forms of message types, service flags, inventory entries and peer
 * addresses, plus the payload limits per type. Literal hex strings serve as expected values, so an
 * encoder and a decoder that are wrong in the same way still fail. WriteAddress and ReadAddress
 * carry addresses through a ParamsStream, whose parameters select the network or disk encoding.
 * The payload test changes a block weight limit that outlives it, and sets it back before it ends.
 */
#include <protocol.h>

#include <consensus/weight_limit.h>
#include <util/hex.h>
#include <util/streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct DecodeCase {
    std::string hex;
    std::optional<std::string> type;
    size_t consumed; // bytes the view advanced on success
};

TEST(ProtocolTest, DecodeMessageTypeTable)
{
    const std::string z11(22, '0'); // eleven zero bytes
    // A first byte of 00 announces a 12-byte name padded with zeros, 13 bytes in all; other
    // accepted first bytes are short ids, such as 0x12 = 18 for ping. Within a name, 7f is
    // accepted while 1f and 80 are refused.
    const std::vector<DecodeCase> cases{
        {"12", "ping", 1},
        {"1200ff", "ping", 1}, // the rest of the contents is not the type's business
        {"0070696e670000000000000000", "ping", 13}, // long form of a type that also has a short id
        {"00" + HexStr(std::string_view{"ABCDEFGHIJKL"}), "ABCDEFGHIJKL", 13},
        {"00" + HexStr(std::string_view{"version"}) + "0000000000", "version", 13},
        {"007f" + z11, "\x7f", 13},
        {"1d", "", 1},
        {"20", "", 1},
        {"21", std::nullopt, 0},
        {"ff", std::nullopt, 0},
        {"", std::nullopt, 0},
        {"0070696e6700000000000000", std::nullopt, 0},   // 11 bytes after the marker
        {"0070696e670000000000000100", std::nullopt, 0}, // non-zero after the first zero
        {"0070696e670001000000000000", std::nullopt, 0},
        {"001f" + z11, std::nullopt, 0},
        {"0080" + z11, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes = ParseHex(c.hex);
        Span<const uint8_t> view{bytes};
        const auto type = DecodeMessageType(view);
        EXPECT_EQ(type, c.type) << c.hex;
        if (type) {
            // DecodeMessageType advances view past what it read, so the size difference is the
            // count: "1200ff" starts with 3 bytes and leaves 2, which gives 1.
            EXPECT_EQ(bytes.size() - view.size(), c.consumed) << c.hex;
        }
    }
}

TEST(ProtocolTest, EncodingRoundTripsEveryKnownType)
{
    for (std::string_view type : KNOWN_MESSAGE_TYPES) {
        const std::vector<uint8_t> enc = EncodeMessageType(type);
        const bool has_short = SHORT_MESSAGE_ID_MAP.count(type) > 0;
        EXPECT_EQ(enc.size(), has_short ? 1u : 13u) << type;
        Span<const uint8_t> view{enc};
        EXPECT_EQ(DecodeMessageType(view), std::string{type});
        EXPECT_TRUE(view.empty());
    }
    EXPECT_EQ(KNOWN_MESSAGE_TYPES.size(), 35u);
    EXPECT_EQ(EncodeMessageType("ping"), std::vector<uint8_t>{18});
    EXPECT_EQ(EncodeMessageType("addrv2"), std::vector<uint8_t>{28});
    EXPECT_EQ(SHORT_MESSAGE_ID_MAP.at(""), 29);
    for (const char* none : {"version", "verack", "sendaddrv2", "getaddr", "sendheaders", "wtxidrelay", "sendtxrcncl"}) {
        EXPECT_EQ(SHORT_MESSAGE_ID_MAP.count(none), 0u) << none;
    }
    EXPECT_EQ(HexStr(EncodeMessageType("version")), "0076657273696f6e0000000000");
}

TEST(ProtocolTest, PayloadLimitFollowsBlockWeightLimit)
{
    EXPECT_EQ(PayloadLimitForType("tx"), 4'000'000u);
    // The lookup is case-sensitive: "Block" gets the same limit as tx, not the block limit.
    EXPECT_EQ(PayloadLimitForType("Block"), 4'000'000u);
    const uint64_t before = PayloadLimitForType("block");
    EXPECT_EQ(before, CurrentMaxProtocolMessageLength());
    SetTipBlockWeightLimit(40'000'000);
    EXPECT_GT(PayloadLimitForType("block"), 40'000'000u);
    EXPECT_EQ(PayloadLimitForType("cmpctblock"), PayloadLimitForType("block"));
    EXPECT_EQ(PayloadLimitForType("blocktxn"), PayloadLimitForType("block"));
    EXPECT_EQ(PayloadLimitForType("tx"), 4'000'000u);
    // Tests of one binary normally share a process, so a limit left at 40,000,000 would reach
    // later tests. The checks above use EXPECT, which does not return on failure, so this reset
    // still runs.
    SetTipBlockWeightLimit(FLEX_WEIGHT_START);
    EXPECT_EQ(PayloadLimitForType("block"), before);
}

TEST(ProtocolTest, ServiceFlagNames)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(ServiceFlagsToStrings(0), V{});
    // 0x10000409 has bits 0, 3, 10 and 28 set, and the names come out from the lowest bit up.
    EXPECT_EQ(ServiceFlagsToStrings(0x10000409), (V{"NETWORK", "WITNESS", "NETWORK_LIMITED", "BLAKE2B?"}));
    EXPECT_EQ(ServiceFlagsToStrings(0x2), V{"UNKNOWN[2^1]"});
    EXPECT_EQ(ServiceFlagsToStrings(uint64_t{1} << 63), V{"UNKNOWN[2^63]"});
    EXPECT_EQ(ServiceFlagsToStrings(NODE_P2P_V3 | NODE_MALICIOUS | NODE_UTREEXO_TMP),
              (V{"P2P_V3", "UTREEXO_TMP?", "MALICIOUS?"}));
}

TEST(ProtocolTest, InventoryTextsAndOrder)
{
    const uint256 h = *uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000a1");
    const std::string hex = h.ToString();
    // 0x40000000 is the witness flag and the bits below it choose the name, so 0x40000002 is the
    // flag plus 2, a block.
    EXPECT_EQ(CInv(0x40000002, h).GetMessageType(), "witness-block");
    EXPECT_EQ(CInv(0x40000005, h).GetMessageType(), "witness-wtx");
    EXPECT_EQ(CInv(0x40000003, h).GetMessageType(), "witness-merkleblock");
    EXPECT_EQ(CInv(INV_TX, h).ToString(), "tx " + hex);
    EXPECT_EQ(hex.size(), 64u);
    try {
        CInv(6, h).GetMessageType();
        ADD_FAILURE() << "type 6 must throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "CInv::GetMessageType(): type=6 unknown type");
    }
    EXPECT_THROW(CInv(0xC0000000, h).GetMessageType(), std::out_of_range);
    // ToString does not throw for an unknown type but prints it as eight hex digits.
    EXPECT_EQ(CInv(6, h).ToString(), "0x00000006 " + hex);

    EXPECT_EQ(ToGenTxid(CInv(INV_WTX, h)), GenTxid::Wtxid(h));
    EXPECT_EQ(ToGenTxid(CInv(INV_WITNESS_TX, h)), GenTxid::Txid(h));
    EXPECT_EQ(ToGenTxid(CInv(INV_TX, h)), GenTxid::Txid(h));

    // Order by type, then by the raw hash bytes (not by the reversed hex text).
    uint256 first_byte_high, last_byte_high;
    first_byte_high.data()[0] = 0xFF;
    last_byte_high.data()[31] = 0xFF;
    EXPECT_TRUE(CInv(1, first_byte_high) < CInv(2, last_byte_high));
    // Raw byte 0 is 00 here against FF, so last_byte_high sorts first, although its hex text
    // starts with ff and would sort last.
    EXPECT_TRUE(CInv(1, last_byte_high) < CInv(1, first_byte_high));
    EXPECT_FALSE(CInv(1, first_byte_high) < CInv(1, first_byte_high));
}

std::string WriteAddress(const CAddress& addr, const CAddress::SerParams& params)
{
    DataStream ds;
    ParamsStream ps{ds, params};
    ps << addr;
    return HexStr(std::span<const std::byte>{ds.data(), ds.size()});
}

CAddress ReadAddress(const std::string& hex, const CAddress::SerParams& params)
{
    DataStream ds{ParseHex(hex)};
    ParamsStream ps{ds, params};
    CAddress addr;
    ps >> addr;
    // Leftover bytes mean that the fields read did not cover the whole record. ASSERT cannot be
    // used in a function that returns a value.
    EXPECT_TRUE(ds.empty()) << hex;
    return addr;
}

TEST(ProtocolTest, AddressMessageForm)
{
    in_addr v4{};
    v4.s_addr = htonl(0x01020304);
    const CService service{v4, 8333};
    const NodeSeconds time{std::chrono::seconds{0x1'2345'6789}}; // beyond 32 bits: truncated
    struct Case {
        uint64_t services;
        CAddress::SerParams params;
        std::string hex;
    };
    // The fields are time, services, address and port. The time keeps its low 32 bits, 0x23456789,
    // written little-endian. V2 writes services as a CompactSize (0x409 needs the fd prefix, 9
    // fits in one byte), then network id 01 and length 04; V1 writes eight fixed bytes and an
    // IPv4-mapped IPv6 address. The port is big-endian: 8333 = 0x208d.
    const std::vector<Case> cases{
        {0x409, CAddress::V2_NETWORK, "89674523" "fd0904" "010401020304" "208d"},
        {0x9, CAddress::V2_NETWORK, "89674523" "09" "010401020304" "208d"},
        {0x409, CAddress::V1_NETWORK, "89674523" "0904000000000000" "00000000000000000000ffff01020304" "208d"},
        {uint64_t{1} << 63, CAddress::V2_NETWORK, "89674523" "ff0000000000000080" "010401020304" "208d"},
    };
    for (const auto& c : cases) {
        const CAddress addr{service, static_cast<ServiceFlags>(c.services), time};
        EXPECT_EQ(WriteAddress(addr, c.params), c.hex);
        const CAddress back = ReadAddress(c.hex, c.params);
        EXPECT_EQ(back.m_time.time_since_epoch().count(), 0x23456789);
        EXPECT_EQ(static_cast<uint64_t>(back.m_services), c.services);
        // Compares address and port only; the whole objects differ because the time lost its upper
        // bits.
        EXPECT_EQ(static_cast<const CService&>(back), service);
    }

    // The file form: a version word naming the encoding, then the same fields.
    const CAddress addr{service, static_cast<ServiceFlags>(0x409), NodeSeconds{std::chrono::seconds{0x23456789}}};
    // The version word is little-endian, so 605b0320 reads 0x20035b60, and only bit 29 separates
    // it from the V1 word. cases[0] and cases[2] are picked by index, so the order of the table
    // matters.
    EXPECT_EQ(WriteAddress(addr, CAddress::V2_DISK), "605b0320" + cases[0].hex);
    EXPECT_EQ(WriteAddress(addr, CAddress::V1_DISK), "605b0300" + cases[2].hex);
    EXPECT_EQ(ReadAddress("605b0320" + cases[0].hex, CAddress::V2_DISK), addr);
    EXPECT_EQ(ReadAddress("605b0300" + cases[2].hex, CAddress::V2_DISK), addr) << "legacy entries read under V2";
    EXPECT_EQ(ReadAddress("ffff0700" + cases[2].hex, CAddress::V1_DISK), addr) << "low 19 bits ignored";
    // Returns the exception text, or an empty string when the read succeeds, which makes the find
    // below return npos and the check fail.
    const auto disk_failure = [](const std::string& hex, const CAddress::SerParams& params) {
        DataStream ds{ParseHex(hex)};
        ParamsStream ps{ds, params};
        CAddress a;
        try {
            ps >> a;
        } catch (const std::ios_base::failure& e) {
            return std::string{e.what()};
        }
        return std::string{};
    };
    EXPECT_NE(disk_failure("605b0320" + cases[0].hex, CAddress::V1_DISK).find("Unsupported CAddress disk format version"),
              std::string::npos);
    // 00000800 reads 0x00080000, the first bit above the 19 ignored ones, and is refused.
    EXPECT_NE(disk_failure("00000800" + cases[2].hex, CAddress::V2_DISK).find("Unsupported CAddress disk format version"),
              std::string::npos);

    CAddress def;
    EXPECT_EQ(def.m_time.time_since_epoch().count(), 100000000);
    EXPECT_EQ(def.m_services, NODE_NONE);

    // Truncated input, a non-canonical CompactSize and an oversized BIP 155 address throw.
    const auto fails = [](const std::string& hex) {
        DataStream ds{ParseHex(hex)};
        ParamsStream ps{ds, CAddress::V2_NETWORK};
        CAddress addr;
        try {
            ps >> addr;
        } catch (const std::ios_base::failure& e) {
            return std::string{e.what()};
        }
        return std::string{};
    };
    EXPECT_NE(fails("89674523fd090401040102030420").find("end of data"), std::string::npos) << "truncated port";
    // fd0900 spells 9 in three bytes though one is enough.
    EXPECT_NE(fails("89674523fd0900010401020304208d").find("non-canonical"), std::string::npos);
    // fd0102 is a length of 0x0201 = 513, one more than the 512 bytes BIP 155 allows.
    EXPECT_NE(fails("8967452309" "01fd0102" + std::string(513 * 2, '0')).find("Address too long"), std::string::npos);
}

} // namespace
