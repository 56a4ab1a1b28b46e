/*
 * Reads, builds, interpolates and writes BIP 93 share text. On success the three constructors
 * leave the same form: 5-bit values with the threshold at 0, the identifier at 1 to 4, the share
 * index at 5 and the payload from 6 on, without the checksum. Parsing verifies and strips the
 * checksum, and encoding computes it again with the code chosen by length. A failed check leaves
 * its error code in the object, and the accessors assert that there is none, so validity has to be
 * tested before calling them.
 */
#include <script/codex32.h>

#include <util/bech32.h>
#include <util/check.h>
#include <util/secure_wipe.h>

#include <array>

namespace codex32 {
namespace {

using u128 = unsigned __int128;

constexpr const char* CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr unsigned char S_INDEX = 16; // "s": the seed itself

// Folds upper case first. Returns -1 for a character outside the alphabet; the fixed bound of 32
// keeps the string's terminating null from matching.
int CharValue(char c)
{
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (int i = 0; i < 32; ++i) {
        if (CHARSET[i] == c) return i;
    }
    return -1;
}

// length counts checksum characters; the residue has 5 bits for each, 65 or 75 in all, hence the
// 128-bit type. top_shift is 5 * (length - 1), which is 60 for 13 and 70 for 15, and mask keeps
// the bits below it.
struct ChecksumParams {
    size_t length;
    int top_shift;
    u128 mask;
    std::array<u128, 5> gen;
    u128 target;
};

constexpr u128 U128(uint64_t hi, uint64_t lo) { return (static_cast<u128>(hi) << 64) | lo; }

// The two BCH codes of BIP 93; the targets are the values of "secretshare32" and
// "secretshare32ex" read as base-32 numbers.
const ChecksumParams SHORT_CHECKSUM{13, 60, U128(0, 0x0FFFFFFFFFFFFFFFULL),
                                    {U128(0x1, 0x9dc500ce73fde210ULL), U128(0x1, 0xbfae00def77fe529ULL),
                                     U128(0x1, 0xfbd920fffe7bee52ULL), U128(0x1, 0x739640bdeee3fdadULL),
                                     U128(0x0, 0x7729a039cfc75f5aULL)},
                                    U128(0x1, 0x0ce0795c2fd1e62aULL)};
const ChecksumParams LONG_CHECKSUM{15, 70, U128(0x3F, 0xFFFFFFFFFFFFFFFFULL),
                                   {U128(0x3d5, 0x9d273535ea62d897ULL), U128(0x7a9, 0xbecb6361c6c51507ULL),
                                    U128(0x543, 0xf9b7e6c38d8a2a0eULL), U128(0x0c5, 0x77eaeccf1990d13cULL),
                                    U128(0x188, 0x7f74f8dc71b10651ULL)},
                                   U128(0x433, 0x81e570bf4798ab26ULL)};

// Each step drops the top 5-bit symbol, shifts in the next value and folds the dropped symbol back
// through gen, one constant per bit. From the initial 1, a first value of 3 gives 1 * 32 XOR 3 =
// 35.
u128 Polymod(const ChecksumParams& p, const std::vector<uint8_t>& values)
{
    u128 residue = 1;
    for (const uint8_t v : values) {
        const unsigned b = static_cast<unsigned>(residue >> p.top_shift);
        residue = ((residue & p.mask) << 5) ^ v;
        for (int i = 0; i < 5; ++i) {
            if ((b >> i) & 1) residue ^= p.gen[i];
        }
    }
    return residue;
}

/** A plain vector of share data that wipes itself: the bech32 helpers work on plain vectors. */
struct WipedData : std::vector<uint8_t> {
    using std::vector<uint8_t>::vector;
    WipedData(std::vector<uint8_t>&& v) : std::vector<uint8_t>(std::move(v)) {}
    WipedData(const WipedData&) = delete;
    WipedData& operator=(const WipedData&) = delete;
    // Covers capacity, not size, since slack past the end may hold old values; runs before the
    // base class frees the buffer.
    ~WipedData() { SecureWipe(data(), capacity()); }
};

bool VerifyChecksum(const ChecksumParams& p, const std::string& hrp, const std::vector<uint8_t>& values)
{
    const WipedData input{bech32::ChecksumInput(hrp, values)};
    return Polymod(p, input) == p.target;
}

std::vector<uint8_t> MakeChecksum(const ChecksumParams& p, const std::string& hrp, const std::vector<uint8_t>& data)
{
    const WipedData input{bech32::ChecksumInput(hrp, data)};
    // Sized once: a vector that grows frees its old buffer unwiped.
    WipedData enc;
    enc.reserve(input.size() + p.length);
    enc.assign(input.begin(), input.end());
    enc.resize(input.size() + p.length);
    // The appended zeros stand where the checksum will go; XOR with the target then yields the
    // symbols that make the whole text verify.
    const u128 residue = Polymod(p, enc) ^ p.target;
    std::vector<uint8_t> ret(p.length);
    for (size_t i = 0; i < p.length; ++i) ret[i] = static_cast<uint8_t>((residue >> (5 * (p.length - 1 - i))) & 31);
    return ret;
}

// GF(32) = GF(2)[t]/(t^5 + t^3 + 1), through logarithms to base t.
struct Gf32 {
    std::array<int8_t, 32> log{};
    std::array<uint8_t, 31> exp{};
    Gf32()
    {
        uint8_t e = 1;
        for (int i = 0; i < 31; ++i) {
            exp[i] = e;
            log[e] = static_cast<int8_t>(i);
            e = static_cast<uint8_t>(e << 1);
            // 0x29 is t^5 + t^3 + 1, so 16 doubled to 32 becomes 9.
            if (e & 32) e ^= 0x29;
        }
        log[0] = -1;
    }
    uint8_t Mul(uint8_t a, uint8_t b) const
    {
        if (a == 0 || b == 0) return 0;
        return exp[(log[a] + log[b]) % 31];
    }
    // b must not be zero. Adding 31 keeps the index from going negative: logarithms 1 and 4 give
    // 28.
    uint8_t Div(uint8_t a, uint8_t b) const
    {
        if (a == 0) return 0;
        return exp[(log[a] - log[b] + 31) % 31];
    }
};

const Gf32& Field()
{
    static const Gf32 f;
    return f;
}

bool IsThresholdChar(uint8_t v)
{
    const char c = CHARSET[v];
    return c == '0' || (c >= '2' && c <= '9');
}

} // namespace

std::string ErrorString(Error e)
{
    switch (e) {
    case Error::OK: return "ok";
    case Error::BAD_CHECKSUM: return "bad checksum";
    case Error::BECH32_DECODE_FAILURE: return "bech32 decode failure (invalid character, no HRP, or inconsistent case)";
    case Error::HRP_MISMATCH: return "hrp differed from 'ms'";
    case Error::SEED_ID_LENGTH: return "seed ID was not 4 characters";
    case Error::SEED_ID_CHARACTER: return "seed ID used a non-bech32 character";
    case Error::INVALID_LENGTH: return "invalid length";
    case Error::INVALID_THRESHOLD: return "invalid threshold (k) value";
    case Error::INVALID_SHARE_INDEX: return "invalid share index";
    case Error::NOT_ENOUGH_SHARES: return "tried to derive a share but did not have enough input shares";
    case Error::DUPLICATE_SHARE_INDEX: return "tried to derive a share but two input shares had the same index";
    case Error::INCONSISTENT_THRESHOLD: return "tried to derive a share but input shares had inconsistent threshold (k) values";
    case Error::INCONSISTENT_SEED_ID: return "tried to derive a share but input shares had inconsistent seed IDs";
    case Error::INCONSISTENT_LENGTH: return "tried to derive a share but input shares had inconsistent lengths";
    }
    Assert(0);
    return {};
}

Result::Result(const std::string& str)
{
    auto [hrp, parsed] = bech32::internal::ParseParts(str, 127, 6);
    const WipedData values{std::move(parsed)};
    // Two characters of prefix, the separator and at most 124 values make 127.
    if (str.size() > 127) {
        m_valid = Error::INVALID_LENGTH;
        return;
    }
    if (hrp.empty() && values.empty()) {
        m_valid = Error::BECH32_DECODE_FAILURE;
        return;
    }
    if (hrp != "ms") {
        m_valid = Error::HRP_MISMATCH;
        return;
    }
    m_hrp = std::move(hrp);
    const size_t n = values.size();
    const ChecksumParams* params = nullptr;
    // BIP 93 allows the regular form up to 93 characters after the separator (92 fails the
    // padding rule), so every seed the encoder writes in the regular form reads back.
    if (n >= 45 && n <= 93) {
        // 95 is 5 * (6 + 13), the header and checksum bits. Bits left over from whole payload
        // bytes are padding, and more than 4 would mean a needless character. With n = 45, 130
        // bits hold 16 bytes and 2 spare bits; with n = 46, 135 bits leave 7 and are refused.
        if ((5 * n - 95) % 8 > 4) {
            m_valid = Error::INVALID_LENGTH;
            return;
        }
        params = &SHORT_CHECKSUM;
    } else if (n >= 96 && n <= 124) {
        if ((5 * n - 105) % 8 > 4) {
            m_valid = Error::INVALID_LENGTH;
            return;
        }
        params = &LONG_CHECKSUM;
    } else {
        m_valid = Error::INVALID_LENGTH;
        return;
    }
    if (!VerifyChecksum(*params, m_hrp, values)) {
        m_valid = Error::BAD_CHECKSUM;
        return;
    }
    // At least 32 values remain, so the fixed positions 0 to 5 exist.
    m_data.assign(values.begin(), values.end() - params->length);
    if (!IsThresholdChar(m_data[0])) {
        m_valid = Error::INVALID_THRESHOLD;
        return;
    }
    if (CHARSET[m_data[0]] == '0' && m_data[5] != S_INDEX) {
        m_valid = Error::INVALID_SHARE_INDEX;
        return;
    }
}

Result::Result(std::string hrp, size_t k, const std::string& id, char share_idx, const std::vector<unsigned char>& data)
    : m_hrp(std::move(hrp))
{
    // Checks do not stop at the first failure: a later one overwrites the code, so the last to
    // fail is reported.
    if (m_hrp != "ms") m_valid = Error::HRP_MISMATCH;
    if (k == 1 || k > 9) m_valid = Error::INVALID_THRESHOLD;
    if (id.size() != 4) m_valid = Error::SEED_ID_LENGTH;
    const int idx = CharValue(share_idx);
    if (idx == -1) m_valid = Error::INVALID_SHARE_INDEX;
    if (k == 0 && idx != S_INDEX) m_valid = Error::INVALID_SHARE_INDEX;
    for (const char c : id) {
        if (CharValue(c) == -1) m_valid = Error::SEED_ID_CHARACTER;
    }
    if (m_valid != Error::OK) return;
    m_data.push_back(static_cast<unsigned char>(CharValue(static_cast<char>('0' + k))));
    for (const char c : id) m_data.push_back(static_cast<unsigned char>(CharValue(c)));
    m_data.push_back(static_cast<unsigned char>(idx));
    WipedData regrouped;
    // Rounded up to whole characters, 16 bytes to 26, so filling need not reallocate and abandon
    // an unwiped buffer.
    regrouped.reserve((data.size() * 8 + 4) / 5);
    (void)RegroupBits(8, 5, true, data, regrouped); // from 8 to 5 bits with padding cannot fail
    m_data.insert(m_data.end(), regrouped.begin(), regrouped.end());
}

Result::Result(const std::vector<Result>& shares, char new_share_idx)
{
    const int x = CharValue(new_share_idx);
    if (x == -1) m_valid = Error::INVALID_SHARE_INDEX;
    if (shares.empty() || shares.size() < shares[0].GetK()) {
        m_valid = Error::NOT_ENOUGH_SHARES;
        return;
    }
    if (m_valid != Error::OK) return;
    const Result& s0 = shares[0];
    for (size_t i = 0; i < shares.size(); ++i) {
        const Result& s = shares[i];
        Assert(s.m_hrp == s0.m_hrp);
        if (s.m_data[0] != s0.m_data[0]) m_valid = Error::INCONSISTENT_THRESHOLD;
        for (size_t j = 1; j <= 4; ++j) {
            if (s.m_data[j] != s0.m_data[j]) m_valid = Error::INCONSISTENT_SEED_ID;
        }
        if (s.m_data.size() != s0.m_data.size()) m_valid = Error::INCONSISTENT_LENGTH;
        for (size_t j = i + 1; j < shares.size(); ++j) {
            if (shares[j].m_data[5] == s.m_data[5]) m_valid = Error::DUPLICATE_SHARE_INDEX;
        }
    }
    // The loops below rely on this return: equal lengths keep the inner index in range, and
    // distinct share indices keep den nonzero.
    if (m_valid != Error::OK) return;
    const Gf32& gf = Field();
    m_hrp = s0.m_hrp;
    m_data.assign(s0.m_data.size(), 0);
    for (size_t i = 0; i < shares.size(); ++i) {
        const uint8_t xi = shares[i].m_data[5];
        // Lagrange basis at x; subtraction is XOR. A zero numerator (x is another share's index)
        // makes the coefficient zero.
        uint8_t num = 1, den = 1;
        for (size_t j = 0; j < shares.size(); ++j) {
            if (j == i) continue;
            const uint8_t xj = shares[j].m_data[5];
            num = gf.Mul(num, static_cast<uint8_t>(x ^ xj));
            den = gf.Mul(den, static_cast<uint8_t>(xi ^ xj));
        }
        // The coefficients sum to 1. With shares at a (29) and c (24) and the target s (16), they
        // are 8/5 and 13/5, as 16 XOR 24 = 8, 16 XOR 29 = 13 and 29 XOR 24 = 5; 8 XOR 13 is 5
        // again.
        const uint8_t coeff = gf.Div(num, den);
        // Starts at 0, so the header is interpolated too: threshold and identifier, equal in all
        // shares, come out unchanged, and with two or more shares position 5 becomes x.
        for (size_t p = 0; p < m_data.size(); ++p) {
            m_data[p] ^= gf.Mul(coeff, shares[i].m_data[p]);
        }
    }
}

size_t Result::GetK() const
{
    Assert(IsValid());
    return static_cast<size_t>(CHARSET[m_data[0]] - '0');
}

std::string Result::GetIdString() const
{
    Assert(IsValid());
    std::string ret;
    for (size_t i = 1; i <= 4; ++i) ret += CHARSET[m_data[i]];
    return ret;
}

char Result::GetShareIndex() const
{
    Assert(IsValid());
    return CHARSET[m_data[5]];
}

SecureData Result::GetPayload() const
{
    Assert(IsValid());
    SecureData ret;
    ret.reserve((m_data.size() - 6) * 5 / 8);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 6; i < m_data.size(); ++i) {
        // Up to 7 bits wait from before and 5 arrive, so keeping 12 is enough.
        acc = ((acc << 5) | m_data[i]) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            // The cast drops bits already emitted. Values 31 and 28 make 1020 in 10 bits; shifted
            // right by 2 that gives 255.
            ret.push_back(static_cast<unsigned char>(acc >> bits));
        }
    }
    return ret;
}

std::string Result::Encode() const
{
    Assert(IsValid());
    // 80 is the regular form's maximum of 93 less its 13 checksum characters. A 46-byte payload
    // takes 6 + 74 = 80 values and stays regular; 47 bytes take 82 and use the long code.
    const ChecksumParams& p = m_data.size() > 80 ? LONG_CHECKSUM : SHORT_CHECKSUM;
    const WipedData values(m_data.begin(), m_data.end());
    return bech32::internal::Encode(m_hrp, values, MakeChecksum(p, m_hrp, values));
}

} // namespace codex32
