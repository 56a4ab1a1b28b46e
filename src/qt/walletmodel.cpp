/*
 * Bridges a wallet that works on its own threads to Qt objects on the interface thread. Each
 * wallet notification passes through m_notify_gate and becomes a method call by name, which
 * updates cached state or tables or emits a signal for the views. A transaction notification only
 * sets m_pending_change; the timer's pollBalanceChanged does the work, so a burst between two
 * ticks costs one recalculation. Code that needs the keys keeps the guard from beginUnlock for as
 * long as it uses them. At destruction the gate closes first, then the handlers are disconnected,
 * and only then do the members go.
 */
#include <qt/walletmodel.h>

#include <common/args.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil_connect.h>
#include <qt/guiutil_format.h>
#include <qt/notifygate.h>
#include <qt/optionsmodel.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/transactiontablemodel.h>
#include <script/key_io.h>
#include <util/check.h>
#include <wallet/coincontrol.h>

#include <QDebug>
#include <QMessageBox>
#include <QTimer>

#include <stdexcept>

namespace {

constexpr int POLL_INTERVAL_MS{250};

void NotifyUnload(WalletModel* model)
{
    qDebug() << "NotifyUnload";
    // invokeMethod looks the method up by name at run time, so renaming a slot or signal, or
    // changing its argument types, still compiles and fails only at the Assert. With no connection
    // type given, the call runs at once on the model's own thread and is queued from any other.
    const bool invoked{QMetaObject::invokeMethod(model, "unload")};
    Assert(invoked);
}

void NotifyKeyStoreStatusChanged(WalletModel* model)
{
    qDebug() << "NotifyKeyStoreStatusChanged";
    // Queued even from the interface thread, so updateStatus does not run inside the wallet call
    // that raised the notification.
    const bool invoked{QMetaObject::invokeMethod(model, "updateStatus", Qt::QueuedConnection)};
    Assert(invoked);
}

void NotifyAddressBookChanged(WalletModel* model, const CTxDestination& dest, const std::string& label, bool is_mine,
                              wallet::AddressPurpose purpose, ChangeType status)
{
    const QString address{QString::fromStdString(DestinationToAddress(dest))};
    const QString label_text{QString::fromStdString(label)};
    qDebug() << QString("NotifyAddressBookChanged: " + address + " " + label_text + " isMine=" + QString::number(is_mine) +
                        " purpose=" + QString::number(static_cast<int>(purpose)) + " status=" + QString::number(status));
    const bool invoked{QMetaObject::invokeMethod(model, "updateAddressBook", Q_ARG(QString, address), Q_ARG(QString, label_text),
                                                 Q_ARG(bool, is_mine), Q_ARG(wallet::AddressPurpose, purpose),
                                                 Q_ARG(int, status))};
    Assert(invoked);
}

void NotifyTransactionChanged(WalletModel* model)
{
    const bool invoked{QMetaObject::invokeMethod(model, "updateTransaction", Qt::QueuedConnection)};
    Assert(invoked);
}

void ShowProgress(WalletModel* model, const std::string& title, int progress)
{
    const bool invoked{QMetaObject::invokeMethod(model, "showProgress", Qt::QueuedConnection,
                                                 Q_ARG(QString, QString::fromStdString(title)), Q_ARG(int, progress))};
    Assert(invoked);
}

void NotifyWatchonlyChanged(WalletModel* model, bool have_watch_only)
{
    const bool invoked{QMetaObject::invokeMethod(model, "updateWatchOnlyFlag", Qt::QueuedConnection,
                                                 Q_ARG(bool, have_watch_only))};
    Assert(invoked);
}

void NotifyCanGetAddressesChanged(WalletModel* model)
{
    const bool invoked{QMetaObject::invokeMethod(model, "canGetAddressesChanged")};
    Assert(invoked);
}

} // namespace

