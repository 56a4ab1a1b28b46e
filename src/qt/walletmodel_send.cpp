// The wallet model's payment operations: preparing and committing a payment, the earlier-payment
// lookup and fee bumping.

#include <qt/walletmodel.h>

#include <qt/clientmodel.h>
#include <qt/guiutil_dialogs.h>
#include <qt/optionsmodel.h>
#include <qt/pendingwallettransaction.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/vorlaneunits.h>

#include <policy/rbf.h>
#include <psbt.h>
#include <script/key_io.h>
#include <util/streams.h>
#include <wallet/coincontrol.h>
#include <wallet/recipient.h>

#include <QMessageBox>
#include <QSet>

#include <map>
#include <vector>

namespace {

QString FirstError(const std::vector<bilingual_str>& errors)
{
    return errors.empty() ? QString() : QString::fromStdString(errors.front().translated);
}

/** Whether a wallet transaction paid, or may still pay, its outputs: confirmed, or unconfirmed
 *  and neither abandoned, conflicted by a block nor replaced (a replacement still in the pool
 *  stands in its own right). */
bool PaymentStands(interfaces::Wallet& wallet, const interfaces::WalletTx& wtx)
{
    interfaces::WalletTxStatus status;
    interfaces::WalletOrderForm order_form;
    bool in_mempool{false};
    int num_blocks{0};
    wallet.getTransactionDetails(wtx.tx->GetHash().ToUint256(), status, order_form, in_mempool, num_blocks);
    if (status.depth > 0) return true;
    if (status.depth < 0 || status.is_abandoned) return false;
    return in_mempool || !wtx.metadata.contains("replaced_by_txid");
}
} // namespace

WalletModel::SendResult WalletModel::prepareSend(PendingWalletTransaction& transaction, const wallet::CCoinControl& coin_control)
{
    const QList<SendCoinsRecipient> recipients{transaction.recipients()};
    if (recipients.empty()) return {SendOk};

    CAmount total{0};
    bool subtract_fee{false};
    QSet<QString> addresses;
    int counted{0};
    std::vector<wallet::CRecipient> wallet_recipients;
    for (const SendCoinsRecipient& recipient : recipients) {
        if (recipient.subtractFeeFromAmount) subtract_fee = true;
        if (!isValidAddress(recipient.address)) return {SendBadAddress};
        if (recipient.amount <= 0) return {SendBadAmount};
        addresses.insert(recipient.address);
        ++counted;
        wallet_recipients.push_back({AddressToDestination(recipient.address.toStdString()), recipient.amount, recipient.subtractFeeFromAmount});
        total += recipient.amount;
    }
    if (addresses.size() < counted) return {SendRepeatedAddress};

    const CAmount balance{spendableBalance(&coin_control)};
    if (total > balance) return {SendExceedsBalance};

    int change_pos{-1};
    CAmount fee{0};
    auto built{m_wallet->buildTransaction(wallet_recipients, coin_control, !m_wallet->privateKeysDisabled(), change_pos, fee)};
    transaction.transactionRef() = built ? *built : nullptr;
    transaction.setFee(fee);
    if (subtract_fee && built) transaction.redistributeAmounts(change_pos);

    if (!built) {
        if (!subtract_fee && total + fee > balance) return {SendExceedsBalanceWithFee};
        Q_EMIT message(tr("Send Coins"), QString::fromStdString(util::ErrorString(built).translated),
                       GUIUtil::MSG_STYLE_ERROR);
        return {SendCreationFailed};
    }
    if (fee > m_wallet->defaultMaxTxFee()) return {SendFeeAboveMaximum};
    return {SendOk};
}

bool WalletModel::commitSend(PendingWalletTransaction& transaction)
{
    const CTransactionRef tx{transaction.transaction()};
    if (!tx) return false;
    interfaces::WalletOrderForm order_form;
    for (const SendCoinsRecipient& recipient : transaction.recipients()) {
        if (!recipient.message.isEmpty()) order_form.emplace_back("Message", recipient.message.toStdString());
    }
    if (const util::Result<void> committed{m_wallet->commitBuiltTransaction(tx, {}, std::move(order_form))}; !committed) {
        Q_EMIT message(tr("Send Coins"), QString::fromStdString(util::ErrorString(committed).translated),
                       GUIUtil::MSG_STYLE_ERROR);
        return false;
    }

    DataStream stream;
    ParamsStream params{stream, TX_WITH_WITNESS};
    params << *tx;
    const QByteArray bytes(reinterpret_cast<const char*>(stream.data()), int(stream.size()));

    for (const SendCoinsRecipient& recipient : transaction.recipients()) {
        const CTxDestination dest{AddressToDestination(recipient.address.toStdString())};
        const std::string label{recipient.label.toStdString()};
        std::string stored;
        wallet::AddressPurpose purpose{wallet::AddressPurpose::SEND};
        bool labelled{true};
        if (!m_wallet->lookupAddressBookEntry(dest, &stored, nullptr, &purpose)) {
            labelled = m_wallet->setAddressBookEntry(dest, label, wallet::AddressPurpose::SEND);
        } else if (stored != label) {
            // The interface sets label and purpose together: the stored purpose goes back unchanged.
            labelled = m_wallet->setAddressBookEntry(dest, label, purpose);
        }
        if (!labelled) {
            // The payment is made; only its address book entry is missing.
            Q_EMIT message(tr("Send Coins"), tr("Error: the label could not be written to the wallet file"),
                           GUIUtil::MSG_STYLE_ERROR);
        }
        Q_EMIT coinsSent(this, recipient, bytes);
    }
    publishBalances(m_wallet->computeBalances());
    return true;
}

