// The SQLite wallet database against bare sqlite3 doing the same work with the same pragmas
// (exclusive locking, fullfsync, the page cache size, the wallet's table): writes inside a
// transaction, point reads, prefix cursors, prefix erases and backups. Files live in /dev/shm
// (tmpfs), so the figures are the code's cost, not the disk's; WalletDB/WriteKeyAutocommit/disk
// alone uses the disk.
//
// Keys look like wallet record keys: a short type prefix and 32 pseudo-random bytes, written
// in pseudo-random order; values are 100 bytes unless named otherwise.

#include <bench/bench_quick.h>
#include <bench/wallet_bench_util.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <kernel/chainparams_select.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/streams.h>

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

/** "\x03key" followed by 32 bytes derived from `i`. */
std::string RecordKey(uint64_t i, const std::string& type = "\x03key")
{
    // A character array converts to `std::string` up to its first zero byte, so a type prefix must
    // not hold one. The prefixes used here start with bytes such as 0x03 and have none.
    std::string key = type;
    // Four 8-byte words give the 32 bytes. Record `i` mixes inputs 4i to 4i+3 (record 2 takes 8 to
    // 11), so no two records share an input, and the same index gives the same key in each
    // benchmark.
    for (int w = 0; w < 4; ++w) {
        const uint64_t v = SplitMix(i * 4 + w);
        key.append(reinterpret_cast<const char*>(&v), sizeof(v));
    }
    return key;
}

// The span is a view and owns nothing. Over a temporary such as `RecordKey(i)` it lasts only until
// the end of the full expression, which is why callers nest it inside the database call and never
// keep it in a variable.
std::span<const std::byte> AsSpan(const std::string& s) { return std::as_bytes(std::span{s.data(), s.size()}); }

// Opens the database "w" under `dir`, or ends the process. The pointer is to the concrete SQLite
// type because `RawPrefixScan` needs its raw connection.
std::unique_ptr<wallet::SQLiteDatabase> OpenWallet(const fs::path& dir, bool unsafe_sync = false)
{
    ChooseChainParams(ChainType::REGTEST);
    wallet::DatabaseOptions options;
    options.unsafe_sync = unsafe_sync;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::CreateSQLiteDatabase(dir / "w", options, status, error);
    if (!db) std::abort();
    return db;
}

/** Fills `count` records of `value_size` bytes, keys RecordKey(first..) of `type`, in one transaction. */
void Fill(wallet::WalletDatabase& db, uint64_t first, uint64_t count, size_t value_size, const std::string& type = "\x03key")
{
    // Writes indexes `first` to `first + count - 1`, so 0 and 1,000 give records 0 to 999. The
    // batch is local, and its transaction is committed before the caller goes on to its own work.
    auto batch = db.MakeBatch();
    const std::string value(value_size, 'v');
    if (!batch->TxnBegin()) std::abort();
    for (uint64_t i = first; i < first + count; ++i) {
        // A failed write ends the process, so no benchmark goes on to measure a half-filled table.
        if (!batch->WriteKey(DataStream{AsSpan(RecordKey(i, type))}, DataStream{AsSpan(value)})) std::abort();
    }
    if (!batch->TxnCommit()) std::abort();
}

