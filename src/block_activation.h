#ifndef HALMIRET_BLOCK_ACTIVATION_H
#define HALMIRET_BLOCK_ACTIVATION_H

// BlockActivationQueue: writes and connects the blocks peers send on threads of their own, so that
// the message handler receives and checks the next block while the last ones are stored and
// connected.
//
// A block a peer sends costs the message handler its deserialisation (which hashes every
// transaction), its context-free checks, its write, and then its connection, whose script checks
// are the only part spread over the cores. Done in turn, a sync from a peer spent most of its time
// on the serial part. Here the message handler only accepts a block (checked, with its room in a
// block file reserved, by ChainstateManager::AcceptNewBlock, which keeps it in memory) and queues
// it. The helper "blockwrite" writes each queued block and records it in the index
// (WriteAcceptedBlock), in the order queued, and passes it on to the helper "activate", which runs
// ActivateNewBlock for each, in that order. A block is a candidate for the tip only once recorded,
// and activation decides as it always did: blocks connect in chain order under the main lock,
// whatever the order of the queue.
//
// What a peer observes stays ordered: its next message other than a block waits (WaitFor) until
// the blocks it sent before are through both helpers, so a ping answered means the blocks before
// it were stored and connected or refused, as when the message handler did it all itself.
//
// Threads: Push and WaitFor are for the message handler and hold no lock while they wait, and
// nothing the helpers run waits for the message handler, so those waits end. The helpers start
// with the first Push and are joined by Stop or the destructor: the writer after the writes still
// queued, the activation after the one under way. Blocks whose activation was still queued then
// were stored, and connect at the next start.

#include <net.h>
#include <util/sync.h>
#include <validation.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

class CBlock;
class ChainstateManager;

class BlockActivationQueue
{
public:
    //! Queued blocks above which Push waits: enough to cover a connection that takes longer than
    //! the next block's reception, few enough that the blocks held stay a small part of memory.
    static constexpr size_t MAX_QUEUED{8};

    explicit BlockActivationQueue(ChainstateManager& chainman);
    BlockActivationQueue(const BlockActivationQueue&) = delete;
    BlockActivationQueue& operator=(const BlockActivationQueue&) = delete;
    ~BlockActivationQueue();

    /** Queues the activation of `block`, accepted from `peer`, after its `write` when it has one
     *  (the room AcceptNewBlock reserved for it); first waits while MAX_QUEUED are queued. After
     *  Stop it only does the write, on the calling thread. */
    void Push(NodeId peer, std::shared_ptr<const CBlock> block,
              std::optional<ChainstateManager::PendingBlockWrite> write = std::nullopt);

    /** Waits until no block from `peer` is queued, being written or activating (at once when
     *  none is). */
    void WaitFor(NodeId peer);

    /** Whether a block is queued, being written or activating. */
    bool Busy() const;

    /** Stops the helpers and joins them: the writer once the writes queued are done, the
     *  activation after the one under way. The activations still queued are dropped. */
    void Stop();

private:
    struct Write {
        NodeId peer;
        std::shared_ptr<const CBlock> block;
        ChainstateManager::PendingBlockWrite write;
    };

    void WriteLoop();
    void ActivateLoop();
    //! Caller holds m_mutex.
    bool Pending(NodeId peer) const;

    ChainstateManager& m_chainman;
    mutable Mutex m_mutex;
    std::condition_variable m_cv;
    //! The blocks to write, oldest first; all below under m_mutex.
    std::deque<Write> m_writes;
    //! The peer whose block the writer is writing.
    std::optional<NodeId> m_writing;
    //! The blocks to activate, oldest first.
    std::deque<std::pair<NodeId, std::shared_ptr<const CBlock>>> m_queue;
    //! The peer whose block the activation helper is activating.
    std::optional<NodeId> m_activating;
    bool m_stop{false};
    std::thread m_write_thread;
    std::thread m_thread;
};

#endif // HALMIRET_BLOCK_ACTIVATION_H
