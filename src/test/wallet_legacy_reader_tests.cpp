// The read-only reader of legacy wallet files: valid btree files of either byte order read back
// whole, every refusal of a damaged or hostile file with its text, and the batch, cursor and
// backup served from the records in memory. The files come from the test btree writer.

#include <wallet/berkeley_ro.h>

#include <test/util/btree_writer.h>
#include <test/util/tempdir.h>
#include <util/streams.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using test::BtreeChild;
using test::BtreeItem;
using test::BtreeWriter;
using wallet::BerkeleyRODatabase;
using wallet::DatabaseCursor;
using wallet::DatabaseStatus;
using Bytes = std::vector<unsigned char>;
using RecordMap = std::map<std::string, std::string>;

// The span is a view of the string's own bytes, not a copy, so it must not be used once the string
// is gone. For a literal argument the string is a temporary that ends with the full expression.
std::span<const std::byte> AsBytes(const std::string& s) { return std::as_bytes(std::span{s.data(), s.size()}); }
DataStream Stream(const std::string& s) { return DataStream{AsBytes(s)}; }

// Keys and values become strings by pointer and length, so zero bytes and bytes above 0x7f
// survive, and a test can compare the whole result with a map written as literals.
RecordMap AllRecords(BerkeleyRODatabase& db)
{
    RecordMap out;
    for (const auto& [k, v] : db.m_records) {
        out.emplace(std::string(reinterpret_cast<const char*>(k.data()), k.size()),
                    std::string(reinterpret_cast<const char*>(v.data()), v.size()));
    }
    return out;
}

class WalletLegacyReaderTest : public ::testing::Test
{
protected:
    // What one attempt to open a file gave. The status starts as OK, so a test that finds
    // LOAD_FAILED knows that the call set it.
    struct Outcome {
        std::unique_ptr<BerkeleyRODatabase> db;
        DatabaseStatus status{DatabaseStatus::OK};
        bilingual_str error;
    };

    // Every call overwrites the same legacy.dat, so one test can try many byte images in turn.
    Outcome Open(const Bytes& bytes)
    {
        const fs::path file = m_dir / "legacy.dat";
        test::WriteBytesFile(file, bytes);
        Outcome out;
        // A marker set before the call: a refusal that fills in only the original text leaves it
        // as it is, which the missing-page test checks.
        out.error.translated = "untouched";
        out.db = wallet::CreateBerkeleyRODatabase(file, {}, out.status, out.error);
        return out;
    }

    RecordMap OpenRecords(const Bytes& bytes)
    {
        Outcome out = Open(bytes);
        EXPECT_EQ(out.status, DatabaseStatus::OK) << out.error.original;
        // The ASSERT macros need a function returning void, so a failed open is recorded by the
        // EXPECT above, and the early return keeps the null pointer from being followed.
        if (!out.db) return {};
        return AllRecords(*out.db);
    }

    test::TempDir m_dir;
};

TEST_F(WalletLegacyReaderTest, ValidTreesReadBackWhole)
{
    // Small pages give three and more tree levels; long values and keys go to overflow chains
    // of several pages.
    struct Case {
        uint32_t page_size;
        bool big_endian;
    };
    for (const Case c : {Case{512, false}, Case{512, true}, Case{4096, false}, Case{4096, true}, Case{65536, false}}) {
        SCOPED_TRACE(testing::Message() << "page size " << c.page_size << (c.big_endian ? " big-endian" : ""));
        std::vector<std::pair<std::string, std::string>> records;
        RecordMap expected;
        for (int i = 0; i < 400; ++i) {
            // 7919 shares no factor with 1000, so the 400 numbers are all different, and they come
            // out of order: i = 0, 1, 2 give 0, 919, 838. Without repeated keys the expected map
            // does not depend on which duplicate the reader keeps.
            std::string key = "\x04name" + std::to_string(i * 7919 % 1000);
            // Every 37th value, from i = 0 on, is longer than three pages: 3 * 512 + 11 = 1547
            // bytes with the smallest page. The others have 0 to 49 bytes, so i = 50 also covers
            // an empty value.
            std::string value(i % 37 == 0 ? 3 * c.page_size + 11 : size_t(i % 50), static_cast<char>('a' + i % 26));
            // One key takes half a page, 256 bytes with 512-byte pages, so that a key and not just
            // a value is too long to sit in the leaf.
            if (i == 5) key = std::string(c.page_size / 2, 'K');
            records.emplace_back(key, value);
            expected.emplace(key, value);
        }
        const Bytes file = BtreeWriter::Build(records, c.page_size, c.big_endian);
        if (c.big_endian) {
            // Bytes 12 to 15 hold the magic number. Seeing its high byte first proves that the
            // writer really swapped the order; otherwise the big-endian cases could pass on
            // little-endian files.
            EXPECT_EQ(Bytes(file.begin() + 12, file.begin() + 16), (Bytes{0x00, 0x05, 0x31, 0x62}));
        }
        EXPECT_EQ(OpenRecords(file), expected);
    }
}

