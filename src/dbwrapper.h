#ifndef HALMIRET_DBWRAPPER_H
#define HALMIRET_DBWRAPPER_H

// CDBWrapper: one open LevelDB database with typed reads, writes, deletions and existence tests
// of serialized keys and values, atomic batches (CDBBatch) and ordered iteration (CDBIterator).
//
// Every value is XORed with the database's own 8-byte key, kept in the record
// OBFUSCATE_KEY_RECORD ("\0obfuscate_key", value stored in the clear); keys are stored in the
// clear. A new, empty database opened with obfuscate_values gets a random key; a database that
// already holds records but no key record stays unobfuscated.
//
// Failures: every LevelDB failure is logged and thrown as dbwrapper_error ("Fatal LevelDB error:
// " and LevelDB's status text); an open refused for access is dbwrapper_access_error instead, and
// damaged contents (LevelDB's corruption, a read past the end of a table file that its MANIFEST
// says is longer, a live table whose file is not the size its MANIFEST records, which the open
// checks, a folder that lost its CURRENT file, a value that does not decode; see ShowsDamage)
// dbwrapper_damage_error. A folder that already holds a database is never opened
// as a new one (IsNewDatabaseFolder). A typed Read answers false only for an absent key; a present
// value that does not decode as the requested type throws dbwrapper_error too, so that damage
// is never mistaken for absence (a damaged coin would otherwise look spent). A key record of the
// wrong length makes opening fail. An iterator that stops on a LevelDB failure throws from the
// move that met it, so a walk never mistakes damage for the end of the data. After a failed
// write the database refuses every later write (dbwrapper_error, with the first failure's text:
// that is the reason of the refusal, and one cause is then told in one way) until it is opened
// again, so that a log record the failure cut short stays the last one and the next open drops
// it; the owner hears of the first failure through DBParams::on_write_failure.
//
// Threading: reads, batch writes and iterators may run on several threads at once (LevelDB
// synchronizes them); writes also take the wrapper's own lock, a leaf, so that none can follow a
// failed one, and a full compaction holds it throughout. Construction and destruction must not
// overlap any other use.

#include <dbwrapper_faults.h>
#include <util/fs.h>
#include <util/obfuscation.h>
#include <util/result.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/sync.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace leveldb {
class DB;
class Env;
class Iterator;
class WriteBatch;
} // namespace leveldb

static constexpr size_t DBWRAPPER_PREALLOC_KEY_SIZE{64};
static constexpr size_t DBWRAPPER_PREALLOC_VALUE_SIZE{1024};
//! LevelDB's own header of every write batch.
static constexpr size_t DBWRAPPER_BATCH_HEADER_SIZE{12};
static constexpr size_t DEFAULT_DB_FILE_SIZE{64 * 1024 * 1024};

/** Starts LevelDB's one background thread of the process now, named "b-leveldb"; once per process.
 *  The environment starts that thread for the first job scheduled, a compaction, and a new thread
 *  takes its creator's name: it would carry the name of whichever thread wrote first (an RPC
 *  worker, say) in crash reports and profiles. For a program's start, before its databases open:
 *  a process that forks children which use LevelDB must not call it before the fork, since a
 *  child inherits the started thread only as a record, and its jobs would never run. */
void NameLevelDBBackgroundThread();

/** Tuning taken from the node's options (-forcecompactdb, -dbfilesize). */
struct DBTuning {
    bool compact_on_open{false};
    size_t table_file_size{DEFAULT_DB_FILE_SIZE};
};

struct DBParams {
    fs::path path{};
    //! Half goes to LevelDB's block cache, a quarter to its write buffer.
    size_t cache_size{0};
    bool in_memory{false};
    //! Delete whatever database exists at `path` before opening.
    bool wipe{false};
    //! Give a new, empty database a random obfuscation key.
    bool obfuscate_values{false};
    DBTuning options{};
    //! Test aid: the LevelDB environment to run on instead of the wrapper's own (NonMappingEnv;
    //! not owned; must outlive the database). Ignored for an in-memory database.
    leveldb::Env* env{nullptr};
    //! Called by the first write that fails, with the error's text, before that write throws and
    //! without the wrapper's lock: the database refuses every write after it until it is opened
    //! again, which an owner that cannot do without its writes must act on at once.
    std::function<void(const std::string& error)> on_write_failure{};
    //! Every write is synchronous, whatever its caller asks: a whole log record after damage then
    //! shows that the damage came after that record's sync, so the open's repair of the logs
    //! leaves it to be refused instead of cutting synced writes off as a power cut's leftovers.
    bool all_writes_synchronous{false};
};

class CDBWrapper;

/** A set of puts and deletes for one database, applied atomically by CDBWrapper::WriteBatch. */
class CDBBatch
{
public:
    explicit CDBBatch(const CDBWrapper& parent);
    ~CDBBatch();
    CDBBatch(const CDBBatch&) = delete;
    CDBBatch& operator=(const CDBBatch&) = delete;

