// Encrypting a wallet: the stretching count from two timed derivations (coarse clocks, slow and
// absurdly fast machines), and what encryption leaves behind: encrypted keys, a stored master
// key, fresh default descriptors for a non-blank descriptor wallet, a locked wallet and one
// status signal; an encrypted wallet is not encrypted again. On a disk that fails a write or a
// sync, encryption is all or nothing, in memory and on disk, and leaves no plain key in the file.

#include <wallet/wallet.h>

#include <test/util/ecc.h>
#include <test/util/sqlite_fault_vfs.h>
#include <test/util/wallet_owned.h>
#include <test/util/wallet_rpc_fixture.h>
#include <wallet/load.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using wallet::CWallet;

// The clock is scripted, so each expected value follows by arithmetic. The target is 100 ms: a run
// of 25,000 taking 50 ms gives an estimate of 50,000, which is the count of the second run. If
// that also takes 50 ms, it gives 100,000, and the mean is 75,000. The slow machine estimates
// 2,500 twice, so the floor of 25,000 decides.
TEST(DeriveIterations, TheMeanOfTwoTimedEstimatesWithAFloor)
{
    // Estimates are capped here, which also covers a run of 0 ns, where there is no duration to
    // divide by. The sum of two capped estimates still fits in uint32_t.
    constexpr uint32_t MAX_ESTIMATE = std::numeric_limits<int32_t>::max();
    struct Case {
        const char* name;
        std::chrono::nanoseconds first_run;
        std::chrono::nanoseconds second_run;
        uint32_t expected;
        // The count asked of the second run, which is the first estimate before any floor: 2,500
        // on the slow machine, and 0 when the first run seems to last for centuries.
        uint32_t second_count;
    };
    for (const Case& c : {
             Case{"25,000 in 50 ms, then 50,000 in 100 ms", 50ms, 100ms, 50'000, 50'000},
             Case{"second run faster", 50ms, 50ms, 75'000, 50'000},
             Case{"slow machine", 1s, 100ms, 25'000, 2'500},
             Case{"a clock that saw nothing", 0ns, 0ns, MAX_ESTIMATE, MAX_ESTIMATE},
             Case{"a first run too fast to see", 0ns, 1'000'000'000'000ns, (MAX_ESTIMATE + 214'748u) / 2, MAX_ESTIMATE},
             Case{"huge durations", std::chrono::nanoseconds{std::numeric_limits<int64_t>::max()},
                  std::chrono::nanoseconds{std::numeric_limits<int64_t>::max()}, 25'000, 0},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> counts;
        // Nothing is derived: the callback records the count it is asked for and answers with the
        // scripted duration, the first for the first call and the second for any later one.
        const uint32_t chosen = wallet::ChooseDeriveIterations(25'000, [&](uint32_t count) {
            counts.push_back(count);
            return counts.size() == 1 ? c.first_run : c.second_run;
        });
        EXPECT_EQ(chosen, c.expected);
        // Comparing the whole list also pins the number of calls to two and their order.
        EXPECT_EQ(counts, (std::vector<uint32_t>{25'000, c.second_count}));
    }
}

// Takes the wallet lock itself. A test below calls it with that lock already held, so it relies on
// the mutex being recursive.
std::set<uint256> ActiveIds(const CWallet& w)
{
    std::set<uint256> ids;
    LOCK(w.m_wallet_mutex);
    for (const auto* spkm : w.ActiveKeyManagers()) ids.insert(spkm->GetDescriptorId());
    return ids;
}

class EncryptWallet : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
    }
    // The flags and the pool size are set before the descriptors are made, because setup reads
    // them. A pool of one key keeps the derivation short.
    std::unique_ptr<CWallet> MakeWallet(bool blank)
    {
        auto w = test::MakeTestWallet(m_dir / (blank ? "blank" : "keys"), &m_chain, "w");
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | (blank ? uint64_t{wallet::WALLET_FLAG_BLANK_WALLET} : uint64_t{0}));
        w->m_keypool_size = 1;
        if (!blank) w->SetupDescriptorScriptPubKeyMans();
        return w;
    }

    test::TempDir m_dir;
    // Wallets keep a pointer to this chain. They are locals of the test bodies, so they are gone
    // before the fixture's members are.
    test::FakeChain m_chain;
    const SecureString m_passphrase{"correct horse"};
};

TEST_F(EncryptWallet, ADescriptorWalletGetsNewDescriptorsAndEndsLocked)
{
    const auto w = MakeWallet(/*blank=*/false);
    const std::set<uint256> before = ActiveIds(*w);
    ASSERT_EQ(before.size(), 6u);
    int signals = 0;
    const auto connection = w->NotifyStatusChanged.connect([&](CWallet*) { ++signals; });

    ASSERT_TRUE(w->EncryptWallet(m_passphrase));
    EXPECT_EQ(signals, 1);
    EXPECT_TRUE(w->IsCrypted());
    EXPECT_TRUE(w->IsWalletLocked());
    EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->HasEncryptedKeys()));
    LOCK(w->m_wallet_mutex);
    EXPECT_GE(w->m_wallet_version, wallet::FEATURE_ENCRYPTION);
    EXPECT_TRUE(test::HasRecord(w->GetDatabase(), "mkey", uint32_t{1}));
    // The count depends on the speed of the machine, so only the floor can be checked.
    EXPECT_GE(WITH_LOCK(w->m_wallet_mutex, return w->m_master_keys.at(1).nDeriveIterations), 25'000u);

    // New active descriptors from a fresh seed; the old ones stay as inactive managers.
    const std::set<uint256> after = ActiveIds(*w);
    EXPECT_EQ(after.size(), 6u);
    for (const uint256& id : before) EXPECT_FALSE(after.contains(id));
    // Six new managers beside the six old ones, which are kept because coins may still be paid to
    // their scripts.
    EXPECT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->m_spk_managers.size()), 12u);

    // The stored master key opens with the passphrase, and only with it.
    EXPECT_FALSE(w->UnlockWithPassphrase(SecureString{"wrong"}));
    EXPECT_TRUE(w->UnlockWithPassphrase(m_passphrase));
    EXPECT_FALSE(w->IsWalletLocked());

    // Encrypted already: nothing happens.
    signals = 0;
    // The wallet is unlocked at this point, so the refusal comes from its being encrypted, not
    // from its being locked.
    EXPECT_FALSE(w->EncryptWallet(SecureString{"another"}));
    EXPECT_EQ(signals, 0);
    EXPECT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->m_master_keys.size()), 1u);
    // The callback refers to `signals`, which is destroyed before `w`; disconnecting keeps a late
    // signal from reaching a dead local.
    connection.disconnect();
}

