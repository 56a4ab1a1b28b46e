// Reads of table files that fail: a table the disk cannot read, or one cut short while the
// database has it open, reaches the wrapper as LevelDB's I/O error naming the file. A mapped table
// would answer both with a SIGBUS instead, so each case runs in a fresh process of its own and the
// parent sees a signal as the failure it is. And the descriptors the reads keep: never more table
// files open than the bound allows, however many tables and threads read.

#include <dbwrapper.h>
#include <dbwrapper_env.h>
#include <dbwrapper_faults.h>

#include <test/util/fresh_process.h>
#include <test/util/leveldb_env.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/uint256.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr uint32_t READS_RECORDS{4000};

DBParams ReadsParams(const fs::path& path, leveldb::Env* env = nullptr)
{
    return DBParams{.path = path, .cache_size = 1 << 20, .env = env};
}

uint256 ReadsValue(uint32_t i)
{
    uint256 h;
    for (size_t b = 0; b < h.size(); ++b) h.data()[b] = static_cast<unsigned char>(i + b);
    return h;
}

/** Writes READS_RECORDS records into one table of a new database at `path` (the open after the writes
 *  makes one of the log) and answers the table's path. */
fs::path WriteOneTable(const fs::path& path)
{
    {
        CDBWrapper db{ReadsParams(path)};
        CDBBatch batch{db};
        for (uint32_t i = 0; i < READS_RECORDS; ++i) batch.Write(i, ReadsValue(i));
        db.WriteBatch(batch, /*fSync=*/true);
    }
    {
        CDBWrapper db{ReadsParams(path)};
    }
    fs::path table;
    for (const auto& entry : fs::directory_iterator{path}) {
        if (entry.path().extension() == ".ldb") table = entry.path();
    }
    return table;
}

struct ReadFailure {
    std::string text;
    //! Thrown as dbwrapper_damage_error.
    bool damage;
};

/** Reads the last record, then walks the whole database: the first failure, or nothing when
 *  every record read back as written. */
std::optional<ReadFailure> ReadEverything(const CDBWrapper& db)
{
    try {
        uint256 value;
        if (!db.Read(READS_RECORDS - 1, value) || value != ReadsValue(READS_RECORDS - 1))
            return ReadFailure{"the last record is lost", false};
        uint32_t seen{0};
        const std::unique_ptr<CDBIterator> it = db.NewIterator();
        for (it->SeekToFirst(); it->IsValid(); it->Advance()) ++seen;
        if (seen != READS_RECORDS) return ReadFailure{"the walk saw " + std::to_string(seen) + " records", false};
    } catch (const dbwrapper_damage_error& e) {
        return ReadFailure{e.what(), true};
    } catch (const dbwrapper_error& e) {
        return ReadFailure{e.what(), false};
    }
    return std::nullopt;
}

/** Whether this process maps any file of the folder `dir`. */
bool MapsAFileOf(const fs::path& dir)
{
    std::ifstream maps{"/proc/self/maps"};
    const std::string folder = fs::PathToString(dir) + "/";
    for (std::string line; std::getline(maps, line);) {
        if (line.find(folder) != std::string::npos) return true;
    }
    return false;
}

enum class TableFault { READS_FAIL_WITH_EIO, CUT_WHILE_OPEN, NONE };

struct TableReadCase {
    const char* name;
    TableFault fault;
    //! The end of the error's text after the table's name; nullptr: every record reads back.
    const char* error;
    bool damage;
    //! The cause WriteFailureCause gives the error, when it names one.
    const char* cause;
};

const TableReadCase TABLE_READ_CASES[]{
    {"a table read fails with EIO", TableFault::READS_FAIL_WITH_EIO, ": Input/output error", false,
     "the disk reports an input/output error"},
    // The file ends before the blocks its index places there, as the MANIFEST says it is longer.
    {"a table cut short while the database has it open", TableFault::CUT_WHILE_OPEN, ": Invalid argument", true,
     nullptr},
    {"the databases are opened with the environment that does not map", TableFault::NONE, nullptr, false, nullptr},
};

void RunTableReadCase(const TableReadCase& c, const fs::path& dir)
{
    const fs::path path = dir / "db";
    const fs::path table = WriteOneTable(path);
    ASSERT_FALSE(table.empty());
    test::FaultEnv env;
    // The fault environment only where the case needs it: the others read as the node does.
    CDBWrapper db{ReadsParams(path, c.fault == TableFault::READS_FAIL_WITH_EIO ? &env : nullptr)};
    // The table is open (and for a mapped reader, mapped whole) before the fault.
    uint256 value;
    ASSERT_TRUE(db.Read(uint32_t{0}, value));
    switch (c.fault) {
    case TableFault::READS_FAIL_WITH_EIO: env.fail_table_reads = true; break;
    case TableFault::CUT_WHILE_OPEN: fs::resize_file(table, fs::file_size(table) / 2); break;
    case TableFault::NONE: break;
    }
    const std::optional<ReadFailure> error = ReadEverything(db);
    if (!c.error) {
        EXPECT_FALSE(error) << error->text;
        EXPECT_FALSE(MapsAFileOf(path)) << "a file of the database is memory-mapped";
        return;
    }
    ASSERT_TRUE(error);
    const std::string& text = error->text;
    EXPECT_THAT(text, testing::HasSubstr(fs::PathToString(table) + c.error));
    EXPECT_EQ(ShowsDamage(text), c.damage) << text;
    EXPECT_EQ(error->damage, c.damage) << text;
    if (c.cause) {
        EXPECT_THAT(WriteFailureCause(text), testing::StartsWith(c.cause));
    }

    // A read that failed leaves nothing behind: the disk mended, the records read back.
    if (c.fault == TableFault::READS_FAIL_WITH_EIO) {
        env.fail_table_reads = false;
        const std::optional<ReadFailure> mended = ReadEverything(db);
        EXPECT_FALSE(mended) << mended->text;
    }
}

