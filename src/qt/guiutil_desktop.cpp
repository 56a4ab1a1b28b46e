#include <qt/guiutil_desktop.h>

#include <common/args.h>
#include <qt/guiutil_format.h>
#include <qt/scrollingbody.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/tinyformat.h>

#include <QApplication>
#include <QByteArray>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJsonObject>
#include <QMargins>
#include <QMenu>
#include <QPluginLoader>
#include <QScreen>
#include <QStyle>
#include <QSysInfo>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace GUIUtil {

namespace {
const char* NonEmptyEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

/** One argument of an Exec line: in double quotes, with a backslash before ", `, $ and \. */
std::string QuoteExecArgument(const std::string& arg)
{
    std::string quoted{"\""};
    for (const char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

/** A value of the key-file format: field codes ("%" written "%%"), then the string escapes
 *  of backslash and control characters, which a reader undoes before the quoting. */
std::string EscapeExecValue(const std::string& exec)
{
    std::string out;
    for (const char c : exec) {
        switch (c) {
        case '%': out += "%%"; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}
} // namespace

fs::path AutostartDirectory()
{
    if (const char* config_home = NonEmptyEnv("XDG_CONFIG_HOME")) return fs::path{config_home} / "autostart";
    if (const char* home = NonEmptyEnv("HOME")) return fs::path{home} / ".config" / "autostart";
    return {};
}

fs::path AutostartFilePath()
{
    const fs::path dir = AutostartDirectory();
    if (dir.empty()) return {};
    const ChainType chain = g_args.ActiveChainType();
    if (chain == ChainType::MAIN) return dir / "halmiret.desktop";
    return dir / tinyformat::format("halmiret-%s.desktop", ChainTypeToString(chain));
}

std::string AutostartEntryText(const fs::path& executable, ChainType chain)
{
    const std::string name = ChainTypeToString(chain);
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    if (chain == ChainType::MAIN) {
        text += tinyformat::format("Name=%s\n", "Halmiret");
    } else {
        text += tinyformat::format("Name=%s (%s)\n", "Halmiret", name);
    }
    text += "Exec=" + EscapeExecValue(QuoteExecArgument(fs::PathToString(executable)) + tinyformat::format(" -min -chain=%s", name)) + "\n";
    text += "Terminal=false\n";
    text += "Hidden=false\n";
    return text;
}

bool IsStartOnSystemStartup()
{
    const fs::path path = AutostartFilePath();
    if (path.empty()) return false;
    std::ifstream file{path};
    if (!file.good()) return false;
    std::string line;
    while (std::getline(file, line)) {
        if (line.find("Hidden") != std::string::npos && line.find("true") != std::string::npos) return false;
    }
    return true;
}

bool SetStartOnSystemStartup(bool enable)
{
    const fs::path path = AutostartFilePath();
    if (!enable) {
        if (path.empty()) return true;
        std::error_code ec;
        fs::remove(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            LogInfo("Failed to remove autostart file: %s\n", ec.message());
            return false;
        }
        return true;
    }

    char exe[1025];
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof(exe));
    if (len == -1 || len > 1024) return false;

    try {
        // Returns false for an existing directory, including a link to one.
        CreateDirectoriesIfMissing(AutostartDirectory());
    } catch (const fs::filesystem_error& e) {
        LogInfo("Failed to create autostart directory: %s\n", e.what());
        return false;
    }

    std::ofstream file{path, std::ios_base::out | std::ios_base::trunc};
    if (!file.good()) return false;
    file << AutostartEntryText(fs::path{std::string(exe, size_t(len))}, g_args.ActiveChainType());
    file.close();
    return true;
}

void OpenDebugLog()
{
    const fs::path path = LoggerInstance().m_file_path;
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(FsPathToQString(path)));
}

bool OpenConfigFile()
{
    const fs::path path = g_args.GetConfigFilePath();
    {
        std::ofstream file{path, std::ios_base::app};
        if (!file.good()) return false;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(FsPathToQString(path)));
}

void LoadFont(const QString& file_name)
{
    const int id = QFontDatabase::addApplicationFont(file_name);
    Assert(id != -1);
}

QFont MonospaceFont(bool use_embedded_font)
{
    if (use_embedded_font) return QFont(QStringLiteral("OCR-Vorlane"), QFont().pointSize());
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

void LogQtInfo()
{
    LogInfo("Qt %s (%s), plugin=%s\n", qVersion(), "dynamic", QGuiApplication::platformName().toStdString());
    const QVector<QStaticPlugin> plugins = QPluginLoader::staticPlugins();
    if (plugins.isEmpty()) {
        LogInfo("No static plugins.\n");
    } else {
        LogInfo("Static plugins:\n");
        for (const QStaticPlugin& plugin : plugins) {
            const QJsonObject meta = plugin.metaData();
            LogInfo(" %s, version %d\n", meta.value(QStringLiteral("className")).toString().toStdString(),
                    meta.value(QStringLiteral("version")).toInt(0));
        }
    }
    if (const QStyle* style = QApplication::style()) {
        LogInfo("Style: %s / %s\n", style->objectName().toStdString(), style->metaObject()->className());
    }
    LogInfo("System: %s, %s\n", QSysInfo::prettyProductName().toStdString(), QSysInfo::buildAbi().toStdString());
    for (const QScreen* screen : QGuiApplication::screens()) {
        LogInfo("Screen: %s %dx%d, pixel ratio=%.1f\n", screen->name().toStdString(), screen->size().width(),
                screen->size().height(), screen->devicePixelRatio());
    }
}

void RaiseWindow(QWidget* w)
{
    if (!w) return;
    if (QGuiApplication::platformName() == QLatin1String("wayland")) {
        // Wayland lets no client raise itself; staying on top for a moment brings it forward.
        const Qt::WindowFlags flags = w->windowFlags();
        w->setWindowFlags(flags | Qt::WindowStaysOnTopHint);
        w->show();
        w->setWindowFlags(flags);
        w->show();
        return;
    }
    if (w->isMinimized()) {
        w->showNormal();
    } else {
        w->show();
    }
    KeepOnScreen(w);
    w->activateWindow();
    w->raise();
}

void KeepOnScreen(QWidget* w)
{
    const QScreen* screen{w->screen()};
    if (screen) KeepOnScreen(w, screen->availableGeometry());
}

QRect FittingArea(const QWidget* w, const QRect& available)
{
    // At a fractional scale the frame, given in whole logical pixels, can be one short: a frame
    // that seems to end on the last row can end a device pixel below it.
    QRect area{available};
    if (const QScreen * screen{w->screen()};
        screen && screen->devicePixelRatio() != std::floor(screen->devicePixelRatio())) {
        area.adjust(0, 0, -1, -1);
    }
    return area;
}

QMargins FrameMargins(const QWidget* w)
{
    // The widget's own record of its frame is brought up to date only by its next move or
    // resize, which need not follow the framing; the window system's answer is current.
    if (const QWindow * window{w->windowHandle()}) return window->frameMargins();
    const QRect frame{w->frameGeometry()};
    const QRect client{w->geometry()};
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

bool IsFramed(const QMargins& margins)
{
    return !margins.isNull() && margins.left() >= 0 && margins.top() >= 0 && margins.right() >= 0 &&
           margins.bottom() >= 0;
}

QMargins ExpectedFrame(const QWidget* w)
{
    if (const QMargins margins{FrameMargins(w)}; IsFramed(margins)) return margins;
    // Before the window manager has framed the window, the frame of the program's other windows
    // stands in.
    QMargins expected;
    for (const QWidget* other : QApplication::topLevelWidgets()) {
        if (const QMargins around{FrameMargins(other)}; other != w && other->isVisible() && IsFramed(around)) {
            expected =
                QMargins{std::max(expected.left(), around.left()), std::max(expected.top(), around.top()),
                         std::max(expected.right(), around.right()), std::max(expected.bottom(), around.bottom())};
        }
    }
    // The program's first window: a title bar as the style draws one. Fitting it once, with the
    // frame, spares a window manager a second resize that can cross its own replies.
    if (expected.isNull() && w->windowType() != Qt::SplashScreen) {
        expected.setTop(w->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, w));
    }
    return expected;
}

bool FrameFits(const QWidget* w, const QRect& available)
{
    return FittingArea(w, available).contains(w->geometry().marginsAdded(ExpectedFrame(w)));
}

namespace {
/** Where `frame` goes to lie within `area`: as near its place as it can, at the top left where it
 *  is larger. */
QPoint FramePlace(const QRect& frame, const QRect& area)
{
    return {std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())),
            std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()))};
}

