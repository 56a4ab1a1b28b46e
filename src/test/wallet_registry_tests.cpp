// The registry of loaded wallets: adding and removing, the release protocol (an unload that
// waits for the last holder, and gives the wallet's memory back to the system) and look-ups; the "wallet" start-up setting; and
// the resolution of wallet names into paths.

#include <wallet/wallet_registry.h>

#include <common/args.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams_select.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <util/sanitizer.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using wallet::CWallet;

/** The resident set of this process in bytes, from /proc; 0 when unreadable. */
uint64_t ResidentBytes()
{
    // The first two numbers in the file are total and resident size, both counted in pages. With
    // pages of 4096 bytes, 1000 resident pages give 4,096,000.
    std::ifstream statm{"/proc/self/statm"};
    uint64_t size{0}, resident{0};
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

class WalletRegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        m_chain.settings_file = true;
        m_context.chain = &m_chain;
    }
    // Lets go of wallets that a test left in the list while the chain and the directory still
    // exist. The test's own pointers are already gone by now, since they were local to its body.
    void TearDown() override
    {
        LOCK(m_context.wallet_list_mutex);
        m_context.loaded_wallets.clear();
    }

    // The wallet moves from its unique_ptr into a shared_ptr whose deleter is ReleaseWallet, so
    // dropping the last reference runs the release protocol instead of a plain delete. The counter
    // gives each wallet a fresh directory (w0, w1, ...), so two wallets can have the same name
    // without sharing files.
    std::shared_ptr<CWallet> NewWallet(const std::string& name)
    {
        return std::shared_ptr<CWallet>(test::MakeTestWallet(m_dir / ("w" + std::to_string(m_count++)), &m_chain, name).release(),
                                        wallet::ReleaseWallet);
    }
    std::vector<std::string> SettingNames()
    {
        std::vector<std::string> out;
        // The value is kept in a variable so that it lives as long as the loop over its elements.
        const common::SettingsValue stored = m_chain.storedSetting("wallet");
        for (const auto& v : stored.Values()) out.push_back(v.GetValStr());
        return out;
    }

    test::TempDir m_dir;
    test::FakeChain m_chain;
    wallet::WalletContext m_context;
    int m_count{0};
};

TEST_F(WalletRegistryTest, AddRemoveAndWaitForRelease)
{
    auto a = NewWallet("a");
    EXPECT_TRUE(wallet::AddWallet(m_context, a));
    // The refused second call leaves the list as it was, with a single entry.
    EXPECT_FALSE(wallet::AddWallet(m_context, a));
    EXPECT_EQ(wallet::ListLoadedWallets(m_context).size(), 1u);

    int unloads = 0;
    {
        // The scoped connection ends with the block, before the wallet is released, so the
        // callback cannot outlive its use of the counter. The second RemoveWallet returns false
        // and must not send the signal again.
        boost::signals2::scoped_connection c = a->NotifyUnload.connect([&] { ++unloads; });
        EXPECT_TRUE(wallet::RemoveWallet(m_context, a, std::nullopt));
        EXPECT_FALSE(wallet::RemoveWallet(m_context, a, std::nullopt));
    }
    EXPECT_EQ(unloads, 1);
    EXPECT_TRUE(wallet::ListLoadedWallets(m_context).empty());
    // No choice given: the settings file is left alone.
    EXPECT_EQ(m_chain.settings_writes, 0);

    // The waiter held the last reference: the wait returns at once and the name is gone again.
    std::weak_ptr<CWallet> watch = a;
    // The pointer is moved in because the wait lasts until no reference is left. A copy kept by
    // the caller would hold it up for good.
    wallet::WaitForWalletRelease(std::move(a));
    EXPECT_TRUE(watch.expired());
    // The set of names being unloaded is shared by the whole process and guarded by this mutex.
    LOCK(wallet::g_release_mutex);
    EXPECT_FALSE(wallet::g_unloading_names.count("a"));
}

TEST_F(WalletRegistryTest, WaitBlocksUntilTheLastHolderLetsGo)
{
    auto b = NewWallet("b");
    ASSERT_TRUE(wallet::AddWallet(m_context, b));
    ASSERT_TRUE(wallet::RemoveWallet(m_context, b, std::nullopt));
    std::atomic<bool> dropped{false};
    std::shared_ptr<CWallet> holder = b;
    // The thread takes over the second reference by move, which leaves holder empty; a reference
    // left in this function would block the wait below. The flag is set before the reset, since
    // the waiter may continue as soon as the reference is gone. Setting it afterwards would make
    // the check a race.
    std::thread other{[&, held = std::move(holder)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        dropped = true;
        held.reset();
    }};
    wallet::WaitForWalletRelease(std::move(b));
    EXPECT_TRUE(dropped);
    // The thread uses the flag by reference, so it must have finished before this function
    // returns.
    other.join();
}

