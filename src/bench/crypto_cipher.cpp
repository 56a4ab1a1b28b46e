// Cipher and set-hash benchmarks, each beside an OpenSSL peer so that ratios can be read from one
// run: ChaCha20Poly1305/1048576 vs OpenSSL_ChaCha20Poly1305/1048576 (throughput; the same for
// ChaCha20Poly1305Open, decrypting and checking the tag, and Poly1305 alone) and
// SipHashUint256Extra vs OpenSSL_SipHash36 (SipHash-2-4 of 36 bytes through a prefetched EVP_MAC),
// and MuHashFinalize (one division of a 3072-bit accumulator, i.e. an inverse, a multiplication and
// SHA-256) vs OpenSSL_BNModInverse3072 (BN_mod_inverse of a random value mod the same prime).

#include <crypto/chacha20poly1305.h>
#include <crypto/muhash.h>
#include <crypto/poly1305.h>
#include <crypto/siphash.h>
#include <util/uint256.h>

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// Measures ciphers, tags and set hashes in pairs: a function over the project's own class and one
// over OpenSSL, given inputs of the same size. Each function allocates its buffers, keys and
// contexts before the loop over state, so that only the per-message work is timed, and frees the
// OpenSSL objects after it. The throughput functions take the message length from state.range(0)
// and report bytes processed, while the others report time per operation. DoNotOptimize on each
// result keeps the compiler from dropping work whose output nobody reads.
void ChaCha20Poly1305(benchmark::State& state)
{
    const std::size_t len = state.range(0);
    std::vector<std::byte> key(32, std::byte{1}), plain(len, std::byte{2}), cipher(len + 16);
    AEADChaCha20Poly1305 aead{key};
    uint64_t n = 0;
    for (auto _ : state) {
        aead.Encrypt(plain, {}, {0, n++}, cipher);
        benchmark::DoNotOptimize(cipher.data());
    }
    // Counts message bytes only: with the registered argument that is 1048576 per iteration, not
    // the 1048592 that land in the output buffer with the 16-byte tag.
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(ChaCha20Poly1305)->Arg(1048576);

void OpenSSL_ChaCha20Poly1305(benchmark::State& state)
{
    const std::size_t len = state.range(0);
    std::vector<unsigned char> key(32, 1), plain(len, 2), cipher(len + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sets the cipher and key once with a null nonce. The init inside the loop then passes nothing
    // but a nonce, and the context keeps the rest, so selecting the cipher is not timed for each
    // message.
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    unsigned char nonce[12]{};
    uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        // The counter fills the last 8 of the 12 nonce bytes and the first 4 stay zero, so every
        // message under this key gets its own nonce.
        std::memcpy(nonce + 4, &n, 8);
        int outl = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        // EVP takes lengths as int, so the registered argument has to stay below 2 GiB.
        EVP_EncryptUpdate(ctx, cipher.data(), &outl, plain.data(), static_cast<int>(len));
        EVP_EncryptFinal_ex(ctx, cipher.data() + outl, &outl);
        // The tag can be read only after EVP_EncryptFinal_ex. It goes right behind the ciphertext,
        // at offset len, which is why the buffer has 16 spare bytes.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, cipher.data() + len);
        benchmark::DoNotOptimize(cipher.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(OpenSSL_ChaCha20Poly1305)->Arg(1048576);

void ChaCha20Poly1305Open(benchmark::State& state)
{
    const std::size_t len = state.range(0);
    std::vector<std::byte> key(32, std::byte{1}), plain(len, std::byte{2}), cipher(len + 16);
    AEADChaCha20Poly1305 aead{key};
    // Seals the message once, outside the timing. The loop must open it with this same nonce and
    // the same empty associated data, or the tag check fails.
    aead.Encrypt(plain, {}, {0, 0}, cipher);
    for (auto _ : state) {
        // Decrypts over the buffer that held the original text. The ciphertext is only read, so
        // one sealed message serves all iterations.
        if (!aead.Decrypt(cipher, {}, {0, 0}, plain)) state.SkipWithError("tag refused");
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(ChaCha20Poly1305Open)->Arg(1048576);

void OpenSSL_ChaCha20Poly1305Open(benchmark::State& state)
{
    const std::size_t len = state.range(0);
    std::vector<unsigned char> key(32, 1), plain(len, 2), cipher(len + 16);
    unsigned char nonce[12]{};
    int outl = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The sealing half runs once, untimed, and leaves ciphertext and tag in one buffer for the
    // loop to open.
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce);
    EVP_EncryptUpdate(ctx, cipher.data(), &outl, plain.data(), static_cast<int>(len));
    EVP_EncryptFinal_ex(ctx, cipher.data() + outl, &outl);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, cipher.data() + len);
    // Turns the same context round to decryption and loads the key. The nonce is left out here
    // because each iteration supplies it.
    EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    for (auto _ : state) {
        // Giving the nonce again restarts the cipher and authenticator for a new message; without
        // it the context would still be in its finished state from the previous pass.
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(ctx, plain.data(), &outl, cipher.data(), static_cast<int>(len));
        // The expected tag must be handed over before EVP_DecryptFinal_ex, which compares it with
        // the computed one and returns 1 only on a match.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, cipher.data() + len);
        if (EVP_DecryptFinal_ex(ctx, plain.data() + outl, &outl) != 1) state.SkipWithError("tag refused");
        benchmark::DoNotOptimize(plain.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(OpenSSL_ChaCha20Poly1305Open)->Arg(1048576);

void Poly1305Tag(benchmark::State& state)
{
    const std::size_t len = state.range(0);
    std::vector<std::byte> key(32, std::byte{1}), msg(len, std::byte{2});
    std::byte tag[Poly1305::TAGLEN];
    for (auto _ : state) {
        // A Poly1305 state serves one message, so a new object is built from the key each time and
        // the key setup is part of the figure. The OpenSSL peer also pays for it, by passing the
        // key to EVP_MAC_init in its loop.
        Poly1305{key}.Update(msg).Finalize(tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(Poly1305Tag)->Arg(1048576);

void OpenSSL_Poly1305Tag(benchmark::State& state)
{
    const std::size_t len = state.range(0);
    std::vector<unsigned char> key(32, 1), msg(len, 2);
    unsigned char tag[16];
    // The algorithm is looked up by name once, and the context is reused, so neither the lookup
    // nor the allocation is timed.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    for (auto _ : state) {
        std::size_t outl = 0;
        EVP_MAC_init(ctx, key.data(), key.size(), nullptr);
        EVP_MAC_update(ctx, msg.data(), msg.size());
        EVP_MAC_final(ctx, tag, &outl, sizeof(tag));
        benchmark::DoNotOptimize(tag);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(OpenSSL_Poly1305Tag)->Arg(1048576);

void SipHashUint256Extra(benchmark::State& state)
{
    uint256 val;
    val.data()[0] = 1;
    uint32_t extra = 0;
    // In little-endian order these two words are the bytes 00 to 0f, the same starting key that
    // the OpenSSL peer fills with key[i] = i.
    uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    for (auto _ : state) {
        // Feed the result back so iterations cannot overlap into one another.
        k0 ^= SipHashOfUint256Extra(k0, k1, val, extra++);
        benchmark::DoNotOptimize(k0);
    }
}
BENCHMARK(SipHashUint256Extra);

void OpenSSL_SipHash36(benchmark::State& state)
{
    // The first byte is 1 and the rest are zero. Bytes 0 to 31 stand for the 256-bit value and
    // bytes 32 to 35 take the counter, which makes 36 in all.
    unsigned char key[16], msg[36]{1}, out[8];
    for (int i = 0; i < 16; ++i) key[i] = i;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // Asks for the 8-byte result, as OpenSSL's SipHash gives 16 bytes by default. The parameter
    // array stores the address of this variable, so it must live as long as params is used.
    unsigned size = 8;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    uint32_t extra = 0;
    for (auto _ : state) {
        std::memcpy(msg + 32, &extra, 4);
        ++extra;
        std::size_t outl = 0;
        // The key is passed on every pass because the feedback below changes it.
        EVP_MAC_init(ctx, key, sizeof(key), params);
        EVP_MAC_update(ctx, msg, sizeof(msg));
        EVP_MAC_final(ctx, out, &outl, sizeof(out));
        // Makes the next key depend on this result, so that one iteration has to finish before the
        // next can start, like the k0 feedback in the peer.
        key[0] ^= out[0];
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}
BENCHMARK(OpenSSL_SipHash36);

void MuHashFinalize(benchmark::State& state)
{
    MuHash3072 acc;
    // Items 0, 2, 4 and 6 are inserted and 1, 3, 5 and 7 removed, so the accumulator has something
    // on both sides of the division that Finalize carries out.
    for (unsigned char i = 0; i < 8; ++i) {
        const unsigned char item[2] = {i, 1};
        if (i % 2) {
            acc.Remove(item);
        } else {
            acc.Insert(item);
        }
    }
    for (auto _ : state) {
        // Works on a copy so that each pass starts from the same undivided accumulator, whatever
        // Finalize leaves behind. The copy itself is inside the timing.
        MuHash3072 copy = acc;
        uint256 out;
        copy.Finalize(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(MuHashFinalize);

void OpenSSL_BNModInverse3072(benchmark::State& state)
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = BN_new();
    BIGNUM* x = BN_new();
    BIGNUM* r = BN_new();
    // A new BIGNUM is zero, so setting bit 3072 gives 2^3072, and the subtraction below then gives
    // the modulus 2^3072 - 1103717.
    BN_set_bit(p, 3072);
    BN_sub_word(p, 1103717);
    // Draws one value from 0 to p - 1 before the loop. All iterations invert this same value, but
    // another run of the program draws a different one.
    BN_rand_range(x, p);
    for (auto _ : state) {
        // Writes into the same r each time, so no result number is allocated per iteration.
        BN_mod_inverse(r, x, p, ctx);
        benchmark::DoNotOptimize(r);
    }
    BN_free(r);
    BN_free(x);
    BN_free(p);
    BN_CTX_free(ctx);
}
BENCHMARK(OpenSSL_BNModInverse3072);

} // namespace
