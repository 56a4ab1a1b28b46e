/*
 * Damages a block file in place, at an offset worked out from the entry's position and the block's
 * serialized size with witness data.
 */
#include <test/util/stored_block.h>

#include <kernel/chain.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace test {

void FlipStoredBlockBit(const node::BlockManager& blockman, const CBlockIndex& entry, const CBlock& block)
{
    const FlatFilePos pos = WITH_LOCK(::cs_main, return FlatFilePos(entry.nFile, entry.nDataPos));
    std::FILE* file = std::fopen(fs::PathToString(blockman.BlockFilePath(pos)).c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    // With nPos 8 and a size of 285, this is offset 292, the record's last byte.
    const long offset = static_cast<long>(pos.nPos + CheckedSerializeSize(block, TX_WITH_WITNESS) - 1);
    ASSERT_EQ(std::fseek(file, offset, SEEK_SET), 0);
    const int byte = std::fgetc(file);
    ASSERT_NE(byte, EOF);
    // Reading moved the position on one byte, and C requires a seek between a read and a write.
    ASSERT_EQ(std::fseek(file, offset, SEEK_SET), 0);
    ASSERT_NE(std::fputc(byte ^ 0x01, file), EOF);
    ASSERT_EQ(std::fclose(file), 0);
}

} // namespace test
