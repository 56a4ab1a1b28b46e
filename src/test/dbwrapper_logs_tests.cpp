// The repair of a database's logs and MANIFEST before its open, against real LevelDB files damaged
// the way a power cut, a crash or a failing disk leaves them: each case writes numbered batches,
// damages the files, opens the database again and states what it then holds of the writes (a
// prefix of them, in their order) or that it is refused with the files left as they were.

#include <dbwrapper.h>
#include <dbwrapper_faults.h>

#include <test/util/fresh_process.h>
#include <test/util/leveldb_env.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/tinyformat.h>

#include <leveldb/env.h>
#include <leveldb/status.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
// Apart from the other database tests' helpers, which may share this file's unity group.
namespace log_repair {

constexpr uint64_t LOG_BLOCK{32768};
constexpr uint64_t PAGE{4096};

std::pair<uint8_t, uint32_t> Key(uint32_t i) { return {uint8_t{'w'}, i}; }

std::vector<uint8_t> Value(uint32_t i, size_t size)
{
    return std::vector<uint8_t>(size, static_cast<uint8_t>(0x41 + i % 50));
}

DBParams Params(const fs::path& path, bool synchronous, size_t cache_size = 1 << 20, leveldb::Env* env = nullptr)
{
    return DBParams{.path = path, .cache_size = cache_size, .env = env, .all_writes_synchronous = synchronous};
}

uint64_t FileNumber(const fs::path& file) { return std::stoull(fs::PathToString(file.stem())); }

fs::path NewestLog(const fs::path& path)
{
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(path)) {
        if (entry.path().extension() != ".log") continue;
        if (newest.empty() || FileNumber(entry.path()) > FileNumber(newest)) newest = entry.path();
    }
    return newest;
}

/** Where a batch's log record lies. */
struct Record {
    fs::path log;
    uint64_t start;
    uint64_t end;
};

/** Writes the batches `first` to `first + sizes.size() - 1`, batch i one put of sizes[i - first]
 *  bytes, each synchronous when `sync`; where each landed. */
std::vector<Record> WriteBatches(CDBWrapper& db, const fs::path& path, uint32_t first, const std::vector<size_t>& sizes,
                                 bool sync)
{
    std::vector<Record> records;
    for (size_t n = 0; n < sizes.size(); ++n) {
        const fs::path before = NewestLog(path);
        const uint64_t start = fs::file_size(before);
        db.Write(Key(first + static_cast<uint32_t>(n)), Value(first + static_cast<uint32_t>(n), sizes[n]), sync);
        const fs::path log = NewestLog(path);
        records.push_back({log, log == before ? start : 0, fs::file_size(log)});
    }
    return records;
}

std::string ReadBytes(const fs::path& file)
{
    std::ifstream in{file, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void Overwrite(const fs::path& file, uint64_t offset, const std::string& bytes)
{
    std::fstream stream{file, std::ios::binary | std::ios::in | std::ios::out};
    stream.seekp(static_cast<std::streamoff>(offset));
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(stream.good()) << file;
}

void Zero(const fs::path& file, uint64_t from, uint64_t to) { Overwrite(file, from, std::string(to - from, '\0')); }

/** Copies the database files of `from` (not its lock or its info log) to a new folder `to`: what
 *  the disk holds when the process is killed at that moment. */
void CopyDatabase(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name == "LOCK" || name.starts_with("LOG")) continue;
        fs::copy_file(entry.path(), to / name, fs::copy_options::overwrite_existing);
    }
}

/** Waits until the background compaction has removed `log`: its memory table is a table, named
 *  by a MANIFEST edit whose sync returned. A database closed before would drop that work. */
void WaitUntilRemoved(const fs::path& log)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (fs::exists(log) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    EXPECT_FALSE(fs::exists(log)) << "the compaction did not end";
}

/** What a case leaves: the database, and what its open must find. */
struct Damaged {
    fs::path path;
    //! The batches written, 0 to writes - 1.
    uint32_t writes;
    //! The open holds batches 0 to kept - 1 and none after them; or, when `refusal` is set, it is
    //! refused with that text in its error and the files in `unchanged` keep their bytes.
    uint32_t kept;
    std::string refusal{};
    std::vector<fs::path> unchanged{};
    //! A line the open logs, or must not log when `warning_absent`.
    std::string warning{};
    bool warning_absent{false};
};

