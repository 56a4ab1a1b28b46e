#include <qt/blockviewlayout.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <unordered_map>

namespace {

//! Distance kept between a circle and the one it leans against, and the least distance between
//! any two circles.
constexpr double LEAN_GAP{4};
constexpr double MIN_GAP{2};

/** Placed circles by grid cell. A circle is entered in every cell its box, widened by half the
 *  least gap, touches; two circles that are too close then share at least one cell. */
class CircleGrid
{
public:
    explicit CircleGrid(double cell_size) : m_cell{cell_size} {}

    void Add(size_t index, double x, double y, double r)
    {
        ForCells(x, y, r, [&](int64_t key) { m_cells[key].push_back(index); });
    }

    /** Whether a circle at (x, y) of radius r comes closer than the least gap to one placed. */
    bool Collides(double x, double y, double r, const std::vector<CirclePosition>& pos, const std::vector<double>& radii)
    {
        ++m_stamp;
        bool hit = false;
        ForCells(x, y, r, [&](int64_t key) {
            if (hit) return;
            const auto it = m_cells.find(key);
            if (it == m_cells.end()) return;
            for (size_t j : it->second) {
                if (m_seen.size() <= j) m_seen.resize(pos.size() + 1, 0);
                if (m_seen[j] == m_stamp) continue;
                m_seen[j] = m_stamp;
                const double dx = x - pos[j].x;
                const double dy = y - pos[j].y;
                if (std::sqrt(dx * dx + dy * dy) < r + radii[j] + MIN_GAP) {
                    hit = true;
                    return;
                }
            }
        });
        return hit;
    }

private:
    int64_t Cell(double v) const { return static_cast<int64_t>(std::floor(v / m_cell)); }

    template <typename F>
    void ForCells(double x, double y, double r, F&& f)
    {
        const double reach = r + MIN_GAP / 2;
        const int64_t x0 = Cell(x - reach), x1 = Cell(x + reach);
        const int64_t y0 = Cell(y - reach), y1 = Cell(y + reach);
        for (int64_t cx = x0; cx <= x1; ++cx) {
            for (int64_t cy = y0; cy <= y1; ++cy) f((cx << 32) ^ (cy & 0xffffffff));
        }
    }

    double m_cell;
    std::unordered_map<int64_t, std::vector<size_t>> m_cells;
    std::vector<uint64_t> m_seen;
    uint64_t m_stamp{0};
};

} // namespace

std::vector<CirclePosition> PackCircles(const std::vector<double>& radii, double half_width)
{
    std::vector<CirclePosition> pos;
    pos.reserve(radii.size());
    if (radii.empty()) return pos;

    double total = 0;
    for (double r : radii) total += r;
    // Cells about the size of a typical circle: a small one touches a few cells, a large one
    // the cells it covers.
    CircleGrid grid{std::max(1.0, 2 * total / radii.size() + MIN_GAP)};

    constexpr double STEP{std::numbers::pi / 8};
    for (size_t i = 0; i < radii.size(); ++i) {
        const double r = radii[i];
        CirclePosition chosen{0, -r};
        if (i > 0) {
            bool found = false;
            for (size_t ref = i; ref-- > 0 && !found;) {
                const double rx = pos[ref].x, ry = pos[ref].y;
                const double a0 = (rx == 0 && ry == 0) ? std::numbers::pi / 2 : std::atan2(-ry, -rx);
                const double d = r + radii[ref] + LEAN_GAP;
                // a0, a0 - step, a0 + step, ..., a0 - 8 steps, a0 + 8 steps, a0 - 9 steps.
                for (int k = 0; k < 18 && !found; ++k) {
                    const int steps = k == 0 ? 0 : (k % 2 == 1 ? -(k + 1) / 2 : k / 2);
                    const double a = a0 + steps * STEP;
                    chosen = {rx + d * std::cos(a), ry + d * std::sin(a)};
                    found = chosen.y < -r && std::abs(chosen.x) + r <= half_width &&
                            !grid.Collides(chosen.x, chosen.y, r, pos, radii);
                }
            }
        }
        pos.push_back(chosen);
        grid.Add(i, chosen.x, chosen.y, r);
    }
    return pos;
}
