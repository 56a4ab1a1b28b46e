#ifndef HALMIRET_QT_COINCONTROLDIALOG_H
#define HALMIRET_QT_COINCONTROLDIALOG_H

// The coin control dialog: the wallet's spendable coins in a flat list or grouped under the
// address that received them, each with a check box that writes the coin straight into the
// send page's coin selection (there is no apply step, so any way of closing keeps the ticks).
// A context menu copies a coin's address, label, amount or outpoint and locks or unlocks it
// (persistently); a locked coin is shown disabled with a lock and is never selected.
//
// The summary row above the list, and the same row on the send page, is written by the static
// updateSummaryLabels: it estimates the size and fee of a transaction spending the selected
// coins to the send page's recipients, whose amounts the send page leaves in the two statics
// pendingAmounts and pendingSubtractFee before it asks. The figures are estimates for display;
// the wallet computes the real ones when it builds the transaction. The estimate throws
// std::runtime_error for a coin of a witness version it cannot size; every caller here catches
// it and keeps the labels as they were.
//
// The dialog reads the view mode and sort order from the application's settings when it is made
// and writes them when it goes ("nCoinControlMode", "nCoinControlSortColumn",
// "nCoinControlSortOrder"); stored values out of range give the default order (amount,
// descending). The selection is the send page's and must outlive the dialog; the wallet model is
// not owned. Interface thread only.

#include <util/amount.h>

#include <QDialog>
#include <QList>
#include <QTreeWidgetItem>

#include <cstdint>

class CScript;
class PlatformStyle;
class QAbstractButton;
class QAction;
class QEvent;
class QLabel;
class QMenu;
class WalletModel;
namespace interfaces {
class Wallet;
} // namespace interfaces
namespace wallet {
class CCoinControl;
} // namespace wallet

namespace Ui {
class CoinControlDialog;
} // namespace Ui

/** A row of the coin list; sorts the amount, date and confirmation columns by the 64-bit
 *  numbers they keep under Qt::UserRole, every other column by its text. */
class CCoinControlWidgetItem : public QTreeWidgetItem
{
public:
    /** A row not in a tree yet (the view is filled in one insertion). */
    explicit CCoinControlWidgetItem(int type = Type) : QTreeWidgetItem(type) {}
    explicit CCoinControlWidgetItem(QTreeWidget* parent, int type = Type) : QTreeWidgetItem(parent, type) {}
    explicit CCoinControlWidgetItem(QTreeWidgetItem* parent, int type = Type) : QTreeWidgetItem(parent, type) {}
    ~CCoinControlWidgetItem() override;

    bool operator<(const QTreeWidgetItem& other) const override;
};

/** What one summary computation found; every figure is 0 when nothing is counted. */
struct CoinControlFigures {
    CAmount pay_amount{0};
    uint32_t quantity{0};
    CAmount amount{0};
    uint32_t input_bytes{0};
    bool witness{false};
    uint32_t size{0};
    CAmount fee{0};
    /** Negative when the coins do not cover the recipients. */
    CAmount change{0};
    CAmount after_fee{0};
};

/** The bytes that spending an output with `script` adds to a transaction, and whether it
 *  carries a witness (then `witness` is set; it is never cleared). An ML-DSA output counts its
 *  outpoint, sequence and empty script (41 bytes) plus a quarter, rounded up, of the witness it
 *  will carry. Throws std::runtime_error "Trying to spend future segwit version script" for a
 *  witness program of version 2 or higher. */
uint32_t CoinControlInputBytes(const CScript& script, interfaces::Wallet& wallet, bool& witness);

class CoinControlDialog : public QDialog
{
    Q_OBJECT

public:
    enum Column {
        COLUMN_CHECKBOX = 0,
        COLUMN_AMOUNT,
        COLUMN_LABEL,
        COLUMN_ADDRESS,
        COLUMN_DATE,
        COLUMN_CONFIRMATIONS,
    };

    CoinControlDialog(wallet::CCoinControl& selection, WalletModel* wallet_model, const PlatformStyle* platform_style,
                      QWidget* parent = nullptr);
    ~CoinControlDialog() override;

    /** The amount of each visible recipient row of the send page, in row order. */
    static QList<CAmount> pendingAmounts;
    /** Whether a visible recipient row takes the fee from its amount. */
    static bool pendingSubtractFee;

    /** The figures for `selection` and the statics; drops spent coins from the selection. Throws
     *  as CoinControlInputBytes does. All zero without a wallet model. */
    static CoinControlFigures computeFigures(wallet::CCoinControl& selection, WalletModel* wallet_model);
    /** Writes the figures into the summary labels of `dialog` (found by object name); nothing
     *  without a wallet model. Throws as computeFigures does, before any label changes. */
    static void updateSummaryLabels(wallet::CCoinControl& selection, WalletModel* wallet_model, QDialog* dialog);
    /** The number a summary amount label shows, as plain text: no markup, no "≈", no unit. */
    static QString summaryLabelNumber(const QLabel* label);

protected:
    void changeEvent(QEvent* event) override;

private Q_SLOTS:
    void showMenu(const QPoint& point);
    void copyAmount();
    void copyLabel();
    void copyAddress();
    void copyTransactionOutpoint();
    void lockCoin();
    void unlockCoin();
    void clipboardQuantity();
    void clipboardAmount();
    void clipboardFee();
    void clipboardAfterFee();
    void clipboardBytes();
    void clipboardChange();
    void radioTreeMode(bool checked);
    void radioListMode(bool checked);
    void viewItemChanged(QTreeWidgetItem* item, int column);
    void headerSectionClicked(int column);
    void buttonBoxClicked(QAbstractButton* button);
    void buttonSelectAllClicked();
    void updateLabelLocked();
    void updateFontForMoney();

private:
    void rebuildView();
    void applySort(int column, Qt::SortOrder order);
    /** updateSummaryLabels on this dialog, keeping the labels when it throws. */
    void refreshSummary();

    Ui::CoinControlDialog* m_form;
    wallet::CCoinControl& m_selection;
    WalletModel* m_wallet_model;
    const PlatformStyle* m_platform_style;
    QMenu* m_context_menu;
    QTreeWidgetItem* m_menu_item{nullptr};
    QAction* m_copy_outpoint_action;
    QAction* m_lock_action;
    QAction* m_unlock_action;
    int m_sort_column{COLUMN_AMOUNT};
    Qt::SortOrder m_sort_order{Qt::DescendingOrder};
};

#endif
