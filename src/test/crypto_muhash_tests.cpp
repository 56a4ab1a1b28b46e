// MuHash3072 and its Num3072 arithmetic. The digests were produced once by a Python big-integer
// model of the set hash (element = ChaCha20 keystream under SHA-256 of the item, read as a
// little-endian number mod p = 2^3072 - 1103717; digest = SHA-256 of the 384-byte little-endian
// numerator / denominator mod p) and are kept here as golden values.

#include <crypto/muhash.h>
#include <util/hex.h>
#include <util/uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

namespace {

using Item = std::vector<unsigned char>;

const Item A{};
const Item B = [] { Item b(40); for (int i = 0; i < 40; ++i) b[i] = i; return b; }();
const Item C{'a', 'b', 'c'};

constexpr char EMPTY[] = "c85525462fdcf30a2c18d6f4b92923000974355c2477f59594d2c205a1d25add";

std::string Digest(MuHash3072 acc)
{
    uint256 out;
    acc.Finalize(out);
    return HexStr(Span<const unsigned char>{out.data(), 32});
}

struct GoldenCase {
    const char* name;
    std::vector<Item> inserted, removed;
    const char* digest;
};

TEST(MuHashTest, MatchesModel)
{
    const GoldenCase cases[] = {
        {"empty", {}, {}, EMPTY},
        {"{A}", {A}, {}, "e19a5a8286309f787a21e57854c87be1a8141868489939a8697c033c75318c62"},
        {"{B}", {B}, {}, "2a43d57aafcd131f7c973ecde8b554e169628d34ad69e4bfc3f3ffa03f503e22"},
        {"{A,B,C}", {A, B, C}, {}, "ca45674f2422dbe219b535d837403a03a0cdd28fa515b0690191981e6e5d49dd"},
        {"{A,B,C} - {B}", {A, B, C}, {B}, "5780b72187e2ed609dd0f1818f40c8b38148759289757d3488cb132b0045ddd1"},
        {"{A,C}", {C, A}, {}, "5780b72187e2ed609dd0f1818f40c8b38148759289757d3488cb132b0045ddd1"},
        {"{C} - {B}", {C}, {B}, "906678fe7a01172be838bed0ba679c84f6a7b32520781b524d6407ceffea6114"},
        {"{B,B}", {B, B}, {}, "e1205180e3ee2b55660400f02e3db1a1116201f7667daf4c72e1477989b07b31"},
        {"{A,B,C} - {A,B,C}", {A, B, C}, {C, B, A}, EMPTY},
    };
    for (const auto& c : cases) {
        MuHash3072 acc;
        for (const auto& x : c.inserted) acc.Insert(x);
        for (const auto& x : c.removed) acc.Remove(x);
        EXPECT_EQ(Digest(acc), c.digest) << c.name;
    }
}

// Any order of inserts and removes, interleaved, gives one digest; removing what was inserted
// returns to the empty digest.
TEST(MuHashTest, OrderIndependenceAndRemoval)
{
    std::mt19937_64 rng{3};
    std::vector<Item> items(12);
    for (auto& it : items) {
        it.resize(rng() % 80);
        for (auto& b : it) b = rng();
    }
    MuHash3072 forward;
    for (const auto& it : items) forward.Insert(it);
    const std::string expected = Digest(forward);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(items.begin(), items.end(), rng);
        MuHash3072 acc;
        // Remove a few items before they are inserted, then insert them twice.
        for (std::size_t i = 0; i < 3; ++i) acc.Remove(items[i]);
        for (const auto& it : items) acc.Insert(it);
        for (std::size_t i = 0; i < 3; ++i) acc.Insert(items[i]);
        EXPECT_EQ(Digest(acc), expected);
        for (const auto& it : items) acc.Remove(it);
        EXPECT_EQ(Digest(acc), EMPTY);
    }
}

// Finalize normalises the representation only: repeating it, or continuing after it, describes
// the same set.
TEST(MuHashTest, FinalizeIsIdempotent)
{
    MuHash3072 acc;
    acc.Insert(A).Insert(B).Insert(C).Remove(B);
    uint256 first, second, third;
    acc.Finalize(first);
    acc.Finalize(second);
    EXPECT_EQ(first, second);
    acc.Insert(B);
    acc.Finalize(third);
    EXPECT_EQ(HexStr(Span<const unsigned char>{third.data(), 32}),
              "ca45674f2422dbe219b535d837403a03a0cdd28fa515b0690191981e6e5d49dd");
}

