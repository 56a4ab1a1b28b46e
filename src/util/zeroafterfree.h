#ifndef HALMIRET_UTIL_ZEROAFTERFREE_H
#define HALMIRET_UTIL_ZEROAFTERFREE_H

// An allocator that overwrites every block with zeros before handing it back to the heap.
//
// Serialized records (keys, private wallet data, decrypted values) pass through in-memory
// streams; without this the bytes would survive in freed heap blocks, including the old buffer
// that a growing vector leaves behind on every reallocation. It does not lock memory and does
// not protect bytes while they are in use: for long-lived secrets use the secure allocator.
// Stateless, so all instances compare equal and containers may swap and move freely.
//
// Growing a container default-initialises the new elements: for bytes that leaves them as they
// are, since every user writes a buffer before it reads it (a received packet, a stream's spare
// room). Zero-filling megabytes of a received block only to overwrite them at once cost more
// than decrypting them.

#include <util/secure_wipe.h>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

template <typename T>
struct zero_after_free_allocator {
    using value_type = T;

    zero_after_free_allocator() noexcept = default;
    template <typename U>
    zero_after_free_allocator(const zero_after_free_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if (p != nullptr) SecureWipe(p, sizeof(T) * n);
        std::allocator<T>{}.deallocate(p, n);
    }

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const zero_after_free_allocator<U>&) const noexcept { return true; }
};

#endif
