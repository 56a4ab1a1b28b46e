#include <qt/guiutil_widgets.h>

#include <qt/guiutil_desktop.h>
#include <qt/guiutil_dialogs.h>
#include <qt/guiutil_format.h>
#include <qt/platformstyle.h>
#include <util/check.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGraphicsProxyWidget>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSizePolicy>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionTabWidgetFrame>
#include <QTableView>
#include <QTextDocument>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include <algorithm>

namespace GUIUtil {

ToolTipToRichTextFilter::ToolTipToRichTextFilter(int size_threshold, QObject* parent)
    : QObject(parent), m_size_threshold(size_threshold)
{
}

bool ToolTipToRichTextFilter::eventFilter(QObject* obj, QEvent* evt)
{
    if (evt->type() == QEvent::ToolTipChange) {
        QWidget* widget = qobject_cast<QWidget*>(obj);
        if (widget) {
            const QString tooltip = widget->toolTip();
            if (tooltip.size() > m_size_threshold && !tooltip.startsWith(QLatin1String("<qt")) && !Qt::mightBeRichText(tooltip)) {
                // The new tool tip starts with "<qt", so the change it causes passes unchanged.
                widget->setToolTip(QStringLiteral("<qt>") + EscapeHtml(tooltip, true) + QStringLiteral("</qt>"));
                return true;
            }
        }
    }
    return QObject::eventFilter(obj, evt);
}

LabelOutOfFocusEventFilter::LabelOutOfFocusEventFilter(QObject* parent) : QObject(parent) {}

bool LabelOutOfFocusEventFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusOut && static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
        if (QLabel* label = qobject_cast<QLabel*>(watched)) {
            const Qt::TextInteractionFlags flags = label->textInteractionFlags();
            label->setTextInteractionFlags(Qt::NoTextInteraction);
            label->setTextInteractionFlags(flags);
        }
    }
    return QObject::eventFilter(watched, event);
}

namespace {
/** When a window was last shown, in milliseconds since the epoch. */
constexpr char SHOWN_AT[]{"halmiretShownAt"};
/** How long after a window is shown the window manager may still frame, place and size it. */
constexpr qint64 SETTLING_MS{5000};
/** How often a shown window looks whether the window manager has framed it yet. */
constexpr int FRAME_POLL_MS{25};
/** Where the program last put a window: the top left of its client area, in global coordinates. */
constexpr char ASKED_PLACE[]{"halmiretAskedPlace"};
/** Whether a dialog that is being shown is still to be centred over its window by Qt. */
constexpr char TO_CENTRE[]{"halmiretToCentre"};

/** Fits a shown `window` that lies off its screen. While the window manager frames it, the window
 *  system can report a place the window has never been asked for and will not keep: the corner
 *  of the screen, read between the reparenting and the placing. Fitting that place would ask the
 *  window manager for the corner, after its own answer to the program's place has come, and the
 *  window would stay there. So the window goes back to the place the program asked for, which
 *  the window manager was given and honours, and is fitted from there. Once the window has
 *  settled, its place is the user's: it is fitted from where it is. */
void FitFromAskedPlace(QWidget* window)
{
    const bool settling{QDateTime::currentMSecsSinceEpoch() - window->property(SHOWN_AT).toLongLong() < SETTLING_MS};
    if (const QVariant asked{window->property(ASKED_PLACE)};
        settling && asked.isValid() && asked.toPoint() != window->geometry().topLeft()) {
        window->move(window->pos() + asked.toPoint() - window->geometry().topLeft());
    }
    KeepOnScreen(window);
}

/** Fits `window` once the window manager has framed it. The frame arrives in no event of the
 *  window's own: a window manager that frames it after the window's last move, resize or paint
 *  would leave it fitted without its title bar, which then lies above the screen. And a move
 *  asked for while the window manager is still mapping the window can be dropped without a
 *  word, leaving the window where it was. So the window looks until it is framed and its frame
 *  lies on the screen, or it stops showing, or has settled. */
void FitOnceFramed(QWidget* window)
{
    auto* poll = new QTimer(window);
    poll->setInterval(FRAME_POLL_MS);
    const qint64 shown_at{QDateTime::currentMSecsSinceEpoch()};
    QObject::connect(poll, &QTimer::timeout, window, [window, poll, shown_at] {
        const QScreen* screen{window->screen()};
        const bool placed{IsFramed(FrameMargins(window)) && screen && FrameFits(window, screen->availableGeometry())};
        if (!placed && window->isVisible() && IsFramed(FrameMargins(window))) FitFromAskedPlace(window);
        if (placed || !window->isVisible() || QDateTime::currentMSecsSinceEpoch() - shown_at > SETTLING_MS)
            poll->deleteLater();
    });
    poll->start();
}

/** Whether the focus is with `window` as it closes. The window system reports activation late:
 *  when a box and then the dialog it came from close at once, the box (or, between the two,
 *  nothing) still reads as active, and without a hand-over the window manager gives the focus
 *  to whichever window it likes. */
bool HoldsTheFocus(const QWidget* window)
{
    const QWidget* active{QApplication::activeWindow()};
    // Nothing active while the user works in another program: that program keeps the focus.
    if (!active) return QGuiApplication::applicationState() == Qt::ApplicationActive;
    if (!active->isVisible()) return true;
    for (; active; active = active->parentWidget() ? active->parentWidget()->window() : nullptr) {
        if (active == window) return true;
    }
    return false;
}
} // namespace

