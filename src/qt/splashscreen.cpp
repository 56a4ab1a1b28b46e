/*
 * Paints the start-up picture once into m_pixmap; later repaints only lay the latest message over
 * it. Node callbacks registered in setNode go through the shared link and post queued calls, so
 * showMessage and handleLoadWallet run on the interface thread. Quit requests from the Q key and
 * from closing the window meet in requestNodeShutdown, which remembers them until setNode has a
 * node to tell. Destruction cuts the link before it disconnects the handlers.
 */
#include <qt/splashscreen.h>

#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <qt/guiutil_desktop.h>
#include <qt/guiutil_format.h>
#include <qt/guiutil_widgets.h>
#include <qt/networkstyle.h>
#include <util/check.h>
#include <util/clientversion.h>
#include <util/tinyformat.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QRect>
#include <QScreen>

#include <algorithm>

namespace {
// The wordmark: the display name is one word, so the mark pairs it with a second one; both are
// stretched to one width, the second drawn larger below the first.
const QString WORDMARK_FIRST{QStringLiteral("Halmiret")};
const QString WORDMARK_SECOND{QStringLiteral("node")};

const QColor INK{0x17, 0x17, 0x17};
const QColor MESSAGE_COLOUR{55, 55, 55};
} // namespace

SplashScreen::SplashScreen(const NetworkStyle* network_style)
    : QWidget(nullptr), m_link(std::make_shared<SplashScreenLink>(this))
{
    Assert(network_style);
    // W and H are device pixels while the painter works in logical units, hence the divisions by r
    // below. With r = 2 the pixmap is 960 by 640 but is still drawn on as 480 by 320.
    const float r = static_cast<float>(qApp->devicePixelRatio());
    const int W = static_cast<int>(WIDTH * r);
    const int H = static_cast<int>(HEIGHT * r);

    m_pixmap = QPixmap(W, H);
    m_pixmap.setDevicePixelRatio(r);
    QPainter painter(&m_pixmap);
    painter.setPen(INK);

    QColor inner(0xDE, 0x7E, 0x11);
    QColor outer(0xFE, 0xAA, 0x35);
    // Centred on the top left corner with a radius of the logical width, 480. The bottom right
    // corner lies about 577 away, so that area is filled with the plain outer colour.
    QRadialGradient gradient(QPointF(0, 0), W / r);
    gradient.setColorAt(0, network_style->tintColor(inner));
    gradient.setColorAt(1, network_style->tintColor(outer));
    painter.fillRect(QRect(QPoint(0, 0), QPoint(W - 1, H - 1)), gradient);

    QFont font = GUIUtil::MonospaceFont(/*use_embedded_font=*/true);
    const int s = QFontMetrics(font).lineSpacing();
    // Base line of the second word, a little above the middle: with r = 1 and a line spacing of 20
    // it is (320 - 30) / 2 = 145.
    const int y0 = static_cast<int>(((H - (3 * s) / 2) / 2) / r);
    const int L = static_cast<int>((W / 2) / r);

    // Scaled to device pixels, then drawn into an L by L logical square, so the logo stays sharp
    // on dense screens: with r = 2 it is 480 pixels wide for a square of 240.
    const QPixmap logo = QPixmap(QStringLiteral(":/icons/splash")).scaledToWidth(static_cast<int>(L * r), Qt::SmoothTransformation);
    painter.drawPixmap(QRect(0, y0 - L / 2, L, L), logo);

    // The wordmark fits the room beside the logo, shrinking both sizes by one factor when the
    // wider word would not.
    const auto advance = [&painter](const QFont& f, const QString& text) {
        // The font is set on the painter so that the metrics are those of the pixmap. It stays set
        // afterwards, so each drawText needs its own setFont once the final size is known.
        painter.setFont(f);
        return GUIUtil::TextPixelWidth(painter.fontMetrics(), text);
    };
    font.setPointSize(33);
    const int first_width = advance(font, WORDMARK_FIRST);
    font.setPointSize(50);
    const int second_width = advance(font, WORDMARK_SECOND);
    const int M = std::max(first_width, second_width);
    const int room = L - 60;
    double f = 1;
    int large_size = 50;
    int T = M;
    // L is 240, so the room is 180. If the wider word measures 240, f becomes 0.75, the large size
    // 37 and the target width T 180; a word that fits keeps f at 1.
    if (room < M) {
        f = static_cast<double>(room) / M;
        large_size = static_cast<int>(50 * f);
        T = room;
    }

    font.setPointSize(large_size);
    int width_now = advance(font, WORDMARK_SECOND);
    // Scales the size by target over measured width, so the word comes out about T wide. The test
    // for a positive width keeps the divisor and the new size above zero.
    if (width_now - 5 != T && width_now - 5 > 0) font.setPointSizeF(f * 50 * T / (width_now - 5));
    painter.setFont(font);
    painter.drawText(L + 3, y0, WORDMARK_SECOND);
    const int a = painter.fontMetrics().ascent();

    font.setPointSize(static_cast<int>(f * 33));
    width_now = advance(font, WORDMARK_FIRST);
    if (width_now != T && width_now > 0) font.setPointSizeF(f * 33 * T / width_now);
    painter.setFont(font);
    // Lifted by the ascent of the second word's final font, so that font must be measured before
    // the first word is set up.
    painter.drawText(L + 5, y0 - a, WORDMARK_FIRST);

    const QString version = QStringLiteral("Version %1").arg(QString::fromStdString(FullVersionString()));
    font.setPointSize(static_cast<int>(f * 15));
    width_now = advance(font, version);
    // The version may run up to 30 wider than the wordmark before it shrinks: with T = 180, f =
    // 0.75 and a width of 300, the size drops from 11 to 210 * 11.25 / 300, cut to 7.
    if (width_now > T + 30) font.setPointSize(static_cast<int>((T + 30) * (f * 15) / width_now));
    painter.setFont(font);
    const int l = painter.fontMetrics().lineSpacing();
    painter.drawText(L + 10, y0 + 2 * l, version);

    const QString suffix = network_style->titleSuffix();
    painter.setPen(INK);
    if (!suffix.isEmpty()) {
        QFont bold = font;
        bold.setWeight(75);
        bold.setPointSize(static_cast<int>(f * 10));
        const int suffix_width = advance(bold, suffix);
        painter.setFont(bold);
        // Right-aligned with a margin of 10: a suffix 60 wide starts at 480 - 60 - 10 = 410.
        painter.drawText(static_cast<int>(W / r - suffix_width - 10), 15, suffix);
    }
    // Painting must end before the pixmap is used as a source in paintEvent.
    painter.end();

    setWindowTitle(QStringLiteral("Halmiret ") + suffix);
    const QSize logical_size(static_cast<int>(W / r), static_cast<int>(H / r));
    resize(logical_size);
    setFixedSize(logical_size);
    // Without a primary screen the window simply stays where the system puts it.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->geometry().center() - QPoint((width() - 1) / 2, (height() - 1) / 2));
    }

    // The window filters its own events, which is how eventFilter gets to see the key presses.
    installEventFilter(this);
    GUIUtil::AddCloseShortcut(this);
}

