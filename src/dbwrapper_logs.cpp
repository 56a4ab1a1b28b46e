#include <dbwrapper_logs.h>

#include <dbwrapper_faults.h>
#include <util/endian.h>
#include <util/logging.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// LevelDB's log format: the file is a sequence of 32 KiB blocks; a block holds physical records,
// each a 7-byte header (masked CRC32C of the type byte and the payload, 2-byte length, type) and
// its payload, and ends in fewer than 7 bytes of zeros when no header fits. A logical record is
// one FULL physical record or a FIRST, any MIDDLE and a LAST. A write-ahead log's logical record
// is a write batch, which begins with its sequence number (8 bytes) and its count of puts and
// deletes (4 bytes); its writes take the numbers from that one on.
constexpr uint64_t LOG_BLOCK_SIZE{32768};
constexpr size_t LOG_HEADER_SIZE{7};
constexpr uint64_t FILE_PAGE_SIZE{4096};
constexpr size_t BATCH_HEADER_SIZE{12};
enum RecordType : uint8_t { ZERO = 0, FULL = 1, FIRST = 2, MIDDLE = 3, LAST = 4 };

// The tags of a MANIFEST edit that its walk must step over or reads.
enum EditTag : uint32_t {
    COMPARATOR = 1,
    LOG_NUMBER = 2,
    NEXT_FILE_NUMBER = 3,
    LAST_SEQUENCE = 4,
    COMPACT_POINTER = 5,
    DELETED_FILE = 6,
    NEW_FILE = 7,
    PREV_LOG_NUMBER = 9,
};
constexpr uint32_t LEVELDB_LEVELS{7};

/** CRC32C (Castagnoli, reflected polynomial 0x82F63B78), as LevelDB's checksums use it. */
class Crc32c
{
public:
    Crc32c()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t crc = i;
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
            m_table[i] = crc;
        }
    }
    uint32_t Extend(uint32_t crc, std::span<const unsigned char> bytes) const
    {
        crc = ~crc;
        for (const unsigned char b : bytes) crc = m_table[(crc ^ b) & 0xff] ^ (crc >> 8);
        return ~crc;
    }

private:
    std::array<uint32_t, 256> m_table{};
};

uint32_t UnmaskCrc(uint32_t masked)
{
    const uint32_t rotated = masked - 0xa282ead8u;
    return (rotated >> 17) | (rotated << 15);
}

/** Whether the physical record whose header starts `record` (which holds its payload too) has
 *  the checksum its header states. */
uint32_t Crc32cOf(std::span<const unsigned char> bytes)
{
    static const Crc32c crc32c;
    return crc32c.Extend(0, bytes);
}

bool ChecksumMatches(std::span<const unsigned char> record)
{
    return Crc32cOf(record.subspan(6)) == UnmaskCrc(ReadLE32(record.data()));
}

bool AllZero(std::span<const unsigned char> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

/** A log or MANIFEST file, read at any offset. */
class LogFile
{
public:
    explicit LogFile(const fs::path& path) : m_in{path, std::ios::binary}
    {
        std::error_code error;
        m_size = fs::file_size(path, error);
        m_ok = !error && m_in.good();
    }
    bool Ok() const { return m_ok; }
    uint64_t Size() const { return m_size; }
    /** Reads the `out.size()` bytes from `offset` on; false when they do not read. */
    [[nodiscard]] bool Read(uint64_t offset, std::span<unsigned char> out)
    {
        m_in.clear();
        m_in.seekg(static_cast<std::streamoff>(offset));
        return static_cast<bool>(
            m_in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size())));
    }

private:
    std::ifstream m_in;
    uint64_t m_size{0};
    bool m_ok{false};
};

/** The type and payload length of the physical record at `pos` of a block's bytes, when its
 *  header and payload fit the block and its checksum matches. */
struct Fragment {
    uint8_t type;
    size_t payload;
};
std::optional<Fragment> GoodFragment(std::span<const unsigned char> block, size_t pos)
{
    if (block.size() - pos < LOG_HEADER_SIZE) return std::nullopt;
    const uint8_t type = block[pos + 6];
    if (type < FULL || type > LAST) return std::nullopt;
    const size_t payload = ReadLE16(block.data() + pos + 4);
    if (LOG_HEADER_SIZE + payload > block.size() - pos) return std::nullopt;
    if (!ChecksumMatches(block.subspan(pos, LOG_HEADER_SIZE + payload))) return std::nullopt;
    return Fragment{type, payload};
}

/** Whether the fragments from file offset `pos` on are MIDDLE ones and a LAST, each whole;
 *  nothing when the file does not read. */
