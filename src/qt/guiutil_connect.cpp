/*
 * Chooses how a call reaches the receiver's thread and logs exceptions caught from slots.
 */
#include <qt/guiutil_connect.h>

#include <util/thread.h>

#include <QThread>

#include <string>

namespace GUIUtil {

Qt::ConnectionType GuiThreadConnectionType(const QObject* receiver)
{
    // A blocking queued call made on the receiver's own thread would wait for itself forever.
    return QThread::currentThread() == receiver->thread() ? Qt::DirectConnection : Qt::BlockingQueuedConnection;
}

void LogSlotException(const std::exception* exception, const QObject* sender, const QObject* receiver)
{
    const std::string description = std::string(sender->metaObject()->className()) + "->" + receiver->metaObject()->className();
    PrintExceptionContinue(exception, description);
}

} // namespace GUIUtil