/** Twelve batches of about 3 KB, synced, in one log. */
struct OneLog {
    fs::path path;
    std::vector<Record> records;
};
OneLog WriteOneLog(const fs::path& dir, bool synchronous, size_t last_size = 3000)
{
    OneLog written{dir / "db", {}};
    CDBWrapper db{Params(written.path, synchronous)};
    std::vector<size_t> sizes(11, 3000);
    sizes.push_back(last_size);
    written.records = WriteBatches(db, written.path, 0, sizes, /*sync=*/true);
    return written;
}

/** The first batch from 3 on that lies in one block and whose record ends inside a page that
 *  began inside it, with two whole records after that page. */
size_t RecordEndingInAPage(const std::vector<Record>& records)
{
    for (size_t i = 3; i + 3 < records.size(); ++i) {
        const Record& r = records[i];
        const uint64_t page = (r.end - 1) / PAGE * PAGE;
        if (r.start / LOG_BLOCK == (r.end - 1) / LOG_BLOCK && page > r.start + 7 && page + PAGE <= records[i + 1].end &&
            page + PAGE < records[i + 2].start) {
            return i;
        }
    }
    ADD_FAILURE() << "no record ends inside a page that began inside it";
    return 0;
}

Damaged ZeroPageInAMiddleRecord(const fs::path& dir, bool synchronous)
{
    const OneLog written = WriteOneLog(dir, synchronous);
    const size_t torn = RecordEndingInAPage(written.records);
    const Record& r = written.records[torn];
    const uint64_t page = (r.end - 1) / PAGE * PAGE;
    Zero(r.log, page, page + PAGE);
    if (synchronous) {
        return {.path = written.path,
                .writes = 12,
                .kept = 0,
                .refusal = "Corruption: checksum mismatch",
                .unchanged = {r.log},
                .warning = "with whole records after it whose sync had returned: left as it is"};
    }
    return {.path = written.path,
            .writes = 12,
            .kept = static_cast<uint32_t>(torn),
            .warning = "writes that a power cut or a damaged disk cut off"};
}

Damaged ZerosFromAPageToTheEnd(const fs::path& dir)
{
    const OneLog written = WriteOneLog(dir, /*synchronous=*/true, /*last_size=*/6000);
    const Record& last = written.records.back();
    Zero(last.log, (last.start / PAGE + 1) * PAGE, last.end);
    return {.path = written.path, .writes = 12, .kept = 11, .warning = "writes whose sync a power cut stopped"};
}

Damaged ZeroHeaderOffAPage(const fs::path& dir)
{
    const OneLog written = WriteOneLog(dir, /*synchronous=*/false);
    for (size_t i = 3; i + 2 < written.records.size(); ++i) {
        const Record& r = written.records[i];
        if (r.start % PAGE < 16 || r.start % LOG_BLOCK == 0) continue;
        Zero(r.log, r.start, r.start + 7);
        return {.path = written.path,
                .writes = 12,
                .kept = 0,
                .refusal = tinyformat::format("a record header of zeros at byte %u", r.start),
                .unchanged = {r.log}};
    }
    ADD_FAILURE() << "no record starts off a page boundary";
    return {};
}

/** The last record's header begins in a page's last byte and is zeroed: its other bytes lie in the
 *  next page, which holds the record's payload and so was written. */
Damaged ZeroHeaderOverAPageBoundary(const fs::path& dir)
{
    const fs::path path = dir / "db";
    std::vector<Record> records;
    {
        CDBWrapper db{Params(path, /*synchronous=*/true)};
        records = WriteBatches(db, path, 0, {4000}, /*sync=*/true);
        // A put of a value of 4000 bytes and one of a little more take the same bytes besides it.
        const uint64_t besides = records[0].end - records[0].start - 4000;
        const size_t fill = static_cast<size_t>(2 * PAGE - 1 - records[0].end - besides);
        for (const Record& r : WriteBatches(db, path, 1, {fill, 3000}, /*sync=*/true)) records.push_back(r);
    }
    const Record& last = records.back();
    if (last.start != 2 * PAGE - 1) ADD_FAILURE() << "the last record starts at " << last.start;
    Zero(last.log, last.start, last.start + 7);
    return {.path = path,
            .writes = 3,
            .kept = 0,
            .refusal = tinyformat::format("a record header of zeros at byte %u", last.start),
            .unchanged = {last.log}};
}

