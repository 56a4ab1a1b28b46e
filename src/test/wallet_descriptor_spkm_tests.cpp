// The key-manager base behaviour and the descriptor key manager over a real SQLite wallet file:
// top-up and its cache records, new and reserved destinations (locked, watch-only), used-address
// marking, decryption checks, encryption with a failing write, descriptor replacement, loading
// from the cache alone, and the private-key lookups.

#include <wallet/scriptpubkeyman.h>

#include <kernel/chainparams_select.h>
#include <script/descriptor_impl.h>
#include <test/util/ecc.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_storage.h>
#include <util/chaintype.h>
#include <util/streams.h>
#include <util/time.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {


using wallet::DescriptorScriptPubKeyMan;
using wallet::WalletBatch;
using wallet::WalletDescriptor;

const std::string LOCKED_TEXT = "Error: Wallet locked. Unlock with walletpassphrase to derive more Dilithium addresses.";
const std::string WATCHONLY_TEXT = "Error: Watch-only Dilithium cannot derive addresses (no public child).";

using test::ErrorOf;
using test::FakeStorage;
using test::FaultyDatabase;
using test::ThrownBy;

CScript ScriptAt(const WalletDescriptor& wd, int i)
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!wd.descriptor->ExpandFromCache(i, wd.cache, scripts, out) || scripts.empty()) return {};
    return scripts.front();
}

// A cache copy with its ML-DSA programs rewritten by `edit`.
DescriptorCache WithPrograms(const DescriptorCache& cache,
                             const std::function<void(std::unordered_map<uint32_t, MlDsaProgramEntry>&)>& edit)
{
    DescriptorCache out;
    for (const auto& [pos, xpub] : cache.GetParentExtPubKeys()) out.CacheParentExtPubKey(pos, xpub);
    for (const auto& [pos, map] : cache.GetDerivedExtPubKeys()) {
        for (const auto& [index, xpub] : map) out.CacheDerivedExtPubKey(pos, index, xpub);
    }
    for (const auto& [pos, xpub] : cache.GetLastHardenedExtPubKeys()) out.CacheLastHardenedExtPubKey(pos, xpub);
    auto programs = cache.GetMlDsaPrograms();
    edit(programs);
    for (const auto& [index, entry] : programs) out.CacheMlDsaProgram(index, entry.program, entry.code);
    return out;
}

class WalletDescriptorSpkm : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        std::string error;
        m_db = test::NewFaultyDatabase(m_dir / "w", error);
        ASSERT_TRUE(m_db) << error;
        m_storage = std::make_unique<FakeStorage>(*m_db);
        const std::byte seed[16]{std::byte{7}};
        m_master.SetMasterSeed(seed);
        m_storage->master_key.assign(32, 0x5a);
    }
    void TearDown() override { SetMockTimeSeconds(0); }

    std::unique_ptr<DescriptorScriptPubKeyMan> MakeManager(OutputType type, int64_t target = 10, bool internal = false)
    {
        auto spkm = std::make_unique<DescriptorScriptPubKeyMan>(*m_storage, target);
        WalletBatch batch(*m_db);
        EXPECT_TRUE(spkm->SetupDescriptorGeneration(batch, m_master, type, internal));
        return spkm;
    }

    // Encrypts the manager's keys under the storage's master key and locks the wallet.
    void EncryptAndLock(DescriptorScriptPubKeyMan& spkm)
    {
        WalletBatch batch(*m_db);
        ASSERT_TRUE(spkm.EncryptKeys(m_storage->master_key, &batch));
        m_storage->has_master_keys = true;
        m_storage->locked = true;
        spkm.WipeCachedKeys();
    }

    // The key's secret under the storage's master key, as a "walletdescriptorckey" record holds it.
    std::vector<unsigned char> Encrypted(const CKey& key)
    {
        std::vector<unsigned char> secret;
        EXPECT_TRUE(wallet::EncryptWalletSecret(m_storage->master_key, CKeyingMaterial(key.begin(), key.end()),
                                                wallet::WalletKeyIvSource(key.GetPubKey()), secret));
        return secret;
    }

    WalletDescriptor Copy(const DescriptorScriptPubKeyMan& spkm)
    {
        LOCK(spkm.m_lock);
        return spkm.CopyWalletDescriptor();
    }

    // Every "walletdescriptormldsacache" value in the file: program and kind byte.
    std::vector<std::vector<unsigned char>> MlDsaCacheRecords() { return MlDsaCacheRecordsOf(*m_db); }
    static std::vector<std::vector<unsigned char>> MlDsaCacheRecordsOf(wallet::WalletDatabase& db)
    {
        DataStream prefix;
        prefix << std::string{"walletdescriptormldsacache"};
        auto batch = db.MakeBatch(false);
        auto cursor = batch->GetNewPrefixCursor(std::span<const std::byte>{prefix.data(), prefix.size()});
        std::vector<std::vector<unsigned char>> values;
        DataStream key, value;
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
            const auto* p = reinterpret_cast<const unsigned char*>(value.data());
            values.emplace_back(p, p + value.size());
            key.clear();
            value.clear();
        }
        return values;
    }

    // Every record of `db`, key to value.
    static std::map<std::string, std::string> AllRecords(wallet::WalletDatabase& db)
    {
        auto batch = db.MakeBatch(false);
        auto cursor = batch->GetNewCursor();
        std::map<std::string, std::string> records;
        DataStream key, value;
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
            records.emplace(std::string(reinterpret_cast<const char*>(key.data()), key.size()),
                            std::string(reinterpret_cast<const char*>(value.data()), value.size()));
            key.clear();
            value.clear();
        }
        return records;
    }

    // The keys of the descriptor cache records written through `log`, in order.
    static std::vector<std::string> CacheWrites(const test::FaultLog& log)
    {
        std::vector<std::string> keys;
        for (const std::string& key : log.written_keys) {
            if (key.find("walletdescriptor") != std::string::npos && key.find("cache") != std::string::npos) {
                keys.push_back(key);
            }
        }
        return keys;
    }

    // The key of the ML-DSA cache record of `spkm` at `index`, as the file holds it.
    static std::string MlDsaCacheKey(const DescriptorScriptPubKeyMan& spkm, uint32_t index)
    {
        DataStream key;
        key << std::string{"walletdescriptormldsacache"} << spkm.GetDescriptorId() << index;
        return std::string(reinterpret_cast<const char*>(key.data()), key.size());
    }

    test::TempDir m_dir;
    std::unique_ptr<FaultyDatabase> m_db;
    std::unique_ptr<FakeStorage> m_storage;
    CExtKey m_master;
};

