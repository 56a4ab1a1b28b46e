// Addresses of every network: classification, text, both wire forms and their malformed inputs,
// onion and I2P names, services and subnets.

#include <netaddress.h>

#include <util/check.h>
#include <util/hex.h>
#include <util/random.h>
#include <util/streams.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;

/** An address from numeric IPv4/IPv6 text or an onion/I2P name; fails the test otherwise. */
CNetAddr Addr(const std::string& text)
{
    // inet_pton with AF_INET takes only dotted-decimal text, so IPv6 text falls through to the
    // second call and a name falls through both. Each call fills its struct only when it returns
    // 1, which is why neither struct is read otherwise.
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return CNetAddr{v4};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return CNetAddr{v6};
    CNetAddr a;
    // A failed EXPECT does not leave the function, and ASSERT could not be used here because it
    // needs a void return. A bad name is therefore reported while the caller goes on with whatever
    // address SetSpecialName left behind.
    EXPECT_TRUE(a.SetSpecialName(text)) << text;
    return a;
}

// Returns the lower-case hex of obj as serialized under params. The ParamsStream wrapper carries
// the V1 or V2 choice to the address code while the bytes land in ds.
template <typename T>
std::string Write(const T& obj, const CNetAddr::SerParams& params)
{
    DataStream ds;
    ParamsStream ps{ds, params};
    ps << obj;
    return HexStr(std::span<const std::byte>{ds.data(), ds.size()});
}

/** Reads one T from hex and requires that every byte was used. */
template <typename T>
T Read(const std::string& hex, const CNetAddr::SerParams& params)
{
    DataStream ds{ParseHex(hex)};
    ParamsStream ps{ds, params};
    T obj;
    // A malformed input throws from here, so the leftover check below is not reached and the
    // exception goes to the caller. V2Failure depends on that.
    ps >> obj;
    EXPECT_TRUE(ds.empty()) << hex;
    return obj;
}

