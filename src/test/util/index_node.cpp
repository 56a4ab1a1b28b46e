/*
 * Drives a small node for index tests and damages index files on purpose. Connect, Disconnect and
 * Flush change or read the chain through the driver, while the notifications run later on the
 * scheduler thread, so a test calls SyncQueue before it looks at what an index did with them.
 * StartAndSync brings an index up to the point where it follows those notifications. The damage
 * helpers work out record or block positions from the file formats and rewrite bytes in place.
 */
#include <test/util/index_node.h>

#include <consensus/validation.h>
#include <dbwrapper.h>
#include <node/validation_signals.h>
#include <node/warnings.h>
#include <util/logging.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_chain {

// m_dir is declared before m_datadir, so its path is ready here; it is created even when a
// `datadir` is given.
IndexTestNode::IndexTestNode(const CChainParams& params, std::optional<fs::path> datadir)
    : m_datadir{datadir.value_or(m_dir.path())}, m_driver{params}
{
    fs::create_directories(m_datadir);
    m_args.AddArg("-datadir", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    m_args.ForceSetValue("-datadir", fs::PathToString(m_datadir));
    m_args.SetActiveNetwork("regtest");

    // The task runner below only queues callbacks on the scheduler; without this thread none of
    // them would run.
    m_scheduler.m_service_thread = std::thread{[this] { m_scheduler.ServiceQueue(); }};
    m_node.args = &m_args;
    m_node.chainman.reset(&m_driver.Chainman()); // borrowed: released again below
    m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(m_scheduler));
    m_node.warnings = std::make_unique<node::Warnings>();
    // Replaces the shutdown: the call is counted and reported as successful. The counter is atomic
    // because a request may come from another thread than the one that reads it.
    m_node.shutdown_request = [this] {
        ++m_fatal_errors;
        return true;
    };
}

IndexTestNode::~IndexTestNode()
{
    // Drained while the service thread still runs; after Stop nothing would carry out the queued
    // callbacks and this wait would not end. The chain manager is released last, because the
    // driver owns it and the context's unique_ptr would delete it a second time.
    m_node.validation_signals->SyncWithValidationInterfaceQueue();
    m_scheduler.Stop();
    m_node.validation_signals.reset();
    (void)m_node.chainman.release();
}

void IndexTestNode::Connect(const CBlock& block)
{
    LOCK(::cs_main);
    BlockValidationState state;
    // A failed assertion returns from this function, so a rejected block raises no notification.
    ASSERT_TRUE(m_driver.Connect(block, state)) << state.ToString();
    // The callback gets a copy of the block, as it may run after the caller's block is gone.
    // Queuing under cs_main keeps the notifications in the order of connection.
    m_node.validation_signals->BlockConnected(ChainstateRole::NORMAL, std::make_shared<const CBlock>(block), m_driver.Tip());
}

void IndexTestNode::ConnectAll(const std::vector<CBlock>& blocks, size_t from)
{
    for (size_t i = from; i < blocks.size(); ++i) Connect(blocks[i]);
}

void IndexTestNode::Disconnect()
{
    BlockValidationState state;
    ASSERT_TRUE(m_driver.Disconnect(state)) << state.ToString();
}

void IndexTestNode::Flush()
{
    // The lock covers only the copying of the locator, not the notification.
    const CBlockLocator locator = WITH_LOCK(::cs_main, return m_driver.State().m_chain.TipLocator());
    m_node.validation_signals->ChainStateFlushed(ChainstateRole::NORMAL, locator);
}

void IndexTestNode::SyncQueue()
{
    m_node.validation_signals->SyncWithValidationInterfaceQueue();
}

void WaitForSync(const BaseIndex& index)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    // False while the index is still in its own sync loop, hence the polling; the steady clock
    // keeps the deadline free of changes to the system time.
    while (!index.BlockUntilSyncedToCurrentChain()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << index.GetName() << " never synced";
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
}

IndexLogCapture::IndexLogCapture()
{
    VLLog::Logger& logger = LoggerInstance();
    logger.m_file_path = m_dir / "debug.log";
    logger.m_to_file = true;
    logger.m_reopen_file = true;
    if (!logger.StartLogging()) throw std::runtime_error("cannot log to " + fs::PathToString(logger.m_file_path));
}

// The members are destroyed after this body, so writing to the file is off before m_dir goes.
IndexLogCapture::~IndexLogCapture() { LoggerInstance().m_to_file = false; }

std::string IndexLogCapture::Text() const { return test::ReadTextFile(m_dir / "debug.log"); }

