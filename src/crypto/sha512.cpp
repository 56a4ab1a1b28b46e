/*
 * Hashes a byte stream with SHA-512, compressing 128-byte blocks into m_s through a transform
 * picked for the CPU. Write sends whole blocks straight from the caller's memory and keeps only a
 * partial block in m_buf; its fill level is not stored but derived as m_bytes % 128. Finalize
 * feeds padding and length through the same Write path, then serialises the state.
 */
#include <crypto/sha512.h>

#include <crypto/cpuid.h>
#include <crypto/sha512_transform.h>
#include <util/endian.h>
#include <util/secure_wipe.h>

#include <cstring>

namespace sha512 {

alignas(64) const uint64_t K[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

void TransformGeneric(uint64_t* s, const unsigned char* chunk, std::size_t blocks)
{
    TransformBlocks(s, chunk, blocks);
}

} // namespace sha512

namespace {

constexpr uint64_t INITIAL_STATE[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                                       0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                                       0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

void Transform(uint64_t* s, const unsigned char* chunk, std::size_t blocks)
{
#if defined(__x86_64__)
    // Initialised on the first call and reused afterwards, so CPU features are consulted once.
    // Both candidates share one signature and produce the same result.
    static const sha512::TransformFn selected = GetCpuFeatures().bmi2 ? sha512::TransformBmi2 : sha512::TransformGeneric;
    selected(s, chunk, blocks);
#else
    sha512::TransformGeneric(s, chunk, blocks);
#endif
}

} // namespace

CSHA512::CSHA512() noexcept
{
    std::memcpy(m_s, INITIAL_STATE, sizeof(m_s));
}

CSHA512::~CSHA512()
{
    SecureWipe(m_s, sizeof(m_s));
    SecureWipe(m_buf, sizeof(m_buf));
}

CSHA512& CSHA512::Write(const unsigned char* data, std::size_t len) noexcept
{
    const unsigned char* end = data + len;
    std::size_t used = m_bytes % 128;
    m_bytes += len;
    // Complete a partial block first, since its bytes precede the new data. With 100 bytes held
    // and 300 arriving, 28 fill the buffer, two blocks are compressed directly and 16 bytes are
    // left to keep.
    if (used && used + len >= 128) {
        std::memcpy(m_buf + used, data, 128 - used);
        data += 128 - used;
        Transform(m_s, m_buf, 1);
        // The buffer is empty again, so the remainder must be copied to its start.
        used = 0;
    }
    if (end - data >= 128) {
        const std::size_t blocks = (end - data) / 128;
        Transform(m_s, data, blocks);
        data += 128 * blocks;
    }
    if (end > data) std::memcpy(m_buf + used, data, end - data);
    return *this;
}

void CSHA512::Finalize(unsigned char hash[OUTPUT_SIZE]) noexcept
{
    static constexpr unsigned char PAD[128] = {0x80};
    unsigned char length[16];
    // Both length halves are taken before padding, because Write advances m_bytes. Multiplying by
    // 8 pushes the top three bits out of the low half, and the shift by 61 recovers them.
    WriteBE64(length, m_bytes >> 61); // the bit count is a 128-bit field
    WriteBE64(length + 8, m_bytes << 3);
    // Pads to 112 bytes modulo 128, leaving room for the 16-byte length. A remainder of 0 gives
    // 112 bytes, 111 gives 1, and 112 gives the maximum of 128, spilling into another block.
    Write(PAD, 1 + ((239 - (m_bytes % 128)) % 128));
    // This fills the block exactly, so Write compresses it and m_s is final before it is read.
    Write(length, 16);
    for (int i = 0; i < 8; ++i) WriteBE64(hash + 8 * i, m_s[i]);
}

CSHA512& CSHA512::Reset() noexcept
{
    // A zero count also marks the buffer as empty, whatever bytes it still holds.
    m_bytes = 0;
    std::memcpy(m_s, INITIAL_STATE, sizeof(m_s));
    return *this;
}
