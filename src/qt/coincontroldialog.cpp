/*
 * Shows a wallet's unspent outputs as check-box rows, either flat or grouped by address, and lets
 * the user choose which ones a payment may spend. The caller's CCoinControl is the one record of
 * the choice: viewItemChanged writes each tick into it at once, and rebuildView reads it back to
 * restore the ticks. Rows carry their raw values and outpoint as item data, which sorting, locking
 * and copying use instead of the displayed text. Bulk changes disable the tree first, so that the
 * summary is worked out once at their end rather than for each row. View mode and sort order are
 * read from QSettings on construction and written back on destruction.
 */
#include <qt/coincontroldialog.h>
#include "ui_coincontroldialog.h"

#include <qt/coincontroldialog_panel.h>

#include <interfaces/wallet.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil_dialogs.h>
#include <qt/guiutil_format.h>
#include <qt/guiutil_widgets.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/vorlaneunits.h>
#include <qt/walletmodel.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <wallet/coincontrol.h>

#include <QAction>
#include <QBoxLayout>
#include <QCursor>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>

#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// The stored mode is true for the list and false for the tree.
const QString SETTING_MODE{QStringLiteral("nCoinControlMode")};
const QString SETTING_SORT_COLUMN{QStringLiteral("nCoinControlSortColumn")};
const QString SETTING_SORT_ORDER{QStringLiteral("nCoinControlSortOrder")};
// Indexed by column number, so the entries must stay in the order of the dialog's column
// constants.
constexpr int COLUMN_WIDTHS[]{84, 110, 190, 320, 130, 110};

// Columns whose rows keep a raw integer under Qt::UserRole for sorting.
bool IsNumericColumn(int column)
{
    return column == CoinControlDialog::COLUMN_AMOUNT || column == CoinControlDialog::COLUMN_DATE ||
           column == CoinControlDialog::COLUMN_CONFIRMATIONS;
}

/** The outpoint of an output row; nothing for a group row. */
std::optional<COutPoint> RowOutpoint(const QTreeWidgetItem* row)
{
    // The address column's item data holds the transaction id as hex, with the output index one
    // role further on; rebuildView writes both.
    const QString txid_text{row->data(CoinControlDialog::COLUMN_ADDRESS, Qt::UserRole).toString()};
    // Group rows are never given this data, so their text is empty and fails the length check
    // here.
    if (txid_text.size() != 64) return std::nullopt;
    const auto txid{Txid::FromHex(txid_text.toStdString())};
    if (!txid) return std::nullopt;
    return COutPoint{*txid, row->data(CoinControlDialog::COLUMN_ADDRESS, Qt::UserRole + 1).toUInt()};
}

} // namespace

CCoinControlWidgetItem::~CCoinControlWidgetItem() = default;

// Orders rows by the tree's current sort column. Amounts, dates and confirmations compare as
// integers, because as text "10" would sort before "9".
bool CCoinControlWidgetItem::operator<(const QTreeWidgetItem& other) const
{
    // A row that is not yet in a tree has no sort column, so column 0 stands in.
    const int column{treeWidget() ? treeWidget()->sortColumn() : 0};
    // A group row has no date or confirmation data; the missing value reads as 0, so groups tie on
    // those two columns while their outputs still sort within them.
    if (IsNumericColumn(column)) return data(column, Qt::UserRole).toLongLong() < other.data(column, Qt::UserRole).toLongLong();
    return QTreeWidgetItem::operator<(other);
}

