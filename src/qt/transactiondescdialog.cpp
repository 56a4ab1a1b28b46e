/*
 * Copies two texts from a history row into the form: the transaction id for the title and the
 * finished HTML for the body.
 */
#include <qt/transactiondescdialog.h>

#include "ui_transactiondescdialog.h"
#include <qt/guiutil_widgets.h>
#include <qt/transactiontablemodel.h>

#include <QModelIndex>

TransactionDescDialog::TransactionDescDialog(const QModelIndex& index, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui(new Ui::TransactionDescDialog)
{
    // Must come first: it creates the text widget filled below.
    ui->setupUi(this);
    setWindowTitle(tr("Details for %1").arg(index.data(TransactionTableModel::TxIdRole).toString()));
    ui->detailText->setHtml(index.data(TransactionTableModel::DetailsHtmlRole).toString());
    GUIUtil::AddCloseShortcut(this);
}

// The form object has no Qt parent to free it.
TransactionDescDialog::~TransactionDescDialog() { delete ui; }
