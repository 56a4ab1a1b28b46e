#include <qt/scrollingbody.h>

#include <QApplication>
#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QLayoutItem>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QSize>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace GUIUtil {
namespace {

constexpr char AREA_NAME[]{"scrollingBody"};

/** Whether `item` holds nothing but buttons, labels and spacers; `has_button` becomes true when
 *  one of them is a push button or a button box. */
bool OnlyButtons(QLayoutItem* item, bool& has_button)
{
    if (QWidget* widget = item->widget()) {
        if (qobject_cast<QDialogButtonBox*>(widget) || qobject_cast<QPushButton*>(widget)) {
            has_button = true;
            return true;
        }
        return qobject_cast<QLabel*>(widget) != nullptr;
    }
    if (item->spacerItem()) return true;
    QLayout* layout = item->layout();
    if (!layout) return false;
    for (int i = 0; i < layout->count(); ++i) {
        if (!OnlyButtons(layout->itemAt(i), has_button)) return false;
    }
    return true;
}

/** Takes the row of buttons from the bottom of the column `form`, when it ends in one. */
QLayoutItem* TakeButtonRow(QLayout* form)
{
    auto* column = qobject_cast<QBoxLayout*>(form);
    if (!column || column->direction() != QBoxLayout::TopToBottom || column->count() < 2) return nullptr;
    bool has_button{false};
    if (!OnlyButtons(column->itemAt(column->count() - 1), has_button) || !has_button) return nullptr;
    return column->takeAt(column->count() - 1);
}

/** Qt's own dialogs, which size and lay out themselves, and main windows. */
bool SizesItself(QWidget* window)
{
    return qobject_cast<QMainWindow*>(window) || qobject_cast<QMessageBox*>(window) ||
           qobject_cast<QFileDialog*>(window) || qobject_cast<QInputDialog*>(window) ||
           qobject_cast<QProgressDialog*>(window);
}

} // namespace

QWidget* ScrollingBodyOf(const QWidget* window)
{
    return window->findChild<QScrollArea*>(QLatin1String(AREA_NAME), Qt::FindDirectChildrenOnly);
}

bool ScrollBodyToFit(QWidget* window, const QSize& room)
{
    QLayout* form{window->layout()};
    if (!form || SizesItself(window) || ScrollingBodyOf(window)) return false;
    QSize least{window->minimumSizeHint().expandedTo(window->minimumSize())};
    // Wrapped texts need more height the narrower the window gets. The height a layout gives
    // for a width is the one it prefers, not its least (a tab widget's counts the preferred
    // height of every page): it counts only where the window is made smaller. A window that
    // fits as it is keeps its size and its layout, and grows no scroll bars.
    const bool fits{window->width() <= room.width() && window->height() <= room.height()};
    if (!fits && form->hasHeightForWidth()) {
        least.setHeight(std::max(least.height(), form->totalHeightForWidth(std::min(window->width(), room.width()))));
    }
    if (least.width() <= room.width() && least.height() <= room.height()) return false;

    // A least size given to the window beyond what its layout needs belongs to the content; but
    // not a width beyond the room where the layout itself fits in it, which would only make the
    // body scroll sideways (beside the scroll bar for its height).
    const QSize form_least{form->totalMinimumSize()};
    QSize carried{window->minimumSize()};
    const int beside_bar{room.width() - window->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, window)};
    carried.setWidth(std::min(carried.width(), std::max(form_least.width(), beside_bar)));
    if (carried.width() <= form_least.width()) carried.setWidth(0);
    if (carried.height() <= form_least.height()) carried.setHeight(0);
    const QMargins margins{form->contentsMargins()};
    QLayoutItem* buttons{TakeButtonRow(form)};
    QWidget* const focused{window->focusWidget()};

    // The body is the window's child before it takes the layout: the widgets it moves stay in
    // the window's focus chain, in their order.
    auto* body = new QWidget{window};
    body->setLayout(form);
    if (!carried.isNull()) body->setMinimumSize(carried);
    auto* area = new QScrollArea{window};
    area->setObjectName(QLatin1String(AREA_NAME));
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    // Tab goes through the body's fields, which the area scrolls into view; it takes none itself.
    area->setFocusPolicy(Qt::NoFocus);
    area->setWidget(body);
    // The area scrolls to a field only when Tab reaches it. A field the window itself gives the
    // focus (the node window's command line as its console opens, at the foot of a tall page)
    // would stay out of view with the cursor in it, and the next keys typed unseen.
    QObject::connect(qApp, &QApplication::focusChanged, area, [area](QWidget*, QWidget* now) {
        if (now && area->widget() && area->widget()->isAncestorOf(now)) area->ensureWidgetVisible(now);
    });

    auto* outer = new QVBoxLayout{window};
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(area, 1);
    int row_height{0};
    if (buttons) {
        auto* row = new QVBoxLayout;
        row->setContentsMargins(margins.left(), margins.bottom(), margins.right(), margins.bottom());
        if (QLayout* layout = buttons->layout()) {
            row->addLayout(layout);
        } else {
            row->addItem(buttons);
        }
        outer->addLayout(row);
        row_height = row->minimumSize().height();
    }

    // Where only one side overflows, the other stays whole beside the scroll bar.
    const QSize body_least{body->minimumSizeHint().expandedTo(body->minimumSize())};
    const int bar{area->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, area)};
    if (body_least.width() + bar <= room.width()) area->setMinimumWidth(body_least.width() + bar);
    if (body_least.height() + bar <= room.height() - row_height) area->setMinimumHeight(body_least.height() + bar);
    // A child added to a shown window stays hidden, and takes no room, until it is shown.
    area->show();
    outer->activate();
    // A window can come to scroll while in use (a page grows): the field the user is in keeps
    // the focus, which moving the widgets into the area took from it.
    if (focused && window->isAncestorOf(focused)) focused->setFocus(Qt::OtherFocusReason);
    // A least size set on the window itself outlives its layout: it gives way to the new one.
    if (window->minimumWidth() > room.width() || window->minimumHeight() > room.height()) {
        window->setMinimumSize(outer->totalMinimumSize());
    }
    return true;
}

} // namespace GUIUtil
