/*
 * Reads a Berkeley DB btree file into an in-memory map and answers lookups and cursors from that
 * map. Reader::Read checks the outer metadata page, the file size and the log sequence numbers,
 * then follows the "main" entry to the inner tree, whose pages Walk visits, handing leaves to
 * ReadLeaf to fill the records. LoadPage holds one page at a time in m_page, and parsed items
 * point into that buffer, so their bytes last only until the next load. Failed checks throw
 * through Refuse, and CreateBerkeleyRODatabase turns that into a status and text. Backup copies
 * the file, not the parsed records.
 */
#include <wallet/berkeley_ro.h>

#include <util/logging.h>
#include <util/streams.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <wallet/backup_destination.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace wallet {

namespace {

constexpr uint32_t BTREE_MAGIC{0x00053162};
// BTREE_MAGIC with its four bytes reversed: what a little-endian read gives for a big-endian file,
// which stores 00 05 31 62.
constexpr uint32_t BTREE_MAGIC_SWAPPED{0x62310500};
constexpr uint32_t BTREE_VERSION{9};
constexpr uint32_t SUBDATABASES_FLAG{0x20};
constexpr size_t META_PAGE_SIZE{512};
constexpr size_t PAGE_HEADER_SIZE{26};

enum PageType : uint8_t {
    INTERNAL = 3,
    LEAF = 5,
    OVERFLOW_DATA = 7,
    BTREE_META = 9,
};

enum RecordType : uint8_t {
    KEYDATA = 1,
    OVERFLOW_ITEM = 3,
};

constexpr uint8_t DELETED_BIT{0x80};

[[noreturn]] void Refuse(const char* text) { throw std::runtime_error(text); }

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t Swap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0x0000ff00) | ((v << 8) & 0x00ff0000) | (v << 24);
}

/** Numbers of one page: little-endian unless the governing metadata page said otherwise. */
class PageView
{
public:
    // The view borrows the bytes and must not outlive them. The accessors do not check bounds, so
    // callers must have compared the offset with the size first.
    PageView(std::span<const std::byte> bytes, bool big_endian) : m_bytes{bytes}, m_big{big_endian} {}

    uint8_t U8(size_t at) const { return std::to_integer<uint8_t>(m_bytes[at]); }
    uint16_t U16(size_t at) const
    {
        // Assembled low byte first whatever the host's order, then swapped if needed: bytes 01 02
        // give 0x0201, or 0x0102 in a big-endian file.
        const uint16_t v = static_cast<uint16_t>(U8(at) | (U8(at + 1) << 8));
        return m_big ? Swap16(v) : v;
    }
    uint32_t U32(size_t at) const
    {
        const uint32_t v = uint32_t{U8(at)} | (uint32_t{U8(at + 1)} << 8) | (uint32_t{U8(at + 2)} << 16) |
                           (uint32_t{U8(at + 3)} << 24);
        return m_big ? Swap32(v) : v;
    }
    std::span<const std::byte> Bytes(size_t at, size_t n) const { return m_bytes.subspan(at, n); }
    size_t size() const { return m_bytes.size(); }

private:
    std::span<const std::byte> m_bytes;
    bool m_big;
};

struct MetaPage {
    bool big_endian{false};
    uint32_t page_number{0};
    uint32_t magic{0};
    uint32_t version{0};
    uint32_t page_size{0};
    uint8_t encrypt_alg{0};
    uint8_t type{0};
    uint32_t last_page{0};
    uint32_t flags{0};
    uint32_t root{0};
};

struct PageHeader {
    uint32_t page_number{0};
    uint32_t next_page{0};
    uint16_t entries{0};
    uint16_t hf_offset{0};
    // 1 for a leaf, one more for each step up towards the root, 0 for an overflow page.
    uint8_t level{0};
    uint8_t type{0};
};

/** One item of a leaf or internal page. */
struct Item {
    uint8_t type{0};
    bool deleted{false};
    std::span<const std::byte> bytes; //!< key/data bytes, or an internal item's key
    uint32_t page{0};                 //!< overflow item: first page; internal item: child page
    uint32_t total_length{0};         //!< overflow item only
};

class Reader
{
public:
    explicit Reader(const fs::path& path) : m_file{fsbridge::OpenFile(path, "rb")}
    {
        if (m_file.IsNull()) Refuse("BerkeleyRODatabase: Failed to open database file");
    }

