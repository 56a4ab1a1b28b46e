#include <crypto/muhash.h>

#include <crypto/chacha20.h>
#include <crypto/sha256.h>
#include <util/endian.h>
#include <util/uint256.h>

#include <bit>
#include <cstring>
#include <utility>

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

//! p = 2^3072 - PRIME_DIFF.
constexpr uint64_t PRIME_DIFF = 1103717;
constexpr int LIMBS = Num3072::LIMBS;

//! Adds v * 2^(64 * from) to limbs (a carry out of the top limb is returned).
inline uint64_t AddFrom(uint64_t* limbs, uint64_t v, int from) noexcept
{
    for (int i = from; i < LIMBS && v; ++i) {
        limbs[i] += v;
        v = limbs[i] < v;
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// Multiplication. Every coin of a coin-set hash costs one modular product, so this is the hot
// path. Two Karatsuba levels split the 3072-bit product into nine 768-bit ones (1296 limb
// products instead of 2304), each a fully unrolled column (Comba) multiplication whose column sum
// lives in three registers; the top level folds the upper half back modulo p while it recombines.
//
// Karatsuba step: with x = x1 B + x0 and y = y1 B + y0, x y = low + middle B + high B^2 where
//   low = x0 y0,  high = x1 y1,  middle = x0 y1 + x1 y0 = low + high + (x0 - x1)(y1 - y0),
// the differences taken as magnitude and sign so that all three products have the half size.

constexpr int HALF = LIMBS / 2;
constexpr int QUARTER = LIMBS / 4;

//! (c2:c1:c0) += a * b.
inline void MulAdd3(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t a, uint64_t b) noexcept
{
    u128 low = (u128{c1} << 64) | c0;
    // Written as a 128-bit overflow check so that compilers emit add, adc, adc.
    c2 += __builtin_add_overflow(low, u128{a} * b, &low);
    c0 = static_cast<uint64_t>(low);
    c1 = static_cast<uint64_t>(low >> 64);
}

//! r[0, 2 N) = a[0, N) * b[0, N), column by column.
template <int N>
__attribute__((noinline)) void ProductColumns(uint64_t* r, const uint64_t* a, const uint64_t* b) noexcept
{
    uint64_t c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 48
    for (int k = 0; k < 2 * N - 1; ++k) {
        const int lo = k < N ? 0 : k - N + 1, hi = k < N ? k : N - 1;
#pragma GCC unroll 24
        for (int i = lo; i <= hi; ++i) MulAdd3(c0, c1, c2, a[i], b[k - i]);
        r[k] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    r[2 * N - 1] = c0;
}

//! out = |x - y| on N limbs; returns whether x < y.
template <int N>
bool AbsDiff(uint64_t* out, const uint64_t* x, const uint64_t* y) noexcept
{
    int top = N - 1;
    while (top >= 0 && x[top] == y[top]) --top;
    const bool less = top >= 0 && x[top] < y[top];
    if (less) std::swap(x, y);
    uint64_t borrow = 0;
    for (int i = 0; i < N; ++i) {
        const u128 d = u128{x[i]} - y[i] - borrow;
        out[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    return less;
}

//! middle[0, N] = low + high + sign * cross on N limbs, where the caller knows the result is the
//! non-negative middle term of a Karatsuba step (below 2^(64 N + 1), so middle[N] is 0 or 1).
template <int N, int SIGN>
void MiddleTerm(uint64_t* middle, const uint64_t* low, const uint64_t* high, const uint64_t* cross) noexcept
{
    i128 acc = 0;
    for (int i = 0; i < N; ++i) {
        acc += i128{low[i]} + high[i];
        if constexpr (SIGN > 0) {
            acc += cross[i];
        } else {
            acc -= cross[i];
        }
        middle[i] = static_cast<uint64_t>(acc);
        acc >>= 64;
    }
    middle[N] = static_cast<uint64_t>(acc);
}

//! The parts of a Karatsuba step on 2 N-limb x and y, with PRODUCT for the N-limb products: low
//! and high get 2 N limbs each, middle 2 N + 1.
template <int N, void (*PRODUCT)(uint64_t*, const uint64_t*, const uint64_t*) noexcept>
void KaratsubaParts(uint64_t* low, uint64_t* high, uint64_t* middle, const uint64_t* x, const uint64_t* y) noexcept
{
    uint64_t cross[2 * N], dx[N], dy[N];
    PRODUCT(low, x, y);
    PRODUCT(high, x + N, y + N);
    const bool negative = AbsDiff<N>(dx, x, x + N) != AbsDiff<N>(dy, y + N, y);
    PRODUCT(cross, dx, dy);
    if (negative) {
        MiddleTerm<2 * N, -1>(middle, low, high, cross);
    } else {
        MiddleTerm<2 * N, +1>(middle, low, high, cross);
    }
}

//! r[0, 2 HALF) = a[0, HALF) * b[0, HALF).
__attribute__((noinline)) void ProductHalf(uint64_t* r, const uint64_t* a, const uint64_t* b) noexcept
{
    uint64_t middle[HALF + 1];
    // low lands in r[0, HALF) and high in r[HALF, 2 HALF) directly; middle adds in at QUARTER.
    KaratsubaParts<QUARTER, ProductColumns<QUARTER>>(r, r + HALF, middle, a, b);
    u128 acc = 0;
    for (int i = 0; i <= HALF; ++i) {
        acc += u128{r[QUARTER + i]} + middle[i];
        r[QUARTER + i] = static_cast<uint64_t>(acc);
        acc >>= 64;
    }
    // The whole product fits its 2 HALF limbs, so the carry dies inside them.
    for (int i = QUARTER + HALF + 1; i < 2 * HALF && acc; ++i) {
        acc += r[i];
        r[i] = static_cast<uint64_t>(acc);
        acc >>= 64;
    }
}

// ---------------------------------------------------------------------------------------------
// Modular inverse by Bernstein-Yang divsteps, variable time, in batches of 62.
//
// Numbers are signed and held in 50 limbs of 62 bits (limbs 0..48 in [0, 2^62), the top limb
// signed), which leaves room above 3072 bits for the sign and for transient growth. The loop keeps
// f = d * x and g = e * x (mod p), starting from f = p, g = x, d = 0, e = 1. Each batch derives a
// 2x2 matrix from the low 62 bits of f and g that, applied to (f, g), divides both by 2^62 exactly;
// the same matrix applied to (d, e) is followed by adding multiples of p that make the division by
// 2^62 exact there too. It ends when g = 0 with f = +-1, so x^-1 = +-d.

constexpr int S62_LIMBS = 50;
constexpr uint64_t M62 = (uint64_t{1} << 62) - 1;
//! Bit 3072 lies in limb 49 at offset 3072 - 49 * 62.
constexpr int TOP_BITS = 3072 - 49 * 62;

struct S62 {
    int64_t v[S62_LIMBS];
};

struct Trans {
    int64_t u, v, q, r;
};

constexpr uint64_t InverseMod2_64(uint64_t a)
{
    uint64_t x = a; // correct to 3 bits for odd a; each step doubles the correct bits
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;
    return x;
}

//! p^-1 mod 2^62. p = -PRIME_DIFF mod 2^64.
constexpr uint64_t P_INV62 = (0 - InverseMod2_64(PRIME_DIFF)) & M62;
static_assert(((0 - PRIME_DIFF) * P_INV62 & M62) == 1);

S62 ToS62(const uint64_t limbs[LIMBS]) noexcept
{
    S62 r;
    for (int i = 0; i < S62_LIMBS; ++i) {
        const int bit = 62 * i, idx = bit / 64, shift = bit % 64;
        uint64_t x = limbs[idx] >> shift;
        if (shift > 2 && idx + 1 < LIMBS) x |= limbs[idx + 1] << (64 - shift);
        r.v[i] = static_cast<int64_t>(x & M62);
    }
    return r;
}

//! Requires 0 <= value < 2^3072 with limbs normalized.
void FromS62(const S62& s, uint64_t limbs[LIMBS]) noexcept
{
    std::memset(limbs, 0, LIMBS * sizeof(uint64_t));
    for (int i = 0; i < S62_LIMBS; ++i) {
        const uint64_t x = static_cast<uint64_t>(s.v[i]);
        const int bit = 62 * i, idx = bit / 64, shift = bit % 64;
        limbs[idx] |= x << shift;
        if (shift > 2 && idx + 1 < LIMBS) limbs[idx + 1] |= x >> (64 - shift);
    }
}

const S62& ModulusS62() noexcept
{
    static const S62 p = [] {
        uint64_t limbs[LIMBS];
        for (auto& l : limbs) l = ~uint64_t{0};
        limbs[0] = 0 - PRIME_DIFF;
        return ToS62(limbs);
    }();
    return p;
}

//! Makes limbs 0..n-2 lie in [0, 2^62), pushing signed carries into the top limb.
void Normalize(S62& a, int n = S62_LIMBS) noexcept
{
    for (int i = 0; i < n - 1; ++i) {
        const int64_t carry = a.v[i] >> 62;
        a.v[i] &= M62;
        a.v[i + 1] += carry;
    }
}

//! Replaces a by a value congruent mod p in (-2^52, 2^3072 + 2^52): bits from 3072 up fold back
//! times PRIME_DIFF.
void Fold(S62& a) noexcept
{
    const int64_t hi = a.v[S62_LIMBS - 1] >> TOP_BITS;
    a.v[S62_LIMBS - 1] &= (int64_t{1} << TOP_BITS) - 1;
    a.v[0] += hi * static_cast<int64_t>(PRIME_DIFF);
    Normalize(a);
}

//! 62 divsteps on the low bits of f and g; returns the new eta (= -delta).
int64_t Divsteps62Var(int64_t eta, uint64_t f0, uint64_t g0, Trans& t) noexcept
{
    uint64_t u = 1, v = 0, q = 0, r = 1; // wraps like the signed values they stand for
    uint64_t f = f0, g = g0;
    int i = 62;
    for (;;) {
        // Shift out zeros of g (each is a divstep with g even), at most the i steps left.
        const int zeros = std::countr_zero(g | (~uint64_t{0} << i));
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        i -= zeros;
        if (i == 0) break;
        // f and g are odd. If delta > 0, swap them (negating the new g) as divstep does.
        int limit;
        uint64_t w;
        if (eta < 0) {
            eta = -eta;
            uint64_t tmp = f;
            f = g;
            g = 0 - tmp;
            tmp = u;
            u = q;
            q = 0 - tmp;
            tmp = v;
            v = r;
            r = 0 - tmp;
            // Cancel up to 6 low bits of g at once: w = -g / f mod 2^limit.
            limit = (static_cast<int>(eta) + 1) > i ? i : static_cast<int>(eta) + 1;
            const uint64_t m = (~uint64_t{0} >> (64 - limit)) & 63U;
            w = (f * g * (f * f - 2)) & m;
        } else {
            limit = (static_cast<int>(eta) + 1) > i ? i : static_cast<int>(eta) + 1;
            const uint64_t m = (~uint64_t{0} >> (64 - limit)) & 15U;
            w = f + (((f + 1) & 4) << 1); // f^-1 mod 16
            w = (0 - w * g) & m;
        }
        g += f * w;
        q += u * w;
        r += v * w;
    }
    t.u = static_cast<int64_t>(u);
    t.v = static_cast<int64_t>(v);
    t.q = static_cast<int64_t>(q);
    t.r = static_cast<int64_t>(r);
    return eta;
}

//! (f, g) = t (f, g) / 2^62 on the first len limbs.
void UpdateFG(S62& f, S62& g, const Trans& t, int len) noexcept
{
    i128 cf = i128{t.u} * f.v[0] + i128{t.v} * g.v[0];
    i128 cg = i128{t.q} * f.v[0] + i128{t.r} * g.v[0];
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < len; ++i) {
        cf += i128{t.u} * f.v[i] + i128{t.v} * g.v[i];
        cg += i128{t.q} * f.v[i] + i128{t.r} * g.v[i];
        f.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cf) & M62);
        g.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cg) & M62);
        cf >>= 62;
        cg >>= 62;
    }
    f.v[len - 1] = static_cast<int64_t>(cf);
    g.v[len - 1] = static_cast<int64_t>(cg);
}

