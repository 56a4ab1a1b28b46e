// Fuzz target for the repair of a database's write-ahead logs and MANIFEST before its open:
//   db_log_repair  the input is a plan: a real LevelDB database is written through the wrapper
//                  (batches of one to three puts, small, a few KB or over a 32 KiB block, some
//                  synced; every write synchronous or not), closed and opened again so that its
//                  MANIFEST holds several edits, and left with one live log or two (the newer
//                  one's table held back, as a kill during that compaction leaves it). Then one
//                  kind of damage is made to its logs, MANIFEST or CURRENT, the files are
//                  repaired and the database is opened under paranoid checks. Whenever the open
//                  succeeds the database holds a prefix of the batches, each whole or absent;
//                  a power cut's shape keeps every batch whose record lies before it; damage that
//                  a power cut cannot leave is refused where the repair must not touch it, and
//                  the files are then left byte for byte as they were.
#include <test/fuzz/fuzz.h>

#include <dbwrapper.h>
#include <dbwrapper_faults.h>
#include <dbwrapper_logs.h>
#include <test/util/leveldb_env.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/sync.h>
#include <util/tinyformat.h>

#include <leveldb/env.h>
#include <leveldb/status.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t LOG_BLOCK{32768};
constexpr uint64_t PAGE{4096};
constexpr uint64_t HEADER{7};
//! The write buffer is a quarter of this: 64 KiB, so that a few hundred KB make several tables.
constexpr size_t CACHE_SIZE{256 << 10};
//! While the newer log's table is held back, the writes into it stay below the write buffer: a
//! full buffer would wait for that table.
constexpr uint64_t HELD_LOG_BYTES{40000};

using Bytes = std::vector<uint8_t>;

//! What the input being run made, for the message of a finding.
std::string g_case;

/** A finding, named, with the database the input made. */
void Require(bool condition, const char* what)
{
    if (condition) return;
    std::fprintf(stderr, "db_log_repair: %s (%s)\n", what, g_case.c_str());
    std::abort();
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
    Require(stream.good(), "a damaged file could not be written");
}

void Zero(const fs::path& file, uint64_t from, uint64_t to)
{
    if (to > from) Overwrite(file, from, std::string(to - from, '\0'));
}

std::optional<uint64_t> LogNumber(const fs::path& file)
{
    const std::string name = fs::PathToString(file.filename());
    if (!name.ends_with(".log") || name.size() == 4) return std::nullopt;
    return std::stoull(name.substr(0, name.size() - 4));
}

std::map<uint64_t, fs::path> Logs(const fs::path& dir)
{
    std::map<uint64_t, fs::path> logs;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (const auto number = LogNumber(entry.path())) logs.emplace(*number, entry.path());
    }
    return logs;
}

fs::path NewestLog(const fs::path& dir)
{
    const auto logs = Logs(dir);
    return logs.empty() ? fs::path{} : logs.rbegin()->second;
}