TEST_F(WalletRegistryTest, ReleaseWithoutWaiterLeavesTheUnloadingNames)
{
    {
        LOCK(wallet::g_release_mutex);
        // A foreign entry stands in for another unload under way. Releasing "c" with nobody
        // waiting must neither remove this name nor leave its own behind.
        wallet::g_unloading_names.insert("someone else");
    }
    auto c = NewWallet("c");
    c.reset();
    LOCK(wallet::g_release_mutex);
    EXPECT_EQ(wallet::g_unloading_names, std::set<std::string>{"someone else"});
    // The set is global, so the entry would otherwise still be there for later tests.
    wallet::g_unloading_names.clear();
}

// The allocator keeps freed memory for the process unless told otherwise, and what the rest of
// the process allocated meanwhile (here a small block after every 256 transactions) keeps the
// heap from shrinking by itself: the release must hand the wallet's pages back.
TEST_F(WalletRegistryTest, ReleaseGivesTheWalletsMemoryBack)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the heap return is glibc's";
#endif
#if defined(HALMIRET_ASAN) || defined(HALMIRET_TSAN)
    GTEST_SKIP() << "the sanitizer's allocator, not glibc's, holds the heap";
#endif
    constexpr int TXS{40'000};
    std::vector<std::unique_ptr<char[]>> others;
    // Room for 157 pointers, exactly the number of blocks added below (t = 0, 256, ..., 39936).
    // The vector therefore does not grow while memory is being measured.
    others.reserve(TXS / 256 + 1);
    const uint64_t before{ResidentBytes()};
    ASSERT_GT(before, 0u) << "/proc/self/statm unreadable";
    auto w = NewWallet("big");
    for (int t = 0; t < TXS; ++t) {
        CMutableTransaction mtx;
        uint256 prev;
        // The low three bytes of t make each previous output different, and so each transaction
        // id. For t = 300 the bytes are 2c, 01, 00. Without this the transactions would be equal
        // and the wallet would not grow.
        prev.data()[0] = static_cast<unsigned char>(t);
        prev.data()[1] = static_cast<unsigned char>(t >> 8);
        prev.data()[2] = static_cast<unsigned char>(t >> 16);
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
        for (int o = 0; o < 8; ++o) mtx.vout.emplace_back(1000 + o, CScript() << OP_0 << std::vector<unsigned char>(32, o));
        test::PutWalletTx(*w, MakeTransactionRef(std::move(mtx)), wallet::TxStateInactive{});
        if (t % 256 == 0) others.push_back(std::make_unique<char[]>(64));
    }
    const uint64_t loaded{ResidentBytes()};
    // Growth of 32 million bytes is 800 for each of the 40,000 transactions. Below that, the
    // comparison that follows would say more about noise than about the release.
    ASSERT_GT(loaded, before + 32'000'000) << "the wallet is too small to tell";
    // The wallet was not added to the context, so this is the last reference and the release runs
    // here, on this thread. The small blocks in others stay allocated across it.
    w.reset();
    const uint64_t released{ResidentBytes()};
    // At most a quarter of the growth may remain. With 100 MB before and 180 MB loaded, the figure
    // after the release has to be under 120 MB.
    EXPECT_LT(released, before + (loaded - before) / 4)
        << "resident before " << before << ", loaded " << loaded << ", released " << released;
}

