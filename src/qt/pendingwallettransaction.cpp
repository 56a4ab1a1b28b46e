#include <qt/pendingwallettransaction.h>

#include <policy/policy.h>

PendingWalletTransaction::PendingWalletTransaction(const QList<SendCoinsRecipient>& recipients) : m_recipients{recipients} {}

unsigned int PendingWalletTransaction::virtualSize() const
{
    if (!m_transaction) return 0;
    return static_cast<unsigned int>(GetTransactionVirtualSize(*m_transaction, 0, 0));
}

CAmount PendingWalletTransaction::totalAmount() const
{
    CAmount total{0};
    for (const SendCoinsRecipient& recipient : m_recipients) total += recipient.amount;
    return total;
}

void PendingWalletTransaction::redistributeAmounts(int change_pos)
{
    if (!m_transaction) return;
    size_t index{0};
    for (SendCoinsRecipient& recipient : m_recipients) {
        if (change_pos >= 0 && index == static_cast<size_t>(change_pos)) ++index;
        // A transaction with fewer outputs than recipients is the wallet's fault; keep the rest.
        if (index >= m_transaction->vout.size()) break;
        recipient.amount = m_transaction->vout[index].nValue;
        ++index;
    }
}
