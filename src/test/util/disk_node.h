#ifndef HALMIRET_TEST_UTIL_DISK_NODE_H
#define HALMIRET_TEST_UTIL_DISK_NODE_H

// A node whose databases and block files all live in one data directory, so that a test can stop
// it (or a child process running it can be killed) and start it again on the same directory.
// Load() runs the start-up steps that bring the chain state back: the block index, the replay
// of an interrupted coins write, the coin cache and the tip. Also block lists written to a file,
// for handing a chain to a child process. Single-threaded test code.

#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <test/util/activation_node.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace test_chain {

struct DiskNodeOptions {
    CoinsDBOptions coins_write{};
    //! Prune mode with manual pruning only, in the small block files of -fastprune.
    bool prune{false};
    //! The small block files of -fastprune without pruning.
    bool small_files{false};
    //! Wipe the block index and the coins: the block files wait to be reindexed.
    bool reindex{false};
    //! The coins database's cache; a quarter of it is LevelDB's write buffer (64 KiB at least).
    size_t coins_db_cache{4 << 20};
    //! The LevelDB environment of the block index and the coins (not owned); null: the default.
    leveldb::Env* env{nullptr};
    //! Whether the block manager gives back the pages of written records.
    node::RecyclePages recycle_pages{node::RecyclePages::BY_COST};
};

class DiskNode
{
public:
    DiskNode(const CChainParams& params, const fs::path& datadir, DiskNodeOptions options = {});
    DiskNode(const DiskNode&) = delete;
    DiskNode& operator=(const DiskNode&) = delete;

    /** The start-up steps; a fresh directory gets the genesis block connected, a reindex leaves
     *  everything to the import. */
    bool Load();

    ChainstateManager& Chainman() { return *m_chainman; }
    Chainstate& State() { return *m_chainstate; }
    CBlockIndex* Tip() { return WITH_LOCK(::cs_main, return m_chainstate->m_chain.Tip()); }
    RecordingNotifications& Notifications() { return m_notifications; }

    /** Stores the block unless it is stored already, then connects it on the tip directly (no
     *  best-chain activation). */
    bool Connect(const CBlock& block, BlockValidationState& state);
    /** ProcessNewBlock as a requested block: acceptance, then best-chain activation. */
    bool Process(const CBlock& block);
    /** A manual prune up to `height` with the flush it forces. */
    bool PruneTo(int height);
    /** What a shutdown request does to the chain state manager: its interrupt fires. */
    void RequestStop() { (void)m_interrupt(); }

private:
    const CChainParams& m_params;
    const bool m_wipe;
    const size_t m_coins_db_cache;
    util::SignalInterrupt m_interrupt;
    RecordingNotifications m_notifications;
    std::unique_ptr<ChainstateManager> m_chainman;
    Chainstate* m_chainstate{nullptr};
};

/** The serialised hash of the chain state's coin set, after a full flush. */
uint256 UtxoHash(Chainstate& chainstate);

/** Checks what the index of a node just started claims: every block and undo record it names
 *  can be read, and no block is marked invalid (gtest expectations). */
void ExpectReadableIndex(DiskNode& node);

/** CVerifyDB over the chain state's coin cache. */
VerifyDBResult Verify(Chainstate& chainstate, int level, int depth);

void WriteBlocks(const fs::path& path, const std::vector<CBlock>& blocks);
std::vector<CBlock> ReadBlocks(const fs::path& path);

} // namespace test_chain

#endif
