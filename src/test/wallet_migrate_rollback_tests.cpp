// Migrations whose results fail to load: the rollback cut at each of its steps, a migration the
// load would refuse (missing block data, another chain), what a cut rollback leaves for another
// program and the next migration, and the clean-ups whose answer says they are done, which must
// reach the disk before that answer.

#include <wallet/wallet.h>

#include <script/addresstype.h>
#include <script/solver.h>
#include <test/util/child_log.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_migration.h>
#include <util/hex.h>
#include <wallet/ismine.h>
#include <wallet/load.h>
#include <wallet/migrate.h>
#include <wallet/migrate_mark.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using test::FileBytes;
using test::Names;
using test::Tree;
using wallet::CWallet;
using wallet::LegacyScriptPubKeyMan;
using wallet::MigrationResult;

const std::string ROLLED_BACK_TEXT = "\nThe migration was undone; the legacy wallet is back as it was.";
const std::string PRUNED_DATA_TEXT = "Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex "
                                     "(download the whole blockchain again in case of a pruned node)";

CScript WatchedScript(unsigned char n)
{
    std::vector<unsigned char> secret(32, 0);
    secret[0] = 0x23;
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, /*fCompressed=*/true);
    return ScriptForDestination(PKHash{key.GetPubKey()});
}

const std::string OTHER_CHAIN_TEXT =
    "Wallet files should not be reused across chains. Restart halmiretd with -walletcrosschain to override.";

/** A chain of eleven blocks whose genesis block is `genesis`. */
class ChainOf : public test::FakeChain
{
public:
    static constexpr int TIP{10};
    explicit ChainOf(const uint256& genesis) : m_genesis{genesis} { tip_height = TIP; }
    uint256 getBlockHash(int height) override
    {
        return height == 0 ? m_genesis : test::FakeChain::getBlockHash(height);
    }
    bool findFirstBlockAfter(int64_t, int min_height, const interfaces::FoundBlock& out) override
    {
        if (min_height > TIP) return false;
        if (out.m_hash) *out.m_hash = test::Id(static_cast<uint8_t>(0x40 + min_height));
        if (out.m_height) *out.m_height = min_height;
        out.found = true;
        return true;
    }

private:
    uint256 m_genesis;
};

/** A chain of eleven blocks whose blocks below 5 have no data left; the wallets' own chain (their
 *  locator ends with its genesis block). */
class PrunedChain : public ChainOf
{
public:
    PrunedChain() : ChainOf{test::Id(0x77)} {}
    bool havePrunedBlocks() override { return true; }
    bool hasBlockData(int height) override { return height >= 5; }
};

class WalletMigrationRollback : public test::WalletMigrationFixture
{
protected:
    /** A legacy wallet `name` with keys and a watched script, so that a companion is made. */
    fs::path WriteWatching(const std::string& name, unsigned char n)
    {
        const CScript watched = WatchedScript(n);
        return WriteLegacyWallet(name, [&](CWallet& w, LegacyScriptPubKeyMan& legacy) {
            ASSERT_TRUE(legacy.SetupKeyGeneration());
            ASSERT_TRUE(
                WITH_LOCK(w.m_wallet_mutex, return w.ImportScriptPubKeyList("seen", {watched}, false, true, 100)));
            StoreTx(w, test::Paying({watched}, n), 0);
        });
    }

    std::shared_ptr<CWallet> Load(const std::string& name, std::string& error)
    {
        wallet::DatabaseOptions options;
        options.must_exist = true;
        wallet::DatabaseStatus status;
        bilingual_str text;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> w =
            wallet::LoadWalletByName(m_context, name, std::nullopt, options, status, text, warnings);
        error = text.original;
        return w;
    }

    /** Makes the next load of `name` fail, as a load of it in progress would. */
    static void FailLoadOf(const std::string& name)
    {
        LOCK(wallet::g_loading_mutex);
        wallet::g_loading_names.insert(name);
    }
};

