#ifndef HALMIRET_WALLET_SQLITE_BATCH_H
#define HALMIRET_WALLET_SQLITE_BATCH_H

// Batches and cursors of an SQLite wallet database (wallet/sqlite.h).
//
// A batch prepares its five statements once and reuses them; after every use a statement's
// bindings are cleared and it is reset. Keys and values are bound as blobs without copying, so
// the caller's stream stays untouched until the statement is reset; an empty key or prefix is
// the zero-length blob, never NULL.
//
// Writers: a single write or erase outside a transaction takes the database's write semaphore
// for its step; a transaction takes it in TxnBegin and gives it back on a successful commit or
// abort, so other batches' writes and TxnBegin wait meanwhile. Reads and cursors never take it
// and see an open transaction's changes, since every batch uses the one connection.
//
// Every operation returns false (or no cursor) at once when the database's connection is
// closed, and so does every operation of a batch whose statements could not be prepared. Nothing
// here throws except a cursor's statement preparation.

#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wallet {

/** Binds `blob` at parameter `index` (1-based) without copying. On failure logs a warning naming
 *  `description`, clears the bindings, resets the statement and returns false. */
[[nodiscard]] bool BindBlobToStatement(sqlite3_stmt* stmt, int index, std::span<const std::byte> blob,
                                       const char* description);

/** The exclusive upper bound of the keys that begin with `prefix`: the prefix without its
 *  trailing ff bytes, incremented as a big-endian number (01 ff gives 02, 05 gives 06). Empty,
 *  meaning no bound, when every byte is ff or the prefix is empty. */
std::vector<std::byte> PrefixUpperBound(std::span<const std::byte> prefix);

class SQLiteCursor : public DatabaseCursor
{
public:
    SQLiteCursor() = default;
    /** A prefix cursor's range: keys in [start, end), or from start on when end is empty. */
    SQLiteCursor(std::vector<std::byte> start, std::vector<std::byte> end)
        : m_range_start{std::move(start)}, m_range_end{std::move(end)} {}
    /** Finalizes the statement; a failure is logged. */
    ~SQLiteCursor() override;

    Status Next(DataStream& key, DataStream& value) override;

    sqlite3_stmt* m_stmt{nullptr};
    // The statement's bindings point into these, so they live as long as the cursor.
    const std::vector<std::byte> m_range_start{};
    const std::vector<std::byte> m_range_end{};
};

class SQLiteBatch : public DatabaseBatch
{
public:
    /** The connection must be open. When the statements cannot be prepared the failure is
     *  logged and noted as the database's latest write failure, and every operation of the batch
     *  fails (no cursor, no transaction). */
    explicit SQLiteBatch(SQLiteDatabase& database);

    [[nodiscard]] bool ReadKey(DataStream&& key, DataStream& value) override;
    [[nodiscard]] bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) override;
    [[nodiscard]] bool EraseKey(DataStream&& key) override;
    bool HasKey(DataStream&& key) override;

    /** Close; never throws (a failed reconnect is logged). */
    ~SQLiteBatch() override;

    void Flush() override {}
    /** Aborts a transaction this batch still owns (with a warning) and finalizes the statements.
     *  When that abort fails the connection is closed and opened again, which discards the
     *  transaction; a failure to reopen throws std::runtime_error. A second Close does nothing. */
    void Close() override;

    [[nodiscard]] bool ErasePrefix(std::span<const std::byte> prefix) override;
    /** Throws std::runtime_error when the statement cannot be prepared. */
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    /** Throws std::runtime_error when the statement cannot be prepared; null when binding fails. */
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override;

    [[nodiscard]] bool TxnBegin() override;
    [[nodiscard]] bool TxnCommit() override;
    [[nodiscard]] bool TxnAbort() override;
    bool HasActiveTxn() override { return m_owns_txn; }

    /** Tests only: replaces the handler that runs the transaction statements. */
    void SetExecHandler(std::unique_ptr<SQliteExecHandler>&& handler) { m_exec_handler = std::move(handler); }

private:
    /** SQLITE_OK, or the result of the first statement that could not be prepared. */
    [[nodiscard]] int PrepareStatements();
    /** The connection is open and the statements were prepared. */
    bool Usable() const { return m_database.m_db && !m_unusable; }
    /** Binds `first` (and `second`, the "prefix_end") from parameter 1 on, takes the semaphore
     *  unless a transaction is owned, steps and resets. True when the statement ran to its end. */
    [[nodiscard]] bool ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> first,
                                     const char* first_description,
                                     std::optional<std::span<const std::byte>> second = std::nullopt);
    /** Commit or abort: runs `statement` on the owned transaction; a transaction SQLite already
     *  rolled back counts as `lost_is_success`. */
    [[nodiscard]] bool EndTxn(const char* statement, const char* failure, bool lost_is_success);
    /** ErasePrefix's statement for a prefix without upper bound, prepared for the one call. */
    [[nodiscard]] bool EraseFrom(std::span<const std::byte> start);
    /** After a write outside a transaction that ended with `ret`: commits a new file's pending
     *  creation with it. The semaphore is held. False when the write or the commit failed. */
    [[nodiscard]] bool CommitPendingCreation(int ret);
    /** After the owned transaction was undone: a new file's creation is begun again. */
    void RestartCreation();

    SQLiteDatabase& m_database;
    std::unique_ptr<SQliteExecHandler> m_exec_handler;
    sqlite3_stmt* m_read_stmt{nullptr};
    sqlite3_stmt* m_insert_stmt{nullptr};
    sqlite3_stmt* m_overwrite_stmt{nullptr};
    sqlite3_stmt* m_erase_stmt{nullptr};
    sqlite3_stmt* m_erase_prefix_stmt{nullptr};
    bool m_owns_txn{false};
    //! The statements could not be prepared.
    bool m_unusable{false};
    //! The owned transaction is a new file's creation (SQLiteDatabase::BeginCreation): undone, it
    //! is begun again, so that the file still has its table.
    bool m_owns_creation{false};
};

} // namespace wallet

#endif // HALMIRET_WALLET_SQLITE_BATCH_H