std::string CurrentManifest(const fs::path& dir)
{
    std::string name = ReadBytes(dir / "CURRENT");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

/** Where a logical record lies in its file: from its first header to the end of its payload. */
struct Span {
    uint64_t start;
    uint64_t end;
};

/** The logical records of a whole log-format file (the MANIFEST), by their headers. */
std::vector<Span> RecordsOf(const std::string& file)
{
    std::vector<Span> records;
    uint64_t pos{0};
    std::optional<uint64_t> first;
    while (pos + HEADER <= file.size()) {
        if (LOG_BLOCK - pos % LOG_BLOCK < HEADER) {
            pos += LOG_BLOCK - pos % LOG_BLOCK;
            continue;
        }
        const auto* header = reinterpret_cast<const unsigned char*>(file.data() + pos);
        const uint64_t length = header[4] | uint64_t{header[5]} << 8;
        const uint8_t type = header[6];
        if (type == 1 || type == 2) first = pos;
        pos += HEADER + length;
        if ((type == 1 || type == 4) && first) {
            records.push_back({*first, pos});
            first.reset();
        }
    }
    return records;
}

/** Files LevelDB removes, kept aside with the size the MANIFEST had then: the state before an
 *  edit whose sync a power cut stopped still holds the files that edit made obsolete. */
class KeepRemoved : public leveldb::EnvWrapper
{
public:
    KeepRemoved(leveldb::Env* target, fs::path db, fs::path kept)
        : leveldb::EnvWrapper{target}, m_db{std::move(db)}, m_kept{std::move(kept)}
    {
        fs::create_directories(m_kept);
    }

    struct Removed {
        std::string name;
        std::string manifest;
        uint64_t manifest_size;
    };

    leveldb::Status RemoveFile(const std::string& f) override
    {
        const fs::path path{f};
        const std::string name = fs::PathToString(path.filename());
        if (!name.ends_with(".log") && !name.ends_with(".ldb")) return target()->RemoveFile(f);
        // A file of a name kept already was created again after its removal: that one was the
        // file LevelDB had.
        std::error_code error;
        if (fs::exists(m_kept / name, error)) return target()->RemoveFile(f);
        const std::string manifest = CurrentManifest(m_db);
        const uint64_t size = fs::file_size(m_db / manifest, error);
        const leveldb::Status s = target()->RenameFile(f, fs::PathToString(m_kept / name));
        if (s.ok()) {
            LOCK(m_mutex);
            m_removed.push_back({name, manifest, error ? 0 : size});
        }
        return s;
    }

    std::vector<Removed> RemovedSoFar() const
    {
        LOCK(m_mutex);
        return m_removed;
    }

private:
    const fs::path m_db;
    const fs::path m_kept;
    mutable Mutex m_mutex;
    std::vector<Removed> m_removed GUARDED_BY(m_mutex);
};

/** One batch as the plan makes it: its puts, and where its log record landed. */
struct Batch {
    std::vector<std::pair<Bytes, Bytes>> puts;
    std::string log;
    //! The record's first header (after the block trailer it may have skipped) and its end.
    uint64_t start{0};
    uint64_t end{0};
};

Bytes KeyOf(uint32_t batch, uint8_t put, size_t pad)
{
    Bytes key{'w', static_cast<uint8_t>(batch), static_cast<uint8_t>(batch >> 8), put};
    key.insert(key.end(), pad, 'k');
    return key;
}

/** The values are never zero, so that zeros in a log are always damage or a block's trailer. */
Bytes ValueOf(uint32_t batch, uint8_t put, size_t size)
{
    return Bytes(size, static_cast<uint8_t>(0x41 + (batch * 3 + put) % 50));
}

/** The plan's writer: batch after batch from the input's bytes (cycled; zeros when empty). */
class Writer
{
public:
    explicit Writer(FuzzInput& in)
    {
        m_specs = in.Bytes(24);
        if (m_specs.empty()) m_specs.push_back(0);
    }

    /** Writes the next batch into `db` at `dir`, of `big` bytes when set. */
    void WriteOne(CDBWrapper& db, const fs::path& dir, std::optional<size_t> big = std::nullopt)
    {
        const uint32_t index = static_cast<uint32_t>(m_batches.size());
        const uint8_t spec = m_specs[index % m_specs.size()];
        const size_t puts = big ? 1 : 1 + spec % 3;
        static constexpr size_t SIZES[]{200, 3000, 7000, 36000};
        Batch batch;
        for (size_t p = 0; p < puts; ++p) {
            const size_t size = big ? *big : SIZES[(spec >> 2) % 4] + 97 * ((index + p) % 16);
            // Now and then a long key, so that the tables' bounds make MANIFEST edits over a page.
            const size_t pad = (spec >> 4) % 8 == 7 && p == 0 ? 3000 : 0;
            batch.puts.emplace_back(KeyOf(index, static_cast<uint8_t>(p), pad),
                                    ValueOf(index, static_cast<uint8_t>(p), size));
        }
        const bool sync = (spec >> 7) != 0;
        const fs::path before = NewestLog(dir);
        const uint64_t start = before.empty() ? 0 : fs::file_size(before);
        CDBBatch write{db};
        for (const auto& [key, value] : batch.puts) write.Write(key, value);
        db.WriteBatch(write, sync);
        const fs::path log = NewestLog(dir);
        batch.log = fs::PathToString(log.filename());
        batch.start = log == before ? start : 0;
        // The writer fills a block's last bytes with zeros when no header fits there.
        if (LOG_BLOCK - batch.start % LOG_BLOCK < HEADER) batch.start += LOG_BLOCK - batch.start % LOG_BLOCK;
        batch.end = fs::file_size(log);
        m_batches.push_back(std::move(batch));
    }

    const std::vector<Batch>& Batches() const { return m_batches; }

private:
    Bytes m_specs;
    std::vector<Batch> m_batches;
};

DBParams Params(const fs::path& path, bool synchronous, leveldb::Env* env = nullptr)
{
    return DBParams{.path = path, .cache_size = CACHE_SIZE, .env = env, .all_writes_synchronous = synchronous};
}

/** Waits (up to a minute) until `done`; false when it never was. */
template <typename Done>
bool WaitFor(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    return true;
}

void CopyDatabase(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name == "LOCK" || name.starts_with("LOG") || entry.is_directory()) continue;
        fs::copy_file(entry.path(), to / name, fs::copy_options::overwrite_existing);
    }
}

