// Compiled to nothing when the build is narrowed below the validation library (HALMIRET_ONLY).
#ifdef HALMIRET_HAVE_VALIDATION_LIBRARY

#include <test/util/disk_node.h>

#include <kernel/coinstats.h>
#include <node/undo.h>
#include <util/serialize.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <string>

namespace test_chain {

// Opens the block index database but not yet the coins database, which Load creates; `m_wipe`
// carries the reindex choice over to it, so that both are wiped together. Existing directories are
// accepted, which lets a later node open the same datadir.
DiskNode::DiskNode(const CChainParams& params, const fs::path& datadir, DiskNodeOptions options)
    : m_params{params}, m_wipe{options.reindex}, m_coins_db_cache{options.coins_db_cache}
{
    fs::create_directories(datadir / "blocks");
    ChainstateManager::Options chainman_options{.chainparams = params,
                                                .datadir = datadir,
                                                .coins_write_options = options.coins_write,
                                                .coins_db_env = options.env,
                                                .notifications = m_notifications};
    node::BlockManager::Options blockman_options{
        .chainparams = params,
        // All ones: prune mode with manual pruning only.
        .prune_target = options.prune ? std::numeric_limits<uint64_t>::max() : 0,
        .fast_prune = options.prune || options.small_files,
        .recycle_pages = options.recycle_pages,
        .blocks_dir = datadir / "blocks",
        .notifications = m_notifications,
        .block_tree_db_params = {.path = datadir / "blocks" / "index",
                                 .cache_size = 1 << 20,
                                 .wipe = options.reindex,
                                 .env = options.env},
    };
    m_chainman = std::make_unique<ChainstateManager>(m_interrupt, std::move(chainman_options), std::move(blockman_options));
}

// Follows the order of a start-up: block index, coins database, replay, coins cache, then the tip.
// Replay needs the index to find its blocks, and works on the database before a cache is laid over
// it.
bool DiskNode::Load()
{
    {
        LOCK(::cs_main);
        m_chainstate = &m_chainman->InitializeChainstate(nullptr);
        if (!m_chainman->LoadBlockIndexState()) return false;
        m_chainstate->InitCoinsDB(m_coins_db_cache, /*in_memory=*/false, /*should_wipe=*/m_wipe);
        if (!m_chainstate->ReplayBlocks()) return false;
        m_chainstate->InitCoinsCache(16 << 20);
        // Success here does not promise a tip: while the block files are not yet indexed, Load
        // returns true without loading one or storing the genesis block.
        if (!m_chainman->m_blockman.m_files_indexed) return true;
        if (!m_chainstate->CoinsTip().GetBestBlock().IsNull()) return m_chainstate->LoadChainTip();
        // Never written: the genesis block is stored (unless it is already) and connected the
        // way a start-up does it.
        BlockValidationState state;
        if (!m_chainman->AcceptBlock(std::make_shared<const CBlock>(m_params.GenesisBlock()), state, nullptr,
                                     /*fRequested=*/true, nullptr, nullptr, /*min_pow_checked=*/true)) {
            return false;
        }
    }
    BlockValidationState state;
    // By now the scope above has released cs_main. The tip test turns an activation that reports
    // success but leaves the chain empty into a failure.
    return m_chainstate->ActivateBestChain(state) && WITH_LOCK(::cs_main, return m_chainstate->m_chain.Tip() != nullptr);
}

// Connects directly on the tip, without chain activation choosing the block, and reports a refusal
// through `state`. The caller must pass blocks in chain order, as each is checked against the
// coins left by the one before.
bool DiskNode::Connect(const CBlock& block, BlockValidationState& state)
{
    LOCK(::cs_main);
    node::BlockManager& blockman = m_chainman->m_blockman;
    CBlockIndex* entry = blockman.InsertHeader(block, m_chainman->m_best_header);
    if (!(entry->nStatus & BLOCK_HAVE_DATA)) {
        const FlatFilePos pos = blockman.WriteBlock(block, entry->nHeight);
        // File number and offset are what later reads use to find the block on disk.
        entry->nFile = pos.nFile;
        entry->nDataPos = pos.nPos;
        entry->nTx = static_cast<uint32_t>(block.vtx.size());
        // A running total from genesis: a parent count of 10 and a block of 3 transactions give
        // 13. Without a parent it starts from 0.
        entry->m_chain_tx_count = (entry->pprev ? entry->pprev->m_chain_tx_count : 0) + entry->nTx;
        entry->nStatus |= BLOCK_HAVE_DATA;
        entry->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
        // Marks the entry for the next write of the block index; otherwise a reopened node would
        // not know of the stored block.
        blockman.m_dirty_entries.insert(entry);
    }
    {
        CCoinsViewCache view{&m_chainstate->CoinsTip()};
        if (!m_chainstate->ConnectBlock(block, state, entry, view)) return false;
        if (!view.FlushToBase()) return false;
    }
    // Runs while the chain still ends at the parent; the tip moves only once this has succeeded.
    if (!m_chainstate->FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;
    m_chainstate->m_chain.SetTipIndex(entry);
    m_chainstate->UpdateTip(entry);
    return true;
}

// Takes the full acceptance path, unlike Connect, so chain activation decides whether the block
// becomes the tip. The caller gets no reason for a rejection, just false.
bool DiskNode::Process(const CBlock& block)
{
    return m_chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true,
                                       /*min_pow_checked=*/true, /*new_block=*/nullptr);
}

bool DiskNode::PruneTo(int height)
{
    BlockValidationState state;
    // Mode NONE requests no flush for its own sake; the height passed along is what makes this a
    // manual prune.
    return m_chainstate->FlushStateToDisk(state, FlushStateMode::NONE, height);
}

uint256 UtxoHash(Chainstate& chainstate)
{
    LOCK(::cs_main);
    chainstate.ForceFlushStateToDisk();
    const auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &chainstate.CoinsDB(),
                                                chainstate.m_chain.Tip());
    // A failed computation comes back as the null hash, without a test failure being raised here.
    return stats ? stats->hash_serialized : uint256{};
}