// The node and the options model are taken from `client_model` here and stay the same when
// attachClientModel later changes or clears the pointer, so they must outlive their use by this
// model.
WalletModel::WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel& client_model,
                         const PlatformStyle* platform_style, QObject* parent)
    : QObject{parent}, m_wallet{std::move(wallet)}, m_notify_gate{NotifyGate::Make()}, m_client_model{&client_model},
      m_node{client_model.node()}, m_options_model{client_model.optionsModel()}, m_timer{new QTimer(this)}
{
    qRegisterMetaType<interfaces::WalletBalances>("interfaces::WalletBalances");
    // A queued call can carry only types Qt has registered, so this must precede the first
    // updateAddressBook call posted from a wallet thread.
    qRegisterMetaType<wallet::AddressPurpose>("wallet::AddressPurpose");
    m_have_watch_only = m_wallet->hasWatchOnlyScripts();
    m_address_table_model = new AddressTableModel(this);
    m_address_tables.push_back(m_address_table_model);
    m_transaction_table_model = new TransactionTableModel(platform_style, this);
    m_recent_requests_table_model = new RecentRequestsTableModel(this);
    // Subscribing comes last because a notification may arrive at once, and the slots use the
    // tables built above.
    subscribeToWallet();
}

WalletModel::~WalletModel()
{
    unsubscribeFromWallet();
}

void WalletModel::subscribeToWallet()
{
    // Each callback holds its own share of the gate, so the gate still exists for one that fires
    // after the model has gone; `this` may be used only inside Run.
    const auto gate{m_notify_gate};
    m_handler_unload = m_wallet->handleUnload([this, gate] { gate->Run([&] { NotifyUnload(this); }); });
    m_handler_status_changed = m_wallet->handleStatusChanged([this, gate] { gate->Run([&] { NotifyKeyStoreStatusChanged(this); }); });
    m_handler_address_book_changed = m_wallet->handleAddressBookChanged(
        [this, gate](const CTxDestination& dest, const std::string& label, bool is_mine, wallet::AddressPurpose purpose,
                     ChangeType status) {
            gate->Run([&] { NotifyAddressBookChanged(this, dest, label, is_mine, purpose, status); });
        });
    // The hash and the kind of change are dropped: the slot only raises a flag, and the next poll
    // asks the wallet for fresh totals.
    m_handler_transaction_changed = m_wallet->handleTransactionChanged(
        [this, gate](const uint256&, ChangeType) { gate->Run([&] { NotifyTransactionChanged(this); }); });
    m_handler_show_progress = m_wallet->handleShowProgress(
        [this, gate](const std::string& title, int progress) { gate->Run([&] { ShowProgress(this, title, progress); }); });
    m_handler_watch_only_changed = m_wallet->handleWatchOnlyChanged(
        [this, gate](bool have_watch_only) { gate->Run([&] { NotifyWatchonlyChanged(this, have_watch_only); }); });
    m_handler_can_get_addrs_changed = m_wallet->handleCanGetAddressesChanged(
        [this, gate] { gate->Run([&] { NotifyCanGetAddressesChanged(this); }); });
}

void WalletModel::unsubscribeFromWallet()
{
    // A callback already running elsewhere finishes before the gate closes; none starts after.
    m_notify_gate->Close();
    for (auto* handler : {&m_handler_unload, &m_handler_status_changed, &m_handler_address_book_changed,
                          &m_handler_transaction_changed, &m_handler_show_progress, &m_handler_watch_only_changed,
                          &m_handler_can_get_addrs_changed}) {
        if (*handler) (*handler)->disconnect();
    }
}

uint256 WalletModel::lastBlockHash() const { return m_client_model ? m_client_model->bestBlockHash() : uint256{}; }

void WalletModel::attachClientModel(ClientModel* client_model)
{
    m_client_model = client_model;
    // A non-null client model does not start the timer; startPollBalance does that.
    if (!m_client_model) m_timer->stop();
}

void WalletModel::startPollBalance()
{
    pollBalanceChanged();
    // QTimer::timeout has a private argument type, so it is relayed through the model's own
    // timerTimeout signal. Call startPollBalance once per model: a second call doubles both
    // connections, and each tick would then poll 2 x 2 = 4 times.
    connect(m_timer, &QTimer::timeout, this, &WalletModel::timerTimeout);
    GUIUtil::ExceptionSafeConnect(this, &WalletModel::timerTimeout, this, &WalletModel::pollBalanceChanged);
    m_timer->start(POLL_INTERVAL_MS);
}

