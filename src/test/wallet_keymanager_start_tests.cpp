// The state in which the wallet's two kinds of key manager start: an empty legacy data store
// with its own random salt, and a descriptor manager holding a copy of its descriptor and cache
// but nothing expanded yet.

#include <wallet/scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_legacy.h>

#include <kernel/chainparams_select.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_storage.h>
#include <util/chaintype.h>
#include <util/sync.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <type_traits>
#include <vector>

namespace {

using test::FakeStorage;
using test::FaultyDatabase;
using wallet::DescriptorScriptPubKeyMan;
using wallet::LegacyDataSPKM;
using wallet::WalletDescriptor;

/** Shows the hash of the inactive-chain table. */
class OpenLegacyData : public LegacyDataSPKM
{
public:
    using LegacyDataSPKM::LegacyDataSPKM;
    // Asks the table for its own hash functor and applies it to `id`. Two stores with different
    // salts therefore give different results for the same id, and no entry has to exist in the
    // table.
    size_t InactiveChainHash(const CKeyID& id) const
    {
        LOCK(key_store_lock);
        return m_inactive_chains.hash_function()(id);
    }
    // Changing the lock to a non-recursive type stops the build here, instead of leaving a nested
    // call to deadlock at run time.
    static_assert(std::is_same_v<RecursiveMutex, std::remove_cv_t<decltype(key_store_lock)>>);
};

// Both kinds guard their state with a lock that nested calls may take again.
static_assert(std::is_base_of_v<std::recursive_mutex, decltype(DescriptorScriptPubKeyMan::m_lock)>);

// GoogleTest builds a new fixture object for each test, so every test gets its own directory,
// database and write log.
class WalletKeyManagerStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        std::string error;
        m_db = test::NewFaultyDatabase(m_dir / "w", error);
        // Fatal on purpose: the next line dereferences `m_db`, and a fatal failure in SetUp keeps
        // the test body from running.
        ASSERT_TRUE(m_db) << error;
        m_storage = std::make_unique<FakeStorage>(*m_db);
    }

    /** A topped-up descriptor of `type`, as a descriptor record and its cache records hold it. */
    WalletDescriptor Described(OutputType type, int64_t target)
    {
        CExtKey master;
        // A fixed seed makes the derived keys the same on every run.
        const std::byte seed[16]{std::byte{3}};
        master.SetMasterSeed(seed);
        // This manager lives only for the call. What remains afterwards is the returned copy and
        // whatever the setup wrote to `m_db`, so a test that counts writes must take its baseline
        // after this helper.
        DescriptorScriptPubKeyMan source{*m_storage, target};
        wallet::WalletBatch batch{*m_db};
        EXPECT_TRUE(source.SetupDescriptorGeneration(batch, master, type, /*internal=*/false));
        // Declared after `source`, so it is released before the manager that owns the mutex is
        // destroyed; the return value is copied while the lock is still held.
        LOCK(source.m_lock);
        return source.CopyWalletDescriptor();
    }

    // Members are destroyed in reverse order: the storage goes before the database it was built
    // on, and the database before the directory that holds its file. Keep this order.
    test::TempDir m_dir;
    std::unique_ptr<FaultyDatabase> m_db;
    std::unique_ptr<FakeStorage> m_storage;
};

TEST_F(WalletKeyManagerStart, LegacyDataStartsEmptyWithAVersionTwoChain)
{
    const LegacyDataSPKM spkm{*m_storage};
    const wallet::CHDChain chain = spkm.ActiveHDChain();
    // Pinned as a number because the comparison with a default-constructed chain below would still
    // pass if that default changed.
    EXPECT_EQ(chain.nVersion, 2);
    EXPECT_EQ(chain, wallet::CHDChain{});
    EXPECT_TRUE(chain.seed_id.IsNull());
    EXPECT_EQ(chain.nExternalChainCounter, 0u);
    EXPECT_EQ(chain.nInternalChainCounter, 0u);
    EXPECT_EQ(chain.m_next_external_index, 0);
    EXPECT_EQ(chain.m_next_internal_index, 0);
    EXPECT_TRUE(spkm.InactiveHDChains().empty());
    EXPECT_TRUE(spkm.DecryptionChecked());
    EXPECT_TRUE(spkm.CryptedKeys().empty());
    EXPECT_TRUE(spkm.KeyMetadataMap().empty());
    EXPECT_TRUE(spkm.ListKeyIds().empty());
    EXPECT_TRUE(spkm.ScriptPubKeySet().empty());
    EXPECT_TRUE(spkm.CandidateScriptPubKeys().empty());
    EXPECT_TRUE(spkm.InternalPool().empty());
    EXPECT_TRUE(spkm.ExternalPool().empty());
    EXPECT_TRUE(spkm.PreSplitPool().empty());
    // No baseline is needed, since the database is new and nothing but the constructor has run on
    // it.
    EXPECT_TRUE(m_db->log.written_keys.empty());
}