// The selection is held by reference and changed while the user ticks, so it must outlive the
// dialog, and closing the dialog undoes nothing. Without a wallet model, options model or address
// table the list stays empty.
CoinControlDialog::CoinControlDialog(wallet::CCoinControl& selection, WalletModel* wallet_model,
                                     const PlatformStyle* platform_style, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_form(new Ui::CoinControlDialog),
      m_selection(selection),
      m_wallet_model(wallet_model),
      m_platform_style(platform_style)
{
    m_form->setupUi(this);
    {
        // The summary's groups reflow into two rows on a narrow screen.
        CoinControlSummaryPanel::ReplaceRow(m_form->verticalLayout, m_form->horizontalLayoutTop,
                                            {m_form->formLayoutCoinControl1, m_form->formLayoutCoinControl2,
                                             m_form->formLayoutCoinControl3, m_form->formLayoutCoinControl4},
                                            this);
        m_form->horizontalLayoutTop = nullptr;
        // The coins' list, not the summary, takes the height there is to spare.
        m_form->verticalLayout->setStretchFactor(m_form->treeWidget, 1);
    }

    // The actions work on m_menu_item, which showMenu sets before the menu opens. The three kept
    // in members are switched on or off there for each row.
    m_context_menu = new QMenu(this);
    m_context_menu->addAction(tr("&Copy address"), this, &CoinControlDialog::copyAddress);
    m_context_menu->addAction(tr("Copy &label"), this, &CoinControlDialog::copyLabel);
    m_context_menu->addAction(tr("Copy &amount"), this, &CoinControlDialog::copyAmount);
    m_copy_outpoint_action = m_context_menu->addAction(tr("Copy transaction &ID and output index"), this,
                                                       &CoinControlDialog::copyTransactionOutpoint);
    m_context_menu->addSeparator();
    m_lock_action = m_context_menu->addAction(tr("L&ock unspent"), this, &CoinControlDialog::lockCoin);
    m_unlock_action = m_context_menu->addAction(tr("&Unlock unspent"), this, &CoinControlDialog::unlockCoin);
    // Qt emits this signal only while the widget's context menu policy is Qt::CustomContextMenu.
    connect(m_form->treeWidget, &QWidget::customContextMenuRequested, this, &CoinControlDialog::showMenu);

    // Gives a summary label its own copy action. Qt offers a widget's actions as its context menu
    // when the widget's policy is Qt::ActionsContextMenu.
    const auto add_copy{[this](QLabel* label, const QString& text, void (CoinControlDialog::*slot)()) {
        auto* action = new QAction(text, this);
        connect(action, &QAction::triggered, this, slot);
        label->addAction(action);
    }};
    add_copy(m_form->labelCoinControlQuantity, tr("Copy quantity"), &CoinControlDialog::clipboardQuantity);
    add_copy(m_form->labelCoinControlAmount, tr("Copy amount"), &CoinControlDialog::clipboardAmount);
    add_copy(m_form->labelCoinControlFee, tr("Copy fee"), &CoinControlDialog::clipboardFee);
    add_copy(m_form->labelCoinControlAfterFee, tr("Copy after fee"), &CoinControlDialog::clipboardAfterFee);
    add_copy(m_form->labelCoinControlBytes, tr("Copy bytes"), &CoinControlDialog::clipboardBytes);
    add_copy(m_form->labelCoinControlChange, tr("Copy change"), &CoinControlDialog::clipboardChange);

    connect(m_form->radioTreeMode, &QRadioButton::toggled, this, &CoinControlDialog::radioTreeMode);
    connect(m_form->radioListMode, &QRadioButton::toggled, this, &CoinControlDialog::radioListMode);
    connect(m_form->treeWidget, &QTreeWidget::itemChanged, this, &CoinControlDialog::viewItemChanged);
    // Needed for sectionClicked, which a header does not emit while its sections are not
    // clickable.
    m_form->treeWidget->header()->setSectionsClickable(true);
    // ML-DSA addresses are wider than their column.
    m_form->treeWidget->setItemDelegateForColumn(COLUMN_ADDRESS, new GUIUtil::MiddleElideDelegate(m_form->treeWidget));
    connect(m_form->treeWidget->header(), &QHeaderView::sectionClicked, this, &CoinControlDialog::headerSectionClicked);
    connect(m_form->buttonBox, &QDialogButtonBox::clicked, this, &CoinControlDialog::buttonBoxClicked);
    connect(m_form->pushButtonSelectAll, &QPushButton::clicked, this, &CoinControlDialog::buttonSelectAllClicked);

    for (int column = 0; column < int(std::size(COLUMN_WIDTHS)); ++column) {
        m_form->treeWidget->setColumnWidth(column, COLUMN_WIDTHS[column]);
    }
    // Replaces the width the loop has just set, using the table's figure as an input.
    m_form->treeWidget->setColumnWidth(COLUMN_DATE, GUIUtil::DateColumnWidth(*m_form->treeWidget, COLUMN_WIDTHS[COLUMN_DATE]));
    // Sets the default order before the settings are read: the click below may already run
    // rebuildView, which sorts by the remembered column and order.
    applySort(COLUMN_AMOUNT, Qt::DescendingOrder);

    const QSettings settings;
    // Clicking, rather than setting a flag, sends the change through the same slot as a user's
    // choice. A missing or true setting leaves the form's initial mode.
    if (settings.contains(SETTING_MODE) && !settings.value(SETTING_MODE).toBool()) m_form->radioTreeMode->click();
    if (settings.contains(SETTING_SORT_COLUMN) && settings.contains(SETTING_SORT_ORDER)) {
        // A hand-edited or foreign store may hold anything: out of range keeps the default.
        bool column_ok{false};
        bool order_ok{false};
        const int column{settings.value(SETTING_SORT_COLUMN).toInt(&column_ok)};
        const int order{settings.value(SETTING_SORT_ORDER).toInt(&order_ok)};
        // Both values must parse and be in range, or neither is used. A stored order of "abc"
        // fails to parse, and 2 is neither ascending (0) nor descending (1).
        if (column_ok && order_ok && column >= COLUMN_CHECKBOX && column <= COLUMN_CONFIRMATIONS && (order == 0 || order == 1)) {
            applySort(column, Qt::SortOrder(order));
        }
    }

    GUIUtil::AddCloseShortcut(this);

    if (m_wallet_model && m_wallet_model->optionsModel() && m_wallet_model->addressTableModel()) {
        // Comes after the settings are restored, so that the rows are built in the remembered mode
        // and sorted in the remembered order.
        rebuildView();
        updateLabelLocked();
        connect(m_wallet_model->optionsModel(), &OptionsModel::displayUnitChanged, this, &CoinControlDialog::updateFontForMoney);
        connect(m_wallet_model->optionsModel(), &OptionsModel::fontForMoneyChanged, this, &CoinControlDialog::updateFontForMoney);
        updateFontForMoney();
    }
}

CoinControlDialog::~CoinControlDialog()
{
    // Must run before the form is deleted, since the mode is read from its radio button. Deleting
    // the form frees just the structure of pointers; the widgets are children of the dialog and go
    // with it.
    QSettings settings;
    settings.setValue(SETTING_MODE, m_form->radioListMode->isChecked());
    settings.setValue(SETTING_SORT_COLUMN, m_sort_column);
    settings.setValue(SETTING_SORT_ORDER, int(m_sort_order));
    delete m_form;
}

// Works from m_selection and not from the check boxes, so the selection has to be up to date
// before this is called.
void CoinControlDialog::refreshSummary()
{
    try {
        updateSummaryLabels(m_selection, m_wallet_model, this);
    } catch (const std::runtime_error&) {
        // A coin the estimate cannot size: the labels keep the last figures.
    }
}

// Refills the list from the wallet for the current mode. Ticks survive because they are taken from
// m_selection; clearing the tree does not deselect anything. Groups opened by hand are not
// remembered.
void CoinControlDialog::rebuildView()
{
    if (!m_wallet_model || !m_wallet_model->optionsModel() || !m_wallet_model->addressTableModel()) return;
    const bool tree_mode{m_form->radioTreeMode->isChecked()};
    QTreeWidget* tree{m_form->treeWidget};
    tree->clear();
    // Disabled, item changes skip the summary: it is computed once at the end.
    tree->setEnabled(false);
    tree->setAlternatingRowColors(!tree_mode);

    const VorlaneUnit unit{m_wallet_model->optionsModel()->getDisplayUnit()};
    AddressTableModel& book{*m_wallet_model->addressTableModel()};
    interfaces::Wallet& wallet{m_wallet_model->wallet()};
    const Qt::ItemFlags output_flags{Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable};
    const QIcon lock_icon{m_platform_style->MonochromeIcon(QStringLiteral(":/icons/lock_closed"))};
    const auto format{[unit](CAmount value) {
        return VorlaneUnits::formatAmount(unit, value, false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS, false);
    }};

    // Rows are made outside the tree and inserted at once: one model change instead of one per
    // cell, which for thousands of coins is most of the cost.
    QList<QTreeWidgetItem*> top_level;
    // Each entry is a group address with its coins. Tree mode makes a parent row for it; list mode
    // puts the coins at the top level and uses the group just for the labels.
    for (const auto& [dest, coins] : wallet.listCoinsByAddress()) {
        const QString group_address{QString::fromStdString(DestinationToAddress(dest))};
        QString group_label{book.addressLabel(group_address)};
        if (group_label.isEmpty()) group_label = tr("(no label)");

        CCoinControlWidgetItem* group{nullptr};
        if (tree_mode) {
            group = new CCoinControlWidgetItem();
            top_level.append(group);
            // With auto-tristate, Qt derives the group's box from its children and passes a tick
            // on the group down to each of them.
            group->setFlags(output_flags | Qt::ItemIsAutoTristate);
            group->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);
            group->setText(COLUMN_LABEL, group_label);
            group->setText(COLUMN_ADDRESS, group_address);
            group->setToolTip(COLUMN_ADDRESS, group_address);
        }
        CAmount sum{0};
        int count{0};
        for (const auto& [outpoint, coin] : coins) {
            ++count;
            sum += coin.txout.nValue;
            auto* row = group ? new CCoinControlWidgetItem(group) : new CCoinControlWidgetItem();
            if (!group) top_level.append(row);
            row->setFlags(output_flags);
            row->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);

            QString address;
            CTxDestination coin_dest;
            // If the script has no destination, the address stays empty.
            if (ExtractDestination(coin.txout.scriptPubKey, coin_dest)) address = QString::fromStdString(DestinationToAddress(coin_dest));
            // In tree mode a coin on the group's own address leaves this cell blank, since the
            // parent row shows it. copyAddress relies on that and falls back to the parent.
            if (!tree_mode || address != group_address) {
                row->setText(COLUMN_ADDRESS, address);
                row->setToolTip(COLUMN_ADDRESS, address);
            }
            // An address other than the group's marks the coin as change; the tooltip names the
            // group it came from. Otherwise a tree row leaves its label blank, for which copyLabel
            // turns to the parent.
            if (address != group_address) {
                row->setToolTip(COLUMN_LABEL, tr("change from %1 (%2)").arg(group_label, group_address));
                row->setText(COLUMN_LABEL, tr("(change)"));
            } else if (!tree_mode) {
                const QString label{book.addressLabel(address)};
                row->setText(COLUMN_LABEL, label.isEmpty() ? tr("(no label)") : label);
            }
            row->setText(COLUMN_AMOUNT, format(coin.txout.nValue));
            // The raw amount is kept beside the formatted text for sorting; date and depth below
            // do the same.
            row->setData(COLUMN_AMOUNT, Qt::UserRole, QVariant(qlonglong(coin.txout.nValue)));
            row->setText(COLUMN_DATE, GUIUtil::DateTimeText(coin.time));
            row->setData(COLUMN_DATE, Qt::UserRole, QVariant(qlonglong(coin.time)));
            row->setText(COLUMN_CONFIRMATIONS, QString::number(coin.depth));
            row->setData(COLUMN_CONFIRMATIONS, Qt::UserRole, QVariant(qlonglong(coin.depth)));
            // The pair RowOutpoint reads back. It is set on output rows alone, which is how the
            // rest of the dialog tells them from group rows.
            row->setData(COLUMN_ADDRESS, Qt::UserRole, QString::fromStdString(outpoint.hash.GetHex()));
            row->setData(COLUMN_ADDRESS, Qt::UserRole + 1, QVariant(uint(outpoint.n)));

            if (wallet.isOutputLocked(outpoint)) {
                // A locked coin must leave the selection before the check below, or its disabled
                // row would appear ticked.
                m_selection.UnselectInput(outpoint);
                row->setDisabled(true);
                row->setIcon(COLUMN_CHECKBOX, lock_icon);
            }
            // The row is not in the tree yet, so this raises no itemChanged and the selection is
            // not written again.
            if (m_selection.IsInputSelected(outpoint)) row->setCheckState(COLUMN_CHECKBOX, Qt::Checked);
        }
        if (group) {
            group->setText(COLUMN_CHECKBOX, QStringLiteral("(%1)").arg(count));
            group->setText(COLUMN_AMOUNT, format(sum));
            group->setData(COLUMN_AMOUNT, Qt::UserRole, QVariant(qlonglong(sum)));
        }
    }
    // The tree takes ownership of the rows here; children already belong to their group.
    tree->addTopLevelItems(top_level);
    if (tree_mode) {
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* group{tree->topLevelItem(i)};
            // Opens the groups whose choice is mixed. With 1 of 3 coins ticked the group is
            // partially checked and opens; with 0 or 3 ticked its box says it all and it stays
            // closed.
            if (group->checkState(COLUMN_CHECKBOX) == Qt::PartiallyChecked) group->setExpanded(true);
        }
    }
    // Walks the tree's rows, so it has to follow the insertion. It also refreshes the summary,
    // which covers any locked coins dropped above.
    updateFontForMoney();
    // The rows were added in the wallet's order, so the remembered sort is applied again.
    applySort(m_sort_column, m_sort_order);
    tree->setEnabled(true);
}

