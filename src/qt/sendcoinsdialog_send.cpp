// The send page's road from the Send button to the wallet: validating the rows, preparing the
// payment, the quantum-safety and already-paid questions, the timed confirmation, and then
// committing, signing on an external signer or handing an unsigned PSBT to the PSBT dialog.

#include <qt/sendcoinsdialog.h>
#include "ui_sendcoinsdialog.h"

#include <qt/guiutil_dialogs.h>
#include <qt/guiutil_format.h>
#include <qt/optionsmodel.h>
#include <qt/pendingwallettransaction.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/vorlaneunits.h>
#include <qt/walletmodel.h>

#include <common/messages.h>
#include <psbt.h>
#include <script/key_io.h>
#include <script/outputtype.h>
#include <wallet/coincontrol.h>

#include <QCheckBox>
#include <QMessageBox>
#include <QScrollArea>

#include <map>
#include <stdexcept>

namespace {
// The style reportSendStatus gives its message unless the status picks another; SendCreationFailed
// is the one that does.
constexpr unsigned int STYLE_WARNING{0x10000401};
/** Seconds the "Override" button of the already-paid box stays locked. */
constexpr int REUSE_CONFIRM_DELAY{10};

// What the wallet already paid to one address, gathered by confirmAddressReuse. A summary is
// created together with its first payment, so count is at least 1 and first_time equals last_time
// until a second payment is merged in.
struct AddressUsageSummary {
    CAmount total{0};
    int count{0};
    int64_t first_time{0};
    int64_t last_time{0};
};
} // namespace

// Each step either passes on to the next or leaves the page as it was, for another try. From the
// first box onward m_new_recipient_allowed is false, because a box runs an event loop in which
// other requests can arrive while this payment is being decided. Each exit after that point must
// therefore set it back to true, or the page would keep refusing new recipients.
void SendCoinsDialog::sendButtonClicked(bool)
{
    if (!model || !model->optionsModel()) return;

    QList<SendCoinsRecipient> recipients;
    // Nothing has been locked yet, so this exit has no flag to restore.
    if (!takeRecipients(recipients)) return;

    // The question needs only the recipients, so it comes before the wallet asks for its
    // passphrase: a No must not have cost the user an unlock.
    if (needsQuantumQuestion(recipients)) {
        m_new_recipient_allowed = false;
        const auto answer{QMessageBox::warning(this, windowTitle(),
                                               tr("SegWit is cheap, not quantum-safe (secp256k1). The payment still goes. Send anyway?"),
                                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No)};
        if (answer != QMessageBox::Yes) {
            m_new_recipient_allowed = true;
            return;
        }
    }

    QString question;
    QString informative_text;
    QString detailed_text;
    // On failure composeSendQuestion has already reported the reason and restored
    // m_new_recipient_allowed, hence the bare return.
    if (!composeSendQuestion(recipients, question, informative_text, detailed_text)) return;

    // Must follow composeSendQuestion, since the check reads its recipients from
    // m_current_transaction.
    if (!confirmAddressReuse()) {
        m_new_recipient_allowed = true;
        return;
    }

    interfaces::Wallet& wallet{model->wallet()};
    // False for a wallet with neither private keys nor an external signer: it can only produce a
    // PSBT. composeSendQuestion tests the same condition to choose its wording, so the two must
    // change together.
    const bool send_allowed{!wallet.privateKeysDisabled() || wallet.hasExternalSigner()};
    auto* confirm = new SendConfirmationDialog(tr("Confirm send coins"), question, informative_text, detailed_text,
                                               SEND_CONFIRM_DELAY, send_allowed, model->optionsModel()->getEnablePSBT(), this);
    confirm->setSelfDelete(true);
    const int result{confirm->exec()};

    // Whatever is not Save or Yes, such as a cancelled or closed box, stops here. The prepared
    // transaction stays in m_current_transaction until takeRecipients drops it at the next
    // attempt.
    if (result != QMessageBox::Save && result != QMessageBox::Yes) {
        m_new_recipient_allowed = true;
        return;
    }

    // Set to true only once the payment was committed or handed to the PSBT dialog. After a
    // failure it stays false and the rows are kept, so the user can try again without retyping.
    bool clear_page{false};
    if (result == QMessageBox::Save) {
        PartiallySignedTransaction psbtx;
        if (unsignedPsbt(psbtx)) {
            openPsbtDialog(psbtx);
            clear_page = true;
        }
    } else if (wallet.hasExternalSigner()) {
        PartiallySignedTransaction psbtx;
        CMutableTransaction mtx;
        bool complete{false};
        // The order matters: signWithExternalSigner fills in the PSBT that unsignedPsbt builds,
        // and the device is not asked at all when building fails.
        if (unsignedPsbt(psbtx) && signWithExternalSigner(psbtx, mtx, complete)) {
            // Some signatures are still lacking, so there is nothing to commit. The partly signed
            // PSBT goes to the dialog instead, and the page counts as done.
            if (!complete) {
                openPsbtDialog(psbtx);
                clear_page = true;
            } else {
                // The prepared transaction lacks the signatures of the device, so the extracted
                // one has to replace it before commitSend and before its hash is announced.
                m_current_transaction->setTransaction(MakeTransactionRef(std::move(mtx)));
                // A payment the wallet could not store stays on the page; the model showed why.
                clear_page = model->commitSend(*m_current_transaction);
                if (clear_page) Q_EMIT coinsSent(m_current_transaction->transaction()->GetHash().ToUint256());
            }
        }
    } else {
        clear_page = model->commitSend(*m_current_transaction);
        // The hash is read from m_current_transaction, so the signal has to go out before the
        // reset at the end.
        if (clear_page) Q_EMIT coinsSent(m_current_transaction->transaction()->GetHash().ToUint256());
    }

    if (clear_page) {
        accept();
        // The coin selection outlives this payment. Left in place, it would restrict the next one
        // to the same coins, because composeSendQuestion turns off adding inputs whenever some are
        // selected.
        m_coin_selection->ClearSelectedInputs();
        coinControlUpdateLabels();
    }
    m_new_recipient_allowed = true;
    // Reset whether or not the send worked; a further attempt prepares a new transaction from the
    // rows.
    m_current_transaction.reset();
}

