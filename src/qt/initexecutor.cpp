/*
 * Posts the node's blocking calls as lambdas to a context object whose thread's event loop runs
 * them. Each lambda ends in a result signal or, when something throws, in the shared exception
 * reporter.
 */
#include <qt/initexecutor.h>

#include <util/thread.h>
#include <util/threadnames.h>

#include <QDebug>
#include <QMetaObject>

InitExecutor::InitExecutor(interfaces::Node& node) : QObject(), m_node{node}
{
    // Only the context object changes thread; the executor stays on its creator's, so just the
    // posted lambdas run on the worker.
    m_worker_context.moveToThread(&m_worker_thread);
    m_worker_thread.start();
}

InitExecutor::~InitExecutor()
{
    qDebug() << __func__ << ": Stopping thread";
    m_worker_thread.quit();
    // Destroying a QThread that still runs aborts the program, and a running task still uses this
    // object.
    m_worker_thread.wait();
    qDebug() << __func__ << ": Stopped thread";
}

void InitExecutor::reportRunawayException(const std::exception* e)
{
    PrintExceptionContinue(e, "Runaway exception");
    Q_EMIT runawayException(QString::fromStdString(m_node.getWarnings().translated));
}

void InitExecutor::initialize()
{
    QMetaObject::invokeMethod(&m_worker_context, [this] {
        try {
            util::RenameThread("qt-init");
            qDebug() << "Running initialization in thread";
            interfaces::BlockAndHeaderTipInfo tip_info{};
            const bool success = m_node.runAppInitMain(&tip_info);
            // A start-up that returns false also arrives here, not as an exception.
            Q_EMIT initializeResult(success, tip_info);
        } catch (const std::exception& e) {
            reportRunawayException(&e);
        } catch (...) {
            reportRunawayException(nullptr);
        }
    }, Qt::QueuedConnection);
}

void InitExecutor::shutdown()
{
    QMetaObject::invokeMethod(&m_worker_context, [this] {
        try {
            qDebug() << "Running Shutdown in thread";
            m_node.runAppShutdown();
            qDebug() << "Shutdown finished";
            // Skipped when runAppShutdown throws; runawayException is then the only answer.
            Q_EMIT shutdownResult();
        } catch (const std::exception& e) {
            reportRunawayException(&e);
        } catch (...) {
            reportRunawayException(nullptr);
        }
    }, Qt::QueuedConnection);
}
