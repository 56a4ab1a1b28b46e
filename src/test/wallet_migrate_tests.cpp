// The migration data of legacy key stores built with the legacy writers: loose keys, active and
// retired HD chains with and without split chains, watched and solvable scripts, and the stores
// and databases for which no data may come out (locked, an unreadable key, a failed write or
// commit), which must fail with a message rather than crash or commit anything.

#include <wallet/wallet.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <script/solver.h>
#include <test/util/ecc.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <util/hex.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using wallet::CWallet;
using wallet::LegacyScriptPubKeyMan;
using wallet::MigrationData;

const std::string UNABLE =
    "Error: Unable to produce descriptors for this legacy wallet. Make sure to provide the wallet's passphrase if it "
    "is encrypted.";

CKey KeyOf(unsigned char n, bool compressed = true)
{
    std::vector<unsigned char> secret(32, 0);
    secret[0] = 0x22;
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, compressed);
    return key;
}

std::string Hex(const CPubKey& pubkey) { return HexStr(std::span<const unsigned char>{pubkey.data(), pubkey.size()}); }

std::vector<std::string> ManagerTexts(const MigrationData& data)
{
    std::vector<std::string> texts;
    for (const auto& spkm : data.descriptor_managers) {
        LOCK(spkm->m_lock);
        std::string text;
        EXPECT_TRUE(spkm->DescriptorText(text, /*priv=*/false));
        texts.push_back(text.substr(0, text.find('#')));
    }
    return texts;
}

class WalletMigrate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
    }

    /** A legacy wallet with its writable manager; `version` decides whether chains split. */
    LegacyScriptPubKeyMan& Legacy(uint64_t flags = 0, int version = wallet::FEATURE_CURRENT)
    {
        m_wallet = test::MakeTestWallet(m_dir / ("m" + std::to_string(m_files++)), nullptr, "m", &m_db);
        m_wallet->InitWalletFlags(flags);
        m_wallet->m_wallet_version = version;
        m_wallet->m_keypool_size = 2;
        LOCK(m_wallet->m_wallet_mutex);
        return *m_wallet->EnsureLegacyKeyManager();
    }

    std::optional<MigrationData> Migrate(bilingual_str& error)
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->GetDescriptorsForLegacy(error);
    }

    /** Every script the legacy wallet owned is spendable by one of the new managers. */
    void ExpectAllCovered(const wallet::ScriptSet& legacy_scripts, const MigrationData& data)
    {
        for (const CScript& script : legacy_scripts) {
            const bool covered = std::any_of(data.descriptor_managers.begin(), data.descriptor_managers.end(),
                                             [&](const auto& spkm) { return spkm->IsMine(script) == wallet::ISMINE_SPENDABLE; });
            EXPECT_TRUE(covered) << HexStr(std::span<const unsigned char>{script.data(), script.size()});
        }
    }

    /** Records of `type` in the database. */
    size_t Records(const std::string& type)
    {
        wallet::WalletBatch batch{m_wallet->GetDatabase()};
        auto cursor = batch.GetDatabaseBatch().GetNewCursor();
        const std::string prefix = std::string(1, char(type.size())) + type;
        size_t n = 0;
        while (cursor) {
            DataStream key, value;
            if (cursor->Next(key, value) != wallet::DatabaseCursor::Status::MORE) break;
            n += std::string(reinterpret_cast<const char*>(key.data()), key.size()).starts_with(prefix);
        }
        return n;
    }

    test::TempDir m_dir;
    int m_files{0};
    test::FaultyDatabase* m_db{nullptr};
    std::unique_ptr<CWallet> m_wallet;
};

