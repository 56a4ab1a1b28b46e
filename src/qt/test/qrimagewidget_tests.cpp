// The QR stand-in label: any content gives false and the "not available" text; without a pixmap
// there is no menu, no file dialog and no clipboard change; with a pixmap (set by the test, as
// nothing here makes one) the menu offers its two entries, copying puts that image on the
// clipboard and saving under a name without suffix writes a PNG file.

#include <qt/qrimagewidget.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>

#include <test/util/tempdir.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QTest>
#include <QTimer>

namespace {

/** The texts of the popup menu a right click opens, which is then closed; empty for none. */
QStringList RightClickMenu(QRImageWidget& widget)
{
    QStringList texts;
    // Scoped, so that a probe left waiting when no menu opened cannot fire later.
    // Repeated until the menu is up: on a loaded machine it can take longer to open than any one
    // delay, and a menu the probe missed would keep its event loop, and the test, waiting.
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        probe.stop();
        for (QAction* action : menu->actions()) texts << action->text();
        menu->close();
    });
    probe.start(20);
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), widget.mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(&widget, &event);
    QTest::qWait(200);
    return texts;
}

QPixmap RedSquare()
{
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::red);
    return pixmap;
}

} // namespace

class QRImageWidgetTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void contentIsNeverEncoded()
    {
        QRImageWidget widget;
        for (const QString& content : {QString(), QString("halmiret:GHLMRT1QXYZ?amount=1"), QString("vorlane-p2p://x.onion"),
                                       QString("<b>markup</b>"), QString(10'000, QChar('A'))}) {
            QVERIFY(!widget.setQrContent(content));
            QVERIFY(!widget.setQrContent(content, "caption"));
            QCOMPARE(widget.text(), QString("QR code support not available."));
            QVERIFY(widget.currentImage().isNull());
        }
    }

    void withoutAPixmapNothingHappens()
    {
        QRImageWidget widget;
        widget.setQrContent("halmiret:x");
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QVERIFY(RightClickMenu(widget).isEmpty());

        QApplication::clipboard()->setText("untouched");
        bool dialog_seen = false;
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                dialog_seen = true;
                modal->close();
            }
        });
        probe.start(10);
        widget.saveImage();
        widget.copyImage();
        QTest::qWait(50);
        QVERIFY(!dialog_seen);
        QCOMPARE(QApplication::clipboard()->text(), QString("untouched"));
        QVERIFY(QApplication::clipboard()->image().isNull());
    }

    void aShownPixmapCanBeCopiedAndSaved()
    {
        QRImageWidget widget;
        widget.setPixmap(RedSquare());
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QCOMPARE(RightClickMenu(widget), QStringList({"&Save Image…", "&Copy Image"}));

        widget.copyImage();
        QCOMPARE(QApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32),
                 RedSquare().toImage().convertToFormat(QImage::Format_RGB32));

        test::TempDir dir;
        const QString base = QString::fromStdString(fs::PathToString(dir.path() / "code"));
        ModalCloser closer;
        closer.ThenChooseFile(base);
        widget.saveImage();
        QVERIFY(closer.Done());
        QCOMPARE(closer.FileDialogs().at(0).filters, QStringList({"PNG Image (*.png)"}));
        const QString saved = base + ".png";
        QVERIFY2(QFileInfo::exists(saved), qPrintable(saved));
        QImage read;
        QVERIFY(read.load(saved, "PNG"));
        QCOMPARE(read.size(), QSize(24, 24));
    }
};

GUI_TEST_CLASS(QRImageWidgetTests)
#include "qrimagewidget_tests.moc"
