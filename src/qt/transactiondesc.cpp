/*
 * Builds one HTML string for a history row by appending fragments in reading order. A single
 * wallet call supplies the transaction, its status, its order form and the mempool flag, and the
 * rows that follow are derived from those. The amounts take one of three layouts: a coinbase with
 * no credit yet, a net gain shown as one figure, or a breakdown by inputs and outputs. The status
 * line and the merchant lookup depend on their arguments alone, so they can be called without a
 * wallet or a node.
 */
#include <qt/transactiondesc.h>

#include <coins/coin.h>
#include <kernel/tx_verify.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <qt/guiutil_format.h>
#include <qt/transactionrecord.h>
#include <script/addresstype.h>
#include <script/key_io.h>

#include <algorithm>

namespace {

/** Confirmations below which a transaction still reads as unconfirmed. */
constexpr int UNCONFIRMED_BELOW{16};
/** Counts every owned output, watch-only or spendable. */
constexpr wallet::isminetype ALL_OWNED{wallet::ISMINE_ALL};

// Inserts `value` as it stands, because formatted amounts carry markup of their own. Plain text
// from the wallet or the network must go through EscapeHtml before it is passed in.
QString Row(const QString& label, const QString& value) { return "<b>" + label + ":</b> " + value + "<br>"; }

/** The escaped address-book name and a blank, or nothing. */
QString NamePrefix(interfaces::Wallet& wallet, const CTxDestination& dest)
{
    std::string name;
    if (wallet.lookupAddressBookEntry(dest, &name, nullptr, nullptr) && !name.empty()) {
        return GUIUtil::EscapeHtml(name) + " ";
    }
    return {};
}

// A missing key and a stored empty value give the same result, so callers test only for emptiness.
std::string Value(const interfaces::WalletValueMap& values, const char* key)
{
    const auto it{values.find(key)};
    return it == values.end() ? std::string{} : it->second;
}

} // namespace

// The sign of the depth selects the wording: -3 reads as a conflict with a transaction of 3
// confirmations, 0 adds the mempool state, 15 reads "15/unconfirmed" and 16 reads "16
// confirmations".
QString TransactionDesc::statusText(const interfaces::WalletTxStatus& status, bool in_mempool)
{
    // Widened before the negation, since the lowest int has no positive counterpart in its own
    // type.
    if (status.depth < 0) return tr("conflicted with a transaction with %1 confirmations").arg(-qint64(status.depth));
    if (status.depth == 0) {
        QString text{in_mempool ? tr("0/unconfirmed, in memory pool") : tr("0/unconfirmed, not in memory pool")};
        if (status.is_abandoned) text += ", " + tr("abandoned");
        return text;
    }
    // A transaction ahead of the sync stays unconfirmed at any positive depth: 20 then reads
    // "20/unconfirmed".
    if (status.depth < UNCONFIRMED_BELOW || status.is_ahead_of_sync) return tr("%1/unconfirmed").arg(status.depth);
    return tr("%1 confirmations").arg(status.depth);
}

// Searches the raw bytes for markers instead of parsing the request: first the signature type,
// then the second commonName, then the type byte, length byte and text that follow it. The
// certificate is not checked in any way, which is why the caller labels the result as unverified.
bool TransactionDesc::paymentRequestMerchant(const std::string& request, QString& merchant)
{
    using namespace std::string_literals;
    // The byte before each name is its length, 11 for "x509+sha256" and 9 for "x509+sha1", so the
    // bare words elsewhere in the request do not match.
    const bool sha256{request.find("\x12\x0b"s "x509+sha256") != std::string::npos};
    if (!sha256 && request.find("\x12\x09"s "x509+sha1") == std::string::npos) return false;

    // The issuer's name comes before the subject's: the second commonName is the merchant.
    static const std::string COMMON_NAME{"\x06\x03\x55\x04\x03"};
    const size_t first{request.find(COMMON_NAME)};
    if (first == std::string::npos) return false;
    const size_t second{request.find(COMMON_NAME, first + COMMON_NAME.size())};
    if (second == std::string::npos) return false;

    size_t pos{second + COMMON_NAME.size()};
    // Both the type byte and the length byte must exist before either is read.
    if (pos + 2 > request.size()) return false;
    const unsigned char type{static_cast<unsigned char>(request[pos])};
    // Accepts the DER types UTF8String (0x0C) and PrintableString (0x13). The latter is plain
    // ASCII, so decoding as UTF-8 below suits both.
    if (type != 0x0C && type != 0x13) return false;
    // A byte up to 0x7F is the length itself: 0x0B takes the 11 bytes after it.
    const int length{static_cast<signed char>(request[pos + 1])};
    pos += 2;
    std::string name;
    if (length >= 0) {
        // A stated length beyond the end means a cut-off request: no name rather than a guess.
        if (pos + size_t(length) > request.size()) return false;
        name = request.substr(pos, length);
    } else if (length == -1) {
        const size_t end{request.find('\0', pos)};
        name = request.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    }
    merchant = QString::fromUtf8(name.data(), int(name.size()));
    return true;
}