// Sorts the rows, moves the header's arrow to match and remembers both values for the next rebuild
// and for the destructor.
void CoinControlDialog::applySort(int column, Qt::SortOrder order)
{
    m_sort_column = column;
    m_sort_order = order;
    m_form->treeWidget->sortItems(column, order);
    m_form->treeWidget->header()->setSortIndicator(column, order);
}

void CoinControlDialog::headerSectionClicked(int column)
{
    if (column == COLUMN_CHECKBOX) {
        // The header moves its arrow by itself on a click. The check-box column is not sortable by
        // clicking, so the arrow is put back to the column in force.
        m_form->treeWidget->header()->setSortIndicator(m_sort_column, m_sort_order);
        return;
    }
    // A second click on the same column reverses it. A new column starts with A to Z for texts and
    // with the largest or newest first for numbers: from amount descending, a click on the label
    // gives ascending, and one on the date descending.
    if (column == m_sort_column) {
        m_sort_order = m_sort_order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    } else {
        m_sort_column = column;
        m_sort_order = (column == COLUMN_LABEL || column == COLUMN_ADDRESS) ? Qt::AscendingOrder : Qt::DescendingOrder;
    }
    applySort(m_sort_column, m_sort_order);
}

// Carries a check-box change into the selection. It runs for user clicks and for changes made in
// code; ticking a group brings a separate call for each child, and the call for the group row
// itself ends at the outpoint test.
void CoinControlDialog::viewItemChanged(QTreeWidgetItem* item, int column)
{
    if (column != COLUMN_CHECKBOX) return;
    const std::optional<COutPoint> outpoint{RowOutpoint(item)};
    if (!outpoint) return;
    if (item->checkState(COLUMN_CHECKBOX) == Qt::Unchecked) {
        m_selection.UnselectInput(*outpoint);
    } else if (!item->isDisabled()) {
        // Selecting again would move the coin to the end of the selection order.
        if (!m_selection.IsInputSelected(*outpoint)) m_selection.SelectInput(*outpoint);
    } else {
        // A locked coin ticked through its group: comes back here as an unticking.
        item->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);
    }
    // While a bulk change has the tree disabled, the selection is still updated but the summary is
    // left to the caller.
    if (m_form->treeWidget->isEnabled()) refreshSummary();
}

