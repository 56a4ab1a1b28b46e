// The memory pool of the coin cache's map: small blocks (at most 152 bytes, alignment at most
// 8) are carved from 256 KiB chunks and recycled through per-size free lists, larger ones go to
// the general allocator. Chunks go back to the system only when the pool is destroyed, which
// keeps the cache's memory estimate exact: it is a count of chunks, not a guess per node.
// Not thread-safe; one pool serves one map.
#ifndef HALMIRET_COINS_CHUNKED_POOL_H
#define HALMIRET_COINS_CHUNKED_POOL_H

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <new>
#include <type_traits>

class ChunkedPool
{
public:
    static constexpr size_t CHUNK_SIZE{262'144};
    static constexpr size_t MAX_BLOCK_SIZE{152};
    static constexpr size_t ALIGN{8};

    ChunkedPool() { NewChunk(); }
    ChunkedPool(const ChunkedPool&) = delete;
    ChunkedPool& operator=(const ChunkedPool&) = delete;

    void* Allocate(size_t bytes, size_t alignment)
    {
        if (bytes > MAX_BLOCK_SIZE || alignment > ALIGN) return ::operator new(bytes, std::align_val_t{alignment});
        const size_t size = RoundUp(bytes);
        FreeBlock*& head = m_free[size / ALIGN];
        if (head) {
            FreeBlock* block = head;
            head = block->next;
            return block;
        }
        if (static_cast<size_t>(m_end - m_cur) < size) {
            // Keep the chunk's tail for requests of exactly its size.
            if (const size_t rest = m_end - m_cur; rest > 0) Push(m_cur, rest);
            NewChunk();
        }
        void* out = m_cur;
        m_cur += size;
        return out;
    }

    void Deallocate(void* p, size_t bytes, size_t alignment) noexcept
    {
        if (bytes > MAX_BLOCK_SIZE || alignment > ALIGN) {
            ::operator delete(p, std::align_val_t{alignment});
            return;
        }
        Push(static_cast<std::byte*>(p), RoundUp(bytes));
    }

    size_t NumChunks() const noexcept { return m_chunks.size(); }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    struct ChunkDeleter {
        void operator()(std::byte* p) const noexcept { ::operator delete(p, std::align_val_t{ALIGN}); }
    };

    std::list<std::unique_ptr<std::byte, ChunkDeleter>> m_chunks;
    std::array<FreeBlock*, MAX_BLOCK_SIZE / ALIGN + 1> m_free{};
    std::byte* m_cur{nullptr};
    std::byte* m_end{nullptr};

    static constexpr size_t RoundUp(size_t bytes) noexcept { return bytes == 0 ? ALIGN : (bytes + ALIGN - 1) & ~(ALIGN - 1); }

    void Push(std::byte* p, size_t size) noexcept
    {
        FreeBlock* block = ::new (p) FreeBlock{m_free[size / ALIGN]};
        m_free[size / ALIGN] = block;
    }

    void NewChunk()
    {
        auto* chunk = static_cast<std::byte*>(::operator new(CHUNK_SIZE, std::align_val_t{ALIGN}));
        m_chunks.emplace_back(chunk);
        m_cur = chunk;
        m_end = chunk + CHUNK_SIZE;
    }
};

#endif