SplashScreen::~SplashScreen()
{
    // First, so that no callback can still be posting to this object; a load-wallet
    // registration is then ended before the others.
    m_link->clear();
    m_load_wallet_handler.reset();
    // The handlers exist only once setNode has run, so disconnecting them without a node would
    // follow null pointers.
    if (m_node) disconnectNodeSignals();
}

void SplashScreen::setNode(interfaces::Node& node)
{
    Assert(!m_node);
    m_node = &node;
    // The callbacks capture this shared pointer and not the window, so a late call still finds a
    // live link and, once that is cut, does nothing.
    std::shared_ptr<SplashScreenLink> link = m_link;
    m_init_message_handler = m_node->handleInitMessage([link](const std::string& message) {
        link->withSplash([&](SplashScreen* splash) { InitMessage(splash, message); });
    });
    m_progress_handler = m_node->handleShowProgress([link](const std::string& title, int progress, bool resume_possible) {
        link->withSplash([&](SplashScreen* splash) { ShowSplashProgress(splash, title, progress, resume_possible); });
    });
    // The registration for loaded wallets is made on the interface thread, never on the
    // notifying one, which could race the splash screen's destruction.
    m_init_wallet_handler = m_node->handleInitWallet([link] {
        link->withSplash([](SplashScreen* splash) {
            Assert(QMetaObject::invokeMethod(splash, &SplashScreen::handleLoadWallet, Qt::QueuedConnection));
        });
    });
    // Passes on a quit made before there was a node; without this line that request would be lost.
    if (m_quit_requested) m_node->startShutdown();
}

