#include <util/base58.h>

#include <crypto/hash.h>
#include <util/check.h>
#include <util/secure_wipe.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr const char* BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<signed char, 256> MakeDecodeTable()
{
    std::array<signed char, 256> table{};
    for (auto& e : table) e = -1;
    for (int i = 0; i < 58; ++i) table[static_cast<unsigned char>(BASE58_ALPHABET[i])] = static_cast<signed char>(i);
    return table;
}
constexpr std::array<signed char, 256> DECODE_TABLE = MakeDecodeTable();

constexpr bool IsSpace(char c) { return c == ' ' || (c >= 9 && c <= 13); }

} // namespace

size_t EncodeBase58(std::span<const unsigned char> input, std::span<char> out)
{
    Assert(out.size() >= Base58MaxLength(input.size()));
    size_t zeroes = 0;
    while (zeroes < input.size() && input[zeroes] == 0) ++zeroes;
    input = input.subspan(zeroes);

    // The number is held in limbs of 58^5 (below 2^30), least significant first, and takes the
    // input 32 bits at a time: a limb times 2^32 plus a carry stays below 2^64, and each step
    // does a fifth of the divisions of a digit-by-digit conversion, by a constant the compiler
    // turns into a multiplication.
    constexpr uint32_t LIMB{58u * 58u * 58u * 58u * 58u};
    constexpr size_t LIMB_DIGITS{5};
    // log(256) / log(58) < 1.366: a word of 32 bits adds at most 5.47 digits, so 1.1 limbs.
    const size_t limb_count = (input.size() + 3) / 4 * 11 / 10 + 1;
    // Keys, addresses and extended keys fit the stack; longer inputs take the heap.
    std::array<uint32_t, 32> small;
    std::vector<uint32_t> large;
    if (limb_count > small.size()) large.resize(limb_count);
    const std::span<uint32_t> limbs =
        large.empty() ? std::span<uint32_t>{small}.first(limb_count) : std::span<uint32_t>{large};
    size_t used = 0;
    size_t pos = 0;
    // A first partial word makes the rest whole words.
    size_t take = input.size() % 4 == 0 ? 4 : input.size() % 4;
    while (pos < input.size()) {
        uint64_t carry = 0;
        for (size_t i = 0; i < take; ++i) carry = (carry << 8) | input[pos + i];
        pos += take;
        const unsigned shift = static_cast<unsigned>(8 * take);
        take = 4;
        for (size_t i = 0; i < used; ++i) {
            const uint64_t value = (uint64_t{limbs[i]} << shift) | carry;
            limbs[i] = static_cast<uint32_t>(value % LIMB);
            carry = value / LIMB;
        }
        while (carry != 0) {
            Assert(used < limbs.size());
            limbs[used++] = static_cast<uint32_t>(carry % LIMB);
            carry /= LIMB;
        }
    }

    std::fill_n(out.begin(), zeroes, '1');
    size_t length = zeroes;
    char digits[LIMB_DIGITS];
    for (size_t i = used; i-- > 0;) {
        uint32_t limb = limbs[i];
        for (size_t d = LIMB_DIGITS; d-- > 0;) {
            digits[d] = BASE58_ALPHABET[limb % 58];
            limb /= 58;
        }
        // The most significant limb is written without its leading zero digits.
        size_t first = 0;
        if (i + 1 == used) {
            while (digits[first] == '1') ++first;
        }
        std::copy(digits + first, digits + LIMB_DIGITS, out.begin() + length);
        length += LIMB_DIGITS - first;
    }
    // Private keys pass through here: the work areas must not leave their digits behind.
    SecureWipe(limbs.data(), used * sizeof(uint32_t));
    SecureWipe(digits, sizeof(digits));
    return length;
}

std::string EncodeBase58(std::span<const unsigned char> input)
{
    std::string str(Base58MaxLength(input.size()), '\0');
    str.resize(EncodeBase58(input, str));
    return str;
}

