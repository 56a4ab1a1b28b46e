#ifndef HALMIRET_QT_INITEXECUTOR_H
#define HALMIRET_QT_INITEXECUTOR_H

// Runs the node's main start-up and its shutdown on a worker thread of its own ("qt-init"), so
// that the interface thread keeps serving the event loop (splash screen, start-up messages, the
// node's questions) meanwhile. The outcomes come back as signals, queued to the interface thread.
//
// Made without a parent on the interface thread, which runs its slots and its destructor. The
// tasks run one after the other on the worker in the order they were posted. Nothing thrown on
// the worker reaches Qt: every exception becomes runawayException.

#include <interfaces/node.h>

#include <QObject>
#include <QString>
#include <QThread>

#include <exception>

Q_DECLARE_METATYPE(interfaces::BlockAndHeaderTipInfo)

class InitExecutor : public QObject
{
    Q_OBJECT

public:
    /** Starts the worker thread at once; no node call happens until a slot is triggered. `node`
     *  must outlive the executor. */
    explicit InitExecutor(interfaces::Node& node);
    /** Quits the worker and waits for it without a limit: a running task completes first. */
    ~InitExecutor() override;

public Q_SLOTS:
    /** Posts the start-up task and returns at once. */
    void initialize();
    /** Posts the shutdown task and returns at once. */
    void shutdown();

Q_SIGNALS:
    void initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info);
    void shutdownResult();
    void runawayException(const QString& message);

private:
    /** Logs the exception (none for a non-standard one) and emits runawayException with the
     *  node's translated warnings. */
    void reportRunawayException(const std::exception* e);

    interfaces::Node& m_node;
    QObject m_worker_context;
    QThread m_worker_thread;
};

#endif
