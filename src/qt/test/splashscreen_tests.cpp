// The splash screen with a fake node: quit requests before and after the node exists, the
// ignored close, messages raised on other threads, the progress texts, posting from another
// thread while splash screens come and go, the drawn image per network and at a device pixel
// ratio of 2.

#include <qt/guiutil_desktop.h>
#include <qt/networkstyle.h>
#include <qt/splashscreen.h>
#include <qt/test/forwardingnode.h>
#include <qt/test/guitests.h>
#include <qt/test/timefactor.h>

#include <node/context.h>
#include <util/check.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStringList>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

/** Keeps the callbacks the splash screen registers and counts shutdown requests. */
class SplashNode : public ForwardingNode
{
public:
    using ForwardingNode::ForwardingNode;
    std::atomic<int> shutdowns{0};
    // Counts the registrations now alive, not those ever made: Track adds one, and the end of the
    // returned handler takes it away. A splash screen with a node holds 3, and none may be left
    // after its destruction.
    std::atomic<int> registrations{0};
    // The three functions stay here after their registration has ended, so a test can still call
    // them and stand in for a node thread that was already inside a callback.
    interfaces::Node::InitMessageFn init_message;
    interfaces::Node::ShowProgressFn progress;
    interfaces::Node::InitWalletFn init_wallet;

    // Only counts and does not forward, so a test can ask for shutdown repeatedly and compare the
    // exact number of requests.
    void startShutdown() override { ++shutdowns; }
    std::unique_ptr<interfaces::Handler> handleInitMessage(InitMessageFn fn) override
    {
        init_message = std::move(fn);
        return Track();
    }
    std::unique_ptr<interfaces::Handler> handleShowProgress(ShowProgressFn fn) override
    {
        progress = std::move(fn);
        return Track();
    }
    std::unique_ptr<interfaces::Handler> handleInitWallet(InitWalletFn fn) override
    {
        init_wallet = std::move(fn);
        return Track();
    }

private:
    // The cleanup function holds a bare `this`, so the node must outlive each handler it gave out.
    // For that reason the tests declare the node before the splash screen, which is then destroyed
    // first.
    std::unique_ptr<interfaces::Handler> Track()
    {
        ++registrations;
        return interfaces::MakeCleanupHandler([this] { --registrations; });
    }
};

// sendEvent hands the event straight to the widget and returns when it has been handled, so the
// splash screen needs neither focus nor a visible window.
void PressKey(QWidget& widget, Qt::Key key, const QString& text, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(&widget, &press);
}

// The tolerance applies to each channel by itself and includes its limit. For the ink colour 0x17,
// which is 23, with tolerance 40, channel values from 0 to 63 pass.
bool Near(QRgb pixel, const QColor& colour, int tolerance)
{
    return std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance &&
           std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

/** Whether any pixel of `area` is nearly the ink colour #171717. */
bool HasInk(const QImage& image, const QRect& area)
{
    // bottom() and right() of a QRect are the last row and column inside it, hence `<=`: a top of
    // 2 with height 18 covers rows 2 to 19. The area must lie within the image.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (Near(image.pixel(x, y), QColor(0x17, 0x17, 0x17), 40)) return true;
        }
    }
    return false;
}

/** What the user sees of the splash window: empty when it shows its whole image, neither
 *  cropped nor stretched, in device pixels (sharp at any ratio), at one logical size whatever the
 *  ratio, and cannot be resized; otherwise what is wrong. */
QString ShowsTheWholeImage(SplashScreen& splash)
{
    const QPixmap pixmap{splash.pixmap()};
    const qreal ratio{qApp->devicePixelRatio()};
    QStringList wrong;
    // A pixmap counts in device pixels and a window in logical ones. An image 1000 pixels wide at
    // ratio 2 covers 500 logical pixels, and the window must be exactly that wide, or it crops or
    // pads the image.
    const QSize logical{int(pixmap.width() / pixmap.devicePixelRatio()),
                        int(pixmap.height() / pixmap.devicePixelRatio())};
    if (splash.size() != logical)
        wrong << QString("the window is %1x%2, its image %3x%4")
                     .arg(splash.width())
                     .arg(splash.height())
                     .arg(logical.width())
                     .arg(logical.height());
    if (pixmap.devicePixelRatio() != ratio ||
        pixmap.size() != QSize(int(logical.width() * ratio), int(logical.height() * ratio))) {
        wrong << QString("the image is %1x%2 device pixels at ratio %3, the screen's ratio is %4")
                     .arg(pixmap.width())
                     .arg(pixmap.height())
                     .arg(pixmap.devicePixelRatio())
                     .arg(ratio);
    }
    if (splash.size() != QSize(SplashScreen::WIDTH, SplashScreen::HEIGHT))
        wrong << "the logical size depends on the ratio";
    // Equal minimum and maximum sizes are what keeps a window from being resized. All faults are
    // collected before returning, so one failed run reports every mismatch.
    if (splash.minimumSize() != splash.size() || splash.maximumSize() != splash.size())
        wrong << "the window can be resized";
    return wrong.join("; ");
}
} // namespace

class SplashScreenTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<node::NodeContext> m_context;
    // The splash screens take this as a raw pointer; as a member it outlives those made inside the
    // tests.
    std::unique_ptr<NetworkStyle> m_main_style;

private Q_SLOTS:
    void initTestCase()
    {
        // Fonts are registered for the whole application, so a family already listed is not loaded
        // again.
        if (!QFontDatabase().families().contains(QStringLiteral("OCR-Vorlane"))) GUIUtil::LoadFont(QStringLiteral(":/fonts/monospace"));
        m_context = std::make_unique<node::NodeContext>();
        m_main_style.reset(NetworkStyle::forChain(ChainType::MAIN));
        QVERIFY(m_main_style);
    }

    void quitBeforeTheNodeIsForwarded()
    {
        SplashNode node(*m_context);
        SplashScreen splash(m_main_style.get());
        // A Q pressed without a node has nowhere to go and must be remembered until setNode, while
        // the A must not count. Exactly one shutdown has to come out of setNode.
        PressKey(splash, Qt::Key_Q, QStringLiteral("q"));
        PressKey(splash, Qt::Key_A, QStringLiteral("a"));
        QCOMPARE(node.shutdowns.load(), 0);
        splash.setNode(node);
        QCOMPARE(node.shutdowns.load(), 1);
        QCOMPARE(node.registrations.load(), 3);

        // Once the node exists, each request goes out at once; either case of Q counts.
        PressKey(splash, Qt::Key_Q, QStringLiteral("Q"), Qt::ShiftModifier);
        QCOMPARE(node.shutdowns.load(), 2);

        // A second node is an internal error.
        SplashNode other(*m_context);
        // Turns a failed internal check into an exception while this object lives, so the second
        // setNode can be caught. The zero registrations afterwards show that the check comes
        // before anything is registered with the other node.
        AssertionsThrowForTesting throwing;
        QVERIFY_EXCEPTION_THROWN(splash.setNode(other), NonFatalCheckError);
        QCOMPARE(other.registrations.load(), 0);
    }

    void closeIsIgnoredAndAsksForShutdown()
    {
        SplashNode node(*m_context);
        SplashScreen splash(m_main_style.get());
        splash.setNode(node);
        splash.show();
        // A new QCloseEvent starts out accepted, so finding it not accepted proves that the
        // handler ignored it. The call to close() below takes the ordinary route and returns false
        // for the same reason; each route adds one shutdown request.
        QCloseEvent close;
        QCoreApplication::sendEvent(&splash, &close);
        QVERIFY(!close.isAccepted());
        QCOMPARE(node.shutdowns.load(), 1);
        QVERIFY(!splash.close());
        QVERIFY(splash.isVisible());
        QCOMPARE(node.shutdowns.load(), 2);
    }

    void messagesFromOtherThreadsArriveQueued()
    {
        SplashNode node(*m_context);
        SplashScreen splash(m_main_style.get());
        splash.setNode(node);
        QVERIFY(node.init_message && node.progress && node.init_wallet);

        // After join() the callback has returned, yet the message is still empty, because this
        // thread has not processed events since. QTRY_COMPARE then runs the event loop until the
        // queued text arrives.
        std::thread([&] { node.init_message("Loading block index…"); }).join();
        QCOMPARE(splash.message(), QString());
        QTRY_COMPARE(splash.message(), QStringLiteral("Loading block index…"));

        const struct {
            bool resume_possible;
            int progress;
            const char* expected;
        } cases[]{
            {false, 40, "Verifying blocks…\npress q to shutdown\n40%"},
            {true, 7, "Verifying blocks…\n(press q to shutdown and continue later)\n7%"},
            {false, 100, "Verifying blocks…\npress q to shutdown\n100%"},
        };
        for (const auto& c : cases) {
            std::thread([&] { node.progress("Verifying blocks…", c.progress, c.resume_possible); }).join();
            QTRY_COMPARE(splash.message(), QString::fromUtf8(c.expected));
        }
        // Without a wallet in the build the init-wallet notification registers nothing.
        std::thread([&] { node.init_wallet(); }).join();
        QCoreApplication::processEvents();
        QCOMPARE(node.registrations.load(), 3);
    }

    void destructionEndsEveryRegistration()
    {
        SplashNode node(*m_context);
        auto splash = std::make_unique<SplashScreen>(m_main_style.get());
        splash->setNode(node);
        // Taken while the splash screen lives and shared, so the link itself survives the reset.
        // It must then notice that its splash screen is gone and not call the function it is
        // given.
        const std::shared_ptr<SplashScreenLink> link = splash->link();
        splash.reset();
        QCOMPARE(node.registrations.load(), 0);
        bool reached = false;
        link->withSplash([&](SplashScreen*) { reached = true; });
        QVERIFY(!reached);
        // A callback still under way when its registration ended reaches nothing.
        node.init_message("late");
        node.progress("late", 1, false);
        node.init_wallet();
        QCoreApplication::processEvents();
    }

    void postingFromAnotherThreadRacesDestructionCleanly()
    {
        // A worker posts as the load-wallet callback does (queued, the splash screen as receiver)
        // and raises node messages, while the interface thread makes and destroys splash screens;
        // the worker may hold the link of one already gone. Run under ThreadSanitizer where
        // available.
        QThread* const gui_thread = QThread::currentThread();
        // Guards the link and the two callbacks below, which are replaced together. The worker
        // copies them under the lock and uses the copies outside it, so a link from one round
        // never goes with callbacks from another.
        std::mutex mutex;
        std::shared_ptr<SplashScreenLink> current_link;
        interfaces::Node::InitMessageFn current_message;
        interfaces::Node::InitWalletFn current_init_wallet;
        std::atomic<bool> stop{false};
        std::atomic<int> ran{0};
        std::atomic<int> ran_elsewhere{0};

        std::thread worker([&] {
            while (!stop.load()) {
                std::shared_ptr<SplashScreenLink> link;
                interfaces::Node::InitMessageFn message;
                interfaces::Node::InitWalletFn init_wallet;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    link = current_link;
                    message = current_message;
                    init_wallet = current_init_wallet;
                }
                // No splash screen has been published yet. Once the link is set the callbacks are
                // set too, so they can be called without a check of their own.
                if (!link) {
                    std::this_thread::yield();
                    continue;
                }
                link->withSplash([&](SplashScreen* splash) {
                    // Posting happens inside withSplash, where the pointer is valid. Qt drops a
                    // queued call when its receiver is destroyed, so the function runs on a living
                    // splash screen or not at all. `splash` is captured by value because the
                    // parameter is gone by the time the call runs.
                    QMetaObject::invokeMethod(
                        splash, [&, splash] {
                            if (QThread::currentThread() != gui_thread) ++ran_elsewhere;
                            (void)splash->message().size();
                            ++ran;
                        },
                        Qt::QueuedConnection);
                });
                message("Loading wallet…");
                init_wallet();
            }
        });

        for (int i = 0; i < 40; ++i) {
            SplashNode fake(*m_context);
            auto screen = std::make_unique<SplashScreen>(m_main_style.get());
            screen->setNode(fake);
            {
                std::lock_guard<std::mutex> lock(mutex);
                current_link = screen->link();
                current_message = fake.init_message;
                current_init_wallet = fake.init_wallet;
            }
            // Gives the worker time to post, and runs what it posted. The reset that follows
            // happens while the worker may still be using this round's link and callbacks.
            QTest::qWait(2);
            QCoreApplication::processEvents();
            screen.reset();
            QCoreApplication::processEvents();
        }
        stop = true;
        // The worker posts without waiting for an answer, so joining it here cannot block on this
        // thread. Events are processed once more afterwards, and the check of `ran` makes sure
        // that some posted calls were really delivered.
        worker.join();
        QCoreApplication::processEvents();
        QCOMPARE(ran_elsewhere.load(), 0);
        QVERIFY(ran.load() > 0);
    }

    void imagePerNetwork()
    {
        SplashScreen main_splash(m_main_style.get());
        QCOMPARE(main_splash.windowTitle(), QStringLiteral("Halmiret "));
        const QString misfit{ShowsTheWholeImage(main_splash)};
        QVERIFY2(misfit.isEmpty(), qPrintable(misfit));
        const QSize screen{QGuiApplication::primaryScreen()->availableSize()};
        QVERIFY(main_splash.width() <= screen.width() && main_splash.height() <= screen.height());

        const QImage main_image = main_splash.pixmap().toImage();
        // The gradient starts at the top-left corner; the top right is empty without a suffix.
        QVERIFY(Near(main_image.pixel(1, 1), QColor(0xDE, 0x7E, 0x11), 4));
        // Starts 120 pixels from the right edge and is 115 wide, so it ends 5 pixels short of it.
        // The same rectangle must be empty on the main network and hold ink on the test network.
        const QRect suffix_corner{main_splash.width() - 120, 2, 115, 18};
        QVERIFY(!HasInk(main_image, suffix_corner));

        std::unique_ptr<NetworkStyle> test_style{NetworkStyle::forChain(ChainType::TESTNET)};
        SplashScreen test_splash(test_style.get());
        QCOMPARE(test_splash.windowTitle(), QStringLiteral("Halmiret [test]"));
        QVERIFY(HasInk(test_splash.pixmap().toImage(), suffix_corner));

        std::unique_ptr<NetworkStyle> regtest_style{NetworkStyle::forChain(ChainType::REGTEST)};
        SplashScreen regtest_splash(regtest_style.get());
        QColor tinted(0xDE, 0x7E, 0x11);
        // tintColor changes the colour in place. The check after it requires a shift of more than
        // 20 in some channel; with a weaker tint, the pixel comparison could pass for an untinted
        // image.
        regtest_style->tintColor(tinted);
        QVERIFY(!Near(tinted.rgb(), QColor(0xDE, 0x7E, 0x11), 20));
        QVERIFY(Near(regtest_splash.pixmap().toImage().pixel(1, 1), tinted, 4));

        // The wordmark and version are drawn right of the logo: ink there on every network.
        QVERIFY(HasInk(main_image, QRect(main_splash.width() / 2 + 5, 40, main_splash.width() / 2 - 10, 200)));
    }

    void pixmapAtRatioTwo()
    {
        if (qApp->devicePixelRatio() == 1.0) {
            // Also keeps the child run from starting a child of its own: there the variable is
            // set, so a ratio still at 1 fails at once.
            if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) QFAIL("QT_SCALE_FACTOR did not change the device pixel ratio");
            // The ratio is fixed when the application starts: check it in a child run.
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
            child.setProcessEnvironment(env);
            // Puts the child's error output and standard output in one stream, so readAll() below
            // can show everything when the exit code is not 0.
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("SplashScreenTests"), QStringLiteral("pixmapAtRatioTwo")});
            QVERIFY(child.waitForFinished(Stretched(60'000)));
            QVERIFY2(child.exitCode() == 0, child.readAll().constData());
            return;
        }
        QCOMPARE(qApp->devicePixelRatio(), 2.0);
        SplashScreen splash(m_main_style.get());
        const QString misfit{ShowsTheWholeImage(splash)};
        QVERIFY2(misfit.isEmpty(), qPrintable(misfit));
    }

    void showOnScreen()
    {
        // For test/gui/screenshots.sh: a splash screen per network with a progress message, on
        // the real display for HALMIRET_QT_SHOW_MS milliseconds.
        const int show_ms = qEnvironmentVariableIntValue("HALMIRET_QT_SHOW_MS");
        if (show_ms <= 0) QSKIP("set HALMIRET_QT_SHOW_MS to show the splash screens");
        const ChainType chains[]{ChainType::MAIN, ChainType::TESTNET, ChainType::REGTEST};
        // Declared before the splash screens and so destroyed after them, since each holds a raw
        // pointer to its style. The styles sit behind unique_ptr, so growing the vector does not
        // move them.
        std::vector<std::unique_ptr<NetworkStyle>> styles;
        std::vector<std::unique_ptr<SplashScreen>> splashes;
        int x = 0;
        for (const ChainType chain : chains) {
            styles.emplace_back(NetworkStyle::forChain(chain));
            auto& splash = splashes.emplace_back(std::make_unique<SplashScreen>(styles.back().get()));
            splash->move(x, 0);
            x += SplashScreen::WIDTH + 10;
            splash->show();
            // The last argument is false for the main network and true for the other two, so both
            // wordings of the quit hint are on screen.
            ShowSplashProgress(splash.get(), "Verifying blocks…", 40, chain != ChainType::MAIN);
        }
        QTest::qWait(show_ms);
    }
};

GUI_TEST_CLASS(SplashScreenTests)
#include "splashscreen_tests.moc"