// A manager kind that overrides nothing keeps the base answers.
class BareSpkm : public wallet::ScriptPubKeyMan
{
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
    bool IsActiveScript(const CScript&) const override { return false; }
};

TEST_F(WalletDescriptorSpkm, BaseManagerAnswersNotSupportedAndEmpty)
{
    SetMockTimeSeconds(1'700'000'000);
    BareSpkm spkm{*m_storage};
    EXPECT_EQ(spkm.IsMine(CScript{} << OP_1), wallet::ISMINE_NO);
    EXPECT_EQ(ErrorOf(spkm.GetNewDestination(OutputType::MLDSA87)), "Not supported");
    int64_t index{-5};
    wallet::CKeyPool pool;
    EXPECT_EQ(ErrorOf(spkm.GetReservedDestination(OutputType::BECH32, false, index, pool)), "Not supported");
    EXPECT_EQ(spkm.KeypoolSize(), 0u);
    EXPECT_EQ(spkm.OldestKeypoolTime(), 1'700'000'000);
    bilingual_str error;
    EXPECT_TRUE(spkm.Upgrade(1, 2, error));
    EXPECT_FALSE(spkm.TopUpKeypool());
    PartiallySignedTransaction psbt;
    PrecomputedTransactionData txdata;
    EXPECT_EQ(spkm.FillPSBT(psbt, txdata, 1, true, false, nullptr, false, nullptr),
              common::PSBTError::SIGNER_NO_PSBT_SUPPORT);
    EXPECT_TRUE(spkm.GetDescriptorId().IsNull());
}

TEST_F(WalletDescriptorSpkm, MlDsa87TopUpKeepsTargetAheadAndCachesEveryProgram)
{
    auto spkm = MakeManager(OutputType::MLDSA87, 10);
    EXPECT_FALSE(m_storage->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET));
    EXPECT_EQ(spkm->KeypoolSize(), 10u);
    EXPECT_EQ(spkm->CachedRangeEnd(), 10);
    EXPECT_EQ(m_storage->watched.size(), 10u);
    {
        WalletBatch batch(*m_db);
        EXPECT_FALSE(spkm->SetupDescriptorGeneration(batch, m_master, OutputType::MLDSA87, false));
    }

    const auto programs = Copy(*spkm).cache.GetMlDsaPrograms();
    ASSERT_EQ(programs.size(), 10u);
    for (const auto& [index, entry] : programs) EXPECT_EQ(entry.code, 2) << index;
    const auto records = MlDsaCacheRecords();
    ASSERT_EQ(records.size(), 10u);
    for (const auto& value : records) {
        // A length-prefixed entry: the 32-byte program, then the kind byte.
        ASSERT_EQ(value.size(), 1 + wallet::MLDSA_CACHE_ENTRY_SIZE);
        EXPECT_EQ(value.front(), wallet::MLDSA_CACHE_ENTRY_SIZE);
        EXPECT_EQ(value.back(), 2);
    }

    const auto dest = spkm->GetNewDestination(OutputType::MLDSA87);
    ASSERT_TRUE(dest) << ErrorOf(dest);
    const CScript script = ScriptForDestination(*dest);
    EXPECT_EQ(spkm->IsMine(script), wallet::ISMINE_SPENDABLE);
    EXPECT_TRUE(m_storage->watched.contains(script));
    EXPECT_EQ(spkm->KeypoolSize(), 9u);
    EXPECT_TRUE(spkm->TopUpKeypool());
    EXPECT_EQ(spkm->KeypoolSize(), 10u);
    EXPECT_EQ(spkm->CachedRangeEnd(), 11);

    // A bech32 type from an ML-DSA descriptor is a caller fault; other types are refused.
    EXPECT_NE(ThrownBy([&] { (void)spkm->GetNewDestination(OutputType::BECH32); }).find("Types are inconsistent"),
              std::string::npos);
    EXPECT_EQ(ErrorOf(spkm->GetNewDestination(OutputType::BECH32M)), "Address type is not valid on this chain.");
    EXPECT_EQ(ErrorOf(spkm->GetNewDestination(OutputType::LEGACY)), "Address type is not valid on this chain.");
}

TEST_F(WalletDescriptorSpkm, ReservedDestinationsGiveBackOnlyTheLatest)
{
    auto spkm = MakeManager(OutputType::MLDSA44, 5);
    int64_t first{-1}, second{-1};
    wallet::CKeyPool pool;
    ASSERT_TRUE(spkm->GetReservedDestination(OutputType::MLDSA44, false, first, pool));
    ASSERT_TRUE(spkm->GetReservedDestination(OutputType::MLDSA44, false, second, pool));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    int notified = 0;
    spkm->NotifyCanGetAddressesChanged.connect([&] { ++notified; });
    spkm->ReturnReservedDestination(first, false, CNoDestination{});
    EXPECT_EQ(Copy(*spkm).next_index, 2);
    spkm->ReturnReservedDestination(second, false, CNoDestination{});
    EXPECT_EQ(Copy(*spkm).next_index, 1);
    EXPECT_EQ(notified, 2);
}

TEST_F(WalletDescriptorSpkm, LockedWalletRefusesMlDsaButGivesBech32FromCache)
{
    auto mldsa = MakeManager(OutputType::MLDSA87, 10);
    auto bech32 = MakeManager(OutputType::BECH32, 10);
    EncryptAndLock(*mldsa);
    {
        WalletBatch batch(*m_db);
        ASSERT_TRUE(bech32->EncryptKeys(m_storage->master_key, &batch));
    }
    EXPECT_EQ(mldsa->KeypoolSize(), 10u);
    EXPECT_EQ(ErrorOf(mldsa->GetNewDestination(OutputType::MLDSA87)), LOCKED_TEXT);
    const auto dest = bech32->GetNewDestination(OutputType::BECH32);
    ASSERT_TRUE(dest) << ErrorOf(dest);
    EXPECT_EQ(bech32->IsMine(ScriptForDestination(*dest)), wallet::ISMINE_SPENDABLE);
    EXPECT_EQ(bech32->KeypoolSize(), 9u);

    // Private-key lookups, locked and unlocked.
    const CKeyID id = m_master.key.GetPubKey().GetID();
    LOCK(mldsa->m_lock);
    EXPECT_TRUE(mldsa->HoldsPrivateKey(id));
    EXPECT_FALSE(mldsa->GetKey(id));
    m_storage->locked = false;
    const auto key = mldsa->GetKey(id);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->GetPubKey(), m_master.key.GetPubKey());
    EXPECT_FALSE(mldsa->HoldsPrivateKey(CKeyID{}));
    EXPECT_FALSE(mldsa->GetKey(CKeyID{}));
    m_storage->master_key.assign(32, 0x11); // a wrong master key gives no key and does not throw
    EXPECT_FALSE(mldsa->GetKey(id));
}

