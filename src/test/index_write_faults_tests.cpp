// The optional indexes on a disk that fills: catching up or following the chain, each index whose
// write fails stops the node once, with a message that names the block, the index and the
// system's reason, and the index stays where it was.

#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>

#include <node/warnings.h>
#include <test/util/chain_driver.h>
#include <test/util/index_node.h>
#include <test/util/small_filesystem.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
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

/** Waits (20 s at most) for the node's first fatal error, and a moment longer for another. */
bool WaitForFatal(const IndexTestNode& node)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (node.FatalErrors() == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    return true;
}

std::string FatalMessage(IndexTestNode& node)
{
    const std::vector<bilingual_str> messages = node.Context().warnings->Messages();
    return messages.empty() ? std::string{} : messages.front().original;
}

} // namespace

TEST(IndexWriteFaults, AFullDiskStopsTheNodeOnceNamingTheBlockTheIndexAndTheCause)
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
                // come until one fails.
                for (size_t i = before; i < chain.blocks.size() && node.FatalErrors() == 0; ++i) {
                    node.Connect(chain.blocks[i]);
                    node.SyncQueue();
                }
            }
            ASSERT_TRUE(WaitForFatal(node));
            EXPECT_EQ(node.FatalErrors(), 1);

            const std::string message = FatalMessage(node);
            const std::string start = "Failed to write block ";
            const std::string middle = " to " + std::string{kind.name} + ": ";
            ASSERT_TRUE(message.starts_with(start)) << message;
            ASSERT_EQ(message.find(middle), start.size() + 64) << message;
            const CBlockIndex* failed =
                WITH_LOCK(cs_main, return node.Driver().Chainman().m_blockman.LookupBlockIndex(
                                       uint256::FromHex(message.substr(start.size(), 64)).value_or(uint256{})));
            ASSERT_NE(failed, nullptr) << message;
            // The index did not move past the block it could not write.
            EXPECT_LE(index->GetSummary().best_block_height, failed->nHeight);
            if (!catching_up) {
                EXPECT_GT(failed->nHeight, 6);
            }
            const std::string cause = message.substr(start.size() + 64 + middle.size());
            if (catching_up && kind.name == std::string{"basic block filter index"}) {
                // The filter files keep a reserve: the first one cannot even be started.
                EXPECT_EQ(failed->nHeight, 0);
                EXPECT_EQ(cause, "Disk space is too low for " +
                                     fs::PathToString(dir / "blockfilter" / "basic" / "fltr00000.dat"));
            } else {
                // LevelDB's own text: the file and the system's reason.
                EXPECT_NE(cause.find(fs::PathToString(dir)), std::string::npos) << cause;
                EXPECT_TRUE(cause.ends_with("No space left on device")) << cause;
            }
            index->Interrupt();
            index->Stop();
        }
    }
}