TEST_F(WalletMigrate, WithoutSeedOnlyLooseKeys)
{
    LegacyScriptPubKeyMan& legacy = Legacy();
    const CKey compressed = KeyOf(1), uncompressed = KeyOf(2, false);
    ASSERT_TRUE(m_wallet->ImportPrivKeyList({{compressed.GetPubKey().GetID(), compressed},
                                             {uncompressed.GetPubKey().GetID(), uncompressed}},
                                            1234));
    const wallet::ScriptSet before = legacy.ScriptPubKeySet();

    bilingual_str error;
    const std::optional<MigrationData> data = Migrate(error);
    ASSERT_TRUE(data.has_value()) << error.original;
    EXPECT_FALSE(data->hd_master_key.key.IsValid());
    EXPECT_TRUE(data->watchonly_descriptors.empty());
    EXPECT_TRUE(data->solvable_descriptors.empty());

    // Metadata without a stored origin: the origin is the key id's first four bytes.
    std::vector<std::string> expected;
    for (const CKey& key : {compressed, uncompressed}) {
        const CKeyID id = key.GetPubKey().GetID();
        expected.push_back("combo([" + HexStr(std::span<const unsigned char>{id.begin(), 4}) + "]" + Hex(key.GetPubKey()) + ")");
    }
    std::vector<std::string> texts = ManagerTexts(*data);
    std::sort(texts.begin(), texts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
    for (const auto& spkm : data->descriptor_managers) {
        LOCK(spkm->m_lock);
        EXPECT_EQ(spkm->CopyWalletDescriptor().creation_time, 1234);
        EXPECT_TRUE(spkm->HasPrivateKeys());
    }
    ExpectAllCovered(before, *data);
    // The new managers' keys were committed.
    EXPECT_EQ(Records("walletdescriptorkey"), 2u);
}

TEST_F(WalletMigrate, EveryChainGetsItsOwnManagers)
{
    const struct {
        std::string name;
        int version;
        size_t chain_managers;
    } cases[] = {
        {"split chains", wallet::FEATURE_CURRENT, 4},
        {"before split chains", wallet::FEATURE_HD_CHAIN, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyScriptPubKeyMan& legacy = Legacy(0, c.version);
        ASSERT_TRUE(legacy.SetupKeyGeneration());
        const uint160 retired = legacy.ActiveHDChain().seed_id;
        // A new seed retires the first chain; its keys stay in the store.
        ASSERT_TRUE(legacy.SetupKeyGeneration(/*force=*/true));
        ASSERT_EQ(legacy.InactiveHDChains().size(), 1u);
        const wallet::ScriptSet before = legacy.ScriptPubKeySet();

        bilingual_str error;
        const std::optional<MigrationData> data = Migrate(error);
        ASSERT_TRUE(data.has_value()) << error.original;
        ASSERT_TRUE(data->hd_master_key.key.IsValid());
        const std::string active_xpub = EncodeExtendedPubKey(data->hd_master_key.ToExtPubKey());

        // The two seed keys are loose keys; the chains' derived keys are not.
        const std::vector<std::string> texts = ManagerTexts(*data);
        ASSERT_EQ(texts.size(), 2 + c.chain_managers);
        size_t loose = 0, active = 0, inactive = 0;
        for (const std::string& text : texts) {
            if (text.find("/0h/") == std::string::npos) {
                ++loose;
            } else if (text.starts_with("combo(" + active_xpub + "/0h/")) {
                ++active;
            } else {
                ++inactive;
            }
        }
        EXPECT_EQ(loose, 2u);
        EXPECT_EQ(active, c.chain_managers / 2);
        EXPECT_EQ(inactive, c.chain_managers / 2);
        EXPECT_NE(std::count(texts.begin(), texts.end(), "combo(" + active_xpub + "/0h/0h/*h)"), 0);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "combo(" + active_xpub + "/0h/1h/*h)"),
                  c.version >= wallet::FEATURE_HD_SPLIT ? 1 : 0);
        // The receiving range reaches the chain's counter.
        for (const auto& spkm : data->descriptor_managers) {
            LOCK(spkm->m_lock);
            const auto wd = spkm->CopyWalletDescriptor();
            std::string text;
            ASSERT_TRUE(spkm->DescriptorText(text, false));
            if (text.starts_with("combo(" + active_xpub + "/0h/0h/*h)")) {
                EXPECT_EQ(wd.range_end, static_cast<int32_t>(legacy.ActiveHDChain().nExternalChainCounter));
            }
        }
        EXPECT_FALSE(retired.IsNull());
        ExpectAllCovered(before, *data);
    }
}

