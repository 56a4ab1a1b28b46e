#include <qt/utilitydialog.h>

#include <ui_helpmessagedialog.h>

#include <qt/guiutil.h>

#include <common/args.h>
#include <util/check.h>
#include <util/clientversion.h>
#include <util/translation.h>

#include <QCloseEvent>
#include <QColor>
#include <QCoreApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPalette>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStringList>
#include <QTextCursor>
#include <QTextLength>
#include <QTextTable>
#include <QVBoxLayout>
#include <QVector>

#include <cstdio>
#include <string>

namespace {

const QString PRODUCT_NAME{QStringLiteral("Halmiret")};

// The usage lines of the options window; not translated, like the option help below them.
const QString OPTIONS_HEADER{QStringLiteral(
    "The halmiret-qt application provides a graphical interface for interacting with Halmiret.\n\n"
    "It combines the core functionalities of halmiretd with a user-friendly interface for wallet management, "
    "transaction history, and network statistics.\n\n"
    "It is suitable for users who prefer a graphical over a command-line interface.\n\n"
    "You can optionally specify a payment [URI], in e.g. the BIP20 or BIP21 URI formats.\n\n"
    "Usage: halmiret-qt [options] [URI]\n\n")};

/** Fills the document of `edit` with the option help as a two-column table under bold category
 *  headings: an option line starts a row, its description lines are joined in the second cell. */
void BuildOptionsTable(QTextCursor& cursor, const QString& help)
{
    QTextTableFormat table_format;
    table_format.setBorderStyle(QTextFrameFormat::BorderStyle_None);
    table_format.setCellPadding(2);
    table_format.setColumnWidthConstraints(
        QVector<QTextLength>{QTextLength(QTextLength::PercentageLength, 35), QTextLength(QTextLength::PercentageLength, 65)});
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);

    for (const QString& line : help.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("  -"))) {
            // An option before any heading still gets a table to stand in.
            if (!cursor.currentTable()) cursor.insertTable(1, 2, table_format);
            cursor.currentTable()->appendRows(1);
            cursor.movePosition(QTextCursor::PreviousCell);
            cursor.movePosition(QTextCursor::NextRow);
            cursor.insertText(line.trimmed());
            cursor.movePosition(QTextCursor::NextCell);
        } else if (line.startsWith(QLatin1String("   "))) {
            cursor.insertText(line.trimmed() + QLatin1Char(' '));
        } else if (!line.isEmpty()) {
            if (cursor.currentTable()) cursor.currentTable()->appendRows(1);
            cursor.movePosition(QTextCursor::Down);
            cursor.insertText(line.trimmed(), bold);
            cursor.insertTable(1, 2, table_format);
        }
    }
}

/** "Halmiret version …", translated in the dialog's context. */
QString VersionLine()
{
    return PRODUCT_NAME + QLatin1Char(' ') + QCoreApplication::translate("HelpMessageDialog", "version") + QLatin1Char(' ') +
           QString::fromStdString(FullVersionString());
}

/** `from` moved by `share` (0 to 1) of the way towards `to`. */
QColor Mixed(const QColor& from, const QColor& to, double share)
{
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * share,
                            from.greenF() + (to.greenF() - from.greenF()) * share,
                            from.blueF() + (to.blueF() - from.blueF()) * share);
}

/** A colour for small print on `palette`'s window background that stays readable: the
 *  placeholder-text colour as it shows over the window, where it keeps a contrast of 4.5 : 1
 *  (the least for small text); otherwise the window's text colour. */
QColor SmallPrintColour(const QPalette& palette)
{
    const QColor window{palette.color(QPalette::Window)};
    const QColor placeholder{palette.color(QPalette::PlaceholderText)};
    const QColor shown{Mixed(window, placeholder, placeholder.alphaF())};
    return GUIUtil::ContrastRatio(shown, window) >= 4.5 ? shown : palette.color(QPalette::WindowText);
}

/** Fusion and similar styles draw a scroll bar's handle lighter than its groove, which on the
 *  window's own background reads as the reverse. The about box's bar gets a plain track of the
 *  window's colour and a handle part-way to the text colour, so that where the text stands is
 *  seen at a glance on light and dark palettes alike. */
QString AboutScrollBarStyle(const QPalette& palette)
{
    const QColor window{palette.color(QPalette::Window)};
    const QColor text{palette.color(QPalette::WindowText)};
    return QStringLiteral(
               "QScrollBar:vertical { background: %1; width: 12px; margin: 0; }"
               "QScrollBar::handle:vertical { background: %2; border-radius: 4px; min-height: 24px; margin: 2px; }"
               "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed { background: %3; }"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
        .arg(window.name(), Mixed(window, text, 0.35).name(), Mixed(window, text, 0.5).name());
}

} // namespace