    void Read(BerkeleyRODatabase::Records& records)
    {
        const MetaPage outer = ReadMetaPage(0, 0);
        // Set before the steps below because page offsets are a page number times this size.
        // ReadMetaPage has made sure it is at least 512, so the division that follows is never by
        // zero.
        m_page_size = outer.page_size;

        m_file.seek(0, SEEK_END);
        const uint64_t file_size = static_cast<uint64_t>(m_file.tell());
        // Counted in 64 bits: a file with no whole page must not wrap round to 0xFFFFFFFF.
        const uint64_t whole_pages = file_size / m_page_size;
        // With 4096-byte pages a file of 40960 bytes holds 10 whole pages, numbered 0 to 9, so the
        // metadata must say 9. Bytes beyond the last whole page are not counted.
        if (whole_pages == 0 || whole_pages - 1 != outer.last_page) Refuse("Last page number could not fit in file");
        m_last_page = outer.last_page;

        if (outer.encrypt_alg != 0) Refuse("BDB builtin encryption is not supported");

        CheckLsns(outer.big_endian);

        // The outer tree: one leaf naming the subdatabase "main" and its metadata page.
        m_big_endian = outer.big_endian;
        const PageHeader root_header = LoadPage(outer.root);
        if (root_header.type != LEAF) Refuse("Unexpected outer database root page type");
        if (root_header.entries != 2) Refuse("Unexpected number of entries in outer database root page");
        const std::vector<Item> outer_items = ParseItems(root_header, /*internal=*/false);
        static constexpr std::string_view MAIN{"main"};
        const Item& name = outer_items[0];
        if (name.type != KEYDATA || name.bytes.size() != MAIN.size() ||
            std::memcmp(name.bytes.data(), MAIN.data(), MAIN.size()) != 0) {
            Refuse("Subdatabase has an unexpected name");
        }
        const Item& number = outer_items[1];
        if (number.type != KEYDATA || number.bytes.size() != 4) Refuse("Subdatabase page number has unexpected length");
        // Stored big-endian whatever the file's byte order.
        const uint32_t sub_meta_page = PageView{number.bytes, /*big_endian=*/true}.U32(0);
        // Checked here because ReadMetaPage seeks to the offset it is given without comparing the
        // page with m_last_page.
        CheckPageNumber(sub_meta_page);

        const MetaPage sub = ReadMetaPage(sub_meta_page, uint64_t{sub_meta_page} * m_page_size);
        m_big_endian = sub.big_endian;
        if (sub.page_size != m_page_size) Refuse("Unexpected page size");
        if (sub.last_page > m_last_page) Refuse("Subdatabase last page is greater than database last page");
        if (sub.encrypt_alg != 0) Refuse("BDB builtin encryption is not supported");

        // Page 0 is metadata, so at most m_last_page pages can carry overflow data: with last page
        // 9 and 4096-byte pages an item is held to 36864 bytes. ReadOverflow applies this bound
        // before it follows a chain.
        m_max_item = uint64_t{m_last_page} * m_page_size;
        // One flag for each page number from 0 to m_last_page, hence the added one, computed in 64
        // bits so that 0xFFFFFFFF does not wrap to zero.
        m_visited.assign(uint64_t{m_last_page} + 1, false);
        Walk(sub.root, records);
    }

private:
    /** Reads the 512 bytes of a metadata page at byte `offset` and checks them. */
    MetaPage ReadMetaPage(uint32_t expected_page, uint64_t offset)
    {
        std::vector<std::byte> buffer(META_PAGE_SIZE);
        m_file.seek(static_cast<int64_t>(offset), SEEK_SET);
        m_file.read(buffer);
        MetaPage meta;
        // The byte order is not known yet, so the magic is read as little-endian once to find it
        // out. A file with neither form of the magic is taken as little-endian and fails the check
        // below.
        meta.big_endian = PageView{buffer, false}.U32(12) == BTREE_MAGIC_SWAPPED;
        const PageView view{buffer, meta.big_endian};
        meta.page_number = view.U32(8);
        meta.magic = view.U32(12);
        meta.version = view.U32(16);
        meta.page_size = view.U32(20);
        meta.encrypt_alg = view.U8(24);
        meta.type = view.U8(25);
        meta.last_page = view.U32(32);
        meta.flags = view.U32(48);
        meta.root = view.U32(88);

        if (meta.page_number != expected_page) Refuse("Meta page number mismatch");
        if (meta.magic != BTREE_MAGIC) Refuse("Not a BDB file");
        if (meta.version != BTREE_VERSION) Refuse("Unsupported BDB data file version number");
        // A power of two shares no bit with the number just below it: 4096 & 4095 is 0, while 1000
        // & 999 is 992 and is refused.
        if (meta.page_size < 512 || meta.page_size > 65536 || (meta.page_size & (meta.page_size - 1)) != 0) {
            Refuse("Bad page size");
        }
        if (meta.type != BTREE_META) Refuse("Unexpected page type, should be 9 (BTree Metadata)");
        if (meta.flags != SUBDATABASES_FLAG) Refuse("Unexpected database flags, should only be 0x20 (subdatabases)");
        return meta;
    }

