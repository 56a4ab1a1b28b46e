#ifndef HALMIRET_QT_PENDINGWALLETTRANSACTION_H
#define HALMIRET_QT_PENDINGWALLETTRANSACTION_H

// One payment being prepared on the send page: the recipients in the order of the page's rows,
// the transaction the wallet built for them (null until built) and the fee the wallet asked.
// Owned by the send page for one attempt; the wallet model fills it and later commits it.

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <qt/sendcoinsrecipient.h>

#include <QList>

class PendingWalletTransaction
{
public:
    explicit PendingWalletTransaction(const QList<SendCoinsRecipient>& recipients = {});

    QList<SendCoinsRecipient> recipients() const { return m_recipients; }
    CTransactionRef& transactionRef() { return m_transaction; }
    const CTransactionRef& transaction() const { return m_transaction; }
    void setTransaction(CTransactionRef transaction) { m_transaction = std::move(transaction); }
    /** The built transaction's virtual size; 0 without one. */
    unsigned int virtualSize() const;
    CAmount fee() const { return m_fee; }
    void setFee(CAmount fee) { m_fee = fee; }
    /** The recipients' amounts as they stand now. */
    CAmount totalAmount() const;
    /** After the fee came out of the amounts: every recipient takes the value of its output of
     *  the built transaction, stepping over the change output at `change_pos` (-1: none). */
    void redistributeAmounts(int change_pos);

private:
    QList<SendCoinsRecipient> m_recipients;
    CTransactionRef m_transaction;
    CAmount m_fee{0};
};

#endif
