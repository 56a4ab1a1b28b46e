// The layout checks the form tests lean on: a window that fits passes, and each way a layout can
// break what the user sees (a squeezed text, a widget outside the window, two widgets of one
// layout on top of each other, a field too narrow for its text) is reported.

#include <qt/test/guitests.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

namespace {

/** A window of two labels side by side and a line edit below them. */
struct Sample {
    QWidget window;
    QLabel* left{new QLabel{QStringLiteral("A label with a fairly long text"), &window}};
    QLabel* right{new QLabel{QStringLiteral("Another label"), &window}};
    QLineEdit* field{new QLineEdit{&window}};

    // The row gets no parent of its own; addLayout hands it to the column, which the window owns.
    // The labels and the field are already children of the window, so the window deletes them all
    // when a Sample goes out of scope.
    Sample()
    {
        window.setObjectName(QStringLiteral("sample"));
        left->setObjectName(QStringLiteral("left"));
        right->setObjectName(QStringLiteral("right"));
        auto* column{new QVBoxLayout{&window}};
        auto* row{new QHBoxLayout};
        row->addWidget(left);
        row->addWidget(right);
        column->addLayout(row);
        column->addWidget(field);
    }
};

} // namespace

class LayoutMisfitTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each case starts from a new Sample, so a change made for one case cannot carry over into the
    // next. The expected text is matched as a substring, which leaves the wording around it free.
    void reportsWhatTheUserWouldSeeBroken()
    {
        struct Case {
            const char* name;
            std::function<void(Sample&)> change; // applied once the window is shown
            const char* reported;                // empty: the window fits
        };
        const Case cases[]{
            {"as laid out", [](Sample&) {}, ""},
            {"a text squeezed", [](Sample& s) { s.left->setFixedWidth(5); }, "left (QLabel) is 5x"},
            {"a widget outside the window", [](Sample& s) { s.right->move(s.window.width() - 2, s.right->y()); },
             "right (QLabel)"},
            {"two widgets of a row on top of each other", [](Sample& s) { s.right->setGeometry(s.left->geometry()); },
             "left overlaps right"},
            {"an icon-only button needs only its icon",
             [](Sample& s) {
                 QPixmap pixmap{8, 8};
                 pixmap.fill(Qt::red);
                 // The button has no text, so a size of 10x10 is enough for its 8x8 icon. The
                 // check must not demand room for a caption here.
                 auto* button{new QPushButton{QIcon{pixmap}, QString{}, &s.window}};
                 button->setIconSize(QSize{8, 8});
                 button->setFixedSize(10, 10);
                 s.window.layout()->addWidget(button);
             },
             ""},
        };
        for (const Case& c : cases) {
            Sample sample;
            sample.window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&sample.window));
            c.change(sample);
            // A changed size limit only posts a layout request, which must be handled before the
            // geometry is read. Moving a widget directly posts none, so the displaced label stays
            // where the case put it.
            QCoreApplication::processEvents();
            const QString misfit{LayoutMisfit(sample.window)};
            if (*c.reported == '\0') {
                QVERIFY2(misfit.isEmpty(), qPrintable(QString(c.name) + ": " + misfit));
            } else {
                QVERIFY2(misfit.contains(QString::fromUtf8(c.reported)), qPrintable(QString(c.name) + ": " + misfit));
            }
        }
    }

    // The label is far wider than the 120-pixel window, yet nothing may be reported, since
    // scrolling reaches the rest of it.
    void leavesWhatAScrollAreaHolds()
    {
        QWidget window;
        auto* area{new QScrollArea{&window}};
        auto* inner{new QLabel{QStringLiteral("A text far wider than the view that shows it, on purpose")}};
        // The label is created without a parent because setWidget makes the scroll area its owner.
        area->setWidget(inner);
        (new QVBoxLayout{&window})->addWidget(area);
        window.resize(120, 80);
        QVERIFY2(LayoutMisfit(window).isEmpty(), qPrintable(LayoutMisfit(window)));
    }

    void fieldShowsItsTextWholeOrNot()
    {
        Sample sample;
        sample.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sample.window));
        QVERIFY(ShowsWhole(*sample.field, QStringLiteral("65535")));
        // This is the width of the digits alone. A field of just that width also has to fit its
        // frame and margins, so the text is cut; 40 pixels more leave room for both.
        const int digits{sample.field->fontMetrics().horizontalAdvance(QStringLiteral("65535"))};
        sample.field->setFixedWidth(digits);
        QCoreApplication::processEvents();
        QVERIFY(!ShowsWhole(*sample.field, QStringLiteral("65535")));
        sample.field->setFixedWidth(digits + 40);
        QCoreApplication::processEvents();
        QVERIFY(ShowsWhole(*sample.field, QStringLiteral("65535")));
    }
};

GUI_TEST_CLASS(LayoutMisfitTests)

#include "layoutmisfit_tests.moc"
