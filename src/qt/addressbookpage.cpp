/*
 * Runs an address-book dialog whose table shows a sorting, filtering proxy laid over an address
 * table model. The constructor builds the widgets and fits them to the mode and tab; attachModel
 * then adds the proxy, the sort order and the selection signals. Row numbers come in two kinds:
 * the table's selection counts proxy rows, while the editor and the source model's insert signal
 * count source rows, so slots that cross between them must map. Changes are sent to the source
 * model, and the table follows when that model signals them. Closing goes through done, which
 * reads the selection to record the chosen address.
 */
#include <qt/addressbookpage.h>
#include "ui_addressbookpage.h"

#include <qt/addresstablemodel.h>
#include <qt/csvmodelwriter.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil_dialogs.h>
#include <qt/guiutil_widgets.h>
#include <qt/platformstyle.h>

#include <QAbstractItemView>
#include <QCursor>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QRegExp>

AddressBookSortFilterProxyModel::AddressBookSortFilterProxyModel(const QString& entryType, QObject* parent)
    : QSortFilterProxyModel(parent), entryType(entryType)
{
    // Filters and sorts again whenever source rows change, so a relabelled entry moves to its new
    // place, or drops out of a search, without a call from the page.
    setDynamicSortFilter(true);
    setFilterCaseSensitivity(Qt::CaseInsensitive);
    setSortCaseSensitivity(Qt::CaseInsensitive);
}

bool AddressBookSortFilterProxyModel::filterAcceptsRow(int row, const QModelIndex& parent) const
{
    const QAbstractItemModel* model{sourceModel()};
    const QModelIndex label{model->index(row, AddressTableModel::LabelColumn, parent)};
    // A hidden entry carries no type and so never matches.
    if (model->data(label, AddressTableModel::EntryTypeRole).toString() != entryType) return false;

    // Holds before the first search too, as a default-constructed QRegExp is empty.
    if (m_search.isEmpty()) return true;
    const QModelIndex address{model->index(row, AddressTableModel::AddressColumn, parent)};
    // The shown label, so that "(no label)" finds the entries without one.
    return m_search.indexIn(model->data(address, Qt::DisplayRole).toString()) != -1 ||
           m_search.indexIn(model->data(label, Qt::DisplayRole).toString()) != -1;
}

// Matching uses indexIn, which looks for the pattern anywhere in the text: "a?c" finds "xxabcxx"
// without surrounding stars.
void AddressBookSortFilterProxyModel::setSearchText(const QString& text)
{
    // Must be set before setFilterWildcard, which makes the proxy run filterAcceptsRow over the
    // rows again; in the other order they would be judged by the previous pattern.
    m_search = QRegExp(text, filterCaseSensitivity(), QRegExp::Wildcard);
    // Called for the refiltering it sets off; filterAcceptsRow reads m_search and not the base
    // class's pattern.
    setFilterWildcard(text);
}

