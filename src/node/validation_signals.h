#ifndef HALMIRET_NODE_VALIDATION_SIGNALS_H
#define HALMIRET_NODE_VALIDATION_SIGNALS_H

// The validation notification hub: validation and the memory pool raise events on a
// ValidationSignals, and every registered CValidationInterface receives them.
//
// Delivery.
// - Queued events (UpdatedBlockTip, the three memory-pool events, BlockConnected,
//   BlockDisconnected, ChainStateFlushed) are put on the hub's task runner and return at once.
//   The runner (a SerialTaskRunner on the scheduler in the node) runs them one at a time in the
//   order they were raised, whichever threads raised them. Each is delivered to the subscribers
//   registered when it runs, not when it was raised.
// - Synchronous events (ActiveTipChange, BlockChecked, NewPoWValidBlock, NewBlockTemplate) run
//   every subscriber on the raising thread before returning; some are raised with cs_main held,
//   so their handlers must not wait for anything that needs cs_main.
//
// Ownership. A subscriber registered by shared pointer is kept alive by the hub until it is
// unregistered and no delivery to it runs. One registered by plain pointer stays owned by the
// caller, who may free it as soon as UnregisterInterface returns: unregistering first stops new
// deliveries to it, then waits for the deliveries to it that run on other threads, and only then
// calls OnUnregister. A subscriber may unregister itself from inside one of its own callbacks
// (nothing waits for that delivery; the hub's record of it goes when the callback returns).
// Never unregister while holding a lock that the subscriber's callbacks take: the wait would
// deadlock.
//
// Thread safety: every member may be called from any thread. SyncWithValidationInterfaceQueue
// must not be called from a queued callback or the thread that runs the queue (it would wait for
// itself; that is a fatal assertion), nor with cs_main held.

#include <kernel/block_info.h>
#include <primitives/transaction.h>
#include <util/amount.h>
#include <util/task_runner.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class BlockValidationState;
class CBlock;
class CBlockIndex;
struct CBlockLocator;
enum class MemPoolRemovalReason;
namespace node {
struct CBlockTemplate;
}

/** Reject reasons that a submitter asks memory-pool acceptance to waive. */
using ignore_rejects_type = std::unordered_set<std::string>;

/** What TransactionAddedToMempool carries for one transaction accepted into the memory pool. */
struct NewMempoolTransactionInfo {
    CTransactionRef m_tx;
    //! Base fee, without prioritisation.
    CAmount m_fee;
    int64_t m_virtual_transaction_size;
    //! Chain height when the transaction entered the pool.
    int32_t m_entry_height;
    //! A copy of the reasons the submitter waived.
    ignore_rejects_type m_ignore_rejects;
    bool m_submitted_in_package;
    //! The chain state was current enough for fee estimation at acceptance.
    bool m_chainstate_is_current;
    //! The transaction spends no output of another pool transaction.
    bool m_has_no_mempool_parents;
};

/** One pool transaction confirmed by a connected block. */
struct RemovedMempoolTransactionInfo {
    CTransactionRef m_tx;
    CAmount m_fee;
    int64_t m_virtual_transaction_size;
    int32_t m_entry_height;
};

/**
 * A subscriber. Every operation does nothing by default; override what you need. The order of
 * the operations is fixed.
 */