/** Moves the shown window `w` so that its frame, `known` around its client area, has its top left
 *  at `place`. A move puts the frame where asked by the widget's own record of the frame, which
 *  can be behind (before the window manager has framed the window it is none at all): its client
 *  area would go where the frame should, and the title bar above it. */
void MoveFrameTo(QWidget* w, const QPoint& place, const QMargins& known)
{
    const QPoint recorded{w->geometry().topLeft() - w->pos()};
    w->move(place + QPoint{known.left(), known.top()} - recorded);
}
} // namespace

void KeepOnScreen(QWidget* w, const QRect& available)
{
    // While the window system maps a window its frame can read as empty for a moment.
    if (w->isMaximized() || w->isFullScreen() || w->frameGeometry().isEmpty()) return;
    // The frame is the window manager's border and title around the client area. A saved or
    // default place is fitted with the frame the window is expected to get, so that a window
    // manager that keeps the client area where it was asked for does not put the title bar or
    // the bottom border off the screen.
    const QMargins known{ExpectedFrame(w)};
    const QRect area{FittingArea(w, available)};
    const QSize room{area.size() - QSize{known.left() + known.right(), known.top() + known.bottom()}};
    ScrollBodyToFit(w, room);
    if (w->width() > room.width() || w->height() > room.height()) w->resize(w->size().boundedTo(room));
    const QRect frame{w->geometry().marginsAdded(known)};
    const QPoint place{FramePlace(frame, area)};
    if (place != frame.topLeft()) MoveFrameTo(w, place, known);
}