// Runs only when started by TableReadsThatFailAreErrorsNamingTheFile, in a fresh process.
TEST(DBWrapperReadsChild, Run)
{
    const char* dir = std::getenv("HALMIRET_DBWRAPPER_READS_DIR");
    const char* index = std::getenv("HALMIRET_DBWRAPPER_READS_CASE");
    if (!dir || !index) GTEST_SKIP() << "started by DBWrapperReads.TableReadsThatFailAreErrorsNamingTheFile";
    RunTableReadCase(TABLE_READ_CASES[std::atoi(index)], fs::path{dir});
    std::_Exit(testing::Test::HasFailure() ? 1 : 0);
}

TEST(DBWrapperReads, TableReadsThatFailAreErrorsNamingTheFile)
{
    for (size_t i = 0; i < std::size(TABLE_READ_CASES); ++i) {
        test::TempDir dir;
        const int status = test::RunInFreshProcess("DBWrapperReadsChild.Run",
                                                   {{"HALMIRET_DBWRAPPER_READS_DIR", fs::PathToString(dir.path())},
                                                    {"HALMIRET_DBWRAPPER_READS_CASE", std::to_string(i)}});
        EXPECT_EQ(status, 0) << TABLE_READ_CASES[i].name << (status == -1 ? ": ended by a signal" : "");
    }
}

/** Descriptors this process holds open on table files of the folder `dir`. */
int OpenTablesOf(const fs::path& dir)
{
    int open{0};
    const std::string folder = fs::PathToString(dir) + "/";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator{"/proc/self/fd", ec}) {
        std::error_code link_ec;
        const fs::path target = fs::read_symlink(entry.path(), link_ec);
        const std::string name = fs::PathToString(target);
        if (!link_ec && name.starts_with(folder) && target.extension() == ".ldb") ++open;
    }
    return open;
}

/** Restores the process's bound of kept descriptors when a test that changed it ends. */
class BoundRestorer
{
public:
    BoundRestorer() : m_bound{TableDescriptorBound()} {}
    ~BoundRestorer() { SetTableDescriptorBound(m_bound); }
    BoundRestorer(const BoundRestorer&) = delete;
    BoundRestorer& operator=(const BoundRestorer&) = delete;

private:
    const int m_bound;
};

TEST(DBWrapperReads, KeptDescriptorsStayWithinTheBoundAcrossThreads)
{
    // The bound is the process's, over all its databases: many small ones make many tables.
    constexpr int DATABASES{2 * DBWRAPPER_TABLE_DESCRIPTORS + 8};
    constexpr int THREADS{4};
    test::TempDir dir;
    std::vector<fs::path> paths;
    for (int d = 0; d < DATABASES; ++d) {
        paths.push_back(dir.path() / ("db" + std::to_string(d)));
        ASSERT_FALSE(WriteOneTable(paths.back()).empty());
    }

    struct BoundCase {
        const char* name;
        int bound;
    };
    const BoundCase cases[]{
        {"the default bound, below the tables", DBWRAPPER_TABLE_DESCRIPTORS},
        {"a bound between the default and the tables", DBWRAPPER_TABLE_DESCRIPTORS + 7},
        {"a raised bound, above the tables", DBWRAPPER_TABLE_DESCRIPTORS_MAX},
        {"a bound below the smallest is the smallest", 1},
    };
    const BoundRestorer restore;
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetTableDescriptorBound(c.bound);
        const int bound = std::max(c.bound, DBWRAPPER_TABLE_DESCRIPTORS);
        ASSERT_EQ(TableDescriptorBound(), bound);
        std::vector<std::unique_ptr<CDBWrapper>> dbs;
        for (const fs::path& path : paths) dbs.push_back(std::make_unique<CDBWrapper>(ReadsParams(path)));
        std::atomic<bool> reading{true};
        std::atomic<int> most_kept{0};
        std::atomic<int> most_open{0};
        std::thread watcher{[&] {
            while (reading.load()) {
                most_kept = std::max(most_kept.load(), KeptTableDescriptors());
                most_open = std::max(most_open.load(), OpenTablesOf(dir.path()));
            }
        }};
        std::atomic<uint32_t> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < THREADS; ++t) {
            readers.emplace_back([&, t] {
                // Each thread walks the databases from another one on, so that they meet.
                for (int k = 0; k < DATABASES; ++k) {
                    const CDBWrapper& db = *dbs[(k + t * DATABASES / THREADS) % DATABASES];
                    for (uint32_t i = t; i < READS_RECORDS; i += 97) {
                        uint256 value;
                        if (!db.Read(i, value) || value != ReadsValue(i)) ++wrong;
                    }
                }
            });
        }
        for (std::thread& reader : readers) reader.join();
        reading = false;
        watcher.join();
        EXPECT_EQ(wrong.load(), 0u);
        EXPECT_LE(most_kept.load(), bound);
        // Each reader past the bound holds a table's file only while it reads.
        EXPECT_LE(most_open.load(), bound + THREADS);
        // Every table was read, so the bound is used up to the tables there are.
        EXPECT_EQ(KeptTableDescriptors(), std::min(bound, DATABASES));
        EXPECT_EQ(OpenTablesOf(dir.path()), std::min(bound, DATABASES));
        dbs.clear();
        EXPECT_EQ(KeptTableDescriptors(), 0);
    }
}

} // namespace