Damaged LastRecordCutShort(const fs::path& dir)
{
    const OneLog written = WriteOneLog(dir, /*synchronous=*/true);
    const Record& last = written.records.back();
    fs::resize_file(last.log, last.start + 100);
    return {.path = written.path, .writes = 12, .kept = 11};
}

/** A record over three blocks, torn inside its MIDDLE fragment with zeros from a page to the
 *  fragment's end, its LAST whole: what a power cut leaves when the disk wrote the last pages of
 *  the write and not one before them. */
Damaged MiddleFragmentTorn(const fs::path& dir)
{
    const fs::path path = dir / "db";
    std::vector<Record> records;
    {
        CDBWrapper db{Params(path, /*synchronous=*/true)};
        records = WriteBatches(db, path, 0, {3000, 3000, 80000}, /*sync=*/true);
    }
    const Record& big = records.back();
    const uint64_t middle_block = (big.start / LOG_BLOCK + 1) * LOG_BLOCK;
    if (big.end < middle_block + LOG_BLOCK) ADD_FAILURE() << "the record does not reach a third block";
    Zero(big.log, middle_block + 3 * PAGE, middle_block + LOG_BLOCK);
    return {.path = path, .writes = 3, .kept = 2, .warning = "writes whose sync a power cut stopped"};
}

/** Block trailers of 1, 3 and 6 bytes and an empty FIRST fragment in a block's last 7 bytes,
 *  then a last record torn: the repair reads the trailers as whole and cuts at the torn record. */
Damaged TrailerThenTornRecord(const fs::path& dir, uint64_t trailer)
{
    const fs::path path = dir / "db";
    std::vector<Record> records;
    {
        CDBWrapper db{Params(path, /*synchronous=*/true)};
        records = WriteBatches(db, path, 0, std::vector<size_t>(7, 4000), /*sync=*/true);
        // A put of a value of 4000 bytes and one of a little less take the same bytes besides it.
        const uint64_t besides = records[0].end - 4000;
        const size_t fill = static_cast<size_t>(LOG_BLOCK - trailer - records[6].end - besides);
        for (const Record& r : WriteBatches(db, path, 7, {fill, 3000, 6000}, /*sync=*/true)) records.push_back(r);
    }
    if (records[7].end != LOG_BLOCK - trailer) ADD_FAILURE() << "the first block ends at " << records[7].end;
    const Record& last = records.back();
    Zero(last.log, (last.start / PAGE + 1) * PAGE, last.end);
    return {.path = path, .writes = 10, .kept = 9, .warning = "writes whose sync a power cut stopped"};
}

/** Two live logs, batches of 8 KB in the older until its write buffer of 64 KiB is full and five
 *  in the newer, written while the table of the older log's writes could not be made, and the
 *  folder copied then, as a kill leaves it. */
struct TwoLogs {
    fs::path path;
    std::vector<Record> records;
};
TwoLogs WriteTwoLogs(const fs::path& dir, bool synchronous)
{
    TwoLogs written{dir / "copy", {}};
    test::FaultEnv env;
    const fs::path live = dir / "db";
    {
        // A write buffer of 64 KiB: the tenth batch of 8 KB starts a new log.
        CDBWrapper db{Params(live, synchronous, 256 << 10, &env)};
        env.hold_table_writes = true;
        const fs::path older = NewestLog(live);
        while (written.records.size() < 20 && NewestLog(live) == older) {
            written.records.push_back(WriteBatches(db, live, static_cast<uint32_t>(written.records.size()), {8000},
                                                   /*sync=*/synchronous)[0]);
        }
        for (const Record& r :
             WriteBatches(db, live, static_cast<uint32_t>(written.records.size()), std::vector<size_t>(4, 8000),
                          /*sync=*/synchronous)) {
            written.records.push_back(r);
        }
        CopyDatabase(live, written.path);
        env.hold_table_writes = false;
    }
    for (Record& r : written.records) r.log = written.path / r.log.filename();
    if (written.records.size() < 10 || written.records.size() > 24) ADD_FAILURE() << "the older log never filled";
    return written;
}

/** The older log keeps its first `kept` batches; with none, no batch of its own tells where the
 *  newer log's writes must begin. */
