#include <dbwrapper_logs.h>

#include <util/endian.h>
#include <util/logging.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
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
// one FULL physical record or a FIRST, any MIDDLE and a LAST.
constexpr uint64_t LOG_BLOCK_SIZE{32768};
constexpr size_t LOG_HEADER_SIZE{7};
constexpr uint64_t FILE_PAGE_SIZE{4096};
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

/** How a log's walk ended. */
enum class LogEnd {
    WHOLE,     //!< at the end of the file, after a whole record
    CUT_SHORT, //!< the file ends inside a record
    TORN,      //!< a record with zeros where its bytes never reached the disk
    DAMAGED,   //!< any other damage
    UNREADABLE,
};

struct LogWalk {
    LogEnd end{LogEnd::WHOLE};
    //! Where the logical record that ended the walk starts, unless the walk ended WHOLE.
    uint64_t record_start{0};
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

/** Walks the log `file` record by record as LevelDB's reader does, checksums verified, passing
 *  each whole logical record to `on_record` (when set) until it answers false. */
LogWalk WalkLog(const fs::path& file, const std::function<bool(std::string_view)>& on_record)
{
    static const Crc32c crc32c;
    std::error_code error;
    const uint64_t size = fs::file_size(file, error);
    std::ifstream in{file, std::ios::binary};
    if (error || !in) return {LogEnd::UNREADABLE};
    std::vector<unsigned char> block(LOG_BLOCK_SIZE);
    // The logical record's bytes are kept only for `on_record`: a log's batch may be large.
    std::string record;
    size_t record_size{0};
    bool in_record{false};
    uint64_t record_start{0};
    const auto end_at = [&](LogEnd end, uint64_t physical_start) {
        return LogWalk{end, in_record ? record_start : physical_start};
    };
    for (uint64_t block_start = 0; block_start < size; block_start += LOG_BLOCK_SIZE) {
        const size_t length = static_cast<size_t>(std::min(LOG_BLOCK_SIZE, size - block_start));
        if (!in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(length))) {
            return {LogEnd::UNREADABLE};
        }
        const bool last_block = length < LOG_BLOCK_SIZE;
        size_t pos = 0;
        while (length - pos >= LOG_HEADER_SIZE) {
            const uint64_t start = block_start + pos;
            const unsigned char* header = block.data() + pos;
            const size_t payload = ReadLE16(header + 4);
            const uint8_t type = header[6];
            if (LOG_HEADER_SIZE + payload > length - pos) {
                // A record never crosses its block: beyond a full block the length is damaged.
                return end_at(last_block ? LogEnd::CUT_SHORT : LogEnd::DAMAGED, start);
            }
            // The writer never writes a header of zeros: this is where the disk lacks the data.
            if (type == ZERO && payload == 0 && ReadLE32(header) == 0) return end_at(LogEnd::TORN, start);
            const std::span<const unsigned char> bytes{header + 6, 1 + payload};
            if (crc32c.Extend(0, bytes) != UnmaskCrc(ReadLE32(header))) {
                const bool torn = ZerosFromAPage(start, {header, LOG_HEADER_SIZE + payload});
                return end_at(torn ? LogEnd::TORN : LogEnd::DAMAGED, start);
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
                if (on_record) record.assign(data);
                break;
            case MIDDLE:
            case LAST:
                if (!in_record) return end_at(LogEnd::DAMAGED, start);
                record_size += payload;
                if (on_record) record.append(data);
                in_record = type == MIDDLE;
                break;
            default: return end_at(LogEnd::DAMAGED, start);
            }
            if (!in_record && on_record && !on_record(record)) return {LogEnd::WHOLE};
        }
        // Fewer bytes than a header: the block's trailer, or at the file's end a header cut short.
        if (last_block && pos < length) return end_at(LogEnd::CUT_SHORT, block_start + pos);
    }
    if (in_record) return {LogEnd::CUT_SHORT, record_start};
    return {LogEnd::WHOLE};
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
};