/** The database the plan writes, as a crash leaves it. */
struct Written {
    fs::path path;
    std::vector<Batch> batches;
    //! The files LevelDB had removed by then.
    std::vector<KeepRemoved::Removed> removed;
};

Written WriteDatabase(FuzzInput& in, const fs::path& dir, bool synchronous, bool two_logs, bool big_last)
{
    const uint8_t shape = in.Byte();
    Writer writer{in};
    const fs::path live = dir / "live";
    test::FaultEnv faults;
    KeepRemoved env{&faults, live, dir / "removed"};
    {
        CDBWrapper db{Params(live, synchronous, &env)};
        for (int i = 0; i < 1 + shape % 6; ++i) writer.WriteOne(db, live);
    }
    Written written{.path = live, .batches = {}, .removed = {}};
    {
        // Opened again: a new MANIFEST whose edits are the state, the first log's table and one
        // for each table made after it.
        CDBWrapper db{Params(live, synchronous, &env)};
        const fs::path first = NewestLog(live);
        for (size_t n = 0; n < 400 && NewestLog(live) == first; ++n) writer.WriteOne(db, live);
        for (int i = 0; i < (shape >> 3) % 8; ++i) writer.WriteOne(db, live);
        if (!WaitFor([&] { return Logs(live).size() == 1; })) {
            for (const auto& [number, path] : Logs(live)) g_case += " " + fs::PathToString(path.filename());
            Require(false, "the older logs' tables were not made within a minute");
        }
        if (two_logs) {
            faults.hold_table_writes = true;
            const fs::path older = NewestLog(live);
            for (size_t n = 0; n < 400 && NewestLog(live) == older; ++n) writer.WriteOne(db, live);
            for (int i = 0; i < (shape >> 6) && fs::file_size(NewestLog(live)) < HELD_LOG_BYTES; ++i) {
                writer.WriteOne(db, live);
            }
            if (big_last && fs::file_size(NewestLog(live)) < HELD_LOG_BYTES) writer.WriteOne(db, live, 70000);
            // The one background thread waits at the table's creation: nothing changes the files.
            Require(WaitFor([&] { return faults.held > 0; }), "the newer log's table was never begun");
            written.path = dir / "copy";
            CopyDatabase(live, written.path);
            written.removed = env.RemovedSoFar();
            faults.hold_table_writes = false;
        } else if (big_last) {
            writer.WriteOne(db, live, 70000);
        }
    }
    if (!two_logs) written.removed = env.RemovedSoFar();
    written.batches = writer.Batches();
    return written;
}

enum Kind : uint8_t {
    ZEROS_TO_END,         //!< zeros from a page boundary of the newest log to its end
    MIDDLE_TORN,          //!< a record over three blocks torn inside its MIDDLE fragment
    CUT_SHORT,            //!< the newest log cut short
    FLIPPED_BYTE,         //!< a byte changed in a record with a whole record after it
    ZERO_PAGE,            //!< a zero page with whole records after it
    SEVEN_ZEROS,          //!< seven zeros over a header off a page boundary, records after it
    OLDER_CUT,            //!< the older of two logs cut at a record boundary
    OLDER_CUT_NEWER_TORN, //!< that, and the newest log's last record torn
    MANIFEST_TORN,        //!< the MANIFEST's last edit torn, as a power cut during its sync
    MANIFEST_CUT_EARLIER, //!< the MANIFEST cut inside an earlier edit
    CURRENT_DAMAGED,      //!< CURRENT naming a missing MANIFEST, or cut short
    KINDS,
};

