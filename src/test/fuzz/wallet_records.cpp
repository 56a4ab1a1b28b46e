// libFuzzer target: the input is a set of wallet records (each a record type picked from the
// known ones, or raw key bytes, and a value) in an in-memory database, which a fresh wallet then
// loads. Whatever the records hold, the load must end in one of its result codes: crashes,
// assertions, sanitizer reports and runaway memory are the findings. A clean load must also load
// again from what it left, still cleanly.
#include <test/fuzz/fuzz.h>

#include <wallet/wallet.h>

#include <util/streams.h>
#include <wallet/db.h>
#include <wallet/walletdb_records.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;
using Records = std::map<Bytes, Bytes>;

Bytes AsBytes(const std::vector<uint8_t>& raw)
{
    const auto view = std::as_bytes(std::span{raw});
    return Bytes(view.begin(), view.end());
}

bool StartsWith(const Bytes& key, std::span<const std::byte> prefix)
{
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

class MemoryCursor : public wallet::DatabaseCursor
{
public:
    MemoryCursor(const Records& records, Bytes prefix) : m_records{records}, m_prefix{std::move(prefix)}
    {
        m_it = m_records.lower_bound(m_prefix);
    }
    Status Next(DataStream& key, DataStream& value) override
    {
        if (m_it == m_records.end() || !StartsWith(m_it->first, m_prefix)) return Status::DONE;
        key = DataStream{std::span<const std::byte>{m_it->first}};
        value = DataStream{std::span<const std::byte>{m_it->second}};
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
        auto [it, inserted] = m_records.try_emplace(Of(key), Of(value));
        if (!inserted && !overwrite) return false;
        it->second = Of(value);
        return true;
    }
    bool EraseKey(DataStream&& key) override
    {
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
    std::unique_ptr<wallet::DatabaseCursor> GetNewCursor() override { return std::make_unique<MemoryCursor>(m_records, Bytes{}); }
    std::unique_ptr<wallet::DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override
    {
        return std::make_unique<MemoryCursor>(m_records, Bytes(prefix.begin(), prefix.end()));
    }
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
    bool Backup(const std::string&) const override { return false; }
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

wallet::DBErrors LoadOnce(Records records, const std::string& format, Records* left)
{
    auto db = std::make_unique<MemoryDatabase>(std::move(records), format);
    MemoryDatabase& raw = *db;
    auto w = std::make_unique<wallet::CWallet>(nullptr, "fuzz", std::move(db));
    w->m_keypool_size = 1;
    const wallet::DBErrors result = w->LoadWallet();
    const int code = static_cast<int>(result);
    Check(code >= 0 && code <= 9);
    if (left) *left = raw.m_records;
    return result;
}

} // namespace

FUZZ_TARGET_INIT(wallet_records, FuzzInitRegtest)
{
    FuzzInput in{buffer};
    const uint8_t setup = in.Byte();
    const std::string format = (setup & 1) ? "bdb_ro" : "sqlite";
    Records records;
    const std::vector<std::string> types(wallet::DBKeys::ALL_TYPES.begin(), wallet::DBKeys::ALL_TYPES.end());
    if (setup & 2) {
        DataStream key;
        key << wallet::DBKeys::FLAGS;
        DataStream value;
        const uint64_t flags = ((setup & 4) ? uint64_t{wallet::WALLET_FLAG_DESCRIPTORS} : 0) |
                               ((setup & 8) ? uint64_t{wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS} : 0);
        value << flags;
        records[MemoryBatch::Of(key)] = MemoryBatch::Of(value);
    }
    while (!in.Empty() && records.size() < 64) {
        const uint8_t pick = in.Byte();
        DataStream key;
        // Mostly a known record type followed by fuzzed key fields; sometimes raw key bytes.
        if (pick < 0xf0) key << types[pick % types.size()];
        const Bytes fields = AsBytes(in.Bytes(in.Byte()));
        key.write(std::span<const std::byte>{fields});
        const size_t value_size = in.Byte() | (size_t(in.Byte() & 0x03) << 8);
        records[MemoryBatch::Of(key)] = AsBytes(in.Bytes(value_size));
    }

    Records left;
    if (LoadOnce(records, format, &left) == wallet::DBErrors::LOADED_OK && format == "sqlite") {
        // What a clean load wrote is itself a clean wallet.
        Check(LoadOnce(left, format, nullptr) == wallet::DBErrors::LOADED_OK);
    }
    return;
}
