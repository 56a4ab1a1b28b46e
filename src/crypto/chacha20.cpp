/*
 * Generates ChaCha20 keystream and XORs it into data, at block, byte and self-rekeying chunk
 * granularity. Whole blocks all pass through one dispatch loop, which picks the widest vector
 * kernel the processor and the remaining count allow and advances the block position in the state
 * after each run. The byte-level class serves leftover keystream first, then whole blocks
 * directly, then buffers one more block for the tail. The chunk-level class draws its next key
 * from that same stream, so both ends must process the same sequence of chunks. A process-wide
 * override can restrict the kernel choice.
 */
#include <crypto/chacha20.h>

#include <crypto/chacha20_internal.h>
#include <crypto/cpuid.h>
#include <util/endian.h>
#include <util/secure_wipe.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <string_view>

namespace {

using chacha20_internal::SIGMA;

// Expands to several statements and uses its arguments repeatedly, so pass plain variables and
// never make it the unbraced body of an if or loop.
#define QUARTERROUND(a, b, c, d) \
    a += b; d = std::rotl(d ^ a, 16); \
    c += d; b = std::rotl(b ^ c, 12); \
    a += b; d = std::rotl(d ^ a, 8);  \
    c += d; b = std::rotl(b ^ c, 7);

//! One block for state words 4..15 `input`; out = keystream XOR in (in may be null).
void OneBlock(const uint32_t input[12], unsigned char* out, const unsigned char* in) noexcept
{
    uint32_t x0 = SIGMA[0], x1 = SIGMA[1], x2 = SIGMA[2], x3 = SIGMA[3];
    uint32_t x4 = input[0], x5 = input[1], x6 = input[2], x7 = input[3];
    uint32_t x8 = input[4], x9 = input[5], x10 = input[6], x11 = input[7];
    uint32_t x12 = input[8], x13 = input[9], x14 = input[10], x15 = input[11];
    for (int i = 0; i < 10; ++i) {
        QUARTERROUND(x0, x4, x8, x12);
        QUARTERROUND(x1, x5, x9, x13);
        QUARTERROUND(x2, x6, x10, x14);
        QUARTERROUND(x3, x7, x11, x15);
        QUARTERROUND(x0, x5, x10, x15);
        QUARTERROUND(x1, x6, x11, x12);
        QUARTERROUND(x2, x7, x8, x13);
        QUARTERROUND(x3, x4, x9, x14);
    }
    // Adding the starting state back is what keeps the rounds from being run backwards to recover
    // the key from keystream.
    uint32_t w[16] = {x0 + SIGMA[0], x1 + SIGMA[1], x2 + SIGMA[2], x3 + SIGMA[3],
                            x4 + input[0], x5 + input[1], x6 + input[2], x7 + input[3],
                            x8 + input[4], x9 + input[5], x10 + input[6], x11 + input[7],
                            x12 + input[8], x13 + input[9], x14 + input[10], x15 + input[11]};
    for (int i = 0; i < 16; ++i) {
        uint32_t v = w[i];
        // Each input word is read before the same output word is written, so in may equal out.
        if (in) v ^= ReadLE32(in + 4 * i);
        WriteLE32(out + 4 * i, v);
    }
    SecureWipe(w, sizeof(w));
}

#undef QUARTERROUND

//! Advances the 64-bit position held in state words 12 and 13 by n blocks.
void AdvanceCounter(uint32_t input[12], uint64_t n) noexcept
{
    // Words 12 and 13 count as one number: with word 12 at 0xFFFFFFFF, advancing by 1 leaves 0
    // there and adds 1 to word 13.
    const uint64_t pos = (uint64_t{input[9]} << 32 | input[8]) + n;
    input[8] = static_cast<uint32_t>(pos);
    input[9] = static_cast<uint32_t>(pos >> 32);
}

void Blocks(uint32_t input[12], unsigned char* out, const unsigned char* in, std::size_t blocks) noexcept
{
    using chacha20_internal::Isa;
    const Isa isa = chacha20_internal::ActiveIsa();
    // These comparisons rely on Isa values rising from PORTABLE to AVX512, each level including
    // the ones below it.
    const bool avx512 = isa >= Isa::AVX512, avx2 = isa >= Isa::AVX2, ssse3 = isa >= Isa::SSSE3;
    while (blocks) {
        // Keep each kernel run inside one value of the carry word.
        const uint64_t to_wrap = (uint64_t{1} << 32) - input[8];
        // The kernels get a 32-bit counter and cannot carry into word 13, so a run stops at the
        // wrap. With word 12 at 0xFFFFFFFE and 20 blocks on AVX-512, two single blocks come first,
        // then the carry, then a run of 16 and two singles.
        const std::size_t span = std::min<uint64_t>(blocks, to_wrap);
        std::size_t done = 0;
        if (avx512 && span >= 16) {
            // Rounds down to full groups; later passes take the rest with narrower kernels, so 29
            // blocks go as 16, 8, 4 and 1.
            done = span / 16 * 16;
            chacha20_internal::Avx512Blocks16(input, input[8], out, in, done / 16);
        } else if (avx2 && span >= 8) {
            done = span / 8 * 8;
            chacha20_internal::Avx2Blocks8(input, input[8], out, in, done / 8);
        } else if (ssse3 && span >= 4) {
            done = span / 4 * 4;
            chacha20_internal::Sse4Blocks4(input, input[8], out, in, done / 4);
        } else if (ssse3 && span == 3) {
            // One four-block run costs about two single blocks.
            unsigned char tmp[256];
            // The fourth block in tmp is discarded and the position moves by three, so the next
            // call produces that block again and no keystream is skipped.
            done = span;
            chacha20_internal::Sse4Blocks4(input, input[8], tmp, nullptr, 1);
            if (in) {
                for (std::size_t i = 0; i < 64 * done; ++i) out[i] = in[i] ^ tmp[i];
            } else {
                std::memcpy(out, tmp, 64 * done);
            }
            SecureWipe(tmp, sizeof(tmp));
        } else {
            done = 1;
            OneBlock(input, out, in);
        }
        AdvanceCounter(input, done);
        blocks -= done;
        out += 64 * done;
        if (in) in += 64 * done;
    }
}

} // namespace

