/*
 * Runs numbered flat files against the real disk: naming, opening, growing in chunks, flushing,
 * reading back with a key removed, and committing beside a writer thread. A position pairs a file
 * number with a byte offset; the sequence turns the number into a path, and the offset says where
 * a write lands or how far the file must reach. Tests that touch the disk each make their own
 * temporary directory, so file numbers start again at 0. One test replaces the process-wide
 * free-space query and clears it again at its end.
 */
#include <node/flatfile.h>

#include <test/util/tempdir.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A missing file counts as 0 bytes, just as an empty one does, so a result of 0 does not prove
// that the file exists.
uint64_t FileSize(const fs::path& p)
{
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
}

TEST(FlatFileTest, PositionText)
{
    EXPECT_TRUE(FlatFilePos{}.IsNull());
    EXPECT_TRUE((FlatFilePos{-1, 77}).IsNull());
    EXPECT_FALSE((FlatFilePos{0, 0}).IsNull());
    EXPECT_EQ((FlatFilePos{3, 5000000000ULL}).ToString(), "FlatFilePos(nFile=3, nPos=5000000000)");
}

TEST(FlatFileTest, FileNames)
{
    struct Case {
        const char* prefix;
        int file;
        const char* name;
    };
    // The number is padded to five digits but not cut: 42 becomes 00042, while 123456 keeps all
    // six.
    const Case cases[] = {{"blk", 42, "blk00042.dat"}, {"rev", 0, "rev00000.dat"}, {"blk", 123456, "blk123456.dat"}};
    for (const auto& c : cases) {
        const FlatFileSeq seq{"/x", c.prefix, 1};
        EXPECT_EQ(seq.FileName({c.file, 0}), fs::path{"/x"} / c.name);
    }
    try {
        FlatFileSeq{"/x", "blk", 0};
        FAIL() << "a zero chunk size was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "chunk_size must be positive");
    }
}

TEST(FlatFileTest, OpenCreatesOnlyForWriting)
{
    test::TempDir dir;
    const FlatFileSeq seq{dir / "sub" / "deeper", "blk", 16};
    EXPECT_EQ(seq.Open(FlatFilePos{}), nullptr);
    EXPECT_EQ(seq.Open({0, 0}, /*read_only=*/true), nullptr);
    EXPECT_FALSE(fs::exists(seq.FileName({0, 0})));
    FILE* f = seq.Open({0, 0});
    ASSERT_NE(f, nullptr);
    std::fputs("abcdef", f);
    std::fclose(f);
    // Reopening for writing must not truncate what is there, and must land at nPos.
    f = seq.Open({0, 2});
    ASSERT_NE(f, nullptr);
    std::fputc('X', f);
    std::fclose(f);
    EXPECT_EQ(test::ReadTextFile(seq.FileName({0, 0})), "abXdef");
}