std::optional<bool> FragmentsEnd(LogFile& file, uint64_t pos)
{
    std::vector<unsigned char> rest;
    while (true) {
        // Fewer bytes than a header left in a block are its trailer.
        if (LOG_BLOCK_SIZE - pos % LOG_BLOCK_SIZE < LOG_HEADER_SIZE) pos += LOG_BLOCK_SIZE - pos % LOG_BLOCK_SIZE;
        if (pos >= file.Size()) return false;
        rest.resize(static_cast<size_t>(std::min(LOG_BLOCK_SIZE - pos % LOG_BLOCK_SIZE, file.Size() - pos)));
        if (!file.Read(pos, rest)) return std::nullopt;
        const std::optional<Fragment> fragment = GoodFragment(rest, 0);
        if (!fragment) return false;
        if (fragment->type == LAST) return true;
        if (fragment->type != MIDDLE) return false;
        pos += LOG_HEADER_SIZE + fragment->payload;
    }
}

/** Whether a whole logical record (a FULL physical record, or a FIRST with its MIDDLE ones and
 *  its LAST) begins at file offset `from` or after it; nothing when the file does not read. A
 *  record can begin anywhere after damage whose extent is unknown, so every offset is tried; a
 *  good physical record's payload is stepped over, since it holds no record of its own. */
std::optional<bool> WholeRecordFrom(LogFile& file, uint64_t from)
{
    std::vector<unsigned char> block(LOG_BLOCK_SIZE);
    for (uint64_t block_start = from / LOG_BLOCK_SIZE * LOG_BLOCK_SIZE; block_start < file.Size();
         block_start += LOG_BLOCK_SIZE) {
        const std::span<unsigned char> bytes{block.data(),
                                             static_cast<size_t>(std::min(LOG_BLOCK_SIZE, file.Size() - block_start))};
        if (!file.Read(block_start, bytes)) return std::nullopt;
        size_t pos = from > block_start ? static_cast<size_t>(from - block_start) : 0;
        while (bytes.size() - pos >= LOG_HEADER_SIZE) {
            const std::optional<Fragment> fragment = GoodFragment(bytes, pos);
            if (!fragment) {
                ++pos;
                continue;
            }
            if (fragment->type == FULL) return true;
            const uint64_t next = block_start + pos + LOG_HEADER_SIZE + fragment->payload;
            if (fragment->type == FIRST) {
                const std::optional<bool> ends = FragmentsEnd(file, next);
                if (!ends || *ends) return ends;
            }
            pos += LOG_HEADER_SIZE + fragment->payload;
        }
    }
    return false;
}

/** How a log's walk ended. */
enum class LogEnd {
    WHOLE,     //!< at the end of the file, after a whole record
    CUT_SHORT, //!< the file ends inside a record
    TORN,      //!< a record with zeros where a power cut leaves the bytes it kept from the disk
    DAMAGED,   //!< any other damage
    UNREADABLE,
};

struct LogWalk {
    LogEnd end{LogEnd::WHOLE};
    //! Where the logical record that ended the walk starts, unless the walk ended WHOLE.
    uint64_t record_start{0};
    //! Where the physical record or header that ended the walk starts, unless it ended WHOLE.
    uint64_t damage_at{0};
    //! For a TORN end and a header of zeros: a whole logical record begins after the damage.
    bool whole_after{false};
    //! The damage is a header of type zero and length zero outside a fragmented record, which
    //! LevelDB's reader passes over with the rest of its block without a word.
    bool passed_over{false};
    //! Whole logical records before the end.
    uint64_t records{0};
    //! A header other than zeros was met: a write reached the file.
    bool written{false};
};

/** Whether a physical record at file offset `start` whose checksum fails ends in zeros from a
 *  page boundary after its start. */
bool ZerosFromAPage(uint64_t start, std::span<const unsigned char> record)
{
    const auto last = std::find_if(record.rbegin(), record.rend(), [](unsigned char b) { return b != 0; });
    const uint64_t zeros_from = start + static_cast<uint64_t>(record.rend() - last);
    const uint64_t page = (zeros_from + FILE_PAGE_SIZE - 1) / FILE_PAGE_SIZE * FILE_PAGE_SIZE;
    return page > start && page < start + record.size();
}

/** Called with each whole logical record (no more than its first bytes the walk keeps); false
 *  stops the walk. */
using OnRecord = std::function<bool(std::string_view record)>;

/** Walks the log `path` record by record as LevelDB's reader does, checksums verified, passing
 *  the first `keep` bytes of each whole logical record to `on_record` (when set) until it answers
 *  false. */
