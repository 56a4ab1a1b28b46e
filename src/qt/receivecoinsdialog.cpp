/*
 * The constructor builds what needs no wallet, and attachModel then connects the form, the history
 * table and the type list to one. A click on the receive button takes the form through address
 * creation to a request window and a stored record, then clears the form. Every action on the
 * history starts from selectedSourceRows, which turns the sorted view's selection into rows of the
 * request table, the only row numbers the table's record and removeRows accept. Until a model is
 * attached the slots that can run early return at once, because m_model, the view's selection
 * model and the column fixer are still null.
 */
#include <qt/receivecoinsdialog.h>
#include "ui_receivecoinsdialog.h"

#include <interfaces/wallet.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil_dialogs.h>
#include <qt/guiutil_uri.h>
#include <qt/guiutil_widgets.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/walletmodel.h>

#include <script/outputtype.h>
#include <util/check.h>

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScrollBar>
#include <QSettings>
#include <QSortFilterProxyModel>

#include <array>
#include <set>

namespace {

// Written by the destructor and read by attachModel. The key names no wallet, so all receive pages
// share one saved layout.
const QString HEADER_STATE_KEY{QStringLiteral("RecentRequestsViewHeaderState")};

/** The receiving types the page can offer, in the order it offers them. */
constexpr std::array<OutputType, 3> OFFERED_TYPES{OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32};

// The width wanted for dates; GUIUtil::DateColumnWidth gets it together with the view, whose font
// may need more.
constexpr int DATE_COLUMN_WIDTH{130};
constexpr int LABEL_COLUMN_WIDTH{120};
// Serves twice: as the Amount column's first width and as a limit handed to the resizing fixer.
constexpr int AMOUNT_MINIMUM_COLUMN_WIDTH{180};
constexpr int MINIMUM_COLUMN_WIDTH{130};

} // namespace