WindowPlacementFilter::WindowPlacementFilter(QObject* parent) : QObject(parent) {}

bool WindowPlacementFilter::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type{event->type()};
    if (type != QEvent::Show && type != QEvent::Hide && type != QEvent::Move && type != QEvent::Resize &&
        type != QEvent::WindowActivate && type != QEvent::Paint) {
        return QObject::eventFilter(watched, event);
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    // A widget drawn in a graphics scene is a window to Qt, but its place is the scene's.
    if (!widget || !widget->isWindow() || (widget->windowType() != Qt::Window && widget->windowType() != Qt::Dialog) ||
        widget->graphicsProxyWidget()) {
        return QObject::eventFilter(watched, event);
    }
    // The program's own moves are sent as they are made; the window system's reports come
    // spontaneously, later, and need not be the last word.
    if (type == QEvent::Move && !event->spontaneous()) {
        // Qt centres a dialog as it shows, before it maps it, by its client area as though that
        // were its frame: the title bar would come out above the centre by its own height. The
        // frame is centred instead.
        if (widget->property(TO_CENTRE).toBool() && !widget->testAttribute(Qt::WA_Mapped)) {
            widget->setProperty(TO_CENTRE, false);
            const QWidget* owner{widget->parentWidget() ? widget->parentWidget()->window() : nullptr};
            if (owner && owner->isVisible()) {
                CentreFrameOn(widget, owner->frameGeometry().center());
            } else if (const QScreen * screen{widget->screen()}) {
                CentreFrameOn(widget, screen->availableGeometry().center());
            }
        }
        widget->setProperty(ASKED_PLACE, widget->geometry().topLeft());
    }
    if (type == QEvent::Show) {
        // A message box sizes itself to its text as it is shown, with little room for the
        // window manager's title bar: a short text would get its title cut.
        if (qobject_cast<QMessageBox*>(widget)) FitWindowTitle(widget);
        // Before the window is mapped its frame is unknown: the client area is fitted now, so
        // that the window never opens off-screen, and the framed window once the frame is known.
        const bool placed{widget->testAttribute(Qt::WA_Moved)};
        KeepOnScreen(widget);
        // A dialog that its code did not place centres itself over its window as it shows, after
        // this event, unless it counts as placed: a move made here would leave it at the corner
        // of the screen it was fitted into.
        const bool to_centre{!placed && widget->windowType() == Qt::Dialog};
        if (to_centre) widget->setAttribute(Qt::WA_Moved, false);
        widget->setProperty(TO_CENTRE, to_centre);
        widget->setProperty(SHOWN_AT, QDateTime::currentMSecsSinceEpoch());
        FitOnceFramed(widget);
    } else if (type == QEvent::Hide) {
        widget->setProperty(TO_CENTRE, false);
        if (QWidget* owner = widget->parentWidget() ? widget->parentWidget()->window() : nullptr;
            owner && owner->isVisible() && HoldsTheFocus(widget)) {
            owner->activateWindow();
        }
    } else if (type != QEvent::Hide && widget->isVisible() && widget->screen() &&
               !FrameFits(widget, widget->screen()->availableGeometry()) &&
               (type == QEvent::Resize ||
                QDateTime::currentMSecsSinceEpoch() - widget->property(SHOWN_AT).toLongLong() < SETTLING_MS)) {
        // A shown window that grows with its content (a wallet's pages appearing), or that the
        // window manager frames, places and sizes anew while it settles, stays on the screen;
        // where the user moves it later is the user's choice.
        QTimer::singleShot(0, widget, [widget] {
            if (widget->isVisible() && widget->screen() && !FrameFits(widget, widget->screen()->availableGeometry()))
                FitFromAskedPlace(widget);
        });
    }
    return QObject::eventFilter(watched, event);
}

