#ifndef HALMIRET_UTIL_SECURE_WIPE_H
#define HALMIRET_UTIL_SECURE_WIPE_H

#include <cstddef>
#include <cstring>

/** Overwrite `len` bytes at `ptr` with zeros in a way the optimiser cannot drop, even when the
 *  memory is freed or goes out of scope right after. Used for keys, seeds and passphrases. */
inline void SecureWipe(void* ptr, std::size_t len) noexcept
{
    if (len == 0) return;
    std::memset(ptr, 0, len);
    // The memory clobber makes the compiler assume the zeroed bytes are read.
    __asm__ __volatile__("" : : "r"(ptr) : "memory");
}

#endif