void SplashScreen::handleLoadWallet()
{
    // Without a wallet in the build, wallets are disabled: no load-wallet registration and no
    // wallet progress. With wallets, the loader's callback posts each wallet here through the
    // link (queued, with this object as receiver), where its progress is registered and kept.
}

void SplashScreen::requestNodeShutdown()
{
    // Recorded first, so the request survives even when m_node is still null.
    m_quit_requested = true;
    if (m_node) m_node->startShutdown();
}

bool SplashScreen::eventFilter(QObject* obj, QEvent* ev)
{
    // The key press is not swallowed: it goes on to normal handling after the request.
    if (ev->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(ev)->key() == Qt::Key_Q) requestNodeShutdown();
    return QWidget::eventFilter(obj, ev);
}

void SplashScreen::closeEvent(QCloseEvent* event)
{
    requestNodeShutdown();
    // Refusing the close keeps the window up, so shutdown messages can still be shown until its
    // owner removes it.
    event->ignore();
}

void SplashScreen::showMessage(const QString& message, int alignment, const QColor& color)
{
    m_message = message;
    m_message_alignment = alignment;
    m_message_color = color;
    // Only schedules a repaint; of several messages arriving before it, just the last is drawn.
    update();
}

void SplashScreen::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_pixmap);
    const QFont font = GUIUtil::MonospaceFont(/*use_embedded_font=*/true);
    const int h = QFontMetrics(font).height();
    // Leaves 5 units at the edges and a quarter of the line height more at the bottom: for h = 16
    // the rectangle ends at y = 320 - 6 - 4 = 310.
    const QRect message_rect(QPoint(5, 5), QPoint(width() - 6, height() - 6 - h / 4));
    painter.setFont(font);
    painter.setPen(m_message_color);
    painter.drawText(message_rect, m_message_alignment, m_message);
}

void SplashScreen::disconnectNodeSignals()
{
    m_init_message_handler->disconnect();
    m_progress_handler->disconnect();
    for (const auto& handler : m_wallet_progress_handlers) handler->disconnect();
    m_wallet_progress_handlers.clear();
}

void InitMessage(SplashScreen* splash, const std::string& message)
{
    // The slot is looked up by name at run time, so its name and argument types must match
    // showMessage exactly; a mismatch shows up only as a false result, caught by the Assert below.
    const bool invoked = QMetaObject::invokeMethod(splash, "showMessage", Qt::QueuedConnection,
                                                   Q_ARG(QString, QString::fromStdString(message)),
                                                   Q_ARG(int, Qt::AlignBottom | Qt::AlignHCenter),
                                                   Q_ARG(QColor, MESSAGE_COLOUR));
    Assert(invoked);
}

void ShowSplashProgress(SplashScreen* splash, const std::string& title, int progress, bool resume_possible)
{
    const QString hint = resume_possible ? SplashScreen::tr("(press q to shutdown and continue later)")
                                         : SplashScreen::tr("press q to shutdown");
    // A title "Loading" at 42 without resuming gives "Loading", "press q to shutdown" and "42%" on
    // three lines. The percent sign is appended outside the format string, where it would start a
    // conversion.
    InitMessage(splash, title + "\n" + hint.toStdString() + tinyformat::format("\n%d", progress) + "%");
}