TEST_F(WalletRegistryTest, Lookups)
{
    auto a = NewWallet("a");
    auto upper = NewWallet("A");
    // Starts at a value no case below expects, so the 0 that follows must have been written by the
    // call.
    size_t count = 9;
    EXPECT_FALSE(wallet::SoleLoadedWallet(m_context, count));
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(wallet::AddWallet(m_context, a));
    EXPECT_EQ(wallet::SoleLoadedWallet(m_context, count), a);
    EXPECT_EQ(count, 1u);
    ASSERT_TRUE(wallet::AddWallet(m_context, upper));
    // With two wallets there is no sole one and the result is null. The count is what lets a
    // caller tell this from having no wallet loaded.
    EXPECT_FALSE(wallet::SoleLoadedWallet(m_context, count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(wallet::FindLoadedWallet(m_context, "A"), upper);
    EXPECT_EQ(wallet::FindLoadedWallet(m_context, "a"), a);
    // The name is two characters long, the second a zero byte. Comparing as C strings would stop
    // there and wrongly find "a".
    EXPECT_FALSE(wallet::FindLoadedWallet(m_context, std::string("a\0", 2)));
    EXPECT_FALSE(wallet::FindLoadedWallet(m_context, "a "));
    // The list keeps the order of adding: "a" comes before "A", whereas sorting by byte value
    // would put "A" first.
    EXPECT_EQ(wallet::ListLoadedWallets(m_context), (std::vector<std::shared_ptr<CWallet>>{a, upper}));

}

/** One name is one wallet: a second wallet object of a listed name is refused, is announced to
 *  no subscriber and is let go of; the first stays the one listed. */
TEST_F(WalletRegistryTest, ASecondWalletOfOneNameIsRefusedAndNeverAnnounced)
{
    auto first = NewWallet("w");
    auto second = NewWallet("w");
    int announced = 0;
    // The handler is kept in a variable for the whole test, as it stands for the subscription.
    const std::unique_ptr<interfaces::Handler> handler =
        wallet::HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet>) { ++announced; });
    wallet::DatabaseStatus status{};
    bilingual_str error;
    ASSERT_TRUE(wallet::ListAndAnnounceWallet(m_context, first, status, error));
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(wallet::AddWallet(m_context, second));
    EXPECT_EQ(wallet::ListLoadedWallets(m_context), (std::vector<std::shared_ptr<CWallet>>{first}));
    // Only a weak reference is kept, so that it does not itself keep the refused wallet alive.
    const std::weak_ptr<CWallet> watch = second;
    EXPECT_FALSE(wallet::ListAndAnnounceWallet(m_context, second, status, error));
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(status, wallet::DatabaseStatus::ALREADY_LOADED);
    EXPECT_EQ(error.original, "Wallet \"w\" is already loaded.");
    // The variable second is still in scope, so the wallet can be gone only because the refused
    // call emptied the caller's pointer.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(wallet::FindLoadedWallet(m_context, "w"), first);
    EXPECT_EQ(wallet::ListLoadedWallets(m_context), (std::vector<std::shared_ptr<CWallet>>{first}));
}

TEST_F(WalletRegistryTest, StartupSettingFollowsLoadsAndUnloads)
{
    EXPECT_TRUE(wallet::AddWalletSetting(m_chain, "x"));
    // Adding a name that is already listed succeeds but writes nothing, which is why the count
    // stays at 1. Removing an absent name below behaves in the same way.
    EXPECT_TRUE(wallet::AddWalletSetting(m_chain, "x"));
    EXPECT_EQ(SettingNames(), std::vector<std::string>{"x"});
    EXPECT_EQ(m_chain.settings_writes, 1);

    EXPECT_TRUE(wallet::RemoveWalletSetting(m_chain, "absent"));
    EXPECT_EQ(m_chain.settings_writes, 1);
    EXPECT_TRUE(wallet::AddWalletSetting(m_chain, "y"));
    EXPECT_TRUE(wallet::RemoveWalletSetting(m_chain, "x"));
    EXPECT_EQ(SettingNames(), std::vector<std::string>{"y"});
    // One write for the first "x", one for adding "y" and one for removing "x".
    EXPECT_EQ(m_chain.settings_writes, 3);

    // A single string is not a list: adding replaces it by one, removing leaves it.
    m_chain.stored["wallet"] = common::SettingsValue{"lone"};
    EXPECT_TRUE(wallet::RemoveWalletSetting(m_chain, "lone"));
    EXPECT_EQ(m_chain.stored["wallet"].GetValStr(), "lone");
    EXPECT_TRUE(wallet::AddWalletSetting(m_chain, "z"));
    EXPECT_EQ(SettingNames(), std::vector<std::string>{"z"});

    // Removing a wallet with a choice applies it; a failed write becomes the warning.
    auto w = NewWallet("z");
    ASSERT_TRUE(wallet::AddWallet(m_context, w));
    m_chain.settings_writable = false;
    std::vector<bilingual_str> warnings;
    // The wallet is removed although the setting cannot be written, so the result is true and the
    // failure shows only in the warnings. The text depends on the choice: false warns that the
    // wallet may still be loaded, true that it may not be.
    EXPECT_TRUE(wallet::RemoveWallet(m_context, w, false, warnings));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].original,
              "Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup.");
    warnings.clear();
    wallet::ApplyLoadOnStartup(m_chain, "new", true, warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].original,
              "Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup.");
    warnings.clear();
    m_chain.settings_writable = true;
    // Without a choice the setting is not touched, even though it could be written now; the next
    // call, with true, puts "new" at the end of the list.
    wallet::ApplyLoadOnStartup(m_chain, "new", std::nullopt, warnings);
    wallet::ApplyLoadOnStartup(m_chain, "new", true, warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(SettingNames().back(), "new");
    wallet::WaitForWalletRelease(std::move(w));
}

