#include <qt/notificator.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QMessageBox>
#include <QPixmap>
#include <QStringList>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <mutex>

namespace {
const QString SERVICE{QStringLiteral("org.freedesktop.Notifications")};
const QString PATH{QStringLiteral("/org/freedesktop/Notifications")};
const QString INTERFACE{QStringLiteral("org.freedesktop.Notifications")};

/** The icon size asked of the given icon. */
constexpr int ICON_SIZE{128};
} // namespace

FreedesktopImage::FreedesktopImage(const QImage& img)
    : width(img.width()), height(img.height()), rowstride(img.width() * 4), has_alpha(true), channels(4), bits_per_sample(8)
{
    const QImage argb = img.convertToFormat(QImage::Format_ARGB32);
    image_data.resize(static_cast<int>(static_cast<int64_t>(width) * height * 4));
    char* out = image_data.data();
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const QRgb pixel = line[x];
            *out++ = static_cast<char>(qRed(pixel));
            *out++ = static_cast<char>(qGreen(pixel));
            *out++ = static_cast<char>(qBlue(pixel));
            *out++ = static_cast<char>(qAlpha(pixel));
        }
    }
}

void FreedesktopImage::RegisterMetaType()
{
    static std::once_flag once;
    std::call_once(once, [] { qDBusRegisterMetaType<FreedesktopImage>(); });
}

QVariant FreedesktopImage::variantFromImage(const QImage& img)
{
    RegisterMetaType();
    return QVariant::fromValue(FreedesktopImage(img));
}

QDBusArgument& operator<<(QDBusArgument& a, const FreedesktopImage& i)
{
    a.beginStructure();
    a << i.width << i.height << i.rowstride << i.has_alpha << i.bits_per_sample << i.channels << i.image_data;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, FreedesktopImage& i)
{
    a.beginStructure();
    a >> i.width >> i.height >> i.rowstride >> i.has_alpha >> i.bits_per_sample >> i.channels >> i.image_data;
    a.endStructure();
    return a;
}

void DBusInitThread::run()
{
    auto* proxy = new QDBusInterface(SERVICE, PATH, INTERFACE, QDBusConnection::sessionBus());
    if (!proxy->isValid()) {
        delete proxy;
        return;
    }
    // Calls on the proxy are made on the notificator's thread; the channel is published last,
    // so whoever sees DesktopBus sees the stored proxy.
    proxy->moveToThread(m_notificator->thread());
    m_notificator->m_interface = proxy;
    m_notificator->m_channel.exchange(Notificator::DesktopBus);
}

Notificator::Notificator(const QString& program_name, QSystemTrayIcon* tray_icon, QWidget* parent)
    : QObject(parent), m_parent(parent), m_program_name(program_name), m_tray_icon(tray_icon)
{
    if (m_tray_icon && QSystemTrayIcon::supportsMessages()) m_channel = TrayBalloon;
    m_init_thread = new DBusInitThread(this);
    m_init_thread->start(QThread::InheritPriority);
}

Notificator::~Notificator()
{
    m_init_thread->wait();
    delete m_init_thread;
    delete m_interface;
    // Qt's D-Bus thread outlives the application object and reads its pointer, unlocked, for
    // every event it handles. A request that thread answers at once (a connection without a name
    // is never made) returns only after it has handled what the search and the proxy queued for
    // it, so all of that is ordered before what this thread does next, the application object's
    // destruction among it.
    QDBusConnection::connectToBus(QDBusConnection::SessionBus, QString());
}

void Notificator::notify(Class cls, const QString& title, const QString& text, const QIcon& icon, int millisTimeout)
{
    switch (m_channel.load()) {
    case DesktopBus:
        notifyDesktopBus(cls, title, text, icon, millisTimeout);
        break;
    case TrayBalloon:
        notifyTray(cls, title, text, millisTimeout);
        break;
    case NoChannel:
        if (cls == Critical) QMessageBox::critical(m_parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
        break;
    }
}

void Notificator::notifyDesktopBus(Class cls, const QString& title, const QString& text, const QIcon& icon, int millisTimeout)
{
    QIcon shown = icon;
    if (shown.isNull()) {
        QStyle::StandardPixmap standard = QStyle::SP_MessageBoxQuestion;
        switch (cls) {
        case Information: standard = QStyle::SP_MessageBoxInformation; break;
        case Warning: standard = QStyle::SP_MessageBoxWarning; break;
        case Critical: standard = QStyle::SP_MessageBoxCritical; break;
        }
        shown = QApplication::style()->standardIcon(standard);
    }
    const QImage image = shown.pixmap(QSize(ICON_SIZE, ICON_SIZE), QIcon::Normal, QIcon::Off).toImage();

    QVariantMap hints;
    hints.insert(QStringLiteral("icon_data"), FreedesktopImage::variantFromImage(image));
    const QList<QVariant> args{
        m_program_name,
        static_cast<uint32_t>(0),
        QString(),
        title,
        text,
        QStringList(),
        hints,
        static_cast<int32_t>(millisTimeout),
    };
    // Fire and forget: neither the reply nor an error would change what the user sees.
    m_interface->callWithArgumentList(QDBus::NoBlock, QStringLiteral("Notify"), args);
}

void Notificator::notifyTray(Class cls, const QString& title, const QString& text, int millisTimeout)
{
    QSystemTrayIcon::MessageIcon message_icon = QSystemTrayIcon::NoIcon;
    switch (cls) {
    case Information: message_icon = QSystemTrayIcon::Information; break;
    case Warning: message_icon = QSystemTrayIcon::Warning; break;
    case Critical: message_icon = QSystemTrayIcon::Critical; break;
    }
    m_tray_icon->showMessage(title, text, message_icon, millisTimeout);
}
