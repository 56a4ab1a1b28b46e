#ifndef HALMIRET_QT_GUIUTIL_DESKTOP_H
#define HALMIRET_QT_GUIUTIL_DESKTOP_H

// Ties to the Linux desktop: the start-on-login entry (one freedesktop desktop entry per
// network under the autostart directory), opening the debug log and the configuration file with
// the desktop's default application, the embedded fixed-pitch font, the record of the Qt
// environment in the debug log, and the two places where behaviour depends on the Qt platform
// plugin. Interface thread only; no state between calls (the entry lives only in its file).

#include <util/chaintype.h>
#include <util/fs.h>

#include <QFont>
#include <QPoint>
#include <QSize>
#include <QString>

#include <string>

class QAction;
class QByteArray;
class QMenu;
class QMargins;
class QRect;
class QWidget;

namespace GUIUtil {

/** XDG_CONFIG_HOME/autostart, else HOME/.config/autostart; an empty variable counts as unset
 *  (as the base-directory convention says), so a relative folder is never used. The empty path
 *  when neither is set. */
fs::path AutostartDirectory();
/** The entry of the network of this run: "halmiret.desktop" on the main network, else
 *  "halmiret-<network>.desktop", in AutostartDirectory; the empty path without a directory. */
fs::path AutostartFilePath();
/** The six lines of the entry that starts `executable` minimised on `chain`. The path on the
 *  "Exec=" line is quoted as the Desktop Entry format requires, so blanks, quotes, "$" and "%"
 *  in it reach the program unchanged. */
std::string AutostartEntryText(const fs::path& executable, ChainType chain);
/** Whether this network's entry exists and has no line containing both "Hidden" and "true". */
bool IsStartOnSystemStartup();
/** Writes (for the running executable, read from /proc/self/exe) or removes this network's
 *  entry. Switching off when there is no entry succeeds. File-system errors while creating the
 *  directory or removing the entry are logged and give false; so do a file that cannot be
 *  written and an executable path over 1024 bytes, without a message. An autostart directory
 *  that is a symbolic link to a directory is used as it is. */
[[nodiscard]] bool SetStartOnSystemStartup(bool enable);

/** Opens the debug log with the desktop's application; nothing when it does not exist. */
void OpenDebugLog();
/** Creates the configuration file when missing (an existing one is untouched) and opens it
 *  with the desktop's application; false when it cannot be created or opened. */
[[nodiscard]] bool OpenConfigFile();

/** Registers a font file with the application; the embedded font must load (a refusal is an
 *  internal error). */
void LoadFont(const QString& file_name);
/** The embedded "OCR-Vorlane" at the default point size, or the system's fixed-pitch font. */
QFont MonospaceFont(bool use_embedded_font);
/** Writes the Qt version and platform plugin, static plugins, style, system and screens to the
 *  debug log. */
void LogQtInfo();

/** Brings `w`'s window to the front, moved (and if need be shrunk) to lie wholly on its screen's
 *  available area; nothing for null. */
void RaiseWindow(QWidget* w);
/** Moves the shown window `w`, and shrinks it where it is larger, so that its frame lies within
 *  its screen's available area (a saved or default place can be partly off-screen). Content
 *  that cannot shrink so far scrolls (GUIUtil::ScrollBodyToFit). */
void KeepOnScreen(QWidget* w);
/** The same within `available`, an area in global coordinates. */
void KeepOnScreen(QWidget* w, const QRect& available);
/** Moves the shown window `w` so that the centre of its expected frame (ExpectedFrame) lies on
 *  `centre`, or as near to it as lets the frame lie within its screen's available area. */
void CentreFrameOn(QWidget* w, const QPoint& centre);
/** The window manager's frame around the window `w` as the window system gives it now (the
 *  widget's own record lags behind until its next move or resize); zero before it is framed. */
QMargins FrameMargins(const QWidget* w);
/** Whether `margins` are those of a frame: not all zero, none negative (while the window manager
 *  reparents a window they can read as anything). */
bool IsFramed(const QMargins& margins);
/** The part of `available` in which `w`'s frame, as Qt gives it in whole logical pixels, lies
 *  surely on the screen: a pixel less at the right and the bottom at a fractional scale. */
QRect FittingArea(const QWidget* w, const QRect& available);
/** The frame `w` has, or before the window manager has framed it the one it is expected to get:
 *  that of the program's other shown windows, else a title bar as the style draws one. */
QMargins ExpectedFrame(const QWidget* w);
/** Whether `w` with ExpectedFrame lies within FittingArea(w, available). */
bool FrameFits(const QWidget* w, const QRect& available);
/** Gives the window `w`, before it is first shown, the geometry `saved` by QWidget::saveGeometry,
 *  or where that is refused (a first start, a damaged or foreign value) `first_size` (when valid)
 *  centred on its screen; either way moved so that its expected frame lies within the screen's
 *  available area as far as its size allows (the size is fitted as it is shown). */
void RestoreWindowGeometry(QWidget* w, const QByteArray& saved, const QSize& first_size = {});
/** Pops `menu` up at `point` with `at_action` under the pointer; nothing on the "minimal"
 *  platform, which cannot show pop-ups. */
void ShowPopupMenu(QMenu* menu, const QPoint& point, QAction* at_action = nullptr);

} // namespace GUIUtil

#endif
