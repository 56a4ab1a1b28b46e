#ifndef HALMIRET_UTIL_SECURE_H
#define HALMIRET_UTIL_SECURE_H

// Containers for secrets. `secure_allocator` draws from the process-wide locked pool and wipes
// every block before it goes back; an exhausted pool (or a block over 256 KiB) throws
// std::bad_alloc. `SecureString` is a std::basic_string over it that also closes the hole of
// the short-string optimisation: a plain string keeps up to 15 characters inside the object,
// where the allocator never sees them, so a short passphrase would be neither locked nor
// wiped. SecureString therefore always holds its characters in pool storage (every
// constructor reserves first, shrink_to_fit is withheld, a moved-from string keeps a pool
// buffer) and wipes its buffer when destroyed.
//
// Thread safety is that of std::basic_string; the pool itself is thread-safe.

#include <util/lockedpool.h>
#include <util/secure_wipe.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <string_view>

template <typename T>
struct secure_allocator {
    using value_type = T;

    secure_allocator() noexcept = default;
    template <typename U>
    secure_allocator(const secure_allocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* p = LockedPoolManager::Instance().Allocate(sizeof(T) * n);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if (p == nullptr) return;
        SecureWipe(p, sizeof(T) * n);
        LockedPoolManager::Instance().Free(p);
    }

    template <typename U>
    bool operator==(const secure_allocator<U>&) const noexcept { return true; }
};

using SecureStringBase = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;

class SecureString : public SecureStringBase
{
public:
    /** Beyond the inline buffer of every std::string implementation in use. */
    static constexpr size_type MIN_CAPACITY{32};

    SecureString() { reserve(MIN_CAPACITY); }
    SecureString(const char* s) : SecureString(std::string_view{s}) {}
    SecureString(const char* s, size_type n) : SecureString(std::string_view{s, n}) {}
    explicit SecureString(std::string_view s) { Fill(s); }
    SecureString(size_type count, char c)
    {
        reserve(std::max(count, MIN_CAPACITY));
        append(count, c);
    }
    SecureString(const SecureStringBase& other) { Fill(other); }
    SecureString(const SecureString& other) : SecureStringBase() { Fill(other); }
    // Swapping leaves the source with this object's fresh pool buffer instead of an empty
    // inline one, so text assigned to a moved-from string is still protected.
    SecureString(SecureString&& other) : SecureString() { swap(other); }

    SecureString& operator=(const SecureString& other)
    {
        assign(other);
        return *this;
    }
    SecureString& operator=(SecureString&& other) noexcept
    {
        swap(other);
        return *this;
    }
    SecureString& operator=(std::string_view s)
    {
        assign(s);
        return *this;
    }
    SecureString& operator=(const char* s) { return *this = std::string_view{s}; }

    ~SecureString() { SecureWipe(data(), capacity()); }

    SecureString substr(size_type pos = 0, size_type n = npos) const
    {
        return SecureString(std::string_view(*this).substr(pos, n));
    }

    /** Would move short contents into the inline buffer. */
    void shrink_to_fit() = delete;

    friend SecureString operator+(const SecureString& a, std::string_view b)
    {
        SecureString out;
        out.reserve(a.size() + b.size());
        out.append(a).append(b);
        return out;
    }
    friend SecureString operator+(std::string_view a, const SecureString& b)
    {
        SecureString out;
        out.reserve(a.size() + b.size());
        out.append(a).append(b);
        return out;
    }
    friend SecureString operator+(const SecureString& a, const SecureString& b) { return a + std::string_view(b); }
    friend SecureString operator+(const SecureString& a, const char* b) { return a + std::string_view(b); }
    friend SecureString operator+(const char* a, const SecureString& b) { return std::string_view(a) + b; }
    friend SecureString operator+(const SecureString& a, char b) { return a + std::string_view(&b, 1); }

private:
    void Fill(std::string_view s)
    {
        reserve(std::max(s.size(), MIN_CAPACITY));
        append(s);
    }
};

#endif