AddressBookPage::AddressBookPage(const PlatformStyle* style, Mode mode, Tab tab, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_ui(new Ui::AddressBookPage),
      m_mode(mode),
      m_tab(tab)
{
    // The generated setupUi also connects slots named on_object_signal to the form's widgets,
    // which is why on_newAddress_clicked and its like have no connect below. Renaming such a slot
    // or its widget drops the connection without a compile error.
    m_ui->setupUi(this);

    // A null style takes the plain branch, so the buttons then carry text without icons.
    if (style && style->buttonImages()) {
        m_ui->newAddress->setIcon(style->MonochromeIcon(QStringLiteral(":/icons/add")));
        m_ui->copyAddress->setIcon(style->MonochromeIcon(QStringLiteral(":/icons/editcopy")));
        m_ui->deleteAddress->setIcon(style->MonochromeIcon(QStringLiteral(":/icons/remove")));
        m_ui->exportButton->setIcon(style->MonochromeIcon(QStringLiteral(":/icons/export")));
    } else {
        m_ui->newAddress->setIcon(QIcon());
        m_ui->copyAddress->setIcon(QIcon());
        m_ui->deleteAddress->setIcon(QIcon());
        m_ui->exportButton->setIcon(QIcon());
    }

    if (m_mode == Mode::Choose) {
        switch (m_tab) {
        case Tab::Sending: setWindowTitle(tr("Choose the address to send coins to")); break;
        case Tab::Receiving: setWindowTitle(tr("Choose the address to receive coins with")); break;
        }
        // A double click picks the row and closes, so the in-place editor is switched off below;
        // otherwise the same double click could start editing the label.
        connect(m_ui->tableView, &QAbstractItemView::doubleClicked, this, &QDialog::accept);
        m_ui->tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
        m_ui->tableView->setFocus();
        m_ui->closeButton->setText(tr("C&hoose"));
        m_ui->exportButton->hide();
    }

    switch (m_tab) {
    case Tab::Sending:
        m_ui->labelExplanation->setText(tr("These are your Halmiret addresses for sending payments. Always check the amount and the receiving address before sending coins."));
        m_ui->deleteAddress->setVisible(true);
        m_ui->newAddress->setVisible(true);
        break;
    case Tab::Receiving:
        m_ui->labelExplanation->setText(tr("These are your Halmiret addresses for receiving payments. Use the 'Request payment' button in the receive tab to create new addresses."));
        m_ui->deleteAddress->setVisible(false);
        m_ui->newAddress->setVisible(false);
        break;
    }

    m_context_menu = new QMenu(this);
    m_context_menu->addAction(tr("&Copy Address"), this, &AddressBookPage::on_copyAddress_clicked);
    m_context_menu->addAction(tr("Copy &Label"), this, &AddressBookPage::onCopyLabelAction);
    m_context_menu->addAction(tr("&Edit"), this, &AddressBookPage::onEditAction);
    // The receiving tab gets no such action, in line with the model's removeRows, which refuses
    // receiving entries.
    if (m_tab == Tab::Sending) m_context_menu->addAction(tr("&Delete"), this, &AddressBookPage::on_deleteAddress_clicked);

    connect(m_ui->tableView, &QWidget::customContextMenuRequested, this, &AddressBookPage::contextualMenu);
    // Connected in both modes, so even the manager's close button ends in done with Accepted.
    connect(m_ui->closeButton, &QAbstractButton::clicked, this, &QDialog::accept);
    GUIUtil::AddCloseShortcut(this);
}

AddressBookPage::~AddressBookPage()
{
    // The form object is not a QObject child of the page and needs its own delete; the menu and
    // the proxy have the page as parent and go with it.
    delete m_ui;
}

void AddressBookPage::attachModel(AddressTableModel* model)
{
    m_model = model;
    if (!model) return;

    const QString type{m_tab == Tab::Receiving ? AddressTableModel::ReceiveTag : AddressTableModel::SendTag};
    m_proxy_model = new AddressBookSortFilterProxyModel(type, this);
    m_proxy_model->setSourceModel(model);
    connect(m_ui->searchLineEdit, &QLineEdit::textChanged, m_proxy_model, &AddressBookSortFilterProxyModel::setSearchText);

    m_ui->tableView->setModel(m_proxy_model);
    // The source keeps its rows by address and the table shows them by label, so the two row
    // numbers seldom agree.
    m_ui->tableView->sortByColumn(AddressTableModel::LabelColumn, Qt::AscendingOrder);
    m_ui->tableView->horizontalHeader()->setSectionResizeMode(AddressTableModel::LabelColumn, QHeaderView::Stretch);
    m_ui->tableView->horizontalHeader()->setSectionResizeMode(AddressTableModel::AddressColumn, QHeaderView::ResizeToContents);

    // Has to follow setModel, which gives the view a new selection model; before that there is
    // none to connect to.
    connect(m_ui->tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this, &AddressBookPage::selectionChanged);
    // Listens to the source model, so the slot gets source rows. The proxy hooked itself to the
    // same signal in setSourceModel above, and Qt calls slots in connection order, so the new row
    // is already mapped when selectNewAddress asks for it.
    connect(model, &QAbstractItemModel::rowsInserted, this, &AddressBookPage::selectNewAddress);

    // No selection signal has fired yet; this call puts the buttons in their state for an empty
    // selection.
    selectionChanged();
    if (m_mode == Mode::Manage) {
        switch (m_tab) {
        case Tab::Sending: setWindowTitle(tr("Sending addresses - %1").arg(model->walletDisplayName())); break;
        case Tab::Receiving: setWindowTitle(tr("Receiving addresses - %1").arg(model->walletDisplayName())); break;
        }
    }
}

void AddressBookPage::on_copyAddress_clicked()
{
    GUIUtil::CopySelectedCell(m_ui->tableView, AddressTableModel::AddressColumn, Qt::EditRole);
}

void AddressBookPage::onCopyLabelAction()
{
    // The edit role: an entry without a label copies an empty text, not "(no label)".
    GUIUtil::CopySelectedCell(m_ui->tableView, AddressTableModel::LabelColumn, Qt::EditRole);
}

void AddressBookPage::onEditAction()
{
    // The view has no selection model until attachModel has set one, so past this test
    // m_proxy_model exists as well.
    if (!m_model || !m_ui->tableView->selectionModel()) return;
    const QModelIndexList rows{m_ui->tableView->selectionModel()->selectedRows()};
    if (rows.isEmpty()) return;

    auto* dialog{new EditAddressDialog(m_tab == Tab::Sending ? EditAddressDialog::Mode::EditSending : EditAddressDialog::Mode::EditReceiving, this)};
    dialog->attachModel(m_model);
    // The editor wants a source row. With addresses A labelled "zoe" and B labelled "amy", the
    // table shows B first: its proxy row 0 is source row 1.
    dialog->showRow(m_proxy_model->mapToSource(rows.first()).row());
    GUIUtil::ShowDialogWithModality(dialog, Qt::WindowModal);
}

void AddressBookPage::on_newAddress_clicked()
{
    if (!m_model || m_tab != Tab::Sending) return;

    EditAddressDialog dialog(EditAddressDialog::Mode::NewSending, this);
    dialog.attachModel(m_model);
    if (dialog.exec() != QDialog::Accepted) return;
    m_new_address_to_select = dialog.enteredAddress();
    // The wallet's report of the new entry is usually handled while the editor's own event loop
    // still runs, so the row may be here already; otherwise it is selected when it arrives.
    const int row{m_model->rowOfAddress(m_new_address_to_select)};
    // rowOfAddress gives a source row, as the insert signal does, so the slot can be called
    // directly. On -1 the remembered address simply waits for rowsInserted.
    if (row >= 0) selectNewAddress(QModelIndex(), row, row);
}

void AddressBookPage::on_deleteAddress_clicked()
{
    QItemSelectionModel* selection{m_ui->tableView->selectionModel()};
    if (!selection) return;
    const QModelIndexList rows{selection->selectedRows()};
    if (rows.isEmpty()) return;
    // The proxy maps the row and passes a removal of one row to AddressTableModel::removeRows.
    // Success means the wallet took the deletion; the row goes when the model handles the wallet's
    // report.
    if (!m_ui->tableView->model()->removeRow(rows.first().row())) {
        QMessageBox::critical(this, windowTitle(),
                              tr("Error: the address book entry could not be removed from the wallet file"));
    }
}

// Also called by hand from attachModel, and returns early while the view has no model.
void AddressBookPage::selectionChanged()
{
    QItemSelectionModel* selection{m_ui->tableView->selectionModel()};
    if (!selection) return;

    if (selection->hasSelection()) {
        switch (m_tab) {
        case Tab::Sending:
            m_ui->deleteAddress->setEnabled(true);
            m_ui->deleteAddress->setVisible(true);
            break;
        case Tab::Receiving:
            m_ui->deleteAddress->setEnabled(false);
            m_ui->deleteAddress->setVisible(false);
            break;
        }
        m_ui->copyAddress->setEnabled(true);
    } else {
        m_ui->deleteAddress->setEnabled(false);
        m_ui->copyAddress->setEnabled(false);
    }
}

// Accepting, rejecting and closing the window all lead here, so a cancelled page records its
// selected row too, and callers must look at the result as well as the address. Without a
// selection the address of an earlier close is kept, and the result then passes through unchanged.
void AddressBookPage::done(int result)
{
    QItemSelectionModel* selection{m_ui->tableView->selectionModel()};
    if (!selection || !m_model) return;

    for (const QModelIndex& index : selection->selectedRows(AddressTableModel::AddressColumn)) {
        m_chosen_address = index.data(Qt::DisplayRole).toString();
    }
    QDialog::done(m_chosen_address.isEmpty() ? QDialog::Rejected : result);
}

void AddressBookPage::on_exportButton_clicked()
{
    const QString filename{GUIUtil::AskSaveFileName(this, tr("Export Address List"), QString(),
                                                    tr("Comma separated file") + QStringLiteral(" (*.csv)"), nullptr)};
    // An empty name means that no file was chosen, which is not an error.
    if (filename.isEmpty()) return;

    CSVModelWriter writer(filename);
    // The proxy: the file holds what the table shows, in its order, with empty labels empty.
    writer.attachModel(m_proxy_model);
    writer.appendColumn(tr("Label"), AddressTableModel::LabelColumn, Qt::EditRole);
    writer.appendColumn(tr("Address"), AddressTableModel::AddressColumn, Qt::EditRole);

    if (!writer.writeFile()) {
        QMessageBox::critical(this, tr("Exporting Failed"),
                              tr("There was an error trying to save the address list to %1. Please try again.").arg(filename));
    }
}

void AddressBookPage::contextualMenu(const QPoint& point)
{
    // The point is in the view's own coordinates, as indexAt expects, while the menu needs a
    // screen position. Empty space below the rows opens no menu.
    if (m_ui->tableView->indexAt(point).isValid()) m_context_menu->exec(QCursor::pos());
}

// Runs for each insertion in the source model, whoever caused it, so the address is compared
// before the selection moves. Checking only the first row is enough because the model inserts one
// row at a time.
void AddressBookPage::selectNewAddress(const QModelIndex& parent, int begin, int /*end*/)
{
    if (!m_proxy_model) return;
    const QModelIndex index{m_proxy_model->mapFromSource(m_model->index(begin, AddressTableModel::AddressColumn, parent))};
    // The mapped index is invalid when the current search hides the new row; nothing is selected
    // then and the address stays remembered.
    if (index.isValid() && index.data(Qt::EditRole).toString() == m_new_address_to_select) {
        m_ui->tableView->setFocus();
        m_ui->tableView->selectRow(index.row());
        // Forgotten once used, so that a later insertion of the same address does not take the
        // selection away from the user.
        m_new_address_to_select.clear();
    }
}
