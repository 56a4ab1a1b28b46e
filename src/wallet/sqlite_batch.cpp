#include <wallet/sqlite_batch.h>

#include <util/check.h>
#include <util/logging.h>
#include <util/tinyformat.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace wallet {

namespace {

std::span<const std::byte> Bytes(const DataStream& stream) { return {stream.data(), stream.size()}; }

/** Replaces `out`'s contents with column `col` of the current row. */
void ColumnInto(sqlite3_stmt* stmt, int col, DataStream& out)
{
    out.clear();
    const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt, col));
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, col));
    if (data) out.write({data, size});
}

void ResetStatement(sqlite3_stmt* stmt)
{
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
}

void FinalizeStatement(sqlite3_stmt*& stmt, const char* description)
{
    if (!stmt) return;
    const int ret = sqlite3_finalize(stmt);
    if (ret != SQLITE_OK) {
        LogWarning("SQLiteBatch: Batch closed but could not finalize %s statement: %s", description, sqlite3_errstr(ret));
    }
    stmt = nullptr;
}

} // namespace

bool BindBlobToStatement(sqlite3_stmt* stmt, int index, std::span<const std::byte> blob, const char* description)
{
    // A null pointer would bind SQL NULL, which compares equal to nothing; the empty byte string
    // must stay a value.
    const void* data = blob.data() ? static_cast<const void*>(blob.data()) : static_cast<const void*>("");
    const int ret = sqlite3_bind_blob64(stmt, index, data, blob.size(), SQLITE_STATIC);
    if (ret != SQLITE_OK) {
        LogWarning("Unable to bind %s to statement: %s", description, sqlite3_errstr(ret));
        ResetStatement(stmt);
        return false;
    }
    return true;
}

std::vector<std::byte> PrefixUpperBound(std::span<const std::byte> prefix)
{
    std::vector<std::byte> end(prefix.begin(), prefix.end());
    // The trailing ff bytes are dropped rather than turned into 00: a key that is a proper prefix
    // of the bound sorts below it, so with 01 ff the bound 02 00 would take in the key 02.
    while (!end.empty() && end.back() == std::byte{0xff}) end.pop_back();
    if (!end.empty()) end.back() = std::byte(std::to_integer<unsigned>(end.back()) + 1);
    return end;
}

SQLiteCursor::~SQLiteCursor()
{
    if (!m_stmt) return;
    ResetStatement(m_stmt);
    const int ret = sqlite3_finalize(m_stmt);
    if (ret != SQLITE_OK) {
        LogWarning("Cursor closed but could not finalize cursor statement: %s", sqlite3_errstr(ret));
    }
}

DatabaseCursor::Status SQLiteCursor::Next(DataStream& key, DataStream& value)
{
    const int ret = sqlite3_step(m_stmt);
    if (ret == SQLITE_DONE) return Status::DONE;
    if (ret != SQLITE_ROW) {
        LogWarning("Unable to execute cursor step: %s", sqlite3_errstr(ret));
        return Status::FAIL;
    }
    ColumnInto(m_stmt, 0, key);
    ColumnInto(m_stmt, 1, value);
    return Status::MORE;
}

SQLiteBatch::SQLiteBatch(SQLiteDatabase& database) : m_database{database}
{
    Assert(m_database.m_db);
    m_exec_handler = std::make_unique<SQliteExecHandler>();
    if (const int ret = PrepareStatements(); ret != SQLITE_OK) {
        // A file left needing a roll back it cannot make (a hot journal on a disk turned
        // read-only) refuses every new statement. The batch then fails each operation, as a
        // closed connection does, so that a caller that cannot answer for the failure (an
        // unload, a notification, a shutdown) goes on.
        LogWarning("SQLiteDatabase: Failed to setup SQL statements: %s", sqlite3_errstr(ret));
        m_database.NoteWriteFailure(ret);
        Close();
        m_unusable = true;
    }
}

SQLiteBatch::~SQLiteBatch()
{
    try {
        Close();
    } catch (const std::exception& e) {
        LogWarning("%s", e.what());
    }
}

