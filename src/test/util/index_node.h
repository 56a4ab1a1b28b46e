#ifndef HALMIRET_TEST_UTIL_INDEX_NODE_H
#define HALMIRET_TEST_UTIL_INDEX_NODE_H

// A node for index tests: a ChainDriver that stores and connects blocks, a data directory of its
// own, a notification hub on a scheduler thread, and a node context that chain interfaces made by
// MakeChain point at. Connect raises BlockConnected the way chain activation does, after the
// block is connected under cs_main; Flush raises ChainStateFlushed with the tip's locator. A
// fatal index error is recorded instead of shutting anything down.

#include <index/base.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <test/util/chain_driver.h>
#include <test/util/tempdir.h>

#include <common/args.h>
#include <util/scheduler.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_chain {

class IndexTestNode
{
public:
    /** With `datadir`, the indexes live there instead of in a directory of the node's own. */
    explicit IndexTestNode(const CChainParams& params, std::optional<fs::path> datadir = std::nullopt);
    ~IndexTestNode();

    ChainDriver& Driver() { return m_driver; }
    node::NodeContext& Context() { return m_node; }
    const fs::path& DataDir() const { return m_datadir; }
    std::unique_ptr<interfaces::Chain> MakeChain() { return interfaces::MakeChainInterface(m_node); }

    /** Connects `block` on the tip and queues its BlockConnected. */
    void Connect(const CBlock& block);
    void ConnectAll(const std::vector<CBlock>& blocks, size_t from = 0);
    /** Disconnects the tip (no notification: indexes rewind when the next block arrives). */
    void Disconnect();
    /** Queues ChainStateFlushed with the tip's locator. */
    void Flush();
    /** Waits until every queued notification has run. */
    void SyncQueue();
    /** Fatal errors raised so far. */
    int FatalErrors() const { return m_fatal_errors.load(); }

private:
    test::TempDir m_dir;
    fs::path m_datadir;
    ArgsManager m_args;
    ChainDriver m_driver;
    CScheduler m_scheduler;
    std::atomic<int> m_fatal_errors{0};
    node::NodeContext m_node;
};

/** Waits until `index` has handed over from its sync loop to the notifications (a test failure
 *  after 30 s). */
void WaitForSync(const BaseIndex& index);

/** Damages the closed LevelDB database in `dir` as a failing disk would: each table's bytes from
 *  8 KiB to 12 KiB (or to its index block, if that comes first) are flipped, so that the first
 *  records (the locator, which sorts first) and, in a table larger than that, the last (the best
 *  block's entry of a height-keyed index) stay readable and reads of those between throw. A test
 *  failure when a table holds too few records for that. */
void DamageIndexDatabase(const fs::path& dir);

/** Flips one byte of the record of the block at `height` in the first filter file `file` of
 *  `index`, which must be synced to `tip` with every record in that file: the first byte of the
 *  record's stored block hash, or with `in_filter` the middle byte of its encoded filter. */
void FlipFilterRecordByte(const BlockFilterIndex& index, const fs::path& file, const CBlockIndex& tip, int height,
                          bool in_filter);

/** Marks the active chain's blocks from height `from` to `to` as having their data (`have`) or as
 *  pruned. */
void SetBlockData(IndexTestNode& node, int from, int to, bool have);

/** Initialises `index` and starts its sync, returning once it follows notifications (test
 *  failures otherwise). */
void StartAndSync(BaseIndex& index);

/** Points the process-wide logger at a file of its own while it lives. */
class IndexLogCapture
{
public:
    IndexLogCapture();
    ~IndexLogCapture();
    std::string Text() const;

private:
    test::TempDir m_dir;
};

} // namespace test_chain

#endif
