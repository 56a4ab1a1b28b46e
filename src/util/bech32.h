#ifndef HALMIRET_UTIL_BECH32_H
#define HALMIRET_UTIL_BECH32_H

// Bech32 (checksum constant 1) and bech32m (constant 0x2bc830a3) text: a human-readable part,
// the separator "1" (the last one in the text), 5-bit data values in the 32-character alphabet
// and a 6-value BCH checksum. Witness addresses, the ML-DSA script address and codex32 shares
// use these pieces.
//
// Decoding never throws and never reads past its input: a bad text gives Encoding::NONE.
// FindErrors names the fault of a text that did not decode and, for a checksum fault, the
// positions of up to two characters whose correction makes it valid. Encoding asserts on
// caller errors (an upper-case human-readable part, values of 32 or more). Tables are built at
// compile time; everything is pure and thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bech32 {

enum class Encoding {
    NONE = 0,    //!< no valid checksum
    BECH32 = 1,  //!< BIP 173
    BECH32M = 2, //!< BIP 350
};

/** Values of 5 bits, one per byte. */
using Data = std::vector<uint8_t>;

struct Decoded {
    Encoding encoding{Encoding::NONE};
    std::string hrp; //!< lower case
    Data data;       //!< without the checksum
};

constexpr size_t CHECKSUM_SIZE = 6;

/** 1 or 0x2bc830a3; any other encoding is a fatal assertion. */
uint32_t EncodingConstant(Encoding encoding);

/** The 30-bit BCH residue of the values (1 for none). */
uint32_t ChecksumResidue(const Data& values);

/** hrp high bits, 0, hrp low bits, then the values: what the checksum covers. */
Data ChecksumInput(std::string_view hrp, const Data& values);

/** hrp, "1", the values and their checksum, all lower case. */
std::string EncodeWithChecksum(Encoding encoding, std::string_view hrp, const Data& values);

/** Decodes a text of at most `limit` characters. */
Decoded DecodeText(std::string_view str, size_t limit);

/** Adds the position of every byte outside 33..126 and every letter whose case differs from the
 *  first letter seen; true when none was added. */
bool ScanCharacters(std::string_view str, std::vector<int>& errors);

/** For a text that did not decode: the message ("" when it does decode under one constant) and
 *  the positions in error. */
std::pair<std::string, std::vector<int>> FindErrors(std::string_view str, size_t limit);

namespace internal {

/** hrp, "1" and the charset characters of values and checksum. */
std::string Encode(std::string_view hrp, const Data& values, const Data& checksum);

/** Splits a text into its lower-cased hrp and all its values (checksum included); an empty hrp
 *  and no values when the text is malformed, longer than `limit` or has fewer than
 *  `checksum_length` values. */
std::pair<std::string, Data> ParseParts(std::string_view str, size_t limit, size_t checksum_length);

} // namespace internal

} // namespace bech32

/**
 * Regroups a bit string between groups of `from_bits` and `to_bits` (each 1..8), most significant
 * bits first, appending to `out`. With `pad` leftover bits are shifted up into one last group
 * filled with zeros; without it, leftover bits must be fewer than `from_bits` and all zero, or
 * the result is false.
 */
[[nodiscard]] bool RegroupBits(int from_bits, int to_bits, bool pad, std::span<const uint8_t> in,
                               std::vector<uint8_t>& out);

#endif // HALMIRET_UTIL_BECH32_H
