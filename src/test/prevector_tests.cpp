/*
 * Checks that prevector behaves like std::vector while its elements move between the inline buffer
 * and the heap. RunRandomEquivalence draws operations from a seeded generator, applies them to
 * both halves of a twin, and calls Check on both twins after every step. Two twins are kept so
 * that copy, swap and the comparison operators have a second operand. The remaining tests pin down
 * fixed results: growth, zero filling, ordering and inserting a vector's own element.
 */
#include <util/prevector.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

// A prevector and the std::vector it must always equal; every operation is applied to both.
template <unsigned int N, typename T>
class Twin
{
public:
    prevector<N, T> m_pre;
    std::vector<T> m_ref;

    // An ASSERT macro leaves only this function on failure, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void Check() const
    {
        ASSERT_EQ(m_pre.size(), m_ref.size());
        ASSERT_EQ(m_pre.empty(), m_ref.empty());
        ASSERT_GE(m_pre.capacity(), m_pre.size());
        // Holds in both directions: inline storage reports capacity N, and heap storage must never
        // report exactly N.
        ASSERT_EQ(m_pre.is_direct(), m_pre.capacity() == N);
        ASSERT_EQ(std::vector<T>(m_pre.begin(), m_pre.end()), m_ref);
        for (size_t i = 0; i < m_ref.size(); ++i) ASSERT_EQ(m_pre[i], m_ref[i]);
        ASSERT_EQ(std::vector<T>(m_pre.rbegin(), m_pre.rend()), std::vector<T>(m_ref.rbegin(), m_ref.rend()));
    }
};

template <unsigned int N, typename T>
void RunRandomEquivalence(uint32_t seed)
{
    // mt19937 yields a fixed sequence for a given seed, so a failing step can be replayed by
    // running the same seed again.
    std::mt19937 rng{seed};
    // Returns 0 to n - 1, and 0 for n == 0, which keeps the modulo from dividing by zero.
    auto below = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
    auto value = [&] { return static_cast<T>(rng()); };
    Twin<N, T> a, b;
    for (int step = 0; step < 4000; ++step) {
        auto& t = (rng() & 1) ? a : b;
        const size_t size = t.m_ref.size();
        switch (rng() % 17) {
        case 0: { // insert one
            const size_t at = below(size + 1);
            const T v = value();
            t.m_pre.insert(t.m_pre.begin() + at, v);
            t.m_ref.insert(t.m_ref.begin() + at, v);
            break;
        }
        case 1: { // insert copies, enough to cross the inline limit
            const size_t at = below(size + 1);
            // From 0 to N + 2 copies, so a zero-count insert occurs and even an empty vector can
            // be pushed past N in one call.
            const size_t n = below(N + 3);
            const T v = value();
            t.m_pre.insert(t.m_pre.begin() + at, n, v);
            t.m_ref.insert(t.m_ref.begin() + at, n, v);
            break;
        }
        case 2: { // insert a range
            const size_t at = below(size + 1);
            std::vector<T> src(below(2 * N));
            for (auto& x : src) x = value();
            t.m_pre.insert(t.m_pre.begin() + at, src.begin(), src.end());
            t.m_ref.insert(t.m_ref.begin() + at, src.begin(), src.end());
            break;
        }
        case 3:
            if (size) { // erase one
                const size_t at = below(size);
                t.m_pre.erase(t.m_pre.begin() + at);
                t.m_ref.erase(t.m_ref.begin() + at);
            }
            break;
        case 4: { // erase a range
            const size_t first = below(size + 1);
            // last lies between first and size and may equal first: with size 5 and first 3,
            // below(3) adds 0 to 2, giving 3 to 5.
            const size_t last = first + below(size - first + 1);
            t.m_pre.erase(t.m_pre.begin() + first, t.m_pre.begin() + last);
            t.m_ref.erase(t.m_ref.begin() + first, t.m_ref.begin() + last);
            break;
        }
        case 5:
        case 6: { // resize around the inline limit; new elements must be zero
            const size_t n = below(2 * N + 2);
            t.m_pre.resize(n);
            t.m_ref.resize(n);
            break;
        }
        case 7:
            t.m_pre.push_back(static_cast<T>(step));
            t.m_ref.push_back(static_cast<T>(step));
            break;
        case 8:
            if (size) {
                t.m_pre.pop_back();
                t.m_ref.pop_back();
            }
            break;
        case 9: {
            const size_t n = below(2 * N);
            const T v = value();
            t.m_pre.assign(n, v);
            t.m_ref.assign(n, v);
            break;
        }
        case 10:
            // m_ref has no counterpart call here or for reserve, since only the storage may
            // change; Check then confirms that the contents did not.
            t.m_pre.shrink_to_fit();
            break;
        case 11:
            t.m_pre.reserve(below(3 * N));
            break;
        case 12: { // copy construction and assignment, both directions
            prevector<N, T> copy(a.m_pre);
            b.m_pre = copy;
            b.m_ref = a.m_ref;
            break;
        }
        case 13: { // move out and back
            // m_ref is left alone because the round trip must restore the value. The moved-from
            // vector is first assigned a fresh empty one, so the final move does not depend on the
            // state a move leaves behind.
            prevector<N, T> moved(std::move(t.m_pre));
            t.m_pre = prevector<N, T>{};
            t.m_pre = std::move(moved);
            break;
        }
        case 14:
            a.m_pre.swap(b.m_pre);
            a.m_ref.swap(b.m_ref);
            break;
        case 15:
            t.m_pre.clear();
            t.m_ref.clear();
            break;
        case 16:
            if (size) {
                const T v = value();
                t.m_pre.front() = v;
                t.m_pre.back() = v;
                t.m_ref.front() = v;
                t.m_ref.back() = v;
            }
            break;
        }
        ASSERT_NO_FATAL_FAILURE(a.Check()) << "step " << step;
        ASSERT_NO_FATAL_FAILURE(b.Check()) << "step " << step;
        // Order: size first, then the elements.
        const bool ref_less = a.m_ref.size() != b.m_ref.size() ? a.m_ref.size() < b.m_ref.size() : a.m_ref < b.m_ref;
        // std::vector's own < would not do as the model on its own: it orders {1, 1} before {9},
        // while prevector puts the shorter {9} first.
        ASSERT_EQ(a.m_pre < b.m_pre, ref_less);
        ASSERT_EQ(a.m_pre == b.m_pre, a.m_ref == b.m_ref);
    }
}

