#ifndef HALMIRET_QT_WALLETFRAME_H
#define HALMIRET_QT_WALLETFRAME_H

// The main window's central area: one WalletView per open wallet, shown one at a time, a page
// standing in while no wallet is open, the node's pairing page and a strip with the node's
// warnings above them. The main window routes its navigation through it (the page slots reach
// every view, so the page shown survives a wallet switch; the per-wallet slots reach the visible
// view only) and loads partially signed transactions through it. Interface thread only; the
// views belong to the widget tree, the models are not owned.

#include <QFrame>
#include <QMap>
#include <QSize>

class ClientModel;
class PairingPage;
class PlatformStyle;
class QLabel;
class QStackedWidget;
struct SendCoinsRecipient;
class WalletModel;
class WalletView;

class WalletFrame : public QFrame
{
    Q_OBJECT

public:
    explicit WalletFrame(const PlatformStyle* platform_style, QWidget* parent);
    ~WalletFrame() override;

    /** Sets or (null) clears the client model, for the pairing page and every view. */
    void attachClientModel(ClientModel* client_model);

    /** Adds `view` for its wallet model on the page the active view shows (the overview when
     *  none is active); it does not become visible. False, changing nothing, without a client
     *  model or when the model has a view already; the caller then keeps `view`. */
    bool insertWalletView(WalletView* view);
    /** Shows the view of `wallet_model`; nothing when it has none. */
    void setCurrentWallet(WalletModel* wallet_model);
    /** Removes and destroys the view of `wallet_model`; nothing when it has none. */
    void discardWalletView(WalletModel* wallet_model);
    /** Takes every view out of the stack without destroying it. */
    void releaseAllWalletViews();

    /** The active view's answer; false without one. */
    bool routePaymentRequest(const SendCoinsRecipient& recipient);
    void setOutOfSyncWarningVisible(bool show);

    WalletView* activeWalletView() const;
    WalletModel* activeWalletModel() const;

    /** Fixed at construction, whatever the views hold. */
    QSize sizeHint() const override { return m_size_hint; }

Q_SIGNALS:
    void createWalletButtonClicked();
    /** Loading a partially signed transaction failed (error style). */
    void message(const QString& title, const QString& message, unsigned int style);
    void currentWalletSet();

public Q_SLOTS:
    // Reach every view, then show the wallet stack.
    void gotoOverviewPage();
    void gotoPairingPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = QString());

    // Reach the active view only; nothing without one.
    void gotoSignMessageTab(QString addr = QString());
    void gotoVerifyMessageTab(QString addr = QString());
    void gotoSweepPrivKeyDialog();

    /** Loads a transaction from the clipboard (strict base64) or from a chosen file (raw or
     *  base64, under 100,000,000 bytes) and opens it, unsigned, in a PSBT window. */
    void gotoLoadPSBT(bool from_clipboard = false);

    void encryptWallet();
    void backupWallet();
    void changePassphrase();
    void unlockWallet();
    void usedSendingAddresses();
    void usedReceivingAddresses();

private Q_SLOTS:
    void updateAlerts(const QString& warnings);

private:
    QStackedWidget* m_outer_stack;
    QStackedWidget* m_wallet_stack;
    ClientModel* m_client_model{nullptr};
    QLabel* m_alert_label;
    /** Ordered by pointer value; owns nothing. */
    QMap<WalletModel*, WalletView*> m_views;
    PairingPage* m_pairing_page;
    /** A new overview page starts with its warning shown. */
    bool m_out_of_sync{true};
    const PlatformStyle* const m_platform_style;
    QSize m_size_hint;
};

#endif