LogWalk WalkLog(const fs::path& path, size_t keep, const OnRecord& on_record)
{
    LogFile file{path};
    if (!file.Ok()) return {.end = LogEnd::UNREADABLE};
    std::vector<unsigned char> block(LOG_BLOCK_SIZE);
    // Only the bytes `on_record` needs are kept: a log's batch may be large.
    std::string record;
    size_t record_size{0};
    bool in_record{false};
    uint64_t record_start{0};
    LogWalk walk;
    const auto end_at = [&](LogEnd end, uint64_t physical_start) {
        walk.end = end;
        walk.record_start = in_record ? record_start : physical_start;
        walk.damage_at = physical_start;
        return walk;
    };
    // Whether a whole record begins at `from` or after; a log that does not read ends the walk.
    const auto whole_from = [&](uint64_t from) {
        const std::optional<bool> whole = WholeRecordFrom(file, from);
        walk.whole_after = whole.value_or(false);
        return whole.has_value();
    };
    for (uint64_t block_start = 0; block_start < file.Size(); block_start += LOG_BLOCK_SIZE) {
        const std::span<unsigned char> bytes{block.data(),
                                             static_cast<size_t>(std::min(LOG_BLOCK_SIZE, file.Size() - block_start))};
        if (!file.Read(block_start, bytes)) return end_at(LogEnd::UNREADABLE, block_start);
        const size_t length = bytes.size();
        const bool last_block = length < LOG_BLOCK_SIZE;
        size_t pos = 0;
        while (length - pos >= LOG_HEADER_SIZE) {
            const uint64_t start = block_start + pos;
            const unsigned char* header = bytes.data() + pos;
            const size_t payload = ReadLE16(header + 4);
            const uint8_t type = header[6];
            if (!AllZero({header, LOG_HEADER_SIZE})) walk.written = true;
            if (LOG_HEADER_SIZE + payload > length - pos) {
                // A record never crosses its block: beyond a full block the length is damaged.
                return end_at(last_block ? LogEnd::CUT_SHORT : LogEnd::DAMAGED, start);
            }
            if (type == ZERO && payload == 0) {
                // The writer never writes such a header. Zeros from a page boundary are a page that
                // never reached the disk; zeros from a record's start to its page's end, the rest
                // of a page written before the record was, when nothing was written after it.
                if (!whole_from(start + LOG_HEADER_SIZE)) return end_at(LogEnd::UNREADABLE, start);
                const bool zeros = ReadLE32(header) == 0;
                const size_t page = pos / FILE_PAGE_SIZE * FILE_PAGE_SIZE;
                // A header over a page boundary has bytes in the next page too: zeros there are a
                // page never written only if it holds nothing else.
                const size_t last_page = (pos + LOG_HEADER_SIZE - 1) / FILE_PAGE_SIZE * FILE_PAGE_SIZE;
                const size_t page_end = static_cast<size_t>(std::min<uint64_t>(last_page + FILE_PAGE_SIZE, length));
                const bool from_page = zeros && AllZero(bytes.subspan(page, pos - page));
                const bool to_page_end = zeros && AllZero(bytes.subspan(pos, page_end - pos));
                walk.passed_over = !in_record;
                const bool torn = from_page || (to_page_end && !walk.whole_after);
                return end_at(torn ? LogEnd::TORN : LogEnd::DAMAGED, start);
            }
            const std::span<const unsigned char> physical{header, LOG_HEADER_SIZE + payload};
            if (!ChecksumMatches(physical)) {
                if (!ZerosFromAPage(start, physical)) return end_at(LogEnd::DAMAGED, start);
                if (!whole_from(start + physical.size())) return end_at(LogEnd::UNREADABLE, start);
                return end_at(LogEnd::TORN, start);
            }
            const std::string_view data{reinterpret_cast<const char*>(header + LOG_HEADER_SIZE), payload};
            pos += LOG_HEADER_SIZE + payload;
            switch (type) {
            case FULL:
            case FIRST:
                // An empty FIRST fragment before a new record is what old writers left.
                if (in_record && record_size != 0) return end_at(LogEnd::DAMAGED, start);
                in_record = type == FIRST;
                record_start = start;
                record_size = payload;
                record.assign(data.substr(0, keep));
                break;
            case MIDDLE:
            case LAST:
                if (!in_record) return end_at(LogEnd::DAMAGED, start);
                record_size += payload;
                if (record.size() < keep) record.append(data.substr(0, keep - record.size()));
                in_record = type == MIDDLE;
                break;
            default: return end_at(LogEnd::DAMAGED, start);
            }
            if (in_record) continue;
            ++walk.records;
            if (on_record && !on_record(record)) return walk;
        }
        // Fewer bytes than a header: the block's trailer, or at the file's end a header cut short.
        if (last_block && pos < length) return end_at(LogEnd::CUT_SHORT, block_start + pos);
    }
    if (in_record) return end_at(LogEnd::CUT_SHORT, record_start);
    return walk;
}