Damaged OlderLogCutAtARecordBoundary(const fs::path& dir, bool synchronous, bool newer_torn, uint32_t kept = 3)
{
    const TwoLogs written = WriteTwoLogs(dir, synchronous);
    const fs::path& older = written.records.front().log;
    const Record& newest = written.records.back();
    const uint32_t writes = static_cast<uint32_t>(written.records.size());
    fs::resize_file(older, kept == 0 ? 0 : written.records[kept - 1].end);
    if (newer_torn) Zero(newest.log, (newest.start / PAGE + 1) * PAGE, newest.end);
    if (synchronous) {
        return {.path = written.path,
                .writes = writes,
                .kept = 0,
                .refusal = kept == 0 ? "the writes between were lost" : "it lost its end",
                .unchanged = {older, newest.log}};
    }
    return {.path = written.path, .writes = writes, .kept = kept, .warning = "Emptied " + fs::PathToString(newest.log)};
}

/** Waits until `done`; false when it was not within 30 seconds. */
template <typename Done>
bool WaitUntil(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

/** The copy's older log cut to nothing: a fully synchronous database is refused with `refusal`
 *  and its newer log left as it is; any other opens with the newer log emptied, so that the last
 *  `lost` writes (the older log's and the newer's) are missing. */
Damaged OlderLogCutToNothing(const fs::path& copy, const fs::path& older, const fs::path& newer, uint32_t writes,
                             uint32_t lost, bool synchronous, const std::string& refusal)
{
    if (newer == older || !fs::exists(copy / older.filename())) ADD_FAILURE() << "no second log";
    fs::resize_file(copy / older.filename(), 0);
    if (synchronous) {
        return {.path = copy, .writes = writes, .kept = 0, .refusal = refusal, .unchanged = {copy / newer.filename()}};
    }
    return {.path = copy, .writes = writes, .kept = writes - lost, .warning = "Emptied"};
}

/** The older of two logs filled while the table of the writes before it was being made, so that
 *  the MANIFEST edit naming it records a sequence number past its every batch; then cut to
 *  nothing. Only that table's largest sequence number shows the newer log's writes begin late. */
Damaged OlderLogWrittenBeforeItsEditLost(const fs::path& dir, bool synchronous)
{
    const fs::path live = dir / "db";
    const fs::path copy = dir / "copy";
    test::FaultEnv env;
    uint32_t writes{0};
    fs::path older, newer;
    {
        CDBWrapper db{Params(live, synchronous, 256 << 10, &env)};
        env.hold_table_writes = true;
        const fs::path first = NewestLog(live);
        while (NewestLog(live) == first) WriteBatches(db, live, writes++, {8000}, /*sync=*/false);
        older = NewestLog(live);
        // Over the write buffer of 64 KiB: the next write waits for the held table.
        WriteBatches(db, live, writes++, {70000}, /*sync=*/false);
        std::thread next{[&] { WriteBatches(db, live, writes, {3000}, /*sync=*/false); }};
        if (!WaitUntil([&] { return env.held > 0; })) ADD_FAILURE() << "the first log's table was never begun";
        // That table is made; the older log's own, which the write above starts, is held.
        env.PassOneTable();
        next.join();
        ++writes;
        if (!WaitUntil([&] { return env.held > 0; })) ADD_FAILURE() << "the older log's table was never begun";
        newer = NewestLog(live);
        CopyDatabase(live, copy);
        env.hold_table_writes = false;
    }
    return OlderLogCutToNothing(copy, older, newer, writes, /*lost=*/3, synchronous, "the writes between were lost");
}

/** As above, the older log's every batch written before the edit that names it, and then a
 *  compaction merged the table that edit made with the other tables of level 0 (each log's writes
 *  span the same keys, so that their tables stay there), deleting it. The older log cut to nothing
 *  leaves no table and no batch to show where the newer log's writes must begin. */
Damaged OlderLogOfAMergedTableLost(const fs::path& dir, bool synchronous)
{
    const fs::path live = dir / "db";
    const fs::path copy = dir / "copy";
    test::FaultEnv env;
    uint32_t writes{0};
    fs::path older, newer;
    {
        CDBWrapper db{Params(live, synchronous, 256 << 10, &env)};
        const auto level0 = [&] { return db.ReadProperty("leveldb.num-files-at-level0").value_or(""); };
        // Writes into the current log until a new one starts, the first of them the bounds;
        // answers the log filled.
        const auto fill = [&] {
            CDBBatch bounds{db};
            bounds.Write(std::pair{uint8_t{'a'}, uint8_t{0}}, uint8_t{1});
            bounds.Write(std::pair{uint8_t{'z'}, uint8_t{0}}, uint8_t{1});
            db.WriteBatch(bounds);
            const fs::path log = NewestLog(live);
            while (NewestLog(live) == log) WriteBatches(db, live, writes++, {8000}, /*sync=*/false);
            return log;
        };
        // The first two tables go below level 0, where nothing overlaps them yet.
        for (int round = 0; round < 10 && level0() != "3"; ++round) {
            const fs::path filled = fill();
            if (!WaitUntil([&] { return !fs::exists(filled); })) ADD_FAILURE() << "no table made of " << filled;
        }
        if (level0() != "3") ADD_FAILURE() << "level 0 holds " << level0() << " tables, not 3";
        env.hold_table_writes = true;
        fill();
        older = NewestLog(live);
        // Past the write buffer: the older log takes no more writes.
        WriteBatches(db, live, writes++, {70000}, /*sync=*/false);
        env.hold_table_writes = false;
        // The fourth table of level 0 is merged with the others.
        if (!WaitUntil([&] { return level0() == "0"; })) ADD_FAILURE() << "level 0 was never compacted";
        env.hold_table_writes = true;
        WriteBatches(db, live, writes, {3000, 3000, 3000}, /*sync=*/false);
        writes += 3;
        newer = NewestLog(live);
        if (!WaitUntil([&] { return env.held > 0; })) ADD_FAILURE() << "the older log's table was never begun";
        CopyDatabase(live, copy);
        env.hold_table_writes = false;
    }
    return OlderLogCutToNothing(copy, older, newer, writes, /*lost=*/5, synchronous,
                                "the writes between may have been lost");
}

/** A forced compaction starts a new log with nothing to write: the older log, which the MANIFEST
 *  still names until the compaction's edit is written, holds no batch. */
Damaged EmptyOlderLog(const fs::path& dir)
{
    const fs::path path = dir / "db";
    const fs::path copy = dir / "copy";
    {
        CDBWrapper db{Params(path, /*synchronous=*/false)};
        CopyDatabase(path, copy);
        db.CompactAll();
        WriteBatches(db, path, 0, std::vector<size_t>(6, 3000), /*sync=*/true);
    }
    const fs::path newer = NewestLog(path);
    if (NewestLog(copy) == copy / newer.filename()) ADD_FAILURE() << "the compaction started no new log";
    fs::copy_file(newer, copy / newer.filename());
    return {.path = copy, .writes = 6, .kept = 6, .warning = "Emptied", .warning_absent = true};
}

/** A memory table written out as a table whose MANIFEST edit (keys of 3 KB make it over a page
 *  long) the power cut tore: zeros from its second page to its end, the older log still there. */
Damaged ManifestEditTorn(const fs::path& dir)
{
    const fs::path live = dir / "db";
    const fs::path copy = dir / "copy";
    test::FaultEnv env;
    std::string manifest_name;
    uint64_t edit_start{0};
    uint32_t writes{0};
    fs::path first_log;
    {
        CDBWrapper db{Params(live, /*synchronous=*/false, 256 << 10, &env)};
        env.hold_table_writes = true;
        // The table's first and last keys, before and after the batches' keys, make the edit
        // that adds it over a page long.
        CDBBatch bounds{db};
        bounds.Write(std::pair{uint8_t{'a'}, std::string(3000, 'a')}, uint8_t{1});
        bounds.Write(std::pair{uint8_t{'z'}, std::string(3000, 'z')}, uint8_t{1});
        db.WriteBatch(bounds);
        first_log = NewestLog(live);
        while (NewestLog(live) == first_log) {
            WriteBatches(db, live, writes, {3000}, /*sync=*/false);
            ++writes;
        }
        WriteBatches(db, live, writes, {3000, 3000}, /*sync=*/false);
        writes += 2;
        if (!WaitUntil([&] { return env.held > 0; })) ADD_FAILURE() << "the table was never begun";
        CopyDatabase(live, copy);
        manifest_name = test::ReadTextFile(live / "CURRENT");
        manifest_name.pop_back();
        edit_start = fs::file_size(live / manifest_name);
        env.hold_table_writes = false;
        WaitUntilRemoved(live / first_log.filename());
    }
    // The state after the edit, with the log the edit made obsolete not yet removed.
    const fs::path older = copy / first_log.filename();
    for (const auto& entry : fs::directory_iterator(live)) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name != "LOCK" && !name.starts_with("LOG"))
            fs::copy_file(entry.path(), copy / name, fs::copy_options::overwrite_existing);
    }
    const fs::path manifest = copy / manifest_name;
    const uint64_t end = fs::file_size(manifest);
    const uint64_t page = (edit_start / PAGE + 1) * PAGE;
    if (!fs::exists(older) || page >= end) {
        ADD_FAILURE() << "no torn edit to make";
        return {};
    }
    Zero(manifest, page, end);
    return {.path = copy, .writes = writes, .kept = writes, .warning = "Dropped the torn last edit of"};
}