TEST_F(WalletLegacyReaderTest, SubdatabaseNumberIsBigEndianInBothByteOrders)
{
    for (const bool big : {false, true}) {
        BtreeWriter w{4096, big};
        w.AddBlankPage(); // page 3: the subdatabase's metadata moves to page 4
        const uint32_t leaf = w.AddLeaf({BtreeItem::Data("k"), BtreeItem::Data("v")});
        w.SetRoot(leaf);
        Bytes file = w.Finish();
        // Move the subdatabase's metadata page from 2 to 3 and name it in the outer root.
        const size_t ps = w.PageSize();
        // Pages count from 0 here: bytes 8192 to 12287 are copied over the blank page that starts
        // at 12288. The page size is the same in both byte orders, so the offsets are too.
        std::copy(file.begin() + 2 * ps, file.begin() + 3 * ps, file.begin() + 3 * ps);
        // A metadata page states its own number at offset 8. The copy still says 2 and would be
        // refused with "Meta page number mismatch".
        w.Put32(file, 3 * ps + 8, 3);
        // An item starts with two bytes of length and one of type, so the four bytes of the page
        // number begin 3 bytes in. The last of them is the lowest: 00 00 00 02 becomes 00 00 00
        // 03. Read as little-endian, that would be page 50331648, far past the end of the file.
        const size_t number = w.ItemOffset(BtreeWriter::OUTER_ROOT, 1) + 3;
        EXPECT_EQ(file[number + 3], 2) << "the number is stored big-endian";
        file[number + 3] = 3;
        EXPECT_EQ(OpenRecords(file), (RecordMap{{"k", "v"}})) << (big ? "big-endian" : "little-endian");
    }
}

TEST_F(WalletLegacyReaderTest, TrailingPartialPageIsAcceptedButAMissingPageIsNot)
{
    Bytes file = BtreeWriter::Build({{"k", "v"}});
    Bytes longer = file;
    // 1000 bytes are less than a page of 4096, so the number of whole pages, and with it the
    // highest page the file can hold, does not change.
    longer.resize(file.size() + 1000, 0);
    EXPECT_EQ(OpenRecords(longer), (RecordMap{{"k", "v"}}));

    // The metadata still names the page cut off here as the last one, so the file is refused on
    // opening, before a record is served.
    Bytes shorter(file.begin(), file.end() - 4096);
    const Outcome out = Open(shorter);
    EXPECT_EQ(out.status, DatabaseStatus::LOAD_FAILED);
    EXPECT_EQ(out.error.original, "Last page number could not fit in file");
    EXPECT_EQ(out.error.translated, "untouched");
    EXPECT_EQ(out.db, nullptr);
}