void WalletModel::pollBalanceChanged()
{
    // An idle tick costs one hash comparison.
    if (!m_pending_change && lastBlockHash() == m_last_update_tip) return;
    interfaces::WalletBalances balances;
    uint256 block_hash;
    // A busy wallet records nothing: the next tick tries again.
    if (!m_wallet->tryComputeBalances(balances, block_hash)) return;
    // The node's tip can be ahead of the wallet. With the last update at block 100, the node at
    // 101 and the wallet still at 100, the first check lets the tick through, but the balances
    // come back for block 100 and are dropped; a later tick publishes them once the wallet reaches
    // 101.
    if (!m_pending_change && block_hash == m_last_update_tip) return;
    // Cleared only once balances were obtained, so a busy wallet leaves the request standing. No
    // lock is needed: updateTransaction is queued to this same thread, so a change made during the
    // calculation sets the flag again afterwards.
    m_pending_change = false;
    m_last_update_tip = block_hash;
    publishBalances(balances);
    // Runs even when the amounts are unchanged, since a new block alone alters the confirmation
    // counts.
    if (m_transaction_table_model) m_transaction_table_model->updateConfirmations();
}

void WalletModel::publishBalances(const interfaces::WalletBalances& balances)
{
    const auto& old{m_cached_balances};
    if (balances.trusted == old.trusted && balances.untrusted_pending == old.untrusted_pending &&
        balances.immature == old.immature && balances.watch_only_trusted == old.watch_only_trusted &&
        balances.watch_only_untrusted_pending == old.watch_only_untrusted_pending &&
        balances.watch_only_immature == old.watch_only_immature) {
        return;
    }
    // Stored before the signal, so a slot that calls cachedBalances or spendableBalance already
    // sees the new values.
    m_cached_balances = balances;
    Q_EMIT balanceChanged(balances);
}

void WalletModel::updateTransaction() { m_pending_change = true; }

void WalletModel::updateAddressBook(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose,
                                    int status)
{
    for (AddressTableModel* table : m_address_tables) table->updateEntry(address, label, isMine, purpose, status);
}

void WalletModel::updateWatchOnlyFlag(bool fHaveWatchonly)
{
    m_have_watch_only = fHaveWatchonly;
    Q_EMIT notifyWatchonlyChanged(fHaveWatchonly);
}

WalletModel::EncryptionState WalletModel::encryptionStatus() const
{
    // Encryption is tested first: an encrypted wallet is reported as locked or unlocked even when
    // its private keys are disabled, and NoPrivateKeys is given only for an unencrypted one.
    if (m_wallet->isEncrypted()) return m_wallet->isWalletLocked() ? EncryptedLocked : EncryptedUnlocked;
    return m_wallet->privateKeysDisabled() ? NoPrivateKeys : NotEncrypted;
}

void WalletModel::updateStatus()
{
    const EncryptionState state{encryptionStatus()};
    // Several queued notifications may be handled after the last change; those that find the
    // cached state emit nothing.
    if (state == m_cached_encryption_status) return;
    m_cached_encryption_status = state;
    Q_EMIT encryptionStatusChanged();
}

util::Result<void> WalletModel::encryptWalletWith(const SecureString& passphrase)
{
    return m_wallet->encryptWithPassphrase(passphrase);
}

bool WalletModel::setWalletLocked(bool locked, const SecureString& passphrase)
{
    return locked ? m_wallet->relock() : m_wallet->unlockWithPassphrase(passphrase);
}

util::Result<bool> WalletModel::replacePassphrase(const SecureString& old_passphrase,
                                                  const SecureString& new_passphrase)
{
    // Locking first keeps an earlier unlock from carrying over into the change. Its result is
    // ignored; the caller gets the outcome of changePassphrase.
    m_wallet->relock();
    return m_wallet->changePassphrase(old_passphrase, new_passphrase);
}

