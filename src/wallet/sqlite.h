#ifndef HALMIRET_WALLET_SQLITE_H
#define HALMIRET_WALLET_SQLITE_H

// The SQLite wallet database: one file ("wallet.dat" in the wallet's directory) with a single
// table of key and value blobs, made by exactly
//   CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)
// Two header fields tie the file to its use: application_id (file offset 68, big-endian) holds
// the network's four message-start bytes, and user_version holds SQLITE_WALLET_SCHEMA_VERSION.
// Keys sort by SQLite's blob order (byte by byte, a proper prefix first), which the prefix
// cursors and the prefix erase rely on.
//
// One `SQLiteDatabase` has one connection, opened in serialized mode, and holds an exclusive
// lock on the file for as long as the connection is open: no other connection, in this process
// or another, can use the file meanwhile. Its batches (wallet/sqlite_batch.h) share that
// connection; writers of all batches are serialised by the database's write semaphore.
//
// Construction means opened: the constructor does the process-wide SQLite set-up and opens the
// file, and throws std::runtime_error with the user-facing text on any failure (having undone
// what it did). `CreateSQLiteDatabase` turns that into a status and a message.
//
// SQL text is only ever built from constants here and in the batches; every key and value is
// bound as a parameter.

#include <wallet/db.h>
#include <wallet/held_files.h>

#include <util/fs.h>
#include <util/semaphore.h>
#include <util/sync.h>
#include <util/translation.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wallet {

/** The schema version stored in user_version. */
inline constexpr int32_t SQLITE_WALLET_SCHEMA_VERSION{0};

/** The most page cache, in KiB, each wallet's connection may hold. Pages come in only as they
 *  are read, so a smaller wallet never takes more than its file's size. */
inline constexpr int SQLITE_WALLET_CACHE_KIB{64 * 1024};

/** Serialises the process-wide SQLite configuration, initialisation and shutdown. */
extern Mutex g_sqlite_setup_mutex;
/** Number of SQLiteDatabase objects alive. SQLite is configured when it goes from 0 to 1 and shut
 *  down when it returns to 0. */
extern int g_sqlite_open_count GUARDED_BY(g_sqlite_setup_mutex);

/** Tests only: when set, called once SQLite is initialised, before each wallet database or backup
 *  copy is opened; the file is opened through the VFS it returns, which it has registered (not as
 *  the default). Unset, or returning null: SQLite's default VFS. Set only while no wallet
 *  database is open. */
extern sqlite3_vfs* (*g_sqlite_vfs_for_testing)();

class SQLiteDatabase;

/** Runs a batch's transaction statements (one-shot exec, no callbacks); returns the SQLite
 *  result code. Exists so that tests can make those statements fail. */
class SQliteExecHandler
{
public:
    virtual ~SQliteExecHandler() = default;
    virtual int Execute(SQLiteDatabase& database, const std::string& statement);
};

/**
 * The write semaphore of one database: admits one writer at a time (count 1). It is not
 * re-entrant: a thread that holds it and waits for it again would wait for itself for ever, so
 * that is a fatal check naming the mistake (a thread whose batch holds a transaction writing
 * through another batch of the same database).
 */
class WriterSemaphore
{
public:
    void Wait();
    void Post();

private:
    CountingSemaphore m_sem{1};
    std::atomic<std::thread::id> m_owner{};
};

/** Thrown by the constructor for an existing SQLite file that holds no wallet table, or, when the
 *  options say the wallet must exist, for a file without one: such a file is left untouched. The
 *  text is the file's path. */
class SQLiteNotAWalletError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class SQLiteDatabase : public WalletDatabase
{
public:
    /** Opens `file` (a full path) in `directory`. Throws std::runtime_error on any failure. */
    SQLiteDatabase(const fs::path& directory, const fs::path& file, const DatabaseOptions& options);
    /** Closes the connection; a failure is logged, never thrown. */
    ~SQLiteDatabase() override;

