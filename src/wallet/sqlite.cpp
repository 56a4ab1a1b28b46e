#include <wallet/sqlite.h>

#include <kernel/chainparams_select.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/fs_writable.h>
#include <util/logging.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <wallet/backup_destination.h>
#include <wallet/backup_temporaries.h>
#include <wallet/sqlite_batch.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

Mutex g_sqlite_setup_mutex;
int g_sqlite_open_count{0};
sqlite3_vfs* (*g_sqlite_vfs_for_testing)(){nullptr};

namespace {

/** The name of the VFS wallet files are opened through: null for SQLite's default. */
const char* WalletVfsName()
{
    if (!g_sqlite_vfs_for_testing) return nullptr;
    const sqlite3_vfs* vfs = g_sqlite_vfs_for_testing();
    return vfs ? vfs->zName : nullptr;
}

/** The network's message start read as a big-endian number: what application_id holds. */
uint32_t WalletApplicationId()
{
    const auto& ms = Params().MessageStart();
    return (uint32_t{ms[0]} << 24) | (uint32_t{ms[1]} << 16) | (uint32_t{ms[2]} << 8) | uint32_t{ms[3]};
}

std::runtime_error SetupError(const char* fmt, int code)
{
    return std::runtime_error(tinyformat::FormatToString(fmt, sqlite3_errstr(code)));
}

void LowerOpenCount() EXCLUSIVE_LOCKS_REQUIRED(g_sqlite_setup_mutex)
{
    if (--g_sqlite_open_count == 0) {
        const int ret = sqlite3_shutdown();
        if (ret != SQLITE_OK) LogWarning("SQLiteDatabase: Failed to shutdown SQLite: %s", sqlite3_errstr(ret));
    }
}

/** Whether `a` and `b` name the same file: the same existing file, or, for a file not there
 *  (a journal comes and goes), the same path once links and dots are resolved. */
bool SameFile(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
    std::error_code ec_a, ec_b;
    const fs::path ca = fs::weakly_canonical(a, ec_a);
    const fs::path cb = fs::weakly_canonical(b, ec_b);
    return !ec_a && !ec_b && ca == cb;
}

/** Removes a backup's temporary file and the journal SQLite may have left beside it. */
void RemoveTemporary(const fs::path& tmp)
{
    std::error_code ec;
    fs::remove(tmp, ec);
    fs::path journal = tmp;
    journal += "-journal";
    fs::remove(journal, ec);
}

/** The error naming `file` as cut short, when its header gives more pages than it holds: a
 *  truncated file fails in many places, each of which would tell only what it met. */
std::optional<std::string> TruncationText(const fs::path& file)
{
    const std::string shown = fs::PathToString(file);
    std::array<unsigned char, 96> header{};
    bool held = false;
    const int fd = OpenUnlessHeld(file, O_RDONLY | O_NONBLOCK, held);
    if (fd >= 0) {
        struct stat st {};
        const bool read_header = ::pread(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
        const bool sized = ::fstat(fd, &st) == 0;
        CloseUnlessHeld(fd);
        // The page size (offset 16, big-endian; 1 means 65536) and the page count (offset 28).
        const uint32_t page_size = header[16] == 0 && header[17] == 1 ? 65536 : (uint32_t{header[16]} << 8) | header[17];
        const uint64_t pages = (uint32_t{header[28]} << 24) | (uint32_t{header[29]} << 16) | (uint32_t{header[30]} << 8) | header[31];
        const uint64_t expected = uint64_t{page_size} * std::max<uint64_t>(pages, 1);
        // The page count is valid only when its "valid for" counter (offset 92) matches the
        // change counter (offset 24).
        const bool count_valid = std::equal(header.begin() + 24, header.begin() + 28, header.begin() + 92);
        if (read_header && sized && count_valid && page_size >= 512 && static_cast<uint64_t>(st.st_size) < expected) {
            return tinyformat::FormatToString("SQLiteDatabase: The database file %s is truncated: it holds %d of the %d bytes its header gives",
                                              shown, static_cast<uint64_t>(st.st_size), expected);
        }
    }
    return std::nullopt;
}

/** Whether SQLite's result `code` tells of a failed write (a full disk, a failed write or sync),
 *  not of a file that could not be read. */
bool IsWriteFailure(int code)
{
    return (code & 0xff) == SQLITE_FULL || code == SQLITE_IOERR_WRITE || code == SQLITE_IOERR_FSYNC ||
           code == SQLITE_IOERR_DIR_FSYNC || code == SQLITE_IOERR_TRUNCATE;
}

/** Why the SQLite file `file` could not be opened (SQLite's result `code`). Names the file. Even
 *  taking the lock writes, into a new file and a journal. */
std::string UnreadableFileText(const fs::path& file, int code)
{
    LogWarning("SQLiteDatabase: Opening the wallet file %s failed: SQLite result %d (%s)", fs::PathToString(file), code,
               sqlite3_errstr(code));
    if (IsWriteFailure(code)) return "SQLiteDatabase: " + SQLiteWriteFailureText(fs::PathToString(file), code) + "\n";
    if (std::optional<std::string> truncated = TruncationText(file)) return *truncated + "\n";
    return tinyformat::FormatToString("SQLiteDatabase: Unable to read the database file %s: %s\n", fs::PathToString(file),
                                      sqlite3_errstr(code));
}

} // namespace

std::string SQLiteWriteFailureText(const std::string& file, int code)
{
    return tinyformat::FormatToString("Unable to write the database file %s: %s", file, sqlite3_errstr(code));
}

std::string SQLiteDatabase::WriteFailureText()
{
    const int code = m_last_write_failure.load();
    return code == SQLITE_OK ? WalletDatabase::WriteFailureText() : SQLiteWriteFailureText(m_db_file, code);
}

void WriterSemaphore::Wait()
{
    if (m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        ReportAssertionFailure(__FILE__, __LINE__, __func__,
                               "this thread already holds the wallet database's write semaphore (a batch of it "
                               "has a transaction open); writing through another batch would wait for itself");
    }
    m_sem.wait();
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void WriterSemaphore::Post()
{
    m_owner.store(std::thread::id{}, std::memory_order_relaxed);
    m_sem.post();
}

int SQliteExecHandler::Execute(SQLiteDatabase& database, const std::string& statement)
{
    return sqlite3_exec(database.m_db, statement.c_str(), nullptr, nullptr, nullptr);
}

std::string SQLiteLibraryVersion() { return std::string{sqlite3_libversion()}; }

void ErrorLogCallback(void* arg, int code, const char* msg)
{
    // The hook is installed with a null user pointer; anything else means it was not ours.
    Assert(arg == nullptr);
    LogWarning("SQLite Error. Code: %d. Message: %s", code, msg);
}

int TraceSqlCallback(unsigned code, void* context, void* param1, void* /*param2*/)
{
    if (code != SQLITE_TRACE_STMT) return SQLITE_OK;
    if (!LogAcceptCategory(VLLog::LogFlags::WALLETDB, VLLog::Level::TRACE)) return SQLITE_OK;
    auto* database = static_cast<SQLiteDatabase*>(context);
    auto* stmt = static_cast<sqlite3_stmt*>(param1);
    // Only statements that change nothing have their bound values shown: those hold keys, while
    // written values may hold secrets.
    if (sqlite3_stmt_readonly(stmt)) {
        if (char* expanded = sqlite3_expanded_sql(stmt)) {
            LogTrace(VLLog::LogFlags::WALLETDB, "[%s] SQLite Statement: %s\n", database->Filename(), expanded);
            sqlite3_free(expanded);
            return SQLITE_OK;
        }
    }
    const char* text = sqlite3_sql(stmt);
    LogTrace(VLLog::LogFlags::WALLETDB, "[%s] SQLite Statement: %s\n", database->Filename(), text ? text : "");
    return SQLITE_OK;
}

std::optional<int> ReadPragmaValue(sqlite3* db, const std::string& name, const std::string& description,
                                   bilingual_str& error)
{
    const std::string sql = "PRAGMA " + name;
    sqlite3_stmt* stmt{nullptr};
    int ret = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (ret != SQLITE_OK) {
        sqlite3_finalize(stmt);
        error = Untranslated(tinyformat::FormatToString("SQLiteDatabase: Failed to prepare the statement to fetch %s: %s",
                                                        description, sqlite3_errstr(ret)));
        return std::nullopt;
    }
    ret = sqlite3_step(stmt);
    if (ret != SQLITE_ROW) {
        sqlite3_finalize(stmt);
        error = Untranslated(tinyformat::FormatToString("SQLiteDatabase: Failed to fetch %s: %s", description,
                                                        sqlite3_errstr(ret)));
        return std::nullopt;
    }
    const int value = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

void ApplyPragma(sqlite3* db, const std::string& name, const std::string& value, const std::string& err_msg)
{
    const std::string sql = tinyformat::FormatToString("PRAGMA %s = %s", name, value);
    const int ret = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: %s: %s\n", err_msg, sqlite3_errstr(ret)));
    }
}

SQLiteDatabase::SQLiteDatabase(const fs::path& directory, const fs::path& file, const DatabaseOptions& options)
    : m_directory{directory}, m_db_file{fs::PathToString(file)}, m_unsafe_sync{options.unsafe_sync},
      m_must_exist{options.must_exist}
{
    {
        LOCK(g_sqlite_setup_mutex);
        LogInfo("Using SQLite Version %s\n", SQLiteLibraryVersion());
        LogInfo("Using wallet %s\n", fs::PathToString(m_directory));
        try {
            if (++g_sqlite_open_count == 1) {
                int ret = sqlite3_config(SQLITE_CONFIG_LOG, ErrorLogCallback, nullptr);
                if (ret != SQLITE_OK) throw SetupError("SQLiteDatabase: Failed to setup error log: %s\n", ret);
                ret = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
                if (ret != SQLITE_OK) {
                    throw SetupError("SQLiteDatabase: Failed to configure serialized threading mode: %s\n", ret);
                }
            }
            const int ret = sqlite3_initialize();
            if (ret != SQLITE_OK) throw SetupError("SQLiteDatabase: Failed to initialize SQLite: %s\n", ret);
        } catch (const std::runtime_error&) {
            // No destructor will run for this object, so its share of the set-up goes now.
            LowerOpenCount();
            throw;
        }
    }
    try {
        Open();
    } catch (const std::runtime_error&) {
        Cleanup();
        throw;
    }
}

SQLiteDatabase::~SQLiteDatabase() { Cleanup(); }

void SQLiteDatabase::Cleanup() noexcept
{
    try {
        Close();
    } catch (const std::exception& e) {
        LogWarning("%s", e.what());
    }
    LOCK(g_sqlite_setup_mutex);
    LowerOpenCount();
}

void SQLiteDatabase::Open()
{
    if (!m_db) {
        CreateDirectoriesIfMissing(m_directory);
        if (!IsDirectoryWritable(m_directory)) {
            throw std::runtime_error(tinyformat::FormatToString(
                "SQLiteDatabase: Failed to open database in directory '%s': directory is not writable",
                fs::PathToString(m_directory)));
        }
        sqlite3* db{nullptr};
        int ret = sqlite3_open_v2(m_db_file.c_str(), &db,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, WalletVfsName());
        if (ret != SQLITE_OK) {
            // SQLite hands out a handle even when opening fails; it must still be closed.
            sqlite3_close(db);
            throw SetupError("SQLiteDatabase: Failed to open database: %s\n", ret);
        }
        m_db = db;
        ret = sqlite3_extended_result_codes(m_db, 1);
        if (ret != SQLITE_OK) throw SetupError("SQLiteDatabase: Failed to enable extended result codes: %s\n", ret);
        // Decided once per open, so that the hook costs nothing while tracing is off.
        if (LogAcceptCategory(VLLog::LogFlags::WALLETDB, VLLog::Level::TRACE)) {
            ret = sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, TraceSqlCallback, this);
            if (ret != SQLITE_OK) LogWarning("Failed to enable SQL tracing for %s", Filename());
        }
    }

    if (sqlite3_db_readonly(m_db, "main") != 0) {
        throw std::runtime_error("SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed");
    }

    // In exclusive locking mode the lock taken by the transaction below is kept until the
    // connection closes, so no other connection can use the file meanwhile.
    ApplyPragma(m_db, "locking_mode", "exclusive", "Unable to change database locking mode to exclusive");
    int ret;
    {
        // From the lock taken to the file registered as held, no descriptor of it may be closed
        // elsewhere in the process: that would drop the lock just taken.
        LOCK(HeldFilesMutex());
        ret = sqlite3_exec(m_db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
        if (ret == SQLITE_OK && !m_held) {
            m_held = IdentityOf(fs::PathFromString(m_db_file));
            if (m_held) AddHeldFile(*m_held);
        }
    }
    if (ret != SQLITE_OK) {
        // Only a lock held elsewhere is the other instance's doing; a damaged or cut file fails
        // here too, on its first read, and is told as such.
        if ((ret & 0xff) == SQLITE_BUSY || (ret & 0xff) == SQLITE_LOCKED) {
            throw std::runtime_error("SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Halmiret?\n");
        }
        throw std::runtime_error(UnreadableFileText(fs::PathFromString(m_db_file), ret));
    }
    // Ended without a write, the lock kept: a commit would give a new file the first page of an
    // empty database, which a creation cut short would leave behind as neither nothing nor a
    // wallet.
    ret = sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) throw SetupError("SQLiteDatabase: Unable to end exclusive lock transaction: %s\n", ret);

    ApplyPragma(m_db, "fullfsync", "true", "Failed to enable fullfsync");
    // Erased records are overwritten as they are freed, and the journal is cut to nothing when a
    // transaction ends: a key erased in the clear (encryption erases every one) must not stay
    // readable in the file's free pages or in the journal's copy of the pages it changed.
    ApplyPragma(m_db, "secure_delete", "ON", "Failed to enable secure delete");
    ApplyPragma(m_db, "journal_size_limit", "0", "Failed to limit the journal size");
    // The key index sorts records apart from the table that holds their values, so a prefix
    // cursor or a load seeks the table once per record at a random place: with SQLite's 2 MiB
    // default most of those seeks reread a page from the file. The cache only grows as pages are
    // read, and this setting lives in the connection, never in the file. Failing to set it only
    // costs speed, so the wallet still opens.
    const std::string cache_pragma = tinyformat::FormatToString("PRAGMA cache_size = -%d", SQLITE_WALLET_CACHE_KIB);
    if (const int cache_ret = sqlite3_exec(m_db, cache_pragma.c_str(), nullptr, nullptr, nullptr); cache_ret != SQLITE_OK) {
        LogWarning("SQLiteDatabase: Failed to set the page cache size: %s", sqlite3_errstr(cache_ret));
    }
    if (m_unsafe_sync) {
        LogWarning("SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may occur.");
        ApplyPragma(m_db, "synchronous", "OFF", "Failed to set synchronous mode to OFF");
    }

    sqlite3_stmt* check{nullptr};
    ret = sqlite3_prepare_v2(m_db, "SELECT name FROM sqlite_master WHERE type='table' AND name='main'", -1, &check, nullptr);
    if (ret != SQLITE_OK) {
        sqlite3_finalize(check);
        throw SetupError("SQLiteDatabase: Failed to prepare statement to check table existence: %s\n", ret);
    }
    ret = sqlite3_step(check);
    if (sqlite3_finalize(check) != SQLITE_OK) {
        throw SetupError("SQLiteDatabase: Failed to finalize statement checking table existence: %s\n", ret);
    }
    if (ret == SQLITE_ROW) {
        // What backups of this wallet that were cut short left behind: only the holder of the
        // wallet's lock keeps its record.
        RemoveRecordedTemporaries(BackupTemporariesRecord(fs::PathFromString(m_db_file)));
        return;
    }
    if (ret != SQLITE_DONE) throw SetupError("SQLiteDatabase: Failed to execute statement to check table existence: %s\n", ret);

    // Only a new, empty file is made into a wallet: a file with tables of its own is some other
    // program's database that happens to carry this network's application id.
    if (m_must_exist || !DatabaseHasNoTables()) {
        throw SQLiteNotAWalletError(m_db_file);
    }
    BeginCreation();
}

void SQLiteDatabase::BeginCreation()
{
    // Left open for the first records: a creation cut short before they are committed leaves the
    // file as empty as it was, never a table that looks like a wallet and holds none.
    int ret = sqlite3_exec(m_db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) throw SetupError("SQLiteDatabase: Failed to create new database: %s\n", ret);
    try {
        ret = sqlite3_exec(m_db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", nullptr,
                           nullptr, nullptr);
        if (ret != SQLITE_OK) throw SetupError("SQLiteDatabase: Failed to create new database: %s\n", ret);
        ApplyPragma(m_db, "application_id",
                    tinyformat::FormatToString("%d", static_cast<int32_t>(WalletApplicationId())),
                    "Failed to set the application id");
        ApplyPragma(m_db, "user_version", tinyformat::FormatToString("%d", SQLITE_WALLET_SCHEMA_VERSION),
                    "Failed to set the wallet schema version");
    } catch (const std::runtime_error&) {
        sqlite3_exec(m_db, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
        throw;
    }
    m_creation_pending = true;
}

bool SQLiteDatabase::DatabaseHasNoTables()
{
    sqlite3_stmt* stmt{nullptr};
    int ret = sqlite3_prepare_v2(m_db, "SELECT 1 FROM sqlite_master LIMIT 1", -1, &stmt, nullptr);
    if (ret == SQLITE_OK) ret = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (ret != SQLITE_ROW && ret != SQLITE_DONE) {
        throw SetupError("SQLiteDatabase: Failed to execute statement to check table existence: %s\n", ret);
    }
    return ret == SQLITE_DONE;
}

void SQLiteDatabase::AddRef() { Assert(!"SQLiteDatabase does not count references"); }
void SQLiteDatabase::RemoveRef() { Assert(!"SQLiteDatabase does not count references"); }

void SQLiteDatabase::Close()
{
    const int ret = sqlite3_close(m_db);
    if (ret != SQLITE_OK) throw SetupError("SQLiteDatabase: Failed to close database: %s\n", ret);
    m_db = nullptr;
    // Closing rolled back a creation that no record was committed with.
    m_creation_pending = false;
    if (m_held) {
        ReleaseHeldFile(*m_held);
        m_held.reset();
    }
}

std::vector<fs::path> SQLiteDatabase::Files()
{
    // The file's path as it was opened: joining it to m_directory would double a relative path.
    const fs::path file = fs::PathFromString(m_db_file);
    fs::path journal = file;
    journal += "-journal";
    return {file, journal};
}

std::unique_ptr<DatabaseBatch> SQLiteDatabase::MakeBatch(bool /*flush_on_close*/)
{
    return std::make_unique<SQLiteBatch>(*this);
}

bool SQLiteDatabase::HasActiveTxn() { return m_db && sqlite3_get_autocommit(m_db) == 0; }

bool SQLiteDatabase::Verify(bilingual_str& error)
{
    Assert(m_db);
    error.clear();

    const std::optional<int> read_id = ReadPragmaValue(m_db, "application_id", "the application id", error);
    if (!read_id) return false;
    const uint32_t app_id = static_cast<uint32_t>(*read_id);
    const uint32_t expected = WalletApplicationId();
    if (app_id != expected) {
        error = tinyformat::FormatBilingual(TranslateLiteral("SQLiteDatabase: Unexpected application id. Expected %u, got %u"),
                                            expected, app_id);
        return false;
    }

    const std::optional<int> version = ReadPragmaValue(m_db, "user_version", "sqlite wallet schema version", error);
    if (!version) return false;
    if (*version != SQLITE_WALLET_SCHEMA_VERSION) {
        error = tinyformat::FormatBilingual(
            TranslateLiteral("SQLiteDatabase: Unknown sqlite wallet schema version %d. Only version %d is supported"),
            *version, SQLITE_WALLET_SCHEMA_VERSION);
        return false;
    }

    sqlite3_stmt* stmt{nullptr};
    int ret = sqlite3_prepare_v2(m_db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    if (ret != SQLITE_OK) {
        sqlite3_finalize(stmt);
        error = tinyformat::FormatBilingual(TranslateLiteral("SQLiteDatabase: Failed to prepare statement to verify database: %s"),
                                            std::string{sqlite3_errstr(ret)});
        return false;
    }
    while (true) {
        ret = sqlite3_step(stmt);
        if (ret == SQLITE_DONE) break;
        if (ret != SQLITE_ROW) {
            error = tinyformat::FormatBilingual(TranslateLiteral("SQLiteDatabase: Failed to execute statement to verify database: %s"),
                                                std::string{sqlite3_errstr(ret)});
            break;
        }
        const char* msg = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (!msg) {
            error = tinyformat::FormatBilingual(TranslateLiteral("SQLiteDatabase: Failed to read database verification error: %s"),
                                                std::string{sqlite3_errstr(ret)});
            break;
        }
        const std::string row{msg};
        if (row == "ok") continue;
        if (error.empty()) error = TranslateLiteral("Failed to verify database") + Untranslated("\n");
        error += Untranslated(row + "\n");
    }
    sqlite3_finalize(stmt);
    return error.empty();
}

util::Result<void> SQLiteDatabase::Backup(const std::string& dest_text) const
{
    if (!m_db) return util::Error{Untranslated(tinyformat::format("the database %s is not open", m_db_file))};
    const util::Result<fs::path> checked = NewBackupDestination(dest_text);
    if (!checked) {
        LogWarning("Backup of %s refused: %s", m_db_file, util::ErrorString(checked).original);
        return util::Error{util::ErrorString(checked)};
    }
    const fs::path& dest = *checked;
    const auto failed = [&](const std::string& what, const std::string& why) -> util::Result<void> {
        const std::string text = tinyformat::format("%s '%s': %s", what, fs::PathToString(dest), why);
        LogWarning("Backup of %s failed: %s", m_db_file, text);
        return util::Error{Untranslated(text)};
    };

    // The live journal comes and goes, so a destination naming it may not exist right now;
    // the copy must never take its place under the open connection.
    const fs::path own_file = fs::PathFromString(m_db_file);
    fs::path own_journal = own_file;
    own_journal += "-journal";
    if (SameFile(dest, own_file) || SameFile(dest, own_journal)) {
        return failed("Cannot back up to", "it is the wallet's own file");
    }

    // A fresh file under a name of its own that no other user can read; SQLite then fills the
    // empty file as a new database. Nothing already there is ever removed or written. Its name
    // is recorded first, so that a backup cut short has its file removed later.
    const fs::path record = BackupTemporariesRecord(own_file);
    RemoveRecordedTemporaries(record);
    const std::optional<BackupTemporary> made = MakeRecordedTemporary(record, dest);
    if (!made) return failed("Unable to create a file beside", SystemErrorString(errno));
    ::close(made->fd);
    const fs::path tmp = made->path;
    struct Forget {
        const fs::path& record;
        const fs::path& tmp;
        ~Forget() { ForgetRecordedTemporary(record, tmp); }
    } forget{record, tmp};

    sqlite3* dest_db{nullptr};
    if (const int opened = sqlite3_open_v2(fs::PathToString(tmp).c_str(), &dest_db,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, WalletVfsName());
        opened != SQLITE_OK) {
        sqlite3_close(dest_db);
        RemoveTemporary(tmp);
        return failed("Unable to write", sqlite3_errstr(opened));
    }
    sqlite3_backup* backup = sqlite3_backup_init(dest_db, "main", m_db, "main");
    if (!backup) {
        // SQLite leaves the reason in the destination connection.
        const std::string why = sqlite3_errmsg(dest_db);
        sqlite3_close(dest_db);
        RemoveTemporary(tmp);
        return failed("Unable to begin the copy to", why);
    }
    // All pages in one step. The connection would hand an open transaction's pages to the copy,
    // so the step waits for writers like a write does.
    m_writer_semaphore.Wait();
    const int step = m_backup_step_for_testing ? m_backup_step_for_testing(backup) : sqlite3_backup_step(backup, -1);
    m_writer_semaphore.Post();
    if (step != SQLITE_DONE) {
        sqlite3_backup_finish(backup);
        sqlite3_close(dest_db);
        RemoveTemporary(tmp);
        return failed("Unable to write", sqlite3_errstr(step));
    }
    const int finish = sqlite3_backup_finish(backup);
    const int closed = sqlite3_close(dest_db);
    if (finish != SQLITE_OK || closed != SQLITE_OK) {
        RemoveTemporary(tmp);
        return failed("Unable to write", sqlite3_errstr(finish != SQLITE_OK ? finish : closed));
    }
    if (!PublishNewFile(tmp, dest)) {
        const int error = errno;
        RemoveTemporary(tmp);
        return failed("Unable to put the backup in place at", SystemErrorString(error));
    }
    return {};
}

bool SQLiteDatabase::Rewrite(std::string_view skip)
{
    if (!m_db) return false;
    if (!skip.empty()) {
        SQLiteBatch batch{*this};
        if (!batch.TxnBegin()) return false;
        if (!batch.ErasePrefix(std::as_bytes(std::span{skip.data(), skip.size()})) || !batch.TxnCommit()) {
            (void)batch.TxnAbort(); // the failure reported is the one above
            return false;
        }
    }
    // VACUUM cannot run inside a transaction, so it waits for other writers like a write.
    m_writer_semaphore.Wait();
    const int ret = sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, nullptr);
    m_writer_semaphore.Post();
    return ret == SQLITE_OK;
}

std::unique_ptr<SQLiteDatabase> CreateSQLiteDatabase(const fs::path& path, const DatabaseOptions& options,
                                                     DatabaseStatus& status, bilingual_str& error)
{
    const fs::path file = SQLiteDataFilePath(path);
    try {
        auto db = std::make_unique<SQLiteDatabase>(file.parent_path(), file, options);
        if (options.verify && !db->Verify(error)) {
            // Closed first: the file is not looked at while this process holds it.
            db.reset();
            if (std::optional<std::string> truncated = TruncationText(file)) error = Untranslated(*truncated);
            status = DatabaseStatus::VERIFY_FAILED;
            return nullptr;
        }
        status = DatabaseStatus::OK;
        return db;
    } catch (const SQLiteNotAWalletError& e) {
        // A file cut short inside its first page reads as one without tables.
        const std::optional<std::string> truncated = TruncationText(file);
        status = truncated ? DatabaseStatus::LOAD_FAILED : DatabaseStatus::BAD_FORMAT;
        error = Untranslated(truncated ? *truncated : NotAWalletFileText(path, fs::PathFromString(e.what())));
        return nullptr;
    } catch (const std::runtime_error& e) {
        status = DatabaseStatus::LOAD_FAILED;
        error = Untranslated(e.what());
        return nullptr;
    }
}

} // namespace wallet
