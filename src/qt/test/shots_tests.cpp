// Pictures to check by eye, asserting nothing: the node window form's four pages, the traffic
// graph on both scales, the block view with a 200-transaction regtest block, and the block view
// in the middle of a template animation. Each window is shown, announced on standard output as "SHOT <name>" and kept up
// for a moment, so test/gui/shots.sh can capture the screen; with HALMIRET_SHOTS_DIR set, each
// is also grabbed into that folder (which works on the offscreen platform too). Not a CTest
// entry: it runs only when asked for by name.

#include <qt/guiblockview.h>
#include <qt/test/blockviewnode.h>
#include <qt/test/guitests.h>
#include <qt/test/shots.h>
#include <qt/trafficgraphwidget.h>

#include "ui_debugwindow.h"

#include <node/validation_signals.h>
#include <util/time.h>

#include <QComboBox>
#include <QDir>
#include <QTest>
#include <QThread>

#include <cmath>
#include <iostream>

namespace {

void Settle(GuiBlockView& view)
{
    view.waitForLayout();
    QCoreApplication::processEvents();
}

} // namespace

class GuiShots : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nodeWindowPages()
    {
        QWidget host;
        Ui_RPCConsole ui;
        ui.setupUi(&host);
        const char* names[] = {"node_information", "node_console", "node_traffic", "node_peers"};
        for (int i = 0; i < 4; ++i) {
            ui.tabWidget->setCurrentIndex(i);
            AnnounceShot(host, names[i], 300);
        }
    }

    void trafficGraph()
    {
        // Both curves over a full window, the newest sample hovered, on both scales.
        TrafficGraphWidget graph;
        graph.resize(720, 300);
        const int64_t now_ms = GetTimeSeconds() * 1000;
        for (int i = 0; i < TrafficGraphWidget::MAX_SAMPLES; ++i) {
            const float wave = 1.3f + std::sin(i * 0.04f);
            graph.addSample(now_ms - (TrafficGraphWidget::MAX_SAMPLES - i) * 2250, 1.6f * wave, 0.6f * wave + 0.05f);
        }
        AnnounceShot(graph, "traffic_power", 300);
        QTest::mouseClick(&graph, Qt::LeftButton);
        AnnounceShot(graph, "traffic_linear", 300);
    }

    void blockView()
    {
        BlockViewNode node;
        const std::vector<CTransactionRef> txs = node.Spends(200);
        GuiBlockView view{nullptr, nullptr};
        view.attachClientModel(node.Model());
        node.Mine(txs);
        Settle(view);
        AnnounceShot(view, "blockview_200tx", 300);

        // A template of half of them, then one of the other half plus a quarter: shared circles
        // glide, new ones fall in; the picture is taken between two steps.
        view.chooser()->setCurrentIndex(0);
        ValidationSignals& signals = *node.Node().Signals();
        signals.NewBlockTemplate(node.Template({txs.begin(), txs.begin() + 100}));
        Settle(view);
        signals.NewBlockTemplate(node.Template({txs.begin() + 50, txs.end()}));
        view.waitForLayout();
        QCoreApplication::processEvents();
        QTest::qWait(120);
        const QString dir = qEnvironmentVariable("HALMIRET_SHOTS_DIR");
        if (!dir.isEmpty()) view.grab().save(dir + "/blockview_animation.png");
        std::cout << "SHOT blockview_animation" << std::endl;
        // Hold the frame for the capture: no further animation steps while it is taken.
        QThread::msleep(800);
    }
};

GUI_SHOT_CLASS(GuiShots)

#include "shots_tests.moc"
