#ifndef HALMIRET_QT_TRANSACTIONDESCDIALOG_H
#define HALMIRET_QT_TRANSACTIONDESCDIALOG_H

// The window that shows the details document of one history row, titled with its transaction
// id. It reads the row once, when it is made, and is not refreshed while open; Close, Escape
// and Ctrl+W close it.

#include <QDialog>

class QModelIndex;
namespace Ui {
class TransactionDescDialog;
} // namespace Ui

class TransactionDescDialog : public QDialog
{
    Q_OBJECT

public:
    /** `index` is a row of the history table or of a proxy over it. */
    explicit TransactionDescDialog(const QModelIndex& index, QWidget* parent = nullptr);
    ~TransactionDescDialog() override;

private:
    Ui::TransactionDescDialog* ui;
};

#endif