// Toggles between all and none. If any top-level row is ticked, even partially, everything is
// unticked; otherwise everything is ticked. With 1 of 5 rows ticked, the first click clears it and
// the second ticks all 5.
void CoinControlDialog::buttonSelectAllClicked()
{
    QTreeWidget* tree{m_form->treeWidget};
    Qt::CheckState target{Qt::Checked};
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->checkState(COLUMN_CHECKBOX) != Qt::Unchecked) {
            target = Qt::Unchecked;
            break;
        }
    }
    tree->setEnabled(false);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row{tree->topLevelItem(i)};
        // Setting a group changes its children too. Locked rows are ticked like the others, and
        // viewItemChanged unticks them at once.
        if (row->checkState(COLUMN_CHECKBOX) != target) row->setCheckState(COLUMN_CHECKBOX, target);
    }
    tree->setEnabled(true);
    // Unticking removes just the coins that have a row; this also drops any other input in the
    // selection.
    if (target == Qt::Unchecked) m_selection.ClearSelectedInputs();
    refreshSummary();
}

// Opens the menu for the row under the pointer. Group rows can have their texts and amount copied,
// but have no outpoint to copy, lock or unlock.
void CoinControlDialog::showMenu(const QPoint& point)
{
    QTreeWidgetItem* row{m_form->treeWidget->itemAt(point)};
    if (!row) return;
    m_menu_item = row;
    const std::optional<COutPoint> outpoint{RowOutpoint(row)};
    if (outpoint) {
        m_copy_outpoint_action->setEnabled(true);
        // The wallet is asked rather than the row, so exactly one of lock and unlock is enabled
        // according to its present state.
        const bool locked{m_wallet_model->wallet().isOutputLocked(*outpoint)};
        m_lock_action->setEnabled(!locked);
        m_unlock_action->setEnabled(locked);
    } else {
        m_copy_outpoint_action->setEnabled(false);
        m_lock_action->setEnabled(false);
        m_unlock_action->setEnabled(false);
    }
    m_context_menu->exec(QCursor::pos());
}

