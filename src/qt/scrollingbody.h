#ifndef HALMIRET_QT_SCROLLINGBODY_H
#define HALMIRET_QT_SCROLLINGBODY_H

// A window whose content cannot shrink into the room a small or scaled screen leaves: its body
// scrolls as a whole, the row of its buttons stays in view below it. Interface thread only.

class QSize;
class QWidget;

namespace GUIUtil {

/** When the least size of `window`'s content exceeds `room` (the client area the screen leaves
 *  it), moves the window's layout, with every widget it holds and its tree unchanged, into a
 *  frameless scroll area that fills the window, and keeps the layout's last item below the
 *  area when it is the row of the dialog's buttons (a button box, or push buttons with labels
 *  and spacers beside them), so that OK and Cancel are always at hand. The window can then be
 *  made as small as the room. Once done it stays done; true when it was done now. Main windows
 *  (their page scrolls already), Qt's own message, file, input and progress dialogs (they size
 *  themselves) and windows without a layout are left as they are. */
bool ScrollBodyToFit(QWidget* window, const QSize& room);

/** The scroll area ScrollBodyToFit put around `window`'s body, or null. */
QWidget* ScrollingBodyOf(const QWidget* window);

} // namespace GUIUtil

#endif
