#ifndef HALMIRET_QT_SENDCOINSDIALOG_H
#define HALMIRET_QT_SENDCOINSDIALOG_H

// The send page of a wallet view: the recipient rows (never fewer than one), the coin-control
// section with its summary and custom change address, the fee section, the wallet's balance and
// the Send, Clear All and Add Recipient buttons.
//
// The page owns the one coin selection of its wallet view. The coin control dialog edits it in
// place while it is open; the fee section writes its choices into it (syncCoinControl) before
// every estimate and summary. Before each summary the page refills the coin control dialog's
// pendingAmounts and pendingSubtractFee from its visible rows.
//
// The fee section's choices live in the application's settings store, shared by every send page
// of the process: read when the page is built ("fFeeSectionMinimized", "nFeeRadio",
// "nSmartFeeSliderPosition", "nTransactionFee"), applied when a wallet is attached
// ("nConfTarget", with the old slider position migrated) and written when the page goes.
//
// Without a wallet model (or one without a settings model) the page shows its rows and stored
// fee choices and does nothing else. The models and the platform style are not owned and must
// outlive the page. Interface thread only.

#include <interfaces/wallet.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/walletmodel.h>
#include <util/uint256.h>

#include <QDateTime>
#include <QDialog>
#include <QString>

#include <array>
#include <memory>
#include <optional>

class ClientModel;
class PendingWalletTransaction;
class PlatformStyle;
struct PartiallySignedTransaction;
struct CMutableTransaction;
class SendCoinsEntry;
class WalletModel;
enum class SyncType;
enum class SynchronizationState;
namespace wallet {
class CCoinControl;
} // namespace wallet

class Ui_SendCoinsDialog;

/** The confirmation targets offered, in blocks; the target selector has one item per entry. */
inline constexpr std::array<int, 9> CONF_TARGETS{2, 4, 6, 12, 24, 48, 144, 504, 1008};
/** The target of a selector item; indexes below 0 give the first, above 8 the last. */
int ConfTargetForIndex(int index);
/** The item of the first target at or above `target`; the last item above 1008. */
int IndexForConfTarget(int target);

class SendCoinsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SendCoinsDialog(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~SendCoinsDialog() override;

    /** Wires the page to a wallet; only stores a null model or one without a settings model.
     *  Meant to be called once. */
    void attachModel(WalletModel* model);
    /** Block notifications refresh the recommended fee once the node is synchronised. */
    void attachClientModel(ClientModel* client_model);

    /** The address into the single blank row, else into a new row. */
    void presetAddress(const QString& address);
    /** A whole recipient into the single blank row, else into a new row; ignored while a send
     *  is being prepared or confirmed. */
    void insertRecipient(const SendCoinsRecipient& recipient);
    /** insertRecipient; always true. */
    bool acceptPaymentRequest(const SendCoinsRecipient& recipient);

    /** The tab chain of the rows and buttons after `previous`; returns its last widget. */
    QWidget* chainTabOrder(QWidget* previous);

    /** The fee choices into the coin selection. */
    void syncCoinControl();
    wallet::CCoinControl& coinSelection() { return *m_coin_selection; }
    /** The payment prepared by the last attempt; null when none is kept. */
    const PendingWalletTransaction* currentTransaction() const { return m_current_transaction.get(); }

public Q_SLOTS:
    void clear();
    void reject() override;
    void accept() override;
    SendCoinsEntry* addEntry();
    void updateTabsAndLabels();
    void setBalance(const interfaces::WalletBalances& balances);

Q_SIGNALS:
    void coinsSent(const uint256& txid);
    void message(const QString& title, const QString& message, unsigned int style);

private Q_SLOTS:
    void sendButtonClicked(bool checked);
    void on_buttonChooseFee_clicked();
    void on_buttonMinimizeFee_clicked();
    void removeEntry(SendCoinsEntry* entry);
    void useAvailableBalance(SendCoinsEntry* entry);
    void refreshBalance();
    void coinControlFeatureChanged(bool enabled);
    void coinControlButtonClicked();
    void coinControlChangeChecked(int state);
    void coinControlChangeEdited(const QString& text);
    void coinControlUpdateLabels();
    void coinControlClipboardQuantity();
    void coinControlClipboardAmount();
    void coinControlClipboardFee();
    void coinControlClipboardAfterFee();
    void coinControlClipboardBytes();
    void coinControlClipboardChange();
    void updateFeeSectionControls();
    void updateNumberOfBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype,
                              SynchronizationState sync_state);
    void updateSmartFeeLabel();

private:
    /** Keeps the recipients' area at least one whole row high: the page scrolls as a whole
     *  when the window is too small for that, instead of the row being cut. */
    void keepOneRowInView();
    /** Validates the rows into `recipients` and drops the payment an earlier attempt kept;
     *  false (the bad rows marked) when a row is invalid or there is none. */
    bool takeRecipients(QList<SendCoinsRecipient>& recipients);
    /** Unlocks the wallet for the call (asking for the passphrase when it is locked), has it
     *  prepare the payment of `recipients` into m_current_transaction and writes the
     *  confirmation's texts; false (already reported) when nothing was prepared. */
    bool composeSendQuestion(const QList<SendCoinsRecipient>& recipients, QString& question, QString& informative_text,
                             QString& detailed_text);
    /** One message per failed preparation status; `fee_text` fills the with-fee message. */
    void reportSendStatus(const WalletModel::SendResult& result, const QString& fee_text);
    /** Signs on the external signer and finalises into `mtx`; false after a reported failure. */
    [[nodiscard]] bool signWithExternalSigner(PartiallySignedTransaction& psbtx, CMutableTransaction& mtx,
                                              bool& complete);
    /** The PSBT in a new, non-modal PSBT dialog of this wallet. */
    void openPsbtDialog(const PartiallySignedTransaction& psbtx);
    /** Whether the quantum-safety question is due for a payment to `recipients`. */
    bool needsQuantumQuestion(const QList<SendCoinsRecipient>& recipients);
    /** The already-paid box when a row warns of reuse; false when the user declined. */
    bool confirmAddressReuse();
    /** The unsigned PSBT of the prepared transaction (no scripts, no witnesses), filled by the
     *  wallet without signing; false when the wallet's answer breaks the expectation. */
    [[nodiscard]] bool unsignedPsbt(PartiallySignedTransaction& psbtx);

    /** The fee section's stored choices onto the widgets (construction). */
    void readFeeSettings();
    /** Targets, limits and connections of the fee section (attaching a wallet). */
    void attachFeeSection();
    /** The stored confirmation target, migrated from the old slider position (attaching). */
    void applyStoredConfTarget();
    void saveFeeSettings();
    void setFeeSectionMinimized(bool minimized);
    void refreshMinimizedFeeText();
    /** Whether coins the wallet only watches count: keys disabled and no external signer. */
    bool includesWatchOnly() const;

    Ui_SendCoinsDialog* m_form;
    ClientModel* m_client_model{nullptr};
    WalletModel* model{nullptr};
    std::unique_ptr<wallet::CCoinControl> m_coin_selection;
    std::unique_ptr<PendingWalletTransaction> m_current_transaction;
    bool m_new_recipient_allowed{true};
    bool m_fee_minimized{true};
    const PlatformStyle* m_platform_style;
};

#endif
