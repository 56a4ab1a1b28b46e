/*
 * Assembles a Berkeley DB btree file in memory as a list of equal-sized pages that Finish joins
 * into one byte vector. The constructor claims the three fixed pages; the Add methods then append
 * pages and return their numbers, so trees are built from the leaves up. SetRoot names the top
 * page, which Finish writes into the metadata together with the final page count. Build and
 * BuildSharedChildren run these steps for whole files, and WriteBytesFile puts bytes on disk.
 */
#include <test/util/btree_writer.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace test {

namespace {

constexpr uint8_t TYPE_INTERNAL{3};
constexpr uint8_t TYPE_LEAF{5};
constexpr uint8_t TYPE_OVERFLOW{7};
constexpr uint8_t TYPE_META{9};
constexpr uint8_t ITEM_KEYDATA{1};
constexpr uint8_t ITEM_OVERFLOW{3};
constexpr uint8_t DELETED{0x80};

// Bytes the item takes without its two-byte index slot, which callers add themselves. DATA has a
// 2-byte length, a type byte and the payload, so "main" takes 7; an overflow reference is 12 bytes
// however long its chain is.
size_t ItemSize(const BtreeItem& item) { return item.kind == BtreeItem::Kind::DATA ? 3 + item.bytes.size() : 12; }

} // namespace

BtreeItem BtreeItem::Data(std::string bytes, bool deleted)
{
    BtreeItem item;
    item.bytes = std::move(bytes);
    item.deleted = deleted;
    return item;
}

BtreeItem BtreeItem::Overflow(uint32_t first_page, uint32_t total_length, bool deleted)
{
    BtreeItem item;
    item.kind = Kind::OVERFLOW;
    item.first_page = first_page;
    item.total_length = total_length;
    item.deleted = deleted;
    return item;
}

BtreeWriter::BtreeWriter(uint32_t page_size, bool big_endian) : m_page_size{page_size}, m_big_endian{big_endian}
{
    // Page numbers come from the order of adding, so this page, the leaf and the next blank page
    // must stay in this order to land on OUTER_META, OUTER_ROOT and SUB_META.
    AddBlankPage(); // OUTER_META
    // The outer root names the subdatabase; its page number is big-endian in either byte order.
    const std::string sub_meta{'\0', '\0', '\0', static_cast<char>(SUB_META)};
    AddLeaf({BtreeItem::Data("main"), BtreeItem::Data(sub_meta)});
    AddBlankPage(); // SUB_META
}

void BtreeWriter::Set16(std::vector<unsigned char>& bytes, size_t offset, uint16_t value) const
{
    if (m_big_endian) {
        bytes[offset] = static_cast<unsigned char>(value >> 8);
        bytes[offset + 1] = static_cast<unsigned char>(value);
    } else {
        bytes[offset] = static_cast<unsigned char>(value);
        bytes[offset + 1] = static_cast<unsigned char>(value >> 8);
    }
}

void BtreeWriter::Set32(std::vector<unsigned char>& bytes, size_t offset, uint32_t value) const
{
    for (int i = 0; i < 4; ++i) {
        const int shift = m_big_endian ? 8 * (3 - i) : 8 * i;
        bytes[offset + i] = static_cast<unsigned char>(value >> shift);
    }
}

void BtreeWriter::Put16(std::vector<unsigned char>& file, size_t offset, uint16_t value) const
{
    Set16(file, offset, value);
}

void BtreeWriter::Put32(std::vector<unsigned char>& file, size_t offset, uint32_t value) const
{
    Set32(file, offset, value);
}

uint32_t BtreeWriter::AddBlankPage()
{
    m_pages.emplace_back(m_page_size, 0);
    return PageCount() - 1;
}

// The returned reference points into m_pages and becomes invalid when adding another page makes
// that vector reallocate, so callers fill the page before they add the next. Bytes 12 to 15 are
// not set and stay zero. hf_offset carries the byte count on overflow pages; leaf and internal
// pages pass 0.
std::vector<unsigned char>& BtreeWriter::NewPage(uint8_t type, uint8_t level, uint16_t entries, uint16_t hf_offset,
                                                 uint32_t next)
{
    const uint32_t number = AddBlankPage();
    auto& page = m_pages.back();
    Set32(page, 0, 0); // log sequence number (0, 1): a cleanly closed file
    Set32(page, 4, 1);
    Set32(page, 8, number);
    Set32(page, 16, next);
    Set16(page, 20, entries);
    Set16(page, 22, hf_offset);
    page[24] = level;
    page[25] = type;
    return page;
}

