// The wallet loader over a chain without a node: creating, loading, restoring and listing wallets
// by name and what each failure leaves on disk; whether a wallet is encrypted, loaded or not; two
// loads of one name at once; what a migration reports; the wallet commands' view of the loader's
// context; and what the loader's destruction releases.

#include <interfaces/wallet.h>

#include <common/args.h>
#include <interfaces/handler.h>
#include <json/univalue.h>
#include <kernel/chainparams_select.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/btree_writer.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_load_records.h>
#include <test/util/wallet_scripted_chain.h>
#include <util/chaintype.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

/** The scripted chain, recording the RPC commands registered with it. */
class RecordingChain : public test::ScriptedChain
{
public:
    // Entries point at the caller's commands, so each command must outlive its entry. A list keeps
    // the other iterators valid when one entry is erased, so the handlers can be dropped in any
    // order.
    std::list<const CRPCCommand*> commands;

    // The returned handler is what keeps the entry: its clean-up erases that one entry through the
    // captured iterator. It also captures the chain itself, so handlers must be gone before the
    // chain is destroyed.
    std::unique_ptr<interfaces::Handler> registerRpcCommand(const CRPCCommand& command) override
    {
        // Inserting at the end keeps the order of registration, which
        // WalletCommandsSeeTheLoadersContext relies on when it pairs the entries with the command
        // table by position.
        const auto it = commands.insert(commands.end(), &command);
        return interfaces::MakeCleanupHandler([this, it] { commands.erase(it); });
    }
    // Linear search that returns the first entry of that name, or null if there is none. The
    // result is valid only while the command stays registered.
    const CRPCCommand* Find(const std::string& name) const
    {
        for (const CRPCCommand* command : commands) {
            if (command->name == name) return command;
        }
        return nullptr;
    }
};

// Gives each test its own temporary wallet directory, chain and loader. The settings go through
// the process-wide g_args, so TearDown has to undo what SetUp or a test put there.
class WalletLoaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        m_wallets = m_dir / "wallets";
        fs::create_directories(m_wallets);
        g_args.ForceSetValue("-walletdir", fs::PathToString(m_wallets));
        // One key per descriptor keeps the creations quick.
        g_args.ForceSetValue("-keypool", "1");
        m_chain.settings_file = true;
        m_chain.Grow(3);
        m_loader = wallet::MakeWalletLoader(m_chain, g_args);
    }
    void TearDown() override
    {
        // The loader goes first, while the chain and the settings it was made with are still in
        // place. A test may have reset it already; a second reset of an empty pointer does
        // nothing.
        m_loader.reset();
        // Covers the options a single test sets as well as the two from SetUp, so a test that
        // stops at a failed assertion cannot pass its settings on to the next one.
        for (const char* name : {"-walletdir", "-keypool", "-addresstype", "-mintxfee"}) {
            g_args.ForceSetValue(name, common::SettingsValue{});
        }
    }

    // A failure is recorded but does not end the test, since the fatal assertions cannot be used
    // in a function that returns a value. Callers therefore check for null. With no passphrase the
    // wallet is unencrypted. The loader keeps the wallet loaded even after the returned interface
    // is dropped.
    std::unique_ptr<interfaces::Wallet> Create(const std::string& name, const SecureString& passphrase = {})
    {
        std::vector<bilingual_str> warnings;
        auto made = m_loader->createWallet(name, passphrase, wallet::WALLET_FLAG_DESCRIPTORS, warnings);
        if (!made) ADD_FAILURE() << name << ": " << util::ErrorString(made).original;
        return made ? std::move(*made) : nullptr;
    }
    /** Unloads the wallet and lets go of the interface, so its files are closed. */
    static void Unload(std::unique_ptr<interfaces::Wallet>& wallet)
    {
        // Takes the caller's pointer by reference and leaves it null on success. If the unload is
        // refused, the assertion returns from this function only: the caller goes on, with its
        // pointer still set.
        ASSERT_TRUE(wallet->unloadWallet());
        wallet.reset();
    }
    /** What the wallet directory holds, by name relative to it. */
    std::vector<std::string> Entries() const
    {
        // Folders are listed as well as files, so a folder "fresh" with nothing in it gives
        // {"fresh"}. Iteration order is unspecified, hence the sort: two snapshots can then be
        // compared directly.
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(m_wallets)) {
            names.push_back(fs::PathToString(fs::relative(entry.path(), m_wallets)));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are destroyed in reverse order, so the loader would go before the chain it refers
    // to, and the temporary directory last, once nothing declared after it can still have files
    // open in it.
    test::TempDir m_dir;
    fs::path m_wallets;
    RecordingChain m_chain;
    std::unique_ptr<interfaces::WalletLoader> m_loader;
};