TEST(FlatFileTest, AllocateGrowsInWholeChunks)
{
    test::TempDir dir;
    struct Case {
        uint64_t chunk;
        uint64_t pos;
        size_t add;
        size_t expected;
    };
    // The result counts from the position to the end of the last chunk needed. For chunk 100,
    // position 10 and 91 bytes, the data ends at 101, two chunks reach 200, and 200 - 10 gives
    // 190.
    const Case cases[] = {
        {16'777'216, 16'777'000, 1'000, 16'777'432}, // crosses into a second chunk
        {16'777'216, 16'777'216, 1, 16'777'216},     // exactly on a boundary: a whole new chunk
        {16'777'216, 0, 0, 0},                       // nothing to add
        {100, 10, 90, 0},                            // ends exactly at the chunk's end
        {100, 10, 91, 190},
    };
    int file = 0;
    for (const auto& c : cases) {
        const FlatFileSeq seq{dir.path(), "blk", c.chunk};
        // Starts as true so that the check below proves Allocate clears the flag, even when there
        // is nothing to grow.
        bool out_of_space = true;
        EXPECT_EQ(seq.Allocate({file, c.pos}, c.add, out_of_space), c.expected) << c.pos << "+" << c.add;
        EXPECT_FALSE(out_of_space);
        if (c.expected == 0) {
            EXPECT_FALSE(fs::exists(seq.FileName({file, 0})));
        } else {
            EXPECT_EQ(FileSize(seq.FileName({file, 0})), c.pos + c.expected);
        }
        ++file;
    }
}

TEST(FlatFileTest, AllocateReportsMissingSpace)
{
    test::TempDir dir;
    const FlatFileSeq seq{dir.path(), "blk", uint64_t{1} << 62};
    bool out_of_space = false;
    EXPECT_EQ(seq.Allocate({0, 0}, 1, out_of_space), 0U);
    EXPECT_TRUE(out_of_space);
    EXPECT_FALSE(fs::exists(seq.FileName({0, 0})));
}

TEST(FlatFileTest, AllocateAheadTakesTheSpaceAllocateThenFindsTaken)
{
    test::TempDir dir;
    const FlatFileSeq seq{dir.path(), "blk", 100};
    const auto write_file = [&](int file, size_t size) {
        FILE* f = std::fopen(fs::PathToString(seq.FileName({file, 0})).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::vector<unsigned char> bytes(size, 0xab);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(std::fclose(f), 0);
    };
    struct Case {
        const char* name;
        bool exists;
        uint64_t pos;
        size_t add;
        uint64_t size_after; // 0: no file
    };
    // With chunks of 100, 40 + 50 ends at 90, inside the first chunk, so the file stays at 40
    // bytes. 40 + 170 ends at 210, which takes the file to 300.
    const Case cases[] = {
        {"within its chunk: nothing to do", true, 40, 50, 40},
        {"into the next chunks: grown to their end", true, 40, 170, 300},
        {"a file not yet made stays unmade", false, 0, 500, 0},
    };
    int file = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exists) write_file(file, c.pos);
        seq.AllocateAhead({file, c.pos}, c.add);
        EXPECT_EQ(FileSize(seq.FileName({file, 0})), c.size_after);
        if (c.exists) {
            // The record's bytes before the end are left as they were.
            FILE* f = std::fopen(fs::PathToString(seq.FileName({file, 0})).c_str(), "rb");
            ASSERT_NE(f, nullptr);
            std::vector<unsigned char> back(c.pos);
            EXPECT_EQ(std::fread(back.data(), 1, back.size(), f), back.size());
            EXPECT_TRUE(std::ranges::all_of(back, [](unsigned char b) { return b == 0xab; }));
            std::fclose(f);
        }
        ++file;
    }

    // Allocate then reports the same growth, and a disk now short of that growth does not refuse
    // space already taken; a growth not yet taken is still refused.
    SetFreeSpaceQueryForTesting([](const fs::path&) { return std::optional<uint64_t>{0}; });
    // File 1 still has the 300 bytes the second case gave it. Allocate from 40 reports 300 - 40 =
    // 260 without needing new space, while one byte at 300 needs a fourth chunk and is refused.
    bool out_of_space = true;
    EXPECT_EQ(seq.Allocate({1, 40}, 170, out_of_space), 260U);
    EXPECT_FALSE(out_of_space);
    EXPECT_EQ(seq.Allocate({1, 300}, 1, out_of_space), 0U);
    EXPECT_TRUE(out_of_space);
    EXPECT_EQ(FileSize(seq.FileName({1, 0})), 300U);
    // Clearing the query keeps later tests from seeing a full disk. Only EXPECT checks stand
    // between setting and clearing it, so a failed check cannot skip this line.
    SetFreeSpaceQueryForTesting({});
}

TEST(FlatFileTest, FlushTruncatesOnlyWhenFinalizing)
{
    test::TempDir dir;
    const FlatFileSeq seq{dir.path(), "rev", 1000};
    bool out_of_space;
    ASSERT_EQ(seq.Allocate({0, 0}, 10, out_of_space), 1000U);
    EXPECT_EQ(seq.Flush({0, 10}, /*finalize=*/false), FlatFileSeq::Flushed::YES);
    EXPECT_EQ(FileSize(seq.FileName({0, 0})), 1000U);
    // Finalizing sets the length to nPos: it cuts the 1000 allocated bytes to 10 here, and takes a
    // file made by the flush to 33 below.
    EXPECT_EQ(seq.Flush({0, 10}, /*finalize=*/true), FlatFileSeq::Flushed::YES);
    EXPECT_EQ(FileSize(seq.FileName({0, 0})), 10U);
    // A file that does not exist yet is created, and finalizing sets its length.
    EXPECT_EQ(seq.Flush({1, 0}), FlatFileSeq::Flushed::YES);
    EXPECT_EQ(FileSize(seq.FileName({1, 0})), 0U);
    EXPECT_EQ(seq.Flush({2, 33}, /*finalize=*/true), FlatFileSeq::Flushed::YES);
    EXPECT_EQ(FileSize(seq.FileName({2, 0})), 33U);
}

