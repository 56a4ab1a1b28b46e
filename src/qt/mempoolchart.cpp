/*
 * Turns a list of samples into painter paths and axis texts in the view's pixel coordinates. One
 * pass finds the extremes of the series, ScaleMempoolSeries rounds those of memory and
 * transactions into scales, and a second pass maps each sample to a point. The grid and its labels
 * come last and use the same scales, so a line and the text beside it agree.
 */
#include <qt/mempoolchart.h>

#include <qt/guiutil.h>

#include <algorithm>
#include <cmath>
#include <limits>

// The step is the largest power of ten not above the spread. For values from 900 to 950 the spread
// is 1140 - 900 = 240, so the step is 100 and the scale runs from 900 to 1200.
MempoolChartScale ScaleMempoolSeries(int64_t highest, int64_t lowest)
{
    // The spread is taken in single precision and the headroom factor is single precision's
    // 1.2: the scale then lands on the same round values for the same samples everywhere.
    const float spread = static_cast<float>(highest) * 1.2f - static_cast<float>(lowest);
    int64_t step{0};
    if (spread > 0) step = static_cast<int64_t>(std::pow(10.0, std::floor(std::log10(static_cast<double>(spread)))));
    // A spread below 1 gives a power such as 0.1, which the cast turns into 0; the divisions below
    // need at least 1.
    step = std::max<int64_t>(step, 1);
    MempoolChartScale scale;
    scale.step = step;
    scale.top = static_cast<int64_t>(std::ceil(static_cast<double>(highest) * static_cast<double>(1.2f) / static_cast<double>(step))) * step;
    scale.bottom = static_cast<int64_t>(std::floor(static_cast<double>(lowest) / static_cast<double>(step))) * step;
    // With 0 throughout, both ends come out as 0; moving the top up one step keeps the caller from
    // dividing by zero.
    if (scale.top <= scale.bottom) scale.top = scale.bottom + step;
    return scale;
}

