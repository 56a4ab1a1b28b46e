#include <crypto/blake2b.h>

#include <crypto/blake2b_kernels.h>
#include <crypto/cpuid.h>
#include <util/endian.h>
#include <util/secure_wipe.h>

#include <bit>
#include <cstring>

namespace blake2b {
namespace {

inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline void G(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d, uint64_t x, uint64_t y)
{
    // a + x first: a is ready before b, which shortens the dependency chain by one addition.
    a = a + x + b;
    d = Rotr(d ^ a, 32);
    c = c + d;
    b = Rotr(b ^ c, 24);
    a = a + y + b;
    d = Rotr(d ^ a, 16);
    c = c + d;
    b = Rotr(b ^ c, 63);
}

template <int R>
inline void Round(uint64_t (&v)[16], const uint64_t (&m)[16])
{
    constexpr const uint8_t* s = SIGMA[R];
    G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

} // namespace

void CompressGeneric(uint64_t h[8], const unsigned char* data, std::size_t blocks, uint64_t t, bool last)
{
    for (; blocks; --blocks, data += 128, t += 128) {
        uint64_t m[16], v[16];
        for (int i = 0; i < 16; ++i) m[i] = ReadLE64(data + 8 * i);
        for (int i = 0; i < 8; ++i) {
            v[i] = h[i];
            v[i + 8] = IV[i];
        }
        v[12] ^= t; // the counter's high word stays 0: inputs are far below 2^64 bytes
        if (last) v[14] = ~v[14];
        Round<0>(v, m);
        Round<1>(v, m);
        Round<2>(v, m);
        Round<3>(v, m);
        Round<4>(v, m);
        Round<5>(v, m);
        Round<6>(v, m);
        Round<7>(v, m);
        Round<8>(v, m);
        Round<9>(v, m);
        Round<10>(v, m);
        Round<11>(v, m);
        for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
    }
}

CompressFn SelectedCompress() noexcept
{
#if defined(__x86_64__)
    static const CompressFn selected = GetCpuFeatures().sse41 ? CompressSse41 : CompressGeneric;
    return selected;
#else
    return CompressGeneric;
#endif
}

} // namespace blake2b

int blake2b_nokey(void* out, std::size_t outlen, const void* in, std::size_t inlen) noexcept
{
    if (!out || outlen < 1 || outlen > 64 || (!in && inlen != 0)) return -1;
    const blake2b::CompressFn compress = blake2b::SelectedCompress();
    uint64_t h[8];
    std::memcpy(h, blake2b::IV, sizeof(h));
    // Parameter block word 0: digest length, key length 0, fanout 1, depth 1.
    h[0] ^= 0x01010000ull ^ outlen;

    const unsigned char* p = static_cast<const unsigned char*>(in);
    // Every block but the last goes straight from the input; the last (possibly empty or partial)
    // one is padded with zeros and flagged.
    const std::size_t full = inlen ? (inlen - 1) / 128 : 0;
    if (full) compress(h, p, full, 128, false);
    unsigned char last[128];
    const std::size_t rest = inlen - 128 * full;
    if (rest) std::memcpy(last, p + 128 * full, rest);
    std::memset(last + rest, 0, sizeof(last) - rest);
    compress(h, last, 1, inlen, true);
    SecureWipe(last, rest);

    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, h, outlen);
    } else {
        unsigned char digest[64];
        for (int i = 0; i < 8; ++i) WriteLE64(digest + 8 * i, h[i]);
        std::memcpy(out, digest, outlen);
        SecureWipe(digest, sizeof(digest));
    }
    SecureWipe(h, sizeof(h));
    return 0;
}
