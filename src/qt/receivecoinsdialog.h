#ifndef HALMIRET_QT_RECEIVECOINSDIALOG_H
#define HALMIRET_QT_RECEIVECOINSDIALOG_H

// The receive page of a wallet view: the user enters an optional label, amount and message,
// picks an address type and asks to be paid. The wallet makes a fresh receiving address of that
// type, the request is shown in a ReceiveRequestDialog and stored in the wallet, where it joins
// the "Requested payments history" below. Stored requests can be shown again, copied (URI,
// address, label, message, amount; one line per selected row) and removed.
//
// The types offered are ML-DSA-87, ML-DSA-44 and SegWit, always in that order and each only
// when the wallet can produce it; SegWit is not quantum-safe, so the user confirms it first.
// Escape clears the form (the address type stays) and never closes the page; Enter asks for the
// payment. The history view sorts on the table's sort role and keeps its header layout in the
// settings. Interface thread only; the wallet calls are synchronous, and making an address may
// ask for the passphrase before it returns.

#include <QDialog>
#include <QItemSelection>
#include <QModelIndex>
#include <QModelIndexList>
#include <QPoint>

class PlatformStyle;
class QAction;
class QMenu;
class QResizeEvent;
class QSortFilterProxyModel;
class WalletModel;

namespace GUIUtil {
class TableViewLastColumnResizingFixer;
} // namespace GUIUtil

namespace Ui {
class ReceiveCoinsDialog;
} // namespace Ui

class ReceiveCoinsDialog : public QDialog
{
    Q_OBJECT

public:
    ReceiveCoinsDialog(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~ReceiveCoinsDialog() override;

    /** Binds the page to `model` (not owned); once, right after construction. Without the
     *  model's settings model the page stays unbound. */
    void attachModel(WalletModel* model);

public Q_SLOTS:
    /** Empties label, amount and message; the address type stays. */
    void clear();
    void reject() override;
    void accept() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private Q_SLOTS:
    void on_receiveButton_clicked();
    void on_showRequestButton_clicked();
    void on_removeRequestButton_clicked();
    void on_recentRequestsView_doubleClicked(const QModelIndex& index);
    void recentRequestsView_selectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void updateDisplayUnit();
    void updateFontForMoney();
    void showMenu(const QPoint& point);
    void copyURI();
    void copyAddress();
    void copyLabel();
    void copyMessage();
    void copyAmount();

private:
    /** The selected rows as indexes of the request table, in selection order; empty without a
     *  model or a selection. */
    QModelIndexList selectedSourceRows() const;
    void openRequestDialog(const QModelIndex& index);
    /** One line per selected row: the table's edit text of `column`. */
    void copySelectedColumn(int column);
    /** One line per selected row, `text_of` the row's table index. */
    template <typename TextOf>
    void copySelected(TextOf text_of);

    Ui::ReceiveCoinsDialog* m_ui;
    GUIUtil::TableViewLastColumnResizingFixer* m_column_resizing_fixer{nullptr};
    QSortFilterProxyModel* m_sort_proxy;
    WalletModel* m_model{nullptr};
    QMenu* m_context_menu;
    QAction* m_copy_label_action;
    QAction* m_copy_message_action;
    QAction* m_copy_amount_action;
    const PlatformStyle* m_platform_style;
};

#endif
