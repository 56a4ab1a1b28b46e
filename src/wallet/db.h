#ifndef HALMIRET_WALLET_DB_H
#define HALMIRET_WALLET_DB_H

// The wallet's storage interface: one database per wallet (`WalletDatabase`), batches of
// operations on it (`DatabaseBatch`) and cursors over its records (`DatabaseCursor`). Records
// are pairs of opaque byte strings; what they mean belongs to the record layer above.
//
// Ownership: a wallet owns its database; batches and cursors are owned by whoever made them
// and hold plain references to the database, so they must be destroyed before it. A batch is
// used by one thread at a time; the database itself, and separate batches, may be used from
// several threads (how writers are serialised is the format's business).
//
// Keys and values pass as `DataStream`s: a key is the stream's unread bytes; a value that is
// read out replaces the caller's stream contents. Failures are values (false, `FAIL`, a null
// cursor); only the construction of a database and a format's programming errors throw.
//
// Also here: the formats, the opening options and outcomes, the two file-kind tests, the naming
// of a wallet path's data file and the reading of database options from the command line.

#include <util/fs.h>
#include <util/result.h>
#include <util/secure.h>
#include <util/streams.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class ArgsManager;

namespace wallet {

/** The format a database has, or must be created in. */
enum class DatabaseFormat : uint32_t {
    BDB = 0,      //!< legacy Berkeley DB file opened for writing; cannot be opened here
    SQLITE = 1,   //!< SQLite wallet database
    BDB_RO = 2,   //!< legacy Berkeley DB btree file, read-only reader
    BDB_SWAP = 3, //!< legacy Berkeley DB file in the other byte order; cannot be opened here
};

/** The outcome of opening, creating, loading or restoring a wallet database. */
enum class DatabaseStatus : uint32_t {
    OK = 0,
    BAD_PATH = 1,
    BAD_FORMAT = 2,
    ALREADY_LOADED = 3,
    ALREADY_EXISTS = 4,
    NOT_FOUND = 5,
    CREATE_FAILED = 6,
    LOAD_FAILED = 7,
    VERIFY_FAILED = 8,
    ENCRYPT_FAILED = 9,
    INVALID_BACKUP_FILE = 10,
};

/** The outcome of reading a wallet's records into a wallet. The numeric order is the order of
 *  severity: wherever results combine, the largest value wins. */
// The formatter (version 14) misreads an attribute in an enum head.
// clang-format off
enum class [[nodiscard]] DBErrors : int {
    LOADED_OK = 0,
    RESCAN_REQUIRED = 1,         //!< some transactions could not be taken; scan the chain again
    REWRITE_REQUIRED = 2,        //!< the database must be rewritten without its old key-pool records
    SIGNER_SUPPORT_REQUIRED = 3, //!< the wallet needs external-signer support
    NONCRITICAL_PROBLEM = 4,     //!< a record was unusable; the wallet still is
    WALLET_TOO_NEW = 5,          //!< written by a newer version of this software
    UNRECOGNIZED_DESCRIPTOR = 6, //!< a stored descriptor cannot be parsed
    LOAD_FAILED = 7,             //!< the wallet cannot be loaded
    UNEXPECTED_LEGACY_RECORD = 8, //!< a descriptor wallet holds a legacy record
    CORRUPTED = 9,               //!< the data is damaged or inconsistent
    WRITE_FAILED = 10,           //!< what was read is sound, but a write the load needs failed
    INTERRUPTED = 11,            //!< a stop request ended the load early: the file is whole, the next load goes on
};
// clang-format on

/** The rules of one opening, filled by the caller. */
struct DatabaseOptions {
    bool must_exist{false};                        //!< the path must already hold a database
    bool must_create{false};                       //!< no database may exist yet; one is created
    std::optional<DatabaseFormat> required_format; //!< the format required, or of a new database
    uint64_t create_flags{0};                      //!< wallet flags of a new wallet
    SecureString create_passphrase;                //!< passphrase that encrypts a new wallet
    bool verify{true};                             //!< verify an SQLite database after opening it
    bool unsafe_sync{false};                       //!< -unsafesqlitesync: do not wait for the disk
    bool shared_memory{false};                     //!< from -privdb; read by no format here
    int64_t max_log_size_mb{100};                  //!< from -dblogsize; read by no format here
};

/** A walk over the records of one database. Must not outlive the database. */
class DatabaseCursor
{
public:
    // The formatter (version 14) misreads an attribute in an enum head.
    // clang-format off
    enum class [[nodiscard]] Status : uint32_t {
        FAIL = 0, //!< producing the next record failed
        MORE = 1, //!< a record was produced
        DONE = 2, //!< no record is left
    };
    // clang-format on

    DatabaseCursor() = default;
    virtual ~DatabaseCursor() = default;
    DatabaseCursor(const DatabaseCursor&) = delete;
    DatabaseCursor& operator=(const DatabaseCursor&) = delete;

    /** On MORE the record's key and value are in the two streams (how the streams are filled is
     *  the format's: SQLite replaces their contents). The order of records is the format's own;
     *  callers must not rely on it. */
    virtual Status Next(DataStream& key, DataStream& value) = 0;
};

/** One user's access to a database. Used by one thread at a time; refers to its database. */
class DatabaseBatch
{
public:
    DatabaseBatch() = default;
    DatabaseBatch(const DatabaseBatch&) = delete;
    DatabaseBatch& operator=(const DatabaseBatch&) = delete;

