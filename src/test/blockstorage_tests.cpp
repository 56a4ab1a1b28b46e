#include <node/blockstorage.h>
#include <util/signalinterrupt.h>

#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <node/undo.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/streams.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

class RecordingNotifications : public kernel::Notifications
{
public:
    std::vector<std::string> fatal;
    std::vector<std::string> flush;
    std::vector<std::string> warnings;
    void reportFatalError(const bilingual_str& message) override { fatal.push_back(message.original); }
    void reportFlushError(const bilingual_str& message) override { flush.push_back(message.original); }
    void raiseWarning(kernel::Warning, const bilingual_str& message, bool) override
    {
        warnings.push_back(message.original);
    }
};

std::vector<std::byte> ReadFileBytes(const fs::path& p)
{
    std::vector<std::byte> out;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return out;
    std::byte buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

void PatchFile(const fs::path& p, uint64_t offset, std::span<const std::byte> bytes)
{
    FILE* f = std::fopen(p.c_str(), "rb+");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

class BlockStorageTest : public ::testing::Test
{
protected:
    test::TempDir m_dir;
    std::unique_ptr<const CChainParams> m_params{MakeRegTestParams({})};
    RecordingNotifications m_notifications;
    util::SignalInterrupt m_interrupt_flag;

    node::BlockManager::Options Opts(bool use_xor = true) const
    {
        return node::BlockManager::Options{
            .chainparams = *m_params,
            .use_xor = use_xor,
            .fast_prune = true,
            .blocks_dir = m_dir.path(),
            .notifications = const_cast<RecordingNotifications&>(m_notifications),
        };
    }

    //! A block with a proof of work that passes, carrying one output script of `script_size`
    //! bytes so that block sizes can be chosen.
    CBlock MakeBlock(size_t script_size, uint32_t salt) const
    {
        CBlock block{m_params->GenesisBlock().GetBlockHeader()};
        block.hashPrevBlock = uint256{};
        block.hashPrevBlock.data()[0] = static_cast<unsigned char>(salt);
        block.hashPrevBlock.data()[1] = static_cast<unsigned char>(salt >> 8);
        CMutableTransaction tx;
        tx.vin.resize(1);
        tx.vin[0].scriptSig = CScript() << std::vector<unsigned char>(4, static_cast<unsigned char>(salt));
        const std::vector<unsigned char> script(script_size, 0x51);
        tx.vout.emplace_back(50, CScript(script.begin(), script.end()));
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
        while (!CheckProofOfWork(block, m_params->GetConsensus())) ++block.nNonce;
        return block;
    }

    static std::vector<std::byte> Serialized(const CBlock& block)
    {
        DataStream s;
        ParamsStream ps{s, TX_WITH_WITNESS};
        ps << block;
        return {s.begin(), s.end()};
    }

    //! A block manager of its own folder `name` that gives the pages of written records back as
    //! `recycle` says, its hints to the system failing when `hints_fail`.
    std::unique_ptr<node::BlockManager> RecyclingManager(const char* name, node::RecyclePages recycle, bool fast_prune,
                                                         bool hints_fail)
    {
        node::BlockManager::Options opts = Opts();
        opts.fast_prune = fast_prune;
        opts.recycle_pages = recycle;
        opts.blocks_dir = m_dir / name;
        fs::create_directories(opts.blocks_dir);
        auto blockman = std::make_unique<node::BlockManager>(m_interrupt_flag, opts);
        blockman->SetFileFaults([hints_fail](node::BlockFileCall call, bool) {
            return call == node::BlockFileCall::RECYCLE && hints_fail;
        });
        return blockman;
    }

    //! Once the block file is committed, every block reads back as it was written, and nothing
    //! went wrong on the way.
    void ExpectCommittedAsWritten(node::BlockManager& blockman,
                                  const std::vector<std::pair<CBlock, FlatFilePos>>& blocks)
    {
        EXPECT_TRUE(blockman.FlushCurrentBlockFile(static_cast<int>(blocks.size())));
        for (const auto& [block, pos] : blocks) {
            std::vector<std::byte> raw;
            ASSERT_TRUE(blockman.ReadRawBlock(raw, pos)) << pos.ToString();
            EXPECT_EQ(raw, Serialized(block)) << pos.ToString();
        }
        EXPECT_TRUE(m_notifications.fatal.empty());
        EXPECT_TRUE(m_notifications.flush.empty());
        EXPECT_TRUE(m_notifications.warnings.empty());
    }
};

//! Pages given back, the hints to give them back failing, and none given back.
struct RecyclingCase {
    const char* name;
    node::RecyclePages recycle;
    bool hints_fail;
    bool GivesBack() const { return recycle == node::RecyclePages::ALWAYS && !hints_fail; }
};
constexpr RecyclingCase RECYCLING_CASES[]{
    {"recycled", node::RecyclePages::ALWAYS, false},
    {"failing", node::RecyclePages::ALWAYS, true},
    {"plain", node::RecyclePages::NEVER, false},
};

TEST_F(BlockStorageTest, XorKeyFollowsTheDirectoryAndTheOption)
{
    const auto key_of = [&](bool use_xor) { return node::InitBlocksdirXorKey(Opts(use_xor)); };
    // Fresh directory (a dot-file only): random key, stored and reused.
    test::WriteTextFile(m_dir / ".lock", "");
    const Obfuscation first = key_of(true);
    EXPECT_TRUE(static_cast<bool>(first));
    EXPECT_EQ(ReadFileBytes(m_dir / "xor.dat").size(), 8U);
    EXPECT_EQ(key_of(true).HexKey(), first.HexKey());
    // A stored random key cannot be switched off.
    try {
        key_of(false);
        FAIL() << "a stored key was disabled";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string{e.what()}.find("can not be disabled"), std::string::npos);
    }
    // A directory holding anything else gets zeros, and a stored zero key works either way.
    fs::remove(m_dir / "xor.dat");
    test::WriteTextFile(m_dir / "blk00000.dat", "");
    EXPECT_FALSE(static_cast<bool>(key_of(true)));
    EXPECT_FALSE(static_cast<bool>(key_of(false)));
    // A key file that does not hold the key whole is refused with its name, never taken as a
    // partial or zero key.
    const std::string path = fs::PathToString(m_dir / "xor.dat");
    const struct {
        const char* content; // null: a directory in the file's place
        std::string error;
    } damaged[] = {
        {"1234567", "The blocksdir XOR key file " + path + " holds 7 bytes instead of 8"},
        {"", "The blocksdir XOR key file " + path + " holds 0 bytes instead of 8"},
        {nullptr, "Cannot read the blocksdir XOR key file " + path + ": "},
    };
    for (const auto& c : damaged) {
        fs::remove_all(m_dir / "xor.dat");
        if (c.content) {
            test::WriteTextFile(m_dir / "xor.dat", c.content);
        } else {
            fs::create_directory(m_dir / "xor.dat");
        }
        try {
            key_of(true);
            ADD_FAILURE() << "a damaged key file was accepted: " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string{e.what()}.starts_with(c.error)) << e.what();
        }
    }
    fs::remove_all(m_dir / "xor.dat");
}

