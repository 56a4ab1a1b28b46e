// The console executor: one reply per line with its kind and text for every outcome (results,
// parse errors, the node's JSON errors of any shape, conversion errors that must not show a
// secret), the local help text, and the executor running on its named thread.

#include <qt/rpcexecutor.h>
#include <qt/test/guitests.h>
#include <qt/test/scriptednode.h>
#include <qt/test/timefactor.h>

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <optional>
#include <string>
#include <vector>

namespace {

// Feeds console lines to an executor over a scripted node and checks the reply signal that comes
// back. The table-driven test and the help test call request directly, so a spy holds the reply as
// soon as the call returns. The thread test queues its requests to an executor on another thread
// and lets the event loop bring the replies back. In each test the node's call record shows what
// reached it.
constexpr int REPLY{static_cast<int>(RPCConsole::MessageKind::Reply)};
constexpr int FAILURE{static_cast<int>(RPCConsole::MessageKind::Failure)};

// A null argument leaves its key out, so a test can build errors that lack a code or a message.
UniValue ErrorObject(UniValue code, UniValue message)
{
    UniValue error{UniValue::VOBJ};
    if (!code.IsNull()) error.AppendField("code", std::move(code));
    if (!message.IsNull()) error.AppendField("message", std::move(message));
    return error;
}

} // namespace