void CoinControlDialog::copyAmount()
{
    if (!m_menu_item) return;
    QString text{m_menu_item->text(COLUMN_AMOUNT)};
    // Removes the digit separators, both plain and thin spaces (U+2009), so that "12 345" is
    // copied as "12345".
    text.remove(QLatin1Char(' '));
    text.remove(QChar(0x2009));
    GUIUtil::CopyToClipboard(text);
}

void CoinControlDialog::copyLabel()
{
    if (!m_menu_item) return;
    QString text{m_menu_item->text(COLUMN_LABEL)};
    // A blank label in tree mode means the coin shares its group's, so the parent's text is
    // copied.
    if (m_form->radioTreeMode->isChecked() && text.isEmpty() && m_menu_item->parent()) text = m_menu_item->parent()->text(COLUMN_LABEL);
    GUIUtil::CopyToClipboard(text);
}

void CoinControlDialog::copyAddress()
{
    if (!m_menu_item) return;
    QString text{m_menu_item->text(COLUMN_ADDRESS)};
    if (m_form->radioTreeMode->isChecked() && text.isEmpty() && m_menu_item->parent()) text = m_menu_item->parent()->text(COLUMN_ADDRESS);
    GUIUtil::CopyToClipboard(text);
}

void CoinControlDialog::copyTransactionOutpoint()
{
    if (!m_menu_item) return;
    // Gives the id and index joined by a colon. showMenu enables this action for output rows only,
    // so both values are present.
    GUIUtil::CopyToClipboard(QStringLiteral("%1:%2").arg(m_menu_item->data(COLUMN_ADDRESS, Qt::UserRole).toString(),
                                                         QString::number(m_menu_item->data(COLUMN_ADDRESS, Qt::UserRole + 1).toUInt())));
}

