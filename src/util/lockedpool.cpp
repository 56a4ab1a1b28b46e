/*
 * Hands out small blocks for secrets from large arenas of pages that the system is asked to keep
 * out of swap. The pool rounds a request, tries its arenas in order and maps another when none has
 * room; an arena tracks its used and free chunks in maps outside the locked memory. The pool's
 * mutex guards the arenas, which do no locking of their own. Arenas stay mapped until the pool is
 * destroyed.
 */
#include <util/lockedpool.h>

#include <util/logging.h>
#include <util/secure_wipe.h>

#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

// A failed mlock is not a failed allocation: the memory is still returned, with *locked false.
// Null means that nothing was mapped, and *locked is then left untouched.
void* PosixLockedPageAllocator::AllocateLocked(size_t len, bool* locked)
{
    void* addr = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr == MAP_FAILED) return nullptr;
    *locked = ::mlock(addr, len) == 0;
    // Secrets must not end up in core dumps either; failure only loses that protection.
    ::madvise(addr, len, MADV_DONTDUMP);
    return addr;
}

void PosixLockedPageAllocator::FreeLocked(void* addr, size_t len)
{
    ::munlock(addr, len);
    ::munmap(addr, len);
}

LockedPool::Arena::Arena(void* base, size_t size, bool locked)
    : m_base{static_cast<char*>(base)}, m_size{size}, m_locked{locked}
{
    InsertFree(m_base, m_size);
}

void LockedPool::Arena::InsertFree(char* begin, size_t size)
{
    // The two indexes describe the same free chunks. The address index holds an iterator into the
    // size index, so a chunk must be added to or removed from both together.
    m_free_by_begin.emplace(begin, m_free_by_size.emplace(size, begin));
}

void* LockedPool::Arena::Allocate(size_t size)
{
    // Best fit: the smallest free chunk that is large enough. A request for 32 met by a chunk of
    // 48 leaves 16 free behind it.
    const auto fit = m_free_by_size.lower_bound(size);
    if (fit == m_free_by_size.end()) return nullptr;
    char* const begin = fit->second;
    const size_t chunk_size = fit->first;
    m_free_by_begin.erase(begin);
    m_free_by_size.erase(fit);
    if (chunk_size > size) InsertFree(begin + size, chunk_size - size);
    m_used.emplace(begin, size);
    return begin;
}

bool LockedPool::Arena::Free(void* ptr)
{
    const auto used = m_used.find(static_cast<char*>(ptr));
    // The address must be the exact start of a chunk in use; one inside a chunk, or in a chunk
    // already free, is refused with nothing changed.
    if (used == m_used.end()) return false;
    char* begin = used->first;
    size_t size = used->second;
    m_used.erase(used);

    // Merge with the free chunk right after, then with the one right before.
    if (const auto next = m_free_by_begin.find(begin + size); next != m_free_by_begin.end()) {
        size += next->second->first;
        // The size entry goes first, since its iterator is stored in the address entry erased
        // next.
        m_free_by_size.erase(next->second);
        m_free_by_begin.erase(next);
    }
    if (auto prev = m_free_by_begin.lower_bound(begin); prev != m_free_by_begin.begin()) {
        --prev;
        // Merges only when the chunks touch. With free chunks at 0 (32 bytes) and 48 (16 bytes),
        // freeing 16 bytes at 32 leaves one chunk of 64 at 0.
        if (prev->first + prev->second->first == begin) {
            begin = prev->first;
            size += prev->second->first;
            m_free_by_size.erase(prev->second);
            m_free_by_begin.erase(prev);
        }
    }
    InsertFree(begin, size);
    return true;
}

void LockedPool::Arena::AddStats(Stats& stats) const
{
    for (const auto& [begin, size] : m_used) stats.used += size;
    for (const auto& [size, begin] : m_free_by_size) stats.free += size;
    stats.total += m_size;
    if (m_locked) stats.locked += m_size;
    stats.chunks_used += m_used.size();
    stats.chunks_free += m_free_by_size.size();
}

LockedPool::LockedPool(std::unique_ptr<LockedPageAllocator> allocator) : m_allocator{std::move(allocator)} {}

LockedPool::~LockedPool()
{
    LOCK(m_mutex);
    for (const Arena& arena : m_arenas) {
        // Wipes the whole arena, chunks still in use included, and must come before the unmapping.
        SecureWipe(arena.Base(), arena.Size());
        m_allocator->FreeLocked(arena.Base(), arena.Size());
    }
}

void* LockedPool::Allocate(size_t size)
{
    if (size == 0 || size > ARENA_SIZE) return nullptr;
    // Rounds up with a mask, which needs a power-of-two alignment: with 16, a size of 20 becomes
    // (20 + 15) & ~15 = 32.
    const size_t rounded = (size + ARENA_ALIGN - 1) & ~(ARENA_ALIGN - 1);
    LOCK(m_mutex);
    for (Arena& arena : m_arenas) {
        if (void* p = arena.Allocate(rounded)) return p;
    }
    bool locked = false;
    void* base = m_allocator->AllocateLocked(ARENA_SIZE, &locked);
    if (base == nullptr) return nullptr;
    // Unlocked memory is still used; the warning appears once per pool.
    if (!locked && !m_warned_unlocked) {
        m_warned_unlocked = true;
        LogWarning("Cannot lock memory for secrets (RLIMIT_MEMLOCK too low?): keys and passphrases may be swapped to disk\n");
    }
    return m_arenas.emplace_back(base, ARENA_SIZE, locked).Allocate(rounded);
}

void LockedPool::Free(void* ptr)
{
    if (ptr == nullptr) return;
    LOCK(m_mutex);
    for (Arena& arena : m_arenas) {
        if (arena.Contains(ptr)) {
            // A refused address leaves the loop and reaches the throw below, like one outside the
            // arenas.
            if (!arena.Free(ptr)) break;
            return;
        }
    }
    throw std::runtime_error("LockedPool: invalid address not pointing to any arena");
}

LockedPool::Stats LockedPool::GetStats() const
{
    LOCK(m_mutex);
    Stats stats{};
    for (const Arena& arena : m_arenas) arena.AddStats(stats);
    return stats;
}

LockedPoolManager* LockedPoolManager::s_instance{nullptr};

LockedPoolManager::LockedPoolManager() : LockedPool(std::make_unique<PosixLockedPageAllocator>()) {}

void LockedPoolManager::CreateInstance()
{
    // Never destroyed: secrets held by static objects are released during exit, after any
    // destructor of a function-local static would already have run.
    static LockedPoolManager* const instance{new LockedPoolManager()};
    s_instance = instance;
}

LockedPoolManager& LockedPoolManager::Instance()
{
    static std::once_flag once;
    // Concurrent first callers wait here until s_instance is set, so the dereference below never
    // sees null.
    std::call_once(once, CreateInstance);
    return *s_instance;
}
