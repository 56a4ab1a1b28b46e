/*
 * Computes SHA-256 over streams and double SHA-256 over batches of 64-byte blocks, using whichever
 * compression kernels have been installed. The hasher methods and the batch function reach the
 * kernels through file-local function pointers, which start out at the portable code or at null.
 * SHA256AutoDetect lists candidates that the processor supports, and Install self-tests them
 * before it sets the pointers. Those pointers are plain variables without synchronisation, so
 * selection must be finished before other threads start hashing.
 */
#include <crypto/sha256.h>
#include <crypto/block_buffer.h>

#include <crypto/cpuid.h>
#include <crypto/sha256_kernels.h>
#include <util/endian.h>
#include <util/secure_wipe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sha256_generic {
namespace {

// Picks the bit of y where x is 1 and the bit of z where x is 0, with one operation fewer than the
// textbook form.
inline uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
// n must lie in 1 to 31, because a shift by 32 is undefined; the callers here use 2 to 25.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t Sigma0(uint32_t x) { return Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22); }
inline uint32_t Sigma1(uint32_t x) { return Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25); }
// The last term is a plain shift, not a rotation, unlike in Sigma0 and Sigma1. The lower-case pair
// serves the message schedule, the upper-case pair the rounds.
inline uint32_t sigma0(uint32_t x) { return Rotr(x, 7) ^ Rotr(x, 18) ^ (x >> 3); }
inline uint32_t sigma1(uint32_t x) { return Rotr(x, 17) ^ Rotr(x, 19) ^ (x >> 10); }

// One round; the caller rotates the roles of the eight working variables instead of moving them.
inline void Round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f, uint32_t g,
                  uint32_t& h, uint32_t kw)
{
    // Only d and h are written. h must be read into t1 before it is overwritten with the new a,
    // and d becomes the new e.
    const uint32_t t1 = h + Sigma1(e) + Ch(e, f, g) + kw;
    const uint32_t t2 = Sigma0(a) + Maj(a, b, c);
    d += t1;
    h = t1 + t2;
}

} // namespace