TEST(FlatFileTest, ReaderRemovesTheKeyByFileOffset)
{
    test::TempDir dir;
    const FlatFileSeq seq{dir / "sub", "blk", 16};
    // A missing file (in a missing directory) gives a null reader and creates neither.
    EXPECT_TRUE(FlatFileReader(seq, {0, 0}).IsNull());
    EXPECT_TRUE(FlatFileReader(seq, FlatFilePos{}).IsNull());
    EXPECT_FALSE(fs::exists(dir / "sub"));

    const std::array<std::byte, 8> key_bytes{std::byte{0x11}, std::byte{0x22}, std::byte{0x33}, std::byte{0x44},
                                             std::byte{0x55}, std::byte{0x66}, std::byte{0x77}, std::byte{0x88}};
    const Obfuscation key{key_bytes};
    std::vector<std::byte> plain(1000);
    // 7 is odd, so the pattern runs through 256 values before it repeats, and a read from an
    // offset wrong by less than 256 cannot match.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = std::byte(i * 7 + 3);
    std::vector<std::byte> stored = plain;
    key(stored, 0);
    FILE* f = seq.Open({0, 0});
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(stored.data(), 1, stored.size(), f), stored.size());
    std::fclose(f);

    const FlatFileReader reader{seq, {0, 0}};
    ASSERT_FALSE(reader.IsNull());
    EXPECT_EQ(reader.Size(), std::optional<uint64_t>{1000});
    // Reads at every key offset, one handle for all of them, and a read that ends at the end.
    for (const auto& [offset, size] : std::vector<std::pair<uint64_t, size_t>>{{0, 1000}, {1, 300}, {7, 9}, {13, 987}, {999, 1}}) {
        std::vector<std::byte> got(size);
        EXPECT_EQ(reader.Read(got, offset, key), std::nullopt) << offset;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + offset)) << offset;
        EXPECT_EQ(reader.Read(got, offset, Obfuscation{}), std::nullopt) << offset;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), stored.begin() + offset)) << offset;
    }
    // Only one byte is left at 999, so a two-byte read fails as a whole instead of coming back
    // short.
    std::vector<std::byte> past(2);
    EXPECT_EQ(reader.Read(past, 999, key), std::optional<std::string>{"end of file"});
    EXPECT_EQ(reader.Read(past, 5000, key), std::optional<std::string>{"end of file"});
}

// A commit of a file beside writes to it on another thread: the descriptor a write holds is never
// closed under it (its failed write-back would be heard by nobody), every byte written stays, and
// once the writes are over one last commit lets the descriptor go.
TEST(FlatFileTest, AKeeperCommitsBesideAWriteOnAnotherThread)
{
    test::TempDir dir;
    const FlatFileSeq seq{dir.path(), "blk", 4096};
    FlatFileKeeper keeper{seq};
    constexpr int FLUSHES{40};
    constexpr size_t MOST_WRITES{20'000};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{2};
    std::atomic<bool> flushing{true};
    std::atomic<size_t> written{0};
    std::atomic<size_t> unkept_under_write{0};
    std::atomic<size_t> failed_writes{0};
    std::thread writer{[&] {
        // The writer keeps going while the commits run, and then until it has written at least 100
        // bytes, so commits that finish quickly still leave something to check.
        for (size_t i = 0; i < MOST_WRITES && (flushing || written < 100); ++i) {
            // Held to the end of this pass, past the fclose, so the Keeps check below runs while
            // the write still counts as under way.
            const std::optional<FlatFileKeeper::Writing> writing = keeper.BeginWrite(0);
            FILE* file = writing ? seq.Open({0, i}) : nullptr;
            if (!file || std::fputc('a' + static_cast<int>(i % 26), file) == EOF || std::fclose(file) != 0) {
                ++failed_writes;
                return;
            }
            if (!keeper.Keeps(0)) ++unkept_under_write;
            ++written;
        }
    }};
    int flushes{0};
    int failed_flushes{0};
    while (written == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // On a slow disk the deadline can end the loop before 40 commits, which is why the check below
    // asks only for more than one.
    for (; flushes < FLUSHES && std::chrono::steady_clock::now() < deadline; ++flushes) {
        if (keeper.Flush({0, 0}, /*finalize=*/false) != FlatFileSeq::Flushed::YES) ++failed_flushes;
    }
    // The flag must fall before the join, or the writer would run on to its limit of 20'000. After
    // the join no Writing is left, so the counters are final and the next Flush can let the
    // descriptor go.
    flushing = false;
    writer.join();
    EXPECT_EQ(failed_writes, 0u);
    EXPECT_EQ(failed_flushes, 0);
    EXPECT_GT(flushes, 1);
    EXPECT_EQ(unkept_under_write, 0u);
    EXPECT_EQ(keeper.Flush({0, 0}, /*finalize=*/false), FlatFileSeq::Flushed::YES);
    EXPECT_EQ(keeper.Count(), 0u);
    const std::string bytes = test::ReadTextFile(seq.FileName({0, 0}));
    // Byte i was written at offset i, so the size and the letters together show that no commit cut
    // the file or lost a write.
    ASSERT_EQ(bytes.size(), written.load());
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 'a' + static_cast<int>(i % 26)) << i;
}

} // namespace