namespace {

/** Where the index block of a LevelDB table starts: the offset of the second block handle
 *  (two LEB128 varints each) in the table's 48-byte footer. */
uint64_t IndexBlockOffset(const std::vector<char>& table)
{
    // The two handles stand at the start of the footer, before its padding and magic number.
    size_t pos = table.size() - 48;
    const auto varint = [&] {
        uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<uint8_t>(table.at(pos++));
            // Seven bits a byte, lowest first, the top bit meaning that more follow: 80 40 gives 0
            // + (0x40 << 7) = 8192.
            value |= uint64_t{byte & 0x7fu} << shift;
            if (!(byte & 0x80)) return value;
        }
    };
    varint(); // metaindex block: offset, size
    varint();
    // The third number is the index block's offset; its size after that is not needed.
    return varint();
}

} // namespace

void SetBlockData(IndexTestNode& node, int from, int to, bool have)
{
    LOCK(::cs_main);
    for (int height = from; height <= to; ++height) {
        // Both ends are included and must lie on the active chain, as the entry is used unchecked.
        // Only the flag in memory changes; the block files stay as they are.
        CBlockIndex* entry = node.Driver().State().m_chain[height];
        if (have) {
            entry->nStatus |= BLOCK_HAVE_DATA;
        } else {
            entry->nStatus &= ~BLOCK_HAVE_DATA;
        }
    }
}

void StartAndSync(BaseIndex& index)
{
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    WaitForSync(index);
}

void DamageIndexDatabase(const fs::path& dir)
{
    constexpr uint64_t DAMAGE_FROM{8192};
    constexpr uint64_t DAMAGE_TO{12288};
    // Opening the database again moves what its log holds into a table file, whose blocks every
    // read checks.
    { CDBWrapper db{DBParams{.path = dir, .cache_size = 1 << 20}}; }
    // The database was closed at the end of the scope above, so no open handle is using the tables
    // rewritten here.
    std::vector<fs::path> tables;
    for (const auto& entry : fs::directory_iterator{dir}) {
        if (entry.path().extension() == ".ldb") tables.push_back(entry.path());
    }
    ASSERT_FALSE(tables.empty()) << fs::PathToString(dir);
    for (const fs::path& table : tables) {
        std::fstream file{table, std::ios::in | std::ios::out | std::ios::binary};
        // These iterators read the stream buffer directly, so reaching the end sets no error state
        // that would stop the write below.
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const uint64_t index_block = IndexBlockOffset(bytes);
        ASSERT_GT(index_block, DAMAGE_FROM) << "too few records to damage some but not the first";
        // The XOR changes every byte it touches. The index block is spared so that the table can
        // still be opened and its blocks found: with that block at 10000, bytes 8192 to 9999 are
        // flipped.
        for (uint64_t i = DAMAGE_FROM; i < std::min(index_block, DAMAGE_TO); ++i) bytes[i] ^= 0x5a;
        file.seekp(0);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

void FlipFilterRecordByte(const BlockFilterIndex& index, const fs::path& file, const CBlockIndex& tip, int height,
                          bool in_filter)
{
    std::vector<BlockFilter> filters;
    // Starting at height 0 makes the position in `filters` equal to the height.
    ASSERT_TRUE(index.LookupFilterRange(0, &tip, filters));
    ASSERT_LT(static_cast<size_t>(height), filters.size());
    // A record is the block hash, the filter's CompactSize length and the filter.
    const auto record_size = [](const BlockFilter& filter) {
        // An encoded filter of 300 bytes takes 32 + 3 + 300 = 335 bytes.
        const size_t size = filter.EncodedFilter().size();
        return uint256::size() + GetSizeOfCompactSize(size) + size;
    };
    // Records lie in height order from the start of the file, so the sizes of those below `height`
    // add up to its offset.
    uint64_t at = 0;
    for (int h = 0; h < height; ++h) at += record_size(filters[h]);
    if (in_filter) {
        const size_t size = filters[height].EncodedFilter().size();
        ASSERT_GT(size, 0u);
        // Skips the hash and the length, so the record keeps its layout and only filter content
        // changes; for 300 bytes this adds 32 + 3 + 150 = 185.
        at += uint256::size() + GetSizeOfCompactSize(size) + size / 2;
    }
    std::fstream stream{file, std::ios::in | std::ios::out | std::ios::binary};
    ASSERT_TRUE(stream.is_open()) << fs::PathToString(file);
    stream.seekg(static_cast<std::streamoff>(at));
    char byte = 0;
    ASSERT_TRUE(stream.get(byte));
    // Reading moved the shared file position on by one, and a file stream needs a seek between a
    // read and a write.
    stream.seekp(static_cast<std::streamoff>(at));
    stream.put(static_cast<char>(byte ^ 0x01));
    // Flushing here brings a write error to light in the test and puts the byte in the file before
    // the index reads it.
    ASSERT_TRUE(stream.flush());
}

} // namespace test_chain
