// The wallet's flags (adoption bounds, first setting, changes stored with the "flags" record and
// their write failures), its display label in log lines, the lock-free encryption answer, and
// the birth time that concurrent lowerings must leave at their minimum.

#include <wallet/wallet.h>

#include <kernel/chainparams_select.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using wallet::CWallet;

// Exercises a wallet's flags, log label, encryption state and birth time on throwaway regtest
// wallets that have no chain. Each call of `Wallet` makes a new wallet in a directory of its own.
// Tests that look at storage also take the FaultyDatabase behind it: its log counts writes of the
// "flags" record, and setting `fail_type` makes those writes fail from then on. The checks then
// compare what memory says with what was written.
class WalletFlags : public ::testing::Test
{
protected:
    void SetUp() override { ChooseChainParams(ChainType::REGTEST); }

    std::unique_ptr<CWallet> Wallet(const std::string& name = "w", test::FaultyDatabase** db = nullptr)
    {
        // The counter gives every wallet a new path, so wallets made in one test never share a
        // file.
        return test::MakeTestWallet(m_dir / ("f" + std::to_string(m_files++)), nullptr, name, db);
    }

    test::TempDir m_dir;
    int m_files{0};
};

TEST_F(WalletFlags, AdoptionAcceptsUnknownLowBitsAndRefusesUnknownHighBits)
{
    struct Case {
        uint64_t flags;
        bool adopted;
    };
    // Unknown bits 0 to 31 are tolerated, while from bit 32 up only known ones pass. The known
    // value 0xF00000007 holds bits 0 to 2 and 32 to 35, so 0xFFFFFFFFF (bits 0 to 35) is the top
    // of the range and 0x1000000000 (bit 36) is just past it.
    const std::vector<Case> cases{
        {uint64_t{1} << 3, true},           // unknown but tolerable
        {uint64_t{1} << 31, true},          // last tolerable bit
        {uint64_t{1} << 36, false},         // first bit past the known high flags
        {uint64_t{1} << 63, false},
        {0xFFFFFFFFFull, true},             // the largest acceptable value
        {0x1000000000ull, false},
        {wallet::KNOWN_WALLET_FLAGS, true},
    };
    for (const Case& c : cases) {
        const auto w = Wallet();
        // A start value that no row uses makes both outcomes visible. Adoption replaces the value
        // and does not merge it: adopting bit 3 over 0x5 must give 0x8, not 0xD.
        w->m_wallet_flags = 0x5;
        EXPECT_EQ(w->AdoptWalletFlags(c.flags), c.adopted) << std::hex << c.flags;
        // A refused value changes nothing.
        EXPECT_EQ(w->m_wallet_flags.load(), c.adopted ? c.flags : 0x5) << std::hex << c.flags;
    }
    EXPECT_EQ(wallet::KNOWN_WALLET_FLAGS, 0xF00000007ull);
}

TEST_F(WalletFlags, InitStoresTheFlagsOnceAndKeepsZeroWhenTheWriteFails)
{
    test::FaultyDatabase* db{nullptr};
    const auto w = Wallet("w", &db);
    w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET);
    EXPECT_TRUE(w->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET));
    EXPECT_FALSE(w->IsLegacyWallet());
    // Two flags set in one call still make a single record.
    EXPECT_EQ(db->log.CountRecordWrites("flags"), 1u);

    test::FaultyDatabase* failing{nullptr};
    const auto f = Wallet("f", &failing);
    failing->fail_type = "flags";
    EXPECT_EQ(test::ThrownBy([&] { f->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS); }),
              "Unable to write the database file " + failing->Filename());
    // The exception must leave memory at zero. Without the descriptor flag the wallet also counts
    // as legacy again.
    EXPECT_EQ(f->m_wallet_flags.load(), 0u);
    EXPECT_TRUE(f->IsLegacyWallet());
}

TEST_F(WalletFlags, InitTwiceOrWithUnknownHighBitsStopsTheProcess)
{
    // This style starts the test program afresh for each death test instead of only forking, which
    // matters in a process that may already run other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const auto w = Wallet();
            w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
            w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        },
        "m_wallet_flags == 0");
    // The text is matched against what the dying child prints, so it also proves which check
    // stopped the process: bit 40 fails the range check, not the check for a second call.
    EXPECT_DEATH(
        {
            const auto w = Wallet();
            w->InitWalletFlags(uint64_t{1} << 40);
        },
        "FlagsAcceptable");
}