TEST_F(WalletDescriptorSpkm, WatchOnlyMlDsaOwnsCachedScriptsButDerivesNone)
{
    auto full = MakeManager(OutputType::MLDSA87, 10);
    const WalletDescriptor wd = Copy(*full);
    DescriptorScriptPubKeyMan watch{*m_storage, wd, 10};
    watch.ApplyDescriptorCache(wd.cache);
    EXPECT_EQ(watch.CachedRangeEnd(), 10);
    EXPECT_EQ(watch.IsMine(ScriptAt(wd, 4)), wallet::ISMINE_SPENDABLE);
    EXPECT_EQ(ErrorOf(watch.GetNewDestination(OutputType::MLDSA87)), WATCHONLY_TEXT);
    EXPECT_FALSE(watch.HasPrivateKeys());
}

TEST_F(WalletDescriptorSpkm, MarkUnusedAddressesReturnsEverythingUpToTheUsedIndex)
{
    auto spkm = MakeManager(OutputType::MLDSA87, 10);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(spkm->GetNewDestination(OutputType::MLDSA87));
    const WalletDescriptor wd = Copy(*spkm);
    test::LogCapture log;
    const auto affected = spkm->MarkUnusedAddresses(ScriptAt(wd, 7));
    ASSERT_EQ(affected.size(), 5u);
    for (size_t k = 0; k < affected.size(); ++k) {
        EXPECT_EQ(ScriptForDestination(affected[k].dest), ScriptAt(wd, 3 + k)) << k;
        EXPECT_FALSE(affected[k].internal);
    }
    EXPECT_EQ(Copy(*spkm).next_index, 8);
    EXPECT_EQ(spkm->KeypoolSize(), 10u); // topped up again
    EXPECT_NE(log.Text().find("[default wallet] MarkUnusedAddresses: Detected a used keypool item at index 7, mark all "
                              "keypool items up to this item as used\n"),
              std::string::npos);
    EXPECT_TRUE(spkm->MarkUnusedAddresses(CScript{} << OP_2).empty());
}