    /** True, with `value` replaced by the stored value, when the key exists; false otherwise. */
    [[nodiscard]] virtual bool ReadKey(DataStream&& key, DataStream& value) = 0;
    /** Stores the record. Without `overwrite` an existing key keeps its value and the call fails. */
    [[nodiscard]] virtual bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) = 0;
    /** Deletes the key's record if there is one; true unless the deletion fails. */
    [[nodiscard]] virtual bool EraseKey(DataStream&& key) = 0;
    /** Whether the key exists. */
    virtual bool HasKey(DataStream&& key) = 0;

    virtual ~DatabaseBatch() = default;

    virtual void Flush() = 0;
    /** Ends the batch's use of the database; the batch does nothing useful afterwards. */
    virtual void Close() = 0;

    /** Deletes every record whose key begins with `prefix` (every record for the empty prefix);
     *  true unless the deletion fails. */
    [[nodiscard]] virtual bool ErasePrefix(std::span<const std::byte> prefix) = 0;
    /** A cursor over all records, or null on failure. */
    virtual std::unique_ptr<DatabaseCursor> GetNewCursor() = 0;
    /** A cursor over the records whose key begins with `prefix`, or null on failure. */
    virtual std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) = 0;

    /** Begins a transaction owned by this batch; false when one is already owned or it fails. */
    [[nodiscard]] virtual bool TxnBegin() = 0;
    [[nodiscard]] virtual bool TxnCommit() = 0;
    [[nodiscard]] virtual bool TxnAbort() = 0;
    /** Whether this batch owns an open transaction. */
    virtual bool HasActiveTxn() = 0;
};

/** One wallet's store. Owned by its wallet; batches and cursors must not outlive it. */
class WalletDatabase
{
public:
    WalletDatabase() = default;
    virtual ~WalletDatabase() = default;
    WalletDatabase(const WalletDatabase&) = delete;
    WalletDatabase& operator=(const WalletDatabase&) = delete;

    /** Makes the database usable; the factories call it through the constructor. */
    virtual void Open() = 0;
    virtual void AddRef() = 0;
    virtual void RemoveRef() = 0;
    /** Rewrites the store compactly, without the records whose key begins with `skip` (nothing is
     *  dropped when `skip` is empty). */
    [[nodiscard]] virtual bool Rewrite(std::string_view skip = {}) = 0;
    /** Copies the whole database to `dest`; an error naming the destination and what failed. */
    [[nodiscard]] virtual util::Result<void> Backup(const std::string& dest) const = 0;
    virtual void Flush() = 0;
    virtual void Close() = 0;
    /** Flushes when idle; true when it flushed. */
    virtual bool PeriodicFlush() = 0;
    /** Counts one record write or erasure. */
    virtual void IncrementUpdateCounter() = 0;
    virtual void ReloadDbEnv() = 0;
    /** The data file's path as text, for messages. */
    virtual std::string Filename() = 0;
    /** What a write that failed ran into, for a message that must say why the file did not take
     *  it: "Unable to write the database file <file>", followed by ": <the system's reason>"
     *  where the format knows the latest failure's reason. */
    virtual std::string WriteFailureText() { return "Unable to write the database file " + Filename(); }
    /** Whether the format knows of a write or commit that failed since the last transaction
     *  began: what WriteFailureText then tells is the reason of a failure. */
    virtual bool HasWriteFailure() { return false; }
    /** Every file the database consists of. */
    virtual std::vector<fs::path> Files() = 0;
    /** The format's name ("sqlite", "bdb_ro"). */
    virtual std::string Format() = 0;
    /** A new batch on this database; `flush_on_close` is read by no format here. */
    virtual std::unique_ptr<DatabaseBatch> MakeBatch(bool flush_on_close = true) = 0;

    /** Record writes and erasures, counted by the record layer; wraps at 2^32. */
    std::atomic<unsigned int> m_write_counter{0};
    // The idle-flush task's bookkeeping; only that task touches these.
    unsigned int m_counter_seen{0};
    unsigned int m_counter_flushed{0};
    int64_t m_last_change_time{0};
};

/** The SQLite data file of a wallet path: the path joined with "wallet.dat". */
fs::path SQLiteDataFilePath(const fs::path& path);
/** The legacy data file of a wallet path: the path itself when it is a regular file, else the
 *  path joined with "wallet.dat". */
fs::path WalletDataFilePath(const fs::path& path);

/** Whether `path` is a Berkeley DB btree file (either byte order). Never fails nor waits: an
 *  unopenable or short file, and anything but a regular file (a FIFO, a device), tests false
 *  without being read. */
bool IsBDBFile(const fs::path& path);
/** Whether `path` is an SQLite wallet database of the selected network. Reads at most 72 bytes;
 *  never fails nor waits, as IsBDBFile. */
bool IsSQLiteFile(const fs::path& path);

/** Whether the SQLite data file `data_file` is what a creation cut short left: beside it a hot
 *  journal of a transaction that began on an empty file, so that the roll back its next opening
 *  makes leaves the file empty, without a record. Reads at most 20 bytes of the journal; never
 *  fails nor waits, as IsBDBFile. */
bool IsCutCreation(const fs::path& data_file);

/** The load error of wallet path `path` whose data file `file` holds no wallet:
 *  "Failed to load database path '<path>'. '<file>' is not a wallet file." */
std::string NotAWalletFileText(const fs::path& path, const fs::path& file);
/** Whether `database` holds no record at all. A cursor that cannot be made or fails counts as
 *  records held, so a caller deciding whether it may make a wallet there decides no. */
bool HoldsNoRecords(WalletDatabase& database);

/** Reads -unsafesqlitesync, -privdb and -dblogsize into `options`; each field's current value is
 *  the default. */
void ReadDatabaseOptionsFromArgs(const ArgsManager& args, DatabaseOptions& options);

} // namespace wallet

#endif // HALMIRET_WALLET_DB_H