WalletModel::UnlockGuard WalletModel::beginUnlock()
{
    if (m_wallet->privateKeysDisabled()) return UnlockGuard{this, /*valid=*/true, /*relock=*/false};
    const bool was_locked{encryptionStatus() == EncryptedLocked};
    // The wallet view asks for the passphrase modally on this thread.
    if (was_locked) Q_EMIT requireUnlock();
    // The state is read again right after requireUnlock, so its handler must finish the prompt
    // before returning. A wallet that was already unlocked gives a valid guard without relock and
    // stays unlocked; one the user unlocks gives valid with relock; a cancelled prompt gives an
    // invalid guard, whose destructor does nothing.
    const bool valid{encryptionStatus() != EncryptedLocked};
    return UnlockGuard{this, valid, was_locked};
}

WalletModel::UnlockGuard::UnlockGuard(UnlockGuard&& other) noexcept
    : m_wallet{other.m_wallet}, m_valid{other.m_valid}, m_relock{other.m_relock}
{
    // The source gives up the relock, or its destructor would lock the wallet while the new guard
    // is still in use.
    other.m_relock = false;
}

WalletModel::UnlockGuard::~UnlockGuard()
{
    // Refused only by a wallet that is not encrypted, which has nothing to lock.
    if (m_valid && m_relock && m_wallet) (void)m_wallet->setWalletLocked(true);
}

CAmount WalletModel::spendableBalance(const wallet::CCoinControl* coin_control) const
{
    // Selected inputs are valued by the wallet on each call; otherwise the figure comes from the
    // cache and is as old as the last published balances.
    if (coin_control && coin_control->HasSelectedInputs()) return m_wallet->availableBalanceFor(*coin_control);
    CAmount amount{m_cached_balances.trusted};
    // Watch-only funds count only when private keys are disabled: 3 trusted and 2 watch-only
    // trusted give 5 there, but 3 in a wallet with keys.
    if (m_cached_balances.has_watch_only && m_wallet->privateKeysDisabled()) amount += m_cached_balances.watch_only_trusted;
    return amount;
}

bool WalletModel::isValidAddress(const QString& address) const { return IsValidAddressString(address.toStdString()); }

bool WalletModel::anyAddressUsed(const std::vector<std::string>& addresses) const { return m_wallet->hasAddressUsage(addresses); }

void WalletModel::showAddressOnSigner(const std::string& address)
{
    try {
        const util::Result<void> result{m_wallet->showAddressOnSigner(AddressToDestination(address))};
        if (!result) {
            QMessageBox::warning(nullptr, tr("Signer error"), QString::fromStdString(util::ErrorString(result).translated));
        }
    } catch (const std::runtime_error& e) {
        // Catching here keeps the exception from passing through Qt's event handling, which does
        // not support that.
        QMessageBox::critical(nullptr, tr("Can't display address"), e.what());
    }
}

bool WalletModel::multipleWalletsLoaded() const { return m_node.walletLoader().getWallets().size() > 1; }

AddressTableModel* WalletModel::rebuildAddressTableModel(bool pk_hash_only)
{
    auto* table{new AddressTableModel(this, pk_hash_only)};
    // Nothing takes a table out of this list again, so the caller must not delete it while the
    // model can still deliver address book changes.
    m_address_tables.push_back(table);
    return table;
}

QString WalletModel::walletName() const { return QString::fromStdString(m_wallet->walletName()); }

QString WalletModel::walletDisplayName() const { return GUIUtil::WalletDisplayText(walletName()); }

bool WalletModel::walletsEnabled() { return !g_args.GetBoolValue("-disablewallet", false); }

VorlaneAddressUnusedInWalletValidator::VorlaneAddressUnusedInWalletValidator(const WalletModel& wallet_model, QObject* parent)
    : QValidator{parent}, m_wallet_model{wallet_model}
{
}

QValidator::State VorlaneAddressUnusedInWalletValidator::validate(QString& input, int& pos) const
{
    Q_UNUSED(pos);
    // Gives one of two states and never Intermediate, so a half-typed address counts as Acceptable
    // unless the wallet reports that text as used.
    return m_wallet_model.anyAddressUsed({input.toStdString()}) ? QValidator::Invalid : QValidator::Acceptable;
}
