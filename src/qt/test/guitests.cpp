#include <qt/test/guitests.h>

#include <QAbstractScrollArea>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

std::vector<GuiTestClass>& GuiTestClasses()
{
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
        for (QWidget* up = child->parentWidget(); up && up != &window; up = up->parentWidget()) {
            if (qobject_cast<QAbstractScrollArea*>(up)) scrolled = true;
        }
        if (scrolled) continue;
        const QSize hint{child->minimumSizeHint()};
        const QSizePolicy policy{child->sizePolicy()};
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
    if (misfits.isEmpty()) return {};
    return QString("%1 at %2x%3: ").arg(window.objectName()).arg(window.width()).arg(window.height()) +
           misfits.join("; ");
}
