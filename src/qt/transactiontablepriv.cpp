#include <qt/transactiontablepriv.h>

#include <interfaces/wallet.h>
#include <qt/transactiontablemodel.h>
#include <util/check.h>

#include <QDebug>
#include <QMetaObject>
#include <QString>

#include <algorithm>

namespace {

bool TxidLess(const TransactionRecord& rec, const uint256& hash) { return rec.txid < hash; }
bool HashLess(const uint256& hash, const TransactionRecord& rec) { return hash < rec.txid; }

} // namespace

void TransactionNotification::invoke(QObject* model) const
{
    const QString hash_text{QString::fromStdString(hash.GetHex())};
    qDebug() << "NotifyTransactionChanged: " + hash_text + " status= " + QString::number(status);
    const bool invoked{QMetaObject::invokeMethod(model, "updateTransaction", Qt::QueuedConnection, Q_ARG(QString, hash_text),
                                                 Q_ARG(int, status), Q_ARG(bool, showTransaction))};
    Assert(invoked);
}

void TransactionTablePriv::refreshWallet(interfaces::Wallet& wallet)
{
    {
        LOCK(m_queue_mutex);
        Assert(!m_loaded);
    }
    for (const auto& wtx : wallet.listTransactionRecords()) {
        if (TransactionRecord::shouldShow(wtx)) m_records.append(TransactionRecord::splitWalletTx(wtx));
    }
    {
        LOCK(m_queue_mutex);
        m_loaded = true;
    }
    DispatchNotifications();
}

void TransactionTablePriv::updateWallet(interfaces::Wallet& wallet, const uint256& hash, int status, bool show_transaction)
{
    qDebug() << "TransactionTablePriv::updateWallet: " + QString::fromStdString(hash.GetHex()) + " " + QString::number(status);

    const auto lower{std::lower_bound(m_records.begin(), m_records.end(), hash, TxidLess)};
    const auto upper{std::upper_bound(lower, m_records.end(), hash, HashLess)};
    const int lower_index{static_cast<int>(lower - m_records.begin())};
    const int upper_index{static_cast<int>(upper - m_records.begin())};
    const bool in_model{lower != upper};

    if (status == CT_UPDATED) {
        if (show_transaction && !in_model) status = CT_NEW;
        if (!show_transaction && in_model) status = CT_DELETED;
    }
    qDebug() << "    inModel=" + QString::number(in_model) + " Index=" + QString::number(lower_index) + "-" +
                    QString::number(upper_index) + " showTransaction=" + QString::number(show_transaction) +
                    " derivedStatus=" + QString::number(status);

    switch (status) {
    case CT_NEW: {
        if (in_model) {
            qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is already in model";
            return;
        }
        if (!show_transaction) return;
        const interfaces::WalletTx wtx{wallet.getTransactionRecord(hash)};
        if (!wtx.tx) {
            qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is not in wallet";
            return;
        }
        QList<TransactionRecord> parts{TransactionRecord::splitWalletTx(wtx)};
        if (parts.isEmpty()) return;
        // Settled before the views see them, so their sorting proxies place them by their final keys.
        for (TransactionRecord& rec : parts) {
            if (!refreshRecord(wallet, rec)) m_all_fresh = false;
        }
        m_parent->beginInsertRows(QModelIndex{}, lower_index, lower_index + parts.size() - 1);
        int at{lower_index};
        for (const TransactionRecord& rec : parts) m_records.insert(at++, rec);
        m_parent->endInsertRows();
        break;
    }
    case CT_DELETED:
        if (!in_model) {
            qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_DELETED, but transaction is not in model";
            return;
        }
        m_parent->beginRemoveRows(QModelIndex{}, lower_index, upper_index - 1);
        m_records.erase(m_records.begin() + lower_index, m_records.begin() + upper_index);
        m_parent->endRemoveRows();
        break;
    case CT_UPDATED:
        // Shown anew at the next access of those rows.
        for (int i = lower_index; i < upper_index; ++i) m_records[i].status.refreshPending = true;
        if (in_model) m_all_fresh = false;
        break;
    }
}

bool TransactionTablePriv::refreshRecord(interfaces::Wallet& wallet, TransactionRecord& rec) const
{
    if (m_tip.IsNull()) return false;
    if (!rec.statusUpdateNeeded(m_tip)) return true;
    interfaces::WalletTxStatus wtx;
    int num_blocks;
    int64_t block_time;
    if (!wallet.tryGetTxStatus(rec.txid, wtx, num_blocks, block_time)) return false;
    rec.refreshStatus(wtx, m_tip);
    return true;
}

TransactionRecord* TransactionTablePriv::index(interfaces::Wallet& wallet, int row)
{
    if (row < 0 || row >= m_records.size()) return nullptr;
    TransactionRecord* rec{&m_records[row]};
    // A busy wallet leaves the old status; a later access tries again.
    if (!m_all_fresh) refreshRecord(wallet, *rec);
    return rec;
}

void TransactionTablePriv::setTip(const uint256& tip)
{
    if (tip == m_tip) return;
    m_tip = tip;
    m_all_fresh = false;
}

void TransactionTablePriv::refreshStatuses(interfaces::Wallet& wallet)
{
    if (m_all_fresh || m_tip.IsNull()) return;
    bool all_fresh{true};
    for (TransactionRecord& rec : m_records) all_fresh &= refreshRecord(wallet, rec);
    m_all_fresh = all_fresh;
}

void TransactionTablePriv::NotifyTransactionChanged(const uint256& hash, ChangeType status)
{
    const TransactionNotification notification{hash, status, /*showTransaction=*/true};
    LOCK(m_queue_mutex);
    if (!m_loaded || m_progress_running) {
        m_queued.push_back(notification);
        return;
    }
    notification.invoke(m_parent);
}

void TransactionTablePriv::ShowProgress(int progress)
{
    {
        LOCK(m_queue_mutex);
        m_progress_running = progress < 100;
    }
    DispatchNotifications();
}

void TransactionTablePriv::DispatchNotifications()
{
    LOCK(m_queue_mutex);
    if (!m_loaded || m_progress_running) return;
    const size_t count{m_queued.size()};
    const auto set_processing{[this](bool value) {
        const bool invoked{QMetaObject::invokeMethod(m_parent, "setProcessingQueuedTransactions", Qt::QueuedConnection,
                                                     Q_ARG(bool, value))};
        Assert(invoked);
    }};
    if (count > 10) set_processing(true);
    for (size_t i = 0; i < count; ++i) {
        if (count - i <= 10) set_processing(false);
        m_queued[i].invoke(m_parent);
    }
    m_queued.clear();
}