TEST_F(WalletMigrationRollback, ACutAtEachStepAfterThePlacingLeavesAWholeWalletUnderTheName)
{
    // The companion's load fails, so the migration rolls back. A child doing it is killed at the
    // k-th step from the migrated wallet's placing on (the rollback's removals and copies
    // counted), for every k until it answers. The next open of the name settles what is left:
    // the whole migrated set, every member of it loadable, or the legacy wallet as it was with
    // no companion and no entry of one, which then migrates.
    int answered_at = 0;
    for (int k = 1; k < 40 && !answered_at; ++k) {
        const std::string name = "r" + std::to_string(k);
        const std::string companion = name + "_watchonly";
        SCOPED_TRACE(name);
        const fs::path file = WriteWatching(name, static_cast<unsigned char>(k));
        const std::vector<unsigned char> original = FileBytes(file);

        const test::ChildEnd end = test::RunForStatus(m_dir.path(), [&] {
            bool placed = false;
            int seen = 0;
            const auto step = [&] {
                if (placed && ++seen == k) std::raise(SIGKILL);
            };
            wallet::SetMigrationStepHookForTesting([&](const char* done) {
                if (std::string_view{done} == "migrated wallet in place") {
                    placed = true;
                    FailLoadOf(companion);
                }
                step();
            });
            wallet::SetCleanUpRemovalHookForTesting([&](const fs::path&) {
                step();
                return std::error_code{};
            });
            wallet::SetCopyStepHookForTesting([&](const char*) { step(); });
            const util::Result<MigrationResult> res = Migrate(name);
            return !res && util::ErrorString(res).original.ends_with(ROLLED_BACK_TEXT);
        });
        if (!end.KilledBy(SIGKILL)) {
            EXPECT_TRUE(end.Exited(0)) << end.log;
            answered_at = k;
        }

        wallet::DatabaseStatus status;
        bilingual_str error;
        ASSERT_TRUE(wallet::SettleCutMigrations(m_context, name, status, error)) << error.original;
        std::string load_error;
        if (wallet::IsSQLiteFile(file)) {
            for (const std::string& member : {name, companion}) {
                EXPECT_TRUE(Load(member, load_error)) << member << ": " << load_error;
            }
            const util::Result<MigrationResult> again = Migrate(name);
            ASSERT_FALSE(again);
            EXPECT_EQ(util::ErrorString(again).original, "Error: This wallet is already a descriptor wallet");
        } else {
            EXPECT_EQ(FileBytes(file), original) << "the legacy wallet is whole under its name";
            EXPECT_FALSE(fs::exists(m_wallets / companion));
            const std::vector<std::string> names = Names(m_chain.stored["wallet"]);
            EXPECT_EQ(std::find(names.begin(), names.end(), companion), names.end());
            const util::Result<MigrationResult> again = Migrate(name);
            ASSERT_TRUE(again) << util::ErrorString(again).original;
            EXPECT_TRUE(again->watchonly_wallet);
        }
        wallet::UnloadWallets(m_context);
        m_chain.stored.erase("wallet");
    }
    EXPECT_GT(answered_at, 3) << "a rollback has more steps than that";
    wallet::SetMigrationStepHookForTesting({});
    wallet::SetCleanUpRemovalHookForTesting({});
    wallet::SetCopyStepHookForTesting({});
}