TEST_F(WalletDescriptorSpkm, CheckDecryptionKey)
{
    // Plain keys: refused whatever the key.
    auto plain = MakeManager(OutputType::MLDSA87, 2);
    EXPECT_FALSE(plain->CheckDecryptionKey(m_storage->master_key));
    // No keys: every key is accepted.
    DescriptorScriptPubKeyMan empty{*m_storage, 2};
    EXPECT_TRUE(empty.CheckDecryptionKey(m_storage->master_key));

    EncryptAndLock(*plain);
    EXPECT_FALSE(plain->CheckDecryptionKey(CKeyingMaterial(32, 0x01)));
    EXPECT_TRUE(plain->CheckDecryptionKey(m_storage->master_key));

    // A second key, after the first in key-id order, that does not decrypt: a fresh check of all
    // keys finds the mix, while a manager that has checked every key once tries only the first.
    const CKeyID master_id = m_master.key.GetPubKey().GetID();
    CKey other;
    do {
        other.GenerateRandom(true);
    } while (other.GetPubKey().GetID() < master_id);
    const CPubKey other_pub = other.GetPubKey();
    const std::vector<unsigned char> bad(48, 0x33);
    ASSERT_TRUE(plain->LoadEncryptedKey(other_pub.GetID(), other_pub, bad));
    m_storage->locked = false;
    EXPECT_TRUE(plain->CheckDecryptionKey(m_storage->master_key));

    DescriptorScriptPubKeyMan fresh{*m_storage, Copy(*plain), 2};
    ASSERT_TRUE(fresh.LoadEncryptedKey(master_id, m_master.key.GetPubKey(), Encrypted(m_master.key)));
    ASSERT_TRUE(fresh.LoadEncryptedKey(other_pub.GetID(), other_pub, bad));
    EXPECT_EQ(ThrownBy([&] { (void)fresh.CheckDecryptionKey(m_storage->master_key); }),
              "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    // A plain manager refuses an encrypted key record.
    DescriptorScriptPubKeyMan with_plain{*m_storage, 1};
    ASSERT_TRUE(with_plain.LoadPlainKey(other_pub.GetID(), other));
    EXPECT_FALSE(with_plain.LoadEncryptedKey(other_pub.GetID(), other_pub, bad));
}

TEST_F(WalletDescriptorSpkm, UpdateWalletDescriptorNeedsSameIdAndCoveringRange)
{
    auto spkm = MakeManager(OutputType::MLDSA44, 20);
    const WalletDescriptor current = Copy(*spkm);
    ASSERT_EQ(current.range_end, 20);

    WalletDescriptor narrower{current.descriptor, current.creation_time, 0, 10, 0};
    EXPECT_EQ(ThrownBy([&] { spkm->UpdateWalletDescriptor(narrower); }),
              "UpdateWalletDescriptor: new range must include current range = [0,19]");
    const WalletDescriptor other_id = wallet::GenerateWalletDescriptor(m_master.ToExtPubKey(), OutputType::MLDSA44, true);
    EXPECT_EQ(ThrownBy([&] { spkm->UpdateWalletDescriptor(other_id); }),
              "UpdateWalletDescriptor: can only update matching descriptor");
    EXPECT_EQ(spkm->CachedRangeEnd(), 20);

    int64_t birth{0};
    spkm->NotifyKeyBirthTimeChanged.connect([&](const wallet::ScriptPubKeyMan*, int64_t t) { birth = t; });
    WalletDescriptor wider{current.descriptor, 1234, 0, 30, 5};
    wider.cache = current.cache;
    spkm->UpdateWalletDescriptor(wider);
    EXPECT_EQ(birth, 1234);
    EXPECT_EQ(spkm->CachedRangeEnd(), 0);
    EXPECT_EQ(spkm->IsMine(ScriptAt(current, 0)), wallet::ISMINE_NO);
    EXPECT_TRUE(spkm->TopUpKeypool());
    EXPECT_EQ(spkm->CachedRangeEnd(), 30);
    EXPECT_EQ(spkm->IsMine(ScriptAt(current, 0)), wallet::ISMINE_SPENDABLE);
}

TEST_F(WalletDescriptorSpkm, EncryptKeysWithFailingWriteStaysPlain)
{
    auto spkm = MakeManager(OutputType::MLDSA87, 2);
    m_db->fail_type = "walletdescriptorckey";
    {
        WalletBatch batch(*m_db);
        EXPECT_FALSE(spkm->EncryptKeys(m_storage->master_key, &batch));
    }
    EXPECT_FALSE(spkm->HasEncryptedKeys());
    EXPECT_TRUE(spkm->HasPrivateKeys());
    {
        LOCK(spkm->m_lock);
        EXPECT_TRUE(spkm->GetKey(m_master.key.GetPubKey().GetID()));
    }
    m_db->fail_type.clear();
    WalletBatch batch(*m_db);
    EXPECT_TRUE(spkm->EncryptKeys(m_storage->master_key, &batch));
    EXPECT_TRUE(spkm->HasEncryptedKeys());
    EXPECT_FALSE(spkm->EncryptKeys(m_storage->master_key, &batch)); // already encrypted
}

TEST_F(WalletDescriptorSpkm, TopUpBeyondTheIndexRangeIsRefusedUnchanged)
{
    auto spkm = MakeManager(OutputType::MLDSA87, 3);
    for (const unsigned int size : {1u << 31, 0xFFFFFFFFu}) {
        EXPECT_FALSE(spkm->TopUpKeypool(size)) << size;
        EXPECT_EQ(spkm->KeypoolSize(), 3u);
        EXPECT_EQ(spkm->CachedRangeEnd(), 3);
    }
}

TEST_F(WalletDescriptorSpkm, ReloadRebuildsScriptsFromTheCacheAlone)
{
    auto spkm = MakeManager(OutputType::MLDSA87, 10);
    const WalletDescriptor wd = Copy(*spkm);
    const auto before = descriptor_internal::MlDsaKeyGenerationCount();
    m_storage->watched.clear();
    DescriptorScriptPubKeyMan loaded{*m_storage, wd, 10};
    loaded.ApplyDescriptorCache(wd.cache);
    ASSERT_TRUE(loaded.LoadPlainKey(m_master.key.GetPubKey().GetID(), m_master.key));
    loaded.LoadDescriptorRecords();
    EXPECT_EQ(descriptor_internal::MlDsaKeyGenerationCount(), before);
    EXPECT_EQ(loaded.ScriptPubKeySet(), spkm->ScriptPubKeySet());
    EXPECT_EQ(loaded.CachedRangeEnd(), 10);
    EXPECT_EQ(m_storage->watched.size(), 10u);
}

TEST_F(WalletDescriptorSpkm, TopUpDerivesWhatTheCacheLacksAndTakesWhatItHolds)
{
    for (const OutputType type : {OutputType::MLDSA87, OutputType::MLDSA44}) {
        SCOPED_TRACE(FormatOutputType(type));
        auto spkm = MakeManager(type, 10);
        const WalletDescriptor wd = Copy(*spkm);
        // Each derived script is the one the secret gives at its position.
        FlatSigningProvider keys;
        keys.key_by_id[m_master.key.GetPubKey().GetID()] = m_master.key;
        keys.mldsa_extra_data.assign(m_master.key.begin(), m_master.key.end());
        wallet::ScriptSet expected;
        for (int i = 0; i < 10; ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(wd.descriptor->Expand(i, keys, scripts, out, nullptr)) << i;
            expected.insert(scripts.front());
        }
        EXPECT_EQ(spkm->ScriptPubKeySet(), expected);

        // A manager whose cache already holds the programs tops up from it alone, deriving no
        // key, and stores no program record twice.
        auto refilled = std::make_unique<DescriptorScriptPubKeyMan>(*m_storage, wd, 10);
        ASSERT_TRUE(refilled->LoadPlainKey(m_master.key.GetPubKey().GetID(), m_master.key));
        const auto before = descriptor_internal::MlDsaKeyGenerationCount();
        const size_t records = MlDsaCacheRecords().size();
        ASSERT_TRUE(refilled->TopUpKeypool());
        EXPECT_EQ(descriptor_internal::MlDsaKeyGenerationCount(), before);
        EXPECT_EQ(refilled->ScriptPubKeySet(), expected);
        EXPECT_EQ(MlDsaCacheRecords().size(), records);
    }
}

TEST_F(WalletDescriptorSpkm, CacheRecordsFromTheFileAreChecked)
{
    auto spkm = MakeManager(OutputType::MLDSA87, 10);
    const WalletDescriptor wd = Copy(*spkm);

    // Two indexes with one program expand to one script.
    const DescriptorCache twice = WithPrograms(wd.cache, [](auto& p) { p[1] = p.at(0); });
    DescriptorScriptPubKeyMan dup{*m_storage, wd, 10};
    EXPECT_EQ(ThrownBy([&] { dup.ApplyDescriptorCache(twice); }),
              "Error: Already loaded script at index 1 as being at index 0");

    // A missing program is skipped; the plain key derives it on load.
    const DescriptorCache missing = WithPrograms(wd.cache, [](auto& p) { p.erase(5); });
    DescriptorScriptPubKeyMan gap{*m_storage, wd, 10};
    gap.ApplyDescriptorCache(missing);
    EXPECT_EQ(gap.IsMine(ScriptAt(wd, 5)), wallet::ISMINE_NO);
    EXPECT_EQ(gap.IsMine(ScriptAt(wd, 6)), wallet::ISMINE_SPENDABLE);
    ASSERT_TRUE(gap.LoadPlainKey(m_master.key.GetPubKey().GetID(), m_master.key));
    gap.LoadDescriptorRecords();
    EXPECT_EQ(gap.IsMine(ScriptAt(wd, 5)), wallet::ISMINE_SPENDABLE);
    EXPECT_EQ(gap.CachedRangeEnd(), 10);
}

TEST_F(WalletDescriptorSpkm, AddressMissingFromAnEncryptedCacheIsWatchedWhenHandedOutOrFoundUsed)
{
    // Both ways past a position the cache lacks derive it once and keep it as a top-up does:
    // handing it out, and finding a later address used, which passes over it.
    struct Case {
        const char* name;
        std::function<std::vector<CScript>(DescriptorScriptPubKeyMan&, const WalletDescriptor&)> pass;
    };
    const std::vector<Case> cases{
        {"handed out",
         [](DescriptorScriptPubKeyMan& spkm, const WalletDescriptor&) {
             const auto dest = spkm.GetNewDestination(OutputType::MLDSA87);
             EXPECT_TRUE(dest) << ErrorOf(dest);
             return dest ? std::vector<CScript>{ScriptForDestination(*dest)} : std::vector<CScript>{};
         }},
        {"found used",
         [](DescriptorScriptPubKeyMan& spkm, const WalletDescriptor& wd) {
             std::vector<CScript> passed;
             for (const auto& affected : spkm.MarkUnusedAddresses(ScriptAt(wd, 3))) {
                 passed.push_back(ScriptForDestination(affected.dest));
             }
             return passed;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A wallet file of its own.
        m_storage.reset();
        std::string error;
        m_db = test::NewFaultyDatabase(m_dir / c.name, error);
        ASSERT_TRUE(m_db) << error;
        m_storage = std::make_unique<FakeStorage>(*m_db);
        m_storage->master_key.assign(32, 0x5a);
        auto spkm = MakeManager(OutputType::MLDSA87, 6);
        EncryptAndLock(*spkm);
        WalletDescriptor wd = Copy(*spkm);
        const CScript script2 = ScriptAt(wd, 2);
        const DescriptorCache missing = WithPrograms(wd.cache, [](auto& p) { p.erase(2); });

        m_storage->watched.clear();
        m_storage->locked = true;
        WalletDescriptor loaded_wd{wd.descriptor, wd.creation_time, wd.range_start, wd.range_end, 2};
        DescriptorScriptPubKeyMan loaded{*m_storage, loaded_wd, 6};
        loaded.ApplyDescriptorCache(missing);
        ASSERT_TRUE(loaded.LoadEncryptedKey(m_master.key.GetPubKey().GetID(), m_master.key.GetPubKey(),
                                            Encrypted(m_master.key)));
        loaded.LoadDescriptorRecords(); // locked: cannot derive index 2
        EXPECT_EQ(loaded.IsMine(script2), wallet::ISMINE_NO);

        m_storage->locked = false;
        m_db->log.written_keys.clear();
        const std::vector<CScript> passed = c.pass(loaded, wd);
        ASSERT_FALSE(passed.empty());
        EXPECT_EQ(passed.front(), script2);
        EXPECT_TRUE(m_storage->watched.contains(script2));
        EXPECT_EQ(loaded.IsMine(script2), wallet::ISMINE_SPENDABLE);
        uint256 program;
        unsigned char code{0};
        EXPECT_TRUE(Copy(loaded).cache.LookupMlDsaProgram(2, program, code));
        // And the file is given it: a reload finds the position without deriving it.
        const std::vector<std::string> writes = CacheWrites(m_db->log);
        EXPECT_NE(std::find(writes.begin(), writes.end(), MlDsaCacheKey(loaded, 2)), writes.end());
    }
}

TEST_F(WalletDescriptorSpkm, ALargeTopUpStoresWhatOnePositionAtATimeStores)
{
    // A top-up of 600 positions at once leaves the file and the maps as 600 top-ups of one
    // position each do: no record more, none less, none in another order.
    SetMockTimeSeconds(1'700'000'000);
    constexpr unsigned POSITIONS{600};
    for (const OutputType type : {OutputType::MLDSA87, OutputType::BECH32}) {
        SCOPED_TRACE(FormatOutputType(type));
        std::string error;
        auto db_at_once = test::NewFaultyDatabase(m_dir / ("at_once_" + FormatOutputType(type)), error);
        auto db_stepwise = test::NewFaultyDatabase(m_dir / ("stepwise_" + FormatOutputType(type)), error);
        ASSERT_TRUE(db_at_once && db_stepwise) << error;
        FakeStorage storage_at_once{*db_at_once};
        FakeStorage storage_stepwise{*db_stepwise};
        DescriptorScriptPubKeyMan at_once{storage_at_once, POSITIONS};
        DescriptorScriptPubKeyMan stepwise{storage_stepwise, 1};
        {
            WalletBatch batch(*db_at_once);
            ASSERT_TRUE(at_once.SetupDescriptorGeneration(batch, m_master, type, false));
        }
        {
            WalletBatch batch(*db_stepwise);
            ASSERT_TRUE(stepwise.SetupDescriptorGeneration(batch, m_master, type, false));
        }
        for (unsigned size = 2; size <= POSITIONS; ++size) ASSERT_TRUE(stepwise.TopUpKeypool(size)) << size;

        EXPECT_EQ(at_once.CachedRangeEnd(), int32_t{POSITIONS});
        EXPECT_EQ(at_once.ScriptPubKeySet().size(), POSITIONS);
        EXPECT_EQ(at_once.ScriptPubKeySet(), stepwise.ScriptPubKeySet());
        EXPECT_EQ(storage_at_once.watched, storage_stepwise.watched);
        EXPECT_EQ(storage_at_once.topped_up_calls, 1);
        // The same records, byte for byte, and the cache records written in the same order.
        EXPECT_EQ(AllRecords(*db_at_once), AllRecords(*db_stepwise));
        const auto written = CacheWrites(db_at_once->log);
        // Each ML-DSA position stores its derived key and its program; a bech32 position stores
        // nothing but the first one's parent and last hardened keys, which all are expanded from.
        EXPECT_EQ(written.size(), type == OutputType::BECH32 ? 3u : 2u * POSITIONS + 2);
        EXPECT_EQ(written, CacheWrites(db_stepwise->log));
        // What signing needs comes with each position.
        const CScript script = ScriptAt(Copy(at_once), POSITIONS - 1);
        const auto provider_at_once = at_once.GetSigningProvider(script);
        const auto provider_stepwise = stepwise.GetSigningProvider(script);
        ASSERT_TRUE(provider_at_once && provider_stepwise);
        EXPECT_FALSE(provider_at_once->pubkey_by_id.empty());
        EXPECT_EQ(provider_at_once->pubkey_by_id, provider_stepwise->pubkey_by_id);
    }
}

TEST_F(WalletDescriptorSpkm, ATopUpThatIsNotCommittedLeavesTheManagerAsTheFileHoldsIt)
{
    // A large top-up whose transaction goes: a write in it fails (a full disk met part-way), or
    // its commit does. Memory must then be what the file holds, so that the requests that follow
    // neither stop the process nor hand out a position the file does not know.
    struct Case {
        const char* name;
        bool commit_fails;
        const char* thrown;
    };
    for (const Case& c : {Case{"a cache write fails", false, "writing cache items failed"},
                          Case{"the commit fails", true, "Cannot commit changes for wallet"}}) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto db = test::NewFaultyDatabase(m_dir / c.name, error);
        ASSERT_TRUE(db) << error;
        FakeStorage storage{*db};
        DescriptorScriptPubKeyMan spkm{storage, 10};
        {
            WalletBatch batch(*db);
            ASSERT_TRUE(spkm.SetupDescriptorGeneration(batch, m_master, OutputType::MLDSA87, false));
        }
        const auto records = AllRecords(*db);
        const WalletDescriptor before = Copy(spkm);
        const auto scripts = spkm.ScriptPubKeySet();
        const auto watched = storage.watched;

        db->log.fail_commit = c.commit_fails;
        if (!c.commit_fails) db->fail_type = MlDsaCacheKey(spkm, 300);
        EXPECT_NE(ThrownBy([&] { (void)spkm.TopUpKeypool(600); }).find(c.thrown), std::string::npos);
        db->log.fail_commit = false;
        db->fail_type.clear();

        EXPECT_EQ(AllRecords(*db), records);
        const WalletDescriptor after = Copy(spkm);
        EXPECT_EQ(after.range_end, before.range_end);
        EXPECT_EQ(after.cache.GetMlDsaPrograms(), before.cache.GetMlDsaPrograms());
        EXPECT_EQ(after.cache.GetDerivedExtPubKeys(), before.cache.GetDerivedExtPubKeys());
        EXPECT_EQ(spkm.CachedRangeEnd(), before.range_end);
        EXPECT_EQ(spkm.ScriptPubKeySet(), scripts);
        EXPECT_EQ(storage.watched, watched);

        std::set<CScript> handed_out;
        for (int i = 0; i < 25; ++i) {
            const auto dest = spkm.GetNewDestination(OutputType::MLDSA87);
            ASSERT_TRUE(dest) << ErrorOf(dest);
            EXPECT_TRUE(handed_out.insert(ScriptForDestination(*dest)).second) << i;
        }
        // Each position derived has its program in the file, which is what a restart watches.
        EXPECT_EQ(MlDsaCacheRecordsOf(*db).size(), size_t(spkm.CachedRangeEnd()));

        ASSERT_TRUE(spkm.TopUpKeypool(600));
        EXPECT_EQ(spkm.CachedRangeEnd(), 25 + 600);
        EXPECT_EQ(MlDsaCacheRecordsOf(*db).size(), size_t{25 + 600});
    }
}

TEST_F(WalletDescriptorSpkm, AnAddressTheFileCannotTakeIsRefusedAsAWriteFailure)
{
    // A full disk: every descriptor record write and every commit fails, so the request's top-up
    // is undone and the moved index cannot be stored. The answer must name the write, not send
    // the user to keypoolrefill (which meets the same disk), and no position may be used up.
    const std::string unstored = "Error: the new address could not be written to the wallet file";
    for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA87}) {
        SCOPED_TRACE(FormatOutputType(type));
        auto spkm = MakeManager(type, 5);
        ASSERT_TRUE(spkm->GetNewDestination(type)); // the pool now lacks a position
        const WalletDescriptor before = Copy(*spkm);
        const auto records = AllRecords(*m_db);

        m_db->fail_type = "walletdescriptor";
        m_db->log.fail_commit = true;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ErrorOf(spkm->GetNewDestination(type)), unstored) << i;
        m_db->fail_type.clear();
        m_db->log.fail_commit = false;

        EXPECT_EQ(AllRecords(*m_db), records);
        EXPECT_EQ(Copy(*spkm).next_index, before.next_index);
        const auto dest = spkm->GetNewDestination(type);
        ASSERT_TRUE(dest) << ErrorOf(dest);
        EXPECT_EQ(ScriptForDestination(*dest), ScriptAt(before, before.next_index));
    }
}