// Collects the recipients of the valid rows and returns true only if each row passed and there is
// at least one. On false the list may still hold the rows that were valid, so callers must not use
// it.
bool SendCoinsDialog::takeRecipients(QList<SendCoinsRecipient>& recipients)
{
    // A payment prepared by an earlier attempt is not this one's.
    m_current_transaction.reset();
    bool valid{true};
    // The loop does not stop at a bad row: checkEntry marks the fields, and the user should see
    // the faults of all rows at once.
    for (int i = 0; i < m_form->entries->count(); ++i) {
        auto* entry = qobject_cast<SendCoinsEntry*>(m_form->entries->itemAt(i)->widget());
        // The layout may hold widgets that are not recipient rows; the cast gives null for those.
        if (!entry) continue;
        if (entry->checkEntry(model->node())) {
            recipients.append(entry->currentRecipient());
        } else if (valid) {
            // Reached for the first bad row only, as valid is still true just then. With row 1
            // good and rows 2 and 3 bad, the page scrolls to row 2 and stays there.
            m_form->scrollArea->ensureWidgetVisible(entry, 50, 50);
            valid = false;
        } else {
            valid = false;
        }
    }
    return valid && !recipients.isEmpty();
}

// Prepares the payment and writes the texts of the confirmation box. On success it leaves
// m_current_transaction filled and m_new_recipient_allowed false, and the caller must restore the
// flag. On failure it restores the flag itself.
bool SendCoinsDialog::composeSendQuestion(const QList<SendCoinsRecipient>& recipients, QString& question, QString& informative_text,
                                          QString& detailed_text)
{
    m_new_recipient_allowed = false;
    // Held in a local until the function returns, so that it covers prepareSend below.
    const WalletModel::UnlockGuard guard{model->beginUnlock()};
    if (!guard.isValid()) {
        m_new_recipient_allowed = true;
        return false;
    }

    m_current_transaction = std::make_unique<PendingWalletTransaction>(recipients);
    syncCoinControl();
    wallet::CCoinControl coin_control{*m_coin_selection};
    // Coins picked by hand are a limit: the wallet may not add others to them. With none picked it
    // chooses freely. The change is made on a copy, so the page's own selection is untouched.
    coin_control.m_add_inputs = !m_coin_selection->HasSelectedInputs();
    const WalletModel::SendResult result{model->prepareSend(*m_current_transaction, coin_control)};

    const OptionsModel* options{model->optionsModel()};
    const QFont font{options->moneyFont()};
    const VorlaneUnit unit{options->getDisplayUnit()};
    const auto amount = [&](CAmount value, VorlaneUnit in_unit) {
        return VorlaneUnits::formatAmountHtml(font, in_unit, value, false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS);
    };
    // Read before the status is checked, because the message for SendExceedsBalanceWithFee names
    // the fee. For SendOk reportSendStatus shows nothing.
    const CAmount fee{m_current_transaction->fee()};
    reportSendStatus(result, amount(fee, unit));
    if (result.status != WalletModel::SendOk) {
        m_new_recipient_allowed = true;
        return false;
    }

    QStringList lines;
    for (const SendCoinsRecipient& recipient : m_current_transaction->recipients()) {
        QString value{amount(recipient.amount, unit)};
        if (model->multipleWalletsLoaded()) {
            // Wallet names and labels are free text placed in rich text, so they are escaped; a
            // label such as <b> would otherwise be taken as formatting.
            value = tr("%1 from wallet '%2'").arg(value, GUIUtil::EscapeHtml(model->walletName()));
        }
        if (recipient.label.isEmpty()) {
            lines.append(tr("%1 to %2").arg(value, recipient.address));
        } else {
            lines.append(tr("%1 to '%2'").arg(value, GUIUtil::EscapeHtml(recipient.label)) + QStringLiteral(" (%1)").arg(recipient.address));
        }
    }

    interfaces::Wallet& wallet{model->wallet()};
    question = tr("Do you want to create this transaction?") + "<br /><span style='font-size:10pt;'>";
    if (wallet.privateKeysDisabled() && !wallet.hasExternalSigner()) {
        question += tr("Please, review your transaction proposal. This will produce a Partially Signed Vorlane Transaction (PSBT) which you can save or copy and then sign with e.g. an offline %1 wallet, or a PSBT-compatible hardware wallet.").arg(QStringLiteral("Halmiret"));
    } else if (options->getEnablePSBT()) {
        question += tr("Please, review your transaction. You can create and send this transaction or create a Partially Signed Vorlane Transaction (PSBT), which you can save or copy and then sign with, e.g., an offline %1 wallet, or a PSBT-compatible hardware wallet.").arg(QStringLiteral("Halmiret"));
    } else {
        question += tr("Please, review your transaction.");
    }
    // This %1 stays open until the end of the function, where the recipient line or an empty
    // string fills it. Text appended in between must not bring in a place marker of its own, or
    // that final arg would fill it too.
    question += "</span>%1";
    if (fee > 0) {
        question += "<hr /><b>" + tr("Transaction fee") + "</b>";
        // Virtual bytes become kvB with three significant digits: 141 gives 0.141 and 12345 gives
        // 12.3.
        question += " (" + tr("%1 kvB", "PSBT transaction creation").arg(QString::number(m_current_transaction->virtualSize() / 1000.0, 'g', 3)) + "): ";
        question += "<span style='color:#aa0000; font-weight:bold;'>" + amount(fee, unit) + "</span><br />";
        question += "<span style='font-size:10pt; font-weight:normal;'>";
        question += m_form->optInRBF->isChecked() ? tr("You can increase the fee later (signals Replace-By-Fee, BIP-125).")
                                                  : tr("Not signalling Replace-By-Fee, BIP-125.");
        question += "</span>";
    }
    question += "<hr />";
    const CAmount total{m_current_transaction->totalAmount() + fee};
    question += QStringLiteral("<b>%1</b>: <b>%2</b>").arg(tr("Total Amount"), amount(total, unit));
    QStringList alternatives;
    // The total is repeated in each unit other than the one on display, joined by "or".
    for (const VorlaneUnit other : VorlaneUnits::unitList()) {
        if (other != unit) alternatives.append(amount(total, other));
    }
    question += QStringLiteral("<br /><span style='font-size:10pt; font-weight:normal;'>(=%1)</span>")
                    .arg(alternatives.join(" " + tr("or") + " "));

    // Several recipients would make the box too long, so they move to the details and the open
    // marker is filled with nothing. A single one is shown in the question itself.
    if (lines.size() > 1) {
        question = question.arg(QString());
        informative_text = tr("To review recipient list click \"Show Details…\"");
        detailed_text = lines.join("<br /><br />");
    } else {
        // front() needs a non-empty list; takeRecipients has already refused a page without
        // recipients.
        question = question.arg("<br /><br />" + lines.front());
    }
    return true;
}

