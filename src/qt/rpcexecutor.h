#ifndef HALMIRET_QT_RPCEXECUTOR_H
#define HALMIRET_QT_RPCEXECUTOR_H

// The node console's worker: an RPCExecutor lives on the console's own thread ("qt-rpcconsole")
// and runs one command line at a time through the console reader (qt/rpcconsole_engine.h),
// turning the outcome or the failure into exactly one `reply` line. Lines queue in the order the
// console sends them; replies cross back to the interface thread queued, in emission order.
//
// The wallet a line is addressed to travels as its name, read on the interface thread when the
// line is sent: the wallet may be unloaded before or while the line runs, and the executor never
// touches wallet objects.
//
// Secrets: a failing argument conversion quotes the argument; for a line whose filtered copy
// differs from it (a call in HISTORY_FILTER) the reply leaves the argument out.

#include <qt/rpcconsole_engine.h>

#include <QMetaType>
#include <QObject>
#include <QString>

#include <optional>
#include <utility>

class QThread;
namespace interfaces {
class Node;
}

Q_DECLARE_METATYPE(std::optional<QString>)

class RPCExecutor : public QObject
{
    Q_OBJECT

public:
    /** The node every line runs on; not owned. No parent: the thread's end deletes it. */
    explicit RPCExecutor(interfaces::Node& node);

    /** The text "help-console" shows: the two syntaxes with examples, and the console's own
     *  commands. */
    static const QString& ConsoleHelpText();

public Q_SLOTS:
    /** Runs `command`, addressed to the wallet named `wallet_name` (none when absent; "" is the
     *  default wallet's name), and emits one `reply`. Never throws. */
    void request(const QString& command, const std::optional<QString>& wallet_name);

Q_SIGNALS:
    /** One result or error line; `category` is an RPCConsole::MessageKind as int. */
    void reply(int category, const QString& command);

private:
    interfaces::Node& m_node;
};

/**
 * Starts the console's executor: a new RPCExecutor for `node` is moved to `thread`, its replies
 * go to `on_reply` run in `context`'s thread (queued), the thread's end deletes it, the thread is
 * started with its event loop and named "qt-rpcconsole" before it runs any line. Returns the
 * executor, which stays valid until `thread` has finished.
 */
template <typename ReplyFn>
RPCExecutor* LaunchRPCExecutor(interfaces::Node& node, QThread& thread, QObject* context, ReplyFn on_reply);

/** The thread half of LaunchRPCExecutor: moves `executor` to `thread`, arranges its deletion,
 *  starts and names the thread. */
RPCExecutor* StartRPCExecutorThread(RPCExecutor* executor, QThread& thread);

template <typename ReplyFn>
RPCExecutor* LaunchRPCExecutor(interfaces::Node& node, QThread& thread, QObject* context, ReplyFn on_reply)
{
    auto* executor = new RPCExecutor(node);
    QObject::connect(executor, &RPCExecutor::reply, context, std::move(on_reply));
    return StartRPCExecutorThread(executor, thread);
}

#endif
