// Loading the AS map from a file: bits least significant first, and every unreadable or
// unsound file gives an empty map rather than one that Interpret would have to distrust.

#include <util/asmap.h>
#include <util/asmap_file.h>
#include <util/fs.h>
#include <util/fs_writable.h>
#include <util/random.h>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

class AsmapFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("halmiret_asmap_file_" + std::to_string(FastRandomContext{}.rand64()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path Write(const std::string& name, const std::vector<unsigned char>& bytes)
    {
        const fs::path p = m_dir / name;
        std::ofstream{p, std::ios::binary}.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return p;
    }

    fs::path m_dir;
};

} // namespace

TEST_F(AsmapFileTest, ReadsBitsLeastSignificantFirst)
{
    // RETURN (type 0: "0") with AS 2 (class 0: "0", then 15 mantissa bits of 2 - 1 = 1): the
    // only set bit is bit 16, which least-significant-first is the low bit of the third byte.
    // Seven zero padding bits complete the byte.
    const std::vector<bool> bits = DecodeAsmap(Write("as2.map", {0x00, 0x00, 0x01}));
    ASSERT_EQ(bits.size(), 24u);
    EXPECT_TRUE(bits[16]);
    EXPECT_EQ(Interpret(bits, std::vector<bool>(128, false)), 2u);
    EXPECT_EQ(Interpret(bits, std::vector<bool>(128, true)), 2u);
}

TEST_F(AsmapFileTest, UnreadableOrUnsoundFilesGiveAnEmptyMap)
{
    EXPECT_TRUE(DecodeAsmap(m_dir / "missing.map").empty());
    EXPECT_TRUE(DecodeAsmap(m_dir).empty()); // a directory opens but cannot be read
    EXPECT_TRUE(DecodeAsmap(Write("empty.map", {})).empty());
    // The same map read most significant bit first would be garbage; this is that reading.
    EXPECT_TRUE(DecodeAsmap(Write("msb_first.map", {0x00, 0x00, 0x80})).empty());
    // More than 7 padding bits after the last RETURN.
    EXPECT_TRUE(DecodeAsmap(Write("padded.map", {0x00, 0x00, 0x01, 0x00})).empty());
}

TEST_F(AsmapFileTest, DirectoryWritableProbeLeavesNothingBehind)
{
    EXPECT_TRUE(IsDirectoryWritable(m_dir));
    EXPECT_TRUE(fs::is_empty(m_dir));
    const fs::path file = Write("plain", {1});
    try {
        IsDirectoryWritable(file);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "Path " + fs::PathToString(file) + " is not a directory");
    }
    if (geteuid() != 0) { // permission bits do not bind root
        fs::permissions(m_dir, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(IsDirectoryWritable(m_dir));
        fs::permissions(m_dir, fs::perms::owner_all);
    }
}