bool WalletModel::findAddressUsage(const QStringList& addresses, const AddressUsageCallback& callback)
{
    std::vector<std::string> texts;
    texts.reserve(addresses.size());
    for (const QString& address : addresses) texts.push_back(address.toStdString());
    struct Use {
        QString address;
        interfaces::WalletTx wtx;
        uint32_t output_index;
    };
    std::vector<Use> uses;
    m_wallet->findAddressUsage(texts, [&](const std::string& address, const interfaces::WalletTx& wtx, uint32_t output_index) {
        uses.push_back({QString::fromStdString(address), wtx, output_index});
    });
    // The statuses are read once the lookup has released the wallet, each transaction's once.
    std::map<uint256, bool> stands;
    bool any{false};
    for (const Use& use : uses) {
        if (!use.wtx.tx) continue;
        const auto [it, inserted] = stands.try_emplace(use.wtx.tx->GetHash().ToUint256(), false);
        if (inserted) it->second = PaymentStands(*m_wallet, use.wtx);
        if (!it->second) continue;
        callback(use.address, use.wtx, use.output_index);
        any = true;
    }
    return any;
}

bool WalletModel::bumpFee(const uint256& txid, uint256& new_txid)
{
    const CTransactionRef old_tx{m_wallet->findTransaction(txid)};
    wallet::CCoinControl coin_control;
    coin_control.m_replaceable = true;
    std::vector<bilingual_str> errors;
    CAmount old_fee{0};
    CAmount new_fee{0};
    CMutableTransaction mtx;
    if (!m_wallet->createFeeBump(txid, coin_control, errors, old_fee, new_fee, mtx)) {
        QMessageBox::critical(nullptr, tr("Fee bump error"), tr("Increasing transaction fee failed") + "<br />(" + FirstError(errors) + ")");
        return false;
    }

    const VorlaneUnit unit{m_options_model ? m_options_model->getDisplayUnit() : VorlaneUnit::COIN};
    const QFont font{m_options_model ? m_options_model->moneyFont() : QFont()};
    const auto amount = [&](CAmount value) {
        return VorlaneUnits::formatAmountHtml(font, unit, value, false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS);
    };
    QString question{tr("Do you want to increase the fee?")};
    question += "<br />";
    question += "<table style=\"text-align: left;\">";
    question += "<tr><td>" + tr("Current fee:") + "</td><td>" + amount(old_fee) + "</td></tr>";
    question += "<tr><td>" + tr("Increase:") + "</td><td>" + amount(new_fee - old_fee) + "</td></tr>";
    question += "<tr><td>" + tr("New fee:") + "</td><td>" + amount(new_fee) + "</td></tr></table>";
    if (m_options_model && m_options_model->getCoinControlFeatures()) {
        question += "<br><br>";
        question += tr("Warning: This may pay the additional fee by reducing change outputs or adding inputs, when necessary. It may add a new change output if one does not already exist. These changes may potentially leak privacy.");
    }
    if (old_tx && !HasReplaceableSequence(*old_tx)) {
        question += "<br><br>";
        question += tr("Warning: The old transaction did not enable BIP 125 replace-by-fee. You can still attempt to bump the fee, but it may encounter delays.");
    }

    const bool can_sign{!m_wallet->privateKeysDisabled() || m_wallet->hasExternalSigner()};
    auto* confirm = new SendConfirmationDialog(tr("Confirm fee bump"), question, QString(), QString(), SEND_CONFIRM_DELAY,
                                               can_sign, m_options_model && m_options_model->getEnablePSBT(), nullptr);
    confirm->setSelfDelete(true);
    const int answer{confirm->exec()};
    if (answer != QMessageBox::Yes && answer != QMessageBox::Save) return false;

    if (answer == QMessageBox::Save) {
        PartiallySignedTransaction psbtx{mtx};
        bool complete{false};
        const auto error{m_wallet->fillPsbt(1, /*sign=*/false, /*bip32derivs=*/true, nullptr, psbtx, complete)};
        if (error || complete || !m_client_model) {
            QMessageBox::critical(nullptr, tr("Fee bump error"), tr("Can't draft transaction."));
            return false;
        }
        auto* dialog = new PSBTOperationsDialog(nullptr, this, m_client_model);
        dialog->loadPsbt(psbtx);
        GUIUtil::ShowDialogWithModality(dialog, Qt::NonModal);
        return true;
    }

    const UnlockGuard guard{beginUnlock()};
    if (!guard.isValid()) return false;
    if (!m_wallet->signFeeBump(mtx)) {
        QMessageBox::critical(nullptr, tr("Fee bump error"), tr("Can't sign transaction."));
        return false;
    }
    if (!m_wallet->commitFeeBump(txid, std::move(mtx), errors, new_txid)) {
        QMessageBox::critical(nullptr, tr("Fee bump error"), tr("Could not commit transaction") + "<br />(" + FirstError(errors) + ")");
        return false;
    }
    return true;
}
