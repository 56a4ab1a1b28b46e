#ifndef HALMIRET_UTIL_PREVECTOR_H
#define HALMIRET_UTIL_PREVECTOR_H

// prevector<N, T>: a vector that keeps up to N elements inside the object and moves to the heap
// beyond that, so the common short contents (scripts, addresses) cost no allocation.
//
// Semantics are those of std::vector for trivially copyable element types, with these rules:
// - resize value-initializes (zero-fills) new elements;
// - inserting into a full vector grows the capacity to one and a half times the new size;
// - shrinking never gives memory back (shrink_to_fit does, and returns to inline storage when
//   the contents fit);
// - ordering compares sizes first, then the elements in order;
// - a failed heap allocation stops the process (there is no meaningful recovery for the hot
//   paths that use it).
// Iterators are plain pointers and are invalidated like std::vector's (any growth, and every
// move between inline and heap storage). Not thread-safe: one writer, or many readers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <type_traits>

template <unsigned int N, typename T, typename Size = uint32_t, typename Diff = int32_t>
class prevector
{
    static_assert(std::is_trivially_copyable_v<T>, "prevector moves its elements with memcpy");
    static_assert(N > 0);

public:
    using value_type = T;
    using size_type = Size;
    using difference_type = Diff;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

private:
    struct Heap {
        T* ptr;
        size_type capacity;
    };
    // Inline when m_size <= N, and then m_size is the element count; on the heap otherwise, with
    // the count m_size - N - 1. One field thus tells both the storage and the size.
    union {
        alignas(T) unsigned char m_direct[sizeof(T) * N];
        Heap m_heap{nullptr, 0}; // initialised only so that no path reads indeterminate bytes
    };
    size_type m_size{0};

    T* DirectPtr() { return reinterpret_cast<T*>(m_direct); }
    const T* DirectPtr() const { return reinterpret_cast<const T*>(m_direct); }

    void SetSize(size_type n) { m_size = is_direct() ? n : static_cast<size_type>(n + N + 1); }

    [[noreturn]] static void AllocationFailed()
    {
        std::fputs("prevector: out of memory\n", stderr);
        std::abort();
    }

    // The slow path, kept out of line: it allocates anyway, and when inlined GCC folds the bodies
    // of different inline sizes into one another and then warns about bounds it invented.
    [[gnu::noinline]] void ChangeCapacity(size_type new_capacity)
    {
        const size_type n = size();
        if (new_capacity <= N) {
            if (!is_direct()) {
                T* heap = m_heap.ptr;
                std::memcpy(m_direct, heap, n * sizeof(T));
                std::free(heap);
                m_size = n;
            }
            return;
        }
        if (is_direct()) {
            T* heap = static_cast<T*>(std::malloc(sizeof(T) * new_capacity));
            if (!heap) AllocationFailed();
            std::memcpy(heap, DirectPtr(), n * sizeof(T));
            m_heap.ptr = heap;
            m_heap.capacity = new_capacity;
            m_size = static_cast<size_type>(n + N + 1);
        } else {
            T* heap = static_cast<T*>(std::realloc(m_heap.ptr, sizeof(T) * new_capacity));
            if (!heap) AllocationFailed();
            m_heap.ptr = heap;
            m_heap.capacity = new_capacity;
        }
    }

    // Room for `extra` more elements, growing by half again when the vector is full.
    T* GrowFor(size_type extra)
    {
        const size_type new_size = static_cast<size_type>(size() + extra);
        if (capacity() < new_size) ChangeCapacity(static_cast<size_type>(new_size + (new_size >> 1)));
        return data();
    }

    // Opens a gap of `count` elements at index `at`; returns its start.
    T* OpenGap(size_type at, size_type count)
    {
        const size_type n = size();
        T* p = GrowFor(count);
        std::memmove(p + at + count, p + at, (n - at) * sizeof(T));
        SetSize(static_cast<size_type>(n + count));
        return p + at;
    }

    void FreeHeap()
    {
        if (!is_direct()) std::free(m_heap.ptr);
    }

public:
    prevector() noexcept {}
    explicit prevector(size_type n) { resize(n); }
    prevector(size_type n, const T& value) { assign(n, value); }
    template <std::input_iterator It>
    prevector(It first, It last) { assign(first, last); }
    prevector(std::initializer_list<T> list) { assign(list.begin(), list.end()); }

