#ifndef HALMIRET_QT_MEMPOOLCHART_H
#define HALMIRET_QT_MEMPOOLCHART_H

// The geometry of the memory-pool statistics chart, apart from the window that shows it: the
// scales of the three series, the paths of the memory area, the three lines and the grid, and
// the texts of the axes with the points they stand at. Pure computation on the samples; the
// window turns the result into scene items.
//
// The plot area starts at x = 60, its baseline lies 50 pixels above the view's bottom, and it is
// the view's width minus 120 wide and its height minus 175 high. Memory and transaction counts
// are scaled from a round value below their lowest to one above 1.2 times their highest, in
// steps of a power of ten; the fee from 0 to its highest. A series that does not spread (a
// constant count below 5, or 0, or a fee of 0 throughout) still gets a step and a span of at
// least 1, so every point is a finite number.

#include <node/mempool_stats.h>

#include <QDateTime>
#include <QPainterPath>
#include <QPointF>
#include <QString>

#include <cstdint>
#include <vector>

/** A series' scale: from `bottom` to `top`, in steps of `step`. */
struct MempoolChartScale {
    int64_t bottom{0};
    int64_t top{0};
    int64_t step{0};
};

/** An axis text and the point it is placed against (which side of it is the window's). */
struct MempoolChartLabel {
    QString text;
    QPointF anchor;
};

struct MempoolChart {
    static constexpr double LEFT{60};
    static constexpr double BOTTOM_MARGIN{50};
    static constexpr double WIDTH_MARGIN{120};
    static constexpr double HEIGHT_MARGIN{175};

    double baseline{0};  //!< y of the plot area's bottom
    double width{0};     //!< P
    double height{0};    //!< Q
    MempoolChartScale memory_scale;
    MempoolChartScale tx_scale;
    int64_t fee_top{0};

    QPainterPath memory;
    QPainterPath memory_fill;
    QPainterPath transactions;
    QPainterPath fee;
    QPainterPath grid;
    /** Left: memory sizes, right-aligned at x = 60, centred on their line. */
    std::vector<MempoolChartLabel> memory_labels;
    /** Right: transaction counts, left-aligned at x = 60 + P, centred on their line. */
    std::vector<MempoolChartLabel> tx_labels;
    /** Below the baseline: "HH:mm", centred on their line, top on the baseline. */
    std::vector<MempoolChartLabel> time_labels;
};

/** The scale of a series whose values lie between `lowest` and `highest`. */
MempoolChartScale ScaleMempoolSeries(int64_t highest, int64_t lowest);

/** The chart of `samples` (at least two) in a view of `view_width` × `view_height`; the time
 *  labels run from `from` to `to`. */
MempoolChart BuildMempoolChart(const std::vector<MempoolStatsSample>& samples, const QDateTime& from, const QDateTime& to,
                               double view_width, double view_height);

#endif