TEST_F(BlockStorageTest, AKeyFileCutShortIsReadBackFromTheFirstBlockFile)
{
    // A data directory as a first start leaves it: the genesis record first, then other blocks.
    test::WriteTextFile(m_dir / ".lock", "");
    std::string key_hex;
    const CBlock later = MakeBlock(300, 9);
    FlatFilePos later_pos;
    {
        node::BlockManager blockman{m_interrupt_flag, Opts()};
        key_hex = blockman.BlocksKey().HexKey();
        ASSERT_EQ(blockman.WriteBlock(m_params->GenesisBlock(), 0), (FlatFilePos{0, node::STORAGE_HEADER_BYTES}));
        later_pos = blockman.WriteBlock(later, 1);
        ASSERT_FALSE(later_pos.IsNull());
    }
    const fs::path key_path = m_dir / "xor.dat";
    const fs::path first_file = m_dir / "blk00000.dat";
    const auto original = ReadFileBytes(first_file);
    const std::string lost = "The blocksdir XOR key file " + fs::PathToString(key_path) + " holds ";
    const struct {
        const char* what;
        size_t kept;          //!< bytes of the key file left in place
        uint64_t damage_at{}; //!< a byte of the first block file flipped there, 0 for none
        bool recovered;
    } cases[] = {
        {"emptied", 0, 0, true},
        {"cut to 5 bytes", 5, 0, true},
        {"the record's magic damaged too", 0, 2, false},
        // The record's header still gives the key, and the record after it shows it right.
        {"the genesis block's body damaged", 3, node::STORAGE_HEADER_BYTES + 40, true},
    };
    const auto key_bytes = ReadFileBytes(key_path);
    ASSERT_EQ(key_bytes.size(), 8U);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PatchFile(first_file, 0, original);
        if (c.damage_at) {
            const auto flipped = std::byte(std::to_integer<uint8_t>(original[c.damage_at]) ^ 0x40);
            PatchFile(first_file, c.damage_at, std::span{&flipped, 1});
        }
        fs::remove(key_path);
        test::WriteTextFile(key_path, std::string(reinterpret_cast<const char*>(key_bytes.data()), c.kept));
        test::LogCapture log;
        if (!c.recovered) {
            try {
                (void)node::InitBlocksdirXorKey(Opts());
                ADD_FAILURE() << "a key that does not fit the first block was taken";
            } catch (const std::runtime_error& e) {
                const std::string text = e.what();
                EXPECT_TRUE(text.starts_with(lost + std::to_string(c.kept) + " bytes instead of 8")) << text;
                EXPECT_NE(text.find("delete the blocks and chainstate folders"), std::string::npos) << text;
            }
            // Left as it was for the user to restore.
            EXPECT_EQ(ReadFileBytes(key_path).size(), c.kept);
            continue;
        }
        EXPECT_EQ(node::InitBlocksdirXorKey(Opts()).HexKey(), key_hex);
        EXPECT_EQ(ReadFileBytes(key_path), key_bytes);
        EXPECT_NE(log.Text().find("read back from " + fs::PathToString(first_file)), std::string::npos) << log.Text();
        EXPECT_FALSE(fs::exists(m_dir / "xor.dat.tmp"));
        // The manager of the next start reads every block with it.
        node::BlockManager blockman{m_interrupt_flag, Opts()};
        CBlock read;
        EXPECT_TRUE(blockman.ReadBlock(read, later_pos, GetBlockIdentity(later)));
    }
}

TEST_F(BlockStorageTest, BlocksRoundTripThroughAFreshManager)
{
    std::vector<CBlock> blocks;
    std::vector<FlatFilePos> positions;
    {
        node::BlockManager blockman{m_interrupt_flag, Opts()};
        ASSERT_TRUE(static_cast<bool>(blockman.BlocksKey()));
        for (uint32_t i = 0; i < 300; ++i) {
            // Mostly small blocks, now and then one larger than the 64 KiB file limit.
            const size_t size = i % 37 == 5 ? 70'000 + i : (i * 997) % 9'000;
            blocks.push_back(MakeBlock(size, i));
            positions.push_back(blockman.WriteBlock(blocks.back(), static_cast<int>(i)));
            ASSERT_FALSE(positions.back().IsNull());
        }
        EXPECT_GT(positions.back().nFile, 10);
        EXPECT_TRUE(m_notifications.fatal.empty());
    }
    node::BlockManager reader{m_interrupt_flag, Opts()};
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::vector<std::byte> raw;
        ASSERT_TRUE(reader.ReadRawBlock(raw, positions[i], /*low_priority=*/i % 2 == 0)) << i;
        EXPECT_EQ(raw, Serialized(blocks[i])) << i;
        CBlock read;
        ASSERT_TRUE(reader.ReadBlock(read, positions[i], GetBlockIdentity(blocks[i]))) << i;
        EXPECT_EQ(GetBlockIdentity(read), GetBlockIdentity(blocks[i]));
    }
}

