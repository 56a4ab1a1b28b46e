// The about box, the command-line options window, the "-help" and "-version" texts on standard
// output, and the shutdown window.

#include <qt/utilitydialog.h>
#include <qt/test/guitests.h>
#include <qt/test/shots.h>

#include <qt/guiinit.h>
#include <qt/guiutil_format.h>

#include <common/args.h>
#include <common/settings.h>
#include <init/server_args.h>
#include <util/check.h>
#include <util/clientversion.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryFile>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextTable>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

/** The process-wide option store with the node's and the interface's options, registered once
 *  for the whole binary; its values cleared. */
void PrepareArgs()
{
    // init() runs this before each test function and each data row, so the presence of this one
    // option stands for both groups and keeps later calls from registering them again.
    if (!g_args.FlagsOfOption("-choosedatadir")) {
        AddServerArgs(g_args, /*can_listen_ipc=*/false);
        SetupUIArgs(g_args);
    }
    // Replaces the whole settings object, so a value forced by one test, such as "-help-debug", is
    // gone before the next. The registered options are not part of it and stay.
    g_args.WithSettingsLocked([](common::Settings& settings) { settings = {}; });
}

/** What `fn` writes to standard output. */
QByteArray CaptureStdout(const std::function<void()>& fn)
{
    QTemporaryFile file;
    if (!file.open()) qFatal("no temporary file");
    // Text still sitting in the stdio buffer from earlier output would otherwise be written into
    // the file and counted as output of `fn`.
    std::fflush(stdout);
    // Keeps the original target of standard output open under a second descriptor, because the
    // redirection closes the first one. The later restore copies it back.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file.handle(), STDOUT_FILENO);
    fn();
    // This flush has to come before the restore: what `fn` printed may still be buffered, and
    // would then go to the real standard output and be missing from the result.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The redirected descriptor shares its file offset with `file`, which therefore stands at the
    // end of the written text. Without the rewind the read would return nothing.
    file.seek(0);
    return file.readAll();
}

// The expected first line of the printed texts, the about label and the options document. It
// carries no line end, since plain text continues with "\n" and the label with "<br><br>".
QString VersionLine() { return QStringLiteral("Halmiret version ") + QString::fromStdString(FullVersionString()); }

/** Every row of every table in `doc`, as its two cells' plain texts. */
std::vector<std::pair<QString, QString>> TableRows(QTextDocument& doc)
{
    std::vector<std::pair<QString, QString>> rows;
    // A std::function rather than an auto lambda, because the body calls itself by name through
    // the reference capture.
    std::function<void(QTextFrame*)> walk = [&](QTextFrame* frame) {
        for (QTextFrame* child : frame->childFrames()) {
            // In Qt a table is itself a frame, so tables turn up among the child frames and the
            // cast picks them out.
            if (auto* table = qobject_cast<QTextTable*>(child)) {
                for (int r = 0; r < table->rows(); ++r) {
                    auto text = [&](int c) {
                        // Selects from the first to the last position of the cell. An empty cell
                        // gives an empty selection and so an empty string.
                        QTextCursor cursor = table->cellAt(r, c).firstCursorPosition();
                        cursor.setPosition(table->cellAt(r, c).lastPosition(), QTextCursor::KeepAnchor);
                        return cursor.selectedText();
                    };
                    // Reads columns 0 and 1 without checking the column count, so the tables in
                    // the document must have two columns.
                    rows.emplace_back(text(0), text(1));
                }
            }
            // Descends into every child, tables included, so a table nested in a frame or in
            // another table's cell is found too.
            walk(child);
        }
    };
    walk(doc.rootFrame());
    return rows;
}

/** The option entries of a help text: each "  -name" line with its description lines, trimmed
 *  and each followed by one blank. */
std::vector<std::pair<QString, QString>> HelpEntries(const QString& help)
{
    std::vector<std::pair<QString, QString>> entries;
    for (const QString& line : help.split(QLatin1Char('\n'))) {
        // Exactly two blanks and a dash mark a name line, while description lines have at least
        // three blanks. So "  -datadir=<dir>" opens an entry named "-datadir=<dir>".
        if (line.startsWith(QLatin1String("  -"))) {
            entries.emplace_back(line.trimmed(), QString());
        } else if (line.startsWith(QLatin1String("   ")) && !entries.empty()) {
            // Description lines "       one" and "       two" add up to "one two ", with the
            // closing blank kept. Group headings and empty lines match neither branch and are
            // dropped.
            entries.back().second += line.trimmed() + QLatin1Char(' ');
        }
    }
    return entries;
}

} // namespace