struct ByteSink {
    std::vector<std::byte> data;
    void write(Span<const std::byte> b) { data.insert(data.end(), b.begin(), b.end()); }
};
struct ByteSource {
    Span<const std::byte> data;
    void read(Span<std::byte> out)
    {
        ASSERT_LE(out.size(), data.size());
        std::copy_n(data.begin(), out.size(), out.begin());
        data = data.subspan(out.size());
    }
};

// 768 bytes: numerator limbs, then denominator limbs, little-endian; the stored form of a
// non-finalized accumulator (denominator not 1) comes back as the same set and keeps working.
TEST(MuHashTest, SerializationRoundTrip)
{
    ByteSink fresh;
    MuHash3072{}.Serialize(fresh);
    ASSERT_EQ(fresh.data.size(), MuHash3072::SERIALIZED_SIZE);
    for (std::size_t i = 0; i < fresh.data.size(); ++i) {
        const bool one = i == 0 || i == Num3072::BYTE_SIZE;
        EXPECT_EQ(fresh.data[i], std::byte(one ? 1 : 0)) << i;
    }

    MuHash3072 acc;
    acc.Insert(A).Insert(C).Remove(B);
    ByteSink sink;
    acc.Serialize(sink);
    MuHash3072 restored;
    ByteSource source{sink.data};
    restored.Unserialize(source);
    EXPECT_EQ(Digest(restored), Digest(acc));
    restored.Insert(B).Insert(B);
    EXPECT_EQ(Digest(restored), "ca45674f2422dbe219b535d837403a03a0cdd28fa515b0690191981e6e5d49dd");

    // Stored values need not be reduced: numerator 2^3072 - 1 = 1103716 (mod p), denominator
    // 1103716 give the digest of 1, the empty set.
    std::array<std::byte, MuHash3072::SERIALIZED_SIZE> odd{};
    std::fill_n(odd.begin(), Num3072::BYTE_SIZE, std::byte{0xff});
    odd[Num3072::BYTE_SIZE] = std::byte{1103716 & 0xff};
    odd[Num3072::BYTE_SIZE + 1] = std::byte{(1103716 >> 8) & 0xff};
    odd[Num3072::BYTE_SIZE + 2] = std::byte{1103716 >> 16};
    MuHash3072 unreduced;
    unreduced.FromBytes(odd);
    EXPECT_EQ(Digest(unreduced), EMPTY);
}

Num3072 AllOnes()
{
    Num3072 x;
    for (auto& l : x.m_limbs) l = ~uint64_t{0};
    return x;
}

Num3072 Prime(uint64_t plus)
{
    Num3072 x = AllOnes();
    x.m_limbs[0] = uint64_t{0} - 1103717 + plus;
    return x;
}

Num3072 Small(uint64_t v)
{
    Num3072 x;
    x.m_limbs[0] = v;
    return x;
}

bool IsSmall(const Num3072& x, uint64_t v)
{
    std::array<unsigned char, Num3072::BYTE_SIZE> b;
    x.ToBytes(b);
    Num3072 reduced{b};
    if (reduced.m_limbs[0] != v) return false;
    return std::all_of(reduced.m_limbs + 1, reduced.m_limbs + Num3072::LIMBS, [](uint64_t l) { return l == 0; });
}

// Multiplication and inversion at the edges of the representation: values at or above p, p - 1,
// zero, and random values checked by x * x^-1 = 1.
TEST(Num3072Test, EdgeValues)
{
    Num3072 x = AllOnes(); // = 1103716 mod p
    x.Multiply(AllOnes());
    EXPECT_TRUE(IsSmall(x, uint64_t{1103716} * 1103716));

    Num3072 minus_one = Prime(0);
    minus_one.m_limbs[0] -= 1;
    Num3072 sq = minus_one;
    sq.Multiply(minus_one);
    EXPECT_TRUE(IsSmall(sq, 1));

    EXPECT_TRUE(IsSmall(Prime(0).GetInverse(), 0)); // p = 0 has no inverse: 0 by convention
    EXPECT_TRUE(IsSmall(Small(0).GetInverse(), 0));
    EXPECT_TRUE(IsSmall(Small(1).GetInverse(), 1));
    EXPECT_TRUE(IsSmall(Prime(1).GetInverse(), 1));

    for (Num3072 v : {Small(2), Small(1103716), minus_one, AllOnes(), Prime(5)}) {
        Num3072 prod = v;
        prod.Multiply(v.GetInverse());
        EXPECT_TRUE(IsSmall(prod, 1));
    }
    std::mt19937_64 rng{11};
    for (int i = 0; i < 20; ++i) {
        Num3072 v;
        for (auto& l : v.m_limbs) l = rng();
        if (i % 4 == 0) v.m_limbs[Num3072::LIMBS - 1] >>= rng() % 64; // shorter values too
        Num3072 q = Small(7);
        q.Divide(v);
        q.Multiply(v);
        EXPECT_TRUE(IsSmall(q, 7)) << i;
    }
}

