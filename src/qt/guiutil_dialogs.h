#ifndef HALMIRET_QT_GUIUTIL_DIALOGS_H
#define HALMIRET_QT_GUIUTIL_DIALOGS_H

// What the wallet and node windows share around user entry: file dialogs that add the chosen
// filter's suffix, dialogs shown without blocking the caller, the clipboard (and the selection
// clipboard where the platform has one), reading the selection of item views, the preparation
// of every address field, and the dust test of a planned payment. Interface thread only.
// Nothing here fails loudly: a cancelled dialog gives the empty name, a view without a
// selection gives nothing.

#include <util/amount.h>

#include <QModelIndexList>
#include <QPointer>
#include <QString>
#include <Qt>

#include <string>

class CChainParams;
class QAbstractItemView;
class QDialog;
class QProgressDialog;
class QValidatedLineEdit;
class QWidget;

namespace interfaces {
class Node;
} // namespace interfaces

namespace GUIUtil {

/** The style of a `message` signal that the main window shows as a modal error box: the node's
 *  NodeUiSignals::MSG_ERROR, named here because a source with a form cannot include the node's
 *  header, whose name the form compiler takes for a form's. */
inline constexpr unsigned int MSG_STYLE_ERROR{0x10000402};

/** A save dialog starting in `dir` (the documents folder when empty, home when there is none).
 *  A chosen name without a suffix of its own gets the selected filter's suffix ("tx" and "tx."
 *  give "tx.psbt" with "Partially Signed Transaction (*.psbt)"); when that name is taken, the
 *  user is asked whether to replace it. The name has native separators; empty when cancelled.
 *  `selected_suffix`, when given, receives the filter's suffix, also on cancel. */
QString AskSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selected_suffix);
/** True when nothing is at `path`, else whether the user, asked, lets it be replaced. */
bool MayReplace(QWidget* parent, const QString& caption, const QString& path);
/** The same for opening; the name is returned as chosen. */
QString AskOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selected_suffix);
/** The first suffix a file-dialog filter names ("psbt" of "… (*.psbt)"), or empty. */
QString FilterSuffix(const QString& filter);

/** Shows `dialog` with `modality` and returns at once; the dialog deletes itself when closed. */
void ShowDialogWithModality(QDialog* dialog, Qt::WindowModality modality);
/** Makes a progress dialog appear at once rather than after Qt's delay, wide enough for its
 *  title and its text (call it after both are set). */
void PrepareProgressDialog(QProgressDialog* dialog);
/** Gives a small window at least the width its title needs beside the window manager's icon and
 *  buttons, never more than most of the screen: a two-word dialog would otherwise cut its title. */
void FitWindowTitle(QWidget* window);

/** Ends the program's modal boxes and dialogs for a shutdown, the innermost first and one at a
 *  time: each is ended as its own Escape key would end it (its cancel or escape button, or a
 *  reject), and the next only after the event loop of the previous one has returned, since the
 *  code that opened it goes on after its exec(). A box that Escape does not end is rejected on
 *  the next turn. Progress dialogs are left open: their work runs elsewhere and cannot be
 *  undone, and they close when it ends. */
class ModalDismisser
{
public:
    /** Takes one step with the application's active modal widget `modal` (null: nothing). */
    void step(QWidget* modal);

private:
    /** The widget last ended and the depth of event loops it was ended at. */
    QPointer<QWidget> m_ended;
    int m_loop_level{0};
};

/** Whether a box shown now has someone to answer it: not on the platforms that draw nowhere
 *  (offscreen, minimal), not without a screen, and not without a widget application. Where
 *  none can, a box would hold its caller for ever: callers report in the log and on standard
 *  error instead and take the answer that changes nothing. */
bool SomeoneCanAnswerABox();

/** A critical box without parent titled `title`, with one OK button and `text` shown as plain
 *  text (it quotes what the user typed or an error's own words). Nothing where no one can
 *  answer it: the caller reports the text on standard error and in the log as well. */
void ShowPlainCriticalBox(const QString& title, const QString& text);

/** Ends the process with status 1 once a fatal error has been reported: flushes the standard
 *  streams (the log file writes through unbuffered), then ends without running the destructors
 *  of static objects. Threads that Qt starts for itself (its D-Bus connection's, begun by the
 *  notificator's first use of the session bus) cannot be stopped and would go on using Qt's
 *  static objects while exit() destroyed them. Any thread. */
[[noreturn]] void EndProcessAfterFatalError();

/** Tests only: while one is alive, SomeoneCanAnswerABox answers true: the test answers the boxes
 *  itself on a platform that draws nowhere. Interface thread only. */
class BoxAnswererForTesting
{
public:
    BoxAnswererForTesting();
    ~BoxAnswererForTesting();
    BoxAnswererForTesting(const BoxAnswererForTesting&) = delete;
    BoxAnswererForTesting& operator=(const BoxAnswererForTesting&) = delete;
};

/** Puts `text` on the clipboard and, where the platform has one, on the selection clipboard. */
void CopyToClipboard(const QString& text);
/** The selected rows' indexes in `column`; empty for a null view or one without selection. */
QModelIndexList SelectedRows(const QAbstractItemView* view, int column);
/** Copies the first selected row's `column` data for `role` as text; nothing without one. */
void CopySelectedCell(const QAbstractItemView* view, int column, int role);
/** Whether a row is selected whose `column` data for `role` is a non-empty text. */
bool SelectedRowData(const QAbstractItemView* view, int column, int role);

/** Prepares an address field: focus proxy of `parent`, fixed-pitch font, an example address
 *  as placeholder, and the two address validators (owned by `parent`). */
void SetupAddressEntry(QValidatedLineEdit* widget, QWidget* parent);
/** An example address of `params`' network that does not decode (its checksum is wrong); the
 *  empty text should it ever decode. */
std::string DummyAddress(const CChainParams& params);
/** Whether paying `amount` to `address` (decoded for the selected network) makes a dust output
 *  at the node's dust relay fee rate. */
bool IsDustAmount(interfaces::Node& node, const QString& address, const CAmount& amount);

} // namespace GUIUtil

#endif
