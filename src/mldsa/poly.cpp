/*
 * Routes the heavy polynomial operations to a kernel table and implements the single-stream
 * samplers and the sparse form of a challenge directly. The dispatched wrappers ask ActiveTable on
 * each call, which prefers a table set through ForceKernels over the one detected at first use, so
 * a switch takes effect from the next call. The samplers each seed a local Shake256Stream and then
 * squeeze whole blocks from it. PolyChallenge produces the dense polynomial that
 * SparseFromChallenge turns into the position list taken by the two sparse products.
 */
#include <mldsa/poly.h>

#include <crypto/cpuid.h>
#include <mldsa/kernels.h>
#include <mldsa/stream.h>
#include <util/endian.h>

#include <atomic>
#include <cstring>
#include <string_view>

namespace mldsa {

namespace {

const Kernels& DetectKernels()
{
    // Both checks include the operating system's saving of the wider register state.
    const CpuFeatures& cpu = GetCpuFeatures();
    // The CPU flag alone is not enough: the accessor returns null in a build without
    // HALMIRET_MLDSA_AVX2, and the choice then falls through to the next table.
    if (cpu.avx512 && Avx512Kernels()) return *Avx512Kernels();
    if (cpu.avx2 && Avx2Kernels()) return *Avx2Kernels();
    return PORTABLE_KERNELS;
}

// Null means no override, so the detected table applies.
std::atomic<const Kernels*> g_forced{nullptr};

const Kernels& ActiveTable()
{
    // Initialised once, on the first call; the language makes concurrent first calls wait for it.
    static const Kernels& detected = DetectKernels();
    const Kernels* forced = g_forced.load(std::memory_order_relaxed);
    return forced ? *forced : detected;
}

} // namespace

#ifndef HALMIRET_MLDSA_AVX2
const Kernels* Avx2Kernels() { return nullptr; }
const Kernels* Avx512Kernels() { return nullptr; }
#endif

// Null stands both for an unknown name and for a table this CPU or build cannot run. The name
// itself must not be null, since string_view would read through it; ForceKernels tests for that
// first.
const Kernels* KernelsByName(const char* name)
{
    const std::string_view n{name};
    const CpuFeatures& cpu = GetCpuFeatures();
    if (n == PORTABLE_KERNELS.name) return &PORTABLE_KERNELS;
    if (n == "avx2") return cpu.avx2 ? Avx2Kernels() : nullptr;
    if (n == "avx512") return cpu.avx512 ? Avx512Kernels() : nullptr;
    return nullptr;
}

void PolyNtt(Poly& a) { ActiveTable().ntt(a.coeffs); }
void PolyInvNtt(Poly& a) { ActiveTable().invntt(a.coeffs); }
void PolyDot(Poly& w, const Poly* a, const Poly* b, int len) { ActiveTable().dot(w.coeffs, a, b, len); }
void PolyUniform8(Poly* const a[8], const uint8_t rho[SEED_BYTES], const uint16_t nonces[8])
{
    ActiveTable().uniform8(a, rho, nonces);
}
void PolyUniformAndShake256(Poly* const a[], int n, const uint8_t rho[SEED_BYTES], const uint16_t nonces[],
                            const uint8_t* msg, size_t msglen, uint8_t* hash, size_t hashlen)
{
    ActiveTable().uniform_shake256(a, n, rho, nonces, msg, msglen, hash, hashlen);
}
void PolyUniformEta2N(Poly* const a[], int n, const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[])
{
    ActiveTable().eta2_n(a, n, rhoprime, nonces);
}
template <int GAMMA1_BITS>
void PolyUniformGamma1N(Poly* const a[], int n, const uint8_t rhoprime[CRH_BYTES], const uint16_t nonces[])
{
    static_assert(GAMMA1_BITS == 17 || GAMMA1_BITS == 19);
    const Kernels& k = ActiveTable();
    (GAMMA1_BITS == 17 ? k.gamma1_17_n : k.gamma1_19_n)(a, n, rhoprime, nonces);
}
template void PolyUniformGamma1N<Params44::GAMMA1_BITS>(Poly* const*, int, const uint8_t*, const uint16_t*);
template void PolyUniformGamma1N<Params87::GAMMA1_BITS>(Poly* const*, int, const uint8_t*, const uint16_t*);

bool ForceKernels(const char* name)
{
    const Kernels* table = name ? KernelsByName(name) : nullptr;
    // Returning before the store leaves an earlier override in force.
    if (name && !table) return false;
    g_forced.store(table, std::memory_order_relaxed);
    return true;
}
const char* ActiveKernels() { return ActiveTable().name; }

void PolyUniformEta2(Poly& a, const uint8_t rhoprime[CRH_BYTES], uint16_t nonce)
{
    Shake256Stream stream;
    stream.SeedWithNonce(rhoprime, CRH_BYTES, nonce);
    // One block gives 272 candidates of which 15/16 are kept: usually, not always, enough.
    uint8_t buf[SHAKE256_RATE];
    stream.SqueezeBlocks(buf, 1);
    unsigned ctr = RejEta2(a.coeffs, N, buf, sizeof(buf));
    // Further blocks continue the same stream and fill from ctr on, with N - ctr as the remaining
    // room, so accepted coefficients keep their order.
    while (ctr < N) {
        stream.SqueezeBlocks(buf, 1);
        ctr += RejEta2(a.coeffs + ctr, N - ctr, buf, sizeof(buf));
    }
    // These bytes determine the sampled coefficients, so they must not stay on the stack.
    SecureWipe(buf, sizeof(buf));
}

template <int GAMMA1_BITS>
void PolyUniformGamma1(Poly& a, const uint8_t rhoprime[CRH_BYTES], uint16_t nonce)
{
    constexpr size_t BYTES = N * (GAMMA1_BITS + 1) / 8;
    // Rounds up to whole blocks: 18-bit values need 576 bytes and 20-bit values 640, and both take
    // five 136-byte blocks. Nothing is rejected, so the amount is fixed.
    constexpr size_t NBLOCKS = (BYTES + SHAKE256_RATE - 1) / SHAKE256_RATE;
    Shake256Stream stream;
    stream.SeedWithNonce(rhoprime, CRH_BYTES, nonce);
    uint8_t buf[NBLOCKS * SHAKE256_RATE];
    stream.SqueezeBlocks(buf, NBLOCKS);
    PolyZUnpack<GAMMA1_BITS>(a, buf);
    SecureWipe(buf, sizeof(buf));
}

template <int TAU>
void PolyChallenge(Poly& c, const uint8_t* ctilde, size_t ctilde_len)
{
    Shake256Stream stream;
    stream.Absorb(ctilde, ctilde_len);
    stream.Finalize();
    uint8_t buf[SHAKE256_RATE];
    stream.SqueezeBlocks(buf, 1);
    const uint64_t signs = ReadLE64(buf);
    // The first eight bytes supply the sign bits, so positions start after them.
    size_t pos = 8;
    for (auto& x : c.coeffs) x = 0;
    for (int i = N - TAU; i < N; ++i) {
        unsigned j;
        do {
            if (pos >= SHAKE256_RATE) {
                stream.SqueezeBlocks(buf, 1);
                pos = 0;
            }
            // Bytes above i are rejected rather than reduced, which keeps j uniform in [0, i].
            // With TAU = 39 the first i is 217, so 218 to 255 are redrawn.
            j = buf[pos++];
        } while (j > static_cast<unsigned>(i));
        // The old value at j must move to i before j is overwritten. Slot i is still 0 here, so
        // each round adds exactly one non-zero coefficient, also when j == i.
        c.coeffs[i] = c.coeffs[j];
        // The shift runs from 0 to TAU - 1, at most 59, within the 64 sign bits; a set bit gives
        // -1.
        c.coeffs[j] = 1 - 2 * static_cast<int32_t>((signs >> (i + TAU - N)) & 1);
    }
}

void SparseFromChallenge(SparseChallenge& sc, const Poly& c)
{
    // Branch-free: every coefficient is written at the next free slot and the count advances only
    // for a non-zero one, so the unpredictable pattern of τ in 256 costs no mispredictions. The slot
    // is clamped so that no input, challenge or not, can write past the arrays.
    constexpr int LAST = sizeof(sc.pos) - 1;
    int count = 0;
    for (int i = 0; i < N; ++i) {
        const int slot = count < LAST ? count : LAST;
        sc.pos[slot] = static_cast<uint8_t>(i);
        sc.sign[slot] = c.coeffs[i];
        count += c.coeffs[i] != 0;
    }
    // Slots from count on may hold a leftover zero coefficient or be unset, so readers must stop
    // at count.
    sc.count = count < LAST + 1 ? count : LAST + 1;
}

void PolyMulSparse(Poly& r, const SparseChallenge& c, const Poly& a) { ActiveTable().mul_sparse(r, c, a); }
void PolyMulSparseEta(Poly& r, const SparseChallenge& c, const Poly& a) { ActiveTable().mul_sparse_eta(r, c, a); }

template void PolyUniformGamma1<Params44::GAMMA1_BITS>(Poly&, const uint8_t*, uint16_t);
template void PolyUniformGamma1<Params87::GAMMA1_BITS>(Poly&, const uint8_t*, uint16_t);
template void PolyChallenge<Params44::TAU>(Poly&, const uint8_t*, size_t);
template void PolyChallenge<Params87::TAU>(Poly&, const uint8_t*, size_t);

} // namespace mldsa
