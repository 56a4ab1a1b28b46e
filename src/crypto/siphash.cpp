/*
 * Computes keyed SipHash-2-4 values for byte streams, for 256-bit values and for batches of
 * strings. The incremental hasher carries four state words, a partial word and a byte count
 * between calls, while the one-shot functions keep everything in locals and give the same result
 * for the same bytes. The batch function groups strings by whole-word count so that eight can go
 * through an AVX2 kernel together, and falls back to the scalar function for the rest.
 */
#include <crypto/siphash.h>
#include <crypto/siphash_bytes.h>

#include <crypto/cpuid.h>
#include <crypto/siphash_kernels.h>

#include <util/endian.h>
#include <util/uint256.h>

#include <array>
#include <bit>
#include <cassert>

namespace {

constexpr uint64_t C0 = 0x736f6d6570736575ULL, C1 = 0x646f72616e646f6dULL;
constexpr uint64_t C2 = 0x6c7967656e657261ULL, C3 = 0x7465646279746573ULL;

// The macros work on variables named v0 to v3 that the enclosing function must declare, which lets
// the state stay in locals.
#define SIPROUND do { \
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32); \
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2; \
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0; \
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32); \
} while (0)

// The argument is copied to m_ first because it is used twice, before and after the two rounds.
#define COMPRESS(m) do { const uint64_t m_ = (m); v3 ^= m_; SIPROUND; SIPROUND; v0 ^= m_; } while (0)

#define FINISH(b) do { \
    COMPRESS(b); \
    v2 ^= 0xff; \
    SIPROUND; SIPROUND; SIPROUND; SIPROUND; \
} while (0)

} // namespace

CSipHasher::CSipHasher(uint64_t k0, uint64_t k1) noexcept
    : m_v{k0 ^ C0, k1 ^ C1, k0 ^ C2, k1 ^ C3}
{
}

CSipHasher& CSipHasher::Write(uint64_t data) noexcept
{
    const uint64_t count = m_count;
    // A whole word may only be added on a word boundary; otherwise bytes pending in m_tmp would be
    // hashed out of order. The result equals WriteBytes with the word's eight little-endian bytes.
    assert(count % 8 == 0);
    uint64_t v0 = m_v[0], v1 = m_v[1], v2 = m_v[2], v3 = m_v[3];
    COMPRESS(data);
    m_v[0] = v0;
    m_v[1] = v1;
    m_v[2] = v2;
    m_v[3] = v3;
    m_count += 8;
    return *this;
}

CSipHasher& CSipHasher::WriteBytes(Span<const unsigned char> data) noexcept
{
    uint64_t v0 = m_v[0], v1 = m_v[1], v2 = m_v[2], v3 = m_v[3];
    uint64_t t = m_tmp;
    uint64_t c = m_count;
    const unsigned char* p = data.data();
    std::size_t len = data.size();
    // Finish a partial word byte by byte, then take whole words directly.
    while (len && c % 8) {
        // Bytes enter from the low end: with c % 8 equal to 3, the next one is shifted by 24 bits.
        t |= uint64_t{*p++} << (8 * (c % 8));
        ++c;
        --len;
        if (c % 8 == 0) {
            COMPRESS(t);
            t = 0;
        }
    }
    // Whole words remain only if the count is now a multiple of 8, and then t is zero, ready for
    // the tail.
    for (; len >= 8; len -= 8, p += 8, c += 8) COMPRESS(ReadLE64(p));
    for (; len; --len, ++c) t |= uint64_t{*p++} << (8 * (c % 8));
    m_v[0] = v0;
    m_v[1] = v1;
    m_v[2] = v2;
    m_v[3] = v3;
    m_tmp = t;
    m_count = c;
    return *this;
}

