#ifndef HALMIRET_UTIL_BASE58_H
#define HALMIRET_UTIL_BASE58_H

// Base58 text (the alphabet without 0, O, I and l) and Base58 with a 4-byte double SHA-256
// checksum: the text forms of legacy addresses, private keys and extended keys. This layer knows
// nothing of prefixes or payload kinds; callers choose the maximum payload length, which also
// bounds the decoder's work and memory, so arbitrary user text costs at most O(max × length).
//
// Decoders return false on any fault and leave the output untouched (the checksum decoder
// clears it when the bytes decode but the checksum or length is wrong). Pure and thread-safe.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

/** The most characters the Base58 of `size` bytes can take (log(256) / log(58) < 1.38). */
constexpr size_t Base58MaxLength(size_t size) { return size * 138 / 100 + 1; }

/** Base58 of the bytes; each leading zero byte becomes a "1". */
std::string EncodeBase58(std::span<const unsigned char> input);
/** The same text written into `out`, which holds at least Base58MaxLength(input.size())
 *  characters; returns how many were written. No allocation for inputs of keys and addresses. */
size_t EncodeBase58(std::span<const unsigned char> input, std::span<char> out);

/** Decodes a NUL-terminated text, allowing whitespace (9..13, 32) only before and after it.
 *  Fails once the result would exceed `max_ret_len` bytes (leading zero bytes included). */
[[nodiscard]] bool DecodeBase58(const char* psz, std::vector<unsigned char>& vch_ret, int max_ret_len);
/** As above; a string holding a NUL byte anywhere fails. */
[[nodiscard]] bool DecodeBase58(const std::string& str, std::vector<unsigned char>& vch_ret, int max_ret_len);

/** Base58 of the payload followed by the first 4 bytes of its double SHA-256. */
std::string EncodeBase58WithChecksum(std::span<const unsigned char> input);
/** The same text written into `out` (at least Base58MaxLength(input.size() + 4) characters);
 *  returns how many were written. Every copy of the payload is wiped. */
size_t EncodeBase58WithChecksum(std::span<const unsigned char> input, std::span<char> out);
/** Decodes and checks the checksum; on success `vch_ret` is the payload of at most
 *  `max_ret_len` bytes. */
[[nodiscard]] bool DecodeBase58WithChecksum(const std::string& str, std::vector<unsigned char>& vch_ret,
                                            int max_ret_len);

#endif // HALMIRET_UTIL_BASE58_H
