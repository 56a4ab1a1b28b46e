#ifndef HALMIRET_QT_TRANSACTIONDESC_H
#define HALMIRET_QT_TRANSACTIONDESC_H

// The rich-text details of one history row: status, date, counterparties, every amount the
// wallet gained or lost, fee, net effect, the user's message and comment, identifiers and sizes,
// the order form's message and merchant, and, when the node logs a debug category, a dump of
// the inputs and outputs. Every text that came from the wallet or the network is escaped before
// it reaches the document. A record whose transaction the wallet no longer holds gives only the
// document's framing and its "Transaction ID" row. Interface thread only; the wallet and node
// calls take their own locks. The texts translate in the context "TransactionDesc".

#include <qt/vorlaneunits.h>

#include <QFont>
#include <QObject>
#include <QString>

#include <string>

class TransactionRecord;
namespace interfaces {
class Node;
class Wallet;
struct WalletTxStatus;
} // namespace interfaces

class TransactionDesc : public QObject
{
    Q_OBJECT

public:
    TransactionDesc() = delete;

    static QString detailsHtml(interfaces::Node& node, interfaces::Wallet& wallet, const TransactionRecord& rec,
                               VorlaneUnit unit, const QFont& amount_font);
    /** The one-line status at the top of the document. */
    static QString statusText(const interfaces::WalletTxStatus& status, bool in_mempool);
    /** The certificate subject's common name in a stored payment request; false (merchant
     *  untouched) when there is none. Never reads past the end of `request`. */
    static bool paymentRequestMerchant(const std::string& request, QString& merchant);
};

#endif