    void Clear();

    template <typename K, typename V>
    void Write(const K& key, const V& value)
    {
        m_key.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        m_value.reserve(DBWRAPPER_PREALLOC_VALUE_SIZE);
        m_key << key;
        m_value << value;
        PutObfuscated(std::span<const std::byte>{m_key.data(), m_key.size()}, m_value);
        m_key.clear();
        m_value.clear();
    }

    template <typename K>
    void Erase(const K& key)
    {
        m_key.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        m_key << key;
        EraseKey(std::span<const std::byte>{m_key.data(), m_key.size()});
        m_key.clear();
    }

    /** The batch's encoded size; exact for keys and values shorter than 16,384 bytes. */
    size_t EstimatedSize() const { return m_estimated_size; }

    /** Obfuscates the value stream's unread bytes in place and adds the put. */
    void PutObfuscated(std::span<const std::byte> key, DataStream& value);
    void EraseKey(std::span<const std::byte> key);

private:
    friend class CDBWrapper;
    const CDBWrapper& m_parent;
    std::unique_ptr<leveldb::WriteBatch> m_batch;
    DataStream m_key;
    DataStream m_value;
    size_t m_estimated_size{DBWRAPPER_BATCH_HEADER_SIZE};
};

/** An ordered walk over the raw keys of one database; values are de-obfuscated on reading. LevelDB
 *  passes over a data block it cannot read and stays valid, keeping the error for its status: a
 *  seek or step that ends the walk throws for it, and a walk that stops before the end (at a key
 *  of another kind, or with what it wanted) calls CheckStatus before its result is used. */
class CDBIterator
{
public:
    CDBIterator(const CDBWrapper& parent, std::unique_ptr<leveldb::Iterator> it);
    ~CDBIterator();
    CDBIterator(const CDBIterator&) = delete;
    CDBIterator& operator=(const CDBIterator&) = delete;

    bool IsValid() const;
    void SeekToFirst();
    /** Positions at the first stored key not below `key`. */
    template <typename K>
    void SeekToKey(const K& key)
    {
        DataStream ssKey;
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey << key;
        SeekImpl(std::span<const std::byte>{ssKey.data(), ssKey.size()});
    }
    void Advance();

    /** Throws dbwrapper_error (dbwrapper_damage_error for corruption) when the walk so far met a
     *  LevelDB failure, also one it passed over. */
    void CheckStatus() const;

    std::span<const std::byte> KeyBytes() const;
    /** The current value as stored, still obfuscated. */
    std::span<const std::byte> ValueBytes() const;