/** A small coin database, stopped once so that a coin lies in a table; then a flush that
 *  spends it and adds another, larger than the write buffer, and one more write: the first flush
 *  became a table whose MANIFEST edit named the newer log, and the older log was removed. The
 *  MANIFEST is then cut inside that edit. */
Damaged ManifestLostTheEditOfAFlush(const fs::path& dir)
{
    const fs::path path = dir / "chainstate";
    {
        CDBWrapper db{Params(path, /*synchronous=*/false, 64 << 10)};
        db.Write(Key(0), Value(0, 100), /*fSync=*/true);
    }
    {
        CDBWrapper db{Params(path, /*synchronous=*/false, 64 << 10)};
        CDBBatch flush{db};
        flush.Erase(Key(0));
        flush.Write(Key(1), Value(1, 100));
        for (uint32_t i = 100; i < 180; ++i) flush.Write(Key(i), Value(i, 1000));
        const fs::path flushed = NewestLog(path);
        db.WriteBatch(flush, /*fSync=*/true);
        db.Write(Key(2), Value(2, 100), /*fSync=*/true);
        WaitUntilRemoved(flushed);
    }
    std::string current = test::ReadTextFile(path / "CURRENT");
    current.pop_back();
    fs::resize_file(path / current, fs::file_size(path / current) - 20);
    return {.path = path,
            .writes = 0,
            .kept = 0,
            .refusal = fs::PathToString(path) + ": the database has lost an edit of its MANIFEST",
            .unchanged = {path / current}};
}

