#include <qt/paymentserver.h>

#include <common/args.h>
#include <node/ui_interface.h>
#include <qt/guiutil_dialogs.h>
#include <qt/guiutil_format.h>
#include <qt/guiutil_uri.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <util/fs_helpers.h>
#include <util/logging.h>

#include <QApplication>
#include <QByteArray>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileOpenEvent>
#include <QGuiApplication>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QtEndian>

#include <cerrno>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
const QString URI_SCHEME{QStringLiteral("halmiret:")};

/** URIs waiting for the window, shared by the static operations and the instance. */
QSet<QString> g_pending_uris;

/** The sender's wait for each connection and for each write. */
constexpr int HANDOFF_CONNECT_TIMEOUT_MS{1000};
/** How long a running server may take to answer before its name counts as unused. */
constexpr int LIVE_SERVER_PROBE_MS{100};
/** What one connection may take to deliver its URI. */
constexpr int CONNECTION_DEADLINE_MS{5000};
/** The longest URI taken from the socket, in UTF-16 units. */
constexpr quint32 MAX_URI_UNITS{65536};
/** QDataStream's byte count of a null QString. */
constexpr quint32 NULL_STRING_LENGTH{0xFFFFFFFF};

constexpr unsigned int WARNING_STYLE{NodeUiSignals::ICON_WARNING};
// The window's sources with forms name the error style themselves; it must stay the node's.
static_assert(GUIUtil::MSG_STYLE_ERROR == NodeUiSignals::MSG_ERROR);

/** The longest path a Unix socket address holds, its terminating zero aside. */
constexpr int MAX_SOCKET_PATH_BYTES{int{sizeof(sockaddr_un{}.sun_path)} - 1};

/** Whether `path` is a directory of this user that no one else may enter; a link to one counts
 *  only with `follow_links`. */
bool IsPrivateDirectory(const QByteArray& path, bool follow_links)
{
    struct stat st;
    const int result = follow_links ? ::stat(path.constData(), &st) : ::lstat(path.constData(), &st);
    return result == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

/** XDG_RUNTIME_DIR when it is an absolute directory of this user that no one else may enter;
 *  else the temp directory. */
QString RuntimeDirectory()
{
    const QByteArray env = qgetenv("XDG_RUNTIME_DIR");
    if (env.startsWith('/') && IsPrivateDirectory(env, /*follow_links=*/true)) return QFile::decodeName(env);
    return QDir::tempPath();
}

/** Why `path` is not a directory of this user that no one else may enter (links not followed);
 *  empty when it is one. */
std::string PrivateDirectoryRefusal(const QByteArray& path)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0) return "it cannot be examined: " + SystemErrorString(errno);
    if (S_ISLNK(st.st_mode)) return "it is a link";
    if (st.st_uid != ::geteuid()) return "it belongs to another user";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if ((st.st_mode & 077) != 0) return "it is open to other users";
    return {};
}

struct ShortDirectory {
    QString path;
    /** Why the folder is not used; empty when it is. */
    std::string refusal;
};

/** A folder of the program's own with a short path, made owner-only when missing; refused when
 *  something else stands there (another user's folder, a link), which is never used. */
ShortDirectory ShortRuntimeDirectory()
{
    const QByteArray dir = QByteArrayLiteral("/tmp/halmiret-qt-") + QByteArray::number(uint{::geteuid()});
    ShortDirectory result{QFile::decodeName(dir), {}};
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) {
        result.refusal = "it cannot be made: " + SystemErrorString(errno);
    } else {
        result.refusal = PrivateDirectoryRefusal(dir);
    }
    return result;
}

struct ServerPaths {
    QString in_runtime_directory;
    QString used;
    /** The short folder when it was needed but refused, and why. */
    std::optional<ShortDirectory> refused_short;
};

/** Where the server's socket lives: in the runtime directory, unless that path is longer than a
 *  socket address holds (a deep temporary folder); then in the short folder, where the server
 *  and a later start's hand-off both look. */
ServerPaths FindServerPaths()
{
    const QString name = PaymentServer::localServerName();
    ServerPaths paths;
    paths.in_runtime_directory = RuntimeDirectory() + QLatin1Char('/') + name;
    paths.used = paths.in_runtime_directory;
    if (QFile::encodeName(paths.used).size() > MAX_SOCKET_PATH_BYTES) {
        ShortDirectory dir = ShortRuntimeDirectory();
        if (dir.refusal.empty()) {
            paths.used = dir.path + QLatin1Char('/') + name;
        } else {
            paths.refused_short = std::move(dir);
        }
    }
    return paths;
}

enum class SocketFile { MISSING, OURS, NOT_A_SOCKET, FOREIGN };

/** Whether a file stands at `path` and, if so, whether it is a socket of this user: anything
 *  else there must not receive URIs, and another user's file (a socket in a shared temp
 *  directory) is not ours to replace either. */