void ExpectReadableIndex(DiskNode& node)
{
    node::BlockManager& blockman = node.Chainman().m_blockman;
    // The lock is held for copying the pointers and again for reading each status, but not across
    // the whole loop with its file reads.
    const std::vector<CBlockIndex*> entries = WITH_LOCK(::cs_main, return blockman.AllBlockIndexEntries());
    for (const CBlockIndex* entry : entries) {
        SCOPED_TRACE(entry->nHeight);
        const uint32_t status = WITH_LOCK(::cs_main, return entry->nStatus);
        EXPECT_EQ(status & BLOCK_FAILED_MASK, 0u);
        // Entries known by header alone, or whose block data was pruned, lack this flag and are
        // passed over.
        if (status & BLOCK_HAVE_DATA) {
            CBlock block;
            EXPECT_TRUE(blockman.ReadBlock(block, *entry));
        }
        // The genesis block has no parent and no undo data to read.
        if ((status & BLOCK_HAVE_UNDO) && entry->pprev) {
            CBlockUndo undo;
            EXPECT_TRUE(blockman.ReadBlockUndo(undo, *entry));
        }
    }
}

VerifyDBResult Verify(Chainstate& chainstate, int level, int depth)
{
    LOCK(::cs_main);
    CVerifyDB verifier{chainstate.m_chainman.GetNotifications()};
    // Checks against the tip cache, so coins not yet flushed to the database are taken into
    // account.
    return verifier.VerifyDB(chainstate, chainstate.m_chainman.GetConsensus(), chainstate.CoinsTip(), level, depth);
}

void WriteBlocks(const fs::path& path, const std::vector<CBlock>& blocks)
{
    DataStream stream;
    ParamsStream ps{stream, TX_WITH_WITNESS};
    ps << blocks;
    // The temporary stream closes at the end of this statement, so the file can be read back as
    // soon as the function returns.
    std::ofstream{path, std::ios::binary}.write(reinterpret_cast<const char*>(stream.data()), stream.size());
}

std::vector<CBlock> ReadBlocks(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    const std::string bytes{std::istreambuf_iterator<char>{file}, {}};
    DataStream stream{std::as_bytes(std::span{bytes})};
    std::vector<CBlock> blocks;
    // Must match the parameters used in WriteBlocks, or the witness data would be misread. An
    // empty or truncated file makes the read below throw rather than yield fewer blocks.
    ParamsStream ps{stream, TX_WITH_WITNESS};
    ps >> blocks;
    return blocks;
}

} // namespace test_chain

#endif
