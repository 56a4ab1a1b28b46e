// The start-up thread: the tasks run on "qt-init", their results arrive queued on the interface
// thread, and nothing thrown there reaches Qt.

#include <qt/initexecutor.h>
#include <qt/test/forwardingnode.h>
#include <qt/test/guitests.h>
#include <qt/test/queuedsignalspy.h>

#include <node/context.h>
#include <util/threadnames.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>


#include <atomic>
#include <thread>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

/** A node whose main start-up and shutdown do what the test says. */
class FakeStartNode : public ForwardingNode
{
public:
    using ForwardingNode::ForwardingNode;
    // Runs on the start-up thread once release is true. Replace it before initialize(), as nothing
    // guards it against a change during the run. The default succeeds and leaves the tip
    // untouched.
    std::function<bool(interfaces::BlockAndHeaderTipInfo*)> start = [](interfaces::BlockAndHeaderTipInfo*) { return true; };
    // True lets the start-up pass straight through. A test that wants to hold it sets false before
    // initialize() and true later from another thread, hence the atomic.
    std::atomic<bool> release{true};
    std::atomic<int> starts{0};
    std::atomic<int> shutdowns{0};
    // Not atomic: written on the start-up thread before the wait, and read by the test after the
    // result has arrived.
    std::string start_thread_name;
    // The two texts differ so that a test can tell which one the executor shows.
    bilingual_str warnings{"w", "translated warnings"};

    bool runAppInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override
    {
        // Counted before the wait, so a count of 1 tells the test that the task is running, even
        // while it is held.
        ++starts;
        start_thread_name = std::string{util::ThreadGetInternalName()};
        while (!release.load()) QThread::msleep(5);
        return start(tip_info);
    }
    void runAppShutdown() override { ++shutdowns; }
    bilingual_str getWarnings() override { return warnings; }
};

// Global because qInstallMessageHandler takes a plain function pointer, which cannot carry a list
// of its own.
QStringList g_messages;
void CollectMessages(QtMsgType, const QMessageLogContext&, const QString& msg) { g_messages.append(msg); }

} // namespace