TEST_F(WalletFlags, ChangesStoreTheWholeValueAndKeepMemoryOnAFailedWrite)
{
    test::FaultyDatabase* db{nullptr};
    const auto w = Wallet("w", &db);
    w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET);

    w->RaiseWalletFlag(wallet::WALLET_FLAG_AVOID_REUSE);
    EXPECT_TRUE(w->IsWalletFlagSet(wallet::WALLET_FLAG_AVOID_REUSE));
    w->ClearWalletFlag(wallet::WALLET_FLAG_BLANK_WALLET);
    EXPECT_FALSE(w->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET));
    // One write each for the initial value, the raised flag and the cleared flag.
    EXPECT_EQ(db->log.CountRecordWrites("flags"), 3u);

    // What was stored is the whole value, read back by a new batch.
    {
        wallet::WalletBatch batch{w->GetDatabase()};
        DataStream key;
        key << std::string{"flags"};
        DataStream value;
        ASSERT_TRUE(batch.GetDatabaseBatch().ReadKey(std::move(key), value));
        uint64_t stored{0};
        value >> stored;
        EXPECT_EQ(stored, wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_AVOID_REUSE);
    }

    // Set only after the stored value was read back, so the setup above is written normally and
    // just the calls below fail.
    db->fail_type = "flags";
    wallet::WalletBatch batch{w->GetDatabase()};
    EXPECT_EQ(test::ThrownBy([&] { w->SetWalletFlagWithDB(batch, wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS); }),
              "Unable to write the database file " + db->Filename());
    // The file still says the keys are allowed; memory must not say otherwise until a restart.
    EXPECT_FALSE(w->IsWalletFlagSet(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    // The blank flag was already cleared above, yet the call still throws: it writes the record
    // even when the value would not change.
    EXPECT_EQ(test::ThrownBy([&] { w->ClearBlankWalletFlag(batch); }),
              "Unable to write the database file " + db->Filename());
}

TEST_F(WalletFlags, LogLinesOpenWithTheDisplayLabel)
{
    struct Case {
        std::string name;
        std::string label;
    };
    for (const Case& c : std::vector<Case>{{"", "[default wallet]"}, {"savings", "[savings]"}}) {
        const auto w = Wallet(c.name);
        EXPECT_EQ(w->GetDisplayLabel(), c.label);
        // Started after the wallet exists, so lines logged while it was made are not in the
        // captured text.
        test::LogCapture log;
        w->WalletLogPrintf("hello %d\n", 7);
        EXPECT_NE(log.Text().find(c.label + " hello 7"), std::string::npos) << log.Text();
    }
}

TEST_F(WalletFlags, EncryptionAnswerFollowsTheLoadedMasterKeys)
{
    const auto w = Wallet();
    EXPECT_FALSE(w->IsCrypted());
    EXPECT_FALSE(w->IsWalletLocked());
    w->LoadMasterKey(3, wallet::CMasterKey{});
    EXPECT_TRUE(w->IsCrypted());
    // A master key record alone makes the wallet encrypted and locked; it counts as unlocked only
    // once key material is in memory, as the assignment below shows.
    EXPECT_TRUE(w->IsWalletLocked());
    LOCK(w->m_wallet_mutex);
    EXPECT_EQ(w->m_master_key_max_id, 3u);
    w->m_master_key_material.assign(32, 0x11);
    EXPECT_FALSE(w->IsWalletLocked());
}

TEST_F(WalletFlags, ConcurrentBirthTimeLoweringsEndAtTheMinimum)
{
    for (int round = 0; round < 20; ++round) {
        const auto w = Wallet();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // `t` is captured by value because the loop changes it while earlier threads are still
            // running.
            threads.emplace_back([&w, t] {
                // Each thread lowers from high to its own floor; thread 7's floor is the minimum.
                for (int64_t time = 100'000; time >= 1000 * (8 - t); time -= 7) w->LowerBirthTime(time);
            });
        }
        for (std::thread& thread : threads) thread.join();
        // Thread 7 goes down from 100000 in steps of 7 and stops at the last value not below 1000.
        // 99000 % 7 is 6, so that value is 1006, lower than any other thread reaches; a lost
        // update would leave a higher one.
        ASSERT_EQ(w->m_birth_time.load(), 1000 * 1 + (100'000 - 1000) % 7) << "round " << round;
    }
    // A larger time never raises it.
    const auto w = Wallet();
    w->LowerBirthTime(50);
    w->LowerBirthTime(60);
    EXPECT_EQ(w->m_birth_time.load(), 50);
}

} // namespace
