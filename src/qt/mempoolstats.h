#ifndef HALMIRET_QT_MEMPOOLSTATS_H
#define HALMIRET_QT_MEMPOOLSTATS_H

// The "Mempool Statistics" window: a chart of the memory pool's dynamic memory use (a filled
// area), its transaction count and its minimum fee per kB (lines) over the last ten minutes,
// hour, day or all samples. A legend at the top right shows or hides each series and shows its
// latest value; four labels at the bottom choose the range. Everything is drawn into a graphics
// scene whose coordinates are the window's pixels; each redraw rebuilds the chart's items from
// the samples of ClientModel::mempoolStatsInRange (MempoolChart computes their geometry).
//
// Made once by the main window with itself as parent; attachClientModel connects the model's
// mempoolStatsDidUpdate to the redraw (once per model, however often it is attached). A hidden
// window, or one without a client model, draws nothing. With fewer than two samples the chart
// area reads "No Data available". Interface thread only.

#include <QColor>
#include <QGraphicsTextItem>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

class ClientModel;
class QCheckBox;
class QGraphicsItem;
class QGraphicsLineItem;
class QGraphicsProxyWidget;
class QGraphicsScene;
namespace Ui {
class MempoolStats;
}

/** A text in the scene that reports presses and is never selected or edited. */
class ClickableTextItem : public QGraphicsTextItem
{
    Q_OBJECT

public:
    using QGraphicsTextItem::QGraphicsTextItem;

Q_SIGNALS:
    void objectClicked(QGraphicsItem* item);

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
};

class MempoolStats : public QWidget
{
    Q_OBJECT

public:
    /** The series in legend order. */
    enum Series { MEMORY = 0, TRANSACTIONS = 1, FEE = 2 };
    /** The ranges in label order, in seconds; 0 is all samples. */
    static constexpr int64_t RANGES[4]{600, 3600, 86400, 0};

    explicit MempoolStats(QWidget* parent = nullptr);
    ~MempoolStats() override;

    void attachClientModel(ClientModel* client_model);

    // For inspection.
    int64_t chosenRange() const { return m_range; }
    QColor seriesColour(Series series) const { return m_colours[series]; }
    QColor backgroundColour() const { return m_background; }
    QGraphicsScene* scene() const { return m_scene; }
    /** Null before the first drawing. */
    QCheckBox* seriesCheckBox(Series series) const { return m_check_boxes[series]; }
    QGraphicsTextItem* valueText(Series series) const { return m_value_texts[series]; }
    ClickableTextItem* rangeLabel(int position) const { return m_range_labels[position]; }
    QGraphicsTextItem* noDataText() const { return m_no_data; }
    QGraphicsTextItem* titleText() const { return m_title; }
    /** The items of the latest chart, in the order added. */
    const std::vector<QGraphicsItem*>& chartItems() const { return m_chart_items; }

public Q_SLOTS:
    void drawChart();
    void objectClicked(QGraphicsItem* item);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyPaletteColours();
    void styleRangeLabel(QGraphicsTextItem* item, bool selected);
    void makeFixedItems();
    void layOut();
    void clearChart();

    ClientModel* m_client_model{nullptr};
    ClientModel* m_connected_model{nullptr};
    QColor m_colours[3];
    QColor m_background;
    QColor m_text_colour;
    bool m_made{false};
    QGraphicsTextItem* m_title{nullptr};
    QGraphicsLineItem* m_title_line{nullptr};
    QGraphicsTextItem* m_no_data{nullptr};
    QGraphicsTextItem* m_value_texts[3]{nullptr, nullptr, nullptr};
    ClickableTextItem* m_range_labels[4]{nullptr, nullptr, nullptr, nullptr};
    QGraphicsProxyWidget* m_proxies[3]{nullptr, nullptr, nullptr};
    QGraphicsScene* m_scene{nullptr};
    std::vector<QGraphicsItem*> m_chart_items;
    QCheckBox* m_check_boxes[3]{nullptr, nullptr, nullptr};
    int64_t m_range{600};
    std::unique_ptr<Ui::MempoolStats> m_ui;
};

#endif