TEST_F(BlockStorageTest, StoredBytesAreXoredByFileOffset)
{
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    const Obfuscation& key = blockman.BlocksKey();
    std::array<std::byte, 8> key_bytes{};
    key(key_bytes, 0); // XOR onto zeros gives the key itself
    std::vector<std::pair<FlatFilePos, std::vector<std::byte>>> records;
    std::set<uint64_t> start_offsets;
    for (uint32_t i = 0; start_offsets.size() < 8 && i < 64; ++i) {
        const CBlock block = MakeBlock(100 + i, i);
        const FlatFilePos pos = blockman.WriteBlock(block, 0);
        ASSERT_EQ(pos.nFile, 0);
        start_offsets.insert((pos.nPos - node::STORAGE_HEADER_BYTES) % 8);
        std::vector<std::byte> record(m_params->MessageStart().size());
        std::memcpy(record.data(), m_params->MessageStart().data(), record.size());
        const auto body = Serialized(block);
        for (int b = 0; b < 8; ++b) record.push_back(std::byte(body.size() >> (8 * b)));
        record.insert(record.end(), body.begin(), body.end());
        records.emplace_back(pos, std::move(record));
    }
    ASSERT_EQ(start_offsets.size(), 8U);
    const auto file = ReadFileBytes(blockman.BlockFilePath({0, 0}));
    for (const auto& [pos, record] : records) {
        const uint64_t start = pos.nPos - node::STORAGE_HEADER_BYTES;
        ASSERT_LE(start + record.size(), file.size());
        for (size_t j = 0; j < record.size(); ++j) {
            ASSERT_EQ(file[start + j], record[j] ^ key_bytes[(start + j) % 8]) << "record at " << start << " byte " << j;
        }
    }
}

TEST_F(BlockStorageTest, RollOverBoundaries)
{
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    const uint64_t limit = node::MAX_BLOCKFILE_SIZE_FASTPRUNE;
    EXPECT_EQ(blockman.FindNextBlockPos(limit - 1, 0, 0), (FlatFilePos{0, 0}));
    EXPECT_EQ(blockman.FindNextBlockPos(1, 0, 0), (FlatFilePos{1, 0}));
    EXPECT_EQ(blockman.FindNextBlockPos(limit - 2, 0, 0), (FlatFilePos{1, 1}));
    EXPECT_EQ(blockman.FindNextBlockPos(1, 0, 0), (FlatFilePos{2, 0}));
    // Bigger than the limit: a non-empty file is left, an empty file takes it whole.
    EXPECT_EQ(blockman.FindNextBlockPos(limit + 5, 0, 0), (FlatFilePos{3, 0}));
    EXPECT_EQ(blockman.FindNextBlockPos(1, 0, 0), (FlatFilePos{4, 0}));
    EXPECT_EQ(blockman.FileInfoAt(1)->nDataBytes, limit - 1);
    EXPECT_EQ(blockman.FileInfoAt(3)->nDataBytes, limit + 5);
    // Leaving a file finalizes it: its pre-allocated tail is cut off.
    EXPECT_EQ(fs::file_size(blockman.BlockFilePath({1, 0})), limit - 1);
    EXPECT_EQ(blockman.FindNextBlockPos(std::numeric_limits<uint64_t>::max(), 0, 0), FlatFilePos{});
    ASSERT_EQ(m_notifications.fatal.size(), 1U);
    EXPECT_EQ(m_notifications.fatal[0], "Block is too large to store on this platform.");
}

TEST_F(BlockStorageTest, SnapshotBlocksGetTheirOwnFiles)
{
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    const CBlock block = MakeBlock(10, 4);
    blockman.StoreBlock(block, 3, FlatFilePos{5, 100});
    blockman.StoreBlock(block, 2, FlatFilePos{5, 20}); // a lower position never shrinks the file
    const uint64_t size = Serialized(block).size();
    EXPECT_EQ(blockman.FileInfoAt(5)->nDataBytes, 100 + size);
    EXPECT_EQ(blockman.FileInfoAt(5)->nBlockCount, 2U);
    EXPECT_EQ(blockman.FileInfoAt(5)->nFirstHeight, 2U);
    blockman.m_snapshot_height = 100;
    EXPECT_EQ(blockman.FindNextBlockPos(10, 100, 0), (FlatFilePos{6, 0}));
    EXPECT_EQ(blockman.FindNextBlockPos(node::MAX_BLOCKFILE_SIZE_FASTPRUNE - 1, 7, 0), (FlatFilePos{7, 0}));
    EXPECT_EQ(blockman.FindNextBlockPos(10, 101, 0), (FlatFilePos{6, 10}));
}

TEST_F(BlockStorageTest, DamagedRecordsAreRefused)
{
    const CBlock block = MakeBlock(500, 1);
    FlatFilePos pos;
    fs::path path;
    {
        node::BlockManager blockman{m_interrupt_flag, Opts(/*use_xor=*/false)};
        pos = blockman.WriteBlock(block, 0);
        path = blockman.BlockFilePath(pos);
    }
    const auto original = ReadFileBytes(path);
    const uint64_t body_size = Serialized(block).size();
    const auto le64 = [](uint64_t v) {
        std::vector<std::byte> b(8);
        for (int i = 0; i < 8; ++i) b[i] = std::byte(v >> (8 * i));
        return b;
    };
    struct Case {
        const char* what;
        uint64_t offset;
        std::vector<std::byte> bytes;
        FlatFilePos read_at;
        bool raw_ok;
    };
    // The file is pre-allocated to a whole chunk, so the remaining-bytes check runs against the
    // chunk size; truncation below makes the length check bite.
    const Case cases[] = {
        {"magic", 0, {std::byte{0}}, pos, false},
        {"length beyond the file", 4, le64(uint64_t{1} << 40), pos, false},
        {"block cut short", 4, le64(40), pos, true},
        {"proof of work", 12 + 76, {std::byte{0x5a}, std::byte{0xa5}}, pos, true},
        {"position inside header", 0, {}, FlatFilePos{pos.nFile, 11}, false},
        {"missing file", 0, {}, FlatFilePos{pos.nFile + 7, 12}, false},
    };
    for (const auto& c : cases) {
        PatchFile(path, 0, original);
        if (!c.bytes.empty()) PatchFile(path, c.offset, c.bytes);
        node::BlockManager blockman{m_interrupt_flag, Opts(/*use_xor=*/false)};
        std::vector<std::byte> raw;
        EXPECT_EQ(blockman.ReadRawBlock(raw, c.read_at), c.raw_ok) << c.what;
        CBlock read;
        EXPECT_FALSE(blockman.ReadBlock(read, c.read_at, std::nullopt)) << c.what;
        EXPECT_EQ(ReadFileBytes(path).size(), original.size()) << c.what;
    }
    PatchFile(path, 0, original);
    node::BlockManager blockman{m_interrupt_flag, Opts(/*use_xor=*/false)};
    // Exact fit of the length to the file end, then one byte more.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(12 + body_size)), 0);
    std::vector<std::byte> raw;
    EXPECT_TRUE(blockman.ReadRawBlock(raw, pos));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(12 + body_size - 1)), 0);
    EXPECT_FALSE(blockman.ReadRawBlock(raw, pos));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(12 + body_size)), 0);
    // The identity check: an expected hash one byte off is refused, none at all passes.
    CBlock read;
    uint256 wrong = GetBlockIdentity(block);
    wrong.data()[31] ^= 1;
    EXPECT_FALSE(blockman.ReadBlock(read, pos, wrong));
    EXPECT_TRUE(blockman.ReadBlock(read, pos, std::nullopt));
    EXPECT_TRUE(blockman.ReadBlock(read, pos, GetBlockIdentity(block)));
}

