#ifndef HALMIRET_QT_COINCONTROLTREEWIDGET_H
#define HALMIRET_QT_COINCONTROLTREEWIDGET_H

// The coin list of the coin control dialog: a tree widget with extended selection whose keys
// act on the coins. Space toggles the check box (column 0) of every selected row at once, so a
// block of coins picked with Shift or Control is ticked in one go; Escape closes the dialog that
// holds the list as accepted, because ticking already changed the selection and there is
// nothing to undo. Every other key is the tree view's. Interface thread only.

#include <QTreeWidget>

class QKeyEvent;

class CoinControlTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit CoinControlTreeWidget(QWidget* parent = nullptr);
    ~CoinControlTreeWidget() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

#endif