bool ReadVarint(std::string_view& in, uint64_t& value)
{
    value = 0;
    for (int shift = 0; shift <= 63 && !in.empty(); shift += 7) {
        const uint8_t byte = static_cast<uint8_t>(in.front());
        in.remove_prefix(1);
        value |= uint64_t{byte & 0x7fu} << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

bool SkipSlice(std::string_view& in)
{
    uint64_t length;
    if (!ReadVarint(in, length) || length > in.size()) return false;
    in.remove_prefix(length);
    return true;
}

bool SkipLevel(std::string_view& in)
{
    uint64_t level;
    return ReadVarint(in, level) && level < LEVELDB_LEVELS;
}

/** The log numbers a MANIFEST's edits leave. */
struct LogNumbers {
    std::optional<uint64_t> log_number;
    uint64_t prev_log_number{0};
    //! The last sequence number written when the edit that moved the log number on was made
    //! (every edit records it): the writes after it went to the log that edit names or newer.
    std::optional<uint64_t> last_sequence;
    //! That last sequence number is the one of the last write before the first of the log the
    //! edit names: the edit is the open's (the first after a MANIFEST's whole state) or a new
    //! database's, made before any write. A memory table's flush names a log that may have
    //! taken writes while its table was being made, which the edit then counts.
    bool exact_last_sequence{false};
    //! The table that the edit which moved the log number on made of the older logs' writes,
    //! while no later edit removed it: its largest sequence number is that of the last write
    //! before the first one of the log the edit names.
    std::optional<uint64_t> flushed_table;
    //! The last edit read stated the whole database.
    bool after_whole_state{false};
};

/** Reads one MANIFEST edit into `numbers`; false when it does not parse. */
bool ReadEdit(std::string_view edit, LogNumbers& numbers)
{
    std::optional<uint64_t> log_number, last_sequence;
    // A MANIFEST's first edit states the whole database, with the comparator's name.
    bool whole_state{false};
    std::vector<uint64_t> added, removed;
    while (!edit.empty()) {
        uint64_t tag, value;
        if (!ReadVarint(edit, tag)) return false;
        switch (tag) {
        case COMPARATOR:
            if (!SkipSlice(edit)) return false;
            whole_state = true;
            break;
        case LOG_NUMBER:
            if (!ReadVarint(edit, value)) return false;
            log_number = value;
            break;
        case PREV_LOG_NUMBER:
            if (!ReadVarint(edit, numbers.prev_log_number)) return false;
            break;
        case NEXT_FILE_NUMBER:
            if (!ReadVarint(edit, value)) return false;
            break;
        case LAST_SEQUENCE:
            if (!ReadVarint(edit, value)) return false;
            last_sequence = value;
            break;
        case COMPACT_POINTER:
            if (!SkipLevel(edit) || !SkipSlice(edit)) return false;
            break;
        case DELETED_FILE:
            if (!SkipLevel(edit) || !ReadVarint(edit, value)) return false;
            removed.push_back(value);
            break;
        case NEW_FILE:
            if (!SkipLevel(edit) || !ReadVarint(edit, value)) return false;
            added.push_back(value);
            if (!ReadVarint(edit, value) || !SkipSlice(edit) || !SkipSlice(edit)) return false;
            break;
        default: return false;
        }
    }
    // The open writes a new MANIFEST: the whole state, then the edit naming the log it starts.
    const bool opening = numbers.after_whole_state;
    numbers.after_whole_state = whole_state;
    if (log_number) {
        // An edit that moves the log number on is the one that made the older logs' writes a
        // table (none when they were none); one of a compaction repeats the number.
        if (whole_state) {
            numbers.flushed_table.reset();
        } else if (log_number != numbers.log_number) {
            numbers.flushed_table = added.size() == 1 ? std::optional{added[0]} : std::nullopt;
        }
        if (whole_state || log_number != numbers.log_number) {
            numbers.last_sequence = last_sequence;
            numbers.exact_last_sequence = whole_state || opening;
        }
        numbers.log_number = log_number;
    }
    // A table moved to another level is removed from one and added to the other.
    for (const uint64_t table : removed) {
        if (numbers.flushed_table == table && std::find(added.begin(), added.end(), table) == added.end()) {
            numbers.flushed_table.reset();
        }
    }
    return true;
}

// A table file's layout: its blocks, then a footer of 48 bytes: the meta index's and the index's
// block handles (each an offset and a size, as varints), padding and an 8-byte magic number.
// Each block is followed by a byte naming its compression and the masked CRC32C of the block and
// that byte. A block holds entries (the bytes of its key shared with the entry before, the rest
// of the key, and a value) and ends in its restart points' offsets and their count. The index's
// values are the data blocks' handles; a data block's keys end in 8 bytes: the entry's sequence
// number times 256 plus its kind.
constexpr uint64_t TABLE_MAGIC{0xdb4775248b80fb57ull};
constexpr size_t TABLE_FOOTER_SIZE{48};
constexpr size_t BLOCK_TRAILER_SIZE{5};

/** The block whose handle starts `handle`, its checksum verified; nothing when it does not read,
 *  or is compressed (the databases here are written without). */
std::optional<std::string> ReadTableBlock(LogFile& file, std::string_view& handle)
{
    uint64_t offset, size;
    if (!ReadVarint(handle, offset) || !ReadVarint(handle, size)) return std::nullopt;
    if (offset > file.Size() || size > file.Size() - offset || file.Size() - offset - size < BLOCK_TRAILER_SIZE) {
        return std::nullopt;
    }
    std::string block(static_cast<size_t>(size) + BLOCK_TRAILER_SIZE, '\0');
    const std::span<unsigned char> bytes{reinterpret_cast<unsigned char*>(block.data()), block.size()};
    if (!file.Read(offset, bytes)) return std::nullopt;
    if (bytes[size] != 0 ||
        Crc32cOf(bytes.first(static_cast<size_t>(size) + 1)) != UnmaskCrc(ReadLE32(&bytes[size + 1]))) {
        return std::nullopt;
    }
    block.resize(static_cast<size_t>(size));
    return block;
}

/** Calls `on_entry` with the key and value of each entry of `block`; false when the block does
 *  not parse or `on_entry` answers false. */
template <typename OnEntry>
bool ForEachEntry(std::string_view block, OnEntry on_entry)
{
    if (block.size() < 4) return false;
    const uint64_t restarts = ReadLE32(reinterpret_cast<const unsigned char*>(block.data() + block.size() - 4));
    if (restarts > (block.size() - 4) / 4) return false;
    std::string_view entries = block.substr(0, block.size() - 4 - 4 * static_cast<size_t>(restarts));
    std::string key;
    while (!entries.empty()) {
        uint64_t shared, rest, value_size;
        if (!ReadVarint(entries, shared) || !ReadVarint(entries, rest) || !ReadVarint(entries, value_size)) {
            return false;
        }
        if (shared > key.size() || rest > entries.size() || value_size > entries.size() - rest) return false;
        key.resize(static_cast<size_t>(shared));
        key.append(entries.substr(0, static_cast<size_t>(rest)));
        const std::string_view value = entries.substr(static_cast<size_t>(rest), static_cast<size_t>(value_size));
        entries.remove_prefix(static_cast<size_t>(rest + value_size));
        if (!on_entry(std::string_view{key}, value)) return false;
    }
    return true;
}

/** The largest sequence number of table `number`'s entries in `dir`; nothing when the table is
 *  missing, does not read or parse, or holds no entry. */
std::optional<uint64_t> LargestSequence(const fs::path& dir, uint64_t number)
{
    fs::path path = dir / tinyformat::format("%06u.ldb", number);
    std::error_code error;
    if (!fs::exists(path, error)) path = dir / tinyformat::format("%06u.sst", number);
    LogFile file{path};
    if (!file.Ok() || file.Size() < TABLE_FOOTER_SIZE) return std::nullopt;
    std::string footer(TABLE_FOOTER_SIZE, '\0');
    if (!file.Read(file.Size() - TABLE_FOOTER_SIZE,
                   std::span<unsigned char>{reinterpret_cast<unsigned char*>(footer.data()), footer.size()}) ||
        ReadLE64(reinterpret_cast<const unsigned char*>(footer.data() + TABLE_FOOTER_SIZE - 8)) != TABLE_MAGIC) {
        return std::nullopt;
    }
    std::string_view handles{footer};
    uint64_t meta_index;
    if (!ReadVarint(handles, meta_index) || !ReadVarint(handles, meta_index)) return std::nullopt;
    const std::optional<std::string> index = ReadTableBlock(file, handles);
    if (!index) return std::nullopt;
    std::optional<uint64_t> largest;
    const bool parsed = ForEachEntry(*index, [&](std::string_view, std::string_view handle) {
        const std::optional<std::string> data = ReadTableBlock(file, handle);
        return data && ForEachEntry(*data, [&](std::string_view key, std::string_view) {
                   if (key.size() < 8) return false;
                   const uint64_t sequence =
                       ReadLE64(reinterpret_cast<const unsigned char*>(key.data() + key.size() - 8)) >> 8;
                   largest = std::max(largest.value_or(0), sequence);
                   return true;
               });
    });
    if (!parsed) return std::nullopt;
    return largest;
}

/** The MANIFEST that CURRENT names, walked. */
struct Manifest {
    fs::path path;
    LogWalk walk{};
    //! What the edits before the walk's end leave: what LevelDB recovers from once a torn last
    //! edit is dropped.
    LogNumbers numbers{};
};

/** The MANIFEST as CURRENT names it; nothing when either does not read, or the edits before the
 *  MANIFEST's end or damage do not parse or name no log (the open then decides). */
std::optional<Manifest> ReadManifest(const fs::path& dir)
{
    std::ifstream current_file{dir / "CURRENT", std::ios::binary};
    std::string current;
    if (!current_file || !std::getline(current_file, current) || current_file.eof()) return std::nullopt;
    if (!current.starts_with("MANIFEST-") || current.find('/') != std::string::npos) return std::nullopt;
    Manifest manifest{.path = dir / current};
    bool parsed{true};
    manifest.walk = WalkLog(manifest.path, std::string_view::npos,
                            [&](std::string_view edit) { return parsed = ReadEdit(edit, manifest.numbers); });
    if (!parsed || manifest.walk.end == LogEnd::UNREADABLE || !manifest.numbers.log_number) return std::nullopt;
    return manifest;
}

/** The number of a log's file name ("000012.log"), or nothing for any other name. */
std::optional<uint64_t> LogFileNumber(const std::string& name)
{
    constexpr std::string_view SUFFIX{".log"};
    if (!name.ends_with(SUFFIX) || name.size() == SUFFIX.size()) return std::nullopt;
    uint64_t number{0};
    for (const char c : std::string_view{name}.substr(0, name.size() - SUFFIX.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

/** Every log in `dir` by number; nothing when the folder does not list. */
std::optional<std::map<uint64_t, fs::path>> ListLogs(const fs::path& dir)
{
    std::map<uint64_t, fs::path> logs;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator{dir, error}) {
        if (const std::optional<uint64_t> number = LogFileNumber(fs::PathToString(entry.path().filename()))) {
            logs.emplace(*number, entry.path());
        }
    }
    if (error) return std::nullopt;
    return logs;
}

/** A log LevelDB replays, walked. */
struct Log {
    uint64_t number;
    fs::path path;
    LogWalk walk{};
    //! The sequence number of its first batch, and that of its last batch plus the batch's count
    //! (the first of the next batch); both unknown when a record is too short for a batch.
    std::optional<uint64_t> first_sequence{};
    std::optional<uint64_t> next_sequence{};
};

Log WalkReplayedLog(uint64_t number, const fs::path& path)
{
    Log log{.number = number, .path = path};
    bool batches{true};
    log.walk = WalkLog(path, BATCH_HEADER_SIZE, [&](std::string_view batch) {
        // LevelDB refuses a record too short for a batch at the open.
        batches = batches && batch.size() >= BATCH_HEADER_SIZE;
        if (!batches) {
            log.first_sequence.reset();
            log.next_sequence.reset();
            return true;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(batch.data());
        const uint64_t sequence = ReadLE64(bytes);
        if (!log.first_sequence) log.first_sequence = sequence;
        log.next_sequence = sequence + ReadLE32(bytes + 8);
        return true;
    });
    return log;
}

/** What the repair does at the end of a walk. */
enum class Mend {
    NONE,      //!< whole
    DROPPED,   //!< cut short by the end of its file: LevelDB drops the record itself
    POWER_CUT, //!< torn as a power cut tears a record, nothing whole after it: cut off
    CUT_OFF,   //!< torn so, with whole records after it that may have been lost unsynced: cut off
    LEAVE,     //!< damage that the open refuses
    REFUSE,    //!< damage that LevelDB would pass over: refused here
};

/** The mend of a walk's end, with `whole_after` whether a whole logical record follows its
 *  damage (in its file or a newer log), in a database whose writes are all synchronous or not.
 *  When every write is synchronous, a record was written only once the sync of every record
 *  before it had returned: a whole one after the damage shows that the damage came later. */
Mend Judge(const LogWalk& walk, bool whole_after, bool synchronous)
{
    switch (walk.end) {
    case LogEnd::WHOLE: return Mend::NONE;
    case LogEnd::CUT_SHORT:
        // LevelDB goes on with the newer logs after a log cut short.
        return whole_after && synchronous ? Mend::REFUSE : Mend::DROPPED;
    case LogEnd::TORN:
        if (!whole_after) return Mend::POWER_CUT;
        if (!synchronous) return Mend::CUT_OFF;
        break;
    case LogEnd::DAMAGED:
    case LogEnd::UNREADABLE: break;
    }
    return walk.passed_over ? Mend::REFUSE : Mend::LEAVE;
}

/** The damage of a walk's end that Judge refuses, in words. */
std::string RefusedDamage(const fs::path& file, const LogWalk& walk)
{
    if (walk.end == LogEnd::CUT_SHORT) {
        return FoundDamageText(file, tinyformat::format("cut short at byte %u, while a newer log holds writes made "
                                                        "after it",
                                                        walk.record_start));
    }
    return FoundDamageText(
        file, tinyformat::format("a record header of zeros at byte %u, with whole records after it", walk.damage_at));
}

util::Error Damage(const std::string& text) { return util::Error{Untranslated(text)}; }

/** What the logs' walks ask of the repair. */
struct LogPlan {
    //! The log cut at its walk's record start, and the reason its warning gives.
    std::optional<size_t> cut{};
    const char* cut_reason{""};
    //! The first of the logs emptied: all from it on.
    size_t empty_from{SIZE_MAX};
    //! The log whose end the emptied ones came after.
    size_t after{0};
    //! Damage that the open refuses: nothing is changed.
    bool left{false};
};

/** The first replayed batch must follow the writes before it: those of the last earlier log
 *  that holds one, or, when none does, those the MANIFEST's edit that moved the log number on
 *  (`recorded`) shows; `flushed_next` answers the sequence number after the largest of the table
 *  that edit made (nothing when it cannot be read exactly). */
util::Result<LogPlan> PlanLogs(const std::vector<Log>& logs, bool synchronous, const LogNumbers& recorded,
                               const std::function<std::optional<uint64_t>()>& flushed_next)
{
    LogPlan plan;
    // The last log before this one that holds a batch; an empty log in between is what a forced
    // compaction leaves, which starts a new log with nothing to write.
    std::optional<size_t> earlier;
    for (size_t i = 0; i < logs.size(); ++i) {
        const Log& log = logs[i];
        const std::string name = fs::PathToString(log.path.filename());
        // Where the writes before this log's first one end, when that is not where they should.
        std::optional<std::string> gap;
        if (earlier && log.first_sequence && logs[*earlier].next_sequence &&
            *log.first_sequence != *logs[*earlier].next_sequence) {
            gap = tinyformat::format("ends before the writes of the newer %s, which begin at sequence number %u, not "
                                     "%u: it lost its end",
                                     name, *log.first_sequence, *logs[*earlier].next_sequence);
        } else if (!earlier && log.first_sequence) {
            // The edit that moved the log number on records the last sequence number, when the
            // log it names was the current one: the writes after it go to that log or a newer
            // one, so the first batch replayed comes no later than the one after it. A later one
            // shows that the logs before it lost their writes, also when none of them holds a
            // batch any more.
            const uint64_t first = *log.first_sequence;
            std::optional<uint64_t> written_before;
            if (recorded.last_sequence && first > *recorded.last_sequence + 1) {
                written_before = *recorded.last_sequence;
            } else if (i > 0 && !recorded.exact_last_sequence) {
                // A flush's edit also counts the writes its log took while the table was being
                // made; only that table's largest sequence number shows where the older logs'
                // writes end. A log is left with no write while a newer one holds some only by
                // two forced compactions with no write between, which the wrapper never makes
                // (its own adds an empty batch): once a later edit merged that table, nothing
                // shows that the newer writes follow, and the logs are taken to have lost them.
                const std::optional<uint64_t> next = flushed_next();
                if (!next) {
                    gap = tinyformat::format("holds no write, and no table is left to show that the writes of %s, "
                                             "which begin at sequence number %u, follow those before them: the "
                                             "writes between may have been lost",
                                             name, first);
                } else if (first > *next) {
                    written_before = *next - 1;
                }
            }
            if (written_before) {
                gap = tinyformat::format("the writes of %s begin at sequence number %u, while those before them end "
                                         "at %u: the writes between were lost",
                                         name, first, *written_before);
            }
        }
        if (gap) {
            // A power cut may have kept the newer log's pages and not the older one's last ones;
            // when every write is synchronous, the newer log's were written after the older
            // log's sync had returned.
            const size_t lost = earlier ? *earlier : i == 0 ? i : i - 1;
            const std::string text = FoundDamageText(logs[lost].path, *gap);
            if (synchronous) return Damage(text);
            LogWarning("%s", text);
            plan.empty_from = i;
            plan.after = lost;
            return plan;
        }
        if (log.walk.records != 0) earlier = i;
        const bool newer_whole = std::any_of(logs.begin() + static_cast<std::ptrdiff_t>(i) + 1, logs.end(),
                                             [](const Log& l) { return l.walk.records != 0 || l.walk.whole_after; });
        switch (Judge(log.walk, log.walk.whole_after || newer_whole, synchronous)) {
        case Mend::NONE: continue;
        case Mend::DROPPED: break;
        case Mend::POWER_CUT:
            plan.cut = i;
            plan.cut_reason = "writes whose sync a power cut stopped";
            break;
        case Mend::CUT_OFF:
            plan.cut = i;
            plan.cut_reason = "writes that a power cut or a damaged disk cut off";
            break;
        case Mend::LEAVE:
            if (log.walk.end == LogEnd::TORN) {
                LogWarning("%s is damaged at byte %u, with whole records after it whose sync had returned: left "
                           "as it is",
                           fs::PathToString(log.path), log.walk.damage_at);
            }
            return LogPlan{.left = true};
        case Mend::REFUSE: return Damage(RefusedDamage(log.path, log.walk));
        }
        plan.empty_from = i + 1;
        plan.after = i;
        return plan;
    }
    return plan;
}

util::Result<void> MendOrThrow(const fs::path& dir, bool synchronous)
{
    const std::optional<Manifest> manifest = ReadManifest(dir);
    if (!manifest) return {};
    const std::optional<std::map<uint64_t, fs::path>> files = ListLogs(dir);
    if (!files) return {};
    const uint64_t log_number = *manifest->numbers.log_number;
    // LevelDB replays, oldest first, the logs from the recovered log number on and the previous
    // log; any older one is obsolete, whatever its tail, and removed at the open.
    std::vector<Log> logs;
    for (const auto& [number, path] : *files) {
        if (number >= log_number || number == manifest->numbers.prev_log_number) {
            logs.push_back(WalkReplayedLog(number, path));
        }
    }
    const bool named_exists = files->contains(log_number);
    const auto newer_written = std::find_if(
        logs.begin(), logs.end(), [&](const Log& log) { return log.number > log_number && log.walk.written; });

    // The MANIFEST's every write is synchronous.
    bool drop_edit{false};
    switch (Judge(manifest->walk, manifest->walk.whole_after, /*synchronous=*/true)) {
    case Mend::NONE:
    case Mend::DROPPED: break;
    case Mend::POWER_CUT:
        // A log that the edit before the torn one names was removed only once a later edit's
        // sync had returned: the torn one's, which then came long before the tear.
        drop_edit = named_exists || files->upper_bound(log_number) == files->end();
        break;
    case Mend::CUT_OFF:
    case Mend::LEAVE: return {};
    case Mend::REFUSE: return Damage(RefusedDamage(manifest->path, manifest->walk));
    }
    // A new database's first MANIFEST names log 0, which is never a file.
    if (log_number != 0 && !named_exists && newer_written != logs.end()) {
        return Damage(LostManifestEditText(dir, dir / tinyformat::format("%06u.log", log_number), newer_written->path));
    }
    if (manifest->walk.end == LogEnd::TORN && !drop_edit) {
        // LevelDB refuses a failed checksum; a header of zeros it would pass over.
        if (!manifest->walk.passed_over) return {};
        return Damage(FoundDamageText(manifest->path,
                                      tinyformat::format("its last edit is torn at byte %u, after an edit whose log "
                                                         "%06u.log is gone",
                                                         manifest->walk.damage_at, log_number)));
    }
    const std::function<std::optional<uint64_t>()> flushed_next = [&]() -> std::optional<uint64_t> {
        if (!manifest->numbers.flushed_table) return std::nullopt;
        const std::optional<uint64_t> largest = LargestSequence(dir, *manifest->numbers.flushed_table);
        if (!largest) return std::nullopt;
        return *largest + 1;
    };
    const util::Result<LogPlan> plan = PlanLogs(logs, synchronous, manifest->numbers, flushed_next);
    if (!plan) return Damage(plan.GetError().original);
    if (plan->left) return {};

    std::error_code error;
    if (drop_edit) {
        const uint64_t size = fs::file_size(manifest->path, error);
        if (!error) fs::resize_file(manifest->path, manifest->walk.record_start, error);
        if (error) {
            LogWarning("Cannot drop the torn last edit of %s: %s", fs::PathToString(manifest->path), error.message());
            return {};
        }
        LogWarning("Dropped the torn last edit of %s from byte %u on (%u bytes): an edit whose sync a power cut "
                   "stopped",
                   fs::PathToString(manifest->path), manifest->walk.record_start, size - manifest->walk.record_start);
    }
    // Newest first, so that the logs are a prefix of the writes at every step: a step that fails
    // leaves the open a state a crash can leave, or (the torn log not yet cut) the damage it
    // refuses.
    const fs::path& after = logs.empty() ? dir : logs[plan->after].path;
    for (size_t newer = logs.size(); newer-- > plan->empty_from;) {
        const fs::path& later = logs[newer].path;
        const uint64_t size = fs::file_size(later, error);
        if (!error && size == 0) continue;
        if (!error) fs::resize_file(later, 0, error);
        if (error) {
            LogWarning("Cannot empty %s after the torn end of %s: %s", fs::PathToString(later), fs::PathToString(after),
                       error.message());
            return {};
        }
        LogWarning("Emptied %s (%u bytes) after the torn end of %s", fs::PathToString(later), size,
                   fs::PathToString(after));
    }
    // A record cut short at the end of its log LevelDB drops itself; a torn one is cut off so
    // that the replay ends there.
    if (plan->cut) {
        const Log& log = logs[*plan->cut];
        const uint64_t size = fs::file_size(log.path, error);
        if (!error) fs::resize_file(log.path, log.walk.record_start, error);
        if (error) {
            LogWarning("Cannot drop the torn end of %s: %s", fs::PathToString(log.path), error.message());
            return {};
        }
        LogWarning("Dropped the torn end of %s from byte %u on (%u bytes): %s", fs::PathToString(log.path),
                   log.walk.record_start, size - log.walk.record_start, plan->cut_reason);
    }
    return {};
}

} // namespace

util::Result<void> DropTornLogTail(const fs::path& dir, bool all_writes_synchronous)
{
    try {
        return MendOrThrow(dir, all_writes_synchronous);
    } catch (const std::exception& e) {
        // The open decides then, as it would have without this walk.
        LogWarning("Cannot walk the logs of %s: %s", fs::PathToString(dir), e.what());
    }
    return {};
}