TEST_F(EncryptWallet, ABlankWalletGetsNoDescriptors)
{
    const auto w = MakeWallet(/*blank=*/true);
    int signals = 0;
    const auto connection = w->NotifyStatusChanged.connect([&](CWallet*) { ++signals; });
    ASSERT_TRUE(w->EncryptWallet(m_passphrase));
    EXPECT_EQ(signals, 1);
    EXPECT_TRUE(w->IsWalletLocked());
    EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->m_spk_managers.empty()));
    connection.disconnect();
}

class EncryptOnAFailingDisk : public test::WalletRpcLoaderFixture
{
protected:
    /** The private keys of every descriptor of `w`, as stored in the clear. */
    static std::vector<std::string> PlainKeys(CWallet& w)
    {
        std::vector<std::string> keys;
        LOCK(w.m_wallet_mutex);
        for (const auto& [id, spkm] : w.m_spk_managers) {
            // The cast is not checked: the wallets here are created with the descriptor flag, so
            // their managers are of this type.
            auto* desc = dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(spkm.get());
            LOCK(desc->m_lock);
            for (const auto& [key_id, key] : desc->GetKeys())
                keys.emplace_back(reinterpret_cast<const char*>(key.data()), key.size());
        }
        return keys;
    }
    // Shows what the file holds, apart from memory. The fixture's own reference in `m_wallets` is
    // dropped first, since the release waited for below needs the other holders gone. The caller's
    // pointer is consumed, and the result is null, with a test failure, if the load fails.
    std::shared_ptr<CWallet> Reload(std::shared_ptr<CWallet>&& w, const std::string& name)
    {
        std::erase(m_wallets, w);
        EXPECT_TRUE(wallet::RemoveWallet(m_context, w, std::nullopt));
        wallet::WaitForWalletRelease(std::move(w));
        std::string error;
        std::shared_ptr<CWallet> loaded = LoadExisting(name, error);
        EXPECT_TRUE(loaded) << error;
        return loaded;
    }
};

