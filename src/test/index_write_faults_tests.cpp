// The optional indexes' writes: on a disk that fills, catching up or following the chain, each
// index whose write fails goes out of use once, with a warning that names the index and the
// system's reason, stays where it was and leaves the node running; a flush of the chain state
// that finds an index where its last commit left it writes nothing to it.

#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>

#include <test/util/chain_driver.h>
#include <test/util/index_node.h>
#include <test/util/small_filesystem.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using test_chain::IndexTestNode;
using test_chain::RecordedChain;

namespace {

struct IndexKind {
    const char* name;
    std::function<std::unique_ptr<BaseIndex>(IndexTestNode&)> make;
};

const std::vector<IndexKind>& Kinds()
{
    static const std::vector<IndexKind> kinds{
        {"txindex", [](IndexTestNode& node) { return std::make_unique<TxIndex>(node.MakeChain(), 1 << 20); }},
        {"basic block filter index",
         [](IndexTestNode& node) {
             return std::make_unique<BlockFilterIndex>(node.MakeChain(), BlockFilterType::BASIC, 1 << 20);
         }},
        {"coinstatsindex",
         [](IndexTestNode& node) { return std::make_unique<CoinStatsIndex>(node.MakeChain(), 1 << 20); }},
    };
    return kinds;
}

/** Waits (20 s at most) until `index` is out of use; its warning then. */
std::string WaitForOff(const BaseIndex& index)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (index.OffUntilRestart().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return index.OffUntilRestart();
}

/** The bytes of the LevelDB write-ahead logs under `dir`: every write, synced or not, adds to
 *  them until a log is turned into a table, which the few small writes here never cause. */
uintmax_t LogBytes(const fs::path& dir)
{
    uintmax_t bytes{0};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator{dir}) {
        if (entry.is_regular_file() && entry.path().extension() == ".log") bytes += entry.file_size();
    }
    return bytes;
}

} // namespace

TEST(IndexWriteFaults, AFullDiskTakesTheIndexOutOfUseOnceNamingTheCause)
{
    const RecordedChain chain{130};
    for (const IndexKind& kind : Kinds()) {
        for (const bool catching_up : {true, false}) {
            SCOPED_TRACE(std::string{kind.name} + (catching_up ? ", catching up" : ", following notifications"));
            IndexTestNode node{chain.chain.Params()};
            const fs::path dir = node.DataDir() / "regtest" / "indexes";
            // Room for the databases and the filter files' 50 MiB reserve, until it is filled.
            test::SmallFileSystem disk{dir, 60 * 1024};
            if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
            const size_t before = catching_up ? chain.blocks.size() : 6;
            node.ConnectAll(std::vector<CBlock>(chain.blocks.begin(), chain.blocks.begin() + before));
            const std::unique_ptr<BaseIndex> index = kind.make(node);
            ASSERT_TRUE(index->Init());
            if (catching_up) {
                disk.Fill();
                ASSERT_TRUE(index->StartBackgroundSync());
            } else {
                test_chain::StartAndSync(*index);
                disk.Fill();
                // What still fits the last page of the database's log is written: the blocks
                // come until one fails, and the rest after it.
                for (size_t i = before; i < chain.blocks.size(); ++i) {
                    node.Connect(chain.blocks[i]);
                    node.SyncQueue();
                    if (i % 8 == 0) node.Flush();
                }
            }
            const std::string warning = WaitForOff(*index);
            const std::string start = "Index \"" + std::string{kind.name} + "\" cannot be written: ";
            const std::string end = "; mend it and restart";
            ASSERT_TRUE(warning.starts_with(start)) << warning;
            ASSERT_TRUE(warning.ends_with(end)) << warning;
            EXPECT_EQ(node.FatalErrors(), 0);
            EXPECT_FALSE(index->GetSummary().synced);
            EXPECT_LT(index->GetSummary().best_block_height, static_cast<int>(chain.blocks.size()) - 1);

            const std::string cause = warning.substr(start.size(), warning.size() - start.size() - end.size());
            if (catching_up && kind.name == std::string{"basic block filter index"}) {
                // The filter files keep a reserve: the first one cannot even be started.
                EXPECT_EQ(cause, "Disk space is too low for " +
                                     fs::PathToString(dir / "blockfilter" / "basic" / "fltr00000.dat"));
            } else {
                // The file and the system's reason.
                EXPECT_NE(cause.find(fs::PathToString(dir)), std::string::npos) << cause;
                EXPECT_NE(cause.find("No space left on device"), std::string::npos) << cause;
            }
            index->Interrupt();
            index->Stop();
        }
    }
}

TEST(IndexWriteFaults, AFlushThatFindsTheIndexWhereItsLastCommitLeftItWritesNothing)
{
    // Every forced flush of the chain state (gettxoutsetinfo makes one) reaches each index; a
    // synced write for each would queue behind the next block's connection.
    const RecordedChain chain{12};
    for (const IndexKind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        IndexTestNode node{chain.chain.Params()};
        const fs::path dir = node.DataDir() / "regtest" / "indexes";
        node.ConnectAll(std::vector<CBlock>(chain.blocks.begin(), chain.blocks.end() - 1));
        const std::unique_ptr<BaseIndex> index = kind.make(node);
        ASSERT_TRUE(index->Init());
        test_chain::StartAndSync(*index);
        node.Flush();
        node.SyncQueue();

        const uintmax_t committed = LogBytes(dir);
        for (int i = 0; i < 40; ++i) node.Flush();
        node.SyncQueue();
        EXPECT_EQ(LogBytes(dir), committed);

        // A block moves the index, and the next flush records it.
        node.Connect(chain.blocks.back());
        node.SyncQueue();
        const uintmax_t appended = LogBytes(dir);
        node.Flush();
        node.SyncQueue();
        EXPECT_GT(LogBytes(dir), appended);
        index->Interrupt();
        index->Stop();
    }
}