void Transform(uint32_t* s, const unsigned char* chunk, std::size_t blocks)
{
    using sha256::K;
    while (blocks--) {
        uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        uint32_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;
        // Fully unrolled with named schedule words, so that everything stays in registers.
        Round(a, b, c, d, e, f, g, h, K[0] + (w0 = ReadBE32(chunk + 0)));
        // The previous call left the new a in h, so h is now passed first and every other role
        // moves along by one. After eight rounds the names line up again.
        Round(h, a, b, c, d, e, f, g, K[1] + (w1 = ReadBE32(chunk + 4)));
        Round(g, h, a, b, c, d, e, f, K[2] + (w2 = ReadBE32(chunk + 8)));
        Round(f, g, h, a, b, c, d, e, K[3] + (w3 = ReadBE32(chunk + 12)));
        Round(e, f, g, h, a, b, c, d, K[4] + (w4 = ReadBE32(chunk + 16)));
        Round(d, e, f, g, h, a, b, c, K[5] + (w5 = ReadBE32(chunk + 20)));
        Round(c, d, e, f, g, h, a, b, K[6] + (w6 = ReadBE32(chunk + 24)));
        Round(b, c, d, e, f, g, h, a, K[7] + (w7 = ReadBE32(chunk + 28)));
        Round(a, b, c, d, e, f, g, h, K[8] + (w8 = ReadBE32(chunk + 32)));
        Round(h, a, b, c, d, e, f, g, K[9] + (w9 = ReadBE32(chunk + 36)));
        Round(g, h, a, b, c, d, e, f, K[10] + (w10 = ReadBE32(chunk + 40)));
        Round(f, g, h, a, b, c, d, e, K[11] + (w11 = ReadBE32(chunk + 44)));
        Round(e, f, g, h, a, b, c, d, K[12] + (w12 = ReadBE32(chunk + 48)));
        Round(d, e, f, g, h, a, b, c, K[13] + (w13 = ReadBE32(chunk + 52)));
        Round(c, d, e, f, g, h, a, b, K[14] + (w14 = ReadBE32(chunk + 56)));
        Round(b, c, d, e, f, g, h, a, K[15] + (w15 = ReadBE32(chunk + 60)));
        // The sixteen words act as a ring: w0 held W[0] and becomes W[16] = W[0] + sigma1(W[14]) +
        // W[9] + sigma0(W[1]). Order matters, since two lines further on w2 needs the w0 already
        // updated here.
        Round(a, b, c, d, e, f, g, h, K[16] + (w0 += sigma1(w14) + w9 + sigma0(w1)));
        Round(h, a, b, c, d, e, f, g, K[17] + (w1 += sigma1(w15) + w10 + sigma0(w2)));
        Round(g, h, a, b, c, d, e, f, K[18] + (w2 += sigma1(w0) + w11 + sigma0(w3)));
        Round(f, g, h, a, b, c, d, e, K[19] + (w3 += sigma1(w1) + w12 + sigma0(w4)));
        Round(e, f, g, h, a, b, c, d, K[20] + (w4 += sigma1(w2) + w13 + sigma0(w5)));
        Round(d, e, f, g, h, a, b, c, K[21] + (w5 += sigma1(w3) + w14 + sigma0(w6)));
        Round(c, d, e, f, g, h, a, b, K[22] + (w6 += sigma1(w4) + w15 + sigma0(w7)));
        Round(b, c, d, e, f, g, h, a, K[23] + (w7 += sigma1(w5) + w0 + sigma0(w8)));
        Round(a, b, c, d, e, f, g, h, K[24] + (w8 += sigma1(w6) + w1 + sigma0(w9)));
        Round(h, a, b, c, d, e, f, g, K[25] + (w9 += sigma1(w7) + w2 + sigma0(w10)));
        Round(g, h, a, b, c, d, e, f, K[26] + (w10 += sigma1(w8) + w3 + sigma0(w11)));
        Round(f, g, h, a, b, c, d, e, K[27] + (w11 += sigma1(w9) + w4 + sigma0(w12)));
        Round(e, f, g, h, a, b, c, d, K[28] + (w12 += sigma1(w10) + w5 + sigma0(w13)));
        Round(d, e, f, g, h, a, b, c, K[29] + (w13 += sigma1(w11) + w6 + sigma0(w14)));
        Round(c, d, e, f, g, h, a, b, K[30] + (w14 += sigma1(w12) + w7 + sigma0(w15)));
        Round(b, c, d, e, f, g, h, a, K[31] + (w15 += sigma1(w13) + w8 + sigma0(w0)));
        // w0 now holds W[16] and becomes W[32]. The sixteen updates are the same in each group of
        // sixteen rounds; only the index into K differs.
        Round(a, b, c, d, e, f, g, h, K[32] + (w0 += sigma1(w14) + w9 + sigma0(w1)));
        Round(h, a, b, c, d, e, f, g, K[33] + (w1 += sigma1(w15) + w10 + sigma0(w2)));
        Round(g, h, a, b, c, d, e, f, K[34] + (w2 += sigma1(w0) + w11 + sigma0(w3)));
        Round(f, g, h, a, b, c, d, e, K[35] + (w3 += sigma1(w1) + w12 + sigma0(w4)));
        Round(e, f, g, h, a, b, c, d, K[36] + (w4 += sigma1(w2) + w13 + sigma0(w5)));
        Round(d, e, f, g, h, a, b, c, K[37] + (w5 += sigma1(w3) + w14 + sigma0(w6)));
        Round(c, d, e, f, g, h, a, b, K[38] + (w6 += sigma1(w4) + w15 + sigma0(w7)));
        Round(b, c, d, e, f, g, h, a, K[39] + (w7 += sigma1(w5) + w0 + sigma0(w8)));
        Round(a, b, c, d, e, f, g, h, K[40] + (w8 += sigma1(w6) + w1 + sigma0(w9)));
        Round(h, a, b, c, d, e, f, g, K[41] + (w9 += sigma1(w7) + w2 + sigma0(w10)));
        Round(g, h, a, b, c, d, e, f, K[42] + (w10 += sigma1(w8) + w3 + sigma0(w11)));
        Round(f, g, h, a, b, c, d, e, K[43] + (w11 += sigma1(w9) + w4 + sigma0(w12)));
        Round(e, f, g, h, a, b, c, d, K[44] + (w12 += sigma1(w10) + w5 + sigma0(w13)));
        Round(d, e, f, g, h, a, b, c, K[45] + (w13 += sigma1(w11) + w6 + sigma0(w14)));
        Round(c, d, e, f, g, h, a, b, K[46] + (w14 += sigma1(w12) + w7 + sigma0(w15)));
        Round(b, c, d, e, f, g, h, a, K[47] + (w15 += sigma1(w13) + w8 + sigma0(w0)));
        Round(a, b, c, d, e, f, g, h, K[48] + (w0 += sigma1(w14) + w9 + sigma0(w1)));
        Round(h, a, b, c, d, e, f, g, K[49] + (w1 += sigma1(w15) + w10 + sigma0(w2)));
        Round(g, h, a, b, c, d, e, f, K[50] + (w2 += sigma1(w0) + w11 + sigma0(w3)));
        Round(f, g, h, a, b, c, d, e, K[51] + (w3 += sigma1(w1) + w12 + sigma0(w4)));
        Round(e, f, g, h, a, b, c, d, K[52] + (w4 += sigma1(w2) + w13 + sigma0(w5)));
        Round(d, e, f, g, h, a, b, c, K[53] + (w5 += sigma1(w3) + w14 + sigma0(w6)));
        Round(c, d, e, f, g, h, a, b, K[54] + (w6 += sigma1(w4) + w15 + sigma0(w7)));
        Round(b, c, d, e, f, g, h, a, K[55] + (w7 += sigma1(w5) + w0 + sigma0(w8)));
        Round(a, b, c, d, e, f, g, h, K[56] + (w8 += sigma1(w6) + w1 + sigma0(w9)));
        Round(h, a, b, c, d, e, f, g, K[57] + (w9 += sigma1(w7) + w2 + sigma0(w10)));
        Round(g, h, a, b, c, d, e, f, K[58] + (w10 += sigma1(w8) + w3 + sigma0(w11)));
        Round(f, g, h, a, b, c, d, e, K[59] + (w11 += sigma1(w9) + w4 + sigma0(w12)));
        Round(e, f, g, h, a, b, c, d, K[60] + (w12 += sigma1(w10) + w5 + sigma0(w13)));
        Round(d, e, f, g, h, a, b, c, K[61] + (w13 += sigma1(w11) + w6 + sigma0(w14)));
        Round(c, d, e, f, g, h, a, b, K[62] + (w14 += sigma1(w12) + w7 + sigma0(w15)));
        Round(b, c, d, e, f, g, h, a, K[63] + (w15 += sigma1(w13) + w8 + sigma0(w0)));
        // 64 rounds are eight full turns of the roles, so each variable is back under its own name
        // and adds straight onto its state word.
        s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e; s[5] += f; s[6] += g; s[7] += h;
        chunk += 64;
    }
}

