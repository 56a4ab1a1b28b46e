// The wallet object on its own: what a new wallet holds, its per-wallet hash keys and first
// resubmission time, the accessors' guards, teardown (order, either base, the unload guard), the
// tip-update time, and the services a key manager asks of it.

#include <wallet/wallet.h>

#include <kernel/chainparams_select.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_storage.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/time.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test::FaultyDatabase;
using wallet::CWallet;

/** A wallet database that says when it is destroyed. */
class TrackedDatabase : public FaultyDatabase
{
public:
    // The flag is written through the reference, so the caller's bool must outlive the database.
    // It turns true only once the base has taken over `inner`.
    TrackedDatabase(std::unique_ptr<wallet::SQLiteDatabase> inner, bool& alive)
        : FaultyDatabase{std::move(inner)}, m_alive{alive}
    {
        m_alive = true;
    }
    // This body runs before the base class and the SQLite database inside it are torn down, so
    // false means that destruction has begun.
    ~TrackedDatabase() override { m_alive = false; }

private:
    bool& m_alive;
};

// Fixture that builds wallets with no chain, each over its own SQLite file in a temporary
// directory. GoogleTest makes a new fixture object for each test, so the file counter and the
// alive flag start afresh every time.
class WalletObject : public ::testing::Test
{
protected:
    // The database's header carries the network's magic.
    void SetUp() override { ChooseChainParams(ChainType::REGTEST); }
    // The mock time outlives the fixture object, so a test that set it would otherwise pass its
    // clock on to the tests run after it in the same process.
    void TearDown() override { SetMockTimeSeconds(0); }

    // Creates a database in a file of its own: the counter gives w0, then w1, so one test can hold
    // several wallets at once. A failure is recorded with EXPECT because ASSERT needs a function
    // that returns void; the null pointer is then still returned.
    std::unique_ptr<wallet::SQLiteDatabase> Sqlite()
    {
        wallet::DatabaseOptions options;
        options.must_create = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::CreateSQLiteDatabase(m_dir / ("w" + std::to_string(m_files++)), options, status, error);
        EXPECT_TRUE(db) << error.original;
        return db;
    }

    /** A wallet over a tracked database; `db` is set to that database. */
    std::unique_ptr<CWallet> Wallet(const std::string& name, FaultyDatabase** db = nullptr)
    {
        // All wallets of a test share the one flag. With two of them alive it tells only of the
        // latest creation or destruction, so the tests that read it keep a single wallet at a
        // time.
        auto tracked = std::make_unique<TrackedDatabase>(Sqlite(), m_db_alive);
        // The address is taken before the move below hands ownership to the wallet. The caller's
        // pointer does not own the database and dangles once the wallet is gone.
        if (db) *db = tracked.get();
        return std::make_unique<CWallet>(/*chain=*/nullptr, name, std::move(tracked));
    }

    test::TempDir m_dir;
    int m_files{0};
    bool m_db_alive{false};
};

