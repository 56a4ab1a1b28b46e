// The application object, each case with an application of its own, over an initialisation
// object whose node reports what the start-up and shutdown asked of it: a successful start
// shows the window; a start that fails or finds a shutdown already requested never does; a Quit
// event, the window's quit request and further requests give one shutdown, also before any
// window exists; a setting the settings model cannot read gives the box and false; the wallet
// controller is made after the start and handed to the window only with wallets enabled, and
// goes with the shutdown; the main window's identifier is 0 until there is a window; Qt's
// gesture manager is there from the application's start.

#include <interfaces/init.h>
#include <node/context.h>
#include <qt/clientmodel.h>
#include <qt/guiresources.h>
#include <qt/networkstyle.h>
#include <qt/test/childcase.h>
#include <qt/test/fakenode.h>
#include <qt/test/forwardingnode.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/timefactor.h>
#include <qt/vorlaneapplication.h>
#include <qt/vorlanegui.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <QDateTime>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

/** What the node was asked, shared by the test and the node the application owns. */
struct AppState {
    std::atomic<int> initialisations{0};
    std::atomic<int> shutdown_requests{0};
    std::atomic<int> shutdowns_run{0};
    std::atomic<bool> shutdown{false};
    std::atomic<bool> init_result{true};
    //! The start-up throws instead of answering.
    std::atomic<bool> init_throws{false};
    //! Stored as "dbcache" when not null: a value the settings model cannot read.
    common::SettingsValue bad_dbcache;
};

struct ArgsContext {
    FakeWalletLoader m_loader;
    node::NodeContext m_context;
    ArgsContext()
    {
        m_context.args = &g_args;
        m_context.wallet_loader = &m_loader;
    }
};

/** Counts the paint events the splash screen receives. */
class PaintCounter : public QObject
{
public:
    int m_splash_paints{0};
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->inherits("SplashScreen")) ++m_splash_paints;
        return false;
    }
};

/** Counts the user events delivered to it, on whichever thread it lives. */
class EventCounter : public QObject
{
public:
    std::atomic<int> m_events{0};
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::User) return QObject::event(event);
        ++m_events;
        return true;
    }
};

constexpr int EVENTS{50};

class AppNode : private ArgsContext, public ForwardingNode
{
public:
    explicit AppNode(std::shared_ptr<AppState> state) : ForwardingNode(m_context), m_state(std::move(state)) {}

    bool baseInitialize() override { return true; }
    bool runAppInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override
    {
        ++m_state->initialisations;
        if (m_state->init_throws) throw std::runtime_error("planted start-up failure");
        tip_info->block_time = QDateTime::currentSecsSinceEpoch();
        return m_state->init_result;
    }
    void runAppShutdown() override { ++m_state->shutdowns_run; }
    void startShutdown() override
    {
        ++m_state->shutdown_requests;
        m_state->shutdown = true;
    }
    bool shutdownRequested() override { return m_state->shutdown; }
    int getExitStatus() override { return 0; }
    size_t getConnectionCount(int) override { return 0; }
    bool getNetworkEnabled() override { return true; }
    bool isImportingBlocks() override { return false; }
    common::SettingsValue getStoredSetting(const std::string& name) override
    {
        if (name == "dbcache" && !m_state->bad_dbcache.IsNull()) return m_state->bad_dbcache;
        return ForwardingNode::getStoredSetting(name);
    }

private:
    std::shared_ptr<AppState> m_state;
};

class AppInit : public interfaces::Init
{
public:
    explicit AppInit(std::shared_ptr<AppState> state) : m_state(std::move(state)) {}
    std::unique_ptr<interfaces::Node> makeNode() override { return std::make_unique<AppNode>(m_state); }

private:
    std::shared_ptr<AppState> m_state;
};

} // namespace

class ApplicationTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<fs::path> m_dir;
    //! Made once the case's application exists; outlives it (the window refers to it).
    std::unique_ptr<const NetworkStyle> m_network_style;

    /** The creation steps of the start-up sequence that the case needs, then the node's start. */
    void Start(VorlaneApplication& app, AppInit& init)
    {
        m_network_style.reset(NetworkStyle::forChain(ChainType::REGTEST));
        app.setupPlatformStyle();
        app.createNode(init);
        app.createWindow(m_network_style.get());
        QVERIFY(app.baseInitialize());
        app.requestInitialize();
    }