// The first two Transform calls form the inner hash of the 64 bytes and the third hashes the
// resulting digest. The input is read only by the first call and the output written only at the
// end, so out may equal in.
void TransformD64(unsigned char* out, const unsigned char* in)
{
    // The padding of a 64-byte message is one constant block; that of a 32-byte digest fills the
    // rest of its block.
    static constexpr unsigned char PAD64[64] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0};
    uint32_t s[8];
    std::memcpy(s, sha256::INITIAL_STATE, sizeof(s));
    Transform(s, in, 1);
    Transform(s, PAD64, 1);
    unsigned char block[64] = {};
    for (int i = 0; i < 8; ++i) WriteBE32(block + 4 * i, s[i]);
    block[32] = 0x80;
    // The length is a big-endian 64-bit number in bytes 56 to 63, so 256 = 0x0100 puts a 1 in byte
    // 62 and leaves byte 63 zero.
    block[62] = 0x01; // 256 bits
    std::memcpy(s, sha256::INITIAL_STATE, sizeof(s));
    Transform(s, block, 1);
    for (int i = 0; i < 8; ++i) WriteBE32(out + 4 * i, s[i]);
}

} // namespace sha256_generic

namespace {

// Constant-initialised: tagged-hash writers built during static initialisation hash through these
// before SHA256AutoDetect() can have run.
constinit sha256::TransformFn g_transform = sha256_generic::Transform;
// Install does not change this pointer, so single blocks left over from a batch go through the
// portable code.
constinit sha256::TransformD64Fn g_transform_d64 = sha256_generic::TransformD64;
// Null in this and the pointers below means that no such kernel is installed; callers test for it
// and fall back to narrower or separate calls.
constinit sha256::TransformD64Fn g_transform_d64_2way = nullptr;
constinit sha256::TransformD64Fn g_transform_d64_4way = nullptr;
constinit sha256::TransformD64Fn g_transform_d64_8way = nullptr;
constinit sha256::TransformPairFn g_transform_pair = nullptr;

} // namespace

