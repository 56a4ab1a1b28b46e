// Fuzz targets for the block files given to -loadblock and read again by a reindex:
//   block_file     the input is one such file (message start, size, block, in any number and any
//                  state of damage), read by the chain-state manager's own reader into a node that
//                  lives across inputs. Damaged records are skipped, never a crash or a read past
//                  the file's end.
//   block_records  the node's own block and undo files, as a reindex and the block store read
//                  them back: the input gives a block file and an undo file (stored obfuscated
//                  with the node's key, as the node writes them), a record position in each and
//                  the parent hash the undo checksum covers. The block file is scanned as a
//                  reindex scans it (positions recorded, children waiting for their parents and
//                  read back from their positions); the record at the block position is read raw
//                  and decoded (message start, the size field against the file's end); the undo
//                  record is read with its checksum.
#include <test/fuzz/fuzz.h>

#include <kernel/chain.h>
#include <kernel/chainparams_select.h>
#include <node/blockstorage.h>
#include <node/undo.h>
#include <primitives/block.h>
#include <test/util/chain_driver.h>
#include <util/fs.h>
#include <util/streams.h>
#include <validation.h>

#include <cstdio>
#include <map>
#include <vector>

namespace {

test_chain::ChainDriver& Node()
{
    static test_chain::ChainDriver node{Params()};
    return node;
}

void InitBlockFile()
{
    FuzzInitRegtest();
    (void)Node();
}

/** The file number the block_records inputs occupy: above the one the node writes to. */
constexpr int FUZZ_FILE{1};

/** Writes `bytes` as the whole of `path`, obfuscated by the blocks directory's key. */
void WriteStoreFile(const fs::path& path, std::vector<uint8_t> bytes)
{
    Node().Chainman().m_blockman.BlocksKey()(std::as_writable_bytes(std::span{bytes}));
    FILE* file = fsbridge::fopen(path, "wb");
    Check(file != nullptr);
    Check(bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    Check(std::fclose(file) == 0);
}

} // namespace

FUZZ_TARGET_INIT(block_file, InitBlockFile)
{
    const fs::path& path = FuzzWriteFile(buffer, "_blk.dat");
    AutoFile file{fsbridge::fopen(path, "rb")};
    Check(!file.IsNull());
    Node().Chainman().LoadExternalBlockFile(file);
}

FUZZ_TARGET_INIT(block_records, InitBlockFile)
{
    // Block position, undo position, parent hash, block file length, block file, undo file.
    FuzzInput in{buffer};
    const uint32_t block_pos = in.U32();
    const uint32_t undo_pos = in.U32();
    std::vector<uint8_t> parent_bytes = in.Bytes(32);
    parent_bytes.resize(32);
    const std::vector<uint8_t> blk = in.Bytes(in.U32());
    const std::vector<uint8_t> rev = in.Rest();

    ChainstateManager& chainman = Node().Chainman();
    node::BlockManager& blockman = chainman.m_blockman;
    const fs::path blk_path = blockman.BlockFilePath(FlatFilePos{FUZZ_FILE, 0});
    WriteStoreFile(blk_path, blk);
    WriteStoreFile(blk_path.parent_path() / "rev00001.dat", rev);

    {
        // As a reindex reads each of the node's block files.
        AutoFile file{blockman.OpenBlockFile(FlatFilePos{FUZZ_FILE, 0}, /*read_only=*/true)};
        Check(!file.IsNull());
        FlatFilePos pos{FUZZ_FILE, 0};
        std::multimap<uint256, FlatFilePos> blocks_with_unknown_parent;
        chainman.LoadExternalBlockFile(file, &pos, &blocks_with_unknown_parent);
        for (const auto& [parent, child_pos] : blocks_with_unknown_parent) {
            Check(child_pos.nFile == FUZZ_FILE && child_pos.nPos >= node::STORAGE_HEADER_BYTES &&
                  child_pos.nPos <= blk.size());
        }
    }

    std::vector<std::byte> raw;
    const FlatFilePos record{FUZZ_FILE, block_pos};
    const bool raw_read = blockman.ReadRawBlock(raw, record);
    // A record is read only within the file, whatever its size field says.
    if (raw_read) {
        Check(block_pos >= node::STORAGE_HEADER_BYTES && block_pos <= blk.size() &&
              raw.size() <= blk.size() - block_pos);
    }
    CBlock block;
    if (blockman.ReadBlock(block, record, std::nullopt)) Check(raw_read);

    // The undo record of a block whose parent has the given hash.
    uint256 parent_hash;
    std::copy(parent_bytes.begin(), parent_bytes.end(), parent_hash.begin());
    CBlockIndex parent;
    parent.phashBlock = &parent_hash;
    CBlockIndex entry;
    entry.pprev = &parent;
    entry.nHeight = 1;
    WITH_LOCK(::cs_main, entry.nFile = FUZZ_FILE; entry.nUndoPos = undo_pos; entry.nStatus = BLOCK_HAVE_UNDO);
    CBlockUndo undo;
    if (blockman.ReadBlockUndo(undo, entry)) Check(undo_pos < rev.size());
}
