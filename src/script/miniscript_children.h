#ifndef HALMIRET_SCRIPT_MINISCRIPT_CHILDREN_H
#define HALMIRET_SCRIPT_MINISCRIPT_CHILDREN_H

// The vectors a miniscript node is made of, sized for trees of millions of nodes where nearly
// every node is a wrapper (one child) or a combinator (two):
// - Children: a vector of two words that holds one element in place and more on the heap, so a
//   wrapper (the bulk of a deep tree) costs no allocation for its child and its node stays
//   small. Move-only, like the owning pointers it holds.
// - Packed: an immutable vector one pointer wide (size and elements in one heap block, nothing
//   when empty), for the keys and hash that only leaves have.
// Neither is thread-safe for writing.

#include <util/check.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace miniscript::internal {

template <typename T>
class Children
{
public:
    Children() = default;
    /** Takes the elements of `v` in order. */
    Children(std::vector<T>&& v)
    {
        Reserve(v.size());
        for (auto& x : v) push_back(std::move(x));
    }
    /** Holds the one element `one`. */
    explicit Children(T&& one) { push_back(std::move(one)); }
    Children(Children&& other) noexcept : m_size(other.m_size), m_cap(other.m_cap)
    {
        if (other.m_cap > INLINE) {
            m_store.heap = other.m_store.heap;
        } else {
            for (uint32_t i = 0; i < m_size; ++i) {
                new (m_store.in_place + i) T(std::move(other.m_store.in_place[i]));
                other.m_store.in_place[i].~T();
            }
        }
        other.m_size = 0;
        other.m_cap = INLINE;
    }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    ~Children()
    {
        clear();
        if (m_cap > INLINE) std::allocator<T>().deallocate(m_store.heap, m_cap);
    }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T* data() { return m_cap > INLINE ? m_store.heap : m_store.in_place; }
    const T* data() const { return m_cap > INLINE ? m_store.heap : m_store.in_place; }
    T* begin() { return data(); }
    T* end() { return data() + m_size; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + m_size; }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }
    T& back() { return data()[m_size - 1]; }
    const T& back() const { return data()[m_size - 1]; }

    void push_back(T&& x)
    {
        if (m_size == m_cap) Reserve(m_cap * 2);
        new (data() + m_size) T(std::move(x));
        ++m_size;
    }
    void pop_back()
    {
        Assert(m_size > 0);
        data()[--m_size].~T();
    }
    void clear()
    {
        while (m_size > 0) pop_back();
    }

private:
    static constexpr uint32_t INLINE = 1;

    void Reserve(size_t cap)
    {
        if (cap <= m_cap) return;
        Assert(cap <= UINT32_MAX);
        T* heap = std::allocator<T>().allocate(cap);
        T* old = data();
        for (uint32_t i = 0; i < m_size; ++i) {
            new (heap + i) T(std::move(old[i]));
            old[i].~T();
        }
        if (m_cap > INLINE) std::allocator<T>().deallocate(m_store.heap, m_cap);
        m_store.heap = heap;
        m_cap = static_cast<uint32_t>(cap);
    }

    union Store {
        Store() {}
        ~Store() {}
        T in_place[INLINE];
        T* heap;
    };

    uint32_t m_size{0};
    uint32_t m_cap{INLINE};
    Store m_store;
};

template <typename T>
class Packed
{
public:
    Packed() = default;
    Packed(std::vector<T> v) { Fill(v.size(), [&](size_t i) { return std::move(v[i]); }); }
    Packed(const Packed& other) { Fill(other.size(), [&](size_t i) { return other[i]; }); }
    Packed& operator=(const Packed&) = delete;
    ~Packed()
    {
        if (!m_block) return;
        for (size_t i = 0; i < size(); ++i) data()[i].~T();
        ::operator delete(m_block, std::align_val_t{ALIGN});
    }

    size_t size() const { return m_block ? *reinterpret_cast<const size_t*>(m_block) : 0; }
    bool empty() const { return m_block == nullptr; }
    const T* data() const { return m_block ? std::launder(reinterpret_cast<const T*>(m_block + OFFSET)) : nullptr; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    const T& operator[](size_t i) const { return data()[i]; }
    std::vector<T> ToVector() const { return {begin(), end()}; }

    friend bool operator==(const Packed& a, const Packed& b) { return std::ranges::equal(a, b); }

private:
    static constexpr size_t ALIGN = std::max(alignof(T), alignof(size_t));
    static constexpr size_t OFFSET = (sizeof(size_t) + alignof(T) - 1) / alignof(T) * alignof(T);

    T* data() { return std::launder(reinterpret_cast<T*>(m_block + OFFSET)); }

    template <typename Get>
    void Fill(size_t n, Get get)
    {
        if (n == 0) return;
        m_block = static_cast<unsigned char*>(::operator new(OFFSET + n * sizeof(T), std::align_val_t{ALIGN}));
        *reinterpret_cast<size_t*>(m_block) = 0;
        // Counted up as elements are made, so a throwing copy leaves a block the destructor frees.
        for (size_t i = 0; i < n; ++i) {
            new (m_block + OFFSET + i * sizeof(T)) T(get(i));
            ++*reinterpret_cast<size_t*>(m_block);
        }
    }

    unsigned char* m_block{nullptr};
};

} // namespace miniscript::internal

#endif // HALMIRET_SCRIPT_MINISCRIPT_CHILDREN_H
