#include <util/asmap.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <span>

namespace {

constexpr uint32_t INVALID = 0xFFFFFFFF;

enum class Instruction : uint32_t { RETURN = 0, JUMP = 1, MATCH = 2, DEFAULT = 3 };

// Class bit sizes of the four number kinds.
constexpr std::array<uint8_t, 3> TYPE_BIT_SIZES{0, 0, 1};
constexpr std::array<uint8_t, 10> ASN_BIT_SIZES{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
constexpr std::array<uint8_t, 8> MATCH_BIT_SIZES{1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<uint8_t, 26> JUMP_BIT_SIZES{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                                 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

// Bit access to a map held as std::vector<bool>, the form files are decoded into.
struct BoolBits {
    const std::vector<bool>& bits;
    size_t size() const { return bits.size(); }
    bool Bit(size_t pos) const { return bits[pos]; }
    uint32_t Read(size_t pos, unsigned n) const
    {
        uint32_t val = 0;
        for (unsigned b = 0; b < n; ++b) val = (val << 1) | uint32_t{bits[pos + b]};
        return val;
    }
    size_t LeadingOnes(size_t pos, size_t limit) const
    {
        size_t k = 0;
        while (k < limit && pos + k < bits.size() && bits[pos + k]) ++k;
        return k;
    }
};

// Bit access to words holding the bits in reading order, the first bit highest: a number is
// read from at most two words with shifts instead of bit by bit.
struct WordBits {
    std::span<const uint64_t> words;
    size_t bit_count;
    size_t size() const { return bit_count; }
    bool Bit(size_t pos) const { return (words[pos >> 6] >> (63 - (pos & 63))) & 1; }
    uint32_t Read(size_t pos, unsigned n) const
    {
        if (n == 0) return 0;
        const size_t word = pos >> 6;
        const unsigned offset = pos & 63;
        // The n bits starting at `offset`, gathered at the top of a 64-bit window (n <= 32).
        uint64_t window = words[word] << offset;
        if (offset + n > 64) window |= words[word + 1] >> (64 - offset);
        return static_cast<uint32_t>(window >> (64 - n));
    }
    size_t LeadingOnes(size_t pos, size_t limit) const
    {
        // Bits past the end are stored as 0, so the count stops there by itself. Runs are at
        // most 25 long, within one 64-bit window.
        const unsigned offset = pos & 63;
        uint64_t window = words[pos >> 6] << offset;
        if (offset) window |= words[(pos >> 6) + 1] >> (64 - offset);
        return std::min<size_t>(std::countl_one(window), limit);
    }
};

// The value added by skipping classes 0..c-1, for each class c.
template <size_t N>
constexpr std::array<uint32_t, N> ClassBases(const std::array<uint8_t, N>& bit_sizes)
{
    std::array<uint32_t, N> bases{};
    for (size_t c = 1; c < N; ++c) bases[c] = bases[c - 1] + (uint32_t{1} << bit_sizes[c - 1]);
    return bases;
}

// Decodes one number at `pos`, advancing it. Each class but the last is announced by a 0 bit
// after the 1 bits that skipped the classes before it; the last class needs no terminator.
// INVALID when the map ends first. Every decodable value stays below 2^31 (the largest, a jump,
// is 17 + (2^5 + ... + 2^29) + 2^30 - 1), so INVALID is never a real value.
template <const auto& BIT_SIZES, uint32_t MINVAL, typename Bits>
uint32_t DecodeBits(const Bits& map, size_t& pos)
{
    static constexpr auto BASES = ClassBases(BIT_SIZES);
    constexpr size_t LAST = BIT_SIZES.size() - 1;
    const size_t c = map.LeadingOnes(pos, LAST); // the class: one skipped class per 1 bit
    pos += c;
    if (c < LAST) {
        if (pos >= map.size()) return INVALID; // the terminating 0 is missing
        ++pos;
    }
    const unsigned width = BIT_SIZES[c];
    if (map.size() - pos < width) return INVALID;
    const uint32_t val = MINVAL + BASES[c] + map.Read(pos, width);
    pos += width;
    return val;
}

template <typename Bits>
uint32_t DecodeType(const Bits& map, size_t& pos) { return DecodeBits<TYPE_BIT_SIZES, 0>(map, pos); }
template <typename Bits>
uint32_t DecodeASN(const Bits& map, size_t& pos) { return DecodeBits<ASN_BIT_SIZES, 1>(map, pos); }
template <typename Bits>
uint32_t DecodeMatch(const Bits& map, size_t& pos) { return DecodeBits<MATCH_BIT_SIZES, 2>(map, pos); }
template <typename Bits>
uint32_t DecodeJump(const Bits& map, size_t& pos) { return DecodeBits<JUMP_BIT_SIZES, 17>(map, pos); }

// The one interpreter of both map forms; `ip` offers size() and Bit() like the map.
template <typename MapBits, typename IpBits>
uint32_t InterpretBits(const MapBits& asmap, const IpBits& ip)
{
    size_t pos = 0;
    size_t ip_pos = 0; // next address bit
    uint32_t default_asn = 0;
    while (pos < asmap.size()) {
        const uint32_t type = DecodeType(asmap, pos);
        if (type == INVALID) return 0;
        switch (static_cast<Instruction>(type)) {
        case Instruction::RETURN: {
            const uint32_t asn = DecodeASN(asmap, pos);
            return asn == INVALID ? 0 : asn;
        }
        case Instruction::JUMP: {
            const uint32_t jump = DecodeJump(asmap, pos);
            if (jump == INVALID || ip_pos >= ip.size()) return 0;
            if (ip.Bit(ip_pos++)) {
                if (jump >= asmap.size() - pos) return 0;
                pos += jump;
            }
            break;
        }
        case Instruction::MATCH: {
            const uint32_t match = DecodeMatch(asmap, pos);
            if (match == INVALID) return 0;
            const int len = std::bit_width(match) - 1;
            if (ip.size() - ip_pos < static_cast<size_t>(len)) return 0;
            const uint32_t pattern = match & ((uint32_t{1} << len) - 1); // below the leading 1
            if (ip.Read(ip_pos, len) != pattern) return default_asn;
            ip_pos += len;
            break;
        }
        case Instruction::DEFAULT: {
            default_asn = DecodeASN(asmap, pos);
            if (default_asn == INVALID) return 0;
            break;
        }
        }
    }
    return 0; // ran off the end: only an unchecked map does this
}

// A 128-bit address, its first bit the highest.
struct AddressBits {
    unsigned __int128 value;
    explicit AddressBits(std::span<const uint8_t, 16> bytes) : value{0}
    {
        for (const uint8_t byte : bytes) value = (value << 8) | byte;
    }
    static constexpr size_t size() { return 128; }
    bool Bit(size_t pos) const { return (value >> (127 - pos)) & 1; }
    uint32_t Read(size_t pos, unsigned n) const
    {
        return n == 0 ? 0 : static_cast<uint32_t>((value << pos) >> (128 - n));
    }
};

} // namespace

uint32_t Interpret(const std::vector<bool>& asmap, const std::vector<bool>& ip)
{
    return InterpretBits(BoolBits{asmap}, BoolBits{ip});
}

AsmapLookup::AsmapLookup(const std::vector<bool>& asmap) : m_bit_count{asmap.size()}
{
    // One spare word so a read near the end may look at the next word without a bounds test.
    m_words.assign(asmap.size() / 64 + 2, 0);
    for (size_t i = 0; i < asmap.size(); ++i) {
        if (asmap[i]) m_words[i >> 6] |= uint64_t{1} << (63 - (i & 63));
    }
}

uint32_t AsmapLookup::Lookup(std::span<const uint8_t, 16> ip) const
{
    return InterpretBits(WordBits{m_words, m_bit_count}, AddressBits{ip});
}

bool SanityCheckAsmap(const std::vector<bool>& asmap, int bits)
{
    if (bits < 0 || bits > 128) return false;
    // Pending jump targets, innermost last, each with the address bits left when it is entered.
    // Every nested jump consumes one address bit on the way in, so depth stays within `bits`.
    struct Target {
        size_t pos;
        int bits;
    };
    std::vector<Target> targets;
    targets.reserve(static_cast<size_t>(bits));
    size_t pos = 0;
    bool after_return = false;
    while (pos < asmap.size()) {
        if (!targets.empty() && pos > targets.back().pos) return false; // an instruction spans a target
        if (after_return) {
            if (targets.empty()) {
                // Nothing can run past the last RETURN: only byte padding may follow.
                if (asmap.size() - pos > 7) return false;
                for (; pos < asmap.size(); ++pos) {
                    if (asmap[pos]) return false;
                }
                return true;
            }
            if (pos != targets.back().pos) return false; // dead code before the next branch
            bits = targets.back().bits;
            targets.pop_back();
        } else if (!targets.empty() && pos == targets.back().pos) {
            return false; // the not-taken branch would fall through into the taken one
        }
        after_return = false;
        const uint32_t type = DecodeType(BoolBits{asmap}, pos);
        if (type == INVALID) return false;
        switch (static_cast<Instruction>(type)) {
        case Instruction::RETURN:
            if (DecodeASN(BoolBits{asmap}, pos) == INVALID) return false;
            after_return = true;
            break;
        case Instruction::JUMP: {
            const uint32_t jump = DecodeJump(BoolBits{asmap}, pos);
            if (jump == INVALID || bits == 0) return false;
            if (jump >= asmap.size() - pos) return false; // the target must lie inside the map
            const size_t target = pos + jump;
            // Nested strictly inside the enclosing not-taken branch, so branches form a tree.
            if (!targets.empty() && target >= targets.back().pos) return false;
            --bits;
            targets.push_back({target, bits});
            break;
        }
        case Instruction::MATCH: {
            const uint32_t match = DecodeMatch(BoolBits{asmap}, pos);
            if (match == INVALID) return false;
            const int len = std::bit_width(match) - 1;
            if (len > bits) return false;
            bits -= len;
            break;
        }
        case Instruction::DEFAULT:
            if (DecodeASN(BoolBits{asmap}, pos) == INVALID) return false;
            break;
        }
    }
    // The map ended: valid only when the last instruction returned and no branch is pending.
    return after_return && targets.empty();
}