MempoolChart BuildMempoolChart(const std::vector<MempoolStatsSample>& samples, const QDateTime& from, const QDateTime& to,
                               double view_width, double view_height)
{
    MempoolChart chart;
    const double left = MempoolChart::LEFT;
    chart.baseline = view_height - MempoolChart::BOTTOM_MARGIN;
    chart.width = view_width - MempoolChart::WIDTH_MARGIN;
    chart.height = view_height - MempoolChart::HEIGHT_MARGIN;
    const double bottom = chart.baseline;
    const double P = chart.width;
    const double Q = chart.height;
    if (samples.empty()) return chart;

    int64_t mem_high{0}, mem_low{std::numeric_limits<int64_t>::max()};
    int64_t tx_high{0}, tx_low{std::numeric_limits<int64_t>::max()};
    int64_t fee_high{0};
    for (const MempoolStatsSample& s : samples) {
        mem_high = std::max(mem_high, s.m_dyn_mem_usage);
        mem_low = std::min(mem_low, s.m_dyn_mem_usage);
        tx_high = std::max(tx_high, s.m_tx_count);
        tx_low = std::min(tx_low, s.m_tx_count);
        fee_high = std::max(fee_high, s.m_min_fee_per_k);
    }
    chart.memory_scale = ScaleMempoolSeries(mem_high, mem_low);
    chart.tx_scale = ScaleMempoolSeries(tx_high, tx_low);
    chart.fee_top = std::max<int64_t>(fee_high, 1);

    const MempoolChartScale& ms = chart.memory_scale;
    const MempoolChartScale& ts = chart.tx_scale;
    const double first_time = samples.front().m_time_delta;
    const double time_span = static_cast<double>(samples.back().m_time_delta) - first_time;
    const QPointF origin{left, bottom};
    chart.memory = QPainterPath(origin);
    chart.transactions = QPainterPath(origin);
    chart.fee = QPainterPath(origin);
    const int points = static_cast<int>(std::min<size_t>(samples.size() + 3, std::numeric_limits<int>::max()));
    for (QPainterPath* path : {&chart.memory, &chart.transactions, &chart.fee}) path->reserve(points);
    for (const MempoolStatsSample& s : samples) {
        // The first sample lies on the left edge and the last on the right: with P = 400, times of
        // 100, 150 and 300 fall at x = 60, 160 and 460.
        const double x = time_span > 0 ? left + P / time_span * (s.m_time_delta - first_time)
                                       : left + P / static_cast<double>(samples.size());
        // y grows downwards, so heights are subtracted from the baseline. On a scale of 900 to
        // 1200 with Q = 300, a value of 950 lies 50 pixels above it.
        const double mem_y = bottom - Q / static_cast<double>(ms.top - ms.bottom) * static_cast<double>(s.m_dyn_mem_usage - ms.bottom);
        const double tx_y = bottom - Q / static_cast<double>(ts.top - ts.bottom) * static_cast<double>(s.m_tx_count - ts.bottom);
        const double fee_y = bottom - Q / static_cast<double>(chart.fee_top) * static_cast<double>(s.m_min_fee_per_k);
        // Moving rather than drawing replaces the start at the origin, so no line climbs from the
        // corner to the first value.
        if (s.m_time_delta == samples.front().m_time_delta) {
            chart.memory.moveTo(x, mem_y);
            chart.transactions.moveTo(x, tx_y);
            chart.fee.moveTo(x, fee_y);
        } else {
            chart.memory.lineTo(x, mem_y);
            chart.transactions.lineTo(x, tx_y);
            chart.fee.lineTo(x, fee_y);
        }
    }
    // The line is copied before the area is closed along the baseline, so the stroked path has no
    // edges down the sides.
    chart.memory_fill = chart.memory;
    chart.memory_fill.lineTo(left + P, bottom);
    chart.memory_fill.lineTo(left, bottom);

    chart.grid = QPainterPath(origin);
    QString last_tx_text;
    for (int i = 0; i < 5; ++i) {
        const double y = bottom - i * Q / 4;
        chart.grid.moveTo(left, y);
        chart.grid.lineTo(left + P, y);
        const float mem_value = static_cast<float>(ms.top - ms.bottom) * static_cast<float>(i) * 0.25f + static_cast<float>(ms.bottom);
        const float tx_value = static_cast<float>(ts.top - ts.bottom) * static_cast<float>(i) * 0.25f + static_cast<float>(ts.bottom);
        chart.memory_labels.push_back({GUIUtil::ByteSizeText(static_cast<uint64_t>(mem_value)), QPointF{left, y}});
        // Counts are whole: where the scale is finer than one transaction per grid line, a
        // count already shown below is left out rather than shown twice.
        QString tx_text = QString::number(static_cast<uint64_t>(tx_value));
        if (tx_text == last_tx_text) {
            tx_text.clear();
        } else {
            last_tx_text = tx_text;
        }
        // A scale of 3 to 4 gives 3, 3.25, 3.5, 3.75 and 4, shown as 3, three blanks and 4. A
        // blank entry is still stored, because the window reads both label lists with one index.
        chart.tx_labels.push_back({tx_text, QPointF{left + P, y}});
    }
    // Whole seconds: a span of 600 puts the labels 150 seconds apart, which from 12:00 read 12:00,
    // 12:02, 12:05, 12:07 and 12:10.
    const qint64 time_step = (to.toSecsSinceEpoch() - from.toSecsSinceEpoch()) / 4;
    for (int i = 0; i < 5; ++i) {
        const double x = left + i * P / 4;
        chart.grid.moveTo(x, bottom);
        chart.grid.lineTo(x, bottom - Q);
        // Less than a minute apart the minutes repeat: a time already shown to the left is left
        // out rather than shown twice.
        QString time_text = from.addSecs(i * time_step).toString(QStringLiteral("HH:mm"));
        if (std::any_of(chart.time_labels.begin(), chart.time_labels.end(),
                        [&](const MempoolChartLabel& shown) { return shown.text == time_text; })) {
            time_text.clear();
        }
        chart.time_labels.push_back({time_text, QPointF{x, bottom}});
    }
    return chart;
}
