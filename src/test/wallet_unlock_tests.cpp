// Unlocking, locking and changing the passphrase of an encrypted wallet: master keys tried in id
// order (a key refused by a manager, a decrypted key of the wrong length, stretching parameters
// that are refused), the status signal, the upgrades after an unlock, and a passphrase change
// whose record write fails.

#include <wallet/wallet.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <test/util/ecc.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <util/streams.h>
#include <wallet/crypter.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using wallet::CMasterKey;
using wallet::CWallet;

const SecureString PASSPHRASE{"correct horse"};
const SecureString OTHER{"battery staple"};

CKeyingMaterial Material(unsigned char byte, size_t size = 32) { return CKeyingMaterial(size, byte); }

/** `secret` encrypted under `passphrase` with a small count (unlocking does not measure). */
CMasterKey Sealed(const CKeyingMaterial& secret, const SecureString& passphrase,
                  std::vector<unsigned char> salt = std::vector<unsigned char>(8, 0x42))
{
    CMasterKey mk;
    mk.vchSalt = salt;
    mk.nDeriveIterations = 1000;
    wallet::WalletCrypter crypter;
    // A salt the crypter refuses is stored as it is, with a ciphertext made under a valid one.
    const std::vector<unsigned char> usable = salt.size() == 8 ? salt : std::vector<unsigned char>(8, 0x42);
    EXPECT_TRUE(crypter.DeriveKeyFromPassphrase(passphrase, usable, mk.nDeriveIterations, 0));
    EXPECT_TRUE(crypter.EncryptBytes(secret, mk.vchEncryptedKey));
    return mk;
}

class WalletUnlock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        // Table tests make a fresh wallet per case, each in its own file.
        m_path = m_dir / ("u" + std::to_string(m_files++));
        m_wallet = test::MakeTestWallet(m_path, nullptr, "u", &m_db);
        m_wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        m_wallet->m_keypool_size = 1;
        m_wallet->NotifyStatusChanged.connect([this](CWallet*) { ++m_signals; });
    }

    /** One bech32 manager with a private key. */
    void AddManager()
    {
        LOCK(m_wallet->m_wallet_mutex);
        CExtKey master;
        const std::byte seed[16]{std::byte{3}};
        master.SetMasterSeed(seed);
        wallet::WalletBatch batch{m_wallet->GetDatabase()};
        m_wallet->SetupDescriptorScriptPubKeyMan(batch, master, OutputType::BECH32, false);
    }

    /** Stores and loads master key `id`; with `encrypt_keys` the managers' keys are encrypted
     *  under `secret`. The wallet is left locked. */
    void AddMasterKey(uint32_t id, const CMasterKey& mk, const CKeyingMaterial& secret, bool encrypt_keys)
    {
        LOCK(m_wallet->m_wallet_mutex);
        wallet::WalletBatch batch{m_wallet->GetDatabase()};
        ASSERT_TRUE(batch.StoreMasterKey(id, mk));
        m_wallet->LoadMasterKey(id, mk);
        if (encrypt_keys) {
            for (auto& [spkm_id, spkm] : m_wallet->m_spk_managers) ASSERT_TRUE(spkm->EncryptKeys(secret, &batch));
        }
        m_wallet->m_master_key_material.clear();
    }

    void Encrypt(const SecureString& passphrase = PASSPHRASE)
    {
        AddMasterKey(1, Sealed(Material(0x11), passphrase), Material(0x11), true);
    }

    test::TempDir m_dir;
    int m_files{0};
    fs::path m_path;
    test::FaultyDatabase* m_db{nullptr};
    std::unique_ptr<CWallet> m_wallet;
    int m_signals{0};
};

TEST_F(WalletUnlock, UnencryptedWalletNeitherUnlocksNorLocks)
{
    AddManager();
    EXPECT_FALSE(m_wallet->UnlockWithPassphrase(PASSPHRASE));
    EXPECT_FALSE(m_wallet->Relock());
    EXPECT_EQ(m_wallet->ChangePassphrase(PASSPHRASE, OTHER), wallet::PassphraseChange::WRONG_PASSPHRASE);
    EXPECT_EQ(m_signals, 0);
}

TEST_F(WalletUnlock, UnlockAndRelockSignalEveryChange)
{
    AddManager();
    LOCK(m_wallet->m_wallet_mutex);
    EXPECT_FALSE(m_wallet->HasEncryptedKeys());
    Encrypt();
    ASSERT_TRUE(m_wallet->IsWalletLocked());
    EXPECT_TRUE(m_wallet->HasEncryptedKeys());

    EXPECT_FALSE(m_wallet->UnlockWithPassphrase(OTHER));
    EXPECT_TRUE(m_wallet->IsWalletLocked());
    EXPECT_EQ(m_signals, 0);

    EXPECT_TRUE(m_wallet->UnlockWithPassphrase(PASSPHRASE));
    EXPECT_FALSE(m_wallet->IsWalletLocked());
    EXPECT_EQ(m_wallet->m_master_key_material, Material(0x11));
    EXPECT_EQ(m_signals, 1);

    EXPECT_TRUE(m_wallet->Relock());
    EXPECT_TRUE(m_wallet->IsWalletLocked());
    EXPECT_TRUE(m_wallet->m_master_key_material.empty());
    // Locking a locked wallet still reports and signals.
    EXPECT_TRUE(m_wallet->Relock());
    EXPECT_EQ(m_signals, 3);
}

