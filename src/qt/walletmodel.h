#ifndef HALMIRET_QT_WALLETMODEL_H
#define HALMIRET_QT_WALLETMODEL_H

// The interface's model of one loaded wallet. It owns the wallet's interfaces::Wallet, turns the
// wallet's notifications (raised on wallet threads) into slot calls on the interface thread,
// polls the balances every 250 ms without ever waiting for the wallet lock, reports and changes
// the encryption state, and hands out the wallet's three tables: the address book, the history
// and the stored payment requests. Views, dialogs and the console reach the wallet only here.
//
// Threads: the model lives on the interface thread; the notification callbacks only post
// invocations to it. Destruction disconnects every registration before anything else goes, so
// no callback reaches a dying model.

#include <interfaces/wallet.h>
#include <qt/sendcoinsrecipient.h>
#include <util/secure.h>
#include <util/uint256.h>

#include <QMetaType>
#include <QObject>
#include <QStringList>
#include <QValidator>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class AddressTableModel;
class ClientModel;
class PendingWalletTransaction;
class NotifyGate;
class OptionsModel;
class PlatformStyle;
class QTimer;
class RecentRequestsTableModel;
class TransactionTableModel;
namespace interfaces {
class Handler;
class Node;
} // namespace interfaces
namespace wallet {
class CCoinControl;
} // namespace wallet

Q_DECLARE_METATYPE(interfaces::WalletBalances)
Q_DECLARE_METATYPE(wallet::AddressPurpose)

class WalletModel : public QObject
{
    Q_OBJECT

public:
    explicit WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel& client_model,
                         const PlatformStyle* platform_style, QObject* parent = nullptr);
    ~WalletModel() override;

    enum EncryptionState {
        NoPrivateKeys = 0,
        NotEncrypted = 1,
        EncryptedLocked = 2,
        EncryptedUnlocked = 3,
    };

    /** What beginUnlock gives: whether the wallet can sign now, and whether this guard unlocked
     *  it and locks it again when it goes. */
    class UnlockGuard
    {
    public:
        UnlockGuard(WalletModel* wallet, bool valid, bool relock) : m_wallet{wallet}, m_valid{valid}, m_relock{relock} {}
        ~UnlockGuard();
        UnlockGuard(UnlockGuard&& other) noexcept;
        UnlockGuard(const UnlockGuard&) = delete;
        UnlockGuard& operator=(const UnlockGuard&) = delete;
        UnlockGuard& operator=(UnlockGuard&&) = delete;

        bool isValid() const { return m_valid; }

    private:
        WalletModel* m_wallet;
        bool m_valid;
        bool m_relock;
    };

    interfaces::Wallet& wallet() const { return *m_wallet; }
    interfaces::Node& node() const { return m_node; }
    OptionsModel* optionsModel() const { return m_options_model; }
    /** The full address book; a restricted table from rebuildAddressTableModel never replaces it. */
    AddressTableModel* addressTableModel() const { return m_address_table_model; }
    TransactionTableModel* transactionTableModel() const { return m_transaction_table_model; }
    RecentRequestsTableModel* recentRequestsModel() const { return m_recent_requests_table_model; }

    interfaces::WalletBalances cachedBalances() const { return m_cached_balances; }
    /** The node's best block hash; all zero without a client model. */
    uint256 lastBlockHash() const;
    /** A null client model stops the polling. */
    void attachClientModel(ClientModel* client_model);

    EncryptionState encryptionStatus() const;
    /** As interfaces::Wallet::encryptWithPassphrase. */
    [[nodiscard]] util::Result<void> encryptWalletWith(const SecureString& passphrase);
    [[nodiscard]] bool setWalletLocked(bool locked, const SecureString& passphrase = SecureString());
    /** As interfaces::Wallet::changePassphrase, after a relock. */
    [[nodiscard]] util::Result<bool> replacePassphrase(const SecureString& old_passphrase,
                                                       const SecureString& new_passphrase);
    /** Asks for an unlock (requireUnlock) when the wallet is locked. */
    UnlockGuard beginUnlock();

    CAmount spendableBalance(const wallet::CCoinControl* coin_control = nullptr) const;
    bool isValidAddress(const QString& address) const;
    bool anyAddressUsed(const std::vector<std::string>& addresses) const;
    void showAddressOnSigner(const std::string& address);
    bool multipleWalletsLoaded() const;
    /** A new table (restricted to key-hash addresses when asked) for the caller; it keeps
     *  receiving the wallet's changes, and addressTableModel() stays the full one. */
    AddressTableModel* rebuildAddressTableModel(bool pk_hash_only);
    QString walletName() const;
    QString walletDisplayName() const;
    static bool walletsEnabled();

    /** The outcome of prepareSend; the values are shown to the user by the send page. */
    enum SendStatus {
        SendOk = 0,
        SendBadAmount = 1,
        SendBadAddress = 2,
        SendExceedsBalance = 3,
        SendExceedsBalanceWithFee = 4,
        SendRepeatedAddress = 5,
        SendCreationFailed = 6,
        SendFeeAboveMaximum = 7,
    };
    struct SendResult {
        SendStatus status{SendOk};
    };

    /** Checks the recipients (the first offender decides, its address before its amount), then
     *  has the wallet build the transaction, signed unless the wallet holds no keys, into
     *  `transaction` with its fee. Only a creation failure is shown here (through `message`). */
    SendResult prepareSend(PendingWalletTransaction& transaction, const wallet::CCoinControl& coin_control);
    /** Commits and broadcasts a prepared transaction, files its recipients in the address book
     *  and emits coinsSent for each; the balances are refreshed at once. False when the wallet
     *  could not store it: the error is shown (through `message`) and nothing else happens. */
    [[nodiscard]] bool commitSend(PendingWalletTransaction& transaction);
    using AddressUsageCallback = std::function<void(const QString& address, const interfaces::WalletTx& wtx, unsigned int output_index)>;
    /** Reports every earlier wallet output that paid one of `addresses` in a payment that
     *  stands (confirmed, or unconfirmed and not abandoned, conflicted or replaced); true when
     *  any did. */
    bool findAddressUsage(const QStringList& addresses, const AddressUsageCallback& callback);
    /** Asks the user and replaces an unconfirmed transaction by one paying a higher fee, or
     *  drafts the replacement as a PSBT; false when cancelled or failed (failures shown). */
    [[nodiscard]] bool bumpFee(const uint256& txid, uint256& new_txid);
    /** The client model the wallet view gave; may be null. */
    ClientModel* clientModel() const { return m_client_model; }

    /** Replaces the cache and emits balanceChanged when one of the six amounts changed. */
    void publishBalances(const interfaces::WalletBalances& balances);

