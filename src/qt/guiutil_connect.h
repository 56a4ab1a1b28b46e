#ifndef HALMIRET_QT_GUIUTIL_CONNECT_H
#define HALMIRET_QT_GUIUTIL_CONNECT_H

// Signal connections through which an exception escaping a slot reaches the application's
// error handling instead of Qt's event loop (which would end the process without a word). A
// failed internal check (NonFatalCheckError) goes to the application object's slot
// "handleNonFatalException", any other exception to "handleRunawayException"; both get the
// exception's text ("Unknown failure occurred." for a thrown value that is no std::exception),
// and the exception is logged first with the sender's and receiver's class names. The
// application object must have both slots, taking a QString; a missing one is an internal
// error.
//
// GuiThreadConnectionType may be asked from any thread about an object the caller keeps alive;
// the rest runs where Qt delivers the signal.

#include <util/check.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <cassert>
#include <exception>
#include <utility>

namespace GUIUtil {

/** A direct connection on `receiver`'s thread (the interface thread, for the objects of the
 *  window), else a blocking queued one, so a call from another thread waits until that thread
 *  has run it. Asks only the receiver: a worker thread asking for the application object could
 *  meet it while it is destroyed. */
Qt::ConnectionType GuiThreadConnectionType(const QObject* receiver);

/** Logs an exception caught from a slot (null for a non-standard throw) with the description
 *  "<sender class>-><receiver class>". */
void LogSlotException(const std::exception* exception, const QObject* sender, const QObject* receiver);

/** Connects `signal` of `sender` to the member `method` of `receiver` with `type`; on each
 *  emission an exception escaping the slot goes to the application's handlers as described
 *  above. */
template <typename Sender, typename Signal, typename Receiver, typename Slot>
QMetaObject::Connection ExceptionSafeConnect(Sender sender, Signal signal, Receiver receiver, Slot method,
                                             Qt::ConnectionType type = Qt::AutoConnection)
{
    return QObject::connect(
        sender, signal, receiver,
        [sender, receiver, method](auto&&... args) {
            bool ok{true};
            try {
                (receiver->*method)(std::forward<decltype(args)>(args)...);
            } catch (const NonFatalCheckError& e) {
                LogSlotException(&e, sender, receiver);
                ok = QMetaObject::invokeMethod(qApp, "handleNonFatalException", GuiThreadConnectionType(qApp),
                                               Q_ARG(QString, QString::fromStdString(e.what())));
            } catch (const std::exception& e) {
                LogSlotException(&e, sender, receiver);
                ok = QMetaObject::invokeMethod(qApp, "handleRunawayException", GuiThreadConnectionType(qApp),
                                               Q_ARG(QString, QString::fromStdString(e.what())));
            } catch (...) {
                LogSlotException(nullptr, sender, receiver);
                ok = QMetaObject::invokeMethod(qApp, "handleRunawayException", GuiThreadConnectionType(qApp),
                                               Q_ARG(QString, QStringLiteral("Unknown failure occurred.")));
            }
            assert(ok);
        },
        type);
}

} // namespace GUIUtil

#endif
