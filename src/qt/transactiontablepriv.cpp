/*
 * Keeps the wallet's transaction rows in one list ordered by txid, so that binary search finds a
 * transaction's block of rows or the place where it belongs. A change enters through
 * NotifyTransactionChanged, is posted at once or queued until DispatchNotifications, and reaches
 * updateWallet through the model's slot. There it becomes an insertion, a removal or a mark for
 * refresh, and the list is edited between the model's matching begin and end signals. Statuses are
 * brought to m_tip by refreshRecord, while m_all_fresh tells index() whether it may skip that
 * check.
 */
#include <qt/transactiontablepriv.h>

#include <interfaces/wallet.h>
#include <qt/transactiontablemodel.h>
#include <util/check.h>

#include <QDebug>
#include <QMetaObject>
#include <QString>

#include <algorithm>
#include <utility>

namespace {

// The two comparators differ in argument order because std::lower_bound passes the element first
// and std::upper_bound passes the searched value first.
bool TxidLess(const TransactionRecord& rec, const uint256& hash) { return rec.txid < hash; }
bool HashLess(const uint256& hash, const TransactionRecord& rec) { return hash < rec.txid; }

} // namespace

void TransactionNotification::invoke(QObject* model) const
{
    // The slot takes text, so the hash travels as hex. invokeMethod looks the slot up by name and
    // argument types at run time: renaming updateTransaction or changing its parameters still
    // compiles, but trips the Assert below.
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
        // A second load would append every transaction again.
        Assert(!m_loaded);
    }
    // Rows are appended as the wallet lists them, without sorting here, so the binary searches in
    // updateWallet depend on that listing being in ascending txid order.
    for (const auto& wtx : wallet.listTransactionRecords()) {
        if (TransactionRecord::shouldShow(wtx)) m_records.append(TransactionRecord::splitWalletTx(wtx));
    }
    {
        LOCK(m_queue_mutex);
        // Set before the dispatch, which returns at once while the load is not marked done. The
        // lock is released in between because DispatchNotifications takes the same mutex.
        m_loaded = true;
    }
    DispatchNotifications();
}

void TransactionTablePriv::updateWallet(interfaces::Wallet& wallet, const uint256& hash, int status, bool show_transaction)
{
    // A change to a waiting transaction must find its rows in the list. Changes to listed
    // transactions touch no waiting row and need not wait for them.
    if (m_held_ids.count(hash)) ApplyHeld(wallet);
    qDebug() << "TransactionTablePriv::updateWallet: " + QString::fromStdString(hash.GetHex()) + " " + QString::number(status);

    // The two bounds enclose the transaction's rows, the upper one exclusive: rows 5 to 7 give 5
    // and 8. For an unknown txid both are the place to insert it. They are computed after
    // ApplyHeld, which may shift rows.
    const auto lower{std::lower_bound(m_records.begin(), m_records.end(), hash, TxidLess)};
    const auto upper{std::upper_bound(lower, m_records.end(), hash, HashLess)};
    const int lower_index{static_cast<int>(lower - m_records.begin())};
    const int upper_index{static_cast<int>(upper - m_records.begin())};
    const bool in_model{lower != upper};

    // An update can also change whether the transaction belongs in the list, so it is turned into
    // an insertion or a removal where list and request disagree.
    if (status == CT_UPDATED) {
        if (show_transaction && !in_model) status = CT_NEW;
        if (!show_transaction && in_model) status = CT_DELETED;
    }
    qDebug() << "    inModel=" + QString::number(in_model) + " Index=" + QString::number(lower_index) + "-" +
                    QString::number(upper_index) + " showTransaction=" + QString::number(show_transaction) +
                    " derivedStatus=" + QString::number(status);

    switch (status) {
    case CT_NEW: {
        // Also reached by a transaction that the initial load listed while its notification was
        // waiting in the queue. Inserting it again would duplicate its rows.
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
        // Without rows the range given to beginInsertRows would end before it starts.
        if (parts.isEmpty()) return;
        // Settled before the views see them, so their sorting proxies place them by their final keys.
        for (TransactionRecord& rec : parts) {
            if (!refreshRecord(wallet, rec)) m_all_fresh = false;
        }
        if (m_holding) {
            m_held_rows += parts.size();
            m_held_ids.insert(hash);
            m_held.push_back({hash, std::move(parts)});
            return;
        }
        InsertRows(lower_index, parts);
        break;
    }
    case CT_DELETED:
        if (!in_model) {
            qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_DELETED, but transaction is not in model";
            return;
        }
        // Qt expects an inclusive last row while erase takes an exclusive end: for bounds 5 and 8,
        // rows 5 to 7 are announced.
        m_parent->beginRemoveRows(QModelIndex{}, lower_index, upper_index - 1);
        m_records.erase(m_records.begin() + lower_index, m_records.begin() + upper_index);
        m_parent->endRemoveRows();
        break;
    case CT_UPDATED:
        // Shown anew at the next access of those rows.
        for (int i = lower_index; i < upper_index; ++i) m_records[i].status.refreshPending = true;
        // Without this, index() would skip the check and the marks set above would go unnoticed.
        if (in_model) m_all_fresh = false;
        break;
    }
}