//! (d, e) = (t (d, e) + (md, me) p) / 2^62, with md, me making the division exact.
void UpdateDE(S62& d, S62& e, const Trans& t) noexcept
{
    const S62& p = ModulusS62();
    i128 cd = i128{t.u} * d.v[0] + i128{t.v} * e.v[0];
    i128 ce = i128{t.q} * d.v[0] + i128{t.r} * e.v[0];
    const int64_t md = -static_cast<int64_t>((P_INV62 * static_cast<uint64_t>(cd)) & M62);
    const int64_t me = -static_cast<int64_t>((P_INV62 * static_cast<uint64_t>(ce)) & M62);
    cd += i128{md} * p.v[0];
    ce += i128{me} * p.v[0];
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < S62_LIMBS; ++i) {
        cd += i128{t.u} * d.v[i] + i128{t.v} * e.v[i] + i128{md} * p.v[i];
        ce += i128{t.q} * d.v[i] + i128{t.r} * e.v[i] + i128{me} * p.v[i];
        d.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cd) & M62);
        e.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(ce) & M62);
        cd >>= 62;
        ce >>= 62;
    }
    d.v[S62_LIMBS - 1] = static_cast<int64_t>(cd);
    e.v[S62_LIMBS - 1] = static_cast<int64_t>(ce);
}