namespace {
/** The size policy a page had before it was hidden behind another. */
constexpr char PAGE_POLICY[]{"halmiretPagePolicy"};

/** Gives the hidden pages of its stack no say in the stack's size, and the current page its own
 *  policy back. */
class PageSizer : public QObject
{
public:
    explicit PageSizer(QStackedWidget* stack) : QObject(stack), m_stack(stack)
    {
        stack->installEventFilter(this);
        connect(stack, &QStackedWidget::currentChanged, this, [this] {
            Apply();
            for (QWidget* up = m_stack->parentWidget(); up; up = up->parentWidget()) {
                if (auto* area = qobject_cast<QScrollArea*>(up)) {
                    area->verticalScrollBar()->setValue(0);
                    area->horizontalScrollBar()->setValue(0);
                    break;
                }
            }
        });
        Apply();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A page joins the stack as its child, before the stack lists it. A window that sizes
        // itself as it is made, before the timer runs, polishes its widgets first: by then its
        // pages are listed.
        if (watched == m_stack && event->type() == QEvent::ChildAdded) {
            QTimer::singleShot(0, this, [this] { Apply(); });
        }
        if (watched == m_stack && event->type() == QEvent::ChildPolished) Apply();
        return QObject::eventFilter(watched, event);
    }

private:
    void Apply()
    {
        for (int i = 0; i < m_stack->count(); ++i) {
            QWidget* page{m_stack->widget(i)};
            if (!page->property(PAGE_POLICY).isValid())
                page->setProperty(PAGE_POLICY, QVariant::fromValue(page->sizePolicy()));
            if (page == m_stack->currentWidget()) {
                page->setSizePolicy(page->property(PAGE_POLICY).value<QSizePolicy>());
            } else {
                page->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
            }
        }
    }

    QStackedWidget* const m_stack;
};
} // namespace

void SizeStackByCurrentPage(QStackedWidget* stack) { new PageSizer(stack); }

CurrentPageTabWidget::CurrentPageTabWidget(QWidget* parent)
    : QTabWidget(parent), m_stack(findChild<QStackedWidget*>(QString(), Qt::FindDirectChildrenOnly))
{
    Assert(m_stack);
    SizeStackByCurrentPage(m_stack);
    // The window's layout asks again: whether the height depends on the width can change too.
    connect(this, &QTabWidget::currentChanged, this, &QWidget::updateGeometry);
}

int CurrentPageTabWidget::ChromeHeight() const
{
    // Qt's least size counts the stack's least size, which follows the current page, and the
    // tab bar; its preferred size counts the preferred size of every page.
    return QTabWidget::minimumSizeHint().height() - m_stack->minimumSizeHint().height();
}

QSize CurrentPageTabWidget::sizeHint() const
{
    return {QTabWidget::sizeHint().width(), ChromeHeight() + m_stack->sizeHint().height()};
}

