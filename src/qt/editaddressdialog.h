#ifndef HALMIRET_QT_EDITADDRESSDIALOG_H
#define HALMIRET_QT_EDITADDRESSDIALOG_H

// The address editor: a label and an address field over one row of the address table. In
// NewSending mode it adds a sending entry through AddressTableModel::addRow; in the two edit
// modes the address field is disabled and OK writes only the label back through the table's
// setData. A save the table refuses (invalid or duplicate address, and the two key failures the
// table can report) is explained in a message box and leaves the dialog open with the fields as
// typed; only a successful save closes it as accepted. The table model is not owned and must
// outlive the dialog. Interface thread only.

#include <QDialog>
#include <QString>

class AddressTableModel;
class QDataWidgetMapper;

namespace Ui {
class EditAddressDialog;
} // namespace Ui

class EditAddressDialog : public QDialog
{
    Q_OBJECT

public:
    enum class Mode {
        NewSending = 0,
        EditReceiving = 1,
        EditSending = 2,
    };

    EditAddressDialog(Mode mode, QWidget* parent);
    ~EditAddressDialog() override;

    /** Ties the two fields to the model's label and address columns; null stores only. */
    void attachModel(AddressTableModel* model);
    /** Fills both fields from that row of the model. */
    void showRow(int row);
    void presetAddress(const QString& address);
    /** The preset address, replaced by each save: after an accepted NewSending run, the new
     *  entry's address. */
    const QString& enteredAddress() const { return m_address; }

public Q_SLOTS:
    void accept() override;

private:
    [[nodiscard]] bool saveRow();
    /** The refusal of an address the book already holds, naming its label. */
    QString duplicateAddressMessage() const;

    Ui::EditAddressDialog* m_ui;
    QDataWidgetMapper* m_mapper;
    const Mode m_mode;
    AddressTableModel* m_model{nullptr};
    QString m_address;
};

#endif
