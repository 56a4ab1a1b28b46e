#ifndef HALMIRET_QT_BLOCKVIEWLAYOUT_H
#define HALMIRET_QT_BLOCKVIEWLAYOUT_H

// The packing of the block view: circles are placed one by one, each leaning against one already
// placed, inside a band |x| + r <= half width and above the baseline y = 0 (scene coordinates, y
// grows downward, so the pile lies at negative y). A circle is tried around the placed circles
// from the most recent back to the first, at the angles a0, a0 - pi/8, a0 + pi/8, ..., a0 + pi,
// a0 - 9pi/8, where a0 points from the reference toward the origin, at a distance of the two
// radii plus 4. The first candidate above the baseline by more than its radius, inside the band
// and apart from every placed circle (centres at least the radii plus 2 apart) is taken; when
// none is, the last candidate tried. The first circle rests centred on the baseline.
//
// Placed circles are kept in a uniform grid, so a candidate is tested only against circles near
// it; the placement is the same as testing it against all of them. Pure and thread-safe.

#include <cstddef>
#include <vector>

/** A circle's centre in the pile. */
struct CirclePosition {
    double x{0};
    double y{0};
};

/** The centres for circles of `radii`, in that order, inside the band of `half_width`. */
std::vector<CirclePosition> PackCircles(const std::vector<double>& radii, double half_width);

#endif