TEST_F(EncryptOnAFailingDisk, EncryptionIsAllOrNothingAndLeavesNoPlainKeyInTheFile)
{
    const SecureString passphrase{"correct horse"};
    const test::NamedFaultPlan plans[]{
        test::DISK_FILLS_AFTER_A_SYNC,
        {"a sync error",
         {.op = test::FaultOp::SYNC, .counted = test::FaultOp::SYNC, .code = SQLITE_IOERR_FSYNC, .persistent = false}},
    };
    test::FaultVfsScope vfs;
    int count = 0;
    for (const auto& p : plans) {
        // Each round faults one operation later, on a new wallet. The loop ends with the first
        // round in which the fault never came, so every earlier point of the encryption has been
        // hit.
        for (int n = 1;; ++n) {
            SCOPED_TRACE(tinyformat::format("%s, operation %d", p.name, n));
            const std::string name = tinyformat::format("w%d", count++);
            std::shared_ptr<CWallet> w = Create(name, wallet::WALLET_FLAG_DESCRIPTORS);
            const std::vector<std::string> plain = PlainKeys(*w);
            const std::set<uint256> active_before = ActiveIds(*w);
            ASSERT_FALSE(plain.empty());
            test::FaultPlan plan = p.plan;
            plan.nth = n;
            // Armed around the encryption alone: creating and reloading the wallet meet a sound
            // disk.
            vfs.Arm(plan);
            const bool encrypted = w->EncryptWallet(passphrase).has_value();
            const bool fired = vfs.Fired();
            vfs.Disarm();
            EXPECT_EQ(w->IsCrypted(), encrypted);
            if (!encrypted) {
                // A refusal needs a fault, but a fault need not cause a refusal: it may come once
                // the encryption has already taken hold. The checks therefore follow the result,
                // not the fault.
                EXPECT_TRUE(fired);
                EXPECT_EQ(ActiveIds(*w), active_before);
                EXPECT_EQ(PlainKeys(*w), plain);
            }
            w = Reload(std::move(w), name);
            ASSERT_TRUE(w);
            EXPECT_EQ(w->IsCrypted(), encrypted);
            if (encrypted) {
                EXPECT_TRUE(w->UnlockWithPassphrase(passphrase));
                EXPECT_EQ(ActiveIds(*w).size(), active_before.size());
                for (const uint256& id : ActiveIds(*w)) EXPECT_FALSE(active_before.contains(id));
                // Searches the raw bytes, since a key deleted from a table can remain in free
                // pages or in a side file. Side files may not exist at this moment.
                for (const fs::path& file : w->GetDatabase().Files()) {
                    if (!fs::exists(file)) continue;
                    const std::string bytes = test::ReadTextFile(file);
                    for (const std::string& key : plain) {
                        EXPECT_EQ(bytes.find(key), std::string::npos) << "a plain key in " << fs::PathToString(file);
                    }
                }
            } else {
                EXPECT_EQ(ActiveIds(*w), active_before);
            }
            if (!fired) break;
        }
    }
}

} // namespace
