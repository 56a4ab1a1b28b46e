#ifndef HALMIRET_QT_PAYMENTSERVER_H
#define HALMIRET_QT_PAYMENTSERVER_H

// The one entry point of "halmiret:" payment URIs, and the single-instance hand-off.
//
// URIs arrive from the command line (collectUrisFromArguments, before any window exists), from
// a later start of the program on the same data directory and network (a local socket), from
// the desktop's open-file events and from the main window. Until uiReady they are only queued in
// one process-wide set (a repeated URI is kept once); afterwards each becomes a payment request
// (receivedPaymentRequest) or a message for the user. Nothing is ever paid from here: the send
// page shows the request and the user confirms it.
//
// The hand-off: a start with URIs first offers them to a running instance
// (forwardUrisToRunningInstance), one connection per URI, each carrying one QString in QDataStream
// version 7 (a 32-bit big-endian byte count and UTF-16 big-endian units). The socket is named
// "HalmiretQt" followed by the decimal qHash of the network's data directory, and lives in the
// user's private runtime directory (XDG_RUNTIME_DIR when it is the user's own and closed to
// others, else the temp directory), with owner-only access; when that path is longer than a
// socket address holds, in /tmp/halmiret-qt-<uid> instead (made owner-only, used only when it is
// this user's directory and closed to others). A socket there that belongs to
// another user is neither used nor replaced. The receiving side never waits: it reads each
// connection as data arrives, gives it 5 seconds and at most 65,536 UTF-16 units, and an
// oversized or malformed message, an early close or a timeout delivers nothing. A live server of
// the same name is left alone, so a second start cannot take over the first one's socket.
//
// Everything runs on the interface thread.

#include <qt/sendcoinsrecipient.h>

#include <QObject>
#include <QString>

class OptionsModel;
class QLocalServer;

class PaymentServer : public QObject
{
    Q_OBJECT

public:
    /** Queues each argument after the program name that starts with "halmiret:" (any case),
     *  skipping those that start with "-". */
    static void collectUrisFromArguments(int argc, char** argv);
    /** Offers every queued URI to a running instance, each over its own connection, waiting up
     *  to 1000 ms for each; true when all were handed over, false when there were none or a
     *  connection failed (the rest are not sent). The queue is left as it was. */
    static bool forwardUrisToRunningInstance();
    /** "HalmiretQt" and the decimal qHash (seed 0) of the network's data directory. */
    static QString localServerName();
    /** Where that name's socket lives: the private runtime directory, then the name; the short
     *  folder instead when that is longer than a socket address. */
    static QString localServerPath();

    /** Installs itself as event filter on `parent` (the application, for open-file events);
     *  with `start_local_server`, listens for later starts unless a live server already
     *  answers on the name. A server that cannot listen is logged, and reported in a critical
     *  box where someone can answer it (not on the offscreen or minimal platform, nor without a
     *  screen). */
    explicit PaymentServer(QObject* parent, bool start_local_server = true);
    ~PaymentServer() override;

    /** Stored for the windows that follow; not read here. */
    void attachOptionsModel(OptionsModel* options_model);

Q_SIGNALS:
    void receivedPaymentRequest(SendCoinsRecipient);
    void message(const QString& title, const QString& message, unsigned int style);

public Q_SLOTS:
    /** Ends the deferral and handles everything queued. */
    void uiReady();
    /** Handles one URI or file path: a payment request, or a message (URI handling errors, the
     *  refusal of payment-request files); anything else is dropped. Queued while deferred. */
    void handleURIOrFile(const QString& s);

private Q_SLOTS:
    void handleURIConnection();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    /** Why payment requests (BIP70, by URI parameter or file) are refused. */
    static QString Bip70Refusal();

    bool m_defer_uris{true};
    QLocalServer* m_uri_server{nullptr};
    OptionsModel* m_options_model{nullptr};
};

#endif
