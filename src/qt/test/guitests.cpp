/*
 * Holds the list the test classes register in and two measuring helpers for layout tests. Both
 * helpers work on live widgets and change them: one shows the window and measures it at its
 * present size, the other replaces the field's text. The layout check makes two passes, first over
 * child widgets for size and position, then over layouts for overlaps, and gathers its findings in
 * one text so that a single run reports them together.
 */
#include <qt/test/guitests.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTest>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <vector>

std::vector<GuiTestClass>& GuiTestClasses()
{
    // A local static is made on the first call, which matters because registrations run while
    // globals are initialised, in no fixed order between source files.
    static std::vector<GuiTestClass> classes;
    return classes;
}

QString LayoutMisfit(QWidget& window)
{
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return window.objectName() + ": never shown";
    QStringList misfits;
    for (QWidget* child : window.findChildren<QWidget*>()) {
        if (child->isWindow() || !child->isVisibleTo(&window)) continue;
        // What a scroll area holds may be larger than its view: the user scrolls to it.
        bool scrolled{false};
        // The walk starts at the parent, so an outermost scroll area is itself checked while its
        // contents are passed over.
        for (QWidget* up = child->parentWidget(); up && up != &window; up = up->parentWidget()) {
            if (qobject_cast<QAbstractScrollArea*>(up)) scrolled = true;
        }
        if (scrolled) continue;
        // What a spin box or combo box places inside itself is its own affair: the box is checked.
        QWidget* owner{child->parentWidget()};
        if (qobject_cast<QAbstractSpinBox*>(owner) || qobject_cast<QComboBox*>(owner)) continue;
        QSize hint{child->minimumSizeHint()};
        // A push or tool button needs room for its text and icon; the style's wider cosmetic
        // minimum is no part of what the user must see.
        const auto* button{qobject_cast<QAbstractButton*>(child)};
        if (button && (qobject_cast<const QPushButton*>(button) || qobject_cast<const QToolButton*>(button))) {
            const QStyle* style{button->style()};
            // The mnemonic marker takes no room: "&Open" is measured as "Open".
            int needs{button->fontMetrics().horizontalAdvance(QString(button->text()).remove('&'))};
            if (!button->icon().isNull()) needs += button->iconSize().width();
            if (!button->text().isEmpty()) {
                needs +=
                    style->pixelMetric(QStyle::PM_ButtonMargin) + 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth);
            }
            // Only ever lowers the hint: with a hint of 80 and needs of 44 the button must be 44
            // wide, with a hint of 30 it stays at 30.
            hint.setWidth(std::min(hint.width(), needs));
            if (button->text().isEmpty() && !button->icon().isNull()) hint.setHeight(button->iconSize().height());
        }
        const QSizePolicy policy{child->sizePolicy()};
        // An empty or invalid hint (zero or -1) asks for nothing, and an Ignored policy means that
        // the widget accepts less than its hint.
        const bool narrow{policy.horizontalPolicy() != QSizePolicy::Ignored && hint.width() > 0 &&
                          child->width() < hint.width()};
        const bool low{policy.verticalPolicy() != QSizePolicy::Ignored && hint.height() > 0 &&
                       child->height() < hint.height()};
        const QRect shown{child->mapTo(&window, QPoint{0, 0}), child->size()};
        if (narrow || low || !window.rect().contains(shown)) {
            misfits << QString("%1 (%2) is %3x%4 at (%5,%6), needs %7x%8")
                           .arg(child->objectName(), QString::fromLatin1(child->metaObject()->className()))
                           .arg(child->width())
                           .arg(child->height())
                           .arg(shown.x())
                           .arg(shown.y())
                           .arg(hint.width())
                           .arg(hint.height());
        }
    }
    // Two widgets one layout places side by side never cover each other.
    for (QLayout* layout : window.findChildren<QLayout*>()) {
        std::vector<QWidget*> placed;
        // Spacers and nested layouts have no widget of their own and are skipped; a nested layout
        // gets its own turn in the outer loop.
        for (int i = 0; i < layout->count(); ++i) {
            QWidget* widget{layout->itemAt(i)->widget()};
            if (widget && !widget->isWindow() && widget->isVisibleTo(&window)) placed.push_back(widget);
        }
        for (size_t a = 0; a < placed.size(); ++a) {
            for (size_t b = a + 1; b < placed.size(); ++b) {
                // Widgets of one layout share a parent, so their geometries use the same
                // coordinates. Edges that merely touch do not intersect.
                if (!placed[a]->geometry().intersects(placed[b]->geometry())) continue;
                misfits << QString("%1 overlaps %2").arg(placed[a]->objectName(), placed[b]->objectName());
            }
        }
    }
    if (misfits.isEmpty()) return {};
    return QString("%1 at %2x%3: ").arg(window.objectName()).arg(window.width()).arg(window.height()) +
           misfits.join("; ");
}

bool ShowsWhole(QLineEdit& field, const QString& text)
{
    field.setText(text);
    QStyleOptionFrame option;
    option.initFrom(&field);
    option.lineWidth = field.hasFrame() ? field.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &field) : 0;
    QRect room{field.style()->subElementRect(QStyle::SE_LineEditContents, &option, &field)};
    const QMargins margins{field.textMargins()};
    room = room.marginsRemoved(margins);
    // The line edit keeps two pixels free on each side of its text.
    return field.fontMetrics().horizontalAdvance(text) <= room.width() - 2 * 2;
}
