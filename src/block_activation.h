#ifndef HALMIRET_BLOCK_ACTIVATION_H
#define HALMIRET_BLOCK_ACTIVATION_H

// BlockActivationQueue: connects the blocks peers send on a thread of its own, so that the
// message handler receives, checks and stores the next block while the last one connects.
//
// A block a peer sends costs the message handler its deserialisation (which hashes every
// transaction), its context-free checks and its write, and then its connection, whose script
// checks are the only part spread over the cores. Done in turn, a sync from a peer spent most of
// its time on the serial part. Here the message handler only accepts a block (checked and stored
// by ChainstateManager::AcceptNewBlock, which keeps it in memory) and queues it; this thread runs
// ActivateNewBlock for each, in the order queued. Activation decides as it always did: blocks
// connect in chain order under the main lock, whatever the order of the queue.
//
// What a peer observes stays ordered: its next message other than a block waits (WaitFor) until
// the blocks it sent before are through activation, so a ping answered means the blocks before
// it were connected or refused, as when the message handler connected them itself.
//
// One activation connects every stored block that extends the chain, the ones queued behind it
// too, and in a sync it goes on for as long as the message handler stores the next ones. A queued
// block is therefore let go as soon as it is connected (Connected, called at each new tip): were
// it counted until the activation returned, a queue full of connected blocks would hold up the
// message handler in Push, and the activation would then run dry.
//
// Threads: Push and WaitFor are for the message handler and hold no lock while they wait, and
// nothing an activation runs waits for the message handler, so those waits end. Connected may be
// called from any thread, cs_main held or not: m_mutex is taken after cs_main, never before. The
// helper, "activate", starts with the first Push and is joined by Stop or the destructor, after
// the activation under way. Blocks still queued then were stored and connect at the next start.

#include <net.h>
#include <util/sync.h>
#include <util/uint256.h>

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
    //! Queued blocks, not yet connected, above which Push waits: enough to cover a connection that
    //! takes longer than the next block's reception, few enough that the blocks held stay a small
    //! part of memory.
    static constexpr size_t MAX_QUEUED{8};

    explicit BlockActivationQueue(ChainstateManager& chainman);
    BlockActivationQueue(const BlockActivationQueue&) = delete;
    BlockActivationQueue& operator=(const BlockActivationQueue&) = delete;
    ~BlockActivationQueue();

    /** Queues the activation of `block`, accepted from `peer`; first waits while MAX_QUEUED are
     *  queued. After Stop it does nothing. */
    void Push(NodeId peer, std::shared_ptr<const CBlock> block) LOCKS_EXCLUDED(m_mutex);

    /** Queues the activation of the stored `block` on behalf of no peer, unless the queue is
     *  full or stopped: for callers that must not wait, such as a scheduler task. */
    void TryPush(std::shared_ptr<const CBlock> block) LOCKS_EXCLUDED(m_mutex);

    /** The active chain's tip is now the block `hash`: queued copies of it are dropped, as their
     *  activation has nothing left to do, and Push and WaitFor look again. */
    void Connected(const uint256& hash) LOCKS_EXCLUDED(m_mutex);

    /** Waits until no block from `peer` is queued or activating (at once when none is). */
    void WaitFor(NodeId peer) LOCKS_EXCLUDED(m_mutex);

    /** Whether a block is queued or activating. */
    bool Busy() const LOCKS_EXCLUDED(m_mutex);

    /** Stops and joins the helper after the activation under way; the queue is dropped. */
    void Stop() LOCKS_EXCLUDED(m_mutex);

private:
    void Loop() LOCKS_EXCLUDED(m_mutex);
    bool Pending(NodeId peer) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    ChainstateManager& m_chainman;
    mutable Mutex m_mutex;
    std::condition_variable m_cv;
    struct Entry {
        NodeId peer;
        uint256 hash;
        std::shared_ptr<const CBlock> block;
    };
    /** Appends `entry`, starting the helper with the first. */
    void Enqueue(Entry entry) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    //! The blocks to activate, oldest first.
    std::deque<Entry> m_queue GUARDED_BY(m_mutex);
    //! The peer whose block the helper is activating.
    std::optional<NodeId> m_activating GUARDED_BY(m_mutex);
    bool m_stop GUARDED_BY(m_mutex){false};
    std::thread m_thread;
};

#endif // HALMIRET_BLOCK_ACTIVATION_H