TEST(PrevectorTest, RandomOperationsMatchStdVector)
{
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        RunRandomEquivalence<8, int>(seed);
        RunRandomEquivalence<28, unsigned char>(seed);
    }
}

TEST(PrevectorTest, RegrowingAfterShrinkZeroFills)
{
    prevector<4, unsigned char> v(10, 0xaa);
    v.resize(2);
    // The eight positions being regained held 0xaa before the shrink, so any stale byte left in
    // storage would show up.
    v.resize(10);
    EXPECT_EQ(std::vector<unsigned char>(v.begin(), v.end()),
              (std::vector<unsigned char>{0xaa, 0xaa, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PrevectorTest, InsertIntoFullStorageGrowsByHalf)
{
    prevector<4, unsigned char> v(4, 1);
    ASSERT_TRUE(v.is_direct());
    v.insert(v.begin(), 2);
    EXPECT_EQ(v.capacity(), 7u); // 5 + 5 / 2
    EXPECT_EQ(v.allocated_memory(), 7u);
    v.shrink_to_fit();
    EXPECT_EQ(v.capacity(), 5u);
    v.resize(3);
    v.shrink_to_fit(); // back inline
    EXPECT_TRUE(v.is_direct());
    EXPECT_EQ(v.allocated_memory(), 0u);
    EXPECT_EQ(std::vector<unsigned char>(v.begin(), v.end()), (std::vector<unsigned char>{2, 1, 1}));
}

TEST(PrevectorTest, OrderComparesSizeBeforeBytes)
{
    const prevector<4, unsigned char> short_high{0xff};
    const prevector<4, unsigned char> long_low{0x00, 0x00};
    const prevector<4, unsigned char> long_lower{0x00, 0x00};
    const prevector<4, unsigned char> long_mid{0x00, 0x01};
    EXPECT_LT(short_high, long_low);
    EXPECT_LT(long_low, long_mid);
    EXPECT_FALSE(long_low < long_lower);
    EXPECT_EQ(long_low, long_lower);
    EXPECT_NE(long_low, long_mid);
}

TEST(PrevectorTest, InsertingAnOwnElementIsSafe)
{
    prevector<2, int> v{7, 8};
    v.insert(v.begin(), v.back()); // the reference points into storage that moves to the heap
    // At this point v is {8, 7, 8}, so the value appended is the 8 just inserted at the front.
    v.push_back(v.front());
    EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{8, 7, 8, 8}));
}

} // namespace