// One BECH32 recipient is enough for the question. The addresses come from rows that passed
// checkEntry.
bool SendCoinsDialog::needsQuantumQuestion(const QList<SendCoinsRecipient>& recipients)
{
    for (const SendCoinsRecipient& recipient : recipients) {
        const auto type{OutputTypeOfDestination(AddressToDestination(recipient.address.toStdString()))};
        if (type == OutputType::BECH32) return true;
    }
    // Applies even if no recipient is of that type, so a wallet whose default is BECH32 is asked
    // about on each send.
    return model->wallet().defaultAddressType() == OutputType::BECH32;
}

// Returning true lets the payment go on. It works in two stages: the warnings already shown in the
// rows decide whether to look at all, then the wallet's own payments supply the amounts and dates.
bool SendCoinsDialog::confirmAddressReuse()
{
    bool warned{false};
    for (int i = 0; i < m_form->entries->count(); ++i) {
        auto* entry = qobject_cast<SendCoinsEntry*>(m_form->entries->itemAt(i)->widget());
        if (entry && entry->showsReuseWarning()) warned = true;
    }
    // Without a warned row the wallet's transactions are not searched.
    if (!warned) return true;

    const QList<SendCoinsRecipient> recipients{m_current_transaction->recipients()};
    QStringList addresses;
    for (const SendCoinsRecipient& recipient : recipients) addresses.append(recipient.address);
    std::map<QString, AddressUsageSummary> usage;
    model->findAddressUsage(addresses, [&](const QString& address, const interfaces::WalletTx& wtx, unsigned int output_index) {
        // A missing transaction or an output index past its end counts as an amount of 0 rather
        // than being read out of range.
        const CAmount value{wtx.tx && output_index < wtx.tx->vout.size() ? wtx.tx->vout[output_index].nValue : 0};
        // The first payment to an address creates the summary, and later ones are merged whatever
        // order they come in. Amounts 5 at time 100 and then 3 at time 80 give total 8, count 2,
        // first_time 80 and last_time 100.
        auto [it, inserted] = usage.try_emplace(address, AddressUsageSummary{value, 1, wtx.time, wtx.time});
        if (inserted) return;
        AddressUsageSummary& summary{it->second};
        summary.total += value;
        ++summary.count;
        summary.first_time = std::min(summary.first_time, wtx.time);
        summary.last_time = std::max(summary.last_time, wtx.time);
    });
    // Only payments that stand count: an address whose every payment was replaced, conflicted
    // or abandoned was never paid.
    if (usage.empty()) return true;

    const OptionsModel* options{model->optionsModel()};
    QString details;
    // Walks the recipients rather than the map, so the details follow the order of the payment and
    // not that of the sorted addresses. Recipients never paid before are skipped.
    for (const SendCoinsRecipient& recipient : recipients) {
        const auto it{usage.find(recipient.address)};
        if (it == usage.end()) continue;
        const AddressUsageSummary& summary{it->second};
        if (!details.isEmpty()) details += "<br /><br />";
        const QString payee{recipient.label.isEmpty() ? recipient.address
                                                      : "'" + GUIUtil::EscapeHtml(recipient.label) + "' (" + recipient.address + ")"};
        const QString total{VorlaneUnits::formatAmountHtml(options->moneyFont(), options->getDisplayUnit(), summary.total, false,
                                                           VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS)};
        if (summary.count == 1) {
            details += tr("Sent %1 to %2 on %3").arg(total, payee, GUIUtil::DateText(summary.last_time));
        } else {
            details += tr("Sent %1 to %2 across %3 transactions from %4 through %5")
                           .arg(total, payee, QString::number(summary.count), GUIUtil::DateText(summary.first_time),
                                GUIUtil::DateText(summary.last_time));
        }
    }

    // The wording depends on how many recipients there are, not on how many were paid before: two
    // recipients with one known address give "some of these addresses".
    QString text{recipients.size() < 2 ? tr("You've already paid this address.") : tr("You've already paid some of these addresses.")};
    text += "<br /><br /><span style='font-size:10pt;'>";
    text += tr("Halmiret addresses are intended to only be used once, for a single payment. Sending to the same address again will harm the recipient's security, as well as the privacy of all Halmiret users!");
    text += "</span>";

    SendConfirmationDialog box(tr("Already paid"), text, QString(), details, REUSE_CONFIRM_DELAY, true, false, this);
    box.setIcon(QMessageBox::Warning);
    box.setConfirmButton(tr("Override"), QMessageBox::Ignore);
    box.setCancelButton(QMessageBox::Ok);
    return box.exec() != QMessageBox::Cancel;
}

