#ifndef HALMIRET_UTIL_BIP32_H
#define HALMIRET_UTIL_BIP32_H

// Text form of BIP 32 key paths: "m/44'/0'/0'/0/5". A step is a 32-bit child index; bit 31 marks
// a hardened step, written as its index without that bit followed by "'" or "h". Pure and
// thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/** Hardened child indices carry this bit. */
inline constexpr uint32_t BIP32_HARDENED_KEY_LIMIT = 0x80000000;

/**
 * "/" and the index (hardened bit cleared) for each step, followed for a hardened step by "'"
 * when `apostrophe` is set or "h" when it is not. An empty path gives "".
 */
std::string HDKeypathToString(const std::vector<uint32_t>& path, bool apostrophe);

/** "m" followed by HDKeypathToString(path, apostrophe); an empty path gives "m". */
std::string HDKeypathToStringWithRoot(const std::vector<uint32_t>& path, bool apostrophe);

/**
 * Parses "m" followed by zero or more "/step", a step being decimal digits below 2^31 with an
 * optional "'" or "h" for hardened. On success `path` holds the steps and the result is true. On
 * failure the result is false and `path` holds the steps parsed before the bad one.
 */
[[nodiscard]] bool ParseHDKeypathString(std::string_view text, std::vector<uint32_t>& path);

#endif
