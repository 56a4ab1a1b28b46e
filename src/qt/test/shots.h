#ifndef HALMIRET_QT_TEST_SHOTS_H
#define HALMIRET_QT_TEST_SHOTS_H

// Pictures of windows for people to look at (test/gui/screenshot_dialogs.sh). Active only when
// HALMIRET_GUI_SHOTS names a directory; the slots that use it skip otherwise and assert nothing.
// Each shot is the window's own rendering; on a real display server (not the offscreen
// platform) the whole screen is captured too, with ImageMagick's import when it is installed.

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTest>
#include <QWidget>

/** The directory to save shots in; empty when none are wanted. */
inline QString ShotsDir() { return qEnvironmentVariable("HALMIRET_GUI_SHOTS"); }

/** Shows `window`, lets it settle and saves it as <dir>/<name>.png (and <name>-screen.png). */
inline void SaveShot(QWidget& window, const QString& name)
{
    const QDir dir(ShotsDir());
    QDir().mkpath(dir.path());
    window.show();
    window.raise();
    window.activateWindow();
    (void)QTest::qWaitForWindowExposed(&window);
    QTest::qWait(300);
    window.grab().save(dir.filePath(name + QStringLiteral(".png")));
    const QString import = QStandardPaths::findExecutable(QStringLiteral("import"));
    if (QApplication::platformName() != QLatin1String("offscreen") && !import.isEmpty()) {
        QProcess::execute(import, {QStringLiteral("-window"), QStringLiteral("root"), dir.filePath(name + QStringLiteral("-screen.png"))});
    }
}

#endif
