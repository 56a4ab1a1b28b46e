#ifndef HALMIRET_BLOCK_SYNC_AHEAD_H
#define HALMIRET_BLOCK_SYNC_AHEAD_H

// BlockSyncAhead: syncs the block folder's file system every few tens of megabytes of blocks
// written, on a thread of its own, so that the sync before an index write finds little to do.
//
// The block index names a block only once the block's bytes are on disk: before each index
// write the current block file is synced (FlushCurrentBlockFile), under the main lock, on the
// thread that connects blocks. In a sync from peers some 500 MB of blocks are written between
// two index writes, and a virtual disk keeps what it was given in its host's cache until a sync
// asks for it: that sync then waits for the host to store all of it, about 1 ms a megabyte, and
// no block connects meanwhile. Synced ahead, the wait is for the last few megabytes only.
//
// syncfs(2), not fdatasync(2) of the block file: the kernel reports a failed write-back to each
// file descriptor once, so a descriptor of ours that saw it would leave the block manager's own
// sync to succeed; a file system's sync keeps the files' errors for their own syncs. Nothing is
// made durable here and a failure loses nothing: the sync under the lock still decides, and a
// sync that failed is logged as a warning and not tried again until SYNC_EVERY more bytes are
// written.
//
// Threads: Written may be called from any thread and never waits for a sync; the thread starts
// with the first sync due and is joined by Stop or the destructor, after the sync under way.

#include <util/fs.h>
#include <util/sync.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

class BlockSyncAhead
{
public:
    //! Bytes written between two syncs: a wait for this many at an index write is some 30 ms,
    //! while the syncs' own cost (the host's, mostly) stays near what one sync at the end costs.
    static constexpr uint64_t SYNC_EVERY{32 << 20};

    /** Syncs the file system `folder` is on; false when it could not. */
    using SyncFunction = std::function<bool(const fs::path& folder)>;

    explicit BlockSyncAhead(fs::path folder, SyncFunction sync = SyncFileSystem);
    BlockSyncAhead(const BlockSyncAhead&) = delete;
    BlockSyncAhead& operator=(const BlockSyncAhead&) = delete;
    ~BlockSyncAhead();

    /** `bytes` more were written to the folder's files: a sync is started once SYNC_EVERY
     *  have been written since the last one began. */
    void Written(uint64_t bytes) LOCKS_EXCLUDED(m_mutex);

    /** Joins the thread after the sync under way; later writes start none. */
    void Stop() LOCKS_EXCLUDED(m_mutex);

    /** syncfs(2) of the file system holding `folder`; false where there is none. */
    static bool SyncFileSystem(const fs::path& folder);

private:
    void Loop() LOCKS_EXCLUDED(m_mutex);

    const fs::path m_folder;
    const SyncFunction m_sync;
    //! Taken under no other lock and held over no call out (the sync runs without it).
    Mutex m_mutex;
    std::condition_variable m_cv;
    //! Written since the last sync began.
    uint64_t m_unsynced GUARDED_BY(m_mutex){0};
    bool m_stop GUARDED_BY(m_mutex){false};
    std::thread m_thread GUARDED_BY(m_mutex);
};

#endif // HALMIRET_BLOCK_SYNC_AHEAD_H
