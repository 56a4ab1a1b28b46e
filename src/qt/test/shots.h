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

#include <iostream>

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

/** Shows `window`, lets it settle for `settle_ms`, saves its own rendering as
 *  $HALMIRET_SHOTS_DIR/<name>.png when that is set, and prints "SHOT <name>" so that
 *  test/gui/shots.sh captures the whole screen while the window stays up. */
inline void AnnounceShot(QWidget& window, const QString& name, int settle_ms = 400)
{
    window.show();
    window.raise();
    QTest::qWait(settle_ms);
    const QString dir = qEnvironmentVariable("HALMIRET_SHOTS_DIR");
    if (!dir.isEmpty()) {
        QDir{}.mkpath(dir);
        window.grab().save(dir + "/" + name + ".png");
    }
    std::cout << "SHOT " << name.toStdString() << std::endl;
    QTest::qWait(1200);
}

#endif
