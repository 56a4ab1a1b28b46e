/*
 * Draws the window by rebuilding it: model updates, range clicks, check boxes, resizing, showing
 * and palette changes all lead to drawChart, which deletes the last chart's items, fetches
 * samples, refreshes the legend and adds new items. The title, legend and range labels are made
 * once, on the first drawing that is not skipped, and after that only moved, restyled or refilled.
 * They share the scene with the chart's items, and m_chart_items is what tells the two groups
 * apart. Colours and font sizes have to be set before the first drawing; the constructor does
 * both.
 */
#include <qt/mempoolstats.h>

#include "ui_mempoolstats.h"
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/mempoolchart.h>
#include <qt/optionsmodel.h>
#include <qt/vorlaneunits.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QEvent>
#include <QGraphicsLineItem>
#include <QGraphicsPathItem>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace {

// The window's point sizes, scaled by every window made so that the title's "jY" is 27.5 pixels
// wide whatever the fonts and the screen.
int g_title_font_size{22};
int g_label_font_size{12};

const QColor GREY{100, 100, 100, 200};

QColor SeriesColour(const char* name)
{
    QColor colour{QLatin1String(name)};
    colour.setAlpha(250);
    return colour;
}

/** Memory, transactions, fee: on a dark background, then on a light one. */
QColor DarkColour(int series)
{
    static const QColor colours[3]{SeriesColour("#89AAFF"), SeriesColour("#F7931A"), SeriesColour("#45DEB5")};
    return colours[series];
}

QColor LightColour(int series)
{
    static const QColor colours[3]{SeriesColour("#023DCC"), SeriesColour("#D85C01"), SeriesColour("#007D32")};
    return colours[series];
}

QFont ArialFont(int point_size, int weight) { return QFont{QStringLiteral("Arial"), point_size, weight}; }

QPen LinePen(const QColor& colour, int width) { return QPen{colour, static_cast<qreal>(width), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin}; }

/** A chart path whose bounds come from its points and the pen's width. The base class strokes
 *  the whole path to find them, which for a line through hundreds of thousands of samples costs
 *  far more than building it. */
class ChartPathItem : public QGraphicsPathItem
{
public:
    // The stroke is centred on the path, so half the pen's width is added on each side. That is
    // enough because LinePen has round caps and joins; a mitred corner could paint outside. The
    // bounds are computed once, so a later setPath or setPen would leave them stale.
    ChartPathItem(const QPainterPath& path, const QPen& pen, const QBrush& brush) : QGraphicsPathItem{path}
    {
        setPen(pen);
        setBrush(brush);
        const qreal margin = pen.style() == Qt::NoPen ? 0 : pen.widthF() / 2;
        m_bounds = path.controlPointRect().adjusted(-margin, -margin, margin, margin);
    }
    QRectF boundingRect() const override { return m_bounds; }
    QPainterPath shape() const override { return path(); }

private:
    QRectF m_bounds;
};

} // namespace

// The slot runs during the emit and redraws the chart. The label survives that because it is a
// fixed item, outside the list that clearChart deletes. The base handler is not called, so the
// press starts no selection.
void ClickableTextItem::mousePressEvent(QGraphicsSceneMouseEvent* event)
{
    Q_EMIT objectClicked(this);
    event->accept();
}

MempoolStats::MempoolStats(QWidget* parent) : QWidget{parent, Qt::Window}, m_ui{std::make_unique<Ui::MempoolStats>()}
{
    m_ui->setupUi(this);
    if (parent) raise();

    {
        QGraphicsTextItem probe{QStringLiteral("jY")};
        probe.setFont(ArialFont(g_title_font_size, QFont::Light));
        const qreal width = probe.boundingRect().width();
        if (width > 0) {
            // Both sizes change by one factor, measured at the title's size before the change: a
            // probe 55 pixels wide turns 22 and 12 into 11 and 6. A font needs a point size above
            // 0, hence the floor of 1.
            g_title_font_size = std::max(1, static_cast<int>(g_title_font_size * 27.5 / width));
            g_label_font_size = std::max(1, static_cast<int>(g_label_font_size * 27.5 / width));
        }
    }

    // The scene has no parent, so the destructor has to delete it. Until this line m_scene is
    // null, which resizeEvent checks.
    m_scene = new QGraphicsScene();
    m_ui->graphicsView->setScene(m_scene);
    m_ui->graphicsView->setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    applyPaletteColours();
    // No place is saved: the window opens at the centre of the screen, not where the window
    // manager finds room, which is its top left corner beside the main window.
    GUIUtil::RestoreWindowGeometry(this, {});
}