// Turns the prepared transaction into a PSBT without signatures. It needs m_current_transaction
// and works on a copy, so the prepared transaction can still be committed. On false the error has
// been reported and psbtx must not be used.
bool SendCoinsDialog::unsignedPsbt(PartiallySignedTransaction& psbtx)
{
    CMutableTransaction mtx{*m_current_transaction->transaction()};
    // A wallet with keys hands back a signed transaction; a PSBT's unsigned transaction must
    // carry no scripts or witnesses, or no reader accepts it.
    for (CTxIn& input : mtx.vin) {
        input.scriptSig.clear();
        input.scriptWitness.SetNull();
    }
    psbtx = PartiallySignedTransaction{mtx};
    bool complete{false};
    // With sign false the wallet adds only what a signer needs to know, including the key
    // derivation paths.
    const auto error{model->wallet().fillPsbt(1, /*sign=*/false, /*bip32derivs=*/true, nullptr, psbtx, complete)};
    // A PSBT reported complete without having been signed here is refused just like an error.
    if (error || complete) {
        reportSendStatus({WalletModel::SendCreationFailed}, QString());
        return false;
    }
    return true;
}

// True means that the device answered, not that signing is finished: the caller must still look at
// complete. mtx holds a usable transaction only when complete is true. Each false return has
// already shown its own message.
bool SendCoinsDialog::signWithExternalSigner(PartiallySignedTransaction& psbtx, CMutableTransaction& mtx, bool& complete)
{
    std::optional<common::PSBTError> error;
    try {
        error = model->wallet().fillPsbt(1, /*sign=*/true, /*bip32derivs=*/true, nullptr, psbtx, complete);
    } catch (const std::runtime_error& e) {
        QMessageBox::critical(nullptr, tr("Sign failed"), e.what());
        return false;
    }
    // An empty optional compares unequal to each error code, so success falls through all of these
    // tests.
    if (error == common::PSBTError::SIGNER_NOT_FOUND) {
        const QString text{tr("External signer not found")};
        QMessageBox::critical(nullptr, text, text);
        return false;
    }
    if (error == common::PSBTError::SIGNER_FAILED) {
        const QString text{tr("External signer failure")};
        QMessageBox::critical(nullptr, text, text);
        return false;
    }
    if (error) {
        reportSendStatus({WalletModel::SendCreationFailed}, QString());
        const QString text{tr("Failed to sign PSBT")};
        QMessageBox::critical(nullptr, text, text);
        return false;
    }
    // Replaces the wallet's answer with the stricter one: true only if each input could be
    // finalized and the transaction was extracted into mtx.
    complete = FinalizeAndExtractPSBT(psbtx, mtx);
    return true;
}

