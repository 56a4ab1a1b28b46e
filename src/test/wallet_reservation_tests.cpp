// A migration or a restore against other callers: a load sent from another thread at each step
// where the wallet's files are not held open, a second migration of the same wallet under
// another spelling, and the companions' names for the spellings of a wallet's name. In every
// case a load is either refused or gets the very wallet the migration made, every loaded wallet
// has its file on disk, and no wallet is loaded twice.

#include <test/util/wallet_migration.h>

#include <script/key_io.h>
#include <script/solver.h>
#include <wallet/held_files.h>
#include <wallet/migrate_mark.h>
#include <wallet/wallet_reservations.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using wallet::CWallet;
using wallet::LegacyScriptPubKeyMan;
using ReservationFixture = test::WalletMigrationFixture;

/** A call made from a test hook runs on a thread of its own, as another client's would; it must
 *  answer within this or the test fails instead of hanging. */
constexpr auto RESERVATION_ANSWER_LIMIT{std::chrono::seconds{120}};

CKey ReservationKey(unsigned char n)
{
    std::vector<unsigned char> secret(32, 0);
    secret[0] = 0x33;
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, /*fCompressed=*/true);
    return key;
}

/** What another client's load got. */
struct OtherLoad {
    std::shared_ptr<CWallet> wallet;
    wallet::DatabaseStatus status{wallet::DatabaseStatus::OK};
    std::string error;
    bool timed_out{false};
};

/** Runs `call` on a thread of its own and waits for its answer (bounded); none when it does not
 *  answer in time (its thread is then left to itself rather than hanging the test). */
