/*
 * Checks how permission flags are laid out in bits, how whitelist and whitebind option text is
 * parsed into them, and how a connection manager applies them to a peer address. The two parsing
 * tests are tables: each row gives an input with the expected result and exact error text, so a
 * new case is one more row. The last test parses its ranges with the same whitelist parser, then
 * runs several applications on one shared manager, whose settings change near the end.
 */
#include <net_permissions.h>

#include <addrman.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>

#include <gtest/gtest.h>

namespace {
using F = NetPermissionFlags;
constexpr uint32_t Bits(F f) { return static_cast<uint32_t>(f); }

TEST(NetPermissionsTest, FlagValuesAndNames)
{
    // Composite flags contain the bits of weaker ones: 0xC includes the relay bit 0x8, and 0x50
    // includes the download bit 0x40.
    EXPECT_EQ(Bits(F::FORCE_RELAY), 0xCU);
    EXPECT_EQ(Bits(F::NO_BAN), 0x50U);
    EXPECT_EQ(Bits(F::FORCE_INBOUND), 0x450U);
    // 0x5FE leaves out 0x200, which is why "cfilters" (0x300) in the table below is not a subset
    // of "all".
    EXPECT_EQ(Bits(F::ALL), 0x5FEU);
    // A permission counts only with all its bits: DOWNLOAD alone is not NO_BAN.
    EXPECT_FALSE(NetPermissions::HasFlag(F::DOWNLOAD, F::NO_BAN));
    EXPECT_TRUE(NetPermissions::HasFlag(F::NO_BAN, F::DOWNLOAD));
    // FORCE_INBOUND is 0x400 on top of NO_BAN's 0x50; the extra bit yields no string of its own,
    // so only the names from 0x50 appear.
    EXPECT_EQ(NetPermissionFlagsToStrings(F::FORCE_INBOUND), (std::vector<std::string>{"noban", "download"}));
    EXPECT_EQ(NetPermissionFlagsToStrings(F::ALL),
              (std::vector<std::string>{"blockfilters", "bloomfilter", "noban", "forcerelay", "relay", "mempool",
                                        "download", "addr"}));
    EXPECT_TRUE(NetPermissionFlagsToStrings(F::IMPLICIT | F::BLOCK_FILTERS_EXPLICIT).empty());
    EXPECT_EQ(NET_PERMISSIONS_DOC.size(), 9U);
}

TEST(NetPermissionsTest, WhitelistParsingTable)
{
    struct Case {
        std::string text;
        bool ok;
        uint32_t flags;
        WhitelistDirection dir;
        std::string error;
    };
    // With no "@" the entry gets IMPLICIT, while an empty list before "@" gives zero flags. Empty
    // items between commas are skipped, so "noban,,mempool" is 0x50 | 0x20 = 0x70. Direction
    // defaults to IN, and naming both gives BOTH.
    const std::vector<Case> cases{
        {"1.2.3.4", true, Bits(F::IMPLICIT), WhitelistDirection::IN, ""},
        {"10.0.0.0/8", true, Bits(F::IMPLICIT), WhitelistDirection::IN, ""},
        {"@1.2.3.4", true, 0, WhitelistDirection::IN, ""},
        {"noban,,mempool@1.2.3.4", true, 0x50 | 0x20, WhitelistDirection::IN, ""},
        {"out,noban@1.2.3.4", true, 0x50, WhitelistDirection::OUT, ""},
        {"in,out,bloomfilter@127.0.0.0/8", true, 0x2, WhitelistDirection::BOTH, ""},
        {"all@1.2.3.4", true, 0x5FE, WhitelistDirection::IN, ""},
        {"cfilters@1.2.3.4", true, 0x300, WhitelistDirection::IN, ""},
        {"bloom,forceinbound,addr,relay,download,forcerelay,blockfilters,compactfilters@::1", true,
         0x2 | 0x450 | 0x80 | 0xC | 0x300, WhitelistDirection::IN, ""},
        {"in@1.2.3.4", false, 0, WhitelistDirection::NONE, "Only direction was set, no permissions: 'in@1.2.3.4'"},
        {"Bloom@1.2.3.4", false, 0, WhitelistDirection::NONE, "Invalid P2P permission: 'Bloom'"},
        {"noban@1.2.3.4/99", false, 0, WhitelistDirection::IN, "Invalid netmask specified in -whitelist: '1.2.3.4/99'"},
        {"noban@example.com", false, 0, WhitelistDirection::IN, "Invalid netmask specified in -whitelist: 'example.com'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WhitelistEntry entry;
        WhitelistDirection dir{WhitelistDirection::NONE};
        // Starts non-empty so that successful rows prove the parser clears an old error.
        bilingual_str error{"stale", "stale"};
        EXPECT_EQ(ParseWhitelistOption(c.text, entry, dir, error), c.ok);
        EXPECT_EQ(error.original, c.error);
        // Direction is checked on failures too: a bad permission list leaves NONE, but a bad
        // netmask is found after the list was parsed, so IN is already set.
        EXPECT_EQ(dir, c.dir);
        if (c.ok) {
            EXPECT_EQ(Bits(entry.m_flags), c.flags);
            EXPECT_TRUE(entry.m_subnet.IsValid());
        } else {
            EXPECT_EQ(Bits(entry.m_flags), 0U) << "a failed parse keeps the entry";
        }
    }
}

TEST(NetPermissionsTest, WhitebindParsingTable)
{
    struct Case {
        std::string text;
        bool ok;
        uint32_t flags;
        std::string error;
    };
    // Unlike a whitelist entry, a whitebind needs a port and rejects "out".
    const std::vector<Case> cases{
        {"1.2.3.4:8333", true, Bits(F::IMPLICIT), ""},
        {"noban,relay@[::1]:8333", true, 0x50 | 0x8, ""},
        {"out,noban@1.2.3.4:8333", false, 0, "whitebind may only be used for incoming connections (\"out\" was passed)"},
        {"in@1.2.3.4:8333", false, 0, "Only direction was set, no permissions: 'in@1.2.3.4:8333'"},
        {"noban@1.2.3.4", false, 0, "Need to specify a port with -whitebind: '1.2.3.4'"},
        {"noban@example.com:8333", false, 0, "Cannot resolve -whitebind address: 'example.com:8333'"},
        {"wrong@1.2.3.4:8333", false, 0, "Invalid P2P permission: 'wrong'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WhitebindEntry entry;
        bilingual_str error;
        EXPECT_EQ(ParseWhitebindOption(c.text, entry, error), c.ok);
        EXPECT_EQ(error.original, c.error);
        if (c.ok) {
            EXPECT_EQ(Bits(entry.m_flags), c.flags);
            // Every successful row must use port 8333, as the table has no port column.
            EXPECT_EQ(entry.m_service.GetPort(), 8333);
        }
    }
}

CConnman::Options WhitelistOptions(bool forcerelay, bool relay)
{
    CConnman::Options options;
    options.m_whitelist_forcerelay = forcerelay;
    options.m_whitelist_relay = relay;
    return options;
}

TEST(NetPermissionsTest, ApplyWhitelistPermissions)
{
    // Must run before Params() is read for the manager below.
    ChooseChainParams(ChainType::REGTEST);
    NetGroupManager netgroupman{{}};
    AddrMan addrman{netgroupman, /*deterministic=*/true, 0};
    CConnman connman{1, 2, addrman, netgroupman, Params()};

    auto parse = [](const std::string& text) {
        WhitelistEntry entry;
        WhitelistDirection dir;
        bilingual_str error;
        EXPECT_TRUE(ParseWhitelistOption(text, entry, dir, error)) << text;
        return entry;
    };
    const std::vector<WhitelistEntry> ranges{parse("10.0.0.0/8"), parse("mempool@10.1.0.0/16"),
                                             parse("bloom@192.168.0.0/16")};
    const CNetAddr in10 = CNetAddr{LookupNumericService("10.1.2.3")};
    const CNetAddr in192 = CNetAddr{LookupNumericService("192.168.1.1")};

    // Default settings: the implicit entry gives the default set plus relay, once.
    NetPermissionFlags flags{F::NONE};
    connman.ApplyWhitelistPermissions(flags, in10, ranges);
    EXPECT_EQ(NetPermissionFlagsToStrings(flags),
              (std::vector<std::string>{"noban", "relay", "mempool", "download", "addr"}));

    // Only explicit entries match: no default set.
    flags = F::NONE;
    connman.ApplyWhitelistPermissions(flags, in192, ranges);
    EXPECT_EQ(Bits(flags), Bits(F::BLOOM_FILTER));

    // No address (an onion connection): ranges never apply, but a whitebind's implicit flags do.
    flags = F::IMPLICIT;
    connman.ApplyWhitelistPermissions(flags, std::nullopt, ranges);
    // The exact value 0xF0 | 0x8 = 0xF8 also shows that the IMPLICIT marker is removed once it has
    // been expanded.
    EXPECT_EQ(Bits(flags), 0xF0U | Bits(F::RELAY));

    // Changes the shared manager, so the default-setting cases have to come before this.
    connman.ApplyOptions(WhitelistOptions(/*forcerelay=*/true, /*relay=*/false));
    flags = F::NONE;
    connman.ApplyWhitelistPermissions(flags, in10, ranges);
    // The relay bit is still set with relay off, because FORCE_RELAY contains it: 0xF0 | 0xC =
    // 0xFC.
    EXPECT_EQ(Bits(flags), 0xF0U | Bits(F::FORCE_RELAY));
}
} // namespace
