/*
 * Moves one payment recipient between the widgets of a row and a SendCoinsRecipient, and judges
 * whether the row can be sent. Whichever way the address gets in, the change of text leads to
 * on_payTo_textChanged, which looks up a label for it. The page hands in the wallet model through
 * attachModel, runs checkEntry and then reads the row with currentRecipient. In the other
 * direction the row only emits signals, leaving removal and the available balance to its listener.
 */
#include <qt/sendcoinsentry.h>
#include "ui_sendcoinsentry.h"

#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil_dialogs.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QClipboard>
#include <QEvent>

SendCoinsEntry::SendCoinsEntry(const PlatformStyle* platform_style, QWidget* parent)
    : QWidget(parent), m_form(new Ui::SendCoinsEntry), m_platform_style(platform_style)
{
    // setupUi also connects the on_... slots by matching their names to the widgets. Renaming
    // payTo, pasteButton or addressBookButton in the form without the slot breaks that link with
    // no compile error.
    m_form->setupUi(this);
    setButtonIcons();
    if (m_platform_style->wideSpacing()) m_form->payToLayout->setSpacing(4);
    GUIUtil::SetupAddressEntry(m_form->payTo, this);

    // This signal and the next are passed straight on as signals of the row, without a slot in
    // between.
    connect(m_form->payAmount, &VorlaneAmountField::valueChanged, this, &SendCoinsEntry::payAmountChanged);
    connect(m_form->checkboxSubtractFeeFromAmount, &QCheckBox::toggled, this, &SendCoinsEntry::subtractFeeFromAmountChanged);
    connect(m_form->deleteButton, &QToolButton::clicked, this, &SendCoinsEntry::deleteClicked);
    connect(m_form->useAvailableBalanceButton, &QPushButton::clicked, this, &SendCoinsEntry::useAvailableBalanceClicked);
}

SendCoinsEntry::~SendCoinsEntry()
{
    // The form object is a plain class outside Qt's parent tree, so it needs this delete; its
    // widgets are children of the row and go with it.
    delete m_form;
}

// Called again from changeEvent, since the icons are made to suit the palette in force when they
// are built.
void SendCoinsEntry::setButtonIcons()
{
    m_form->addressBookButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/address-book")));
    m_form->pasteButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/editpaste")));
    m_form->deleteButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/remove")));
}

void SendCoinsEntry::attachModel(WalletModel* model)
{
    m_model = model;
    if (m_model) {
        m_form->payTo->installWarningValidator(new VorlaneAddressUnusedInWalletValidator(*m_model));
        if (OptionsModel* options = m_model->optionsModel()) {
            // Both signals lead to one slot, which reads unit and font afresh, so it does not
            // matter which of them changed.
            connect(options, &OptionsModel::displayUnitChanged, this, &SendCoinsEntry::updateDisplayUnit);
            connect(options, &OptionsModel::fontForMoneyChanged, this, &SendCoinsEntry::updateDisplayUnit);
        }
    } else {
        // The validator was built on a reference to the model, so it must not stay once the model
        // is dropped.
        m_form->payTo->installWarningValidator(nullptr);
    }
    // Comes last because clear reads the settings through m_model.
    clear();
}

void SendCoinsEntry::clear()
{
    m_form->payTo->clear();
    m_form->addAsLabel->clear();
    m_form->payAmount->clear();
    if (m_model && m_model->optionsModel()) {
        // Goes back to the user's setting, not simply to unchecked. Without a model the box keeps
        // its state.
        m_form->checkboxSubtractFeeFromAmount->setChecked(m_model->optionsModel()->getOption(OptionsModel::SubFeeFromAmount).toBool());
    }
    m_form->messageTextLabel->clear();
    m_form->messageTextLabel->hide();
    m_form->messageLabel->hide();
    updateDisplayUnit();
}

void SendCoinsEntry::checkSubtractFeeFromAmount()
{
    m_form->checkboxSubtractFeeFromAmount->setChecked(true);
}

void SendCoinsEntry::deleteClicked()
{
    Q_EMIT removeEntry(this);
}

void SendCoinsEntry::useAvailableBalanceClicked()
{
    Q_EMIT useAvailableBalance(this);
}

bool SendCoinsEntry::checkEntry(interfaces::Node& node)
{
    if (!m_model) return false;
    // Every check runs, so that a bad address and a bad amount are marked together.
    bool address_ok{true};
    if (!m_model->isValidAddress(m_form->payTo->text())) {
        m_form->payTo->setValid(false, false, {});
        address_ok = false;
    }
    // An amount that cannot be read ends the check here; a bad address has already been marked
    // above.
    if (!m_form->payAmount->checkValid()) return false;
    // Zero and negative amounts can be read but not sent, so they are marked separately.
    if (m_form->payAmount->value() <= 0) {
        m_form->payAmount->markValid(false);
        return false;
    }
    if (!address_ok) return false;
    if (GUIUtil::IsDustAmount(node, m_form->payTo->text(), m_form->payAmount->value())) {
        // The amount is marked, not the address, because a larger amount is what cures dust.
        m_form->payAmount->markValid(false);
        return false;
    }
    return true;
}