// Locks the coin in the wallet first and touches the row only if that worked, so a failed write
// leaves the display as it was.
void CoinControlDialog::lockCoin()
{
    if (!m_menu_item) return;
    const std::optional<COutPoint> outpoint{RowOutpoint(m_menu_item)};
    if (!outpoint) return;
    if (!m_wallet_model->wallet().lockOutput(*outpoint, /*persist=*/true)) {
        QMessageBox::critical(this, windowTitle(), tr("Error: the lock could not be written to the wallet file"));
        return;
    }
    // The resulting itemChanged takes the coin out of the selection and refreshes the summary.
    if (m_menu_item->checkState(COLUMN_CHECKBOX) == Qt::Checked)
        m_menu_item->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);
    m_menu_item->setDisabled(true);
    m_menu_item->setIcon(COLUMN_CHECKBOX, m_platform_style->MonochromeIcon(QStringLiteral(":/icons/lock_closed")));
    updateLabelLocked();
}

void CoinControlDialog::unlockCoin()
{
    if (!m_menu_item) return;
    const std::optional<COutPoint> outpoint{RowOutpoint(m_menu_item)};
    if (!outpoint) return;
    if (!m_wallet_model->wallet().unlockOutput(*outpoint)) {
        QMessageBox::critical(this, windowTitle(), tr("Error: the lock could not be removed from the wallet file"));
        return;
    }
    // Makes the row tickable again. The coin is not selected anew, even if it was before it was
    // locked.
    m_menu_item->setDisabled(false);
    m_menu_item->setIcon(COLUMN_CHECKBOX, QIcon());
    updateLabelLocked();
}