TEST_F(BlockStorageTest, PreallocatedZerosUnderAKeyAreNoRecord)
{
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    const CBlock block = MakeBlock(10, 3);
    const FlatFilePos pos = blockman.WriteBlock(block, 0);
    const uint64_t end = pos.nPos + Serialized(block).size();
    std::vector<std::byte> raw;
    EXPECT_FALSE(blockman.ReadRawBlock(raw, FlatFilePos{pos.nFile, end + 12}));
}

TEST_F(BlockStorageTest, InsertHeaderLinksAndTracksBestHeader)
{
    LOCK(::cs_main);
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    CBlockIndex* best = nullptr;
    const CBlock genesis = m_params->GenesisBlock();
    CBlockIndex* g = blockman.InsertHeader(genesis, best);
    EXPECT_EQ(best, g);
    EXPECT_EQ(g->nHeight, 0);
    EXPECT_TRUE(g->IsValid(BLOCK_VALID_TREE));
    EXPECT_EQ(blockman.InsertHeader(genesis, best), g);
    CBlockHeader child = genesis.GetBlockHeader();
    child.hashPrevBlock = g->GetBlockHash();
    child.nTime += 1;
    CBlockIndex* c = blockman.InsertHeader(child, best);
    EXPECT_EQ(c->pprev, g);
    EXPECT_EQ(c->nHeight, 1);
    EXPECT_EQ(best, c);
    EXPECT_GT(c->nChainWork, g->nChainWork);
    EXPECT_EQ(blockman.LookupBlockIndex(c->GetBlockHash()), c);
    EXPECT_EQ(blockman.m_dirty_entries.size(), 2U);
    // The candidate order puts more work last, then the earlier sequence id.
    node::BlockIndexWorkOrder order;
    EXPECT_TRUE(order(g, c));
    EXPECT_FALSE(order(c, g));
    EXPECT_EQ(blockman.EntryForHash(uint256{}), nullptr);
}

TEST_F(BlockStorageTest, ContiguousDataAndForgottenFiles)
{
    LOCK(::cs_main);
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    CBlockIndex* best = nullptr;
    std::vector<CBlockIndex*> chain;
    CBlockHeader h = m_params->GenesisBlock().GetBlockHeader();
    for (int i = 0; i < 6; ++i) {
        chain.push_back(blockman.InsertHeader(h, best));
        h.hashPrevBlock = chain.back()->GetBlockHash();
        ++h.nTime;
    }
    // Data for heights 2..5 in file 1, nothing below.
    for (int i = 2; i < 6; ++i) {
        chain[i]->nStatus |= BLOCK_HAVE_DATA;
        chain[i]->nFile = 1;
        chain[i]->nTx = 1;
    }
    EXPECT_EQ(blockman.GetFirstBlock(*chain[5], BLOCK_HAVE_DATA), chain[2]);
    EXPECT_EQ(blockman.GetFirstBlock(*chain[5], BLOCK_HAVE_DATA, chain[3]), chain[3]);
    EXPECT_TRUE(blockman.HasContiguousBlockData(*chain[5], *chain[2]));
    EXPECT_FALSE(blockman.HasContiguousBlockData(*chain[1], *chain[0]));
    std::map<int, uint256> checkpoints{{1, chain[1]->GetBlockHash()}, {9, uint256{}}};
    EXPECT_EQ(blockman.LastCheckpointIndex(checkpoints), chain[1]);

    blockman.FindNextBlockPos(100, 0, 0);
    blockman.FindNextBlockPos(node::MAX_BLOCKFILE_SIZE_FASTPRUNE, 0, 0); // moves on to file 1
    blockman.AddUnlinkedBlock(chain[3]);
    blockman.AddUnlinkedBlock(chain[3]);
    EXPECT_EQ(blockman.m_unlinked.size(), 1U);
    blockman.m_have_pruned = true;
    blockman.ForgetBlockFile(1);
    EXPECT_TRUE(blockman.m_unlinked.empty());
    EXPECT_FALSE(chain[4]->nStatus & BLOCK_HAVE_DATA);
    EXPECT_TRUE(blockman.IsBlockDataPruned(*chain[4]));
    EXPECT_EQ(blockman.FileInfoAt(1)->nDataBytes, 0U);
    EXPECT_THROW(blockman.ForgetBlockFile(50), std::out_of_range);
}

