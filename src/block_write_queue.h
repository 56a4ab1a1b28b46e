#ifndef HALMIRET_BLOCK_WRITE_QUEUE_H
#define HALMIRET_BLOCK_WRITE_QUEUE_H

// BlockWriteQueue: writes and connects the blocks peers send on threads of their own, so
// that the message handler receives and checks the next block while the last ones are written
// and connected.
//
// A block a peer sends costs the message handler its deserialisation (which hashes every
// transaction), its context-free checks, and then its write and its connection, whose script
// checks are the only part spread over the cores. Done in turn, a sync from a peer spent most of
// its time on the serial part; and a write to a new block file costs the writing thread the
// kernel's allocation and zeroing of fresh page-cache pages, during which the node read no
// message from any peer. Here the message handler only accepts a block (checked, its room in the
// block files reserved: ChainstateManager::AcceptNewBlock with a deferred write) and queues it.
// The writer, "blkwrite", writes the queued blocks in the order queued and records each as stored
// (StoreAcceptedBlock), then tells the peer layer (the stored hook); the activation thread,
// "activate", runs ActivateNewBlock for each block once it is stored, in the order queued.
// Activation decides as it always did: blocks connect in chain order under the main lock,
// whatever the order of the queue, and only blocks whose data is written are candidates. So the
// index and the chain state never name a block whose bytes are not in its file, and the write of
// one block runs beside the connection of the one before. A block whose write is still to come
// may still be begun beside its parent's script checks from the copy the queue holds (the
// accepted block is kept in memory for that): its rules and its checks run early, and it
// connects, or is dropped, once it is stored.
//
// What a peer observes stays ordered: its next message other than a block waits (WaitFor) until
// the blocks it sent before are written and through activation, so a ping answered means the
// blocks before it were stored and connected or refused, as when the message handler did it all.
//
// One activation connects every stored block that extends the chain, the ones queued behind it
// too, and in a sync it goes on for as long as the writer stores the next ones. A queued block is
// therefore let go as soon as it is connected (Connected, called at each new tip), unless its
// write is still to come: were it counted until the activation returned, a queue full of
// connected blocks would hold up the message handler in Push, and the activation would then run
// dry. MAX_QUEUED bounds the blocks waiting for their write and their connection together.
//
// Threads: Push and WaitFor are for the message handler and hold no lock while they wait, and
// nothing a write or an activation runs waits for the message handler, so those waits end.
// Connected may be called from any thread, cs_main held or not: m_mutex is taken after cs_main,
// never before. The helpers start with the first Push and are joined by Stop or the destructor:
// the activation after the one under way, the writer once every queued write is done, so that a
// clean stop leaves no reserved room unwritten before the last flush. Blocks still queued then
// were stored and connect at the next start.
//
// The writer has the block folder synced ahead (BlockSyncAhead): in a sync the index write's sync
// of the block file would otherwise hold up the activation while the disk stores hundreds of
// megabytes.

#include <block_sync_ahead.h>
#include <net.h>
#include <util/streams.h>
#include <util/sync.h>
#include <util/uint256.h>
#include <validation.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>


class BlockWriteQueue
{
public:
    //! Queued blocks, not yet connected, above which Push waits: enough to cover a connection that
    //! takes longer than the next block's reception, few enough that the blocks held (and the
    //! writes a stop waits for) stay a small part of memory and of a second's disk bandwidth.
    static constexpr size_t MAX_QUEUED{8};

    using PendingBlockWrite = ChainstateManager::PendingBlockWrite;

    /** The message a block arrived in, kept for the block's write, which writes the block's
     *  bytes from it (obfuscating them in place) instead of serialising the block again. Once the write is over its storage
     *  goes to `give_back` (the peer's transport reuses it for a later block), on the writer's
     *  thread, without a lock of the queue. At most MAX_QUEUED are held. */
    struct ReceivedBytes {
        DataStream message;
        //! The block's bytes in `message`; they stay in place when `message` moves.
        std::span<std::byte> block;
        std::function<void(SerializeData&&)> give_back;

        ReceivedBytes() = default;
        ReceivedBytes(DataStream&& message, std::span<std::byte> block, std::function<void(SerializeData&&)> give_back)
            : message{std::move(message)}, block{block}, give_back{std::move(give_back)}
        {}
        ReceivedBytes(ReceivedBytes&& other) noexcept;
        ReceivedBytes& operator=(ReceivedBytes&& other) noexcept;
        ~ReceivedBytes();
    };
    /** Called on the writer's thread, without a lock of the queue, once the write of a block
     *  queued by `peer` is over: `stored` when the block's data is now that copy. */
    using StoredHook = std::function<void(NodeId peer, const std::shared_ptr<const CBlock>& block, bool stored)>;

