/*
 * Draws a node's received and sent traffic as two curves over time, newest at the right, and marks
 * the sample under the mouse with a tool tip. A timer turns the growth of the byte totals into
 * rates, which enter three lists that run in parallel with the newest entry first. Painting
 * derives the scale from the largest rate kept; the same index and rate conversions place the
 * curves, the mark and the hover search. Sampling starts once a range is set or the graph is
 * cleared, and the time of the previous sample is process-wide state.
 */
#include <qt/trafficgraphwidget.h>

#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <qt/guiutil_format.h>
#include <util/isodate.h>
#include <util/time.h>

#include <QColor>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace {

constexpr int XMARGIN{10};
constexpr int YMARGIN{10};
// Ten to this power is almost 2, so on the power scale a tenth of the largest rate still reaches
// half the height.
constexpr double POWER_EXPONENT{0.30102};
//! Samples older than this show their date as well as their time.
constexpr int64_t DATE_AFTER_SECONDS{82'799};

// Shared by every graph of the process: see the header.
bool g_have_previous_sample{false};
int64_t g_previous_sample_ms{0};
// Lies outside the widget, so the first real move is not taken for a repeat.
QPoint g_last_mouse_pos{-1, -1};

/** The wall clock in whole milliseconds since the epoch. */
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(NodeClock::now().time_since_epoch()).count();
}

// Zero passes, as an idle interval is a valid sample; NaN, infinity and negative rates do not.
bool UsableRate(float rate) { return std::isfinite(rate) && rate >= 0; }

} // namespace

TrafficGraphScale ComputeTrafficGraphScale(float max_rate, bool power_scale)
{
    TrafficGraphScale scale;
    const int exponent = static_cast<int>(std::floor(std::log10(max_rate)));
    scale.base = std::pow(10.0f, static_cast<float>(exponent));
    // The base is the power of ten at or below the maximum, so the quotient stays within 10 and
    // the power scale gets its fine lines, while the linear one gets them up to 3.
    if (max_rate / scale.base <= (power_scale ? 10 : 3)) {
        const float fine = std::pow(10.0f, static_cast<float>(exponent - 1));
        scale.fine_labels.push_back(fine);
        if (power_scale) {
            scale.fine_labels.push_back(fine * 0.1f);
            scale.fine_lines.push_back(fine * 0.1f);
        }
        // With a maximum of 5 on the power scale, 5 / 0.1 is 50, so the fine lines stop below the
        // base, at 0.9; they go on to the maximum only while it is under twice the base.
        const float limit = !power_scale || max_rate / fine < 20 ? max_rate : scale.base;
        float value = fine;
        for (int k = 1; value < limit; ++k, value += fine) {
            // Each tenth step falls on a multiple of the base, which has a main line.
            if (k % 10 != 0) scale.fine_lines.push_back(value);
        }
    }
    for (float value = scale.base; value < max_rate; value += scale.base) scale.main_lines.push_back(value);
    return scale;
}

TrafficGraphWidget::TrafficGraphWidget(QWidget* parent)
    : QWidget{parent},
      m_sample_timer{new QTimer{this}},
      m_tooltip_timer{new QTimer{this}}
{
    // Connected but not started: setGraphRange() sets the interval, and clear() starts the timer.
    connect(m_sample_timer, &QTimer::timeout, this, &TrafficGraphWidget::updateRates);
    connect(m_tooltip_timer, &QTimer::timeout, this, &TrafficGraphWidget::updateToolTip);
    m_tooltip_timer->setInterval(500);
    m_tooltip_timer->start();
    // Without tracking, Qt reports moves only while a button is held.
    setMouseTracking(true);
}

void TrafficGraphWidget::attachClientModel(ClientModel* model)
{
    m_client_model = model;
    if (model) {
        // Counting starts at the present totals, so traffic from before the model was attached
        // does not show as a spike.
        m_last_bytes_in = model->node().totalBytesReceived();
        m_last_bytes_out = model->node().totalBytesSent();
    }
}

