// The node window's form built on a stand-in host: naming of the host, the frame and tab order,
// the initial texts (under a translation too), the grid shapes the window walks, the fixed
// shortcuts, the slider's steps, the splitter and the host slots reached by name.

#include <qt/guiutil_format.h>
#include <qt/test/guitests.h>

#include "ui_debugwindow.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QTextEdit>
#include <QTranslator>

#include <memory>

namespace {

/** The host the node window will be: it has the four slots the form connects by name. */
class FormHost : public QWidget
{
    Q_OBJECT

public:
    int return_pressed{0};
    int log_clicked{0};
    QList<int> tabs;
    QList<int> ranges;

public Q_SLOTS:
    void on_lineEdit_returnPressed() { ++return_pressed; }
    void on_tabWidget_currentChanged(int index) { tabs.append(index); }
    void on_openDebugLogfileButton_clicked() { ++log_clicked; }
    void on_sldGraphRange_valueChanged(int value) { ranges.append(value); }
};

/** Translates only "N/A" of the form's context. */
class NaTranslator : public QTranslator
{
public:
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        if (QByteArray{context} == "RPCConsole" && QByteArray{source} == "N/A") return QStringLiteral("k. A.");
        return {};
    }
};

/** The labels in column `column` of `grid`, from row 0 down to the first empty cell. */
QList<QLabel*> ColumnLabels(QGridLayout* grid, int column)
{
    QList<QLabel*> labels;
    for (int row = 0;; ++row) {
        QLayoutItem* item = grid->itemAtPosition(row, column);
        QLabel* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
        if (!label) break;
        labels.append(label);
    }
    return labels;
}

struct Form {
    FormHost host;
    Ui_RPCConsole ui;
    Form() { ui.setupUi(&host); }

    /** Shows `tab` in the window made as small as its layout lets it be, and answers what of
     *  the layout does not fit then (see LayoutMisfit). */
    QString MisfitAtSmallest(QWidget* tab)
    {
        ui.tabWidget->setCurrentWidget(tab);
        host.show();
        host.layout()->activate();
        host.resize(1, 1);
        QCoreApplication::processEvents();
        return LayoutMisfit(host);
    }
};

} // namespace

class NodeWindowFormTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hostNaming()
    {
        FormHost named;
        named.setObjectName("consoleHost");
        Ui_RPCConsole ui;
        ui.setupUi(&named);
        QCOMPARE(named.objectName(), QString{"consoleHost"});

        Form fresh;
        QCOMPARE(fresh.host.objectName(), QString{"RPCConsole"});
    }

    void frameAndTabs()
    {
        Form f;
        QVERIFY2(LayoutMisfit(f.host).isEmpty(), qPrintable(LayoutMisfit(f.host)));
        QCOMPARE(f.host.windowTitle(), QString{"Node window"});
        QVERIFY(f.ui.label_alerts->isHidden());
        QVERIFY(f.ui.label_alerts->text().isEmpty());
        const QStringList titles{"&Information", "&Console", "&Network Traffic", "&Peers"};
        const QList<QWidget*> pages{f.ui.tab_info, f.ui.tab_console, f.ui.tab_nettraffic, f.ui.tab_peers};
        QCOMPARE(f.ui.tabWidget->count(), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(f.ui.tabWidget->widget(i), pages[i]);
            QCOMPARE(f.ui.tabWidget->tabText(i), titles[i]);
        }
        QCOMPARE(f.ui.tabWidget->currentIndex(), 0);
        // The form made tab 0 current before connecting: the host heard no tab change.
        QVERIFY(f.host.tabs.isEmpty());
    }

    void informationGrid()
    {
        Form f;
        QGridLayout* grid = f.ui.gridLayout;
        QCOMPARE(grid->horizontalSpacing(), 12);
        QCOMPARE(grid->columnStretch(1), 1);
        const QList<QLabel*> values{f.ui.clientVersion, f.ui.clientUserAgent, f.ui.dataDir, f.ui.blocksDir,
                                    f.ui.startupTime, f.ui.networkName, f.ui.numberOfConnections, f.ui.localAddresses,
                                    f.ui.numberOfBlocks, f.ui.lastBlockTime, f.ui.mempoolNumberTxs, f.ui.mempoolSize};
        int row{0}, column{0}, row_span{0}, column_span{0};
        for (QLabel* value : values) {
            QCOMPARE(value->text(), QString{"N/A"});
            QCOMPARE(value->textFormat(), Qt::PlainText);
            QCOMPARE(value->cursor().shape(), Qt::IBeamCursor);
            QVERIFY(value->textInteractionFlags() & Qt::TextSelectableByMouse);
            QVERIFY(!(value->textInteractionFlags() & Qt::TextEditable));
            grid->getItemPosition(grid->indexOf(value), &row, &column, &row_span, &column_span);
            QCOMPARE(column, 1);
            QCOMPARE(column_span, row >= 14 ? 1 : 2);
        }
        // Column 1 holds only the value fields.
        for (int r = 0; r < grid->rowCount(); ++r) {
            QLayoutItem* item = grid->itemAtPosition(r, 1);
            if (item && item->widget()) QVERIFY(values.contains(qobject_cast<QLabel*>(item->widget())));
        }
        grid->getItemPosition(grid->indexOf(f.ui.verticalLayoutDebugButton), &row, &column, &row_span, &column_span);
        QCOMPARE(QList<int>({row, column, row_span, column_span}), QList<int>({13, 2, 3, 1}));
        QCOMPARE(f.ui.verticalLayoutDebugButton->spacing(), 3);
        QVERIFY(!f.ui.openDebugLogfileButton->autoDefault());
        QVERIFY(f.ui.dataDir->toolTip().contains("'%1'"));
        QVERIFY(f.ui.openDebugLogfileButton->toolTip().startsWith("Open the %1 debug log file"));
    }

    void translatedPlaceholder()
    {
        NaTranslator translator;
        QApplication::installTranslator(&translator);
        Form f;
        QApplication::removeTranslator(&translator);
        QCOMPARE(f.ui.clientVersion->text(), QString{"k. A."});
        QCOMPARE(f.ui.peerPermissions->text(), QString{"k. A."});
        QCOMPARE(f.ui.localAddresses->text(), QString{"N/A"});
    }

    void consolePage()
    {
        Form f;
        QVERIFY(!f.ui.promptIcon->isEnabled());
        QVERIFY(!f.ui.lineEdit->isEnabled());
        QVERIFY(f.ui.promptIcon->isFlat());
        QCOMPARE(f.ui.WalletSelector->count(), 1);
        QCOMPARE(f.ui.WalletSelector->itemText(0), QString{"(none)"});
        QVERIFY(!f.ui.WalletSelector->itemData(0).isValid());
        QCOMPARE(f.ui.WalletSelectorLabel->text(), QString{"Wallet: "});
        QVERIFY(f.ui.messagesWidget->isReadOnly());
        // However small the window is made, the console shows its lines whole and a few of them.
        const QString misfit{f.MisfitAtSmallest(f.ui.tab_console)};
        QVERIFY2(misfit.isEmpty(), qPrintable(misfit));
        QVERIFY(f.ui.messagesWidget->viewport()->height() >= 5 * f.ui.messagesWidget->fontMetrics().lineSpacing());
        QCOMPARE(f.ui.clearButton->shortcut(), QKeySequence{"Ctrl+L"});
        QCOMPARE(f.ui.clearButton->layoutDirection(), Qt::LeftToRight);
        for (QToolButton* button : {f.ui.fontSmallerButton, f.ui.fontBiggerButton, f.ui.clearButton}) {
            QVERIFY(button->text().isEmpty());
            QVERIFY(!button->icon().isNull());
            QCOMPARE(button->iconSize(), QSize(22, 22));
        }
    }

    void clearShortcutUnderEveryDirection()
    {
        for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
            QApplication::setLayoutDirection(direction);
            Form f;
            f.ui.tabWidget->setCurrentWidget(f.ui.tab_console);
            f.host.show();
            QApplication::setActiveWindow(&f.host);
            QVERIFY(QTest::qWaitForWindowActive(&f.host));
            f.ui.messagesWidget->setFocus();
            QSignalSpy clicked{f.ui.clearButton, &QToolButton::clicked};
            // Through the window, as the platform delivers keys: that is where shortcuts apply.
            QTest::keyClick(f.host.windowHandle(), Qt::Key_L, Qt::ControlModifier);
            // A shortcut animates the click: it lands a moment later.
            QTRY_COMPARE(clicked.count(), 1);
            QCOMPARE(f.ui.clearButton->layoutDirection(), Qt::LeftToRight);
        }
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    void trafficSlider()
    {
        Form f;
        QSlider* slider = f.ui.sldGraphRange;
        QCOMPARE(QList<int>({slider->minimum(), slider->maximum(), slider->pageStep(), slider->singleStep(), slider->value()}),
                 QList<int>({1, 288, 12, 1, 6}));
        QCOMPARE(slider->orientation(), Qt::Horizontal);
        QTest::keyClick(slider, Qt::Key_PageUp);
        QCOMPARE(slider->value(), 18);
        QTest::keyClick(slider, Qt::Key_PageDown);
        QTest::keyClick(slider, Qt::Key_PageDown);
        QCOMPARE(slider->value(), 1);
        slider->setValue(1000);
        QCOMPARE(slider->value(), 288);
        // Every move reached the host's slot, named after the slider.
        QCOMPARE(f.host.ranges, QList<int>({18, 6, 1, 288}));

        QCOMPARE(f.ui.Recieved->text(), QString{"Received"});
        QCOMPARE(f.ui.RecievedLine->palette().color(QPalette::Inactive, QPalette::Light), QColor(0, 255, 0));
        QCOMPARE(f.ui.RecievedLine->palette().color(QPalette::Disabled, QPalette::Light), QColor(0, 255, 0));
        QCOMPARE(f.ui.SentLine->palette().color(QPalette::Active, QPalette::Light), QColor(255, 0, 0));
        // The totals show whole at their widest, however small the window is made.
        f.ui.lblBytesIn->setText(GUIUtil::ByteSizeText(1023ULL << 30));
        f.ui.lblBytesOut->setText(GUIUtil::ByteSizeText(1023ULL << 30));
        const QString misfit{f.MisfitAtSmallest(f.ui.tab_nettraffic)};
        QVERIFY2(misfit.isEmpty(), qPrintable(misfit));
        QVERIFY(f.ui.lblBytesOut->alignment() & Qt::AlignRight);
        QVERIFY(f.ui.trafficGraph->inherits("TrafficGraphWidget"));
        QCOMPARE(f.ui.trafficGraph->parentWidget(), f.ui.tab_nettraffic);
    }

    void peersPage()
    {
        Form f;
        QVERIFY(!f.ui.splitter->childrenCollapsible());
        QCOMPARE(f.ui.splitter->widget(0), f.ui.widget_1);
        QCOMPARE(f.ui.splitter->widget(1), f.ui.peersTabRightPanel);
        // However small the window is made, both sides of the splitter show what they hold, the
        // list of peers keeps the larger side, and the ban list's heading shows whole.
        const QString misfit{f.MisfitAtSmallest(f.ui.tab_peers)};
        QVERIFY2(misfit.isEmpty(), qPrintable(misfit));
        QVERIFY(f.ui.widget_1->width() > f.ui.peersTabRightPanel->width());
        QVERIFY(f.ui.banHeading->height() >= f.ui.banHeading->fontMetrics().height());
        QCOMPARE(f.ui.hidePeersDetailButton->shortcut(), QKeySequence{"Ctrl+X"});
        QCOMPARE(f.ui.hidePeersDetailButton->layoutDirection(), Qt::LeftToRight);
        QVERIFY(f.ui.peerWidget->isSortingEnabled());
        QVERIFY(!f.ui.peerWidget->horizontalHeader()->highlightSections());
        QVERIFY(!f.ui.peerWidget->model());
        QCOMPARE(f.ui.scrollArea->widget(), f.ui.detailWidget);
    }

    void peerDetailsWalk()
    {
        Form f;
        QGridLayout* grid = f.ui.peerDetailsGrid;
        const QList<QLabel*> captions = ColumnLabels(grid, 0);
        QStringList caption_texts;
        for (QLabel* caption : captions) caption_texts.append(caption->text());

        // The window blanks the panel this way: every label in column 1 until the first gap.
        const QList<QLabel*> values = ColumnLabels(grid, 1);
        QCOMPARE(values.size(), 28);
        QCOMPARE(values.first(), f.ui.peerPermissions);
        QCOMPARE(values.last(), f.ui.peerAddrRateLimited);
        for (QLabel* value : values) {
            QCOMPARE(value->text(), QString{"N/A"});
            value->setText("-");
        }
        QVERIFY(!grid->itemAtPosition(28, 1));
        QCOMPARE(captions.size(), 28);
        for (int i = 0; i < captions.size(); ++i) QCOMPARE(captions[i]->text(), caption_texts[i]);
        QCOMPARE(captions.first()->text(), QString{"Permissions"});
        QCOMPARE(captions.last()->text(), QString{"Addresses Rate-Limited"});
        QVERIFY(f.ui.peerServices->wordWrap());
        QVERIFY(!f.ui.peerVersion->wordWrap());
        QCOMPARE(f.ui.peerConnectionTypeLabel->toolTip(), QString{"The direction and type of peer connection: %1"});
    }

    void hostSlotsByName()
    {
        Form f;
        QTest::mouseClick(f.ui.openDebugLogfileButton, Qt::LeftButton);
        QCOMPARE(f.host.log_clicked, 1);
        f.ui.tabWidget->setCurrentIndex(3);
        f.ui.tabWidget->setCurrentIndex(1);
        QCOMPARE(f.host.tabs, QList<int>({3, 1}));
        f.ui.lineEdit->setEnabled(true);
        QTest::keyClick(f.ui.lineEdit, Qt::Key_Return);
        QCOMPARE(f.host.return_pressed, 1);
        // The prompt sign is no control.
        QTest::mouseClick(f.ui.promptIcon, Qt::LeftButton);
        QCOMPARE(f.host.return_pressed + f.host.log_clicked, 2);
    }
};

GUI_TEST_CLASS(NodeWindowFormTests)

#include "debugwindow_tests.moc"