bool IsZero(const S62& a, int len) noexcept
{
    for (int i = 0; i < len; ++i) {
        if (a.v[i]) return false;
    }
    return true;
}

//! +1 or -1 when the first len limbs of f hold that value, else 0.
int UnitSign(S62 f, int len) noexcept
{
    for (int i = len; i < S62_LIMBS; ++i) f.v[i] = 0;
    Normalize(f);
    bool plus = f.v[0] == 1, minus = f.v[0] == static_cast<int64_t>(M62);
    for (int i = 1; i < S62_LIMBS - 1; ++i) {
        plus = plus && f.v[i] == 0;
        minus = minus && f.v[i] == static_cast<int64_t>(M62);
    }
    plus = plus && f.v[S62_LIMBS - 1] == 0;
    minus = minus && f.v[S62_LIMBS - 1] == -1;
    return plus ? 1 : minus ? -1 : 0;
}

} // namespace

Num3072::Num3072(Span<const unsigned char, BYTE_SIZE> bytes) noexcept
{
    for (int i = 0; i < LIMBS; ++i) m_limbs[i] = ReadLE64(bytes.data() + 8 * i);
}

void Num3072::SetOne() noexcept
{
    m_limbs[0] = 1;
    for (int i = 1; i < LIMBS; ++i) m_limbs[i] = 0;
}