int SQLiteBatch::PrepareStatements()
{
    const std::pair<sqlite3_stmt**, const char*> statements[]{
        {&m_read_stmt, "SELECT value FROM main WHERE key = ?"},
        {&m_insert_stmt, "INSERT INTO main VALUES(?, ?)"},
        {&m_overwrite_stmt, "INSERT or REPLACE into main values(?, ?)"},
        {&m_erase_stmt, "DELETE FROM main WHERE key = ?"},
        // A range on the primary key, answered from its index rather than by testing every row.
        {&m_erase_prefix_stmt, "DELETE FROM main WHERE key >= ? AND key < ?"},
    };
    for (const auto& [stmt, sql] : statements) {
        if (*stmt) continue;
        if (const int ret = sqlite3_prepare_v2(m_database.m_db, sql, -1, stmt, nullptr); ret != SQLITE_OK) return ret;
    }
    return SQLITE_OK;
}

void SQLiteBatch::Close()
{
    bool force_conn_refresh = false;
    if (m_owns_txn) {
        if (TxnAbort()) {
            LogWarning("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted");
        } else {
            LogWarning("SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection..");
            force_conn_refresh = true;
        }
    }

    FinalizeStatement(m_read_stmt, "read");
    FinalizeStatement(m_insert_stmt, "insert");
    FinalizeStatement(m_overwrite_stmt, "overwrite");
    FinalizeStatement(m_erase_stmt, "delete");
    FinalizeStatement(m_erase_prefix_stmt, "delete prefix");

    if (force_conn_refresh) {
        // Closing the connection discards the transaction the abort could not end.
        m_database.Close();
        m_owns_txn = false;
        try {
            m_database.Open();
        } catch (const std::runtime_error&) {
            m_database.Close();
            m_database.m_writer_semaphore.Post();
            throw;
        }
        m_database.m_writer_semaphore.Post();
    }
}

bool SQLiteBatch::ReadKey(DataStream&& key, DataStream& value)
{
    if (!Usable()) return false;
    Assert(m_read_stmt);
    if (!BindBlobToStatement(m_read_stmt, 1, Bytes(key), "key")) return false;
    const int ret = sqlite3_step(m_read_stmt);
    if (ret == SQLITE_ROW) ColumnInto(m_read_stmt, 0, value);
    if (ret != SQLITE_ROW && ret != SQLITE_DONE) LogWarning("Unable to execute read statement: %s", sqlite3_errstr(ret));
    ResetStatement(m_read_stmt);
    return ret == SQLITE_ROW;
}

bool SQLiteBatch::HasKey(DataStream&& key)
{
    if (!Usable()) return false;
    Assert(m_read_stmt);
    if (!BindBlobToStatement(m_read_stmt, 1, Bytes(key), "key")) return false;
    const int ret = sqlite3_step(m_read_stmt);
    ResetStatement(m_read_stmt);
    return ret == SQLITE_ROW;
}

namespace {
/** The cause of a failed write, naming the file and SQLite's result: a full disk is told as
 *  such only here, as the callers' own messages keep their fixed texts. */
void LogWriteFailure(SQLiteDatabase& database, const char* what, int code)
{
    LogWarning("SQLiteBatch: %s on the wallet file %s failed: SQLite result %d (%s)", what, database.Filename(), code,
               sqlite3_errstr(code));
    database.NoteWriteFailure(code);
}

/** A write meant for this batch's transaction while SQLite has already rolled it back (it does
 *  so on some I/O errors) would be committed on its own; it is refused instead. */
bool TransactionLost(SQLiteDatabase& database, bool owns_txn)
{
    if (!owns_txn || database.HasActiveTxn()) return false;
    LogWarning("SQLiteBatch: The transaction was rolled back by SQLite; the write is refused");
    return true;
}
} // namespace