TEST_F(WalletLegacyReaderTest, DeletedItemsAreSkipped)
{
    struct Case {
        const char* name;
        std::vector<BtreeItem> items;
        RecordMap expected;
    };
    // Deleted items are dropped first and the rest is paired afterwards. In the second case v1, x
    // and y remain: v1 gets x, and y has no partner. Each list still has an even number of items,
    // deleted ones included, because an odd count on the page is refused. In the third case page
    // 999 does not exist, so following the deleted item would end in a refusal instead of a
    // record.
    const std::vector<Case> cases{
        {"deleted item between key and value",
         {BtreeItem::Data("k1"), BtreeItem::Data("gone", true), BtreeItem::Data("v1"), BtreeItem::Data("k2"),
          BtreeItem::Data("v2"), BtreeItem::Data("gone", true)},
         {{"k1", "v1"}, {"k2", "v2"}}},
        {"deleted key: the value becomes the next key, a key left at the end is dropped",
         {BtreeItem::Data("k1", true), BtreeItem::Data("v1"), BtreeItem::Data("x"), BtreeItem::Data("y")},
         {{"v1", "x"}}},
        {"deleted overflow item is not followed",
         {BtreeItem::Data("k"), BtreeItem::Overflow(999, 10, true), BtreeItem::Data("v"), BtreeItem::Data("z")},
         {{"k", "v"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BtreeWriter w;
        w.SetRoot(w.AddLeaf(c.items));
        EXPECT_EQ(OpenRecords(w.Finish()), c.expected);
    }
}

TEST_F(WalletLegacyReaderTest, FirstValueReadForADuplicateKeyStays)
{
    // The rightmost child is read first.
    BtreeWriter w;
    const uint32_t left = w.AddLeaf({BtreeItem::Data("dup"), BtreeItem::Data("left"), BtreeItem::Data("a"), BtreeItem::Data("1")});
    const uint32_t right = w.AddLeaf({BtreeItem::Data("dup"), BtreeItem::Data("right")});
    // The root is at level 2 because the leaves are at level 1. From the right leaf comes dup =
    // right; the left leaf then adds a = 1, while its own dup finds the key taken and is ignored.
    w.SetRoot(w.AddInternal({{left, "a"}, {right, "d"}}, 2));
    EXPECT_EQ(OpenRecords(w.Finish()), (RecordMap{{"dup", "right"}, {"a", "1"}}));
}

TEST_F(WalletLegacyReaderTest, OverflowChainsShortAndEmpty)
{
    BtreeWriter w;
    // The second argument limits the bytes put on each page, which gives a chain of several pages
    // without a long value.
    const uint32_t chain = w.AddOverflow(std::string(25, 'x'), 10); // three pages: 10 + 10 + 5
    // A chain may hold less than its item states: 1000 is announced, 25 bytes arrive and are kept.
    // The opposite is refused, as the 4999 case of the refusal table shows. Page 0 as the start of
    // a chain means no data, whatever length is stated: once as a value (0, 0) and once as a key
    // (0, 77), which becomes the empty key.
    const uint32_t leaf = w.AddLeaf({BtreeItem::Data("short"), BtreeItem::Overflow(chain, 1000),
                                     BtreeItem::Data("none"), BtreeItem::Overflow(0, 0),
                                     BtreeItem::Overflow(0, 77), BtreeItem::Data("empty key")});
    w.SetRoot(leaf);
    EXPECT_EQ(OpenRecords(w.Finish()), (RecordMap{{"short", std::string(25, 'x')}, {"none", ""}, {"", "empty key"}}));
}

/** The base file of the refusal table: an internal root over two leaves, one value in an
 *  overflow chain of two pages. */
struct Base {
    // The writer is kept after the file is made, since it knows the page and item offsets and the
    // byte order that the mutations need.
    BtreeWriter w;
    uint32_t chain{0}, chain2{0}, leaf_a{0}, leaf_b{0}, root{0};
    Bytes file;
    Base()
    {
        // A page has 4096 - 26 = 4070 bytes after its header, so 5000 bytes need a second page.
        // The next line relies on the writer numbering the pages of a chain one after the other.
        chain = w.AddOverflow(std::string(5000, 'v'));
        chain2 = chain + 1;
        leaf_a = w.AddLeaf({BtreeItem::Data("a1"), BtreeItem::Data("x"), BtreeItem::Data("a2"), BtreeItem::Overflow(chain, 5000)});
        leaf_b = w.AddLeaf({BtreeItem::Data("b1"), BtreeItem::Data("y")});
        root = w.AddInternal({{leaf_a, "a"}, {leaf_b, "b"}}, 2);
        w.SetRoot(root);
        file = w.Finish();
    }
    size_t Page(uint32_t p) const { return w.PageOffset(p); }
    // Items are counted singly, keys and values alike: item 3 of leaf_a is the value of a2. From
    // the returned offset, the length is at 0 and the type at 2; overflow and internal items have
    // a page number at 4, and an overflow item its total length at 8.
    size_t Item(uint32_t p, size_t i) const { return w.ItemOffset(p, i); }
    // The change goes into the finished bytes and not into the writer, so the offsets stay those
    // of the undamaged file.
    void Put32(size_t at, uint32_t v) { w.Put32(file, at, v); }
    void Put16(size_t at, uint16_t v) { w.Put16(file, at, v); }
};

TEST_F(WalletLegacyReaderTest, BaseFileOfTheRefusalTableIsValid)
{
    // This is the control for the table below: since the unchanged file opens, a refusal there
    // comes from the mutation alone.
    Base base;
    EXPECT_EQ(OpenRecords(base.file), (RecordMap{{"a1", "x"}, {"a2", std::string(5000, 'v')}, {"b1", "y"}}));
}

TEST_F(WalletLegacyReaderTest, DamagedFilesAreRefusedWithTheirText)
{
    const std::string LSN_TEXT{"LSNs are not reset, this database is not completely flushed. Please reopen then close "
                               "the database with a version that has BDB support"};
    // The byte offset of page 2, the subdatabase's metadata. Its fields lie at the same offsets as
    // in the outer metadata; the root page number is at SUB + 88.
    constexpr size_t SUB = 2 * 4096;
    // One kind of damage and the exact text it must give. A mutation has to pass every check made
    // before the one it aims at, which is why some of them change two fields.
    struct Case {
        const char* name;
        std::function<void(Base&)> mutate;
        std::string text;
    };
    // Several values lie just over a limit. An item header at 4094 needs 3 bytes and would end at
    // 4097 in a page of 4096. An index array of 2036 entries ends at 26 + 2 * 2036 = 4098.
    // Overflow data of 4071 bytes ends at 26 + 4071 = 4097.
    const std::vector<Case> cases{
        {"outer meta page number", [](Base& b) { b.Put32(8, 1); }, "Meta page number mismatch"},
        {"magic", [](Base& b) { b.Put32(12, 0x00053161); }, "Not a BDB file"},
        {"version", [](Base& b) { b.Put32(16, 8); }, "Unsupported BDB data file version number"},
        {"page size not a power of two", [](Base& b) { b.Put32(20, 4000); }, "Bad page size"},
        {"page size too small", [](Base& b) { b.Put32(20, 256); }, "Bad page size"},
        {"page size too large", [](Base& b) { b.Put32(20, 131072); }, "Bad page size"},
        {"meta page type", [](Base& b) { b.file[25] = 8; }, "Unexpected page type, should be 9 (BTree Metadata)"},
        {"database flags", [](Base& b) { b.Put32(48, 0x21); },
         "Unexpected database flags, should only be 0x20 (subdatabases)"},
        {"last page beyond the file", [](Base& b) { b.Put32(32, b.w.PageCount()); },
         "Last page number could not fit in file"},
        {"outer encryption", [](Base& b) { b.file[24] = 1; }, "BDB builtin encryption is not supported"},
        {"LSN of the meta page", [](Base& b) { b.Put32(4, 2); }, LSN_TEXT},
        {"LSN file of a leaf", [](Base& b) { b.Put32(b.Page(b.leaf_b), 1); }, LSN_TEXT},
        {"page number in a page header", [](Base& b) { b.Put32(b.Page(b.leaf_b) + 8, 3); }, "Page number mismatch"},
        {"leaf at level 0", [](Base& b) { b.file[b.Page(b.leaf_b) + 24] = 0; }, "Bad btree level"},
        {"overflow page at level 1", [](Base& b) { b.file[b.Page(b.chain) + 24] = 1; }, "Bad btree level"},
        {"outer root type", [](Base& b) { b.file[b.Page(1) + 25] = 3; }, "Unexpected outer database root page type"},
        {"outer root entries", [](Base& b) { b.Put16(b.Page(1) + 20, 4); },
         "Unexpected number of entries in outer database root page"},
        {"leaf index entry before its own position", [](Base& b) { b.Put16(b.Page(b.leaf_b) + 26, 27); },
         "Data record position not in page"},
        {"leaf item type", [](Base& b) { b.file[b.Item(b.leaf_b, 0) + 2] = 2; }, "Unknown record type in records page"},
        {"subdatabase name", [](Base& b) { b.file[b.Item(1, 0) + 6] = 'x'; }, "Subdatabase has an unexpected name"},
        {"subdatabase name length", [](Base& b) { b.Put16(b.Item(1, 0), 3); }, "Subdatabase has an unexpected name"},
        {"subdatabase number length", [](Base& b) { b.Put16(b.Item(1, 1), 3); },
         "Subdatabase page number has unexpected length"},
        {"subdatabase number past the last page", [](Base& b) { b.file[b.Item(1, 1) + 5] = 1; },
         "Page number is greater than database last page"},
        {"subdatabase meta page number", [](Base& b) { b.Put32(SUB + 8, 1); }, "Meta page number mismatch"},
        {"subdatabase magic", [](Base& b) { b.Put32(SUB + 12, 7); }, "Not a BDB file"},
        {"subdatabase page size", [](Base& b) { b.Put32(SUB + 20, 8192); }, "Unexpected page size"},
        {"subdatabase last page", [](Base& b) { b.Put32(SUB + 32, b.w.PageCount()); },
         "Subdatabase last page is greater than database last page"},
        {"subdatabase encryption", [](Base& b) { b.file[SUB + 24] = 1; }, "BDB builtin encryption is not supported"},
        {"tree level", [](Base& b) { b.file[b.Page(b.leaf_b) + 24] = 3; }, "BTree page has an unexpected level"},
        {"internal index entry before its own position", [](Base& b) { b.Put16(b.Page(b.root) + 26, 4); },
         "Internal record position not in page"},
        {"internal item type", [](Base& b) { b.file[b.Item(b.root, 1) + 2] = 3; },
         "Unknown record type in internal page"},
        {"leaf root at level 2",
         [](Base& b) {
             // The leaf is made the root, because below a parent a wrong level is already refused
             // as "BTree page has an unexpected level". A root has no parent to be compared with,
             // so the rule for leaves decides.
             b.Put32(SUB + 88, b.leaf_b);
             b.file[b.Page(b.leaf_b) + 24] = 2;
         },
         "BTree Leaf page is not at level 1"},
        {"odd number of items", [](Base& b) { b.Put16(b.Page(b.leaf_b) + 20, 1); },
         "Records page has odd number of records"},
        {"overflow length beyond the file", [](Base& b) { b.Put32(b.Item(b.leaf_a, 3) + 8, 0xffffff00); },
         "Overflow record has an impossible length"},
        {"overflow page type",
         [](Base& b) {
             b.file[b.Page(b.chain) + 25] = 5;
             // Level 0 belongs to overflow pages. With its new type the page needs another level,
             // or it would be refused with "Bad btree level" before its place in the chain is
             // looked at.
             b.file[b.Page(b.chain) + 24] = 1;
         },
         "Bad overflow record page type"},
        {"overflow data beyond the stated length", [](Base& b) { b.Put32(b.Item(b.leaf_a, 3) + 8, 4999); },
         "Overflow record data is larger than stated size"},
        {"other page type in the tree", [](Base& b) { b.file[b.Page(b.leaf_b) + 25] = 8; }, "Unexpected page type"},
        // Items, index arrays and overflow data must stay inside their page.
        {"item past the page end", [](Base& b) { b.Put16(b.Item(b.leaf_b, 0), 200); },
         "Data record position not in page"},
        {"item header past the page end", [](Base& b) { b.Put16(b.Page(b.leaf_b) + 26, 4094); },
         "Data record position not in page"},
        {"overflow item past the page end",
         [](Base& b) {
             // The second item of leaf b becomes an overflow item 10 bytes before the page end.
             b.Put16(b.Page(b.leaf_b) + 26 + 2, 4086);
             // Byte 4088 is the type byte of an item at 4086. The 3-byte header still fits, but an
             // overflow item takes 12 bytes and would end at 4098, so checking the header alone is
             // not enough.
             b.file[b.Page(b.leaf_b) + 4088] = 3;
         },
         "Data record position not in page"},
        {"index array past the page", [](Base& b) { b.Put16(b.Page(b.leaf_b) + 20, 2036); },
         "Data record position not in page"},
        {"internal key past the page end", [](Base& b) { b.Put16(b.Item(b.root, 1), 100); },
         "Internal record position not in page"},
        {"internal index array past the page", [](Base& b) { b.Put16(b.Page(b.root) + 20, 3000); },
         "Internal record position not in page"},
        {"high free offset past the page", [](Base& b) { b.Put16(b.Page(b.chain) + 22, 4071); },
         "Overflow page data not in page"},
        // Page numbers must name pages of the file.
        {"child past the last page", [](Base& b) { b.Put32(b.Item(b.root, 1) + 4, 1000); },
         "Page number is greater than database last page"},
        {"overflow page past the last page", [](Base& b) { b.Put32(b.Item(b.leaf_a, 3) + 4, 1000); },
         "Page number is greater than database last page"},
        {"tree root past the last page", [](Base& b) { b.Put32(SUB + 88, 1000); },
         "Page number is greater than database last page"},
        // A page met twice: shared children and looping overflow chains.
        {"child shared by two parents", [](Base& b) { b.Put32(b.Item(b.root, 0) + 4, b.leaf_b); },
         "BTree page referenced twice"},
        {"zero-data overflow loop",
         [](Base& b) {
             // With no data on either page the stated 5000 bytes are never exceeded, so the length
             // check cannot end the loop. Only remembering the pages already read does.
             b.Put16(b.Page(b.chain) + 22, 0);
             b.Put16(b.Page(b.chain2) + 22, 0);
             b.Put32(b.Page(b.chain2) + 16, b.chain);
         },
         "BTree page referenced twice"},
        {"two items sharing one overflow chain",
         [](Base& b) {
             // Many such items would multiply one chain's bytes in memory.
             BtreeWriter w;
             // Both items state the chain's true length, so each is valid by itself; the refusal
             // comes from the second visit to the page.
             const uint32_t chain = w.AddOverflow(std::string(100, 's'));
             w.SetRoot(w.AddLeaf({BtreeItem::Data("k1"), BtreeItem::Overflow(chain, 100), BtreeItem::Data("k2"),
                                  BtreeItem::Overflow(chain, 100)}));
             // The whole file is replaced, and the offsets kept in b.w no longer describe it.
             b.file = w.Finish();
         },
         "BTree page referenced twice"},
        {"one-page file with last page 0xFFFFFFFF",
         [](Base& b) {
             // Only the outer metadata page remains, so page 0 is the highest that fits. The sum
             // 0xffffffff + 1 is 0 in 32 bits, and a page count computed that way would seem to
             // fit any file.
             b.file.resize(4096);
             b.Put32(32, 0xffffffff);
         },
         "Last page number could not fit in file"},
        {"file shorter than a page with last page 0xFFFFFFFF",
         [](Base& b) {
             // 600 bytes are enough for the reader to reach the last-page check but hold no whole
             // page. Here the subtraction is the trap: 0 pages - 1 is 0xffffffff in 32 bits,
             // exactly the number stated.
             b.file.resize(600);
             b.Put32(32, 0xffffffff);
         },
         "Last page number could not fit in file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new base for each case, so that no damage carries over into the next one.
        Base base;
        c.mutate(base);
        const Outcome out = Open(base.file);
        EXPECT_EQ(out.db, nullptr);
        EXPECT_EQ(out.status, DatabaseStatus::LOAD_FAILED);
        EXPECT_EQ(out.error.original, c.text);
    }
}

TEST_F(WalletLegacyReaderTest, ReadsPastTheEndKeepTheStreamText)
{
    Base base;
    // At 300 bytes the data runs out before the checks of the previous test are reached, so the
    // error is the stream's own. It is matched as a part of the text, since more may stand around
    // it.
    base.file.resize(300);
    const Outcome out = Open(base.file);
    EXPECT_EQ(out.status, DatabaseStatus::LOAD_FAILED);
    EXPECT_THAT(out.error.original, testing::HasSubstr("AutoFile::read: end of file"));

    DatabaseStatus status;
    bilingual_str error;
    // A file that is not there fails at the open, with its own text and not that of a read.
    EXPECT_EQ(wallet::CreateBerkeleyRODatabase(m_dir / "absent", {}, status, error), nullptr);
    EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
    EXPECT_EQ(error.original, "BerkeleyRODatabase: Failed to open database file");
}

TEST_F(WalletLegacyReaderTest, HostileFanOutIsRefused)
{
    // A megabyte of internal pages that share their children.
    const Bytes file = BtreeWriter::BuildSharedChildren();
    EXPECT_EQ(file.size(), 256u * 4096);
    const Outcome out = Open(file);
    // Without the rule that a page is visited once, the work would grow with the number of paths
    // and not of pages: ten levels that each name the next one twice already give 1024 paths.
    EXPECT_EQ(out.error.original, "BTree page referenced twice");
}

TEST_F(WalletLegacyReaderTest, BatchAndCursorsServeTheRecords)
{
    // The keys are given unsorted and chosen for the edges of a prefix range: "a\xff" is the last
    // key under "a", just before "b", and "\xff\xff" has a prefix whose last byte cannot be raised
    // to form an upper bound.
    auto out = Open(BtreeWriter::Build({{"ab", "1"}, {"abc", "2"}, {"aa", "3"}, {"b", "4"}, {"a\xff", "5"}, {"\xff\xff", "6"}}));
    ASSERT_TRUE(out.db);
    auto& db = *out.db;
    EXPECT_EQ(db.Format(), "bdb_ro");
    auto batch = db.MakeBatch();

    const auto keys_of = [](DatabaseCursor& cursor) {
        std::vector<std::string> keys;
        DataStream k, v;
        while (cursor.Next(k, v) == DatabaseCursor::Status::MORE) {
            keys.push_back(k.str());
            // Next appends, so without this the second key would come out as "ababc". The value
            // stream is left to grow because nobody reads it.
            k.clear();
        }
        return keys;
    };
    EXPECT_EQ(keys_of(*batch->GetNewPrefixCursor(AsBytes("ab"))), (std::vector<std::string>{"ab", "abc"}));
    EXPECT_EQ(keys_of(*batch->GetNewPrefixCursor(AsBytes("a"))), (std::vector<std::string>{"aa", "ab", "abc", "a\xff"}));
    EXPECT_EQ(keys_of(*batch->GetNewPrefixCursor(AsBytes("\xff"))), (std::vector<std::string>{"\xff\xff"}));
    // No key starts with "c", though "\xff\xff" sorts after it: a cursor must check the prefix and
    // not just the position.
    EXPECT_EQ(keys_of(*batch->GetNewPrefixCursor(AsBytes("c"))), (std::vector<std::string>{}));
    EXPECT_EQ(keys_of(*batch->GetNewCursor()), (std::vector<std::string>{"aa", "ab", "abc", "a\xff", "b", "\xff\xff"}));

    // Next appends to what the streams hold.
    auto cursor = batch->GetNewPrefixCursor(AsBytes("ab"));
    DataStream key = Stream("old"), value = Stream("x");
    ASSERT_EQ(cursor->Next(key, value), DatabaseCursor::Status::MORE);
    EXPECT_EQ(key.str(), "oldab");
    EXPECT_EQ(value.str(), "x1");
    // The second record is "abc"; after it the prefix is used up, although "a\xff" and others
    // follow in the map.
    ASSERT_EQ(cursor->Next(key, value), DatabaseCursor::Status::MORE);
    EXPECT_EQ(cursor->Next(key, value), DatabaseCursor::Status::DONE);

    DataStream read = Stream("keep");
    // A key that is not found leaves the caller's stream as it was.
    EXPECT_FALSE(batch->ReadKey(Stream("zz"), read));
    EXPECT_EQ(read.str(), "keep");
    // Writes report success but store nothing: "zz" is still absent afterwards, and "b" still
    // reads as "4". Callers cannot tell from the result that the data was dropped.
    EXPECT_TRUE(batch->WriteKey(Stream("zz"), Stream("new")));
    EXPECT_FALSE(batch->ReadKey(Stream("zz"), read));
    EXPECT_TRUE(batch->WriteKey(Stream("b"), Stream("new")));
    EXPECT_TRUE(batch->ReadKey(Stream("b"), read));
    // The stream held "keep" before this read, so ReadKey replaces the contents, where a cursor's
    // Next appends to them.
    EXPECT_EQ(read.str(), "4");
    EXPECT_TRUE(batch->HasKey(Stream("abc")));
    EXPECT_FALSE(batch->HasKey(Stream("abcd")));
    // Unlike writes, erasing and transactions report failure, and the record count at the end
    // shows that nothing was removed.
    EXPECT_FALSE(batch->EraseKey(Stream("b")));
    EXPECT_FALSE(batch->ErasePrefix(AsBytes("a")));
    EXPECT_FALSE(batch->TxnBegin());
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_FALSE(batch->TxnAbort());
    EXPECT_FALSE(batch->HasActiveTxn());
    EXPECT_FALSE(db.Rewrite());
    EXPECT_EQ(db.m_records.size(), 6u);
}

TEST_F(WalletLegacyReaderTest, BackupCopiesTheFileButNeverOverAFile)
{
    const fs::path wallet_dir = m_dir / "w";
    fs::create_directory(wallet_dir);
    const Bytes file = BtreeWriter::Build({{"k", "v"}});
    test::WriteBytesFile(wallet_dir / "wallet.dat", file);
    DatabaseStatus status;
    bilingual_str error;
    // Given a directory, the reader opens the wallet.dat inside it.
    auto db = wallet::CreateBerkeleyRODatabase(wallet_dir, {}, status, error);
    ASSERT_TRUE(db) << error.original;
    EXPECT_EQ(db->Filename(), fs::PathToString(wallet_dir / "wallet.dat"));

    // Three ways of naming the source itself: by its path, by its directory, to which the file
    // name is added, and through a symbolic link. A copy that truncated its target first would
    // destroy the wallet, so the bytes are compared afterwards.
    EXPECT_FALSE(db->Backup(fs::PathToString(wallet_dir / "wallet.dat")));
    EXPECT_FALSE(db->Backup(fs::PathToString(wallet_dir)));
    fs::create_symlink(wallet_dir / "wallet.dat", m_dir / "link.dat");
    EXPECT_FALSE(db->Backup(fs::PathToString(m_dir / "link.dat")));
    EXPECT_EQ(test::ReadTextFile(wallet_dir / "wallet.dat"), std::string(file.begin(), file.end()));

    const fs::path other = m_dir / "backups";
    fs::create_directory(other);
    test::WriteTextFile(other / "wallet.dat", "older backup");
    EXPECT_FALSE(db->Backup(fs::PathToString(other))) << "an older backup is never replaced";
    EXPECT_EQ(test::ReadTextFile(other / "wallet.dat"), "older backup");
    // With the old file gone the same call succeeds, so the refusal above was due to that file and
    // not to the directory.
    fs::remove(other / "wallet.dat");
    EXPECT_TRUE(db->Backup(fs::PathToString(other)));
    EXPECT_EQ(test::ReadTextFile(other / "wallet.dat"), std::string(file.begin(), file.end()));
    EXPECT_TRUE(db->Backup(fs::PathToString(m_dir / "copy.dat")));
    EXPECT_EQ(test::ReadTextFile(m_dir / "copy.dat"), std::string(file.begin(), file.end()));
    // Missing parent directories are not created; the backup fails.
    EXPECT_FALSE(db->Backup(fs::PathToString(m_dir / "missing" / "copy.dat")));
}

} // namespace