TEST_F(WalletLoaderTest, CreateAndLoadRefuseTheWrongName)
{
    auto first = Create("w");
    ASSERT_TRUE(first);

    struct Case {
        const char* what;
        bool unload_first;
    };
    // The order of the rows matters: the first needs the wallet loaded, and the second unloads it
    // and leaves it so for the reload after the loop.
    for (const Case& c : {Case{"while loaded", false}, Case{"while only on disk", true}}) {
        SCOPED_TRACE(c.what);
        if (c.unload_first && first) Unload(first);
        // Taken after the unload, so that a difference later can only come from the refused
        // creation. The file's bytes are kept too, because a file overwritten in place would leave
        // the names unchanged.
        const std::vector<std::string> before = Entries();
        const std::string data = test::ReadTextFile(m_wallets / "w" / "wallet.dat");
        std::vector<bilingual_str> warnings;
        auto again = m_loader->createWallet("w", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings);
        ASSERT_FALSE(again);
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix; the detail that follows it is left open.
        EXPECT_EQ(util::ErrorString(again).original.rfind("Wallet file verification failed.", 0), 0u)
            << util::ErrorString(again).original;
        // The existing wallet is left as it was.
        EXPECT_EQ(Entries(), before);
        EXPECT_EQ(test::ReadTextFile(m_wallets / "w" / "wallet.dat"), data);
    }
    std::vector<bilingual_str> warnings;
    // The wallet is only on disk by now. That it loads shows the two refused creations kept no
    // hold on its name or its file.
    auto reloaded = m_loader->loadWallet("w", warnings);
    ASSERT_TRUE(reloaded) << util::ErrorString(reloaded).original;
    EXPECT_EQ((*reloaded)->walletName(), "w");

    auto missing = m_loader->loadWallet("absent", warnings);
    ASSERT_FALSE(missing);
    EXPECT_EQ(util::ErrorString(missing).original.rfind("Wallet file verification failed.", 0), 0u)
        << util::ErrorString(missing).original;
    // Loading never makes what it did not find.
    EXPECT_FALSE(fs::exists(m_wallets / "absent"));
    // Only "w" counts: the failed load of "absent" must not leave an entry in the list.
    EXPECT_EQ(m_loader->getWallets().size(), 1u);
}

TEST_F(WalletLoaderTest, WalletIsEncryptedLoadedUnloadedAndUnknown)
{
    auto locked = Create("locked", "correct horse");
    auto open = Create("open");
    ASSERT_TRUE(locked && open);
    EXPECT_TRUE(m_loader->walletIsEncrypted("locked"));
    EXPECT_FALSE(m_loader->walletIsEncrypted("open"));

    // Unloaded, the answer comes from the master-key record in the file.
    Unload(locked);
    Unload(open);
    // With nothing loaded, the answers below cannot come from a wallet in memory.
    EXPECT_TRUE(m_loader->getWallets().empty());
    EXPECT_TRUE(m_loader->walletIsEncrypted("locked"));
    EXPECT_FALSE(m_loader->walletIsEncrypted("open"));

    // The look-up opened the file and closed it again: it still loads.
    std::vector<bilingual_str> warnings;
    EXPECT_TRUE(m_loader->loadWallet("locked", warnings));

    // A name that cannot be looked up answers false instead of raising an error. "LOCKED" differs
    // only in case from an encrypted wallet that is loaded at this point, so a comparison that
    // ignored case would answer true.
    for (const char* name : {"unknown", "../outside", "LOCKED"}) {
        EXPECT_FALSE(m_loader->walletIsEncrypted(name)) << name;
    }
    EXPECT_FALSE(fs::exists(m_wallets / "unknown"));
}