TEST_F(WalletMigrate, WatchedAndSolvableScripts)
{
    const CPubKey foreign = KeyOf(9).GetPubKey();
    const CScript watched = RawPubKeyScript(foreign);
    const struct {
        std::string name;
        uint64_t flags;
    } cases[] = {
        {"wallet with private keys", 0},
        {"wallet without private keys", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyScriptPubKeyMan& legacy = Legacy(c.flags);
        ASSERT_TRUE(legacy.AddWatchOnlyScript(watched, 777));
        CScript redeem;
        if (c.flags == 0) {
            // One of our keys in a 1-of-2 with a foreign key: solvable, but never owned.
            const CKey ours = KeyOf(3);
            ASSERT_TRUE(m_wallet->ImportPrivKeyList({{ours.GetPubKey().GetID(), ours}}, 5));
            redeem = MultisigScript(1, {ours.GetPubKey(), foreign}, /*sorted=*/false);
            ASSERT_TRUE(legacy.AddCScript(redeem));
        }

        bilingual_str error;
        const std::optional<MigrationData> data = Migrate(error);
        ASSERT_TRUE(data.has_value()) << error.original;
        const std::string pk = "pk(" + Hex(foreign) + ")";
        const std::vector<std::string> texts = ManagerTexts(*data);
        if (c.flags == 0) {
            ASSERT_EQ(data->watchonly_descriptors.size(), 1u);
            EXPECT_TRUE(data->watchonly_descriptors[0].first.starts_with(pk)) << data->watchonly_descriptors[0].first;
            EXPECT_EQ(data->watchonly_descriptors[0].second, 777);
            EXPECT_EQ(std::count(texts.begin(), texts.end(), pk), 0);
            const bool solvable_p2sh = std::any_of(
                data->solvable_descriptors.begin(), data->solvable_descriptors.end(),
                [](const auto& entry) { return entry.first.starts_with("sh(multi(1,"); });
            EXPECT_TRUE(solvable_p2sh);
        } else {
            // Without private keys the watched script becomes a key-less manager.
            EXPECT_TRUE(data->watchonly_descriptors.empty());
            ASSERT_EQ(texts, std::vector<std::string>{pk});
            LOCK(data->descriptor_managers[0]->m_lock);
            EXPECT_FALSE(data->descriptor_managers[0]->HasPrivateKeys());
            EXPECT_EQ(data->descriptor_managers[0]->CopyWalletDescriptor().creation_time, 777);
        }
    }
}

TEST_F(WalletMigrate, FailuresGiveNoDataAndCommitNothing)
{
    const CKeyingMaterial master(32, 0x5a);
    const auto encrypted = [&](const CKey& key) {
        std::vector<unsigned char> out;
        const CKeyingMaterial plain{key.begin(), key.end()};
        EXPECT_TRUE(wallet::EncryptWalletSecret(master, plain, wallet::WalletKeyIvSource(key.GetPubKey()), out));
        return out;
    };
    const struct {
        std::string name;
        bool encrypted;
        bool unlocked;
        bool bad_ckey;
        std::string fail_type;
        bool fail_commit;
        std::string logged;
    } cases[] = {
        {"locked", true, false, false, "", false, ""},
        {"undecryptable ckey", true, true, true, "", false, "Internal bug detected: "},
        {"descriptor key write fails", false, false, false, "walletdescriptorkey", false,
         "Error generating descriptors for migration, cannot write descriptor data"},
        {"commit fails", false, false, false, "", true, "Error generating descriptors for migration, cannot commit db transaction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyScriptPubKeyMan& legacy = Legacy();
        if (c.encrypted) {
            LOCK(m_wallet->m_wallet_mutex);
            m_wallet->LoadMasterKey(1, wallet::CMasterKey{});
            for (unsigned char n : {4, 5}) {
                const CKey key = KeyOf(n);
                const std::vector<unsigned char> secret =
                    c.bad_ckey && n == 5 ? std::vector<unsigned char>(48, 0x01) : encrypted(key);
                ASSERT_TRUE(legacy.LoadCryptedKey(key.GetPubKey(), secret, true));
            }
            if (c.unlocked) m_wallet->m_master_key_material = master;
        } else {
            const CKey key = KeyOf(6);
            ASSERT_TRUE(m_wallet->ImportPrivKeyList({{key.GetPubKey().GetID(), key}}, 1));
        }
        m_db->fail_type = c.fail_type;
        m_db->log.fail_commit = c.fail_commit;

        test::LogCapture log;
        bilingual_str error;
        EXPECT_FALSE(Migrate(error).has_value());
        EXPECT_EQ(error.original, UNABLE);
        if (!c.logged.empty()) {
            EXPECT_NE(log.Text().find("[m] " + c.logged), std::string::npos) << log.Text();
        }
        m_db->fail_type.clear();
        m_db->log.fail_commit = false;
        EXPECT_EQ(Records("walletdescriptorkey"), 0u);
        EXPECT_EQ(Records("walletdescriptor"), 0u);
        // The managers that were given up are no longer in the wallet's script cache.
        {
            LOCK(m_wallet->m_wallet_mutex);
            EXPECT_TRUE(m_wallet->m_script_spk_cache.empty());
        }
        if (c.encrypted && !c.unlocked) {
            // Once unlocked, the same wallet migrates, its keys encrypted in the new managers.
            m_wallet->m_master_key_material = master;
            const std::optional<MigrationData> data = Migrate(error);
            ASSERT_TRUE(data.has_value());
            EXPECT_EQ(data->descriptor_managers.size(), 2u);
            EXPECT_TRUE(data->descriptor_managers[0]->HasEncryptedKeys());
            EXPECT_EQ(Records("walletdescriptorckey"), 2u);
        }
    }
}

} // namespace
