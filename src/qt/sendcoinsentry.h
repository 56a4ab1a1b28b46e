#ifndef HALMIRET_QT_SENDCOINSENTRY_H
#define HALMIRET_QT_SENDCOINSENTRY_H

// One recipient row of the send page: the pay-to address (typed, pasted or picked from the
// address book of sending addresses), a label, the amount, "subtract fee from amount", "Use
// available balance", and a message row shown only for a recipient that carries a message.
//
// The row never shows a message box: checkEntry marks its bad fields (address and amount in the
// same call) and the page decides what to tell the user. The recipient the row was last shown
// (showRecipient) is kept, so the fields no widget shows (payment-request data, merchant text,
// version) reach currentRecipient unchanged. Without a wallet model the row checks nothing
// (checkEntry is false) and the address book, the book's labels and the settings are not used.
// The wallet model and the platform style are not owned. Interface thread only.

#include <qt/sendcoinsrecipient.h>
#include <util/amount.h>

#include <QWidget>

class PlatformStyle;
class QEvent;
class WalletModel;
namespace interfaces {
class Node;
} // namespace interfaces

namespace Ui {
class SendCoinsEntry;
} // namespace Ui

class SendCoinsEntry : public QWidget
{
    Q_OBJECT

public:
    SendCoinsEntry(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~SendCoinsEntry() override;

    /** Sets (or, with null, drops) the model with the address-reuse warning, then clears. */
    void attachModel(WalletModel* model);
    /** Whether the row may be sent; marks the address and the amount that are not. The dust
     *  test runs only for a valid address and a positive amount. */
    bool checkEntry(interfaces::Node& node);
    /** The held recipient refreshed from the widgets; an amount that does not parse is 0. */
    SendCoinsRecipient currentRecipient();
    /** Holds `recipient` and shows it; the subtract-fee box keeps its state. */
    void showRecipient(const SendCoinsRecipient& recipient);
    /** Puts the address into the pay-to field and moves the focus to the amount. */
    void presetAddress(const QString& address);
    void presetAmount(const CAmount& amount);
    /** Only the pay-to text counts. */
    bool isBlank() const;
    bool showsReuseWarning() const;
    void focusPayTo();
    /** The pay-to field: what of the row a page scrolled to the row must show. */
    QWidget* payToField() const;
    /** Links the row into a tab chain after `previous`; returns the row's last widget. */
    QWidget* chainTabOrder(QWidget* previous);

public Q_SLOTS:
    void clear();
    void checkSubtractFeeFromAmount();

Q_SIGNALS:
    void removeEntry(SendCoinsEntry* entry);
    void useAvailableBalance(SendCoinsEntry* entry);
    void payAmountChanged();
    void subtractFeeFromAmountChanged();

private Q_SLOTS:
    void deleteClicked();
    void useAvailableBalanceClicked();
    void on_payTo_textChanged(const QString& address);
    void on_addressBookButton_clicked();
    void on_pasteButton_clicked();
    void updateDisplayUnit();

protected:
    void changeEvent(QEvent* event) override;

private:
    void setButtonIcons();
    /** The book's label of `address` into the label field, when it has one; an address without
     *  one leaves the field as it is. */
    bool fillLabelFromBook(const QString& address);

    Ui::SendCoinsEntry* m_form;
    WalletModel* m_model{nullptr};
    const PlatformStyle* m_platform_style;
    SendCoinsRecipient m_recipient;
};

#endif