TEST_F(BlockStorageTest, UndoRecordsAreTiedToTheParent)
{
    LOCK(::cs_main);
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    CBlockIndex* best = nullptr;
    CBlockHeader h0 = m_params->GenesisBlock().GetBlockHeader();
    CBlockIndex* parent = blockman.InsertHeader(h0, best);
    CBlockHeader h1 = h0;
    h1.hashPrevBlock = parent->GetBlockHash();
    CBlockIndex* block = blockman.InsertHeader(h1, best);
    CBlockHeader other_parent_header = h0;
    other_parent_header.nTime += 99;
    CBlockIndex* other_parent = blockman.InsertHeader(other_parent_header, best);

    const FlatFilePos data_pos = blockman.WriteBlock(MakeBlock(50, 9), block->nHeight);
    block->nFile = data_pos.nFile;
    block->nDataPos = static_cast<uint32_t>(data_pos.nPos);
    block->nStatus |= BLOCK_HAVE_DATA;

    CBlockUndo undo;
    undo.vtxundo.resize(1);
    const std::vector<unsigned char> script(25, 0x51);
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{1234, CScript(script.begin(), script.end())}, 7, false);

    CBlockUndo read;
    EXPECT_FALSE(blockman.ReadBlockUndo(read, *block)); // no undo yet: a null position
    BlockValidationState state;
    ASSERT_TRUE(blockman.WriteBlockUndo(undo, state, *block));
    EXPECT_TRUE(block->nStatus & BLOCK_HAVE_UNDO);
    const uint32_t undo_pos = block->nUndoPos;
    EXPECT_EQ(undo_pos, node::STORAGE_HEADER_BYTES);
    // A second write finds the record in place and appends nothing.
    ASSERT_TRUE(blockman.WriteBlockUndo(undo, state, *block));
    EXPECT_EQ(blockman.FileInfoAt(0)->nUndoBytes, CheckedSerializeSize(undo) + node::UNDO_DATA_DISK_OVERHEAD);
    EXPECT_TRUE(blockman.FlushCurrentBlockFile(block->nHeight));

    ASSERT_TRUE(blockman.ReadBlockUndo(read, *block));
    ASSERT_EQ(read.vtxundo.size(), 1U);
    EXPECT_EQ(read.vtxundo[0].vprevout[0].out.nValue, 1234);
    EXPECT_EQ(read.vtxundo[0].vprevout[0].nHeight, 7U);

    // The same record seen from a block with another parent fails its checksum.
    block->pprev = other_parent;
    EXPECT_FALSE(blockman.ReadBlockUndo(read, *block));
    block->pprev = parent;

    // Damaged bytes: a flipped checksum byte, then a truncated record.
    const fs::path rev = m_dir / "rev00000.dat";
    const uint64_t checksum_at = undo_pos + CheckedSerializeSize(undo);
    auto bytes = ReadFileBytes(rev);
    const std::byte flipped[] = {bytes[checksum_at] ^ std::byte{1}};
    PatchFile(rev, checksum_at, flipped);
    EXPECT_FALSE(blockman.ReadBlockUndo(read, *block));
    ASSERT_EQ(::truncate(rev.c_str(), static_cast<off_t>(checksum_at + 5)), 0);
    EXPECT_FALSE(blockman.ReadBlockUndo(read, *block));
    EXPECT_TRUE(m_notifications.fatal.empty());
}

} // namespace

