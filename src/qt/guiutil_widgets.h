#ifndef HALMIRET_QT_GUIUTIL_WIDGETS_H
#define HALMIRET_QT_GUIUTIL_WIDGETS_H

// Small parts that change how standard Qt widgets behave: the three application-wide event
// filters (long tool tips wrap, label selections clear on focus loss, windows open on their
// screen and hand the focus back when they close), the fixer that keeps a
// table's last column filling the view, labels whose icon follows the palette, clickable labels
// and progress bars, an item delegate that reports Escape, window shortcuts, the test whether
// a window is covered and the start of Qt's gesture manager. Interface thread only.

#include <QIcon>
#include <QImage>
#include <QItemDelegate>
#include <QKeySequence>
#include <QLabel>
#include <QObject>
#include <QPoint>
#include <QProgressBar>
#include <QString>
#include <QStyledItemDelegate>
#include <QTabWidget>

class PlatformStyle;
class QAbstractButton;
class QEvent;
class QMouseEvent;
class QStackedWidget;
class QTableView;

namespace GUIUtil {

/** Turns a plain tool tip longer than `size_threshold` characters into rich text, which Qt
 *  wraps; tool tips that are rich text already (or start with "<qt") are left alone. */
class ToolTipToRichTextFilter : public QObject
{
    Q_OBJECT

public:
    ToolTipToRichTextFilter(int size_threshold, QObject* parent);

protected:
    bool eventFilter(QObject* obj, QEvent* evt) override;

private:
    int m_size_threshold;
};

/** Clears the text selection of a label that loses focus, except to a pop-up (its own context
 *  menu), so a stale selection does not look like the current one. */
class LabelOutOfFocusEventFilter : public QObject
{
    Q_OBJECT

public:
    explicit LabelOutOfFocusEventFilter(QObject* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

/** Fits every window and dialog of the program into the available area of the screen it opens
 *  on (GUIUtil::KeepOnScreen) as it is shown, and once more when the window manager has framed
 *  it; a size or place that fits is kept. While a window settles, it is fitted from the place
 *  the program gave it, not from a passing place the window system reports. A dialog its code
 *  does not place opens with its frame centred over the window it belongs to (without one, on its
 *  screen), as near as the screen allows. Message boxes get the width their titles need
 *  (GUIUtil::FitWindowTitle). When a dialog closes, the window it belongs to gets
 *  the focus back, so that its shortcuts work without a click. Splash screens, pop-ups and tool
 *  tips place themselves and are left alone, and so are widgets drawn in a graphics scene. */
class WindowPlacementFilter : public QObject
{
    Q_OBJECT

public:
    explicit WindowPlacementFilter(QObject* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

/** Sizes `stack` by its current page alone rather than by the largest of its pages, so that a
 *  scrolling area around it scrolls only as far as the page shown; a change of page also puts
 *  the nearest such area back at its start, where the new page begins. Pages added later are
 *  included. */
void SizeStackByCurrentPage(QStackedWidget* stack);

/** A tab widget, its tabs above or below the pages, sized by its current page alone
 *  (SizeStackByCurrentPage on its page stack): what a window shows below it can sit right under
 *  the page shown, not under the room the largest page would need. Its preferred width stays
 *  that of its widest page, so that a window keeps its width from tab to tab. */
class CurrentPageTabWidget : public QTabWidget
{
    Q_OBJECT

public:
    explicit CurrentPageTabWidget(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

private:
    /** The height of the tab bar and the frame around the page. */
    int ChromeHeight() const;

    QStackedWidget* m_stack;
};

/** Keeps the last column of a table taking the width the other columns leave, never below its
 *  minimum, while the user may still resize the others. Idle until the owning view's first
 *  stretchColumn call, which it makes from its own resize handling. */
class TableViewLastColumnResizingFixer : public QObject
{
    Q_OBJECT

public:
    TableViewLastColumnResizingFixer(QTableView* table, int last_column_minimum_width, int all_columns_minimum_width, QObject* parent);
    /** Gives `column` the width the others leave. */
    void stretchColumn(int column);

private Q_SLOTS:
    void on_sectionResized(int logicalIndex, int oldSize, int newSize);
    void on_geometriesChanged();

private:
    void connectViewHeadersSignals();
    void disconnectViewHeadersSignals();
    void resizeColumn(int column, int width);
    int getColumnsWidth() const;
    int getAvailableWidthForColumn(int column) const;
    void adjustTableColumnsWidth();

    QTableView* m_table;
    int m_last_column_minimum_width;
    int m_all_columns_minimum_width;
    int m_last_column_index;
    int m_column_count;
    int m_second_to_last_column_index;
};

/** A label showing a single-colour icon recoloured by the platform style, again on every
 *  palette change. */
class ThemedLabel : public QLabel
{
    Q_OBJECT

public:
    ThemedLabel(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    void setIconImage(const QString& image_filename, int width, int height);
    void repaintIconImage();

protected:
    void changeEvent(QEvent* e) override;

private:
    const PlatformStyle* m_platform_style;
    QString m_image_filename;
    int m_pixmap_width{0};
    int m_pixmap_height{0};
};

/** A themed label that reports a click (mouse release) with its position. */
class ClickableLabel : public ThemedLabel
{
    Q_OBJECT

public:
    ClickableLabel(const PlatformStyle* platform_style, QWidget* parent = nullptr);

Q_SIGNALS:
    void clicked(const QPoint& point);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

/** A progress bar that reports a click (mouse release) with its position. */
class ClickableProgressBar : public QProgressBar
{
    Q_OBJECT

public:
    using QProgressBar::QProgressBar;

Q_SIGNALS:
    void clicked(const QPoint& point);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

/** An item delegate that reports Escape in its editor; the editor still closes as usual. */
class ItemDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    using QItemDelegate::QItemDelegate;

Q_SIGNALS:
    void keyEscapePressed();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
};

/** Whether the label shows a pixmap. */
bool LabelHasPixmap(const QLabel* label);
/** The label's pixmap as an image; a null image when it has none. */
QImage LabelImage(const QLabel* label);

/** "Ctrl+W" (translated) closes `w`. */
void AddCloseShortcut(QWidget* w);
/** `key_sequence` clicks `button` visibly. */
void AddKeyShortcut(QAbstractButton* button, const QKeySequence& key_sequence);

/** Whether the widget under `point` (in `w`'s coordinates) belongs to `w`'s own window. */
bool IsPointOnOwnWindow(const QPoint& point, const QWidget* w);
/** Whether any corner or the centre of `w` is covered by another window. */
bool IsCoveredByOtherWindow(const QWidget* w);

/** The width a column of date and time texts needs in `view`'s font for the widest of them
 *  (with the cell's margins and the header's sort mark), but at least `minimum`. */
int DateColumnWidth(const QWidget& view, int minimum);

/** Draws its column's texts on one line, shortened in the middle: both ends of an address say
 *  more than its start alone. */
class MiddleElideDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

/** Makes Qt's gesture manager, a child of the application. Qt makes it on the first widget that
 *  grabs a gesture (every scroll area's viewport does), and every thread that delivers an event
 *  reads it without a lock: made by the application's constructor, before any other thread
 *  starts, it is written before any of them reads it. */
void MakeGestureManager();

} // namespace GUIUtil

#endif