    /** Every page, metadata pages included, must carry the log sequence number (0, 1). */
    void CheckLsns(bool big_endian)
    {
        // Holds the first 8 bytes of a page, two 32-bit numbers. m_last_page must already agree
        // with the file size, or the reads here would run past the end.
        std::array<std::byte, 8> lsn;
        for (uint64_t page = 0; page <= m_last_page; ++page) {
            m_file.seek(static_cast<int64_t>(page * m_page_size), SEEK_SET);
            m_file.read(lsn);
            const PageView view{lsn, big_endian};
            if (view.U32(0) != 0 || view.U32(4) != 1) {
                Refuse("LSNs are not reset, this database is not completely flushed. Please reopen then close the "
                       "database with a version that has BDB support");
            }
        }
    }

    void CheckPageNumber(uint32_t page) const
    {
        if (page > m_last_page) Refuse("Page number is greater than database last page");
    }

    /** Reads page `page` whole into the buffer and checks its header. */
    PageHeader LoadPage(uint32_t page)
    {
        CheckPageNumber(page);
        m_page.resize(m_page_size);
        m_file.seek(static_cast<int64_t>(uint64_t{page} * m_page_size), SEEK_SET);
        m_file.read(m_page);
        const PageView view{m_page, m_big_endian};
        PageHeader header;
        header.page_number = view.U32(8);
        header.next_page = view.U32(16);
        header.entries = view.U16(20);
        header.hf_offset = view.U16(22);
        header.level = view.U8(24);
        header.type = view.U8(25);
        if (header.page_number != page) Refuse("Page number mismatch");
        // An overflow page must be at level 0 and other pages at 1 or above. So below an internal
        // page at level 1 no child can be accepted, which ends the descent in Walk.
        if (header.type == OVERFLOW_DATA ? header.level != 0 : header.level < 1) Refuse("Bad btree level");
        return header;
    }

    /** A tree or overflow page may be met once: in a btree each page has one parent, so a second
     *  meeting is a damaged or hostile file (shared children, looping chains). */
    void Visit(uint32_t page)
    {
        CheckPageNumber(page);
        if (m_visited[page]) Refuse("BTree page referenced twice");
        m_visited[page] = true;
    }

    /** The items of the page in the buffer, in index order; every item must lie in the page. */
    std::vector<Item> ParseItems(const PageHeader& header, bool internal) const
    {
        const char* outside = internal ? "Internal record position not in page" : "Data record position not in page";
        const PageView view{m_page, m_big_endian};
        const size_t page_size = m_page.size();
        if (PAGE_HEADER_SIZE + 2 * size_t{header.entries} > page_size) Refuse(outside);
        std::vector<Item> items;
        items.reserve(header.entries);
        for (size_t i = 0; i < header.entries; ++i) {
            const size_t after_entry = PAGE_HEADER_SIZE + 2 * (i + 1);
            const size_t at = view.U16(PAGE_HEADER_SIZE + 2 * i);
            // An item starts after its own index entry and has room for its 3-byte head of length
            // and type. For i = 0 the entry is at 26, so the smallest offset accepted is 28. This
            // must come before the head is read.
            if (at < after_entry || at + 3 > page_size) Refuse(outside);
            const uint16_t length = view.U16(at);
            const uint8_t type_byte = view.U8(at + 2);
            Item item;
            item.type = type_byte & 0x7f;
            item.deleted = (type_byte & DELETED_BIT) != 0;
            if (!internal && item.type == KEYDATA) {
                if (at + 3 + length > page_size) Refuse(outside);
                item.bytes = view.Bytes(at + 3, length);
            } else if (!internal && item.type == OVERFLOW_ITEM) {
                // The item takes 12 bytes, with its first page at 4 and its total length at 8. The
                // 16-bit length in its head is not used.
                if (at + 12 > page_size) Refuse(outside);
                item.page = view.U32(at + 4);
                item.total_length = view.U32(at + 8);
            } else if (internal && item.type == KEYDATA) {
                if (at + 12 + length > page_size) Refuse(outside);
                item.page = view.U32(at + 4);
                item.bytes = view.Bytes(at + 12, length);
            } else {
                Refuse(internal ? "Unknown record type in internal page" : "Unknown record type in records page");
            }
            items.push_back(item);
        }
        return items;
    }