int TrafficGraphWidget::sampleInterval() const { return m_sample_timer->interval(); }

// Index 0, the newest sample, lies at the right margin and higher indexes run left. The product is
// taken in 64 bits before the division.
int TrafficGraphWidget::sampleX(int index) const
{
    const int w = width();
    return (w - XMARGIN) - static_cast<int>((static_cast<int64_t>(index) * (w - 2 * XMARGIN)) / MAX_SAMPLES);
}

int TrafficGraphWidget::rateY(float rate) const
{
    // Avoids dividing by zero while there is no traffic to scale by.
    if (m_max_rate == 0) return 0;
    const int h = height();
    // In a widget 220 pixels high with a maximum of 100, a rate of 10 lies at y 190 on the linear
    // scale and at about 110 on this one.
    const double ratio = m_power_scale ? std::pow(double{rate}, POWER_EXPONENT) / std::pow(double{m_max_rate}, POWER_EXPONENT)
                                       : double{rate} / double{m_max_rate};
    return static_cast<int>((h - YMARGIN) - (h - 2 * YMARGIN) * ratio);
}

void TrafficGraphWidget::updateRates()
{
    if (!m_client_model) return;
    const int64_t now = NowMs();
    if (!g_have_previous_sample) {
        g_have_previous_sample = true;
        // The first sample has no predecessor, so one full interval is assumed to have passed.
        g_previous_sample_ms = now - m_sample_timer->interval();
    }
    const quint64 bytes_in = m_client_model->node().totalBytesReceived();
    const quint64 bytes_out = m_client_model->node().totalBytesSent();
    // In 64 bits: a 32-bit difference of epoch milliseconds wraps.
    const int64_t dt = now - g_previous_sample_ms;
    // Bytes per millisecond, which equals kB/s. Subtracting as doubles makes a total that went
    // down a negative rate, which is rejected below, where unsigned subtraction would wrap to a
    // huge one.
    const float rate_in = static_cast<float>(static_cast<double>(bytes_in) - static_cast<double>(m_last_bytes_in)) / static_cast<float>(dt);
    const float rate_out = static_cast<float>(static_cast<double>(bytes_out) - static_cast<double>(m_last_bytes_out)) / static_cast<float>(dt);
    const int64_t sample_start = g_previous_sample_ms;
    m_last_bytes_in = bytes_in;
    m_last_bytes_out = bytes_out;
    g_previous_sample_ms = now;
    // A clock that stepped back (or stood still) gives no rate; the sample is dropped and the
    // next one measures from now, so an infinite or negative value never reaches the scale.
    if (dt <= 0 || !UsableRate(rate_in) || !UsableRate(rate_out)) return;

    addSample(sample_start, rate_in, rate_out);
}

void TrafficGraphWidget::addSample(int64_t start_ms, float rate_in, float rate_out)
{
    m_samples_in.push_front(rate_in);
    m_samples_out.push_front(rate_out);
    m_sample_times.push_front(start_ms);
    while (m_samples_in.size() > MAX_SAMPLES) m_samples_in.pop_back();
    while (m_samples_out.size() > MAX_SAMPLES) m_samples_out.pop_back();
    while (m_sample_times.size() > MAX_SAMPLES) m_sample_times.pop_back();

    // Recomputed over the kept samples, so the scale shrinks again once a peak has dropped off the
    // end.
    m_max_rate = 0;
    for (float rate : m_samples_in) m_max_rate = std::max(m_max_rate, rate);
    for (float rate : m_samples_out) m_max_rate = std::max(m_max_rate, rate);

    // The new sample shifts the others by one, so a mark on index 4 moves to 5 and stays on its
    // sample. If that sample was just dropped, the index equals the list size and paintEvent()
    // draws no mark.
    if (m_hover_index >= 0 && m_hover_index < m_sample_times.size()) ++m_hover_index;
    update();
}

