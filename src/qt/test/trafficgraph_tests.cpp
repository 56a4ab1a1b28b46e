// The traffic graph over a node whose byte totals the test sets, sampled by hand on a mocked
// wall clock: the scale rules and their painting, the 800-sample window, the sampling pace, the
// click toggle, the hover mark, the tool tip's time text and a clock that steps back.

#include <qt/clientmodel.h>
#include <qt/test/forwardingnode.h>
#include <qt/test/guitests.h>
#include <qt/trafficgraphwidget.h>

#include <node/context.h>
#include <util/isodate.h>
#include <util/time.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>

#include <atomic>
#include <cmath>
#include <memory>

namespace {

// Feeds a TrafficGraphWidget from a node whose byte counters the tests set, and reads back its
// samples, scale, pixels and hover mark. Sample() is the usual path: it moves the mocked clock,
// raises the totals and calls updateRates(), which turns the differences into rates in thousands
// of bytes per second. The objects are built anew for each test function, but the clock value in
// m_now runs on from one to the next, so expected times are worked out from m_now and not from T0.
class CountingNode : public ForwardingNode
{
public:
    using ForwardingNode::ForwardingNode;
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> sent{0};
    uint64_t totalBytesReceived() override { return received.load(); }
    uint64_t totalBytesSent() override { return sent.load(); }
};

// In seconds, while the graph's sampleTimes() are in milliseconds; hence the factor 1000 in the
// checks.
constexpr int64_t T0{1'750'000'000};

// Compares in order and with a tolerance, because a product such as 3 * 0.1f need not equal the
// literal 0.3f. The tolerance is far below the smallest expected value, 0.01, so a missing or
// shifted line is still noticed.
bool SameValues(const std::vector<float>& got, const std::vector<float>& want)
{
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::abs(got[i] - want[i]) > 1e-4f) return false;
    }
    return true;
}

} // namespace

class TrafficGraphTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<node::NodeContext> m_context;
    // Declared in order of dependence: the node is built on the context, the model on the node,
    // and the graph is attached to the model.
    std::unique_ptr<CountingNode> m_node;
    std::unique_ptr<ClientModel> m_model;
    std::unique_ptr<TrafficGraphWidget> m_graph;
    int64_t m_now{T0};

    /** One sample `seconds` after the previous one, with `in` and `out` more bytes. */
    void Sample(int64_t seconds, uint64_t in, uint64_t out = 0)
    {
        // Clock and totals must both be in place before updateRates(), which takes its measurement
        // from them.
        m_now += seconds;
        SetMockTimeSeconds(m_now);
        m_node->received += in;
        m_node->sent += out;
        m_graph->updateRates();
    }

    // Sends the event straight to the widget, so it is handled before this returns and
    // hoverIndex() can be read at once, without a shown window or a real pointer.
    void MoveMouse(const QPoint& at)
    {
        QMouseEvent move{QEvent::MouseMove, at, m_graph->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier};
        QApplication::sendEvent(m_graph.get(), &move);
    }

    // Reads the middle column. With a single sample the traffic is drawn at the right edge, so
    // only the horizontal lines of the scale can colour a pixel here.
    QRgb Pixel(const QImage& image, int y) { return image.pixel(image.width() / 2, y); }