void CoinControlDialog::clipboardQuantity() { GUIUtil::CopyToClipboard(m_form->labelCoinControlQuantity->text()); }

void CoinControlDialog::clipboardAmount() { GUIUtil::CopyToClipboard(summaryLabelNumber(m_form->labelCoinControlAmount)); }

void CoinControlDialog::clipboardFee() { GUIUtil::CopyToClipboard(summaryLabelNumber(m_form->labelCoinControlFee)); }

void CoinControlDialog::clipboardAfterFee() { GUIUtil::CopyToClipboard(summaryLabelNumber(m_form->labelCoinControlAfterFee)); }

void CoinControlDialog::clipboardBytes()
{
    // Strips the "almost equal" sign (U+2248) that may mark the size as an estimate. The text is a
    // copy, so the label keeps its sign.
    GUIUtil::CopyToClipboard(m_form->labelCoinControlBytes->text().remove(QStringLiteral("\u2248")));
}

void CoinControlDialog::clipboardChange() { GUIUtil::CopyToClipboard(summaryLabelNumber(m_form->labelCoinControlChange)); }

// One switch of mode toggles both radio buttons. Acting just on the one that became checked gives
// a single rebuild.
void CoinControlDialog::radioTreeMode(bool checked)
{
    if (checked && m_wallet_model) rebuildView();
}

void CoinControlDialog::radioListMode(bool checked)
{
    if (checked && m_wallet_model) rebuildView();
}

void CoinControlDialog::buttonBoxClicked(QAbstractButton* button)
{
    // Buttons with any other role have no effect here.
    if (m_form->buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole) done(QDialog::Accepted);
}

// Counts the locked outputs the wallet reports, not the rows shown, and hides the label when there
// are none. Needs a wallet model.
void CoinControlDialog::updateLabelLocked()
{
    std::vector<COutPoint> locked;
    m_wallet_model->wallet().listLockedOutputs(locked);
    if (locked.empty()) {
        m_form->labelLocked->setVisible(false);
    } else {
        m_form->labelLocked->setText(tr("(%1 locked)").arg(locked.size()));
        m_form->labelLocked->setVisible(true);
    }
}

// Called for a change of display unit or money font and at the end of each rebuild; besides the
// font it brings the summary up to date.
void CoinControlDialog::updateFontForMoney()
{
    if (!m_wallet_model || !m_wallet_model->optionsModel()) return;
    refreshSummary();
    const QFont font{m_wallet_model->optionsModel()->moneyFont()};
    QTreeWidget* tree{m_form->treeWidget};
    // A font is no check-box change: spare viewItemChanged one call per row.
    const QSignalBlocker blocker{tree};
    // Two levels are enough: groups with their outputs, or in list mode outputs without children.
    // The blocker silences the tree widget's own signals, while its model can still tell the view
    // to repaint.
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* top{tree->topLevelItem(i)};
        top->setFont(COLUMN_AMOUNT, font);
        for (int j = 0; j < top->childCount(); ++j) top->child(j)->setFont(COLUMN_AMOUNT, font);
    }
}

void CoinControlDialog::changeEvent(QEvent* event)
{
    // The lock icons were made when the rows were built, so new ones are fetched by rebuilding;
    // the ticks return from m_selection.
    if (event->type() == QEvent::PaletteChange) rebuildView();
    QDialog::changeEvent(event);
}