bool DecodeBase58(const char* psz, std::vector<unsigned char>& vch_ret, int max_ret_len)
{
    while (*psz && IsSpace(*psz)) ++psz;
    int zeroes = 0;
    while (*psz == '1') {
        ++zeroes;
        if (zeroes > max_ret_len) return false;
        ++psz;
    }
    // log(58) / log(256) < 0.733. The work area never needs more than the permitted result, so
    // it is bounded by the maximum as well as by the text: a megabyte of user text costs no
    // megabyte of memory.
    const size_t remaining = std::strlen(psz);
    size_t size = remaining * 733 / 1000 + 1;
    const size_t bound = static_cast<size_t>(std::max(max_ret_len, 0)) + 1;
    size = std::min(size, bound);
    std::vector<unsigned char> b256(size);
    int length = 0;
    // Private keys pass through here: wipe the work area on every return.
    struct Wiper {
        std::vector<unsigned char>& v;
        ~Wiper() { SecureWipe(v.data(), v.size()); }
    } wiper{b256};
    while (*psz && !IsSpace(*psz)) {
        int carry = DECODE_TABLE[static_cast<unsigned char>(*psz)];
        if (carry == -1) return false;
        int i = 0;
        for (auto it = b256.rbegin(); (carry != 0 || i < length) && it != b256.rend(); ++it, ++i) {
            carry += 58 * (*it);
            *it = static_cast<unsigned char>(carry % 256);
            carry /= 256;
        }
        // A carry left over means the number no longer fits the bounded area, so the result is
        // longer than allowed.
        if (carry != 0) return false;
        length = i;
        if (length + zeroes > max_ret_len) return false;
        ++psz;
    }
    while (IsSpace(*psz)) ++psz;
    if (*psz != 0) return false;
    auto it = b256.begin() + (static_cast<ptrdiff_t>(size) - length);
    vch_ret.clear();
    vch_ret.reserve(static_cast<size_t>(zeroes) + static_cast<size_t>(b256.end() - it));
    vch_ret.assign(static_cast<size_t>(zeroes), 0x00);
    vch_ret.insert(vch_ret.end(), it, b256.end());
    return true;
}

bool DecodeBase58(const std::string& str, std::vector<unsigned char>& vch_ret, int max_ret_len)
{
    if (str.find('\0') != std::string::npos) return false;
    return DecodeBase58(str.c_str(), vch_ret, max_ret_len);
}

size_t EncodeBase58WithChecksum(std::span<const unsigned char> input, std::span<char> out)
{
    // Keys pass through here: the payload and its checksum are copied once, into a work area
    // that is wiped afterwards (on the stack for keys and addresses).
    constexpr size_t SMALL{128};
    std::array<unsigned char, SMALL> small;
    std::vector<unsigned char> large;
    if (input.size() + 4 > SMALL) large.resize(input.size() + 4);
    const std::span<unsigned char> data =
        large.empty() ? std::span<unsigned char>{small}.first(input.size() + 4) : std::span<unsigned char>{large};
    std::copy(input.begin(), input.end(), data.begin());
    const uint256 hash = Hash(input);
    std::copy_n(hash.data(), 4, data.begin() + input.size());
    const size_t length = EncodeBase58(data, out);
    SecureWipe(data.data(), data.size());
    return length;
}

std::string EncodeBase58WithChecksum(std::span<const unsigned char> input)
{
    std::string text(Base58MaxLength(input.size() + 4), '\0');
    text.resize(EncodeBase58WithChecksum(input, text));
    return text;
}

bool DecodeBase58WithChecksum(const std::string& str, std::vector<unsigned char>& vch_ret, int max_ret_len)
{
    if (str.find('\0') != std::string::npos) return false;
    const int limit = max_ret_len > std::numeric_limits<int>::max() - 4 ? std::numeric_limits<int>::max() : max_ret_len + 4;
    if (!DecodeBase58(str.c_str(), vch_ret, limit) || vch_ret.size() < 4) {
        vch_ret.clear();
        return false;
    }
    const uint256 hash = Hash(std::span<const unsigned char>{vch_ret.data(), vch_ret.size() - 4});
    if (std::memcmp(hash.data(), &vch_ret[vch_ret.size() - 4], 4) != 0) {
        vch_ret.clear();
        return false;
    }
    vch_ret.resize(vch_ret.size() - 4);
    return true;
}
