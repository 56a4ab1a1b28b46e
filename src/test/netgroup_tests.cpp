#include <netgroup.h>

#include <crypto/hash.h>
#include <netbase.h>
#include <test/util/child_log.h>
#include <test/util/tempdir.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/strencodings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

using Bits = std::vector<bool>;

// A tiny encoder for map programs (the same instruction codes the interpreter reads), enough to
// state "these prefixes belong to that AS" in a test.
void PutNumber(Bits& out, uint32_t value, uint32_t minval, const std::vector<uint8_t>& sizes)
{
    value -= minval;
    for (size_t c = 0; c < sizes.size(); ++c) {
        const bool last = c + 1 == sizes.size();
        if (last || value < (uint32_t{1} << sizes[c])) {
            if (!last) out.push_back(false);
            for (int b = sizes[c] - 1; b >= 0; --b) out.push_back((value >> b) & 1);
            return;
        }
        out.push_back(true);
        value -= uint32_t{1} << sizes[c];
    }
}
const std::vector<uint8_t> TYPE_SIZES{0, 0, 1};
const std::vector<uint8_t> ASN_SIZES{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
const std::vector<uint8_t> MATCH_SIZES{1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint8_t> JUMP_SIZES{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

Bits Return(uint32_t asn)
{
    Bits out;
    PutNumber(out, 0, 0, TYPE_SIZES);
    PutNumber(out, asn, 1, ASN_SIZES);
    return out;
}
// The address bits must equal `prefix`, else the address maps to no AS.
Bits MatchAll(const Bits& prefix, Bits next)
{
    Bits out;
    for (size_t at = 0; at < prefix.size(); at += 8) {
        const size_t len = std::min<size_t>(8, prefix.size() - at);
        uint32_t pattern = 1;
        for (size_t i = 0; i < len; ++i) pattern = (pattern << 1) | prefix[at + i];
        PutNumber(out, 2, 0, TYPE_SIZES);
        PutNumber(out, pattern, 2, MATCH_SIZES);
    }
    out.insert(out.end(), next.begin(), next.end());
    return out;
}
Bits Jump(const Bits& if_zero, const Bits& if_one)
{
    Bits out;
    PutNumber(out, 1, 0, TYPE_SIZES);
    PutNumber(out, static_cast<uint32_t>(if_zero.size()), 17, JUMP_SIZES);
    out.insert(out.end(), if_zero.begin(), if_zero.end());
    out.insert(out.end(), if_one.begin(), if_one.end());
    return out;
}
Bits BytesToBits(const std::vector<uint8_t>& bytes)
{
    Bits out;
    for (const uint8_t b : bytes) {
        for (int i = 7; i >= 0; --i) out.push_back((b >> i) & 1);
    }
    return out;
}

// AS 64512 announces 1.2.0.0/16 and 2000::/3.
Bits TestMap()
{
    // Both ranges start with bits 0 0; bit 2 tells them apart (0 for the IPv4-mapped form).
    Bits v4_rest = BytesToBits({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2});
    v4_rest.erase(v4_rest.begin(), v4_rest.begin() + 3);
    return MatchAll({false, false}, Jump(MatchAll(v4_rest, Return(64512)), Return(64512)));
}

CNetAddr Addr(const std::string& text)
{
    const std::optional<CNetAddr> addr = LookupHostAddress(text, /*allow_lookup=*/false);
    if (!addr) throw std::runtime_error("bad test address " + text);
    return *addr;
}

// An address of a network the text parser cannot produce directly, from its BIP 155 bytes.
CNetAddr FromBip155(uint8_t net_id, const std::vector<uint8_t>& bytes)
{
    DataStream ds;
    ds << net_id;
    WriteCompactSize(ds, bytes.size());
    ds.write(std::as_bytes(std::span{bytes}));
    CNetAddr addr;
    ParamsStream ps{ds, CNetAddr::V2};
    ps >> addr;
    return addr;
}

std::string GroupHex(const NetGroupManager& groups, const CNetAddr& addr) { return HexStr(groups.GetGroup(addr)); }

TEST(NetGroup, PrefixGroupsWithoutMap)
{
    const NetGroupManager groups{{}};
    EXPECT_FALSE(groups.UsesAsmap());
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("seed.example.org"));
    const std::vector<uint8_t> onion_key(32, 0xA7);
    const std::vector<uint8_t> i2p_key(32, 0x5C);
    const std::vector<uint8_t> internal_bytes = internal.GetAddrBytes();
    const std::vector<uint8_t> cjdns{0xFC, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

    const struct {
        CNetAddr addr;
        std::string group;
    } cases[] = {
        {Addr("1.2.3.4"), "010102"},
        {Addr("1.2.200.200"), "010102"},
        {Addr("1.3.0.1"), "010103"},
        // Embedded IPv4 groups like the IPv4 address itself.
        {Addr("::ffff:1.2.3.4"), "010102"},
        {Addr("2002:102:304::1"), "010102"},
        {Addr("64:ff9b::102:304"), "010102"},
        // Local and unroutable addresses: one group each per class (both class 0 here).
        {Addr("127.0.0.1"), "00"},
        {Addr("0.1.2.3"), "00"},
        {Addr("::1"), "00"},
        {Addr("10.0.0.1"), "00"},
        {Addr("192.168.7.7"), "00"},
        {Addr("fe80::1"), "00"},
        // IPv6: /32, or /36 inside the tunnel broker's range.
        {Addr("2a01:4f8:c17:1::3"), "022a0104f8"},
        {Addr("2001:470:1f0b::1"), "02200104701f"},
        {Addr("2001:470:af0b::1"), "0220010470af"},
        // Overlay networks: a few leading bits, the rest of the last byte set to 1.
        {FromBip155(CNetAddr::TORV3, onion_key), "03af"},
        {FromBip155(CNetAddr::I2P, i2p_key), "045f"},
        {FromBip155(CNetAddr::CJDNS, cjdns), "05fc1f"},
        {internal, "06" + HexStr(std::vector<uint8_t>(internal_bytes.begin() + 6, internal_bytes.end()))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GroupHex(groups, c.addr), c.group) << c.addr.ToStringAddr();
        EXPECT_EQ(groups.GetMappedAS(c.addr), 0u) << c.addr.ToStringAddr();
    }
    EXPECT_EQ(groups.GetAsmapChecksum(), uint256{});
}

TEST(NetGroup, MappedAddressesGroupByAs)
{
    const Bits map = TestMap();
    const NetGroupManager groups{Bits{map}};
    ASSERT_TRUE(groups.UsesAsmap());

    // Both families of one AS share the group 02 + AS number little-endian.
    for (const char* text : {"1.2.3.4", "1.2.255.1", "::ffff:1.2.9.9", "2002:102:a0b::1", "2a01:4f8::1", "3fff::1"}) {
        EXPECT_EQ(groups.GetMappedAS(Addr(text)), 64512u) << text;
        EXPECT_EQ(GroupHex(groups, Addr(text)), "0200fc0000") << text;
    }
    // Unmapped addresses keep their prefix groups.
    EXPECT_EQ(groups.GetMappedAS(Addr("1.3.0.1")), 0u);
    EXPECT_EQ(GroupHex(groups, Addr("1.3.0.1")), "010103");
    EXPECT_EQ(GroupHex(groups, Addr("4000::1")), "0240000000");
    // Overlay networks are never looked up.
    const CNetAddr onion = FromBip155(CNetAddr::TORV3, std::vector<uint8_t>(32, 0x11));
    EXPECT_EQ(groups.GetMappedAS(onion), 0u);
    EXPECT_EQ(GroupHex(groups, onion), "031f");

    // The checksum covers the bit count and every bit, one byte each.
    DataStream expected;
    WriteCompactSize(expected, map.size());
    for (const bool bit : map) expected << static_cast<uint8_t>(bit);
    EXPECT_EQ(groups.GetAsmapChecksum(), Hash(std::span{expected.data(), expected.size()}));
    Bits other = map;
    other.push_back(false);
    EXPECT_NE(NetGroupManager{std::move(other)}.GetAsmapChecksum(), groups.GetAsmapChecksum());
}

TEST(NetGroup, HealthCheckCountsDistinctAsAndUnmapped)
{
    test::TempDir dir;
    const test::ChildOutcome child = test::RunInChild(dir.path(), [] {
        const NetGroupManager groups{TestMap()};
        groups.ASMapHealthCheck({Addr("1.2.3.4"), Addr("2a01::1"), Addr("1.3.3.3"), Addr("5.5.5.5")});
        return true;
    });
    EXPECT_TRUE(child.success);
    EXPECT_THAT(child.log, HasSubstr("ASMap Health Check: 4 clearnet peers are mapped to 1 ASNs with 2 peers being unmapped"));
}

} // namespace