TEST_F(WalletObject, NewWalletHoldsNothingAndStartsWithTheDefaults)
{
    FaultyDatabase* db{nullptr};
    const auto w = Wallet("alice", &db);
    struct Case {
        const char* member;
        int64_t value;
        int64_t want;
    };
    // Held to the end of the test, since the table and the checks after it read the wallet's
    // members directly.
    LOCK(w->m_wallet_mutex);
    // The values are copied into the table as int64_t, so one loop can compare booleans, amounts,
    // heights and enums and name the member that differs. Both heights start at -1, because 0 is a
    // valid height: that of the first block.
    const std::vector<Case> cases{
        {"m_wallet_version", w->m_wallet_version, 10500},
        {"m_broadcast_transactions", w->m_broadcast_transactions, 0},
        {"m_best_block_time", w->m_best_block_time, 0},
        {"m_birth_time", w->m_birth_time, std::numeric_limits<int64_t>::max()},
        {"m_wallet_flags", static_cast<int64_t>(w->m_wallet_flags.load()), 0},
        {"m_last_block_processed_height", w->m_last_block_processed_height, -1},
        {"m_background_validated_height", w->m_background_validated_height, -1},
        {"m_master_key_max_id", w->m_master_key_max_id, 0},
        {"m_order_pos_next", w->m_order_pos_next, 0},
        {"m_relock_time", w->m_relock_time, 0},
        {"m_pay_tx_fee", w->m_pay_tx_fee.GetFeePerK(), 0},
        {"m_confirm_target", w->m_confirm_target, 144},
        {"m_spend_zero_conf_change", w->m_spend_zero_conf_change, 1},
        {"m_signal_rbf", w->m_signal_rbf, 1},
        {"m_allow_fallback_fee", w->m_allow_fallback_fee, 1},
        {"m_min_fee", w->m_min_fee.GetFeePerK(), 0},
        {"m_fallback_fee", w->m_fallback_fee.GetFeePerK(), 84},
        {"m_discard_rate", w->m_discard_rate.GetFeePerK(), 10'000},
        {"m_consolidate_feerate", w->m_consolidate_feerate.GetFeePerK(), 10'000},
        {"m_max_aps_fee", w->m_max_aps_fee, 0},
        {"m_default_address_type", static_cast<int64_t>(w->m_default_address_type), 4},
        {"m_default_max_tx_fee", w->m_default_max_tx_fee, 10'000'000},
        {"m_keypool_size", w->m_keypool_size, 1000},
        {"m_abort_rescan", w->m_abort_rescan, 0},
        {"m_scanning", w->m_scanning, 0},
        {"m_scanning_with_passphrase", w->m_scanning_with_passphrase, 0},
        {"m_scanning_start", w->m_scanning_start.load().time_since_epoch().count(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, c.want) << c.member;
    EXPECT_EQ(w->m_scanning_progress.load(), 0.0);
    EXPECT_TRUE(w->m_last_block_processed_hash.IsNull());
    // Ties the bare 4 in the table to its enumerator, so that reordering the enum shows up here.
    EXPECT_EQ(w->m_default_address_type, OutputType::MLDSA87);
    EXPECT_FALSE(w->m_default_change_type.has_value());

    // The three arguments, and nothing else: no data, no managers, no subscription, no slots.
    EXPECT_EQ(w->m_chain, nullptr);
    EXPECT_EQ(w->m_name, "alice");
    EXPECT_EQ(w->m_database.get(), db);
    // Constructing a wallet must not write a single record.
    EXPECT_TRUE(db->log.written_keys.empty());
    EXPECT_TRUE(w->m_master_key_material.empty());
    EXPECT_TRUE(w->m_tx_spends.empty());
    EXPECT_TRUE(w->m_external_spk_managers.empty());
    EXPECT_TRUE(w->m_internal_spk_managers.empty());
    EXPECT_TRUE(w->m_spk_managers.empty());
    EXPECT_TRUE(w->m_script_spk_cache.empty());
    EXPECT_TRUE(w->m_master_keys.empty());
    EXPECT_TRUE(w->mapWallet.empty());
    EXPECT_TRUE(w->m_tx_ordered.empty());
    EXPECT_TRUE(w->m_address_book.empty());
    EXPECT_TRUE(w->m_locked_coins.empty());
    EXPECT_EQ(w->m_chain_notifications_handler, nullptr);
    EXPECT_TRUE(w->m_walletnotify_commands.empty());
    // The wallet's destructor insists on this signal having no slots, so a constructor that
    // connected one would make every plain teardown stop.
    EXPECT_TRUE(w->NotifyUnload.empty());
    EXPECT_TRUE(w->NotifyAddressBookChanged.empty());
    EXPECT_TRUE(w->NotifyTransactionChanged.empty());
    EXPECT_TRUE(w->ShowProgress.empty());
    EXPECT_TRUE(w->NotifyWatchonlyChanged.empty());
    EXPECT_TRUE(w->NotifyCanGetAddressesChanged.empty());
    EXPECT_TRUE(w->NotifyStatusChanged.empty());
}

TEST_F(WalletObject, EachWalletHashesWithItsOwnKeys)
{
    const auto a = Wallet("a");
    const auto b = Wallet("b");
    uint256 id;
    id.begin()[0] = 0x42;
    const COutPoint outpoint{Txid::FromUint256(id), 3};
    const CScript script = CScript() << std::vector<unsigned char>(20, 0x17);
    LOCK2(a->m_wallet_mutex, b->m_wallet_mutex);
    // Both sides hash the same input, so only the key inside each table's hash function can make
    // the results differ. The three tables are checked separately because each has its own hash
    // function object.
    EXPECT_NE(a->m_tx_spends.hash_function()(outpoint), b->m_tx_spends.hash_function()(outpoint));
    EXPECT_NE(a->mapWallet.hash_function()(id), b->mapWallet.hash_function()(id));
    EXPECT_NE(a->m_script_spk_cache.hash_function()(script), b->m_script_spk_cache.hash_function()(script));
    // Within one wallet the hash is stable, or lookups would miss.
    EXPECT_EQ(a->m_tx_spends.hash_function()(outpoint), a->m_tx_spends.hash_function()(outpoint));
}

TEST_F(WalletObject, FirstResubmissionComesTwelveToThirtySixHoursAfterConstruction)
{
    using namespace std::chrono_literals;
    constexpr int64_t now = 1'700'000'000;
    SetMockTimeSeconds(now);
    const NodeClock::time_point start{std::chrono::seconds{now}};
    const auto w = Wallet("");
    // The window is half open: exactly 12 hours is allowed, exactly 36 hours is not.
    EXPECT_GE(w->m_next_resend, start + 12h);
    EXPECT_LT(w->m_next_resend, start + 36h);

    // The delay is drawn afresh each time, over the whole window and below its end.
    bool early{false}, late{false}, sub_second{false};
    // The window is split at its midpoint, 24 hours. With an even spread, 200 draws all landing in
    // one half is practically impossible, so requiring both halves does not make the test flaky. A
    // constant delay would fail it.
    for (int i = 0; i < 200; ++i) {
        const auto t = CWallet::NextResendTime();
        ASSERT_GE(t, start + 12h);
        ASSERT_LT(t, start + 36h);
        early |= t < start + 24h;
        late |= t >= start + 24h;
        // Stays false if the delay is drawn in whole seconds, since the mocked start is itself a
        // whole second.
        sub_second |= (t.time_since_epoch() % 1s) != 0ns;
    }
    EXPECT_TRUE(early && late);
    EXPECT_TRUE(sub_second);
}

TEST_F(WalletObject, AccessorsRefuseWhatTheWalletLacks)
{
    // While this object lives, a failed assertion throws NonFatalCheckError, which the loop below
    // catches and inspects.
    AssertionsThrowForTesting scope;
    const auto w = Wallet("");
    // A wallet without a database, needed only for the GetDatabase case; the other cases use `w`,
    // which has one.
    const CWallet bare{nullptr, "bare", nullptr};
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string assertion;
    };
    // The last column is the source text of the asserted expression, so renaming a member or
    // rewording the condition means changing it here too.
    const std::vector<Case> cases{
        {"chain", [&] { w->chain(); }, "m_chain"},
        {"height", [&] { w->GetLastBlockHeight(); }, "m_last_block_processed_height >= 0"},
        {"hash", [&] { w->GetLastBlockHash(); }, "m_last_block_processed_height >= 0"},
        {"database", [&] { bare.GetDatabase(); }, "static_cast<bool>(m_database)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Reached only when the accessor returned normally, which would mean that its guard is
            // gone.
            ADD_FAILURE() << "no assertion";
        } catch (const NonFatalCheckError& e) {
            EXPECT_NE(std::string{e.what()}.find(c.assertion), std::string::npos) << e.what();
        }
    }

    // Once a block has been processed (height 0 included) both are answered.
    uint256 block;
    block.begin()[5] = 9;
    LOCK(w->m_wallet_mutex);
    w->m_last_block_processed_hash = block;
    // Height 0 is the edge of the `>= 0` guard: with `> 0` the wallet would refuse to answer while
    // only the first block is processed.
    w->m_last_block_processed_height = 0;
    EXPECT_EQ(w->GetLastBlockHeight(), 0);
    EXPECT_EQ(w->GetLastBlockHash(), block);
    EXPECT_EQ(&w->GetDatabase(), w->m_database.get());
}

TEST_F(WalletObject, TeardownUnsubscribesBeforeTheDatabaseGoes)
{
    auto w = Wallet("");
    ASSERT_TRUE(m_db_alive);
    bool unsubscribed{false};
    bool db_alive_then{false};
    // The cleanup function runs when the wallet lets go of its handler. It copies the flag at that
    // moment, because after the reset the flag is false whichever went first.
    w->m_chain_notifications_handler = interfaces::MakeCleanupHandler([&] {
        unsubscribed = true;
        db_alive_then = m_db_alive;
    });
    w.reset();
    EXPECT_TRUE(unsubscribed);
    EXPECT_TRUE(db_alive_then);
    EXPECT_FALSE(m_db_alive);
}

TEST_F(WalletObject, DeletingThroughEitherBaseDestroysTheWholeWallet)
{
    {
        // The converted unique_ptr deletes through a WalletStorage pointer, so this relies on that
        // base having a virtual destructor. The flag falls only if the wallet's own members, the
        // database among them, are destroyed too.
        std::unique_ptr<wallet::WalletStorage> storage = Wallet("");
        ASSERT_TRUE(m_db_alive);
    }
    EXPECT_FALSE(m_db_alive);
    {
        std::shared_ptr<interfaces::Chain::Notifications> receiver = Wallet("");
        ASSERT_TRUE(m_db_alive);
    }
    EXPECT_FALSE(m_db_alive);
}

TEST_F(WalletObject, SlotsDisconnectedBeforeTeardownAreFine)
{
    auto w = Wallet("");
    boost::signals2::scoped_connection c{w->NotifyUnload.connect([] {})};
    // Must come before the reset: the scoped connection would disconnect by itself only at the end
    // of the test, too late for the wallet's check.
    c.disconnect();
    w.reset();
    EXPECT_FALSE(m_db_alive);
}

using WalletObjectDeathTest = WalletObject;

// The alias reuses the fixture under a suite name ending in DeathTest, which GoogleTest runs ahead
// of the other suites.
TEST_F(WalletObjectDeathTest, DestroyingWithAnUnloadSlotStillConnectedStops)
{
    // The threadsafe style starts the test binary again for the child instead of continuing from a
    // bare fork, which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so the abort does not end the test run. The pattern is
    // matched against the child's stderr, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            auto w = Wallet("");
            w->NotifyUnload.connect([] {});
            w.reset();
        },
        "NotifyUnload.empty\\(\\)");
}

TEST_F(WalletObject, TipUpdateStoresTheLocalTimeInSeconds)
{
    const auto w = Wallet("");
    SetMockTimeSeconds(1'234'567);
    w->tipUpdated();
    EXPECT_EQ(w->m_best_block_time, 1'234'567);
    // A second, later time shows that each update overwrites the stored value rather than setting
    // it once.
    SetMockTimeSeconds(1'234'600);
    w->tipUpdated();
    EXPECT_EQ(w->m_best_block_time, 1'234'600);
}

TEST_F(WalletObject, DisplayLabelAndLogLines)
{
    // An empty name is shown as "default wallet"; any other name appears as it is, in brackets.
    EXPECT_EQ(Wallet("")->GetDisplayLabel(), "[default wallet]");
    EXPECT_EQ(Wallet("savings")->GetDisplayLabel(), "[savings]");
    const test::LogCapture log;
    Wallet("savings")->WalletLogPrintf("scanned %d blocks\n", 7);
    EXPECT_NE(log.Text().find("[savings] scanned 7 blocks\n"), std::string::npos) << log.Text();
}

// Each line a wallet or its key manager writes is charged to the place it is written at: one that
// logs a lot (a committed transaction in full, say) uses up its own budget, and the other lines
// still reach the log.
TEST_F(WalletObject, AChattyLogLineDoesNotSilenceTheWalletsOtherLines)
{
    using namespace std::chrono_literals;
    const auto w = Wallet("savings");
    const wallet::LegacyDataSPKM spkm{*w};
    const test::LogCapture log;
    // Each place that logs gets 1000 bytes per hour. The callback drops the function handed to it,
    // so nothing runs on a timer during the test.
    LoggerInstance().SetRateLimiting(VLLog::LogRateLimiter::Create([](std::function<void()>, std::chrono::seconds) {},
                                                                   /*max_bytes=*/1000, 3600s));
    const std::string transaction(300, 'x');
    // One call in a loop is one place in the source, so all five lines draw on the same budget.
    // The "[savings] " prefix (10 bytes), the fixed text (20) and the 300 x's make 330: three
    // lines take 990 of the 1000 bytes and a fourth no longer fits.
    for (int i = 0; i < 5; ++i) w->WalletLogPrintf("CommitTransaction:\n%s\n", transaction);
    w->WalletLogPrintf("a warning after the chatty line\n");
    spkm.WalletLogPrintf("a key manager's line\n");
    // The logger is shared by the whole process, so the limiter has to come off again or later
    // tests would lose lines.
    LoggerInstance().SetRateLimiting(nullptr);

    const std::string text = log.Text();
    size_t written = 0;
    for (size_t at = text.find(transaction); at != std::string::npos; at = text.find(transaction, at + 1)) {
        ++written;
        // Skips past the match. The search then resumes one character further on, beyond the
        // newline that ends the line, so each long line counts once.
        at += transaction.size();
    }
    EXPECT_EQ(written, 3u) << "the budget holds three of the long lines";
    // The notice names this file, the caller's, which shows that the cost is charged to the place
    // of the call and not to the body of WalletLogPrintf.
    EXPECT_NE(text.find("Excessive logging from " __FILE__), std::string::npos) << text;
    EXPECT_NE(text.find("[savings] a warning after the chatty line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[savings] a key manager's line\n"), std::string::npos) << text;
}

TEST_F(WalletObject, EncryptionStateAsKeyManagersSeeIt)
{
    const auto w = Wallet("");
    int calls{0};
    // Returns what UseEncryptionKey returns, while `calls` tells a refusal without a key apart
    // from a callback that ran and answered false.
    const auto use = [&] {
        return w->UseEncryptionKey([&](const CKeyingMaterial& key) {
            ++calls;
            return key.size() == 32;
        });
    };
    // Not encrypted: never locked, and there is no key to use.
    EXPECT_FALSE(w->HasMasterKeys());
    EXPECT_FALSE(w->IsWalletLocked());
    EXPECT_FALSE(use());
    EXPECT_EQ(calls, 0);

    // Encrypted and locked.
    {
        LOCK(w->m_wallet_mutex);
        // An empty master key record is enough: having any record makes the wallet count as
        // encrypted, and with no key material in memory it is locked.
        w->LoadMasterKey(1, wallet::CMasterKey{});
    }
    EXPECT_TRUE(w->HasMasterKeys());
    EXPECT_TRUE(w->IsWalletLocked());
    EXPECT_FALSE(use());
    EXPECT_EQ(calls, 0);

    // Unlocked: the callback sees the key and its answer is passed on.
    w->m_master_key_material.assign(32, 0x5a);
    // The lock state follows from the key material alone, so filling it in directly unlocks the
    // wallet without a passphrase.
    EXPECT_FALSE(w->IsWalletLocked());
    EXPECT_TRUE(use());
    EXPECT_EQ(calls, 1);
}

TEST_F(WalletObject, FlagsAndVersionAsKeyManagersSeeThem)
{
    FaultyDatabase* db{nullptr};
    const auto w = Wallet("", &db);
    // Set directly in memory, which writes nothing, so the single "flags" record counted below
    // comes from ClearBlankWalletFlag.
    w->m_wallet_flags = wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET;
    EXPECT_TRUE(w->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET));
    EXPECT_FALSE(w->IsWalletFlagSet(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    {
        wallet::WalletBatch batch{*db};
        w->ClearBlankWalletFlag(batch);
    }
    // Only the blank bit goes; the descriptor flag set beside it must survive.
    EXPECT_EQ(w->m_wallet_flags.load(), uint64_t{wallet::WALLET_FLAG_DESCRIPTORS});
    EXPECT_EQ(db->log.CountRecordWrites("flags"), 1u);

    // A failed write is reported, and the bit stays set in memory as in the file.
    w->m_wallet_flags = wallet::WALLET_FLAG_BLANK_WALLET;
    // From here on, writes of "flags" records fail, until the name is cleared again below.
    db->fail_type = "flags";
    {
        wallet::WalletBatch batch{*db};
        try {
            w->ClearBlankWalletFlag(batch);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, "Unable to write the database file " + db->Filename());
        }
    }
    EXPECT_EQ(w->m_wallet_flags.load(), uint64_t{wallet::WALLET_FLAG_BLANK_WALLET});
    db->fail_type.clear();

    // The version only rises; versions up to 40000 are not stored.
    struct Step {
        int raise_to;
        int version;
        size_t stored;
    };
    // The rows run in order on one wallet and `stored` is a running total. Asking for 30000 after
    // 40000 leaves 40000; the first 60000 writes one record, the repeated one none, and 169900
    // brings the total to two.
    const std::vector<Step> steps{
        {10500, 10500, 0}, {40000, 40000, 0}, {30000, 40000, 0},
        {60000, 60000, 1}, {60000, 60000, 1}, {169900, 169900, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.raise_to);
        // No batch is passed, yet the write still shows up in the log of the wallet's own
        // database.
        w->RaiseMinVersion(s.raise_to, nullptr);
        EXPECT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->m_wallet_version), s.version);
        EXPECT_EQ(db->log.CountRecordWrites("minversion"), s.stored);
    }
    EXPECT_TRUE(w->CanSupportFeature(wallet::FEATURE_HD_SPLIT));
    EXPECT_FALSE(w->CanSupportFeature(wallet::FEATURE_CURRENT + 1));
}