MempoolStats::~MempoolStats()
{
    // The chart's items go first, while their scene still exists. The view is a child widget that
    // the base class destroys after this body, so it lets go of the scene before the scene is
    // deleted.
    clearChart();
    m_ui->graphicsView->setScene(nullptr);
    // The scene deletes the fixed items; the proxies take their check boxes with them.
    delete m_scene;
}

void MempoolStats::attachClientModel(ClientModel* client_model)
{
    m_client_model = client_model;
    // Null keeps the connection but stops the drawing, since drawChart returns without a model. On
    // attaching A, B and then A again, m_connected_model is B, so connect runs once more and
    // UniqueConnection refuses the duplicate.
    if (client_model && client_model != m_connected_model) {
        connect(client_model, &ClientModel::mempoolStatsDidUpdate, this, &MempoolStats::drawChart, Qt::UniqueConnection);
        m_connected_model = client_model;
    }
}

void MempoolStats::applyPaletteColours()
{
    m_background = palette().color(backgroundRole());
    m_text_colour = palette().color(foregroundRole());
    const bool dark = GUIUtil::IsDarkColor(m_background);
    for (int series = 0; series < 3; ++series) m_colours[series] = dark ? DarkColour(series) : LightColour(series);
}

void MempoolStats::styleRangeLabel(QGraphicsTextItem* item, bool selected)
{
    const QPalette palette = QApplication::palette();
    // A range not chosen takes the disabled text colour, but its label stays enabled and can be
    // clicked.
    item->setDefaultTextColor(palette.color(selected ? palette.currentColorGroup() : QPalette::Disabled, QPalette::WindowText));
}

void MempoolStats::makeFixedItems()
{
    m_title = m_scene->addText(tr("Mempool Statistics"), ArialFont(g_title_font_size, QFont::Light));
    m_title_line = m_scene->addLine(0, 0, 0, 0, LinePen(GREY, 2));

    const QFont label_font = ArialFont(g_label_font_size, QFont::Light);
    const QFont value_font = ArialFont(g_label_font_size, QFont::Bold);
    const QString names[3]{QStringLiteral("Dynamic Memory Usage"), QStringLiteral("Amount of Transactions"),
                           QStringLiteral("Min relay fee per kB")};
    const QString start_values[3]{QStringLiteral("N/A"), QStringLiteral("N/A"), tr("N/A")};
    for (int series = 0; series < 3; ++series) {
        auto* box = new QCheckBox(names[series]);
        box->setFont(label_font);
        // The box is checked before it is connected: the signal would otherwise run drawChart
        // while m_made is still false, and that would start making the items over again.
        box->setChecked(series != FEE);
        m_check_boxes[series] = box;
        // The box has no parent, as addWidget requires, and belongs to the proxy from here on.
        m_proxies[series] = m_scene->addWidget(box);
        m_value_texts[series] = m_scene->addText(start_values[series], value_font);
        connect(box, &QCheckBox::stateChanged, this, &MempoolStats::drawChart);
    }

    m_no_data = m_scene->addText(tr("No Data available"), ArialFont(g_title_font_size, QFont::Light));
    m_no_data->setDefaultTextColor(GREY);

    const QString range_names[4]{tr("Last 10 min"), tr("Last Hour"), tr("Last Day"), tr("All Data")};
    for (int position = 0; position < 4; ++position) {
        auto* label = new ClickableTextItem(range_names[position]);
        label->setFont(label_font);
        m_scene->addItem(label);
        m_range_labels[position] = label;
        connect(label, &ClickableTextItem::objectClicked, this, &MempoolStats::objectClicked);
    }
    m_made = true;
}

void MempoolStats::clearChart()
{
    // removeItem hands ownership back, so the delete is needed; clearing the list afterwards
    // leaves no dangling pointers for the next redraw.
    for (QGraphicsItem* item : m_chart_items) {
        m_scene->removeItem(item);
        delete item;
    }
    m_chart_items.clear();
}

