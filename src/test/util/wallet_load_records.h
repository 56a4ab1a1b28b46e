#ifndef HALMIRET_TEST_UTIL_WALLET_LOAD_RECORDS_H
#define HALMIRET_TEST_UTIL_WALLET_LOAD_RECORDS_H

// What the tests of loading a wallet share: raw records built field by field, so that a test can
// store any record (hostile ones included) beside those the typed writer makes; opening an
// existing wallet file again behind a FaultyDatabase, so that a second wallet object loads what
// the first one stored; and a fixture that hands out fresh wallet files and wallet objects over
// them. Not thread-safe; one per test.

#include <kernel/chainparams_select.h>
#include <script/key.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_storage.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/streams.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test {

/** The fields serialized one after the other. */
template <typename... Fields>
DataStream Record(const Fields&... fields)
{
    DataStream s;
    (s << ... << fields);
    return s;
}

/** Stores key/value as they are; false when the write fails. */
inline bool PutRaw(wallet::WalletDatabase& db, const DataStream& key, const DataStream& value)
{
    auto batch = db.MakeBatch();
    return batch->WriteKey(DataStream{std::span<const std::byte>{key.data(), key.size()}},
                           DataStream{std::span<const std::byte>{value.data(), value.size()}});
}

/** Erases one record. */
inline bool EraseRaw(wallet::WalletDatabase& db, const DataStream& key)
{
    auto batch = db.MakeBatch();
    return batch->EraseKey(DataStream{std::span<const std::byte>{key.data(), key.size()}});
}

/** The stored value of `key`, when there is one. */
inline std::optional<DataStream> GetRaw(wallet::WalletDatabase& db, const DataStream& key)
{
    auto batch = db.MakeBatch();
    DataStream value;
    if (!batch->ReadKey(DataStream{std::span<const std::byte>{key.data(), key.size()}}, value)) return std::nullopt;
    return value;
}

/** Every record whose key begins with the serialized `type`, as (key, value) pairs. */
inline std::vector<std::pair<DataStream, DataStream>> RecordsOf(wallet::WalletDatabase& db, const std::string& type)
{
    const DataStream prefix = Record(type);
    auto batch = db.MakeBatch();
    auto cursor = batch->GetNewPrefixCursor(std::span<const std::byte>{prefix.data(), prefix.size()});
    std::vector<std::pair<DataStream, DataStream>> out;
    while (cursor) {
        DataStream key, value;
        if (cursor->Next(key, value) != wallet::DatabaseCursor::Status::MORE) break;
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

/** Every record of `db` as (key, value) byte strings, in key order: what an older version's
 *  file of the same wallet would hold. */
inline std::vector<std::pair<std::string, std::string>> AllRecordBytes(wallet::WalletDatabase& db)
{
    auto batch = db.MakeBatch(/*flush_on_close=*/true);
    auto cursor = batch->GetNewCursor();
    std::vector<std::pair<std::string, std::string>> out;
    DataStream key, value;
    while (cursor && cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
        out.emplace_back(key.str(), value.str());
    }
    return out;
}

/** The SQLite wallet at `path` (made by MakeTestWallet or NewFaultyDatabase) opened again. */
inline std::unique_ptr<FaultyDatabase> OpenFaultyDatabase(const fs::path& path)
{
    wallet::DatabaseOptions options;
    options.must_exist = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto sqlite = wallet::CreateSQLiteDatabase(path, options, status, error);
    if (!sqlite) throw std::runtime_error(error.original);
    return std::make_unique<FaultyDatabase>(std::move(sqlite));
}

/** An id whose first byte is `n`. */
inline uint256 Id(uint8_t n)
{
    uint256 id;
    *id.begin() = n;
    return id;
}

/** A fixed compressed key numbered `n`. */
inline CKey TestKey(uint8_t n)
{
    std::vector<unsigned char> secret(32, 0);
    secret[0] = 0x31;
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, /*compressed=*/true);
    return key;
}

/** Fresh wallet files, and wallet objects loading them, over a chain that knows one block. */
class WalletLoadFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        m_block = Id(0x77);
        m_chain.blocks[m_block] = FakeChain::Block{.height = 5, .time = 1'700'000'000, .locator = {}};
    }

    /** A fresh, empty wallet file of its own; returns its database for the records. */
    FaultyDatabase& NewFile()
    {
        m_path = m_dir / ("w" + std::to_string(m_files++));
        std::string error;
        m_store = NewFaultyDatabase(m_path, error);
        EXPECT_TRUE(m_store) << error;
        if (m_store) {
            // The table and the header at once, as a wallet without records has them.
            const auto batch = m_store->MakeBatch(/*flush_on_close=*/true);
            EXPECT_TRUE(batch->TxnBegin() && batch->TxnCommit());
        }
        return *m_store;
    }

    /** A fresh wallet object over the current file (the writer's handle is closed first). */
    std::unique_ptr<wallet::CWallet> Open()
    {
        m_store.reset();
        auto db = OpenFaultyDatabase(m_path);
        m_db = db.get();
        auto w = std::make_unique<wallet::CWallet>(&m_chain, "w", std::move(db));
        w->m_keypool_size = 2; // ML-DSA key generation is slow
        return w;
    }

    static wallet::DBErrors LoadRecords(wallet::CWallet& w)
    {
        wallet::WalletBatch batch{w.GetDatabase()};
        return batch.LoadAllRecords(&w);
    }

    /** A descriptor wallet with the default managers, stored in the current file. */
    void StoreDescriptorWallet()
    {
        auto w = Open();
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        LOCK(w->m_wallet_mutex);
        w->SetupDescriptorScriptPubKeyMans();
    }

    TempDir m_dir;
    fs::path m_path;
    int m_files{0};
    std::unique_ptr<FaultyDatabase> m_store;
    FaultyDatabase* m_db{nullptr};
    FakeChain m_chain;
    uint256 m_block;
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_WALLET_LOAD_RECORDS_H
