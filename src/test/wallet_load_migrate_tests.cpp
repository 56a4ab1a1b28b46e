// The wallet's stored form beyond the record load: moving a legacy file's records into SQLite
// (and what a failure leaves), the upgrade and its refusals, and the key birth times of a
// legacy wallet.

#include <wallet/wallet.h>

#include <common/args.h>
#include <crypto/hash.h>
#include <script/key.h>
#include <test/util/btree_writer.h>
#include <test/util/log_capture.h>
#include <test/util/wallet_load_records.h>
#include <util/fs.h>
#include <wallet/berkeley_ro.h>
#include <wallet/db.h>
#include <wallet/db_open.h>
#include <wallet/migrate_mark.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>
#include <wallet/walletdb_records.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using test::Id;
using test::TestKey;
using wallet::CWallet;
using wallet::DBErrors;
namespace DBKeys = wallet::DBKeys;

using RecordPairs = std::vector<std::pair<std::string, std::string>>;

std::string StreamText(const DataStream& s) { return s.str(); }

std::vector<unsigned char> FileBytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

/** Every record of a database, key bytes to value bytes. */
std::map<std::string, std::string> AllRecords(wallet::WalletDatabase& db)
{
    std::map<std::string, std::string> out;
    auto batch = db.MakeBatch();
    auto cursor = batch->GetNewCursor();
    while (cursor) {
        DataStream key, value;
        if (cursor->Next(key, value) != wallet::DatabaseCursor::Status::MORE) break;
        out.emplace(key.str(), value.str());
    }
    return out;
}

/** A cursor that hands out its first record twice, as a damaged file might. */
class RepeatFirstCursor : public wallet::DatabaseCursor
{
public:
    explicit RepeatFirstCursor(std::unique_ptr<wallet::DatabaseCursor> inner) : m_inner{std::move(inner)} {}
    Status Next(DataStream& key, DataStream& value) override
    {
        if (m_step++ == 1) {
            key = m_first_key;
            value = m_first_value;
            return Status::MORE;
        }
        const Status status = m_inner->Next(key, value);
        if (m_step == 1) {
            m_first_key = key;
            m_first_value = value;
        }
        return status;
    }

private:
    std::unique_ptr<wallet::DatabaseCursor> m_inner;
    int m_step{0};
    DataStream m_first_key;
    DataStream m_first_value;
};

class RepeatingBatch : public wallet::BerkeleyROBatch
{
public:
    using BerkeleyROBatch::BerkeleyROBatch;
    std::unique_ptr<wallet::DatabaseCursor> GetNewCursor() override
    {
        return std::make_unique<RepeatFirstCursor>(BerkeleyROBatch::GetNewCursor());
    }
};

/** A legacy file whose full walk repeats a record. */
class RepeatingLegacyDatabase : public wallet::BerkeleyRODatabase
{
public:
    using BerkeleyRODatabase::BerkeleyRODatabase;
    std::unique_ptr<wallet::DatabaseBatch> MakeBatch(bool) override { return std::make_unique<RepeatingBatch>(*this); }
};

class WalletMigrateToSQLite : public test::WalletLoadFixture
{
protected:
    void SetUp() override
    {
        test::WalletLoadFixture::SetUp();
        m_wallets = m_dir / "wallets";
        fs::create_directories(m_wallets);
        g_args.ForceSetValue("-walletdir", fs::PathToString(m_wallets));
    }
    void TearDown() override
    {
        g_args.WithSettingsLocked([](common::Settings& s) { s.forced_settings.erase("walletdir"); });
    }

