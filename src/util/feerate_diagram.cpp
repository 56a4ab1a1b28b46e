#include <util/feerate_diagram.h>

#include <cstdint>
#include <vector>

namespace {

struct Point {
    int64_t size;
    int64_t fee;
};

std::vector<Point> Cumulative(Span<const FeeFrac> chunks)
{
    std::vector<Point> points;
    points.reserve(chunks.size() + 1);
    points.push_back({0, 0});
    for (const FeeFrac& c : chunks) {
        points.push_back({points.back().size + c.size, points.back().fee + c.fee});
    }
    return points;
}

// Both curves are straight between their points, so their difference is too: it takes its
// extremes at the points of either curve, and looking at every point of `a` against `b` (and
// the reverse) sees every place where one lies above the other.
// Sets `above` when some point of `a` lies above `b`'s curve and `below` when one lies below it.
void ComparePoints(const std::vector<Point>& a, const std::vector<Point>& b, bool& above, bool& below)
{
    size_t j = 0; // b[j] is the last point of b at or before the current size
    for (const Point& p : a) {
        while (j + 1 < b.size() && b[j + 1].size <= p.size) ++j;
        int cmp;
        if (j + 1 == b.size() || b[j].size == p.size) {
            // On a point of b, or past its end where b stays flat at its last fee.
            cmp = (p.fee > b[j].fee) - (p.fee < b[j].fee);
        } else {
            // Strictly inside b's segment from q0 to q1: compare the slopes from q0, which
            // scales both sides by the positive width and needs no division.
            const Point& q0 = b[j];
            const Point& q1 = b[j + 1];
            const __int128 lhs = (static_cast<__int128>(p.fee) - q0.fee) * (q1.size - q0.size);
            const __int128 rhs = (static_cast<__int128>(q1.fee) - q0.fee) * (p.size - q0.size);
            cmp = (lhs > rhs) - (lhs < rhs);
        }
        if (cmp > 0) above = true;
        if (cmp < 0) below = true;
    }
}

} // namespace

std::partial_ordering CompareFeerateDiagrams(Span<const FeeFrac> a, Span<const FeeFrac> b)
{
    const auto pa = Cumulative(a);
    const auto pb = Cumulative(b);
    bool a_above = false, a_below = false;
    ComparePoints(pa, pb, a_above, a_below);
    bool b_above = false, b_below = false;
    ComparePoints(pb, pa, b_above, b_below);
    const bool a_better_somewhere = a_above || b_below;
    const bool b_better_somewhere = b_above || a_below;
    if (a_better_somewhere && b_better_somewhere) return std::partial_ordering::unordered;
    if (a_better_somewhere) return std::partial_ordering::greater;
    if (b_better_somewhere) return std::partial_ordering::less;
    return std::partial_ordering::equivalent;
}