TEST_F(WalletMigrationRollback, ALoadRefusalRefusesBeforeTheBackupAndUndoesACutMigration)
{
    // Each refusal the load of the migrated wallets would make: refused before anything is made,
    // with the load's own words; a migration cut once its wallet was in place, then met by the
    // refusal (the node pruned the blocks its wallets need, or it is a node of another chain),
    // is taken back at the next open instead of finishing one that cannot load. With
    // -walletcrosschain the load takes another chain's wallet, and so does the migration.
    PrunedChain pruned;
    ChainOf other{test::Id(0x99)};
    const struct {
        const char* what;
        test::FakeChain* chain;
        bool cross_chain_allowed;
        std::optional<std::string> refusal;
    } rows[] = {
        {"pruned block data", &pruned, false, PRUNED_DATA_TEXT},
        {"another chain's wallet", &other, false, OTHER_CHAIN_TEXT},
        {"another chain's wallet with -walletcrosschain", &other, true, std::nullopt},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = "p" + std::to_string(n++);
        row.chain->settings_file = true;
        row.chain->stored.clear();
        g_args.ForceSetValue("-walletcrosschain", row.cross_chain_allowed);
        if (row.refusal) {
            const fs::path refused_file = WriteWatching(name + "r", static_cast<unsigned char>(n));
            const std::set<std::string> tree = Tree(m_wallets);
            m_context.chain = row.chain;
            const util::Result<MigrationResult> res = Migrate(name + "r");
            m_context.chain = &m_chain;
            ASSERT_FALSE(res);
            EXPECT_EQ(util::ErrorString(res).original, "Wallet loading failed. " + *row.refusal);
            EXPECT_EQ(Tree(m_wallets), tree) << "no backup, no companion";
            EXPECT_TRUE(row.chain->stored.empty()) << "no start-up entry";
        }

        const fs::path file = WriteWatching(name, static_cast<unsigned char>(10 + n));
        const std::vector<unsigned char> original = FileBytes(file);
        const test::ChildEnd end = test::RunForStatus(m_dir.path(), [&] {
            wallet::SetMigrationStepHookForTesting([](const char* step) {
                if (std::string_view{step} == "migrated wallet in place") std::raise(SIGKILL);
            });
            return static_cast<bool>(Migrate(name));
        });
        ASSERT_TRUE(end.KilledBy(SIGKILL)) << end.log;
        ASSERT_TRUE(wallet::IsSQLiteFile(file));

        m_context.chain = row.chain;
        test::LogCapture log;
        wallet::DatabaseStatus status;
        bilingual_str error;
        const bool settled = wallet::SettleCutMigrations(m_context, name, status, error);
        m_context.chain = &m_chain;
        ASSERT_TRUE(settled) << error.original;
        EXPECT_FALSE(fs::exists(wallet::MigrationPathsOfName(name).mark));
        if (row.refusal) {
            EXPECT_EQ(FileBytes(file), original);
            EXPECT_FALSE(fs::exists(m_wallets / (name + "_watchonly")));
            EXPECT_TRUE(row.chain->stored.empty()) << "no start-up entry";
            EXPECT_NE(log.Text().find(*row.refusal), std::string::npos) << log.Text();
        } else {
            EXPECT_TRUE(wallet::IsSQLiteFile(file)) << "finished";
            EXPECT_TRUE(fs::exists(m_wallets / (name + "_watchonly")));
        }
    }
    g_args.ForceSetValue("-walletcrosschain", common::SettingsValue{});
    wallet::SetMigrationStepHookForTesting({});
}

/** A chain that fails the test when its blocks are asked about before it is loaded, as the
 *  node's chain cannot answer then. */
class LoadedLaterChain : public test::FakeChain
{
public:
    bool loaded{false};
    std::optional<int> getTipHeight() override
    {
        EXPECT_TRUE(loaded) << "the chain was asked for its tip before it was loaded";
        return test::FakeChain::getTipHeight();
    }
    std::optional<int> locatorForkHeight(const CBlockLocator& locator) override
    {
        EXPECT_TRUE(loaded) << "the chain was asked for a fork point before it was loaded";
        return test::FakeChain::locatorForkHeight(locator);
    }
};

TEST_F(WalletMigrationRollback, AStartSettlesACutMigrationWithoutAQuestion)
{
    // A migration killed with its wallet in place, or once its rollback was recorded, its
    // companion in the start-up list (as a finish whose record could not be removed leaves
    // it). The start verifies and loads its wallets to the end and asks nothing: the companion
    // is loaded with the finished migration, or a warning says it went with the undone one.
    // A rollback whose writes failed may also have left the legacy wallet's own entry beside its
    // companion's: a legacy wallet is never opened at a start, so the undo removes that entry.
    const struct {
        const char* step;
        bool finished;
        bool main_entry;
    } rows[] = {{"migrated wallet in place", true, false},
                {"rollback recorded", false, false},
                {"rollback recorded", false, true}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        const std::string name = "s" + std::to_string(n++);
        const std::string companion = name + "_watchonly";
        const fs::path file = WriteWatching(name, static_cast<unsigned char>(20 + n));
        const std::vector<unsigned char> original = FileBytes(file);
        const test::ChildEnd end = test::RunForStatus(m_dir.path(), [&] {
            wallet::SetMigrationStepHookForTesting([&](const char* step) {
                if (std::string_view{step} == "migrated wallet in place") FailLoadOf(companion);
                if (std::string_view{step} == row.step) std::raise(SIGKILL);
            });
            return static_cast<bool>(Migrate(name));
        });
        ASSERT_TRUE(end.KilledBy(SIGKILL)) << end.log;

        LoadedLaterChain chain;
        chain.settings_file = true;
        chain.stored["wallet"] = UniValue{UniValue::VARR};
        chain.stored["wallet"].Append(UniValue{companion});
        chain.setting_values["wallet"] = {common::SettingsValue{companion}};
        // Stored only: the fake's start-up list (setting_values) does not follow the stored
        // setting's changes as the node's does.
        if (row.main_entry) chain.stored["wallet"].Append(UniValue{name});
        m_context.chain = &chain;
        const bool verified = wallet::VerifyWallets(m_context);
        chain.loaded = true;
        const bool loaded = verified && wallet::LoadWallets(m_context);
        EXPECT_TRUE(verified);
        EXPECT_TRUE(loaded);
        EXPECT_TRUE(chain.questions.empty()) << testing::PrintToString(chain.questions);
        EXPECT_FALSE(fs::exists(wallet::MigrationPathsOfName(name).mark));
        const std::vector<std::string> names = Names(chain.stored["wallet"]);
        if (row.finished) {
            EXPECT_TRUE(wallet::IsSQLiteFile(file));
            EXPECT_TRUE(wallet::FindLoadedWallet(m_context, companion));
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << "entered with its companion";
        } else {
            EXPECT_EQ(FileBytes(file), original);
            EXPECT_FALSE(fs::exists(m_wallets / companion));
            EXPECT_TRUE(names.empty()) << testing::PrintToString(names);
            EXPECT_EQ(chain.init_warnings.size(), 1u) << testing::PrintToString(chain.init_warnings);
        }
        wallet::UnloadWallets(m_context);
        m_context.chain = &m_chain;
    }
    wallet::SetMigrationStepHookForTesting({});
}

