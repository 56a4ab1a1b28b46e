// The wallet directory, the wallet feature versions and the default descriptors.

#include <wallet/walletutil.h>

#include <common/args.h>
#include <common/settings.h>
#include <kernel/chainparams_select.h>
#include <script/key.h>
#include <script/key_io.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

using wallet::ClosestWalletFeature;
using wallet::FeatureSupported;

// Points the process-wide g_args at a fresh temporary data directory on regtest for each test.
// m_netdir is the network-specific directory under it, where WalletDirectory looks for its
// default.
class WalletDirectoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The chain is chosen first because the network-specific path resolved below depends on
        // it.
        ChooseChainParams(ChainType::REGTEST);
        g_args.ForceSetValue("-datadir", fs::PathToString(m_dir.path()));
        // Paths resolved earlier may be cached, so without this the new -datadir could go
        // unnoticed.
        g_args.ForgetCachedPaths();
        m_netdir = g_args.ResolveDataDir(/*net_specific=*/true);
        fs::create_directories(m_netdir);
    }
    void TearDown() override
    {
        // The settings map stores the name without its leading dash. Erasing the entry makes the
        // option unset again, so a later test sees the default instead of this test's value.
        g_args.WithSettingsLocked([](common::Settings& s) { s.forced_settings.erase("walletdir"); });
        g_args.ForceSetValue("-datadir", "");
        g_args.ForgetCachedPaths();
    }
    void WalletDir(const common::SettingsValue& value) { g_args.ForceSetValue("-walletdir", value); }

    test::TempDir m_dir;
    fs::path m_netdir;
};

TEST_F(WalletDirectoryTest, DefaultIsTheWalletsSubdirectoryWhenItIsADirectory)
{
    EXPECT_EQ(wallet::WalletDirectory(), m_netdir);
    // A plain file of that name does not count: the result stays the network directory, as when
    // nothing exists there.
    test::WriteTextFile(m_netdir / "wallets", "not a directory");
    EXPECT_EQ(wallet::WalletDirectory(), m_netdir);
    // The file must go first, since a directory cannot be created under a name already taken.
    fs::remove(m_netdir / "wallets");
    fs::create_directory(m_netdir / "wallets");
    EXPECT_EQ(wallet::WalletDirectory(), m_netdir / "wallets");
}

TEST_F(WalletDirectoryTest, GivenWalletDirMustBeADirectory)
{
    const fs::path dir = m_dir / "mine";
    fs::create_directory(dir);
    const fs::path link = m_dir / "link";
    fs::create_directory_symlink(dir, link);
    const fs::path file = m_dir / "file";
    test::WriteTextFile(file, "x");
    fs::create_directory(m_netdir / "wallets"); // the default must not be used once -walletdir is given

    // An empty want means the setting is refused. A symlink to a directory is accepted and comes
    // back as the link itself, not its target.
    struct Case {
        common::SettingsValue value;
        fs::path want;
    };
    const Case cases[] = {
        {fs::PathToString(dir), dir},
        {fs::PathToString(link), link},
        {fs::PathToString(file), fs::path{}},
        {fs::PathToString(m_dir / "missing"), fs::path{}},
        {common::SettingsValue{false}, fs::path{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.Serialize());
        WalletDir(c.value);
        EXPECT_EQ(wallet::WalletDirectory(), c.want);
    }
}

TEST(WalletFeature, LookupsOverTheFeatureTable)
{
    // Equality is enough for support; one version lower is not.
    EXPECT_TRUE(FeatureSupported(139900, 139900));
    EXPECT_FALSE(FeatureSupported(139899, 139900));
    struct Case {
        int32_t version;
        int32_t want;
    };
    // The result is the highest table entry not above the version: 169899 falls just short of
    // 169900 and gives 159900. Anything below the lowest entry, 10500, gives 0, negative versions
    // included.
    for (const Case c : {Case{169901, 169900}, Case{169900, 169900}, Case{169899, 159900}, Case{159899, 139900},
                         Case{150000, 139900}, Case{139899, 130000}, Case{60000, 60000}, Case{59999, 40000},
                         Case{10500, 10500}, Case{10499, 0}, Case{-1, 0}, Case{INT32_MIN, 0}}) {
        EXPECT_EQ(ClosestWalletFeature(c.version), c.want) << c.version;
    }
}

class DefaultDescriptor : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Deriving the public key needs the elliptic curve context to be running.
        EnsureEccStarted();
        CExtKey master;
        const std::byte seed[16]{};
        master.SetMasterSeed(seed);
        m_xpub = master.ToExtPubKey();
    }
    void TearDown() override
    {
        // Mock time and chain parameters are global, so both are put back for the tests that
        // follow.
        SetMockTimeSeconds(0);
        ChooseChainParams(ChainType::REGTEST);
    }
    CExtPubKey m_xpub;
};