uint32_t BtreeWriter::AddLeaf(const std::vector<BtreeItem>& items, uint8_t level)
{
    size_t need = HEADER_SIZE;
    for (const auto& item : items) need += 2 + ItemSize(item);
    // Checked before NewPage, so a throw leaves the page list as it was. It also keeps the items
    // from running down into the index array.
    if (need > m_page_size) throw std::logic_error("BtreeWriter: leaf items do not fit in a page");
    auto& page = NewPage(TYPE_LEAF, level, static_cast<uint16_t>(items.size()), 0, 0);
    const uint32_t number = PageCount() - 1;
    auto& offsets = m_item_offsets[number];
    // Items are packed from the end of the page down, the index array grows up from the header.
    size_t top = m_page_size;
    for (size_t i = 0; i < items.size(); ++i) {
        const BtreeItem& item = items[i];
        // In the outer root of a 4096-byte-page file, "main" goes to offset 4089 and the 4-byte
        // page number to 4082; the index slots at 26 and 28 hold those two offsets.
        top -= ItemSize(item);
        offsets.push_back(top);
        Set16(page, HEADER_SIZE + 2 * i, static_cast<uint16_t>(top));
        const uint8_t deleted = item.deleted ? DELETED : 0;
        if (item.kind == BtreeItem::Kind::DATA) {
            Set16(page, top, static_cast<uint16_t>(item.bytes.size()));
            page[top + 2] = ITEM_KEYDATA | deleted;
            std::copy(item.bytes.begin(), item.bytes.end(), page.begin() + top + 3);
        } else {
            Set16(page, top, 0);
            page[top + 2] = ITEM_OVERFLOW | deleted;
            Set32(page, top + 4, item.first_page);
            Set32(page, top + 8, item.total_length);
        }
    }
    return number;
}

uint32_t BtreeWriter::AddInternal(const std::vector<BtreeChild>& children, uint8_t level)
{
    size_t need = HEADER_SIZE;
    for (const auto& child : children) need += 2 + 12 + child.key.size();
    if (need > m_page_size) throw std::logic_error("BtreeWriter: internal items do not fit in a page");
    auto& page = NewPage(TYPE_INTERNAL, level, static_cast<uint16_t>(children.size()), 0, 0);
    const uint32_t number = PageCount() - 1;
    auto& offsets = m_item_offsets[number];
    size_t top = m_page_size;
    for (size_t i = 0; i < children.size(); ++i) {
        const BtreeChild& child = children[i];
        top -= 12 + child.key.size();
        offsets.push_back(top);
        Set16(page, HEADER_SIZE + 2 * i, static_cast<uint16_t>(top));
        Set16(page, top, static_cast<uint16_t>(child.key.size()));
        page[top + 2] = ITEM_KEYDATA | (child.deleted ? DELETED : 0);
        Set32(page, top + 4, child.page);
        Set32(page, top + 8, 0);
        std::copy(child.key.begin(), child.key.end(), page.begin() + top + 12);
    }
    return number;
}

uint32_t BtreeWriter::AddOverflow(const std::string& data, size_t per_page)
{
    const size_t room = m_page_size - HEADER_SIZE;
    if (per_page == 0 || per_page > room) per_page = room;
    // Rounds up, with a minimum of one page, so empty data still gets a chain of one page holding
    // 0 bytes. With 4096-byte pages, 10000 bytes take three pages of 4070, 4070 and 1860.
    const size_t count = std::max<size_t>(1, (data.size() + per_page - 1) / per_page);
    const uint32_t first = PageCount();
    for (size_t i = 0; i < count; ++i) {
        const size_t begin = i * per_page;
        const size_t n = std::min(per_page, data.size() - std::min(begin, data.size()));
        // No other page is added during the loop, so page i of the chain is first + i and its
        // successor is known beforehand; 0 ends the chain.
        const uint32_t next = i + 1 < count ? first + static_cast<uint32_t>(i) + 1 : 0;
        auto& page = NewPage(TYPE_OVERFLOW, 0, 0, static_cast<uint16_t>(n), next);
        std::copy(data.begin() + begin, data.begin() + begin + n, page.begin() + HEADER_SIZE);
    }
    return first;
}

size_t BtreeWriter::ItemOffset(uint32_t page, size_t index) const
{
    return PageOffset(page) + m_item_offsets.at(page).at(index);
}

void BtreeWriter::WriteMeta(std::vector<unsigned char>& page, uint32_t page_number, uint32_t root) const
{
    Set32(page, 0, 0);
    Set32(page, 4, 1);
    Set32(page, 8, page_number);
    Set32(page, 12, 0x00053162); // btree magic
    Set32(page, 16, 9);          // version
    Set32(page, 20, m_page_size);
    page[24] = 0; // no encryption
    page[25] = TYPE_META;
    Set32(page, 32, PageCount() - 1); // last page
    Set32(page, 48, 0x20);            // the file holds subdatabases
    for (int i = 0; i < 20; ++i) page[52 + i] = static_cast<unsigned char>(0xa0 + i); // file id
    Set32(page, 88, root);
}

