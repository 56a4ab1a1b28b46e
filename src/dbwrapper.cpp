#include <dbwrapper.h>

#include <dbwrapper_env.h>
#include <dbwrapper_faults.h>
#include <dbwrapper_logs.h>

#include <util/fs.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/threadnames.h>
#include <util/tinyformat.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

const std::string OBFUSCATE_KEY_RECORD{"\000obfuscate_key", 14};

namespace {

//! LevelDB's default limit of open table files, which the node keeps.
constexpr int LEVELDB_DEFAULT_MAX_OPEN_FILES{1000};

/** Logs and throws `text`: as dbwrapper_damage_error when `damage`, else as dbwrapper_error. */
[[noreturn]] void ThrowFatal(const std::string& text, bool damage = false)
{
    LogError("%s", text);
    LogInfo("You can use -debug=leveldb to get more complete diagnostic messages");
    if (damage) throw dbwrapper_damage_error{text};
    throw dbwrapper_error{text};
}

void HandleError(const leveldb::Status& status)
{
    if (status.ok()) return;
    const std::string text = status.ToString();
    ThrowFatal(std::string{LEVELDB_FATAL_PREFIX} + text, /*damage=*/ShowsDamage(text));
}

/** Throws for a failed open: dbwrapper_access_error when access is the cause, naming `path`. */
void HandleOpenError(const leveldb::Status& status, const fs::path& path)
{
    if (status.ok()) return;
    const std::string text = status.ToString();
    if (const std::optional<std::string> cause = AccessFailureCause(text)) {
        const std::string message =
            tinyformat::format("Cannot open the database in %s: %s (%s)", fs::PathToString(path), *cause, text);
        LogError("%s", message);
        throw dbwrapper_access_error{message};
    }
    HandleError(status);
}

leveldb::Slice ToSlice(std::span<const std::byte> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::byte> FromSlice(const leveldb::Slice& slice)
{
    return {reinterpret_cast<const std::byte*>(slice.data()), slice.size()};
}

// Routes LevelDB's own diagnostics (from any of its threads) into the "leveldb" category.
class CVorlaneLevelDBLogger : public leveldb::Logger
{
public:
    void Logv(const char* format, va_list ap) override
    {
        if (!LogAcceptCategory(VLLog::LEVELDB, VLLog::Level::DEBUG)) return;
        // Most lines fit the stack buffer; a longer one is formatted again into a bounded heap
        // buffer and cut there.
        char small[500];
        va_list copy;
        va_copy(copy, ap);
        const int needed = std::vsnprintf(small, sizeof(small), format, copy);
        va_end(copy);
        if (needed < 0) return;
        std::string text;
        if (static_cast<size_t>(needed) < sizeof(small)) {
            text.assign(small, needed);
        } else {
            std::vector<char> large(30000);
            va_copy(copy, ap);
            const int written = std::vsnprintf(large.data(), large.size(), format, copy);
            va_end(copy);
            if (written < 0) return;
            text.assign(large.data(), std::min<size_t>(written, large.size() - 1));
        }
        if (!text.empty() && text.back() == '\n') text.pop_back();
        LogDebug(VLLog::LEVELDB, "%s\n", text);
    }
};

/** Syncs every write-ahead log in `dir`, oldest first, so that a sync cut short leaves whole
 *  logs up to some point, as LevelDB's recovery expects. LevelDB syncs only the log a synchronous
 *  write lands in, and it starts a new log whenever a write fills the write buffer, closing the
 *  old one unsynced; until the old log's records reach a table, a power cut may take them while a
 *  later synchronous write survives. A log removed since the listing had its records in a synced
 *  table already. One removed between the check and the opening is created again empty, and
 *  removed again here: LevelDB would remove it only at its next compaction or open, and until
 *  then the folder holds a log of a number its MANIFEST had left behind. */
leveldb::Status SyncLogs(leveldb::Env& env, const std::string& dir)
{
    std::vector<std::string> children;
    leveldb::Status status = env.GetChildren(dir, &children);
    std::erase_if(children, [](const std::string& child) { return !child.ends_with(".log"); });
    // Log names are decimal numbers, zero-padded to six digits and longer beyond them.
    std::sort(children.begin(), children.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const std::string& child : children) {
        if (!status.ok()) break;
        const std::string name = dir + "/" + child;
        // An empty log holds nothing to sync.
        uint64_t size{0};
        if (!env.GetFileSize(name, &size).ok() || size == 0) continue;
        leveldb::WritableFile* raw = nullptr;
        status = env.NewAppendableFile(name, &raw);
        if (!status.ok()) break;
        const std::unique_ptr<leveldb::WritableFile> file{raw};
        status = file->Sync();
        const leveldb::Status closed = file->Close();
        if (status.ok()) status = closed;
        // A log never shrinks: empty now, it is the one the opening created again.
        if (env.GetFileSize(name, &size).ok() && size == 0) (void)env.RemoveFile(name);
    }
    return status;
}

leveldb::Options MakeOptions(size_t cache_size, const DBTuning& tuning)
{
    static std::once_flag reader_notice;
    std::call_once(reader_notice, [] {
        LogInfo("LevelDB reads table files without memory maps, keeping at most %d of them open\n",
                TableDescriptorBound());
    });
    leveldb::Options options;
    options.block_cache = leveldb::NewLRUCache(cache_size / 2);
    options.write_buffer_size = cache_size / 4;
    options.filter_policy = leveldb::NewBloomFilterPolicy(10);
    // Debian's LevelDB is built with Snappy; coin records are small and hashes do not compress.
    options.compression = leveldb::kNoCompression;
    options.info_log = new CVorlaneLevelDBLogger();
    options.paranoid_checks = true;
    options.max_file_size = tuning.table_file_size;
    LogDebug(VLLog::LEVELDB, "LevelDB using max_open_files=%d (default=%d)\n", options.max_open_files, LEVELDB_DEFAULT_MAX_OPEN_FILES);
    options.create_if_missing = true;
    return options;
}

} // namespace

void NameLevelDBBackgroundThread()
{
    // Scheduled before any other job, the renaming runs first on the thread it starts.
    static std::once_flag named;
    std::call_once(named,
                   [] { leveldb::Env::Default()->Schedule([](void*) { util::RenameThread("leveldb"); }, nullptr); });
}

struct LevelDBContext {
    std::unique_ptr<leveldb::Env> owned_env;
    leveldb::Options options;
    leveldb::ReadOptions readoptions;
    leveldb::ReadOptions iteroptions;
    leveldb::WriteOptions writeoptions;
    leveldb::WriteOptions syncoptions;
    std::unique_ptr<leveldb::DB> db;

