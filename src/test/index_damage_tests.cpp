// A stopped index whose database was damaged rebuilds itself from the genesis block: a flipped
// byte in its log fails LevelDB's open, damage in its tables is met by the lookups; the rebuild
// is logged and named in the summary while it lasts. A log a power cut tore (a page that never
// reached the disk after LevelDB had switched to that log) is recovered up to the tear, and the
// index goes on from there. In every case the start succeeds, the index then answers for every
// block from the first to the tip, and nothing advises -reindex.

#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <validation.h>

#include <test/util/chain_driver.h>
#include <test/util/index_node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using test_chain::IndexTestNode;
using test_chain::RecordedChain;

namespace {

/** The non-empty logs of the closed database in `dir`. */
std::vector<fs::path> Logs(const fs::path& dir)
{
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator{dir}) {
        if (entry.path().extension() == ".log" && fs::file_size(entry.path()) > 0) logs.push_back(entry.path());
    }
    return logs;
}

/** Applies `change` to the bytes of every non-empty log in `dir`. */
void ChangeLogs(const fs::path& dir, const std::function<void(std::vector<char>&)>& change)
{
    const std::vector<fs::path> logs = Logs(dir);
    ASSERT_FALSE(logs.empty()) << fs::PathToString(dir);
    for (const fs::path& log : logs) {
        std::vector<char> bytes;
        {
            std::ifstream in{log, std::ios::binary};
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        change(bytes);
        std::ofstream out{log, std::ios::binary | std::ios::trunc};
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

void FlipLogByte(const fs::path& dir)
{
    ChangeLogs(dir, [](std::vector<char>& bytes) { bytes[bytes.size() / 2] ^= 0x5a; });
}

/** A log LevelDB switched to and never synced, cut by a power with part of the page cache
 *  written back: its second page never reached the disk (it reads as zeros), the pages around it
 *  did, so that a record is torn in the middle of the log. */
void LoseLogPage(const fs::path& dir)
{
    ChangeLogs(dir, [](std::vector<char>& bytes) {
        ASSERT_GT(bytes.size(), 3 * 4096u) << "too small a log to lose a page in its middle";
        std::fill(bytes.begin() + 4096, bytes.begin() + 2 * 4096, '\0');
    });
}

struct DamageCase {
    const char* what;
    void (*damage)(const fs::path& db);
    //! Whether the index must be rebuilt from the genesis block; else LevelDB may recover what
    //! the log holds up to the tear by itself, and the index goes on from there.
    bool must_rebuild;
};

const DamageCase DAMAGE_CASES[] = {
    {"a byte flipped in the middle of the log", FlipLogByte, true},
    {"a power cut after the log switch", LoseLogPage, false},
    {"tables a failing disk damaged", test_chain::DamageIndexDatabase, true},
};

/** The blocks of the active chain from height 1 to the tip. */
std::vector<const CBlockIndex*> ChainBlocks(IndexTestNode& node)
{
    std::vector<const CBlockIndex*> blocks;
    LOCK(::cs_main);
    const CChain& chain = node.Driver().State().m_chain;
    for (int h = 1; h <= chain.Height(); ++h) blocks.push_back(chain[h]);
    return blocks;
}

/** Builds, stops, damages and starts again one kind of index for every damage case. `make`
 *  opens the index (wiped with its argument), `answers` tells whether it answers for a block. */
template <typename Index>
void RebuildsAfterEveryDamage(IndexTestNode& node, const fs::path& db,
                              const std::function<std::unique_ptr<Index>(bool wipe)>& make,
                              const std::function<bool(const Index&, const CBlockIndex&)>& answers)
{
    const std::vector<const CBlockIndex*> blocks = ChainBlocks(node);
    for (const DamageCase& c : DAMAGE_CASES) {
        SCOPED_TRACE(c.what);
        {
            const std::unique_ptr<Index> index = make(/*wipe=*/true);
            ASSERT_NO_FATAL_FAILURE(test_chain::StartAndSync(*index));
            for (const CBlockIndex* block : blocks) ASSERT_TRUE(answers(*index, *block)) << block->nHeight;
            index->Interrupt();
            index->Stop();
        }
        ASSERT_NO_FATAL_FAILURE(c.damage(db));

        // Before the index thread starts, which logs while it runs.
        test_chain::IndexLogCapture log;
        const std::unique_ptr<Index> index = make(/*wipe=*/false);
        ASSERT_TRUE(index->Init());
        ASSERT_TRUE(index->StartBackgroundSync());
        // Lookups meet damage that the start did not; the index answers none of them wrongly.
        for (const CBlockIndex* block : blocks) (void)answers(*index, *block);
        const std::string damaged = index->GetName() + ": its database is damaged (";
        const std::string rebuilt_line = index->GetName() + ": rebuilt from the genesis block\n";
        const auto ready = [&] {
            const IndexSummary summary = index->GetSummary();
            return summary.synced && summary.warning.empty() &&
                   (log.Text().find(damaged) == std::string::npos ||
                    log.Text().find(rebuilt_line) != std::string::npos) &&
                   std::all_of(blocks.begin(), blocks.end(), [&](const CBlockIndex* b) { return answers(*index, *b); });
        };
        for (int i = 0; i < 3000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
        ASSERT_TRUE(ready()) << log.Text();

        const std::string text = log.Text();
        const size_t at = text.find(damaged);
        if (c.must_rebuild) {
            EXPECT_NE(at, std::string::npos) << text;
        }
        if (at != std::string::npos) {
            EXPECT_EQ(text.find(damaged, at + 1), std::string::npos) << "logged more than once:\n" << text;
        }
        EXPECT_EQ(text.find("-reindex"), std::string::npos) << text;
        EXPECT_EQ(node.FatalErrors(), 0);
        index->Interrupt();
        index->Stop();
    }
}

struct IndexDamageTest : ::testing::Test {
    RecordedChain chain{200};
    IndexTestNode node{chain.chain.Params()};
    fs::path indexes{node.DataDir() / "regtest" / "indexes"};

    void SetUp() override { node.ConnectAll(chain.blocks); }
};

TEST_F(IndexDamageTest, TransactionIndexRebuilds)
{
    RebuildsAfterEveryDamage<TxIndex>(
        node, indexes / "txindex",
        [&](bool wipe) { return std::make_unique<TxIndex>(node.MakeChain(), 1 << 20, false, wipe); },
        [&](const TxIndex& index, const CBlockIndex& block) {
            for (const CTransactionRef& tx : chain.blocks.at(block.nHeight - 1).vtx) {
                uint256 block_hash;
                CTransactionRef found;
                if (!index.FindTx(tx->GetHash().ToUint256(), block_hash, found)) return false;
                if (block_hash != block.GetBlockHash() || *found != *tx) return false;
            }
            return true;
        });
}

TEST_F(IndexDamageTest, BlockFilterIndexRebuilds)
{
    RebuildsAfterEveryDamage<BlockFilterIndex>(
        node, indexes / "blockfilter" / "basic" / "db",
        [&](bool wipe) {
            return std::make_unique<BlockFilterIndex>(node.MakeChain(), BlockFilterType::BASIC, 1 << 20, false, wipe);
        },
        [](const BlockFilterIndex& index, const CBlockIndex& block) {
            BlockFilter filter;
            uint256 header;
            return index.LookupFilter(&block, filter) && filter.GetBlockHash() == block.GetBlockHash() &&
                   index.LookupFilterHeader(&block, header);
        });
}

TEST_F(IndexDamageTest, CoinStatsIndexRebuilds)
{
    RebuildsAfterEveryDamage<CoinStatsIndex>(
        node, indexes / "coinstats" / "db",
        [&](bool wipe) { return std::make_unique<CoinStatsIndex>(node.MakeChain(), 1 << 20, false, wipe); },
        [](const CoinStatsIndex& index, const CBlockIndex& block) {
            const std::optional<kernel::CCoinsStats> stats = index.LookUpStats(block);
            return stats && stats->nHeight == block.nHeight && stats->hashBlock == block.GetBlockHash();
        });
}

} // namespace