/** What the open must do after the damage. */
struct Expected {
    bool must_open{false};
    bool must_refuse{false};
    //! When it opens: the batches it holds at least, and exactly when set.
    uint32_t min_kept{0};
    std::optional<uint32_t> kept{};
    //! The repair changes no log, MANIFEST or CURRENT.
    bool unchanged{false};
};

/** The batches whose records end at or before `offset` of `log`, and every one in an older log. */
uint32_t BatchesBefore(const std::vector<Batch>& batches, const std::string& log, uint64_t offset)
{
    const uint64_t number = *LogNumber(log);
    uint32_t n{0};
    for (const Batch& b : batches) {
        const uint64_t b_number = *LogNumber(b.log);
        if (b_number < number || (b_number == number && b.end <= offset)) ++n;
    }
    return n;
}

/** Whether the byte at `pos` of a record from `start` lies in one of its fragments' headers. */
bool InAHeader(uint64_t start, uint64_t pos) { return pos < start + HEADER || pos % LOG_BLOCK < HEADER; }

/** Damages the database as `kind` says; nothing when the database has no place for it. */
std::optional<Expected> Damage(Kind kind, FuzzInput& in, const Written& w, bool synchronous)
{
    const fs::path& dir = w.path;
    const std::vector<Batch>& batches = w.batches;
    const uint32_t writes = static_cast<uint32_t>(batches.size());
    const auto logs = Logs(dir);
    if (logs.empty() || batches.empty()) return std::nullopt;
    const fs::path newest = logs.rbegin()->second;
    const std::string newest_name = fs::PathToString(newest.filename());
    const uint64_t newest_size = fs::file_size(newest);
    const uint32_t pick = in.U32();
    const Batch& last = batches.back();
    // The batches whose records are still in a log, not only in a table.
    std::vector<const Batch*> in_logs;
    for (const Batch& b : batches) {
        if (logs.contains(*LogNumber(b.log))) in_logs.push_back(&b);
    }
    Expected e;
    switch (kind) {
    case ZEROS_TO_END: {
        if (newest_size == 0) return std::nullopt;
        const uint64_t page = pick % ((newest_size + PAGE - 1) / PAGE) * PAGE;
        Zero(newest, page, newest_size);
        e.must_open = true;
        e.kept = BatchesBefore(batches, newest_name, page);
        return e;
    }
    case MIDDLE_TORN: {
        const uint64_t middle = (last.start / LOG_BLOCK + 1) * LOG_BLOCK;
        if (last.log != newest_name || last.end <= middle + LOG_BLOCK) return std::nullopt;
        Zero(newest, middle + pick % 8 * PAGE, middle + LOG_BLOCK);
        e.must_open = true;
        e.kept = writes - 1;
        return e;
    }
    case CUT_SHORT: {
        if (newest_size == 0) return std::nullopt;
        // Mostly inside the last record; now and then anywhere.
        uint64_t at = pick % newest_size;
        if (last.log == newest_name && pick % 4 != 0) at = last.start + pick % (last.end - last.start);
        fs::resize_file(newest, at);
        e.must_open = true;
        e.kept = BatchesBefore(batches, newest_name, at);
        return e;
    }
    case FLIPPED_BYTE: {
        if (in_logs.size() < 2) return std::nullopt;
        const Batch& b = *in_logs[pick % (in_logs.size() - 1)];
        const uint64_t pos = b.start + in.U32() % (b.end - b.start);
        std::string byte = ReadBytes(dir / b.log).substr(pos, 1);
        const uint8_t mask = static_cast<uint8_t>(1 + in.Byte() % 255);
        byte[0] = static_cast<char>(static_cast<uint8_t>(byte[0]) ^ mask);
        if (byte[0] == 0) byte[0] = static_cast<char>(mask == 0xff ? 0x7f : 0xff);
        Overwrite(dir / b.log, pos, byte);
        // In a payload the checksum fails and nothing looks like a power cut. A changed header
        // may make any shape, and the open then holds a prefix or is refused.
        if (!InAHeader(b.start, pos)) {
            e.must_refuse = true;
            e.unchanged = true;
        }
        return e;
    }
    case ZERO_PAGE: {
        // A page wholly before the last record's start: a whole record follows it.
        std::vector<std::pair<std::string, uint64_t>> pages;
        for (const auto& [number, path] : logs) {
            const std::string name = fs::PathToString(path.filename());
            uint64_t whole_from{0};
            for (const Batch& b : batches) {
                if (*LogNumber(b.log) > number) whole_from = UINT64_MAX;
                if (b.log == name) whole_from = std::max(whole_from, b.start);
            }
            const uint64_t size = fs::file_size(path);
            for (uint64_t page = 0; page < size && page + PAGE <= whole_from; page += PAGE)
                pages.emplace_back(name, page);
        }
        if (pages.empty()) return std::nullopt;
        const auto& [name, page] = pages[pick % pages.size()];
        Zero(dir / name, page, std::min(page + PAGE, fs::file_size(dir / name)));
        if (synchronous) {
            e.must_refuse = true;
            e.unchanged = true;
        } else {
            e.min_kept = BatchesBefore(batches, name, page);
        }
        return e;
    }
    case SEVEN_ZEROS: {
        std::vector<const Batch*> headers;
        for (size_t i = 0; i + 1 < in_logs.size(); ++i) {
            const Batch& b = *in_logs[i];
            if (b.start % PAGE == 0) continue;
            // The zeros begin at the header: the byte before it is a value's.
            if (ReadBytes(dir / b.log).at(b.start - 1) == 0) continue;
            headers.push_back(&b);
        }
        if (headers.empty()) return std::nullopt;
        const Batch& b = *headers[pick % headers.size()];
        Zero(dir / b.log, b.start, b.start + HEADER);
        e.unchanged = true;
        return e;
    }
    case OLDER_CUT:
    case OLDER_CUT_NEWER_TORN: {
        if (logs.size() < 2) return std::nullopt;
        const fs::path older = std::prev(logs.end(), 2)->second;
        const std::string older_name = fs::PathToString(older.filename());
        std::vector<uint64_t> boundaries{0};
        for (const Batch& b : batches) {
            if (b.log == older_name) boundaries.push_back(b.end);
        }
        boundaries.pop_back();
        if (boundaries.empty()) return std::nullopt;
        const uint64_t at = boundaries[pick % boundaries.size()];
        fs::resize_file(older, at);
        if (kind == OLDER_CUT_NEWER_TORN) {
            if (last.log != newest_name) return std::nullopt;
            const uint64_t page = (last.start / PAGE + 1) * PAGE;
            if (page < last.end) {
                Zero(newest, page, last.end);
            } else {
                fs::resize_file(newest, last.start + (last.end - last.start) / 2);
            }
        }
        // A power cut can leave the older log's last pages unwritten and the newer's written,
        // unless every write was synced (each after the older log's sync): a whole batch in the
        // newer log then shows the loss. The newer's only batch torn leaves nothing to show it.
        const auto newer_whole = std::count_if(batches.begin(), batches.end(), [&](const Batch& b) {
            return b.log == newest_name && (kind == OLDER_CUT || &b != &last);
        });
        if (synchronous && newer_whole > 0) {
            e.must_refuse = true;
        } else {
            e.must_open = true;
            e.kept = BatchesBefore(batches, older_name, at);
        }
        return e;
    }
    case MANIFEST_TORN: {
        const std::string manifest = CurrentManifest(dir);
        const std::vector<Span> edits = RecordsOf(ReadBytes(dir / manifest));
        // A new MANIFEST is named by CURRENT only once its first edits were synced.
        if (edits.size() < 3) return std::nullopt;
        const Span edit = edits.back();
        const uint64_t page = (edit.start / PAGE + 1) * PAGE;
        if (page < edit.end) {
            Zero(dir / manifest, page + pick % ((edit.end - page + PAGE - 1) / PAGE) * PAGE, edit.end);
        } else {
            fs::resize_file(dir / manifest, edit.start + 1 + pick % (edit.end - edit.start - 1));
        }
        // What that edit made obsolete was removed only after its sync returned.
        for (const KeepRemoved::Removed& r : w.removed) {
            if (r.manifest == manifest && r.manifest_size > edit.start) {
                fs::copy_file(w.path.parent_path() / "removed" / r.name, dir / r.name,
                              fs::copy_options::overwrite_existing);
            }
        }
        e.must_open = true;
        e.kept = writes;
        return e;
    }
    case MANIFEST_CUT_EARLIER: {
        const std::string manifest = CurrentManifest(dir);
        const std::vector<Span> edits = RecordsOf(ReadBytes(dir / manifest));
        if (edits.size() < 2) return std::nullopt;
        const Span edit = edits[pick % (edits.size() - 1)];
        fs::resize_file(dir / manifest, edit.start + 1 + in.U32() % (edit.end - edit.start - 1));
        return e;
    }
    case CURRENT_DAMAGED: {
        if (pick % 2) {
            test::WriteTextFile(dir / "CURRENT", "MANIFEST-999999\n");
        } else {
            const std::string current = ReadBytes(dir / "CURRENT");
            fs::resize_file(dir / "CURRENT", pick % current.size());
        }
        return e;
    }
    case KINDS: break;
    }
    return std::nullopt;
}

