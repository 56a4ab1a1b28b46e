#include <crypto/chacha20poly1305.h>

#include <crypto/chacha20_internal.h>
#include <crypto/poly1305.h>
#include <util/endian.h>
#include <util/secure_wipe.h>

#include <algorithm>
#include <cassert>

namespace {

// Without the fused kernel, each chunk is authenticated right after it is produced (or before it
// is decrypted), while it is still in L1 cache.
constexpr std::size_t CHUNK = 4096;
constexpr std::size_t BLOCK = ChaCha20Aligned::BLOCKLEN;
// Messages up to this size take the keystream for the authenticator key and all their data in
// one call, so that the blocks are computed side by side in vector registers.
constexpr std::size_t SMALL = 7 * BLOCK;

//! out = a XOR b, for the pieces of a two-piece message laid end to end in b.
void XorPieces(Span<const std::byte> ks, Span<const std::byte> in1, Span<const std::byte> in2,
               Span<std::byte> out1, Span<std::byte> out2) noexcept
{
    for (std::size_t i = 0; i < in1.size(); ++i) out1[i] = in1[i] ^ ks[i];
    ks = ks.subspan(in1.size());
    for (std::size_t i = 0; i < in2.size(); ++i) out2[i] = in2[i] ^ ks[i];
}

void PadTo16(Poly1305& poly, std::size_t len) noexcept
{
    static constexpr std::byte ZEROES[16]{};
    if (len % 16) poly.Update(std::span{ZEROES}.first(16 - len % 16));
}

void FinishTag(Poly1305& poly, std::size_t aad_len, std::size_t cipher_len, Span<std::byte> tag) noexcept
{
    PadTo16(poly, cipher_len);
    std::byte lengths[16];
    WriteLE64(UCharCast(lengths), aad_len);
    WriteLE64(UCharCast(lengths) + 8, cipher_len);
    poly.Update(lengths);
    poly.Finalize(tag);
}

//! Compares without branching on the data, so the time does not reveal where a forged tag differs.
bool TagsEqual(Span<const std::byte> a, Span<const std::byte> b) noexcept
{
    unsigned diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= std::to_integer<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

AEADChaCha20Poly1305::AEADChaCha20Poly1305(Span<const std::byte> key) noexcept : m_chacha20{key} {}

void AEADChaCha20Poly1305::SetKey(Span<const std::byte> key) noexcept
{
    m_chacha20.SetKey(key);
}

void AEADChaCha20Poly1305::Encrypt(Span<const std::byte> plain1, Span<const std::byte> plain2,
                                   Span<const std::byte> aad, Nonce96 nonce, Span<std::byte> cipher) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    const std::size_t len = plain1.size() + plain2.size();
    // Block 0 keys the authenticator; the message is encrypted from block 1 on.
    if (len <= SMALL) {
        std::byte ks[BLOCK + SMALL];
        const Span<std::byte> stream = std::span{ks}.first(BLOCK + (len + BLOCK - 1) / BLOCK * BLOCK);
        m_chacha20.Seek(nonce, 0);
        m_chacha20.Keystream(stream);
        Poly1305 poly{stream.first(Poly1305::KEYLEN)};
        XorPieces(stream.subspan(BLOCK), plain1, plain2, cipher.first(plain1.size()),
                  cipher.subspan(plain1.size(), plain2.size()));
        SecureWipe(stream.data(), stream.size());
        poly.Update(aad);
        PadTo16(poly, aad.size());
        poly.Update(cipher.first(len));
        FinishTag(poly, aad.size(), len, cipher.subspan(len));
        return;
    }
    std::byte block0[ChaCha20Aligned::BLOCKLEN];
    m_chacha20.Seek(nonce, 0);
    m_chacha20.Keystream(block0);
    Poly1305 poly{std::span{block0}.first(Poly1305::KEYLEN)};
    SecureWipe(block0, sizeof(block0));
    poly.Update(aad);
    PadTo16(poly, aad.size());

    std::size_t pos = 0;
    for (Span<const std::byte> piece : {plain1, plain2}) {
        while (!piece.empty()) {
            const Span<std::byte> out = cipher.subspan(pos, piece.size());
            std::size_t n = FusedCrypt(piece, out, poly, false);
            if (n == 0) {
                // Up to the next block boundary, where the fused kernel can take over.
                n = std::min(piece.size(), pos % BLOCK ? BLOCK - pos % BLOCK : CHUNK);
                m_chacha20.Crypt(piece.first(n), out.first(n));
                poly.Update(out.first(n));
            }
            piece = piece.subspan(n);
            pos += n;
        }
    }
    FinishTag(poly, aad.size(), pos, cipher.subspan(pos));
}

bool AEADChaCha20Poly1305::Decrypt(Span<const std::byte> cipher, Span<const std::byte> aad, Nonce96 nonce,
                                   Span<std::byte> plain1, Span<std::byte> plain2) noexcept
{
    const auto fail = [&] {
        SecureWipe(plain1.data(), plain1.size());
        SecureWipe(plain2.data(), plain2.size());
        return false;
    };
    if (cipher.size() < EXPANSION || cipher.size() - EXPANSION != plain1.size() + plain2.size()) return fail();
    const std::size_t len = cipher.size() - EXPANSION;
    if (len <= SMALL) {
        std::byte ks[BLOCK + SMALL];
        const Span<std::byte> stream = std::span{ks}.first(BLOCK + (len + BLOCK - 1) / BLOCK * BLOCK);
        m_chacha20.Seek(nonce, 0);
        m_chacha20.Keystream(stream);
        Poly1305 poly{stream.first(Poly1305::KEYLEN)};
        poly.Update(aad);
        PadTo16(poly, aad.size());
        poly.Update(cipher.first(len));
        std::byte tag[Poly1305::TAGLEN];
        FinishTag(poly, aad.size(), len, tag);
        const bool ok = TagsEqual(tag, cipher.subspan(len));
        if (ok) {
            XorPieces(stream.subspan(BLOCK), cipher.first(plain1.size()), cipher.subspan(plain1.size(), plain2.size()),
                      plain1, plain2);
        }
        SecureWipe(stream.data(), stream.size());
        return ok ? true : fail();
    }

    std::byte block0[ChaCha20Aligned::BLOCKLEN];
    m_chacha20.Seek(nonce, 0);
    m_chacha20.Keystream(block0);
    Poly1305 poly{std::span{block0}.first(Poly1305::KEYLEN)};
    SecureWipe(block0, sizeof(block0));
    poly.Update(aad);
    PadTo16(poly, aad.size());

    // Decrypt and authenticate in one pass; on a bad tag the plaintext written so far is wiped.
    std::size_t pos = 0;
    for (Span<std::byte> out : {plain1, plain2}) {
        while (!out.empty()) {
            const Span<const std::byte> in = cipher.subspan(pos, out.size());
            std::size_t n = FusedCrypt(in, out, poly, true);
            if (n == 0) {
                n = std::min(out.size(), pos % BLOCK ? BLOCK - pos % BLOCK : CHUNK);
                poly.Update(in.first(n)); // before decrypting: in may be the same buffer as out
                m_chacha20.Crypt(in.first(n), out.first(n));
            }
            out = out.subspan(n);
            pos += n;
        }
    }
    std::byte tag[Poly1305::TAGLEN];
    FinishTag(poly, aad.size(), len, tag);
    if (!TagsEqual(tag, cipher.subspan(len))) return fail();
    return true;
}

std::size_t AEADChaCha20Poly1305::FusedCrypt(Span<const std::byte> in, Span<std::byte> out, Poly1305& poly,
                                             bool mac_input) noexcept
{
    using chacha20_internal::Isa;
    const Isa isa = chacha20_internal::ActiveIsa();
    if (isa < Isa::AVX2 || m_chacha20.m_bufleft || poly.m_buflen) return 0;
    // A remainder too short for the sixteen-block kernel still takes the eight-block one.
    const bool wide = isa >= Isa::AVX512 && in.size() >= 16 * BLOCK;
    const std::size_t blocks_per_group = wide ? 16 : 8;
    const std::size_t group = blocks_per_group * BLOCK;
    uint32_t* input = m_chacha20.m_aligned.m_input;
    // Stay below the block counter's wrap, which only the general path handles.
    const uint64_t to_wrap = (uint64_t{1} << 32) - input[8];
    const std::size_t groups = std::min<uint64_t>(in.size() / group, to_wrap / blocks_per_group);
    if (groups == 0) return 0;
    const auto kernel = wide ? chacha20_internal::Avx512Blocks16Mac : chacha20_internal::Avx2Blocks8Mac;
    kernel(input, input[8], UCharCast(out.data()), UCharCast(in.data()), groups, mac_input, poly.m_h, poly.m_r);
    input[8] += static_cast<uint32_t>(groups * blocks_per_group);
    return groups * group;
}

void AEADChaCha20Poly1305::Keystream(Nonce96 nonce, uint32_t block_counter, Span<std::byte> out) noexcept
{
    m_chacha20.Seek(nonce, block_counter);
    m_chacha20.Keystream(out);
}

ForwardSecureAEAD::ForwardSecureAEAD(Span<const std::byte> key, uint32_t rekey_interval) noexcept
    : m_aead{key}, m_rekey_interval{rekey_interval}
{
    assert(rekey_interval > 0);
}

void ForwardSecureAEAD::NextPacket() noexcept
{
    if (++m_packet_counter != m_rekey_interval) return;
    std::byte new_key[KEYLEN];
    m_aead.Keystream({0xffffffff, m_rekey_counter}, 1, new_key);
    m_aead.SetKey(new_key);
    SecureWipe(new_key, sizeof(new_key));
    m_packet_counter = 0;
    ++m_rekey_counter;
}

void ForwardSecureAEAD::Encrypt(Span<const std::byte> header, Span<const std::byte> contents,
                                Span<const std::byte> aad, Span<std::byte> output) noexcept
{
    m_aead.Encrypt(header, contents, aad, NextNonce(), output);
    NextPacket();
}

bool ForwardSecureAEAD::Decrypt(Span<const std::byte> input, Span<const std::byte> aad,
                                Span<std::byte> header, Span<std::byte> contents) noexcept
{
    const bool ok = m_aead.Decrypt(input, aad, NextNonce(), header, contents);
    NextPacket();
    return ok;
}
