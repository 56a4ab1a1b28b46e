#ifndef HALMIRET_WALLET_BERKELEY_RO_H
#define HALMIRET_WALLET_BERKELEY_RO_H

// A read-only reader of legacy wallet files: Berkeley DB btree files with one named subdatabase
// "main" holding the wallet's records. No database library is involved: the file is parsed here,
// checked, and every record is kept in memory, so that an old wallet can be loaded and moved
// into SQLite. Only files in the state a clean close leaves are accepted (version 9, no
// encryption, every log sequence number reset).
//
// The file is outside input of the worst kind (a file the user was handed). Every page is read
// whole into a buffer and parsed there; no item, index array or overflow run may leave its page,
// no page number may pass the file's last page, and each tree or overflow page may be met only
// once in a walk. So work and memory stay proportional to the file's size, and every malformed
// structure ends in a std::runtime_error with its text; nothing partly read survives.
//
// After construction the records never change: batches and cursors only read them, from any
// number of threads, without locks. Writes store nothing (and report success, so that a load
// on the way to migration is not failed by its own bookkeeping writes); erasures and
// transactions fail.

#include <wallet/db.h>

#include <util/fs.h>
#include <util/streams.h>
#include <util/translation.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wallet {

/** Orders byte strings byte by byte, a proper prefix first; compares any byte span. */
struct ByteLess {
    using is_transparent = void;
    bool operator()(std::span<const std::byte> a, std::span<const std::byte> b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

class BerkeleyRODatabase : public WalletDatabase
{
public:
    /** Key bytes to value bytes; both are wiped when freed. */
    using Records = std::map<SerializeData, SerializeData, ByteLess>;

    /** Reads `filepath` (the data file itself). Throws std::runtime_error when it is refused. */
    explicit BerkeleyRODatabase(const fs::path& filepath);

    /** Reads and checks the whole file into m_records. Throws std::runtime_error. */
    void Open() override;
    void AddRef() override {}
    void RemoveRef() override {}
    [[nodiscard]] bool Rewrite(std::string_view /*skip*/ = {}) override { return false; }
    /** Copies the file to `dest` (dest/"wallet.dat" when `dest` is a directory), which must not
     *  exist (wallet/backup_destination.h). False, logged, on any failure. */
    [[nodiscard]] util::Result<void> Backup(const std::string& dest) const override;
    void Flush() override {}
    void Close() override {}
    bool PeriodicFlush() override { return false; }
    void IncrementUpdateCounter() override {}
    void ReloadDbEnv() override {}
    std::string Filename() override { return fs::PathToString(m_file_path); }
    std::vector<fs::path> Files() override { return {m_file_path}; }
    std::string Format() override { return "bdb_ro"; }
    std::unique_ptr<DatabaseBatch> MakeBatch(bool flush_on_close = true) override;

    const fs::path m_file_path;
    /** Every live record of the subdatabase; filled once by Open, then never changed. */
    Records m_records;
};

class BerkeleyROCursor : public DatabaseCursor
{
public:
    /** A cursor over the records whose key begins with `prefix` (all for the empty prefix), in
     *  key order. */
    BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix = {});

    /** Appends the next record's key and value to the streams (their contents stay). */
    Status Next(DataStream& key, DataStream& value) override;

private:
    const BerkeleyRODatabase& m_database;
    BerkeleyRODatabase::Records::const_iterator m_pos;
    BerkeleyRODatabase::Records::const_iterator m_end;
};

class BerkeleyROBatch : public DatabaseBatch
{
public:
    explicit BerkeleyROBatch(const BerkeleyRODatabase& database) : m_database{database} {}

    /** The key is the unread bytes of `key`; when found, `value` is emptied and given the value. */
    [[nodiscard]] bool ReadKey(DataStream&& key, DataStream& value) override;
    /** Stores nothing; true. */
    [[nodiscard]] bool WriteKey(DataStream&& /*key*/, DataStream&& /*value*/, bool /*overwrite*/ = true) override
    {
        return true;
    }
    [[nodiscard]] bool EraseKey(DataStream&& /*key*/) override { return false; }
    bool HasKey(DataStream&& key) override;
    void Flush() override {}
    void Close() override {}
    [[nodiscard]] bool ErasePrefix(std::span<const std::byte> /*prefix*/) override { return false; }
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override;
    [[nodiscard]] bool TxnBegin() override { return false; }
    [[nodiscard]] bool TxnCommit() override { return false; }
    [[nodiscard]] bool TxnAbort() override { return false; }
    bool HasActiveTxn() override { return false; }

private:
    const BerkeleyRODatabase& m_database;
};

/** Reads the legacy wallet at wallet path `path` (its data file is WalletDataFilePath(path)).
 *  `options` is not read. On success `status` is OK; on refusal null, `status` LOAD_FAILED and
 *  the untranslated half of `error` the reason (its translated half is left as it was). */
std::unique_ptr<BerkeleyRODatabase> CreateBerkeleyRODatabase(const fs::path& path, const DatabaseOptions& options,
                                                             DatabaseStatus& status, bilingual_str& error);

} // namespace wallet

#endif // HALMIRET_WALLET_BERKELEY_RO_H
