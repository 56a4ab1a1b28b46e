#ifndef HALMIRET_QT_UTILITYDIALOG_H
#define HALMIRET_QT_UTILITYDIALOG_H

// Two small windows of the interface shell.
//
// `HelpMessageDialog` is, in about mode, the about box (the version line and the licence, the
// upstream notices in small print below a rule) and otherwise the command-line options window
// (the option help laid out as a two-column table under bold category headings). The same object
// gives "-version" and "-help" their plain text on standard output, without being shown.
//
// `ShutdownWindow` stands in for the hidden main window while the node shuts down; the user
// cannot close it, it disappears only when the program deletes it.
//
// Both are built and used on the interface thread. The options window reads the help text of the
// process-wide option store.

#include <QDialog>
#include <QString>
#include <QWidget>

class QCloseEvent;
class QMainWindow;
namespace Ui {
class HelpMessageDialog;
}

class HelpMessageDialog : public QDialog
{
    Q_OBJECT

public:
    /** The about box when `about`, else the command-line options window. */
    explicit HelpMessageDialog(QWidget* parent, bool about);
    ~HelpMessageDialog() override;

    /** Writes the plain text of what the dialog shows to standard output, nothing added. */
    void printText();
    /** What "-help" and "-version" call: printText, and the dialog is not shown. */
    void outputText();

private Q_SLOTS:
    void on_okButton_accepted();

private:
    Ui::HelpMessageDialog* m_form;
    QString m_text;
};

/** The plain text of the about box (`about`: the version line and the licence) or of the
 *  command-line options window (the version line, the usage and the option help): what
 *  "-version" and "-help" print. Makes no widget, so it needs no display. */
QString HelpMessageText(bool about);

/**
 * The rich text of the about box: the version line, two breaks and the licence as HTML (each
 * "<address>" a link to itself, line breaks as "<br>"). The licence is split at the first
 * occurrence of `upstream_heading`; from there on it is set below a thin rule, small, indented
 * and in `notice_colour`. Without the heading the licence is shown whole, without the rule.
 */
QString AboutMessageHtml(const QString& version_line, const QString& licence, const QString& upstream_heading,
                         const QString& notice_colour);

class ShutdownWindow : public QWidget
{
    Q_OBJECT

public:
    explicit ShutdownWindow(QWidget* parent = nullptr, Qt::WindowFlags f = {});

    /** Shows a shutdown window with the title of `window`, centred over it (integer halves);
     *  the caller owns it. `window` must not be null. */
    static QWidget* showShutdownWindow(QMainWindow* window);

protected:
    /** Ignored: the window closes only by deletion. */
    void closeEvent(QCloseEvent* event) override;
};

#endif