SendCoinsRecipient SendCoinsEntry::currentRecipient()
{
    m_recipient.address = m_form->payTo->text();
    m_recipient.label = m_form->addAsLabel->text();
    m_recipient.amount = m_form->payAmount->value();
    m_recipient.message = m_form->messageTextLabel->text();
    m_recipient.subtractFeeFromAmount = m_form->checkboxSubtractFeeFromAmount->checkState() == Qt::Checked;
    return m_recipient;
}

void SendCoinsEntry::showRecipient(const SendCoinsRecipient& recipient)
{
    m_recipient = recipient;
    m_form->messageTextLabel->setText(recipient.message);
    const bool has_message{!recipient.message.isEmpty()};
    m_form->messageTextLabel->setVisible(has_message);
    m_form->messageLabel->setVisible(has_message);
    // Emptied before the address is set: an address without a label in the book leaves the field
    // alone, and the previous recipient's label would stay beside the new address.
    m_form->addAsLabel->clear();
    m_form->payTo->setText(recipient.address);
    // A label of its own wins over the book's, which the address change may have filled in.
    if (!recipient.label.isEmpty()) m_form->addAsLabel->setText(recipient.label);
    m_form->payAmount->setValue(recipient.amount);
}

void SendCoinsEntry::presetAddress(const QString& address)
{
    m_form->payTo->setText(address);
    m_form->payAmount->setFocus();
}

void SendCoinsEntry::presetAmount(const CAmount& amount)
{
    m_form->payAmount->setValue(amount);
}

bool SendCoinsEntry::isBlank() const
{
    return m_form->payTo->text().isEmpty();
}

bool SendCoinsEntry::showsReuseWarning() const
{
    // The warning comes from the validator that attachModel installs. The send page uses it to
    // decide whether to search the wallet for earlier payments.
    return m_form->payTo->hasWarning();
}

void SendCoinsEntry::focusPayTo()
{
    m_form->payTo->setFocus();
}

QWidget* SendCoinsEntry::payToField() const { return m_form->payTo; }

// Each call links one pair, so the calls must follow the wanted order. The amount field has inner
// widgets and returns its last one to continue from. Passing the returned widget to the next row
// joins the rows into one chain.
QWidget* SendCoinsEntry::chainTabOrder(QWidget* previous)
{
    QWidget::setTabOrder(previous, m_form->payTo);
    QWidget::setTabOrder(m_form->payTo, m_form->addAsLabel);
    QWidget* amount_last{m_form->payAmount->chainTabOrder(m_form->addAsLabel)};
    QWidget::setTabOrder(amount_last, m_form->checkboxSubtractFeeFromAmount);
    QWidget::setTabOrder(m_form->checkboxSubtractFeeFromAmount, m_form->addressBookButton);
    QWidget::setTabOrder(m_form->addressBookButton, m_form->pasteButton);
    QWidget::setTabOrder(m_form->pasteButton, m_form->deleteButton);
    return m_form->deleteButton;
}

// textChanged also fires when code sets the text, so paste, address book, presetAddress and
// showRecipient get their label here as well.
void SendCoinsEntry::on_payTo_textChanged(const QString& address)
{
    fillLabelFromBook(address);
}

bool SendCoinsEntry::fillLabelFromBook(const QString& address)
{
    if (!m_model || !m_model->addressTableModel()) return false;
    const QString label{m_model->addressTableModel()->addressLabel(address)};
    // Stops before an empty result could wipe a label the user has typed.
    if (label.isEmpty()) return false;
    m_form->addAsLabel->setText(label);
    return true;
}

void SendCoinsEntry::on_addressBookButton_clicked()
{
    if (!m_model) return;
    AddressBookPage page(m_platform_style, AddressBookPage::Mode::Choose, AddressBookPage::Tab::Sending, this);
    page.attachModel(m_model->addressTableModel());
    // Closing the book without a choice leaves address and focus as they were.
    if (page.exec()) {
        m_form->payTo->setText(page.chosenAddress());
        m_form->payAmount->setFocus();
    }
}

void SendCoinsEntry::on_pasteButton_clicked()
{
    // Replaces the whole field with the ordinary clipboard, not the X11 mouse selection. The
    // address is judged later by checkEntry.
    m_form->payTo->setText(QApplication::clipboard()->text(QClipboard::Clipboard));
}

void SendCoinsEntry::updateDisplayUnit()
{
    // clear calls this even when no model is attached; the amount field then keeps its unit and
    // font.
    if (!m_model || !m_model->optionsModel()) return;
    m_form->payAmount->setUnit(m_model->optionsModel()->getDisplayUnit());
    m_form->payAmount->setAmountFont(m_model->optionsModel()->moneyFont());
}

void SendCoinsEntry::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) setButtonIcons();
    // The base class gets each event, including the palette change handled above, so its own
    // reaction is kept.
    QWidget::changeEvent(event);
}
