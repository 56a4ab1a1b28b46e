#ifndef HALMIRET_QT_NOTIFICATOR_H
#define HALMIRET_QT_NOTIFICATOR_H

// Short messages outside the main window: through the desktop's notification service on the
// session D-Bus (the freedesktop "org.freedesktop.Notifications" Notify method, the icon as the
// "icon_data" hint) when there is one, else as a balloon of the tray icon, else, for critical
// messages only, a modal message box.
//
// The service is looked for on a thread of its own, so a slow or absent bus never holds up the
// interface; until that thread finds it, messages take the tray or the fallback. The thread
// builds the proxy, moves it to the notificator's thread and stores it, and only then publishes
// the DesktopBus channel (an atomic exchange); notify reads the channel first, so it sees the
// stored proxy. notify and every call on the proxy run on the interface thread. The destructor
// waits for the search to end.

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <cstdint>

class QDBusArgument;
class QDBusInterface;
class QSystemTrayIcon;
class QWidget;
class Notificator;

/** An image as the notification service's "image data": the pixels as R, G, B, A bytes, rows
 *  from top to bottom. On the bus the structure (iiibiiay) writes bits_per_sample before
 *  channels. */
struct FreedesktopImage {
    int32_t width{0};
    int32_t height{0};
    int32_t rowstride{0};
    bool has_alpha{false};
    int32_t channels{0};
    int32_t bits_per_sample{0};
    QByteArray image_data;

    FreedesktopImage() = default;
    explicit FreedesktopImage(const QImage& img);

    /** A variant holding the image's FreedesktopImage; registers the type with the bus first. */
    static QVariant variantFromImage(const QImage& img);
    /** Registers the type and its bus conversions; idempotent. */
    static void RegisterMetaType();
};
Q_DECLARE_METATYPE(FreedesktopImage)

QDBusArgument& operator<<(QDBusArgument& a, const FreedesktopImage& i);
const QDBusArgument& operator>>(const QDBusArgument& a, FreedesktopImage& i);

/** Looks for the notification service and completes its notificator when found. */
class DBusInitThread : public QThread
{
    Q_OBJECT

public:
    explicit DBusInitThread(Notificator* notificator) : m_notificator(notificator) {}

protected:
    void run() override;

private:
    Notificator* m_notificator;
};

class Notificator : public QObject
{
    Q_OBJECT

public:
    enum Class {
        Information = 0,
        Warning = 1,
        Critical = 2,
    };
    enum Channel {
        NoChannel = 0,
        DesktopBus = 1,
        TrayBalloon = 2,
    };

    /** `tray_icon` (may be null) and `parent` (the message box's parent) are referred to. Starts
     *  the search for the notification service. */
    Notificator(const QString& program_name, QSystemTrayIcon* tray_icon, QWidget* parent);
    /** Waits for the search, without a time limit, then until Qt's D-Bus thread has handled
     *  what the notificator queued for it. */
    ~Notificator() override;

    Notificator(const Notificator&) = delete;
    Notificator& operator=(const Notificator&) = delete;

    /** The way messages go now. */
    Channel channel() const { return m_channel.load(); }

public Q_SLOTS:
    /** Shows a message on the current channel; without one only a Critical message is shown, in
     *  a modal box. An empty icon means the style's message-box icon of the class. */
    void notify(Class cls, const QString& title, const QString& text, const QIcon& icon = QIcon(), int millisTimeout = 10000);

private:
    friend class DBusInitThread;

    void notifyDesktopBus(Class cls, const QString& title, const QString& text, const QIcon& icon, int millisTimeout);
    void notifyTray(Class cls, const QString& title, const QString& text, int millisTimeout);

    QWidget* m_parent;
    QString m_program_name;
    std::atomic<Channel> m_channel{NoChannel};
    QSystemTrayIcon* m_tray_icon;
    DBusInitThread* m_init_thread{nullptr};
    QDBusInterface* m_interface{nullptr};
};

#endif
