// The start-up checks and the shutdown of the loaded wallets: the three -walletdir errors, the
// duplicate, missing and broken wallets of the "wallet" setting (the question, and what its
// answer does to the setting), the unnamed wallet's probe, and unloading in reverse order.

#include <wallet/load.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <wallet/context.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test works in its own temporary directory with a fake chain, whose recorded errors,
// warnings and questions stand for what a user would have seen. The context points at that chain
// and at g_args, which is shared by the whole process, so whatever a test forces there has to be
// taken back afterwards.
class WalletStartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        m_wallets = m_dir / "wallets";
        fs::create_directories(m_wallets);
        g_args.ForceSetValue("-walletdir", fs::PathToString(m_wallets));
        m_chain.settings_file = true;
        m_context.chain = &m_chain;
        m_context.args = &g_args;
    }
    void TearDown() override
    {
        // Null values replace both the directory set above and any wallet list that VerifyWallets
        // forced. Without this the next test in the process would start with the names and the
        // deleted directory of this one.
        g_args.ForceSetValue("-walletdir", common::SettingsValue{});
        g_args.ForceSetValue("-wallet", common::SettingsValue{});
    }

    // The database is created while `chain` is selected, and regtest is selected again at the end.
    // Passing MAIN therefore gives a wallet that exists but belongs to another network, which is
    // how the tests obtain one that cannot be loaded.
    void MakeWallet(const fs::path& dir, ChainType chain = ChainType::REGTEST)
    {
        ChooseChainParams(chain);
        wallet::DatabaseOptions options;
        options.must_create = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::CreateSQLiteDatabase(dir, options, status, error);
        ASSERT_TRUE(db) << error.original;
        // A wallet has records; a file without any is no wallet to load.
        ASSERT_TRUE(db->MakeBatch()->WriteKey(DataStream{std::as_bytes(std::span{"k", 1})}, DataStream{std::as_bytes(std::span{"v", 1})}));
        ChooseChainParams(ChainType::REGTEST);
    }
    // Replaces the names in effect for the start-up and leaves m_chain.stored alone. The two can
    // differ: the duplicates test below has four names in effect and two stored.
    void Names(std::vector<std::string> names)
    {
        auto& values = m_chain.setting_values["wallet"];
        values.clear();
        for (const std::string& n : names) values.emplace_back(n);
    }

    test::TempDir m_dir;
    fs::path m_wallets;
    test::FakeChain m_chain;
    wallet::WalletContext m_context;
};

TEST_F(WalletStartupTest, WalletDirectoryErrors)
{
    test::WriteTextFile(m_dir / "plain", "x");
    fs::create_directories(m_dir / "rel");
    const fs::path cwd = fs::current_path();
    // The relative cases depend on the current directory. From here "rel" exists and is refused
    // only for being relative, while "absent-rel" resolves to nothing and gets the other error, so
    // existence is tested before the form of the path.
    fs::current_path(m_dir.path());
    struct Case {
        std::string walletdir;
        std::string error;
    };
    const std::vector<Case> cases{
        {fs::PathToString(m_dir / "absent"), "Specified -walletdir \"" + fs::PathToString(m_dir / "absent") + "\" does not exist"},
        {"absent-rel", "Specified -walletdir \"absent-rel\" does not exist"},
        {fs::PathToString(m_dir / "plain"), "Specified -walletdir \"" + fs::PathToString(m_dir / "plain") + "\" is not a directory"},
        {"rel", "Specified -walletdir \"rel\" is a relative path"},
    };
    for (const Case& c : cases) {
        m_chain.init_errors.clear();
        g_args.ForceSetValue("-walletdir", c.walletdir);
        EXPECT_FALSE(wallet::VerifyWallets(m_context)) << c.walletdir;
        ASSERT_EQ(m_chain.init_errors.size(), 1u) << c.walletdir;
        EXPECT_EQ(m_chain.init_errors[0], c.error);
    }
    // A usable directory reached through "..": forced to its canonical form.
    g_args.ForceSetValue("-walletdir", fs::PathToString(m_dir / "rel" / ".." / "wallets"));
    EXPECT_TRUE(wallet::VerifyWallets(m_context));
    EXPECT_EQ(g_args.GetStringArg("-walletdir", ""), fs::PathToString(fs::canonical(m_wallets)));
    // The current directory belongs to the process, and the one entered above is temporary.
    fs::current_path(cwd);
}