/** The process stopped between a new database's first log and the MANIFEST edit that names it:
 *  its first MANIFEST names log 0. */
class FailsSecondManifest : public leveldb::EnvWrapper
{
public:
    FailsSecondManifest() : leveldb::EnvWrapper{leveldb::Env::Default()} {}
    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** file) override
    {
        if (name.ends_with("/MANIFEST-000002")) return leveldb::Status::IOError(name, "stopped");
        return target()->NewWritableFile(name, file);
    }
};

Damaged NewDatabaseStoppedBeforeItsFirstEdit(const fs::path& dir)
{
    const fs::path path = dir / "db";
    FailsSecondManifest env;
    try {
        CDBWrapper db{Params(path, /*synchronous=*/false, 1 << 20, &env)};
        ADD_FAILURE() << "the first open wrote its MANIFEST";
    } catch (const dbwrapper_error&) {}
    if (!fs::exists(path / "000003.log")) ADD_FAILURE() << "no first log";
    return {.path = path, .writes = 0, .kept = 0};
}

TEST(DBWrapperLogRepair, KeepsWhatAPowerCutLeavesAndRefusesOtherDamage)
{
    struct Case {
        const char* what;
        std::function<Damaged(const fs::path&)> damage;
        bool synchronous;
    };
    const Case cases[]{
        {"a zero page inside a middle record of a fully synchronous database, whole records after",
         [](const fs::path& d) { return ZeroPageInAMiddleRecord(d, true); }, true},
        {"a zero page inside a middle record of a database with unsynchronous records, whole records after",
         [](const fs::path& d) { return ZeroPageInAMiddleRecord(d, false); }, false},
        {"seven zeros over a header off a page boundary, records after", ZeroHeaderOffAPage, false},
        {"the older of two logs cut at a record boundary, the newer whole",
         [](const fs::path& d) { return OlderLogCutAtARecordBoundary(d, false, false); }, false},
        {"the older of two logs cut at a record boundary, the newer's last record torn",
         [](const fs::path& d) { return OlderLogCutAtARecordBoundary(d, false, true); }, false},
        {"the older of two logs of a fully synchronous database cut at a record boundary",
         [](const fs::path& d) { return OlderLogCutAtARecordBoundary(d, true, false); }, true},
        {"the older of two logs cut to nothing, the newer's last record torn",
         [](const fs::path& d) { return OlderLogCutAtARecordBoundary(d, false, true, 0); }, false},
        {"the older of two logs of a fully synchronous database cut to nothing",
         [](const fs::path& d) { return OlderLogCutAtARecordBoundary(d, true, false, 0); }, true},
        {"the older of two logs, written before its edit, cut to nothing once that edit's table was merged",
         [](const fs::path& d) { return OlderLogOfAMergedTableLost(d, false); }, false},
        {"the older of two logs of a fully synchronous database, written before its edit, cut to nothing once "
         "that edit's table was merged",
         [](const fs::path& d) { return OlderLogOfAMergedTableLost(d, true); }, true},
        {"an empty older log after a forced compaction, a newer with batches", EmptyOlderLog, false},
        {"the older of two logs, written before the edit that names it, cut to nothing",
         [](const fs::path& d) { return OlderLogWrittenBeforeItsEditLost(d, false); }, false},
        {"the older of two logs of a fully synchronous database, written before its edit, cut to nothing",
         [](const fs::path& d) { return OlderLogWrittenBeforeItsEditLost(d, true); }, true},
        {"the MANIFEST's last edit torn with zeros from a page", ManifestEditTorn, false},
        {"the MANIFEST cut inside its last record after a flush that added a table", ManifestLostTheEditOfAFlush,
         false},
        {"a new database stopped between its first log's creation and its first MANIFEST edit",
         NewDatabaseStoppedBeforeItsFirstEdit, false},
        {"zeros from a page boundary in the last record to the end", ZerosFromAPageToTheEnd, true},
        {"the last record cut short", LastRecordCutShort, true},
        {"the last record's header zeroed from a page's last byte into the written page after it",
         ZeroHeaderOverAPageBoundary, true},
        {"a record over three blocks torn inside its MIDDLE fragment, its LAST whole", MiddleFragmentTorn, true},
        {"a 1-byte block trailer, then a torn record", [](const fs::path& d) { return TrailerThenTornRecord(d, 1); },
         true},
        {"a 3-byte block trailer, then a torn record", [](const fs::path& d) { return TrailerThenTornRecord(d, 3); },
         true},
        {"a 6-byte block trailer, then a torn record", [](const fs::path& d) { return TrailerThenTornRecord(d, 6); },
         true},
        {"an empty FIRST fragment in a block's last 7 bytes, then a torn record",
         [](const fs::path& d) { return TrailerThenTornRecord(d, 7); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const testing::TestResult& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
        const int parts = result.total_part_count();
        const Damaged damaged = c.damage(dir.path());
        if (result.total_part_count() != parts) continue;
        std::vector<std::string> before;
        for (const fs::path& file : damaged.unchanged) before.push_back(ReadBytes(file));
        test::LogCapture log;
        std::vector<uint32_t> held;
        std::string refused;
        try {
            CDBWrapper db{Params(damaged.path, c.synchronous)};
            for (uint32_t i = 0; i < damaged.writes; ++i) {
                if (db.Exists(Key(i))) held.push_back(i);
            }
        } catch (const dbwrapper_error& e) {
            refused = e.what();
            EXPECT_TRUE(dynamic_cast<const dbwrapper_damage_error*>(&e)) << "not damage: " << refused;
        }
        if (damaged.refusal.empty()) {
            EXPECT_EQ(refused, "");
            std::vector<uint32_t> prefix(damaged.kept);
            for (uint32_t i = 0; i < damaged.kept; ++i) prefix[i] = i;
            EXPECT_EQ(held, prefix) << "not the first " << damaged.kept << " writes";
        } else {
            EXPECT_THAT(refused, ::testing::HasSubstr(damaged.refusal));
            for (size_t i = 0; i < damaged.unchanged.size(); ++i) {
                EXPECT_EQ(ReadBytes(damaged.unchanged[i]), before[i]) << damaged.unchanged[i] << " changed";
            }
        }
        if (!damaged.warning.empty()) {
            EXPECT_EQ(log.Text().find(damaged.warning) != std::string::npos, !damaged.warning_absent) << log.Text();
        }
    }
}

/** Removes one log just before the wrapper opens it to sync it, as LevelDB's removal of a log
 *  whose table is made may meet that sync. */
class RemovesALogAtItsReopening : public leveldb::EnvWrapper
{
public:
    explicit RemovesALogAtItsReopening(leveldb::Env* target) : leveldb::EnvWrapper{target} {}
    std::string removed;
    leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override
    {
        if (f == removed) (void)target()->RemoveFile(f);
        return target()->NewAppendableFile(f, r);
    }
};

// A synchronous write first syncs the older logs; one removed meanwhile is not left made again,
// empty, among the database's logs: a repair would take it for the log of the MANIFEST edit before
// a torn last one, and so that edit for one whose sync never returned.
TEST(DBWrapperLogRepair, ASyncLeavesNoLogThatWasRemovedMeanwhile)
{
    test::TempDir dir;
    test::FaultEnv faults;
    RemovesALogAtItsReopening env{&faults};
    const fs::path path = dir.path() / "db";
    CDBWrapper db{Params(path, /*synchronous=*/false, 256 << 10, &env)};
    faults.hold_table_writes = true;
    const fs::path older = NewestLog(path);
    uint32_t writes{0};
    while (NewestLog(path) == older) WriteBatches(db, path, writes++, {8000}, /*sync=*/false);
    env.removed = fs::PathToString(older);
    WriteBatches(db, path, writes, {100}, /*sync=*/true);
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(db.Exists(Key(writes)));
    faults.hold_table_writes = false;
}

// Runs only when started by KilledWhileWritingOpensWithoutDamage, in a fresh process: writes
// batches of mixed sizes until it is killed, with a write buffer small enough that logs switch and
// tables are made all the while.
TEST(DBWrapperLogRepairChild, WriteUntilKilled)
{
    const char* dir = std::getenv("HALMIRET_LOG_REPAIR_DIR");
    if (!dir) GTEST_SKIP() << "started by DBWrapperLogRepair.KilledWhileWritingOpensWithoutDamage";
    const bool synchronous = std::getenv("HALMIRET_LOG_REPAIR_SYNC") != nullptr;
    CDBWrapper db{Params(fs::path{dir} / "db", synchronous, 64 << 10)};
    std::mt19937 rng{static_cast<unsigned>(getpid())};
    for (uint32_t i = 0;; ++i) {
        db.Write(Key(i), Value(i, 100 + rng() % 12000), /*fSync=*/i % 4 == 0);
        if (i == 20) test::WriteTextFile(fs::path{dir} / "started", "1");
    }
}

// A crash leaves every write that returned on the disk: the repair finds nothing to refuse, and
// the database holds a prefix of the writes.
TEST(DBWrapperLogRepair, KilledWhileWritingOpensWithoutDamage)
{
    std::mt19937 rng{std::random_device{}()};
    for (const bool synchronous : {false, true}) {
        for (int kill_round = 0; kill_round < 3; ++kill_round) {
            SCOPED_TRACE(tinyformat::format("synchronous %d, kill %d", synchronous, kill_round));
            test::TempDir dir;
            test::ChildEnvironment env{{"HALMIRET_LOG_REPAIR_DIR", fs::PathToString(dir.path())}};
            if (synchronous) env.emplace_back("HALMIRET_LOG_REPAIR_SYNC", "1");
            const pid_t pid = test::StartFreshProcess("DBWrapperLogRepairChild.WriteUntilKilled", env);
            ASSERT_GE(pid, 0);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
            int status = 0;
            while (!fs::exists(dir / "started")) {
                ASSERT_NE(waitpid(pid, &status, WNOHANG), pid) << "the child ended before it wrote";
                ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{rng() % 200});
            ASSERT_EQ(kill(pid, SIGKILL), 0);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            try {
                CDBWrapper db{Params(dir / "db", synchronous, 64 << 10)};
                uint32_t held{0};
                while (db.Exists(Key(held))) ++held;
                EXPECT_GT(held, 20u);
                for (uint32_t i = held; i < held + 100; ++i) EXPECT_FALSE(db.Exists(Key(i))) << "a hole before " << i;
            } catch (const dbwrapper_error& e) {
                ADD_FAILURE() << "refused: " << e.what();
            }
        }
    }
}

} // namespace log_repair
} // namespace