bool CurrentPageTabWidget::hasHeightForWidth() const
{
    const QWidget* page{currentWidget()};
    return sizePolicy().hasHeightForWidth() || (page && page->hasHeightForWidth());
}

int CurrentPageTabWidget::heightForWidth(int width) const
{
    const QWidget* page{currentWidget()};
    if (!page) return QTabWidget::heightForWidth(width);
    QStyleOptionTabWidgetFrame option;
    initStyleOption(&option);
    const QSize frame{style()->sizeFromContents(QStyle::CT_TabWidget, &option, QSize{0, 0}, this)};
    const int page_width{width - frame.width()};
    return ChromeHeight() + std::max(page->heightForWidth(page_width), m_stack->minimumSizeHint().height());
}

TableViewLastColumnResizingFixer::TableViewLastColumnResizingFixer(QTableView* table, int last_column_minimum_width,
                                                                   int all_columns_minimum_width, QObject* parent)
    : QObject(parent), m_table(table), m_last_column_minimum_width(last_column_minimum_width),
      m_all_columns_minimum_width(all_columns_minimum_width)
{
    QHeaderView* header = m_table->horizontalHeader();
    m_column_count = header->count();
    m_last_column_index = m_column_count - 1;
    m_second_to_last_column_index = m_column_count - 2;
    header->setMinimumSectionSize(m_all_columns_minimum_width);
    header->setSectionResizeMode(m_second_to_last_column_index, QHeaderView::Interactive);
    header->setSectionResizeMode(m_last_column_index, QHeaderView::Interactive);
}

void TableViewLastColumnResizingFixer::connectViewHeadersSignals()
{
    QHeaderView* header = m_table->horizontalHeader();
    connect(header, &QHeaderView::sectionResized, this, &TableViewLastColumnResizingFixer::on_sectionResized);
    connect(header, &QHeaderView::geometriesChanged, this, &TableViewLastColumnResizingFixer::on_geometriesChanged);
}

void TableViewLastColumnResizingFixer::disconnectViewHeadersSignals()
{
    QHeaderView* header = m_table->horizontalHeader();
    disconnect(header, &QHeaderView::sectionResized, this, &TableViewLastColumnResizingFixer::on_sectionResized);
    disconnect(header, &QHeaderView::geometriesChanged, this, &TableViewLastColumnResizingFixer::on_geometriesChanged);
}

void TableViewLastColumnResizingFixer::resizeColumn(int column, int width)
{
    m_table->setColumnWidth(column, width);
    m_table->horizontalHeader()->resizeSection(column, width);
}

int TableViewLastColumnResizingFixer::getColumnsWidth() const
{
    int width = 0;
    for (int i = 0; i < m_column_count; ++i) width += m_table->horizontalHeader()->sectionSize(i);
    return width;
}

int TableViewLastColumnResizingFixer::getAvailableWidthForColumn(int column) const
{
    int result = m_last_column_minimum_width;
    const int header_width = m_table->horizontalHeader()->width();
    if (header_width > 0) {
        const int others = getColumnsWidth() - m_table->horizontalHeader()->sectionSize(column);
        result = std::max(result, header_width - others);
    }
    return result;
}

void TableViewLastColumnResizingFixer::adjustTableColumnsWidth()
{
    disconnectViewHeadersSignals();
    resizeColumn(m_last_column_index, getAvailableWidthForColumn(m_last_column_index));
    connectViewHeadersSignals();
    if (m_table->horizontalHeader()->width() < getColumnsWidth()) {
        // Connected on purpose: this re-enters on_sectionResized for the neighbour.
        resizeColumn(m_second_to_last_column_index, getAvailableWidthForColumn(m_second_to_last_column_index));
    }
}

void TableViewLastColumnResizingFixer::stretchColumn(int column)
{
    disconnectViewHeadersSignals();
    resizeColumn(column, getAvailableWidthForColumn(column));
    connectViewHeadersSignals();
}

