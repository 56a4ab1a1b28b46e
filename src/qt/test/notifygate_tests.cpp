// The gate between a wallet's notification threads and an interface object, each case with an
// application object of its own (or none): a notification raised on the thread that made the gate
// runs outside its lock, so that one raised on a wallet thread meanwhile is not held up, whatever
// thread the application object is on and whether there is one; a wallet thread's notifications go
// on while the application object is destroyed, and none runs once the gate is closed.

#include <qt/notifygate.h>
#include <qt/test/guitests.h>
#include <qt/test/testapplication.h>

#include <QTest>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

namespace {

using namespace std::chrono_literals;

int g_gate_argc{1};
char g_gate_program_name[]{"test_halmiret_qt"};
char* g_gate_argv[]{g_gate_program_name, nullptr};

/** Bounds a wait that a working gate never reaches. */
constexpr auto STUCK_GATE{10s};

/** Whether a notification from another thread runs while one raised on the gate's own thread is
 *  still running. */
bool WalletThreadRunsMeanwhile(NotifyGate& gate)
{
    std::future<void> other;
    std::atomic<bool> ran{false};
    bool ran_meanwhile{false};
    gate.Run([&] {
        other = std::async(std::launch::async, [&gate, &ran] { gate.Run([&ran] { ran = true; }); });
        ran_meanwhile = other.wait_for(STUCK_GATE) == std::future_status::ready && ran;
    });
    other.wait();
    return ran_meanwhile;
}

class NotifyGateTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void ownThreadRunsOutsideTheLock_data()
    {
        QTest::addColumn<bool>("application");
        QTest::addColumn<bool>("made_on_other_thread");
        QTest::newRow("application's thread") << true << false;
        QTest::newRow("no application") << false << false;
        QTest::newRow("thread other than the application's") << true << true;
    }

    void ownThreadRunsOutsideTheLock()
    {
        QFETCH(bool, application);
        QFETCH(bool, made_on_other_thread);
        std::unique_ptr<TestApplication> app;
        if (application) app = std::make_unique<TestApplication>(g_gate_argc, g_gate_argv);
        bool ran_meanwhile{false};
        const auto check = [&ran_meanwhile] {
            const auto gate{NotifyGate::Make()};
            ran_meanwhile = WalletThreadRunsMeanwhile(*gate);
            gate->Close();
        };
        if (made_on_other_thread) {
            std::thread{check}.join();
        } else {
            check();
        }
        QVERIFY(ran_meanwhile);
    }

    void walletThreadWhileTheApplicationIsDestroyed()
    {
        auto app = std::make_unique<TestApplication>(g_gate_argc, g_gate_argv);
        const auto gate{NotifyGate::Make()};
        std::atomic<int> runs{0};
        std::jthread wallet([&gate, &runs](std::stop_token stop) {
            while (!stop.stop_requested()) gate->Run([&runs] { runs.fetch_add(1, std::memory_order_relaxed); });
        });
        // The notifications go on before, while and after the application object is destroyed.
        while (runs.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
        app.reset();
        const int after_application{runs.load(std::memory_order_relaxed)};
        while (runs.load(std::memory_order_relaxed) == after_application) std::this_thread::yield();
        gate->Close();
        const int at_close{runs.load(std::memory_order_relaxed)};
        wallet.request_stop();
        wallet.join();
        QCOMPARE(runs.load(std::memory_order_relaxed), at_close);
    }
};

} // namespace

GUI_TEST_CLASS_OWN_APPLICATION(NotifyGateTests)

#include "notifygate_tests.moc"
