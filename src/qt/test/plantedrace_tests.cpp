// A data race put here on purpose, built only with HALMIRET_PLANTED_RACE (scripts/sanitize.sh
// thread sets it), to show that ThreadSanitizer still sees a race between the window's thread and
// a node notification thread through the suppressions in force. It has the shape such faults
// take: the node's handler, on the thread that raised the signal, keeps a count in a plain member
// and hands the change to the window, and the window reads that member on its own thread. It is
// no CTest entry: sanitize.sh runs it alone and fails unless a report names it.

#include <qt/test/guitests.h>

#include <node/ui_interface.h>

#include <QCoreApplication>
#include <QTest>

#include <thread>

namespace {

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

class PlantedRaceTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void AlertCountWrittenOnTheNotificationThreadIsReadOnTheWindowThread()
    {
        AlertCountModel model;
        std::thread notifier([] { g_node_ui_signals.NotifyAlertChanged(); });
        QTRY_VERIFY(model.m_shown > 0);
        notifier.join();
    }
};

} // namespace

// Registered by name only (no CTest entry), like the picture sets.
namespace {
const bool registered_PlantedRaceTests = [] {
    GuiTestClasses().push_back({"PlantedRaceTests", []() -> QObject* { return new PlantedRaceTests; }, false, true});
    return true;
}();
} // namespace

#include "plantedrace_tests.moc"