// Each dialog test builds its own dialog without a parent, looks its parts up by object name and
// compares them with text computed from g_args or LicenseText(). The expected text thus follows
// the registered options, and the forced values must be the same when the dialog is built and when
// the expectation is made.
class UtilityDialogTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { PrepareArgs(); }
    // Qt Test calls this after a failed test as well, so a forced value does not outlive the test
    // that set it, even when a check returned early.
    void cleanup() { g_args.WithSettingsLocked([](common::Settings& settings) { settings = {}; }); }

    void versionPrintsPlainVersionAndLicence()
    {
        HelpMessageDialog dialog(nullptr, /*about=*/true);
        const QByteArray out = CaptureStdout([&] { dialog.outputText(); });
        // An exact comparison: one newline between version and licence, and nothing after the
        // licence.
        QCOMPARE(QString::fromLocal8Bit(out), VersionLine() + QLatin1Char('\n') + QString::fromStdString(LicenseText()));
        QVERIFY(!out.contains("<br>") && !out.contains("<a href"));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About Halmiret"));
        // isHidden() asks for the widget's own state. isVisible() would be false for every child
        // here, as the dialog is never shown.
        QVERIFY(dialog.findChild<QTextEdit*>(QStringLiteral("helpMessage"))->isHidden());
        QVERIFY(dialog.findChild<QLabel*>(QStringLiteral("aboutLogo"))->isHidden());
        QVERIFY(!dialog.findChild<QScrollArea*>(QStringLiteral("scrollArea"))->isHidden());
    }

    void aboutBoxLinksAndSetsTheUpstreamNoticesApart()
    {
        HelpMessageDialog dialog(nullptr, /*about=*/true);
        auto* label = dialog.findChild<QLabel*>(QStringLiteral("aboutMessage"));
        QVERIFY(label->textFormat() == Qt::RichText);
        QVERIFY(label->wordWrap());
        const QString html = label->text();
        QVERIFY(html.startsWith(VersionLine() + QStringLiteral("<br><br>")));
        const int rule = html.indexOf(QStringLiteral("<hr style=\"border:none;border-top:1px solid #"));
        // indexOf() gives -1 when nothing is found, so this fails on a missing rule. With the rule
        // known to be positive, the next check also fails on a missing heading.
        QVERIFY(rule > 0);
        QVERIFY(html.indexOf(QLatin1String("Upstream copyright notices")) > rule);
        QVERIFY(html.contains(QStringLiteral("<a href=\"https://www.gnu.org/licenses/lgpl-3.0.html\">"
                                             "https://www.gnu.org/licenses/lgpl-3.0.html</a>")));
    }

    /** The small print and the scroll bar of the about box read as they should on a light and
     *  on a dark palette: the notices in a colour of at least 4.5 : 1 contrast on the window
     *  (the mid colour gave about 2 : 1), and the bar's handle darker than its track, so that a
     *  text at its top shows the handle at the top. */
    void aboutBoxReadsOnEveryPalette()
    {
        struct Case {
            const char* name;
            QColor window, text;
        };
        const Case cases[]{{"light", QColor{0xef, 0xef, 0xef}, Qt::black},
                           {"dark", QColor{0x2a, 0x2a, 0x2a}, Qt::white}};
        // The palette belongs to the whole application, so it is kept here and put back after the
        // loop for the tests that follow.
        const QPalette original{QApplication::palette()};
        for (const Case& c : cases) {
            QPalette palette{original};
            palette.setColor(QPalette::Window, c.window);
            palette.setColor(QPalette::WindowText, c.text);
            palette.setColor(QPalette::Base, c.window.lighter(110));
            palette.setColor(QPalette::Text, c.text);
            QColor placeholder{c.text};
            placeholder.setAlpha(128);
            palette.setColor(QPalette::PlaceholderText, placeholder);
            palette.setColor(QPalette::Mid, c.window.darker(130));
            palette.setColor(QPalette::Dark, c.window.darker(160));
            // Must be set before the dialog is built: the colour is read out of the label's html
            // straight after construction, before the dialog is shown.
            QApplication::setPalette(palette);

            HelpMessageDialog dialog(nullptr, /*about=*/true);
            const QString html{dialog.findChild<QLabel*>(QStringLiteral("aboutMessage"))->text()};
            // Captures an opaque colour as "#" and six lower-case hex digits. A colour written
            // with alpha has eight digits and would not match.
            const QRegularExpression colour_re{QStringLiteral("<div style=\"font-size:10pt;color:(#[0-9a-f]{6});")};
            const QRegularExpressionMatch match{colour_re.match(html)};
            QVERIFY2(match.hasMatch(), c.name);
            const double contrast{GUIUtil::ContrastRatio(QColor{match.captured(1)}, c.window)};
            QVERIFY2(contrast >= 4.5,
                     qPrintable(QString("%1: %2 gives %3 : 1").arg(c.name, match.captured(1)).arg(contrast)));

            // Small enough for the text to overflow, so that there is a scroll bar with a range to
            // look at; the check on maximum() confirms it.
            dialog.resize(600, 300);
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QScrollBar* bar{dialog.findChild<QScrollArea*>(QStringLiteral("scrollArea"))->verticalScrollBar()};
            QVERIFY2(bar->isVisible() && bar->maximum() > 0, c.name);
            QCOMPARE(bar->value(), 0);
            const QImage image{bar->grab().toImage()};
            // The handle is at the top, the empty track at the bottom; compared across the middle.
            const auto lightness = [&image](int y) { return QColor{image.pixel(image.width() / 2, y)}.lightness(); };
            // Both samples are fractions of the image height, so the screen's scale does not
            // matter. In a bar 240 pixels high the handle is read at 30 and the track at 225.
            const int handle{lightness(image.height() / 8)};
            const int track{lightness(image.height() - image.height() / 16)};
            const QString seen{QString("%1: handle %2, track %3").arg(c.name).arg(handle).arg(track)};
            // The handle stands out from the track, towards the text colour.
            QVERIFY2(std::abs(handle - track) >= 24, qPrintable(seen));
            // Checks the direction of the difference. With black text (lightness 0) a handle of
            // 150 on a track of 220 passes, as 150 < 220; with white text (255) a handle of 150 on
            // a track of 60 passes, as 105 < 195.
            QVERIFY2(std::abs(handle - c.text.lightness()) < std::abs(track - c.text.lightness()), qPrintable(seen));
        }
        QApplication::setPalette(original);
    }

    void aboutHtml_data()
    {
        QTest::addColumn<QString>("licence");
        QTest::addColumn<QString>("html");
        // The angle brackets around an address vanish and it becomes a link showing itself; the
        // full stop after ">" stays outside the link, and a newline becomes "<br>".
        QTest::newRow("no heading: whole, no rule")
            << QStringLiteral("MIT <https://a.example/x> and <https://b.example>.\nSecond line")
            << QStringLiteral("V<br><br>MIT <a href=\"https://a.example/x\">https://a.example/x</a> and "
                              "<a href=\"https://b.example\">https://b.example</a>.<br>Second line");
        // The newline before the heading line gives the "<br>" ahead of the rule, and the last
        // newline ends up inside the small print. Rule and small print share the one colour passed
        // in.
        QTest::newRow("heading: small print below a rule")
            << QStringLiteral("Own\nNotices\nQt <https://qt.example>\n")
            << QStringLiteral("V<br><br>Own<br><hr style=\"border:none;border-top:1px solid #123456;margin:1.25em 0 0.6em 0;\">"
                              "<div style=\"font-size:10pt;color:#123456;margin-left:1em;\"><small>Notices<br>Qt "
                              "<a href=\"https://qt.example\">https://qt.example</a><br></small></div>");
        QTest::newRow("heading is case-sensitive") << QStringLiteral("Own\nnotices\n") << QStringLiteral("V<br><br>Own<br>notices<br>");
    }

    void aboutHtml()
    {
        QFETCH(QString, licence);
        QFETCH(QString, html);
        // The version, heading and colour are fixed here, and the expected html in the data rows
        // is written for these three values.
        QCOMPARE(AboutMessageHtml(QStringLiteral("V"), licence, QStringLiteral("Notices"), QStringLiteral("#123456")), html);
    }

    void helpPrintsVersionHeaderAndOptions()
    {
        HelpMessageDialog dialog(nullptr, /*about=*/false);
        const QString out = QString::fromLocal8Bit(CaptureStdout([&] { dialog.outputText(); }));
        const QString help = QString::fromStdString(g_args.BuildHelpText());
        QVERIFY(out.startsWith(VersionLine() + QStringLiteral("\n\nThe halmiret-qt application provides a graphical interface")));
        QVERIFY(out.endsWith(QStringLiteral("Usage: halmiret-qt [options] [URI]\n\n\n") + help));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Command-line options"));
        QVERIFY(dialog.findChild<QScrollArea*>(QStringLiteral("scrollArea"))->isHidden());
        QVERIFY(!dialog.findChild<QTextEdit*>(QStringLiteral("helpMessage"))->isHidden());
    }

    void optionsTableHasOneRowPerOption()
    {
        HelpMessageDialog dialog(nullptr, /*about=*/false);
        auto* edit = dialog.findChild<QTextEdit*>(QStringLiteral("helpMessage"));
        QVERIFY(edit->isReadOnly());
        const auto entries = HelpEntries(QString::fromStdString(g_args.BuildHelpText()));
        // Guards against an empty or nearly empty list, with which the row-by-row comparison below
        // would prove little.
        QVERIFY(entries.size() > 50);
        std::vector<std::pair<QString, QString>> option_rows;
        for (const auto& row : TableRows(*edit->document())) {
            // Rows with both cells empty hold no option. Leaving them out makes option_rows line
            // up index by index with entries.
            if (!row.first.isEmpty() || !row.second.isEmpty()) option_rows.push_back(row);
        }
        // Comes before the loop because a mismatch returns here, which keeps option_rows[i] within
        // bounds.
        QCOMPARE(option_rows.size(), entries.size());
        bool multi_line_seen{false};
        for (size_t i = 0; i < entries.size(); ++i) {
            QCOMPARE(option_rows[i].first, entries[i].first);
            QCOMPARE(option_rows[i].second, entries[i].second);
            // Records that at least one description is longer than 80 characters, so the
            // comparison has covered a long text as well as short ones.
            multi_line_seen |= entries[i].second.size() > 80;
        }
        QVERIFY(multi_line_seen);
        // A description of several lines reads as one text in its cell.
        const auto datadir = std::find_if(option_rows.begin(), option_rows.end(),
                                          [](const auto& row) { return row.first == QLatin1String("-datadir=<dir>"); });
        QVERIFY(datadir != option_rows.end());
        QVERIFY(!datadir->second.contains(QLatin1String("  ")));
        QVERIFY(datadir->second.endsWith(QLatin1Char(' ')));
        // The headings stand in bold outside the cells.
        const QString plain = edit->toPlainText();
        QVERIFY(plain.startsWith(VersionLine() + QLatin1Char('\n')));
        QVERIFY(plain.contains(QLatin1String("Connection options:")));
        QTextCursor heading = edit->document()->find(QStringLiteral("Connection options:"));
        QVERIFY(!heading.isNull());
        QVERIFY(!heading.currentTable());
        // The cursor from find() ends just after the colon, and charFormat() reports the character
        // before the position, so this is the weight of the heading's last character.
        QCOMPARE(heading.charFormat().fontWeight(), int(QFont::Bold));
    }

    void uiOptionsInHelp_data()
    {
        QTest::addColumn<bool>("debug");
        QTest::newRow("-help") << false;
        QTest::newRow("-help-debug") << true;
    }

    void uiOptionsInHelp()
    {
        QFETCH(bool, debug);
        // Forced before the dialog is built, so that the document and the printed text are both
        // made with it in effect; cleanup() clears it again.
        if (debug) g_args.ForceSetValue("-help-debug", "1");
        HelpMessageDialog dialog(nullptr, /*about=*/false);
        const QString shown = dialog.findChild<QTextEdit*>(QStringLiteral("helpMessage"))->toPlainText();
        const QString printed = QString::fromLocal8Bit(CaptureStdout([&] { dialog.outputText(); }));
        for (const QString& text : {shown, printed}) {
            QVERIFY(text.contains(QLatin1String("UI Options:")));
            QVERIFY(text.contains(QLatin1String("-choosedatadir")));
            // An equality rather than a plain check: "-uiplatform" must be listed with
            // "-help-debug" and must be absent without it.
            QCOMPARE(text.contains(QLatin1String("-uiplatform")), debug);
        }
    }

    void okButtonAndShortcutClose()
    {
        HelpMessageDialog dialog(nullptr, /*about=*/true);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::keyClick(&dialog, Qt::Key_W, Qt::ControlModifier);
        QTRY_VERIFY(!dialog.isVisible());
        // The dialog lives on the stack and closing only hides it, so the same object can be shown
        // again to try the button.
        dialog.show();
        auto* box = dialog.findChild<QDialogButtonBox*>(QStringLiteral("okButton"));
        box->button(QDialogButtonBox::Ok)->click();
        QTRY_VERIFY(!dialog.isVisible());
    }

    // ---- the shutdown window ----

    void shutdownWindowIsCentredAndCannotBeClosed()
    {
        QMainWindow main;
        main.setWindowTitle(QStringLiteral("Halmiret - Wallet"));
        main.setGeometry(100, 50, 1000, 601);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // The centre of a 1000 by 601 window in Qt's integer terms: (0 + 999) / 2 = 499 and (0 +
        // 600) / 2 = 300. It is taken while the window is still shown, before hide().
        const QPoint centre = main.mapToGlobal(QPoint(499, 300));
        main.hide();

        // The test takes ownership of the returned window. The main window is already hidden at
        // this point, and the new one must still be centred on where it stood.
        std::unique_ptr<QWidget> window{ShutdownWindow::showShutdownWindow(&main)};
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), main.windowTitle());
        // Half sizes are rounded down, so a window 301 wide starts 150 to the left of the centre.
        QCOMPARE(window->pos(), centre - QPoint(window->width() / 2, window->height() / 2));
        QVERIFY(window->width() < main.width() && window->height() < main.height());
        auto* label = window->findChild<QLabel*>();
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("Halmiret is shutting down…<br /><br />Do not shut down the computer until "
                                               "this window disappears."));
        // With AutoText, Qt recognises the "<br />" tags and renders the label as rich text.
        QVERIFY(label->textFormat() == Qt::AutoText);
        const QString misfit{LayoutMisfit(*window)};
        QVERIFY2(misfit.isEmpty(), qPrintable(misfit));

        // close() returns false when the widget's close event was ignored, which is how the window
        // refuses to go.
        QVERIFY(!window->close());
        QTest::keyClick(window.get(), Qt::Key_W, Qt::ControlModifier);
        // A new event starts out accepted, so the check below passes only if the window actively
        // ignores it.
        QCloseEvent event;
        QApplication::sendEvent(window.get(), &event);
        QVERIFY(!event.isAccepted());
        // Lets the event loop run briefly, so that a close or hide left in the queue would take
        // effect before the last check.
        QTest::qWait(20);
        QVERIFY(window->isVisible());
    }

    void shutdownWindowNeedsAMainWindow()
    {
        // While this object lives, a failed assertion arrives as a NonFatalCheckError, which the
        // test can catch and inspect.
        AssertionsThrowForTesting throwing;
        try {
            ShutdownWindow::showShutdownWindow(nullptr);
            QFAIL("no assertion");
        } catch (const NonFatalCheckError& e) {
            // The message must contain the text of the failed condition, which ties the exception
            // to the check on the main window and not to some other one.
            QVERIFY(std::string{e.what()}.find("window != nullptr") != std::string::npos);
        }
    }

    // ---- pictures (only with HALMIRET_GUI_SHOTS) ----

    void screenshots()
    {
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS names no directory");
        {
            HelpMessageDialog about(nullptr, /*about=*/true);
            SaveShot(about, QStringLiteral("about"));
            QScrollBar* bar = about.findChild<QScrollArea*>(QStringLiteral("scrollArea"))->verticalScrollBar();
            // The same dialog is scrolled to its end after the first picture, so the two pictures
            // show the top and the bottom of one text.
            bar->setValue(bar->maximum());
            SaveShot(about, QStringLiteral("about-upstream-notices"));
        }
        {
            HelpMessageDialog options(nullptr, /*about=*/false);
            SaveShot(options, QStringLiteral("command-line-options"));
        }
        QMainWindow main;
        main.setWindowTitle(QStringLiteral("Halmiret"));
        main.setGeometry(100, 50, 1000, 601);
        // Shown and exposed once so that it has a real place on the screen, then hidden, as in the
        // shutdown window's test above.
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        main.hide();
        std::unique_ptr<QWidget> window{ShutdownWindow::showShutdownWindow(&main)};
        SaveShot(*window, QStringLiteral("shutdown"));
    }
};

GUI_TEST_CLASS(UtilityDialogTests)

#include "utilitydialog_tests.moc"