// Commits land every this many writes in both write benchmarks, so the journal stays bounded.
constexpr int64_t WRITES_PER_TXN{10'000};

/** Bare sqlite3 with the wallet's pragmas and table. */
class RawDb
{
public:
    // Needs a path with no database in it yet: the table is created without IF NOT EXISTS, so a
    // leftover file would make the last statement fail and abort.
    explicit RawDb(const fs::path& file)
    {
        if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            std::abort();
        }
        Exec("PRAGMA locking_mode = exclusive");
        // Exclusive locking mode takes no lock by itself; the lock comes with the first
        // transaction and is then kept. This empty transaction takes it now, outside the timed
        // work.
        Exec("BEGIN EXCLUSIVE TRANSACTION");
        Exec("COMMIT");
        Exec("PRAGMA fullfsync = true");
        // A negative cache_size is a size in KiB, while a positive one would be a number of pages.
        const std::string cache = "PRAGMA cache_size = -" + std::to_string(wallet::SQLITE_WALLET_CACHE_KIB);
        Exec(cache.c_str());
        Exec("CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
    }
    ~RawDb()
    {
        // `sqlite3_close` refuses to close while prepared statements remain, so users finalize
        // theirs before the `RawDb` goes out of scope.
        sqlite3_close(m_db);
        // Opening a bare connection started SQLite; a wallet's first open must configure it
        // before it runs, so it is stopped again.
        LOCK(wallet::g_sqlite_setup_mutex);
        // SQLite may be shut down only when no connection is open, hence the test of the count.
        // The mutex is held across both the test and the shutdown, so the two act as one step.
        if (wallet::g_sqlite_open_count == 0) sqlite3_shutdown();
    }
    // The object owns its connection, and a copy would close the same handle a second time.
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // For statements whose rows don't matter: with no callback, any result rows are dropped.
    void Exec(const char* sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    // The length of -1 means that SQLite reads up to the terminating zero. The caller owns the
    // statement and must finalize it.
    sqlite3_stmt* Prepare(const char* sql)
    {
        sqlite3_stmt* stmt{nullptr};
        if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
        return stmt;
    }
    sqlite3* m_db{nullptr};
};

void RawInsertTxn(benchmark::State& state)
{
    ShmDir dir{"wallet"};
    RawDb raw{dir.path() / "raw.dat"};
    // The statement is prepared once and reused, so parsing the SQL isn't part of the cost per
    // write.
    sqlite3_stmt* insert = raw.Prepare("INSERT or REPLACE into main values(?, ?)");
    const std::string value(100, 'v');
    uint64_t i = 0;
    raw.Exec("BEGIN TRANSACTION");
    for (auto _ : state) {
        const std::string key = RecordKey(i);
        // SQLITE_STATIC makes SQLite keep the pointer without copying. The key must therefore
        // outlive the step, and its binding is cleared before the string is destroyed at the end
        // of the iteration.
        sqlite3_bind_blob64(insert, 1, key.data(), key.size(), SQLITE_STATIC);
        sqlite3_bind_blob64(insert, 2, value.data(), value.size(), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_clear_bindings(insert);
        // A statement that has been stepped must be reset before values can be bound to it again.
        sqlite3_reset(insert);
        // With 100,000 writes this commits ten times, at 10,000, 20,000 and so on. Each commit is
        // followed by a new BEGIN, so a transaction is open whenever the loop ends.
        if (++i % WRITES_PER_TXN == 0) {
            raw.Exec("COMMIT TRANSACTION");
            raw.Exec("BEGIN TRANSACTION");
        }
    }
    // Closes the transaction that the loop leaves open. It is empty when the count is a multiple
    // of 10,000; after 25,000 writes it would hold the last 5,000, committed untimed.
    raw.Exec("COMMIT TRANSACTION");
    sqlite3_finalize(insert);
    state.SetItemsProcessed(state.iterations());
}

// Counterpart of `RawInsertTxn`, with the same keys, values and commit interval, so that the two
// figures can be set against each other.
void WriteKeyTxn(benchmark::State& state)
{
    ShmDir dir{"wallet"};
    auto db = OpenWallet(dir.path());
    auto batch = db->MakeBatch();
    const std::string value(100, 'v');
    uint64_t i = 0;
    if (!batch->TxnBegin()) std::abort();
    for (auto _ : state) {
        // Both streams are built inside the timed loop, so their cost is part of the wallet's
        // figure, while the bare version binds its strings directly.
        if (!batch->WriteKey(DataStream{AsSpan(RecordKey(i))}, DataStream{AsSpan(value)})) std::abort();
        if (++i % WRITES_PER_TXN == 0) {
            // The next transaction is begun only if the commit succeeded.
            if (!batch->TxnCommit() || !batch->TxnBegin()) std::abort();
        }
    }
    if (!batch->TxnCommit()) std::abort();
    state.SetItemsProcessed(state.iterations());
}

// No transaction is begun here, so each write is committed on its own and the cost per item
// includes a commit. `base` picks the file system that holds the database.
void WriteKeyAutocommit(benchmark::State& state, const char* base, bool unsafe_sync)
{
    ShmDir dir{"wallet", base};
    auto db = OpenWallet(dir.path(), unsafe_sync);
    auto batch = db->MakeBatch();
    const std::string value(100, 'v');
    uint64_t i = 0;
    for (auto _ : state) {
        if (!batch->WriteKey(DataStream{AsSpan(RecordKey(i++))}, DataStream{AsSpan(value)})) std::abort();
    }
    state.SetItemsProcessed(state.iterations());
}

constexpr uint64_t READ_RECORDS{100'000};

// Fills the table in its own block, then times single lookups by primary key with one reused
// statement.
void RawSelect(benchmark::State& state)
{
    ShmDir dir{"wallet"};
    RawDb raw{dir.path() / "raw.dat"};
    {
        sqlite3_stmt* insert = raw.Prepare("INSERT INTO main VALUES(?, ?)");
        const std::string value(100, 'v');
        raw.Exec("BEGIN TRANSACTION");
        for (uint64_t i = 0; i < READ_RECORDS; ++i) {
            const std::string key = RecordKey(i);
            sqlite3_bind_blob64(insert, 1, key.data(), key.size(), SQLITE_STATIC);
            sqlite3_bind_blob64(insert, 2, value.data(), value.size(), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            // The bindings needn't be cleared here: both are set anew before the next step, so the
            // pointer to the destroyed key is never read.
            sqlite3_reset(insert);
        }
        raw.Exec("COMMIT TRANSACTION");
        sqlite3_finalize(insert);
    }
    sqlite3_stmt* select = raw.Prepare("SELECT value FROM main WHERE key = ?");
    // The generator is deterministic, and `ReadKey` uses the same one with the same range, so both
    // look up the same sequence of records.
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<std::byte> out;
    for (auto _ : state) {
        const std::string key = RecordKey(rng.randrange(READ_RECORDS));
        sqlite3_bind_blob64(select, 1, key.data(), key.size(), SQLITE_STATIC);
        // `randrange` gives 0 to 99,999, all of them written above, so a lookup that finds no row
        // is an error and not a miss to be timed.
        if (sqlite3_step(select) != SQLITE_ROW) std::abort();
        const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(select, 0));
        // The column pointer is valid only until the statement is stepped, reset or finalized, so
        // the bytes are copied out first. `out` is reused and needs no new allocation once it has
        // held a value.
        out.assign(data, data + sqlite3_column_bytes(select, 0));
        benchmark::DoNotOptimize(out.data());
        sqlite3_clear_bindings(select);
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    state.SetItemsProcessed(state.iterations());
}

void ReadKey(benchmark::State& state)
{
    ShmDir dir{"wallet"};
    auto db = OpenWallet(dir.path());
    Fill(*db, 0, READ_RECORDS, 100);
    auto batch = db->MakeBatch();
    FastRandomContext rng{/*deterministic=*/true};
    DataStream value;
    for (auto _ : state) {
        if (!batch->ReadKey(DataStream{AsSpan(RecordKey(rng.randrange(READ_RECORDS)))}, value)) std::abort();
        benchmark::DoNotOptimize(value.data());
    }
    state.SetItemsProcessed(state.iterations());
}

constexpr uint64_t SCAN_RECORDS{100'000};

/** The records walked, between two other record types. */
void FillForScan(wallet::WalletDatabase& db)
{
    // Keys compare byte by byte, so "kex" records sort just before the "key" ones and "kez"
    // records just after. A scan must start inside the table and stop at the right row: of 120,000
    // rows it should see 100,000.
    Fill(db, 0, 10'000, 100, "\x03kex");
    Fill(db, 0, SCAN_RECORDS, 100);
    Fill(db, 0, 10'000, 100, "\x03kez");
}

// The same range query on the same file, stepped by bare sqlite3: what SQLite itself costs.
void RawPrefixScan(benchmark::State& state)
{
    ShmDir dir{"wallet"};
    auto db = OpenWallet(dir.path());
    FillForScan(*db);
    sqlite3_stmt* stmt{nullptr};
    // Runs on the wallet's own connection, since its exclusive lock would keep a second connection
    // out.
    if (sqlite3_prepare_v2(db->m_db, "SELECT key, value FROM main WHERE key >= ? AND key < ?", -1, &stmt, nullptr) != SQLITE_OK) {
        std::abort();
    }
    // The upper bound is the prefix with its last byte raised by one, 'y' to 'z'. Every key that
    // begins with the prefix sorts below it, and the "kez" records, which are longer than the
    // bound, sort above it and stay out.
    const std::string start{"\x03key"}, end{"\x03kez"};
    std::vector<std::byte> key, value;
    for (auto _ : state) {
        sqlite3_bind_blob64(stmt, 1, start.data(), start.size(), SQLITE_STATIC);
        sqlite3_bind_blob64(stmt, 2, end.data(), end.size(), SQLITE_STATIC);
        uint64_t seen = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* k = static_cast<const std::byte*>(sqlite3_column_blob(stmt, 0));
            key.assign(k, k + sqlite3_column_bytes(stmt, 0));
            const auto* v = static_cast<const std::byte*>(sqlite3_column_blob(stmt, 1));
            value.assign(v, v + sqlite3_column_bytes(stmt, 1));
            ++seen;
        }
        // Too few or too many rows would mean that the range was wrong, and the time would not
        // compare with that of `PrefixCursor`.
        if (seen != SCAN_RECORDS) std::abort();
        // Rewinds the query so that the next iteration can bind and walk it again from the start.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    state.SetItemsProcessed(state.iterations() * SCAN_RECORDS);
}

void PrefixCursor(benchmark::State& state)
{
    ShmDir dir{"wallet"};
    auto db = OpenWallet(dir.path());
    constexpr uint64_t N{SCAN_RECORDS};
    FillForScan(*db);
    auto batch = db->MakeBatch();
    const std::string prefix{"\x03key"};
    DataStream key, value;
    for (auto _ : state) {
        // A new cursor is made for each walk, so the figure includes setting it up as well as
        // stepping over the 100,000 records.
        auto cursor = batch->GetNewPrefixCursor(AsSpan(prefix));
        uint64_t seen = 0;
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) ++seen;
        if (seen != N) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void ErasePrefix(benchmark::State& state)
{
    ShmDir dir{"wallet"};
    auto db = OpenWallet(dir.path());
    // These 99,000 records stay throughout. With the 1,000 added before each erase, the table
    // holds 100,000 when the timed call starts.
    Fill(*db, 0, 99'000, 100);
    const std::string type{"\x04pool"};
    auto batch = db->MakeBatch();
    for (auto _ : state) {
        state.PauseTiming();
        // The previous iteration erased these records, so they are written again with the clock
        // stopped.
        Fill(*db, 0, 1'000, 100, type);
        state.ResumeTiming();
        if (!batch->ErasePrefix(AsSpan(type))) std::abort();
    }
}

void Backup(benchmark::State& state)
{
    ShmDir dir{"wallet"};
    auto db = OpenWallet(dir.path());
    // 100,000 records of 500 bytes: about 50 MB of file.
    Fill(*db, 0, 100'000, 500);
    // A backup never replaces a file, so each goes to a name of its own, removed untimed.
    const fs::path dest = dir.path() / "backup.dat";
    std::error_code ec;
    double bytes = 0;
    for (auto _ : state) {
        if (!db->Backup(fs::PathToString(dest))) std::abort();
        state.PauseTiming();
        bytes = static_cast<double>(fs::file_size(dest, ec));
        fs::remove(dest, ec);
        state.ResumeTiming();
    }
    // Decimal megabytes of the last copy. Keys of 36 bytes and values of 500 come to 53.6 MB
    // before SQLite's own overhead.
    state.counters["MB"] = bytes / 1e6;
}

} // namespace

// Inserts get dearer as the table outgrows SQLite's page cache, so both write the same count.
constexpr int64_t TXN_WRITES{100'000};
BENCHMARK(RawInsertTxn)->Name("SQLite/RawInsertTxn/100B")->Iterations(bench::Iterations(TXN_WRITES));
BENCHMARK(WriteKeyTxn)->Name("WalletDB/WriteKeyTxn/100B")->Iterations(bench::Iterations(TXN_WRITES));
// The arguments after the name are passed on as `base` and `unsafe_sync`: the shared-memory run
// relaxes syncing, and the disk run below keeps it.
BENCHMARK_CAPTURE(WriteKeyAutocommit, shm, "/dev/shm", true)->Name("WalletDB/WriteKeyAutocommit");
// Waiting for a disk uses little CPU time, so this one is measured by the wall clock.
BENCHMARK_CAPTURE(WriteKeyAutocommit, disk, "/tmp", false)
    ->Name("WalletDB/WriteKeyAutocommit/disk")
    ->Iterations(bench::Iterations(300))
    ->UseRealTime();
// Without a fixed count the library may call the function several times with growing counts, and
// each call fills its 100,000 records again before the timed loop.
BENCHMARK(RawSelect)->Name("SQLite/RawSelect");
BENCHMARK(ReadKey)->Name("WalletDB/ReadKey");
BENCHMARK(RawPrefixScan)->Name("SQLite/RawPrefixScan/100k")->Unit(benchmark::kMillisecond);
BENCHMARK(PrefixCursor)->Name("WalletDB/PrefixCursor/100k")->Unit(benchmark::kMillisecond);
// The fixed count also bounds the untimed refills, 1,000 records for each iteration.
BENCHMARK(ErasePrefix)
    ->Name("WalletDB/ErasePrefix/1k_of_100k")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(50));
BENCHMARK(Backup)
    ->Name("WalletDB/Backup/50MB")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5))
    ->UseRealTime();
