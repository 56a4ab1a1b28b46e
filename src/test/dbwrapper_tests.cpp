#include <dbwrapper.h>
#include <dbwrapper_faults.h>

#include <test/util/child_log.h>
#include <test/util/fresh_process.h>
#include <test/util/leveldb_env.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/logging.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <util/tinyformat.h>
#include <util/uint256.h>

#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/status.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

DBParams DiskParams(const fs::path& path, bool obfuscate = true)
{
    return DBParams{.path = path, .cache_size = 1 << 20, .obfuscate_values = obfuscate};
}

DBParams MemoryParams()
{
    return DBParams{.path = "memory", .cache_size = 1 << 20, .in_memory = true, .obfuscate_values = true};
}

// Opens `path` with LevelDB alone, bypassing the wrapper and its obfuscation.
std::unique_ptr<leveldb::DB> OpenRaw(const fs::path& path)
{
    leveldb::Options options;
    leveldb::DB* db = nullptr;
    EXPECT_TRUE(leveldb::DB::Open(options, fs::PathToString(path), &db).ok());
    return std::unique_ptr<leveldb::DB>{db};
}

std::string RawGet(leveldb::DB& db, const std::string& key)
{
    std::string value;
    EXPECT_TRUE(db.Get({}, key, &value).ok()) << HexStr(std::as_bytes(std::span{key}));
    return value;
}

void RawPut(const fs::path& path, const std::string& key, const std::string& value)
{
    std::unique_ptr<leveldb::DB> db = OpenRaw(path);
    ASSERT_TRUE(db->Put({}, key, value).ok());
}

// The serialized form of a one-byte key, as the wrapper stores it.
std::string ByteKey(uint8_t k) { return std::string(1, static_cast<char>(k)); }

uint256 SomeHash(uint8_t fill)
{
    uint256 h;
    for (size_t i = 0; i < h.size(); ++i) h.data()[i] = static_cast<unsigned char>(fill + i);
    return h;
}

TEST(DBWrapper, StoredValuesAreObfuscatedAndXorBackToPlain)
{
    test::TempDir dir;
    const fs::path path = dir / "db";
    const uint256 plain = SomeHash(1);
    Obfuscation key;
    {
        CDBWrapper db{DiskParams(path)};
        key = db.GetObfuscationKey();
        ASSERT_TRUE(static_cast<bool>(key));
        db.Write(uint8_t{'k'}, plain);
    }
    {
        std::unique_ptr<leveldb::DB> raw = OpenRaw(path);
        const std::string stored = RawGet(*raw, ByteKey('k'));
        ASSERT_EQ(stored.size(), 32u);
        std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(stored.data()),
                                     reinterpret_cast<const std::byte*>(stored.data()) + stored.size());
        EXPECT_NE(0, std::memcmp(bytes.data(), plain.data(), 32));
        key(bytes);
        EXPECT_EQ(0, std::memcmp(bytes.data(), plain.data(), 32));

        // The key record: CompactSize 8 and the key, in the clear, under "\0obfuscate_key".
        const std::string record = RawGet(*raw, OBFUSCATE_KEY_RECORD);
        ASSERT_EQ(record.size(), 9u);
        EXPECT_EQ(record[0], 8);
        EXPECT_EQ(HexStr(std::as_bytes(std::span{record}.subspan(1))), key.HexKey());
    }
    // Reopened without asking for obfuscation, the stored key still applies.
    CDBWrapper db{DiskParams(path, /*obfuscate=*/false)};
    EXPECT_EQ(db.GetObfuscationKey().HexKey(), key.HexKey());
    uint256 read;
    ASSERT_TRUE(db.Read(uint8_t{'k'}, read));
    EXPECT_EQ(read, plain);
}

std::span<const std::byte> KeyRecordBytes()
{
    return std::as_bytes(std::span{OBFUSCATE_KEY_RECORD});
}

TEST(DBWrapper, ObfuscationKeyIsOnlyGivenToEmptyDatabases)
{
    test::TempDir dir;
    const fs::path path = dir / "db";
    {
        CDBWrapper db{DiskParams(path, /*obfuscate=*/false)};
        EXPECT_FALSE(static_cast<bool>(db.GetObfuscationKey()));
        db.Write(uint8_t{'k'}, uint32_t{7});
    }
    // Records without a key: a key now would make them unreadable, so none is written.
    CDBWrapper db{DiskParams(path, /*obfuscate=*/true)};
    EXPECT_EQ(db.GetObfuscationKey().HexKey(), "0000000000000000");
    EXPECT_FALSE(db.ReadImpl(KeyRecordBytes()).has_value());
    uint32_t v = 0;
    ASSERT_TRUE(db.Read(uint8_t{'k'}, v));
    EXPECT_EQ(v, 7u);
}

TEST(DBWrapper, InMemoryDatabaseTouchesNoDisk)
{
    test::TempDir dir;
    DBParams params = MemoryParams();
    params.path = dir / "never";
    CDBWrapper db{params};
    EXPECT_TRUE(static_cast<bool>(db.GetObfuscationKey()));
    db.Write(uint8_t{'k'}, SomeHash(3), /*fSync=*/true);
    uint256 read;
    EXPECT_TRUE(db.Read(uint8_t{'k'}, read));
    EXPECT_EQ(read, SomeHash(3));
    EXPECT_FALSE(fs::exists(params.path));
    EXPECT_FALSE(db.DiskPath().has_value());
}

