#ifndef HALMIRET_QT_WALLETVIEW_H
#define HALMIRET_QT_WALLETVIEW_H

// The face of one open wallet: a stack of four pages over one WalletModel (overview 0, history
// 1, receive 2, send 3; the indexes are fixed, the wallet frame copies them between views) and
// the windows that act on the wallet: message signing, key sweeping, the passphrase dialogs, the
// two address books, the backup and the progress of long wallet operations. It forwards its
// pages' and its model's signals to the main window and turns each batch of new history rows
// into one incomingTransaction. Interface thread only; the models are not owned.

#include <consensus/amount.h>
#include <qt/vorlaneunits.h>

#include <QStackedWidget>

class AddressBookPage;
class ClientModel;
class OverviewPage;
class PlatformStyle;
class QModelIndex;
class QProgressDialog;
class ReceiveCoinsDialog;
class SendCoinsDialog;
struct SendCoinsRecipient;
class TransactionView;
class WalletModel;

class WalletView : public QStackedWidget
{
    Q_OBJECT

public:
    /** `wallet_model` must not be null; it outlives the view. */
    WalletView(WalletModel* wallet_model, const PlatformStyle* platform_style, QWidget* parent);
    ~WalletView() override;

    /** Stores `client_model` (null allowed) and hands it to the overview page, the send page and
     *  the wallet model, in that order. Without one no incomingTransaction is raised. */
    void attachClientModel(ClientModel* client_model);
    WalletModel* getWalletModel() const noexcept { return m_wallet_model; }
    /** Whether the overview page shows its out-of-sync warning. */
    void setOutOfSyncWarningVisible(bool visible);
    /** Hands a payment request to the send page; what it returns. The page shown stays. */
    bool routePaymentRequest(const SendCoinsRecipient& recipient);

Q_SIGNALS:
    void setPrivacy(bool privacy);
    void transactionClicked();
    void coinsSent();
    /** From the send page, the history, the wallet model and the backup. */
    void message(const QString& title, const QString& message, unsigned int style);
    void encryptionStatusChanged();
    /** One per batch of new history rows; `label` and `walletName` are HTML-escaped, the date,
     *  type and address are not. */
    void incomingTransaction(const QString& date, VorlaneUnit unit, CAmount amount, const QString& type,
                             const QString& address, const QString& label, const QString& walletName);
    void outOfSyncWarningClicked();

public Q_SLOTS:
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    /** Shows the send page; a non-empty `addr` is put into it. */
    void gotoSendCoinsPage(QString addr = QString());
    /** Each call opens another signing window, on its sign or verify tab. */
    void gotoSignMessageTab(QString addr = QString());
    void gotoVerifyMessageTab(QString addr = QString());
    void gotoSweepPrivKeyDialog();

    /** Raises incomingTransaction for row `start` under `parent`; `end` is ignored. Skipped
     *  without a client model, during initial download and while the table loads in bulk. */
    void processNewTransaction(const QModelIndex& parent, int start, int end);
    /** Opens the encrypt dialog (application-modal) and returns at once. */
    void encryptWallet();
    /** Asks for a file and writes a copy of the wallet file, or a dump when the dump filter was
     *  chosen; the outcome arrives as `message`. */
    void backupWallet();
    void changePassphrase();
    /** Runs the unlock dialog to its end when the wallet is encrypted and locked; else nothing. */
    void unlockWallet();
    void usedSendingAddresses();
    void usedReceivingAddresses();
    /** 0 opens the progress window, 100 closes it, values between update it. A cancel asks the
     *  wallet to stop at the next report. */
    void showProgress(const QString& title, int nProgress);

private Q_SLOTS:
    void disableTransactionView(bool disable);

private:
    ClientModel* m_client_model{nullptr};
    WalletModel* const m_wallet_model;
    OverviewPage* m_overview_page;
    QWidget* m_history_page;
    ReceiveCoinsDialog* m_receive_page;
    SendCoinsDialog* m_send_page;
    AddressBookPage* m_sending_addresses;
    AddressBookPage* m_receiving_addresses;
    TransactionView* m_transaction_view;
    QProgressDialog* m_progress_dialog{nullptr};
    const PlatformStyle* const m_platform_style;
};

#endif
