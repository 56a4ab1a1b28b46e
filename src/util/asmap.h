#ifndef HALMIRET_UTIL_ASMAP_H
#define HALMIRET_UTIL_ASMAP_H

// The autonomous-system map: a compact program, read as a vector of bits, that assigns an AS
// number to each IP address (given as 128 bits, IPv4 in its IPv6-mapped form). Peers are grouped
// by AS so that one network operator cannot fill every outbound slot.
//
// Program: from the first bit, instructions of a type code followed by one number, each number
// an exponent-mantissa code (a class chosen by a run of 1 bits ended by a 0, then that class's
// mantissa bits, most significant first):
//   RETURN (0) asn        the address maps to asn;
//   JUMP (1) offset       consume one address bit; when it is 1, skip `offset` program bits;
//   MATCH (2) pattern     the next (bit width of pattern - 1) address bits must equal the
//                         pattern below its leading 1, else the address maps to the default;
//   DEFAULT (3) asn       the default AS number (initially 0) becomes asn.
// A map read from a file must pass SanityCheckAsmap before Interpret is used on it. Pure and
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

/**
 * The AS number that `asmap` assigns to the address `ip` (128 bits, most significant first), 0
 * when it assigns none. A map that did not pass SanityCheckAsmap cannot crash it or make it
 * loop: a malformed instruction, a jump out of the map or running out of map or address bits
 * gives 0.
 */
uint32_t Interpret(const std::vector<bool>& asmap, const std::vector<bool>& ip);

/**
 * A checked map packed for lookups: its bits in reading order, 64 to a word, so numbers are read
 * with shifts instead of bit by bit. Answers exactly as Interpret does. Immutable, thread-safe.
 */
class AsmapLookup
{
public:
    explicit AsmapLookup(const std::vector<bool>& asmap);

    /** Interpret for a 128-bit address given as 16 bytes, the first bit the top bit of byte 0. */
    uint32_t Lookup(std::span<const uint8_t, 16> ip) const;

private:
    std::vector<uint64_t> m_words;
    size_t m_bit_count;
};

/**
 * Proves that every address of `bits` bits (at most 128) runs through `asmap` to a RETURN or a
 * failed MATCH without a malformed instruction, a jump outside the map or beyond a pending jump
 * target, or reading past the map's or the address's end. The map must be laid out as a tree:
 * each jump's not-taken branch ends (in a RETURN) exactly where its target begins, and after the
 * last RETURN only up to 7 zero bits of byte padding may follow. Linear in the map's size, with
 * memory bounded by the address length.
 */
[[nodiscard]] bool SanityCheckAsmap(const std::vector<bool>& asmap, int bits = 128);

#endif
