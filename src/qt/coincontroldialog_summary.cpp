// The coin control summary: the estimate of a transaction spending the selected coins, and the
// row of labels that shows it (on the coin control dialog and on the send page).

#include <qt/coincontroldialog.h>

#include <consensus/min_fee.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <qt/optionsmodel.h>
#include <qt/vorlaneunits.h>
#include <qt/walletmodel.h>
#include <script/addresstype.h>
#include <script/modernsig.h>
#include <script/pubkey.h>
#include <script/script.h>
#include <util/serialize.h>
#include <wallet/coincontrol.h>

#include <QFont>
#include <QLabel>
#include <QTextDocumentFragment>

#include <algorithm>

#include <stdexcept>
#include <variant>
#include <vector>

QList<CAmount> CoinControlDialog::pendingAmounts;
bool CoinControlDialog::pendingSubtractFee{false};

namespace {

/** Outpoint (36), empty script length (1) and sequence (4) of an input without a script. */
constexpr uint32_t BARE_INPUT_BYTES{41};
// Counted for each output whatever its script, so a recipient with a longer script is not sized
// separately.
constexpr uint32_t OUTPUT_BYTES{34};
constexpr uint32_t KEY_HASH_INPUT_BYTES{148};
// The 32 bytes above the compressed figure are the longer public key: 65 bytes instead of 33.
constexpr uint32_t UNCOMPRESSED_KEY_HASH_INPUT_BYTES{180};

// A witness item is preceded by its length, which takes 1 byte below 253 and 3 bytes up to 65535:
// a 300-byte item counts 303, an empty one 1.
uint64_t WitnessItemBytes(uint64_t length) { return GetSizeOfCompactSize(length) + length; }

/** The witness an ML-DSA output will be spent with, in bytes (item count not included: the
 *  per-input witness byte of the size formula covers it); 0 for a script of unknown kind. */
uint64_t MlDsaWitnessBytes(const CScript& script)
{
    const ModernScriptMatch match{MatchModernScript(script)};
    if (!match) return 0;
    if (const auto* single = std::get_if<MlDsaKeyMatch>(&*match)) {
        if (!single->kind_object) return 0;
        return WitnessItemBytes(single->kind_object->PubKeySize()) + WitnessItemBytes(single->kind_object->SignatureSize());
    }
    // The match is one of two kinds, and a single key was dealt with above, so std::get cannot
    // throw here.
    const auto& policy{std::get<MlDsaPolicyMatch>(*match)};
    if (!policy.kind_object) return 0;
    // A present signer gives its key and signature as one item; an absent one an empty item.
    const uint64_t signer{WitnessItemBytes(policy.kind_object->PubKeySize() + policy.kind_object->SignatureSize())};
    // For 2 of 3 this is two full signer items and one single byte for the absent signer. The
    // subtraction relies on k being no greater than n.
    return uint64_t{policy.k} * signer + uint64_t(policy.n - policy.k) * WitnessItemBytes(0);
}

// Name of the dynamic property through which updateSummaryLabels hands the unformatted amount to
// summaryLabelNumber; both must use the same one.
const char* const PLAIN_AMOUNT_PROPERTY{"plainAmount"};

QString ApproximatelyPrefix() { return QStringLiteral("\u2248"); }

} // namespace

// Tries the script kinds from the most specific to the fallback: witness programs by version, then
// ML-DSA scripts, then key hashes whose public key the wallet knows. Whatever remains is sized
// like a compressed key hash input, so an unrecognised script still gives a figure instead of an
// error.
uint32_t CoinControlInputBytes(const CScript& script, interfaces::Wallet& wallet, bool& witness)
{
    int version{0};
    std::vector<unsigned char> program;
    if (script.MatchWitnessProgram(version, program)) {
        if (version == 0) {
            witness = true;
            return 67;
        }
        if (version == 1) {
            witness = true;
            return 57;
        }
        throw std::runtime_error("Trying to spend future segwit version script");
    }
    // Zero means the script is not an ML-DSA one of a known kind, and the search goes on below.
    // Otherwise the witness is divided by four and rounded up: 101 bytes give (101 + 3) / 4 = 26,
    // so the input counts 41 + 26 = 67.
    if (const uint64_t witness_bytes{MlDsaWitnessBytes(script)}) {
        witness = true;
        return BARE_INPUT_BYTES + uint32_t((witness_bytes + 3) / 4);
    }
    CTxDestination dest;
    if (ExtractDestination(script, dest)) {
        if (const auto* pkhash = std::get_if<PKHash>(&dest)) {
            CPubKey pubkey;
            if (wallet.pubKeyFromScript(script, KeyIdOfPKHash(*pkhash), pubkey)) {
                // A compressed public key starts with 0x02 or 0x03. The size is tested first so
                // that an empty key is never indexed.
                const bool compressed{pubkey.size() > 0 && (pubkey[0] == 0x02 || pubkey[0] == 0x03)};
                return compressed ? KEY_HASH_INPUT_BYTES : UNCOMPRESSED_KEY_HASH_INPUT_BYTES;
            }
        }
    }
    return KEY_HASH_INPUT_BYTES;
}

