#include <crypto/poly1305.h>

#include <crypto/chacha20_internal.h>
#include <crypto/poly1305_internal.h>

#include <util/endian.h>
#include <util/secure_wipe.h>

#include <algorithm>
#include <cassert>
#include <cstring>

// Update() multiplies four blocks at a time by r^4, r^3, r^2 and r; see poly1305_internal.h. Long
// runs go to the AVX2 lanes where the processor has them.

using namespace poly1305_internal;

namespace {
//! Runs shorter than this stay scalar: setting up the lanes and summing them costs about as much
//! as the vector steps save on them.
constexpr std::size_t AVX2_MIN_BLOCKS = 16;
} // namespace

Poly1305::Poly1305(Span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    const unsigned char* k = UCharCast(key.data());
    const uint64_t t0 = ReadLE64(k) & 0x0ffffffc0fffffffULL;
    const uint64_t t1 = ReadLE64(k + 8) & 0x0ffffffc0ffffffcULL;
    m_r[0][0] = t0 & M44;
    m_r[0][1] = ((t0 >> 44) | (t1 << 20)) & M44;
    m_r[0][2] = t1 >> 24;
    for (int i = 1; i < 4; ++i) {
        Acc acc;
        MulAdd(acc, m_r[i - 1], m_r[0]);
        Carry(acc, m_r[i]);
    }
    m_pad[0] = ReadLE64(k + 16);
    m_pad[1] = ReadLE64(k + 24);
}

Poly1305::~Poly1305()
{
    SecureWipe(this, sizeof(*this));
}

void Poly1305::Blocks(const unsigned char* m, std::size_t blocks, uint64_t hibit) noexcept
{
    uint64_t h[3] = {m_h[0], m_h[1], m_h[2]};
    if (hibit && blocks >= AVX2_MIN_BLOCKS && chacha20_internal::ActiveIsa() >= chacha20_internal::Isa::AVX2) {
        const std::size_t n = blocks / 4 * 4;
        Avx2Blocks(h, m_r, m, n);
        m += 16 * n;
        blocks -= n;
    }
    if (hibit) {
        for (; blocks >= 4; blocks -= 4, m += 64) Step4(h, m_r, m);
    }
    for (; blocks; --blocks, m += 16) {
        uint64_t x[3];
        Acc acc;
        Load(m, hibit, x);
        x[0] += h[0];
        x[1] += h[1];
        x[2] += h[2];
        MulAdd(acc, x, m_r[0]);
        Carry(acc, h);
    }
    m_h[0] = h[0];
    m_h[1] = h[1];
    m_h[2] = h[2];
}

Poly1305& Poly1305::Update(Span<const std::byte> msg) noexcept
{
    const unsigned char* m = UCharCast(msg.data());
    std::size_t len = msg.size();
    if (m_buflen) {
        const std::size_t n = std::min<std::size_t>(len, 16 - m_buflen);
        std::memcpy(m_buf + m_buflen, m, n);
        m_buflen += n;
        m += n;
        len -= n;
        if (m_buflen < 16) return *this;
        Blocks(m_buf, 1, 1);
        m_buflen = 0;
    }
    if (len >= 16) {
        Blocks(m, len / 16, 1);
        m += len / 16 * 16;
        len %= 16;
    }
    if (len) {
        std::memcpy(m_buf, m, len);
        m_buflen = len;
    }
    return *this;
}

void Poly1305::Finalize(Span<std::byte> out) noexcept
{
    assert(out.size() == TAGLEN);
    if (m_buflen) {
        // A final partial block carries its pad bit right after the message bytes.
        m_buf[m_buflen] = 1;
        std::memset(m_buf + m_buflen + 1, 0, 16 - m_buflen - 1);
        Blocks(m_buf, 1, 0);
        m_buflen = 0;
    }
    // Full carry, then h - p if h >= p, chosen by mask so the time does not depend on the value.
    uint64_t h[3] = {m_h[0], m_h[1], m_h[2]};
    CarryLimbs(h);
    CarryLimbs(h);
    uint64_t h0 = h[0], h1 = h[1], h2 = h[2];

    uint64_t g0 = h0 + 5;
    uint64_t g1 = h1 + (g0 >> 44);
    g0 &= M44;
    uint64_t g2 = h2 + (g1 >> 44) - (uint64_t{1} << 42);
    g1 &= M44;
    const uint64_t use_h = 0 - (g2 >> 63); // all ones when g2 went negative, i.e. h < p
    h0 = (h0 & use_h) | (g0 & ~use_h);
    h1 = (h1 & use_h) | (g1 & ~use_h);
    h2 = (h2 & use_h) | (g2 & ~use_h);

    // h + s mod 2^128
    const uint64_t lo = h0 | (h1 << 44);
    const uint64_t hi = (h1 >> 20) | (h2 << 24);
    const u128 t = u128{lo} + m_pad[0];
    const uint64_t o0 = static_cast<uint64_t>(t);
    const uint64_t o1 = hi + m_pad[1] + static_cast<uint64_t>(t >> 64);
    unsigned char* o = UCharCast(out.data());
    WriteLE64(o, o0);
    WriteLE64(o + 8, o1);
    SecureWipe(m_h, sizeof(m_h));
}
