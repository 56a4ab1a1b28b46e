#ifndef HALMIRET_UTIL_SPAN_H
#define HALMIRET_UTIL_SPAN_H

// Non-owning views of contiguous memory. `Span` is std::span; the helpers below convert between
// views of bytes of different element types without copying.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

template <typename T, std::size_t Extent = std::dynamic_extent>
using Span = std::span<T, Extent>;

/** View any contiguous object's bytes as std::byte. */
template <typename T>
inline std::span<const std::byte> AsBytes(std::span<T> s) noexcept
{
    return std::as_bytes(s);
}

template <typename V>
inline auto MakeByteSpan(const V& v) noexcept { return std::as_bytes(std::span{v}); }
template <typename V>
inline auto MakeWritableByteSpan(V&& v) noexcept { return std::as_writable_bytes(std::span{std::forward<V>(v)}); }

/** Byte-like element types that may be reinterpreted as one another. */
template <typename T>
concept ByteType = std::is_same_v<std::remove_cv_t<T>, std::byte> ||
                   std::is_same_v<std::remove_cv_t<T>, unsigned char> ||
                   std::is_same_v<std::remove_cv_t<T>, char> ||
                   std::is_same_v<std::remove_cv_t<T>, signed char>;

inline const unsigned char* UCharCast(const std::byte* b) noexcept { return reinterpret_cast<const unsigned char*>(b); }
inline unsigned char* UCharCast(std::byte* b) noexcept { return reinterpret_cast<unsigned char*>(b); }
inline const unsigned char* UCharCast(const char* c) noexcept { return reinterpret_cast<const unsigned char*>(c); }
inline unsigned char* UCharCast(char* c) noexcept { return reinterpret_cast<unsigned char*>(c); }
inline const unsigned char* UCharCast(const unsigned char* c) noexcept { return c; }
inline unsigned char* UCharCast(unsigned char* c) noexcept { return c; }

/** The same bytes as unsigned char. */
template <ByteType T, std::size_t N>
inline std::span<const unsigned char> UCharSpanCast(std::span<const T, N> s) noexcept
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}
template <ByteType T, std::size_t N>
inline std::span<const unsigned char> UCharSpanCast(std::span<T, N> s) noexcept
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

template <typename V>
inline std::span<const unsigned char> MakeUCharSpan(const V& v) noexcept
{
    return UCharSpanCast(std::span{v});
}

/** The bytes of a string view. */
inline std::span<const std::byte> StringBytes(std::string_view s) noexcept
{
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

#endif