private Q_SLOTS:
    void init()
    {
        m_context = std::make_unique<node::NodeContext>();
        m_node = std::make_unique<CountingNode>(*m_context);
        m_model = std::make_unique<ClientModel>(*m_node, nullptr, nullptr);
        m_graph = std::make_unique<TrafficGraphWidget>();
        // A width of 820 less a margin of 10 on each side leaves 800 pixels, one for each sample
        // of the window.
        m_graph->resize(820, 300);
        m_graph->attachClientModel(m_model.get());
        m_graph->setGraphRange(std::chrono::minutes{30});
        // A first sample, so the next ones measure whole seconds from a known time.
        Sample(0, 0);
        // Drops that sample but keeps its time as the start of the next interval, so every test
        // begins with empty lists and a known reference.
        m_graph->clear();
    }
    void cleanup()
    {
        // Taken down in reverse order of creation, so that nothing outlives what it refers to.
        m_graph.reset();
        m_model.reset();
        m_node.reset();
        m_context.reset();
        SetMockTimeSeconds(0);
    }

    void scaleRules_data()
    {
        QTest::addColumn<float>("max");
        QTest::addColumn<bool>("power");
        QTest::addColumn<std::vector<float>>("fine_lines");
        QTest::addColumn<std::vector<float>>("fine_labels");
        QTest::addColumn<std::vector<float>>("main_lines");
        QTest::addColumn<float>("base");
        std::vector<float> linear_fine;
        // 2.55 holds 25 whole tenths. The tenth and twentieth are 1 and 2, which belong to the
        // main lines, so 23 fine lines remain.
        for (int k = 1; k <= 25; ++k) {
            if (k % 10 != 0) linear_fine.push_back(k * 0.1f);
        }
        QTest::newRow("2.55 linear") << 2.55f << false << linear_fine << std::vector<float>{0.1f}
                                     << std::vector<float>{1, 2} << 1.0f;
        // Same maximum on the power scale: a line at 0.01 joins the tenths, which now stop at 0.9.
        // In the last row, with a maximum of 1.5, they go on to 1.4.
        QTest::newRow("2.55 power") << 2.55f << true
                                    << std::vector<float>{0.01f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f}
                                    << std::vector<float>{0.1f, 0.01f} << std::vector<float>{1, 2} << 1.0f;
        // The main lines stay below the maximum: 40 is drawn, 50 is not.
        QTest::newRow("50 linear") << 50.0f << false << std::vector<float>{} << std::vector<float>{}
                                   << std::vector<float>{10, 20, 30, 40} << 10.0f;
        // Ratio 1.5: the power scale's limit stays the maximum (15 fine steps is below 20).
        QTest::newRow("1.5 power") << 1.5f << true
                                   << std::vector<float>{0.01f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f,
                                                         1.1f, 1.2f, 1.3f, 1.4f}
                                   << std::vector<float>{0.1f, 0.01f} << std::vector<float>{1} << 1.0f;
    }
    void scaleRules()
    {
        QFETCH(float, max);
        QFETCH(bool, power);
        QFETCH(std::vector<float>, fine_lines);
        QFETCH(std::vector<float>, fine_labels);
        QFETCH(std::vector<float>, main_lines);
        QFETCH(float, base);
        const TrafficGraphScale scale = ComputeTrafficGraphScale(max, power);
        QVERIFY(SameValues(scale.fine_lines, fine_lines));
        QVERIFY(SameValues(scale.fine_labels, fine_labels));
        QVERIFY(SameValues(scale.main_lines, main_lines));
        QCOMPARE(scale.base, base);
    }

    void paintsTheScaleItComputes()
    {
        // No traffic: black only.
        const QImage empty = m_graph->grab().toImage();
        // The row of the zero line, which turns grey further down: without traffic not even the
        // axis is painted.
        QCOMPARE(Pixel(empty, m_graph->height() - 10), qRgb(0, 0, 0));

        // 2550 bytes in one second give 2.55, the maximum of the first rows of scaleRules_data(),
        // so the lines to look for are known from there.
        Sample(1, 2550);
        QCOMPARE(m_graph->maxRate(), 2.55f);
        const QRgb axis = QColor(Qt::gray).rgb();
        // Half the brightness of the main lines, which is how the two kinds of line are told
        // apart.
        const QRgb fine = QColor(Qt::gray).darker(200).rgb();
        QVERIFY(m_graph->powerScale());
        QImage image = m_graph->grab().toImage();
        QCOMPARE(Pixel(image, m_graph->height() - 10), axis);
        QCOMPARE(Pixel(image, m_graph->rateY(2)), axis);
        QCOMPARE(Pixel(image, m_graph->rateY(0.5f)), fine);
        // Between 1 and 2 the power scale has no fine lines at this maximum; after the click the
        // linear one has a line at 1.5.
        QCOMPARE(Pixel(image, m_graph->rateY(1.5f)), qRgb(0, 0, 0));

        QTest::mouseClick(m_graph.get(), Qt::LeftButton);
        QVERIFY(!m_graph->powerScale());
        // The earlier image is a snapshot, so the widget must be grabbed again. The rows are asked
        // for again too, since rateY() follows the current scale.
        image = m_graph->grab().toImage();
        QCOMPARE(Pixel(image, m_graph->rateY(1.5f)), fine);
        QCOMPARE(Pixel(image, m_graph->rateY(1)), axis);
        QTest::mouseClick(m_graph.get(), Qt::LeftButton);
        QVERIFY(m_graph->powerScale());
    }

    void samplingPace()
    {
        // The interval is the range in milliseconds divided by the 800 samples of the window: 5
        // minutes are 300000 ms, and 300000 / 800 = 375.
        for (auto [minutes, interval] : {std::pair{5, 375}, {30, 2250}, {60, 4500}, {1440, 108000}}) {
            m_graph->setGraphRange(std::chrono::minutes{minutes});
            QCOMPARE(m_graph->sampleInterval(), interval);
            QCOMPARE(m_graph->graphRange(), std::chrono::minutes{minutes});
            QVERIFY(m_graph->samplesIn().isEmpty());
        }
    }

    void windowOfEightHundred()
    {
        // A peak first, then 800 quiet samples: the peak leaves and the maximum falls.
        Sample(1, 50'000, 1000);
        QCOMPARE(m_graph->maxRate(), 50.0f);
        // With the peak this makes exactly 800 samples, so the peak is still the oldest one and
        // still sets the maximum.
        for (int i = 0; i < 799; ++i) Sample(1, 1000);
        QCOMPARE(m_graph->samplesIn().size(), 800);
        QCOMPARE(m_graph->maxRate(), 50.0f);
        // The 801st sample pushes the peak out, and the maximum has to be found again among those
        // that remain, all at 1.0.
        Sample(1, 1000, 0);
        QCOMPARE(m_graph->samplesIn().size(), 800);
        QCOMPARE(m_graph->samplesOut().size(), 800);
        QCOMPARE(m_graph->sampleTimes().size(), 800);
        QCOMPARE(m_graph->maxRate(), 1.0f);
        // Newest first; each sample's time is when its interval began.
        QCOMPARE(m_graph->sampleTimes().first(), (m_now - 1) * 1000);
        // The oldest of 800 one-second intervals began 800 seconds ago.
        QCOMPARE(m_graph->sampleTimes().last(), (m_now - 800) * 1000);
        QCOMPARE(m_graph->sampleX(0), m_graph->width() - 10);
        // Index 799 is the oldest sample; 800 is one step beyond it and lands on the left margin.
        QCOMPARE(m_graph->sampleX(800), 10);
    }

    void hoverFollowsItsSample()
    {
        // Rising rates from 1 to 20 give each sample its own height, so the pointer position below
        // fits the newest one.
        for (int i = 0; i < 20; ++i) Sample(1, 1000 * (i + 1));
        const QPoint on_newest{m_graph->sampleX(0), m_graph->rateY(m_graph->samplesIn().at(0))};
        MoveMouse(on_newest);
        QCOMPARE(m_graph->hoverIndex(), 0);
        Sample(1, 1000);
        // The pointer has not moved: the marked sample became second newest, and the mark went
        // with it.
        QCOMPARE(m_graph->hoverIndex(), 1);
        // The bottom six pixel rows mark nothing.
        MoveMouse(QPoint{on_newest.x(), m_graph->height() - 5});
        QCOMPARE(m_graph->hoverIndex(), -1);
    }

    void toolTipTime()
    {
        Sample(1, 1000);
        Sample(1, 1000);
        const QString recent = m_graph->sampleTimeText(0);
        // The newest sample began one second before m_now. While it is recent the text is the time
        // alone.
        QCOMPARE(recent, QString::fromStdString(FormatIsoTime(m_now - 1)));
        // Moves the clock without taking a sample. The sample at index 1 began at m_now - 2, so it
        // is now 82802 seconds old, just over 23 hours, and its text includes the date.
        SetMockTimeSeconds(m_now + 82'799 + 1);
        QCOMPARE(m_graph->sampleTimeText(1), QString::fromStdString(FormatIsoDateTime(m_now - 2)));
        // Samples a whole second apart show no milliseconds.
        QVERIFY(!m_graph->sampleTimeText(0).contains('.'));
    }

    void clockSteppingBack()
    {
        Sample(1, 1000);
        QCOMPARE(m_graph->samplesIn().size(), 1);
        // Backwards, then standing still: both dropped, nothing infinite reaches the scale.
        Sample(-30, 5000);
        Sample(0, 5000);
        QCOMPARE(m_graph->samplesIn().size(), 1);
        QVERIFY(std::isfinite(m_graph->maxRate()));
        // The next sample measures from the step, not from before it.
        Sample(2, 4000);
        // 4000 bytes over 2 seconds give 2.0. The 10000 bytes counted in the two dropped samples
        // are not made up for here, so a dropped sample still moves the reference for both time
        // and totals.
        QCOMPARE(m_graph->samplesIn().size(), 2);
        QCOMPARE(m_graph->samplesIn().first(), 2.0f);
        QCOMPARE(m_graph->maxRate(), 2.0f);
        // Totals that fall (a counter reset) give no negative rate either.
        m_node->received = 0;
        // The total falls from 15000 to 0 while the clock moves on normally, so here it is the
        // bytes and not the time that cause the sample to be dropped.
        Sample(1, 0);
        QCOMPARE(m_graph->samplesIn().size(), 2);
        // Grabbing runs the paint code once over the samples that are left.
        const QImage image = m_graph->grab().toImage();
        QCOMPARE(image.size(), m_graph->size());
    }

    void resetKeepsTheSharedPreviousTime()
    {
        Sample(10, 0);
        m_graph->clear();
        QVERIFY(m_graph->samplesIn().isEmpty());
        QCOMPARE(m_graph->maxRate(), 0.0f);
        // A second graph's first sample measures from the first graph's last one.
        TrafficGraphWidget other;
        other.attachClientModel(m_model.get());
        m_now += 4;
        SetMockTimeSeconds(m_now);
        m_node->received += 8000;
        // Called on the second graph directly, because Sample() would update m_graph first and use
        // up the interval.
        other.updateRates();
        QCOMPARE(other.samplesIn().size(), 1);
        // 8000 bytes over the 4 seconds since m_graph's last sample give 2.0, although this graph
        // has never sampled before.
        QCOMPARE(other.samplesIn().first(), 2.0f);
        QCOMPARE(other.sampleTimes().first(), (m_now - 4) * 1000);
    }
};

GUI_TEST_CLASS(TrafficGraphTests)

#include "trafficgraph_tests.moc"