TEST_F(WalletKeyManagerStart, EachLegacyStoreDrawsItsOwnSalt)
{
    // Both stores share one storage and are alive together, so a difference in hash has to come
    // from the stores themselves.
    const OpenLegacyData first{*m_storage};
    const OpenLegacyData second{*m_storage};
    CKeyID id;
    id.begin()[0] = 0x99;
    EXPECT_NE(first.InactiveChainHash(id), second.InactiveChainHash(id));
    // The same store must repeat its result; a salt drawn on each call would pass the check above
    // but break lookups.
    EXPECT_EQ(first.InactiveChainHash(id), first.InactiveChainHash(id));
}

TEST_F(WalletKeyManagerStart, DescriptorManagerKeepsACopyAndExpandsNothing)
{
    WalletDescriptor wd = Described(OutputType::BECH32, 4);
    // These two guards give the later checks meaning: with an empty range or cache, a manager that
    // had lost its data could still compare equal.
    ASSERT_GT(wd.range_end, 0);
    ASSERT_FALSE(wd.cache.GetDerivedExtPubKeys().empty());
    const WalletDescriptor original = wd;
    // Taken after `Described`, whose setup uses the same database and log, so only writes made
    // from here on count.
    const size_t written = m_db->log.written_keys.size();

    DescriptorScriptPubKeyMan spkm{*m_storage, wd, 7};
    // Changing the caller's value afterwards does not reach the manager.
    wd.next_index = 99;
    wd.cache = DescriptorCache{};

    WalletDescriptor held;
    {
        LOCK(spkm.m_lock);
        held = spkm.CopyWalletDescriptor();
    }
    // Compares pointers, not contents: copying a WalletDescriptor shares the descriptor, while the
    // fields changed above are separate in each copy.
    EXPECT_EQ(held.descriptor.get(), original.descriptor.get()); // the same shared descriptor object
    EXPECT_EQ(held.id, original.id);
    EXPECT_EQ(held.creation_time, original.creation_time);
    EXPECT_EQ(held.range_start, original.range_start);
    EXPECT_EQ(held.range_end, original.range_end);
    EXPECT_EQ(held.next_index, original.next_index);
    EXPECT_EQ(held.cache.GetParentExtPubKeys(), original.cache.GetParentExtPubKeys());
    EXPECT_EQ(held.cache.GetDerivedExtPubKeys(), original.cache.GetDerivedExtPubKeys());
    EXPECT_EQ(held.cache.GetLastHardenedExtPubKeys(), original.cache.GetLastHardenedExtPubKeys());
    EXPECT_EQ(held.cache.GetMlDsaPrograms(), original.cache.GetMlDsaPrograms());

    // Highest cached index -1: nothing derived, no scripts, no keys; nothing written.
    EXPECT_EQ(spkm.CachedRangeEnd(), 0);
    // The end is the highest cached index plus one, so -1 gives 0, even though the stored
    // `range_end` is above 0 and the copied cache is filled.
    EXPECT_TRUE(spkm.ScriptPubKeySet().empty());
    EXPECT_FALSE(spkm.HasPrivateKeys());
    EXPECT_FALSE(spkm.HasEncryptedKeys());
    EXPECT_EQ(spkm.GetDescriptorId(), original.id);
    EXPECT_EQ(m_db->log.written_keys.size(), written);
}

TEST_F(WalletKeyManagerStart, DescriptorManagerOfMlDsaKeepsItsProgramCache)
{
    const WalletDescriptor wd = Described(OutputType::MLDSA44, 3);
    // Without this, two empty program maps would compare equal and the test would prove nothing.
    ASSERT_FALSE(wd.cache.GetMlDsaPrograms().empty());
    DescriptorScriptPubKeyMan spkm{*m_storage, wd, 3};
    // Held to the end of the test, so the copy and the range check see the same state.
    LOCK(spkm.m_lock);
    EXPECT_EQ(spkm.CopyWalletDescriptor().cache.GetMlDsaPrograms(), wd.cache.GetMlDsaPrograms());
    EXPECT_EQ(spkm.CachedRangeEnd(), 0);
}

} // namespace