template <typename Call>
auto OnOtherThread(Call call) -> std::optional<decltype(call())>
{
    std::packaged_task<decltype(call())()> task{std::move(call)};
    std::future<decltype(call())> answer = task.get_future();
    std::thread{std::move(task)}.detach();
    if (answer.wait_for(RESERVATION_ANSWER_LIMIT) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

class WalletReservations : public ReservationFixture
{
protected:
    /** A legacy wallet `name` with a watched script, so that its migration makes a companion. */
    fs::path WriteWatchingWallet(const std::string& name, unsigned char key)
    {
        const CScript watched = ScriptForDestination(PKHash{ReservationKey(key).GetPubKey()});
        return WriteLegacyWallet(name, [&](CWallet& w, LegacyScriptPubKeyMan& legacy) {
            ASSERT_TRUE(legacy.SetupKeyGeneration());
            ASSERT_TRUE(
                WITH_LOCK(w.m_wallet_mutex, return w.ImportScriptPubKeyList("seen", {watched}, false, true, 100)));
            StoreTx(w, test::Paying({watched}, key), 0);
        });
    }

    OtherLoad LoadOnOtherThread(const std::string& name)
    {
        const std::optional<OtherLoad> answer = OnOtherThread([&] {
            OtherLoad load;
            wallet::DatabaseOptions options;
            options.must_exist = true;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            load.wallet =
                wallet::LoadWalletByName(m_context, name, std::nullopt, options, load.status, error, warnings);
            load.error = error.original;
            return load;
        });
        if (answer) return *answer;
        OtherLoad none;
        none.timed_out = true;
        return none;
    }

    /** Restores `backup` as `name` while another client loads `loaded` at the restore's step
     *  "copy in place": the load is refused as one of a wallet being restored, and the restore
     *  succeeds. */
    void ExpectARestoreRefusesALoadAtItsCopy(const fs::path& backup, const std::string& name, const std::string& loaded)
    {
        std::optional<OtherLoad> other;
        wallet::SetCopyStepHookForTesting([&](const char* at) {
            if (other || std::string_view{at} != "copy in place") return;
            other = LoadOnOtherThread(loaded);
        });
        wallet::DatabaseStatus status{};
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> restored = wallet::RestoreWallet(m_context, backup, name, std::nullopt, status, error,
                                                                  warnings, /*load_after_restore=*/true);
        wallet::SetCopyStepHookForTesting({});
        ASSERT_TRUE(other) << "the step was never reached";
        ASSERT_FALSE(other->timed_out);
        ASSERT_TRUE(restored) << "the restore failed because of another client's load: " << error.original;
        EXPECT_EQ(other->wallet, nullptr);
        EXPECT_EQ(other->status, wallet::DatabaseStatus::LOAD_FAILED);
        EXPECT_EQ(other->error, "Wallet \"" + loaded + "\" is being restored");
        other.reset();
        restored.reset();
        ExpectEveryLoadedWalletOnItsFile();
    }

    /** Every loaded wallet has its data file on disk, the one its database has open, no file of
     *  the process is a deleted wallet file, and no wallet (by name or by file) is loaded twice. */
    void ExpectEveryLoadedWalletOnItsFile()
    {
        std::set<wallet::FileIdentity> open_files;
        for (const auto& entry : fs::directory_iterator{"/proc/self/fd"}) {
            struct stat st {};
            if (::stat(entry.path().c_str(), &st) == 0) {
                open_files.insert({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
            }
            std::error_code ec;
            const std::string target = fs::PathToString(fs::read_symlink(entry.path(), ec));
            EXPECT_FALSE(target.find("wallet.dat") != std::string::npos && target.ends_with(" (deleted)")) << target;
        }
        std::set<std::string> names;
        std::set<wallet::FileIdentity> files;
        for (const std::shared_ptr<CWallet>& w : wallet::ListLoadedWallets(m_context)) {
            const fs::path file = fs::PathFromString(w->GetDatabase().Filename());
            const std::optional<wallet::FileIdentity> id = wallet::IdentityOf(file);
            ASSERT_TRUE(id) << "the file of wallet '" << w->m_name << "' is gone: " << fs::PathToString(file);
            EXPECT_TRUE(open_files.contains(*id)) << fs::PathToString(file) << " is not the file its database has open";
            EXPECT_TRUE(names.insert(w->m_name).second) << w->m_name;
            EXPECT_TRUE(files.insert(*id).second) << fs::PathToString(file) << " is loaded twice";
        }
    }

    void Reset()
    {
        wallet::SetMigrationStepHookForTesting({});
        wallet::SetCopyStepHookForTesting({});
        wallet::UnloadWallets(m_context);
        m_chain.stored.erase("wallet");
    }
};

TEST_F(WalletReservations, ALoadAtEachUnheldStepIsRefusedOrIsTheMigratedWallet)
{
    const std::string steps[] = {"databases closed", "migrated wallet in place", "record removed"};
    enum class Whom { COMPANION, MAIN, DOTTED_COMPANION };
    int n = 0;
    for (const std::string& step : steps) {
        for (const Whom whom : {Whom::COMPANION, Whom::MAIN, Whom::DOTTED_COMPANION}) {
            const std::string name = "m" + std::to_string(n++);
            const std::string companion = name + "_watchonly";
            const std::string loaded = whom == Whom::MAIN        ? name
                                       : whom == Whom::COMPANION ? companion
                                                                 : "./" + companion;
            SCOPED_TRACE(step + ", loading " + loaded);
            WriteWatchingWallet(name, static_cast<unsigned char>(n));

            std::optional<OtherLoad> other;
            wallet::SetMigrationStepHookForTesting([&](const char* at) {
                if (other || at != step) return;
                other = LoadOnOtherThread(loaded);
            });
            util::Result<wallet::MigrationResult> res = Migrate(name);
            wallet::SetMigrationStepHookForTesting({});

            ASSERT_TRUE(other) << "the step was never reached";
            ASSERT_FALSE(other->timed_out);
            ASSERT_TRUE(res) << "the migration failed because of another client's load: "
                             << util::ErrorString(res).original;
            if (other->wallet) {
                EXPECT_TRUE(other->wallet == res->wallet || other->wallet == res->watchonly_wallet)
                    << "the other load got a wallet the migration did not make";
            } else {
                EXPECT_EQ(other->status, wallet::DatabaseStatus::LOAD_FAILED);
                EXPECT_EQ(other->error, "Wallet \"" + loaded + "\" is being migrated");
            }
            other.reset();
            res = util::Error{};
            ExpectEveryLoadedWalletOnItsFile();
            Reset();
        }
    }
}

TEST_F(WalletReservations, ALoadOfARestoredCopyBeforeTheRestoresLoadIsRefused)
{
    // A wallet to restore: a legacy wallet in SQLite, which loads as it is.
    WriteLegacySQLite(m_wallets / "source", "source",
                      [](CWallet&, LegacyScriptPubKeyMan& legacy) { ASSERT_TRUE(legacy.SetupKeyGeneration()); });
    const fs::path backup = m_dir / "source.bak";
    fs::copy_file(m_wallets / "source" / "wallet.dat", backup);
    int n = 0;
    for (const std::string_view spelling : {"", "./"}) {
        const std::string name = "n" + std::to_string(n++);
        const std::string loaded = std::string{spelling} + name;
        SCOPED_TRACE("loading " + loaded);
        ExpectARestoreRefusesALoadAtItsCopy(backup, name, loaded);
        Reset();
    }
}

TEST_F(WalletReservations, ALoadThroughASecondPathToTheWalletsFolderIsRefused)
{
    // The wallets folder reached by a second path that no link leads from: a bind mount where
    // one can be made, else identities that make a second folder the wallets folder. A load of a
    // companion or a restore target, made yet or not, through it is refused while the work runs.
    const fs::path second = m_dir / "second";
    fs::create_directories(second);
    struct Row {
        const char* name;
        std::function<bool()> enter;
        std::function<void()> leave;
    };
    const Row rows[] = {
        {"a bind mount", [&] { return ::mount(m_wallets.c_str(), second.c_str(), nullptr, MS_BIND, nullptr) == 0; },
         [&] { ::umount2(second.c_str(), MNT_DETACH); }},
        {"one folder under two paths",
         [&] {
             wallet::SetWalletKeyIdentityForTesting([&](const fs::path& path) {
                 const fs::path within = path.lexically_relative(second);
                 const bool inside = !within.empty() && within.begin()->string() != "..";
                 return wallet::IdentityOf(inside ? (m_wallets / within).lexically_normal() : path);
             });
             return true;
         },
         [] { wallet::SetWalletKeyIdentityForTesting({}); }},
    };
    WriteLegacySQLite(m_wallets / "source", "source",
                      [](CWallet&, LegacyScriptPubKeyMan& legacy) { ASSERT_TRUE(legacy.SetupKeyGeneration()); });
    const fs::path backup = m_dir / "source.bak";
    fs::copy_file(m_wallets / "source" / "wallet.dat", backup);
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.enter()) {
            // Mounting needs CAP_SYS_ADMIN; the other row stands for it.
            RecordProperty("skipped", row.name);
            continue;
        }
        {
            const std::string name = "bm" + std::to_string(n++);
            const std::string loaded = fs::PathToString(second / (name + "_watchonly"));
            WriteWatchingWallet(name, static_cast<unsigned char>(80 + n));
            std::optional<OtherLoad> other;
            wallet::SetMigrationStepHookForTesting([&](const char* at) {
                if (other || std::string_view{at} != "databases closed") return;
                other = LoadOnOtherThread(loaded);
            });
            util::Result<wallet::MigrationResult> res = Migrate(name);
            wallet::SetMigrationStepHookForTesting({});
            ASSERT_TRUE(other) << "the step was never reached";
            ASSERT_FALSE(other->timed_out);
            EXPECT_EQ(other->wallet, nullptr);
            EXPECT_EQ(other->error, "Wallet \"" + loaded + "\" is being migrated");
            ASSERT_TRUE(res) << "the migration failed because of another client's load: "
                             << util::ErrorString(res).original;
            EXPECT_TRUE(res->watchonly_wallet);
            res = util::Error{};
            Reset();
        }
        {
            const std::string name = "br" + std::to_string(n++);
            ExpectARestoreRefusesALoadAtItsCopy(backup, name, fs::PathToString(second / name));
            Reset();
        }
        row.leave();
    }
}

TEST_F(WalletReservations, ASecondMigrationUnderAnotherSpellingIsRefused)
{
    const std::function<std::string(const std::string&)> spellings[] = {
        [](const std::string& name) { return "./" + name; },
        [](const std::string& name) { return name + "/"; },
        [](const std::string& name) { return name + "/."; },
        [&](const std::string& name) { return fs::PathToString(m_wallets / name); },
    };
    int n = 0;
    for (const auto& spelling : spellings) {
        {
            const std::string name = "c" + std::to_string(n++);
            const std::string second = spelling(name);
            SCOPED_TRACE("second migration of " + second);
            WriteWatchingWallet(name, static_cast<unsigned char>(40 + n));

            const std::thread::id first = std::this_thread::get_id();
            std::optional<std::optional<std::string>> answer;
            wallet::SetMigrationStepHookForTesting([&](const char* at) {
                if (std::this_thread::get_id() != first || answer || std::string_view{at} != "record written") return;
                answer = OnOtherThread([&]() -> std::string {
                    const util::Result<wallet::MigrationResult> res = Migrate(second);
                    return res ? std::string{"migrated"} : util::ErrorString(res).original;
                });
            });
            util::Result<wallet::MigrationResult> res = Migrate(name);
            wallet::SetMigrationStepHookForTesting({});

            ASSERT_TRUE(answer) << "the step was never reached";
            ASSERT_TRUE(*answer) << "the second migration did not answer";
            EXPECT_EQ(**answer, "Error: This wallet is already being migrated");
            ASSERT_TRUE(res) << util::ErrorString(res).original;
            EXPECT_TRUE(res->watchonly_wallet);
            res = util::Error{};
            ExpectEveryLoadedWalletOnItsFile();
            Reset();
        }
    }
}

TEST_F(WalletReservations, CompanionsLieBesideTheWalletWhateverItsSpelling)
{
    const struct {
        std::string folder;
        std::string spelling;
        std::string companion;
    } cases[] = {
        {"c", "c/", "c_watchonly"},
        {"d", "d/.", "d_watchonly"},
        {"s2", "./s2", "./s2_watchonly"},
    };
    unsigned char key = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spelling);
        WriteWatchingWallet(c.folder, key++);
        util::Result<wallet::MigrationResult> res = Migrate(c.spelling);
        ASSERT_TRUE(res) << util::ErrorString(res).original;
        ASSERT_TRUE(res->watchonly_wallet);
        EXPECT_EQ(res->watchonly_wallet->m_name, c.companion);
        EXPECT_TRUE(wallet::IsSQLiteFile(m_wallets / (c.folder + "_watchonly") / "wallet.dat"));
        EXPECT_EQ(test::Names(m_chain.stored["wallet"]), (std::vector<std::string>{c.companion, c.spelling}));
        res = util::Error{};
        Reset();
    }

    // A folder a restore cut short left empty takes the companion, as it would a new wallet.
    WriteWatchingWallet("e", key++);
    fs::create_directories(m_wallets / "e_watchonly");
    {
        const util::Result<wallet::MigrationResult> res = Migrate("e");
        ASSERT_TRUE(res) << util::ErrorString(res).original;
        ASSERT_TRUE(res->watchonly_wallet);
        EXPECT_EQ(res->watchonly_wallet->m_name, "e_watchonly");
        EXPECT_TRUE(wallet::IsSQLiteFile(m_wallets / "e_watchonly" / "wallet.dat"));
    }
    Reset();
}