private Q_SLOTS:
    void initTestCase()
    {
        RegisterGuiResources();
        qRegisterMetaType<VorlaneGUI*>();
        m_dir = std::make_unique<fs::path>(fs::temp_directory_path() / fs::u8path("halmiret_app_test_" +
                                                                                    std::to_string(::getpid())));
        fs::create_directories(*m_dir);
        g_args.ForceSetValue("-datadir", fs::PathToString(*m_dir));
        g_args.ForceSetValue("-chain", "regtest");
        // The node-only path, but where a case asks for wallets.
        g_args.ForceSetValue("-disablewallet", "1");
        ChooseChainParams(ChainType::REGTEST);
    }

    void cleanupTestCase()
    {
        m_network_style.reset();
        std::error_code ec;
        fs::remove_all(*m_dir, ec);
    }

    void successfulStartShowsTheWindowAndShutsDownOnce()
    {
        auto state = std::make_shared<AppState>();
        AppInit init{state};
        VorlaneApplication app;
        QSignalSpy shown(&app, &VorlaneApplication::windowShown);
        Start(app, init);
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, Stretched(20000));
        QCOMPARE(shown.at(0).at(0).value<VorlaneGUI*>(), app.window());
        QVERIFY(app.window()->isVisible());
        QVERIFY(app.clientModel());
        QCOMPARE(state->initialisations.load(), 1);

        // Every road into the shutdown, one after the other: the node is stopped once.
        Q_EMIT app.window()->quitRequested();
        QEvent quit{QEvent::Quit};
        QVERIFY(QCoreApplication::sendEvent(&app, &quit));
        app.requestShutdown();
        QTRY_COMPARE_WITH_TIMEOUT(state->shutdowns_run.load(), 1, Stretched(20000));
        QTest::qWait(100);
        QCOMPARE(state->shutdowns_run.load(), 1);
        QCOMPARE(state->shutdown_requests.load(), 1);
        QVERIFY(app.shutdownStarted());
        QVERIFY(!app.window()->isVisible());
        QVERIFY(!app.clientModel());
    }

    /** The splash screen is drawn as it appears, before start-up lets the event loop run: a
     *  blank window for the first part of a second looks like a hang. */
    void splashScreenIsPaintedWhenShown()
    {
        PaintCounter counter;
        VorlaneApplication app;
        m_network_style.reset(NetworkStyle::forChain(ChainType::REGTEST));
        app.installEventFilter(&counter);
        app.createSplashScreen(m_network_style.get());
        QVERIFY(counter.m_splash_paints > 0);
        app.removeEventFilter(&counter);
    }

    /** Qt makes its gesture manager on the first widget that grabs a gesture, and reads it on
     *  every thread that delivers an event: it is already there when the first scroll area is
     *  made while a thread of the window's delivers events (the race check sees both). */
    void gestureManagerIsMadeWithTheApplication()
    {
        VorlaneApplication app;
        const auto gesture_managers = [&app] {
            const QObjectList children = app.children();
            return std::count_if(children.begin(), children.end(),
                                 [](const QObject* child) { return child->inherits("QGestureManager"); });
        };
        QCOMPARE(gesture_managers(), 1);

        QThread deliverer;
        EventCounter receiver;
        receiver.moveToThread(&deliverer);
        deliverer.start();
        for (int i = 0; i < EVENTS; ++i) QCoreApplication::postEvent(&receiver, new QEvent{QEvent::User});
        const QScrollArea area;
        QTRY_COMPARE(receiver.m_events.load(), EVENTS);
        deliverer.quit();
        QVERIFY(deliverer.wait());
        QCOMPARE(gesture_managers(), 1);
    }

    void walletControllerOnlyWithWallets_data()
    {
        QTest::addColumn<bool>("disabled");
        QTest::newRow("wallets") << false;
        QTest::newRow("-disablewallet") << true;
    }

    void walletControllerOnlyWithWallets()
    {
        QFETCH(bool, disabled);
        g_args.ForceSetValue("-disablewallet", disabled ? "1" : "0");
        auto state = std::make_shared<AppState>();
        AppInit init{state};
        VorlaneApplication app;
        QSignalSpy shown(&app, &VorlaneApplication::windowShown);
        QVERIFY(!app.walletController());
        Start(app, init);
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, Stretched(20000));

        QCOMPARE(app.walletController() == nullptr, disabled);
        QCOMPARE(app.window()->walletController(), app.walletController());
        QCOMPARE(app.window()->walletFrame() == nullptr, disabled);
        if (!disabled) {
            // The wallet the node loaded at start-up reaches the window.
            QTRY_VERIFY_WITH_TIMEOUT(app.window()->walletFrame()->activeWalletModel(), Stretched(20000));
        }

        // The controller, and with it the wallet models, go before the node shuts down.
        QPointer<WalletController> controller{app.walletController()};
        app.requestShutdown();
        QVERIFY(controller.isNull());
        QVERIFY(!app.walletController());
        QVERIFY(!app.window()->walletController());
        QTRY_COMPARE_WITH_TIMEOUT(state->shutdowns_run.load(), 1, Stretched(20000));
        g_args.ForceSetValue("-disablewallet", "1");
    }

    void minimisedStartWithoutATrayShowsTheWindowMinimised()
    {
        auto state = std::make_shared<AppState>();
        AppInit init{state};
        g_args.ForceSetValue("-min", "1");
        VorlaneApplication app;
        QSignalSpy shown(&app, &VorlaneApplication::windowShown);
        Start(app, init);
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, Stretched(20000));
        g_args.ForceSetValue("-min", "0");
        // The offscreen platform has no system tray, so the window cannot hide in one.
        QVERIFY(!app.window()->hasTrayIcon());
        QVERIFY(app.window()->isMinimized());
        app.requestShutdown();
        QTRY_COMPARE_WITH_TIMEOUT(state->shutdowns_run.load(), 1, Stretched(20000));
    }

    void startFindingAShutdownRequestNeverShowsTheWindow()
    {
        for (const bool init_result : {true, false}) {
            auto state = std::make_shared<AppState>();
            state->init_result = init_result;
            // A failed start-up, or one that ends when a shutdown was requested during it.
            if (init_result) state->shutdown = true;
            AppInit init{state};
            VorlaneApplication app;
            QSignalSpy shown(&app, &VorlaneApplication::windowShown);
            Start(app, init);
            QTRY_COMPARE_WITH_TIMEOUT(state->shutdowns_run.load(), 1, Stretched(20000));
            QCOMPARE(state->initialisations.load(), 1);
            QCOMPARE(shown.count(), 0);
            QVERIFY(!app.window()->isVisible());
            QVERIFY(!app.clientModel());
            QCOMPARE(state->shutdown_requests.load(), 1);
        }
    }

    void mainWindowIdentifierIsZeroUntilThereIsAWindow()
    {
        auto state = std::make_shared<AppState>();
        AppInit init{state};
        VorlaneApplication app;
        QCOMPARE(app.getMainWinId(), WId{0});
        m_network_style.reset(NetworkStyle::forChain(ChainType::REGTEST));
        app.setupPlatformStyle();
        app.createNode(init);
        QCOMPARE(app.getMainWinId(), WId{0});
        app.createWindow(m_network_style.get());
        QVERIFY(app.window());
        QVERIFY(app.getMainWinId() != 0);
        QCOMPARE(app.getMainWinId(), app.window()->winId());
    }

    void quitBeforeAnyWindow()
    {
        auto state = std::make_shared<AppState>();
        AppInit init{state};
        VorlaneApplication app;
        app.setupPlatformStyle();
        app.createNode(init);
        QEvent quit{QEvent::Quit};
        QVERIFY(QCoreApplication::sendEvent(&app, &quit));
        QVERIFY(QCoreApplication::sendEvent(&app, &quit));
        QVERIFY(app.shutdownStarted());
        QVERIFY(!app.window());
        QCOMPARE(state->shutdown_requests.load(), 1);
        QCOMPARE(state->shutdowns_run.load(), 0);
    }

    void exceptionBoxesNeverWaitOnNobody_data()
    {
        QTest::addColumn<bool>("runaway");
        QTest::addColumn<bool>("answered");
        QTest::newRow("runaway, answered") << true << true;
        QTest::newRow("runaway, no one to answer") << true << false;
        QTest::newRow("internal error, no one to answer") << false << false;
    }

    void exceptionBoxesNeverWaitOnNobody()
    {
        QFETCH(bool, runaway);
        QFETCH(bool, answered);
        // A runaway exception ends the process, so each case runs in a child: this binary, this
        // case, with the variable below set.
        if (IsChildCase("APP_EXCEPTION_CHILD")) {
            auto state = std::make_shared<AppState>();
            AppInit init{state};
            VorlaneApplication app;
            std::optional<GUIUtil::BoxAnswererForTesting> answerer;
            if (answered) answerer.emplace();
            ModalCloser closer;
            closer.Then([](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                if (!box) return false;
                std::fprintf(stderr, "box: %s\n", qPrintable(box->windowTitle()));
                box->button(QMessageBox::Ok)->click();
                return true;
            });
            if (runaway) {
                // The start-up throws while the window's notificator starts its D-Bus thread,
                // which starts Qt's own: the end must leave both alone.
                state->init_throws = true;
                Start(app, init);
                QTest::qWait(Stretched(30'000));
                std::fprintf(stderr, "still running\n");
                std::exit(2);
            }
            app.handleNonFatalException(QStringLiteral("planted check failure"));
            std::fprintf(stderr, "went on\n");
            std::exit(3);
        }
        const ChildCaseEnd end = RunCaseInChild("ApplicationTests", "APP_EXCEPTION_CHILD");
        const QString& errors = end.errors;
        QVERIFY2(end.finished, qPrintable(errors));
        QVERIFY2(end.exit_code == (runaway ? 1 : 3), qPrintable(errors));
        QVERIFY2(!end.sanitizer_report, qPrintable(errors));
        if (answered) {
            QVERIFY2(errors.contains(QStringLiteral("box: Runaway exception")), qPrintable(errors));
            return;
        }
        // No box, which would have waited for ever: its words are on standard error instead.
        QVERIFY2(!errors.contains(QStringLiteral("box: ")), qPrintable(errors));
        const QString line =
            runaway
                ? QStringLiteral("Error: A fatal error occurred. Halmiret can no longer continue safely and will quit.")
                : QStringLiteral("Warning: An internal error occurred. Halmiret will attempt to continue safely.");
        QVERIFY2(errors.contains(line), qPrintable(errors));
        if (!runaway) QVERIFY2(errors.contains(QStringLiteral("planted check failure")), qPrintable(errors));
    }

    void unreadableSettingGivesTheBoxAndFalse()
    {
        auto state = std::make_shared<AppState>();
        UniValue list{UniValue::VARR};
        list.Append(UniValue{"1"});
        state->bad_dbcache = list;
        AppInit init{state};
        VorlaneApplication app;
        app.setupPlatformStyle();
        app.createNode(init);
        const GUIUtil::BoxAnswererForTesting answerer;
        ModalCloser closer;
        closer.ThenPressInBox(QMessageBox::Ok);
        QVERIFY(!app.createOptionsModel(false));
        QVERIFY(closer.Done());
        QCOMPARE(closer.Boxes().size(), size_t{1});
        QCOMPARE(closer.Boxes()[0].title, QStringLiteral("Halmiret"));
        const QString text = closer.Boxes()[0].text;
        QVERIFY2(text.startsWith("Could not read setting \"dbcache\""), qPrintable(text));
        QVERIFY2(text.contains("\nSettings file \"") && text.endsWith("settings.json\" might be corrupt or invalid."),
                 qPrintable(text));
    }
};

GUI_TEST_CLASS_OWN_APPLICATION(ApplicationTests)

#include <vorlaneapplication_tests.moc>