TEST_F(WalletObject, ToppedUpScriptsListEveryManagerInReportOrder)
{
    const auto w = Wallet("");
    test::FakeStorage storage{*w->m_database};
    // These managers are built on the fake storage and never handed to the wallet, which learns of
    // them only through the pointers passed to OnScriptsToppedUp.
    wallet::DescriptorScriptPubKeyMan first{storage, 1};
    wallet::DescriptorScriptPubKeyMan second{storage, 1};
    const CScript a = CScript() << std::vector<unsigned char>(20, 1);
    const CScript b = CScript() << std::vector<unsigned char>(20, 2);
    w->OnScriptsToppedUp({a, b}, &first);
    w->OnScriptsToppedUp({a}, &second);
    // An empty set must neither add an entry nor list `second` again under a script it reported
    // before.
    w->OnScriptsToppedUp({}, &second);
    LOCK(w->m_wallet_mutex);
    ASSERT_EQ(w->m_script_spk_cache.size(), 2u);
    // The order is that of the reports: `first` named the script before `second` did. A later
    // report appends to the list and does not replace it.
    EXPECT_EQ(w->m_script_spk_cache.at(a), (std::vector<wallet::ScriptPubKeyMan*>{&first, &second}));
    EXPECT_EQ(w->m_script_spk_cache.at(b), (std::vector<wallet::ScriptPubKeyMan*>{&first}));
}

} // namespace
