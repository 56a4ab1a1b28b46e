// The payment-URI handler: queueing until the window is ready, the messages for bad URIs, and
// the hand-off between two instances over the local socket, including senders that misbehave.

#include <kernel/chainparams_select.h>
#include <qt/guiutil_dialogs.h>
#include <qt/paymentserver.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/timefactor.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <util/chaintype.h>

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>
#include <QUrl>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
/** The longest path a Unix socket address holds. */
constexpr int MAX_SOCKET_PATH_BYTES{107};

// Puts the seed in the first byte of an otherwise default hash, so different seeds give different
// addresses. The encoding follows the chain chosen in initTestCase(), which must therefore run
// first.
QString ValidAddress(unsigned char seed)
{
    uint160 hash;
    *hash.begin() = seed;
    return QString::fromStdString(DestinationToAddress(WitnessV0KeyHash(hash)));
}

/** Collects the given texts as a start's command line would. */
void Collect(const std::vector<std::string>& args)
{
    // The first entry stands where a program's own name does in argv; the texts under test start
    // at index 1.
    std::vector<std::string> owned{"halmiret-qt"};
    owned.insert(owned.end(), args.begin(), args.end());
    // These pointers lead into the strings of owned, so that list must be complete before the
    // loop. Adding to it later could move the strings and leave argv pointing at freed memory.
    std::vector<char*> argv;
    for (std::string& a : owned) argv.push_back(a.data());
    PaymentServer::collectUrisFromArguments(int(argv.size()), argv.data());
}

// The recipient is the signal's first argument. QSignalSpy keeps it as a QVariant, which works
// because initTestCase() registers the type.
QString RequestAddress(const QList<QVariant>& signal)
{
    return signal.at(0).value<SendCoinsRecipient>().address;
}
} // namespace

