#ifndef HALMIRET_SCRIPT_DESCRIPTOR_CHECKSUM_H
#define HALMIRET_SCRIPT_DESCRIPTOR_CHECKSUM_H

// Descriptor text: the 8-character checksum that may follow a descriptor behind "#" (a BCH code
// over the descriptor's characters, written in the bech32 alphabet), and the three primitives
// with which the descriptor parsers consume their input span. Pure functions, reentrant; the
// character tables are constants.

#include <util/span.h>

#include <cstdint>
#include <string>

/** One step of the checksum's polynomial over 40-bit states. */
uint64_t DescriptorPolyMod(uint64_t c, int val);

/** The checksum of `span`, or "" when a character lies outside the descriptor character set. */
std::string ComputeDescriptorChecksum(Span<const char> span);

/**
 * Checks the optional "#checksum" of `sp` (required when `require_checksum`). On success `sp` is
 * narrowed to the text before "#", `out_checksum` (when given) receives the computed checksum and
 * the result is true; on failure both are left alone and `error` holds the reason.
 */
bool CheckDescriptorChecksum(Span<const char>& sp, bool require_checksum, std::string& error,
                             std::string* out_checksum = nullptr);

/** `descriptor` + "#" + its checksum (a bare "#" when it holds a character outside the set). */
std::string AppendDescriptorChecksum(const std::string& descriptor);

/** The checksum of the text before "#", or "" when the text fails the check (a given checksum
 *  that does not match included). */
std::string DescriptorChecksumOf(const std::string& descriptor);

/** Consumes `lit` when `sp` begins with it. */
bool MatchLiteral(const std::string& lit, Span<const char>& sp);
/** When `sp` is name "(" ... ")" as a whole, narrows it to the text between the brackets. The
 *  brackets in between are not checked. */
bool MatchCall(const std::string& name, Span<const char>& sp);
/** The leading expression of `sp`: up to the first ",", ")" or "}" outside brackets ("(" and "{"
 *  share one nesting level). `sp` is advanced to that character, or emptied. */
Span<const char> TakeExpression(Span<const char>& sp);

#endif // HALMIRET_SCRIPT_DESCRIPTOR_CHECKSUM_H