QString HelpMessageText(bool about)
{
    if (about) return VersionLine() + QLatin1Char('\n') + QString::fromStdString(LicenseText());
    return VersionLine() + QStringLiteral("\n\n") + OPTIONS_HEADER + QLatin1Char('\n') + QString::fromStdString(g_args.BuildHelpText());
}

QString AboutMessageHtml(const QString& version_line, const QString& licence, const QString& upstream_heading,
                         const QString& notice_colour)
{
    QString html = licence;
    html.replace(QRegularExpression(QStringLiteral("<(.*)>"), QRegularExpression::InvertedGreedinessOption),
                 QStringLiteral("<a href=\"\\1\">\\1</a>"));
    html.replace(QLatin1String("\n"), QLatin1String("<br>"));

    QString main_part = html;
    QString upstream_part;
    const int heading_at = upstream_heading.isEmpty() ? -1 : html.indexOf(upstream_heading);
    if (heading_at >= 0) {
        main_part = html.left(heading_at);
        upstream_part = html.mid(heading_at);
    }
    QString text = version_line + QStringLiteral("<br><br>") + main_part;
    if (!upstream_part.isEmpty()) {
        text += QStringLiteral("<hr style=\"border:none;border-top:1px solid %1;margin:1.25em 0 0.6em 0;\">"
                               "<div style=\"font-size:10pt;color:%1;margin-left:1em;\"><small>%2</small></div>")
                    .arg(notice_colour, upstream_part);
    }
    return text;
}

HelpMessageDialog::HelpMessageDialog(QWidget* parent, bool about)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_form(new Ui::HelpMessageDialog)
{
    m_form->setupUi(this);
    const QString version = VersionLine();
    m_text = HelpMessageText(about);

    if (about) {
        setWindowTitle(tr("About %1").arg(PRODUCT_NAME));
        const QString licence = QString::fromStdString(LicenseText());
        const QString heading = QString::fromStdString(TranslateLiteral("Upstream copyright notices").translated);
        const QString notice_colour = SmallPrintColour(palette()).name();

        m_form->aboutMessage->setTextFormat(Qt::RichText);
        m_form->scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        m_form->scrollArea->verticalScrollBar()->setStyleSheet(AboutScrollBarStyle(palette()));
        m_form->aboutMessage->setText(AboutMessageHtml(version, licence, heading, notice_colour));
        m_form->aboutMessage->setWordWrap(true);
        m_form->helpMessage->setVisible(false);
        m_form->aboutLogo->setVisible(false);
    } else {
        setWindowTitle(tr("Command-line options"));
        QTextCursor cursor(m_form->helpMessage->document());
        cursor.insertText(version);
        cursor.insertBlock();
        cursor.insertText(OPTIONS_HEADER);
        cursor.insertBlock();

        const QString help = QString::fromStdString(g_args.BuildHelpText());
        BuildOptionsTable(cursor, help);

        m_form->helpMessage->moveCursor(QTextCursor::Start);
        m_form->scrollArea->setVisible(false);
        m_form->aboutLogo->setVisible(false);
    }
    GUIUtil::AddCloseShortcut(this);
}

HelpMessageDialog::~HelpMessageDialog() { delete m_form; }

void HelpMessageDialog::printText()
{
    std::fprintf(stdout, "%s", m_text.toLocal8Bit().constData());
}

void HelpMessageDialog::outputText() { printText(); }

void HelpMessageDialog::on_okButton_accepted() { close(); }

ShutdownWindow::ShutdownWindow(QWidget* parent, Qt::WindowFlags f) : QWidget(parent, f)
{
    auto* layout = new QVBoxLayout();
    layout->addWidget(new QLabel(tr("%1 is shutting down…").arg(PRODUCT_NAME) + QStringLiteral("<br /><br />") +
                                 tr("Do not shut down the computer until this window disappears.")));
    setLayout(layout);
    GUIUtil::AddCloseShortcut(this);
}

QWidget* ShutdownWindow::showShutdownWindow(QMainWindow* window)
{
    Assert(window != nullptr);
    auto* shutdown_window = new ShutdownWindow();
    shutdown_window->setWindowTitle(window->windowTitle());
    // Take the size the window will be shown with; before that it has Qt's placeholder size,
    // which would put it off centre.
    shutdown_window->adjustSize();
    const QPoint global = window->mapToGlobal(QPoint((window->width() - 1) / 2, (window->height() - 1) / 2));
    shutdown_window->move(global - QPoint(shutdown_window->width() / 2, shutdown_window->height() / 2));
    shutdown_window->show();
    return shutdown_window;
}

void ShutdownWindow::closeEvent(QCloseEvent* event) { event->ignore(); }
