#include <block_sync_ahead.h>

#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/thread.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

BlockSyncAhead::BlockSyncAhead(fs::path folder, SyncFunction sync)
    : m_folder{std::move(folder)}, m_sync{std::move(sync)}
{}

BlockSyncAhead::~BlockSyncAhead() { Stop(); }

void BlockSyncAhead::Written(uint64_t bytes)
{
    {
        LOCK(m_mutex);
        if (m_stop) return;
        m_unsynced += bytes;
        if (m_unsynced < SYNC_EVERY) return;
        if (!m_thread.joinable()) {
            m_thread = std::thread{[this] { util::RunNamedThread("blksync", [this] { Loop(); }); }};
        }
    }
    m_cv.notify_all();
}

void BlockSyncAhead::Stop()
{
    std::thread thread;
    {
        LOCK(m_mutex);
        m_stop = true;
        thread.swap(m_thread);
    }
    m_cv.notify_all();
    if (thread.joinable()) thread.join();
}

void BlockSyncAhead::Loop()
{
    WAIT_LOCK(m_mutex, lock);
    for (;;) {
        m_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_stop || m_unsynced >= SYNC_EVERY; });
        if (m_stop) return;
        // Counted from the start: what is written during the sync may not be in it.
        m_unsynced = 0;
        lock.unlock();
        if (!m_sync(m_folder)) {
            // Worth the operator's eye (the disk may be failing), though it names no file: the
            // files' own commits still hear of their failures and decide.
            LogWarning("Syncing the file system of %s ahead of the block index failed: %s", fs::PathToString(m_folder),
                       SystemErrorString(errno));
        }
        lock.lock();
    }
}

bool BlockSyncAhead::SyncFileSystem(const fs::path& folder)
{
#ifdef __linux__
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    const bool synced = ::syncfs(fd) == 0;
    const int err = errno;
    // Nothing was written through this descriptor, so a failing close loses no data.
    ::close(fd);
    errno = err;
    return synced;
#else
    (void)folder;
    return false;
#endif
}