    prevector(const prevector& other)
    {
        const size_type n = other.size();
        if (n > N) ChangeCapacity(n);
        std::memcpy(data(), other.data(), n * sizeof(T));
        SetSize(n);
    }
    prevector(prevector&& other) noexcept
    {
        std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(prevector));
        other.m_size = 0; // the heap block, if any, now belongs to this one
    }
    prevector& operator=(const prevector& other)
    {
        if (&other == this) return *this;
        assign(other.begin(), other.end());
        return *this;
    }
    prevector& operator=(prevector&& other) noexcept
    {
        if (&other == this) return *this;
        FreeHeap();
        std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(prevector));
        other.m_size = 0;
        return *this;
    }
    ~prevector() { FreeHeap(); }

    bool is_direct() const noexcept { return m_size <= N; }
    size_type size() const noexcept { return is_direct() ? m_size : static_cast<size_type>(m_size - N - 1); }
    bool empty() const noexcept { return size() == 0; }
    size_type capacity() const noexcept { return is_direct() ? N : m_heap.capacity; }
    /** Bytes held on the heap (0 while inline). */
    size_t allocated_memory() const noexcept { return is_direct() ? 0 : sizeof(T) * m_heap.capacity; }

    T* data() noexcept { return is_direct() ? DirectPtr() : m_heap.ptr; }
    const T* data() const noexcept { return is_direct() ? DirectPtr() : m_heap.ptr; }
    iterator begin() noexcept { return data(); }
    const_iterator begin() const noexcept { return data(); }
    iterator end() noexcept { return data() + size(); }
    const_iterator end() const noexcept { return data() + size(); }
    reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

    T& operator[](size_type i) { return data()[i]; }
    const T& operator[](size_type i) const { return data()[i]; }
    T& front() { return data()[0]; }
    const T& front() const { return data()[0]; }
    T& back() { return data()[size() - 1]; }
    const T& back() const { return data()[size() - 1]; }

    void assign(size_type n, const T& value)
    {
        const T copy = value; // value may live inside this vector
        clear();
        if (capacity() < n) ChangeCapacity(n);
        std::fill_n(data(), n, copy);
        SetSize(n);
    }
    template <std::input_iterator It>
    void assign(It first, It last)
    {
        clear();
        if constexpr (std::forward_iterator<It>) {
            const auto n = static_cast<size_type>(std::distance(first, last));
            if (capacity() < n) ChangeCapacity(n);
            std::copy(first, last, data());
            SetSize(n);
        } else {
            for (; first != last; ++first) push_back(*first);
        }
    }

    void resize(size_type n)
    {
        const size_type cur = size();
        if (n <= cur) {
            SetSize(n);
            return;
        }
        if (capacity() < n) ChangeCapacity(n);
        std::fill(data() + cur, data() + n, T{});
        SetSize(n);
    }
    void reserve(size_type n)
    {
        if (capacity() < n) ChangeCapacity(n);
    }
    void shrink_to_fit() { ChangeCapacity(size()); }
    void clear() noexcept { SetSize(0); }

    iterator insert(const_iterator pos, const T& value)
    {
        const T copy = value;
        T* p = OpenGap(static_cast<size_type>(pos - begin()), 1);
        *p = copy;
        return p;
    }
    iterator insert(const_iterator pos, size_type count, const T& value)
    {
        const T copy = value;
        T* p = OpenGap(static_cast<size_type>(pos - begin()), count);
        std::fill_n(p, count, copy);
        return p;
    }
    template <std::forward_iterator It>
    iterator insert(const_iterator pos, It first, It last)
    {
        const auto at = static_cast<size_type>(pos - begin());
        const auto count = static_cast<size_type>(std::distance(first, last));
        // The source must not be this vector's own storage, which the gap may move.
        T* p = OpenGap(at, count);
        std::copy(first, last, p);
        return p;
    }

    iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
    iterator erase(const_iterator first, const_iterator last)
    {
        T* p = data();
        const auto at = static_cast<size_type>(first - p);
        const auto count = static_cast<size_type>(last - first);
        const size_type n = size();
        std::memmove(p + at, p + at + count, (n - at - count) * sizeof(T));
        SetSize(static_cast<size_type>(n - count));
        return p + at;
    }

    void push_back(const T& value)
    {
        const T copy = value;
        const size_type n = size();
        GrowFor(1)[n] = copy;
        SetSize(static_cast<size_type>(n + 1));
    }
    template <typename... Args>
    T& emplace_back(Args&&... args)
    {
        const T made(std::forward<Args>(args)...);
        push_back(made);
        return back();
    }
    void pop_back() { SetSize(static_cast<size_type>(size() - 1)); }

    void swap(prevector& other) noexcept
    {
        unsigned char tmp[sizeof(prevector)];
        std::memcpy(tmp, static_cast<const void*>(this), sizeof(prevector));
        std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(prevector));
        std::memcpy(static_cast<void*>(&other), tmp, sizeof(prevector));
    }

    friend bool operator==(const prevector& a, const prevector& b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator<(const prevector& a, const prevector& b)
    {
        if (a.size() != b.size()) return a.size() < b.size();
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator>(const prevector& a, const prevector& b) { return b < a; }
    friend bool operator<=(const prevector& a, const prevector& b) { return !(b < a); }
    friend bool operator>=(const prevector& a, const prevector& b) { return !(a < b); }
};

#endif