TEST_F(DefaultDescriptor, TextForEveryOutputTypeOnMainAndTestNetworks)
{
    struct Case {
        OutputType type;
        bool internal;
        std::string main_form; // K stands for the key text, C for the coin type
    };
    const Case cases[] = {
        {OutputType::LEGACY, false, "pkh(K/44h/C/0h/0/*)"},
        {OutputType::P2SH_SEGWIT, true, "sh(wpkh(K/49h/C/0h/1/*))"},
        {OutputType::BECH32, false, "wpkh(K/84h/C/0h/0/*)"},
        {OutputType::BECH32M, true, "tr(K/86h/C/0h/1/*)"},
        {OutputType::MLDSA87, false, "mldsa87(K/87h/C/0h/0/*)"},
        {OutputType::MLDSA44, true, "mldsa(K/44h/C/0h/1/*)"},
    };
    SetMockTimeSeconds(1700000000);
    for (const ChainType chain : {ChainType::MAIN, ChainType::REGTEST, ChainType::SIGNET}) {
        ChooseChainParams(chain);
        // The key's text prefix differs by chain, so it is encoded only after the chain is chosen.
        const std::string key = EncodeExtendedPubKey(m_xpub);
        const std::string coin = chain == ChainType::MAIN ? "0h" : "1h";
        for (const Case& c : cases) {
            std::string want = c.main_form;
            want.replace(want.find('K'), 1, key);
            want.replace(want.find("/C/"), 3, "/" + coin + "/");
            SCOPED_TRACE(want);
            const wallet::WalletDescriptor wd = wallet::GenerateWalletDescriptor(m_xpub, c.type, c.internal);
            // A fatal check, because the pointer is dereferenced next.
            ASSERT_TRUE(wd.descriptor);
            const std::string text = wd.descriptor->ToString();
            // ToString appends a checksum after '#', which is cut off before comparing.
            EXPECT_EQ(text.substr(0, text.find('#')), want);
            EXPECT_EQ(wd.id, DescriptorIdOf(*wd.descriptor));
            EXPECT_EQ(wd.creation_time, 1700000000);
            // A new descriptor has an empty range and nothing derived or cached yet.
            EXPECT_EQ(wd.range_start, 0);
            EXPECT_EQ(wd.range_end, 0);
            EXPECT_EQ(wd.next_index, 0);
            EXPECT_TRUE(wd.cache.GetMlDsaPrograms().empty() && wd.cache.GetParentExtPubKeys().empty());
        }
    }
}

TEST_F(DefaultDescriptor, SameKeyGivesTheSameIdAndOnlyTheTimeDiffers)
{
    ChooseChainParams(ChainType::REGTEST);
    // Two different mock times show that the creation time plays no part in the id.
    SetMockTimeSeconds(1000);
    const auto a = wallet::GenerateWalletDescriptor(m_xpub, OutputType::MLDSA87, false);
    SetMockTimeSeconds(2000);
    const auto b = wallet::GenerateWalletDescriptor(m_xpub, OutputType::MLDSA87, false);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.descriptor->ToString(), b.descriptor->ToString());
    EXPECT_NE(a.creation_time, b.creation_time);
    // The change and receive descriptors, and other types, are distinct.
    EXPECT_NE(wallet::GenerateWalletDescriptor(m_xpub, OutputType::MLDSA87, true).id, a.id);
    EXPECT_NE(wallet::GenerateWalletDescriptor(m_xpub, OutputType::MLDSA44, false).id, a.id);
}

TEST_F(DefaultDescriptor, UnknownOutputTypeIsAProgrammingError)
{
    // The threadsafe style runs the test afresh in a child process, SetUp included.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must die, and its error output must contain "prefix".
    EXPECT_DEATH(wallet::GenerateWalletDescriptor(m_xpub, OutputType::UNKNOWN, false), "prefix");
}

} // namespace