void MempoolStats::layOut()
{
    const qreal W = width();
    const qreal H = height();

    qreal widest_value{0};
    qreal widest_box{0};
    for (int series = 0; series < 3; ++series) {
        widest_value = std::max(widest_value, m_value_texts[series]->boundingRect().width());
        widest_box = std::max(widest_box, m_proxies[series]->boundingRect().width());
    }
    // Adds about a tenth and rounds up to tens of pixels: values 82 to 90 pixels wide all give a
    // column of 100, so the check boxes stay put while the digits change slightly.
    const int value_column = 10 * static_cast<int>(std::ceil(0.11 * static_cast<int>(widest_value)));
    const int legend = static_cast<int>(value_column + widest_box);

    qreal y = 5;
    for (int series = 0; series < 3; ++series) {
        m_proxies[series]->setPos(W - 10 - legend, y);
        m_value_texts[series]->setPos(W - m_value_texts[series]->boundingRect().width() - 10, y);
        y += m_proxies[series]->boundingRect().height();
    }
    const qreal fee_bottom = m_proxies[FEE]->pos().y() + m_proxies[FEE]->boundingRect().height();
    // The title shares its rows with the legend: where its full size would run under the
    // legend's labels (a narrow window, a wide translation), it is drawn smaller to end before them.
    const qreal title_room = W - 10 - legend - 10 - 5;
    // Starting from the full size on each call lets the title grow back in a wider window. With W
    // = 800 and a legend of 300 the room is 475, so the title ends by 480, ten pixels before the
    // boxes. At 6 points the shrinking stops, even if the title is still too wide.
    QFont title_font = ArialFont(g_title_font_size, QFont::Light);
    m_title->setFont(title_font);
    while (m_title->boundingRect().width() > title_room && title_font.pointSizeF() > 6) {
        title_font.setPointSizeF(title_font.pointSizeF() - 0.5);
        m_title->setFont(title_font);
    }
    // The title's bottom edge lies 10 pixels below the fee row whatever its size, so the line
    // under it does not move when the title shrinks.
    m_title->setPos(5, fee_bottom - m_title->boundingRect().height() + 10);
    const qreal title_bottom = m_title->pos().y() + m_title->boundingRect().height();
    m_title_line->setLine(10, title_bottom, W - 10, title_bottom);

    m_no_data->setPos(W / 2 - m_no_data->boundingRect().width() / 2, H / 2);

    qreal labels_width{0};
    for (const ClickableTextItem* label : m_range_labels) labels_width += label->boundingRect().width();
    // The 30 is three gaps of 10 between four labels: texts of 270 pixels make a row of 300, which
    // starts at x = 250 in a window 800 wide.
    const int row_width = static_cast<int>(labels_width + 30);
    qreal x = (W - row_width) / 2;
    for (ClickableTextItem* label : m_range_labels) {
        label->setPos(x, H - 30);
        x += label->boundingRect().width() + 10;
    }
}