TEST_F(WalletReservations, CreationsOfOneWalletAtOnceLeaveTheWinnersFilesAlone)
{
    // Round after round, three creations of one name at once: one makes the wallet, the others
    // are refused, and what they clean up never includes the made wallet's file or its journal.
    for (int round = 0; round < 40; ++round) {
        const std::string name = "w" + std::to_string(round);
        SCOPED_TRACE(name);
        std::latch start{3};
        std::vector<std::shared_ptr<CWallet>> made(3);
        std::vector<std::thread> creators;
        for (size_t i = 0; i < made.size(); ++i) {
            creators.emplace_back([&, i] {
                wallet::DatabaseOptions options;
                options.must_create = true;
                options.create_flags = wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET |
                                       wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS;
                wallet::DatabaseStatus status{};
                bilingual_str error;
                std::vector<bilingual_str> warnings;
                start.arrive_and_wait();
                made[i] = wallet::CreateWallet(m_context, name, std::nullopt, options, status, error, warnings);
            });
        }
        for (std::thread& creator : creators) creator.join();
        EXPECT_EQ(std::count_if(made.begin(), made.end(), [](const auto& w) { return w != nullptr; }), 1);
        const fs::path journal = m_wallets / name / "wallet.dat-journal";
        EXPECT_TRUE(fs::exists(journal)) << "the made wallet's journal is gone";
        made.clear();
        ExpectEveryLoadedWalletOnItsFile();
        Reset();
    }
}

} // namespace