    /** The bytes of an overflow item, gathered along its chain. */
    SerializeData ReadOverflow(uint32_t first_page, uint32_t total_length)
    {
        if (total_length > m_max_item) Refuse("Overflow record has an impossible length");
        SerializeData data;
        // A next page of 0 ends the chain, and Visit stops one that loops. Each chunk is copied
        // into data before the next LoadPage reuses m_page.
        for (uint32_t page = first_page; page != 0;) {
            Visit(page);
            const PageHeader header = LoadPage(page);
            if (header.type != OVERFLOW_DATA) Refuse("Bad overflow record page type");
            if (header.hf_offset > m_page_size - PAGE_HEADER_SIZE) Refuse("Overflow page data not in page");
            const auto chunk = std::span<const std::byte>{m_page}.subspan(PAGE_HEADER_SIZE, header.hf_offset);
            data.insert(data.end(), chunk.begin(), chunk.end());
            if (data.size() > total_length) Refuse("Overflow record data is larger than stated size");
            page = header.next_page;
        }
        return data;
    }

    // Goes through the tree depth first with a stack of its own, so a deep tree costs no call
    // stack. Each entry pairs a page with the level it must have, taken from the root's header and
    // lowered by one per step: a root at level 3 has children at 2 and leaves at 1.
    void Walk(uint32_t root, BerkeleyRODatabase::Records& records)
    {
        const PageHeader root_header = LoadPage(root);
        std::vector<std::pair<uint32_t, uint8_t>> stack{{root, root_header.level}};
        while (!stack.empty()) {
            const auto [page, expected_level] = stack.back();
            stack.pop_back();
            Visit(page);
            const PageHeader header = LoadPage(page);
            if (header.level != expected_level) Refuse("BTree page has an unexpected level");
            if (header.type == INTERNAL) {
                for (const Item& item : ParseItems(header, /*internal=*/true)) {
                    // Children are popped last to first. The map keeps the records sorted, so this
                    // order matters only when a key occurs in more than one leaf: the leaf read
                    // first supplies the value.
                    if (!item.deleted) stack.emplace_back(item.page, static_cast<uint8_t>(expected_level - 1));
                }
            } else if (header.type == LEAF) {
                if (header.level != 1) Refuse("BTree Leaf page is not at level 1");
                ReadLeaf(header, records);
            } else {
                Refuse("Unexpected page type");
            }
        }
    }

    // Turns a leaf's alternating key and value items into records: items 0 and 1 make the first, 2
    // and 3 the second. Deleted items are left out before the pairing, and overflow data is
    // fetched during it.
    void ReadLeaf(const PageHeader& header, BerkeleyRODatabase::Records& records)
    {
        const std::vector<Item> items = ParseItems(header, /*internal=*/false);
        if (items.size() % 2 != 0) Refuse("Records page has odd number of records");
        // Overflow items reuse the page buffer, so this page's bytes are copied out first.
        std::vector<std::pair<const Item*, SerializeData>> gathered;
        gathered.reserve(items.size());
        for (const Item& item : items) {
            if (item.deleted) continue;
            // An overflow item has no bytes of its own in the page, so its entry starts empty and
            // is filled in the loop below.
            gathered.emplace_back(&item, SerializeData{item.bytes.begin(), item.bytes.end()});
        }
        bool want_key = true;
        SerializeData key;
        // A btree's keys ascend along a page, so each record most likely goes right after the
        // one before it: the hint makes that insertion constant time.
        auto hint = records.end();
        for (auto& [item, bytes] : gathered) {
            if (item->type == OVERFLOW_ITEM) bytes = ReadOverflow(item->page, item->total_length);
            if (want_key) {
                key = std::move(bytes);
            } else {
                // The first value read for a key stays.
                hint = std::next(records.try_emplace(hint, std::move(key), std::move(bytes)));
                key.clear();
            }
            want_key = !want_key;
        }
    }

    AutoFile m_file;
    uint32_t m_page_size{0};
    uint32_t m_last_page{0};
    uint64_t m_max_item{0};
    bool m_big_endian{false};
    // Shared by Walk and ReadOverflow, so one page cannot serve both as a tree page and as
    // overflow data.
    std::vector<bool> m_visited;
    std::vector<std::byte> m_page;
};

} // namespace

BerkeleyRODatabase::BerkeleyRODatabase(const fs::path& filepath) : m_file_path{filepath} { Open(); }

void BerkeleyRODatabase::Open()
{
    // Filled apart from m_records, which is replaced only after the whole file was read: an
    // exception leaves it as it was.
    Records records;
    {
        Reader reader{m_file_path};
        reader.Read(records);
    }
    m_records = std::move(records);
}

