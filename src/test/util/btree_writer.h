#ifndef HALMIRET_TEST_UTIL_BTREE_WRITER_H
#define HALMIRET_TEST_UTIL_BTREE_WRITER_H

// Writes legacy wallet files (Berkeley DB btree files with one subdatabase "main") for the tests
// of the legacy reader, the opener and migration. Every page is laid out here from the file
// format, byte by byte; no database library is used.
//
// The file's fixed pages: 0 the outer metadata page, 1 the outer root (a leaf with "main" and
// the subdatabase's metadata page number), 2 the subdatabase's metadata page. Tree and overflow
// pages follow in the order they are added. Finish() fills the metadata pages (last page, root)
// and returns the bytes; tests then change bytes at the offsets the writer reports to make
// damaged files.

#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace test {

/** One item of a leaf page: key/data bytes, or an overflow reference. */
struct BtreeItem {
    enum class Kind { DATA, OVERFLOW };
    Kind kind{Kind::DATA};
    std::string bytes;        //!< DATA: the item's bytes
    uint32_t first_page{0};   //!< OVERFLOW: first page of the chain (0: no chain)
    uint32_t total_length{0}; //!< OVERFLOW: the item's stated length
    bool deleted{false};

    static BtreeItem Data(std::string bytes, bool deleted = false);
    static BtreeItem Overflow(uint32_t first_page, uint32_t total_length, bool deleted = false);
};

/** One item of an internal page. */
struct BtreeChild {
    uint32_t page{0};
    std::string key;
    bool deleted{false};
};

class BtreeWriter
{
public:
    static constexpr uint32_t OUTER_META{0};
    static constexpr uint32_t OUTER_ROOT{1};
    static constexpr uint32_t SUB_META{2};
    static constexpr size_t HEADER_SIZE{26};

    /** `page_size` any power of two 512..65536 (others are written as given, for refusals). */
    explicit BtreeWriter(uint32_t page_size = 4096, bool big_endian = false);

    /** A leaf page (type 5) with `items` in index order; returns its page number. Throws
     *  std::logic_error when they do not fit. */
    uint32_t AddLeaf(const std::vector<BtreeItem>& items, uint8_t level = 1);
    /** An internal page (type 3) with one item per child, in index order. */
    uint32_t AddInternal(const std::vector<BtreeChild>& children, uint8_t level);
    /** A chain of overflow pages (type 7) holding `data`, at most `per_page` bytes a page (0:
     *  as many as fit); returns its first page. */
    uint32_t AddOverflow(const std::string& data, size_t per_page = 0);
    /** A page of zeros to be filled by the test. */
    uint32_t AddBlankPage();

    void SetRoot(uint32_t page) { m_root = page; }
    uint32_t Root() const { return m_root; }
    uint32_t PageSize() const { return m_page_size; }
    uint32_t PageCount() const { return static_cast<uint32_t>(m_pages.size()); }
    bool BigEndian() const { return m_big_endian; }

    /** Byte offset of a page in the file. */
    size_t PageOffset(uint32_t page) const { return size_t{page} * m_page_size; }
    /** Byte offset in the file of item `index` of a leaf or internal page. */
    size_t ItemOffset(uint32_t page, size_t index) const;

    /** The whole file. */
    std::vector<unsigned char> Finish() const;

    /** Stores a 16- or 32-bit number at `offset` of `file` in the writer's byte order. */
    void Put16(std::vector<unsigned char>& file, size_t offset, uint16_t value) const;
    void Put32(std::vector<unsigned char>& file, size_t offset, uint32_t value) const;

    /**
     * A wallet file holding `records`, written in the given order (duplicates kept; a real file holds
     * its keys sorted, which only speed depends on): leaves filled
     * as far as they go, values and keys longer than a quarter page in overflow chains, and
     * internal levels above until one root remains.
     */
    static std::vector<unsigned char> Build(const std::vector<std::pair<std::string, std::string>>& records,
                                            uint32_t page_size = 4096, bool big_endian = false);

    /**
     * A hostile file of `pages` pages: levels of two internal pages, each listing the two pages
     * of the level below `fan_out` times over, above one leaf. Read as a tree without noticing
     * the shared pages it would take an exponential number of page visits.
     */
    static std::vector<unsigned char> BuildSharedChildren(uint32_t pages = 256, size_t fan_out = 200);

private:
    std::vector<unsigned char>& NewPage(uint8_t type, uint8_t level, uint16_t entries, uint16_t hf_offset,
                                        uint32_t next);
    void Set16(std::vector<unsigned char>& bytes, size_t offset, uint16_t value) const;
    void Set32(std::vector<unsigned char>& bytes, size_t offset, uint32_t value) const;
    void WriteMeta(std::vector<unsigned char>& page, uint32_t page_number, uint32_t root) const;

    uint32_t m_page_size;
    bool m_big_endian;
    uint32_t m_root{0};
    std::vector<std::vector<unsigned char>> m_pages;
    std::map<uint32_t, std::vector<size_t>> m_item_offsets;
};

/** Writes `bytes` to `path`, replacing it. */
void WriteBytesFile(const fs::path& path, const std::vector<unsigned char>& bytes);

} // namespace test

#endif
