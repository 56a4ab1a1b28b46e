#ifndef HALMIRET_TEST_UTIL_WALLET_LOAD_RECORDS_H
#define HALMIRET_TEST_UTIL_WALLET_LOAD_RECORDS_H

// Raw wallet records for the tests of the record loader: keys and values built field by field,
// so that a test can store any record (hostile ones included) beside those the typed writer
// makes, and a way to open an existing wallet file behind a FaultyDatabase so that a second
// wallet object can load what the first one stored. Not thread-safe; one per test.

#include <test/util/wallet_storage.h>
#include <util/fs.h>
#include <util/streams.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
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

} // namespace test

#endif // HALMIRET_TEST_UTIL_WALLET_LOAD_RECORDS_H