namespace chacha20_internal {
namespace {

// Indexed by the numeric value of Isa, so the order must match the enum.
constexpr const char* ISA_NAMES[] = {"portable", "ssse3", "avx2", "avx512"};

Isa DetectIsa() noexcept
{
    // Each check includes the operating system's saving of the wider register state.
    const CpuFeatures& cpu = GetCpuFeatures();
    if (cpu.avx512 && cpu.avx512ifma) return Isa::AVX512;
    if (cpu.avx2) return Isa::AVX2;
    if (cpu.sse41) return Isa::SSSE3; // SSE4.1 implies SSSE3
    return Isa::PORTABLE;
}

Isa DetectedIsa() noexcept
{
    // Detection runs once, on first use; the language makes this initialisation thread-safe.
    static const Isa detected = DetectIsa();
    return detected;
}

//! A forced set as its index plus one; 0 when none is forced.
std::atomic<int> g_forced{0};

} // namespace

Isa ActiveIsa() noexcept
{
    // Relaxed order is enough because the value stands alone and publishes no other data.
    const int forced = g_forced.load(std::memory_order_relaxed);
    return forced ? static_cast<Isa>(forced - 1) : DetectedIsa();
}

// Null removes the override. The search stops at the detected level, so "avx512" on an AVX2
// machine returns false, as does an unknown name, and the previous setting stays.
bool ForceKernels(const char* name) noexcept
{
    if (!name) {
        g_forced.store(0, std::memory_order_relaxed);
        return true;
    }
    for (int i = 0; i <= static_cast<int>(DetectedIsa()); ++i) {
        if (std::string_view{name} == ISA_NAMES[i]) {
            g_forced.store(i + 1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

const char* ActiveKernels() noexcept { return ISA_NAMES[static_cast<int>(ActiveIsa())]; }

} // namespace chacha20_internal

ChaCha20Aligned::ChaCha20Aligned(Span<const std::byte> key) noexcept
{
    SetKey(key);
}

ChaCha20Aligned::~ChaCha20Aligned()
{
    SecureWipe(m_input, sizeof(m_input));
}

void ChaCha20Aligned::SetKey(Span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    for (int i = 0; i < 8; ++i) m_input[i] = ReadLE32(UCharCast(key.data()) + 4 * i);
    m_input[8] = m_input[9] = m_input[10] = m_input[11] = 0;
}

void ChaCha20Aligned::Seek(Nonce96 nonce, uint32_t block_counter) noexcept
{
    // The key words stay as they are. Word 13 is overwritten too, which discards any carry from
    // earlier blocks.
    m_input[8] = block_counter;
    m_input[9] = nonce.first;
    m_input[10] = static_cast<uint32_t>(nonce.second);
    m_input[11] = static_cast<uint32_t>(nonce.second >> 32);
}

void ChaCha20Aligned::Keystream(Span<std::byte> out) noexcept
{
    assert(out.size() % BLOCKLEN == 0);
    Blocks(m_input, UCharCast(out.data()), nullptr, out.size() / BLOCKLEN);
}

void ChaCha20Aligned::Crypt(Span<const std::byte> in, Span<std::byte> out) noexcept
{
    assert(in.size() == out.size() && in.size() % BLOCKLEN == 0);
    Blocks(m_input, UCharCast(out.data()), UCharCast(in.data()), in.size() / BLOCKLEN);
}

ChaCha20::~ChaCha20()
{
    SecureWipe(m_buffer.data(), m_buffer.size());
}

void ChaCha20::SetKey(Span<const std::byte> key) noexcept
{
    m_aligned.SetKey(key);
    SecureWipe(m_buffer.data(), m_buffer.size());
    m_bufleft = 0;
}

void ChaCha20::Seek(Nonce96 nonce, uint32_t block_counter) noexcept
{
    m_aligned.Seek(nonce, block_counter);
    SecureWipe(m_buffer.data(), m_buffer.size());
    m_bufleft = 0;
}

void ChaCha20::Keystream(Span<std::byte> out) noexcept
{
    if (out.empty()) return;
    if (m_bufleft) {
        const std::size_t n = std::min<std::size_t>(out.size(), m_bufleft);
        // Unused bytes sit at the end of the buffer. After a 100-byte request on a fresh stream,
        // 36 bytes of the second block are used and 28 remain, so the next read starts at offset
        // 36.
        std::memcpy(out.data(), m_buffer.data() + m_buffer.size() - m_bufleft, n);
        m_bufleft -= n;
        out = out.subspan(n);
    }
    const std::size_t whole = out.size() / ChaCha20Aligned::BLOCKLEN * ChaCha20Aligned::BLOCKLEN;
    if (whole) {
        m_aligned.Keystream(out.first(whole));
        out = out.subspan(whole);
    }
    // Reaching this with bytes still wanted means the old leftovers are used up, so overwriting
    // the buffer loses nothing.
    if (!out.empty()) {
        m_aligned.Keystream(m_buffer);
        std::memcpy(out.data(), m_buffer.data(), out.size());
        m_bufleft = m_buffer.size() - out.size();
    }
}

void ChaCha20::Crypt(Span<const std::byte> in, Span<std::byte> out) noexcept
{
    assert(in.size() == out.size());
    if (in.empty()) return;
    if (m_bufleft) {
        const std::size_t n = std::min<std::size_t>(in.size(), m_bufleft);
        const std::byte* ks = m_buffer.data() + m_buffer.size() - m_bufleft;
        for (std::size_t i = 0; i < n; ++i) out[i] = in[i] ^ ks[i];
        m_bufleft -= n;
        in = in.subspan(n);
        out = out.subspan(n);
    }
    const std::size_t whole = in.size() / ChaCha20Aligned::BLOCKLEN * ChaCha20Aligned::BLOCKLEN;
    if (whole) {
        m_aligned.Crypt(in.first(whole), out.first(whole));
        in = in.subspan(whole);
        out = out.subspan(whole);
    }
    if (!in.empty()) {
        m_aligned.Keystream(m_buffer);
        for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] ^ m_buffer[i];
        m_bufleft = m_buffer.size() - in.size();
    }
}

FSChaCha20::FSChaCha20(Span<const std::byte> key, uint32_t rekey_interval) noexcept
    : m_chacha20{key}, m_rekey_interval{rekey_interval}
{
    // The interval is compared after the increment, so zero would match only once the chunk
    // counter had wrapped.
    assert(rekey_interval > 0);
}

// An empty chunk counts towards the interval too. With an interval of 2, chunks 0 and 1 use the
// first key and chunk 2 starts under the next key with nonce {0, 1}.
void FSChaCha20::Crypt(Span<const std::byte> in, Span<std::byte> out) noexcept
{
    m_chacha20.Crypt(in, out);
    if (++m_chunk_counter == m_rekey_interval) {
        std::byte new_key[ChaCha20::KEYLEN];
        // The new key continues right after the last chunk's keystream, so it must be drawn before
        // SetKey resets the stream.
        m_chacha20.Keystream(new_key);
        m_chacha20.SetKey(new_key);
        SecureWipe(new_key, sizeof(new_key));
        m_chunk_counter = 0;
        ++m_rekey_counter;
        // Must follow SetKey, which zeroes the nonce.
        m_chacha20.Seek({0, m_rekey_counter}, 0);
    }
}