// Runs a real InitExecutor against a FakeStartNode. The usual path is: prepare the node, construct
// the executor, attach spies, call initialize(), then wait with QTRY_ macros, which keep the event
// loop turning so that queued signals can arrive. Plain comparisons straight after initialize()
// would run before any result is delivered.
class InitExecutorTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A queued signal copies its arguments by their registered type, so the type must be known
    // before the first result is sent from the other thread.
    void initTestCase() { qRegisterMetaType<interfaces::BlockAndHeaderTipInfo>(); }

    void initializeReturnsAtOnceAndTheResultArrivesOnTheInterfaceThread()
    {
        node::NodeContext context;
        FakeStartNode node{context};
        node.release = false;
        std::atomic<bool> zeroed{false};
        node.start = [&zeroed](interfaces::BlockAndHeaderTipInfo* tip) {
            zeroed = tip->block_height == 0 && tip->header_height == 0 && tip->block_time == 0 && tip->header_time == 0 &&
                     tip->verification_progress == 0.0;
            // The node fills the tip on its own thread; the slot below must get these values, 12
            // and 15, and not the zeros it began with.
            tip->block_height = 12;
            tip->header_height = 15;
            return true;
        };
        g_messages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(CollectMessages);
        InitExecutor executor{node};
        // Constructing the executor starts nothing; the task begins with initialize().
        QCOMPARE(node.starts.load(), 0);
        bool on_interface_thread{false};
        int height{-1};
        int header_height{-1};
        bool ok{false};
        // Passing this as the context object makes the lambda run on this object's thread, the
        // interface thread; without it the lambda would run where the signal is emitted.
        connect(&executor, &InitExecutor::initializeResult, this,
                [&](bool success, interfaces::BlockAndHeaderTipInfo tip) {
                    on_interface_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
                    ok = success;
                    height = tip.block_height;
                    header_height = tip.header_height;
                });
        QueuedSignalSpy results(&executor, &InitExecutor::initializeResult);
        executor.initialize();
        // Still blocked in the start-up: initialize did not wait for it.
        QTRY_COMPARE(node.starts.load(), 1);
        // The task is still held by release, so no result can exist yet.
        QCOMPARE(results.count(), 0);
        node.release = true;
        QTRY_COMPARE(results.count(), 1);
        QVERIFY(on_interface_thread);
        QVERIFY(ok);
        QCOMPARE(height, 12);
        QCOMPARE(header_height, 15);
        QVERIFY(zeroed.load());
        QCOMPARE(QString::fromStdString(node.start_thread_name), QStringLiteral("qt-init"));

        QueuedSignalSpy shutdown_results(&executor, &InitExecutor::shutdownResult);
        executor.shutdown();
        QTRY_COMPARE(shutdown_results.count(), 1);
        QCOMPARE(node.shutdowns.load(), 1);
        qInstallMessageHandler(previous);
        QVERIFY(g_messages.contains(QStringLiteral("Running initialization in thread")));
        const int shutdown_at = g_messages.indexOf(QStringLiteral("Running Shutdown in thread"));
        // Needed before the next comparison: indexOf gives -1 for a message that is absent, and -1
        // + 1 would look like a valid place in the list.
        QVERIFY(shutdown_at >= 0);
        QCOMPARE(g_messages.indexOf(QStringLiteral("Shutdown finished")), shutdown_at + 1);
    }

    void failedStartStillReportsItsResult()
    {
        node::NodeContext context;
        FakeStartNode node{context};
        node.start = [](interfaces::BlockAndHeaderTipInfo*) { return false; };
        InitExecutor executor{node};
        QueuedSignalSpy results(&executor, &InitExecutor::initializeResult);
        QueuedSignalSpy runaway(&executor, &InitExecutor::runawayException);
        executor.initialize();
        QTRY_COMPARE(results.count(), 1);
        // The first argument of the first emission, the success flag: false from the node is an
        // ordinary result, not an exception.
        QCOMPARE(results.at(0).at(0).toBool(), false);
        QCOMPARE(runaway.count(), 0);
    }

    void exceptionsBecomeRunawayExceptionWithoutAResult()
    {
        // One pass throws a std::exception and the other a plain int, so a handler for
        // std::exception alone would not be enough.
        for (const bool standard : {true, false}) {
            node::NodeContext context;
            FakeStartNode node{context};
            // The return type is written out because a body that only throws would be deduced as
            // void, which does not convert to a function returning bool.
            node.start = [standard](interfaces::BlockAndHeaderTipInfo*) -> bool {
                if (standard) throw std::runtime_error("start-up broke");
                throw 42;
            };
            InitExecutor executor{node};
            QueuedSignalSpy results(&executor, &InitExecutor::initializeResult);
            QueuedSignalSpy runaway(&executor, &InitExecutor::runawayException);
            executor.initialize();
            QTRY_COMPARE(runaway.count(), 1);
            // The signal carries the translated half of the node's warnings, not the text of the
            // exception.
            QCOMPARE(runaway.at(0).at(0).toString(), QStringLiteral("translated warnings"));
            // Give a wrongly emitted result the time to arrive.
            QTest::qWait(50);
            QCOMPARE(results.count(), 0);
        }
    }

    void destructionWaitsForARunningTask()
    {
        node::NodeContext context;
        FakeStartNode node{context};
        node.release = false;
        std::atomic<bool> finished{false};
        node.start = [&](interfaces::BlockAndHeaderTipInfo*) {
            // Set after the wait in runAppInitMain has ended, so true means that the task was
            // really released and ran on.
            finished = true;
            return true;
        };
        // Declared outside the inner block so that it outlives the executor. It must be joined
        // before it goes out of scope, as destroying a joinable std::thread ends the process.
        std::thread releaser;
        {
            InitExecutor executor{node};
            executor.initialize();
            // Without this wait the executor could be destroyed before the task had begun, and the
            // case would show nothing.
            QTRY_COMPARE(node.starts.load(), 1);
            releaser = std::thread{[&] {
                // Gives this thread time to reach the destructor while the task is still held.
                QThread::msleep(100);
                node.release = true;
            }};
        }
        // The destructor returned only once the start-up task had.
        QVERIFY(finished.load());
        releaser.join();
    }
};

GUI_TEST_CLASS(InitExecutorTests)
#include "initexecutor_tests.moc"