void MempoolStats::drawChart()
{
    // A redraw skipped while the window is hidden is made up for by showEvent.
    if (!isVisible() || !m_client_model) return;
    if (!m_made) makeFixedItems();

    for (int series = 0; series < 3; ++series) {
        QCheckBox* box = m_check_boxes[series];
        QString sheet = QStringLiteral("background-color:transparent;");
        if (box->isChecked()) sheet += QStringLiteral("color:") + m_colours[series].name() + QStringLiteral(";");
        box->setStyleSheet(sheet);
    }
    for (int position = 0; position < 4; ++position) styleRangeLabel(m_range_labels[position], RANGES[position] == m_range);
    m_title->setDefaultTextColor(m_text_colour);
    for (QGraphicsTextItem* text : m_value_texts) text->setDefaultTextColor(m_text_colour);

    // Done before the sample count is known, so the early return below leaves no old chart behind
    // the "No Data available" text.
    clearChart();

    QDateTime to = QDateTime::currentDateTime();
    QDateTime from = to.addSecs(-m_range);
    if (m_range == 0) {
        from = QDateTime::fromSecsSinceEpoch(0);
        to = QDateTime::fromSecsSinceEpoch(0);
    }
    const std::vector<MempoolStatsSample> samples = m_client_model->mempoolStatsInRange(from, to);
    if (!samples.empty()) {
        const MempoolStatsSample& last = samples.back();
        // With no samples the legend keeps its last texts, N/A at first. The floor of 0 keeps a
        // negative size from becoming a huge unsigned one.
        m_value_texts[MEMORY]->setPlainText(GUIUtil::ByteSizeText(static_cast<uint64_t>(std::max<int64_t>(last.m_dyn_mem_usage, 0))));
        m_value_texts[TRANSACTIONS]->setPlainText(QString::number(last.m_tx_count));
        // A fee rate, in the display unit per thousand virtual bytes, as the send page shows it.
        const OptionsModel* options = m_client_model->optionsModel();
        const VorlaneUnit unit = options ? options->getDisplayUnit() : VorlaneUnit::COIN;
        m_value_texts[FEE]->setPlainText(
            tr("%1/kvB").arg(VorlaneUnits::formatAmountWithUnit(unit, last.m_min_fee_per_k, false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS)));
    }

    // Comes after the values are set, since their widths place the legend, and before the return,
    // since the "No Data available" text is placed here too.
    layOut();

    if (samples.size() < 2) {
        m_no_data->show();
        return;
    }
    m_no_data->hide();

    const QGraphicsView* view = m_ui->graphicsView;
    const MempoolChart chart = BuildMempoolChart(samples, from, to, view->width(), view->height());

    QFont axis_font;
    axis_font.setPointSize(8);
    // Listing the item is what lets the next clearChart delete it; an item added without that
    // would stay through later redraws.
    const auto add_text = [&](const QString& text) {
        QGraphicsTextItem* item = m_scene->addText(text, axis_font);
        item->setDefaultTextColor(m_text_colour);
        m_chart_items.push_back(item);
        return item;
    };
    for (size_t i = 0; i < chart.memory_labels.size(); ++i) {
        QGraphicsTextItem* left = add_text(chart.memory_labels[i].text);
        const QRectF lr = left->boundingRect();
        left->setPos(chart.memory_labels[i].anchor.x() - lr.width(), chart.memory_labels[i].anchor.y() - lr.height() / 2);
        QGraphicsTextItem* right = add_text(chart.tx_labels[i].text);
        const QRectF rr = right->boundingRect();
        right->setPos(chart.tx_labels[i].anchor.x(), chart.tx_labels[i].anchor.y() - rr.height() / 2);
    }
    for (const MempoolChartLabel& label : chart.time_labels) {
        QGraphicsTextItem* item = add_text(label.text);
        item->setPos(label.anchor.x() - item->boundingRect().width() / 2, label.anchor.y());
    }

    const auto add_path = [&](const QPainterPath& path, const QPen& pen, const QBrush& brush) {
        auto* item = new ChartPathItem(path, pen, brush);
        m_scene->addItem(item);
        m_chart_items.push_back(item);
    };
    // Items of equal z value stack in the order added, so the grid lies under the series and the
    // memory fill under its line.
    add_path(chart.grid, LinePen(GREY, 1), Qt::NoBrush);

    // The gradient runs to the top of the view, not of the plot: at a height of 575 the baseline
    // is 525 and the plot's top 125, so the fill gets at most 400/525, about 76 percent, of the
    // way to the full colour.
    QLinearGradient gradient{QPointF{MempoolChart::LEFT, chart.baseline}, QPointF{MempoolChart::LEFT, 0}};
    QColor faded = m_background;
    faded.setAlpha(0);
    gradient.setColorAt(0, faded);
    gradient.setColorAt(1, m_colours[MEMORY]);

    if (m_check_boxes[MEMORY]->isChecked()) {
        add_path(chart.memory_fill, Qt::NoPen, QBrush{gradient});
        add_path(chart.memory, LinePen(m_colours[MEMORY], 2), Qt::NoBrush);
    }
    if (m_check_boxes[TRANSACTIONS]->isChecked()) {
        add_path(chart.transactions, LinePen(m_colours[TRANSACTIONS], 2), Qt::NoBrush);
    }
    if (m_check_boxes[FEE]->isChecked()) {
        add_path(chart.fee, LinePen(m_colours[FEE], 2), Qt::NoBrush);
    }
}

void MempoolStats::objectClicked(QGraphicsItem* item)
{
    // An item that is none of the range labels leaves the range as it was, and the chart is still
    // redrawn.
    for (int position = 0; position < 4; ++position) {
        if (item == m_range_labels[position]) m_range = RANGES[position];
    }
    drawChart();
}

void MempoolStats::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!m_scene) return;
    // The view and the scene rectangle take the window's size before the redraw, because
    // BuildMempoolChart is given the view's size while layOut uses the window's.
    m_ui->graphicsView->resize(size());
    m_scene->setSceneRect(0, 0, width(), height());
    drawChart();
}

void MempoolStats::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_client_model) drawChart();
}

void MempoolStats::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        // drawChart reads cached colours, so they are renewed first; the other order would draw
        // with the old palette.
        applyPaletteColours();
        drawChart();
    }
    QWidget::changeEvent(event);
}