CoinControlFigures CoinControlDialog::computeFigures(wallet::CCoinControl& selection, WalletModel* wallet_model)
{
    CoinControlFigures figures;
    if (!wallet_model) return figures;
    for (const CAmount amount : pendingAmounts) figures.pay_amount += amount;

    interfaces::Wallet& wallet{wallet_model->wallet()};
    // A list of its own, because the loop pairs coins[i] with outpoints[i] while UnselectInput
    // changes the selection.
    const std::vector<COutPoint> outpoints{selection.ListSelectedInputs()};
    const std::vector<interfaces::WalletTxOut> coins{wallet.getCoinsForOutpoints(outpoints)};
    for (size_t i = 0; i < coins.size() && i < outpoints.size(); ++i) {
        const interfaces::WalletTxOut& coin{coins[i]};
        // Unknown or conflicted: left out, but the user's choice stays.
        if (coin.depth < 0) continue;
        if (coin.is_spent) {
            selection.UnselectInput(outpoints[i]);
            continue;
        }
        ++figures.quantity;
        figures.amount += coin.txout.nValue;
        figures.input_bytes += CoinControlInputBytes(coin.txout.scriptPubKey, wallet, figures.witness);
    }
    // Without a counted coin only pay_amount can differ from zero. Change stays 0 rather than
    // going negative, so an empty selection is not reported as insufficient funds.
    if (figures.quantity == 0) return figures;

    const auto n_recipients{uint32_t(pendingAmounts.size())};
    // One output more than there are recipients, for the change: two recipients give 3 * 34 = 102
    // bytes. With no recipients yet, one payment and one change output are assumed, 68 bytes.
    const uint32_t output_bytes{n_recipients > 0 ? OUTPUT_BYTES * (n_recipients + 1) : 2 * OUTPUT_BYTES};
    figures.size = figures.input_bytes + output_bytes + 10;
    // Once one coin has a witness, each counted coin adds a byte, including those without one. Two
    // 67-byte inputs and one recipient give 134 + 68 + 10 = 212, then 216.
    if (figures.witness) figures.size += 2 + figures.quantity;
    // When the recipients bear the fee and the coins match the payments exactly, there can be no
    // change output. It is taken off before the fee is computed, so the fee is for the smaller
    // size.
    if (pendingSubtractFee && figures.amount == figures.pay_amount) figures.size -= OUTPUT_BYTES;

    // The wallet's minimum already honours the consensus floor; the estimate never shows less.
    figures.fee = std::max(wallet.minimumFee(figures.size, selection, /*returned_target=*/nullptr, /*reason=*/nullptr),
                           ConsensusMinFee(figures.size));
    // With coins of 100000, payments of 90000 and a fee of 1000, the change is 9000, or 10000 when
    // the recipients bear the fee. Without a payment there is no change to work out and it stays
    // 0.
    if (figures.pay_amount > 0) {
        figures.change = figures.amount - figures.pay_amount;
        if (!pendingSubtractFee) figures.change -= figures.fee;
        if (figures.change > 0) {
            // No change address is requested for an estimate. One push byte and 24 zeros make a
            // 25-byte script, as long as a pay-to-pubkey-hash one, for the dust test.
            const CTxOut change_output{figures.change, CScript() << std::vector<unsigned char>(24, 0)};
            if (IsDustOutput(change_output, wallet_model->node().getDustRelayFeeRate())) {
                // Change too small to be an output goes to the fee: 200 left over with a fee of
                // 1000 shows a fee of 1200 and no change.
                figures.fee += figures.change;
                figures.change = 0;
                if (pendingSubtractFee) figures.size -= OUTPUT_BYTES;
            }
        }
        // Covers both exact change and change just given up as dust. The case where recipients
        // bear the fee has already had its output removed above, hence the second condition.
        if (figures.change == 0 && !pendingSubtractFee) figures.size -= OUTPUT_BYTES;
    }
    // What the coins are worth once the fee is paid, payments not deducted; it stops at 0 when the
    // fee exceeds the coins.
    figures.after_fee = std::max<CAmount>(figures.amount - figures.fee, 0);
    return figures;
}