bool SQLiteBatch::WriteKey(DataStream&& key, DataStream&& value, bool overwrite)
{
    if (!Usable()) return false;
    Assert(m_insert_stmt && m_overwrite_stmt);
    if (TransactionLost(m_database, m_owns_txn)) return false;
    sqlite3_stmt* stmt = overwrite ? m_overwrite_stmt : m_insert_stmt;
    if (!BindBlobToStatement(stmt, 1, Bytes(key), "key")) return false;
    if (!BindBlobToStatement(stmt, 2, Bytes(value), "value")) return false;
    if (!m_owns_txn) m_database.m_writer_semaphore.Wait();
    const int ret = sqlite3_step(stmt);
    ResetStatement(stmt);
    if (ret != SQLITE_DONE) {
        LogWarning("Unable to execute write statement: %s", sqlite3_errstr(ret));
        LogWriteFailure(m_database, "A record write", ret);
    }
    if (m_owns_txn) return ret == SQLITE_DONE;
    const bool written = CommitPendingCreation(ret);
    m_database.m_writer_semaphore.Post();
    return written;
}

bool SQLiteBatch::CommitPendingCreation(int ret)
{
    if (ret != SQLITE_DONE) return false;
    if (!m_database.m_creation_pending) return true;
    if (const int commit = m_exec_handler->Execute(m_database, "COMMIT TRANSACTION"); commit != SQLITE_OK) {
        LogWriteFailure(m_database, "Committing a new file's first record", commit);
        // The record is refused with the table and the header: the file is new again.
        if (m_database.HasActiveTxn()) m_exec_handler->Execute(m_database, "ROLLBACK TRANSACTION");
        m_database.m_creation_pending = false;
        m_owns_creation = true;
        RestartCreation();
        return false;
    }
    m_database.m_creation_pending = false;
    return true;
}

bool SQLiteBatch::ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> first, const char* first_description,
                                std::optional<std::span<const std::byte>> second)
{
    Assert(stmt);
    if (TransactionLost(m_database, m_owns_txn)) return false;
    if (!BindBlobToStatement(stmt, 1, first, first_description)) return false;
    if (second && !BindBlobToStatement(stmt, 2, *second, "prefix_end")) return false;
    if (!m_owns_txn) m_database.m_writer_semaphore.Wait();
    const int ret = sqlite3_step(stmt);
    ResetStatement(stmt);
    if (ret != SQLITE_DONE) {
        LogWarning("Unable to execute exec statement: %s", sqlite3_errstr(ret));
        LogWriteFailure(m_database, "A record erasure", ret);
    }
    if (m_owns_txn) return ret == SQLITE_DONE;
    const bool done = CommitPendingCreation(ret);
    m_database.m_writer_semaphore.Post();
    return done;
}

bool SQLiteBatch::EraseKey(DataStream&& key)
{
    if (!Usable()) return false;
    return ExecStatement(m_erase_stmt, Bytes(key), "key");
}

bool SQLiteBatch::ErasePrefix(std::span<const std::byte> prefix)
{
    if (!Usable()) return false;
    const std::vector<std::byte> end = PrefixUpperBound(prefix);
    if (!end.empty()) return ExecStatement(m_erase_prefix_stmt, prefix, "prefix_start", std::span<const std::byte>{end});
    return EraseFrom(prefix);
}

