// Deferred RPC work through the interface's timers: a timer fires once, deleting it cancels it,
// delays beyond one QTimer interval are re-armed until their deadline (with a clock the test
// moves), and timers made on threads without an event loop still fire, on the thread that takes
// them.

#include <qt/rpctimer.h>
#include <qt/test/guitests.h>
#include <qt/test/timefactor.h>

#include <json/univalue.h>
#include <rpc/timer.h>

#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

} // namespace

class RPCTimerTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deadlineGivesBoundedIntervalsAndNeverFiresEarly()
    {
        const TimePoint start{1'000'000ms};
        struct Case {
            int64_t delay_ms;
            std::chrono::milliseconds elapsed;
            std::optional<int> next;
        };
        const std::vector<Case> cases{
            {0, 0ms, std::nullopt},
            {-5, 0ms, std::nullopt},
            {10, 0ms, 10},
            {10, 9ms, 1},
            {10, 10ms, std::nullopt},
            {10, 20ms, std::nullopt},
            {2'147'483'647, 0ms, 2'147'483'647},
            {3'000'000'000, 0ms, 2'147'483'647},
            {3'000'000'000, 2'147'483'647ms, 852'516'353},
            {3'000'000'000, 2'999'999'999ms, 1},
            {3'000'000'000, 3'000'000'000ms, std::nullopt},
            // The longest delay a caller can ask for saturates instead of wrapping into the past.
            {std::numeric_limits<int64_t>::max(), 0ms, 2'147'483'647},
            {std::numeric_limits<int64_t>::max() / 1000 * 1000, 100'000'000'000ms, 2'147'483'647},
        };
        for (const Case& c : cases) {
            const RPCTimerDeadline deadline{start, c.delay_ms};
            QCOMPARE(deadline.NextInterval(start + c.elapsed), c.next);
        }
    }

    void firesOnceAndDeletingCancels()
    {
        QtRPCTimerInterface factory;
        QCOMPARE(std::string{factory.InterfaceName()}, std::string{"Qt"});

        int fired{0};
        std::function<void()> count = [&] { ++fired; };
        std::unique_ptr<RPCTimerBase> timer{factory.CreateTimer(count, 10)};
        QTRY_COMPARE(fired, 1);
        QTest::qWait(50);
        QCOMPARE(fired, 1);

        int cancelled{0};
        std::function<void()> never = [&] { ++cancelled; };
        std::unique_ptr<RPCTimerBase> doomed{factory.CreateTimer(never, 30)};
        doomed.reset();
        QTest::qWait(100);
        QCOMPARE(cancelled, 0);

        // A zero delay still waits for the event loop: the registry makes timers under its lock.
        int immediate{0};
        std::function<void()> now = [&] { ++immediate; };
        std::unique_ptr<RPCTimerBase> zero{factory.CreateTimer(now, 0)};
        QCOMPARE(immediate, 0);
        QTRY_COMPARE(immediate, 1);
    }

    void longDelayIsRearmedUntilItsDeadline()
    {
        TimePoint now{5'000'000ms};
        int fired{0};
        std::function<void()> count = [&] { ++fired; };
        QtRPCTimerBase timer{count, 3'000'000'000, nullptr, [&] { return now; }};
        QTimer* qtimer = timer.timer();
        // Neither refused nor truncated into a short interval.
        QVERIFY(qtimer->isActive());
        QCOMPARE(qtimer->interval(), 2'147'483'647);

        // The first interval ends: the rest is armed.
        now += 2'147'483'647ms;
        qtimer->start(0);
        QTRY_COMPARE(qtimer->interval(), 852'516'353);
        QVERIFY(qtimer->isActive());
        QCOMPARE(fired, 0);

        // A run that ends a moment early (coarse timers may) re-arms for the moment left.
        now += 852'516'352ms;
        qtimer->start(0);
        QTRY_COMPARE(qtimer->interval(), 1);
        QCOMPARE(fired, 0);

        now += 1ms;
        qtimer->start(0);
        QTRY_COMPARE(fired, 1);
        QVERIFY(!qtimer->isActive());
        qtimer->start(0);
        QTest::qWait(20);
        QCOMPARE(fired, 1);
    }

    void timerMadeWithoutEventLoopFiresOnTheHomeThread()
    {
        QtRPCTimerInterface factory;
        std::atomic<int> fired{0};
        std::atomic<QThread*> fired_on{nullptr};
        std::function<void()> record = [&] {
            fired_on = QThread::currentThread();
            ++fired;
        };

        // Before the executor runs: the thread that made the factory.
        std::unique_ptr<RPCTimerBase> first;
        std::thread maker([&] { first.reset(factory.CreateTimer(record, 10)); });
        maker.join();
        QTRY_COMPARE(fired.load(), 1);
        QCOMPARE(fired_on.load(), QThread::currentThread());
        first.reset();

        // With the executor's thread set: that thread.
        QThread executor_thread;
        executor_thread.start();
        factory.SetHomeThread(&executor_thread);
        std::unique_ptr<RPCTimerBase> second;
        std::thread other([&] { second.reset(factory.CreateTimer(record, 10)); });
        other.join();
        QTRY_COMPARE(fired.load(), 2);
        QCOMPARE(fired_on.load(), &executor_thread);

        // Deleted from another thread before it fires: cancelled.
        std::unique_ptr<RPCTimerBase> third;
        std::thread again([&] { third.reset(factory.CreateTimer(record, 50)); });
        again.join();
        third.reset();
        QTest::qWait(150);
        QCOMPARE(fired.load(), 2);

        second.reset();
        factory.SetHomeThread(nullptr);
        executor_thread.quit();
        QVERIFY(executor_thread.wait(Stretched(5000)));
    }

    void timerMadeWithoutEventLoopFiresWhereTheFactoryWasMade()
    {
        // The factory's own thread, not the application object's, which the threads making
        // timers never ask for: the interface thread may be destroying it meanwhile.
        QThread factory_thread;
        factory_thread.start();
        QObject on_factory_thread;
        on_factory_thread.moveToThread(&factory_thread);
        std::unique_ptr<QtRPCTimerInterface> factory;
        QMetaObject::invokeMethod(
            &on_factory_thread, [&] { factory = std::make_unique<QtRPCTimerInterface>(); },
            Qt::BlockingQueuedConnection);
        std::atomic<QThread*> fired_on{nullptr};
        std::function<void()> record = [&] { fired_on = QThread::currentThread(); };
        std::unique_ptr<RPCTimerBase> timer;
        std::thread maker([&] { timer.reset(factory->CreateTimer(record, 10)); });
        maker.join();
        QTRY_COMPARE(fired_on.load(), &factory_thread);
        timer.reset();
        factory_thread.quit();
        QVERIFY(factory_thread.wait(Stretched(5000)));
    }

    void runsDeferredRpcWorkWhenInstalled()
    {
        QtRPCTimerInterface factory;
        QtRPCTimerInterface other;
        SetRpcTimerInterfaceIfUnset(&factory);
        SetRpcTimerInterfaceIfUnset(&other); // one is installed already: no change
        int fired{0};
        RPCRunLater("relock", [&] { ++fired; }, 0);
        QTRY_COMPARE(fired, 1);
        // A new timer under the same name replaces (and cancels) the pending one.
        RPCRunLater("relock", [&] { fired += 10; }, 1);
        RPCRunLater("relock", [&] { fired += 100; }, 0);
        QTRY_COMPARE(fired, 101);
        QTest::qWait(1200);
        QCOMPARE(fired, 101);
        ClearRpcTimerInterfaceIf(&other); // not installed: stays
        RPCRunLater("relock", [&] { ++fired; }, 0);
        QTRY_COMPARE(fired, 102);
        ClearRpcTimerInterfaceIf(&factory);
        bool refused{false};
        try {
            RPCRunLater("relock", [] {}, 0);
        } catch (const UniValue&) {
            refused = true;
        }
        QVERIFY(refused);
        ClearRpcTimers();
    }
};

GUI_TEST_CLASS(RPCTimerTests)
#include "rpctimer_tests.moc"
