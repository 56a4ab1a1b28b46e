#include <node/flatfile.h>

#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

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

TEST(FlatFileTest, FlushTruncatesOnlyWhenFinalizing)
{
    test::TempDir dir;
    const FlatFileSeq seq{dir.path(), "rev", 1000};
    bool out_of_space;
    ASSERT_EQ(seq.Allocate({0, 0}, 10, out_of_space), 1000U);
    EXPECT_TRUE(seq.Flush({0, 10}, /*finalize=*/false));
    EXPECT_EQ(FileSize(seq.FileName({0, 0})), 1000U);
    EXPECT_TRUE(seq.Flush({0, 10}, /*finalize=*/true));
    EXPECT_EQ(FileSize(seq.FileName({0, 0})), 10U);
    // A file that does not exist yet is created, and finalizing sets its length.
    EXPECT_TRUE(seq.Flush({1, 0}));
    EXPECT_EQ(FileSize(seq.FileName({1, 0})), 0U);
    EXPECT_TRUE(seq.Flush({2, 33}, /*finalize=*/true));
    EXPECT_EQ(FileSize(seq.FileName({2, 0})), 33U);
}

} // namespace
