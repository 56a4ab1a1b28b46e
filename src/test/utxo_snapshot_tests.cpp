#include <node/utxo_snapshot.h>

#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

uint256 SomeId()
{
    uint256 id;
    for (size_t i = 0; i < id.size(); ++i) id.data()[i] = static_cast<unsigned char>(i + 1);
    return id;
}

TEST(SnapshotDir, FoundOnlyWhenPresent)
{
    test::TempDir dir;
    EXPECT_FALSE(node::FindSnapshotChainstateDir(dir.path()).has_value());
    // Anything of that name counts, a plain file included.
    test::WriteTextFile(dir / "chainstate_snapshot", "x");
    EXPECT_EQ(node::FindSnapshotChainstateDir(dir.path()), dir / "chainstate_snapshot");
}

TEST(SnapshotBaseBlockhash, RoundTripAndDamagedFiles)
{
    test::TempDir dir;
    const fs::path cs = dir / "chainstate_snapshot";
    EXPECT_FALSE(node::ReadSnapshotBaseBlockhash(cs).has_value()); // no directory
    fs::create_directories(cs);
    EXPECT_FALSE(node::ReadSnapshotBaseBlockhash(cs).has_value()); // no file

    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(cs, SomeId()));
    const std::string stored = test::ReadTextFile(cs / "base_blockhash");
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_EQ(static_cast<unsigned char>(stored[0]), 1); // internal byte order, no header
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(cs), SomeId());

    // Trailing bytes only warn; a short file is damage reported as none, not an exception.
    test::WriteTextFile(cs / "base_blockhash", stored + "z");
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(cs), SomeId());
    test::WriteTextFile(cs / "base_blockhash", stored.substr(0, 31));
    std::optional<uint256> read;
    EXPECT_NO_THROW(read = node::ReadSnapshotBaseBlockhash(cs));
    EXPECT_FALSE(read.has_value());

    EXPECT_FALSE(node::WriteSnapshotBaseBlockhash(dir / "missing", SomeId()));
}

} // namespace