SocketFile InspectSocketFile(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return SocketFile::MISSING;
    if (st.st_uid != ::geteuid()) return SocketFile::FOREIGN;
    return S_ISSOCK(st.st_mode) ? SocketFile::OURS : SocketFile::NOT_A_SOCKET;
}

/** The start goes on without a server: a critical box where someone can answer it; where no one
 *  could press OK the box would hold the start for ever, so the log says it instead. */
void ReportNoServer()
{
    if (GUIUtil::SomeoneCanAnswerABox()) {
        QMessageBox::critical(nullptr, PaymentServer::tr("Payment request error"),
                              PaymentServer::tr("Cannot start halmiret: click-to-pay handler"));
    } else {
        LogWarning("Payment request server: going on without it (platform %s, where no box can be answered)\n",
                   QGuiApplication::platformName().toStdString());
    }
}

/** Reads one URI from one connection without ever waiting: bytes are taken as they arrive,
 *  and the connection ends at its deadline, at an oversized or malformed length, or once the
 *  URI is complete. Deletes itself (and the socket) when done. */
class UriConnection : public QObject
{
    Q_OBJECT

public:
    UriConnection(QLocalSocket* socket, QObject* parent) : QObject(parent), m_socket(socket)
    {
        m_socket->setParent(this);
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, &UriConnection::finish);
        connect(m_socket, &QLocalSocket::readyRead, this, &UriConnection::readAvailable);
        connect(m_socket, &QLocalSocket::disconnected, this, &UriConnection::senderClosed);
    }

    /** Starts the deadline and reads what came with the connection (it raises no further
     *  readyRead). Call once the receiver of uriReceived is connected. */
    void start()
    {
        m_deadline.start(CONNECTION_DEADLINE_MS);
        readAvailable();
    }

Q_SIGNALS:
    void uriReceived(const QString& uri);

private Q_SLOTS:
    void readAvailable()
    {
        if (m_done) return;
        m_buffer.append(m_socket->readAll());
        if (m_buffer.size() < 4) return;
        const quint32 length = qFromBigEndian<quint32>(m_buffer.constData());
        if (length == NULL_STRING_LENGTH || length % 2 != 0 || length > 2 * MAX_URI_UNITS) {
            finish();
            return;
        }
        if (quint32(m_buffer.size()) - 4 < length) return;
        QDataStream in(m_buffer);
        in.setVersion(QDataStream::Qt_4_0);
        QString uri;
        in >> uri;
        finish();
        if (in.status() == QDataStream::Ok) Q_EMIT uriReceived(uri);
    }

    void senderClosed()
    {
        // What was sent before the close is still in the socket's buffer.
        readAvailable();
        finish();
    }

    void finish()
    {
        if (m_done) return;
        m_done = true;
        m_deadline.stop();
        m_socket->disconnect(this);
        m_socket->abort();
        deleteLater();
    }

private:
    QLocalSocket* m_socket;
    QTimer m_deadline;
    QByteArray m_buffer;
    bool m_done{false};
};
} // namespace

void PaymentServer::collectUrisFromArguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromUtf8(argv[i]);
        if (arg.startsWith(QLatin1Char('-'))) continue;
        if (arg.startsWith(URI_SCHEME, Qt::CaseInsensitive)) g_pending_uris.insert(arg);
    }
}

bool PaymentServer::forwardUrisToRunningInstance()
{
    if (g_pending_uris.isEmpty()) return false;
    const QString path = localServerPath();
    if (InspectSocketFile(path) != SocketFile::OURS) return false;
    for (const QString& uri : std::as_const(g_pending_uris)) {
        QLocalSocket socket;
        socket.connectToServer(path, QIODevice::WriteOnly);
        if (!socket.waitForConnected(HANDOFF_CONNECT_TIMEOUT_MS)) return false;

        QByteArray block;
        QDataStream out(&block, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_0);
        out << uri;
        socket.write(block);
        socket.flush();
        socket.waitForBytesWritten(HANDOFF_CONNECT_TIMEOUT_MS);
        socket.disconnectFromServer();
    }
    return true;
}

QString PaymentServer::localServerName()
{
    const QString data_dir = GUIUtil::FsPathToQString(g_args.ResolveDataDir(/*net_specific=*/true));
    return QStringLiteral("HalmiretQt") + QString::number(qHash(data_dir, 0));
}

QString PaymentServer::localServerPath() { return FindServerPaths().used; }