std::vector<unsigned char> BtreeWriter::Finish() const
{
    std::vector<unsigned char> file;
    file.reserve(size_t{PageCount()} * m_page_size);
    for (uint32_t i = 0; i < PageCount(); ++i) {
        // Metadata goes into a copy, so m_pages keeps its blank pages and Finish can be called
        // again after more pages or another SetRoot.
        std::vector<unsigned char> page = m_pages[i];
        if (i == OUTER_META) WriteMeta(page, OUTER_META, OUTER_ROOT);
        if (i == SUB_META) WriteMeta(page, SUB_META, m_root);
        file.insert(file.end(), page.begin(), page.end());
    }
    return file;
}

std::vector<unsigned char> BtreeWriter::Build(const std::vector<std::pair<std::string, std::string>>& records,
                                              uint32_t page_size, bool big_endian)
{
    BtreeWriter writer{page_size, big_endian};
    // With pages of 512 bytes or more, this limit lets a key and its value fit together on an
    // empty leaf: at 4096 the pair costs at most 4 + 2 * 1027 = 2058 of the 4070 available.
    const size_t long_item = page_size / 4;
    const size_t room = page_size - HEADER_SIZE;

    std::vector<BtreeChild> level_pages; // (page, first key) of the level being built
    std::vector<BtreeItem> items;
    std::string first_key;
    size_t used = 0;
    const auto flush_leaf = [&] {
        const uint32_t page = writer.AddLeaf(items);
        level_pages.push_back({page, first_key.substr(0, 32)});
        items.clear();
        used = 0;
    };
    const auto as_item = [&](const std::string& bytes) {
        if (bytes.size() <= long_item) return BtreeItem::Data(bytes);
        return BtreeItem::Overflow(writer.AddOverflow(bytes), static_cast<uint32_t>(bytes.size()));
    };
    for (const auto& [key, value] : records) {
        BtreeItem k = as_item(key);
        BtreeItem v = as_item(value);
        const size_t cost = 4 + ItemSize(k) + ItemSize(v);
        // Must come before first_key is replaced, since flush_leaf needs the first key of the leaf
        // being closed. The pair then moves to the new leaf as a whole.
        if (used + cost > room) flush_leaf();
        if (items.empty()) first_key = key;
        items.push_back(std::move(k));
        items.push_back(std::move(v));
        used += cost;
    }
    // Without records this still writes one empty leaf, so there is a root to set.
    if (!items.empty() || level_pages.empty()) flush_leaf();

    uint8_t level = 1;
    // Each pass groups one level into the pages above it. With 32-byte keys and 4096-byte pages 88
    // children fit (88 * 46 = 4048), so 100 leaves give two pages at level 2 and a root at level
    // 3.
    while (level_pages.size() > 1) {
        ++level;
        std::vector<BtreeChild> upper;
        std::vector<BtreeChild> children;
        size_t used_here = 0;
        for (const BtreeChild& child : level_pages) {
            const size_t cost = 2 + 12 + child.key.size();
            if (used_here + cost > room) {
                upper.push_back({writer.AddInternal(children, level), children.front().key});
                children.clear();
                used_here = 0;
            }
            children.push_back(child);
            used_here += cost;
        }
        upper.push_back({writer.AddInternal(children, level), children.front().key});
        level_pages = std::move(upper);
    }
    writer.SetRoot(level_pages.front().page);
    return writer.Finish();
}

std::vector<unsigned char> BtreeWriter::BuildSharedChildren(uint32_t pages, size_t fan_out)
{
    BtreeWriter w;
    std::vector<uint32_t> below{w.AddLeaf({BtreeItem::Data("k"), BtreeItem::Data("v")})};
    uint8_t level = 2;
    // The fixed pages and the leaf make 4, and each pass adds two: 256 pages give 126 internal
    // levels, the top one numbered 127. A request for 257 also gives 256. Stopping at 255 keeps
    // the 8-bit level from wrapping.
    while (w.PageCount() + 2 <= pages && level < 255) {
        std::vector<BtreeChild> children;
        for (size_t i = 0; i < fan_out; ++i) children.push_back({below[i % below.size()], ""});
        const uint32_t a = w.AddInternal(children, level);
        const uint32_t b = w.AddInternal(children, level);
        below = {a, b};
        ++level;
    }
    w.SetRoot(below.front());
    return w.Finish();
}

void WriteBytesFile(const fs::path& path, const std::vector<unsigned char>& bytes)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file{fsbridge::fopen(path, "wb"), &std::fclose};
    if (!file) throw std::runtime_error("WriteBytesFile: cannot create " + fs::PathToString(path));
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        throw std::runtime_error("WriteBytesFile: cannot write " + fs::PathToString(path));
    }
    // release() gives up ownership first, so the deleter does not close the file a second time.
    // The result is checked because a failure to write buffered bytes may show only here.
    if (std::fclose(file.release()) != 0) throw std::runtime_error("WriteBytesFile: cannot close " + fs::PathToString(path));
}

} // namespace test
