#ifndef HALMIRET_TEST_UTIL_WALLET_STORAGE_H
#define HALMIRET_TEST_UTIL_WALLET_STORAGE_H

// A key manager's view of a wallet for the key-manager tests: a fake `WalletStorage` over a real
// SQLite wallet file whose batches can be made to fail writes of one record type or every
// commit, and which logs the keys written. One per test; not thread-safe.

#include <util/streams.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

/** What a FaultyDatabase's batches share: the keys of the writes that went through, the
 *  commits, and whether commits fail. */
struct FaultLog {
    std::vector<std::string> written_keys;
    /** Database transactions committed; a write or erasure outside one is a commit of its own.
     *  Counted by batches on any thread. */
    std::atomic<size_t> commits{0};
    bool fail_commit{false};
    /** When set, the process kills itself (SIGKILL) at the first write whose key contains this,
     *  before the write: a crash at that moment, for a test run in a child. */
    std::string kill_on_write;
    /** How many written keys contain `text`. */
    size_t CountWrites(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& key : written_keys) n += key.find(text) != std::string::npos;
        return n;
    }
    /** How many written keys are records of `type` (the key opens with its serialized name). */
    size_t CountRecordWrites(const std::string& type) const
    {
        const std::string prefix = std::string(1, char(type.size())) + type;
        size_t n = 0;
        for (const std::string& key : written_keys) n += key.starts_with(prefix);
        return n;
    }
};

/** Passes every call to the SQLite database; writes whose key names `fail_type` fail. */
class FaultyBatch : public wallet::DatabaseBatch
{
public:
    FaultyBatch(std::unique_ptr<wallet::DatabaseBatch> inner, const std::string& fail_type, FaultLog& log)
        : m_inner{std::move(inner)}, m_fail_type{fail_type}, m_log{log}
    {
    }
    bool ReadKey(DataStream&& key, DataStream& value) override { return m_inner->ReadKey(std::move(key), value); }
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        const std::string bytes(reinterpret_cast<const char*>(key.data()), key.size());
        if (!m_fail_type.empty() && bytes.find(m_fail_type) != std::string::npos) return false;
        if (!m_log.kill_on_write.empty() && bytes.find(m_log.kill_on_write) != std::string::npos) ::raise(SIGKILL);
        if (!m_inner->WriteKey(std::move(key), std::move(value), overwrite)) return false;
        m_log.written_keys.push_back(bytes);
        if (!m_inner->HasActiveTxn()) ++m_log.commits;
        return true;
    }
    bool EraseKey(DataStream&& key) override
    {
        if (!m_inner->EraseKey(std::move(key))) return false;
        if (!m_inner->HasActiveTxn()) ++m_log.commits;
        return true;
    }
    bool HasKey(DataStream&& key) override { return m_inner->HasKey(std::move(key)); }
    void Flush() override { m_inner->Flush(); }
    void Close() override { m_inner->Close(); }
    bool ErasePrefix(std::span<const std::byte> prefix) override { return m_inner->ErasePrefix(prefix); }
    std::unique_ptr<wallet::DatabaseCursor> GetNewCursor() override { return m_inner->GetNewCursor(); }
    std::unique_ptr<wallet::DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override
    {
        return m_inner->GetNewPrefixCursor(prefix);
    }
    bool TxnBegin() override { return m_inner->TxnBegin(); }
    bool TxnCommit() override
    {
        if (m_log.fail_commit || !m_inner->TxnCommit()) return false;
        ++m_log.commits;
        return true;
    }
    bool TxnAbort() override { return m_inner->TxnAbort(); }
    bool HasActiveTxn() override { return m_inner->HasActiveTxn(); }

private:
    std::unique_ptr<wallet::DatabaseBatch> m_inner;
    std::string m_fail_type;
    FaultLog& m_log;
};

class FaultyDatabase : public wallet::WalletDatabase
{
public:
    explicit FaultyDatabase(std::unique_ptr<wallet::SQLiteDatabase> inner) : m_inner{std::move(inner)} {}
    std::string fail_type;
    FaultLog log;