PaymentServer::PaymentServer(QObject* parent, bool start_local_server) : QObject(parent)
{
    if (parent) parent->installEventFilter(this);

    const ServerPaths paths = FindServerPaths();
    const QString& path = paths.used;
    if (start_local_server && paths.refused_short) {
        LogWarning("Payment request server: %s is longer than a socket address holds, and the short folder %s is "
                   "refused: %s\n",
                   paths.in_runtime_directory.toStdString(), paths.refused_short->path.toStdString(),
                   paths.refused_short->refusal);
    }
    bool live = false;
    switch (InspectSocketFile(path)) {
    case SocketFile::MISSING:
    case SocketFile::NOT_A_SOCKET:
        // Not a socket of a running instance; listening below fails and says so.
        break;
    case SocketFile::OURS: {
        QLocalSocket probe;
        probe.connectToServer(path);
        live = probe.waitForConnected(LIVE_SERVER_PROBE_MS);
        probe.abort();
        // Left behind by an instance that has ended.
        if (!live) QLocalServer::removeServer(path);
        break;
    }
    case SocketFile::FOREIGN:
        // Not ours to remove or replace: listening would put a socket of ours over it.
        if (!start_local_server) return;
        LogWarning("Payment request server: %s belongs to another user; going on without it\n", path.toStdString());
        ReportNoServer();
        return;
    }

    if (!start_local_server) return;
    if (live) {
        LogInfo("Payment request server: another instance listens on %s; not listening\n", path.toStdString());
        return;
    }
    if (path != paths.in_runtime_directory) {
        LogInfo("Payment request server: %s is longer than a socket address holds; listening on %s instead\n",
                paths.in_runtime_directory.toStdString(), path.toStdString());
    }
    m_uri_server = new QLocalServer(this);
    m_uri_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_uri_server->listen(path)) {
        LogWarning("Payment request server: cannot listen on %s: %s\n", path.toStdString(),
                   m_uri_server->errorString().toStdString());
        ReportNoServer();
    } else {
        connect(m_uri_server, &QLocalServer::newConnection, this, &PaymentServer::handleURIConnection);
    }
}

PaymentServer::~PaymentServer() = default;

QString PaymentServer::Bip70Refusal()
{
    return tr("Cannot process payment request because BIP70 is not supported.\n"
              "Due to widespread security flaws in BIP70 it's strongly recommended that any merchant instructions to switch wallets be ignored.\n"
              "If you are receiving this error you should request the merchant provide a BIP21 compatible URI.");
}

void PaymentServer::attachOptionsModel(OptionsModel* options_model)
{
    m_options_model = options_model;
}

bool PaymentServer::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::FileOpen) {
        auto* file_event = static_cast<QFileOpenEvent*>(event);
        if (!file_event->file().isEmpty()) {
            handleURIOrFile(file_event->file());
        } else if (!file_event->url().isEmpty()) {
            handleURIOrFile(file_event->url().toString());
        }
        return true;
    }
    return QObject::eventFilter(object, event);
}

void PaymentServer::uiReady()
{
    m_defer_uris = false;
    // Handling may queue nothing more (the deferral is over), so the set is stable here.
    const QSet<QString> pending = g_pending_uris;
    for (const QString& s : pending) handleURIOrFile(s);
    g_pending_uris.clear();
}

void PaymentServer::handleURIOrFile(const QString& s)
{
    if (m_defer_uris) {
        g_pending_uris.insert(s);
        return;
    }

    if (s.startsWith(QStringLiteral("halmiret://"), Qt::CaseInsensitive)) {
        Q_EMIT message(tr("URI handling"), tr("'halmiret://' is not a valid URI. Use 'halmiret:' instead."),
                       NodeUiSignals::MSG_ERROR);
    } else if (s.startsWith(URI_SCHEME, Qt::CaseInsensitive)) {
        const QUrlQuery query(QUrl(s, QUrl::TolerantMode));
        SendCoinsRecipient recipient;
        if (!GUIUtil::ParsePaymentUri(s, &recipient)) {
            Q_EMIT message(tr("URI handling"),
                           tr("URI cannot be parsed! This can be caused by an invalid Halmiret address or malformed URI parameters."),
                           WARNING_STYLE);
        } else {
            std::string error_msg;
            const CTxDestination dest = AddressToDestination(recipient.address.toStdString(), error_msg);
            if (IsValidDestination(dest)) {
                Q_EMIT receivedPaymentRequest(recipient);
            } else {
                if (query.hasQueryItem(QStringLiteral("r"))) {
                    Q_EMIT message(tr("URI handling"),
                                   Bip70Refusal(),
                                   WARNING_STYLE);
                }
                Q_EMIT message(tr("URI handling"), QString::fromStdString(error_msg), NodeUiSignals::MSG_ERROR);
            }
        }
        return;
    }

    if (QFile::exists(s)) {
        Q_EMIT message(tr("Payment request file handling"),
                       Bip70Refusal(),
                       WARNING_STYLE);
    }
}

void PaymentServer::handleURIConnection()
{
    while (QLocalSocket* socket = m_uri_server->nextPendingConnection()) {
        auto* connection = new UriConnection(socket, this);
        connect(connection, &UriConnection::uriReceived, this, &PaymentServer::handleURIOrFile);
        connection->start();
    }
}

#include "paymentserver.moc"
