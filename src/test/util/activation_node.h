#ifndef HALMIRET_TEST_UTIL_ACTIVATION_NODE_H
#define HALMIRET_TEST_UTIL_ACTIVATION_NODE_H

// A node for tests of block acceptance and chain activation: a chain-state manager over block
// files in a temporary directory and an in-memory coins database, the block-index check on every
// call, notifications that record what validation reports (and can stop at a height), and
// optionally a notification hub whose queue runs on a scheduler thread, and a memory pool.
// Blocks come from the synthetic chain builder; the node validates them for real.

#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/validation_signals.h>
#include <primitives/block.h>
#include <test/util/chain_builder.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/scheduler.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_chain {

/** Records tips, header tips and warnings; stops activation at a height when asked. */
class RecordingNotifications : public kernel::Notifications
{
public:
    struct HeaderTip {
        SynchronizationState state;
        int64_t height;
        bool presync;
    };

    kernel::InterruptResult blockTip(SynchronizationState state, const CBlockIndex& index) override;
    void headerTipChanged(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override;
    void raiseWarning(kernel::Warning id, const bilingual_str& message, bool overwrite) override;
    void clearWarning(kernel::Warning id) override;
    void reportFatalError(const bilingual_str& message) override;
    //! Recorded with the fatal errors: a node stops for it as for one.
    void reportFlushError(const bilingual_str& message) override;

    std::vector<int> TipHeights();
    std::vector<HeaderTip> HeaderTips();
    std::optional<std::string> Warning(kernel::Warning id);
    std::vector<std::string> FatalErrors();

    //! blockTip answers INTERRUPTED from this height on; -1 never.
    std::atomic<int> m_stop_at_height{-1};

private:
    std::mutex m_mutex;
    std::vector<int> m_tips;
    std::vector<HeaderTip> m_header_tips;
    std::map<kernel::Warning, std::string> m_warnings;
    std::vector<std::string> m_fatal;
};

struct ActivationNodeOptions {
    bool with_signals{false};
    //! With signals: leave the queue unserviced until StartQueue.
    bool hold_queue{false};
    bool with_mempool{false};
    //! Connect the network's genesis block at construction.
    bool load_genesis{true};
    int32_t check_block_index{1};
    std::optional<arith_uint256> minimum_chain_work{};
    //! Tips older than this keep the node in initial block download.
    int64_t max_tip_age_seconds{24 * 60 * 60};
    int script_check_workers{TestScriptCheckWorkers()};
    //! Called at each point of a block's connection (kernel::ConnectHook).
    kernel::ConnectHook connect_hook{};
};

class ActivationNode
{
public:
    explicit ActivationNode(const CChainParams& params, ActivationNodeOptions options = {});
    ActivationNode(const ActivationNode&) = delete;
    ActivationNode& operator=(const ActivationNode&) = delete;
    ~ActivationNode();

    ChainstateManager& Chainman() { return *m_chainman; }
    Chainstate& State() { return m_chainman->ActiveChainstate(); }
    node::BlockManager& Blockman() { return m_chainman->m_blockman; }
    CTxMemPool* Mempool() { return m_mempool.get(); }
    ValidationSignals* Signals() { return m_signals.get(); }
    RecordingNotifications& Notifications() { return m_notifications; }
    util::SignalInterrupt& Interrupt() { return m_interrupt; }
    const fs::path& Datadir() const { return m_dir.path(); }

    /** The active tip; null before genesis. */
    CBlockIndex* Tip();
    int Height();
    /** ProcessNewBlock as a peer's requested block (forced, minimum work checked). */
    bool Process(const CBlock& block, bool* new_block = nullptr);
    /** The entry of `block`, or null. */
    CBlockIndex* Entry(const CBlock& block);
    /** The failure bits (BLOCK_FAILED_MASK) of the entry of `block`, which must exist. */
    uint32_t FailureBits(const CBlock& block);
    /** Blocks until every queued notification has run. */
    void SyncQueue();
    /** Starts the scheduler thread that runs the notification queue (started at construction
     *  unless `hold_queue`). */
    void StartQueue();
    /** The serialised hash of the coin set at the tip, after a full flush. */
    uint256 UtxoHash();

private:
    test::TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    RecordingNotifications m_notifications;
    CScheduler m_scheduler;
    std::unique_ptr<ValidationSignals> m_signals;
    std::unique_ptr<CTxMemPool> m_mempool;
    std::unique_ptr<ChainstateManager> m_chainman;
};

/** Processes `blocks` in order; a block the node refuses fails the test (naming its height) and
 *  ends the walk. */
void ProcessAll(ActivationNode& node, const std::vector<CBlock>& blocks);

/** ActivateBestChain of `node`'s chain state on a thread of its own, started at construction, so
 *  that the test thread can take the node's locks while it runs. Joined by Join or on destruction. */
class BackgroundActivation
{
public:
    explicit BackgroundActivation(ActivationNode& node);
    ~BackgroundActivation();
    BackgroundActivation(const BackgroundActivation&) = delete;
    BackgroundActivation& operator=(const BackgroundActivation&) = delete;

    /** Whether ActivateBestChain has returned. */
    bool Done() const { return m_done.load(); }
    /** Waits for the thread; what ActivateBestChain returned. */
    bool Join();

private:
    std::atomic<bool> m_done{false};
    bool m_result{false};
    std::thread m_thread;
};

/** The raw bytes of a block-file record: message start, 64-bit length, block with witnesses. */
std::vector<unsigned char> BlockRecord(const CChainParams& params, const CBlock& block);

} // namespace test_chain

#endif
