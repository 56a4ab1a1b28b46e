// The memory-pool statistics chart: its scales and labels, the points of the series, series that
// do not spread (never a division by zero or an invalid point), and the window around it: nothing
// drawn while hidden or without a client model, "No Data available" below two samples, the range
// labels, the legend check boxes and the colours that follow the palette.

#include <qt/clientmodel.h>
#include <qt/mempoolchart.h>
#include <qt/mempoolstats.h>
#include <qt/test/forwardingnode.h>
#include <qt/test/guitests.h>

#include <node/context.h>
#include <node/mempool_stats.h>
#include <util/time.h>

#include <QCheckBox>
#include <QDateTime>
#include <QGraphicsPathItem>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QTest>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// The fee is optional because the memory and transaction checks do not depend on it.
MempoolStatsSample Sample(uint32_t time, int64_t count, int64_t bytes, int64_t fee = 0)
{
    return MempoolStatsSample{time, count, bytes, fee};
}

// Blank labels are kept, so a label's index in the list still tells its position on the axis.
QStringList Texts(const std::vector<MempoolChartLabel>& labels)
{
    QStringList texts;
    for (const MempoolChartLabel& label : labels) texts.append(label.text);
    return texts;
}

// A division by zero in the chart's arithmetic would show up here as an infinity or a NaN. An
// empty path passes, so callers that need points must check the element count as well.
bool AllFinite(const QPainterPath& path)
{
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        if (!std::isfinite(e.x) || !std::isfinite(e.y)) return false;
    }
    return true;
}