void TrafficGraphWidget::setGraphRange(std::chrono::minutes new_range)
{
    m_range = new_range;
    m_sample_timer->stop();
    // A full list of samples spans the whole range.
    m_sample_timer->setInterval(static_cast<int>(std::chrono::milliseconds{new_range}.count() / MAX_SAMPLES));
    // Samples are placed by index, not by time, so those taken at another interval cannot stay.
    // This call also restarts the timer stopped above.
    clear();
}

void TrafficGraphWidget::clear()
{
    m_sample_timer->stop();
    m_samples_in.clear();
    m_samples_out.clear();
    m_sample_times.clear();
    m_max_rate = 0;
    if (m_client_model) {
        m_last_bytes_in = m_client_model->node().totalBytesReceived();
        m_last_bytes_out = m_client_model->node().totalBytesSent();
    }
    m_sample_timer->start();
}

void TrafficGraphWidget::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    painter.fillRect(rect(), Qt::black);
    // Also keeps a zero maximum away from the logarithm in ComputeTrafficGraphScale().
    if (!(m_max_rate > 0)) return;

    const int w = width();
    const int h = height();
    const QColor axis_colour{Qt::gray};
    painter.setPen(axis_colour);
    painter.drawLine(XMARGIN, h - YMARGIN, w - XMARGIN, h - YMARGIN);

    const TrafficGraphScale scale = ComputeTrafficGraphScale(m_max_rate, m_power_scale);
    const QString units = tr("kB/s");
    const auto label = [&](float value) {
        painter.drawText(XMARGIN, rateY(value) - 2, QString("%1 %2").arg(double{value}, 0, 'g', -1).arg(units));
    };
    const auto line = [&](float value) {
        const int y = rateY(value);
        painter.drawLine(XMARGIN, y, w - XMARGIN, y);
    };
    if (!scale.fine_labels.empty()) {
        painter.setPen(axis_colour.darker(200));
        for (float value : scale.fine_labels) label(value);
        for (float value : scale.fine_lines) line(value);
    }
    painter.setPen(axis_colour);
    for (float value : scale.main_lines) line(value);
    label(scale.base);

    painter.setRenderHint(QPainter::Antialiasing);
    const auto curve = [&](const QList<float>& samples, const QColor& fill, const QColor& outline) {
        QPainterPath path;
        // The outline starts on the axis at the right, follows the samples leftwards and drops
        // back to the axis below the oldest, so the fill covers the area under the curve.
        path.moveTo(w - XMARGIN, h - YMARGIN);
        int x = w - XMARGIN;
        for (int i = 0; i < samples.size(); ++i) {
            x = sampleX(i);
            path.lineTo(x, rateY(samples.at(i)));
        }
        path.lineTo(x, h - YMARGIN);
        painter.fillPath(path, QBrush{fill});
        painter.setPen(outline);
        painter.drawPath(path);
    };
    if (!m_samples_in.isEmpty()) {
        // Both fills are half transparent, so neither curve hides the other.
        curve(m_samples_in, QColor(0, 255, 0, 128), Qt::green);
        curve(m_samples_out, QColor(255, 0, 0, 128), Qt::red);
    }

    if (m_hover_index >= 0 && m_hover_index < m_sample_times.size()) {
        markSample(painter, m_hover_index);
    } else {
        // An empty text hides a tool tip still showing.
        QToolTip::showText(QPoint{}, QString{});
    }
}

QString TrafficGraphWidget::sampleTimeText(int index) const
{
    const int64_t t = m_sample_times.at(index);
    const bool old = static_cast<int32_t>(GetTimeSeconds() - t / 1000) > DATE_AFTER_SECONDS;
    QString text = QString::fromStdString(old ? FormatIsoDateTime(t / 1000) : FormatIsoTime(t / 1000));
    // Neighbours less than a second apart could show the same time, so milliseconds are added: a
    // remainder of 7 gives ".007". The newest sample has no newer neighbour and the oldest no
    // older one.
    const bool close_newer = index > 0 && static_cast<int32_t>(m_sample_times.at(index - 1) - t) <= 999;
    const bool close_older = index + 1 < m_sample_times.size() && static_cast<int32_t>(t - m_sample_times.at(index + 1)) < 1000;
    if (close_newer || close_older) text += QString::asprintf(".%03d", static_cast<int>(t % 1000));
    return text;
}