/** The failure text of reading a V2 address from hex, or "" when it reads. */
std::string V2Failure(const std::string& hex)
{
    // Only std::ios_base::failure is turned into text; another exception type would escape and
    // fail the test. An input with spare bytes still returns "", but the EXPECT inside Read
    // reports it.
    try {
        Read<CNetAddr>(hex, CNetAddr::V2);
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "";
}

// The 56 characters carry 35 bytes (56 * 5 / 8): the 32-byte key, a two-byte checksum and the
// version byte 3.
const std::string ONION_NAME{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"}; // key 00 01 .. 1f
// 32 bytes need 52 base32 characters, the last one holding a single data bit and four zero bits.
// The bytes equal the onion key above, so this name and ONION_NAME agree in their first 51
// characters.
const std::string I2P_NAME{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq.b32.i2p"};    // bytes 00 01 .. 1f
const std::string KEY_HEX{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"};
// 06 is the network id, 10 the length in hex (16 bytes), and the rest is fc00::1.
const std::string CJDNS_V2{"0610fc000000000000000000000000000001"};

} // namespace

// Runs one table through every view of an address: predicates, text, both encodings and the raw
// bytes. A new row needs each column filled in, since the loop checks all of them.
TEST(NetAddress, ClassificationTextAndWireForms)
{
    struct Case {
        std::string input;
        Network network; // GetNetwork
        bool valid;
        bool routable;
        // Differs from network where an IPv6 address wraps an IPv4 one: 2002:c000:22d::1 is
        // NET_IPV6 by network but NET_IPV4 by class.
        Network net_class;
        std::string v1;   // "" for networks without a legacy form (written as zeros)
        std::string v2;
        std::string text; // "" when it equals the input
    };
    const std::vector<Case> cases{
        {"1.2.3.4", NET_IPV4, true, true, NET_IPV4, "00000000000000000000ffff01020304", "010401020304", ""},
        {"0.0.0.0", NET_UNROUTABLE, false, false, NET_UNROUTABLE, "00000000000000000000ffff00000000", "010400000000", ""},
        {"255.255.255.255", NET_UNROUTABLE, false, false, NET_UNROUTABLE, "00000000000000000000ffffffffffff", "0104ffffffff", ""},
        {"127.0.0.1", NET_UNROUTABLE, true, false, NET_UNROUTABLE, "00000000000000000000ffff7f000001", "01047f000001", ""},
        {"10.1.2.3", NET_UNROUTABLE, true, false, NET_UNROUTABLE, "00000000000000000000ffff0a010203", "01040a010203", ""},
        {"172.31.0.1", NET_UNROUTABLE, true, false, NET_UNROUTABLE, "00000000000000000000ffffac1f0001", "0104ac1f0001", ""},
        {"172.32.0.1", NET_IPV4, true, true, NET_IPV4, "00000000000000000000ffffac200001", "0104ac200001", ""},
        {"100.64.0.1", NET_UNROUTABLE, true, false, NET_UNROUTABLE, "00000000000000000000ffff64400001", "010464400001", ""},
        {"100.128.0.1", NET_IPV4, true, true, NET_IPV4, "00000000000000000000ffff64800001", "010464800001", ""},
        {"169.254.1.1", NET_UNROUTABLE, true, false, NET_UNROUTABLE, "00000000000000000000ffffa9fe0101", "0104a9fe0101", ""},
        {"198.19.255.1", NET_UNROUTABLE, true, false, NET_UNROUTABLE, "00000000000000000000ffffc613ff01", "0104c613ff01", ""},
        {"203.0.113.9", NET_UNROUTABLE, true, false, NET_UNROUTABLE, "00000000000000000000ffffcb007109", "0104cb007109", ""},
        {"::", NET_UNROUTABLE, false, false, NET_UNROUTABLE, "00000000000000000000000000000000", "021000000000000000000000000000000000", ""},
        {"::1", NET_UNROUTABLE, true, false, NET_UNROUTABLE, "00000000000000000000000000000001", "021000000000000000000000000000000001", ""},
        {"2001:db8::1", NET_UNROUTABLE, false, false, NET_UNROUTABLE, "20010db8000000000000000000000001", "021020010db8000000000000000000000001", ""},
        {"2a00:1450::1", NET_IPV6, true, true, NET_IPV6, "2a001450000000000000000000000001", "02102a001450000000000000000000000001", ""},
        {"2001:470::1", NET_IPV6, true, true, NET_IPV6, "20010470000000000000000000000001", "021020010470000000000000000000000001", ""},
        {"2002:c000:22d::1", NET_IPV6, true, true, NET_IPV4, "2002c000022d00000000000000000001", "02102002c000022d00000000000000000001", ""},
        {"2001:0:4136:e378:8000:63bf:3fff:fdd2", NET_IPV6, true, true, NET_IPV4, "200100004136e378800063bf3ffffdd2", "0210200100004136e378800063bf3ffffdd2", ""},
        {"64:ff9b::c000:22d", NET_IPV6, true, true, NET_IPV4, "0064ff9b0000000000000000c000022d", "02100064ff9b0000000000000000c000022d", ""},
        {"::ffff:0:192.0.2.45", NET_IPV6, true, true, NET_IPV4, "0000000000000000ffff0000c000022d", "02100000000000000000ffff0000c000022d", "::ffff:0:c000:22d"},
        {"fc00::1", NET_UNROUTABLE, true, false, NET_UNROUTABLE, "fc000000000000000000000000000001", "0210fc000000000000000000000000000001", ""},
        {"fe80::1", NET_UNROUTABLE, true, false, NET_UNROUTABLE, "fe800000000000000000000000000001", "0210fe800000000000000000000000000001", ""},
        {"fe80:0:0:1::1", NET_IPV6, true, true, NET_IPV6, "fe800000000000010000000000000001", "0210fe800000000000010000000000000001", ""},
        {"2001:10::1", NET_UNROUTABLE, true, false, NET_UNROUTABLE, "20010010000000000000000000000001", "021020010010000000000000000000000001", ""},
        {"2001:20::1", NET_UNROUTABLE, true, false, NET_UNROUTABLE, "20010020000000000000000000000001", "021020010020000000000000000000000001", ""},
        {ONION_NAME, NET_ONION, true, true, NET_ONION, "", "0420" + KEY_HEX, ""},
        {I2P_NAME, NET_I2P, true, true, NET_I2P, "", "0520" + KEY_HEX, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const CNetAddr a = Addr(c.input);
        EXPECT_EQ(a.GetNetwork(), c.network);
        EXPECT_EQ(a.IsValid(), c.valid);
        EXPECT_EQ(a.IsRoutable(), c.routable);
        EXPECT_EQ(a.GetNetworkClass(), c.net_class);
        EXPECT_EQ(a.ToStringAddr(), c.text.empty() ? c.input : c.text);
        // 32 zero digits are the 16 zero bytes that stand in for an address the legacy form cannot
        // hold.
        EXPECT_EQ(Write(a, CNetAddr::V1), c.v1.empty() ? std::string(32, '0') : c.v1);
        EXPECT_EQ(Write(a, CNetAddr::V2), c.v2);
        // Equality after the round trip covers the network as well as the bytes, so an onion key
        // read back as I2P would fail here.
        EXPECT_EQ(Read<CNetAddr>(c.v2, CNetAddr::V2), a);
        if (!c.v1.empty()) {
            EXPECT_EQ(Read<CNetAddr>(c.v1, CNetAddr::V1), a);
            // An address with a legacy form exposes its 16-byte form even for IPv4, where the four
            // bytes follow the ::ffff: prefix. Onion and I2P addresses expose their bare 32 bytes,
            // checked in the other branch.
            EXPECT_EQ(HexStr(a.GetAddrBytes()), c.v1);
        } else {
            // No legacy form: the 16 zero bytes come back as the invalid "::".
            EXPECT_EQ(Read<CNetAddr>(std::string(32, '0'), CNetAddr::V1).ToStringAddr(), "::");
            EXPECT_EQ(HexStr(a.GetAddrBytes()), KEY_HEX);
        }
    }
}

TEST(NetAddress, CjdnsAndInternalAddresses)
{
    // Built from the wire because Addr("fc00::1") gives a unique local IPv6 address: the text is
    // the same for both, and only the network id 06 tells them apart.
    const CNetAddr cjdns = Read<CNetAddr>(CJDNS_V2, CNetAddr::V2);
    EXPECT_TRUE(cjdns.IsCJDNS());
    EXPECT_TRUE(cjdns.IsValid());
    EXPECT_TRUE(cjdns.IsRoutable()); // unlike the same bytes as IPv6 (unique local)
    EXPECT_FALSE(cjdns.IsUniqueLocalIPv6());
    EXPECT_FALSE(cjdns.IsAddrV1Compatible());
    EXPECT_EQ(cjdns.GetNetwork(), NET_CJDNS);
    EXPECT_EQ(cjdns.ToStringAddr(), "fc00::1");
    EXPECT_EQ(Write(cjdns, CNetAddr::V1), std::string(32, '0'));
    EXPECT_EQ(cjdns.GetSockAddrFamily(), AF_INET6);
    // CJDNS addresses must begin with fc. One beginning with fd still reads without a failure but
    // comes out invalid, so callers have to ask IsValid.
    EXPECT_FALSE(Read<CNetAddr>("0610fd000000000000000000000000000001", CNetAddr::V2).IsValid());

    CNetAddr seed1, seed2;
    EXPECT_FALSE(seed1.SetInternal(""));
    EXPECT_EQ(seed1, CNetAddr{}); // unchanged
    ASSERT_TRUE(seed1.SetInternal("seed.example.org"));
    // Two objects given the same name must compare equal, so the address depends on the name alone
    // and not on any per-object or random state.
    ASSERT_TRUE(seed2.SetInternal("seed.example.org"));
    EXPECT_EQ(seed1, seed2);
    EXPECT_EQ(seed1.ToStringAddr(), "4tkzxxg4qu6jupcz.internal");
    EXPECT_FALSE(seed1.IsValid());
    EXPECT_FALSE(seed1.IsRoutable());
    EXPECT_EQ(seed1.GetNetwork(), NET_INTERNAL);
    // A six-byte prefix, fd6b88c08724, followed by ten bytes taken from the name. Those ten bytes
    // are 80 bits, hence the 16 base32 characters before ".internal" above.
    const std::string legacy = "fd6b88c08724e4d59bdcdc853c9a3c59";
    EXPECT_EQ(Write(seed1, CNetAddr::V1), legacy);
    // Internal addresses have no network id of their own and go out under the IPv6 id 02. The
    // reader recognises the prefix and restores the internal network, as the next check shows.
    EXPECT_EQ(Write(seed1, CNetAddr::V2), "0210" + legacy);
    EXPECT_EQ(Read<CNetAddr>("0210" + legacy, CNetAddr::V2), seed1);
    EXPECT_EQ(Read<CNetAddr>(legacy, CNetAddr::V1), seed1);
}

TEST(NetAddress, LegacyBytesAndScope)
{
    // The retired 16-byte onion form reads as the invalid address.
    EXPECT_EQ(Read<CNetAddr>("fd87d87eeb43" + std::string(20, '1'), CNetAddr::V1).ToStringAddr(), "::");

    in6_addr v6;
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &v6), 1);
    const CNetAddr s1{v6, 1}, s2{v6, 2};
    EXPECT_EQ(s1, s2);
    // Ordering has to agree with equality: if the zone decided one but not the other, sorted
    // containers and == would disagree about duplicates. The zone shows up only in the text.
    EXPECT_FALSE(s1 < s2 || s2 < s1);
    EXPECT_EQ(s1.ToStringAddr(), "fe80::1%1");
    EXPECT_EQ(s2.ToStringAddr(), "fe80::1%2");
    // The BIP 155 reader drops the zone.
    CNetAddr read_back = s1;
    DataStream ds{ParseHex("0210fe800000000000000000000000000001")};
    ParamsStream ps{ds, CNetAddr::V2};
    // The target starts as a copy of s1 with zone 1, so a zone of 0 afterwards proves the reader
    // resets it. The zone is checked directly because == ignores it.
    ps >> read_back;
    EXPECT_EQ(read_back.GetScopeId(), 0u);

    const CNetAddr def;
    EXPECT_EQ(def.ToStringAddr(), "::");
    EXPECT_FALSE(def.IsValid());
    EXPECT_EQ(def.GetNetwork(), NET_UNROUTABLE);
    EXPECT_TRUE(def.IsBindAny());
    EXPECT_TRUE(Addr("0.0.0.0").IsBindAny());
    EXPECT_TRUE(Addr("127.0.0.1").IsLocal());
}

// Separates two outcomes: input that throws, and input that is consumed but yields the invalid
// "::". Only the second lets the rest of a message be read.
TEST(NetAddress, Bip155ReaderRefusesOrNeutralisesBadInput)
{
    struct Case {
        std::string hex;
        std::string failure; // expected substring of the failure, or "" when it reads
        std::string text;    // the address read when it reads
    };
    // Two hex digits per byte, so this is 512 bytes of aa, the longest address the reader accepts.
    const std::string b512(1024, 'a');
    // Lengths are compact sizes: fd introduces two little-endian bytes, so fd0002 is 512 and
    // fd0102 is 513. fd0400 is 4, which fits in one byte and is refused as non-canonical. 01fdffff
    // has no payload at all yet fails as too long, so the limit is tested before the payload is
    // read. The last row promises 512 bytes and supplies 500.
    const std::vector<Case> cases{
        {"0104c0000201", "", "192.0.2.1"},
        // IPv4 and onion bytes hidden in an IPv6 entry are not taken at their word.
        {"021000000000000000000000ffffc0000201", "", "::"},
        {"0210fd87d87eeb43" + std::string(20, '0'), "", "::"},
        {"030a" + std::string(20, 'b'), "", "::"},        // retired TORv2: skipped
        {"07fd0002" + b512, "", "::"},                     // unknown id, 512 bytes: skipped
        {"ff00", "", "::"},                                // unknown id, empty
        {"07fd0102" + b512 + "aa", "Address too long: 513 > 512", ""},
        {"01fdffff", "Address too long: 65535 > 512", ""},
        {"0110" + std::string(32, '0'), "BIP155 IPv4 address with length 16 (should be 4)", ""},
        {"0204" + std::string(8, '0'), "BIP155 IPv6 address with length 4 (should be 16)", ""},
        {"0410" + std::string(32, '0'), "BIP155 TORv3 address with length 16 (should be 32)", ""},
        {"0500", "BIP155 I2P address with length 0 (should be 32)", ""},
        {"0620" + KEY_HEX, "BIP155 CJDNS address with length 32 (should be 16)", ""},
        {"01fd0400", "non-canonical ReadCompactSize()", ""},
        {"01fe00000010", "ReadCompactSize(): size too large", ""},
        {"0104c000", "end of data", ""},
        {"07fd0002" + std::string(1000, '0'), "end of data", ""},
    };
    for (const Case& c : cases) {
        // Some inputs run to more than a thousand digits, so the trace shows only the first 24.
        SCOPED_TRACE(c.hex.substr(0, 24));
        if (c.failure.empty()) {
            EXPECT_EQ(V2Failure(c.hex), "");
            // The hex is read a second time because V2Failure discards the address it reads.
            EXPECT_EQ(Read<CNetAddr>(c.hex, CNetAddr::V2).ToStringAddr(), c.text);
        } else {
            // A substring match is used because a standard library may add its own words to
            // what().
            EXPECT_THAT(V2Failure(c.hex), HasSubstr(c.failure));
        }
    }

    // A skipped entry does not derail the next one in the same message.
    DataStream ds{ParseHex("07fd0002" + b512 + "0104c0000201")};
    ParamsStream ps{ds, CNetAddr::V2};
    CNetAddr first, second;
    // The first read has to consume its id, the three length bytes and all 512 payload bytes, 516
    // in total, or the second would not start at 01 04.
    ps >> first >> second;
    EXPECT_FALSE(first.IsValid());
    EXPECT_EQ(second.ToStringAddr(), "192.0.2.1");
    EXPECT_TRUE(ds.empty());
}

TEST(NetAddress, OnionNames)
{
    CNetAddr a;
    ASSERT_TRUE(a.SetSpecialName(ONION_NAME));
    EXPECT_EQ(HexStr(a.GetAddrBytes()), KEY_HEX);
    // These two bytes sit between the key and the version byte in the encoded name.
    EXPECT_EQ(HexStr(OnionChecksum(a.GetAddrBytes())), "b510");

    std::string upper = ONION_NAME.substr(0, 56);
    // The cast to unsigned char is required: std::toupper has undefined behaviour for a negative
    // char value.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The base32 part may be upper case but the ".onion" suffix may not. The s suffix on
    // ".onion\0"s keeps the trailing NUL, which a plain literal would lose when appended. The next
    // row swaps one character for a NUL without changing the length, so a length test alone cannot
    // refuse it.
    const std::vector<std::pair<std::string, bool>> names{
        {upper + ".onion", true},
        {ONION_NAME.substr(0, 56) + ".ONION", false},
        {ONION_NAME.substr(0, 56) + ".onion\0"s, false},
        {ONION_NAME.substr(0, 10) + std::string(1, '\0') + ONION_NAME.substr(11), false},
        {"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyprozyc.onion", false}, // version 2
        {ONION_NAME.substr(0, 55) + "b.onion", false},                            // checksum
        {ONION_NAME.substr(8), false},                                            // 48 characters
        {".onion", false},
        {"x.onion", false},
        {"", false},
    };
    for (const auto& [name, ok] : names) {
        CNetAddr b;
        EXPECT_EQ(b.SetSpecialName(name), ok) << name;
        if (!ok) {
            // A refused name must leave a fresh address at its default rather than half written.
            EXPECT_EQ(b, CNetAddr{});
        }
    }

    // Random keys: the text round-trips, and any one changed character is refused.
    FastRandomContext rng{/*deterministic=*/true};
    // The deterministic generator gives the same keys and positions on each run, so a failure can
    // be repeated.
    for (int i = 0; i < 32; ++i) {
        std::vector<unsigned char> key(ADDR_TORV3_SIZE);
        rng.FillBytes(key);
        const std::string name = OnionKeyToString(key);
        // 56 base32 characters plus the six of ".onion".
        ASSERT_EQ(name.size(), 62u);
        CNetAddr c;
        ASSERT_TRUE(c.SetSpecialName(name)) << name;
        EXPECT_EQ(c.GetAddrBytes(), key);
        EXPECT_EQ(c.ToStringAddr(), name);
        std::string changed = name;
        // Positions 0 to 55 cover the encoded part only, so the suffix is left intact.
        const size_t pos = rng.randrange(56);
        // The replacement always differs from the old character and stays inside the base32
        // alphabet. Length and alphabet therefore remain correct, and the refusal has to come from
        // the checksum or the version.
        changed[pos] = changed[pos] == 'a' ? 'b' : 'a';
        CNetAddr d;
        EXPECT_FALSE(d.SetSpecialName(changed)) << changed;
    }
}

TEST(NetAddress, I2PNames)
{
    const std::string body = I2P_NAME.substr(0, 52);
    // Unlike ".onion", the ".b32.i2p" suffix is accepted in upper case. The refused rows try 51
    // and 53 characters, a wrong suffix, a character outside base32, and a NUL that keeps the
    // length at 52.
    const std::vector<std::pair<std::string, bool>> names{
        {I2P_NAME, true},
        {body + ".B32.I2P", true},
        {body.substr(1) + ".b32.i2p", false},
        {body + "a.b32.i2p", false},
        {body + ".b32.i2q", false},
        {body.substr(0, 51) + "!" + ".b32.i2p", false},
        {body.substr(0, 20) + std::string(1, '\0') + body.substr(21) + ".b32.i2p", false},
    };
    for (const auto& [name, ok] : names) {
        CNetAddr a;
        EXPECT_EQ(a.SetSpecialName(name), ok) << name;
        if (ok) {
            // Whatever the case of the input, the text comes back in lower case.
            EXPECT_EQ(a.ToStringAddr(), I2P_NAME);
        }
    }
}

TEST(NetAddress, IPv6Text)
{
    // The longest run of zero groups becomes "::", the first run wins a tie, and a single zero
    // group stays "0". In 1:0:1:0:0:1:0:0 the two runs of two tie, so the first is shortened:
    // 1:0:1::1:0:0. In abcd:0:0:ef01:0:0:0:2345 the later run of three beats the earlier run of
    // two.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"00000000000000000000000000000000", "::"},
        {"00000000000000000000000000000001", "::1"},
        {"20010db8000000000001000000000001", "2001:db8::1:0:0:1"},
        {"00010000000200030004000500060007", "1:0:2:3:4:5:6:7"},
        {"00010000000000000000000000000000", "1::"},
        {"00010000000100000000000100000000", "1:0:1::1:0:0"},
        {"abcd00000000ef010000000000002345", "abcd:0:0:ef01::2345"},
        {"ffffffffffffffffffffffffffffffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& [hex, text] : cases) {
        // Zone 0 means no zone and adds no "%" suffix; the call after the loop shows zone 3 adding
        // "%3".
        EXPECT_EQ(IPv6ToString(ParseHex(hex), 0), text) << hex;
    }
    EXPECT_EQ(IPv6ToString(ParseHex("fe800000000000000000000000000001"), 3), "fe80::1%3");
}

TEST(NetAddress, LinkedIPv4AndReachability)
{
    for (const std::string text : {"2001:0:4136:e378:8000:63bf:3fff:fdd2", "2002:c000:22d::1", "64:ff9b::c000:22d", "192.0.2.45"}) {
        const CNetAddr a = Addr(text);
        if (a.IsIPv4()) continue; // documentation range: not routable, so not linked
        ASSERT_TRUE(a.HasLinkedIPv4()) << text;
        // The result is a number with the first octet on top: c0 00 02 2d is 192.0.2.45. The 6to4
        // address holds it right after 2002, 64:ff9b:: holds it in the last four bytes, and Teredo
        // holds it there with each bit inverted: 3fff:fdd2 becomes c000:022d.
        EXPECT_EQ(a.GetLinkedIPv4(), 0xC000022Du) << text;
    }
    EXPECT_FALSE(Addr("2a00:1450::1").HasLinkedIPv4());
    // A routable IPv4 address is its own linked address.
    EXPECT_EQ(Addr("8.8.4.4").GetLinkedIPv4(), 0x08080404u);

    const CNetAddr v4 = Addr("8.8.8.8"), v6 = Addr("2a00:1450::1"), six2four = Addr("2002:c000:22d::1");
    const CNetAddr teredo = Addr("2001:0:4136:e378:8000:63bf:3fff:fdd2");
    const CNetAddr onion = Addr(ONION_NAME), i2p = Addr(I2P_NAME), unroutable = Addr("10.0.0.1");
    const CNetAddr cjdns = Read<CNetAddr>(CJDNS_V2, CNetAddr::V2);
    // The members are references, so each row must name one of the locals above. A temporary
    // written into a row would be gone before the loop reads it.
    struct Case {
        const CNetAddr& ours;
        const CNetAddr& theirs;
        int level;
    };
    // The score rates ours as seen from theirs and is not symmetric: teredo from v6 is TEREDO, but
    // v6 from teredo is IPV6_TUNNELED. An unroutable peer does not give one fixed score either:
    // onion gets OVERLAY, cjdns DEFAULT and v4 IPV4.
    const std::vector<Case> cases{
        {v6, v6, ReachLevel::IPV6_NATIVE},
        {six2four, v6, ReachLevel::IPV6_TUNNELED},
        {onion, unroutable, ReachLevel::OVERLAY},
        {i2p, v4, ReachLevel::DEFAULT},
        {unroutable, v4, ReachLevel::UNREACHABLE},
        {v4, v4, ReachLevel::IPV4},
        {v4, onion, ReachLevel::IPV4},
        {v6, v4, ReachLevel::DEFAULT},
        {teredo, v6, ReachLevel::TEREDO},
        {teredo, teredo, ReachLevel::TEREDO},
        {v6, teredo, ReachLevel::IPV6_TUNNELED},
        {onion, onion, ReachLevel::OVERLAY},
        {i2p, i2p, ReachLevel::OVERLAY},
        {cjdns, cjdns, ReachLevel::OVERLAY},
        {cjdns, unroutable, ReachLevel::DEFAULT},
        {v4, unroutable, ReachLevel::IPV4},
        {v6, unroutable, ReachLevel::IPV6_TUNNELED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ours.GetReachabilityFrom(c.theirs), c.level) << c.ours.ToStringAddr() << " from " << c.theirs.ToStringAddr();
    }
}

TEST(NetAddress, OrderingAndPreconditions)
{
    // Every IPv4 address sorts before every IPv6 address, whatever the bytes.
    EXPECT_LT(Addr("255.255.255.255"), Addr("::1"));
    EXPECT_LT(Addr("1.2.3.4"), Addr("1.2.3.5"));
    EXPECT_LT(Addr("::1"), Addr(ONION_NAME));
    // The order must be strict, with no address less than itself, as std::map and std::set
    // require.
    EXPECT_FALSE(Addr("1.2.3.4") < Addr("1.2.3.4"));

    // Has to be alive before the three calls below, which expect a broken precondition to arrive
    // as an exception.
    AssertionsThrowForTesting throws;
    // IPv6ToString needs all 16 bytes; this passes two.
    EXPECT_THROW(IPv6ToString(ParseHex("0001"), 0), NonFatalCheckError);
    // Callers have to ask HasLinkedIPv4 first: a native IPv6 address has no IPv4 address to
    // return.
    EXPECT_THROW(Addr("2a00:1450::1").GetLinkedIPv4(), NonFatalCheckError);
    CNetAddr seed;
    ASSERT_TRUE(seed.SetInternal("x"));
    // The V2 writer copes with internal addresses by using the IPv6 id, but asking for the id
    // directly is a broken precondition.
    EXPECT_THROW(seed.GetBIP155Network(), NonFatalCheckError);
}

TEST(NetAddressService, SocketAddressesKeysAndText)
{
    // 4660 is 0x1234, so the port's byte order is visible: keys and both wire forms below end in
    // 1234, high byte first.
    const CService v4{Addr("192.0.2.1"), 4660};
    EXPECT_EQ(v4.ToStringAddrPort(), "192.0.2.1:4660");
    // The brackets keep the port's colon apart from those of the IPv6 address. Onion names need
    // none.
    EXPECT_EQ(CService(Addr("2001:db8::1"), 4660).ToStringAddrPort(), "[2001:db8::1]:4660");
    EXPECT_EQ(CService(Addr(ONION_NAME), 9050).ToStringAddrPort(), ONION_NAME + ":9050");
    EXPECT_EQ(HexStr(CService(Addr("1.2.3.4"), 4660).GetKey()), "00000000000000000000ffff010203041234");
    // 32 key bytes plus two port bytes; the IPv4 key above has 16 plus 2.
    EXPECT_EQ(CService(Addr(ONION_NAME), 1).GetKey().size(), 34u);
    EXPECT_EQ(Write(v4, CNetAddr::V2), "0104c00002011234");
    EXPECT_EQ(Write(v4, CNetAddr::V1), "00000000000000000000ffffc00002011234");
    EXPECT_EQ(Read<CService>("0104c00002011234", CNetAddr::V2), v4);
    EXPECT_EQ(Read<CService>("00000000000000000000ffffc00002011234", CNetAddr::V1), v4);

    sockaddr_storage storage;
    // One byte too small on purpose: the call must refuse and leave len as it was.
    socklen_t len = sizeof(sockaddr_in) - 1;
    EXPECT_FALSE(v4.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
    EXPECT_EQ(len, sizeof(sockaddr_in) - 1);
    len = sizeof(storage);
    EXPECT_FALSE(CService(Addr(ONION_NAME), 1).GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
    // len is both input and output: it gives the room available and comes back as the size
    // written, so it must be reset before it is used for another address.
    ASSERT_TRUE(v4.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
    EXPECT_EQ(len, sizeof(sockaddr_in));
    CService back;
    ASSERT_TRUE(back.SetSockAddr(reinterpret_cast<sockaddr*>(&storage), len));
    EXPECT_EQ(back, v4);
    // storage still holds an IPv4 socket address, so a length that fits sockaddr_in6 does not
    // match its family and is refused.
    EXPECT_FALSE(back.SetSockAddr(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in6)));

    in6_addr ll;
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &ll), 1);
    const CService scoped{CNetAddr{ll, 2}, 8333};
    len = sizeof(storage);
    ASSERT_TRUE(scoped.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_scope_id, 2u);
    // The port is stored in network byte order, hence ntohs before comparing.
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port), 8333);
    EXPECT_EQ(scoped.ToStringAddrPort(), "[fe80::1%2]:8333");

    // Address first, port second.
    EXPECT_LT(CService(Addr("1.2.3.4"), 9), CService(Addr("1.2.3.5"), 1));
    EXPECT_LT(CService(Addr("1.2.3.4"), 1), CService(Addr("1.2.3.4"), 2));
    EXPECT_NE(CService(Addr("1.2.3.4"), 1), CService(Addr("1.2.3.4"), 2));
}