// A fixed start keeps the minute boundaries the same on every run: it lies 20 seconds into a
// minute. Expected time texts are formatted from it with the same local-time call, so the time
// zone of the machine does not matter.
const QDateTime FROM{QDateTime::fromSecsSinceEpoch(1'700'000'000)};

} // namespace

class MempoolChartTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // In each row the bottom is the lowest value and the top lies at least one step above the
    // highest. For example, 10 to 30 with a step of 10 gives a scale from 10 to 40, so the line
    // does not touch the upper edge.
    void scales_data()
    {
        QTest::addColumn<qint64>("highest");
        QTest::addColumn<qint64>("lowest");
        QTest::addColumn<qint64>("bottom");
        QTest::addColumn<qint64>("top");
        QTest::addColumn<qint64>("step");
        QTest::newRow("memory") << qint64{1'000'000} << qint64{900'000} << qint64{900'000} << qint64{1'300'000} << qint64{100'000};
        QTest::newRow("memory 950k") << qint64{950'000} << qint64{900'000} << qint64{900'000} << qint64{1'200'000} << qint64{100'000};
        QTest::newRow("counts 10-30") << qint64{30} << qint64{10} << qint64{10} << qint64{40} << qint64{10};
        QTest::newRow("count stays at 5") << qint64{5} << qint64{5} << qint64{5} << qint64{7} << qint64{1};
        // No spread: the step and the span stay at least 1.
        QTest::newRow("count stays at 3") << qint64{3} << qint64{3} << qint64{3} << qint64{4} << qint64{1};
        QTest::newRow("count stays at 0") << qint64{0} << qint64{0} << qint64{0} << qint64{1} << qint64{1};
    }
    void scales()
    {
        QFETCH(qint64, highest);
        QFETCH(qint64, lowest);
        const MempoolChartScale scale = ScaleMempoolSeries(highest, lowest);
        // The columns are declared as qint64 and QTEST needs the actual value to have exactly that
        // type, hence the conversions.
        QTEST(qint64{scale.bottom}, "bottom");
        QTEST(qint64{scale.top}, "top");
        QTEST(qint64{scale.step}, "step");
    }

    void samplesSpanThePlotArea()
    {
        // Two samples 600 s apart in a 480-pixel view: x = 60 and 420.
        const std::vector<MempoolStatsSample> samples{Sample(100, 10, 900'000), Sample(700, 30, 1'000'000)};
        // The margins are 60 pixels on both sides, so 480 leaves a width of 360. The baseline is
        // 50 pixels above the bottom of the 380-pixel view, and the plot reaches up from it to 330
        // - 205 = 125.
        const MempoolChart chart = BuildMempoolChart(samples, FROM, FROM.addSecs(600), 480, 380);
        QCOMPARE(chart.baseline, 330.0);
        QCOMPARE(chart.width, 360.0);
        QCOMPARE(chart.height, 205.0);
        // The first sample moves the path's start to its point, the second draws to it.
        QCOMPARE(chart.memory.elementCount(), 2);
        QCOMPARE(chart.memory.elementAt(0).x, 60.0);
        QCOMPARE(chart.memory.elementAt(1).x, 420.0);
        QVERIFY(chart.memory.elementAt(0).isMoveTo());
        QVERIFY(chart.memory.elementAt(1).isLineTo());
        // 900,000 sits on the baseline of the 900,000-1,300,000 scale, 1,000,000 a quarter up.
        QCOMPARE(chart.memory.elementAt(0).y, 330.0);
        // y grows downwards, so a higher value has a smaller y: a quarter of 205 is 51.25, which
        // gives 278.75.
        QCOMPARE(chart.memory.elementAt(1).y, 330.0 - 205.0 / 4);
        // The counts have their own scale, 10 to 40. The value 30 is 20 above the bottom of a span
        // of 30, so it sits two thirds of the way up.
        QCOMPARE(chart.transactions.elementAt(1).y, 330.0 - 205.0 * 20 / 30);
        // The fill closes along the baseline.
        const int n = chart.memory_fill.elementCount();
        // The last two elements are the corners that turn the line into an area: first the right
        // edge, then back to the left edge.
        QCOMPARE(chart.memory_fill.elementAt(n - 2).x, 420.0);
        QCOMPARE(chart.memory_fill.elementAt(n - 1).x, 60.0);
        QCOMPARE(chart.memory_fill.elementAt(n - 1).y, 330.0);
    }

    // The five labels divide the scale evenly. With a high of 950,000 the scale is 900,000 to
    // 1,200,000, so they stand for 900,000, 975,000, 1,050,000, 1,125,000 and 1,200,000. From a
    // megabyte upwards only whole megabytes are shown, and memory labels may therefore repeat.
    void axisLabels_data()
    {
        QTest::addColumn<qint64>("high_bytes");
        QTest::addColumn<QStringList>("memory");
        QTest::newRow("1,000,000") << qint64{1'000'000} << QStringList{"900 kB", "1 MB", "1 MB", "1 MB", "1 MB"};
        QTest::newRow("950,000") << qint64{950'000} << QStringList{"900 kB", "975 kB", "1 MB", "1 MB", "1 MB"};
    }
    void axisLabels()
    {
        QFETCH(qint64, high_bytes);
        const std::vector<MempoolStatsSample> samples{Sample(0, 10, 900'000), Sample(300, 20, high_bytes), Sample(600, 30, high_bytes)};
        const MempoolChart chart = BuildMempoolChart(samples, FROM, FROM.addSecs(600), 480, 380);
        QTEST(Texts(chart.memory_labels), "memory");
        // The scale 10 to 40 in quarters gives 10, 17.5, 25, 32.5 and 40; fractions are cut off,
        // not rounded up.
        QCOMPARE(Texts(chart.tx_labels), (QStringList{"10", "17", "25", "32", "40"}));
        QStringList times;
        // Five labels cover four equal intervals, so 600 seconds make steps of 150.
        for (int i = 0; i < 5; ++i) times.append(FROM.addSecs(i * 150).toString("HH:mm"));
        QCOMPARE(Texts(chart.time_labels), times);
        // Memory labels run up the left edge and transaction labels up the right one, both
        // starting at the baseline. Time labels run along the baseline, so the third of five is at
        // the middle, x = 240.
        QCOMPARE(chart.memory_labels[4].anchor, QPointF(60, 330 - 205));
        QCOMPARE(chart.tx_labels[0].anchor, QPointF(420, 330));
        QCOMPARE(chart.time_labels[2].anchor, QPointF(240, 330));
    }

    // A small scale has fewer whole numbers than labels, and a label that would repeat the one
    // before it is left blank. For 1 to 3 the scale ends at 4, the quarters are 1, 1.75, 2.5, 3.25
    // and 4, and the second would read 1 again.
    void transactionLabelsNeverRepeat_data()
    {
        QTest::addColumn<QList<int>>("counts");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("0 then 1") << QList<int>{0, 1, 1} << QStringList{"0", "", "1", "", "2"};
        QTest::newRow("always 0") << QList<int>{0, 0} << QStringList{"0", "", "", "", "1"};
        QTest::newRow("1 to 3") << QList<int>{1, 3} << QStringList{"1", "", "2", "3", "4"};
    }
    void transactionLabelsNeverRepeat()
    {
        QFETCH(QList<int>, counts);
        std::vector<MempoolStatsSample> samples;
        for (int i = 0; i < counts.size(); ++i) samples.push_back(Sample(uint32_t(i * 300), counts[i], 900'000));
        const MempoolChart chart = BuildMempoolChart(samples, FROM, FROM.addSecs(600), 480, 380);
        QTEST(Texts(chart.tx_labels), "labels");
    }

    // Labels show minutes only, so steps shorter than a minute produce repeats. Two minutes make
    // steps of 30 seconds: the second and fourth labels fall into the minute of the label before
    // them. Four and ten minutes make steps of 60 and 150 seconds, where all five differ.
    void timeLabelsNeverRepeat_data()
    {
        QTest::addColumn<int>("span");
        QTest::newRow("two minutes") << 120;
        QTest::newRow("four minutes") << 240;
        QTest::newRow("ten minutes") << 600;
    }
    void timeLabelsNeverRepeat()
    {
        QFETCH(int, span);
        const std::vector<MempoolStatsSample> samples{Sample(0, 10, 900'000), Sample(uint32_t(span), 20, 950'000)};
        const MempoolChart chart = BuildMempoolChart(samples, FROM, FROM.addSecs(span), 480, 380);
        // A repeated label loses its text but keeps its place, so the count stays at five.
        QCOMPARE(chart.time_labels.size(), size_t{5});
        QCOMPARE(chart.time_labels.front().text, FROM.toString("HH:mm"));
        QStringList shown;
        for (const MempoolChartLabel& label : chart.time_labels) {
            // Blank labels are skipped, as two of them would otherwise count as a repeat.
            if (label.text.isEmpty()) continue;
            QVERIFY2(!shown.contains(label.text), qPrintable(Texts(chart.time_labels).join(',')));
            shown.append(label.text);
        }
        // Every minute the range reaches is shown once.
        QCOMPARE(shown.last(), FROM.addSecs(span / 4 * 4).toString("HH:mm"));
    }

    // The rows cover a constant value at zero, a constant value above zero, and samples that share
    // one time, where the horizontal span is zero too.
    void seriesWithoutSpreadStayFinite_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("same_time");
        QTest::newRow("count 0, fee 0") << 0 << false;
        QTest::newRow("count 2") << 2 << false;
        QTest::newRow("all at one time") << 0 << true;
    }
    void seriesWithoutSpreadStayFinite()
    {
        QFETCH(int, count);
        QFETCH(bool, same_time);
        std::vector<MempoolStatsSample> samples;
        // The times are 50, 53, 56 and 59, or 50 four times.
        for (uint32_t i = 0; i < 4; ++i) samples.push_back(Sample(same_time ? 50 : 50 + 3 * i, count, 0, 0));
        // The range is empty as well, with the same start and end, so the time labels also have no
        // span to divide.
        const MempoolChart chart = BuildMempoolChart(samples, FROM, FROM, 480, 380);
        for (const QPainterPath* path : {&chart.memory, &chart.memory_fill, &chart.transactions, &chart.fee, &chart.grid}) {
            QVERIFY(AllFinite(*path));
        }
        const int last = chart.transactions.elementCount() - 1;
        // A constant series lies on the baseline because its only value is the bottom of its
        // scale. The index is taken from the transactions path and used for the fee path too, so
        // both need the same number of elements.
        QCOMPARE(chart.transactions.elementAt(last).y, 330.0);
        QCOMPARE(chart.fee.elementAt(last).y, 330.0);
        if (same_time) {
            // Every sample moves to 60 + P / n; nothing is drawn between them.
            QCOMPARE(chart.memory.elementCount(), 1);
            QVERIFY(chart.memory.elementAt(0).isMoveTo());
            QCOMPARE(chart.memory.elementAt(0).x, 60.0 + 360.0 / 4);
        } else {
            QCOMPARE(chart.memory.elementCount(), 4);
            QCOMPARE(chart.memory.elementAt(3).x, 420.0);
        }
    }
};

GUI_TEST_CLASS(MempoolChartTests)

class MempoolStatsTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<node::NodeContext> m_context;
    // Each object is built on the one declared before it: the node on the context, the client
    // model on the node.
    std::unique_ptr<ForwardingNode> m_node;
    std::unique_ptr<ClientModel> m_client;
    // Qt Test runs all slots on one object and init() does not touch this value, so sample times
    // keep rising from test to test. Starting 300 seconds back leaves room for 30 samples at 10
    // seconds each before the mock clock passes the real time of the start.
    int64_t m_clock{QDateTime::currentSecsSinceEpoch() - 300};

    /** A sample recorded now on the mock clock, the clock then moved on. */
    void Record(int64_t count, int64_t bytes, int64_t fee)
    {
        // AddSample is given no time, so the clock has to be set before the call. It stays at this
        // sample's time until the next Record or cleanup().
        SetMockTimeSeconds(m_clock);
        MempoolStatsRecorder::Instance().AddSample(count, bytes, fee);
        m_clock += 10;
    }

    // Items that are not paths, such as the axis texts, give an invalid colour, so callers may
    // pass any chart item without checking its kind.
    static QColor PenColour(QGraphicsItem* item)
    {
        auto* path = qgraphicsitem_cast<QGraphicsPathItem*>(item);
        return path ? path->pen().color() : QColor{};
    }

private Q_SLOTS:
    // Qt Test calls this before each test function, so no test shares a client model with another.
    void init()
    {
        m_context = std::make_unique<node::NodeContext>();
        m_node = std::make_unique<ForwardingNode>(*m_context);
        m_client = std::make_unique<ClientModel>(*m_node, nullptr, nullptr);
    }
    void cleanup()
    {
        // The order is the reverse of init(): the client model goes before the node it refers to,
        // and the node before its context.
        m_client.reset();
        m_node.reset();
        m_context.reset();
        // The mock time is process-wide and would otherwise stay set for whatever runs next.
        SetMockTimeSeconds(0);
    }

    // The two conditions are tested apart: the first window has a model but is never shown, the
    // second is shown but has no model. An explicit drawChart() must leave the scene empty in
    // both.
    void drawsNothingHiddenOrWithoutModel()
    {
        MempoolStats hidden;
        hidden.attachClientModel(m_client.get());
        hidden.drawChart();
        QVERIFY(hidden.scene()->items().isEmpty());

        MempoolStats unattached;
        unattached.show();
        QVERIFY(QTest::qWaitForWindowExposed(&unattached));
        unattached.drawChart();
        QVERIFY(unattached.scene()->items().isEmpty());
        QCOMPARE(unattached.windowTitle(), QString("Mempool Stats"));
        QVERIFY2(LayoutMisfit(unattached).isEmpty(), qPrintable(LayoutMisfit(unattached)));
    }

    // The recorder is process-wide: off first, then on for the rest of the class.
    void recorderOffShowsNoData()
    {
        // Test functions run in the order they are declared, so at this point the class has
        // recorded no sample and the values have nothing to show but N/A.
        MempoolStatsRecorder::Instance().SetMemoryTarget(0);
        MempoolStats window;
        window.attachClientModel(m_client.get());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(window.noDataText()->isVisible());
        QCOMPARE(window.noDataText()->toPlainText(), QString("No Data available"));
        for (auto series : {MempoolStats::MEMORY, MempoolStats::TRANSACTIONS, MempoolStats::FEE}) {
            QCOMPARE(window.valueText(series)->toPlainText(), QString("N/A"));
        }
        QVERIFY(window.chartItems().empty());
        QVERIFY(window.seriesCheckBox(MempoolStats::MEMORY)->isChecked());
        QVERIFY(window.seriesCheckBox(MempoolStats::TRANSACTIONS)->isChecked());
        // The fee series starts unchecked, which is why the item counts in the later tests include
        // two lines and not three.
        QVERIFY(!window.seriesCheckBox(MempoolStats::FEE)->isChecked());
    }

    void oneSampleShowsValuesTwoDrawTheChart()
    {
        MempoolStatsRecorder::Instance().SetMemoryTarget(DEFAULT_STATS_MAX_MEMORY_TARGET);
        MempoolStats window;
        window.attachClientModel(m_client.get());
        // The same model is attached a second time on purpose; the checks below must hold all the
        // same.
        window.attachClientModel(m_client.get());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        Record(12, 2'500'000, 1000);
        // One sample is enough for the current values but gives no line, so the text about missing
        // data stays and there are no chart items.
        window.drawChart();
        QCOMPARE(window.valueText(MempoolStats::MEMORY)->toPlainText(), QString("2 MB"));
        QCOMPARE(window.valueText(MempoolStats::TRANSACTIONS)->toPlainText(), QString("12"));
        // The fee is a rate with its unit, not a bare number.
        QCOMPARE(window.valueText(MempoolStats::FEE)->toPlainText(), QString("0.00001000 COIN/kvB"));
        QVERIFY(window.noDataText()->isVisible());
        QVERIFY(window.chartItems().empty());

        // The recorder's notification redraws through the client model (connected once).
        Record(14, 2'600'000, 1000);
        // There is no drawChart() call here, and the redraw may need the event loop to run, so the
        // check is repeated until it holds or times out.
        QTRY_VERIFY(!window.noDataText()->isVisible());
        QCOMPARE(window.valueText(MempoolStats::TRANSACTIONS)->toPlainText(), QString("14"));
        // Ten axis texts, five time texts, the grid, the fill and two lines.
        QCOMPARE(window.chartItems().size(), size_t{19});
        QCOMPARE(PenColour(window.chartItems()[17]), window.seriesColour(MempoolStats::MEMORY));
        QCOMPARE(PenColour(window.chartItems()[18]), window.seriesColour(MempoolStats::TRANSACTIONS));
        QCOMPARE(window.seriesCheckBox(MempoolStats::MEMORY)->styleSheet(),
                 "background-color:transparent;color:" + window.seriesColour(MempoolStats::MEMORY).name() + ";");
        // A checked box is written in the colour of its series and so serves as the legend; an
        // unchecked one gets no colour.
        QCOMPARE(window.seriesCheckBox(MempoolStats::FEE)->styleSheet(), QString("background-color:transparent;"));
        for (QGraphicsItem* item : window.chartItems()) QCOMPARE(item->scene(), window.scene());
    }

    void titleClearOfTheLegend()
    {
        MempoolStatsRecorder::Instance().SetMemoryTarget(DEFAULT_STATS_MAX_MEMORY_TARGET);
        // Two samples are the least that draws a chart, so the title is checked with the chart
        // around it.
        Record(20, 3'000'000, 1000);
        Record(22, 3'100'000, 1000);
        MempoolStats window;
        window.attachClientModel(m_client.get());
        // The smallest size leaves the least room between title and legend; the larger one shows
        // that the title also stays clear after the window has grown.
        for (const QSize size : {window.minimumSize(), QSize{900, 600}}) {
            window.resize(size);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            window.drawChart();
            const QRectF title = window.titleText()->sceneBoundingRect();
            // An empty rectangle intersects nothing, so without this check a title that was never
            // laid out would pass.
            QVERIFY(title.width() > 0);
            for (auto series : {MempoolStats::MEMORY, MempoolStats::TRANSACTIONS, MempoolStats::FEE}) {
                // A check box is a widget inside the scene. Its proxy gives the rectangle in scene
                // coordinates, the same ones the title uses.
                const QRectF box = window.seriesCheckBox(series)->graphicsProxyWidget()->sceneBoundingRect();
                QVERIFY2(!title.intersects(box), qPrintable(QStringLiteral("%1 wide: title %2 over legend row %3")
                                                                .arg(size.width())
                                                                .arg(title.right())
                                                                .arg(box.left())));
            }
        }
    }

    void rangeLabelsAndCheckBoxes()
    {
        MempoolStatsRecorder::Instance().SetMemoryTarget(DEFAULT_STATS_MAX_MEMORY_TARGET);
        // Only one sample is added here, while a chart needs two; the item counts below rely on
        // samples the earlier tests left in the process-wide recorder.
        Record(20, 3'000'000, 1000);
        MempoolStats window;
        window.attachClientModel(m_client.get());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.chosenRange(), int64_t{600});

        window.objectClicked(window.rangeLabel(1));
        QCOMPARE(window.chosenRange(), int64_t{3600});
        const QPalette palette = QApplication::palette();
        // The chosen range stands out by its colour alone: normal window text for it, the disabled
        // text colour for the other three.
        QCOMPARE(window.rangeLabel(1)->defaultTextColor(), palette.color(palette.currentColorGroup(), QPalette::WindowText));
        for (int other : {0, 2, 3}) {
            QCOMPARE(window.rangeLabel(other)->defaultTextColor(), palette.color(QPalette::Disabled, QPalette::WindowText));
        }
        window.objectClicked(window.rangeLabel(3));
        QCOMPARE(window.chosenRange(), int64_t{0});
        window.objectClicked(window.noDataText()); // not a range label
        QCOMPARE(window.chosenRange(), int64_t{0});

        // Unchecking the memory series takes the area and its line at once.
        const size_t with_memory = window.chartItems().size();
        window.seriesCheckBox(MempoolStats::MEMORY)->setChecked(false);
        // The count is compared right after the click state changes, with no event processing
        // between, so the redraw has to happen within setChecked().
        QCOMPARE(window.chartItems().size(), with_memory - 2);
        QCOMPARE(window.seriesCheckBox(MempoolStats::MEMORY)->styleSheet(), QString("background-color:transparent;"));
        window.seriesCheckBox(MempoolStats::FEE)->setChecked(true);
        // Two items went with the memory series and one fee line came back, which makes one fewer
        // than at the start. Lines are added in series order, so the fee line is the last item.
        QCOMPARE(window.chartItems().size(), with_memory - 1);
        QCOMPARE(PenColour(window.chartItems().back()), window.seriesColour(MempoolStats::FEE));
    }

    void paletteSwitchRecolours()
    {
        MempoolStatsRecorder::Instance().SetMemoryTarget(DEFAULT_STATS_MAX_MEMORY_TARGET);
        Record(20, 3'000'000, 1000);
        MempoolStats window;
        window.attachClientModel(m_client.get());
        // Both colours are set before the first show, so the starting state does not depend on the
        // theme of the desktop.
        QPalette light = window.palette();
        light.setColor(QPalette::Window, Qt::white);
        light.setColor(QPalette::WindowText, Qt::black);
        window.setPalette(light);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.seriesColour(MempoolStats::MEMORY), QColor(0x02, 0x3D, 0xCC, 250));

        QPalette dark = light;
        dark.setColor(QPalette::Window, QColor(30, 30, 30));
        dark.setColor(QPalette::WindowText, Qt::white);
        window.setPalette(dark);
        // Nothing calls drawChart() after the palette is set; the window has to react to the
        // change itself, both in the colours it reports and in the items already drawn.
        QCOMPARE(window.seriesColour(MempoolStats::MEMORY), QColor(0x89, 0xAA, 0xFF, 250));
        QCOMPARE(window.seriesColour(MempoolStats::TRANSACTIONS), QColor(0xF7, 0x93, 0x1A, 250));
        QCOMPARE(window.seriesColour(MempoolStats::FEE), QColor(0x45, 0xDE, 0xB5, 250));
        QCOMPARE(window.backgroundColour(), QColor(30, 30, 30));
        QVERIFY(!window.chartItems().empty());
        bool recoloured{false};
        // One match is enough, because the texts, the grid and the other line do not have the
        // memory colour. It proves that the drawn line was updated and not just the value
        // seriesColour() returns.
        for (QGraphicsItem* item : window.chartItems()) recoloured |= PenColour(item) == window.seriesColour(MempoolStats::MEMORY);
        QVERIFY(recoloured);
    }
};

GUI_TEST_CLASS(MempoolStatsTests)

#include "mempoolstats_tests.moc"