util::Result<void> BerkeleyRODatabase::Backup(const std::string& dest_text) const
{
    // Never over anything, the wallet's own file included.
    const util::Result<fs::path> checked = NewBackupDestination(dest_text);
    if (!checked) {
        LogWarning("Backup of %s refused: %s", fs::PathToString(m_file_path), util::ErrorString(checked).original);
        return util::Error{util::ErrorString(checked)};
    }
    const fs::path& dest = *checked;
    // Put in place only when whole: a copy that runs out of room leaves nothing that could later
    // pass for a backup.
    bool held = false;
    std::error_code ec;
    // Something may have appeared at the destination since the check above; CopyToNewFile refuses
    // that as well, since it does not replace a file.
    if (!CopyToNewFile(m_file_path, dest, held, ec)) {
        const std::string text = tinyformat::format("Unable to copy %s to '%s': %s", fs::PathToString(m_file_path),
                                                    fs::PathToString(dest), ec.message());
        LogWarning("%s", text);
        return util::Error{Untranslated(text)};
    }
    LogInfo("copied %s to %s\n", fs::PathToString(m_file_path), fs::PathToString(dest));
    return {};
}

std::unique_ptr<DatabaseBatch> BerkeleyRODatabase::MakeBatch(bool /*flush_on_close*/)
{
    return std::make_unique<BerkeleyROBatch>(*this);
}

// Sets up the half-open range from m_pos to m_end over the records whose keys begin with `prefix`.
// Both are iterators into the database's map, so they are invalid once Open replaces its contents.
BerkeleyROCursor::BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix)
    : m_database{database}
{
    const auto& records = m_database.m_records;
    m_pos = records.lower_bound(prefix);
    // The keys beginning with `prefix` end at the smallest byte string above all of them: the
    // prefix without its trailing 0xff bytes, last byte raised by one (none when all are 0xff).
    std::vector<std::byte> above{prefix.begin(), prefix.end()};
    while (!above.empty() && above.back() == std::byte{0xff}) above.pop_back();
    // An empty prefix ends up here too; lower_bound then gave the first record, so the cursor
    // covers the whole map.
    if (above.empty()) {
        m_end = records.end();
    } else {
        // Prefix 01 ff becomes 02, so keys from 01 ff up to but not including 02 match; prefix 01
        // 02 becomes 01 03. The last byte is not 0xff here, so adding one cannot overflow.
        above.back() = static_cast<std::byte>(std::to_integer<uint8_t>(above.back()) + 1);
        m_end = records.lower_bound(std::span<const std::byte>{above});
    }
}

DatabaseCursor::Status BerkeleyROCursor::Next(DataStream& key, DataStream& value)
{
    if (m_pos == m_end) return Status::DONE;
    // The streams are written to without being cleared, unlike in ReadKey, and are left untouched
    // once the range is used up.
    key.write(m_pos->first);
    value.write(m_pos->second);
    ++m_pos;
    return Status::MORE;
}

bool BerkeleyROBatch::ReadKey(DataStream&& key, DataStream& value)
{
    const auto it = m_database.m_records.find(std::span<const std::byte>{key.data(), key.size()});
    if (it == m_database.m_records.end()) return false;
    value.clear();
    value.write(it->second);
    return true;
}

bool BerkeleyROBatch::HasKey(DataStream&& key)
{
    return m_database.m_records.contains(std::span<const std::byte>{key.data(), key.size()});
}

std::unique_ptr<DatabaseCursor> BerkeleyROBatch::GetNewCursor()
{
    return std::make_unique<BerkeleyROCursor>(m_database);
}

std::unique_ptr<DatabaseCursor> BerkeleyROBatch::GetNewPrefixCursor(std::span<const std::byte> prefix)
{
    return std::make_unique<BerkeleyROCursor>(m_database, prefix);
}

// Parses the whole file before returning, since the constructor calls Open. On failure the result
// is null, `status` is LOAD_FAILED and `error` holds the exception's text; exceptions not derived
// from std::runtime_error pass through to the caller.
std::unique_ptr<BerkeleyRODatabase> CreateBerkeleyRODatabase(const fs::path& path, const DatabaseOptions& /*options*/,
                                                             DatabaseStatus& status, bilingual_str& error)
{
    const fs::path data_file = WalletDataFilePath(path);
    try {
        auto db = std::make_unique<BerkeleyRODatabase>(data_file);
        status = DatabaseStatus::OK;
        return db;
    } catch (const std::runtime_error& e) {
        error.original = e.what();
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
}

} // namespace wallet