TEST_F(WalletDescriptorSpkm, KeysAPositionAddsMidwayAreWhatTheLaterPositionsAreExpandedFrom)
{
    // A cache holding the derived keys of positions 0 to 299 and not their parent: positions from
    // 300 on are derived from the secret, and the first of them caches the parent that the next
    // ones are then expanded from, storing nothing of their own.
    auto source = MakeManager(OutputType::BECH32, 1);
    WalletDescriptor wd = Copy(*source);
    const CExtPubKey parent = wd.cache.GetParentExtPubKeys().at(0);
    wd.cache = DescriptorCache{};
    for (uint32_t i = 0; i < 300; ++i) {
        CExtPubKey child;
        ASSERT_TRUE(parent.DeriveChild(child, i));
        wd.cache.CacheDerivedExtPubKey(0, i, child);
    }
    std::string error;
    auto db_at_once = test::NewFaultyDatabase(m_dir / "at_once", error);
    auto db_stepwise = test::NewFaultyDatabase(m_dir / "stepwise", error);
    ASSERT_TRUE(db_at_once && db_stepwise) << error;
    FakeStorage storage_at_once{*db_at_once};
    FakeStorage storage_stepwise{*db_stepwise};
    DescriptorScriptPubKeyMan at_once{storage_at_once, wd, 600};
    DescriptorScriptPubKeyMan stepwise{storage_stepwise, wd, 1};
    for (DescriptorScriptPubKeyMan* spkm : {&at_once, &stepwise}) {
        ASSERT_TRUE(spkm->LoadPlainKey(m_master.key.GetPubKey().GetID(), m_master.key));
    }
    ASSERT_TRUE(at_once.TopUpKeypool());
    for (unsigned size = 1; size <= 600; ++size) ASSERT_TRUE(stepwise.TopUpKeypool(size)) << size;

    EXPECT_EQ(at_once.CachedRangeEnd(), 600);
    EXPECT_EQ(at_once.ScriptPubKeySet(), stepwise.ScriptPubKeySet());
    EXPECT_EQ(AllRecords(*db_at_once), AllRecords(*db_stepwise));
    EXPECT_EQ(CacheWrites(db_at_once->log), CacheWrites(db_stepwise->log));
    // Position 300 stores the parent and the last hardened key with its own; the later ones
    // store nothing.
    EXPECT_EQ(CacheWrites(db_at_once->log).size(), 3u);
}

} // namespace
