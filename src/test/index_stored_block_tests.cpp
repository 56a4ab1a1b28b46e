// An index built from the block files takes a block only as its header commits to it: a stored
// block whose transactions were changed on disk, or whose record does not read, is dropped and
// fetched again, and the index waits for it below it, naming it in its summary and the node's
// warnings, never with a fatal error. Once the good copy is stored, the index goes on and its
// answers at every height equal those of an index built without the damage.

#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>

#include <consensus/validation.h>
#include <node/warnings.h>
#include <util/hex.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <test/util/chain_driver.h>
#include <test/util/index_node.h>
#include <test/util/stored_block.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using test_chain::IndexTestNode;
using test_chain::RecordedChain;
using test_chain::WaitForSync;

// A namespace of its own: its helpers' names are those of its neighbours' in a batched build.
namespace {
namespace stored_block {

constexpr int HEIGHT{20};
//! The damaged block's height.
constexpr int DAMAGED{12};

struct IndexKind {
    const char* name;
    std::function<std::unique_ptr<BaseIndex>(IndexTestNode&)> make;
    //! What the index answers for the block of `entry` (whose contents are `block`), in one string.
    std::function<std::string(const BaseIndex&, const CBlockIndex&, const CBlock&)> answer;
};

const IndexKind TX_INDEX{
    "txindex", [](IndexTestNode& node) { return std::make_unique<TxIndex>(node.MakeChain(), 1 << 20, true); },
    [](const BaseIndex& index, const CBlockIndex&, const CBlock& block) {
        std::string out;
        for (const CTransactionRef& tx : block.vtx) {
            uint256 found_block;
            CTransactionRef found;
            if (!static_cast<const TxIndex&>(index).FindTx(tx->GetHash().ToUint256(), found_block, found)) {
                out += "none;";
                continue;
            }
            out += found_block.ToString() + ":" + found->GetWitnessId().ToUint256().ToString() + ";";
        }
        return out;
    }};

const IndexKind COIN_STATS_INDEX{
    "coinstatsindex",
    [](IndexTestNode& node) { return std::make_unique<CoinStatsIndex>(node.MakeChain(), 1 << 20, true); },
    [](const BaseIndex& index, const CBlockIndex& entry, const CBlock&) {
        const auto stats = static_cast<const CoinStatsIndex&>(index).LookUpStats(entry);
        if (!stats) return std::string{"none"};
        return tinyformat::format("%s %d %d", stats->hash_serialized.ToString(), stats->transaction_output_count,
                                  stats->total_amount.value_or(-1));
    }};

const IndexKind FILTER_INDEX{"blockfilterindex",
                             [](IndexTestNode& node) {
                                 return std::make_unique<BlockFilterIndex>(node.MakeChain(), BlockFilterType::BASIC,
                                                                           1 << 20, true);
                             },
                             [](const BaseIndex& index, const CBlockIndex& entry, const CBlock&) {
                                 BlockFilter filter;
                                 if (!static_cast<const BlockFilterIndex&>(index).LookupFilter(&entry, filter))
                                     return std::string{"none"};
                                 return HexStr(filter.EncodedFilter());
                             }};

/** The answers of `index` at every height of the active chain of `node`, built from `blocks`. */
std::vector<std::string> Answers(const IndexKind& kind, const BaseIndex& index, IndexTestNode& node,
                                 const std::vector<CBlock>& blocks)
{
    std::vector<std::string> out;
    for (int height = 1; height <= HEIGHT; ++height) {
        const CBlockIndex* entry = WITH_LOCK(::cs_main, return node.Driver().State().m_chain[height]);
        out.push_back(kind.answer(index, *entry, blocks[height - 1]));
    }
    return out;
}

std::string NodeWarnings(IndexTestNode& node)
{
    std::string out;
    for (const bilingual_str& message : node.Context().warnings->Messages()) out += message.original + "\n";
    return out;
}

TEST(IndexStoredBlock, AnIndexBuiltOverADamagedBlockWaitsForItsGoodCopy)
{
    const RecordedChain chain{HEIGHT};
    const CBlock& damaged_block = chain.blocks[DAMAGED - 1];
    enum class Damage {
        //! One bit of the last transaction's lock time: the record reads, its header hashes
        //! right, only the merkle root fails.
        FLIPPED,
        //! The record's position past anything written: it does not read.
        UNREADABLE,
    };
    struct Case {
        const IndexKind& kind;
        Damage damage;
    };
    const Case cases[] = {
        {TX_INDEX, Damage::FLIPPED},
        {COIN_STATS_INDEX, Damage::FLIPPED},
        {FILTER_INDEX, Damage::FLIPPED},
        {COIN_STATS_INDEX, Damage::UNREADABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.kind.name} + (c.damage == Damage::FLIPPED ? ", one bit flipped" : ", unreadable"));
        std::vector<std::string> want;
        {
            IndexTestNode clean{chain.chain.Params()};
            clean.ConnectAll(chain.blocks);
            const std::unique_ptr<BaseIndex> index = c.kind.make(clean);
            ASSERT_TRUE(index->Init());
            ASSERT_TRUE(index->StartBackgroundSync());
            WaitForSync(*index);
            want = Answers(c.kind, *index, clean, chain.blocks);
            index->Interrupt();
            index->Stop();
        }

        IndexTestNode node{chain.chain.Params()};
        node.ConnectAll(chain.blocks);
        node.SyncQueue();
        node::BlockManager& blockman = node.Driver().Chainman().m_blockman;
        CBlockIndex* entry = WITH_LOCK(::cs_main, return blockman.LookupBlockIndex(damaged_block.GetHash()));
        ASSERT_NE(entry, nullptr);
        if (c.damage == Damage::FLIPPED) {
            test::FlipStoredBlockBit(blockman, *entry, damaged_block);
        } else {
            WITH_LOCK(::cs_main, entry->nDataPos += 1 << 20);
        }

        const std::unique_ptr<BaseIndex> index = c.kind.make(node);
        ASSERT_TRUE(index->Init());
        ASSERT_TRUE(index->StartBackgroundSync());
        // The index stops below the block and says which one it waits for.
        const std::string hash = damaged_block.GetHash().ToString();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
        IndexSummary summary = index->GetSummary();
        while (summary.warning.empty() && !summary.synced && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
            summary = index->GetSummary();
        }
        EXPECT_FALSE(summary.synced);
        EXPECT_EQ(summary.best_block_height, DAMAGED - 1);
        EXPECT_NE(summary.warning.find(hash), std::string::npos) << summary.warning;
        EXPECT_NE(NodeWarnings(node).find(hash), std::string::npos) << NodeWarnings(node);
        EXPECT_EQ(node.FatalErrors(), 0);
        {
            LOCK(::cs_main);
            EXPECT_FALSE(entry->nStatus & BLOCK_HAVE_DATA);
            EXPECT_TRUE(blockman.m_dropped_data.contains(entry));
        }

        // The good copy, as a peer sends it: the index takes it and catches up. The driver moved
        // the tip without activation, which would have left no candidate below it.
        WITH_LOCK(::cs_main, node.Driver().State().PruneBlockIndexCandidates());
        ASSERT_TRUE(node.Driver().Chainman().ProcessNewBlock(std::make_shared<const CBlock>(damaged_block),
                                                             /*force_processing=*/true, /*min_pow_checked=*/true,
                                                             nullptr));
        WaitForSync(*index);
        EXPECT_EQ(Answers(c.kind, *index, node, chain.blocks), want);
        EXPECT_EQ(index->GetSummary().warning, "");
        EXPECT_EQ(NodeWarnings(node).find(hash), std::string::npos) << NodeWarnings(node);
        EXPECT_EQ(node.FatalErrors(), 0);
        index->Interrupt();
        index->Stop();
    }
}

} // namespace stored_block
} // namespace
