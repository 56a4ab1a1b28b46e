/*
 * Moves integers between host order and a fixed byte order, so that stored or transmitted bytes
 * mean the same on every host. Each function pairs a memcpy with a byte swap that is compiled in
 * only where the host order differs from the named one. No function checks a length: the caller
 * guarantees as many accessible bytes as the width in the name.
 */
#ifndef HALMIRET_UTIL_ENDIAN_H
#define HALMIRET_UTIL_ENDIAN_H

// Fixed-width little- and big-endian loads and stores from unaligned byte pointers. The memcpy
// forms compile to single moves on x86-64; the byte swaps are the compiler's builtins.

#include <bit>
#include <cstdint>
#include <cstring>

inline uint16_t ReadLE16(const unsigned char* p) noexcept
{
    uint16_t x;
    // Copying, rather than casting the pointer, is what permits any alignment and avoids breaking
    // the aliasing rules.
    std::memcpy(&x, p, 2);
    // Bytes 01 02 must yield 0x0201 on every host; a big-endian one loads 0x0102 and needs the
    // swap.
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap16(x);
    return x;
}
inline uint32_t ReadLE32(const unsigned char* p) noexcept
{
    uint32_t x;
    std::memcpy(&x, p, 4);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
    return x;
}
inline uint64_t ReadLE64(const unsigned char* p) noexcept
{
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
}
inline void WriteLE16(unsigned char* p, uint16_t x) noexcept
{
    // The swap comes before the copy and changes only the by-value parameter, not the caller's
    // variable.
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap16(x);
    std::memcpy(p, &x, 2);
}
inline void WriteLE32(unsigned char* p, uint32_t x) noexcept
{
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
    std::memcpy(p, &x, 4);
}
inline void WriteLE64(unsigned char* p, uint64_t x) noexcept
{
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    std::memcpy(p, &x, 8);
}
inline uint16_t ReadBE16(const unsigned char* p) noexcept
{
    uint16_t x;
    std::memcpy(&x, p, 2);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap16(x);
    return x;
}
inline uint32_t ReadBE32(const unsigned char* p) noexcept
{
    uint32_t x;
    std::memcpy(&x, p, 4);
    // Here little-endian hosts swap: bytes 00 00 01 02 load as 0x02010000 and become 0x00000102.
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap32(x);
    return x;
}
inline uint64_t ReadBE64(const unsigned char* p) noexcept
{
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    return x;
}
inline void WriteBE16(unsigned char* p, uint16_t x) noexcept
{
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap16(x);
    std::memcpy(p, &x, 2);
}
inline void WriteBE32(unsigned char* p, uint32_t x) noexcept
{
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap32(x);
    std::memcpy(p, &x, 4);
}
inline void WriteBE64(unsigned char* p, uint64_t x) noexcept
{
    // Storing 1 writes seven zero bytes and then 01, so byte-wise comparison of stored values
    // follows numeric order.
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    std::memcpy(p, &x, 8);
}

#endif
