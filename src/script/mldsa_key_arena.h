// Fixed-size blocks for the signer's expanded ML-DSA keys, carved from one region reserved once.
//
// An expanded ML-DSA-87 key is 67 KiB. Taken from the general heap, a key made and dropped gives
// its pages back to the system and the next one faults them in again, 16 page faults a key, and
// the keys lie spread over thousands of small pages that the signer walks once per signature.
// The arena reserves room for a fixed number of blocks in one region, asks for transparent huge
// pages there, touches no page before a block is first handed out, and hands a freed block to the
// next request. When every block of the region is in use, or a request does not fit a block, the
// general heap serves it as before, so the arena never refuses what the heap would give.
//
// It holds whatever its users put in the blocks; the signer's key cache puts public data only.
// Safe for concurrent use from any number of threads. Every block must be given back before the
// arena is destroyed; one whose blocks may be held to the very end of the process (a process-wide
// cache) lives as long as the process. A destroyed arena with blocks still out leaves its region
// mapped rather than pull memory from under their holders.

#ifndef HALMIRET_SCRIPT_MLDSA_KEY_ARENA_H
#define HALMIRET_SCRIPT_MLDSA_KEY_ARENA_H

#include <util/sync.h>

#include <cstddef>
#include <vector>

class MlDsaKeyArena
{
public:
    //! Blocks are aligned to this, and requests of at most this alignment fit one.
    static constexpr size_t BLOCK_ALIGN = 64;

    /** Room for `blocks` blocks of `block_size` bytes each (rounded up to BLOCK_ALIGN). If the
     *  region cannot be reserved, every request goes to the heap. */
    MlDsaKeyArena(size_t block_size, size_t blocks);
    ~MlDsaKeyArena();
    MlDsaKeyArena(const MlDsaKeyArena&) = delete;
    MlDsaKeyArena& operator=(const MlDsaKeyArena&) = delete;

    /** At least `size` bytes aligned to `align`: a block of the region while one is free and the
     *  request fits it, else from the heap (which throws std::bad_alloc when it has nothing). */
    void* Allocate(size_t size, size_t align);
    /** Takes back what Allocate gave with the same size and alignment. */
    void Deallocate(void* p, size_t size, size_t align) noexcept;

    //! Blocks of the region handed out and not yet taken back.
    size_t BlocksInUse() const;
    //! Whether `p` lies in the region (false when no region could be reserved).
    bool Owns(const void* p) const;

private:
    const size_t m_block_size;
    const size_t m_blocks;
    void* m_mapping{nullptr}; //!< what mmap returned, or null
    size_t m_mapping_size{0};
    unsigned char* m_base{nullptr}; //!< the first block, or null

    mutable Mutex m_mutex;
    //! Blocks below m_untouched were handed out at least once; m_free lists those taken back, the
    //! most recently freed (whose memory is warmest) last.
    size_t m_untouched GUARDED_BY(m_mutex){0};
    std::vector<unsigned char*> m_free GUARDED_BY(m_mutex);
    size_t m_in_use GUARDED_BY(m_mutex){0};
};

/** An allocator for std::allocate_shared that draws from an MlDsaKeyArena. */
template <typename T>
struct MlDsaKeyArenaAllocator {
    using value_type = T;
    MlDsaKeyArena* arena;

    explicit MlDsaKeyArenaAllocator(MlDsaKeyArena& a) noexcept : arena(&a) {}
    template <typename U>
    MlDsaKeyArenaAllocator(const MlDsaKeyArenaAllocator<U>& other) noexcept : arena(other.arena)
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, size_t n) noexcept { arena->Deallocate(p, n * sizeof(T), alignof(T)); }
    template <typename U>
    bool operator==(const MlDsaKeyArenaAllocator<U>& other) const noexcept
    {
        return arena == other.arena;
    }
};

#endif // HALMIRET_SCRIPT_MLDSA_KEY_ARENA_H