SHA256Hasher::SHA256Hasher() noexcept
{
    std::memcpy(m_s, sha256::INITIAL_STATE, sizeof(m_s));
}

// The state and the buffered tail can reveal what was hashed, for instance a key, so both are
// cleared when the hasher goes away.
SHA256Hasher::~SHA256Hasher()
{
    SecureWipe(m_s, sizeof(m_s));
    SecureWipe(m_buf, sizeof(m_buf));
}

SHA256Hasher& SHA256Hasher::Write(const unsigned char* data, std::size_t len) noexcept
{
    // The pointer is read on each call. Kernels share the same eight-word state format, so a
    // hasher started on the portable code can continue on another kernel.
    crypto_detail::WriteBlocks64(m_s, m_buf, m_bytes, data, len, g_transform);
    return *this;
}

void SHA256Hasher::Finalize(unsigned char hash[OUTPUT_SIZE]) noexcept
{
    static constexpr unsigned char PAD[64] = {0x80};
    unsigned char length[8];
    // The length is fixed before padding, as Write adds the padding bytes to m_bytes. 64-bit
    // arithmetic makes it the bit count modulo 2^64.
    WriteBE64(length, m_bytes << 3);
    Write(PAD, crypto_detail::PaddingLength64(m_bytes));
    Write(length, 8);
    for (int i = 0; i < 8; ++i) WriteBE32(hash + 4 * i, m_s[i]);
}

// Gives the same result as two separate Write calls of len bytes each; the paired kernel only
// speeds up the full blocks.
void SHA256Hasher::WritePair(SHA256Hasher& x, const unsigned char* a, SHA256Hasher& y, const unsigned char* b,
                             std::size_t len) noexcept
{
    const std::size_t blocks = len / 64;
    // The paired kernel works directly on the state and bypasses m_buf, so both hashers must be at
    // a block boundary, or buffered bytes would be hashed out of order. They may have different
    // byte counts.
    if (g_transform_pair && blocks >= 2 && x.m_bytes % 64 == 0 && y.m_bytes % 64 == 0) {
        g_transform_pair(x.m_s, a, y.m_s, b, blocks);
        // Advancing by whole blocks keeps the buffers empty and the final length right. With len =
        // 200, three blocks (192 bytes) go through the kernel and the last 8 bytes of each stream
        // through Write.
        x.m_bytes += 64 * blocks;
        y.m_bytes += 64 * blocks;
        a += 64 * blocks;
        b += 64 * blocks;
        len -= 64 * blocks;
    }
    x.Write(a, len);
    y.Write(b, len);
}