void TrafficGraphWidget::markSample(QPainter& painter, int index)
{
    const float rate_in = m_samples_in.at(index);
    const float rate_out = m_samples_out.at(index);
    // The mark sits on the higher of the two curves, the one findHoverIndex() measures against.
    const QPoint centre{sampleX(index), rateY(std::max(rate_in, rate_out))};
    painter.setPen(Qt::yellow);
    painter.drawEllipse(QRect{centre - QPoint{3, 3}, QSize{6, 6}});

    const QString time_text = sampleTimeText(index);
    // The factor turns bytes per millisecond into bytes per second.
    const QString rates = tr("In") + " " + GUIUtil::ByteRateText(1000 * rate_in) + "\n" + tr("Out") + " " +
                          GUIUtil::ByteRateText(1000 * rate_out);
    // Two different texts at one point: Qt only moves a tool tip whose text changed, so the
    // first forces the move and the second is the one that stays.
    const QPoint at = centre + m_tooltip_offset;
    QToolTip::showText(at, time_text + "\n. " + rates, this);
    QToolTip::showText(at, time_text + "\n  " + rates, this);
    m_last_tooltip_time = GetTimeSeconds();
}

void TrafficGraphWidget::mousePressEvent(QMouseEvent* event)
{
    QWidget::mousePressEvent(event);
    m_power_scale = !m_power_scale;
    update();
}

int TrafficGraphWidget::findHoverIndex(int x, int y) const
{
    const int w = width();
    const int h = height();
    const int count = m_samples_in.size();
    // A widget no wider than its two margins would make the division below divide by zero or less.
    if (count == 0 || w - 2 * XMARGIN <= 0) return -1;
    // The inverse of sampleX(): the pointer's distance from the right margin becomes an index.
    const int i0 = ((w - XMARGIN - x) * MAX_SAMPLES) / (w - 2 * XMARGIN);
    if (i0 < -10 || i0 > count + 1 || y > h - 7) return -1;
    int best = -1;
    int best_distance = 50;
    // For an estimate of 100, samples 98 to 109 are compared, and the one nearest in height wins
    // if it is under 50 pixels away; on a tie the newer one is kept.
    for (int i = std::max(i0 - 2, 0); i < std::min(i0 + 10, count); ++i) {
        const int distance = std::abs(y - rateY(std::max(m_samples_in.at(i), m_samples_out.at(i))));
        if (distance < best_distance) {
            best_distance = distance;
            best = i;
        }
    }
    return best;
}

void TrafficGraphWidget::mouseMoveEvent(QMouseEvent* event)
{
    QWidget::mouseMoveEvent(event);
    const QPoint local = event->localPos().toPoint();
    const QPoint global = event->screenPos().toPoint();
    // Turns widget coordinates into screen ones for markSample(). It is taken before the early
    // return, so it stays current even when the local position repeats.
    m_tooltip_offset = global - local;
    if (local == g_last_mouse_pos) return;
    const int index = findHoverIndex(local.x(), local.y());
    if (index != m_hover_index) {
        m_hover_index = index;
        update();
    }
    g_last_mouse_pos = local;
}

void TrafficGraphWidget::updateToolTip()
{
    if (QToolTip::isVisible()) {
        // Repainting shows the tip again through markSample(), so one shown at second 100 is
        // renewed from second 109 on.
        if (m_last_tooltip_time + 8 < GetTimeSeconds()) update();
    } else if (m_hover_index >= 0) {
        // The tip has gone while a sample is still marked, so the mark goes too.
        m_hover_index = -1;
        update();
    }
}
