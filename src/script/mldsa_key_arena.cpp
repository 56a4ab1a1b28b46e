#include <script/mldsa_key_arena.h>

#include <cstdint>
#include <new>

#include <sys/mman.h>

namespace {

//! The size of a transparent huge page on the platforms this runs on; the region starts on one.
constexpr size_t HUGE_PAGE = size_t{2} << 20;

constexpr size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

} // namespace

MlDsaKeyArena::MlDsaKeyArena(size_t block_size, size_t blocks)
    : m_block_size{RoundUp(block_size, BLOCK_ALIGN)}, m_blocks{blocks}
{
    if (m_block_size == 0 || m_blocks == 0 || m_blocks > SIZE_MAX / m_block_size) return;
    const size_t bytes = RoundUp(m_block_size * m_blocks, HUGE_PAGE);
    // Reserved, not committed: a page costs memory only once a block on it is first handed out.
    void* mapping = mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
    if (mapping == MAP_FAILED) return;
    m_mapping = mapping;
    m_mapping_size = bytes + HUGE_PAGE;
    m_base = reinterpret_cast<unsigned char*>(RoundUp(reinterpret_cast<uintptr_t>(mapping), HUGE_PAGE));
#ifdef MADV_HUGEPAGE
    // Only a hint: without huge pages the region still spares the faults of a heap that shrinks
    // and grows again.
    madvise(m_base, bytes, MADV_HUGEPAGE);
#endif
    m_free.reserve(m_blocks);
}

MlDsaKeyArena::~MlDsaKeyArena()
{
    if (m_mapping && BlocksInUse() == 0) munmap(m_mapping, m_mapping_size);
}

void* MlDsaKeyArena::Allocate(size_t size, size_t align)
{
    if (m_base && size <= m_block_size && align <= BLOCK_ALIGN) {
        LOCK(m_mutex);
        unsigned char* block{nullptr};
        if (!m_free.empty()) {
            block = m_free.back();
            m_free.pop_back();
        } else if (m_untouched < m_blocks) {
            block = m_base + m_untouched++ * m_block_size;
        }
        if (block) {
            ++m_in_use;
            return block;
        }
    }
    return ::operator new(size, std::align_val_t{align});
}

void MlDsaKeyArena::Deallocate(void* p, size_t size, size_t align) noexcept
{
    if (!Owns(p)) {
        ::operator delete(p, size, std::align_val_t{align});
        return;
    }
    LOCK(m_mutex);
    m_free.push_back(static_cast<unsigned char*>(p)); // room reserved: never allocates
    --m_in_use;
}

size_t MlDsaKeyArena::BlocksInUse() const
{
    LOCK(m_mutex);
    return m_in_use;
}

bool MlDsaKeyArena::Owns(const void* p) const
{
    const auto at = reinterpret_cast<uintptr_t>(p), base = reinterpret_cast<uintptr_t>(m_base);
    return m_base && at >= base && at - base < m_block_size * m_blocks;
}