SHA256Hasher& SHA256Hasher::Reset() noexcept
{
    m_bytes = 0;
    std::memcpy(m_s, sha256::INITIAL_STATE, sizeof(m_s));
    return *this;
}

void Sha256dOf64ByteBlocks(unsigned char* out, const unsigned char* in, std::size_t blocks) noexcept
{
    // Widest kernel first. A k-way kernel reads its k inputs before writing, and each later batch
    // reads only input beyond what has been overwritten, so out == in is safe.
    if (g_transform_d64_8way) {
        // Each width takes as much as it can and leaves the rest to the next: with all three
        // installed, 15 blocks split into 8 + 4 + 2 + 1. Zero blocks touch nothing.
        while (blocks >= 8) {
            g_transform_d64_8way(out, in);
            out += 256;
            in += 512;
            blocks -= 8;
        }
    }
    if (g_transform_d64_4way) {
        while (blocks >= 4) {
            g_transform_d64_4way(out, in);
            out += 128;
            in += 256;
            blocks -= 4;
        }
    }
    if (g_transform_d64_2way) {
        while (blocks >= 2) {
            g_transform_d64_2way(out, in);
            out += 64;
            in += 128;
            blocks -= 2;
        }
    }
    while (blocks) {
        g_transform_d64(out, in);
        out += 32;
        in += 64;
        --blocks;
    }
}