TEST_F(WalletUnlock, MasterKeysAreTriedInIdOrder)
{
    const struct {
        std::string name;
        bool with_manager;
        CMasterKey first;
        bool unlocks;
    } cases[] = {
        // A manager refuses the first key (its keys are under the second): the second unlocks.
        {"first refused by a manager", true, Sealed(Material(0x77), PASSPHRASE), true},
        // A wallet without keys would take any candidate; a 16-byte one must still be skipped.
        {"first decrypts to 16 bytes", false, Sealed(Material(0x66, 16), PASSPHRASE), true},
        {"first under another passphrase", true, Sealed(Material(0x11), OTHER), true},
        // Refused stretching parameters end the search at that key.
        {"first with a 7-byte salt", true, Sealed(Material(0x11), PASSPHRASE, std::vector<unsigned char>(7, 1)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.with_manager) AddManager();
        AddMasterKey(1, c.first, Material(0x11), false);
        AddMasterKey(2, Sealed(Material(0x11), PASSPHRASE), Material(0x11), c.with_manager);
        EXPECT_EQ(m_wallet->UnlockWithPassphrase(PASSPHRASE), c.unlocks);
        if (c.unlocks) {
            EXPECT_EQ(m_wallet->m_master_key_material, Material(0x11));
        } else {
            EXPECT_TRUE(m_wallet->IsWalletLocked());
        }
        m_wallet->NotifyStatusChanged.disconnect_all_slots();
        m_wallet.reset();
    }
}

TEST_F(WalletUnlock, DescriptorCachesAreUpgradedOnceUnlocked)
{
    AddManager();
    Encrypt();
    LOCK(m_wallet->m_wallet_mutex);
    m_wallet->UpgradeAllDescriptorCaches();
    // Locked: the flag stays unset so that the next unlock tries again.
    EXPECT_FALSE(m_wallet->IsWalletFlagSet(wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    ASSERT_TRUE(m_wallet->UnlockWithPassphrase(PASSPHRASE));
    EXPECT_TRUE(m_wallet->IsWalletFlagSet(wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
}

TEST_F(WalletUnlock, ChangePassphrase)
{
    const struct {
        std::string name;
        bool unlocked_before;
        SecureString old_passphrase;
        bool changes;
        bool unlocked_after;
    } cases[] = {
        {"from locked", false, PASSPHRASE, true, false},
        {"from unlocked", true, PASSPHRASE, true, true},
        // A wrong old passphrase leaves the wallet locked, even when it was unlocked.
        {"wrong old passphrase", true, OTHER, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        AddManager();
        Encrypt();
        if (c.unlocked_before) {
            ASSERT_TRUE(m_wallet->UnlockWithPassphrase(PASSPHRASE));
        }
        test::LogCapture log;
        EXPECT_EQ(m_wallet->ChangePassphrase(c.old_passphrase, OTHER),
                  c.changes ? wallet::PassphraseChange::CHANGED : wallet::PassphraseChange::WRONG_PASSPHRASE);
        EXPECT_EQ(m_wallet->IsWalletLocked(), !c.unlocked_after);
        uint32_t iterations{0};
        {
            LOCK(m_wallet->m_wallet_mutex);
            iterations = m_wallet->m_master_keys.at(1).nDeriveIterations;
        }
        if (c.changes) {
            EXPECT_GE(iterations, 25000u);
            EXPECT_NE(log.Text().find("[u] Wallet passphrase changed to an nDeriveIterations of " +
                                      std::to_string(iterations)),
                      std::string::npos);
            m_wallet->Relock();
            EXPECT_FALSE(m_wallet->UnlockWithPassphrase(PASSPHRASE));
            EXPECT_TRUE(m_wallet->UnlockWithPassphrase(OTHER));
        } else {
            EXPECT_EQ(iterations, 1000u);
            EXPECT_TRUE(m_wallet->UnlockWithPassphrase(PASSPHRASE));
        }
        m_wallet->NotifyStatusChanged.disconnect_all_slots();
        m_wallet.reset();
    }
}

TEST_F(WalletUnlock, FailedRecordWriteKeepsTheOldPassphrase)
{
    AddManager();
    Encrypt();
    CMasterKey before;
    {
        LOCK(m_wallet->m_wallet_mutex);
        before = m_wallet->m_master_keys.at(1);
    }
    m_db->fail_type = "mkey";
    EXPECT_EQ(m_wallet->ChangePassphrase(PASSPHRASE, OTHER), wallet::PassphraseChange::NOT_STORED);
    EXPECT_TRUE(m_wallet->IsWalletLocked());
    {
        LOCK(m_wallet->m_wallet_mutex);
        const CMasterKey& now = m_wallet->m_master_keys.at(1);
        EXPECT_EQ(now.vchEncryptedKey, before.vchEncryptedKey);
        EXPECT_EQ(now.nDeriveIterations, before.nDeriveIterations);
    }
    EXPECT_FALSE(m_wallet->UnlockWithPassphrase(OTHER));
    EXPECT_TRUE(m_wallet->UnlockWithPassphrase(PASSPHRASE));

    // After a reload the stored record still answers to the old passphrase only.
    m_wallet->NotifyStatusChanged.disconnect_all_slots();
    m_wallet.reset();
    wallet::DatabaseOptions options;
    options.must_exist = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::CreateSQLiteDatabase(m_path, options, status, error);
    ASSERT_TRUE(db) << error.original;
    CMasterKey stored;
    {
        auto batch = db->MakeBatch();
        DataStream key, value;
        key << std::string{"mkey"} << uint32_t{1};
        ASSERT_TRUE(batch->ReadKey(std::move(key), value));
        value >> stored;
    }
    CWallet reloaded{nullptr, "u", std::move(db)};
    reloaded.LoadMasterKey(1, stored);
    EXPECT_FALSE(reloaded.UnlockWithPassphrase(OTHER));
    EXPECT_TRUE(reloaded.UnlockWithPassphrase(PASSPHRASE));
}

} // namespace
