// Screenshots of the Network Watch and Mempool Statistics windows with sample data, for looking
// at by eye: test/gui/monitor_screenshots.sh runs this class under a virtual X server with
// HALMIRET_SCREENSHOT_DIR set; each window is shown at the screen's top left and the whole screen
// is saved with ImageMagick's "import -window root". Without the variable the class skips.

#include <qt/clientmodel.h>
#include <qt/guinetwatch.h>
#include <qt/mempoolstats.h>
#include <qt/netwatch.h>
#include <qt/networkstyle.h>
#include <qt/test/forwardingnode.h>
#include <qt/test/guitests.h>
#include <qt/test/netwatchnode.h>

#include <kernel/chainparams_select.h>
#include <node/mempool_stats.h>
#include <script/script.h>
#include <util/chaintype.h>
#include <util/time.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

#include <cmath>
#include <memory>

namespace {

// The salt becomes the index of the spent outpoint, so networkWatch() can log the same outputs in
// each round and still get a different transaction id.
CTransactionRef SampleTx(uint32_t salt, std::vector<CTxOut> outs)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid{}, salt});
    tx.vout = std::move(outs);
    return MakeTransactionRef(std::move(tx));
}

CScript KeyScript(unsigned char tag) { return CScript() << OP_0 << std::vector<unsigned char>(20, tag); }

} // namespace

// initTestCase() fills m_dir before the other slots run, and a skip there skips them as well. Each
// slot builds its own windows and hands them to Shoot().
class MonitorScreenshots : public QObject
{
    Q_OBJECT

    QString m_dir;

    // A failed check returns from this helper only, so the calling slot goes on to its next step.
    // Hiding the window at the end keeps it out of the next picture, which takes in the whole
    // screen.
    void Shoot(QWidget& window, const QString& name)
    {
        window.move(0, 0);
        window.show();
        window.raise();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Being exposed does not mean being fully painted. The wait keeps the event loop running
        // so that pending repaints reach the screen first.
        QTest::qWait(400);
        const QString file = QDir{m_dir}.filePath(name + ".png");
        // execute() blocks until the program ends and returns a negative number if it could not
        // start or crashed, so a missing "import" fails here too.
        QCOMPARE(QProcess::execute("import", {"-window", "root", file}), 0);
        window.hide();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_dir = qEnvironmentVariable("HALMIRET_SCREENSHOT_DIR");
        if (m_dir.isEmpty()) QSKIP("HALMIRET_SCREENSHOT_DIR is not set");
        ChooseChainParams(ChainType::REGTEST);
    }

    void networkWatch()
    {
        NetWatchNode node;
        ForwardingNode iface{node.context};
        ClientModel client{iface, nullptr, nullptr};
        std::unique_ptr<NetworkStyle> style{NetworkStyle::forChain(ChainType::REGTEST)};
        GuiNetWatch window{nullptr, style.get()};
        window.attachClientModel(&client);
        NetWatchLogModel& model = *window.logModel();
        uint32_t salt{0};
        for (int round = 0; round < 3; ++round) {
            model.LogBlock(node.genesis_index, nullptr);
            model.LogTransaction(SampleTx(++salt, {{150'000'000, KeyScript(1)}, {2'345'678, KeyScript(2)}}));
            model.LogTransaction(SampleTx(++salt, {{0, CScript() << OP_RETURN << std::vector<unsigned char>{7}}, {99'000, KeyScript(3)}}));
            model.LogTransaction(SampleTx(++salt, {{5000, CScript() << OP_RETURN}, {1'234'567'890'123, CScript() << OP_TRUE}}));
        }
        Shoot(window, "netwatch");
        // The amount 2'345'678 is 0.02345678 coin and was logged once per round. The transaction
        // logged next pays it again, so it arrives while the search is active.
        window.searchField()->setText("0.02345678");
        model.LogTransaction(SampleTx(++salt, {{2'345'678, KeyScript(4)}}));
        Shoot(window, "netwatch_search");
        window.searchField()->setText("no such row");
        Shoot(window, "netwatch_search_none");
        window.attachClientModel(nullptr);
    }

    void mempoolStatistics()
    {
        node::NodeContext context;
        ForwardingNode iface{context};
        ClientModel client{iface, nullptr, nullptr};
        MempoolStats empty;
        // The recorder is a single shared instance: this target stays in force until the next
        // SetMemoryTarget() call below.
        MempoolStatsRecorder::Instance().SetMemoryTarget(0);
        empty.attachClientModel(&client);
        Shoot(empty, "mempoolstats_nodata");

        MempoolStatsRecorder::Instance().SetMemoryTarget(DEFAULT_STATS_MAX_MEMORY_TARGET);
        // 1200 samples at 3 second steps cover one hour: the first lies 3600 seconds before now,
        // the last (i = 1199) 3 seconds before now.
        const int64_t start = QDateTime::currentSecsSinceEpoch() - 3 * 1200;
        for (int i = 0; i < 1200; ++i) {
            // AddSample() is given no time, so the mock clock has to be moved before each call.
            SetMockTimeSeconds(start + 3 * i);
            const double wave = std::sin(i / 90.0);
            // The integer division i / 300 makes the last value a staircase of 1000, 1250, 1500
            // and 1750, while the first two climb steadily with a sine wave on top.
            MempoolStatsRecorder::Instance().AddSample(2000 + i + static_cast<int64_t>(400 * wave),
                                                       40'000'000 + 8000 * i + static_cast<int64_t>(3'000'000 * wave),
                                                       1000 + (i / 300) * 250);
        }
        // Zero brings the real clock back, so the window below is not stuck at the time of the
        // last sample.
        SetMockTimeSeconds(0);
        MempoolStats window;
        window.attachClientModel(&client);
        window.resize(640, 420);
        Shoot(window, "mempoolstats");
        window.objectClicked(window.rangeLabel(1));
        window.seriesCheckBox(MempoolStats::FEE)->setChecked(true);
        Shoot(window, "mempoolstats_hour_fee");
        // A theme switch changes the application's palette, which the range labels follow too.
        const QPalette light = QApplication::palette();
        QPalette dark = light;
        dark.setColor(QPalette::Window, QColor(35, 38, 41));
        dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
        // The two-argument setColor() writes all colour groups, so the disabled colour must be set
        // after WindowText or it would be overwritten.
        dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
        dark.setColor(QPalette::Base, QColor(35, 38, 41));
        QApplication::setPalette(dark);
        Shoot(window, "mempoolstats_dark");
        // The palette belongs to the whole application; left dark, it would carry over into
        // whatever runs next in this process.
        QApplication::setPalette(light);
    }
};

GUI_SHOT_CLASS(MonitorScreenshots)

#include "monitorscreenshots.moc"
