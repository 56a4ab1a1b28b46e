#include <qt/coincontroltreewidget.h>

#include <QDialog>
#include <QKeyEvent>

CoinControlTreeWidget::CoinControlTreeWidget(QWidget* parent) : QTreeWidget(parent)
{
    setSelectionMode(QAbstractItemView::ExtendedSelection);
}

CoinControlTreeWidget::~CoinControlTreeWidget() = default;

void CoinControlTreeWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space) {
        event->ignore();
        // Copy first: each toggle reaches the dialog, which may change the tree under us.
        const QList<QTreeWidgetItem*> rows{selectedItems()};
        for (QTreeWidgetItem* row : rows) {
            row->setCheckState(0, row->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        }
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        // Taken here: passed on, the dialog's own Escape handling would turn the close into a
        // rejection after the fact.
        event->accept();
        if (auto* dialog = qobject_cast<QDialog*>(window())) dialog->done(QDialog::Accepted);
        return;
    }
    QTreeWidget::keyPressEvent(event);
}
