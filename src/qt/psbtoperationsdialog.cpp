#include <qt/psbtoperationsdialog.h>
#include "ui_psbtoperationsdialog.h"

#include <qt/clientmodel.h>
#include <qt/guiutil_dialogs.h>
#include <qt/optionsmodel.h>
#include <qt/vorlaneunits.h>
#include <qt/walletmodel.h>

#include <common/messages.h>
#include <consensus/amount.h>
#include <interfaces/node.h>
#include <node/psbt.h>
#include <script/key_io.h>
#include <util/streams.h>
#include <util/strencodings.h>

#include <QFile>
#include <QPushButton>

#include <optional>

namespace {
/** The analysis, or nothing when the transaction's sizes are beyond what can be computed. */
std::optional<node::PSBTAnalysis> Analyze(const PartiallySignedTransaction& psbtx)
{
    if (!psbtx.tx) return std::nullopt;
    try {
        return node::AnalyzePSBT(psbtx);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string Serialized(const PartiallySignedTransaction& psbtx)
{
    DataStream stream;
    stream << psbtx;
    return std::string(reinterpret_cast<const char*>(stream.data()), stream.size());
}
} // namespace

PSBTOperationsDialog::PSBTOperationsDialog(QWidget* parent, WalletModel* wallet_model, ClientModel* client_model)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_form(new Ui_PSBTOperationsDialog), m_wallet_model{wallet_model}, m_client_model{client_model}
{
    m_form->setupUi(this);
    connect(m_form->signTransactionButton, &QPushButton::clicked, this, &PSBTOperationsDialog::signTransaction);
    connect(m_form->broadcastTransactionButton, &QPushButton::clicked, this, &PSBTOperationsDialog::broadcastTransaction);
    connect(m_form->copyToClipboardButton, &QPushButton::clicked, this, &PSBTOperationsDialog::copyToClipboard);
    connect(m_form->saveButton, &QPushButton::clicked, this, &PSBTOperationsDialog::saveTransaction);
    connect(m_form->closeButton, &QPushButton::clicked, this, &PSBTOperationsDialog::close);
    m_form->signTransactionButton->setEnabled(false);
    m_form->broadcastTransactionButton->setEnabled(false);
}

PSBTOperationsDialog::~PSBTOperationsDialog() { delete m_form; }

void PSBTOperationsDialog::loadPsbt(const PartiallySignedTransaction& psbtx)
{
    m_psbt = psbtx;
    PartiallySignedTransaction finalised{psbtx};
    bool complete{FinalizePsbt(finalised)};
    if (m_wallet_model) {
        size_t could_sign{0};
        const auto error{m_wallet_model->wallet().fillPsbt(1, /*sign=*/false, /*bip32derivs=*/true, &could_sign, m_psbt, complete)};
        if (error) {
            setStatusMessage(tr("Failed to load transaction: %1").arg(QString::fromStdString(common::PSBTErrorString(*error).translated)), Failure);
            return;
        }
        m_form->signTransactionButton->setEnabled(!complete && !m_wallet_model->wallet().privateKeysDisabled() && could_sign > 0);
    } else {
        m_form->signTransactionButton->setEnabled(false);
    }
    m_form->broadcastTransactionButton->setEnabled(complete);
    refreshView();
}

void PSBTOperationsDialog::signTransaction()
{
    // The button stays disabled without a wallet; the slot may still be invoked.
    if (!m_wallet_model) return;
    const WalletModel::UnlockGuard guard{m_wallet_model->beginUnlock()};
    size_t n_signed{0};
    bool complete{false};
    const auto error{m_wallet_model->wallet().fillPsbt(0, /*sign=*/true, /*bip32derivs=*/true, &n_signed, m_psbt, complete)};
    if (error) {
        setStatusMessage(tr("Failed to sign transaction: %1").arg(QString::fromStdString(common::PSBTErrorString(*error).translated)), Failure);
        return;
    }
    refreshView();
    if (complete) {
        setStatusMessage(tr("Signed transaction successfully. Transaction is ready to broadcast."), Normal);
        m_form->broadcastTransactionButton->setEnabled(true);
    } else if (!guard.isValid()) {
        setStatusMessage(tr("Cannot sign inputs while wallet is locked."), Caution);
    } else if (n_signed > 0) {
        setStatusMessage(tr("Signed %n input(s), but more signatures are still required.", "", int(n_signed)), Normal);
    } else {
        setStatusMessage(tr("Could not sign any more inputs."), Caution);
    }
}

void PSBTOperationsDialog::broadcastTransaction()
{
    CMutableTransaction mtx;
    if (!FinalizeAndExtractPSBT(m_psbt, mtx)) {
        setStatusMessage(tr("Unknown error processing transaction."), Failure);
        return;
    }
    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    std::string err_string;
    const node::TransactionError result{m_client_model->node().submitTransaction(tx, MAX_BROADCAST_FEE_RATE, err_string)};
    if (result != node::TransactionError::OK) {
        setStatusMessage(tr("Transaction broadcast failed: %1").arg(QString::fromStdString(common::TransactionErrorString(result).translated)), Failure);
        return;
    }
    setStatusMessage(tr("Transaction broadcast successfully! Transaction ID: %1").arg(QString::fromStdString(tx->GetHash().GetHex())), Normal);
}

void PSBTOperationsDialog::copyToClipboard()
{
    GUIUtil::CopyToClipboard(QString::fromStdString(Base64Encode(Serialized(m_psbt))));
    setStatusMessage(tr("PSBT copied to clipboard."), Normal);
}

QString PSBTOperationsDialog::suggestedFileName() const
{
    const VorlaneUnit unit{m_client_model->optionsModel()->getDisplayUnit()};
    QStringList parts;
    if (m_psbt.tx) {
        for (const CTxOut& out : m_psbt.tx->vout) {
            CTxDestination dest;
            const QString address{ExtractDestination(out.scriptPubKey, dest) ? QString::fromStdString(DestinationToAddress(dest)) : QString()};
            QString amount{VorlaneUnits::formatAmount(unit, out.nValue, false, VorlaneUnits::SEPARATORS_NEVER, false)};
            if (unit == VorlaneUnit::TOKEN) amount += VorlaneUnits::shortName(unit);
            parts.append(address + "-" + amount);
        }
    }
    return parts.join("-") + ".psbt";
}

void PSBTOperationsDialog::saveTransaction()
{
    const std::string bytes{Serialized(m_psbt)};
    const QString path{GUIUtil::AskSaveFileName(this, tr("Save Transaction Data"), suggestedFileName(),
                                                tr("Partially Signed Transaction (Binary)") + QStringLiteral(" (*.psbt)"), nullptr)};
    if (path.isEmpty()) return;
    QFile file{QString::fromLocal8Bit(path.toLocal8Bit())};
    bool saved{file.open(QIODevice::WriteOnly | QIODevice::Truncate)};
    saved = saved && file.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
    saved = saved && file.flush();
    if (file.isOpen()) file.close();
    saved = saved && file.error() == QFileDevice::NoError;
    if (!saved) {
        setStatusMessage(tr("Failed to save PSBT to disk."), Failure);
        return;
    }
    setStatusMessage(tr("PSBT saved to disk."), Normal);
}

QString PSBTOperationsDialog::describeTransaction(const PartiallySignedTransaction& psbtx)
{
    const OptionsModel* options{m_client_model->optionsModel()};
    const QFont font{options->moneyFont()};
    const VorlaneUnit unit{options->getDisplayUnit()};
    const auto amount = [&](CAmount value, VorlaneUnit in_unit) {
        return VorlaneUnits::formatAmountHtml(font, in_unit, value, false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS);
    };

    QString text;
    CAmount total{0};
    bool total_in_range{true};
    if (psbtx.tx) {
        for (const CTxOut& out : psbtx.tx->vout) {
            CTxDestination dest;
            const QString address{ExtractDestination(out.scriptPubKey, dest) ? QString::fromStdString(DestinationToAddress(dest)) : QString()};
            // Outputs come from outside: add only what keeps the sum in the money range.
            if (!MoneyRange(out.nValue) || !MoneyRange(total + out.nValue)) {
                total_in_range = false;
            } else {
                total += out.nValue;
            }
            text += " * " + tr("Sends %1 to %2").arg(amount(out.nValue, VorlaneUnit::COIN), address);
            if (m_wallet_model && m_wallet_model->wallet().isMineOutput(out) != wallet::ISMINE_NO) {
                text += " (" + tr("own address") + ")";
            }
            text += "<br>";
        }
    }

    const std::optional<node::PSBTAnalysis> analysis{Analyze(psbtx)};
    text += " * ";
    if (analysis && analysis->fee && total_in_range) {
        text += tr("Pays transaction fee: ") + amount(*analysis->fee, VorlaneUnit::COIN) + "<hr />";
        text += QStringLiteral("<b>%1</b>: <b>%2</b>").arg(tr("Total Amount"), amount(total, unit));
        QStringList alternatives;
        for (const VorlaneUnit other : VorlaneUnits::unitList()) {
            if (other != unit) alternatives.append(amount(total, other));
        }
        text += QStringLiteral("<br /><span style='font-size:10pt; font-weight:normal;'>(=%1)</span>").arg(alternatives.join(" " + tr("or") + " "));
    } else {
        text += tr("Unable to calculate transaction fee or total transaction amount.");
    }

    const size_t unsigned_inputs{psbtx.tx ? CountUnsignedPsbtInputs(psbtx) : 0};
    if (unsigned_inputs > 0) {
        text += "<br><br>" + tr("Transaction has %n unsigned input(s).", "", int(unsigned_inputs));
    }
    return text;
}

size_t PSBTOperationsDialog::countSignableInputs()
{
    if (!m_wallet_model) return 0;
    size_t n_could_sign{0};
    bool complete{false};
    const auto error{m_wallet_model->wallet().fillPsbt(1, /*sign=*/false, /*bip32derivs=*/false, &n_could_sign, m_psbt, complete)};
    return error ? 0 : n_could_sign;
}

void PSBTOperationsDialog::refreshStatus(const PartiallySignedTransaction& psbtx)
{
    const std::optional<node::PSBTAnalysis> analysis{Analyze(psbtx)};
    const size_t signable{countSignableInputs()};
    const PSBTRole next{analysis ? analysis->next : PSBTRole::CREATOR};
    const QString needs{tr("Transaction still needs signature(s).")};
    switch (next) {
    case PSBTRole::UPDATER:
        setStatusMessage(tr("Transaction is missing some information about inputs."), Caution);
        break;
    case PSBTRole::SIGNER:
        if (!m_wallet_model) {
            setStatusMessage(needs + " " + tr("(But no wallet is loaded.)"), Caution);
        } else if (m_wallet_model->wallet().privateKeysDisabled()) {
            setStatusMessage(needs + " " + tr("(But this wallet cannot sign transactions.)"), Caution);
        } else if (signable == 0) {
            setStatusMessage(needs + " " + tr("(But this wallet does not have the right keys.)"), Caution);
        } else {
            setStatusMessage(needs, Normal);
        }
        break;
    case PSBTRole::FINALIZER:
    case PSBTRole::EXTRACTOR:
        setStatusMessage(tr("Transaction is fully signed and ready for broadcast."), Normal);
        break;
    default:
        setStatusMessage(tr("Transaction status is unknown."), Failure);
        break;
    }
}

void PSBTOperationsDialog::refreshView()
{
    m_form->transactionDescription->setText(describeTransaction(m_psbt));
    refreshStatus(m_psbt);
}

void PSBTOperationsDialog::setStatusMessage(const QString& message, StatusSeverity severity)
{
    m_form->statusBar->setText(message);
    switch (severity) {
    case Normal:
        m_form->statusBar->setStyleSheet(QStringLiteral("QLabel { background-color : lightgreen }"));
        break;
    case Caution:
        m_form->statusBar->setStyleSheet(QStringLiteral("QLabel { background-color : orange }"));
        break;
    case Failure:
        m_form->statusBar->setStyleSheet(QStringLiteral("QLabel { background-color : red }"));
        break;
    }
    m_form->statusBar->show();
}
