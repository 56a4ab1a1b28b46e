#ifndef HALMIRET_QT_RECEIVEREQUESTDIALOG_H
#define HALMIRET_QT_RECEIVEREQUESTDIALOG_H

// The window that shows one payment request: its "halmiret:" URI as a link, the address, the
// amount, the label, the message and the wallet's name, with buttons to copy the URI or the
// address and, for a wallet with an external signer, to show the address on the device.
//
// The form lays these out as caption and value labels, but the dialog takes them out of the
// grid and shows their visible texts as one rich-text block in a read-only view, so the whole
// request can be selected and copied at once. Label, message, address and wallet name are the
// user's or the wallet's plain texts and are escaped into that block; the link and the amount
// are markup made here. There is no QR code: its area and "&Save Image…" stay hidden.
//
// Modeless; the opener sets Qt::WA_DeleteOnClose. It keeps its own copy of the request and
// follows the display unit and money font while open. Interface thread only.

#include <qt/sendcoinsrecipient.h>

#include <QDialog>
#include <QList>

class QTextEdit;
class WalletModel;

namespace Ui {
class ReceiveRequestDialog;
} // namespace Ui

class ReceiveRequestDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ReceiveRequestDialog(QWidget* parent = nullptr);
    ~ReceiveRequestDialog() override;

    /** The model is not owned; null leaves the amount line alone. */
    void attachModel(WalletModel* model);
    /** Shows `recipient`; needs an attached model. */
    void showRequest(const SendCoinsRecipient& recipient);

    /** The rich text of the request as the view shows it. */
    QString infoHtml() const;

private Q_SLOTS:
    void on_btnCopyURI_clicked();
    void on_btnCopyAddress_clicked();
    void updateDisplayUnit();

private:
    void updateInfoWidget();

    Ui::ReceiveRequestDialog* m_ui;
    QTextEdit* m_info_view;
    /** The labels taken out of the grid, in grid order: the header, then caption and value
     *  pairs. Owned: the destructor deletes them. */
    QList<QWidget*> m_labels;
    WalletModel* m_model{nullptr};
    SendCoinsRecipient m_request;
};

#endif
