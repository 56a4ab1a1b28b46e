/*
 * Keeps wallet records as serialized key and value bytes in one ordered map, which the database
 * object owns and its batches and cursors reach by reference. A batch turns streams into byte
 * vectors to look up, write or erase, and its changes show at once in other batches of the same
 * database. Cursors walk the same map in byte order, so the records under a prefix come out as one
 * run. The database must outlive the batches and cursors made from it.
 */
#ifndef HALMIRET_TEST_FUZZ_MEMORY_WALLET_DB_H
#define HALMIRET_TEST_FUZZ_MEMORY_WALLET_DB_H

// A wallet database held in a map, for the wallet targets: no file, so a fresh wallet costs no
// disk work per input. Transactions are only flagged (an abort keeps what was written); the format
// name decides which legacy manager a loading wallet makes. Not thread-safe.

#include <util/streams.h>
#include <wallet/db.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz_wallet {

using Bytes = std::vector<std::byte>;
using Records = std::map<Bytes, Bytes>;

inline Bytes AsBytes(const std::vector<uint8_t>& raw)
{
    const auto view = std::as_bytes(std::span{raw});
    return Bytes(view.begin(), view.end());
}

// An empty prefix matches every key, which is how GetNewCursor gets a walk over all records. The
// size test comes first because std::equal would otherwise read past the end of a shorter key.
inline bool StartsWith(const Bytes& key, std::span<const std::byte> prefix)
{
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

class MemoryCursor : public wallet::DatabaseCursor
{
public:
    MemoryCursor(const Records& records, Bytes prefix) : m_records{records}, m_prefix{std::move(prefix)}
    {
        // Lands on the first key not less than the prefix. With keys 01, 02, 02 05 and 03 and
        // prefix 02, the walk starts at 02, gives 02 05 next and ends at 03.
        m_it = m_records.lower_bound(m_prefix);
    }
    Status Next(DataStream& key, DataStream& value) override
    {
        // At the end, key and value are left untouched and the position stays put, so a further
        // call gives DONE again.
        if (m_it == m_records.end() || !StartsWith(m_it->first, m_prefix)) return Status::DONE;
        key = DataStream{std::span<const std::byte>{m_it->first}};
        value = DataStream{std::span<const std::byte>{m_it->second}};
        // Moves on before returning, so the caller may erase the record just handed out; erasing
        // the one the iterator now stands on would invalidate it.
        ++m_it;
        return Status::MORE;
    }

private:
    const Records& m_records;
    Bytes m_prefix;
    Records::const_iterator m_it;
};

class MemoryBatch : public wallet::DatabaseBatch
{
public:
    explicit MemoryBatch(Records& records) : m_records{records} {}
    static Bytes Of(const DataStream& s) { return Bytes(s.begin(), s.end()); }
    bool ReadKey(DataStream&& key, DataStream& value) override
    {
        const auto it = m_records.find(Of(key));
        if (it == m_records.end()) return false;
        value = DataStream{std::span<const std::byte>{it->second}};
        return true;
    }
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        // try_emplace leaves an existing value alone, so a refused overwrite changes nothing; the
        // assignment below replaces the value when overwriting is allowed.
        auto [it, inserted] = m_records.try_emplace(Of(key), Of(value));
        if (!inserted && !overwrite) return false;
        it->second = Of(value);
        return true;
    }
    bool EraseKey(DataStream&& key) override
    {
        // Erasing an absent key also counts as success.
        m_records.erase(Of(key));
        return true;
    }
    bool HasKey(DataStream&& key) override { return m_records.contains(Of(key)); }
    void Flush() override {}
    void Close() override {}
    bool ErasePrefix(std::span<const std::byte> prefix) override
    {
        std::erase_if(m_records, [&](const auto& r) { return StartsWith(r.first, prefix); });
        return true;
    }
    std::unique_ptr<wallet::DatabaseCursor> GetNewCursor() override
    {
        return std::make_unique<MemoryCursor>(m_records, Bytes{});
    }
    std::unique_ptr<wallet::DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override
    {
        return std::make_unique<MemoryCursor>(m_records, Bytes(prefix.begin(), prefix.end()));
    }
    // Succeeds only when no transaction was active, while commit and abort succeed only when one
    // was. The flag belongs to this batch, so two batches can each have one open.
    bool TxnBegin() override { return !std::exchange(m_txn, true); }
    bool TxnCommit() override { return std::exchange(m_txn, false); }
    bool TxnAbort() override { return std::exchange(m_txn, false); }
    bool HasActiveTxn() override { return m_txn; }

private:
    Records& m_records;
    bool m_txn{false};
};

/** Records in memory; the format name decides which legacy manager the wallet makes. */
class MemoryDatabase : public wallet::WalletDatabase
{
public:
    MemoryDatabase(Records records, std::string format) : m_records{std::move(records)}, m_format{std::move(format)} {}
    void Open() override {}
    void AddRef() override {}
    void RemoveRef() override {}
    bool Rewrite(std::string_view skip) override
    {
        MemoryBatch{m_records}.ErasePrefix(std::as_bytes(std::span{skip.data(), skip.size()}));
        return true;
    }
    util::Result<void> Backup(const std::string&) const override { return util::Error{Untranslated("no file")}; }
    void Flush() override {}
    void Close() override {}
    bool PeriodicFlush() override { return false; }
    void IncrementUpdateCounter() override { ++m_write_counter; }
    void ReloadDbEnv() override {}
    std::string Filename() override { return "memory"; }
    std::vector<fs::path> Files() override { return {}; }
    std::string Format() override { return m_format; }
    std::unique_ptr<wallet::DatabaseBatch> MakeBatch(bool) override { return std::make_unique<MemoryBatch>(m_records); }

    Records m_records;

private:
    std::string m_format;
};

} // namespace fuzz_wallet

#endif // HALMIRET_TEST_FUZZ_MEMORY_WALLET_DB_H