namespace sha256 {
namespace {

// Equal to the widest batch kernel, so one call can be checked in full; SelfTest rejects anything
// wider.
constexpr std::size_t SELFTEST_BLOCKS = 8;

// 512 bytes of test input; see the digests below.
void SelfTestInput(unsigned char* data)
{
    // The product alone repeats every 256 bytes, which would make blocks 4 to 7 copies of 0 to 3
    // and hide mixed-up lanes. XOR with i >> 8 prevents that: byte 0 is 0x3b and byte 256 is 0x3a.
    for (int i = 0; i < 64 * int(SELFTEST_BLOCKS); ++i) data[i] = ((i * 0x9d + 0x3b) ^ (i >> 8)) & 0xff;
}

// SHA-256 of all 512 input bytes as a single message, padding included.
constexpr const char* SELFTEST_SHA256 = "474c4aa2883198d278451de6cc75ffb425a5bf413a7c5bdafa916488942322da";
// Double SHA-256 of each 64-byte block of the input.
constexpr const char* SELFTEST_D64[SELFTEST_BLOCKS] = {
    "c953362408cf2ec111291acb96df504aa0c816692733f1a3d124c0d3739df1ec",
    "79cfa40d2bf2463780d8b6a8c4c4b0ed57763852680d62ee17f6ebcbcb840e10",
    "cf0ebee735a5f428f56e283a05b88c30ec68273995ce6aa007b37c7453d7fc6e",
    "7439724a51bfe2cc956a3f51b1e76367f74b891e08ecb1a2bcae71cd7fa11b0c",
    "ee275f7c808dc37890ae897475e025bf38f7d3a6b7be95122b3f69e628b84647",
    "17dbe35f3c5a0aca1e49aedda0f3bb77bc6eaf7d34b750a19a132037f147f745",
    "c87a44998e5116b0b057f9a2616199dc7e0636c663023217cf2710e9cb27a283",
    "96db2567445bcfffd5aa010056b57dfd47e7f4492e0ecc35c3b83b717a138a16",
};

bool EqualsHex(const unsigned char* bytes, const char* hex)
{
    for (int i = 0; i < 32; ++i) {
        // strtoul needs a terminated string, so each digit pair is copied out with a zero behind
        // it.
        char two[3] = {hex[2 * i], hex[2 * i + 1], 0};
        if (bytes[i] != std::strtoul(two, nullptr, 16)) return false;
    }
    return true;
}

} // namespace

// Checks one function per Kernel, the first one set in the order pair, transform, d64. An entry
// that fills in several would have the later ones go untested.
bool SelfTest(const Kernel& k)
{
    unsigned char data[64 * SELFTEST_BLOCKS];
    SelfTestInput(data);
    if (k.pair) {
        // Two different streams, in uneven calls, against the portable kernel: a swapped or mixed
        // stream shows as well as a wrong round.
        unsigned char other[64 * SELFTEST_BLOCKS];
        for (std::size_t i = 0; i < sizeof(other); ++i) other[i] = data[sizeof(data) - 1 - i];
        uint32_t s0[8], s1[8], want0[8], want1[8];
        std::memcpy(s0, INITIAL_STATE, sizeof(s0));
        std::memcpy(s1, INITIAL_STATE, sizeof(s1));
        std::memcpy(want0, INITIAL_STATE, sizeof(want0));
        std::memcpy(want1, INITIAL_STATE, sizeof(want1));
        // The split into 3 and 5 blocks shows whether the kernel stores its state correctly
        // between calls and handles odd counts.
        k.pair(s0, data, s1, other, 3);
        k.pair(s0, data + 3 * 64, s1, other + 3 * 64, SELFTEST_BLOCKS - 3);
        sha256_generic::Transform(want0, data, SELFTEST_BLOCKS);
        sha256_generic::Transform(want1, other, SELFTEST_BLOCKS);
        return std::memcmp(s0, want0, sizeof(s0)) == 0 && std::memcmp(s1, want1, sizeof(s1)) == 0;
    }
    if (k.transform) {
        // Uneven multi-block calls, then the padding block on its own.
        uint32_t s[8];
        std::memcpy(s, INITIAL_STATE, sizeof(s));
        k.transform(s, data, 3);
        k.transform(s, data + 3 * 64, 1);
        k.transform(s, data + 4 * 64, SELFTEST_BLOCKS - 4);
        unsigned char pad[64] = {0x80};
        // 512 bytes are 4096 bits. The message ends on a block boundary, so the padding takes a
        // block of its own.
        WriteBE64(pad + 56, 64 * SELFTEST_BLOCKS * 8);
        k.transform(s, pad, 1);
        unsigned char digest[32];
        for (int i = 0; i < 8; ++i) WriteBE32(digest + 4 * i, s[i]);
        return EqualsHex(digest, SELFTEST_SHA256);
    }
    // Checked before the call, since a kernel wider than eight would run past the end of data.
    if (k.ways < 1 || std::size_t(k.ways) > SELFTEST_BLOCKS) return false;
    // In place, as merkle trees use it, and therefore the harder case.
    k.d64(data, data);
    unsigned char check[64 * SELFTEST_BLOCKS];
    // Builds the input afresh, because the in-place call has overwritten the start of data. For a
    // 4-way kernel, bytes 0 to 127 must be the digests and bytes 128 to 511 must still match this
    // copy.
    SelfTestInput(check);
    for (int i = 0; i < k.ways; ++i) {
        if (!EqualsHex(data + 32 * i, SELFTEST_D64[i])) return false;
    }
    // The bytes beyond the k outputs that the kernel did not own must be untouched.
    return std::memcmp(data + 32 * k.ways, check + 32 * k.ways, sizeof(data) - 32 * k.ways) == 0;
}

// Fills each slot (single stream, 2-, 4- and 8-way batch, pair) with the first candidate that
// passes its self-test, so the order of kernels is the order of preference. The returned text
// describes the outcome.
std::string Install(std::span<const Kernel> kernels)
{
    const Kernel generic{"standard", 1, sha256_generic::Transform, nullptr};
    const Kernel generic_d64{"standard", 1, nullptr, sha256_generic::TransformD64};
    // The portable code comes first because it is both the fallback and the reference for the pair
    // test. If it is wrong nothing can be relied on, hence the abort.
    if (!SelfTest(generic) || !SelfTest(generic_d64)) {
        std::fputs("SHA-256 self-test of the portable implementation failed; refusing to run.\n", stderr);
        std::abort();
    }

    TransformFn transform = generic.transform;
    std::string one_way = generic.name;
    TransformD64Fn d64_2 = nullptr, d64_4 = nullptr, d64_8 = nullptr;
    TransformPairFn pair = nullptr;
    std::string batch, failed;
    for (const Kernel& k : kernels) {
        TransformD64Fn* slot = k.ways == 2 ? &d64_2 : k.ways == 4 ? &d64_4 : k.ways == 8 ? &d64_8 : nullptr;
        // A slot already filled skips later candidates without testing them, while a failed
        // candidate leaves it open for the next. Batch widths other than 2, 4 and 8 have no slot
        // and are passed over.
        const bool wanted = k.pair ? !pair : k.transform ? transform == generic.transform : slot && !*slot;
        if (!wanted) continue;
        if (!SelfTest(k)) {
            failed += (failed.empty() ? "" : ", ") + std::string(k.name) + "(" +
                      (k.pair ? "pair" : std::to_string(k.ways) + "way") + ")";
            continue;
        }
        if (k.pair) {
            pair = k.pair;
        } else if (k.transform) {
            transform = k.transform;
            one_way = k.name;
        } else {
            *slot = k.d64;
            batch += std::string(batch.empty() ? "" : ",") + k.name + "(" + std::to_string(k.ways) + "way)";
        }
    }

    // Set only after all tests, and overwritten even with null, so a repeated call replaces the
    // earlier selection instead of adding to it.
    g_transform = transform;
    g_transform_d64_2way = d64_2;
    g_transform_d64_4way = d64_4;
    g_transform_d64_8way = d64_8;
    g_transform_pair = pair;

    // With AVX2 and SSE4.1 batches but no SHA-NI this reads
    // "standard(1way),avx2(8way),sse4.1(4way)". An installed pair kernel is not listed; a failed
    // one is.
    std::string ret = one_way + "(1way)";
    if (!batch.empty()) ret += "," + batch;
    if (!failed.empty()) ret += "; failed self-test, not used: " + failed;
    return ret;
}

} // namespace sha256