Q_SIGNALS:
    void balanceChanged(const interfaces::WalletBalances& balances);
    void encryptionStatusChanged();
    void requireUnlock();
    void message(const QString& title, const QString& message, unsigned int style);
    void coinsSent(WalletModel* wallet, SendCoinsRecipient recipient, QByteArray transaction);
    void showProgress(const QString& title, int nProgress);
    void notifyWatchonlyChanged(bool fHaveWatchonly);
    void unload();
    void canGetAddressesChanged();
    void timerTimeout();

public Q_SLOTS:
    void startPollBalance();
    void updateStatus();
    void updateTransaction();
    void updateAddressBook(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose, int status);
    void updateWatchOnlyFlag(bool fHaveWatchonly);
    void pollBalanceChanged();

private:
    void subscribeToWallet();
    void unsubscribeFromWallet();

    std::unique_ptr<interfaces::Wallet> m_wallet;
    /** Shared with the notification callbacks; closed first at destruction. */
    std::shared_ptr<NotifyGate> m_notify_gate;
    std::unique_ptr<interfaces::Handler> m_handler_unload;
    std::unique_ptr<interfaces::Handler> m_handler_status_changed;
    std::unique_ptr<interfaces::Handler> m_handler_address_book_changed;
    std::unique_ptr<interfaces::Handler> m_handler_transaction_changed;
    std::unique_ptr<interfaces::Handler> m_handler_show_progress;
    std::unique_ptr<interfaces::Handler> m_handler_watch_only_changed;
    std::unique_ptr<interfaces::Handler> m_handler_can_get_addrs_changed;
    ClientModel* m_client_model;
    interfaces::Node& m_node;
    bool m_have_watch_only{false};
    bool m_pending_change{false};
    OptionsModel* m_options_model;
    AddressTableModel* m_address_table_model{nullptr};
    /** Every address table made here, the full one first; each gets the book's changes. */
    std::vector<AddressTableModel*> m_address_tables;
    TransactionTableModel* m_transaction_table_model{nullptr};
    RecentRequestsTableModel* m_recent_requests_table_model{nullptr};
    interfaces::WalletBalances m_cached_balances;
    EncryptionState m_cached_encryption_status{NotEncrypted};
    QTimer* m_timer;
    uint256 m_last_update_tip;
};

/** Marks (Invalid) an address the wallet has used before; never checks the syntax. */
class VorlaneAddressUnusedInWalletValidator : public QValidator
{
    Q_OBJECT

public:
    explicit VorlaneAddressUnusedInWalletValidator(const WalletModel& wallet_model, QObject* parent = nullptr);

    State validate(QString& input, int& pos) const override;

private:
    const WalletModel& m_wallet_model;
};

#endif