TEST_F(WalletStartupTest, DuplicatesMissingAndBrokenWallets)
{
    MakeWallet(m_wallets / "good");
    MakeWallet(m_wallets / "foreign", ChainType::MAIN);
    m_chain.stored["wallet"] = common::SettingsValue{common::SettingsValue::VARR};
    m_chain.stored["wallet"].Append(common::SettingsValue{"foreign"});
    m_chain.stored["wallet"].Append(common::SettingsValue{"good"});
    // Each name takes a different path: the second "good" is warned about as a duplicate,
    // "missing" is skipped with a warning, and "foreign" exists but cannot be loaded, so it alone
    // raises a question.
    Names({"good", "good", "missing", "foreign"});

    // Abort: the start-up stops and the setting keeps the name.
    m_chain.answer = false;
    EXPECT_FALSE(wallet::VerifyWallets(m_context));
    ASSERT_EQ(m_chain.init_warnings.size(), 2u);
    EXPECT_EQ(m_chain.init_warnings[0], "Ignoring duplicate -wallet good.");
    EXPECT_TRUE(m_chain.init_warnings[1].starts_with("Skipping -wallet path that doesn't exist. ")) << m_chain.init_warnings[1];
    ASSERT_EQ(m_chain.questions.size(), 1u);
    EXPECT_TRUE(m_chain.questions[0].ends_with("\n\nContinue without this wallet?")) << m_chain.questions[0];
    EXPECT_EQ(m_chain.question_style, 0x10040402u);
    // Both "foreign" and "good" are still stored: a refused question must not change the list.
    EXPECT_EQ(m_chain.stored["wallet"].size(), 2u);

    // OK: the broken wallet leaves the stored list, which is forced for the loading step.
    m_chain.answer = true;
    EXPECT_TRUE(wallet::VerifyWallets(m_context));
    ASSERT_EQ(m_chain.stored["wallet"].size(), 1u);
    EXPECT_EQ(m_chain.stored["wallet"][0].GetValStr(), "good");
    // The forced setting may come back as one array or as separate values. Both forms are
    // flattened into names, so the comparison checks the content and not the shape.
    const std::vector<common::SettingsValue> forced = g_args.GetSettingValues("-wallet");
    std::vector<std::string> forced_names;
    for (const auto& v : forced) {
        if (v.IsArray()) {
            for (const auto& e : v.Values()) forced_names.push_back(e.GetValStr());
        } else {
            forced_names.push_back(v.GetValStr());
        }
    }
    EXPECT_EQ(forced_names, std::vector<std::string>{"good"});

    // A value that is not a name.
    m_chain.setting_values["wallet"] = {common::SettingsValue{int64_t{1}}};
    m_chain.init_errors.clear();
    EXPECT_FALSE(wallet::VerifyWallets(m_context));
    ASSERT_EQ(m_chain.init_errors.size(), 1u);
    EXPECT_TRUE(m_chain.init_errors[0].starts_with("Invalid value detected for '-wallet' or '-nowallet'."));
}

// A wallet that cannot be loaded while the node is stopping: nobody is there to answer, and the
// stop is no reason to drop it from the next start.
TEST_F(WalletStartupTest, NothingIsAskedOrDroppedOnceTheNodeIsStopping)
{
    MakeWallet(m_wallets / "foreign", ChainType::MAIN);
    m_chain.stored["wallet"] = common::SettingsValue{common::SettingsValue::VARR};
    m_chain.stored["wallet"].Append(common::SettingsValue{"foreign"});
    Names({"foreign"});
    // The chain reports the stop for the whole call, so the unloadable wallet is met with the
    // shutdown already under way.
    m_chain.shutdown_requested = [] { return true; };
    test::LogCapture log;
    // The check succeeds although the wallet is not usable. Returning false would look like a
    // start-up error, and the log line tested below is what remains to tell of it.
    EXPECT_TRUE(wallet::VerifyWallets(m_context));
    EXPECT_TRUE(m_chain.questions.empty());
    EXPECT_TRUE(m_chain.init_errors.empty());
    ASSERT_EQ(m_chain.stored["wallet"].size(), 1u);
    EXPECT_EQ(m_chain.stored["wallet"][0].GetValStr(), "foreign");
    EXPECT_NE(log.Text().find("Wallet foreign is not loaded, the node is stopping: "), std::string::npos);
}

// With no wallet configured the first check finds nothing and leaves the stored setting null. Once
// a database lies directly in the wallet directory, not in a subdirectory, the second check adds
// it as the single entry.
TEST_F(WalletStartupTest, UnnamedWalletProbe)
{
    EXPECT_TRUE(wallet::VerifyWallets(m_context));
    EXPECT_TRUE(m_chain.stored["wallet"].IsNull());
    MakeWallet(m_wallets);
    EXPECT_TRUE(wallet::VerifyWallets(m_context));
    ASSERT_EQ(m_chain.stored["wallet"].size(), 1u);
    EXPECT_EQ(m_chain.stored["wallet"][0].GetValStr(), "");
    // Put in place without writing the settings file.
    EXPECT_EQ(m_chain.settings_writes, 0);
}

TEST_F(WalletStartupTest, UnloadGoesInReverseOrder)
{
    test::LogCapture log;
    for (const char* name : {"a", "b", "c"}) {
        // Ownership moves from the unique_ptr to a shared_ptr whose deleter is ReleaseWallet. The
        // local handle ends with each pass of the loop, so the test holds no reference that could
        // delay the release during unloading.
        std::shared_ptr<wallet::CWallet> w(test::MakeTestWallet(m_dir / name, &m_chain, name).release(), wallet::ReleaseWallet);
        ASSERT_TRUE(wallet::AddWallet(m_context, w));
    }
    wallet::FlushWallets(m_context);
    wallet::UnloadWallets(m_context);
    EXPECT_TRUE(wallet::ListLoadedWallets(m_context).empty());
    const std::string text = log.Text();
    const size_t c = text.find("Releasing wallet c..");
    const size_t b = text.find("Releasing wallet b..");
    const size_t a = text.find("Releasing wallet a..");
    // A missing line would give npos, the largest size_t. Once `a` is known to be found, c < b < a
    // also proves that the other two lines are present.
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(c, b);
    EXPECT_LT(b, a);
}

} // namespace
