// Desktop notifications: the fallback without a bus service or tray (only critical messages, in
// a box), the exact Notify call received by a notification service that the test exports on
// the session bus (run the class under dbus-run-session), and the image data layout.

#include <qt/notificator.h>
#include <qt/test/guitests.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QMessageBox>
#include <QPushButton>
#include <QPixmap>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QVariantMap>

namespace {
// The test case without a service skips when this name is already owned on the session bus, and
// the bus test claims the same name for its fake, so both must use one spelling.
const QString SERVICE{QStringLiteral("org.freedesktop.Notifications")};
const QString PATH{QStringLiteral("/org/freedesktop/Notifications")};
// Names a second, private connection to the same bus. The notificator under test uses the session
// bus connection, so its call really crosses the bus instead of staying inside one connection.
// disconnectFromBus needs this name again at the end.
const QString FAKE_CONNECTION{QStringLiteral("fake-notification-service")};

/** The image fields in bus order, read field by field rather than through the type's own
 *  reader, so a swapped pair shows. */
struct BusImage {
    // No field starts with a value that the test expects, so one that was not read from the bus
    // cannot pass by chance.
    int width{-1}, height{-1}, rowstride{-1};
    bool has_alpha{false};
    int bits_per_sample{-1}, channels{-1};
    QByteArray data;
};

BusImage ReadBusImage(const QDBusArgument& arg)
{
    BusImage image;
    // The fields sit inside a D-Bus structure, so the reader has to enter it before the first
    // field and leave it after the last. The order below matches the signature (iiibiiay): three
    // integers, a boolean, two integers and the bytes.
    arg.beginStructure();
    arg >> image.width >> image.height >> image.rowstride >> image.has_alpha >> image.bits_per_sample >> image.channels >> image.data;
    arg.endStructure();
    return image;
}

// Filled by RecordNextBox through a captured reference, so it must outlive the pending timer.
// While shown is false the other fields keep their defaults.
struct BoxSeen {
    bool shown{false};
    QString title, text;
    QMessageBox::Icon icon{QMessageBox::NoIcon};
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button{QMessageBox::NoButton};
    QWidget* parent{nullptr};
};

/** Records the next message box and presses its OK button. */
void RecordNextBox(BoxSeen& seen)
{
    // A message box blocks its caller in an event loop of its own, and the timer fires inside that
    // loop. The recorder must therefore be armed before the call that opens the box. When no box
    // is up yet, the callback arms a new timer and looks again on the next pass.
    QTimer::singleShot(0, [&seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return RecordNextBox(seen);
        seen.shown = true;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        seen.default_button = box->standardButton(box->defaultButton());
        seen.parent = box->parentWidget();
        // Everything is copied before the click, because the click ends the box's event loop and
        // the box may be gone afterwards.
        box->button(QMessageBox::Ok)->click();
    });
}
} // namespace

/** A notification service that keeps the last Notify call. */
class FakeNotifications : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    int calls{0};
    QString signature;
    QString app_name, app_icon, summary, body;
    // 99, the "not called" list and the timeout of -2 all differ from the values a call is
    // expected to bring, so the checks for 0, for an empty list and for 4321 show that Notify
    // really filled them.
    uint replaces_id{99};
    QStringList actions{QStringLiteral("not called")};
    QVariantMap hints;
    int expire_timeout{-2};

public Q_SLOTS:
    // The parameter types fix the exported signature: QString is s, uint is u, QStringList is as,
    // QVariantMap is a{sv} and int is i, which together give susssasa{sv}i. Changing a type here
    // changes which calls reach the slot.
    uint Notify(const QString& app_name_in, uint replaces_id_in, const QString& app_icon_in, const QString& summary_in,
                const QString& body_in, const QStringList& actions_in, const QVariantMap& hints_in, int expire_timeout_in)
    {
        ++calls;
        // message() describes the call being handled, so the signature has to be taken inside the
        // slot.
        signature = message().signature();
        app_name = app_name_in;
        replaces_id = replaces_id_in;
        app_icon = app_icon_in;
        summary = summary_in;
        body = body_in;
        actions = actions_in;
        hints = hints_in;
        expire_timeout = expire_timeout_in;
        return 1;
    }
};

class NotificatorTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void withoutChannelOnlyCriticalOpensABox()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // With a real service on the bus the notificator could leave the fallback that this test
        // is about.
        if (bus.isConnected() && bus.interface()->isServiceRegistered(SERVICE)) QSKIP("a notification service runs on this bus");

        QWidget parent;
        Notificator notificator(QStringLiteral("halmiret-test"), nullptr, &parent);
        QCOMPARE(notificator.channel(), Notificator::NoChannel);

        BoxSeen seen;
        RecordNextBox(seen);
        notificator.notify(Notificator::Information, QStringLiteral("Info"), QStringLiteral("dropped"));
        notificator.notify(Notificator::Warning, QStringLiteral("Warn"), QStringLiteral("dropped"));
        // The recorder is still waiting here. Had either of the first two calls opened a box, the
        // timer would have fired in that box's event loop and set the flag.
        QVERIFY(!seen.shown);
        notificator.notify(Notificator::Critical, QStringLiteral("Failure"), QStringLiteral("Disk space is too low!"));
        QVERIFY(seen.shown);
        QCOMPARE(seen.title, QStringLiteral("Failure"));
        QCOMPARE(seen.text, QStringLiteral("Disk space is too low!"));
        QCOMPARE(seen.icon, QMessageBox::Critical);
        QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(seen.default_button, QMessageBox::Ok);
        QCOMPARE(seen.parent, &parent);
        // A service absent from the bus leaves the fallback in place.
        QTest::qWait(100);
        QCOMPARE(notificator.channel(), Notificator::NoChannel);
    }

    void busServiceReceivesTheExactCall()
    {
        if (!QDBusConnection::sessionBus().isConnected()) QSKIP("no session bus: run this class under dbus-run-session");
        QDBusConnection service_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, FAKE_CONNECTION);
        QVERIFY(service_bus.isConnected());
        FakeNotifications fake;
        QVERIFY(service_bus.registerObject(PATH, &fake, QDBusConnection::ExportAllSlots));
        // Registration fails when another process owns the name. The connection is closed before
        // the skip, which leaves the function at once.
        if (!service_bus.registerService(SERVICE)) {
            QDBusConnection::disconnectFromBus(FAKE_CONNECTION);
            QSKIP("another notification service owns the name on this bus");
        }

        {
            // The inner scope destroys the notificator while the fake service is still registered.
            Notificator notificator(QStringLiteral("halmiret-test"), nullptr, nullptr);
            // The channel may change only after a reply from the bus, and the fake's slots run in
            // this thread's event loop. QTRY_COMPARE keeps that loop going while it waits, here
            // and after each notify call.
            QTRY_COMPARE(notificator.channel(), Notificator::DesktopBus);

            // A larger icon is requested at 128 x 128.
            QImage red(256, 256, QImage::Format_ARGB32);
            red.fill(QColor(255, 0, 0, 255));
            notificator.notify(Notificator::Warning, QStringLiteral("Title"), QStringLiteral("Body text"), QIcon(QPixmap::fromImage(red)), 4321);
            QTRY_COMPARE(fake.calls, 1);
            QCOMPARE(fake.signature, QStringLiteral("susssasa{sv}i"));
            QCOMPARE(fake.app_name, QStringLiteral("halmiret-test"));
            QCOMPARE(fake.replaces_id, 0u);
            QCOMPARE(fake.app_icon, QString());
            QCOMPARE(fake.summary, QStringLiteral("Title"));
            QCOMPARE(fake.body, QStringLiteral("Body text"));
            QCOMPARE(fake.actions, QStringList());
            QCOMPARE(fake.hints.keys(), QStringList{QStringLiteral("icon_data")});
            QCOMPARE(fake.expire_timeout, 4321);
            // The structure has no registered reader on the receiving side of the variant, so it
            // arrives as a raw QDBusArgument that can be taken apart by hand.
            const QDBusArgument icon_arg = fake.hints.value(QStringLiteral("icon_data")).value<QDBusArgument>();
            QCOMPARE(icon_arg.currentSignature(), QStringLiteral("(iiibiiay)"));
            const BusImage icon = ReadBusImage(icon_arg);
            QCOMPARE(icon.width, 128);
            QCOMPARE(icon.height, 128);
            // 128 pixels of 4 bytes each, with no padding at the end of a row.
            QCOMPARE(icon.rowstride, 512);
            QVERIFY(icon.has_alpha);
            QCOMPARE(icon.bits_per_sample, 8);
            QCOMPARE(icon.channels, 4);
            QCOMPARE(icon.data.size(), 128 * 128 * 4);
            // One red, opaque pixel in the order red, green, blue, alpha.
            QCOMPARE(icon.data.left(4), QByteArray("\xff\x00\x00\xff", 4));

            // Without an icon: the style's icon of the class, and the default display time.
            notificator.notify(Notificator::Information, QStringLiteral("No icon"), QStringLiteral("text"));
            QTRY_COMPARE(fake.calls, 2);
            QCOMPARE(fake.expire_timeout, 10000);
            const QImage expected = QApplication::style()
                                        ->standardIcon(QStyle::SP_MessageBoxInformation)
                                        .pixmap(QSize(128, 128), QIcon::Normal, QIcon::Off)
                                        .toImage();
            QVERIFY(!expected.isNull());
            const BusImage style_icon = ReadBusImage(fake.hints.value(QStringLiteral("icon_data")).value<QDBusArgument>());
            // The width is taken from the style's pixmap, as a style may supply an icon smaller
            // than the 128 pixels asked for.
            QCOMPARE(style_icon.width, expected.width());
            QCOMPARE(style_icon.data, FreedesktopImage(expected).image_data);

            // Critical messages go to the service too, not to a box.
            notificator.notify(Notificator::Critical, QStringLiteral("Failure"), QStringLiteral("text"));
            QTRY_COMPARE(fake.calls, 3);
            QVERIFY(!QApplication::activeModalWidget());
        }
        // Undone in reverse order, and while the fake object is still alive.
        service_bus.unregisterService(SERVICE);
        service_bus.unregisterObject(PATH);
        QDBusConnection::disconnectFromBus(FAKE_CONNECTION);
    }

    void imageDataLayout()
    {
        QImage image(2, 1, QImage::Format_ARGB32);
        // Each channel has a value of its own, so a swapped pair shows in the bytes: 10, 20, 30,
        // 40 must come out as 0a 14 1e 28, which is red, green, blue, alpha.
        image.setPixel(0, 0, qRgba(10, 20, 30, 40));
        image.setPixel(1, 0, qRgba(50, 60, 70, 255));
        const FreedesktopImage converted(image);
        QCOMPARE(converted.width, 2);
        QCOMPARE(converted.height, 1);
        QCOMPARE(converted.rowstride, 8);
        QVERIFY(converted.has_alpha);
        QCOMPARE(converted.channels, 4);
        QCOMPARE(converted.bits_per_sample, 8);
        QCOMPARE(converted.image_data, QByteArray("\x0a\x14\x1e\x28\x32\x3c\x46\xff", 8));

        // Other formats are converted first; rows run from the top down.
        QImage rgb(1, 2, QImage::Format_RGB32);
        // RGB32 has no alpha of its own, so each pixel must come out with ff as its fourth byte.
        rgb.setPixel(0, 0, qRgb(1, 2, 3));
        rgb.setPixel(0, 1, qRgb(4, 5, 6));
        QCOMPARE(FreedesktopImage(rgb).image_data, QByteArray("\x01\x02\x03\xff\x04\x05\x06\xff", 8));
        QCOMPARE(FreedesktopImage(QImage()).image_data.size(), 0);

        // The variant carries the registered type.
        const QVariant variant = FreedesktopImage::variantFromImage(image);
        // The user type must be the one registered for FreedesktopImage, since D-Bus picks the
        // marshalling code by that type.
        QCOMPARE(variant.userType(), qMetaTypeId<FreedesktopImage>());
        QCOMPARE(QMetaType::typeName(variant.userType()), "FreedesktopImage");
        QCOMPARE(variant.value<FreedesktopImage>().image_data, converted.image_data);
    }
};

GUI_TEST_CLASS(NotificatorTests)
#include "notificator_tests.moc"