/** Reads one MANIFEST edit into `numbers`; false when it does not parse. */
bool ReadEdit(std::string_view edit, LogNumbers& numbers)
{
    while (!edit.empty()) {
        uint64_t tag, value;
        if (!ReadVarint(edit, tag)) return false;
        switch (tag) {
        case COMPARATOR:
            if (!SkipSlice(edit)) return false;
            break;
        case LOG_NUMBER:
            if (!ReadVarint(edit, value)) return false;
            numbers.log_number = value;
            break;
        case PREV_LOG_NUMBER:
            if (!ReadVarint(edit, numbers.prev_log_number)) return false;
            break;
        case NEXT_FILE_NUMBER:
        case LAST_SEQUENCE:
            if (!ReadVarint(edit, value)) return false;
            break;
        case COMPACT_POINTER:
            if (!SkipLevel(edit) || !SkipSlice(edit)) return false;
            break;
        case DELETED_FILE:
            if (!SkipLevel(edit) || !ReadVarint(edit, value)) return false;
            break;
        case NEW_FILE:
            if (!SkipLevel(edit) || !ReadVarint(edit, value) || !ReadVarint(edit, value) || !SkipSlice(edit) ||
                !SkipSlice(edit)) {
                return false;
            }
            break;
        default: return false;
        }
    }
    return true;
}

/** The log numbers LevelDB recovers from, as CURRENT and its MANIFEST say; nothing when either
 *  does not read or parse (the open then decides). A MANIFEST cut short at its end counts with
 *  the edits before the cut, as LevelDB counts it. */
std::optional<LogNumbers> ReadLogNumbers(const fs::path& dir)
{
    std::ifstream current_file{dir / "CURRENT", std::ios::binary};
    std::string current;
    if (!current_file || !std::getline(current_file, current) || current_file.eof()) return std::nullopt;
    if (!current.starts_with("MANIFEST-") || current.find('/') != std::string::npos) return std::nullopt;
    LogNumbers numbers;
    bool parsed{true};
    const LogWalk walk =
        WalkLog(dir / current, [&](std::string_view edit) { return parsed = ReadEdit(edit, numbers); });
    if (!parsed || (walk.end != LogEnd::WHOLE && walk.end != LogEnd::CUT_SHORT) || !numbers.log_number) {
        return std::nullopt;
    }
    return numbers;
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

} // namespace

namespace {

void DropTornLogTailOrThrow(const fs::path& dir)
{
    const std::optional<LogNumbers> numbers = ReadLogNumbers(dir);
    if (!numbers) return;
    // LevelDB replays, oldest first, the logs from the recovered log number on and the previous
    // log; any older one is obsolete, whatever its tail, and removed at the open.
    std::vector<std::pair<uint64_t, fs::path>> logs;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator{dir, error}) {
        const std::optional<uint64_t> number = LogFileNumber(fs::PathToString(entry.path().filename()));
        if (number && (*number >= *numbers->log_number || *number == numbers->prev_log_number)) {
            logs.emplace_back(*number, entry.path());
        }
    }
    if (error) return;
    std::sort(logs.begin(), logs.end());
    for (size_t i = 0; i < logs.size(); ++i) {
        const fs::path& log = logs[i].second;
        const LogWalk walk = WalkLog(log, {});
        if (walk.end == LogEnd::WHOLE) continue;
        if (walk.end != LogEnd::CUT_SHORT && walk.end != LogEnd::TORN) return;
        // Newest first, so that the logs are a prefix of the writes at every step: a step that
        // fails leaves the open a state a crash can leave, or (the torn log not yet cut) the
        // damage it refuses.
        for (size_t newer = logs.size() - 1; newer > i; --newer) {
            const fs::path& later = logs[newer].second;
            const uint64_t size = fs::file_size(later, error);
            if (!error && size == 0) continue;
            if (!error) fs::resize_file(later, 0, error);
            if (error) {
                LogWarning("Cannot empty %s after the torn end of %s: %s", fs::PathToString(later),
                           fs::PathToString(log), error.message());
                return;
            }
            LogWarning("Emptied %s (%u bytes) after the torn end of %s", fs::PathToString(later), size,
                       fs::PathToString(log));
        }
        // A record cut short at the end of its log LevelDB drops itself; a torn one is cut off so
        // that the replay ends there.
        if (walk.end == LogEnd::TORN) {
            const uint64_t size = fs::file_size(log, error);
            if (!error) fs::resize_file(log, walk.record_start, error);
            if (error) {
                LogWarning("Cannot drop the torn end of %s: %s", fs::PathToString(log), error.message());
                return;
            }
            LogWarning("Dropped the torn end of %s from byte %u on (%u bytes): writes whose sync a power cut "
                       "stopped",
                       fs::PathToString(log), walk.record_start, size - walk.record_start);
        }
        return;
    }
}

} // namespace

void DropTornLogTail(const fs::path& dir)
{
    try {
        DropTornLogTailOrThrow(dir);
    } catch (const std::exception& e) {
        // The open decides then, as it would have without this walk.
        LogWarning("Cannot walk the logs of %s: %s", fs::PathToString(dir), e.what());
    }
}
