/*
 * Converts between Bech32 or Bech32m text and 5-bit values, and locates likely typing errors in a
 * text whose checksum fails. Encoding and decoding both pass the expanded prefix and the values
 * through ChecksumResidue: the encoder picks checksum values that bring the residue to the
 * encoding's constant, the decoder compares the residue with both constants. FindErrors parses
 * again with a message for each kind of failure and hands the residue to LocateErrors, which
 * searches with GF(1024) tables built at compile time. RegroupBits is independent of the checksum
 * and repacks bits between group sizes such as 8 and 5.
 */
#include <util/bech32.h>

#include <util/check.h>

#include <array>

namespace bech32 {
namespace {

constexpr const char* CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Both cases of a letter get the same value ('q' and 'Q' give 0) and characters outside CHARSET
// give -1. Mixed case is therefore not noticed here; ScanCharacters has to reject it.
constexpr std::array<int8_t, 128> MakeCharsetRev()
{
    std::array<int8_t, 128> rev{};
    for (auto& e : rev) e = -1;
    for (int i = 0; i < 32; ++i) {
        const char c = CHARSET[i];
        rev[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        if (c >= 'a' && c <= 'z') rev[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
    }
    return rev;
}
constexpr std::array<int8_t, 128> CHARSET_REV = MakeCharsetRev();

int CharValue(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 128 ? CHARSET_REV[u] : -1;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// GF(32) = GF(2)[x]/(x^5 + x^3 + 1).
constexpr uint8_t Gf32Mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 5; ++i) {
        if (b & 1) r ^= a;
        b >>= 1;
        a = static_cast<uint8_t>(a << 1);
        // 0x29 is x^5 + x^3 + 1, so the XOR clears the overflowing bit 5 and folds it back: 16
        // times 2 becomes 32, then 32 ^ 41 = 9.
        if (a & 0x20) a ^= 0x29;
    }
    return r;
}

// GF(1024) = GF(32)[v]/(v^2 + 9v + 23), a*v + b stored as 32a + b. The error locator works with
// powers of the generator v, so only the exponent and logarithm tables are needed.
struct Gf1024Tables {
    std::array<int16_t, 1023> exp{};
    // Inverse of exp for the 1023 nonzero elements; log[0] is -1 because zero has no logarithm,
    // and callers must test for it before doing exponent arithmetic.
    std::array<int16_t, 1024> log{};
};

constexpr Gf1024Tables MakeGf1024()
{
    Gf1024Tables t{};
    int e = 1;
    for (int i = 0; i < 1023; ++i) {
        t.exp[i] = static_cast<int16_t>(e);
        t.log[e] = static_cast<int16_t>(i);
        // (a v + b) v = a v^2 + b v = (b + 9a) v + 23a, since v^2 = 9v + 23 in characteristic 2.
        const uint8_t a = static_cast<uint8_t>(e >> 5), b = static_cast<uint8_t>(e & 31);
        // From e = 1 this gives 32 (v itself), then (9 << 5) | 23 = 311 for v^2.
        e = ((b ^ Gf32Mul(9, a)) << 5) | Gf32Mul(23, a);
    }
    t.log[0] = -1;
    return t;
}
constexpr Gf1024Tables GF1024 = MakeGf1024();

// The exponent must not be negative: the remainder would be negative too and index outside the
// table.
int Gf1024Exp(int i) { return GF1024.exp[static_cast<size_t>(i % 1023)]; }

// Multiplies a GF(1024) element by a GF(32) scalar; each coordinate is scaled on its own.
int Gf1024Scale(int e, uint8_t c)
{
    return (Gf32Mul(static_cast<uint8_t>(e >> 5), c) << 5) | Gf32Mul(static_cast<uint8_t>(e & 31), c);
}

// The residue read as r(x) = sum of its six 5-bit groups times x^k, evaluated at v^(997 + j).
int Syndrome(uint32_t residue, int j)
{
    // The powers v^997, v^998 and v^999 are roots of the checksum generator, so the residue has
    // the same value there as the error pattern itself. That is why six groups are enough,
    // whatever the text's length.
    int s = 0;
    for (int k = 0; k < 6; ++k) {
        const uint8_t c = static_cast<uint8_t>((residue >> (5 * k)) & 31);
        if (c != 0) s ^= Gf1024Scale(Gf1024Exp((997 + j) * k), c);
    }
    return s;
}

// Positions (from the start of a text of n characters whose data part has len values) of one
// or two substitutions explaining the residue, or none.
std::vector<int> LocateErrors(uint32_t residue, size_t len, size_t n)
{
    std::vector<int> out;
    const int s0 = Syndrome(residue, 0), s1 = Syndrome(residue, 1), s2 = Syndrome(residue, 2);
    const int l0 = GF1024.log[s0], l1 = GF1024.log[s1], l2 = GF1024.log[s2];
    const int ilen = static_cast<int>(len), in = static_cast<int>(n);
    // Distances p count from the last character. One error of value e gives s_j = e * v^((997 +
    // j)p), so s1/s0 and s2/s1 must be equal; 2046 keeps the sum from going negative.
    if (l0 != -1 && l1 != -1 && l2 != -1 && (2 * l1 - l2 - l0 + 2046) % 1023 == 0) {
        const int p = (l1 - l0 + 1023) % 1023;
        // The error value must lie in GF(32), whose nonzero elements have logarithms divisible by
        // 33 (1023 / 31). Dividing out v^(997p) adds 26p, as -997 is 26 modulo 33. With n = 20, p
        // = 3 reports index 16.
        if (p < ilen && (l0 + 26 * p) % 33 == 0) out.push_back(in - p - 1);
        return out;
    }
    for (int p1 = 0; p1 < ilen; ++p1) {
        // For two errors, p1 is guessed and its share cancelled: s2 + s1 * v^p1 and s1 + s0 * v^p1
        // then depend on the second error alone, and their quotient is v^p2. A zero in either
        // leaves no quotient to take.
        const int a = s2 ^ (s1 == 0 ? 0 : Gf1024Exp(l1 + p1));
        if (a == 0) continue;
        const int la = GF1024.log[a];
        const int b = s1 ^ (s0 == 0 ? 0 : Gf1024Exp(l0 + p1));
        if (b == 0) continue;
        const int lb = GF1024.log[b];
        const int p2 = (la - lb + 1023) % 1023;
        if (p2 >= ilen || p2 == p1) continue;
        const int c = s1 ^ (s0 == 0 ? 0 : Gf1024Exp(l0 + p2));
        if (c == 0) continue;
        const int lc = GF1024.log[c];
        const int x = Gf1024Exp(p1) ^ Gf1024Exp(p2);
        if (x == 0) continue;
        // Cancelling an error left the other one multiplied by v^p1 + v^p2. Adding this inverse's
        // logarithm removes that factor, so both error values can be tested for GF(32) as in the
        // single case.
        const int inv = 1023 - GF1024.log[x];
        if ((lb + inv + 26 * p2) % 33 == 0 && (lc + inv + 26 * p1) % 33 == 0) {
            // The larger distance from the end is the earlier character, so positions come out
            // ascending.
            if (p1 > p2) {
                out.push_back(in - p1 - 1);
                out.push_back(in - p2 - 1);
            } else {
                out.push_back(in - p2 - 1);
                out.push_back(in - p1 - 1);
            }
            break;
        }
    }
    return out;
}

} // namespace

uint32_t EncodingConstant(Encoding encoding)
{
    Assert(encoding == Encoding::BECH32 || encoding == Encoding::BECH32M);
    return encoding == Encoding::BECH32 ? 1 : 0x2bc830a3;
}

namespace {

/** For each value of the five bits shifted out, the XOR of the generator's terms they select:
 *  one lookup instead of five branches that the data make unpredictable. */
constexpr std::array<uint32_t, 32> MakeGeneratorTable()
{
    constexpr std::array<uint32_t, 5> GENERATOR{0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::array<uint32_t, 32> table{};
    for (uint32_t bits = 0; bits < 32; ++bits) {
        for (size_t i = 0; i < GENERATOR.size(); ++i) {
            // Entry 3, for example, combines the first two terms: 0x3b6a57b2 ^ 0x26508e6d =
            // 0x1d3ad9df.
            if (bits & (1u << i)) table[bits] ^= GENERATOR[i];
        }
    }
    return table;
}
constexpr std::array<uint32_t, 32> GENERATOR_TABLE = MakeGeneratorTable();

} // namespace

uint32_t ChecksumResidue(const Data& values)
{
    // The state is a 30-bit remainder of six 5-bit groups; values must be below 32 to stay within
    // one group. Starting from 1 rather than 0 makes leading zero values count: a first value of 3
    // gives 32 ^ 3 = 35.
    uint32_t c = 1;
    for (const uint8_t v : values) {
        const uint32_t c0 = c >> 25;
        c = ((c & 0x1ffffff) << 5) ^ v ^ GENERATOR_TABLE[c0];
    }
    return c;
}

// Each prefix character is split into its high 3 and low 5 bits, with a zero between the two runs:
// "bc" becomes 3, 3, 0, 2, 3. Case changes the high bits, so the prefix must be lowercase for both
// sides to agree.
Data ChecksumInput(std::string_view hrp, const Data& values)
{
    Data ret;
    ret.reserve(hrp.size() * 2 + 1 + values.size() + CHECKSUM_SIZE);
    for (const char c : hrp) ret.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
    ret.push_back(0);
    for (const char c : hrp) ret.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
    ret.insert(ret.end(), values.begin(), values.end());
    return ret;
}

std::string EncodeWithChecksum(Encoding encoding, std::string_view hrp, const Data& values)
{
    Data enc = ChecksumInput(hrp, values);
    // Zeros hold the checksum's place. Since the residue is linear in these last values, writing
    // the difference from the constant there, highest group first, makes the finished text leave
    // exactly that constant.
    enc.resize(enc.size() + CHECKSUM_SIZE);
    const uint32_t mod = ChecksumResidue(enc) ^ EncodingConstant(encoding);
    Data checksum(CHECKSUM_SIZE);
    for (size_t i = 0; i < CHECKSUM_SIZE; ++i) checksum[i] = static_cast<uint8_t>((mod >> (5 * (5 - i))) & 31);
    return internal::Encode(hrp, values, checksum);
}

// The first letter seen fixes the case and later letters of the other case are reported: "aBc"
// adds index 1. The result covers this call's additions, not entries already in `errors`.
bool ScanCharacters(std::string_view str, std::vector<int>& errors)
{
    bool seen_lower = false, seen_upper = false;
    const size_t before = errors.size();
    for (size_t i = 0; i < str.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(str[i]);
        if (c >= 'a' && c <= 'z') {
            if (seen_upper) errors.push_back(static_cast<int>(i));
            else seen_lower = true;
        } else if (c >= 'A' && c <= 'Z') {
            if (seen_lower) errors.push_back(static_cast<int>(i));
            else seen_upper = true;
        } else if (c < 33 || c > 126) {
            errors.push_back(static_cast<int>(i));
        }
    }
    return errors.size() == before;
}

namespace internal {

std::string Encode(std::string_view hrp, const Data& values, const Data& checksum)
{
    std::string ret;
    ret.reserve(hrp.size() + 1 + values.size() + checksum.size());
    for (const char c : hrp) {
        // An uppercase prefix would mix with the lowercase CHARSET, and ScanCharacters would
        // refuse the text when read back.
        Assert(c < 'A' || c > 'Z');
        ret += c;
    }
    ret += '1';
    for (const uint8_t v : values) {
        Assert(v < 32);
        ret += CHARSET[v];
    }
    for (const uint8_t v : checksum) {
        Assert(v < 32);
        ret += CHARSET[v];
    }
    return ret;
}

std::pair<std::string, Data> ParseParts(std::string_view str, size_t limit, size_t checksum_length)
{
    std::vector<int> errors;
    if (!ScanCharacters(str, errors)) return {};
    // The last '1' is the separator: CHARSET has no '1', while a prefix may contain it. Position 0
    // is refused, so an empty prefix in the result can stand for failure.
    const size_t pos = str.rfind('1');
    if (str.size() > limit || pos == std::string_view::npos || pos == 0 || pos + checksum_length >= str.size()) return {};
    Data values(str.size() - 1 - pos);
    for (size_t i = 0; i < values.size(); ++i) {
        const int v = CharValue(str[pos + 1 + i]);
        if (v == -1) return {};
        values[i] = static_cast<uint8_t>(v);
    }
    std::string hrp;
    hrp.reserve(pos);
    for (size_t i = 0; i < pos; ++i) hrp += LowerAscii(str[i]);
    return {std::move(hrp), std::move(values)};
}

} // namespace internal

Decoded DecodeText(std::string_view str, size_t limit)
{
    auto [hrp, values] = internal::ParseParts(str, limit, CHECKSUM_SIZE);
    if (hrp.empty()) return {};
    const uint32_t residue = ChecksumResidue(ChecksumInput(hrp, values));
    Encoding encoding;
    if (residue == EncodingConstant(Encoding::BECH32)) {
        encoding = Encoding::BECH32;
    } else if (residue == EncodingConstant(Encoding::BECH32M)) {
        encoding = Encoding::BECH32M;
    } else {
        return {};
    }
    // Cannot wrap, because ParseParts refused texts with fewer values than the checksum takes.
    values.resize(values.size() - CHECKSUM_SIZE);
    return {encoding, std::move(hrp), std::move(values)};
}

// An empty message means the checksum holds for one of the encodings. Earlier checks return at
// once, so the positions belong to one kind of fault.
std::pair<std::string, std::vector<int>> FindErrors(std::string_view str, size_t limit)
{
    std::vector<int> positions;
    if (str.size() > limit) {
        for (size_t i = limit; i < str.size(); ++i) positions.push_back(static_cast<int>(i));
        return {"Bech32 string too long", std::move(positions)};
    }
    if (!ScanCharacters(str, positions)) return {"Invalid character or mixed case", std::move(positions)};
    const size_t pos = str.rfind('1');
    if (pos == std::string_view::npos) return {"Missing separator", {}};
    if (pos == 0 || pos + CHECKSUM_SIZE >= str.size()) return {"Invalid separator position", {static_cast<int>(pos)}};
    std::string hrp;
    for (size_t i = 0; i < pos; ++i) hrp += LowerAscii(str[i]);
    Data values(str.size() - 1 - pos);
    for (size_t i = 0; i < values.size(); ++i) {
        const int v = CharValue(str[pos + 1 + i]);
        if (v == -1) return {"Invalid Base 32 character", {static_cast<int>(pos + 1 + i)}};
        values[i] = static_cast<uint8_t>(v);
    }
    const uint32_t base = ChecksumResidue(ChecksumInput(hrp, values));
    Encoding chosen = Encoding::NONE;
    for (const Encoding encoding : {Encoding::BECH32, Encoding::BECH32M}) {
        // Removing the constant leaves the contribution of the errors alone, which is what
        // LocateErrors expects.
        const uint32_t residue = base ^ EncodingConstant(encoding);
        if (residue == 0) return {"", {}};
        std::vector<int> candidates = LocateErrors(residue, values.size(), str.size());
        // The explanation with fewer errors wins and a tie keeps Bech32: two positions for Bech32
        // against one for Bech32m selects Bech32m. An empty list never replaces a found one.
        if (positions.empty() || (!candidates.empty() && candidates.size() < positions.size())) {
            if (!candidates.empty()) chosen = encoding;
            positions = std::move(candidates);
        }
    }
    if (chosen == Encoding::BECH32) return {"Invalid Bech32 checksum", std::move(positions)};
    if (chosen == Encoding::BECH32M) return {"Invalid Bech32m checksum", std::move(positions)};
    return {"Invalid checksum", {}};
}

} // namespace bech32

bool RegroupBits(int from_bits, int to_bits, bool pad, std::span<const uint8_t> in, std::vector<uint8_t>& out)
{
    const uint32_t maxv = (1u << to_bits) - 1;
    // At most to_bits - 1 bits wait in `acc` when from_bits more arrive, so this mask keeps all
    // bits still needed and drops those already written.
    const uint32_t max_acc = (1u << (from_bits + to_bits - 1)) - 1;
    uint32_t acc = 0;
    int bits = 0;
    for (const uint8_t value : in) {
        acc = ((acc << from_bits) | value) & max_acc;
        bits += from_bits;
        while (bits >= to_bits) {
            bits -= to_bits;
            out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
        }
    }
    if (pad) {
        // Fills the last group with zeros on the right: byte 255 from 8 to 5 bits gives 31, then
        // the three left bits as 28.
        if (bits) out.push_back(static_cast<uint8_t>((acc << (to_bits - bits)) & maxv));
    } else if (bits >= from_bits || ((acc << (to_bits - bits)) & maxv)) {
        return false;
    }
    return true;
}
