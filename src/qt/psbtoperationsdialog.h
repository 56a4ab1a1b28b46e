#ifndef HALMIRET_QT_PSBTOPERATIONSDIALOG_H
#define HALMIRET_QT_PSBTOPERATIONSDIALOG_H

// Shows one partially signed transaction and acts on the dialog's own copy of it: signing with
// the wallet, broadcasting once complete, copying it as base64 and saving it as a ".psbt" file.
// The openers decode the transaction, call loadPsbt once and show the dialog non-modally with
// delete-on-close. The wallet model may be null (no wallet open: nothing is signed); the client
// model must not be. Neither is owned. Interface thread only.

#include <policy/feerate.h>
#include <psbt.h>

#include <QDialog>
#include <QString>

class ClientModel;
class WalletModel;
class Ui_PSBTOperationsDialog;

/** The highest fee rate a broadcast from this dialog accepts: 0.1 coin per 1,000 vbytes. */
inline constexpr CFeeRate MAX_BROADCAST_FEE_RATE{10'000'000};

class PSBTOperationsDialog : public QDialog
{
    Q_OBJECT

public:
    PSBTOperationsDialog(QWidget* parent, WalletModel* wallet_model, ClientModel* client_model);
    ~PSBTOperationsDialog() override;

    void loadPsbt(const PartiallySignedTransaction& psbtx);

    enum StatusSeverity { Normal = 0, Caution = 1, Failure = 2 };

    /** The transaction as the dialog holds it now. */
    const PartiallySignedTransaction& psbt() const { return m_psbt; }

public Q_SLOTS:
    void signTransaction();
    void broadcastTransaction();
    void copyToClipboard();
    void saveTransaction();

private:
    void setStatusMessage(const QString& message, StatusSeverity severity);
    size_t countSignableInputs();
    QString describeTransaction(const PartiallySignedTransaction& psbtx);
    void refreshStatus(const PartiallySignedTransaction& psbtx);
    void refreshView();
    /** The suggested file name: every output's address and amount, joined by "-". */
    QString suggestedFileName() const;

    Ui_PSBTOperationsDialog* m_form;
    PartiallySignedTransaction m_psbt;
    WalletModel* m_wallet_model;
    ClientModel* m_client_model;
};

#endif