// Builds one entry of each kind that a wallet name can meet: a directory, a plain file, a file one
// level down, and links to a directory and to a file.
class WalletPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        // The quote and the ampersand in the directory name are there for the error message, which
        // has to escape both.
        m_wallets = m_dir / "wal\"l&ets";
        fs::create_directories(m_wallets / "sub");
        test::WriteTextFile(m_wallets / "file.dat", "x");
        test::WriteTextFile(m_wallets / "sub" / "inner.dat", "x");
        fs::create_directories(m_dir / "elsewhere");
        fs::create_directory_symlink(m_dir / "elsewhere", m_wallets / "dirlink");
        fs::create_symlink(m_wallets / "file.dat", m_wallets / "filelink");
        g_args.ForceSetValue("-walletdir", fs::PathToString(m_wallets));
    }
    // The argument table is global, so the override is replaced with an empty value before the
    // temporary directory goes away.
    void TearDown() override { g_args.ForceSetValue("-walletdir", common::SettingsValue{}); }

    test::TempDir m_dir;
    fs::path m_wallets;
};

TEST_F(WalletPathTest, NamesResolveUnderTheWalletDirectory)
{
    struct Case {
        std::string name;
        bool accepted;
        // Left empty for refused names, where there is no path to compare.
        fs::path expect{};
    };
    // A name is accepted if it leads to a directory, to nothing yet, or to a plain file directly
    // in the wallet directory. The empty name is the wallet directory itself, and an absolute path
    // is taken as it stands. A link to a directory passes, but a link to a file does not, and
    // neither does a file in a subdirectory or a name with a zero byte inside.
    const std::vector<Case> cases{
        {"", true, m_wallets},
        {"new", true, m_wallets / "new"},
        {"sub", true, m_wallets / "sub"},
        {"file.dat", true, m_wallets / "file.dat"},
        {"dirlink", true, m_wallets / "dirlink"},
        {"sub/inner.dat", false},
        {"filelink", false},
        {fs::PathToString(m_dir / "abs"), true, m_dir / "abs"},
        {std::string("new\0x", 5), false},
    };
    for (const Case& c : cases) {
        const util::Result<fs::path> got = wallet::ResolveWalletPath(c.name);
        EXPECT_EQ(bool(got), c.accepted) << c.name;
        // The path is read only when there is one, so an unexpected refusal is reported above and
        // does not stop the other cases.
        if (got && c.accepted) {
            EXPECT_EQ(*got, c.expect) << c.name;
        }
    }

    const util::Result<fs::path> refused = wallet::ResolveWalletPath("sub/inner.dat");
    ASSERT_FALSE(refused);
    const std::string dir = fs::PathToString(m_wallets);
    std::string quoted = dir;
    // In the message an ampersand goes before each quote and each ampersand of the directory, so
    // wal"l&ets appears as wal&"l&&ets.
    quoted.replace(quoted.find("\"l&"), 3, "&\"l&&");
    EXPECT_EQ(refused.GetError().original,
              "Invalid -wallet path 'sub/inner.dat'. -wallet path should point to a directory where wallet.dat and "
              "database/log.?????????? files can be stored, a location where such a directory could be created, or (for "
              "backwards compatibility) the name of an existing data file in -walletdir (\"" + quoted + "\")");

    // Starts as OK, so BAD_PATH below must come from the call. Opening by name refuses with the
    // same message as resolving the path.
    wallet::DatabaseStatus status{wallet::DatabaseStatus::OK};
    bilingual_str error;
    EXPECT_FALSE(wallet::OpenNamedWalletDatabase("filelink", {}, status, error));
    EXPECT_EQ(status, wallet::DatabaseStatus::BAD_PATH);
    EXPECT_TRUE(error.original.starts_with("Invalid -wallet path 'filelink'."));
}

} // namespace