void CentreFrameOn(QWidget* w, const QPoint& centre)
{
    const QScreen* screen{w->screen()};
    if (!screen) return;
    const QMargins known{ExpectedFrame(w)};
    QRect frame{w->geometry().marginsAdded(known)};
    frame.moveCenter(centre);
    MoveFrameTo(w, FramePlace(frame, FittingArea(w, screen->availableGeometry())), known);
}

void RestoreWindowGeometry(QWidget* w, const QByteArray& saved, const QSize& first_size)
{
    const bool restored{w->restoreGeometry(saved)};
    if (!restored && first_size.isValid()) w->resize(first_size);
    const QScreen* screen{w->screen()};
    if (!screen) return;
    const QRect area{FittingArea(w, screen->availableGeometry())};
    QRect frame{w->geometry().marginsAdded(ExpectedFrame(w))};
    if (!restored) frame.moveCenter(area.center());
    // The saved place was on the screen of that run, with the frame of that window manager. Not
    // yet in the window system, the window is placed by its frame, whatever the frame turns out
    // to be; its size is fitted as it is shown (GUIUtil::WindowPlacementFilter).
    if (const QPoint place{FramePlace(frame, area)}; place != frame.topLeft() || !restored) w->move(place);
}

void ShowPopupMenu(QMenu* menu, const QPoint& point, QAction* at_action)
{
    if (QGuiApplication::platformName() == QLatin1String("minimal")) return;
    menu->popup(point, at_action);
}

} // namespace GUIUtil
