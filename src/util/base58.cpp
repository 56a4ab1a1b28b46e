#include <util/base58.h>

#include <crypto/hash.h>
#include <util/check.h>
#include <util/secure_wipe.h>

#include <algorithm>
#include <array>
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

std::string EncodeBase58(std::span<const unsigned char> input)
{
    size_t zeroes = 0;
    while (zeroes < input.size() && input[zeroes] == 0) ++zeroes;
    input = input.subspan(zeroes);
    // log(256) / log(58) < 1.38, so this many digits always hold the number.
    const size_t size = input.size() * 138 / 100 + 1;
    std::vector<unsigned char> b58(size);
    size_t length = 0;
    for (const unsigned char byte : input) {
        int carry = byte;
        size_t i = 0;
        for (auto it = b58.rbegin(); (carry != 0 || i < length) && it != b58.rend(); ++it, ++i) {
            carry += 256 * (*it);
            *it = static_cast<unsigned char>(carry % 58);
            carry /= 58;
        }
        Assert(carry == 0);
        length = i;
    }
    auto it = b58.begin() + (size - length);
    while (it != b58.end() && *it == 0) ++it;
    std::string str;
    str.reserve(zeroes + static_cast<size_t>(b58.end() - it));
    str.assign(zeroes, '1');
    for (; it != b58.end(); ++it) str += BASE58_ALPHABET[*it];
    // Private keys pass through here: the work area must not leave their digits behind.
    SecureWipe(b58.data(), b58.size());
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

std::string EncodeBase58WithChecksum(std::span<const unsigned char> input)
{
    std::vector<unsigned char> vch;
    vch.reserve(input.size() + 4); // no reallocation may leave an unwiped copy behind
    vch.assign(input.begin(), input.end());
    const uint256 hash = Hash(vch);
    vch.insert(vch.end(), hash.data(), hash.data() + 4);
    std::string text = EncodeBase58(vch);
    SecureWipe(vch.data(), vch.size());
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