void TransactionTablePriv::InsertRows(int at, const QList<TransactionRecord>& parts)
{
    m_parent->beginInsertRows(QModelIndex{}, at, at + parts.size() - 1);
    // Advancing the position with each record keeps the split order: two parts inserted at 5 land
    // in rows 5 and 6.
    for (const TransactionRecord& rec : parts) m_records.insert(at++, rec);
    m_parent->endInsertRows();
}

void TransactionTablePriv::ReleaseHeld(interfaces::Wallet& wallet)
{
    ApplyHeld(wallet);
    // Holding ends here and not in ApplyHeld, so when a change to a waiting transaction forces an
    // early application, later new transactions of the burst collect again.
    m_holding = false;
}

void TransactionTablePriv::ApplyHeld(interfaces::Wallet& wallet)
{
    if (m_held.empty()) return;
    std::vector<Held> held;
    // The waiting state is emptied before any model signal goes out, so code reacting to the
    // signals finds nothing left to apply.
    held.swap(m_held);
    m_held_ids.clear();
    const int rows{std::exchange(m_held_rows, 0)};
    // The tip may have moved while they waited (the list was settled at it, they were not).
    for (Held& h : held) {
        for (TransactionRecord& rec : h.parts) {
            if (!refreshRecord(wallet, rec)) m_all_fresh = false;
        }
    }
    // 149 rows are inserted transaction by transaction, 150 in one layout change. The position is
    // searched anew for each transaction, since every insertion shifts the rows behind it.
    if (rows < BURST_BATCH_MIN) {
        for (const Held& h : held) {
            const auto at{std::lower_bound(m_records.begin(), m_records.end(), h.hash, TxidLess)};
            InsertRows(static_cast<int>(at - m_records.begin()), h.parts);
        }
        return;
    }
    QList<TransactionRecord> added;
    added.reserve(rows);
    for (Held& h : held) added.append(std::move(h.parts));
    InsertHeldAsLayoutChange(std::move(added));
}

void TransactionTablePriv::InsertHeldAsLayoutChange(QList<TransactionRecord> added)
{
    // Each transaction's rows stay in split order; no waiting transaction is in the list.
    std::stable_sort(added.begin(), added.end(), [](const TransactionRecord& a, const TransactionRecord& b) { return a.txid < b.txid; });
    const int old_count{static_cast<int>(m_records.size())};

    // Must come before the persistent indexes are collected below, because views and proxies may
    // create some in response to this signal.
    Q_EMIT m_parent->layoutAboutToBeChanged();
    // Where each old row lands: after every added row of a smaller txid.
    std::vector<int> new_row(old_count);
    // One pass over both sorted lists. With old txids B, D and added A, C, C, row 0 (B) has one
    // added row before it and moves to 1; row 1 (D) has three and moves to 4.
    int added_before{0};
    for (int row = 0; row < old_count; ++row) {
        while (added_before < added.size() && added[added_before].txid < m_records[row].txid) ++added_before;
        new_row[row] = row + added_before;
    }
    m_records.reserve(old_count + added.size());
    for (TransactionRecord& rec : added) m_records.append(std::move(rec));
    // Needs both halves sorted: the old rows already are, the added ones were sorted above.
    std::inplace_merge(m_records.begin(), m_records.begin() + old_count, m_records.end(),
                       [](const TransactionRecord& a, const TransactionRecord& b) { return a.txid < b.txid; });
    // The merge moved records between the list's slots: every index is made anew.
    const QModelIndexList from{m_parent->persistentIndexList()};
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& index : from) {
        const int row{new_row[index.row()]};
        to.append(m_parent->createIndex(row, index.column(), &m_records[row]));
    }
    m_parent->changePersistentIndexList(from, to);
    Q_EMIT m_parent->layoutChanged();
}

bool TransactionTablePriv::refreshRecord(interfaces::Wallet& wallet, TransactionRecord& rec) const
{
    // A null tip means none is known yet. The record counts as stale, so m_all_fresh cannot become
    // true before there is one.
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
    // The &= does not short-circuit: after one failure the remaining records are still tried.
    for (TransactionRecord& rec : m_records) all_fresh &= refreshRecord(wallet, rec);
    m_all_fresh = all_fresh;
}

void TransactionTablePriv::NotifyTransactionChanged(const uint256& hash, ChangeType status)
{
    // With showTransaction set, updateWallet treats an update for an unlisted transaction as a new
    // one.
    const TransactionNotification notification{hash, status, /*showTransaction=*/true};
    // Held while posting too, so this notification cannot land among those DispatchNotifications
    // is posting under the same lock.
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
    if (count >= size_t{10} + BURST_BATCH_MIN) {
        // Queued behind the flag, ahead of the notifications, so exactly this burst's first part waits.
        const bool invoked{QMetaObject::invokeMethod(m_parent, [this] { m_holding = true; }, Qt::QueuedConnection)};
        Assert(invoked);
    }
    // With 12 queued, the flag goes up first, two notifications run under it, and it is dropped
    // before the third and again before each later one. With 5 it is never raised. From 160 on,
    // holding starts as well, covering at least 150 notifications.
    for (size_t i = 0; i < count; ++i) {
        if (count - i <= 10) set_processing(false);
        m_queued[i].invoke(m_parent);
    }
    m_queued.clear();
}