TEST_F(WalletLoaderTest, AFailedCreationLeavesNothingBehind)
{
    // Each row breaks one setting that creation reads, and also says whether the wallet's folder
    // is there beforehand. That flag decides what the directory must hold after the failure: the
    // empty folder, or nothing at all.
    struct Case {
        const char* option;
        const char* value;
        bool directory_existed;
        std::string error;
    };
    const std::vector<Case> cases{
        {"-addresstype", "nonsense", false, "Wallet creation failed. Unknown address type 'nonsense'"},
        {"-mintxfee", "lots", true, "Wallet creation failed. Invalid amount for -mintxfee=<amount>: 'lots'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        if (c.directory_existed) fs::create_directories(m_wallets / "fresh");
        g_args.ForceSetValue(c.option, c.value);
        std::vector<bilingual_str> warnings;
        auto made = m_loader->createWallet("fresh", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings);
        // Withdrawn before the assertions, so the retry below runs with valid settings.
        g_args.ForceSetValue(c.option, common::SettingsValue{});
        ASSERT_FALSE(made);
        EXPECT_EQ(util::ErrorString(made).original, c.error);
        EXPECT_TRUE(m_loader->getWallets().empty());
        // The database files are gone; a directory the user had made stays.
        EXPECT_EQ(Entries(), c.directory_existed ? std::vector<std::string>{"fresh"} : std::vector<std::string>{});

        // The name is free again.
        auto retry = Create("fresh");
        ASSERT_TRUE(retry);
        Unload(retry);
        // The retry succeeded and left a wallet behind. Without this removal the next row would
        // not start from an empty directory, and its creation would be refused because the name is
        // taken.
        fs::remove_all(m_wallets / "fresh");
    }
}

TEST_F(WalletLoaderTest, RestoreCleansUpOnlyWhatItMade)
{
    {
        auto source = Create("source");
        ASSERT_TRUE(source);
        // Unloading closes the file, so the copy taken below is of a database nobody is writing
        // to.
        Unload(source);
    }
    const fs::path backup = m_dir / "backup.dat";
    fs::copy_file(m_wallets / "source" / "wallet.dat", backup);
    const fs::path garbage = m_dir / "garbage.dat";
    // A plain run of 'x' can be copied like any file but is no database. The restore therefore
    // gets as far as placing the copy before it fails, which is when there is something to clean
    // up.
    test::WriteTextFile(garbage, std::string(4096, 'x'));

    // Three things that exist before the restores: a folder with a file in it, a file where the
    // folder would go, and an empty folder. None of them may be lost.
    fs::create_directories(m_wallets / "taken");
    test::WriteTextFile(m_wallets / "taken" / "wallet.dat", "keep me");
    test::WriteTextFile(m_wallets / "plain", "keep me too");
    fs::create_directories(m_wallets / "empty");

    struct Case {
        const char* name;
        fs::path backup;
        std::string error_start;
        /** What the wallet's path holds afterwards: "absent", "dir" (empty) or the file's text. */
        std::string after;
    };
    // The first three rows are refused with whatever is at the path untouched. The last two use
    // the same bad backup and differ only in who made the folder: "made" comes from the restore
    // and must go, while "empty" was there before and must stay, without the copied file.
    const std::vector<Case> cases{
        {"nobackup", m_dir / "absent.dat", "Backup file does not exist", "absent"},
        {"taken", backup, "Failed to restore wallet. Database file exists in '", "keep me"},
        {"plain", backup, "Failed to restore wallet. Database file exists '", "keep me too"},
        {"made", garbage, "Wallet file verification failed.", "absent"},
        {"empty", garbage, "Wallet file verification failed.", "dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bilingual_str> warnings;
        auto restored = m_loader->restoreWallet(c.backup, c.name, warnings);
        ASSERT_FALSE(restored);
        const std::string error = util::ErrorString(restored).original;
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
        const fs::path path = m_wallets / c.name;
        if (c.after == "absent") {
            EXPECT_FALSE(fs::exists(path));
        } else if (c.after == "dir") {
            EXPECT_TRUE(fs::is_directory(path));
            EXPECT_TRUE(fs::is_empty(path));
        } else {
            // "taken" is a folder, so its text is read from the wallet.dat inside; "plain" is
            // itself the file.
            const fs::path file = fs::is_directory(path) ? path / "wallet.dat" : path;
            EXPECT_EQ(test::ReadTextFile(file), c.after);
        }
    }

    // Without loading, the copy is all there is to do and it stays.
    wallet::DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    // Null is the expected result even though the copy worked, since no wallet is loaded to
    // return. The content is not examined either: the same garbage that was removed for "made"
    // above is kept here.
    EXPECT_FALSE(wallet::RestoreWallet(*m_loader->walletContext(), garbage, "kept", /*load_on_start=*/std::nullopt,
                                       status, error, warnings, /*load_after_restore=*/false));
    EXPECT_TRUE(fs::exists(m_wallets / "kept" / "wallet.dat"));

    // A good backup comes back as a loaded wallet.
    auto restored = m_loader->restoreWallet(backup, "restored", warnings);
    ASSERT_TRUE(restored) << util::ErrorString(restored).original;
    EXPECT_EQ((*restored)->walletName(), "restored");
    // Only "restored" is loaded: "source" was unloaded, "kept" was only copied, and the failed
    // restores added nothing.
    EXPECT_EQ(m_loader->getWallets().size(), 1u);
}

TEST_F(WalletLoaderTest, TwoLoadsOfOneNameAtOnce)
{
    {
        auto w = Create("shared");
        ASSERT_TRUE(w);
        // The wallet has to exist only on disk before the subscription below, so that the callback
        // runs for the load under test and not for this creation.
        Unload(w);
    }
    // Empty until the second load has returned, which tells a callback that never ran from a load
    // that was refused. The other thread writes it, and it is read only after the join.
    std::optional<util::Result<std::unique_ptr<interfaces::Wallet>>> second;
    bool name_held_during_load{false};
    // The load callback runs inside the first load, while the name is being loaded: a second
    // load from another thread at that moment must be refused at once, not wait or load twice.
    auto handler = m_loader->handleLoadWallet([&](std::unique_ptr<interfaces::Wallet>) {
        // The mutex is held for the look-up alone and is free again before the other thread
        // starts, as its load has to consult the same set of names.
        name_held_during_load = WITH_LOCK(wallet::g_loading_mutex, return wallet::g_loading_names.contains("shared"));
        std::thread other{[&] {
            std::vector<bilingual_str> warnings;
            second = m_loader->loadWallet("shared", warnings);
        }};
        // Joining inside the callback keeps the first load unfinished until the second has its
        // answer. A second load that waited for the first would hang here instead of passing.
        other.join();
    });
    std::vector<bilingual_str> warnings;
    auto first = m_loader->loadWallet("shared", warnings);
    handler.reset();

    ASSERT_TRUE(first) << util::ErrorString(first).original;
    EXPECT_TRUE(name_held_during_load);
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(*second);
    EXPECT_EQ(util::ErrorString(*second).original, "Wallet already loading.");
    // The refused load did not free the name of the first, and the first freed it when done.
    EXPECT_FALSE(WITH_LOCK(wallet::g_loading_mutex, return wallet::g_loading_names.contains("shared")));
    EXPECT_EQ(m_loader->getWallets().size(), 1u);
}

TEST_F(WalletLoaderTest, ListingAndLoadSubscriptions)
{
    EXPECT_TRUE(m_loader->getWallets().empty());
    EXPECT_TRUE(m_loader->listWalletDir().empty());
    EXPECT_EQ(m_loader->getWalletDir(), fs::PathToString(m_wallets));

    std::vector<std::string> announced;
    // The subscription covers creations as well as loads: the wallets announced below are all
    // newly created.
    auto handler = m_loader->handleLoadWallet(
        [&](std::unique_ptr<interfaces::Wallet> wallet) { announced.push_back(wallet->walletName()); });
    auto a = Create("a");
    auto b = Create("sub/b");
    // Ends the subscription, so "c" is missing from the announcements although it is in the
    // loader's list.
    handler.reset();
    auto c = Create("c");
    EXPECT_EQ(announced, (std::vector<std::string>{"a", "sub/b"}));

    std::vector<std::string> names;
    for (const auto& wallet : m_loader->getWallets()) names.push_back(wallet->walletName());
    // The list keeps the order of loading; sorted by name, "c" would come before "sub/b".
    EXPECT_EQ(names, (std::vector<std::string>{"a", "sub/b", "c"}));
    // Each call makes new interface objects.
    EXPECT_NE(m_loader->getWallets().front().get(), m_loader->getWallets().front().get());

    auto listed = m_loader->listWalletDir();
    // The order found on disk is not part of what is checked, unlike that of getWallets above.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"a", "sqlite"}, {"c", "sqlite"}, {"sub/b", "sqlite"}}));
    wallet::WalletContext& context = *m_loader->walletContext();
    EXPECT_EQ(WITH_LOCK(context.wallet_list_mutex, return context.loaded_wallets.size()), 3u);
}

TEST_F(WalletLoaderTest, MigrateReportsTheWalletsItMade)
{
    // A legacy file with keys of its own and nothing watched: one descriptor wallet comes out.
    const fs::path scratch = m_dir / "scratch";
    {
        // The wallet lives in a scratch database only to produce genuine records. The scope
        // destroys it before the same database is opened again to read them.
        std::unique_ptr<wallet::CWallet> w = test::MakeTestWallet(scratch, nullptr, "legacy");
        LOCK(w->m_wallet_mutex);
        {
            wallet::WalletBatch batch{w->GetDatabase()};
            w->RaiseMinVersion(wallet::FEATURE_CURRENT, &batch);
            ASSERT_TRUE(batch.StoreBestBlock(m_chain.getLocatorForBlock(m_chain.active.back())));
        }
        w->m_keypool_size = 1;
        wallet::LegacyScriptPubKeyMan* legacy = w->EnsureLegacyKeyManager();
        ASSERT_NE(legacy, nullptr);
        ASSERT_TRUE(legacy->SetupKeyGeneration());
    }
    std::vector<std::pair<std::string, std::string>> records;
    {
        auto db = test::OpenFaultyDatabase(scratch);
        auto batch = db->MakeBatch(/*flush_on_close=*/true);
        auto cursor = batch->GetNewCursor();
        DataStream key, value;
        // Any status other than MORE ends the loop, and a missing cursor leaves the records empty.
        // The bytes are copied out in each round because both streams are reused.
        while (cursor && cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
            records.emplace_back(key.str(), value.str());
        }
    }
    fs::create_directories(m_wallets / "legacy");
    // The same records are written out again as a legacy file under the name that the migration is
    // asked for.
    test::WriteBytesFile(m_wallets / "legacy" / "wallet.dat", test::BtreeWriter::Build(records));

    auto migrated = m_loader->migrateWallet("legacy", {});
    ASSERT_TRUE(migrated) << util::ErrorString(migrated).original;
    ASSERT_TRUE(migrated->wallet);
    EXPECT_EQ(migrated->wallet->walletName(), "legacy");
    // The name is unchanged, so this is what shows that the wallet behind it was replaced.
    EXPECT_FALSE(migrated->wallet->isLegacyWallet());
    EXPECT_FALSE(migrated->watch_only_wallet_name.has_value());
    EXPECT_FALSE(migrated->solvables_wallet_name.has_value());
    EXPECT_TRUE(fs::exists(migrated->backup_path)) << fs::PathToString(migrated->backup_path);

    // Its failure text comes back unchanged.
    auto again = m_loader->migrateWallet("legacy", {});
    ASSERT_FALSE(again);
    EXPECT_EQ(util::ErrorString(again).original, "Error: This wallet is already a descriptor wallet");
}

TEST_F(WalletLoaderTest, WalletCommandsSeeTheLoadersContext)
{
    // Starts with a value of an unrelated type, so the call has to replace the content rather than
    // fill only an empty holder.
    std::any holder{42};
    m_loader->fillContext(holder);
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrong
    // type shows up as a failed comparison with null. What the holder carries is a pointer to the
    // loader's own context, not a copy of it.
    ASSERT_EQ(std::any_cast<wallet::WalletContext*>(&holder) ? *std::any_cast<wallet::WalletContext*>(&holder) : nullptr,
              m_loader->walletContext());

    m_loader->registerRpcs();
    const auto table = wallet::GetWalletRPCCommands();
    // Fatal, because the loop below indexes the table by the position of each registered command
    // and would run past its end if more were registered.
    ASSERT_EQ(m_chain.commands.size(), table.size());
    size_t i{0};
    for (const CRPCCommand* registered : m_chain.commands) {
        // Copies, with everything but the actor kept.
        const CRPCCommand& original = table[i++];
        EXPECT_NE(registered, &original);
        EXPECT_EQ(registered->name, original.name);
        EXPECT_EQ(registered->category, original.category);
        EXPECT_EQ(registered->param_names, original.param_names);
        EXPECT_EQ(registered->handler_id, original.handler_id);
    }

    const CRPCCommand* listwallets = m_chain.Find("listwallets");
    if (!listwallets) GTEST_SKIP() << "the wallet command table has no listwallets yet";
    auto w = Create("seen");
    ASSERT_TRUE(w);
    // The caller's request carries no context; the wrapper puts the loader's in.
    JSONRPCRequest request;
    request.method = "listwallets";
    request.params = UniValue{UniValue::VARR};
    request.wallet_restriction = "";
    UniValue result;
    // Calls the registered copy's actor directly, without going through a server's dispatch, so
    // the context can come only from the wrapper.
    ASSERT_TRUE(listwallets->actor(request, result, /*last_handler=*/true));
    ASSERT_TRUE(result.IsArray());
    // Exactly the one wallet created above, which shows that the command reads this loader's list.
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].GetValStr(), "seen");
    // The caller's own request comes back unchanged; the context must not leak into it.
    EXPECT_FALSE(request.context.has_value());
}

TEST_F(WalletLoaderTest, DestroyingTheLoaderReleasesWalletsAndCommands)
{
    {
        // The interface is dropped at the end of this scope while the loader still holds the
        // wallet. The refusal below depends on that.
        auto w = Create("kept");
        ASSERT_TRUE(w);
    }
    // The wallet is open in the first loader: a second context cannot take its file.
    RecordingChain other_chain;
    other_chain.Grow(3);
    // Built from the same settings, so it looks in the same wallet directory, but with a context
    // and a chain of its own.
    auto other = wallet::MakeWalletLoader(other_chain, g_args);
    std::vector<bilingual_str> warnings;
    EXPECT_FALSE(other->loadWallet("kept", warnings));

    // Gives the destruction something to take back; otherwise the check for an empty command list
    // would pass trivially.
    m_loader->registerRpcs();
    m_loader.reset();
    EXPECT_TRUE(m_chain.commands.empty());
    // The same call that was refused above. It succeeds only if destroying the first loader closed
    // the wallet's file, although nobody unloaded the wallet explicitly.
    auto reloaded = other->loadWallet("kept", warnings);
    EXPECT_TRUE(reloaded) << util::ErrorString(reloaded).original;
}

} // namespace