// Each case plays one or both sides of the hand-off inside a single process: Collect() fills the
// static queue, forwardUrisToRunningInstance() sends it, and a PaymentServer in the same thread
// receives it. The server reads only while events are processed, so results that cross the socket
// are awaited with the QTRY macros. QtTest calls init() before each case.
class PaymentServerTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Must come before the first ValidAddress() call, as the address prefix depends on the
        // chain.
        ChooseChainParams(ChainType::REGTEST);
        qRegisterMetaType<SendCoinsRecipient>();
    }

    void init()
    {
        // Empties the process-wide queue between cases.
        PaymentServer drain(nullptr, /*start_local_server=*/false);
        // No receiver is connected to this server's signals, so URIs left by an earlier case end
        // here and cannot add to the next one's counts.
        drain.uiReady();
    }

    void serverNameFollowsTheDataDirectory()
    {
        const QString name = PaymentServer::localServerName();
        QVERIFY(name.startsWith(QStringLiteral("HalmiretQt")));
        bool numeric = false;
        // The prefix "HalmiretQt" is ten characters long, so mid(10) is the rest. A name without a
        // number fails too, because an empty string does not convert.
        name.mid(10).toUInt(&numeric);
        QVERIFY(numeric);
        const QString in_runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")) + QLatin1Char('/') + name;
        // The limit counts encoded bytes, not characters. A longer path cannot live in the runtime
        // folder, which is the subject of the next case.
        if (QFile::encodeName(in_runtime).size() <= MAX_SOCKET_PATH_BYTES) {
            QCOMPARE(PaymentServer::localServerPath(), in_runtime);
        }
    }

    void aRuntimeFolderTooDeepForASocketFallsBackToAShortPrivateOne()
    {
        // A runtime folder of this user's, closed to others, whose path leaves no room for the
        // socket's name.
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        QByteArray deep = runtime + '/';
        // Pads the path to 100 bytes: "/run/user/1000/" has 15, so 85 letters follow. A slash and
        // a name of at least 11 characters then make 112 or more, over the limit of 107. The
        // minimum of 1 keeps the folder distinct when the runtime path is already long.
        deep += QByteArray(std::max<int>(1, 100 - deep.size()), 'd');
        // A folder that an interrupted run left behind serves as well, hence EEXIST counts as
        // success.
        QVERIFY(::mkdir(deep.constData(), 0700) == 0 || errno == EEXIST);
        QVERIFY(deep.size() >= 100);
        qputenv("XDG_RUNTIME_DIR", deep);
        // A failed check returns from the function at once, so the variable is restored by a
        // guard. The server below is declared later and thus destroyed earlier, while the deep
        // path is still set.
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_RUNTIME_DIR", runtime);
            ::rmdir(deep.constData());
        });

        const QString path = PaymentServer::localServerPath();
        QVERIFY2(QFile::encodeName(path).size() <= MAX_SOCKET_PATH_BYTES, qPrintable(path));
        // Only the folder changes in the fallback; the socket's name stays the same, so a sender
        // and a server work out the same path.
        QVERIFY(path.endsWith(QLatin1Char('/') + PaymentServer::localServerName()));
        struct stat folder;
        // lstat() does not follow links, so a symbolic link to a folder would fail the S_ISDIR
        // check below.
        QCOMPARE(::lstat(QFile::encodeName(QFileInfo(path).path()).constData(), &folder), 0);
        QVERIFY(S_ISDIR(folder.st_mode));
        QCOMPARE(folder.st_uid, ::geteuid());
        // Mask 077 picks the rights of group and others: 0700 gives 0, while 0750 would give 050.
        QCOMPARE(int(folder.st_mode & 077), 0);

        // A later start finds the server where it listens.
        PaymentServer server(nullptr);
        // The listener is found as a child object of the server, which spares the class a getter
        // made for tests.
        auto* listener = server.findChild<QLocalServer*>();
        QVERIFY(listener && listener->isListening());
        server.uiReady();
        QSignalSpy requests(&server, &PaymentServer::receivedPaymentRequest);
        // Collected only after uiReady(), which would otherwise have taken the URI from the queue
        // and left nothing to forward.
        Collect({"halmiret:" + ValidAddress(10).toStdString()});
        QVERIFY(PaymentServer::forwardUrisToRunningInstance());
        QTRY_COMPARE(requests.count(), 1);
        QCOMPARE(RequestAddress(requests.at(0)), ValidAddress(10));
    }

    void aServerThatCannotListenShowsNoBoxNoOneCanAnswer()
    {
        // A folder in the socket's place: not removed, and listening there fails.
        const QString path = PaymentServer::localServerPath();
        QVERIFY(QDir().mkdir(path));
        const auto remove = qScopeGuard([&] { QDir().rmdir(path); });
        // The case depends on this platform: nobody sees its windows, so a modal box would wait
        // forever.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
        ModalCloser closer;
        // An answer is prepared in case a box does appear; the last check then expects that none
        // was recorded.
        closer.ThenPressInBox(QMessageBox::Ok);
        {
            // Listening is tried in the constructor. The inner scope also ends the server before
            // the boxes are counted, so its destructor is covered too.
            PaymentServer server(nullptr);
            auto* listener = server.findChild<QLocalServer*>();
            QVERIFY(listener && !listener->isListening());
        }
        QVERIFY(closer.Boxes().empty());
    }

    void urisWaitForTheWindowAndRepeatsCountOnce()
    {
        const QString a = QStringLiteral("halmiret:") + ValidAddress(1);
        const QString b = QStringLiteral("HalMiret:") + ValidAddress(2) + QStringLiteral("?amount=1");
        // Of these six arguments only a and b may count: the two that start with a dash and the
        // file path give neither a request nor a message. The mixed-case scheme of b is accepted.
        Collect({a.toStdString(), "-flag", ("-" + a).toStdString(), "/etc/hostname", a.toStdString(), b.toStdString()});

        QObject application; // where the desktop's open-file events arrive
        // Owned by application, which deletes it, so the plain new needs no matching delete.
        auto* server = new PaymentServer(&application, /*start_local_server=*/false);
        QSignalSpy requests(server, &PaymentServer::receivedPaymentRequest);
        QSignalSpy messages(server, &PaymentServer::message);
        // By now a has been offered twice and b twice; the event below offers a for the third
        // time. Two requests must remain.
        server->handleURIOrFile(b);
        QFileOpenEvent open_url{QUrl(a)};
        // A plain QObject does not accept an open-file event by itself, so a true result shows
        // that the server took it on its parent's behalf.
        QVERIFY(QCoreApplication::sendEvent(&application, &open_url));
        QCOMPARE(requests.count(), 0);

        server->uiReady();
        QCOMPARE(requests.count(), 2);
        QCOMPARE(messages.count(), 0);
        // The order in which queued URIs come out is not part of the contract, so both lists are
        // sorted before they are compared.
        QStringList addresses{RequestAddress(requests.at(0)), RequestAddress(requests.at(1))};
        addresses.sort();
        QStringList expected{ValidAddress(1), ValidAddress(2)};
        expected.sort();
        QCOMPARE(addresses, expected);

        // Once ready, each URI is handled as it comes; an empty open-file event is consumed.
        QVERIFY(QCoreApplication::sendEvent(&application, &open_url));
        // The same URI counts again here: repeats are merged only while they wait in the queue.
        QCOMPARE(requests.count(), 3);
        QFileOpenEvent empty{QString()};
        QVERIFY(QCoreApplication::sendEvent(&application, &empty));
        // The sum covers both signals: the empty event may cause neither a request nor a message.
        QCOMPARE(requests.count() + messages.count(), 3);
    }

    void badUrisGiveMessages()
    {
        PaymentServer server(nullptr, /*start_local_server=*/false);
        server.uiReady();
        QSignalSpy requests(&server, &PaymentServer::receivedPaymentRequest);
        // Each message carries its title at index 0, its text at 1 and its style at 2. The spy
        // keeps all messages, so the indexes below grow through the case.
        QSignalSpy messages(&server, &PaymentServer::message);
        const unsigned int warning = 1;
        const unsigned int error = GUIUtil::MSG_STYLE_ERROR;

        // The double slash is refused with a message of its own before any parsing. The scheme is
        // matched without regard to case, and the text quotes it in small letters.
        server.handleURIOrFile(QStringLiteral("Halmiret://") + ValidAddress(1));
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.at(0).at(1).toString(), QStringLiteral("'halmiret://' is not a valid URI. Use 'halmiret:' instead."));
        QCOMPARE(messages.at(0).at(2).toUInt(), error);

        // The address is good, but a bad amount makes the whole URI unreadable; this is a warning,
        // not an error.
        server.handleURIOrFile(QStringLiteral("halmiret:") + ValidAddress(1) + QStringLiteral("?amount=-1"));
        QCOMPARE(messages.count(), 2);
        QVERIFY(messages.at(1).at(1).toString().startsWith(QStringLiteral("URI cannot be parsed!")));
        QCOMPARE(messages.at(1).at(2).toUInt(), warning);

        // An address of another network: the decoder's own words.
        server.handleURIOrFile(QStringLiteral("halmiret:ghlm1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"));
        QCOMPARE(messages.count(), 3);
        QCOMPARE(messages.at(2).at(0).toString(), QStringLiteral("URI handling"));
        QVERIFY(!messages.at(2).at(1).toString().isEmpty());
        QCOMPARE(messages.at(2).at(2).toUInt(), error);

        // With a payment-request parameter the refusal comes first.
        server.handleURIOrFile(QStringLiteral("halmiret:nonsense?r=https://example.com/pay"));
        // One URI adds two messages, taking the count from 3 to 5: the refusal as a warning, then
        // an error for the address "nonsense".
        QCOMPARE(messages.count(), 5);
        QVERIFY(messages.at(3).at(1).toString().startsWith(QStringLiteral("Cannot process payment request because BIP70 is not supported.\n")));
        QCOMPARE(messages.at(3).at(2).toUInt(), warning);
        QCOMPARE(messages.at(4).at(2).toUInt(), error);

        QTemporaryFile file;
        QVERIFY(file.open());
        server.handleURIOrFile(file.fileName());
        QCOMPARE(messages.count(), 6);
        QCOMPARE(messages.at(5).at(0).toString(), QStringLiteral("Payment request file handling"));
        // Neither a path without a file nor another scheme is reported, so the count stays at 6.
        server.handleURIOrFile(file.fileName() + QStringLiteral(".missing"));
        server.handleURIOrFile(QStringLiteral("mailto:someone"));
        QCOMPARE(messages.count(), 6);
        QCOMPARE(requests.count(), 0);
    }

    void handOffBetweenTwoInstances()
    {
        // init() has just emptied the queue, and no server is listening yet.
        QVERIFY(!PaymentServer::forwardUrisToRunningInstance()); // nothing to hand over

        PaymentServer first(nullptr);
        auto* listener = first.findChild<QLocalServer*>();
        QVERIFY(listener && listener->isListening());
        first.uiReady();
        QSignalSpy requests(&first, &PaymentServer::receivedPaymentRequest);

        const QString a = QStringLiteral("halmiret:") + ValidAddress(3);
        const QString b = QStringLiteral("halmiret:") + ValidAddress(4) + QStringLiteral("?label=two");
        Collect({a.toStdString(), b.toStdString()});
        QVERIFY(PaymentServer::forwardUrisToRunningInstance());
        QTRY_COMPARE(requests.count(), 2);
        QStringList addresses{RequestAddress(requests.at(0)), RequestAddress(requests.at(1))};
        addresses.sort();
        QStringList expected{ValidAddress(3), ValidAddress(4)};
        expected.sort();
        QCOMPARE(addresses, expected);

        // The queue is left as it was: the same URIs can be offered again.
        QVERIFY(PaymentServer::forwardUrisToRunningInstance());
        // Two more requests arrive, 4 in all: once the window is ready, the receiver does not
        // filter out URIs it has seen before.
        QTRY_COMPARE(requests.count(), 4);
    }

    void oneConnectionPerUri()
    {
        // A bare QLocalServer in the place of a PaymentServer exposes the bytes that the sender
        // really writes.
        QLocalServer plain;
        // Gives the socket owner-only access, the same as socketIsOwnerOnly() expects of the real
        // server.
        plain.setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(plain.listen(PaymentServer::localServerPath()));
        const QString a = QStringLiteral("halmiret:") + ValidAddress(3);
        const QString b = QStringLiteral("halmiret:") + ValidAddress(4);
        Collect({a.toStdString(), b.toStdString()});
        // Nothing here ever replies to the sender, so success means that the URIs were sent, not
        // that they were handled.
        QVERIFY(PaymentServer::forwardUrisToRunningInstance());

        QStringList received;
        for (int i = 0; i < 2; ++i) {
            QVERIFY(plain.waitForNewConnection(1000));
            // The server is the socket's parent, but deleting the socket first is allowed and
            // removes it from the parent. It is declared inside the loop, so it goes before plain
            // does.
            std::unique_ptr<QLocalSocket> socket{plain.nextPendingConnection()};
            QVERIFY(socket);
            // Reads on until the sender has closed and at least the four length bytes are there;
            // 200 ms of silence ends the wait. Stopping sooner would make the atEnd() check below
            // meaningless.
            while (socket->bytesAvailable() < 4 || socket->state() == QLocalSocket::ConnectedState) {
                if (!socket->waitForReadyRead(200)) break;
            }
            QDataStream in(socket.get());
            // Both sides must use the same stream version. A string travels as a four-byte length
            // in bytes, then UTF-16 text: "ab" takes 4 + 4 = 8 bytes.
            in.setVersion(QDataStream::Qt_4_0);
            QString uri;
            in >> uri;
            // Nothing may follow the string, which is what limits a connection to one URI.
            QVERIFY(in.atEnd());
            received.append(uri);
        }
        QVERIFY(!plain.hasPendingConnections());
        received.sort();
        QStringList expected{a, b};
        expected.sort();
        QCOMPARE(received, expected);
    }

    void noServerMeansNoHandOff()
    {
        // With a URI in the queue, the false below comes from the missing server and not from an
        // empty queue.
        Collect({"halmiret:" + ValidAddress(5).toStdString()});
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!PaymentServer::forwardUrisToRunningInstance());
        // The sender must give up early, since a start of the program waits for this answer.
        QVERIFY(timer.elapsed() < 1500);
    }

    void misbehavingSendersLeaveTheLoopResponsive()
    {
        PaymentServer server(nullptr);
        server.uiReady();
        QSignalSpy requests(&server, &PaymentServer::receivedPaymentRequest);
        const QString path = PaymentServer::localServerPath();

        // Connects and never sends a byte, so only a deadline on the server's side can end it.
        QLocalSocket silent;
        silent.connectToServer(path);
        QVERIFY(silent.waitForConnected(1000));

        QLocalSocket huge;
        huge.connectToServer(path);
        QVERIFY(huge.waitForConnected(1000));
        char prefix[4];
        // Announces a string of 4,294,967,294 bytes. The value stays below 0xFFFFFFFF, which
        // QDataStream reserves for a null string.
        qToBigEndian<quint32>(0xFFFFFFFEu, prefix);
        huge.write(prefix, 4);
        huge.flush();

        QLocalSocket cut;
        cut.connectToServer(path);
        QVERIFY(cut.waitForConnected(1000));
        QByteArray block;
        {
            QDataStream out(&block, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_4_0);
            out << (QStringLiteral("halmiret:") + ValidAddress(6));
        }
        // Leaves out the last two bytes, one UTF-16 character, so the length announces more than
        // arrives before the connection closes.
        cut.write(block.left(block.size() - 2));
        cut.flush();
        cut.waitForBytesWritten(1000);
        cut.disconnectFromServer();

        // While those hang around, the server still serves a well-behaved sender.
        QElapsedTimer timer;
        timer.start();
        QLocalSocket good;
        good.connectToServer(path);
        QVERIFY(good.waitForConnected(1000));
        QByteArray good_block;
        {
            QDataStream out(&good_block, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_4_0);
            out << (QStringLiteral("halmiret:") + ValidAddress(7));
        }
        good.write(good_block);
        good.flush();
        QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 1, Stretched(2000));
        QVERIFY(timer.elapsed() < 2000);
        // The one request is the good sender's, so the shortened URI was dropped and not passed on
        // in part.
        QCOMPARE(RequestAddress(requests.at(0)), ValidAddress(7));

        // The oversized length closes its connection at once; the silent one at its deadline.
        QTRY_COMPARE_WITH_TIMEOUT(huge.state(), QLocalSocket::UnconnectedState, Stretched(2000));
        // The silent connection is still open when the huge one has closed, which shows that the
        // length ended the latter and not a common deadline.
        QVERIFY(silent.state() == QLocalSocket::ConnectedState);
        QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QLocalSocket::UnconnectedState, Stretched(8000));
        QCOMPARE(requests.count(), 1);
    }

    void secondServerLeavesTheLiveOneAlone()
    {
        PaymentServer first(nullptr);
        first.uiReady();
        QSignalSpy requests(&first, &PaymentServer::receivedPaymentRequest);
        {
            PaymentServer second(nullptr);
            // The second instance finds the name in use and keeps no listener at all, rather than
            // one that failed.
            QVERIFY(!second.findChild<QLocalServer*>());
        }
        // Forwarding after the second instance is gone also proves that its destructor left the
        // first one's socket in place.
        Collect({"halmiret:" + ValidAddress(8).toStdString()});
        QVERIFY(PaymentServer::forwardUrisToRunningInstance());
        QTRY_COMPARE(requests.count(), 1);
    }

    void staleSocketIsReplaced()
    {
        {
            PaymentServer gone(nullptr);
        }
        // An ended instance's socket file may stay behind; the next one must listen anyway.
        PaymentServer next(nullptr);
        auto* listener = next.findChild<QLocalServer*>();
        QVERIFY(listener && listener->isListening());
    }

    void strangeFileAtTheNameIsLeftAlone()
    {
        // Something that is no socket of this user (in a shared temp directory, another user's)
        // gets no URIs and is not removed.
        const QString path = PaymentServer::localServerPath();
        {
            QFile squatter(path);
            // Opening for writing creates an empty regular file, enough to occupy the name.
            QVERIFY(squatter.open(QIODevice::WriteOnly));
        }
        Collect({"halmiret:" + ValidAddress(9).toStdString()});
        QVERIFY(!PaymentServer::forwardUrisToRunningInstance());
        {
            PaymentServer server(nullptr, /*start_local_server=*/false);
        }
        QVERIFY(QFile::exists(path));
        // Removed by hand, because later cases need the name free to listen there.
        QVERIFY(QFile::remove(path));
    }

    void anotherUsersSocketIsNeitherUsedNorReplaced()
    {
        // Another user's socket at the name (a shared temp directory, or the program's own folder
        // as seen by root): listening would rename a socket of ours over it.
        if (::geteuid() != 0) QSKIP("making a socket of another user needs root");
        const QString path = PaymentServer::localServerPath();
        const QByteArray encoded = QFile::encodeName(path);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly smaller, so at least one byte of the zeroed sun_path remains as the terminator.
        QVERIFY(encoded.size() < int{sizeof(address.sun_path)});
        std::copy(encoded.begin(), encoded.end(), address.sun_path);
        // bind() creates the socket file, and closing the descriptor does not remove it. What
        // stays is a socket nobody listens on, which looks stale except for its owner.
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
        const auto remove = qScopeGuard([&] { ::unlink(encoded.constData()); });
        constexpr uid_t OTHER_USER{65534};
        // lchown() acts on the name itself and would not follow a link.
        QCOMPARE(::lchown(encoded.constData(), OTHER_USER, OTHER_USER), 0);
        struct stat before;
        QCOMPARE(::lstat(encoded.constData(), &before), 0);
        {
            PaymentServer server(nullptr);
            auto* listener = server.findChild<QLocalServer*>();
            // Either result is accepted: no listener was made, or one exists that does not listen.
            QVERIFY(!listener || !listener->isListening());
        }
        struct stat after;
        QCOMPARE(::lstat(encoded.constData(), &after), 0);
        // A socket renamed over this one would bring its own inode number, so an equal number
        // means the same file is still there.
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_uid, OTHER_USER);
    }

    void socketIsOwnerOnly()
    {
        PaymentServer server(nullptr);
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(PaymentServer::localServerPath()).constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QCOMPARE(st.st_uid, ::geteuid());
        // On Linux, connecting to a socket file needs write permission on it, so cleared group and
        // other bits keep other ordinary users from connecting.
        QCOMPARE(int(st.st_mode & 077), 0);
    }
};

GUI_TEST_CLASS(PaymentServerTests)

#include "paymentserver_tests.moc"