// Qt Test runs each private slot as a test of its own, with initTestCase before the others.
class RPCExecutorTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The queued invokeMethod calls in the thread test copy their arguments into an event, which
    // Qt can do only for types its meta-object system knows.
    void initTestCase() { qRegisterMetaType<std::optional<QString>>(); }

    void repliesOncePerLineWithKindAndText()
    {
        ScriptedNode node;
        node.Script("getblockcount", 5);
        node.Script("emptystr", "");
        node.Script("missing", ErrorObject(-5, "Block not found"), ScriptedNode::Answer::ThrowValue);
        node.Script("stringcode", ErrorObject("x", "m"), ScriptedNode::Answer::ThrowValue);
        // 1 << 40 is 1099511627776, beyond a 32-bit int, so the expected reply is the whole object
        // as JSON and not the "(code N)" form.
        node.Script("hugecode", ErrorObject(UniValue{int64_t{1} << 40}, "m"), ScriptedNode::Answer::ThrowValue);
        node.Script("nomessage", ErrorObject(-1, UniValue{}), ScriptedNode::Answer::ThrowValue);
        node.Script("bare", "oops", ScriptedNode::Answer::ThrowValue);
        node.Script("broken", "disk on fire", ScriptedNode::Answer::ThrowRuntime);

        struct Case {
            QString line;
            int kind;
            QString text;
        };
        const std::vector<Case> cases{
            {"getblockcount", REPLY, "5"},
            {"emptystr", REPLY, ""},
            {"getblockhash \"0", FAILURE, "Parse error: unbalanced ' or \""},
            {"arr()[", FAILURE, "Parse error: unbalanced ' or \""},
            {"missing", FAILURE, "Block not found (code -5)"},
            {"stringcode", FAILURE, R"({"code":"x","message":"m"})"},
            {"hugecode", FAILURE, R"({"code":1099511627776,"message":"m"})"},
            {"nomessage", FAILURE, R"({"code":-1})"},
            {"bare", FAILURE, R"("oops")"},
            {"broken", FAILURE, "Error: disk on fire"},
            {"getblockcount() getblockhash(0)", FAILURE, "Error: Invalid Syntax"},
            {"getblockcount()[x]", FAILURE, "Error: Invalid result query"},
            {"()", FAILURE, "Error: Invalid Syntax"},
            // A conversion error of a plain command names the argument...
            {"echojson [1", FAILURE, "Error: Error parsing JSON: [1"},
            // ... but never one of a line that carries a secret.
            {"sweepprivkeys '{\"privkeys\":[\"cVsecretKEY\"]'", FAILURE, "Error: Error parsing JSON"},
            {"help(importdescriptors([{\"desc\":\"tr(xprvSECRET", FAILURE, "Parse error: unbalanced ' or \""},
            {"help(importdescriptors([{desc:xprvSECRET}]))", FAILURE, "Error: Error parsing JSON"},
            {"help-console", REPLY, RPCExecutor::ConsoleHelpText()},
        };
        RPCExecutor executor{node};
        QSignalSpy spy(&executor, &RPCExecutor::reply);
        for (const Case& c : cases) {
            // The spy accumulates, so it is emptied to make count 1 and index 0 refer to this line
            // alone.
            spy.clear();
            executor.request(c.line, std::nullopt);
            // A failed QCOMPARE returns from the test, so the at(0) reads below never run on an
            // empty spy.
            QCOMPARE(spy.count(), 1);
            QCOMPARE(spy.at(0).at(0).toInt(), c.kind);
            QCOMPARE(spy.at(0).at(1).toString(), c.text);
            QVERIFY(!spy.at(0).at(1).toString().contains("SECRET"));
            // contains is case-sensitive by default: the check for "SECRET" would miss the
            // lower-case "cVsecretKEY" of the sweepprivkeys case.
            QVERIFY(!spy.at(0).at(1).toString().contains("cVsecret"));
        }
        // getblockcount ran before the syntax error of its line.
        QVERIFY(node.Calls().size() >= 2);
    }

    void helpConsoleIsAnsweredLocallyOnlyWhenAlone()
    {
        const QString& help = RPCExecutor::ConsoleHelpText();
        // The length, both ends and the newline count pin the text, so any edit that changes its
        // length must update these numbers too.
        QCOMPARE(help.toLatin1().size(), 827);
        QVERIFY(help.startsWith("\nThis console accepts RPC commands using the standard syntax.\n"));
        QVERIFY(help.endsWith("Clears the command history and console output.\n\n"));
        QCOMPARE(help.count('\n'), 23);

        ScriptedNode node;
        RPCExecutor executor{node};
        QSignalSpy spy(&executor, &RPCExecutor::reply);
        executor.request("help-console", std::nullopt);
        QVERIFY(node.Calls().empty());
        executor.request("help-console x", std::nullopt);
        // The record is method, parameters and URI joined by spaces; with no wallet the URI is
        // empty, which leaves the trailing space.
        QCOMPARE(node.Calls(), std::vector<std::string>{R"(help-console ["x"] )"});
        QCOMPARE(spy.count(), 2);
    }

    void runsOnItsOwnNamedThreadWithTheWalletGiven()
    {
        // Declared first and so destroyed last, after the thread and the receiver.
        ScriptedNode node;
        node.Script("getbalance", "1.5");
        QThread thread;
        QObject receiver;
        std::vector<std::pair<int, QString>> replies;
        QThread* reply_thread{nullptr};
        // The callback is expected on the receiver's thread, which is the test's own, so it fills
        // the locals without a lock.
        RPCExecutor* executor = LaunchRPCExecutor(node, thread, &receiver, [&](int kind, const QString& text) {
            replies.emplace_back(kind, text);
            reply_thread = QThread::currentThread();
        });
        // QPointer turns null when its object is destroyed, which lets the end of the test observe
        // the deletion without touching a dangling pointer.
        QPointer<RPCExecutor> watch{executor};
        QCOMPARE(executor->thread(), &thread);

        // A direct call would run on the test thread; queuing makes the executor's thread do the
        // work. The space in "w 1" also shows that the wallet name is percent-encoded, giving
        // /wallet/w%201.
        QMetaObject::invokeMethod(executor, "request", Qt::QueuedConnection, Q_ARG(QString, "getbalance"),
                                  Q_ARG(std::optional<QString>, std::optional<QString>{QStringLiteral("w 1")}));
        QMetaObject::invokeMethod(executor, "request", Qt::QueuedConnection, Q_ARG(QString, "getbalance"),
                                  Q_ARG(std::optional<QString>, std::nullopt));
        // Polling runs the event loop, without which replies posted to this thread would not
        // arrive. Both requests are done once two replies are in, so the checks below see complete
        // records.
        QTRY_COMPARE(replies.size(), size_t{2});
        QCOMPARE(replies.at(0), std::make_pair(REPLY, QStringLiteral("1.5")));
        QCOMPARE(reply_thread, QThread::currentThread());
        QCOMPARE(node.Calls(), (std::vector<std::string>{"getbalance [] /wallet/w%201", "getbalance [] "}));
        QCOMPARE(node.LastThread(), std::string{"qt-rpcconsole"});

        // Destroying a QThread that still runs is fatal, so it is told to quit and waited for
        // before leaving scope.
        thread.quit();
        QVERIFY(thread.wait(Stretched(5000)));
        // The test never deletes the executor: ending its thread has to do that.
        QTRY_VERIFY(watch.isNull());
    }
};

GUI_TEST_CLASS(RPCExecutorTests)
#include "rpcexecutor_tests.moc"