// A slow model of the modular product on 32-bit words: schoolbook product, fold the part above
// 2^3072 back times 1103717 until none is left, subtract p once if needed. Returns 384
// little-endian bytes.
std::array<unsigned char, Num3072::BYTE_SIZE> ModelProduct(const Num3072& x, const Num3072& y)
{
    constexpr int W = 96; // 32-bit words of 3072 bits
    std::vector<uint32_t> a(W), b(W), v(2 * W, 0);
    for (int i = 0; i < W; ++i) {
        a[i] = static_cast<uint32_t>(x.m_limbs[i / 2] >> (32 * (i % 2)));
        b[i] = static_cast<uint32_t>(y.m_limbs[i / 2] >> (32 * (i % 2)));
    }
    for (int i = 0; i < W; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < W; ++j) {
            carry += uint64_t{a[i]} * b[j] + v[i + j];
            v[i + j] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        for (int k = i + W; carry; ++k) {
            carry += v[k];
            v[k] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
    }
    while (std::any_of(v.begin() + W, v.end(), [](uint32_t w) { return w != 0; })) {
        std::vector<uint32_t> high(v.begin() + W, v.end());
        std::fill(v.begin() + W, v.end(), 0);
        uint64_t carry = 0;
        for (int i = 0; i < W; ++i) {
            carry += uint64_t{high[i]} * 1103717 + v[i];
            v[i] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        v[W] = static_cast<uint32_t>(carry);
    }
    // p = 2^3072 - 1103717; v >= p exactly when all words but the lowest are all ones and the
    // lowest is at least 2^32 - 1103717.
    const bool at_least_p = v[0] >= uint32_t(0) - 1103717 &&
                            std::all_of(v.begin() + 1, v.begin() + W, [](uint32_t w) { return w == ~uint32_t{0}; });
    if (at_least_p) {
        uint64_t carry = 1103717;
        for (int i = 0; i < W && carry; ++i) {
            carry += v[i];
            v[i] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
    }
    std::array<unsigned char, Num3072::BYTE_SIZE> out;
    for (int i = 0; i < W; ++i) {
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<unsigned char>(v[i] >> (8 * k));
    }
    return out;
}

// The product against the slow model on random values and on shapes that stress the carries of
// the split multiplication: all-ones limbs, equal or nearly equal halves (a zero or one-limb
// difference), one half zero, values at or above p, and squaring in place.
TEST(Num3072Test, MultiplyMatchesModel)
{
    std::mt19937_64 rng{2024};
    const auto shaped = [&](int shape) {
        Num3072 v;
        for (auto& l : v.m_limbs) l = rng();
        constexpr int H = Num3072::LIMBS / 2;
        switch (shape) {
        case 0: break;
        case 1: for (auto& l : v.m_limbs) l = ~uint64_t{0}; break;
        case 2: std::copy_n(v.m_limbs, H, v.m_limbs + H); break;        // halves equal
        case 3: std::copy_n(v.m_limbs, H, v.m_limbs + H); v.m_limbs[0] ^= 1; break;
        case 4: std::copy_n(v.m_limbs, H, v.m_limbs + H); v.m_limbs[H] ^= 1; break;
        case 5: std::fill_n(v.m_limbs, H, 0); break;                    // low half zero
        case 6: std::fill_n(v.m_limbs + H, H, 0); break;                // high half zero
        case 7: v = Prime(rng() % 1103717); break;                      // in [p, 2^3072)
        case 8: for (auto& l : v.m_limbs) l = rng() % 2 ? ~uint64_t{0} : rng(); break;
        case 9: v = Small(rng()); break;
        }
        return v;
    };
    for (int i = 0; i < 400; ++i) {
        const Num3072 x = shaped(i % 10), y = shaped((i / 10) % 10);
        Num3072 prod = x;
        prod.Multiply(y);
        std::array<unsigned char, Num3072::BYTE_SIZE> got;
        prod.ToBytes(got);
        ASSERT_EQ(got, ModelProduct(x, y)) << "case " << i;

        Num3072 square = x;
        square.Multiply(square);
        square.ToBytes(got);
        ASSERT_EQ(got, ModelProduct(x, x)) << "square " << i;
    }
}

} // namespace
