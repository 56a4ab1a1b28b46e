// Event filters, the column fixer, themed and clickable labels, the item delegate, the value
// combo box and the plain-copy text edit.

#include <qt/guiutil_desktop.h>
#include <qt/guiutil_widgets.h>
#include <qt/plaincopytextedit.h>
#include <qt/platformstyle.h>
#include <qt/qvaluecombobox.h>
#include <qt/test/guitests.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaProperty>
#include <QMimeData>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QWindow>

#include <memory>
#include <vector>

namespace {
class ExposedTextEdit : public PlainCopyTextEdit
{
public:
    using PlainCopyTextEdit::createMimeDataFromSelection;
};

int SumOfSections(const QHeaderView* header)
{
    int sum = 0;
    for (int i = 0; i < header->count(); ++i) sum += header->sectionSize(i);
    return sum;
}
} // namespace

class WidgetTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void longToolTipsBecomeRichText()
    {
        GUIUtil::ToolTipToRichTextFilter filter(80, nullptr);
        qApp->installEventFilter(&filter);
        QWidget widget;

        const QString eighty(80, 'a');
        widget.setToolTip(eighty);
        QCOMPARE(widget.toolTip(), eighty);

        const QString long_text = QString(79, 'b') + QStringLiteral("<\n>");
        QCOMPARE(long_text.size(), 82);
        widget.setToolTip(QString(81, 'c'));
        QCOMPARE(widget.toolTip(), QStringLiteral("<qt>") + QString(81, 'c') + QStringLiteral("</qt>"));
        widget.setToolTip(long_text);
        QCOMPARE(widget.toolTip(), QStringLiteral("<qt>") + QString(79, 'b') + QStringLiteral("&lt;<br>\n&gt;</qt>"));

        const QString already_rich = QStringLiteral("<b>bold</b> ") + QString(90, 'd');
        widget.setToolTip(already_rich);
        QCOMPARE(widget.toolTip(), already_rich);
        const QString starts_qt = QStringLiteral("<qt") + QString(90, 'e');
        widget.setToolTip(starts_qt);
        QCOMPARE(widget.toolTip(), starts_qt);
        qApp->removeEventFilter(&filter);
    }

    void labelSelectionClearsOnFocusOut()
    {
        GUIUtil::LabelOutOfFocusEventFilter filter(nullptr);
        qApp->installEventFilter(&filter);
        QLabel label(QStringLiteral("some selectable text"));
        label.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

        label.setSelection(0, 4);
        QVERIFY(label.hasSelectedText());
        QFocusEvent to_popup(QEvent::FocusOut, Qt::PopupFocusReason);
        QApplication::sendEvent(&label, &to_popup);
        QVERIFY(label.hasSelectedText());

        QFocusEvent tab_out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(&label, &tab_out);
        QVERIFY(!label.hasSelectedText());
        QCOMPARE(label.textInteractionFlags(), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        qApp->removeEventFilter(&filter);
    }

    void lastColumnKeepsFillingTheTable()
    {
        QStandardItemModel model(3, 5);
        QTableView table;
        table.setModel(&model);
        table.resize(600, 300);
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));
        QHeaderView* header = table.horizontalHeader();
        for (int i = 0; i < 5; ++i) header->resizeSection(i, 60);

        GUIUtil::TableViewLastColumnResizingFixer fixer(&table, 100, 40, nullptr);
        QCOMPARE(header->minimumSectionSize(), 40);
        // Idle until the first stretchColumn: a wide column stays wide.
        header->resizeSection(1, 2000);
        QCOMPARE(header->sectionSize(1), 2000);
        header->resizeSection(1, 60);

        fixer.stretchColumn(4);
        const int width = header->width();
        QVERIFY(width > 0);
        QCOMPARE(SumOfSections(header), width);
        QCOMPARE(header->sectionSize(4), width - 4 * 60);

        // Dragging a column wider than the room left sets it back and the last column keeps
        // at least its minimum.
        header->resizeSection(1, 2000);
        QVERIFY(header->sectionSize(1) < 2000);
        QVERIFY(header->sectionSize(4) >= 100);
        QVERIFY(SumOfSections(header) <= width + 100);

        // Narrowing a column gives the room to the last one.
        header->resizeSection(1, 50);
        QCOMPARE(SumOfSections(header), width);
        QVERIFY(header->sectionSize(4) >= 100);
    }

    void themedLabelFollowsThePalette()
    {
        std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform(QStringLiteral("other"))};
        const QPalette saved = QApplication::palette();
        QPalette first = saved;
        first.setColor(QPalette::WindowText, QColor(0, 0, 0));
        first.setColor(QPalette::Highlight, QColor(30, 30, 30));
        first.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
        QApplication::setPalette(first);

        GUIUtil::ClickableLabel label(style.get());
        QVERIFY(!GUIUtil::LabelHasPixmap(&label));
        QVERIFY(GUIUtil::LabelImage(&label).isNull());
        label.setIconImage(QStringLiteral(":/icons/add"), 16, 16);
        QVERIFY(GUIUtil::LabelHasPixmap(&label));
        QImage image = GUIUtil::LabelImage(&label);
        QCOMPARE(image.size(), QSize(16, 16));
        QCOMPARE(QColor(image.pixel(8, 8)).rgb(), style->monochromeColor().rgb());

        QPalette second = first;
        second.setColor(QPalette::Highlight, QColor(200, 40, 40));
        second.setColor(QPalette::HighlightedText, QColor(0, 200, 0));
        QApplication::setPalette(second);
        QApplication::sendPostedEvents();
        image = GUIUtil::LabelImage(&label);
        QCOMPARE(QColor(image.pixel(8, 8)).rgb(), QColor(0, 200, 0).rgb());
        QApplication::setPalette(saved);

        QSignalSpy clicked(&label, &GUIUtil::ClickableLabel::clicked);
        QTest::mouseRelease(&label, Qt::LeftButton, Qt::NoModifier, QPoint(3, 4));
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(clicked.at(0).at(0).toPoint(), QPoint(3, 4));

        GUIUtil::ClickableProgressBar bar;
        QSignalSpy bar_clicked(&bar, &GUIUtil::ClickableProgressBar::clicked);
        QTest::mouseRelease(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(5, 1));
        QCOMPARE(bar_clicked.size(), 1);
        QCOMPARE(bar_clicked.at(0).at(0).toPoint(), QPoint(5, 1));
    }

    void delegateReportsEscape()
    {
        GUIUtil::ItemDelegate delegate;
        QSignalSpy escaped(&delegate, &GUIUtil::ItemDelegate::keyEscapePressed);
        QLineEdit editor;
        editor.installEventFilter(&delegate);
        QTest::keyClick(&editor, Qt::Key_A);
        QCOMPARE(escaped.size(), 0);
        QTest::keyClick(&editor, Qt::Key_Escape);
        QCOMPARE(escaped.size(), 1);
    }

    void valueComboBox()
    {
        QValueComboBox box;
        QCOMPARE(QString::fromLatin1(box.metaObject()->userProperty().name()), QStringLiteral("value"));
        QSignalSpy changed(&box, &QValueComboBox::valueChanged);
        box.addItem(QStringLiteral("one"), 1);
        QCOMPARE(changed.size(), 1); // the first item becomes current
        box.addItem(QStringLiteral("two"), 2);
        box.addItem(QStringLiteral("two again"), 2);
        box.addItem(QStringLiteral("text"), QStringLiteral("Abc"));

        box.setValue(2);
        QCOMPARE(box.currentIndex(), 1);
        QCOMPARE(box.value(), QVariant(2));
        QCOMPARE(changed.size(), 2);
        box.setValue(QStringLiteral("abc"));
        QCOMPARE(box.currentIndex(), -1);
        QVERIFY(!box.value().isValid());
        QCOMPARE(changed.size(), 3);
        box.setValue(QStringLiteral("Abc"));
        QCOMPARE(box.currentIndex(), 3);
        box.setCurrentIndex(0);
        QCOMPARE(changed.size(), 5);

        box.setItemData(2, QStringLiteral("other role"), Qt::UserRole + 1);
        box.setValueRole(Qt::UserRole + 1);
        QCOMPARE(box.currentIndex(), 0); // the role change moves nothing
        box.setValue(QStringLiteral("other role"));
        QCOMPARE(box.currentIndex(), 2);
        QCOMPARE(box.property("value"), QVariant(QStringLiteral("other role")));
    }

    void plainCopyCarriesNoHtml()
    {
        ExposedTextEdit edit;
        edit.setHtml(QStringLiteral("<p><b style='color:#ff0000'>bold red</b> and <i>more</i></p>"));
        std::unique_ptr<QMimeData> empty{edit.createMimeDataFromSelection()};
        QCOMPARE(empty->text(), QString());
        QVERIFY(!empty->hasHtml());

        edit.selectAll();
        std::unique_ptr<QMimeData> data{edit.createMimeDataFromSelection()};
        QCOMPARE(data->text(), QStringLiteral("bold red and more"));
        QVERIFY(!data->hasHtml());
        QCOMPARE(data->formats(), QStringList{QStringLiteral("text/plain")});
    }

    void windowsOpenOnTheirScreen_data()
    {
        QTest::addColumn<QRect>("placed");
        QTest::addColumn<bool>("fits");
        QTest::newRow("fits: kept") << QRect(20, 30, 480, 380) << true;
        QTest::newRow("taller than the screen") << QRect(20, 30, 480, 100000) << false;
        QTest::newRow("larger, above and left") << QRect(-300, -200, 100000, 100000) << false;
        QTest::newRow("runs off the bottom") << QRect(2, 435, 480, 380) << false;
    }

    /** Every window and dialog opens wholly on its screen; a size and place that fit stay. */
    void windowsOpenOnTheirScreen()
    {
        QFETCH(QRect, placed);
        QFETCH(bool, fits);
        GUIUtil::WindowPlacementFilter filter{nullptr};
        qApp->installEventFilter(&filter);
        QDialog dialog;
        dialog.setGeometry(placed);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        qApp->removeEventFilter(&filter);
        const QRect available{dialog.screen()->availableGeometry()};
        QVERIFY(fits || !available.contains(placed));
        QVERIFY(available.contains(dialog.frameGeometry()));
        if (fits) QCOMPARE(dialog.geometry(), placed);
    }

    /** A widget drawn in a graphics scene (a chart's legend box) is a window to Qt but not on
     *  the screen: its place is the scene's, and fitting it to the screen would move it. */
    void sceneWidgetsKeepTheirPlace()
    {
        GUIUtil::WindowPlacementFilter filter{nullptr};
        qApp->installEventFilter(&filter);
        QGraphicsScene scene{0, 0, 300, 200};
        QGraphicsProxyWidget* legend{scene.addWidget(new QCheckBox{"Dynamic Memory Usage"})};
        legend->setPos(0, 0);
        QGraphicsView view{&scene};
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTest::qWait(100);
        qApp->removeEventFilter(&filter);
        QCOMPARE(legend->pos(), QPointF(0, 0));
    }

    /** A shown window that grows past the screen (its content grew, or the window manager's
     *  reply to an earlier resize came late) is fitted again; one that fits is left alone. */
    void grownWindowsAreFittedAgain()
    {
        GUIUtil::WindowPlacementFilter filter{nullptr};
        qApp->installEventFilter(&filter);
        QDialog dialog;
        dialog.setGeometry(20, 30, 480, 380);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QRect available{dialog.screen()->availableGeometry()};
        dialog.resize(500, 390);
        QTest::qWait(50);
        QCOMPARE(dialog.size(), QSize(500, 390));
        dialog.resize(available.width() * 2, available.height() * 2);
        QTRY_VERIFY2(
            available.contains(dialog.frameGeometry()),
            qPrintable(QString("%1x%2").arg(dialog.frameGeometry().width()).arg(dialog.frameGeometry().height())));
        qApp->removeEventFilter(&filter);
    }

    /** A box or dialog that its code does not place opens over the window it belongs to, not
     *  at the corner of the screen where fitting it would leave it. */
    void dialogsOpenOverTheirWindow()
    {
        GUIUtil::WindowPlacementFilter filter{nullptr};
        qApp->installEventFilter(&filter);
        QWidget window;
        window.setGeometry(300, 200, 700, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QMessageBox box{QMessageBox::Information, "Backup Successful",
                        "The wallet data was successfully saved to /tmp/w.dat.", QMessageBox::Ok, &window};
        QInputDialog ask{&window};
        ask.setWindowTitle("Restore Wallet");
        ask.setLabelText("Wallet Name");
        for (QDialog* dialog : std::initializer_list<QDialog*>{&box, &ask}) {
            dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            QCoreApplication::sendPostedEvents();
            const QPoint off{dialog->frameGeometry().center() - window.frameGeometry().center()};
            QVERIFY2(off.manhattanLength() <= 8,
                     qPrintable(QString("%1 off by %2,%3").arg(dialog->windowTitle()).arg(off.x()).arg(off.y())));
            dialog->hide();
        }
        qApp->removeEventFilter(&filter);
    }

    void placesSurviveTheWindowManagersReplies_data()
    {
        QTest::addColumn<bool>("box");
        QTest::addColumn<bool>("stale_last");
        for (const bool box : {true, false}) {
            for (const bool stale_last : {false, true}) {
                QTest::newRow(qPrintable(QString("%1, stale place %2")
                                             .arg(box ? "box over its window" : "window at the screen's centre")
                                             .arg(stale_last ? "last" : "first")))
                    << box << stale_last;
            }
        }
    }

    /** While the window manager frames a window, the window system reports a place off the screen
     *  that the window was never asked for, before or after its answer to the place the program
     *  asked for. In either order the window ends where the program put it: a box over its
     *  window, a window the program centred at the screen's centre; not at the corner where
     *  fitting the reported place would put it. */
    void placesSurviveTheWindowManagersReplies()
    {
        QFETCH(bool, box);
        QFETCH(bool, stale_last);
        GUIUtil::WindowPlacementFilter filter{nullptr};
        qApp->installEventFilter(&filter);
        QWidget owner;
        owner.setGeometry(300, 200, 700, 500);
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        const QRect available{owner.screen()->availableGeometry()};
        std::unique_ptr<QWidget> shown;
        if (box) {
            shown = std::make_unique<QMessageBox>(QMessageBox::Information, "Unlock wallet",
                                                  "The wallet passphrase was entered.", QMessageBox::Ok, &owner);
        } else {
            shown = std::make_unique<QWidget>();
            GUIUtil::RestoreWindowGeometry(shown.get(), {}, QSize{400, 300});
        }
        shown->show();
        QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
        QCoreApplication::sendPostedEvents();
        const QPoint asked{shown->geometry().topLeft()};
        const QPoint stale{available.right() - 40, available.bottom() - 30};
        for (const QPoint reply : stale_last ? std::vector{asked, stale} : std::vector{stale, asked}) {
            shown->windowHandle()->setPosition(reply);
            QTest::qWait(50);
        }
        const QPoint centre{box ? owner.frameGeometry().center() : available.center()};
        const QPoint off{shown->frameGeometry().center() - centre};
        QVERIFY2(off.manhattanLength() <= 8, qPrintable(QString("off by %1,%2").arg(off.x()).arg(off.y())));
        qApp->removeEventFilter(&filter);
    }

    /** A closed dialog hands the focus back to its window, whose shortcuts then work at once. */
    void closedDialogsGiveTheFocusBack()
    {
        GUIUtil::WindowPlacementFilter filter{nullptr};
        qApp->installEventFilter(&filter);
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QDialog dialog{&window};
        dialog.show();
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        dialog.accept();
        QTRY_COMPARE(QApplication::activeWindow(), &window);

        // A box over the dialog, closed together with the dialog (a success box, then the
        // dialog's accept): the window system has not yet reported the dialog active when the
        // dialog goes, and the focus must still reach the window, not another one of the program.
        QWidget other;
        other.show();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        dialog.show();
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QDialog box{&dialog};
        box.show();
        box.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&box));
        box.accept();
        dialog.accept();
        QTRY_COMPARE(QApplication::activeWindow(), &window);
        QTest::qWait(50);
        QCOMPARE(QApplication::activeWindow(), &window);
        qApp->removeEventFilter(&filter);
    }
};

GUI_TEST_CLASS(WidgetTests)

#include "widgets_tests.moc"