    explicit BlockWriteQueue(ChainstateManager& chainman, StoredHook stored = {});
    BlockWriteQueue(const BlockWriteQueue&) = delete;
    BlockWriteQueue& operator=(const BlockWriteQueue&) = delete;
    ~BlockWriteQueue();

    /** Queues the activation of `block`, accepted from `peer`; first waits while MAX_QUEUED are
     *  queued, and frees the queue's blocks that are through activation. With `write` (the room AcceptNewBlock reserved for it), the block is written and
     *  stored first, from `received` when given. After Stop, a write is done on the calling
     *  thread and nothing is queued. */
    void Push(NodeId peer, std::shared_ptr<const CBlock> block, std::optional<PendingBlockWrite> write = std::nullopt,
              ReceivedBytes received = {}) LOCKS_EXCLUDED(m_mutex);

    /** Queues the activation of the stored `block` on behalf of no peer, unless the queue is
     *  full or stopped: for callers that must not wait, such as a scheduler task. */
    void TryPush(std::shared_ptr<const CBlock> block) LOCKS_EXCLUDED(m_mutex);

    /** The active chain's tip is now the block `hash`: queued copies of it whose write is done
     *  are dropped, as their activation has nothing left to do, and Push and WaitFor look again. */
    void Connected(const uint256& hash) LOCKS_EXCLUDED(m_mutex);

    /** Waits until no block from `peer` is queued, being written or activating (at once when
     *  none is). */
    void WaitFor(NodeId peer) LOCKS_EXCLUDED(m_mutex);

    /** Whether a block is queued, being written or activating. */
    bool Busy() const LOCKS_EXCLUDED(m_mutex);

    /** Stops and joins the helpers: the activation after the one under way, the writer once every
     *  queued write is done. The rest of the queue is dropped. */
    void Stop() LOCKS_EXCLUDED(m_mutex);

private:
    void Loop() LOCKS_EXCLUDED(m_mutex);
    void WriterLoop() LOCKS_EXCLUDED(m_mutex);
    bool Pending(NodeId peer) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Writes and records `block`, then tells the stored hook; whether it was stored. */
    bool Store(NodeId peer, const std::shared_ptr<const CBlock>& block, const PendingBlockWrite& write)
        LOCKS_EXCLUDED(m_mutex);

    ChainstateManager& m_chainman;
    const StoredHook m_stored;
    //! Fed with the bytes the writer stores, so that the sync before an index write, on the
    //! activation's thread, finds them on disk already.
    BlockSyncAhead m_sync_ahead;
    mutable Mutex m_mutex ACQUIRED_AFTER(::cs_main);
    //! Push and WaitFor wait on it for room and for a peer's blocks to be through.
    std::condition_variable m_room_cv;
    //! The activation and the writer wait on it for a block to connect or to write.
    std::condition_variable m_work_cv;
    struct Entry {
        NodeId peer;
        uint256 hash;
        std::shared_ptr<const CBlock> block;
        //! The write still to do; empty once the block is stored.
        std::optional<PendingBlockWrite> write;
        //! What the write copies the block's bytes from, if anything; taken by the writer.
        ReceivedBytes received;
        //! The writer is writing it.
        bool writing{false};
    };
    /** Appends `entry`, starting the helpers with the first. */
    void Enqueue(Entry entry) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    //! The blocks to write and activate, oldest first.
    std::deque<Entry> m_queue GUARDED_BY(m_mutex);
    //! The peer whose block the helper is activating.
    std::optional<NodeId> m_activating GUARDED_BY(m_mutex);
    //! The queue's references to blocks that are through activation, freed by the message
    //! handler at its next Push, or by the activation once it has nothing left to do: a block's
    //! memory is the message handler's, and freeing it while the message handler reads the next
    //! one would hold up the activation on the allocator's lock.
    std::vector<std::shared_ptr<const CBlock>> m_released GUARDED_BY(m_mutex);
    bool m_stop GUARDED_BY(m_mutex){false};
    std::thread m_thread;
    std::thread m_writer;
};

#endif // HALMIRET_BLOCK_WRITE_QUEUE_H