// The use mask can only narrow the choice: a kernel is offered when both its bit and the processor
// feature are present.
std::string SHA256AutoDetect(sha256_implementation::UseImplementation use)
{
    using namespace sha256_implementation;
    const CpuFeatures& cpu = GetCpuFeatures();
    std::vector<sha256::Kernel> kernels;
#if defined(__x86_64__) || defined(__i386__)
    const bool shani = (use & USE_SHANI) && cpu.shani && cpu.sse41;
    const sha256::Kernel shani_2way{"x86_shani", 2, nullptr, sha256_shani::TransformD64_2way};
    if (shani) {
        kernels.push_back({"x86_shani", 1, sha256_shani::Transform, nullptr});
        kernels.push_back(shani_2way);
        // The 2 is not used to pick a slot here, because Install looks at the pair pointer first.
        kernels.push_back({"x86_shani", 2, nullptr, nullptr, sha256_shani::TransformPair});
    }
    // A working SHA-NI 2-way kernel beats the 8-way AVX2 and 4-way SSE4.1 ones (about four times
    // faster per block, measured), and Sha256dOf64ByteBlocks() prefers wider kernels, so those are
    // offered only when it is absent or fails its self-test.
    if (!shani || !sha256::SelfTest(shani_2way)) {
        // These fill different slots, so both can be active together: 8-way for the bulk and 4-way
        // for a remainder of four or more.
        if ((use & USE_AVX2) && cpu.avx2) kernels.push_back({"avx2", 8, nullptr, sha256_avx2::TransformD64_8way});
        if ((use & USE_SSE4) && cpu.sse41) kernels.push_back({"sse4.1", 4, nullptr, sha256_sse41::TransformD64_4way});
    }
#else
    (void)use;
    (void)cpu;
#endif
    // An empty list is fine: the portable code is still self-tested and installed, and the result
    // is "standard(1way)".
    return sha256::Install(kernels);
}
