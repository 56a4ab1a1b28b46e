#include <consensus/work/poseidon2.h>

#include <crypto/blake2b.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/endian.h>

#include <cstring>

namespace poseidon2 {
namespace {

using u128 = unsigned __int128;

// 2^64 = 2^32 - 1 (mod p) and 2^96 = -1 (mod p).
constexpr uint64_t EPSILON = 0xFFFFFFFFull;

// The reductions keep values below 2^64 but not necessarily below p; only Canonical() makes them
// canonical, which the permutation does once at its end.
// Carries are folded in with masks, not branches: they depend on the data and a mispredicted
// branch costs more than the whole reduction.
inline uint64_t Reduce128(u128 x)
{
    const uint64_t lo = static_cast<uint64_t>(x);
    const uint64_t hi = static_cast<uint64_t>(x >> 64);
    const uint64_t hi_hi = hi >> 32;
    const uint64_t hi_lo = hi & EPSILON;
    uint64_t t0;
    const bool borrow = __builtin_sub_overflow(lo, hi_hi, &t0);
    t0 -= EPSILON & (uint64_t{0} - borrow); // borrowed 2^64; t0 was at least 2^64 - 2^32 then
    const uint64_t t1 = hi_lo * EPSILON;
    uint64_t t2;
    const bool carry = __builtin_add_overflow(t0, t1, &t2);
    return t2 + (EPSILON & (uint64_t{0} - carry)); // carried 2^64; cannot carry again
}

inline uint64_t Canonical(uint64_t x) { return x >= GOLDILOCKS_P ? x - GOLDILOCKS_P : x; }

inline uint64_t Mul(uint64_t a, uint64_t b) { return Reduce128(u128{a} * b); }

//! x + c for a round constant c < p; below 2^64 again without a full reduction.
inline uint64_t AddConstant(uint64_t x, uint64_t c)
{
    uint64_t s;
    const bool carry = __builtin_add_overflow(x, c, &s);
    return s + (EPSILON & (uint64_t{0} - carry)); // the wrapped sum is below p, so this cannot wrap
}

inline uint64_t SBox(uint64_t y)
{
    const uint64_t y2 = Mul(y, y);
    const uint64_t y4 = Mul(y2, y2);
    const uint64_t y6 = Mul(y4, y2);
    return Mul(y6, y);
}

// circ(2, 3, 1, 1) on one group of four, in 128 bits (each output below 7 x 2^64).
inline void M4(const uint64_t* x, u128* out)
{
    const u128 t01 = u128{x[0]} + x[1];
    const u128 t23 = u128{x[2]} + x[3];
    const u128 t0123 = t01 + t23;
    const u128 t01123 = t0123 + x[1];
    const u128 t01233 = t0123 + x[3];
    out[0] = t01123 + t01;
    out[1] = t01123 + (u128{x[2]} << 1);
    out[2] = t01233 + t23;
    out[3] = t01233 + (u128{x[0]} << 1);
}

void ExternalLayer(uint64_t* x)
{
    u128 g[12];
    M4(x, g);
    M4(x + 4, g + 4);
    M4(x + 8, g + 8);
    for (int k = 0; k < 4; ++k) {
        const u128 s = g[k] + g[4 + k] + g[8 + k];
        x[k] = Reduce128(g[k] + s);
        x[4 + k] = Reduce128(g[4 + k] + s);
        x[8 + k] = Reduce128(g[8 + k] + s);
    }
}

void InternalLayer(uint64_t* x)
{
    u128 sum = 0;
    for (int i = 0; i < 12; ++i) sum += x[i];
    const uint64_t s = Reduce128(sum);
    // x * D + s stays below 2^128 because s < 2^64 and D < p.
    for (int i = 0; i < 12; ++i) x[i] = Reduce128(u128{x[i]} * INTERNAL_DIAGONAL[i] + s);
}

void FullRound(uint64_t* x, const uint64_t* rc)
{
    for (int i = 0; i < 12; ++i) x[i] = SBox(AddConstant(x[i], rc[i]));
    ExternalLayer(x);
}

} // namespace

uint64_t GoldilocksMul(uint64_t a, uint64_t b) noexcept { return Canonical(Mul(a, b)); }

} // namespace poseidon2

using namespace poseidon2;