TEST(NetAddressSubNet, ConstructionMatchingAndText)
{
    // The host bits are cleared on construction, so .77 with 24 bits is kept as 192.0.2.0.
    const CSubNet s24{Addr("192.0.2.77"), 24};
    ASSERT_TRUE(s24.IsValid());
    EXPECT_EQ(s24.ToString(), "192.0.2.0/24");
    EXPECT_TRUE(s24.Match(Addr("192.0.2.200")));
    EXPECT_FALSE(s24.Match(Addr("192.0.3.1")));
    EXPECT_FALSE(CSubNet(Addr("192.0.2.77"), 33).IsValid());
    EXPECT_FALSE(CSubNet(Addr("2a00::1"), 129).IsValid());
    // Onion addresses cannot be cut into ranges, so a prefix length is refused; only the
    // single-address form further down works.
    EXPECT_FALSE(CSubNet(Addr(ONION_NAME), 8).IsValid());

    const CSubNet all4{Addr("1.2.3.4"), 0};
    EXPECT_EQ(all4.ToString(), "0.0.0.0/0");
    EXPECT_TRUE(all4.Match(Addr("8.8.8.8")));
    EXPECT_FALSE(all4.Match(Addr("0.0.0.0")));  // invalid addresses are never matched
    // Zero bits still does not mean every network: an IPv4 range matches IPv4 only.
    EXPECT_FALSE(all4.Match(Addr("2a00::1")));

    const CSubNet all6{Addr("2a00::1"), 0};
    EXPECT_TRUE(all6.Match(Addr("2a00:1450::1")));
    EXPECT_FALSE(all6.Match(Addr("::")));

    const CNetAddr v6 = Addr("2a00:1450:4001::68");
    EXPECT_EQ(CSubNet(v6, 128), CSubNet(v6));
    EXPECT_EQ(CSubNet(v6).ToString(), "2a00:1450:4001::68/128");
    EXPECT_EQ(CSubNet(Addr("1.2.3.4")).ToString(), "1.2.3.4/32");
    // 20 bits are the first group and the top four bits of the second, so 0x1450 becomes 0x1000.
    EXPECT_EQ(CSubNet(v6, 20).ToString(), "2a00:1000::/20");

    struct MaskCase {
        std::string mask;
        bool valid;
        std::string text;
    };
    const std::vector<MaskCase> masks{
        {"255.255.254.0", true, "10.0.0.0/23"},
        {"255.255.255.255", true, "10.0.1.1/32"},
        {"0.0.0.0", true, "0.0.0.0/0"},
        {"255.255.0.255", false, ""},
        {"255.0.255.0", false, ""},
        {"255.255.253.0", false, ""},
        {"ffff::", false, ""}, // a mask of the other network
    };
    for (const MaskCase& m : masks) {
        const CSubNet s{Addr("10.0.1.1"), Addr(m.mask)};
        EXPECT_EQ(s.IsValid(), m.valid) << m.mask;
        if (m.valid) {
            EXPECT_EQ(s.ToString(), m.text) << m.mask;
        }
    }

    const CSubNet onion{Addr(ONION_NAME)};
    EXPECT_TRUE(onion.IsValid());
    EXPECT_EQ(onion.ToString(), ONION_NAME);
    EXPECT_TRUE(onion.Match(Addr(ONION_NAME)));
    // Both names carry the same 32 bytes, so only the network can tell them apart. The next check
    // tries the reverse.
    EXPECT_FALSE(onion.Match(Addr(I2P_NAME)));
    EXPECT_FALSE(CSubNet(Addr(I2P_NAME)).Match(Addr(ONION_NAME)));

    CNetAddr seed;
    ASSERT_TRUE(seed.SetInternal("seed.example.org"));
    // An internal address makes no valid subnet, and the result does not match even the address it
    // was built from.
    const CSubNet internal{seed};
    EXPECT_FALSE(internal.IsValid());
    EXPECT_FALSE(internal.Match(seed));

    EXPECT_FALSE(CSubNet{}.IsValid());
    // The text looks like a range covering all of IPv6, but a default subnet is invalid; code has
    // to check IsValid rather than rely on the text.
    EXPECT_EQ(CSubNet{}.ToString(), "::/0");
    EXPECT_FALSE(CSubNet{}.Match(Addr("::")));

    // Order for the ban map: network first, then mask.
    EXPECT_LT(CSubNet(Addr("1.2.3.0"), 24), CSubNet(Addr("1.2.3.0"), 25));
    EXPECT_LT(CSubNet(Addr("1.2.3.0"), 25), CSubNet(Addr("1.2.4.0"), 24));
    // The prefix form and the mask form of one range must be equal, and the host part .7 must not
    // count, or one range could be stored twice.
    EXPECT_EQ(CSubNet(Addr("1.2.3.7"), 24), CSubNet(Addr("1.2.3.0"), Addr("255.255.255.0")));
}