    /** A watch-only legacy wallet's records: flags, a watched script, a key's metadata. */
    static RecordPairs LegacyRecords()
    {
        wallet::CKeyMetadata meta{1'600'000'000};
        return {
            {StreamText(test::Record(DBKeys::FLAGS)), StreamText(test::Record(uint64_t{wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS}))},
            {StreamText(test::Record(DBKeys::VERSION)), StreamText(test::Record(int32_t{290601}))},
            {StreamText(test::Record(DBKeys::WATCHS, CScript{} << OP_2)), StreamText(test::Record(uint8_t{'1'}))},
            {StreamText(test::Record(DBKeys::WATCHMETA, CScript{} << OP_2)), StreamText(test::Record(meta))},
            {StreamText(test::Record(DBKeys::NAME, std::string{"label"})), StreamText(test::Record(std::string{"x"}))},
        };
    }

    /** Writes `records` as a legacy file at `file`; returns its bytes. */
    static std::vector<unsigned char> WriteLegacy(const fs::path& file, const RecordPairs& records)
    {
        fs::create_directories(file.parent_path());
        const std::vector<unsigned char> bytes = test::BtreeWriter::Build(records);
        test::WriteBytesFile(file, bytes);
        return bytes;
    }

    fs::path m_wallets;
};

TEST_F(WalletMigrateToSQLite, CopiesEveryRecordBesideTheUntouchedLegacyFile)
{
    struct Layout {
        std::string name;
        fs::path file; // relative to the wallet directory
    };
    for (const Layout& layout : {Layout{"top", "top"}, Layout{"dir", fs::path{"dir"} / "wallet.dat"}}) {
        SCOPED_TRACE(layout.name);
        const fs::path legacy_file = m_wallets / layout.file;
        const RecordPairs records = LegacyRecords();
        const std::vector<unsigned char> original = WriteLegacy(legacy_file, records);
        const wallet::MigrationPaths paths = wallet::MigrationPathsOfName(layout.name);
        auto w = std::make_unique<CWallet>(nullptr, layout.name, std::make_unique<wallet::BerkeleyRODatabase>(legacy_file));
        ASSERT_EQ(w->LoadWallet(), DBErrors::LOADED_OK);

        bilingual_str error;
        LOCK(w->m_wallet_mutex);
        ASSERT_TRUE(w->MigrateToSQLite(error)) << error.original;
        EXPECT_EQ(w->GetDatabase().Format(), "sqlite");
        EXPECT_EQ(fs::PathFromString(w->GetDatabase().Filename()), paths.new_file);
        EXPECT_EQ(paths.new_file.parent_path(), legacy_file.parent_path()) << "built beside the legacy file";
        EXPECT_TRUE(wallet::IsSQLiteFile(paths.new_file));
        // Until the migration puts the new file in its place the legacy file is as it was, and
        // the listing shows the legacy wallet only.
        EXPECT_EQ(FileBytes(legacy_file), original);
        for (const auto& [listed, format] : wallet::ListDatabases(m_wallets)) {
            EXPECT_TRUE(listed == "top" || listed == "dir") << fs::PathToString(listed);
            EXPECT_EQ(format, "bdb");
        }
        std::map<std::string, std::string> expected{records.begin(), records.end()};
        EXPECT_EQ(AllRecords(w->GetDatabase()), expected);

        // Once moved, a second move is refused.
        EXPECT_FALSE(w->MigrateToSQLite(error));
        EXPECT_EQ(error.original, "Error: This wallet already uses SQLite");
    }
}

TEST_F(WalletMigrateToSQLite, FailedWriteLeavesOnlyTheLegacyFile)
{
    for (const std::string layout : {"top", "dir"}) {
        SCOPED_TRACE(layout);
        const fs::path legacy_file = layout == "top" ? m_wallets / "broken" : m_wallets / "broken_dir" / "wallet.dat";
        const std::string name = layout == "top" ? "broken" : "broken_dir";
        const std::vector<unsigned char> original = WriteLegacy(legacy_file, LegacyRecords());
        const std::set<fs::path> before{fs::directory_iterator{legacy_file.parent_path()}, fs::directory_iterator{}};
        auto w = std::make_unique<CWallet>(nullptr, name, std::make_unique<RepeatingLegacyDatabase>(legacy_file));

        bilingual_str error;
        LOCK(w->m_wallet_mutex);
        EXPECT_FALSE(w->MigrateToSQLite(error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(w->GetDatabase().Format(), "bdb_ro");
        EXPECT_EQ(FileBytes(legacy_file), original);
        const std::set<fs::path> after{fs::directory_iterator{legacy_file.parent_path()}, fs::directory_iterator{}};
        EXPECT_EQ(after, before) << "nothing of the new file is left";
    }
}

TEST_F(WalletMigrateToSQLite, ExtraneousMasterKeysOfAReadOnlyFileAreForgottenThenErasedInTheCopy)
{
    RecordPairs records = LegacyRecords();
    wallet::CMasterKey master_key;
    master_key.vchEncryptedKey.assign(48, 1);
    master_key.vchSalt.assign(8, 2);
    records.emplace_back(StreamText(test::Record(DBKeys::MASTER_KEY, uint32_t{1})), StreamText(test::Record(master_key)));
    const fs::path legacy_file = m_wallets / "watch";
    WriteLegacy(legacy_file, records);
    auto w = std::make_unique<CWallet>(nullptr, "watch", std::make_unique<wallet::BerkeleyRODatabase>(legacy_file));
    ASSERT_EQ(w->LoadWallet(), DBErrors::LOADED_OK);
    EXPECT_FALSE(w->HasMasterKeys());

    bilingual_str error;
    {
        LOCK(w->m_wallet_mutex);
        ASSERT_TRUE(w->MigrateToSQLite(error)) << error.original;
    }
    EXPECT_EQ(test::RecordsOf(w->GetDatabase(), DBKeys::MASTER_KEY).size(), 1u);
    w.reset();
    std::string place_error;
    ASSERT_TRUE(
        wallet::PutMigratedDatabaseInPlace(wallet::MigrationPathsOf(m_wallets / "watch", /*bare=*/true), place_error))
        << place_error;

    // The SQLite copy can erase them.
    m_path = m_wallets / "watch";
    auto copy = Open();
    EXPECT_EQ(copy->LoadWallet(), DBErrors::LOADED_OK);
    EXPECT_TRUE(test::RecordsOf(copy->GetDatabase(), DBKeys::MASTER_KEY).empty());
}

class WalletUpgrade : public test::WalletLoadFixture
{
};

TEST_F(WalletUpgrade, RefusalsAndRaises)
{
    struct Case {
        std::string name;
        int start;
        int target;
        bool ok;
        int version_after;
        std::string error;
    };
    const std::vector<Case> cases{
        {"latest on a latest wallet", 169900, 0, true, 169900, ""},
        {"downgrade", 169900, 139900, false, 169900,
         "Cannot downgrade wallet from version 169900 to version 139900. Wallet version unchanged."},
        {"split without pre-split", 60000, 139900, false, 60000,
         "Cannot upgrade a non HD split wallet from version 60000 to version 139900 without upgrading to support "
         "pre-split keypool. Please use version 169900 or no version specified."},
        {"to the closest known feature", 10500, 65000, true, 60000, ""},
        {"below any feature", 0, 5000, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewFile();
        auto w = Open();
        LOCK(w->m_wallet_mutex);
        w->m_wallet_version = c.start;
        bilingual_str error;
        EXPECT_EQ(w->UpgradeWallet(c.target, error), c.ok);
        EXPECT_EQ(error.original, c.error);
        EXPECT_EQ(w->m_wallet_version, c.version_after);
        // "minversion" is stored only above 40000.
        const bool raised = c.version_after != c.start;
        EXPECT_EQ(m_db->log.CountRecordWrites(DBKeys::MINVERSION), raised && c.version_after > 40000 ? 1u : 0u);
    }
    NewFile();
    auto w = Open();
    LOCK(w->m_wallet_mutex);
    w->m_wallet_version = 10500;
    bilingual_str error;
    EXPECT_TRUE(w->UpgradeWallet(40000, error));
    EXPECT_EQ(w->m_wallet_version, 40000);
    EXPECT_EQ(m_db->log.CountRecordWrites(DBKeys::MINVERSION), 0u);
}

TEST_F(WalletUpgrade, KeyBirthTimes)
{
    NewFile();
    auto w = Open();
    const uint256 tip = Id(0xa0);
    const uint256 safe = Id(0xa1);
    const uint256 early = Id(0xa2);
    m_chain.blocks[tip] = test::FakeChain::Block{.height = 200, .time = 2'000'000};
    m_chain.blocks[safe] = test::FakeChain::Block{.height = 56, .time = 1'500'000};
    m_chain.blocks[early] = test::FakeChain::Block{.height = 3, .time = 1'000'000};
    LOCK(w->m_wallet_mutex);
    w->SetLastBlockProcessedInMem(200, tip);
    wallet::LegacyScriptPubKeyMan* spkm = w->EnsureLegacyKeyManager();
    ASSERT_NE(spkm, nullptr);
    const CKey with_meta = TestKey(1);
    const CKey paid = TestKey(2);
    const CKey unseen = TestKey(3);
    for (const CKey* key : {&with_meta, &paid, &unseen}) ASSERT_TRUE(spkm->LoadKey(*key, key->GetPubKey()));
    spkm->LoadKeyMetadataEntry(with_meta.GetPubKey().GetID(), wallet::CKeyMetadata{123'456});

    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Id(0x42)), 0});
    mtx.vout.emplace_back(1000, ScriptForDestination(PKHash{paid.GetPubKey()}));
    const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
    w->mapWallet.emplace(tx->GetHash().ToUint256(), wallet::CWalletTx{tx, wallet::TxStateConfirmed{early, 3, 0}});

    std::vector<std::pair<CKeyID, int64_t>> births{{CKeyID{}, 1}};
    w->GetKeyBirthTimes(births);
    std::vector<std::pair<CKeyID, int64_t>> expected{{with_meta.GetPubKey().GetID(), 123'456},
                                                     {paid.GetPubKey().GetID(), 1'000'000 - 7200},
                                                     {unseen.GetPubKey().GetID(), 1'500'000 - 7200}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(births, expected) << "in key id order, what was there before gone";
}

} // namespace