uint64_t CSipHasher::Finalize() const noexcept
{
    uint64_t v0 = m_v[0], v1 = m_v[1], v2 = m_v[2], v3 = m_v[3];
    // At most seven bytes are pending, so the top byte is free for the length modulo 256. The
    // rounds run on copies, so more data may be written afterwards.
    FINISH(m_tmp | (m_count << 56));
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t SipHashOfUint256(uint64_t k0, uint64_t k1, const uint256& val) noexcept
{
    uint64_t v0 = k0 ^ C0, v1 = k1 ^ C1, v2 = k0 ^ C2, v3 = k1 ^ C3;
    const unsigned char* p = val.data();
    COMPRESS(ReadLE64(p));
    COMPRESS(ReadLE64(p + 8));
    COMPRESS(ReadLE64(p + 16));
    COMPRESS(ReadLE64(p + 24));
    // 32 bytes leave no tail, so the final word holds just the length.
    FINISH(uint64_t{32} << 56);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t SipHashOfUint256Extra(uint64_t k0, uint64_t k1, const uint256& val, uint32_t extra) noexcept
{
    uint64_t v0 = k0 ^ C0, v1 = k1 ^ C1, v2 = k0 ^ C2, v3 = k1 ^ C3;
    const unsigned char* p = val.data();
    COMPRESS(ReadLE64(p));
    COMPRESS(ReadLE64(p + 8));
    COMPRESS(ReadLE64(p + 16));
    COMPRESS(ReadLE64(p + 24));
    // The total is 32 + 4 bytes, and extra takes the place of a four-byte little-endian tail.
    FINISH((uint64_t{36} << 56) | extra);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t SipHashBytes(uint64_t k0, uint64_t k1, const unsigned char* data, std::size_t len) noexcept
{
    uint64_t v0 = k0 ^ C0, v1 = k1 ^ C1, v2 = k0 ^ C2, v3 = k1 ^ C3;
    const unsigned char* p = data;
    const std::size_t words = len / 8;
    for (std::size_t i = 0; i < words; ++i, p += 8) COMPRESS(ReadLE64(p));
    // The last 0..7 bytes, little-endian, under the length byte.
    uint64_t last = uint64_t{len} << 56;
    for (std::size_t i = 0; i < len % 8; ++i) last |= uint64_t{p[i]} << (8 * i);
    FINISH(last);
    return v0 ^ v1 ^ v2 ^ v3;
}

namespace {

/** The final word of a string: its last len % 8 bytes, little-endian, under the length byte. */
uint64_t LastWord(const unsigned char* data, std::size_t len) noexcept
{
    uint64_t last = uint64_t{len} << 56;
    const std::size_t tail = len % 8;
    if (tail == 0) return last;
    // For len = 13 the tail is 5: this loads bytes 5 to 12 and shifts out 24 bits, leaving bytes 8
    // to 12. Shorter strings need the loop, as the load would start before the data.
    if (len >= 8) return last | (ReadLE64(data + len - 8) >> (64 - 8 * tail)); // the word ending there
    for (std::size_t i = 0; i < tail; ++i) last |= uint64_t{data[i]} << (8 * i);
    return last;
}

using Hash8Fn = void (*)(uint64_t, uint64_t, const unsigned char* const[8], std::size_t, const uint64_t[8],
                         uint64_t[8]) noexcept;

Hash8Fn SelectHash8() noexcept
{
#if defined(__x86_64__) || defined(_M_X64)
    if (GetCpuFeatures().avx2) return siphash_avx2::Hash8;
#endif
    // Null tells the batch function to hash every string with the scalar code.
    return nullptr;
}

} // namespace

// Writes one hash per string to out, at the string's own index, although groups may complete in a
// different order.
void SipHashBytesBatch(uint64_t k0, uint64_t k1, std::span<const std::span<const unsigned char>> strings,
                       uint64_t* out) noexcept
{
    static const Hash8Fn hash8 = SelectHash8();
    if (!hash8) {
        for (std::size_t i = 0; i < strings.size(); ++i) {
            out[i] = SipHashBytes(k0, k1, strings[i].data(), strings[i].size());
        }
        return;
    }
    // The lanes must take the same number of whole words: strings wait in a group per word count
    // until there is one for every lane. Longer strings, rare among scripts, are hashed alone.
    constexpr std::size_t LANES{8};
    // Groups cover 0 to 7 whole words, so strings of up to 63 bytes can be batched.
    constexpr std::size_t GROUPS{8};
    struct Waiting {
        const unsigned char* data[LANES];
        uint64_t last[LANES];
        std::size_t index[LANES];
        std::size_t count{0};
    };
    std::array<Waiting, GROUPS> waiting;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        const unsigned char* data = strings[i].data();
        const std::size_t len = strings[i].size();
        const std::size_t words = len / 8;
        if (words >= GROUPS) {
            out[i] = SipHashBytes(k0, k1, data, len);
            continue;
        }
        Waiting& group = waiting[words];
        group.data[group.count] = data;
        group.last[group.count] = LastWord(data, len);
        group.index[group.count] = i;
        // A group is flushed as soon as it fills, so count is below LANES whenever a string is
        // added.
        if (++group.count < LANES) continue;
        uint64_t hashes[LANES];
        hash8(k0, k1, group.data, words, group.last, hashes);
        // Lanes follow arrival order, so the saved index restores each result's position.
        for (std::size_t lane = 0; lane < LANES; ++lane) out[group.index[lane]] = hashes[lane];
        group.count = 0;
    }
    // Groups that never filled are hashed one string at a time; a full group was already emptied
    // and is skipped.
    for (const Waiting& group : waiting) {
        for (std::size_t lane = 0; lane < group.count; ++lane) {
            const std::span<const unsigned char> string = strings[group.index[lane]];
            out[group.index[lane]] = SipHashBytes(k0, k1, string.data(), string.size());
        }
    }
}