void Poseidon2Permute(Poseidon2State& state) noexcept
{
    uint64_t* x = state.data();
    ExternalLayer(x);
    for (std::size_t r = 0; r < POSEIDON2_FULL_ROUNDS_HALF; ++r) FullRound(x, RC_INITIAL[r]);
    for (std::size_t r = 0; r < POSEIDON2_PARTIAL_ROUNDS; ++r) {
        x[0] = SBox(AddConstant(x[0], RC_PARTIAL[r]));
        InternalLayer(x);
    }
    for (std::size_t r = 0; r < POSEIDON2_FULL_ROUNDS_HALF; ++r) FullRound(x, RC_FINAL[r]);
    for (uint64_t& v : state) v = Canonical(v);
}

namespace {

class Sponge
{
public:
    void Push(uint64_t element)
    {
        m_buffer[m_count++] = element;
        if (m_count == POSEIDON2_RATE) Absorb();
    }
    void Finish()
    {
        if (m_count == 0) return;
        while (m_count < POSEIDON2_RATE) m_buffer[m_count++] = 0;
        Absorb();
    }
    Poseidon2State& State() { return m_state; }

private:
    void Absorb()
    {
        // State elements are canonical and words below 2^32, so the sum fits in 64 bits.
        for (std::size_t j = 0; j < POSEIDON2_RATE; ++j) {
            const uint64_t s = m_state[j] + m_buffer[j];
            m_state[j] = s >= GOLDILOCKS_P ? s - GOLDILOCKS_P : s;
        }
        Poseidon2Permute(m_state);
        m_count = 0;
    }

    Poseidon2State m_state{};
    uint64_t m_buffer[POSEIDON2_RATE]{};
    std::size_t m_count{0};
};

} // namespace

Poseidon2Output Poseidon2SpongeHash(Span<const unsigned char> data) noexcept
{
    Sponge sponge;
    const std::size_t whole = data.size() / 4;
    for (std::size_t i = 0; i < whole; ++i) sponge.Push(ReadLE32(data.data() + 4 * i));
    unsigned char last[4] = {0, 0, 0, 0};
    const std::size_t rest = data.size() % 4;
    if (rest != 0) std::memcpy(last, data.data() + 4 * whole, rest);
    last[rest] = 0x01;
    sponge.Push(ReadLE32(last));
    sponge.Push(1);
    sponge.Finish();

    Poseidon2Output out;
    Poseidon2State& x = sponge.State();
    for (std::size_t i = 0; i < 4; ++i) WriteLE64(out.data() + 8 * i, x[i]);
    Poseidon2Permute(x);
    for (std::size_t i = 0; i < 4; ++i) WriteLE64(out.data() + 32 + 8 * i, x[i]);
    return out;
}

uint256 Consensus::Poseidon2Preimage(const CBlockHeader& header)
{
    CBlockHeader copy = header;
    copy.nNonce = 0;
    copy.nonce2 = 0;
    copy.nonce3 = 0;
    copy.extranonce = {};
    copy.time_offset = 0;
    copy.mm_rhs = uint256{};
    const std::vector<unsigned char> bytes = SerializeHeaderV2(copy);
    Assert(bytes.size() == BLOCK_HEADER_V2_SERIALIZED_SIZE);
    static constexpr char TAG[] = "ghlm-poseidon2-pre-v"; // 20 bytes, the terminator is not hashed
    constexpr std::size_t tag_len = sizeof(TAG) - 1;
    unsigned char input[tag_len + BLOCK_HEADER_V2_SERIALIZED_SIZE];
    std::memcpy(input, TAG, tag_len);
    std::memcpy(input + tag_len, bytes.data(), bytes.size());
    uint256 out;
    Assert(blake2b_nokey(out.data(), 32, input, sizeof(input)) == 0);
    return out;
}

Poseidon2Output Poseidon2HeaderHash(const CBlockHeader& header)
{
    unsigned char input[POSEIDON2_HEADER_INPUT_SIZE];
    const uint256 pre = Consensus::Poseidon2Preimage(header);
    std::memcpy(input, pre.data(), 32);
    WriteLE32(input + 32, header.nNonce);
    WriteLE32(input + 36, header.nonce2);
    WriteLE32(input + 40, header.nonce3);
    std::memcpy(input + 44, header.extranonce.data(), 16);
    WriteLE32(input + 60, header.time_offset);
    std::memcpy(input + 64, header.mm_rhs.data(), 32);
    return Poseidon2SpongeHash(input);
}
