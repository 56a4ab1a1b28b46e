// libFuzzer target for the hand-off socket on which a running window takes the payment URIs of a
// second instance: uri_handoff connects to the window's listening socket and sends the input
// after its first byte, the framing of one QString (a big-endian length in bytes, then UTF-16),
// then closes. An odd first byte sends it in two pieces with the window's events run between
// them, so a frame is also read across reads. A received URI goes to the window's URI handling.
// The socket lives in a runtime directory of the target's own.
#include <test/fuzz/fuzz.h>

#include <qt/paymentserver.h>
#include <qt/sendcoinsrecipient.h>
#include <test/util/tempdir.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocalSocket>

#include <memory>

namespace {

PaymentServer* g_server{nullptr};

void InitUriHandoff()
{
    FuzzInitRegtest();
    static test::TempDir runtime_dir;
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(fs::PathToString(runtime_dir.path())));
    static int argc{1};
    static char name[]{"fuzz"};
    static char* argv[]{name, nullptr};
    // No platform: the local server needs only the event loop (a windowing platform would leave
    // its screen to the leak check at exit).
    static QCoreApplication app{argc, argv};
    g_server = new PaymentServer(nullptr, /*start_local_server=*/true);
    g_server->uiReady();
}

/** Runs the window's events until `socket` is closed by the window (bounded). */
void RunUntilClosed(QLocalSocket& socket)
{
    QElapsedTimer timer;
    timer.start();
    while (socket.state() != QLocalSocket::UnconnectedState && timer.elapsed() < 10'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

} // namespace

FUZZ_TARGET_INIT(uri_handoff, InitUriHandoff)
{
    if (buffer.empty()) return;
    const QByteArray bytes(reinterpret_cast<const char*>(buffer.data()) + 1, static_cast<int>(buffer.size() - 1));
    QLocalSocket socket;
    socket.connectToServer(PaymentServer::localServerPath());
    Check(socket.waitForConnected(5000));
    if (buffer[0] & 1) {
        const int half = bytes.size() / 2;
        socket.write(bytes.left(half));
        socket.waitForBytesWritten(1000);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The window may have refused the frame's length already.
        if (socket.state() == QLocalSocket::ConnectedState) socket.write(bytes.mid(half));
    } else {
        socket.write(bytes);
    }
    if (socket.state() == QLocalSocket::ConnectedState) socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    RunUntilClosed(socket);
    // The window's end of the connection is deleted later.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