class CValidationInterface
{
public:
    virtual ~CValidationInterface() = default;

protected:
    /** Queued. The active tip moved to `new_tip`; `fork` is the last common block with the old
     *  chain (null when there was none). Several tip changes may be reported as one. */
    virtual void UpdatedBlockTip(const CBlockIndex* /*new_tip*/, const CBlockIndex* /*fork*/, bool /*initial_download*/) {}
    /** Synchronous, with cs_main held: the active tip is now `new_tip`. */
    virtual void ActiveTipChange(const CBlockIndex& /*new_tip*/, bool /*initial_download*/) {}
    /** Queued. `mempool_sequence` is the pool's sequence number of the addition. */
    virtual void TransactionAddedToMempool(const NewMempoolTransactionInfo& /*tx*/, uint64_t /*mempool_sequence*/) {}
    /** Queued. A removal for any reason but confirmation by a connected block. */
    virtual void TransactionRemovedFromMempool(const CTransactionRef& /*tx*/, MemPoolRemovalReason /*reason*/,
                                               uint64_t /*mempool_sequence*/) {}
    /** Queued. The pool transactions that the block at `block_height` confirmed. */
    virtual void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& /*removed*/,
                                                    unsigned int /*block_height*/) {}
    /** Queued, after the block was connected to the chain state of `role`. */
    virtual void BlockConnected(ChainstateRole /*role*/, const std::shared_ptr<const CBlock>& /*block*/,
                                const CBlockIndex* /*index*/) {}
    /** Queued, after the block was disconnected from the active chain. */
    virtual void BlockDisconnected(const std::shared_ptr<const CBlock>& /*block*/, const CBlockIndex* /*index*/) {}
    /** Queued. The chain state of `role` was flushed; `locator` describes its tip. */
    virtual void ChainStateFlushed(ChainstateRole /*role*/, const CBlockLocator& /*locator*/) {}
    /** Synchronous, with cs_main held: the outcome of checking `block`. */
    virtual void BlockChecked(const CBlock& /*block*/, const BlockValidationState& /*state*/) {}
    /** Synchronous, with cs_main held: a block with valid proof of work extends the tip, before
     *  it is stored or connected. */
    virtual void NewPoWValidBlock(const CBlockIndex* /*index*/, const std::shared_ptr<const CBlock>& /*block*/) {}
    /** Synchronous: a block template was assembled. */
    virtual void NewBlockTemplate(const std::shared_ptr<const node::CBlockTemplate>& /*block_template*/) {}
    /** Called once when the subscriber is unregistered, after deliveries to it on other threads
     *  have ended. The last call the hub makes on it. */
    virtual void OnUnregister() {}

    friend class ValidationSignals;
};

class ValidationSignals
{
public:
    /** Delivers queued events through `task_runner` (a SerialTaskRunner on the scheduler in the
     *  node), which must run callbacks one at a time in insertion order. */
    explicit ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner);
    /** Releases the queue (callbacks not yet run are dropped) and the subscriber table. Nothing
     *  may raise events or run queued callbacks any more. */
    ~ValidationSignals();
    ValidationSignals(const ValidationSignals&) = delete;
    ValidationSignals& operator=(const ValidationSignals&) = delete;

    // ---- Registration --------------------------------------------------------------------

    /** Registers a subscriber the hub keeps alive while registered. */
    void RegisterSharedInterface(std::shared_ptr<CValidationInterface> callbacks);
    /** Registers a subscriber the caller owns; see the header comment for when it may be freed. */
    void RegisterValidationInterface(CValidationInterface* callbacks);
    /** Same as UnregisterInterface(callbacks.get()). */
    void UnregisterSharedInterface(const std::shared_ptr<CValidationInterface>& callbacks);
    /** Stops deliveries to `callbacks`, waits for those running on other threads, calls its
     *  OnUnregister and forgets it. Does nothing for a subscriber that is not registered. */
    void UnregisterInterface(CValidationInterface* callbacks);
    /** Unregisters every subscriber as UnregisterInterface does. */
    void UnregisterAll();

    // ---- Queue control -------------------------------------------------------------------

    /** Queues `func` behind every event queued so far. */
    void CallFunctionInValidationInterfaceQueue(std::function<void()> func);
    /** Runs every queued callback now on the calling thread (at shutdown). */
    void FlushQueuedCallbacks();
    /** Queued callbacks not yet started. */
    size_t PendingCallbackCount();
    /** Returns once every callback queued before the call has run. */
    void SyncWithValidationInterfaceQueue();

    // ---- Events, in the subscriber interface's order -------------------------------------

    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download);
    void ActiveTipChange(const CBlockIndex& new_tip, bool initial_download);
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence);
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence);
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& removed,
                                            unsigned int block_height);
    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* index);
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index);
    void ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator);
    void BlockChecked(const CBlock& block, const BlockValidationState& state);
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block);
    void NewBlockTemplate(const std::shared_ptr<const node::CBlockTemplate>& block_template);

private:
    struct Subscribers;

    // Templates so that raising an event costs one allocation (the queued callback) and a
    // delivery none; defined and instantiated in the source file only.
    /** Runs `func(subscriber)` for every current subscriber on the calling thread. */
    template <typename F>
    void ForEach(const F& func);
    /** Queues `func` so that it runs as one of this hub's queued callbacks. */
    template <typename F>
    void Enqueue(F func);

    // Declared first so it is destroyed last: the queued callbacks that the runner drops on
    // destruction refer to it.
    const std::unique_ptr<Subscribers> m_subscribers;
    const std::unique_ptr<util::TaskRunnerInterface> m_task_runner;
};

#endif