// The sort proxy and the menu are children of the page, so Qt deletes them with it; m_ui is a
// plain struct and needs its own delete.
ReceiveCoinsDialog::ReceiveCoinsDialog(const PlatformStyle* platform_style, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_ui(new Ui::ReceiveCoinsDialog),
      m_platform_style(platform_style)
{
    // Must run first: it creates the widgets used below. It also connects the slots named
    // on_<widget>_<signal> by name, which is why on_receiveButton_clicked and its like have no
    // connect call here; renaming such a slot or its widget breaks the link without a compile
    // error.
    m_ui->setupUi(this);
    m_sort_proxy = new QSortFilterProxyModel(this);
    // Sorting uses the raw values the table returns under this role. Sorted as display text, an
    // amount of 10 would come before one of 9.
    m_sort_proxy->setSortRole(Qt::UserRole);

    const bool images = m_platform_style->buttonImages();
    m_ui->clearButton->setIcon(images ? m_platform_style->MonochromeIcon(QStringLiteral(":/icons/remove")) : QIcon());
    m_ui->receiveButton->setIcon(images ? m_platform_style->MonochromeIcon(QStringLiteral(":/icons/receiving_addresses")) : QIcon());
    m_ui->showRequestButton->setIcon(images ? m_platform_style->MonochromeIcon(QStringLiteral(":/icons/eye")) : QIcon());
    m_ui->removeRequestButton->setIcon(images ? m_platform_style->MonochromeIcon(QStringLiteral(":/icons/remove")) : QIcon());

    m_context_menu = new QMenu(this);
    m_context_menu->addAction(tr("Copy &URI"), this, &ReceiveCoinsDialog::copyURI);
    m_context_menu->addAction(tr("&Copy address"), this, &ReceiveCoinsDialog::copyAddress);
    // The last three actions are kept in members because showMenu enables them according to the
    // selected rows; URI and address exist for every request.
    m_copy_label_action = m_context_menu->addAction(tr("Copy &label"), this, &ReceiveCoinsDialog::copyLabel);
    m_copy_message_action = m_context_menu->addAction(tr("Copy &message"), this, &ReceiveCoinsDialog::copyMessage);
    m_copy_amount_action = m_context_menu->addAction(tr("Copy &amount"), this, &ReceiveCoinsDialog::copyAmount);
    connect(m_ui->recentRequestsView, &QWidget::customContextMenuRequested, this, &ReceiveCoinsDialog::showMenu);
    connect(m_ui->clearButton, &QPushButton::clicked, this, &ReceiveCoinsDialog::clear);
}

ReceiveCoinsDialog::~ReceiveCoinsDialog()
{
    // The child widgets are still alive here, since the QDialog base destroys them only after this
    // body has run.
    QSettings().setValue(HEADER_STATE_KEY, m_ui->recentRequestsView->horizontalHeader()->saveState());
    delete m_ui;
}

// The order matters: the view gets its model before its header is restored and before its
// selection model is connected, and the type list is filled before option changes are followed.
void ReceiveCoinsDialog::attachModel(WalletModel* model)
{
    m_model = model;
    if (!m_model || !m_model->optionsModel()) return;
    OptionsModel* options = m_model->optionsModel();

    connect(options, &OptionsModel::displayUnitChanged, this, &ReceiveCoinsDialog::updateDisplayUnit);
    connect(options, &OptionsModel::fontForMoneyChanged, this, &ReceiveCoinsDialog::updateFontForMoney);
    // The signals only report later changes, so the current unit and font are fetched once by
    // hand.
    updateDisplayUnit();

    QTableView* view = m_ui->recentRequestsView;
    view->verticalHeader()->hide();
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_sort_proxy->setSourceModel(m_model->recentRequestsModel());
    view->setModel(m_sort_proxy);
    // Newest requests first.
    view->sortByColumn(RecentRequestsTableModel::Date, Qt::DescendingOrder);
    view->setAlternatingRowColors(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);

    // With nothing saved yet the byte array is empty, restoreState returns false and the default
    // widths apply.
    if (!view->horizontalHeader()->restoreState(QSettings().value(HEADER_STATE_KEY).toByteArray())) {
        // A larger font than the width was chosen for would cut every date short: the column then
        // takes what the widest date needs in the view's font.
        view->setColumnWidth(RecentRequestsTableModel::Date, GUIUtil::DateColumnWidth(*view, DATE_COLUMN_WIDTH));
        view->setColumnWidth(RecentRequestsTableModel::Label, LABEL_COLUMN_WIDTH);
        view->setColumnWidth(RecentRequestsTableModel::Amount, AMOUNT_MINIMUM_COLUMN_WIDTH);
    }
    // setModel gave the view a new selection model, so this connection can only be made after it.
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ReceiveCoinsDialog::recentRequestsView_selectionChanged);
    m_column_resizing_fixer = new GUIUtil::TableViewLastColumnResizingFixer(view, AMOUNT_MINIMUM_COLUMN_WIDTH, MINIMUM_COLUMN_WIDTH, this);

    interfaces::Wallet& wallet = m_model->wallet();
    const OutputType default_type = wallet.defaultAddressType();
    for (const OutputType type : OFFERED_TYPES) {
        // The list is built once, so a type the wallet cannot produce now stays out of it for the
        // life of the page.
        if (!wallet.canProduceAddressType(type)) continue;
        const auto [name, description] = GetOutputTypeDisplay(type);
        // The type is stored as an int under Qt::UserRole; findData below and
        // on_receiveButton_clicked rely on both the role and the int form.
        m_ui->addressType->addItem(name, static_cast<int>(type));
        const int item = m_ui->addressType->count() - 1;
        m_ui->addressType->setItemData(item, description, Qt::ToolTipRole);
        // The first item added to an empty combo box becomes current by itself, so a default type
        // that is not offered leaves item 0 chosen. Example: with ML-DSA-44 and SegWit offered and
        // SegWit the default, the items are 0 and 1 and this line moves the choice to 1.
        if (type == default_type) m_ui->addressType->setCurrentIndex(item);
    }
    connect(options, &OptionsModel::addresstypeChanged, this, [this](OutputType type) {
        const int item = m_ui->addressType->findData(static_cast<int>(type), Qt::UserRole, Qt::MatchExactly);
        // A type that is not in the list gives -1; passing that on would leave the box without a
        // current item, so the old choice is kept.
        if (item >= 0) m_ui->addressType->setCurrentIndex(item);
    });

    m_ui->receiveButton->setEnabled(wallet.canProduceAddresses());
    // Queued: the wallet raises the signal from inside a call that holds its key managers' locks
    // (a top-up), and asking it again from there orders one manager's lock before another's. The
    // model may be gone by the time the question is asked.
    connect(
        m_model, &WalletModel::canGetAddressesChanged, this,
        [this, asked = QPointer<WalletModel>{m_model}] {
            // The QPointer turns null when its model is destroyed, and the comparison drops a
            // queued question about a model the page is not bound to.
            if (asked && asked == m_model) m_ui->receiveButton->setEnabled(asked->wallet().canProduceAddresses());
        },
        Qt::QueuedConnection);
}

// Also the last step of a payment request and the whole effect of reject and accept.
void ReceiveCoinsDialog::clear()
{
    m_ui->reqAmount->clear();
    m_ui->reqLabel->setText(QString());
    m_ui->reqMessage->setText(QString());
    // Puts the amount field back on the display unit from the settings, whatever unit it was
    // showing.
    updateDisplayUnit();
}

// Does not call QDialog::reject, which would hide the page; the same holds for accept and
// QDialog::accept.
void ReceiveCoinsDialog::reject()
{
    clear();
}