    /** Decodes the current key; false when it does not decode as K (keys of other record kinds
     *  are expected while walking, so this is not an error). */
    template <typename K>
    [[nodiscard]] bool ReadKey(K& key) const
    {
        try {
            SpanReader reader{KeyBytes()};
            reader >> key;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    /** Decodes the current value; false when it does not decode as V. */
    template <typename V>
    [[nodiscard]] bool ReadValue(V& value) const
    {
        try {
            DataStream ssValue{ValueBytes()};
            ApplyObfuscation(ssValue);
            ssValue >> value;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

private:
    const CDBWrapper& m_parent;
    const std::unique_ptr<leveldb::Iterator> m_it;

    void SeekImpl(std::span<const std::byte> key);
    /** CheckStatus once the iterator is no longer valid. */
    void CheckEnd() const;
    void ApplyObfuscation(DataStream& value) const;
};

struct LevelDBContext;

class CDBWrapper
{
public:
    /** Opens the database; throws dbwrapper_error on any LevelDB failure (and on a damaged
     *  obfuscation key record) and lets file-system errors of the directory creation pass. */
    explicit CDBWrapper(const DBParams& params);
    ~CDBWrapper();
    CDBWrapper(const CDBWrapper&) = delete;
    CDBWrapper& operator=(const CDBWrapper&) = delete;

    /** False when `key` is absent. A present value that does not decode throws dbwrapper_error. */
    template <typename K, typename V>
    [[nodiscard]] bool Read(const K& key, V& value) const
    {
        // Point reads are the hot path: the key and the value go through buffers of the calling
        // thread that keep their capacity, and the value is de-obfuscated where LevelDB put it.
        ReadBuffers& buffers = ThreadReadBuffers();
        buffers.key.clear();
        buffers.key << key;
        const std::span<const std::byte> key_bytes{buffers.key.data(), buffers.key.size()};
        if (!ReadInto(key_bytes, buffers.value)) return false;
        try {
            const std::span<std::byte> bytes{reinterpret_cast<std::byte*>(buffers.value.data()), buffers.value.size()};
            m_obfuscation(bytes);
            SpanReader reader{bytes};
            reader >> value;
        } catch (const std::exception& e) {
            ThrowUndecodable(key_bytes, e.what());
        }
        return true;
    }

    template <typename K, typename V>
    void Write(const K& key, const V& value, bool fSync = false)
    {
        CDBBatch batch{*this};
        batch.Write(key, value);
        WriteBatch(batch, fSync);
    }

    template <typename K>
    bool Exists(const K& key) const
    {
        ReadBuffers& buffers = ThreadReadBuffers();
        buffers.key.clear();
        buffers.key << key;
        return ExistsImpl(std::span<const std::byte>{buffers.key.data(), buffers.key.size()});
    }

    template <typename K>
    void Erase(const K& key, bool fSync = false)
    {
        CDBBatch batch{*this};
        batch.Erase(key);
        WriteBatch(batch, fSync);
    }

    /** The stored (still obfuscated) value of a raw key, or nothing when it is absent. */
    std::optional<std::string> ReadImpl(std::span<const std::byte> key) const;
    bool ExistsImpl(std::span<const std::byte> key) const;

    /** Writes the batch atomically; true, failures throw. The batch is left as it was. With
     *  `fSync` the batch and every write before it are durable when this returns, whatever logs
     *  LevelDB has started since; once a synchronous write is durable, so is every earlier one. */
    bool WriteBatch(CDBBatch& batch, bool fSync = false);

    /** Whether a write failed, so that the database refuses writes until it is opened again. */
    bool WriteFailed() const LOCKS_EXCLUDED(m_write_mutex);

    std::unique_ptr<CDBIterator> NewIterator() const;
    bool IsEmptyDatabase() const;

    /** LevelDB's write-buffer size: a write larger than this still goes into memory whole. */
    size_t WriteBufferSize() const;

    /** LevelDB's approximate on-disk size of the keys from `begin` (inclusive) to `end`. */
    template <typename K>
    uint64_t EstimateRangeSize(const K& begin, const K& end) const
    {
        DataStream ssBegin, ssEnd;
        ssBegin << begin;
        ssEnd << end;
        return EstimateRangeSizeImpl(std::span<const std::byte>{ssBegin.data(), ssBegin.size()},
                                     std::span<const std::byte>{ssEnd.data(), ssEnd.size()});
    }

    /** Compacts the whole key range; blocks until done. No write of this database runs beside
     *  it: writes wait until it ends. LevelDB 1.23 crashes when a write fails (its own sync, or
     *  the background thread's write of a full memory table) while a whole-range compaction
     *  runs: the failure ends the waiting caller's compaction while the background thread still
     *  works on it. It takes as long as a rewrite of the database, so only an open that asks for
     *  it calls it, before the database takes writes. A compaction that failed throws its error
     *  (as a failed write, the last one until the database is opened again). */
    void CompactAll() LOCKS_EXCLUDED(m_write_mutex);
    std::optional<std::string> ReadProperty(const std::string& name) const;
    /** LevelDB's memory in use, or 0 when it does not say. */
    size_t DynamicMemoryUsage() const;
    const Obfuscation& GetObfuscationKey() const { return m_obfuscation; }
    /** The directory, or nothing for an in-memory database. */
    std::optional<fs::path> DiskPath() const { return m_in_memory ? std::nullopt : std::optional{m_db_path}; }

private:
    //! Per-thread scratch of typed reads; nothing is read while another read of the same thread
    //! decodes (decoding never reads the database).
    struct ReadBuffers {
        DataStream key;
        std::string value;
    };
    static ReadBuffers& ThreadReadBuffers();
    /** Fills `value` with the stored bytes of a raw key; false when it is absent. */
    [[nodiscard]] bool ReadInto(std::span<const std::byte> key, std::string& value) const;

    std::unique_ptr<LevelDBContext> m_db_context;
    //! The last component of the path without extension ("chainstate"), for log lines.
    std::string m_log_name;
    Obfuscation m_obfuscation;
    fs::path m_db_path;
    bool m_in_memory;
    //! Held across each write, so that the check of m_write_failure and the write are one step.
    mutable Mutex m_write_mutex;
    //! The text of the first failed write; no write reaches LevelDB after it.
    std::optional<std::string> m_write_failure GUARDED_BY(m_write_mutex);
    const std::function<void(const std::string&)> m_on_write_failure;
    const bool m_all_writes_synchronous;

    /** Throws dbwrapper_damage_error for a live table whose file is not the size LevelDB
     *  recorded (FindTableOfAnotherSize). */
    void CheckTableSizes() const;
    uint64_t EstimateRangeSizeImpl(std::span<const std::byte> begin, std::span<const std::byte> end) const;
    [[noreturn]] void ThrowUndecodable(std::span<const std::byte> key, const char* what) const;
    LevelDBContext& DBContext() const { return *m_db_context; }
    friend class CDBBatch;
};

/** The key of the obfuscation-key record: a zero byte and "obfuscate_key". */
extern const std::string OBFUSCATE_KEY_RECORD;

/** Destroys the database at `path_str` with default options; true on success. */
[[nodiscard]] bool DestroyLevelDB(const std::string& path_str);

/** The start-up sanity check of the database layer; nothing can fail in it yet. */
util::Result<void> DatabaseSanityCheck();

#endif