namespace {

/** The descriptors of this process open on files under `dir`; `removed` counts only those whose
 *  file was removed. */
size_t OpenDescriptors(const fs::path& dir, bool removed = false)
{
    const std::string prefix = fs::PathToString(fs::canonical(dir));
    size_t open{0};
    for (const auto& entry : fs::directory_iterator{"/proc/self/fd"}) {
        std::error_code ec;
        const std::string target = fs::PathToString(fs::read_symlink(entry.path(), ec));
        if (ec || !target.starts_with(prefix + "/")) continue;
        if (!removed || target.ends_with(" (deleted)")) ++open;
    }
    return open;
}

// A file's descriptor is kept from its first write until the commit of what was written, which
// goes through it: however many small files a node leaves between two flushes, only a few stay
// open, none after the flush, and none of a file removed.
TEST_F(BlockStorageTest, DescriptorsAreKeptOnlyForFilesAwaitingTheirCommit)
{
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    uint32_t salt{1};
    size_t most{0};
    FlatFilePos last;
    // Some sixty files of the smallest size, left one after another without a flush.
    while (last.nFile < 60) {
        last = blockman.WriteBlock(MakeBlock(20'000, salt++), 1);
        ASSERT_FALSE(last.IsNull());
        most = std::max(most, OpenDescriptors(m_dir.path()));
    }
    EXPECT_GT(most, 0u);
    // The files listed past the bound are committed as the next one is taken.
    EXPECT_LE(most, node::BLOCKFILE_KEPT_DESCRIPTORS + 1);
    EXPECT_TRUE(blockman.FlushCurrentBlockFile(1));
    EXPECT_EQ(OpenDescriptors(m_dir.path()), 0u);

    // A file left unsynced and then pruned leaves no descriptor on its removed bytes.
    const int left = last.nFile;
    while (blockman.WriteBlock(MakeBlock(20'000, salt++), 1).nFile == left) {}
    ASSERT_GT(OpenDescriptors(m_dir.path()), 1u);
    blockman.UnlinkPrunedFiles({left});
    EXPECT_EQ(OpenDescriptors(m_dir.path(), /*removed=*/true), 0u);
    EXPECT_TRUE(blockman.FlushCurrentBlockFile(1));
    EXPECT_EQ(OpenDescriptors(m_dir.path()), 0u);
    EXPECT_TRUE(m_notifications.fatal.empty());
}

// Blocks are placed on one thread (a sync's message handler), written on another and their undo
// data on a third, as a sync does with many small files and no flush: the descriptors the block
// and undo files hold stay within their bound at every open, and no file is committed on the
// thread that places the blocks, which would then read no peer's message for as long as the
// disk took.
TEST_F(BlockStorageTest, DescriptorsStayWithinTheirBoundAndNoCommitRunsWhereBlocksArePlaced)
{
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    struct Seen {
        Mutex mutex;
        //! Descriptors open now, and the most open at once.
        size_t open GUARDED_BY(mutex){0};
        size_t most GUARDED_BY(mutex){0};
        //! The thread of each commit.
        std::vector<std::thread::id> committers GUARDED_BY(mutex);
    } seen;
    blockman.SetDescriptorWatch([&seen](const fs::path&, bool opened) {
        LOCK(seen.mutex);
        seen.open = opened ? seen.open + 1 : seen.open - 1;
        seen.most = std::max(seen.most, seen.open);
    });
    blockman.SetCommitHook([&seen](const fs::path&) {
        WITH_LOCK(seen.mutex, seen.committers.push_back(std::this_thread::get_id()));
        return false;
    });
    std::vector<CBlockIndex*> entries;
    {
        LOCK(::cs_main);
        CBlockIndex* best = nullptr;
        CBlockHeader header = m_params->GenesisBlock().GetBlockHeader();
        entries.push_back(blockman.InsertHeader(header, best));
        for (int height = 1; height <= 90; ++height) {
            header.hashPrevBlock = entries.back()->GetBlockHash();
            entries.push_back(blockman.InsertHeader(header, best));
        }
    }
    CBlockUndo undo;
    undo.vtxundo.resize(1);
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{1234, CScript() << OP_TRUE}, 7, false);
    for (int height = 1; height < static_cast<int>(entries.size()); ++height) {
        const CBlock block = MakeBlock(30'000, static_cast<uint32_t>(height));
        uint64_t size{0};
        const FlatFilePos record = blockman.ReserveBlockPos(block, height, size);
        ASSERT_FALSE(record.IsNull());
        // The block's write beside the undo write of the block before, as the writer and the
        // activation run beside each other.
        FlatFilePos pos;
        bool undo_written{true};
        std::thread writer{[&] {
            pos = blockman.WriteBlockAt(block, record, size);
            blockman.EndReservation(record);
        }};
        std::thread connector{[&, height] {
            if (height == 1) return;
            LOCK(::cs_main);
            BlockValidationState state;
            undo_written = blockman.WriteBlockUndo(undo, state, *entries[height - 1]);
        }};
        writer.join();
        connector.join();
        ASSERT_FALSE(pos.IsNull());
        ASSERT_TRUE(undo_written);
        LOCK(::cs_main);
        entries[height]->nFile = pos.nFile;
        entries[height]->nDataPos = static_cast<uint32_t>(pos.nPos);
        entries[height]->nStatus |= BLOCK_HAVE_DATA;
    }
    ASSERT_GT(WITH_LOCK(::cs_main, return entries.back()->nFile), 40);
    {
        LOCK(seen.mutex);
        EXPECT_FALSE(seen.committers.empty()) << "the files left were all kept open until the flush";
        EXPECT_EQ(std::ranges::count(seen.committers, std::this_thread::get_id()), 0);
    }
    EXPECT_TRUE(blockman.FlushCurrentBlockFile(static_cast<int>(entries.size()) - 1));
    EXPECT_EQ(OpenDescriptors(m_dir.path()), 0u);
    LOCK(seen.mutex);
    EXPECT_LE(seen.most, node::BLOCKFILE_KEPT_DESCRIPTORS);
    EXPECT_EQ(seen.open, 0u);
    EXPECT_TRUE(m_notifications.fatal.empty());
    EXPECT_TRUE(m_notifications.flush.empty());
}

// A block file the writer leaves is truncated at once but committed only by the next flush,
// which must fail, and go on failing, while it cannot be: the index may not point at it before.
TEST_F(BlockStorageTest, ALeftBlockFileIsCommittedByTheNextFlush)
{
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    const FlatFilePos first = blockman.WriteBlock(MakeBlock(50, 1), 1);
    ASSERT_EQ(first.nFile, 0);
    uint32_t salt = 2;
    while (blockman.WriteBlock(MakeBlock(40'000, salt++), 1).nFile == 0) {}
    const fs::path blk = m_dir / "blk00000.dat";
    EXPECT_EQ(fs::file_size(blk), blockman.FileInfoAt(0)->nDataBytes) << "the space allocated ahead went back";

    const fs::path aside = m_dir / "blk00000.aside";
    fs::rename(blk, aside);
    fs::create_directory(blk);
    EXPECT_FALSE(blockman.FlushCurrentBlockFile(1));
    EXPECT_FALSE(blockman.FlushCurrentBlockFile(1)); // still owed, still failing
    fs::remove(blk);
    fs::rename(aside, blk);
    EXPECT_TRUE(blockman.FlushCurrentBlockFile(1));
    const size_t reported = m_notifications.flush.size();
    EXPECT_TRUE(blockman.FlushCurrentBlockFile(1));
    EXPECT_EQ(m_notifications.flush.size(), reported) << "committed once, owed no more";
}

// The disk space a block's record takes at the end of its file is found before the reservation,
// which runs under the main lock, so that the reservation finds it taken and waits for no disk.
TEST_F(BlockStorageTest, ABlocksRoomIsTakenBeforeItsReservation)
{
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    const fs::path blk = m_dir / "blk00000.dat";
    const auto file_size = [&] { return static_cast<uint64_t>(fs::file_size(blk)); };
    // Before the first record the file is not made ahead either.
    blockman.PrepareBlockPos(10'000);
    EXPECT_FALSE(fs::exists(blk));
    ASSERT_EQ(blockman.WriteBlock(MakeBlock(10'000, 1), 1).nFile, 0);
    ASSERT_EQ(file_size(), node::BLOCKFILE_CHUNK_SIZE_FASTPRUNE);

    const CBlock next = MakeBlock(10'000, 2); // ends in the second chunk
    blockman.PrepareBlockPos(CheckedSerializeSize(next, TX_WITH_WITNESS));
    EXPECT_EQ(file_size(), 2 * node::BLOCKFILE_CHUNK_SIZE_FASTPRUNE);
    uint64_t size{0};
    const FlatFilePos record = blockman.ReserveBlockPos(next, 1, size);
    ASSERT_EQ(record.nFile, 0);
    EXPECT_EQ(file_size(), 2 * node::BLOCKFILE_CHUNK_SIZE_FASTPRUNE);
    const FlatFilePos pos = blockman.WriteBlockAt(next, record, size);
    CBlock read;
    ASSERT_TRUE(blockman.ReadBlock(read, pos, std::nullopt));
    EXPECT_EQ(read.GetHash(), next.GetHash());

    // A record that would open the next file is left to its reservation.
    blockman.PrepareBlockPos(node::MAX_BLOCKFILE_SIZE_FASTPRUNE - 1'000);
    EXPECT_FALSE(fs::exists(m_dir / "blk00001.dat"));
    EXPECT_EQ(file_size(), 2 * node::BLOCKFILE_CHUNK_SIZE_FASTPRUNE);
}

// A record written without the locks (room reserved first, bytes later) may land in a file left,
// and committed, in between: the file must be owed a commit again, or the index entry for the
// block would reach the disk before its bytes.
TEST_F(BlockStorageTest, ARecordWrittenIntoAFileLeftSinceItsRoomWasReservedIsCommittedByTheNextFlush)
{
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    const CBlock block = MakeBlock(50, 1);
    uint64_t size{0};
    const FlatFilePos record = blockman.ReserveBlockPos(block, 1, size);
    ASSERT_EQ(record.nFile, 0);
    for (uint32_t salt = 2; blockman.WriteBlock(MakeBlock(40'000, salt), 1).nFile == 0; ++salt) {}
    ASSERT_TRUE(blockman.FlushCurrentBlockFile(1)); // the left file's commit, done
    const FlatFilePos pos = blockman.WriteBlockAt(block, record, size);
    ASSERT_EQ(pos.nFile, 0);
    CBlock read;
    ASSERT_TRUE(blockman.ReadBlock(read, pos, std::nullopt));
    EXPECT_EQ(read.GetHash(), block.GetHash());

    const fs::path blk = m_dir / "blk00000.dat";
    const fs::path aside = m_dir / "blk00000.aside";
    fs::rename(blk, aside);
    fs::create_directory(blk);
    EXPECT_FALSE(blockman.FlushCurrentBlockFile(1)) << "the record's file is owed a commit again";
    fs::remove(blk);
    fs::rename(aside, blk);
    EXPECT_TRUE(blockman.FlushCurrentBlockFile(1));
}

// Records reserved one at a time (as under cs_main) are written by two threads at once, large
// and small blocks in turn, through the one buffer the manager keeps for writing: every record
// must read back whole, under its own key offset, with nothing of the other thread's block in it.
TEST_F(BlockStorageTest, RecordsWrittenByTwoThreadsAtOnceReadBackWhole)
{
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    constexpr uint32_t PER_THREAD{60};
    std::mutex reserve_mutex;
    std::vector<std::pair<CBlock, FlatFilePos>> written[2];
    const auto writer = [&](uint32_t thread) {
        for (uint32_t i = 0; i < PER_THREAD; ++i) {
            const uint32_t salt = thread * PER_THREAD + i;
            const CBlock block = MakeBlock((i + thread) % 3 == 0 ? 20'000 + salt : 100 + salt, salt);
            uint64_t size{0};
            FlatFilePos record;
            {
                std::lock_guard<std::mutex> lock{reserve_mutex};
                record = blockman.ReserveBlockPos(block, 1, size);
            }
            written[thread].emplace_back(block, blockman.WriteBlockAt(block, record, size));
        }
    };
    std::thread other{writer, 1};
    writer(0);
    other.join();
    EXPECT_TRUE(m_notifications.fatal.empty());
    for (const auto& records : written) {
        ASSERT_EQ(records.size(), PER_THREAD);
        for (const auto& [block, pos] : records) {
            ASSERT_FALSE(pos.IsNull());
            std::vector<std::byte> raw;
            ASSERT_TRUE(blockman.ReadRawBlock(raw, pos));
            EXPECT_EQ(raw, Serialized(block)) << pos.ToString();
        }
    }
}

// Undo data written into an older file is synced by the next flush of the current file; when
// that sync fails, the file must stay owed so that a later flush retries it instead of
// reporting success over data that never reached the disk.
TEST_F(BlockStorageTest, FailedUndoSyncIsRetriedByTheNextFlush)
{
    LOCK(::cs_main);
    node::BlockManager blockman{m_interrupt_flag, Opts()};
    CBlockIndex* best = nullptr;
    CBlockHeader h0 = m_params->GenesisBlock().GetBlockHeader();
    CBlockIndex* parent = blockman.InsertHeader(h0, best);
    CBlockHeader h1 = h0;
    h1.hashPrevBlock = parent->GetBlockHash();
    CBlockIndex* block = blockman.InsertHeader(h1, best);

    const FlatFilePos data_pos = blockman.WriteBlock(MakeBlock(50, 1), block->nHeight);
    ASSERT_EQ(data_pos.nFile, 0);
    block->nFile = data_pos.nFile;
    block->nDataPos = static_cast<uint32_t>(data_pos.nPos);
    block->nStatus |= BLOCK_HAVE_DATA;
    // Blocks above the small file limit move the cursor on, so file 0 is no longer current.
    for (uint32_t salt = 2; blockman.WriteBlock(MakeBlock(40'000, salt), block->nHeight).nFile == 0; ++salt) {}

    CBlockUndo undo;
    undo.vtxundo.resize(1);
    undo.vtxundo[0].vprevout.emplace_back(CTxOut{1234, CScript() << OP_TRUE}, 7, false);
    BlockValidationState state;
    ASSERT_TRUE(blockman.WriteBlockUndo(undo, state, *block));

    // The undo file cannot be opened for the sync: a directory stands in its place.
    const fs::path rev = m_dir / "rev00000.dat";
    const fs::path aside = m_dir / "rev00000.aside";
    fs::rename(rev, aside);
    fs::create_directory(rev);
    EXPECT_FALSE(blockman.FlushCurrentBlockFile(block->nHeight));
    EXPECT_FALSE(blockman.FlushCurrentBlockFile(block->nHeight)); // still owed, still failing
    const size_t reported = m_notifications.flush.size();
    EXPECT_GE(reported, 2U);

    fs::remove(rev);
    fs::rename(aside, rev);
    EXPECT_TRUE(blockman.FlushCurrentBlockFile(block->nHeight));
    EXPECT_TRUE(blockman.FlushCurrentBlockFile(block->nHeight));
    EXPECT_EQ(m_notifications.flush.size(), reported);
}

// Starting the disk's writeback of a block file is a hint: whether it is given or fails, every
// block is written and reads back, the files hold the same bytes, the file records count the same
// and the commit succeeds. It is asked for once for each threshold's worth of bytes written to a
// file, small blocks or large, and again in each new file.
TEST_F(BlockStorageTest, BlockFileWritebackIsAHintGivenOncePerThresholdOfBytes)
{
    const uint64_t threshold = node::BLOCKFILE_WRITEBACK_BYTES_FASTPRUNE;
    struct Case {
        const char* name;
        size_t script_size;
        uint32_t blocks;
        bool hints_fail;
    };
    const Case cases[]{
        {"small", 100, 40, false}, // under the threshold in all
        {"given", 5'000, 120, false},
        {"failing", 5'000, 120, true},
    };
    std::map<std::string, std::vector<std::vector<std::byte>>> files_of;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node::BlockManager::Options opts = Opts(/*use_xor=*/false);
        opts.blocks_dir = m_dir / c.name;
        fs::create_directories(opts.blocks_dir);
        node::BlockManager blockman{m_interrupt_flag, opts};
        uint64_t hints{0};
        blockman.SetFileFaults([&](node::BlockFileCall call, bool) {
            if (call != node::BlockFileCall::WRITEBACK) return false;
            ++hints;
            return c.hints_fail;
        });
        uint64_t written{0};
        uint64_t largest{0};
        std::vector<std::pair<CBlock, FlatFilePos>> blocks;
        for (uint32_t i = 0; i < c.blocks; ++i) {
            blocks.emplace_back(MakeBlock(c.script_size + i, i), FlatFilePos{});
            blocks.back().second = blockman.WriteBlock(blocks.back().first, static_cast<int>(i));
            ASSERT_FALSE(blocks.back().second.IsNull()) << i;
            const uint64_t record = Serialized(blocks.back().first).size() + node::STORAGE_HEADER_BYTES;
            written += record;
            largest = std::max(largest, record);
        }
        EXPECT_TRUE(blockman.FlushCurrentBlockFile(static_cast<int>(c.blocks)));
        EXPECT_TRUE(m_notifications.fatal.empty());
        EXPECT_TRUE(m_notifications.flush.empty());
        EXPECT_TRUE(m_notifications.warnings.empty());
        for (const auto& [block, pos] : blocks) {
            std::vector<std::byte> raw;
            ASSERT_TRUE(blockman.ReadRawBlock(raw, pos)) << pos.ToString();
            EXPECT_EQ(raw, Serialized(block)) << pos.ToString();
        }
        // A hint covers at least the threshold, and at most one record more: each file that
        // holds n such spans is owed n hints, as many as a file the size of all the data at most.
        uint64_t owed{0};
        uint64_t stored{0};
        auto& files = files_of[c.name];
        for (int n = 0; n <= blocks.back().second.nFile; ++n) {
            const CBlockFileInfo* info = blockman.FileInfoAt(n);
            ASSERT_NE(info, nullptr);
            owed += info->nDataBytes / (threshold + largest);
            stored += info->nDataBytes;
            files.push_back(ReadFileBytes(blockman.BlockFilePath({n, 0})));
        }
        EXPECT_EQ(stored, written);
        EXPECT_GE(hints, owed);
        EXPECT_LE(hints, written / threshold);
        if (c.script_size > 1'000) {
            EXPECT_GT(blocks.back().second.nFile, 2) << "the blocks fill several files";
        }
    }
    EXPECT_EQ(files_of["given"], files_of["failing"]);
}

//! How many of the pages of `path` in [`from`, `to`) are in the page cache.
size_t ResidentPages(const fs::path& path, uint64_t from, uint64_t to)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ADD_FAILURE() << "cannot open " << fs::PathToString(path);
    if (fd < 0) return 0;
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    from -= from % page;
    void* map = ::mmap(nullptr, to - from, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
    ::close(fd);
    if (map == MAP_FAILED) ADD_FAILURE() << "cannot map " << fs::PathToString(path);
    if (map == MAP_FAILED) return 0;
    std::vector<unsigned char> resident((to - from + page - 1) / page);
    if (::mincore(map, to - from, resident.data()) != 0) ADD_FAILURE() << "mincore failed";
    ::munmap(map, to - from);
    return static_cast<size_t>(std::ranges::count_if(resident, [](unsigned char r) { return r & 1; }));
}

// Behind the newest records of a block file, the pages of the older ones are written back and
// given back to the system, so that the next records are written into freed pages rather than
// new ones. The newest stay in the cache; a failing hint, or none, leaves every page there; the
// blocks read back the same and the file commits.
TEST_F(BlockStorageTest, PagesOfOlderRecordsAreGivenBackBehindTheNewest)
{
    constexpr uint32_t BLOCKS{24};
    for (const RecyclingCase& c : RECYCLING_CASES) {
        SCOPED_TRACE(c.name);
        const auto manager = RecyclingManager(c.name, c.recycle, /*fast_prune=*/false, c.hints_fail);
        node::BlockManager& blockman = *manager;
        std::vector<std::pair<CBlock, FlatFilePos>> blocks;
        for (uint32_t i = 0; i < BLOCKS; ++i) {
            blocks.emplace_back(MakeBlock(150'000 + i, i), FlatFilePos{});
            blocks.back().second = blockman.WriteBlock(blocks.back().first, static_cast<int>(i));
            ASSERT_EQ(blocks.back().second.nFile, 0) << i;
        }
        const fs::path file = blockman.BlockFilePath({0, 0});
        const auto record_pages = [&](const FlatFilePos& pos, const CBlock& block) {
            return ResidentPages(file, pos.nPos - node::STORAGE_HEADER_BYTES, pos.nPos + Serialized(block).size());
        };
        const auto& [first, first_pos] = blocks.front();
        if (c.GivesBack()) {
            EXPECT_EQ(record_pages(first_pos, first), 0U);
        } else {
            EXPECT_GT(record_pages(first_pos, first), 0U);
        }
        for (size_t i = BLOCKS - node::BLOCKFILE_RECYCLE_RECORDS_BEHIND; i < BLOCKS; ++i) {
            EXPECT_GT(record_pages(blocks[i].second, blocks[i].first), 0U) << i;
        }
        ExpectCommittedAsWritten(blockman, blocks);
    }
}

// The records a block file ends with are not behind any newer one of their file: their pages
// are given back by the first record of the next file, which then reuses them, when pages are
// given back at all. The blocks read back the same either way.
TEST_F(BlockStorageTest, LastRecordsOfAFileAreGivenBackOnceTheNextStarts)
{
    for (const RecyclingCase& c : RECYCLING_CASES) {
        SCOPED_TRACE(c.name);
        const auto manager = RecyclingManager(c.name, c.recycle, /*fast_prune=*/true, c.hints_fail);
        node::BlockManager& blockman = *manager;
        std::vector<std::pair<CBlock, FlatFilePos>> blocks;
        for (uint32_t i = 0; blocks.empty() || blocks.back().second.nFile == 0; ++i) {
            blocks.emplace_back(MakeBlock(3'000, i), FlatFilePos{});
            blocks.back().second = blockman.WriteBlock(blocks.back().first, static_cast<int>(i));
            ASSERT_FALSE(blocks.back().second.IsNull()) << i;
        }
        ASSERT_GT(blocks.size(), node::BLOCKFILE_RECYCLE_RECORDS_BEHIND + 1);
        ASSERT_EQ(blocks.back().second.nFile, 1);
        // The last records of file 0, up to the end of its last page that holds no other bytes.
        const auto& [last, last_pos] = blocks[blocks.size() - 2];
        const uint64_t from = blocks[blocks.size() - 1 - node::BLOCKFILE_RECYCLE_RECORDS_BEHIND].second.nPos;
        const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        const uint64_t to = (last_pos.nPos + Serialized(last).size()) / page * page;
        ASSERT_GT(to, from + page);
        const size_t resident = ResidentPages(blockman.BlockFilePath({0, 0}), from, to);
        if (c.GivesBack()) {
            EXPECT_EQ(resident, 0U);
        } else {
            EXPECT_GE(resident, (to - from) / page);
        }
        ExpectCommittedAsWritten(blockman, blocks);
    }
}

} // namespace