void ReceiveCoinsDialog::accept()
{
    clear();
}

// Runs from clear as well as from the settings signal, so it can be called before a model is
// attached and must check for one.
void ReceiveCoinsDialog::updateDisplayUnit()
{
    if (!m_model || !m_model->optionsModel()) return;
    m_ui->reqAmount->setUnit(m_model->optionsModel()->getDisplayUnit());
    updateFontForMoney();
}

void ReceiveCoinsDialog::updateFontForMoney()
{
    if (!m_model || !m_model->optionsModel()) return;
    m_ui->reqAmount->setAmountFont(m_model->optionsModel()->moneyFont());
}

// Confirms the type, has the wallet make the address, then shows and stores the request. Returning
// early leaves the form as it was; reaching the end clears it, after a failure message too.
void ReceiveCoinsDialog::on_receiveButton_clicked()
{
    if (!m_model || !m_model->optionsModel() || !m_model->addressTableModel() || !m_model->recentRequestsModel()) return;

    const QString label = m_ui->reqLabel->text();
    const auto address_type = static_cast<OutputType>(m_ui->addressType->currentData(Qt::UserRole).toInt());
    if (address_type == OutputType::BECH32) {
        // Asked before addRow, so a refusal costs no address. No is the default button, so
        // pressing Enter does not confirm.
        const auto answer = QMessageBox::warning(
            this, windowTitle(), tr("SegWit is cheap, not quantum-safe (secp256k1). The payment still goes. Create this address?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        // The form keeps its contents, so the user can pick another type and ask again.
        if (answer != QMessageBox::Yes) return;
    }

    AddressTableModel* addresses = m_model->addressTableModel();
    // The address argument is empty because the wallet supplies it. The returned text counts only
    // when editResult, read straight after, is EditOk.
    const QString address = addresses->addRow(AddressTableModel::ReceiveTag, label, QString(), address_type);
    switch (addresses->editResult()) {
    case AddressTableModel::EditOk: {
        SendCoinsRecipient request;
        request.address = address;
        request.label = label;
        // An amount of 0 stands for no amount requested; the request window and the history table
        // both treat it so.
        request.amount = m_ui->reqAmount->value();
        request.message = m_ui->reqMessage->text();
        // The window is a child of the page, so it goes when it is closed or when the page is
        // destroyed, whichever comes first.
        auto* dialog = new ReceiveRequestDialog(this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Must precede showRequest, which asserts that a model is attached.
        dialog->attachModel(m_model);
        dialog->showRequest(request);
        dialog->show();
        // Adds the record to the wallet and to the history. The window already holds its own copy
        // of the request, so it does not depend on this call.
        m_model->recentRequestsModel()->storeRequest(request);
        break;
    }
    case AddressTableModel::EditUnlockFailed:
        QMessageBox::critical(this, windowTitle(), tr("Could not unlock wallet."), QMessageBox::Ok, QMessageBox::Ok);
        break;
    case AddressTableModel::EditKeyGenerationFailed: {
        const QString error = addresses->keyGenerationError();
        // The model's own explanation is preferred; the general text naming the address type is
        // used only when there is none.
        QMessageBox::critical(this, windowTitle(),
                              !error.isEmpty() ? error
                                               : tr("Could not generate new %1 address").arg(QString::fromStdString(FormatOutputType(address_type))),
                              QMessageBox::Ok, QMessageBox::Ok);
        break;
    }
    case AddressTableModel::EditUnchanged:
    case AddressTableModel::EditInvalidAddress:
    case AddressTableModel::EditDuplicateAddress:
    case AddressTableModel::EditWriteFailed:
        // Only sending rows give these.
        Assert(false);
    }
    clear();
}

// View rows follow the current sorting and table rows do not. Example: with table rows 0, 1 and 2
// running from newest to oldest and the view sorted oldest first, view row 0 maps to table row 2.
// Using a view index directly would show, copy or remove the wrong request.
QModelIndexList ReceiveCoinsDialog::selectedSourceRows() const
{
    QModelIndexList rows;
    // Null until attachModel has given the view its model.
    const QItemSelectionModel* selection = m_ui->recentRequestsView->selectionModel();
    if (!m_model || !m_model->recentRequestsModel() || !selection) return rows;
    for (const QModelIndex& index : selection->selectedRows(0)) rows.append(m_sort_proxy->mapToSource(index));
    return rows;
}

// Expects an index of the request table, not of the sorted view.
void ReceiveCoinsDialog::openRequestDialog(const QModelIndex& index)
{
    if (!index.isValid()) return;
    auto* dialog = new ReceiveRequestDialog(this);
    dialog->attachModel(m_model);
    dialog->showRequest(m_model->recentRequestsModel()->record(index.row()).recipient);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void ReceiveCoinsDialog::on_showRequestButton_clicked()
{
    // Opens one window for each selected row.
    for (const QModelIndex& index : selectedSourceRows()) openRequestDialog(index);
}

void ReceiveCoinsDialog::on_recentRequestsView_doubleClicked(const QModelIndex& index)
{
    // The double click has selected its row; the first selected row is the one shown.
    Q_UNUSED(index);
    const QModelIndexList rows = selectedSourceRows();
    if (!rows.isEmpty()) openRequestDialog(rows.first());
}

void ReceiveCoinsDialog::recentRequestsView_selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    Q_UNUSED(selected);
    Q_UNUSED(deselected);
    // The arguments hold only what changed, so the whole selection is read again. Example: taking
    // one of two selected rows out reports one deselected row and none selected, yet a row remains
    // and the buttons must stay enabled.
    const bool any = !selectedSourceRows().isEmpty();
    m_ui->showRequestButton->setEnabled(any);
    m_ui->removeRequestButton->setEnabled(any);
}

void ReceiveCoinsDialog::on_removeRequestButton_clicked()
{
    // The rows are gathered before anything is removed, because removals change the selection. The
    // set sorts them and drops duplicates. Example: for rows 1 and 4, row 4 goes first and row 1
    // keeps its number; the other way round, old row 4 would have become row 3.
    std::set<int> rows;
    for (const QModelIndex& index : selectedSourceRows()) {
        if (index.isValid()) rows.insert(index.row());
    }
    // From the highest row down, so no removal moves a row still to be removed.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) m_model->recentRequestsModel()->removeRows(*it, 1);
}

void ReceiveCoinsDialog::showMenu(const QPoint& point)
{
    Q_UNUSED(point);
    const QModelIndexList rows = selectedSourceRows();
    if (rows.isEmpty()) return;
    // A copy action is enabled as soon as one selected request has something to copy, even if the
    // others do not.
    bool any_label{false}, any_message{false}, any_amount{false};
    for (const QModelIndex& index : rows) {
        if (!index.isValid()) continue;
        const SendCoinsRecipient& request = m_model->recentRequestsModel()->record(index.row()).recipient;
        any_label |= !request.label.isEmpty();
        any_message |= !request.message.isEmpty();
        any_amount |= request.amount != 0;
    }
    m_copy_label_action->setEnabled(any_label);
    m_copy_message_action->setEnabled(any_message);
    m_copy_amount_action->setEnabled(any_amount);
    // The point passed in is relative to the view, while exec wants a screen position, so the
    // cursor's is used.
    m_context_menu->exec(QCursor::pos());
}

// Defined here rather than in the header because only the copy slots below use it. A row with an
// empty text still adds its line, so lines match rows: labels "rent", "" and "gas" give three
// lines, the middle one blank.
template <typename TextOf>
void ReceiveCoinsDialog::copySelected(TextOf text_of)
{
    QStringList lines;
    for (const QModelIndex& index : selectedSourceRows()) {
        if (index.isValid()) lines.append(text_of(index));
    }
    // Nothing selected leaves the clipboard as it was.
    if (lines.isEmpty()) return;
    GUIUtil::CopyToClipboard(lines.join(QLatin1Char('\n')));
}

void ReceiveCoinsDialog::copyURI()
{
    copySelected([this](const QModelIndex& index) {
        return GUIUtil::FormatPaymentUri(m_model->recentRequestsModel()->record(index.row()).recipient);
    });
}

void ReceiveCoinsDialog::copyAddress()
{
    copySelected([this](const QModelIndex& index) { return m_model->recentRequestsModel()->record(index.row()).recipient.address; });
}

void ReceiveCoinsDialog::copySelectedColumn(int column)
{
    copySelected([this, column](const QModelIndex& index) {
        RecentRequestsTableModel* requests = m_model->recentRequestsModel();
        // The selected index lies in column 0, so a new one is made for the wanted column. The
        // edit role gives an empty text where the display role gives a placeholder such as "(no
        // label)", and amounts without digit separators.
        return requests->data(requests->index(index.row(), column), Qt::EditRole).toString();
    });
}

void ReceiveCoinsDialog::copyLabel()
{
    copySelectedColumn(RecentRequestsTableModel::Label);
}

void ReceiveCoinsDialog::copyMessage()
{
    copySelectedColumn(RecentRequestsTableModel::Message);
}

void ReceiveCoinsDialog::copyAmount()
{
    copySelectedColumn(RecentRequestsTableModel::Amount);
}

void ReceiveCoinsDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // Resize events can arrive before attachModel has created the fixer. The Message column takes
    // up the change in width.
    if (m_column_resizing_fixer) m_column_resizing_fixer->stretchColumn(RecentRequestsTableModel::Message);
}