void CoinControlDialog::updateSummaryLabels(wallet::CCoinControl& selection, WalletModel* wallet_model, QDialog* dialog)
{
    if (!wallet_model) return;
    const CoinControlFigures figures{computeFigures(selection, wallet_model)};

    VorlaneUnit unit{VorlaneUnits::unitList().first()};
    QFont font;
    if (const OptionsModel* options = wallet_model->optionsModel()) {
        unit = options->getDisplayUnit();
        font = options->moneyFont();
    }
    // Both dialogs that show the row must use these object names. Only the insufficient funds
    // label may be missing; the others are used without a null test.
    const auto find{[dialog](const char* name) { return dialog->findChild<QLabel*>(QLatin1String(name)); }};
    QLabel* quantity{find("labelCoinControlQuantity")};
    QLabel* amount{find("labelCoinControlAmount")};
    QLabel* fee{find("labelCoinControlFee")};
    QLabel* after_fee{find("labelCoinControlAfterFee")};
    QLabel* bytes{find("labelCoinControlBytes")};
    QLabel* change{find("labelCoinControlChange")};
    QLabel* change_text{find("labelCoinControlChangeText")};
    QLabel* fee_text{find("labelCoinControlFeeText")};
    QLabel* after_fee_text{find("labelCoinControlAfterFeeText")};
    QLabel* bytes_text{find("labelCoinControlBytesText")};
    QLabel* insufficient{find("labelCoinControlInsuffFunds")};

    const bool paying{figures.pay_amount > 0};
    change_text->setEnabled(paying);
    change->setEnabled(paying);

    const auto format{[&](CAmount value) {
        return VorlaneUnits::formatAmountHtml(font, unit, value, false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS);
    }};
    QString fee_html{format(figures.fee)};
    QString after_fee_html{format(figures.after_fee)};
    QString change_html{format(figures.change)};
    if (figures.fee > 0) {
        fee_html.prepend(ApproximatelyPrefix());
        after_fee_html.prepend(ApproximatelyPrefix());
        // When the recipients bear the fee, the change is the coins minus the payments and does
        // not depend on the estimated fee, so it is shown as exact.
        if (figures.change > 0 && !pendingSubtractFee) change_html.prepend(ApproximatelyPrefix());
    }
    quantity->setText(QString::number(figures.quantity));
    amount->setText(format(figures.amount));
    fee->setText(fee_html);
    after_fee->setText(after_fee_html);
    change->setText(change_html);
    // The copy actions give the plain number; the label itself holds markup.
    const auto keep_plain{[unit](QLabel* label, CAmount value) {
        label->setProperty(PLAIN_AMOUNT_PROPERTY, VorlaneUnits::formatAmount(unit, value, false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS, false));
    }};
    keep_plain(amount, figures.amount);
    keep_plain(fee, figures.fee);
    keep_plain(after_fee, figures.after_fee);
    keep_plain(change, figures.change);
    bytes->setText(figures.size == 0 ? QStringLiteral("0") : ApproximatelyPrefix() + QString::number(figures.size));

    // A fee of 1000 for 250 bytes gives 4 per byte. The size is 0 when no coin is counted, which
    // must not become a division by zero.
    const double per_byte{figures.size == 0 ? 0.0 : double(figures.fee) / double(figures.size)};
    const QString tool_tip{tr("Can vary +/- %1 token(s) per input.").arg(QString::number(per_byte, 'g', 6))};
    fee->setToolTip(tool_tip);
    after_fee->setToolTip(tool_tip);
    change->setToolTip(tool_tip);
    fee_text->setToolTip(fee->toolTip());
    after_fee_text->setToolTip(after_fee->toolTip());
    // The byte count gets no new tool tip above; its caption just takes over the one the label
    // already has.
    bytes_text->setToolTip(bytes->toolTip());
    change_text->setToolTip(change->toolTip());

    // Set on each update, so the warning also disappears once enough coins are selected.
    if (insufficient) insufficient->setVisible(figures.change < 0);
}

QString CoinControlDialog::summaryLabelNumber(const QLabel* label)
{
    const QVariant kept{label->property(PLAIN_AMOUNT_PROPERTY)};
    if (kept.isValid()) return kept.toString();
    // Not computed yet: the form's placeholder, plain text.
    QString plain{QTextDocumentFragment::fromHtml(label->text()).toPlainText()};
    plain.remove(ApproximatelyPrefix());
    // Cuts the unit off at the last space, so that spaces inside the number survive; a text
    // without a space is kept whole.
    const int unit_at{plain.lastIndexOf(QLatin1Char(' '))};
    if (unit_at >= 0) plain.truncate(unit_at);
    return plain.trimmed();
}