    void Open() override { m_inner->Open(); }
    void AddRef() override { m_inner->AddRef(); }
    void RemoveRef() override { m_inner->RemoveRef(); }
    bool Rewrite(std::string_view skip) override { return m_inner->Rewrite(skip); }
    util::Result<void> Backup(const std::string& dest) const override { return m_inner->Backup(dest); }
    void Flush() override { m_inner->Flush(); }
    void Close() override { m_inner->Close(); }
    bool PeriodicFlush() override { return m_inner->PeriodicFlush(); }
    void IncrementUpdateCounter() override { m_inner->IncrementUpdateCounter(); }
    void ReloadDbEnv() override { m_inner->ReloadDbEnv(); }
    std::string Filename() override { return m_inner->Filename(); }
    std::string WriteFailureText() override { return m_inner->WriteFailureText(); }
    std::vector<fs::path> Files() override { return m_inner->Files(); }
    std::string Format() override { return m_inner->Format(); }
    std::unique_ptr<wallet::DatabaseBatch> MakeBatch(bool flush_on_close) override
    {
        return std::make_unique<FaultyBatch>(m_inner->MakeBatch(flush_on_close), fail_type, log);
    }

private:
    std::unique_ptr<wallet::SQLiteDatabase> m_inner;
};

/** A new SQLite wallet file at `path` behind a FaultyDatabase; nullptr with the reason in `error`
 *  when the file cannot be created. */
inline std::unique_ptr<FaultyDatabase> NewFaultyDatabase(const fs::path& path, std::string& error)
{
    wallet::DatabaseOptions options;
    options.must_create = true;
    wallet::DatabaseStatus status;
    bilingual_str reason;
    auto sqlite = wallet::CreateSQLiteDatabase(path, options, status, reason);
    if (!sqlite) {
        error = reason.original;
        return nullptr;
    }
    return std::make_unique<FaultyDatabase>(std::move(sqlite));
}

/** The wallet as a key manager sees it: flags, a version, an optional master key, and the
 *  scripts reported as watched. */
class FakeStorage : public wallet::WalletStorage
{
public:
    explicit FakeStorage(wallet::WalletDatabase& db) : m_db{db} {}

    uint64_t flags{wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET};
    bool has_master_keys{false};
    bool locked{false};
    CKeyingMaterial master_key;
    std::map<CScript, int> watched;
    int topped_up_calls{0};
    int version{std::numeric_limits<int>::max()};
    std::vector<int> raised_versions;

    std::string GetDisplayLabel() const override { return "[default wallet]"; }
    wallet::WalletDatabase& GetDatabase() const override { return m_db; }
    bool IsWalletFlagSet(uint64_t flag) const override { return (flags & flag) != 0; }
    void ClearBlankWalletFlag(wallet::WalletBatch&) override { flags &= ~wallet::WALLET_FLAG_BLANK_WALLET; }
    void SetWalletFlagWithDB(wallet::WalletBatch&, uint64_t f) override { flags |= f; }
    uint64_t WalletFlags() const override { return flags; }
    void RestoreWalletFlags(uint64_t f) override { flags = f; }
    bool CanSupportFeature(int feature) const override { return version >= feature; }
    void RaiseMinVersion(int v, wallet::WalletBatch*) override
    {
        raised_versions.push_back(v);
        version = std::max(version, v);
    }
    bool UseEncryptionKey(const std::function<bool(const CKeyingMaterial&)>& cb) const override
    {
        if (!has_master_keys || locked) return false;
        return cb(master_key);
    }
    bool HasMasterKeys() const override { return has_master_keys; }
    bool IsWalletLocked() const override { return has_master_keys && locked; }
    void OnScriptsToppedUp(const std::vector<CScript>& scripts, wallet::ScriptPubKeyMan*) override
    {
        ++topped_up_calls;
        for (const CScript& s : scripts) ++watched[s];
    }

private:
    wallet::WalletDatabase& m_db;
};

inline std::string ErrorOf(const util::Result<CTxDestination>& r) { return r ? "" : util::ErrorString(r).original; }

/** The text of the std::runtime_error `fn` throws; empty when it throws none. */
inline std::string ThrownBy(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

} // namespace test

#endif // HALMIRET_TEST_UTIL_WALLET_STORAGE_H