QString TransactionDesc::detailsHtml(interfaces::Node& node, interfaces::Wallet& wallet, const TransactionRecord& rec,
                                     VorlaneUnit unit, const QFont& amount_font)
{
    // Returns HTML, so its result goes into the document without escaping. The font and unit are
    // captured by reference and are used only during this call.
    const auto amount{[&](CAmount value, bool plus = false) {
        return VorlaneUnits::formatAmountHtml(amount_font, unit, value, plus, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS);
    }};

    interfaces::WalletTxStatus status;
    interfaces::WalletOrderForm order_form;
    bool in_mempool{false};
    int num_blocks{0};
    // One call fills all the outputs, so the status and mempool flag belong to the same lookup as
    // the transaction. A null `tx` in the result means there is nothing to describe.
    const interfaces::WalletTx wtx{wallet.getTransactionDetails(rec.txid, status, order_form, in_mempool, num_blocks)};

    QString html;
    html.reserve(4000);
    html += "<html><font face='verdana, arial, helvetica, sans-serif'>";
    if (!wtx.tx) {
        // The wallet no longer holds it: nothing to explain beyond which transaction it was.
        html += Row(tr("Transaction ID"), rec.txidHex());
        // This early return has to close the tags itself, as the end of the method does for the
        // full document.
        html += "</font></html>";
        return html;
    }
    const CTransaction& tx{*wtx.tx};
    // Negative when the wallet lost funds: a debit of 100 with 39 coming back gives -61. The sign
    // picks the layout of the amounts below.
    const CAmount net{wtx.credit - wtx.debit};
    const auto& values{wtx.metadata};

    html += Row(tr("Status"), statusText(status, in_mempool));
    // A time of zero counts as unknown and leaves the value blank.
    html += Row(tr("Date"), wtx.time ? GUIUtil::DateTimeText(qint64(wtx.time)) : QString());

    // The first source that applies wins: generated coins, then a recorded "from", then the
    // receiving address of a net gain. A spend without a recorded "from" gets no row here.
    if (wtx.is_coinbase) {
        html += Row(tr("Source"), tr("Generated"));
    } else if (!Value(values, "from").empty()) {
        html += Row(tr("From"), GUIUtil::EscapeHtml(Value(values, "from")));
    } else if (net > 0) {
        const CTxDestination dest{AddressToDestination(rec.address)};
        std::string name;
        wallet::isminetype mine{wallet::ISMINE_NO};
        // The rows appear only for a decodable address that is in the address book; otherwise the
        // section is left out.
        if (IsValidDestination(dest) && wallet.lookupAddressBookEntry(dest, &name, &mine, nullptr)) {
            html += Row(tr("From"), tr("unknown"));
            const QString owned{mine == wallet::ISMINE_SPENDABLE ? tr("own address") : tr("watch-only")};
            html += "<b>" + tr("To") + ":</b> " + GUIUtil::EscapeHtml(rec.address);
            html += name.empty() ? " (" + owned + ")" : " (" + owned + ", " + tr("label") + ": " + GUIUtil::EscapeHtml(name) + ")";
            html += "<br>";
        }
    }

    // Kept for later as well: a recorded recipient suppresses the "To" row of each output in the
    // breakdown below.
    const std::string to{Value(values, "to")};
    if (!to.empty()) {
        const CTxDestination dest{AddressToDestination(to)};
        // Text that does not decode to an address is still shown, only without an address-book
        // name.
        html += "<b>" + tr("To") + ":</b> " + (IsValidDestination(dest) ? NamePrefix(wallet, dest) : QString());
        html += GUIUtil::EscapeHtml(to) + "<br>";
    }

    if (wtx.is_coinbase && wtx.credit == 0) {
        html += "<b>" + tr("Credit") + ":</b> ";
        if (status.is_confirmed) {
            CAmount unmatured{0};
            // The wallet's credit is zero in this branch, so the pending amount is summed from the
            // outputs, watch-only ones included.
            for (const CTxOut& out : tx.vout) unmatured += wallet.getOutputCredit(out, ALL_OWNED);
            html += amount(unmatured) + " (" + tr("matures in %n more block(s)", "", status.blocks_to_maturity) + ")";
        } else {
            html += "(" + tr("not accepted") + ")";
        }
        html += "<br>";
    } else if (net > 0) {
        html += Row(tr("Credit"), amount(net));
    } else {
        // Each minimum yields the weakest ownership in its list, which relies on ISMINE_NO being
        // the lowest value and ISMINE_SPENDABLE the highest. A single foreign input therefore
        // makes `from_me` ISMINE_NO, while `to_me` stays above it only if every output is owned.
        wallet::isminetype from_me{wallet::ISMINE_SPENDABLE};
        for (const auto mine : wtx.input_mine) from_me = std::min(from_me, mine);
        wallet::isminetype to_me{wallet::ISMINE_SPENDABLE};
        for (const auto mine : wtx.output_mine) to_me = std::min(to_me, mine);

        // With a foreign input among them, the outputs cannot be attributed to this wallet's
        // payment, so only the wallet's own inputs and outputs are listed, without a fee.
        if (from_me == wallet::ISMINE_NO) {
            for (size_t i = 0; i < tx.vin.size() && i < wtx.input_mine.size(); ++i) {
                if (wtx.input_mine[i] != wallet::ISMINE_NO) html += Row(tr("Debit"), amount(-wallet.getInputDebit(tx.vin[i], ALL_OWNED)));
            }
            for (size_t i = 0; i < tx.vout.size() && i < wtx.output_mine.size(); ++i) {
                if (wtx.output_mine[i] != wallet::ISMINE_NO) html += Row(tr("Credit"), amount(wallet.getOutputCredit(tx.vout[i], ALL_OWNED)));
            }
        } else {
            if (from_me == wallet::ISMINE_WATCH_ONLY) html += Row(tr("From"), tr("watch-only"));
            for (size_t i = 0; i < tx.vout.size(); ++i) {
                const CTxOut& out{tx.vout[i]};
                // An output beyond the end of the ownership list counts as foreign.
                const wallet::isminetype mine{i < wtx.output_mine.size() ? wtx.output_mine[i] : wallet::ISMINE_NO};
                // Leaves out what returns to the wallet, such as change. With spendable inputs of
                // 100 and outputs of 60 to someone else and 39 back, only the 60 is listed.
                if (mine == wallet::ISMINE_SPENDABLE && from_me == wallet::ISMINE_SPENDABLE) continue;
                CTxDestination dest;
                // A script without an address gets no "To" row, but its debit is still shown.
                if (to.empty() && ExtractDestination(out.scriptPubKey, dest)) {
                    html += "<b>" + tr("To") + ":</b> " + NamePrefix(wallet, dest);
                    html += GUIUtil::EscapeHtml(DestinationToAddress(dest));
                    if (mine == wallet::ISMINE_SPENDABLE) {
                        html += " (" + tr("own address") + ")";
                    } else if (mine & wallet::ISMINE_WATCH_ONLY) {
                        html += " (" + tr("watch-only") + ")";
                    }
                    html += "<br>";
                }
                html += Row(tr("Debit"), amount(-out.nValue));
                // An owned output that was not skipped gets a debit and a credit of the same size,
                // so the pair cancels out.
                if (mine != wallet::ISMINE_NO) html += Row(tr("Credit"), amount(out.nValue));
            }
            // Every output is owned, so this is a payment to oneself. The moved value leaves out
            // change: a credit of 99 with change of 39 gives rows of -60 and 60.
            if (to_me != wallet::ISMINE_NO) {
                const CAmount value{wtx.credit - wtx.change};
                html += Row(tr("Total debit"), amount(-value));
                html += Row(tr("Total credit"), amount(value));
            }
            // Valid only in this branch, where every input is the wallet's and the debit covers
            // them all: 100 in and 99 out leaves a fee of 1.
            const CAmount fee{wtx.debit - tx.GetValueOut()};
            if (fee > 0) html += Row(tr("Transaction fee"), amount(-fee));
        }
    }

    html += Row(tr("Net amount"), amount(net, true));

    const std::string message{Value(values, "message")};
    if (!message.empty()) html += "<br><b>" + tr("Message") + ":</b><br>" + GUIUtil::EscapeHtml(message, true) + "<br>";
    const std::string comment{Value(values, "comment")};
    if (!comment.empty()) html += "<br><b>" + tr("Comment") + ":</b><br>" + GUIUtil::EscapeHtml(comment, true) + "<br>";

    html += Row(tr("Transaction ID"), rec.txidHex());
    html += "<b>" + tr("Transaction total size") + ":</b> " + QString::number(CheckedSerializeSize(tx)) + " bytes<br>";
    html += "<b>" + tr("Transaction virtual size") + ":</b> " + QString::number(GetTransactionVirtualSize(tx, 0, 0)) + " bytes<br>";
    html += Row(tr("Output index"), QString::number(rec.outputPos()));

    // Entries with other keys are passed over, and a payment request without a readable merchant
    // adds no row.
    for (const auto& [key, value] : order_form) {
        if (key == "Message") {
            html += "<br><b>" + tr("Message") + ":</b><br>" + GUIUtil::EscapeHtml(value, true) + "<br>";
        } else if (key == "PaymentRequest") {
            QString merchant;
            if (paymentRequestMerchant(value, merchant)) {
                html += Row(tr("Merchant"), GUIUtil::EscapeHtml(tr("%1 (Certificate was not verified)").arg(merchant)));
            }
        }
    }

    if (wtx.is_coinbase) {
        html += "<br>" + tr("Generated coins must mature %1 blocks before they can be spent. When you generated this block, it was broadcast to the network to be added to the block chain. If it fails to get into the chain, its state will change to \"not accepted\" and it won't be spendable. This may occasionally happen if another node generates a block within a few seconds of yours.").arg(COINBASE_MATURITY + 1) + "<br>";
    }

    // Any enabled log category turns this part on. It lists owned inputs and outputs whichever
    // layout was used above, so amounts may appear a second time.
    if (node.getEnabledLogCategories() != 0) {
        html += "<hr><br>" + tr("Debug information") + "<br><br>";
        for (const CTxIn& in : tx.vin) {
            if (wallet.isMineInput(in) != wallet::ISMINE_NO) html += Row(tr("Debit"), amount(-wallet.getInputDebit(in, ALL_OWNED)));
        }
        for (const CTxOut& out : tx.vout) {
            if (wallet.isMineOutput(out) != wallet::ISMINE_NO) html += Row(tr("Credit"), amount(wallet.getOutputCredit(out, ALL_OWNED)));
        }
        html += "<br><b>" + tr("Transaction") + ":</b><br>" + GUIUtil::EscapeHtml(tx.ToString(), true);
        html += "<br><b>" + tr("Inputs") + ":</b><ul>";
        for (const CTxIn& in : tx.vin) {
            // The node finds only outputs that are still unspent, so inputs whose previous output
            // is already spent are missing from this list.
            const std::optional<Coin> coin{node.findUnspentOutput(in.prevout)};
            if (!coin) continue;
            html += "<li>";
            CTxDestination dest;
            if (ExtractDestination(coin->out.scriptPubKey, dest)) {
                html += NamePrefix(wallet, dest) + QString::fromStdString(DestinationToAddress(dest));
            }
            html += " " + tr("Amount") + "=" + amount(coin->out.nValue);
            const wallet::isminetype mine{wallet.isMineOutput(coin->out)};
            // Ownership is tested bit by bit here, so the two flags are reported independently.
            html += " IsMine=" + ((mine & wallet::ISMINE_SPENDABLE) ? tr("true") : tr("false"));
            html += " IsWatchOnly=" + ((mine & wallet::ISMINE_WATCH_ONLY) ? tr("true") : tr("false"));
            html += "</li>";
        }
        html += "</ul>";
    }
    html += "</font></html>";
    return html;
}