bool Num3072::IsOverflow() const noexcept
{
    if (m_limbs[0] < 0 - PRIME_DIFF) return false;
    for (int i = 1; i < LIMBS; ++i) {
        if (m_limbs[i] != ~uint64_t{0}) return false;
    }
    return true;
}

void Num3072::FullReduce() noexcept
{
    // p <= value < 2^3072: value - p = value + PRIME_DIFF - 2^3072, i.e. add and drop the carry.
    AddFrom(m_limbs, PRIME_DIFF, 0);
}

void Num3072::Multiply(const Num3072& a) noexcept
{
    uint64_t low[LIMBS], high[LIMBS], middle[LIMBS + 1];
    KaratsubaParts<HALF, ProductHalf>(low, high, middle, m_limbs, a.m_limbs);

    // Limb i of the 6144-bit product is low[i] + middle[i - HALF] + high[i - LIMBS] (each where
    // the index is in range); the limbs from LIMBS up fold back times PRIME_DIFF, since
    // 2^3072 = PRIME_DIFF mod p. Every term added per limb is below 2^86.
    u128 acc = 0;
    for (int i = 0; i < HALF; ++i) {
        acc += u128{low[i]} + u128{high[i]} * PRIME_DIFF + u128{middle[i + HALF]} * PRIME_DIFF;
        m_limbs[i] = static_cast<uint64_t>(acc);
        acc >>= 64;
    }
    acc += u128{low[HALF]} + middle[0] + u128{high[HALF]} * PRIME_DIFF + u128{middle[LIMBS]} * PRIME_DIFF;
    m_limbs[HALF] = static_cast<uint64_t>(acc);
    acc >>= 64;
    for (int i = HALF + 1; i < LIMBS; ++i) {
        acc += u128{low[i]} + middle[i - HALF] + u128{high[i]} * PRIME_DIFF;
        m_limbs[i] = static_cast<uint64_t>(acc);
        acc >>= 64;
    }
    // acc < 2^23; acc * 2^3072 = acc * PRIME_DIFF. A second overflow leaves the low limbs tiny,
    // so the final fold cannot overflow again.
    if (AddFrom(m_limbs, static_cast<uint64_t>(acc) * PRIME_DIFF, 0)) AddFrom(m_limbs, PRIME_DIFF, 0);
}