bool SQLiteBatch::EraseFrom(std::span<const std::byte> start)
{
    // Only a prefix of ff bytes (or the empty one) has no upper bound: rare enough to prepare
    // its statement for the one call.
    sqlite3_stmt* stmt{nullptr};
    const int ret = sqlite3_prepare_v2(m_database.m_db, "DELETE FROM main WHERE key >= ?", -1, &stmt, nullptr);
    if (ret != SQLITE_OK) {
        sqlite3_finalize(stmt);
        LogWarning("Unable to execute exec statement: %s", sqlite3_errstr(ret));
        return false;
    }
    const bool ok = ExecStatement(stmt, start, "prefix_start");
    sqlite3_finalize(stmt);
    return ok;
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewCursor()
{
    if (!Usable()) return nullptr;
    auto cursor = std::make_unique<SQLiteCursor>();
    const int ret = sqlite3_prepare_v2(m_database.m_db, "SELECT key, value FROM main", -1, &cursor->m_stmt, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString("%s: Failed to setup cursor SQL statement: %s\n", "GetNewCursor",
                                                            sqlite3_errstr(ret)));
    }
    return cursor;
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewPrefixCursor(std::span<const std::byte> prefix)
{
    if (!Usable()) return nullptr;
    auto cursor = std::make_unique<SQLiteCursor>(std::vector<std::byte>(prefix.begin(), prefix.end()),
                                                 PrefixUpperBound(prefix));
    const bool bounded = !cursor->m_range_end.empty();
    const char* sql = bounded ? "SELECT key, value FROM main WHERE key >= ? AND key < ?"
                              : "SELECT key, value FROM main WHERE key >= ?";
    const int ret = sqlite3_prepare_v2(m_database.m_db, sql, -1, &cursor->m_stmt, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Failed to setup cursor SQL statement: %s\n",
                                                            sqlite3_errstr(ret)));
    }
    if (!BindBlobToStatement(cursor->m_stmt, 1, cursor->m_range_start, "prefix_start")) return nullptr;
    if (bounded && !BindBlobToStatement(cursor->m_stmt, 2, cursor->m_range_end, "prefix_end")) return nullptr;
    return cursor;
}

bool SQLiteBatch::TxnBegin()
{
    if (!Usable() || m_owns_txn) return false;
    Assert(m_exec_handler);
    m_database.m_writer_semaphore.Wait();
    if (m_database.m_creation_pending) {
        // A new file: the transaction that made its table becomes this one.
        m_database.m_creation_pending = false;
        m_owns_txn = true;
        m_owns_creation = true;
        return true;
    }
    Assert(!m_database.HasActiveTxn());
    if (const int ret = m_exec_handler->Execute(m_database, "BEGIN TRANSACTION"); ret != SQLITE_OK) {
        LogWarning("SQLiteBatch: Failed to begin the transaction");
        LogWriteFailure(m_database, "Beginning a transaction", ret);
        m_database.m_writer_semaphore.Post();
        return false;
    }
    m_owns_txn = true;
    return true;
}

bool SQLiteBatch::EndTxn(const char* statement, const char* failure, bool lost_is_success)
{
    if (!m_database.m_db || !m_owns_txn) return false;
    Assert(m_exec_handler);
    if (!m_database.HasActiveTxn()) {
        // SQLite rolled the transaction back itself (after an I/O error, say): nothing of it is
        // stored, so only the ownership and the semaphore are left to give back.
        if (!lost_is_success) LogWarning("%s", failure);
        m_owns_txn = false;
        RestartCreation();
        m_database.m_writer_semaphore.Post();
        return lost_is_success;
    }
    if (const int ret = m_exec_handler->Execute(m_database, statement); ret != SQLITE_OK) {
        LogWarning("%s", failure);
        LogWriteFailure(m_database, statement, ret);
        return false;
    }
    m_owns_txn = false;
    if (lost_is_success) {
        RestartCreation();
    } else {
        m_owns_creation = false;
    }
    m_database.m_writer_semaphore.Post();
    return true;
}

void SQLiteBatch::RestartCreation()
{
    if (!m_owns_creation) return;
    m_owns_creation = false;
    // The table went with the transaction: the file is empty again, and still new.
    try {
        m_database.BeginCreation();
    } catch (const std::runtime_error& e) {
        LogWarning("%s", e.what());
    }
}

bool SQLiteBatch::TxnCommit()
{
    return EndTxn("COMMIT TRANSACTION", "SQLiteBatch: Failed to commit the transaction", /*lost_is_success=*/false);
}

bool SQLiteBatch::TxnAbort()
{
    return EndTxn("ROLLBACK TRANSACTION", "SQLiteBatch: Failed to abort the transaction", /*lost_is_success=*/true);
}

} // namespace wallet