TEST(DBWrapper, WipeStartsOver)
{
    test::TempDir dir;
    DBParams params = DiskParams(dir / "db");
    params.wipe = true; // nothing there yet: still opens
    {
        CDBWrapper db{params};
        db.Write(uint8_t{'k'}, uint32_t{1});
        EXPECT_TRUE(db.Exists(uint8_t{'k'}));
    }
    CDBWrapper db{params};
    EXPECT_FALSE(db.Exists(uint8_t{'k'}));
    EXPECT_FALSE(db.IsEmptyDatabase()); // only the new key record
}

// Damage must never read as absence: a coin that reads as missing looks spent, a best block that
// reads as missing restarts the chain state, a key record that reads as missing silently turns
// obfuscation off.
TEST(DBWrapper, UndecodableValuesThrowInsteadOfReadingAsAbsent)
{
    test::TempDir dir;
    const fs::path path = dir / "db";
    {
        CDBWrapper db{DiskParams(path, /*obfuscate=*/false)};
        db.Write(uint8_t{'a'}, uint32_t{1});
    }
    RawPut(path, ByteKey('h'), "\x01\x02\x03"); // three bytes where 32 are read
    CDBWrapper db{DiskParams(path, /*obfuscate=*/false)};
    uint256 hash;
    EXPECT_THROW((void)db.Read(uint8_t{'h'}, hash), dbwrapper_error);
    EXPECT_FALSE(db.Read(uint8_t{'x'}, hash)); // absent stays a plain false
    // The iterator's decoders stay lenient: walks meet other record kinds by design.
    std::unique_ptr<CDBIterator> it = db.NewIterator();
    it->SeekToKey(uint8_t{'h'});
    ASSERT_TRUE(it->IsValid());
    EXPECT_FALSE(it->ReadValue(hash));
}

TEST(DBWrapper, DamagedKeyRecordRefusesToOpen)
{
    for (const std::string& record : {std::string{"\x07" "1234567", 8}, std::string{"\x09" "123456789", 10}, std::string{}}) {
        test::TempDir dir;
        const fs::path path = dir / "db";
        {
            CDBWrapper db{DiskParams(path)};
            db.Write(uint8_t{'k'}, uint32_t{1});
        }
        RawPut(path, OBFUSCATE_KEY_RECORD, record);
        EXPECT_THROW(CDBWrapper{DiskParams(path)}, dbwrapper_error) << HexStr(std::as_bytes(std::span{record}));
    }
}