    ~LevelDBContext()
    {
        db.reset();
        delete options.filter_policy;
        delete options.info_log;
        delete options.block_cache;
        options.env = nullptr;
        owned_env.reset();
    }
};

CDBWrapper::CDBWrapper(const DBParams& params)
    : m_db_context{std::make_unique<LevelDBContext>()},
      m_log_name{fs::PathToString(params.path.stem())}, m_db_path{params.path}, m_in_memory{params.in_memory},
      m_on_write_failure{params.on_write_failure}, m_all_writes_synchronous{params.all_writes_synchronous}
{
    LevelDBContext& ctx = DBContext();
    ctx.readoptions.verify_checksums = true;
    ctx.iteroptions.verify_checksums = true;
    ctx.iteroptions.fill_cache = false;
    ctx.syncoptions.sync = true;
    ctx.options = MakeOptions(params.cache_size, params.options);

    if (params.in_memory) {
        ctx.owned_env.reset(leveldb::NewMemEnv(leveldb::Env::Default()));
        ctx.options.env = ctx.owned_env.get();
    } else {
        ctx.options.env = params.env ? params.env : NonMappingEnv();
        if (params.wipe) {
            LogInfo("Wiping LevelDB in %s\n", fs::PathToString(params.path));
            HandleError(leveldb::DestroyDB(fs::PathToString(params.path), ctx.options));
        }
        fs::create_directories(params.path);
        LogInfo("Opening LevelDB in %s\n", fs::PathToString(params.path));
    }
    if (!params.in_memory) {
        const util::Result<void> mended = DropTornLogTail(params.path, params.all_writes_synchronous);
        if (!mended) ThrowFatal("Fatal LevelDB error: " + mended.GetError().original, /*damage=*/true);
    }
    leveldb::DB* db = nullptr;
    // An existing database is never opened as a new one: LevelDB would drop its tables. Decided
    // last before the open, after anything that mends the folder's files.
    ctx.options.create_if_missing = params.in_memory || params.wipe || IsNewDatabaseFolder(params.path);
    HandleOpenError(leveldb::DB::Open(ctx.options, fs::PathToString(params.path), &db), params.path);
    ctx.db.reset(db);
    if (!params.in_memory) CheckTableSizes();
    LogInfo("Opened LevelDB successfully\n");

    if (params.options.compact_on_open) {
        LogInfo("Starting database compaction of %s\n", fs::PathToString(params.path));
        CompactAll();
        LogInfo("Finished database compaction of %s\n", fs::PathToString(params.path));
    }

    // The key record itself is stored in the clear: m_obfuscation is still all zero here.
    const std::span<const std::byte> key_record{reinterpret_cast<const std::byte*>(OBFUSCATE_KEY_RECORD.data()), OBFUSCATE_KEY_RECORD.size()};
    if (std::optional<std::string> raw = ReadImpl(key_record)) {
        // A key record that does not decode would leave every value undecodable garbage, and a
        // database used without its key would silently mix two encodings: refuse to open.
        try {
            SpanReader reader{std::as_bytes(std::span{raw->data(), raw->size()})};
            reader >> m_obfuscation;
        } catch (const std::exception& e) {
            ThrowFatal(tinyformat::format("%sdamaged obfuscation key record in %s: %s", LEVELDB_FATAL_PREFIX,
                                          fs::PathToString(params.path), e.what()),
                       /*damage=*/true);
        }
    } else if (params.obfuscate_values && IsEmptyDatabase()) {
        FastRandomContext rng;
        const uint64_t r = rng.rand64();
        std::array<std::byte, Obfuscation::KEY_SIZE> bytes;
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(r >> (8 * i));
        const Obfuscation fresh{bytes};
        DataStream value;
        value << fresh;
        HandleError(ctx.db->Put(m_all_writes_synchronous ? ctx.syncoptions : ctx.writeoptions, ToSlice(key_record),
                                ToSlice({value.data(), value.size()})));
        m_obfuscation = fresh;
        LogInfo("Wrote new obfuscation key for %s: %s", fs::PathToString(params.path), m_obfuscation.HexKey());
    }
    LogInfo("Using obfuscation key for %s: %s", fs::PathToString(params.path), m_obfuscation.HexKey());
}

CDBWrapper::~CDBWrapper() = default;

CDBWrapper::ReadBuffers& CDBWrapper::ThreadReadBuffers()
{
    thread_local ReadBuffers buffers;
    return buffers;
}

bool CDBWrapper::ReadInto(std::span<const std::byte> key, std::string& value) const
{
    const leveldb::Status status = DBContext().db->Get(DBContext().readoptions, ToSlice(key), &value);
    if (status.IsNotFound()) return false;
    if (!status.ok()) {
        LogError("LevelDB read failure: %s", status.ToString());
        HandleError(status);
    }
    return true;
}

std::optional<std::string> CDBWrapper::ReadImpl(std::span<const std::byte> key) const
{
    std::string value;
    if (!ReadInto(key, value)) return std::nullopt;
    return value;
}

bool CDBWrapper::ExistsImpl(std::span<const std::byte> key) const
{
    return ReadInto(key, ThreadReadBuffers().value);
}

size_t CDBWrapper::WriteBufferSize() const
{
    return DBContext().options.write_buffer_size;
}

void CDBWrapper::ThrowUndecodable(std::span<const std::byte> key, const char* what) const
{
    ThrowFatal(tinyformat::format("%sundecodable value of key %s in %s: %s", LEVELDB_FATAL_PREFIX, HexStr(key),
                                  m_log_name, what),
               /*damage=*/true);
}

bool CDBWrapper::WriteFailed() const
{
    LOCK(m_write_mutex);
    return m_write_failure.has_value();
}

bool CDBWrapper::WriteBatch(CDBBatch& batch, bool fSync)
{
    // A failed append may leave a record of the write-ahead log cut short: its header without
    // its payload, or the writer's count of its position in the log ahead of the bytes on disk.
    // LevelDB goes on appending to that log after such a failure (only a failed sync stops it),
    // and a log damaged in its middle is refused at the next open under paranoid checks; without
    // them the damaged stretch would be skipped together with good records after it that were
    // reported written. A record cut short at the end of the log is what a crash during a write
    // leaves, and recovery drops it. So the first failed write is the last write: the database
    // stays readable but refuses writes until it is opened again, and the cut-off record stays
    // the log's last one. Every write the node cannot do without reports a fatal error, so the
    // node stops, and the next start replays from the block files what the databases lack.
    fSync = fSync || m_all_writes_synchronous;
    const bool log_memory = LogAcceptCategory(VLLog::LEVELDB, VLLog::Level::DEBUG);
    double mem_before = 0;
    leveldb::Status status;
    {
        LOCK(m_write_mutex);
        if (m_write_failure) {
            LogDebug(VLLog::LEVELDB, "%s takes no writes after a failed one until it is opened again\n", m_log_name);
            // Refused with the first failure's kind too: a write LevelDB failed for damage (its
            // own, or a compaction's that it returns for every write) is damage, which an owner
            // that can rebuild the contents mends, and every refusal after it is too.
            ThrowFatal(*m_write_failure, /*damage=*/ShowsDamage(*m_write_failure));
        }
        if (log_memory) mem_before = DynamicMemoryUsage() / 1024.0 / 1024;
        // A synchronous write commits what the unsynchronous ones before it left (the coins of a
        // flush before its best block, an index's entries before its locator): they are made
        // durable first, in whichever logs they are. A failed sync leaves their state unknown,
        // which is a failed write.
        if (fSync && !m_in_memory) status = SyncLogs(*DBContext().options.env, fs::PathToString(m_db_path));
        if (status.ok()) {
            status =
                DBContext().db->Write(fSync ? DBContext().syncoptions : DBContext().writeoptions, batch.m_batch.get());
        }
        if (!status.ok()) m_write_failure = std::string{LEVELDB_FATAL_PREFIX} + status.ToString();
    }
    if (!status.ok() && m_on_write_failure) m_on_write_failure(std::string{LEVELDB_FATAL_PREFIX} + status.ToString());
    HandleError(status);
    if (log_memory) {
        const double mem_after = DynamicMemoryUsage() / 1024.0 / 1024;
        LogDebug(VLLog::LEVELDB, "WriteBatch memory usage: db=%s, before=%.1fMiB, after=%.1fMiB\n", m_log_name, mem_before, mem_after);
    }
    return true;
}

std::unique_ptr<CDBIterator> CDBWrapper::NewIterator() const
{
    return std::make_unique<CDBIterator>(*this, std::unique_ptr<leveldb::Iterator>{DBContext().db->NewIterator(DBContext().iteroptions)});
}

bool CDBWrapper::IsEmptyDatabase() const
{
    std::unique_ptr<CDBIterator> it{NewIterator()};
    it->SeekToFirst();
    return !it->IsValid();
}

uint64_t CDBWrapper::EstimateRangeSizeImpl(std::span<const std::byte> begin, std::span<const std::byte> end) const
{
    const leveldb::Range range{ToSlice(begin), ToSlice(end)};
    uint64_t size = 0;
    DBContext().db->GetApproximateSizes(&range, 1, &size);
    return size;
}

void CDBWrapper::CheckTableSizes() const
{
    leveldb::Env& env = *DBContext().options.env;
    const std::optional<std::string> tables = ReadProperty("leveldb.sstables");
    if (!tables) return;
    const std::optional<std::string> damage =
        FindTableOfAnotherSize(*tables, fs::PathToString(m_db_path), [&](const std::string& path) {
            uint64_t size{0};
            return env.GetFileSize(path, &size).ok() ? std::optional{size} : std::nullopt;
        });
    if (damage) ThrowFatal(*damage, /*damage=*/true);
}

void CDBWrapper::CompactAll()
{
    leveldb::Status status;
    {
        LOCK(m_write_mutex);
        if (m_write_failure) ThrowFatal(*m_write_failure, /*damage=*/ShowsDamage(*m_write_failure));
        DBContext().db->CompactRange(nullptr, nullptr);
        // CompactRange reports nothing: a compaction that failed leaves its error for the next
        // write, which an empty batch is, so that a failed one is never taken for done.
        leveldb::WriteBatch empty;
        status = DBContext().db->Write(DBContext().writeoptions, &empty);
        if (!status.ok()) m_write_failure = "Fatal LevelDB error: " + status.ToString();
    }
    if (!status.ok() && m_on_write_failure) m_on_write_failure("Fatal LevelDB error: " + status.ToString());
    HandleError(status);
}

std::optional<std::string> CDBWrapper::ReadProperty(const std::string& name) const
{
    std::string value;
    if (!DBContext().db->GetProperty(name, &value)) return std::nullopt;
    return value;
}

size_t CDBWrapper::DynamicMemoryUsage() const
{
    const std::optional<std::string> text = ReadProperty("leveldb.approximate-memory-usage");
    if (text && !text->empty() && text->size() <= 20 &&
        std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        uint64_t value = 0;
        bool overflow = false;
        for (const char c : *text) {
            const uint64_t digit = static_cast<uint64_t>(c - '0');
            if (value > (UINT64_MAX - digit) / 10) overflow = true;
            value = value * 10 + digit;
        }
        if (!overflow) return static_cast<size_t>(value);
    }
    LogDebug(VLLog::LEVELDB, "Failed to get approximate-memory-usage property\n");
    return 0;
}

CDBBatch::CDBBatch(const CDBWrapper& parent)
    : m_parent{parent}, m_batch{std::make_unique<leveldb::WriteBatch>()} {}

CDBBatch::~CDBBatch() = default;

void CDBBatch::Clear()
{
    m_batch->Clear();
    m_estimated_size = DBWRAPPER_BATCH_HEADER_SIZE;
}

void CDBBatch::PutObfuscated(std::span<const std::byte> key, DataStream& value)
{
    m_parent.m_obfuscation(std::span<std::byte>{value.data(), value.size()});
    m_batch->Put(ToSlice(key), ToSlice({value.data(), value.size()}));
    // LevelDB's record: a tag byte and both lengths as varint32 (one byte below 128, two below
    // 16,384).
    m_estimated_size += 3 + (key.size() > 127) + key.size() + (value.size() > 127) + value.size();
}

void CDBBatch::EraseKey(std::span<const std::byte> key)
{
    m_batch->Delete(ToSlice(key));
    m_estimated_size += 2 + (key.size() > 127) + key.size();
}

CDBIterator::CDBIterator(const CDBWrapper& parent, std::unique_ptr<leveldb::Iterator> it)
    : m_parent{parent}, m_it{std::move(it)} {}

CDBIterator::~CDBIterator() = default;

bool CDBIterator::IsValid() const { return m_it->Valid(); }
void CDBIterator::CheckStatus() const { HandleError(m_it->status()); }
// An iterator that stops on damage must not look like one that reached the end: a walk over the
// coins would otherwise hash or count a truncated set. The status is looked at once the walk has
// ended rather than after every step, which costs about 8 % of a walk over the coins; a walk that
// stops before the end calls CheckStatus itself.
void CDBIterator::CheckEnd() const
{
    if (!m_it->Valid()) CheckStatus();
}
void CDBIterator::SeekToFirst()
{
    m_it->SeekToFirst();
    CheckEnd();
}
void CDBIterator::SeekImpl(std::span<const std::byte> key)
{
    m_it->Seek(ToSlice(key));
    CheckEnd();
}
void CDBIterator::Advance()
{
    m_it->Next();
    CheckEnd();
}
std::span<const std::byte> CDBIterator::KeyBytes() const { return FromSlice(m_it->key()); }
std::span<const std::byte> CDBIterator::ValueBytes() const { return FromSlice(m_it->value()); }

void CDBIterator::ApplyObfuscation(DataStream& value) const
{
    m_parent.GetObfuscationKey()(std::span<std::byte>{value.data(), value.size()});
}

bool DestroyLevelDB(const std::string& path_str)
{
    return leveldb::DestroyDB(path_str, {}).ok();
}

util::Result<void> DatabaseSanityCheck()
{
    return {};
}
