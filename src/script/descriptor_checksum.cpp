/*
 * Computes and verifies descriptor checksums and cuts descriptor text into pieces for a parser.
 * Characters become positions through a table built at compile time, and the positions drive the
 * polynomial step whose final state is spelled out as eight characters. The matching functions
 * work on a caller's span, which they shorten on a match and leave alone otherwise, so
 * alternatives can be tried in turn.
 */
#include <script/descriptor_checksum.h>

#include <util/string.h>
#include <util/tinyformat.h>

#include <array>
#include <string_view>

namespace {
// A character's position is its value: the low 5 bits feed the code directly and the group
// (position / 32) is packed three characters at a time, so every character takes part.
constexpr std::string_view INPUT_CHARSET =
    "0123456789()[],'/*abcdefgh@:$%{}"
    "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
    "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ ";
constexpr std::string_view CHECKSUM_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

constexpr std::array<int, 256> MakePositions()
{
    std::array<int, 256> table{};
    // -1 marks characters outside the set; 0 cannot, being the position of '0'.
    for (int& v : table) v = -1;
    for (size_t i = 0; i < INPUT_CHARSET.size(); ++i) table[static_cast<unsigned char>(INPUT_CHARSET[i])] = static_cast<int>(i);
    return table;
}
constexpr std::array<int, 256> INPUT_POSITIONS = MakePositions();
// The highest position is 94, so a group is 0, 1 or 2, and three of them packed in base 3 reach at
// most 26, which fits the five bits of one step.
static_assert(INPUT_CHARSET.size() == 95);
} // namespace

uint64_t DescriptorPolyMod(uint64_t c, int val)
{
    // The top five bits are saved before the shift drops them, and each set bit then folds in its
    // own constant. `val` must be 0 to 31 to fit the low bits the shift clears.
    const uint8_t c0 = static_cast<uint8_t>(c >> 35);
    c = ((c & 0x7ffffffffULL) << 5) ^ static_cast<uint64_t>(val);
    if (c0 & 1) c ^= 0xf5dee51989ULL;
    if (c0 & 2) c ^= 0xa9fdca3312ULL;
    if (c0 & 4) c ^= 0x1bab10e32dULL;
    if (c0 & 8) c ^= 0x3706b1677aULL;
    if (c0 & 16) c ^= 0x644d626ffdULL;
    return c;
}

std::string ComputeDescriptorChecksum(Span<const char> span)
{
    uint64_t c = 1;
    int cls = 0;
    int clscount = 0;
    for (const char ch : span) {
        const int pos = INPUT_POSITIONS[static_cast<unsigned char>(ch)];
        if (pos < 0) return "";
        c = DescriptorPolyMod(c, pos & 31);
        // For "wsh" the groups are 2, 2 and 0, so `cls` runs 2, 8, 24 and 24 is fed as a fourth
        // symbol. 'a' (18) and 'A' (82) share their low five bits and differ only here.
        cls = cls * 3 + (pos >> 5);
        if (++clscount == 3) {
            c = DescriptorPolyMod(c, cls);
            cls = 0;
            clscount = 0;
        }
    }
    // One or two leftover groups still have to count, or the case of the last characters would go
    // unchecked.
    if (clscount > 0) c = DescriptorPolyMod(c, cls);
    // Eight zero symbols make room for the eight five-bit symbols read out below, highest first.
    for (int j = 0; j < 8; ++j) c = DescriptorPolyMod(c, 0);
    c ^= 1;
    std::string ret(8, ' ');
    for (int j = 0; j < 8; ++j) ret[j] = CHECKSUM_CHARSET[(c >> (5 * (7 - j))) & 31];
    return ret;
}

bool CheckDescriptorChecksum(Span<const char>& sp, bool require_checksum, std::string& error, std::string* out_checksum)
{
    const auto check_split = SplitSpan(sp, "#");
    // '#' belongs to the character set, so a second one has to be caught by counting pieces.
    if (check_split.size() > 2) {
        error = "Multiple '#' symbols";
        return false;
    }
    if (check_split.size() == 1 && require_checksum) {
        error = "Missing checksum";
        return false;
    }
    if (check_split.size() == 2 && check_split[1].size() != 8) {
        error = tinyformat::format("Expected 8 character checksum, not %u characters", check_split[1].size());
        return false;
    }
    const std::string checksum = ComputeDescriptorChecksum(check_split[0]);
    // Empty can only mean a bad character: even an empty text has an eight-character checksum.
    if (checksum.empty()) {
        error = "Invalid characters in payload";
        return false;
    }
    if (check_split.size() == 2) {
        const std::string given(check_split[1].begin(), check_split[1].end());
        if (given != checksum) {
            error = tinyformat::format("Provided checksum '%s' does not match computed checksum '%s'", given, checksum);
            return false;
        }
    }
    if (out_checksum) *out_checksum = checksum;
    sp = check_split[0];
    return true;
}

std::string AppendDescriptorChecksum(const std::string& descriptor)
{
    // The text must not carry a checksum yet, since a second "#" makes CheckDescriptorChecksum
    // refuse the result.
    return descriptor + "#" + ComputeDescriptorChecksum(descriptor);
}

std::string DescriptorChecksumOf(const std::string& descriptor)
{
    Span<const char> sp{descriptor};
    std::string error;
    std::string checksum;
    if (!CheckDescriptorChecksum(sp, false, error, &checksum)) return "";
    return checksum;
}

bool MatchLiteral(const std::string& lit, Span<const char>& sp)
{
    if (sp.size() >= lit.size() && std::equal(lit.begin(), lit.end(), sp.begin())) {
        sp = sp.subspan(lit.size());
        return true;
    }
    return false;
}

bool MatchCall(const std::string& name, Span<const char>& sp)
{
    if (sp.size() >= name.size() + 2 && sp[name.size()] == '(' && sp[sp.size() - 1] == ')' &&
        std::equal(name.begin(), name.end(), sp.begin())) {
        // For "wsh(pk(K))" and the name "wsh" this keeps 10 - 3 - 2 = 5 characters from offset 4,
        // "pk(K)". The size test above keeps the subtraction from wrapping.
        sp = sp.subspan(name.size() + 1, sp.size() - name.size() - 2);
        return true;
    }
    return false;
}

Span<const char> TakeExpression(Span<const char>& sp)
{
    int level = 0;
    size_t i = 0;
    for (; i < sp.size(); ++i) {
        const char c = sp[i];
        if (c == '(' || c == '{') {
            ++level;
        } else if (level > 0) {
            if (c == ')' || c == '}') --level;
        } else if (c == ',' || c == ')' || c == '}') {
            // The separator stays in `sp` for the caller: "pk(A),B" returns "pk(A)" and leaves
            // ",B". An unclosed bracket takes everything to the end.
            break;
        }
    }
    const Span<const char> ret = sp.first(i);
    sp = sp.subspan(i);
    return ret;
}