void TableViewLastColumnResizingFixer::on_sectionResized(int logicalIndex, int /*oldSize*/, int newSize)
{
    adjustTableColumnsWidth();
    const int available = getAvailableWidthForColumn(logicalIndex);
    if (newSize > available) resizeColumn(logicalIndex, available);
}

void TableViewLastColumnResizingFixer::on_geometriesChanged()
{
    if (getColumnsWidth() - m_table->horizontalHeader()->width() != 0) {
        disconnectViewHeadersSignals();
        resizeColumn(m_second_to_last_column_index, getAvailableWidthForColumn(m_second_to_last_column_index));
        connectViewHeadersSignals();
    }
}

ThemedLabel::ThemedLabel(const PlatformStyle* platform_style, QWidget* parent)
    : QLabel(parent), m_platform_style(platform_style)
{
    Assert(m_platform_style);
}

void ThemedLabel::setIconImage(const QString& image_filename, int width, int height)
{
    m_image_filename = image_filename;
    m_pixmap_width = width;
    m_pixmap_height = height;
    repaintIconImage();
}

void ThemedLabel::repaintIconImage()
{
    setPixmap(m_platform_style->MonochromeIcon(m_image_filename).pixmap(m_pixmap_width, m_pixmap_height, QIcon::Normal, QIcon::Off));
}

void ThemedLabel::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) repaintIconImage();
    QLabel::changeEvent(e);
}

ClickableLabel::ClickableLabel(const PlatformStyle* platform_style, QWidget* parent) : ThemedLabel(platform_style, parent) {}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event)
{
    Q_EMIT clicked(event->pos());
}

void ClickableProgressBar::mouseReleaseEvent(QMouseEvent* event)
{
    Q_EMIT clicked(event->pos());
}

bool ItemDelegate::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        Q_EMIT keyEscapePressed();
    }
    return QItemDelegate::eventFilter(object, event);
}

bool LabelHasPixmap(const QLabel* label)
{
    return !label->pixmap(Qt::ReturnByValue).isNull();
}

QImage LabelImage(const QLabel* label)
{
    if (!LabelHasPixmap(label)) return QImage();
    return label->pixmap(Qt::ReturnByValue).toImage();
}

void AddCloseShortcut(QWidget* w)
{
    auto* shortcut = new QShortcut(QKeySequence(QObject::tr("Ctrl+W"), QKeySequence::NativeText), w);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, w, &QWidget::close);
}

void AddKeyShortcut(QAbstractButton* button, const QKeySequence& key_sequence)
{
    auto* shortcut = new QShortcut(key_sequence, button);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, button, [button] { button->animateClick(100); });
}

bool IsPointOnOwnWindow(const QPoint& point, const QWidget* w)
{
    const QWidget* under = QApplication::widgetAt(w->mapToGlobal(point));
    if (!under) return false;
    return under->window() == w;
}

bool IsCoveredByOtherWindow(const QWidget* w)
{
    const int right = w->width() - 1;
    const int bottom = w->height() - 1;
    for (const QPoint& p : {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom), QPoint(w->width() / 2, w->height() / 2)}) {
        if (!IsPointOnOwnWindow(p, w)) return true;
    }
    return false;
}

int DateColumnWidth(const QWidget& view, int minimum)
{
    const QFontMetrics metrics{view.font()};
    int widest{0};
    for (int month = 1; month <= 12; ++month) {
        widest = std::max(widest, metrics.horizontalAdvance(DateTimeText(QDateTime(QDate(2000, month, 28), QTime(20, 28)))));
    }
    const int margins{2 * (view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1)};
    const int indicator{view.style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, &view)};
    return std::max(minimum, widest + margins + indicator);
}

void MiddleElideDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideMiddle;
    // A view that wraps would break "label (address)" at its space and show only the label in a
    // row one line high; shortening applies only to a single line.
    option->features &= ~QStyleOptionViewItem::WrapText;
}

void MakeGestureManager()
{
    QWidget grabber;
    grabber.grabGesture(Qt::PanGesture);
}

} // namespace GUIUtil