Num3072 Num3072::GetInverse() const noexcept
{
    Num3072 x = *this;
    if (x.IsOverflow()) x.FullReduce();

    S62 f = ModulusS62(), g = ToS62(x.m_limbs);
    S62 d{}, e{};
    e.v[0] = 1;
    int64_t eta = -1;
    int len = S62_LIMBS;
    while (!IsZero(g, len)) {
        Trans t;
        eta = Divsteps62Var(eta, static_cast<uint64_t>(f.v[0]), static_cast<uint64_t>(g.v[0]), t);
        UpdateFG(f, g, t, len);
        UpdateDE(d, e, t);
        Fold(d);
        Fold(e);
        // Drop the top limb of f and g once both are only sign extension.
        const int64_t ft = f.v[len - 1], gt = g.v[len - 1];
        if (len > 1 && (ft == 0 || ft == -1) && (gt == 0 || gt == -1)) {
            f.v[len - 2] += static_cast<int64_t>(static_cast<uint64_t>(ft) << 62);
            g.v[len - 2] += static_cast<int64_t>(static_cast<uint64_t>(gt) << 62);
            --len;
        }
    }

    Num3072 result;
    // g = 0 and f = +-gcd(x, p), which is +-1 unless x = 0 mod p (then the answer is 0).
    const int sign = UnitSign(f, len);
    if (sign == 0) {
        for (auto& l : result.m_limbs) l = 0;
        return result;
    }
    if (sign < 0) {
        for (auto& l : d.v) l = -l;
        Normalize(d);
    }
    Fold(d);
    // Now -2^52 < d < 2^3072 + 2^52: one addition or subtraction of p lands in [0, p).
    const S62& p = ModulusS62();
    if (d.v[S62_LIMBS - 1] < 0) {
        for (int i = 0; i < S62_LIMBS; ++i) d.v[i] += p.v[i];
        Normalize(d);
    }
    if (d.v[S62_LIMBS - 1] >> TOP_BITS) {
        // d >= 2^3072 > p
        for (int i = 0; i < S62_LIMBS; ++i) d.v[i] -= p.v[i];
        Normalize(d);
    }
    FromS62(d, result.m_limbs);
    if (result.IsOverflow()) result.FullReduce();
    return result;
}

void Num3072::Divide(const Num3072& a) noexcept
{
    Multiply(a.GetInverse());
}

void Num3072::ToBytes(Span<unsigned char, BYTE_SIZE> out) const noexcept
{
    Num3072 x = *this;
    if (x.IsOverflow()) x.FullReduce();
    for (int i = 0; i < LIMBS; ++i) WriteLE64(out.data() + 8 * i, x.m_limbs[i]);
}

Num3072 MuHash3072::ToNum3072(Span<const unsigned char> in) noexcept
{
    unsigned char key[32];
    SHA256Hasher().Write(in.data(), in.size()).Finalize(key);
    // Eight blocks rather than the six used: with AVX2 that is one eight-way run of the cipher,
    // cheaper than a four-way run and two single blocks; without it, about the same cost.
    std::byte stream[8 * ChaCha20Aligned::BLOCKLEN];
    ChaCha20Aligned{MakeByteSpan(key)}.Keystream(stream);
    return Num3072{Span<const unsigned char, Num3072::BYTE_SIZE>{UCharCast(stream), Num3072::BYTE_SIZE}};
}

MuHash3072& MuHash3072::Insert(Span<const unsigned char> in) noexcept
{
    m_numerator.Multiply(ToNum3072(in));
    return *this;
}

MuHash3072& MuHash3072::Remove(Span<const unsigned char> in) noexcept
{
    m_denominator.Multiply(ToNum3072(in));
    return *this;
}

void MuHash3072::Finalize(uint256& out) noexcept
{
    m_numerator.Divide(m_denominator);
    m_denominator.SetOne();
    unsigned char bytes[Num3072::BYTE_SIZE];
    m_numerator.ToBytes(bytes);
    SHA256Hasher().Write(bytes, sizeof(bytes)).Finalize(out.data());
}

void MuHash3072::ToBytes(Span<std::byte, SERIALIZED_SIZE> out) const noexcept
{
    unsigned char* o = UCharCast(out.data());
    for (int i = 0; i < Num3072::LIMBS; ++i) {
        WriteLE64(o + 8 * i, m_numerator.m_limbs[i]);
        WriteLE64(o + Num3072::BYTE_SIZE + 8 * i, m_denominator.m_limbs[i]);
    }
}

void MuHash3072::FromBytes(Span<const std::byte, SERIALIZED_SIZE> in) noexcept
{
    const unsigned char* p = UCharCast(in.data());
    for (int i = 0; i < Num3072::LIMBS; ++i) {
        m_numerator.m_limbs[i] = ReadLE64(p + 8 * i);
        m_denominator.m_limbs[i] = ReadLE64(p + Num3072::BYTE_SIZE + 8 * i);
    }
}
