#ifndef HALMIRET_QT_TRAFFICGRAPHWIDGET_H
#define HALMIRET_QT_TRAFFICGRAPHWIDGET_H

// The node window's traffic graph: it samples the node's byte totals at a pace set by the
// graph's span (75 ms per minute of span, so 800 samples always cover it), keeps the newest 800
// receive and send rates in kB/s, and paints them as two filled curves over a black background,
// newest at the right, on a vertical scale that is either linear or compressed by a power of
// 0.30102 (a click toggles it). Hovering marks the nearest sample and shows its time and rates.
//
// The time of the previous sample is shared by every graph of the process: clearing a graph
// keeps it, so the first sample after a reset measures from the last sample taken anywhere.
// A sample whose interval is not positive (the clock stepped back) or whose rate is not a finite,
// non-negative number is dropped; the graph's maximum therefore stays finite and every scale loop
// ends. The client model is not owned. Interface thread only.

#include <QList>
#include <QPoint>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <vector>

class ClientModel;
class QPainter;
class QTimer;

/** The horizontal scale rules drawn for a maximum rate (kB/s) on one of the two scales. */
struct TrafficGraphScale {
    //! Lines in the darker colour, in drawing order; empty without a fine scale.
    std::vector<float> fine_lines;
    //! Values labelled in the darker colour (the fine step, and a tenth of it on the power scale).
    std::vector<float> fine_labels;
    //! Lines in the axis colour: the multiples of the base below the maximum.
    std::vector<float> main_lines;
    //! The base, the largest power of ten not above the maximum; it is labelled in the axis colour.
    float base{0};
};

/** The scale rules for `max_rate` (> 0 and finite) on the power scale or the linear one. */
TrafficGraphScale ComputeTrafficGraphScale(float max_rate, bool power_scale);

class TrafficGraphWidget : public QWidget
{
    Q_OBJECT

public:
    //! How many samples of each direction the graph keeps.
    static constexpr int MAX_SAMPLES{800};

    explicit TrafficGraphWidget(QWidget* parent = nullptr);

    /** Keeps `model` (may be null); with a model, the byte totals start from the node's now. */
    void attachClientModel(ClientModel* model);
    std::chrono::minutes graphRange() const { return m_range; }

    /** Records one sample (finite, non-negative rates in kB/s) whose interval began at
     *  `start_ms`, dropping the oldest beyond 800, and repaints. updateRates measures them. */
    void addSample(int64_t start_ms, float rate_in, float rate_out);

    // Read-only views for the node window and the tests.
    const QList<float>& samplesIn() const { return m_samples_in; }
    const QList<float>& samplesOut() const { return m_samples_out; }
    const QList<int64_t>& sampleTimes() const { return m_sample_times; }
    float maxRate() const { return m_max_rate; }
    bool powerScale() const { return m_power_scale; }
    int hoverIndex() const { return m_hover_index; }
    int sampleInterval() const;

    /** The x of sample `index` (0 = newest) and the y of `rate` for the current size and scale. */
    int sampleX(int index) const;
    int rateY(float rate) const;

    /** The tool tip's time line for sample `index`: the UTC time, with the date for samples older
     *  than 82,799 seconds, with milliseconds when a neighbour lies within a second. */
    QString sampleTimeText(int index) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

public Q_SLOTS:
    void updateRates();
    void updateToolTip();
    void setGraphRange(std::chrono::minutes new_range);
    void clear();

private:
    /** Marks sample `index` on `painter` and shows its tool tip. */
    void markSample(QPainter& painter, int index);
    /** The sample nearest to the point (x, y), or -1. */
    int findHoverIndex(int x, int y) const;

    bool m_power_scale{true};
    int m_hover_index{-1};
    QPoint m_tooltip_offset{0, 0};
    int64_t m_last_tooltip_time{0};
    QTimer* m_sample_timer;
    QTimer* m_tooltip_timer;
    float m_max_rate{0};
    std::chrono::minutes m_range{0};
    QList<float> m_samples_in;
    QList<float> m_samples_out;
    QList<int64_t> m_sample_times;
    quint64 m_last_bytes_in{0};
    quint64 m_last_bytes_out{0};
    ClientModel* m_client_model{nullptr};
};

#endif