    /** Opens the connection if needed, takes the exclusive lock, applies the pragmas and, for a
     *  new file, begins its creation (BeginCreation). A file that has the table keeps its header
     *  fields. A file that holds other tables but not the wallet's, or any file without it when
     *  the wallet must exist, gets nothing written: SQLiteNotAWalletError. Throws
     *  std::runtime_error. */
    void Open() override;
    /** Makes the table and the header fields (application id, schema version) of a new file in a
     *  transaction left open: the first batch transaction takes it over, and a write outside one
     *  commits it with that write, so the file gets its table, header and first records at once or
     *  stays empty (closing rolls it back). Throws std::runtime_error. */
    void BeginCreation();
    /** Not supported: fatal. */
    void AddRef() override;
    void RemoveRef() override;
    /** Erases the records whose key begins with `skip` (in one transaction; none when `skip` is
     *  empty), then runs VACUUM. Waits for other writers. */
    [[nodiscard]] bool Rewrite(std::string_view skip = {}) override;
    /**
     * Copies the database to `dest` (to dest/"wallet.dat" when `dest` is a directory), which must
     * not exist (wallet/backup_destination.h): the copy is written to a temporary file of a fresh
     * name beside it (mode 0600), synced and linked in place only where nothing is, so dest is
     * either absent or the complete copy, and nothing that was there is touched. A dest that is
     * this database's journal is refused too. Waits for an open transaction to end, as a write
     * does, so the copy holds committed records only. False on failure (logged), with the
     * temporary file removed.
     */
    [[nodiscard]] util::Result<void> Backup(const std::string& dest) const override;
    void Flush() override {}
    /** Closes the connection (succeeds when none is open); throws std::runtime_error when SQLite
     *  refuses, keeping the handle. */
    void Close() override;
    bool PeriodicFlush() override { return false; }
    void IncrementUpdateCounter() override { ++m_write_counter; }
    void ReloadDbEnv() override {}
    std::string Filename() override { return m_db_file; }
    /** With SQLite's text of the latest failed write or commit on this database since the last
     *  transaction began (a batch's TxnBegin forgets the one before). */
    std::string WriteFailureText() override;
    bool HasWriteFailure() override { return m_last_write_failure.load() != SQLITE_OK; }
    /** Keeps `code`, SQLite's result of a write or commit that failed (SQLITE_OK forgets it), for
     *  WriteFailureText. */
    void NoteWriteFailure(int code) { m_last_write_failure.store(code); }
    /** The data file and its "-journal". */
    std::vector<fs::path> Files() override;
    std::string Format() override { return "sqlite"; }
    std::unique_ptr<DatabaseBatch> MakeBatch(bool flush_on_close = true) override;

    /** Checks the application id (this network), the schema version and integrity_check. False
     *  with `error` set on any mismatch or failure. The connection must be open. */
    [[nodiscard]] bool Verify(bilingual_str& error);
    /** Whether some batch has a transaction open on the connection. */
    bool HasActiveTxn();

    const fs::path m_directory;
    const std::string m_db_file;
    // For the batches: the shared connection (null while closed) and the writers' semaphore
    // (which a backup also takes, so it never copies half a transaction).
    mutable WriterSemaphore m_writer_semaphore;
    sqlite3* m_db{nullptr};
    const bool m_unsafe_sync;
    /** The options' must_exist: the file may not be given a wallet table. */
    const bool m_must_exist;
    /** A new file's creation transaction is open and no batch has taken it over (BeginCreation).
     *  Read and changed under the writers' semaphore once the connection is open. */
    bool m_creation_pending{false};

    /** Tests only: replaces the one backup step (sqlite3_backup_step with -1) by this function. */
    std::function<int(sqlite3_backup*)> m_backup_step_for_testing;

private:
    /** SQLite's result of the latest write or commit that failed since a transaction began;
     *  SQLITE_OK before any. */
    std::atomic<int> m_last_write_failure{SQLITE_OK};
    /** The file's identity while this connection holds its lock (wallet/held_files.h). */
    std::optional<FileIdentity> m_held;
    /** Whether the open file holds no table at all (a new file). Throws std::runtime_error. */
    bool DatabaseHasNoTables();
    /** Close, then release this object's share of the process-wide set-up. Never throws. */
    void Cleanup() noexcept;
};

/** Opens the SQLite wallet database of wallet path `path` (its file is SQLiteDataFilePath(path))
 *  and verifies it when options.verify. Null on failure with `status` BAD_FORMAT (a file that is
 *  not a wallet, SQLiteNotAWalletError), LOAD_FAILED (any other set-up or open failure, `error`
 *  its text) or VERIFY_FAILED (`error` Verify's message). */
std::unique_ptr<SQLiteDatabase> CreateSQLiteDatabase(const fs::path& path, const DatabaseOptions& options,
                                                     DatabaseStatus& status, bilingual_str& error);

/** "Unable to write the database file <file>: <SQLite's text of `code`>". */
std::string SQLiteWriteFailureText(const std::string& file, int code);

/** The SQLite library's own version text. */
std::string SQLiteLibraryVersion();

/** Reads pragma `name` (a literal) as an int; no value on failure, with `error` naming
 *  `description`. */
std::optional<int> ReadPragmaValue(sqlite3* db, const std::string& name, const std::string& description,
                                   bilingual_str& error);
/** Runs "PRAGMA <name> = <value>"; the name and value are literals or formatted integers, never
 *  outside input. Throws std::runtime_error "SQLiteDatabase: <err_msg>: <sqlite text>\n". */
void ApplyPragma(sqlite3* db, const std::string& name, const std::string& value, const std::string& err_msg);

/** SQLite's error-log hook: logs a warning. The user pointer must be null. */
void ErrorLogCallback(void* arg, int code, const char* msg);
/** The statement trace hook (walletdb at trace level): logs each statement, with its bound values
 *  expanded only for statements that do not change the database. `context` is the database. */
int TraceSqlCallback(unsigned code, void* context, void* param1, void* param2);

} // namespace wallet

#endif // HALMIRET_WALLET_SQLITE_H
