// Data races put here on purpose, built only with HALMIRET_PLANTED_RACE (scripts/sanitize.sh
// thread sets it), to show that ThreadSanitizer still sees, through the suppressions in force,
// the shapes such faults take between the window's thread and the node's or wallet's threads:
//  - the node's handler keeps a count in a plain member, on the thread that raised the signal,
//    and hands the change to the window, which reads that member on its own thread;
//  - a worker thread asks for the application object, and nothing orders that before the
//    application's destruction;
//  - a worker thread blocks the signals of an object the window's thread delivers events to;
//  - a worker thread deletes an object the window's thread has delivered events to;
//  - the window's thread calls deleteLater on an object a worker thread has deleted;
//  - a worker thread emits a signal of an object whose signals the window's thread blocks;
//  - a worker thread delivers events to its own object while the application is destroyed;
//  - the window's thread connects to an object a worker thread has deleted;
//  - an application-wide filter reads, on the child the gesture manager's creation adds to the
//    application, what a worker thread wrote without a lock;
//  - a worker thread writes the pixels of an image that the window's thread then converts in
//    place, with nothing ordering the two.
// All but the first have one side wholly inside Qt, where a suppression of a Qt frame would hide
// them. Each case makes its own application object, so that one may be destroyed. It is no CTest
// entry: sanitize.sh runs it alone and fails unless a report names each case.
//
// ThreadSanitizer counts each thread's time in its releases and shares a bounded set of clock
// slots among the threads; Qt's code (an application's destruction, an event's delivery) releases
// all the time and moves through those slots. A worker that only reads, or writes relaxed, keeps
// the time it started with, which the window's thread may since have seen pass in a slot they
// shared, and then its accesses look ordered before the window's: the race went unreported in
// about one run in two. The workers below therefore release after each access (a store nothing
// acquires, so it orders nothing), which gives each access a time of its own, and the cases with
// a side inside Qt run their race over several rounds, each with objects of its own: one report is
// enough, and equal ones are reported once. The rounds stop at the first report, and a case whose
// rounds raised none fails.
//
// A race is reported only if ThreadSanitizer can still find the earlier access of the two in its
// thread's history, a bounded record of that thread's latest accesses (history_size); when it has
// gone, the race is dropped without a word. A worker that waits after its access must therefore
// wait without accessing memory: one that polled its stop flag while the window's thread made a
// scroll area (slow, a new application's style and fonts) pushed its write out of its history
// with the polls, and the race went unreported whenever the worker got the processor time to
// poll that often.

#include <qt/test/guitests.h>
#include <qt/test/testapplication.h>

#include <node/ui_interface.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QScrollArea>
#include <QStyle>
#include <QTest>

#include <atomic>
#include <functional>
#include <memory>
#include <semaphore>
#include <stop_token>
#include <thread>

/** Called by ThreadSanitizer after it printed a report (each race once; a suppressed one is no
 *  report), on the thread that found it. Not instrumented: it runs inside the report. */
extern "C" __attribute__((disable_sanitizer_instrumentation)) void __tsan_on_report(const void* report);

namespace {

std::atomic<int> g_reports{0};

} // namespace

void __tsan_on_report(const void*) { g_reports.fetch_add(1, std::memory_order_relaxed); }

namespace {

/** Whether ThreadSanitizer reported anything since it was made. */
class ReportWatch
{
public:
    bool Reported() const { return g_reports.load(std::memory_order_relaxed) > m_before; }

private:
    const int m_before{g_reports.load(std::memory_order_relaxed)};
};

constexpr char NOT_REPORTED[]{"ThreadSanitizer reported none of the rounds' races"};

int g_argc{1};
char g_program_name[]{"test_halmiret_qt"};
char* g_argv[]{g_program_name, nullptr};

class AlertCountModel : public QObject
{
    Q_OBJECT
public:
    AlertCountModel()
    {
        m_connection = g_node_ui_signals.NotifyAlertChanged.connect([this] {
            ++m_alerts;
            QMetaObject::invokeMethod(this, "Show", Qt::QueuedConnection);
            // The fault: a write after the hand-off, which nothing orders before the window's read.
            ++m_alerts;
        });
    }
    ~AlertCountModel() override { m_connection.disconnect(); }