TEST_F(WalletMigrationRollback, ACleanUpSyncsEachFolderItChangedBeforeItsAnswer)
{
    // Each removal's folder is synced after it and before the answer that says the clean-up is
    // done; so is the folder of the rollback's replaced file.
    struct Event {
        bool sync;
        fs::path path;
    };
    std::vector<Event> events;
    wallet::SetCleanUpRemovalHookForTesting([&](const fs::path& path) {
        events.push_back({false, path});
        return std::error_code{};
    });
    wallet::SetCleanUpSyncHookForTesting([&](const fs::path& folder) { events.push_back({true, folder}); });
    const auto expect_synced = [&] {
        ASSERT_FALSE(events.empty());
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i].sync) continue;
            const fs::path folder = events[i].path.parent_path();
            const bool synced = std::any_of(events.begin() + i + 1, events.end(),
                                            [&](const Event& e) { return e.sync && e.path == folder; });
            EXPECT_TRUE(synced) << fs::PathToString(events[i].path);
        }
    };

    {
        SCOPED_TRACE("a restore of a file that is not a wallet");
        const fs::path not_wallet = m_dir / "not_a_wallet";
        std::string bytes(4096, '\x5a');
        bytes.replace(0, 16, std::string("SQLite format 3\0", 16));
        test::WriteTextFile(not_wallet, bytes);
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_FALSE(wallet::RestoreWallet(m_context, not_wallet, "f", std::nullopt, status, error, warnings,
                                           /*load_after_restore=*/true));
        EXPECT_TRUE(error.original.ends_with("\nThe restore was undone; nothing of it is left.")) << error.original;
        EXPECT_FALSE(fs::exists(m_wallets / "f"));
        expect_synced();
    }
    {
        SCOPED_TRACE("a rollback");
        events.clear();
        const fs::path file = WriteWatching("b", 3);
        FailLoadOf("b_watchonly");
        const util::Result<MigrationResult> res = Migrate("b");
        ASSERT_FALSE(res);
        EXPECT_TRUE(util::ErrorString(res).original.ends_with(ROLLED_BACK_TEXT)) << util::ErrorString(res).original;
        EXPECT_FALSE(fs::exists(m_wallets / "b_watchonly"));
        expect_synced();
    }
    wallet::SetCleanUpRemovalHookForTesting({});
    wallet::SetCleanUpSyncHookForTesting({});
}

