/*
 * Runs console lines and turns the outcome of a line, good or bad, into a signal. request() is a
 * slot, so once StartRPCExecutorThread() has moved the object, queued calls run on that thread,
 * one after another. Inside it, the inner try handles the failures with a known shape, a thrown
 * JSON error or an argument that does not convert; the outer one takes the remaining standard
 * exceptions. HidesArguments() is consulted only on the conversion path, to choose between the
 * real error text and a fixed one.
 */
#include <qt/rpcexecutor.h>

#include <json/univalue.h>
#include <util/threadnames.h>

#include <QThread>
#include <QTimer>

#include <exception>
#include <string>

namespace {

/** The reply when a conversion error would quote a sensitive argument. */
constexpr const char* HIDDEN_CONVERSION_ERROR{"Error parsing JSON"};

/** Whether the line's filtered copy differs from it; a line that cannot be filtered counts as
 *  sensitive. */
bool HidesArguments(const std::string& line)
{
    try {
        std::string unused;
        std::string filtered;
        // A dry run with no node and `execute` false: only the filtered copy matters. An
        // unbalanced line gives false and so counts as sensitive.
        if (!RPCConsole::RPCParseCommandLine(nullptr, unused, line, /*execute=*/false, &filtered)) return true;
        return filtered != line;
    } catch (const std::exception&) {
        return true;
    }
}

} // namespace

RPCExecutor::RPCExecutor(interfaces::Node& node) : QObject(nullptr), m_node{node} {}

const QString& RPCExecutor::ConsoleHelpText()
{
    static const QString text = QString::fromLatin1(
        "\n"
        "This console accepts RPC commands using the standard syntax.\n"
        "   example:    getblockhash 0\n"
        "\n"
        "This console can also accept RPC commands using the parenthesized syntax.\n"
        "   example:    getblockhash(0)\n"
        "\n"
        "Commands may be nested when specified with the parenthesized syntax.\n"
        "   example:    getblock(getblockhash(0) 1)\n"
        "\n"
        "A space or a comma can be used to delimit arguments for either syntax.\n"
        "   example:    getblockhash 0\n"
        "               getblockhash,0\n"
        "\n"
        "Named results can be queried with a non-quoted key string in brackets using the parenthesized syntax.\n"
        "   example:    getblock(getblockhash(0) 1)[tx]\n"
        "\n"
        "Results without keys can be queried with an integer in brackets using the parenthesized syntax.\n"
        "   example:    getblock(getblockhash(0),1)[tx][0]\n"
        "\n"
        "Console Commands:\n"
        "   /clearhistory    Clears the command history and console output.\n"
        "\n");
    return text;
}

void RPCExecutor::request(const QString& command, const std::optional<QString>& wallet_name)
{
    const int reply_kind = static_cast<int>(RPCConsole::MessageKind::Reply);
    const int failure_kind = static_cast<int>(RPCConsole::MessageKind::Failure);
    try {
        // The newline belongs to the line in every use below, so the filtered copy is compared
        // with the same text that was run.
        const std::string line = command.toStdString() + "\n";
        if (line == "help-console\n") {
            Q_EMIT reply(reply_kind, ConsoleHelpText());
            return;
        }
        try {
            std::string result;
            if (!RPCConsole::RPCParseCommandLine(&m_node, result, line, /*execute=*/true, nullptr, wallet_name)) {
                Q_EMIT reply(failure_kind, QStringLiteral("Parse error: unbalanced ' or \""));
                return;
            }
            Q_EMIT reply(reply_kind, QString::fromStdString(result));
        } catch (const UniValue& error) {
            // A thrown value need not hold a code and a message. {"code":-8,"message":"Out of
            // range"} becomes "Out of range (code -8)"; when a field is absent or has another
            // type, the whole value is shown as JSON.
            try {
                const int code = error["code"].getInt<int>();
                const std::string& message = error["message"].AsString();
                Q_EMIT reply(failure_kind, QString::fromStdString(message) + " (code " + QString::number(code) + ")");
            } catch (const std::runtime_error&) {
                Q_EMIT reply(failure_kind, QString::fromStdString(error.Serialize()));
            }
        } catch (const RPCConsole::ArgumentConversionError& e) {
            const std::string message = HidesArguments(line) ? HIDDEN_CONVERSION_ERROR : e.what();
            Q_EMIT reply(failure_kind, QStringLiteral("Error: ") + QString::fromStdString(message));
        }
    } catch (const std::exception& e) {
        // Shows what() as it stands, so an error that may quote an argument has to be caught in
        // the inner try.
        Q_EMIT reply(failure_kind, QStringLiteral("Error: ") + QString::fromStdString(e.what()));
    }
}

RPCExecutor* StartRPCExecutorThread(RPCExecutor* executor, QThread& thread)
{
    // A queued call stores its arguments by meta type, so the optional must be registered before
    // the first request crosses threads.
    qRegisterMetaType<std::optional<QString>>();
    executor->moveToThread(&thread);
    // Qt still handles deferred deletions as a thread finishes, so the executor is destroyed on
    // its own thread.
    QObject::connect(&thread, &QThread::finished, executor, &QObject::deleteLater);
    thread.start(QThread::InheritPriority);
    // With the executor as context the lambda runs on the new thread, which is the one that has to
    // be renamed.
    QTimer::singleShot(0, executor, [] { util::RenameThread("qt-rpcconsole"); });
    return executor;
}
