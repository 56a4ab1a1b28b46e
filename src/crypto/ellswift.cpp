/*
 * Converts between curve points and pairs of field elements (u, t), and runs a Diffie-Hellman
 * exchange on the encoded form. Field elements rest as four reduced 64-bit limbs; Inv and Sqrt
 * switch to five 52-bit limbs for their long runs of squarings, and the conversion back reduces
 * fully. Decoding goes through DecodeToX and XSwiftEC to an x and a parity, which Decode and Xdh
 * hand to libsecp256k1 as a compressed key. Create goes the other way: it draws u and a branch
 * from a hash, asks XSwiftECInv for t, and retries until the pair decodes to the wanted point.
 */
#include <crypto/ellswift.h>

#include <crypto/hash.h>
#include <util/endian.h>
#include <util/secure_wipe.h>

#include <secp256k1_ecdh.h>

#include <cstring>

namespace ellswift {
namespace {

using u128 = unsigned __int128;

// p = 2^256 - C, so 2^256 ≡ C (mod p).
constexpr uint64_t C = 0x1000003D1ULL;
constexpr FE P{{0xFFFFFFFEFFFFFC2FULL, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL}};

// The three upper limbs of p are all ones, so a value reaches p only by matching them, and the
// lowest limb decides.
bool GeqP(const std::array<uint64_t, 4>& a)
{
    return a[3] == P.n[3] && a[2] == P.n[2] && a[1] == P.n[1] && a[0] >= P.n[0];
}

// Adds C * k to a 256-bit value and folds every overflow back in, leaving a value below p.
FE FoldAndReduce(std::array<uint64_t, 4> a, uint64_t k)
{
    // k counts multiples of 2^256. The first pass carries out at most 1, and then a is below 2^97,
    // so a second pass cannot carry again and the loop ends.
    while (k != 0) {
        u128 acc = static_cast<u128>(k) * C;
        for (int i = 0; i < 4; ++i) {
            acc += a[i];
            a[i] = static_cast<uint64_t>(acc);
            acc >>= 64;
        }
        k = static_cast<uint64_t>(acc);
    }
    // One subtraction is enough because 2^256 is less than 2p. The final carry is the 2^256 to be
    // subtracted, so it is dropped: a = p + 5 leaves 5.
    if (GeqP(a)) {
        // a - p = a + C - 2^256.
        u128 acc = C;
        for (int i = 0; i < 4; ++i) {
            acc += a[i];
            a[i] = static_cast<uint64_t>(acc);
            acc >>= 64;
        }
    }
    return FE{a};
}

// The exponentiation chains (inverse, square root), where nearly all the time goes, run on a
// 5x52-bit form: the products of 52-bit limbs sum in 128 bits without carry chains, which
// costs a third of the instructions of the 4x64 form. Limbs stay below 2^53 between steps.
struct FE52 {
    // Limb i weighs 2^(52i); the top one needs 48 bits for a 256-bit value.
    uint64_t n[5];
};

constexpr uint64_t M52 = 0xFFFFFFFFFFFFFULL;
// 2^260 is 16 * 2^256, so this is 16 * C.
constexpr uint64_t R52 = 0x1000003D10ULL; // 2^260 mod p

FE52 To52(const FE& a)
{
    // Limb 1, for example, covers bits 52 to 103: the top 12 bits of word 0 and the low 40 of word
    // 1.
    return FE52{{a.n[0] & M52, ((a.n[0] >> 52) | (a.n[1] << 12)) & M52, ((a.n[1] >> 40) | (a.n[2] << 24)) & M52,
                 ((a.n[2] >> 28) | (a.n[3] << 36)) & M52, a.n[3] >> 16}};
}

FE From52(const FE52& r)
{
    std::array<uint64_t, 4> n;
    // Limbs may exceed 52 bits, so they are added with carries, not joined with OR. Limb 2 starts
    // at bit 104, which is bit 40 of word 1, hence its shift.
    u128 acc = static_cast<u128>(r.n[0]) + (static_cast<u128>(r.n[1]) << 52);
    n[0] = static_cast<uint64_t>(acc);
    acc = (acc >> 64) + (static_cast<u128>(r.n[2]) << 40);
    n[1] = static_cast<uint64_t>(acc);
    acc = (acc >> 64) + (static_cast<u128>(r.n[3]) << 28);
    n[2] = static_cast<uint64_t>(acc);
    acc = (acc >> 64) + (static_cast<u128>(r.n[4]) << 16);
    n[3] = static_cast<uint64_t>(acc);
    return FoldAndReduce(n, static_cast<uint64_t>(acc >> 64));
}

// Folds the nine column sums of a product back below 2^256 (plus a little).
inline FE52 Reduce52(const u128 p[9])
{
    // Columns 5 to 8 weigh 2^260 and more. Carrying them into limbs first keeps each product with
    // R52 small enough to be added to a low column within 128 bits.
    u128 c = p[5];
    const uint64_t h0 = static_cast<uint64_t>(c) & M52;
    c = (c >> 52) + p[6];
    const uint64_t h1 = static_cast<uint64_t>(c) & M52;
    c = (c >> 52) + p[7];
    const uint64_t h2 = static_cast<uint64_t>(c) & M52;
    c = (c >> 52) + p[8];
    const uint64_t h3 = static_cast<uint64_t>(c) & M52;
    const uint64_t h4 = static_cast<uint64_t>(c >> 52);
    FE52 r;
    c = p[0] + static_cast<u128>(h0) * R52;
    r.n[0] = static_cast<uint64_t>(c) & M52;
    c = (c >> 52) + p[1] + static_cast<u128>(h1) * R52;
    r.n[1] = static_cast<uint64_t>(c) & M52;
    c = (c >> 52) + p[2] + static_cast<u128>(h2) * R52;
    r.n[2] = static_cast<uint64_t>(c) & M52;
    c = (c >> 52) + p[3] + static_cast<u128>(h3) * R52;
    r.n[3] = static_cast<uint64_t>(c) & M52;
    c = (c >> 52) + p[4] + static_cast<u128>(h4) * R52;
    // The top limb starts at bit 208, so 48 bits of it end exactly at 2^256.
    r.n[4] = static_cast<uint64_t>(c) & 0xFFFFFFFFFFFFULL;
    // Bits at 2^256 and above: 2^256 = C (mod p).
    c = static_cast<u128>(static_cast<uint64_t>(c >> 48)) * C + r.n[0];
    r.n[0] = static_cast<uint64_t>(c) & M52;
    c = (c >> 52) + r.n[1];
    r.n[1] = static_cast<uint64_t>(c) & M52;
    // This carry is 0 or 1 and goes no further, so limb 2 can reach 2^52, which the next product
    // and From52 both tolerate.
    r.n[2] += static_cast<uint64_t>(c >> 52);
    return r;
}

// Column k sums the products a[i] * b[j] with i + j = k. With limbs below 2^53, the fullest column
// has five products below 2^106 and stays under 2^109.
inline FE52 Mul52(const FE52& x, const FE52& y)
{
    const uint64_t* a = x.n;
    const uint64_t* b = y.n;
    u128 p[9];
    p[0] = static_cast<u128>(a[0]) * b[0];
    p[1] = static_cast<u128>(a[0]) * b[1] + static_cast<u128>(a[1]) * b[0];
    p[2] = static_cast<u128>(a[0]) * b[2] + static_cast<u128>(a[1]) * b[1] + static_cast<u128>(a[2]) * b[0];
    p[3] = static_cast<u128>(a[0]) * b[3] + static_cast<u128>(a[1]) * b[2] + static_cast<u128>(a[2]) * b[1] +
           static_cast<u128>(a[3]) * b[0];
    p[4] = static_cast<u128>(a[0]) * b[4] + static_cast<u128>(a[1]) * b[3] + static_cast<u128>(a[2]) * b[2] +
           static_cast<u128>(a[3]) * b[1] + static_cast<u128>(a[4]) * b[0];
    p[5] = static_cast<u128>(a[1]) * b[4] + static_cast<u128>(a[2]) * b[3] + static_cast<u128>(a[3]) * b[2] +
           static_cast<u128>(a[4]) * b[1];
    p[6] = static_cast<u128>(a[2]) * b[4] + static_cast<u128>(a[3]) * b[3] + static_cast<u128>(a[4]) * b[2];
    p[7] = static_cast<u128>(a[3]) * b[4] + static_cast<u128>(a[4]) * b[3];
    p[8] = static_cast<u128>(a[4]) * b[4];
    return Reduce52(p);
}

inline FE52 Sqr52(const FE52& x)
{
    const uint64_t* a = x.n;
    // Cross products occur twice, so one factor is doubled beforehand; 15 multiplications then
    // replace the 25 of Mul52.
    const uint64_t d0 = a[0] * 2, d1 = a[1] * 2, d2 = a[2] * 2, d3 = a[3] * 2;
    u128 p[9];
    p[0] = static_cast<u128>(a[0]) * a[0];
    p[1] = static_cast<u128>(d0) * a[1];
    p[2] = static_cast<u128>(d0) * a[2] + static_cast<u128>(a[1]) * a[1];
    p[3] = static_cast<u128>(d0) * a[3] + static_cast<u128>(d1) * a[2];
    p[4] = static_cast<u128>(d0) * a[4] + static_cast<u128>(d1) * a[3] + static_cast<u128>(a[2]) * a[2];
    p[5] = static_cast<u128>(d1) * a[4] + static_cast<u128>(d2) * a[3];
    p[6] = static_cast<u128>(d2) * a[4] + static_cast<u128>(a[3]) * a[3];
    p[7] = static_cast<u128>(d3) * a[4];
    p[8] = static_cast<u128>(a[4]) * a[4];
    return Reduce52(p);
}

// Raises a to the power 2^n, which appends n zero bits to an exponent written in binary.
FE52 SqrN(FE52 a, int n)
{
    for (int i = 0; i < n; ++i) a = Sqr52(a);
    return a;
}

// The common addition chain of the sqrt and inverse exponents: both start with 223 one bits.
struct ChainHead {
    // Here xk means a^(2^k - 1), an exponent of k one bits.
    FE52 x2, x22, x223;
};

// Squaring xm n times and multiplying by xn gives x(m+n). For x6 the exponent is 7 * 8 + 7 = 63.
ChainHead Head(const FE52& a)
{
    ChainHead h;
    h.x2 = Mul52(Sqr52(a), a);
    const FE52 x3 = Mul52(Sqr52(h.x2), a);
    const FE52 x6 = Mul52(SqrN(x3, 3), x3);
    const FE52 x9 = Mul52(SqrN(x6, 3), x3);
    const FE52 x11 = Mul52(SqrN(x9, 2), h.x2);
    h.x22 = Mul52(SqrN(x11, 11), x11);
    const FE52 x44 = Mul52(SqrN(h.x22, 22), h.x22);
    const FE52 x88 = Mul52(SqrN(x44, 44), x44);
    const FE52 x176 = Mul52(SqrN(x88, 88), x88);
    const FE52 x220 = Mul52(SqrN(x176, 44), x44);
    h.x223 = Mul52(SqrN(x220, 3), x3);
    return h;
}

FE FromU64(uint64_t v) { return FE{{v, 0, 0, 0}}; }

// -3 is a square in this field, so the dereference always finds a value. The local static is
// computed once, on first use, and its initialization is thread-safe.
const FE& MinusThreeSqrt()
{
    static const FE c = *Sqrt(Neg(FromU64(3)));
    return c;
}

// Multiplying by this halves any element, odd ones included: half of 1 is (p + 1) / 2.
const FE& InvTwo()
{
    static const FE c = Inv(FromU64(2));
    return c;
}

const FE SEVEN = FromU64(7);

FE CurveRhs(const FE& x) { return Add(Mul(Sqr(x), x), SEVEN); }

} // namespace

FE FE::FromBytes(const unsigned char in[32])
{
    std::array<uint64_t, 4> a;
    // Limb 0 comes from the last 8 bytes. With k = 0 only the final subtraction can apply, so the
    // bytes of p + 1 read as 1.
    for (int i = 0; i < 4; ++i) a[i] = ReadBE64(in + 24 - 8 * i);
    return FoldAndReduce(a, 0);
}

void FE::ToBytes(unsigned char out[32]) const
{
    for (int i = 0; i < 4; ++i) WriteBE64(out + 24 - 8 * i, n[i]);
}

FE Add(const FE& a, const FE& b)
{
    std::array<uint64_t, 4> r;
    u128 acc = 0;
    for (int i = 0; i < 4; ++i) {
        acc += static_cast<u128>(a.n[i]) + b.n[i];
        r[i] = static_cast<uint64_t>(acc);
        acc >>= 64;
    }
    // Two reduced values sum to less than 2^257, so the carry is 0 or 1.
    return FoldAndReduce(r, static_cast<uint64_t>(acc));
}

FE Sub(const FE& a, const FE& b) { return Add(a, Neg(b)); }

FE Neg(const FE& a)
{
    // p - 0 would be p, an unreduced zero that IsZero and operator== would not recognise.
    if (a.IsZero()) return a;
    std::array<uint64_t, 4> r;
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        // A negative difference wraps modulo 2^128 and sets the upper half, so bit 64 is the
        // borrow.
        const u128 d = static_cast<u128>(P.n[i]) - a.n[i] - borrow;
        r[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    return FE{r};
}

namespace {

// 192-bit column accumulator of the schoolbook product.
struct Acc {
    // Up to four 128-bit products and a carry meet in one column, which can pass 128 bits; c2
    // takes the excess.
    uint64_t c0{0}, c1{0}, c2{0};
    inline void Add(uint64_t x, uint64_t y)
    {
        const u128 p = static_cast<u128>(x) * y;
        u128 s = static_cast<u128>(c0) + static_cast<uint64_t>(p);
        c0 = static_cast<uint64_t>(s);
        s = static_cast<u128>(c1) + static_cast<uint64_t>(p >> 64) + static_cast<uint64_t>(s >> 64);
        c1 = static_cast<uint64_t>(s);
        c2 += static_cast<uint64_t>(s >> 64);
    }
    inline void Add2(uint64_t x, uint64_t y)
    {
        // The doubled product may need 129 bits, so it is added twice instead of shifted.
        Add(x, y);
        Add(x, y);
    }
    // Emits the finished limb and keeps the rest as the carry into the next column.
    inline uint64_t Shift()
    {
        const uint64_t out = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
        return out;
    }
};

// Reduces the 512-bit t to a value below p: t_low + t_high * C, then the small overflow again.
inline FE Reduce512(const uint64_t t[8])
{
    std::array<uint64_t, 4> r;
    u128 acc = static_cast<u128>(t[4]) * C + t[0];
    r[0] = static_cast<uint64_t>(acc);
    acc = (acc >> 64) + static_cast<u128>(t[5]) * C + t[1];
    r[1] = static_cast<uint64_t>(acc);
    acc = (acc >> 64) + static_cast<u128>(t[6]) * C + t[2];
    r[2] = static_cast<uint64_t>(acc);
    acc = (acc >> 64) + static_cast<u128>(t[7]) * C + t[3];
    r[3] = static_cast<uint64_t>(acc);
    return FoldAndReduce(r, static_cast<uint64_t>(acc >> 64));
}

} // namespace

FE Mul(const FE& fa, const FE& fb)
{
    const uint64_t* a = fa.n.data();
    const uint64_t* b = fb.n.data();
    uint64_t t[8];
    Acc acc;
    acc.Add(a[0], b[0]);
    t[0] = acc.Shift();
    acc.Add(a[0], b[1]);
    acc.Add(a[1], b[0]);
    t[1] = acc.Shift();
    acc.Add(a[0], b[2]);
    acc.Add(a[1], b[1]);
    acc.Add(a[2], b[0]);
    t[2] = acc.Shift();
    acc.Add(a[0], b[3]);
    acc.Add(a[1], b[2]);
    acc.Add(a[2], b[1]);
    acc.Add(a[3], b[0]);
    t[3] = acc.Shift();
    acc.Add(a[1], b[3]);
    acc.Add(a[2], b[2]);
    acc.Add(a[3], b[1]);
    t[4] = acc.Shift();
    acc.Add(a[2], b[3]);
    acc.Add(a[3], b[2]);
    t[5] = acc.Shift();
    acc.Add(a[3], b[3]);
    t[6] = acc.Shift();
    // The whole product is below 2^512, so the last carry fits one limb.
    t[7] = acc.c0;
    return Reduce512(t);
}

FE Sqr(const FE& fa)
{
    const uint64_t* a = fa.n.data();
    uint64_t t[8];
    Acc acc;
    acc.Add(a[0], a[0]);
    t[0] = acc.Shift();
    acc.Add2(a[0], a[1]);
    t[1] = acc.Shift();
    acc.Add2(a[0], a[2]);
    acc.Add(a[1], a[1]);
    t[2] = acc.Shift();
    acc.Add2(a[0], a[3]);
    acc.Add2(a[1], a[2]);
    t[3] = acc.Shift();
    acc.Add2(a[1], a[3]);
    acc.Add(a[2], a[2]);
    t[4] = acc.Shift();
    acc.Add2(a[2], a[3]);
    t[5] = acc.Shift();
    acc.Add(a[3], a[3]);
    t[6] = acc.Shift();
    t[7] = acc.c0;
    return Reduce512(t);
}


// The exponent p - 2 is, in binary, 223 ones, a zero, 22 ones, then 00001, 011 and 01. Each SqrN
// makes room for the next group and the multiplication fills it: 223 + 23 + 5 + 3 + 2 = 256 bits.
FE Inv(const FE& fa)
{
    const FE52 a = To52(fa);
    const ChainHead h = Head(a);
    FE52 r = Mul52(SqrN(h.x223, 23), h.x22);
    r = Mul52(SqrN(r, 5), a);
    r = Mul52(SqrN(r, 3), h.x2);
    return From52(Mul52(SqrN(r, 2), a));
}

// The exponent is 223 ones, a zero, 22 ones, 000011 and 00, or 254 bits. This power is a root of
// any square because p ≡ 3 (mod 4).
std::optional<FE> Sqrt(const FE& fa)
{
    const ChainHead h = Head(To52(fa));
    FE52 r = Mul52(SqrN(h.x223, 23), h.x22);
    r = Mul52(SqrN(r, 6), h.x2);
    const FE root = From52(SqrN(r, 2));
    // For a non-square the power is a root of -a instead, so only squaring it tells the cases
    // apart.
    if (Sqr(root) != fa) return std::nullopt;
    return root;
}

bool IsValidX(const FE& x) { return Sqrt(CurveRhs(x)).has_value(); }

FE XSwiftEC(const FE& u_in, const FE& t_in)
{
    const FE one = FromU64(1);
    const FE u = u_in.IsZero() ? one : u_in;
    FE t = t_in.IsZero() ? one : t_in;
    const FE s = CurveRhs(u); // u^3 + 7
    FE t2 = Sqr(t);
    // With s = -t^2 the sum would be zero and have no inverse. Doubling t makes it s + 4t^2 =
    // 3t^2, which is nonzero.
    if (Add(s, t2).IsZero()) {
        t = Add(t, t);
        t2 = Sqr(t);
    }
    // With X = (s - t^2) / 2t and Y = (X + t) / (c u), c = sqrt(-3):
    //   4Y^2 = -(s + t^2)^2 / (3 t^2 u^2),   X / Y = c u (s - t^2) / (s + t^2),
    // so one inversion of 3 t^2 u^2 (s + t^2) serves all three candidates.
    const FE u2 = Sqr(u);
    const FE sum = Add(s, t2);
    const FE diff = Sub(s, t2);
    const FE den1 = Mul(Mul(FromU64(3), t2), u2);
    // Multiplying the joint inverse by one factor leaves the inverse of the other.
    const FE inv = Inv(Mul(den1, sum));
    const FE inv_den1 = Mul(inv, sum);
    const FE inv_sum = Mul(inv, den1);
    const FE x1 = Sub(u, Mul(Sqr(sum), inv_den1));
    if (IsValidX(x1)) return x1;
    const FE xy = Mul(Mul(Mul(MinusThreeSqrt(), u), diff), inv_sum);
    const FE x2 = Mul(Sub(Neg(xy), u), InvTwo());
    if (IsValidX(x2)) return x2;
    // When the first candidate fails exactly one of the other two succeeds.
    return Mul(Sub(xy, u), InvTwo());
}

// Bit 1 of c picks the candidate that x shall be: x1 when set, x2 or x3 when clear. Bit 0 swaps v
// for -u - v, and bit 2 negates the result. So c = 6 inverts x1 and ends in case 4.
std::optional<FE> XSwiftECInv(const FE& x, const FE& u, int c)
{
    FE s, v;
    if ((c & 2) == 0) {
        // x2 + x3 = -u, so this tests the partner candidate. If both are valid, x1 is valid too
        // and XSwiftEC would return that first.
        if (IsValidX(Sub(Neg(x), u))) return std::nullopt;
        v = x;
        const FE den = Add(Add(Sqr(u), Mul(u, v)), Sqr(v));
        // Inv maps 0 to 0 without complaint, so a zero denominator must be caught here.
        if (den.IsZero()) return std::nullopt;
        s = Neg(Mul(CurveRhs(u), Inv(den)));
    } else {
        s = Sub(x, u);
        if (s.IsZero()) return std::nullopt;
        const FE inner = Add(Mul(FromU64(4), CurveRhs(u)), Mul(Mul(FromU64(3), s), Sqr(u)));
        const auto r = Sqrt(Neg(Mul(s, inner)));
        if (!r) return std::nullopt;
        // With r = 0, v equals -u - v, and both values of bit 0 would give the same t; only one
        // branch may report it.
        if ((c & 1) && r->IsZero()) return std::nullopt;
        v = Mul(Sub(Mul(*r, Inv(s)), u), InvTwo());
    }
    const auto w = Sqrt(s);
    if (!w) return std::nullopt;
    const FE one = FromU64(1);
    const FE& k = MinusThreeSqrt();
    switch (c & 5) {
    case 0: return Neg(Mul(*w, Add(Mul(Mul(u, Sub(one, k)), InvTwo()), v)));
    case 1: return Mul(*w, Add(Mul(Mul(u, Add(one, k)), InvTwo()), v));
    case 4: return Mul(*w, Add(Mul(Mul(u, Sub(one, k)), InvTwo()), v));
    default: return Neg(Mul(*w, Add(Mul(Mul(u, Add(one, k)), InvTwo()), v)));
    }
}

DecodedX DecodeToX(const unsigned char ell64[64])
{
    const FE u = FE::FromBytes(ell64);
    const FE t = FE::FromBytes(ell64 + 32);
    // The parity is taken after reduction but before XSwiftEC replaces a zero: a second half equal
    // to p gives t = 0 and an even y.
    return {XSwiftEC(u, t), t.IsOdd()};
}

int Decode(const secp256k1_context* ctx, secp256k1_pubkey* pubkey, const unsigned char ell64[64])
{
    const DecodedX d = DecodeToX(ell64);
    unsigned char ser[33];
    ser[0] = d.odd_y ? 0x03 : 0x02;
    d.x.ToBytes(ser + 1);
    // x is on the curve by construction, so parsing cannot fail.
    return secp256k1_ec_pubkey_parse(ctx, pubkey, ser, sizeof(ser));
}

int Create(const secp256k1_context* ctx, unsigned char ell64[64], const unsigned char seckey32[32],
           const unsigned char aux32[32])
{
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_create(ctx, &pubkey, seckey32)) return 0;
    unsigned char ser[33];
    size_t len = sizeof(ser);
    secp256k1_ec_pubkey_serialize(ctx, ser, &len, &pubkey, SECP256K1_EC_COMPRESSED);
    const FE x = FE::FromBytes(ser + 1);
    const bool odd_y = ser[0] == 0x03;

    // The draws come from the secret as well as the caller's entropy, so weak entropy cannot
    // make the encoding predictable to an observer who lacks the key.
    HashWriter base = MakeTaggedHashWriter("Halmiret/ellswift_create");
    base.write(std::as_bytes(std::span{seckey32, 32}));
    base.write(std::as_bytes(std::span{aux32, 32}));
    // Each pass hashes two counters, one for u and one for the branch: 0 and 1, then 2 and 3.
    for (uint32_t cnt = 0;; cnt += 2) {
        unsigned char ctr[4];
        HashWriter hu = base;
        WriteLE32(ctr, cnt);
        hu.write(std::as_bytes(std::span{ctr}));
        HashWriter hc = base;
        WriteLE32(ctr, cnt + 1);
        hc.write(std::as_bytes(std::span{ctr}));
        uint256 du = hu.GetSHA256();
        const uint256 dc = hc.GetSHA256();
        const FE u = FE::FromBytes(du.data());
        SecureWipe(du.data(), du.size());
        if (u.IsZero()) continue;
        // An empty branch leads to a fresh u. Trying the other branches of the same u would favour
        // values of u with few solutions.
        const auto t = XSwiftECInv(x, u, dc.data()[0] & 7);
        if (!t || t->IsZero()) continue;
        // XSwiftEC(u, -t) = XSwiftEC(u, t); the sign of t carries y's parity.
        const FE tt = t->IsOdd() == odd_y ? *t : Neg(*t);
        u.ToBytes(ell64);
        tt.ToBytes(ell64 + 32);
        // Decoding again drops pairs that XSwiftEC would alter, such as those with s + t^2 = 0.
        const DecodedX check = DecodeToX(ell64);
        if (check.x == x && check.odd_y == odd_y) return 1;
    }
}

namespace {

// Passes the raw x out of secp256k1_ecdh, whose default callback would hash the point, because
// Xdh's hash must also cover both encodings.
int CopyX(unsigned char* output, const unsigned char* x32, const unsigned char*, void*)
{
    std::memcpy(output, x32, 32);
    return 1;
}

// The initiator's encoding comes first on both sides, so both parties hash the same input.
int HashBip324(unsigned char* out32, const unsigned char* x32, const unsigned char* ell_a64,
               const unsigned char* ell_b64, void*)
{
    static const HashWriter tagged = MakeTaggedHashWriter("bip324_ellswift_xonly_ecdh");
    HashWriter h = tagged;
    h.write(std::as_bytes(std::span{ell_a64, 64}));
    h.write(std::as_bytes(std::span{ell_b64, 64}));
    h.write(std::as_bytes(std::span{x32, 32}));
    const uint256 out = h.GetSHA256();
    std::memcpy(out32, out.data(), 32);
    return 1;
}

} // namespace

const XdhHashFn XdhHashBip324 = HashBip324;

int Xdh(const secp256k1_context* ctx, unsigned char* output, const unsigned char* ell_a64,
        const unsigned char* ell_b64, const unsigned char* seckey32, int party, XdhHashFn hashfp, void* data)
{
    const DecodedX theirs = DecodeToX(party ? ell_a64 : ell_b64);
    unsigned char ser[33];
    ser[0] = 0x02; // x-only: the parity does not change the shared x
    theirs.x.ToBytes(ser + 1);
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(ctx, &pubkey, ser, sizeof(ser))) return 0;
    unsigned char x32[32];
    int ok = secp256k1_ecdh(ctx, x32, &pubkey, seckey32, CopyX, nullptr);
    // The hash runs only after a successful ECDH, while the wipe below runs either way.
    if (ok) ok = hashfp(output, x32, ell_a64, ell_b64, data);
    SecureWipe(x32, sizeof(x32));
    return ok;
}

} // namespace ellswift