    int m_shown{0};

public Q_SLOTS:
    void Show() { m_shown = m_alerts; }

private:
    int m_alerts{0};
    boost::signals2::connection m_connection;
};

/** Counts the user events delivered to it; the count is atomic and relaxed, so it orders nothing
 *  between the threads and leaves the faults below to be seen. */
class EventCounter : public QObject
{
public:
    std::atomic<int> m_events{0};

    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::User) return QObject::event(event);
        m_events.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
};

/** An object of the window's thread with a signal for a worker to emit. */
class Emitter : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void Ping();
};

/** Where the worker of the application's case puts what it asked for, so that it asks. */
QCoreApplication* volatile g_asked{nullptr};

/** What the worker of the gesture manager's case writes. ThreadSanitizer reports one race per
 *  address: a local could sit where an earlier case's reported object was. */
int g_worker_writes{0};

/** An application-wide filter that copies, on each child the application gets, the count the
 *  worker writes. */
class ChildAddedFilter : public QObject
{
public:
    int m_seen{0};

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The fault: a read of a plain write of another thread, which nothing orders.
        if (watched == QCoreApplication::instance() && event->type() == QEvent::ChildAdded) m_seen = g_worker_writes;
        return false;
    }
};

constexpr int EVENTS{20};
/** Rounds of each race with a side inside Qt. */
constexpr int ROUNDS{12};

void PostEvents(QObject* receiver)
{
    for (int i = 0; i < EVENTS; ++i) QCoreApplication::postEvent(receiver, new QEvent{QEvent::User});
}

/** Runs `access` on a thread of its own and returns once it has run, with nothing ordering it
 *  before the caller's later accesses: the thread releases first, so that the access has a time
 *  of its own (see above), and the caller waits without acquiring. One access, not a loop of
 *  them: a worker releasing in every round while the window's thread made its scroll area went
 *  unreported whenever another case had run before. The thread stays until the returned one is
 *  destroyed, so that its allocator keeps what it freed from being handed out again meanwhile,
 *  asleep, so that the access stays in its history (see above). */
std::jthread RunOnAnotherThread(const std::function<void()>& access)
{
    std::atomic<bool> done{false};
    std::jthread worker([&access, &done](std::stop_token stop) {
        done.store(false, std::memory_order_release);
        access();
        done.store(true, std::memory_order_release);
        std::binary_semaphore stopped{0};
        const std::stop_callback wake{stop, [&stopped] { stopped.release(); }};
        stopped.acquire();
    });
    while (!done.load(std::memory_order_relaxed)) std::this_thread::yield();
    return worker;
}

class PlantedRaceTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void AlertCountWrittenOnTheNotificationThreadIsReadOnTheWindowThread()
    {
        const ReportWatch watch;
        TestApplication app{g_argc, g_argv};
        AlertCountModel model;
        std::thread notifier([] { g_node_ui_signals.NotifyAlertChanged(); });
        QTRY_VERIFY(model.m_shown > 0);
        notifier.join();
        QVERIFY2(watch.Reported(), NOT_REPORTED);
    }

    void ApplicationAskedForWhileItIsDestroyed()
    {
        const ReportWatch watch;
        for (int round = 0; round < ROUNDS && !watch.Reported(); ++round) {
            auto app = std::make_unique<TestApplication>(g_argc, g_argv);
            // The fault: nothing orders this read before the application's end.
            const std::jthread asker = RunOnAnotherThread([] { g_asked = QCoreApplication::instance(); });
            app.reset();
        }
        QVERIFY2(watch.Reported(), NOT_REPORTED);
    }

    void SignalsBlockedOnAnotherThreadWhileEventsAreDelivered()
    {
        const ReportWatch watch;
        for (int round = 0; round < ROUNDS && !watch.Reported(); ++round) {
            TestApplication app{g_argc, g_argv};
            EventCounter receiver;
            // The fault: the flag word these write is the one delivery reads, on its own thread.
            const std::jthread blocker = RunOnAnotherThread([&receiver] {
                receiver.blockSignals(true);
                receiver.blockSignals(false);
            });
            PostEvents(&receiver);
            QTRY_COMPARE(receiver.m_events.load(std::memory_order_relaxed), EVENTS);
        }
        QVERIFY2(watch.Reported(), NOT_REPORTED);
    }

    void ObjectDeletedOnAnotherThreadAfterItsEvents()
    {
        const ReportWatch watch;
        for (int round = 0; round < ROUNDS && !watch.Reported(); ++round) {
            TestApplication app{g_argc, g_argv};
            // Made before the thread starts, so that only its life on the window's thread after
            // that start (its events) is left unordered with the delete.
            auto receiver = std::make_unique<EventCounter>();
            std::atomic<EventCounter*> doomed{nullptr};
            std::atomic<bool> deleted{false};
            std::jthread deleter([&doomed, &deleted](std::stop_token stop) {
                EventCounter* doomed_receiver{nullptr};
                while (!stop.stop_requested() &&
                       (doomed_receiver = doomed.load(std::memory_order_relaxed)) == nullptr) {
                    std::this_thread::yield();
                }
                // The fault: an object of the window's thread deleted on another.
                delete doomed_receiver;
                deleted.store(true, std::memory_order_relaxed);
            });
            PostEvents(receiver.get());
            QTRY_COMPARE(receiver->m_events.load(std::memory_order_relaxed), EVENTS);
            doomed.store(receiver.release(), std::memory_order_relaxed);
            QTRY_VERIFY(deleted.load(std::memory_order_relaxed));
        }
        QVERIFY2(watch.Reported(), NOT_REPORTED);
    }

    void DeleteLaterAfterADeleteOnAnotherThread()
    {
        const ReportWatch watch;
        for (int round = 0; round < ROUNDS && !watch.Reported(); ++round) {
            TestApplication app{g_argc, g_argv};
            auto* doomed = new QObject;
            const std::jthread deleter = RunOnAnotherThread([doomed] { delete doomed; });
            // The fault: a deletion asked for on this thread of an object another already deleted.
            doomed->deleteLater();
            // Taken back at once: delivered, it would delete the object a second time.
            QCoreApplication::removePostedEvents(doomed, QEvent::DeferredDelete);
        }
        QVERIFY2(watch.Reported(), NOT_REPORTED);
    }

    void SignalEmittedWhileTheWindowThreadBlocksSignals()
    {
        const ReportWatch watch;
        for (int round = 0; round < ROUNDS && !watch.Reported(); ++round) {
            TestApplication app{g_argc, g_argv};
            Emitter sender;
            std::atomic<int> emitted{0};
            std::atomic<int> toggled{0};
            std::jthread emitter([&sender, &emitted](std::stop_token stop) {
                // The fault: a signal of the window's object emitted here, which reads the flag
                // word the window's thread writes.
                while (!stop.stop_requested()) {
                    Q_EMIT sender.Ping();
                    // Released, so that each read has a time of its own (see above).
                    emitted.fetch_add(1, std::memory_order_release);
                }
            });
            // The toggling goes on while the worker emits, however the threads are scheduled.
            while (emitted.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
            const int before = emitted.load(std::memory_order_relaxed);
            while (emitted.load(std::memory_order_relaxed) < before + EVENTS) {
                sender.blockSignals(true);
                sender.blockSignals(false);
                // Released, so that each write has a time of its own (see above).
                toggled.fetch_add(1, std::memory_order_release);
            }
        }
        QVERIFY2(watch.Reported(), NOT_REPORTED);
    }

    void ConnectionToAnObjectDeletedOnAnotherThread()
    {
        const ReportWatch watch;
        for (int round = 0; round < ROUNDS && !watch.Reported(); ++round) {
            TestApplication app{g_argc, g_argv};
            QObject receiver;
            auto* doomed = new Emitter;
            const std::jthread deleter = RunOnAnotherThread([doomed] { delete doomed; });
            // The fault: a connection made on this thread to an object another already deleted.
            const auto connection = QObject::connect(doomed, &Emitter::Ping, &receiver, [] {});
            // Taken back at once, so that the receiver's end does not walk into the freed sender.
            QObject::disconnect(connection);
        }
        QVERIFY2(watch.Reported(), NOT_REPORTED);
    }

    void GestureManagerMadeWhileAFilterReadsAWorkersWrite()
    {
        const ReportWatch watch;
        for (int round = 0; round < ROUNDS && !watch.Reported(); ++round) {
            // A plain application makes its gesture manager, as Qt does, on the first scroll area.
            QApplication app{g_argc, g_argv};
            ChildAddedFilter filter;
            app.installEventFilter(&filter);
            // The fault: a count the filter reads, written on another thread without a lock.
            const std::jthread writer = RunOnAnotherThread([] { ++g_worker_writes; });
            const QScrollArea area;
            QVERIFY(filter.m_seen > 0);
            app.removeEventFilter(&filter);
        }
        QVERIFY2(watch.Reported(), NOT_REPORTED);
    }

    void ImageConvertedInPlaceWhileAWorkerWritesItsPixels()
    {
        // Large enough that Qt converts it in segments on its pool's threads.
        constexpr int SIDE{512};
        const ReportWatch watch;
        for (int round = 0; round < ROUNDS && !watch.Reported(); ++round) {
            TestApplication app{g_argc, g_argv};
            QImage image{SIDE, SIDE, QImage::Format_ARGB32};
            image.fill(Qt::white);
            QRgb* const pixels{reinterpret_cast<QRgb*>(image.bits())};
            // The fault: the pixels of an image the window's thread converts, written on another
            // thread, and nothing orders the two.
            const std::jthread painter = RunOnAnotherThread([pixels] {
                for (int i = 0; i < SIDE * SIDE; ++i) pixels[i] = qRgba(i % 256, 0, 0, 255);
            });
            // The formats have no converter of their own between them: Qt's generic one converts
            // the pixels where they are.
            image.convertTo(QImage::Format_BGR30);
            QCOMPARE(static_cast<const void*>(image.constBits()), static_cast<const void*>(pixels));
        }
        QVERIFY2(watch.Reported(), NOT_REPORTED);
    }

    void EventsDeliveredWhileTheApplicationIsDestroyed()
    {
        const ReportWatch watch;
        for (int round = 0; round < ROUNDS && !watch.Reported(); ++round) {
            auto app = std::make_unique<TestApplication>(g_argc, g_argv);
            std::atomic<bool> delivering{false};
            std::jthread deliverer([&delivering](std::stop_token stop) {
                // Its own object: events sent to it on its own thread are allowed.
                EventCounter receiver;
                // The fault: nothing orders these deliveries before the application's end.
                while (!stop.stop_requested()) {
                    const int delivered = receiver.m_events.load(std::memory_order_relaxed);
                    QEvent event{QEvent::User};
                    QCoreApplication::sendEvent(&receiver, &event);
                    // Released, so that each delivery has a time of its own (see above).
                    delivering.store(true, std::memory_order_release);
                    // A closing application delivers nothing.
                    if (receiver.m_events.load(std::memory_order_relaxed) == delivered) break;
                }
            });
            // The application's style is deleted in its destruction after the application has
            // marked itself closing, which the deliveries read, and before anything they call is
            // freed. The worker ends there: it races with the start of the end, and never calls
            // into a freed application, which would crash rather than race.
            QObject::connect(QApplication::style(), &QObject::destroyed, [&deliverer] {
                deliverer.request_stop();
                deliverer.join();
            });
            while (!delivering.load(std::memory_order_relaxed)) std::this_thread::yield();
            app.reset();
            QVERIFY(!deliverer.joinable());
        }
        QVERIFY2(watch.Reported(), NOT_REPORTED);
    }
};

} // namespace

// Registered by name only (no CTest entry), like the picture sets; it makes its own applications.
namespace {
const bool registered_PlantedRaceTests = [] {
    GuiTestClasses().push_back({"PlantedRaceTests", []() -> QObject* { return new PlantedRaceTests; }, true, true});
    return true;
}();
} // namespace

#include "plantedrace_tests.moc"