TEST_F(WalletMigrationRollback, WhatACutRollbackLeavesCostsNoWalletAndBlocksNoMigration)
{
    // A rollback cut short, then what another program (the previous build, which reads only the
    // record's "backup" and "companion" keys) may do before the next open of the name.
    enum class Then {
        CHANGE_MIGRATED, // the migrated wallet loaded and written: a key drawn
        OLD_RECORD,      // the record rewritten with the previous build's two keys only
        DROP_RECORD,     // the record removed, its companion left behind
    };
    const struct {
        const char* what;
        const char* kill_at;
        bool fail_load;
        Then then;
    } rows[] = {
        {"a rollback record, then the migrated wallet changed", "rollback recorded", true, Then::CHANGE_MIGRATED},
        {"a record holding only the keys backup and companion", "migrated wallet in place", false, Then::OLD_RECORD},
        {"an orphaned half-made companion folder", "legacy wallet back", true, Then::DROP_RECORD},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = "c" + std::to_string(n++);
        const std::string companion = name + "_watchonly";
        const fs::path file = WriteWatching(name, static_cast<unsigned char>(30 + n));
        const std::vector<unsigned char> original = FileBytes(file);
        const test::ChildEnd end = test::RunForStatus(m_dir.path(), [&] {
            wallet::SetMigrationStepHookForTesting([&](const char* step) {
                if (row.fail_load && std::string_view{step} == "migrated wallet in place") FailLoadOf(companion);
                if (std::string_view{step} == row.kill_at) std::raise(SIGKILL);
            });
            return static_cast<bool>(Migrate(name));
        });
        ASSERT_TRUE(end.KilledBy(SIGKILL)) << end.log;
        const fs::path record = wallet::MigrationPathsOfName(name).mark;
        ASSERT_TRUE(fs::exists(record));

        test::LogCapture log;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::string load_error;
        switch (row.then) {
        case Then::CHANGE_MIGRATED: {
            std::optional<CTxDestination> drawn;
            {
                wallet::WalletContext other;
                other.args = &g_args;
                wallet::DatabaseOptions options;
                options.must_exist = true;
                std::vector<bilingual_str> warnings;
                auto db = wallet::OpenNamedWalletDatabase(name, options, status, error);
                ASSERT_TRUE(db) << error.original;
                std::shared_ptr<CWallet> w = CWallet::Create(other, name, std::move(db), 0, error, warnings);
                ASSERT_TRUE(w) << error.original;
                LOCK(w->m_wallet_mutex);
                wallet::ScriptPubKeyMan* spkm = w->ActiveKeyManager(OutputType::BECH32, false);
                ASSERT_NE(spkm, nullptr);
                const util::Result<CTxDestination> dest = spkm->GetNewDestination(OutputType::BECH32);
                ASSERT_TRUE(dest) << util::ErrorString(dest).original;
                drawn = *dest;
            }
            const std::vector<unsigned char> changed = FileBytes(file);
            ASSERT_TRUE(wallet::SettleCutMigrations(m_context, name, status, error)) << error.original;
            EXPECT_EQ(FileBytes(file), changed) << "the changed wallet survives";
            EXPECT_NE(log.Text().find("changed after its rollback was marked"), std::string::npos) << log.Text();
            const std::shared_ptr<CWallet> kept = Load(name, load_error);
            ASSERT_TRUE(kept) << load_error;
            EXPECT_NE(WITH_LOCK(kept->m_wallet_mutex, return kept->IsMineDestination(*drawn)), wallet::ISMINE_NO)
                << "its drawn key";
            EXPECT_TRUE(Load(companion, load_error)) << load_error;
            break;
        }
        case Then::OLD_RECORD: {
            const std::string backup = fs::PathToString(Backups(m_wallets / name).at(0));
            test::WriteTextFile(record, "halmiret wallet migration 1\nbackup " + HexStr(std::span<const char>{backup}) +
                                            "\ncompanion " + HexStr(std::span<const char>{companion}) + "\n");
            ASSERT_TRUE(wallet::SettleCutMigrations(m_context, name, status, error)) << error.original;
            EXPECT_TRUE(wallet::IsSQLiteFile(file)) << "finished, as the record's build would";
            EXPECT_TRUE(Load(name, load_error)) << load_error;
            EXPECT_TRUE(Load(companion, load_error)) << load_error;
            break;
        }
        case Then::DROP_RECORD: {
            ASSERT_EQ(FileBytes(file), original);
            ASSERT_TRUE(fs::exists(m_wallets / companion));
            fs::remove(record);
            const util::Result<MigrationResult> again = Migrate(name);
            ASSERT_TRUE(again) << util::ErrorString(again).original;
            EXPECT_TRUE(again->watchonly_wallet);
            int aside = 0;
            for (const auto& entry : fs::directory_iterator{m_wallets}) {
                if (fs::PathToString(entry.path().filename()).starts_with(companion + ".half-made_")) ++aside;
            }
            EXPECT_EQ(aside, 1) << "set aside, never removed";
            EXPECT_NE(log.Text().find("set aside as"), std::string::npos) << log.Text();
            break;
        }
        }
        EXPECT_FALSE(fs::exists(record));
        wallet::UnloadWallets(m_context);
        m_chain.stored.erase("wallet");
    }
    wallet::SetMigrationStepHookForTesting({});
}

} // namespace