TEST(DBWrapper, OpenFailuresOfAccessAreToldApartFromDamage)
{
    const auto io = [](const std::string& context, int error) {
        return leveldb::Status::IOError(context, std::strerror(error)).ToString();
    };
    struct Case {
        std::string status;
        bool access;
    };
    const Case cases[] = {
        {io("/d/chainstate/LOCK", EROFS), true},
        {io("/d/chainstate/LOCK", EACCES), true},
        {io("/d/chainstate/000012.log", EPERM), true},
        {io("lock /d/chainstate/LOCK", EAGAIN), true},
        {leveldb::Status::IOError("lock /d/chainstate/LOCK", "already held by process").ToString(), true},
        {io("/d/chainstate/000012.ldb", EIO), false},
        {io("/d/chainstate/MANIFEST-000002", ENOSPC), false},
        {leveldb::Status::Corruption("/d/chainstate/MANIFEST-000002", std::strerror(EACCES)).ToString(), false},
        {leveldb::Status::NotFound("/d/chainstate/CURRENT", std::strerror(ENOENT)).ToString(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(AccessFailureCause(c.status).has_value(), c.access) << c.status;

    // A real refusal: the lock another instance holds names the folder and is told apart.
    test::TempDir dir;
    const fs::path path = dir / "db";
    CDBWrapper holder{DiskParams(path)};
    try {
        CDBWrapper second{DiskParams(path)};
        ADD_FAILURE() << "a second instance opened the database";
    } catch (const dbwrapper_access_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr(fs::PathToString(path)));
    }
    // Damage stays an ordinary failure.
    const fs::path damaged = dir / "damaged";
    {
        CDBWrapper db{DiskParams(damaged)};
    }
    std::ofstream{damaged / "CURRENT", std::ios::trunc} << "MANIFEST-999999\n";
    try {
        CDBWrapper db{DiskParams(damaged)};
        ADD_FAILURE() << "a damaged database opened";
    } catch (const dbwrapper_access_error& e) {
        ADD_FAILURE() << "damage taken for access: " << e.what();
    } catch (const dbwrapper_error&) {}
}

// What a failure says about the files: LevelDB's corruption, a read past the end of a table
// (its mapped reader's EINVAL: the file is shorter than the MANIFEST says) and a folder that lost
// its CURRENT file are damage; the system's reasons a file cannot be written are told in words.
TEST(DBWrapper, DamageIsToldApartFromFilesThatCannotBeWritten)
{
    const auto io = [](const std::string& context, int error) {
        return leveldb::Status::IOError(context, std::strerror(error)).ToString();
    };
    struct Case {
        std::string status;
        bool damage;
        const char* cause;
    };
    const Case cases[] = {
        {leveldb::Status::Corruption("/d/txindex/000005.ldb", "block checksum mismatch").ToString(), true, ""},
        {io("/d/txindex/000005.ldb", EINVAL), true, ""},
        {io("/d/txindex/000005.sst", EINVAL), true, ""},
        {leveldb::Status::InvalidArgument("/d/txindex", "does not exist (create_if_missing is false)").ToString(), true,
         ""},
        {io("/d/txindex/000008.log", EINVAL), false, ""},
        {io("/d/txindex/000005.ldb", EIO), false, "the disk reports an input/output error"},
        {io("/d/txindex/000008.log", EROFS), false, "the file system is read-only"},
        {io("/d/txindex/000008.log", EACCES), false, "permission denied"},
        {io("/d/txindex/000009.ldb", ENOSPC), false, "the disk is full"},
        {io("/d/txindex/000009.ldb", EDQUOT), false, "the disk is full"},
        {leveldb::Status::IOError("/d/txindex/000008.log", "injected sync failure").ToString(), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(ShowsDamage(c.status), c.damage);
        EXPECT_EQ(ShowsDamage("Fatal LevelDB error: " + c.status), c.damage);
        const std::string cause = WriteFailureCause("Fatal LevelDB error: " + c.status);
        EXPECT_EQ(cause, *c.cause ? std::string{c.cause} + " (" + c.status + ")" : c.status);
    }
}

// A folder that holds a database is never opened as a new one: without its CURRENT file the open
// fails for damage and leaves the tables where they are; a folder a creation left before CURRENT
// (its lock and info log) is new. A table cut short is damage for the read that meets it.
TEST(DBWrapper, AFolderThatLostItsCurrentFileOrATableCutShortIsDamage)
{
    test::TempDir dir;
    const fs::path path = dir / "db";
    const auto write_and_close = [&] {
        CDBWrapper db{DiskParams(path, /*obfuscate=*/false)};
        CDBBatch batch{db};
        for (uint32_t i = 0; i < 2000; ++i) batch.Write(i, SomeHash(static_cast<uint8_t>(i)));
        db.WriteBatch(batch, /*fSync=*/true);
    };
    write_and_close();
    // The next open writes the log out as a table.
    {
        CDBWrapper db{DiskParams(path, /*obfuscate=*/false)};
    }
    std::vector<fs::path> tables;
    for (const auto& entry : fs::directory_iterator{path}) {
        if (entry.path().extension() == ".ldb") tables.push_back(entry.path());
    }
    ASSERT_FALSE(tables.empty());

    const fs::path copy = dir / "copy";
    fs::copy(path, copy);
    fs::resize_file(tables.front(), fs::file_size(tables.front()) / 2);
    // Met here by the open's read of the key record.
    EXPECT_THROW(
        {
            CDBWrapper db{DiskParams(path, /*obfuscate=*/false)};
            uint256 value;
            (void)db.Read(uint32_t{1000}, value);
        },
        dbwrapper_damage_error);

    ASSERT_TRUE(fs::remove(copy / "CURRENT"));
    try {
        CDBWrapper db{DiskParams(copy, /*obfuscate=*/false)};
        ADD_FAILURE() << "a folder without its CURRENT file opened";
    } catch (const dbwrapper_damage_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr(fs::PathToString(copy)));
    }
    EXPECT_TRUE(fs::exists(copy / tables.front().filename()));

    const fs::path started = dir / "started";
    fs::create_directories(started);
    std::ofstream{started / "LOCK"};
    std::ofstream{started / "LOG"} << "a creation stopped before CURRENT\n";
    CDBWrapper db{DiskParams(started, /*obfuscate=*/false)};
    EXPECT_TRUE(db.IsEmptyDatabase());
}

/** Writes 2,000 records into a level-0 table of the database at `path` (the one the next open
 *  makes of the log, which every compaction reads) and damages a data block of them, away from
 *  the key record. */
void WriteDamagedTable(const fs::path& path)
{
    {
        CDBWrapper db{DiskParams(path)};
        for (uint32_t i = 0; i < 2000; ++i)
            db.Write(std::make_pair(uint8_t{'c'}, i), SomeHash(static_cast<uint8_t>(i)));
    }
    {
        CDBWrapper db{DiskParams(path)};
    }
    fs::path table;
    for (const auto& entry : fs::directory_iterator(path)) {
        if (entry.path().extension() == ".ldb") table = entry.path();
    }
    ASSERT_FALSE(table.empty());
    {
        FILE* f = std::fopen(table.c_str(), "rb+");
        ASSERT_NE(f, nullptr);
        // Halfway into the table: a data block of the 'c' records, away from the key record.
        std::fseek(f, static_cast<long>(fs::file_size(table) / 2), SEEK_SET);
        const char junk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        std::fwrite(junk, 1, sizeof(junk), f);
        std::fclose(f);
    }
}

TEST(DBWrapper, CorruptTableBlockIsAFatalLevelDBError)
{
    test::TempDir dir;
    const fs::path path = dir / "db";
    ASSERT_NO_FATAL_FAILURE(WriteDamagedTable(path));
    CDBWrapper db{DiskParams(path)};
    std::string what;
    for (uint32_t i = 0; i < 2000 && what.empty(); ++i) {
        uint256 v;
        try {
            // Only the error of a corrupt record is looked at.
            (void)db.Read(std::make_pair(uint8_t{'c'}, i), v);
        } catch (const dbwrapper_error& e) {
            what = e.what();
        }
    }
    EXPECT_EQ(what.rfind("Fatal LevelDB error: Corruption", 0), 0u) << what;

    // A walk across the damaged block stops with the error, not as if the data ended there.
    EXPECT_THROW(
        {
            std::unique_ptr<CDBIterator> it = db.NewIterator();
            for (it->SeekToFirst(); it->IsValid(); it->Advance()) {}
        },
        dbwrapper_error);
}

// A compaction that meets damage stops LevelDB's writes with its corruption status. The
// compaction says so itself, and every write the database refuses after it is damage, so that an
// owner that can rebuild the contents does so instead of treating the refusals as a failing disk.
TEST(DBWrapper, DamageACompactionMetStaysDamageInEveryRefusedWrite)
{
    test::TempDir dir;
    const fs::path path = dir / "db";
    ASSERT_NO_FATAL_FAILURE(WriteDamagedTable(path));
    CDBWrapper db{DiskParams(path)};
    EXPECT_THROW(db.CompactAll(), dbwrapper_damage_error);
    for (const char* write : {"a write after the failed compaction", "the refused write after it"}) {
        SCOPED_TRACE(write);
        try {
            db.Write(uint8_t{'d'}, SomeHash(4));
            ADD_FAILURE() << "the write succeeded";
        } catch (const dbwrapper_damage_error& e) {
            EXPECT_EQ(std::string{e.what()}.rfind("Fatal LevelDB error: Corruption", 0), 0u) << e.what();
        } catch (const dbwrapper_error& e) {
            ADD_FAILURE() << "not told as damage: " << e.what();
        }
    }
}

// Damage that no read of the open meets is found at the open all the same: a table cut short
// (its file no longer the size the MANIFEST records), and damage an asked-for compaction meets,
// which is then never logged as finished.
TEST(DBWrapper, TheOpenFindsDamageItsReadsWouldMiss)
{
    struct Case {
        const char* name;
        bool compact;
    };
    for (const Case& c : {Case{"a table cut short", false}, Case{"a damaged block met by -forcecompactdb", true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path path = dir / "db";
        fs::path table;
        if (c.compact) {
            ASSERT_NO_FATAL_FAILURE(WriteDamagedTable(path));
        } else {
            // The key record in a table of its own, which the open reads; the records in the next.
            {
                CDBWrapper db{DiskParams(path)};
            }
            {
                CDBWrapper db{DiskParams(path)};
                for (uint32_t i = 0; i < 2000; ++i) db.Write(std::make_pair(uint8_t{'c'}, i), SomeHash(7));
            }
            {
                CDBWrapper db{DiskParams(path)};
            }
            for (const auto& entry : fs::directory_iterator{path}) {
                if (entry.path().extension() == ".ldb" && (table.empty() || entry.path() > table)) table = entry.path();
            }
            ASSERT_FALSE(table.empty());
            fs::resize_file(table, fs::file_size(table) / 2);
        }
        test::LogCapture log;
        DBParams params = DiskParams(path);
        params.options.compact_on_open = c.compact;
        try {
            CDBWrapper db{params};
            ADD_FAILURE() << "the damaged database opened";
        } catch (const dbwrapper_damage_error& e) {
            if (!c.compact) {
                EXPECT_THAT(e.what(), testing::HasSubstr(fs::PathToString(table)));
            }
        }
        const std::string text = log.Text();
        EXPECT_EQ(text.find("Starting database compaction") != std::string::npos, c.compact) << text;
        EXPECT_EQ(text.find("Finished database compaction"), std::string::npos) << text;
    }
}

// A write that fails part-way may leave the log ending in a record cut short. Nothing may be
// appended behind it: the next open would find the log damaged in its middle and refuse the
// database ("Corruption: checksum mismatch"), though the disk works again.
TEST(DBWrapper, AFailedWriteIsTheLastUntilReopenedAndTheDatabaseOpensWithWhatWasWritten)
{
    using Call = test::FaultEnv::Call;
    struct Case {
        const char* what;
        Call call;
        //! Which call from the failing write on fails (each log record is a header, then a payload).
        int64_t n;
        //! A failed sync comes after the whole record was appended: it may be there after a reopen.
        bool may_be_written;
    };
    const Case cases[]{
        {"the header of the record", Call::WRITE, 1, false},
        {"the payload behind its header", Call::WRITE, 2, false},
        {"the header of its second fragment", Call::WRITE, 3, false},
        {"the payload of its second fragment", Call::WRITE, 4, false},
        {"the sync", Call::SYNC, 1, true},
    };
    const uint8_t written{'a'}, failed{'b'}, later{'c'};
    // Longer than a log block (32 KiB), so that the record is written in two fragments.
    const std::vector<uint8_t> long_value(40'000, 0x5a);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path path = dir / "db";
        test::FaultEnv env;
        {
            DBParams params = DiskParams(path);
            params.env = &env;
            CDBWrapper db{params};
            db.Write(written, SomeHash(1));
            env.FailNth(c.call, c.n, /*lasting=*/false);
            EXPECT_THROW(db.Write(failed, long_value, /*fSync=*/true), dbwrapper_error);
            ASSERT_TRUE(env.Failed());
            env.Heal();
            EXPECT_THROW(db.Write(later, SomeHash(3)), dbwrapper_error);
            uint256 value;
            EXPECT_TRUE(db.Read(written, value));
            EXPECT_EQ(value, SomeHash(1));
        }
        try {
            CDBWrapper db{DiskParams(path)};
            uint256 value;
            EXPECT_TRUE(db.Read(written, value));
            EXPECT_EQ(value, SomeHash(1));
            std::vector<uint8_t> long_read;
            if (!c.may_be_written) {
                EXPECT_FALSE(db.Read(failed, long_read));
            }
            EXPECT_FALSE(db.Exists(later));
            db.Write(later, SomeHash(3));
            EXPECT_TRUE(db.Exists(later));
        } catch (const dbwrapper_error& e) {
            ADD_FAILURE() << "reopening refused: " << e.what();
        }
    }
}

// Writers on several threads, one of whose writes fails in the middle of its record: none gets
// a write in behind the failed one, and every write that answered success is there after a
// reopen.
TEST(DBWrapper, WritersOnManyThreadsStopAtTheFailedWrite)
{
    constexpr int THREADS{4}, WRITES{150};
    test::TempDir dir;
    const fs::path path = dir / "db";
    test::FaultEnv env;
    std::vector<std::vector<int>> stored(THREADS);
    {
        DBParams params = DiskParams(path);
        params.env = &env;
        CDBWrapper db{params};
        // The payload of a record some way into the run: the writers are then all at work.
        env.FailNth(test::FaultEnv::Call::WRITE, 2 * THREADS * 20, /*lasting=*/false);
        std::vector<std::thread> writers;
        for (int t = 0; t < THREADS; ++t) {
            writers.emplace_back([&db, &stored, t] {
                for (int i = 0; i < WRITES; ++i) {
                    try {
                        db.Write(std::pair{t, i}, SomeHash(uint8_t(i)), /*fSync=*/i % 8 == 0);
                        stored[t].push_back(i);
                    } catch (const dbwrapper_error&) {}
                }
            });
        }
        for (std::thread& writer : writers) writer.join();
        ASSERT_TRUE(env.Failed());
        size_t answered{0};
        for (const auto& mine : stored) answered += mine.size();
        EXPECT_LT(answered, size_t{THREADS * WRITES}) << "writes went on after the failed one";
    }
    CDBWrapper db{DiskParams(path)};
    for (int t = 0; t < THREADS; ++t) {
        for (const int i : stored[t]) {
            uint256 value;
            ASSERT_TRUE(db.Read(std::pair{t, i}, value)) << "thread " << t << ", write " << i << " was lost";
            EXPECT_EQ(value, SomeHash(uint8_t(i)));
        }
    }
}

// LevelDB 1.23 crashes when a write fails while a whole-range compaction runs: the failure ends
// the caller's wait and frees its compaction while the background thread still works on it. The
// failing write may be a synced one or the background thread's write of a full memory table.
// No write runs beside CompactAll: each waits until it ends, then meets the failure and reports
// it.
TEST(DBWrapper, AWriteDuringAFullCompactionWaitsForItAndReportsTheFailure)
{
    using Call = test::FaultEnv::Call;
    struct Case {
        const char* what;
        Call call;
        int64_t n;
        //! Whether the fault is armed before the writes are issued, or once they had time to run.
        bool armed_first;
        std::function<void(CDBWrapper&)> write;
    };
    // Larger than the write buffer of DiskParams (a quarter of 1 MiB): the next write moves the
    // memory table to be written out as a level-0 table.
    const std::vector<uint8_t> large(300'000, 0x5a);
    const Case cases[]{
        // The second sync from now: the wrapper syncs the log before LevelDB's write syncs it.
        {"a synced write whose sync fails", Call::SYNC, 2, true,
         [](CDBWrapper& db) { db.Write(uint8_t{'s'}, SomeHash(1), /*fSync=*/true); }},
        // The first opening from now is the held compaction's table, the second the level-0 one.
        {"an unsynced write larger than the write buffer, then a failed level-0 table write", Call::OPEN, 2, false,
         [&large](CDBWrapper& db) {
             db.Write(uint8_t{'u'}, large);
             db.Write(uint8_t{'v'}, SomeHash(2));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path path = dir / "db";
        {
            CDBWrapper db{DiskParams(path)};
            for (uint32_t i = 0; i < 2000; ++i) db.Write(i, SomeHash(uint8_t(i)));
        }
        test::FaultEnv env;
        DBParams params = DiskParams(path);
        params.env = &env;
        std::string reported;
        params.on_write_failure = [&reported](const std::string& error) { reported = error; };
        // The open writes the log out as a level-0 table, which the compaction moves down.
        CDBWrapper db{params};
        env.hold_table_writes = true;
        // The compaction throws when the failure was its own; the write below is refused for it.
        std::thread compaction{[&db] {
            try {
                db.CompactAll();
            } catch (const dbwrapper_error&) {}
        }};
        while (env.held == 0) std::this_thread::sleep_for(std::chrono::milliseconds{1});
        if (c.armed_first) env.FailNth(c.call, c.n, /*lasting=*/true);
        std::atomic<bool> returned{false};
        std::string thrown;
        std::thread writer{[&] {
            try {
                c.write(db);
            } catch (const dbwrapper_error& e) {
                thrown = e.what();
            }
            returned = true;
        }};
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        if (!c.armed_first) env.FailNth(c.call, c.n, /*lasting=*/true);
        EXPECT_FALSE(returned) << "a write ran beside the compaction";
        env.hold_table_writes = false;
        compaction.join();
        writer.join();
        EXPECT_THAT(thrown, testing::HasSubstr("Fatal LevelDB error: IO error"));
        EXPECT_EQ(reported, thrown);
        EXPECT_TRUE(db.WriteFailed());
        env.Heal();
    }
}

/** The newest write-ahead log of the database at `path`: the one written since its last open. */
fs::path NewestLog(const fs::path& path)
{
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(path)) {
        const fs::path& file = entry.path();
        if (file.extension() != ".log") continue;
        if (newest.empty() || std::stoull(file.stem().string()) > std::stoull(newest.stem().string())) newest = file;
    }
    EXPECT_FALSE(newest.empty());
    return newest;
}

/** Writes `bytes` over the file from `offset` on. */
void Overwrite(const fs::path& file, uint64_t offset, const std::string& bytes)
{
    std::fstream stream{file, std::ios::binary | std::ios::in | std::ios::out};
    stream.seekp(static_cast<std::streamoff>(offset));
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(stream.good()) << file;
}

constexpr uint64_t FILE_PAGE{4096};

// A power cut inside a large synchronous write may leave its log record full-length with zeros
// from a page of the file on: the file system grew the file before the data reached the disk.
// The write's sync never returned, so the open drops that record and every one after it and
// keeps those before it; damage of any other shape is still refused.
TEST(DBWrapper, APowerCutsTornLogRecordIsDroppedAtTheOpenAndOtherDamageRefused)
{
    enum class Damage { ZEROS_FROM_A_PAGE, FLIPPED_BYTE };
    struct Case {
        const char* what;
        Damage damage;
        //! Whole records written after the damaged one.
        bool whole_after;
        //! The MANIFEST ends in a record header cut short, as a crash while LevelDB appended to
        //! it leaves it; LevelDB reads the edits before it.
        bool manifest_cut_short{false};
    };
    const Case cases[]{
        {"zeros from a page in the last record to the end of the file", Damage::ZEROS_FROM_A_PAGE, false},
        {"zeros from a page in a record to its end, whole records after it", Damage::ZEROS_FROM_A_PAGE, true},
        {"zeros from a page in the last record, the MANIFEST cut short", Damage::ZEROS_FROM_A_PAGE, false, true},
        {"one flipped byte in the last record", Damage::FLIPPED_BYTE, false},
        {"one flipped byte in a record with whole records after it", Damage::FLIPPED_BYTE, true},
    };
    constexpr uint32_t EARLIER{20}, LARGE{50}, LATER{5};
    const std::vector<uint8_t> large_value(1000, 0x5a);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path path = dir / "db";
        uint64_t start{0}, end{0};
        {
            CDBWrapper db{DiskParams(path)};
            for (uint32_t i = 0; i < EARLIER; ++i) db.Write(std::pair{uint8_t{'e'}, i}, SomeHash(uint8_t(i)), true);
            start = fs::file_size(NewestLog(path));
            // About 50 KB in one synchronous batch: a record across two log blocks.
            CDBBatch batch{db};
            for (uint32_t i = 0; i < LARGE; ++i) batch.Write(std::pair{uint8_t{'t'}, i}, large_value);
            db.WriteBatch(batch, /*fSync=*/true);
            end = fs::file_size(NewestLog(path));
            if (c.whole_after) {
                for (uint32_t i = 0; i < LATER; ++i) db.Write(std::pair{uint8_t{'l'}, i}, SomeHash(uint8_t(i)), true);
            }
        }
        const fs::path log = NewestLog(path);
        if (c.manifest_cut_short) {
            std::string current = test::ReadTextFile(path / "CURRENT");
            ASSERT_TRUE(current.ends_with('\n'));
            current.pop_back();
            std::ofstream{path / current, std::ios::binary | std::ios::app} << "\x01\x02\x03";
        }
        const uint64_t page = (start / FILE_PAGE + 1) * FILE_PAGE;
        ASSERT_LT(page, end);
        if (c.damage == Damage::ZEROS_FROM_A_PAGE) {
            const uint64_t zeros_to = c.whole_after ? end : fs::file_size(log);
            ASSERT_NO_FATAL_FAILURE(Overwrite(log, page, std::string(zeros_to - page, '\0')));
        } else {
            // Inside the payload of the record's first fragment, which fills the first log block.
            std::ifstream in{log, std::ios::binary};
            in.seekg(static_cast<std::streamoff>(start + 2000));
            const char byte = static_cast<char>(in.get() ^ 0x01);
            ASSERT_NO_FATAL_FAILURE(Overwrite(log, start + 2000, std::string(1, byte)));
        }
        if (c.damage == Damage::FLIPPED_BYTE) {
            try {
                CDBWrapper db{DiskParams(path)};
                ADD_FAILURE() << "a log damaged in another shape opened";
            } catch (const dbwrapper_error& e) {
                EXPECT_THAT(e.what(), testing::HasSubstr("Corruption: checksum mismatch"));
            }
            continue;
        }
        try {
            CDBWrapper db{DiskParams(path)};
            uint256 hash;
            for (uint32_t i = 0; i < EARLIER; ++i) {
                EXPECT_TRUE(db.Read(std::pair{uint8_t{'e'}, i}, hash)) << "earlier write " << i << " lost";
            }
            EXPECT_FALSE(db.Exists(std::pair{uint8_t{'t'}, uint32_t{0}})) << "the torn batch kept";
            for (uint32_t i = 0; i < LATER; ++i) EXPECT_FALSE(db.Exists(std::pair{uint8_t{'l'}, i})) << i;
            db.Write(uint8_t{'n'}, SomeHash(9), /*fSync=*/true);
        } catch (const dbwrapper_error& e) {
            ADD_FAILURE() << "refused: " << e.what();
        }
        // What the first open dropped stays dropped, and what it wrote after stays.
        CDBWrapper db{DiskParams(path)};
        EXPECT_TRUE(db.Exists(uint8_t{'n'}));
        EXPECT_FALSE(db.Exists(std::pair{uint8_t{'t'}, uint32_t{0}}));
    }
}

// LevelDB replays only the logs from the one its MANIFEST names on and removes any older one: an
// older log's tail, torn or not, is no cut point of the replay.
TEST(DBWrapper, AStaleOlderLogsTornTailLeavesTheLiveLogWhole)
{
    test::TempDir dir;
    const fs::path path = dir / "db";
    constexpr uint32_t WRITES{200};
    {
        CDBWrapper db{DiskParams(path)};
        for (uint32_t i = 0; i < WRITES; ++i) db.Write(i, SomeHash(uint8_t(i)), /*fSync=*/true);
    }
    const fs::path live = NewestLog(path);
    const uint64_t number = std::stoull(live.stem().string());
    ASSERT_GT(number, 0u);
    const fs::path stale = path / tinyformat::format("%06u.log", number - 1);
    ASSERT_FALSE(fs::exists(stale));
    fs::copy_file(live, stale);
    const uint64_t size = fs::file_size(stale);
    ASSERT_GT(size, FILE_PAGE);
    ASSERT_NO_FATAL_FAILURE(Overwrite(stale, FILE_PAGE, std::string(size - FILE_PAGE, '\0')));

    CDBWrapper db{DiskParams(path)};
    for (uint32_t i = 0; i < WRITES; ++i) {
        uint256 hash;
        ASSERT_TRUE(db.Read(i, hash)) << "synced write " << i << " of the live log lost";
        EXPECT_EQ(hash, SomeHash(uint8_t(i)));
    }
}

TEST(DBWrapper, BatchSizeEstimate)
{
    CDBWrapper db{MemoryParams()};
    CDBBatch batch{db};
    EXPECT_EQ(batch.EstimatedSize(), 12u);
    const std::array<uint8_t, 33> key{};
    batch.Write(key, std::array<uint8_t, 50>{});
    EXPECT_EQ(batch.EstimatedSize(), 12u + 86);
    batch.Write(key, std::array<uint8_t, 200>{});
    EXPECT_EQ(batch.EstimatedSize(), 12u + 86 + 237);
    batch.Erase(key);
    EXPECT_EQ(batch.EstimatedSize(), 12u + 86 + 237 + 35);
    batch.Clear();
    EXPECT_EQ(batch.EstimatedSize(), 12u);
}

TEST(DBWrapper, BatchIsAtomicAndIteratorWalksInKeyOrder)
{
    CDBWrapper db{MemoryParams()};
    db.Write(std::make_pair(uint8_t{'a'}, uint32_t{9}), uint32_t{0});
    CDBBatch batch{db};
    // Big-endian-free pairs sort by their serialized bytes: 'b' records come together.
    for (uint8_t i : {3, 1, 2}) batch.Write(std::make_pair(uint8_t{'b'}, i), uint32_t{i * 100u});
    batch.Erase(std::make_pair(uint8_t{'a'}, uint32_t{9}));
    db.WriteBatch(batch);
    EXPECT_FALSE(db.Exists(std::make_pair(uint8_t{'a'}, uint32_t{9})));

    std::unique_ptr<CDBIterator> it = db.NewIterator();
    it->SeekToKey(uint8_t{'b'});
    std::vector<uint8_t> order;
    for (; it->IsValid(); it->Advance()) {
        std::pair<uint8_t, uint8_t> key;
        if (!it->ReadKey(key) || key.first != 'b') break;
        uint32_t value;
        ASSERT_TRUE(it->ReadValue(value));
        EXPECT_EQ(value, key.second * 100u);
        order.push_back(key.second);
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(DBWrapper, ValuesOfAnyLengthRoundTrip)
{
    CDBWrapper db{MemoryParams()};
    for (size_t len : {0, 1, 3, 7, 8, 9, 63, 64, 65, 1000}) {
        std::vector<uint8_t> value(len);
        for (size_t i = 0; i < len; ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
        db.Write(std::make_pair(uint8_t{'v'}, uint32_t(len)), value);
        std::vector<uint8_t> read;
        ASSERT_TRUE(db.Read(std::make_pair(uint8_t{'v'}, uint32_t(len)), read));
        EXPECT_EQ(read, value) << len;
    }
}

TEST(DBWrapper, DestroyRemovesTheDatabase)
{
    test::TempDir dir;
    const fs::path path = dir / "db";
    {
        CDBWrapper db{DiskParams(path)};
        db.Write(uint8_t{'k'}, uint32_t{1});
    }
    EXPECT_TRUE(DestroyLevelDB(fs::PathToString(path)));
    CDBWrapper db{DiskParams(path, /*obfuscate=*/false)};
    EXPECT_TRUE(db.IsEmptyDatabase());
}

// Runs only when started by LevelDBDiagnosticsReachTheLeveldbCategory: a fresh process, since a
// forked copy of this one would inherit LevelDB's background thread as a dead copy.
TEST(DBWrapperLogChild, Run)
{
    const char* dir = std::getenv("HALMIRET_DBWRAPPER_LOG_DIR");
    if (!dir) GTEST_SKIP() << "started by DBWrapper.LevelDBDiagnosticsReachTheLeveldbCategory";
    test::StartChildLogger(fs::path{dir} / "child.log");
    LoggerInstance().EnableCategory(VLLog::LEVELDB);
    {
        CDBWrapper db{DiskParams(fs::path{dir} / "db")};
        db.Write(uint8_t{'k'}, uint32_t{1});
    }
    // Reopening replays the write-ahead log, which LevelDB reports through its info log.
    CDBWrapper db{DiskParams(fs::path{dir} / "db")};
    std::_Exit(0);
}

TEST(DBWrapper, LevelDBDiagnosticsReachTheLeveldbCategory)
{
    test::TempDir dir;
    ASSERT_EQ(test::RunInFreshProcess("DBWrapperLogChild.Run",
                                      {{"HALMIRET_DBWRAPPER_LOG_DIR", fs::PathToString(dir.path())}}),
              0);
    const std::string log = test::ReadTextFile(dir / "child.log");
    EXPECT_THAT(log, ::testing::HasSubstr("[leveldb] Recovering log #"));
    EXPECT_THAT(log, ::testing::HasSubstr("[leveldb] LevelDB using max_open_files=1000 (default=1000)\n"));
    EXPECT_THAT(log, ::testing::HasSubstr("Using obfuscation key for "));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("\n\n")));
}

// Runs only when started by LevelDBsBackgroundThreadHasItsOwnName, in a fresh process: LevelDB
// starts its background thread once per process.
TEST(DBWrapperThreadChild, Run)
{
    const char* dir = std::getenv("HALMIRET_DBWRAPPER_THREAD_DIR");
    if (!dir) GTEST_SKIP() << "started by DBWrapper.LevelDBsBackgroundThreadHasItsOwnName";
    std::thread opener{[dir] {
        util::RenameThread("opener");
        NameLevelDBBackgroundThread();
        CDBWrapper db{DiskParams(fs::path{dir} / "db")};
        db.Write(uint8_t{'k'}, uint32_t{1});
        // Waits for the background thread to write the memory table out.
        db.CompactAll();
    }};
    opener.join();
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name = test::ReadTextFile(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    const bool named = std::ranges::count(names, "b-leveldb") == 1;
    const bool inherited = std::ranges::count(names, "b-opener") != 0;
    std::_Exit(named && !inherited ? 0 : 1);
}

// A function scheduled on LevelDB's environment runs on its background thread, which the first
// one starts: the thread must not keep the name of the thread that happened to open a database.
TEST(DBWrapper, LevelDBsBackgroundThreadHasItsOwnName)
{
    test::TempDir dir;
    EXPECT_EQ(test::RunInFreshProcess("DBWrapperThreadChild.Run",
                                      {{"HALMIRET_DBWRAPPER_THREAD_DIR", fs::PathToString(dir.path())}}),
              0)
        << "LevelDB's background thread is not named b-leveldb alone";
}

} // namespace
