/*
 * Connects the label and address fields to the address table and turns a refused save into a
 * message. The constructor fixes the fields for the mode and prepares a data mapper; attachModel
 * has to come before showRow, because the mapper needs a model and its mappings before it can load
 * a row. OK runs accept, which calls saveRow: a new entry goes through addRow, an edit through the
 * mapper's submit. When saveRow fails, the table's editResult selects the text shown.
 */
#include <qt/editaddressdialog.h>
#include "ui_editaddressdialog.h"

#include <qt/addresstablemodel.h>
#include <qt/guiutil_dialogs.h>
#include <qt/guiutil_widgets.h>

#include <QDataWidgetMapper>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>

#include <algorithm>

EditAddressDialog::EditAddressDialog(Mode mode, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_ui(new Ui::EditAddressDialog),
      m_mode(mode)
{
    m_ui->setupUi(this);
    GUIUtil::SetupAddressEntry(m_ui->addressEdit, this);
    // An ML-DSA address is about 70 characters: the dialog grows to show it whole (up to most of
    // the screen), and the tooltip holds it where even that is too narrow.
    connect(m_ui->addressEdit, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_ui->addressEdit->setToolTip(text);
        const QFontMetrics metrics{m_ui->addressEdit->font()};
        // Four average characters of slack keep the text clear of the field's frame. The width is
        // computed afresh on each change, so a shorter text lowers the minimum again.
        const int wanted{metrics.horizontalAdvance(text) + 4 * metrics.averageCharWidth()};
        const QScreen* screen{this->screen()};
        // On a screen with 1920 available pixels the limit is 1440. Without a screen there is
        // nothing to measure against and the wanted width is used as it is.
        const int limit{screen ? screen->availableGeometry().width() * 3 / 4 : wanted};
        m_ui->addressEdit->setMinimumWidth(std::min(wanted, limit));
    });

    switch (m_mode) {
    case Mode::NewSending:
        setWindowTitle(tr("New sending address"));
        break;
    case Mode::EditReceiving:
        setWindowTitle(tr("Edit receiving address"));
        m_ui->addressEdit->setEnabled(false);
        break;
    case Mode::EditSending:
        setWindowTitle(tr("Edit sending address"));
        m_ui->addressEdit->setEnabled(false);
        break;
    }

    m_mapper = new QDataWidgetMapper(this);
    // With manual submission the edits stay in the fields until saveRow calls submit, so closing
    // the dialog any other way leaves the table untouched. Automatic submission would write as
    // soon as a field lost the focus.
    m_mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    auto* delegate{new GUIUtil::ItemDelegate(m_mapper)};
    // The mapper installs its delegate as an event filter on the mapped fields, so Escape pressed
    // in a field reaches the delegate first; this signal carries it on to the dialog.
    connect(delegate, &GUIUtil::ItemDelegate::keyEscapePressed, this, &EditAddressDialog::reject);
    m_mapper->setItemDelegate(delegate);

    GUIUtil::AddCloseShortcut(this);
}

EditAddressDialog::~EditAddressDialog()
{
    delete m_ui;
}

void EditAddressDialog::attachModel(AddressTableModel* model)
{
    m_model = model;
    // Without a model the mapper stays as it was, and accept then returns without saving or
    // closing.
    if (!model) return;
    m_mapper->setModel(model);
    m_mapper->addMapping(m_ui->labelEdit, AddressTableModel::LabelColumn);
    m_mapper->addMapping(m_ui->addressEdit, AddressTableModel::AddressColumn);
}

void EditAddressDialog::showRow(int row)
{
    m_mapper->setCurrentIndex(row);
}

void EditAddressDialog::presetAddress(const QString& address)
{
    m_address = address;
    // Setting the text also fires textChanged, so the tooltip and the minimum width follow a
    // preset address just as they follow a typed one.
    m_ui->addressEdit->setText(address);
}

bool EditAddressDialog::saveRow()
{
    if (!m_model) return false;
    switch (m_mode) {
    case Mode::NewSending:
        // The result replaces any preset address, even when it is empty; an empty one makes
        // saveRow return false and sends accept on to the messages.
        m_address = m_model->addRow(AddressTableModel::SendTag, m_ui->labelEdit->text(), m_ui->addressEdit->text(),
                                    m_model->defaultAddressType());
        break;
    case Mode::EditReceiving:
    case Mode::EditSending:
        // The address field is disabled, so the submit writes back the label only: the table
        // reports an unchanged address without touching the wallet.
        if (m_mapper->submit()) m_address = m_ui->addressEdit->text();
        break;
    }
    return !m_address.isEmpty();
}

void EditAddressDialog::accept()
{
    if (!m_model) return;
    if (saveRow()) {
        QDialog::accept();
        return;
    }

    // Shows a modal box over the dialog and returns once it is dismissed; accept then ends without
    // closing, so the user can correct the entry.
    const auto box{[this](QMessageBox::Icon icon, const QString& text) {
        QMessageBox message(icon, windowTitle(), text, QMessageBox::Ok, this);
        message.setDefaultButton(QMessageBox::Ok);
        message.exec();
    }};
    switch (m_model->editResult()) {
    case AddressTableModel::EditOk:
    case AddressTableModel::EditUnchanged:
        break;
    case AddressTableModel::EditInvalidAddress:
        box(QMessageBox::Warning, tr("The entered address \"%1\" is not a valid Halmiret address.").arg(m_ui->addressEdit->text()));
        break;
    case AddressTableModel::EditDuplicateAddress:
        box(QMessageBox::Warning, duplicateAddressMessage());
        break;
    case AddressTableModel::EditUnlockFailed:
        box(QMessageBox::Critical, tr("Could not unlock wallet."));
        break;
    case AddressTableModel::EditKeyGenerationFailed:
        box(QMessageBox::Critical, tr("New key generation failed."));
        break;
    case AddressTableModel::EditWriteFailed:
        box(QMessageBox::Critical, tr("Error: the address book entry could not be written to the wallet file"));
        break;
    }
}

QString EditAddressDialog::duplicateAddressMessage() const
{
    const QString address{m_ui->addressEdit->text()};
    const QString label{m_model->addressLabel(address)};
    const auto purpose{m_model->addressPurpose(address)};
    // A receiving address gets its own text when the user tried to use it for sending. Any other
    // combination falls through to the general duplicate message.
    if (purpose == wallet::AddressPurpose::RECEIVE && (m_mode == Mode::NewSending || m_mode == Mode::EditSending)) {
        return tr("Address \"%1\" already exists as a receiving address with label \"%2\" and so cannot be added as a sending address.").arg(address, label);
    }
    return tr("The entered address \"%1\" is already in the address book with label \"%2\".").arg(address, label);
}