void SendCoinsDialog::openPsbtDialog(const PartiallySignedTransaction& psbtx)
{
    // The page's own client model is preferred; the wallet model supplies one if the page has
    // none.
    auto* dialog = new PSBTOperationsDialog(this, model, m_client_model ? m_client_model : model->clientModel());
    dialog->loadPsbt(psbtx);
    // Not modal, so the send page can be used while the PSBT is still open.
    GUIUtil::ShowDialogWithModality(dialog, Qt::NonModal);
}

// Emits at most one message. SendOk and statuses not named here return without one. Only
// SendExceedsBalanceWithFee uses fee_text, so callers reporting something else may pass an empty
// string.
void SendCoinsDialog::reportSendStatus(const WalletModel::SendResult& result, const QString& fee_text)
{
    QString text;
    unsigned int style{STYLE_WARNING};
    switch (result.status) {
    case WalletModel::SendBadAmount:
        text = tr("The amount to pay must be larger than 0.");
        break;
    case WalletModel::SendBadAddress:
        text = tr("The recipient address is not valid. Please recheck.");
        break;
    case WalletModel::SendExceedsBalance:
        text = tr("The amount exceeds your balance.");
        break;
    case WalletModel::SendExceedsBalanceWithFee:
        text = tr("The total exceeds your balance when the %1 transaction fee is included.").arg(fee_text);
        break;
    case WalletModel::SendRepeatedAddress:
        text = tr("Duplicate address found: addresses should only be used once each.");
        break;
    case WalletModel::SendCreationFailed:
        text = tr("Transaction creation failed!");
        style = GUIUtil::MSG_STYLE_ERROR;
        break;
    case WalletModel::SendFeeAboveMaximum: {
        const OptionsModel* options{model->optionsModel()};
        // The amount named is the wallet's limit, not the fee that went over it.
        text = tr("A fee higher than %1 is considered an absurdly high fee.")
                   .arg(VorlaneUnits::formatAmountHtml(options->moneyFont(), options->getDisplayUnit(), model->wallet().defaultMaxTxFee(),
                                                       false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS));
        break;
    }
    case WalletModel::SendOk:
    default:
        return;
    }
    Q_EMIT message(tr("Send Coins"), text, style);
}