/** The log-format files of `dir` and CURRENT, by name. */
std::map<std::string, std::string> Files(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name.ends_with(".log") || name.starts_with("MANIFEST-") || name == "CURRENT") {
            files.emplace(name, ReadBytes(entry.path()));
        }
    }
    return files;
}

/** How many batches the database holds, checked to be a prefix of the writes, each whole. */
uint32_t HeldPrefix(const CDBWrapper& db, const std::vector<Batch>& batches)
{
    uint32_t held{0};
    bool gap{false};
    for (const Batch& b : batches) {
        size_t present{0};
        for (const auto& [key, value] : b.puts) {
            Bytes read;
            if (!db.Read(key, read)) continue;
            Require(read == value, "a value read back differs");
            ++present;
        }
        // A batch is written whole or not at all, and none after one that is missing.
        Require(present == 0 || present == b.puts.size(), "a batch is held in part");
        if (present == 0) {
            gap = true;
        } else {
            Require(!gap, "a batch is held after one that is missing");
            ++held;
        }
    }
    return held;
}

} // namespace

FUZZ_TARGET(db_log_repair)
{
    FuzzInput in{buffer};
    g_case = "while writing; logs:";
    const uint8_t head = in.Byte();
    const Kind kind = static_cast<Kind>(head % KINDS);
    const bool synchronous = (in.Byte() & 1) != 0;
    const bool two_logs = kind == OLDER_CUT || kind == OLDER_CUT_NEWER_TORN || (head / KINDS) % 2 != 0;
    const bool big_last = kind == MIDDLE_TORN || (head / KINDS) % 4 >= 2;
    test::TempDir dir;
    const Written written = WriteDatabase(in, dir.path(), synchronous, two_logs, big_last);
    g_case = tinyformat::format("damage %d, %s writes, %u batches; files:", static_cast<int>(kind),
                                synchronous ? "synchronous" : "unsynchronous", written.batches.size());
    for (const auto& [number, path] : Logs(written.path)) {
        g_case += tinyformat::format(" %s %u", fs::PathToString(path.filename()), fs::file_size(path));
    }
    const std::optional<Expected> expected = Damage(kind, in, written, synchronous);
    if (!expected) return;
    if (expected->kept) g_case += tinyformat::format("; batches to keep %u", *expected->kept);

    const std::map<std::string, std::string> before = Files(written.path);
    const util::Result<void> repaired = DropTornLogTail(written.path, synchronous);
    if (expected->unchanged) Require(Files(written.path) == before, "the repair changed the files");
    if (expected->must_open) Require(static_cast<bool>(repaired), "the repair refused a power cut's shape");

    std::unique_ptr<CDBWrapper> db;
    try {
        db = std::make_unique<CDBWrapper>(Params(written.path, synchronous));
    } catch (const dbwrapper_error&) {
        if (expected->unchanged) Require(Files(written.path) == before, "the refused open changed the files");
    }
    // A read that fails after the open is a finding too: it escapes.
    std::optional<uint32_t> held;
    if (db) held = HeldPrefix(*db, written.batches);
    g_case += held ? tinyformat::format("; held %u", *held) : std::string{"; refused"};
    if (expected->must_open) Require(held.has_value(), "the open refused a power cut's shape");
    if (expected->must_refuse) Require(!held, "the open took damage it must refuse");
    if (held) {
        Require(*held >= expected->min_kept, "whole batches before the damage were dropped");
        if (expected->kept) Require(*held == *expected->kept, "not the batches before the damage");
    }
}
