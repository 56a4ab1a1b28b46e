#ifndef HALMIRET_UTIL_LOCKEDPOOL_H
#define HALMIRET_UTIL_LOCKEDPOOL_H

// Memory for secrets (private keys, seeds, passphrases), locked against swapping and kept out
// of core dumps. A `LockedPool` takes 256 KiB arenas from a page allocator (mmap + mlock +
// madvise(MADV_DONTDUMP)) and hands out 16-byte aligned chunks of 1 to 262,144 bytes by best
// fit, merging neighbours on release.
//
// When the system refuses to lock an arena (RLIMIT_MEMLOCK) the arena is used all the same:
// secrets in swappable memory beat no wallet at all. Such arenas are counted as not locked in
// GetStats and the first one logs a warning.
//
// Ownership: the pool owns its arenas and returns them to the page allocator when destroyed;
// callers own chunks from Allocate until Free and must wipe them before Free (the secure
// allocator does). All members are thread-safe under the pool's mutex. `LockedPoolManager` is
// the process-wide pool, created on first use and never destroyed.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <util/sync.h>

/** Source of page-aligned, locked memory. Replaceable so tests can simulate lock failures. */
class LockedPageAllocator
{
public:
    virtual ~LockedPageAllocator() = default;
    /** `len` bytes of fresh zeroed pages, or null; *locked tells whether mlock succeeded. */
    virtual void* AllocateLocked(size_t len, bool* locked) = 0;
    /** Unlocks and returns pages from AllocateLocked. The caller has wiped them. */
    virtual void FreeLocked(void* addr, size_t len) = 0;
};

/** mmap + mlock + madvise(MADV_DONTDUMP). */
class PosixLockedPageAllocator final : public LockedPageAllocator
{
public:
    void* AllocateLocked(size_t len, bool* locked) override;
    void FreeLocked(void* addr, size_t len) override;
};

class LockedPool
{
public:
    static constexpr size_t ARENA_SIZE{256 * 1024};
    static constexpr size_t ARENA_ALIGN{16};

    struct Stats {
        uint64_t used;        //!< bytes handed out (rounded up to ARENA_ALIGN)
        uint64_t free;        //!< bytes still available in the existing arenas
        uint64_t total;       //!< bytes of all arenas
        uint64_t locked;      //!< bytes of the arenas whose locking succeeded
        uint64_t chunks_used;
        uint64_t chunks_free;
    };

    explicit LockedPool(std::unique_ptr<LockedPageAllocator> allocator);
    ~LockedPool();
    LockedPool(const LockedPool&) = delete;
    LockedPool& operator=(const LockedPool&) = delete;

    /** A chunk of `size` bytes; null for 0, for more than ARENA_SIZE, or when no arena can
     *  be had. */
    void* Allocate(size_t size);

    /** Returns a chunk from Allocate (null is ignored). A pointer that no arena holds throws
     *  std::runtime_error "LockedPool: invalid address not pointing to any arena"; reached from
     *  a deallocator that ends the process, which is the intent for a corrupted pointer. */
    void Free(void* ptr);

    Stats GetStats() const;

private:
    class Arena
    {
    public:
        Arena(void* base, size_t size, bool locked);
        void* Allocate(size_t size);
        /** False when ptr is not a chunk of this arena. */
        bool Free(void* ptr);
        bool Contains(const void* ptr) const { return ptr >= m_base && ptr < m_base + m_size; }
        void AddStats(Stats& stats) const;
        void* Base() const { return m_base; }
        size_t Size() const { return m_size; }

    private:
        using SizeIndex = std::multimap<size_t, char*>;
        void InsertFree(char* begin, size_t size);

        char* const m_base;
        const size_t m_size;
        const bool m_locked;
        SizeIndex m_free_by_size;                          // best fit: smallest chunk that fits
        std::map<char*, SizeIndex::iterator> m_free_by_begin; // neighbours for merging
        std::unordered_map<char*, size_t> m_used;
    };

    mutable Mutex m_mutex;
    const std::unique_ptr<LockedPageAllocator> m_allocator;
    // A list: an arena's free index holds iterators into itself, which must never be copied.
    std::list<Arena> m_arenas GUARDED_BY(m_mutex);
    bool m_warned_unlocked GUARDED_BY(m_mutex){false};
};

/** The process-wide pool over PosixLockedPageAllocator. */
class LockedPoolManager : public LockedPool
{
public:
    static LockedPoolManager& Instance();

private:
    LockedPoolManager();
    static void CreateInstance();
    static LockedPoolManager* s_instance;
};

#endif
